// The port's read thread: hands the bulk-in reader's completed records, in order, to the read request it
// serves (the ring store and copy-out of read.cpp), keeps a background request while no client reads,
// stops taking records at 90 % of the ring, and starts, flushes, pauses and stops the reader. Also the
// serial driver's policy for the shared bulk-in reader.
#include "hvusb.h"

#include <usbdlib.h>

#define HVUSB_READ_PRIORITY         25
#define HVUSB_STOP_POLL_100NS       (-300LL * 10000)    // 300 ms
#define HVUSB_RETRY_100NS           (-100LL * 10000)    // 100 ms
#define HVUSB_RECOVERY_100NS        (-50LL * 10000)     // 50 ms
#define HVUSB_DRAIN_WAIT_100NS      (-500LL * 10000)    // 500 ms
#define HVUSB_PAUSE_WAIT_MS         5000
#define HVUSB_FLUSH_WAIT_100NS      (-2LL * 10000000)   // 2 s
#define HVUSB_LINE_EMULATION_BITS   0x0030
#define HVUSB_LINE_EMULATION_MASK   0x0170

//
// The serial driver's reader policy
//

static PHVSER_PORT_EXTENSION HVUSB_PolicyPort(PVOID Context) { return (PHVSER_PORT_EXTENSION)Context; }

static BOOLEAN HVUSB_DeviceUsable(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_StateStarted(HVUSB_PortState(Port)) && !ReadUCharAcquire(&Port->DeviceGone);
}

// Full transfers while the ring has room; read units from 80 %, with the client told to read.
static ULONG HVUSB_SerialTransferLength(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);

    if (HVUSB_GetRxBytesAvailable(port) < port->RingMark80) {
        return port->MaxPipeTransferSize;
    }
    if (!port->Reader.Single) {
        KIRQL irql;
        KeAcquireSpinLock(&port->ReadLock, &irql);
        port->RxEventsRaised = 0;
        HVUSB_SignalRxEvents(port, FALSE, 0);
        KeReleaseSpinLock(&port->ReadLock, irql);
    }
    return port->ReadUnit;
}

static BOOLEAN HVUSB_SerialMaySubmit(PVOID Context) { return HVUSB_DeviceUsable(HVUSB_PolicyPort(Context)); }

static BOOLEAN HVUSB_SerialStaysPaused(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);
    return ReadUCharAcquire(&port->LowPower) || ReadUCharAcquire(&port->Suspended);
}

static USBD_PIPE_HANDLE HVUSB_SerialBulkInPipe(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);
    PUSBD_INTERFACE_INFORMATION info;

    if (port->Usb.Pipes.BulkInPipeIndex == 0xFF || port->Usb.Pipes.DataInterfaceNumber >= HVUSB_MAX_INTERFACES) {
        return NULL;
    }
    info = port->Usb.Pipes.InterfaceInfo[port->Usb.Pipes.DataInterfaceNumber];
    if (info == NULL || port->Usb.Pipes.BulkInPipeIndex >= info->NumberOfPipes) {
        return NULL;
    }
    return info->Pipes[port->Usb.Pipes.BulkInPipeIndex].PipeHandle;
}

static VOID HVUSB_SerialTransferDone(PVOID Context, PHVUSB_L2_BUFFER Record)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);
    const ULONG length = ReadULongNoFence(&Record->Length);
    NTSTATUS status = Record->Status;

    if (NT_SUCCESS(status)) {
        if (length != 0) {
            HVUSB_WriteLogRecord(port, port->RxLogFile, Record->Data, length, HVUSB_LOG_RX);
            if (!port->Reader.Single) {
                HVUSB_TraceDataDump(Record->Data, 128, length, "RxData", port, 6);
            }
        }
    } else {
        HVUSB_WriteLogRecord(port, port->RxLogFile, &status, sizeof(status), HVUSB_LOG_RX_ERROR);
    }
}

