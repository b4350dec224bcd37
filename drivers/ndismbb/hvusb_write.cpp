// The transport's transmit path: the shared multi-writer sends the miniport's write IRPs, each packet in one
// transfer from the miniport's buffer, on four slots, a zero-length packet after every packet that ends on a
// packet boundary. A write IRP is the writer's item: the writer takes it for flight, so it stays on the write
// queue and cancellable until the writer ends it, and the second of the writer's end and a cancel's stop
// completes it (irpqueue.h).
#include "hvusb_data.h"

static PHVNET_DEVICE_EXTENSION HVUSB_WriterExt(PVOID Context) { return (PHVNET_DEVICE_EXTENSION)Context; }

// ---- the writer's policy

// No lock held: a cancel reached a write in flight. The transfer carrying it is cancelled and the writer
// ends it with the bytes the device took; one a hold keeps ends with its push-back; one the writer is
// finishing ends with that.
static VOID HVUSB_NetWriteStop(PVOID Owner, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Owner);
    PHVUSB_BULKOUT_WRITER writer = &ext->Data->Writer;
    PHVUSB_WRITE_SLOT slot;
    KIRQL irql;

    KeAcquireSpinLock(&ext->Data->WriterLock, &irql);
    slot = HVUSB_FindWriteSlotByItem(writer, Irp);
    if (slot != NULL) {
        HVUSB_CancelWriteSlotLocked(writer, slot);
    }
    KeReleaseSpinLock(&ext->Data->WriterLock, irql);
}

// Writer lock held (the queue's own lock is taken inside it, once a run). Writes in queue order while the run's
// transfers last. An IRP a cancel reached while queued is left to it; one cancelled as it is taken finishes
// at once with STATUS_CANCELLED and ends the run.
static NTSTATUS HVUSB_NetTakeNext(PVOID Context, BOOLEAN Stopping, ULONG Transfers, PHVUSB_WRITE_TAKE Takes,
                                  PULONG Count)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);
    const PHVUSB_BULKOUT_WRITER writer = &ext->Data->Writer;
    NTSTATUS status = STATUS_NO_MORE_ENTRIES;
    ULONG n = 0;
    KIRQL irql;

    if (HVUSB_IrpQueueDepth(&ext->WriteQueue) == 0) {
        *Count = 0;
        return STATUS_NO_MORE_ENTRIES;          // the writer's pass ends here, without the queue's lock
    }
    KeAcquireSpinLock(ext->WriteQueue.Lock, &irql);
    while (Transfers != 0) {
        PIRP irp = HVUSB_IrpQueueTakeForFlightLocked(&ext->WriteQueue, NULL, NULL);
        PHVUSB_WRITE_TAKE take;
        ULONG length;
        ULONG sent;

        if (irp == NULL) {
            status = STATUS_NO_MORE_ENTRIES;
            break;
        }
        take = &Takes[n++];
        take->Item = irp;
        if (irp->Cancel || Stopping) {
            status = STATUS_CANCELLED;
            break;
        }
        length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        sent = (ULONG)irp->IoStatus.Information;
        if (sent > length) {
            status = STATUS_INVALID_PARAMETER;  // never resent past its end
            break;
        }
        if (sent == length) {
            status = STATUS_SUCCESS;
            break;
        }
        take->Data = (PUCHAR)irp->AssociatedIrp.SystemBuffer + sent;
        take->Length = length - sent;
        take->Offset = sent;
        status = STATUS_PENDING;
        Transfers -= (Transfers > 1 && HVUSB_ZeroLengthFollows(writer, take->Length)) ? 2 : 1;
    }
    KeReleaseSpinLock(ext->WriteQueue.Lock, irql);
    *Count = n;
    return status;
}

static BOOLEAN HVUSB_NetQueueEmpty(PVOID Context)
{
    return (BOOLEAN)(HVUSB_IrpQueueDepth(&HVUSB_WriterExt(Context)->WriteQueue) == 0);
}

