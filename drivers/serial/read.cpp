// IRP_MJ_READ of a COM port: served at once from the receive ring when it can be, else kept as a read
// request in the port's read queue for the read thread; the request's completion callback, cancel, and the
// purge of requests whose timer fired before they were linked. A pended read IRP sits in the port's
// cancel-safe queue of read IRPs (ReadIrps) until it ends, and is completed exactly once, by whoever takes it
// from that queue (or by the queue's sink when a cancel came first), through the read completion list.
#include "hvusb.h"

#define HVSER_BATCH_MIN 3
#define HVSER_READ_REQUEST_SLOT 0   // Tail.Overlay.DriverContext index of a pended read: its request

// The driver's IRP_MJ_READ: a control file reads nothing; every other read is the port's data request.
NTSTATUS HVSER_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (HVUSB_ControlFileRefused(Irp)) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return HVSER_DispatchData(DeviceObject, Irp, FALSE);
}

// ReadLock held. Every pended read ends here. Information stays the count of bytes copied into the IRP's
// buffer, whatever the status: a read cut short by a cancel, an abort or a time-out reports what it holds,
// as a program counts on, so nothing it was given is lost. Returns the list's count.
static LONG HVUSB_ListReadCompletion(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    InsertTailList(&Port->ReadCompletionList, &Irp->Tail.Overlay.ListEntry);
    return InterlockedIncrement(&Port->ReadsPendingCompletion);
}

// ReadLock held. Hands a read IRP to the interrupt thread at once.
VOID HVUSB_QueueReadCompletion(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status)
{
    HVUSB_ListReadCompletion(Port, Irp, Status);
    KeSetEvent(&Port->ReadListEvent, IO_NO_INCREMENT, FALSE);
}

static BOOLEAN HVSER_IsReadIrp(PIRP Irp, PVOID Context)
{
    return Irp == (PIRP)Context;
}

// ReadLock held. The IRP is the caller's now, off the read queue: FALSE when a cancel has it already (the
// queue's sink then finds the request named in it).
BOOLEAN HVSER_TakeReadIrp(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    return HVUSB_IrpQueueTakeFirst(&Port->ReadIrps, HVSER_IsReadIrp, Irp) == Irp;
}

// The read queue's sink: a read cancelled while pended, off the queue, no lock held. Its request, while it
// still names it, loses it (freed when queued, going on without IRP when served); the IRP ends with the
// bytes it holds.
static VOID HVSER_ReadIrpCancelled(PVOID Owner, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Owner;
    PHVUSB_IO_REQUEST request = (PHVUSB_IO_REQUEST)Irp->Tail.Overlay.DriverContext[HVSER_READ_REQUEST_SLOT];
    KIRQL irql;

    KeAcquireSpinLock(&port->ReadLock, &irql);
    // Records are pooled for the port's life: one reused since names another IRP or none.
    if (request != NULL && request->Irp == Irp) {
        HVUSB_CancelReadTimer(request);
        request->Irp = NULL;
        if (HVUSB_UnlinkRequest(request, &port->ReadQueue)) {
            HVUSB_FreeReadRequest(port, request);
        }
    }
    HVUSB_QueueReadCompletion(port, Irp, STATUS_CANCELLED);
    KeReleaseSpinLock(&port->ReadLock, irql);
}

VOID HVSER_InitReadQueue(PHVSER_PORT_EXTENSION Port)
{
    KeInitializeSpinLock(&Port->ReadIrpLock);
    HVUSB_InitIrpQueue(&Port->ReadIrps, &Port->ReadIrpLock, HVSER_ReadIrpCancelled, Port);
    // A cancelled read reports the bytes already copied into it.
    HVUSB_IrpQueueKeepCount(&Port->ReadIrps);
}

// Before its request is linked, the request not under ReadLock. Pends the request's IRP in the read queue,
// naming the request in it; FALSE when a cancel came first: pended all the same, it ends through the
// completion list and the request loses it.
BOOLEAN HVSER_PendReadIrp(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    PIRP irp = Request->Irp;
    NTSTATUS status;
    KIRQL irql;

    irp->Tail.Overlay.DriverContext[HVSER_READ_REQUEST_SLOT] = Request;
    status = HVUSB_IrpQueueInsert(&port->ReadIrps, irp, FALSE);
    if (status == STATUS_PENDING) {
        return TRUE;
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&port->ReadLock, &irql);
    Request->Irp = NULL;
    HVUSB_QueueReadCompletion(port, irp, status);
    KeReleaseSpinLock(&port->ReadLock, irql);
    return FALSE;
}

