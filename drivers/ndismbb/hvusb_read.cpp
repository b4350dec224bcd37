// The transport's receive path: the shared multi-buffer reader keeps a bulk-in transfer in flight on every
// idle record, and the read thread hands each completed record, strictly in record order, to the oldest
// read IRP of the miniport (behind the prepared Ethernet header in IP-only mode). Pause, resume, cleanup and
// terminate reach the read thread by events; pause and resume pass on to the reader and are acknowledged.
#include "hvusb_data.h"

#define HVUSB_READ_PRIORITY 25
#define HVUSB_READ_ACK_SLICE_MS 100
#define HVUSB_READER_PAUSE_MS 0x7FFFFFFF

static PHVNET_DEVICE_EXTENSION HVUSB_ReaderExt(PVOID Context) { return (PHVNET_DEVICE_EXTENSION)Context; }

// ---- the reader's policy (reader thread unless said otherwise)

static BOOLEAN HVUSB_NetMaySubmit(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);
    return (BOOLEAN)(HVNET_PresentAndStarted(ext) && ReadUCharAcquire(&ext->Data->ReadsEnabled) &&
                     ReadUCharAcquire(&ext->DataConnectionUp));
}

// Transfers go to a powered device only: the resume after a power-down (selective suspend too) starts them.
static BOOLEAN HVUSB_NetReaderStaysPaused(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);
    return (BOOLEAN)(!(HVUSB_State(ext) & HVUSB_STATE_PRESENT) || ReadUCharAcquire(&ext->LowPower) ||
                     ReadUCharAcquire(&ext->Suspended));
}

static USBD_PIPE_HANDLE HVUSB_NetBulkInPipe(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);
    return HVUSB_PipeHandle(ext->Usb.Pipes.InterfaceInfo, ext->Usb.Pipes.DataInterfaceNumber, ext->Usb.Pipes.BulkInPipeIndex);
}

// The traffic log and data trace of a finished transfer, and the last failed transfer's status, read by
// HVUSB_IsDeviceGone. Out of line: a transfer that succeeded with neither log nor trace on does none of it.
static DECLSPEC_NOINLINE VOID HVUSB_NetNoteTransfer(PHVNET_DEVICE_EXTENSION Ext, PHVUSB_L2_BUFFER Record,
                                                    NTSTATUS Status)
{
    if (NT_SUCCESS(Status)) {
        HVUSB_NetLogRecord(Ext, FALSE, Record->Data, Record->Length, HVUSB_LOG_RX);
        HVUSB_NetDataDump(Ext, Record->Data, Record->Length, "ReadData");
    } else {
        NTSTATUS logged = Status;
        HVUSB_NetLogRecord(Ext, FALSE, &logged, sizeof(logged), HVUSB_LOG_RX_ERROR);
        WriteRelease(&Ext->RecentStatus[HvusbRecentBulkIn],
                     ((PURB)Record->Urb)->UrbHeader.Status == USBD_STATUS_DEVICE_GONE ? STATUS_NO_SUCH_DEVICE : Status);
    }
}

static VOID HVUSB_NetTransferDone(PVOID Context, PHVUSB_L2_BUFFER Record)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);
    const NTSTATUS status = Record->Irp->IoStatus.Status;

    if (!NT_SUCCESS(status) || HVUSB_NetMayRecordData(ext)) {
        HVUSB_NetNoteTransfer(ext, Record, status);
    }
}

// Below the error limit the reader recovers the pipe itself.
static VOID HVUSB_NetTransferFailed(PVOID Context, NTSTATUS Status)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);

    HVUSB_NetTrace(ext, 2, "bulk-in transfer failed: 0x%08X", (unsigned)Status);
    if (HVNET_PresentAndStarted(ext)) {
        HVUSB_ResetInPipe(&ext->Usb, 0);
        HVUSB_NetSleepMs(5);
    }
}

