// Registration of control devices for the network driver, their node list, and the routing of a control
// device's requests into the registered dispatch table. Find-or-create and removal run under the
// registration event (PASSIVE_LEVEL); the node spin lock covers the list's links, the nodes' tables and the
// routing counts, and is never held while the event is waited for (lock order: README.md).
#include "flt.h"

static const GUID gFltControlClass = {0xB7D25408, 0xB34A, 0x4F67, {0xBF, 0x36, 0xF6, 0x18, 0x2C, 0xC0, 0xEC, 0x48}};

static NTSTATUS FLT_CompleteIo(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void FLT_LockRegistration(void) { KeWaitForSingleObject(&gFlt.RegistrationEvent, Executive, KernelMode, FALSE, NULL); }
static void FLT_UnlockRegistration(void) { KeSetEvent(&gFlt.RegistrationEvent, IO_NO_INCREMENT, FALSE); }

// ---- the record

// A counted name from the requester: even, non-zero, within its maximum and bounded, with a buffer.
static BOOLEAN FLT_NameIsSound(PCUNICODE_STRING name)
{
    return (BOOLEAN)(name != NULL && name->Buffer != NULL && name->Length != 0 && (name->Length & 1) == 0 &&
                     name->Length <= name->MaximumLength && name->Length <= FLT_MAX_NAME_BYTES);
}

static BOOLEAN FLT_RecordIsSound(const HV_CONTROL_DEVICE_REQUEST* record)
{
    return (BOOLEAN)(FLT_NameIsSound(record->DeviceName) && FLT_NameIsSound(record->LinkName) &&
                     record->DispatchTable != NULL);
}

// ---- nodes

static BOOLEAN FLT_CopyName(PCUNICODE_STRING from, PUNICODE_STRING to)
{
    to->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, from->Length, FLT_TAG);
    if (to->Buffer == NULL) {
        return FALSE;
    }
    RtlCopyMemory(to->Buffer, from->Buffer, from->Length);
    to->Length = from->Length;
    to->MaximumLength = from->Length;
    return TRUE;
}

static void FLT_FreeNode(PFLT_CONTROL_NODE node)
{
    if (node->DeviceName.Buffer != NULL) {
        ExFreePoolWithTag(node->DeviceName.Buffer, FLT_TAG);
    }
    if (node->LinkName.Buffer != NULL) {
        ExFreePoolWithTag(node->LinkName.Buffer, FLT_TAG);
    }
    ExFreePoolWithTag(node, FLT_TAG);
}

// Registration lock held. A node with both names copied, or NULL.
static PFLT_CONTROL_NODE FLT_NewNode(const HV_CONTROL_DEVICE_REQUEST* record, PDEVICE_OBJECT control,
                                     PDEVICE_OBJECT filter)
{
    PFLT_CONTROL_NODE node = (PFLT_CONTROL_NODE)ExAllocatePoolZero(NonPagedPool, sizeof(FLT_CONTROL_NODE), FLT_TAG);
    if (node == NULL) {
        return NULL;
    }
    if (!FLT_CopyName(record->DeviceName, &node->DeviceName) || !FLT_CopyName(record->LinkName, &node->LinkName)) {
        FLT_FreeNode(node);
        return NULL;
    }
    node->CallerContext = record->CallerContext;
    RtlCopyMemory(node->Table, record->DispatchTable, sizeof(node->Table));
    node->ControlDevice = control;
    node->FilterDevice = filter;
    KeInitializeEvent(&node->RoutingDone, NotificationEvent, TRUE);
    return node;
}

// Registration lock held (nodes are only added and removed under it).
static PFLT_CONTROL_NODE FLT_FindNodeByNames(const HV_CONTROL_DEVICE_REQUEST* record)
{
    for (PLIST_ENTRY e = gFlt.Nodes.Flink; e != &gFlt.Nodes; e = e->Flink) {
        PFLT_CONTROL_NODE node = CONTAINING_RECORD(e, FLT_CONTROL_NODE, Link);
        if (RtlEqualUnicodeString(&node->DeviceName, record->DeviceName, TRUE) &&
            RtlEqualUnicodeString(&node->LinkName, record->LinkName, TRUE)) {
            return node;
        }
    }
    return NULL;
}

