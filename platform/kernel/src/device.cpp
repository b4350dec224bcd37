// Device and driver objects, the object namespace (devices, symbolic links, device interfaces), device
// properties and registry keys, driver loading and unloading, the PnP manager and its bus-side PDOs.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "request.h"

using kelo::kernel::Check;
using kelo::kernel::Identity;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace kelo::kernel::detail {

// The bookkeeping behind each device object, reached through DeviceObjectExtension. It is freed
// together with the device's memory, after the quarantine, so the deleted and freed flags can
// still be read on a late use. Apart from those two atomics, the fields that change later are
// guarded by gIoLock.
struct DevicePriv {
    std::u16string name;
    std::atomic<bool> deleted{false}; // read on every IoCallDriver without the I/O manager's lock
    std::atomic<bool> freed{false};   // its last reference is gone: the memory waits in quarantine
    // The downward half of the link whose upward half is AttachedDevice of the lower device.
    // Attach and detach change both under gIoLock. It holds no reference, and IoDeleteDevice uses
    // it to tell whether the device is still attached.
    PDEVICE_OBJECT lower = nullptr;
    bool isPdo = false;
    // Keyed by DEVICE_REGISTRY_PROPERTY, with each value stored as the raw bytes
    // IoGetDeviceProperty returns, terminators included.
    std::map<int, std::vector<uint8_t>> props;
    BusHandler handler;
    PVOID busContext = nullptr;
    // No value means no descriptor, so opens are not checked against this device. An empty list is
    // a descriptor that admits nobody.
    std::optional<std::vector<Identity>> security;
    // Successful opens not yet closed, changed through NoteOpen. CheckOpenLocked reads it only for
    // DO_EXCLUSIVE devices.
    int openCount = 0;
    uint32_t stateInvalidations = 0;
    // The extension size as requested, before rounding to 16. It bounds the searches for locks and
    // timers and the poisoning.
    size_t extSize = 0;
    std::u16string instanceId, deviceKey, driverKey;
};

// Works for devices built by CreateDeviceInternal, which sets the pointer. There is no check, so a
// device object made any other way must not get here.
DevicePriv* Priv(PDEVICE_OBJECT device) { return static_cast<DevicePriv*>(device->DeviceObjectExtension); }
bool IsPdo(PDEVICE_OBJECT device) { return Priv(device)->isPdo; }

} // namespace kelo::kernel::detail

using kelo::kernel::detail::DevicePriv;
using kelo::kernel::detail::Priv;

