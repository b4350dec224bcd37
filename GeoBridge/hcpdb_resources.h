// The library's module and its built-in "HCPDB" resources (the five protocol tables, ids 130 to 134).
#pragma once

#include <cstddef>

#include <kelo_win32_types.h>

namespace geobridge {

constexpr const wchar_t* kHcpdbResourceType = L"HCPDB";
constexpr const wchar_t* kLibraryModuleName = L"GeoBridge.dll";

// The library's own module handle, with the table resources registered on first use.
HMODULE GetLibraryModule();

namespace detail {

struct sEmbeddedTable {
    unsigned short id;
    const unsigned char* data;
    size_t size;
};
extern const sEmbeddedTable kEmbeddedTables[];
extern const size_t kEmbeddedTableCount;

} // namespace detail
} // namespace geobridge
