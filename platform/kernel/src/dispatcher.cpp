// The dispatcher: events, semaphores, mutexes, fast mutexes, waits (WaitAny/WaitAll), system threads, timers,
// DPCs, work items, remove locks, and the settle and auto-advance logic over the virtual clock. Every piece of
// scheduling state is guarded by one lock, as the platform's dispatcher database is; a waiting thread sleeps on
// its own wait primitive and is woken only by a signal of an object it waits on (or by its deadline).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
namespace clk = kelo::clock;

struct _IO_WORKITEM {
    ULONG Magic;
    PDEVICE_OBJECT DeviceObject;
    bool Queued;
    bool Running;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace {

constexpr ULONG kDispMagic = KELO_POOL_TAG("KDsp");
constexpr ULONG kDpcMagic = KELO_POOL_TAG("KDpc");
constexpr ULONG kWorkMagic = KELO_POOL_TAG("IoWk");
constexpr ULONG kRemoveLockMagic = KELO_POOL_TAG("RmLk");
constexpr int kDpcThreads = 3; // DPCs race each other and the completions they cause, as on a multiprocessor
// A blocked wait re-checks its deadline this often even unsignalled (a clock switched between real and
// virtual has no listener); every wake-up that matters comes from a signal or a clock advance.
constexpr auto kWaitSafetySlice = std::chrono::milliseconds(50);

// Leaked on purpose: background threads use them until the process ends.
std::mutex& gDisp = *new std::mutex;
std::condition_variable& gObserverCv = *new std::condition_variable; // Settle and host waits
std::condition_variable& gTimerCv = *new std::condition_variable;
std::condition_variable& gDpcCv = *new std::condition_variable;
std::condition_variable& gJobCv = *new std::condition_variable;
uint64_t gGen = 0;
int gObservers = 0;
// Settle, woken only by changes after which the stand-in may be at rest (no thread running, nothing queued).
std::condition_variable& gSettleCv = *new std::condition_variable;
int gSettlers = 0;

struct Waiter;
struct WaitBucket;
// One object (key) a blocked wait waits on, linked into its key's bucket behind the waits that came before.
struct WaitBlock {
    const void* key;
    Waiter* waiter;
    WaitBucket* bucket;
    WaitBlock* prev;
    WaitBlock* next;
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
WaiterList gWaiters;

// The wait blocks of every blocked wait, by a hash of their key; within a bucket in arrival order, so the
// waits on one key are too. A signal of a key nobody waits on finds its bucket empty.
struct WaitBucket {
    WaitBlock* head = nullptr;
    WaitBlock* tail = nullptr;
};
constexpr size_t kWaitBuckets = 256;
WaitBucket gWaitBuckets[kWaitBuckets];

WaitBucket& BucketOf(const void* key)
{
    const auto p = reinterpret_cast<uintptr_t>(key);
    return gWaitBuckets[((p >> 4) ^ (p >> 12)) % kWaitBuckets];
}

uint64_t gSignalWakeups = 0; // blocked waits woken by a notification
uint64_t gQueueThreadWakeups = 0; // idle DPC and work-item threads woken for a queued item
uint64_t gSettleWakeups = 0; // waiting Settle calls woken at rest
bool gClockListener = false;
int gActiveManaged = 0;
int gBusy = 0;
bool gAutoAdvance = false;
int gSystemThreads = 0;
thread_local bool tManaged = false;
thread_local char tMeAnchor;
// A system thread's identity is its thread object (the OS thread under it is reused); any other thread's is its own.
thread_local void* tSystemThreadIdentity = nullptr;
void* Me() { return tSystemThreadIdentity != nullptr ? tSystemThreadIdentity : &tMeAnchor; }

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
TimerQueue& gTimers = *new TimerQueue;
bool gTimerThread = false;
// While the timer thread sleeps: the clock time of its next look at the timers without being told (a virtual
// clock's advance tells it), and the clock kind it planned that with; INT64_MIN while it runs.
clk::Ticks gTimerLookAt = INT64_MIN;
bool gTimerLookVirtual = false;

std::deque<PKDPC>& gDpcs = *new std::deque<PKDPC>;
std::vector<PKDPC>& gDpcsRunning = *new std::vector<PKDPC>;
bool gDpcThreadsStarted = false;
const char gDpcFlushKey = 0; // key of KeFlushQueuedDpcs waits

std::deque<std::function<void()>>& gJobs = *new std::deque<std::function<void()>>;
int gWorkers = 0;
int gIdleWorkers = 0;
std::unordered_set<PIO_WORKITEM>& gWorkItems = *new std::unordered_set<PIO_WORKITEM>;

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
std::map<const void*, RemoveLockState>& gRemoveLocks = *new std::map<const void*, RemoveLockState>;
// The remove locks found last, most recent first: a driver's requests take and release the same few in turn.
// Emptied whenever a state leaves the map.
struct RecentRemoveLock {
    const void* lock;
    RemoveLockState* state;
};
RecentRemoveLock gRecentRemoveLocks[2] = {};

// With the lock held: the state of an initialised remove lock, or null.
RemoveLockState* FindRemoveLockLocked(const void* lock)
{
    if (gRecentRemoveLocks[0].lock == lock) {
        return gRecentRemoveLocks[0].state;
    }
    if (gRecentRemoveLocks[1].lock == lock) {
        std::swap(gRecentRemoveLocks[0], gRecentRemoveLocks[1]);
        return gRecentRemoveLocks[0].state;
    }
    auto it = gRemoveLocks.find(lock);
    if (it == gRemoveLocks.end()) {
        return nullptr;
    }
    gRecentRemoveLocks[1] = gRecentRemoveLocks[0];
    gRecentRemoveLocks[0] = RecentRemoveLock{lock, &it->second};
    return &it->second;
}

void ForgetRecentRemoveLocks()
{
    gRecentRemoveLocks[0] = RecentRemoveLock{};
    gRecentRemoveLocks[1] = RecentRemoveLock{};
}
auto gStallLimit = std::chrono::milliseconds(2000);
constexpr std::chrono::microseconds kDefaultSettleMargin{1000};
std::chrono::microseconds gSettleMargin = kDefaultSettleMargin;
// Work outside the stand-in that Settle waits for (a simulated module's scheduler); kept across Reset.
std::map<const void*, std::function<bool()>>& gSettleProbes = *new std::map<const void*, std::function<bool()>>;

struct ThreadExit {};

bool IdleLocked(clk::Ticks now, bool forSettle);

// With the lock held: something Settle, auto-advance or a host wait looks at changed. Settle is woken only
// when the stand-in is at rest as Settle sees it (a wake-up while a waiter is due or a settle probe is busy
// would send it back to sleep, at the cost of two thread switches).
void Changed()
{
    gGen++;
    if (gObservers != 0) {
        gObserverCv.notify_all();
    }
    if (gSettlers != 0 && IdleLocked(clk::Now(), true)) {
        gSettleWakeups++;
        gSettleCv.notify_all();
    }
}

// The waiting thread's sleep on its own word, at most `slice` (kNoSlice: until woken); spurious returns are
// allowed.
constexpr auto kNoSlice = std::chrono::milliseconds::max();
void SleepOnWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::milliseconds slice)
{
    const auto ms = slice.count();
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            slice == kNoSlice ? nullptr : &ts, nullptr, 0);
}

// Wakes a thread sleeping on `word`. The word may belong to a wait that has just ended: waking an address
// nobody sleeps on does nothing (the address is not read), and a sleeper there re-checks its own word.
void WakeWord(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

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
thread_local DeferredWakes* DeferredWakes::tDeferred = nullptr;

// With the lock held: lists a wait behind those that came, and each of its keys (an object waited on twice
// has two wait blocks; a signal satisfies the wait once all the same).
void LinkWaiterLocked(Waiter* w, const void* const* keys, size_t keyCount)
{
    w->prev = gWaiters.tail;
    w->next = nullptr;
    (gWaiters.tail != nullptr ? gWaiters.tail->next : gWaiters.head) = w;
    gWaiters.tail = w;
    gWaiters.size++;
    w->blockCount = keyCount;
    for (size_t i = 0; i < keyCount; i++) {
        WaitBlock* block = &w->blocks[i];
        WaitBucket& bucket = BucketOf(keys[i]);
        block->key = keys[i];
        block->waiter = w;
        block->bucket = &bucket;
        block->prev = bucket.tail;
        block->next = nullptr;
        (bucket.tail != nullptr ? bucket.tail->next : bucket.head) = block;
        bucket.tail = block;
    }
}

// With the lock held: takes a wait off the waiter list and its keys' buckets.
void UnlinkWaiterLocked(Waiter* w)
{
    (w->prev != nullptr ? w->prev->next : gWaiters.head) = w->next;
    (w->next != nullptr ? w->next->prev : gWaiters.tail) = w->prev;
    gWaiters.size--;
    for (size_t i = 0; i < w->blockCount; i++) {
        WaitBlock* block = &w->blocks[i];
        WaitBucket& bucket = *block->bucket;
        (block->prev != nullptr ? block->prev->next : bucket.head) = block->next;
        (block->next != nullptr ? block->next->prev : bucket.tail) = block->prev;
    }
    if (w->managed) {
        gActiveManaged++;
    }
}

// With the lock held: each waiter on `key`, in arrival order, whose wait can now be satisfied is satisfied,
// unlinked and woken; the others sleep on.
void SatisfyWaitersLocked(const void* key, WaitBucket& bucket)
{
    Waiter* woken[MAXIMUM_WAIT_OBJECTS];
    size_t count = 0;
    for (WaitBlock* block = bucket.head; block != nullptr; block = block->next) {
        if (block->key != key) {
            continue;
        }
        if (count == MAXIMUM_WAIT_OBJECTS) {
            break; // the rest are served by the next signal of the key
        }
        Waiter* w = block->waiter;
        if (w->satisfied || !w->CanSatisfy()) {
            continue;
        }
        w->Consume();
        w->satisfied = true;
        gSignalWakeups++; // counted here: the woken thread's own wait status cannot tell a signal from its slice
        woken[count++] = w;
    }
    for (size_t i = 0; i < count; i++) {
        Waiter* w = woken[i];
        // A managed thread counts as active from here; another thread's wait stays listed (Settle then
        // sees it satisfied, not idle) until that thread has run and unlinks it itself.
        if (w->managed) {
            UnlinkWaiterLocked(w);
        }
        // Nothing of the wait is touched after this unless its thread sleeps.
        if ((w->word.fetch_or(Waiter::kSatisfied, std::memory_order_acq_rel) & Waiter::kAsleep) != 0) {
            DeferredWakes::Add(&w->word);
        }
    }
}

// With the lock held: `key` was signalled.
void SignalLocked(const void* key)
{
    WaitBucket& bucket = BucketOf(key);
    if (bucket.head != nullptr) {
        SatisfyWaitersLocked(key, bucket);
    }
    Changed();
}

// Clock listener: wakes the timed waiters whose deadline came and the timer thread.
void OnClockAdvance()
{
    std::lock_guard<std::mutex> guard(gDisp);
    const clk::Ticks now = clk::Now();
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        if (w->deadline <= now) {
            w->word.fetch_add(Waiter::kClockStep, std::memory_order_acq_rel);
            WakeWord(&w->word);
        }
    }
    gTimerCv.notify_one();
    Changed();
}

void ReportInvalidHeader(const DISPATCHER_HEADER* h, const char* use)
{
    Report(Check::DispatcherMisuse, Format("%s on %p, which is not an initialised dispatcher object", use, (const void*)h),
           0, h);
}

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
void MarkQueued(DISPATCHER_HEADER* h, bool queued)
{
    __atomic_store_n(&h->Inserted, static_cast<UCHAR>(queued ? 1 : 0), __ATOMIC_RELAXED);
}

// A header's signal state and check word are written under the lock with atomic stores, so that the calls
// that only read them (KeReadStateTimer, a reset of an event that is not signalled) need not take the lock.
void SetState(DISPATCHER_HEADER* h, LONG state) { __atomic_store_n(&h->SignalState, state, __ATOMIC_RELEASE); }
LONG StateUnlocked(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_ACQUIRE); }
bool ValidHeaderUnlocked(const DISPATCHER_HEADER* h)
{
    return h != nullptr && __atomic_load_n(&h->Magic, __ATOMIC_ACQUIRE) == kDispMagic;
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state)
{
    h->Type = type;
    h->Signalling = 0;
    h->Size = 0;
    MarkQueued(h, false);
    SetState(h, state);
    __atomic_store_n(&h->Magic, kDispMagic, __ATOMIC_RELEASE);
    h->Owner = nullptr;
}

