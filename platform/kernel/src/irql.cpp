// IRQL per thread, spin locks (non-recursive, owner-checked, their nesting order recorded) and the interlocked
// list operations.
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
// The locks it holds are kept in acquisition order (the first kHeldTracked of them), for the lock-order record.
constexpr int kHeldTracked = 8;
// Nested pairs this thread recorded lately (direct-mapped), so that a pair taken again costs no global look-up.
constexpr size_t kPairCache = 64;
struct SeenPair {
    PKSPIN_LOCK outer = nullptr;
    PKSPIN_LOCK inner = nullptr;
    uint64_t generation = 0;
};
struct ThreadLockState {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    PKSPIN_LOCK held[kHeldTracked] = {};
    SeenPair seen[kPairCache] = {};
};
thread_local ThreadLockState tLocks __attribute__((tls_model("initial-exec")));

KSPIN_LOCK TokenOf(ThreadLockState& me) { return reinterpret_cast<KSPIN_LOCK>(&me); }

// ---- lock order: every pair of spin locks taken nested (outer held, inner acquired) is an edge of one graph;
// an edge that closes a cycle (B then A here, A ... then B before) is an inversion, as the platform's deadlock
// detection reports it. Locks are told apart by address; an address's edges go with the memory that held it.
struct LockOrder {
    std::mutex lock;
    std::unordered_map<PKSPIN_LOCK, std::unordered_map<PKSPIN_LOCK, const void*>> after;  // outer -> inner -> where
    std::unordered_map<PKSPIN_LOCK, std::unordered_set<PKSPIN_LOCK>> before;              // inner -> outers
    std::set<uintptr_t> locks; // every lock of an edge, by address: a freed range is looked up, not scanned
    std::unordered_set<uint64_t> reported;
    std::atomic<uint64_t> generation{1}; // bumped whenever edges go: every thread's cache is then stale
    std::atomic<bool> any{false};
};
LockOrder& Order()
{
    static LockOrder& order = *new LockOrder;
    return order;
}

size_t PairSlot(PKSPIN_LOCK outer, PKSPIN_LOCK inner)
{
    const auto a = reinterpret_cast<uintptr_t>(outer), b = reinterpret_cast<uintptr_t>(inner);
    return static_cast<size_t>(((a >> 3) * 0x9E3779B97F4A7C15ull ^ (b >> 3)) * 0xC2B2AE3D27D4EB4Full >> 58) % kPairCache;
}

// With the order's lock held: a path from `from` to `to` through recorded edges, `from` first.
bool PathLocked(LockOrder& order, PKSPIN_LOCK from, PKSPIN_LOCK to, std::vector<PKSPIN_LOCK>* path)
{
    std::vector<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>> stack{{from, nullptr}}; // node, the node it was reached from
    std::unordered_map<PKSPIN_LOCK, PKSPIN_LOCK> cameFrom{{from, nullptr}};
    while (!stack.empty()) {
        PKSPIN_LOCK node = stack.back().first;
        stack.pop_back();
        if (node == to) {
            for (PKSPIN_LOCK at = to; at != nullptr; at = cameFrom[at]) {
                path->insert(path->begin(), at);
            }
            return true;
        }
        auto it = order.after.find(node);
        if (it == order.after.end()) {
            continue;
        }
        for (const auto& [next, where] : it->second) {
            if (cameFrom.emplace(next, node).second) {
                stack.push_back({next, node});
            }
        }
    }
    return false;
}

[[gnu::noinline, gnu::cold]] void ReportInversion(PKSPIN_LOCK outer, PKSPIN_LOCK inner, const void* where,
                                                  const std::vector<PKSPIN_LOCK>& path, const void* firstWhere)
{
    std::string chain;
    for (size_t i = 0; i < path.size(); i++) {
        chain += (i == 0 ? "" : " then ") + Ptr(path[i]);
    }
    Report(Check::SpinLockOrder,
           Format("spin lock %p acquired (at %p) while holding %p, but they were taken in the other order before: "
                  "%s (first at %p): two threads taking them so can deadlock",
                  (void*)inner, where, (void*)outer, chain.c_str(), firstWhere),
           0, inner);
}

