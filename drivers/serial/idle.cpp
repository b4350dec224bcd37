// Selective suspend and wait-wake of a port: the idle timer and busy bits, the idle request with its bus
// callback and completion, the return to D0, the requests that wake a suspended device, and the arming,
// cancelling and completion of wait-wake.
//
// Cancels never touch a freed request: the idle request and its callback information are freed by the last
// of its completion and its cancellers (share count in the block); our wait-wake request is finished by the
// last of its completion routine, its arming (until it is published) and its cancellers (WaitWakeShares).
#include <usbioctl.h>

#include "hvusb_power.h"

#define HVUSB_IDLE_WAIT_ROUND_100NS (-10LL * 1000 * 1000)
#define HVUSB_SLEEP_SETTLE_100NS    (-30LL * 10 * 1000 * 1000)
#define HVUSB_HANDSHAKE_INVALID     0x7FFFFF84
#define HVUSB_FLOWREPLACE_INVALID   0x7FFFFF20
#define HVUSB_DTR_HANDSHAKE         0x02
#define HVUSB_RTS_HANDSHAKE         0x80

typedef struct _HVUSB_IDLE_POWER_CONTEXT {
    PHVUSB_DEVICE_EXTENSION Port;
    PKEVENT Event;
} HVUSB_IDLE_POWER_CONTEXT, *PHVUSB_IDLE_POWER_CONTEXT;

// WaitLock at any IRQL up to DISPATCH_LEVEL, without raising when the caller is there already.
static KIRQL HVUSB_LockWait(PHVUSB_DEVICE_EXTENSION Port) { return HVUSB_LockPower(&Port->Power); }
static VOID HVUSB_UnlockWait(PHVUSB_DEVICE_EXTENSION Port, KIRQL Irql) { HVUSB_UnlockPower(&Port->Power, Irql); }

//
// Idle timer (WaitLock guards the timer, IdleFlags and IdleBusyBits)
//

// WaitLock held. The conditions under which the port may start counting idle time.
static BOOLEAN HVUSB_MayCountIdle(PHVUSB_DEVICE_EXTENSION Port, const HVUSB_PORT_STATE& State)
{
    if (Port->WdmLevel < 2 || Port->SelectiveSuspendIdleTime < 3 || HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 ||
        (State.PortOpen && Port->SuspendWhileOpen == 0)) {
        return FALSE;
    }
    if (HVUSB_GetByte(&Port->Suspended) == 1 || !HVUSB_StateStarted(State) ||
        (State.PnpFlags & HVUSB_PNP_REMOVE_QUERIED) || Port->Power.IdleRequest != NULL ||
        HVUSB_GetByte(&Port->SystemSleeping) == 1 || Port->Power.IdleBusyBits != 0) {
        return FALSE;
    }
    return TRUE;
}

// Any IRQL up to DISPATCH_LEVEL; DispatchLock may be held, WaitLock not.
VOID HVUSB_NoteActivity(PHVUSB_DEVICE_EXTENSION Port, UCHAR ClearBits, UCHAR OnlyIfExpired, ULONG Reason)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(Port);
    KIRQL irql = HVUSB_LockWait(Port);

    Port->Power.IdleBusyBits &= (UCHAR)~ClearBits;
    if (HVUSB_MayCountIdle(Port, state)) {
        HVUSB_ArmIdleTimerLocked(&Port->Power, Port->SelectiveSuspendIdleTime, OnlyIfExpired);
    }
    HVUSB_UnlockWait(Port, irql);
}

VOID HVUSB_CancelIdleTimer(PHVUSB_DEVICE_EXTENSION Port, UCHAR BusyBits, UCHAR CancelIdleRequest, ULONG Reason)
{
    KIRQL irql = HVUSB_LockWait(Port);
    BOOLEAN wasPending;

    Port->Power.IdleBusyBits |= BusyBits;
    wasPending = HVUSB_StopIdleTimerLocked(&Port->Power);
    HVUSB_UnlockWait(Port, irql);
    if (!wasPending && CancelIdleRequest == 1) {
        HVUSB_CancelIdleRequest(Port, Reason);
    }
}

