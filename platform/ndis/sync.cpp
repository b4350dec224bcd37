// NDIS spin locks, events, timers and sleeps, on the kernel stand-in's executive.
#include "ndis_internal.h"

using namespace kelo::ndis;
using namespace kelo::ndis::detail;

// ---- spin locks, events, timers
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock)
{
    KeInitializeSpinLock(&lock->SpinLock);
    lock->OldIrql = PASSIVE_LEVEL;
}
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock) {}
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock)
{
    KIRQL old;
    KeAcquireSpinLock(&lock->SpinLock, &old);
    // OldIrql is shared by all users of the lock, so it is written only once the lock is owned;
    // earlier, it would overwrite the holder's saved IRQL.
    lock->OldIrql = old;
}
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql); }
// The caller must already be at DISPATCH_LEVEL. OldIrql is left alone, so pair this with the Dpr
// release.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) { KeAcquireSpinLockAtDpcLevel(&lock->SpinLock); }
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLockFromDpcLevel(&lock->SpinLock); }

void NdisInitializeEvent(PNDIS_EVENT event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(PNDIS_EVENT event) { KeSetEvent(&event->Event, IO_NO_INCREMENT, FALSE); }
void NdisResetEvent(PNDIS_EVENT event) { KeClearEvent(&event->Event); }
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds)
{
    LARGE_INTEGER timeout;
    // Negative means relative, in 100 ns units: 5 ms gives -50000. The cast keeps the product in
    // 64 bits.
    timeout.QuadPart = -(LONGLONG)milliseconds * 10000;
    // Zero milliseconds passes no timeout and waits until the event is set.
    NTSTATUS status =
        KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE, milliseconds == 0 ? nullptr : &timeout);
    // STATUS_TIMEOUT counts as a success code under NT_SUCCESS, hence the exact comparison.
    return (BOOLEAN)(status == STATUS_SUCCESS);
}

static VOID NdisTimerDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* timer = (PNDIS_TIMER)context;
    timer->Function(nullptr, timer->Context, nullptr, nullptr);
}

void NdisInitializeTimer(PNDIS_TIMER timer, PNDIS_TIMER_FUNCTION function, PVOID context)
{
    KeInitializeTimer(&timer->Timer);
    // The timer is its own DPC context, so it must stay in memory while it can still fire.
    KeInitializeDpc(&timer->Dpc, NdisTimerDpc, timer);
    timer->Function = function;
    timer->Context = context;
}

void NdisSetTimer(PNDIS_TIMER timer, UINT milliseconds)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)milliseconds * 10000;
    KeSetTimer(&timer->Timer, due, &timer->Dpc);
}

// FALSE means the timer was not queued; its callback may still be about to run.
void NdisCancelTimer(PNDIS_TIMER timer, PBOOLEAN cancelled) { *cancelled = KeCancelTimer(&timer->Timer); }

void NdisMSleep(ULONG microseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)microseconds * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

