// The fixture of the position road: the simulated module's position service, the network driver with the
// control-device filter in its stack, the bridge library loaded by path and the sensor driver in the
// framework host, all on real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "control_fixture.h"
#include "user_side.h"

namespace kelo::test {

inline const std::string kFix = "$PHXFI,123519.0,4807.0380,N,01131.0000,E,545.4,12.5*7F\r\n";
inline const char* const kSecondOfOutput[] = {
    "$GPGGA,123519.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,*69\r\n",
    "$GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.6*36\r\n",
    "$GPGSV,2,1,08,04,62,281,45,05,17,043,38,09,45,174,44,12,33,305,41*7D\r\n",
    "$GPGSV,2,2,08,24,12,067,35,25,58,122,47,29,21,223,39,31,09,312,30*72\r\n",
    "$GPRMC,123519.00,A,4807.0380,N,01131.0000,E,12.4,084.4,181226,,,A*60\r\n",
};

inline std::string Narrow(const std::u16string& text)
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

} // namespace kelo::test
