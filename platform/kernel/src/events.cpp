// Events, semaphores, mutexes and fast mutexes: dispatcher objects whose signal wakes the waits on them.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

// ---------------------------------------------------------------------------------------------- held signals
namespace {
// Lets a test stop KeSetEvent at its entry for chosen events. The mutex guards the map, and the
// one condition variable serves the waiters of every held event.
struct EventSignalHolds {
    std::mutex mutex;
    std::condition_variable released;
    std::map<PRKEVENT, size_t> held;   // event held -> callers waiting at it
    std::atomic<size_t> count{0};      // events held: KeSetEvent looks no further while none is
};
EventSignalHolds& gSignalHolds = *new EventSignalHolds;

// Blocks the caller for as long as the event is held. It must run without the dispatcher lock, or
// one held event would stall every dispatcher operation until its release.
void WaitWhileSignalHeld(PRKEVENT event)
{
    // The common case with nothing held costs one atomic load and no mutex.
    if (gSignalHolds.count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(gSignalHolds.mutex);
    auto it = gSignalHolds.held.find(event);
    if (it == gSignalHolds.held.end()) {
        return;
    }
    it->second++;
    // Looks the event up again by address, because the release erases the entry and leaves the
    // iterator invalid. For the same reason nothing is counted down afterwards.
    gSignalHolds.released.wait(lock, [event] { return gSignalHolds.held.count(event) == 0; });
}
} // namespace

namespace kelo::kernel {

void HoldEventSignal(PRKEVENT event)
{
    std::lock_guard<std::mutex> lock(gSignalHolds.mutex);
    // Holding an event twice changes nothing: emplace fails, the number of waiting callers stays,
    // and count still matches the map's size. One release therefore undoes any number of holds.
    if (gSignalHolds.held.emplace(event, 0).second) {
        gSignalHolds.count.fetch_add(1, std::memory_order_release);
    }
}

// Gives 0 both for an event that is not held and for a held one that no caller has reached yet.
size_t EventSignalsHeld(PRKEVENT event)
{
    std::lock_guard<std::mutex> lock(gSignalHolds.mutex);
    auto it = gSignalHolds.held.find(event);
    return it != gSignalHolds.held.end() ? it->second : 0;
}

void ReleaseEventSignal(PRKEVENT event)
{
    {
        std::lock_guard<std::mutex> lock(gSignalHolds.mutex);
        if (gSignalHolds.held.erase(event) != 0) {
            gSignalHolds.count.fetch_sub(1, std::memory_order_release);
        }
    }
    // Wakes all, since callers stopped at other events share this condition variable; they find
    // their own entry still present and sleep on.
    gSignalHolds.released.notify_all();
}

namespace detail {
void ResetEventSignalHolds()
{
    {
        std::lock_guard<std::mutex> lock(gSignalHolds.mutex);
        gSignalHolds.held.clear();
        gSignalHolds.count.store(0, std::memory_order_release);
    }
    gSignalHolds.released.notify_all();
}
} // namespace detail

} // namespace kelo::kernel

// ---------------------------------------------------------------------------------------------- events etc.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // Any non-zero State becomes 1, so the signal state of an event starts as exactly 0 or 1.
    InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeSetEvent at IRQL %u", KeGetCurrentIrql()), 0, Event);
    }
    // Stands before the lock and before any change, so a held event keeps its old state until the
    // release.
    WaitWhileSignalHeld(Event);
    // Declared before the guard, so it is destroyed after the guard has released the lock.
    // Swapping the two lines would run its destructor with gDisp still held.
    DeferredWakes wakes;
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeSetEvent")) {
        return 0;
    }
    const LONG previous = Event->Header.SignalState;
    // Set rather than added to: signalling an event twice still leaves 1, and a single reset
    // clears it.
    SetState(&Event->Header, 1);
    SignalLocked(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    // Resetting an event that is not signalled changes nothing, so it is served without the lock.
    if (Event != nullptr && ValidHeaderUnlocked(&Event->Header) && StateUnlocked(&Event->Header) == 0) {
        return 0;
    }
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeResetEvent")) {
        return 0;
    }
    // Read again under the lock, since the event may have changed after the unlocked look above.
    const LONG previous = Event->Header.SignalState;
    SetState(&Event->Header, 0);
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeReadStateEvent")) {
        return 0;
    }
    return Event->Header.SignalState;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    // The set and the reset take the lock separately. Waits already registered are served inside
    // KeSetEvent, and a wait that begins before the reset can still find the event signalled. A
    // held event stops the pulse here too.
    const LONG previous = KeSetEvent(Event, Increment, Wait);
    std::this_thread::yield();
    KeResetEvent(Event);
    return previous;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    std::lock_guard<StandInLock> guard(gDisp);
    InitHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    DeferredWakes wakes;
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Semaphore->Header, "KeReleaseSemaphore")) {
        return 0;
    }
    const LONG previous = Semaphore->Header.SignalState;
    // Compares by subtraction because previous + Adjustment could overflow a LONG. With limit 5,
    // count 4 and adjustment 2, 4 > 3 refuses the release and the count stays 4; with adjustment
    // 1, 4 > 4 is false and the count becomes 5.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        Report(Check::DispatcherMisuse, Format("semaphore %p released beyond its limit %d", (void*)Semaphore, Semaphore->Limit),
               0, Semaphore);
        return previous;
    }
    SetState(&Semaphore->Header, previous + Adjustment);
    SignalLocked(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard<StandInLock> guard(gDisp);
    return Semaphore->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // A state of 1 means free; 0 and below mean owned, one lower for each nested acquisition.
    InitHeader(&Mutex->Header, MutantObject, 1);
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    DeferredWakes wakes;
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Mutex->Header, "KeReleaseMutex")) {
        return 0;
    }
    const LONG previous = Mutex->Header.SignalState;
    // A state above 0 means the mutex is already free, so even a matching Owner cannot release it
    // again.
    if (Mutex->Header.Owner != Me() || previous > 0) {
        Report(Check::DispatcherMisuse, Format("mutex %p released by a thread that does not own it", (void*)Mutex), 0, Mutex);
        return previous;
    }
    SetState(&Mutex->Header, previous + 1);
    // Only the outermost release gives up ownership. A mutex acquired twice stands at -1: the
    // first release makes it 0 and keeps Owner, the second makes it 1 and clears it.
    if (Mutex->Header.SignalState > 0) {
        Mutex->Header.Owner = nullptr;
    }
    SignalLocked(&Mutex->Header);
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<StandInLock> guard(gDisp);
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------- fast mutexes
VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // Count is 1 while free and 0 while held. The embedded event is only initialised: acquire and
    // release wait on and signal the address of the fast mutex itself.
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->OldIrql = 0;
    InitHeader(&FastMutex->Event.Header, EventSynchronizationObject, 0);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Report(Check::IrqlRule, Format("ExAcquireFastMutex at IRQL %u", KeGetCurrentIrql()), 0, FastMutex);
    }
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    std::unique_lock<StandInLock> lock(gDisp);
    // The owner would wait for a release that only it can make, so this is reported and the
    // ownership stays as it is.
    if (FastMutex->Owner == Me()) {
        Report(Check::DispatcherMisuse, Format("fast mutex %p acquired again by its owner", (void*)FastMutex), 0, FastMutex);
        return;
    }
    struct Acquire {
        PFAST_MUTEX mutex;
        // The thread's identity is taken here because the consume step can run on the releasing
        // thread, where Me() would name the wrong owner.
        void* me;
    } acquire{FastMutex, Me()};
    const void* const key = FastMutex;
    DispatcherWait(
        lock, [](void* a) { return static_cast<Acquire*>(a)->mutex->Count == 1; },
        [](void* a) {
            auto* self = static_cast<Acquire*>(a);
            self->mutex->Count = 0;
            self->mutex->Owner = self->me;
        },
        &acquire, INT64_MAX, &key, 1);
    // Stored only once the mutex is owned. Until then the field belongs to the current holder,
    // whose release reads it to restore its own IRQL.
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    std::lock_guard<StandInLock> guard(gDisp);
    if (FastMutex->Count != 1) {
        // A failed attempt must leave the caller at the IRQL it came with; only a successful one
        // stays at APC_LEVEL until the release.
        kelo::kernel::detail::SetIrql(old);
        return FALSE;
    }
    FastMutex->Count = 0;
    FastMutex->Owner = Me();
    FastMutex->OldIrql = old;
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old;
    {
        DeferredWakes wakes;
        std::lock_guard<StandInLock> guard(gDisp);
        if (FastMutex->Owner != Me()) {
            Report(Check::DispatcherMisuse, Format("fast mutex %p released by a thread that does not own it", (void*)FastMutex),
                   0, FastMutex);
            return;
        }
        // Read before the mutex is freed, because the next owner overwrites OldIrql with its own
        // value.
        old = static_cast<KIRQL>(FastMutex->OldIrql);
        FastMutex->Count = 1;
        FastMutex->Owner = nullptr;
        // A waiter may be given the mutex inside this call, setting Count back to 0 with a new
        // Owner. Nothing after it may touch the mutex's fields.
        SignalLocked(FastMutex);
    }
    // Lowered last, after the inner block has released the lock, so the thread stays at APC_LEVEL
    // throughout the hand-over.
    KeLowerIrql(old);
}
