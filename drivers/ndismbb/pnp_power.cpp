// The adapter's life events other than initialise and halt: pause and restart, reset, shutdown, device PnP
// events (surprise removal), the device power notifications of the transport, the internal PnP requests
// to the transport, and the routines that test and empty the adapter's queues at halt.
#include "hcp_mbb.h"
#include "mp_adapter.h"
#include "usblist.h"

#define MP_DATA_PATH_IDLE_SPINS 10000000

void MPWaitDataPathIdle(PMP_ADAPTER adapter)
{
    for (ULONG spins = 0; ReadAcquire(&adapter->DataPathCallers) > 0; spins++) {
        if (spins == MP_DATA_PATH_IDLE_SPINS) {
            MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_ERROR, "free: a data-path call never returned");
            return;
        }
        KeStallExecutionProcessor(1);
    }
}

static BOOLEAN MPPauseIdle(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(ReadNoFence(&adapter->SendsOutstanding) <= 0 && ReadNoFence(&adapter->ItemsIndicated) <= 0);
}

void MPCompletePendedPauseIfIdle(PMP_ADAPTER adapter)
{
    if (ReadNoFence(&adapter->PausePending) == 0 || !MPPauseIdle(adapter)) {
        return;
    }
    if (InterlockedExchange(&adapter->PausePending, 0) == 1) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "pause complete");
        NdisMPauseComplete(adapter->AdapterHandle);
    }
}

// PASSIVE_LEVEL. No send starts and no list is indicated once the flag is set; the records not started fail
// and the writes in flight are cancelled; the pause ends when the last outstanding send has completed and
// NDIS has returned every received list, pended when that is not at once.
NDIS_STATUS MPPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    PAGED_CODE();
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    InterlockedOr(&adapter->Flags, MP_FLAG_PAUSED);
    // Neither the main thread (which may be waiting for a session's settings) nor a device that holds a write
    // (hung firmware, still enumerated) holds the pause: what waits to start fails here, what is in flight is
    // cancelled.
    MPFailPendingSends(adapter, NDIS_STATUS_FAILURE);
    MPCancelIssuedWrites(adapter);
    if (MPNoSendsPending(adapter, "PAUSE") && MPPauseIdle(adapter)) {
        return NDIS_STATUS_SUCCESS;
    }
    InterlockedExchange(&adapter->PausePending, 1);
    if (MPPauseIdle(adapter) && InterlockedExchange(&adapter->PausePending, 0) == 1) {
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS MPRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters)
{
    PAGED_CODE();
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    InterlockedExchange(&adapter->PausePending, 0);
    InterlockedAnd(&adapter->Flags, ~MP_FLAG_PAUSED);
    MPKickWorker(adapter);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MPResetEx(NDIS_HANDLE context, PBOOLEAN addressingReset)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    *addressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}

void MPShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action)
{
    MPTrace((PMP_ADAPTER)context, MP_TRACE_INIT, MP_LEVEL_INFO, "shutdown, action %d", (int)action);
}

BOOLEAN MPNoSendsPending(PMP_ADAPTER adapter, const char* label)
{
    LONG outstanding = ReadNoFence(&adapter->SendsOutstanding);
    if (outstanding <= 0) {
        return TRUE;
    }
    MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_INFO, "%s: %d sends outstanding (pending %u, in progress %u)", label,
            (int)outstanding, MPCountList(&adapter->PendingSends, &adapter->SendLock),
            MPCountList(&adapter->SendsInProgress, &adapter->SendLock));
    return FALSE;
}

ULONG MPCountList(PLIST_ENTRY head, PNDIS_SPIN_LOCK lock)
{
    NdisAcquireSpinLock(lock);
    ULONG count = HVUSB_ListLength(head);
    NdisReleaseSpinLock(lock);
    return count;
}

// Under the locks the send and receive paths count with.
void MPClearStatistics(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->SendLock);
    adapter->FramesSent = 0;
    adapter->SendErrors = 0;
    NdisReleaseSpinLock(&adapter->SendLock);
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    adapter->FramesReceived = 0;
    adapter->ReceiveErrors = 0;
    adapter->ReceivesDropped = 0;
    NdisReleaseSpinLock(&adapter->ReceiveLock);
}