static BOOLEAN HVUSB_NetDeviceGone(PVOID Context)
{
    return (BOOLEAN)!(HVUSB_State(HVUSB_ReaderExt(Context)) & HVUSB_STATE_PRESENT);
}

// Any IRQL up to DISPATCH_LEVEL.
static VOID HVUSB_NetWakeReadThread(PVOID Context)
{
    KeSetEvent(&HVUSB_ReaderExt(Context)->Data->ReadEvents[HvusbReadL2Completed], IO_NO_INCREMENT, FALSE);
}

// Reader thread, once a run of finished transfers (ActivityOnThread): bus traffic for selective suspend.
static VOID HVUSB_NetReadActivity(PVOID Context)
{
    HVUSB_NoteActivity(&HVUSB_ReaderExt(Context)->Usb, 0, FALSE);
}

static VOID HVUSB_NetReaderStarted(PVOID Context)
{
    HVUSB_CreateLogFile(HVUSB_ReaderExt(Context), FALSE);
}

static VOID HVUSB_NetReaderStopped(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_ReaderExt(Context);

    HVUSB_NetLogRecord(ext, FALSE, NULL, 0, HVUSB_LOG_SUSPEND);
    HVUSB_EndLogFile(ext, FALSE);
}

// Every transfer asks for the whole record (no transfer length): each is one packet.
static const HVUSB_READER_POLICY kNetReaderPolicy = {
    NULL,                    HVUSB_NetMaySubmit,    HVUSB_NetReaderStaysPaused, HVUSB_NetBulkInPipe,
    HVUSB_NetTransferDone,   HVUSB_NetTransferFailed, HVUSB_NetDeviceGone,      HVUSB_NetWakeReadThread,
    HVUSB_NetReadActivity,   HVUSB_NetReaderStarted, HVUSB_NetReaderStopped,
};

VOID HVUSB_InitReadSide(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    HVUSB_InitializeReader(&data->Reader, &kNetReaderPolicy, Ext);
    data->Reader.ErrorLimit = Ext->Config.RetriesOnError + 2;
    data->Reader.ActivityOnThread = 1;
    for (ULONG i = 0; i < HvusbReadEvents; i++) {
        KeInitializeEvent(&data->ReadEvents[i], SynchronizationEvent, FALSE);
        data->ReadWaits[i] = &data->ReadEvents[i];
    }
    KeInitializeEvent(&data->ReadStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&data->ReadExited, NotificationEvent, FALSE);
    KeInitializeEvent(&data->ReadPauseAck, NotificationEvent, FALSE);
    KeInitializeEvent(&data->ReadResumeAck, NotificationEvent, FALSE);
    KeInitializeEvent(&data->ReadGate, SynchronizationEvent, TRUE);
    WriteUCharRelease(&data->DeliveryStopped, 1);
}

// PASSIVE_LEVEL, read gate held: the reader's L2 records. Every record gets a transfer of the maximum pipe
// transfer size, within the record bounds.
static NTSTATUS HVNET_AllocateL2Buffers(PHVNET_DEVICE_EXTENSION Ext)
{
    ULONG size = Ext->Config.MaxPipeTransferSize;

    size = size < HVUSB_L2_RECORD_MIN ? HVUSB_L2_RECORD_MIN : size;
    size = size > HVUSB_L2_RECORD_MAX ? HVUSB_L2_RECORD_MAX : size;
    Ext->Data->Reader.LowerDevice = Ext->Usb.LowerDevice;
    return HVUSB_AllocateL2Records(&Ext->Data->Reader, HVUSB_L2_RECORDS, size,
                                   (CCHAR)(Ext->Usb.LowerDevice->StackSize + 1));
}

// ---- delivery

