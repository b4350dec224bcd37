// Short messages: reading by filter (UIM then NV, one indication per message, the last one final) and by
// index, the bounds on what the module claims, the status query, and the new-message event, also when it
// arrives in the middle of a read.
#include "sms_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

const uint32_t kMore = (uint32_t)WWAN_STATUS_SMS_MORE_DATA;

// ---- Read by filter

struct ReadAllCase {
    const char* name;
    std::map<uint32_t, HcpShortMessage> uim;
    std::map<uint32_t, HcpShortMessage> nv;
    uint32_t flag;
    uint16_t failFirstList;            // the UIM list answers with this error
    std::vector<SmsRecord> indicated;  // in order
    size_t failedRawRead = 0;          // the n-th Raw Read answers "Internal" (0: none)
};

HcpShortMessage Msg(uint8_t tag, size_t tpdu = 4) { return HcpShortMessage{tag, 6, GsmRaw(tpdu)}; }

const ReadAllCase kReadAll[] = {
    {"Empty", {}, {}, WwanSmsFlagAll, 0, {{0, 0, 0, 0, 0}}},
    {"TwoInUimOneInNv",
     {{0, Msg(0)}, {3, Msg(1, 5)}},
     {{4, Msg(2, 6)}},
     WwanSmsFlagAll,
     0,
     {{kMore, 1, 1, 1, 4}, {kMore, 1, 4, WwanMsgStatusNew, 5}, {0, 1, 25, 3, 6}}},
    {"OnlyNv", {}, {{0, Msg(3)}, {9, Msg(0)}}, WwanSmsFlagAll, 0, {{kMore, 1, 21, 2, 4}, {0, 1, 30, 1, 4}}},
    {"OnlyUim", {{19, Msg(0)}}, {}, WwanSmsFlagAll, 0, {{0, 1, 20, 1, 4}}},
    {"NewFilterAsksTheTag", {{0, Msg(0)}, {1, Msg(1)}}, {{2, Msg(1)}}, WwanSmsFlagNew, 0,
     {{kMore, 1, 2, WwanMsgStatusNew, 4}, {0, 1, 23, WwanMsgStatusNew, 4}}},
    {"UimListFailsNvStillRead", {{0, Msg(0)}}, {{1, Msg(0)}}, WwanSmsFlagAll, 3, {{0, 1, 22, 1, 4}}},
    // A message indicated with more data is never indicated again, whatever fails after it.
    {"FailedUimReadGoesOnToNvWithoutARepeat", {{0, Msg(0)}, {1, Msg(0)}, {2, Msg(0)}}, {{0, Msg(0)}},
     WwanSmsFlagAll, 0, {{kMore, 1, 1, 1, 4}, {0, 1, 21, 1, 4}}, 2},
    {"FailedLastUimReadWithNvEmptyEndsWithoutARecord", {{0, Msg(0)}, {1, Msg(0)}}, {}, WwanSmsFlagAll, 0,
     {{kMore, 1, 1, 1, 4}, {0, 0, 0, 0, 0}}, 2},
    {"RefusedUimRecordGoesOnToNvWithoutARepeat",
     {{0, Msg(0)}, {1, {0, 6, {0x09, 0x91, 0x51}}}}, {{0, Msg(0)}}, WwanSmsFlagAll, 0,
     {{kMore, 1, 1, 1, 4}, {0, 1, 21, 1, 4}}},
    {"FailedNvReadEndsWithItsError", {}, {{0, Msg(0)}, {1, Msg(0)}}, WwanSmsFlagAll, 0,
     {{kMore, 1, 21, 1, 4}, {(uint32_t)WWAN_STATUS_SMS_MEMORY_FAILURE, 0, 0, 0, 0}}, 2},
};

class SmsReadAll : public SmsTest, public ::testing::WithParamInterface<ReadAllCase> {
protected:
    void StoreMessages(HcpMessaging& m) override
    {
        m.store[0] = GetParam().uim;
        m.store[1] = GetParam().nv;
    }
};