// `thread` is the waiting thread's identity (a mutex its owner holds can be taken again).
bool CanTake(const DISPATCHER_HEADER* h, void* thread)
{
    return h->SignalState > 0 || (h->Type == MutantObject && h->Owner == thread);
}

void Take(DISPATCHER_HEADER* h, void* thread)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        SetState(h, 0);
        break;
    case SemaphoreObject:
        SetState(h, h->SignalState - 1);
        break;
    case MutantObject:
        SetState(h, h->SignalState - 1);
        h->Owner = thread;
        break;
    default:
        break;
    }
}

// A wait that may block above APC_LEVEL is a violation; it is then served as a poll (a blocked DISPATCH_LEVEL
// thread would hang the test where the platform would stop the machine).
bool CheckWaitIrql(const char* what, bool zeroTimeout)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !zeroTimeout)) {
        Report(Check::IrqlRule, Format("%s with %s time-out at IRQL %u", what, zeroTimeout ? "a zero" : "a non-zero", irql));
        return false;
    }
    return true;
}

// ---- background threads
void InsertDpcLocked(PKDPC dpc, PVOID a1, PVOID a2); // the caller notifies gDpcCv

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
    kelo::kernel::detail::ResetIrqlState();
}

void DpcThread()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    std::unique_lock<std::mutex> lock(gDisp);
    for (;;) {
        if (gDpcs.empty()) {
            gDpcCv.wait(lock, [] { return !gDpcs.empty(); });
            gQueueThreadWakeups++;
        }
        PKDPC dpc = gDpcs.front();
        gDpcs.pop_front();
        dpc->DpcData = nullptr;
        gDpcsRunning.push_back(dpc);
        gActiveManaged++;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        lock.unlock();
        RunDpc(dpc, routine, ctx, a1, a2);
        lock.lock();
        gDpcsRunning.erase(std::find(gDpcsRunning.begin(), gDpcsRunning.end(), dpc));
        gActiveManaged--;
        SignalLocked(&gDpcFlushKey);
    }
}

