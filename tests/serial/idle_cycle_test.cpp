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

// Suspend while open (bit 31 of the idle time): the idle timer runs on an open port, so a write can be out
// when it expires.
class IdleWhileOpenTest : public PowerTest {
protected:
    void SetUp() override
    {
        idleTimeFlags_ = 0x80000000u;
        PowerTest::SetUp();
        file_ = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file_) << "the port did not open";
    }

    void TearDown() override
    {
        LetTheClockRun();
        if (file_ != nullptr) {
            file_->Close();
        }
        PowerTest::TearDown();
    }

    std::unique_ptr<k::DeviceFile> file_;
};

TEST_F(IdleWhileOpenTest, WriteInFlightAtExpiryRefusesTheSubmissionBusy)
{
    ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed on the open port";
    // The module answers the write a minute after it took it: the write is out while the idle time runs out.
    kelo::sim::Fault answerLate;
    answerLate.kind = kelo::sim::Fault::Kind::Delay;
    answerLate.target = kelo::sim::Target::BulkOut;
    answerLate.delayMs = 60 * 1000;
    FunctionOf(pdo_)->AddFault(answerLate);
    const size_t callbacks = bus_.IdleCallbacks(pdo_);
    k::RequestPtr write = file_->WriteAsync({0x41, 0x54, 0x0D});
    ASSERT_TRUE(Eventually([&] { return FunctionOf(pdo_)->DelayedAnswers() == 1; }))
        << "the write never reached the module";
    for (uint32_t s = 0; s < 3 * idleSeconds_; s++) {
        Tick(1000);
    }
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "an idle request went out with a write in flight";
    EXPECT_EQ(callbacks, bus_.IdleCallbacks(pdo_));
    EXPECT_EQ(0, Suspended());
    ASSERT_FALSE(write->Done()) << "the write ended before the module answered it";
    // Its answer ends the activity: nothing stays busy and the timer counts again.
    ASSERT_TRUE(TickUntil([&] { return write->Done(); }, 120, 1000)) << "the write was never answered";
    EXPECT_EQ(STATUS_SUCCESS, write->Status());
    k::Settle();
    EXPECT_EQ(0, HVSER_IdleBusyBits(port_));
    EXPECT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed after the write";
}

// A system state deeper than the wake limit noted (here S1 with the limit at S0, which raises no sleep flag)
// while the device is back in D0: the expiry asks for no submission.
class WakeLimitTest : public PowerTest {
protected:
    void SetUp() override
    {
        waitWakeLimit_ = PowerSystemWorking;
        PowerTest::SetUp();
    }
};

TEST_F(WakeLimitTest, SystemStateAboveTheWakeLimitAtExpiryDoesNotSubmit)
{
    ASSERT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo_, IRP_MN_SET_POWER, PowerSystemSleeping1));
    ASSERT_EQ((ULONG)PowerSystemSleeping1, HVSER_SystemPowerState(port_));
    ASSERT_FALSE(HVSER_SystemSleeping(port_)) << "S1 raised the sleep flag";
    // Back in D0 the port counts idle time again.
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    ASSERT_EQ(STATUS_SUCCESS, k::SendPower(pdo_, IRP_MN_SET_POWER, DevicePowerState, d0));
    ASSERT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0 && HVSER_IdleTimerArmed(port_); }))
        << "the device did not come back to D0 with the idle timer armed";
    k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 1000);
    EXPECT_EQ(0, KeReadStateEvent(&port_->IdleSubmitEvent));
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_));
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo_, IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD0; })) << "not back in D0 after S0";
}

} // namespace
} // namespace kelo::serial_test
