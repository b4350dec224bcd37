// The cancel-safe IRP queue (irpqueue.h).
#include "irpqueue.h"

static PHVUSB_IRP_QUEUE HVUSB_QueueOf(PIRP Irp)
{
    return (PHVUSB_IRP_QUEUE)Irp->Tail.Overlay.DriverContext[HVUSB_QUEUE_SLOT];
}

// Cancel of an IRP in flight, queue lock held on entry and released on return. The stop hook runs without
// the lock; the IRP goes to the sink only when its holder has ended it, the stop having returned.
static VOID HVUSB_CancelFlight(PHVUSB_IRP_QUEUE Queue, PIRP Irp, KIRQL Irql)
{
    ULONG_PTR* flight = HVUSB_FlightOf(Irp);

    if ((*flight & HVUSB_ENDED) == 0) {
        *flight = HVUSB_STOPPING;
        KeReleaseSpinLock(Queue->Lock, Irql);
        Queue->OnStop(Queue->Owner, Irp);
        KeAcquireSpinLock(Queue->Lock, &Irql);
        if ((*flight & HVUSB_ENDED) == 0) {
            *flight = HVUSB_STOPPED;
            KeReleaseSpinLock(Queue->Lock, Irql);
            return;
        }
    }
    HVUSB_IrpQueueUnlinkLocked(Queue, Irp);
    KeReleaseSpinLock(Queue->Lock, Irql);
    Queue->OnCancelled(Queue->Owner, Irp);      // with the status its holder ended it with
}

// Cancel routine of every queued or flying IRP. A queued one is still linked (a taker that lost the exchange
// leaves it), so it is unlinked here and handed to the owner's sink.
VOID HVUSB_QueuedIrpCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PHVUSB_IRP_QUEUE queue = HVUSB_QueueOf(Irp);
    KIRQL irql;

    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(queue->Lock, &irql);
    if (*HVUSB_FlightOf(Irp) != 0) {
        HVUSB_CancelFlight(queue, Irp, irql);
        return;
    }
    HVUSB_IrpQueueUnlinkLocked(queue, Irp);
    KeReleaseSpinLock(queue->Lock, irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    if (!queue->KeepsCount) {
        Irp->IoStatus.Information = 0;
    }
    queue->OnCancelled(queue->Owner, Irp);
}

VOID HVUSB_InitIrpQueue(PHVUSB_IRP_QUEUE Queue, PKSPIN_LOCK Lock, HVUSB_QUEUE_CANCELLED OnCancelled, PVOID Owner)
{
    InitializeListHead(&Queue->Head);
    Queue->Lock = Lock;
    Queue->Depth = 0;
    Queue->Closed = FALSE;
    Queue->KeepsCount = FALSE;
    Queue->OnCancelled = OnCancelled;
    Queue->Owner = Owner;
    InitializeListHead(&Queue->InFlight);
    Queue->OnStop = NULL;
    Queue->Flying = 0;
}

VOID HVUSB_IrpQueueStopInFlight(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_STOP OnStop)
{
    Queue->OnStop = OnStop;
}

VOID HVUSB_IrpQueueKeepCount(PHVUSB_IRP_QUEUE Queue)
{
    Queue->KeepsCount = TRUE;
}

NTSTATUS HVUSB_IrpQueueInsertBehind(PHVUSB_IRP_QUEUE Queue, PIRP Irp, HVUSB_QUEUE_MATCH Leading, PVOID Context)
{
    PLIST_ENTRY prev;
    NTSTATUS status;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    prev = &Queue->Head;
    while (prev->Flink != &Queue->Head && Leading(CONTAINING_RECORD(prev->Flink, IRP, Tail.Overlay.ListEntry), Context)) {
        prev = prev->Flink;
    }
    status = HVUSB_IrpQueueLinkLocked(Queue, Irp, prev);
    KeReleaseSpinLock(Queue->Lock, irql);
    return status;
}

// Queue lock held. Unlinks the IRP when the caller wins its cancel routine.
static BOOLEAN HVUSB_TryTakeLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    if (IoSetCancelRoutine(Irp, NULL) == NULL) {
        return FALSE;
    }
    HVUSB_IrpQueueUnlinkLocked(Queue, Irp);
    return TRUE;
}

// Inline in both takes: the unlocked one is once a packet on a data path.
static FORCEINLINE PIRP HVUSB_TakeFirstLocked(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context)
{
    for (PLIST_ENTRY entry = Queue->Head.Flink; entry != &Queue->Head;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if ((Match == NULL || Match(irp, Context)) && HVUSB_TryTakeLocked(Queue, irp)) {
            return irp;
        }
    }
    return NULL;
}

PIRP HVUSB_IrpQueueTakeFirstLocked(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context)
{
    return HVUSB_TakeFirstLocked(Queue, Match, Context);
}

PIRP HVUSB_IrpQueueTakeFirst(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context)
{
    PIRP taken;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    taken = HVUSB_TakeFirstLocked(Queue, Match, Context);
    KeReleaseSpinLock(Queue->Lock, irql);
    return taken;
}

BOOLEAN HVUSB_IrpQueueEndFlight(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    BOOLEAN mine;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    mine = HVUSB_IrpQueueEndFlightLocked(Queue, Irp);
    KeReleaseSpinLock(Queue->Lock, irql);
    return mine;
}

LONG HVUSB_IrpQueueFlying(PHVUSB_IRP_QUEUE Queue)
{
    return ReadAcquire(&Queue->Flying);
}

ULONG HVUSB_IrpQueueTakeAll(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context, PLIST_ENTRY Taken,
                            BOOLEAN Close)
{
    ULONG count = 0;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    if (Close) {
        Queue->Closed = TRUE;
    }
    for (PLIST_ENTRY entry = Queue->Head.Flink; entry != &Queue->Head;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if ((Match == NULL || Match(irp, Context)) && HVUSB_TryTakeLocked(Queue, irp)) {
            InsertTailList(Taken, &irp->Tail.Overlay.ListEntry);
            count++;
        }
    }
    KeReleaseSpinLock(Queue->Lock, irql);
    return count;
}

VOID HVUSB_IrpQueueRotate(PHVUSB_IRP_QUEUE Queue)
{
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    if (!IsListEmpty(&Queue->Head)) {
        InsertTailList(&Queue->Head, RemoveHeadList(&Queue->Head));
    }
    KeReleaseSpinLock(Queue->Lock, irql);
}

PIRP HVUSB_IrpQueuePeek(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context, PBOOLEAN Matches)
{
    PIRP head = NULL;
    KIRQL irql;

    *Matches = FALSE;
    KeAcquireSpinLock(Queue->Lock, &irql);
    if (!IsListEmpty(&Queue->Head)) {
        head = CONTAINING_RECORD(Queue->Head.Flink, IRP, Tail.Overlay.ListEntry);
        // Only while it is linked: once the lock is released a cancel may complete it.
        *Matches = Match(head, Context);
    }
    KeReleaseSpinLock(Queue->Lock, irql);
    return head;
}

static VOID HVUSB_SetQueueClosed(PHVUSB_IRP_QUEUE Queue, BOOLEAN Closed)
{
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    Queue->Closed = Closed;
    KeReleaseSpinLock(Queue->Lock, irql);
}

VOID HVUSB_IrpQueueClose(PHVUSB_IRP_QUEUE Queue)
{
    HVUSB_SetQueueClosed(Queue, TRUE);
}

VOID HVUSB_IrpQueueReopen(PHVUSB_IRP_QUEUE Queue)
{
    HVUSB_SetQueueClosed(Queue, FALSE);
}