bool IdleLocked(clk::Ticks now, bool forSettle)
{
    if (gActiveManaged != 0 || !gDpcs.empty() || !gDpcsRunning.empty() || !gJobs.empty()) {
        return false;
    }
    if (!forSettle && gBusy != 0) {
        return false;
    }
    for (auto& [timer, rec] : gTimers) {
        if (rec.due <= now) {
            return false;
        }
    }
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        if (w->satisfied || w->deadline <= now || w->CanSatisfy()) {
            return false;
        }
    }
    for (auto& [owner, busy] : gSettleProbes) {
        if (busy()) {
            return false;
        }
    }
    return true;
}

clk::Ticks NextDeadlineLocked()
{
    clk::Ticks next = INT64_MAX;
    for (auto& [timer, rec] : gTimers) {
        next = std::min(next, rec.due);
    }
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        next = std::min(next, w->deadline);
    }
    return next;
}

void FireDueTimersLocked(clk::Ticks now)
{
    for (auto it = gTimers.begin(); it != gTimers.end();) {
        PKTIMER timer = it->first;
        TimerRec& rec = it->second;
        if (rec.due > now) {
            ++it;
            continue;
        }
        SetState(&timer->Header, 1);
        if (rec.dpc != nullptr) {
            InsertDpcLocked(rec.dpc, (PVOID)(ULONG_PTR)(ULONG)now, (PVOID)(ULONG_PTR)(ULONG)(now >> 32));
            gDpcCv.notify_one();
        }
        if (rec.periodMs > 0) {
            rec.due += rec.periodMs * clk::kTicksPerMs;
            if (rec.due <= now) {
                rec.due = now + rec.periodMs * clk::kTicksPerMs;
            }
            ++it;
        } else {
            MarkQueued(&timer->Header, false);
            it = gTimers.erase(it);
        }
        SignalLocked(&timer->Header);
    }
}

// A remove-lock wait that nothing can end any more (every stand-in thread waits, nothing is due, for the stall
// limit of real time without any change) is reported once with its holders.
void ReportStalledRemoveLockWaitsLocked(std::vector<std::string>* reports)
{
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        if (w->what == nullptr || w->stallReported || w->deadline != INT64_MAX) {
            continue;
        }
        w->stallReported = true;
        const void* lock = w->blocks[0].key;
        auto it = std::find_if(gRemoveLocks.begin(), gRemoveLocks.end(),
                               [lock](const auto& entry) { return &entry.second == lock; });
        std::string list;
        if (it != gRemoveLocks.end()) {
            for (auto& [tag, n] : it->second.tags.Holders()) {
                list += Format(" %p(x%d)", tag, n);
            }
        }
        reports->push_back(Format("%s on remove lock %p can never end: every thread waits, still held by tags:%s",
                                  w->what, it != gRemoveLocks.end() ? it->first : nullptr, list.c_str()));
    }
}

void TimerThread()
{
    std::unique_lock<std::mutex> lock(gDisp);
    uint64_t idleGen = 0;
    int idleSeen = 0;
    uint64_t stallGen = UINT64_MAX;
    auto stallSince = std::chrono::steady_clock::now();
    for (;;) {
        const clk::Ticks now = clk::Now();
        FireDueTimersLocked(now);
        const bool idle = IdleLocked(now, false);
        if (gAutoAdvance && clk::IsVirtual() && idle) {
            if (idleSeen > 0 && idleGen == gGen) {
                idleSeen++;
            } else {
                idleSeen = 1;
                idleGen = gGen;
            }
            const clk::Ticks next = NextDeadlineLocked();
            if (idleSeen >= 3 && next != INT64_MAX && next > now) {
                idleSeen = 0;
                lock.unlock(); // clock listeners may call into the stand-in
                clk::Advance(next - now);
                lock.lock();
                Changed();
            }
        } else {
            idleSeen = 0;
        }
        if (!idle || stallGen != gGen) {
            stallGen = gGen;
            stallSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stallSince >= gStallLimit) {
            std::vector<std::string> reports;
            ReportStalledRemoveLockWaitsLocked(&reports);
            if (!reports.empty()) {
                lock.unlock();
                for (auto& r : reports) {
                    Report(Check::RemoveLockWaitNeverEnds, r);
                }
                lock.lock();
            }
        }
        // Idle watching (auto-advance, stalled waits) polls; otherwise a new timer or a clock advance wakes us.
        auto slice = std::chrono::milliseconds(gAutoAdvance || (idle && gWaiters.size != 0) ? 1 : 50);
        if (!clk::IsVirtual() && !gTimers.empty()) {
            const clk::Ticks next = NextDeadlineLocked();
            const auto untilNext = std::chrono::microseconds(std::max<clk::Ticks>(0, next - clk::Now()) / 10 + 1);
            slice = std::min<std::chrono::milliseconds>(slice, std::chrono::ceil<std::chrono::milliseconds>(untilNext));
        }
        gTimerLookVirtual = clk::IsVirtual();
        gTimerLookAt = gTimerLookVirtual ? clk::Now() + 1 : clk::Now() + slice.count() * clk::kTicksPerMs;
        gTimerCv.wait_for(lock, slice);
        gTimerLookAt = INT64_MIN;
    }
}

void StartTimerThreadLocked()
{
    if (!gTimerThread) {
        gTimerThread = true;
        std::thread(TimerThread).detach();
    }
    if (!gClockListener) {
        gClockListener = true;
        clk::AddListener(OnClockAdvance);
    }
}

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

void WorkerThread()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    tManaged = true;
    std::unique_lock<std::mutex> lock(gDisp);
    for (;;) {
        gIdleWorkers++;
        if (gJobs.empty()) {
            gJobCv.wait(lock, [] { return !gJobs.empty(); });
            gQueueThreadWakeups++;
        }
        gIdleWorkers--;
        std::function<void()> job = std::move(gJobs.front());
        gJobs.pop_front();
        gActiveManaged++;
        lock.unlock();
        kelo::kernel::detail::ResetIrqlState();
        job();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL || kelo::kernel::detail::SpinLocksHeld() != 0) {
            Report(Check::IrqlRule, Format("work item returned at IRQL %u holding %d spin lock(s)", KeGetCurrentIrql(),
                                           kelo::kernel::detail::SpinLocksHeld()));
        }
        kelo::kernel::detail::ResetIrqlState();
        job = nullptr;
        lock.lock();
        gActiveManaged--;
        Changed();
    }
}

