// Short messages: configuration (query, set, and the set-up with its retry timer while the module is not
// ready), sending, deleting, and an answer to every SMS OID when the module fails.
#include "kelo/clock.h"
#include "sms_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// ---- SMS_CONFIGURATION query

struct ConfigQueryCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so within
    // a table it must be unique and hold nothing but letters and digits, as gtest requires. The
    // same goes for the name in the other tables.
    const char* name;
    // Prepares the simulated module before the query is sent. It is a plain function pointer, so a
    // row's lambda cannot capture anything and has to work through its argument alone.
    void (*module)(HcpDevice& device);
    NDIS_STATUS status;
    const char* smsc;
    // Where the stores were learnt this is the sum of the two capacities below: 20 + 10 = 30 with
    // both stores, 0 + 7 = 7 when only NV answers.
    uint32_t maxIndex;
    ULONG uimCapacity;   // what the adapter learnt
    ULONG nvCapacity;
};

// The rows part two kinds of failure. A failing SMSC request ends the query with an error and no
// capacity learnt, while a failing store size only makes that store count as 0. With both stores
// at 0 the status is an error too, yet the SMSC already read is still reported.
const ConfigQueryCase kConfigQueries[] = {
    {"BothStores", [](HcpDevice&) {}, 0, "15550199", 30, 20, 10},
    {"SmscFailsOnGsm", [](HcpDevice& d) { d.FailMessage(hcp::kServiceWms, 0x34, 52, 1); }, WWAN_STATUS_NOT_INITIALIZED,
     "", 0, 0, 0},
    {"NvSizeFailsKeepsUim",
     [](HcpDevice& d) {
         // NV gets 7 places instead of 10, so the expected 7 can only have come from the NV
         // answer. The single failure below is used up by the first size request.
         d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.capacity[1] = 7; });
         d.FailMessage(hcp::kServiceWms, 0x36, 3, 1);   // UIM's
     },
     0, "15550199", 7, 0, 7},
    {"NoRoomAtAll", [](HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.capacity[0] = c.messaging.capacity[1] = 0; }); },
     WWAN_STATUS_SMS_UNKNOWN_ERROR, "15550199", 0, 0, 0},
    {"SmscLongerThanFifteenIsCut",
     [](HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.smsc = "123456789012345678"; }); }, 0,
     "123456789012345", 30, 20, 10},
};

class SmsConfigQuery : public WwanSetTest, public ::testing::WithParamInterface<ConfigQueryCase> {};

