// Request slots: the path of a device-backed OID from its slot to the hand-over of its first HCP request,
// and the end of a slot whose send failed.
#include "hcp_client.h"
#include "hcp_mbb.h"
#include "hcp_sms.h"

static PMP_REQUEST_SLOT MPTakeFreeSlot(PMP_ADAPTER adapter)
{
    PMP_REQUEST_SLOT slot = NULL;
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (!IsListEmpty(&adapter->FreeSlots)) {
        slot = CONTAINING_RECORD(RemoveHeadList(&adapter->FreeSlots), MP_REQUEST_SLOT, Link);
        InitializeListHead(&slot->Link);
        slot->ListState = MP_SLOT_ON_NONE;
        slot->Handling = 0;
        slot->SendFailedWhileHandled = 0;
        slot->SettleUntil = 0;
        HCP_FreeSlotRequests(slot);   // nothing of an earlier OID goes out on this one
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
        RtlSecureZeroMemory(slot->BufferCopy, slot->BufferCopyLength);   // a set's data may hold a PIN
        ExFreePoolWithTag(slot->BufferCopy, slot->IsSet ? MP_TAG_OID_SET : MP_TAG_OID_QUERY);
    }
    if (slot->IndicationPayload != NULL) {
        // An answer may hold a password (the provisioned contexts).
        RtlSecureZeroMemory(slot->IndicationPayload, slot->IndicationPayloadSize);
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

// Interrupt time: a change of the system clock neither ends a request early nor holds it longer.
static LONGLONG MPRequestClock(void) { return (LONGLONG)KeQueryInterruptTime(); }

// The limit of a request is never shorter than the module's or the network's timer behind its answer.
static ULONG MPRequestLimitMs(const HCP_REQUEST_BLOCK* block)
{
    if (block->FrameLength < HCP_MIN_SERVICE_REQUEST_SIZE) {
        return MP_DEVICE_REQUEST_TIMEOUT_MS;
    }
    UCHAR service = block->Frame[4];
    USHORT messageId = HcpReadU16(block->Frame + 9);
    if (service == HCP_SVC_NAS && messageId == HCP_NAS_PERFORM_NETWORK_SCAN) {
        return MP_NETWORK_SCAN_TIMEOUT_MS;
    }
    if (service == HCP_SVC_WMS && messageId == HCP_WMS_RAW_SEND) {
        return MP_SMS_SUBMIT_TIMEOUT_MS;
    }
    return MP_DEVICE_REQUEST_TIMEOUT_MS;
}

// When the device must have answered a request sent now.
static LONGLONG MPRequestDeadline(const HCP_REQUEST_BLOCK* block)
{
    return MPRequestClock() + (LONGLONG)MPRequestLimitMs(block) * 10000;
}

// Caller holds the slot lock.
static PHCP_REQUEST_BLOCK MPFindSlotRequestLocked(PMP_REQUEST_SLOT slot, ULONG tag)
{
    for (PLIST_ENTRY e = slot->RequestBlocks.Flink; e != &slot->RequestBlocks; e = e->Flink) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(e, HCP_REQUEST_BLOCK, Link);
        if (block->Tag == tag) {
            return block;
        }
    }
    return NULL;
}

BOOLEAN MPDelayLastSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG delayMs)
{
    BOOLEAN delayed = FALSE;
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (slot->ListState != MP_SLOT_ON_FREE && !IsListEmpty(&slot->RequestBlocks)) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(slot->RequestBlocks.Blink, HCP_REQUEST_BLOCK, Link);
        if (block->Deadline == 0) {
            block->SendAt = MPRequestClock() + (LONGLONG)delayMs * 10000;
            delayed = TRUE;
        }
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return delayed;
}

