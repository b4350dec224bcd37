// The multi-buffer bulk-in reader: a transfer in flight on every idle L2 record, completions taken in the
// order they arrive, records handed to the consumer strictly in index order, and the stop, flush and pause
// handshakes that cancel the transfers in flight.
#include "hvusb_reader.h"
#include "usbthread.h"

#include <usbdlib.h>

#define HVUSB_READER_PRIORITY       26
#define HVUSB_READER_TAG            KELO_POOL_TAG("HVDM")
#define HVUSB_SUBMIT_FAILURES_MAX   3

static PKEVENT HVUSB_ReaderEvent(PHVUSB_BULKIN_READER Reader, ULONG Index) { return &Reader->Events[Index]; }

VOID HVUSB_InitializeReader(PHVUSB_BULKIN_READER Reader, const HVUSB_READER_POLICY* Policy, PVOID Context)
{
    Reader->Policy = Policy;
    Reader->Context = Context;
    InitializeListHead(&Reader->CompletionList);
    KeInitializeSpinLock(&Reader->Lock);
    for (ULONG i = 0; i < HVUSB_RDR_FIXED_COUNT; i++) {
        KeInitializeEvent(&Reader->Events[i], NotificationEvent, FALSE);
    }
    KeInitializeEvent(&Reader->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Reader->ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Reader->FlushAckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Reader->PauseAckEvent, NotificationEvent, FALSE);
}

static VOID HVUSB_FreeRecord(PHVUSB_L2_BUFFER Record)
{
    if (Record->Data != NULL) {
        ExFreePoolWithTag(Record->Data, HVUSB_READER_TAG);
        Record->Data = NULL;
    }
    if (Record->Urb != NULL) {
        ExFreePoolWithTag(Record->Urb, HVUSB_READER_TAG);
        Record->Urb = NULL;
    }
    if (Record->Irp != NULL) {
        IoFreeIrp(Record->Irp);
        Record->Irp = NULL;
    }
}

