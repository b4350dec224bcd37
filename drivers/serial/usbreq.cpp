// The USB requests of a port, over the USB layer's synchronous path (usbcore.h) with the port's policy:
// class and vendor control transfers from a setup packet, pipe resets and aborts, remote wake-up, the two
// vendor mode queries and SET_COMM_FEATURE. Every routine blocks and runs at PASSIVE_LEVEL; each call has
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

static BOOLEAN HVUSB_PresentAndConfigured(PHVUSB_DEVICE_EXTENSION Port)
{
    const USHORT both = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED;

    return (HVUSB_Flags(Port) & both) == both;
}

// ---- the port's policy for the USB layer's synchronous requests

static NTSTATUS HVSER_UsbMaySubmit(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;

    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT) || port->DeviceRemoving || port->DeviceGone) {
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

static BOOLEAN HVSER_UsbNoTimeLimit(PVOID Context)
{
    return ((PHVUSB_DEVICE_EXTENSION)Context)->UnlimitedSyncWait != 0;
}

static VOID HVSER_UsbSubmitted(PVOID Context)
{
    HVUSB_NoteActivity((PHVUSB_DEVICE_EXTENSION)Context, 2, 0, 5);
}

static VOID HVSER_UsbTrace(PVOID Context, ULONG Level, PCSTR Text)
{
    HVUSB_Trace((PHVUSB_DEVICE_EXTENSION)Context, Level, "%s", Text);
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
};

VOID HVSER_InitUsbCore(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_InitUsbCore(&Port->Usb, &kPortUsbPolicy, Port, &Port->LowerDeviceObject, NULL);
}

// One pipe request (reset or abort) on Pipe, up to Attempts times with a 5 ms pause after each failure.
static NTSTATUS HVUSB_PipeRequest(PDEVICE_OBJECT PortDevice, USBD_PIPE_HANDLE Pipe, USHORT Function, ULONG Attempts)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PURB urb;

    if (Pipe == NULL) {
        HVUSB_Trace(port, 1, "pipe request 0x%04X: no such pipe", Function);
        return STATUS_UNSUCCESSFUL;
    }
    urb = HVUSB_AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG attempt = 0; attempt < Attempts; attempt++) {
        urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb->UrbHeader.Function = Function;
        urb->UrbPipeRequest.PipeHandle = Pipe;
        status = HVUSB_SubmitUrbSync(PortDevice, urb);
        if (NT_SUCCESS(status)) {
            break;
        }
        HVUSB_Trace(port, 1, "pipe request 0x%04X attempt %u: 0x%08X", Function, (unsigned)(attempt + 1),
                    (unsigned)status);
        if (Attempts > 1) {
            HVUSB_Sleep(port, HVUSB_IN_RESET_PAUSE_100NS);
        }
    }
    ExFreePoolWithTag(urb, HVUSB_USB_TAG);
    return status;
}

static USHORT HVUSB_ResetFunction(ULONG Mode)
{
    return Mode == 0 ? URB_FUNCTION_SYNC_RESET_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

// Common checks of the bulk-pipe resets: nothing to do on a port without data pipes, refused when the port
// is not present and configured. TRUE when the reset goes on.
static BOOLEAN HVUSB_BulkResetAllowed(PHVUSB_DEVICE_EXTENSION Port, NTSTATUS* Status)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);
    const USHORT both = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED;

    if (state.PortType >= HVUSB_PORT_NO_PIPES) {
        *Status = STATUS_SUCCESS;
        return FALSE;
    }
    if ((state.PnpFlags & both) != both) {
        HVUSB_Trace(Port, 1, "pipe reset on a port not present and configured (0x%04X)", state.PnpFlags);
        *Status = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    return TRUE;
}

NTSTATUS HVUSB_ResetInPipe(PDEVICE_OBJECT PortDevice, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    if (!HVUSB_BulkResetAllowed(port, &status)) {
        return status;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port->InterfaceInfo, port->DataInterfaceNumber,
                                                          port->BulkInPipeIndex),
                             HVUSB_ResetFunction(Mode), HVUSB_IN_RESET_ATTEMPTS);
}

