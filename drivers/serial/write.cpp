// IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS of a COM port, and the immediate character: each becomes a write
// request on the port's write queue for the writer thread. The request's completion callback counts device
// errors, hands the IRP to the write completion list (the interrupt thread completes it at PASSIVE_LEVEL)
// and raises SERIAL_EV_TXEMPTY when the queue has drained. A pended write IRP is in flight on the port's
// write IRP queue (WriteIrps, under WriteLock) from its queueing to its end: its cancel stops its request,
// queued or on the bus, and it is completed exactly once, by its end or by the queue's sink.
#include "hvusb.h"

// WriteLock held. A cleared request from the free list or the pool; NULL when neither has one.
static PHVUSB_IO_REQUEST HVUSB_MakeWriteRequest(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_IO_REQUEST request;

    if (!IsListEmpty(&Port->WriteRequestFreeList)) {
        request = CONTAINING_RECORD(RemoveHeadList(&Port->WriteRequestFreeList), HVUSB_IO_REQUEST, FreeLink);
    } else {
        request = (PHVUSB_IO_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(HVUSB_IO_REQUEST), HVUSB_POOL_TAG);
        if (request == NULL) {
            return NULL;
        }
        InterlockedIncrement(&Port->WriteRequestsAllocated);
    }
    RtlZeroMemory(request, sizeof(*request));
    InitializeListHead(&request->FreeLink);
    request->PortDeviceObject = Port->Usb.Self;
    request->Done = HVUSB_WriteRequestDone;
    KeInitializeTimer(&request->Timer);
    KeInitializeDpc(&request->Dpc, HVUSB_WriteTimeoutDpc, Port);
    InterlockedIncrement(&Port->WriteRequestsQueued);
    return request;
}

// WriteLock held. A request whose timer DPC may still run goes back to the free list from that DPC.
VOID HVUSB_FreeWriteRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    Request->Irp = NULL;
    Request->Chain = NULL;
    if (ReadAcquire(&Request->TimerRefs) > 0) {
        Request->FreeAfterTimer = 1;
    } else {
        InsertTailList(&Port->WriteRequestFreeList, &Request->FreeLink);
    }
    InterlockedDecrement(&Port->WriteRequestsQueued);
}

static PHVUSB_IO_REQUEST HVUSB_NewWriteRequest(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_IO_REQUEST request;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    request = HVUSB_MakeWriteRequest(Port);
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return request;
}

static VOID HVUSB_DropWriteRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    HVUSB_FreeWriteRequest(Port, Request);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// WriteLock held. Hands a write IRP (its cancel routine taken) to the interrupt thread.
VOID HVUSB_QueueWriteCompletion(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    InsertTailList(&Port->WriteCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&Port->WriteListEvent, IO_NO_INCREMENT, FALSE);
}

// WriteLock held. The queued request carrying Irp, NULL when none.
static PHVUSB_IO_REQUEST HVUSB_FindQueuedWrite(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    for (PHVUSB_IO_REQUEST r = Port->WriteQueue; r != NULL; r = r->Chain) {
        if (r->Irp == Irp) {
            return r;
        }
    }
    return NULL;
}

// The byte count a write IRP reports: the bytes the device took (a control request has no output).
static ULONG_PTR HVUSB_WrittenInformation(PHVUSB_IO_REQUEST Request, PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE ? Request->Transferred : 0;
}

// WriteLock held. The IRP of Request ends with Status and the bytes the device took: handed to the interrupt
// thread now, or FALSE: a cancel is stopping it and the queue's sink hands it on once that stop is over.
static BOOLEAN HVUSB_EndWriteIrp(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = HVUSB_WrittenInformation(Request, Irp);
    if (!HVUSB_IrpQueueEndFlightLocked(&Port->WriteIrps, Irp)) {
        return FALSE;
    }
    HVUSB_QueueWriteCompletion(Port, Irp, Status);
    return TRUE;
}

