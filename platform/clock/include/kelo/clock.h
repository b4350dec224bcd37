// The one clock of the stand-in: kernel time, timers, timed waits, Win32 system time and waitable timers all
// read it. In tests it is virtual and moves only when told; the demonstration program runs it on real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelo::clock {

// 100-nanosecond units since 1601-01-01 UTC (the scale of KeQuerySystemTime and FILETIME).
using Ticks = int64_t;
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

Ticks Now();
bool IsVirtual();
// Interrupt time: moves with Now() but is never set back; relative time-outs and relative timers run on it.
Ticks InterruptNow();

// Switch to virtual time starting at `start` (default: 2026-01-01 00:00:00 UTC), or back to real time.
void UseVirtual(Ticks start = 0);
void UseReal();

// Virtual mode only: move time forward and wake every timed waiter and listener.
void Advance(Ticks delta);
inline void AdvanceMs(int64_t ms) { Advance(ms * kTicksPerMs); }
// Virtual mode only: set the system time (Now()) back by `delta`, as a user changing the clock would;
// interrupt time stays. Wakes waiters and listeners like Advance.
void SetBack(Ticks delta);

// Counts every change of virtual time; a waiter that saw generation G and finds it changed rechecks.
uint64_t Generation();

// Listeners run (outside the clock's lock, on the advancing thread) after every Advance; timer queues use this.
using ListenerId = uint64_t;
ListenerId AddListener(std::function<void()> onAdvance);
void RemoveListener(ListenerId id);

// Waits on `cv` (with `lock` held, as std::condition_variable does) until `ready()` or the clock reaches
// `deadline` (Ticks, absolute; INT64_MAX = no time-out). Returns ready(). In virtual mode the wait polls
// the clock in short real slices so an Advance from another thread ends it without extra plumbing.
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline, Ready ready)
{
    for (;;) {
        if (ready()) {
            return true;
        }
        const Ticks now = Now();
        if (now >= deadline) {
            return ready();
        }
        if (IsVirtual() || deadline == INT64_MAX) {
            cv.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            cv.wait_for(lock, std::chrono::microseconds((deadline - now) / 10 + 1));
        }
    }
}

// RAII: a test's virtual clock, restored to what it was when the scope ends.
class VirtualScope {
public:
    explicit VirtualScope(Ticks start = 0);
    ~VirtualScope();
    VirtualScope(const VirtualScope&) = delete;
    VirtualScope& operator=(const VirtualScope&) = delete;

private:
    bool wasVirtual_;
};

} // namespace kelo::clock