// The slow part of a nested acquire: the pair is recorded, and a cycle it closes reported once.
[[gnu::noinline]] void RecordPair(PKSPIN_LOCK outer, PKSPIN_LOCK inner, const void* where, SeenPair& slot, uint64_t generation)
{
    LockOrder& order = Order();
    std::vector<PKSPIN_LOCK> path;
    const void* firstWhere = nullptr;
    {
        std::lock_guard<std::mutex> guard(order.lock);
        auto& inners = order.after[outer];
        if (inners.count(inner) == 0) {
            if (PathLocked(order, inner, outer, &path)) {
                const uint64_t key = reinterpret_cast<uintptr_t>(outer) * 31 + reinterpret_cast<uintptr_t>(inner);
                if (order.reported.insert(key).second) {
                    firstWhere = order.after[path[0]][path.size() > 1 ? path[1] : outer];
                } else {
                    path.clear();
                }
            }
            inners.emplace(inner, where);
            order.before[inner].insert(outer);
            order.locks.insert(reinterpret_cast<uintptr_t>(outer));
            order.locks.insert(reinterpret_cast<uintptr_t>(inner));
            order.any.store(true, std::memory_order_relaxed);
        }
    }
    slot = SeenPair{outer, inner, generation};
    if (!path.empty()) {
        ReportInversion(outer, inner, where, path, firstWhere);
    }
}

// `lock` is being acquired by a thread that holds others: each pair (held, lock) is noted.
[[gnu::noinline]] void NoteNested(PKSPIN_LOCK lock, ThreadLockState& me, const void* where)
{
    const uint64_t generation = Order().generation.load(std::memory_order_acquire);
    const int n = me.spinLocksHeld < kHeldTracked ? me.spinLocksHeld : kHeldTracked;
    for (int i = 0; i < n; i++) {
        PKSPIN_LOCK outer = me.held[i];
        if (outer == lock) {
            continue; // a recursion, reported as one
        }
        SeenPair& slot = me.seen[PairSlot(outer, lock)];
        if (slot.outer != outer || slot.inner != lock || slot.generation != generation) {
            RecordPair(outer, lock, where, slot, generation);
        }
    }
}

// The held list after a successful acquire (the count not yet raised).
inline void PushHeld(PKSPIN_LOCK lock, ThreadLockState& me, const void* where)
{
    if (me.spinLocksHeld != 0) {
        NoteNested(lock, me, where);
    }
    if (me.spinLocksHeld < kHeldTracked) {
        me.held[me.spinLocksHeld] = lock;
    }
}

// A lock released out of acquisition order leaves the list from its middle.
[[gnu::noinline]] void DropHeldOutOfOrder(PKSPIN_LOCK lock, ThreadLockState& me)
{
    const int n = me.spinLocksHeld < kHeldTracked ? me.spinLocksHeld : kHeldTracked;
    for (int i = 0; i < n; i++) {
        if (me.held[i] == lock) {
            for (int j = i; j + 1 < n; j++) {
                me.held[j] = me.held[j + 1];
            }
            return;
        }
    }
}

// Before the count drops.
inline void PopHeld(PKSPIN_LOCK lock, ThreadLockState& me)
{
    const int top = me.spinLocksHeld - 1;
    if (top >= kHeldTracked || (top >= 0 && me.held[top] == lock)) {
        return;
    }
    DropHeldOutOfOrder(lock, me);
}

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
[[gnu::noinline]] void AcquireContended(PKSPIN_LOCK lock, ThreadLockState& me, const void* where)
{
    const KSPIN_LOCK token = TokenOf(me);
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            PushHeld(lock, me, where);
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

inline void Acquire(PKSPIN_LOCK lock, ThreadLockState& me, const void* where)
{
    KSPIN_LOCK expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, TokenOf(me), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        PushHeld(lock, me, where);
        me.spinLocksHeld++;
        return;
    }
    AcquireContended(lock, me, where);
}

