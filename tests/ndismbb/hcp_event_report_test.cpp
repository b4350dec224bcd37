// The wireless-data Event Report: what the module reports on its own (channel rates, data bearer, dormancy)
// stored and followed by the requests it calls for, and the report's TLVs read by their own lengths.
#include <set>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

constexpr uint32_t kUnknownRate = 0xFFFFFFFF;

class EventReportTest : public WwanSetTest {
protected:
    void SetUp() override
    {
        WwanSetTest::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_FALSE(Device().Status().bearerReports.empty()) << "DEVICE_CAPS switches the report on";
        }
    }

    // Changes the module and waits until the adapter has handled all it caused.
    void Change(const std::function<void(HcpDeviceConfig&)>& change)
    {
        Device().UpdateConfig(change);
        Settle();
    }

    size_t Sent(size_t mark, uint8_t service, uint16_t messageId)
    {
        return RequestsSince(mark, service, messageId).size();
    }

    // An Event Report of the test's making to the adapter's own wireless-data client.
    void Push(std::vector<hcp::Tlv> tlvs)
    {
        hcp::Frame report;
        report.service = hcp::kServiceWds;
        const std::set<uint8_t> wds = Device().Status().clientIds[HCP_SVC_WDS];
        ASSERT_EQ(wds.size(), 1u) << "the adapter holds no wireless-data client id";
        report.clientId = *wds.begin();
        report.messageId = HCP_WDS_SET_EVENT_REPORT;
        report.tlvs = std::move(tlvs);
        ASSERT_EQ(Device().PushIndication(report), 1u);
        Settle();
    }
};

// ---- the module's own reports

struct ReportCase {
    const char* name;
    void (*before)(HcpDeviceConfig& config);   // not reported on: the module's state to start from
    void (*change)(HcpDeviceConfig& config);
    std::optional<uint32_t> currentTx, currentRx;   // stored afterwards
    UCHAR bearer;                                   // stored afterwards (3 before)
    size_t rates, bearers, servingSystems;          // Get Channel Rates, Get Data Bearer, Get Serving System sent
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

void Nothing(HcpDeviceConfig&) {}
void Dormant(HcpDeviceConfig& c) { c.data.dormancy = 1; }
void DormantInSession(HcpDeviceConfig& c)
{
    c.data.dormancy = 1;
    c.data.connected = true;
    c.data.bearer = 7;
}

const ReportCase kReports[] = {
    {"ChannelRatesStoredAndAskedForAgain", Nothing,
     [](HcpDeviceConfig& c) { c.channelRates.currentTx = 1000, c.channelRates.currentRx = 2000; }, 1000u, 2000u, 3,
     1, 0, 0},
    {"UnknownRatesAreTheMaximumRates", Nothing,
     [](HcpDeviceConfig& c) { c.channelRates.currentTx = kUnknownRate, c.channelRates.currentRx = kUnknownRate; },
     5'760'000u, 7'200'000u, 3, 1, 0, 0},
    {"BearerStoredAndTheServingSystemAsked", Nothing, [](HcpDeviceConfig& c) { c.data.bearer = 9; }, std::nullopt,
     std::nullopt, 9, 0, 0, 1},
    {"DormantChannelAsksNothing", Nothing, Dormant, std::nullopt, std::nullopt, 3, 0, 0, 0},
    {"ActiveChannelAsksBearerAndRates", DormantInSession, [](HcpDeviceConfig& c) { c.data.dormancy = 2; },
     std::nullopt, std::nullopt, 7, 1, 1, 1},
    {"BearerUnknownWhenItsRequestFails", Dormant, [](HcpDeviceConfig& c) { c.data.dormancy = 2; }, std::nullopt,
     std::nullopt, 0, 1, 1, 0},
};

class EventReports : public EventReportTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(EventReports, AreStoredAndFollowedByTheRequestsTheyCallFor)
{
    const ReportCase& c = GetParam();
    // The maximum rates are known before (the rates reported stand in for unknown ones).
    Change([](HcpDeviceConfig& config) { config.channelRates.currentTx = 1; });
    Change(c.before);
    Push({hcp::U8Tlv(0x17, 3)});   // the bearer to start from
    const size_t mark = Mark();

    Change(c.change);