TEST_P(SmsReadAll, IndicatesEveryMessageAndMarksTheLast)
{
    const ReadAllCase& c = GetParam();
    if (c.failFirstList != 0) {
        Device().FailMessage(hcp::kServiceWms, HCP_WMS_LIST_MESSAGES, c.failFirstList, 1);
    }
    if (c.failedRawRead != 0) {
        Device().FailNthMessage(hcp::kServiceWms, HCP_WMS_RAW_READ, c.failedRawRead, hcp::kErrorInternal);
    }
    auto answers = Read(SmsReadRecord(c.flag, 0), 0xB1);
    EXPECT_EQ(Records(answers), c.indicated);
    for (const auto& p : answers) {
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_RECEIVE>(p).SmsListHeader.ElementType, (uint32_t)WwanStructSmsPdu);
        EXPECT_EQ(p.size(), RecordAt<NDIS_WWAN_SMS_RECEIVE>(p).SmsListHeader.ElementCount != 0
                                ? kOneMessageSize
                                : sizeof(NDIS_WWAN_SMS_RECEIVE));
    }
    // Unread messages that were read are read now.
    HcpMessaging m = Messaging();
    for (const auto& store : m.store) {
        for (const auto& [index, message] : store) {
            EXPECT_NE(message.tag, HCP_WMS_TAG_MT_NOT_READ) << "message " << index << " left unread";
        }
    }
    bool tagAsked = false;
    for (const auto& f : RequestsSince(0, hcp::kServiceWms, HCP_WMS_LIST_MESSAGES)) {
        tagAsked = tagAsked || f.Find(0x10) != nullptr;
    }
    EXPECT_EQ(tagAsked, c.flag == WwanSmsFlagNew);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsReadAll, ::testing::ValuesIn(kReadAll),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Read by index

struct ReadOneCase {
    const char* name;
    std::vector<uint8_t> record;
    void (*module)(HcpMessaging& m);
    SmsRecord indicated;
    size_t payloadSize;
    std::string pdu;
    bool rawReadSent;
};

void TwoMessages(HcpMessaging& m)
{
    m.store[0] = {{0, Msg(1, 3)}};
    m.store[1] = {{0, {0, 6, {0x00, 0x41, 0x42}}}};
}