namespace {

// One name in the namespace. A device entry has device set and an empty target; a link entry has a
// null device and a target path. The map key is the upper-case name, while display keeps the
// spelling given at creation.
struct NsEntry {
    bool isLink;
    PDEVICE_OBJECT device;
    std::u16string target;
    std::u16string display;
};

// A registered interface, kept whether enabled or not. Its link is in gNamespace only while
// enabled is true. The pdo pointer holds no reference; IoDeleteDevice erases the records of the
// PDO it deletes.
struct InterfaceRec {
    GUID guid;
    std::u16string ref;
    std::u16string link;
    PDEVICE_OBJECT pdo;
    bool enabled;
};

// Storage for the strings that the driver object's UNICODE_STRINGs point into, so it has to live
// as long as the driver object, and its strings must not change after View was taken.
struct DriverRec {
    std::u16string service, name, registryPath;
    UNICODE_STRING registry;
};

// Guards the maps below, the device lists of the drivers, the stack links and most of DevicePriv.
// It is not recursive: code that holds it must not call a function that locks it again, nor drop
// what may be a device's last reference, because QuarantineDevice takes it. Like the maps, it is
// allocated and not destroyed, so it stays usable during static destruction at exit.
std::mutex& gIoLock = *new std::mutex;
std::map<std::u16string, NsEntry>& gNamespace = *new std::map<std::u16string, NsEntry>;
std::map<std::u16string, InterfaceRec>& gInterfaces = *new std::map<std::u16string, InterfaceRec>;
std::map<PDRIVER_OBJECT, DriverRec*>& gDrivers = *new std::map<PDRIVER_OBJECT, DriverRec*>;
PDRIVER_OBJECT gBusDriver = nullptr;
ULONG gPdoCount = 0;

constexpr std::u16string_view kEnumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClassKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// The dispatch routine LoadDriver puts in every slot, so a request type the driver does not set is
// completed with an error instead of calling a null pointer.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Makes no copy: the string must outlive the result and stay unchanged. Lengths are in bytes
// without a terminator, so \Driver\Foo with its 11 characters gives 22. An empty string gives a
// null buffer.
UNICODE_STRING View(std::u16string& s)
{
    UNICODE_STRING u;
    u.Buffer = s.empty() ? nullptr : reinterpret_cast<PWCH>(&s[0]);
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// The extra character is the terminator, already zero from the vector's fill: "AB" becomes 6
// bytes.
std::vector<uint8_t> SzBytes(std::u16string_view s)
{
    std::vector<uint8_t> bytes((s.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(bytes.data(), s.data(), s.size() * sizeof(WCHAR));
    return bytes;
}

// Ends each string with a zero and the list with one more: "A" and "BC" take 2 + 3 + 1 characters,
// 12 bytes. An empty list is a single zero character, 2 bytes.
std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string>& list)
{
    std::u16string all;
    for (auto& s : list) {
        all += s;
        all.push_back(0);
    }
    all.push_back(0);
    std::vector<uint8_t> bytes(all.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), all.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> UlongBytes(ULONG v)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

// Freed device objects are kept (poisoned, marked freed) for a while so that a late use is reported, not a read
// of freed memory.
std::deque<PDEVICE_OBJECT>& gFreedDevices = *new std::deque<PDEVICE_OBJECT>;
// A late use is recognised until 1024 other devices have been freed after this one; then its
// memory really goes.
constexpr size_t kDeviceQuarantine = 1024;

// Runs when a device's last reference is gone. The extension is filled with 0xDD, so stale data in
// it is easy to spot, while the device object and its DevicePriv stay readable for DeviceDeleted.
void QuarantineDevice(PDEVICE_OBJECT device, DevicePriv* priv)
{
    PDEVICE_OBJECT old = nullptr;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        // Set here too, for a device whose last reference goes without IoDeleteDevice having
        // marked it.
        priv->deleted = true;
        priv->freed = true;
        if (device->DeviceExtension != nullptr) {
            std::memset(device->DeviceExtension, 0xDD, priv->extSize);
        }
        gFreedDevices.push_back(device);
        if (gFreedDevices.size() > kDeviceQuarantine) {
            old = gFreedDevices.front();
            gFreedDevices.pop_front();
        }
    }
    // Freed after the lock is released. Deleting DevicePriv destroys the bus handler and whatever
    // it captured, and that code could call back into a function that takes gIoLock.
    if (old != nullptr) {
        delete Priv(old);
        std::free(old);
    }
}

// Shared by IoCreateDevice and CreatePdo. It checks the name, allocates the device and its
// extension as one zeroed block, enters both the name and the driver's device list under one lock,
// and registers the cleanup for the last reference. On failure *DeviceObject stays null.
NTSTATUS CreateDeviceInternal(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
    *DeviceObject = nullptr;
    std::u16string name;
    if (DeviceName != nullptr && DeviceName->Length != 0) {
        name = kelo::kernel::detail::NormalizeName(kelo::kernel::detail::U16(DeviceName));
        if (name.empty() || name[0] != u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
    }
    // Both the device object and the extension size are rounded up to 16, so the extension starts
    // at a 16-byte offset in the block: a 20-byte extension takes 32.
    const size_t extSize = ALIGN_UP_BY(DeviceExtensionSize, 16);
    auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, ALIGN_UP_BY(sizeof(DEVICE_OBJECT), 16) + extSize));
    auto* priv = new DevicePriv;
    priv->name = name;
    priv->extSize = DeviceExtensionSize;
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // Every device starts as initialising, and CheckOpenLocked refuses opens until the flag is
    // cleared. The driver or CreatePdo has to clear it.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension =
        DeviceExtensionSize ? reinterpret_cast<char*>(device) + ALIGN_UP_BY(sizeof(DEVICE_OBJECT), 16) : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceObjectExtension = priv;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        if (!name.empty()) {
            const std::u16string key = kelo::kernel::detail::Upper(name);
            // The test and the insert share one lock, so two creators of the same name cannot both
            // succeed. On a collision the device is in no list and not registered yet, so freeing
            // it directly is enough.
            if (gNamespace.count(key) != 0) {
                std::free(device);
                delete priv;
                return STATUS_OBJECT_NAME_COLLISION;
            }
            gNamespace[key] = NsEntry{false, device, {}, name};
        }
        // New devices go to the head, so a driver's list runs from the newest device to the
        // oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    // The locks and timers inside the extension are dropped from the records before
    // QuarantineDevice overwrites their memory.
    kelo::kernel::detail::RegisterObject(device, kelo::kernel::detail::ObjKind::Device, [device, priv] {
        if (device->DeviceExtension != nullptr) {
            kelo::kernel::detail::ForgetRemoveLocks(device->DeviceExtension, priv->extSize);
            kelo::kernel::detail::ForgetSpinLocksIn(device->DeviceExtension, priv->extSize);
            // Timers left in the extension would fire into freed memory; IoDeleteDevice reported them.
            kelo::kernel::detail::CancelActiveObjectsIn(device->DeviceExtension, priv->extSize);
        }
        QuarantineDevice(device, priv);
    });
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// The dispatch routine of every PDO. A handler from the PdoSpec takes over entirely and must
// complete the request itself. Without one, this completes every request at once as a simple,
// well-behaved bus would.
NTSTATUS BusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DevicePriv* priv = Priv(DeviceObject);
    if (priv->handler) {
        return priv->handler(DeviceObject, Irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Starts from the status already in the IRP. Minor codes not listed below are completed with
    // it unchanged, so a PnP query sent with STATUS_NOT_SUPPORTED comes back so unless a driver
    // above set another status.
    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps != nullptr) {
                caps->Removable = 1;
                caps->SurpriseRemovalOK = 1;
                caps->UniqueID = 0;
                caps->Address = 0;
                caps->UINumber = 0;
                caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                // Full power in the working state and D3 in each sleeping, hibernate and shutdown
                // state. Together with the unspecified wake states this describes a device that
                // cannot wake the system.
                for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
                    caps->DeviceState[s] = PowerDeviceD3;
                }
                caps->SystemWake = PowerSystemUnspecified;
                caps->DeviceWake = PowerDeviceUnspecified;
            }
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;
        }
        break;
    case IRP_MJ_POWER:
        // Has to come before the request is completed, because the IRP may be gone afterwards. A
        // wait-wake request is refused, in line with the capabilities above; other power requests
        // succeed.
        PoStartNextPowerIrp(Irp);
        status = stack->MinorFunction == IRP_MN_WAIT_WAKE ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Creates the one bus driver on first use; the lock keeps two callers from making two. It is not
// entered in gDrivers, so LoadedDrivers does not count it, and it survives ResetIo with an emptied
// device list.
PDRIVER_OBJECT BusDriver()
{
    std::lock_guard<std::mutex> guard(gIoLock);
    if (gBusDriver == nullptr) {
        gBusDriver = new DRIVER_OBJECT{};
        gBusDriver->Type = IO_TYPE_DRIVER;
        gBusDriver->DriverExtension = new DRIVER_EXTENSION{};
        gBusDriver->DriverExtension->DriverObject = gBusDriver;
        for (auto& f : gBusDriver->MajorFunction) {
            f = BusDispatch;
        }
    }
    return gBusDriver;
}

} // namespace

// ---------------------------------------------------------------------------------------------- helpers
namespace kelo::kernel::detail {

// Changes a to z only. Other letters compare by their exact code, so names that differ in the case
// of an accented letter are different names.
std::u16string Upper(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

std::u16string NormalizeName(std::u16string_view name)
{
    static const std::u16string_view prefixes[] = {u"\\DosDevices\\Global\\", u"\\DosDevices\\", u"\\GLOBAL??\\",
                                                   u"\\??\\Global\\", u"\\\\.\\", u"\\\\?\\"};
    const std::u16string upper = Upper(name);
    for (auto prefix : prefixes) {
        if (upper.compare(0, prefix.size(), Upper(prefix)) == 0) {
            return std::u16string(u"\\??\\") + std::u16string(name.substr(prefix.size()));
        }
    }
    return std::u16string(name);
}

PDEVICE_OBJECT ResolveDevice(std::u16string_view path, std::u16string* remainder, NTSTATUS* status)
{
    std::u16string p = NormalizeName(path);
    std::lock_guard<std::mutex> guard(gIoLock);
    // Bounds links that lead back to themselves. The 16 lookups allow 15 links in a row, since the
    // last one must find a device; beyond that the name is reported as invalid.
    for (int depth = 0; depth < 16; depth++) {
        const NsEntry* entry = nullptr;
        size_t end = p.size();
        for (; end > 0; end--) {
            // Cuts only at a backslash or the end of the path, so \Device\Foo does not match an
            // open of \Device\FooBar.
            if (end == p.size() || p[end] == u'\\') {
                auto it = gNamespace.find(Upper(p.substr(0, end)));
                if (it != gNamespace.end()) {
                    entry = &it->second;
                    break;
                }
            }
        }
        if (entry == nullptr) {
            *status = STATUS_OBJECT_NAME_NOT_FOUND;
            return nullptr;
        }
        const std::u16string rest = p.substr(end);
        if (entry->isLink) {
            // What followed the link is carried over to its target. The target is normalised
            // again, so a link may point to another link in any of the accepted spellings.
            p = NormalizeName(entry->target) + rest;
            continue;
        }
        *remainder = rest;
        *status = STATUS_SUCCESS;
        // Referenced under the namespace lock: a concurrent delete may drop the namespace's reference.
        ObReferenceObject(entry->device);
        return entry->device;
    }
    *status = STATUS_OBJECT_NAME_INVALID;
    return nullptr;
}

// With gIoLock held; `named` is referenced by the caller, and that reference goes to `out` on success.
static NTSTATUS CheckOpenLocked(PDEVICE_OBJECT named, const std::u16string& rest, Identity caller, bool restricted,
                                OpenCheck* out)
{
    DevicePriv* priv = Priv(named);
    // Repeated here because ResolveDevice released the lock before this one was taken: the device
    // may have been deleted in between. The caller's reference keeps the memory readable.
    if (priv->deleted || (named->Flags & DO_DEVICE_INITIALIZING)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    bool secure = false;
    const std::vector<Identity>* sd = nullptr;
    // Walks from the named device to the top. The lowest device with a descriptor supplies it,
    // while FILE_DEVICE_SECURE_OPEN counts on any device of the stack.
    for (PDEVICE_OBJECT d = named; d != nullptr; d = d->AttachedDevice) {
        secure = secure || (d->Characteristics & FILE_DEVICE_SECURE_OPEN) != 0;
        if (sd == nullptr && Priv(d)->security) {
            sd = &*Priv(d)->security;
        }
    }
    auto admits = [sd](Identity who) { return std::find(sd->begin(), sd->end(), who) != sd->end(); };
    // The descriptor applies to an open of the device itself, and to a path below it only if the
    // stack asks for secure open; otherwise the driver decides on such a path in its create
    // routine. A restricted caller has to be admitted twice, by its own identity and as
    // RestrictedCode.
    if (sd != nullptr && (rest.empty() || secure) &&
        (!admits(caller) || (restricted && !admits(Identity::RestrictedCode)))) {
        return STATUS_ACCESS_DENIED;
    }
    if ((named->Flags & DO_EXCLUSIVE) && priv->openCount > 0) {
        return STATUS_ACCESS_DENIED;
    }
    PDEVICE_OBJECT top = named;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    // Found and referenced under the same lock, so the top device cannot be freed before the
    // create request reaches it.
    ObReferenceObject(top);
    out->named = named;
    out->top = top;
    out->remainder = rest;
    return STATUS_SUCCESS;
}

NTSTATUS CheckOpen(std::u16string_view path, Identity caller, OpenCheck* out, bool restricted)
{
    NTSTATUS status;
    std::u16string rest;
    PDEVICE_OBJECT named = ResolveDevice(path, &rest, &status);
    if (named == nullptr) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        status = CheckOpenLocked(named, rest, caller, restricted, out);
    }
    if (!NT_SUCCESS(status)) {
        // Done after the lock is released: if this is the last reference, the device goes to
        // QuarantineDevice, which takes gIoLock itself.
        ObDereferenceObject(named);
    }
    return status;
}

void NoteOpen(PDEVICE_OBJECT named, int delta)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    Priv(named)->openCount += delta;
}

namespace {
// Out of line: every IoCallDriver asks, and a live device should cost only the two loads.
[[gnu::noinline]] void ReportDeletedDeviceUse(PDEVICE_OBJECT device, const char* use, bool freed)
{
    Report(Check::DeviceUseAfterDelete,
           Format("%s of the device %p after IoDeleteDevice%s", use, (void*)device,
                  freed ? " (its last reference is gone too)" : ""),
           0, device);
}
} // namespace

// With onlyFreed a deleted device that something still references passes, and only one without
// references is reported. Otherwise deletion alone is enough. The result tells the caller whether
// to stop.
bool DeviceDeleted(PDEVICE_OBJECT device, const char* use, bool onlyFreed)
{
    const bool deleted = Priv(device)->deleted.load();
    const bool freed = Priv(device)->freed.load();
    if (onlyFreed ? freed : deleted) {
        ReportDeletedDeviceUse(device, use, freed);
    }
    return onlyFreed ? freed : deleted;
}

void ResetIo()
{
    std::lock_guard<std::mutex> guard(gIoLock);
    gNamespace.clear();
    gInterfaces.clear();
    for (auto& [driver, rec] : gDrivers) {
        Bury(driver); // drivers left loaded are forgotten (and reported by Reset)
        Bury(driver->DriverExtension);
        Bury(rec);
    }
    gDrivers.clear();
    // PDO names begin again at 0001; they cannot collide with older ones because the namespace was
    // cleared above.
    gPdoCount = 0;
    if (gBusDriver != nullptr) {
        // The bus driver is reused, so its list must not lead into PDOs of the earlier run.
        gBusDriver->DeviceObject = nullptr;
    }
}

} // namespace kelo::kernel::detail

namespace kelo::kernel {
bool ReportIfDeleted(PDEVICE_OBJECT device, const char* use) { return detail::DeviceDeleted(device, use); }
} // namespace kelo::kernel

namespace kelo::kernel::detail {

size_t LoadedDrivers()
{
    std::lock_guard<std::mutex> guard(gIoLock);
    return gDrivers.size();
}

} // namespace kelo::kernel::detail

using kelo::kernel::detail::NormalizeName;
using kelo::kernel::detail::U16;
using kelo::kernel::detail::Upper;

// ---------------------------------------------------------------------------------------------- devices
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    // Reported, but the call goes on, so that one broken rule does not change what the rest of a
    // test sees.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoCreateDevice at IRQL %u", KeGetCurrentIrql()));
    }
    // Placed before anything is created, so an injected failure leaves no name, no device and
    // nothing to undo.
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("IoDv"))) {
        *DeviceObject = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CreateDeviceInternal(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                Exclusive, DeviceObject);
}

