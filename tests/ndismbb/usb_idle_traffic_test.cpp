// Traffic while the idle timer runs: each write out keeps the device from idling, a write that comes after a
// finished one restarted the timer stops it again, and the idle time counts from the last write to finish;
// a packet received restarts it too.
#include "hvusb_data.h"
#include "usb_power_fixture.h"

namespace kelo::test {
namespace {

using UsbIdleTraffic = UsbPowerTest;

TEST_F(UsbIdleTraffic, AWriteAfterAFinishedOneStopsTheRestartedTimerAndTheIdleTimeCountsFromTheLast)
{
    Up();
    const int64_t idleMs = (int64_t)X()->IdleSeconds * 1000;
    sim::NetworkFunction& device = *plugged_one_->function;
    auto delayNextWrite = [&](int64_t ms) {
        sim::Fault delay;
        delay.kind = sim::Fault::Kind::Delay;
        delay.target = sim::Target::BulkOut;
        delay.delayMs = ms;
        device.AddFault(delay);
    };

    // The first write is out for half the idle time, then finishes: the timer restarts from there.
    delayNextWrite(idleMs / 2);
    Call first(adapter_->TransportDevice, IRP_MJ_WRITE, 0, Frame(60, 0x45), 0);
    ASSERT_TRUE(Eventually([&] { return device.DelayedAnswers() == 1; })) << "the first write did not reach the device";
    ASSERT_TRUE(AdvanceUntil([&] { return first.Completions() == 1; }, 10, (int)(idleMs / 10)))
        << "the first write did not come back";
    ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "the finished write left the timer stopped";

    // The second stays out past the restarted timer's end and past the idle time.
    delayNextWrite(3 * idleMs);
    Call second(adapter_->TransportDevice, IRP_MJ_WRITE, 0, Frame(60, 0x46), 0);
    ASSERT_TRUE(Eventually([&] { return device.DelayedAnswers() == 1; })) << "the second write did not reach the device";
    kernel::AdvanceMsAndSettle(idleMs + 200);
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "idle request submitted with the second write out";
    kernel::AdvanceMsAndSettle(idleMs);
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "idle request submitted with the second write out";
    EXPECT_EQ(second.Completions(), 0) << "the second write came back before its delay";

    // It comes back: an idle time from then, not before, the device idles.
    ASSERT_TRUE(AdvanceUntil([&] { return second.Completions() == 1; }, 10, (int)(idleMs / 5)))
        << "the second write did not come back";
    kernel::AdvanceMsAndSettle(idleMs - 200);
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "idle request submitted within an idle time of the last write";
    EXPECT_TRUE(AdvanceUntil([&] { return bus_.IdleRequestPending(Pdo()); }, 10, 100))
        << "no idle request an idle time after the last write";
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
}

TEST_F(UsbIdleTraffic, APacketReceivedRestartsTheIdleTimeFromItsArrival)
{
    Up();
    const int64_t idleMs = (int64_t)X()->IdleSeconds * 1000;
    sim::NetworkFunction& device = *plugged_one_->function;
    const HVUSB_USB_PIPES& pipes = X()->Usb.Pipes;
    const UCHAR bulkIn = pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].EndpointAddress;
    HVUSB_PauseReads(adapter_->TransportDevice, TRUE);   // reads on, as a connection turns them on
    ASSERT_TRUE(Eventually([&] { return device.ParkedOn(bulkIn) == HVUSB_L2_RECORDS; })) << "the reads did not start";
    ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "the timer is not running with the reads posted";

    kernel::AdvanceMsAndSettle(idleMs / 2);
    ASSERT_FALSE(bus_.IdleRequestPending(Pdo())) << "idle request submitted within the idle time";
    // Not connected, the miniport takes no packet: the transport holds it, completed.
    device.PushBulkIn(Frame(60, 0x45));
    ASSERT_TRUE(Eventually([&] { return HVUSB_L2BytesHeld(&X()->Data->Reader) == 60; }))
        << "the packet's transfer did not complete";

    // An idle time from the packet's arrival, not from the timer's start, the device idles.
    kernel::AdvanceMsAndSettle(idleMs - 200);
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "idle request submitted within an idle time of the packet";
    EXPECT_TRUE(AdvanceUntil([&] { return bus_.IdleRequestPending(Pdo()); }, 10, 100))
        << "no idle request an idle time after the packet";
}

} // namespace
} // namespace kelo::test
