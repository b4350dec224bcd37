// The dispatcher's shared state, private to the kernel stand-in: the one lock that guards every scheduling state
// (as the platform's dispatcher database is), the blocked waits, the timer and DPC queues, the work-item and job
// queues, the remove-lock states, and the helpers over dispatcher headers that the dispatcher's files share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <unordered_set>
#include <vector>

#include "internal.h"

namespace clk = kelo::clock;

struct _IO_WORKITEM {
    ULONG Magic;
    PDEVICE_OBJECT DeviceObject;
    bool Queued;
    bool Running;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace kelo::kernel::dispatch {

using kelo::kernel::detail::StandInLock;

constexpr ULONG kDispMagic = KELO_POOL_TAG("KDsp");
constexpr ULONG kDpcMagic = KELO_POOL_TAG("KDpc");

// All with the dispatcher lock held unless said otherwise; defined in the file of their area.
extern StandInLock& gDisp;
extern std::condition_variable_any& gObserverCv; // Settle and host waits
extern std::condition_variable_any& gTimerCv;
extern std::condition_variable_any& gDpcCv;
extern uint64_t gGen;
extern int gObservers;

struct Waiter;
// A link of a ring of wait blocks: a bucket's own link heads its ring, so a block is linked and unlinked
// without a test for either end.
struct WaitLink {
    WaitLink* prev;
    WaitLink* next;
};
// One object (key) a blocked wait waits on, linked into its key's bucket behind the waits that came before.
struct WaitBlock {
    WaitLink link; // first: the ring reaches the block through it
    const void* key;
    Waiter* waiter;
};

// One blocked thread's wait: the objects (keys) it waits on and whether a signaller has satisfied it
// (consuming the objects on its behalf, so waiters are served in the order they came). The signaller also
// takes a satisfied wait of a stand-in thread off the lists, so that thread returns without the lock.
// It lives on the waiting thread's stack; its wait blocks are filled only up to `blockCount`.
struct Waiter {
    // `word`: the wait is satisfied; its thread sleeps on the word and must be woken; and above these bits
    // a count of clock advances past the deadline, so a sleep begun before one does not miss it.
    static constexpr uint32_t kSatisfied = 1;
    static constexpr uint32_t kAsleep = 2;
    static constexpr uint32_t kClockStep = 4;
    std::atomic<uint32_t> word{0};
    clk::Ticks deadline = INT64_MAX;
    kelo::kernel::detail::WaitTest canSatisfy = nullptr;
    kelo::kernel::detail::WaitAction consume = nullptr; // may be null
    void* context = nullptr;
    bool managed = false;
    bool satisfied = false;  // under the lock; `word` tells the waiting thread
    bool stallReported = false;
    const char* what = nullptr;
    Waiter* prev = nullptr; // arrival order
    Waiter* next = nullptr;
    size_t blockCount = 0;  // one per key
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];

    bool CanSatisfy() const { return canSatisfy(context); }
    void Consume()
    {
        if (consume != nullptr) {
            consume(context);
        }
    }
};

// Blocked waits in arrival order.
struct WaiterList {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    size_t size = 0;
};
extern WaiterList gWaiters;

extern uint64_t gQueueThreadWakeups; // idle DPC and work-item threads woken for a queued item
extern int gActiveManaged;
extern bool gAutoAdvance;
extern thread_local bool tManaged;
extern thread_local char tMeAnchor;
// A system thread's identity is its thread object (the OS thread under it is reused); any other thread's is its own.
extern thread_local void* tSystemThreadIdentity;
inline void* Me() { return tSystemThreadIdentity != nullptr ? tSystemThreadIdentity : &tMeAnchor; }

struct TimerRec {
    clk::Ticks due;
    LONG periodMs;
    PKDPC dpc;
};
// The queued timers in address order, in a vector that keeps its room: re-arming a timer allocates nothing.
class TimerQueue {
public:
    using Entry = std::pair<PKTIMER, TimerRec>;
    using iterator = std::vector<Entry>::iterator;
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    iterator erase(iterator it) { return entries_.erase(it); }
    // True when it was queued.
    bool Set(PKTIMER timer, const TimerRec& rec)
    {
        auto it = Place(timer);
        if (Holds(it, timer)) {
            it->second = rec;
            return true;
        }
        entries_.insert(it, Entry{timer, rec});
        return false;
    }
    // True when it was queued.
    bool Remove(PKTIMER timer)
    {
        auto it = Place(timer);
        if (!Holds(it, timer)) {
            return false;
        }
        entries_.erase(it);
        return true;
    }

private:
    // Where `timer` is or would go.
    iterator Place(PKTIMER timer)
    {
        return std::lower_bound(entries_.begin(), entries_.end(), timer,
                                [](const Entry& e, PKTIMER t) { return std::less<PKTIMER>()(e.first, t); });
    }
    bool Holds(iterator it, PKTIMER timer) const { return it != entries_.end() && it->first == timer; }
    std::vector<Entry> entries_;
};
extern TimerQueue& gTimers;
// Timers whose expiries keep their DPC aside (HoldTimerDpc): the DPC kept, with its arguments, once one expired.
struct HeldTimerDpc {
    PKDPC dpc = nullptr;
    PVOID a1 = nullptr;
    PVOID a2 = nullptr;
};
extern std::map<PKTIMER, HeldTimerDpc>& gHeldTimerDpcs;

extern std::deque<PKDPC>& gDpcs;
extern std::vector<PKDPC>& gDpcsRunning;
extern const char gDpcFlushKey; // key of KeFlushQueuedDpcs waits

extern std::deque<std::function<void()>>& gJobs;
extern std::unordered_set<PIO_WORKITEM>& gWorkItems;

// The holders of a remove lock by tag, in an open-addressed table that keeps its room: an acquire allocates
// nothing once the table has grown to the number of tags held at once (often one per request in flight).
class RemoveLockTags {
public:
    void Add(PVOID tag)
    {
        if ((used_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        const size_t mask = slots_.size() - 1;
        size_t i = Home(tag);
        for (; slots_[i].count != 0; i = (i + 1) & mask) {
            if (slots_[i].tag == tag) {
                slots_[i].count++;
                return;
            }
        }
        slots_[i] = TagCount{tag, 1};
        used_++;
    }

    // False: the tag holds nothing.
    bool Release(PVOID tag)
    {
        if (used_ == 0) {
            return false;
        }
        const size_t mask = slots_.size() - 1;
        size_t i = Home(tag);
        for (; slots_[i].tag != tag || slots_[i].count == 0; i = (i + 1) & mask) {
            if (slots_[i].count == 0) {
                return false;
            }
        }
        if (--slots_[i].count == 0) {
            Vacate(i);
        }
        return true;
    }

    bool Empty() const { return used_ == 0; }

    // Every holding tag with its count, in tag order.
    std::map<PVOID, int> Holders() const
    {
        std::map<PVOID, int> all;
        for (const TagCount& slot : slots_) {
            if (slot.count != 0) {
                all[slot.tag] = slot.count;
            }
        }
        return all;
    }

private:
    struct TagCount {
        PVOID tag;
        int count; // 0: a free slot
    };

    size_t Home(PVOID tag) const
    {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(tag) * 0x9E3779B97F4A7C15ull) >> 32) &
               (slots_.size() - 1);
    }