// ---- PnP events

static void MPSurpriseRemoval(PMP_ADAPTER adapter)
{
    InterlockedAnd(&adapter->Flags, ~MP_FLAG_INITIALISED);
    InterlockedOr(&adapter->Flags, MP_FLAG_SURPRISE_REMOVED);
    MPIOCCancelClientIo(adapter, FALSE);
    MPIndicateLinkDown(adapter);
    KeSetEvent(&adapter->CtlEvents[MpCtlEventDmsResponse], IO_NO_INCREMENT, FALSE);
    MPStopThreads(adapter);
    // Nothing starts the records still waiting for the main thread any more, nor sends the HCP messages
    // still queued: their senders (a control-device client's write among them) learn it now, not at halt.
    MPFailPendingSends(adapter, NDIS_STATUS_FAILURE);
    if (ReadNoFence(&adapter->QueuedCount) > 0) {
        MPPurgeHcpQueue(adapter);
    }
    // The slots still waiting are answered before the transport's removal purges them.
    MPAbortAwaitingSlots(adapter);
    MPSendPnpIrpToUsb(adapter, MP_PNP_SURPRISE_REMOVAL, FALSE);
    MPAbortPendingOidRequests(adapter);
}

void MPHandlePnPEvent(PMP_ADAPTER adapter, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length)
{
    switch (event) {
    case NdisDevicePnPEventQueryRemoved:
    case NdisDevicePnPEventRemoved:
    case NdisDevicePnPEventQueryStopped:
    case NdisDevicePnPEventStopped:
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "PnP event %d", (int)event);
        break;
    case NdisDevicePnPEventPowerProfileChanged:
        if (buffer != NULL && length == sizeof(ULONG)) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "power profile: %s",
                    *(const ULONG*)buffer == 0 ? "battery" : "AC");
        }
        break;
    case NdisDevicePnPEventSurpriseRemoved:
        MPSurpriseRemoval(adapter);
        break;
    default:
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "unexpected PnP event %d", (int)event);
        break;
    }
}

void MPDevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event)
{
    PAGED_CODE();
    MPHandlePnPEvent((PMP_ADAPTER)context, event->DevicePnPEvent, event->InformationBuffer,
                     event->InformationBufferLength);
}

// ---- device power
// A session the service was told is up and has not been told ended: activated, or its link taken down by the
// power query before a sleep. The worker writes these fields with release.
static BOOLEAN MPHoldsSession(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(ReadAcquire((volatile LONG*)&adapter->ConnectState) == 1 ||
                     (ReadULongAcquire(&adapter->PacketDataHandle) != 0 &&
                      ReadUCharAcquire(&adapter->Hcp.KnownSessionDropped) == 0));
}

// The device forgets its client ids in D3, and with them an activated session: the main thread ends it at D0.
// The link goes down here only when the system sleeps, and the session's rows leave the interface then, also
// when the power query before it took the link down already.
void MPPowerStateNotify(PMP_ADAPTER adapter, ULONG state)
{
    if (state == 4) {
        if (MPHoldsSession(adapter)) {
            InterlockedExchange(&adapter->Hcp.SessionLostInD3, 1);
        }
        if (adapter->SystemPowerState >= 2) {
            if (ReadNoFence((volatile LONG*)&adapter->Disconnected) != 1) {
                MPIndicateLinkDown(adapter);
                MPClearStatistics(adapter);
            }
            MPUnconfigureIpInterface(adapter);
        }
        MPClearClientIds(adapter);
    } else if (state == 1 && ReadULongAcquire(&adapter->DevicePowerState) == 4) {
        KeSetEvent(&adapter->MainEvents[MpMainEventD0], IO_NO_INCREMENT, FALSE);
    }
    // The power hook writes it too, on the power manager's thread.
    WriteULongRelease(&adapter->DevicePowerState, state);
}

void MPNotifyDevicePowerState(PMP_ADAPTER adapter, ULONG state)
{
    HVUSB_SetDevicePowerState(adapter->TransportDevice, state >= 4 ? 4 : 3);
}

// ---- internal PnP requests to the transport
static const UCHAR gPnpMinors[] = {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL,
                                   IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE};

