// The OID entry: classification, trackers, cancel and abort, and the completion of tracked requests.
#include "hcp_client.h"

// Answers the OID requests NDIS hands to the adapter and completes those that had to wait.
// MPOidRequest wraps each request in a tracker and passes queries and sets to their handlers; a
// final status goes straight back to NDIS and the tracker is freed. When a handler returns
// pending, the tracker stays on PendingOids, guarded by SlotLock, until a slot's answer, a cancel
// or an abort takes it off. Whoever unlinks it completes the request, frees the tracker and lowers
// OidTrackers, so each pended request is completed once. Status indications tied to a request are
// raised from its slot here as well.
static PMP_OID_TRACKER MPAllocateTracker(PNDIS_OID_REQUEST request)
{
    PMP_OID_TRACKER tracker =
        (PMP_OID_TRACKER)ExAllocatePoolWithTag(NonPagedPool, sizeof(MP_OID_TRACKER), MP_TAG_OID_TRACKER);
    if (tracker != NULL) {
        RtlZeroMemory(tracker, sizeof(*tracker));
        InitializeListHead(&tracker->Link);
        tracker->Request = request;
    }
    return tracker;
}

static void MPFreeTracker(PMP_OID_TRACKER tracker) { ExFreePoolWithTag(tracker, MP_TAG_OID_TRACKER); }

// IRQL <= DISPATCH_LEVEL. A tracker handed to the pending list belongs to the completion path from then on.
NDIS_STATUS MPOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    PMP_OID_TRACKER tracker = NULL;
    // A request returned pending may be completed by the worker at once: nothing of it is read after.
    const NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;

    do {
        // Checked before the tracker is allocated, so a refusal on a dead adapter has nothing to
        // free.
        if ((ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) != 0) {
            status = NDIS_STATUS_REQUEST_ABORTED;
            break;
        }
        tracker = MPAllocateTracker(request);
        if (tracker == NULL) {
            status = NDIS_STATUS_RESOURCES;   // a failure class code: NOT_ACCEPTED would read as success
            break;
        }
        switch (request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            // Cleared before the handler runs, so a handler that refuses without touching the
            // counts reports 0 bytes.
            request->DATA.QUERY_INFORMATION.BytesWritten = 0;
            request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
            status = MPQueryInformation(adapter, request->DATA.QUERY_INFORMATION.Oid, tracker,
                                        request->DATA.QUERY_INFORMATION.InformationBufferLength,
                                        (PULONG)&request->DATA.QUERY_INFORMATION.BytesWritten,
                                        (PULONG)&request->DATA.QUERY_INFORMATION.BytesNeeded);
            break;
        case NdisRequestSetInformation:
            request->DATA.SET_INFORMATION.BytesRead = 0;
            request->DATA.SET_INFORMATION.BytesNeeded = 0;
            status = MPSetInformation(adapter, request->DATA.SET_INFORMATION.Oid, tracker,
                                      request->DATA.SET_INFORMATION.InformationBufferLength,
                                      (PULONG)&request->DATA.SET_INFORMATION.BytesRead,
                                      (PULONG)&request->DATA.SET_INFORMATION.BytesNeeded);
            break;
        case NdisRequestMethod:
            status = MPMethodRequest(adapter, request);
            break;
        default:
            status = NDIS_STATUS_NOT_SUPPORTED;
            break;
        }
        // Only a final status leaves the tracker with this function. After NDIS_STATUS_PENDING
        // another thread may already have completed the request and freed the tracker, so neither
        // may be touched here.
        if (status != NDIS_STATUS_PENDING) {
            MPFreeTracker(tracker);
        }
    } while (FALSE);
    if (MPTraces(adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE)) {   // the OID's name is looked up only to be traced
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE, "OID %s: 0x%08X", MPOidName(oid), (unsigned)status);
    }
    return status;
}

