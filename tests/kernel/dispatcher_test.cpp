// The executive on the virtual clock: time moves only when told, timed waits and timers end at virtual
// deadlines, WaitAny/WaitAll with wait blocks, DPCs and timer routines at DISPATCH_LEVEL, system threads
// signalled at exit, work items at PASSIVE_LEVEL, and auto-advance.
#include <sched.h>

#include <algorithm>
#include <atomic>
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
        // Waiting on state: the first's OS thread parks just after its thread object is signalled.
        for (int i = 0; i < 1000000 && ParkedSystemThreads() == 0; i++) {
            std::this_thread::yield();
        }
        const size_t parked = ParkedSystemThreads();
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

// Each thread waits on its own event: a set wakes the one thread waiting on that event and no other.
TEST_F(Dispatcher, SignalWakesOnlyTheThreadsWaitingOnItsObject)
{
    constexpr int kThreads = 4;
    KEVENT events[kThreads];
    std::atomic<bool> done[kThreads] = {};
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 0; i < kThreads; i++) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        threads.push_back(std::make_unique<TestThread>([&, i] {
            KeWaitForSingleObject(&events[i], Executive, KernelMode, FALSE, nullptr);
            done[i] = true;
        }));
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

// A DPC queued while every DPC thread is idle wakes one of them, once, and runs once.
TEST_F(Dispatcher, QueuedDpcWakesOneIdleDpcThread)
{
    // First every DPC thread (three) runs a DPC that holds it until all of them are in one, so that each
    // has started and, once they are done, sleeps.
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