// WriteLock held. Consecutive device errors above the limit declare the device gone. A request aborted at
// close (reason 9) says nothing about the device.
static VOID HVUSB_CountWriteResult(PHVSER_PORT_EXTENSION Port, NTSTATUS Status, ULONG Reason)
{
    if (Status == STATUS_SUCCESS) {
        Port->WriteErrorCount = 0;
    } else if (HVUSB_IsDeviceError(Status)) {
        if (++Port->WriteErrorCount > Port->RetriesOnError && !Port->RecoverOnErrors) {
            Port->WriteErrorCount = (USHORT)Port->RetriesOnError;
            HVSER_DeclareDeviceGone(Port, TRUE);
        }
    } else if (Status == STATUS_DELETE_PENDING && Reason != HVUSB_DONE_ABORTED) {
        HVSER_DeclareDeviceGone(Port, FALSE);
    }
}

// The completion callback of every write request. TakeLock FALSE: WriteLock held by the caller. The caller
// returns the request to the free list.
VOID HVUSB_WriteRequestDone(PHVUSB_IO_REQUEST Request, ULONG Reason, BOOLEAN TakeLock)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    PIRP irp = Request->Irp;
    BOOLEAN drained;
    KIRQL irql = DISPATCH_LEVEL;

    if (TakeLock) {
        KeAcquireSpinLock(&port->WriteLock, &irql);
    }
    HVUSB_CountWriteResult(port, Request->Status, Reason);
    if (irp != NULL) {
        Request->Irp = NULL;
        HVUSB_CancelReadTimer(Request);
        if (!HVUSB_EndWriteIrp(port, Request, irp, Request->Status)) {
            Request->TimedOut = 1;              // the sink completes it with what its request ended with
        }
    }
    // Empty only when no request waits and none is on the bus or finished and not yet completed. TXEMPTY says
    // the last byte written left: a flush, or writes that end unsent, with nothing sent before them, raise
    // nothing.
    drained = port->WriteQueue == NULL && port->WritesTaken == 0 && port->TxSentSinceEmpty;
    if (drained) {
        port->TxSentSinceEmpty = 0;
    }
    if (TakeLock) {
        KeReleaseSpinLock(&port->WriteLock, irql);
    }
    if (drained) {
        HVSER_ProcessSerialEvents(port, HVUSB_EV_TXEMPTY, HVUSB_EV_TXEMPTY, FALSE);
    }
}

NTSTATUS HVUSB_ExpiredWriteStatus(PHVUSB_IO_REQUEST Request)
{
    return Request->Cancelled ? STATUS_CANCELLED : STATUS_TIMEOUT;
}

// WriteLock held. The request times out: a queued one completes at once, one on the bus has its transfer
// cancelled (it completes with STATUS_TIMEOUT, or STATUS_CANCELLED when cancelled, and the bytes the device
// took).
VOID HVUSB_TimeOutWriteRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    PIRP irp = Request->Irp;
    PHVUSB_WRITE_SLOT slot;

    Request->TimedOut = 1;
    if (HVUSB_FindQueuedWrite(Port, irp) == Request) {
        HVUSB_UnlinkRequest(Request, &Port->WriteQueue);
        Request->Irp = NULL;
        if (!HVUSB_EndWriteIrp(Port, Request, irp, HVUSB_ExpiredWriteStatus(Request))) {
            irp->IoStatus.Status = STATUS_CANCELLED;    // its cancel came first
        }
        HVUSB_FreeWriteRequest(Port, Request);
        return;
    }
    slot = HVUSB_FindWriteSlotByItem(&Port->Writer, Request);
    if (slot != NULL) {
        HVUSB_CancelWriteSlotLocked(&Port->Writer, slot);
    } else if (Port->CurrentWrite == Request) {
        KeSetEvent(&Port->Writer.Events[HVUSB_WR_CANCEL], IO_NO_INCREMENT, FALSE);
    }
}

