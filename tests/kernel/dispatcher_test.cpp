// The executive on the virtual clock: time moves only when told, timed waits and timers end at virtual
// deadlines, WaitAny/WaitAll with wait blocks, DPCs and timer routines at DISPATCH_LEVEL, system threads
// signalled at exit, work items at PASSIVE_LEVEL, and auto-advance.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace kelo::kernel;
namespace clk = kelo::clock;

namespace {

class Dispatcher : public KernelTest {};

struct WaitResult {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<clk::Ticks> at{0};
};

struct DpcProbe {
    KEVENT ran;
    std::atomic<int> count{0};
    std::atomic<int> irql{-1};
    std::atomic<int> policy{-1}; // the host scheduling policy of the thread it ran on
    PVOID context = nullptr;
};

VOID ProbeDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* probe = static_cast<DpcProbe*>(Context);
    probe->irql = KeGetCurrentIrql();
    probe->policy = sched_getscheduler(0);
    probe->count++;
    KeSetEvent(&probe->ran, IO_NO_INCREMENT, FALSE);
}

struct ThreadArgs {
    KEVENT go;
    std::atomic<int> irql{-1};
    std::atomic<int> policy{-1};
    NTSTATUS waitStatus = STATUS_PENDING;
    LONGLONG waitMs = 0;
    bool terminate = false;
};

VOID WorkerThread(PVOID Context)
{
    auto* args = static_cast<ThreadArgs*>(Context);
    args->irql = KeGetCurrentIrql();
    args->policy = sched_getscheduler(0);
    LARGE_INTEGER timeout = RelativeMs(args->waitMs);
    args->waitStatus = KeWaitForSingleObject(&args->go, Executive, KernelMode, FALSE, args->waitMs ? &timeout : nullptr);
    if (args->terminate) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

VOID ProbeWorkItem(PDEVICE_OBJECT, PVOID Context)
{
    auto* probe = static_cast<DpcProbe*>(Context);
    probe->irql = KeGetCurrentIrql();
    probe->policy = sched_getscheduler(0);
    probe->count++;
    KeSetEvent(&probe->ran, IO_NO_INCREMENT, FALSE);
}

} // namespace

TEST_F(Dispatcher, ClockMovesOnlyWhenTold)
{
    LARGE_INTEGER a, b;
    KeQuerySystemTime(&a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeQuerySystemTime(&b);
    EXPECT_EQ(a.QuadPart, b.QuadPart);
    clk::AdvanceMs(1500);
    KeQuerySystemTime(&b);
    EXPECT_EQ(a.QuadPart + 1500 * clk::kTicksPerMs, b.QuadPart);
}

TEST_F(Dispatcher, ThirtySecondWaitEndsAtThirtyVirtualSeconds)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    WaitResult result;
    const clk::Ticks start = clk::Now();
    const auto realStart = std::chrono::steady_clock::now();
    TestThread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(30000);
        result.status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        result.at = clk::Now();
        result.done = true;
    });
    ASSERT_TRUE(Settle()); // the thread is in its wait: Settle sees it from its start
    ASSERT_EQ(1u, BlockedWaits());
    AdvanceMsAndSettle(29999);
    EXPECT_FALSE(result.done.load());
    EXPECT_EQ(1u, BlockedWaits());
    clk::AdvanceMs(1);
    waiter.Join();
    EXPECT_EQ(STATUS_TIMEOUT, result.status.load());
    EXPECT_EQ(start + 30 * clk::kTicksPerSecond, result.at.load());
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(Dispatcher, WaitAnyReturnsTheIndexOfTheSignalledObject)
{
    constexpr int kEvents = 5;
    KEVENT events[kEvents];
    PVOID objects[kEvents];
    for (int i = 0; i < kEvents; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    KWAIT_BLOCK blocks[kEvents];
    for (int target : {3, 0, 4}) {
        std::thread setter([&] {
            WaitForBlockedWaits(1);
            KeSetEvent(&events[target], IO_NO_INCREMENT, FALSE);
        });
        EXPECT_EQ(STATUS_WAIT_0 + target,
                  KeWaitForMultipleObjects(kEvents, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks));
        setter.join();
        EXPECT_EQ(0, KeReadStateEvent(&events[target])) << "a synchronization event resets when it satisfies a wait";
    }
    LARGE_INTEGER zero{};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForMultipleObjects(kEvents, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks));
}

TEST_F(Dispatcher, WaitAllNeedsEveryObject)
{
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, TRUE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER zero{};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr));
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(STATUS_WAIT_0, KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr));
}

TEST_F(Dispatcher, MoreThanThreeObjectsNeedWaitBlocks)
{
    SetViolationHook(nullptr);
    SetViolationHook([](const Violation&) {});
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER zero{};
    KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr);
    EXPECT_EQ(1u, ViolationCount(Check::DispatcherMisuse));
    ClearViolations();
}

