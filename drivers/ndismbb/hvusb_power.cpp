// The transport's power requests: their path through the dispatch queue and down the stack, the device power
// changes they make, and the power state kept for selective suspend (hvusb_idle.cpp).
#include "hvusb_net.h"

#define HVUSB_IDLE_SECONDS 5

// A hold of the remove lock for driver-issued power work, counted as outstanding.
BOOLEAN HVUSB_HoldForPower(PHVUSB_DEVICE_EXTENSION Ext, PVOID Tag)
{
    if (!NT_SUCCESS(IoAcquireRemoveLock(Ext->RemoveLock, Tag))) {
        return FALSE;
    }
    InterlockedIncrement(&Ext->PowerOutstanding);
    return TRUE;
}

VOID HVUSB_UnholdForPower(PHVUSB_DEVICE_EXTENSION Ext, PVOID Tag)
{
    InterlockedDecrement(&Ext->PowerOutstanding);
    IoReleaseRemoveLock(Ext->RemoveLock, Tag);
}

ULONG HVUSB_DeviceState(PHVUSB_DEVICE_EXTENSION Ext) { return (ULONG)ReadAcquire(&Ext->DevicePowerState); }

VOID HVUSB_InitPowerState(PHVUSB_DEVICE_EXTENSION Ext)
{
    KeInitializeSpinLock(&Ext->PowerLock);
    HVUSB_InitPowerCore(&Ext->Power, &Ext->PowerLock, Ext->RemoveLock, &Ext->IdleTimerRefs, HVUSB_IdleTimerDpc, Ext);
    HVNET_InitIdle(Ext);
    Ext->IdleSeconds = HVUSB_IDLE_SECONDS;
    Ext->IdleDevicePowerState = PowerDeviceD2;
    Ext->LastIdleSubmit = STATUS_SUCCESS;
}

VOID HVUSB_FreePowerState(PHVUSB_DEVICE_EXTENSION Ext)
{
    KIRQL irql = HVUSB_LockPower(&Ext->Power);

    HVUSB_StopIdleTimerLocked(&Ext->Power);
    HVUSB_UnlockPower(&Ext->Power, irql);
    HVUSB_FreePowerCore(&Ext->Power);
}

VOID HVUSB_FixPowerCapabilities(PHVUSB_DEVICE_EXTENSION Ext)
{
    HVUSB_FixCapabilityMap(&Ext->Capabilities);
}

//
// Power requests through the dispatch queue and down the stack
//

static BOOLEAN HVUSB_IsPowerIrp(PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    return (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER);
}

// A power request waits behind the power requests already queued and ahead of every other request.
NTSTATUS HVUSB_QueuePowerIrpFirst(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp)
{
    return HVUSB_IrpQueueInsertBehind(&Ext->DispatchQueue, Irp, HVUSB_IsPowerIrp, NULL);
}

BOOLEAN HVUSB_ClaimPowerIrp(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (Device == NULL || stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState) {
        return FALSE;
    }
    // Matched by the IRP itself: a set-power for the same state from the power policy owner (NDIS at a
    // system resume) is not ours even while our own request for that state is out.
    return HVUSB_PowerRecordClaim(&HVUSB_Ext(Device)->Power, Irp, stack->Parameters.Power.State.DeviceState);
}

