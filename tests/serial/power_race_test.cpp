// Real concurrency (run under the thread sanitizer): suspend, wake, cancel and removal racing. No request is
// cancelled after it was freed (the verifier fails the test on any use of a freed IRP) and nothing is left.
#include "power_fixture.h"
#include "hvser_inspect.h"

#include <atomic>

namespace kelo::serial_test {
namespace {

class PowerRace : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        // Remote wake-up comes from the module's configuration descriptor, read at START.
    }

    LONG OpenReferences() { return HVSER_OpenReferences(port_); }

    // Closes the file on a thread of its own and moves the clock while the port serves the close (the port may
    // suspend while open: the close, like the open, may wait for a wake that needs the clock). The close's
    // status.
    NTSTATUS CloseServed(std::unique_ptr<k::DeviceFile>& file)
    {
        NTSTATUS closeStatus = STATUS_PENDING;
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            closeStatus = file->Close();
            closed.store(true);
        });
        EXPECT_TRUE(Eventually([&] {
            return closed.load() || QueuedOnPort(port_, IRP_MJ_CLEANUP) || QueuedOnPort(port_, IRP_MJ_CLOSE);
        })) << "the close never reached the port";
        EXPECT_TRUE(TickWhileServing([&] { return closed.load(); })) << "the close never ended";
        closer.join();
        return closeStatus;
    }

    // After a close: the idle request is back and the device up, short of the next idle time.
    bool ClosedAndUp()
    {
        const bool up = TickUntil([&] {
            k::Settle();
            return !bus_.IdleRequestPending(pdo_) && IdleRequestNow() == nullptr && NoPowerRequests() &&
                   DeviceState() == PowerDeviceD0;
        }, StepsShortOfIdle());
        EXPECT_TRUE(up) << "closed, D" << DeviceState() - 1 << ", idle request at bus " << bus_.IdleRequestPending(pdo_);
        return up;
    }
};