const ReadOneCase kReadOne[] = {
    {"FirstUimReportsNew", SmsReadRecord(WwanSmsFlagIndex, 1), TwoMessages, {0, 1, 1, WwanMsgStatusNew, 3},
     kOneMessageSize, Hex(GsmRaw(3)), true},
    {"FirstNvWithoutSmsc", SmsReadRecord(WwanSmsFlagIndex, 21), TwoMessages, {0, 1, 21, 1, 2},
     kOneMessageSize, "004142", true},
    {"IndexZero", SmsReadRecord(WwanSmsFlagIndex, 0), TwoMessages,
     {(uint32_t)WWAN_STATUS_SMS_INVALID_MEMORY_INDEX, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", false},
    {"PastTheStores", SmsReadRecord(WwanSmsFlagIndex, 31), TwoMessages,
     {(uint32_t)WWAN_STATUS_SMS_INVALID_MEMORY_INDEX, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", false},
    {"EmptyPlaceIsNoMessage", SmsReadRecord(WwanSmsFlagIndex, 2), TwoMessages, {0, 0, 0, 0, 0},
     sizeof(NDIS_WWAN_SMS_RECEIVE), "", true},
    {"TextFormat", SmsReadRecord(WwanSmsFlagIndex, 1, 1), TwoMessages,
     {(uint32_t)WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", false},
    {"UnknownFilter", SmsReadRecord(6, 1), TwoMessages, {(uint32_t)WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED, 0, 0, 0, 0},
     sizeof(NDIS_WWAN_SMS_RECEIVE), "", false},
    // What the module claims is bounded by what it carries and by the record's PDU field.
    {"RawLengthPastItsTlv", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) {
         TwoMessages(m);
         m.claimedRawLength = 300;
     },
     {(uint32_t)WWAN_STATUS_SMS_MEMORY_FAILURE, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", true},
    {"RawMessagePastThePduField", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) { m.store[0] = {{0, Msg(0, HCP_SMS_GSM_RAW_MAX - 7)}}; },
     {(uint32_t)WWAN_STATUS_SMS_MEMORY_FAILURE, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", true},
    {"RawMessageFillingThePduField", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) { m.store[0] = {{0, Msg(0, HCP_SMS_GSM_RAW_MAX - 8)}}; },
     {0, 1, 1, 1, HCP_SMS_GSM_RAW_MAX - 8}, kOneMessageSize, Hex(GsmRaw(HCP_SMS_GSM_RAW_MAX - 8)), true},
    {"SmscPartLongerThanTheMessage", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) { m.store[0] = {{0, {0, 6, {0x09, 0x91, 0x51}}}}; },
     {(uint32_t)WWAN_STATUS_SMS_MEMORY_FAILURE, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", true},
    {"LengthEqualToItsSmscByteRefused", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) { m.store[0] = {{0, {0, 6, {0x03, 0x91, 0x51}}}}; },
     {(uint32_t)WWAN_STATUS_SMS_MEMORY_FAILURE, 0, 0, 0, 0}, sizeof(NDIS_WWAN_SMS_RECEIVE), "", true},
    {"SmscPartFillingTheMessageKept", SmsReadRecord(WwanSmsFlagIndex, 1),
     [](HcpMessaging& m) { m.store[0] = {{0, {0, 6, {0x02, 0x91, 0x51}}}}; }, {0, 1, 1, 1, 0},
     kOneMessageSize, "029151", true},
};

class SmsReadOne : public SmsTest, public ::testing::WithParamInterface<ReadOneCase> {
protected:
    void StoreMessages(HcpMessaging& m) override { GetParam().module(m); }
};

TEST_P(SmsReadOne, ReadsTheMessageAtTheIndex)
{
    const ReadOneCase& c = GetParam();
    size_t from = Mark();
    auto answers = Read(c.record, 0xB2);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(RecordOf(answers[0]), c.indicated);
    EXPECT_EQ(answers[0].size(), c.payloadSize);
    EXPECT_EQ(PduText(answers[0]), c.pdu);
    EXPECT_EQ(WmsRequests(from, HCP_WMS_RAW_READ) != 0, c.rawReadSent);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsReadOne, ::testing::ValuesIn(kReadOne),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SmsTest, ReadingAnUnreadMessageRetagsItRead)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[1] = {{4, Msg(1)}}; });
    auto answers = Read(SmsReadRecord(WwanSmsFlagIndex, 25), 0xB3);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(RecordOf(answers[0]), (SmsRecord{0, 1, 25, WwanMsgStatusNew, 4}));
    EXPECT_EQ(Messaging().store[1].at(4).tag, HCP_WMS_TAG_MT_READ);
}

// A list claiming far more entries than it carries reads only those it carries.
TEST_F(SmsTest, ListCountBeyondItsTlvIsBounded)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.messaging.store[0] = {{0, Msg(0)}, {1, Msg(0)}};
        c.messaging.claimedListCount = 100000;
    });
    size_t from = Mark();
    auto answers = Read(SmsReadRecord(WwanSmsFlagAll, 0), 0xB4);
    EXPECT_EQ(Records(answers), (std::vector<SmsRecord>{{kMore, 1, 1, 1, 4}, {0, 1, 2, 1, 4}}));
    EXPECT_EQ(WmsRequests(from, HCP_WMS_RAW_READ), 2u);
}

// ---- Status and the new-message event

struct StatusCase {
    const char* name;
    void (*module)(HcpMessaging& m);
    uint32_t announcedStore;   // 2: no event
    uint32_t announcedIndex;
    uint32_t flag;
    uint32_t index;
};

void Full(HcpMessaging& m)
{
    m.capacity[0] = 2;
    m.store[0] = {{0, Msg(0)}, {1, Msg(0)}};
}

const StatusCase kStatus[] = {
    {"NothingNew", [](HcpMessaging&) {}, 2, 0, 0, 0},
    {"UimFull", Full, 2, 0, WWAN_SMS_FLAG_STORE_FULL, 0},
    {"NewInUim", [](HcpMessaging&) {}, 0, 5, WWAN_SMS_FLAG_NEW_MESSAGE, 6},
    {"NewInNv", [](HcpMessaging&) {}, 1, 2, WWAN_SMS_FLAG_NEW_MESSAGE, 23},
};

class SmsStatus : public SmsTest, public ::testing::WithParamInterface<StatusCase> {
protected:
    void StoreMessages(HcpMessaging& m) override { GetParam().module(m); }
};

// The module announces the message; the unsolicited status says it, and a status query afterwards too.
TEST_P(SmsStatus, IndicatesNewMessagesAndAFullStore)
{
    const StatusCase& c = GetParam();
    if (c.announcedStore < 2) {
        Device().UpdateConfig(
            [&](HcpDeviceConfig& config) { config.messaging.store[c.announcedStore][c.announcedIndex] = Msg(1); });
        ASSERT_TRUE(AdvanceUntil([&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() == 1u; }, 100, 100));
        Settle();
        const std::vector<uint8_t> unsolicited = IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS)[0].payload;
        ASSERT_EQ(unsolicited.size(), sizeof(NDIS_WWAN_SMS_STATUS));
        EXPECT_EQ(unsolicited[0], 0x80);
        EXPECT_EQ(StatusOf(unsolicited), 0u);
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(unsolicited).SmsStatus.uFlag, c.flag);
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(unsolicited).SmsStatus.MessageIndex, c.index);
        ndis::ClearIndications(id_);
    }
    std::vector<uint8_t> p = Query(OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS, 0xB5);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SMS_STATUS));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(p).SmsStatus.uFlag, c.flag);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(p).SmsStatus.MessageIndex, c.index);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsStatus, ::testing::ValuesIn(kStatus),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A new message announced in the middle of a read: neither chain addresses the other's store

