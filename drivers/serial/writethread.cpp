// The port's writer: the shared multi-buffer writer with the serial driver's policy (write requests, the
// write queue, their completion callback, the Tx log, the pipe recovery through the dispatch thread), or
// the single writer, which sends one piece of the write unit at a time, applies the device's two-byte
// framing and can retry a failed piece once. Both run on the writer's events (hvusb_writer.h).
#include "hvusb.h"

#define HVUSB_WRITER_PRIORITY       25
#define HVUSB_SUSPEND_ACK_MS        5000
#define HVUSB_RECOVERY_PAUSE_100NS  (-50LL * 10000)
#define HVUSB_RESET_PAUSE_100NS     (-5LL * 10000)

static PHVSER_PORT_EXTENSION HVUSB_WriterPort(PVOID Context)
{
    return (PHVSER_PORT_EXTENSION)Context;
}

// WriteLock held. Takes the head request; a flush, an expired request or any request while stopping is
// finished at once. A flush waits at the head until every write before it has gone and completed.
static NTSTATUS HVUSB_TakeHeadWrite(PHVSER_PORT_EXTENSION Port, BOOLEAN Stopping, PHVUSB_IO_REQUEST* Taken)
{
    PHVUSB_IO_REQUEST request = Port->WriteQueue;

    if (request == NULL || (request->Flush && Port->WritesTaken != 0)) {
        return STATUS_NO_MORE_ENTRIES;
    }
    Port->WriteQueue = request->Chain;
    request->Chain = NULL;
    request->Taken = 1;
    Port->WritesTaken++;
    *Taken = request;
    if (request->Flush) {
        return STATUS_SUCCESS;
    }
    if (request->TimedOut) {
        return HVUSB_ExpiredWriteStatus(request);
    }
    return Stopping ? STATUS_CANCELLED : STATUS_PENDING;
}

// One request a run.
static NTSTATUS HVUSB_SerialTakeNext(PVOID Context, BOOLEAN Stopping, ULONG Transfers, PHVUSB_WRITE_TAKE Takes,
                                     PULONG Count)
{
    PHVUSB_IO_REQUEST request = NULL;
    NTSTATUS status = HVUSB_TakeHeadWrite(HVUSB_WriterPort(Context), Stopping, &request);

    UNREFERENCED_PARAMETER(Transfers);
    *Count = status == STATUS_NO_MORE_ENTRIES ? 0 : 1;
    Takes->Item = request;
    if (status == STATUS_PENDING) {
        Takes->Data = request->Data + request->Transferred;
        Takes->Length = request->Length - request->Transferred;
        Takes->Offset = request->Transferred;
    }
    return status;
}

static BOOLEAN HVUSB_SerialQueueEmpty(PVOID Context)
{
    return HVUSB_WriterPort(Context)->WriteQueue == NULL;
}

// WriteLock held.
static VOID HVUSB_AddWritten(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, ULONG Transferred)
{
    Request->Transferred += Transferred;
    if (Transferred != 0) {
        Port->TxSentSinceEmpty = 1;
    }
    if (Port->Statistics != NULL) {
        Port->Statistics->TransmittedCount += Transferred;
    }
}

static VOID HVUSB_SerialPushBack(PVOID Context, PVOID Item, ULONG Transferred)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);
    PHVUSB_IO_REQUEST request = (PHVUSB_IO_REQUEST)Item;

    HVUSB_AddWritten(port, request, Transferred);
    request->Chain = port->WriteQueue;
    port->WriteQueue = request;
    port->WritesTaken--;
}

