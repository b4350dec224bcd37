// Last error and the handle table of the user-mode stand-in.
#include <map>
#include <mutex>

#include "kelo_win32_base.h"
#include "win32_handles.h"

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

struct HandleTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<kelo::win32::detail::KernelObject>> objects;
    uintptr_t next = 0x100;
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable; // lives to process exit: handles may be closed from static dtors
    return *table;
}

} // namespace

DWORD GetLastError()
{
    return tLastError;
}

void SetLastError(DWORD error)
{
    tLastError = error;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<kelo::win32::detail::KernelObject> object;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    return TRUE; // the object goes when its last user lets it go, outside the table's lock
}

namespace kelo::win32 {

size_t OpenHandleCount()
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.objects.size();
}

namespace detail {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const uintptr_t value = table.next;
    table.next += 4; // never reused, so a stale handle is always caught
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle)
{
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

} // namespace detail
} // namespace kelo::win32