struct StartArgs {
    PKTHREAD thread;
    PKSTART_ROUTINE routine;
    PVOID context;
};
thread_local PKTHREAD tCurrentThread = nullptr;

void RunSystemThread(std::unique_ptr<StartArgs> args)
{
    tManaged = true;
    tCurrentThread = args->thread;
    tSystemThreadIdentity = args->thread;
    kelo::kernel::detail::ResetIrqlState();
    try {
        args->routine(args->context);
    } catch (const ThreadExit&) {
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || kelo::kernel::detail::SpinLocksHeld() != 0) {
        Report(Check::IrqlRule, Format("system thread %p ended at IRQL %u holding %d spin lock(s)", (void*)args->thread,
                                       KeGetCurrentIrql(), kelo::kernel::detail::SpinLocksHeld()));
    }
    {
        std::lock_guard<std::mutex> guard(gDisp);
        SetState(&args->thread->Header, 1);
        gSystemThreads--;
        gActiveManaged--;
        SignalLocked(&args->thread->Header);
    }
    ObDereferenceObject(args->thread);
    kelo::kernel::detail::ResetIrqlState();
    tManaged = false;
    tCurrentThread = nullptr;
    tSystemThreadIdentity = nullptr;
}

// OS threads parked between system threads: creating one per system thread cost most of the time of drivers
// that start and stop threads often. A parked thread belongs to no system thread; each routine handed to it
// runs with a thread object, handle, identity and exit of its own, exactly as on a new thread.
constexpr int kMostParkedThreads = 64;
std::mutex& gParkLock = *new std::mutex;
std::condition_variable& gParkCv = *new std::condition_variable;
std::deque<StartArgs*>& gHandedOver = *new std::deque<StartArgs*>;
size_t gParked = 0;

// Gives `args` to a parked thread if one is free to take it; false: the caller starts a new OS thread.
bool HandToParkedThread(StartArgs* args)
{
    std::lock_guard<std::mutex> guard(gParkLock);
    if (gParked <= gHandedOver.size()) {
        return false;
    }
    gHandedOver.push_back(args);
    gParkCv.notify_one();
    return true;
}

// The next routine handed over, or null when enough threads are parked already (this one ends).
StartArgs* ParkForNext()
{
    std::unique_lock<std::mutex> lock(gParkLock);
    if (gParked >= kMostParkedThreads) {
        return nullptr;
    }
    gParked++;
    gParkCv.wait(lock, [] { return !gHandedOver.empty(); });
    gParked--;
    StartArgs* next = gHandedOver.front();
    gHandedOver.pop_front();
    return next;
}

void* SystemThreadMain(void* raw)
{
    kelo::kernel::RunWithoutWakeupPreemption();
    for (StartArgs* args = static_cast<StartArgs*>(raw); args != nullptr; args = ParkForNext()) {
        RunSystemThread(std::unique_ptr<StartArgs>(args));
    }
    return nullptr;
}

struct SystemThreadHandle : kelo::kernel::detail::HandleObject {
    PKTHREAD thread;
    explicit SystemThreadHandle(PKTHREAD t) : thread(t) {}
    ~SystemThreadHandle() override { ObDereferenceObject(thread); }
    const char* Kind() const override { return "thread"; }
    PVOID ReferencedObject() const override { return thread; }
};

// An observer (Settle, a host wait) of the whole dispatcher state, woken by every change.
struct ObserverScope {
    ObserverScope() { gObservers++; }
    ~ObserverScope() { gObservers--; }
};

// DispatcherWait for a wait its caller has just found unsatisfied under this hold of the lock.
bool BlockLocked(std::unique_lock<std::mutex>& lock, kelo::kernel::detail::WaitTest canSatisfy,
                 kelo::kernel::detail::WaitAction consume, void* context, clk::Ticks deadline, const void* const* keys,
                 size_t keyCount, const char* removeLockWait)
{
    const bool timed = deadline != INT64_MAX;
    if (timed && deadline <= clk::Now()) {
        return false;
    }
    StartTimerThreadLocked();
    Waiter w;
    w.deadline = deadline;
    w.canSatisfy = canSatisfy;
    w.consume = consume;
    w.context = context;
    w.managed = tManaged;
    w.what = removeLockWait;
    LinkWaiterLocked(&w, keys, keyCount);
    if (w.managed) {
        gActiveManaged--;
    }
    Changed();
    lock.unlock();
    for (;;) {
        uint32_t word = w.word.load(std::memory_order_acquire);
        if ((word & Waiter::kSatisfied) != 0) {
            break; // a signalled wait needs no look at the clock
        }
        const clk::Ticks now = timed ? clk::Now() : 0; // read after the word: an advance since changed the word
        if (now >= deadline) {
            break;
        }
        if ((word & Waiter::kAsleep) == 0) {
            if (!w.word.compare_exchange_strong(word, word | Waiter::kAsleep, std::memory_order_acq_rel)) {
                continue; // satisfied or the clock advanced meanwhile
            }
            word |= Waiter::kAsleep;
        }
        // A wait without a deadline has nothing to re-check: only its signal ends it.
        auto slice = timed ? kWaitSafetySlice : kNoSlice;
        if (timed && !clk::IsVirtual()) {
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds((deadline - now) / 10 + 1));
            slice = std::min<std::chrono::milliseconds>(slice, remaining);
        }
        SleepOnWord(&w.word, word, slice);
    }
    if (w.managed && (w.word.load(std::memory_order_acquire) & Waiter::kSatisfied) != 0) {
        return true; // the signaller unlinked the wait; the lock stays released
    }
    lock.lock();
    // A satisfied wait of a managed thread is already unlinked; any other leaves the lists here.
    const bool unlinked = w.satisfied && w.managed;
    bool ok = w.satisfied;
    if (!ok && w.CanSatisfy()) { // at the deadline the wait is satisfied if it can be, as the platform decides
        w.Consume();
        ok = true;
    }
    w.satisfied = true; // no signal may take it any more
    if (!unlinked) {
        UnlinkWaiterLocked(&w);
    }
    Changed();
    return ok;
}

} // namespace