// Worker pass: a delayed request whose time came goes out now, its answer due from now.
BOOLEAN MPSendDelayedSlotRequests(PMP_ADAPTER adapter)
{
    BOOLEAN any = FALSE;
    for (;;) {
        PMP_REQUEST_SLOT due = NULL;
        PUCHAR copy = NULL;
        ULONG length = 0, tag = 0;
        LONGLONG now = MPRequestClock();
        NdisAcquireSpinLock(&adapter->SlotLock);
        for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; due == NULL && e != &adapter->AwaitingSlots; e = e->Flink) {
            PMP_REQUEST_SLOT slot = CONTAINING_RECORD(e, MP_REQUEST_SLOT, Link);
            for (PLIST_ENTRY b = slot->RequestBlocks.Flink; !slot->Handling && b != &slot->RequestBlocks; b = b->Flink) {
                PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(b, HCP_REQUEST_BLOCK, Link);
                if (block->SendAt != 0 && block->SendAt <= now) {
                    block->SendAt = 0;
                    block->Deadline = MPRequestDeadline(block);
                    // A copy: the slot may end (a removal) while the frame is queued.
                    copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, block->FrameLength, MP_TAG_GENERAL);
                    if (copy != NULL) {
                        RtlCopyMemory(copy, block->Frame, block->FrameLength);
                    }
                    length = block->FrameLength;
                    tag = block->Tag;
                    due = slot;
                    break;
                }
            }
        }
        NdisReleaseSpinLock(&adapter->SlotLock);
        if (due == NULL) {
            return any;
        }
        any = TRUE;
        if (copy == NULL || MPQueueHcpMessageEx(adapter, copy, length, MPSlotSendDone, due, tag) != STATUS_PENDING) {
            MPSlotSendDone(adapter, due, tag, STATUS_UNSUCCESSFUL);
        }
        if (copy != NULL) {
            RtlSecureZeroMemory(copy, length);
            ExFreePoolWithTag(copy, MP_TAG_GENERAL);
        }
    }
}

BOOLEAN MPSlotAwaitsRequest(PMP_ADAPTER adapter, PVOID context, ULONG tag)
{
    PMP_REQUEST_SLOT slot = (PMP_REQUEST_SLOT)context;
    NdisAcquireSpinLock(&adapter->SlotLock);
    BOOLEAN awaits = (BOOLEAN)(slot->ListState != MP_SLOT_ON_FREE && MPFindSlotRequestLocked(slot, tag) != NULL);
    NdisReleaseSpinLock(&adapter->SlotLock);
    return awaits;
}

BOOLEAN MPAttachSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_REQUEST_BLOCK block, PBOOLEAN send)
{
    BOOLEAN attached = FALSE;
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (slot->ListState != MP_SLOT_ON_FREE) {
        if (*send && slot->SettleUntil > MPRequestClock()) {
            block->SendAt = slot->SettleUntil;   // a worker pass sends it when the module has settled
            *send = FALSE;
        }
        block->Deadline = *send ? MPRequestDeadline(block) : 0;
        InsertTailList(&slot->RequestBlocks, &block->Link);
        attached = TRUE;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return attached;
}

void MPDetachSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG tag)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    PHCP_REQUEST_BLOCK block = MPFindSlotRequestLocked(slot, tag);
    if (block != NULL) {
        RemoveEntryList(&block->Link);
        ExFreePoolWithTag(block, MP_TAG_ADAPTER);
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
}

// Caller holds the slot lock and owns the slot's end from here on.
static void MPUnlistAwaitingSlotLocked(PMP_REQUEST_SLOT slot)
{
    RemoveEntryList(&slot->Link);
    InitializeListHead(&slot->Link);
    slot->ListState = MP_SLOT_ON_NONE;
    HCP_FreeSlotRequests(slot);
}

