// The multi-buffer bulk-out writer both kernel drivers build in: a fixed set of write slots, each with its
// own IRP and URB, up to that many transfers in flight, one transfer per request, finished transfers
// handled in the order the bus finished them, a zero-length packet after a transfer that ended on a packet
// boundary, and suspend, resume, hold and release by events. What differs between the drivers (what a
// request is, how its queue works, how a finished one completes, when a zero-length packet follows, the
// traffic log, the pipe recovery) is the driver's policy.
#pragma once

#include <wdm.h>
#include <usbdi.h>

#define HVUSB_WRITE_SLOTS_MAX       8
#define HVUSB_WRITE_RECORDS         16

#define HVUSB_SLOT_FREE             0
#define HVUSB_SLOT_IN_FLIGHT        1
#define HVUSB_SLOT_FINISHED         2

// Writer modes
#define HVUSB_WMODE_NORMAL          0
#define HVUSB_WMODE_SUSPENDING      1
#define HVUSB_WMODE_DRAINING        2
#define HVUSB_WMODE_EXITING         3
#define HVUSB_WMODE_HOLDING         4

// Writer wait-table entries; the slots' events follow. The single writer of the serial driver waits on the
// same fixed entries.
enum {
    HVUSB_WR_LOCAL = 0,
    HVUSB_WR_EXIT,
    HVUSB_WR_NEW_REQUEST,
    HVUSB_WR_TRANSFER_DONE,
    HVUSB_WR_RESERVED,
    HVUSB_WR_CANCEL,
    HVUSB_WR_PURGE,
    HVUSB_WR_SUSPEND,
    HVUSB_WR_RESUME,
    HVUSB_WR_RELEASE,
    HVUSB_WR_HOLD,
    HVUSB_WR_DRAIN,                             // transfers in flight end, then the driver's Drained
    HVUSB_WR_FIXED_COUNT
};

struct _HVUSB_BULKOUT_WRITER;
struct _HVUSB_WRITE_RECORD;

// One bulk-out transfer of the multi-writer. Fields change under the writer's lock.
typedef struct _HVUSB_WRITE_SLOT {
    LIST_ENTRY Link;                            // free or finished list; on neither while in flight
    struct _HVUSB_BULKOUT_WRITER* Writer;
    PVOID Item;                                 // the driver's request; NULL for a zero-length packet
    PIRP Irp;
    PVOID Urb;
    KEVENT Event;
    ULONG Length;
    LONG Index;
    ULONG State;                                // HVUSB_SLOT_*
    UCHAR CancelWanted;                         // its transfer is to be cancelled (request expired or cancelled)
    struct _HVUSB_WRITE_RECORD* Record;         // the record of its transfer while in flight or finished
} HVUSB_WRITE_SLOT, *PHVUSB_WRITE_SLOT;

// The writer's record of one transfer, in submission order.
typedef struct _HVUSB_WRITE_RECORD {
    LIST_ENTRY Link;
    PVOID Item;
    ULONG EndOffset;                            // bytes of the item the device has once this transfer is whole
    PHVUSB_WRITE_SLOT Slot;
    UCHAR Done;
    NTSTATUS Status;
    ULONG Transferred;                          // bytes the device took of this transfer (once done)
} HVUSB_WRITE_RECORD, *PHVUSB_WRITE_RECORD;

// What TakeNext hands the writer: the item taken off the queue and what is left of it to send.
typedef struct _HVUSB_WRITE_TAKE {
    PVOID Item;
    PUCHAR Data;                                // the Length bytes left to send
    ULONG Length;
    ULONG Offset;                               // bytes of the item the device already has
} HVUSB_WRITE_TAKE, *PHVUSB_WRITE_TAKE;

