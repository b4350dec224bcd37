// The transport's selective suspend: the idle timer and busy bits, the idle request (with the shared power
// core), the device power requests it issues for the suspend and the return from it, the interrupt thread's
// idle work, and the requests that wake the device. Selective suspend is always on and wait-wake always off.
#include "hvusb_net.h"

#define HVUSB_IDLE_WAIT_ROUND_100NS (-10LL * 1000 * 1000)

typedef struct _HVUSB_IDLE_POWER_CONTEXT {
    PHVUSB_DEVICE_EXTENSION Ext;
    PKEVENT Event;
} HVUSB_IDLE_POWER_CONTEXT, *PHVUSB_IDLE_POWER_CONTEXT;
//
// Idle timer and busy bits
//

// Power lock held. Selective suspend may count idle time now.
static BOOLEAN HVUSB_MayCountIdle(PHVUSB_DEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(HVUSB_PresentAndStarted(Ext) && !ReadUCharAcquire(&Ext->PoweredDown) &&
                     !ReadUCharAcquire(&Ext->LowPower) && ReadAcquire(&Ext->SystemPowerState) <= PowerSystemWorking &&
                     Ext->Power.IdleRequest == NULL && Ext->Power.IdleBusyBits == 0 && !ReadUCharAcquire(&Ext->Removing) &&
                     Ext->IdleSeconds != 0);
}

VOID HVUSB_NoteActivity(PHVUSB_DEVICE_EXTENSION Ext, UCHAR ClearBits, BOOLEAN OnlyIfExpired)
{
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    Ext->Power.IdleBusyBits &= (UCHAR)~ClearBits;
    if (HVUSB_MayCountIdle(Ext)) {
        HVUSB_ArmIdleTimerLocked(&Ext->Power, Ext->IdleSeconds, (UCHAR)OnlyIfExpired);
    }
    HVUSB_UnlockPower(&Ext->Power, irql);
}

VOID HVUSB_CancelIdleTimer(PHVUSB_DEVICE_EXTENSION Ext, UCHAR BusyBits, BOOLEAN CancelIdleRequest)
{
    KIRQL irql = HVUSB_LockPower(&Ext->Power);
    BOOLEAN wasPending;

    Ext->Power.IdleBusyBits |= BusyBits;
    wasPending = HVUSB_StopIdleTimerLocked(&Ext->Power);
    HVUSB_UnlockPower(&Ext->Power, irql);
    if (!wasPending && CancelIdleRequest) {
        HVUSB_CancelIdleRequest(Ext);
    }
}