// ReadLock held.
VOID HVUSB_FreeReadRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    Request->Irp = NULL;
    Request->Chain = NULL;
    if (ReadAcquire(&Request->TimerRefs) > 0) {
        Request->FreeAfterTimer = 1;
    } else {
        InsertTailList(&Port->ReadRequestFreeList, &Request->FreeLink);
    }
    InterlockedDecrement(&Port->ReadRequestsQueued);
}

// ReadLock held. A cleared request from the free list or the pool; NULL when neither has one.
static PHVUSB_IO_REQUEST HVUSB_MakeReadRequest(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_IO_REQUEST request;

    if (!IsListEmpty(&Port->ReadRequestFreeList)) {
        request = CONTAINING_RECORD(RemoveHeadList(&Port->ReadRequestFreeList), HVUSB_IO_REQUEST, FreeLink);
    } else {
        request = (PHVUSB_IO_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(HVUSB_IO_REQUEST), HVUSB_POOL_TAG);
        if (request == NULL) {
            return NULL;
        }
        InterlockedIncrement(&Port->ReadRequestsAllocated);
    }
    RtlZeroMemory(request, sizeof(*request));
    InitializeListHead(&request->FreeLink);
    request->PortDeviceObject = Port->Usb.Self;
    request->Length = Port->MaxPipeTransferSize;
    request->Done = HVUSB_ReadRequestDone;
    // A fresh timer: a DPC of this record's earlier life finds it not signalled.
    KeInitializeTimer(&request->Timer);
    KeInitializeDpc(&request->Dpc, HVUSB_ReadTimeoutDpc, Port);
    InterlockedIncrement(&Port->ReadRequestsQueued);
    return request;
}

// ReadLock held.
PHVUSB_IO_REQUEST HVUSB_FindReadRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    PHVUSB_IO_REQUEST current = Port->CurrentRead;

    if (current != NULL && current->Irp != NULL && !current->Aborted && (Irp == NULL || current->Irp == Irp)) {
        return current;
    }
    for (PHVUSB_IO_REQUEST r = Port->ReadQueue; r != NULL; r = r->Chain) {
        if (r->Irp != NULL && !r->Aborted && (Irp == NULL || r->Irp == Irp)) {
            return r;
        }
    }
    return NULL;
}

static BOOLEAN HVUSB_PortReady(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);

    return state.PortOpen && HVUSB_StateStarted(state);
}

// Links a made request (its IRP already pended) and wakes the read thread. STATUS_PENDING, or the status
// the request is to be completed with when it was not linked. ForIrp: made for a read, which may have ended
// since it was pended (cancelled, or ended before it could wait): the request is freed then.
NTSTATUS HVUSB_EnqueueReadRequest(PHVUSB_IO_REQUEST Request, BOOLEAN ForIrp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    const BOOLEAN ready = HVUSB_PortReady(port);
    BOOLEAN wasEmpty;
    PHVUSB_IO_REQUEST* tail;
    KIRQL irql;

    Request->Status = STATUS_PENDING;
    Request->PurgeSequence = (ULONG)ReadAcquire(&port->PurgeSequence);
    KeAcquireSpinLock(&port->ReadLock, &irql);
    if (ForIrp && Request->Irp == NULL) {
        // Its IRP went to the completion list already, never to be completed by the dispatch.
        HVUSB_CancelReadTimer(Request);
        HVUSB_FreeReadRequest(port, Request);
        KeReleaseSpinLock(&port->ReadLock, irql);
        return STATUS_PENDING;
    }
    if (Request->Irp != NULL && port->ReadThread == NULL && port->ReadThreadHandle == NULL &&
        port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[port->ThreadSlot].StartDataPathEvent, IO_NO_INCREMENT, FALSE);
    }
    wasEmpty = port->ReadQueue == NULL;
    for (tail = &port->ReadQueue; *tail != NULL; tail = &(*tail)->Chain) {
    }
    *tail = Request;
    Request->Chain = NULL;
    if (Request->Irp != NULL && HVUSB_RingUsed(port) != 0) {
        KeSetEvent(&port->ReadEvents[HVUSB_READ_RING_DATA], IO_NO_INCREMENT, FALSE);
    } else if (wasEmpty && port->CurrentRead == NULL && ready) {
        KeSetEvent(&port->ReadEvents[HVUSB_READ_START_READING], IO_NO_INCREMENT, FALSE);
    }
    if (Request->Irp != NULL) {
        // New data for a waiting read may already sit in completed records.
        KeSetEvent(&port->ReadEvents[HVUSB_READ_KICK], IO_NO_INCREMENT, FALSE);
    }
    if (Request->TimedOut) {
        KeSetEvent(&port->ReadEvents[HVUSB_READ_PURGE_MARKED], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&port->ReadLock, irql);
    return STATUS_PENDING;
}