// DISPATCH_LEVEL.
VOID HVUSB_IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;

    KeAcquireSpinLockAtDpcLevel(&port->WaitLock);
    if (KeReadStateTimer(&port->Power.IdleTimer) && HVUSB_GetUlong(&port->SystemPowerState) <= port->WaitWakeSetting) {
        KeSetEvent(&port->IdleSubmitEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLockFromDpcLevel(&port->WaitLock);
    HVUSB_IdleTimerHoldDone(&port->Power);
}

//
// Idle request: submission on the interrupt thread, callback on the bus's thread, completion
//

static NTSTATUS HVUSB_IdleSubmitAllowed(PHVUSB_DEVICE_EXTENSION Port)
{
    if (HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 || HVUSB_GetByte(&Port->SystemSleeping) == 1 ||
        HVUSB_GetUlong(&Port->DevicePowerState) != PowerDeviceD0 || (HVUSB_Flags(Port) & HVUSB_PNP_REMOVE_QUERIED)) {
        return STATUS_POWER_STATE_INVALID;
    }
    return STATUS_SUCCESS;
}

// WaitLock held: publishes the request unless activity came meanwhile.
static NTSTATUS HVUSB_PublishIdleRequest(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_IDLE_REQUEST Block)
{
    if (Port->Power.IdleRequest != NULL) {
        return STATUS_DEVICE_BUSY;
    }
    // Switched off or going to sleep since the first check: the switch and the sleep look at IdleRequest
    // under this lock after setting their flag, so one of the two sees the other.
    if (HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 || HVUSB_GetByte(&Port->SystemSleeping) == 1) {
        return STATUS_POWER_STATE_INVALID;
    }
    if (Port->Power.IdleBusyBits != 0 || HVUSB_GetUlong(&Port->DevicePowerState) != PowerDeviceD0) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_StopIdleTimerLocked(&Port->Power);
    Port->Power.IdleRequest = Block->Irp;
    Port->Power.IdleRequestBlock = Block;
    return STATUS_SUCCESS;
}

static NTSTATUS HVUSB_SendIdleRequest(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_IDLE_REQUEST block;
    NTSTATUS status;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    status = (Port->Power.IdleRequest != NULL || Port->Power.IdleBusyBits != 0) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    block = HVUSB_BuildIdleRequest(Port->LowerDeviceObject->StackSize, HVUSB_IdleCallback, Port, HVUSB_IdleRequestDone);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    status = HVUSB_PublishIdleRequest(Port, block);
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (!NT_SUCCESS(status)) {
        HVUSB_FreeIdleRequest(block);
        return status;
    }
    if (!HVUSB_HoldPort(Port, block->Irp)) {
        KeAcquireSpinLock(&Port->WaitLock, &irql);
        Port->Power.IdleRequest = NULL;
        Port->Power.IdleRequestBlock = NULL;
        KeReleaseSpinLock(&Port->WaitLock, irql);
        HVUSB_FreeIdleRequest(block);
        return STATUS_UNSUCCESSFUL;
    }
    return IoCallDriver(Port->LowerDeviceObject, block->Irp);
}

// PASSIVE_LEVEL, on the interrupt thread. Whatever the outcome, the submission is over for a system sleep
// that waits on SystemSleepSettleEvent.
NTSTATUS HVUSB_SubmitIdleRequest(PHVUSB_DEVICE_EXTENSION Port)
{
    NTSTATUS status = HVUSB_IdleSubmitAllowed(Port);
    KIRQL irql;

    if (NT_SUCCESS(status)) {
        status = HVUSB_SendIdleRequest(Port);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 3, "idle request not submitted: 0x%08X", (unsigned)status);
    }
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    KeClearEvent(&Port->IdleSubmitEvent);
    KeSetEvent(&Port->SystemSleepSettleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Port->WaitLock, irql);
    return status;
}

// PASSIVE_LEVEL, on the bus's thread (never inside the submission: lowering the device waits for the
// interrupt thread).
VOID HVUSB_IdleCallback(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;

    if (!HVUSB_PresentAndStarted(port)) {
        return;
    }
    KeSetEvent(&port->IdleCallbackEvent, IO_NO_INCREMENT, FALSE);
    HVUSB_EnterIdlePower(port);
    KeSetEvent(&port->IdleCallbackDoneEvent, IO_NO_INCREMENT, FALSE);
}

static VOID HVUSB_RequestD0AfterIdle(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_POWER_REQUEST_RECORD record;

    if (!HVUSB_HoldPort(Port, Port)) {
        return;
    }
    record = HVUSB_RecordPowerRequest(Port, PowerDeviceD0, Port);
    if (record == NULL) {
        HVUSB_UnholdPort(Port, Port);
        return;
    }
    if (!NT_SUCCESS(HVUSB_PowerRecordRequest(record, Port->PhysicalDeviceObject, IRP_MN_SET_POWER,
                                             HVUSB_ResumeFromIdleDone))) {
        HVUSB_UnholdPort(Port, Port);
    }
}

