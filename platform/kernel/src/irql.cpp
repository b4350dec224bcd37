// IRQL per thread, spin locks (non-recursive, owner-checked) and the interlocked list operations.
#include <thread>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local int tSpinLocksHeld = 0;
thread_local char tTokenAnchor;

KSPIN_LOCK Token() { return reinterpret_cast<KSPIN_LOCK>(&tTokenAnchor); }

void Acquire(PKSPIN_LOCK lock)
{
    const KSPIN_LOCK me = Token();
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            tSpinLocksHeld++;
            return;
        }
        if (expected == me) {
            Report(Check::SpinLockRecursion, "spin lock " + Ptr(lock) + " acquired again by the thread that holds it");
            return;
        }
        std::this_thread::yield();
    }
}

void Release(PKSPIN_LOCK lock)
{
    const KSPIN_LOCK me = Token();
    KSPIN_LOCK expected = me;
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        Report(Check::SpinLockNotOwned, "spin lock " + Ptr(lock) + " released by a thread that does not hold it");
        return;
    }
    tSpinLocksHeld--;
}

} // namespace

namespace kelo::kernel {
KIRQL CurrentIrql() { return tIrql; }
namespace detail {
void SetIrql(KIRQL irql) { tIrql = irql; }
int SpinLocksHeld() { return tSpinLocksHeld; }
bool OwnsSpinLock(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) == Token(); }
void ResetIrqlState()
{
    tIrql = PASSIVE_LEVEL;
    tSpinLocksHeld = 0;
}
} // namespace detail
} // namespace kelo::kernel

KIRQL KeGetCurrentIrql() { return tIrql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < tIrql) {
        Report(Check::IrqlRule, Format("KeRaiseIrql to %u from the higher IRQL %u", NewIrql, tIrql));
    }
    *OldIrql = tIrql;
    tIrql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > tIrql) {
        Report(Check::IrqlRule, Format("KeLowerIrql to %u from the lower IRQL %u", NewIrql, tIrql));
    }
    tIrql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    if (tIrql > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeAcquireSpinLock(%p) at IRQL %u", (void*)SpinLock, tIrql));
    }
    *OldIrql = tIrql;
    tIrql = DISPATCH_LEVEL;
    Acquire(SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Release(SpinLock);
    if (NewIrql > tIrql) {
        Report(Check::IrqlRule, Format("KeReleaseSpinLock(%p) to IRQL %u above the current %u", (void*)SpinLock, NewIrql, tIrql));
    }
    tIrql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (tIrql != DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeAcquireSpinLockAtDpcLevel(%p) at IRQL %u", (void*)SpinLock, tIrql));
    }
    Acquire(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (tIrql != DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeReleaseSpinLockFromDpcLevel(%p) at IRQL %u", (void*)SpinLock, tIrql));
    }
    Release(SpinLock);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_ACQUIRE) == 0; }

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLockFromDpcLevel(LockHandle->Lock);
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}