TEST_P(SmsConfigQuery, ReportsTheSmscAndTheStoresAndSwitchesReportsOn)
{
    const ConfigQueryCase& c = GetParam();
    c.module(Device());
    std::vector<uint8_t> p = Query(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, 0xC1);
    // A fatal check, because the lines below read the payload as a whole record and must not run
    // on a shorter one.
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_CONFIGURATION));
    EXPECT_EQ(StatusOf(p), (uint32_t)c.status);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_SMS_CONFIGURATION>(p).SmsConfiguration.ScAddress), c.smsc);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_CONFIGURATION>(p).SmsConfiguration.SmsFormat, (uint32_t)WwanSmsFormatPdu);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_CONFIGURATION>(p).SmsConfiguration.ulMaxMessageIndex, c.maxIndex);
    // The capacities the adapter keeps are checked apart from the indicated maximum index, since
    // the sum alone would not show which store a number came from.
    EXPECT_EQ(adapter_->Hcp.SmsUimCapacity, c.uimCapacity);
    EXPECT_EQ(adapter_->Hcp.SmsNvCapacity, c.nvCapacity);
    // Holds for every row, the failing ones too: event reports have to be on for the adapter's WMS
    // client even when the configuration could not be told.
    EXPECT_EQ(Device().Status().wmsReports.count(MPClientId(adapter_, HCP_SVC_WMS)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsConfigQuery, ::testing::ValuesIn(kConfigQueries),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- SMS_CONFIGURATION set

struct ConfigSetCase {
    const char* name;
    std::vector<uint8_t> record;
    // With 0 no failure is injected and the module handles the request normally.
    uint16_t fail;       // Set SMSC Address answers with this error
    NDIS_STATUS status;
    const char* smsc;    // the module's SMSC afterwards
};

// A refused or empty address must leave the module's own 15550199 in place, so each row checks the
// module as well as the status. In the last row the 16 characters leave no room for a terminator,
// and the first 15 of them are what the module receives.
const ConfigSetCase kConfigSets[] = {
    {"NewAddress", SmsConfigRecord("+15550123"), 0, 0, "+15550123"},
    {"TextFormatRefused", SmsConfigRecord("+15550123", 1), 0, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED, "15550199"},
    {"EmptyAddressChangesNothing", SmsConfigRecord(""), 0, 0, "15550199"},
    {"ModuleRefuses", SmsConfigRecord("+15550123"), 3, WWAN_STATUS_SMS_UNKNOWN_ERROR, "15550199"},
    {"UnterminatedFieldSendsFifteen", SmsConfigRecord("1234567890123456"), 0, 0, "123456789012345"},
};

class SmsConfigSet : public WwanSetTest, public ::testing::WithParamInterface<ConfigSetCase> {};

TEST_P(SmsConfigSet, SetsTheModulesSmscOrRefuses)
{
    const ConfigSetCase& c = GetParam();
    if (c.fail != 0) {
        // Has to be in place before the OID is sent. It fails one request, so a row that expects
        // an error also shows that the adapter does not recover by asking a second time.
        Device().FailMessage(hcp::kServiceWms, HCP_WMS_SET_SMSC_ADDRESS, c.fail, 1);
    }
    std::vector<uint8_t> p = Set(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, c.record, 0xC2);
    EXPECT_EQ(StatusOf(p), (uint32_t)c.status);
    sim::HcpMessaging messaging;
    // UpdateConfig is used here to read: the callback changes nothing and copies the messaging
    // part out, so the check below works on a snapshot of the module's state.
    Device().UpdateConfig([&](HcpDeviceConfig& config) { messaging = config.messaging; });
    EXPECT_EQ(messaging.smsc, c.smsc);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsConfigSet, ::testing::ValuesIn(kConfigSets),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WwanSetTest, SmsConfigurationSetShorterThanItsRecordIsRefused)
{
    // One byte short is the closest wrong length. The refusal comes back from the call itself, not
    // as an indication, and the size needed is reported so that the caller can come again with a
    // larger buffer.
    OidCall call(NdisRequestSetInformation, OID_WWAN_SMS_CONFIGURATION, sizeof(NDIS_WWAN_SET_SMS_CONFIGURATION) - 1, 0xC3);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)sizeof(NDIS_WWAN_SET_SMS_CONFIGURATION));
}

// ---- The set-up after the device became ready, retried while the module is not ready

struct SetupCase {
    const char* name;
    void (*module)(HcpDevice& device);
    size_t indications;   // unsolicited SMS_CONFIGURATION
    // Counts the first try as well: with one not-ready answer the first try fails and the second
    // succeeds, which makes 2.
    ULONG tries;          // timer tries made
    // False in every row: the timer must stop after success and equally after the last try.
    bool armedAtEnd;
};

// Four tries are the limit. Three not-ready answers still end well, as tries 1 to 3 fail and the
// fourth indicates the configuration; with 100 the fourth fails too and nothing is indicated.
const SetupCase kSetups[] = {
    {"ReadyAtOnce", [](HcpDevice&) {}, 1, 1, false},
    {"NotReadyForOneTry", [](HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.notReadyAnswers = 1; }); },
     1, 2, false},
    {"NotReadyForThreeTries",
     [](HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.notReadyAnswers = 3; }); }, 1, 4, false},
    {"NeverReadyGivesUpAfterFour",
     [](HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.notReadyAnswers = 100; }); }, 0, 4,
     false},
    // The SMSC is known after the first try; the retry starts again with the UIM store.
    {"StoreSizeFailsOnce", [](HcpDevice& d) { d.FailMessage(hcp::kServiceWms, 0x36, 52, 1); }, 1, 2, false},
};

class SmsSetup : public WwanSetTest, public ::testing::WithParamInterface<SetupCase> {
protected:
    // TimerArmedMask holds one bit for each timer, at the position of the timer's enum value.
    bool Armed() { return (Counts(adapter_).TimerArmedMask & (1u << MpTimerSmsSetup)) != 0; }
};

