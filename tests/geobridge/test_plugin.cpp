// The test device plug-in. Built twice: with all eleven plug-in exports, and (KELO_TEST_PLUGIN_TEN_EXPORTS)
// without MapVersionInfo.
#include "test_plugin.h"

#include <cwchar>
#include <vector>

namespace {

// Answers the plug-in exports from a device list that a test hands over at run time.
// KeloTestPluginSetDevices copies the records and the count status into file-level state, and the
// query exports look a device up by index and return its values or the failure status stored with
// it. The state belongs to the loaded image, so the setter and the queries must be reached through
// the same module. Until the setter runs the list is empty: the count is 0 and each query by index
// returns 1.
std::vector<KeloTestPluginDevice> gDevices;
int32_t gCountStatus = 0;
uint32_t gLastImageStoreUnits = 0;

// The pointer aims into gDevices, so it holds only until the next KeloTestPluginSetDevices. An
// index past the end gives null, which the exports turn into status 1.
const KeloTestPluginDevice* Device(uint32_t index)
{
    return index < gDevices.size() ? &gDevices[index] : nullptr;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void KeloTestPluginSetDevices(const KeloTestPluginDevice* devices, uint16_t count,
                                                                      int32_t countStatus)
{
    // The records are copied, so the caller's array may go away after the call.
    gDevices.assign(devices, devices + count);
    gCountStatus = countStatus;
}

__attribute__((visibility("default"))) uint32_t KeloTestPluginLastImageStoreUnits()
{
    return gLastImageStoreUnits;
}

__attribute__((visibility("default"))) int32_t GetManufacturer()
{
    return 0;
}

__attribute__((visibility("default"))) int32_t GetDeviceCount(uint16_t* count)
{
    *count = static_cast<uint16_t>(gDevices.size());
    // The count is written even when the status reports a failure.
    return gCountStatus;
}

__attribute__((visibility("default"))) int32_t GetDeviceMainID(uint32_t index, uint16_t* vendorId, uint16_t* productId)
{
    const KeloTestPluginDevice* device = Device(index);
    // On either failure both outputs keep what the caller put there.
    if (device == nullptr || device->mainIdStatus != 0) {
        return device == nullptr ? 1 : device->mainIdStatus;
    }
    *vendorId = device->mainVendorId;
    *productId = device->mainProductId;
    return 0;
}

__attribute__((visibility("default"))) int32_t GetDeviceBootID(uint32_t index, uint16_t* vendorId, uint16_t* productId)
{
    const KeloTestPluginDevice* device = Device(index);
    if (device == nullptr || device->bootIdStatus != 0) {
        return device == nullptr ? 1 : device->bootIdStatus;
    }
    *vendorId = device->bootVendorId;
    *productId = device->bootProductId;
    return 0;
}

__attribute__((visibility("default"))) int32_t GetInterfaceIndex(uint32_t index, uint32_t kind, uint32_t* interfaceNumber)
{
    const KeloTestPluginDevice* device = Device(index);
    // Kinds 0 to 5 index the six-entry array.
    if (device == nullptr || kind >= 6) {
        return 1;
    }
    // A missing interface still returns 0 but leaves the output alone, so a caller can notice it
    // only by presetting the value.
    if (device->interfaces[kind] != 0xFFFFFFFFu) {
        *interfaceNumber = device->interfaces[kind];
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t GetFeatureCount()
{
    return 0;
}

__attribute__((visibility("default"))) int32_t GetFeature()
{
    return 0;
}

__attribute__((visibility("default"))) int32_t GetImageStore(uint32_t index, uint32_t units, wchar_t* buffer)
{
    const KeloTestPluginDevice* device = Device(index);
    // Recorded ahead of the checks, so a failing call counts as the last one too.
    gLastImageStoreUnits = units;
    if (device == nullptr || device->imageStoreStatus != 0) {
        return device == nullptr ? 1 : device->imageStoreStatus;
    }
    const size_t length = std::wcslen(device->imageStore);
    // An empty text takes the path below even when filling is asked for, because length - 1 would
    // wrap around.
    if (device->fillImageStore && length > 0) {
        for (uint32_t i = 0; i < units; ++i) {
            buffer[i] = device->imageStore[i < length ? i : length - 1]; // padded with its last character
        }
        return 0;
    }
    // The terminator needs a unit of its own: "abc" fits in 4 units, while 3 units return 2.
    if (length >= units) {
        return 2;
    }
    std::wmemcpy(buffer, device->imageStore, length + 1);
    return 0;
}

__attribute__((visibility("default"))) int32_t GetImageInfo()
{
    return 0;
}

__attribute__((visibility("default"))) int32_t GetImageBootCompatibility()
{
    return 0;
}

#ifndef KELO_TEST_PLUGIN_TEN_EXPORTS
__attribute__((visibility("default"))) int32_t MapVersionInfo()
{
    return 0;
}
#endif

} // extern "C"
