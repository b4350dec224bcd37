// Selective suspend of both kernel drivers over the power core: the idle timer, the idle request from its
// submission to its return, and the requests that wake a suspended device.
#include "usbidle.h"

#include "usbcore.h"

#define HVUSB_IDLE_WAIT_ROUND_100NS (-10LL * 1000 * 1000)

// The waiter of an idle device request and the device it lowers.
typedef struct _HVUSB_IDLE_POWER_CONTEXT {
    PHVUSB_USB_CORE Usb;
    PKEVENT Event;
} HVUSB_IDLE_POWER_CONTEXT, *PHVUSB_IDLE_POWER_CONTEXT;

static PHVUSB_USB_CORE HVUSB_IdleUsb(PVOID Extension) { return (PHVUSB_USB_CORE)Extension; }

VOID HVUSB_InitIdleCore(PHVUSB_USB_CORE Usb, const HVUSB_IDLE_POLICY* Policy, const HVUSB_IDLE_EVENTS* Events)
{
    Usb->Idle.Policy = Policy;
    Usb->Idle.Events = *Events;
}

//
// Idle timer and busy bits
//

// Power lock held. The idle time to count now; 0 when the device may not count it.
static ULONG HVUSB_MayCountIdle(PHVUSB_USB_CORE Usb, ULONG CountState)
{
    PHVUSB_POWER_CORE power = &Usb->Power;

    if (power->IdleRequest != NULL || power->IdleBusyBits != 0) {
        return 0;
    }
    return Usb->Idle.Policy->IdleSeconds(Usb->Context, CountState);
}

VOID HVUSB_NoteActivity(PHVUSB_USB_CORE Usb, UCHAR ClearBits, UCHAR OnlyIfExpired, ULONG Reason)
{
    const HVUSB_IDLE_POLICY* policy = Usb->Idle.Policy;
    ULONG countState = policy->ReadCountState != NULL ? policy->ReadCountState(Usb->Context) : 0;
    KIRQL irql = HVUSB_LockPower(&Usb->Power);
    ULONG seconds;

    UNREFERENCED_PARAMETER(Reason);
    Usb->Power.IdleBusyBits &= (UCHAR)~ClearBits;
    // A bit still set keeps the timer as it is (HVUSB_MayCountIdle): only the cleared bits leave the quiet.
    if (Usb->Power.IdleQuiet != 0 && (ClearBits != 0 || Usb->Power.IdleBusyBits == 0)) {
        WriteRelease(&Usb->Power.IdleQuiet, Usb->Power.IdleBusyBits == 0
                                                 ? 0
                                                 : Usb->Power.IdleQuiet & (HVUSB_IDLE_QUIET | Usb->Power.IdleBusyBits));
    }
    seconds = HVUSB_MayCountIdle(Usb, countState);
    if (seconds != 0) {
        HVUSB_ArmIdleTimerLocked(&Usb->Power, seconds, OnlyIfExpired);
    }
    HVUSB_UnlockPower(&Usb->Power, irql);
}

VOID HVUSB_CancelIdleTimer(PHVUSB_USB_CORE Usb, UCHAR BusyBits, UCHAR CancelIdleRequest, ULONG Reason)
{
    KIRQL irql = HVUSB_LockPower(&Usb->Power);
    BOOLEAN wasPending;

    Usb->Power.IdleBusyBits |= BusyBits;
    wasPending = HVUSB_StopIdleTimerLocked(&Usb->Power);
    HVUSB_UnlockPower(&Usb->Power, irql);
    if (!wasPending && CancelIdleRequest == 1) {
        HVUSB_CancelIdleRequest(Usb, Reason);
    }
}

// Activity on the data path, once per request: as HVUSB_CancelIdleTimer with the idle request taken back,
// but a running timer is only marked (no request can be out while it runs): the next restart or its DPC
// settles it, so traffic does not stop and set the timer once a request.
static VOID HVUSB_PauseIdleTimer(PHVUSB_USB_CORE Usb, UCHAR BusyBits, ULONG Reason)
{
    PHVUSB_POWER_CORE power = &Usb->Power;
    KIRQL irql = HVUSB_LockPower(power);
    BOOLEAN settled;

    power->IdleBusyBits |= BusyBits;
    if (HVUSB_PauseIdleTimerLocked(power)) {
        settled = TRUE;
        WriteRelease(&power->IdleQuiet, HVUSB_IDLE_QUIET | power->IdleBusyBits);
    } else {
        settled = HVUSB_StopIdleTimerLocked(power);
    }
    HVUSB_UnlockPower(power, irql);
    if (!settled) {
        HVUSB_CancelIdleRequest(Usb, Reason);
    }
}

