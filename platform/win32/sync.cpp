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

class EventObject : public kelo::win32::detail::KernelObject {
public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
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
    WaitState& waits = Waits();
    {
        std::lock_guard<std::mutex> guard(waits.lock);
        object->signalled_ = true;
    }
    waits.changed.notify_all();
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
    object->signalled_ = false;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<EventObject>> events;
    for (DWORD i = 0; i < count; ++i) {
        auto object = kelo::win32::detail::LookupHandleAs<EventObject>(objects[i]);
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
                if (!e->signalled_) {
                    return false;
                }
            }
            satisfied = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (events[i]->signalled_) {
                satisfied = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    if (!kelo::clock::WaitUntil(lock, waits.changed, Deadline(milliseconds), ready)) {
        return WAIT_TIMEOUT;
    }
    // Auto-reset events are consumed by the wait that they satisfy.
    for (DWORD i = 0; i < count; ++i) {
        if ((waitAll || WAIT_OBJECT_0 + i == satisfied) && !events[i]->manualReset_) {
            events[i]->signalled_ = false;
        }
    }
    return satisfied;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}
