// Events, mutexes, waitable timers, critical sections and waits. All waitable objects share one lock and
// condition, so a multi-object wait sees every change; time-outs run on the stand-in clock's interrupt time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <kelo/clock.h>

#include "kelo_win32_base.h"
#include "kelo_win32_sync.h"
#include "win32_handles.h"

namespace {

using kelo::win32::detail::CurrentThreadState;
using kelo::win32::detail::ThreadState;
using kelo::win32::detail::Waitable;

// The lock also guards each thread's ended flag, queued calls and list of owned mutexes. It is not
// recursive, so code that holds it must not call functions that take it, such as QueueApc or
// EndCurrentThread.
struct WaitState {
    std::mutex lock;
    std::condition_variable changed;
    // A multiset, because several threads may wait for the same deadline and each has to be
    // counted.
    std::multiset<kelo::clock::Ticks> timedWaits; // deadlines of the threads blocked in a timed wait
};

WaitState& Waits()
{
    static WaitState* state = new WaitState; // outlives every object that may signal at exit
    return *state;
}

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    bool IsSignalled() override { return signalled_; }
    // Called once a wait has been satisfied, with the wait lock still held. An auto-reset event is
    // cleared here, so one SetEvent releases one waiter and the next finds it unsignalled; a
    // manual-reset event stays set until ResetEvent. The result says whether the object was
    // abandoned, which an event cannot be.
    bool Acquire() override
    {
        if (!manualReset_) {
            signalled_ = false;
        }
        return false;
    }
    void Set(bool signalled) { signalled_ = signalled; }

private:
    bool manualReset_;
    bool signalled_; // guarded by the wait lock
};

// Due times are kept on the clock they were given in: relative ones on interrupt time, absolute ones on
// system time, so a clock set back delays only the absolute ones.
class TimerObject : public Waitable {
public:
    explicit TimerObject(bool manualReset) : manualReset_(manualReset) {}
    // Looking has a side effect: this is where a due timer fires. One look moves a periodic timer
    // on by one period only. With due_ 1000 and a period of 500, a look at 1700 signals it and
    // sets due_ to 1500. A one-shot timer is disarmed instead but stays signalled until it is
    // acquired or set again.
    bool IsSignalled() override
    {
        if (armed_ && (absolute_ ? kelo::clock::Now() : kelo::clock::InterruptNow()) >= due_) {
            signalled_ = true;
            if (periodTicks_ > 0) {
                due_ += periodTicks_;
            } else {
                armed_ = false;
            }
        }
        return signalled_;
    }
    bool Acquire() override
    {
        if (!manualReset_) {
            signalled_ = false;
        }
        return false;
    }
    // Setting a timer again replaces its old schedule and also takes back a signal that no wait
    // has consumed yet.
    void Set(kelo::clock::Ticks due, bool absolute, kelo::clock::Ticks periodTicks)
    {
        due_ = due;
        absolute_ = absolute;
        periodTicks_ = periodTicks;
        armed_ = true;
        signalled_ = false;
    }
    void Cancel()
    {
        IsSignalled(); // a due time already passed has fired; cancelling does not take that back
        armed_ = false;
    }

private:
    bool manualReset_;
    bool signalled_ = false; // all fields guarded by the wait lock
    bool armed_ = false;
    bool absolute_ = false;
    kelo::clock::Ticks due_ = 0;
    kelo::clock::Ticks periodTicks_ = 0;
};

} // namespace