    void Grow()
    {
        std::vector<TagCount> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, TagCount{nullptr, 0});
        used_ = 0;
        for (const TagCount& slot : old) {
            if (slot.count != 0) {
                const size_t mask = slots_.size() - 1;
                size_t i = Home(slot.tag);
                while (slots_[i].count != 0) {
                    i = (i + 1) & mask;
                }
                slots_[i] = slot;
                used_++;
            }
        }
    }

    // Frees slot `hole` and moves back the later entries of its run that may take it, so every search
    // still reaches its entry before a free slot.
    void Vacate(size_t hole)
    {
        const size_t mask = slots_.size() - 1;
        for (size_t j = (hole + 1) & mask; slots_[j].count != 0; j = (j + 1) & mask) {
            const size_t home = Home(slots_[j].tag);
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole].count = 0;
        used_--;
    }

    std::vector<TagCount> slots_;
    size_t used_ = 0;
};

struct RemoveLockState {
    RemoveLockTags tags;
    LONG count = 1;
    bool removed = false;
};
extern std::map<const void*, RemoveLockState>& gRemoveLocks;
extern std::chrono::milliseconds gStallLimit;

bool IdleLocked(clk::Ticks now, bool forSettle);
void Changed(); // with the lock held: something Settle, auto-advance or a host wait looks at changed
void SignalLocked(const void* key); // with the lock held: `key` was signalled
clk::Ticks NextDeadlineLocked();
void OnClockAdvance(); // the clock listener
void WakeWord(std::atomic<uint32_t>* word);