// A device that did not stay in D0 is brought back, unless the request ended because the device may wake
// itself or the system is going to sleep.
static VOID HVUSB_PowerUpAfterIdle(PHVUSB_DEVICE_EXTENSION Port, NTSTATUS Status)
{
    if (!((Status == STATUS_POWER_STATE_INVALID && HVUSB_GetByte(&Port->WaitWakeEnabled) == 1) ||
          HVUSB_GetByte(&Port->SystemSleeping) == 1 || HVUSB_GetUlong(&Port->DevicePowerState) == PowerDeviceD0)) {
        HVUSB_RequestD0AfterIdle(Port);
    }
}

// The idle request is still out and power management on: a callback that comes after the request was
// taken back, or after the switch went off, must not lower a device that nothing would bring back. The
// claimed request (a share of it taken) leaves the D0 decision to us if it comes back while we lower.
static PHVUSB_IDLE_REQUEST HVUSB_ClaimIdleRequest(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_IDLE_REQUEST block = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    if (Port->Power.IdleRequest != NULL && HVUSB_GetByte(&Port->PowerManagementEnabled) == 1) {
        block = HVUSB_ShareIdleRequestLocked(&Port->Power);
        block->Lowering++;
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
    return block;
}

// After the lowering: a return from idle that ran meanwhile may have seen the device still in D0 and left the
// power-up to the last callback out (a late callback of an earlier submission can run beside the current one).
// A switch turned off meanwhile may have asked for D0 while the device was still up, which then took nothing
// back: the request still out is taken back now. The switch clears its flag before it looks at the request
// under this lock, so one of the two sees the other.
static VOID HVUSB_ReleaseIdleRequest(PHVUSB_DEVICE_EXTENSION Port, PHVUSB_IDLE_REQUEST Block)
{
    BOOLEAN owed;
    BOOLEAN switchedOff;
    KIRQL irql;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    Block->Lowering--;
    owed = Block->Lowering == 0 && Block->PowerUpOwed == 1;
    if (owed) {
        Block->PowerUpOwed = 0;
    }
    switchedOff = Port->Power.IdleRequestBlock == Block && HVUSB_GetByte(&Port->PowerManagementEnabled) == 0;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (owed) {
        HVUSB_PowerUpAfterIdle(Port, Block->Irp->IoStatus.Status);
    }
    if (switchedOff) {
        HVUSB_CancelIdleRequest(Port, 20);
    }
    HVUSB_DropIdleShare(Block);
}

static VOID HVUSB_LowerForIdle(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_IDLE_POWER_CONTEXT context;
    KEVENT event;
    PHVUSB_POWER_REQUEST_RECORD record;
    LARGE_INTEGER round;
    NTSTATUS status;

    if (Port->RemoteWakeCapable == 1) {
        HVUSB_ArmWaitWake(Port, 6);
    }
    context = (PHVUSB_IDLE_POWER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), HVUSB_POOL_TAG);
    if (context == NULL) {
        return;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    context->Port = Port;
    context->Event = &event;
    if (!HVUSB_HoldPort(Port, context)) {
        ExFreePoolWithTag(context, HVUSB_POOL_TAG);
        return;
    }
    record = HVUSB_RecordPowerRequest(Port, (DEVICE_POWER_STATE)Port->IdleDevicePowerState, context);
    if (record == NULL) {
        HVUSB_UnholdPort(Port, context);
        ExFreePoolWithTag(context, HVUSB_POOL_TAG);
        return;
    }
    status = HVUSB_PowerRecordRequest(record, Port->PhysicalDeviceObject, IRP_MN_SET_POWER, HVUSB_IdlePowerDone);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "idle power request failed: 0x%08X", (unsigned)status);
        HVUSB_UnholdPort(Port, context);
        ExFreePoolWithTag(context, HVUSB_POOL_TAG);
        return;
    }
    round.QuadPart = HVUSB_IDLE_WAIT_ROUND_100NS;
    while (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &round) == STATUS_TIMEOUT) {
        HVUSB_Trace(Port, 3, "idle power request still running");
    }
}

