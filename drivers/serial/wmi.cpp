// WMI power-management control of a port: the GUID_POWER_DEVICE_ENABLE data block (one byte, one instance
// named after the PDO) through the WMI library, and the switch that turns selective suspend on and off.
#include <wmilib.h>

#include "hvusb_power.h"

static const GUID kGuidPowerDeviceEnable = {0x827C0A6F, 0xFEB0, 0x11D0, {0xBD, 0x26, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

// A block's position in this array is the GuidIndex the library passes to the callbacks, so
// kGuidPowerDeviceEnable has to stay at HVUSB_WMI_POWER_ENABLE_INDEX, and a further block needs an
// index of its own. The 1 is its instance count.
static WMIGUIDREGINFO kWmiGuids[] = {{&kGuidPowerDeviceEnable, 1, 0}};

#define HVUSB_WMI_POWER_ENABLE_INDEX 0

// HVUSB_WmiContext casts the extension's storage to a WMILIB_CONTEXT, and HVUSB_WmiRegister zeroes
// that many bytes, which in a smaller field would run over its neighbours. The null pointer is
// only an operand of sizeof and is not evaluated.
static_assert(sizeof(WMILIB_CONTEXT) <= sizeof(((PHVSER_PORT_EXTENSION)0)->WmiLibContext),
              "the extension keeps the WMI library context");

static PWMILIB_CONTEXT HVUSB_WmiContext(PHVSER_PORT_EXTENSION Port)
{
    return (PWMILIB_CONTEXT)(PVOID)Port->WmiLibContext;
}

static BOOLEAN HVUSB_WmiReportsPdo(PHVSER_PORT_EXTENSION Port)
{
    USHORT flags = HVUSB_Flags(Port);

    // Both bits must be set: with HVUSB_PNP_PRESENT alone the masked value differs from the mask
    // and the result is FALSE.
    return (flags & (HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED)) == (HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED) &&
           Port->CurrentProxy != NULL;
}

// On the interrupt thread at its start and at every resume of the interrupt pipe; registers once.
VOID HVUSB_WmiRegister(PHVSER_PORT_EXTENSION Port)
{
    PWMILIB_CONTEXT context = HVUSB_WmiContext(Port);
    BOOLEAN registered;
    NTSTATUS status;
    KIRQL irql;

    if (!HVUSB_WmiReportsPdo(Port)) {
        return;
    }
    // Test and set under one hold of WaitLock, so of two callers only one sees 0 and goes on to
    // register. The lock is dropped before IoWMIRegistrationControl, which needs PASSIVE_LEVEL.
    KeAcquireSpinLock(&Port->WaitLock, &irql);
    registered = Port->WmiRegistered == 1;
    Port->WmiRegistered = 1;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (registered) {
        return;
    }
    RtlZeroMemory(context, sizeof(*context));
    context->GuidCount = sizeof(kWmiGuids) / sizeof(kWmiGuids[0]);
    context->GuidList = kWmiGuids;
    context->QueryWmiRegInfo = HVUSB_QueryWmiRegInfo;
    context->QueryWmiDataBlock = HVUSB_QueryWmiDataBlock;
    context->SetWmiDataBlock = HVUSB_SetWmiDataBlock;
    context->SetWmiDataItem = HVUSB_SetWmiDataItem;
    // The context and the flag must be set by now: registering makes WMI query the driver for its
    // blocks, and that IRP reaches HVUSB_QueryWmiRegInfo only through HVUSB_DispatchSystemControl,
    // which turns it away while WmiRegistered is 0.
    status = IoWMIRegistrationControl(Port->Usb.Self, WMIREG_ACTION_REGISTER);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "WMI registration failed: 0x%08X", (unsigned)status);
    }
}

// IRP_MN_REMOVE_DEVICE.
VOID HVUSB_WmiDeregister(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN registered;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    // The old value decides, so a second removal, or one without a registration before it, skips
    // the deregistration. With the flag back at 0 a later HVUSB_WmiRegister can register again.
    registered = Port->WmiRegistered == 1;
    Port->WmiRegistered = 0;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (registered) {
        IoWMIRegistrationControl(Port->Usb.Self, WMIREG_ACTION_DEREGISTER);
    }
}