namespace kelo::kernel {

void RunWithoutWakeupPreemption()
{
    // SCHED_BATCH: the host scheduler neither preempts on this thread's wake-up nor favours it as a sleeper.
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

bool Settle(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(gDisp);
    gSettlers++;
    int stable = 0;
    for (;;) {
        if (IdleLocked(clk::Now(), true)) {
            if (++stable >= 2 || gSettleMargin.count() == 0) {
                gSettlers--;
                return true;
            }
        } else {
            stable = 0;
        }
        if (std::chrono::steady_clock::now() > end) {
            gSettlers--;
            return false;
        }
        gSettleCv.wait_for(lock, stable > 0 ? gSettleMargin : kDefaultSettleMargin);
    }
}

void SetSettleMargin(std::chrono::microseconds margin)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gSettleMargin = margin;
}

void AddSettleProbe(const void* owner, std::function<bool()> busy)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gSettleProbes[owner] = std::move(busy);
}

void RemoveSettleProbe(const void* owner)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gSettleProbes.erase(owner);
}

void SettleProbeChanged()
{
    std::lock_guard<std::mutex> guard(gDisp);
    Changed();
}

void AdvanceAndSettle(clk::Ticks delta)
{
    clk::Advance(delta);
    Settle(std::chrono::seconds(5));
}

void SetAutoAdvance(bool on)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gAutoAdvance = on;
    StartTimerThreadLocked();
    gTimerCv.notify_one();
}

BusyScope::BusyScope()
{
    std::lock_guard<std::mutex> guard(gDisp);
    gBusy++;
}

BusyScope::~BusyScope()
{
    std::lock_guard<std::mutex> guard(gDisp);
    gBusy--;
    Changed();
}

struct TestThread::State {
    std::thread thread;
};

TestThread::TestThread(std::function<void()> body) : state_(std::make_shared<State>())
{
    {
        std::lock_guard<std::mutex> guard(gDisp);
        gActiveManaged++;
    }
    state_->thread = std::thread([body = std::move(body)] {
        tManaged = true;
        body();
        std::lock_guard<std::mutex> guard(gDisp);
        gActiveManaged--;
        Changed();
    });
}

TestThread::~TestThread() { Join(); }

void TestThread::Join()
{
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

size_t BlockedWaits()
{
    std::lock_guard<std::mutex> guard(gDisp);
    return gWaiters.size;
}

uint64_t SignalWakeups()
{
    std::lock_guard<std::mutex> guard(gDisp);
    return gSignalWakeups;
}

uint64_t QueueThreadWakeups()
{
    std::lock_guard<std::mutex> guard(gDisp);
    return gQueueThreadWakeups;
}

uint64_t SettleWakeups()
{
    std::lock_guard<std::mutex> guard(gDisp);
    return gSettleWakeups;
}

void SetStalledWaitLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gStallLimit = limit;
    StartTimerThreadLocked();
}

size_t RunningSystemThreads()
{
    std::lock_guard<std::mutex> guard(gDisp);
    return static_cast<size_t>(gSystemThreads);
}

bool WaitForSystemThreads(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(gDisp);
    ObserverScope observer;
    return gObserverCv.wait_for(lock, limit, [] { return gSystemThreads == 0; });
}

size_t ParkedSystemThreads()
{
    std::lock_guard<std::mutex> guard(gParkLock);
    return gParked - gHandedOver.size();
}

std::vector<PVOID> RemoveLockHolders(PIO_REMOVE_LOCK lock)
{
    std::lock_guard<std::mutex> guard(gDisp);
    std::vector<PVOID> holders;
    auto it = gRemoveLocks.find(lock);
    if (it != gRemoveLocks.end()) {
        for (auto& [tag, n] : it->second.tags.Holders()) {
            for (int i = 0; i < n; i++) {
                holders.push_back(tag);
            }
        }
    }
    return holders;
}

namespace detail {

std::mutex& DispatcherLock() { return gDisp; }
void DispatcherChanged() { Changed(); }
void MarkManagedThread() { tManaged = true; }
void ManagedBegin() { gActiveManaged++; }
void ManagedEnd() { gActiveManaged--; }

HostWaitScope::HostWaitScope()
{
    std::lock_guard<std::mutex> guard(gDisp);
    if (tManaged) {
        gActiveManaged--;
    }
    Changed();
}

HostWaitScope::~HostWaitScope()
{
    std::lock_guard<std::mutex> guard(gDisp);
    if (tManaged) {
        gActiveManaged++;
    }
    Changed();
}

clk::Ticks DeadlineFrom(PLARGE_INTEGER timeout)
{
    if (timeout == nullptr) {
        return INT64_MAX;
    }
    const LONGLONG q = timeout->QuadPart;
    const clk::Ticks now = clk::Now();
    if (q < 0) {
        return (q == INT64_MIN || now > INT64_MAX + q) ? INT64_MAX : now - q;
    }
    return q == 0 ? now : q;
}

bool DispatcherWait(std::unique_lock<std::mutex>& lock, WaitTest canSatisfy, WaitAction consume, void* context,
                    clk::Ticks deadline, const void* const* keys, size_t keyCount, const char* removeLockWait)
{
    if (canSatisfy(context)) {
        if (consume != nullptr) {
            consume(context);
        }
        return true;
    }
    return BlockLocked(lock, canSatisfy, consume, context, deadline, keys, keyCount, removeLockWait);
}

void SignalWaiters(const void* key) { SignalLocked(key); }

void QueueJob(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard(gDisp);
        gJobs.push_back(std::move(job));
        if (static_cast<int>(gJobs.size()) > gIdleWorkers && gWorkers < 64) {
            gWorkers++;
            std::thread(WorkerThread).detach();
        }
        Changed();
    }
    gJobCv.notify_one(); // after the lock, which the woken worker takes first
}

bool ActiveObjectIn(const void* begin, size_t size, std::string* what)
{
    const auto* b = static_cast<const char*>(begin);
    auto inside = [&](const void* p) {
        const auto* c = static_cast<const char*>(p);
        return c >= b && c < b + size;
    };
    std::lock_guard<std::mutex> guard(gDisp);
    for (auto& [timer, rec] : gTimers) {
        if (inside(timer)) {
            *what = "the queued timer " + Ptr(timer);
            return true;
        }
        if (rec.dpc != nullptr && inside(rec.dpc)) {
            *what = "the DPC " + Ptr(rec.dpc) + " of a queued timer";
            return true;
        }
    }
    for (PKDPC dpc : gDpcs) {
        if (inside(dpc)) {
            *what = "the queued DPC " + Ptr(dpc);
            return true;
        }
    }
    for (PKDPC dpc : gDpcsRunning) {
        if (inside(dpc)) {
            *what = "the running DPC " + Ptr(dpc);
            return true;
        }
    }
    for (auto& [lock, state] : gRemoveLocks) {
        if (inside(lock) && !state.tags.Empty()) {
            *what = "the remove lock " + Ptr(lock) + " with holders";
            return true;
        }
    }
    return false;
}