// Any IRQL up to DISPATCH_LEVEL. Takes the oldest read it can own (one whose cancel is under way stays for
// its cancel routine) and copies the packet into it, behind the Ethernet header when Framed; the read's
// status is returned: STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL or STATUS_INSUFFICIENT_RESOURCES (no data), or
// STATUS_NO_MORE_ENTRIES when no read waits. The read joins Filled, which the caller lists for completion,
// or without one its completion list at once.
static NTSTATUS HVUSB_FillOldestRead(PHVNET_DEVICE_EXTENSION Ext, const UCHAR* Packet, ULONG Length, BOOLEAN Framed,
                                     PLIST_ENTRY Filled)
{
    PIRP irp = HVUSB_IrpQueueTakeFirst(&Ext->ReadQueue, NULL, NULL);
    const ULONG header = Framed ? HVUSB_ETHERNET_HEADER : 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG capacity = 0;
    PUCHAR out;

    if (irp == NULL) {
        return STATUS_NO_MORE_ENTRIES;
    }
    out = HVUSB_ReadDestination(irp, &capacity);
    irp->IoStatus.Information = 0;
    if (out == NULL && capacity != 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (out == NULL || capacity < header || Length > capacity - header) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        if (Framed) {
            const BOOLEAN ipv6 = (BOOLEAN)((Packet[0] >> 4) == 6);
            RtlCopyMemory(out, Ext->IpOnlyHeader, 12);
            out[12] = ipv6 ? 0x86 : 0x08;
            out[13] = ipv6 ? 0xDD : 0x00;
        }
        RtlCopyMemory(out + header, Packet, Length);
        irp->IoStatus.Information = header + Length;
    }
    irp->IoStatus.Status = status;
    if (Filled != NULL) {
        InsertTailList(Filled, &irp->Tail.Overlay.ListEntry);
    } else {
        HVUSB_ListForCompletion(Ext, HvusbKindRead, irp);
    }
    return status;
}

// Read thread. Hands out the record at the read index into a read that joins Filled; FALSE when it stays (no
// read waits, delivery is stopped, or its transfer is not complete yet). A packet that does not fit
// completes that read and waits for the next one; failed, empty and oversized transfers are dropped.
static BOOLEAN HVUSB_ProcessL2Buffer(PHVNET_DEVICE_EXTENSION Ext, PLIST_ENTRY Filled)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    PHVUSB_L2_BUFFER record = HVUSB_CompletedL2Buffer(&data->Reader);
    ULONG length;

    if (record == NULL || ReadUCharAcquire(&data->DeliveryStopped)) {
        return FALSE;
    }
    length = ReadULongNoFence(&record->Length);
    if (NT_SUCCESS(record->Status) && length != 0 && length <= HVUSB_MAX_RX_PACKET) {
        const NTSTATUS status =
            HVUSB_FillOldestRead(Ext, record->Data, length, ReadUCharAcquire(&Ext->IpOnly), Filled);
        if (status == STATUS_NO_MORE_ENTRIES) {
            return FALSE;
        }
        if (status != STATUS_SUCCESS) {
            return TRUE;                        // the record stays for the next read
        }
    } else if (length > HVUSB_MAX_RX_PACKET) {
        HVUSB_NetTrace(Ext, 2, "received packet of %u bytes dropped", length);
    }
    HVUSB_ReleaseL2Buffer(&data->Reader);
    if (!(HVUSB_State(Ext) & HVUSB_STATE_PRESENT)) {
        WriteUCharRelease(&data->DeliveryStopped, 1);
    }
    return TRUE;
}

NTSTATUS HVUSB_LoopbackPacket(PDEVICE_OBJECT Device, PVOID Packet, ULONG Length)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    NTSTATUS status;

    if (Packet == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    status = HVUSB_FillOldestRead(ext, (const UCHAR*)Packet, Length, FALSE, NULL);
    if (status == STATUS_NO_MORE_ENTRIES) {
        HVUSB_NetTrace(ext, 2, "loopback packet of %u bytes dropped: no read waits", Length);
        status = STATUS_SUCCESS;
    }
    return status;
}

// ---- cleanup

