// The module's own thread: runs timed device actions (delayed completions) on the stand-in's clock, so a
// scripted delay costs virtual time only. Actions due at the same time run in the order they were added.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kelo/clock.h"
#include "kelo/sim/lock.h"

namespace kelo::sim {

class Scheduler {
public:
    using Id = uint64_t;

    Scheduler();
    ~Scheduler();  // drops pending actions and joins the thread
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs action on the scheduler's thread once the clock reaches `when`.
    Id At(kelo::clock::Ticks when, std::function<void()> action);
    // As At, but the thread is told only by the next Wake: a caller holding a lock the action takes queues
    // under it and wakes after releasing it, so the woken thread does not block on that lock at once.
    Id Queue(kelo::clock::Ticks when, std::function<void()> action);
    void Wake();
    Id After(int64_t ms, std::function<void()> action) { return At(kelo::clock::Now() + ms * kelo::clock::kTicksPerMs, std::move(action)); }
    // True when the action was removed before it ran.
    bool Cancel(Id id);
    // The id of the action now running; asked by that action, on the scheduler's thread. An action can tell
    // by it whether it is still the one its owner expects.
    Id Running() const { return current_; }
    // Number of actions not yet run.
    size_t Pending() const;
    // Times the thread has gone to sleep with nothing left to run: each later action it runs cost a wake-up.
    uint64_t Sleeps() const;
    // Drops pending actions and ends the thread (after the running action); later At calls never run.
    void Stop();

private:
    void Run();
    bool Busy();  // an action runs or is due
    bool Changed(uint64_t seen);  // lock held; the thread's look: clears the told mark, true on a change

    void Ring();  // wakes the thread after a change made under the lock
    void SleepUntil(std::unique_lock<Lock>& lock, kelo::clock::Ticks deadline, uint64_t seen);

    mutable Lock mutex_;
    std::atomic<uint32_t> bell_{0};  // rung for every change the thread must look at; it sleeps on it
    struct Action {
        kelo::clock::Ticks when;
        Id id;
        std::function<void()> fn;
    };
    // In time order, then in the order they were added; a vector that keeps its room, so queueing costs no
    // allocation (the few pending actions move when one ahead of them goes).
    using Actions = std::vector<Action>;
    void Remove(Actions::iterator action);  // lock held
    // Actions are kept by time alone: a cancel, which is rare, walks the few pending ones.
    Actions actions_;
    Id nextId_ = 1;
    uint64_t changes_ = 0;
    uint64_t sleeps_ = 0;
    bool stop_ = false;
    bool running_ = false;
    Id current_ = 0;  // the scheduler's thread alone writes and reads it
    bool waiting_ = false;  // the thread waits for a change (or a due time)
    bool told_ = false;     // a Wake has notified it since it last looked, or a Queue asked the next Wake to
    std::atomic<bool> wakeDue_{false};  // a Queue found the thread asleep: the next Wake notifies it
    std::thread thread_;
};

} // namespace kelo::sim
