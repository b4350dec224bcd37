// Wireless-data service (link rates, statistics, reporting switches) and the messaging protocol query.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

class WirelessData : public HcpDeviceTest {
protected:
    // This client belongs to the default device. Tests that call Reset have to request a new one.
    void SetUp() override { client_ = GetClientId(kServiceWds); }

    Frame Ask(uint16_t messageId, std::vector<Tlv> tlvs = {})
    {
        const Frame answer = Request(kServiceWds, client_, messageId, std::move(tlvs));
        // Each answer must echo its request, so the tests below look only at the contents. Request
        // has left this request's number in transaction_.
        ExpectAnswers(answer, kServiceWds, client_, transaction_, messageId);
        return answer;
    }

    uint8_t client_ = 0;
};

TEST_F(WirelessData, ChannelRatesSitRightAfterTheResult)
{
    HcpDeviceConfig config;
    config.channelRates = {1, 2, 5'760'000, 7'200'000};
    Reset(config);
    // Reset created a new device that does not know the id obtained in SetUp.
    client_ = GetClientId(kServiceWds);
    // Built by hand to use a transaction id wider than one byte; both of its bytes must come back.
    Send(BuildRequest(kServiceWds, client_, 0x4242, 0x23));
    const std::vector<uint8_t> raw = Take();
    const Frame answer = Parse(raw);
    EXPECT_EQ(0x4242, answer.transactionId);
    ASSERT_EQ(2u, answer.tlvs.size());
    EXPECT_EQ(0x01, answer.tlvs[1].type);
    // Four 32-bit numbers, low byte first: 5,760,000 is 0x0057E400 and goes out as 00 E4 57 00,
    // and 7,200,000 is 0x006DDD00.
    EXPECT_EQ(Bytes({1, 0, 0, 0, 2, 0, 0, 0, 0x00, 0xE4, 0x57, 0x00, 0x00, 0xDD, 0x6D, 0x00}), answer.tlvs[1].value);
    // Points at the message id. The id and the TLV length take 4 bytes and the result TLV 7 (a
    // 3-byte header and 4 bytes of value), so the rates start 11 bytes further on and their length
    // is in the byte after that.
    const size_t message = kMuxHeaderSize + kServiceHeaderSize;
    EXPECT_EQ(0x01, raw[message + 11]);
    EXPECT_EQ(16, raw[message + 12]);
}

TEST_F(WirelessData, RatesFollowAConfigChange)
{
    Device().UpdateConfig([](HcpDeviceConfig& config) { config.channelRates.maxRx = 0x01020304; });
    const Frame answer = Ask(0x23);
    ASSERT_EQ(2u, answer.tlvs.size());
    // maxRx is the last of the four rates, so it starts at byte 12 of the value.
    EXPECT_EQ(Bytes({0x04, 0x03, 0x02, 0x01}), std::vector<uint8_t>(answer.tlvs[1].value.begin() + 12, answer.tlvs[1].value.end()));
}

