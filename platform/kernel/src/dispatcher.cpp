// The dispatcher's core: blocked waits and their signalling, dispatcher headers, and the settle and auto-advance
// logic over the virtual clock. Every piece of scheduling state is guarded by one lock, as the platform's
// dispatcher database is; a waiting thread sleeps on its own wait primitive and is woken only by a signal of an
// object it waits on (or by its deadline). Events, waits, threads, DPCs, timers, work items and remove locks
// are in files of their own over the state in dispatcher.h.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Leaked on purpose: background threads use them until the process ends.
StandInLock& gDisp = *new StandInLock;
std::condition_variable_any& gObserverCv = *new std::condition_variable_any; // Settle and host waits
uint64_t gGen = 0;
int gObservers = 0;
// Settle, woken only by changes after which the stand-in may be at rest (no thread running, nothing queued).
std::condition_variable_any& gSettleCv = *new std::condition_variable_any;
int gSettlers = 0;

WaiterList gWaiters;

// The wait blocks of every blocked wait, by a hash of their key; within a bucket in arrival order, so the
// waits on one key are too. A signal of a key nobody waits on finds its bucket empty.
struct WaitBucket {
    constexpr WaitBucket() : ring{&ring, &ring} {} // constant-initialised: usable before any constructor runs
    bool Empty() const { return ring.next == &ring; }
    WaitLink ring;
};
constexpr size_t kWaitBuckets = 256;
WaitBucket gWaitBuckets[kWaitBuckets];

inline WaitBucket& BucketOf(const void* key)
{
    const auto p = reinterpret_cast<uintptr_t>(key);
    return gWaitBuckets[((p >> 4) ^ (p >> 12)) % kWaitBuckets];
}

uint64_t gSignalWakeups = 0; // blocked waits woken by a notification
uint64_t gQueueThreadWakeups = 0; // idle DPC and work-item threads woken for a queued item
uint64_t gSettleWakeups = 0; // waiting Settle calls woken at rest
int gActiveManaged = 0;
int gBusy = 0;
bool gAutoAdvance = false;
thread_local bool tManaged = false;
thread_local char tMeAnchor;
// A system thread's identity is its thread object (the OS thread under it is reused); any other thread's is its own.
thread_local void* tSystemThreadIdentity = nullptr;

constexpr std::chrono::microseconds kDefaultSettleMargin{1000};
std::chrono::microseconds gSettleMargin = kDefaultSettleMargin;
// Work outside the stand-in that Settle waits for (a simulated module's scheduler); kept across Reset.
std::map<const void*, std::function<bool()>>& gSettleProbes = *new std::map<const void*, std::function<bool()>>;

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

namespace {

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

} // namespace

// Wakes a thread sleeping on `word`. The word may belong to a wait that has just ended: waking an address
// nobody sleeps on does nothing (the address is not read), and a sleeper there re-checks its own word.
void WakeWord(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

thread_local DeferredWakes* DeferredWakes::tDeferred = nullptr;

namespace {

// A blocked wait re-checks its deadline this often even unsignalled (a clock switched between real and
// virtual has no listener); every wake-up that matters comes from a signal or a clock advance.
constexpr auto kWaitSafetySlice = std::chrono::milliseconds(50);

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
        WaitLink* last = bucket.ring.prev;
        block->link.prev = last;
        block->link.next = &bucket.ring;
        last->next = &block->link;
        bucket.ring.prev = &block->link;
    }
}

// With the lock held: takes a wait off the waiter list and its keys' buckets.
void UnlinkWaiterLocked(Waiter* w)
{
    (w->prev != nullptr ? w->prev->next : gWaiters.head) = w->next;
    (w->next != nullptr ? w->next->prev : gWaiters.tail) = w->prev;
    gWaiters.size--;
    for (size_t i = 0; i < w->blockCount; i++) {
        WaitLink* link = &w->blocks[i].link;
        link->prev->next = link->next;
        link->next->prev = link->prev;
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
    for (WaitLink* link = bucket.ring.next; link != &bucket.ring; link = link->next) {
        WaitBlock* block = reinterpret_cast<WaitBlock*>(link);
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

} // namespace

// With the lock held: `key` was signalled.
void SignalLocked(const void* key)
{
    WaitBucket& bucket = BucketOf(key);
    if (!bucket.Empty()) {
        SatisfyWaitersLocked(key, bucket);
    }
    Changed();
}

// Clock listener: wakes the timed waiters whose deadline came and the timer thread.
void OnClockAdvance()
{
    std::lock_guard<StandInLock> guard(gDisp);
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

// What keeps the stand-in from rest, for a Settle that ran out: the next failure of a test that waited on it
// then says what was still busy.
static std::string BusyReasonLocked(clk::Ticks now)
{
    std::string reason = Format("%d system threads running, %zu DPCs queued, %zu running, %zu work items",
                                (int)gActiveManaged, gDpcs.size(), gDpcsRunning.size(), gJobs.size());
    size_t dueTimers = 0, dueWaits = 0, busyProbes = 0;
    for (auto& [timer, rec] : gTimers) {
        dueTimers += rec.due <= now;
    }
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        dueWaits += w->satisfied || w->deadline <= now || w->CanSatisfy();
    }
    for (auto& [owner, busy] : gSettleProbes) {
        busyProbes += busy();
    }
    return reason + Format(", %zu timers due, %zu waits ready, %zu settle probes busy", dueTimers, dueWaits, busyProbes);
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

// DispatcherWait for a wait its caller has just found unsatisfied under this hold of the lock.
bool BlockLocked(std::unique_lock<StandInLock>& lock, kelo::kernel::detail::WaitTest canSatisfy,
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

} // namespace kelo::kernel::dispatch

namespace kelo::kernel {

bool Settle(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<StandInLock> lock(gDisp);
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
            std::fprintf(stderr, "kernel stand-in: not at rest after %lld ms: %s\n", (long long)limit.count(),
                         BusyReasonLocked(clk::Now()).c_str());
            return false;
        }
        gSettleCv.wait_for(lock, stable > 0 ? gSettleMargin : kDefaultSettleMargin);
    }
}

void SetSettleMargin(std::chrono::microseconds margin)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gSettleMargin = margin;
}

void AddSettleProbe(const void* owner, std::function<bool()> busy)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gSettleProbes[owner] = std::move(busy);
}

