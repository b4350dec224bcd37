// The power core both kernel drivers embed in their device extension: the record of driver-issued device
// power requests, the selective-suspend idle timer with its busy bits, the idle notification request with
// its callback information, and the list of completed idle requests waiting for the driver's thread. What
// the drivers decide (when a device may idle, what idling and waking do) stays in each driver.
#pragma once

#include <wdm.h>
#include <usbioctl.h>

#define HVUSB_POWER_TAG KELO_POOL_TAG("HVDM")

// Outstanding driver-issued device power request, owned by its request: the requester's call and the
// request's completion each hold a share, and the last of them unlinks and frees it.
typedef struct _HVUSB_POWER_REQUEST_RECORD {
    LIST_ENTRY Link;
    struct _HVUSB_POWER_CORE* Core;
    DEVICE_POWER_STATE TargetState;
    PVOID Context;                              // the requester's, handed to its completion
    PIRP Irp;                                   // power lock: the IRP made for it, NULL until known
    UCHAR Shares;                               // power lock
    UCHAR Sending;                              // power lock: the request is being made, its IRP not yet known
    UCHAR Claimed;                              // power lock: its IRP has been recognised as ours (network transport)
} HVUSB_POWER_REQUEST_RECORD, *PHVUSB_POWER_REQUEST_RECORD;

// The idle notification request and the callback information the bus reads. Freed by the last of its
// parties: the completion (one share from the start) and every canceller or idle callback using it.
typedef struct _HVUSB_IDLE_REQUEST {
    USB_IDLE_CALLBACK_INFO Info;                // first: the bus reads it at Type3InputBuffer
    PIRP Irp;
    volatile LONG Shares;
    LONG Lowering;                              // power lock: idle callbacks now lowering the device
    UCHAR PowerUpOwed;                          // power lock: came back meanwhile, the last of them decides on D0
} HVUSB_IDLE_REQUEST, *PHVUSB_IDLE_REQUEST;

#define HVUSB_IDLE_QUIET 0x100

typedef struct _HVUSB_POWER_CORE {
    PKSPIN_LOCK Lock;                           // the driver's power lock: guards every field below
    PIO_REMOVE_LOCK RemoveLock;                 // the armed timer holds it
    volatile LONG* TimerRefs;                   // the driver's count of armed timers
    LIST_ENTRY PowerRequestList;                // HVUSB_POWER_REQUEST_RECORD, oldest first
    UCHAR IdleBusyBits;
    UCHAR IdleFlags;                            // 1 while the idle timer is armed (the DPC leaves it set)
    // What the set timer stands for: 1 it runs to IdleDeadline (a restart only moves the deadline, and the DPC
    // sets the timer again for the rest); 2 activity stopped it (its DPC drops it as a stop would have,
    // unless a restart comes first); 0 neither (never set, stopped, or fired).
    UCHAR IdleTimerRun;
    // HVUSB_IDLE_QUIET with the busy bits a waking activity would find set and the timer marked stopped by
    // activity (IdleTimerRun 2), so that noting it again would change nothing; 0 when that is not known.
    // Written release under the lock by the pause that marks the timer and by every change that could undo
    // it; read acquire without the lock (HVUSB_ResumeOnActivity).
    volatile LONG IdleQuiet;
    LONGLONG IdleDeadline;                      // system time, while IdleTimerRun is 1
    KTIMER IdleTimer;
    KDPC IdleTimerDpc;
    PIRP IdleRequest;
    PHVUSB_IDLE_REQUEST IdleRequestBlock;
    LIST_ENTRY IdleCompletionList;
} HVUSB_POWER_CORE, *PHVUSB_POWER_CORE;

VOID HVUSB_InitPowerCore(PHVUSB_POWER_CORE Core, PKSPIN_LOCK Lock, PIO_REMOVE_LOCK RemoveLock,
                         volatile LONG* TimerRefs, PKDEFERRED_ROUTINE TimerDpc, PVOID DpcContext);
// Frees the records still listed; at teardown, nothing else running.
VOID HVUSB_FreePowerCore(PHVUSB_POWER_CORE Core);

// The power lock at any IRQL up to DISPATCH_LEVEL, without raising when the caller is there already.
KIRQL HVUSB_LockPower(PHVUSB_POWER_CORE Core);
VOID HVUSB_UnlockPower(PHVUSB_POWER_CORE Core, KIRQL Irql);

// Power lock held: arms or restarts the idle timer for Seconds, taking its remove-lock hold when it starts
// anew; with OnlyIfExpired a timer still running is left as it is.
VOID HVUSB_ArmIdleTimerLocked(PHVUSB_POWER_CORE Core, ULONG Seconds, UCHAR OnlyIfExpired);
// Power lock held. TRUE when the timer was pending (its hold is given back, IdleFlags 0).
BOOLEAN HVUSB_StopIdleTimerLocked(PHVUSB_POWER_CORE Core);
// Power lock held, busy bits just set: TRUE when the timer runs and is left to its DPC, which drops it unless
// a restart comes first (the busy bits keep it from asking for the idle request meanwhile); FALSE when it
// does not run, and it is to be stopped.
BOOLEAN HVUSB_PauseIdleTimerLocked(PHVUSB_POWER_CORE Core);
// DISPATCH_LEVEL, power lock held, in the timer's DPC: TRUE when the timer fired untouched and its run goes
// on (set again for the rest of a moved deadline; the hold stays). Otherwise an expiry stopped by activity
// is dropped as a stop would have dropped it, and the DPC goes on.
BOOLEAN HVUSB_IdleTimerFiredLocked(PHVUSB_POWER_CORE Core);
// The timer's DPC is done with it: its hold is given back. DISPATCH_LEVEL, power lock not held.
VOID HVUSB_IdleTimerHoldDone(PHVUSB_POWER_CORE Core);

