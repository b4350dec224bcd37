// Idle requests coming back while they are cancelled: the hub's wake completes the request on one thread
// while the dispatch side cancels it on another, cycle after cycle. Each cycle ends back in D0 with nothing
// outstanding; the request is freed once (address sanitizer) and by the last of the two (thread sanitizer).
#include "usb_power_fixture.h"

#include <thread>

namespace kelo::test {
namespace {

using UsbPowerStress = UsbPowerTest;

TEST_F(UsbPowerStress, IdleCompletionRacingACancelEndsEachCycleInD0)
{
    Up();
    for (int cycle = 0; cycle < 60; cycle++) {
        ASSERT_TRUE(IdleTimePasses()) << "cycle " << cycle;
        std::atomic<bool> go{false};
        std::thread waker([&] {
            while (!go.load()) {
            }
            bus_.RemoteWake(Pdo());
        });
        std::thread canceller([&] {
            while (!go.load()) {
            }
            HVUSB_CancelIdleRequest(X());
        });
        go.store(true);
        waker.join();
        canceller.join();
        ASSERT_TRUE(BackInD0()) << "cycle " << cycle;
        ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "cycle " << cycle;
    }
}

} // namespace
} // namespace kelo::test
