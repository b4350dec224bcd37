// Registration and packet-service state: REGISTER_STATE and PACKET_SERVICE queries against modules on
// different networks, the module's Serving System reports indicated with the operator name, and the
// operator-name answer's forms.
#include <set>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// One row is a module setup and the registration record that a plain query must then give. The
// states are 1 deregistered, 2 searching, 3 home, 4 roaming, 5 partner and 6 denied.
struct RegisterCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    bool readyFirst;              // READY_INFO first (the ready state matters)
    NDIS_STATUS status;
    ULONG registerState;
    const char* providerId;
    // Empty unless the module is registered; searching, denied and deregistered rows still expect
    // a provider id, but no name.
    const char* providerName;
};

// Same setup as the function of this name in hcp_register_set_test.cpp, kept separately in each
// unnamed namespace. The rows that need a variant call it first and then override single fields.
void Cdma(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    c.identity.mobileIdNumber = "5550100123";
    c.network.dataServices = {6, 7, 8};
}

// The provider id is a three-digit country code followed by the network code, which takes two
// digits up to 99 and three from 100 on: 310 and 99 give 31099, 310 and 100 give 310100. The name
// comes from the operator names, or from the network description when those are all empty.
const RegisterCase kRegisterCases[] = {
    {"GsmHomeWithItsOperatorName", [](HcpDeviceConfig&) {}, false, NDIS_STATUS_SUCCESS, 3, "310260", "Kelo"},
    {"RoamingIndicatorDecides", [](HcpDeviceConfig& c) { c.network.roaming = 0; }, false, NDIS_STATUS_SUCCESS, 4,
     "310260", "Kelo"},
    {"Partner", [](HcpDeviceConfig& c) { c.network.roaming = 2; }, false, NDIS_STATUS_SUCCESS, 5, "310260", "Kelo"},
    {"ShortMncHasTwoDigits",
     [](HcpDeviceConfig& c) {
         // Both parts are padded with zeros: country 1 becomes 001 and network 5 becomes 05,
         // together 00105.
         c.network.mcc = 1;
         c.network.mnc = 5;
     },
     false, NDIS_STATUS_SUCCESS, 3, "00105", "Kelo"},
    {"MncTenHasTwoDigits", [](HcpDeviceConfig& c) { c.network.mnc = 10; }, false, NDIS_STATUS_SUCCESS, 3, "31010",
     "Kelo"},
    {"MncNinetyNineHasTwoDigits", [](HcpDeviceConfig& c) { c.network.mnc = 99; }, false, NDIS_STATUS_SUCCESS, 3,
     "31099", "Kelo"},
    {"MncHundredHasThreeDigits", [](HcpDeviceConfig& c) { c.network.mnc = 100; }, false, NDIS_STATUS_SUCCESS, 3,
     "310100", "Kelo"},
    {"OutOfRangeMccGivesNoProviderId", [](HcpDeviceConfig& c) { c.network.mcc = 65535; }, false, NDIS_STATUS_SUCCESS,
     3, "", "Kelo"},
    {"NoOperatorNameKeepsTheDescription", [](HcpDeviceConfig& c) { c.network.spn = c.network.shortName = c.network.longName = ""; },
     false, NDIS_STATUS_SUCCESS, 3, "310260", "KeloNet"},
    {"DescriptionOfTwentyIsKept",
     [](HcpDeviceConfig& c) {
         // All three names have to be cleared, because one that is left would be used before the
         // description.
         c.network.spn = c.network.shortName = c.network.longName = "";
         // Twenty characters is the longest description that is taken over. The next row has one
         // more and gets the carrier name, not a shortened description.
         c.network.description = "ABCDEFGHIJKLMNOPQRST";
     },
     false, NDIS_STATUS_SUCCESS, 3, "310260", "ABCDEFGHIJKLMNOPQRST"},
    {"DescriptionOfTwentyOneGivesTheCarrierName",
     [](HcpDeviceConfig& c) {
         c.network.spn = c.network.shortName = c.network.longName = "";
         c.network.description = "ABCDEFGHIJKLMNOPQRSTU";
     },
     false, NDIS_STATUS_SUCCESS, 3, "310260", "Generic"},
    {"SearchingNamesNoProvider", [](HcpDeviceConfig& c) { c.network.registrationState = 2; }, false,
     NDIS_STATUS_SUCCESS, 2, "310260", ""},
    {"Denied", [](HcpDeviceConfig& c) { c.network.registrationState = 3; }, false, NDIS_STATUS_SUCCESS, 6, "310260",
     ""},
    {"NotRegistered", [](HcpDeviceConfig& c) { c.network.registrationState = 0; }, false, NDIS_STATUS_SUCCESS, 1,
     "310260", ""},
    {"CdmaAtHomeNamesItsHomeSystem", Cdma, false, NDIS_STATUS_SUCCESS, 3, "04183", "Generic"},
    {"CdmaRoamingKeepsTheZeroId",
     [](HcpDeviceConfig& c) {
         // Has to run before the override: the row is the CDMA module with only its roaming
         // indicator changed. Off its home system the id is reported as 00000 and not replaced by
         // the home system's 04183.
         Cdma(c);
         c.network.roaming = 0;
     },
     false, NDIS_STATUS_SUCCESS, 4, "00000", "Generic"},
    {"CdmaNotActivatedIsRoaming",
     [](HcpDeviceConfig& c) {
         Cdma(c);
         // Takes effect through the ready state, which is why this row asks READY_INFO first. The
         // record then reads roaming, with no provider id or name.
         c.activationState = 0;
     },
     true, NDIS_STATUS_SUCCESS, 4, "", ""},
};

