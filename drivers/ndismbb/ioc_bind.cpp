// Binding of every request on the control device to its client: the service number from the file name, the
// matching rules of the main node and the service nodes, and the lookups by service and client id.
#include "mpioc.h"

// The service number of the file name: 0 for the main node; FALSE when the name is not "\<decimal>".
static BOOLEAN MPIOCServiceNumber(PFILE_OBJECT file, PULONG number)
{
    char text[MPIOC_NAME_SIZE];
    ANSI_STRING ansi;
    *number = 0;
    if (file == NULL || file->FileName.Length == 0) {
        return TRUE;
    }
    ansi.Buffer = text;
    ansi.Length = 0;
    ansi.MaximumLength = sizeof(text) - 1;
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &file->FileName, FALSE))) {
        return FALSE;
    }
    text[ansi.Length] = '\0';
    return (BOOLEAN)(ansi.Length > 1 && NT_SUCCESS(RtlCharToInteger(text + 1, 10, number)));
}

// A CREATE binds the main client (first on its device's list) or an allocated node nobody opened; every later
// request binds only the record its file was opened on, named by the record's serial, which is never reused.
// So a handle kept across an unplug and replug, on the control device taken over and with its client id handed
// out again, binds nothing: it is refused, and its close touches no one's node.
BOOLEAN MPIOCMatchClient(PMPIOC_CLIENT client, PIRP irp, ULONG service)
{
    PIO_STACK_LOCATION stack = irp != NULL ? IoGetCurrentIrpStackLocation(irp) : NULL;
    PFILE_OBJECT file = stack != NULL ? stack->FileObject : NULL;
    if (client == NULL || file == NULL) {
        return FALSE;
    }
    if (stack->MajorFunction != IRP_MJ_CREATE) {
        return (BOOLEAN)(file->FsContext != NULL && file->FsContext == MPIOCFileContextOf(client));
    }
    if (service == 0) {
        return TRUE;
    }
    // Only the process that allocated the node may open it.
    return (BOOLEAN)(client->Kind == MPIOC_KIND_SERVICE && service == client->ServiceType && client->ClientId != 0 &&
                     client->OpenClientId == 0 && file->FsContext == NULL &&
                     client->AllocatorProcess == IoGetRequestorProcessId(irp));
}

PVOID MPIOCFileContextOf(PMPIOC_CLIENT client) { return (PVOID)(ULONG_PTR)client->Serial; }

NTSTATUS MPIOCBindRequest(PDEVICE_OBJECT device, PIRP irp, PMPIOC_CLIENT* out)
{
    ULONG service = 0;
    PMPIOC_CLIENT found = NULL;
    *out = NULL;
    if (!MPIOCServiceNumber(IoGetCurrentIrpStackLocation(irp)->FileObject, &service)) {
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(gMp.UserClientLock);
    for (PLIST_ENTRY e = gMp.UserClients.Flink; found == NULL && e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Registration.ControlDevice == device && MPIOCMatchClient(client, irp, service)) {
            found = client;
            MPIOCReference(found);   // before the lock goes, so that no removal frees it under the request
        }
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    *out = found;
    return found != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

PMPIOC_CLIENT MPIOCFindClient(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, PMPIOC_CLIENT previous)
{
    PLIST_ENTRY start = previous != NULL ? previous->Link.Flink : gMp.UserClients.Flink;
    for (PLIST_ENTRY e = start; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Adapter != adapter || client->Kind != MPIOC_KIND_SERVICE || client->ServiceType != service ||
            client->ClientId == 0) {
            continue;
        }
        if (previous != NULL || clientId == HCP_BROADCAST_CLIENT_ID || client->ClientId == clientId) {
            return client;
        }
    }
    return NULL;
}

BOOLEAN MPIOCAllowedWhenGone(PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    return (BOOLEAN)(major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP);
}
