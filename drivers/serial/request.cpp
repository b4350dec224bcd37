// The request handler of a port: open, close and cleanup (of the COM port and of control files), file
// information, internal control codes, and the hand-off of device-control, power, WMI and PnP requests;
// then the remove-lock release and completion of what it finished. Also the port cleanup and the restart
// after a cancelled stop.
#include "hvusb.h"

// The only two information classes HVSER_SetInformation accepts. Both succeed without changing
// anything on the port, and any other class gets STATUS_INVALID_PARAMETER.
#define HVSER_FILE_ALLOCATION_INFORMATION 19
#define HVSER_FILE_END_OF_FILE_INFORMATION 20

// Compared with the file object's name including the leading backslash: 11 characters, so a Length
// of 22 bytes without the terminator.
static const WCHAR kDownloadServiceName[] = u"\\HDLService";

// Hands the request to the lower device unchanged. The skipped stack location leaves no completion
// routine here, so the lower driver's status is returned as it is. The remove lock is held across
// the call to keep the port from going away during it. Once IoCallDriver returns, Irp may already
// be freed and serves only as the lock's tag, never to be dereferenced.
NTSTATUS HVUSB_PassDownAndRelease(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Lower, PIRP Irp)
{
    NTSTATUS status;

    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(Lower, Irp);
    IoReleaseRemoveLock(&Port->RemoveLock, Irp);
    InterlockedDecrement(&Port->IrpRefCount);
    return status;
}

