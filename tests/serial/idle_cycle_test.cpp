// Selective suspend: the port idles, the bus calls back on its own thread, the device is lowered, and a
// request arriving then wakes it and runs once the device is back in D0.
#include "power_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

using IdleCycleTest = PowerTest;

TEST_F(IdleCycleTest, PortIdlesSuspendsAndWakesOnActivityWithoutLosingTheQueuedRequest)
{
    IdleUntilSuspended();
    EXPECT_EQ(1u, HVSER_SystemPowerState(port_));
    // A create is activity: it waits in the queue until the device is back in D0, then opens the port.
    std::atomic<NTSTATUS> openStatus{STATUS_PENDING};
    std::unique_ptr<k::DeviceFile> file;
    std::thread opener([&] { openStatus.store(k::DeviceFile::Open(u"\\\\.\\COM5", &file)); });
    ASSERT_TRUE(TickUntil([&] { return openStatus.load() != STATUS_PENDING; }));
    opener.join();
    EXPECT_EQ(STATUS_SUCCESS, openStatus.load());
    EXPECT_EQ((ULONG)PowerDeviceD0, DeviceState());
    EXPECT_EQ(0, Suspended());
    EXPECT_EQ(PowerDeviceD0, bus_.DevicePower(pdo_));
    // The idle request came back from the bus (cancelled) and was freed.
    ASSERT_TRUE(TickUntil([&] { return !bus_.IdleRequestPending(pdo_) && IdleRequestNow() == nullptr; }));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    // What still holds the port is the wait-wake request armed when the device went down.
    EXPECT_TRUE(bus_.WaitWakePending(pdo_));
}

// An open and close that woke the port leave the idle timer armed: the port idles and suspends again.
TEST_F(IdleCycleTest, OpenAndCloseAfterAWakeLeaveTheIdleTimerArmed)
{
    IdleUntilSuspended();
    std::atomic<NTSTATUS> openStatus{STATUS_PENDING};
    std::unique_ptr<k::DeviceFile> file;
    std::thread opener([&] { openStatus.store(k::DeviceFile::Open(u"\\\\.\\COM5", &file)); });
    ASSERT_TRUE(TickUntil([&] { return openStatus.load() != STATUS_PENDING; }));
    opener.join();
    ASSERT_EQ(STATUS_SUCCESS, openStatus.load());
    // The close runs while time moves: it may meet a port that idled again while open.
    std::atomic<NTSTATUS> closeStatus{STATUS_PENDING};
    std::thread closer([&] { closeStatus.store(file->Close()); });
    ASSERT_TRUE(TickUntil([&] { return closeStatus.load() != STATUS_PENDING; }));
    closer.join();
    EXPECT_EQ(STATUS_SUCCESS, closeStatus.load());
    ASSERT_TRUE(TickUntil([&] {
        k::Settle();
        return DeviceState() == PowerDeviceD0 && Suspended() == 0 && !bus_.IdleRequestPending(pdo_) &&
               IdleRequestNow() == nullptr && NoPowerRequests();
    }));
    EXPECT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed after the close";
    const size_t callbacks = bus_.IdleCallbacks(pdo_);
    k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 1000);
    EXPECT_TRUE(TickUntil([&] { return Suspended() == 1 && bus_.IdleCallbacks(pdo_) == callbacks + 1; },
                          3 * idleSeconds_, 1000));
    // Woken again, so that the removal finds the device up.
    EXPECT_TRUE(bus_.RemoteWake(pdo_));
    EXPECT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0 && Suspended() == 0 && IdleRequestNow() == nullptr; }));
}

TEST_F(IdleCycleTest, RemoteWakeOfTheIdleRequestBringsTheDeviceBack)
{
    IdleUntilSuspended();
    EXPECT_TRUE(bus_.RemoteWake(pdo_));
    EXPECT_TRUE(TickUntil([&] {
        return DeviceState() == PowerDeviceD0 && Suspended() == 0 &&
               IdleRequestNow() == nullptr;
    }));
}

// The idle callback runs on the bus's thread: were it run inside the submission (on the interrupt thread),
// lowering the device would wait for that same thread and never finish.
TEST_F(IdleCycleTest, IdleCallbackRunsOnTheBusThreadNotInsideTheSubmission)
{
    IdleUntilSuspended();
    EXPECT_EQ(1u, bus_.IdleCallbacks(pdo_));
    // The interrupt thread is free while the device is down: it is back in its wait, where the next submission
    // would find it, not held inside the one that lowered the device.
    EXPECT_TRUE(Eventually([&] { return k::WaitsOn(&port_->IdleSubmitEvent) == 1; }))
        << "the interrupt thread is not waiting for work while the device is down";
    EXPECT_EQ(1u, bus_.IdleCallbacks(pdo_));
    EXPECT_TRUE(bus_.RemoteWake(pdo_));
    EXPECT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0; }));
}

TEST_F(IdleCycleTest, WriteInFlightAtExpiryRefusesTheSubmissionBusy)
{
    HVUSB_CancelIdleTimer(port_, 0x01, 0, 0); // as a write going out marks the port busy
    EXPECT_EQ(STATUS_DEVICE_BUSY, HVUSB_SubmitIdleRequest(port_));
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_));
    HVUSB_NoteActivity(port_, 0x01, 0, 0);
    EXPECT_EQ(0, port_->Usb.Power.IdleBusyBits);
    EXPECT_TRUE(HVSER_IdleTimerArmed(port_));
}

TEST_F(IdleCycleTest, SystemStateAboveTheWakeLimitAtExpiryDoesNotSubmit)
{
    HVUSB_NoteSystemPowerState(&port_->Usb, PowerSystemHibernate); // as a system set-power notes it
    k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 1000);
    EXPECT_EQ(0, KeReadStateEvent(&port_->IdleSubmitEvent));
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_));
    HVUSB_NoteSystemPowerState(&port_->Usb, PowerSystemWorking);
}

} // namespace
} // namespace kelo::serial_test
