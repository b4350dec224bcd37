// Client records of the control device: creation, in-flight references, removal, device-gone handling and the
// hang tick's release of allocated nodes that nobody opened.
#include "mpioc.h"
#include "hcp_client.h"

static LONG gMpiocSerial;

static void MPIOCInitEvents(PMPIOC_CLIENT client)
{
    for (ULONG i = 0; i < MPIOC_CTL_EVENTS; i++) {
        KeInitializeEvent(&client->CtlEvents[i], NotificationEvent, FALSE);
    }
    for (ULONG i = 0; i < MpiocThreadEventCount; i++) {
        KeInitializeEvent(&client->ThreadEvents[i], NotificationEvent, FALSE);
    }
    KeInitializeEvent(&client->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&client->Exited, NotificationEvent, FALSE);
    KeInitializeEvent(&client->StopDone, NotificationEvent, FALSE);
    KeInitializeEvent(&client->Idle, NotificationEvent, TRUE);
}

NTSTATUS MPIOCCreateClient(PMPIOC_CLIENT* out, UCHAR kind, PMP_ADAPTER adapter,
                           const HV_CONTROL_DEVICE_REQUEST* registration, PCUNICODE_STRING linkName,
                           PCUNICODE_STRING deviceName, const char* name)
{
    *out = NULL;
    PMPIOC_CLIENT client = (PMPIOC_CLIENT)ExAllocatePoolZero(NonPagedPool, sizeof(MPIOC_CLIENT), MP_TAG_GENERAL);
    if (client == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    InitializeListHead(&client->ReceiveQueue);
    InitializeListHead(&client->CompletionList);
    KeInitializeSpinLock(&client->QueueLock);
    MPIOCInitQueues(client);
    KeInitializeSpinLock(&client->IdleLock);
    MPIOCInitEvents(client);
    client->Kind = kind;
    client->Adapter = adapter;
    client->Registration = *registration;
    client->LinkName = *linkName;
    client->DeviceName = *deviceName;
    client->ErrorLimit = MPIOC_ERROR_LIMIT;
    client->Serial = (ULONG)InterlockedIncrement(&gMpiocSerial);
    RtlStringCbCopyA(client->Name, sizeof(client->Name), name);
    client->InFlight = 1;   // the creator's, so that no removal frees the record under it
    KeClearEvent(&client->Idle);
    NdisAcquireSpinLock(gMp.UserClientLock);
    InsertTailList(&gMp.UserClients, &client->Link);
    NdisReleaseSpinLock(gMp.UserClientLock);
    *out = client;
    return STATUS_SUCCESS;
}

UCHAR MPIOCClientIdOf(PMPIOC_CLIENT client, PUCHAR service)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    UCHAR id = client->ClientId;
    if (service != NULL) {
        *service = client->ServiceType;
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    return id;
}

void MPIOCReference(PMPIOC_CLIENT client) { InterlockedIncrement(&client->InFlight); }

// The last dereference still signals the record after its decrement: it does both under the idle lock, so
// that a removal which saw the count at 0 frees the record only once that signal is done.
void MPIOCDereference(PMPIOC_CLIENT client)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->IdleLock, &irql);
    if (InterlockedDecrement(&client->InFlight) == 0) {
        KeSetEvent(&client->Idle, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&client->IdleLock, irql);
}

// PASSIVE_LEVEL. Returns once every request the client held or served is completed and its last dereference
// has left the record.
static void MPIOCWaitIdle(PMPIOC_CLIENT client)
{
    LARGE_INTEGER step;
    KIRQL irql;
    step.QuadPart = -(LONGLONG)MPIOC_POLL_MS * 10000;
    while (ReadAcquire(&client->InFlight) != 0) {
        KeClearEvent(&client->Idle);
        if (ReadAcquire(&client->InFlight) == 0) {
            break;
        }
        KeWaitForSingleObject(&client->Idle, Executive, KernelMode, FALSE, &step);
    }
    KeAcquireSpinLock(&client->IdleLock, &irql);
    KeReleaseSpinLock(&client->IdleLock, irql);
}

