// The wait-notify request: one per client, pended until the device goes (value 1) or the client's handle is
// cleaned up or closed, or the request is cancelled.
#include "mpioc.h"

#define MPIOC_NOTIFY_SIZE sizeof(ULONG)

void MPIOCSetNotifyResult(PIRP irp, ULONG value)
{
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &value, MPIOC_NOTIFY_SIZE);
    irp->IoStatus.Information = MPIOC_NOTIFY_SIZE;
}

static void MPIOCNotifyCancel(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PMPIOC_CLIENT client = (PMPIOC_CLIENT)irp->Tail.Overlay.DriverContext[0];
    KeAcquireSpinLock(&client->QueueLock, &irql);
    if (client->NotifyIrp == irp) {
        client->NotifyIrp = NULL;
    }
    MPIOCQueueFinishedLocked(client, irp, STATUS_CANCELLED, 0);
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCKickCompletions(client);
}

// PASSIVE_LEVEL. STATUS_PENDING when the request is kept (it holds its own in-flight reference).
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
    if (client->NotifyIrp != NULL) {
        MPIOCSetNotifyResult(irp, MPIOC_NOTIFY_ALREADY_PENDING);
        status = STATUS_UNSUCCESSFUL;
    } else if (client->Purged) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        IoMarkIrpPending(irp);
        MPIOCReference(client);
        irp->Tail.Overlay.DriverContext[0] = client;
        IoSetCancelRoutine(irp, MPIOCNotifyCancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
            MPIOCQueueFinishedLocked(client, irp, STATUS_CANCELLED, 0);
        } else {
            client->NotifyIrp = irp;
        }
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (status == STATUS_PENDING) {
        MPIOCKickCompletions(client);
    }
    return status;
}

// Caller holds the queue lock. Takes the notify request for finishing; NULL when there is none or its
// cancel routine has it.
static PIRP MPIOCTakeNotifyLocked(PMPIOC_CLIENT client)
{
    PIRP irp = client->NotifyIrp;
    if (irp == NULL || IoSetCancelRoutine(irp, NULL) == NULL) {
        return NULL;
    }
    client->NotifyIrp = NULL;
    return irp;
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
