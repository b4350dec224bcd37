// The kernel stand-in's own primitives beside the C++ library's, in the same run: an event ping-pong between two
// threads against a condition-variable ping-pong, and an IRP sent down and completed by another thread. Each
// stand-in benchmark reports its round trip as a ratio to a condition-variable round trip measured just before
// it (counter "x_cv_round_trip": 1 is the library's cost, more is the stand-in's overhead).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelo/kernel_host.h"
#include "runs.h"
#include "wdm.h"

namespace {

using namespace kelo;
using Clock = std::chrono::steady_clock;

// The partner thread may still be starting when the clock begins, and averaging over this many
// rounds spreads that cost thin.
constexpr int kBaselineRounds = 5000;

// A baton passed between two threads with the C++ library's mutex and condition variable.
class CvBaton {
public:
    // The turn changes under the lock, so a waiter that has just tested it cannot miss the
    // wake-up. Notifying after the unlock spares the woken thread from blocking on a mutex still
    // held.
    void Pass(int to)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            turn_ = to;
        }
        cv_.notify_one();
    }
    void AwaitTurn(int mine)
    {
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate covers spurious wake-ups and a turn passed before this thread began to
        // wait.
        cv_.wait(lock, [&] { return turn_ == mine; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int turn_ = 0;
};

// Seconds per condition-variable round trip between two threads.
double CvRoundTripSeconds(int rounds)
{
    CvBaton baton;
    std::thread partner([&] {
        // Both loops run the same number of rounds, so the partner ends by itself and the join
        // needs no stop flag.
        for (int i = 0; i < rounds; i++) {
            baton.AwaitTurn(1);
            baton.Pass(0);
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < rounds; i++) {
        baton.Pass(1);
        baton.AwaitTurn(0);
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    partner.join();
    return elapsed.count() / rounds;
}

// Runs the benchmark loop around `roundTrip` and reports the ratio to the baseline measured first.
template <class RoundTrip>
void MeasureAgainstCv(benchmark::State& state, RoundTrip roundTrip)
{
    const double baseline = CvRoundTripSeconds(kBaselineRounds);
    const auto start = Clock::now();
    for (auto _ : state) {
        roundTrip();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetItemsProcessed(state.iterations());
    // A loop that ran no iterations has no time per round trip, and this avoids dividing by zero.
    if (state.iterations() > 0) {
        // For example, 10000 iterations in 0.05 s are 5 us each; against a baseline of 4 us the
        // counter reads 1.25.
        state.counters["x_cv_round_trip"] = (elapsed.count() / static_cast<double>(state.iterations())) / baseline;
    }
}

// The baseline's own exchange run through the benchmark loop, so a ratio away from 1 shows the
// noise of the method itself.
void BM_CvPingPong(benchmark::State& state)
{
    CvBaton baton;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            baton.AwaitTurn(1);
            if (stop) {
                break;
            }
            baton.Pass(0);
        }
    });
    MeasureAgainstCv(state, [&] {
        baton.Pass(1);
        baton.AwaitTurn(0);
    });
    // Set before the last pass: the other way round, the partner could read false, pass the baton
    // back and wait forever, hanging the join.
    stop = true;
    baton.Pass(1);
    partner.join();
}
// Wall time, because the main thread sleeps for part of each round trip and its CPU time would
// leave that out.
BENCHMARK(BM_CvPingPong)->UseRealTime()->Apply(kelo_bench::WithRange);

void BM_EventPingPong(benchmark::State& state)
{
    kernel::Reset();
    KEVENT ping, pong;
    // Synchronization events reset themselves on releasing one wait, so no round needs a clear,
    // and a set that comes before the wait is kept.
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) {
                break;
            }
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    MeasureAgainstCv(state, [&] {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    });
    stop = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    partner.join();
    kernel::Reset();
}
BENCHMARK(BM_EventPingPong)->UseRealTime()->Apply(kelo_bench::WithRange);

// ---- an IRP sent down to a device whose driver completes it on its own system thread

struct Completer {
    KEVENT queued;
    KEVENT done;
    // A single slot is enough, since the sender waits for each completion before it sends again.
    PIRP irp = nullptr;
    LONG stop = 0;
    HANDLE thread = nullptr;
};
Completer gCompleter;
PDEVICE_OBJECT gDevice = nullptr;

NTSTATUS HandOff(PDEVICE_OBJECT, PIRP Irp)
{
    // Marked pending before the IRP is published, as the other thread may complete it the moment
    // it is visible.
    IoMarkIrpPending(Irp);
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(&gCompleter.irp), Irp);
    KeSetEvent(&gCompleter.queued, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

VOID CompleterThread(PVOID)
{
    for (;;) {
        KeWaitForSingleObject(&gCompleter.queued, Executive, KernelMode, FALSE, nullptr);
        // Exchanging 0 for 0 changes nothing and serves as an atomic read. The stop check comes
        // first because unloading sets the same event with no IRP in the slot.
        if (InterlockedCompareExchange(&gCompleter.stop, 0, 0) != 0) {
            break;
        }
        PIRP irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID*>(&gCompleter.irp), nullptr));
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Wakes the thread with stop set and waits until it has left its loop before the device is
// deleted.
VOID UnloadBench(PDRIVER_OBJECT)
{
    InterlockedExchange(&gCompleter.stop, 1);
    KeSetEvent(&gCompleter.queued, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&gCompleter.done, Executive, KernelMode, FALSE, nullptr);
    IoDeleteDevice(gDevice);
}

VOID CompleterMain(PVOID context)
{
    CompleterThread(context);
    KeSetEvent(&gCompleter.done, IO_NO_INCREMENT, FALSE);
}

NTSTATUS BenchEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = HandOff;
    DriverObject->DriverUnload = UnloadBench;
    gCompleter.stop = 0; // the benchmark runs more than once
    gCompleter.irp = nullptr;
    KeInitializeEvent(&gCompleter.queued, SynchronizationEvent, FALSE);
    KeInitializeEvent(&gCompleter.done, NotificationEvent, FALSE);
    NTSTATUS status = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
    if (NT_SUCCESS(status)) {
        gDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        status = PsCreateSystemThread(&gCompleter.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CompleterMain,
                                      nullptr);
    }
    if (NT_SUCCESS(status)) {
        // Closing the handle does not end the thread; unloading waits on the done event instead.
        ZwClose(gCompleter.thread);
    }
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP stays with the
// sender, which reuses it each round and frees it at the end.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void BM_IrpCompletedByAnotherThread(benchmark::State& state)
{
    kernel::Reset();
    kernel::SetViolationHook([&](const kernel::Violation& v) { state.SkipWithError(v.message.c_str()); });
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(kernel::LoadDriver(u"kelobench", BenchEntry, &driver))) {
        state.SkipWithError("driver did not load");
        return;
    }
    // Two stack locations: one for the device and one for the sender itself.
    PIRP irp = IoAllocateIrp(2, FALSE);
    KEVENT completed;
    KeInitializeEvent(&completed, SynchronizationEvent, FALSE);
    IoSetNextIrpStackLocation(irp); // the sender's own location
    MeasureAgainstCv(state, [&] {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        // IoReuseIrp reinitializes the IRP, stack position included, so the sender's location is
        // taken again every round.
        IoSetNextIrpStackLocation(irp);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        // Called on success, error and cancel alike, so the wait below ends however the IRP
        // completes.
        IoSetCompletionRoutine(irp, Signal, &completed, TRUE, TRUE, TRUE);
        if (IoCallDriver(gDevice, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
        }
    });
    IoFreeIrp(irp);
    kernel::UnloadDriver(driver);
    kernel::SetViolationHook({});
    kernel::Reset();
}
BENCHMARK(BM_IrpCompletedByAnotherThread)->UseRealTime()->Apply(kelo_bench::WithRange);

} // namespace