// Once per cleanup, by the read thread or, without one, by the caller: the waiting reads and control reads
// are cancelled and the read side acknowledges. The dispatch thread is asked to cancel its own control
// requests but not waited for: it may itself be waiting for this thread's pause acknowledgement.
static VOID HVUSB_FinishReadCleanup(PHVNET_DEVICE_EXTENSION Ext)
{
    if (InterlockedExchange(&Ext->Data->ReadCleanupPending, 0) != 1) {
        return;
    }
    HVUSB_CancelIrpQueue(Ext, &Ext->ReadQueue, HvusbKindRead, NULL);
    HVUSB_CancelIrpQueue(Ext, &Ext->ControlReadQueue, HvusbKindControl, NULL);
    KeSetEvent(&Ext->DispatchEvents[HvusbDispatchCancelControl], IO_NO_INCREMENT, FALSE);
    HVUSB_CompleteIrpWhenDone(Ext, HVUSB_ACK_READ | HVUSB_ACK_READ_DRAINED);
}

// The pending mark is set before the thread is looked at, and the thread clears its mark before it looks at
// the pending one as it leaves, so exactly one of the two finishes the cleanup.
VOID HVUSB_CleanupReads(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    InterlockedExchange(&data->ReadCleanupPending, 1);
    KeMemoryBarrier();
    if (ReadUCharAcquire(&data->ReadRuns)) {
        KeSetEvent(&data->ReadEvents[HvusbReadCleanup], IO_NO_INCREMENT, FALSE);
    } else {
        HVUSB_FinishReadCleanup(Ext);
    }
}

// ---- the read thread

// FALSE when the thread ends.
static BOOLEAN HVUSB_OnReadEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Index)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    switch (Index) {
    case HvusbReadTerminate:
        WriteUCharRelease(&data->Terminating, 1);
        WriteUCharRelease(&data->DeliveryStopped, 1);
        return FALSE;
    case HvusbReadQueued:
        HVUSB_KickBulkInReader(&data->Reader);
        break;
    case HvusbReadCleanup:
        HVUSB_FinishReadCleanup(Ext);
        break;
    case HvusbReadPause:
        WriteUCharRelease(&data->DeliveryStopped, 1);
        HVUSB_PauseBulkInReader(&data->Reader, HVUSB_READER_PAUSE_MS);
        // A packet of an ended connection reaches no later one: what the records hold goes with it.
        if (!ReadUCharAcquire(&Ext->DataConnectionUp)) {
            HVUSB_FlushBulkInReader(&data->Reader);
        }
        KeSetEvent(&data->ReadPauseAck, IO_NO_INCREMENT, FALSE);
        break;
    case HvusbReadResume:
        // Delivery opens again only for a connection: a speed change or a power resume while the miniport
        // keeps the reads paused delivers nothing.
        if (!ReadUCharAcquire(&Ext->Removed) && ReadUCharAcquire(&Ext->DataConnectionUp)) {
            WriteUCharRelease(&data->DeliveryStopped, 0);
        }
        WriteRelease(&Ext->RecentStatus[HvusbRecentBulkIn], STATUS_SUCCESS);
        HVUSB_ResumeBulkInReader(&data->Reader);
        KeSetEvent(&data->ReadResumeAck, IO_NO_INCREMENT, FALSE);
        break;
    default:                                    // kick, a record completed: delivery follows
        break;
    }
    return TRUE;
}