// The stop hook of WriteIrps, no lock held: a pended write was cancelled. A queued request ends cancelled
// with what the device took of it; one on the bus, or finished and not yet handled, has its transfer
// cancelled and the writer ends it. A request that has ended already leaves its end standing.
static VOID HVSER_StopWrite(PVOID Owner, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Owner;
    PHVUSB_IO_REQUEST request;
    KIRQL irql;

    KeAcquireSpinLock(&port->WriteLock, &irql);
    request = HVUSB_FindQueuedWrite(port, Irp);
    if (request != NULL) {
        HVUSB_UnlinkRequest(request, &port->WriteQueue);
        HVUSB_CancelReadTimer(request);
        request->Irp = NULL;
        HVUSB_EndWriteIrp(port, request, Irp, STATUS_CANCELLED);     // the stop runs: the sink hands it on
        HVUSB_FreeWriteRequest(port, request);
    } else if ((request = HVUSB_FindWrittenRequest(port, Irp)) != NULL) {
        HVUSB_CancelReadTimer(request);
        request->TimedOut = 1;
        request->Cancelled = 1;
        HVUSB_TimeOutWriteRequest(port, request);
    }
    KeReleaseSpinLock(&port->WriteLock, irql);
}

// The sink of WriteIrps, no lock held: a write cancelled before it flew, or ended while its cancel stopped it,
// with the status and count it ends with.
static VOID HVSER_WriteIrpEnded(PVOID Owner, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Owner;
    KIRQL irql;

    KeAcquireSpinLock(&port->WriteLock, &irql);
    HVUSB_QueueWriteCompletion(port, Irp, Irp->IoStatus.Status);
    KeReleaseSpinLock(&port->WriteLock, irql);
}

VOID HVSER_InitWriteIrps(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_InitIrpQueue(&Port->WriteIrps, &Port->WriteLock, HVSER_WriteIrpEnded, Port);
    HVUSB_IrpQueueStopInFlight(&Port->WriteIrps, HVSER_StopWrite);
}

static BOOLEAN HVSER_IsIrp(PIRP Irp, PVOID Context)
{
    return Irp == Context;
}

// WriteLock held. The pended IRP goes in flight on WriteIrps: TRUE. FALSE when a cancel came first; *Refused
// then: the caller completes it, else the queue's sink does.
static BOOLEAN HVSER_FlyWriteIrpLocked(PHVSER_PORT_EXTENSION Port, PIRP Irp, PBOOLEAN Refused)
{
    *Refused = HVUSB_IrpQueueInsertLocked(&Port->WriteIrps, Irp) != STATUS_PENDING;
    return !*Refused && HVUSB_IrpQueueTakeForFlightLocked(&Port->WriteIrps, HVSER_IsIrp, Irp) == Irp;
}

