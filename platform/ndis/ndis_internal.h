// The NDIS stand-in's shared state, private to it: the host's record of the miniport, its adapters (their
// requests, sends, receives and indications), configurations, pools and lists, under the host's one lock; and the
// helpers both the host side and the driver side use.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kelo/ndis_host.h"

namespace kelo::ndis::detail {

struct AdapterRecord;

struct Configuration {
    AdapterRecord* adapter = nullptr;
    std::u16string key;
    std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
    std::deque<std::u16string> strings;
    std::deque<std::vector<uint8_t>> blobs;
};

struct Pool {
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    size_t lists = 0;
};

struct NblBlock {
    NET_BUFFER_LIST list{};
    NET_BUFFER buffer{};
    Pool* pool = nullptr;
};

// The last kRecordLimit entries of a record, with the count of all.
template <class T>
struct Bounded {
    std::deque<T> last;
    uint64_t total = 0;
    void Add(T value)
    {
        if (last.size() == kRecordLimit) {
            last.pop_front();
        }
        last.push_back(std::move(value));
        total++;
    }
    std::vector<T> Copy() const { return std::vector<T>(last.begin(), last.end()); }
    void Clear() { last.clear(); }
};

// Lists one side holds. A list leaving keeps its node for the next one coming, so a list going round the
// adapter costs no allocation.
class HeldLists {
public:
    // False when the list is held already.
    bool Insert(PNET_BUFFER_LIST list)
    {
        if (spare_.empty()) {
            return lists_.insert(list).second;
        }
        std::unordered_set<PNET_BUFFER_LIST>::node_type node = std::move(spare_.back());
        spare_.pop_back();
        node.value() = list;
        auto result = lists_.insert(std::move(node));
        if (!result.inserted) {
            spare_.push_back(std::move(result.node));
        }
        return result.inserted;
    }
    // False when the list was not held.
    bool Erase(PNET_BUFFER_LIST list)
    {
        std::unordered_set<PNET_BUFFER_LIST>::node_type node = lists_.extract(list);
        if (node.empty()) {
            return false;
        }
        constexpr size_t kSpareMax = 256;
        if (spare_.size() < kSpareMax) {
            spare_.push_back(std::move(node));
        }
        return true;
    }
    size_t size() const { return lists_.size(); }
    bool empty() const { return lists_.empty(); }

private:
    // Hashed: a list goes in and out once per trip, and nothing walks them in order.
    std::unordered_set<PNET_BUFFER_LIST> lists_;
    std::vector<std::unordered_set<PNET_BUFFER_LIST>::node_type> spare_;
};

struct AdapterRecord {
    AdapterId id = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT nextLower = nullptr;
    NDIS_HANDLE context = nullptr;
    AdapterState state = AdapterState::Paused;
    bool pauseCompletedEarly = false;   // NdisMPauseComplete came before the handler returned
    bool halted = false;
    std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> registration;
    std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> general;
    Bounded<Indication> indications;
    std::set<PNDIS_OID_REQUEST> pendingOids;
    Bounded<OidCompletion> oidCompletions;
    HeldLists pendingSends;
    Bounded<SendCompletion> sendCompletions;
    Bounded<ReceivedFrame> received;
    HeldLists heldByHost;                       // indicated, not yet returned
    std::vector<PNET_BUFFER_LIST> toReturn;     // waiting for the return DPC or ReturnHeldReceives
    bool holdReceives = false;
    ReceiveSink receiveSink;            // a protocol bound above the miniport (empty: none)
    SendCompleteSink sendCompleteSink;
    StatusSink statusSink;              // a protocol's status handler (empty: none)
    KDPC returnDpc;
    // OID requests reach the miniport one at a time; the rest wait here.
    PNDIS_OID_REQUEST oidInMiniport = nullptr;
    std::deque<PNDIS_OID_REQUEST> oidQueue;
    // A queued request reaches the miniport at the IRQL its caller made it at (a filter may at DISPATCH_LEVEL).
    std::map<PNDIS_OID_REQUEST, Irql> oidIrql;
    // Check-for-hang on the host's own timer, one tick at a time, at PASSIVE_LEVEL in a work item.
    KTIMER hangTimer;
    KDPC hangDpc;
    bool hangArmed = false;
    bool hangInFlight = false;
    uint64_t hangTicks = 0;
};

struct HostState {
    std::recursive_mutex mutex;
    ULONG osVersion = 0x06010000;
    std::optional<MiniportRecord> miniport;
    std::map<Api, std::pair<int, NDIS_STATUS>> failures;
    uint64_t failNth = 0;
    uint64_t calls = 0;
    std::vector<std::string> problems;
    std::vector<ErrorLogEntry> errorLog;
    std::map<AdapterId, std::unique_ptr<AdapterRecord>> adapters;
    // Halted adapters' records: a return DPC may still look at one; freed by Reset.
    std::vector<std::unique_ptr<AdapterRecord>> retired;
    AdapterId nextId = 1;
    std::condition_variable_any changed;    // any completion, indication or state change
    // Counts of send completions and received lists that waiting threads wait for, by adapter: those
    // events wake the waiters only once one of them is reached, not at every list.
    std::multiset<std::pair<AdapterId, uint64_t>> awaitedSends;
    std::multiset<std::pair<AdapterId, uint64_t>> awaitedReceives;
    bool recordReceiveData = true;
    std::set<Configuration*> configurations;
    std::set<Pool*> pools;
    std::set<NblBlock*> lists;
};

inline HostState& S()
{
    static HostState state;
    return state;
}

void Problem(const char* format, ...);

// The registered miniport's handlers (a copy: the record may change while they run).
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Handlers();

// Raises the calling thread to DISPATCH_LEVEL for the scope when asked.
class IrqlScope {
public:
    explicit IrqlScope(Irql irql) : raised_(irql == Irql::Dispatch)
    {
        if (raised_) {
            KeRaiseIrql(DISPATCH_LEVEL, &old_);
        }
    }
    ~IrqlScope()
    {
        if (raised_) {
            KeLowerIrql(old_);
        }
    }

private:
    bool raised_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// True when this call of `api` is to fail; `status` then says how.
bool Injected(Api api, NDIS_STATUS* status = nullptr);

// Lock held.
AdapterRecord* FromHandleLocked(HostState& s, NDIS_HANDLE handle);

void CheckPausedQuiet(AdapterRecord* record); // host lock held: at a pause's completion
AdapterRecord* FromHandle(NDIS_HANDLE handle);
AdapterRecord* FromId(AdapterId id);

inline bool HeaderIs(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR revision, size_t size)
{
    return h.Type == type && h.Revision == revision && h.Size == size;
}

// The adapter's return DPC: gives the received lists back to the miniport once the indication has returned.
VOID ReturnDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2);
// The next queued OID request goes to the miniport from a work item, never inside a completion.
void StartNextOid(AdapterRecord* record);

} // namespace kelo::ndis::detail
