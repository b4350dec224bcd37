// Device plug-ins: loading with all exports bound, the scan of the protected plug-in folder, the device
// registry that owns the plug-ins, and the hardware ids of the interface kinds the core accepts.
#include "device_plugins.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "text_utils.h"

namespace geobridge {
namespace {

constexpr uint32_t kInterfaceKinds = 6; // kinds 0 to 5 name USB interfaces; kind 6 is the boot-mode id
constexpr int32_t kBootKind = 6;

template <class Function>
bool Bind(HMODULE module, const char* name, Function* out)
{
    // Through the generic function type, as every caller of GetProcAddress converts its result.
    *out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return *out != nullptr;
}

bool BindAll(sDevicePlugin& plugin)
{
    HMODULE m = plugin.module;
    return Bind(m, "GetManufacturer", &plugin.GetManufacturer) && Bind(m, "GetDeviceCount", &plugin.GetDeviceCount) &&
           Bind(m, "GetDeviceMainID", &plugin.GetDeviceMainID) && Bind(m, "GetDeviceBootID", &plugin.GetDeviceBootID) &&
           Bind(m, "GetInterfaceIndex", &plugin.GetInterfaceIndex) &&
           Bind(m, "GetFeatureCount", &plugin.GetFeatureCount) && Bind(m, "GetFeature", &plugin.GetFeature) &&
           Bind(m, "GetImageStore", &plugin.GetImageStore) && Bind(m, "GetImageInfo", &plugin.GetImageInfo) &&
           Bind(m, "GetImageBootCompatibility", &plugin.GetImageBootCompatibility) &&
           Bind(m, "MapVersionInfo", &plugin.MapVersionInfo);
}

std::string UsbIdText(uint16_t vendorId, uint16_t productId)
{
    char text[32];
    std::snprintf(text, sizeof(text), "vid_%04x&pid_%04x", vendorId, productId);
    return text;
}

std::string InterfaceIdText(uint16_t vendorId, uint16_t productId, uint32_t interfaceNumber)
{
    char text[48];
    std::snprintf(text, sizeof(text), "&mi_%02u", interfaceNumber);
    return UsbIdText(vendorId, productId) + text;
}

// The plug-in's image store as a lower-case folder ending in "\"; empty when unusable.
std::wstring ReadImageStore(sDevicePlugin& plugin, uint32_t device)
{
    // One unit more than the plug-in is told, kept zero: a plug-in that fills all it was given is still
    // terminated.
    std::vector<wchar_t> buffer(kImageStoreUnits + 1, L'\0');
    if (plugin.GetImageStore(device, kImageStoreUnits, buffer.data()) != 0 || buffer[0] == L'\0') {
        return {};
    }
    buffer[kImageStoreUnits] = L'\0';
    const DWORD attributes = GetFileAttributesW(buffer.data());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {};
    }
    std::wstring store = ToLower(buffer.data());
    while (!store.empty() && IsWhiteSpace(store.back())) {
        store.pop_back();
    }
    if (store.empty() || store.back() != L'\\') {
        store += L'\\';
    }
    return store;
}

// Device `index` of the plug-in, or false when any of its ids or its image store cannot be read.
bool ReadDevice(sDevicePlugin& plugin, uint32_t index, sDeviceEntry* entry)
{
    if (plugin.GetDeviceMainID(index, &entry->mainVendorId, &entry->mainProductId) != 0 ||
        plugin.GetDeviceBootID(index, &entry->bootVendorId, &entry->bootProductId) != 0) {
        return false;
    }
    for (uint32_t kind = 0; kind < kInterfaceKinds; ++kind) {
        uint32_t interfaceNumber = kNoInterface;
        if (plugin.GetInterfaceIndex(index, kind, &interfaceNumber) == 0 && interfaceNumber != kNoInterface) {
            entry->hardwareIds[static_cast<int32_t>(kind)] =
                InterfaceIdText(entry->mainVendorId, entry->mainProductId, interfaceNumber);
        }
    }
    entry->hardwareIds[kBootKind] = UsbIdText(entry->bootVendorId, entry->bootProductId);
    entry->imageStore = ReadImageStore(plugin, index);
    if (entry->imageStore.empty()) {
        return false;
    }
    entry->deviceIndex = static_cast<int32_t>(index);
    entry->plugin = &plugin;
    return true;
}

// "X:\..." or "\\server\...": a folder that does not depend on the current folder.
bool IsAbsoluteFolder(const std::wstring& folder)
{
    const bool drive = folder.size() >= 3 && folder[1] == L':' && folder[2] == L'\\';
    return drive || folder.rfind(L"\\\\", 0) == 0;
}

} // namespace