// The single-buffer reader waits after a counted failure while the device is there.
static VOID HVUSB_SerialTransferFailed(PVOID Context, NTSTATUS Status)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);

    if (port->Reader.Single && HVUSB_DeviceUsable(port)) {
        HVUSB_Sleep(port, HVUSB_RETRY_100NS);
    }
}

static BOOLEAN HVUSB_SerialDeviceGone(PVOID Context)
{
    return ReadUCharAcquire(&HVUSB_PolicyPort(Context)->DeviceGone) != 0;
}

static VOID HVUSB_SerialWakeReadThread(PVOID Context)
{
    KeSetEvent(&HVUSB_PolicyPort(Context)->ReadEvents[HVUSB_READ_L2_COMPLETED], IO_NO_INCREMENT, FALSE);
}

static VOID HVUSB_SerialBusActivity(PVOID Context) { HVUSB_NoteActivity(&HVUSB_PolicyPort(Context)->Usb, 0, 0, 0); }

static VOID HVUSB_SerialReaderStarted(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);

    if (port->TrafficLogging) {
        HVSER_CreateLogFile(port, 1);
    }
}

// The reader's start makes a new receive log: its end closes this one after the end marker, as the writer's
// end does its own.
static VOID HVUSB_SerialReaderStopped(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVUSB_PolicyPort(Context);

    HVUSB_WriteLogRecord(port, port->RxLogFile, NULL, 0, HVUSB_LOG_SUSPEND);
    HVUSB_WriteLogRecord(port, port->RxLogFile, NULL, 0, HVUSB_LOG_END);
    if (port->RxLogFile != NULL) {
        ZwClose(port->RxLogFile);
        port->RxLogFile = NULL;
    }
}

const HVUSB_READER_POLICY kSerialReaderPolicy = {
    HVUSB_SerialTransferLength, HVUSB_SerialMaySubmit, HVUSB_SerialStaysPaused, HVUSB_SerialBulkInPipe,
    HVUSB_SerialTransferDone,   HVUSB_SerialTransferFailed, HVUSB_SerialDeviceGone, HVUSB_SerialWakeReadThread,
    HVUSB_SerialBusActivity,    HVUSB_SerialReaderStarted, HVUSB_SerialReaderStopped,
};

// The reader's L2 records: the port's count and transfer size.
NTSTATUS HVSER_AllocateL2Buffers(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_AllocateL2Records(&Port->Reader, Port->L2BufferCount, Port->MaxPipeTransferSize,
                                   Port->Usb.Self->StackSize);
}

//
// The read thread
//

typedef struct _HVUSB_READ_STATE {
    PKWAIT_BLOCK WaitBlocks;
    BOOLEAN Blocked;                            // the record at the read index waits for room in the ring
} HVUSB_READ_STATE, *PHVUSB_READ_STATE;

// ReadLock held. Intake stops while the ring holds its 90 % mark or has no room for the next record. Only
// what a read can drain counts: records counted with the ring could hold the mark on their own for ever.
BOOLEAN HVUSB_RingNearlyFull(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_L2_BUFFER next;

    if (Port->KeepReadingWhenFull) {
        return FALSE;
    }
    if (HVUSB_RingUsed(Port) >= Port->RingMark90) {
        return TRUE;
    }
    next = HVUSB_CompletedL2Buffer(&Port->Reader);
    return next != NULL && ReadUCharNoFence(&next->Filled) && ReadULongNoFence(&next->Length) > HVUSB_RingRoom(Port);
}

// ReadLock held. A read took bytes out of the ring: when intake had stopped (no request, at the mark) or
// waits for room (its record kept), and the ring is below the mark now, the read thread takes records again
// at once. Other reads only copy out, so nothing else would wake it.
VOID HVUSB_ResumeIntake(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_IO_REQUEST serving = Port->CurrentRead != NULL ? Port->CurrentRead : Port->ReadQueue;

    if ((serving == NULL || (serving->Irp == NULL && serving->Kept)) && !HVUSB_RingNearlyFull(Port)) {
        KeSetEvent(&Port->ReadEvents[HVUSB_READ_KICK], IO_NO_INCREMENT, FALSE);
    }
}