static NTSTATUS HVUSB_AllocateRecord(PHVUSB_BULKIN_READER Reader, PHVUSB_L2_BUFFER Record, ULONG Index,
                                     CCHAR StackSize)
{
    Record->Data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Reader->RecordSize, HVUSB_READER_TAG);
    Record->Urb = ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                        HVUSB_READER_TAG);
    Record->Irp = IoAllocateIrp(StackSize, FALSE);
    if (Record->Data == NULL || Record->Urb == NULL || Record->Irp == NULL) {
        HVUSB_FreeRecord(Record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Record->Reader = Reader;
    Record->Index = (UCHAR)Index;
    Record->Status = STATUS_PENDING;
    Record->State = HVUSB_L2_IDLE;
    KeInitializeEvent(&Record->Event, NotificationEvent, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_AllocateL2Records(PHVUSB_BULKIN_READER Reader, ULONG Count, ULONG RecordSize, CCHAR StackSize)
{
    const ULONG count = Count > HVUSB_L2_MAX ? HVUSB_L2_MAX : Count;
    ULONG made = 0;

    if (Reader->Records != NULL) {
        return STATUS_SUCCESS;                  // a device used again keeps its records
    }
    Reader->RecordSize = RecordSize;
    Reader->Records = (PHVUSB_L2_BUFFER)ExAllocatePoolWithTag(NonPagedPool, sizeof(HVUSB_L2_BUFFER) * count,
                                                              HVUSB_READER_TAG);
    if (Reader->Records == NULL || count == 0 || RecordSize == 0) {
        goto Exit;
    }
    RtlZeroMemory(Reader->Records, sizeof(HVUSB_L2_BUFFER) * count);
    while (made < count && NT_SUCCESS(HVUSB_AllocateRecord(Reader, &Reader->Records[made], made, StackSize))) {
        made++;
    }

Exit:
    Reader->Count = made;
    for (ULONG i = 0; i < HVUSB_RDR_FIXED_COUNT; i++) {
        Reader->WaitTable[i] = &Reader->Events[i];
    }
    for (ULONG i = 0; i < made; i++) {
        Reader->WaitTable[HVUSB_RDR_FIXED_COUNT + i] = &Reader->Records[i].Event;
    }
    if (made == 0 && Reader->Records != NULL) {
        ExFreePoolWithTag(Reader->Records, HVUSB_READER_TAG);
        Reader->Records = NULL;
    }
    return made == 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

VOID HVUSB_FreeL2Records(PHVUSB_BULKIN_READER Reader)
{
    if (Reader->Records == NULL) {
        return;
    }
    for (ULONG i = 0; i < Reader->Count; i++) {
        HVUSB_FreeRecord(&Reader->Records[i]);
    }
    ExFreePoolWithTag(Reader->Records, HVUSB_READER_TAG);
    Reader->Records = NULL;
    Reader->Count = 0;
}

static VOID HVUSB_ResetRecord(PHVUSB_L2_BUFFER Record)
{
    Record->Status = STATUS_PENDING;
    WriteULongNoFence(&Record->Length, 0);
    WriteUCharNoFence(&Record->Filled, 0);
    WriteULongRelease(&Record->State, HVUSB_L2_IDLE);
}

VOID HVUSB_ResetL2Ring(PHVUSB_BULKIN_READER Reader)
{
    KIRQL irql;

    KeAcquireSpinLock(&Reader->Lock, &irql);
    InitializeListHead(&Reader->CompletionList);
    for (ULONG i = 0; i < Reader->Count; i++) {
        KeClearEvent(&Reader->Records[i].Event);
        HVUSB_ResetRecord(&Reader->Records[i]);
    }
    Reader->InFlightCount = 0;
    KeReleaseSpinLock(&Reader->Lock, irql);
    WriteULongRelease(&Reader->ReadIndex, 0);
    WriteULongRelease(&Reader->SubmitIndex, 0);
    WriteULongRelease(&Reader->CompletionIndex, 0);
}

PHVUSB_L2_BUFFER HVUSB_CompletedL2Buffer(PHVUSB_BULKIN_READER Reader)
{
    PHVUSB_L2_BUFFER record;

    if (Reader->Count == 0) {
        return NULL;
    }
    record = &Reader->Records[ReadULongAcquire(&Reader->ReadIndex)];
    return ReadULongAcquire(&record->State) == HVUSB_L2_COMPLETED ? record : NULL;
}

VOID HVUSB_ReleaseL2Buffer(PHVUSB_BULKIN_READER Reader)
{
    const ULONG index = ReadULongAcquire(&Reader->ReadIndex);

    HVUSB_ResetRecord(&Reader->Records[index]);
    WriteULongRelease(&Reader->ReadIndex, (index + 1) % Reader->Count);
    // The reader stores its submit index and then looks at the record; this side stores the record's state
    // and then looks at the submit index. The full barrier keeps the look after the store on both sides, so
    // at least one of them sees the other's store and the idle record is never left unsubmitted. It also
    // keeps the read index stored before the consumer looks at the next record (see HVUSB_TakeCompletion).
    KeMemoryBarrier();
    // The reader stops at the oldest busy record; this was it.
    if (ReadULongAcquire(&Reader->SubmitIndex) == index) {
        KeSetEvent(HVUSB_ReaderEvent(Reader, HVUSB_RDR_GO), IO_NO_INCREMENT, FALSE);
    }
}

PHVUSB_L2_BUFFER HVUSB_FindPendingL2Buffer(PHVUSB_BULKIN_READER Reader)
{
    const ULONG submit = ReadULongAcquire(&Reader->SubmitIndex);
    ULONG index = ReadULongAcquire(&Reader->CompletionIndex);

    for (ULONG n = 0; n < Reader->Count; n++) {
        if (ReadULongAcquire(&Reader->Records[index].State) == HVUSB_L2_IN_FLIGHT) {
            return &Reader->Records[index];
        }
        index = (index + 1) % Reader->Count;
        if (index == submit) {
            break;
        }
    }
    return NULL;
}

ULONG HVUSB_L2BytesHeld(PHVUSB_BULKIN_READER Reader)
{
    ULONG bytes = 0;

    for (ULONG i = 0; i < Reader->Count; i++) {
        PHVUSB_L2_BUFFER record = &Reader->Records[i];
        if (ReadULongAcquire(&record->State) == HVUSB_L2_COMPLETED && ReadUCharNoFence(&record->Filled)) {
            bytes += ReadULongNoFence(&record->Length);
        }
    }
    return bytes;
}

// DISPATCH_LEVEL at most. The IRP stays the reader's.
NTSTATUS HVUSB_L2BufferIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_L2_BUFFER record = (PHVUSB_L2_BUFFER)Context;
    PHVUSB_BULKIN_READER reader = record->Reader;
    KIRQL irql;

    KeAcquireSpinLock(&reader->Lock, &irql);
    InsertTailList(&reader->CompletionList, &record->Link);
    KeSetEvent(&record->Event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&reader->Lock, irql);
    if (!reader->ActivityOnThread && reader->Policy->Activity != NULL) {
        reader->Policy->Activity(reader->Context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Reader thread. A record is in flight from its submission until the reader takes its completion (or a
// reset of the ring makes it idle), so the count answers without a walk of the records.
static BOOLEAN HVUSB_AnyInFlight(PHVUSB_BULKIN_READER Reader) { return (BOOLEAN)(Reader->InFlightCount != 0); }

static VOID HVUSB_PauseSelf(PHVUSB_BULKIN_READER Reader)
{
    WriteUCharRelease(&Reader->Paused, 1);
    KeSetEvent(HVUSB_ReaderEvent(Reader, HVUSB_RDR_PAUSE), IO_NO_INCREMENT, FALSE);
}

VOID HVUSB_BuildInTransfer(PIRP Irp, PVOID Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                           PIO_COMPLETION_ROUTINE Routine, PVOID Context)
{
    PIO_STACK_LOCATION next;

    IoReuseIrp(Irp, STATUS_SUCCESS);
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest((PURB)Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe, Buffer,
                                           NULL, Length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

static NTSTATUS HVUSB_SendTransfer(PHVUSB_BULKIN_READER Reader, PHVUSB_L2_BUFFER Record, USBD_PIPE_HANDLE Pipe)
{
    ULONG length = Reader->Policy->TransferLength != NULL ? Reader->Policy->TransferLength(Reader->Context) : 0;

    if (length == 0 || length > Reader->RecordSize) {
        length = Reader->RecordSize;
    }
    HVUSB_BuildInTransfer(Record->Irp, Record->Urb, Pipe, Record->Data, length, HVUSB_L2BufferIrpDone, Record);
    WriteULongRelease(&Record->State, HVUSB_L2_IN_FLIGHT);
    Reader->InFlightCount++;
    WriteUCharRelease(&Reader->InFlight, 1);
    // The completion routine runs whatever the call returns: the record comes back through the list.
    return IoCallDriver(Reader->LowerDevice, Record->Irp);
}

// Reader thread. Keeps a transfer in flight on every idle record from the submit index on. The pipe is asked
// for once a pass: its handle changes only while no transfer may go (a new configuration, the reader stopped).
static VOID HVUSB_SubmitReadPass(PHVUSB_BULKIN_READER Reader)
{
    USBD_PIPE_HANDLE pipe = NULL;

    for (;;) {
        const ULONG index = ReadULongAcquire(&Reader->SubmitIndex);
        PHVUSB_L2_BUFFER record = &Reader->Records[index];
        NTSTATUS status;

        if (ReadULongAcquire(&record->State) != HVUSB_L2_IDLE || ReadUCharAcquire(&Reader->Paused) ||
            Reader->Cancelling != 0 || Reader->Exiting || (Reader->Single && ReadUCharAcquire(&Reader->InFlight)) ||
            !Reader->Policy->MaySubmit(Reader->Context)) {
            return;
        }
        if (pipe == NULL) {
            pipe = Reader->Policy->Pipe(Reader->Context);
            if (pipe == NULL) {
                return;
            }
        }
        status = HVUSB_SendTransfer(Reader, record, pipe);
        if (NT_SUCCESS(status) ||
            (Reader->Single && status != STATUS_DEVICE_NOT_READY && status != STATUS_DEVICE_DATA_ERROR)) {
            Reader->SubmitErrors = 0;
        } else if (++Reader->SubmitErrors > HVUSB_SUBMIT_FAILURES_MAX) {
            Reader->SubmitErrors = 0;
            HVUSB_PauseSelf(Reader);
        }
        WriteULongRelease(&Reader->SubmitIndex, (index + 1) % Reader->Count);
        KeMemoryBarrier();   // before the next record's state is read (see HVUSB_ReleaseL2Buffer)
    }
}

// Status and length of a finished transfer as the consumer sees them. A cancelled transfer keeps the bytes
// it received (a flush discards them); one without data becomes an empty record the consumer just releases.
static VOID HVUSB_RecordResult(PHVUSB_BULKIN_READER Reader, PHVUSB_L2_BUFFER Record)
{
    NTSTATUS status = Record->Irp->IoStatus.Status;
    ULONG length = ((PURB)Record->Urb)->UrbBulkOrInterruptTransfer.TransferBufferLength;

    if (length > Reader->RecordSize) {
        length = Reader->RecordSize;
    }
    if (status == STATUS_CANCELLED) {
        status = STATUS_SUCCESS;
        if (Reader->Flushing) {
            length = 0;
        }
    } else if (!NT_SUCCESS(status)) {
        length = 0;
    }
    Record->Status = status;
    WriteULongNoFence(&Record->Length, length);
    WriteUCharNoFence(&Record->Filled, (length != 0 || status != STATUS_SUCCESS) ? 1 : 0);
}

static VOID HVUSB_CountTransfer(PHVUSB_BULKIN_READER Reader, NTSTATUS Status)
{
    if (NT_SUCCESS(Status)) {
        Reader->TransferErrors = 0;
        return;
    }
    if (++Reader->TransferErrors >= Reader->ErrorLimit && !Reader->Exiting && Reader->Cancelling == 0) {
        Reader->TransferErrors = 0;
        HVUSB_PauseSelf(Reader);
        return;
    }
    if (Reader->Policy->Failed != NULL) {
        Reader->Policy->Failed(Reader->Context, Status);
    }
}

// A record taken off the completion list becomes completed, the consumer's: TRUE. Reading one at a time and
// nothing arrived, it takes the next transfer instead: FALSE.
static BOOLEAN HVUSB_CompleteRecord(PHVUSB_BULKIN_READER Reader, PHVUSB_L2_BUFFER record)
{
    if (Reader->InFlightCount != 0) {
        Reader->InFlightCount--;
    }
    HVUSB_RecordResult(Reader, record);
    if (Reader->Single && record->Status == STATUS_SUCCESS && ReadULongNoFence(&record->Length) == 0 &&
        Reader->Cancelling == 0) {
        // Nothing arrived: the same record takes the next transfer.
        HVUSB_ResetRecord(record);
        WriteULongRelease(&Reader->SubmitIndex, record->Index);
        WriteUCharRelease(&Reader->InFlight, 0);
        return FALSE;
    }
    if (Reader->Policy->Completed != NULL) {
        Reader->Policy->Completed(Reader->Context, record);
    }
    // Once completed the record is the consumer's: nothing of it is read after this.
    const NTSTATUS status = record->Status;
    const ULONG index = record->Index;
    WriteULongRelease(&record->State, HVUSB_L2_COMPLETED);
    WriteULongRelease(&Reader->CompletionIndex, (index + 1u) % Reader->Count);
    HVUSB_CountTransfer(Reader, status);
    // The consumer takes records strictly from its read index, so only the record there can let it go on; it
    // finds a later one completed when it gets there. It stores its read index and then looks at the record,
    // this side stores the state and then looks at the read index: with the full barrier on both sides at
    // least one of them sees the other's store.
    KeMemoryBarrier();
    if (ReadULongAcquire(&Reader->ReadIndex) == index) {
        Reader->Policy->Wake(Reader->Context);
    }
    WriteUCharRelease(&Reader->InFlight, HVUSB_AnyInFlight(Reader) ? 1 : 0);
    return TRUE;
}

// After records became completed: a device declared gone pauses the reader before its next submit pass.
static VOID HVUSB_PauseIfDeviceGone(PHVUSB_BULKIN_READER Reader)
{
    if (Reader->Policy->DeviceGone(Reader->Context)) {
        WriteUCharRelease(&Reader->Paused, 1);
    }
}

// Takes the oldest completion off the list and makes its record completed; FALSE when the list was empty.
static BOOLEAN HVUSB_TakeCompletion(PHVUSB_BULKIN_READER Reader)
{
    PHVUSB_L2_BUFFER record = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&Reader->Lock, &irql);
    if (!IsListEmpty(&Reader->CompletionList)) {
        record = CONTAINING_RECORD(RemoveHeadList(&Reader->CompletionList), HVUSB_L2_BUFFER, Link);
        KeClearEvent(&record->Event);
    }
    KeReleaseSpinLock(&Reader->Lock, irql);
    if (record == NULL) {
        return FALSE;
    }
    if (HVUSB_CompleteRecord(Reader, record)) {
        HVUSB_PauseIfDeviceGone(Reader);
    }
    return TRUE;
}

// A reader noting activity on its thread: every completion listed so far comes off the list in one step onto
// Run, in order; FALSE when there was none.
static BOOLEAN HVUSB_TakeCompletionRun(PHVUSB_BULKIN_READER Reader, PLIST_ENTRY Run)
{
    KIRQL irql;

    InitializeListHead(Run);
    KeAcquireSpinLock(&Reader->Lock, &irql);
    if (!IsListEmpty(&Reader->CompletionList)) {
        for (PLIST_ENTRY e = Reader->CompletionList.Flink; e != &Reader->CompletionList; e = e->Flink) {
            KeClearEvent(&CONTAINING_RECORD(e, HVUSB_L2_BUFFER, Link)->Event);
        }
        AppendTailList(Run, &Reader->CompletionList);
        RemoveEntryList(&Reader->CompletionList);
        InitializeListHead(&Reader->CompletionList);
    }
    KeReleaseSpinLock(&Reader->Lock, irql);
    return (BOOLEAN)!IsListEmpty(Run);
}

static VOID HVUSB_CancelInFlight(PHVUSB_BULKIN_READER Reader)
{
    for (ULONG i = 0; i < Reader->Count; i++) {
        if (ReadULongAcquire(&Reader->Records[i].State) == HVUSB_L2_IN_FLIGHT) {
            IoCancelIrp(Reader->Records[i].Irp);
        }
    }
}

// Once nothing is in flight: finishes the stop, flush or pause in progress. FALSE when the reader ends.
static BOOLEAN HVUSB_FinishCancel(PHVUSB_BULKIN_READER Reader)
{
    const UCHAR what = Reader->Cancelling;

    if (what == 0 || HVUSB_AnyInFlight(Reader)) {
        return TRUE;
    }
    Reader->Cancelling = 0;
    if (what == HVUSB_RDR_STOP) {
        return FALSE;
    }
    if (what == HVUSB_RDR_FLUSH) {
        // The consumer waits for the acknowledgement, so the records are the reader's alone here.
        HVUSB_ResetL2Ring(Reader);
        Reader->Flushing = 0;
        KeSetEvent(&Reader->FlushAckEvent, IO_NO_INCREMENT, FALSE);
    } else {
        KeSetEvent(&Reader->PauseAckEvent, IO_NO_INCREMENT, FALSE);
    }
    return TRUE;
}

static BOOLEAN HVUSB_StartCancel(PHVUSB_BULKIN_READER Reader, UCHAR What)
{
    if (What == HVUSB_RDR_STOP || Reader->Cancelling != HVUSB_RDR_STOP) {
        Reader->Cancelling = What;
    }
    HVUSB_CancelInFlight(Reader);
    return HVUSB_FinishCancel(Reader);
}

// The completions listed, run by run: each run's transfers count as bus activity once, before any of its
// records is the consumer's, as with a completion routine that notes each. FALSE when the reader ends; a run
// is counted in flight until its last record is completed, so the reader cannot end with records of it left.
// Whether the device is gone is asked once a run: nothing between a run's records looks at the pause.
static BOOLEAN HVUSB_TakeCompletionRuns(PHVUSB_BULKIN_READER Reader)
{
    LIST_ENTRY run;

    while (HVUSB_TakeCompletionRun(Reader, &run)) {
        BOOLEAN completed = FALSE;
        Reader->Policy->Activity(Reader->Context);
        do {
            completed |= HVUSB_CompleteRecord(Reader, CONTAINING_RECORD(RemoveHeadList(&run), HVUSB_L2_BUFFER, Link));
        } while (!IsListEmpty(&run));
        if (completed) {
            HVUSB_PauseIfDeviceGone(Reader);
        }
        if (!HVUSB_FinishCancel(Reader)) {
            return FALSE;
        }
    }
    return HVUSB_FinishCancel(Reader);
}

// Serves one wait-table entry; FALSE when the reader ends.
static BOOLEAN HVUSB_ServeReaderEntry(PHVUSB_BULKIN_READER Reader, ULONG Index)
{
    if (Index >= HVUSB_RDR_FIXED_COUNT) {
        // Every completion already listed is taken on this wake-up, each as if its own event had been served.
        if (Reader->ActivityOnThread) {
            return HVUSB_TakeCompletionRuns(Reader);
        }
        while (HVUSB_TakeCompletion(Reader)) {
            if (!HVUSB_FinishCancel(Reader)) {
                return FALSE;
            }
        }
        return HVUSB_FinishCancel(Reader);
    }
    KeClearEvent(&Reader->Events[Index]);
    switch (Index) {
    case HVUSB_RDR_STOP:
        WriteUCharRelease(&Reader->Paused, 1);
        Reader->Exiting = 1;
        return HVUSB_StartCancel(Reader, HVUSB_RDR_STOP);
    case HVUSB_RDR_FLUSH:
        Reader->Flushing = 1;
        return HVUSB_StartCancel(Reader, HVUSB_RDR_FLUSH);
    case HVUSB_RDR_PAUSE:
        if (!Reader->Exiting) {
            WriteUCharRelease(&Reader->Paused, 1);
            return HVUSB_StartCancel(Reader, HVUSB_RDR_PAUSE);
        }
        break;
    case HVUSB_RDR_RESUME:
        if (Reader->Policy->MaySubmit(Reader->Context) && !Reader->Exiting) {
            WriteUCharRelease(&Reader->Paused, Reader->Policy->StaysPaused(Reader->Context) ? 1 : 0);
        }
        break;
    default:                                    // kick, go, URB done: a submit pass follows
        break;
    }
    return TRUE;
}

VOID HVUSB_MultiBulkInThread(PVOID Context)
{
    PHVUSB_BULKIN_READER reader = (PHVUSB_BULKIN_READER)Context;
    const ULONG count = HVUSB_RDR_FIXED_COUNT + reader->Count;
    PKWAIT_BLOCK waitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * count, HVUSB_READER_TAG);
    BOOLEAN running = TRUE;

    if (waitBlocks == NULL || reader->Count == 0) {
        if (waitBlocks != NULL) {
            ExFreePoolWithTag(waitBlocks, HVUSB_READER_TAG);
        }
        WriteUCharRelease(&reader->Starting, 0);
        KeSetEvent(&reader->StartedEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&reader->ExitedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_READER_PRIORITY);
    if (reader->Policy->Started != NULL) {
        reader->Policy->Started(reader->Context);
    }
    reader->Exiting = 0;
    reader->Cancelling = 0;
    reader->Flushing = 0;
    reader->SubmitErrors = 0;
    reader->TransferErrors = 0;
    WriteUCharRelease(&reader->Paused, reader->Policy->StaysPaused(reader->Context) ? 1 : 0);
    KeSetEvent(&reader->StartedEvent, IO_NO_INCREMENT, FALSE);

    while (running) {
        HVUSB_SubmitReadPass(reader);
        NTSTATUS wait = KeWaitForMultipleObjects(count, reader->WaitTable, WaitAny, Executive, KernelMode, FALSE,
                                                 NULL, waitBlocks);
        running = HVUSB_ServeReaderEntry(reader, (ULONG)(wait - STATUS_WAIT_0));
    }

    ExFreePoolWithTag(waitBlocks, HVUSB_READER_TAG);
    WriteUCharRelease(&reader->Paused, 0);
    if (reader->Policy->Stopped != NULL) {
        reader->Policy->Stopped(reader->Context);
    }
    KeSetEvent(&reader->ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Any thread: the consumer thread starts and stops the reader while the driver's other threads may pause it.
BOOLEAN HVUSB_BulkInReaderRuns(PHVUSB_BULKIN_READER Reader)
{
    return (BOOLEAN)(ReadPointerAcquire((PVOID const volatile*)&Reader->Thread) != NULL ||
                     ReadPointerAcquire((PVOID const volatile*)&Reader->ThreadHandle) != NULL);
}

// PASSIVE_LEVEL; the caller serialises starts and stops (the consumer thread).
NTSTATUS HVUSB_StartBulkInReader(PHVUSB_BULKIN_READER Reader)
{
    NTSTATUS status;

    if (HVUSB_BulkInReaderRuns(Reader)) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&Reader->StartedEvent);
    KeClearEvent(&Reader->ExitedEvent);
    // Requests meant for an earlier reader (a resume at device start, a pause) do not reach this one.
    for (ULONG i = 0; i < HVUSB_RDR_FIXED_COUNT; i++) {
        KeClearEvent(&Reader->Events[i]);
    }
    WriteUCharRelease(&Reader->Starting, 1);
    status = HVUSB_CreateThread(HVUSB_MultiBulkInThread, Reader, &Reader->StartedEvent, NULL, &Reader->Thread,
                                &Reader->ThreadHandle);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!ReadUCharAcquire(&Reader->Starting)) {
        HVUSB_StopBulkInReader(Reader);
        status = STATUS_UNSUCCESSFUL;
    }

Exit:
    WriteUCharRelease(&Reader->Starting, 0);
    return status;
}

VOID HVUSB_StopBulkInReader(PHVUSB_BULKIN_READER Reader)
{
    if (!HVUSB_BulkInReaderRuns(Reader)) {
        return;
    }
    KeSetEvent(&Reader->Events[HVUSB_RDR_STOP], IO_NO_INCREMENT, FALSE);
    HVUSB_JoinThread(&Reader->Thread, &Reader->ThreadHandle, &Reader->ExitedEvent);
}

// Waits for Ack or for the reader's end, so a reader that is leaving cannot hang the caller.
static NTSTATUS HVUSB_WaitReaderAck(PHVUSB_BULKIN_READER Reader, PKEVENT Ack, PLARGE_INTEGER Timeout)
{
    PVOID objects[2] = { Ack, &Reader->ExitedEvent };
    return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, Timeout, NULL);
}

VOID HVUSB_FlushBulkInReader(PHVUSB_BULKIN_READER Reader)
{
    if (!HVUSB_BulkInReaderRuns(Reader)) {
        return;
    }
    KeClearEvent(&Reader->FlushAckEvent);
    KeSetEvent(&Reader->Events[HVUSB_RDR_FLUSH], IO_NO_INCREMENT, FALSE);
    HVUSB_WaitReaderAck(Reader, &Reader->FlushAckEvent, NULL);
    KeClearEvent(&Reader->FlushAckEvent);
}

NTSTATUS HVUSB_PauseBulkInReader(PHVUSB_BULKIN_READER Reader, ULONG TimeoutMs)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    if (!HVUSB_BulkInReaderRuns(Reader)) {
        return STATUS_UNSUCCESSFUL;
    }
    timeout.QuadPart = -(LONGLONG)TimeoutMs * 10000;
    KeClearEvent(&Reader->PauseAckEvent);
    KeSetEvent(&Reader->Events[HVUSB_RDR_PAUSE], IO_NO_INCREMENT, FALSE);
    status = HVUSB_WaitReaderAck(Reader, &Reader->PauseAckEvent, &timeout);
    if (status == STATUS_TIMEOUT) {
        KeClearEvent(&Reader->Events[HVUSB_RDR_PAUSE]);
        return STATUS_TIMEOUT;
    }
    KeClearEvent(&Reader->PauseAckEvent);
    return STATUS_SUCCESS;
}

VOID HVUSB_ResumeBulkInReader(PHVUSB_BULKIN_READER Reader)
{
    KeSetEvent(&Reader->Events[HVUSB_RDR_RESUME], IO_NO_INCREMENT, FALSE);
}

VOID HVUSB_KickBulkInReader(PHVUSB_BULKIN_READER Reader)
{
    KeSetEvent(&Reader->Events[HVUSB_RDR_GO], IO_NO_INCREMENT, FALSE);
}