// What a driver decides for its writer. Context is the driver's device extension. "Lock held": the writer's
// lock (the driver's write spin lock) is held by the caller.
typedef struct _HVUSB_WRITER_POLICY {
    // Lock held. Requests from the head of the queue, taken off it in order into Takes[0..*Count): each Item,
    // and for one to send what is left of it. Transfers (at least 1) bounds the run: each request to send is
    // one transfer, and one more when a zero-length packet follows it (HVUSB_ZeroLengthFollows); a driver
    // may take fewer. STATUS_PENDING: send them all; STATUS_NO_MORE_ENTRIES: send them all (none, maybe),
    // the queue is empty; any other status: send all but the last, and finish the last at once with it (a
    // flush, an expired request, a stop).
    NTSTATUS (*TakeNext)(PVOID Context, BOOLEAN Stopping, ULONG Transfers, PHVUSB_WRITE_TAKE Takes, PULONG Count);
    // Lock held.
    BOOLEAN (*QueueEmpty)(PVOID Context);
    // Lock held. The item goes back to the head of the queue; its last transfer gave the device Transferred
    // more bytes (it goes on from there).
    VOID (*PushBack)(PVOID Context, PVOID Item, ULONG Transferred);
    // Lock not held, PASSIVE_LEVEL. The item is finished: the device took Transferred more bytes of it. The
    // driver completes it (and counts errors).
    VOID (*Finish)(PVOID Context, PVOID Item, ULONG Transferred, NTSTATUS Status);
    // TRUE while transfers may go (device present and started).
    BOOLEAN (*MaySend)(PVOID Context);
    // Lock not held. TRUE when a wake-up of the selectively suspended device was asked for: wait for it.
    BOOLEAN (*WakeRequested)(PVOID Context);
    BOOLEAN (*LowPower)(PVOID Context);
    // A device error on a transfer in normal mode: the pipe's recovery is asked for. PASSIVE_LEVEL.
    VOID (*DeviceError)(PVOID Context);
    // Traffic log record (type, data). PASSIVE_LEVEL.
    VOID (*Log)(PVOID Context, UCHAR Type, PVOID Data, ULONG Length);
    // Expired requests still queued are finished (the purge event). PASSIVE_LEVEL.
    VOID (*Purge)(PVOID Context);
    // Ends every transfer in flight (a hold): the pipe's abort. PASSIVE_LEVEL.
    VOID (*AbortPipe)(PVOID Context);
    // The bulk-out pipe, asked once a transfer; NULL: the writer's OutPipe.
    USBD_PIPE_HANDLE (*Pipe)(PVOID Context);
    // Bus activity for selective suspend: each finished transfer, from its completion routine (DISPATCH_LEVEL);
    // a writer with a FinishedBatch notes a run of them once, on its thread, before the batch goes on, unless
    // its next pass sends: that transfer keeps the device busy, and its own finish is noted.
    VOID (*Activity)(PVOID Context);
    VOID (*Started)(PVOID Context);
    VOID (*Stopped)(PVOID Context);
    // TRUE: a zero-length packet follows at once every transfer that filled its last packet; FALSE: one
    // follows, once the writer is idle, a run of transfers that all filled their last packet.
    BOOLEAN ZeroLengthAfterEach;
    // TRUE when a hold only stops sending and keeps the transfers in flight (NULL: a hold ends them).
    BOOLEAN (*HoldKeepsTransfers)(PVOID Context);
    // A drain finished: no transfer is in flight and none goes until this returns. PASSIVE_LEVEL, lock not
    // held. NULL: the driver never drains.
    VOID (*Drained)(PVOID Context);
    // Optional, writer thread: the requests finished since the last call are handed on together. Called when
    // a run of finished transfers has been handled, before the writer waits, and before it acknowledges or
    // gives up anything, so their order is kept.
    VOID (*FinishedBatch)(PVOID Context);
    // Optional, writer thread: asked once a pass, before its first transfer; FALSE: the pass's transfers are
    // not handed to the Log hook (NULL: each is).
    BOOLEAN (*Logging)(PVOID Context);
    // TRUE: no cancel of the driver looks at the writer's Finishing (it stays NULL).
    BOOLEAN FinishingUnlooked;
    // Optional, lock not held, PASSIVE_LEVEL, for a policy with FinishingUnlooked: a run of Count items whose
    // transfers all succeeded, each finished as Finish finishes it with STATUS_SUCCESS and Transferred[i], in
    // the order given (the order the bus finished them). NULL: Finish is called for each.
    VOID (*FinishRun)(PVOID Context, PVOID* Items, const ULONG* Transferred, ULONG Count);
} HVUSB_WRITER_POLICY, *PHVUSB_WRITER_POLICY;

