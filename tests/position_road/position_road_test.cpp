// The road of one NMEA sentence, end to end: the simulated module's position service, the network driver
// with the control-device filter in its stack, the bridge library loaded by path finding the adapter and
// opening the control device, and (whole road) the sensor driver loaded into the framework host with a
// subscribed client.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control_fixture.h"
#include "user_side.h"

namespace kelo::test {
namespace {

const std::string kFix = "$PHXFI,123519.0,4807.0380,N,01131.0000,E,545.4,12.5*7F\r\n";
const char* const kSecondOfOutput[] = {
    "$GPGGA,123519.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*69\r\n",
    "$GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.6*36\r\n",
    "$GPGSV,2,1,08,04,62,281,45,05,17,043,38,09,45,174,44,12,33,305,41*7D\r\n",
    "$GPGSV,2,2,08,24,12,067,35,25,58,122,47,29,21,223,39,31,09,312,30*72\r\n",
    "$GPRMC,123519.00,A,4807.0380,N,01131.0000,E,12.4,084.4,181226,,,A*60\r\n",
};

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

class PositionRoad : public ControlDeviceTest {
protected:
    void SetUp() override
    {
        moduleConfig_.identity.meid = "A0000012345678";
        ControlDeviceTest::SetUp();
        // The whole system runs on real time here, as installed: the bridge's exchanges and retries, the
        // driver's threads and timers and the framework host all keep their own pace, which no test can step.
        clock::UseReal();
        if (!HasFatalFailure()) {
            user_ = std::make_unique<road::UserSide>(Narrow(InstanceGuid(1)));
        }
    }
    void TearDown() override
    {
        user_.reset(); // the user-mode side ends its I/O before the adapter goes
        // Still on real time: the halt's last exchanges with the module (a client's release) wait on the
        // transport's timed polls, which a virtual clock nobody moves would hold for ever.
        ControlDeviceTest::TearDown();
        clock::UseVirtual();
    }

    // The position-service requests the bridge sent: message id, then each TLV's type and value.
    std::vector<std::pair<uint16_t, std::vector<sim::hcp::Tlv>>> PositionRequests()
    {
        std::vector<std::pair<uint16_t, std::vector<sim::hcp::Tlv>>> requests;
        for (const auto& command : CommandsOf(Device(), 6)) {
            requests.emplace_back(command.frame.messageId, command.frame.tlvs);
        }
        return requests;
    }
    // Lets the stand-in's threads run until `ready` holds, at most 30 s of real time: the bridge retries on
    // real time (a second apart, each exchange allowed two seconds), and a Settle returns at once when the
    // stand-in is at rest, so a count of Settles bounds nothing a loaded machine keeps to.
    template <class Ready>
    bool SettleUntil(Ready ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            kernel::Settle(std::chrono::milliseconds(10));
        }
        return true;
    }
    // What the module received, for a failure's message: each command's service, message id and whether
    // it was answered.
    std::string ReceivedCommands()
    {
        std::string text;
        char one[32];
        for (const auto& command : Device().Received()) {
            std::snprintf(one, sizeof one, " %u:0x%04X%s", (unsigned)command.frame.service,
                          (unsigned)command.frame.messageId, command.answered ? "" : "(unanswered)");
            text += one;
        }
        if (text.empty()) {
            text = " none";
        }
        return text + "; frames waiting in the module for the driver: " + std::to_string(Device().AvailableResponses());
    }
    bool Switched()
    {
        return SettleUntil([&] {
            const auto status = Device().Status();
            return !status.nmeaReports.empty() && !status.autoTracking.empty();
        });
    }

    std::unique_ptr<road::UserSide> user_;
};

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
