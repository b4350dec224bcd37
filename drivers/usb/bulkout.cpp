// The multi-buffer bulk-out writer (hvusb_writer.h): slots, the writer thread, its start, stop, suspend,
// hold and release handshakes. Every slot, record-list and queue change happens under the driver's write
// lock; the writer releases it before sending, before finishing a request and before IoCancelIrp.
#include "hvusb_writer.h"
#include "usbcore.h"
#include "usbthread.h"
#include <usbdlib.h>

#define HVUSB_WRITER_PRIORITY       25
#define HVUSB_WRITER_TAG            KELO_POOL_TAG("HVDM")
#define HVUSB_STOP_POLL_100NS       (-300LL * 10000)

VOID HVUSB_InitializeWriter(PHVUSB_BULKOUT_WRITER Writer, const HVUSB_WRITER_POLICY* Policy, PVOID Context,
                            PKSPIN_LOCK Lock)
{
    Writer->Policy = Policy;
    Writer->Context = Context;
    Writer->Lock = Lock;
    Writer->ActivityByBatch = (UCHAR)(Policy->FinishedBatch != NULL && Policy->Activity != NULL);
    InitializeListHead(&Writer->FreeSlots);
    InitializeListHead(&Writer->FinishedSlots);
    InitializeListHead(&Writer->FreeRecords);
    InitializeListHead(&Writer->RecordList);
    for (ULONG i = 0; i < HVUSB_WR_FIXED_COUNT; i++) {
        KeInitializeEvent(&Writer->Events[i], SynchronizationEvent, FALSE);
        Writer->WaitTable[i] = &Writer->Events[i];
    }
    KeInitializeEvent(&Writer->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Writer->ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Writer->SuspendAckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Writer->HoldAckEvent, NotificationEvent, FALSE);
}

NTSTATUS HVUSB_AllocateWriterSlots(PHVUSB_BULKOUT_WRITER Writer, ULONG Count, CCHAR StackSize)
{
    ULONG made = 0;

    if (Count > HVUSB_WRITE_SLOTS_MAX) {
        Count = HVUSB_WRITE_SLOTS_MAX;
    }
    for (; made < Count; made++) {
        PHVUSB_WRITE_SLOT slot = &Writer->Slots[made];
        RtlZeroMemory(slot, sizeof(*slot));
        slot->Urb = ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                          HVUSB_WRITER_TAG);
        slot->Irp = slot->Urb != NULL ? IoAllocateIrp(StackSize, FALSE) : NULL;
        if (slot->Irp == NULL) {
            if (slot->Urb != NULL) {
                ExFreePoolWithTag(slot->Urb, HVUSB_WRITER_TAG);
                slot->Urb = NULL;
            }
            break;
        }
        slot->Writer = Writer;
        slot->Index = (LONG)made;
        slot->State = HVUSB_SLOT_FREE;
        KeInitializeEvent(&slot->Event, NotificationEvent, FALSE);
        Writer->WaitTable[HVUSB_WR_FIXED_COUNT + made] = &slot->Event;
        InsertTailList(&Writer->FreeSlots, &slot->Link);
    }
    Writer->SlotCount = made;
    return made == 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

VOID HVUSB_FreeWriterSlots(PHVUSB_BULKOUT_WRITER Writer)
{
    for (ULONG i = 0; i < Writer->SlotCount; i++) {
        PHVUSB_WRITE_SLOT slot = &Writer->Slots[i];
        if (slot->Irp != NULL) {
            IoFreeIrp(slot->Irp);
            slot->Irp = NULL;
        }
        if (slot->Urb != NULL) {
            ExFreePoolWithTag(slot->Urb, HVUSB_WRITER_TAG);
            slot->Urb = NULL;
        }
    }
    Writer->SlotCount = 0;
    InitializeListHead(&Writer->FreeSlots);
    InitializeListHead(&Writer->FinishedSlots);
}

