// The filter stand-in of the control-device tests (filter_double.h).
#include "filter_double.h"

#include <shared_mutex>

#include "kelo/kernel_host.h"

namespace kelo::test::filter_double {
namespace {

// Stands in for a filter driver that creates control devices on request. IOCTLs sent to the
// driver's own device make Register create a named device with a symbolic link, or make Deregister
// take one away. Requests to a created device go through Dispatch into the handler table its
// registrant supplied. The table lives in the device extension, and a shared lock keeps routing
// and removal apart. Load must come first, and Unload removes whatever control devices are left.
#define FD_TAG KELO_POOL_TAG("FDbl")

// Per-device state, freed along with its device. Table is a copy, so routing doesn't depend on the
// registrant's array, and LinkName owns a pool buffer that must be freed before the device is
// deleted.
typedef struct _FD_CONTROL_EXTENSION {
    HV_CONTROL_DISPATCH Table[HVUSB_MAJOR_FUNCTIONS];
    UNICODE_STRING LinkName;
    BOOLEAN Registered;
} FD_CONTROL_EXTENSION, *PFD_CONTROL_EXTENSION;

// Routing holds it shared, deregistration exclusive: no request is routed into a table being taken away.
std::shared_mutex& gRouting = *new std::shared_mutex;
PDRIVER_OBJECT gDriver = nullptr;
PDEVICE_OBJECT gDevice = nullptr;
LONG gRegistrations = 0;
LONG gDeregistrations = 0;

// Returns the status from the parameter because the IRP may already be freed once
// IoCompleteRequest has run.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool CopyName(PCUNICODE_STRING from, PUNICODE_STRING to)
{
    // The extra zeroed WCHAR terminates the string: a 20-byte name takes 22 bytes, with Length 20
    // and MaximumLength 22.
    to->Buffer = (PWCH)ExAllocatePoolZero(NonPagedPool, from->Length + sizeof(WCHAR), FD_TAG);
    if (to->Buffer == nullptr) {
        return false;
    }
    RtlCopyMemory(to->Buffer, from->Buffer, from->Length);
    to->Length = from->Length;
    to->MaximumLength = (USHORT)(from->Length + sizeof(WCHAR));
    return true;
}

void DeleteControl(PDEVICE_OBJECT control)
{
    auto* ext = (PFD_CONTROL_EXTENSION)control->DeviceExtension;
    {
        // Taking the lock exclusively waits until every handler already routed has returned, so a
        // handler must not deregister a control device on its own thread.
        std::unique_lock<std::shared_mutex> lock(gRouting);
        RtlZeroMemory(ext->Table, sizeof(ext->Table));
        ext->Registered = FALSE;
    }
    IoDeleteSymbolicLink(&ext->LinkName);
    ExFreePoolWithTag(ext->LinkName.Buffer, FD_TAG);
    IoDeleteDevice(control);
}

NTSTATUS Register(PIRP irp, PHV_CONTROL_DEVICE_REQUEST record)
{
    PDEVICE_OBJECT control = nullptr;
    NTSTATUS status = IoCreateDevice(gDriver, sizeof(FD_CONTROL_EXTENSION), record->DeviceName, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &control);
    if (!NT_SUCCESS(status)) {
        return CompleteWith(irp, status, 0);
    }
    auto* ext = (PFD_CONTROL_EXTENSION)control->DeviceExtension;
    // The failure path below relies on this zeroing: a null LinkName.Buffer means there is no name
    // to free.
    RtlZeroMemory(ext, sizeof(*ext));
    RtlCopyMemory(ext->Table, record->DispatchTable, sizeof(ext->Table));
    if (!CopyName(record->LinkName, &ext->LinkName) ||
        !NT_SUCCESS(IoCreateSymbolicLink(&ext->LinkName, record->DeviceName))) {
        if (ext->LinkName.Buffer != nullptr) {
            ExFreePoolWithTag(ext->LinkName.Buffer, FD_TAG);
        }
        IoDeleteDevice(control);
        return CompleteWith(irp, STATUS_UNSUCCESSFUL, 0);
    }
    ext->Registered = TRUE;
    control->Flags |= DO_BUFFERED_IO;
    // Cleared last, once the table, link and flags are in place, because the I/O manager refuses
    // opens while this flag is set.
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    record->ControlDevice = control;
    record->FilterDevice = gDevice;
    InterlockedIncrement(&gRegistrations);
    return CompleteWith(irp, STATUS_SUCCESS, sizeof(*record));
}

NTSTATUS Deregister(PIRP irp, PHV_CONTROL_DEVICE_REQUEST record)
{
    for (PDEVICE_OBJECT d = gDriver->DeviceObject; d != nullptr; d = d->NextDevice) {
        // The caller's pointer is only compared, never dereferenced, so an unknown or already
        // removed device ends in STATUS_INVALID_PARAMETER. The driver's own device is excluded
        // because it has no extension.
        if (d == record->ControlDevice && d != gDevice) {
            DeleteControl(d);
            InterlockedIncrement(&gDeregistrations);
            // Must leave the loop here, since d may be freed and its NextDevice can't be read.
            return CompleteWith(irp, STATUS_SUCCESS, sizeof(*record));
        }
    }
    return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
}

NTSTATUS ServeOwnDevice(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* record = (PHV_CONTROL_DEVICE_REQUEST)irp->AssociatedIrp.SystemBuffer;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(HV_CONTROL_DEVICE_REQUEST)) {
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HVDEV_REGISTER_CONTROL_DEVICE:
        return Register(irp, record);
    case IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE:
        return Deregister(irp, record);
    default:
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// A deleted control device still gets the cleanup and close of handles that stayed open.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == gDevice) {
        return ServeOwnDevice(irp);
    }
    auto* ext = (PFD_CONTROL_EXTENSION)device->DeviceExtension;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    {
        std::shared_lock<std::shared_mutex> lock(gRouting);
        // The shared lock stays held while the handler runs, not just during the lookup.
        if (ext->Registered && ext->Table[major] != nullptr) {
            return ext->Table[major](device, irp);
        }
    }
    // Also covers a registered device whose table has no cleanup or close handler; any other
    // unhandled request fails.
    bool closing = major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP;
    return CompleteWith(irp, closing ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

void DriverUnloadRoutine(PDRIVER_OBJECT driver) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    for (auto& major : driver->MajorFunction) {
        major = Dispatch;
    }
    driver->DriverUnload = DriverUnloadRoutine;
    gDriver = driver;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
    if (NT_SUCCESS(status)) {
        gDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

} // namespace

NTSTATUS Load()
{
    // Reset on load rather than unload, so the counts can still be read after Unload.
    gRegistrations = 0;
    gDeregistrations = 0;
    PDRIVER_OBJECT driver = nullptr;
    return kernel::LoadDriver(u"kelofilterdouble", Entry, &driver);
}

void Unload()
{
    if (gDriver == nullptr) {
        return;
    }
    for (PDEVICE_OBJECT d = gDriver->DeviceObject; d != nullptr;) {
        // Read before DeleteControl, which may free d.
        PDEVICE_OBJECT next = d->NextDevice;
        if (d != gDevice) {
            // Devices removed here don't count as deregistrations, so a test can tell them from
            // those removed by request.
            DeleteControl(d);
        }
        d = next;
    }
    IoDeleteDevice(gDevice);
    kernel::UnloadDriver(gDriver);
    // Makes a second Unload return at once and ControlDevices report 0.
    gDriver = nullptr;
    gDevice = nullptr;
}

PDEVICE_OBJECT Device() { return gDevice; }

size_t ControlDevices()
{
    size_t n = 0;
    for (PDEVICE_OBJECT d = gDriver != nullptr ? gDriver->DeviceObject : nullptr; d != nullptr; d = d->NextDevice) {
        // Adds 1 for each device except the driver's own, so two registered controls give 2.
        n += d != gDevice;
    }
    return n;
}

int Registrations() { return gRegistrations; }
int Deregistrations() { return gDeregistrations; }

} // namespace kelo::test::filter_double
