// The module's lock: the contended half.
#include "kelo/sim/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelo::sim {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

// Marks the lock contended and sleeps until a release finds it free.
void Lock::LockContended(uint32_t seen)
{
    if (seen != kContended) {
        seen = word_.exchange(kContended, std::memory_order_acquire);
    }
    while (seen != kFree) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
        seen = word_.exchange(kContended, std::memory_order_acquire);
    }
}

void Lock::WakeOne()
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace kelo::sim