// PASSIVE_LEVEL: lowers the device to IdleDevicePowerState and waits until the request has run.
VOID HVUSB_EnterIdlePower(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_IDLE_REQUEST block;

    if (!HVUSB_PresentAndStarted(Port) || (HVUSB_Flags(Port) & HVUSB_PNP_REMOVE_QUERIED) ||
        HVUSB_GetByte(&Port->SystemSleeping) == 1) {
        return;
    }
    block = HVUSB_ClaimIdleRequest(Port);
    if (block == NULL) {
        return;
    }
    HVUSB_LowerForIdle(Port);
    HVUSB_ReleaseIdleRequest(Port, block);
}

VOID HVUSB_IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_IDLE_POWER_CONTEXT context = (PHVUSB_IDLE_POWER_CONTEXT)HVUSB_PowerRecordDone(Context);
    PHVUSB_DEVICE_EXTENSION port = context->Port;
    PKEVENT event = context->Event;

    HVUSB_UnholdPort(port, context);
    ExFreePoolWithTag(context, HVUSB_POOL_TAG);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Up to DISPATCH_LEVEL: the return from idle runs on the interrupt thread.
NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_IDLE_REQUEST block = (PHVUSB_IDLE_REQUEST)Context;
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)block->Info.IdleContext;

    if (!HVUSB_QueueIdleCompletion(&port->Power, port->PortDeviceObject, Irp, block)) {
        HVUSB_ResumeFromIdle(port->PortDeviceObject, Irp, block);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    KeSetEvent(&port->IdleCompletionEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID HVUSB_ProcessIdleCompletion(PHVUSB_DEVICE_EXTENSION Port)
{
    PDEVICE_OBJECT device;
    PIRP irp;
    PHVUSB_IDLE_REQUEST block;

    if (!HVUSB_TakeIdleCompletion(&Port->Power, &device, &irp, &block)) {
        HVUSB_Trace(Port, 3, "idle completion list empty");
        return;
    }
    HVUSB_ResumeFromIdle(device, irp, block);
}

NTSTATUS HVUSB_ResumeFromIdle(PDEVICE_OBJECT DeviceObject, PIRP IdleIrp, PVOID CallbackInfo)
{
    PHVUSB_IDLE_REQUEST block = (PHVUSB_IDLE_REQUEST)CallbackInfo;
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)block->Info.IdleContext;
    BOOLEAN lowering;
    KIRQL irql;

    // Decided under the lock the callback claims the request with: a callback still lowering the device
    // decides on D0 itself once the device is down, as this one may still read D0.
    irql = HVUSB_LockWait(port);
    lowering = block->Lowering != 0;
    block->PowerUpOwed = lowering ? 1 : 0;
    port->Power.IdleRequest = NULL;
    port->Power.IdleRequestBlock = NULL;
    HVUSB_UnlockWait(port, irql);
    if (!lowering) {
        HVUSB_PowerUpAfterIdle(port, IdleIrp->IoStatus.Status);
    }
    HVUSB_NoteActivity(port, 0, 0, 19);
    HVUSB_UnholdPort(port, IdleIrp);
    HVUSB_DropIdleShare(block);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID HVUSB_ResumeFromIdleDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)HVUSB_PowerRecordDone(Context);

    HVUSB_UnholdPort(port, port);
}

// Any IRQL up to DISPATCH_LEVEL: the dispatch thread takes the request back (HVUSB_RequestPowerUp).
VOID HVUSB_CancelIdleRequest(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    KIRQL irql = HVUSB_LockWait(Port);
    // With the device still in D0 the power-up takes nothing back: the request is cancelled here. An idle
    // callback lowering the device meanwhile then brings it back up once it is down (PowerUpOwed).
    BOOLEAN cancelNow = Port->Power.IdleRequest != NULL && HVUSB_GetUlong(&Port->DevicePowerState) == PowerDeviceD0;

    // A suspended device whose idle request is already back is brought up the same way.
    if ((Port->Power.IdleRequest != NULL || HVUSB_GetByte(&Port->Suspended) == 1) && Port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[Port->ThreadSlot].PowerUpEvent, IO_NO_INCREMENT, FALSE);
    }
    HVUSB_UnlockWait(Port, irql);
    if (cancelNow) {
        HVUSB_CancelIdleIrp(Port);
    }
}

VOID HVUSB_CancelIdleIrp(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_CancelPublishedIdleRequest(&Port->Power);
}

//
// Requests that wake a suspended device
//

static const ULONG kWakingControlCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_BREAK_ON,
    IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_SET_DTR,          IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_CLR_RTS,          IOCTL_SERIAL_GET_BAUD_RATE,
    IOCTL_SERIAL_GET_LINE_CONTROL,
};

