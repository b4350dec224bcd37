// The NDIS host's data path: sends given to the miniport and their completions, received lists held or given
// back by the return DPC, the sinks a bound protocol sets, and the counts tests wait for.
#include "ndis_internal.h"

using namespace kelo::ndis::detail;

namespace kelo::ndis {

// Caller holds the host's lock: the lists waiting to go back, as one chain in indication order.
static PNET_BUFFER_LIST TakeReturnChain(AdapterRecord* record)
{
    PNET_BUFFER_LIST chain = nullptr;
    // Walking backwards and linking each list in front of the last keeps the order: with A, B and
    // C waiting, C is linked first, then B, then A, and the chain reads A, B, C. Each list stops
    // counting as held here, before the miniport is called.
    for (auto it = record->toReturn.rbegin(); it != record->toReturn.rend(); ++it) {
        record->heldByHost.Erase(*it);
        (*it)->Next = chain;
        chain = *it;
    }
    record->toReturn.clear();
    return chain;
}

// The host gives received lists back here, at DISPATCH_LEVEL, after the indication has returned.
VOID detail::ReturnDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* record = (AdapterRecord*)context;
    PNET_BUFFER_LIST chain = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // During a hold the lists stay in toReturn, and ending the hold queues this DPC again.
        // After a halt there is no miniport to give them to.
        if (record->holdReceives || record->halted) {
            return;
        }
        chain = TakeReturnChain(record);
    }
    if (chain != nullptr) {
        Handlers().ReturnNetBufferListsHandler(record->context, chain, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    }
}

// Every list in the chain is noted as pending before the miniport sees it, since completions may
// arrive while the handler is still running. A send outside Running is reported but still passed
// on.
void SendNetBufferLists(AdapterId id, PNET_BUFFER_LIST lists, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record->state != AdapterState::Running) {
            Problem("adapter %d: a send while it is not running", id);
        }
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) {
            // Insert refuses a list that is already pending, which means it was sent again before
            // its completion.
            if (!record->pendingSends.Insert(l)) {
                Problem("send %p given to the miniport while it still holds it", (void*)l);
            }
        }
    }
    // Holds the requested IRQL for the handler call; the dispatch flag passed below has to agree
    // with it.
    IrqlScope scope(irql);
    Handlers().SendNetBufferListsHandler(record->context, lists, 0,
                                         irql == Irql::Dispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
}

void CancelSends(AdapterId id, PVOID cancelId, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return;
    }
    IrqlScope scope(irql);
    Handlers().CancelSendHandler(record->context, cancelId);
}

void SetReceiveSink(AdapterId id, ReceiveSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        record->receiveSink = std::move(sink);
    }
}

void SetStatusSink(AdapterId id, StatusSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        record->statusSink = std::move(sink);
    }
}

void SetSendCompleteSink(AdapterId id, SendCompleteSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        record->sendCompleteSink = std::move(sink);
    }
}

std::vector<SendCompletion> SendCompletions(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->sendCompletions.Copy() : std::vector<SendCompletion>{};
}

// Reads the same total WaitSendCompletions compares. A test can read it, send, and wait for the
// sum: from 5, three more lists mean waiting for 8.
uint64_t SendCompletionCount(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->sendCompletions.total : 0;
}

// Waits until total(record) reaches count, registered in `awaited` meanwhile.
template <class Total>
static bool WaitForCount(AdapterId id, uint64_t count, std::chrono::milliseconds limit,
                         std::multiset<std::pair<AdapterId, uint64_t>>& awaited, Total total)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // A multiset lets two threads wait for the same id and count with an entry each, and erasing
    // by iterator later removes just this one.
    auto entry = awaited.insert({id, count});
    const bool reached = S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        // A total already at or past count ends the wait at once. An unknown adapter does not
        // satisfy it, so the wait then runs to its limit.
        return record != nullptr && total(record) >= count;
    });
    awaited.erase(entry);
    return reached;
}

bool WaitSendCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    return WaitForCount(id, count, limit, S().awaitedSends,
                        [](AdapterRecord* record) { return record->sendCompletions.total; });
}

std::vector<ReceivedFrame> ReceivedFrames(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->received.Copy() : std::vector<ReceivedFrame>{};
}

uint64_t ReceiveCount(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->received.total : 0;
}

bool WaitReceives(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    return WaitForCount(id, count, limit, S().awaitedReceives,
                        [](AdapterRecord* record) { return record->received.total; });
}

// While on, ReturnDpc leaves received lists waiting. Turning it off queues the DPC only if a hold
// was on and something waits, so those lists go back from the DPC and not on the caller's thread.
void HoldReceives(AdapterId id, bool hold)
{
    AdapterRecord* record = FromId(id);
    bool release = false;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record == nullptr) {
            return;
        }
        release = record->holdReceives && !hold && !record->toReturn.empty();
        record->holdReceives = hold;
    }
    if (release) {
        KeInsertQueueDpc(&record->returnDpc, nullptr, nullptr);
    }
}

// Counts lists not yet taken for return, whether a hold keeps them or the return DPC has just not
// run.
size_t HeldReceives(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->heldByHost.size() : 0;
}

// Gives the waiting lists back on the caller's thread, even during a hold, which itself stays on.
// Taking the chain empties toReturn under the lock, so a return DPC that runs later finds nothing
// and no list goes back twice.
void ReturnHeldReceives(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    PNET_BUFFER_LIST chain = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record == nullptr) {
            return;
        }
        chain = TakeReturnChain(record);
    }
    if (chain != nullptr) {
        Handlers().ReturnNetBufferListsHandler(record->context, chain, 0);
    }
}

void RecordReceiveData(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().recordReceiveData = on;
}

size_t PendingSends(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->pendingSends.size() : 0;
}

} // namespace kelo::ndis