static VOID HVUSB_MultiReadThread(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;
    PHVUSB_DATA_PATH data = ext->Data;
    KWAIT_BLOCK waitBlocks[HvusbReadEvents];
    LIST_ENTRY filled;
    BOOLEAN running;

    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_READ_PRIORITY);
    HVUSB_ResetL2Ring(&data->Reader);
    WriteUCharRelease(&data->DeliveryStopped, 0);
    data->ReadStartStatus = HVUSB_StartBulkInReader(&data->Reader);
    running = (BOOLEAN)NT_SUCCESS(data->ReadStartStatus);
    KeSetEvent(&data->ReadStarted, IO_NO_INCREMENT, FALSE);
    InitializeListHead(&filled);
    while (running) {
        // The run's reads, in record order, join the completion list together: the interrupt thread is
        // woken once for them, before this thread waits or acts on an event.
        while (HVUSB_ProcessL2Buffer(ext, &filled)) {
        }
        HVUSB_ListAllForCompletion(ext, HvusbKindRead, &filled);
        NTSTATUS wait = KeWaitForMultipleObjects(HvusbReadEvents, data->ReadWaits, WaitAny, Executive, KernelMode,
                                                 FALSE, NULL, waitBlocks);
        running = HVUSB_OnReadEvent(ext, (ULONG)(wait - STATUS_WAIT_0));
    }
    HVUSB_StopBulkInReader(&data->Reader);
    HVUSB_CancelIrpQueue(ext, &ext->ReadQueue, HvusbKindRead, NULL);
    HVUSB_ResetL2Ring(&data->Reader);
    WriteUCharRelease(&data->ReadRuns, 0);
    KeMemoryBarrier();                          // see HVUSB_CleanupReads
    HVUSB_FinishReadCleanup(ext);
    WriteUCharRelease(&data->Terminating, 0);
    KeSetEvent(&data->ReadExited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL, read gate held. Waits for the thread object and lets it go.
static VOID HVUSB_JoinReadThread(PHVUSB_DATA_PATH Data)
{
    HVUSB_JoinThread(&Data->ReadThread, &Data->ReadThreadHandle, &Data->ReadExited);
}

// PASSIVE_LEVEL. Starts the read thread once; a caller that finds a start or a stop under way waits for it.
// Out of line: a read that finds the thread running, once a packet, keeps a small frame.
static DECLSPEC_NOINLINE NTSTATUS HVUSB_StartReadThreadOnce(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    NTSTATUS status = STATUS_SUCCESS;

    KeWaitForSingleObject(&data->ReadGate, Executive, KernelMode, FALSE, NULL);
    if (ReadUCharAcquire(&data->ReadRuns)) {
        goto Exit;
    }
    status = HVNET_AllocateL2Buffers(Ext);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    KeClearEvent(&data->ReadStarted);
    KeClearEvent(&data->ReadExited);
    for (ULONG i = 0; i < HvusbReadEvents; i++) {
        KeClearEvent(&data->ReadEvents[i]);
    }
    WriteUCharRelease(&data->ReadRuns, 1);
    status = HVUSB_CreateThread(HVUSB_MultiReadThread, Ext, &data->ReadStarted, NULL, &data->ReadThread,
                                &data->ReadThreadHandle);
    if (!NT_SUCCESS(status)) {
        WriteUCharRelease(&data->ReadRuns, 0);
        goto Exit;
    }
    status = data->ReadStartStatus;
    if (!NT_SUCCESS(status)) {
        HVUSB_JoinReadThread(data);
    }

Exit:
    KeSetEvent(&data->ReadGate, IO_NO_INCREMENT, FALSE);
    return status;
}

// Starts the read thread when there is none and the device can read, then queues the read (if any).
static NTSTATUS HVUSB_StartAndQueueRead(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    NTSTATUS status;

    if (!ReadUCharAcquire(&data->ReadRuns) && HVNET_PresentAndStarted(Ext)) {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
            return STATUS_UNSUCCESSFUL;
        }
        status = HVUSB_StartReadThreadOnce(Ext);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Irp == NULL) {
        return STATUS_SUCCESS;
    }
    status = HVUSB_IrpQueueInsert(&Ext->ReadQueue, Irp, FALSE);
    if (status == STATUS_PENDING) {
        KeSetEvent(&data->ReadEvents[HvusbReadQueued], IO_NO_INCREMENT, FALSE);
    }
    return status;
}