// A reset gives the state it found and leaves the event unsignalled; one of an object that is not an initialised
// event is reported, whatever its state, and writes nothing.
TEST_F(Dispatcher, ResetEventGivesThePreviousStateAndChecksTheEvent)
{
    SetViolationHook(nullptr);
    SetViolationHook([](const Violation&) {});
    struct ResetCase {
        const char* name;
        bool initialised;
        EVENT_TYPE type;
        LONG stateBefore;
        LONG returned;
        LONG stateAfter;   // the header's own field
        size_t misuses;    // DispatcherMisuse reports
    };
    const ResetCase cases[] = {
        {"signalled notification event", true, NotificationEvent, 1, 1, 0, 0},
        {"unsignalled notification event", true, NotificationEvent, 0, 0, 0, 0},
        {"signalled synchronization event", true, SynchronizationEvent, 1, 1, 0, 0},
        {"unsignalled synchronization event", true, SynchronizationEvent, 0, 0, 0, 0},
        {"never initialised, looking unsignalled", false, NotificationEvent, 0, 0, 0, 1},
        {"never initialised, looking signalled", false, NotificationEvent, 1, 0, 1, 1},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        KEVENT event{};
        if (c.initialised) {
            KeInitializeEvent(&event, c.type, c.stateBefore != 0 ? TRUE : FALSE);
        } else {
            event.Header.SignalState = c.stateBefore;
        }
        EXPECT_EQ(c.returned, KeResetEvent(&event));
        EXPECT_EQ(c.stateAfter, event.Header.SignalState);
        EXPECT_EQ(c.misuses, ViolationCount(Check::DispatcherMisuse));
        if (c.initialised) {
            LARGE_INTEGER zero{};
            EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero));
        }
    }
    ClearViolations();
}

TEST_F(Dispatcher, TimerDpcRunsAtDispatchLevelWhenItsVirtualTimeComes)
{
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(2000), &dpc));
    AdvanceMsAndSettle(1999);
    EXPECT_EQ(0, probe.count.load());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    AdvanceMsAndSettle(1);
    EXPECT_EQ(1, probe.count.load());
    EXPECT_EQ(DISPATCH_LEVEL, probe.irql.load());
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "a fired one-shot timer is no longer queued";
}

TEST_F(Dispatcher, PeriodicTimerAndCancelReportQueuedState)
{
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    EXPECT_FALSE(KeSetTimerEx(&timer, RelativeMs(100), 100, &dpc));
    for (int i = 1; i <= 3; i++) {
        AdvanceMsAndSettle(100);
        EXPECT_EQ(i, probe.count.load());
    }
    EXPECT_TRUE(KeSetTimerEx(&timer, RelativeMs(100), 100, &dpc)) << "re-arming a queued timer reports it was queued";
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    AdvanceMsAndSettle(500);
    EXPECT_EQ(3, probe.count.load());
}

// A held timer expires as ever (off the queue, signalled) while its DPC waits for the release, and runs once
// released; a release before any expiry ends the hold, so the next expiry queues the DPC itself.
// A held event's KeSetEvent waits before it signals, until the release; other events are not held.
TEST_F(Dispatcher, HeldEventSignalWaitsForItsReleaseBeforeItSignals)
{
    KEVENT held;
    KEVENT other;
    KeInitializeEvent(&held, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    HoldEventSignal(&held);
    std::atomic<bool> returned{false};
    TestThread setter([&] {
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        returned = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (EventSignalsHeld(&held) != 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_EQ(EventSignalsHeld(&held), 1u) << "the KeSetEvent was not held";
    EXPECT_EQ(KeReadStateEvent(&held), 0) << "a held KeSetEvent signalled";
    EXPECT_FALSE(returned.load());
    KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&other), 1) << "an event not held waited";
    ReleaseEventSignal(&held);
    setter.Join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(KeReadStateEvent(&held), 1) << "the released KeSetEvent did not signal";
    EXPECT_EQ(EventSignalsHeld(&held), 0u);
    KeClearEvent(&held);
    KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&held), 1) << "a KeSetEvent after the release waited";
}