struct MidReadCase {
    const char* name;
    HcpDevice::ReleaseOrder order;   // the read's first answer and the announcement
};

const MidReadCase kMidRead[] = {
    {"AnnouncedAfterTheReadsFirstAnswer", HcpDevice::ReleaseOrder::InOrder},
    {"AnnouncedBeforeIt", HcpDevice::ReleaseOrder::Reversed},
};

class SmsNewMessageDuringRead : public SmsTest, public ::testing::WithParamInterface<MidReadCase> {
protected:
    void StoreMessages(HcpMessaging& m) override
    {
        m.store[0] = {{0, Msg(0)}, {1, Msg(0)}};
        m.store[1] = {{0, Msg(0)}, {1, Msg(0)}};
    }
};

TEST_P(SmsNewMessageDuringRead, BothChainsComeOutWhole)
{
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_SMS_READ, sizeof(NDIS_WWAN_SMS_READ), 0xB6);
    std::vector<uint8_t> record = SmsReadRecord(WwanSmsFlagAll, 0);
    std::copy(record.begin(), record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[1][5] = Msg(1); });
    ASSERT_EQ(Device().ReleaseHeld(GetParam().order), 2u);
    auto answers = Answers(NDIS_STATUS_WWAN_SMS_RECEIVE, 0xB6);
    ASSERT_TRUE(AdvanceUntil([&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() == 1u; }, 100, 100));
    Settle();
    EXPECT_EQ(Records(answers), (std::vector<SmsRecord>{{kMore, 1, 1, 1, 4},
                                                        {kMore, 1, 2, 1, 4},
                                                        {kMore, 1, 21, 1, 4},
                                                        {kMore, 1, 22, 1, 4},
                                                        {0, 1, 26, WwanMsgStatusNew, 4}}));
    auto status = IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(status[0].payload).SmsStatus.uFlag, (uint32_t)WWAN_SMS_FLAG_NEW_MESSAGE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(status[0].payload).SmsStatus.MessageIndex, 26u);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsNewMessageDuringRead, ::testing::ValuesIn(kMidRead),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Several new messages announced at once: each status indication names its own message

struct TogetherCase {
    const char* name;
    bool oneFrame;   // the module sends both reports in one compound frame
};

const TogetherCase kTogether[] = {
    {"InOneCompoundFrame", true},
    {"InTwoFrames", false},
};

class SmsMessagesTogether : public SmsTest, public ::testing::WithParamInterface<TogetherCase> {};

