// Modules and the resource data built into them, looked up by type and id as the platform does.
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelo_win32_base.h"
#include "kelo_win32_resource.h"

struct KeloResourceData {
    const void* data = nullptr;
    DWORD size = 0;
};

struct KeloResource {
    KeloResourceData data;
};

struct KeloModule {
    std::wstring name;
    // Type name (upper-cased, or "#<id>" for an integer type) to resource id to resource.
    std::map<std::wstring, std::map<WORD, std::unique_ptr<KeloResource>>> resources;
};

namespace {

struct ModuleTable {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<KeloModule>> modules;
};

ModuleTable& Modules()
{
    static ModuleTable* table = new ModuleTable; // modules live to process exit, as loaded images do
    return *table;
}

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return text;
}

std::wstring TypeKey(LPCWSTR type)
{
    if (IS_INTRESOURCE(type)) {
        return L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(type));
    }
    return Upper(type);
}

} // namespace

namespace kelo::win32 {

HMODULE RegisterModule(const std::wstring& name)
{
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto& slot = table.modules[Upper(name)];
    if (slot == nullptr) {
        slot = std::make_unique<KeloModule>();
        slot->name = name;
    }
    return slot.get();
}

void AddResource(HMODULE module, const std::wstring& type, WORD id, const void* data, DWORD size)
{
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto& slot = module->resources[Upper(type)][id];
    slot = std::make_unique<KeloResource>();
    slot->data.data = data;
    slot->data.size = size;
}

} // namespace kelo::win32

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    if (module == nullptr || name == nullptr || type == nullptr || !IS_INTRESOURCE(name)) {
        SetLastError(module == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto byType = module->resources.find(TypeKey(type));
    if (byType == module->resources.end()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto byId = byType->second.find(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
    if (byId == byType->second.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return byId->second.get();
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    if (resource == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return &resource->data;
}

LPVOID LockResource(HGLOBAL data)
{
    return data == nullptr ? nullptr : const_cast<void*>(data->data);
}

DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    if (resource == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return resource->data.size;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND); // the stand-in has no executable image
        return nullptr;
    }
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.modules.find(Upper(moduleName));
    if (it == table.modules.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return it->second.get();
}