// A new idle request for a device below of StackSize locations (one more is the driver's): the callback
// information, the IRP's next location (input length of the record itself) and Done as completion routine
// with the request as context. NULL when out of memory.
PHVUSB_IDLE_REQUEST HVUSB_BuildIdleRequest(CCHAR StackSize, USB_IDLE_CALLBACK Callback, PVOID Context,
                                           PIO_COMPLETION_ROUTINE Done);
// Frees a request that was never sent.
VOID HVUSB_FreeIdleRequest(PHVUSB_IDLE_REQUEST Block);
// Takes one share of the published request (power lock held); NULL when none.
PHVUSB_IDLE_REQUEST HVUSB_ShareIdleRequestLocked(PHVUSB_POWER_CORE Core);
// Gives a share back; the last one frees IRP and record.
VOID HVUSB_DropIdleShare(PHVUSB_IDLE_REQUEST Block);
// Cancels the published idle request, if any, holding a share so that it cannot be freed meanwhile.
// Power lock not held. TRUE when there was one.
BOOLEAN HVUSB_CancelPublishedIdleRequest(PHVUSB_POWER_CORE Core);

// Lists a completed idle request for the driver's thread; FALSE when no record could be allocated.
BOOLEAN HVUSB_QueueIdleCompletion(PHVUSB_POWER_CORE Core, PDEVICE_OBJECT Device, PIRP Irp, PHVUSB_IDLE_REQUEST Block);
// Takes the oldest completed idle request; FALSE when the list is empty.
BOOLEAN HVUSB_TakeIdleCompletion(PHVUSB_POWER_CORE Core, PDEVICE_OBJECT* Device, PIRP* Irp,
                                 PHVUSB_IDLE_REQUEST* Block);

// Records a device request for State unless nothing is to be asked: the device is in State (Current) with
// nothing in flight, or State is the last one asked for. Context goes to the request's completion. NULL
// then, or when out of memory.
PHVUSB_POWER_REQUEST_RECORD HVUSB_PowerRecordAdd(PHVUSB_POWER_CORE Core, ULONG Current, DEVICE_POWER_STATE State,
                                                 PVOID Context);
// Power lock not held. PoRequestPowerIrp of Minor for the record's state on Pdo, with the record as Done's
// context; the IRP the power manager made is bound to the record. A failed request frees the record (no
// completion will run) and gives its status.
NTSTATUS HVUSB_PowerRecordRequest(PHVUSB_POWER_REQUEST_RECORD Record, PDEVICE_OBJECT Pdo, UCHAR Minor,
                                  PREQUEST_POWER_COMPLETE Done);
// In Done: the request's completion gives its share back; the requester's Context. The record may be
// gone on return.
PVOID HVUSB_PowerRecordDone(PVOID DoneContext);
// A device set-power for State has arrived: TRUE when it is the IRP of an outstanding record, which is
// marked claimed. An IRP that overtook its own PoRequestPowerIrp call (not yet bound) is matched by state
// to a record whose request is being made, and bound to it.
BOOLEAN HVUSB_PowerRecordClaim(PHVUSB_POWER_CORE Core, PIRP Irp, DEVICE_POWER_STATE State);
BOOLEAN HVUSB_PowerRecordsOutstanding(PHVUSB_POWER_CORE Core);

// The passive-level part of a device power-up: a work item of Owner runs Routine with this record, which the
// routine frees with HVUSB_FreePowerUpWork before it completes the request.
typedef struct _HVUSB_POWER_UP_WORK {
    PVOID Extension;
    PIRP Irp;
    PIO_WORKITEM WorkItem;
    ULONG Tag;
} HVUSB_POWER_UP_WORK, *PHVUSB_POWER_UP_WORK;

// Up to DISPATCH_LEVEL. Marks Irp pending and queues Routine: STATUS_PENDING; STATUS_INSUFFICIENT_RESOURCES
// with nothing queued and Irp untouched.
NTSTATUS HVUSB_QueuePowerUpWorkItem(PDEVICE_OBJECT Owner, PVOID Extension, PIRP Irp, PIO_WORKITEM_ROUTINE Routine,
                                    ULONG Tag);
VOID HVUSB_FreePowerUpWork(PHVUSB_POWER_UP_WORK Work);

// The system-to-device map made safe: working maps to D0; when S1, S2 or S3 maps to D0 or to nothing,
// every sleeping state maps to D3.
VOID HVUSB_FixCapabilityMap(PDEVICE_CAPABILITIES Capabilities);

// PASSIVE_LEVEL. Queries the physical device's capabilities into Caps (size, version, address and UI number
// preset), then chooses the selective-suspend state (the deepest mapped state shallower than D3, D2 when
// that is unspecified or D0), sets the D1 and D2 latencies and fixes the map. The query's status.
NTSTATUS HVUSB_ReadPowerCapabilities(PDEVICE_OBJECT Pdo, PDEVICE_CAPABILITIES Caps, PULONG IdleDeviceState);
