// Request slots: the path of a device-backed OID from its slot to the hand-over of its first HCP request,
// and the end of a slot whose send failed.
#include "hcp_client.h"

static PMP_REQUEST_SLOT MPTakeFreeSlot(PMP_ADAPTER adapter)
{
    PMP_REQUEST_SLOT slot = NULL;
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (!IsListEmpty(&adapter->FreeSlots)) {
        slot = CONTAINING_RECORD(RemoveHeadList(&adapter->FreeSlots), MP_REQUEST_SLOT, Link);
        InitializeListHead(&slot->Link);
        slot->ListState = MP_SLOT_ON_NONE;
        InterlockedIncrement(&adapter->SlotsInUse);
        if (++adapter->OidSequence == 0) {
            adapter->OidSequence = 1;
        }
        slot->SequenceNumber = adapter->OidSequence;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return slot;
}

void MPReturnSlotToFreeList(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    HCP_FreeSlotRequests(slot);
    MPReleaseRequestSlot(adapter, slot);
    InsertTailList(&adapter->FreeSlots, &slot->Link);
    slot->ListState = MP_SLOT_ON_FREE;
    InterlockedDecrement(&adapter->SlotsInUse);
    NdisReleaseSpinLock(&adapter->SlotLock);
}

NTSTATUS MPInitRequestSlot(PMP_ADAPTER adapter, PNDIS_OID_REQUEST request, PMP_REQUEST_SLOT slot)
{
    NTSTATUS status = STATUS_SUCCESS;
    slot->Request = request;
    slot->RequestType = request->RequestType;
    slot->RequestId = request->RequestId;
    slot->RequestHandle = request->RequestHandle;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
    case NdisRequestSetInformation: {
        BOOLEAN set = (BOOLEAN)(request->RequestType == NdisRequestSetInformation);
        ULONG length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
        PVOID source = request->DATA.QUERY_INFORMATION.InformationBuffer;
        slot->RequestOid = request->DATA.QUERY_INFORMATION.Oid;
        slot->BytesDoneCount = 0;
        slot->BytesNeededCount = 0;
        slot->BufferCopy = NULL;
        slot->BufferCopyLength = 0;
        if (length != 0 && source != NULL) {
            slot->BufferCopy = ExAllocatePoolWithTag(NonPagedPool, length, set ? MP_TAG_OID_SET : MP_TAG_OID_QUERY);
            if (slot->BufferCopy != NULL) {
                RtlCopyMemory(slot->BufferCopy, source, length);
                slot->BufferCopyLength = length;
            } else {
                status = STATUS_UNSUCCESSFUL;
            }
        }
        slot->InformationBuffer = slot->BufferCopy;
        slot->BytesDone = &slot->BytesDoneCount;
        slot->BytesNeeded = &slot->BytesNeededCount;
        break;
    }
    default:
        slot->RequestOid = 0;
        slot->BufferCopy = NULL;
        slot->BufferCopyLength = 0;
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    return status;
}

// Caller holds the slot lock; a null slot does nothing. Leaves the request blocks and the list link.
void MPReleaseRequestSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    if (slot == NULL) {
        return;
    }
    if (slot->BufferCopy != NULL) {
        ExFreePoolWithTag(slot->BufferCopy, slot->IsSet ? MP_TAG_OID_SET : MP_TAG_OID_QUERY);
    }
    if (slot->IndicationPayload != NULL) {
        ExFreePoolWithTag(slot->IndicationPayload, MP_TAG_GENERAL);
    }
    if (slot->ChainContext != NULL) {
        ExFreePoolWithTag(slot->ChainContext, MP_TAG_GENERAL);
    }
    slot->ChainContext = NULL;
    slot->BufferCopy = NULL;
    slot->BufferCopyLength = 0;
    slot->IndicationPayload = NULL;
    slot->IndicationPayloadSize = 0;
    slot->InformationBuffer = NULL;
    slot->InformationBufferLength = 0;
    slot->BytesDone = NULL;
    slot->BytesNeeded = NULL;
    slot->Oid = 0;
    slot->IsSet = 0;
    slot->Request = NULL;
    slot->RequestId = NULL;
    slot->RequestHandle = NULL;
    slot->RequestOid = 0;
    slot->BytesDoneCount = 0;
    slot->BytesNeededCount = 0;
    slot->InformationRetries = 0;
}

