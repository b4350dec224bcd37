// IoCreateDeviceSecure: a device with a security descriptor in SDDL form. The stand-in understands the
// discretionary form the drivers use, "D:P" followed by (A;;rights;;;SID) entries, admits the identities of
// the entries that grant any right, and keeps the text for the tests.
#include <map>

#include "internal.h"
#include "kelo/kernel_secure.h"

namespace {

// Guards both maps below. The lock and the maps are heap objects that are not deleted here, so
// they stay usable while other statics are destroyed at process exit.
std::mutex& gSddlLock = *new std::mutex;
// SDDL text by device address, stored as passed in, and only once the device exists.
std::map<const void*, std::u16string>& gSddl = *new std::map<const void*, std::u16string>;
std::map<std::string, std::u16string>& gFileSddl = *new std::map<std::string, std::u16string>;

// Appends to the list and does not check for duplicates, so "SY" plus "WD" lists System twice. An
// unknown SID returns false and leaves the list as it was.
bool IdentityOf(const std::u16string& sid, std::vector<kelo::kernel::Identity>* out)
{
    using kelo::kernel::Identity;
    if (sid == u"SY") {
        out->push_back(Identity::System);
    } else if (sid == u"BA") {
        out->push_back(Identity::Administrators);
    } else if (sid == u"LS") {
        out->push_back(Identity::LocalService);
    } else if (sid == u"WD") {   // everyone
        // Expands to four identities. RestrictedCode is not one of them, so it needs its own RC
        // entry.
        out->insert(out->end(), {Identity::System, Identity::Administrators, Identity::LocalService, Identity::User});
    } else if (sid == u"RC") {
        out->push_back(Identity::RestrictedCode);
    } else {
        return false;
    }
    return true;
}

// "(A;;GA;;;SY)": type A (allow), rights in the third field, the SID in the sixth.
bool ParseEntry(const std::u16string& entry, std::vector<kelo::kernel::Identity>* out)
{
    // Starting with one empty field makes five semicolons yield six fields, empty ones included.
    std::vector<std::u16string> fields(1);
    for (char16_t c : entry) {
        if (c == u';') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    // Rights need only be non-empty; their value is not examined. IdentityOf comes last, so a
    // malformed entry adds nothing to the list.
    return fields.size() == 6 && fields[0] == u"A" && !fields[2].empty() && IdentityOf(fields[5], out);
}

} // namespace

namespace kelo::kernel::detail {

// Entries are added as they parse, so the list may be partly filled when this returns false. "D:P"
// alone succeeds with an empty list.
bool ParseSddl(std::u16string_view sddl, std::vector<Identity>* allowed)
{
    if (sddl.substr(0, 3) != u"D:P") {
        return false;
    }
    size_t at = 3;
    while (at < sddl.size()) {
        if (sddl[at] != u'(') {
            return false;
        }
        // For "D:P(A;;GA;;;SY)", at is 3 and end is 14, so the ten characters between the
        // parentheses go to ParseEntry.
        size_t end = sddl.find(u')', at);
        if (end == std::u16string_view::npos || !ParseEntry(std::u16string(sddl.substr(at + 1, end - at - 1)), allowed)) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

} // namespace kelo::kernel::detail

// The descriptor is parsed before the device is created, so a bad one fails without leaving a
// device to undo.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject)
{
    std::vector<kelo::kernel::Identity> allowed;
    if (DefaultSDDLString == nullptr ||
        !kelo::kernel::detail::ParseSddl(kelo::kernel::detail::U16(DefaultSDDLString), &allowed)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                     Exclusive, DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    kelo::kernel::SetDeviceSecurity(*DeviceObject, std::move(allowed));
    std::lock_guard<std::mutex> guard(gSddlLock);
    gSddl[*DeviceObject] = kelo::kernel::detail::U16(DefaultSDDLString);
    return STATUS_SUCCESS;
}

namespace kelo::kernel {

// Returns a copy, so the caller can use the text without the lock. Devices with no recorded
// descriptor give nullopt.
std::optional<std::u16string> DeviceSddl(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(gSddlLock);
    auto it = gSddl.find(device);
    if (it == gSddl.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::u16string> FileSddl(const std::string& hostPath)
{
    std::lock_guard<std::mutex> guard(gSddlLock);
    auto it = gFileSddl.find(hostPath);
    if (it == gFileSddl.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace detail {
void ResetSecureDevices()
{
    std::lock_guard<std::mutex> guard(gSddlLock);
    gSddl.clear();
    gFileSddl.clear();
}

// Null means no descriptor and is accepted. Otherwise only the syntax matters, and the parsed
// identities are dropped.
bool ValidFileDescriptor(const void* descriptor)
{
    std::vector<Identity> allowed;
    return descriptor == nullptr || ParseSddl(U16(static_cast<PCUNICODE_STRING>(descriptor)), &allowed);
}

// Does not validate; ValidFileDescriptor is the separate check. Null erases the entry, so the path
// no longer reports earlier text.
void RecordFileSddl(const std::string& hostPath, const void* descriptor)
{
    std::lock_guard<std::mutex> guard(gSddlLock);
    if (descriptor == nullptr) {
        gFileSddl.erase(hostPath);
    } else {
        gFileSddl[hostPath] = U16(static_cast<PCUNICODE_STRING>(descriptor));
    }
}
} // namespace detail

} // namespace kelo::kernel
