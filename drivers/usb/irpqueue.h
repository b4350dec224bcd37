// A cancel-safe queue of IRPs under a caller's spin lock. The cancel routine pointer of a queued IRP is its
// ownership token: a taker exchanges it with none under the queue lock and owns the IRP only when it got the
// routine back; otherwise the IRP stays linked and its cancel routine, which waits for the same lock, unlinks
// it and hands it to the queue's cancelled sink. So every IRP leaves the queue exactly once.
//
// A queue may keep what its taker holds in flight (HVUSB_IrpQueueTakeForFlight): such an IRP stays on the
// queue's flight list with the queue's cancel routine until its end. A cancel during flight calls the
// queue's stop hook, which asks the holder to stop the work; the hook may end the flight itself but never
// completes the IRP. The flight ends twice, once by the holder (HVUSB_IrpQueueEndFlight) and once by the
// cancel's stop hook returning, where a cancel came; whoever is second owns the IRP: the holder when
// EndFlight returns TRUE, else the queue's sink, which gets it with the status the holder ended it with.
// A queued or flying IRP's Tail.Overlay.DriverContext[2] and [3] are the queue's.
#pragma once

#include <wdm.h>

// Receives an IRP cancelled while queued, unlinked, with no lock held (completes it or lists it for completion).
typedef VOID (*HVUSB_QUEUE_CANCELLED)(PVOID Owner, PIRP Irp);
// DISPATCH_LEVEL or below, no lock of the queue held: a cancel reached an IRP in flight. The IRP stays valid
// until the hook returns; the hook asks the holder to stop (it may end the flight) and never completes it.
typedef VOID (*HVUSB_QUEUE_STOP)(PVOID Owner, PIRP Irp);
// Which IRPs a take selects.
typedef BOOLEAN (*HVUSB_QUEUE_MATCH)(PIRP Irp, PVOID Context);

typedef struct _HVUSB_IRP_QUEUE {
    LIST_ENTRY Head;
    PKSPIN_LOCK Lock;
    volatile LONG Depth;            // IRPs linked, those being cancelled included; read without the lock
    BOOLEAN Closed;                 // inserts refused
    BOOLEAN KeepsCount;             // a cancel leaves IoStatus.Information as the owner set it
    HVUSB_QUEUE_CANCELLED OnCancelled;
    PVOID Owner;
    LIST_ENTRY InFlight;            // taken for flight, not yet ended; linked while a cancel may reach them
    HVUSB_QUEUE_STOP OnStop;        // NULL: the queue keeps nothing in flight
    volatile LONG Flying;           // IRPs on InFlight; read without the lock
} HVUSB_IRP_QUEUE, *PHVUSB_IRP_QUEUE;

VOID HVUSB_InitIrpQueue(PHVUSB_IRP_QUEUE Queue, PKSPIN_LOCK Lock, HVUSB_QUEUE_CANCELLED OnCancelled, PVOID Owner);
// Before the first insert. For IRPs that report what they did when cancelled (a read's bytes already copied):
// the cancel sets only STATUS_CANCELLED, leaving the count to the sink. Otherwise the count becomes 0.
VOID HVUSB_IrpQueueKeepCount(PHVUSB_IRP_QUEUE Queue);
// Before the first insert, for a queue whose taker keeps IRPs cancellable until their end: OnStop is its
// cancel during flight.
VOID HVUSB_IrpQueueStopInFlight(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_STOP OnStop);

// IRQL <= DISPATCH_LEVEL. Marks the IRP pending and links it (at the head when asked): STATUS_PENDING. Not
// linked and not marked: STATUS_CANCELLED when it was cancelled already, STATUS_DELETE_PENDING when the queue
// is closed; the caller then completes it.
NTSTATUS HVUSB_IrpQueueInsert(PHVUSB_IRP_QUEUE Queue, PIRP Irp, BOOLEAN AtHead);
// As HVUSB_IrpQueueInsert, linking the IRP behind the run of IRPs at the head that Leading selects.
NTSTATUS HVUSB_IrpQueueInsertBehind(PHVUSB_IRP_QUEUE Queue, PIRP Irp, HVUSB_QUEUE_MATCH Leading, PVOID Context);

// As HVUSB_IrpQueueInsert and HVUSB_IrpQueueTakeFirst, for a caller that holds the queue lock already: a
// holder of at most one IRP decides under that lock whether one is held and takes or keeps it in the same step.
NTSTATUS HVUSB_IrpQueueInsertLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp);
PIRP HVUSB_IrpQueueTakeFirstLocked(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context);