TEST_F(WirelessData, PacketStatisticsAnswerTheRequestedCounters)
{
    HcpDeviceConfig config;
    // The six counters belong to mask bits 0 to 5 in this order, and bit n is answered in TLV 0x10
    // + n. Mask 0x08 is bit 3, which gives TLV 0x13 with the value 2.
    config.packetStatistics = {10, 20, 1, 2, 3, 4};
    Reset(config);
    client_ = GetClientId(kServiceWds);
    const struct {
        const char* name;
        uint32_t mask;
        std::vector<std::pair<uint8_t, uint32_t>> counters;
    } cases[] = {
        {"all six", 0x3F, {{0x10, 10}, {0x11, 20}, {0x12, 1}, {0x13, 2}, {0x14, 3}, {0x15, 4}}},
        {"the driver's four of six", 0x0F, {{0x10, 10}, {0x11, 20}, {0x12, 1}, {0x13, 2}}},
        {"RX errors only", 0x08, {{0x13, 2}}},
        {"none", 0x00, {}},
        {"unknown bits", 0xC0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame answer = Ask(0x24, {U32Tlv(0x01, c.mask)});
        EXPECT_EQ(0, answer.GetResult()->result);
        // One TLV per requested counter behind the result. Mask 0xC0 selects no known counter and
        // still succeeds with the result alone.
        ASSERT_EQ(c.counters.size() + 1, answer.tlvs.size());
        for (size_t i = 0; i < c.counters.size(); ++i) {
            EXPECT_EQ(c.counters[i].first, answer.tlvs[i + 1].type);
            // U32Tlv serves here just to turn the number into its four bytes; its type is not
            // compared.
            EXPECT_EQ(U32Tlv(0, c.counters[i].second).value, answer.tlvs[i + 1].value);
        }
    }
}

TEST_F(WirelessData, RequestsWithBadIndicatorsAreRefusedAsMalformed)
{
    // A wrong size counts as malformed just like a missing TLV: a mask needs 4 bytes and the
    // statistics indicator 5.
    const struct {
        const char* name;
        uint16_t messageId;
        std::vector<Tlv> tlvs;
    } cases[] = {
        {"statistics without mask", 0x24, {}},
        {"statistics with a 2-byte mask", 0x24, {U16Tlv(0x01, 0x3F)}},
        {"event report with a 2-byte channel-rate indicator", 0x01, {U16Tlv(0x10, 1)}},
        {"event report with a short statistics indicator", 0x01, {U8Tlv(0x10, 1), U32Tlv(0x11, 0)}},
        {"modem info without requested status", 0x38, {U8Tlv(0x10, 1)}},
    };
    for (const auto& c : cases) {
        const Frame answer = Ask(c.messageId, c.tlvs);
        EXPECT_EQ(1, answer.GetResult()->result) << c.name;
        EXPECT_EQ(kErrorMalformedMessage, answer.GetResult()->error) << c.name;
        EXPECT_EQ(1u, answer.tlvs.size()) << c.name;
    }
    // One refused request carried a valid channel-rate switch next to its bad statistics
    // indicator. Nothing of a refused request may take effect.
    EXPECT_TRUE(Device().Status().channelRateReports.empty());
}

TEST_F(WirelessData, ReportingSwitchesArePerClient)
{
    // The statistics indicator is one byte followed by a 4-byte counter mask; all zeros ask for no
    // counter.
    std::vector<uint8_t> indicators = {0, 0, 0, 0, 0};
    const auto setEventReport = [&](uint8_t on) {
        return Ask(0x01, {U8Tlv(0x10, on), BytesTlv(0x11, indicators), U8Tlv(0x12, 1), U8Tlv(0x13, 1)});
    };
    EXPECT_EQ(0, setEventReport(1).GetResult()->result);
    EXPECT_EQ(std::set<uint8_t>{client_}, Device().Status().channelRateReports);
    // The same request with 0 takes the client out of the set again.
    EXPECT_EQ(0, setEventReport(0).GetResult()->result);
    EXPECT_TRUE(Device().Status().channelRateReports.empty());

    EXPECT_EQ(0, Ask(0x38, {U32Tlv(0x01, 1), U8Tlv(0x10, 1)}).GetResult()->result);
    EXPECT_EQ(std::set<uint8_t>{client_}, Device().Status().modemInfoReports);
    ASSERT_EQ(0, ReleaseClientId(kServiceWds, client_).result);
    EXPECT_TRUE(Device().Status().modemInfoReports.empty()) << "a released client's switches go with it";
}

TEST_F(WirelessData, MipModeAndMessageProtocol)
{
    HcpDeviceConfig config;
    config.mipMode = 1;
    config.messageProtocol = 0;
    Reset(config);
    client_ = GetClientId(kServiceWds);
    const Frame mip = Ask(0x2F);
    ASSERT_EQ(2u, mip.tlvs.size());
    EXPECT_EQ(Bytes({1}), mip.Find(0x01)->value);

    const uint8_t wms = GetClientId(kServiceWms);
    // Ask is tied to the wireless-data client, so the messaging service is queried through Request
    // and its echo is checked separately.
    const Frame protocol = Request(kServiceWms, wms, 0x30);
    ExpectAnswers(protocol, kServiceWms, wms, transaction_, 0x30);
    // A protocol value of 0 is still sent as a TLV, not left out.
    EXPECT_EQ(Bytes({0}), protocol.Find(0x01)->value);
}

TEST_F(WirelessData, NetworkAccessRefusesMessagesItDoesNotKnow)
{
    const uint8_t nas = GetClientId(kServiceNas);
    ASSERT_NE(0, nas);
    // A message the service does not know is answered with an error and the usual echo, not
    // dropped.
    const Frame answer = Request(kServiceNas, nas, 0x7F);
    ExpectAnswers(answer, kServiceNas, nas, transaction_, 0x7F);
    EXPECT_EQ(kErrorInvalidCommand, answer.GetResult()->error);
}

// ---- the Event Report

struct EventCase {
    const char* name;
    std::vector<Tlv> indicators;                     // the client's Set Event Report
    // Applied after the client has subscribed, so what it changes is what may be reported.
    void (*change)(HcpDeviceConfig& config);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> reported;   // the report's TLVs; empty: no report
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Defined ahead of kEvents, whose initializer copies it. Within one source file such objects are
// initialized in order of definition.
const std::vector<uint8_t> kStatisticsOff = {0, 0, 0, 0, 0};

// Each row pairs the switches a client sets with a change and the TLVs that must result. In
// StatisticsOfTheMask the mask 0x05 has bits 0 and 2 set, so of the new values 7 to 12 the first
// and third are reported, 7 in TLV 0x10 and 9 in TLV 0x12.
const EventCase kEvents[] = {
    {"ChannelRates", {U8Tlv(0x10, 1)},
     [](HcpDeviceConfig& c) { c.channelRates.currentTx = 1, c.channelRates.currentRx = 2; },
     {{0x16, {1, 0, 0, 0, 2, 0, 0, 0}}}},
    {"Bearer", {U8Tlv(0x12, 1)}, [](HcpDeviceConfig& c) { c.data.bearer = 9; }, {{0x17, {9}}}},
    {"Dormancy", {U8Tlv(0x13, 1)}, [](HcpDeviceConfig& c) { c.data.dormancy = 1; }, {{0x18, {1}}}},
    {"StatisticsOfTheMask", {BytesTlv(0x11, {1, 0x05, 0, 0, 0})},
     [](HcpDeviceConfig& c) { c.packetStatistics = {7, 8, 9, 10, 11, 12}; },
     {{0x10, {7, 0, 0, 0}}, {0x12, {9, 0, 0, 0}}}},
    {"OnlyTheItemsAskedFor", {U8Tlv(0x12, 1), U8Tlv(0x13, 0), BytesTlv(0x11, kStatisticsOff)},
     [](HcpDeviceConfig& c) {
         // Three items change, but only the bearer was asked for, so it alone appears in the
         // report.
         c.data.bearer = 5;
         c.data.dormancy = 1;
         c.packetStatistics.txOk = 3;
     },
     {{0x17, {5}}}},
    {"NothingAskedNothingReported", {U8Tlv(0x10, 0), U8Tlv(0x12, 0)},
     [](HcpDeviceConfig& c) {
         c.data.bearer = 5;
         c.channelRates.currentTx = 1;
     },
     {}},
};

class WdsEventReports : public WirelessData, public ::testing::WithParamInterface<EventCase> {};

TEST_P(WdsEventReports, ReportWhatChangedToTheClientsThatAsked)
{
    const EventCase& c = GetParam();
    // A second client that subscribes to nothing and so must not be told of the change.
    const uint8_t other = GetClientId(kServiceWds);
    ASSERT_EQ(0, Ask(0x01, c.indicators).GetResult()->result);

    // All changed items of one client travel in a single indication, so the count is 1 even when
    // the report holds two TLVs.
    EXPECT_EQ(Device().UpdateConfig(c.change), c.reported.empty() ? 0u : 1u);

    std::vector<uint8_t> raw = Take();
    if (c.reported.empty()) {
        EXPECT_TRUE(raw.empty());
        return;
    }
    const Frame report = Parse(raw);
    EXPECT_EQ(report.clientId, client_);
    EXPECT_NE(report.clientId, other);
    EXPECT_EQ(report.messageId, 0x01);
    EXPECT_EQ(report.messageFlags, kServiceFlagIndication);
    // The sizes must agree before the loop indexes both lists; an extra TLV nobody asked for fails
    // here too.
    ASSERT_EQ(report.tlvs.size(), c.reported.size());
    for (size_t i = 0; i < c.reported.size(); ++i) {
        EXPECT_EQ(report.tlvs[i].type, c.reported[i].first);
        EXPECT_EQ(report.tlvs[i].value, c.reported[i].second);
    }
    // Releasing the client must also clear the sets of bearer and statistics subscribers, or its
    // id would stay subscribed.
    ASSERT_EQ(0, ReleaseClientId(kServiceWds, client_).result);
    EXPECT_TRUE(Device().Status().bearerReports.empty()) << "a released client's switches go with it";
    EXPECT_TRUE(Device().Status().statisticsReports.empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, WdsEventReports, ::testing::ValuesIn(kEvents),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WirelessData, DataBearerOfTheRunningSession)
{
    EXPECT_EQ(Ask(0x37).GetResult()->error, kErrorOutOfCall);
    // No client has asked for bearer reports, so this change queues nothing ahead of the next
    // answer.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.data.connected = true;
        c.data.bearer = 8;
    });
    const Frame answer = Ask(0x37);
    ASSERT_EQ(answer.GetResult()->result, kResultSuccess);
    EXPECT_EQ(answer.Find(0x01)->value, Bytes({8}));
}

// ---- the default profile

Tlv ProfileText(uint8_t type, const std::string& text) { return Tlv{type, std::vector<uint8_t>(text.begin(), text.end())}; }

TEST_F(WirelessData, DefaultProfileIsReadAndModified)
{
    Frame settings = Ask(0x2C, {U8Tlv(0x01, 0)});
    ASSERT_EQ(settings.GetResult()->result, kResultSuccess);
    EXPECT_EQ(settings.Find(0x10)->value, Bytes({'p', 'r', 'o', 'f', 'i', 'l', 'e', '1'}));
    EXPECT_EQ(settings.Find(0x1B), nullptr) << "an empty text is left out";
    EXPECT_EQ(settings.Find(0x1D)->value, Bytes({0}));

    // The 16-bit value 0x0100 goes out low byte first, as 0 and then 1: profile type 0, index 1.
    // The order of the remaining TLVs does not matter.
    Frame modified = Ask(0x28, {U16Tlv(0x01, 0x0100), U8Tlv(0x1D, 2), ProfileText(0x1B, "kelo"),
                                ProfileText(0x1C, "pw"), ProfileText(0x14, ""), ProfileText(0x10, "310150")});
    ASSERT_EQ(modified.GetResult()->result, kResultSuccess);
    const HcpProfile profile = Device().Status().profile;
    EXPECT_EQ(profile.name, "310150");
    // A TLV that is present but empty clears its setting, which is different from a TLV left out.
    EXPECT_EQ(profile.apn, "") << "an empty text clears its setting";
    EXPECT_EQ(profile.userName, "kelo");
    EXPECT_EQ(profile.password, "pw");
    EXPECT_EQ(profile.authentication, 2);
    // Reads the profile back over the wire, to show that the change reaches later answers as well
    // as the status.
    settings = Ask(0x2C, {U8Tlv(0x01, 0)});
    EXPECT_EQ(settings.Find(0x1C)->value, Bytes({'p', 'w'}));
}

TEST_F(WirelessData, ProfileRequestsOfAnotherProfileAreRefused)
{
    // Another type or index is an invalid profile, while a missing type or a wrong size is
    // malformed. 0x0200 stands for type 0, index 2.
    const struct {
        const char* name;
        uint16_t messageId;
        std::vector<Tlv> tlvs;
        uint16_t error;
    } cases[] = {
        {"settings of another type", 0x2C, {U8Tlv(0x01, 1)}, kErrorInvalidProfile},
        {"settings without a type", 0x2C, {}, kErrorMalformedMessage},
        {"modify of index 2", 0x28, {U16Tlv(0x01, 0x0200), ProfileText(0x14, "x")}, kErrorInvalidProfile},
        {"modify with a 2-byte authentication", 0x28, {U16Tlv(0x01, 0x0100), U16Tlv(0x1D, 1)}, kErrorMalformedMessage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ask(c.messageId, c.tlvs).GetResult()->error, c.error) << c.name;
    }
    // The request for index 2 carried the text "x"; the default profile must not have taken it.
    EXPECT_EQ(Device().Status().profile.apn, "kelo.net");
}

// ---- the packet-data session

class DataSession : public WirelessData {
protected:
    // Takes the client as a parameter so that two clients can act on one session. It returns the
    // answer first and then whatever reports the command raised.
    std::vector<Frame> Command(uint8_t client, uint16_t messageId, std::vector<Tlv> tlvs)
    {
        Send(BuildRequest(kServiceWds, client, ++transaction_, messageId, std::move(tlvs)));
        std::vector<Frame> frames;
        for (std::vector<uint8_t> f = Take(); !f.empty(); f = Take()) {
            frames.push_back(Parse(f));
        }
        return frames;
    }
};

// The value is just the characters, with no terminator; their number is given by the TLV's own
// length.
Tlv Text(uint8_t type, const std::string& text) { return Tlv{type, std::vector<uint8_t>(text.begin(), text.end())}; }

struct StartCase {
    const char* name;
    std::vector<Tlv> tlvs;
    uint16_t error;
    uint16_t callEnd;   // 0: none
    // This and the next member have defaults, so rows that do not concern the radio can leave them
    // out.
    uint8_t operatingMode = 0;   // the radio's mode as the start finds it (0 online)
    bool switchOff = false;      // the hardware switch holds the radio
};

class SessionStart : public DataSession, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SessionStart, NeedsAnOnlineRadioItsAccessPointAndCredentials)
{
    const StartCase& c = GetParam();
    // Sets what the network will accept and the state of the radio; the row's TLVs are what the
    // client then offers.
    Device().UpdateConfig([&](HcpDeviceConfig& config) {
        config.data.apn = "kelo.net";
        config.data.userName = "kelo";
        config.data.password = "s3cret";
        config.radio.operatingMode = c.operatingMode;
        config.radio.switchOff = c.switchOff;
    });
    std::vector<Frame> frames = Command(client_, 0x20, c.tlvs);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].GetResult()->error, c.error);
    const Tlv* end = frames[0].Find(0x10);
    // The reason is a 16-bit number, low byte first: 0xF5 and 0x03 give 245 + 768 = 1013. An
    // absent TLV counts as 0.
    EXPECT_EQ(end == nullptr ? 0 : end->value[0] | end->value[1] << 8, c.callEnd);
    EXPECT_EQ(frames.size(), c.error == kErrorNone ? 2u : 1u) << "the session's report follows its start";
    if (c.error == kErrorNone) {
        EXPECT_NE(frames[0].Find(0x01), nullptr);
        EXPECT_EQ(frames[1].messageId, 0x22);
        // The value begins with 2 for a running session; the report of a stop carries 1 in the
        // same place.
        EXPECT_EQ(frames[1].Find(0x01)->value, Bytes({2, 0}));
    }
    // A start is recorded whether or not it succeeds.
    EXPECT_EQ(Device().Status().sessionStarts.size(), 1u);
}