TEST_F(Dispatcher, HeldTimerDpcWaitsForItsReleaseAfterTheExpiry)
{
    struct Case {
        const char* name;
        LONG periodMs;
        LONGLONG advanceBeforeRelease; // ms after arming (100 ms)
        bool heldAtRelease;            // what TimerDpcHeld and ReleaseTimerDpc answer
        int runsAfterRelease;          // DPC runs once released and settled
    };
    const Case cases[] = {
        {"expired one-shot", 0, 100, true, 1},
        {"periodic, three expiries held", 100, 300, true, 1},
        {"released before it expired", 0, 99, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DpcProbe probe;
        KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, ProbeDpc, &probe);
        HoldTimerDpc(&timer);
        KeSetTimerEx(&timer, RelativeMs(100), c.periodMs, &dpc);
        AdvanceMsAndSettle(c.advanceBeforeRelease);
        EXPECT_EQ(0, probe.count.load()) << "the DPC ran while held";
        EXPECT_EQ(c.heldAtRelease, KeReadStateTimer(&timer) != FALSE) << "the expiry did not signal the timer";
        EXPECT_EQ(c.heldAtRelease, TimerDpcHeld(&timer));
        EXPECT_EQ(c.heldAtRelease, ReleaseTimerDpc(&timer));
        EXPECT_TRUE(Settle()) << "the released DPC did not run to its end";
        EXPECT_EQ(c.runsAfterRelease, probe.count.load());
        EXPECT_FALSE(TimerDpcHeld(&timer));
        if (c.runsAfterRelease > 0) {
            EXPECT_EQ(DISPATCH_LEVEL, probe.irql.load());
        }
        // The hold is over: the next expiry queues the DPC itself.
        KeSetTimer(&timer, RelativeMs(10), &dpc);
        AdvanceMsAndSettle(10);
        EXPECT_EQ(c.runsAfterRelease + 1, probe.count.load()) << "an expiry after the release did not run the DPC";
    }
}

TEST_F(Dispatcher, TimerIsAWaitableObject)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(50), nullptr);
    WaitResult result;
    std::thread waiter([&] {
        result.status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        result.done = true;
    });
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(result.done.load());
    clk::AdvanceMs(50);
    waiter.join();
    EXPECT_EQ(STATUS_SUCCESS, result.status.load());
}

TEST_F(Dispatcher, SystemThreadRunsAtPassiveAndItsObjectIsSignalledAtExit)
{
    for (bool terminate : {false, true}) {
        ThreadArgs args;
        args.terminate = terminate;
        KeInitializeEvent(&args.go, NotificationEvent, FALSE);
        HANDLE handle = nullptr;
        ASSERT_EQ(STATUS_SUCCESS,
                  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, &args));
        PVOID thread = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr));
        EXPECT_EQ(STATUS_SUCCESS, ZwClose(handle));
        LARGE_INTEGER zero{};
        EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero));
        KeSetEvent(&args.go, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr));
        ObDereferenceObject(thread);
        EXPECT_EQ(PASSIVE_LEVEL, args.irql.load());
        EXPECT_EQ(SCHED_BATCH, args.policy.load()) << "a readied system thread does not preempt the running one";
        EXPECT_EQ(STATUS_SUCCESS, args.waitStatus);
    }
    EXPECT_TRUE(WaitForSystemThreads());
}

struct MutexTaker {
    KMUTEX* mutex;
    bool terminate;
    KEVENT* gate = nullptr; // waited on first, when given
    HANDLE id = nullptr;
    KIRQL irql = HIGH_LEVEL;
    NTSTATUS taken = STATUS_PENDING; // its wait on the mutex, at once
};

// Takes the mutex if it can at once and ends owning it.
VOID TakeMutexAndEnd(PVOID Context)
{
    auto* taker = static_cast<MutexTaker*>(Context);
    if (taker->gate != nullptr) {
        KeWaitForSingleObject(taker->gate, Executive, KernelMode, FALSE, nullptr);
    }
    taker->id = PsGetCurrentThreadId();
    taker->irql = KeGetCurrentIrql();
    LARGE_INTEGER zero{};
    taker->taken = KeWaitForSingleObject(taker->mutex, Executive, KernelMode, FALSE, &zero);
    if (taker->terminate) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

PVOID StartTaker(MutexTaker* taker)
{
    HANDLE handle = nullptr;
    EXPECT_EQ(STATUS_SUCCESS,
              PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeMutexAndEnd, taker));
    PVOID thread = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(handle));
    return thread;
}

