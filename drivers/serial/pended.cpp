// The two requests a client can leave pending on a port, WAIT_ON_MASK and the notify request: each is held
// in a queue of at most one under WaitLock (irpqueue.h), so whoever takes it from that queue owns it and a
// cancel hands it to WaitCompletionList; completion always goes through that list.
#include "hvusb.h"

// No lock held: a pended request cancelled, unlinked from its queue, ends through the wait completion list.
static VOID HVSER_EndCancelledWait(PVOID Owner, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Owner;

    HVUSB_QueueForCompletion(port, &port->WaitCompletionList, &port->WaitLock, &port->WaitListEvent, Irp);
}

// The cancel hooks of the three pended requests.
static VOID HVSER_WaitOnMaskCancelRoutine(PVOID Owner, PIRP Irp) { HVSER_EndCancelledWait(Owner, Irp); }
static VOID HVSER_NotifyCancelRoutine(PVOID Owner, PIRP Irp) { HVSER_EndCancelledWait(Owner, Irp); }
static VOID HVUSB_ControlNotifyCancelRoutine(PVOID Owner, PIRP Irp) { HVSER_EndCancelledWait(Owner, Irp); }

VOID HVSER_InitPendedQueues(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_InitIrpQueue(&Port->WaitOnMaskQueue, &Port->WaitLock, HVSER_WaitOnMaskCancelRoutine, Port);
    HVUSB_InitIrpQueue(&Port->NotifyQueue, &Port->WaitLock, HVSER_NotifyCancelRoutine, Port);
    HVUSB_InitIrpQueue(&Port->ControlNotifyQueue, &Port->WaitLock, HVUSB_ControlNotifyCancelRoutine, Port);
}

// WaitLock held. Keeps Irp in Queue; a cancel that came first is honoured by handing the request, marked
// pending, to WaitCompletionList. STATUS_PENDING either way.
NTSTATUS HVSER_KeepPended(PHVSER_PORT_EXTENSION Port, PHVUSB_IRP_QUEUE Queue, PIRP Irp)
{
    if (HVUSB_IrpQueueInsertLocked(Queue, Irp) != STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        InsertTailList(&Port->WaitCompletionList, &Irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_PENDING;
}

// Completes the request held in Queue with Status (and the 32-bit Value when HasValue). Any IRQL up to
// DISPATCH_LEVEL.
static VOID HVSER_FinishPended(PHVSER_PORT_EXTENSION Port, PHVUSB_IRP_QUEUE Queue, NTSTATUS Status,
                               BOOLEAN HasValue, ULONG Value)
{
    KIRQL irql;
    PIRP irp;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    irp = HVUSB_IrpQueueTakeFirstLocked(Queue, NULL, NULL);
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

VOID HVSER_NotifyDeviceGone(PHVSER_PORT_EXTENSION Port)
{
    HVSER_FinishPended(Port, &Port->NotifyQueue, STATUS_SUCCESS, TRUE, HVSER_NOTIFY_DEVICE_GONE);
}

NTSTATUS HVSER_CancelNotifyIrp(PDEVICE_OBJECT PortDevice)
{
    HVSER_FinishPended(HVUSB_Port(PortDevice), &HVUSB_Port(PortDevice)->NotifyQueue, STATUS_CANCELLED, FALSE, 0);
    return STATUS_SUCCESS;
}

// The handle goes: its wait ends, and the line changes recorded for it are owed to no later handle.
NTSTATUS HVSER_CancelWaitOnMaskIrp(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    HVSER_FinishPended(port, &port->WaitOnMaskQueue, STATUS_CANCELLED, FALSE, 0);
    KeAcquireSpinLock(&port->WaitLock, &irql);
    port->LineEvents = 0;
    KeReleaseSpinLock(&port->WaitLock, irql);
    return STATUS_SUCCESS;
}
