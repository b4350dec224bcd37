// The module's own lock: a futex word, taken and released with one atomic instruction each when nobody
// waits. Every transfer takes the function's and the scheduler's locks several times, where a pthread mutex
// costs several times as much. Thread-sanitizer builds are told of each acquire and release.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define KELO_SIM_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELO_SIM_TSAN_LOCKS 1
#endif
#endif
#if defined(KELO_SIM_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#define KELO_SIM_TSAN(call) call
#else
#define KELO_SIM_TSAN(call) ((void)0)
#endif

namespace kelo::sim {

class Lock {
public:
    Lock() { KELO_SIM_TSAN(__tsan_mutex_create(this, 0)); }
    ~Lock() { KELO_SIM_TSAN(__tsan_mutex_destroy(this, 0)); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock()
    {
        KELO_SIM_TSAN(__tsan_mutex_pre_lock(this, 0));
        uint32_t seen = kFree;
        if (!word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            LockContended(seen);
        }
        KELO_SIM_TSAN(__tsan_mutex_post_lock(this, 0, 0));
    }
    void unlock()
    {
        KELO_SIM_TSAN(__tsan_mutex_pre_unlock(this, 0));
        if (word_.exchange(kFree, std::memory_order_release) == kContended) {
            WakeOne();
        }
        KELO_SIM_TSAN(__tsan_mutex_post_unlock(this, 0));
    }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kContended = 2;  // held, and a thread may sleep on it
    void LockContended(uint32_t seen);
    void WakeOne();
    std::atomic<uint32_t> word_{kFree};
};

} // namespace kelo::sim
