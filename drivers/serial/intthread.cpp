// The port's policy for the USB layer's interrupt thread (usbinterrupt.h): the passive-level completion
// engine of the four completion lists and the runner of the selective-suspend idle work, beside the
// interrupt-pipe transfers whose notifications become line state and serial events.
#include "hvusb.h"

#define HVUSB_PAUSE_WAIT_100NS  (-20LL * 10000000)  // 20 s
#define HVSER_INT_RETRY_MS      50                  // between failed transfers

static_assert((ULONG)HVUSB_INT_TICK == HVUSB_INTERRUPT_TICK && (ULONG)HVUSB_INT_EXIT == HVUSB_INTERRUPT_EXIT &&
                  (ULONG)HVUSB_INT_URB_DONE == HVUSB_INTERRUPT_URB_DONE &&
                  (ULONG)HVUSB_INT_SUSPEND_PIPE == HVUSB_INTERRUPT_SUSPEND &&
                  (ULONG)HVUSB_INT_RESUME_PIPE == HVUSB_INTERRUPT_RESUME &&
                  (ULONG)HVUSB_INT_READ_LIST == HVUSB_INTERRUPT_DRIVER_ENTRIES,
              "the port's wait table opens with the USB layer's entries");

static VOID HVSER_DrainAllLists(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_DrainCompletionList(&Port->Usb, &Port->ReadCompletionList, &Port->ReadLock, HVUSB_DRAIN_READ);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->WriteCompletionList, &Port->WriteLock, HVUSB_DRAIN_WRITE);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->DispatchCompletionList, &Port->DispatchLock, HVUSB_DRAIN_DISPATCH);
    HVUSB_DrainCompletionList(&Port->Usb, &Port->WaitCompletionList, &Port->WaitLock, HVUSB_DRAIN_DISPATCH);
}

static PHVSER_PORT_EXTENSION HVSER_IntPort(PVOID Context)
{
    return (PHVSER_PORT_EXTENSION)Context;
}

static ULONG HVSER_IntErrorLimit(PVOID Context)
{
    return HVSER_IntPort(Context)->RetriesOnError;
}

static CCHAR HVSER_IntIrpStackSize(PVOID Context)
{
    return HVSER_IntPort(Context)->Usb.Self->StackSize;
}

static BOOLEAN HVSER_IntHasPipe(PVOID Context)
{
    return HVSER_IntPort(Context)->SavedInterruptPipeIndex != 0xFF;
}

static VOID HVSER_IntStarting(PVOID Context)
{
    HVUSB_WmiRegister(HVSER_IntPort(Context));
}

// The pipe runs only while the port is open and the device awake.
static BOOLEAN HVSER_IntPipeMayRun(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);
    return !ReadUCharAcquire(&port->Suspended) && HVUSB_PortState(port).PortOpen;
}

// Nothing is posted while the port closes, while the pipe is suspended (index 0xFF) or the device removed;
// a pipe whose packets hold nothing would complete at once for ever, and is stopped.
static ULONG HVSER_IntTransfer(PVOID Context, USBD_PIPE_HANDLE* Pipe, PUCHAR* Buffer, PULONG Length)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);
    const UCHAR pipeIndex = ReadUCharAcquire(&port->InterruptPipeIndex);
    HVUSB_PORT_STATE ps = HVUSB_PortState(port);

    *Pipe = HVUSB_PipeHandle(port->Usb.Pipes.InterfaceInfo, port->CommInterfaceNumber, pipeIndex);
    *Buffer = port->InterruptBuffer;
    *Length = port->Usb.Pipes.InterruptMaxPacket;
    if (ReadUCharAcquire(&port->PortClosing) || *Pipe == NULL ||
        (ps.PnpFlags & (HVUSB_PNP_REMOVED | HVUSB_PNP_SURPRISE_REMOVED)) || *Buffer == NULL) {
        return HVUSB_INTERRUPT_NOT_NOW;
    }
    if (*Length == 0) {
        return HVUSB_INTERRUPT_STOP_PIPE;
    }
    if (*Length > HVUSB_INTERRUPT_BUFFER_BYTES) {
        *Length = HVUSB_INTERRUPT_BUFFER_BYTES;
    }
    return HVUSB_INTERRUPT_POST;
}

static NTSTATUS HVSER_IntResetPipe(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);

    if (!HVUSB_StateStarted(HVUSB_PortState(port))) {
        return STATUS_SUCCESS;
    }
    return HVUSB_ResetInterruptPipe(&port->Usb, 1);
}

static VOID HVSER_IntNotified(PVOID Context, PUCHAR Buffer, ULONG Length)
{
    HVUSB_OnNotification(HVSER_IntPort(Context), Buffer, Length);
}

// A suspended pipe is marked by its index; a resume takes the index found at configuration back.
static VOID HVSER_IntPipeSuspended(PVOID Context)
{
    WriteUCharRelease(&HVSER_IntPort(Context)->InterruptPipeIndex, 0xFF);
}

static VOID HVSER_IntPipeResumed(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);

    WriteUCharRelease(&port->InterruptPipeIndex, port->SavedInterruptPipeIndex);
    HVUSB_WmiRegister(port);
}