// Checks what the driver left behind while the extension is still intact, then takes the device
// out of the namespace and the driver's list, and last drops the reference from its creation. The
// memory lives on while an open file or another holder has a reference. A second call is reported
// and does nothing.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoDeleteDevice at IRQL %u", KeGetCurrentIrql()), 0, DeviceObject);
    }
    if (kelo::kernel::detail::DeviceDeleted(DeviceObject, "IoDeleteDevice")) {
        return;
    }
    DevicePriv* priv = Priv(DeviceObject);
    kelo::kernel::detail::CheckIrpsAtDelete(DeviceObject);
    kelo::kernel::detail::WmiCheckAtDelete(DeviceObject);
    if (DeviceObject->DeviceExtension != nullptr) {
        kelo::kernel::detail::RemoveLocksAtDelete(DeviceObject->DeviceExtension, priv->extSize, DeviceObject);
        std::string what;
        if (kelo::kernel::detail::ActiveObjectIn(DeviceObject->DeviceExtension, priv->extSize, &what)) {
            Report(Check::ActiveObjectAtDelete,
                   "IoDeleteDevice of " + Ptr(DeviceObject) + " with " + what + " in its device extension", 0,
                   DeviceObject);
        }
    }
    bool attached;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        priv->deleted = true;
        attached = priv->lower != nullptr;
        // From here on the name can be used by a new device, even if this one is still referenced.
        if (!priv->name.empty()) {
            gNamespace.erase(Upper(priv->name));
        }
        // Matters for a PDO: its interface records hold a bare pointer to it, so they and their
        // links must go with it. Erasing the link of a disabled interface finds nothing and does
        // no harm.
        for (auto it = gInterfaces.begin(); it != gInterfaces.end();) {
            if (it->second.pdo == DeviceObject) {
                gNamespace.erase(it->first);
                it = gInterfaces.erase(it);
            } else {
                ++it;
            }
        }
        PDRIVER_OBJECT driver = DeviceObject->DriverObject;
        // Walks the addresses of the links rather than the devices, so the head of the list and a
        // device in the middle are unlinked by the same assignment.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
    }
    if (attached) {
        // Reported after the lock is released; the deletion still goes through.
        Report(Check::Other, "IoDeleteDevice of " + Ptr(DeviceObject) + " while it is still attached to a lower device "
                             "(IoDetachDevice first)", 0, DeviceObject);
    }
    ObDereferenceObject(DeviceObject);
}