inline void Release(PKSPIN_LOCK lock, ThreadLockState& me)
{
    KSPIN_LOCK expected = TokenOf(me);
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        ReportNotOwned(lock);
        return;
    }
    PopHeld(lock, me);
    me.spinLocksHeld--;
}

// The whole acquire with its checks, for a caller above DISPATCH_LEVEL or a lock that is held (by another thread,
// or by this one: a recursion).
[[gnu::noinline]] void AcquireSlow(PKSPIN_LOCK lock, PKIRQL oldIrql, const void* where)
{
    ThreadLockState& me = tLocks;
    if (me.irql > DISPATCH_LEVEL) {
        ReportIrql("KeAcquireSpinLock(%p) at IRQL %u", lock, me.irql);
    }
    *oldIrql = me.irql;
    me.irql = DISPATCH_LEVEL;
    Acquire(lock, me, where);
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
int SpinLocksHeld() { return tLocks.spinLocksHeld; }
namespace detail {
void SetIrql(KIRQL irql) { tLocks.irql = irql; }
int SpinLocksHeld() { return tLocks.spinLocksHeld; }
bool OwnsSpinLock(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) == TokenOf(tLocks); }
void ResetIrqlState()
{
    tLocks.irql = PASSIVE_LEVEL;
    tLocks.spinLocksHeld = 0;
}

void ForgetSpinLocksIn(const void* begin, size_t size)
{
    LockOrder& order = Order();
    if (!order.any.load(std::memory_order_relaxed)) {
        return;
    }
    const auto first = reinterpret_cast<uintptr_t>(begin);
    const auto inRange = [first, size](PKSPIN_LOCK lock) {
        return reinterpret_cast<uintptr_t>(lock) - first < size;
    };
    std::lock_guard<std::mutex> guard(order.lock);
    const auto firstLock = order.locks.lower_bound(first);
    if (firstLock == order.locks.end() || *firstLock - first >= size) {
        return;
    }
    order.locks.erase(firstLock, order.locks.lower_bound(first + size));
    bool dropped = false;
    for (auto it = order.after.begin(); it != order.after.end();) {
        if (inRange(it->first)) {
            for (const auto& [inner, where] : it->second) {
                order.before[inner].erase(it->first);
            }
            it = order.after.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    for (auto it = order.before.begin(); it != order.before.end();) {
        if (inRange(it->first)) {
            for (PKSPIN_LOCK outer : it->second) {
                auto o = order.after.find(outer);
                if (o != order.after.end()) {
                    o->second.erase(it->first);
                }
            }
            it = order.before.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped) {
        order.generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ResetLockOrder()
{
    LockOrder& order = Order();
    std::lock_guard<std::mutex> guard(order.lock);
    order.after.clear();
    order.before.clear();
    order.locks.clear();
    order.reported.clear();
    order.any.store(false, std::memory_order_relaxed);
    order.generation.fetch_add(1, std::memory_order_acq_rel);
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
        AcquireSlow(SpinLock, OldIrql, __builtin_return_address(0));
        return;
    }
    *OldIrql = irql;
    me.irql = DISPATCH_LEVEL;
    PushHeld(SpinLock, me, __builtin_return_address(0));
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
    PopHeld(SpinLock, me);
    me.spinLocksHeld--;
    me.irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    ThreadLockState& me = tLocks;
    if (me.irql != DISPATCH_LEVEL) {
        ReportIrql("KeAcquireSpinLockAtDpcLevel(%p) at IRQL %u", SpinLock, me.irql);
    }
    Acquire(SpinLock, me, __builtin_return_address(0));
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
