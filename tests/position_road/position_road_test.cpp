// The road of one NMEA sentence, end to end: the simulated module's position service, the network driver
// with the control-device filter in its stack, the bridge library loaded by path finding the adapter and
// opening the control device, and (whole road) the sensor driver loaded into the framework host with a
// subscribed client.
#include <gtest/gtest.h>

#include "position_road_fixture.h"

namespace kelo::test {
namespace {

bool SameTlvs(const std::vector<sim::hcp::Tlv>& tlvs, uint8_t type, std::vector<uint8_t> value)
{
    return tlvs.size() == 1 && tlvs[0].type == type && tlvs[0].value == value;
}

TEST_F(PositionRoad, TheBridgeFindsTheAdapterSwitchesReportsOnAndDeliversTheModulesSentences)
{
    ASSERT_TRUE(user_->LoadBridge());
    ASSERT_TRUE(user_->StartBridge());
    ASSERT_TRUE(Switched()) << "NMEA reporting and auto-tracking were not switched on through the filter's control "
                               "device within 30 s of the bridge's start; the module received:" << ReceivedCommands();
    const auto requests = PositionRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, 0x0001); // Set Event Report: NMEA indicator on
    EXPECT_TRUE(SameTlvs(requests[0].second, 0x10, {1}));
    EXPECT_EQ(requests[1].first, 0x0031); // Set Service Auto-Tracking State: on
    EXPECT_TRUE(SameTlvs(requests[1].second, 0x01, {1}));

    std::wstring key;
    EXPECT_TRUE(user_->DeviceKey(&key)) << "the device key through the bridge's third export";
    EXPECT_EQ(key, L"A0000012345678") << "the module's MEID, as the network driver gives it";

    ASSERT_EQ(Device().PushNmea(kSecondOfOutput[0]), 1u);
    ASSERT_EQ(Device().PushNmea(kFix), 1u);
    ASSERT_TRUE(SettleUntil([&] { return user_->Sentences().size() >= 2; }))
        << "the bridge's callback did not receive both sentences within 30 s";
    const std::vector<std::string> sentences = user_->Sentences();
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0], kSecondOfOutput[0]);
    EXPECT_EQ(sentences[1], kFix);
    EXPECT_TRUE(user_->StopBridge());
}

TEST_F(PositionRoad, TheModulesSentencesReachASensorClientAsAFix)
{
    ASSERT_TRUE(user_->StartSensor());
    ASSERT_TRUE(Switched()) << "the first client's start of the bridge did not switch NMEA reporting and "
                               "auto-tracking on within 30 s; the module received:" << ReceivedCommands();
    for (const char* sentence : kSecondOfOutput) {
        ASSERT_EQ(Device().PushNmea(sentence), 1u);
    }
    ASSERT_EQ(Device().PushNmea(kFix), 1u);
    const road::ClientFix fix = user_->WaitFix(2);
    EXPECT_TRUE(fix.ready) << "no READY state change among the client's events within 20 s";
    ASSERT_GE(fix.dataEvents, 1u) << "no data event reached the client within 20 s";
    EXPECT_NEAR(fix.latitude, 48.1173, 1e-6);
    EXPECT_NEAR(fix.longitude, 11.516667, 1e-6);
    EXPECT_DOUBLE_EQ(fix.altitude, 545.4);
    EXPECT_NEAR(fix.speedKnots, 12.4, 1e-4);
    EXPECT_NEAR(fix.heading, 84.4, 1e-4);
    EXPECT_NEAR(fix.errorRadius, 12.5, 1e-4);
    EXPECT_EQ(fix.satellitesUsed, 8);
    user_->StopSensor();
}

} // namespace
} // namespace kelo::test

namespace kelo::test {
namespace {

// One sentence of a receiver's output, its checksum computed as a receiver does.
std::string Sentence(size_t n)
{
    char body[96];
    std::snprintf(body, sizeof body, "GPGGA,%02zu%02zu%02zu.00,4807.%04zu,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,",
                  (n / 3600) % 24, (n / 60) % 60, n % 60, n % 10000);
    unsigned char sum = 0;
    for (const char* c = body; *c != '\0'; c++) {
        sum ^= (unsigned char)*c;
    }
    char whole[128];
    std::snprintf(whole, sizeof whole, "$%s*%02X\r\n", body, sum);
    return whole;
}

// A receiver's output as captures show it, in bursts of more sentences than the miniport keeps reads
// posted for, each burst sent back to back: every sentence reaches the bridge's client, in order.
TEST_F(PositionRoad, BurstsBeyondThePostedReadsLoseNoSentence)
{
    const size_t kBursts = 6;
    const size_t kBurst = 48;  // beyond the 20 posted reads, within them and the transport's backlog
    ASSERT_TRUE(user_->LoadBridge());
    ASSERT_TRUE(user_->StartBridge());
    ASSERT_TRUE(Switched()) << "NMEA reporting was not switched on within 30 s; the module received:"
                            << ReceivedCommands();
    std::vector<std::string> sent;
    for (size_t burst = 0; burst < kBursts; burst++) {
        for (size_t i = 0; i < kBurst; i++) {
            sent.push_back(Sentence(sent.size()));
            ASSERT_EQ(Device().PushNmea(sent.back()), 1u);
        }
        ASSERT_TRUE(SettleUntil([&] { return user_->Sentences().size() >= sent.size(); }))
            << "burst " << burst << ": " << user_->Sentences().size() << " of " << sent.size()
            << " sentences reached the bridge's client within 30 s; " << ReceivedCommands();
    }
    const std::vector<std::string> received = user_->Sentences();
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(received[i], sent[i]) << "sentence " << i;
    }
    EXPECT_TRUE(user_->StopBridge());
}

} // namespace
} // namespace kelo::test
