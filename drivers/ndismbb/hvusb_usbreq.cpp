// The transport's synchronous USB requests: URBs to the lower device with a time limit, class and vendor
// requests from a setup packet, pipe resets and aborts, the CDC line and feature requests and the forwarding
// of the control-device registration codes. Every routine blocks and runs at PASSIVE_LEVEL on its caller's
// thread, with its own IRP, event and URB.
#include "hvusb_net.h"

#include <usbdlib.h>
#include <usbioctl.h>

#define HVUSB_SYNC_LIMIT_MS 1500
#define HVUSB_SYNC_RETURN_WAIT_MS 3000
#define HVUSB_FORWARD_LIMIT_MS 5000

static PURB HVUSB_AllocateUrb(USHORT Size)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, Size, HVUSB_TAG_BUFFER);
    if (urb != NULL) {
        RtlZeroMemory(urb, Size);
    }
    return urb;
}

static NTSTATUS HVUSB_WaitMs(PKEVENT Event, LONGLONG Milliseconds)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -Milliseconds * 10000;
    return KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &timeout);
}

static NTSTATUS HVUSB_SyncUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The outcome of a finished URB request: the IRP's status, or a failure when only the URB reports one.
static NTSTATUS HVUSB_FinalStatus(PIRP Irp, PURB Urb)
{
    if (NT_SUCCESS(Irp->IoStatus.Status) && USBD_ERROR(Urb->UrbHeader.Status)) {
        return STATUS_UNSUCCESSFUL;
    }
    return Irp->IoStatus.Status;
}

static BOOLEAN HVUSB_GoneStatus(PIRP Irp, PURB Urb)
{
    return (BOOLEAN)(Urb->UrbHeader.Status == USBD_STATUS_DEVICE_GONE || Urb->UrbHeader.Status == USBD_STATUS_XACT_ERROR ||
                     Irp->IoStatus.Status == STATUS_NO_SUCH_DEVICE ||
                     Irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED);
}