TEST_P(SmsMessagesTogether, EachIsAnnouncedWithItsOwnIndex)
{
    if (GetParam().oneFrame) {
        Device().JoinNext(3);
    }
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.messaging.store[0][3] = Msg(1);
        c.messaging.store[1][4] = Msg(1);
        c.messaging.store[1][7] = Msg(1);
    });
    ASSERT_TRUE(AdvanceUntil([&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() >= 3u; }, 100, 100))
        << "not every message was announced";
    Settle();
    std::vector<uint32_t> indexes;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS)) {
        EXPECT_EQ(i.requestId, nullptr);
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.uFlag, (uint32_t)WWAN_SMS_FLAG_NEW_MESSAGE);
        indexes.push_back(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.MessageIndex);
    }
    EXPECT_EQ(indexes, (std::vector<uint32_t>{4, 25, 28}));
    std::vector<uint8_t> p = Query(OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS, 0xB7);
    EXPECT_EQ(StatusOf(p), 0u) << "the stores are listed again for a query";
}

INSTANTIATE_TEST_SUITE_P(Table, SmsMessagesTogether, ::testing::ValuesIn(kTogether),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A new-message chain the module leaves unanswered: its message and the ones after it are announced

struct SilentChainCase {
    const char* name;
    size_t listsIgnored;   // List Messages requests the module leaves unanswered
};

const SilentChainCase kSilentChain[] = {
    {"FirstListNeverAnswered", 1},
    {"NoListEverAnswered", HcpDevice::kAlways},
};

class SmsSilentChain : public SmsTest, public ::testing::WithParamInterface<SilentChainCase> {
protected:
    // NV has room for every message the test adds: the chains run while it adds them, so a store that
    // filled up would be announced full or not as each chain's list happened to fall.
    void StoreMessages(HcpMessaging& m) override { m.capacity[1] = HCP_SMS_EVENTS_WAITING_MAX + 3; }
};

TEST_P(SmsSilentChain, LaterMessagesAreStillAnnounced)
{
    const size_t from = Mark();
    Device().IgnoreMessage(sim::hcp::kServiceWms, HCP_WMS_LIST_MESSAGES, GetParam().listsIgnored);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][3] = Msg(1); });
    ASSERT_TRUE(AdvanceUntil([&] { return WmsRequests(from, HCP_WMS_LIST_MESSAGES) >= 1u; }, 10, 100));
    // More than the events that may wait: none is dropped for the silent chain.
    for (uint32_t i = 0; i < HCP_SMS_EVENTS_WAITING_MAX + 2; i++) {
        Device().UpdateConfig([&](HcpDeviceConfig& c) { c.messaging.store[1][i] = Msg(1); });
    }
    ASSERT_TRUE(AdvanceUntil(
        [&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() >= HCP_SMS_EVENTS_WAITING_MAX + 3; }, 1000,
        (MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 5) * (HCP_SMS_EVENTS_WAITING_MAX + 3)))
        << "a new message went unannounced behind an unanswered list: "
        << IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() << " announced";
    std::vector<uint32_t> indexes;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS)) {
        EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.uFlag, (uint32_t)WWAN_SMS_FLAG_NEW_MESSAGE);
        indexes.push_back(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.MessageIndex);
    }
    std::vector<uint32_t> expected = {4};
    for (uint32_t i = 0; i < HCP_SMS_EVENTS_WAITING_MAX + 2; i++) {
        expected.push_back(21 + i);
    }
    EXPECT_EQ(indexes, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsSilentChain, ::testing::ValuesIn(kSilentChain),
                         [](const auto& row) { return std::string(row.param.name); });