static BOOLEAN HVUSB_Exiting(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->ReadThreadExit) || ReadUCharAcquire(&Port->ReadTerminating);
}

// ReadLock held. After the callback: a request with a read still to satisfy, or a background request
// while the ring has room, goes back to the head of the queue; any other is freed.
static VOID HVUSB_ParkRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, NTSTATUS Result)
{
    BOOLEAN keep;

    Port->CurrentRead = NULL;
    Port->ReadFilling = 0;
    if (Result == STATUS_CANCELLED || HVUSB_Exiting(Port)) {
        if (Request->Irp != NULL && HVSER_TakeReadIrp(Port, Request->Irp)) {
            HVUSB_CancelReadTimer(Request);
            HVUSB_QueueReadCompletion(Port, Request->Irp, STATUS_CANCELLED);
            Request->Irp = NULL;
        }
        HVUSB_FreeReadRequest(Port, Request);
        return;
    }
    if (Request->Irp != NULL) {
        keep = TRUE;
    } else {
        keep = Port->ReadQueue == NULL && !HVUSB_RingNearlyFull(Port);
    }
    if (!keep) {
        HVUSB_FreeReadRequest(Port, Request);
        return;
    }
    Request->Status = STATUS_PENDING;
    Request->Aborted = 0;
    Request->PurgeSequence = (ULONG)ReadAcquire(&Port->PurgeSequence);
    Request->Chain = Port->ReadQueue;
    Port->ReadQueue = Request;
}

// ReadLock held. Runs the request's callback with Status and parks it.
static VOID HVUSB_RunRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, NTSTATUS Status)
{
    Request->Status = Status;
    Request->Done(Request, 0, FALSE);
    HVUSB_ParkRequest(Port, Request, Status);
}

VOID HVUSB_CompleteReadRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, NTSTATUS Status)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    Request->Transferred = 0;
    HVUSB_RunRequest(Port, Request, Status);
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

