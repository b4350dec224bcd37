// The test device plug-in: a library with the plug-in exports whose devices a test sets through its extra
// export "KeloTestPluginSetDevices" (looked up in the same loaded image the bridge later loads again).
#pragma once

#include <cstdint>

extern "C" {

struct KeloTestPluginDevice {
    uint16_t mainVendorId;
    uint16_t mainProductId;
    uint16_t bootVendorId;
    uint16_t bootProductId;
    uint32_t interfaces[6]; // per kind; 0xFFFFFFFF: none
    int32_t mainIdStatus;   // non-zero: GetDeviceMainID fails
    int32_t bootIdStatus;
    int32_t imageStoreStatus;
    bool fillImageStore;    // fill every unit offered (padding with the last character), no terminator
    wchar_t imageStore[600];
};

// Replaces the plug-in's devices; `countStatus` non-zero makes GetDeviceCount fail.
typedef void (*KeloTestPluginSetDevicesFunction)(const KeloTestPluginDevice* devices, uint16_t count, int32_t countStatus);
// The buffer size (in units) of the last GetImageStore call.
typedef uint32_t (*KeloTestPluginLastImageStoreUnitsFunction)();

} // extern "C"
