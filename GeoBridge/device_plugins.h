// Device plug-ins: libraries in the maker's protected plug-in folder that describe the supported modems (USB
// ids in normal and boot mode, the interface number of each interface kind, an image-store folder), the
// registry of the devices they describe, and the hardware ids derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kelo_win32.h"

namespace geobridge {

// The eleven exports every plug-in has, in this order; all return 0 on success.
using PluginGetManufacturer = int32_t (*)();
using PluginGetDeviceCount = int32_t (*)(uint16_t* count);
using PluginGetDeviceId = int32_t (*)(uint32_t device, uint16_t* vendorId, uint16_t* productId);
using PluginGetInterfaceIndex = int32_t (*)(uint32_t device, uint32_t kind, uint32_t* interfaceNumber);
using PluginGetFeatureCount = int32_t (*)();
using PluginGetFeature = int32_t (*)();
using PluginGetImageStore = int32_t (*)(uint32_t device, uint32_t bufferUnits, wchar_t* buffer);
using PluginGetImageInfo = int32_t (*)();
using PluginGetImageBootCompatibility = int32_t (*)();
using PluginMapVersionInfo = int32_t (*)();

struct sDevicePlugin {
    PluginGetManufacturer GetManufacturer = nullptr;
    PluginGetDeviceCount GetDeviceCount = nullptr;
    PluginGetDeviceId GetDeviceMainID = nullptr;
    PluginGetDeviceId GetDeviceBootID = nullptr;
    PluginGetInterfaceIndex GetInterfaceIndex = nullptr;
    PluginGetFeatureCount GetFeatureCount = nullptr;
    PluginGetFeature GetFeature = nullptr;
    PluginGetImageStore GetImageStore = nullptr;
    PluginGetImageInfo GetImageInfo = nullptr;
    PluginGetImageBootCompatibility GetImageBootCompatibility = nullptr;
    PluginMapVersionInfo MapVersionInfo = nullptr;
    HMODULE module = nullptr;
    int32_t owned = 0;

    sDevicePlugin() = default;
    ~sDevicePlugin() { Unload(); }
    sDevicePlugin(const sDevicePlugin&) = delete;
    sDevicePlugin& operator=(const sDevicePlugin&) = delete;

    // The library at `path` with all eleven exports bound; false (and nothing held) otherwise.
    bool Load(const wchar_t* path);
    // Frees the library when this record loaded it and clears every field.
    void Unload();
};

constexpr uint16_t kNoUsbId = 0xFFFF;
constexpr uint32_t kNoInterface = 0xFFFFFFFFu;
constexpr uint32_t kImageStoreUnits = 521;

struct sDeviceEntry {
    uint16_t mainVendorId = kNoUsbId;
    uint16_t mainProductId = kNoUsbId;
    uint16_t bootVendorId = kNoUsbId;
    uint16_t bootProductId = kNoUsbId;
    // Kinds 0 to 5: "vid_%04x&pid_%04x&mi_%02u" of the main ids; kind 6: "vid_%04x&pid_%04x" of the boot ids.
    std::map<int32_t, std::string> hardwareIds;
    std::wstring imageStore; // lower case, ending in "\"
    int32_t deviceIndex = -1;
    sDevicePlugin* plugin = nullptr; // owned by the registry, not by the entry
};

// Keyed by (main vendor id, main product id); owns the plug-ins its entries refer to.
using cDeviceRegistry = std::map<std::pair<uint16_t, uint16_t>, sDeviceEntry>;

// Adds the devices of the plug-in at `path` whose ids are not yet in the registry; true when any was added
// (the plug-in then stays loaded, otherwise it is unloaded).
bool AddPluginDevices(cDeviceRegistry& registry, const std::wstring& path);
// Clears the registry and loads every plug-in of the plug-in folder; the number of entries afterwards.
// Without a known program folder, or when the folder or a library could be changed by other than
// administrators, that folder or library is not used.
size_t ScanPluginFolder(cDeviceRegistry& registry);
// Empties the registry and unloads each of its plug-ins once.
void ClearDeviceRegistry(cDeviceRegistry& registry);
// The hardware ids of the given interface kinds of every entry.
std::set<std::string> CollectHardwareIds(const cDeviceRegistry& registry, const std::set<int32_t>& kinds);
// The plug-in folder: the program folder + "Manufacturers\x64\"; empty when the program folder is unknown.
std::wstring PluginFolder();

} // namespace geobridge