// A system thread created after another has ended runs on the OS thread the first left parked, yet as a thread
// of its own: its own object and id, at PASSIVE_LEVEL, not the owner of a mutex the first ended owning.
TEST_F(Dispatcher, SystemThreadOnAParkedOsThreadIsAThreadOfItsOwn)
{
    const struct {
        bool firstTerminates;
    } kCases[] = {{false}, {true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.firstTerminates ? "first ends by PsTerminateSystemThread" : "first returns");
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        MutexTaker first{&mutex, c.firstTerminates};
        PVOID firstThread = StartTaker(&first);
        ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(firstThread, Executive, KernelMode, FALSE, nullptr));
        ASSERT_EQ(STATUS_SUCCESS, first.taken);
        // Waiting on state: an OS thread parks just after its thread object is signalled, so the last round's
        // may park after the first's; every one is parked before the second starts.
        for (int i = 0; i < 1000000 && ParkedSystemThreads() != SystemThreadOsThreads(); i++) {
            std::this_thread::yield();
        }
        const size_t parked = ParkedSystemThreads();
        ASSERT_EQ(parked, SystemThreadOsThreads()) << "an OS thread of an ended system thread never parked";
        ASSERT_GE(parked, 1u);
        KEVENT gate;
        KeInitializeEvent(&gate, NotificationEvent, FALSE);
        MutexTaker second{&mutex, false, &gate};
        PVOID secondThread = StartTaker(&second);
        EXPECT_EQ(parked - 1, ParkedSystemThreads()); // handed to a parked OS thread, none created
        KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(secondThread, Executive, KernelMode, FALSE, nullptr));
        EXPECT_NE(firstThread, secondThread);
        EXPECT_NE(first.id, second.id);
        EXPECT_EQ(PASSIVE_LEVEL, second.irql);
        EXPECT_EQ(STATUS_TIMEOUT, second.taken); // the first's mutex is not the second's to take again
        ObDereferenceObject(firstThread);
        ObDereferenceObject(secondThread);
    }
    EXPECT_TRUE(WaitForSystemThreads());
}

TEST_F(Dispatcher, DelayExecutionUsesVirtualTime)
{
    WaitResult result;
    const clk::Ticks start = clk::Now();
    TestThread sleeper([&] {
        LARGE_INTEGER interval = RelativeMs(250);
        result.status = KeDelayExecutionThread(KernelMode, FALSE, &interval);
        result.at = clk::Now();
        result.done = true;
    });
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(result.done.load());
    EXPECT_EQ(1u, BlockedWaits());
    clk::AdvanceMs(250);
    sleeper.Join();
    EXPECT_EQ(start + 250 * clk::kTicksPerMs, result.at.load());
}

TEST_F(Dispatcher, SemaphoreAndMutexCount)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    LARGE_INTEGER zero{};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(0, KeReleaseSemaphore(&semaphore, 0, 2, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero));

    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr)) << "recursive";
    std::thread other([&] { EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero)); });
    other.join();
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    std::thread again([&] {
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero));
        KeReleaseMutex(&mutex, FALSE);
    });
    again.join();
}

TEST_F(Dispatcher, WorkItemRunsAtPassiveLevel)
{
    DEVICE_OBJECT* device = nullptr;
    // A device of a throwaway driver: work items reference their device.
    static PDEVICE_OBJECT created;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LoadDriver(u"wi", [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                  d->DriverUnload = [](PDRIVER_OBJECT) { IoDeleteDevice(created); };
                  return IoCreateDevice(d, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &created);
              }, &driver));
    device = created;
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(nullptr, item);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, ProbeWorkItem, DelayedWorkQueue, &probe);
    KeLowerIrql(old);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(PASSIVE_LEVEL, probe.irql.load());
    EXPECT_EQ(SCHED_BATCH, probe.policy.load()) << "a readied work-item thread does not preempt the running one";
    IoFreeWorkItem(item);
    EXPECT_TRUE(UnloadDriver(driver).clean());
}

TEST_F(Dispatcher, AutoAdvanceMovesTimeWhenEveryThreadWaits)
{
    SetAutoAdvance(true);
    ThreadArgs args;
    args.waitMs = 2000;
    KeInitializeEvent(&args.go, NotificationEvent, FALSE);
    const clk::Ticks start = clk::Now();
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, &args));
    ZwClose(handle);
    ASSERT_TRUE(WaitForSystemThreads(std::chrono::seconds(10)));
    EXPECT_EQ(STATUS_TIMEOUT, args.waitStatus);
    EXPECT_GE(clk::Now() - start, 2 * clk::kTicksPerSecond);
    SetAutoAdvance(false);
}

// Many threads racing sets and waits on one synchronization event: each set releases at most one waiter.
TEST_F(Dispatcher, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    constexpr int kWaiters = 8, kRounds = 200;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                released++;
            }
        });
    }
    while (released.load() < kWaiters * kRounds) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        std::this_thread::yield();
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(kWaiters * kRounds, released.load());
}

// A thread that waits once on `event`, then marks `done`.
std::unique_ptr<TestThread> WaitOnce(KEVENT* event, std::atomic<bool>* done)
{
    return std::make_unique<TestThread>([event, done] {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        *done = true;
    });
}

