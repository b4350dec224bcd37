// The module's own lock: the host side's futex lock (every transfer takes the function's and the scheduler's
// locks several times, where a pthread mutex costs several times as much). The module's locks come and go
// with its functions, so the thread sanitizer is told as each one goes.
#pragma once

#include "kelo/futex_lock.h"

namespace kelo::sim {

class Lock : public kelo::FutexLock {
public:
    Lock() = default;
    ~Lock() { AnnounceDestroyed(); }
};

} // namespace kelo::sim
