// Device-interface enumeration and device properties (SetupAPI) over the stand-in's list of device
// interfaces, which tests (and the demonstration program) fill as the system would at device installation.
#pragma once

#include <string>

#include "kelo_win32_guid.h"
#include "kelo_win32_types.h"

using HDEVINFO = void*;
using DEVPROPTYPE = ULONG;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;

struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

inline constexpr GUID GUID_NDIS_LAN_CLASS = {0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// Only DIGCF_DEVICEINTERFACE sets of one interface class are supported (anything else: ERROR_INVALID_FLAGS).
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData);
// `detail->cbSize` must be sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W); a buffer too small for the path fails
// with ERROR_INSUFFICIENT_BUFFER and reports the size needed.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, DWORD* requiredSize,
                                      PSP_DEVINFO_DATA device);
// A buffer too small for the value (terminator included) fails with ERROR_INSUFFICIENT_BUFFER: never truncated.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               BYTE* buffer, DWORD bufferSize, DWORD* requiredSize, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace kelo::win32 {

// One installed device interface: its class, its symbolic-link path, whether its device is present, and the
// device's friendly name (none when empty).
struct DeviceInterfaceRecord {
    GUID interfaceClass;
    std::wstring path;
    bool present = true;
    std::wstring friendlyName;
};

// Adds an interface at the end of the system's enumeration order; returns its id.
DWORD AddDeviceInterface(const DeviceInterfaceRecord& record);
// Marks an interface's device present or gone (an interface is never forgotten by the system).
void SetDeviceInterfacePresent(DWORD id, bool present);
// Forgets every interface (a test's fresh system).
void ClearDeviceInterfaces();
// Information sets not yet destroyed (tests check that nothing is leaked).
size_t OpenDeviceInfoSetCount();
// Information sets made so far for an interface class (tests count the system's enumerations).
size_t DeviceInfoSetsMade(const GUID& interfaceClass);

} // namespace kelo::win32
