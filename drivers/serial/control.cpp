// The driver's private control interface: its registration on one port's PDO, the control files a program
// opens through it, and the one notify request a file may keep pending per port (the port's own file may send
// it too); a file's cleanup and close end only its own notify request.
//
// A control file is not an open of the COM port: it gets create, cleanup, close and the notify request, and
// every other request on it is refused. The control-file name counts only on a create that reaches the
// interface owner through its proxy (the interface's own path), never on one that came through the named
// port device, so no COM-port handle can be obtained past the port's exclusive open.
#include "hvusb_power.h"

#define HVUSB_COMPARE_MAX_CHARS     251
#define HVUSB_NOTIFY_ALREADY_PENDING 2

static const GUID kControlInterfaceGuid = {0xC88E99DE, 0x6905, 0x47D6, {0xAE, 0x7E, 0xA1, 0x10, 0xAA, 0x90, 0x3B, 0x98}};

static WCHAR kReferenceText[] = u"HVDEV_XWDM100";
static WCHAR kControlFileText[] = u"\\HVDEV_XWDM100";
static UNICODE_STRING kReferenceString = {sizeof(kReferenceText) - sizeof(WCHAR), sizeof(kReferenceText), kReferenceText};
static UNICODE_STRING kControlFileName = {sizeof(kControlFileText) - sizeof(WCHAR), sizeof(kControlFileText),
                                          kControlFileText};
// The context of every control file.
#define HVUSB_CONTROL_FILE_MARKER ((PVOID)&kReferenceString)

KSPIN_LOCK gControlInterfaceLock;
UCHAR gControlInterfaceRegistered;
UCHAR gControlInterfaceRegistering;
UCHAR gControlInterfaceUnregistering;
PHVSER_PORT_EXTENSION gControlInterfaceOwner;

//
// Registration
//

// The port frees its names from its own pool (tag HVDM): the registration's name is copied there.
static NTSTATUS HVUSB_KeepInterfaceName(PUNICODE_STRING Name)
{
    UNICODE_STRING copy = {0, 0, NULL};
    NTSTATUS status = HVUSB_AllocateUnicodeString(&copy, (USHORT)(Name->Length + sizeof(WCHAR)), "control interface");

    if (NT_SUCCESS(status)) {
        RtlCopyUnicodeString(&copy, Name);
        RtlFreeUnicodeString(Name);
        *Name = copy;
    }
    return status;
}

static VOID HVUSB_EnableControlInterface(PHVSER_PORT_EXTENSION Port)
{
    NTSTATUS status = IoRegisterDeviceInterface(Port->Usb.Pdo, &kControlInterfaceGuid, &kReferenceString,
                                                &Port->ControlInterfaceName);
    KIRQL irql;

    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "control interface not registered: 0x%08X", (unsigned)status);
        return;
    }
    status = IoSetDeviceInterfaceState(&Port->ControlInterfaceName, TRUE);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "control interface not enabled: 0x%08X", (unsigned)status);
        RtlFreeUnicodeString(&Port->ControlInterfaceName);
        RtlZeroMemory(&Port->ControlInterfaceName, sizeof(UNICODE_STRING));
        return;
    }
    status = HVUSB_KeepInterfaceName(&Port->ControlInterfaceName);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "control interface name not kept: 0x%08X", (unsigned)status);
        IoSetDeviceInterfaceState(&Port->ControlInterfaceName, FALSE);
        RtlFreeUnicodeString(&Port->ControlInterfaceName);
        RtlZeroMemory(&Port->ControlInterfaceName, sizeof(UNICODE_STRING));
        return;
    }
    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    gControlInterfaceRegistered = 1;
    gControlInterfaceOwner = Port;
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
}

// PASSIVE_LEVEL, at AddDevice: the first port while no port owns the interface registers it.
VOID HVUSB_RegisterControlInterface(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN busy;

    if (Port->WdmLevel < 2) {
        return;
    }
    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    busy = gControlInterfaceRegistered || gControlInterfaceRegistering;
    if (!busy) {
        gControlInterfaceRegistering = 1;
    }
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
    if (busy) {
        HVUSB_Trace(Port, 3, "control interface already registered");
        return;
    }
    HVUSB_EnableControlInterface(Port);
    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    gControlInterfaceRegistering = 0;
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
}