// The head of the queue becomes current; timed-out, aborted and (while terminating) all heads are finished
// on the way. FALSE when the thread is to end.
static BOOLEAN HVUSB_PickUp(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    while (Port->CurrentRead == NULL && Port->ReadQueue != NULL) {
        PHVUSB_IO_REQUEST head = Port->ReadQueue;
        Port->ReadQueue = head->Chain;
        head->Chain = NULL;
        if (!head->TimedOut && !head->Aborted && !HVUSB_Exiting(Port)) {
            Port->CurrentRead = head;
            break;
        }
        head->Transferred = 0;
        head->Status = head->TimedOut ? STATUS_TIMEOUT : STATUS_CANCELLED;
        head->Done(head, 0, FALSE);
        HVUSB_FreeReadRequest(Port, head);
    }
    const BOOLEAN done = Port->CurrentRead == NULL && Port->ReadQueue == NULL && HVUSB_Exiting(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return !done;
}

// Nothing to serve: a background request keeps data flowing, unless the ring is nearly full.
static VOID HVUSB_KeepReading(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN idle;
    BOOLEAN full;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    idle = Port->CurrentRead == NULL && Port->ReadQueue == NULL;
    full = HVUSB_RingNearlyFull(Port);
    if (idle && full) {
        Port->RxEventsRaised = 0;
        HVUSB_SignalRxEvents(Port, FALSE, 0);
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
    if (!idle || full || HVUSB_Exiting(Port)) {
        return;
    }
    // No request could be made: try again shortly rather than leave the data path stopped.
    if (HVUSB_QueueReadRequest(Port, NULL) == STATUS_INSUFFICIENT_RESOURCES) {
        HVUSB_Sleep(Port, HVUSB_RETRY_100NS);
    }
}

// A device error on the bulk-in pipe: the multi-buffer reader's pipe is reset by the dispatch thread, the
// single-buffer reader's by this thread.
static VOID HVUSB_RecoverInPipe(PHVSER_PORT_EXTENSION Port)
{
    if (!HVUSB_DeviceUsable(Port)) {
        return;
    }
    if (Port->Reader.Single) {
        HVUSB_ResetInPipe(&Port->Usb, 1);
    } else if (Port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[Port->ThreadSlot].ReadRecoveryEvent, IO_NO_INCREMENT, FALSE);
    }
    HVUSB_Sleep(Port, HVUSB_RECOVERY_100NS);
}

// The record at the read index goes to the current request: ring store, copy-out, completion. TRUE when it
// was a failed transfer given back with no read served, so that the next record is looked at at once.
static BOOLEAN HVUSB_DeliverRecord(PHVSER_PORT_EXTENSION Port, PHVUSB_READ_STATE State)
{
    PHVUSB_L2_BUFFER record = HVUSB_CompletedL2Buffer(&Port->Reader);
    PHVUSB_IO_REQUEST request;
    BOOLEAN kept;
    KIRQL irql;

    if (record == NULL) {
        return FALSE;
    }
    if (HVUSB_IsDeviceError(record->Status)) {
        HVUSB_RecoverInPipe(Port);
    }
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    request = Port->CurrentRead;
    Port->ReadFilling = 0;
    if (request == NULL && HVUSB_IsDeviceError(record->Status)) {
        // A transfer that failed while no read was served carries no data: kept, it would fail a read made
        // after it, once the pipe had recovered. It counts towards the error limit all the same.
        HVUSB_CountReadError(Port, record->Status);
        HVUSB_ReleaseL2Buffer(&Port->Reader);
        KeReleaseSpinLock(&Port->ReadLock, irql);
        if (ReadUCharAcquire(&Port->DeviceGone)) {
            WriteUCharRelease(&Port->ReadThreadExit, 1);
            return FALSE;
        }
        return TRUE;
    }
    if (request == NULL) {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return FALSE;                           // the record stays for later
    }
    if (!ReadUCharNoFence(&record->Filled)) {
        HVUSB_ReleaseL2Buffer(&Port->Reader);   // an empty record: nothing to hand over
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return FALSE;
    }
    if (request->Aborted) {
        HVUSB_RunRequest(Port, request, STATUS_CANCELLED);
        KeSetEvent(&Port->ReadFlushDoneEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return FALSE;
    }
    request->Data = record->Data;
    request->Transferred = ReadULongNoFence(&record->Length);
    request->Status = record->Status;
    request->Done(request, 0, FALSE);
    kept = request->Kept;
    if (!kept) {
        HVUSB_ReleaseL2Buffer(&Port->Reader);
    }
    HVUSB_ParkRequest(Port, request, record->Status == STATUS_CANCELLED ? STATUS_CANCELLED : STATUS_SUCCESS);
    // A record the ring had no room for waits for a read to make room; a read still waiting has made some.
    State->Blocked = kept && HVUSB_FindReadRequest(Port, NULL) == NULL;
    KeReleaseSpinLock(&Port->ReadLock, irql);
    if (ReadUCharAcquire(&Port->DeviceGone)) {
        WriteUCharRelease(&Port->ReadThreadExit, 1);
    }
    return FALSE;
}

// New ring data for a waiting read: the current request copies out of the ring.
static VOID HVUSB_ServeRingData(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    PHVUSB_IO_REQUEST request;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    request = Port->CurrentRead;
    Port->ReadFilling = 0;
    if (request != NULL) {
        request->Transferred = 0;
        HVUSB_RunRequest(Port, request, request->Aborted ? STATUS_CANCELLED : STATUS_SUCCESS);
        if (request->Aborted) {
            KeSetEvent(&Port->ReadFlushDoneEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

// Ends the current request (only one a purge marked for abort when AbortedOnly).
static VOID HVUSB_CancelCurrent(PHVSER_PORT_EXTENSION Port, BOOLEAN AbortedOnly)
{
    KIRQL irql;
    PHVUSB_IO_REQUEST request;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    request = Port->CurrentRead;
    if (request != NULL && (!AbortedOnly || request->Aborted)) {
        request->Transferred = 0;
        HVUSB_RunRequest(Port, request, STATUS_CANCELLED);
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

static VOID HVUSB_ServeReadEntry(PHVSER_PORT_EXTENSION Port, PHVUSB_READ_STATE State, ULONG Index)
{
    if (Index >= HVUSB_READ_WAIT_COUNT) {
        return;
    }
    KeClearEvent(&Port->ReadEvents[Index]);
    switch (Index) {
    case HVUSB_READ_KICK:
        State->Blocked = FALSE;
        break;
    case HVUSB_READ_TERMINATE:
        WriteUCharRelease(&Port->ReadTerminating, 1);
        WriteUCharRelease(&Port->ReadThreadExit, 1);
        HVUSB_StopBulkInReader(&Port->Reader);
        HVUSB_CancelCurrent(Port, FALSE);
        break;
    case HVUSB_READ_START_READING:
        State->Blocked = FALSE;
        HVUSB_KickBulkInReader(&Port->Reader);
        break;
    case HVUSB_READ_FLUSH:
        State->Blocked = FALSE;
        HVUSB_FlushBulkInReader(&Port->Reader);
        // Only this thread stores into the ring, so nothing received after the flush is lost here. A read
        // waiting for data goes on waiting for what comes next.
        HVUSB_ResetRingBuffer(Port, 0);
        HVUSB_CancelCurrent(Port, TRUE);
        KeSetEvent(&Port->ReadFlushDoneEvent, IO_NO_INCREMENT, FALSE);
        break;
    case HVUSB_READ_RING_DATA:
        State->Blocked = FALSE;
        HVUSB_ServeRingData(Port);
        break;
    case HVUSB_READ_PURGE_MARKED:
        HVUSB_PurgeMarkedReads(Port);
        break;
    case HVUSB_READ_L2_COMPLETED:
        while (!State->Blocked && HVUSB_DeliverRecord(Port, State)) {
        }
        break;
    default:
        break;
    }
}

// What to do next without waiting: a completed record for the current request, or ring data for a read.
static ULONG HVUSB_ReadWorkReady(PHVSER_PORT_EXTENSION Port, PHVUSB_READ_STATE State)
{
    BOOLEAN current;
    BOOLEAN ringForRead;
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    current = Port->CurrentRead != NULL;
    ringForRead = current && HVUSB_RingUsed(Port) != 0 && HVUSB_FindReadRequest(Port, NULL) != NULL;
    KeReleaseSpinLock(&Port->ReadLock, irql);
    if (current && !State->Blocked && !HVUSB_Exiting(Port) && HVUSB_CompletedL2Buffer(&Port->Reader) != NULL) {
        return HVUSB_READ_L2_COMPLETED;
    }
    if (ringForRead) {
        return HVUSB_READ_RING_DATA;
    }
    return HVUSB_READ_WAIT_COUNT;
}

// While the interrupt thread has a batch of reads to complete, give it up to 500 ms.
static VOID HVUSB_LetCompletionsDrain(PHVSER_PORT_EXTENSION Port)
{
    LARGE_INTEGER timeout;

    if ((ULONG)ReadAcquire(&Port->ReadsPendingCompletion) < HVSER_ReadBatchThreshold(ReadAcquire(&Port->ReadIrpRefCount))) {
        return;
    }
    timeout.QuadPart = HVUSB_DRAIN_WAIT_100NS;
    KeClearEvent(&Port->ReadDrainedEvent);
    KeSetEvent(&Port->ReadListEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&Port->ReadDrainedEvent, Executive, KernelMode, FALSE, &timeout);
}

static VOID HVUSB_EmulateModemLines(PHVSER_PORT_EXTENSION Port)
{
    if (HVUSB_PortState(Port).PortType < HVUSB_PORT_DIAG) {
        return;
    }
    HVSER_ProcessSerialEvents(Port, HVUSB_LINE_EMULATION_BITS, HVUSB_LINE_EMULATION_MASK, TRUE);
}

// One pass: pick up, keep reading, wait for or find work, serve it. FALSE when the thread ends.
static BOOLEAN HVUSB_ReadPass(PHVSER_PORT_EXTENSION Port, PHVUSB_READ_STATE State)
{
    ULONG index;
    BOOLEAN current;
    KIRQL irql;

    if (!HVUSB_PickUp(Port)) {
        return FALSE;
    }
    HVUSB_KeepReading(Port);
    if (!HVUSB_PickUp(Port)) {
        return FALSE;
    }
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    current = Port->CurrentRead != NULL;
    Port->ReadFilling = current ? 1 : 0;
    KeReleaseSpinLock(&Port->ReadLock, irql);
    HVUSB_LetCompletionsDrain(Port);
    index = HVUSB_ReadWorkReady(Port, State);
    if (index == HVUSB_READ_WAIT_COUNT) {
        NTSTATUS wait = KeWaitForMultipleObjects(HVUSB_READ_WAIT_COUNT, Port->ReadWaitTable, WaitAny, Executive,
                                                 KernelMode, FALSE, NULL, State->WaitBlocks);
        index = (ULONG)(wait - STATUS_WAIT_0);
    }
    HVUSB_ServeReadEntry(Port, State, index);
    return TRUE;
}

// The read thread never closes its handle: the start and terminate routines own handle and object.
VOID HVUSB_ReadThreadRoutine(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    HVUSB_READ_STATE state;
    NTSTATUS status;

    RtlZeroMemory(&state, sizeof(state));
    HVUSB_EmulateModemLines(port);
    state.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * HVUSB_READ_WAIT_COUNT,
                                                           HVUSB_POOL_TAG);
    if (state.WaitBlocks == NULL) {
        goto Failed;
    }
    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_READ_PRIORITY);
    port->Reader.LowerDevice = port->Usb.LowerDevice;
    port->Reader.ErrorLimit = port->RetriesOnError + 2;
    port->Reader.Single = port->MultiRead ? 0 : 1;
    HVUSB_ResetL2Ring(&port->Reader);
    KeClearEvent(&port->ReadEvents[HVUSB_READ_L2_COMPLETED]);
    status = HVUSB_StartBulkInReader(&port->Reader);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(state.WaitBlocks, HVUSB_POOL_TAG);
        goto Failed;
    }
    KeSetEvent(&port->ReadStartedEvent, IO_NO_INCREMENT, FALSE);

    while (HVUSB_ReadPass(port, &state)) {
    }

    ExFreePoolWithTag(state.WaitBlocks, HVUSB_POOL_TAG);
    HVUSB_StopBulkInReader(&port->Reader);
    WriteUCharRelease(&port->ReadThreadExit, 0);
    KeSetEvent(&port->ReadExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
    return;

Failed:
    WriteUCharRelease(&port->ReadThreadStarting, 0);
    KeSetEvent(&port->ReadStartedEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&port->ReadExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
}

static BOOLEAN HVUSB_ReadThreadExists(PHVSER_PORT_EXTENSION Port)
{
    return Port->ReadThread != NULL || Port->ReadThreadHandle != NULL;
}

// Waits for the read thread to end and gives up handle and object. PASSIVE_LEVEL.
static VOID HVUSB_WaitReadThreadGone(PHVSER_PORT_EXTENSION Port)
{
    if (Port->ReadThread != NULL) {
        KeWaitForSingleObject(Port->ReadThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Port->ReadThread);
        Port->ReadThread = NULL;
    } else {
        KeWaitForSingleObject(&Port->ReadExitedEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (Port->ReadThreadHandle != NULL) {
        ZwClose(Port->ReadThreadHandle);
        Port->ReadThreadHandle = NULL;
    }
}

// The ring's reader, started once.
NTSTATUS HVSER_StartReadThread(PHVSER_PORT_EXTENSION Port)
{
    PAGED_CODE();
    NTSTATUS status;
    KIRQL irql;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(&Port->ReadLock, &irql);
    if (HVUSB_ReadThreadExists(Port) || Port->ReadThreadStarting) {
        KeReleaseSpinLock(&Port->ReadLock, irql);
        return STATUS_SUCCESS;
    }
    WriteUCharRelease(&Port->ReadThreadStarting, 1);
    KeReleaseSpinLock(&Port->ReadLock, irql);

    KeClearEvent(&Port->ReadStartedEvent);
    KeClearEvent(&Port->ReadExitedEvent);
    KeClearEvent(&Port->ReadEvents[HVUSB_READ_TERMINATE]);
    WriteUCharRelease(&Port->ReadTerminating, 0);
    WriteUCharRelease(&Port->ReadThreadExit, 0);
    status = HVUSB_CreateThread(HVUSB_ReadThreadRoutine, Port, &Port->ReadStartedEvent, NULL, &Port->ReadThread,
                                &Port->ReadThreadHandle);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!ReadUCharAcquire(&Port->ReadThreadStarting)) {
        HVUSB_WaitReadThreadGone(Port);
        status = STATUS_UNSUCCESSFUL;
    }

Exit:
    WriteUCharRelease(&Port->ReadThreadStarting, 0);
    return status;
}

// Ends the read thread (its read cancelled, the reader stopped) and rewinds the ring; a second caller polls
// until the first is done. Above PASSIVE_LEVEL the thread is left alone.
NTSTATUS HVSER_TerminateReadThread(PHVSER_PORT_EXTENSION Port, ULONG Mode)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    PAGED_CODE();
    if (InterlockedCompareExchange((volatile LONG*)&Port->ReadTerminateGate, 1, 0) != 0) {
        while (ReadAcquire(&Port->ReadTerminateGate) != 0) {
            HVUSB_Sleep(Port, HVUSB_STOP_POLL_100NS);
        }
        return STATUS_SUCCESS;
    }
    if (HVUSB_ReadThreadExists(Port)) {
        KeSetEvent(&Port->ReadEvents[HVUSB_READ_TERMINATE], IO_NO_INCREMENT, FALSE);
        HVUSB_WaitReadThreadGone(Port);
        HVUSB_ResetRingBuffer(Port, Mode);
    }
    WriteUCharRelease(&Port->ReadTerminating, 0);
    InterlockedExchange(&Port->ReadTerminateGate, 0);
    return STATUS_SUCCESS;
}

// Pauses the bulk-in reader (pipe recovery, downlink rate 0) for at most 5 s.
NTSTATUS HVUSB_SuspendBulkInThread(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_PauseBulkInReader(&Port->Reader, HVUSB_PAUSE_WAIT_MS);
}

NTSTATUS HVUSB_FlushReceive(PHVSER_PORT_EXTENSION Port)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (!HVUSB_ReadThreadExists(Port)) {
        HVUSB_ResetRingBuffer(Port, 0);
        return STATUS_SUCCESS;
    }
    timeout.QuadPart = HVUSB_FLUSH_WAIT_100NS;
    KeClearEvent(&Port->ReadFlushDoneEvent);
    KeSetEvent(&Port->ReadEvents[HVUSB_READ_FLUSH], IO_NO_INCREMENT, FALSE);
    status = KeWaitForSingleObject(&Port->ReadFlushDoneEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&Port->ReadFlushDoneEvent);
    return status == STATUS_TIMEOUT ? STATUS_TIMEOUT : STATUS_SUCCESS;
}
