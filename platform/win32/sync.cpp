// Events and waits. All waitable objects share one lock and condition, so a multi-object wait sees every
// change; time-outs run on the stand-in's clock.
#include <condition_variable>
#include <mutex>
#include <vector>

#include <kelo/clock.h>

#include "kelo_win32_base.h"
#include "kelo_win32_sync.h"
#include "win32_handles.h"

namespace {

struct WaitState {
    std::mutex lock;
    std::condition_variable changed;
};

WaitState& Waits()
{
    static WaitState* state = new WaitState; // outlives every object that may signal at exit
    return *state;
}

class EventObject : public kelo::win32::detail::Waitable {
public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    bool IsSignalled() const override { return signalled_; }
    void Acquire() override
    {
        if (!manualReset_) {
            signalled_ = false;
        }
    }
    void Set(bool signalled) { signalled_ = signalled; }

private:
    bool manualReset_;
    bool signalled_; // guarded by the wait lock
};

kelo::clock::Ticks Deadline(DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        return INT64_MAX;
    }
    return kelo::clock::Now() + static_cast<kelo::clock::Ticks>(milliseconds) * kelo::clock::kTicksPerMs;
}

} // namespace

namespace kelo::win32::detail {

std::mutex& WaitLock()
{
    return Waits().lock;
}

void NotifyWaiters()
{
    Waits().changed.notify_all();
}

} // namespace kelo::win32::detail

HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr && *name != 0) {
        SetLastError(ERROR_INVALID_PARAMETER); // named events are not part of the stand-in
        return nullptr;
    }
    return kelo::win32::detail::InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event)
{
    auto object = kelo::win32::detail::LookupHandleAs<EventObject>(event);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(Waits().lock);
        object->Set(true);
    }
    Waits().changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    auto object = kelo::win32::detail::LookupHandleAs<EventObject>(event);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Waits().lock);
    object->Set(false);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<kelo::win32::detail::Waitable>> events;
    for (DWORD i = 0; i < count; ++i) {
        auto object = kelo::win32::detail::LookupHandleAs<kelo::win32::detail::Waitable>(objects[i]);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        events.push_back(std::move(object));
    }
    WaitState& waits = Waits();
    std::unique_lock<std::mutex> lock(waits.lock);
    DWORD satisfied = WAIT_TIMEOUT;
    auto ready = [&] {
        if (waitAll) {
            for (const auto& e : events) {
                if (!e->IsSignalled()) {
                    return false;
                }
            }
            satisfied = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (events[i]->IsSignalled()) {
                satisfied = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    if (!kelo::clock::WaitUntil(lock, waits.changed, Deadline(milliseconds), ready)) {
        return WAIT_TIMEOUT;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (waitAll || WAIT_OBJECT_0 + i == satisfied) {
            events[i]->Acquire();
        }
    }
    return satisfied;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}