// Each thread waits on its own event: a set wakes the one thread waiting on that event and no other.
TEST_F(Dispatcher, SignalWakesOnlyTheThreadsWaitingOnItsObject)
{
    constexpr int kThreads = 4;
    KEVENT events[kThreads];
    std::atomic<bool> done[kThreads] = {};
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < kThreads; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        threads.push_back(WaitOnce(&events[i], &done[i]));
    }
    ASSERT_TRUE(Settle());
    ASSERT_EQ(size_t{kThreads}, BlockedWaits());
    for (int target : {2, 0, 3, 1}) {
        const uint64_t before = SignalWakeups();
        KeSetEvent(&events[target], IO_NO_INCREMENT, FALSE);
        threads[target]->Join();
        ASSERT_TRUE(Settle());
        EXPECT_EQ(before + 1, SignalWakeups()) << "set of event " << target;
        for (int i = 0; i < kThreads; i++) {
            EXPECT_EQ(done[i].load(), threads[i] == nullptr || i == target) << "thread " << i;
        }
        threads[target].reset();
    }
}

// Every DPC thread (three) runs a DPC that holds it until all of them are in one, so that each has started
// and, once they are done, sleeps: a DPC thread that starts takes a queued DPC without being woken.
void StartEveryDpcThread()
{
    constexpr int kDpcThreads = 3;
    struct Gate {
        std::atomic<int> inside{0};
    } gate;
    KDPC holders[kDpcThreads];
    for (KDPC& holder : holders) {
        KeInitializeDpc(&holder, [](PKDPC, PVOID Context, PVOID, PVOID) {
            auto* g = static_cast<Gate*>(Context);
            g->inside++;
            while (g->inside.load() < kDpcThreads) {
                std::this_thread::yield();
            }
        }, &gate);
        ASSERT_TRUE(KeInsertQueueDpc(&holder, nullptr, nullptr));
    }
    ASSERT_TRUE(Settle());
    ASSERT_EQ(kDpcThreads, gate.inside.load());
}

