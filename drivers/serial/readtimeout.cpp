// Read time-outs: the mode the SERIAL_TIMEOUTS give, arming the total and interval timers of a read
// request, and the timer's expiry. Each queued timer holds one remove-lock reference of the port: taken
// before KeSetTimer queues it, dropped by KeCancelTimer taking it out of the queue or by the DPC.
#include "hvusb.h"

#define HVSER_MAXULONG 0xFFFFFFFFu

// The read time-out mode of the SERIAL_TIMEOUTS values (I, M, C).
UCHAR HVSER_ReadTimeoutMode(ULONG Interval, ULONG Multiplier, ULONG Constant)
{
    const BOOLEAN bothZero = Multiplier == 0 && Constant == 0;
    const BOOLEAN anyMax = Multiplier == HVSER_MAXULONG || Constant == HVSER_MAXULONG;

    if (Interval == 0) {
        return bothZero ? HVSER_READ_MODE_WAIT : anyMax ? HVSER_READ_MODE_WAIT_MAX : HVSER_READ_MODE_TOTAL;
    }
    if (Interval == HVSER_MAXULONG) {
        if (bothZero) {
            return HVSER_READ_MODE_IMMEDIATE;
        }
        if (Multiplier == HVSER_MAXULONG) {
            return (Constant != 0 && Constant != HVSER_MAXULONG) ? HVSER_READ_MODE_FIRST_DATA
                                                                 : HVSER_READ_MODE_RETURN;
        }
        return Constant == HVSER_MAXULONG ? HVSER_READ_MODE_WAIT_ALL : HVSER_READ_MODE_TOTAL_MAXI;
    }
    return bothZero ? HVSER_READ_MODE_INTERVAL : anyMax ? HVSER_READ_MODE_INTERVAL_MAX : HVSER_READ_MODE_MIXED;
}

// M x Wanted + C in milliseconds, saturated rather than wrapped.
ULONG HVSER_TotalReadTimeout(ULONG Multiplier, ULONG Wanted, ULONG Constant)
{
    const ULONGLONG total = (ULONGLONG)Multiplier * Wanted + Constant;

    return total > HVSER_MAXULONG ? HVSER_MAXULONG : (ULONG)total;
}