namespace kelo::win32::detail {

// Ownership is kept twice: owner_ points to the thread's state, and that state's ownedMutexes
// lists the mutex so that it can be abandoned when the thread ends. The list holds weak pointers,
// so owning a mutex does not keep it alive.
class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
public:
    // The owner sees its own mutex as signalled, so a repeated wait by the same thread succeeds at
    // once and only raises the recursion count.
    bool IsSignalled() override { return owner_ == nullptr || owner_ == CurrentThreadState().get(); }
    // Must follow an IsSignalled that returned true under the same hold of the lock, since it
    // takes ownership without checking. The abandoned mark is cleared as it is returned, so only
    // the first thread to acquire the mutex after its owner ended is told.
    bool Acquire() override
    {
        const std::shared_ptr<ThreadState>& self = CurrentThreadState();
        if (owner_ != self.get()) {
            owner_ = self.get();
            self->ownedMutexes.push_back(weak_from_this());
        }
        ++recursion_;
        const bool abandoned = abandoned_;
        abandoned_ = false;
        return abandoned;
    }
    // Each successful acquire needs its own release: after two waits the first call leaves
    // recursion_ at 1 and the thread still owns the mutex. A thread that is not the owner gets
    // false and changes nothing.
    bool Release()
    {
        if (owner_ != CurrentThreadState().get() || recursion_ == 0) {
            return false;
        }
        if (--recursion_ == 0) {
            owner_ = nullptr;
            DropFrom(*CurrentThreadState());
        }
        return true;
    }
    // The recursion count is dropped whole, however many times the thread had acquired the mutex.
    // The entry in ownedMutexes is left for AbandonMutexes, which is looping over that list and
    // clears it afterwards.
    void Abandon(const ThreadState* thread)
    {
        if (owner_ == thread) {
            owner_ = nullptr;
            recursion_ = 0;
            abandoned_ = true;
        }
    }

private:
    void DropFrom(ThreadState& thread)
    {
        auto& owned = thread.ownedMutexes;
        for (auto it = owned.begin(); it != owned.end(); ++it) {
            if (it->lock().get() == this) {
                owned.erase(it);
                return;
            }
        }
    }

    const ThreadState* owner_ = nullptr; // all fields guarded by the wait lock
    uint32_t recursion_ = 0;
    bool abandoned_ = false;
};

std::mutex& WaitLock()
{
    return Waits().lock;
}

void NotifyWaiters()
{
    Waits().changed.notify_all();
}

// Called with the wait lock held.
static void AbandonMutexes(ThreadState& thread)
{
    // An entry whose mutex has already been destroyed no longer locks and is skipped.
    for (auto& weak : thread.ownedMutexes) {
        if (auto mutex = weak.lock()) {
            mutex->Abandon(&thread);
        }
    }
    thread.ownedMutexes.clear();
}

// Runs on the ending thread itself. Setting ended and clearing the queue under one hold of the
// lock means QueueApc either adds its call before the clearing, and the call is dropped, or sees
// ended and returns false. Waiters are woken because the abandoned mutexes can now be acquired.
void EndCurrentThread()
{
    const std::shared_ptr<ThreadState>& self = CurrentThreadState();
    {
        std::lock_guard<std::mutex> guard(Waits().lock);
        self->ended = true;
        self->apcs.clear();
        AbandonMutexes(*self);
    }
    NotifyWaiters();
}

bool QueueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> apc)
{
    {
        std::lock_guard<std::mutex> guard(Waits().lock);
        if (thread == nullptr || thread->ended) {
            return false;
        }
        thread->apcs.push_back(std::move(apc));
    }
    // The target may be blocked in an alertable wait; waking it makes it look at its queue. All
    // waiters share the condition, so the others wake too and go back to waiting.
    NotifyWaiters();
    return true;
}

namespace {
// Set once the calling thread's state has been ended at its exit; trivially destructible, so still readable
// from destructors that run later on that thread (the main thread's static destructors).
thread_local bool tStateEnded = false;

// Ends the state of a thread when the thread exits.
struct ThreadStateHolder {
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    // Also covers threads that never call EndCurrentThread, such as the main thread. Where that
    // call was already made, the queue and the mutex list are normally empty and repeating the
    // steps does no harm.
    ~ThreadStateHolder()
    {
        {
            std::lock_guard<std::mutex> guard(Waits().lock);
            state->ended = true;
            state->apcs.clear();
            AbandonMutexes(*state);
        }
        // From here on CurrentThreadState must not touch the holder, whose members are destroyed
        // as soon as this body ends.
        tStateEnded = true;
    }
};

// The state of threads whose own state has already ended (code that runs during process exit).
const std::shared_ptr<ThreadState>& ExitingThreadState()
{
    // Allocated and never freed, so it stays valid while static destructors run.
    static auto* state = new std::shared_ptr<ThreadState>(std::make_shared<ThreadState>());
    return *state;
}
} // namespace

