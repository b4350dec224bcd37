// The synchronous request path of the USB layer: one URB at a time to the lower device, on the caller's
// thread at PASSIVE_LEVEL, with its own IRP and event, within the driver's time limit.
#include "usbcore.h"

#include <ntstrsafe.h>
#include <stdarg.h>

#include <usbdlib.h>
#include <usbioctl.h>

#include "usbsetup.h"

VOID HVUSB_InitUsbCore(PHVUSB_USB_CORE Usb, const HVUSB_USB_POLICY* Policy, PVOID Context, volatile LONG* SyncStatus)
{
    Usb->Policy = Policy;
    Usb->Context = Context;
    Usb->SyncStatus = SyncStatus;
}

VOID HVUSB_CoreTrace(PHVUSB_USB_CORE Usb, ULONG Level, PCSTR Format, ...)
{
    CHAR line[256];
    va_list args;

    if (Usb->Policy->Trace == NULL || !KeloTraceEnabled(Level)) {
        return;
    }
    va_start(args, Format);
    RtlStringCbVPrintfA(line, sizeof(line), Format, args);
    va_end(args);
    Usb->Policy->Trace(Usb->Context, Level, line);
}

PURB HVUSB_AllocateUrb(USHORT Size)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, Size, HVUSB_USB_TAG);

    if (urb != NULL) {
        RtlZeroMemory(urb, Size);
    }
    return urb;
}

USBD_PIPE_HANDLE HVUSB_PipeHandle(PUSBD_INTERFACE_INFORMATION const Table[HVUSB_USB_INTERFACES], ULONG Interface,
                                  ULONG PipeIndex)
{
    PUSBD_INTERFACE_INFORMATION info;

    if (Interface >= HVUSB_USB_INTERFACES) {
        return NULL;
    }
    info = Table[Interface];
    if (info == NULL || PipeIndex >= info->NumberOfPipes) {
        return NULL;
    }
    return info->Pipes[PipeIndex].PipeHandle;
}

static NTSTATUS HVUSB_SyncUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_WaitMs(PKEVENT Event, LONGLONG Milliseconds)
{
    LARGE_INTEGER timeout;

    timeout.QuadPart = -Milliseconds * 10000;
    return KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &timeout);
}

// The outcome of a finished request: the IRP's status or, where the driver wants it, a failure when only the
// URB reports one.
static NTSTATUS HVUSB_FinalStatus(const HVUSB_USB_POLICY* Policy, PIRP Irp, PURB Urb)
{
    if (Policy->UrbErrorFails && NT_SUCCESS(Irp->IoStatus.Status) && USBD_ERROR(Urb->UrbHeader.Status)) {
        return STATUS_UNSUCCESSFUL;
    }
    return Irp->IoStatus.Status;
}

static BOOLEAN HVUSB_GoneStatus(PIRP Irp, PURB Urb)
{
    return (BOOLEAN)(Urb->UrbHeader.Status == USBD_STATUS_DEVICE_GONE ||
                     Urb->UrbHeader.Status == USBD_STATUS_XACT_ERROR || Irp->IoStatus.Status == STATUS_NO_SUCH_DEVICE ||
                     Irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED);
}

