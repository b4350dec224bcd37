// The host side's own lock, shared by the kernel stand-in and the simulated module: a futex word, taken and
// released with one atomic instruction each when nobody waits (a library mutex costs several times that); a
// contended one sleeps on the word. The thread sanitizer sees it as a mutex, lock order included.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define KELO_FUTEX_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELO_FUTEX_TSAN_LOCKS 1
#endif
#endif
#if defined(KELO_FUTEX_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#define KELO_FUTEX_TSAN(call) call
#else
#define KELO_FUTEX_TSAN(call) ((void)0)
#endif

namespace kelo {

class FutexLock {
public:
    FutexLock() { KELO_FUTEX_TSAN(__tsan_mutex_create(this, 0)); }
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    void lock()
    {
        KELO_FUTEX_TSAN(__tsan_mutex_pre_lock(this, 0));
        uint32_t seen = kFree;
        if (!word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            LockContended(seen);
        }
        KELO_FUTEX_TSAN(__tsan_mutex_post_lock(this, 0, 0));
    }
    void unlock()
    {
        KELO_FUTEX_TSAN(__tsan_mutex_pre_unlock(this, 0));
        if (word_.exchange(kFree, std::memory_order_release) == kContended) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
        KELO_FUTEX_TSAN(__tsan_mutex_post_unlock(this, 0));
    }

protected:
    // For a lock whose memory is reused (one in an object that comes and goes): the sanitizer forgets it.
    void AnnounceDestroyed() { KELO_FUTEX_TSAN(__tsan_mutex_destroy(this, 0)); }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kContended = 2;  // held, and a thread may sleep on it
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

    // Marks the lock contended and sleeps until a release finds it free.
    void LockContended(uint32_t seen)
    {
        if (seen != kContended) {
            seen = word_.exchange(kContended, std::memory_order_acquire);
        }
        while (seen != kFree) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
            seen = word_.exchange(kContended, std::memory_order_acquire);
        }
    }

    std::atomic<uint32_t> word_{kFree};
};

} // namespace kelo