TEST_P(SmsSetup, IndicatesTheConfigurationOnceTheModuleIsReady)
{
    const SetupCase& c = GetParam();
    c.module(Device());
    // Taken before the timer is armed, so that the request check at the end sees the set-up's
    // requests and none sent earlier.
    size_t from = Mark();
    HCP_ArmSmsSetup(adapter_);   // as the ready chain does
    // Six periods are two more than the four tries allowed, so a fifth try, or a timer armed again
    // after success, would show in the count.
    for (int i = 0; i < 6; i++) {
        kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
    }
    auto shown = IndicationsOf(NDIS_STATUS_WWAN_SMS_CONFIGURATION);
    // The exact count matters: a set-up that succeeds after retries still indicates once, and one
    // that gives up stays silent.
    ASSERT_EQ(shown.size(), c.indications);
    if (!shown.empty()) {
        const auto& p = shown[0].payload;
        ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_CONFIGURATION));
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(StatusOf(p), 0u);
        EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_SMS_CONFIGURATION>(p).SmsConfiguration.ScAddress), "15550199");
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_CONFIGURATION>(p).SmsConfiguration.ulMaxMessageIndex, 30u);
    }
    EXPECT_EQ(adapter_->SmsTryCount, c.tries);
    EXPECT_EQ(Armed(), c.armedAtEnd);
    auto sizes = RequestsSince(from, hcp::kServiceWms, HCP_WMS_GET_STORAGE_MAX_SIZE);
    // Without an indication there need not have been any size request, so the order is checked
    // only in the rows that succeed.
    if (c.indications != 0) {
        // Guards the size() - 2 below, which would wrap round with fewer than two requests.
        // Counting from the back leaves out the requests of earlier, failed tries.
        ASSERT_GE(sizes.size(), 2u);
        EXPECT_EQ(sizes[sizes.size() - 2].Find(0x01)->value[0], 0);   // the last try asked UIM, then NV
        EXPECT_EQ(sizes.back().Find(0x01)->value[0], 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmsSetup, ::testing::ValuesIn(kSetups),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- SMS_SEND

struct SendCase {
    const char* name;
    std::vector<uint8_t> record;
    // Called without a null check before each send, so a row that needs no preparation names
    // Nothing.
    void (*adapter)(PMP_ADAPTER adapter, HcpDevice& device);
    NDIS_STATUS status;
    std::vector<uint8_t> sent;   // the raw message the module accepted; empty: none
};

void Nothing(PMP_ADAPTER, HcpDevice&) {}
// Hex gives upper-case digits; this gives the same text in lower case, so that both spellings can
// be expected to yield the same bytes.
std::string LowerHex(const std::vector<uint8_t>& b)
{
    std::string s = Hex(b);
    for (char& ch : s) {
        ch = (char)tolower(ch);
    }
    return s;
}

// The record's size leaves out the SMSC part at the front of the PDU. In NoSmscPartIsSizePlusOne
// the text 00112233 is 4 bytes: the leading 00 says that no SMSC follows, and the 3 bytes after it
// are the size given. NonHexRefused appends two characters to keep the length even, so the G alone
// causes the refusal; OddLengthRefused appends one valid digit, so there it is the length. The
// rows from UnknownSmsc on send a valid PDU and vary the module's state.
const SendCase kSends[] = {
    {"UpperCaseHexPdu", SmsSendRecord(6, Hex(GsmRaw(6))), Nothing, 0, GsmRaw(6)},
    {"LowerCaseHexPdu", SmsSendRecord(6, LowerHex(GsmRaw(6))), Nothing, 0, GsmRaw(6)},
    {"NoSmscPartIsSizePlusOne", SmsSendRecord(3, "00112233"), Nothing, 0, {0x00, 0x11, 0x22, 0x33}},
    {"NonHexRefused", SmsSendRecord(6, Hex(GsmRaw(5)) + "G1"), Nothing, WWAN_STATUS_INVALID_PARAMETERS, {}},
    {"OddLengthRefused", SmsSendRecord(6, Hex(GsmRaw(6)) + "1"), Nothing, WWAN_STATUS_INVALID_PARAMETERS, {}},
    {"SizePastTheTextRefused", SmsSendRecord(40, Hex(GsmRaw(6))), Nothing, WWAN_STATUS_INVALID_PARAMETERS, {}},
    {"TextFormatRefused", SmsSendRecord(6, Hex(GsmRaw(6)), 1), Nothing, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED, {}},
    {"UnknownSmsc", SmsSendRecord(6, Hex(GsmRaw(6))),
     [](PMP_ADAPTER, HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.sendFailure = 73; }); },
     WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS, {}},
    {"NetworkNotReady", SmsSendRecord(6, Hex(GsmRaw(6))),
     [](PMP_ADAPTER, HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.sendFailure = 53; }); },
     WWAN_STATUS_SMS_NETWORK_TIMEOUT, {}},
    {"OtherCause", SmsSendRecord(6, Hex(GsmRaw(6))),
     [](PMP_ADAPTER, HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.messaging.sendFailure = 3; }); },
     WWAN_STATUS_SMS_UNKNOWN_ERROR, {}},
    {"NotRegistered", SmsSendRecord(6, Hex(GsmRaw(6))),
     [](PMP_ADAPTER, HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 0; }); },
     WWAN_STATUS_NOT_REGISTERED, {}},
    {"RadioOff", SmsSendRecord(6, Hex(GsmRaw(6))),
     [](PMP_ADAPTER, HcpDevice& d) { d.UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 1; }); },
     WWAN_STATUS_RADIO_POWER_OFF, {}},
};