// The transport's read, let in: queued for the read thread, which starts with the first read. Inline in the
// read entry below, as it runs once a packet.
static FORCEINLINE NTSTATUS HVNET_ServeRead(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    if (!ReadUCharAcquire(&Ext->Open) && !HVNET_PresentAndStarted(Ext)) {
        return STATUS_DELETE_PENDING;
    }
    if (ReadUCharAcquire(&Ext->Data->Terminating)) {
        return STATUS_CANCELLED;
    }
    return HVUSB_StartAndQueueRead(Ext, Irp);
}

// The transport's IRP_MJ_READ entry: a read is let in, served or kept; one that ends here gives back its hold
// before it completes, with no bytes.
NTSTATUS HVNET_DispatchRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext;
    NTSTATUS status;

    if (Device == NULL) {
        return HVUSB_CompleteDataRequest(Irp, STATUS_DELETE_PENDING);
    }
    ext = HVUSB_Ext(Device);
    Irp->IoStatus.Information = 0;
    status = HVUSB_AcquireRequest(ext, HvusbKindRead, Irp);
    if (!NT_SUCCESS(status)) {
        return HVUSB_CompleteDataRequest(Irp, status);
    }
    status = HVNET_ServeRead(ext, Irp);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    HVUSB_ReleaseRequest(ext, HvusbKindRead, Irp);
    return HVUSB_CompleteDataRequest(Irp, status);
}

NTSTATUS HVUSB_StartReads(PHVNET_DEVICE_EXTENSION Ext)
{
    return HVUSB_StartAndQueueRead(Ext, NULL);
}

// Above PASSIVE_LEVEL, HVNET_TerminateReadThread: the thread is only told.
VOID HVNET_TellReadThreadToEnd(PHVNET_DEVICE_EXTENSION Ext)
{
    KeSetEvent(&Ext->Data->ReadEvents[HvusbReadTerminate], IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL, HVNET_TerminateReadThread. A second caller waits for the first stop.
NTSTATUS HVNET_EndReadThread(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    KeWaitForSingleObject(&data->ReadGate, Executive, KernelMode, FALSE, NULL);
    if (data->ReadThread != NULL || data->ReadThreadHandle != NULL) {
        KeSetEvent(&data->ReadEvents[HvusbReadTerminate], IO_NO_INCREMENT, FALSE);
        HVUSB_JoinReadThread(data);
    }
    KeSetEvent(&data->ReadGate, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

// A pause stops delivery and the reader, a resume restarts both (unless the device was removed); each is
// acknowledged through the read thread, awaited in 100 ms slices while the thread exists. The reader
// submits only while reads are enabled and the miniport's data connection is up (its own flag, which only
// its enable and pause change), so a power resume or a speed change while the miniport keeps the reads
// paused puts no transfer in flight.
VOID HVUSB_SetReadState(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Pause)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    LARGE_INTEGER slice;
    PKEVENT ack;

    if (data == NULL) {
        return;
    }
    if (!Pause && (ReadUCharAcquire(&Ext->Removed) || (HVUSB_State(Ext) & HVUSB_STATE_GOING_AWAY))) {
        return;
    }
    WriteUCharRelease(&data->ReadsEnabled, Pause ? 0 : 1);
    if (!ReadUCharAcquire(&data->ReadRuns)) {
        return;
    }
    ack = Pause ? &data->ReadPauseAck : &data->ReadResumeAck;
    KeClearEvent(ack);
    KeSetEvent(&data->ReadEvents[Pause ? HvusbReadPause : HvusbReadResume], IO_NO_INCREMENT, FALSE);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return;
    }
    slice.QuadPart = -(LONGLONG)HVUSB_READ_ACK_SLICE_MS * 10000;
    while (ReadUCharAcquire(&data->ReadRuns) &&
           KeWaitForSingleObject(ack, Executive, KernelMode, FALSE, &slice) == STATUS_TIMEOUT) {
    }
}
