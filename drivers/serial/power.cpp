// Power requests of a port: the pre-check, the port's steps of the layer's power-request path
// (usbpowerirp.cpp: queue position, wait-wake, sleep flags, halt and resume of the data path), the device
// query, the device request a system request waits for, the record of driver-issued device requests, and the
// WDM-level probe.
#include "hvusb_power.h"

#define HVUSB_RESUME_WAIT_100NS     (-60LL * 10 * 1000 * 1000)

ULONG gLastSystemPowerState = PowerSystemWorking;
ULONG gLastDevicePowerState = PowerDeviceD0;
UCHAR gSystemSleeping;

// Any IRQL up to DISPATCH_LEVEL, before the remove lock is taken. A port that is not present and started (a
// surprise removal, or the error limit declared the device gone) passes every power request down untouched:
// the system's sleep and wake must not fail because one device went.
BOOLEAN HVUSB_PowerPreCheck(PIRP Irp, PHVSER_PORT_EXTENSION Port, NTSTATUS* Status)
{
    if (HVSER_PresentAndStarted(Port)) {
        return FALSE;
    }
    *Status = HVUSB_PassPowerDownUntouched(Irp, Port);
    return TRUE;
}

// Any IRQL up to DISPATCH_LEVEL, holding nothing of the port. A power request the port does not serve still
// reaches the bus driver below; it is ended here only when the stack it came on has no lower device.
NTSTATUS HVUSB_PassPowerDownUntouched(PIRP Irp, PHVSER_PORT_EXTENSION Port)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);

    PoStartNextPowerIrp(Irp);
    if (lower == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(lower, Irp);
}

//
// The port's steps of the power-request path (HVUSB_DispatchPower and its completions, usbpowerirp.cpp)
//

static PHVSER_PORT_EXTENSION HVSER_PowerPort(PVOID Context) { return (PHVSER_PORT_EXTENSION)Context; }

// Dispatch thread: the request goes down the stack it arrived on.
static PDEVICE_OBJECT HVSER_PowerLowerOf(PVOID Context, PIRP Irp) { return HVUSB_PowerLower(HVSER_PowerPort(Context), Irp); }

// Up to DISPATCH_LEVEL.
static VOID HVSER_UnholdPowerIrp(PVOID Context, PIRP Irp) { HVUSB_UnholdPort(HVSER_PowerPort(Context), Irp); }

// Dispatch thread: the wait-wake request keeps its hold until its own completion.
static VOID HVSER_PrepareWaitWake(PVOID Context, PIRP Irp) { HVUSB_HandleWaitWakeIrp(HVSER_PowerPort(Context), Irp); }

// Dispatch thread. The sleep flag goes up before the system state is noted (which disarms wait-wake), so
// that no idle submission starts while it runs.
static VOID HVSER_SystemSetArrived(PVOID Context, SYSTEM_POWER_STATE State)
{
    if (State >= PowerSystemSleeping3) {
        HVUSB_SetSystemSleeping(HVSER_PowerPort(Context), 1);
    }
    HVUSB_PutUlong(&gLastSystemPowerState, State);
}

// Dispatch thread: wait-wake follows the new system state where the device can wake the system.
static VOID HVSER_FollowSystemState(PVOID Context, SYSTEM_POWER_STATE State)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);

    if (port->RemoteWakeCapable != 1) {
        return;
    }
    if ((ULONG)State > port->WaitWakeSetting) {
        HVUSB_DisarmForSystemSleep(port, State);
    } else if (State > PowerSystemWorking) {
        HVUSB_ArmWaitWake(port, 5);
    }
}

// Dispatch thread. An open port with power management off refuses every system sleep.
static NTSTATUS HVSER_MayQuerySystem(PVOID Context, SYSTEM_POWER_STATE State)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);

    if (HVUSB_GetByte(&port->PowerManagementEnabled) == 0 && HVUSB_PortState(port).PortOpen) {
        return STATUS_UNSUCCESSFUL;
    }
    if (port->RemoteWakeCapable == 1 && (ULONG)State > port->WaitWakeSetting) {
        HVUSB_CancelWaitWake(port, 3);
    }
    return STATUS_SUCCESS;
}

// Dispatch thread.
static NTSTATUS HVSER_QueryDevice(PVOID Context, DEVICE_POWER_STATE State)
{
    return HVUSB_QueryDevicePower(HVSER_PowerPort(Context), State);
}

// Dispatch thread: the last device set-power any port saw.
static VOID HVSER_DeviceSetArrived(PVOID Context, DEVICE_POWER_STATE State)
{
    UNREFERENCED_PARAMETER(Context);
    HVUSB_PutUlong(&gLastDevicePowerState, State);
}

// Up to DISPATCH_LEVEL: a system request done below now waits for the device request that serves it.
static NTSTATUS HVSER_RequestDeviceForSystem(PVOID Context, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (stack->MinorFunction == IRP_MN_SET_POWER && HVUSB_SystemStateOf(stack) <= PowerSystemWorking) {
        HVUSB_SetSystemSleeping(port, 0);
    }
    HVUSB_RequestDevicePowerForSystem(port, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Dispatch thread: the data path stops when the device leaves D0. The reader's transfers are cancelled by
// the stop; what they had received stays in their records for the reads after the return to D0, as after
// any pause.
static VOID HVSER_StopForPowerDown(PVOID Context, DEVICE_POWER_STATE State)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);

    UNREFERENCED_PARAMETER(State);
    HVUSB_PutByte(&port->Suspended, 1);
    if (HVSER_PresentAndStarted(port)) {
        HVUSB_StopDataPath(port);
    }
}

