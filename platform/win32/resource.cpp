// Modules and the resource data built into them, looked up by type and id as the platform does, and
// dynamic libraries loaded by path over the host's dynamic loader.
#include <cwctype>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelo_win32_base.h"
#include "kelo_win32_file.h"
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
    void* image = nullptr; // the host loader's handle of a loaded library
    unsigned loads = 0;
    // Type name (upper-cased, or "#<id>" for an integer type) to resource id to resource.
    std::map<std::wstring, std::map<WORD, std::unique_ptr<KeloResource>>> resources;
};

namespace {

struct ModuleTable {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<KeloModule>> modules;
    std::map<void*, std::unique_ptr<KeloModule>> libraries; // by the host loader's handle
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

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = kelo::win32::HostPath(fileName);
    if (path.empty() || path.front() != '/') {
        SetLastError(ERROR_MOD_NOT_FOUND); // never searched for: only an absolute path names a library
        return nullptr;
    }
    // The file is looked at first: the host loader would hand out an image of that name even after the file
    // went, which the platform's loader (whose loaded files cannot be removed) never meets.
    if (GetFileAttributesW(fileName) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* image = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto& slot = table.libraries[image];
    if (slot == nullptr) {
        slot = std::make_unique<KeloModule>();
        slot->name = fileName;
        slot->image = image;
    } else {
        ::dlclose(image); // the loader counted this load as well; the module's own count stands for it
    }
    ++slot->loads;
    SetLastError(ERROR_SUCCESS);
    return slot.get();
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (module == nullptr || procName == nullptr || module->image == nullptr) {
        SetLastError(module == nullptr || module->image == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* symbol = ::dlsym(module->image, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    void* image = nullptr;
    {
        ModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.libraries.begin();
        while (it != table.libraries.end() && it->second.get() != module) {
            ++it;
        }
        if (it == table.libraries.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--module->loads == 0) {
            image = module->image;
            table.libraries.erase(it);
        }
    }
    if (image != nullptr) {
        ::dlclose(image); // outside the lock: the library's static destructors may use the stand-in
    }
    return TRUE;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module)
{
    constexpr DWORD kSupported = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    Dl_info info{};
    if (module == nullptr || flags != kSupported || moduleNameOrAddress == nullptr ||
        ::dladdr(moduleNameOrAddress, &info) == 0 || info.dli_fname == nullptr) {
        SetLastError(module == nullptr || flags != kSupported ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = nullptr;
    void* image = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    {
        ModuleTable& table = Modules();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = image == nullptr ? table.libraries.end() : table.libraries.find(image);
        if (it != table.libraries.end()) {
            *module = it->second.get();
        }
    }
    if (image != nullptr) {
        ::dlclose(image); // the look-up's own count
    }
    if (*module == nullptr) {
        const std::string name(info.dli_fname);
        *module = kelo::win32::RegisterModule(std::wstring(name.begin(), name.end()));
    }
    return TRUE;
}

namespace kelo::win32 {

size_t LoadedLibraryCount()
{
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.libraries.size();
}

unsigned LibraryLoadCount(HMODULE module)
{
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& [image, loaded] : table.libraries) {
        if (loaded.get() == module) {
            return loaded->loads;
        }
    }
    return 0;
}

} // namespace kelo::win32
