// SetupAPI over the stand-in's installed device interfaces: a set is a snapshot of the interfaces of one
// class taken when it is created, enumerated by member index as the system does.
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "kelo_win32_base.h"
#include "kelo_win32_setupapi.h"

// Keeps a process-wide list of installed interfaces and answers SetupAPI queries from copies of
// it. Creating a set copies the matching interfaces, so later changes to the list do not reach it.
// A caller enumerates the set by index, passes the filled record to the detail call for the path,
// and passes the device data from that call to the property call for the friendly name. The
// interface id, carried in the Reserved fields, links these steps. A set belongs to the open-set
// list until it is destroyed, and handles are checked against that list.
struct KeloDeviceInfoSet {
    GUID interfaceClass;
    std::vector<std::pair<DWORD, kelo::win32::DeviceInterfaceRecord>> members; // (interface id, record)
};

namespace {

// One lock guards all fields. The order of the interfaces vector is the enumeration order. Ids
// start at 1, so a zeroed Reserved field matches no interface.
struct InstalledInterfaces {
    std::mutex lock;
    std::vector<std::pair<DWORD, kelo::win32::DeviceInterfaceRecord>> interfaces;
    DWORD nextId = 1;
    std::set<KeloDeviceInfoSet*> openSets;
    // Grows with each successful creation and is not cut back when a set is destroyed or the
    // interfaces are cleared, so a test should compare counts before and after.
    std::vector<GUID> madeFor; // the class of every set made
};

InstalledInterfaces& Installed()
{
    static InstalledInterfaces* installed = new InstalledInterfaces; // sets may be destroyed from static dtors
    return *installed;
}

// Returns FALSE so that callers can set the error and leave in one statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The set behind a handle, or null (ERROR_INVALID_HANDLE set) when it is not an open set.
KeloDeviceInfoSet* OpenSet(HDEVINFO handle)
{
    InstalledInterfaces& installed = Installed();
    // Covers the look-up only. Callers read the set afterwards without the lock, so no thread may
    // destroy a set while another still uses it.
    std::lock_guard<std::mutex> guard(installed.lock);
    auto* set = static_cast<KeloDeviceInfoSet*>(handle);
    // The pointer is compared, not followed, so null or INVALID_HANDLE_VALUE is refused without
    // touching memory.
    if (installed.openSets.count(set) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// The member that an interface-data record (filled by SetupDiEnumDeviceInterfaces) names, or null.
const kelo::win32::DeviceInterfaceRecord* MemberOf(KeloDeviceInfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
{
    // Sets no error itself; the caller turns null into ERROR_INVALID_PARAMETER, even for a wrong
    // cbSize.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return nullptr;
    }
    for (const auto& [id, record] : set->members) {
        if (id == data->Reserved) {
            return &record;
        }
    }
    return nullptr;
}

} // namespace

namespace kelo::win32 {

DWORD AddDeviceInterface(const DeviceInterfaceRecord& record)
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    const DWORD id = installed.nextId++;
    installed.interfaces.emplace_back(id, record);
    return id;
}

void SetDeviceInterfacePresent(DWORD id, bool present)
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    // Changes the installed list only: sets already made hold copies and keep the old state. An
    // unknown id changes nothing.
    for (auto& [each, record] : installed.interfaces) {
        if (each == id) {
            record.present = present;
        }
    }
}

void ClearDeviceInterfaces()
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    // Open sets stay usable, and nextId is not restarted, so an id from before the clearing does
    // not come to name a new interface.
    installed.interfaces.clear();
}

size_t OpenDeviceInfoSetCount()
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    return installed.openSets.size();
}