class SmsSend : public WwanSetTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SmsSend, SendsTheRawMessageOrRefuses)
{
    const SendCase& c = GetParam();
    c.adapter(adapter_, Device());
    Settle();   // the module's reports of the change are handled
    std::vector<uint8_t> p = Set(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, c.record, 0xC4);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_SEND_STATUS));
    EXPECT_EQ(StatusOf(p), (uint32_t)c.status);
    // The reference is 0 in every row, after a successful send as well.
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_SEND_STATUS>(p).MessageReference, 0u);
    auto sent = Device().Status().messagesSent;
    if (c.sent.empty()) {
        // A refusal must also mean that the module took no message; the status alone would not
        // show a message that was sent and then reported as failed.
        EXPECT_TRUE(sent.empty());
    } else {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].format, HCP_WMS_FORMAT_GSM);
        EXPECT_EQ(sent[0].raw, c.sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmsSend, ::testing::ValuesIn(kSends),
                         [](const auto& row) { return std::string(row.param.name); });

// The network confirms a submission within its own timer (up to 45 s): a send confirmed that late is
// reported sent, not failed, so the user does not send it twice.
TEST_F(WwanSetTest, SmsSendConfirmedLateByTheNetworkIsReportedSent)
{
    const std::vector<uint8_t> record = SmsSendRecord(6, Hex(GsmRaw(6)));
    const size_t from = Mark();
    // Holding starts before the send, so that the very first answer is already caught and the test
    // decides when each step goes on.
    Device().HoldResponses();
    OidCall call(NdisRequestSetInformation, OID_WWAN_SMS_SEND, record.size(), 0xC6);
    std::copy(record.begin(), record.end(), call.Buffer());
    // The OID stays pending from here, and its result comes later as an indication with the same
    // request id.
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    // The SMSC answer goes at once, the submission's answer after the network's longest timer.
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));
    // Lets exactly one answer through. The hold stays on, so the submission that follows has its
    // answer caught in turn.
    ASSERT_EQ(Device().ReleaseOldestHeld(), 1u);
    ASSERT_TRUE(Eventually([&] { return RequestsSince(from, hcp::kServiceWms, HCP_WMS_RAW_SEND).size() == 1u; }))
        << "the message was not submitted";
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));
    // Moves the simulated clock over the whole 45 s with the submission unanswered. A shorter
    // request limit in the adapter would end the send here, which the next check would show.
    kernel::AdvanceMsAndSettle(45000);
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_SMS_SEND).empty()) << "the send ended before the network's timer";
    Device().ReleaseHeld();
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_SMS_SEND, 0xC6);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_SEND_STATUS));
    EXPECT_EQ(StatusOf(p), 0u) << "a message the network took is reported failed";
    // One answer and one message: the long wait must lead neither to a second indication nor to a
    // second submission.
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_SMS_SEND, 0xC6), 1u);
    EXPECT_EQ(Device().Status().messagesSent.size(), 1u);
}

TEST_F(WwanSetTest, SmsSendShorterThanItsRecordIsRefused)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_SMS_SEND, 20, 0xC5);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)sizeof(NDIS_WWAN_SMS_SEND));
}

