// The interrupt thread of the USB layer (usbinterrupt.h): one transfer at most in flight on the thread's own
// IRP and URB, failures counted by kind, suspend acknowledged once nothing is in flight.
#include "usbcore.h"

#include <ntstrsafe.h>

#include "hvusb_reader.h"
#include "usbthread.h"

#define HVUSB_INT_PRIORITY      27
#define HVUSB_INT_TICK_MS       5000
#define HVUSB_INT_STOP_POLL_MS  300

// The thread's own state: what it alone reads and writes.
typedef struct _HVUSB_INT_STATE {
    PHVUSB_USB_CORE Usb;
    PHVUSB_INTERRUPT_CORE Core;
    PIRP Irp;
    PURB Urb;
    PKWAIT_BLOCK WaitBlocks;
    PUCHAR Buffer;                              // of the transfer in flight
    ULONG Length;
    BOOLEAN InFlight;
    BOOLEAN PipeStopped;
    BOOLEAN ExitRequested;
    BOOLEAN SuspendAckOwed;
    USHORT SubmitErrors;
    USHORT TransferErrors;
} HVUSB_INT_STATE, *PHVUSB_INT_STATE;

// Any IRQL. The record of an extension that opens with the USB record.
static PHVUSB_INTERRUPT_CORE HVUSB_InterruptCore(PVOID Extension)
{
    return &((PHVUSB_USB_CORE)Extension)->Interrupt;
}

// Any IRQL. The driver's event at entry Index of its wait table.
static PKEVENT HVUSB_InterruptEvent(PHVUSB_INTERRUPT_CORE Core, ULONG Index)
{
    return (PKEVENT)Core->Waits[Index];
}

// Any IRQL: one line through the driver's trace, with a status or a number after it.
static VOID HVUSB_InterruptTrace(PHVUSB_INTERRUPT_CORE Core, ULONG Level, PCSTR What, ULONG Value)
{
    const HVUSB_USB_POLICY* usb = ((PHVUSB_USB_CORE)Core->Context)->Policy;
    CHAR line[96];

    if (usb->Trace != NULL && KeloTraceEnabled(Level)) {
        RtlStringCbPrintfA(line, sizeof(line), "interrupt thread: %s 0x%08X", What, (unsigned)Value);
        usb->Trace(Core->Context, Level, line);
    }
}

VOID HVUSB_InitInterruptCore(PHVUSB_INTERRUPT_CORE Core, const HVUSB_INTERRUPT_POLICY* Policy, PVOID Context,
                             PVOID* Waits, ULONG Count)
{
    Core->Policy = Policy;
    Core->Context = Context;
    Core->Waits = Waits;
    Core->WaitCount = Count;
    KeInitializeEvent(&Core->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&Core->Exited, NotificationEvent, FALSE);
    KeInitializeEvent(&Core->SuspendAck, NotificationEvent, FALSE);
}

BOOLEAN HVUSB_InterruptThreadExists(PHVUSB_INTERRUPT_CORE Core)
{
    return (BOOLEAN)(ReadPointerAcquire((PVOID volatile*)&Core->Thread) != NULL ||
                     ReadPointerAcquire((PVOID volatile*)&Core->Handle) != NULL);
}

NTSTATUS HVUSB_WaitInterruptAck(PHVUSB_INTERRUPT_CORE Core, PKEVENT Ack, PLARGE_INTEGER Timeout)
{
    PKTHREAD thread = (PKTHREAD)ReadPointerAcquire((PVOID volatile*)&Core->Thread);
    PVOID objects[2] = {Ack, thread != NULL ? (PVOID)thread : (PVOID)&Core->Exited};
    return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, Timeout, NULL);
}

