// The module's timed-action thread.
#include "kelo/sim/scheduler.h"

#include <climits>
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
    std::lock_guard<std::mutex> lock(mutex_);
    const bool due = !stop_ && !actions_.empty() && actions_.begin()->first.first <= kelo::clock::Now();
    if (due && !running_) {
        ++changes_;
        cv_.notify_all();
    }
    return running_ || due;
}

void Scheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        actions_.clear();
    }
    cv_.notify_all();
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
    std::lock_guard<std::mutex> lock(mutex_);
    const Id id = nextId_++;
    if (stop_) {
        return id;
    }
    if (spareActions_.empty()) {
        actions_.emplace(std::make_pair(when, id), std::move(action));
    } else {
        Actions::node_type a = std::move(spareActions_.back());
        spareActions_.pop_back();
        a.key() = std::make_pair(when, id);
        a.mapped() = std::move(action);
        actions_.insert(actions_.end(), std::move(a));
    }
    ++changes_;
    return id;
}

void Scheduler::Remove(Actions::iterator action)
{
    constexpr size_t kSpareMax = 64;
    if (spareActions_.size() < kSpareMax) {
        spareActions_.push_back(actions_.extract(action));
        spareActions_.back().mapped() = nullptr;
    } else {
        actions_.erase(action);
    }
}

// Only a thread that sleeps and has not been told since it last looked is notified: the batch of actions a
// caller queues before the thread runs costs one notification, not one each.
void Scheduler::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting_ || told_) {
            return;
        }
        told_ = true;
    }
    cv_.notify_all();
}

bool Scheduler::Changed(uint64_t seen)
{
    told_ = false;
    return stop_ || changes_ != seen;
}

bool Scheduler::Cancel(Id id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = actions_.begin(); it != actions_.end(); ++it) {
        if (it->first.second == id) {
            Remove(it);
            return true;
        }
    }
    return false;
}

size_t Scheduler::Pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_.size();
}

uint64_t Scheduler::Sleeps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

void Scheduler::Run()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const uint64_t seen = changes_;
        ++sleeps_;
        const kelo::clock::Ticks deadline = actions_.empty() ? INT64_MAX : actions_.begin()->first.first;
        waiting_ = true;
        kelo::clock::WaitUntil(lock, cv_, deadline, [&] { return Changed(seen); });
        waiting_ = false;
        // Run every action that is due, one at a time and without the lock, in time order. The thread stays
        // busy from the first to the last, so Settle is told once, when it has run them all.
        bool ran = false;
        while (!stop_ && !actions_.empty() && actions_.begin()->first.first <= kelo::clock::Now()) {
            auto it = actions_.begin();
            std::function<void()> action = std::move(it->second);
            current_ = it->first.second;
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