// Built in place on the writer's own path, once a transfer.
static FORCEINLINE VOID HVUSB_FillOutTransfer(PIRP Irp, PVOID Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                                              PIO_COMPLETION_ROUTINE Routine, PVOID Context)
{
    PIO_STACK_LOCATION next;

    IoReuseIrp(Irp, STATUS_SUCCESS);
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest((PURB)Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe, Buffer,
                                           NULL, Length, 0, NULL);
    next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

VOID HVUSB_BuildOutTransfer(PIRP Irp, PVOID Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                            PIO_COMPLETION_ROUTINE Routine, PVOID Context)
{
    HVUSB_FillOutTransfer(Irp, Urb, Pipe, Buffer, Length, Routine, Context);
}

static FORCEINLINE ULONG HVUSB_Transferred(PVOID Urb, ULONG Asked)
{
    const ULONG n = ((PURB)Urb)->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return n > Asked ? Asked : n;
}

ULONG HVUSB_OutTransferred(PVOID Urb, ULONG Asked)
{
    return HVUSB_Transferred(Urb, Asked);
}

// Completion routine of every slot transfer, up to DISPATCH_LEVEL: the slot moves to the finished list.
static NTSTATUS HVUSB_WriteSlotIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_WRITE_SLOT slot = (PHVUSB_WRITE_SLOT)Context;
    PHVUSB_BULKOUT_WRITER writer = slot->Writer;
    KIRQL irql;

    KeAcquireSpinLock(writer->Lock, &irql);
    slot->State = HVUSB_SLOT_FINISHED;
    InsertTailList(&writer->FinishedSlots, &slot->Link);
    writer->InFlightCount--;
    KeSetEvent(&slot->Event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(writer->Lock, irql);
    // A batching writer notes the run once on its thread (HVUSB_EndFinishBatch): noting it twice with nothing
    // between ends as noting it once, busy bit clear and the timer restarted from the last.
    if (!writer->ActivityByBatch && writer->Policy->Activity != NULL) {
        writer->Policy->Activity(writer->Context);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PHVUSB_WRITE_SLOT HVUSB_FindWriteSlotByItem(PHVUSB_BULKOUT_WRITER Writer, PVOID Item)
{
    for (ULONG i = 0; i < Writer->SlotCount; i++) {
        PHVUSB_WRITE_SLOT slot = &Writer->Slots[i];
        if (slot->State != HVUSB_SLOT_FREE && slot->Item == Item && Item != NULL) {
            return slot;
        }
    }
    return NULL;
}

VOID HVUSB_CancelWriteSlotLocked(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_SLOT Slot)
{
    if (Slot->State == HVUSB_SLOT_IN_FLIGHT && !Slot->CancelWanted) {
        Slot->CancelWanted = 1;
        KeSetEvent(&Writer->Events[HVUSB_WR_CANCEL], IO_NO_INCREMENT, FALSE);
    }
}

BOOLEAN HVUSB_WriterHoldsItem(PHVUSB_BULKOUT_WRITER Writer, PVOID Item)
{
    if (HVUSB_FindWriteSlotByItem(Writer, Item) != NULL) {
        return TRUE;
    }
    for (PLIST_ENTRY e = Writer->RecordList.Flink; e != &Writer->RecordList; e = e->Flink) {
        if (Item != NULL && CONTAINING_RECORD(e, HVUSB_WRITE_RECORD, Link)->Item == Item) {
            return TRUE;
        }
    }
    return FALSE;
}

ULONG HVUSB_WriterBytesInFlight(PHVUSB_BULKOUT_WRITER Writer)
{
    ULONG bytes = 0;

    for (ULONG i = 0; i < Writer->SlotCount; i++) {
        if (Writer->Slots[i].State == HVUSB_SLOT_IN_FLIGHT) {
            bytes += Writer->Slots[i].Length;
        }
    }
    return bytes;
}

// Lock held. A free record's fields are set when a transfer takes it (HVUSB_PrepareTransfer).
static VOID HVUSB_ReleaseRecord(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_RECORD Record)
{
    RemoveEntryList(&Record->Link);
    InsertTailList(&Writer->FreeRecords, &Record->Link);
}

// Lock held. The first slot in flight, in the order the transfers went (their records'), gets its transfer
// cancelled by the caller (outside the lock).
static PIRP HVUSB_FirstInFlightIrp(PHVUSB_BULKOUT_WRITER Writer)
{
    for (PLIST_ENTRY e = Writer->RecordList.Flink; e != &Writer->RecordList; e = e->Flink) {
        const PHVUSB_WRITE_SLOT slot = CONTAINING_RECORD(e, HVUSB_WRITE_RECORD, Link)->Slot;
        if (slot != NULL && slot->State == HVUSB_SLOT_IN_FLIGHT) {
            return slot->Irp;
        }
    }
    return NULL;
}

static VOID HVUSB_CancelFirstInFlight(PHVUSB_BULKOUT_WRITER Writer)
{
    KIRQL irql;
    PIRP irp;

    KeAcquireSpinLock(Writer->Lock, &irql);
    irp = HVUSB_FirstInFlightIrp(Writer);
    KeReleaseSpinLock(Writer->Lock, irql);
    if (irp != NULL) {
        IoCancelIrp(irp);
    }
}

// Lock held. TRUE when a zero-length packet is to follow the run of full-packet transfers now that the
// writer is idle.
static FORCEINLINE BOOLEAN HVUSB_RunEndsOnPacket(PHVUSB_BULKOUT_WRITER Writer)
{
    return Writer->ZeroLengthRun != 0 && Writer->SinceShort != 0 && Writer->SinceShort % Writer->ZeroLengthRun == 0 &&
           Writer->InFlightCount == 0 &&
           IsListEmpty(&Writer->FinishedSlots) && Writer->Policy->QueueEmpty(Writer->Context);
}

// Lock held. The free slots a step can still prepare transfers on: every slot is free, in flight or
// finished, and after a completion the finished list is short.
static FORCEINLINE ULONG HVUSB_FreeSlotCount(PHVUSB_BULKOUT_WRITER Writer)
{
    ULONG n = Writer->SlotCount - Writer->InFlightCount;

    for (PLIST_ENTRY e = Writer->FinishedSlots.Flink; e != &Writer->FinishedSlots; e = e->Flink) {
        n--;
    }
    return n;
}

// Lock held, a slot and a record free. The next free slot and record carry Take's transfer (Item NULL: a
// zero-length packet); Slots and Data get it at Count.
static FORCEINLINE VOID HVUSB_PrepareSlot(PHVUSB_BULKOUT_WRITER Writer, const HVUSB_WRITE_TAKE* Take,
                                          PHVUSB_WRITE_SLOT* Slots, PUCHAR* Data, PULONG Count)
{
    PHVUSB_WRITE_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&Writer->FreeSlots), HVUSB_WRITE_SLOT, Link);
    PHVUSB_WRITE_RECORD record = CONTAINING_RECORD(RemoveHeadList(&Writer->FreeRecords), HVUSB_WRITE_RECORD, Link);

    slot->State = HVUSB_SLOT_IN_FLIGHT;
    slot->Item = Take->Item;
    slot->Length = Take->Length;
    slot->CancelWanted = 0;
    Writer->InFlightCount++;                    // off the lists until its completion routine finishes it
    record->Item = Take->Item;
    record->Slot = slot;
    record->EndOffset = Take->Offset + Take->Length;
    record->Done = 0;
    record->Status = STATUS_SUCCESS;
    record->Transferred = 0;
    slot->Record = record;
    InsertTailList(&Writer->RecordList, &record->Link);
    Slots[*Count] = slot;
    Data[*Count] = Take->Data;
    (*Count)++;
}

static FORCEINLINE BOOLEAN HVUSB_TransferFree(PHVUSB_BULKOUT_WRITER Writer)
{
    return (BOOLEAN)(!IsListEmpty(&Writer->FreeSlots) && !IsListEmpty(&Writer->FreeRecords));
}

// Lock held. Takes free slots and records for the transfers that are to go now, in the order they go: a
// zero-length packet still owed, then a run of requests TakeNext takes at once, each with its zero-length
// packet. The run is bounded by the free slots, so each request taken to send finds its slot (and, with no
// hold keeping records, its record); the zero-length packet of the last may wait for the next free slot, as
// it goes before anything else. A request TakeNext ends at once comes back in *Finished (with
// *FinishStatus), which the caller finishes once the transfers before it are sent. Returns how many
// transfers were prepared; Data[i] is NULL for a zero-length packet.
static ULONG HVUSB_PrepareTransfers(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_SLOT* Slots, PUCHAR* Data,
                                    PVOID* Finished, NTSTATUS* FinishStatus)
{
    static const HVUSB_WRITE_TAKE kZeroLength = { NULL, NULL, 0, 0 };
    const BOOLEAN stopping = Writer->Stop || Writer->Mode == HVUSB_WMODE_EXITING;
    HVUSB_WRITE_TAKE takes[HVUSB_WRITE_SLOTS_MAX];
    ULONG count = 0;
    ULONG taken = 0;
    ULONG send;
    NTSTATUS status;

    *Finished = NULL;
    // Once a step: after its first transfer the writer is not idle, so no run ends on a packet within it.
    if (!stopping && HVUSB_RunEndsOnPacket(Writer)) {
        Writer->ZeroLengthPending = 1;
        Writer->SinceShort = 0;
    }
    // An empty queue is told by TakeNext (STATUS_NO_MORE_ENTRIES): nothing is taken then.
    if (!HVUSB_TransferFree(Writer) || !Writer->Policy->MaySend(Writer->Context)) {
        return 0;
    }
    if (!stopping && Writer->ZeroLengthPending) {
        Writer->ZeroLengthPending = 0;
        HVUSB_PrepareSlot(Writer, &kZeroLength, Slots, Data, &count);
        if (!HVUSB_TransferFree(Writer)) {
            goto Prepared;
        }
    }
    status = Writer->Policy->TakeNext(Writer->Context, stopping, HVUSB_FreeSlotCount(Writer), takes, &taken);
    send = taken;
    if (status != STATUS_PENDING && status != STATUS_NO_MORE_ENTRIES && taken != 0) {
        send = taken - 1;
        *Finished = takes[send].Item;
        *FinishStatus = status;
    }
    for (ULONG i = 0; i < send; i++) {
        if (!HVUSB_TransferFree(Writer)) {
            // Out of records: what did not fit goes back to the head, newest first.
            for (ULONG j = send; j > i; j--) {
                Writer->Policy->PushBack(Writer->Context, takes[j - 1].Item, 0);
            }
            break;
        }
        HVUSB_PrepareSlot(Writer, &takes[i], Slots, Data, &count);
        if (HVUSB_ZeroLengthFollows(Writer, takes[i].Length)) {
            if (!stopping && HVUSB_TransferFree(Writer)) {
                HVUSB_PrepareSlot(Writer, &kZeroLength, Slots, Data, &count);
            } else {
                Writer->ZeroLengthPending = 1;
            }
        }
    }

Prepared:
    if (count != 0) {
        WriteUCharRelease(&Writer->InFlight, 1);
    }
    return count;
}

static VOID HVUSB_EndFinishBatch(PHVUSB_BULKOUT_WRITER Writer, BOOLEAN HoldNote);

// Writer thread. Sends while slots are free and requests (or a zero-length packet) wait: each step prepares
// under one hold of the lock what can go, then sends it in that order. The device is asked to be awake once
// a pass: that activity keeps it out of selective suspend for the rest of the pass.
static VOID HVUSB_SubmitWritePass(PHVUSB_BULKOUT_WRITER Writer)
{
    const HVUSB_WRITER_POLICY* policy = Writer->Policy;
    BOOLEAN awake = FALSE;
    BOOLEAN logging = FALSE;

    // Only this thread changes the free list, so it reads it here without the lock; the exchange orders the
    // mark before the pass's first look at the queue (HVUSB_KickWriterForQueued).
    InterlockedExchange(&Writer->SlotFree, IsListEmpty(&Writer->FreeSlots) ? 0 : 1);
    for (;;) {
        PHVUSB_WRITE_SLOT slots[HVUSB_WRITE_SLOTS_MAX];
        PUCHAR data[HVUSB_WRITE_SLOTS_MAX];
        PVOID finished = NULL;
        NTSTATUS finishStatus = STATUS_SUCCESS;
        ULONG count;
        BOOLEAN send;
        BOOLEAN lastSlot;
        KIRQL irql;

        if (ReadUCharAcquire(&Writer->Paused) || !Writer->Sending || Writer->Mode == HVUSB_WMODE_DRAINING) {
            return;
        }
        if (!awake) {
            // Only data to send is activity: an idle writer leaves selective suspend alone. Once awake, the
            // preparation below asks the same under the lock it takes anyway.
            KeAcquireSpinLock(Writer->Lock, &irql);
            send = !policy->QueueEmpty(Writer->Context) || Writer->ZeroLengthPending || HVUSB_RunEndsOnPacket(Writer);
            KeReleaseSpinLock(Writer->Lock, irql);
            if (!send) {
                return;
            }
            // The last run's requests go on ahead of this pass's transfers. Its activity note waits for the
            // pass's first transfer, which keeps the device busy and owes a note of its own as it finishes:
            // noted now, the writes' busy bit would clear only for the pass to set it again. A pass that
            // sends nothing notes it after all, before the writer waits.
            HVUSB_EndFinishBatch(Writer, TRUE);
            if (!Writer->Stop && policy->WakeRequested != NULL && policy->WakeRequested(Writer->Context)) {
                return;
            }
            awake = TRUE;
            logging = (BOOLEAN)(policy->Log != NULL && (policy->Logging == NULL || policy->Logging(Writer->Context)));
        }
        KeAcquireSpinLock(Writer->Lock, &irql);
        count = HVUSB_PrepareTransfers(Writer, slots, data, &finished, &finishStatus);
        // Only this thread puts slots back on the free list: with none left, the next preparation would find
        // none and change nothing (each slot is in flight or finished, so no run ends on a packet either).
        lastSlot = (BOOLEAN)(count != 0 && IsListEmpty(&Writer->FreeSlots));
        if (lastSlot) {
            WriteRelease(&Writer->SlotFree, 0);
        }
        KeReleaseSpinLock(Writer->Lock, irql);
        if (count != 0) {
            Writer->ActivityOwed = 0;
            for (ULONG i = 0; i < count; i++) {
                PHVUSB_WRITE_SLOT slot = slots[i];
                if (logging && slot->Item != NULL) {
                    policy->Log(Writer->Context, 1, data[i], slot->Length);
                }
                HVUSB_FillOutTransfer(slot->Irp, slot->Urb,
                                      policy->Pipe != NULL ? policy->Pipe(Writer->Context) : Writer->OutPipe, data[i],
                                      slot->Length, HVUSB_WriteSlotIrpDone, slot);
                // The completion routine runs whatever the call returns: the slot comes back through the list.
                IoCallDriver(Writer->LowerDevice, slot->Irp);
            }
        }
        if (finished != NULL) {
            policy->Finish(Writer->Context, finished, 0, finishStatus);
            continue;
        }
        if (count == 0 || lastSlot) {
            return;
        }
    }
}

// Lock held. Every record of a hold is done: the failed ones go back to the head of the queue, newest
// first, so that the oldest is first again, each from where the device stopped taking it.
static VOID HVUSB_RequeueHeldRecords(PHVUSB_BULKOUT_WRITER Writer)
{
    PHVUSB_WRITE_RECORD oldest;

    if (IsListEmpty(&Writer->RecordList)) {
        return;
    }
    oldest = CONTAINING_RECORD(Writer->RecordList.Flink, HVUSB_WRITE_RECORD, Link);
    if (oldest->Item == NULL) {
        Writer->ZeroLengthPending = Writer->InFlightCount == 0 && Writer->Policy->QueueEmpty(Writer->Context);
    } else {
        Writer->ZeroLengthPending = 0;
    }
    while (!IsListEmpty(&Writer->RecordList)) {
        PHVUSB_WRITE_RECORD record = CONTAINING_RECORD(Writer->RecordList.Blink, HVUSB_WRITE_RECORD, Link);
        if (record->Item != NULL) {
            Writer->Policy->PushBack(Writer->Context, record->Item, record->Transferred);
        }
        HVUSB_ReleaseRecord(Writer, record);
    }
}

static BOOLEAN HVUSB_AllRecordsDone(PHVUSB_BULKOUT_WRITER Writer)
{
    for (PLIST_ENTRY e = Writer->RecordList.Flink; e != &Writer->RecordList; e = e->Flink) {
        if (!CONTAINING_RECORD(e, HVUSB_WRITE_RECORD, Link)->Done) {
            return FALSE;
        }
    }
    return TRUE;
}

// The run's transfers count as bus activity before their requests go on, so a request seen done finds it
// noted, as with a completion routine that notes it. HoldNote: a pass about to send keeps the note owed
// (HVUSB_SubmitWritePass).
static VOID HVUSB_EndFinishBatch(PHVUSB_BULKOUT_WRITER Writer, BOOLEAN HoldNote)
{
    if (Writer->ActivityOwed && !HoldNote) {
        Writer->ActivityOwed = 0;
        Writer->Policy->Activity(Writer->Context);
    }
    if (Writer->Policy->FinishedBatch != NULL) {
        Writer->Policy->FinishedBatch(Writer->Context);
    }
}

// After a finished slot: the suspend, exit and hold modes move on.
static VOID HVUSB_AdvanceMode(PHVUSB_BULKOUT_WRITER Writer)
{
    KIRQL irql;
    BOOLEAN inFlight;
    BOOLEAN recordsLeft;

    if (Writer->Mode == HVUSB_WMODE_NORMAL) {
        return;                                 // the usual case, after every transfer
    }
    HVUSB_EndFinishBatch(Writer, FALSE);        // what finished so far goes before any acknowledgement
    KeAcquireSpinLock(Writer->Lock, &irql);
    inFlight = Writer->InFlightCount != 0;
    recordsLeft = !IsListEmpty(&Writer->RecordList);
    KeReleaseSpinLock(Writer->Lock, irql);
    switch (Writer->Mode) {
    case HVUSB_WMODE_HOLDING:
        if (!recordsLeft) {
            Writer->Mode = HVUSB_WMODE_NORMAL;
            WriteUCharRelease(&Writer->Paused, Writer->Policy->LowPower(Writer->Context) ? 1 : 0);
            KeSetEvent(&Writer->HoldAckEvent, IO_NO_INCREMENT, FALSE);
        }
        break;
    case HVUSB_WMODE_SUSPENDING:
    case HVUSB_WMODE_DRAINING:
    case HVUSB_WMODE_EXITING:
        if (inFlight) {
            HVUSB_CancelFirstInFlight(Writer);
        } else {
            const UCHAR mode = Writer->Mode;
            Writer->Mode = HVUSB_WMODE_NORMAL;
            if (mode == HVUSB_WMODE_SUSPENDING) {
                KeSetEvent(&Writer->SuspendAckEvent, IO_NO_INCREMENT, FALSE);
            } else if (mode == HVUSB_WMODE_DRAINING) {
                Writer->Policy->Drained(Writer->Context);
            } else {
                Writer->Stop = 1;
            }
        }
        break;
    default:
        break;
    }
}

// Writer lock held: the head of the finished list (not empty) off it.
static FORCEINLINE PHVUSB_WRITE_SLOT HVUSB_UnlinkFinishedSlotLocked(PHVUSB_BULKOUT_WRITER Writer)
{
    PHVUSB_WRITE_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&Writer->FinishedSlots), HVUSB_WRITE_SLOT, Link);

    KeClearEvent(&slot->Event);                 // set while the slot is on the finished list
    return slot;
}