std::vector<std::string> CancelActiveObjectsIn(const void* begin, size_t size)
{
    const auto* b = static_cast<const char*>(begin);
    auto inside = [&](const void* p) {
        const auto* c = static_cast<const char*>(p);
        return c >= b && c < b + size;
    };
    std::vector<std::string> found;
    std::lock_guard<std::mutex> guard(gDisp);
    for (auto it = gTimers.begin(); it != gTimers.end();) {
        if (inside(it->first) || (it->second.dpc != nullptr && inside(it->second.dpc))) {
            found.push_back("the queued timer " + Ptr(it->first));
            MarkQueued(&it->first->Header, false);
            it = gTimers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = gDpcs.begin(); it != gDpcs.end();) {
        if (inside(*it)) {
            found.push_back("the queued DPC " + Ptr(*it));
            (*it)->DpcData = nullptr;
            it = gDpcs.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

std::vector<std::string> ActiveObjectsAtUnload(PDRIVER_OBJECT driver, bool lastDriver)
{
    std::vector<std::string> found;
    std::lock_guard<std::mutex> guard(gDisp);
    for (PIO_WORKITEM item : gWorkItems) {
        if ((item->Queued || item->Running) && item->DeviceObject != nullptr &&
            item->DeviceObject->DriverObject == driver) {
            found.push_back(std::string(item->Queued ? "the queued" : "the running") + " work item " + Ptr(item) +
                            " of device " + Ptr(item->DeviceObject));
        }
    }
    if (!lastDriver) {
        return found;
    }
    for (auto it = gTimers.begin(); it != gTimers.end();) {
        if (it->second.dpc != nullptr) {
            found.push_back("the queued timer " + Ptr(it->first) + " with its DPC " + Ptr(it->second.dpc));
            MarkQueued(&it->first->Header, false);
            it = gTimers.erase(it);
        } else {
            ++it;
        }
    }
    for (PKDPC dpc : gDpcs) {
        found.push_back("the queued DPC " + Ptr(dpc));
        dpc->DpcData = nullptr;
    }
    gDpcs.clear();
    return found;
}

void RemoveLocksAtDelete(const void* begin, size_t size, PDEVICE_OBJECT device)
{
    std::vector<std::string> reports;
    {
        std::lock_guard<std::mutex> guard(gDisp);
        const auto* b = static_cast<const char*>(begin);
        // The states stay until the memory goes: a referenced device's requests still reach its remove lock.
        for (auto it = gRemoveLocks.lower_bound(begin);
             it != gRemoveLocks.end() && static_cast<const char*>(it->first) < b + size; ++it) {
            if (!it->second.tags.Empty()) {
                std::string list;
                for (auto& [tag, n] : it->second.tags.Holders()) {
                    list += Format(" %p(x%d)", tag, n);
                }
                reports.push_back("device " + Ptr(device) + " deleted with remove lock " + Ptr(it->first) +
                                  " still held by tags:" + list);
            }
        }
    }
    for (auto& r : reports) {
        Report(Check::RemoveLockHoldersAtDelete, r, 0, device);
    }
}

void ForgetRemoveLocks(const void* begin, size_t size)
{
    std::lock_guard<std::mutex> guard(gDisp);
    const auto* b = static_cast<const char*>(begin);
    auto it = gRemoveLocks.lower_bound(begin);
    while (it != gRemoveLocks.end() && static_cast<const char*>(it->first) < b + size) {
        it = gRemoveLocks.erase(it);
    }
    ForgetRecentRemoveLocks();
}

void ResetDispatcher()
{
    std::lock_guard<std::mutex> guard(gDisp);
    for (auto& [timer, rec] : gTimers) {
        MarkQueued(&timer->Header, false);
    }
    gTimers.clear();
    for (PKDPC dpc : gDpcs) {
        dpc->DpcData = nullptr;
    }
    gDpcs.clear();
    gRemoveLocks.clear();
    ForgetRecentRemoveLocks();
    gWorkItems.clear();
    gAutoAdvance = false;
    gBusy = 0;
    gStallLimit = std::chrono::milliseconds(2000);
    gSettleMargin = kDefaultSettleMargin;
    SignalLocked(&gDpcFlushKey);
}

} // namespace detail
} // namespace kelo::kernel

using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;

// ---------------------------------------------------------------------------------------------- events etc.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard<std::mutex> guard(gDisp);
    InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeSetEvent at IRQL %u", KeGetCurrentIrql()), 0, Event);
    }
    DeferredWakes wakes;
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeSetEvent")) {
        return 0;
    }
    const LONG previous = Event->Header.SignalState;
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
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeResetEvent")) {
        return 0;
    }
    const LONG previous = Event->Header.SignalState;
    SetState(&Event->Header, 0);
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Event->Header, "KeReadStateEvent")) {
        return 0;
    }
    return Event->Header.SignalState;
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    const LONG previous = KeSetEvent(Event, Increment, Wait);
    std::this_thread::yield();
    KeResetEvent(Event);
    return previous;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    std::lock_guard<std::mutex> guard(gDisp);
    InitHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    DeferredWakes wakes;
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Semaphore->Header, "KeReleaseSemaphore")) {
        return 0;
    }
    const LONG previous = Semaphore->Header.SignalState;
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
    std::lock_guard<std::mutex> guard(gDisp);
    return Semaphore->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    std::lock_guard<std::mutex> guard(gDisp);
    InitHeader(&Mutex->Header, MutantObject, 1);
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    DeferredWakes wakes;
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Mutex->Header, "KeReleaseMutex")) {
        return 0;
    }
    const LONG previous = Mutex->Header.SignalState;
    if (Mutex->Header.Owner != Me() || previous > 0) {
        Report(Check::DispatcherMisuse, Format("mutex %p released by a thread that does not own it", (void*)Mutex), 0, Mutex);
        return previous;
    }
    SetState(&Mutex->Header, previous + 1);
    if (Mutex->Header.SignalState > 0) {
        Mutex->Header.Owner = nullptr;
    }
    SignalLocked(&Mutex->Header);
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> guard(gDisp);
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------- waits
namespace {

// The objects of one KeWaitForMultipleObjects call, what satisfies it and which object did (WaitAny).
struct MultiWait {
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    ULONG count = 0;
    WAIT_TYPE type = WaitAny;
    void* me = nullptr;
    ULONG result = 0;  // written by whoever consumes, read by the waiter once satisfied
    ULONG firstReady = 0; // WaitAny: what the last CanSatisfy found, taken by the Consume that follows it

    bool CanSatisfy()
    {
        for (ULONG i = 0; i < count; i++) {
            const bool can = CanTake(headers[i], me);
            if (type == WaitAny && can) {
                firstReady = i;
                return true;
            }
            if (type == WaitAll && !can) {
                return false;
            }
        }
        return type == WaitAll;
    }