// Writer lock held. A held write goes back to the head of the queue with the bytes the device took: its
// flight ends first, so a write cancelled meanwhile is completed exactly once, by the cancel's sink when the
// cancel is second, else here when the queue refuses it.
static VOID HVUSB_NetPushBack(PVOID Context, PVOID Item, ULONG Transferred)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);
    PIRP irp = (PIRP)Item;

    irp->IoStatus.Information += Transferred;
    irp->IoStatus.Status = STATUS_CANCELLED;    // what the sink completes it with
    if (!HVUSB_IrpQueueEndFlight(&ext->WriteQueue, irp)) {
        return;
    }
    if (HVUSB_IrpQueueInsert(&ext->WriteQueue, irp, TRUE) != STATUS_PENDING) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        HVUSB_ListForCompletion(ext, HvusbKindWrite, irp);
    }
}

// Writer thread: the writes it finished since the last batch go to the completion list together.
static VOID HVUSB_NetFinishedBatch(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);

    HVUSB_ListAllForCompletion(ext, HvusbKindWrite, &ext->Data->FinishedWrites);
}

// Writer thread. The limit of consecutive failed transfers was passed: the transport stops sending, the
// miniport sees the device gone, and the waiting writes are cancelled (after the writes finished before).
static VOID HVUSB_HaltWrites(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_NetFinishedBatch(Ext);
    HVUSB_NetTrace(Ext, 1, "%u bulk-out transfers failed in a row: sending stops", Ext->Data->FailedTransfers);
    HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT, 0);
    WriteRelease(&Ext->RecentStatus[HvusbRecentBulkOut], STATUS_NO_SUCH_DEVICE);
    KeSetEvent(&Ext->Data->Writer.Events[HVUSB_WR_SUSPEND], IO_NO_INCREMENT, FALSE);
    HVUSB_CancelIrpQueue(Ext, &Ext->WriteQueue, HvusbKindWrite, NULL);
}

// Writer thread, no lock held. Counts the transfer against this transport's limit and completes the write
// through the write completion list with the writer's batch, unless a cancel's sink has it. The flight ends
// under the write queue's lock, which is also the write completion list's: a sink lists the write only after
// it is released, so the batch so far, listed under it, keeps its place ahead.
static VOID HVUSB_MultiWriteRequestDone(PVOID Context, PVOID Item, ULONG Transferred, NTSTATUS Status)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);
    PHVUSB_DATA_PATH data = ext->Data;
    PIRP irp = (PIRP)Item;
    BOOLEAN mine;
    KIRQL irql;

    if (!NT_SUCCESS(Status) && Status != STATUS_CANCELLED) {
        if (++data->FailedTransfers > ext->Config.RetriesOnError && !ext->Config.Flag2) {
            data->FailedTransfers = ext->Config.RetriesOnError;
            HVUSB_HaltWrites(ext);
        }
    } else {
        data->FailedTransfers = 0;
    }
    irp->IoStatus.Information += Transferred;
    irp->IoStatus.Status = Status;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    mine = HVUSB_IrpQueueEndFlightLocked(&ext->WriteQueue, irp);
    if (!mine) {
        HVUSB_ListAllForCompletionLocked(ext, HvusbKindWrite, &data->FinishedWrites);
    }
    KeReleaseSpinLock(&ext->WriteLock, irql);
    if (mine) {
        InsertTailList(&data->FinishedWrites, &irp->Tail.Overlay.ListEntry);
    }
}