// DISPATCH_LEVEL.
VOID HVUSB_IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    KeAcquireSpinLockAtDpcLevel(&ext->PowerLock);
    if (KeReadStateTimer(&ext->Power.IdleTimer) &&
        (ULONG)ReadAcquire(&ext->SystemPowerState) <= (ULONG)ext->Capabilities.SystemWake) {
        KeSetEvent(&ext->IntEvents[HvusbIntSubmitIdle], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLockFromDpcLevel(&ext->PowerLock);
    HVUSB_IdleTimerHoldDone(&ext->Power);
}

//
// The idle request: submission and cancel
//

static VOID HVUSB_IdleCallback(PVOID Context);
static NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Power lock held: publishes the request unless something changed since the first checks.
static NTSTATUS HVUSB_PublishIdleRequest(PHVUSB_DEVICE_EXTENSION Ext, PHVUSB_IDLE_REQUEST Block)
{
    if (Ext->Power.IdleRequest != NULL) {
        return STATUS_DEVICE_BUSY;
    }
    if (Ext->Power.IdleBusyBits != 0 || HVUSB_DeviceState(Ext) != PowerDeviceD0 || ReadUCharAcquire(&Ext->LowPower)) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_StopIdleTimerLocked(&Ext->Power);
    Ext->Power.IdleRequest = Block->Irp;
    Ext->Power.IdleRequestBlock = Block;
    return STATUS_SUCCESS;
}

static NTSTATUS HVUSB_IdleSubmitAllowed(PHVUSB_DEVICE_EXTENSION Ext)
{
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    if (!KeReadStateTimer(&Ext->Power.IdleTimer) ||
        (ULONG)ReadAcquire(&Ext->SystemPowerState) > (ULONG)Ext->Capabilities.SystemWake) {
        status = STATUS_POWER_STATE_INVALID;
    } else if (ReadUCharAcquire(&Ext->LowPower) || HVUSB_DeviceState(Ext) != PowerDeviceD0) {
        status = STATUS_POWER_STATE_INVALID;
    } else if (Ext->Power.IdleRequest != NULL || Ext->Power.IdleBusyBits != 0) {
        status = STATUS_DEVICE_BUSY;
    }
    HVUSB_UnlockPower(&Ext->Power, irql);
    return status;
}

static NTSTATUS HVUSB_SendIdleRequest(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_IDLE_REQUEST block =
        HVUSB_BuildIdleRequest(Ext->LowerDeviceObject->StackSize, HVUSB_IdleCallback, Ext, HVUSB_IdleRequestDone);
    NTSTATUS status;
    KIRQL irql;

    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irql = HVUSB_LockPower(&Ext->Power);
    status = HVUSB_PublishIdleRequest(Ext, block);
    HVUSB_UnlockPower(&Ext->Power, irql);
    if (!NT_SUCCESS(status)) {
        HVUSB_FreeIdleRequest(block);
        return status;
    }
    if (!HVUSB_HoldForPower(Ext, block->Irp)) {
        irql = HVUSB_LockPower(&Ext->Power);
        Ext->Power.IdleRequest = NULL;
        Ext->Power.IdleRequestBlock = NULL;
        HVUSB_UnlockPower(&Ext->Power, irql);
        HVUSB_FreeIdleRequest(block);
        return STATUS_UNSUCCESSFUL;
    }
    return IoCallDriver(Ext->LowerDeviceObject, block->Irp);
}

// PASSIVE_LEVEL, on the interrupt thread. Refusals are statuses; none leaves a request behind.
NTSTATUS HVUSB_SubmitIdleRequest(PHVUSB_DEVICE_EXTENSION Ext)
{
    NTSTATUS status = HVUSB_IdleSubmitAllowed(Ext);

    if (NT_SUCCESS(status)) {
        status = HVUSB_SendIdleRequest(Ext);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_NetTrace(Ext, 3, "idle request not submitted: 0x%08X", (unsigned)status);
    }
    KeClearEvent(&Ext->IntEvents[HvusbIntSubmitIdle]);
    return status;
}

// Any IRQL up to DISPATCH_LEVEL. The request is kept alive by a share while it is cancelled, so a return
// from idle on the interrupt thread cannot free it under the cancel.
BOOLEAN HVUSB_CancelIdleRequest(PHVUSB_DEVICE_EXTENSION Ext)
{
    return HVUSB_CancelPublishedIdleRequest(&Ext->Power);
}

//
// The bus's idle callback: into the idle power state
//

// The idle request is still out: a callback that comes after the request came back must not lower a device
// that nothing would bring back. The share taken leaves the D0 decision to the callback if the request
// comes back while it lowers.
static PHVUSB_IDLE_REQUEST HVUSB_ClaimIdleRequest(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_IDLE_REQUEST block;
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    block = HVUSB_ShareIdleRequestLocked(&Ext->Power);
    if (block != NULL) {
        block->Lowering++;
    }
    HVUSB_UnlockPower(&Ext->Power, irql);
    return block;
}

static VOID HVUSB_PowerUpAfterIdle(PHVUSB_DEVICE_EXTENSION Ext);

static VOID HVUSB_ReleaseIdleRequest(PHVUSB_DEVICE_EXTENSION Ext, PHVUSB_IDLE_REQUEST Block)
{
    BOOLEAN owed;
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    Block->Lowering--;
    owed = (BOOLEAN)(Block->Lowering == 0 && Block->PowerUpOwed == 1);
    if (owed) {
        Block->PowerUpOwed = 0;
    }
    HVUSB_UnlockPower(&Ext->Power, irql);
    if (owed) {
        HVUSB_PowerUpAfterIdle(Ext);
    }
    HVUSB_DropIdleShare(Block);
}

static VOID HVUSB_IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_IDLE_POWER_CONTEXT context = (PHVUSB_IDLE_POWER_CONTEXT)HVUSB_PowerRecordDone(Context);
    PHVUSB_DEVICE_EXTENSION ext = context->Ext;
    PKEVENT event = context->Event;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    HVUSB_UnholdForPower(ext, context);
    ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL: asks for the idle device state and waits until the request has run.
static VOID HVUSB_LowerForIdle(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_IDLE_POWER_CONTEXT context =
        (PHVUSB_IDLE_POWER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), HVUSB_TAG_BUFFER);
    KEVENT event;
    PHVUSB_POWER_REQUEST_RECORD record;
    LARGE_INTEGER round;
    NTSTATUS status;

    if (context == NULL) {
        HVUSB_NetTrace(Ext, 1, "idle power context not allocated");
        return;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    context->Ext = Ext;
    context->Event = &event;
    if (!HVUSB_HoldForPower(Ext, context)) {
        ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
        return;
    }
    record = HVUSB_PowerRecordAdd(&Ext->Power, HVUSB_DeviceState(Ext),
                                  (DEVICE_POWER_STATE)Ext->IdleDevicePowerState, context);
    if (record == NULL) {
        HVUSB_UnholdForPower(Ext, context);
        ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
        return;
    }
    status = HVUSB_PowerRecordRequest(record, Ext->Pdo, IRP_MN_SET_POWER, HVUSB_IdlePowerDone);
    if (!NT_SUCCESS(status)) {
        HVUSB_NetTrace(Ext, 1, "idle power request failed: 0x%08X", (unsigned)status);
        HVUSB_UnholdForPower(Ext, context);
        ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
        return;
    }
    round.QuadPart = HVUSB_IDLE_WAIT_ROUND_100NS;
    while (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &round) == STATUS_TIMEOUT) {
        HVUSB_NetTrace(Ext, 3, "idle power request still running");
    }
    WriteUCharRelease(&Ext->IdlePowerDown, 1);
}

