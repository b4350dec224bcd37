// The control device's entry for CREATE, CLOSE, CLEANUP and DEVICE_CONTROL, and the dispatch table the
// filter routes into.
#include "mpioc.h"
#include "hcp_client.h"

HV_CONTROL_DISPATCH gMpiocDispatchTable[HVUSB_MAJOR_FUNCTIONS] = {
    MPIOCDispatch,   // IRP_MJ_CREATE
    NULL,            // IRP_MJ_CREATE_NAMED_PIPE
    MPIOCDispatch,   // IRP_MJ_CLOSE
    MPIOCRead,       // IRP_MJ_READ
    MPIOCWrite,      // IRP_MJ_WRITE
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    MPIOCDispatch,   // IRP_MJ_DEVICE_CONTROL
    NULL, NULL, NULL,
    MPIOCDispatch,   // IRP_MJ_CLEANUP
};

static BOOLEAN MPIOCAdapterServes(PMP_ADAPTER adapter)
{
    LONG flags = ReadNoFence(&adapter->Flags);
    return (BOOLEAN)((flags & MP_FLAG_INITIALISED) != 0 && (flags & MP_FLAGS_DEAD) == 0);
}

// Under the client-list lock: the open of a service node. TRUE when the caller starts its write thread.
static NTSTATUS MPIOCOpenServiceLocked(PMPIOC_CLIENT client, PFILE_OBJECT file, PBOOLEAN start)
{
    *start = FALSE;
    if (!client->InUse || client->Releasing != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (client->OpenCount != 1) {
        return STATUS_DEVICE_BUSY;
    }
    client->Closing = 0;
    client->Unopened = 0;   // the node is its handle's now
    if (client->ClientId != 0) {
        file->FsContext = MPIOCFileContextOf(client);
        client->OpenClientId = client->ClientId;
        *start = TRUE;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCCreate(PMPIOC_CLIENT client, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    BOOLEAN start = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    NdisAcquireSpinLock(gMp.UserClientLock);
    InterlockedIncrement(&client->OpenCount);
    if (!MPIOCAdapterServes(client->Adapter)) {
        status = STATUS_UNSUCCESSFUL;
    } else if (client->Kind == MPIOC_KIND_SERVICE) {
        status = MPIOCOpenServiceLocked(client, file, &start);
    } else {
        file->FsContext = MPIOCFileContextOf(client);
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    if (start) {
        status = MPIOCStartClientThread(client);
        if (!NT_SUCCESS(status)) {
            NdisAcquireSpinLock(gMp.UserClientLock);
            file->FsContext = NULL;
            client->OpenClientId = 0;
            NdisReleaseSpinLock(gMp.UserClientLock);
        }
    }
    if (!NT_SUCCESS(status)) {
        NdisAcquireSpinLock(gMp.UserClientLock);
        InterlockedDecrement(&client->OpenCount);
        NdisReleaseSpinLock(gMp.UserClientLock);
    }
    return status;
}

// Gives the node's client id back, stops its thread and empties its lists.
static void MPIOCCloseService(PMPIOC_CLIENT client)
{
    UCHAR service = 0;
    if (MPIOCClientIdOf(client, &service) != 0) {
        HCP_CtlReleaseClientId(client->Adapter, service, client);
    }
    NdisAcquireSpinLock(gMp.UserClientLock);
    client->InUse = 0;
    client->ClientId = 0;
    NdisReleaseSpinLock(gMp.UserClientLock);
    MPIOCStopClientThread(client);
    MPIOCPurgeClient(client, 1);
}

// Completes the CLOSE and drops the binding's reference; a closed service node that the device still has is
// removed at once (taken off the list while the reference still keeps it).
static void MPIOCClose(PMPIOC_CLIENT client, PIRP irp)
{
    BOOLEAN remove = FALSE;
    if (client->Kind == MPIOC_KIND_SERVICE) {
        MPIOCCloseService(client);
    }
    MPIOCCancelNotify(client);
    NdisAcquireSpinLock(gMp.UserClientLock);
    if (client->OpenCount > 0) {
        InterlockedDecrement(&client->OpenCount);
    }
    if (client->Kind == MPIOC_KIND_SERVICE && client->OpenCount == 0 && !ReadNoFence(&client->Gone) &&
        !client->Removing) {
        MPIOCDetachLocked(client);
        remove = TRUE;
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    MPIOCDereference(client);
    if (remove) {
        MPIOCRemoveDetached(client);
    }
}

static NTSTATUS MPIOCCleanup(PMPIOC_CLIENT client)
{
    MPIOCCancelNotify(client);
    if (client->Kind == MPIOC_KIND_SERVICE) {
        MPIOCPurgeClient(client, 0);
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Completes the request unless a wait-notify was pended (STATUS_PENDING).
NTSTATUS MPIOCDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PMPIOC_CLIENT client = NULL;
    NTSTATUS status = MPIOCBindRequest(device, irp, &client);
    irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status) && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE) {
        status = STATUS_SUCCESS;   // a handle whose client is gone closes as on an orphan, touching nothing
    } else if (NT_SUCCESS(status) && ReadNoFence(&client->Gone) && !MPIOCAllowedWhenGone(irp)) {
        status = STATUS_UNSUCCESSFUL;
    } else if (NT_SUCCESS(status)) {
        switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
            status = MPIOCCreate(client, irp);
            break;
        case IRP_MJ_CLOSE:
            MPIOCClose(client, irp);   // completes and drops the reference itself
            return STATUS_SUCCESS;
        case IRP_MJ_CLEANUP:
            status = MPIOCCleanup(client);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            status = MPIOCDeviceControl(client, irp);
            break;
        default:
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    if (client != NULL) {
        MPIOCDereference(client);
    }
    return status;
}
