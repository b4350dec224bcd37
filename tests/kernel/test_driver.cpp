// The stand-in's test driver (see test_driver.h).
#include "test_driver.h"

namespace {

// These settings are shared by every device of the driver. KTestSetNextDevice writes the first
// three and AddDevice reads them, so its values hold for each later AddDevice until the next call;
// KTestDriverEntry resets gInstances alone.
ULONG gCharacteristics = 0;
BOOLEAN gExclusive = FALSE;
ULONG gDoFlags = DO_BUFFERED_IO;
LONG gInstances = 0;

// Both IoStatus fields are written before IoCompleteRequest, because the IRP may be gone once that
// call returns. The status is handed back from the argument, so a dispatch routine can return it
// without reading the IRP again.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Entered with the cancel spin lock held, which has to be released with Irp->CancelIrql. That
// happens before ext->Lock is taken, so the two are not nested here. The request is completed
// after ext->Lock is dropped, so completion routines do not run under the driver's own lock. The
// last line gives back the remove lock that DispatchControl took with this IRP as its tag.
VOID CancelPending(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(DeviceObject->DeviceExtension);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    if (ext->PendingIrp == Irp) {
        ext->PendingIrp = nullptr;
    }
    KeReleaseSpinLock(&ext->Lock, irql);
    Complete(Irp, STATUS_CANCELLED, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
}

NTSTATUS QueuePending(KTEST_EXTENSION* ext, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    if (ext->PendingIrp != nullptr) {
        KeReleaseSpinLock(&ext->Lock, irql);
        return Complete(Irp, STATUS_DEVICE_BUSY, 0);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelPending);
    // Cancel may have been set before the routine was in place. If the routine can still be taken
    // back, nobody else will run it and the request is completed here. If IoSetCancelRoutine gives
    // null, CancelPending has already been called and needs ext->Lock, so the request goes into
    // the slot and CancelPending finishes it. The IRP is marked pending by now, so either way the
    // return value must be STATUS_PENDING.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&ext->Lock, irql);
        Complete(Irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    ext->PendingIrp = Irp;
    KeReleaseSpinLock(&ext->Lock, irql);
    return STATUS_PENDING;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        InterlockedIncrement(&ext->Opens);
    } else if (stack->MajorFunction == IRP_MJ_CLOSE) {
        // The slot is read under Lock because a cancel or KTestCompletePending may empty it at the
        // same moment. IRP_MJ_CLEANUP also comes to this routine, matches neither branch and just
        // succeeds.
        KIRQL irql;
        KeAcquireSpinLock(&ext->Lock, &irql);
        if (ext->PendingIrp != nullptr) {
            ext->ClosedWithPending++;
        }
        KeReleaseSpinLock(&ext->Lock, irql);
        InterlockedDecrement(&ext->Opens);
    }
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const bool write = stack->MajorFunction == IRP_MJ_WRITE;
    const ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
    PUCHAR buffer = (DeviceObject->Flags & DO_DIRECT_IO) && Irp->MdlAddress
                        ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority))
                        : static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    ULONG n;
    if (write) {
        // A write replaces the stored bytes and is cut to the size of Echo: 100 bytes written
        // store 64 and report 64. A read returns at most what the last write stored and does not
        // use it up, so reading 10 bytes twice gives the same 10.
        n = length < sizeof(ext->Echo) ? length : (ULONG)sizeof(ext->Echo);
        RtlCopyMemory(ext->Echo, buffer, n);
        ext->EchoLength = n;
    } else {
        n = length < ext->EchoLength ? length : ext->EchoLength;
        RtlCopyMemory(buffer, ext->Echo, n);
    }
    KeReleaseSpinLock(&ext->Lock, irql);
    return Complete(Irp, STATUS_SUCCESS, n);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status, 0);
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KTEST_ECHO: {
        // With buffered I/O the input and output share one system buffer, so the bytes are changed
        // in place. An input of 5 with room for 3 changes and returns 3 bytes; 0xFF wraps to 0.
        const ULONG n = in < out ? in : out;
        for (ULONG i = 0; i < n; i++) {
            buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
        }
        status = Complete(Irp, STATUS_SUCCESS, n);
        break;
    }
    case IOCTL_KTEST_OVERREPORT:
        // Reports 8 bytes more than the caller has room for, on purpose: an output length of 1
        // gives an Information of 9.
        status = Complete(Irp, STATUS_SUCCESS, out + 8);
        break;
    case IOCTL_KTEST_DIRECT_FILL: {
        PUCHAR target = Irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority))
                                        : nullptr;
        for (ULONG i = 0; target != nullptr && i < out; i++) {
            // The cast wraps the pattern at a byte: it starts at 0xA0, reaches 0xFF at i = 95 and
            // goes on with 0 at i = 96.
            target[i] = static_cast<UCHAR>(0xA0 + i);
        }
        status = Complete(Irp, STATUS_SUCCESS, out);
        break;
    }
    case IOCTL_KTEST_FILENAME: {
        const UNICODE_STRING& name = stack->FileObject->FileName;
        // UNICODE_STRING.Length counts bytes, not characters, so it compares directly with the
        // output length. No terminator is copied.
        const ULONG n = name.Length < out ? name.Length : out;
        RtlCopyMemory(buffer, name.Buffer, n);
        status = Complete(Irp, STATUS_SUCCESS, n);
        break;
    }
    case IOCTL_KTEST_PEND:
        return QueuePending(ext, Irp); // the remove lock is released when the request completes
    default:
        status = Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