// Reason 1013 stands for a wrong access point, 10 for wrong or missing credentials and 2 for a
// radio that is not online. The radio rows offer correct credentials, so the radio alone makes
// them fail. In the last row the mode is 0, online, yet the hardware switch still prevents the
// start.
const StartCase kStarts[] = {
    {"Matching", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorNone, 0},
    {"WrongApn", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "other")}, kErrorCallFailed, 1013},
    {"WrongPassword", {Text(0x17, "kelo"), Text(0x18, "x"), Text(0x14, "kelo.net")}, kErrorCallFailed, 10},
    {"NoCredentials", {Text(0x14, "kelo.net")}, kErrorCallFailed, 10},
    {"RadioInLowPower", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorCallFailed, 2, 1},
    {"RadioInPersistentLowPower", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorCallFailed,
     2, 6},
    {"RadioInModeOnlyLowPower", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorCallFailed,
     2, 7},
    {"RadioOffline", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorCallFailed, 2, 3},
    {"SwitchHoldsTheRadio", {Text(0x17, "kelo"), Text(0x18, "s3cret"), Text(0x14, "kelo.net")}, kErrorCallFailed, 2, 0,
     true},
};

INSTANTIATE_TEST_SUITE_P(Requests, SessionStart, ::testing::ValuesIn(kStarts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DataSession, StopEndsItAndOnlyItsClientHearsOfIt)
{
    const uint8_t other = GetClientId(kServiceWds);
    // No TLVs are needed here, because the default configuration accepts a start without an access
    // point or credentials.
    std::vector<Frame> started = Command(client_, 0x20, {});
    // Another client is registered too, so exactly two frames show that it received no report.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].clientId, client_);
    // The handle is kept as the device sent it and returned unchanged in the stop request.
    const std::vector<uint8_t> handle = started[0].Find(0x01)->value;
    EXPECT_EQ(Command(client_, 0x20, {})[0].GetResult()->error, kErrorNoEffect);
    // The session belongs to the client that started it. The other client's stop is refused and
    // leaves it running, as the successful stop below shows.
    EXPECT_EQ(Command(other, 0x21, {U32Tlv(0x01, 1)})[0].GetResult()->error, kErrorOutOfCall);
    std::vector<Frame> stopped = Command(client_, 0x21, {Tlv{0x01, handle}});
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].GetResult()->result, kResultSuccess);
    EXPECT_EQ(stopped[1].clientId, client_);
    EXPECT_EQ(stopped[1].Find(0x01)->value, Bytes({1, 0}));
}

TEST_F(DataSession, CurrentSettingsOfTheRunningSession)
{
    // There are no settings to read before a session has been started.
    EXPECT_EQ(Command(client_, 0x2D, {U32Tlv(0x10, 0x310)})[0].GetResult()->error, kErrorOutOfCall);
    // Set before the start, so that the session's settings include an IPv6 value.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.ipv6 = true; });
    Command(client_, 0x20, {});
    Frame settings = Command(client_, 0x2D, {U32Tlv(0x10, 0x310)})[0];
    // IPv4 values are sent with the lowest-order byte first, so the leading 0x0A of the address
    // comes last. The two values further down follow the same order.
    EXPECT_EQ(settings.Find(0x1E)->value, Bytes({0x02, 0x01, 0x40, 0x0A}));
    // 16 bytes of IPv6 address and one more byte.
    EXPECT_EQ(settings.Find(0x25)->value.size(), 17u);
    EXPECT_EQ(settings.Find(0x15)->value, Bytes({0x35, 0, 0, 0x0A}));
    EXPECT_EQ(settings.Find(0x21)->value, Bytes({0, 0xFF, 0xFF, 0xFF}));
}

} // namespace
} // namespace kelo::sim::test