// Ends a slot taken off the awaiting list: a pending OID completes with NDIS_STATUS_FAILURE, an OID answered
// by indication gets its indication with the status given (the WWAN service never waits for ever).
static void MPEndSlotFailed(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const char* why, NDIS_STATUS indicated)
{
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "OID %s: %s", MPOidName(slot->Oid), why);
    MPDropQueuedSlotFrames(adapter, slot);   // what it still had to send would act for an answered caller
    HCP_ReleaseGuardSlot(adapter, slot);   // a guard that ends here is no longer waited on
    HCP_SetSlotResult(slot, slot->ReturnStatus == NDIS_STATUS_PENDING ? NDIS_STATUS_FAILURE : indicated);
    if (slot->ReturnStatus == NDIS_STATUS_PENDING) {
        MPCompleteOidRequest(adapter, NDIS_STATUS_FAILURE, slot, FALSE);
    } else {
        MPIndicateRequestStatus(adapter, slot);
    }
    MPReturnSlotToFreeList(adapter, slot);
}

// A send that failed after the device had answered it says nothing of the slot; one that failed while an
// answer's handler runs on the slot is left to that handler's dispatch, which alone may end the slot then.
void MPSlotSendDone(PMP_ADAPTER adapter, PVOID context, ULONG tag, NTSTATUS status)
{
    PMP_REQUEST_SLOT slot = (PMP_REQUEST_SLOT)context;
    BOOLEAN taken = FALSE;
    if (NT_SUCCESS(status)) {
        return;
    }
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (slot->ListState == MP_SLOT_ON_AWAITING && MPFindSlotRequestLocked(slot, tag) != NULL) {
        if (slot->Handling) {
            slot->SendFailedWhileHandled = 1;
        } else {
            MPUnlistAwaitingSlotLocked(slot);
            taken = TRUE;
        }
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    if (taken) {
        MPEndSlotFailed(adapter, slot, "send failed", WWAN_STATUS_FAILURE);
    }
}

void MPEndSlotHandling(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN completeWhenDone)
{
    BOOLEAN failed = FALSE;
    NdisAcquireSpinLock(&adapter->SlotLock);
    slot->Handling = 0;
    if (slot->SendFailedWhileHandled && slot->ListState == MP_SLOT_ON_AWAITING) {
        MPUnlistAwaitingSlotLocked(slot);
        failed = TRUE;
    }
    slot->SendFailedWhileHandled = 0;
    NdisReleaseSpinLock(&adapter->SlotLock);
    if (failed) {
        MPEndSlotFailed(adapter, slot, "send failed", WWAN_STATUS_FAILURE);
    } else if (completeWhenDone) {
        HCP_CompleteSlotIfDone(adapter, slot);
    }
}

// Worker pass: a slot one of whose requests the device left unanswered past its time limit fails, once.
BOOLEAN MPExpireOverdueSlots(PMP_ADAPTER adapter)
{
    BOOLEAN any = FALSE;
    for (;;) {
        PMP_REQUEST_SLOT overdue = NULL;
        LONGLONG now = MPRequestClock();
        NdisAcquireSpinLock(&adapter->SlotLock);
        for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; overdue == NULL && e != &adapter->AwaitingSlots;
             e = e->Flink) {
            PMP_REQUEST_SLOT slot = CONTAINING_RECORD(e, MP_REQUEST_SLOT, Link);
            for (PLIST_ENTRY b = slot->RequestBlocks.Flink; !slot->Handling && b != &slot->RequestBlocks;
                 b = b->Flink) {
                PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(b, HCP_REQUEST_BLOCK, Link);
                if (block->Deadline != 0 && block->Deadline <= now) {
                    overdue = slot;
                    break;
                }
            }
        }
        if (overdue != NULL) {
            MPUnlistAwaitingSlotLocked(overdue);
        }
        NdisReleaseSpinLock(&adapter->SlotLock);
        if (overdue == NULL) {
            return any;
        }
        MPEndSlotFailed(adapter, overdue, "the device did not answer in time", WWAN_STATUS_FAILURE);
        any = TRUE;
    }
}

void MPSettleSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG delayMs)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    if (slot->ListState != MP_SLOT_ON_FREE) {
        slot->SettleUntil = MPRequestClock() + (LONGLONG)delayMs * 10000;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
}