// IRQL <= DISPATCH_LEVEL. Links a made request (data, length, IRP filled) at the tail of the queue, or at
// Head: after the requests a writer has taken; How is the HVSER_WRITE_ flags. STATUS_PENDING, or the status to
// complete the IRP with at once.
static NTSTATUS HVSER_QueueWrite(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, ULONG How)
{
    const BOOLEAN Timed = (How & HVSER_WRITE_TIMED) ? TRUE : FALSE;
    const BOOLEAN Head = (How & HVSER_WRITE_AT_HEAD) ? TRUE : FALSE;
    PIRP irp = Request->Irp;
    PHVUSB_IO_REQUEST* link;
    BOOLEAN refused;
    KIRQL irql;

    if (ReadUCharAcquire(&Port->DeviceGone)) {
        return STATUS_DELETE_PENDING;
    }
    if (!Request->Flush && Request->Length == 0) {
        return STATUS_SUCCESS;
    }
    if (!Request->Flush && Request->Data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Request->Status = STATUS_PENDING;
    irp->IoStatus.Information = 0;
    if (Timed) {
        if (!HVUSB_StartWriteTimer(Request)) {
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        IoMarkIrpPending(irp);
    }
    KeAcquireSpinLock(&Port->WriteLock, &irql);
    if (!HVSER_FlyWriteIrpLocked(Port, irp, &refused)) {
        HVUSB_CancelReadTimer(Request);
        // Marked pending already: it is completed through the list, never by the dispatch.
        if (refused) {
            HVUSB_QueueWriteCompletion(Port, irp, STATUS_CANCELLED);
        }
        HVUSB_FreeWriteRequest(Port, Request);
        KeReleaseSpinLock(&Port->WriteLock, irql);
        return STATUS_PENDING;
    }
    if (!HVUSB_WriterRuns(&Port->Writer) && Port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[Port->ThreadSlot].StartDataPathEvent, IO_NO_INCREMENT, FALSE);
    }
    link = &Port->WriteQueue;
    while (*link != NULL && (!Head || (*link)->Taken)) {
        link = &(*link)->Chain;
    }
    Request->Chain = *link;
    *link = Request;
    HVUSB_KickWriter(&Port->Writer);
    if (Request->TimedOut) {
        KeSetEvent(&Port->Writer.Events[HVUSB_WR_PURGE], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    HVUSB_ResumeOnActivity(&Port->Usb, NULL, 0, 0);
    return STATUS_PENDING;
}

// Why a write is refused before it is queued; STATUS_SUCCESS when it may go on. *Drop: the device is away
// and the resident port accepts and drops the data.
static NTSTATUS HVUSB_WriteRefusal(PHVSER_PORT_EXTENSION Port, PBOOLEAN Drop)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);

    *Drop = FALSE;
    if (!HVUSB_StateStarted(state)) {
        // Data for an absent device is refused as reads are; only a resident port accepts and drops it.
        if (HVUSB_ResidentSetting() != 0 && state.PortOpen) {
            *Drop = TRUE;
            return STATUS_SUCCESS;
        }
        return STATUS_DELETE_PENDING;
    }
    if (ReadAcquire(&Port->OpenRefCount) < 1 && state.PortOpen) {
        return STATUS_CANCELLED;
    }
    if (!state.PortOpen || ReadUCharAcquire(&Port->DeviceGone)) {
        return STATUS_DELETE_PENDING;
    }
    if (state.PortType >= HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The request's data: the MDL's system mapping, or the system buffer.
static VOID HVUSB_FillWriteRequest(PHVUSB_IO_REQUEST Request, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    Request->Irp = Irp;
    if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
        Request->Flush = 1;
    } else if (Irp->MdlAddress != NULL) {
        Request->Data = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
        Request->Length = MmGetMdlByteCount(Irp->MdlAddress);
    } else {
        Request->Data = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        Request->Length = stack->Parameters.Write.Length;
    }
}

static ULONG HVUSB_RequestedLength(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (stack->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
        return 0;
    }
    return Irp->MdlAddress != NULL ? MmGetMdlByteCount(Irp->MdlAddress) : stack->Parameters.Write.Length;
}

// The driver's IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS: a control file writes nothing; every other write or
// flush is the port's data request.
NTSTATUS HVSER_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (HVUSB_ControlFileRefused(Irp)) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return HVSER_DispatchData(DeviceObject, Irp, TRUE);
}

// PASSIVE_LEVEL or APC_LEVEL, the port's write or flush let in (HVSER_DispatchData): queued for the writer,
// or dropped with its bytes counted where the device is away from a resident port.
NTSTATUS HVSER_ServeWrite(PHVSER_PORT_EXTENSION port, PIRP Irp)
{
    PHVUSB_IO_REQUEST request = NULL;
    BOOLEAN drop = FALSE;
    NTSTATUS status;

    InterlockedIncrement(&port->InDispatchCount);
    status = HVUSB_WriteRefusal(port, &drop);
    if (NT_SUCCESS(status) && drop) {
        HVUSB_Trace(port, 2, "device away: %u bytes dropped", (unsigned)HVUSB_RequestedLength(Irp));
        Irp->IoStatus.Information = HVUSB_RequestedLength(Irp);
    } else if (NT_SUCCESS(status)) {
        request = HVUSB_NewWriteRequest(port);
        if (request == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            HVUSB_FillWriteRequest(request, Irp);
            status = HVSER_QueueWrite(port, request, request->Flush ? 0 : HVSER_WRITE_TIMED);
        }
    }
    InterlockedDecrement(&port->InDispatchCount);
    if (status != STATUS_PENDING && request != NULL) {
        HVUSB_DropWriteRequest(port, request);
    }
    return status;
}

// IOCTL_SERIAL_IMMEDIATE_CHAR on the dispatch thread: one byte ahead of every request no writer has taken.
// STATUS_PENDING: the write path completes the request (its reference moves to the write kind).
NTSTATUS HVUSB_SubmitWrite(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PHVUSB_IO_REQUEST request;
    BOOLEAN drop = FALSE;
    BOOLEAN writer;
    NTSTATUS status = HVUSB_WriteRefusal(port, &drop);

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status) || drop) {
        Irp->IoStatus.Information = drop ? 1 : 0;
        return status;
    }
    request = HVUSB_NewWriteRequest(port);
    if (request == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Irp = Irp;
    request->Data = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    request->Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength != 0 ? 1 : 0;
    writer = HVUSB_WriterRuns(&port->Writer);
    // The reference moves before anyone can complete the request through the write list.
    InterlockedIncrement(&port->WriteIrpRefCount);
    InterlockedDecrement(&port->IrpRefCount);
    status = HVSER_QueueWrite(port, request, writer ? HVSER_WRITE_TIMED | HVSER_WRITE_AT_HEAD : 0);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    InterlockedIncrement(&port->IrpRefCount);
    InterlockedDecrement(&port->WriteIrpRefCount);
    HVUSB_DropWriteRequest(port, request);
    Irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS HVSER_ImmediateChar(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    Irp->IoStatus.Information = 0;
    if (SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (stack->Parameters.DeviceIoControl.InputBufferLength < 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (HVUSB_Port(PortDevice)->PortType == HVUSB_PORT_UNUSABLE) {
        return STATUS_UNSUCCESSFUL;
    }
    status = HVUSB_SubmitWrite(PortDevice, Irp);
    return status == STATUS_PENDING ? STATUS_TIMEOUT : status;
}

// The bytes waiting to be written: on the bus and queued. Any IRQL up to DISPATCH_LEVEL.
ULONG HVUSB_GetTxQueueBytes(PHVSER_PORT_EXTENSION Port)
{
    ULONG bytes;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    bytes = HVUSB_WriterBytesInFlight(&Port->Writer);
    if (Port->CurrentWrite != NULL) {
        bytes += Port->CurrentWrite->Length - Port->CurrentWrite->Transferred;
    }
    for (PHVUSB_IO_REQUEST r = Port->WriteQueue; r != NULL; r = r->Chain) {
        bytes += r->Length - r->Transferred;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return bytes;
}

// WriteLock held. Every queued request that Pick chooses completes with Status.
static VOID HVUSB_FinishQueuedWrites(PHVSER_PORT_EXTENSION Port, BOOLEAN (*Pick)(PHVUSB_IO_REQUEST Request),
                                     NTSTATUS Status)
{
    PHVUSB_IO_REQUEST* link = &Port->WriteQueue;

    while (*link != NULL) {
        PHVUSB_IO_REQUEST request = *link;
        if (!Pick(request)) {
            link = &request->Chain;
            continue;
        }
        *link = request->Chain;
        request->Chain = NULL;
        request->Status = request->Cancelled ? STATUS_CANCELLED : Status;
        HVUSB_WriteRequestDone(request, HVUSB_DONE_PURGED, FALSE);
        HVUSB_FreeWriteRequest(Port, request);
    }
}

static BOOLEAN HVUSB_IsExpired(PHVUSB_IO_REQUEST Request)
{
    return Request->TimedOut != 0;
}

static BOOLEAN HVUSB_IsUntaken(PHVUSB_IO_REQUEST Request)
{
    return Request->Taken == 0;
}

// Expired requests still queued complete with STATUS_TIMEOUT (their timer fired before they were linked).
VOID HVUSB_PurgeMarkedWrites(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    HVUSB_FinishQueuedWrites(Port, HVUSB_IsExpired, STATUS_TIMEOUT);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}

// PURGE with TXABORT: every queued request no writer has taken completes with STATUS_CANCELLED.
VOID HVUSB_CancelQueuedWrites(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    HVUSB_FinishQueuedWrites(Port, HVUSB_IsUntaken, STATUS_CANCELLED);
    KeReleaseSpinLock(&Port->WriteLock, irql);
}
