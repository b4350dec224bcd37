// The pipe requests of both drivers, over the USB record and the driver's policy: each pipe request is
// refused or answered by the driver's guard first, then goes out as one synchronous URB (the bulk-in reset
// as many times as the driver allows).
#include "usbcore.h"

#include <usbdlib.h>

#include "usbsetup.h"

// PASSIVE_LEVEL. The handle of the pipe at Interface/PipeIndex of the configuration; NULL when there is none.
static USBD_PIPE_HANDLE HVUSB_ConfiguredPipe(PHVUSB_USB_CORE Usb, UCHAR Interface, UCHAR PipeIndex)
{
    return HVUSB_PipeHandle(Usb->Pipes.InterfaceInfo, Interface, PipeIndex);
}

// PASSIVE_LEVEL. One pipe request (reset or abort) on Pipe, up to Attempts times; with more than one attempt
// the driver's pause follows each failure, so that the device has a moment before the next.
static NTSTATUS HVUSB_PipeRequest(PHVUSB_USB_CORE Usb, USBD_PIPE_HANDLE Pipe, USHORT Function, ULONG Attempts)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PURB urb;

    if (Pipe == NULL) {
        HVUSB_CoreTrace(Usb, 1, "pipe request 0x%04X: no such pipe", Function);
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
        status = HVUSB_SubmitUrbSync(Usb, urb);
        if (NT_SUCCESS(status)) {
            break;
        }
        HVUSB_CoreTrace(Usb, 1, "pipe request 0x%04X attempt %u: 0x%08X", Function, (unsigned)(attempt + 1),
                        (unsigned)status);
        if (Attempts > 1) {
            Usb->Policy->PipePause(Usb->Context);
        }
    }
    ExFreePoolWithTag(urb, HVUSB_USB_TAG);
    return status;
}

static USHORT HVUSB_ResetFunction(const HVUSB_USB_POLICY* Policy, ULONG Mode)
{
    return Mode == 0 && !Policy->ResetClearsStall ? URB_FUNCTION_SYNC_RESET_PIPE
                                                  : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

// PASSIVE_LEVEL. A reset of the pipe Request names. The interrupt pipe is optional: without it there is
// nothing to reset. The bulk pipes are the data path's: the driver's guard decides for a device without them.
static NTSTATUS HVUSB_ResetPipe(PHVUSB_USB_CORE Usb, HVUSB_PIPE_REQUEST Request, ULONG Mode, ULONG Attempts)
{
    const HVUSB_USB_POLICY* policy = Usb->Policy;
    UCHAR pipeInterface = 0;
    UCHAR pipeIndex = HVUSB_USB_NO_PIPE;
    NTSTATUS status;

    policy->PipeOf(Usb->Context, Request, &pipeInterface, &pipeIndex);
    if (Request == HvusbResetInterrupt && pipeIndex == HVUSB_USB_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    if (!policy->MayRequestPipe(Usb->Context, Request, &status)) {
        return status;
    }
    return HVUSB_PipeRequest(Usb, HVUSB_ConfiguredPipe(Usb, pipeInterface, pipeIndex),
                             HVUSB_ResetFunction(policy, Mode), Attempts);
}

NTSTATUS HVUSB_ResetInPipe(PHVUSB_USB_CORE Usb, ULONG Mode)
{
    return HVUSB_ResetPipe(Usb, HvusbResetBulkIn, Mode, Usb->Policy->InResetAttempts);
}

NTSTATUS HVUSB_ResetOutPipe(PHVUSB_USB_CORE Usb, ULONG Mode)
{
    return HVUSB_ResetPipe(Usb, HvusbResetBulkOut, Mode, 1);
}

NTSTATUS HVUSB_ResetInterruptPipe(PHVUSB_USB_CORE Usb, ULONG Mode)
{
    return HVUSB_ResetPipe(Usb, HvusbResetInterrupt, Mode, 1);
}

NTSTATUS HVUSB_AbortPipe(PHVUSB_USB_CORE Usb, UCHAR PipeIndex, UCHAR Interface)
{
    NTSTATUS status;

    if (PipeIndex == HVUSB_USB_NO_PIPE) {
        return STATUS_SUCCESS;
    }
    if (!Usb->Policy->MayRequestPipe(Usb->Context, HvusbAbortPipe, &status)) {
        return status;
    }
    return HVUSB_PipeRequest(Usb, HVUSB_ConfiguredPipe(Usb, Interface, PipeIndex), URB_FUNCTION_ABORT_PIPE, 1);
}

NTSTATUS HVUSB_SetCommFeature(PHVUSB_USB_CORE Usb, UCHAR Interface, ULONG Value, ULONG CallerTag)
{
    const UCHAR idle = (UCHAR)(Value == 1 ? 1 : 0);
    UCHAR setup[HVUSB_SETUP_BYTES + 2] = {0x21, 0x02, 0x01, 0x00, Interface, 0x00, 0x02, 0x00, idle, 0x00};
    ULONG transferred = 0;
    NTSTATUS status;

    if (!Usb->Policy->MaySetCommFeature(Usb->Context, CallerTag, &status)) {
        return status;
    }
    status = HVUSB_SendControlRequest(Usb, setup, sizeof(setup), &transferred);
    HVUSB_CoreTrace(Usb, 3, "comm feature (%u) idle=%u on interface %u: 0x%08X", (unsigned)CallerTag, (unsigned)idle,
                    Interface, (unsigned)status);
    return status;
}