// The holder is built on a thread's first call and lasts until that thread exits. The flag has to
// be tested before the holder is reached, because a destroyed thread_local object must not be used
// again.
const std::shared_ptr<ThreadState>& CurrentThreadState()
{
    if (tStateEnded) {
        return ExitingThreadState();
    }
    thread_local ThreadStateHolder holder;
    return holder.state;
}

} // namespace kelo::win32::detail

namespace {

// INFINITE becomes INT64_MAX, which WaitFor also takes as the mark of an untimed wait. The
// milliseconds are widened before the multiplication so that a long time-out does not wrap in 32
// bits.
kelo::clock::Ticks Deadline(DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        return INT64_MAX;
    }
    return kelo::clock::InterruptNow() + static_cast<kelo::clock::Ticks>(milliseconds) * kelo::clock::kTicksPerMs;
}

// Runs every queued call of the calling thread, outside the wait lock, until none is left.
void RunApcs(std::unique_lock<std::mutex>& lock, ThreadState& self)
{
    while (!self.apcs.empty()) {
        // The call is moved out and removed from the queue before the lock is released, because it
        // may queue further calls or wait itself. Calls queued meanwhile are run by this same
        // loop.
        std::function<void()> apc = std::move(self.apcs.front());
        self.apcs.pop_front();
        lock.unlock();
        apc();
        lock.lock();
    }
}

// A timed wait's deadline, kept in the wait state from its first look that found nothing ready until it
// returns (wait lock held throughout).
class TimedWaitRecord {
public:
    // The iterator stays valid while other deadlines come and go, and erasing through it removes
    // just this entry even if another thread waits for an equal deadline.
    explicit TimedWaitRecord(kelo::clock::Ticks deadline) : entry_(Waits().timedWaits.insert(deadline)) {}
    ~TimedWaitRecord() { Waits().timedWaits.erase(entry_); }
    TimedWaitRecord(const TimedWaitRecord&) = delete;
    TimedWaitRecord& operator=(const TimedWaitRecord&) = delete;

private:
    std::multiset<kelo::clock::Ticks>::iterator entry_;
};

// Timers become signalled by time alone, so the wait looks again at least every millisecond.
template <class Ready>
bool WaitFor(std::unique_lock<std::mutex>& lock, kelo::clock::Ticks deadline, Ready ready)
{
    std::optional<TimedWaitRecord> record;
    for (;;) {
        // Readiness is tested before the deadline, so a time-out of 0 still gets one look, and an
        // object that is ready when the time runs out counts as a success.
        if (ready()) {
            return true;
        }
        if (kelo::clock::InterruptNow() >= deadline) {
            return false;
        }
        // Recorded once per wait, not once per pass, and never for an infinite wait. The record
        // goes when the function returns, while the caller still holds the lock.
        if (!record && deadline != INT64_MAX) {
            record.emplace(deadline);
        }
        Waits().changed.wait_for(lock, std::chrono::milliseconds(1));
    }
}

template <class T>
std::shared_ptr<T> Lookup(HANDLE handle)
{
    auto object = kelo::win32::detail::LookupHandleAs<T>(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

// Applies `change` to the object behind `handle` under the wait lock, then wakes the waiters.
template <class T, class Change>
BOOL ChangeObject(HANDLE handle, Change change)
{
    // The shared pointer keeps the object alive through the change even if the handle is closed
    // meanwhile. A handle to another kind of object fails here just like an unknown one, with
    // ERROR_INVALID_HANDLE.
    auto object = Lookup<T>(handle);
    if (object == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(Waits().lock);
        change(*object);
    }
    Waits().changed.notify_all();
    return TRUE;
}

} // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr && *name != 0) {
        SetLastError(ERROR_INVALID_PARAMETER); // named events are not part of the stand-in
        return nullptr;
    }
    return kelo::win32::detail::InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event)
{
    return ChangeObject<EventObject>(event, [](EventObject& e) { e.Set(true); });
}