TEST(SmsHex, ConvertsBothWaysAndRefusesWhatIsNotHex)
{
    // An empty text is valid and gives no bytes. The last two refused texts show that a space is
    // not skipped and that an odd number of digits fails even when each digit is good.
    const struct {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } rows[] = {{"00FFa5", true, {0x00, 0xFF, 0xA5}}, {"", true, {}}, {"0", false, {}}, {"0G", false, {}},
                {"0 ", false, {}},           {"1234567", false, {}}};
    for (const auto& row : rows) {
        UCHAR bytes[8] = {0};
        // Starts at a value no row expects, so the function has to set the count itself, to 0 when
        // it refuses; the vector below is built from it.
        ULONG count = 99;
        EXPECT_EQ(HCP_HexToBytes(row.text, (ULONG)strlen(row.text), bytes, sizeof(bytes), &count), row.ok) << row.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + count), row.bytes) << row.text;
    }
    UCHAR small[2];
    ULONG count = 0;
    // Six digits need 3 bytes and the buffer has 2: the text is refused, not cut.
    EXPECT_FALSE(HCP_HexToBytes("001122", 6, small, sizeof(small), &count));
    // Three bytes make six digits, and with the terminator that EXPECT_STREQ relies on 7 of the 8
    // places are used.
    CHAR text[8];
    const UCHAR raw[] = {0x0A, 0xF0, 0x5C};
    HCP_BytesToHex(raw, 3, text);
    EXPECT_STREQ(text, "0AF05C");
}

// ---- SMS_DELETE

struct DeleteCase {
    const char* name;
    std::vector<uint8_t> record;
    uint16_t fail;                     // Delete answers with this error
    NDIS_STATUS status;
    // Places still occupied in the store, in ascending order. They count from 0 within the store,
    // unlike the index in the record, which counts from 1 across both.
    std::vector<uint32_t> uimLeft;
    std::vector<uint32_t> nvLeft;
};

// A record's index runs through UIM's 20 places and then NV's 10. Index 4 is UIM place 3, 22 is NV
// place 22 - 20 - 1 = 1, and 31 is past the last, 30. Index 2 names the empty UIM place 1 and
// still succeeds. In ModuleFails the error stops the delete before NV, so both stores stay full.
// In the two No Entry rows UIM keeps its messages because the injected error replaces the real
// delete, while NV is still worked on.
const DeleteCase kDeletes[] = {
    {"OneByIndex", SmsDeleteRecord(WwanSmsFlagIndex, 4), 0, 0, {0, 5}, {1, 2}},
    {"OneInNv", SmsDeleteRecord(WwanSmsFlagIndex, 22), 0, 0, {0, 3, 5}, {2}},
    {"IndexZeroRefused", SmsDeleteRecord(WwanSmsFlagIndex, 0), 0, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX, {0, 3, 5}, {1, 2}},
    {"IndexPastTheStores", SmsDeleteRecord(WwanSmsFlagIndex, 31), 0, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX, {0, 3, 5},
     {1, 2}},
    {"EmptyPlaceIsSuccess", SmsDeleteRecord(WwanSmsFlagIndex, 2), 0, 0, {0, 3, 5}, {1, 2}},
    {"All", SmsDeleteRecord(WwanSmsFlagAll, 0), 0, 0, {}, {}},
    {"NewOnly", SmsDeleteRecord(WwanSmsFlagNew, 0), 0, 0, {3}, {2}},
    {"FilterNotSupported", SmsDeleteRecord(9, 0), 0, WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED, {0, 3, 5}, {1, 2}},
    {"ModuleFails", SmsDeleteRecord(WwanSmsFlagAll, 0), 3, WWAN_STATUS_SMS_MEMORY_FAILURE, {0, 3, 5}, {1, 2}},
    // "No Entry" from the UIM store is no failure: the delete goes on in NV.
    {"AllWithNoEntryInUimGoesOnToNv", SmsDeleteRecord(WwanSmsFlagAll, 0), 50, 0, {0, 3, 5}, {}},
    {"TagWithNoEntryInUimGoesOnToNv", SmsDeleteRecord(WwanSmsFlagNew, 0), 50, 0, {0, 3, 5}, {2}},
};

class SmsDelete : public SmsTest, public ::testing::WithParamInterface<DeleteCase> {
protected:
    void StoreMessages(HcpMessaging& m) override
    {
        // Each entry is a place followed by the message's tag, format and bytes. UIM has new
        // messages at 0 and 5 and a read one at 3; NV has a new one at 1 and a sent one at 2. The
        // filter for new messages therefore leaves 3 and 2.
        m.store[0] = {{0, {1, 6, GsmRaw(3)}}, {3, {0, 6, GsmRaw(3)}}, {5, {1, 6, GsmRaw(3)}}};
        m.store[1] = {{1, {1, 6, GsmRaw(3)}}, {2, {2, 6, GsmRaw(3)}}};
    }
};