class RegisterQuery : public MbbTest, public ::testing::WithParamInterface<RegisterCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(RegisterQuery, ReportsTheNetworkTheModuleIsOn)
{
    const RegisterCase& c = GetParam();
    // The adapter learns the ready state from this query, so it has to come before the register
    // query whose result depends on it.
    if (c.readyFirst) {
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE0);
    }
    std::vector<uint8_t> p = Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xE1);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_REGISTRATION_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, c.registerState);
    // Mode 1 is automatic; no row sends a register set, so a manual mode never appears.
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterMode, 1u);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.ProviderId), c.providerId);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.ProviderName), c.providerName);
}

INSTANTIATE_TEST_SUITE_P(Networks, RegisterQuery, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& row) { return std::string(row.param.name); });

class RegisterTest : public MbbTest {};

// With a failed Get Serving System answer there are two possible reasons to report. The ready
// state goes first: a device that is not initialized says so, and the module's error 3 does not
// turn into a general failure.
TEST_F(RegisterTest, FailedAnswerIsRefusedByTheReadyStateFirst)
{
    // Changed before READY_INFO is asked, so that the adapter picks up the state of a module that
    // is not operating.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 3; });
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE2);
    Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, 3, 1);
    std::vector<uint8_t> p = Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xE3);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, 1u);
}

TEST_F(RegisterTest, FailedAnswerOfAReadyDeviceCarriesTheNetworkError)
{
    // Makes the adapter know the device as ready; without it the failure below could be answered
    // from the ready state, as in the test before.
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE4);
    // The module's report of a registration rejected with cause 11.
    hcp::Frame report;
    report.service = hcp::kServiceNas;
    // The report has to carry the client id the adapter was given for this service. Exactly one is
    // expected, so the first of the set is the right one.
    const std::set<uint8_t> nas = Device().Status().clientIds[HCP_SVC_NAS];
    ASSERT_EQ(nas.size(), 1u) << "the adapter holds no network-access client id";
    report.clientId = *nas.begin();
    report.messageId = HCP_NAS_EVENT_REPORT_IND;
    // The last two bytes are the cause, low byte first: 0x0B, 0x00 is 11, the number expected in
    // uNwError at the end.
    report.tlvs = {hcp::BytesTlv(0x12, {1, 0x0B, 0x00})};
    ASSERT_EQ(Device().PushIndication(report), 1u);
    // The cause must have been stored before the query, whose own answer fails and brings no cause
    // with it.
    Settle();
    Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, 3, 1);
    std::vector<uint8_t> p = Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xE5);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.uNwError, 11u);
}

// ---- PACKET_SERVICE query

struct PacketCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    // Available holds the classes of all data services the module lists, current the fastest in
    // use. Both are 0 when the state is 4, detached.
    ULONG state, available, current;
};