// Stops the completion so that ForwardAndWait gets the IRP back and its caller can complete it
// again. The event is set only when the lower driver returned pending, which is the one case in
// which ForwardAndWait waits on it.
NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(KTEST_EXTENSION* ext, PIRP Irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SyncCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->Lower, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status, 0);
    }
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower stack has to start first; the interface is enabled only once the device works.
        // SyncCompletion halted the completion of this IRP, so it must be completed here.
        status = ForwardAndWait(ext, Irp);
        if (NT_SUCCESS(status) && ext->InterfaceName.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&ext->InterfaceName, TRUE);
        }
        Complete(Irp, status, 0);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    case IRP_MN_REMOVE_DEVICE: {
        if (ext->InterfaceName.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
            RtlFreeUnicodeString(&ext->InterfaceName);
        }
        // The pending request holds the remove lock under its own tag. It has to be finished
        // before the wait below, which returns only after the other holders have let go.
        KTestCompletePending(DeviceObject, STATUS_DELETE_PENDING);
        IoReleaseRemoveLockAndWait(&ext->RemoveLock, Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        status = IoCallDriver(ext->Lower, Irp);
        // The link, the attachment and the device go after the request has passed down, since
        // ext->Lower is needed for the call and ext lives inside the device being deleted. The IRP
        // is not touched after IoCallDriver; its status was kept.
        IoDeleteSymbolicLink(&ext->LinkName);
        IoDetachDevice(ext->Lower);
        IoDeleteDevice(DeviceObject);
        return status;
    }
    default:
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(ext->Lower, Irp);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return status;
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PAGED_CODE();
    // The first device after a load gets number 0. The number is taken before anything can fail,
    // so a failed AddDevice uses one up.
    const ULONG number = static_cast<ULONG>(InterlockedIncrement(&gInstances) - 1);
    WCHAR nameBuffer[32];
    RtlStringCbPrintfW(nameBuffer, sizeof(nameBuffer), u"\\Device\\KeloTest%u", number);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(KTEST_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                                     gCharacteristics, gExclusive, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = static_cast<KTEST_EXTENSION*>(device->DeviceExtension);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->Self = device;
    ext->Pdo = Pdo;
    ext->Number = number;
    KeInitializeSpinLock(&ext->Lock);
    IoInitializeRemoveLock(&ext->RemoveLock, KTEST_TAG, 0, 0);
    RtlInitEmptyUnicodeString(&ext->LinkName, ext->LinkBuffer, sizeof(ext->LinkBuffer));
    status = RtlUnicodeStringPrintf(&ext->LinkName, u"\\??\\KTEST%u", number);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&ext->LinkName, &name);
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // Best effort, as drivers treat an interface: a failure leaves the port without one.
    if (!NT_SUCCESS(IoRegisterDeviceInterface(Pdo, &GUID_KTEST_INTERFACE, nullptr, &ext->InterfaceName))) {
        // A null Buffer is the sign for "no interface" that the start, the removal and the failure
        // path below test before they use or free the name.
        ext->InterfaceName.Buffer = nullptr;
    }
    ext->Lower = IoAttachDeviceToDeviceStack(device, Pdo);
    if (ext->Lower == nullptr) {
        if (ext->InterfaceName.Buffer != nullptr) {
            RtlFreeUnicodeString(&ext->InterfaceName);
        }
        IoDeleteSymbolicLink(&ext->LinkName);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= gDoFlags;
    // The I/O manager clears this flag just for devices made in DriverEntry; one made in AddDevice
    // must clear it itself, after its other flags are set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT DriverObject) { PAGED_CODE(); }

} // namespace

BOOLEAN KTestCompletePending(PDEVICE_OBJECT Device, NTSTATUS Status)
{
    auto* ext = static_cast<KTEST_EXTENSION*>(Device->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&ext->Lock, &irql);
    PIRP irp = ext->PendingIrp;
    // Taking the cancel routine away decides who completes the request. A null result means that a
    // cancel came first; the slot is then left for CancelPending to empty, and this call returns
    // FALSE.
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) {
        irp = nullptr; // the cancel routine owns it
    }
    if (irp != nullptr) {
        ext->PendingIrp = nullptr;
    }
    KeReleaseSpinLock(&ext->Lock, irql);
    if (irp == nullptr) {
        return FALSE;
    }
    Complete(irp, Status, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, irp);
    return TRUE;
}

void KTestSetNextDevice(ULONG Characteristics, BOOLEAN Exclusive, ULONG DoFlags)
{
    gCharacteristics = Characteristics;
    gExclusive = Exclusive;
    gDoFlags = DoFlags;
}

NTSTATUS KTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // Restarts the numbering, so the first device after each load is again reached through KTEST0.
    gInstances = 0;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
