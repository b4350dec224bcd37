// STAND-INS, NOT THE DRIVER: the device-core routines that later work brings (USB start and configuration,
// the USB request layer, the private control interface, power, selective suspend and wait-wake, WMI). Each
// records its call and returns the result a test scripted (hvusb_doubles.h); where the device core relies
// on a state change, the stand-in makes only that change. Remove an entry when its real routine lands.
#include "hvusb_doubles.h"

HVUSB_DOUBLES gHvDoubles = { {}, {}, HVUSB_PORT_DATA, {}, {}, 0 };

ULONG gLastSystemPowerState = PowerSystemWorking;
ULONG gLastDevicePowerState = PowerDeviceD0;
UCHAR gSystemSleeping;

VOID HVUSB_ResetDoubles(VOID)
{
    for (ULONG i = 0; i < HVDBL_COUNT; i++) {
        __atomic_store_n(&gHvDoubles.Calls[i], 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&gHvDoubles.Result[i], STATUS_SUCCESS, __ATOMIC_SEQ_CST);
        __atomic_store_n(&gHvDoubles.Gate[i], (PKEVENT)NULL, __ATOMIC_SEQ_CST);
    }
    for (ULONG i = 0; i < 64; i++) {
        __atomic_store_n(&gHvDoubles.Order[i], 0, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&gHvDoubles.OrderCount, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gHvDoubles.StartPortType, HVUSB_PORT_DATA, __ATOMIC_SEQ_CST);
}

//
// Private control interface
//

VOID HVUSB_RegisterControlInterface(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_RegisterControlInterface);
}

VOID HVUSB_UnregisterControlInterface(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_UnregisterControlInterface);
}

BOOLEAN HVUSB_CompareCountedNames(PCUNICODE_STRING A, PCUNICODE_STRING B)
{
    return RtlEqualUnicodeString(A, B, FALSE);
}

BOOLEAN HVUSB_ControlFileOp(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    return FALSE;
}

NTSTATUS HVUSB_ControlWaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    return HVUSB_DoubleCall(HVDBL_ControlWaitNotify);
}

NTSTATUS HVUSB_CancelControlNotify(PDEVICE_OBJECT PortDevice)
{
    return STATUS_SUCCESS;
}

VOID HVUSB_ControlNotifyCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
}

//
// Power requests and device power states
//

BOOLEAN HVUSB_PowerPreCheck(PIRP Irp, PHVUSB_DEVICE_EXTENSION Port, NTSTATUS* Status)
{
    if (HVUSB_DoubleCall(HVDBL_PowerPreCheck) == 0) {
        return FALSE;
    }
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = STATUS_DELETE_PENDING;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    *Status = STATUS_DELETE_PENDING;
    return TRUE;
}

// Owns the request: completes it with the scripted status and gives back its reference.
VOID HVUSB_DispatchPower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status = HVUSB_DoubleCall(HVDBL_DispatchPower);

    HVUSB_DoubleGate(HVDBL_DispatchPower);
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Port->RemoveLock, Irp);
    InterlockedDecrement(&Port->IrpRefCount);
}

NTSTATUS HVUSB_QuerySystemPower(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_QueryDevicePower(PHVUSB_DEVICE_EXTENSION Port, DEVICE_POWER_STATE State)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_NoteSystemPowerState(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_SetDevicePower(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, DEVICE_POWER_STATE State)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_SetDevicePowerDown(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, DEVICE_POWER_STATE State)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_SystemPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_RequestDevicePowerForSystem(PHVUSB_DEVICE_EXTENSION Port, PIRP SystemIrp)
{
    return STATUS_SUCCESS;
}

VOID HVUSB_DevicePowerForSystemDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
}

NTSTATUS HVUSB_QueuePowerUpWork(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    return STATUS_INSUFFICIENT_RESOURCES;
}

VOID HVUSB_PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
}

VOID HVUSB_ResumeDeviceThreads(PHVUSB_DEVICE_EXTENSION Port)
{
}

// No power request is recorded: the device stays in D0 here.
PHVUSB_POWER_REQUEST_RECORD HVUSB_RecordPowerRequest(PHVUSB_DEVICE_EXTENSION Port, DEVICE_POWER_STATE State)
{
    HVUSB_DoubleCall(HVDBL_RecordPowerRequest);
    return NULL;
}