typedef struct _HVUSB_BULKOUT_WRITER {
    const HVUSB_WRITER_POLICY* Policy;
    PVOID Context;
    PKSPIN_LOCK Lock;
    PDEVICE_OBJECT LowerDevice;
    USHORT MaxPacketSize;                       // 0: no zero-length packets (the configuration refuses it)
    HVUSB_WRITE_SLOT Slots[HVUSB_WRITE_SLOTS_MAX];
    ULONG SlotCount;
    LIST_ENTRY FreeSlots;
    LIST_ENTRY FinishedSlots;
    ULONG InFlightCount;
    // Read without the lock (HVUSB_KickWriterForQueued): a slot is free. Written by the writer thread alone,
    // which alone puts slots back: set from the free list as each pass starts, with a full barrier before the
    // pass looks at the queue, and cleared when a pass takes the last slot. Between a slot's return and the
    // next pass it may still read 0: that pass looks at the queue.
    volatile LONG SlotFree;
    // Lock held. The item of a finished slot from the slot's release until its Finish hook has returned: the
    // slot no longer names it, the driver has not yet finished it, and a cancel must still find it.
    PVOID Finishing;
    HVUSB_WRITE_RECORD Records[HVUSB_WRITE_RECORDS];
    LIST_ENTRY FreeRecords;
    LIST_ENTRY RecordList;                      // records of transfers not yet handled, oldest first
    KEVENT Events[HVUSB_WR_FIXED_COUNT];
    KEVENT StartedEvent;
    KEVENT ExitedEvent;
    KEVENT SuspendAckEvent;
    KEVENT HoldAckEvent;
    PVOID WaitTable[HVUSB_WR_FIXED_COUNT + HVUSB_WRITE_SLOTS_MAX];
    HANDLE ThreadHandle;
    PKTHREAD Thread;
    volatile UCHAR Starting;
    volatile LONG StopGate;                     // one stopper at a time
    volatile UCHAR Paused;
    volatile UCHAR InFlight;
    // Writer thread's own state
    UCHAR Sending;
    UCHAR Stop;
    UCHAR Mode;
    UCHAR ZeroLengthPending;
    ULONG SinceShort;                           // bytes since the last transfer that did not fill its packet
    UCHAR ActivityOwed;                         // a transfer finished since activity was noted or a pass sent
    UCHAR ActivityByBatch;                      // the policy notes activity once a batch (FinishedBatch, Activity)
    UCHAR TracksFinishing;                      // Finishing is published (the policy's FinishingUnlooked clear)
    UCHAR FinishesRuns;                         // the policy's FinishRun ends runs of successful transfers
    // Decided as the thread starts, from the policy and MaxPacketSize (0: none). A zero-length packet follows
    // at once a transfer whose length is a multiple of the packet size (ZeroLengthAfterEach): one with no bit
    // of ZeroLengthEachMask set (the size less one for a power of two, as every USB bulk packet size is; all
    // bits for none) and, for any other size (ZeroLengthEachOther, else 0), divided by it. ZeroLengthRun: the
    // size a run's bytes are counted in for its closing zero-length packet (the policy's other choice).
    ULONG ZeroLengthEachMask;
    USHORT ZeroLengthEachOther;
    USHORT ZeroLengthRun;
    // With no Pipe hook: the bulk-out pipe, set by the driver before it starts the writer (its pipes stay the
    // same while a writer runs).
    USBD_PIPE_HANDLE OutPipe;
} HVUSB_BULKOUT_WRITER, *PHVUSB_BULKOUT_WRITER;

// Lock held (the writer's thread decides it once it has started). TRUE when a zero-length packet follows at
// once a transfer of Length bytes.
FORCEINLINE BOOLEAN HVUSB_ZeroLengthFollows(const HVUSB_BULKOUT_WRITER* Writer, ULONG Length)
{
    return (BOOLEAN)((Length & Writer->ZeroLengthEachMask) == 0 && Length != 0 &&
                     (Writer->ZeroLengthEachOther == 0 || Length % Writer->ZeroLengthEachOther == 0));
}

// Initialises the events, lists and wait table of a zeroed writer (its slots not yet made). Any IRQL up to
// DISPATCH_LEVEL.
VOID HVUSB_InitializeWriter(PHVUSB_BULKOUT_WRITER Writer, const HVUSB_WRITER_POLICY* Policy, PVOID Context,
                            PKSPIN_LOCK Lock);
// Makes up to Count slots with an IRP of StackSize each; fewer when allocations fail, none at all is
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL, once per device object.
NTSTATUS HVUSB_AllocateWriterSlots(PHVUSB_BULKOUT_WRITER Writer, ULONG Count, CCHAR StackSize);
VOID HVUSB_FreeWriterSlots(PHVUSB_BULKOUT_WRITER Writer);