// Under the node lock: replaces the table and caller context of a node taken over, or clears the table.
static void FLT_SetTable(PFLT_CONTROL_NODE node, const HV_CONTROL_DEVICE_REQUEST* record)
{
    KIRQL irql;
    KeAcquireSpinLock(&gFlt.NodeLock, &irql);
    if (record != NULL) {
        RtlCopyMemory(node->Table, record->DispatchTable, sizeof(node->Table));
        node->CallerContext = record->CallerContext;
        node->Closing = FALSE;
    } else {
        RtlZeroMemory(node->Table, sizeof(node->Table));
        node->Closing = TRUE;
    }
    KeReleaseSpinLock(&gFlt.NodeLock, irql);
}

// ---- creation and removal (registration lock held)

static NTSTATUS FLT_CreateControlDevice(PFLT_DEVICE_EXTENSION filter, PHV_CONTROL_DEVICE_REQUEST record)
{
    PAGED_CODE();
    UNICODE_STRING sddl;
    PDEVICE_OBJECT control = NULL;
    KIRQL irql;
    RtlInitUnicodeString(&sddl, FLT_CONTROL_SDDL);
    NTSTATUS status = IoCreateDeviceSecure(gFlt.Driver, sizeof(FLT_CONTROL_DEVICE_EXTENSION), record->DeviceName,
                                           FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &sddl,
                                           &gFltControlClass, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    control->Flags |= DO_BUFFERED_IO;
    PFLT_CONTROL_DEVICE_EXTENSION extension = (PFLT_CONTROL_DEVICE_EXTENSION)control->DeviceExtension;
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Kind = FLT_KIND_CONTROL;
    RtlCopyMemory(extension->DebugName, filter->DebugName, sizeof(extension->DebugName));
    extension->DebugMask = filter->DebugMask;
    PFLT_CONTROL_NODE node = FLT_NewNode(record, control, filter->Self);
    status = node != NULL ? IoCreateSymbolicLink(record->LinkName, record->DeviceName) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        FLT_TRACE(filter, FLT_TRACE_ERROR, "registration: no node or link (0x%08X); the device is deleted",
                  (unsigned)status);
        if (node != NULL) {
            FLT_FreeNode(node);
        }
        IoDeleteDevice(control);   // no device, link or node is left behind
        return status;
    }
    KeAcquireSpinLock(&gFlt.NodeLock, &irql);
    InsertTailList(&gFlt.Nodes, &node->Link);
    KeReleaseSpinLock(&gFlt.NodeLock, irql);
    record->ControlDevice = control;
    record->FilterDevice = filter->Self;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    FLT_TRACE(filter, FLT_TRACE_INFO, "registration: control device %p created with its link", control);
    return STATUS_SUCCESS;
}

static void FLT_WaitRouting(PFLT_CONTROL_NODE node)
{
    KeWaitForSingleObject(&node->RoutingDone, Executive, KernelMode, FALSE, NULL);
}

static BOOLEAN FLT_HasOpenHandles(PDEVICE_OBJECT control)
{
    return (BOOLEAN)(ReadNoFence(&((PFLT_CONTROL_DEVICE_EXTENSION)control->DeviceExtension)->OpenHandles) > 0);
}

// Clears the table, waits until no request is being routed into it, then deletes the device or, with handles
// open, leaves it orphaned.
static void FLT_RemoveControlNode(PFLT_CONTROL_NODE node)
{
    PAGED_CODE();
    KIRQL irql;
    PFLT_CONTROL_DEVICE_EXTENSION control = (PFLT_CONTROL_DEVICE_EXTENSION)node->ControlDevice->DeviceExtension;
    FLT_SetTable(node, NULL);
    FLT_WaitRouting(node);
    if (FLT_HasOpenHandles(node->ControlDevice)) {
        FLT_TRACE(control, FLT_TRACE_WARNING, "control device %p orphaned: %d handles open", node->ControlDevice,
                  (int)ReadNoFence(&control->OpenHandles));
        return;
    }
    FLT_TRACE(control, FLT_TRACE_INFO, "control device %p deleted with its link", node->ControlDevice);
    KeAcquireSpinLock(&gFlt.NodeLock, &irql);
    RemoveEntryList(&node->Link);
    KeReleaseSpinLock(&gFlt.NodeLock, irql);
    IoDeleteSymbolicLink(&node->LinkName);
    IoDeleteDevice(node->ControlDevice);
    FLT_FreeNode(node);
}