// Services 1, 3 and 4 map to 0x1, 0x8 and 0x10, which add up to 0x19 available; the two fast ones
// together make the current 0x18. Being attached is not enough for state 2: the module must also
// be registered and list a service that has a class.
const PacketCase kPacketCases[] = {
    {"GsmAttached", [](HcpDeviceConfig&) {}, 2, 0xF, 0x8},
    {"GsmWithHsupaAndHsdpa", [](HcpDeviceConfig& c) { c.network.dataServices = {1, 3, 4}; }, 2, 0x19, 0x18},
    {"Detached", [](HcpDeviceConfig& c) { c.network.psAttach = 2; }, 4, 0, 0},
    {"AttachedButNotRegisteredIsDetached", [](HcpDeviceConfig& c) { c.network.registrationState = 2; }, 4, 0, 0},
    {"AttachedWithoutDataClassIsDetached", [](HcpDeviceConfig& c) { c.network.dataServices = {0}; }, 4, 0, 0},
    {"CdmaEvdo", Cdma, 2, 0x70000, 0x40000},
};

class PacketQuery : public MbbTest, public ::testing::WithParamInterface<PacketCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(PacketQuery, ReportsAttachAndDataClasses)
{
    const PacketCase& c = GetParam();
    std::vector<uint8_t> p = Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0xE6);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_PACKET_SERVICE_STATE));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, c.state);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.AvailableDataClass, c.available);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.CurrentDataClass, c.current);
}

INSTANTIATE_TEST_SUITE_P(Networks, PacketQuery, ::testing::ValuesIn(kPacketCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Checks the mapping directly, without an adapter, over the codes 0 to 10.
TEST(DataServices, EachCodeGivesItsClass)
{
    // The first byte is the number of codes that follow, here 11. Codes 0, 9 and 10 have no class
    // and must add nothing.
    const UCHAR list[] = {11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A bit set beforehand that no code maps to. It must still be there afterwards, which shows
    // that the classes are added to the value and do not replace it.
    ULONG dataClass = 0x80000000;
    HCP_DataServicesToDataClass(NULL, list, &dataClass);
    EXPECT_EQ(dataClass, 0x80000000u | 0x1 | 0x2 | 0x8 | 0x10 | 0x4 | 0x10000 | 0x20000 | 0x40000);
}

// ---- the module's reports

TEST_F(RegisterTest, ServingSystemReportsAreIndicatedWithTheOperatorName)
{
    // Both queries are needed first: reports of a device not known to be ready are not indicated,
    // and the register query gives the adapter a state to compare the first report with.
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE7);
    Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xE8);
    // The order matters: the module starts registered, so leaving the network is a change, and so
    // is coming back.
    const struct {
        void (*change)(HcpDeviceConfig& config);
        ULONG registerState;
        const char* providerName;
        ULONG packetState;
    } steps[] = {
        {[](HcpDeviceConfig& c) { c.network.registrationState = 0; }, 1, "", 4},
        {[](HcpDeviceConfig& c) { c.network.registrationState = 1; }, 3, "Kelo", 2},
    };
    for (const auto& step : steps) {
        ndis::ClearIndications(id_);
        EXPECT_GT(Device().UpdateConfig(step.change), 0u);
        // Waits for both kinds, as one Serving System report leads to a register and a packet
        // indication and they need not arrive together.
        ASSERT_TRUE(Eventually([&] {
            return !IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty() &&
                   !IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).empty();
        }));
        // Gives a surplus register indication time to turn up before the count of one is checked.
        Settle();
        auto reg = IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE);
        ASSERT_EQ(reg.size(), 1u);
        // An indication the module caused answers no request, so it carries no request id.
        EXPECT_EQ(reg[0].requestId, nullptr);
        WWAN_REGISTRATION_STATE shown = RecordAt<NDIS_WWAN_REGISTRATION_STATE>(reg[0].payload).RegistrationState;
        EXPECT_EQ(shown.RegisterState, step.registerState);
        EXPECT_EQ(TextOf(shown.ProviderName), step.providerName);
        auto pkt = IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE);
        // There may be more than one packet indication per step; the last one holds the final
        // state.
        EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(pkt.back().payload).PacketService.PacketServiceState, step.packetState);
    }
}

// The report changes the data services but not the registration, so only the packet state is
// indicated. Waiting for that indication first proves the report was handled; the absence of a
// register indication then means something.
TEST_F(RegisterTest, RepeatedRegistrationIsNotIndicatedAgain)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE9);
    Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xEA);
    ndis::ClearIndications(id_);
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.dataServices = {1, 2}; }), 0u);
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).empty(); }));
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty());
    std::vector<uint8_t> packet = IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).back().payload;
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(packet).PacketService.AvailableDataClass, 0x3u);
}

