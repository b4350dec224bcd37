// The wait-notify request: one per client, pended until the device goes (value 1) or the client's handle is
// cleaned up or closed, or the request is cancelled.
#include "mpioc.h"

#define MPIOC_NOTIFY_SIZE sizeof(ULONG)

void MPIOCSetNotifyResult(PIRP irp, ULONG value)
{
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &value, MPIOC_NOTIFY_SIZE);
    irp->IoStatus.Information = MPIOC_NOTIFY_SIZE;
}

// PASSIVE_LEVEL. STATUS_PENDING when the request is kept (it holds its own in-flight reference) in the
// client's notify queue, which holds at most one; a cancel ends it through the queue's cancelled sink.
NTSTATUS MPIOCWaitNotify(PMPIOC_CLIENT client, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;
    if (irp->AssociatedIrp.SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < MPIOC_NOTIFY_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&client->QueueLock, &irql);
    if (HVUSB_IrpQueueDepth(&client->NotifyQueue) != 0) {   // one being cancelled still counts
        MPIOCSetNotifyResult(irp, MPIOC_NOTIFY_ALREADY_PENDING);
        status = STATUS_UNSUCCESSFUL;
    } else if (client->Purged) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        MPIOCReference(client);
        if (HVUSB_IrpQueueInsert(&client->NotifyQueue, irp, FALSE) != STATUS_PENDING) {
            IoMarkIrpPending(irp);   // cancelled already: it ends through the completion list all the same
            MPIOCQueueFinishedLocked(client, irp, STATUS_CANCELLED, 0);
        }
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (status == STATUS_PENDING) {
        MPIOCKickCompletions(client);
    }
    return status;
}

// Caller holds the queue lock. Takes the notify request for finishing; NULL when there is none or its
// cancel has it.
static PIRP MPIOCTakeNotifyLocked(PMPIOC_CLIENT client)
{
    return HVUSB_IrpQueueTakeFirst(&client->NotifyQueue, NULL, NULL);
}

void MPIOCSignalDeviceGoneLocked(PMPIOC_CLIENT client)
{
    PIRP irp = MPIOCTakeNotifyLocked(client);
    if (irp != NULL) {
        MPIOCSetNotifyResult(irp, MPIOC_NOTIFY_DEVICE_GONE);
        MPIOCQueueFinishedLocked(client, irp, STATUS_SUCCESS, MPIOC_NOTIFY_SIZE);
    }
}

void MPIOCCancelNotify(PMPIOC_CLIENT client)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    PIRP irp = MPIOCTakeNotifyLocked(client);
    if (irp != NULL) {
        MPIOCQueueFinishedLocked(client, irp, STATUS_CANCELLED, 0);
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (irp != NULL) {
        MPIOCKickCompletions(client);
    }
}