// Wait-wake completion (a remote wake) against its cancel, many times over.
TEST_F(PowerRace, WaitWakeCompletionAgainstCancel)
{
    for (int round = 0; round < 100; round++) {
        HVUSB_ArmWaitWake(port_, 0);
        ASSERT_TRUE(Eventually([&] { return bus_.WaitWakePending(pdo_); })) << "round " << round;
        std::thread waker([&] { bus_.RemoteWake(pdo_); });
        std::thread canceller([&] { HVUSB_CancelWaitWake(port_, 0); });
        waker.join();
        canceller.join();
        ASSERT_TRUE(Eventually([&] { return !bus_.WaitWakePending(pdo_) && !HVSER_WaitWakeIssued(port_) &&
                                            HVSER_WaitWakeShares(port_) == 0; }))
            << "round " << round;
    }
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// The idle request's completion (the device waking) against the dispatch thread's cancel of it.
TEST_F(PowerRace, IdleCompletionAgainstCancel)
{
    for (int round = 0; round < 100; round++) {
        ASSERT_TRUE(NT_SUCCESS(HVUSB_SubmitIdleRequest(&port_->Usb)) || IdleRequestNow() != nullptr) << "round " << round;
        ASSERT_TRUE(Eventually([&] { return bus_.IdleRequestPending(pdo_); })) << "round " << round;
        std::thread waker([&] { bus_.RemoteWake(pdo_); });
        std::thread canceller([&] { HVUSB_CancelIdleIrp(port_); });
        waker.join();
        canceller.join();
        // Judged once the work items have run (a late idle callback, the power-up that takes back an idle
        // request) and no device power request is in flight: the next round's request must not meet them.
        ASSERT_TRUE(TickUntil([&] {
            k::Settle();
            return !bus_.IdleRequestPending(pdo_) && IdleRequestNow() == nullptr && NoPowerRequests() &&
                   DeviceState() == PowerDeviceD0 && Suspended() == 0;
        })) << "round " << round << ": D" << DeviceState() - 1 << ", suspended " << (int)Suspended();
        HVUSB_CancelWaitWake(port_, 0);
        HVUSB_CancelIdleTimer(&port_->Usb, 0, 0, 0);
    }
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// The switch set to 0 racing a timer expiry: no idle request may remain once both are over. The expiry is the
// clock reaching the idle time the switch armed: the timer's DPC asks the interrupt thread to submit.
TEST_F(PowerRace, SwitchOffAgainstTimerExpiryLeavesNoIdleRequest)
{
    for (int round = 0; round < 50; round++) {
        ASSERT_EQ(STATUS_SUCCESS, SwitchPowerManagement(1));
        ASSERT_TRUE(Eventually([&] { return HVSER_IdleTimerArmed(port_); }))
            << "round " << round << ": switching on armed no idle timer";
        std::thread expiry([&] { clock::AdvanceMs((int64_t)idleSeconds_ * 1000); });
        std::thread off([&] { EXPECT_EQ(STATUS_SUCCESS, SwitchPowerManagement(0)); });
        expiry.join();
        off.join();
        // Judged once the work items have run and no device power request is in flight (as the idle race above):
        // a power-up of this round must not meet the next round's request.
        ASSERT_TRUE(TickUntil([&] {
            k::Settle();
            return KeReadStateEvent(&port_->IdleSubmitEvent) == 0 && !bus_.IdleRequestPending(pdo_) &&
                   IdleRequestNow() == nullptr && NoPowerRequests() && DeviceState() == PowerDeviceD0;
        })) << "round " << round << ": D" << DeviceState() - 1 << ", idle request at bus "
            << bus_.IdleRequestPending(pdo_) << ", suspended " << (int)Suspended();
    }
}

// Activity (an open of the port) arriving while the idle callback lowers the device: it takes the idle
// request back through a device power-up that may find the device still in D0. However the two meet, the open
// succeeds and the device is never left down with nothing to wake it: the device is up while the port is
// open, and the next open after it brings it up again. This port idles while open too: the clock moves only
// while the port serves the open or the close, and the checks after them stay short of the idle time, so that
// the suspend the idle timer then rightly asks for is not taken for a lost wake.
TEST_F(PowerRace, ActivityWhileTheIdleCallbackLowersTheDevice)
{
    for (int round = 0; round < 60; round++) {
        const size_t callbacks = bus_.IdleCallbacks(pdo_);
        std::unique_ptr<k::DeviceFile> file;
        std::atomic<bool> opened{false};
        NTSTATUS status = STATUS_PENDING;
        std::thread opener([&] {
            // As soon as the idle request is out, its callback is about to lower the device; later rounds
            // open a little later into the lowering.
            Eventually([&] { return bus_.IdleRequestPending(pdo_) || bus_.IdleCallbacks(pdo_) > callbacks; });
            for (int spin = 0; spin < (round % 6) * 50; spin++) {
                std::this_thread::yield();
            }
            status = k::DeviceFile::Open(u"\\\\.\\COM5", &file);
            opened.store(true);
        });
        ASSERT_TRUE(NT_SUCCESS(HVUSB_SubmitIdleRequest(&port_->Usb)) || IdleRequestNow() != nullptr) << "round " << round;
        // Time moves once the create has reached the port (it holds an open reference from then on): moved
        // before, the steps may all be spent while the opener is still on its way, and its create then waits
        // for a clock that nothing moves any more.
        EXPECT_TRUE(Eventually([&] { return opened.load() || OpenReferences() != 0; })) << "round " << round;
        EXPECT_TRUE(TickWhileServing([&] { return opened.load(); })) << "round " << round << ": the open never ended";
        opener.join();
        ASSERT_EQ(STATUS_SUCCESS, status) << "round " << round;
        EXPECT_TRUE(TickUntil([&] {
            k::Settle();
            return DeviceState() == PowerDeviceD0 && NoPowerRequests() && Suspended() == 0;
        }, StepsShortOfIdle())) << "round " << round << ": open, D" << DeviceState() - 1 << ", suspended " << (int)Suspended()
            << ", idle request at bus " << bus_.IdleRequestPending(pdo_);
        EXPECT_EQ(STATUS_SUCCESS, CloseServed(file)) << "round " << round;
        // The next round's request must not meet this round's.
        ASSERT_TRUE(ClosedAndUp()) << "round " << round;
        HVUSB_CancelWaitWake(port_, 0);
        HVUSB_CancelIdleTimer(&port_->Usb, 0, 0, 0);
    }
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// The orders the race below meets, made certain: the port's wait-wake request, made while the idle callback
// lowers the device, reaches the port only after something else happened to the port. The power manager
// holds the port's requests until the test sends them, one at a time.
class WaitWakeOnItsWay : public PowerRace {
protected:
    static std::vector<UCHAR> Held()
    {
        std::vector<UCHAR> minors;
        for (const k::PowerIrpCall& call : k::HeldPowerIrps()) {
            minors.push_back(call.minor);
        }
        return minors;
    }

    // The idle callback arms wait-wake and lowers the device; the wait-wake request stays held.
    void LowerWithWaitWakeHeld()
    {
        const std::vector<UCHAR> armedThenLowering = {IRP_MN_WAIT_WAKE, IRP_MN_SET_POWER};
        ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed";
        k::HoldRequestedPowerIrps(true);
        // Settle ends at once until the idle callback waits for its held device request.
        for (uint32_t second = 0; second < 3 * idleSeconds_ && Held() != armedThenLowering; second++) {
            clock::AdvanceMs(1000);
            k::Settle(std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(Eventually([&] { return Held() == armedThenLowering; }))
            << "the idle callback did not arm wait-wake and then ask for the idle state (" << Held().size()
            << " requests held)";
        k::HoldRequestedPowerIrps(false);
        ASSERT_TRUE(k::SendHeldPowerIrp(1));        // the idle state: the callback ends
        ASSERT_TRUE(TickUntil([&] { return Suspended() == 1 && DeviceState() == PowerDeviceD2; }))
            << "the device was not lowered: D" << DeviceState() - 1;
        ASSERT_TRUE(HVSER_WaitWakeIssued(port_)) << "the port forgot its wait-wake request on its way";
    }

    // The held wait-wake request arrives at the port; true once the port is done with it.
    bool WaitWakeArrivesAndEnds()
    {
        if (!k::SendHeldPowerIrp(0)) {
            ADD_FAILURE() << "no wait-wake request held";
            return false;
        }
        return TickUntil([&] { return k::HeldPowerIrps().empty() && !HVSER_WaitWakeIssued(port_); });
    }
};

// A surprise removal lets the port pass its request down untouched: the bus fails it and the power manager
// frees it without the port's completion routine. The port must not keep it listed for a later cancel.
TEST_F(WaitWakeOnItsWay, AfterASurpriseRemovalItIsNotKeptForACancel)
{
    LowerWithWaitWakeHeld();
    bus_.MarkGone(pdo_);
    ASSERT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    EXPECT_TRUE(WaitWakeArrivesAndEnds())
        << "the wait-wake request that came after the removal never ended at the port: issued "
        << (int)HVSER_WaitWakeIssued(port_);
    EXPECT_TRUE(TickUntil([&] { return Holds() == 0; })) << "still held by " << Holds() << " requests";
    EXPECT_EQ(nullptr, HVSER_WaitWakeRequest(port_)) << "the port keeps a wait-wake request the power manager freed";
    EXPECT_EQ(0, HVSER_WaitWakeShares(port_));
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// The remove query cancels wait-wake while the request is still on its way: the cancel is kept for it, and
// it is cancelled when it arrives instead of staying armed at the bus.
TEST_F(WaitWakeOnItsWay, ACancelBeforeItArrivesIsHonouredWhenItDoes)
{
    LowerWithWaitWakeHeld();
    k::RequestPtr query = k::SendPnpAsync(pdo_, IRP_MN_QUERY_REMOVE_DEVICE);
    ASSERT_TRUE(TickUntil([&] { return query->Done(); })) << "the remove query did not complete";
    EXPECT_EQ(STATUS_SUCCESS, query->Status());
    EXPECT_TRUE(WaitWakeArrivesAndEnds()) << "the wait-wake request cancelled on its way stayed armed: at the bus "
                                          << bus_.WaitWakePending(pdo_);
    EXPECT_FALSE(bus_.WaitWakePending(pdo_)) << "wait-wake is still armed after the remove query";
    EXPECT_TRUE(TickUntil([&] { return Holds() == 0; })) << "still held by " << Holds() << " requests";
    EXPECT_EQ(0, HVSER_WaitWakeShares(port_));
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// The same meeting in fixed orders, through the power manager's hold of driver-issued requests: the idle
// callback's lowering is held, the open takes the idle request back and asks for D0 (held too), and the two
// requests then reach the port in the order of the case. Whichever comes first, the open port ends up in D0
// with no idle request out.
struct HeldOrder {
    const char* name;
    bool powerUpFirst;
};

const HeldOrder kHeldOrders[] = {
    {"the power-up, sent first, finds the device still in D0", true},
    {"the lowering, sent first, is undone by the power-up", false},
};

// Lets go of whatever the power manager still holds, however the case ends.
struct HeldPowerIrpsScope {
    HeldPowerIrpsScope() { k::HoldRequestedPowerIrps(true); }
    ~HeldPowerIrpsScope() { Release(); }
    void Release()
    {
        k::HoldRequestedPowerIrps(false);
        while (k::SendHeldPowerIrp(0)) {
        }
    }
};

int HeldSetPower(DEVICE_POWER_STATE state)
{
    const std::vector<k::PowerIrpCall> held = k::HeldPowerIrps();
    for (size_t i = 0; i < held.size(); i++) {
        if (held[i].minor == IRP_MN_SET_POWER && held[i].state.DeviceState == state) {
            return (int)i;
        }
    }
    return -1;
}

TEST_F(PowerRace, ActivityAgainstAHeldLoweringInEitherOrder)
{
    for (const HeldOrder& order : kHeldOrders) {
        SCOPED_TRACE(order.name);
        HeldPowerIrpsScope hold;
        // The clock reaches the idle time: the interrupt thread submits, the bus calls back, the callback asks
        // for the idle state and waits for it.
        ASSERT_TRUE(Eventually([&] { return HVSER_IdleTimerArmed(port_); })) << "the closed port armed no idle timer";
        const size_t callbacks = bus_.IdleCallbacks(pdo_);
        k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 1000);
        ASSERT_TRUE(TickUntil([&] { return HeldSetPower(PowerDeviceD2) >= 0; }, 3 * idleSeconds_, 1000))
            << "the idle callback asked for no lowering at the idle time";
        ASSERT_EQ(callbacks, bus_.IdleCallbacks(pdo_)) << "the idle callback ended before its lowering was sent";

        std::unique_ptr<k::DeviceFile> file;
        std::atomic<bool> opened{false};
        NTSTATUS status = STATUS_PENDING;
        std::thread opener([&] {
            status = k::DeviceFile::Open(u"\\\\.\\COM5", &file);
            opened.store(true);
        });
        EXPECT_TRUE(TickWhileServing([&] { return opened.load(); })) << "the open never ended";
        opener.join();
        ASSERT_EQ(STATUS_SUCCESS, status);
        ASSERT_TRUE(Eventually([&] { return HeldSetPower(PowerDeviceD0) >= 0; }))
            << "the open asked for no power-up while the lowering was held";
        EXPECT_TRUE(Eventually([&] { return !bus_.IdleRequestPending(pdo_); }))
            << "the open did not take the idle request back";

        if (order.powerUpFirst) {
            ASSERT_TRUE(k::SendHeldPowerIrp((size_t)HeldSetPower(PowerDeviceD0)));
            ASSERT_TRUE(Eventually([&] { return PowerRequests() == 1; }))
                << "the power-up sent first did not finish";
        } else {
            ASSERT_TRUE(k::SendHeldPowerIrp((size_t)HeldSetPower(PowerDeviceD2)));
            ASSERT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD2 && Suspended() == 1; }))
                << "the lowering sent first did not lower the device";
        }
        hold.Release();
        EXPECT_TRUE(TickUntil([&] {
            k::Settle();
            return DeviceState() == PowerDeviceD0 && NoPowerRequests() && Suspended() == 0 &&
                   !bus_.IdleRequestPending(pdo_);
        }, StepsShortOfIdle())) << "open, D" << DeviceState() - 1 << ", suspended " << (int)Suspended()
                                << ", idle request at bus " << bus_.IdleRequestPending(pdo_);

        EXPECT_EQ(STATUS_SUCCESS, CloseServed(file));
        ASSERT_TRUE(ClosedAndUp());
    }
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

// Suspend, wake, cancel and surprise removal all at once: the port goes cleanly.
TEST_F(PowerRace, SuspendWakeCancelAndRemoval)
{
    IdleUntilSuspended();
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load()) {
            bus_.RemoteWake(pdo_);
            std::this_thread::yield();
        }
    });
    std::thread canceller([&] {
        while (!stop.load()) {
            HVUSB_CancelWaitWake(port_, 0);
            HVUSB_CancelIdleRequest(&port_->Usb, 0);
            HVUSB_ArmWaitWake(port_, 0);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; i++) {
        Tick(100);
    }
    bus_.MarkGone(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    stop.store(true);
    waker.join();
    canceller.join();
    EXPECT_TRUE(TickUntil([&] { return Holds() == 0; }));
    EXPECT_EQ(0u, k::ViolationCount(k::Check::IrpUseAfterFree));
}

} // namespace
} // namespace kelo::serial_test