    // Only under the lock hold of a CanSatisfy that said yes.
    void Consume()
    {
        if (type == WaitAny) {
            Take(headers[firstReady], me);
            result = firstReady;
            return;
        }
        for (ULONG i = 0; i < count; i++) {
            Take(headers[i], me);
        }
        result = 0;
    }
};

} // namespace

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    const bool mayBlock = CheckWaitIrql("KeWaitForMultipleObjects", Timeout != nullptr && Timeout->QuadPart == 0);
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Report(Check::DispatcherMisuse, Format("KeWaitForMultipleObjects with %u objects", Count));
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Report(Check::DispatcherMisuse,
               Format("KeWaitForMultipleObjects with %u objects and no wait-block array (more than %d need one)", Count,
                      THREAD_WAIT_OBJECTS));
    }
    if (WaitType != WaitAny && WaitType != WaitAll) {
        Report(Check::DispatcherMisuse, Format("KeWaitForMultipleObjects with wait type %d", (int)WaitType));
        return STATUS_INVALID_PARAMETER;
    }
    const clk::Ticks deadline = mayBlock ? DeadlineFrom(Timeout) : clk::Now();
    std::unique_lock<std::mutex> lock(gDisp);
    MultiWait wait;
    wait.count = Count;
    wait.type = WaitType;
    wait.me = Me();
    // One pass checks the objects and finds whether the wait is satisfied at once (most are).
    ULONG firstReady = Count;
    bool allReady = true;
    for (ULONG i = 0; i < Count; i++) {
        wait.headers[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
        if (!ValidHeader(wait.headers[i], "KeWaitForMultipleObjects")) {
            return STATUS_INVALID_PARAMETER;
        }
        if (WaitBlockArray != nullptr) {
            WaitBlockArray[i].Object = Object[i];
            WaitBlockArray[i].WaitKey = static_cast<USHORT>(i);
            WaitBlockArray[i].WaitType = static_cast<UCHAR>(WaitType);
            WaitBlockArray[i].Thread = wait.me;
        }
        if (!CanTake(wait.headers[i], wait.me)) {
            allReady = false;
        } else if (firstReady == Count) {
            firstReady = i;
        }
    }
    if (WaitType == WaitAny ? firstReady != Count : allReady) {
        wait.firstReady = firstReady;
        wait.Consume();
        return static_cast<NTSTATUS>(STATUS_WAIT_0 + wait.result);
    }
    const void* const* keys = reinterpret_cast<const void* const*>(wait.headers);
    if (!BlockLocked(
            lock, [](void* w) { return static_cast<MultiWait*>(w)->CanSatisfy(); },
            [](void* w) { static_cast<MultiWait*>(w)->Consume(); }, &wait, deadline, keys, Count, nullptr)) {
        return STATUS_TIMEOUT;
    }
    const ULONG result = wait.result;
    return static_cast<NTSTATUS>(STATUS_WAIT_0 + result);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Report(Check::IrqlRule, Format("KeDelayExecutionThread at IRQL %u", KeGetCurrentIrql()));
        return STATUS_SUCCESS;
    }
    if (Interval == nullptr || Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    const clk::Ticks deadline = DeadlineFrom(Interval);
    std::unique_lock<std::mutex> lock(gDisp);
    DispatcherWait(lock, [](void*) { return false; }, nullptr, nullptr, deadline);
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { std::this_thread::yield(); }

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    std::lock_guard<std::mutex> guard(gDisp);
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
    std::unique_lock<std::mutex> lock(gDisp);
    if (FastMutex->Owner == Me()) {
        Report(Check::DispatcherMisuse, Format("fast mutex %p acquired again by its owner", (void*)FastMutex), 0, FastMutex);
        return;
    }
    struct Acquire {
        PFAST_MUTEX mutex;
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
    FastMutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    std::lock_guard<std::mutex> guard(gDisp);
    if (FastMutex->Count != 1) {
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
        std::lock_guard<std::mutex> guard(gDisp);
        if (FastMutex->Owner != Me()) {
            Report(Check::DispatcherMisuse, Format("fast mutex %p released by a thread that does not own it", (void*)FastMutex),
                   0, FastMutex);
            return;
        }
        old = static_cast<KIRQL>(FastMutex->OldIrql);
        FastMutex->Count = 1;
        FastMutex->Owner = nullptr;
        SignalLocked(FastMutex);
    }
    KeLowerIrql(old);
}

// ---------------------------------------------------------------------------------------------- threads
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("PsCreateSystemThread at IRQL %u", KeGetCurrentIrql()));
    }
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("PsTh"))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* thread = new KTHREAD{};
    InitHeader(&thread->Header, ThreadObject, 0);
    thread->KeloThread = thread;
    kelo::kernel::detail::RegisterObject(thread, kelo::kernel::detail::ObjKind::Thread, [thread] { delete thread; }, 2);
    *ThreadHandle = kelo::kernel::detail::InsertHandle(std::make_shared<SystemThreadHandle>(thread));
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = nullptr;
        ClientId->UniqueThread = thread;
    }
    {
        std::lock_guard<std::mutex> guard(gDisp);
        gSystemThreads++;
        gActiveManaged++;
    }
    pthread_t t;
    auto* args = new StartArgs{thread, StartRoutine, StartContext};
    if (HandToParkedThread(args)) {
        return STATUS_SUCCESS;
    }
    if (pthread_create(&t, nullptr, SystemThreadMain, args) != 0) {
        delete args;
        {
            std::lock_guard<std::mutex> guard(gDisp);
            gSystemThreads--;
            gActiveManaged--;
        }
        ZwClose(*ThreadHandle);
        ObDereferenceObject(thread);
        *ThreadHandle = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pthread_detach(t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (tCurrentThread == nullptr || !tManaged) {
        Report(Check::Other, "PsTerminateSystemThread on a thread that is not a system thread");
    }
    throw ThreadExit{};
}

PKTHREAD KeGetCurrentThread()
{
    if (tCurrentThread == nullptr) {
        // A thread the stand-in did not create (a test thread): a thread object of its own, never signalled.
        auto* thread = new KTHREAD{};
        InitHeader(&thread->Header, ThreadObject, 0);
        thread->KeloThread = thread;
        kelo::kernel::detail::RegisterObject(thread, kelo::kernel::detail::ObjKind::Thread, [thread] { delete thread; }, 1);
        tCurrentThread = thread;
    }
    return tCurrentThread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
HANDLE PsGetCurrentThreadId() { return KeGetCurrentThread(); }
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) { return 8; }
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) { return 0; }
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return 8; }