// PASSIVE_LEVEL, at SURPRISE_REMOVAL and REMOVE of a port. The port's notify request ends here too: it would
// otherwise hold the port past its removal.
VOID HVUSB_UnregisterControlInterface(PHVSER_PORT_EXTENSION Port)
{
    BOOLEAN owner;
    KIRQL irql;

    HVUSB_CancelControlNotify(Port->Usb.Self);
    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    owner = gControlInterfaceRegistered && !gControlInterfaceUnregistering && gControlInterfaceOwner == Port;
    if (owner) {
        gControlInterfaceOwner = NULL;
        gControlInterfaceRegistered = 0;
        gControlInterfaceUnregistering = 1;
    }
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
    if (!owner) {
        HVUSB_Trace(Port, 4, "control interface not owned by this port");
        return;
    }
    if (Port->ControlInterfaceName.Buffer != NULL) {
        IoSetDeviceInterfaceState(&Port->ControlInterfaceName, FALSE);
        HVUSB_FreeUnicodeString(&Port->ControlInterfaceName);
        RtlZeroMemory(&Port->ControlInterfaceName, sizeof(UNICODE_STRING));
    }
    HVUSB_Trace(Port, 3, "control interface withdrawn");
    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    gControlInterfaceUnregistering = 0;
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
}

//
// Control files
//