// Registration lock held.
static PFLT_CONTROL_NODE FLT_FindNode(PDEVICE_OBJECT control, PDEVICE_OBJECT filter)
{
    for (PLIST_ENTRY e = gFlt.Nodes.Flink; e != &gFlt.Nodes; e = e->Flink) {
        PFLT_CONTROL_NODE node = CONTAINING_RECORD(e, FLT_CONTROL_NODE, Link);
        if ((control != NULL && node->ControlDevice == control) || (control == NULL && node->FilterDevice == filter)) {
            return node;
        }
    }
    return NULL;
}

// At the filter device's removal; an orphan without open handles goes too.
void FLT_DeleteControlDeviceOf(PDEVICE_OBJECT filterDevice)
{
    PAGED_CODE();
    FLT_LockRegistration();
    PFLT_CONTROL_NODE node = FLT_FindNode(NULL, filterDevice);
    if (node != NULL) {
        FLT_RemoveControlNode(node);
    }
    FLT_UnlockRegistration();
}

void FLT_DeleteAllControlDevices(void)
{
    PAGED_CODE();
    FLT_LockRegistration();
    while (!IsListEmpty(&gFlt.Nodes)) {
        PFLT_CONTROL_NODE node = CONTAINING_RECORD(RemoveHeadList(&gFlt.Nodes), FLT_CONTROL_NODE, Link);
        IoDeleteSymbolicLink(&node->LinkName);
        IoDeleteDevice(node->ControlDevice);
        FLT_FreeNode(node);
    }
    FLT_UnlockRegistration();
}

// ---- serving the private requests (worker, PASSIVE_LEVEL)

static NTSTATUS FLT_Register(PFLT_DEVICE_EXTENSION filter, PHV_CONTROL_DEVICE_REQUEST record)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    FLT_LockRegistration();
    PFLT_CONTROL_NODE node = FLT_FindNodeByNames(record);
    if (node != NULL) {
        FLT_SetTable(node, record);
        // The device is this filter device's now: its removal takes the table away, whether or not the
        // requester's deregistration comes, and the one that created it may be gone.
        node->FilterDevice = filter->Self;
        FLT_TRACE(filter, FLT_TRACE_INFO, "registration: control device %p taken over", node->ControlDevice);
        record->ControlDevice = node->ControlDevice;
        record->FilterDevice = node->FilterDevice;
    } else {
        status = FLT_CreateControlDevice(filter, record);
    }
    FLT_UnlockRegistration();
    return status;
}

static void FLT_DeleteControlDevice(PFLT_DEVICE_EXTENSION filter, const HV_CONTROL_DEVICE_REQUEST* record)
{
    PAGED_CODE();
    FLT_LockRegistration();
    PFLT_CONTROL_NODE node = FLT_FindNode(record->ControlDevice, filter->Self);
    if (node != NULL) {
        FLT_RemoveControlNode(node);
    }
    FLT_UnlockRegistration();
}

NTSTATUS FLT_ServePrivateRequest(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PHV_CONTROL_DEVICE_REQUEST record = (PHV_CONTROL_DEVICE_REQUEST)irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(HV_CONTROL_DEVICE_REQUEST)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    } else if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(HV_CONTROL_DEVICE_REQUEST)) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (code == IOCTL_HVDEV_REGISTER_CONTROL_DEVICE) {
        status = FLT_RecordIsSound(record) ? FLT_Register(extension, record) : STATUS_INVALID_PARAMETER;
    } else {
        FLT_DeleteControlDevice(extension, record);
    }
    if (NT_SUCCESS(status)) {
        irp->IoStatus.Information = sizeof(HV_CONTROL_DEVICE_REQUEST);
    } else {
        FLT_TRACE(extension, FLT_TRACE_WARNING, "private request 0x%08X refused (0x%08X)", (unsigned)code,
                  (unsigned)status);
    }
    return status;
}

// ---- dispatch

static BOOLEAN FLT_IsPrivateCode(ULONG code)
{
    return (BOOLEAN)(code == IOCTL_HVDEV_REGISTER_CONTROL_DEVICE || code == IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE);
}

