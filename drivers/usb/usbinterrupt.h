// The interrupt thread both kernel drivers run, one per device: it keeps one interrupt-IN transfer posted
// and hands what arrives to the driver, and it serves the driver's own wait entries (completion lists, idle
// work) at PASSIVE_LEVEL. Other parts control it through events only: exit, suspend and resume of the pipe.
// What differs between the drivers (when a transfer may go, the error limit and what a failure does, what a
// notification means, what the driver's entries do) is the driver's policy.
#pragma once

#include <wdm.h>
#include <usbdi.h>

// The wait-table entries the thread serves itself; the driver's own entries follow them.
enum {
    HVUSB_INTERRUPT_TICK = 0,                   // the thread's own: lists are drained even if an event was missed
    HVUSB_INTERRUPT_EXIT,
    HVUSB_INTERRUPT_URB_DONE,
    HVUSB_INTERRUPT_SUSPEND,
    HVUSB_INTERRUPT_RESUME,
    HVUSB_INTERRUPT_DRIVER_ENTRIES
};

// What the Transfer hook decides for the next interrupt transfer.
enum {
    HVUSB_INTERRUPT_POST = 0,
    HVUSB_INTERRUPT_NOT_NOW,                    // nothing is posted on this pass
    HVUSB_INTERRUPT_STOP_PIPE                   // nothing can be posted until a resume
};

// What a driver decides for its interrupt thread. Context is the driver's device extension. Hooks marked
// "thread" run on the interrupt thread at PASSIVE_LEVEL with no lock held; a NULL hook where one may be NULL
// is skipped.
typedef struct _HVUSB_INTERRUPT_POLICY {
    ULONG PauseMs;                              // the pause after a failed transfer
    BOOLEAN ClearEvents;                        // the wait table holds notification events, cleared as served
    BOOLEAN RecoverSubmitFailures;              // a failed submission resets the pipe and pauses, as a failed
                                                // transfer does
    BOOLEAN ResetAtLimit;                       // a failure that stops the pipe resets it all the same
    BOOLEAN SuspendWithoutThread;               // a suspend without a thread is left set for the next one, and
                                                // the idle bookkeeping runs; otherwise it does nothing
    // Thread: consecutive failures of one kind (submission, transfer) that stop the pipe.
    ULONG (*ErrorLimit)(PVOID Context);
    // PASSIVE_LEVEL, starter: stack locations of the transfer's IRP.
    CCHAR (*IrpStackSize)(PVOID Context);
    // Any IRQL: TRUE when the device has an interrupt pipe (the thread then runs at raised priority).
    BOOLEAN (*HasPipe)(PVOID Context);
    // PASSIVE_LEVEL, the one starter: before the thread is created; a failure is the start's. May be NULL.
    NTSTATUS (*Prepare)(PVOID Context);
    // PASSIVE_LEVEL, the one stopper or starter: the thread is gone (stopped, or its start failed); what
    // Prepare took is given back. May be NULL.
    VOID (*Released)(PVOID Context);
    // Thread, once, before the first transfer. May be NULL.
    VOID (*Starting)(PVOID Context);
    // Thread: FALSE while the pipe may not run (it starts stopped, and a resume leaves it stopped). May be NULL.
    BOOLEAN (*PipeMayRun)(PVOID Context);
    // Thread: the pipe, buffer and length of the next transfer, or why there is none (HVUSB_INTERRUPT_*).
    ULONG (*Transfer)(PVOID Context, USBD_PIPE_HANDLE* Pipe, PUCHAR* Buffer, PULONG Length);
    // Thread: resets the pipe after a failure; STATUS_SUCCESS when the device is not started. NO_SUCH_DEVICE
    // stops the pipe.
    NTSTATUS (*ResetPipe)(PVOID Context);
    // Thread: every finished transfer's status (STATUS_NO_SUCH_DEVICE when it said the device is gone). May
    // be NULL.
    VOID (*Finished)(PVOID Context, NTSTATUS Status);
    // Thread: a transfer brought Length (not 0) bytes into Buffer.
    VOID (*Notified)(PVOID Context, PUCHAR Buffer, ULONG Length);
    // Thread: a suspend is being acknowledged; may be NULL. The pipe was resumed.
    VOID (*PipeSuspended)(PVOID Context);
    VOID (*PipeResumed)(PVOID Context);
    // Thread: the tick (HVUSB_INTERRUPT_TICK, also on a wait that timed out) and each of the driver's entries.
    VOID (*Serve)(PVOID Context, ULONG Index);
    // Thread: the last pass is done; nothing the driver hands over later is completed by this thread.
    VOID (*Ending)(PVOID Context);
    // DISPATCH_LEVEL (completion routine): bus activity for selective suspend.
    VOID (*Activity)(PVOID Context);
    // Any IRQL up to DISPATCH_LEVEL: TRUE when a resume request is refused (only traced). May be NULL.
    BOOLEAN (*ResumeRefused)(PVOID Context);
    // PASSIVE_LEVEL, after a suspend: the driver's idle bookkeeping.
    VOID (*CancelIdle)(PVOID Context, BOOLEAN CancelIdle, ULONG CallerTag);
    // PASSIVE_LEVEL: waits Milliseconds on the driver's clock.
    VOID (*Sleep)(PVOID Context, ULONG Milliseconds);
} HVUSB_INTERRUPT_POLICY, *PHVUSB_INTERRUPT_POLICY;

