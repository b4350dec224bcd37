// The control-code table of a port: which handler serves which device-control code, and the simple codes
// answered here. Information never exceeds the caller's output length; input-only codes return none.
#include "hvusb.h"

// Dispatches a port's device-control requests by linear search of a constant table.
// HVSER_DeviceControl unpacks the IRP into one argument block on its stack, finds the entry whose
// code matches and lets HVSER_RunEntry call the handler with the signature its kind names.
// Handlers return a status and leave the byte count in the IRP, which starts at zero and is cut to
// the output length at the end. A handler that pends the IRP gives it up, so the dispatcher
// returns at once without touching it. The shared state is the port extension, whose wait mask and
// recorded events change under WaitLock.
static const CHAR kDriverIdData[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";
static const CHAR kDriverIdDiag[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DIAG";
static const CHAR kDriverIdUnknown[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:UNKNOWN";

// One request as the local handlers see it. It lives on the stack of HVSER_DeviceControl, so a
// handler that pends the IRP must not keep a pointer to it.
typedef struct _HVSER_IOCTL_ARGS {
    PDEVICE_OBJECT PortDevice;
    PHVSER_PORT_EXTENSION Port;
    PIRP Irp;
    // The system buffer carries input and output alike: a handler must read its input before it
    // writes an answer over it.
    PUCHAR Buffer;
    // Lengths in bytes as the caller gave them; each handler checks them itself before it touches
    // Buffer.
    ULONG In;
    ULONG Out;
} HVSER_IOCTL_ARGS;

// The four signatures a table entry can have. Just the local one gets the lengths; a port-only
// handler sees neither buffer nor IRP and so cannot answer any bytes.
typedef NTSTATUS (*HVSER_LOCAL_HANDLER)(HVSER_IOCTL_ARGS* Args);
typedef NTSTATUS (*HVSER_BUFFER_HANDLER)(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
typedef NTSTATUS (*HVSER_PORT_HANDLER)(PDEVICE_OBJECT PortDevice);
typedef NTSTATUS (*HVSER_REQUEST_HANDLER)(PDEVICE_OBJECT PortDevice, PIRP Irp);

typedef enum _HVSER_HANDLER_KIND { HvLocal, HvBuffer, HvPortOnly, HvRequest } HVSER_HANDLER_KIND;

// Kind tells how the untyped Handler must be cast back before the call, so the two have to agree.
typedef struct _HVSER_IOCTL_ENTRY {
    ULONG Code;
    HVSER_HANDLER_KIND Kind;
    PVOID Handler;
} HVSER_IOCTL_ENTRY;

static VOID HVSER_SetInfo(HVSER_IOCTL_ARGS* Args, ULONG_PTR Information)
{
    Args->Irp->IoStatus.Information = Information;
}

static NTSTATUS HVSER_Success(HVSER_IOCTL_ARGS* Args)
{
    return STATUS_SUCCESS;
}

// The queue sizes (two ULONGs) are read, not stored; no bytes are answered.
static NTSTATUS HVSER_SetQueueSize(HVSER_IOCTL_ARGS* Args)
{
    // A request without a buffer fails here as an invalid parameter; one with a buffer needs 8
    // bytes of input, so 7 are too few.
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return Args->In < 2 * sizeof(ULONG) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

static NTSTATUS HVSER_InvalidParameter(HVSER_IOCTL_ARGS* Args)
{
    return STATUS_INVALID_PARAMETER;
}

static NTSTATUS HVSER_NotSupported(HVSER_IOCTL_ARGS* Args)
{
    return STATUS_NOT_SUPPORTED;
}

// CDC SEND_BREAK on a data port: wValue 0xFFFF on, 0 off.
static NTSTATUS HVSER_SendBreak(HVSER_IOCTL_ARGS* Args, USHORT Value)
{
    PHVSER_PORT_EXTENSION port = Args->Port;
    // Setup packet: 0x21 is a class request to an interface, 0x23 is SEND_BREAK, then value,
    // interface and length, each low byte first. The length is zero because the request has no
    // data stage.
    UCHAR setup[8] = { 0x21, 0x23, (UCHAR)(Value & 0xFF), (UCHAR)(Value >> 8),
                       (UCHAR)(port->CommInterfaceNumber & 0xFF), (UCHAR)(port->CommInterfaceNumber >> 8), 0, 0 };
    ULONG transferred = 0;

    if (port->PortType == HVUSB_PORT_DATA) {
        // A data port whose device is no longer present fails before a control transfer is tried.
        if (!(HVUSB_Flags(port) & HVUSB_PNP_PRESENT)) {
            return STATUS_DELETE_PENDING;
        }
        return HVUSB_SendControlRequest(&port->Usb, setup, sizeof(setup), &transferred);
    }
    // No other port type sends anything: types 0 and 2 fail, the rest report success so that a
    // caller toggling break is not stopped.
    if (port->PortType == 0 || port->PortType == 2) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_BreakOn(HVSER_IOCTL_ARGS* Args)
{
    return HVSER_SendBreak(Args, 0xFFFF);
}

static NTSTATUS HVSER_BreakOff(HVSER_IOCTL_ARGS* Args)
{
    return HVSER_SendBreak(Args, 0);
}

static NTSTATUS HVSER_ImmediateCharCode(HVSER_IOCTL_ARGS* Args)
{
    return HVSER_ImmediateChar(Args->PortDevice, Args->Buffer, Args->Irp);
}

// Nothing is sent to the device: the line-coding flag is dropped, even on an unusable port, and
// the port type decides the status.
static NTSTATUS HVSER_ResetDevice(HVSER_IOCTL_ARGS* Args)
{
    Args->Port->LineCodingValid = 0;
    return Args->Port->PortType == HVUSB_PORT_UNUSABLE ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

static NTSTATUS HVSER_GetWaitMask(HVSER_IOCTL_ARGS* Args)
{
    // The length is tested before the buffer, so a call with no output room gets the too-small
    // status rather than invalid parameter.
    if (Args->Out < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *(PULONG)Args->Buffer = Args->Port->WaitMask;
    HVSER_SetInfo(Args, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Above PASSIVE_LEVEL the finished request goes to the interrupt thread instead of being completed here.
static NTSTATUS HVSER_SetWaitMask(HVSER_IOCTL_ARGS* Args)
{
    PHVSER_PORT_EXTENSION port = Args->Port;
    KIRQL irql;

    if (Args->In < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The mask and the recorded events change under one hold of the lock, so another holder of
    // WaitLock never sees the new mask beside the old events.
    KeAcquireSpinLock(&port->WaitLock, &irql);
    WriteULongRelease(&port->WaitMask, *(PULONG)Args->Buffer);   // the receive path reads it without the lock
    // A wait under the new mask reports only what happens from now on: the events recorded so far go, the
    // line state stays.
    port->UartState &= HVUSB_EV_LINE_BITS;
    port->LineEvents = 0;
    KeReleaseSpinLock(&port->WaitLock, irql);
    // Setting a mask ends a wait still pending under the old one, as the Windows serial interface
    // demands. The call is made after WaitLock is released.
    HVSER_CompleteWaitOnMask(port);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The result must be in the IRP before it is queued: from then on the interrupt thread may
        // complete it at any moment. Marking it pending goes with the STATUS_PENDING returned
        // below.
        Args->Irp->IoStatus.Status = STATUS_SUCCESS;
        Args->Irp->IoStatus.Information = 0;
        IoMarkIrpPending(Args->Irp);
        HVUSB_QueueForCompletion(port, &port->WaitCompletionList, &port->WaitLock, &port->WaitListEvent, Args->Irp);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_WaitOnMaskCode(HVSER_IOCTL_ARGS* Args)
{
    NTSTATUS status = HVSER_WaitOnMask(Args->PortDevice, Args->Buffer, Args->Irp);

    // A wait that pended is followed by a report of what was recorded earlier, so it need not sit
    // until the next change. The IRP may be completed by then and is not touched here.
    if (status == STATUS_PENDING) {
        HVSER_ReportRecordedLineEvents(Args->Port);
        HVUSB_SignalRxEvents(Args->Port, 1, 0);
    }
    return status;
}

static NTSTATUS HVSER_GetLineControl(HVSER_IOCTL_ARGS* Args)
{
    // Eight bytes, the size of a setup packet, followed by the 7-byte CDC line coding: rate at
    // offset 0, stop bits at 4, parity at 5, data bits at 6.
    UCHAR coding[15] = {};
    PSERIAL_LINE_CONTROL line = (PSERIAL_LINE_CONTROL)Args->Buffer;
    NTSTATUS status;

    if (Args->Out < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = HVSER_GetLineCoding(Args->PortDevice, coding);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Stop bits and parity need no conversion, since CDC and the Windows serial interface number
    // them alike: stop bits 0, 1, 2 mean 1, 1.5, 2, and parity 0 to 4 means none, odd, even, mark,
    // space.
    line->StopBits = coding[8 + 4];
    line->Parity = coding[8 + 5];
    line->WordLength = (coding[8 + 6] == 2) ? 7 : 8;
    HVSER_SetInfo(Args, sizeof(SERIAL_LINE_CONTROL));
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_GetChars(HVSER_IOCTL_ARGS* Args)
{
    if (Args->Out < sizeof(SERIAL_CHARS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Args->Buffer == NULL || Args->Port->SpecialChars == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Args->Buffer, Args->Port->SpecialChars, sizeof(SERIAL_CHARS));
    HVSER_SetInfo(Args, sizeof(SERIAL_CHARS));
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_SetChars(HVSER_IOCTL_ARGS* Args)
{
    // The buffer is tested before the length here, so an empty request is an invalid parameter,
    // while HVSER_GetChars calls it too small.
    if (Args->Buffer == NULL || Args->Port->SpecialChars == NULL) {
        HVUSB_Trace(Args->Port, 2, "SET_CHARS without buffer");
        return STATUS_INVALID_PARAMETER;
    }
    if (Args->In < sizeof(SERIAL_CHARS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Args->Port->SpecialChars, Args->Buffer, sizeof(SERIAL_CHARS));
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_GetDtrRts(HVSER_IOCTL_ARGS* Args)
{
    // A missing buffer and a short one give the same status here, unlike in HVSER_GetWaitMask.
    if (Args->Out < sizeof(ULONG) || Args->Buffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *(PULONG)Args->Buffer = Args->Port->DtrRtsState & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    HVSER_SetInfo(Args, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// The request is checked for its one byte of input and accepted; the byte is neither read nor
// stored.
static NTSTATUS HVSER_LsrMstInsert(HVSER_IOCTL_ARGS* Args)
{
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return Args->In < 1 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

static NTSTATUS HVSER_ClearStats(HVSER_IOCTL_ARGS* Args)
{
    // A port without a statistics block has nothing to clear, and the request still succeeds.
    if (Args->Port->Statistics != NULL) {
        RtlZeroMemory(Args->Port->Statistics, sizeof(SERIALPERF_STATS));
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_WaitNotifyCode(HVSER_IOCTL_ARGS* Args)
{
    return HVSER_WaitNotify(Args->PortDevice, Args->Buffer, Args->Irp);
}

// Byte 0 selects (0 last system state, 1 deep-sleep flag); without input the selector is unknown.
static NTSTATUS HVSER_SystemPower(HVSER_IOCTL_ARGS* Args)
{
    UCHAR selector;

    if (Args->Out < 2 || Args->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The selector is taken from byte 0 before the answer goes into byte 1 of the same buffer.
    // With no input it becomes 0xFF, which matches neither known selector.
    selector = (Args->In >= 1) ? Args->Buffer[0] : 0xFF;
    if (selector == 0) {
        Args->Buffer[1] = (UCHAR)ReadULongNoFence(&gLastSystemPowerState);
    } else if (selector == 1) {
        Args->Buffer[1] = ReadUCharNoFence(&gSystemSleeping);
    } else {
        // An unknown selector is not an error: the caller gets 0xFF as the value, with success and
        // two bytes.
        Args->Buffer[1] = 0xFF;
    }
    HVSER_SetInfo(Args, 2);
    return STATUS_SUCCESS;
}

// The state comes from a driver-wide variable, not from the port, so the answer does not depend on
// which port is asked.
static NTSTATUS HVSER_DevicePower(HVSER_IOCTL_ARGS* Args)
{
    if (Args->Out < sizeof(ULONG) || Args->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *(PULONG)Args->Buffer = ReadULongNoFence(&gLastDevicePowerState);
    HVSER_SetInfo(Args, sizeof(ULONG));
    return STATUS_SUCCESS;
}

static NTSTATUS HVSER_ControlNotifyCode(HVSER_IOCTL_ARGS* Args)
{
    return HVUSB_ControlWaitNotify(Args->PortDevice, Args->Buffer, Args->Irp);
}

static NTSTATUS HVSER_DriverId(HVSER_IOCTL_ARGS* Args)
{
    PCSTR text = kDriverIdUnknown;
    // Lengths leave out the terminating zero, so the caller receives bare characters. The data
    // text has 43: an output buffer of 43 bytes is enough, 42 is too small.
    ULONG length = sizeof(kDriverIdUnknown) - 1;

    if (Args->Port->PortType == HVUSB_PORT_DATA) {
        text = kDriverIdData;
        length = sizeof(kDriverIdData) - 1;
    } else if (Args->Port->PortType >= HVUSB_PORT_DIAG) {
        text = kDriverIdDiag;
        length = sizeof(kDriverIdDiag) - 1;
    }
    if (Args->Out < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Args->Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Args->Buffer, text, length);
    HVSER_SetInfo(Args, length);
    return STATUS_SUCCESS;
}

// Each macro pairs a kind with its cast. The C-style cast accepts a function of any signature, so
// the compiler does not report a handler listed under the wrong macro; it would be called with the
// wrong arguments.
#define LOCAL(code, fn) { code, HvLocal, (PVOID)(HVSER_LOCAL_HANDLER)fn }
#define BUFFER(code, fn) { code, HvBuffer, (PVOID)(HVSER_BUFFER_HANDLER)fn }
#define PORT(code, fn) { code, HvPortOnly, (PVOID)(HVSER_PORT_HANDLER)fn }
#define REQUEST(code, fn) { code, HvRequest, (PVOID)(HVSER_REQUEST_HANDLER)fn }

// The first entry with a matching code wins, so a second entry for the same code would never run.
// Codes that need no work still have entries, because a code not listed fails with an invalid
// parameter.
static const HVSER_IOCTL_ENTRY kIoctlTable[] = {
    BUFFER(IOCTL_SERIAL_SET_BAUD_RATE, HVSER_SetBaudRate),
    LOCAL(IOCTL_SERIAL_SET_QUEUE_SIZE, HVSER_SetQueueSize),
    BUFFER(IOCTL_SERIAL_SET_LINE_CONTROL, HVSER_SetLineControl),
    LOCAL(IOCTL_SERIAL_SET_BREAK_ON, HVSER_BreakOn),
    LOCAL(IOCTL_SERIAL_SET_BREAK_OFF, HVSER_BreakOff),
    LOCAL(IOCTL_SERIAL_IMMEDIATE_CHAR, HVSER_ImmediateCharCode),
    BUFFER(IOCTL_SERIAL_SET_TIMEOUTS, HVSER_SetTimeouts),
    BUFFER(IOCTL_SERIAL_GET_TIMEOUTS, HVSER_GetTimeouts),
    PORT(IOCTL_SERIAL_SET_DTR, HVSER_SetDtr),
    PORT(IOCTL_SERIAL_CLR_DTR, HVSER_ClrDtr),
    LOCAL(IOCTL_SERIAL_RESET_DEVICE, HVSER_ResetDevice),
    PORT(IOCTL_SERIAL_SET_RTS, HVSER_SetRts),
    PORT(IOCTL_SERIAL_CLR_RTS, HVSER_ClrRts),
    LOCAL(IOCTL_SERIAL_SET_XOFF, HVSER_InvalidParameter),
    LOCAL(IOCTL_SERIAL_SET_XON, HVSER_InvalidParameter),
    LOCAL(IOCTL_SERIAL_GET_WAIT_MASK, HVSER_GetWaitMask),
    LOCAL(IOCTL_SERIAL_SET_WAIT_MASK, HVSER_SetWaitMask),
    LOCAL(IOCTL_SERIAL_WAIT_ON_MASK, HVSER_WaitOnMaskCode),
    REQUEST(IOCTL_SERIAL_PURGE, HVSER_Purge),
    BUFFER(IOCTL_SERIAL_GET_BAUD_RATE, HVSER_GetBaudRate),
    LOCAL(IOCTL_SERIAL_GET_LINE_CONTROL, HVSER_GetLineControl),
    LOCAL(IOCTL_SERIAL_GET_CHARS, HVSER_GetChars),
    LOCAL(IOCTL_SERIAL_SET_CHARS, HVSER_SetChars),
    BUFFER(IOCTL_SERIAL_GET_HANDFLOW, HVSER_GetHandflow),
    BUFFER(IOCTL_SERIAL_SET_HANDFLOW, HVSER_SetHandflow),
    BUFFER(IOCTL_SERIAL_GET_MODEMSTATUS, HVSER_GetModemStatus),
    BUFFER(IOCTL_SERIAL_GET_COMMSTATUS, HVSER_GetCommStatus),
    LOCAL(IOCTL_SERIAL_XOFF_COUNTER, HVSER_Success),
    BUFFER(IOCTL_SERIAL_GET_PROPERTIES, HVSER_GetProperties),
    LOCAL(IOCTL_SERIAL_GET_DTRRTS, HVSER_GetDtrRts),
    LOCAL(IOCTL_SERIAL_LSRMST_INSERT, HVSER_LsrMstInsert),
    BUFFER(IOCTL_SERIAL_GET_STATS, HVSER_GetStats),
    LOCAL(IOCTL_SERIAL_CLEAR_STATS, HVSER_ClearStats),
    LOCAL(IOCTL_WIN2K_DUN, HVSER_NotSupported),
    LOCAL(IOCTL_HVRNSER_WAIT_NOTIFY, HVSER_WaitNotifyCode),
    LOCAL(IOCTL_HVUSB_SYSTEM_POWER, HVSER_SystemPower),
    LOCAL(IOCTL_HVUSB_DEVICE_POWER, HVSER_DevicePower),
    LOCAL(IOCTL_HVUSB_HVDEV_NOTIFY, HVSER_ControlNotifyCode),
    LOCAL(IOCTL_HVRNSER_DRIVER_ID, HVSER_DriverId),
    BUFFER(IOCTL_HVSER_GET_SERVICE_KEY, HVSER_GetServiceKey),
};

// Casts the handler back to the signature of its kind and passes on its status unchanged.
static NTSTATUS HVSER_RunEntry(const HVSER_IOCTL_ENTRY* Entry, HVSER_IOCTL_ARGS* Args)
{
    switch (Entry->Kind) {
    case HvLocal:
        return ((HVSER_LOCAL_HANDLER)Entry->Handler)(Args);
    case HvBuffer:
        return ((HVSER_BUFFER_HANDLER)Entry->Handler)(Args->PortDevice, Args->Buffer, Args->Irp);
    case HvPortOnly:
        return ((HVSER_PORT_HANDLER)Entry->Handler)(Args->PortDevice);
    case HvRequest:
        return ((HVSER_REQUEST_HANDLER)Entry->Handler)(Args->PortDevice, Args->Irp);
    }
    // Reached just for a kind outside the enumeration, since each case above returns.
    return STATUS_INVALID_PARAMETER;
}

// Returns the handler's status without completing the IRP or storing the status in it; a request
// that did not pend is left to the caller to finish.
NTSTATUS HVSER_DeviceControl(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    HVSER_IOCTL_ARGS args;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

    args.PortDevice = PortDevice;
    args.Port = HVUSB_Port(PortDevice);
    args.Irp = Irp;
    args.Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    args.In = stack->Parameters.DeviceIoControl.InputBufferLength;
    args.Out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Cleared before any handler runs, so that failures and input-only codes report zero bytes
    // without doing anything themselves.
    Irp->IoStatus.Information = 0;
    for (const HVSER_IOCTL_ENTRY& entry : kIoctlTable) {
        if (entry.Code == code) {
            status = HVSER_RunEntry(&entry, &args);
            break;
        }
    }
    // A pended IRP may already be completed and freed, so nothing below may read it.
    if (status == STATUS_PENDING || status == STATUS_TIMEOUT) {
        return status;
    }
    // A last bound for handlers that set the count themselves: 20 bytes reported against an output
    // length of 16 are traced and cut to 16, so the I/O manager does not copy back more than the
    // caller's buffer holds.
    if (Irp->IoStatus.Information > args.Out) {
        HVUSB_Trace(args.Port, 1, "code 0x%X answered %u bytes for %u", (unsigned)code,
                    (unsigned)Irp->IoStatus.Information, (unsigned)args.Out);
        Irp->IoStatus.Information = args.Out;
    }
    return status;
}