// Writer thread, no lock held: a run of writes whose transfers all succeeded, each ended as
// HVUSB_MultiWriteRequestDone ends it, the run's flights under one hold of the write queue's lock.
static VOID HVUSB_MultiWriteRunDone(PVOID Context, PVOID* Items, const ULONG* Transferred, ULONG Count)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);
    PHVUSB_DATA_PATH data = ext->Data;
    KIRQL irql;

    data->FailedTransfers = 0;
    KeAcquireSpinLock(&ext->WriteLock, &irql);
    for (ULONG i = 0; i < Count; i++) {
        PIRP irp = (PIRP)Items[i];

        irp->IoStatus.Information += Transferred[i];
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (!HVUSB_IrpQueueEndFlightOntoLocked(&ext->WriteQueue, irp, &data->FinishedWrites)) {
            HVUSB_ListAllForCompletionLocked(ext, HvusbKindWrite, &data->FinishedWrites);
        }
    }
    KeReleaseSpinLock(&ext->WriteLock, irql);
}

static BOOLEAN HVUSB_NetMaySend(PVOID Context)
{
    return HVNET_PresentAndStarted(HVUSB_WriterExt(Context));
}

static BOOLEAN HVUSB_NetLowPower(PVOID Context)
{
    return (BOOLEAN)(ReadUCharAcquire(&HVUSB_WriterExt(Context)->PoweredDown) != 0);
}

static VOID HVUSB_NetOutPipeError(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);

    if (HVNET_PresentAndStarted(ext)) {
        HVUSB_ResetOutPipe(&ext->Usb, 0);
        HVUSB_NetSleepMs(5);
    }
}

static VOID HVUSB_NetAbortOutPipe(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);
    HVUSB_AbortPipe(&ext->Usb, ext->Usb.Pipes.BulkOutPipeIndex, ext->Usb.Pipes.DataInterfaceNumber);
}

// Once a writer pass: the traffic log and the data trace are switched on or off between passes.
static BOOLEAN HVUSB_NetWriterLogging(PVOID Context)
{
    return HVUSB_NetMayRecordData(HVUSB_WriterExt(Context));
}

static VOID HVUSB_NetWriterStarted(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);

    HVUSB_CreateLogFile(ext, TRUE);
    WriteUCharRelease(&ext->Data->WriterAlive, 1);
}

static VOID HVUSB_NetWriterLog(PVOID Context, UCHAR Type, PVOID Data, ULONG Length)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);

    if (!HVUSB_NetMayRecordData(ext)) {
        return;
    }
    if (Type == HVUSB_LOG_TX && Data != NULL) {
        HVUSB_NetDataDump(ext, Data, Length, "SendData");
    }
    HVUSB_NetLogRecord(ext, TRUE, Data, Length, Type);
}

// Once per cleanup, by the writer when its transfers have ended or by the caller without a writer: the
// waiting writes are cancelled and the writer's acknowledgement given.
static VOID HVUSB_FinishWriteCleanup(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_WriterExt(Context);

    if (InterlockedExchange(&ext->Data->WriteCleanupPending, 0) != 1) {
        return;
    }
    HVUSB_CancelIrpQueue(ext, &ext->WriteQueue, HvusbKindWrite, NULL);
    HVUSB_CompleteIrpWhenDone(ext, HVUSB_ACK_WRITE);
}

static VOID HVUSB_NetWriterStopped(PVOID Context)
{
    HVUSB_EndLogFile(HVUSB_WriterExt(Context), TRUE);
    WriteUCharRelease(&HVUSB_WriterExt(Context)->Data->WriterAlive, 0);
    KeMemoryBarrier();                          // see HVUSB_CleanupWrites
    HVUSB_FinishWriteCleanup(Context);
}

// USB 2.0 device and an alternate setting or 512-byte bulk-out packets: a hold only stops sending.
static BOOLEAN HVUSB_IsUsb2DataPath(PVOID Context)
{
    const UCHAR bits = HVUSB_WriterExt(Context)->SpeedBits;
    return (BOOLEAN)(bits == 3 || bits == 5 || bits == 7);
}

