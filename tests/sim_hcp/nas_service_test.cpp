// Network-access service: the signal reading and the threshold reports a client asks for, the serving
// system with its reports, and the operator names.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

class NetworkAccess : public HcpDeviceTest {
protected:
    // Gives each test its own registered client, which Ask and the report checks use.
    void SetUp() override { client_ = GetClientId(kServiceNas); }

    // Goes through Exchange, so it fits requests that raise no report. Those that do are sent with
    // Command further down.
    Frame Ask(uint16_t messageId, std::vector<Tlv> tlvs = {}) { return Request(kServiceNas, client_, messageId, tlvs); }

    uint8_t client_ = 0;
};

TEST_F(NetworkAccess, SignalStrengthWithAndWithoutItsList)
{
    Frame plain = Ask(0x20);
    // The level is one signed byte in two's complement, so -75 travels as 0xB5.
    EXPECT_EQ(plain.Find(0x01)->value, (std::vector<uint8_t>{(uint8_t)-75, 5}));
    EXPECT_EQ(plain.Find(0x10), nullptr);
    // No thresholds are set yet, so this change queues no report that Ask would mistake for its
    // answer.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal = HcpSignal{-90, 1, {{-125, 2}, {-70, 2}}}; });
    Frame listed = Ask(0x20);
    EXPECT_EQ(listed.Find(0x01)->value, (std::vector<uint8_t>{(uint8_t)-90, 1}));
    // The list starts with a 16-bit count, low byte first, followed by one pair of bytes per
    // entry.
    EXPECT_EQ(listed.Find(0x10)->value, (std::vector<uint8_t>{2, 0, (uint8_t)-125, 2, (uint8_t)-70, 2}));
}

TEST_F(NetworkAccess, ThresholdCrossingsAreReportedEitherWay)
{
    // The value is a switch, a count and then that many signed bytes: on, two thresholds, -85 and
    // -65.
    ASSERT_EQ(Ask(0x02, {BytesTlv(0x10, {1, 2, (uint8_t)-85, (uint8_t)-65})}).GetResult()->result, kResultSuccess);
    EXPECT_EQ(Device().Status().signalThresholds.at(client_), (std::vector<int8_t>{-85, -65}));
    // Each step starts where the last one ended, the first at the default -75. Going to -80 stays
    // between the thresholds; -90 falls below -85; -86 is still below it; -60 passes both
    // thresholds yet gives one report; -70 falls back below -65.
    const struct {
        int dbm;
        size_t reports;
    } steps[] = {{-80, 0}, {-90, 1}, {-86, 0}, {-60, 1}, {-70, 1}};
    for (const auto& step : steps) {
        // UpdateConfig returns the number of reports the change produced.
        EXPECT_EQ(Device().UpdateConfig([&](HcpDeviceConfig& c) { c.signal.dbm = (int8_t)step.dbm; }), step.reports)
            << step.dbm << " dBm";
        if (step.reports == 1) {
            // Taking the report here leaves the queue empty for the next step.
            const Frame report = Parse(Take());
            EXPECT_EQ(report.Kind(), MessageKind::Indication);
            EXPECT_EQ(report.messageId, 0x02);
            EXPECT_EQ(report.clientId, client_);
            ASSERT_NE(report.Find(0x10), nullptr);
            // The second byte stays at its default because the step changes only the level.
            EXPECT_EQ(report.Find(0x10)->value, (std::vector<uint8_t>{(uint8_t)step.dbm, 5}));
        }
    }
}

TEST_F(NetworkAccess, ReportingOffOrMalformedLeavesNoThresholds)
{
    Ask(0x02, {BytesTlv(0x10, {1, 2, (uint8_t)-85, (uint8_t)-65})});
    // Switch off and count 0. The client's entry is removed, not kept with an empty list.
    Ask(0x02, {BytesTlv(0x10, {0, 0})});
    EXPECT_EQ(Device().Status().signalThresholds.count(client_), 0u);
    // The count promises three thresholds but one follows, so the whole request is refused and
    // nothing is stored.
    EXPECT_EQ(Ask(0x02, {BytesTlv(0x10, {1, 3, (uint8_t)-85})}).GetResult()->error, kErrorMalformedMessage);
    EXPECT_EQ(Device().Status().signalThresholds.count(client_), 0u);
    // From -75 to -110 would cross -85 if the first request's thresholds were still in force.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal.dbm = -110; }), 0u);
}

// ---- the serving system and the operator names