// The interrupt thread's record in the USB record. Thread, Handle and StartStatus are written by the one
// starter and the one stopper (the gates below); PipeStopped by the thread alone.
typedef struct _HVUSB_INTERRUPT_CORE {
    const HVUSB_INTERRUPT_POLICY* Policy;
    PVOID Context;
    PVOID* Waits;                               // the driver's wait table: HVUSB_INTERRUPT_* entries first
    ULONG WaitCount;
    KEVENT Started;
    KEVENT Exited;
    KEVENT SuspendAck;
    HANDLE Handle;                              // kept only when the thread object could not be referenced
    PKTHREAD Thread;
    NTSTATUS StartStatus;                       // the thread's own: its IRP, URB and wait blocks were allocated
    volatile LONG StartCallers;                 // the start gate: one starter creates the thread
    volatile LONG StopCallers;                  // one stopper at a time
    volatile UCHAR PipeStopped;                 // no transfer is posted until a resume
} HVUSB_INTERRUPT_CORE, *PHVUSB_INTERRUPT_CORE;

// Any IRQL up to DISPATCH_LEVEL, before the thread is first started: binds the record to the driver's wait
// table of Count entries and initialises its events.
VOID HVUSB_InitInterruptCore(PHVUSB_INTERRUPT_CORE Core, const HVUSB_INTERRUPT_POLICY* Policy, PVOID Context,
                             PVOID* Waits, ULONG Count);
// Any IRQL: TRUE while a thread exists (its object or its handle is kept).
BOOLEAN HVUSB_InterruptThreadExists(PHVUSB_INTERRUPT_CORE Core);
// PASSIVE_LEVEL. Waits for Ack, or for the thread's end, so that a thread that is leaving cannot hang the
// caller; Timeout as KeWaitForMultipleObjects takes it.
NTSTATUS HVUSB_WaitInterruptAck(PHVUSB_INTERRUPT_CORE Core, PKEVENT Ack, PLARGE_INTEGER Timeout);

struct _HVUSB_USB_CORE;

// The routines below take the USB record the driver's device extension opens with.

// PASSIVE_LEVEL (else STATUS_UNSUCCESSFUL). Creates the thread and waits until it runs, or resumes the pipe
// of the one that exists. Of concurrent starters only the one that passes the start gate creates it; the
// others return at once. A thread that could not allocate its transfer is waited for and its failure returned.
NTSTATUS HVUSB_StartInterruptThread(struct _HVUSB_USB_CORE* Usb);
// PASSIVE_LEVEL (else STATUS_UNSUCCESSFUL). Ends the thread and waits for it; a second stopper waits until
// the first is done. Reason is traced.
NTSTATUS HVUSB_StopInterruptThread(struct _HVUSB_USB_CORE* Usb, ULONG Reason);
// PASSIVE_LEVEL. Asks the thread to stop using the pipe; with Wait, returns once no transfer is in flight.
// Then the driver's idle bookkeeping with CancelIdle. STATUS_SUCCESS.
NTSTATUS HVUSB_SuspendInterruptPipe(struct _HVUSB_USB_CORE* Usb, BOOLEAN Wait, BOOLEAN CancelIdle, ULONG CallerTag);
// Any IRQL up to DISPATCH_LEVEL. Asks the thread to use the pipe again. STATUS_SUCCESS.
NTSTATUS HVUSB_ResumeInterruptPipe(struct _HVUSB_USB_CORE* Usb, ULONG CallerTag);

// The thread (its context is the extension) and its transfer's completion routine.
VOID HVUSB_InterruptThread(PVOID Context);
NTSTATUS HVUSB_InterruptUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