// Read without the lock, once a queued request: inline.
FORCEINLINE BOOLEAN HVUSB_WriterRuns(PHVUSB_BULKOUT_WRITER Writer)
{
    return ReadPointerAcquire((PVOID const volatile*)&Writer->Thread) != NULL ||
           ReadPointerAcquire((PVOID const volatile*)&Writer->ThreadHandle) != NULL;
}
// Starts Routine (the multi-writer, or a driver's own writer on the same events) and waits until it runs;
// STATUS_UNSUCCESSFUL above PASSIVE_LEVEL without a writer, or when the writer failed at its start.
NTSTATUS HVUSB_StartWriter(PHVUSB_BULKOUT_WRITER Writer, PKSTART_ROUTINE Routine);
// Stops the writer and waits for it; a second stopper waits in 300 ms steps until it is gone. PASSIVE_LEVEL.
NTSTATUS HVUSB_StopWriter(PHVUSB_BULKOUT_WRITER Writer);
// Suspend: transfers in flight are cancelled, acknowledged within TimeoutMs (else STATUS_TIMEOUT).
NTSTATUS HVUSB_SuspendWriter(PHVUSB_BULKOUT_WRITER Writer, ULONG TimeoutMs);
VOID HVUSB_ResumeWriter(PHVUSB_BULKOUT_WRITER Writer);
// Hold: sending stops, transfers in flight end (pipe abort) and their requests go back to the queue; waits
// TimeoutMs for the acknowledgement (the hold is withdrawn when none comes). Release: sending goes on.
NTSTATUS HVUSB_HoldWriter(PHVUSB_BULKOUT_WRITER Writer, ULONG TimeoutMs);
VOID HVUSB_ReleaseWriter(PHVUSB_BULKOUT_WRITER Writer);
VOID HVUSB_KickWriter(PHVUSB_BULKOUT_WRITER Writer);
// After a request was queued: kicks the writer only when it has a free slot to send it on (any IRQL up to
// DISPATCH_LEVEL). With no slot free, every slot is in flight or finished and its event wakes the writer,
// which looks at the queue once it has handled the slot: a request queued before this check needs no kick of
// its own. The queue's insert is a full barrier before this read, as the writer's mark is before its pass
// reads the queue: a request the pass does not see finds the mark set. Inline: once a queued request.
FORCEINLINE VOID HVUSB_KickWriterForQueued(PHVUSB_BULKOUT_WRITER Writer)
{
    if (ReadAcquire(&Writer->SlotFree) != 0) {
        KeSetEvent(&Writer->Events[HVUSB_WR_NEW_REQUEST], IO_NO_INCREMENT, FALSE);
    }
}

// Lock held. The slot (in flight or finished, not yet handled) carrying Item, NULL when none.
PHVUSB_WRITE_SLOT HVUSB_FindWriteSlotByItem(PHVUSB_BULKOUT_WRITER Writer, PVOID Item);
// Lock held. The writer cancels the slot's transfer (once); the item then finishes with STATUS_CANCELLED
// from the bus and the bytes the device took.
VOID HVUSB_CancelWriteSlotLocked(PHVUSB_BULKOUT_WRITER Writer, PHVUSB_WRITE_SLOT Slot);
// Lock held. TRUE when a slot or a record kept by a hold carries Item: the writer still finishes or puts it
// back.
BOOLEAN HVUSB_WriterHoldsItem(PHVUSB_BULKOUT_WRITER Writer, PVOID Item);
// Drain: the transfers in flight are cancelled one after another, then the policy's Drained runs on the
// writer; with none in flight at once. Any IRQL up to DISPATCH_LEVEL; FALSE when no writer runs.
BOOLEAN HVUSB_DrainWriter(PHVUSB_BULKOUT_WRITER Writer);
// Lock held. Bytes of the transfers in flight.
ULONG HVUSB_WriterBytesInFlight(PHVUSB_BULKOUT_WRITER Writer);

// Prepares Irp (reused) and Urb for one bulk-out transfer of Length bytes from Buffer, Routine called on
// success, error and cancel.
VOID HVUSB_BuildOutTransfer(PIRP Irp, PVOID Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                            PIO_COMPLETION_ROUTINE Routine, PVOID Context);
// The URB's transferred length, never more than was asked for.
ULONG HVUSB_OutTransferred(PVOID Urb, ULONG Asked);
VOID HVUSB_MultiWriteThread(PVOID Context);
// A writer thread that cannot start tells its starter and ends (STATUS_INSUFFICIENT_RESOURCES).
VOID HVUSB_WriterStartFailed(PHVUSB_BULKOUT_WRITER Writer);