// A DPC queued while every DPC thread is idle wakes one of them, once, and runs once.
TEST_F(Dispatcher, QueuedDpcWakesOneIdleDpcThread)
{
    ASSERT_NO_FATAL_FAILURE(StartEveryDpcThread());

    DpcProbe probe;
    KeInitializeEvent(&probe.ran, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    for (int round = 1; round <= 3; round++) {
        const uint64_t before = QueueThreadWakeups();
        ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(round, probe.count.load());
        EXPECT_EQ(before + 1, QueueThreadWakeups()) << "round " << round;
        EXPECT_EQ(SCHED_BATCH, probe.policy.load()) << "a readied DPC thread does not preempt the running one";
    }
}

// A Settle waiting for rest sleeps through changes while a settle probe (the simulated module) is busy, and
// is woken once the probe's work ends; each step's columns: the probe's state, what happens, the most wake-ups
// of the waiting Settle it may cause (at rest Settle may also see it at its own next look), and whether Settle
// has returned.
struct SettleStep {
    bool probeBusy;
    bool probeEnds;      // SettleProbeChanged after the probe's state is set
    int eventSets;       // sets of an event nobody waits on, each a change of the stand-in
    uint64_t mostWakeups;
    bool returned;
};

TEST_F(Dispatcher, WaitingSettleIsWokenOnlyAtRest)
{
    const SettleStep steps[] = {
        {true, false, 5, 0, false},
        {true, true, 1, 0, false},
        {false, true, 0, 1, true},
    };
    std::atomic<bool> busy{true};
    std::atomic<int> looks{0};
    AddSettleProbe(&busy, [&] {
        looks++;
        return busy.load();
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<bool> returned{false};
    bool settled = false;
    std::thread settler([&] {
        settled = Settle(std::chrono::seconds(20));
        returned = true;
    });
    // Its first look at the probe is made under the dispatcher lock, which it gives up only by waiting.
    while (looks.load() == 0) {
        std::this_thread::yield();
    }
    for (const SettleStep& step : steps) {
        const uint64_t before = SettleWakeups();
        busy = step.probeBusy;
        for (int i = 0; i < step.eventSets; i++) {
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            KeClearEvent(&event);
        }
        if (step.probeEnds) {
            SettleProbeChanged();
        }
        if (step.returned) {
            settler.join();
        }
        EXPECT_LE(SettleWakeups() - before, step.mostWakeups) << "step " << (&step - steps);
        EXPECT_EQ(step.returned, returned.load()) << "step " << (&step - steps);
    }
    EXPECT_TRUE(settled);
    RemoveSettleProbe(&busy);
}

// A DPC queued from a running DPC: one of medium importance wakes another DPC thread and runs beside the DPC
// that queued it; one of low importance runs after it, on the same DPC thread.
struct ImportanceCase {
    const char* name;
    KDPC_IMPORTANCE importance;
    bool besideTheQueuer;    // it ran while the DPC that queued it still ran
};

TEST_F(Dispatcher, DpcQueuedFromADpcRunsBesideItOrAfterItByImportance)
{
    const ImportanceCase cases[] = {
        {"medium", MediumImportance, true},
        {"low", LowImportance, false},
    };
    ASSERT_NO_FATAL_FAILURE(StartEveryDpcThread());
    for (const ImportanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        struct Pair {
            KDPC inner;
            bool waitForInner = false;
            std::atomic<int> innerRuns{0};
            int innerRunsWhenOuterEnded = -1;
            std::thread::id outerThread;
            std::thread::id innerThread;
        } pair;
        pair.waitForInner = c.besideTheQueuer;
        KeInitializeDpc(&pair.inner, [](PKDPC, PVOID Context, PVOID, PVOID) {
            auto* p = static_cast<Pair*>(Context);
            p->innerThread = std::this_thread::get_id();
            p->innerRuns++;
        }, &pair);
        KeSetImportanceDpc(&pair.inner, c.importance);
        KDPC outer;
        KeInitializeDpc(&outer, [](PKDPC, PVOID Context, PVOID, PVOID) {
            auto* p = static_cast<Pair*>(Context);
            p->outerThread = std::this_thread::get_id();
            KeInsertQueueDpc(&p->inner, nullptr, nullptr);
            // A medium one is waited for; a low one is given the time another DPC thread would need to take it.
            for (int spins = 0; p->innerRuns.load() == 0 && (p->waitForInner || spins < 20000); spins++) {
                std::this_thread::yield();
            }
            p->innerRunsWhenOuterEnded = p->innerRuns.load();
        }, &pair);
        ASSERT_TRUE(KeInsertQueueDpc(&outer, nullptr, nullptr));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(1, pair.innerRuns.load());
        EXPECT_EQ(c.besideTheQueuer ? 1 : 0, pair.innerRunsWhenOuterEnded);
        EXPECT_EQ(!c.besideTheQueuer, pair.innerThread == pair.outerThread);
    }
}

// A low-importance DPC queued while no DPC runs still wakes a DPC thread for itself.
TEST_F(Dispatcher, LowImportanceDpcQueuedWhileNoneRunsStillRuns)
{
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    ASSERT_NO_FATAL_FAILURE(StartEveryDpcThread());
    KeSetImportanceDpc(&dpc, LowImportance);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(Settle()) << "the DPC stays queued";
    EXPECT_EQ(1, probe.count.load());
}

// Waiters on one object are served in the order they began to wait; the column says what each signal does.
struct OrderCase {
    const char* name;
    std::function<void(PVOID object)> init;
    std::function<void(PVOID object)> signal;
    std::vector<int> finishedAfterSignal; // waiters done after the signal, in arrival order
};

TEST_F(Dispatcher, WaitersAreSatisfiedInArrivalOrder)
{
    const OrderCase cases[] = {
        {"synchronization event",
         [](PVOID o) { KeInitializeEvent(static_cast<PRKEVENT>(o), SynchronizationEvent, FALSE); },
         [](PVOID o) { KeSetEvent(static_cast<PRKEVENT>(o), IO_NO_INCREMENT, FALSE); }, {0}},
        {"notification event",
         [](PVOID o) { KeInitializeEvent(static_cast<PRKEVENT>(o), NotificationEvent, FALSE); },
         [](PVOID o) { KeSetEvent(static_cast<PRKEVENT>(o), IO_NO_INCREMENT, FALSE); }, {0, 1, 2}},
        {"semaphore released by two",
         [](PVOID o) { KeInitializeSemaphore(static_cast<PRKSEMAPHORE>(o), 0, 5); },
         [](PVOID o) { KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(o), IO_NO_INCREMENT, 2, FALSE); }, {0, 1}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        union {
            KEVENT event;
            KSEMAPHORE semaphore;
        } object;
        c.init(&object);
        std::atomic<bool> done[3] = {};
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int i = 0; i < 3; i++) {
            threads.push_back(std::make_unique<TestThread>([&, i] {
                KeWaitForSingleObject(&object, Executive, KernelMode, FALSE, nullptr);
                done[i] = true;
            }));
            ASSERT_TRUE(Settle()); // waiter i is blocked before waiter i + 1 starts
        }
        c.signal(&object);
        ASSERT_TRUE(Settle());
        for (int i = 0; i < 3; i++) {
            const bool expected = std::find(c.finishedAfterSignal.begin(), c.finishedAfterSignal.end(), i) !=
                                  c.finishedAfterSignal.end();
            EXPECT_EQ(expected, done[i].load()) << "waiter " << i;
        }
        for (int i = 0; i < 3; i++) {
            c.signal(&object);
        }
        threads.clear();
    }
}

// A mutex released by its owner goes to the first waiter, which then owns it (and may release it).
TEST_F(Dispatcher, ReleasedMutexIsOwnedByTheWaiterItSatisfied)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    std::atomic<bool> owned{false};
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    TestThread waiter([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        owned = true;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE); // a violation unless the waiter owns it
    });
    ASSERT_TRUE(Settle());
    KeReleaseMutex(&mutex, FALSE);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(owned.load());
    LARGE_INTEGER zero{};
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero)) << "the waiter owns it";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero));
    KeReleaseMutex(&mutex, FALSE);
}