// IRQL <= DISPATCH_LEVEL. The oldest IRP that matches (Match NULL: any) and that the caller could take from
// its cancel routine, unlinked; NULL when there is none. IRPs being cancelled are passed over.
PIRP HVUSB_IrpQueueTakeFirst(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context);

// IRQL <= DISPATCH_LEVEL. Takes every matching IRP the caller can own onto Taken (linked through
// Tail.Overlay.ListEntry, in queue order); returns how many. Closing the queue in the same step refuses
// later inserts.
ULONG HVUSB_IrpQueueTakeAll(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context, PLIST_ENTRY Taken,
                            BOOLEAN Close);

// IRQL <= DISPATCH_LEVEL (the Locked forms: the queue lock held). The oldest matching IRP that no cancel has
// reached, moved onto the flight list, still cancellable; NULL when there is none. Its holder ends it with
// HVUSB_IrpQueueEndFlight, whatever happens.
PIRP HVUSB_IrpQueueTakeForFlight(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context);
PIRP HVUSB_IrpQueueTakeForFlightLocked(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context);
// As above, the holder's end of an IRP in flight, its IoStatus set to what it ends with. TRUE: the IRP is off
// the queue and the caller's to complete. FALSE: a cancel is stopping it and its sink gets it when the stop
// hook has returned.
BOOLEAN HVUSB_IrpQueueEndFlight(PHVUSB_IRP_QUEUE Queue, PIRP Irp);
BOOLEAN HVUSB_IrpQueueEndFlightLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp);
// IRPs in flight, read without the lock.
LONG HVUSB_IrpQueueFlying(PHVUSB_IRP_QUEUE Queue);

// IRQL <= DISPATCH_LEVEL. Moves the head IRP to the tail (it stays queued and cancellable).
VOID HVUSB_IrpQueueRotate(PHVUSB_IRP_QUEUE Queue);
// The IRP at the head, still queued (NULL when empty), and in Matches whether it matched; Match runs on it
// under the queue lock. The pointer is only a hint once the lock is released: never dereferenced then.
PIRP HVUSB_IrpQueuePeek(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context, PBOOLEAN Matches);
// IRQL <= DISPATCH_LEVEL. Refuses later inserts, leaving what is queued for its taker.
VOID HVUSB_IrpQueueClose(PHVUSB_IRP_QUEUE Queue);
VOID HVUSB_IrpQueueReopen(PHVUSB_IRP_QUEUE Queue);
// Read without the lock; inline, since writers and dispatchers ask it once a request.
FORCEINLINE LONG HVUSB_IrpQueueDepth(PHVUSB_IRP_QUEUE Queue)
{
    return ReadAcquire(&Queue->Depth);
}

// ---- The steps of an insert and of a flight, inline: the data paths insert an IRP, and the write paths take
// and end it, once a request.

#define HVUSB_QUEUE_SLOT 3          // Tail.Overlay.DriverContext index that names the IRP's queue
#define HVUSB_FLIGHT_SLOT 2         // Tail.Overlay.DriverContext index that holds the IRP's flight state

// Flight states, under the queue lock; 0 is a queued IRP.
#define HVUSB_FLYING    ((ULONG_PTR)1)  // taken for flight, no cancel yet
#define HVUSB_STOPPING  ((ULONG_PTR)2)  // a cancel runs the stop hook
#define HVUSB_STOPPED   ((ULONG_PTR)3)  // the stop hook returned: the holder's end is the second
#define HVUSB_ENDED     ((ULONG_PTR)4)  // with FLYING or STOPPING: the holder ended it first

FORCEINLINE ULONG_PTR* HVUSB_FlightOf(PIRP Irp)
{
    return (ULONG_PTR*)&Irp->Tail.Overlay.DriverContext[HVUSB_FLIGHT_SLOT];
}

// Queue lock held. Takes an IRP in flight off the flight list, its links left for the caller to set.
FORCEINLINE VOID HVUSB_IrpQueueDetachFlyingLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    *HVUSB_FlightOf(Irp) = 0;
    InterlockedDecrement(&Queue->Flying);
}

// Queue lock held. Takes the IRP off whichever list of the queue it is on, its links left for the caller to
// set (HVUSB_IrpQueueUnlinkLocked, or a list of the caller's).
FORCEINLINE VOID HVUSB_IrpQueueDetachLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    if (*HVUSB_FlightOf(Irp) != 0) {
        HVUSB_IrpQueueDetachFlyingLocked(Queue, Irp);
    } else {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        InterlockedDecrement(&Queue->Depth);
    }
}