// PASSIVE_LEVEL, WriteLock not held: a taken request is finished and goes back to the free list. A
// transfer cancelled (or any transfer once the device is gone) reports the request's expiry or cancel.
VOID HVUSB_FinishTakenWrite(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, ULONG Transferred,
                            NTSTATUS Status)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    HVUSB_AddWritten(Port, Request, Transferred);
    if (Status == STATUS_CANCELLED || ReadUCharAcquire(&Port->DeviceGone)) {
        Status = Request->TimedOut ? HVUSB_ExpiredWriteStatus(Request) : STATUS_CANCELLED;
    }
    Request->Status = Status;
    Port->WritesTaken--;
    HVUSB_WriteRequestDone(Request, HVUSB_DONE_WRITTEN, FALSE);
    HVUSB_FreeWriteRequest(Port, Request);
    KeReleaseSpinLock(&Port->WriteLock, irql);
    HVUSB_NoteActivity(&Port->Usb, 0, 0, 0);
}

static VOID HVUSB_SerialFinish(PVOID Context, PVOID Item, ULONG Transferred, NTSTATUS Status)
{
    HVUSB_FinishTakenWrite(HVUSB_WriterPort(Context), (PHVUSB_IO_REQUEST)Item, Transferred, Status);
}

static BOOLEAN HVUSB_SerialMaySend(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);
    return HVUSB_StateStarted(HVUSB_PortState(port)) && !ReadUCharAcquire(&port->DeviceGone);
}

static BOOLEAN HVUSB_SerialWakeRequested(PVOID Context)
{
    return HVUSB_ResumeOnActivity(&HVUSB_WriterPort(Context)->Usb, NULL, 0, 0);
}

static BOOLEAN HVUSB_SerialLowPower(PVOID Context)
{
    return ReadUCharAcquire(&HVUSB_WriterPort(Context)->LowPower) != 0;
}

// The dispatch thread suspends the writer, resets the bulk-out pipe and resumes it.
static VOID HVUSB_SerialDeviceError(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);

    if (port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[port->ThreadSlot].WriteRecoveryEvent, IO_NO_INCREMENT, FALSE);
    }
    HVUSB_Sleep(port, HVUSB_RECOVERY_PAUSE_100NS);
}

static VOID HVUSB_SerialLog(PVOID Context, UCHAR Type, PVOID Data, ULONG Length)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);

    if (Type == HVUSB_LOG_TX && Data != NULL) {
        HVUSB_TraceDataDump(Data, 128, Length, "IoCallDriver TxData", port, 0);
    }
    HVUSB_WriteLogRecord(port, port->TxLogFile, Data, Length, Type);
}

static VOID HVUSB_SerialPurge(PVOID Context)
{
    HVUSB_PurgeMarkedWrites(HVUSB_WriterPort(Context));
}

static VOID HVUSB_SerialAbortPipe(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);
    HVUSB_AbortPipe(&port->Usb, port->Usb.Pipes.BulkOutPipeIndex, port->Usb.Pipes.DataInterfaceNumber);
}

static USBD_PIPE_HANDLE HVUSB_SerialOutPipe(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);
    PUSBD_INTERFACE_INFORMATION info = port->Usb.Pipes.InterfaceInfo[port->Usb.Pipes.DataInterfaceNumber];

    if (info == NULL || port->Usb.Pipes.BulkOutPipeIndex == 0xFF) {
        return NULL;
    }
    return info->Pipes[port->Usb.Pipes.BulkOutPipeIndex].PipeHandle;
}

static VOID HVUSB_SerialActivity(PVOID Context)
{
    HVUSB_NoteActivity(&HVUSB_WriterPort(Context)->Usb, 0, 0, 0);
}

static VOID HVUSB_SerialWriterStarted(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);

    if (port->TrafficLogging) {
        HVSER_CreateLogFile(port, 0);
    }
}

static VOID HVUSB_SerialWriterStopped(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_WriterPort(Context);

    HVUSB_WriteLogRecord(port, port->TxLogFile, NULL, 0, HVUSB_LOG_END);
    if (port->TxLogFile != NULL) {
        ZwClose(port->TxLogFile);
        port->TxLogFile = NULL;
    }
}

