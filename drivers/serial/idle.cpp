// Selective suspend and wait-wake of a port: the port's idle policy (when it may idle, what refuses a
// submission, what wakes a suspended device, how an idle request is taken back) over the layer's idle core,
// and the arming, cancelling and completion of wait-wake.
//
// Cancels never touch a freed request: the idle request and its callback information are freed by the last
// of its completion and its cancellers (share count in the block); our wait-wake request is cancelled only
// once it carries our completion routine, and is finished by the last of that routine and its cancellers
// (WaitWakeShares).
#include <usbioctl.h>

#include "hvusb_power.h"

#define HVUSB_SLEEP_SETTLE_100NS    (-30LL * 10 * 1000 * 1000)
#define HVUSB_HANDSHAKE_INVALID     0x7FFFFF84
#define HVUSB_FLOWREPLACE_INVALID   0x7FFFFF20
#define HVUSB_DTR_HANDSHAKE         0x02
#define HVUSB_RTS_HANDSHAKE         0x80

// WaitLock at any IRQL up to DISPATCH_LEVEL, without raising when the caller is there already.
static KIRQL HVUSB_LockWait(PHVSER_PORT_EXTENSION Port) { return HVUSB_LockPower(&Port->Usb.Power); }
static VOID HVUSB_UnlockWait(PHVSER_PORT_EXTENSION Port, KIRQL Irql) { HVUSB_UnlockPower(&Port->Usb.Power, Irql); }

static PHVSER_PORT_EXTENSION HVSER_IdlePort(PVOID Context) { return (PHVSER_PORT_EXTENSION)Context; }

//
// The port's selective-suspend policy (the layer's idle core, usbidle.h, runs the timer and the request)
//

// No lock held: the PnP state and the open state are read under DispatchLock, before WaitLock.
static ULONG HVSER_IdleCountState(PVOID Context)
{
    HVUSB_PORT_STATE state = HVUSB_PortState(HVSER_IdlePort(Context));

    return (ULONG)state.PnpFlags | ((ULONG)state.PortOpen << 16);
}

// WaitLock held. The conditions under which the port may start counting idle time.
static ULONG HVSER_IdleSeconds(PVOID Context, ULONG CountState)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);
    HVUSB_PORT_STATE state = {};

    state.PnpFlags = (USHORT)(CountState & 0xFFFF);
    state.PortOpen = (UCHAR)(CountState >> 16);
    if (port->WdmLevel < 2 || port->SelectiveSuspendIdleTime < 3 || HVUSB_GetByte(&port->PowerManagementEnabled) == 0 ||
        (state.PortOpen && port->SuspendWhileOpen == 0)) {
        return 0;
    }
    if (HVUSB_GetByte(&port->Suspended) == 1 || !HVUSB_StateStarted(state) ||
        (state.PnpFlags & HVUSB_PNP_REMOVE_QUERIED) || HVUSB_GetByte(&port->SystemSleeping) == 1) {
        return 0;
    }
    return port->SelectiveSuspendIdleTime;
}

static BOOLEAN HVSER_SystemMayIdle(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    return (BOOLEAN)(HVUSB_GetUlong(&port->Usb.PowerIrps.SystemState) <= port->WaitWakeSetting);
}

static NTSTATUS HVSER_IdleSubmitRefusal(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    if (HVUSB_GetByte(&port->PowerManagementEnabled) == 0 || HVUSB_GetByte(&port->SystemSleeping) == 1 ||
        HVUSB_GetUlong(&port->Usb.PowerIrps.DeviceState) != PowerDeviceD0 ||
        (HVUSB_Flags(port) & HVUSB_PNP_REMOVE_QUERIED)) {
        return STATUS_POWER_STATE_INVALID;
    }
    return STATUS_SUCCESS;
}

