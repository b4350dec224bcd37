// The virtual clock moves only when told, wakes timed waiters, and calls its listeners.
#include "kelo/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks the virtual clock against real time: each test opens a VirtualScope, takes a starting
// reading or registers something that depends on the clock, then advances it and compares. Real
// sleeps appear where a test must show that passing time alone changes nothing. Now and
// InterruptNow are read separately because setting the clock back affects just the first.
TEST(VirtualClock, MovesOnlyWhenAdvanced)
{
    kelo::clock::VirtualScope scope;
    const auto start = kelo::clock::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(start, kelo::clock::Now());
    kelo::clock::AdvanceMs(2000);
    EXPECT_EQ(start + 2000 * kelo::clock::kTicksPerMs, kelo::clock::Now());
}

TEST(VirtualClock, TimedWaitEndsOnlyAtItsDeadline)
{
    kelo::clock::VirtualScope scope;
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    const auto deadline = kelo::clock::Now() + 30 * kelo::clock::kTicksPerSecond;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> held(lock);
        EXPECT_FALSE(kelo::clock::WaitUntil(held, cv, deadline, [] { return false; }));
        done = true;
    });
    // One millisecond short of the 30-second deadline, so the later advance of 1 lands exactly on
    // it.
    kelo::clock::AdvanceMs(29'999);
    // Real time for the waiter to return too early, if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    kelo::clock::AdvanceMs(1);
    waiter.join();
    EXPECT_TRUE(done.load());
}

TEST(VirtualClock, ListenersRunOnAdvance)
{
    kelo::clock::VirtualScope scope;
    int calls = 0;
    const auto id = kelo::clock::AddListener([&] { ++calls; });
    kelo::clock::AdvanceMs(1);
    kelo::clock::AdvanceMs(1);
    kelo::clock::RemoveListener(id);
    // Made after the removal, so the count must stay at 2.
    kelo::clock::AdvanceMs(1);
    EXPECT_EQ(2, calls);
}

} // namespace

namespace {

TEST(VirtualClock, SetBackMovesSystemTimeOnlyAndAdvanceMovesBoth)
{
    kelo::clock::VirtualScope scope;
    const auto system = kelo::clock::Now();
    const auto interrupt = kelo::clock::InterruptNow();
    kelo::clock::SetBack(3600 * kelo::clock::kTicksPerSecond);
    EXPECT_EQ(kelo::clock::Now(), system - 3600 * kelo::clock::kTicksPerSecond);
    EXPECT_EQ(kelo::clock::InterruptNow(), interrupt);
    kelo::clock::AdvanceMs(5);
    EXPECT_EQ(kelo::clock::Now(), system - 3600 * kelo::clock::kTicksPerSecond + 5 * kelo::clock::kTicksPerMs);
    EXPECT_EQ(kelo::clock::InterruptNow(), interrupt + 5 * kelo::clock::kTicksPerMs);
}

} // namespace
