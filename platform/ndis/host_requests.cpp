// The NDIS host's OID requests: one at a time at the miniport, the rest queued and given from a work item;
// direct requests, cancellation, and the record of completions tests wait for.
#include "ndis_internal.h"

using namespace kelo::ndis::detail;

namespace kelo::ndis {

namespace detail {
// Feeds OID requests to the miniport one at a time and records how they end. OidRequest either
// claims the single slot, oidInMiniport, and calls the handler on the caller's thread, or joins a
// queue. When the handler answers at once, DispatchOid frees the slot and StartNextOid claims it
// for the next in line, which a work item dispatches at the IRQL its caller asked for. pendingOids
// holds a request from submission until it ends. Direct requests bypass the slot, the queue and
// the records.
void StartNextOid(AdapterRecord* record);

// Gives one request to the miniport (the host holds no lock). A queued request the caller already saw as
// pending gets its synchronous answer recorded as its completion.
NDIS_STATUS DispatchOid(AdapterRecord* record, PNDIS_OID_REQUEST request, bool queued, Irql irql)
{
    NDIS_STATUS status;
    {
        // The scope closes before the bookkeeping, so the requested IRQL covers the handler call
        // alone.
        IrqlScope scope(irql);
        status = Handlers().OidRequestHandler(record->context, request);
    }
    if (status == NDIS_STATUS_PENDING) {
        return status;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // A request completed from inside the handler has already left pendingOids, so a final
        // status returned as well is a second answer.
        if (record->pendingOids.erase(request) == 0) {
            Problem("OID request %p completed and also returned 0x%08X", (void*)request, (unsigned)status);
        } else if (queued) {
            record->oidCompletions.Add({request, status});
            S().changed.notify_all();
        }
        // Compared first, because a completion during the handler may already have passed the slot
        // to another request.
        if (record->oidInMiniport == request) {
            record->oidInMiniport = nullptr;
        }
    }
    StartNextOid(record);
    return status;
}

VOID NextOidWork(PDEVICE_OBJECT device, PVOID context)
{
    auto* item = (std::pair<AdapterRecord*, PIO_WORKITEM>*)context;
    AdapterRecord* record = item->first;
    PNDIS_OID_REQUEST request = nullptr;
    Irql irql = Irql::Passive;
    IoFreeWorkItem(item->second);
    delete item;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        request = record->oidInMiniport;
        // OidRequest stored the IRQL when it queued the request; it is taken out here so that the
        // same request can be queued again with another.
        auto asked = record->oidIrql.find(request);
        if (asked != record->oidIrql.end()) {
            irql = asked->second;
            record->oidIrql.erase(asked);
        }
    }
    if (request != nullptr) {
        DispatchOid(record, request, true, irql);
    }
}

// The next queued request goes to the miniport from a work item, never inside a completion.
void StartNextOid(AdapterRecord* record)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // A taken slot, an empty queue or a deleted device each mean nothing can start now, so callers
    // need not check first.
    if (record->oidInMiniport != nullptr || record->oidQueue.empty() || record->fdo == nullptr) {
        return;
    }
    // The slot is claimed here and not in the work item, so a request arriving in between queues
    // up and cannot overtake this one.
    record->oidInMiniport = record->oidQueue.front();
    record->oidQueue.pop_front();
    PIO_WORKITEM work = IoAllocateWorkItem(record->fdo);
    if (work == nullptr) {
        Problem("no work item for the next OID request");
        return;
    }
    IoQueueWorkItem(work, NextOidWork, DelayedWorkQueue, new std::pair<AdapterRecord*, PIO_WORKITEM>(record, work));
}
} // namespace detail

NDIS_STATUS OidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Entered before the dispatch, since the miniport may complete the request while its
        // handler is still running.
        record->pendingOids.insert(request);
        // The queue is checked as well as the slot to keep the order: with A at the miniport and B
        // queued, C goes behind B.
        if (record->oidInMiniport != nullptr || !record->oidQueue.empty()) {
            record->oidQueue.push_back(request);
            record->oidIrql[request] = irql;
            return NDIS_STATUS_PENDING;
        }
        record->oidInMiniport = request;
    }
    return DispatchOid(record, request, false, irql);
}

NDIS_STATUS DirectOidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // The direct path is optional for a miniport, so a missing handler is answered and not called.
    if (Handlers().DirectOidRequestHandler == nullptr) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    IrqlScope scope(irql);
    return Handlers().DirectOidRequestHandler(record->context, request);
}

// A request still queued in the host is completed by the host; one at the miniport is cancelled there.
void CancelOidRequest(AdapterId id, PVOID requestId)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        for (auto it = record->oidQueue.begin(); it != record->oidQueue.end(); ++it) {
            if ((*it)->RequestId == requestId) {
                record->pendingOids.erase(*it);
                record->oidCompletions.Add({*it, NDIS_STATUS_REQUEST_ABORTED});
                record->oidIrql.erase(*it);
                // Comes after the other uses of the iterator, which this erase invalidates. The
                // miniport has not seen this request, so it is not told of the cancellation.
                record->oidQueue.erase(it);
                S().changed.notify_all();
                return;
            }
        }
    }
    if (Handlers().CancelOidRequestHandler != nullptr) {
        Handlers().CancelOidRequestHandler(record->context, requestId);
    }
}

size_t PendingOids(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->pendingOids.size() : 0;
}

std::vector<OidCompletion> OidCompletions(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->oidCompletions.Copy() : std::vector<OidCompletion>{};
}

uint64_t OidCompletionCount(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->oidCompletions.total : 0;
}

// A request that was not queued and got its answer straight from the handler is not recorded, so
// it does not advance this total.
bool WaitOidCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    return S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        return record != nullptr && record->oidCompletions.total >= count;
    });
}

// Gives the status the request completed with, or nothing on a timeout or when the adapter is
// unknown.
std::optional<NDIS_STATUS> WaitOidCompletion(AdapterId id, PNDIS_OID_REQUEST request, std::chrono::milliseconds limit)
{
    std::optional<NDIS_STATUS> found;
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        if (record == nullptr) {
            return true;
        }
        // Searched newest first, so a request structure used more than once gives its latest
        // status. A completion recorded before the wait began matches too.
        for (auto it = record->oidCompletions.last.rbegin(); it != record->oidCompletions.last.rend(); ++it) {
            if (it->request == request) {
                found = it->status;
                return true;
            }
        }
        return false;
    });
    return found;
}

} // namespace kelo::ndis