// PASSIVE_LEVEL, the remove lock held. STATUS_NOT_SUPPORTED: not for this block, the caller passes it down.
NTSTATUS HVUSB_DispatchSystemControl(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;

    if (HVUSB_GetByte(&Port->WmiRegistered) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // The library decodes the minor function and calls back into the HVUSB_ functions of the
    // context; disposition says who still owns the IRP.
    WmiSystemControl(HVUSB_WmiContext(Port), Port->Usb.Self, Irp, &disposition);
    switch (disposition) {
    // A callback or the library has completed the IRP already, so it must not be touched here.
    case IrpProcessed:
        return STATUS_SUCCESS;
    // The library has filled in the status but left the completion to the driver.
    case IrpNotCompleted:
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    // IrpForward and IrpNotWmi end here: the IRP is still uncompleted and the caller passes it
    // down.
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS HVUSB_QueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                               PUNICODE_STRING* RegistryPath, PUNICODE_STRING MofResourceName, PDEVICE_OBJECT* Pdo)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(DeviceObject);

    *RegFlags = 0;
    *Pdo = NULL;
    // Checked again because this query runs apart from HVUSB_WmiRegister and the port's state may
    // have changed. With the PDO flag, WMI derives the instance name from the PDO, so InstanceName
    // is left alone.
    if (HVUSB_WmiReportsPdo(port)) {
        *RegFlags = WMIREG_FLAG_INSTANCE_PDO;
        *Pdo = port->Usb.Pdo;
    }
    *RegistryPath = &gServicePath;
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_QueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                 ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(DeviceObject);
    NTSTATUS status = STATUS_WMI_GUID_NOT_FOUND;

    if (GuidIndex == HVUSB_WMI_POWER_ENABLE_INDEX) {
        // With BufferAvail 0 this status stands, and the 1 given to WmiCompleteRequest below tells
        // the library how many bytes are needed.
        status = STATUS_BUFFER_TOO_SMALL;
        if (BufferAvail >= 1 && Buffer != NULL) {
            Buffer[0] = HVUSB_GetByte(&port->PowerManagementEnabled);
            InstanceLengthArray[0] = 1;
            status = STATUS_SUCCESS;
        }
    }
    // This completes the IRP, so nothing may use it afterwards.
    return WmiCompleteRequest(DeviceObject, Irp, status, 1, IO_NO_INCREMENT);
}

// Shared by the block and the item setter. The block is a single byte, so both take the new value
// from Buffer[0]; the callers complete the IRP with the status returned here.
static NTSTATUS HVUSB_SetPowerEnableBlock(PDEVICE_OBJECT DeviceObject, ULONG GuidIndex, ULONG BufferSize,
                                          PUCHAR Buffer)
{
    if (GuidIndex != HVUSB_WMI_POWER_ENABLE_INDEX) {
        return STATUS_WMI_GUID_NOT_FOUND;
    }
    if (BufferSize < 1 || Buffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return HVUSB_SetPowerManagementEnabled(HVUSB_Port(DeviceObject), Buffer[0]);
}

NTSTATUS HVUSB_SetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG BufferSize, PUCHAR Buffer)
{
    NTSTATUS status = HVUSB_SetPowerEnableBlock(DeviceObject, GuidIndex, BufferSize, Buffer);

    return WmiCompleteRequest(DeviceObject, Irp, status, 1, IO_NO_INCREMENT);
}

NTSTATUS HVUSB_SetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                              ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer)
{
    NTSTATUS status = HVUSB_SetPowerEnableBlock(DeviceObject, GuidIndex, BufferSize, Buffer);

    return WmiCompleteRequest(DeviceObject, Irp, status, 0, IO_NO_INCREMENT);
}

// PASSIVE_LEVEL. 1 turns selective suspend on, 0 off; the choice is stored only when it changes.
NTSTATUS HVUSB_SetPowerManagementEnabled(PHVSER_PORT_EXTENSION Port, UCHAR Value)
{
    UCHAR current = HVUSB_GetByte(&Port->PowerManagementEnabled);

    // Only a real change acts: 1 over a stored 0, or 0 over a stored 1. Setting 1 when 1 is
    // stored, or passing another value such as 2, matches neither branch, stores nothing and still
    // returns STATUS_SUCCESS.
    if (Value == 1 && current == 0) {
        HVUSB_PutByte(&Port->PowerManagementEnabled, 1);
        HVUSB_NoteActivity(&Port->Usb, 0, 0, 20);
        HVUSB_WritePowerManagementEnabled(Port, 0, 1);
    } else if (Value == 0 && current == 1) {
        HVUSB_PutByte(&Port->PowerManagementEnabled, 0);
        HVUSB_CancelIdleTimer(&Port->Usb, 0, 1, 20);
        HVUSB_WritePowerManagementEnabled(Port, 0, 0);
    }
    return STATUS_SUCCESS;
}