TEST_F(NetworkAccess, ServingSystemAnswerCarriesStateServicesAndNetwork)
{
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.roaming = 0; }), 1u);
    // Left in the queue, it would be taken for the answer to the next request.
    Take();   // the report of the change
    const Frame answer = Ask(0x24);
    // The first byte is the registration state; the last two are a count of one and radio
    // interface 5.
    EXPECT_EQ(answer.Find(0x01)->value, (std::vector<uint8_t>{1, 1, 1, 1, 1, 5}));
    EXPECT_EQ(answer.Find(0x10)->value, std::vector<uint8_t>{0});
    EXPECT_EQ(answer.Find(0x11)->value, (std::vector<uint8_t>{4, 1, 2, 5, 3}));
    // Country code 310 (0x0136) and network code 260 (0x0104), low byte first, then the length of
    // the name and its characters.
    EXPECT_EQ(answer.Find(0x12)->value, (std::vector<uint8_t>{0x36, 0x01, 0x04, 0x01, 7, 'K', 'e', 'l', 'o', 'N', 'e', 't'}));
}

TEST_F(NetworkAccess, ServingSystemChangesAreReportedToEveryClient)
{
    const uint8_t second = GetClientId(kServiceNas);
    // The return value counts indications, one for each of the two clients, though a single
    // setting changed.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 2; }), 2u);
    // The reports leave the queue in the order in which the clients registered.
    for (uint8_t client : {client_, second}) {
        const Frame report = Parse(Take());
        EXPECT_EQ(report.Kind(), MessageKind::Indication);
        EXPECT_EQ(report.messageId, 0x24);
        EXPECT_EQ(report.clientId, client);
        EXPECT_EQ(report.Find(0x01)->value[0], 2);
    }
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 2; }), 0u);   // no change
}

TEST_F(NetworkAccess, ServingSystemPlmnNameOfTheNetworkOnly)
{
    std::vector<uint8_t> plmn = {0x36, 0x01, 0x04, 0x01};
    const Frame names = Ask(0x44, {BytesTlv(0x01, plmn)});
    // Three names follow one another, each with its length just before the text. The first has a
    // two-byte prefix, the other two have four bytes: 0, 0, 0, 11 comes before the eleven
    // characters of "Kelo Mobile".
    EXPECT_EQ(names.Find(0x10)->value, (std::vector<uint8_t>{0, 4, 'K', 'e', 'l', 'o', 0, 0, 0, 4, 'K', 'e', 'l', 'o',
                                                             0, 0, 0, 11, 'K', 'e', 'l', 'o', ' ', 'M', 'o', 'b',
                                                             'i', 'l', 'e'}));
    // Country code 311 is well formed but not the serving network, so the error differs from that
    // of the one-byte value below.
    EXPECT_EQ(Ask(0x44, {BytesTlv(0x01, {0x37, 0x01, 0x04, 0x01})}).GetResult()->error, kErrorInformationUnavailable);
    EXPECT_EQ(Ask(0x44, {BytesTlv(0x01, {0x36})}).GetResult()->error, kErrorMalformedMessage);
}

// ---- register, attach and technology-preference commands

class NetworkCommands : public NetworkAccess {
protected:
    // The answer, then the reports the command made (answer first).
    std::vector<Frame> Command(uint16_t messageId, std::vector<Tlv> tlvs)
    {
        Send(BuildRequest(kServiceNas, client_, ++transaction_, messageId, std::move(tlvs)));
        std::vector<Frame> frames;
        // Reads until the queue is empty, so the result also shows how many reports a command
        // caused. Exchange would fail on the second frame.
        for (std::vector<uint8_t> f = Take(); !f.empty(); f = Take()) {
            frames.push_back(Parse(f));
        }
        return frames;
    }

    HcpNetwork Network()
    {
        HcpNetwork net;
        // The callback only copies the setting out. Nothing changes, so reading the state this way
        // queues no report.
        Device().UpdateConfig([&](HcpDeviceConfig& c) { net = c.network; });
        return net;
    }
};

struct RegisterCommandCase {
    const char* name;
    // A plain function pointer: named functions such as Searching fit, and so do lambdas that
    // capture nothing.
    void (*configure)(HcpDeviceConfig& config);
    std::vector<Tlv> tlvs;
    uint16_t error;
    uint8_t registrationState;   // afterwards
    uint16_t mnc;
    // Number of serving-system reports expected behind the answer.
    size_t reports;
};

void Searching(HcpDeviceConfig& c) { c.network.registrationState = 2; }

std::vector<Tlv> Manual(uint16_t mcc, uint16_t mnc, uint8_t rat)
{
    // Action 2 names its network in TLV 0x10, both codes low byte first: 310 and 410 become 0x36
    // 0x01 and 0x9A 0x01, followed by the technology byte.
    return {U8Tlv(0x01, 2), BytesTlv(0x10, {(uint8_t)mcc, (uint8_t)(mcc >> 8), (uint8_t)mnc, (uint8_t)(mnc >> 8), rat})};
}

class RegisterCommand : public NetworkCommands, public ::testing::WithParamInterface<RegisterCommandCase> {};