TEST_F(RegisterTest, ReportOfADeviceNotReadyIsNotIndicated)
{
    ndis::ClearIndications(id_);   // no READY_INFO yet: the ready state is not 2
    // Leaving the network would be indicated for a ready device, so this change would show up if
    // the ready state were not looked at.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 0; });
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty());
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).empty());
}

// ---- operator names

struct NameCase {
    const char* name;
    std::vector<uint8_t> tlv;     // TLV 0x10's value
    // Whether the service provider name goes before the short and long names. When it is empty,
    // the short name is next either way.
    bool spnFirst;
    bool found;
    std::u16string text;
};

// Builds the value of TLV 0x10: encoding, length and bytes of the first name, then for the short
// and the long name a four-byte header, whose last byte is the length, and the bytes. "Spn" and
// "Short" begin it as 0, 3, S, p, n, 0, 0, 0, 5, S. Lengths are one byte, so a name must stay
// below 256 bytes.
std::vector<uint8_t> Names(std::vector<uint8_t> spn, std::vector<uint8_t> shortName, std::vector<uint8_t> longName,
                           uint8_t encoding = 0)
{
    std::vector<uint8_t> v = {encoding, (uint8_t)spn.size()};
    v.insert(v.end(), spn.begin(), spn.end());
    for (const auto* n : {&shortName, &longName}) {
        v.push_back(encoding);
        v.push_back(0);
        v.push_back(0);
        v.push_back((uint8_t)n->size());
        v.insert(v.end(), n->begin(), n->end());
    }
    return v;
}

std::vector<uint8_t> Ascii(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Writes each unit low byte first, so U+00E4 becomes E4 00. The optional mark FF FE in front says
// the same order and must not end up in the parsed name.
std::vector<uint8_t> Ucs2(const std::u16string& s, bool bom)
{
    std::vector<uint8_t> v;
    if (bom) {
        v = {0xFF, 0xFE};
    }
    for (char16_t c : s) {
        v.push_back((uint8_t)c);
        v.push_back((uint8_t)(c >> 8));
    }
    return v;
}

// The limits are counted in characters, not bytes: 26 ASCII letters are cut to 20, and 23 two-byte
// units also to 20. Seven bytes of two-byte text hold three whole units, so the last byte is
// dropped. A length of 9 with a single byte behind it must be refused, not read past the end.
const NameCase kNames[] = {
    {"SpnFirst", Names(Ascii("Spn"), Ascii("Short"), Ascii("Long")), true, true, u"Spn"},
    {"ShortWithoutSpnFirst", Names(Ascii("Spn"), Ascii("Short"), Ascii("Long")), false, true, u"Short"},
    {"EmptySpnGivesTheShortName", Names({}, Ascii("Short"), Ascii("Long")), true, true, u"Short"},
    {"OnlyTheLongName", Names({}, {}, Ascii("Long")), true, true, u"Long"},
    {"NoName", Names({}, {}, {}), true, false, u""},
    {"AsciiCutToTwenty", Names(Ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), {}, {}), true, true, u"ABCDEFGHIJKLMNOPQRST"},
    {"Ucs2WithoutItsMark", Names(Ucs2(u"N\u00e4me", true), {}, {}, 1), true, true, u"N\u00e4me"},
    {"LongUcs2CutAtAWholeUnit", Names(Ucs2(u"abcdefghijklmnopqrstuvw", false), {}, {}, 1), true, true,
     u"abcdefghijklmnopqrst"},
    {"OddUcs2LengthDropsTheHalfUnit", Names({'a', 0, 'b', 0, 'c', 0, 'd'}, {}, {}, 1), true, true, u"abc"},
    {"TruncatedBlockIsNoName", {0, 9, 'a'}, true, false, u""},
};