void RemoveSettleProbe(const void* owner)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gSettleProbes.erase(owner);
}

void SettleProbeChanged()
{
    std::lock_guard<StandInLock> guard(gDisp);
    Changed();
}

void AdvanceAndSettle(clk::Ticks delta)
{
    clk::Advance(delta);
    Settle(std::chrono::seconds(5));
}

void SetAutoAdvance(bool on)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gAutoAdvance = on;
    StartTimerThreadLocked();
    gTimerCv.notify_one();
}

BusyScope::BusyScope()
{
    std::lock_guard<StandInLock> guard(gDisp);
    gBusy++;
}

BusyScope::~BusyScope()
{
    std::lock_guard<StandInLock> guard(gDisp);
    gBusy--;
    Changed();
}

struct TestThread::State {
    std::thread thread;
};

TestThread::TestThread(std::function<void()> body) : state_(std::make_shared<State>())
{
    {
        std::lock_guard<StandInLock> guard(gDisp);
        gActiveManaged++;
    }
    state_->thread = std::thread([body = std::move(body)] {
        tManaged = true;
        body();
        std::lock_guard<StandInLock> guard(gDisp);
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
    std::lock_guard<StandInLock> guard(gDisp);
    return gWaiters.size;
}

size_t WaitsOn(const void* object)
{
    std::lock_guard<StandInLock> guard(gDisp);
    size_t count = 0;
    for (const Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        for (size_t i = 0; i < w->blockCount && !w->satisfied; ++i) {
            if (w->blocks[i].key == object) {
                ++count;
                break;
            }
        }
    }
    return count;
}

uint64_t SignalWakeups()
{
    std::lock_guard<StandInLock> guard(gDisp);
    return gSignalWakeups;
}

uint64_t QueueThreadWakeups()
{
    std::lock_guard<StandInLock> guard(gDisp);
    return gQueueThreadWakeups;
}

uint64_t SettleWakeups()
{
    std::lock_guard<StandInLock> guard(gDisp);
    return gSettleWakeups;
}

namespace detail {

StandInLock& DispatcherLock() { return gDisp; }
void DispatcherChanged() { Changed(); }
void MarkManagedThread() { tManaged = true; }
void ManagedBegin() { gActiveManaged++; }
void ManagedEnd() { gActiveManaged--; }

HostWaitScope::HostWaitScope()
{
    std::lock_guard<StandInLock> guard(gDisp);
    if (tManaged) {
        gActiveManaged--;
    }
    Changed();
}

HostWaitScope::~HostWaitScope()
{
    std::lock_guard<StandInLock> guard(gDisp);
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

bool DispatcherWait(std::unique_lock<StandInLock>& lock, WaitTest canSatisfy, WaitAction consume, void* context,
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

bool ActiveObjectIn(const void* begin, size_t size, std::string* what)
{
    const auto* b = static_cast<const char*>(begin);
    auto inside = [&](const void* p) {
        const auto* c = static_cast<const char*>(p);
        return c >= b && c < b + size;
    };
    std::lock_guard<StandInLock> guard(gDisp);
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
    std::lock_guard<StandInLock> guard(gDisp);
    for (auto it = gTimers.begin(); it != gTimers.end();) {
        if (inside(it->first) || (it->second.dpc != nullptr && inside(it->second.dpc))) {
            found.push_back("the queued timer " + Ptr(it->first));
            MarkQueued(&it->first->Header, false);
            it = gTimers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = gHeldTimerDpcs.begin(); it != gHeldTimerDpcs.end();) {
        if (it->second.dpc != nullptr && (inside(it->first) || inside(it->second.dpc))) {
            found.push_back("the held DPC " + Ptr(it->second.dpc) + " of timer " + Ptr(it->first));
            it = gHeldTimerDpcs.erase(it);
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
    std::lock_guard<StandInLock> guard(gDisp);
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

void ResetDispatcher()
{
    std::lock_guard<StandInLock> guard(gDisp);
    for (auto& [timer, rec] : gTimers) {
        MarkQueued(&timer->Header, false);
    }
    gTimers.clear();
    for (PKDPC dpc : gDpcs) {
        dpc->DpcData = nullptr;
    }
    gDpcs.clear();
    gHeldTimerDpcs.clear();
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