// A chain whose NV list cannot be sent still announces its message, only without the stores' state.
TEST_F(SmsTest, AChainWhoseNvListIsNotSentStillAnnouncesItsMessage)
{
    const size_t from = Mark();
    Device().HoldResponses();
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][3] = Msg(1); });
    ASSERT_EQ(Device().ReleaseOldestHeld(), 1u) << "the message was not announced by the module";
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; })) << "the UIM list was not answered";
    kernel::PoolFailTag(MP_TAG_ADAPTER, 1);   // the NV list's request block
    ASSERT_EQ(Device().ReleaseHeld(), 1u);
    ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).empty(); }, 100, 100))
        << "the message went unannounced when its chain's NV list could not be sent";
    Settle();
    EXPECT_EQ(kernel::PoolInjectedFailures(), 1u);
    EXPECT_EQ(WmsRequests(from, HCP_WMS_LIST_MESSAGES), 1u);
    auto status = IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(status[0].payload).SmsStatus.uFlag, (uint32_t)WWAN_SMS_FLAG_NEW_MESSAGE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(status[0].payload).SmsStatus.MessageIndex, 4u);
}

// ---- Whatever ends the wait of a chain the module holds answers to, each report is announced once

enum class ChainWaitEnd {
    AnsweredLate,            // the held answers come well within the chain's limit
    AnsweredAtItsLimit,      // they come just as the chain's limit runs out
    RadioTurnedOff,          // the service turns the radio off meanwhile
    TripToD3,                // the device goes to D3 and back: the module forgets its clients and what it held
    ReportedTwice,           // the module reports the same message again
};

struct HeldChainCase {
    const char* name;
    ChainWaitEnd end;
    std::vector<uint32_t> announced;   // the message indexes announced, in order
    ULONG withinS;                     // seconds after the wait's end by which the first is announced
};

constexpr ULONG kChainLimitS = MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 5;

// After a D3 the chain's client id is gone and no answer can come: it ends at the next pass, not at its limit.
const HeldChainCase kHeldChain[] = {
    {"AnsweredLate", ChainWaitEnd::AnsweredLate, {4}, kChainLimitS},
    {"AnsweredAtItsLimit", ChainWaitEnd::AnsweredAtItsLimit, {4}, kChainLimitS},
    {"RadioTurnedOff", ChainWaitEnd::RadioTurnedOff, {4}, kChainLimitS},
    {"TripToD3", ChainWaitEnd::TripToD3, {4}, 5},
    {"ReportedTwice", ChainWaitEnd::ReportedTwice, {4, 4}, kChainLimitS},
};

class SmsHeldChain : public SmsTest, public ::testing::WithParamInterface<HeldChainCase> {};

TEST_P(SmsHeldChain, AnnouncesEachReportOnce)
{
    const size_t from = Mark();
    Device().HoldResponses();
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][3] = Msg(1); });
    ASSERT_EQ(Device().ReleaseOldestHeld(), 1u) << "the message was not announced by the module";
    ASSERT_TRUE(Eventually([&] { return WmsRequests(from, HCP_WMS_LIST_MESSAGES) == 1u; }))
        << "the chain sent no list";
    switch (GetParam().end) {
    case ChainWaitEnd::AnsweredLate:
        kernel::AdvanceMsAndSettle(MP_DEVICE_REQUEST_TIMEOUT_MS / 2);
        break;
    case ChainWaitEnd::AnsweredAtItsLimit:
        kernel::AdvanceMsAndSettle(MP_DEVICE_REQUEST_TIMEOUT_MS);
        break;
    case ChainWaitEnd::RadioTurnedOff: {
        // The set's own answer is held with the list's: both come once the module answers again.
        const std::vector<uint8_t> off = SetRadioRecord(WwanRadioOff);
        OidCall call(NdisRequestSetInformation, OID_WWAN_RADIO_STATE, off.size(), 0xB9);
        std::copy(off.begin(), off.end(), call.Buffer());
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).empty(); }, 1000,
                                 MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 5))
            << "the radio's turning off left the chain waiting past its limit";
        break;
    }
    case ChainWaitEnd::TripToD3:
        ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
        Device().EnterD3();
        ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 1), STATUS_SUCCESS);
        break;
    case ChainWaitEnd::ReportedTwice: {
        const std::set<uint8_t> wms = Device().Status().clientIds[HCP_SVC_WMS];
        ASSERT_EQ(wms.size(), 1u) << "the adapter holds no messaging client id";
        hcp::Frame report;
        report.service = hcp::kServiceWms;
        report.clientId = *wms.begin();
        report.messageId = HCP_WMS_EVENT_REPORT_IND;
        report.tlvs = {hcp::Tlv{0x10, {0x00, 0x03, 0x00, 0x00, 0x00}}};   // UIM, storage index 3
        const size_t held = Device().HeldResponses();
        Device().PushIndication(report);
        ASSERT_EQ(Device().HeldResponses(), held + 1) << "the second report was not made";
        break;
    }
    }
    Device().ReleaseHeld();
    ASSERT_TRUE(AdvanceUntil(
        [&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() >= GetParam().announced.size(); }, 1000,
        GetParam().withinS))
        << "the message went unannounced within " << GetParam().withinS << " s: " << IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() << " announced";
    // Time for a second announcement of the same report, had the chain's late answer made one.
    kernel::AdvanceMsAndSettle(MP_DEVICE_REQUEST_TIMEOUT_MS + 5000);
    std::vector<uint32_t> indexes;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS)) {
        EXPECT_NE(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.uFlag & WWAN_SMS_FLAG_NEW_MESSAGE, 0u);
        indexes.push_back(RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.MessageIndex);
    }
    EXPECT_EQ(indexes, GetParam().announced);
}