class OperatorName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OperatorName, ChosenAndBounded)
{
    const NameCase& c = GetParam();
    // A hand-made answer: message id 0x0044, a length filled in below, a result TLV 0x02 of four
    // zero bytes, then the header of TLV 0x10. The cast leaves one byte for that TLV's length,
    // enough for these rows.
    std::vector<uint8_t> message = {0x44, 0x00, 0, 0, 0x02, 4, 0, 0, 0, 0, 0, 0x10, (uint8_t)c.tlv.size(), 0};
    message.insert(message.end(), c.tlv.begin(), c.tlv.end());
    // The length does not count the four bytes of id and length: with the three-byte truncated row
    // the message has 17 bytes and the field says 13.
    HcpWriteU16(message.data() + 2, (USHORT)(message.size() - 4));
    // Room for 20 two-byte characters and a terminator, 21 units in all.
    UCHAR name[42];
    EXPECT_EQ(HCP_ParsePlmnName(NULL, (PHCP_MESSAGE_HEADER)message.data(), c.spnFirst, name) != FALSE, c.found);
    std::u16string text;
    // Stops at the terminator or after 21 units. The buffer is not cleared beforehand, so the rows
    // without a name also require the parser to leave an empty string in it.
    for (size_t i = 0; i < 21 && (name[2 * i] | name[2 * i + 1]) != 0; i++) {
        text.push_back((char16_t)(name[2 * i] | (name[2 * i + 1] << 8)));
    }
    EXPECT_TRUE(text == c.text);
}

INSTANTIATE_TEST_SUITE_P(Answers, OperatorName, ::testing::ValuesIn(kNames),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- "Information Unavailable" answers of the serving system

struct UnavailableCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    // Chooses how the OID is sent: a set carries data, a query ignores it.
    bool set;
    NDIS_OID oid;
    NDIS_STATUS code;
    std::vector<uint8_t> data;
    size_t unavailableAnswers;    // Get Serving System answers failed with error 74, then answered as usual
    NDIS_STATUS status;
    size_t servingSystemAsked;    // Get Serving System requests the OID made
};

void CdmaNotActivated(HcpDeviceConfig& c)
{
    Cdma(c);
    c.activationState = 0;
}

// Where retries apply, the count is the first request plus HCP_INFORMATION_RETRY_LIMIT more.
// Failing exactly that limit of answers leaves the last retry to succeed, which is the boundary
// between the two register rows. A connect query asks once and still reports its state, and a
// device not activated fails without a retry.
const UnavailableCase kUnavailableCases[] = {
    {"ConnectRetriedThenFails", [](HcpDeviceConfig&) {}, true, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE,
     SetContextRecord({}), HcpDevice::kAlways, WWAN_STATUS_FAILURE, 1 + HCP_INFORMATION_RETRY_LIMIT},
    {"ConnectOfADeviceNotActivatedFails", CdmaNotActivated, true, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE,
     SetContextRecord({}), 1, WWAN_STATUS_FAILURE, 1},
    {"ConnectQueryReportsTheState", [](HcpDeviceConfig&) {}, false, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE,
     {}, HcpDevice::kAlways, NDIS_STATUS_SUCCESS, 1},
    {"RegisterSetRetriedThenFails", [](HcpDeviceConfig&) {}, true, OID_WWAN_REGISTER_STATE,
     NDIS_STATUS_WWAN_REGISTER_STATE, SetRegisterRecord(0, "", 0), HcpDevice::kAlways, WWAN_STATUS_FAILURE,
     1 + HCP_INFORMATION_RETRY_LIMIT},
    {"RegisterSetGoesOnWhenTheLastRetryIsAnswered", [](HcpDeviceConfig&) {}, true, OID_WWAN_REGISTER_STATE,
     NDIS_STATUS_WWAN_REGISTER_STATE, SetRegisterRecord(0, "", 0), HCP_INFORMATION_RETRY_LIMIT, NDIS_STATUS_SUCCESS,
     1 + HCP_INFORMATION_RETRY_LIMIT},
    // One more: once the attach is accepted, the module's state is asked once without a slot, in case its
    // report overtook the answer.
    {"AttachRetriedThenFails", [](HcpDeviceConfig&) {}, true, OID_WWAN_PACKET_SERVICE,
     NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(0), HcpDevice::kAlways, WWAN_STATUS_FAILURE,
     2 + HCP_INFORMATION_RETRY_LIMIT},
    {"CdmaVisibleProvidersRetriedThenFail", Cdma, false, OID_WWAN_VISIBLE_PROVIDERS,
     NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, {}, HcpDevice::kAlways, WWAN_STATUS_FAILURE,
     1 + HCP_INFORMATION_RETRY_LIMIT},
};

class InformationUnavailable : public WwanSetTest, public ::testing::WithParamInterface<UnavailableCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