// Writer lock held, once the finished slots of one hold are off their list: the writer's in-flight mark
// follows the count (which changes only under the lock), and a batch owes the bus an activity note.
static FORCEINLINE VOID HVUSB_NoteFinishedTakenLocked(PHVUSB_BULKOUT_WRITER Writer)
{
    if (Writer->ActivityByBatch) {
        Writer->ActivityOwed = 1;
    }
    WriteUCharRelease(&Writer->InFlight, Writer->InFlightCount != 0 ? 1 : 0);
}

// Writer lock held: the bytes the device took of a finished slot's transfer, counted since the last short one.
static FORCEINLINE ULONG HVUSB_TakenOfFinishedLocked(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_SLOT Slot)
{
    const ULONG n = HVUSB_Transferred(Slot->Urb, Slot->Length);

    // The bytes since a short transfer matter only to a run's closing zero-length packet (HVUSB_RunEndsOnPacket).
    if (Writer->ZeroLengthRun != 0) {
        Writer->SinceShort = n % Writer->ZeroLengthRun == 0 ? Writer->SinceShort + n : 0;
    }
    return n;
}

// Writer lock held: the next finished slot off its list, or NULL.
static FORCEINLINE PHVUSB_WRITE_SLOT HVUSB_TakeFinishedSlotLocked(PHVUSB_BULKOUT_WRITER Writer)
{
    PHVUSB_WRITE_SLOT slot;

    if (IsListEmpty(&Writer->FinishedSlots)) {
        return NULL;
    }
    slot = HVUSB_UnlinkFinishedSlotLocked(Writer);
    HVUSB_NoteFinishedTakenLocked(Writer);
    return slot;
}