VOID HVUSB_IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    PHVUSB_USB_CORE usb = HVUSB_IdleUsb(Context);
    PHVUSB_POWER_CORE power = &usb->Power;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    KeAcquireSpinLockAtDpcLevel(power->Lock);
    if (HVUSB_IdleTimerFiredLocked(power)) {
        KeReleaseSpinLockFromDpcLevel(power->Lock);
        return;                                 // set again for the rest of the idle time: the hold stays
    }
    if (KeReadStateTimer(&power->IdleTimer) && usb->Idle.Policy->SystemMayIdle(usb->Context)) {
        KeSetEvent(usb->Idle.Events.Submit, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLockFromDpcLevel(power->Lock);
    HVUSB_IdleTimerHoldDone(power);
}

//
// The idle request: submission and taking back
//

// Power lock held: publishes the request unless something changed since the first checks.
static NTSTATUS HVUSB_PublishIdleRequest(PHVUSB_USB_CORE Usb, PHVUSB_IDLE_REQUEST Block)
{
    PHVUSB_POWER_CORE power = &Usb->Power;
    NTSTATUS status;

    if (power->IdleRequest != NULL) {
        return STATUS_DEVICE_BUSY;
    }
    status = Usb->Idle.Policy->PublishRefusal(Usb->Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (power->IdleBusyBits != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_StopIdleTimerLocked(power);
    power->IdleRequest = Block->Irp;
    power->IdleRequestBlock = Block;
    return STATUS_SUCCESS;
}

// Power lock not held: the driver's refusals first, then a request out or a busy bit.
static NTSTATUS HVUSB_IdleSubmitAllowed(PHVUSB_USB_CORE Usb)
{
    PHVUSB_POWER_CORE power = &Usb->Power;
    NTSTATUS status = Usb->Idle.Policy->SubmitRefusal(Usb->Context);
    KIRQL irql;

    if (!NT_SUCCESS(status)) {
        return status;
    }
    irql = HVUSB_LockPower(power);
    if (power->IdleRequest != NULL || power->IdleBusyBits != 0) {
        status = STATUS_DEVICE_BUSY;
    }
    HVUSB_UnlockPower(power, irql);
    return status;
}

static NTSTATUS HVUSB_SendIdleRequest(PHVUSB_USB_CORE Usb)
{
    PHVUSB_POWER_CORE power = &Usb->Power;
    PDEVICE_OBJECT lower = Usb->LowerDevice;
    PHVUSB_IDLE_REQUEST block =
        HVUSB_BuildIdleRequest(lower->StackSize, HVUSB_IdleCallback, Usb->Context, HVUSB_IdleRequestDone);
    NTSTATUS status;
    KIRQL irql;

    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irql = HVUSB_LockPower(power);
    status = HVUSB_PublishIdleRequest(Usb, block);
    HVUSB_UnlockPower(power, irql);
    if (!NT_SUCCESS(status)) {
        HVUSB_FreeIdleRequest(block);
        return status;
    }
    if (!Usb->Idle.Policy->Hold(Usb->Context, block->Irp)) {
        irql = HVUSB_LockPower(power);
        power->IdleRequest = NULL;
        power->IdleRequestBlock = NULL;
        HVUSB_UnlockPower(power, irql);
        HVUSB_DropIdleShare(block);             // a canceller that took a share while it was published frees it
        return STATUS_UNSUCCESSFUL;
    }
    return IoCallDriver(lower, block->Irp);
}

NTSTATUS HVUSB_SubmitIdleRequest(PHVUSB_USB_CORE Usb)
{
    NTSTATUS status = HVUSB_IdleSubmitAllowed(Usb);
    KIRQL irql;

    if (NT_SUCCESS(status)) {
        status = HVUSB_SendIdleRequest(Usb);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 3, "idle request not submitted: 0x%08X", (unsigned)status);
    }
    // Under the lock the DPC sets it with, so that a sleep waiting for the submission sees it over.
    irql = HVUSB_LockPower(&Usb->Power);
    KeClearEvent(Usb->Idle.Events.Submit);
    if (Usb->Idle.Events.Settle != NULL) {
        KeSetEvent(Usb->Idle.Events.Settle, IO_NO_INCREMENT, FALSE);
    }
    HVUSB_UnlockPower(&Usb->Power, irql);
    return status;
}

BOOLEAN HVUSB_CancelIdleRequest(PHVUSB_USB_CORE Usb, ULONG Reason)
{

    if (Usb->Idle.Policy->TakeBack != NULL) {
        return Usb->Idle.Policy->TakeBack(Usb->Context, Reason);
    }
    // A share keeps the request alive while it is cancelled, so that its return cannot free it meanwhile.
    return HVUSB_CancelPublishedIdleRequest(&Usb->Power);
}

//
// The bus's idle callback: into the idle power state
//

// The idle request is still out: a callback that comes after the request came back must not lower a device
// that nothing would bring back. The share taken leaves the D0 decision to the callback if the request
// comes back while it lowers.
static PHVUSB_IDLE_REQUEST HVUSB_ClaimIdleRequest(PHVUSB_USB_CORE Usb)
{
    const HVUSB_IDLE_POLICY* policy = Usb->Idle.Policy;
    PHVUSB_IDLE_REQUEST block = NULL;
    KIRQL irql = HVUSB_LockPower(&Usb->Power);

    if (policy->MayClaim == NULL || policy->MayClaim(Usb->Context)) {
        block = HVUSB_ShareIdleRequestLocked(&Usb->Power);
    }
    if (block != NULL) {
        block->Lowering++;
    }
    HVUSB_UnlockPower(&Usb->Power, irql);
    return block;
}

static VOID HVUSB_PowerUpAfterIdle(PHVUSB_USB_CORE Usb, NTSTATUS Status);

// After the lowering: a return from idle that ran meanwhile may have left the power-up to the last callback
// out. A driver may want the request still out taken back now (it looks at the request under this lock
// after changing its mind, so one of the two sees the other).
static VOID HVUSB_ReleaseIdleRequest(PHVUSB_USB_CORE Usb, PHVUSB_IDLE_REQUEST Block)
{
    const HVUSB_IDLE_POLICY* policy = Usb->Idle.Policy;
    BOOLEAN owed;
    BOOLEAN takeBack;
    KIRQL irql = HVUSB_LockPower(&Usb->Power);

    Block->Lowering--;
    owed = (BOOLEAN)(Block->Lowering == 0 && Block->PowerUpOwed == 1);
    if (owed) {
        Block->PowerUpOwed = 0;
    }
    takeBack = (BOOLEAN)(Usb->Power.IdleRequestBlock == Block && policy->TakeBackAfterLowering != NULL &&
                         policy->TakeBackAfterLowering(Usb->Context));
    HVUSB_UnlockPower(&Usb->Power, irql);
    if (owed) {
        HVUSB_PowerUpAfterIdle(Usb, Block->Irp->IoStatus.Status);
    }
    if (takeBack) {
        HVUSB_CancelIdleRequest(Usb, 20);
    }
    HVUSB_DropIdleShare(Block);
}

VOID HVUSB_IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_IDLE_POWER_CONTEXT context = (PHVUSB_IDLE_POWER_CONTEXT)HVUSB_PowerRecordDone(Context);
    PHVUSB_USB_CORE usb = context->Usb;
    PKEVENT event = context->Event;

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    usb->Idle.Policy->Unhold(usb->Context, context);
    ExFreePoolWithTag(context, HVUSB_POWER_TAG);
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// A context that took its hold but whose request was not made.
static VOID HVUSB_DropIdlePowerContext(PHVUSB_USB_CORE Usb, PHVUSB_IDLE_POWER_CONTEXT Context)
{
    Usb->Idle.Policy->Unhold(Usb->Context, Context);
    ExFreePoolWithTag(Context, HVUSB_POWER_TAG);
}

// PASSIVE_LEVEL: asks for the idle device state and waits until the request has run.
static VOID HVUSB_LowerForIdle(PHVUSB_USB_CORE Usb)
{
    const HVUSB_IDLE_POLICY* policy = Usb->Idle.Policy;
    PHVUSB_IDLE_POWER_CONTEXT context;
    PHVUSB_POWER_REQUEST_RECORD record;
    KEVENT event;
    LARGE_INTEGER round;
    NTSTATUS status;

    if (policy->BeforeLowering != NULL) {
        policy->BeforeLowering(Usb->Context);
    }
    context = (PHVUSB_IDLE_POWER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), HVUSB_POWER_TAG);
    if (context == NULL) {
        HVUSB_CoreTrace(Usb, 1, "idle power context not allocated");
        return;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    context->Usb = Usb;
    context->Event = &event;
    if (!policy->Hold(Usb->Context, context)) {
        ExFreePoolWithTag(context, HVUSB_POWER_TAG);
        return;
    }
    record = HVUSB_PowerRecordAdd(&Usb->Power, policy->DeviceState(Usb->Context),
                                  (DEVICE_POWER_STATE)Usb->Idle.IdleDeviceState, context);
    if (record == NULL) {
        HVUSB_DropIdlePowerContext(Usb, context);
        return;
    }
    status = HVUSB_PowerRecordRequest(record, Usb->Pdo, IRP_MN_SET_POWER, HVUSB_IdlePowerDone);
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 1, "idle power request failed: 0x%08X", (unsigned)status);
        HVUSB_DropIdlePowerContext(Usb, context);
        return;
    }
    round.QuadPart = HVUSB_IDLE_WAIT_ROUND_100NS;
    while (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &round) == STATUS_TIMEOUT) {
        HVUSB_CoreTrace(Usb, 3, "idle power request still running");
    }
    if (policy->Lowered != NULL) {
        policy->Lowered(Usb->Context);
    }
}