// The module may keep answering that it has no serving system: the OID ends, once, after a bounded number
// of tries, and a set never reports what did not happen as done.
TEST_P(InformationUnavailable, IsRetriedABoundedNumberOfTimes)
{
    const UnavailableCase& c = GetParam();
    Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, hcp::kErrorInformationUnavailable,
                         c.unavailableAnswers);
    const size_t mark = Mark();
    std::vector<uint8_t> p;
    if (c.set) {
        p = SetAndWait(c.oid, c.code, c.data, 0xB1);
    } else {
        OidCall call(NdisRequestQueryInformation, c.oid, 0, 0xB1);
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        p = WaitAnswer(c.code, 0xB1);
    }
    // Stops here on a short or empty answer, before StatusOf reads from it.
    ASSERT_GE(p.size(), 8u) << "no answer";
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(AnswersTo(c.code, 0xB1), 1u);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), c.servingSystemAsked);
    // With kAlways the fault never uses itself up, so it is lifted before the fixture takes the
    // adapter down.
    Device().ClearFaults();
}

INSTANTIATE_TEST_SUITE_P(Requests, InformationUnavailable, ::testing::ValuesIn(kUnavailableCases),
                         [](const auto& row) { return std::string(row.param.name); });

class InformationUnavailableOnce : public WwanSetTest {};

// The retry's wait holds only its own OID: one the module answers at once is answered while it waits.
TEST_F(InformationUnavailableOnce, OtherOidsAreAnsweredWhileARetryWaits)
{
    Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, hcp::kErrorInformationUnavailable, 1);
    const size_t mark = Mark();
    const std::vector<uint8_t> data = SetContextRecord({});
    OidCall reg(NdisRequestSetInformation, OID_WWAN_CONNECT, data.size(), 0xB5);
    std::copy(data.begin(), data.end(), reg.Buffer());
    ASSERT_EQ(Send(reg), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size() == 1u; }));
    // The failed answer has been handled after this, so the connect set is now waiting to retry.
    Settle();
    OidCall radio(NdisRequestQueryInformation, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_RADIO_STATE), 0xB6);
    ASSERT_EQ(Send(radio), NDIS_STATUS_INDICATION_REQUIRED);
    // The clock stands still: the retry's wait has not run out.
    EXPECT_TRUE(Eventually([&] { return AnswersTo(NDIS_STATUS_WWAN_RADIO_STATE, 0xB6) == 1u; }))
        << "an OID the module answers at once waited for another OID's retry";
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_CONTEXT_STATE, 0xB5), 0u) << "the retry did not wait";
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_CONTEXT_STATE, 0xB5);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    // The first request, which failed, and a single retry.
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), 2u);
}

// The second Get Serving System cannot be built: the connect set fails rather than reporting success.
TEST_F(InformationUnavailableOnce, ConnectWhoseRetryCannotBeSentFails)
{
    Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, hcp::kErrorInformationUnavailable, 1);
    // Holding the answer opens a gap between the first request and its retry. The allocation
    // failure has to be set inside it: earlier it could hit the first request's own block.
    Device().HoldResponses();
    const size_t mark = Mark();
    const std::vector<uint8_t> data = SetContextRecord({});
    OidCall call(NdisRequestSetInformation, OID_WWAN_CONNECT, data.size(), 0xB3);
    std::copy(data.begin(), data.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; })) << "the first answer was not made";
    kernel::PoolFailTag(MP_TAG_ADAPTER, 1);   // the request block of the retry
    ASSERT_EQ(Device().ReleaseHeld(), 1u);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_CONTEXT_STATE, 0xB3);
    // Lifted before the assertions, since a fatal one would leave the test with the failure still
    // set.
    kernel::PoolClearFailures();
    ASSERT_GE(p.size(), 8u) << "no answer";
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), 1u);
    // The session must not be started once the serving system could not be read.
    EXPECT_TRUE(RequestsSince(mark, hcp::kServiceWds, HCP_WDS_START_NETWORK_INTERFACE).empty());
}

// One request slot only, so that every OID runs on the slot of the one before.
class InformationUnavailableOnOneSlot : public WwanSetTest {
protected:
    void Configure(HcpDeviceConfig&) override { driverKeyDwords_[u"MPMaxCtrlSends"] = 1; }
};

