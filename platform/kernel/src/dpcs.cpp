// DPCs: the DPC queue, the DPC threads that run them at DISPATCH_LEVEL (racing each other, as on a
// multiprocessor), and queueing, removal and flushing.
#include <algorithm>
#include <thread>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

namespace kelo::kernel::dispatch {

// Upper limit on DPC routines running at once, since each thread runs one at a time; a fourth
// queued DPC waits until one of the three returns.
constexpr int kDpcThreads = 3; // DPCs race each other and the completions they cause, as on a multiprocessor
// This and the containers below are allocated and never freed, because the detached DPC threads
// never return and may still use them while the process exits.
std::condition_variable_any& gDpcCv = *new std::condition_variable_any;

std::deque<PKDPC>& gDpcs = *new std::deque<PKDPC>;
// Holds one entry per running routine, not per DPC: a DPC queued again while it runs can be taken
// by a second thread, and its pointer is then listed twice.
std::vector<PKDPC>& gDpcsRunning = *new std::vector<PKDPC>;
bool gDpcThreadsStarted = false;
const char gDpcFlushKey = 0; // key of KeFlushQueuedDpcs waits

void RunDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID ctx, PVOID a1, PVOID a2)
{
    kelo::kernel::detail::SetIrql(DISPATCH_LEVEL);
    routine(dpc, ctx, a1, a2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("DPC routine of %p returned at IRQL %u", (void*)dpc, KeGetCurrentIrql()));
    }
    if (kelo::kernel::detail::SpinLocksHeld() != 0) {
        Report(Check::IrqlRule, Format("DPC routine of %p returned holding %d spin lock(s)", (void*)dpc,
                                       kelo::kernel::detail::SpinLocksHeld()));
    }
    // Clears whatever IRQL or lock state the routine left behind, so that it does not carry over
    // into the next DPC on this thread.
    kelo::kernel::detail::ResetIrqlState();
}

void DpcThread()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    std::unique_lock<StandInLock> lock(gDisp);
    for (;;) {
        // The queue is tested before waiting, so a thread that finishes one DPC takes the next
        // without a notification. KeInsertQueueDpc relies on this when it skips the wake.
        if (gDpcs.empty()) {
            gDpcCv.wait(lock, [] { return !gDpcs.empty(); });
            gQueueThreadWakeups++;
        }
        PKDPC dpc = gDpcs.front();
        gDpcs.pop_front();
        // Cleared before the routine runs, so the routine may queue its own DPC again.
        dpc->DpcData = nullptr;
        gDpcsRunning.push_back(dpc);
        gActiveManaged++;
        // Copied under the lock: once it is released, the routine may free the DPC or another
        // insertion may overwrite the arguments. After that the pointer is only compared and
        // printed.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        lock.unlock();
        RunDpc(dpc, routine, ctx, a1, a2);
        lock.lock();
        gDpcsRunning.erase(std::find(gDpcsRunning.begin(), gDpcsRunning.end(), dpc));
        gActiveManaged--;
        // Comes after the erase, so that the test of KeFlushQueuedDpcs sees this routine as
        // finished.
        SignalLocked(&gDpcFlushKey);
    }
}

// Needs gDisp held. A non-null DpcData marks a queued DPC, and a second insertion leaves the first
// one's arguments in place. It does not notify gDpcCv.
void InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2)
{
    if (dpc->DpcData != nullptr) {
        return;
    }
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->DpcData = dpc;
    gDpcs.push_back(dpc);
    if (!gDpcThreadsStarted) {
        gDpcThreadsStarted = true;
        for (int i = 0; i < kDpcThreads; i++) {
            std::thread(DpcThread).detach();
        }
    }
    Changed();
}

} // namespace kelo::kernel::dispatch

// ---------------------------------------------------------------------------------------------- DPCs
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    // The DPC must not be queued: clearing DpcData would let the same pointer enter the queue
    // twice.
    std::lock_guard<StandInLock> guard(gDisp);
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->Magic = kDpcMagic;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    bool wake;
    {
        std::lock_guard<StandInLock> guard(gDisp);
        if (Dpc->Magic != kDpcMagic) {
            Report(Check::DispatcherMisuse, "KeInsertQueueDpc on an uninitialised DPC " + Ptr(Dpc), 0, Dpc);
            return FALSE;
        }
        if (Dpc->DpcData != nullptr) {
            return FALSE;
        }
        InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
        // A DPC thread that runs a DPC now takes the queue's next once it is done.
        wake = Dpc->Importance != LowImportance || gDpcsRunning.empty();
    }
    if (wake) {
        gDpcCv.notify_one(); // after the lock, which the woken DPC thread takes first
    }
    return TRUE;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    std::lock_guard<StandInLock> guard(gDisp);
    Dpc->Importance = (UCHAR)Importance;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // Finds only DPCs still waiting; one whose routine has started is already off the queue and
    // gives FALSE.
    auto it = std::find(gDpcs.begin(), gDpcs.end(), Dpc);
    if (it == gDpcs.end()) {
        return FALSE;
    }
    gDpcs.erase(it);
    Dpc->DpcData = nullptr;
    SignalLocked(&gDpcFlushKey);
    return TRUE;
}

VOID KeFlushQueuedDpcs()
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("KeFlushQueuedDpcs at IRQL %u", KeGetCurrentIrql()));
        return;
    }
    std::unique_lock<StandInLock> lock(gDisp);
    const void* const key = &gDpcFlushKey;
    // Waits for the whole queue, not for one DPC: both containers must be empty at the same
    // moment, so a DPC queued meanwhile prolongs the wait.
    DispatcherWait(lock, [](void*) { return gDpcs.empty() && gDpcsRunning.empty(); }, nullptr, nullptr, INT64_MAX, &key, 1);
}