static NTSTATUS MPPnpIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    KeSetEvent(&((PMP_ADAPTER)context)->PnpDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static BOOLEAN MPBuildPnpIrp(PMP_ADAPTER adapter, ULONG kind, PIRP irp)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = kind < RTL_NUMBER_OF(gPnpMinors) ? gPnpMinors[kind] : 0xFF;
    IoSetCompletionRoutine(irp, MPPnpIrpComplete, adapter, TRUE, TRUE, TRUE);
    return (BOOLEAN)(kind < RTL_NUMBER_OF(gPnpMinors));
}

// PASSIVE_LEVEL; the request is awaited outside the PnP lock.
static NTSTATUS MPSendOnePnpIrp(PMP_ADAPTER adapter, PIRP irp, ULONG kind)
{
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    if (!MPBuildPnpIrp(adapter, kind, irp)) {
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&adapter->PnpDoneEvent);
    if (HVUSB_CallDevice(adapter->TransportDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&adapter->PnpDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(&adapter->PnpDoneEvent);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "PnP kind %u: 0x%08X", kind, (unsigned)irp->IoStatus.Status);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS MPSendPnpIrps(PMP_ADAPTER adapter, ULONG kind, BOOLEAN followWithRemove)
{
    NdisAcquireSpinLock(&adapter->PnpLock);
    BOOLEAN refuse = (BOOLEAN)(adapter->RemoveSent || kind == MP_PNP_REMOVE || adapter->TransportDevice == NULL);
    NdisReleaseSpinLock(&adapter->PnpLock);
    if (refuse) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP irp = IoAllocateIrp((CCHAR)(adapter->TransportDevice->StackSize + HVUSB_PNP_STACK_EXTRA), FALSE);
    if (irp == NULL) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = MPSendOnePnpIrp(adapter, irp, kind);
    if (NT_SUCCESS(status) && followWithRemove) {
        NdisAcquireSpinLock(&adapter->PnpLock);
        BOOLEAN send = (BOOLEAN)!adapter->RemoveSent;
        adapter->RemoveSent = 1;
        NdisReleaseSpinLock(&adapter->PnpLock);
        if (send) {
            status = MPSendOnePnpIrp(adapter, irp, MP_PNP_REMOVE);
        }
    }
    IoFreeIrp(irp);
    return status;
}

NTSTATUS MPSendPnpIrpToUsb(PMP_ADAPTER adapter, ULONG kind, BOOLEAN followWithRemove)
{
    PAGED_CODE();
    NTSTATUS status = MPSendPnpIrps(adapter, kind, followWithRemove);
    MPPurgeAwaitingSlots(adapter);
    return status;
}

// ---- request slots awaiting an answer
static void MPTakeAwaitingSlots(PMP_ADAPTER adapter, PLIST_ENTRY taken)
{
    MPForgetGuardSlot(adapter);   // the guard slot is one of them
    NdisAcquireSpinLock(&adapter->SlotLock);
    while (!IsListEmpty(&adapter->AwaitingSlots)) {
        PMP_REQUEST_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&adapter->AwaitingSlots), MP_REQUEST_SLOT, Link);
        slot->ListState = MP_SLOT_ON_NONE;
        InsertTailList(taken, &slot->Link);
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
}

// The slots go back to the free list; their OID requests are left to the trackers.
void MPPurgeAwaitingSlots(PMP_ADAPTER adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    MPTakeAwaitingSlots(adapter, &taken);
    while (!IsListEmpty(&taken)) {
        MPReturnSlotToFreeList(adapter, CONTAINING_RECORD(RemoveHeadList(&taken), MP_REQUEST_SLOT, Link));
    }
}

// As the purge, and each slot's OID request completes as aborted (one whose request returned
// NDIS_STATUS_INDICATION_REQUIRED is indicated as failed), after the slot lock is released (a completion may
// send the next request into this driver on the same thread).
void MPAbortAwaitingSlots(PMP_ADAPTER adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    if (ReadNoFence(&adapter->SlotsInUse) <= 0) {
        return;
    }
    MPTakeAwaitingSlots(adapter, &taken);
    while (!IsListEmpty(&taken)) {
        PMP_REQUEST_SLOT slot = CONTAINING_RECORD(RemoveHeadList(&taken), MP_REQUEST_SLOT, Link);
        if (slot->ReturnStatus == NDIS_STATUS_INDICATION_REQUIRED && slot->IndicationPayload != NULL) {
            // Its request was answered already: only its indication can tell that it failed.
            HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
            MPIndicateRequestStatus(adapter, slot);
        } else {
            MPCompleteOidRequest(adapter, NDIS_STATUS_REQUEST_ABORTED, slot, FALSE);
        }
        MPReturnSlotToFreeList(adapter, slot);
    }
}

// ---- halt's queue tests
BOOLEAN MPQueuesIdle(PMP_ADAPTER adapter, const char* label)
{
    BOOLEAN receivesIdle = (BOOLEAN)(ReadNoFence(&adapter->ItemsOut) <= 0);
    BOOLEAN sendsIdle = MPNoSendsPending(adapter, label);
    BOOLEAN readsIdle = (BOOLEAN)(ReadNoFence(&adapter->ReadsPosted) <= 0);
    BOOLEAN slotsIdle = (BOOLEAN)(ReadNoFence(&adapter->SlotsInUse) <= 0);
    NdisAcquireSpinLock(&adapter->ControlLock);
    BOOLEAN controlIdle = IsListEmpty(&adapter->PendingControlRequests);
    NdisReleaseSpinLock(&adapter->ControlLock);
    BOOLEAN idle = (BOOLEAN)(receivesIdle && sendsIdle && readsIdle && slotsIdle && controlIdle);
    if (idle) {
        InterlockedExchange(&adapter->ItemsOut, 0);
        InterlockedExchange(&adapter->SendsOutstanding, 0);
        InterlockedExchange(&adapter->ReadsPosted, 0);
        InterlockedExchange(&adapter->SlotsInUse, 0);
    } else {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "%s: busy: items out %d, reads %d, slots %d, control %s",
                label, (int)ReadNoFence(&adapter->ItemsOut), (int)ReadNoFence(&adapter->ReadsPosted),
                (int)ReadNoFence(&adapter->SlotsInUse), controlIdle ? "idle" : "busy");
    }
    return idle;
}