// Attaches to the top of the stack that TargetDevice belongs to, which need not be TargetDevice
// itself. The caller must send its requests to the returned device and later pass that one to
// IoDetachDevice. Null means that the top device is already deleted and nothing was attached.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    if (Priv(top)->deleted) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    Priv(SourceDevice)->lower = top;
    // An IRP needs one stack location for each device it passes: 1 for a PDO, 2 for the function
    // device above it, 3 for a filter on top.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The stricter requirement wins, so a buffer that suits the top device suits the one it was
    // attached to as well.
    SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject)
{
    *AttachedToDeviceObject = IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice);
    return *AttachedToDeviceObject != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Takes the lower device, the one the attach returned, and releases whatever is attached directly
// above it. Both halves of the link are cleared together under the lock.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT upper;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        upper = TargetDevice->AttachedDevice;
        if (upper != nullptr) {
            TargetDevice->AttachedDevice = nullptr;
            Priv(upper)->lower = nullptr;
        }
    }
    if (upper == nullptr) {
        Report(Check::Other, "IoDetachDevice of " + Ptr(TargetDevice) + ", which has nothing attached", 0, TargetDevice);
    }
}

// Returns the top device without a reference; IoGetAttachedDeviceReference is the variant that
// adds one for the caller to drop.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    return top;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Null for the bottom device of a stack. Otherwise the result carries a reference that the caller
// must release.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT lower;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        lower = Priv(DeviceObject)->lower;
    }
    if (lower != nullptr) {
        ObReferenceObject(lower);
    }
    return lower;
}

