// The port's interrupt thread: the passive-level completion engine of the four completion lists and the
// runner of the selective-suspend idle work. The interrupt-pipe transfers join this loop with the data path.
#include "hvusb.h"

#include <usbdlib.h>

#define HVUSB_STOP_POLL_100NS   (-300LL * 10000)    // 300 ms
#define HVUSB_PAUSE_WAIT_100NS  (-20LL * 10000000)  // 20 s
#define HVUSB_INT_TICK_100NS    (-5LL * 10000000)   // 5 s
#define HVUSB_INT_RETRY_100NS   (-50LL * 10000)     // 50 ms between failed transfers
#define HVUSB_INT_PRIORITY      27

VOID HVUSB_FillInterruptWaitTable(PHVUSB_DEVICE_EXTENSION Port)
{
    PVOID* table = Port->InterruptWaitTable;

    table[HVUSB_INT_TICK] = &Port->IntTickEvent;
    table[HVUSB_INT_EXIT] = &Port->IntExitEvent;
    table[HVUSB_INT_URB_DONE] = &Port->IntUrbDoneEvent;
    table[HVUSB_INT_SUSPEND_PIPE] = &Port->IntSuspendPipeEvent;
    table[HVUSB_INT_RESUME_PIPE] = &Port->IntResumePipeEvent;
    table[HVUSB_INT_READ_LIST] = &Port->ReadListEvent;
    table[HVUSB_INT_WRITE_LIST] = &Port->WriteListEvent;
    table[HVUSB_INT_DISPATCH_LIST] = &Port->DispatchListEvent;
    table[HVUSB_INT_WAIT_LIST] = &Port->WaitListEvent;
    table[HVUSB_INT_IDLE_SUBMIT] = &Port->IdleSubmitEvent;
    table[HVUSB_INT_PAUSE] = &Port->IntPauseEvent;
    table[HVUSB_INT_IDLE_CALLBACK] = &Port->IdleCallbackEvent;
    table[HVUSB_INT_IDLE_COMPLETION] = &Port->IdleCompletionEvent;
    table[HVUSB_INT_IDLE_CALLBACK_DONE] = &Port->IdleCallbackDoneEvent;
}

static BOOLEAN HVUSB_InterruptThreadExists(PHVUSB_DEVICE_EXTENSION Port)
{
    return Port->InterruptThreadHandle != NULL || Port->InterruptThread != NULL;
}

static VOID HVUSB_DrainAllLists(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DrainCompletionList(&Port->Usb, &Port->ReadCompletionList, &Port->ReadLock, HVUSB_DRAIN_READ);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->WriteCompletionList, &Port->WriteLock, HVUSB_DRAIN_WRITE);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->DispatchCompletionList, &Port->DispatchLock, HVUSB_DRAIN_DISPATCH);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->WaitCompletionList, &Port->WaitLock, HVUSB_DRAIN_DISPATCH);
}

// The interrupt thread's own state: one transfer at most is in flight on its IRP and URB.
typedef struct _HVUSB_INT_STATE {
    PIRP Irp;
    PURB Urb;
    BOOLEAN InFlight;
    BOOLEAN PipeStopped;
    BOOLEAN ExitRequested;
    BOOLEAN SuspendAckOwed;
    USHORT SubmitErrors;
    USHORT TransferErrors;
} HVUSB_INT_STATE, *PHVUSB_INT_STATE;

static BOOLEAN HVUSB_PipeMayRun(PHVUSB_DEVICE_EXTENSION Port)
{
    return !ReadUCharAcquire(&Port->Suspended) && HVUSB_PortState(Port).PortOpen;
}

