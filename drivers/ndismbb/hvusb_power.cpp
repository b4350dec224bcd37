// The transport's power requests: its steps of the layer's power-request path (usbpowerirp.cpp: queue
// position, halt and resume of I/O), the device requests it asked for itself, and the power state kept for
// selective suspend (hvusb_idle.cpp).
#include "hvusb_net.h"

#define HVUSB_IDLE_SECONDS 5

// A hold of the remove lock for driver-issued power work, counted as outstanding.
BOOLEAN HVUSB_HoldForPower(PHVNET_DEVICE_EXTENSION Ext, PVOID Tag)
{
    if (!NT_SUCCESS(IoAcquireRemoveLock(Ext->RemoveLock, Tag))) {
        return FALSE;
    }
    InterlockedIncrement(&Ext->PowerOutstanding);
    return TRUE;
}

VOID HVUSB_UnholdForPower(PHVNET_DEVICE_EXTENSION Ext, PVOID Tag)
{
    InterlockedDecrement(&Ext->PowerOutstanding);
    IoReleaseRemoveLock(Ext->RemoveLock, Tag);
}

ULONG HVUSB_DeviceState(PHVNET_DEVICE_EXTENSION Ext) { return ReadULongAcquire(&Ext->Usb.PowerIrps.DeviceState); }

VOID HVUSB_InitPowerState(PHVNET_DEVICE_EXTENSION Ext)
{
    KeInitializeSpinLock(&Ext->PowerLock);
    HVUSB_InitPowerCore(&Ext->Usb.Power, &Ext->PowerLock, Ext->RemoveLock, &Ext->IdleTimerRefs, HVUSB_IdleTimerDpc,
                        Ext);
    HVNET_InitIdle(Ext);
    Ext->IdleSeconds = HVUSB_IDLE_SECONDS;
    Ext->Usb.Idle.IdleDeviceState = PowerDeviceD2;
    Ext->LastIdleSubmit = STATUS_SUCCESS;
}

VOID HVUSB_FreePowerState(PHVNET_DEVICE_EXTENSION Ext)
{
    KIRQL irql = HVUSB_LockPower(&Ext->Usb.Power);

    const BOOLEAN stopped = HVUSB_StopIdleTimerLocked(&Ext->Usb.Power);
    HVUSB_UnlockPower(&Ext->Usb.Power, irql);
    if (!stopped) {
        // The timer fired as it was stopped, or was not set: a DPC of it may still be queued or running, and
        // it lives in the extension about to be freed.
        KeFlushQueuedDpcs();
    }
    HVUSB_FreePowerCore(&Ext->Usb.Power);
}

//
// Power requests through the dispatch queue, and the device requests the transport asked for itself
//

BOOLEAN HVUSB_ClaimPowerIrp(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (Device == NULL || stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState) {
        return FALSE;
    }
    // Matched by the IRP itself: a set-power for the same state from the power policy owner (NDIS at a
    // system resume) is not ours even while our own request for that state is out.
    return HVUSB_PowerRecordClaim(&HVUSB_Ext(Device)->Usb.Power, Irp, stack->Parameters.Power.State.DeviceState);
}

//
// The transport's steps of the layer's power-request path (HVUSB_DispatchPower and its completions,
// usbpowerirp.cpp). No wait-wake here, and a system request needs no device request of the transport's own.
//

static PHVNET_DEVICE_EXTENSION HVNET_PowerExt(PVOID Context) { return (PHVNET_DEVICE_EXTENSION)Context; }

// Up to DISPATCH_LEVEL.
static VOID HVNET_ReleasePowerIrp(PVOID Context, PIRP Irp)
{
    HVUSB_ReleaseRequest(HVNET_PowerExt(Context), HvusbKindControl, Irp);
}

// Dispatch thread: leaving D0 halts I/O and tells the miniport.
static VOID HVNET_HaltForPowerDown(PVOID Context, DEVICE_POWER_STATE State)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_PowerExt(Context);

    WriteUCharRelease(&ext->PoweredDown, 1);
    if (HVNET_PresentAndStarted(ext)) {
        HVUSB_StopForDevicePowerDown(ext, State);
    }
}

// The pseudo device is no object of the I/O manager: the work item belongs to the miniport's device.
static PDEVICE_OBJECT HVNET_PowerWorkOwner(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_PowerExt(Context);

    return ext->MiniportFdo != NULL ? ext->MiniportFdo : ext->Usb.Pdo;
}

// PASSIVE_LEVEL, in the work item: D0 is handed to the layer's power entry, which resumes I/O through the
// dispatch thread and tells the miniport.
static VOID HVNET_ReportD0ToLayer(PVOID Context)
{
    HVUSB_SetDevicePowerState(HVNET_PowerExt(Context)->Usb.Self, PowerDeviceD0);
}

static VOID HVNET_BusyAfterPowerUp(PVOID Context) { HVUSB_NoteActivity(&HVNET_PowerExt(Context)->Usb, 0, FALSE); }

extern const HVUSB_POWER_IRP_POLICY kHvnetPowerPolicy = {
    HVUSB_TAG_BUFFER,
    FALSE,                                      // a power-down is reported for the transport's own device
    NULL,                                       // down to the transport's lower device
    HVNET_ReleasePowerIrp,
    NULL,                                       // wait-wake is never armed here: passed down untouched
    NULL,
    NULL,
    NULL,                                       // a system request goes on up as it finished below
    NULL,                                       // working to shutdown are served, nothing else is looked at
    NULL,                                       // every device query passes down
    NULL,
    HVNET_HaltForPowerDown,
    HVNET_PowerWorkOwner,
    NULL,                                       // powered down stays until the dispatch thread resumes I/O
    HVNET_ReportD0ToLayer,
    HVNET_BusyAfterPowerUp,
};