// Writer lock held on entry and on return, dropped in between: a failed transfer is logged and may ask for
// the pipe's recovery, neither under the lock.
static VOID HVUSB_NoteFailedTransfer(PHVUSB_BULKOUT_WRITER Writer, NTSTATUS Status, PKIRQL Irql)
{
    const HVUSB_WRITER_POLICY* policy = Writer->Policy;

    KeReleaseSpinLock(Writer->Lock, *Irql);
    if (policy->Log != NULL) {
        policy->Log(Writer->Context, 4, &Status, sizeof(Status));
    }
    if (HVUSB_IsDeviceError(Status) && Writer->Mode == HVUSB_WMODE_NORMAL && policy->MaySend(Writer->Context)) {
        policy->DeviceError(Writer->Context);
    }
    KeAcquireSpinLock(Writer->Lock, Irql);
}

// Writer lock held: the slot's record takes the transfer's outcome and the slot goes back to the free list.
// Returns the item to finish now, or NULL: while the writer is held (Holding, its mode), a failed record stays
// to be sent again.
static FORCEINLINE PVOID HVUSB_SettleSlotLocked(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_SLOT Slot, NTSTATUS Status,
                                                ULONG N, BOOLEAN Holding)
{
    PHVUSB_WRITE_RECORD record = Slot->Record;
    PVOID finish = NULL;

    Slot->Record = NULL;

    if (Slot->Item == NULL && Status != STATUS_SUCCESS && !Holding) {
        Writer->ZeroLengthPending = 1;
    }
    if (record != NULL && Holding) {
        record->Done = 1;
        record->Status = Status;
        record->Transferred = N;
        record->Slot = NULL;
        if (Status == STATUS_SUCCESS) {
            finish = Slot->Item;
            HVUSB_ReleaseRecord(Writer, record);
        }
        if (Writer->InFlightCount == 0 && HVUSB_AllRecordsDone(Writer)) {
            HVUSB_RequeueHeldRecords(Writer);
        }
    } else {
        if (record != NULL) {
            HVUSB_ReleaseRecord(Writer, record);
        }
        finish = Slot->Item;
    }
    Slot->Item = NULL;
    Slot->Length = 0;
    Slot->CancelWanted = 0;
    Slot->State = HVUSB_SLOT_FREE;
    InsertTailList(&Writer->FreeSlots, &Slot->Link);
    return finish;
}