static VOID HVUSB_EnterIdlePower(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_IDLE_REQUEST block;

    if (!HVUSB_PresentAndStarted(Ext) || ReadUCharAcquire(&Ext->LowPower)) {
        HVUSB_NetTrace(Ext, 3, "idle power not entered");
        return;
    }
    block = HVUSB_ClaimIdleRequest(Ext);
    if (block == NULL) {
        return;
    }
    HVUSB_LowerForIdle(Ext);
    HVUSB_ReleaseIdleRequest(Ext, block);
}

// PASSIVE_LEVEL, on the bus's thread. The interrupt thread holds idle completions back meanwhile.
static VOID HVUSB_IdleCallback(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;

    if (!HVUSB_PresentAndStarted(ext)) {
        return;
    }
    KeSetEvent(&ext->IntEvents[HvusbIntHoldIdle], IO_NO_INCREMENT, FALSE);
    HVUSB_EnterIdlePower(ext);
    KeSetEvent(&ext->IntEvents[HvusbIntReleaseIdle], IO_NO_INCREMENT, FALSE);
}

//
// The idle request comes back: to D0 again
//

static VOID HVUSB_ResumeFromIdleDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                     PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)HVUSB_PowerRecordDone(Context);

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    HVUSB_UnholdForPower(ext, ext);
}

// Asks for D0 when the device is not there and the system is not going to sleep.
static VOID HVUSB_PowerUpAfterIdle(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_POWER_REQUEST_RECORD record;

    if (ReadUCharAcquire(&Ext->LowPower) || ReadUCharAcquire(&Ext->Removing) || HVUSB_DeviceState(Ext) == PowerDeviceD0) {
        return;
    }
    if (!HVUSB_HoldForPower(Ext, Ext)) {
        HVUSB_NetTrace(Ext, 2, "no D0 after idle: device going away");
        return;
    }
    record = HVUSB_PowerRecordAdd(&Ext->Power, HVUSB_DeviceState(Ext), PowerDeviceD0, Ext);
    if (record == NULL) {
        HVUSB_UnholdForPower(Ext, Ext);
        return;
    }
    if (!NT_SUCCESS(HVUSB_PowerRecordRequest(record, Ext->Pdo, IRP_MN_SET_POWER, HVUSB_ResumeFromIdleDone))) {
        HVUSB_UnholdForPower(Ext, Ext);
    }
}