// A handshake setting that asks for RTS or DTR flow control wakes the device.
static BOOLEAN HVUSB_HandFlowWakes(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PSERIAL_HANDFLOW flow = (PSERIAL_HANDFLOW)Irp->AssociatedIrp.SystemBuffer;

    if (flow == NULL || Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(SERIAL_HANDFLOW)) {
        return FALSE;
    }
    if ((flow->ControlHandShake & HVUSB_HANDSHAKE_INVALID) || (flow->FlowReplace & HVUSB_FLOWREPLACE_INVALID)) {
        return FALSE;
    }
    return (flow->FlowReplace & HVUSB_RTS_HANDSHAKE) || (flow->ControlHandShake & HVUSB_DTR_HANDSHAKE);
}

static BOOLEAN HVUSB_IsActivity(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    PIO_STACK_LOCATION stack;
    ULONG code;

    if (Irp == NULL) {
        return TRUE;
    }
    stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLEANUP ||
        stack->MajorFunction == IRP_MJ_WRITE) {
        return TRUE;
    }
    // The interrupt thread clears the index when it acknowledges a suspend.
    if (ReadUCharAcquire(&Port->InterruptPipeIndex) == 0xFF && Port->SavedInterruptPipeIndex == 0xFF) {
        return FALSE;
    }
    if (stack->MajorFunction == IRP_MJ_CLOSE) {
        return TRUE;
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        return FALSE;
    }
    code = stack->Parameters.DeviceIoControl.IoControlCode;
    for (ULONG i = 0; i < sizeof(kWakingControlCodes) / sizeof(kWakingControlCodes[0]); i++) {
        if (kWakingControlCodes[i] == code) {
            return TRUE;
        }
    }
    return code == IOCTL_SERIAL_SET_HANDFLOW && HVUSB_HandFlowWakes(Irp, stack);
}

// Any IRQL up to DISPATCH_LEVEL (the dispatch thread calls it under DispatchLock).
BOOLEAN HVUSB_ResumeOnActivity(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, UCHAR BusyBits, ULONG Reason)
{
    if (!HVUSB_IsActivity(Port, Irp)) {
        return FALSE;
    }
    if (HVUSB_GetByte(&Port->Suspended) == 1) {
        if (Port->ThreadSlot >= 0) {
            KeSetEvent(&gSlotTable[Port->ThreadSlot].IdleCancelEvent, IO_NO_INCREMENT, FALSE);
        }
        return TRUE;
    }
    HVUSB_CancelIdleTimer(Port, BusyBits, 1, Reason);
    return FALSE;
}

//
// Wait-wake
//

// On the dispatch thread: the request goes down with our completion routine.
NTSTATUS HVUSB_HandleWaitWakeIrp(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HVUSB_WaitWakeIrpDone, Port, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    return STATUS_PENDING;
}

