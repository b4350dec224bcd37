// Network-access service: the signal reading and the threshold reports a client asks for, the serving
// system with its reports, and the operator names.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

class NetworkAccess : public HcpDeviceTest {
protected:
    void SetUp() override { client_ = GetClientId(kServiceNas); }

    Frame Ask(uint16_t messageId, std::vector<Tlv> tlvs = {}) { return Request(kServiceNas, client_, messageId, tlvs); }

    uint8_t client_ = 0;
};

TEST_F(NetworkAccess, SignalStrengthWithAndWithoutItsList)
{
    Frame plain = Ask(0x20);
    EXPECT_EQ(plain.Find(0x01)->value, (std::vector<uint8_t>{(uint8_t)-75, 5}));
    EXPECT_EQ(plain.Find(0x10), nullptr);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal = HcpSignal{-90, 1, {{-125, 2}, {-70, 2}}}; });
    Frame listed = Ask(0x20);
    EXPECT_EQ(listed.Find(0x01)->value, (std::vector<uint8_t>{(uint8_t)-90, 1}));
    EXPECT_EQ(listed.Find(0x10)->value, (std::vector<uint8_t>{2, 0, (uint8_t)-125, 2, (uint8_t)-70, 2}));
}

TEST_F(NetworkAccess, ThresholdCrossingsAreReportedEitherWay)
{
    ASSERT_EQ(Ask(0x02, {BytesTlv(0x10, {1, 2, (uint8_t)-85, (uint8_t)-65})}).GetResult()->result, kResultSuccess);
    EXPECT_EQ(Device().Status().signalThresholds.at(client_), (std::vector<int8_t>{-85, -65}));
    const struct {
        int dbm;
        size_t reports;
    } steps[] = {{-80, 0}, {-90, 1}, {-86, 0}, {-60, 1}, {-70, 1}};
    for (const auto& step : steps) {
        EXPECT_EQ(Device().UpdateConfig([&](HcpDeviceConfig& c) { c.signal.dbm = (int8_t)step.dbm; }), step.reports)
            << step.dbm << " dBm";
        if (step.reports == 1) {
            const Frame report = Parse(Take());
            EXPECT_EQ(report.Kind(), MessageKind::Indication);
            EXPECT_EQ(report.messageId, 0x02);
            EXPECT_EQ(report.clientId, client_);
            ASSERT_NE(report.Find(0x10), nullptr);
            EXPECT_EQ(report.Find(0x10)->value, (std::vector<uint8_t>{(uint8_t)step.dbm, 5}));
        }
    }
}

TEST_F(NetworkAccess, ReportingOffOrMalformedLeavesNoThresholds)
{
    Ask(0x02, {BytesTlv(0x10, {1, 2, (uint8_t)-85, (uint8_t)-65})});
    Ask(0x02, {BytesTlv(0x10, {0, 0})});
    EXPECT_EQ(Device().Status().signalThresholds.count(client_), 0u);
    EXPECT_EQ(Ask(0x02, {BytesTlv(0x10, {1, 3, (uint8_t)-85})}).GetResult()->error, kErrorMalformedMessage);
    EXPECT_EQ(Device().Status().signalThresholds.count(client_), 0u);
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal.dbm = -110; }), 0u);
}

// ---- the serving system and the operator names

TEST_F(NetworkAccess, ServingSystemAnswerCarriesStateServicesAndNetwork)
{
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.roaming = 0; }), 1u);
    Take();   // the report of the change
    const Frame answer = Ask(0x24);
    EXPECT_EQ(answer.Find(0x01)->value, (std::vector<uint8_t>{1, 1, 1, 1, 1, 5}));
    EXPECT_EQ(answer.Find(0x10)->value, std::vector<uint8_t>{0});
    EXPECT_EQ(answer.Find(0x11)->value, (std::vector<uint8_t>{4, 1, 2, 5, 3}));
    EXPECT_EQ(answer.Find(0x12)->value, (std::vector<uint8_t>{0x36, 0x01, 0x04, 0x01, 7, 'K', 'e', 'l', 'o', 'N', 'e', 't'}));
}

TEST_F(NetworkAccess, ServingSystemChangesAreReportedToEveryClient)
{
    const uint8_t second = GetClientId(kServiceNas);
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 2; }), 2u);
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
    EXPECT_EQ(names.Find(0x10)->value, (std::vector<uint8_t>{0, 4, 'K', 'e', 'l', 'o', 0, 0, 0, 4, 'K', 'e', 'l', 'o',
                                                             0, 0, 0, 11, 'K', 'e', 'l', 'o', ' ', 'M', 'o', 'b',
                                                             'i', 'l', 'e'}));
    EXPECT_EQ(Ask(0x44, {BytesTlv(0x01, {0x37, 0x01, 0x04, 0x01})}).GetResult()->error, kErrorInformationUnavailable);
    EXPECT_EQ(Ask(0x44, {BytesTlv(0x01, {0x36})}).GetResult()->error, kErrorMalformedMessage);
}

} // namespace
} // namespace kelo::sim::test