TEST_P(RegisterCommand, ChangesTheServingSystemAndReportsIt)
{
    const RegisterCommandCase& c = GetParam();
    Device().UpdateConfig(c.configure);
    // Unless drained, this report would be frames[0] below and be checked as the command's answer.
    while (!Take().empty()) {
        // the change's own report
    }
    std::vector<Frame> frames = Command(0x22, c.tlvs);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].GetResult()->error, c.error);
    // The answer is not a report. The ASSERT above keeps the unsigned subtraction from wrapping
    // when nothing came back.
    EXPECT_EQ(frames.size() - 1, c.reports);
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].messageId, 0x24);
    }
    HcpNetwork net = Network();
    EXPECT_EQ(net.registrationState, c.registrationState);
    EXPECT_EQ(net.mnc, c.mnc);
}

// The default network code is 260. A manual choice the device can reach changes it to 410. One it
// cannot reach is still answered with success, but the state drops to 0, which is itself reported.
// Refused actions leave the searching state 2 and report nothing.
const RegisterCommandCase kRegisterCommands[] = {
    {"AutomaticRegistersHome", Searching, {U8Tlv(0x01, 1)}, kErrorNone, 1, 260, 1},
    {"AutomaticWhileRegisteredChangesNothing", [](HcpDeviceConfig&) {}, {U8Tlv(0x01, 1)}, kErrorNone, 1, 260, 0},
    {"ManualOnANetworkInSight", Searching, Manual(310, 410, 4), kErrorNone, 1, 410, 1},
    {"ManualOnATechnologyTheNetworkLacks", Searching, Manual(310, 410, 5), kErrorNone, 0, 260, 1},
    {"ManualOutOfSight", Searching, Manual(311, 480, 4), kErrorNone, 0, 260, 1},
    {"BadAction", Searching, {U8Tlv(0x01, 3)}, kErrorInvalidRegisterAction, 2, 260, 0},
    {"ManualWithoutItsNetwork", Searching, {U8Tlv(0x01, 2)}, kErrorMalformedMessage, 2, 260, 0},
    {"CommandsWithoutEffect",
     [](HcpDeviceConfig& c) {
         Searching(c);
         // The command is accepted, yet the state stays 2 and no report follows.
         c.network.registerTakesEffect = false;
     },
     {U8Tlv(0x01, 1)}, kErrorNone, 2, 260, 0},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Commands, RegisterCommand, ::testing::ValuesIn(kRegisterCommands),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(NetworkCommands, AttachAndDetachChangeThePacketDomain)
{
    // The order matters: each step runs on the state left by the one before. The first detach
    // works and its repeat has no effect; attaching goes the same way; the unknown action 3 leaves
    // the domain attached.
    const struct {
        uint8_t action;
        uint16_t error;
        uint8_t psAttach;
    } steps[] = {{2, kErrorNone, 2}, {2, kErrorNoEffect, 2}, {1, kErrorNone, 1}, {1, kErrorNoEffect, 1},
                 {3, kErrorMalformedMessage, 1}};
    for (const auto& step : steps) {
        std::vector<Frame> frames = Command(0x23, {U8Tlv(0x10, step.action)});
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].GetResult()->error, step.error) << (int)step.action;
        // A step that took effect gives its answer and one report, any other the answer alone.
        EXPECT_EQ(frames.size(), step.error == kErrorNone ? 2u : 1u);
        EXPECT_EQ(Network().psAttach, step.psAttach);
    }
}

TEST_F(NetworkCommands, GsmOnlyPreferenceDropsTheUmtsServices)
{
    // The preference is a 16-bit number, low byte first, with one more byte behind it: 6, 0, 0 is
    // recorded as 6.
    std::vector<Frame> frames = Command(0x2A, {BytesTlv(0x01, {6, 0, 0})});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].GetResult()->result, kResultSuccess);
    // Of the default services 1, 2, 5 and 3 the first two remain, and radio interface 5 gives way
    // to 4.
    EXPECT_EQ(Network().dataServices, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Network().radioInterfaces, (std::vector<uint8_t>{4}));
    Command(0x2A, {BytesTlv(0x01, {0, 0, 0})});
    // The device keeps the accepted preferences as a list in order of arrival, not just the latest
    // one.
    EXPECT_EQ(Device().Status().technologyPreferences, (std::vector<uint16_t>{6, 0}));
    EXPECT_EQ(Command(0x2A, {BytesTlv(0x01, {0, 0})})[0].GetResult()->error, kErrorMalformedMessage);
}

TEST_F(NetworkCommands, RfInfoListsTheRadioInterfaces)
{
    std::vector<Frame> frames = Command(0x31, {});
    ASSERT_EQ(frames.size(), 1u);
    // A count of one, radio interface 5 and four zero bytes.
    EXPECT_EQ(frames[0].Find(0x01)->value, (std::vector<uint8_t>{1, 5, 0, 0, 0, 0}));
}

} // namespace
} // namespace kelo::sim::test