// Takes the slot off the awaiting list when it is still there for the sequence given. Returns TRUE when the
// caller now owns the slot's end.
static BOOLEAN MPTakeAwaitingSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG sequence)
{
    BOOLEAN taken = FALSE;
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (slot->ListState == MP_SLOT_ON_AWAITING && slot->SequenceNumber == sequence) {
        RemoveEntryList(&slot->Link);
        InitializeListHead(&slot->Link);
        slot->ListState = MP_SLOT_ON_NONE;
        HCP_FreeSlotRequests(slot);
        taken = TRUE;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return taken;
}

// A slot whose send failed: a pending OID completes with NDIS_STATUS_FAILURE, an OID answered by indication
// gets its indication with that status (the WWAN service never waits for ever).
void MPSlotSendDone(PMP_ADAPTER adapter, PVOID context, ULONG tag, NTSTATUS status)
{
    PMP_REQUEST_SLOT slot = (PMP_REQUEST_SLOT)context;
    if (NT_SUCCESS(status) || !MPTakeAwaitingSlot(adapter, slot, tag)) {
        return;
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "OID %s: send failed 0x%08X", MPOidName(slot->Oid),
            (unsigned)status);
    HCP_SetSlotResult(slot, NDIS_STATUS_FAILURE);
    if (slot->ReturnStatus == NDIS_STATUS_PENDING) {
        MPCompleteOidRequest(adapter, NDIS_STATUS_FAILURE, slot, FALSE);
    } else {
        MPIndicateRequestStatus(adapter, slot);
    }
    MPReturnSlotToFreeList(adapter, slot);
}

static void MPListSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PMP_OID_TRACKER tracker, BOOLEAN track)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    // Listed as awaiting before the hand-over: a response may be routed before the send completion runs.
    InsertTailList(&adapter->AwaitingSlots, &slot->Link);
    slot->ListState = MP_SLOT_ON_AWAITING;
    if (track) {
        tracker->Slot = slot;
        tracker->SlotSequence = slot->SequenceNumber;
        InsertTailList(&adapter->PendingOids, &tracker->Link);
        InterlockedIncrement(&adapter->OidTrackers);
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
}

static void MPUnlistSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PMP_OID_TRACKER tracker, BOOLEAN track)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    RemoveEntryList(&slot->Link);
    InitializeListHead(&slot->Link);
    slot->ListState = MP_SLOT_ON_NONE;
    if (track) {
        RemoveEntryList(&tracker->Link);
        InitializeListHead(&tracker->Link);
        InterlockedDecrement(&adapter->OidTrackers);
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
}

// Hands the slot's request blocks to the outgoing queue (a copy each); FALSE when none could be queued.
static BOOLEAN MPSendSlotRequests(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG sequence)
{
    BOOLEAN queued = TRUE;
    for (PLIST_ENTRY e = slot->RequestBlocks.Flink; queued && e != &slot->RequestBlocks; e = e->Flink) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(e, HCP_REQUEST_BLOCK, Link);
        queued = (BOOLEAN)(MPQueueHcpMessageEx(adapter, block->Frame, block->FrameLength, MPSlotSendDone, slot,
                                               sequence) == STATUS_PENDING);
        // Only the first block goes out now; further ones are chained by the handlers.
        break;
    }
    return queued;
}

// The slot path of every OID that needs the device. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS MPSlotPath(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length, PULONG bytesDone,
                       PULONG bytesNeeded, BOOLEAN isSet)
{
    NDIS_STATUS status;
    PMP_REQUEST_SLOT slot = NULL;

    do {
        if ((ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) != 0) {
            status = NDIS_STATUS_REQUEST_ABORTED;
            break;
        }
        slot = MPTakeFreeSlot(adapter);
        if (slot == NULL) {
            status = NDIS_STATUS_RESOURCES;
            break;
        }
        ULONG sequence = slot->SequenceNumber;
        slot->IndicationPayload = NULL;
        slot->IndicationPayloadSize = 0;
        slot->Oid = oid;
        slot->IsSet = isSet ? 1 : 0;
        slot->InformationBufferLength = length;
        slot->ResultStatus = NDIS_STATUS_SUCCESS;
        MPInitRequestSlot(adapter, tracker->Request, slot);
        if (HCP_OidToRequest(adapter, oid, slot) == 0) {
            status = NDIS_STATUS_NOT_SUPPORTED;
            break;
        }
        if (IsListEmpty(&slot->RequestBlocks)) {
            status = NDIS_STATUS_RESOURCES;
            break;
        }
        BOOLEAN track = (BOOLEAN)(slot->ReturnStatus != NDIS_STATUS_INDICATION_REQUIRED);
        status = slot->ReturnStatus;
        MPListSlot(adapter, slot, tracker, track);
        if (!MPSendSlotRequests(adapter, slot, sequence)) {
            MPUnlistSlot(adapter, slot, tracker, track);
            status = NDIS_STATUS_FAILURE;
            break;
        }
        slot = NULL;   // the response or the send completion ends it now
    } while (FALSE);
    if (slot != NULL) {
        MPReturnSlotToFreeList(adapter, slot);
    }
    return status;
}