INSTANTIATE_TEST_SUITE_P(Table, SmsHeldChain, ::testing::ValuesIn(kHeldChain),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- An answer of a chain given up on is not taken for a later chain's

class SmsLateChainAnswer : public SmsTest {
protected:
    // One message short of a full NV store.
    void StoreMessages(HcpMessaging& m) override
    {
        m.capacity[1] = 2;
        m.store[1] = {{0, Msg(0)}};
    }
};

// The first chain gives up on its UIM list; that list's answer comes in only once the next message's chain
// has sent its own. The next message is still announced with the stores as they are: NV is full.
TEST_F(SmsLateChainAnswer, IsNotTakenForTheNextChains)
{
    Device().HoldResponses();
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][3] = Msg(1); });
    ASSERT_EQ(Device().ReleaseOldestHeld(), 1u) << "the first message was not announced";
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }))
        << "the first chain's UIM list was not answered";
    ASSERT_TRUE(AdvanceUntil([&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() == 1u; }, 1000,
                             MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 5))
        << "the chain whose list went unanswered was never given up";
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[1][1] = Msg(1); });
    // The second message's event first, then the first chain's late answer (and whatever else came
    // meanwhile, such as a signal poll's answer), then the second chain's own.
    ASSERT_GE(Device().ReleaseHeld(HcpDevice::ReleaseOrder::Reversed), 2u);
    ASSERT_TRUE(AdvanceUntil([&] { return IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).size() >= 2u; }, 100, 100))
        << "the second message was never announced";
    Settle();
    std::vector<std::pair<uint32_t, uint32_t>> announced;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS)) {
        const WWAN_SMS_STATUS& status = RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus;
        announced.emplace_back(status.MessageIndex, status.uFlag);
    }
    EXPECT_EQ(announced, (std::vector<std::pair<uint32_t, uint32_t>>{
                             {4, WWAN_SMS_FLAG_NEW_MESSAGE},
                             {22, WWAN_SMS_FLAG_NEW_MESSAGE | WWAN_SMS_FLAG_STORE_FULL}}));
}

// A trip to D3 loses the module's client ids; the new-message reports the configuration switched on are
// switched on again for the new WMS client, so a message that arrives after D0 is still announced.
TEST_F(SmsTest, AMessageAfterATripToD3IsAnnounced)
{
    const size_t wmsIds = Device().Status().clientIds[sim::hcp::kServiceWms].size();
    ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
    ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 1), STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return Device().Status().clientIds[sim::hcp::kServiceWms].size() > wmsIds; }))
        << "D0 brought no new WMS client";
    Settle();
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][3] = Msg(1); });
    ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).empty(); }, 100, 300))
        << "the message that came after D0 was never announced";
    EXPECT_EQ(RecordAt<NDIS_WWAN_SMS_STATUS>(IndicationsOf(NDIS_STATUS_WWAN_SMS_STATUS).front().payload)
                  .SmsStatus.MessageIndex,
              4u);
}

} // namespace
} // namespace kelo::test