// Wakes that a signaller gives only once it has released the dispatcher lock: a woken thread that runs at
// once (often on the signaller's processor) then neither preempts a lock holder nor blocks on the lock.
// Declared before the lock's guard, so its end comes after the guard's.
class DeferredWakes {
public:
    DeferredWakes() : outer_(tDeferred) { tDeferred = this; }
    ~DeferredWakes()
    {
        tDeferred = outer_;
        for (size_t i = 0; i < count_; i++) {
            WakeWord(words_[i]);
        }
    }
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;

    // With the lock held: wakes `word` later, or now when the list is full or nobody defers.
    static void Add(std::atomic<uint32_t>* word)
    {
        DeferredWakes* self = tDeferred;
        if (self == nullptr || self->count_ == kMax) {
            WakeWord(word);
            return;
        }
        self->words_[self->count_++] = word;
    }

private:
    static constexpr size_t kMax = 16;
    static thread_local DeferredWakes* tDeferred;
    DeferredWakes* outer_;
    std::atomic<uint32_t>* words_[kMax];
    size_t count_ = 0;
};

void ReportInvalidHeader(const DISPATCHER_HEADER* h, const char* use);
inline bool ValidHeader(const DISPATCHER_HEADER* h, const char* use)
{
    if (h == nullptr || h->Magic != kDispMagic) {
        ReportInvalidHeader(h, use);
        return false;
    }
    return true;
}

// A timer's queued mark: set and cleared under the lock together with the timer queue, read without it by
// KeCancelTimer.
inline void MarkQueued(DISPATCHER_HEADER* h, bool queued)
{
    __atomic_store_n(&h->Inserted, static_cast<UCHAR>(queued ? 1 : 0), __ATOMIC_RELAXED);
}

// A header's signal state and check word are written under the lock with atomic stores, so that the calls
// that only read them (KeReadStateTimer, a reset of an event that is not signalled) need not take the lock.
inline void SetState(DISPATCHER_HEADER* h, LONG state) { __atomic_store_n(&h->SignalState, state, __ATOMIC_RELEASE); }
inline LONG StateUnlocked(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_ACQUIRE); }
inline bool ValidHeaderUnlocked(const DISPATCHER_HEADER* h)
{
    return h != nullptr && __atomic_load_n(&h->Magic, __ATOMIC_ACQUIRE) == kDispMagic;
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state);

void InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2); // the caller notifies gDpcCv
void StartTimerThreadLocked();
// With the lock held: remove-lock waits that nothing can end any more, for the timer thread to report.
void ReportStalledRemoveLockWaitsLocked(std::vector<std::string>* reports);
void ForgetRecentRemoveLocks();

// An observer (Settle, a host wait) of the whole dispatcher state, woken by every change.
struct ObserverScope {
    ObserverScope() { gObservers++; }
    ~ObserverScope() { gObservers--; }
};

// DispatcherWait for a wait its caller has just found unsatisfied under this hold of the lock.
bool BlockLocked(std::unique_lock<StandInLock>& lock, kelo::kernel::detail::WaitTest canSatisfy,
                 kelo::kernel::detail::WaitAction consume, void* context, clk::Ticks deadline, const void* const* keys,
                 size_t keyCount, const char* removeLockWait);

} // namespace kelo::kernel::dispatch
