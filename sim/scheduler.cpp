// The module's timed-action thread.
#include "kelo/sim/scheduler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

#include "kelo/kernel_host.h"

namespace kelo::sim {

// The kernel stand-in's Settle waits while an action runs or is due.
Scheduler::Scheduler() : thread_([this] { Run(); })
{
    kelo::kernel::AddSettleProbe(this, [this] { return Busy(); });
}

Scheduler::~Scheduler()
{
    Stop();
    kelo::kernel::RemoveSettleProbe(this);
}

// A due action found here wakes the thread at once rather than at its next look at the clock.
bool Scheduler::Busy()
{
    std::lock_guard<Lock> lock(mutex_);
    const bool due = !stop_ && !actions_.empty() && actions_.front().when <= kelo::clock::Now();
    if (due && !running_) {
        ++changes_;
        Ring();
    }
    return running_ || due;
}

void Scheduler::Stop()
{
    {
        std::lock_guard<Lock> lock(mutex_);
        stop_ = true;
        actions_.clear();
    }
    Ring();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

Scheduler::Id Scheduler::At(kelo::clock::Ticks when, std::function<void()> action)
{
    const Id id = Queue(when, std::move(action));
    Wake();
    return id;
}

Scheduler::Id Scheduler::Queue(kelo::clock::Ticks when, std::function<void()> action)
{
    std::lock_guard<Lock> lock(mutex_);
    const Id id = nextId_++;
    if (stop_) {
        return id;
    }
    // Ids grow, so among actions due at the same time a new one goes last; most go at the end.
    auto at = actions_.end();
    if (!actions_.empty() && actions_.back().when > when) {
        at = std::upper_bound(actions_.begin(), actions_.end(), when,
                              [](kelo::clock::Ticks t, const Action& a) { return t < a.when; });
    }
    actions_.insert(at, Action{when, id, std::move(action)});
    ++changes_;
    // The next Wake notifies without taking the lock again: the change it announces is made here, under it.
    if (waiting_ && !told_) {
        told_ = true;
        wakeDue_.store(true, std::memory_order_release);
    }
    return id;
}

void Scheduler::Remove(Actions::iterator action)
{
    actions_.erase(action);
}

// Only a thread that sleeps and has not been told since it last looked is notified: the batch of actions a
// caller queues before the thread runs costs one notification, not one each.
void Scheduler::Wake()
{
    if (wakeDue_.exchange(false, std::memory_order_acq_rel)) {
        Ring();
    }
}

// The thread sleeps on the bell's word, read under the lock after it found nothing changed: a change made
// under the lock after that read rings the bell, so the sleep ends at once or is woken.
void Scheduler::Ring()
{
    bell_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Until a change or the deadline; on a virtual clock (or without a deadline) it looks at the clock every
// millisecond, as an advance rings no bell.
void Scheduler::SleepUntil(std::unique_lock<Lock>& lock, kelo::clock::Ticks deadline, uint64_t seen)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
    for (;;) {
        if (Changed(seen)) {
            return;
        }
        const kelo::clock::Ticks now = kelo::clock::Now();
        if (now >= deadline) {
            Changed(seen);
            return;
        }
        long long us = 1000;
        if (!kelo::clock::IsVirtual() && deadline != INT64_MAX) {
            us = (deadline - now) / 10 + 1;
        }
        const struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
        const uint32_t bell = bell_.load(std::memory_order_acquire);
        lock.unlock();
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAIT_PRIVATE, bell, &ts, nullptr, 0);
        lock.lock();
    }
}

bool Scheduler::Changed(uint64_t seen)
{
    told_ = false;
    return stop_ || changes_ != seen;
}

bool Scheduler::Cancel(Id id)
{
    std::lock_guard<Lock> lock(mutex_);
    for (auto it = actions_.begin(); it != actions_.end(); ++it) {
        if (it->id == id) {
            Remove(it);
            return true;
        }
    }
    return false;
}

size_t Scheduler::Pending() const
{
    std::lock_guard<Lock> lock(mutex_);
    return actions_.size();
}

uint64_t Scheduler::Sleeps() const
{
    std::lock_guard<Lock> lock(mutex_);
    return sleeps_;
}

void Scheduler::Run()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    std::unique_lock<Lock> lock(mutex_);
    while (!stop_) {
        const uint64_t seen = changes_;
        ++sleeps_;
        const kelo::clock::Ticks deadline = actions_.empty() ? INT64_MAX : actions_.front().when;
        waiting_ = true;
        SleepUntil(lock, deadline, seen);
        waiting_ = false;
        // Run every action that is due, one at a time and without the lock, in time order. The thread stays
        // busy from the first to the last, so Settle is told once, when it has run them all.
        bool ran = false;
        while (!stop_ && !actions_.empty() && actions_.front().when <= kelo::clock::Now()) {
            auto it = actions_.begin();
            std::function<void()> action = std::move(it->fn);
            current_ = it->id;
            Remove(it);
            running_ = true;
            lock.unlock();
            action();
            lock.lock();
            ran = true;
        }
        if (ran) {
            running_ = false;
            lock.unlock();
            kelo::kernel::SettleProbeChanged();
            lock.lock();
        }
    }
}

} // namespace kelo::sim