// A std::map is walked in key order, so the result is sorted and can be compared directly with the
// lists in the tables.
std::vector<uint32_t> Indexes(const std::map<uint32_t, HcpShortMessage>& store)
{
    std::vector<uint32_t> out;
    for (const auto& [index, message] : store) {
        out.push_back(index);
    }
    return out;
}

TEST_P(SmsDelete, DeletesWhatTheFilterNames)
{
    const DeleteCase& c = GetParam();
    if (c.fail != 0) {
        // Hits the first delete request only. When all messages or a tag are deleted that is the
        // one for UIM, so a following request for NV gets a real answer.
        Device().FailMessage(hcp::kServiceWms, HCP_WMS_DELETE, c.fail, 1);
    }
    std::vector<uint8_t> p = Set(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, c.record, 0xC6);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_DELETE_STATUS));
    EXPECT_EQ(StatusOf(p), (uint32_t)c.status);
    HcpMessaging m = Messaging();
    EXPECT_EQ(Indexes(m.store[0]), c.uimLeft);
    EXPECT_EQ(Indexes(m.store[1]), c.nvLeft);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsDelete, ::testing::ValuesIn(kDeletes),
                         [](const auto& row) { return std::string(row.param.name); });

// Each tag filter deletes the messages of its own tag only, in both stores: each store holds one message of
// each tag (0 read, 1 not read, 2 sent, 3 draft) at the tag's index.
struct TagDeleteCase {
    const char* name;
    WWAN_SMS_FLAG flag;
    std::vector<uint32_t> left;   // in each store
};

// gtest finds this by the argument's type, so it has to stay in the same namespace as the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const TagDeleteCase& c, std::ostream* os)
{
    *os << c.name;
}

const TagDeleteCase kTagDeletes[] = {
    {"New", WwanSmsFlagNew, {0, 2, 3}},
    {"Old", WwanSmsFlagOld, {1, 2, 3}},
    {"Sent", WwanSmsFlagSent, {0, 1, 3}},
    {"Draft", WwanSmsFlagDraft, {0, 1, 2}},
};

class SmsDeleteByTag : public SmsTest, public ::testing::WithParamInterface<TagDeleteCase> {
protected:
    void StoreMessages(HcpMessaging& m) override
    {
        // Place and tag are the same number, so the places left over name the tags that survived:
        // after New, which removes tag 1, they are 0, 2 and 3.
        for (HcpMessageStore& store : m.store) {
            store = {{0, {0, 6, GsmRaw(3)}}, {1, {1, 6, GsmRaw(3)}}, {2, {2, 6, GsmRaw(3)}}, {3, {3, 6, GsmRaw(3)}}};
        }
    }
};

TEST_P(SmsDeleteByTag, DeletesTheMessagesOfItsTagOnly)
{
    const TagDeleteCase& c = GetParam();
    std::vector<uint8_t> p = Set(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, SmsDeleteRecord(c.flag, 0), 0xC7);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_DELETE_STATUS));
    EXPECT_EQ(StatusOf(p), (uint32_t)NDIS_STATUS_SUCCESS);
    HcpMessaging m = Messaging();
    EXPECT_EQ(Indexes(m.store[0]), c.left);
    EXPECT_EQ(Indexes(m.store[1]), c.left);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsDeleteByTag, ::testing::ValuesIn(kTagDeletes),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- CDMA: PDUs pass as bytes; the SMSC cannot be set

class SmsCdmaTest : public SmsTest {
protected:
    void Configure(HcpDeviceConfig& c) override
    {
        c.capabilities.radioInterfaces = {1};
        c.sim.inserted = false;
        c.identity.mobileIdNumber = "5550100123";
        c.network.dataServices = {6, 7, 8};
        c.messageProtocol = 0;
        // A new message of 5 bytes at NV place 3. Behind UIM's 20 places that is index 20 + 3 + 1
        // = 24, which the test reads.
        c.messaging.store[1] = {{3, {1, 0, {0x00, 0x00, 0x02, 0x10, 0x02}}}};
    }
};