static void MPMoveAll(PLIST_ENTRY from, PLIST_ENTRY to)
{
    while (!IsListEmpty(from)) {
        InsertTailList(to, RemoveHeadList(from));
    }
}

// Items on the in-use list go back to the free list; items NDIS still holds stay counted as out.
static void MPPurgeReceives(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    while (!IsListEmpty(&adapter->InUseItemList)) {
        PMP_RECEIVE_ITEM item = CONTAINING_RECORD(RemoveHeadList(&adapter->InUseItemList), MP_RECEIVE_ITEM, Link);
        MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_ERROR, "purge: receive item %u still in use", item->Index);
        InsertTailList(&adapter->FreeItemList, &item->Link);
        InterlockedIncrement(&adapter->FreeItems);
        InterlockedDecrement(&adapter->ReadsInFlight);
    }
    InterlockedExchange(&adapter->ItemsOut, ReadNoFence(&adapter->ItemsIndicated));
    NdisReleaseSpinLock(&adapter->ReceiveLock);
}

static void MPPurgeHcpReads(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ReadLock);
    MPMoveAll(&adapter->FilledReadBuffers, &adapter->FreeReadBuffers);
    MPMoveAll(&adapter->PostedReadBuffers, &adapter->FreeReadBuffers);
    InterlockedExchange(&adapter->ReadsPosted, 0);
    NdisReleaseSpinLock(&adapter->ReadLock);
}

void MPPurgeQueues(PMP_ADAPTER adapter)
{
    if (ReadNoFence(&adapter->ItemsOut) > 0) {
        MPPurgeReceives(adapter);
    }
    if (ReadNoFence(&adapter->SendsOutstanding) > 0) {
        MPPurgeSends(adapter);
    }
    if (ReadNoFence(&adapter->ReadsPosted) > 0) {
        MPPurgeHcpReads(adapter);
    }
    if (ReadNoFence(&adapter->QueuedCount) > 0) {
        MPPurgeHcpQueue(adapter);
    }
    if (ReadNoFence(&adapter->SlotsInUse) > 0) {
        MPPurgeAwaitingSlots(adapter);
    }
}