// Refuses at once, so a method request never pends and MPOidRequest frees its tracker straight
// away.
NDIS_STATUS MPMethodRequest(PMP_ADAPTER adapter, PNDIS_OID_REQUEST request)
{
    request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// No direct OID is served: saying so, rather than success, tells NDIS nothing was done.
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request) { return NDIS_STATUS_NOT_SUPPORTED; }
// Nothing to do: MPDirectOidRequest never leaves a request pending.
void MPCancelDirectOidRequest(NDIS_HANDLE context, PVOID requestId) {}

void MPCancelOidRequest(NDIS_HANDLE context, PVOID requestId)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // Without a slot the trackers are matched by RequestId, and the abort status goes to NDIS with
    // no answer copied. A slot answer that arrives later no longer finds them.
    MPCompletePendingOid((PMP_ADAPTER)context, NULL, requestId, NDIS_STATUS_REQUEST_ABORTED, FALSE);
}

void MPOidRequestCompleteToNdis(PMP_ADAPTER adapter, PMP_OID_TRACKER tracker, NDIS_STATUS status)
{
    NdisMOidRequestComplete(adapter->AdapterHandle, tracker->Request, status);
}

// Copies a slot's answer into the NDIS request it serves.
static NDIS_STATUS MPCopySlotAnswer(PMP_REQUEST_SLOT slot, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        request->DATA.QUERY_INFORMATION.BytesWritten = slot->BytesDoneCount;
        request->DATA.QUERY_INFORMATION.BytesNeeded = slot->BytesNeededCount;
        if (status == NDIS_STATUS_SUCCESS && slot->BufferCopy != NULL && slot->BytesDoneCount != 0) {
            // The length must fit both the caller's buffer and the slot's copy, or the copy would
            // overrun one of them. With 20 bytes done and a caller's buffer of 16, nothing is
            // copied and the request fails as too short.
            if (slot->BytesDoneCount > request->DATA.QUERY_INFORMATION.InformationBufferLength ||
                slot->BytesDoneCount > slot->BufferCopyLength) {
                status = NDIS_STATUS_BUFFER_TOO_SHORT;
            } else {
                RtlCopyMemory(request->DATA.QUERY_INFORMATION.InformationBuffer, slot->BufferCopy,
                              slot->BytesDoneCount);
            }
        }
        break;
    case NdisRequestSetInformation:
        request->DATA.SET_INFORMATION.BytesRead = slot->BytesDoneCount;
        request->DATA.SET_INFORMATION.BytesNeeded = slot->BytesNeededCount;
        break;
    default:
        status = NDIS_STATUS_NOT_SUPPORTED;
        break;
    }
    return status;
}

static BOOLEAN MPTrackerMatches(PMP_OID_TRACKER tracker, PMP_REQUEST_SLOT slot, PVOID requestId)
{
    if (slot != NULL) {
        // The sequence tells one use of a slot from the next: a tracker that noted sequence 7 does
        // not match the same slot once its number is 8, so an answer cannot complete an older
        // request.
        return (BOOLEAN)(tracker->Slot == slot && tracker->SlotSequence == slot->SequenceNumber);
    }
    // A NULL id matches nothing; otherwise a cancel without an id would take every request that
    // carries none.
    return (BOOLEAN)(requestId != NULL && tracker->Request->RequestId == requestId);
}