const HVUSB_WRITER_POLICY kSerialWriterPolicy = {
    HVUSB_SerialTakeNext,   HVUSB_SerialQueueEmpty,    HVUSB_SerialPushBack, HVUSB_SerialFinish,
    HVUSB_SerialMaySend,    HVUSB_SerialWakeRequested, HVUSB_SerialLowPower, HVUSB_SerialDeviceError,
    HVUSB_SerialLog,        HVUSB_SerialPurge,         HVUSB_SerialAbortPipe, HVUSB_SerialOutPipe,
    HVUSB_SerialActivity,   HVUSB_SerialWriterStarted, HVUSB_SerialWriterStopped,
    FALSE,                  NULL,                      NULL,
    NULL,                   NULL,                      FALSE,
    NULL,
};

// WriteLock held. The request carrying Irp that a writer has on the bus (or finished, not yet handled).
PHVUSB_IO_REQUEST HVUSB_FindWrittenRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    for (ULONG i = 0; i < Port->Writer.SlotCount; i++) {
        PHVUSB_IO_REQUEST request = (PHVUSB_IO_REQUEST)Port->Writer.Slots[i].Item;
        if (Port->Writer.Slots[i].State != HVUSB_SLOT_FREE && request != NULL && request->Irp == Irp) {
            return request;
        }
    }
    if (Port->CurrentWrite != NULL && Port->CurrentWrite->Irp == Irp) {
        return Port->CurrentWrite;
    }
    // Its slot released, its finish not yet begun: the writer is about to finish it.
    if (Port->Writer.Finishing != NULL && ((PHVUSB_IO_REQUEST)Port->Writer.Finishing)->Irp == Irp) {
        return (PHVUSB_IO_REQUEST)Port->Writer.Finishing;
    }
    return NULL;
}

//
// Single writer
//

typedef struct _HVUSB_SINGLE_WRITER {
    PHVSER_PORT_EXTENSION Port;
    PHVUSB_BULKOUT_WRITER Writer;
    PIRP Irp;
    PVOID Urb;
    ULONG Piece;                                // bytes of the piece on the bus
    BOOLEAN Retried;
    BOOLEAN Stop;
} HVUSB_SINGLE_WRITER, *PHVUSB_SINGLE_WRITER;

// Framed size of Length data bytes: every pair behind 0xFF 0xFF; 0 when it does not fit in 32 bits.
ULONG HVSER_FramedLength(ULONG Length)
{
    const ULONGLONG framed = 2ull * Length + (Length & 1);
    return framed + 2 > 0xFFFFFFFFull ? 0 : (ULONG)framed;
}

// Data bytes carried by the first Framed bytes of a framed request.
ULONG HVSER_FramedDataBytes(ULONG Framed)
{
    const ULONG rest = Framed % 4;
    return (Framed / 4) * 2 + (rest > 2 ? rest - 2 : 0);
}

// Fills the framing buffer with Request's data; FALSE when the buffer cannot hold it.
static BOOLEAN HVUSB_FrameRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request)
{
    const ULONG framed = HVSER_FramedLength(Request->Length);
    const ULONG size = framed + 2;

    if (framed == 0) {
        return FALSE;
    }
    if (Port->TxStagingBufferSize < size) {
        if (Port->TxStagingBuffer != NULL) {
            ExFreePoolWithTag(Port->TxStagingBuffer, HVUSB_POOL_TAG);
        }
        Port->TxStagingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, HVUSB_POOL_TAG);
        Port->TxStagingBufferSize = Port->TxStagingBuffer != NULL ? size : 0;
        if (Port->TxStagingBuffer == NULL) {
            return FALSE;
        }
        RtlFillMemory(Port->TxStagingBuffer, size, 0xFF);
    }
    for (ULONG i = 0; i < Request->Length; i++) {
        Port->TxStagingBuffer[(i / 2) * 4 + 2 + (i % 2)] = Request->Data[i];
    }
    Request->TransferPointer = Port->TxStagingBuffer;
    Request->BytesLeft = framed;
    return TRUE;
}

