// The transport's selective suspend: its idle policy over the layer's idle core (usbidle.h: the idle timer
// and busy bits, the idle request with the shared power core, the device power requests for the suspend and
// the return from it), the interrupt thread's idle work, and the requests that wake the device. Selective
// suspend is always on and wait-wake always off.
#include "hvusb_net.h"

static PHVNET_DEVICE_EXTENSION HVNET_IdleExt(PVOID Context) { return (PHVNET_DEVICE_EXTENSION)Context; }

//
// The transport's selective-suspend policy
//

// Power lock held. Selective suspend may count idle time now.
static ULONG HVNET_IdleSeconds(PVOID Context, ULONG CountState)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    UNREFERENCED_PARAMETER(CountState);
    if (!HVNET_PresentAndStarted(ext) || ReadUCharAcquire(&ext->PoweredDown) || ReadUCharAcquire(&ext->LowPower) ||
        ReadULongAcquire(&ext->Usb.PowerIrps.SystemState) > PowerSystemWorking || ReadUCharAcquire(&ext->Removing)) {
        return 0;
    }
    return ext->IdleSeconds;
}

static BOOLEAN HVNET_SystemMayIdle(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    return (BOOLEAN)(ReadULongAcquire(&ext->Usb.PowerIrps.SystemState) <=
                     (ULONG)ext->Usb.PowerIrps.Capabilities.SystemWake);
}

// Only a timer that ran out asks for the request.
static NTSTATUS HVNET_IdleSubmitRefusal(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql = HVUSB_LockPower(&ext->Usb.Power);

    if (!KeReadStateTimer(&ext->Usb.Power.IdleTimer) || !HVNET_SystemMayIdle(ext) || ReadUCharAcquire(&ext->LowPower) ||
        HVUSB_DeviceState(ext) != PowerDeviceD0) {
        status = STATUS_POWER_STATE_INVALID;
    }
    HVUSB_UnlockPower(&ext->Usb.Power, irql);
    return status;
}

static NTSTATUS HVNET_IdlePublishRefusal(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    if (HVUSB_DeviceState(ext) != PowerDeviceD0 || ReadUCharAcquire(&ext->LowPower)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

static BOOLEAN HVNET_IdleHold(PVOID Context, PVOID Tag) { return HVUSB_HoldForPower(HVNET_IdleExt(Context), Tag); }
static VOID HVNET_IdleUnhold(PVOID Context, PVOID Tag) { HVUSB_UnholdForPower(HVNET_IdleExt(Context), Tag); }
static BOOLEAN HVNET_IdlePresent(PVOID Context) { return HVNET_PresentAndStarted(HVNET_IdleExt(Context)); }

static BOOLEAN HVNET_MayEnterIdle(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    return (BOOLEAN)(HVNET_PresentAndStarted(ext) && !ReadUCharAcquire(&ext->LowPower));
}

// The dispatch thread wakes a device that is down for idle.
static VOID HVNET_IdleLowered(PVOID Context) { WriteUCharRelease(&HVNET_IdleExt(Context)->IdlePowerDown, 1); }

static ULONG HVNET_IdleDeviceState(PVOID Context) { return HVUSB_DeviceState(HVNET_IdleExt(Context)); }

// D0 when the device is not there and the system is not going to sleep.
static BOOLEAN HVNET_NeedsPowerUpAfterIdle(PVOID Context, NTSTATUS Status)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    UNREFERENCED_PARAMETER(Status);
    return (BOOLEAN)!(ReadUCharAcquire(&ext->LowPower) || ReadUCharAcquire(&ext->Removing) ||
                      HVUSB_DeviceState(ext) == PowerDeviceD0);
}

// A sleep that came while the device was down for idle is told once the device is back.
static VOID HVNET_ResumedFromIdle(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    if (ReadUCharAcquire(&ext->LowPower)) {
        HVUSB_NotifyDevicePower(ext, PowerDeviceD3);
    }
}

static BOOLEAN HVNET_IsIdleActivity(PVOID Context, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Context);
    return (BOOLEAN)(Irp == NULL || HVUSB_IsWakingRequest(Irp, NULL));
}

static BOOLEAN HVNET_WakeIfSuspended(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IdleExt(Context);

    if (!ReadUCharAcquire(&ext->IdlePowerDown)) {
        return FALSE;
    }
    KeSetEvent(&ext->DispatchEvents[HvusbDispatchWake], IO_NO_INCREMENT, FALSE);
    return TRUE;
}

static const HVUSB_IDLE_POLICY kNetIdlePolicy = {
    NULL,                           // every condition is read under the power lock
    HVNET_IdleSeconds,
    HVNET_SystemMayIdle,
    HVNET_IdleSubmitRefusal,
    HVNET_IdlePublishRefusal,
    HVNET_IdleHold,
    HVNET_IdleUnhold,
    HVNET_IdlePresent,
    HVNET_MayEnterIdle,
    NULL,                           // a request out may always be claimed
    NULL,                           // nothing takes a request back behind a lowering
    NULL,                           // no wait-wake to arm
    HVNET_IdleLowered,
    HVNET_IdleDeviceState,
    HVNET_NeedsPowerUpAfterIdle,
    HVNET_ResumedFromIdle,
    NULL,                           // the published request is cancelled
    HVNET_IsIdleActivity,
    HVNET_WakeIfSuspended,
};

VOID HVNET_InitIdle(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_IDLE_EVENTS events = {&Ext->IntEvents[HvusbIntSubmitIdle], &Ext->IntEvents[HvusbIntHoldIdle],
                                &Ext->IntEvents[HvusbIntReleaseIdle], &Ext->IntEvents[HvusbIntIdleQueued], NULL};

    HVUSB_InitIdleCore(&Ext->Usb, &kNetIdlePolicy, &events);
}

//
// The interrupt thread's idle work
//

// PASSIVE_LEVEL, once the interrupt thread has ended: the idle requests that came back are finished here.
VOID HVUSB_DrainIdleCompletions(PHVNET_DEVICE_EXTENSION Ext)
{
    PDEVICE_OBJECT device;
    PIRP irp;
    PHVUSB_IDLE_REQUEST block;

    while (HVUSB_TakeIdleCompletion(&Ext->Usb.Power, &device, &irp, &block)) {
        HVUSB_ResumeFromIdle(device, irp, block);
    }
}

// Interrupt thread: a completion never runs while the idle callback is lowering the device.
VOID HVUSB_OnIdleEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Index)
{
    switch (Index) {
    case HvusbIntSubmitIdle:
        if (Ext->LastIdleSubmit == STATUS_DELETE_PENDING ||
            ReadAcquire(&Ext->RecentStatus[HvusbRecentInterrupt]) == STATUS_NO_SUCH_DEVICE) {
            KeClearEvent(&Ext->IntEvents[HvusbIntSubmitIdle]);
        } else {
            Ext->LastIdleSubmit = HVUSB_SubmitIdleRequest(&Ext->Usb);
        }
        break;
    case HvusbIntHoldIdle:
        Ext->IdleCompletionHeld = TRUE;
        break;
    case HvusbIntIdleQueued:
        if (Ext->IdleCompletionHeld) {
            Ext->IdleCompletionDeferred = TRUE;
        } else {
            HVUSB_ProcessIdleCompletion(&Ext->Usb);
        }
        break;
    case HvusbIntReleaseIdle:
        if (Ext->IdleCompletionDeferred) {
            Ext->IdleCompletionDeferred = FALSE;
            HVUSB_ProcessIdleCompletion(&Ext->Usb);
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