size_t DeviceInfoSetsMade(const GUID& interfaceClass)
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    size_t made = 0;
    for (const GUID& each : installed.madeFor) {
        made += each == interfaceClass ? 1 : 0;
    }
    return made;
}

} // namespace kelo::win32

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags)
{
    constexpr DWORD kKnownFlags = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    // DIGCF_PRESENT with DIGCF_DEVICEINTERFACE (0x12) passes; DIGCF_PRESENT alone (0x02) gives
    // ERROR_INVALID_FLAGS. A null class or a given enumerator is reported as
    // ERROR_INVALID_PARAMETER even when the flags are wrong too. DIGCF_DEFAULT and DIGCF_PROFILE
    // are accepted without effect.
    if ((flags & ~kKnownFlags) != 0 || (flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & DIGCF_ALLCLASSES) != 0 ||
        classGuid == nullptr || enumerator != nullptr) {
        SetLastError(classGuid == nullptr || enumerator != nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new KeloDeviceInfoSet{*classGuid, {}};
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    for (const auto& [id, record] : installed.interfaces) {
        // Without DIGCF_PRESENT, interfaces of absent devices are listed too; enumeration then
        // shows them without SPINT_ACTIVE.
        if (record.interfaceClass == *classGuid && (record.present || (flags & DIGCF_PRESENT) == 0)) {
            set->members.emplace_back(id, record);
        }
    }
    // From here the handle is valid, and the caller must end it with SetupDiDestroyDeviceInfoList.
    // A class without interfaces still gives a valid, empty set.
    installed.openSets.insert(set);
    installed.madeFor.push_back(*classGuid);
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    KeloDeviceInfoSet* set = OpenSet(handle);
    if (set == nullptr) {
        return FALSE;
    }
    if (device != nullptr || interfaceClassGuid == nullptr || interfaceData == nullptr ||
        interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        // A wrong cbSize decides the error even if another argument is wrong as well.
        return Fail(interfaceData != nullptr && interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)
                        ? ERROR_INVALID_USER_BUFFER
                        : ERROR_INVALID_PARAMETER);
    }
    // Members of other classes never match; the index counts only members of the asked class.
    DWORD index = 0;
    for (const auto& [id, record] : set->members) {
        if (record.interfaceClass != *interfaceClassGuid) {
            continue;
        }
        // The index advances on each member of the class, matching or not. For memberIndex 1, the
        // first member compares 0 and moves on, and the second compares 1 and is returned.
        if (index++ == memberIndex) {
            interfaceData->InterfaceClassGuid = record.interfaceClass;
            interfaceData->Flags = record.present ? SPINT_ACTIVE : 0;
            // The id is what MemberOf looks up later, so callers must pass the record on
            // unchanged.
            interfaceData->Reserved = id;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, DWORD* requiredSize,
                                      PSP_DEVINFO_DATA device)
{
    KeloDeviceInfoSet* set = OpenSet(handle);
    if (set == nullptr) {
        return FALSE;
    }
    const kelo::win32::DeviceInterfaceRecord* record = MemberOf(set, interfaceData);
    if (record == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Counted from the offset of DevicePath, since sizeof the structure already includes one
    // character and perhaps padding. With a 4-byte wchar_t, a path of 10 characters needs 4 + 11 *
    // 4 = 48 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (record->path.size() + 1) * sizeof(WCHAR));
    // Written before the buffer is checked, so a first call with a null detail and size 0 fails
    // with ERROR_INSUFFICIENT_BUFFER but still learns the size.
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detail == nullptr || detailSize < needed) {
        // A null buffer with a nonzero size contradicts itself and gets a different error from the
        // plain size query.
        return Fail(detail == nullptr && detailSize != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(detail->DevicePath, record->path.c_str(), (record->path.size() + 1) * sizeof(WCHAR));
    if (device != nullptr) {
        device->ClassGuid = record->interfaceClass;
        // Each interface stands as its own device here: the interface id serves as device
        // instance, and SetupDiGetDevicePropertyW finds the record again through Reserved.
        device->DevInst = static_cast<DWORD>(interfaceData->Reserved);
        device->Reserved = interfaceData->Reserved;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               BYTE* buffer, DWORD bufferSize, DWORD* requiredSize, DWORD flags)
{
    KeloDeviceInfoSet* set = OpenSet(handle);
    if (set == nullptr) {
        return FALSE;
    }
    // A null buffer is allowed only with size 0, which makes the call a size query.
    if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA) || key == nullptr || type == nullptr ||
        flags != 0 || (buffer == nullptr && bufferSize != 0)) {
        return Fail(device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA) ? ERROR_INVALID_USER_BUFFER
                                                                                    : ERROR_INVALID_PARAMETER);
    }
    const kelo::win32::DeviceInterfaceRecord* record = nullptr;
    for (const auto& [id, each] : set->members) {
        if (id == device->Reserved) {
            record = &each;
        }
    }
    if (record == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const bool friendlyName = key->fmtid == DEVPKEY_Device_FriendlyName.fmtid && key->pid == DEVPKEY_Device_FriendlyName.pid;
    // Another key and a device without a friendly name give the same answer, and neither *type nor
    // *requiredSize is written.
    if (!friendlyName || record->friendlyName.empty()) {
        return Fail(ERROR_NOT_FOUND);
    }
    // In bytes, terminator included: with a 4-byte wchar_t, a name of 3 characters needs 16.
    const DWORD needed = static_cast<DWORD>((record->friendlyName.size() + 1) * sizeof(WCHAR));
    *type = DEVPROP_TYPE_STRING;
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    // Type and size are already reported at this point. Since needed is above 0, a size query with
    // a null buffer always ends here and does not reach the copy.
    if (bufferSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, record->friendlyName.c_str(), needed);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    InstalledInterfaces& installed = Installed();
    std::lock_guard<std::mutex> guard(installed.lock);
    auto* set = static_cast<KeloDeviceInfoSet*>(handle);
    // Erasing and deleting under one lock lets only one call free a set; a repeated call finds no
    // entry and fails before the delete.
    if (installed.openSets.erase(set) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    delete set;
    return TRUE;
}