// Working to shutdown are served; any other value is refused.
NTSTATUS HVUSB_QuerySystemPower(PHVUSB_DEVICE_EXTENSION Ext, ULONG State)
{
    UNREFERENCED_PARAMETER(Ext);
    return (State >= PowerSystemWorking && State <= PowerSystemShutdown) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// Ends a power request the transport holds: next power IRP, completion, reference back.
static VOID HVUSB_FinishPowerIrp(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    HVUSB_ReleaseRequest(Ext, HvusbKindControl, Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Up to DISPATCH_LEVEL: a device power-down or query passed down has finished.
static NTSTATUS HVUSB_DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        WriteRelease(&ext->DevicePowerState, (LONG)stack->Parameters.Power.State.DeviceState);
        PoSetPowerState(ext->Self, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleaseRequest(ext, HvusbKindControl, Irp);
    return STATUS_SUCCESS;
}

// Leaving D0 halts I/O and tells the miniport; a change between low states only records the new one.
static NTSTATUS HVUSB_SetDevicePowerDown(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, ULONG State)
{
    if (HVUSB_DeviceState(Ext) == PowerDeviceD0 && State > PowerDeviceD0) {
        WriteUCharRelease(&Ext->PoweredDown, 1);
        if (HVUSB_PresentAndStarted(Ext)) {
            HVUSB_StopForDevicePowerDown(Ext, State);
        }
    } else {
        HVUSB_NetTrace(Ext, 4, "device power D%u to D%u: nothing to halt", HVUSB_DeviceState(Ext) - 1, State - 1);
    }
    WriteRelease(&Ext->DevicePowerState, (LONG)State);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HVUSB_DevicePowerDownDone, Ext, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, in the work item: D0 is handed to the layer's power entry, which resumes I/O through the
// dispatch thread and tells the miniport.
static VOID HVUSB_ResumeDeviceThreads(PHVUSB_DEVICE_EXTENSION Ext)
{
    HVUSB_SetDevicePowerState(Ext->Self, PowerDeviceD0);
}

static VOID HVUSB_PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PHVUSB_POWER_UP_WORK work = (PHVUSB_POWER_UP_WORK)Context;
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)work->Extension;
    PIRP irp = work->Irp;
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;

    UNREFERENCED_PARAMETER(DeviceObject);
    WriteRelease(&ext->DevicePowerState, PowerDeviceD0);
    PoSetPowerState(ext->Self, DevicePowerState, state);
    HVUSB_ResumeDeviceThreads(ext);
    HVUSB_FreePowerUpWork(work);
    PoStartNextPowerIrp(irp);
    HVUSB_NoteActivity(ext, 0, FALSE);
    HVUSB_ReleaseRequest(ext, HvusbKindControl, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static NTSTATUS HVUSB_QueuePowerUpWork(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp)
{
    // The pseudo device is no object of the I/O manager: the work item belongs to the miniport's device.
    return HVUSB_QueuePowerUpWorkItem(Ext->MiniportFdo != NULL ? Ext->MiniportFdo : Ext->Pdo, Ext, Irp,
                                      HVUSB_PowerUpWorkItem, HVUSB_TAG_BUFFER);
}

// Up to DISPATCH_LEVEL: the passive-level part of a power-up goes to a work item.
static NTSTATUS HVUSB_DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;

    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && HVUSB_QueuePowerUpWork(ext, Irp) == STATUS_PENDING) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleaseRequest(ext, HvusbKindControl, Irp);
    return STATUS_SUCCESS;
}

// Prepares a device SET_POWER for the lower device; the caller passes it down.
static NTSTATUS HVUSB_SetDevicePower(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, ULONG State)
{
    if (State != PowerDeviceD0) {
        return HVUSB_SetDevicePowerDown(Ext, Irp, State);
    }
    if (HVUSB_DeviceState(Ext) > PowerDeviceD0) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, HVUSB_DevicePowerUpDone, Ext, TRUE, TRUE, TRUE);
        return STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    HVUSB_ReleaseRequest(Ext, HvusbKindControl, Irp);
    return STATUS_SUCCESS;
}

static VOID HVUSB_PassDownWith(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp, PIO_COMPLETION_ROUTINE Routine)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Ext, TRUE, TRUE, TRUE);
    PoCallDriver(Ext->LowerDeviceObject, Irp);
}

// The system's completion: only the next power IRP and the reference (no wait-wake, no device request here).
static NTSTATUS HVUSB_SystemPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleaseRequest((PHVUSB_DEVICE_EXTENSION)Context, HvusbKindControl, Irp);
    return STATUS_SUCCESS;
}

static VOID HVUSB_NoteSystemPowerState(PHVUSB_DEVICE_EXTENSION Ext, ULONG State)
{
    WriteRelease(&Ext->SystemPowerState, (LONG)State);
}

VOID HVUSB_DispatchPower(PHVUSB_DEVICE_EXTENSION Ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState;
    const BOOLEAN device = stack->Parameters.Power.Type == DevicePowerState;
    NTSTATUS status;

    if (stack->MinorFunction == IRP_MN_SET_POWER && system) {
        HVUSB_NoteSystemPowerState(Ext, (ULONG)stack->Parameters.Power.State.SystemState);
        HVUSB_PassDownWith(Ext, Irp, HVUSB_SystemPowerIrpDone);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER && device) {
        HVUSB_SetDevicePower(Ext, Irp, (ULONG)stack->Parameters.Power.State.DeviceState);
        PoCallDriver(Ext->LowerDeviceObject, Irp);
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && (system || device)) {
        status = system ? HVUSB_QuerySystemPower(Ext, (ULONG)stack->Parameters.Power.State.SystemState)
                        : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) {
            HVUSB_FinishPowerIrp(Ext, Irp, status);
            return;
        }
        HVUSB_PassDownWith(Ext, Irp, system ? HVUSB_SystemPowerIrpDone : HVUSB_DevicePowerDownDone);
    } else {
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        PoCallDriver(Ext->LowerDeviceObject, Irp);
        HVUSB_ReleaseRequest(Ext, HvusbKindControl, Irp);
    }
}
