// The port's completion lists (drained at PASSIVE_LEVEL on the interrupt thread), the abort of queued read
// and write requests, request-chain unlinking, the short sleep, and the merging of serial line events.
#include "hvusb.h"

#define IO_SERIAL_INCREMENT 2

// Any IRQL up to DISPATCH_LEVEL. The caller owns Irp (its cancel routine taken) and has set its status.
VOID HVUSB_QueueForCompletion(PHVSER_PORT_EXTENSION Port, PLIST_ENTRY List, PKSPIN_LOCK Lock,
                              PKEVENT ListEvent, PIRP Irp)
{
    KIRQL irql;

    // The event is set under the lock: once the lock is released this path touches the port no more.
    KeAcquireSpinLock(Lock, &irql);
    InsertTailList(List, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(ListEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(Lock, irql);
}

static volatile LONG* HVUSB_KindCounter(PHVSER_PORT_EXTENSION Port, ULONG Kind)
{
    if (Kind == HVUSB_DRAIN_READ) {
        return &Port->ReadIrpRefCount;
    }
    if (Kind == HVUSB_DRAIN_WRITE) {
        return &Port->WriteIrpRefCount;
    }
    return &Port->IrpRefCount;
}

static BOOLEAN HVUSB_HoldsOpenReference(PIRP Irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    return major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE;
}

// PASSIVE_LEVEL, no lock held: the layer's drain of a completion list (usbdata.h) gives back the remove-lock
// hold and the count of one request. A serial boost while more of its kind are outstanding.
CCHAR HVSER_GiveBackCompleted(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    LONG remaining;

    if (Kind == HVUSB_DRAIN_READ && InterlockedDecrement(&port->ReadsPendingCompletion) < 0) {
        HVUSB_Trace(port, 2, "read completions pending below 0");
        InterlockedExchange(&port->ReadsPendingCompletion, 0);
    }
    if (HVUSB_HoldsOpenReference(Irp)) {
        IoReleaseRemoveLock(&port->RemoveLock, NULL);
        InterlockedDecrement(&port->OpenRefCount);
        remaining = ReadAcquire(HVUSB_KindCounter(port, Kind));
    } else {
        IoReleaseRemoveLock(&port->RemoveLock, Irp);
        remaining = InterlockedDecrement(HVUSB_KindCounter(port, Kind));
    }
    if (remaining < 1 || (Kind == HVUSB_DRAIN_DISPATCH && ListEmpty)) {
        return IO_NO_INCREMENT;
    }
    return IO_SERIAL_INCREMENT;
}

// After a drain that completed reads: whoever waits for the read list to empty looks again.
VOID HVSER_ListDrained(PVOID Context, ULONG Kind)
{
    if (Kind == HVUSB_DRAIN_READ) {
        KeSetEvent(&((PHVSER_PORT_EXTENSION)Context)->ReadDrainedEvent, IO_NO_INCREMENT, FALSE);
    }
}

static VOID HVUSB_AbortChain(PHVSER_PORT_EXTENSION Port, PKSPIN_LOCK Lock, PHVUSB_IO_REQUEST* Queue,
                             PLIST_ENTRY FreeList, volatile LONG* QueuedCount)
{
    KIRQL irql;

    KeAcquireSpinLock(Lock, &irql);
    while (*Queue != NULL) {
        PHVUSB_IO_REQUEST request = *Queue;
        HVUSB_UnlinkRequest(request, Queue);
        request->Status = STATUS_DELETE_PENDING;
        if (request->Done != NULL) {
            request->Done(request, HVUSB_DONE_ABORTED, FALSE);
        }
        // A read's timer still queued is taken back; one that already fired hands the record back itself.
        if (ReadAcquire(&request->TimerRefs) > 0) {
            HVUSB_CancelReadTimer(request);
        }
        if (ReadAcquire(&request->TimerRefs) > 0) {
            request->FreeAfterTimer = 1;
        } else {
            InsertTailList(FreeList, &request->FreeLink);
        }
        InterlockedDecrement(QueuedCount);
    }
    KeReleaseSpinLock(Lock, irql);
}

// Any IRQL up to DISPATCH_LEVEL. The completion callbacks hand their IRPs to the completion lists.
VOID HVUSB_AbortQueuedRequests(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_AbortChain(Port, &Port->ReadLock, &Port->ReadQueue, &Port->ReadRequestFreeList,
                     &Port->ReadRequestsQueued);
    HVUSB_AbortChain(Port, &Port->WriteLock, &Port->WriteQueue, &Port->WriteRequestFreeList,
                     &Port->WriteRequestsQueued);
}

VOID HVSER_DeclareDeviceGone(PHVSER_PORT_EXTENSION Port, BOOLEAN Notify)
{
    KIRQL irql;

    WriteUCharRelease(&Port->DeviceGone, 1);
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PnpFlags &= (USHORT)~HVUSB_PNP_STARTED;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    if (Notify) {
        HVSER_NotifyDeviceGone(Port);
    }
}

BOOLEAN HVUSB_UnlinkRequest(PHVUSB_IO_REQUEST Request, PHVUSB_IO_REQUEST* Head)
{
    PHVUSB_IO_REQUEST* link = Head;

    while (*link != NULL) {
        if (*link == Request) {
            *link = Request->Chain;
            Request->Chain = NULL;
            return TRUE;
        }
        link = &(*link)->Chain;
    }
    return FALSE;
}

// PASSIVE_LEVEL. RelativeTime is negative, in 100-ns units.
VOID HVUSB_Sleep(PHVSER_PORT_EXTENSION Port, LONGLONG RelativeTime)
{
    LARGE_INTEGER timeout;

    timeout.QuadPart = RelativeTime;
    KeClearEvent(&Port->SleepEvent);
    KeWaitForSingleObject(&Port->SleepEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&Port->SleepEvent);
}

static UCHAR HVUSB_ModemStatusOf(USHORT Merged, USHORT Changed)
{
    UCHAR msr = 0;

    if (Changed & HVUSB_EV_CTS) msr |= HVUSB_MSR_DCTS;
    if (Merged & HVUSB_EV_CTS) msr |= HVUSB_MSR_CTS;
    if (Changed & HVUSB_EV_DSR) msr |= HVUSB_MSR_DDSR;
    if (Merged & HVUSB_EV_DSR) msr |= HVUSB_MSR_DSR;
    if (Changed & HVUSB_EV_RING) msr |= HVUSB_MSR_TERI;
    if (Merged & HVUSB_EV_RING) msr |= HVUSB_MSR_RI;
    if (Changed & HVUSB_EV_RLSD) msr |= HVUSB_MSR_DDCD;
    if (Merged & HVUSB_EV_RLSD) msr |= HVUSB_MSR_DCD;
    return msr;
}

// Takes the pending WAIT_ON_MASK when Events satisfy it; WaitLock held. Returns the request to hand on.
static PIRP HVSER_TakeSatisfiedWait(PHVSER_PORT_EXTENSION Port, USHORT Events, USHORT Mask)
{
    PIRP irp;

    if (HVUSB_IrpQueueDepth(&Port->WaitOnMaskQueue) == 0 || (Mask != 0 && (Port->WaitMask & Events) == 0)) {
        return NULL;
    }
    Port->UartState &= HVUSB_EV_LINE_BITS;
    Port->LineEvents = 0;
    irp = HVUSB_IrpQueueTakeFirstLocked(&Port->WaitOnMaskQueue, NULL, NULL);
    if (irp == NULL) {
        HVUSB_Trace(Port, 3, "wait-on-mask is being cancelled");
        return NULL;
    }
    *(PULONG)irp->AssociatedIrp.SystemBuffer = Port->WaitMask & Events;
    irp->IoStatus.Information = sizeof(ULONG);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return irp;
}

// WaitLock held. A satisfied wait goes to the interrupt thread, never completed here.
static VOID HVSER_HandOnSatisfiedWait(PHVSER_PORT_EXTENSION Port, USHORT Events, USHORT Mask)
{
    PIRP done = HVSER_TakeSatisfiedWait(Port, Events, Mask);

    if (done != NULL) {
        InsertTailList(&Port->WaitCompletionList, &done->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Any IRQL up to DISPATCH_LEVEL. Merges NewBits (within Mask) into UartState; completes a satisfied wait
// through WaitCompletionList, never directly.
USHORT HVSER_ProcessSerialEvents(PHVSER_PORT_EXTENSION Port, USHORT NewBits, USHORT Mask, UCHAR QueryOnly)
{
    USHORT merged;
    USHORT changed;
    USHORT events;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    merged = (USHORT)((Port->UartState & ~Mask) | (NewBits & Mask));
    if (merged & HVUSB_EV_DSR) {
        merged |= HVUSB_EV_CTS;
    } else {
        merged &= (USHORT)~HVUSB_EV_CTS;
    }
    changed = (USHORT)((Port->UartState ^ merged) & HVUSB_EV_LINE_BITS);
    if (changed != 0) {
        Port->ModemStatus = HVUSB_ModemStatusOf(merged, changed);
    }
    Port->UartState = merged;
    events = (USHORT)(changed | (merged & HVUSB_EV_EVENT_BITS));
    if (QueryOnly) {
        KeReleaseSpinLock(&Port->WaitLock, irql);
        return events;
    }
    // A line change the mask asks for is kept until a wait reports it: the line bits hold only the state.
    Port->LineEvents |= (USHORT)(changed & Port->WaitMask);
    HVSER_HandOnSatisfiedWait(Port, (USHORT)(events | Port->LineEvents), Mask);
    KeReleaseSpinLock(&Port->WaitLock, irql);
    return 0;
}

// A wait just armed ends at once when its mask asked for a line change no wait has reported, with every
// event recorded since. Data waiting is looked for by the receive path.
VOID HVSER_ReportRecordedLineEvents(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    if (Port->LineEvents & Port->WaitMask) {
        HVSER_HandOnSatisfiedWait(Port, (USHORT)(Port->LineEvents | (Port->UartState & HVUSB_EV_EVENT_BITS)),
                                  HVUSB_EV_LINE_BITS);
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
}