// Up to DISPATCH_LEVEL. Our own request is left to a canceller still using it (it completes it again).
NTSTATUS HVUSB_WaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    BOOLEAN ours;
    KIRQL irql;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    irql = HVUSB_LockWait(port);
    ours = port->WaitWakePending == 1 && (port->WaitWakeIrp == NULL || port->WaitWakeIrp == Irp);
    if (ours) {
        port->WaitWakePending = 0;
        port->WaitWakeIrp = NULL;
    }
    HVUSB_UnlockWait(port, irql);
    PoStartNextPowerIrp(Irp);
    HVUSB_UnholdPort(port, Irp);
    if (ours && InterlockedDecrement(&port->WaitWakeShares) != 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

VOID HVUSB_ArmWaitWake(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    BOOLEAN queryRemove = (HVUSB_Flags(Port) & HVUSB_PNP_REMOVE_QUERIED) != 0;
    BOOLEAN arm = FALSE;
    POWER_STATE state;
    PIRP irp = NULL;
    KIRQL irql;

    if (HVUSB_GetByte(&Port->WaitWakeEnabled) == 0 || queryRemove) {
        return;
    }
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    if (Port->WaitWakeIrp == NULL && Port->WaitWakePending == 0 && ReadAcquire(&Port->WaitWakeShares) == 0) {
        Port->WaitWakePending = 1;
        Port->WaitWakeShares = 2;               // the completion routine's, and this arming's until published
        arm = TRUE;
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (!arm) {
        return;
    }
    if (!HVUSB_HoldPort(Port, Port)) {
        HVUSB_Trace(Port, 2, "wait-wake not armed: port is going");
        KeAcquireSpinLock(&Port->WaitLock, &irql);
        Port->WaitWakePending = 0;
        InterlockedExchange(&Port->WaitWakeShares, 0);
        KeReleaseSpinLock(&Port->WaitLock, irql);
        return;
    }
    state.SystemState = Port->Capabilities.SystemWake;
    if (!NT_SUCCESS(PoRequestPowerIrp(Port->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, HVUSB_WaitWakeDone, Port,
                                      &irp))) {
        KeAcquireSpinLock(&Port->WaitLock, &irql);
        Port->WaitWakePending = 0;
        InterlockedExchange(&Port->WaitWakeShares, 0);
        KeReleaseSpinLock(&Port->WaitLock, irql);
        HVUSB_UnholdPort(Port, Port);
        return;
    }
    // Published only while its completion routine has not run. The arming's share keeps the request alive
    // until here: a completion before it returns leaves the request to this last share, and no other arming
    // starts (and is published in its place) before this one has let go.
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    if (Port->WaitWakePending == 1) {
        Port->WaitWakeIrp = irp;
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (InterlockedDecrement(&Port->WaitWakeShares) == 0) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // its completion routine ran and left it to us
    }
}

VOID HVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                        PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    PHVUSB_POWER_REQUEST_RECORD record = NULL;

    if (!NT_SUCCESS(IoStatus->Status) || HVUSB_GetUlong(&port->DevicePowerState) == PowerDeviceD0 ||
        HVUSB_GetByte(&port->SystemSleeping) == 1 ||
        (record = HVUSB_RecordPowerRequest(port, PowerDeviceD0, port)) == NULL) {
        HVUSB_UnholdPort(port, port);
        return;
    }
    if (!NT_SUCCESS(HVUSB_PowerRecordRequest(record, port->PhysicalDeviceObject, IRP_MN_SET_POWER,
                                             HVUSB_WakePowerUpDone))) {
        HVUSB_UnholdPort(port, port);
    }
}

VOID HVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                           PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)HVUSB_PowerRecordDone(Context);

    HVUSB_UnholdPort(port, port);
}

// PASSIVE_LEVEL or DISPATCH_LEVEL, WaitLock not held.
VOID HVUSB_CancelWaitWake(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    PIRP irp;
    KIRQL irql = HVUSB_LockWait(Port);

    irp = Port->WaitWakeIrp;
    if (irp != NULL) {
        Port->WaitWakeIrp = NULL;
        InterlockedIncrement(&Port->WaitWakeShares);
    }
    HVUSB_UnlockWait(Port, irql);
    if (irp == NULL) {
        return;
    }
    IoCancelIrp(irp);
    if (InterlockedDecrement(&Port->WaitWakeShares) == 0) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // its completion routine ran and left it to us
    }
}

NTSTATUS HVUSB_SetWaitWakeEnabled(PHVUSB_DEVICE_EXTENSION Port, UCHAR Value)
{
    if (Value == 1 && HVUSB_GetByte(&Port->WaitWakeEnabled) == 0) {
        HVUSB_PutByte(&Port->WaitWakeEnabled, 1);
    } else if (Value == 0 && HVUSB_GetByte(&Port->WaitWakeEnabled) == 1) {
        HVUSB_PutByte(&Port->WaitWakeEnabled, 0);
        HVUSB_CancelWaitWake(Port, 7);
    }
    return STATUS_SUCCESS;
}

// On the dispatch thread, SystemSleeping already set: a submission the timer asked for is let finish (it is
// refused now and signals SystemSleepSettleEvent), then the timer and a pending idle request are cancelled.
// The request is taken back directly, not through a power-up: a D0 request would race the sleep's own
// device request and could leave the device down with the idle request still at the bus.
VOID HVUSB_DisarmForSystemSleep(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    LARGE_INTEGER timeout;
    BOOLEAN submitting;
    KIRQL irql;

    HVUSB_CancelWaitWake(Port, 8);
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    submitting = KeReadStateEvent(&Port->IdleSubmitEvent) != 0;
    KeClearEvent(&Port->SystemSleepSettleEvent);
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (submitting) {
        timeout.QuadPart = HVUSB_SLEEP_SETTLE_100NS;
        if (KeWaitForSingleObject(&Port->SystemSleepSettleEvent, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            HVUSB_Trace(Port, 1, "idle submission did not settle before system sleep");
        }
        KeClearEvent(&Port->SystemSleepSettleEvent);
    }
    HVUSB_CancelIdleTimer(Port, 0, 0, 8);
    HVUSB_CancelIdleIrp(Port);
}