static VOID HVUSB_SendPiece(PHVUSB_SINGLE_WRITER Single, UCHAR LogType)
{
    PHVSER_PORT_EXTENSION port = Single->Port;
    PHVUSB_IO_REQUEST request = port->CurrentWrite;

    HVUSB_SerialLog(port, LogType, request->TransferPointer, Single->Piece);
    HVUSB_BuildOutTransfer(Single->Irp, Single->Urb, HVUSB_SerialOutPipe(port), request->TransferPointer,
                           Single->Piece, HVUSB_WriteIrpDone, Single->Writer);
    WriteUCharRelease(&Single->Writer->InFlight, 1);
    IoCallDriver(port->Usb.LowerDevice, Single->Irp);
}

// The next piece of the current request goes out; FALSE when nothing is to go now.
static BOOLEAN HVUSB_TakeAndSend(PHVUSB_SINGLE_WRITER Single)
{
    PHVSER_PORT_EXTENSION port = Single->Port;
    PHVUSB_IO_REQUEST request = NULL;
    NTSTATUS status;
    KIRQL irql;

    if (ReadUCharAcquire(&Single->Writer->Paused) || !HVUSB_SerialMaySend(port)) {
        return FALSE;
    }
    KeAcquireSpinLock(&port->WriteLock, &irql);
    const BOOLEAN queued = port->WriteQueue != NULL;
    KeReleaseSpinLock(&port->WriteLock, irql);
    // Only data to send is activity: an idle writer leaves selective suspend alone.
    if (!queued || (!Single->Stop && HVUSB_SerialWakeRequested(port))) {
        return FALSE;
    }
    KeAcquireSpinLock(&port->WriteLock, &irql);
    status = HVUSB_TakeHeadWrite(port, Single->Stop, &request);
    port->CurrentWrite = status == STATUS_PENDING ? request : NULL;
    KeReleaseSpinLock(&port->WriteLock, irql);
    if (status == STATUS_NO_MORE_ENTRIES) {
        return FALSE;
    }
    if (status == STATUS_PENDING && request->TransferPointer == NULL) {
        if (port->BtstMode) {
            status = HVUSB_FrameRequest(port, request) ? STATUS_PENDING : STATUS_INSUFFICIENT_RESOURCES;
        } else {
            request->TransferPointer = request->Data;
            request->BytesLeft = request->Length;
        }
    }
    if (status != STATUS_PENDING) {
        KeAcquireSpinLock(&port->WriteLock, &irql);
        port->CurrentWrite = NULL;
        KeReleaseSpinLock(&port->WriteLock, irql);
        HVUSB_FinishTakenWrite(port, request, 0, status);
        return TRUE;
    }
    Single->Piece = request->BytesLeft < port->WriteUnit ? request->BytesLeft : port->WriteUnit;
    HVUSB_SendPiece(Single, HVUSB_LOG_TX);
    return FALSE;
}

// WriteLock held. The device took Taken more bytes of the current piece: they are never sent again.
static VOID HVUSB_PieceTaken(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, ULONG Taken)
{
    const ULONG before = Request->Transferred;

    Request->BytesLeft -= Taken;
    Request->TransferPointer += Taken;
    if (Port->BtstMode) {
        HVUSB_AddWritten(Port, Request, HVSER_FramedDataBytes(HVSER_FramedLength(Request->Length) -
                                                              Request->BytesLeft) - before);
    } else {
        HVUSB_AddWritten(Port, Request, Taken);
    }
}