// Stores the time-outs and the mode they give. Callers serialise on the port's dispatch thread.
VOID HVSER_ApplyTimeouts(PHVSER_PORT_EXTENSION Port, const SERIAL_TIMEOUTS* Timeouts)
{
    const UCHAR mode = HVSER_ReadTimeoutMode(Timeouts->ReadIntervalTimeout, Timeouts->ReadTotalTimeoutMultiplier,
                                             Timeouts->ReadTotalTimeoutConstant);
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    *Port->Timeouts = *Timeouts;
    Port->ReadTimeoutMode = mode;
    Port->ReadFirstData = mode == HVSER_READ_MODE_FIRST_DATA ? 1 : 0;
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

static PHVSER_PORT_EXTENSION HVUSB_RequestPort(PHVUSB_IO_REQUEST Request)
{
    return HVUSB_Port(Request->PortDeviceObject);
}

static VOID HVUSB_DropTimerReference(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    InterlockedDecrement(&Port->TimerRefCount);
    IoReleaseRemoveLock(&Port->RemoveLock, Request);
}

// Any IRQL up to DISPATCH_LEVEL. (Re)queues the request's timer for Milliseconds, or sooner when the read's
// total time-out ends first; FALSE when the port is going away and no reference could be taken.
static BOOLEAN HVUSB_ArmReadTimer(PHVUSB_IO_REQUEST Request, ULONG Milliseconds)
{
    PHVSER_PORT_EXTENSION port = HVUSB_RequestPort(Request);
    LARGE_INTEGER due;

    if (!NT_SUCCESS(IoAcquireRemoveLock(&port->RemoveLock, Request))) {
        return FALSE;
    }
    InterlockedIncrement(&port->TimerRefCount);
    // Counted before the timer can fire: arming may run before the request is visible, outside ReadLock.
    InterlockedIncrement(&Request->TimerRefs);
    Request->TimerPeriodMs = Milliseconds;
    due.QuadPart = -(LONGLONG)Milliseconds * 10000;
    if (Request->TotalDeadline != 0) {
        const LONGLONG left = (LONGLONG)(Request->TotalDeadline - KeQueryInterruptTime());
        // Whichever ends first: an interval restart never moves the total's end; one already due fires now.
        if (-due.QuadPart > left) {
            due.QuadPart = left > 0 ? -left : -1;
        }
    }
    if (KeSetTimer(&Request->Timer, due, &Request->Dpc)) {
        InterlockedDecrement(&Request->TimerRefs);
        HVUSB_DropTimerReference(port, Request);    // it replaced a queued timer, which holds one already
    }
    return TRUE;
}

VOID HVUSB_CancelReadTimer(PHVUSB_IO_REQUEST Request)
{
    if (KeCancelTimer(&Request->Timer)) {
        InterlockedDecrement(&Request->TimerRefs);
        HVUSB_DropTimerReference(HVUSB_RequestPort(Request), Request);
    }
}

// A pended read that cannot wait after all ends with the bytes it holds, through the completion list, when
// it is taken back from the read queue; a cancel that has it already ends it instead. Either way the request
// loses its IRP and the dispatch returns STATUS_PENDING.
static VOID HVUSB_EndPendedRead(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_RequestPort(Request);
    PIRP irp;
    KIRQL irql;

    KeAcquireSpinLock(&port->ReadLock, &irql);
    irp = Request->Irp;
    if (irp != NULL && HVSER_TakeReadIrp(port, irp)) {
        Request->Irp = NULL;
        HVUSB_QueueReadCompletion(port, irp, irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS);
    }
    KeReleaseSpinLock(&port->ReadLock, irql);
}

// ReadLock held. Restarts the interval timer after data; FALSE when no interval applies or the read is
// cancelled or timed out.
BOOLEAN HVUSB_StartReadIntervalTimer(PHVUSB_IO_REQUEST Request)
{
    const ULONG interval = Request->IntervalTimeoutMs;

    if (interval == 0 || interval == HVSER_MAXULONG || Request->Irp == NULL || Request->Irp->Cancel ||
        Request->TimedOut) {
        return FALSE;
    }
    Request->TimerInitialised = 1;
    return HVUSB_ArmReadTimer(Request, interval);
}

// Takes the read lock itself: once a read is pended, its request is touched only under it.
static BOOLEAN HVSER_StartIntervalUnderReadLock(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_RequestPort(Request);
    BOOLEAN started;
    KIRQL irql;

    KeAcquireSpinLock(&port->ReadLock, &irql);
    started = HVUSB_StartReadIntervalTimer(Request);
    KeReleaseSpinLock(&port->ReadLock, irql);
    return started;
}

// Before the request is linked. Pends the IRP and arms the timer its mode asks for; FALSE: not pended,
// complete now. TRUE: pended, and maybe ended already (cancelled, or HVUSB_EndPendedRead), its request
// then without IRP. Once pended a cancel may take the request's IRP away: it is read under ReadLock only.
BOOLEAN HVUSB_StartReadTimeout(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_RequestPort(Request);
    PIRP irp = Request->Irp;
    const SERIAL_TIMEOUTS t = *port->Timeouts;
    const ULONG copied = (ULONG)irp->IoStatus.Information;
    const ULONG length = irp->MdlAddress != NULL ? MmGetMdlByteCount(irp->MdlAddress)
                                                 : IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG total = HVSER_TotalReadTimeout(t.ReadTotalTimeoutMultiplier, length - copied,
                                               t.ReadTotalTimeoutConstant);
    ULONG period = 0;

    switch (port->ReadTimeoutMode) {
    case HVSER_READ_MODE_TOTAL:
    case HVSER_READ_MODE_TOTAL_MAXI:
        period = total;
        break;
    case HVSER_READ_MODE_IMMEDIATE:
    case HVSER_READ_MODE_RETURN:
        return FALSE;
    case HVSER_READ_MODE_FIRST_DATA:
        if (copied != 0) {
            return FALSE;
        }
        Request->FirstData = 1;
        period = t.ReadTotalTimeoutConstant;
        break;
    case HVSER_READ_MODE_INTERVAL:
    case HVSER_READ_MODE_INTERVAL_MAX:
        Request->IntervalTimeoutMs = t.ReadIntervalTimeout;
        if (HVSER_PendReadIrp(Request) && copied != 0 && !HVSER_StartIntervalUnderReadLock(Request)) {
            HVUSB_EndPendedRead(Request);
        }
        return TRUE;
    case HVSER_READ_MODE_MIXED:
        // The total bounds the whole read; the interval only ends it sooner.
        Request->IntervalTimeoutMs = t.ReadIntervalTimeout;
        Request->TotalDeadline = KeQueryInterruptTime() + (ULONGLONG)total * 10000;
        period = copied != 0 ? t.ReadIntervalTimeout : total;
        break;
    default:                                    // modes that wait until the buffer is full
        break;
    }
    if (!HVSER_PendReadIrp(Request)) {
        return TRUE;
    }
    if (period != 0 && !HVUSB_ArmReadTimer(Request, period)) {
        HVUSB_EndPendedRead(Request);
        return TRUE;
    }
    if (period != 0 && port->ReadTimeoutMode == HVSER_READ_MODE_MIXED) {
        Request->TimerInitialised = 1;
    }
    return TRUE;
}

// ReadLock held. Whether the request is in the read queue.
static BOOLEAN HVUSB_ReadQueued(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    for (PHVUSB_IO_REQUEST r = Port->ReadQueue; r != NULL; r = r->Chain) {
        if (r == Request) {
            return TRUE;
        }
    }
    return FALSE;
}

// ReadLock held. The timer's request takes its IRP back and completes it with STATUS_TIMEOUT and the bytes
// it holds, unless it was never linked (the read thread's purge of marked reads finishes it then) or a
// cancel has it.
static VOID HVUSB_CompleteTimedOutRead(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    PIRP irp = Request->Irp;
    BOOLEAN queued;

    if (irp == NULL) {
        return;
    }
    Request->TimedOut = 1;
    queued = HVUSB_ReadQueued(Port, Request);
    if (!queued && Port->CurrentRead != Request) {
        KeSetEvent(&Port->ReadEvents[HVUSB_READ_PURGE_MARKED], IO_NO_INCREMENT, FALSE);
        return;
    }
    if (!HVSER_TakeReadIrp(Port, irp)) {
        return;                                 // the cancel's sink ends it
    }
    if (queued) {
        HVUSB_UnlinkRequest(Request, &Port->ReadQueue);
    }
    Request->Irp = NULL;
    HVUSB_QueueReadCompletion(Port, irp, STATUS_TIMEOUT);
    if (queued) {
        HVUSB_FreeReadRequest(Port, Request);
    }
}

// DISPATCH_LEVEL.
// Context is the port, so nothing of the record is read before ReadLock.
VOID HVUSB_ReadTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    PHVUSB_IO_REQUEST request = CONTAINING_RECORD(Dpc, HVUSB_IO_REQUEST, Dpc);
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    KeAcquireSpinLockAtDpcLevel(&port->ReadLock);
    // A timer queued again since it fired is not signalled: its new expiry decides. A record freed while this
    // DPC was due only goes back to the free list, once no timer of it is left.
    if (!request->FreeAfterTimer && KeReadStateTimer(&request->Timer)) {
        HVUSB_CompleteTimedOutRead(port, request);
    }
    if (InterlockedDecrement(&request->TimerRefs) == 0 && request->FreeAfterTimer) {
        request->FreeAfterTimer = 0;
        InsertTailList(&port->ReadRequestFreeList, &request->FreeLink);
    }
    KeReleaseSpinLockFromDpcLevel(&port->ReadLock);
    HVUSB_DropTimerReference(port, request);
}

// IOCTL_SERIAL_SET_TIMEOUTS: exactly one SERIAL_TIMEOUTS in.
NTSTATUS HVSER_SetTimeouts(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    const ULONG in = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;

    Irp->IoStatus.Information = 0;
    if (in != sizeof(SERIAL_TIMEOUTS) || SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HVSER_ApplyTimeouts(HVUSB_Port(PortDevice), (const SERIAL_TIMEOUTS*)SystemBuffer);
    return STATUS_SUCCESS;
}

// IOCTL_SERIAL_GET_TIMEOUTS: the time-outs as last set.
NTSTATUS HVSER_GetTimeouts(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    const ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (out < sizeof(SERIAL_TIMEOUTS) || SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&port->ReadLock, &irql);
    *(PSERIAL_TIMEOUTS)SystemBuffer = *port->Timeouts;
    KeReleaseSpinLock(&port->ReadLock, irql);
    Irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
    return STATUS_SUCCESS;
}