// Activity is noted before the thread is told: once told, the thread may end and its extension go.
NTSTATUS HVUSB_InterruptUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_INTERRUPT_CORE core = HVUSB_InterruptCore(Context);

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    core->Policy->Activity(core->Context);
    KeSetEvent(HVUSB_InterruptEvent(core, HVUSB_INTERRUPT_URB_DONE), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Thread. Counts one failure of a kind; TRUE when the count reached the driver's limit (it starts again).
static BOOLEAN HVUSB_CountFailure(PHVUSB_INT_STATE State, PUSHORT Count)
{
    if (++*Count < State->Core->Policy->ErrorLimit(State->Core->Context)) {
        return FALSE;
    }
    *Count = 0;
    return TRUE;
}

// Thread. A failure that left the pipe usable, or one the driver resets after all: reset the pipe, where
// the device is there, and pause; a device the reset finds gone stops the pipe at once.
static VOID HVUSB_RecoverInterruptPipe(PHVUSB_INT_STATE State)
{
    const HVUSB_INTERRUPT_POLICY* policy = State->Core->Policy;

    if (policy->ResetPipe(State->Core->Context) == STATUS_NO_SUCH_DEVICE) {
        State->PipeStopped = TRUE;
        return;
    }
    policy->Sleep(State->Core->Context, policy->PauseMs);
}

// Thread. Posts the one interrupt transfer when nothing stops it.
static VOID HVUSB_PostInterruptTransfer(PHVUSB_INT_STATE State)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;
    USBD_PIPE_HANDLE pipe = NULL;
    NTSTATUS status;

    if (State->InFlight || State->PipeStopped || State->ExitRequested) {
        return;
    }
    switch (core->Policy->Transfer(core->Context, &pipe, &State->Buffer, &State->Length)) {
    case HVUSB_INTERRUPT_POST:
        break;
    case HVUSB_INTERRUPT_STOP_PIPE:
        State->PipeStopped = TRUE;
        return;
    default:
        return;
    }
    HVUSB_BuildInTransfer(State->Irp, State->Urb, pipe, State->Buffer, State->Length, HVUSB_InterruptUrbDone,
                          core->Context);
    // The transfer stays in flight until its completion is seen, whatever the call returns.
    State->InFlight = TRUE;
    status = IoCallDriver(State->Usb->LowerDevice, State->Irp);
    if (NT_SUCCESS(status)) {
        State->SubmitErrors = 0;
        return;
    }
    if (HVUSB_CountFailure(State, &State->SubmitErrors)) {
        State->PipeStopped = TRUE;
    }
    if (core->Policy->RecoverSubmitFailures) {
        HVUSB_RecoverInterruptPipe(State);
    }
}

// Thread. A failed transfer: counted; the limit, a device not connected or gone stops the pipe.
static VOID HVUSB_InterruptTransferFailed(PHVUSB_INT_STATE State, NTSTATUS Status, BOOLEAN Gone)
{
    const HVUSB_INTERRUPT_POLICY* policy = State->Core->Policy;

    HVUSB_InterruptTrace(State->Core, 2, "transfer failed:", (ULONG)Status);
    if (HVUSB_CountFailure(State, &State->TransferErrors) || Status == STATUS_DEVICE_NOT_CONNECTED || Gone) {
        State->TransferErrors = 0;
        State->PipeStopped = TRUE;
        if (!policy->ResetAtLimit) {
            policy->Sleep(State->Core->Context, policy->PauseMs);
            return;
        }
    }
    HVUSB_RecoverInterruptPipe(State);
}

// Thread. The pipe is stopped and nothing is in flight: the suspender is let go.
static VOID HVUSB_AcknowledgeSuspend(PHVUSB_INT_STATE State)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;

    if (core->Policy->PipeSuspended != NULL) {
        core->Policy->PipeSuspended(core->Context);
    }
    KeSetEvent(&core->SuspendAck, IO_NO_INCREMENT, FALSE);
}

