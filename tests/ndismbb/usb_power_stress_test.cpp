// Idle requests coming back while they are cancelled: the hub's wake completes the request on one thread
// while the dispatch side cancels it on another, cycle after cycle; and writes racing the entry into suspend. Each cycle ends back in D0 with nothing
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
            HVUSB_CancelIdleRequest(&X()->Usb);
        });
        go.store(true);
        waker.join();
        canceller.join();
        ASSERT_TRUE(BackInD0()) << "cycle " << cycle;
        ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "cycle " << cycle;
    }
}

// A write that arrives while the device is entering suspend (the idle request just out, the bus's callback
// lowering the device or about to): whichever comes first, the device ends in D0 and the write completes.
TEST_F(UsbPowerStress, AWriteWhileTheDeviceEntersSuspendEndsInD0WithTheWriteDone)
{
    Up();
    for (int cycle = 0; cycle < 20; cycle++) {
        ASSERT_TRUE(IdleTimePasses()) << "cycle " << cycle;
        Call write(adapter_->TransportDevice, IRP_MJ_WRITE, 0, Frame(60, 0x45), 0);
        ASSERT_TRUE(BackInD0()) << "cycle " << cycle;
        ASSERT_TRUE(AdvanceUntil([&] { return write.Completions() == 1; })) << "cycle " << cycle;
        ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "cycle " << cycle;
    }
}

} // namespace
} // namespace kelo::test
