// Power requests of a port: the pre-check and queue position, system and device query and set paths, the
// device state chosen for each system state, the record of driver-issued device requests, power-down and the
// power-up work item, and the WDM-level probe.
#include "hvusb_power.h"

#define HVUSB_RESUME_WAIT_100NS     (-60LL * 10 * 1000 * 1000)

ULONG gLastSystemPowerState = PowerSystemWorking;
ULONG gLastDevicePowerState = PowerDeviceD0;
UCHAR gSystemSleeping;

// The state a power request carries, read as a number and bounded to the enumeration (a state past it is
// served as the deepest one the map does not hold).
static SYSTEM_POWER_STATE HVUSB_SystemStateOf(PIO_STACK_LOCATION Stack)
{
    ULONG raw;

    RtlCopyMemory(&raw, &Stack->Parameters.Power.State, sizeof(raw));
    return raw <= PowerSystemMaximum ? (SYSTEM_POWER_STATE)raw : PowerSystemMaximum;
}

static DEVICE_POWER_STATE HVUSB_DeviceStateOf(PIO_STACK_LOCATION Stack)
{
    ULONG raw;

    RtlCopyMemory(&raw, &Stack->Parameters.Power.State, sizeof(raw));
    return raw <= PowerDeviceMaximum ? (DEVICE_POWER_STATE)raw : PowerDeviceMaximum;
}

// Finishes a power request the port holds: next power IRP, completion, reference back.
static VOID HVUSB_FinishPowerIrp(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, NTSTATUS Status)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    HVUSB_UnholdPort(Port, Irp);
}

// Any IRQL up to DISPATCH_LEVEL, before the remove lock is taken. A port that is not present and started (a
// surprise removal, or the error limit declared the device gone) passes every power request down untouched:
// the system's sleep and wake must not fail because one device went.
BOOLEAN HVUSB_PowerPreCheck(PIRP Irp, PHVUSB_DEVICE_EXTENSION Port, NTSTATUS* Status)
{
    PDEVICE_OBJECT lower;

    if (HVUSB_PresentAndStarted(Port)) {
        return FALSE;
    }
    PoStartNextPowerIrp(Irp);
    lower = HVUSB_PowerLower(Port, Irp);
    if (lower == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        *Status = STATUS_DELETE_PENDING;
        return TRUE;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    *Status = PoCallDriver(lower, Irp);
    return TRUE;
}

//
// Dispatch on the dispatch thread (PASSIVE_LEVEL), the request's remove-lock reference held
//

static VOID HVUSB_PassDownWith(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, PIO_COMPLETION_ROUTINE Routine)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);

    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Port, TRUE, TRUE, TRUE);
    PoCallDriver(lower, Irp);
}

static VOID HVUSB_PassDownUntouched(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);

    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    PoCallDriver(lower, Irp);
    HVUSB_UnholdPort(Port, Irp);
}

static VOID HVUSB_SetSystemPower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, SYSTEM_POWER_STATE State)
{
    // The sleep flag goes up before the disarm, so that no idle submission starts while it runs.
    if (State >= PowerSystemSleeping3) {
        HVUSB_SetSystemSleeping(Port, 1);
    }
    HVUSB_NoteSystemPowerState(Port, State);
    HVUSB_PutUlong(&gLastSystemPowerState, State);
    HVUSB_PassDownWith(Port, Irp, HVUSB_SystemPowerIrpDone);
}

static VOID HVUSB_QueryPower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status;
    PIO_COMPLETION_ROUTINE routine;

    if (Stack->Parameters.Power.Type == SystemPowerState) {
        status = HVUSB_QuerySystemPower(Port, HVUSB_SystemStateOf(Stack));
        routine = HVUSB_SystemPowerIrpDone;
    } else {
        status = HVUSB_QueryDevicePower(Port, HVUSB_DeviceStateOf(Stack));
        routine = HVUSB_DevicePowerDownDone;
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 2, "power query refused: 0x%08X", (unsigned)status);
        HVUSB_FinishPowerIrp(Port, Irp, status);
        return;
    }
    HVUSB_PassDownWith(Port, Irp, routine);
}