// Power-up work item, PASSIVE_LEVEL.
static VOID HVSER_ClearSuspended(PVOID Context) { HVUSB_PutByte(&HVSER_PowerPort(Context)->Suspended, 0); }

// PASSIVE_LEVEL: the dispatch thread resumes the pipes, then the held requests run.
static VOID HVSER_ResumePortThreads(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);
    PHVUSB_THREAD_SLOT slot;
    LARGE_INTEGER timeout;

    if (port->ThreadSlot < 0) {
        return;
    }
    slot = &gSlotTable[port->ThreadSlot];
    timeout.QuadPart = HVUSB_RESUME_WAIT_100NS;
    KeClearEvent(&slot->ResumeAckEvent);
    KeSetEvent(&slot->ResumeEvent, IO_NO_INCREMENT, FALSE);
    if (KeWaitForSingleObject(&slot->ResumeAckEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        HVUSB_Trace(port, 1, "resume not acknowledged within 60 s");
    }
    KeSetEvent(&port->ReadEvents[HVUSB_READ_START_READING], IO_NO_INCREMENT, FALSE);
    HVUSB_KickWriter(&port->Writer);
    KeSetEvent(&slot->IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL. Back in D0 the device is no longer idle: an idle request still at the bus is taken back,
// and the idle timer starts again.
static VOID HVSER_BusyAfterPowerUp(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = HVSER_PowerPort(Context);

    HVUSB_CancelIdleIrp(port);
    HVUSB_NoteActivity(&port->Usb, 0, 0, 18);
}

extern const HVUSB_POWER_IRP_POLICY kHvserPowerPolicy = {
    HVUSB_POOL_TAG,
    TRUE,                                       // a power-down is reported for the port or its proxy
    HVSER_PowerLowerOf,
    HVSER_UnholdPowerIrp,
    HVSER_PrepareWaitWake,
    HVSER_SystemSetArrived,
    HVSER_FollowSystemState,
    HVSER_RequestDeviceForSystem,
    HVSER_MayQuerySystem,
    HVSER_QueryDevice,
    HVSER_DeviceSetArrived,
    HVSER_StopForPowerDown,
    NULL,                                       // the work item belongs to the port device
    HVSER_ClearSuspended,
    HVSER_ResumePortThreads,
    HVSER_BusyAfterPowerUp,
};

//
// Queries
//

NTSTATUS HVUSB_QueryDevicePower(PHVSER_PORT_EXTENSION Port, DEVICE_POWER_STATE State)
{
    if (HVUSB_GetByte(&Port->PowerManagementEnabled) == 0 && HVUSB_PortState(Port).PortOpen) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Port->RemoteWakeCapable == 1 && State > Port->Usb.PowerIrps.Capabilities.DeviceWake) {
        HVUSB_CancelWaitWake(Port, 4);
    }
    return (State >= PowerDeviceD0 && State <= PowerDeviceD3) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

//
// System requests: completion by the lower drivers, then the device request that serves them
//

// The device state for a system state; a state outside the capability map is served as D3.
static DEVICE_POWER_STATE HVUSB_DeviceStateFor(PHVSER_PORT_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    DEVICE_POWER_STATE state = PowerDeviceD3;

    if ((ULONG)State < PowerSystemMaximum) {
        state = Port->Usb.PowerIrps.Capabilities.DeviceState[State];
    }
    if (State == PowerSystemWorking) {
        state = PowerDeviceD0;
    }
    return state;
}

static VOID HVUSB_CompleteSystemIrp(PHVSER_PORT_EXTENSION Port, PIRP SystemIrp, NTSTATUS Status)
{
    HVUSB_FinishPowerIrp(&Port->Usb, SystemIrp, Status);
}

// Up to DISPATCH_LEVEL. Completes the system request at once, or leaves it to the device request's callback.
NTSTATUS HVUSB_RequestDevicePowerForSystem(PHVSER_PORT_EXTENSION Port, PIRP SystemIrp)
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
    status = HVUSB_PowerRecordRequest(record, Port->Usb.Pdo, minor, HVUSB_DevicePowerForSystemDone);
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
    PHVSER_PORT_EXTENSION port = context->Port;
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
// Record of driver-issued device requests (WaitLock)
//

PHVUSB_POWER_REQUEST_RECORD HVUSB_RecordPowerRequest(PHVSER_PORT_EXTENSION Port, DEVICE_POWER_STATE State,
                                                     PVOID Context)
{
    return HVUSB_PowerRecordAdd(&Port->Usb.Power, HVUSB_GetUlong(&Port->Usb.PowerIrps.DeviceState), State, Context);
}

//
// WDM level
//

typedef struct _HVUSB_WDM_PROBE {
    UCHAR Major;
    UCHAR Minor;
    USHORT Level;
} HVUSB_WDM_PROBE;

static const HVUSB_WDM_PROBE kWdmProbes[] = {{6, 0x00, 3}, {1, 0x20, 2}, {1, 0x10, 1}};

VOID HVUSB_ProbeWdmVersion(PHVSER_PORT_EXTENSION Port)
{
    Port->WdmLevel = 0;
    for (ULONG i = 0; i < sizeof(kWdmProbes) / sizeof(kWdmProbes[0]); i++) {
        if (IoIsWdmVersionAvailable(kWdmProbes[i].Major, kWdmProbes[i].Minor)) {
            Port->WdmLevel = kWdmProbes[i].Level;
            break;
        }
    }
}
