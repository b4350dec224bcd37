// The USB request layer of a port: synchronous URB submission with its time limit, class and vendor control
// transfers from a setup packet, pipe resets and aborts, remote wake-up, the two vendor mode queries and
// SET_COMM_FEATURE. Every routine blocks and runs at PASSIVE_LEVEL; each call has its own URB, IRP and event.
#include "hvusb.h"

#include <usbdlib.h>

#include "usbsetup.h"

// Builds URBs for control transfers and pipe requests, sends them to the lower device and waits
// for the result. Control transfers start as a buffer holding an 8-byte setup packet followed by
// data, and HVUSB_SendControlRequest turns that into a URB; resets and aborts look up a pipe
// handle and go through HVUSB_PipeRequest. Both ways, like the remote wake-up request, end in
// HVUSB_SubmitUrbSync, which waits without limit or through HVUSB_CallWithTimeLimit, as the port
// is set. The URB stays the caller's and can be freed once the submission returns. The mode
// queries leave their findings in the port extension.
#define HVUSB_SYNC_TIMEOUT_MS        2000
// Only decides when a late completion is traced; the wait then goes on without limit.
#define HVUSB_SYNC_RETURN_WAIT_MS    1000
#define HVUSB_IN_RESET_ATTEMPTS      3
// A negative time counts from now in units of 100 ns, so -50000 is 5 ms.
#define HVUSB_IN_RESET_PAUSE_100NS   (-5LL * 10000)
#define HVUSB_QUERY_BUFFER_BYTES     16

// Nonpaged, as the drivers below may touch the URB at raised IRQL, and zeroed so that fields a
// caller does not set are 0. NULL when the pool is exhausted; the caller frees it with the same
// tag.
static PURB HVUSB_AllocateUrb(USHORT Size)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, Size, HVUSB_POOL_TAG);

    if (urb != NULL) {
        RtlZeroMemory(urb, Size);
    }
    return urb;
}

static BOOLEAN HVUSB_PresentAndConfigured(PHVUSB_DEVICE_EXTENSION Port)
{
    const USHORT both = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED;

    // Compared with the full mask, since a plain nonzero test would accept a port that is present
    // but not yet configured.
    return (HVUSB_Flags(Port) & both) == both;
}

// Handle of pipe PipeIndex of the configured interface InterfaceNumber; NULL when there is no such pipe.
static USBD_PIPE_HANDLE HVUSB_PipeHandle(PHVUSB_DEVICE_EXTENSION Port, ULONG InterfaceNumber, ULONG PipeIndex)
{
    PUSBD_INTERFACE_INFORMATION info;

    if (InterfaceNumber >= HVUSB_MAX_INTERFACES) {
        return NULL;
    }
    info = Port->InterfaceInfo[InterfaceNumber];
    // With three pipes the valid indexes are 0 to 2. HVUSB_PipeRequest turns the NULL into a
    // failure without submitting anything.
    if (info == NULL || PipeIndex >= info->NumberOfPipes) {
        return NULL;
    }
    return info->Pipes[PipeIndex].PipeHandle;
}

// Wakes the waiter and keeps the IRP from being finished and freed, so HVUSB_CallWithTimeLimit can
// still cancel it or read its status.
NTSTATUS HVUSB_SyncUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS HVUSB_WaitMs(PKEVENT Event, LONGLONG Milliseconds)
{
    LARGE_INTEGER timeout;

    // Negative means relative to now: 2000 ms becomes -20,000,000 units of 100 ns.
    timeout.QuadPart = -Milliseconds * 10000;
    return KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &timeout);
}