// ---------------------------------------------------------------------------------------------- links
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoCreateSymbolicLink at IRQL %u", KeGetCurrentIrql()));
    }
    const std::u16string link = NormalizeName(U16(SymbolicLinkName));
    if (link.empty() || link[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::lock_guard<std::mutex> guard(gIoLock);
    const std::u16string key = Upper(link);
    // Links and devices share one map, so a link cannot take the name of a device either.
    if (gNamespace.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The target is stored without being looked up. A link may be created before its device, and
    // one to a missing device fails only when it is opened.
    gNamespace[key] = NsEntry{true, nullptr, NormalizeName(U16(DeviceName)), link};
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return IoCreateSymbolicLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    const std::u16string key = Upper(NormalizeName(U16(SymbolicLinkName)));
    std::lock_guard<std::mutex> guard(gIoLock);
    auto it = gNamespace.find(key);
    // The name of a device is refused here; it leaves the namespace through IoDeleteDevice.
    if (it == gNamespace.end() || !it->second.isLink) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    gNamespace.erase(it);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------- interfaces
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    DevicePriv* priv = Priv(PhysicalDeviceObject);
    // Only PDOs carry the instance id from which the link is built.
    if (!priv->isPdo) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string instance = priv->instanceId;
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    const std::u16string ref = ReferenceString != nullptr ? U16(ReferenceString) : std::u16string();
    const std::u16string link = u"\\??\\" + instance + u"#" + kelo::kernel::detail::GuidText(*InterfaceClassGuid) +
                                (ref.empty() ? std::u16string() : u"\\" + ref);
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        const std::u16string key = Upper(link);
        // Registering the same interface again keeps the existing record, enabled or not, and
        // returns the same link.
        if (gInterfaces.count(key) == 0) {
            gInterfaces[key] = InterfaceRec{*InterfaceClassGuid, ref, link, PhysicalDeviceObject, false};
        }
    }
    // The caller owns this string. If the driver does not free it, it can show up under its tag as
    // a leak when UnloadDriver counts the pool.
    return kelo::kernel::detail::MakePoolUnicodeString(link, KELO_POOL_TAG("IoDi"), SymbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    const std::u16string key = Upper(NormalizeName(U16(SymbolicLinkName)));
    std::lock_guard<std::mutex> guard(gIoLock);
    auto it = gInterfaces.find(key);
    if (it == gInterfaces.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    InterfaceRec& rec = it->second;
    if (Enable) {
        if (rec.enabled) {
            // An informational status, for which NT_SUCCESS is true; the link stays as it is.
            return STATUS_OBJECT_NAME_EXISTS;
        }
        rec.enabled = true;
        // As on the platform, an open through the link arrives with the reference string as its file name.
        gNamespace[key] = NsEntry{true, nullptr, Priv(rec.pdo)->name + (rec.ref.empty() ? u"" : u"\\" + rec.ref), rec.link};
    } else {
        if (!rec.enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        rec.enabled = false;
        // The link disappears, so new opens through it fail, while files already open are not
        // touched. The record stays and can be enabled again.
        gNamespace.erase(key);
    }
    return STATUS_SUCCESS;
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("IoInvalidateDeviceState at IRQL %u", KeGetCurrentIrql()));
    }
    std::lock_guard<std::mutex> guard(gIoLock);
    DevicePriv* priv = Priv(PhysicalDeviceObject);
    if (!priv->isPdo) {
        Report(Check::Other, "IoInvalidateDeviceState with a device object that is not a PDO");
        return;
    }
    // Only counted: no query for the device state is sent. A test reads the number through
    // DeviceStateInvalidations.
    priv->stateInvalidations++;
}

// ---------------------------------------------------------------------------------------------- properties, keys
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoGetDeviceProperty at IRQL %u", KeGetCurrentIrql()));
    }
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        DevicePriv* priv = Priv(DeviceObject);
        if (!priv->isPdo) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        auto it = priv->props.find(DeviceProperty);
        if (it == priv->props.end()) {
            *ResultLength = 0;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Copied under the lock, so the caller's buffer is filled without holding it, and
        // SetDeviceProperty may replace the value meanwhile.
        value = it->second;
    }
    *ResultLength = static_cast<ULONG>(value.size());
    // *ResultLength already holds the size needed and nothing is written: for the 6 bytes of "AB"
    // a 4-byte buffer returns STATUS_BUFFER_TOO_SMALL and 6. Calling with length 0 is the usual
    // way to ask for the size.
    if (BufferLength < value.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!value.empty()) {
        std::memcpy(PropertyBuffer, value.data(), value.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        DevicePriv* priv = Priv(DeviceObject);
        if (!priv->isPdo) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The device's own key wins if both bits are set. The path is picked under the lock, and
        // the key is opened after the lock is released.
        if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
            path = priv->deviceKey;
        } else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
            path = priv->driverKey;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return kelo::kernel::detail::OpenKeyPath(path, true, DeviceRegKey, nullptr);
}

// ---------------------------------------------------------------------------------------------- test side
namespace kelo::kernel {

using detail::OpenKeyPath;

std::string UnloadReport::text() const
{
    std::string s;
    for (auto& [tag, use] : leaks) {
        s += Format("pool tag '%s': %llu allocation(s), %llu byte(s) outstanding\n", TagText(tag).c_str(),
                    (unsigned long long)use.count, (unsigned long long)use.bytes);
    }
    for (auto& d : devices) {
        s += "device left: " + ToUtf8(d) + "\n";
    }
    return s.empty() ? "clean" : s;
}

// Builds the driver object and its registry key, records the driver and calls DriverEntry. *driver
// is set only on success; after a failure there is nothing for the caller to unload.
NTSTATUS LoadDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driver)
{
    *driver = nullptr;
    auto* rec = new DriverRec;
    rec->service = std::u16string(serviceName);
    rec->name = u"\\Driver\\" + rec->service;
    rec->registryPath = ServiceKeyPath(serviceName);
    rec->registry = View(rec->registryPath);
    // Created before DriverEntry runs, since drivers commonly open their service key there.
    RegCreateKey(rec->registryPath);
    auto* object = new DRIVER_OBJECT{};
    object->Type = IO_TYPE_DRIVER;
    object->Size = sizeof(DRIVER_OBJECT);
    object->DriverExtension = new DRIVER_EXTENSION{};
    object->DriverExtension->DriverObject = object;
    object->DriverExtension->ServiceKeyName = View(rec->service);
    object->DriverName = View(rec->name);
    object->DriverInit = driverEntry;
    for (auto& f : object->MajorFunction) {
        f = InvalidRequest;
    }
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        gDrivers[object] = rec;
    }
    // DriverEntry gets a copy of the structure, so a driver that changes its fields leaves the
    // record alone. The characters still belong to rec, and the structure itself is gone once
    // LoadDriver returns.
    UNICODE_STRING registry = rec->registry;
    const NTSTATUS status = driverEntry(object, &registry);
    // DriverUnload is not called after a failed DriverEntry, as on the platform, so a device still
    // in the list now has nobody left to delete it.
    if (!NT_SUCCESS(status)) {
        std::vector<std::u16string> left;
        {
            std::lock_guard<std::mutex> guard(gIoLock);
            for (PDEVICE_OBJECT d = object->DeviceObject; d != nullptr; d = d->NextDevice) {
                left.push_back(Priv(d)->name.empty() ? u"(unnamed)" : Priv(d)->name);
            }
            gDrivers.erase(object);
        }
        for (auto& d : left) {
            detail::Report(Check::DeviceLeftAtUnload, "DriverEntry failed and left the device " + ToUtf8(d));
        }
        // With no device left, nothing in the device list points at the driver object, so it is
        // freed. A device that was left still has it as its DriverObject, so then it is kept.
        if (left.empty()) {
            delete object->DriverExtension;
            delete object;
            delete rec;
        } else {
            detail::Bury(object);
            detail::Bury(object->DriverExtension);
            detail::Bury(rec);
        }
        return status;
    }
    *driver = object;
    return status;
}