// Waits on several objects, started in the order given, then the signals: each wait is satisfied once, by the
// objects it can take at the signal, and takes only those (the states column).
struct MultiWaitCase {
    const char* name;
    struct Wait {
        WAIT_TYPE type;
        std::vector<int> events; // indices of the synchronization events waited on
    };
    std::vector<Wait> waits;
    std::vector<int> sets;             // events set one after another, each once every wait is blocked
    std::vector<NTSTATUS> results;     // per wait: its status, or STATUS_PENDING while it still waits
    std::vector<LONG> statesAfter;     // each event's state after the signals
};

TEST_F(Dispatcher, SignalSatisfiesWaitsOnSeveralObjectsOnceWithWhatTheyCanTake)
{
    constexpr NTSTATUS kWaiting = STATUS_PENDING;
    const MultiWaitCase cases[] = {
        {"WaitAny takes the set object", {{WaitAny, {0, 1, 2}}}, {1}, {STATUS_WAIT_1}, {0, 0, 0}},
        {"WaitAny is satisfied once", {{WaitAny, {0, 1}}}, {1, 0}, {STATUS_WAIT_1}, {1, 0, 0}},
        {"WaitAny ignores other objects", {{WaitAny, {0, 1}}}, {2}, {kWaiting}, {0, 0, 1}},
        {"WaitAny on one object twice", {{WaitAny, {1, 1}}}, {1}, {STATUS_WAIT_0}, {0, 0, 0}},
        {"WaitAll takes nothing before all are set", {{WaitAll, {0, 1}}}, {0}, {kWaiting}, {1, 0, 0}},
        {"WaitAll takes all once all are set", {{WaitAll, {0, 1}}}, {0, 2, 1}, {STATUS_WAIT_0}, {0, 0, 1}},
        {"a later WaitAny takes what the earlier WaitAll cannot",
         {{WaitAll, {0, 1}}, {WaitAny, {1, 2}}}, {1, 0}, {kWaiting, STATUS_WAIT_0}, {1, 0, 0}},
        {"an earlier WaitAll goes first once it can",
         {{WaitAll, {0, 1}}, {WaitAny, {1, 2}}}, {0, 1}, {STATUS_WAIT_0, kWaiting}, {0, 0, 0}},
        {"two WaitAny on one object, in arrival order",
         {{WaitAny, {0, 2}}, {WaitAny, {2, 1}}}, {2}, {STATUS_WAIT_1, kWaiting}, {0, 0, 0}},
    };
    for (const MultiWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT events[3];
        for (KEVENT& e : events) {
            KeInitializeEvent(&e, SynchronizationEvent, FALSE);
        }
        std::vector<std::atomic<NTSTATUS>> results(c.waits.size());
        std::vector<std::unique_ptr<TestThread>> threads;
        for (size_t w = 0; w < c.waits.size(); w++) {
            results[w] = kWaiting;
            threads.push_back(std::make_unique<TestThread>([&, w] {
                std::vector<PVOID> objects;
                for (int e : c.waits[w].events) {
                    objects.push_back(&events[e]);
                }
                results[w] = KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(),
                                                      c.waits[w].type, Executive, KernelMode, FALSE, nullptr, nullptr);
            }));
            ASSERT_TRUE(Settle()); // wait w is blocked before wait w + 1 starts
        }
        const uint64_t wakeups = SignalWakeups();
        for (int e : c.sets) {
            KeSetEvent(&events[e], IO_NO_INCREMENT, FALSE);
            ASSERT_TRUE(Settle());
        }
        size_t satisfied = 0;
        for (size_t w = 0; w < c.waits.size(); w++) {
            EXPECT_EQ(c.results[w], results[w].load()) << "wait " << w;
            satisfied += c.results[w] != kWaiting ? 1 : 0;
        }
        EXPECT_EQ(wakeups + satisfied, SignalWakeups());
        for (int e = 0; e < 3; e++) {
            EXPECT_EQ(c.statesAfter[e], KeReadStateEvent(&events[e])) << "event " << e;
        }
        while (BlockedWaits() != 0) { // the waits still blocked end with every object set
            for (KEVENT& e : events) {
                KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
            }
            ASSERT_TRUE(Settle());
        }
        threads.clear();
    }
}