// Callers compare the lengths first. By the low byte of each unit; long names never compare equal.
BOOLEAN HVUSB_CompareCountedNames(PCUNICODE_STRING A, PCUNICODE_STRING B)
{
    ULONG count = A->Length / sizeof(WCHAR);

    if (count > HVUSB_COMPARE_MAX_CHARS || B->Length / sizeof(WCHAR) < count) {
        return FALSE;
    }
    for (ULONG i = 0; i < count; i++) {
        if ((UCHAR)A->Buffer[i] != (UCHAR)B->Buffer[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOLEAN HVUSB_IsControlFile(PFILE_OBJECT File)
{
    return File != NULL && File->FsContext == HVUSB_CONTROL_FILE_MARKER;
}

// The create came through the interface of the port that owns it: on its current proxy, for a file that
// names the PDO's stack rather than the named port device.
static BOOLEAN HVUSB_CreateViaInterface(PHVSER_PORT_EXTENSION Port, PIO_STACK_LOCATION Stack)
{
    BOOLEAN owner;
    PDEVICE_OBJECT proxy;
    KIRQL irql;

    KeAcquireSpinLock(&gControlInterfaceLock, &irql);
    owner = gControlInterfaceOwner == Port;
    KeReleaseSpinLock(&gControlInterfaceLock, irql);
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    proxy = Port->CurrentProxy;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return owner && proxy != NULL && Stack->DeviceObject == proxy &&
           Stack->FileObject->DeviceObject != Port->Usb.Self;
}

static BOOLEAN HVUSB_ControlCreate(PHVSER_PORT_EXTENSION Port, PIO_STACK_LOCATION Stack)
{
    PFILE_OBJECT file = Stack->FileObject;

    if (file->FileName.Length == 0) {
        file->FsContext = NULL;
        return FALSE;
    }
    if (file->FileName.Length != kControlFileName.Length || !HVUSB_CompareCountedNames(&file->FileName, &kControlFileName)) {
        return FALSE;
    }
    if (!HVUSB_CreateViaInterface(Port, Stack)) {
        HVUSB_Trace(Port, 2, "control-file name on a create that is not through the interface");
        return FALSE;
    }
    InterlockedIncrement(&Port->ControlOpenCount);
    file->FsContext = HVUSB_CONTROL_FILE_MARKER;
    return TRUE;
}

// On the caller's thread when the request is queued, so the count and the file context follow arrival order.
BOOLEAN HVUSB_ControlFileOp(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    PIO_STACK_LOCATION stack;

    if (Irp == NULL) {
        return FALSE;
    }
    stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->FileObject == NULL) {
        return FALSE;
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return HVUSB_ControlCreate(Port, stack);
    case IRP_MJ_CLOSE:
        if (!HVUSB_IsControlFile(stack->FileObject)) {
            return FALSE;
        }
        HVUSB_CancelControlNotifyOfFile(Port->Usb.Self, stack->FileObject);
        InterlockedDecrement(&Port->ControlOpenCount);
        stack->FileObject->FsContext = NULL;
        return TRUE;
    case IRP_MJ_CLEANUP:
        if (!HVUSB_IsControlFile(stack->FileObject)) {
            return FALSE;
        }
        HVUSB_CancelControlNotifyOfFile(Port->Usb.Self, stack->FileObject);
        return TRUE;
    default:
        return FALSE;
    }
}

// TRUE when the request is on a control file and is not its cleanup, close or notify request.
BOOLEAN HVUSB_ControlFileRefused(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (!HVUSB_IsControlFile(stack->FileObject)) {
        return FALSE;
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP || stack->MajorFunction == IRP_MJ_CLOSE) {
        return FALSE;
    }
    return !(stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
             stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_HVUSB_HVDEV_NOTIFY);
}

//
// The notify request (held in ControlNotifyQueue, at most one, under WaitLock; completion goes through
// WaitCompletionList)
//

// WaitLock held.
static VOID HVUSB_QueueNotifyCancelled(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    InsertTailList(&Port->WaitCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
}

// Under WaitLock: the request was sent on the file in Context.
static BOOLEAN HVUSB_NotifyOfFile(PIRP Irp, PVOID Context)
{
    return IoGetCurrentIrpStackLocation(Irp)->FileObject == (PFILE_OBJECT)Context;
}

NTSTATUS HVUSB_ControlWaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (HVUSB_GetByte(&port->DeviceRemoving) || !HVSER_PresentAndStarted(port)) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(&port->WaitLock, &irql);
    if (HVUSB_IrpQueueDepth(&port->ControlNotifyQueue) != 0) {
        *(PULONG)SystemBuffer = HVUSB_NOTIFY_ALREADY_PENDING;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_UNSUCCESSFUL;
    } else {
        // STATUS_CANCELLED when a cancel came first: the caller completes it.
        status = HVUSB_IrpQueueInsertLocked(&port->ControlNotifyQueue, Irp);
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return status;
}

// Any IRQL up to DISPATCH_LEVEL. Cancels the pending notify request when File is NULL or the request's file.
NTSTATUS HVUSB_CancelControlNotifyOfFile(PDEVICE_OBJECT PortDevice, PFILE_OBJECT File)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PIRP irp;
    KIRQL irql;

    KeAcquireSpinLock(&port->WaitLock, &irql);
    irp = HVUSB_IrpQueueTakeFirstLocked(&port->ControlNotifyQueue, File != NULL ? HVUSB_NotifyOfFile : NULL, File);
    if (irp != NULL) {
        HVUSB_QueueNotifyCancelled(port, irp);
    } else if (HVUSB_IrpQueueDepth(&port->ControlNotifyQueue) != 0) {
        HVUSB_Trace(port, 4, "notify request not taken (another file's, or left to its cancel routine)");
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return STATUS_SUCCESS;
}

// Any IRQL up to DISPATCH_LEVEL; whichever file sent it (removal).
NTSTATUS HVUSB_CancelControlNotify(PDEVICE_OBJECT PortDevice)
{
    return HVUSB_CancelControlNotifyOfFile(PortDevice, NULL);
}

VOID HVUSB_ResetControlInterface(VOID)
{
    KeInitializeSpinLock(&gControlInterfaceLock);
    gControlInterfaceRegistered = 0;
    gControlInterfaceRegistering = 0;
    gControlInterfaceUnregistering = 0;
    gControlInterfaceOwner = NULL;
}