// The port's own wait entries and the tick. Every event but the idle submission's (the submission clears
// it itself) is cleared as it is served.
static VOID HVSER_IntServe(PVOID Context, ULONG Index)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);

    if (Index != HVUSB_INT_TICK && Index != HVUSB_INT_IDLE_SUBMIT) {
        KeClearEvent((PKEVENT)port->InterruptWaitTable[Index]);
    }
    switch (Index) {
    case HVUSB_INT_TICK:
        // Completions handed over in batches are never stranded.
        HVSER_DrainAllLists(port);
        break;
    case HVUSB_INT_READ_LIST:
        HVUSB_DrainCompletionList(&port->Usb, &port->ReadCompletionList, &port->ReadLock, HVUSB_DRAIN_READ);
        break;
    case HVUSB_INT_WRITE_LIST:
        HVUSB_DrainCompletionList(&port->Usb, &port->WriteCompletionList, &port->WriteLock, HVUSB_DRAIN_WRITE);
        break;
    case HVUSB_INT_DISPATCH_LIST:
        HVUSB_DrainCompletionList(&port->Usb, &port->DispatchCompletionList, &port->DispatchLock, HVUSB_DRAIN_DISPATCH);
        break;
    case HVUSB_INT_WAIT_LIST:
        HVUSB_DrainCompletionList(&port->Usb, &port->WaitCompletionList, &port->WaitLock, HVUSB_DRAIN_DISPATCH);
        break;
    case HVUSB_INT_IDLE_SUBMIT:
        HVUSB_SubmitIdleRequest(&port->Usb);
        break;
    case HVUSB_INT_PAUSE:
        KeSetEvent(&port->IntPauseAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case HVUSB_INT_IDLE_CALLBACK:
        port->IdleCompletionHeld = 1;
        break;
    case HVUSB_INT_IDLE_COMPLETION:
        if (port->IdleCompletionHeld == 0) {
            HVUSB_ProcessIdleCompletion(&port->Usb);
        } else {
            port->IdleCompletionDeferred = 1;
        }
        break;
    case HVUSB_INT_IDLE_CALLBACK_DONE:
        if (port->IdleCompletionDeferred == 1) {
            port->IdleCompletionDeferred = 0;
            HVUSB_ProcessIdleCompletion(&port->Usb);
        }
        port->IdleCompletionHeld = 0;
        break;
    default:
        break;
    }
}

// Nothing handed to the lists before the exit stays behind, and a pending wait-on-mask gets the events
// collected so far.
static VOID HVSER_IntEnding(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);

    HVSER_DrainAllLists(port);
    if (HVUSB_PortState(port).PortOpen) {
        HVSER_ProcessSerialEvents(port, 0, 0, FALSE);
        HVUSB_DrainCompletionList(&port->Usb, &port->WaitCompletionList, &port->WaitLock, HVUSB_DRAIN_DISPATCH);
    }
}

static VOID HVSER_IntActivity(PVOID Context)
{
    HVUSB_NoteActivity(&HVSER_IntPort(Context)->Usb, 0, 0, 0);
}

static VOID HVSER_IntCancelIdle(PVOID Context, BOOLEAN CancelIdle, ULONG CallerTag)
{
    PHVSER_PORT_EXTENSION port = HVSER_IntPort(Context);

    HVUSB_CancelIdleTimer(&port->Usb, 0, CancelIdle, CallerTag);
    if (CancelIdle == 1) {
        HVUSB_CancelWaitWake(port, CallerTag);
    }
}

static VOID HVSER_IntSleep(PVOID Context, ULONG Milliseconds)
{
    HVUSB_Sleep(HVSER_IntPort(Context), -(LONGLONG)Milliseconds * 10000);
}

static const HVUSB_INTERRUPT_POLICY kPortInterruptPolicy = {
    HVSER_INT_RETRY_MS,
    TRUE,                                       // the port's events are notification events
    TRUE,                                       // a failed submission is recovered as a failed transfer
    FALSE,                                      // a failure that stops the pipe leaves it as it is
    FALSE,                                      // without a thread a suspend does nothing
    HVSER_IntErrorLimit,
    HVSER_IntIrpStackSize,
    HVSER_IntHasPipe,
    NULL,                                       // the interrupt buffer is the port's from its creation
    NULL,
    HVSER_IntStarting,
    HVSER_IntPipeMayRun,
    HVSER_IntTransfer,
    HVSER_IntResetPipe,
    NULL,
    HVSER_IntNotified,
    HVSER_IntPipeSuspended,
    HVSER_IntPipeResumed,
    HVSER_IntServe,
    HVSER_IntEnding,
    HVSER_IntActivity,
    NULL,                                       // a resume is always asked for
    HVSER_IntCancelIdle,
    HVSER_IntSleep,
};

static VOID HVSER_InitInterruptCore(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_InitInterruptCore(&Port->Usb.Interrupt, &kPortInterruptPolicy, Port, Port->InterruptWaitTable,
                            HVUSB_INT_WAIT_COUNT);
}

VOID HVUSB_FillInterruptWaitTable(PHVSER_PORT_EXTENSION Port)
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
    HVSER_InitInterruptCore(Port);
}

// Barrier: the thread has served everything queued before the pause when this returns (20 s at most).
VOID HVUSB_TerminateInterruptThread(PHVSER_PORT_EXTENSION Port)
{
    PAGED_CODE();
    LARGE_INTEGER timeout;

    if (!HVUSB_InterruptThreadExists(&Port->Usb.Interrupt)) {
        return;
    }
    timeout.QuadPart = HVUSB_PAUSE_WAIT_100NS;
    KeClearEvent(&Port->IntPauseAckEvent);
    KeSetEvent(&Port->IntPauseEvent, IO_NO_INCREMENT, FALSE);
    if (HVUSB_WaitInterruptAck(&Port->Usb.Interrupt, &Port->IntPauseAckEvent, &timeout) == STATUS_TIMEOUT) {
        HVUSB_Trace(Port, 1, "interrupt thread did not acknowledge the pause");
    }
    KeClearEvent(&Port->IntPauseAckEvent);
}