// Thread. The transfer finished: an owed acknowledgement is given, the data handed over or the failure
// counted. FALSE when the thread is to end.
static BOOLEAN HVUSB_ServeUrbDone(PHVUSB_INT_STATE State)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;
    const NTSTATUS status = State->Irp->IoStatus.Status;
    const USBD_STATUS usbd = State->Urb->UrbHeader.Status;
    const BOOLEAN gone = (BOOLEAN)(usbd == USBD_STATUS_DEVICE_GONE || usbd == USBD_STATUS_XACT_ERROR ||
                                   status == STATUS_NO_SUCH_DEVICE);
    ULONG transferred;

    State->InFlight = FALSE;
    if (State->SuspendAckOwed) {
        State->SuspendAckOwed = FALSE;
        HVUSB_AcknowledgeSuspend(State);
    }
    if (core->Policy->Finished != NULL) {
        core->Policy->Finished(core->Context, gone ? STATUS_NO_SUCH_DEVICE : status);
    }
    if (State->ExitRequested) {
        return FALSE;
    }
    if (State->PipeStopped) {
        HVUSB_AcknowledgeSuspend(State);
        return TRUE;
    }
    if (!NT_SUCCESS(status) || (State->Usb->Policy->UrbErrorFails && !USBD_SUCCESS(usbd))) {
        HVUSB_InterruptTransferFailed(State, status, gone);
        return TRUE;
    }
    State->TransferErrors = 0;
    transferred = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (transferred != 0) {
        core->Policy->Notified(core->Context, State->Buffer, transferred <= State->Length ? transferred
                                                                                          : State->Length);
    }
    return TRUE;
}

// Thread. Stops the pipe; a transfer in flight is cancelled and the acknowledgement waits for its end.
static VOID HVUSB_ServeSuspend(PHVUSB_INT_STATE State)
{
    State->PipeStopped = TRUE;
    if (State->InFlight) {
        State->SuspendAckOwed = TRUE;
        IoCancelIrp(State->Irp);
    } else {
        HVUSB_AcknowledgeSuspend(State);
    }
}

// A resume restarts the pipe with fresh error counts: a pipe stopped by the limit must not stop again at
// the first failure after it, or the channel would die without a sound.
static VOID HVUSB_ServeResume(PHVUSB_INT_STATE State)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;

    if (core->Policy->PipeMayRun != NULL && !core->Policy->PipeMayRun(core->Context)) {
        return;
    }
    State->PipeStopped = FALSE;
    State->SubmitErrors = 0;
    State->TransferErrors = 0;
    core->Policy->PipeResumed(core->Context);
}

// Thread. Runs the action of one wait-table entry; FALSE when the thread is to end.
static BOOLEAN HVUSB_ServeInterruptEntry(PHVUSB_INT_STATE State, ULONG Index)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;

    if (Index < HVUSB_INTERRUPT_DRIVER_ENTRIES && core->Policy->ClearEvents) {
        KeClearEvent(HVUSB_InterruptEvent(core, Index));
    }
    switch (Index) {
    case HVUSB_INTERRUPT_EXIT:
        State->ExitRequested = TRUE;
        if (!State->InFlight) {
            return FALSE;
        }
        IoCancelIrp(State->Irp);
        return TRUE;
    case HVUSB_INTERRUPT_URB_DONE:
        return HVUSB_ServeUrbDone(State);
    case HVUSB_INTERRUPT_SUSPEND:
        HVUSB_ServeSuspend(State);
        return TRUE;
    case HVUSB_INTERRUPT_RESUME:
        HVUSB_ServeResume(State);
        return TRUE;
    default:
        core->Policy->Serve(core->Context, Index);
        return TRUE;
    }
}

// Thread, PASSIVE_LEVEL. The transfer's IRP and URB and the wait blocks; STATUS_NO_MEMORY when one is missing
// (what was allocated is freed by HVUSB_FreeInterruptState all the same).
static NTSTATUS HVUSB_AllocateInterruptState(PHVUSB_INT_STATE State, PHVUSB_INTERRUPT_CORE Core)
{
    RtlZeroMemory(State, sizeof(*State));
    State->Usb = (PHVUSB_USB_CORE)Core->Context;
    State->Core = Core;
    State->Urb = HVUSB_AllocateUrb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    State->Irp = IoAllocateIrp(Core->Policy->IrpStackSize(Core->Context), FALSE);
    State->WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * Core->WaitCount,
                                                            HVUSB_USB_TAG);
    if (State->Urb != NULL && State->Irp != NULL && State->WaitBlocks != NULL) {
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MEMORY;
}