VOID HVUSB_EnterIdlePower(PHVUSB_USB_CORE Usb)
{
    PHVUSB_IDLE_REQUEST block;

    if (!Usb->Idle.Policy->MayEnterIdle(Usb->Context)) {
        HVUSB_CoreTrace(Usb, 3, "idle power not entered");
        return;
    }
    block = HVUSB_ClaimIdleRequest(Usb);
    if (block == NULL) {
        return;
    }
    HVUSB_LowerForIdle(Usb);
    HVUSB_ReleaseIdleRequest(Usb, block);
}

// The interrupt thread holds idle completions back while the device is lowered.
VOID HVUSB_IdleCallback(PVOID Context)
{
    PHVUSB_USB_CORE usb = HVUSB_IdleUsb(Context);

    if (!usb->Idle.Policy->PresentAndStarted(usb->Context)) {
        return;
    }
    KeSetEvent(usb->Idle.Events.Callback, IO_NO_INCREMENT, FALSE);
    HVUSB_EnterIdlePower(usb);
    KeSetEvent(usb->Idle.Events.CallbackDone, IO_NO_INCREMENT, FALSE);
}

//
// The idle request comes back: to D0 again
//

VOID HVUSB_ResumeFromIdleDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_USB_CORE usb = HVUSB_IdleUsb(HVUSB_PowerRecordDone(Context));

    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    usb->Idle.Policy->Unhold(usb->Context, usb->Context);
}

