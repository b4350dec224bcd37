// Selective suspend written once for both kernel drivers: the idle timer and its busy bits, the idle request
// from its submission to its return (the bus's callback lowering the device, the completion list the
// driver's interrupt thread serves, the D0 request after it) and the requests that wake a suspended device.
// Everything runs over the power core (usbpower.h) the driver embeds; what the drivers decide (when a device
// may idle, what a refusal says, what wakes it, how a request is taken back) is the driver's idle policy.
#pragma once

#include <wdm.h>
#include <usbioctl.h>

#include "usbpower.h"

// A driver's selective-suspend hooks; constant, one per driver. Every hook gets the USB record's Context.
typedef struct _HVUSB_IDLE_POLICY {
    // No lock held, before the power lock is taken: what of the driver's state only a lock of its own guards,
    // as one word for IdleSeconds; may be NULL (0 is handed on).
    ULONG (*ReadCountState)(PVOID Context);
    // Power lock held: the idle time in seconds when the driver lets the device count idle time now, else 0.
    // The layer adds its own conditions: no idle request out and no busy bit.
    ULONG (*IdleSeconds)(PVOID Context, ULONG CountState);
    // DISPATCH_LEVEL, power lock held (the timer's DPC): the system state lets the expired timer ask for the
    // idle request.
    BOOLEAN (*SystemMayIdle)(PVOID Context);
    // PASSIVE_LEVEL, power lock not held: STATUS_SUCCESS, or the status a submission is refused with now
    // (before the layer's own refusal, STATUS_DEVICE_BUSY for a request out or a busy bit).
    NTSTATUS (*SubmitRefusal)(PVOID Context);
    // Power lock held, as a built request is published: STATUS_SUCCESS, or the status it is dropped with
    // (checked after a request already out, before the busy bits).
    NTSTATUS (*PublishRefusal)(PVOID Context);
    // Up to DISPATCH_LEVEL: a hold of the device's remove lock with Tag (and its count of driver-issued work).
    BOOLEAN (*Hold)(PVOID Context, PVOID Tag);
    VOID (*Unhold)(PVOID Context, PVOID Tag);
    // PASSIVE_LEVEL, the bus's thread: the device is present and started.
    BOOLEAN (*PresentAndStarted)(PVOID Context);
    // PASSIVE_LEVEL, the bus's thread: the device may be lowered for idle now.
    BOOLEAN (*MayEnterIdle)(PVOID Context);
    // Power lock held: beside being out, the request may be claimed for a lowering; may be NULL (it may).
    BOOLEAN (*MayClaim)(PVOID Context);
    // Power lock held, after a lowering: the request still out is to be taken back now; may be NULL (never).
    BOOLEAN (*TakeBackAfterLowering)(PVOID Context);
    // PASSIVE_LEVEL, before the idle device request is asked for; may be NULL.
    VOID (*BeforeLowering)(PVOID Context);
    // PASSIVE_LEVEL, once the idle device request has run; may be NULL.
    VOID (*Lowered)(PVOID Context);
    // Any IRQL: the device power state now.
    ULONG (*DeviceState)(PVOID Context);
    // Up to DISPATCH_LEVEL, no lock held: the idle request that ended with Status is to be followed by D0.
    BOOLEAN (*NeedsPowerUp)(PVOID Context, NTSTATUS Status);
    // Up to DISPATCH_LEVEL, no lock held: after a return from idle, once D0 was asked for; may be NULL.
    VOID (*Resumed)(PVOID Context);
    // Up to DISPATCH_LEVEL, power lock not held: takes the idle request back (Reason is a trace number);
    // may be NULL: the published request is cancelled. TRUE when there was one to take back.
    BOOLEAN (*TakeBack)(PVOID Context, ULONG Reason);
    // Up to DISPATCH_LEVEL (the driver's queue lock may be held): Irp counts as activity that wakes the
    // device. Not asked for traffic of the driver's own (no request), which always counts.
    BOOLEAN (*IsActivity)(PVOID Context, PIRP Irp);
    // Up to DISPATCH_LEVEL: when the device is selectively suspended, asks it to wake and gives TRUE.
    BOOLEAN (*WakeIfSuspended)(PVOID Context);
} HVUSB_IDLE_POLICY, *PHVUSB_IDLE_POLICY;

// The events the interrupt thread waits on for idle work, and the one a sleeping system waits on.
typedef struct _HVUSB_IDLE_EVENTS {
    PKEVENT Submit;                             // set by the timer's DPC: the interrupt thread submits
    PKEVENT Callback;                           // set as the idle callback starts lowering the device
    PKEVENT CallbackDone;                       // set as it is done
    PKEVENT Completion;                         // set when a completed idle request is listed
    PKEVENT Settle;                             // set as each submission is over; may be NULL
} HVUSB_IDLE_EVENTS;