TEST_F(SmsCdmaTest, QueriesReadsSendsAndDeletesBytes)
{
    EXPECT_EQ(adapter_->Hcp.SmsUimCapacity + adapter_->Hcp.SmsNvCapacity, 30u);
    OidCall set(NdisRequestSetInformation, OID_WWAN_SMS_CONFIGURATION, sizeof(NDIS_WWAN_SET_SMS_CONFIGURATION), 0xE0);
    std::vector<uint8_t> config = SmsConfigRecord("+1555");
    std::copy(config.begin(), config.end(), set.Buffer());
    // The record is complete and well formed, so the refusal is due to the device being CDMA. It
    // comes from the call itself, without an indication.
    EXPECT_EQ(Send(set), NDIS_STATUS_NOT_SUPPORTED);

    auto read = Read(SmsReadRecord(WwanSmsFlagIndex, 24), 0xE1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(RecordOf(read[0]), (SmsRecord{0, 1, 24, WwanMsgStatusNew, 5}));
    WWAN_SMS_PDU_RECORD message = ElementAfter<WWAN_SMS_PDU_RECORD, NDIS_WWAN_SMS_RECEIVE>(read[0]);
    // Takes one byte more than the 5 of the message, to show that the PDU field goes on with zero
    // behind it.
    EXPECT_EQ(std::vector<uint8_t>(message.PduData, message.PduData + 6),
              (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x10, 0x02, 0x00}));

    std::vector<uint8_t> p = Set(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND,
                                 SmsSendRecord(4, std::string("\x00\x01\x02\x03\x04", 5)), 0xE2);
    EXPECT_EQ(StatusOf(p), 0u);
    auto sent = Device().Status().messagesSent;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].format, HCP_WMS_FORMAT_CDMA);
    EXPECT_EQ(sent[0].raw, (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));

    p = Set(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, SmsDeleteRecord(WwanSmsFlagAll, 0), 0xE3);
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_TRUE(Messaging().store[1].empty());
}

// ---- Every SMS OID is answered when the module fails

struct FailingCase {
    const char* name;
    NDIS_OID oid;
    // Chooses between a set and a query request for the OID.
    bool set;
    std::vector<uint8_t> record;
    NDIS_STATUS code;
};

// Reading and deleting appear twice, for all messages and for one by index. The records are valid,
// so a failure comes from the module and not from checking the input.
const FailingCase kFailing[] = {
    {"ConfigurationQuery", OID_WWAN_SMS_CONFIGURATION, false, {}, NDIS_STATUS_WWAN_SMS_CONFIGURATION},
    {"ConfigurationSet", OID_WWAN_SMS_CONFIGURATION, true, SmsConfigRecord("+1555"), NDIS_STATUS_WWAN_SMS_CONFIGURATION},
    {"ReadAll", OID_WWAN_SMS_READ, false, SmsReadRecord(WwanSmsFlagAll, 0), NDIS_STATUS_WWAN_SMS_RECEIVE},
    {"ReadOne", OID_WWAN_SMS_READ, false, SmsReadRecord(WwanSmsFlagIndex, 1), NDIS_STATUS_WWAN_SMS_RECEIVE},
    {"Send", OID_WWAN_SMS_SEND, true, SmsSendRecord(6, Hex(GsmRaw(6))), NDIS_STATUS_WWAN_SMS_SEND},
    {"DeleteAll", OID_WWAN_SMS_DELETE, true, SmsDeleteRecord(WwanSmsFlagAll, 0), NDIS_STATUS_WWAN_SMS_DELETE},
    {"DeleteOne", OID_WWAN_SMS_DELETE, true, SmsDeleteRecord(WwanSmsFlagIndex, 1), NDIS_STATUS_WWAN_SMS_DELETE},
    {"Status", OID_WWAN_SMS_STATUS, false, {}, NDIS_STATUS_WWAN_SMS_STATUS},
};

class SmsModuleFails : public SmsTest, public ::testing::WithParamInterface<FailingCase> {
protected:
    // One new message at UIM place 0, which is the index 1 that ReadOne and DeleteOne name.
    void StoreMessages(HcpMessaging& m) override { m.store[0] = {{0, {1, 6, GsmRaw(3)}}}; }

    // Sends the row's OID and returns the last answer's payload, or an empty one when none came.
    // The checks inside are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value; the caller's size check stops the test instead.
    std::vector<uint8_t> Ask(uintptr_t id)
    {
        const FailingCase& c = GetParam();
        OidCall call(c.set ? NdisRequestSetInformation : NdisRequestQueryInformation, c.oid, c.record.size(), id);
        std::copy(c.record.begin(), c.record.end(), call.Buffer());
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        auto answers = Answers(c.code, id);
        EXPECT_FALSE(answers.empty()) << "no answer";
        return answers.empty() ? std::vector<uint8_t>{} : answers.back();
    }
};