// A filter device: the two private codes from kernel-mode requestors go to the worker; everything else down.
static NTSTATUS FLT_FilterIo(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, irp);
    if (!NT_SUCCESS(status)) {
        return FLT_CompleteIo(irp, status);
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        !FLT_IsPrivateCode(stack->Parameters.DeviceIoControl.IoControlCode)) {
        return FLT_PassDown(extension, irp);
    }
    status = irp->RequestorMode != KernelMode           ? STATUS_ACCESS_DENIED
             : irp->AssociatedIrp.SystemBuffer == NULL ? STATUS_INVALID_PARAMETER
                                                       : STATUS_PENDING;
    if (status != STATUS_PENDING) {
        FLT_TRACE(extension, FLT_TRACE_WARNING, "private request 0x%08X refused (0x%08X)",
                  (unsigned)stack->Parameters.DeviceIoControl.IoControlCode, (unsigned)status);
        FLT_CompleteIo(irp, status);
        IoReleaseRemoveLock(&extension->RemoveLock, irp);
        return status;
    }
    return FLT_QueuePrivateRequest(extension, irp);
}

// The node of a control device with one routing reference, or NULL when it is missing or being removed.
static PFLT_CONTROL_NODE FLT_EnterNode(PDEVICE_OBJECT control, FLT_CONTROL_DISPATCH* routine, UCHAR major)
{
    KIRQL irql;
    PFLT_CONTROL_NODE found = NULL;
    KeAcquireSpinLock(&gFlt.NodeLock, &irql);
    for (PLIST_ENTRY e = gFlt.Nodes.Flink; e != &gFlt.Nodes; e = e->Flink) {
        PFLT_CONTROL_NODE node = CONTAINING_RECORD(e, FLT_CONTROL_NODE, Link);
        if (node->ControlDevice == control) {
            found = node;
            *routine = node->Closing ? NULL : node->Table[major];
            if (*routine != NULL && node->Routing++ == 0) {
                KeClearEvent(&node->RoutingDone);
            }
            break;
        }
    }
    KeReleaseSpinLock(&gFlt.NodeLock, irql);
    return found;
}

static void FLT_LeaveNode(PFLT_CONTROL_NODE node)
{
    KIRQL irql;
    KeAcquireSpinLock(&gFlt.NodeLock, &irql);
    if (--node->Routing == 0) {
        KeSetEvent(&node->RoutingDone, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&gFlt.NodeLock, irql);
}

// One handle fewer, in one interlocked step, never below none.
static void FLT_CountClose(PFLT_CONTROL_DEVICE_EXTENSION extension)
{
    LONG seen = ReadNoFence(&extension->OpenHandles);
    while (seen > 0) {
        LONG before = InterlockedCompareExchange(&extension->OpenHandles, seen - 1, seen);
        if (before == seen) {
            return;
        }
        seen = before;
    }
}

// A control device: routed into the table copy, which completes the request itself.
static NTSTATUS FLT_ControlIo(PDEVICE_OBJECT control, PIRP irp)
{
    PFLT_CONTROL_DEVICE_EXTENSION extension = (PFLT_CONTROL_DEVICE_EXTENSION)control->DeviceExtension;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    FLT_CONTROL_DISPATCH routine = NULL;
    irp->IoStatus.Information = 0;
    PFLT_CONTROL_NODE node = FLT_EnterNode(control, &routine, major);
    if (major == IRP_MJ_CLOSE) {
        FLT_CountClose(extension);
    }
    if (node == NULL || routine == NULL) {
        if (major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE) {   // an orphan's handles end so
            FLT_TRACE(extension, FLT_TRACE_WARNING, "control device: major 0x%02X has no route", major);
        }
        return FLT_CompleteIo(irp, major == IRP_MJ_CLOSE ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
    NTSTATUS status = routine(control, irp);
    NT_ASSERT(major != IRP_MJ_CREATE || status != STATUS_PENDING);   // creates never pend
    if (major == IRP_MJ_CREATE && status == STATUS_SUCCESS) {
        InterlockedIncrement(&extension->OpenHandles);
    }
    FLT_LeaveNode(node);
    return status;
}

NTSTATUS FLT_DispatchIo(PDEVICE_OBJECT device, PIRP irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PFLT_DEVICE_EXTENSION extension = (PFLT_DEVICE_EXTENSION)device->DeviceExtension;
    if (extension->Kind == FLT_KIND_FILTER) {
        return FLT_FilterIo(extension, irp);
    }
    return FLT_ControlIo(device, irp);
}