// WaitLock held. Switched off or going to sleep since the first check: the switch and the sleep look at
// IdleRequest under this lock after setting their flag, so one of the two sees the other.
static NTSTATUS HVSER_IdlePublishRefusal(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    if (HVUSB_GetByte(&port->PowerManagementEnabled) == 0 || HVUSB_GetByte(&port->SystemSleeping) == 1) {
        return STATUS_POWER_STATE_INVALID;
    }
    if (HVUSB_GetUlong(&port->Usb.PowerIrps.DeviceState) != PowerDeviceD0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

static BOOLEAN HVSER_IdleHold(PVOID Context, PVOID Tag) { return HVUSB_HoldPort(HVSER_IdlePort(Context), Tag); }
static VOID HVSER_IdleUnhold(PVOID Context, PVOID Tag) { HVUSB_UnholdPort(HVSER_IdlePort(Context), Tag); }
static BOOLEAN HVSER_IdlePresent(PVOID Context) { return HVSER_PresentAndStarted(HVSER_IdlePort(Context)); }

static BOOLEAN HVSER_MayEnterIdle(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    return (BOOLEAN)(HVSER_PresentAndStarted(port) && !(HVUSB_Flags(port) & HVUSB_PNP_REMOVE_QUERIED) &&
                     HVUSB_GetByte(&port->SystemSleeping) != 1);
}

// WaitLock held: a callback that comes after the switch went off must not lower a device that nothing would
// bring back.
static BOOLEAN HVSER_MayClaimIdle(PVOID Context)
{
    return (BOOLEAN)(HVUSB_GetByte(&HVSER_IdlePort(Context)->PowerManagementEnabled) == 1);
}

// WaitLock held: a switch turned off meanwhile may have asked for D0 while the device was still up, which
// then took nothing back: the request still out is taken back now.
static BOOLEAN HVSER_TakeBackAfterLowering(PVOID Context)
{
    return (BOOLEAN)(HVUSB_GetByte(&HVSER_IdlePort(Context)->PowerManagementEnabled) == 0);
}

static VOID HVSER_BeforeIdleLowering(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    if (port->RemoteWakeCapable == 1) {
        HVUSB_ArmWaitWake(port, 6);
    }
}

static ULONG HVSER_IdleDeviceState(PVOID Context)
{
    return HVUSB_GetUlong(&HVSER_IdlePort(Context)->Usb.PowerIrps.DeviceState);
}

// A device that did not stay in D0 is brought back, unless the request ended because the device may wake
// itself or the system is going to sleep.
static BOOLEAN HVSER_NeedsPowerUpAfterIdle(PVOID Context, NTSTATUS Status)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    return (BOOLEAN)!((Status == STATUS_POWER_STATE_INVALID && HVUSB_GetByte(&port->WaitWakeEnabled) == 1) ||
                      HVUSB_GetByte(&port->SystemSleeping) == 1 ||
                      HVUSB_GetUlong(&port->Usb.PowerIrps.DeviceState) == PowerDeviceD0);
}

// Any IRQL up to DISPATCH_LEVEL: the dispatch thread takes the request back (HVUSB_RequestPowerUp).
static BOOLEAN HVSER_TakeBackIdleRequest(PVOID Context, ULONG Reason)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);
    KIRQL irql = HVUSB_LockWait(port);
    BOOLEAN out = port->Usb.Power.IdleRequest != NULL;
    // With the device still in D0 the power-up takes nothing back: the request is cancelled here. An idle
    // callback lowering the device meanwhile then brings it back up once it is down (PowerUpOwed).
    BOOLEAN cancelNow = out && HVUSB_GetUlong(&port->Usb.PowerIrps.DeviceState) == PowerDeviceD0;

    UNREFERENCED_PARAMETER(Reason);
    // A suspended device whose idle request is already back is brought up the same way.
    if ((out || HVUSB_GetByte(&port->Suspended) == 1) && port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[port->ThreadSlot].PowerUpEvent, IO_NO_INCREMENT, FALSE);
    }
    HVUSB_UnlockWait(port, irql);
    if (cancelNow) {
        HVUSB_CancelIdleIrp(port);
    }
    return out;
}

