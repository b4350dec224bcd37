// The two requests a client can leave pending on a port, WAIT_ON_MASK and the notify request: their
// completion when the port goes or is cleaned up, and their cancel routines. Whoever takes the request's
// cancel routine owns the request; completion always goes through WaitCompletionList.
#include "hvusb.h"

// WaitLock held. Takes *Slot when its cancel routine can still be taken; the caller then owns the request.
static PIRP HVSER_TakePended(PIRP* Slot)
{
    PIRP irp = *Slot;

    if (irp == NULL) {
        return NULL;
    }
    *Slot = NULL;
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        return NULL;                            // its cancel routine runs and completes it
    }
    return irp;
}

// Completes the request held in *Slot with Status (and the 32-bit Value when HasValue). Any IRQL up to
// DISPATCH_LEVEL.
static VOID HVSER_FinishPended(PHVUSB_DEVICE_EXTENSION Port, PIRP* Slot, NTSTATUS Status, BOOLEAN HasValue,
                               ULONG Value)
{
    KIRQL irql;
    PIRP irp;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    irp = HVSER_TakePended(Slot);
    if (irp != NULL) {
        irp->IoStatus.Information = 0;
        if (HasValue && irp->AssociatedIrp.SystemBuffer != NULL &&
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONG)) {
            *(PULONG)irp->AssociatedIrp.SystemBuffer = Value;
            irp->IoStatus.Information = sizeof(ULONG);
        }
        irp->IoStatus.Status = Status;
        InsertTailList(&Port->WaitCompletionList, &irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
    if (irp == NULL) {
        HVUSB_Trace(Port, 4, "pended request left to its cancel routine");
    }
}

VOID HVSER_NotifyDeviceGone(PHVUSB_DEVICE_EXTENSION Port)
{
    HVSER_FinishPended(Port, &Port->NotifyIrp, STATUS_SUCCESS, TRUE, HVSER_NOTIFY_DEVICE_GONE);
}

NTSTATUS HVSER_CancelNotifyIrp(PDEVICE_OBJECT PortDevice)
{
    HVSER_FinishPended(HVUSB_Port(PortDevice), &HVUSB_Port(PortDevice)->NotifyIrp, STATUS_CANCELLED, FALSE, 0);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_CancelWaitOnMaskIrp(PDEVICE_OBJECT PortDevice)
{
    HVSER_FinishPended(HVUSB_Port(PortDevice), &HVUSB_Port(PortDevice)->WaitOnMaskIrp, STATUS_CANCELLED, FALSE,
                       0);
    return STATUS_SUCCESS;
}

// Cancel routine body: the routine owns Irp. Clears the slot only while it still names this request.
static VOID HVSER_CancelPended(PDEVICE_OBJECT DeviceObject, PIRP Irp, SIZE_T SlotOffset)
{
    PDEVICE_OBJECT portDevice = HVSER_FindPortDevice(DeviceObject, KeGetCurrentIrql());
    PHVUSB_DEVICE_EXTENSION port;
    PIRP* slot;
    KIRQL irql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    if (portDevice == NULL) {
        // The port is gone; nothing is left to hand the request to.
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    port = HVUSB_Port(portDevice);
    slot = (PIRP*)((PUCHAR)port + SlotOffset);
    KeAcquireSpinLock(&port->WaitLock, &irql);
    IoSetCancelRoutine(Irp, NULL);
    if (*slot == Irp) {
        *slot = NULL;
    }
    InsertTailList(&port->WaitCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeSetEvent(&port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&port->WaitLock, irql);
}

VOID HVSER_NotifyCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    HVSER_CancelPended(DeviceObject, Irp, offsetof(HVUSB_DEVICE_EXTENSION, NotifyIrp));
}

VOID HVSER_WaitOnMaskCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    HVSER_CancelPended(DeviceObject, Irp, offsetof(HVUSB_DEVICE_EXTENSION, WaitOnMaskIrp));
}
