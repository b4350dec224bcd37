// Private to the stand-in: the objects behind handles, the table that maps handles to them, and the per-thread
// state (asynchronous procedure calls, owned mutexes) that alertable waits serve.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kelo_win32_types.h"

namespace kelo::win32::detail {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// An object that the waits accept. Its state changes under WaitLock(), and whoever signals it calls
// NotifyWaiters() afterwards. Both operations run on the waiting thread with WaitLock() held.
class Waitable : public KernelObject {
public:
    virtual bool IsSignalled() = 0;
    // A wait it satisfied takes it (an auto-reset event resets, a mutex is owned); true when it was abandoned.
    virtual bool Acquire() { return false; }
};

std::mutex& WaitLock();
void NotifyWaiters();

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

class MutexObject;

// One thread as the stand-in knows it: its queue of asynchronous procedure calls (run only in its alertable
// waits, first queued first run) and the mutexes it owns (abandoned when it ends). Fields under WaitLock().
struct ThreadState {
    std::deque<std::function<void()>> apcs;
    std::vector<std::weak_ptr<MutexObject>> ownedMutexes;
    bool ended = false;
};

// The calling thread's state, created on first use for any thread.
const std::shared_ptr<ThreadState>& CurrentThreadState();
// Queues `apc` for the thread; false when the thread has ended (the call is dropped).
bool QueueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> apc);
// Marks the calling thread ended: its queued calls are dropped and its mutexes abandoned.
void EndCurrentThread();

} // namespace kelo::win32::detail