// Queue lock held. Unlinks the IRP from whichever list of the queue it is on.
FORCEINLINE VOID HVUSB_IrpQueueUnlinkLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    HVUSB_IrpQueueDetachLocked(Queue, Irp);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
}

FORCEINLINE PIRP HVUSB_IrpQueueTakeForFlightLocked(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context)
{
    for (PLIST_ENTRY entry = Queue->Head.Flink; entry != &Queue->Head; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // Its routine gone: its cancel waits for the lock and must find it queued. A cancel that takes the
        // routine after this test finds it flying.
        if ((Match == NULL || Match(irp, Context)) &&
            ReadPointerAcquire((PVOID const volatile*)&irp->CancelRoutine) != NULL) {
            RemoveEntryList(entry);
            InterlockedDecrement(&Queue->Depth);
            InsertTailList(&Queue->InFlight, entry);
            InterlockedIncrement(&Queue->Flying);
            *HVUSB_FlightOf(irp) = HVUSB_FLYING;
            return irp;
        }
    }
    return NULL;
}

FORCEINLINE PIRP HVUSB_IrpQueueTakeForFlight(PHVUSB_IRP_QUEUE Queue, HVUSB_QUEUE_MATCH Match, PVOID Context)
{
    PIRP taken;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    taken = HVUSB_IrpQueueTakeForFlightLocked(Queue, Match, Context);
    KeReleaseSpinLock(Queue->Lock, irql);
    return taken;
}

// Queue lock held, the holder ending its IRP's flight: TRUE when this end is the second, else the end is
// marked for the cancel's stop to find.
FORCEINLINE BOOLEAN HVUSB_IrpQueueFlightEndIsSecondLocked(PIRP Irp)
{
    ULONG_PTR* flight = HVUSB_FlightOf(Irp);

    // No cancel came (the routine taken back), or its stop has returned (the cancel took the routine, so taking
    // it again changes nothing).
    if (IoSetCancelRoutine(Irp, NULL) != NULL || *flight == HVUSB_STOPPED) {
        return TRUE;
    }
    *flight |= HVUSB_ENDED;
    return FALSE;
}

FORCEINLINE BOOLEAN HVUSB_IrpQueueEndFlightLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    if (!HVUSB_IrpQueueFlightEndIsSecondLocked(Irp)) {
        return FALSE;
    }
    HVUSB_IrpQueueUnlinkLocked(Queue, Irp);
    return TRUE;
}

// As HVUSB_IrpQueueEndFlightLocked; an IRP that is the caller's goes onto the tail of List (linked through
// Tail.Overlay.ListEntry) in the same step.
FORCEINLINE BOOLEAN HVUSB_IrpQueueEndFlightOntoLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp, PLIST_ENTRY List)
{
    if (!HVUSB_IrpQueueFlightEndIsSecondLocked(Irp)) {
        return FALSE;
    }
    HVUSB_IrpQueueDetachFlyingLocked(Queue, Irp);
    InsertTailList(List, &Irp->Tail.Overlay.ListEntry);
    return TRUE;
}

// The cancel routine of every queued or flying IRP.
VOID HVUSB_QueuedIrpCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Queue lock held. Links the IRP behind Prev (the head itself for the front), or refuses it.
FORCEINLINE NTSTATUS HVUSB_IrpQueueLinkLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp, PLIST_ENTRY Prev)
{
    if (Queue->Closed) {
        return STATUS_DELETE_PENDING;
    }
    Irp->Tail.Overlay.DriverContext[HVUSB_QUEUE_SLOT] = Queue;
    *HVUSB_FlightOf(Irp) = 0;
    IoSetCancelRoutine(Irp, HVUSB_QueuedIrpCancel);
    // A cancel that came first: take the routine back; if it is gone, the cancel routine is on its way
    // and must find the IRP linked.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(Irp);
    InsertHeadList(Prev, &Irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&Queue->Depth);
    return STATUS_PENDING;
}

FORCEINLINE NTSTATUS HVUSB_IrpQueueInsert(PHVUSB_IRP_QUEUE Queue, PIRP Irp, BOOLEAN AtHead)
{
    NTSTATUS status;
    KIRQL irql;

    KeAcquireSpinLock(Queue->Lock, &irql);
    status = HVUSB_IrpQueueLinkLocked(Queue, Irp, AtHead ? &Queue->Head : Queue->Head.Blink);
    KeReleaseSpinLock(Queue->Lock, irql);
    return status;
}

FORCEINLINE NTSTATUS HVUSB_IrpQueueInsertLocked(PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    return HVUSB_IrpQueueLinkLocked(Queue, Irp, Queue->Head.Blink);
}
