// Wait-wake armed, cancelled and woken, and the system sleep that disarms selective suspend without a stall.
#include "power_fixture.h"
#include "hvusb_power.h"

namespace kelo::serial_test {
namespace {

class WakeTest : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        // Remote wake-up comes from the module's configuration descriptor, read at START.
        ASSERT_EQ(1, port_->WaitWakeEnabled);
    }

    void Arm()
    {
        HVUSB_ArmWaitWake(port_, 0);
        ASSERT_TRUE(Eventually([&] { return bus_.WaitWakePending(pdo_); }));
    }

    // The idle timer fires with the interrupt thread held, so its submission is still due when a system sleep
    // to S4 arrives; *s4 is that sleep's request, left waiting for the submission (the thread still held).
    void SleepWithTheSubmissionDue(InterruptThreadHold& hold, k::RequestPtr* s4)
    {
        ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed";
        ASSERT_TRUE(hold.Hold()) << "the interrupt thread never reached the held completion";
        ASSERT_TRUE(TickUntil([&] { return KeReadStateEvent(&port_->IdleSubmitEvent) != 0; }, 3 * idleSeconds_, 1000))
            << "the idle timer never fired";
        *s4 = k::SendPowerAsync(pdo_, IRP_MN_SET_POWER, SystemPowerState, POWER_STATE{PowerSystemHibernate});
        ASSERT_TRUE(Eventually([&] { return k::WaitsOn(&port_->SystemSleepSettleEvent) == 1 || (*s4)->Done(); }))
            << "the sleep never looked at the due submission";
    }
};

TEST_F(WakeTest, ArmedWaitWakeIsCancelledAndGivesEverythingBack)
{
    Arm();
    HVUSB_ArmWaitWake(port_, 0);                // a second arming changes nothing
    EXPECT_TRUE(bus_.WaitWakePending(pdo_));
    HVUSB_CancelWaitWake(port_, 0);
    EXPECT_FALSE(bus_.WaitWakePending(pdo_));
    EXPECT_TRUE(Eventually([&] { return Holds() == 0; }));
    EXPECT_EQ(nullptr, HVSER_WaitWakeRequest(port_));
    HVUSB_CancelWaitWake(port_, 0);             // nothing pending: nothing happens
}

TEST_F(WakeTest, WakeOfTheSuspendedDeviceBringsItToD0)
{
    IdleUntilSuspended();
    ASSERT_TRUE(bus_.WaitWakePending(pdo_));    // armed when the device went down
    EXPECT_TRUE(bus_.RemoteWake(pdo_));
    EXPECT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0 && Suspended() == 0; }));
    EXPECT_FALSE(bus_.WaitWakePending(pdo_));
}

TEST_F(WakeTest, SwitchingWaitWakeOffCancelsIt)
{
    Arm();
    HVUSB_SetWaitWakeEnabled(port_, 2);         // not a switch value
    EXPECT_TRUE(bus_.WaitWakePending(pdo_));
    HVUSB_SetWaitWakeEnabled(port_, 0);
    EXPECT_FALSE(bus_.WaitWakePending(pdo_));
    HVUSB_ArmWaitWake(port_, 0);
    EXPECT_FALSE(bus_.WaitWakePending(pdo_));
}

TEST_F(WakeTest, SystemQueryDeeperThanTheWakeLimitCancelsWaitWake)
{
    Arm();
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo_, IRP_MN_QUERY_POWER, PowerSystemHibernate));
    EXPECT_FALSE(bus_.WaitWakePending(pdo_));
}

// A system sleep deeper than the wake limit while the idle timer has fired: the submission (refused, the
// sleep flag being up) settles the sleep at once; no virtual time passes, so a wait for the 30-s limit would
// leave the request hanging. The interrupt thread is held while the timer fires, so the submission is still
// due when the sleep looks, and let go once the sleep waits for it.
TEST_F(WakeTest, SystemSleepWithTheSubmissionDueDoesNotStall)
{
    InterruptThreadHold hold(PortDevice(u"\\Device\\HVUSB_COM5_1"));
    k::RequestPtr s4;
    SleepWithTheSubmissionDue(hold, &s4);
    if (HasFatalFailure()) {
        return;
    }
    hold.Release();
    ASSERT_TRUE(s4->Wait(std::chrono::seconds(10)));
    EXPECT_EQ(STATUS_SUCCESS, s4->Status());
    // Submitted before the sleep or refused by it: either way no idle request remains.
    EXPECT_TRUE(TickUntil([&] { return !bus_.IdleRequestPending(pdo_) && IdleRequestNow() == nullptr; }));
    // The idle request is taken back without a power-up that would race the sleep's own device request.
    for (const k::PowerIrpCall& call : k::PowerIrpCalls()) {
        EXPECT_NE(PowerDeviceD0, call.state.DeviceState) << "device power-up during the sleep";
    }
    EXPECT_EQ(0, KeReadStateEvent(&port_->IdleSubmitEvent));
    EXPECT_TRUE(HVSER_SystemSleeping(port_));
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo_, IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD0; }));
}

// Every refusal of the submission signals the settle event; the sleep flag refuses it. The sleep raises the
// flag and waits for the submission the timer asked for; only then is the interrupt thread let go to make it.
// The clock stands still meanwhile, so only that signal, not the wait's limit, lets the sleep finish.
TEST_F(WakeTest, SubmissionRefusedWhileSleepingSignalsTheSettleEvent)
{
    InterruptThreadHold hold(PortDevice(u"\\Device\\HVUSB_COM5_1"));
    k::RequestPtr s4;
    SleepWithTheSubmissionDue(hold, &s4);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(1u, k::WaitsOn(&port_->SystemSleepSettleEvent)) << "the sleep did not wait for the due submission";
    EXPECT_TRUE(HVSER_SystemSleeping(port_)) << "the sleep flag is not up while the sleep waits";
    const size_t callbacks = bus_.IdleCallbacks(pdo_);
    hold.Release();
    ASSERT_TRUE(s4->Wait(std::chrono::seconds(10))) << "the refused submission never signalled the settle event";
    EXPECT_EQ(STATUS_SUCCESS, s4->Status());
    k::Settle();
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "the submission went out while sleeping";
    EXPECT_EQ(callbacks, bus_.IdleCallbacks(pdo_)) << "the bus saw an idle request while sleeping";
    EXPECT_EQ(0, KeReadStateEvent(&port_->IdleSubmitEvent));
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo_, IRP_MN_SET_POWER, PowerSystemWorking));
    EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD0; })) << "not back in D0 after S0";
}

} // namespace
} // namespace kelo::serial_test