bool sDevicePlugin::Load(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0') {
        return false;
    }
    Unload();
    owned = 1;
    module = LoadLibraryW(path);
    if (module == nullptr || !BindAll(*this)) {
        Unload();
        return false;
    }
    return true;
}

void sDevicePlugin::Unload()
{
    if (module != nullptr && owned == 1) {
        FreeLibrary(module);
    }
    GetManufacturer = nullptr;
    GetDeviceCount = nullptr;
    GetDeviceMainID = nullptr;
    GetDeviceBootID = nullptr;
    GetInterfaceIndex = nullptr;
    GetFeatureCount = nullptr;
    GetFeature = nullptr;
    GetImageStore = nullptr;
    GetImageInfo = nullptr;
    GetImageBootCompatibility = nullptr;
    MapVersionInfo = nullptr;
    module = nullptr;
    owned = 0;
}

bool AddPluginDevices(cDeviceRegistry& registry, const std::wstring& path)
{
    auto plugin = std::make_unique<sDevicePlugin>();
    if (!plugin->Load(path.c_str())) {
        return false;
    }
    uint16_t count = 0;
    if (plugin->GetDeviceCount(&count) != 0) {
        return false;
    }
    cDeviceRegistry found;
    for (uint32_t index = 0; index < count; ++index) {
        sDeviceEntry entry;
        if (ReadDevice(*plugin, index, &entry)) {
            found[{entry.mainVendorId, entry.mainProductId}] = entry; // a later device of the plug-in replaces
        }
    }
    bool added = false;
    for (const auto& [key, entry] : found) {
        added = registry.emplace(key, entry).second || added; // the plug-in scanned first keeps its ids
    }
    if (added) {
        plugin.release(); // owned by the registry through its entries
    }
    return added;
}

std::wstring PluginFolder()
{
    const std::wstring program = GetProgramFolder();
    return program.empty() ? std::wstring() : program + L"Manufacturers\\x64\\";
}

size_t ScanPluginFolder(cDeviceRegistry& registry)
{
    ClearDeviceRegistry(registry);
    const std::wstring folder = PluginFolder();
    // Code is run from here: only a fixed folder that no user but an administrator can change.
    if (!IsAbsoluteFolder(folder) || !kelo::win32::IsAdministratorOnlyWritable(folder)) {
        return 0;
    }
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileExW((folder + L"*.dll").c_str(), FindExInfoStandard, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    do {
        const std::wstring path = folder + data.cFileName;
        if (kelo::win32::IsAdministratorOnlyWritable(path)) {
            AddPluginDevices(registry, path);
        }
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return registry.size();
}

void ClearDeviceRegistry(cDeviceRegistry& registry)
{
    std::set<sDevicePlugin*> plugins;
    for (const auto& [key, entry] : registry) {
        plugins.insert(entry.plugin);
    }
    registry.clear();
    for (sDevicePlugin* plugin : plugins) {
        delete plugin;
    }
}

std::set<std::string> CollectHardwareIds(const cDeviceRegistry& registry, const std::set<int32_t>& kinds)
{
    std::set<std::string> ids;
    for (const auto& [key, entry] : registry) {
        for (const auto& [kind, id] : entry.hardwareIds) {
            if (kinds.count(kind) != 0) {
                ids.insert(id);
            }
        }
    }
    return ids;
}

} // namespace geobridge
