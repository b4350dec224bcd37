// The total write time-out of a write request: WriteTotalTimeoutMultiplier x length +
// WriteTotalTimeoutConstant milliseconds, none when that is 0. A queued timer holds one remove-lock
// reference of the port, taken before KeSetTimer queues it and dropped by KeCancelTimer taking it out of
// the queue or by the DPC (the read requests' timer rules).
#include "hvusb.h"

#define HVSER_MAXULONG 0xFFFFFFFFu

// M x Length + C in milliseconds, saturated rather than wrapped (a wrap would mean no time-out).
ULONG HVSER_TotalWriteTimeout(ULONG Multiplier, ULONG Length, ULONG Constant)
{
    const ULONGLONG total = (ULONGLONG)Multiplier * Length + Constant;
    return total > HVSER_MAXULONG ? HVSER_MAXULONG : (ULONG)total;
}

// Before the request is linked: marks the IRP pending and arms the timer; FALSE when the port is going away
// (nothing pended then).
BOOLEAN HVUSB_StartWriteTimer(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    const SERIAL_TIMEOUTS t = *port->Timeouts;
    const ULONG period = HVSER_TotalWriteTimeout(t.WriteTotalTimeoutMultiplier, Request->Length,
                                                 t.WriteTotalTimeoutConstant);
    LARGE_INTEGER due;

    Request->TimerPeriodMs = period;
    if (period != 0 && !NT_SUCCESS(IoAcquireRemoveLock(&port->RemoveLock, Request))) {
        return FALSE;
    }
    IoMarkIrpPending(Request->Irp);
    if (period == 0) {
        return TRUE;
    }
    InterlockedIncrement(&port->TimerRefCount);
    InterlockedIncrement(&Request->TimerRefs);
    due.QuadPart = -(LONGLONG)period * 10000;
    KeSetTimer(&Request->Timer, due, &Request->Dpc);
    return TRUE;
}

// DISPATCH_LEVEL. Context is the port, so nothing of the record is read before WriteLock.
VOID HVUSB_WriteTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    PHVUSB_IO_REQUEST request = CONTAINING_RECORD(Dpc, HVUSB_IO_REQUEST, Dpc);
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    KeAcquireSpinLockAtDpcLevel(&port->WriteLock);
    if (!request->FreeAfterTimer && request->Irp != NULL && KeReadStateTimer(&request->Timer)) {
        HVUSB_TimeOutWriteRequest(port, request);
    }
    if (InterlockedDecrement(&request->TimerRefs) == 0 && request->FreeAfterTimer) {
        request->FreeAfterTimer = 0;
        InsertTailList(&port->WriteRequestFreeList, &request->FreeLink);
    }
    KeReleaseSpinLockFromDpcLevel(&port->WriteLock);
    InterlockedDecrement(&port->TimerRefCount);
    IoReleaseRemoveLock(&port->RemoveLock, request);
}
