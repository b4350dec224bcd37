// Events and waits of the Win32 stand-in, with a waiter thread on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <kelo/clock.h>
#include <kelo_win32.h>

namespace {

// Drives events through zero-timeout waits, which only poll, and then through waits shared with a
// second thread. The first test holds a virtual clock, so its timed wait depends on the loop
// advancing time; the second needs only SetEvent, whose signal persists until the wait consumes
// it, whichever thread gets there first.
TEST(Win32Events, AutoAndManualResetWithVirtualTimeOuts)
{
    kelo::clock::VirtualScope clock;
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    // The previous wait consumed the initial signal.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    const HANDLE both[] = {autoEvent, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Only the manual event is set, so waiting for both fails.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // A 1000 ms wait ends when virtual time passes it, not after real time.
    std::atomic<bool> done{false};
    std::atomic<DWORD> result{0};
    std::thread waiter([&] {
        result = WaitForSingleObject(autoEvent, 1000);
        done = true;
    });
    // Advances repeatedly because the waiter may start late: one 1000 ms jump made before its wait
    // began would leave it blocked.
    while (!done) {
        kelo::clock::AdvanceMs(100);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    CloseHandle(autoEvent);
    CloseHandle(manual);
}

TEST(Win32Events, SetFromAnotherThreadWakesTheWaiter)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

} // namespace