// Sends the IRP and waits: a pending request at most 1.5 s, after which it is cancelled and waited for. The
// completion routine keeps the IRP; it is completed again at the end so that it is freed.
static NTSTATUS HVUSB_CallWithTimeLimit(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, PURB Urb, BOOLEAN CallersIrp)
{
    KEVENT done;
    NTSTATUS status;

    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, HVUSB_SyncUrbDone, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(Ext->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        if (HVUSB_WaitMs(&done, HVUSB_SYNC_LIMIT_MS) == STATUS_TIMEOUT) {
            HVUSB_NetTrace(Ext, 1, "URB function 0x%04X not done in %u ms: cancelled", Urb->UrbHeader.Function,
                           HVUSB_SYNC_LIMIT_MS);
            IoCancelIrp(Irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            // A request that finished as the limit struck keeps its outcome: its data was taken from the
            // device, and a read answer reported lost would be lost for good.
            status = HVUSB_FinalStatus(Irp, Urb);
            if (!NT_SUCCESS(status)) {
                Urb->UrbHeader.Status = USBD_STATUS_DEV_NOT_RESPONDING;
                status = STATUS_UNSUCCESSFUL;
            }
        } else {
            status = HVUSB_FinalStatus(Irp, Urb);
        }
    } else if (HVUSB_WaitMs(&done, HVUSB_SYNC_RETURN_WAIT_MS) == STATUS_TIMEOUT) {
        // The IRP is not ours to finish until its completion routine has run.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    if (HVUSB_GoneStatus(Irp, Urb)) {
        WriteRelease(&Ext->RecentStatus[HvusbRecentSync], STATUS_NO_SUCH_DEVICE);
    } else {
        WriteRelease(&Ext->RecentStatus[HvusbRecentSync], status);
    }
    if (!CallersIrp) {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return status;
}

// Refused above PASSIVE_LEVEL, while the device is going away, and in S3 or deeper or D3.
static NTSTATUS HVUSB_MaySubmitSync(PHVUSB_DEVICE_EXTENSION Ext, PURB Urb)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    if (!(HVUSB_State(Ext) & HVUSB_STATE_PRESENT) || ReadUCharAcquire(&Ext->Removing) ||
        ReadUCharAcquire(&Ext->Removed)) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadAcquire(&Ext->SystemPowerState) >= 4 || ReadAcquire(&Ext->DevicePowerState) > 3) {
        return STATUS_POWER_STATE_INVALID;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_SubmitUrbSync(PDEVICE_OBJECT Device, PURB Urb)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    IO_STATUS_BLOCK iosb;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;

    status = HVUSB_MaySubmitSync(ext, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject, NULL, 0, NULL, 0,
                                        TRUE, &event, &iosb);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    if (ext->Config.NoTimeout) {
        status = IoCallDriver(ext->LowerDeviceObject, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        WriteRelease(&ext->RecentStatus[HvusbRecentSync], status);
    } else {
        status = HVUSB_CallWithTimeLimit(ext, irp, Urb, FALSE);
    }
    return status;
}

// As HVUSB_SubmitUrbSync, on the caller's IRP (allocated for the lower device's stack and reused for every
// request): a thread sending request after request then builds and frees no IRP for each.
NTSTATUS HVUSB_SubmitUrbSyncOnIrp(PDEVICE_OBJECT Device, PIRP Irp, PURB Urb)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PIO_STACK_LOCATION next;
    NTSTATUS status;

    if (ext->Config.NoTimeout) {
        return HVUSB_SubmitUrbSync(Device, Urb);
    }
    status = HVUSB_MaySubmitSync(ext, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IoReuseIrp(Irp, STATUS_SUCCESS);
    next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    return HVUSB_CallWithTimeLimit(ext, Irp, Urb, TRUE);
}

NTSTATUS HVUSB_SendControlRequest(PDEVICE_OBJECT Device, PUCHAR Setup, ULONG Length, PULONG Transferred)
{
    USHORT dataLength;
    PURB urb = NULL;
    NTSTATUS status;

    *Transferred = 0;
    if (!(HVUSB_State(HVUSB_Ext(Device)) & HVUSB_STATE_PRESENT)) {
        return STATUS_DELETE_PENDING;
    }
    if (Setup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    status = HVUSB_BuildControlUrb(urb, Setup, Length, &dataLength);
    if (NT_SUCCESS(status)) {
        status = HVUSB_SubmitUrbSync(Device, urb);
    }
    if (NT_SUCCESS(status)) {
        *Transferred = HVUSB_ControlTransferred(urb, dataLength);
    }
    ExFreePoolWithTag(urb, HVUSB_TAG_BUFFER);
    return status;
}

// Handle of pipe PipeIndex of the selected interface Interface; NULL when there is no such pipe.
USBD_PIPE_HANDLE HVUSB_PipeHandle(PHVUSB_DEVICE_EXTENSION Ext, UCHAR Interface, UCHAR PipeIndex)
{
    PUSBD_INTERFACE_INFORMATION info;

    if (Interface >= HVUSB_MAX_INTERFACES || PipeIndex == HVUSB_NO_PIPE) {
        return NULL;
    }
    info = Ext->InterfaceInfo[Interface];
    if (info == NULL || PipeIndex >= info->NumberOfPipes) {
        return NULL;
    }
    return info->Pipes[PipeIndex].PipeHandle;
}

static NTSTATUS HVUSB_PipeRequest(PDEVICE_OBJECT Device, UCHAR Interface, UCHAR PipeIndex, USHORT Function)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    USBD_PIPE_HANDLE pipe;
    PURB urb;
    NTSTATUS status;

    if (!(HVUSB_State(ext) & HVUSB_STATE_PRESENT)) {
        return STATUS_UNSUCCESSFUL;
    }
    pipe = HVUSB_PipeHandle(ext, Interface, PipeIndex);
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    urb = HVUSB_AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    status = HVUSB_SubmitUrbSync(Device, urb);
    ExFreePoolWithTag(urb, HVUSB_TAG_BUFFER);
    return status;
}

NTSTATUS HVUSB_ResetInPipe(PDEVICE_OBJECT Device, ULONG Mode)
{
    UNREFERENCED_PARAMETER(Mode);
    return HVUSB_PipeRequest(Device, HVUSB_Ext(Device)->DataInterface, HVUSB_Ext(Device)->BulkInPipe,
                             URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS HVUSB_ResetOutPipe(PDEVICE_OBJECT Device, ULONG Mode)
{
    UNREFERENCED_PARAMETER(Mode);
    return HVUSB_PipeRequest(Device, HVUSB_Ext(Device)->DataInterface, HVUSB_Ext(Device)->BulkOutPipe,
                             URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS HVUSB_ResetInterruptPipe(PDEVICE_OBJECT Device, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);

    UNREFERENCED_PARAMETER(Mode);
    if (ext->InterruptPipe == HVUSB_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    return HVUSB_PipeRequest(Device, ext->InterruptInterface, ext->InterruptPipe,
                             URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS HVUSB_AbortPipe(PDEVICE_OBJECT Device, UCHAR PipeIndex, UCHAR Interface)
{
    return HVUSB_PipeRequest(Device, Interface, PipeIndex, URB_FUNCTION_ABORT_PIPE);
}

// A class request to the data interface without a data stage, or with the two bytes given.
static NTSTATUS HVUSB_ClassOut(PDEVICE_OBJECT Device, UCHAR Request, USHORT Value, UCHAR Interface,
                               const UCHAR* Data, USHORT DataLength)
{
    UCHAR setup[HVUSB_SETUP_BYTES + 2] = {0x21, Request, (UCHAR)Value, (UCHAR)(Value >> 8), Interface, 0,
                                          (UCHAR)DataLength, 0};
    ULONG transferred;

    if (DataLength != 0) {
        RtlCopyMemory(setup + HVUSB_SETUP_BYTES, Data, DataLength);
    }
    return HVUSB_SendControlRequest(Device, setup, HVUSB_SETUP_BYTES + DataLength, &transferred);
}

static NTSTATUS HVUSB_ControlLine(PDEVICE_OBJECT Device, USHORT Value)
{
    PHVUSB_DEVICE_EXTENSION ext;

    if (Device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ext = HVUSB_Ext(Device);
    if (ext->EcmMode) {
        return STATUS_SUCCESS;
    }
    return HVUSB_ClassOut(Device, 0x22, Value, ext->DataInterface, NULL, 0);
}

NTSTATUS HVUSB_ClearControlLineState(PDEVICE_OBJECT device) { return HVUSB_ControlLine(device, 0); }
NTSTATUS HVUSB_SetControlLineState(PDEVICE_OBJECT Device) { return HVUSB_ControlLine(Device, 1); }

NTSTATUS HVUSB_SetCommFeature(PDEVICE_OBJECT Device, UCHAR Interface, BOOLEAN Idle)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    const UCHAR value[2] = {(UCHAR)(Idle ? 1 : 0), 0};

    if (ext->EcmMode) {
        return (HVUSB_State(ext) & HVUSB_STATE_PRESENT) && ext->ConfigHandle != NULL ? STATUS_SUCCESS
                                                                                     : STATUS_UNSUCCESSFUL;
    }
    if (!ext->CommFeatureSupported) {
        return STATUS_UNSUCCESSFUL;
    }
    return HVUSB_ClassOut(Device, 0x02, 1, Interface, value, sizeof(value));
}

NTSTATUS HVUSB_ClearRemoteWakeup(PDEVICE_OBJECT Device)
{
    PURB urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    NTSTATUS status;

    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE;
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_REMOTE_WAKEUP;
    status = HVUSB_SubmitUrbSync(Device, urb);
    ExFreePoolWithTag(urb, HVUSB_TAG_BUFFER);
    return status;
}

// The registration codes go to the device below with the caller's buffer as input and output; at most 5 s.
NTSTATUS HVUSB_ForwardIoctlToLower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    IO_STATUS_BLOCK iosb;
    KEVENT event;
    PIRP forwarded;
    NTSTATUS status;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_CANCELLED;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    iosb.Status = STATUS_SUCCESS;
    iosb.Information = 0;
    forwarded = IoBuildDeviceIoControlRequest(stack->Parameters.DeviceIoControl.IoControlCode, ext->LowerDeviceObject,
                                              buffer, length, buffer, length, FALSE, &event, &iosb);
    if (forwarded == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IoCallDriver(ext->LowerDeviceObject, forwarded);
    if (status == STATUS_PENDING) {
        if (HVUSB_WaitMs(&event, HVUSB_FORWARD_LIMIT_MS) == STATUS_TIMEOUT) {
            // Once back, the request reports its own outcome: it may have finished while it was cancelled.
            IoCancelIrp(forwarded);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
        status = iosb.Status;
    }
    Irp->IoStatus.Information = iosb.Information;
    return status;
}
