// Registers the library's module and its built-in table resources with the platform.
#include "hcpdb_resources.h"

#include <kelo_win32_resource.h>

namespace geobridge {

HMODULE GetLibraryModule()
{
    static HMODULE module = [] {
        HMODULE m = kelo::win32::RegisterModule(kLibraryModuleName);
        for (size_t i = 0; i < detail::kEmbeddedTableCount; ++i) {
            const auto& table = detail::kEmbeddedTables[i];
            kelo::win32::AddResource(m, kHcpdbResourceType, table.id, table.data, static_cast<DWORD>(table.size));
        }
        return m;
    }();
    return module;
}

} // namespace geobridge