// Handles one finished slot; FALSE when none is finished. The item being finished is published as the
// writer's Finishing while its hook runs, unless the driver does not look (its policy's FinishingUnlooked).
static BOOLEAN HVUSB_HandleFinishedSlot(PHVUSB_BULKOUT_WRITER Writer)
{
    PHVUSB_WRITE_SLOT slot;
    PVOID finish;
    NTSTATUS status;
    ULONG n;
    KIRQL irql;

    KeAcquireSpinLock(Writer->Lock, &irql);
    slot = HVUSB_TakeFinishedSlotLocked(Writer);
    if (slot == NULL) {
        KeReleaseSpinLock(Writer->Lock, irql);
        return FALSE;
    }
    n = HVUSB_TakenOfFinishedLocked(Writer, slot);
    status = slot->Irp->IoStatus.Status;
    if (status != STATUS_SUCCESS) {             // a success, the usual case, keeps the lock throughout
        HVUSB_NoteFailedTransfer(Writer, status, &irql);
    }
    finish = HVUSB_SettleSlotLocked(Writer, slot, status, n, (BOOLEAN)(Writer->Mode == HVUSB_WMODE_HOLDING));
    const BOOLEAN tracked = (BOOLEAN)(finish != NULL && Writer->TracksFinishing);
    if (tracked) {
        Writer->Finishing = finish;
    }
    KeReleaseSpinLock(Writer->Lock, irql);

    if (finish != NULL) {
        Writer->Policy->Finish(Writer->Context, finish, n, status);
    }
    if (tracked) {
        KeAcquireSpinLock(Writer->Lock, &irql);
        Writer->Finishing = NULL;
        KeReleaseSpinLock(Writer->Lock, irql);
    }
    HVUSB_AdvanceMode(Writer);
    return TRUE;
}