// Sends the IRP with HVUSB_SyncUrbDone and waits: a pending request at most 2 s, after which it is cancelled
// and waited for. The completion routine keeps the IRP; the caller completes it again so that it is freed.
static NTSTATUS HVUSB_CallWithTimeLimit(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, PURB Urb)
{
    KEVENT done;
    NTSTATUS status;

    // The event lives on this stack, so no path may return before the completion routine has
    // signalled it.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, HVUSB_SyncUrbDone, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(Port->LowerDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        if (HVUSB_WaitMs(&done, HVUSB_SYNC_TIMEOUT_MS) == STATUS_TIMEOUT) {
            HVUSB_Trace(Port, 1, "URB function 0x%04X not done in %u ms: cancelled", Urb->UrbHeader.Function,
                        HVUSB_SYNC_TIMEOUT_MS);
            // The IRP is still valid even if it finishes at this very moment, because
            // HVUSB_SyncUrbDone holds back its release.
            IoCancelIrp(Irp);
            // Cancelling only asks. Until the routine has run, the lower driver may still be using
            // the IRP, the URB and the event.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            // Set even if the request succeeded between the time-out and the cancel, so the URB
            // and the returned status both report failure.
            Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
            status = STATUS_UNSUCCESSFUL;
        } else {
            // Has to be read before the final IoCompleteRequest, after which the IRP is gone.
            status = Irp->IoStatus.Status;
        }
    } else {
        HVUSB_Trace(Port, 4, "URB function 0x%04X returned 0x%08X", Urb->UrbHeader.Function, (unsigned)status);
        if (HVUSB_WaitMs(&done, HVUSB_SYNC_RETURN_WAIT_MS) == STATUS_TIMEOUT) {
            // The IRP is not ours to finish until its completion routine has run.
            HVUSB_Trace(Port, 1, "URB completion not seen in %u ms", HVUSB_SYNC_RETURN_WAIT_MS);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
    }
    // Resumes the completion that HVUSB_SyncUrbDone stopped; the I/O manager then fills in the
    // caller's status block and frees the IRP.
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS HVUSB_SubmitUrbSync(PDEVICE_OBJECT PortDevice, PVOID Urb)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    PURB urb = (PURB)Urb;
    IO_STATUS_BLOCK iosb;
    KEVENT event;
    PIRP irp;
    NTSTATUS status;

    // Waiting is not possible above PASSIVE_LEVEL, so the URB is marked cancelled and nothing is
    // sent.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        return STATUS_CANCELLED;
    }
    // The check that every submission in this layer passes, including those whose callers test no
    // PnP flag themselves.
    if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT) || port->DeviceRemoving || port->DeviceGone) {
        return STATUS_DELETE_PENDING;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The TRUE makes this an internal device control request. The I/O manager frees an IRP built
    // this way when it completes, so there is no free here.
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, port->LowerDeviceObject, NULL, 0, NULL, 0,
                                        TRUE, &event, &iosb);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The USB stack expects the URB pointer in the first argument of its own stack location, which
    // is the next one from here.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (port->UnlimitedSyncWait) {
        status = IoCallDriver(port->LowerDeviceObject, irp);
        // The status block is consulted only for a pending request; otherwise the call's return
        // value is already the result.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = iosb.Status;
        }
    } else {
        status = HVUSB_CallWithTimeLimit(port, irp, urb);
    }
    // Reached after failed submissions too, but not from the early returns above.
    HVUSB_NoteActivity(port, 2, 0, 5);
    return status;
}

// Buffer holds the setup packet and then the data; for a device-to-host request the answer lands
// behind the packet in the same buffer. Transferred must be a valid pointer: it is zeroed before
// the first check and stays 0 on failure.
NTSTATUS HVUSB_SendControlRequest(PDEVICE_OBJECT PortDevice, PUCHAR Buffer, ULONG BufferLength, PULONG Transferred)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    USHORT length = 0;
    PURB urb = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    *Transferred = 0;
    if (Buffer == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    status = HVUSB_BuildControlUrb(urb, Buffer, BufferLength, &length);
    if (NT_SUCCESS(status)) {
        status = HVUSB_SubmitUrbSync(PortDevice, urb);
    }
    if (NT_SUCCESS(status)) {
        *Transferred = HVUSB_ControlTransferred(urb, length);
    }

// Shared by all outcomes, so urb may still be NULL here.
Exit:
    if (urb != NULL) {
        ExFreePoolWithTag(urb, HVUSB_POOL_TAG);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 2, "control request failed: 0x%08X", (unsigned)status);
    }
    return status;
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
        // The same URB serves each attempt, so its header and handle are filled in again before
        // every submission.
        urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb->UrbHeader.Function = Function;
        urb->UrbPipeRequest.PipeHandle = Pipe;
        status = HVUSB_SubmitUrbSync(PortDevice, urb);
        if (NT_SUCCESS(status)) {
            break;
        }
        HVUSB_Trace(port, 1, "pipe request 0x%04X attempt %u: 0x%08X", Function, (unsigned)(attempt + 1),
                    (unsigned)status);
        // A request with a single attempt returns at once. Three failed attempts cost three
        // pauses, about 15 ms, because the last failure is followed by one too.
        if (Attempts > 1) {
            HVUSB_Sleep(port, HVUSB_IN_RESET_PAUSE_100NS);
        }
    }
    ExFreePoolWithTag(urb, HVUSB_POOL_TAG);
    return status;
}

static USHORT HVUSB_ResetFunction(ULONG Mode)
{
    // Mode 0 resets only the host's side of the pipe; another value also clears the stall on the
    // device's endpoint.
    return Mode == 0 ? URB_FUNCTION_SYNC_RESET_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

// Common checks of the bulk-pipe resets: nothing to do on a port without data pipes, refused when the port
// is not present and configured. TRUE when the reset goes on.
static BOOLEAN HVUSB_BulkResetAllowed(PHVUSB_DEVICE_EXTENSION Port, NTSTATUS* Status)
{
    // Port type and PnP flags come from one HVUSB_PortState result, and both tests below use it.
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);
    const USHORT both = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED;

    // Reported as success, so callers need not know which ports have data pipes. Status is written
    // only when the function returns FALSE.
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
    // The bulk-in pipe is the one that gets several attempts; the bulk-out and interrupt resets
    // and the abort try once.
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port, port->DataInterfaceNumber, port->BulkInPipeIndex),
                             HVUSB_ResetFunction(Mode), HVUSB_IN_RESET_ATTEMPTS);
}

