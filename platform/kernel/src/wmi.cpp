// The stand-in's WMI: registration records (IoWMIRegistrationControl), the WMI library (WmiSystemControl,
// WmiCompleteRequest) and the test side that sends registration-information, query and change requests.
#include <map>
#include <mutex>

#include "internal.h"
#include "request.h"
#include "wmilib.h"

namespace {

// The data record a stand-in WMI request carries in Parameters.WMI.Buffer.
struct WmiRecord {
    // Handed to SetWmiDataItem only for a single-item change; the other requests ignore it.
    ULONG itemId = 0;
    std::vector<uint8_t> data;     // query: capacity BufferSize; change: the new data
    // Filled through the pointer passed to QueryWmiDataBlock. One ULONG is enough because Dispatch
    // asks for exactly one instance.
    ULONG instanceLength = 0;
    ULONG used = 0;
    ULONG regFlags = 0;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string registryPath;
};

std::mutex gWmiLock;
// Guarded by gWmiLock. The presence of a key is what counts as registered, so a lookup that must
// not register a device has to use count or erase, not operator[].
std::map<PDEVICE_OBJECT, int> gRegistered;

// The minor codes run without a gap up to IRP_MN_EXECUTE_METHOD (0x09), while IRP_MN_REGINFO_EX is
// 0x0b. So 0x09 and 0x0b pass and 0x0a does not.
bool IsWmiMinor(UCHAR minor)
{
    return minor <= IRP_MN_EXECUTE_METHOD || minor == IRP_MN_REGINFO_EX;
}

// The position found here is the GUID index the driver's callbacks receive, so it must follow the
// order of GuidList. A null or unlisted GUID gives -1, and with duplicates the first entry wins.
LONG FindGuid(PWMILIB_CONTEXT context, const GUID* guid)
{
    for (ULONG i = 0; i < context->GuidCount; i++) {
        if (guid != nullptr && *context->GuidList[i].Guid == *guid) {
            return (LONG)i;
        }
    }
    return -1;
}

// Returns the argument instead of reading the status back, because the IRP may be gone once
// IoCompleteRequest has been called.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Unlike the data callbacks, QueryWmiRegInfo does not complete the IRP, so this does it on every
// path. The record is filled first, since completion lets the waiting sender go on and read it. A
// failed callback leaves the record's fields at their defaults.
NTSTATUS RegInfo(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp, WmiRecord* record)
{
    ULONG flags = 0;
    UNICODE_STRING instance = {};
    UNICODE_STRING mof = {};
    PUNICODE_STRING path = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    if (context->QueryWmiRegInfo == nullptr) {
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    NTSTATUS status = context->QueryWmiRegInfo(device, &flags, &instance, &path, &mof, &pdo);
    if (NT_SUCCESS(status)) {
        record->regFlags = flags;
        record->pdo = pdo;
        if (path != nullptr) {
            record->registryPath = kelo::kernel::ToU16(*path);
        }
    }
    return CompleteWith(irp, status);
}

// Each branch either completes the IRP itself, when the callback is absent, or hands it to a data
// callback that has to finish it through WmiCompleteRequest. Nothing here may touch the IRP after
// such a callback returns.
NTSTATUS Dispatch(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp, ULONG index, WmiRecord* record)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_REGINFO:
    case IRP_MN_REGINFO_EX:
        return RegInfo(context, device, irp, record);
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE:
        if (context->QueryWmiDataBlock == nullptr) {
            return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        // Instance index 0, count 1: the driver writes straight into the record's vector, whose
        // size is the buffer limit it is told.
        return context->QueryWmiDataBlock(device, irp, index, 0, 1, &record->instanceLength,
                                          (ULONG)record->data.size(), record->data.data());
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
        if (context->SetWmiDataBlock == nullptr) {
            return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        return context->SetWmiDataBlock(device, irp, index, 0, (ULONG)record->data.size(), record->data.data());
    case IRP_MN_CHANGE_SINGLE_ITEM:
        if (context->SetWmiDataItem == nullptr) {
            return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        return context->SetWmiDataItem(device, irp, index, 0, record->itemId, (ULONG)record->data.size(),
                                       record->data.data());
    default:
        return CompleteWith(irp, context->WmiFunctionControl == nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

namespace kelo::kernel::detail {

void ResetWmi()
{
    std::lock_guard<std::mutex> guard(gWmiLock);
    gRegistered.clear();
}

// Erasing both tests and clears the registration, so a later device at the same address starts out
// unregistered. The report is made after the lock has been released.
void WmiCheckAtDelete(PDEVICE_OBJECT device)
{
    bool registered;
    {
        std::lock_guard<std::mutex> guard(gWmiLock);
        registered = gRegistered.erase(device) != 0;
    }
    if (registered) {
        Report(kelo::kernel::Check::WmiRegisteredAtDelete,
               "IoDeleteDevice of " + Ptr(device) + " while it is registered with WMI (WMIREG_ACTION_DEREGISTER first)",
               0, device);
    }
}

} // namespace kelo::kernel::detail

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    std::lock_guard<std::mutex> guard(gWmiLock);
    switch (Action) {
    case WMIREG_ACTION_REGISTER:
        // operator[] adds a zero entry for a new device, which the next statement turns into 1.
        // The early return is taken only when the entry was already 1, so no zero entry stays
        // behind.
        if (gRegistered[DeviceObject] != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        gRegistered[DeviceObject] = 1;
        return STATUS_SUCCESS;
    case WMIREG_ACTION_DEREGISTER:
        if (gRegistered.erase(DeviceObject) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    default:
        // Other actions change nothing and only tell whether the device is registered.
        return gRegistered.count(DeviceObject) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
}

// The disposition tells the caller who owns the IRP afterwards. With IrpNotWmi or IrpForward it is
// untouched and the caller still has to pass it on or complete it; with IrpProcessed it belongs to
// this library and the driver's callbacks, and the caller must leave it alone.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kelo::kernel::detail::Report(kelo::kernel::Check::IrqlRule,
                                     kelo::kernel::detail::Format("WmiSystemControl at IRQL %u", KeGetCurrentIrql()));
    }
    if (!IsWmiMinor(stack->MinorFunction)) {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
    // ProviderId names the device the request is meant for. A filter higher in the stack sees a
    // different value from its own device pointer and gets IrpForward, so the request travels down
    // to its target.
    if (stack->Parameters.WMI.ProviderId != (ULONG_PTR)DeviceObject) {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    auto* record = static_cast<WmiRecord*>(stack->Parameters.WMI.Buffer);
    *IrpDisposition = IrpProcessed;
    // Registration requests concern the whole device, so they skip the GUID lookup; RegInfo takes
    // no index and the 0 is just a filler.
    if (stack->MinorFunction == IRP_MN_REGINFO || stack->MinorFunction == IRP_MN_REGINFO_EX) {
        return Dispatch(WmiLibInfo, DeviceObject, Irp, 0, record);
    }
    const LONG index = FindGuid(WmiLibInfo, static_cast<const GUID*>(stack->Parameters.WMI.DataPath));
    if (index < 0) {
        return CompleteWith(Irp, STATUS_WMI_GUID_NOT_FOUND);
    }
    return Dispatch(WmiLibInfo, DeviceObject, Irp, (ULONG)index, record);
}

// Called by the driver's data callbacks to finish a request. BufferUsed is stored in the record
// before completion, because the sender may read it as soon as the IRP completes.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto* record = static_cast<WmiRecord*>(stack->Parameters.WMI.Buffer);
    if (record != nullptr) {
        record->used = BufferUsed;
    }
    Irp->IoStatus.Status = Status;
    // STATUS_BUFFER_TOO_SMALL keeps the count too, since there it carries the size the driver
    // needs. Other failures report 0.
    Irp->IoStatus.Information = (NT_SUCCESS(Status) || Status == STATUS_BUFFER_TOO_SMALL) ? BufferUsed : 0;
    IoCompleteRequest(Irp, PriorityBoost);
    return Status;
}

namespace kelo::kernel {

// Uses count because operator[] would insert the device and so make it look registered.
bool WmiIsRegistered(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(gWmiLock);
    return gRegistered.count(device) != 0;
}

namespace {

// Sends one request to the top of the device's stack and blocks until it completes. The driver's
// answers come back in the record, and the result copies them out after the wait has succeeded.
WmiResult SendWmi(PDEVICE_OBJECT device, UCHAR minor, const GUID* guid, ULONG itemId, std::vector<uint8_t> data)
{
    WmiResult result;
    auto record = std::make_shared<WmiRecord>();
    auto guidCopy = std::make_shared<GUID>(guid != nullptr ? *guid : GUID{});
    record->itemId = itemId;
    record->data = std::move(data);
    // The request enters at the top of the stack, but ProviderId below stays the device asked for,
    // which is how the drivers above know to forward it. The reference taken here is dropped after
    // the send.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    auto request = detail::NewRequest(top, IRP_MJ_SYSTEM_CONTROL, false, 0);
    // The next stack location becomes the current one for the top driver, so the parameters have
    // to be set there before the send.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(request->State()->irp);
    stack->MinorFunction = minor;
    stack->Parameters.WMI.ProviderId = (ULONG_PTR)device;
    stack->Parameters.WMI.DataPath = guidCopy.get();
    stack->Parameters.WMI.BufferSize = (ULONG)record->data.size();
    stack->Parameters.WMI.Buffer = record.get();
    // Stays in place when no driver handles the request, so an unanswered request reads as
    // unsupported and not as a success.
    request->State()->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    detail::SendOnWorker(top, request);
    ObDereferenceObject(top);
    if (!request->Wait(std::chrono::seconds(20))) {
        detail::Report(Check::Other, detail::Format("WMI request (minor 0x%x) not completed within 20 s", minor));
        result.status = STATUS_IO_TIMEOUT;
        return result;
    }
    result.status = request->Status();
    result.information = request->Information();
    result.used = record->used;
    result.instanceLength = record->instanceLength;
    result.regFlags = record->regFlags;
    result.pdo = record->pdo;
    result.registryPath = record->registryPath;
    // Only the two query minors (0 and 1) return data. The copy is capped at the buffer: with a
    // 4-byte buffer and a driver reporting 16 bytes used, 4 bytes are copied while result.used
    // still says 16.
    if (NT_SUCCESS(result.status) && minor <= IRP_MN_QUERY_SINGLE_INSTANCE) {
        result.data.assign(record->data.begin(), record->data.begin() + std::min<size_t>(record->used, record->data.size()));
    }
    return result;
}

} // namespace

WmiResult WmiRegInfo(PDEVICE_OBJECT device) { return SendWmi(device, IRP_MN_REGINFO, nullptr, 0, {}); }

// When the driver answers STATUS_BUFFER_TOO_SMALL, data stays empty and used holds the size it
// passed to WmiCompleteRequest, so a small bufferSize can be used to ask for the length.
WmiResult WmiQuery(PDEVICE_OBJECT device, const GUID& guid, ULONG bufferSize)
{
    return SendWmi(device, IRP_MN_QUERY_SINGLE_INSTANCE, &guid, 0, std::vector<uint8_t>(bufferSize, 0));
}

WmiResult WmiSetBlock(PDEVICE_OBJECT device, const GUID& guid, std::vector<uint8_t> data)
{
    return SendWmi(device, IRP_MN_CHANGE_SINGLE_INSTANCE, &guid, 0, std::move(data));
}

WmiResult WmiSetItem(PDEVICE_OBJECT device, const GUID& guid, ULONG itemId, std::vector<uint8_t> data)
{
    return SendWmi(device, IRP_MN_CHANGE_SINGLE_ITEM, &guid, itemId, std::move(data));
}

} // namespace kelo::kernel