NTSTATUS HVUSB_InterruptUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;

    HVUSB_NoteActivity(port, 0, 0, 0);
    KeSetEvent(&port->IntUrbDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A failed transfer or submission: reset the pipe while the device is there; a device that is gone stops it.
static VOID HVUSB_RecoverInterruptPipe(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    HVUSB_PORT_STATE ps = HVUSB_PortState(Port);

    if (HVUSB_StateStarted(ps) && HVUSB_ResetInterruptPipe(Port->PortDeviceObject, 1) == STATUS_NO_SUCH_DEVICE) {
        State->PipeStopped = TRUE;
        return;
    }
    HVUSB_Sleep(Port, HVUSB_INT_RETRY_100NS);
}

// PASSIVE_LEVEL, interrupt thread. Posts the one interrupt transfer when nothing stops it.
static VOID HVUSB_PostInterruptTransfer(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    const UCHAR pipeIndex = ReadUCharAcquire(&Port->InterruptPipeIndex);
    HVUSB_PORT_STATE ps = HVUSB_PortState(Port);
    USBD_PIPE_HANDLE pipe = HVUSB_PipeHandle(Port->InterfaceInfo, Port->CommInterfaceNumber, pipeIndex);
    ULONG length = Port->InterruptMaxPacketSize;
    NTSTATUS status;

    if (State->InFlight || State->PipeStopped || ReadUCharAcquire(&Port->PortClosing) || pipe == NULL ||
        (ps.PnpFlags & (HVUSB_PNP_REMOVED | HVUSB_PNP_SURPRISE_REMOVED)) || Port->InterruptBuffer == NULL) {
        return;
    }
    if (length == 0) {
        // A zero-length transfer would complete at once for ever.
        State->PipeStopped = TRUE;
        return;
    }
    if (length > HVUSB_INTERRUPT_BUFFER_BYTES) {
        length = HVUSB_INTERRUPT_BUFFER_BYTES;
    }
    HVUSB_BuildInTransfer(State->Irp, State->Urb, pipe, Port->InterruptBuffer, length, HVUSB_InterruptUrbDone,
                          Port);
    State->InFlight = TRUE;
    status = IoCallDriver(Port->LowerDeviceObject, State->Irp);
    if (NT_SUCCESS(status)) {
        State->SubmitErrors = 0;
        return;
    }
    // The transfer stays in flight until its completion is seen.
    if (++State->SubmitErrors >= Port->RetriesOnError) {
        State->SubmitErrors = 0;
        State->PipeStopped = TRUE;
    }
    HVUSB_RecoverInterruptPipe(Port, State);
}

// The interrupt transfer finished: decode it, or count the failure.
static VOID HVUSB_InterruptTransferDone(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    const NTSTATUS status = State->Irp->IoStatus.Status;
    const ULONG transferred = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;

    if (NT_SUCCESS(status)) {
        State->TransferErrors = 0;
        if (transferred != 0) {
            HVUSB_OnNotification(Port, Port->InterruptBuffer, transferred);
        }
        return;
    }
    HVUSB_Trace(Port, 2, "interrupt transfer failed: 0x%08X", (unsigned)status);
    if (++State->TransferErrors < Port->RetriesOnError && status != STATUS_DEVICE_NOT_CONNECTED) {
        HVUSB_PORT_STATE ps = HVUSB_PortState(Port);
        if (HVUSB_StateStarted(ps) &&
            HVUSB_ResetInterruptPipe(Port->PortDeviceObject, 1) == STATUS_NO_SUCH_DEVICE) {
            State->PipeStopped = TRUE;
            return;
        }
    } else {
        State->TransferErrors = 0;
        State->PipeStopped = TRUE;
    }
    HVUSB_Sleep(Port, HVUSB_INT_RETRY_100NS);
}

static VOID HVUSB_AcknowledgeSuspend(PHVUSB_DEVICE_EXTENSION Port)
{
    WriteUCharRelease(&Port->InterruptPipeIndex, 0xFF);
    KeSetEvent(&Port->IntSuspendAckEvent, IO_NO_INCREMENT, FALSE);
}

// Transfer done (wait entry 2). FALSE when the thread is to end.
static BOOLEAN HVUSB_ServeUrbDone(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    State->InFlight = FALSE;
    if (State->SuspendAckOwed) {
        State->SuspendAckOwed = FALSE;
        HVUSB_AcknowledgeSuspend(Port);
    }
    if (State->ExitRequested) {
        return FALSE;
    }
    if (State->PipeStopped) {
        HVUSB_AcknowledgeSuspend(Port);
        return TRUE;
    }
    HVUSB_InterruptTransferDone(Port, State);
    return TRUE;
}

static VOID HVUSB_ServeSuspend(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    State->PipeStopped = TRUE;
    if (State->InFlight) {
        IoCancelIrp(State->Irp);
        State->SuspendAckOwed = TRUE;
    } else {
        HVUSB_AcknowledgeSuspend(Port);
    }
}

static VOID HVUSB_ServeResume(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State)
{
    if (!HVUSB_PipeMayRun(Port)) {
        return;
    }
    State->PipeStopped = FALSE;
    State->SubmitErrors = 0;
    State->TransferErrors = 0;
    WriteUCharRelease(&Port->InterruptPipeIndex, Port->SavedInterruptPipeIndex);
    HVUSB_WmiRegister(Port);
}

// Runs the action of one wait-table entry; FALSE when the thread is to end.
static BOOLEAN HVUSB_ServeInterruptEntry(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State, ULONG Index)
{
    if (Index != HVUSB_INT_IDLE_SUBMIT) {
        KeClearEvent((PKEVENT)Port->InterruptWaitTable[Index]);
    }
    switch (Index) {
    case HVUSB_INT_TICK:
        // Completions handed over in batches are never stranded.
        HVUSB_DrainAllLists(Port);
        break;
    case HVUSB_INT_EXIT:
        State->ExitRequested = TRUE;
        if (!State->InFlight) {
            return FALSE;
        }
        IoCancelIrp(State->Irp);
        break;
    case HVUSB_INT_URB_DONE:
        return HVUSB_ServeUrbDone(Port, State);
    case HVUSB_INT_SUSPEND_PIPE:
        HVUSB_ServeSuspend(Port, State);
        break;
    case HVUSB_INT_RESUME_PIPE:
        HVUSB_ServeResume(Port, State);
        break;
    case HVUSB_INT_READ_LIST:
        HVUSB_DrainCompletionList(&Port->Usb, &Port->ReadCompletionList, &Port->ReadLock, HVUSB_DRAIN_READ);
        break;
    case HVUSB_INT_WRITE_LIST:
        HVUSB_DrainCompletionList(&Port->Usb, &Port->WriteCompletionList, &Port->WriteLock, HVUSB_DRAIN_WRITE);
        break;
    case HVUSB_INT_DISPATCH_LIST:
        HVUSB_DrainCompletionList(&Port->Usb, &Port->DispatchCompletionList, &Port->DispatchLock,
                                  HVUSB_DRAIN_DISPATCH);
        break;
    case HVUSB_INT_WAIT_LIST:
        HVUSB_DrainCompletionList(&Port->Usb, &Port->WaitCompletionList, &Port->WaitLock, HVUSB_DRAIN_DISPATCH);
        break;
    case HVUSB_INT_IDLE_SUBMIT:
        HVUSB_SubmitIdleRequest(Port);          // clears the event itself
        break;
    case HVUSB_INT_PAUSE:
        KeSetEvent(&Port->IntPauseAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case HVUSB_INT_IDLE_CALLBACK:
        Port->IdleCompletionHeld = 1;
        break;
    case HVUSB_INT_IDLE_COMPLETION:
        if (Port->IdleCompletionHeld == 0) {
            HVUSB_ProcessIdleCompletion(Port);
        } else {
            Port->IdleCompletionDeferred = 1;
        }
        break;
    case HVUSB_INT_IDLE_CALLBACK_DONE:
        if (Port->IdleCompletionDeferred == 1) {
            Port->IdleCompletionDeferred = 0;
            HVUSB_ProcessIdleCompletion(Port);
        }
        Port->IdleCompletionHeld = 0;
        break;
    default:
        break;
    }
    return TRUE;
}

static NTSTATUS HVUSB_AllocateInterruptState(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_INT_STATE State,
                                             PKWAIT_BLOCK* WaitBlocks)
{
    RtlZeroMemory(State, sizeof(*State));
    State->Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                             HVUSB_POOL_TAG);
    State->Irp = IoAllocateIrp(Port->PortDeviceObject->StackSize, FALSE);
    *WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * HVUSB_INT_WAIT_COUNT,
                                                      HVUSB_POOL_TAG);
    if (State->Urb != NULL && State->Irp != NULL && *WaitBlocks != NULL) {
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MEMORY;
}

static VOID HVUSB_FreeInterruptState(PHVUSB_INT_STATE State, PKWAIT_BLOCK WaitBlocks)
{
    if (State->Urb != NULL) {
        ExFreePoolWithTag(State->Urb, HVUSB_POOL_TAG);
    }
    if (State->Irp != NULL) {
        IoFreeIrp(State->Irp);
    }
    if (WaitBlocks != NULL) {
        ExFreePoolWithTag(WaitBlocks, HVUSB_POOL_TAG);
    }
}

// The thread never closes its handle: the start and stop routines own handle and object.
VOID HVUSB_InterruptThread(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    PKWAIT_BLOCK waitBlocks = NULL;
    HVUSB_INT_STATE state;
    LARGE_INTEGER tick;
    BOOLEAN running = TRUE;
    BOOLEAN first = TRUE;
    NTSTATUS status = HVUSB_AllocateInterruptState(port, &state, &waitBlocks);

    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "interrupt thread: no IRP, URB or wait blocks");
        HVUSB_FreeInterruptState(&state, waitBlocks);
        KeSetEvent(&port->IntStartEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&port->IntExitAckEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(status);
        return;
    }
    if (port->SavedInterruptPipeIndex != 0xFF) {
        KeSetPriorityThread(KeGetCurrentThread(), HVUSB_INT_PRIORITY);
    }
    state.PipeStopped = HVUSB_PipeMayRun(port) ? FALSE : TRUE;
    HVUSB_WmiRegister(port);
    tick.QuadPart = HVUSB_INT_TICK_100NS;

    while (running) {
        HVUSB_PostInterruptTransfer(port, &state);
        WriteUCharRelease(&port->InterruptPipeStopped, state.PipeStopped);
        if (first) {
            first = FALSE;
            KeSetEvent(&port->IntStartEvent, IO_NO_INCREMENT, FALSE);
        }
        NTSTATUS wait = KeWaitForMultipleObjects(HVUSB_INT_WAIT_COUNT, port->InterruptWaitTable, WaitAny,
                                                 Executive, KernelMode, FALSE, &tick, waitBlocks);
        ULONG index = wait == STATUS_TIMEOUT ? (ULONG)HVUSB_INT_TICK : (ULONG)(wait - STATUS_WAIT_0);
        if (index < HVUSB_INT_WAIT_COUNT) {
            running = HVUSB_ServeInterruptEntry(port, &state, index);
        } else {
            HVUSB_Trace(port, 2, "interrupt thread: wait result 0x%08X", (unsigned)wait);
        }
    }

    // Nothing handed to the lists before the exit stays behind.
    HVUSB_DrainAllLists(port);
    if (HVUSB_PortState(port).PortOpen) {
        HVSER_ProcessSerialEvents(port, 0, 0, FALSE);
        HVUSB_DrainCompletionList(&port->Usb, &port->WaitCompletionList, &port->WaitLock, HVUSB_DRAIN_DISPATCH);
    }
    HVUSB_FreeInterruptState(&state, waitBlocks);
    KeSetEvent(&port->IntExitAckEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL. Creates the thread, or resumes the pipe of the one that exists. Of concurrent starters
// only the one that wins the start count creates it; the others return at once.
NTSTATUS HVUSB_StartInterruptThread(PDEVICE_OBJECT PortDevice)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status = STATUS_SUCCESS;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_InterruptThreadExists(port)) {
        HVUSB_ResumeInterruptPipe(port, 0);
        return STATUS_SUCCESS;
    }
    if (!HVUSB_BeginThreadStart(&port->InterruptStartCount)) {
        return STATUS_SUCCESS;
    }
    // Cleared only by the winner, so no later caller can clear an event the thread has already set.
    HVUSB_FillInterruptWaitTable(port);
    KeClearEvent(&port->IntStartEvent);
    KeClearEvent(&port->IntExitAckEvent);
    KeClearEvent(&port->IntExitEvent);
    status = HVUSB_CreateThread(HVUSB_InterruptThread, port, &port->IntStartEvent, NULL, &port->InterruptThread,
                                &port->InterruptThreadHandle);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "interrupt thread not created: 0x%08X", (unsigned)status);
        goto Exit;
    }