// Makes a read request for Irp (NULL: a background request that keeps data flowing into the ring).
NTSTATUS HVUSB_QueueReadRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    PHVUSB_IO_REQUEST request;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    if ((Irp == NULL && Port->ReadQueue != NULL) || Port->Usb.Pipes.BulkInPipeIndex == 0xFF) {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    request = HVUSB_MakeReadRequest(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    if (request == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Irp = Irp;
    if (Irp != NULL && !HVUSB_StartReadTimeout(request)) {
        goto Unused;
    }
    status = HVUSB_EnqueueReadRequest(request, Irp != NULL);
    return status;

Unused:
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    HVUSB_FreeReadRequest(Port, request);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return STATUS_SUCCESS;
}

// Why a read is refused before it reaches the ring; STATUS_SUCCESS when it may go on.
static NTSTATUS HVUSB_ReadRefusal(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);

    if (state.PortType >= HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_ResidentSetting() == 0 && (!HVUSB_StateStarted(state) || ReadUCharAcquire(&Port->DeviceGone))) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadAcquire(&Port->OpenRefCount) < 1) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadUCharAcquire(&Port->ReadTerminating)) {
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL or APC_LEVEL: only an open port takes data requests; each holds the remove lock and counts
// as its kind until it ends.
static NTSTATUS HVSER_AdmitData(PHVSER_PORT_EXTENSION port, PIRP Irp, BOOLEAN Write)
{
    NTSTATUS status;

    if (!HVUSB_PortState(port).PortOpen) {
        return STATUS_UNSUCCESSFUL;
    }
    status = IoAcquireRemoveLock(&port->RemoveLock, Irp);
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(Write ? &port->WriteIrpRefCount : &port->ReadIrpRefCount);
    }
    return status;
}

static VOID HVSER_GiveBackData(PHVSER_PORT_EXTENSION port, PIRP Irp, BOOLEAN Write)
{
    IoReleaseRemoveLock(&port->RemoveLock, Irp);
    InterlockedDecrement(Write ? &port->WriteIrpRefCount : &port->ReadIrpRefCount);
}

