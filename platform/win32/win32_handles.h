// Private to the stand-in: the objects behind handles and the table that maps handles to them.
#pragma once

#include <memory>
#include <mutex>

#include "kelo_win32_types.h"

namespace kelo::win32::detail {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// An object that WaitForSingleObject and WaitForMultipleObjects accept. Its state changes under WaitLock(),
// and whoever signals it calls NotifyWaiters() afterwards.
class Waitable : public KernelObject {
public:
    virtual bool IsSignalled() const = 0; // WaitLock() held
    virtual void Acquire() {}             // a wait it satisfied takes it (an auto-reset event resets); WaitLock() held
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

} // namespace kelo::win32::detail
