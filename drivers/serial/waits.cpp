// The two pended waits of a port: IOCTL_SERIAL_WAIT_ON_MASK (completed by a serial event that meets the
// wait mask, by a new wait mask, by close or by its cancel) and the private wait-notify request (completed
// when the device is declared gone, or cancelled at close). Both are kept under the wait lock.
#include "hvusb.h"

NTSTATUS HVSER_WaitOnMask(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    HVUSB_PORT_STATE state = HVUSB_PortState(port);
    NTSTATUS status;
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (port->DeviceRemoving || state.Deleting) {
        return STATUS_DELETE_PENDING;
    }
    if (!HVUSB_StateStarted(state) && !state.PortOpen && HVUSB_ResidentSetting() == 0) {
        return STATUS_DELETE_PENDING;
    }
    if (state.PnpFlags & HVUSB_PNP_FRESH_OPEN) {
        HVSER_ProcessPendingUartState(PortDevice, TRUE);
    }
    if (out < sizeof(ULONG) || SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&port->WaitLock, &irql);
    if (HVUSB_IrpQueueDepth(&port->WaitOnMaskQueue) != 0 || port->WaitMask == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = HVSER_KeepPended(port, &port->WaitOnMaskQueue, Irp);
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return status;
}

NTSTATUS HVSER_WaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    HVUSB_PORT_STATE state = HVUSB_PortState(port);
    NTSTATUS status;
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (!HVUSB_StateStarted(state) || port->DeviceRemoving || state.Deleting) {
        return STATUS_UNSUCCESSFUL;
    }
    if (out < sizeof(ULONG) || SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&port->WaitLock, &irql);
    if (HVUSB_IrpQueueDepth(&port->NotifyQueue) != 0) {
        *(PULONG)SystemBuffer = HVSER_NOTIFY_ALREADY_PENDING;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_UNSUCCESSFUL;
    } else {
        status = HVSER_KeepPended(port, &port->NotifyQueue, Irp);
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return status;
}

// The wait mask changed: a pending wait completes with the mask 0.
VOID HVSER_CompleteWaitOnMask(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    PIRP irp;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    irp = HVUSB_IrpQueueTakeFirstLocked(&Port->WaitOnMaskQueue, NULL, NULL);
    if (irp != NULL) {
        *(PULONG)irp->AssociatedIrp.SystemBuffer = 0;
        irp->IoStatus.Information = sizeof(ULONG);
        irp->IoStatus.Status = STATUS_SUCCESS;
        InsertTailList(&Port->WaitCompletionList, &irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
}