VOID HVUSB_DispatchPower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    BOOLEAN known = Stack->Parameters.Power.Type == SystemPowerState || Stack->Parameters.Power.Type == DevicePowerState;

    if (Stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);
        HVUSB_HandleWaitWakeIrp(Port, Irp);
        PoCallDriver(lower, Irp);
    } else if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == SystemPowerState) {
        HVUSB_SetSystemPower(Port, Irp, HVUSB_SystemStateOf(Stack));
    } else if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == DevicePowerState) {
        PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);
        HVUSB_PutUlong(&gLastDevicePowerState, HVUSB_DeviceStateOf(Stack));
        HVUSB_SetDevicePower(Port, Irp, HVUSB_DeviceStateOf(Stack));
        PoCallDriver(lower, Irp);
    } else if (Stack->MinorFunction == IRP_MN_QUERY_POWER && known) {
        HVUSB_QueryPower(Port, Irp, Stack);
    } else {
        HVUSB_PassDownUntouched(Port, Irp);
    }
}

//
// Queries and the note of a system set-power
//

// An open port with power management off refuses every system sleep.
NTSTATUS HVUSB_QuerySystemPower(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    if (HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 && HVUSB_PortState(Port).PortOpen) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Port->RemoteWakeCapable == 1 && (ULONG)State > Port->WaitWakeSetting) {
        HVUSB_CancelWaitWake(Port, 3);
    }
    return (State >= PowerSystemWorking && State <= PowerSystemShutdown) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS HVUSB_QueryDevicePower(PHVUSB_DEVICE_EXTENSION Port, DEVICE_POWER_STATE State)
{
    if (HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 && HVUSB_PortState(Port).PortOpen) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Port->RemoteWakeCapable == 1 && State > Port->Capabilities.DeviceWake) {
        HVUSB_CancelWaitWake(Port, 4);
    }
    return (State >= PowerDeviceD0 && State <= PowerDeviceD3) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS HVUSB_NoteSystemPowerState(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    HVUSB_PutUlong(&Port->SystemPowerState, State);
    if (Port->RemoteWakeCapable != 1) {
        return STATUS_SUCCESS;
    }
    if ((ULONG)State > Port->WaitWakeSetting) {
        HVUSB_DisarmForSystemSleep(Port, State);
    } else if (State > PowerSystemWorking) {
        HVUSB_ArmWaitWake(Port, 5);
    }
    return STATUS_SUCCESS;
}

//
// System requests: completion by the lower drivers, then the device request that serves them
//

