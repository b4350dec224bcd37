// IRQL per thread, spin locks (non-recursive, owner-checked) and the interlocked list operations.
#include <thread>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

// A thread's IRQL and the spin locks it holds, in one record so that each call finds them with one look-up.
// The record's address is the thread's token in the locks it holds. The stand-in is linked into programs, never
// loaded later, so the record sits at a fixed offset from the thread pointer: a lock call needs no look-up call
// and so saves no registers.
struct ThreadLockState {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
};
thread_local ThreadLockState tLocks __attribute__((tls_model("initial-exec")));

KSPIN_LOCK TokenOf(ThreadLockState& me) { return reinterpret_cast<KSPIN_LOCK>(&me); }

// The violations are reported out of line: the lock calls stay short on the path every caller takes.
[[gnu::noinline, gnu::cold]] void ReportRecursion(PKSPIN_LOCK lock)
{
    Report(Check::SpinLockRecursion, "spin lock " + Ptr(lock) + " acquired again by the thread that holds it");
}

[[gnu::noinline, gnu::cold]] void ReportNotOwned(PKSPIN_LOCK lock)
{
    Report(Check::SpinLockNotOwned, "spin lock " + Ptr(lock) + " released by a thread that does not hold it");
}

[[gnu::noinline, gnu::cold]] void ReportIrql(const char* what, PKSPIN_LOCK lock, KIRQL irql)
{
    Report(Check::IrqlRule, Format(what, (void*)lock, irql));
}

[[gnu::noinline, gnu::cold]] void ReportRaiseIrql(const char* what, KIRQL to, KIRQL from)
{
    Report(Check::IrqlRule, Format(what, to, from));
}

[[gnu::noinline, gnu::cold]] void ReportReleaseIrql(PKSPIN_LOCK lock, KIRQL to, KIRQL current)
{
    Report(Check::IrqlRule, Format("KeReleaseSpinLock(%p) to IRQL %u above the current %u", (void*)lock, to, current));
}

// Another thread holds the lock (or this one does: a recursion, reported once).
[[gnu::noinline]] void AcquireContended(PKSPIN_LOCK lock, ThreadLockState& me)
{
    const KSPIN_LOCK token = TokenOf(me);
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            me.spinLocksHeld++;
            return;
        }
        if (expected == token) {
            ReportRecursion(lock);
            return;
        }
        std::this_thread::yield();
    }
}

inline void Acquire(PKSPIN_LOCK lock, ThreadLockState& me)
{
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, TokenOf(me), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        me.spinLocksHeld++;
        return;
    }
    AcquireContended(lock, me);
}

inline void Release(PKSPIN_LOCK lock, ThreadLockState& me)
{
    KSPIN_LOCK expected = TokenOf(me);
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        ReportNotOwned(lock);
        return;
    }
    me.spinLocksHeld--;
}

// The whole acquire with its checks, for a caller above DISPATCH_LEVEL or a lock that is held (by another thread,
// or by this one: a recursion).
[[gnu::noinline]] void AcquireSlow(PKSPIN_LOCK lock, PKIRQL oldIrql)
{
    ThreadLockState& me = tLocks;
    if (me.irql > DISPATCH_LEVEL) {
        ReportIrql("KeAcquireSpinLock(%p) at IRQL %u", lock, me.irql);
    }
    *oldIrql = me.irql;
    me.irql = DISPATCH_LEVEL;
    Acquire(lock, me);
}

// The whole release with its checks, for a lock this thread does not hold or a return above the current IRQL.
[[gnu::noinline]] void ReleaseSlow(PKSPIN_LOCK lock, KIRQL newIrql)
{
    ThreadLockState& me = tLocks;
    Release(lock, me);
    if (newIrql > me.irql) {
        ReportReleaseIrql(lock, newIrql, me.irql);
    }
    me.irql = newIrql;
}

} // namespace

namespace kelo::kernel {
KIRQL CurrentIrql() { return tLocks.irql; }
namespace detail {
void SetIrql(KIRQL irql) { tLocks.irql = irql; }
int SpinLocksHeld() { return tLocks.spinLocksHeld; }
bool OwnsSpinLock(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) == TokenOf(tLocks); }
void ResetIrqlState()
{
    tLocks.irql = PASSIVE_LEVEL;
    tLocks.spinLocksHeld = 0;
}
} // namespace detail
} // namespace kelo::kernel

KIRQL KeGetCurrentIrql() { return tLocks.irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    ThreadLockState& me = tLocks;
    if (NewIrql < me.irql) {
        ReportRaiseIrql("KeRaiseIrql to %u from the higher IRQL %u", NewIrql, me.irql);
    }
    *OldIrql = me.irql;
    me.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    ThreadLockState& me = tLocks;
    if (NewIrql > me.irql) {
        ReportRaiseIrql("KeLowerIrql to %u from the lower IRQL %u", NewIrql, me.irql);
    }
    me.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

// The path every caller takes is the checks and the exchange, each leaving for the slow path on anything unusual:
// that path does the whole operation again (nothing has changed yet) with its reports.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    ThreadLockState& me = tLocks;
    const KIRQL irql = me.irql;
    KSPIN_LOCK expected = 0;
    if (irql > DISPATCH_LEVEL ||
        !__atomic_compare_exchange_n(SpinLock, &expected, TokenOf(me), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        AcquireSlow(SpinLock, OldIrql);
        return;
    }
    *OldIrql = irql;
    me.irql = DISPATCH_LEVEL;
    me.spinLocksHeld++;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    ThreadLockState& me = tLocks;
    KSPIN_LOCK expected = TokenOf(me);
    if (NewIrql > me.irql ||
        !__atomic_compare_exchange_n(SpinLock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        ReleaseSlow(SpinLock, NewIrql);
        return;
    }
    me.spinLocksHeld--;
    me.irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadLockState& me = tLocks;
    if (me.irql != DISPATCH_LEVEL) {
        ReportIrql("KeAcquireSpinLockAtDpcLevel(%p) at IRQL %u", SpinLock, me.irql);
    }
    Acquire(SpinLock, me);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadLockState& me = tLocks;
    if (me.irql != DISPATCH_LEVEL) {
        ReportIrql("KeReleaseSpinLockFromDpcLevel(%p) at IRQL %u", SpinLock, me.irql);
    }
    Release(SpinLock, me);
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