// The piece on the bus ended: the next piece follows, the rest of a failed piece is retried once, or the
// request finishes. A piece whose request expired or was cancelled, or that the writer cancelled itself
// (suspend, exit), is never retried.
static VOID HVUSB_PieceDone(PHVUSB_SINGLE_WRITER Single)
{
    PHVSER_PORT_EXTENSION port = Single->Port;
    PHVUSB_IO_REQUEST request = port->CurrentWrite;
    NTSTATUS status = Single->Irp->IoStatus.Status;
    const ULONG n = HVUSB_OutTransferred(Single->Urb, Single->Piece);
    KIRQL irql;

    WriteUCharRelease(&Single->Writer->InFlight, 0);
    if (status != STATUS_SUCCESS) {
        HVUSB_SerialLog(port, HVUSB_LOG_TX_ERROR, &status, sizeof(status));
    }
    if (status == STATUS_SUCCESS && n == 0 && Single->Piece != 0) {
        status = STATUS_DEVICE_DATA_ERROR;      // no progress: never resent for ever
    }
    KeAcquireSpinLock(&port->WriteLock, &irql);
    HVUSB_PieceTaken(port, request, n);
    if (status != STATUS_SUCCESS && status != STATUS_CANCELLED && port->RetryFailedWrite && !Single->Retried &&
        n < Single->Piece && !request->TimedOut && !ReadUCharAcquire(&Single->Writer->Paused) && !Single->Stop) {
        Single->Retried = TRUE;
        Single->Piece -= n;
        KeReleaseSpinLock(&port->WriteLock, irql);
        HVUSB_SendPiece(Single, HVUSB_LOG_TX_RETRY);
        return;
    }
    Single->Retried = FALSE;
    port->CurrentWrite = NULL;
    if (status == STATUS_SUCCESS && request->BytesLeft != 0) {
        if (!request->TimedOut) {
            request->Chain = port->WriteQueue;
            port->WriteQueue = request;
            port->WritesTaken--;
            KeReleaseSpinLock(&port->WriteLock, irql);
            return;
        }
        status = HVUSB_ExpiredWriteStatus(request);    // expired between pieces: not all of it went
    }
    KeReleaseSpinLock(&port->WriteLock, irql);
    if (HVUSB_IsDeviceError(status) && HVUSB_SerialMaySend(port)) {
        HVUSB_ResetOutPipe(&port->Usb, 1);
        HVUSB_Sleep(port, HVUSB_RESET_PAUSE_100NS);
    }
    HVUSB_FinishTakenWrite(port, request, 0, status);
}