NTSTATUS HVUSB_ResetOutPipe(PDEVICE_OBJECT PortDevice, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    if (!HVUSB_BulkResetAllowed(port, &status)) {
        return status;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port, port->DataInterfaceNumber, port->BulkOutPipeIndex),
                             HVUSB_ResetFunction(Mode), 1);
}

NTSTATUS HVUSB_ResetInterruptPipe(PDEVICE_OBJECT PortDevice, ULONG Mode)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);

    // 0xFF marks a port without an interrupt pipe, which leaves nothing to reset.
    if (port->InterruptPipeIndex == 0xFF) {
        return STATUS_SUCCESS;
    }
    // The interrupt thread stops its pipe on this status.
    if (port->DeviceGone) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Tested after DeviceGone, so that a vanished device yields its own status and not this
    // general failure.
    if (!HVUSB_PresentAndConfigured(port)) {
        HVUSB_Trace(port, 1, "interrupt pipe reset on a port not present and configured");
        return STATUS_UNSUCCESSFUL;
    }
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port, port->CommInterfaceNumber, port->InterruptPipeIndex),
                             HVUSB_ResetFunction(Mode), 1);
}

// The caller names both pipe and interface, so this works for data and interrupt pipes alike; 0xFF
// again means no pipe and counts as success.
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
    return HVUSB_PipeRequest(PortDevice, HVUSB_PipeHandle(port, InterfaceNumber, PipeIndex), URB_FUNCTION_ABORT_PIPE,
                             1);
}

NTSTATUS HVUSB_ClearRemoteWakeup(PDEVICE_OBJECT PortDevice)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;
    PURB urb = HVUSB_AllocateUrb(sizeof(struct _URB_CONTROL_FEATURE_REQUEST));

    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    // Standard CLEAR_FEATURE addressed to the device itself, hence index 0. It has no data stage.
    UsbBuildFeatureRequest(urb, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, NULL);
    status = HVUSB_SubmitUrbSync(PortDevice, urb);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "clearing remote wake-up failed: 0x%08X", (unsigned)status);
    }
    ExFreePoolWithTag(urb, HVUSB_POOL_TAG);
    return status;
}

// A vendor device-to-host query of Length bytes into a zeroed 16-byte data buffer.
static NTSTATUS HVUSB_VendorQuery(PDEVICE_OBJECT PortDevice, UCHAR Request, USHORT Value, USHORT Index,
                                  USHORT Length, PUCHAR Answer, PULONG Transferred)
{
    UCHAR buffer[HVUSB_SETUP_BYTES + HVUSB_QUERY_BUFFER_BYTES];
    NTSTATUS status;

    RtlZeroMemory(buffer, sizeof(buffer));
    // 0xC0 is device to host (bit 7), vendor type, with the device as recipient.
    buffer[0] = 0xC0;
    buffer[1] = Request;
    // Setup fields are little-endian words, low byte first: a Value of 1 is sent as 01 00.
    buffer[2] = (UCHAR)Value;
    buffer[3] = (UCHAR)(Value >> 8);
    buffer[4] = (UCHAR)Index;
    buffer[5] = (UCHAR)(Index >> 8);
    buffer[6] = (UCHAR)Length;
    buffer[7] = (UCHAR)(Length >> 8);
    status = HVUSB_SendControlRequest(PortDevice, buffer, sizeof(buffer), Transferred);
    // Copied even after a failure, when the answer may be zeros or incomplete, so callers must
    // check status and byte count first.
    RtlCopyMemory(Answer, buffer + HVUSB_SETUP_BYTES, HVUSB_QUERY_BUFFER_BYTES);
    return status;
}

// The returned status tells only whether the query went through. A device that answers with
// something else still gives success, and BtstMode then keeps its earlier value.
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
    // RtlCompareMemory returns the number of matching bytes, so 4 means a full match; the length
    // test rejects a short answer.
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
    // The data interface number travels as the index. For interface 2 the setup packet is C0 81 01
    // 00 02 00 01 00, asking for one byte.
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
    // 0x21 is a host-to-device class request to an interface, 0x02 is SET_COMM_FEATURE and the
    // value 1 selects the abstract state. Two data bytes follow; the first is 1 only when Value is
    // exactly 1, so a Value of 2 sends 0.
    UCHAR buffer[HVUSB_SETUP_BYTES + 2] = { 0x21, 0x02, 0x01, 0x00, InterfaceNumber, 0x00, 0x02, 0x00,
                                            (UCHAR)(Value == 1 ? 1 : 0), 0x00 };
    ULONG transferred = 0;
    NTSTATUS status;

    // Here and in the next test the request does not apply to the port, so success is returned
    // with nothing sent. CallerTag only shows up in the traces.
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