// More objects are waited on than a signal has lists to look through, so some share one: a signal, given
// from the latest wait back to the first, still wakes exactly the wait on its object every time.
TEST_F(Dispatcher, SignalAmongManyWaitedObjectsWakesOnlyTheWaitOnIt)
{
    constexpr int kWaits = 300;
    std::vector<KEVENT> events(kWaits);
    std::vector<std::atomic<bool>> done(kWaits);
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < kWaits; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        threads.push_back(WaitOnce(&events[i], &done[i]));
        WaitForBlockedWaits(i + 1); // wait i is blocked before wait i + 1 starts
    }
    for (int i = kWaits - 1; i >= 0; i--) {
        const uint64_t before = SignalWakeups();
        KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
        const bool settled = Settle(std::chrono::seconds(1));
        EXPECT_EQ(before + 1, SignalWakeups()) << "set of event " << i;
        EXPECT_EQ(size_t(i), BlockedWaits()) << "after the set of event " << i;
        if (!settled || !done[i].load()) {
            ADD_FAILURE() << "the set of event " << i << " did not end its wait";
            break;
        }
    }
    // Only after a signal that missed its wait: the waits left end, the earliest first.
    for (int round = 0; round < kWaits && BlockedWaits() != 0; round++) {
        for (int i = 0; i < kWaits; i++) {
            if (!done[i].load()) {
                KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
            }
        }
        Settle(std::chrono::seconds(1));
    }
    threads.clear();
}

// A fast mutex released while a thread waits for it goes to that thread, as a mutex does.
TEST_F(Dispatcher, ReleasedFastMutexIsOwnedByTheWaiterItSatisfied)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    std::atomic<bool> owned{false};
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    TestThread waiter([&] {
        ExAcquireFastMutex(&mutex);
        owned = true;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        ExReleaseFastMutex(&mutex); // a violation unless the waiter owns it
    });
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(owned.load());
    ExReleaseFastMutex(&mutex);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(owned.load());
    EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)) << "the waiter owns it";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

// KeFlushQueuedDpcs returns only once the DPC that runs has returned.
TEST_F(Dispatcher, FlushOfQueuedDpcsWaitsForTheRunningOne)
{
    struct Gate {
        std::atomic<bool> inside{false};
        std::atomic<bool> open{false};
    } gate;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID Context, PVOID, PVOID) {
        auto* g = static_cast<Gate*>(Context);
        g->inside = true;
        while (!g->open.load()) {
            std::this_thread::yield();
        }
    }, &gate);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    while (!gate.inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> flushed{false};
    TestThread flusher([&] {
        KeFlushQueuedDpcs();
        flushed = true;
    });
    WaitForBlockedWaits(1);
    EXPECT_FALSE(flushed.load());
    gate.open = true;
    flusher.Join();
    EXPECT_TRUE(flushed.load());
}

// Timers queued, re-armed and cancelled in any order fire each at its own due time; the columns give what each
// call returns and which timers are signalled after it.
TEST_F(Dispatcher, QueuedTimersFireAtTheirOwnDueTimesWhateverTheOrderOfCalls)
{
    enum Action { Arm, Cancel, Advance };
    struct Step {
        Action action;
        int timer;     // Arm, Cancel
        LONGLONG ms;   // Arm: due in; Advance: by
        BOOLEAN returns; // Arm, Cancel: whether the timer was queued
        std::vector<int> signalled;
    };
    const Step steps[] = {
        {Arm, 0, 100, FALSE, {}},
        {Arm, 1, 50, FALSE, {}},
        {Arm, 2, 150, FALSE, {}},
        {Arm, 3, 100, FALSE, {}},
        {Cancel, 1, 0, TRUE, {}},
        {Cancel, 1, 0, FALSE, {}},
        {Arm, 2, 60, TRUE, {}},
        {Advance, 0, 59, FALSE, {}},
        {Advance, 0, 1, FALSE, {2}},
        {Cancel, 2, 0, FALSE, {2}},
        {Advance, 0, 40, FALSE, {0, 2, 3}},
        {Arm, 1, 10, FALSE, {0, 2, 3}},
        {Cancel, 0, 0, FALSE, {0, 2, 3}},
        {Advance, 0, 10, FALSE, {0, 1, 2, 3}},
        {Advance, 0, 100, FALSE, {0, 1, 2, 3}},
    };
    KTIMER timers[4];
    for (KTIMER& t : timers) {
        KeInitializeTimer(&t);
    }
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        switch (s.action) {
        case Arm:
            EXPECT_EQ(s.returns, KeSetTimer(&timers[s.timer], RelativeMs(s.ms), nullptr));
            break;
        case Cancel:
            EXPECT_EQ(s.returns, KeCancelTimer(&timers[s.timer]));
            break;
        case Advance:
            AdvanceMsAndSettle(s.ms);
            break;
        }
        for (int t = 0; t < 4; t++) {
            const bool expected = std::find(s.signalled.begin(), s.signalled.end(), t) != s.signalled.end();
            EXPECT_EQ(expected, KeReadStateTimer(&timers[t]) != FALSE) << "timer " << t;
        }
    }
}