// Completion routine of the single writer's transfer, up to DISPATCH_LEVEL.
NTSTATUS HVUSB_WriteIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_BULKOUT_WRITER writer = (PHVUSB_BULKOUT_WRITER)Context;

    KeSetEvent(&writer->Events[HVUSB_WR_TRANSFER_DONE], IO_NO_INCREMENT, FALSE);
    HVUSB_SerialActivity(writer->Context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID HVUSB_CancelPiece(PHVUSB_SINGLE_WRITER Single)
{
    if (ReadUCharAcquire(&Single->Writer->InFlight)) {
        IoCancelIrp(Single->Irp);
    }
}

static VOID HVUSB_ServeSingleEntry(PHVUSB_SINGLE_WRITER Single, ULONG Entry)
{
    PHVUSB_BULKOUT_WRITER writer = Single->Writer;
    PHVSER_PORT_EXTENSION port = Single->Port;
    BOOLEAN expired;
    KIRQL irql;

    switch (Entry) {
    case HVUSB_WR_EXIT:
        HVUSB_SerialLog(port, HVUSB_LOG_SUSPEND, NULL, 0);
        Single->Stop = TRUE;
        HVUSB_CancelPiece(Single);
        break;
    case HVUSB_WR_TRANSFER_DONE:
        HVUSB_PieceDone(Single);
        break;
    case HVUSB_WR_CANCEL:
        KeAcquireSpinLock(&port->WriteLock, &irql);
        expired = port->CurrentWrite != NULL && port->CurrentWrite->TimedOut;
        KeReleaseSpinLock(&port->WriteLock, irql);
        if (expired) {
            HVUSB_CancelPiece(Single);
        }
        break;
    case HVUSB_WR_PURGE:
        HVUSB_PurgeMarkedWrites(port);
        break;
    case HVUSB_WR_SUSPEND:
        WriteUCharRelease(&writer->Paused, 1);
        HVUSB_CancelPiece(Single);
        KeSetEvent(&writer->SuspendAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case HVUSB_WR_RESUME:
        WriteUCharRelease(&writer->Paused, HVUSB_SerialLowPower(port) ? 1 : 0);
        break;
    default:                                    // new request; a hold or release is not the single writer's
        break;
    }
}

VOID HVUSB_WriteThread(PVOID Context)
{
    PHVUSB_BULKOUT_WRITER writer = (PHVUSB_BULKOUT_WRITER)Context;
    HVUSB_SINGLE_WRITER single = {};
    KWAIT_BLOCK waitBlocks[HVUSB_WR_FIXED_COUNT];

    single.Writer = writer;
    single.Port = HVUSB_WriterPort(writer->Context);
    single.Urb = ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), HVUSB_POOL_TAG);
    single.Irp = single.Urb != NULL ? IoAllocateIrp(single.Port->Usb.Self->StackSize, FALSE) : NULL;
    if (single.Irp == NULL) {
        if (single.Urb != NULL) {
            ExFreePoolWithTag(single.Urb, HVUSB_POOL_TAG);
        }
        HVUSB_WriterStartFailed(writer);
        return;
    }
    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_WRITER_PRIORITY);
    HVUSB_SerialWriterStarted(single.Port);
    WriteUCharRelease(&writer->InFlight, 0);
    WriteUCharRelease(&writer->Paused, HVUSB_SerialLowPower(single.Port) ? 1 : 0);
    KeSetEvent(&writer->StartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;) {
        while (!ReadUCharAcquire(&writer->InFlight) && HVUSB_TakeAndSend(&single)) {
        }
        if (single.Stop && !ReadUCharAcquire(&writer->InFlight)) {
            break;
        }
        NTSTATUS wait = KeWaitForMultipleObjects(HVUSB_WR_FIXED_COUNT, writer->WaitTable, WaitAny, Executive,
                                                 KernelMode, FALSE, NULL, waitBlocks);
        HVUSB_ServeSingleEntry(&single, (ULONG)(wait - STATUS_WAIT_0));
    }

    IoFreeIrp(single.Irp);
    ExFreePoolWithTag(single.Urb, HVUSB_POOL_TAG);
    WriteUCharRelease(&writer->Paused, 0);
    HVUSB_SerialWriterStopped(single.Port);
    KeSetEvent(&writer->ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

//
// Start, stop, suspend, slots
//

NTSTATUS HVUSB_StartWriteThread(PHVSER_PORT_EXTENSION Port)
{
    PAGED_CODE();
    Port->Writer.LowerDevice = Port->Usb.LowerDevice;
    Port->Writer.MaxPacketSize = Port->Usb.Pipes.BulkOutMaxPacket;
    return HVUSB_StartWriter(&Port->Writer, Port->MultiWrite ? HVUSB_MultiWriteThread : HVUSB_WriteThread);
}

// The layer's writer stop (usbdata.h) names its reason in the trace first.
VOID HVSER_TraceWriterStop(PVOID Context, ULONG Reason)
{
    HVUSB_Trace((PHVSER_PORT_EXTENSION)Context, 3, "writer stop (%u)", (unsigned)Reason);
}

NTSTATUS HVUSB_SuspendWriteThread(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_SuspendWriter(&Port->Writer, HVUSB_SUSPEND_ACK_MS);
}

// AddDevice: the eight slots, once per port device (a resident port used again keeps its slots).
NTSTATUS HVUSB_AllocateWriteSlots(PHVSER_PORT_EXTENSION Port)
{
    if (Port->Writer.SlotCount != 0) {
        return STATUS_SUCCESS;
    }
    return HVUSB_AllocateWriterSlots(&Port->Writer, HVUSB_WRITE_SLOT_COUNT, Port->Usb.Self->StackSize);
}