// Writer in normal mode, its policy's FinishRun set: the successful transfers at the head of the finished
// list are settled under one hold of the lock and their items finished together, in the order the bus
// finished them. TRUE when it stopped at a failed transfer, which HVUSB_HandleFinishedSlot handles: its log,
// recovery and error count come after the run before it and before what finished after it.
static BOOLEAN HVUSB_HandleFinishedRun(PHVUSB_BULKOUT_WRITER Writer)
{
    PVOID items[HVUSB_WRITE_SLOTS_MAX];
    ULONG transferred[HVUSB_WRITE_SLOTS_MAX];
    ULONG count = 0;
    BOOLEAN taken = FALSE;
    BOOLEAN failed = FALSE;
    KIRQL irql;

    // Only this thread sends, so each slot is on the finished list once: at most SlotCount are taken.
    KeAcquireSpinLock(Writer->Lock, &irql);
    while (!IsListEmpty(&Writer->FinishedSlots)) {
        PHVUSB_WRITE_SLOT slot = CONTAINING_RECORD(Writer->FinishedSlots.Flink, HVUSB_WRITE_SLOT, Link);
        PVOID finish;
        ULONG n;

        if (slot->Irp->IoStatus.Status != STATUS_SUCCESS) {
            failed = TRUE;
            break;
        }
        HVUSB_UnlinkFinishedSlotLocked(Writer);
        taken = TRUE;
        n = HVUSB_TakenOfFinishedLocked(Writer, slot);
        finish = HVUSB_SettleSlotLocked(Writer, slot, STATUS_SUCCESS, n, FALSE);   // the mode is normal
        if (finish != NULL) {
            items[count] = finish;
            transferred[count] = n;
            count++;
        }
    }
    if (taken) {
        HVUSB_NoteFinishedTakenLocked(Writer);
    }
    KeReleaseSpinLock(Writer->Lock, irql);
    if (count != 0) {
        Writer->Policy->FinishRun(Writer->Context, items, transferred, count);
    }
    return failed;
}

// Every finished slot handled, in the order the bus finished them.
static VOID HVUSB_HandleFinishedSlots(PHVUSB_BULKOUT_WRITER Writer)
{
    if (Writer->FinishesRuns && Writer->Mode == HVUSB_WMODE_NORMAL) {
        // A failed transfer changes no mode (HVUSB_AdvanceMode acts only outside the normal one).
        while (HVUSB_HandleFinishedRun(Writer)) {
            HVUSB_HandleFinishedSlot(Writer);
        }
        return;
    }
    while (HVUSB_HandleFinishedSlot(Writer)) {
    }
}

// Cancels the transfers whose requests expired or were cancelled.
static VOID HVUSB_CancelWantedSlots(PHVUSB_BULKOUT_WRITER Writer)
{
    PIRP irps[HVUSB_WRITE_SLOTS_MAX];
    ULONG count = 0;
    KIRQL irql;

    KeAcquireSpinLock(Writer->Lock, &irql);
    for (ULONG i = 0; i < Writer->SlotCount; i++) {
        PHVUSB_WRITE_SLOT slot = &Writer->Slots[i];
        if (slot->State == HVUSB_SLOT_IN_FLIGHT && slot->CancelWanted == 1) {
            slot->CancelWanted = 2;
            irps[count++] = slot->Irp;
        }
    }
    KeReleaseSpinLock(Writer->Lock, irql);
    for (ULONG i = 0; i < count; i++) {
        IoCancelIrp(irps[i]);
    }
}