TEST_P(SmsModuleFails, EveryMessagingRequestFailing)
{
    for (uint16_t id : {0x20, 0x22, 0x23, 0x24, 0x31, 0x34, 0x35, 0x36}) {
        Device().FailMessage(hcp::kServiceWms, id, 3);
    }
    std::vector<uint8_t> p = Ask(0xC7);
    // The rule here is that an answer arrives at all, so its status is not compared. The size
    // check also guards the read of the first byte.
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p[0], 0x80);
}

TEST_P(SmsModuleFails, MalformedAnswer)
{
    // The next answer from the module claims a TLV that runs past its end. Parsing must fail
    // without leaving the OID unanswered.
    Device().CorruptNext(HcpDevice::Corruption::TlvPastEnd);
    std::vector<uint8_t> p = Ask(0xC8);
    ASSERT_GE(p.size(), 8u);
}

TEST_P(SmsModuleFails, ModuleStillStarting)
{
    // 100 not-ready answers, the same number that outlasts all tries of the set-up above.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.notReadyAnswers = 100; });
    std::vector<uint8_t> p = Ask(0xD7);
    ASSERT_GE(p.size(), 8u);
}

// The ready-state refusal comes first for every SMS OID.
TEST_P(SmsModuleFails, NoSimIsRefusedBeforeAnyMessagingRequest)
{
    // Sets the adapter's own state directly; the simulated module is not changed and could still
    // answer.
    HCP_SetReadyState(adapter_, MP_READY_NO_SIM);
    size_t from = Mark();
    std::vector<uint8_t> p = Ask(0xD8);
    EXPECT_EQ(StatusOf(p), (uint32_t)WWAN_STATUS_SIM_NOT_INSERTED);
    auto received = Device().Received();
    for (size_t i = from; i < received.size(); i++) {
        if (received[i].frame.service == hcp::kServiceWms) {
            // These two requests are tolerated. Any other on the messaging service, such as a
            // read, send, delete or store size, would mean that the OID got past the ready-state
            // check.
            EXPECT_TRUE(received[i].frame.messageId == HCP_WMS_GET_SMSC_ADDRESS ||
                        received[i].frame.messageId == HCP_WMS_SET_EVENT_REPORT)
                << "message 0x" << std::hex << received[i].frame.messageId;
        }
    }
}

// A module that never answers: the OID is answered once, as failed, when its request's time is up.
TEST_P(SmsModuleFails, ModuleSilentUntilTheTimeLimit)
{
    const FailingCase& c = GetParam();
    for (uint16_t id : {0x20, 0x22, 0x24, 0x31, 0x34, 0x35, 0x36}) {
        Device().IgnoreMessage(hcp::kServiceWms, id);
    }
    size_t from = Mark();
    // Ask is not used here because it waits for the answer, while this test has to move the clock
    // itself and look just before the limit.
    OidCall call(c.set ? NdisRequestSetInformation : NdisRequestQueryInformation, c.oid, c.record.size(), 0xD9);
    std::copy(c.record.begin(), c.record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    // The request must have reached the module before the clock moves; otherwise the time advanced
    // below would not count against its limit.
    ASSERT_TRUE(Eventually([&] { return WmsRequests(from, HCP_WMS_GET_SMSC_ADDRESS) == 1u; }));
    // Stops one second short of the limit, where the OID must still be pending; the wait after it
    // then crosses the limit.
    kernel::AdvanceMsAndSettle(MP_DEVICE_REQUEST_TIMEOUT_MS - 1000);
    EXPECT_TRUE(IndicationsOf(c.code).empty());
    ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(c.code).empty(); }, 1000, 10))
        << "the unanswered request's OID was not indicated after its time limit";
    // Removing the device ends whatever is still pending. An OID that had timed out but was not
    // closed would be answered a second time here, and the count below would be 2.
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    auto answers = IndicationsOf(c.code);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].requestId, (PVOID)0xD9);
    EXPECT_EQ(StatusOf(answers[0].payload), (uint32_t)WWAN_STATUS_FAILURE);
    // A request that timed out must give its slot back, although no answer ever came to release
    // it.
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsModuleFails, ::testing::ValuesIn(kFailing),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