// Asks for D0 when the driver wants the device back after an idle request that ended with Status.
static VOID HVUSB_PowerUpAfterIdle(PHVUSB_USB_CORE Usb, NTSTATUS Status)
{
    const HVUSB_IDLE_POLICY* policy = Usb->Idle.Policy;
    PHVUSB_POWER_REQUEST_RECORD record;

    if (!policy->NeedsPowerUp(Usb->Context, Status)) {
        return;
    }
    if (!policy->Hold(Usb->Context, Usb->Context)) {
        HVUSB_CoreTrace(Usb, 2, "no D0 after idle: device going away");
        return;
    }
    record = HVUSB_PowerRecordAdd(&Usb->Power, policy->DeviceState(Usb->Context), PowerDeviceD0, Usb->Context);
    if (record == NULL) {
        policy->Unhold(Usb->Context, Usb->Context);
        return;
    }
    if (!NT_SUCCESS(HVUSB_PowerRecordRequest(record, Usb->Pdo, IRP_MN_SET_POWER, HVUSB_ResumeFromIdleDone))) {
        policy->Unhold(Usb->Context, Usb->Context);
    }
}

NTSTATUS HVUSB_ResumeFromIdle(PDEVICE_OBJECT DeviceObject, PIRP IdleIrp, PVOID CallbackInfo)
{
    PHVUSB_IDLE_REQUEST block = (PHVUSB_IDLE_REQUEST)CallbackInfo;
    PHVUSB_USB_CORE usb = HVUSB_IdleUsb(block->Info.IdleContext);
    PHVUSB_POWER_CORE power = &usb->Power;
    BOOLEAN lowering;
    KIRQL irql = HVUSB_LockPower(power);

    UNREFERENCED_PARAMETER(DeviceObject);
    // Decided under the lock the callback claims the request with: a callback still lowering the device
    // decides on D0 itself once the device is down, as this one may still read D0.
    lowering = (BOOLEAN)(block->Lowering != 0);
    block->PowerUpOwed = lowering ? 1 : 0;
    // Only this request's own publication is cleared: a later one is not this return's to end.
    if (power->IdleRequestBlock == block) {
        power->IdleRequest = NULL;
        power->IdleRequestBlock = NULL;
    } else {
        HVUSB_CoreTrace(usb, 3, "idle request already cleared");
    }
    HVUSB_UnlockPower(power, irql);
    if (!lowering) {
        HVUSB_PowerUpAfterIdle(usb, IdleIrp->IoStatus.Status);
    }
    HVUSB_NoteActivity(usb, 0, 0, 19);
    if (usb->Idle.Policy->Resumed != NULL) {
        usb->Idle.Policy->Resumed(usb->Context);
    }
    usb->Idle.Policy->Unhold(usb->Context, IdleIrp);
    HVUSB_DropIdleShare(block);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_IDLE_REQUEST block = (PHVUSB_IDLE_REQUEST)Context;
    PHVUSB_USB_CORE usb = HVUSB_IdleUsb(block->Info.IdleContext);
    PDEVICE_OBJECT device = usb->Self;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (!HVUSB_QueueIdleCompletion(&usb->Power, device, Irp, block)) {
        return HVUSB_ResumeFromIdle(device, Irp, block);
    }
    KeSetEvent(usb->Idle.Events.Completion, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID HVUSB_ProcessIdleCompletion(PHVUSB_USB_CORE Usb)
{
    PDEVICE_OBJECT device;
    PIRP irp;
    PHVUSB_IDLE_REQUEST block;

    if (!HVUSB_TakeIdleCompletion(&Usb->Power, &device, &irp, &block)) {
        HVUSB_CoreTrace(Usb, 3, "idle completion list empty");
        return;
    }
    HVUSB_ResumeFromIdle(device, irp, block);
}

//
// Requests that wake the device
//

BOOLEAN HVUSB_ResumeOnActivity(PHVUSB_USB_CORE Usb, PIRP Irp, UCHAR BusyBits, ULONG Reason)
{
    if (Irp != NULL && !Usb->Idle.Policy->IsActivity(Usb->Context, Irp)) {
        return FALSE;
    }
    if (Usb->Idle.Policy->WakeIfSuspended(Usb->Context)) {
        return TRUE;
    }
    // A run of traffic: the pause before this one marked the running timer with these bits set, and nothing
    // undid either since (each change that could clears the quiet under the lock before it unlocks), so the
    // pause would set bits already set and mark a timer already marked. The read is the pause's own step
    // taken as of that release: one that expired meanwhile is dropped by its DPC, as the first pause had
    // stopped it.
    if (HVUSB_IdleMarkedBusy(&Usb->Power, BusyBits)) {
        return FALSE;
    }
    HVUSB_PauseIdleTimer(Usb, BusyBits, Reason);
    return FALSE;
}