NTSTATUS HVUSB_ResetOutPipe(PDEVICE_OBJECT PortDevice, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    if (!HVUSB_BulkResetAllowed(port, &status)) {
        return status;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port->InterfaceInfo, port->DataInterfaceNumber,
                                                          port->BulkOutPipeIndex),
                             HVUSB_ResetFunction(Mode), 1);
}

NTSTATUS HVUSB_ResetInterruptPipe(PDEVICE_OBJECT PortDevice, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);

    if (port->InterruptPipeIndex == 0xFF) {
        return STATUS_SUCCESS;
    }
    // The interrupt thread stops its pipe on this status.
    if (port->DeviceGone) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!HVUSB_PresentAndConfigured(port)) {
        HVUSB_Trace(port, 1, "interrupt pipe reset on a port not present and configured");
        return STATUS_UNSUCCESSFUL;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port->InterfaceInfo, port->CommInterfaceNumber,
                                                          port->InterruptPipeIndex),
                             HVUSB_ResetFunction(Mode), 1);
}

NTSTATUS HVUSB_AbortPipe(PDEVICE_OBJECT PortDevice, UCHAR PipeIndex, UCHAR InterfaceNumber)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);

    if (PipeIndex == 0xFF) {
        return STATUS_SUCCESS;
    }
    if (!HVUSB_PresentAndConfigured(port)) {
        HVUSB_Trace(port, 1, "pipe abort on a port not present and configured");
        return STATUS_UNSUCCESSFUL;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port->InterfaceInfo, InterfaceNumber, PipeIndex),
                             URB_FUNCTION_ABORT_PIPE, 1);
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
    status = HVUSB_SendControlRequest(PortDevice, buffer, sizeof(buffer), Transferred);
    RtlCopyMemory(Answer, buffer + HVUSB_SETUP_BYTES, HVUSB_QUERY_BUFFER_BYTES);
    return status;
}

NTSTATUS HVUSB_QueryBtstMode(PDEVICE_OBJECT PortDevice)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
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
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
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
    status = HVUSB_VendorQuery(PortDevice, 0x81, 1, port->DataInterfaceNumber, 1, answer, &transferred);
    if (NT_SUCCESS(status) && transferred == 1 && answer[0] == 1) {
        port->TrailerRemoval = 1;
    }
    HVUSB_Trace(port, 3, "trailer query: 0x%08X, removal %u", (unsigned)status, port->TrailerRemoval);
    return status;
}

NTSTATUS HVUSB_SetCommFeature(PDEVICE_OBJECT PortDevice, UCHAR InterfaceNumber, ULONG Value, ULONG CallerTag)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    UCHAR buffer[HVUSB_SETUP_BYTES + 2] = { 0x21, 0x02, 0x01, 0x00, InterfaceNumber, 0x00, 0x02, 0x00,
                                            (UCHAR)(Value == 1 ? 1 : 0), 0x00 };
    ULONG transferred = 0;
    NTSTATUS status;

    if (HVUSB_PortState(port).PortType != HVUSB_PORT_DATA) {
        HVUSB_Trace(port, 4, "comm feature (%u): not a data port", (unsigned)CallerTag);
        return STATUS_SUCCESS;
    }
    if (!port->CommFeatureSupported) {
        HVUSB_Trace(port, 4, "comm feature (%u): not announced by the device", (unsigned)CallerTag);
        return STATUS_SUCCESS;
    }
    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT)) {
        return STATUS_DELETE_PENDING;
    }
    status = HVUSB_SendControlRequest(PortDevice, buffer, sizeof(buffer), &transferred);
    HVUSB_Trace(port, 3, "comm feature (%u) idle=%u on interface %u: 0x%08X", (unsigned)CallerTag,
                (unsigned)(Value == 1), InterfaceNumber, (unsigned)status);
    return status;
}