VOID HVUSB_DropPowerRequest(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_DropPowerRequest);
}

VOID HVUSB_FixPowerCapabilities(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_FixPowerCapabilities);
}

VOID HVUSB_ProbeWdmVersion(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_ProbeWdmVersion);
    Port->WdmLevel = 3;
}

//
// Selective suspend and wait-wake (callable at DISPATCH_LEVEL, as the real ones)
//

VOID HVUSB_NoteActivity(PHVUSB_DEVICE_EXTENSION Port, UCHAR ClearBits, UCHAR OnlyIfExpired, ULONG Reason)
{
    HVUSB_DoubleCall(HVDBL_NoteActivity);
}

VOID HVUSB_CancelIdleTimer(PHVUSB_DEVICE_EXTENSION Port, UCHAR BusyBits, UCHAR CancelIdleRequest, ULONG Reason)
{
    HVUSB_DoubleCall(HVDBL_CancelIdleTimer);
}

BOOLEAN HVUSB_ResumeOnActivity(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp, UCHAR BusyBits, ULONG Reason)
{
    return HVUSB_DoubleCall(HVDBL_ResumeOnActivity) != 0;
}

VOID HVUSB_IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
}

NTSTATUS HVUSB_SubmitIdleRequest(PHVUSB_DEVICE_EXTENSION Port)
{
    KeClearEvent(&Port->IdleSubmitEvent);
    return HVUSB_DoubleCall(HVDBL_SubmitIdleRequest);
}

VOID HVUSB_IdleCallback(PVOID Context)
{
}

VOID HVUSB_EnterIdlePower(PHVUSB_DEVICE_EXTENSION Port)
{
}

VOID HVUSB_IdlePowerDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
}

NTSTATUS HVUSB_IdleRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID HVUSB_ProcessIdleCompletion(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_ProcessIdleCompletion);
}

NTSTATUS HVUSB_ResumeFromIdle(PDEVICE_OBJECT DeviceObject, PIRP IdleIrp, PVOID CallbackInfo)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID HVUSB_ResumeFromIdleDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
}

VOID HVUSB_CancelIdleRequest(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    HVUSB_DoubleCall(HVDBL_CancelIdleRequest);
}

NTSTATUS HVUSB_HandleWaitWakeIrp(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS HVUSB_WaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    return STATUS_SUCCESS;
}

VOID HVUSB_ArmWaitWake(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
}

VOID HVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                        PIO_STATUS_BLOCK IoStatus)
{
}

VOID HVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                           PIO_STATUS_BLOCK IoStatus)
{
}

VOID HVUSB_CancelWaitWake(PHVUSB_DEVICE_EXTENSION Port, ULONG Reason)
{
    HVUSB_DoubleCall(HVDBL_CancelWaitWake);
}

NTSTATUS HVUSB_SetWaitWakeEnabled(PHVUSB_DEVICE_EXTENSION Port, UCHAR Value)
{
    HVUSB_DoubleCall(HVDBL_SetWaitWakeEnabled);
    Port->WaitWakeEnabled = Value;
    return STATUS_SUCCESS;
}

VOID HVUSB_DisarmForSystemSleep(PHVUSB_DEVICE_EXTENSION Port, SYSTEM_POWER_STATE State)
{
}

//
// WMI power-management control
//

VOID HVUSB_WmiRegister(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_WmiRegister);
}

VOID HVUSB_WmiDeregister(PHVUSB_DEVICE_EXTENSION Port)
{
    HVUSB_DoubleCall(HVDBL_WmiDeregister);
    HVUSB_DoubleGate(HVDBL_WmiDeregister);
}

// Not for this block: the request handler passes it down.
NTSTATUS HVUSB_DispatchSystemControl(PHVUSB_DEVICE_EXTENSION Port, PIRP Irp)
{
    HVUSB_DoubleCall(HVDBL_DispatchSystemControl);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS HVUSB_SetPowerManagementEnabled(PHVUSB_DEVICE_EXTENSION Port, UCHAR Value)
{
    Port->PowerManagementEnabled = Value;
    return STATUS_SUCCESS;
}
