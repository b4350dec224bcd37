// The port's interrupt thread: the passive-level completion engine of the four completion lists and the
// runner of the selective-suspend idle work. The interrupt-pipe transfers join this loop with the data path.
#include "hvusb.h"

#define HVUSB_STOP_POLL_100NS   (-300LL * 10000)    // 300 ms
#define HVUSB_PAUSE_WAIT_100NS  (-20LL * 10000000)  // 20 s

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
    HVUSB_DrainCompletionList(Port, &Port->ReadCompletionList, &Port->ReadLock, HVUSB_DRAIN_READ);
    HVUSB_DrainCompletionList(Port, &Port->WriteCompletionList, &Port->WriteLock, HVUSB_DRAIN_WRITE);
    HVUSB_DrainCompletionList(Port, &Port->DispatchCompletionList, &Port->DispatchLock, HVUSB_DRAIN_DISPATCH);
    HVUSB_DrainCompletionList(Port, &Port->WaitCompletionList, &Port->WaitLock, HVUSB_DRAIN_DISPATCH);
}

// Runs the action of one wait-table entry; FALSE when the thread is to end.
static BOOLEAN HVUSB_ServeInterruptEntry(PHVUSB_DEVICE_EXTENSION Port, ULONG Index)
{
    if (Index != HVUSB_INT_IDLE_SUBMIT) {
        KeClearEvent((PKEVENT)Port->InterruptWaitTable[Index]);
    }
    switch (Index) {
    case HVUSB_INT_EXIT:
        return FALSE;
    case HVUSB_INT_SUSPEND_PIPE:
        KeSetEvent(&Port->IntSuspendAckEvent, IO_NO_INCREMENT, FALSE);
        break;
    case HVUSB_INT_RESUME_PIPE:
        if (!Port->Suspended && HVUSB_PortState(Port).PortOpen) {
            HVUSB_WmiRegister(Port);
        }
        break;
    case HVUSB_INT_READ_LIST:
        HVUSB_DrainCompletionList(Port, &Port->ReadCompletionList, &Port->ReadLock, HVUSB_DRAIN_READ);
        break;
    case HVUSB_INT_WRITE_LIST:
        HVUSB_DrainCompletionList(Port, &Port->WriteCompletionList, &Port->WriteLock, HVUSB_DRAIN_WRITE);
        break;
    case HVUSB_INT_DISPATCH_LIST:
        HVUSB_DrainCompletionList(Port, &Port->DispatchCompletionList, &Port->DispatchLock,
                                  HVUSB_DRAIN_DISPATCH);
        break;
    case HVUSB_INT_WAIT_LIST:
        HVUSB_DrainCompletionList(Port, &Port->WaitCompletionList, &Port->WaitLock, HVUSB_DRAIN_DISPATCH);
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

VOID HVUSB_InterruptThread(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    PKWAIT_BLOCK waitBlocks;
    BOOLEAN running = TRUE;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * HVUSB_INT_WAIT_COUNT,
                                                     HVUSB_POOL_TAG);
    if (waitBlocks == NULL) {
        HVUSB_Trace(port, 1, "interrupt thread: no wait blocks");
        KeSetEvent(&port->IntStartEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&port->IntExitAckEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    KeSetEvent(&port->IntStartEvent, IO_NO_INCREMENT, FALSE);
    HVUSB_WmiRegister(port);

    while (running) {
        NTSTATUS wait = KeWaitForMultipleObjects(HVUSB_INT_WAIT_COUNT, port->InterruptWaitTable, WaitAny,
                                                 Executive, KernelMode, FALSE, NULL, waitBlocks);
        ULONG index = (ULONG)(wait - STATUS_WAIT_0);
        if (index < HVUSB_INT_WAIT_COUNT) {
            running = HVUSB_ServeInterruptEntry(port, index);
        } else {
            HVUSB_Trace(port, 2, "interrupt thread: wait result 0x%08X", (unsigned)wait);
        }
    }

    // Nothing handed to the lists before the exit stays behind.
    HVUSB_DrainAllLists(port);
    ExFreePoolWithTag(waitBlocks, HVUSB_POOL_TAG);
    KeSetEvent(&port->IntExitAckEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL. Creates the thread unless it exists; a failed creation leaves handle and object null.
NTSTATUS HVUSB_StartInterruptThread(PDEVICE_OBJECT PortDevice)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedIncrement(&port->InterruptStartCount);
    if (HVUSB_InterruptThreadExists(port)) {
        goto Exit;
    }
    HVUSB_FillInterruptWaitTable(port);
    KeClearEvent(&port->IntStartEvent);
    KeClearEvent(&port->IntExitAckEvent);
    KeClearEvent(&port->IntExitEvent);
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, HVUSB_InterruptThread,
                                  port);
    if (!NT_SUCCESS(status) || handle == NULL) {
        HVUSB_Trace(port, 1, "interrupt thread not created: 0x%08X", (unsigned)status);
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    KeWaitForSingleObject(&port->IntStartEvent, Executive, KernelMode, FALSE, NULL);
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode,
                                             (PVOID*)&port->InterruptThread, NULL))) {
        ZwClose(handle);
    } else {
        port->InterruptThread = NULL;
        port->InterruptThreadHandle = handle;
    }

Exit:
    InterlockedDecrement(&port->InterruptStartCount);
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
    KeSetEvent(&Port->IntResumePipeEvent, IO_NO_INCREMENT, FALSE);
}