// Up to DISPATCH_LEVEL.
NTSTATUS HVUSB_SystemPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        PoStartNextPowerIrp(Irp);
        HVUSB_UnholdPort(port, Irp);
        return STATUS_SUCCESS;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && HVUSB_SystemStateOf(stack) <= PowerSystemWorking) {
        HVUSB_SetSystemSleeping(port, 0);
    }
    HVUSB_RequestDevicePowerForSystem(port, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The device state for a system state; a state outside the capability map is served as D3.
static DEVICE_POWER_STATE HVUSB_DeviceStateFor(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    DEVICE_POWER_STATE state = PowerDeviceD3;

    if ((ULONG)State < PowerSystemMaximum) {
        state = Port->Capabilities.DeviceState[State];
    }
    if (State == PowerSystemWorking) {
        state = PowerDeviceD0;
    }
    return state;
}

static VOID HVUSB_CompleteSystemIrp(PHVUSB_DEVICE_EXTENSION Port, PIRP SystemIrp, NTSTATUS Status)
{
    HVUSB_FinishPowerIrp(Port, SystemIrp, Status);
}

// Up to DISPATCH_LEVEL. Completes the system request at once, or leaves it to the device request's callback.
NTSTATUS HVUSB_RequestDevicePowerForSystem(PHVUSB_DEVICE_EXTENSION Port, PIRP SystemIrp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(SystemIrp);
    SYSTEM_POWER_STATE system = HVUSB_SystemStateOf(stack);
    UCHAR minor = stack->MinorFunction;
    POWER_STATE device;
    ULONG index = (ULONG)(InterlockedIncrement((volatile LONG*)&Port->PowerContextIndex) - 1) % HVUSB_POWER_CONTEXT_COUNT;
    PHVUSB_POWER_CONTEXT context = &Port->PowerContexts[index];
    PHVUSB_POWER_REQUEST_RECORD record;
    BOOLEAN waits = TRUE;
    NTSTATUS status;

    device.DeviceState = HVUSB_DeviceStateFor(Port, system);
    if (Port->WdmLevel >= 3 && minor == IRP_MN_SET_POWER && system == PowerSystemWorking) {
        waits = FALSE;                          // S0 completes without waiting for the device's D0
    }
    context->Port = Port;
    context->SystemIrp = waits ? SystemIrp : NULL;
    if (!HVUSB_HoldPort(Port, context)) {
        HVUSB_CompleteSystemIrp(Port, SystemIrp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    record = HVUSB_RecordPowerRequest(Port, device.DeviceState, context);
    if (record == NULL) {
        if (system >= PowerSystemSleeping3) {
            HVUSB_SetSystemSleeping(Port, 1);
        }
        HVUSB_UnholdPort(Port, context);
        HVUSB_CompleteSystemIrp(Port, SystemIrp, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    status = HVUSB_PowerRecordRequest(record, Port->PhysicalDeviceObject, minor, HVUSB_DevicePowerForSystemDone);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "device power request for S%u failed: 0x%08X", (unsigned)system, (unsigned)status);
        HVUSB_UnholdPort(Port, context);
        HVUSB_CompleteSystemIrp(Port, SystemIrp, STATUS_SUCCESS);
    } else if (!waits) {
        // The context's hold stays until the device request's callback, which still uses the port.
        HVUSB_CompleteSystemIrp(Port, SystemIrp, STATUS_SUCCESS);
    }
    return STATUS_SUCCESS;
}

VOID HVUSB_DevicePowerForSystemDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVUSB_POWER_CONTEXT context = (PHVUSB_POWER_CONTEXT)HVUSB_PowerRecordDone(Context);
    PHVUSB_DEVICE_EXTENSION port = context->Port;
    PIRP systemIrp = context->SystemIrp;
    PIO_STACK_LOCATION stack;

    if (systemIrp != NULL) {
        stack = IoGetCurrentIrpStackLocation(systemIrp);
        if (NT_SUCCESS(IoStatus->Status) && stack->MinorFunction == IRP_MN_QUERY_POWER &&
            HVUSB_SystemStateOf(stack) >= PowerSystemSleeping3) {
            HVUSB_SetSystemSleeping(port, 1);
        }
        HVUSB_CompleteSystemIrp(port, systemIrp, IoStatus->Status);
    }
    HVUSB_UnholdPort(port, context);
}

//
// Device requests
//

NTSTATUS HVUSB_SetDevicePower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, DEVICE_POWER_STATE State)
{
    if (State != PowerDeviceD0) {
        return HVUSB_SetDevicePowerDown(Port, Irp, State);
    }
    if (HVUSB_GetUlong(&Port->DevicePowerState) > PowerDeviceD0) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, HVUSB_DevicePowerUpDone, Port, TRUE, TRUE, TRUE);
        return STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    HVUSB_UnholdPort(Port, Irp);
    return STATUS_SUCCESS;
}

// Stops the data path when the device leaves D0. The reader's transfers are cancelled by the stop; what they
// had received stays in their records for the reads after the return to D0, as after any pause.
NTSTATUS HVUSB_SetDevicePowerDown(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, DEVICE_POWER_STATE State)
{
    if (HVUSB_GetUlong(&Port->DevicePowerState) == PowerDeviceD0 && State >= PowerDeviceD1 && State <= PowerDeviceD3) {
        HVUSB_PutByte(&Port->Suspended, 1);
        if (HVUSB_PresentAndStarted(Port)) {
            HVUSB_StopDataPath(Port);
        }
    }
    HVUSB_PutUlong(&Port->DevicePowerState, State);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HVUSB_DevicePowerDownDone, Port, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL: a device query, or a set-power to a low state.
NTSTATUS HVUSB_DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        HVUSB_PutUlong(&port->DevicePowerState, HVUSB_DeviceStateOf(stack));
        PoSetPowerState(DeviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_UnholdPort(port, Irp);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL: the passive-level part of a power-up goes to a work item.
NTSTATUS HVUSB_DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)Context;

    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && HVUSB_QueuePowerUpWork(port, Irp) == STATUS_PENDING) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_UnholdPort(port, Irp);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_QueuePowerUpWork(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    return HVUSB_QueuePowerUpWorkItem(Port->PortDeviceObject, Port, Irp, HVUSB_PowerUpWorkItem, HVUSB_POOL_TAG);
}