// Thread, PASSIVE_LEVEL, nothing in flight.
static VOID HVUSB_FreeInterruptState(PHVUSB_INT_STATE State)
{
    if (State->Urb != NULL) {
        ExFreePoolWithTag(State->Urb, HVUSB_USB_TAG);
    }
    if (State->Irp != NULL) {
        IoFreeIrp(State->Irp);
    }
    if (State->WaitBlocks != NULL) {
        ExFreePoolWithTag(State->WaitBlocks, HVUSB_USB_TAG);
    }
}

// Thread. Posts and waits until told to end; the starter is let go after the first post.
static VOID HVUSB_RunInterruptLoop(PHVUSB_INT_STATE State)
{
    PHVUSB_INTERRUPT_CORE core = State->Core;
    LARGE_INTEGER tick;
    BOOLEAN running = TRUE;
    BOOLEAN first = TRUE;

    tick.QuadPart = -(LONGLONG)HVUSB_INT_TICK_MS * 10000;
    while (running) {
        HVUSB_PostInterruptTransfer(State);
        WriteUCharRelease(&core->PipeStopped, State->PipeStopped);
        if (first) {
            first = FALSE;
            KeSetEvent(&core->Started, IO_NO_INCREMENT, FALSE);
        }
        const NTSTATUS wait = KeWaitForMultipleObjects(core->WaitCount, core->Waits, WaitAny, Executive, KernelMode,
                                                       FALSE, &tick, State->WaitBlocks);
        const ULONG index = wait == STATUS_TIMEOUT ? (ULONG)HVUSB_INTERRUPT_TICK : (ULONG)(wait - STATUS_WAIT_0);
        if (index < core->WaitCount) {
            running = HVUSB_ServeInterruptEntry(State, index);
        } else {
            HVUSB_InterruptTrace(core, 2, "wait result", (ULONG)wait);
        }
    }
}

