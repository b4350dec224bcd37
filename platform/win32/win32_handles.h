// Private to the stand-in: the objects behind handles and the table that maps handles to them.
#pragma once

#include <memory>

#include "kelo_win32_types.h"

namespace kelo::win32::detail {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

} // namespace kelo::win32::detail
