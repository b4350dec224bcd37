// The USB requests of a port, over the USB layer's synchronous path (usbcore.h) with the port's policy:
// class and vendor control transfers from a setup packet, the port's pipes and the checks before a pipe
// request or SET_COMM_FEATURE (the layer's usbpipes.cpp sends them), and the two vendor mode queries. Every routine blocks and runs at PASSIVE_LEVEL; each call has
// its own URB, IRP and event.
#include "hvusb.h"

#include <usbdlib.h>

#include "usbcore.h"
#include "usbsetup.h"

#define HVUSB_SYNC_TIMEOUT_MS        2000
#define HVUSB_SYNC_RETURN_WAIT_MS    1000
#define HVUSB_IN_RESET_ATTEMPTS      3
#define HVUSB_IN_RESET_PAUSE_100NS   (-5LL * 10000)
#define HVUSB_QUERY_BUFFER_BYTES     16

// ---- the port's policy for the USB layer's synchronous requests

static NTSTATUS HVSER_UsbMaySubmit(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT) || port->DeviceRemoving || port->DeviceGone) {
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

static BOOLEAN HVSER_UsbNoTimeLimit(PVOID Context)
{
    return ((PHVSER_PORT_EXTENSION)Context)->UnlimitedSyncWait != 0;
}

static VOID HVSER_UsbSubmitted(PVOID Context)
{
    HVUSB_NoteActivity(&((PHVSER_PORT_EXTENSION)Context)->Usb, HVUSB_BUSY_DISPATCH, 0, 5);
}

static VOID HVSER_UsbTrace(PVOID Context, ULONG Level, PCSTR Text)
{
    HVUSB_Trace((PHVSER_PORT_EXTENSION)Context, Level, "%s", Text);
}

// The port's pipes: both bulk pipes on the data interface, the interrupt pipe on the communication interface.
static VOID HVSER_PipeOf(PVOID Context, HVUSB_PIPE_REQUEST Request, PUCHAR Interface, PUCHAR PipeIndex)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    *Interface = Request == HvusbResetInterrupt ? (UCHAR)port->CommInterfaceNumber : port->Usb.Pipes.DataInterfaceNumber;
    *PipeIndex = Request == HvusbResetBulkIn    ? port->Usb.Pipes.BulkInPipeIndex
                 : Request == HvusbResetBulkOut ? port->Usb.Pipes.BulkOutPipeIndex
                                                : port->InterruptPipeIndex;
}

// A port without data pipes has none to reset; every pipe request wants the port present and configured,
// and the interrupt thread stops its pipe on STATUS_NO_SUCH_DEVICE once the device is gone.
static BOOLEAN HVSER_MayRequestPipe(PVOID Context, HVUSB_PIPE_REQUEST Request, NTSTATUS* Status)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    HVUSB_PORT_STATE state = HVUSB_PortState(port);
    const USHORT both = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED;
    const BOOLEAN bulk = Request == HvusbResetBulkIn || Request == HvusbResetBulkOut;

    if (bulk && state.PortType >= HVUSB_PORT_NO_PIPES) {
        *Status = STATUS_SUCCESS;
        return FALSE;
    }
    if (Request == HvusbResetInterrupt && port->DeviceGone) {
        *Status = STATUS_NO_SUCH_DEVICE;
        return FALSE;
    }
    if ((state.PnpFlags & both) != both) {
        HVUSB_Trace(port, 1, "pipe request %u on a port not present and configured (0x%04X)", (unsigned)Request,
                    state.PnpFlags);
        *Status = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    return TRUE;
}

static VOID HVSER_PipePause(PVOID Context)
{
    HVUSB_Sleep((PHVSER_PORT_EXTENSION)Context, HVUSB_IN_RESET_PAUSE_100NS);
}

// Only a data port whose device announced the request is sent it; a port the device left is refused.
static BOOLEAN HVSER_MaySetCommFeature(PVOID Context, ULONG CallerTag, NTSTATUS* Status)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    *Status = STATUS_SUCCESS;
    if (HVUSB_PortState(port).PortType != HVUSB_PORT_DATA) {
        HVUSB_Trace(port, 4, "comm feature (%u): not a data port", (unsigned)CallerTag);
        return FALSE;
    }
    if (!port->CommFeatureSupported) {
        HVUSB_Trace(port, 4, "comm feature (%u): not announced by the device", (unsigned)CallerTag);
        return FALSE;
    }
    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT)) {
        *Status = STATUS_DELETE_PENDING;
        return FALSE;
    }
    return TRUE;
}

