// The transport's synchronous USB requests, over the USB layer's synchronous path (usbcore.h) with the
// transport's policy: class and vendor requests from a setup packet, the transport's pipes and the checks
// before a pipe request or SET_COMM_FEATURE (the layer's usbpipes.cpp sends them), the CDC line state
// requests and the forwarding of the control-device registration codes. Every routine blocks and
// runs at PASSIVE_LEVEL on its caller's thread, with its own IRP, event and URB.
#include "hvusb_net.h"

#include <usbdlib.h>
#include <usbioctl.h>

#define HVUSB_SYNC_LIMIT_MS 1500
#define HVUSB_SYNC_RETURN_WAIT_MS 3000
#define HVUSB_FORWARD_LIMIT_MS 5000

// ---- the transport's policy for the USB layer's synchronous requests

// Refused while the device is going away, and in S3 or deeper or D3.
static NTSTATUS HVUSB_NetMaySubmitSync(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;

    if (!(HVUSB_State(ext) & HVUSB_STATE_PRESENT) || ReadUCharAcquire(&ext->Removing) ||
        ReadUCharAcquire(&ext->Removed)) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadULongAcquire(&ext->Usb.PowerIrps.SystemState) >= 4 ||
        ReadULongAcquire(&ext->Usb.PowerIrps.DeviceState) > 3) {
        return STATUS_POWER_STATE_INVALID;
    }
    return STATUS_SUCCESS;
}

// A control request to a device that is not there is refused before it is looked at.
static NTSTATUS HVUSB_NetMaySendControl(PVOID Context)
{
    return (HVUSB_State((PHVNET_DEVICE_EXTENSION)Context) & HVUSB_STATE_PRESENT) ? STATUS_SUCCESS
                                                                               : STATUS_DELETE_PENDING;
}

static BOOLEAN HVUSB_NetNoTimeLimit(PVOID Context)
{
    return ((PHVNET_DEVICE_EXTENSION)Context)->Config.NoTimeout;
}

static VOID HVUSB_NetUsbTrace(PVOID Context, ULONG Level, PCSTR Text)
{
    HVUSB_NetTrace((PHVNET_DEVICE_EXTENSION)Context, Level, "%s", Text);
}

// The bulk pipes are on the data interface, the interrupt pipe on the interrupt interface.
static VOID HVUSB_NetPipeOf(PVOID Context, HVUSB_PIPE_REQUEST Request, PUCHAR Interface, PUCHAR PipeIndex)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;

    *Interface = Request == HvusbResetInterrupt ? ext->InterruptInterface : ext->Usb.Pipes.DataInterfaceNumber;
    *PipeIndex = Request == HvusbResetBulkIn    ? ext->Usb.Pipes.BulkInPipeIndex
                 : Request == HvusbResetBulkOut ? ext->Usb.Pipes.BulkOutPipeIndex
                                                : ext->InterruptPipe;
}

// A pipe request wants the device there.
static BOOLEAN HVUSB_NetMayRequestPipe(PVOID Context, HVUSB_PIPE_REQUEST Request, NTSTATUS* Status)
{
    UNREFERENCED_PARAMETER(Request);
    *Status = STATUS_UNSUCCESSFUL;
    return (HVUSB_State((PHVNET_DEVICE_EXTENSION)Context) & HVUSB_STATE_PRESENT) != 0;
}

// In CDC-ECM mode the device keeps no abstract state: nothing is sent, and a configured device present is
// success. Otherwise the request goes out only where the selection found it supported.
static BOOLEAN HVUSB_NetMaySetCommFeature(PVOID Context, ULONG CallerTag, NTSTATUS* Status)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;

    UNREFERENCED_PARAMETER(CallerTag);
    if (ext->EcmMode) {
        *Status = (HVUSB_State(ext) & HVUSB_STATE_PRESENT) && ext->Usb.Pipes.ConfigurationHandle != NULL
                      ? STATUS_SUCCESS
                      : STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    *Status = STATUS_UNSUCCESSFUL;
    return ext->CommFeatureSupported;
}

static const HVUSB_USB_POLICY kNetUsbPolicy = {
    HVUSB_SYNC_LIMIT_MS,
    HVUSB_SYNC_RETURN_WAIT_MS,
    USBD_STATUS_DEV_NOT_RESPONDING,
    TRUE,                           // a failed URB fails the request even where its IRP succeeded
    FALSE,
    HVUSB_NetMaySubmitSync,
    HVUSB_NetMaySendControl,
    HVUSB_NetNoTimeLimit,
    NULL,
    HVUSB_NetUsbTrace,
    &kHvnetPowerPolicy,
    &kNetDataPolicy,
    TRUE,                           // every reset clears the stall, whatever the caller's mode
    1,
    HVUSB_NetPipeOf,
    HVUSB_NetMayRequestPipe,
    NULL,                           // one attempt: no pause
    HVUSB_NetMaySetCommFeature,
    HVNET_StartUsbDevice,
    HVNET_SelectInterfaces,
    HVNET_KeepConfiguration,
    NULL,                           // remote wake-up is not the transport's to track
    NULL,                           // the pipes are noted once every interface is kept
};

VOID HVUSB_InitNetUsbCore(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_InitUsbCore(&Ext->Usb, &kNetUsbPolicy, Ext, &Ext->RecentStatus[HvusbRecentSync]);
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
    return HVUSB_SendControlRequest(HVUSB_UsbCore(Device), setup, HVUSB_SETUP_BYTES + DataLength, &transferred);
}

static NTSTATUS HVUSB_ControlLine(PDEVICE_OBJECT Device, USHORT Value)
{
    PHVNET_DEVICE_EXTENSION ext;

    if (Device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ext = HVUSB_Ext(Device);
    if (ext->EcmMode) {
        return STATUS_SUCCESS;
    }
    return HVUSB_ClassOut(Device, 0x22, Value, ext->Usb.Pipes.DataInterfaceNumber, NULL, 0);
}

NTSTATUS HVUSB_ClearControlLineState(PDEVICE_OBJECT device) { return HVUSB_ControlLine(device, 0); }
NTSTATUS HVUSB_SetControlLineState(PDEVICE_OBJECT Device) { return HVUSB_ControlLine(Device, 1); }

// The registration codes go to the device below with the caller's buffer as input and output; at most 5 s.
NTSTATUS HVUSB_ForwardIoctlToLower(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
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
    forwarded = IoBuildDeviceIoControlRequest(stack->Parameters.DeviceIoControl.IoControlCode, ext->Usb.LowerDevice,
                                              buffer, length, buffer, length, FALSE, &event, &iosb);
    if (forwarded == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IoCallDriver(ext->Usb.LowerDevice, forwarded);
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
