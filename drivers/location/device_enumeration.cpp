// The system's lists of network-adapter and COM-port interfaces, read through SetupAPI for device matching.
#include "device_matching.h"
#include "location_sensor.h"
#include "location_trace.h"

#include "kelo_win32.h"

#include <vector>

namespace {

constexpr DWORD kDetailBytes = 4102;
constexpr DWORD kFriendlyNameBytes = 520;

// Every interface of the class as the system enumerates it; an interface whose details cannot be read is
// passed over (the ones after it still count). With `withNames`, each present one's friendly name is read.
std::vector<DeviceInterfaceEntry> ListInterfaces(const GUID& interfaceClass, DWORD flags, DWORD detailBytes, bool withNames)
{
    std::vector<DeviceInterfaceEntry> listed;
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, flags | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        LocationTrace(LocationTraceLevel::Error, "matching: no interface list (%u)", GetLastError());
        return listed;
    }
    std::vector<uint8_t> buffer(detailBytes);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data); ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        detail->cbSize = sizeof(*detail);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, detailBytes, nullptr, &device)) {
            LocationTrace(LocationTraceLevel::Information, "matching: interface %u passed over", index);
            continue;
        }
        DeviceInterfaceEntry entry{detail->DevicePath, (data.Flags & SPINT_ACTIVE) != 0, L""};
        if (withNames) {
            // One unit kept for the terminator, which is forced whatever the call wrote.
            wchar_t name[kFriendlyNameBytes / sizeof(wchar_t)] = {};
            DEVPROPTYPE type = 0;
            if (SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_FriendlyName, &type, reinterpret_cast<BYTE*>(name),
                                          sizeof(name) - sizeof(wchar_t), nullptr, 0) &&
                type == DEVPROP_TYPE_STRING) {
                name[kFriendlyNameBytes / sizeof(wchar_t) - 1] = L'\0';
                entry.friendlyName = name;
            }
        }
        listed.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

} // namespace

std::wstring CLocationSensor::FindNetworkAdapterPath(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    if (hardwarePart.empty() || instancePart.empty()) {
        LocationTrace(LocationTraceLevel::Error, "matching: no instance tokens");
        return {};
    }
    // Interfaces of devices not present count too: the adapter may not have arrived yet.
    const std::wstring path =
        MatchAdapterInterface(ListInterfaces(GUID_NDIS_LAN_CLASS, 0, kDetailBytes, false), hardwarePart, instancePart);
    LocationTrace(LocationTraceLevel::Information, "matching: adapter %s", path.empty() ? "not found" : "found");
    return path;
}

std::wstring CLocationSensor::FindComPortFriendlyName(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    if (hardwarePart.empty() || instancePart.empty()) {
        LocationTrace(LocationTraceLevel::Error, "matching: no instance tokens");
        return {};
    }
    const std::wstring name = MatchPortFriendlyName(
        ListInterfaces(GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT, kDetailBytes, true), hardwarePart, instancePart);
    LocationTrace(LocationTraceLevel::Information, "matching: port name %s", name.empty() ? "not found" : "found");
    return name;
}