VOID HVUSB_CancelIdleIrp(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_CancelPublishedIdleRequest(&Port->Usb.Power);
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

static BOOLEAN HVSER_IsActivity(PVOID Context, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);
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
    if (ReadUCharAcquire(&port->InterruptPipeIndex) == 0xFF && port->SavedInterruptPipeIndex == 0xFF) {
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

// A suspended port is woken by its thread slot's dispatch thread.
static BOOLEAN HVSER_WakeIfSuspended(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_IdlePort(Context);

    if (HVUSB_GetByte(&port->Suspended) != 1) {
        return FALSE;
    }
    if (port->ThreadSlot >= 0) {
        KeSetEvent(&gSlotTable[port->ThreadSlot].IdleCancelEvent, IO_NO_INCREMENT, FALSE);
    }
    return TRUE;
}

static const HVUSB_IDLE_POLICY kPortIdlePolicy = {
    HVSER_IdleCountState,
    HVSER_IdleSeconds,
    HVSER_SystemMayIdle,
    HVSER_IdleSubmitRefusal,
    HVSER_IdlePublishRefusal,
    HVSER_IdleHold,
    HVSER_IdleUnhold,
    HVSER_IdlePresent,
    HVSER_MayEnterIdle,
    HVSER_MayClaimIdle,
    HVSER_TakeBackAfterLowering,
    HVSER_BeforeIdleLowering,
    NULL,                                       // nothing to note once lowered: the set-power marks it
    HVSER_IdleDeviceState,
    HVSER_NeedsPowerUpAfterIdle,
    NULL,
    HVSER_TakeBackIdleRequest,
    HVSER_IsActivity,
    HVSER_WakeIfSuspended,
};

VOID HVSER_InitIdle(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_IDLE_EVENTS events = {&Port->IdleSubmitEvent, &Port->IdleCallbackEvent, &Port->IdleCallbackDoneEvent,
                                &Port->IdleCompletionEvent, &Port->SystemSleepSettleEvent};

    HVUSB_InitIdleCore(&Port->Usb, &kPortIdlePolicy, &events);
}

//
// Wait-wake
//

// Our own request is published (WaitWakeIrp) only here, once it carries our completion routine: from then on
// it can end only through that routine, so a canceller's share keeps it alive. Before, the port may still
// pass it down untouched (a surprise removal, the flush of the queue) and the power manager frees it without
// our routine ever running; a cancel then is only noted, and done here before the request goes down.
static NTSTATUS HVUSB_OwnWaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// On the dispatch thread: the request goes down with our completion routine.
NTSTATUS HVUSB_HandleWaitWakeIrp(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    BOOLEAN ours = FALSE;
    BOOLEAN cancel = FALSE;
    KIRQL irql;

    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    irql = HVUSB_LockWait(Port);
    if (Port->WaitWakePending == 1 && Port->WaitWakeRouted == 0) {
        ours = TRUE;
        cancel = Port->WaitWakeCancelOwed;
        Port->WaitWakeRouted = 1;
        Port->WaitWakeCancelOwed = 0;
        InterlockedExchange(&Port->WaitWakeShares, 1);  // the completion routine's
        if (!cancel) {
            Port->WaitWakeIrp = Irp;
        }
    }
    HVUSB_UnlockWait(Port, irql);
    IoSetCompletionRoutine(Irp, ours ? HVUSB_OwnWaitWakeIrpDone : HVUSB_WaitWakeIrpDone, Port, TRUE, TRUE, TRUE);
    PoStartNextPowerIrp(Irp);
    if (cancel) {
        IoCancelIrp(Irp);                       // not passed down yet: the driver below finds it cancelled
    }
    return STATUS_PENDING;
}

// Up to DISPATCH_LEVEL: a wait-wake request that is not ours.
NTSTATUS HVUSB_WaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_UnholdPort(port, Irp);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL. Our own request is left to a canceller still using it (it completes it again).
static NTSTATUS HVUSB_OwnWaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    KIRQL irql;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    irql = HVUSB_LockWait(port);
    if (port->WaitWakeIrp == Irp) {
        port->WaitWakeIrp = NULL;
    }
    HVUSB_UnlockWait(port, irql);
    PoStartNextPowerIrp(Irp);
    HVUSB_UnholdPort(port, Irp);
    if (InterlockedDecrement(&port->WaitWakeShares) != 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

VOID HVUSB_ArmWaitWake(PHVSER_PORT_EXTENSION Port, ULONG Reason)
{
    BOOLEAN queryRemove = (HVUSB_Flags(Port) & HVUSB_PNP_REMOVE_QUERIED) != 0;
    BOOLEAN arm = FALSE;
    POWER_STATE state;
    KIRQL irql;

    if (HVUSB_GetByte(&Port->WaitWakeEnabled) == 0 || queryRemove) {
        return;
    }
    // One request at a time, from its issue to its callback (which comes after its last share went).
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    if (Port->WaitWakePending == 0) {
        Port->WaitWakePending = 1;
        Port->WaitWakeRouted = 0;
        Port->WaitWakeCancelOwed = 0;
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
        KeReleaseSpinLock(&Port->WaitLock, irql);
        return;
    }
    // The request is not touched here once made: the power manager sends it later, and it may be freed
    // before this call returns.
    state.SystemState = Port->Usb.PowerIrps.Capabilities.SystemWake;
    if (!NT_SUCCESS(PoRequestPowerIrp(Port->Usb.Pdo, IRP_MN_WAIT_WAKE, state, HVUSB_WaitWakeDone, Port, NULL))) {
        KeAcquireSpinLock(&Port->WaitLock, &irql);
        Port->WaitWakePending = 0;
        Port->WaitWakeCancelOwed = 0;
        KeReleaseSpinLock(&Port->WaitLock, irql);
        HVUSB_UnholdPort(Port, Port);
    }
}

// Runs once for each of our requests, the last thing before the power manager frees it.
VOID HVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                        PIO_STATUS_BLOCK IoStatus)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    PHVUSB_POWER_REQUEST_RECORD record = NULL;
    KIRQL irql = HVUSB_LockWait(port);

    port->WaitWakePending = 0;
    port->WaitWakeRouted = 0;
    port->WaitWakeCancelOwed = 0;
    HVUSB_UnlockWait(port, irql);
    if (!NT_SUCCESS(IoStatus->Status) || HVUSB_GetUlong(&port->Usb.PowerIrps.DeviceState) == PowerDeviceD0 ||
        HVUSB_GetByte(&port->SystemSleeping) == 1 ||
        (record = HVUSB_RecordPowerRequest(port, PowerDeviceD0, port)) == NULL) {
        HVUSB_UnholdPort(port, port);
        return;
    }
    if (!NT_SUCCESS(HVUSB_PowerRecordRequest(record, port->Usb.Pdo, IRP_MN_SET_POWER,
                                             HVUSB_WakePowerUpDone))) {
        HVUSB_UnholdPort(port, port);
    }
}

VOID HVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                           PIO_STATUS_BLOCK IoStatus)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)HVUSB_PowerRecordDone(Context);

    HVUSB_UnholdPort(port, port);
}

// PASSIVE_LEVEL or DISPATCH_LEVEL, WaitLock not held. A request still on its way to the port is cancelled
// when it gets there (HVUSB_HandleWaitWakeIrp).
VOID HVUSB_CancelWaitWake(PHVSER_PORT_EXTENSION Port, ULONG Reason)
{
    PIRP irp;
    KIRQL irql = HVUSB_LockWait(Port);

    irp = Port->WaitWakeIrp;
    if (irp != NULL) {
        Port->WaitWakeIrp = NULL;
        InterlockedIncrement(&Port->WaitWakeShares);
    } else if (Port->WaitWakePending == 1 && Port->WaitWakeRouted == 0) {
        Port->WaitWakeCancelOwed = 1;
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

NTSTATUS HVUSB_SetWaitWakeEnabled(PHVSER_PORT_EXTENSION Port, UCHAR Value)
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
VOID HVUSB_DisarmForSystemSleep(PHVSER_PORT_EXTENSION Port, SYSTEM_POWER_STATE State)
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
    HVUSB_CancelIdleTimer(&Port->Usb, 0, 0, 8);
    HVUSB_CancelIdleIrp(Port);
}