// Writes are activity: HVUSB_ResumeOnActivity, skipped while the device is not suspended (the transport's
// wake-if-suspended test) and a run of writes has marked the idle timer already, when it would change
// nothing. TRUE when a suspended device was asked to wake.
static FORCEINLINE BOOLEAN HVNET_ResumeForWrites(PHVNET_DEVICE_EXTENSION Ext)
{
    if (!ReadUCharAcquire(&Ext->IdlePowerDown) && HVUSB_IdleMarkedBusy(&Ext->Usb.Power, HVUSB_BUSY_WRITES)) {
        return FALSE;
    }
    return HVUSB_ResumeOnActivity(&Ext->Usb, NULL, HVUSB_BUSY_WRITES);
}

// Selective suspend: a submission asks a suspended device to wake first; a finished transfer is activity.
static BOOLEAN HVUSB_NetWakeRequested(PVOID Context)
{
    return HVNET_ResumeForWrites(HVUSB_WriterExt(Context));
}

static VOID HVUSB_NetWriteActivity(PVOID Context)
{
    HVUSB_NoteActivity(&HVUSB_WriterExt(Context)->Usb, HVUSB_BUSY_WRITES, FALSE);
}

static const HVUSB_WRITER_POLICY kNetWriterPolicy = {
    HVUSB_NetTakeNext,     HVUSB_NetQueueEmpty, HVUSB_NetPushBack,     HVUSB_MultiWriteRequestDone,
    HVUSB_NetMaySend,      HVUSB_NetWakeRequested, HVUSB_NetLowPower,  HVUSB_NetOutPipeError,
    HVUSB_NetWriterLog,    NULL,                HVUSB_NetAbortOutPipe, NULL,
    HVUSB_NetWriteActivity, HVUSB_NetWriterStarted, HVUSB_NetWriterStopped,
    TRUE,
    HVUSB_IsUsb2DataPath,  HVUSB_FinishWriteCleanup,
    HVUSB_NetFinishedBatch, HVUSB_NetWriterLogging,
    TRUE,                  // a cancel finds a write through its flight (HVUSB_NetWriteStop)
    HVUSB_MultiWriteRunDone,
};

VOID HVUSB_InitWriteSide(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    KeInitializeSpinLock(&data->WriterLock);
    InitializeListHead(&data->FinishedWrites);
    HVUSB_IrpQueueStopInFlight(&Ext->WriteQueue, HVUSB_NetWriteStop);
    HVUSB_InitializeWriter(&data->Writer, &kNetWriterPolicy, Ext, &data->WriterLock);
    Ext->Usb.Data.Writer = &data->Writer;
}

// ---- entry, start and stop

// PASSIVE_LEVEL for a start. Slots are made once, with the first writer.
static NTSTATUS HVUSB_StartNetWriter(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_BULKOUT_WRITER writer = &Ext->Data->Writer;
    NTSTATUS status;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    writer->LowerDevice = Ext->Usb.LowerDevice;
    writer->MaxPacketSize = Ext->Usb.Pipes.BulkOutMaxPacket;
    // The configuration is chosen once, at the transport's start, before any writer: a writer's pipe is the
    // one it starts with (a pipe reset keeps its handle).
    writer->OutPipe = HVUSB_PipeHandle(Ext->Usb.Pipes.InterfaceInfo, Ext->Usb.Pipes.DataInterfaceNumber,
                                       Ext->Usb.Pipes.BulkOutPipeIndex);
    if (writer->SlotCount == 0) {
        HVUSB_AllocateWriterSlots(writer, HVUSB_NET_WRITE_SLOTS, (CCHAR)(Ext->Usb.LowerDevice->StackSize + 1));
    }
    status = HVUSB_StartWriter(writer, HVUSB_MultiWriteThread);
    if (!NT_SUCCESS(status)) {
        HVUSB_NetTrace(Ext, 1, "writer not started: 0x%08X", (unsigned)status);
    }
    return status;
}