// The thread never closes its handle: the start and stop routines own handle and object.
VOID HVUSB_InterruptThread(PVOID Context)
{
    PHVUSB_INTERRUPT_CORE core = HVUSB_InterruptCore(Context);
    const HVUSB_INTERRUPT_POLICY* policy = core->Policy;
    HVUSB_INT_STATE state;
    const NTSTATUS status = HVUSB_AllocateInterruptState(&state, core);

    core->StartStatus = status;
    if (NT_SUCCESS(status)) {
        if (policy->HasPipe(core->Context)) {
            KeSetPriorityThread(KeGetCurrentThread(), HVUSB_INT_PRIORITY);
        }
        state.PipeStopped = (BOOLEAN)(policy->PipeMayRun != NULL && !policy->PipeMayRun(core->Context));
        if (policy->Starting != NULL) {
            policy->Starting(core->Context);
        }
        HVUSB_RunInterruptLoop(&state);
    } else {
        HVUSB_InterruptTrace(core, 1, "no IRP, URB or wait blocks:", (ULONG)status);
        KeSetEvent(&core->Started, IO_NO_INCREMENT, FALSE);
    }
    policy->Ending(core->Context);
    HVUSB_FreeInterruptState(&state);
    KeSetEvent(&core->Exited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(status);
}

// The one stopper or starter: waits for the thread to end and lets it go; readers of the record see it gone
// only then.
static VOID HVUSB_ForgetInterruptThread(PHVUSB_INTERRUPT_CORE Core)
{
    PKTHREAD thread = Core->Thread;
    HANDLE handle = Core->Handle;

    HVUSB_JoinThread(&thread, &handle, &Core->Exited);
    WritePointerRelease((PVOID volatile*)&Core->Thread, NULL);
    WritePointerRelease((PVOID volatile*)&Core->Handle, NULL);
}

// The one starter: creates the thread; a thread that failed at its start is waited for.
static NTSTATUS HVUSB_CreateInterruptThread(PHVUSB_INTERRUPT_CORE Core)
{
    NTSTATUS status;

    KeClearEvent(&Core->Started);
    KeClearEvent(&Core->Exited);
    KeClearEvent(HVUSB_InterruptEvent(Core, HVUSB_INTERRUPT_EXIT));
    Core->StartStatus = STATUS_SUCCESS;
    status = HVUSB_CreateThread(HVUSB_InterruptThread, Core->Context, &Core->Started, &Core->Exited, &Core->Thread,
                                &Core->Handle);
    if (!NT_SUCCESS(status)) {
        HVUSB_InterruptTrace(Core, 1, "not created:", (ULONG)status);
        return status;
    }
    if (!NT_SUCCESS(Core->StartStatus)) {
        HVUSB_ForgetInterruptThread(Core);
        return Core->StartStatus;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_StartInterruptThread(PHVUSB_USB_CORE Usb)
{
    PHVUSB_INTERRUPT_CORE core = &Usb->Interrupt;
    NTSTATUS status = STATUS_SUCCESS;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_InterruptThreadExists(core)) {
        return HVUSB_ResumeInterruptPipe(Usb, 0);
    }
    if (!HVUSB_BeginThreadStart(&core->StartCallers)) {
        return STATUS_SUCCESS;
    }
    if (core->Policy->Prepare != NULL) {
        status = core->Policy->Prepare(core->Context);
    }
    if (NT_SUCCESS(status)) {
        status = HVUSB_CreateInterruptThread(core);
        if (!NT_SUCCESS(status) && core->Policy->Released != NULL) {
            core->Policy->Released(core->Context);
        }
    }
    HVUSB_EndThreadStart(&core->StartCallers);
    return status;
}

NTSTATUS HVUSB_StopInterruptThread(PHVUSB_USB_CORE Usb, ULONG Reason)
{
    PHVUSB_INTERRUPT_CORE core = &Usb->Interrupt;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    while (InterlockedCompareExchange(&core->StopCallers, 1, 0) != 0) {
        core->Policy->Sleep(core->Context, HVUSB_INT_STOP_POLL_MS);
    }
    if (HVUSB_InterruptThreadExists(core)) {
        KeSetEvent(HVUSB_InterruptEvent(core, HVUSB_INTERRUPT_EXIT), IO_NO_INCREMENT, FALSE);
        HVUSB_ForgetInterruptThread(core);
        KeClearEvent(HVUSB_InterruptEvent(core, HVUSB_INTERRUPT_EXIT));
        if (core->Policy->Released != NULL) {
            core->Policy->Released(core->Context);
        }
    }
    InterlockedExchange(&core->StopCallers, 0);
    HVUSB_InterruptTrace(core, 4, "stopped, reason", Reason);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_SuspendInterruptPipe(PHVUSB_USB_CORE Usb, BOOLEAN Wait, BOOLEAN CancelIdle, ULONG CallerTag)
{
    PHVUSB_INTERRUPT_CORE core = &Usb->Interrupt;
    const BOOLEAN exists = HVUSB_InterruptThreadExists(core);

    if (!exists && !core->Policy->SuspendWithoutThread) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&core->SuspendAck);
    KeSetEvent(HVUSB_InterruptEvent(core, HVUSB_INTERRUPT_SUSPEND), IO_NO_INCREMENT, FALSE);
    if (Wait && exists) {
        HVUSB_WaitInterruptAck(core, &core->SuspendAck, NULL);
        KeClearEvent(&core->SuspendAck);
    }
    core->Policy->CancelIdle(core->Context, CancelIdle, CallerTag);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_ResumeInterruptPipe(PHVUSB_USB_CORE Usb, ULONG CallerTag)
{
    PHVUSB_INTERRUPT_CORE core = &Usb->Interrupt;
    PKEVENT resume = HVUSB_InterruptEvent(core, HVUSB_INTERRUPT_RESUME);

    if (core->Policy->ResumeRefused != NULL && core->Policy->ResumeRefused(core->Context)) {
        HVUSB_InterruptTrace(core, 2, "resume refused, caller", CallerTag);
        return STATUS_SUCCESS;
    }
    KeClearEvent(resume);
    KeSetEvent(resume, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}