// The IRP and its record are freed by the last of this completion and any cancel still using them.
static NTSTATUS HVUSB_ResumeFromIdle(PHVUSB_DEVICE_EXTENSION Ext, PIRP IdleIrp, PHVUSB_IDLE_REQUEST Block)
{
    BOOLEAN lowering;
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    // A callback still lowering the device decides on D0 itself once the device is down.
    lowering = (BOOLEAN)(Block->Lowering != 0);
    Block->PowerUpOwed = lowering ? 1 : 0;
    if (Ext->Power.IdleRequestBlock == Block) {
        Ext->Power.IdleRequest = NULL;
        Ext->Power.IdleRequestBlock = NULL;
    } else {
        HVUSB_NetTrace(Ext, 3, "idle request already cleared");
    }
    HVUSB_UnlockPower(&Ext->Power, irql);
    if (!lowering) {
        HVUSB_PowerUpAfterIdle(Ext);
    }
    HVUSB_NoteActivity(Ext, 0, FALSE);
    if (ReadUCharAcquire(&Ext->LowPower)) {
        HVUSB_NotifyDevicePower(Ext, PowerDeviceD3);
    }
    HVUSB_UnholdForPower(Ext, IdleIrp);
    HVUSB_DropIdleShare(Block);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Up to DISPATCH_LEVEL: the return from idle runs on the interrupt thread.
static NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_IDLE_REQUEST block = (PHVUSB_IDLE_REQUEST)Context;
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)block->Info.IdleContext;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!HVUSB_QueueIdleCompletion(&ext->Power, ext->Self, Irp, block)) {
        return HVUSB_ResumeFromIdle(ext, Irp, block);
    }
    KeSetEvent(&ext->IntEvents[HvusbIntIdleQueued], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID HVUSB_ProcessIdleCompletion(PHVUSB_DEVICE_EXTENSION Ext)
{
    PDEVICE_OBJECT device;
    PIRP irp;
    PHVUSB_IDLE_REQUEST block;

    if (!HVUSB_TakeIdleCompletion(&Ext->Power, &device, &irp, &block)) {
        HVUSB_NetTrace(Ext, 3, "idle completion list empty");
        return;
    }
    HVUSB_ResumeFromIdle(HVUSB_Ext(device), irp, block);
}

// PASSIVE_LEVEL, once the interrupt thread has ended: the idle requests that came back are finished here.
VOID HVUSB_DrainIdleCompletions(PHVUSB_DEVICE_EXTENSION Ext)
{
    PDEVICE_OBJECT device;
    PIRP irp;
    PHVUSB_IDLE_REQUEST block;

    while (HVUSB_TakeIdleCompletion(&Ext->Power, &device, &irp, &block)) {
        HVUSB_ResumeFromIdle(HVUSB_Ext(device), irp, block);
    }
}

// Interrupt thread: a completion never runs while the idle callback is lowering the device.
VOID HVUSB_OnIdleEvent(PHVUSB_DEVICE_EXTENSION Ext, ULONG Index)
{
    switch (Index) {
    case HvusbIntSubmitIdle:
        if (Ext->LastIdleSubmit == STATUS_DELETE_PENDING ||
            ReadAcquire(&Ext->RecentStatus[HvusbRecentInterrupt]) == STATUS_NO_SUCH_DEVICE) {
            KeClearEvent(&Ext->IntEvents[HvusbIntSubmitIdle]);
        } else {
            Ext->LastIdleSubmit = HVUSB_SubmitIdleRequest(Ext);
        }
        break;
    case HvusbIntHoldIdle:
        Ext->IdleCompletionHeld = TRUE;
        break;
    case HvusbIntIdleQueued:
        if (Ext->IdleCompletionHeld) {
            Ext->IdleCompletionDeferred = TRUE;
        } else {
            HVUSB_ProcessIdleCompletion(Ext);
        }
        break;
    case HvusbIntReleaseIdle:
        if (Ext->IdleCompletionDeferred) {
            Ext->IdleCompletionDeferred = FALSE;
            HVUSB_ProcessIdleCompletion(Ext);
        }
        Ext->IdleCompletionHeld = FALSE;
        break;
    default:
        break;
    }
}

//
// Requests that wake the device
//

// Data and control traffic wakes the device; power and PnP requests go on as they are.
BOOLEAN HVUSB_IsWakingRequest(PIRP Irp, PVOID Context)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;

    UNREFERENCED_PARAMETER(Context);
    return (BOOLEAN)(major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL);
}

BOOLEAN HVUSB_ResumeOnActivity(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, UCHAR BusyBits)
{
    if (Irp != NULL && !HVUSB_IsWakingRequest(Irp, NULL)) {
        return FALSE;
    }
    if (ReadUCharAcquire(&Ext->IdlePowerDown)) {
        KeSetEvent(&Ext->DispatchEvents[HvusbDispatchWake], IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    HVUSB_CancelIdleTimer(Ext, BusyBits, TRUE);
    return FALSE;
}