// Lock not held, the writer running: the write joins its queue and the writer is woken if it sleeps.
static FORCEINLINE NTSTATUS HVNET_QueueOnRunningWriter(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    const NTSTATUS status = HVUSB_IrpQueueInsert(&Ext->WriteQueue, Irp, FALSE);

    if (status == STATUS_PENDING) {
        HVNET_ResumeForWrites(Ext);
        HVUSB_KickWriterForQueued(&Ext->Data->Writer);
    }
    return status;
}

// The IRP is the writer's item, queued in arrival order without a time-out.
NTSTATUS HVNET_QueueWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    PHVUSB_BULKOUT_WRITER writer = &Ext->Data->Writer;
    NTSTATUS status;

    if (!HVNET_PresentAndStarted(Ext)) {
        return STATUS_DELETE_PENDING;
    }
    if (!HVUSB_WriterRuns(writer)) {
        status = HVUSB_StartNetWriter(Ext);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Irp == NULL) {
        return STATUS_SUCCESS;
    }
    return HVNET_QueueOnRunningWriter(Ext, Irp);
}

// STATUS_PENDING when the write is to be queued, else the status it ends with at once.
static FORCEINLINE NTSTATUS HVNET_AdmitWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    if (!HVNET_PresentAndStarted(Ext) || !ReadUCharAcquire(&Ext->Open)) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadAcquire(&Ext->Outstanding[HvusbKindControl]) < 1) {
        return STATUS_CANCELLED;
    }
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length == 0) {
        return STATUS_SUCCESS;
    }
    return STATUS_PENDING;
}

// A write's hold and count (HVUSB_AcquireRequest and HVUSB_ReleaseRequest, hvusb_device.cpp): a write joins
// or leaves a run that holds the remove lock already by the count alone; the first and the last of a run take
// and give back the run's hold there.
static FORCEINLINE NTSTATUS HVNET_AcquireWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    volatile LONG* count = &Ext->Outstanding[HvusbKindWrite];

    if (!ReadUCharAcquire(&Ext->Removed)) {
        const LONG seen = ReadAcquire(count);
        if (seen > 0 && InterlockedCompareExchange(count, seen + 1, seen) == seen) {
            return STATUS_SUCCESS;
        }
    }
    return HVUSB_AcquireRequest(Ext, HvusbKindWrite, Irp);
}

static FORCEINLINE VOID HVNET_ReleaseWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    volatile LONG* count = &Ext->Outstanding[HvusbKindWrite];
    const LONG seen = ReadAcquire(count);

    if (seen > 1 && InterlockedCompareExchange(count, seen - 1, seen) == seen) {
        return;
    }
    HVUSB_ReleaseRequest(Ext, HvusbKindWrite, Irp);
}

// PASSIVE_LEVEL, the interrupt thread: the write completion list drained as the layer's
// HVUSB_DrainCompletionList drains it (usbdata.h), the writes listed so far taken off in one step: each gives
// back its hold and count and completes, in list order, with no lock held. The writes taken are this thread's
// alone: their chain is followed from the first to the last, each link read before its write completes.
VOID HVNET_DrainWriteCompletions(PHVNET_DEVICE_EXTENSION Ext)
{
    PLIST_ENTRY list = &Ext->CompletionLists[HvusbKindWrite];
    PLIST_ENTRY entry;
    PLIST_ENTRY last;
    KIRQL irql;

    KeAcquireSpinLock(&Ext->WriteLock, &irql);
    if (IsListEmpty(list)) {
        KeReleaseSpinLock(&Ext->WriteLock, irql);
        return;
    }
    entry = list->Flink;
    last = list->Blink;
    InitializeListHead(list);
    KeReleaseSpinLock(&Ext->WriteLock, irql);
    for (;;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        const BOOLEAN more = (BOOLEAN)(entry != last);
        PLIST_ENTRY next = entry->Flink;

        HVNET_ReleaseWrite(Ext, irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (!more) {
            return;
        }
        entry = next;
    }
}

// Lock not held. The queueing step of HVNET_QueueWrite for a write that found the device present and
// started a moment before.
static FORCEINLINE NTSTATUS HVNET_QueueAdmittedWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    if (!HVUSB_WriterRuns(&Ext->Data->Writer)) {
        return HVNET_QueueWrite(Ext, Irp);
    }
    return HVNET_QueueOnRunningWriter(Ext, Irp);
}