// Runs DriverUnload and then looks for what the driver left: active objects, pool, devices and
// threads. Each finding goes to Report; leaked pool and remaining devices are also returned in the
// UnloadReport.
UnloadReport UnloadDriver(PDRIVER_OBJECT driver)
{
    UnloadReport report;
    DriverRec* rec = nullptr;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        auto it = gDrivers.find(driver);
        if (it != gDrivers.end()) {
            rec = it->second;
        }
    }
    if (rec == nullptr) {
        detail::Report(Check::Other, "UnloadDriver of an unknown driver object " + Ptr(driver));
        return report;
    }
    if (driver->DriverUnload != nullptr) {
        driver->DriverUnload(driver);
    }
    size_t others;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        // This driver is still in the map, hence the minus one. With two loaded drivers others is
        // 1, and ActiveObjectsAtUnload is told that this is not the last one.
        others = gDrivers.size() - 1;
    }
    for (auto& what : detail::ActiveObjectsAtUnload(driver, others == 0)) {
        detail::Report(Check::ActiveObjectAtDelete, "driver " + ToUtf8(rec->service) + " unloaded with " + what);
    }
    // Has to come before the pool and the devices are counted, so that work still finishing gets a
    // chance to release what it holds.
    Settle(std::chrono::seconds(2));
    detail::CheckPoolIntegrity();
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
            // Names are gathered under the lock and reported further down. Only devices still in
            // the driver's list appear: one that was deleted but is still referenced has already
            // left it.
            report.devices.push_back(Priv(d)->name.empty() ? u"(unnamed)" : Priv(d)->name);
        }
        gDrivers.erase(driver);
    }
    for (auto& [tag, use] : PoolUsage()) {
        if (use.count != 0) {
            report.leaks[tag] = use;
            detail::Report(Check::PoolLeak,
                           Format("pool tag '%s': %llu allocation(s), %llu byte(s) outstanding after unloading %s",
                                  TagText(tag).c_str(), (unsigned long long)use.count, (unsigned long long)use.bytes,
                                  ToUtf8(rec->service).c_str()),
                           tag);
        }
    }
    for (auto& d : report.devices) {
        detail::Report(Check::DeviceLeftAtUnload, "driver " + ToUtf8(rec->service) + " unloaded leaving the device " + ToUtf8(d));
    }
    if (!WaitForSystemThreads(std::chrono::seconds(2))) {
        detail::Report(Check::ThreadLeft, Format("%zu system thread(s) still running after unloading %s",
                                                 RunningSystemThreads(), ToUtf8(rec->service).c_str()));
    }
    // Kept, not freed: a device object still referenced keeps pointing at its driver, as on the platform.
    detail::Bury(driver);
    detail::Bury(driver->DriverExtension);
    detail::Bury(rec);
    return report;
}