    EXPECT_EQ(Counts(adapter_).DataBearer, c.bearer);
    if (c.currentTx) {
        EXPECT_EQ(Counts(adapter_).CurrentTransmitRate, *c.currentTx);
        EXPECT_EQ(Counts(adapter_).CurrentReceiveRate, *c.currentRx);
    }
    EXPECT_EQ(Sent(mark, hcp::kServiceWds, HCP_WDS_GET_CHANNEL_RATES), c.rates);
    EXPECT_EQ(Sent(mark, hcp::kServiceWds, HCP_WDS_GET_DATA_BEARER), c.bearers);
    EXPECT_EQ(Sent(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM), c.servingSystems);
}

INSTANTIATE_TEST_SUITE_P(Module, EventReports, ::testing::ValuesIn(kReports),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(EventReportTest, ChannelRateEventsStopWhenTheReportIsSwitchedOff)
{
    HCP_WdsSetEventReport(adapter_, FALSE);
    Settle();
    ASSERT_TRUE(Device().Status().channelRateReports.empty());
    const size_t mark = Mark();
    Change([](HcpDeviceConfig& c) { c.channelRates.currentTx = 4321; });
    EXPECT_NE(Counts(adapter_).CurrentTransmitRate, 4321u);
    EXPECT_EQ(Sent(mark, hcp::kServiceWds, HCP_WDS_GET_CHANNEL_RATES), 0u);
}

// ---- the report's TLVs, by their own lengths

hcp::Tlv Counter(uint8_t type, uint32_t value) { return hcp::U32Tlv(type, value); }

struct TlvCase {
    const char* name;
    std::vector<hcp::Tlv> tlvs;
    ULONG txOk, rxOk, txErrors, rxErrors;   // the device counters afterwards (each 5 before)
    UCHAR bearer;                           // afterwards (5 before)
};

void PrintTo(const TlvCase& c, std::ostream* os) { *os << c.name; }

const TlvCase kTlvs[] = {
    {"CountersStored", {Counter(0x10, 10), Counter(0x11, 20), Counter(0x12, 1), Counter(0x13, 2)}, 10, 20, 1, 2, 5},
    {"AllOnesErrorsCountAsNone", {Counter(0x12, 0xFFFFFFFF), Counter(0x13, 0xFFFFFFFF)}, 5, 5, 0, 0, 5},
    {"AllOnesSuccessesStayAllOnes", {Counter(0x10, 0xFFFFFFFF)}, 0xFFFFFFFF, 5, 5, 5, 5},
    {"ShortCounterSkippedAndTheWalkGoesOn", {hcp::BytesTlv(0x10, {1, 2}), Counter(0x11, 20), hcp::U8Tlv(0x17, 8)},
     5, 20, 5, 5, 8},
    {"LongBearerSkipped", {hcp::BytesTlv(0x17, {8, 8, 8, 8})}, 5, 5, 5, 5, 5},
    {"OverflowsOnlyTraced", {Counter(0x14, 3), Counter(0x15, 4), Counter(0x10, 11)}, 11, 5, 5, 5, 5},
    {"UnknownTlvEndsTheWalk", {Counter(0x10, 12), hcp::U8Tlv(0x40, 1), Counter(0x11, 21)}, 12, 5, 5, 5, 5},
    {"NoTlvs", {}, 5, 5, 5, 5, 5},
};

class EventReportTlvs : public EventReportTest, public ::testing::WithParamInterface<TlvCase> {};

TEST_P(EventReportTlvs, AreReadByTheirOwnLengths)
{
    const TlvCase& c = GetParam();
    Push({Counter(0x10, 5), Counter(0x11, 5), Counter(0x12, 5), Counter(0x13, 5), hcp::U8Tlv(0x17, 5)});   // to start from

    Push(c.tlvs);

    EXPECT_EQ(Counts(adapter_).DeviceTxOk, c.txOk);
    EXPECT_EQ(Counts(adapter_).DeviceRxOk, c.rxOk);
    EXPECT_EQ(Counts(adapter_).DeviceTxErrors, c.txErrors);
    EXPECT_EQ(Counts(adapter_).DeviceRxErrors, c.rxErrors);
    EXPECT_EQ(Counts(adapter_).DataBearer, c.bearer);
}

INSTANTIATE_TEST_SUITE_P(Frames, EventReportTlvs, ::testing::ValuesIn(kTlvs),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
