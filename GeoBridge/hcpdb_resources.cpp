// Registers the library's module and its built-in table resources with the platform.
#include "hcpdb_resources.h"

#include <kelo_win32_resource.h>

namespace geobridge {

HMODULE GetLibraryModule()
{
    static HMODULE module = [] {
        // The tables belong to the image this code is part of, and go with it when it is unloaded.
        HMODULE m = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&GetLibraryModule), &m)) {
            m = kelo::win32::RegisterModule(kLibraryModuleName);
        }
        for (size_t i = 0; i < detail::kEmbeddedTableCount; ++i) {
            const auto& table = detail::kEmbeddedTables[i];
            kelo::win32::AddResource(m, kHcpdbResourceType, table.id, table.data, static_cast<DWORD>(table.size));
        }
        return m;
    }();
    return module;
}

} // namespace geobridge