// ---------------------------------------------------------------------------------------------- DPCs and timers
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    std::lock_guard<std::mutex> guard(gDisp);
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
        std::lock_guard<std::mutex> guard(gDisp);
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
    std::lock_guard<std::mutex> guard(gDisp);
    Dpc->Importance = (UCHAR)Importance;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    std::lock_guard<std::mutex> guard(gDisp);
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
    std::unique_lock<std::mutex> lock(gDisp);
    const void* const key = &gDpcFlushKey;
    DispatcherWait(lock, [](void*) { return gDpcs.empty() && gDpcsRunning.empty(); }, nullptr, nullptr, INT64_MAX, &key, 1);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    std::lock_guard<std::mutex> guard(gDisp);
    if (gTimers.Remove(Timer)) {
        Report(Check::DispatcherMisuse, "KeInitializeTimer on the queued timer " + Ptr(Timer), 0, Timer);
    }
    InitHeader(&Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    Timer->DueTime.QuadPart = 0;
    Timer->Period = 0;
    Timer->Dpc = nullptr;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeSetTimer at IRQL %u", KeGetCurrentIrql()), 0, Timer);
    }
    const clk::Ticks due = DeadlineFrom(&DueTime);
    std::lock_guard<std::mutex> guard(gDisp);
    if (!ValidHeader(&Timer->Header, "KeSetTimer")) {
        return FALSE;
    }
    if (Dpc != nullptr && Dpc->Magic != kDpcMagic) {
        Report(Check::DispatcherMisuse, "KeSetTimer with an uninitialised DPC " + Ptr(Dpc), 0, Dpc);
        return FALSE;
    }
    SetState(&Timer->Header, 0);
    MarkQueued(&Timer->Header, true);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    const bool wasQueued = gTimers.Set(Timer, TimerRec{due, Period, Dpc});
    StartTimerThreadLocked();
    // A timer due after the sleeping timer thread's next look is fired by that look: no wake-up for it.
    if (due < gTimerLookAt || gTimerLookAt == INT64_MIN || clk::IsVirtual() != gTimerLookVirtual) {
        gTimerCv.notify_one();
    }
    Changed();
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    // Most cancels find the timer not queued: that needs no lock, as a timer is queued only with its mark set.
    if (__atomic_load_n(&Timer->Header.Inserted, __ATOMIC_ACQUIRE) == 0) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(gDisp);
    const bool wasQueued = gTimers.Remove(Timer);
    MarkQueued(&Timer->Header, false);
    if (wasQueued) {
        Changed();
    }
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return StateUnlocked(&Timer->Header) > 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------------------------- work items
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (kelo::kernel::detail::InjectFailure(kWorkMagic)) {
        return nullptr;
    }
    auto* item = new IO_WORKITEM{kWorkMagic, DeviceObject, false, false, nullptr, nullptr};
    std::lock_guard<std::mutex> guard(gDisp);
    gWorkItems.insert(item);
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    std::lock_guard<std::mutex> guard(gDisp);
    if (gWorkItems.count(IoWorkItem) == 0) {
        Report(Check::WorkItemMisuse, "IoFreeWorkItem of an unknown or freed work item " + Ptr(IoWorkItem), 0, IoWorkItem);
        return;
    }
    if (IoWorkItem->Queued) {
        Report(Check::WorkItemMisuse, "IoFreeWorkItem of the queued work item " + Ptr(IoWorkItem), 0, IoWorkItem);
        return; // kept: its routine still runs
    }
    gWorkItems.erase(IoWorkItem);
    delete IoWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(gDisp);
        if (gWorkItems.count(IoWorkItem) == 0) {
            Report(Check::WorkItemMisuse, "IoQueueWorkItem of an unknown or freed work item " + Ptr(IoWorkItem), 0, IoWorkItem);
            return;
        }
        if (IoWorkItem->Queued) {
            Report(Check::WorkItemMisuse, "IoQueueWorkItem of the already queued work item " + Ptr(IoWorkItem), 0, IoWorkItem);
            return;
        }
        IoWorkItem->Queued = true;
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
        device = IoWorkItem->DeviceObject;
    }
    ObReferenceObject(device);
    kelo::kernel::detail::QueueJob([IoWorkItem, device] {
        PIO_WORKITEM_ROUTINE routine;
        PVOID context;
        {
            std::lock_guard<std::mutex> guard(gDisp);
            routine = IoWorkItem->Routine;
            context = IoWorkItem->Context;
            IoWorkItem->Queued = false;
            IoWorkItem->Running = true;
        }
        routine(device, context); // may free the work item
        {
            std::lock_guard<std::mutex> guard(gDisp);
            if (gWorkItems.count(IoWorkItem) != 0) {
                IoWorkItem->Running = false;
            }
        }
        ObDereferenceObject(device);
    });
}

// ---------------------------------------------------------------------------------------------- remove locks
VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    std::lock_guard<std::mutex> guard(gDisp);
    gRemoveLocks[Lock] = RemoveLockState{};
    Lock->Magic = kRemoveLockMagic;
    Lock->Removed = 0;
    Lock->IoCount = 1;
    Lock->KeloState = nullptr;
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    std::unique_lock<std::mutex> lock(gDisp);
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        lock.unlock();
        Report(Check::RemoveLockUninitialised,
               Format("IoAcquireRemoveLock(%p, tag %p) of a lock not initialised (or of a deleted device) at %s:%u",
                      (void*)RemoveLock, Tag, File, Line),
               0, RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    if (state->removed) {
        lock.unlock();
        Report(Check::RemoveLockAfterRemove,
               Format("IoAcquireRemoveLock(%p, tag %p) after IoReleaseRemoveLockAndWait at %s:%u", (void*)RemoveLock, Tag,
                      File, Line),
               0, RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    state->tags.Add(Tag);
    state->count++;
    RemoveLock->IoCount = state->count;
    return STATUS_SUCCESS;
}

namespace {
bool ReleaseTagLocked(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, std::string* problem)
{
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        *problem = Format("remove lock %p is not initialised (or its device was deleted); tag %p", (void*)RemoveLock, Tag);
        return false;
    }
    if (!state->tags.Release(Tag)) {
        *problem = Format("remove lock %p released with tag %p, which holds nothing", (void*)RemoveLock, Tag);
        return false;
    }
    state->count--;
    RemoveLock->IoCount = state->count;
    SignalLocked(state);
    return true;
}
} // namespace

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    std::string problem;
    {
        std::lock_guard<std::mutex> guard(gDisp);
        if (ReleaseTagLocked(RemoveLock, Tag, &problem)) {
            return;
        }
    }
    Report(problem.find("not initialised") != std::string::npos ? Check::RemoveLockUninitialised : Check::RemoveLockTagNotHeld,
           problem, 0, RemoveLock);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoReleaseRemoveLockAndWait at IRQL %u", KeGetCurrentIrql()), 0, RemoveLock);
    }
    std::unique_lock<std::mutex> lock(gDisp);
    std::string problem;
    if (!ReleaseTagLocked(RemoveLock, Tag, &problem)) {
        lock.unlock();
        Report(problem.find("not initialised") != std::string::npos ? Check::RemoveLockUninitialised
                                                                    : Check::RemoveLockTagNotHeld,
               problem, 0, RemoveLock);
        lock.lock();
    }
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        return;
    }
    if (!state->removed) {
        state->removed = true;
        state->count--; // the bias of IoInitializeRemoveLock
        RemoveLock->Removed = 1;
        RemoveLock->IoCount = state->count;
        Changed();
    }
    const void* const key = state;
    DispatcherWait(lock, [](void* st) { return static_cast<RemoveLockState*>(st)->count <= 0; }, nullptr, state,
                   INT64_MAX, &key, 1, "IoReleaseRemoveLockAndWait");
}