Exit:
    HVUSB_EndThreadStart(&port->InterruptStartCount);
    return status;
}

// PASSIVE_LEVEL. Ends the thread and waits for it; a second stopper polls until the first is done.
NTSTATUS HVUSB_StopInterruptThread(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    while (InterlockedCompareExchange((volatile LONG*)&Port->InterruptStopFlag, 1, 0) != 0) {
        HVUSB_Sleep(Port, HVUSB_STOP_POLL_100NS);
    }
    Port->InterruptStopping = 1;
    if (HVUSB_InterruptThreadExists(Port)) {
        KeSetEvent(&Port->IntExitEvent, IO_NO_INCREMENT, FALSE);
        if (Port->InterruptThread != NULL) {
            KeWaitForSingleObject(Port->InterruptThread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(Port->InterruptThread);
            Port->InterruptThread = NULL;
        } else {
            KeWaitForSingleObject(&Port->IntExitAckEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (Port->InterruptThreadHandle != NULL) {
            ZwClose(Port->InterruptThreadHandle);
            Port->InterruptThreadHandle = NULL;
        }
        KeClearEvent(&Port->IntExitEvent);
    }
    Port->InterruptStopping = 0;
    InterlockedExchange((volatile LONG*)&Port->InterruptStopFlag, 0);
    HVUSB_Trace(Port, 4, "interrupt thread stopped (reason %u)", (unsigned)Reason);
    return STATUS_SUCCESS;
}

// Waits for the ack event, or for the thread's end so a thread that is leaving cannot hang the caller.
static NTSTATUS HVUSB_WaitInterruptAck(PHVUSB_DEVICE_EXTENSION Port, PKEVENT Ack, PLARGE_INTEGER Timeout)
{
    PVOID objects[2] = { Ack, Port->InterruptThread != NULL ? (PVOID)Port->InterruptThread
                                                             : (PVOID)&Port->IntExitAckEvent };
    return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, Timeout, NULL);
}

// Barrier: the thread has served everything queued before the pause when this returns (20 s at most).
VOID HVUSB_TerminateInterruptThread(PHVUSB_DEVICE_EXTENSION Port)
{
    LARGE_INTEGER timeout;

    if (!HVUSB_InterruptThreadExists(Port)) {
        return;
    }
    timeout.QuadPart = HVUSB_PAUSE_WAIT_100NS;
    KeClearEvent(&Port->IntPauseAckEvent);
    KeSetEvent(&Port->IntPauseEvent, IO_NO_INCREMENT, FALSE);
    if (HVUSB_WaitInterruptAck(Port, &Port->IntPauseAckEvent, &timeout) == STATUS_TIMEOUT) {
        HVUSB_Trace(Port, 1, "interrupt thread did not acknowledge the pause");
    }
    KeClearEvent(&Port->IntPauseAckEvent);
}

NTSTATUS HVUSB_SuspendInterruptPipe(PHVUSB_DEVICE_EXTENSION Port, ULONG One, UCHAR IdleFlag, ULONG CallerTag)
{
    if (!HVUSB_InterruptThreadExists(Port)) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&Port->IntSuspendAckEvent);
    KeSetEvent(&Port->IntSuspendPipeEvent, IO_NO_INCREMENT, FALSE);
    HVUSB_WaitInterruptAck(Port, &Port->IntSuspendAckEvent, NULL);
    KeClearEvent(&Port->IntSuspendAckEvent);
    HVUSB_CancelIdleTimer(Port, 0, IdleFlag, CallerTag);
    if (IdleFlag == 1) {
        HVUSB_CancelWaitWake(Port, CallerTag);
    }
    return STATUS_SUCCESS;
}

VOID HVUSB_ResumeInterruptPipe(PHVUSB_DEVICE_EXTENSION Port, ULONG CallerTag)
{
    KeClearEvent(&Port->IntResumePipeEvent);
    KeSetEvent(&Port->IntResumePipeEvent, IO_NO_INCREMENT, FALSE);
}