static void MPIOCDeregister(PMPIOC_CLIENT client)
{
    ULONG returned = 0;
    NTSTATUS status = MPUsbIoctlSync(client->Adapter, IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, &client->Registration,
                                     sizeof(client->Registration), &returned);
    if (!NT_SUCCESS(status)) {
        MPTrace(client->Adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "control device deregistration: 0x%08X",
                (unsigned)status);
    }
    if (client->LinkName.Buffer != NULL) {
        ExFreePoolWithTag(client->LinkName.Buffer, MP_TAG_GENERAL);
    }
    if (client->DeviceName.Buffer != NULL) {
        ExFreePoolWithTag(client->DeviceName.Buffer, MP_TAG_GENERAL);
    }
}

// PASSIVE_LEVEL; the client is unlinked and marked removing, so nothing new binds to it.
static void MPIOCRemoveOne(PMPIOC_CLIENT client)
{
    MPIOCStopClientThread(client);
    MPIOCPurgeClient(client, 2);
    MPIOCCancelNotify(client);
    if (client->Kind == MPIOC_KIND_MAIN) {
        MPIOCDeregister(client);
    }
    MPIOCPurgeClient(client, 3);
    MPIOCWaitIdle(client);
    // A CREATE that bound before the removal may have started a thread meanwhile; it has returned now.
    MPIOCStopClientThread(client);
    ExFreePoolWithTag(client, MP_TAG_GENERAL);
}

void MPIOCDetachLocked(PMPIOC_CLIENT client)
{
    client->Removing = 1;
    RemoveEntryList(&client->Link);
    InitializeListHead(&client->Link);
}

void MPIOCRemoveDetached(PMPIOC_CLIENT client) { MPIOCRemoveOne(client); }

BOOLEAN MPIOCProcessAtBoundLocked(PMP_ADAPTER adapter, ULONG process, PMPIOC_CLIENT except)
{
    ULONG nodes = 0;
    ULONG unopened = 0;
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client != except && client->Adapter == adapter && client->Kind == MPIOC_KIND_SERVICE &&
            client->AllocatorProcess == process) {
            nodes++;
            unopened += client->Unopened ? 1 : 0;
        }
    }
    return (BOOLEAN)(nodes >= MPIOC_MAX_NODES || unopened >= MPIOC_MAX_UNOPENED);
}

// PASSIVE_LEVEL, in the context of a process that ends: the nodes it allocated and never opened are queued
// for the next hang tick's release rather than the second. Nothing waits here.
static VOID MPIOCProcessNotify(HANDLE parent, HANDLE process, BOOLEAN create)
{
    const ULONG ended = (ULONG)(ULONG_PTR)process;
    if (create) {
        return;
    }
    NdisAcquireSpinLock(gMp.UserClientLock);
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Unopened && client->AllocatorProcess == ended && client->OpenCount == 0 &&
            client->Releasing == 0 && !client->Removing) {
            client->Releasing = MPIOC_RELEASE_QUEUED;
        }
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
}

static BOOLEAN gMpiocWatchesProcesses;

void MPIOCWatchProcesses(BOOLEAN watch)
{
    if (watch) {
        NTSTATUS status = PsSetCreateProcessNotifyRoutine(MPIOCProcessNotify, FALSE);
        gMpiocWatchesProcesses = (BOOLEAN)NT_SUCCESS(status);
        if (!gMpiocWatchesProcesses) {
            MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_ERROR,
                    "no process notification (0x%08X): unopened nodes wait for the second tick", (unsigned)status);
        }
    } else if (!watch && gMpiocWatchesProcesses) {
        PsSetCreateProcessNotifyRoutine(MPIOCProcessNotify, TRUE);
        gMpiocWatchesProcesses = FALSE;
    }
}

// Caller holds the client-list lock. The next client to remove: per-service clients before the main client,
// whose names they were made from.
static PMPIOC_CLIENT MPIOCNextToRemove(PMP_ADAPTER adapter, PMPIOC_CLIENT only)
{
    PMPIOC_CLIENT main = NULL;
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Adapter != adapter || client->Removing) {
            continue;
        }
        if (only != NULL) {
            if (client == only) {
                return client;
            }
        } else if (client->Kind != MPIOC_KIND_MAIN) {
            return client;
        } else if (main == NULL) {
            main = client;
        }
    }
    return main;
}