// Set once with the extension, before the idle timer first runs.
typedef struct _HVUSB_IDLE_CORE {
    const HVUSB_IDLE_POLICY* Policy;
    ULONG IdleDeviceState;                      // the state a device idles in; set with the capabilities
    HVUSB_IDLE_EVENTS Events;
} HVUSB_IDLE_CORE, *PHVUSB_IDLE_CORE;

struct _HVUSB_USB_CORE;
VOID HVUSB_InitIdleCore(struct _HVUSB_USB_CORE* Usb, const HVUSB_IDLE_POLICY* Policy, const HVUSB_IDLE_EVENTS* Events);

// Usb: the USB record a driver's device extension opens with. Reason is a trace number only.
// Busy bits: while one is set the idle timer does not count.
#define HVUSB_BUSY_WRITES 0x01      // writes in flight
#define HVUSB_BUSY_DISPATCH 0x02    // the dispatch thread has a request to serve

// Up to DISPATCH_LEVEL, power lock not held: clears busy bits and starts or restarts the idle timer when the
// device may count idle time; with OnlyIfExpired a running timer is left as it is.
VOID HVUSB_NoteActivity(struct _HVUSB_USB_CORE* Usb, UCHAR ClearBits, UCHAR OnlyIfExpired, ULONG Reason = 0);
// Up to DISPATCH_LEVEL, power lock not held: sets busy bits and stops the timer; when it was not pending and
// CancelIdleRequest is 1, the idle request is taken back.
VOID HVUSB_CancelIdleTimer(struct _HVUSB_USB_CORE* Usb, UCHAR BusyBits, UCHAR CancelIdleRequest, ULONG Reason = 0);
// DISPATCH_LEVEL: the idle timer's DPC (Context: the extension).
VOID HVUSB_IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2);
// Up to DISPATCH_LEVEL: TRUE when the device is suspended and has been asked to wake (Irp, if any, waits);
// FALSE when work may go on now (activity stops the timer with BusyBits and takes the idle request back).
BOOLEAN HVUSB_ResumeOnActivity(struct _HVUSB_USB_CORE* Usb, PIRP Irp, UCHAR BusyBits, ULONG Reason = 0);
// Up to DISPATCH_LEVEL, power lock not held: TRUE when an activity with BusyBits has marked the running timer
// and nothing undid either since, so that on a device not suspended HVUSB_ResumeOnActivity of those bits
// changes nothing. Inline: a driver may ask before it calls, once a request.
FORCEINLINE BOOLEAN HVUSB_IdleMarkedBusy(PHVUSB_POWER_CORE Power, UCHAR BusyBits)
{
    const LONG quiet = ReadAcquire(&Power->IdleQuiet);
    return (BOOLEAN)((quiet & HVUSB_IDLE_QUIET) != 0 && (quiet & BusyBits) == BusyBits);
}
// Up to DISPATCH_LEVEL, power lock not held: takes the idle request back as the driver does it.
BOOLEAN HVUSB_CancelIdleRequest(struct _HVUSB_USB_CORE* Usb, ULONG Reason = 0);

// PASSIVE_LEVEL, on the interrupt thread. Refusals are statuses; none leaves a request behind. The submit
// event is cleared (and the settle event set) whatever the outcome.
NTSTATUS HVUSB_SubmitIdleRequest(struct _HVUSB_USB_CORE* Usb);
// PASSIVE_LEVEL, on the bus's thread: the idle callback (Context: the extension).
VOID HVUSB_IdleCallback(PVOID Context);
// PASSIVE_LEVEL, on the bus's thread: lowers the device to its idle state and waits until that has run.
VOID HVUSB_EnterIdlePower(struct _HVUSB_USB_CORE* Usb);
VOID HVUSB_IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);
// Up to DISPATCH_LEVEL: the idle request's completion routine; the return from idle runs on the interrupt
// thread, or here when no record could be listed for it.
NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Interrupt thread: the oldest completed idle request returns from idle.
VOID HVUSB_ProcessIdleCompletion(struct _HVUSB_USB_CORE* Usb);
// The return from idle of IdleIrp (CallbackInfo: its request record): STATUS_MORE_PROCESSING_REQUIRED. The
// IRP and its record are freed by the last of this and any cancel still using them.
NTSTATUS HVUSB_ResumeFromIdle(PDEVICE_OBJECT DeviceObject, PIRP IdleIrp, PVOID CallbackInfo);
VOID HVUSB_ResumeFromIdleDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus);
