// Events and waits of the Win32 stand-in, with a waiter thread on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <kelo/clock.h>
#include <kelo_win32.h>

namespace {

TEST(Win32Events, AutoAndManualResetWithVirtualTimeOuts)
{
    kelo::clock::VirtualScope clock;
    // This one resets itself and starts signalled, so the first wait takes the signal and the
    // second times out. The other stays signalled through both waits until ResetEvent.
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    const HANDLE both[] = {autoEvent, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    // Only the second handle is signalled, so waiting for either returns its index, 1, while
    // waiting for both times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    // A 1000 ms wait ends when virtual time passes it, not after real time.
    std::atomic<bool> done{false};
    std::atomic<DWORD> result{0};
    std::thread waiter([&] {
        result = WaitForSingleObject(autoEvent, 1000);
        done = true;
    });
    // The waiter may start its wait after any of these steps, and its 1000 ms count from then. A
    // single advance could come too early and leave it waiting for good, so time keeps moving
    // until it reports back.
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

// The result is the same whichever thread gets there first: an event set before the wait keeps its
// signal until a wait takes it.
TEST(Win32Events, SetFromAnotherThreadWakesTheWaiter)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

} // namespace

namespace {

struct ApcRecord {
    std::atomic<int> runs{0};
    std::atomic<DWORD> runOn{0};
};

void RecordApc(ULONG_PTR data)
{
    auto* record = reinterpret_cast<ApcRecord*>(data);
    record->runOn = GetCurrentThreadId();
    ++record->runs;
}

// Passed between the test and its thread. The event is not set by anyone, so a wait on it can only
// time out, and the -1 tells a count that was not stored from a count of 0.
struct ApcThread {
    HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> queued{false};
    ApcRecord* record = nullptr;
    std::atomic<DWORD> plainResult{0};
    std::atomic<int> runsAfterPlainWaits{-1};
    std::atomic<DWORD> alertableResult{0};
};

DWORD ApcThreadMain(LPVOID parameter)
{
    auto* t = static_cast<ApcThread*>(parameter);
    // The plain waits prove something only if a call is already queued when they run, so the
    // thread spins until the test says so.
    while (!t->queued) {
        std::this_thread::yield();
    }
    t->plainResult = WaitForSingleObject(t->never, 0); // not alertable: the queued call must wait
    SleepEx(0, FALSE);
    t->runsAfterPlainWaits = t->record->runs.load();
    // With no time-out, only the queued call can end this sleep.
    t->alertableResult = SleepEx(INFINITE, TRUE);
    return 7;
}

TEST(Win32Threads, QueuedCallsRunOnlyInTheThreadsAlertableWait)
{
    ApcRecord record;
    ApcThread t;
    t.record = &record;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &ApcThreadMain, &t, 0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    // The thread cannot have ended yet, as it spins until queued is set below.
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_EQ(QueueUserAPC(&RecordApc, thread, reinterpret_cast<ULONG_PTR>(&record)), 1u);
    t.queued = true;
    // Everything the thread stores is final after this wait, and its exit code has changed from
    // STILL_ACTIVE to the 7 it returned.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(t.plainResult.load(), WAIT_TIMEOUT);
    EXPECT_EQ(t.runsAfterPlainWaits.load(), 0);
    EXPECT_EQ(t.alertableResult.load(), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.runOn.load(), id);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(QueueUserAPC(&RecordApc, thread, reinterpret_cast<ULONG_PTR>(&record)), 0u) << "the thread has ended";
    CloseHandle(thread);
    CloseHandle(t.never);
}

TEST(Win32Threads, ASignalledObjectIsAnsweredBeforeQueuedCalls)
{
    ApcRecord record;
    HANDLE self = nullptr;
    // Manual reset and signalled from the start, so the first alertable wait finds both a signal
    // and a queued call. It answers the signal and leaves the call. After ResetEvent only the call
    // is left to end the second wait.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    std::atomic<DWORD> first{0};
    std::atomic<DWORD> second{0};
    HANDLE queued = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    struct Ctx {
        HANDLE event, queued;
        std::atomic<DWORD>* first;
        std::atomic<DWORD>* second;
    } ctx{event, queued, &first, &second};
    // The lambda captures nothing, as it must to become a plain thread routine, and takes its
    // state through the pointer. That state is on this stack, so the test has to wait for the
    // thread before returning.
    self = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Ctx*>(p);
            // Holds the thread until the call has been queued. This wait is not alertable, so it
            // does not use the call up.
            WaitForSingleObject(c->queued, INFINITE);
            *c->first = WaitForSingleObjectEx(c->event, INFINITE, TRUE);
            ResetEvent(c->event);
            *c->second = WaitForSingleObjectEx(c->event, INFINITE, TRUE);
            return 0;
        },
        &ctx, 0, nullptr);
    QueueUserAPC(&RecordApc, self, reinterpret_cast<ULONG_PTR>(&record));
    SetEvent(queued);
    WaitForSingleObject(self, INFINITE);
    EXPECT_EQ(first.load(), WAIT_OBJECT_0);
    EXPECT_EQ(second.load(), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.runs.load(), 1);
    for (HANDLE h : {self, event, queued}) {
        CloseHandle(h);
    }
}

TEST(Win32Mutexes, OwnedRecursivelyAndAbandonedByAThreadThatEnds)
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    // The thread takes the mutex and ends without releasing it, handing back its wait result as
    // its exit code.
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); }, mutex, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0) << "taken by the thread, which ended owning it";
    // An abandoned wait still gives ownership. With the recursive wait below, this thread owns the
    // mutex twice, so two releases succeed and the third is refused.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "recursion by its owner";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(thread);
    CloseHandle(mutex);
}