// Completes the trackers of a slot (matched by slot and its sequence) or of a RequestId. NdisMOidRequestComplete
// runs without the slot lock unless the caller holds it.
NDIS_STATUS MPCompletePendingOid(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PVOID requestId, NDIS_STATUS status,
                                 BOOLEAN lockHeld)
{
    LIST_ENTRY taken;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;

    // Matches move to this local list under the lock, which puts them out of reach of a concurrent
    // cancel or abort before NDIS is called.
    InitializeListHead(&taken);
    if (!lockHeld) {
        NdisAcquireSpinLock(&adapter->SlotLock);
    }
    if (IsListEmpty(&adapter->PendingOids)) {
        // Failure means only that no request was pending at all; a list without a match still
        // gives success.
        result = NDIS_STATUS_FAILURE;
    }
    for (PLIST_ENTRY e = adapter->PendingOids.Flink; e != &adapter->PendingOids;) {
        PMP_OID_TRACKER tracker = CONTAINING_RECORD(e, MP_OID_TRACKER, Link);
        // Step on before unlinking: moving the tracker rewrites its Link, and the walk would
        // otherwise continue into the local list and miss its end.
        e = e->Flink;
        if (MPTrackerMatches(tracker, slot, requestId)) {
            RemoveEntryList(&tracker->Link);
            InsertTailList(&taken, &tracker->Link);
        }
    }
    if (!lockHeld) {
        NdisReleaseSpinLock(&adapter->SlotLock);
    }
    while (!IsListEmpty(&taken)) {
        PMP_OID_TRACKER tracker = CONTAINING_RECORD(RemoveHeadList(&taken), MP_OID_TRACKER, Link);
        // Worked out per tracker, since the answer is checked against each request's own buffer.
        // The slot is read here after a lock taken above has been released, so the caller must
        // keep it unchanged until this returns.
        NDIS_STATUS final = slot != NULL ? MPCopySlotAnswer(slot, tracker->Request, status) : status;
        // The order matters: completing reads the request out of the tracker, so the free follows,
        // and the count drops last, covering the tracker until it is gone.
        MPOidRequestCompleteToNdis(adapter, tracker, final);
        MPFreeTracker(tracker);
        InterlockedDecrement(&adapter->OidTrackers);
    }
    return result;
}

void MPCompleteOidRequest(PMP_ADAPTER adapter, NDIS_STATUS status, PMP_REQUEST_SLOT slot, BOOLEAN lockHeld)
{
    // Matches by slot only, as no RequestId is given; whether anything was pending is not passed
    // on.
    MPCompletePendingOid(adapter, slot, NULL, status, lockHeld);
}

void MPAbortPendingOidRequests(PMP_ADAPTER adapter)
{
    // Takes one tracker per round so that NDIS is called without the slot lock, and looks at the
    // list afresh each time, which also catches trackers queued meanwhile. It does not keep new
    // ones out; the MP_FLAGS_DEAD check in MPOidRequest does that.
    for (;;) {
        PMP_OID_TRACKER tracker = NULL;
        NdisAcquireSpinLock(&adapter->SlotLock);
        if (!IsListEmpty(&adapter->PendingOids)) {
            tracker = CONTAINING_RECORD(RemoveTailList(&adapter->PendingOids), MP_OID_TRACKER, Link);
        }
        NdisReleaseSpinLock(&adapter->SlotLock);
        if (tracker == NULL) {
            break;
        }
        MPOidRequestCompleteToNdis(adapter, tracker, NDIS_STATUS_REQUEST_ABORTED);
        MPFreeTracker(tracker);
        InterlockedDecrement(&adapter->OidTrackers);
    }
}

// Raises the status indication that answers a slot, carrying its RequestId and RequestHandle.
void MPIndicateRequestStatus(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // If this allocation fails the indication is traced and dropped; nothing retries it.
    PNDIS_STATUS_INDICATION indication = (PNDIS_STATUS_INDICATION)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(NDIS_STATUS_INDICATION), MP_TAG_GENERAL);
    if (indication == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for indication 0x%08X",
                (unsigned)slot->IndicationCode);
        return;
    }
    RtlZeroMemory(indication, sizeof(*indication));
    indication->Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication->Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication->Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication->SourceHandle = adapter->AdapterHandle;
    indication->StatusCode = slot->IndicationCode;
    indication->DestinationHandle = slot->RequestHandle;
    indication->RequestId = slot->RequestId;
    indication->StatusBuffer = slot->IndicationPayload;
    // The payload still belongs to the slot and is only lent for the call. Without one the size is
    // forced to 0, so NDIS never sees a length with a NULL buffer.
    indication->StatusBufferSize = slot->IndicationPayload != NULL ? slot->IndicationPayloadSize : 0;
    NdisMIndicateStatusEx(adapter->AdapterHandle, indication);
    ExFreePoolWithTag(indication, MP_TAG_GENERAL);
}