// Makes a device of the internal bus driver and turns it into a PDO with the identity, properties
// and registry keys from the spec. A driver's AddDevice can then attach to it.
PDEVICE_OBJECT CreatePdo(const PdoSpec& spec)
{
    PDRIVER_OBJECT bus = BusDriver();
    ULONG number;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        number = ++gPdoCount;
    }
    // The first PDO is \Device\KeloPdo0001. If the spec names no driver key, its key ends in
    // \0000, because that number starts one lower.
    std::u16string name = FromUtf8(Format("\\Device\\KeloPdo%04u", number));
    UNICODE_STRING uname = View(name);
    PDEVICE_OBJECT pdo = nullptr;
    CreateDeviceInternal(bus, 0, &uname, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    // The bus side has no AddDevice to clear the flag, and an open of the PDO would be refused
    // while it is set.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    DevicePriv* priv = Priv(pdo);
    std::u16string driverKeyName = spec.driverKeyName;
    if (driverKeyName.empty()) {
        driverKeyName = detail::GuidText(spec.classGuid) + FromUtf8(Format("\\%04u", number - 1));
    }
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        priv->isPdo = true;
        priv->handler = spec.handler;
        priv->busContext = spec.busContext;
        priv->instanceId = spec.instanceId;
        priv->deviceKey = std::u16string(kEnumKey) + spec.instanceId + u"\\Device Parameters";
        priv->driverKey = std::u16string(kClassKey) + driverKeyName;
        auto& p = priv->props;
        p[DevicePropertyDeviceDescription] = SzBytes(spec.description);
        p[DevicePropertyHardwareID] = MultiSzBytes(spec.hardwareIds);
        p[DevicePropertyCompatibleIDs] = MultiSzBytes(spec.compatibleIds);
        p[DevicePropertyClassName] = SzBytes(spec.className);
        p[DevicePropertyClassGuid] = SzBytes(detail::GuidText(spec.classGuid));
        p[DevicePropertyDriverKeyName] = SzBytes(driverKeyName);
        p[DevicePropertyManufacturer] = SzBytes(spec.manufacturer);
        // Left out when empty, so IoGetDeviceProperty answers STATUS_OBJECT_NAME_NOT_FOUND instead
        // of returning an empty string. The same holds for the location below.
        if (!spec.friendlyName.empty()) {
            p[DevicePropertyFriendlyName] = SzBytes(spec.friendlyName);
        }
        if (!spec.location.empty()) {
            p[DevicePropertyLocationInformation] = SzBytes(spec.location);
        }
        p[DevicePropertyPhysicalDeviceObjectName] = SzBytes(name);
        p[DevicePropertyEnumeratorName] = SzBytes(spec.enumerator);
        p[DevicePropertyAddress] = UlongBytes(spec.address);
        p[DevicePropertyUINumber] = UlongBytes(spec.uiNumber);
        p[DevicePropertyRemovalPolicy] = UlongBytes(spec.removalPolicy);
    }
    RegCreateKey(priv->deviceKey);
    RegCreateKey(priv->driverKey);
    return pdo;
}

PVOID PdoContext(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    return Priv(pdo)->busContext;
}

std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    return Priv(pdo)->deviceKey;
}

std::u16string DriverKeyPath(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    return Priv(pdo)->driverKey;
}

// Adds the property or replaces its value. The bytes are stored as given, so a string needs its
// terminator, which SetDevicePropertyString adds.
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t> value)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    Priv(pdo)->props[property] = std::move(value);
}

void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string_view value)
{
    SetDeviceProperty(pdo, property, SzBytes(value));
}

uint32_t DeviceStateInvalidations(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    return Priv(pdo)->stateInvalidations;
}

// Calls the driver's AddDevice for the PDO. After a success each device above the PDO is checked
// for DO_DEVICE_INITIALIZING, since such a device could not be opened; after a failure the check
// is skipped.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    if (driver->DriverExtension->AddDevice == nullptr) {
        detail::Report(Check::Other, "AddDevice: the driver set no DriverExtension->AddDevice");
        return STATUS_NOT_SUPPORTED;
    }
    const NTSTATUS status = driver->DriverExtension->AddDevice(driver, pdo);
    if (NT_SUCCESS(status)) {
        std::vector<PDEVICE_OBJECT> initializing;
        {
            std::lock_guard<std::mutex> guard(gIoLock);
            for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
                if (d->Flags & DO_DEVICE_INITIALIZING) {
                    initializing.push_back(d);
                }
            }
        }
        for (PDEVICE_OBJECT d : initializing) {
            detail::Report(Check::DeviceInitializing, "device " + Ptr(d) + " still has DO_DEVICE_INITIALIZING after AddDevice",
                           0, d);
        }
    }
    return status;
}