struct TimerCase {
    const char* name;
    bool absolute;
    int64_t dueMs;        // from now
    int64_t setBackMs;    // the system clock set back right after arming
    int64_t cancelAtMs;   // cancelled this far after arming (before anyone waited), -1: not
    int64_t stepMs;       // the clock moves this far before each look
    // One entry for each look, so its length also sets how many looks there are.
    std::vector<bool> signalled;
};

class Win32Timers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Win32Timers, FireOnTheirOwnClock)
{
    const TimerCase& c = GetParam();
    kelo::clock::VirtualScope clock;
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER due;
    // A negative due time counts from now, and a positive one is a point on the system clock. That
    // sign is what makes the timer relative or absolute.
    due.QuadPart = c.absolute ? kelo::clock::Now() + c.dueMs * kelo::clock::kTicksPerMs : -c.dueMs * kelo::clock::kTicksPerMs;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    kelo::clock::SetBack(c.setBackMs * kelo::clock::kTicksPerMs);
    if (c.cancelAtMs >= 0) {
        kelo::clock::AdvanceMs(c.cancelAtMs);
        CancelWaitableTimer(timer);
    }
    std::vector<bool> seen;
    for (size_t i = 0; i < c.signalled.size(); ++i) {
        kelo::clock::AdvanceMs(c.stepMs);
        // The timer resets itself and has no period, so a look that finds the signal takes it:
        // with a due time of 1000 ms and steps of 500, the looks at 500, 1000 and 1500 give false,
        // true, false.
        seen.push_back(WaitForSingleObject(timer, 0) == WAIT_OBJECT_0);
    }
    EXPECT_EQ(seen, c.signalled);
    due.QuadPart = -1000 * kelo::clock::kTicksPerMs;
    SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "setting a timer clears its signal";
    CloseHandle(timer);
}

// After an hour's set back, the absolute timer is 3601000 ms away, so looks up to 1500 ms find
// nothing, while the relative one still fires at 1000. A cancel at 1000 comes too late for a timer
// due at 1000, whose signal the first look takes, but in time for one due at 2000, which stays
// silent at 2000 and 3000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32Timers,
    ::testing::Values(TimerCase{"Relative", false, 1000, 0, -1, 500, {false, true, false}},
                      TimerCase{"Absolute", true, 1000, 0, -1, 500, {false, true, false}},
                      TimerCase{"RelativeIgnoresASetBack", false, 1000, 3600000, -1, 500, {false, true}},
                      TimerCase{"AbsoluteWaitsOutASetBack", true, 1000, 3600000, -1, 500, {false, false, false}},
                      TimerCase{"CancelDoesNotTakeBackAFiredSignal", false, 1000, 0, 1000, 0, {true, false}},
                      TimerCase{"CancelBeforeDueStopsIt", false, 2000, 0, 1000, 1000, {false, false}}),
    [](const auto& param) { return std::string(param.param.name); });