// Sends the IRP and waits: a pending request at most the driver's time limit, after which it is cancelled
// and waited for. The completion routine keeps the IRP; one the layer built is completed again at the end so
// that it is freed, a caller's IRP stays the caller's.
static NTSTATUS HVUSB_CallWithTimeLimit(PHVUSB_USB_CORE Usb, PDEVICE_OBJECT Lower, PIRP Irp, PURB Urb, BOOLEAN CallersIrp)
{
    const HVUSB_USB_POLICY* policy = Usb->Policy;
    KEVENT done;
    NTSTATUS status;

    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, HVUSB_SyncUrbDone, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(Lower, Irp);
    if (status == STATUS_PENDING) {
        if (HVUSB_WaitMs(&done, policy->TimeLimitMs) == STATUS_TIMEOUT) {
            HVUSB_CoreTrace(Usb, 1, "URB function 0x%04X not done in %u ms: cancelled", Urb->UrbHeader.Function,
                            (unsigned)policy->TimeLimitMs);
            IoCancelIrp(Irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            // A request that finished as the limit struck keeps its outcome: its data was taken from the
            // device, and a read answer reported lost would be lost for good.
            status = HVUSB_FinalStatus(policy, Irp, Urb);
            if (!NT_SUCCESS(status)) {
                Urb->UrbHeader.Status = policy->TimeoutUrbStatus;
                status = STATUS_UNSUCCESSFUL;
            }
        } else {
            status = HVUSB_FinalStatus(policy, Irp, Urb);
        }
    } else {
        if (policy->TraceReturns) {
            HVUSB_CoreTrace(Usb, 4, "URB function 0x%04X returned 0x%08X", Urb->UrbHeader.Function, (unsigned)status);
        }
        if (HVUSB_WaitMs(&done, policy->ReturnWaitMs) == STATUS_TIMEOUT) {
            // The IRP is not ours to finish until its completion routine has run.
            HVUSB_CoreTrace(Usb, 1, "URB completion not seen in %u ms", (unsigned)policy->ReturnWaitMs);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
    }
    if (Usb->SyncStatus != NULL) {
        WriteRelease(Usb->SyncStatus, HVUSB_GoneStatus(Irp, Urb) ? STATUS_NO_SUCH_DEVICE : status);
    }
    if (!CallersIrp) {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return status;
}

// Refused above PASSIVE_LEVEL, and where the driver's policy refuses it.
static NTSTATUS HVUSB_MaySubmitSync(PHVUSB_USB_CORE Usb, PURB Urb)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    return Usb->Policy->MaySubmit(Usb->Context);
}

NTSTATUS HVUSB_SubmitUrbSync(PHVUSB_USB_CORE Usb, PURB Urb)
{
    const HVUSB_USB_POLICY* policy = Usb->Policy;
    PDEVICE_OBJECT lower;
    IO_STATUS_BLOCK iosb;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;

    status = HVUSB_MaySubmitSync(Usb, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    lower = Usb->LowerDevice;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, NULL, 0, NULL, 0, TRUE, &event, &iosb);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    if (policy->NoTimeLimit(Usb->Context)) {
        status = IoCallDriver(lower, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
        if (Usb->SyncStatus != NULL) {
            WriteRelease(Usb->SyncStatus, status);
        }
    } else {
        status = HVUSB_CallWithTimeLimit(Usb, lower, irp, Urb, FALSE);
    }
    if (policy->Submitted != NULL) {
        policy->Submitted(Usb->Context);
    }
    return status;
}

// As HVUSB_SubmitUrbSync, on the caller's IRP (allocated for the lower device's stack and reused for every
// request): a thread sending request after request then builds and frees no IRP for each.
NTSTATUS HVUSB_SubmitUrbSyncOnIrp(PHVUSB_USB_CORE Usb, PIRP Irp, PURB Urb)
{
    const HVUSB_USB_POLICY* policy = Usb->Policy;
    PIO_STACK_LOCATION next;
    NTSTATUS status;

    if (policy->NoTimeLimit(Usb->Context)) {
        return HVUSB_SubmitUrbSync(Usb, Urb);
    }
    status = HVUSB_MaySubmitSync(Usb, Urb);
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
    status = HVUSB_CallWithTimeLimit(Usb, Usb->LowerDevice, Irp, Urb, TRUE);
    if (policy->Submitted != NULL) {
        policy->Submitted(Usb->Context);
    }
    return status;
}

NTSTATUS HVUSB_SendControlRequest(PHVUSB_USB_CORE Usb, PUCHAR Setup, ULONG Length, PULONG Transferred)
{
    USHORT dataLength = 0;
    PURB urb;
    NTSTATUS status;

    *Transferred = 0;
    if (Usb->Policy->MaySendControl != NULL) {
        status = Usb->Policy->MaySendControl(Usb->Context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Setup == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    status = HVUSB_BuildControlUrb(urb, Setup, Length, &dataLength);
    if (NT_SUCCESS(status)) {
        status = HVUSB_SubmitUrbSync(Usb, urb);
    }
    if (NT_SUCCESS(status)) {
        *Transferred = HVUSB_ControlTransferred(urb, dataLength);
    }
    ExFreePoolWithTag(urb, HVUSB_USB_TAG);

Exit:
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 2, "control request failed: 0x%08X", (unsigned)status);
    }
    return status;
}

NTSTATUS HVUSB_ClearRemoteWakeup(PHVUSB_USB_CORE Usb)
{
    PURB urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    NTSTATUS status;

    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    UsbBuildFeatureRequest(urb, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, NULL);
    status = HVUSB_SubmitUrbSync(Usb, urb);
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 1, "clearing remote wake-up failed: 0x%08X", (unsigned)status);
    }
    ExFreePoolWithTag(urb, HVUSB_USB_TAG);
    return status;
}
