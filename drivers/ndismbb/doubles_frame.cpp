// DOUBLES of the frame's routines that later work builds: PnP and power events and queue purging, the send
// and receive paths and IP configuration. Each keeps
// the adapter's life cycle running and records its calls (doubles.h); this file is replaced as those come.
#include "doubles.h"

// The internal PnP requests to the transport, as the frame needs them at halt and release.
static NTSTATUS MPPnpIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    KeSetEvent(&adapter->PnpDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static const UCHAR gPnpMinors[] = {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL,
                                   IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE};

static void MPSendPnpIrp(PMP_ADAPTER adapter, PIRP irp, ULONG kind)
{
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = gPnpMinors[kind];
    IoSetCompletionRoutine(irp, MPPnpIrpComplete, adapter, TRUE, TRUE, TRUE);
    KeClearEvent(&adapter->PnpDoneEvent);
    InterlockedIncrement(&gKeloDoubles.PnpKinds[kind]);
    if (HVUSB_CallDevice(adapter->TransportDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&adapter->PnpDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(&adapter->PnpDoneEvent);
}

NTSTATUS MPSendPnpIrpToUsb(PMP_ADAPTER adapter, ULONG kind, BOOLEAN followWithRemove)
{
    NdisAcquireSpinLock(&adapter->PnpLock);
    BOOLEAN refuse = (BOOLEAN)(adapter->RemoveSent || kind == MP_PNP_REMOVE || kind >= RTL_NUMBER_OF(gPnpMinors) ||
                               adapter->TransportDevice == NULL);
    NdisReleaseSpinLock(&adapter->PnpLock);
    if (refuse) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP irp = IoAllocateIrp((CCHAR)(adapter->TransportDevice->StackSize + HVUSB_PNP_STACK_EXTRA), FALSE);
    if (irp == NULL) {
        return STATUS_NO_MEMORY;
    }
    MPSendPnpIrp(adapter, irp, kind);
    if (followWithRemove) {
        NdisAcquireSpinLock(&adapter->PnpLock);
        BOOLEAN send = (BOOLEAN)!adapter->RemoveSent;
        adapter->RemoveSent = 1;
        NdisReleaseSpinLock(&adapter->PnpLock);
        if (send) {
            MPSendPnpIrp(adapter, irp, MP_PNP_REMOVE);
        }
    }
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

BOOLEAN MPQueuesIdle(PMP_ADAPTER adapter, const char* label)
{
    BOOLEAN idle = (BOOLEAN)(ReadNoFence(&adapter->ItemsOut) <= 0 && ReadNoFence(&adapter->SendsOutstanding) <= 0 &&
                             ReadNoFence(&adapter->ReadsPosted) <= 0 && ReadNoFence(&adapter->SlotsInUse) <= 0);
    NdisAcquireSpinLock(&adapter->ControlLock);
    idle = (BOOLEAN)(idle && IsListEmpty(&adapter->PendingControlRequests));
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (idle) {
        InterlockedExchange(&adapter->ItemsOut, 0);
        InterlockedExchange(&adapter->SendsOutstanding, 0);
        InterlockedExchange(&adapter->ReadsPosted, 0);
        InterlockedExchange(&adapter->SlotsInUse, 0);
    } else {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "%s: queues busy", label);
    }
    return idle;
}

static void MPMoveAll(PLIST_ENTRY from, PLIST_ENTRY to)
{
    while (!IsListEmpty(from)) {
        InsertTailList(to, RemoveHeadList(from));
    }
}

void MPPurgeQueues(PMP_ADAPTER adapter)
{
    if (ReadNoFence(&adapter->ReadsPosted) > 0) {
        NdisAcquireSpinLock(&adapter->ReadLock);
        MPMoveAll(&adapter->FilledReadBuffers, &adapter->FreeReadBuffers);
        MPMoveAll(&adapter->PostedReadBuffers, &adapter->FreeReadBuffers);
        InterlockedExchange(&adapter->ReadsPosted, 0);
        NdisReleaseSpinLock(&adapter->ReadLock);
    }
    if (ReadNoFence(&adapter->QueuedCount) > 0) {
        NdisAcquireSpinLock(&adapter->QueueLock);
        while (!IsListEmpty(&adapter->OutgoingQueue)) {
            PMP_HCP_SEND_ENTRY entry =
                CONTAINING_RECORD(RemoveHeadList(&adapter->OutgoingQueue), MP_HCP_SEND_ENTRY, Link);
            if (entry->Done != NULL) {
                NdisReleaseSpinLock(&adapter->QueueLock);
                entry->Done(adapter, entry->DoneContext, entry->DoneTag, STATUS_CANCELLED);
                NdisAcquireSpinLock(&adapter->QueueLock);
            }
            NdisFreeMemory(entry, FIELD_OFFSET(MP_HCP_SEND_ENTRY, Frame) + entry->FrameLength, 0);
        }
        InterlockedExchange(&adapter->QueuedCount, 0);
        NdisReleaseSpinLock(&adapter->QueueLock);
    }
}

BOOLEAN MPRepostReceives(PMP_ADAPTER adapter) { return FALSE; }
BOOLEAN MPProcessSendQueue(PMP_ADAPTER adapter) { return FALSE; }

void MPWriteDnsServers(PMP_ADAPTER adapter) { InterlockedIncrement(&gKeloDoubles.DnsWrites); }
void MPConfigureIpInterface(PMP_ADAPTER adapter) { InterlockedIncrement(&gKeloDoubles.IpConfigurations); }

void MPPowerStateNotify(PMP_ADAPTER adapter, ULONG state)
{
    if (state == 1 && adapter->DevicePowerState == 4) {
        KeSetEvent(&adapter->MainEvents[MpMainEventD0], IO_NO_INCREMENT, FALSE);
    }
    adapter->DevicePowerState = state;
}

NDIS_STATUS MPPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    InterlockedOr(&((PMP_ADAPTER)context)->Flags, MP_FLAG_PAUSED);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MPRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    InterlockedAnd(&adapter->Flags, ~MP_FLAG_PAUSED);
    MPKickWorker(adapter);
    return NDIS_STATUS_SUCCESS;
}

void MPSendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG flags)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    for (PNET_BUFFER_LIST list = lists; list != NULL; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_FAILURE;
    }
    NdisMSendNetBufferListsComplete(adapter->AdapterHandle, lists, 0);
}

void MPReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags) {}
void MPCancelSend(NDIS_HANDLE context, PVOID cancelId) {}
NDIS_STATUS MPResetEx(NDIS_HANDLE context, PBOOLEAN addressingReset)
{
    *addressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}
// Surprise removal: what the control device's clients must learn of it.
void MPDevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    if (event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) {
        InterlockedOr(&adapter->Flags, MP_FLAG_SURPRISE_REMOVED);
        MPIOCCancelClientIo(adapter, FALSE);
    }
}
void MPShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {}