// PASSIVE_LEVEL. Completes the D0 request after the port's threads are back.
VOID HVUSB_PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PHVUSB_POWER_UP_WORK work = (PHVUSB_POWER_UP_WORK)Context;
    PHVUSB_DEVICE_EXTENSION port = (PHVUSB_DEVICE_EXTENSION)work->Extension;
    PIRP irp = work->Irp;
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;

    HVUSB_PutUlong(&port->DevicePowerState, PowerDeviceD0);
    HVUSB_PutByte(&port->Suspended, 0);
    PoSetPowerState(port->PortDeviceObject, DevicePowerState, state);
    HVUSB_ResumeDeviceThreads(port);
    // Back in D0 the device is no longer idle: an idle request still at the bus is taken back.
    HVUSB_CancelIdleIrp(port);
    HVUSB_FreePowerUpWork(work);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    HVUSB_NoteActivity(port, 0, 0, 18);
    HVUSB_UnholdPort(port, irp);
}

// PASSIVE_LEVEL: the dispatch thread resumes the pipes, then the held requests run.
VOID HVUSB_ResumeDeviceThreads(PHVUSB_DEVICE_EXTENSION Port)
{
    PHVUSB_THREAD_SLOT slot;
    LARGE_INTEGER timeout;

    if (Port->ThreadSlot < 0) {
        return;
    }
    slot = &gSlotTable[Port->ThreadSlot];
    timeout.QuadPart = HVUSB_RESUME_WAIT_100NS;
    KeClearEvent(&slot->ResumeAckEvent);
    KeSetEvent(&slot->ResumeEvent, IO_NO_INCREMENT, FALSE);
    if (KeWaitForSingleObject(&slot->ResumeAckEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        HVUSB_Trace(Port, 1, "resume not acknowledged within 60 s");
    }
    KeSetEvent(&Port->ReadEvents[HVUSB_READ_START_READING], IO_NO_INCREMENT, FALSE);
    HVUSB_KickWriter(&Port->Writer);
    KeSetEvent(&slot->IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
}

//
// Record of driver-issued device requests (WaitLock)
//

PHVUSB_POWER_REQUEST_RECORD HVUSB_RecordPowerRequest(PHVUSB_DEVICE_EXTENSION Port, DEVICE_POWER_STATE State,
                                                     PVOID Context)
{
    return HVUSB_PowerRecordAdd(&Port->Power, HVUSB_GetUlong(&Port->DevicePowerState), State, Context);
}

//
// Capabilities and WDM level
//

VOID HVUSB_FixPowerCapabilities(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_FixCapabilityMap(&Port->Capabilities);
}

typedef struct _HVUSB_WDM_PROBE {
    UCHAR Major;
    UCHAR Minor;
    USHORT Level;
} HVUSB_WDM_PROBE;

static const HVUSB_WDM_PROBE kWdmProbes[] = {{6, 0x00, 3}, {1, 0x20, 2}, {1, 0x10, 1}};

VOID HVUSB_ProbeWdmVersion(PHVUSB_DEVICE_EXTENSION Port)
{
    Port->WdmLevel = 0;
    for (ULONG i = 0; i < sizeof(kWdmProbes) / sizeof(kWdmProbes[0]); i++) {
        if (IoIsWdmVersionAvailable(kWdmProbes[i].Major, kWdmProbes[i].Minor)) {
            Port->WdmLevel = kWdmProbes[i].Level;
            break;
        }
    }
}
