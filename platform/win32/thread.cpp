// Threads and asynchronous procedure calls. A thread created here ends its stand-in state (queued calls
// dropped, owned mutexes abandoned) before its handle is signalled.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelo_win32_base.h"
#include "kelo_win32_thread.h"
#include "win32_handles.h"

namespace {

using kelo::win32::detail::ThreadState;

std::atomic<DWORD> gNextThreadId{0x1000};

// A thread gets its number when it first asks and keeps it for life. The first to ask gets 0x1000,
// the next 0x1004; these are not the system's own thread ids.
DWORD CurrentId()
{
    thread_local DWORD id = gNextThreadId.fetch_add(4);
    return id;
}

class ThreadObject : public kelo::win32::detail::Waitable {
public:
    bool IsSignalled() override { return exited_; }
    std::shared_ptr<ThreadState> state; // set by the thread before the creator returns; guarded by the wait lock
    DWORD id = 0;
    DWORD exitCode = STILL_ACTIVE;      // guarded by the wait lock
    // Call with the wait lock held, so that a waiter that sees the thread as exited also sees its
    // exit code. Nothing resets exited_, so the handle stays signalled for every later wait.
    void MarkExited(DWORD code)
    {
        exitCode = code;
        exited_ = true;
    }

private:
    bool exited_ = false;
};

// Passed by value to the new thread, whose shared pointer keeps the ThreadObject alive even if the
// creator closes the handle early.
struct StartBlock {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

void RunThread(StartBlock block)
{
    const DWORD code = block.start(block.parameter);
    // Has to come before MarkExited: whoever sees the handle signalled then finds the thread's
    // mutexes already abandoned and QueueUserAPC refused.
    kelo::win32::detail::EndCurrentThread();
    {
        std::lock_guard<std::mutex> guard(kelo::win32::detail::WaitLock());
        block.thread->MarkExited(code);
    }
    kelo::win32::detail::NotifyWaiters();
}

} // namespace

HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId)
{
    if (start == nullptr || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    std::mutex started;
    std::condition_variable startedCv;
    bool ready = false;
    // The lambda refers to the creator's locals but holds its own copy of the block, which is all
    // it uses once the creator has been released.
    std::thread([&, block = StartBlock{object, start, parameter}]() mutable {
        {
            std::lock_guard<std::mutex> guard(kelo::win32::detail::WaitLock());
            block.thread->state = kelo::win32::detail::CurrentThreadState();
            block.thread->id = CurrentId();
        }
        {
            std::lock_guard<std::mutex> guard(started);
            ready = true;
            startedCv.notify_all(); // the creator's locals are not touched after this
        }
        RunThread(std::move(block));
    }).detach();
    {
        std::unique_lock<std::mutex> lock(started);
        // Waiting here means state and id are filled in before the handle is handed out, so
        // QueueUserAPC works directly after CreateThread. The predicate covers a thread that
        // reported before the wait began.
        startedCv.wait(lock, [&] { return ready; });
    }
    if (threadId != nullptr) {
        std::lock_guard<std::mutex> guard(kelo::win32::detail::WaitLock());
        *threadId = object->id;
    }
    return kelo::win32::detail::InsertHandle(std::move(object));
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    auto object = kelo::win32::detail::LookupHandleAs<ThreadObject>(thread);
    if (object == nullptr || exitCode == nullptr) {
        // A bad handle is reported ahead of a null pointer when both are wrong.
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(kelo::win32::detail::WaitLock());
    *exitCode = object->exitCode;
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    return CurrentId();
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data)
{
    auto object = kelo::win32::detail::LookupHandleAs<ThreadObject>(thread);
    if (object == nullptr || function == nullptr) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::shared_ptr<ThreadState> state;
    {
        // The lock is held just for the copy, because QueueApc takes the same non-recursive lock
        // itself.
        std::lock_guard<std::mutex> guard(kelo::win32::detail::WaitLock());
        state = object->state;
    }
    // Fails once the thread has ended its state, even if its handle is not signalled yet. A queued
    // call runs only when the target makes an alertable wait.
    if (!kelo::win32::detail::QueueApc(state, [function, data] { function(data); })) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return 1;
}