static VOID HVUSB_StartHold(PHVUSB_BULKOUT_WRITER Writer)
{
    BOOLEAN inFlight;
    KIRQL irql;

    if (Writer->Mode != HVUSB_WMODE_NORMAL) {
        KeSetEvent(&Writer->HoldAckEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    Writer->Sending = 0;
    if (Writer->Policy->HoldKeepsTransfers != NULL && Writer->Policy->HoldKeepsTransfers(Writer->Context)) {
        KeSetEvent(&Writer->HoldAckEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    WriteUCharRelease(&Writer->Paused, 1);
    Writer->Mode = HVUSB_WMODE_HOLDING;
    KeAcquireSpinLock(Writer->Lock, &irql);
    inFlight = Writer->InFlightCount != 0 || !IsListEmpty(&Writer->FinishedSlots);
    if (!inFlight) {
        HVUSB_RequeueHeldRecords(Writer);
    }
    KeReleaseSpinLock(Writer->Lock, irql);
    if (inFlight) {
        Writer->Policy->AbortPipe(Writer->Context);
        return;
    }
    Writer->Mode = HVUSB_WMODE_NORMAL;
    WriteUCharRelease(&Writer->Paused, Writer->Policy->LowPower(Writer->Context) ? 1 : 0);
    KeSetEvent(&Writer->HoldAckEvent, IO_NO_INCREMENT, FALSE);
}

// A drain waits for no other mode's end: a suspend or an exit in progress cancels the same transfers.
static VOID HVUSB_StartDrain(PHVUSB_BULKOUT_WRITER Writer)
{
    BOOLEAN inFlight;
    KIRQL irql;

    if (Writer->Policy->Drained == NULL) {
        return;
    }
    KeAcquireSpinLock(Writer->Lock, &irql);
    inFlight = Writer->InFlightCount != 0;
    KeReleaseSpinLock(Writer->Lock, irql);
    if (inFlight && Writer->Mode == HVUSB_WMODE_NORMAL) {
        Writer->Mode = HVUSB_WMODE_DRAINING;
        HVUSB_CancelFirstInFlight(Writer);
    } else {
        HVUSB_EndFinishBatch(Writer, FALSE);
        Writer->Policy->Drained(Writer->Context);
    }
}

static VOID HVUSB_ServeWriterEntry(PHVUSB_BULKOUT_WRITER Writer, ULONG Entry)
{
    KIRQL irql;
    BOOLEAN inFlight;

    switch (Entry) {
    case HVUSB_WR_EXIT:
        if (Writer->Policy->Log != NULL) {
            Writer->Policy->Log(Writer->Context, 10, NULL, 0);
        }
        KeAcquireSpinLock(Writer->Lock, &irql);
        inFlight = Writer->InFlightCount != 0;
        KeReleaseSpinLock(Writer->Lock, irql);
        if (inFlight) {
            Writer->Mode = HVUSB_WMODE_EXITING;
            HVUSB_CancelFirstInFlight(Writer);
        } else {
            Writer->Stop = 1;
        }
        break;
    case HVUSB_WR_CANCEL:
        HVUSB_CancelWantedSlots(Writer);
        break;
    case HVUSB_WR_PURGE:
        if (Writer->Policy->Purge != NULL) {
            Writer->Policy->Purge(Writer->Context);
        }
        break;
    case HVUSB_WR_SUSPEND:
        WriteUCharRelease(&Writer->Paused, 1);
        KeAcquireSpinLock(Writer->Lock, &irql);
        inFlight = Writer->InFlightCount != 0;
        KeReleaseSpinLock(Writer->Lock, irql);
        if (inFlight && Writer->Mode == HVUSB_WMODE_NORMAL) {
            Writer->Mode = HVUSB_WMODE_SUSPENDING;
            HVUSB_CancelFirstInFlight(Writer);
        } else if (!inFlight) {
            KeSetEvent(&Writer->SuspendAckEvent, IO_NO_INCREMENT, FALSE);
        }
        break;
    case HVUSB_WR_RESUME:
        WriteUCharRelease(&Writer->Paused, Writer->Policy->LowPower(Writer->Context) ? 1 : 0);
        break;
    case HVUSB_WR_RELEASE:
        Writer->Sending = 1;
        break;
    case HVUSB_WR_HOLD:
        HVUSB_StartHold(Writer);
        break;
    case HVUSB_WR_DRAIN:
        HVUSB_StartDrain(Writer);
        break;
    default:                                    // new request, a slot finished: handled below
        break;
    }
}

// Lock not held. Requests of records a hold kept when the writer leaves: finished with their status.
static VOID HVUSB_FinishLeftRecords(PHVUSB_BULKOUT_WRITER Writer)
{
    for (;;) {
        PHVUSB_WRITE_RECORD record;
        PVOID item;
        ULONG transferred;
        NTSTATUS status;
        KIRQL irql;

        KeAcquireSpinLock(Writer->Lock, &irql);
        if (IsListEmpty(&Writer->RecordList)) {
            KeReleaseSpinLock(Writer->Lock, irql);
            return;
        }
        record = CONTAINING_RECORD(Writer->RecordList.Flink, HVUSB_WRITE_RECORD, Link);
        item = record->Item;
        transferred = record->Transferred;
        status = record->Status;
        HVUSB_ReleaseRecord(Writer, record);
        KeReleaseSpinLock(Writer->Lock, irql);
        if (item != NULL) {
            Writer->Policy->Finish(Writer->Context, item, transferred, status);
        }
    }
}

static BOOLEAN HVUSB_WriterMayLeave(PHVUSB_BULKOUT_WRITER Writer)
{
    BOOLEAN idle;
    KIRQL irql;

    if (!Writer->Stop) {
        return FALSE;
    }
    KeAcquireSpinLock(Writer->Lock, &irql);
    idle = Writer->InFlightCount == 0 && IsListEmpty(&Writer->FinishedSlots);
    KeReleaseSpinLock(Writer->Lock, irql);
    return idle;
}

VOID HVUSB_WriterStartFailed(PHVUSB_BULKOUT_WRITER Writer)
{
    WriteUCharRelease(&Writer->Starting, 0);
    KeSetEvent(&Writer->StartedEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&Writer->ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
}

VOID HVUSB_MultiWriteThread(PVOID Context)
{
    PHVUSB_BULKOUT_WRITER writer = (PHVUSB_BULKOUT_WRITER)Context;
    const ULONG count = HVUSB_WR_FIXED_COUNT + writer->SlotCount;
    PKWAIT_BLOCK waitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * count, HVUSB_WRITER_TAG);

    if (waitBlocks == NULL || writer->SlotCount == 0) {
        if (waitBlocks != NULL) {
            ExFreePoolWithTag(waitBlocks, HVUSB_WRITER_TAG);
        }
        HVUSB_WriterStartFailed(writer);
        return;
    }
    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_WRITER_PRIORITY);
    if (writer->Policy->Started != NULL) {
        writer->Policy->Started(writer->Context);
    }
    for (ULONG i = 0; i < HVUSB_WRITE_RECORDS; i++) {
        RtlZeroMemory(&writer->Records[i], sizeof(writer->Records[i]));
    }
    InitializeListHead(&writer->FreeRecords);
    InitializeListHead(&writer->RecordList);
    for (ULONG i = 0; i < HVUSB_WRITE_RECORDS; i++) {
        InsertTailList(&writer->FreeRecords, &writer->Records[i].Link);
    }
    writer->Sending = 1;
    writer->Stop = 0;
    writer->Mode = HVUSB_WMODE_NORMAL;
    writer->ZeroLengthPending = 0;
    writer->SinceShort = 0;
    writer->ActivityOwed = 0;
    writer->TracksFinishing = (UCHAR)!writer->Policy->FinishingUnlooked;
    writer->FinishesRuns = (UCHAR)(writer->Policy->FinishRun != NULL && writer->Policy->FinishingUnlooked);
    {
        const USHORT each = writer->Policy->ZeroLengthAfterEach ? writer->MaxPacketSize : 0;
        const BOOLEAN powerOfTwo = (BOOLEAN)(each != 0 && (each & (each - 1)) == 0);
        writer->ZeroLengthEachMask = each == 0 ? MAXULONG : powerOfTwo ? (ULONG)each - 1 : 0;
        writer->ZeroLengthEachOther = powerOfTwo ? 0 : each;
    }
    writer->ZeroLengthRun = writer->Policy->ZeroLengthAfterEach ? 0 : writer->MaxPacketSize;
    WriteUCharRelease(&writer->InFlight, 0);
    WriteUCharRelease(&writer->Paused, writer->Policy->LowPower(writer->Context) ? 1 : 0);
    KeSetEvent(&writer->StartedEvent, IO_NO_INCREMENT, FALSE);

    for (;;) {
        HVUSB_SubmitWritePass(writer);
        HVUSB_EndFinishBatch(writer, FALSE);
        if (HVUSB_WriterMayLeave(writer)) {
            break;
        }
        NTSTATUS wait = KeWaitForMultipleObjects(count, writer->WaitTable, WaitAny, Executive, KernelMode, FALSE,
                                                 NULL, waitBlocks);
        HVUSB_ServeWriterEntry(writer, (ULONG)(wait - STATUS_WAIT_0));
        HVUSB_HandleFinishedSlots(writer);
        // The run's requests go on together, ahead of new transfers: at the next pass's start.
    }

    HVUSB_FinishLeftRecords(writer);
    HVUSB_EndFinishBatch(writer, FALSE);
    ExFreePoolWithTag(waitBlocks, HVUSB_WRITER_TAG);
    WriteUCharRelease(&writer->Paused, 0);
    if (writer->Policy->Stopped != NULL) {
        writer->Policy->Stopped(writer->Context);
    }
    KeSetEvent(&writer->ExitedEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL unless a writer runs. Concurrent starters do not start a second writer.
NTSTATUS HVUSB_StartWriter(PHVUSB_BULKOUT_WRITER Writer, PKSTART_ROUTINE Routine)
{
    NTSTATUS status;
    KIRQL irql;

    if (HVUSB_WriterRuns(Writer)) {
        return STATUS_SUCCESS;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(Writer->Lock, &irql);
    if (Writer->Starting) {
        KeReleaseSpinLock(Writer->Lock, irql);
        return STATUS_SUCCESS;
    }
    WriteUCharRelease(&Writer->Starting, 1);
    KeReleaseSpinLock(Writer->Lock, irql);

    KeClearEvent(&Writer->StartedEvent);
    KeClearEvent(&Writer->ExitedEvent);
    KeClearEvent(&Writer->SuspendAckEvent);
    KeClearEvent(&Writer->HoldAckEvent);
    // Requests meant for an earlier writer do not reach this one.
    for (ULONG i = HVUSB_WR_EXIT; i < HVUSB_WR_FIXED_COUNT; i++) {
        if (i != HVUSB_WR_NEW_REQUEST) {
            KeClearEvent(&Writer->Events[i]);
        }
    }
    status = HVUSB_CreateThread(Routine, Writer, &Writer->StartedEvent, NULL, &Writer->Thread,
                                &Writer->ThreadHandle);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!ReadUCharAcquire(&Writer->Starting)) {
        HVUSB_StopWriter(Writer);
        status = STATUS_UNSUCCESSFUL;
    }

Exit:
    WriteUCharRelease(&Writer->Starting, 0);
    return status;
}

NTSTATUS HVUSB_StopWriter(PHVUSB_BULKOUT_WRITER Writer)
{
    LARGE_INTEGER poll;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&Writer->StopGate) != 1) {
        InterlockedDecrement(&Writer->StopGate);
        poll.QuadPart = HVUSB_STOP_POLL_100NS;
        while (HVUSB_WriterRuns(Writer)) {
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        }
        return STATUS_SUCCESS;
    }
    if (HVUSB_WriterRuns(Writer)) {
        KeSetEvent(&Writer->Events[HVUSB_WR_EXIT], IO_NO_INCREMENT, FALSE);
        if (Writer->Thread != NULL) {
            KeWaitForSingleObject(Writer->Thread, Executive, KernelMode, FALSE, NULL);
        } else {
            KeWaitForSingleObject(&Writer->ExitedEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (Writer->Thread != NULL) {
            ObDereferenceObject(Writer->Thread);
            WritePointerRelease((PVOID volatile*)&Writer->Thread, NULL);
        }
        if (Writer->ThreadHandle != NULL) {
            ZwClose(Writer->ThreadHandle);
            WritePointerRelease((PVOID volatile*)&Writer->ThreadHandle, NULL);
        }
    }
    InterlockedDecrement(&Writer->StopGate);
    return STATUS_SUCCESS;
}

// Waits for Ack or for the writer's end, so a writer that is leaving cannot hang the caller.
static NTSTATUS HVUSB_WaitWriterAck(PHVUSB_BULKOUT_WRITER Writer, PKEVENT Ack, ULONG TimeoutMs)
{
    PVOID objects[2] = { Ack, &Writer->ExitedEvent };
    LARGE_INTEGER timeout;

    timeout.QuadPart = -(LONGLONG)TimeoutMs * 10000;
    return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
}

static NTSTATUS HVUSB_AskWriter(PHVUSB_BULKOUT_WRITER Writer, ULONG Entry, PKEVENT Ack, ULONG TimeoutMs)
{
    NTSTATUS status;

    if (!HVUSB_WriterRuns(Writer)) {
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(Ack);
    KeSetEvent(&Writer->Events[Entry], IO_NO_INCREMENT, FALSE);
    status = HVUSB_WaitWriterAck(Writer, Ack, TimeoutMs);
    if (status == STATUS_TIMEOUT) {
        KeClearEvent(&Writer->Events[Entry]);
    } else {
        status = STATUS_SUCCESS;
    }
    KeClearEvent(Ack);
    return status;
}

NTSTATUS HVUSB_SuspendWriter(PHVUSB_BULKOUT_WRITER Writer, ULONG TimeoutMs)
{
    return HVUSB_AskWriter(Writer, HVUSB_WR_SUSPEND, &Writer->SuspendAckEvent, TimeoutMs);
}

NTSTATUS HVUSB_HoldWriter(PHVUSB_BULKOUT_WRITER Writer, ULONG TimeoutMs)
{
    return HVUSB_AskWriter(Writer, HVUSB_WR_HOLD, &Writer->HoldAckEvent, TimeoutMs);
}

VOID HVUSB_ResumeWriter(PHVUSB_BULKOUT_WRITER Writer)
{
    if (HVUSB_WriterRuns(Writer)) {
        KeSetEvent(&Writer->Events[HVUSB_WR_RESUME], IO_NO_INCREMENT, FALSE);
    }
}

VOID HVUSB_ReleaseWriter(PHVUSB_BULKOUT_WRITER Writer)
{
    KeSetEvent(&Writer->Events[HVUSB_WR_RELEASE], IO_NO_INCREMENT, FALSE);
}

BOOLEAN HVUSB_DrainWriter(PHVUSB_BULKOUT_WRITER Writer)
{
    if (!HVUSB_WriterRuns(Writer)) {
        return FALSE;
    }
    KeSetEvent(&Writer->Events[HVUSB_WR_DRAIN], IO_NO_INCREMENT, FALSE);
    return TRUE;
}

VOID HVUSB_KickWriter(PHVUSB_BULKOUT_WRITER Writer)
{
    KeSetEvent(&Writer->Events[HVUSB_WR_NEW_REQUEST], IO_NO_INCREMENT, FALSE);
}