// Gives back the reference a request holds, then completes it. Opens use the NULL tag and
// OpenRefCount: a successful create keeps its reference, and a later close drops it. Other
// requests use the Irp as tag and IrpRefCount, so each release has to name the tag its acquire
// used.
VOID HVUSB_FinishRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status, BOOLEAN KeepOpenReference)
{
    // A pending request may already be completing on another thread: touch it only when it is ours.
    if (Status == STATUS_PENDING) {
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // Released inside the removal.
    } else if (stack->MajorFunction == IRP_MJ_CREATE) {
        // A failed create is never followed by a close, so its open reference has to be dropped
        // here.
        if (!NT_SUCCESS(Status)) {
            IoReleaseRemoveLock(&Port->RemoveLock, NULL);
            InterlockedDecrement(&Port->OpenRefCount);
        }
    } else if (stack->MajorFunction == IRP_MJ_CLOSE) {
        // KeepOpenReference is TRUE when HVSER_ClosePort answered STATUS_ALREADY_DISCONNECTED.
        // Such a close leaves the lock and the count alone.
        if (!KeepOpenReference) {
            IoReleaseRemoveLock(&Port->RemoveLock, NULL);
            InterlockedDecrement(&Port->OpenRefCount);
        }
    } else {
        IoReleaseRemoveLock(&Port->RemoveLock, Irp);
        InterlockedDecrement(&Port->IrpRefCount);
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

static NTSTATUS HVSER_CheckDownloadServiceName(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    UNICODE_STRING expected = RTL_CONSTANT_STRING(kDownloadServiceName);

    // The lengths are compared first, then the characters with case significant (the FALSE
    // argument). A create without a file object fails like a wrong name.
    if (file == NULL || file->FileName.Length != expected.Length ||
        !RtlEqualUnicodeString(&file->FileName, &expected, FALSE)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_Create(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, UCHAR ControlFile)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    HVUSB_IO_REQUEST record;
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    // Opening a control file succeeds without touching the port's state, even while the COM port
    // is open.
    if (ControlFile) {
        return STATUS_SUCCESS;
    }
    if (port->DeviceFunction == HVUSB_FUNCTION_DOWNLOAD && !NT_SUCCESS(HVSER_CheckDownloadServiceName(Irp))) {
        return STATUS_UNSUCCESSFUL;
    }
    PDEVICE_OBJECT current = HVUSB_CurrentProxy(port);

    // An open is accepted through the current proxy or the port device itself. Through an older
    // proxy it is refused: busy while the port is open, otherwise unsuccessful.
    if (Arrival != current && Arrival != PortDevice) {
        return port->PortOpen ? STATUS_DEVICE_BUSY : STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(&record, sizeof(record));
    record.PortDeviceObject = PortDevice;
    record.Irp = Irp;
    status = HVSER_OpenPort(&record);
    // RoutedOpen marks an open that came through the proxy rather than the port device;
    // HVSER_Close clears it.
    if (NT_SUCCESS(status) && Arrival == current && port->PortOpen) {
        HVUSB_SetPortByte(port, &port->RoutedOpen, 1);
    }
    return status;
}

// Close reports success whatever HVSER_ClosePort returns. The one result kept is WasNotOpen, which
// HVSER_ProcessIrp hands to HVUSB_FinishRequest as KeepOpenReference.
static NTSTATUS HVSER_Close(PDEVICE_OBJECT PortDevice, PIRP Irp, UCHAR ControlFile, PBOOLEAN WasNotOpen)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    HVUSB_IO_REQUEST record;

    Irp->IoStatus.Information = 0;
    *WasNotOpen = FALSE;
    if (ControlFile) {
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(&record, sizeof(record));
    record.PortDeviceObject = PortDevice;
    record.Irp = Irp;
    *WasNotOpen = (HVSER_ClosePort(&record) == STATUS_ALREADY_DISCONNECTED);
    HVUSB_SetPortByte(port, &port->RoutedOpen, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_Cleanup(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, UCHAR ControlFile)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    Irp->IoStatus.Information = 0;
    // A notify request this file sent would otherwise outlive it; another file's is left alone. Looked for here,
    // in queue order, so that one queued just before this cleanup is parked by now and found.
    if (file != NULL) {
        HVUSB_CancelControlNotifyOfFile(PortDevice, file);
    }
    if (ControlFile) {
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT current = HVUSB_CurrentProxy(port);

    // With no current proxy, a cleanup from any device counts. Otherwise one arriving on an older
    // proxy must not abort the requests of whoever uses the port now.
    if (current == NULL || Arrival == current || Arrival == PortDevice) {
        HVSER_SendGpsCommand(port, 1);
        return HVSER_CleanupPort(PortDevice, Irp);
    }
    HVUSB_Trace(port, 3, "cleanup on an older proxy");
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_SetInformation(PIRP Irp)
{
    ULONG infoClass = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileInformationClass;

    Irp->IoStatus.Information = 0;
    if (infoClass == HVSER_FILE_ALLOCATION_INFORMATION || infoClass == HVSER_FILE_END_OF_FILE_INFORMATION) {
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

static NTSTATUS HVSER_InternalControl(PIRP Irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;

    Irp->IoStatus.Information = 0;
    // Neither code is carried out; they differ from unknown codes only in the status returned.
    if (code == IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS || code == IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS) {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_INVALID_PARAMETER;
}

static NTSTATUS HVSER_SystemControl(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status = HVUSB_DispatchSystemControl(port, Irp);

    // The reference is released exactly once: by HVUSB_PassDownAndRelease when the request goes
    // down, or below when it was handled. In the handled case Irp is used only as the lock's tag.
    if (!NT_SUCCESS(status)) {
        return HVUSB_PassDownAndRelease(port, HVSER_LowerOf(PortDevice, Arrival), Irp);
    }
    IoReleaseRemoveLock(&port->RemoveLock, Irp);
    InterlockedDecrement(&port->IrpRefCount);
    return status;
}

// State checks that refuse a request before its handler runs; STATUS_SUCCESS lets it through.
static NTSTATUS HVSER_CheckState(PHVSER_PORT_EXTENSION Port, UCHAR Major)
{
    // One snapshot serves both checks, so they judge the same state.
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);

    // Refused only when all three hold: the resident setting is 0, the port is closed and the
    // device is not started. An open port still gets its control requests through.
    if (Major == IRP_MJ_DEVICE_CONTROL && HVUSB_ResidentSetting() == 0 && !state.PortOpen &&
        !HVUSB_StateStarted(state)) {
        return STATUS_DELETE_PENDING;
    }
    if (Major == IRP_MJ_INTERNAL_DEVICE_CONTROL && !HVUSB_StateStarted(state)) {
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL on the dispatch thread, or the caller's thread for the requests run at once: the port's
// request handler. Control requests build their own IRPs.
NTSTATUS HVSER_ProcessIrp(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted,
                          UCHAR ControlFile)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN wasNotOpen = FALSE;
    NTSTATUS status = HVSER_CheckState(port, stack->MajorFunction);

    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
        HVUSB_FinishRequest(port, Irp, status, FALSE);
        return status;
    }
    // Cases that break are finished by HVUSB_FinishRequest below. Cases that return have handed
    // the request on, so finishing it here too would release the lock and complete the Irp twice.
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        status = HVSER_Create(PortDevice, ArrivalDevice, Irp, ControlFile);
        break;
    case IRP_MJ_CLOSE:
        status = HVSER_Close(PortDevice, Irp, ControlFile, &wasNotOpen);
        break;
    case IRP_MJ_CLEANUP:
        status = HVSER_Cleanup(PortDevice, ArrivalDevice, Irp, ControlFile);
        break;
    case IRP_MJ_QUERY_INFORMATION:
        status = HVSER_QueryInformation(PortDevice, Irp);
        break;
    case IRP_MJ_SET_INFORMATION:
        status = HVSER_SetInformation(Irp);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = HVSER_DeviceControl(PortDevice, Irp);
        // STATUS_TIMEOUT from the handler is a signal, not a result for the caller, and is turned
        // into STATUS_PENDING.
        if (status == STATUS_TIMEOUT) {
            return STATUS_PENDING;              // the transmit path owns the request
        }
        break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        status = HVSER_InternalControl(Irp);
        break;
    case IRP_MJ_POWER:
        // The return value is not used: the caller is told pending for every power request.
        HVUSB_DispatchPower(&port->Usb, Irp);
        return STATUS_PENDING;
    case IRP_MJ_SYSTEM_CONTROL:
        return HVSER_SystemControl(PortDevice, ArrivalDevice, Irp);
    case IRP_MJ_PNP:
        return HVSER_DispatchPnp(PortDevice, ArrivalDevice, Irp, Deleted);
    default:
        HVUSB_Trace(port, 2, "request 0x%x passed down", (unsigned)stack->MajorFunction);
        return HVUSB_PassDownAndRelease(port, HVSER_LowerOf(PortDevice, ArrivalDevice), Irp);
    }
    HVUSB_FinishRequest(port, Irp, status, wasNotOpen);
    return status;
}

// IRP_MJ_CLEANUP of the port; one at a time per port.
NTSTATUS HVSER_CleanupPort(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    // Runs before the flag test, so unread data is dropped even when another cleanup is already
    // under way.
    HVUSB_ResetRingBuffer(port, 0);
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    // Test and set happen under one hold of DispatchLock, so two callers cannot both enter. The
    // second returns success at once, without waiting for the first to finish.
    if (port->DispatchThreadFlag == 1) {
        KeReleaseSpinLock(&port->DispatchLock, irql);
        return STATUS_SUCCESS;
    }
    port->DispatchThreadFlag = 1;
    KeReleaseSpinLock(&port->DispatchLock, irql);

    // The spin lock is already released here; DispatchThreadFlag alone keeps a second cleanup out
    // until it is cleared below.
    HVSER_TerminateReadThread(port, 1);
    HVUSB_TerminateWriteThread(&port->Usb, 0);
    HVSER_CancelWaitOnMaskIrp(PortDevice);
    HVSER_CancelNotifyIrp(PortDevice);
    HVUSB_AbortQueuedRequests(port);
    // Irp may be NULL or of another kind, whose Information is left as it is.
    if (Irp != NULL && IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLEANUP) {
        Irp->IoStatus.Information = 0;
    }
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    port->DispatchThreadFlag = 0;
    KeReleaseSpinLock(&port->DispatchLock, irql);
    return STATUS_SUCCESS;
}

// Brings the port back after a stop was cancelled: USB start, PnP flags, error state, data path,
// then the COM port links.
NTSTATUS HVUSB_RestartAfterCancelStop(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;
    KIRQL irql;

    // The USB start selects the interfaces again: the interrupt pipe resumes only on the new selection.
    status = HVUSB_StartUsbDevice(&port->Usb, 1);
    HVUSB_ResumeInterruptPipe(&port->Usb, 2);
    // Only the PnP flags depend on the USB start. STOPPED is cleared and STARTED set in one write
    // under the lock, so no holder of it sees both or neither.
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&port->DispatchLock, &irql);
        port->PnpFlags = (USHORT)((port->PnpFlags & ~HVUSB_PNP_STOPPED) | HVUSB_PNP_STARTED);
        KeReleaseSpinLock(&port->DispatchLock, irql);
    }
    WriteUCharRelease(&port->DeviceGone, 0);
    WriteUCharRelease(&port->DeviceRemoving, 0);
    // Error counts and latches from before the stop must not count against the restarted device.
    port->ReadErrorCount = 0;
    port->WriteErrorCount = 0;
    port->ReadFailureLatch = 0;
    port->BulkInFailureLatch = 0;
    port->WriteFailureLatch = 0;
    port->OpenFailureLatch = 0;
    // A port that stayed open across the stop gets its data path back; a closed one gets only the
    // comm feature request.
    if (port->PortOpen) {
        HVUSB_StartDataPath(port);
    } else {
        HVUSB_SetCommFeature(&port->Usb, port->Usb.Pipes.DataInterfaceNumber, 1, 6);
    }
    HVUSB_ResumeBulkInReader(&port->Reader);
    HVUSB_ResumeWriter(&port->Writer);
    // Missing links turn the result into STATUS_UNSUCCESSFUL, replacing any earlier status.
    if (!HVSER_CreatePortLinks(PortDevice)) {
        status = STATUS_UNSUCCESSFUL;
    }
    HVUSB_NoteActivity(&port->Usb, 0, 0, 17);
    return status;
}