// PASSIVE_LEVEL or APC_LEVEL, the port's read let in: from the ring at once where no read waits before it,
// else queued for the read thread. A read of 0 bytes wants nothing: it ends at once with success, never
// behind the reads that wait.
static NTSTATUS HVSER_ServeRead(PHVSER_PORT_EXTENSION port, PIRP Irp)
{
    BOOLEAN served = FALSE;
    NTSTATUS status;
    KIRQL irql;

    status = HVUSB_ReadRefusal(port);
    if (NT_SUCCESS(status) && IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length == 0) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&port->ReadLock, &irql);
        port->RxEventsRaised = 0;
        if (HVUSB_FindReadRequest(port, NULL) == NULL && HVUSB_CopyFromRingBuffer(port, Irp, NULL)) {
            served = TRUE;
            HVUSB_SignalRxEvents(port, FALSE, 0);
        }
        if (Irp->IoStatus.Information != 0) {
            HVUSB_ResumeIntake(port);
        }
        KeReleaseSpinLock(&port->ReadLock, irql);
        status = served ? STATUS_SUCCESS : HVUSB_QueueReadRequest(port, Irp);
        // Bytes already taken out of the ring are the read's: it ends with them rather than lose them.
        if (status == STATUS_INSUFFICIENT_RESOURCES && Irp->IoStatus.Information != 0) {
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

// A read or write is let in, served or kept; one that ends here gives back its hold before it completes.
NTSTATUS HVSER_DispatchData(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Write)
{
    PDEVICE_OBJECT portDevice = HVSER_FindPortDevice(DeviceObject, KeGetCurrentIrql());
    PHVSER_PORT_EXTENSION port;
    NTSTATUS status;

    if (portDevice == NULL) {
        return HVUSB_CompleteDataRequest(Irp, STATUS_DELETE_PENDING);
    }
    port = HVUSB_Port(portDevice);
    Irp->IoStatus.Information = 0;
    status = HVSER_AdmitData(port, Irp, Write);
    if (!NT_SUCCESS(status)) {
        return HVUSB_CompleteDataRequest(Irp, status);
    }
    status = Write ? HVSER_ServeWrite(port, Irp) : HVSER_ServeRead(port, Irp);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    HVSER_GiveBackData(port, Irp, Write);
    return HVUSB_CompleteDataRequest(Irp, status);
}

// A purge's abort of the read being served, keeping the input: its IRP ends with STATUS_CANCELLED (unless
// a cancel has it) and the request, without IRP now, goes on as a background request.
VOID HVUSB_AbortCurrentRead(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_IO_REQUEST request;
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    request = Port->CurrentRead;
    if (request != NULL && request->Aborted) {
        request->Aborted = 0;
        if (request->Irp != NULL && HVSER_TakeReadIrp(Port, request->Irp)) {
            HVUSB_CancelReadTimer(request);
            HVUSB_QueueReadCompletion(Port, request->Irp, STATUS_CANCELLED);
            request->Irp = NULL;
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

static BOOLEAN HVUSB_HasMark(PHVUSB_IO_REQUEST Request, ULONG Mark)
{
    return Mark == HVUSB_MARK_TIMED_OUT ? Request->TimedOut != 0 : Request->Aborted != 0;
}

// Takes every queued request with the mark off the queue and finishes it with Status through its callback;
// TRUE when no unmarked request is left queued.
BOOLEAN HVUSB_FinishMarkedReads(PHVSER_PORT_EXTENSION Port, ULONG Mark, NTSTATUS Status)
{
    BOOLEAN noneLeft = TRUE;
    KIRQL irql;
    PHVUSB_IO_REQUEST* link;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    link = &Port->ReadQueue;
    while (*link != NULL) {
        PHVUSB_IO_REQUEST request = *link;
        if (!HVUSB_HasMark(request, Mark)) {
            noneLeft = FALSE;
            link = &request->Chain;
            continue;
        }
        *link = request->Chain;
        request->Chain = NULL;
        request->Status = Status;
        request->Transferred = 0;
        request->Done(request, 0, FALSE);
        HVUSB_FreeReadRequest(Port, request);
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return noneLeft;
}

// Timed-out requests left in the queue (their timer fired before they were linked).
VOID HVUSB_PurgeMarkedReads(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_FinishMarkedReads(Port, HVUSB_MARK_TIMED_OUT, STATUS_TIMEOUT);
}

// ReadLock held. Counts device errors on reads; above the limit the device is declared gone.
VOID HVUSB_CountReadError(PHVSER_PORT_EXTENSION Port, NTSTATUS Status)
{
    const ULONG limit = Port->RetriesOnError;

    if (!HVUSB_IsDeviceError(Status)) {
        return;
    }
    if (++Port->ReadErrorCount > limit && !(Port->RecoverOnErrors)) {
        Port->ReadErrorCount = (USHORT)limit;
        WriteUCharRelease(&Port->DeviceGone, 1);
        KeAcquireSpinLockAtDpcLevel(&Port->DispatchLock);
        Port->PnpFlags &= (USHORT)~HVUSB_PNP_STARTED;
        KeReleaseSpinLockFromDpcLevel(&Port->DispatchLock);
        HVSER_NotifyDeviceGone(Port);
    }
}

// Completion batches: 3 up to 50 outstanding reads, then n - 50 (at least 3), above 100 n / 2.
ULONG HVSER_ReadBatchThreshold(LONG Outstanding)
{
    if (Outstanding <= 50) {
        return HVSER_BATCH_MIN;
    }
    if (Outstanding <= 100) {
        return Outstanding - 50 < HVSER_BATCH_MIN ? HVSER_BATCH_MIN : (ULONG)(Outstanding - 50);
    }
    return (ULONG)(Outstanding / 2);
}

// ReadLock held. Stores what the reader handed over; TRUE when it fit. A chunk the ring cannot take, or any
// chunk above the 90 % mark, stays in its record (Kept set) until a read makes room: nothing is dropped.
static BOOLEAN HVUSB_StoreTransfer(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    const ULONG length = HVUSB_StripPacketTrailer(Port, Request->Data, Request->Transferred);

    if (length > HVUSB_RingRoom(Port) || HVUSB_RingUsed(Port) > Port->RingMark90) {
        Request->Kept = 1;
        return FALSE;
    }
    Port->ReadErrorCount = 0;
    HVUSB_CopyToRingBuffer(Port, Request->Data, length);
    return TRUE;
}

// ReadLock held. The target's IRP is done: it goes to the read completion list, batched while more reads
// wait and data is there.
static VOID HVUSB_FinishTarget(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Target, NTSTATUS Status,
                               BOOLEAN Queued)
{
    PIRP irp = Target->Irp;
    ULONG threshold;

    if (!Target->TimedOut) {
        HVUSB_CancelReadTimer(Target);
    }
    Target->Irp = NULL;
    if (Queued && HVUSB_UnlinkRequest(Target, &Port->ReadQueue)) {
        HVUSB_FreeReadRequest(Port, Target);
    }
    threshold = HVSER_ReadBatchThreshold(ReadAcquire(&Port->ReadIrpRefCount));
    Port->ReadCompletionBatch = threshold;
    if ((ULONG)HVUSB_ListReadCompletion(Port, irp, Status) >= threshold ||
        HVUSB_FindReadRequest(Port, NULL) == NULL || HVUSB_RingUsed(Port) == 0) {
        KeSetEvent(&Port->ReadListEvent, IO_NO_INCREMENT, FALSE);
    }
}

// ReadLock held; run by the read thread for the request it serves, with the transfer's status, data and
// length (length 0: only a copy-out from the ring).
VOID HVUSB_ReadRequestDone(PHVUSB_IO_REQUEST Request, ULONG Reason, BOOLEAN TakeLock)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    const NTSTATUS status = Request->Status;
    PHVUSB_IO_REQUEST first;
    PHVUSB_IO_REQUEST target;
    BOOLEAN complete = TRUE;

    Request->Kept = 0;
    if (status == STATUS_SUCCESS && Request->Transferred != 0 && !HVUSB_StoreTransfer(port, Request)) {
        Request->Transferred = 0;
    } else {
        HVUSB_CountReadError(port, status);
    }
    first = HVUSB_FindReadRequest(port, NULL);
    target = Request->Irp != NULL ? Request : first;
    if (port->CurrentRead == Request) {
        port->CurrentRead = NULL;
    }
    Request->Transferred = 0;
    if (target == NULL) {
        goto Exit;
    }
    if (status == STATUS_SUCCESS || (status == STATUS_TIMEOUT && Request == first)) {
        complete = HVUSB_CopyFromRingBuffer(port, target->Irp, target);
    }
    if (target->Irp->Cancel) {
        complete = TRUE;
    }
    if (!complete) {
        goto Exit;
    }
    if (!HVSER_TakeReadIrp(port, target->Irp)) {
        // A cancel owns the IRP; the queue's sink finds the request named in it.
        HVUSB_CancelReadTimer(target);
        target->TimedOut = 1;
        goto Exit;
    }
    HVUSB_FinishTarget(port, target, status, target != Request);

Exit:
    if (port->ReadQueue == NULL) {
        HVUSB_SignalRxEvents(port, FALSE, 0);
    }
}