// A thread counts as waiting on time from its first look until its wait returns, and only while its
// time-out is still to come: a wait without one, a wait that found its object signalled, or one whose
// time-out has come is not counted.
TEST(Win32TimedWaiters, CountedWhileTheTimeOutIsStillToCome)
{
    kelo::clock::VirtualScope clock;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE forever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(kelo::win32::TimedWaiters(), 0u);
    std::atomic<DWORD> timedOut{0};
    std::atomic<DWORD> setResult{0};
    std::atomic<DWORD> infinite{0};
    std::thread untimed([&] { infinite = WaitForSingleObject(forever, INFINITE); });
    std::thread first([&] { timedOut = WaitForSingleObject(event, 1000); });
    // The clock may move only once the wait is counted. An advance made before the thread got
    // there would not shorten its time-out, and the counts below would be off.
    ASSERT_TRUE(kelo::win32::WaitForTimedWaiters(1, std::chrono::seconds(10))) << "the timed wait was not seen";
    // The sleep runs from 0 to 5000 ms of virtual time. The look after it has a time-out of 0, so
    // it succeeds only if the event was set meanwhile.
    std::thread second([&] { setResult = SleepEx(5000, FALSE) == 0 ? WaitForSingleObject(event, 0) : WAIT_FAILED; });
    ASSERT_TRUE(kelo::win32::WaitForTimedWaiters(2, std::chrono::seconds(10))) << "the sleep was not seen";
    kelo::clock::AdvanceMs(999);
    EXPECT_EQ(kelo::win32::TimedWaiters(), 2u) << "1 ms of the first wait is still to come";
    kelo::clock::AdvanceMs(1);
    EXPECT_EQ(kelo::win32::TimedWaiters(), 1u) << "a wait whose time-out has come still counted";
    first.join();
    EXPECT_EQ(timedOut.load(), WAIT_TIMEOUT);
    int stopAsked = 0;
    // One timed wait is left, so two cannot be reached, and only the stop function can end this
    // before the ten seconds are up.
    EXPECT_FALSE(kelo::win32::WaitForTimedWaiters(2, std::chrono::seconds(10), [&] { return ++stopAsked != 0; }));
    EXPECT_EQ(stopAsked, 1) << "a stop that holds did not end the wait at once";
    // Set only after the first waiter has timed out, so that it could not be woken by the event,
    // and before the sleeper looks. The 4000 ms bring the clock from 1000 to the sleep's end at
    // 5000.
    SetEvent(event);
    kelo::clock::AdvanceMs(4000);
    second.join();
    EXPECT_EQ(setResult.load(), WAIT_OBJECT_0);
    EXPECT_EQ(kelo::win32::TimedWaiters(), 0u) << "the wait without a time-out was counted";
    // Released only after the count of 0 is checked, so the untimed wait cannot have ended before
    // then.
    SetEvent(forever);
    untimed.join();
    EXPECT_EQ(infinite.load(), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseHandle(forever);
}

TEST(Win32CriticalSections, HeldByOneThreadAtATime)
{
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 5000));
    EnterCriticalSection(&section);
    // The owner now holds the section twice and has to leave it twice before another thread can
    // enter.
    EXPECT_TRUE(TryEnterCriticalSection(&section)) << "recursive for its owner";
    std::atomic<BOOL> other{TRUE};
    // The try has to come from another thread, since the owner's own would succeed. Starting from
    // TRUE makes the FALSE a real answer.
    std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
    EXPECT_FALSE(other.load());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        other = TryEnterCriticalSection(&section);
        if (other) {
            // The thread that entered has to leave, so that nobody owns the section when it is
            // deleted.
            LeaveCriticalSection(&section);
        }
    }).join();
    EXPECT_TRUE(other.load());
    DeleteCriticalSection(&section);
}

} // namespace