BOOL ResetEvent(HANDLE event)
{
    return ChangeObject<EventObject>(event, [](EventObject& e) { e.Set(false); });
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initialOwner, LPCWSTR name)
{
    if (name != nullptr && *name != 0) {
        SetLastError(ERROR_INVALID_PARAMETER); // named mutexes are not part of the stand-in
        return nullptr;
    }
    auto mutex = std::make_shared<kelo::win32::detail::MutexObject>();
    // Acquired before the handle exists, so no other thread can take the mutex ahead of its
    // creator.
    if (initialOwner) {
        std::lock_guard<std::mutex> guard(Waits().lock);
        mutex->Acquire();
    }
    return kelo::win32::detail::InsertHandle(std::move(mutex));
}

BOOL ReleaseMutex(HANDLE mutex)
{
    auto object = Lookup<kelo::win32::detail::MutexObject>(mutex);
    if (object == nullptr) {
        return FALSE;
    }
    bool released = false;
    {
        std::lock_guard<std::mutex> guard(Waits().lock);
        released = object->Release();
    }
    if (!released) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    Waits().changed.notify_all();
    return TRUE;
}

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* security, BOOL manualReset, LPCWSTR name)
{
    if (name != nullptr && *name != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return kelo::win32::detail::InsertHandle(std::make_shared<TimerObject>(manualReset != FALSE));
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      LPVOID argument, BOOL resume)
{
    if (dueTime == nullptr || periodMs < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (completion != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // A negative due time is relative: -50000 given at interrupt time 1000000 makes due 1050000.
    // Zero counts as absolute. A period of 0 makes the timer fire once.
    const bool absolute = dueTime->QuadPart >= 0;
    const kelo::clock::Ticks due = absolute ? dueTime->QuadPart : kelo::clock::InterruptNow() - dueTime->QuadPart;
    const kelo::clock::Ticks period = static_cast<kelo::clock::Ticks>(periodMs) * kelo::clock::kTicksPerMs;
    return ChangeObject<TimerObject>(timer, [&](TimerObject& t) { t.Set(due, absolute, period); });
}

BOOL CancelWaitableTimer(HANDLE timer)
{
    return ChangeObject<TimerObject>(timer, [](TimerObject& t) { t.Cancel(); });
}

// The other wait functions and the alertable SleepEx come down to this one. It resolves the
// handles, waits until ready reports success, and acquires under the same hold of the lock, so no
// other thread can take an object between the look and the acquire. A count of 0 is accepted only
// for an alertable wait, which then ends by a queued call or the time-out.
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds, BOOL alertable)
{
    if (count > MAXIMUM_WAIT_OBJECTS || (count != 0 && objects == nullptr) || (count == 0 && !alertable)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holding shared pointers keeps the objects alive for the whole wait. One bad handle fails the
    // call before anything is acquired.
    std::vector<std::shared_ptr<Waitable>> waitables;
    for (DWORD i = 0; i < count; ++i) {
        auto object = Lookup<Waitable>(objects[i]);
        if (object == nullptr) {
            return WAIT_FAILED;
        }
        waitables.push_back(std::move(object));
    }
    const kelo::clock::Ticks deadline = Deadline(milliseconds);
    ThreadState& self = *CurrentThreadState();
    std::unique_lock<std::mutex> lock(Waits().lock);
    DWORD satisfied = WAIT_TIMEOUT;
    auto ready = [&] {
        if (count != 0 && waitAll) {
            bool all = true;
            for (const auto& w : waitables) {
                // IsSignalled stands first so that it runs for every object even after one was not
                // ready; due timers then fire on each look. Nothing is acquired until all are
                // ready, so a waiting thread does not hold part of the set.
                all = w->IsSignalled() && all;
            }
            if (all) {
                satisfied = WAIT_OBJECT_0;
                return true;
            }
        } else {
            // With several objects signalled, the lowest index wins.
            for (DWORD i = 0; i < count; ++i) {
                if (waitables[i]->IsSignalled()) {
                    satisfied = WAIT_OBJECT_0 + i;
                    return true;
                }
            }
        }
        // Tested last, so ready objects take precedence and the queued calls stay for a later
        // alertable wait.
        if (alertable && !self.apcs.empty()) {
            satisfied = WAIT_IO_COMPLETION;
            return true;
        }
        return false;
    };
    if (!WaitFor(lock, deadline, ready)) {
        return WAIT_TIMEOUT;
    }
    if (satisfied == WAIT_IO_COMPLETION) {
        // None of the objects is acquired on this path, so the caller has to wait again if it
        // still wants them.
        RunApcs(lock, self);
        return WAIT_IO_COMPLETION;
    }
    bool abandoned = false;
    for (DWORD i = 0; i < count; ++i) {
        if (waitAll || WAIT_OBJECT_0 + i == satisfied) {
            abandoned = waitables[i]->Acquire() || abandoned;
        }
    }
    // If the object at index 2 was an abandoned mutex, the result is WAIT_ABANDONED_0 + 2. A wait
    // for all has satisfied at WAIT_OBJECT_0, so one abandoned mutex among them gives plain
    // WAIT_ABANDONED_0.
    return abandoned ? satisfied + WAIT_ABANDONED_0 : satisfied;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForMultipleObjectsEx(count, objects, waitAll, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable)
{
    return WaitForMultipleObjectsEx(1, &object, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    return WaitForMultipleObjectsEx(1, &object, FALSE, milliseconds, FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable)
{
    if (!alertable) {
        std::unique_lock<std::mutex> lock(Waits().lock);
        // The predicate never holds, so only the deadline ends the sleep; with INFINITE it does
        // not end.
        WaitFor(lock, Deadline(milliseconds), [] { return false; });
        return 0;
    }
    const DWORD result = WaitForMultipleObjectsEx(0, nullptr, FALSE, milliseconds, TRUE);
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

// ---------------------------------------------------------------------------------------------- host side

namespace kelo::win32 {

// Counts only deadlines still ahead of the clock. With deadlines 100, 200 and 200 and the clock at
// 100 the result is 2: the first thread is already due, even if it has not yet woken to remove its
// entry.
size_t TimedWaiters()
{
    std::lock_guard<std::mutex> guard(Waits().lock);
    const auto& deadlines = Waits().timedWaits;
    return static_cast<size_t>(std::distance(deadlines.upper_bound(kelo::clock::InterruptNow()), deadlines.end()));
}

bool WaitForTimedWaiters(size_t count, std::chrono::milliseconds limit, const std::function<bool()>& stop)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (TimedWaiters() >= count) {
            return true;
        }
        if ((stop && stop()) || std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::unique_lock<std::mutex> lock(Waits().lock);
        Waits().changed.wait_for(lock, std::chrono::milliseconds(1));
    }
}

} // namespace kelo::win32

// ---------------------------------------------------------------------------------------------- critical sections
namespace {

// Recursive, so a thread may enter a section it already holds and must leave it as often as it
// entered. Sections do not use the wait lock.
struct SectionImpl {
    std::recursive_mutex mutex;
};

SectionImpl* Section(LPCRITICAL_SECTION section)
{
    return section == nullptr ? nullptr : static_cast<SectionImpl*>(section->Impl);
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    InitializeCriticalSectionAndSpinCount(section, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount)
{
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    section->Impl = new SectionImpl;
    // Stored only; entering a section does not read it.
    section->SpinCount = spinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    Section(section)->mutex.lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    return Section(section)->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    Section(section)->mutex.unlock();
}

// No thread may still hold the section, since destroying a locked mutex is undefined. It has to be
// initialized again before further use.
void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    delete Section(section);
    section->Impl = nullptr;
}