void MPIOCRemoveClients(PMP_ADAPTER adapter, PMPIOC_CLIENT client, ULONG flag)
{
    if (client == NULL && flag != 0) {
        return;
    }
    for (;;) {
        NdisAcquireSpinLock(gMp.UserClientLock);
        PMPIOC_CLIENT next = MPIOCNextToRemove(adapter, client);
        if (next != NULL) {
            MPIOCDetachLocked(next);
        }
        NdisReleaseSpinLock(gMp.UserClientLock);
        if (next == NULL) {
            return;
        }
        MPIOCRemoveOne(next);
        if (client != NULL) {
            return;
        }
    }
}

NTSTATUS MPIOCCreateControlDevice(PMP_ADAPTER adapter)
{
    if (!adapter->Ioc.Ready) {
        KeInitializeMutex(&adapter->Ioc.EventLock, 0);
        adapter->Ioc.Ready = 1;
    }
    NTSTATUS status = MPIOCRegisterControlDevice(adapter);
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "control device not registered: 0x%08X", (unsigned)status);
        MPIOCRemoveClients(adapter, NULL, 0);
    }
    return status;
}

void MPIOCRemoveControlDevice(PMP_ADAPTER adapter) { MPIOCRemoveClients(adapter, NULL, 0); }

void MPIOCCancelClientIo(PMP_ADAPTER adapter, BOOLEAN purge)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Adapter != adapter) {
            continue;
        }
        KeAcquireSpinLockAtDpcLevel(&client->QueueLock);
        MPIOCSignalDeviceGoneLocked(client);
        KeReleaseSpinLockFromDpcLevel(&client->QueueLock);
        InterlockedExchange(&client->Gone, 1);
        MPIOCKickCompletions(client);
        if (purge) {
            MPIOCPurgeClient(client, 1);
        }
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
}

// Caller holds the client-list lock. Marks the in-use clients of the adapter without an open handle: closing
// when the tick sees them first, to be released when it has seen them before.
static void MPIOCMarkClosedClients(PMP_ADAPTER adapter)
{
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Adapter != adapter || (!client->InUse && !client->Unopened) || client->OpenCount > 0 ||
            client->Releasing != 0 || client->Removing) {
            continue;
        }
        if (!client->Closing) {
            client->Closing = 1;
        } else {
            client->Releasing = MPIOC_RELEASE_QUEUED;
        }
    }
}

// Caller holds the client-list lock.
static PMPIOC_CLIENT MPIOCNextToRelease(PMP_ADAPTER adapter)
{
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        PMPIOC_CLIENT client = CONTAINING_RECORD(e, MPIOC_CLIENT, Link);
        if (client->Adapter == adapter && client->Releasing == MPIOC_RELEASE_QUEUED && !client->Removing) {
            return client;
        }
    }
    return NULL;
}

// PASSIVE_LEVEL, on the main adapter thread.
void MPIOCReleaseClosedClients(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    MPIOCMarkClosedClients(adapter);
    NdisReleaseSpinLock(gMp.UserClientLock);
    for (;;) {
        NdisAcquireSpinLock(gMp.UserClientLock);
        PMPIOC_CLIENT client = MPIOCNextToRelease(adapter);
        UCHAR service = 0;
        if (client != NULL) {
            // A CREATE refuses a releasing node; the reference keeps the record until the release is done.
            client->Releasing = MPIOC_RELEASE_DONE;
            service = client->ServiceType;
            MPIOCReference(client);
        }
        NdisReleaseSpinLock(gMp.UserClientLock);
        if (client == NULL) {
            return;
        }
        HCP_CtlReleaseClientId(adapter, service, client);
        BOOLEAN remove = FALSE;
        NdisAcquireSpinLock(gMp.UserClientLock);
        client->Closing = 0;
        client->InUse = 0;
        client->ServiceType = 0;
        client->ClientId = 0;
        if (client->Unopened && !client->Removing) {
            // Nobody can open it any more (a CREATE refuses a releasing node, and one that was refused still
            // holds its binding reference, which the removal waits for): its record and messages go now.
            MPIOCDetachLocked(client);
            remove = TRUE;
        }
        NdisReleaseSpinLock(gMp.UserClientLock);
        MPIOCDereference(client);
        if (remove) {
            MPIOCRemoveOne(client);
        }
    }
}