static const HVUSB_USB_POLICY kPortUsbPolicy = {
    HVUSB_SYNC_TIMEOUT_MS,
    HVUSB_SYNC_RETURN_WAIT_MS,
    USBD_STATUS_REQUEST_FAILED,
    FALSE,                                      // the URB's own status is the caller's to read
    TRUE,
    HVSER_UsbMaySubmit,
    NULL,                                       // a control request is looked at before the port's state
    HVSER_UsbNoTimeLimit,
    HVSER_UsbSubmitted,
    HVSER_UsbTrace,
    &kHvserPowerPolicy,
    &kPortDataPolicy,
    FALSE,                                      // a Mode of 0 resets without clearing the stall
    HVUSB_IN_RESET_ATTEMPTS,
    HVSER_PipeOf,
    HVSER_MayRequestPipe,
    HVSER_PipePause,
    HVSER_MaySetCommFeature,
    HVSER_StartUsbDevice,
    HVSER_SelectInterfaces,
    HVSER_KeepConfiguration,
    HVSER_NoteRemoteWake,
    HVSER_NotePipes,
};

VOID HVSER_InitUsbCore(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_InitUsbCore(&Port->Usb, &kPortUsbPolicy, Port, NULL);
}

// A vendor device-to-host query of Length bytes into a zeroed 16-byte data buffer.
static NTSTATUS HVUSB_VendorQuery(PDEVICE_OBJECT PortDevice, UCHAR Request, USHORT Value, USHORT Index,
                                  USHORT Length, PUCHAR Answer, PULONG Transferred)
{
    UCHAR buffer[HVUSB_SETUP_BYTES + HVUSB_QUERY_BUFFER_BYTES];
    NTSTATUS status;

    RtlZeroMemory(buffer, sizeof(buffer));
    buffer[0] = 0xC0;
    buffer[1] = Request;
    buffer[2] = (UCHAR)Value;
    buffer[3] = (UCHAR)(Value >> 8);
    buffer[4] = (UCHAR)Index;
    buffer[5] = (UCHAR)(Index >> 8);
    buffer[6] = (UCHAR)Length;
    buffer[7] = (UCHAR)(Length >> 8);
    status = HVUSB_SendControlRequest(HVUSB_UsbCore(PortDevice), buffer, sizeof(buffer), Transferred);
    RtlCopyMemory(Answer, buffer + HVUSB_SETUP_BYTES, HVUSB_QUERY_BUFFER_BYTES);
    return status;
}

NTSTATUS HVUSB_QueryBtstMode(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    UCHAR answer[HVUSB_QUERY_BUFFER_BYTES];
    ULONG transferred = 0;
    NTSTATUS status;

    if (!port->BtstQueryAllowed) {
        HVUSB_Trace(port, 4, "BTST query not allowed");
        return STATUS_UNSUCCESSFUL;
    }
    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT)) {
        return STATUS_DELETE_PENDING;
    }
    status = HVUSB_VendorQuery(PortDevice, 0xFE, 0, 0, 4, answer, &transferred);
    if (NT_SUCCESS(status) && transferred == 4 && RtlCompareMemory(answer, "BTST", 4) == 4) {
        port->BtstMode = 1;
    }
    HVUSB_Trace(port, 3, "BTST query: 0x%08X, %u bytes, mode %u", (unsigned)status, (unsigned)transferred,
                port->BtstMode);
    return status;
}

NTSTATUS HVUSB_QueryTrailerSupport(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    UCHAR answer[HVUSB_QUERY_BUFFER_BYTES];
    ULONG transferred = 0;
    NTSTATUS status;

    if (!port->TrailerQueryAllowed) {
        HVUSB_Trace(port, 4, "trailer query not allowed");
        return STATUS_UNSUCCESSFUL;
    }
    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT)) {
        return STATUS_DELETE_PENDING;
    }
    status = HVUSB_VendorQuery(PortDevice, 0x81, 1, port->Usb.Pipes.DataInterfaceNumber, 1, answer, &transferred);
    if (NT_SUCCESS(status) && transferred == 1 && answer[0] == 1) {
        port->TrailerRemoval = 1;
    }
    HVUSB_Trace(port, 3, "trailer query: 0x%08X, removal %u", (unsigned)status, port->TrailerRemoval);
    return status;
}
