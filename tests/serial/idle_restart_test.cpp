// Traffic while the idle timer runs: the idle time counts from the last activity, and a port still busy when
// the time is up neither idles nor keeps the timer armed; its next activity starts a full idle time.
#include "power_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

using IdleRestartTest = PowerTest;

struct RestartCase {
    const char* name;
    bool writeComesBack;    // the write that goes out halfway through the idle time completes at once
};

TEST_F(IdleRestartTest, TheIdleTimeCountsFromTheLastActivityAndABusyPortDoesNotIdle)
{
    const int64_t idleMs = (int64_t)idleSeconds_ * 1000;
    const RestartCase cases[] = {
        {"a write that came back", true},
        {"a write still out", false},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        HVUSB_NoteActivity(&port_->Usb, 0x01, 0, 0);          // the idle time starts now
        ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed";
        k::AdvanceMsAndSettle(idleMs / 2);
        EXPECT_FALSE(HVUSB_ResumeOnActivity(&port_->Usb, NULL, 0x01, 0)) << "a port in D0 was asked to wake";
        if (c.writeComesBack) {
            HVUSB_NoteActivity(&port_->Usb, 0x01, 0, 0);
        }
        // Past the first idle time's end.
        k::AdvanceMsAndSettle(idleMs / 2 + 200);
        EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "idle request submitted within an idle time of the write";
        if (!c.writeComesBack) {
            k::AdvanceMsAndSettle(idleMs);
            EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "idle request submitted with the write still out";
            EXPECT_FALSE(HVSER_IdleTimerArmed(port_)) << "the expiry with the write out left the timer armed";
            HVUSB_NoteActivity(&port_->Usb, 0x01, 0, 0);      // the write comes back
            k::AdvanceMsAndSettle(idleMs / 2);
            EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "idle request submitted within an idle time of the write";
        }
        EXPECT_TRUE(TickUntil([&] { return bus_.IdleRequestPending(pdo_); }, 3 * idleSeconds_, 1000))
            << "no idle request an idle time after the write";
        if (c.writeComesBack) {
            // Back to D0 with no request out, for the next case.
            ASSERT_TRUE(TickUntil([&] { return Suspended() == 1; }, 3 * idleSeconds_, 1000)) << "port not suspended";
            ASSERT_TRUE(bus_.RemoteWake(pdo_));
            ASSERT_TRUE(TickUntil([&] {
                return DeviceState() == PowerDeviceD0 && Suspended() == 0 && IdleRequestNow() == nullptr;
            })) << "port not back in D0 after the remote wake";
        }
    }
}

} // namespace
} // namespace kelo::serial_test