// Each request has its own retries: a register set after one that used them all up is retried as often.
TEST_F(InformationUnavailableOnOneSlot, ARequestOnTheSlotOfOneThatUsedUpItsRetriesIsRetriedAsOften)
{
    const std::vector<uint8_t> data = SetRegisterRecord(0, "", 0);
    struct Round {
        size_t unavailableAnswers;
        NDIS_STATUS status;
        size_t servingSystemAsked;
    };
    // The first round uses up all retries on the one slot. The next two each need the full number
    // to succeed, so a retry count left over on the slot would turn them into failures.
    const Round rounds[] = {
        {HcpDevice::kAlways, WWAN_STATUS_FAILURE, 1 + HCP_INFORMATION_RETRY_LIMIT},
        {HCP_INFORMATION_RETRY_LIMIT, NDIS_STATUS_SUCCESS, 1 + HCP_INFORMATION_RETRY_LIMIT},
        {HCP_INFORMATION_RETRY_LIMIT, NDIS_STATUS_SUCCESS, 1 + HCP_INFORMATION_RETRY_LIMIT},
    };
    uintptr_t id = 0xB7;
    for (const Round& round : rounds) {
        SCOPED_TRACE("request " + std::to_string(id - 0xB7));
        Device().FailMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, hcp::kErrorInformationUnavailable,
                             round.unavailableAnswers);
        const size_t mark = Mark();
        std::vector<uint8_t> p = SetAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, data, id);
        ASSERT_GE(p.size(), 8u) << "no answer";
        EXPECT_EQ(StatusOf(p), (ULONG)round.status);
        EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), round.servingSystemAsked);
        // The next round relies on this: with a single slot, one that stays in use would block the
        // request after it.
        EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the slot did not come back";
        // Ends the lasting fault of the first round before the next round sets its own.
        Device().ClearFaults();
        id++;
    }
}

// ---- reports that the radio state or the connection bend

class ReportWhileRadioOff : public WwanSetTest {
protected:
    void Configure(HcpDeviceConfig& config) override { config.radio.operatingMode = 1; }
};

// A module can still report searching while its radio is off. The adapter must show that as
// deregistered (1) with no provider id, where the same report with the radio on reads searching
// (2).
TEST_F(ReportWhileRadioOff, IsIndicatedAsDeregistered)
{
    ndis::ClearIndications(id_);
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 2; }), 0u);
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty(); }))
        << "the searching report was not indicated";
    Settle();
    auto reg = IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE);
    ASSERT_EQ(reg.size(), 1u);
    WWAN_REGISTRATION_STATE shown = RecordAt<NDIS_WWAN_REGISTRATION_STATE>(reg[0].payload).RegistrationState;
    EXPECT_EQ(shown.RegisterState, 1u) << "searching with the radio off reads deregistered";
    EXPECT_EQ(TextOf(shown.ProviderId), "");
}

struct DetachCase {
    const char* name;
    bool connected;
    size_t packetIndications;   // of the detached report
};

const DetachCase kDetachCases[] = {
    {"WhileConnectedIsNotIndicated", true, 0},
    {"WhileNotConnectedIsIndicated", false, 1},
};

class DetachReport : public WwanSetTest, public ::testing::WithParamInterface<DetachCase> {};

// Sends the same loss of registration with and without a connection. While connected, the detached
// packet state must be held back from the indications.
TEST_P(DetachReport, IsIndicatedOnlyWithoutAConnection)
{
    const DetachCase& c = GetParam();
    if (c.connected) {
        std::vector<uint8_t> p = ConnectAndWaitForLink(SetContextRecord({}), 0xB2);
        ASSERT_GE(p.size(), 8u);
        ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
        // Looks for failures recorded inside the connect helper, which do not stop this test by
        // themselves.
        ASSERT_FALSE(HasFailure()) << "the link did not come up";
    }
    ndis::ClearIndications(id_);
    // Off the network: the packet record reads detached with no data class.
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& config) { config.network.registrationState = 0; }), 0u);
    // Only an expected indication can be waited for. In the connected row the Settle below is what
    // gives a wrong one the time to appear.
    if (c.packetIndications != 0) {
        EXPECT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).empty(); }))
            << "the detach was not indicated";
    }
    Settle();
    size_t detached = 0;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE)) {
        // Counts only detached records, so a packet indication with another state does not disturb
        // the result.
        detached += RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(i.payload).PacketService.PacketServiceState == 4u;
    }
    EXPECT_EQ(detached, c.packetIndications);
}

INSTANTIATE_TEST_SUITE_P(States, DetachReport, ::testing::ValuesIn(kDetachCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