// The transport's IRP_MJ_WRITE entry, once a packet. A write the transport cannot send is never reported as
// sent: STATUS_DELETE_PENDING, Information 0; writes need a dispatch-path request outstanding (the miniport
// keeps control reads posted while it runs). A write that ends here gives back its hold before it completes,
// with no bytes where it failed.
NTSTATUS HVNET_DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext;
    NTSTATUS status;

    if (Device == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    ext = HVUSB_Ext(Device);
    Irp->IoStatus.Information = 0;
    status = HVNET_AcquireWrite(ext, Irp);
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    status = HVNET_AdmitWrite(ext, Irp);
    if (status == STATUS_PENDING) {
        status = HVNET_QueueAdmittedWrite(ext, Irp);
        if (status == STATUS_PENDING) {
            return STATUS_PENDING;
        }
    }
    Irp->IoStatus.Status = status;
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
    }
    HVNET_ReleaseWrite(ext, Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// PASSIVE_LEVEL, after the layer's writer stop (usbdata.h): the writes still queued are cancelled.
VOID HVNET_CancelQueuedWrites(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;

    HVUSB_CancelIrpQueue(ext, &ext->WriteQueue, HvusbKindWrite, NULL);
}

// The pending mark is set before the writer is looked at, and the writer clears its mark before it looks at
// the pending one as it leaves, so exactly one of the two finishes the cleanup.
VOID HVUSB_CleanupWrites(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    InterlockedExchange(&data->WriteCleanupPending, 1);
    KeMemoryBarrier();
    if (!ReadUCharAcquire(&data->WriterAlive) || !HVUSB_DrainWriter(&data->Writer)) {
        HVUSB_FinishWriteCleanup(Ext);
    }
}

// Suspend (not acknowledged) and resume of sending; a resume is ignored once the device is going away.
VOID HVUSB_SetWriteState(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Pause)
{
    PHVUSB_BULKOUT_WRITER writer;

    if (Ext->Data == NULL || !HVUSB_WriterRuns(&Ext->Data->Writer)) {
        return;
    }
    writer = &Ext->Data->Writer;
    if (Pause) {
        KeSetEvent(&writer->Events[HVUSB_WR_SUSPEND], IO_NO_INCREMENT, FALSE);
    } else if (!ReadUCharAcquire(&Ext->Removed) && !(HVUSB_State(Ext) & HVUSB_STATE_GOING_AWAY)) {
        HVUSB_ResumeWriter(writer);
    }
}

// Interrupt thread, the layer's speed change (usbdata.h): acted on whatever the adapter's state.
BOOLEAN HVNET_SpeedChangeApplies(PVOID Context, ULONG Downlink, ULONG Uplink)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Downlink);
    UNREFERENCED_PARAMETER(Uplink);
    return TRUE;
}

VOID HVNET_DownlinkChanged(PVOID Context, BOOLEAN Pause)
{
    HVUSB_SetReadState((PHVNET_DEVICE_EXTENSION)Context, Pause);
}

// The writer's transfers in flight are sent again from where they stopped after the release, except on a
// USB 2.0 data path.
VOID HVNET_HoldWriterForUplink(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;
    PHVUSB_BULKOUT_WRITER writer = &ext->Data->Writer;

    if (HVUSB_WriterRuns(writer) && HVUSB_HoldWriter(writer, HVUSB_WRITER_HOLD_MS) == STATUS_TIMEOUT) {
        HVUSB_NetTrace(ext, 2, "writer hold not acknowledged");
    }
}