// Sends a PnP request to the top of the PDO's stack from a worker and returns at once. The prepare
// callback fills in parameters such as the capabilities pointer before the request is on its way.
RequestPtr SendPnpAsync(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> prepare)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    auto request = detail::NewRequest(top, IRP_MJ_PNP, false, 0);
    PIRP irp = request->State()->irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    // PnP requests must start with this status. A driver that does not know the minor code leaves
    // it alone, so the sender can tell an unhandled request from a successful one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (prepare) {
        prepare(stack);
    }
    detail::SendOnWorker(top, request);
    ObDereferenceObject(top);
    return request;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> prepare)
{
    RequestPtr request = SendPnpAsync(pdo, minor, std::move(prepare));
    // After the limit the request is reported but not cancelled, so whatever prepare stored in it
    // may still be used by the driver.
    if (!request->Wait(std::chrono::seconds(20))) {
        detail::Report(Check::Other, Format("PnP request (minor 0x%x) to %p not completed within 20 s", minor, (void*)pdo));
        return STATUS_IO_TIMEOUT;
    }
    return request->Status();
}

// This and the helpers below send one minor code each and keep no record of the device's state.
// The test has to send them in an order the platform would use, for example a query before a stop.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_START_DEVICE); }
NTSTATUS QueryStopDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE); }
NTSTATUS CancelStopDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE); }
NTSTATUS StopDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_STOP_DEVICE); }
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE); }
NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE); }
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo) { return SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL); }

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities)
{
    // The platform's starting values: size and version filled in, address and UI number all ones
    // for "not known". BusDispatch sets these last two to 0 unless the PDO has its own handler.
    std::memset(capabilities, 0, sizeof(*capabilities));
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    return SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                   [capabilities](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = capabilities; });
}

// Sends REMOVE, disables the PDO's interfaces that are still enabled, and reports a device that
// did not detach. After a deletion here the caller should not use the pdo pointer again.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo, bool deletePdo)
{
    const NTSTATUS status = SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    PDEVICE_OBJECT left;
    {
        std::lock_guard<std::mutex> guard(gIoLock);
        left = pdo->AttachedDevice;
        for (auto& [key, rec] : gInterfaces) {
            if (rec.pdo == pdo && rec.enabled) {
                rec.enabled = false;
                // Changes gNamespace and not the map being walked, so the loop stays valid. The
                // interface records remain, disabled, until the PDO is deleted.
                gNamespace.erase(key);
            }
        }
    }
    if (left != nullptr) {
        detail::Report(Check::StackLeftAfterRemove, "device " + Ptr(left) + " still attached to PDO " + Ptr(pdo) + " after REMOVE",
                       0, left);
    }
    // The PDO is kept while something is attached to it: the device above would otherwise go on
    // sending requests to a deleted one.
    if (deletePdo && left == nullptr) {
        IoDeleteDevice(pdo);
    }
    return status;
}

bool DeviceExists(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    auto it = gNamespace.find(Upper(NormalizeName(name)));
    return it != gNamespace.end() && !it->second.isLink;
}

// Matches the whole name and does not follow links, unlike an open. The result carries no
// reference, so it is good only while the test knows that the device exists.
PDEVICE_OBJECT FindDevice(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    auto it = gNamespace.find(Upper(NormalizeName(name)));
    return it != gNamespace.end() && !it->second.isLink ? it->second.device : nullptr;
}

// Gives one step of the path: the stored, normalised target, which may itself be a link. Links of
// enabled interfaces are found as well; for a device name there is no value.
std::optional<std::u16string> LinkTarget(std::u16string_view link)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    auto it = gNamespace.find(Upper(NormalizeName(link)));
    if (it == gNamespace.end() || !it->second.isLink) {
        return std::nullopt;
    }
    return it->second.target;
}

std::vector<std::u16string> Links()
{
    std::lock_guard<std::mutex> guard(gIoLock);
    std::vector<std::u16string> links;
    for (auto& [key, entry] : gNamespace) {
        if (entry.isLink) {
            links.push_back(entry.display);
        }
    }
    return links;
}

// Returns copies, so the list does not change when an interface is enabled or removed later. The
// pdo pointers in it carry no references.
std::vector<InterfaceInfo> Interfaces()
{
    std::lock_guard<std::mutex> guard(gIoLock);
    std::vector<InterfaceInfo> list;
    for (auto& [key, rec] : gInterfaces) {
        list.push_back(InterfaceInfo{rec.guid, rec.ref, rec.link, rec.pdo, rec.enabled});
    }
    return list;
}

std::vector<InterfaceInfo> Interfaces(const GUID& guid, bool enabledOnly)
{
    std::vector<InterfaceInfo> list;
    // Filters the copy returned by the other overload. It takes no lock of its own, because that
    // overload takes gIoLock and the mutex is not recursive.
    for (auto& i : Interfaces()) {
        if (i.guid == guid && (i.enabled || !enabledOnly)) {
            list.push_back(i);
        }
    }
    return list;
}

// Replaces the whole list and takes effect at the next open; files already open keep working. An
// empty list shuts everyone out, whereas ClearDeviceSecurity removes the check for this device.
void SetDeviceSecurity(PDEVICE_OBJECT device, std::vector<Identity> allowed)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    Priv(device)->security = std::move(allowed);
}

void ClearDeviceSecurity(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(gIoLock);
    Priv(device)->security.reset();
}

} // namespace kelo::kernel