BOOLEAN MPEndSettledSlots(PMP_ADAPTER adapter)
{
    BOOLEAN any = FALSE;
    for (;;) {
        PMP_REQUEST_SLOT settled = NULL;
        LONGLONG now = MPRequestClock();
        NdisAcquireSpinLock(&adapter->SlotLock);
        for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; settled == NULL && e != &adapter->AwaitingSlots;
             e = e->Flink) {
            PMP_REQUEST_SLOT slot = CONTAINING_RECORD(e, MP_REQUEST_SLOT, Link);
            if (!slot->Handling && slot->SettleUntil != 0 && slot->SettleUntil <= now) {
                slot->SettleUntil = 0;   // a slot with requests still unanswered ends on the last answer
                if (IsListEmpty(&slot->RequestBlocks)) {
                    settled = slot;
                }
            }
        }
        if (settled != NULL) {
            MPUnlistAwaitingSlotLocked(settled);
        }
        NdisReleaseSpinLock(&adapter->SlotLock);
        if (settled == NULL) {
            return any;
        }
        HCP_FinishSlot(adapter, settled);
        any = TRUE;
    }
}

LONGLONG MPNextSlotWakeTime(PMP_ADAPTER adapter)
{
    LONGLONG next = 0;
    NdisAcquireSpinLock(&adapter->SlotLock);
    for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; e != &adapter->AwaitingSlots; e = e->Flink) {
        PMP_REQUEST_SLOT slot = CONTAINING_RECORD(e, MP_REQUEST_SLOT, Link);
        if (slot->SettleUntil != 0 && (next == 0 || slot->SettleUntil < next)) {
            next = slot->SettleUntil;
        }
        for (PLIST_ENTRY b = slot->RequestBlocks.Flink; b != &slot->RequestBlocks; b = b->Flink) {
            PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(b, HCP_REQUEST_BLOCK, Link);
            if (block->SendAt != 0 && (next == 0 || block->SendAt < next)) {
                next = block->SendAt;
            }
            if (block->Deadline != 0 && (next == 0 || block->Deadline < next)) {
                next = block->Deadline;   // an unanswered request ends at its limit, not at the next tick
            }
        }
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return next;
}

static void MPListSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PMP_OID_TRACKER tracker, BOOLEAN track)
{
    NdisAcquireSpinLock(&adapter->SlotLock);
    // Listed as awaiting before the hand-over: a response may be routed before the send completion runs.
    if (!IsListEmpty(&slot->RequestBlocks)) {
        PHCP_REQUEST_BLOCK first = CONTAINING_RECORD(slot->RequestBlocks.Flink, HCP_REQUEST_BLOCK, Link);
        first->Deadline = MPRequestDeadline(first);
    }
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
static BOOLEAN MPSendSlotRequests(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    BOOLEAN queued = TRUE;
    for (PLIST_ENTRY e = slot->RequestBlocks.Flink; queued && e != &slot->RequestBlocks; e = e->Flink) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(e, HCP_REQUEST_BLOCK, Link);
        queued = (BOOLEAN)(MPQueueHcpMessageEx(adapter, block->Frame, block->FrameLength, MPSlotSendDone, slot,
                                               block->Tag) == STATUS_PENDING);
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
        slot->IndicationPayload = NULL;
        slot->IndicationPayloadSize = 0;
        slot->Oid = oid;
        slot->IsSet = isSet ? 1 : 0;
        slot->InformationBufferLength = length;
        slot->ResultStatus = NDIS_STATUS_SUCCESS;
        if (!NT_SUCCESS(MPInitRequestSlot(adapter, tracker->Request, slot))) {
            status = NDIS_STATUS_RESOURCES;   // no copy of the request's buffer: nothing is sent
            break;
        }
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
        if (!MPSendSlotRequests(adapter, slot)) {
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
