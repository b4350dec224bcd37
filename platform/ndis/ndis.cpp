// The NDIS stand-in: miniport registration, adapter attributes, configuration over the kernel stand-in's
// registry, status indications, OID and send completion bookkeeping, net-buffer lists and MDLs, spin locks,
// events and timers on the kernel stand-in's executive, and the host that drives adapters.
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

#include "kelo/ndis_device_configuration.h"
#include "kelo/ndis_host.h"

namespace kelo::ndis {
namespace {

// Declared early because Configuration points to one.
struct AdapterRecord;

// One open configuration; its address is the handle the driver gets. It owns all that reads hand
// out, so those pointers live until NdisCloseConfiguration deletes it.
struct Configuration {
    // Null when the handle was opened through a device's configuration key instead of an adapter.
    AdapterRecord* adapter = nullptr;
    std::u16string key;
    // Deques, because push_back leaves existing elements where they are. With a vector, a later
    // read could move a parameter, string or blob that the driver still points to.
    std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
    std::deque<std::u16string> strings;
    std::deque<std::vector<uint8_t>> blobs;
};

// A net-buffer-list pool; its address is the handle. `lists` counts the blocks taken from it and
// not yet freed.
struct Pool {
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    size_t lists = 0;
};

// A list with its one NET_BUFFER in a single allocation. `list` has to stay the first member,
// because NdisFreeNetBufferList casts the list pointer back to the block.
struct NblBlock {
    NET_BUFFER_LIST list{};
    NET_BUFFER buffer{};
    Pool* pool = nullptr;
};

// The last kRecordLimit entries of a record, with the count of all.
template <class T>
struct Bounded {
    std::deque<T> last;
    // Counts entries ever added, so it runs past `last.size()` once old ones are dropped. The
    // count waits compare against it.
    uint64_t total = 0;
    void Add(T value)
    {
        // Drops the oldest entry at the limit: after kRecordLimit + 3 adds, the first three are
        // gone and `total` is kRecordLimit + 3.
        if (last.size() == kRecordLimit) {
            last.pop_front();
        }
        last.push_back(std::move(value));
        total++;
    }
    std::vector<T> Copy() const { return std::vector<T>(last.begin(), last.end()); }
    // `total` is left alone, so a wait for a count is unaffected by clearing.
    void Clear() { last.clear(); }
};

// Lists one side holds. A list leaving keeps its node for the next one coming, so a list going round the
// adapter costs no allocation.
class HeldLists {
public:
    // False when the list is held already.
    bool Insert(PNET_BUFFER_LIST list)
    {
        // With no spare node the set allocates one, which happens while the number of held lists
        // is still growing.
        if (spare_.empty()) {
            return lists_.insert(list).second;
        }
        // A node extracted earlier is given the new key and put back in the set without an
        // allocation.
        std::unordered_set<PNET_BUFFER_LIST>::node_type node = std::move(spare_.back());
        spare_.pop_back();
        node.value() = list;
        auto result = lists_.insert(std::move(node));
        // On a duplicate the set hands the node back in the result; keeping it saves it for the
        // next insert.
        if (!result.inserted) {
            spare_.push_back(std::move(result.node));
        }
        return result.inserted;
    }
    // False when the list was not held.
    bool Erase(PNET_BUFFER_LIST list)
    {
        // extract unlinks the node without freeing it, so it can serve a later Insert.
        std::unordered_set<PNET_BUFFER_LIST>::node_type node = lists_.extract(list);
        if (node.empty()) {
            return false;
        }
        // At most 256 nodes are kept. Past that the node is freed when it leaves scope, so one
        // burst of lists does not hold its memory for good.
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

// The host's view of one adapter. Its address is the adapter handle the miniport holds, and its
// timer and DPC objects are known to the kernel by address, so a record must not move; the maps
// hold it through unique_ptr.
struct AdapterRecord {
    AdapterId id = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT nextLower = nullptr;
    // The miniport's own context, null until it sets its registration attributes, and passed to
    // its handlers.
    NDIS_HANDLE context = nullptr;
    // Starts as Paused, which is the state RestartAdapter requires when InitializeAdapter calls
    // it.
    AdapterState state = AdapterState::Paused;
    bool pauseCompletedEarly = false;   // NdisMPauseComplete came before the handler returned
    // Set once the halt handler has returned; ReturnDpc then leaves the miniport alone.
    bool halted = false;
    std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> registration;
    std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> general;
    Bounded<Indication> indications;
    // Requests not yet completed, both the one at the miniport and those still in `oidQueue`.
    std::set<PNDIS_OID_REQUEST> pendingOids;
    Bounded<OidCompletion> oidCompletions;
    // Lists given to the miniport and not yet completed. Erasing from it is how a double
    // completion is noticed.
    HeldLists pendingSends;
    Bounded<SendCompletion> sendCompletions;
    Bounded<ReceivedFrame> received;
    HeldLists heldByHost;                       // indicated, not yet returned
    std::vector<PNET_BUFFER_LIST> toReturn;     // waiting for the return DPC or ReturnHeldReceives
    // While set, ReturnDpc leaves indicated lists in `toReturn`.
    bool holdReceives = false;
    ReceiveSink receiveSink;            // a protocol bound above the miniport (empty: none)
    SendCompleteSink sendCompleteSink;
    StatusSink statusSink;              // a protocol's status handler (empty: none)
    KDPC returnDpc;
    // OID requests reach the miniport one at a time; the rest wait here.
    PNDIS_OID_REQUEST oidInMiniport = nullptr;
    std::deque<PNDIS_OID_REQUEST> oidQueue;
    // Check-for-hang on the host's own timer, one tick at a time, at PASSIVE_LEVEL in a work item.
    KTIMER hangTimer;
    KDPC hangDpc;
    // `hangArmed` means the timer is set up, and `hangInFlight` that a work item is queued or
    // running. StopCheckForHang clears the first and waits for the second.
    bool hangArmed = false;
    bool hangInFlight = false;
    uint64_t hangTicks = 0;
};

// The state shared by all of the host, guarded by `mutex`. It is recursive because functions that
// hold it call others that lock again, such as FromId and Problem. A thread waiting on `changed`
// must hold it just once, since waiting releases a single level.
struct HostState {
    std::recursive_mutex mutex;
    ULONG osVersion = 0x06010000;
    std::optional<MiniportRecord> miniport;
    // For each API, how many more calls fail and with which status. A negative count fails until
    // cleared.
    std::map<Api, std::pair<int, NDIS_STATUS>> failures;
    // Countdown over calls of all the APIs that can fail; 0 means off.
    uint64_t failNth = 0;
    // Number of times Injected has run, whether or not the call failed.
    uint64_t calls = 0;
    std::vector<std::string> problems;
    std::vector<ErrorLogEntry> errorLog;
    // Owns the live adapters. A record leaves when its initialisation fails, when it is halted, or
    // at Reset.
    std::map<AdapterId, std::unique_ptr<AdapterRecord>> adapters;
    // Halted adapters' records: a return DPC may still look at one; freed by Reset.
    std::vector<std::unique_ptr<AdapterRecord>> retired;
    AdapterId nextId = 1;
    // The `_any` form, because std::condition_variable works with std::mutex alone and not with a
    // recursive one.
    std::condition_variable_any changed;    // any completion, indication or state change
    // Counts of send completions and received lists that waiting threads wait for, by adapter: those
    // events wake the waiters only once one of them is reached, not at every list.
    std::multiset<std::pair<AdapterId, uint64_t>> awaitedSends;
    std::multiset<std::pair<AdapterId, uint64_t>> awaitedReceives;
    bool recordReceiveData = true;
    // These three sets own the driver's open objects and also serve as the validity test: a handle
    // is looked up here before it is dereferenced.
    std::set<Configuration*> configurations;
    std::set<Pool*> pools;
    std::set<NblBlock*> lists;
};

HostState& S()
{
    // Constructed on first use, so it is ready however early another static object asks for it.
    static HostState state;
    return state;
}

void Problem(const char* format, ...)
{
    // Longer messages are cut at 511 characters; vsnprintf still terminates them.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ReportProblem(text);
}

// The registered miniport's handlers (a copy: the record may change while they run).
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Handlers();

// Raises the calling thread to DISPATCH_LEVEL for the scope when asked.
class IrqlScope {
public:
    // Remembers whether it raised the level, so the destructor undoes just what this scope did, on
    // early returns too.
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
bool Injected(Api api, NDIS_STATUS* status = nullptr)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    HostState& s = S();
    // Counted before any decision, so CallCount includes the calls made to fail.
    s.calls++;
    // With `failNth` at 3, two calls bring it to 1, and the third reaches 0 and fails with
    // NDIS_STATUS_RESOURCES. Being 0 it is then off, and later calls pass. This comes before the
    // per-API setting and does not use that one up.
    if (s.failNth != 0 && --s.failNth == 0) {
        if (status != nullptr) {
            *status = NDIS_STATUS_RESOURCES;
        }
        return true;
    }
    auto it = s.failures.find(api);
    // A positive count is used up: 2 fails two calls and then stays at 0, which passes. A negative
    // count is not decremented and goes on failing.
    if (it != s.failures.end() && it->second.first != 0) {
        if (it->second.first > 0) {
            it->second.first--;
        }
        if (status != nullptr) {
            *status = it->second.second;
        }
        return true;
    }
    return false;
}

// Lock held.
AdapterRecord* FromHandleLocked(HostState& s, NDIS_HANDLE handle)
{
    // Compares addresses without dereferencing the handle, so a halted adapter's handle or a
    // made-up one simply gives null.
    for (auto& [id, record] : s.adapters) {
        if (record.get() == handle) {
            return record.get();
        }
    }
    return nullptr;
}

AdapterRecord* FromHandle(NDIS_HANDLE handle)
{
    // The pointer is used after the lock is dropped. That works because halting moves a record to
    // `retired` and does not free it.
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return FromHandleLocked(S(), handle);
}

AdapterRecord* FromId(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Null for an id that was never given out and for one already halted.
    auto it = S().adapters.find(id);
    return it == S().adapters.end() ? nullptr : it->second.get();
}

bool HeaderIs(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR revision, size_t size)
{
    // An exact match: a larger size than the named revision's is refused too.
    return h.Type == type && h.Revision == revision && h.Size == size;
}

// NDIS's entries in the miniport's driver object.
NTSTATUS NdisDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    AdapterRecord* record = nullptr;
    {
        // Locked for the lookup alone. Forwarding the request runs other drivers, which must not
        // happen under the host's lock.
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        for (auto& [id, r] : S().adapters) {
            if (r->fdo == device) {
                record = r.get();
            }
        }
    }
    // NDIS starts the next power IRP at its own level, whether it passes the request down or completes it.
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    // Create, device-control and other requests are not forwarded but refused below. A forwarded
    // IRP reuses this stack location, so there is no completion step here and the status returned
    // is the lower driver's.
    if ((stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) && record != nullptr &&
        record->nextLower != nullptr) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(record->nextLower, irp);
    }
    // Reached by a power request with no device beneath, which succeeds, and by everything that
    // was not forwarded, which is refused.
    NTSTATUS status = stack->MajorFunction == IRP_MJ_POWER ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void NdisUnload(PDRIVER_OBJECT driver)
{
    MINIPORT_UNLOAD unload = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Matching on the driver object keeps one driver's unload from running another's handler.
        // The call itself comes after the lock is released.
        if (S().miniport && S().miniport->driver == driver) {
            unload = S().miniport->characteristics.UnloadHandler;
        }
    }
    if (unload != nullptr) {
        unload(driver);
    }
}

bool CharacteristicsValid(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c)
{
    if (c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS) {
        return false;
    }
    // The size must be the one that belongs to the claimed revision, not merely one of the two.
    bool rev1 = c->Header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 &&
                c->Header.Size == NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    bool rev2 = c->Header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 &&
                c->Header.Size == NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    if (!rev1 && !rev2) {
        return false;
    }
    // Ties the table's revision to the OS version set with SetOsVersion: at 0x06000000 a revision
    // 2 table fails although its header is consistent.
    if (rev2 && S().osVersion < 0x06010000) {
        return false;
    }
    // The handlers the host calls without a null test. Those for check-for-hang, reset, direct
    // OIDs and OID cancelling are not required here, and the code that uses them tests for null
    // first.
    return c->InitializeHandlerEx != nullptr && c->HaltHandlerEx != nullptr && c->OidRequestHandler != nullptr &&
           c->SendNetBufferListsHandler != nullptr && c->ReturnNetBufferListsHandler != nullptr &&
           c->PauseHandler != nullptr && c->RestartHandler != nullptr && c->CancelSendHandler != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------- host
void Reset()
{
    // Returns the host to its starting state. Adapters should be halted beforehand: their records
    // are destroyed here without calling the miniport, while a timer or DPC still set would point
    // into them.
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    HostState& s = S();
    s.osVersion = 0x06010000;
    s.miniport.reset();
    s.failures.clear();
    s.failNth = 0;
    s.calls = 0;
    s.problems.clear();
    s.errorLog.clear();
    s.adapters.clear();
    s.retired.clear();
    s.nextId = 1;
    s.recordReceiveData = true;
    ResetIpTables();
    // Frees the configurations, lists and pools the driver left open. Pointers to them are invalid
    // afterwards.
    for (Configuration* c : s.configurations) {
        delete c;
    }
    s.configurations.clear();
    for (NblBlock* b : s.lists) {
        delete b;
    }
    s.lists.clear();
    for (Pool* p : s.pools) {
        delete p;
    }
    s.pools.clear();
}

// Takes effect for later questions: RtlIsNtDdiVersionAvailable, and the revision 2 check at the
// next registration. A miniport already registered is not checked again.
void SetOsVersion(ULONG ntddiVersion) { S().osVersion = ntddiVersion; }

// Also a verifier record, so that every fixture that fails on the kernel's violations fails on these.
void ReportProblem(const std::string& text)
{
    std::fprintf(stderr, "ndis stand-in: %s\n", text.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().problems.push_back(text);
    }
    kernel::ReportViolation(kernel::Check::Other, "NDIS host: " + text);
}
ULONG OsVersion() { return S().osVersion; }

std::optional<MiniportRecord> Miniport()
{
    // Returns a copy, so the caller can use it without the lock, but it will not see a later
    // change such as deregistration.
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().miniport;
}

namespace {
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Handlers()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // With no miniport the table is zeroed, so a test of an optional handler finds null.
    return S().miniport ? S().miniport->characteristics : NDIS_MINIPORT_DRIVER_CHARACTERISTICS{};
}
} // namespace

void FailNext(Api api, int count, NDIS_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Replaces the API's earlier setting and does not add to it. A count of 0 disables it, and a
    // negative one lasts until ClearFailures or Reset.
    S().failures[api] = {count, status};
}

void FailNthCall(uint64_t n)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Counts from now on: 1 fails the next call that can fail, and 0 turns the countdown off.
    S().failNth = n;
}

uint64_t CallCount()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Runs from the last Reset; ClearFailures does not set it back.
    return S().calls;
}

void ClearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().failures.clear();
    S().failNth = 0;
}

LiveObjects Live()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Objects the driver has allocated or opened and not yet released; all three are zero after
    // Reset.
    return LiveObjects{S().pools.size(), S().lists.size(), S().configurations.size()};
}

std::vector<std::string> Problems()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().problems;
}

void ClearProblems()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().problems.clear();
}

PDEVICE_OBJECT CreateAdapterPdo(std::u16string instanceId)
{
    kernel::PdoSpec spec;
    spec.instanceId = std::move(instanceId);
    spec.className = u"Net";
    spec.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    spec.description = u"Kelo mobile broadband";
    return kernel::CreatePdo(spec);
}

// Caller holds the host's lock: the lists waiting to go back, as one chain in indication order.
static PNET_BUFFER_LIST TakeReturnChain(AdapterRecord* record)
{
    PNET_BUFFER_LIST chain = nullptr;
    // Walking backwards and linking each list in front keeps the order. For A, B, C it builds C,
    // then B-C, then A-B-C, and returns A.
    for (auto it = record->toReturn.rbegin(); it != record->toReturn.rend(); ++it) {
        // Dropped from the held set before the miniport sees the list, so indicating it again
        // straight from the return handler is not taken for a duplicate.
        record->heldByHost.Erase(*it);
        (*it)->Next = chain;
        chain = *it;
    }
    record->toReturn.clear();
    return chain;
}

// The host gives received lists back here, at DISPATCH_LEVEL, after the indication has returned.
static VOID ReturnDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* record = (AdapterRecord*)context;
    PNET_BUFFER_LIST chain = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // When held, the lists stay in `toReturn` until HoldReceives(false) queues this DPC again
        // or ReturnHeldReceives takes them. When halted, the miniport must not be called any more.
        if (record->holdReceives || record->halted) {
            return;
        }
        chain = TakeReturnChain(record);
    }
    // An empty chain is normal: ReturnHeldReceives may have emptied the list between the queueing
    // and this run.
    if (chain != nullptr) {
        // Called without the lock, so a thread of the miniport that needs the host while this
        // handler runs is not blocked.
        Handlers().ReturnNetBufferListsHandler(record->context, chain, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    }
}

static VOID HangWork(PDEVICE_OBJECT device, PVOID context)
{
    auto* item = (std::pair<AdapterRecord*, PIO_WORKITEM>*)context;
    AdapterRecord* record = item->first;
    // The work item and the pair were allocated by HangDpc for this one run; both are released
    // before the miniport is called.
    IoFreeWorkItem(item->second);
    delete item;
    auto handlers = Handlers();
    // Needs no null test: the timer is armed just when this handler exists.
    BOOLEAN hung = handlers.CheckForHangHandlerEx(record->context);
    if (hung && handlers.ResetHandlerEx != nullptr) {
        BOOLEAN addressing = FALSE;
        handlers.ResetHandlerEx(record->context, &addressing);
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Done after any reset has returned, so StopCheckForHang, which waits for this flag, also
    // waits for the reset.
    record->hangTicks++;
    record->hangInFlight = false;
    S().changed.notify_all();
}

// The host's check-for-hang timer: a tick that finds the last one still running is skipped.
static VOID HangDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* record = (AdapterRecord*)context;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The fdo test matters because the work item is allocated against that device.
    if (!record->hangArmed || record->hangInFlight || record->fdo == nullptr) {
        return;
    }
    PIO_WORKITEM work = IoAllocateWorkItem(record->fdo);
    // Without a work item the tick is dropped. `hangInFlight` is not set yet, so the next tick
    // tries again.
    if (work == nullptr) {
        return;
    }
    // Set under the lock before queueing, so HangWork cannot clear it first.
    record->hangInFlight = true;
    IoQueueWorkItem(work, HangWork, DelayedWorkQueue, new std::pair<AdapterRecord*, PIO_WORKITEM>(record, work));
}

// At the interval the miniport registered (NDIS's default of 2 seconds for 0).
static void ArmCheckForHang(AdapterRecord* record)
{
    // A miniport without the handler, or without registration attributes, gets no timer, and
    // `hangArmed` stays false.
    if (Handlers().CheckForHangHandlerEx == nullptr || !record->registration) {
        return;
    }
    UINT seconds = record->registration->CheckForHangTimeInSeconds != 0
                       ? record->registration->CheckForHangTimeInSeconds
                       : 2;
    KeInitializeTimer(&record->hangTimer);
    KeInitializeDpc(&record->hangDpc, HangDpc, record);
    LARGE_INTEGER due;
    // Negative means relative, in units of 100 ns: 2 seconds gives -20000000. The period below is
    // in milliseconds, so the same 2 seconds is 2000 there.
    due.QuadPart = -(LONGLONG)seconds * 10000000;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Set before the timer starts; a tick that found it false would be discarded.
        record->hangArmed = true;
    }
    KeSetTimerEx(&record->hangTimer, due, (LONG)(seconds * 1000), &record->hangDpc);
}

static void StopCheckForHang(AdapterRecord* record)
{
    bool armed;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Disarming comes first, so a DPC already on its way queues no new work. Then the timer is
        // cancelled, the queued DPC removed, and the call in flight waited for.
        armed = record->hangArmed;
        record->hangArmed = false;
    }
    // The timer and DPC are initialised only when armed, so otherwise they must not be touched.
    if (armed) {
        KeCancelTimer(&record->hangTimer);
        KeRemoveQueueDpc(&record->hangDpc);
    }
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // After 10 seconds the wait is given up and reported, and the caller carries on.
    if (!S().changed.wait_for(lock, std::chrono::seconds(10), [&] { return !record->hangInFlight; })) {
        Problem("adapter %d: a check-for-hang call never returned", record->id);
    }
}

static void DeleteFdo(AdapterRecord* record)
{
    if (record->fdo != nullptr) {
        // Detached before deletion, so the device below does not keep a pointer to a deleted one.
        if (record->nextLower != nullptr) {
            IoDetachDevice(record->nextLower);
        }
        IoDeleteDevice(record->fdo);
        // A null fdo tells StartNextOid and HangDpc that work items can no longer be allocated,
        // and makes a second call do nothing.
        record->fdo = nullptr;
        record->nextLower = nullptr;
    }
}

NDIS_STATUS InitializeAdapter(PDEVICE_OBJECT pdo, AdapterId* id, ULONG64 netLuid)
{
    // Works from one copy of the registration, so the driver object and the initialise handler
    // belong together.
    std::optional<MiniportRecord> miniport = Miniport();
    if (!miniport || !miniport->registered) {
        Problem("InitializeAdapter without a registered miniport");
        return NDIS_STATUS_FAILURE;
    }
    // Until it is moved into the map, the local owner frees the record on an early return.
    auto owned = std::make_unique<AdapterRecord>();
    AdapterRecord* record = owned.get();
    if (!NT_SUCCESS(IoCreateDevice(miniport->driver, 0, nullptr, FILE_DEVICE_PHYSICAL_NETCARD, 0, FALSE,
                                   &record->fdo))) {
        return NDIS_STATUS_RESOURCES;
    }
    // Device creation leaves this flag set, and outside DriverEntry the creator has to clear it
    // before others can open or attach to the device.
    record->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    record->pdo = pdo;
    // What was the top of the stack becomes the target to which NdisDispatch forwards PnP and
    // power requests.
    record->nextLower = IoAttachDeviceToDeviceStack(record->fdo, pdo);
    KeInitializeDpc(&record->returnDpc, ReturnDpc, record);
    // Lists indicated from a DPC go back after it, from the same DPC thread.
    KeSetImportanceDpc(&record->returnDpc, LowImportance);
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        record->id = S().nextId++;
        // In the map before the miniport is called, because its initialise handler calls
        // NdisMSetMiniportAttributes with this handle and FromHandle has to find it.
        S().adapters[record->id] = std::move(owned);
    }
    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 1, (USHORT)sizeof(parameters)};
    parameters.NetLuid.Value = netLuid;
    NDIS_STATUS status = miniport->characteristics.InitializeHandlerEx(record, nullptr, &parameters);
    // A failed initialise is undone without the halt handler. The device goes first, then the
    // record, and `id` is not written.
    if (status != NDIS_STATUS_SUCCESS) {
        DeleteFdo(record);
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().adapters.erase(record->id);
        return status;
    }
    if (!record->registration) {
        Problem("adapter %d initialised without registration attributes", record->id);
    }
    *id = record->id;
    // Comes after initialisation because the interval is in the registration attributes the
    // miniport set there.
    ArmCheckForHang(record);
    // A new adapter is Paused and the restart makes it Running. The result is not passed on, so a
    // caller that needs a running adapter should check State.
    RestartAdapter(record->id);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PauseAdapter(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record->state != AdapterState::Running) {
            Problem("adapter %d paused while not running", id);
            return NDIS_STATUS_FAILURE;
        }
        // Set before the handler runs, since NdisMPauseComplete, possibly called from inside it,
        // accepts an adapter in this state alone.
        record->state = AdapterState::Pausing;
        record->pauseCompletedEarly = false;
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(parameters)};
    // The lock is not held here, so another thread can complete the pause while the handler is
    // running.
    NDIS_STATUS status = Handlers().PauseHandler(record->context, &parameters);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (status == NDIS_STATUS_SUCCESS) {
        // A pause finishes in one of two ways: by returning success, or by returning pending and
        // calling NdisMPauseComplete. Using both is reported.
        if (record->pauseCompletedEarly) {
            Problem("adapter %d: pause completed with NdisMPauseComplete and also returned success", id);
        }
        record->state = AdapterState::Paused;
    } else if (status != NDIS_STATUS_PENDING) {
        // Any other status is reported, yet the adapter still counts as paused, so WaitPaused does
        // not run to its limit. A pending return changes nothing here: NdisMPauseComplete sets the
        // state, perhaps already has, and the caller can use WaitPaused.
        Problem("adapter %d: MiniportPause returned 0x%08X", id, (unsigned)status);
        record->state = AdapterState::Paused;
    }
    S().changed.notify_all();
    return status;
}

AdapterState State(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // An unknown or halted adapter reads as Paused, so this cannot tell whether an adapter exists.
    return record != nullptr ? record->state : AdapterState::Paused;
}

bool WaitPaused(AdapterId id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    return S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        // An adapter that is gone counts as paused, which ends the wait at once. False means the
        // limit passed first.
        return record == nullptr || record->state == AdapterState::Paused;
    });
}

NDIS_STATUS RestartAdapter(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record->state != AdapterState::Paused) {
            Problem("adapter %d restarted while not paused", id);
            return NDIS_STATUS_FAILURE;
        }
        // Claims the adapter under the lock, so a second restart during the handler call is
        // refused.
        record->state = AdapterState::Restarting;
    }
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(parameters)};
    NDIS_STATUS status = Handlers().RestartHandler(record->context, &parameters);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Without success the adapter falls back to Paused, from where a restart may be tried again.
    record->state = status == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused;
    return status;
}

void HaltAdapter(AdapterId id, NDIS_HALT_ACTION action)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        Problem("HaltAdapter of unknown adapter %d", id);
        return;
    }
    // The halt goes in stages: give back received lists, pause, stop the hang check, call the halt
    // handler, then look for what the miniport still owes. Lists go back first because a miniport
    // may need them to finish its pause.
    HoldReceives(id, false);
    ReturnHeldReceives(id);
    // An adapter already paused, or still pausing, is not paused again, since PauseAdapter would
    // report that.
    if (State(id) == AdapterState::Running) {
        PauseAdapter(id);
    }
    if (!WaitPaused(id)) {
        Problem("adapter %d: its pause never completed", id);
    }
    // Before the halt handler, so that no timer tick starts a check on a context about to be torn
    // down.
    StopCheckForHang(record);
    Handlers().HaltHandlerEx(record->context, action);
    KeRemoveQueueDpc(&record->returnDpc);
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Covers a return DPC that was already running when it was taken off the queue.
        record->halted = true;
        // Checked after the halt handler, which is the miniport's last chance to complete requests
        // and sends. What remains is reported, not completed on its behalf.
        if (!record->pendingOids.empty()) {
            Problem("adapter %d halted with %zu OID requests not completed", id, record->pendingOids.size());
        }
        if (!record->pendingSends.empty()) {
            Problem("adapter %d halted with %zu sends not completed", id, record->pendingSends.size());
        }
        if (!record->heldByHost.empty()) {
            Problem("adapter %d halted while %zu received lists were still indicated", id, record->heldByHost.size());
        }
    }
    DeleteFdo(record);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto it = S().adapters.find(id);
    // Moved to `retired`, not freed, so a late DPC still finds valid memory. Once erased from the
    // map, the id and handle are unknown to FromId and FromHandle.
    S().retired.push_back(std::move(it->second));
    S().adapters.erase(it);
}

BOOLEAN CheckForHang(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr || Miniport()->characteristics.CheckForHangHandlerEx == nullptr) {
        return FALSE;
    }
    // A single check on the caller's thread. Unlike the timer's HangWork it neither resets a hung
    // adapter nor counts a tick.
    return Miniport()->characteristics.CheckForHangHandlerEx(record->context);
}

void DevicePnPEvent(AdapterId id, NDIS_DEVICE_PNP_EVENT event)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return;
    }
    NET_DEVICE_PNP_EVENT pnp{};
    pnp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(pnp)};
    pnp.DevicePnPEvent = event;
    Miniport()->characteristics.DevicePnPEventNotifyHandler(record->context, &pnp);
}

// The handle is the record's address, the same value the miniport got at initialisation. Null for
// an unknown id.
NDIS_HANDLE AdapterHandle(AdapterId id) { return FromId(id); }

NDIS_HANDLE AdapterContext(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->context : nullptr;
}

PDEVICE_OBJECT AdapterFdo(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->fdo : nullptr;
}

std::vector<AdapterId> Adapters()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    std::vector<AdapterId> ids;
    // Map order, so ids come out ascending, which is the order in which the adapters were added.
    // Halted ones are not listed.
    for (auto& [id, r] : S().adapters) {
        ids.push_back(id);
    }
    return ids;
}

std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> RegistrationAttributes(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // Empty both for an unknown adapter and for one whose miniport has not set these attributes.
    return record != nullptr ? record->registration : std::nullopt;
}

std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> GeneralAttributes(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->general : std::nullopt;
}

std::vector<Indication> Indications(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // A copy of the most recent kRecordLimit at most, oldest first.
    return record != nullptr ? record->indications.Copy() : std::vector<Indication>{};
}

void ClearIndications(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        record->indications.Clear();
    }
}

std::vector<ErrorLogEntry> ErrorLog()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().errorLog;
}

namespace {
// Declared ahead because the functions form a loop: DispatchOid starts the next request, whose
// work item calls DispatchOid.
void StartNextOid(AdapterRecord* record);

// Gives one request to the miniport (the host holds no lock). A queued request the caller already saw as
// pending gets its synchronous answer recorded as its completion.
NDIS_STATUS DispatchOid(AdapterRecord* record, PNDIS_OID_REQUEST request, bool queued, Irql irql)
{
    NDIS_STATUS status;
    {
        // The scope ends before the bookkeeping, so the raised level covers the miniport's handler
        // alone.
        IrqlScope scope(irql);
        status = Handlers().OidRequestHandler(record->context, request);
    }
    // Pending leaves the request in `pendingOids` and in the slot; NdisMOidRequestComplete removes
    // it and starts the next one.
    if (status == NDIS_STATUS_PENDING) {
        return status;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The request was entered before dispatch, so finding it gone means the miniport also
        // completed it through NdisMOidRequestComplete.
        if (record->pendingOids.erase(request) == 0) {
            Problem("OID request %p completed and also returned 0x%08X", (void*)request, (unsigned)status);
        } else if (queued) {
            // The caller of a queued request was told pending, so the answer goes into the record.
            // A request sent directly gets its answer as the return value and leaves no entry.
            record->oidCompletions.Add({request, status});
            S().changed.notify_all();
        }
        // Tested because a completion may already have freed the slot and StartNextOid may have
        // given it to another request.
        if (record->oidInMiniport == request) {
            record->oidInMiniport = nullptr;
        }
    }
    // Does nothing if the slot is taken again or the queue is empty, so a completion that already
    // started the next request does no harm.
    StartNextOid(record);
    return status;
}

VOID NextOidWork(PDEVICE_OBJECT device, PVOID context)
{
    auto* item = (std::pair<AdapterRecord*, PIO_WORKITEM>*)context;
    AdapterRecord* record = item->first;
    PNDIS_OID_REQUEST request = nullptr;
    IoFreeWorkItem(item->second);
    delete item;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The request is taken from the slot, where StartNextOid put it. A null slot means there
        // is nothing left to dispatch.
        request = record->oidInMiniport;
    }
    if (request != nullptr) {
        // Runs at PASSIVE_LEVEL whatever level the caller of OidRequest asked for; that level
        // applies to a request sent directly.
        DispatchOid(record, request, true, Irql::Passive);
    }
}

// The next queued request goes to the miniport from a work item, never inside a completion.
void StartNextOid(AdapterRecord* record)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (record->oidInMiniport != nullptr || record->oidQueue.empty() || record->fdo == nullptr) {
        return;
    }
    // The slot is filled here and not in the work item, so an OidRequest arriving in between
    // queues up and cannot overtake.
    record->oidInMiniport = record->oidQueue.front();
    record->oidQueue.pop_front();
    PIO_WORKITEM work = IoAllocateWorkItem(record->fdo);
    if (work == nullptr) {
        Problem("no work item for the next OID request");
        return;
    }
    IoQueueWorkItem(work, NextOidWork, DelayedWorkQueue, new std::pair<AdapterRecord*, PIO_WORKITEM>(record, work));
}
} // namespace

NDIS_STATUS OidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Entered before the miniport sees the request, so a completion from inside its handler is
        // recognised.
        record->pendingOids.insert(request);
        // Queues behind earlier requests even if the slot is free: with A at the miniport and B
        // waiting, C makes the queue B, C. The caller gets pending and the answer appears among
        // the completions.
        if (record->oidInMiniport != nullptr || !record->oidQueue.empty()) {
            record->oidQueue.push_back(request);
            return NDIS_STATUS_PENDING;
        }
        record->oidInMiniport = request;
    }
    // The slot was free, so the handler runs on this thread at the requested level and its status
    // is returned.
    return DispatchOid(record, request, false, irql);
}

NDIS_STATUS DirectOidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // Direct requests bypass the queue, the slot and `pendingOids`, so they may run beside an
    // ordinary one and the host keeps no record of them.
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
                // Taken out of both containers and recorded as aborted, so the miniport never sees
                // it. The first match ends the search, which also avoids using the iterator after
                // the erase.
                record->pendingOids.erase(*it);
                record->oidCompletions.Add({*it, NDIS_STATUS_REQUEST_ABORTED});
                record->oidQueue.erase(it);
                S().changed.notify_all();
                return;
            }
        }
    }
    // Not in the queue, so it may be at the miniport. The handler is optional and is called
    // without the lock.
    if (Handlers().CancelOidRequestHandler != nullptr) {
        Handlers().CancelOidRequestHandler(record->context, requestId);
    }
}

uint64_t CheckForHangTicks(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // Checks finished by the timer; calls through CheckForHang are not included.
    return record != nullptr ? record->hangTicks : 0;
}

size_t PendingOids(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // Counts queued requests as well as the one at the miniport.
    return record != nullptr ? record->pendingOids.size() : 0;
}

std::vector<OidCompletion> OidCompletions(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->oidCompletions.Copy() : std::vector<OidCompletion>{};
}

void SendNetBufferLists(AdapterId id, PNET_BUFFER_LIST lists, Irql irql)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Reported but still delivered: the miniport has to complete sends that reach it in any
        // state.
        if (record->state != AdapterState::Running) {
            Problem("adapter %d: a send while it is not running", id);
        }
        // All lists are entered before the handler runs, because the miniport may complete them
        // from inside it, and a completion of an unknown list is reported.
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) {
            if (!record->pendingSends.Insert(l)) {
                Problem("send %p given to the miniport while it still holds it", (void*)l);
            }
        }
    }
    IrqlScope scope(irql);
    // The lists are the miniport's from this call on and may be completed and freed before it
    // returns, so `lists` must not be read afterwards. The flag tells the miniport the level set
    // by the scope above.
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
    // Cancelling takes nothing off the books: cancelled sends still have to come back through
    // NdisMSendNetBufferListsComplete.
    Handlers().CancelSendHandler(record->context, cancelId);
}

void SetReceiveSink(AdapterId id, ReceiveSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        // An indication that has already copied the old sink may still call it after this returns,
        // so what the old sink refers to has to outlive such a call. An empty sink unbinds.
        record->receiveSink = std::move(sink);
    }
}

void SetStatusSink(AdapterId id, StatusSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        // Indications are recorded with or without a sink, so Indications works while one is
        // bound.
        record->statusSink = std::move(sink);
    }
}

void SetSendCompleteSink(AdapterId id, SendCompleteSink sink)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (AdapterRecord* record = FromId(id)) {
        // Applies from the next completion call; one in progress keeps the sink it copied at its
        // start.
        record->sendCompleteSink = std::move(sink);
    }
}

std::vector<SendCompletion> SendCompletions(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->sendCompletions.Copy() : std::vector<SendCompletion>{};
}

uint64_t SendCompletionCount(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // The running total, which can exceed the number of entries SendCompletions returns.
    return record != nullptr ? record->sendCompletions.total : 0;
}

// Lock held: wakes the waiters when a count one of them waits for on this adapter is reached.
static void NotifyIfAwaited(const std::multiset<std::pair<AdapterId, uint64_t>>& awaited, AdapterId id, uint64_t total)
{
    // The first entry not below {id, 0} is the adapter's lowest awaited count, or belongs to a
    // later adapter, or is the end; the next line tells these apart.
    auto it = awaited.lower_bound({id, 0});
    // With 10 and 50 awaited and a total of 9, nothing is woken. At 10 all waiters wake, and the
    // one waiting for 50 goes back to sleep.
    if (it != awaited.end() && it->first == id && it->second <= total) {
        S().changed.notify_all();
    }
}

// Waits until total(record) reaches count, registered in `awaited` meanwhile.
template <class Total>
static bool WaitForCount(AdapterId id, uint64_t count, std::chrono::milliseconds limit,
                         std::multiset<std::pair<AdapterId, uint64_t>>& awaited, Total total)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // Registered under the same lock as the first test of the total, so a completion cannot slip
    // between the two unnoticed. The multiset lets two threads wait for the same count, and each
    // erases its own entry through the iterator.
    auto entry = awaited.insert({id, count});
    const bool reached = S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        // The total runs from the adapter's creation, not from this call. An unknown adapter is
        // not an early failure: the wait runs to its limit.
        return record != nullptr && total(record) >= count;
    });
    awaited.erase(entry);
    return reached;
}

bool WaitSendCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    // The count is a running total: to wait for five more completions, pass SendCompletionCount
    // plus 5.
    return WaitForCount(id, count, limit, S().awaitedSends,
                        [](AdapterRecord* record) { return record->sendCompletions.total; });
}

uint64_t OidCompletionCount(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->oidCompletions.total : 0;
}

bool WaitOidCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // Each OID completion notifies `changed`, so unlike sends and receives this wait needs no
    // registered count.
    return S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        return record != nullptr && record->oidCompletions.total >= count;
    });
}

std::optional<NDIS_STATUS> WaitOidCompletion(AdapterId id, PNDIS_OID_REQUEST request, std::chrono::milliseconds limit)
{
    std::optional<NDIS_STATUS> found;
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    S().changed.wait_for(lock, limit, [&] {
        AdapterRecord* record = FromId(id);
        // A missing adapter ends the wait at once with no status; so does the limit, only later.
        if (record == nullptr) {
            return true;
        }
        // Newest first, so a request structure used more than once gives its latest recorded
        // status. A request that OidRequest answered directly has no entry here, and waiting for
        // it runs to the limit.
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
    // Unlike ReceivedFrames, this is not capped at the record limit.
    return record != nullptr ? record->received.total : 0;
}

bool WaitReceives(AdapterId id, uint64_t count, std::chrono::milliseconds limit)
{
    // Reached when the frames are recorded, which may be before the receive sink has been given
    // them.
    return WaitForCount(id, count, limit, S().awaitedReceives,
                        [](AdapterRecord* record) { return record->received.total; });
}

void HoldReceives(AdapterId id, bool hold)
{
    AdapterRecord* record = FromId(id);
    bool release = false;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record == nullptr) {
            return;
        }
        // The DPC is needed just when holding ends with lists waiting. Otherwise there is nothing
        // to return, or an earlier indication has queued it already.
        release = record->holdReceives && !hold && !record->toReturn.empty();
        record->holdReceives = hold;
    }
    if (release) {
        KeInsertQueueDpc(&record->returnDpc, nullptr, nullptr);
    }
}

size_t HeldReceives(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    // All lists not yet returned, including those simply waiting for the DPC while holding is off.
    return record != nullptr ? record->heldByHost.size() : 0;
}

void ReturnHeldReceives(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    PNET_BUFFER_LIST chain = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        if (record == nullptr) {
            return;
        }
        // Detaching the chain under the lock means that this call and ReturnDpc cannot both return
        // the same list. It works while holding is on, and holding stays on.
        chain = TakeReturnChain(record);
    }
    if (chain != nullptr) {
        // Flag 0, because this runs on the caller's thread and makes no claim about
        // DISPATCH_LEVEL.
        Handlers().ReturnNetBufferListsHandler(record->context, chain, 0);
    }
}

void RecordReceiveData(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Affects later frames' recorded bytes; their lengths and flags are still kept, and the
    // receive sink still gets its data.
    S().recordReceiveData = on;
}

size_t PendingSends(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->pendingSends.size() : 0;
}

} // namespace kelo::ndis

using namespace kelo::ndis;

// ---------------------------------------------------------------------------------------------- driver side
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return (BOOLEAN)(version <= OsVersion()); }

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                        NDIS_HANDLE driverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics,
                                        PNDIS_HANDLE driverHandle)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *driverHandle = nullptr;
    // Checked before anything is stored, so after an injected failure the driver can register
    // again from a clean slate.
    if (Injected(Api::RegisterMiniport, &status)) {
        return status;
    }
    if (characteristics == nullptr || !CharacteristicsValid(characteristics)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    MiniportRecord record;
    record.driver = driverObject;
    record.registryPath = registryPath != nullptr ? kelo::kernel::ToU16(*registryPath) : std::u16string();
    // The table is copied, so the driver may build it on its stack.
    record.characteristics = *characteristics;
    record.registered = true;
    // All entries up to and including IRP_MJ_MAXIMUM_FUNCTION lead to NdisDispatch, which takes
    // over requests for this driver's devices.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        driverObject->MajorFunction[i] = NdisDispatch;
    }
    driverObject->DriverUnload = NdisUnload;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Replaces any earlier registration. The driver object then serves as the handle for
    // deregistration.
    S().miniport = record;
    *driverHandle = driverObject;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE driverHandle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (!S().miniport || !S().miniport->registered || S().miniport->driver != driverHandle) {
        Problem("NdisMDeregisterMiniportDriver of a miniport that is not registered");
        return;
    }
    // The characteristics are kept: adapters still being halted need the handlers, and NdisUnload
    // needs the unload routine. InitializeAdapter checks the flag and refuses new adapters.
    S().miniport->registered = false;
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapterHandle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    AdapterRecord* record = FromHandle(adapterHandle);
    if (record == nullptr || attributes == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Comes after the argument checks, so bad calls neither count nor use up an injected failure.
    if (Injected(Api::SetAttributes, &status)) {
        return status;
    }
    const NDIS_OBJECT_HEADER& h = attributes->Header;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
        // `h.Type` is already known to match here, so this call really tests revision and size.
        if (!HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                      NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        record->registration = attributes->RegistrationAttributes;
        // From here on handlers get the miniport's own context instead of null.
        record->context = attributes->RegistrationAttributes.MiniportAdapterContext;
        return NDIS_STATUS_SUCCESS;
    }
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
        bool rev1 = HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                             NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1);
        bool rev2 = HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                             NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2);
        if (!rev1 && !rev2) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        // General attributes are accepted only once registration attributes are present.
        if (!record->registration) {
            Problem("general attributes before registration attributes");
            return NDIS_STATUS_FAILURE;
        }
        record->general = attributes->GeneralAttributes;
        return NDIS_STATUS_SUCCESS;
    }
    // Other kinds of attributes are refused without a report, so a miniport that offers them must
    // cope with this status.
    return NDIS_STATUS_NOT_SUPPORTED;
}

void NdisMGetDeviceProperty(NDIS_HANDLE adapterHandle, PDEVICE_OBJECT* pdo, PDEVICE_OBJECT* fdo,
                            PDEVICE_OBJECT* nextLower, PVOID* allocatedResources, PVOID* allocatedResourcesTranslated)
{
    AdapterRecord* record = FromHandle(adapterHandle);
    // Callers may pass null for what they do not want; an unknown adapter gives null device
    // objects.
    if (pdo != nullptr) {
        *pdo = record != nullptr ? record->pdo : nullptr;
    }
    if (fdo != nullptr) {
        *fdo = record != nullptr ? record->fdo : nullptr;
    }
    if (nextLower != nullptr) {
        *nextLower = record != nullptr ? record->nextLower : nullptr;
    }
    if (allocatedResources != nullptr) {
        *allocatedResources = nullptr;
    }
    if (allocatedResourcesTranslated != nullptr) {
        *allocatedResourcesTranslated = nullptr;
    }
}

// ---- configuration
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE configuration)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *configuration = nullptr;
    if (object == nullptr || !HeaderIs(object->Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                                       NDIS_CONFIGURATION_OBJECT_REVISION_1, NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    AdapterRecord* record = FromHandle(object->NdisHandle);
    const std::optional<std::u16string> deviceKey = DeviceConfigurationKey(object->NdisHandle);
    // The handle may be an adapter's or one that has a device configuration key; it is invalid if
    // it is neither.
    if (record == nullptr && !deviceKey) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (Injected(Api::OpenConfiguration, &status)) {
        return status;
    }
    auto* c = new Configuration();
    c->adapter = record;
    // An adapter's settings live under the driver key of its physical device; the device's own key
    // is used when there is no adapter.
    c->key = record != nullptr ? kelo::kernel::DriverKeyPath(record->pdo) : *deviceKey;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Membership in this set is what makes the handle valid for reads, writes and closing.
    S().configurations.insert(c);
    *configuration = c;
    return NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE configuration)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    // The pointer is used as a lookup key before it is dereferenced, so closing twice is reported
    // instead of freeing twice. Parameters returned by NdisReadConfiguration die with the handle.
    if (S().configurations.erase(c) == 0) {
        Problem("NdisCloseConfiguration of a handle that is not open");
        return;
    }
    delete c;
}

static std::u16string KeyName(PNDIS_STRING keyword)
{
    // A null keyword becomes an empty name.
    return keyword != nullptr ? kelo::kernel::ToU16(*keyword) : std::u16string();
}

static bool ParseInteger(const std::u16string& text, ULONG base, ULONG* value)
{
    // Describes the text in place, without a copy. Lengths are in bytes, so a two-character text
    // such as "25" has Length 4.
    UNICODE_STRING s;
    s.Buffer = (PWCH)text.data();
    s.Length = (USHORT)(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return NT_SUCCESS(RtlUnicodeStringToInteger(&s, base, value));
}

void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE configuration,
                           PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type)
{
    *status = NDIS_STATUS_FAILURE;
    *value = nullptr;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    // Status and value already hold the failure result, so this and the later early returns need
    // not set them.
    if (S().configurations.count(c) == 0) {
        Problem("NdisReadConfiguration on a handle that is not open");
        return;
    }
    std::optional<kelo::kernel::RegValue> stored = kelo::kernel::RegGetValue(c->key, KeyName(keyword));
    if (!stored) {
        return;
    }
    NDIS_CONFIGURATION_PARAMETER parameter{};
    const std::vector<uint8_t>& data = stored->data;
    if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
        ULONG number = 0;
        // Integers come from a DWORD of exactly 4 bytes or from text. The requested base matters
        // for text alone.
        if (stored->type == REG_DWORD && data.size() == 4) {
            std::memcpy(&number, data.data(), 4);
        } else if (stored->type == REG_SZ) {
            std::u16string text((const char16_t*)data.data(), data.size() / 2);
            // Stored strings usually carry their terminator, which would otherwise be part of the
            // text to parse.
            while (!text.empty() && text.back() == u'\0') {
                text.pop_back();
            }
            // The text "10" gives 10 for an integer read and 16 for a hexadecimal one. Text that
            // does not parse fails the read.
            if (!ParseInteger(text, type == NdisParameterHexInteger ? 16 : 10, &number)) {
                return;
            }
        } else {
            return;
        }
        parameter.ParameterType = type;
        parameter.ParameterData.IntegerData = number;
    } else if (type == NdisParameterString || type == NdisParameterMultiString) {
        if (stored->type != REG_SZ && stored->type != REG_MULTI_SZ && stored->type != REG_EXPAND_SZ) {
            return;
        }
        std::u16string text((const char16_t*)data.data(), data.size() / 2);
        // A single string ends at its first NUL, while a multi-string keeps the NULs between its
        // parts.
        if (type == NdisParameterString) {
            size_t end = text.find(u'\0');
            if (end != std::u16string::npos) {
                text.resize(end);
            }
        }
        // The handle keeps the text because the parameter merely points to it and the local copy
        // ends with this call.
        c->strings.push_back(text);
        std::u16string& kept = c->strings.back();
        parameter.ParameterType = type;
        parameter.ParameterData.StringData.Buffer = (PWCH)kept.data();
        parameter.ParameterData.StringData.Length = (USHORT)(kept.size() * sizeof(WCHAR));
        // Room for the terminator that std::u16string keeps behind its data: "abc" has Length 6
        // and MaximumLength 8.
        parameter.ParameterData.StringData.MaximumLength = (USHORT)((kept.size() + 1) * sizeof(WCHAR));
    } else if (type == NdisParameterBinary) {
        if (stored->type != REG_BINARY) {
            return;
        }
        // Copied for the same reason as strings: the registry value read above is gone when this
        // returns.
        c->blobs.push_back(data);
        parameter.ParameterType = NdisParameterBinary;
        parameter.ParameterData.BinaryData.Buffer = c->blobs.back().data();
        parameter.ParameterData.BinaryData.Length = (USHORT)c->blobs.back().size();
    } else {
        return;
    }
    // The caller's pointer goes to this stored element and stays good across later reads, until
    // the handle is closed.
    c->parameters.push_back(parameter);
    *value = &c->parameters.back();
    *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configuration, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER value)
{
    *status = NDIS_STATUS_FAILURE;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    // A null value ends in the same report as an unknown handle.
    if (S().configurations.count(c) == 0 || value == nullptr) {
        Problem("NdisWriteConfiguration on a handle that is not open");
        return;
    }
    std::u16string name = KeyName(keyword);
    switch (value->ParameterType) {
    // Both integer types are stored as a DWORD, so the hexadecimal kind is not remembered.
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        kelo::kernel::RegSetDword(c->key, name, value->ParameterData.IntegerData);
        break;
    case NdisParameterString: {
        const NDIS_STRING& s = value->ParameterData.StringData;
        // The string is counted and need not be terminated, hence the explicit length in
        // characters, half the byte length.
        kelo::kernel::RegSetString(c->key, name, std::u16string_view((const char16_t*)s.Buffer, s.Length / 2));
        break;
    }
    case NdisParameterBinary: {
        const BINARY_DATA& b = value->ParameterData.BinaryData;
        const uint8_t* p = (const uint8_t*)b.Buffer;
        kelo::kernel::RegSetValue(c->key, name, REG_BINARY, std::vector<uint8_t>(p, p + b.Length));
        break;
    }
    // Other types, multi-strings among them, write nothing and leave the failure status.
    default:
        return;
    }
    *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteErrorLogEntry(NDIS_HANDLE adapterHandle, NDIS_ERROR_CODE code, ULONG count, ...)
{
    ErrorLogEntry entry;
    entry.adapter = adapterHandle;
    entry.code = code;
    va_list args;
    va_start(args, count);
    // The values must be ULONG-sized and there must be `count` of them; va_arg cannot check
    // either.
    for (ULONG i = 0; i < count; i++) {
        entry.values.push_back(va_arg(args, ULONG));
    }
    va_end(args);
    // Taken after the arguments are read, so the lock covers just the append.
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().errorLog.push_back(entry);
}

// ---- status indications and completions
void NdisMIndicateStatusEx(NDIS_HANDLE adapterHandle, PNDIS_STATUS_INDICATION indication)
{
    AdapterRecord* record = FromHandle(adapterHandle);
    if (record == nullptr || indication == nullptr) {
        Problem("status indication on an unknown adapter");
        return;
    }
    // An indication with the wrong header is reported and dropped, so it reaches neither the
    // record nor the sink.
    if (!HeaderIs(indication->Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                  NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)) {
        Problem("status indication 0x%08X with a bad header", (unsigned)indication->StatusCode);
        return;
    }
    Indication copy;
    copy.code = indication->StatusCode;
    copy.requestId = indication->RequestId;
    const uint8_t* p = (const uint8_t*)indication->StatusBuffer;
    // A null buffer or zero size gives an empty payload, which is fine for a status that carries
    // no data.
    if (p != nullptr && indication->StatusBufferSize > 0) {
        copy.payload.assign(p, p + indication->StatusBufferSize);
        // Guards the read: a payload shorter than an object header would be overrun by the copy.
        if (indication->StatusBufferSize >= sizeof(NDIS_OBJECT_HEADER)) {
            std::memcpy(&copy.header, p, sizeof(NDIS_OBJECT_HEADER));
        }
    }
    StatusSink sink;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        sink = record->statusSink;
        if (!sink) {
            record->indications.Add(std::move(copy));
            S().changed.notify_all();
            return;
        }
        // Recorded before the sink is called, so a waiter may see the indication while the sink is
        // still running.
        record->indications.Add(copy);
        S().changed.notify_all();
    }
    // As a protocol's status handler runs: inside the indication, on the miniport's thread, at its IRQL.
    sink(copy);
}

void NdisMOidRequestComplete(NDIS_HANDLE adapterHandle, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // FromHandle locks again, which the recursive mutex allows. Holding it throughout makes the
    // lookup and the erase one step.
    AdapterRecord* record = FromHandle(adapterHandle);
    if (record == nullptr || record->pendingOids.erase(request) == 0) {
        Problem("OID request %p completed twice or never pending", (void*)request);
        return;
    }
    // Recorded for the waits and OidCompletions; each completion wakes the waiters.
    record->oidCompletions.Add({request, status});
    S().changed.notify_all();
    // Usually this request holds the slot. Freeing it lets StartNextOid queue a work item, so the
    // miniport does not get a new request inside its own completion call.
    if (record->oidInMiniport == request) {
        record->oidInMiniport = nullptr;
        StartNextOid(record);
    }
}

void NdisMPauseComplete(NDIS_HANDLE adapterHandle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromHandle(adapterHandle);
    // Catches a completion that nobody asked for and a second one, since the first moves the state
    // on to Paused.
    if (record == nullptr || record->state != AdapterState::Pausing) {
        Problem("NdisMPauseComplete of an adapter that is not pausing");
        return;
    }
    record->state = AdapterState::Paused;
    // Read by PauseAdapter after its handler returns, and cleared there before each pause.
    record->pauseCompletedEarly = true;
    S().changed.notify_all();
}

// A caller that says it runs at DISPATCH_LEVEL must.
static void CheckDispatchFlag(ULONG flags, ULONG dispatchFlag, const char* routine)
{
    // A check of the caller's claim alone; leaving the flag out at DISPATCH_LEVEL is accepted.
    if ((flags & dispatchFlag) != 0 && KeGetCurrentIrql() != DISPATCH_LEVEL) {
        Problem("%s with the dispatch-level flag below DISPATCH_LEVEL", routine);
    }
}

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists, ULONG flags)
{
    CheckDispatchFlag(flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, "NdisMSendNetBufferListsComplete");
    // Stays empty without a sink; otherwise it carries the completions past the end of the lock.
    std::vector<SendCompletion> done;
    SendCompleteSink sink;
    {
        HostState& s = S();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        AdapterRecord* record = FromHandleLocked(s, adapterHandle);
        if (record != nullptr) {
            sink = record->sendCompleteSink;
        }
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) {
            // Reported per list, and the walk goes on, so one bad list does not lose the rest of
            // the chain.
            if (record == nullptr || !record->pendingSends.Erase(l)) {
                Problem("send %p completed twice or never sent", (void*)l);
                continue;
            }
            // The status is copied now because the sender may reuse the list once it has it back.
            record->sendCompletions.Add({l, l->Status});
            if (sink) {
                done.push_back({l, l->Status});
            }
        }
        if (record != nullptr) {
            // One check after the whole chain, against the new total.
            NotifyIfAwaited(s.awaitedSends, record->id, record->sendCompletions.total);
        }
    }
    // The list belongs to its sender again: the sink may free it.
    for (size_t i = 0; sink && i < done.size(); i++) {
        sink(done[i].list, done[i].status);
    }
}

// The bytes a NET_BUFFER describes, walked through its MDL chain.
static std::vector<uint8_t> NetBufferBytes(PNET_BUFFER nb)
{
    std::vector<uint8_t> bytes;
    ULONG skip = nb->DataOffset;
    ULONG wanted = nb->DataLength;
    for (PMDL mdl = nb->MdlChain; mdl != nullptr && bytes.size() < wanted; mdl = mdl->Next) {
        ULONG count = mdl->ByteCount;
        // Leading MDLs that lie wholly before the data are passed over. For offset 70 and MDLs of
        // 64 and 100 bytes, `skip` goes from 70 to 6, and the copy starts at byte 6 of the second.
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const uint8_t* p = (const uint8_t*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) + skip;
        // Limited by what is left in this MDL and by what is still wanted, so the last MDL may be
        // used in part.
        size_t take = std::min<size_t>(count - skip, wanted - bytes.size());
        bytes.insert(bytes.end(), p, p + take);
        // The offset applies to the first MDL copied from; later ones are read from their start.
        skip = 0;
    }
    return bytes;
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                                        ULONG count, ULONG flags)
{
    CheckDispatchFlag(flags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, "NdisMIndicateReceiveNetBufferLists");
    AdapterRecord* record = nullptr;
    bool queue = false;
    ReceiveSink sink;
    std::vector<std::vector<uint8_t>> forSink;
    {
        HostState& s = S();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        record = FromHandleLocked(s, adapterHandle);
        if (record == nullptr) {
            Problem("receive indication on an unknown adapter");
            return;
        }
        // Copied here so that the calls after the lock use one sink, even if it is replaced
        // meanwhile.
        sink = record->receiveSink;
        if (record->state == AdapterState::Paused) {
            Problem("adapter %d: a receive indication while paused", record->id);
        }
        ULONG n = 0;
        // Counts each list in the chain, skipped duplicates too, because `count` describes the
        // chain as passed.
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next, n++) {
            // A duplicate is neither recorded nor queued again; queueing it twice would return it
            // twice.
            if (!record->heldByHost.Insert(l)) {
                Problem("received list %p indicated while NDIS still holds it", (void*)l);
                continue;
            }
            ReceivedFrame frame;
            PNET_BUFFER nb = l->FirstNetBuffer;
            frame.nblFlags = l->NblFlags;
            frame.frameType = (USHORT)(ULONG_PTR)l->NetBufferListInfo[NetBufferListFrameType];
            // The length comes from the NET_BUFFER and is kept even when the bytes are not
            // recorded.
            frame.length = nb != nullptr ? nb->DataLength : 0;
            if (s.recordReceiveData && nb != nullptr) {
                frame.data = NetBufferBytes(nb);
            }
            // The sink's copy is taken now: once queued for return, the list may go back to the miniport.
            if (sink && nb != nullptr) {
                forSink.push_back(NetBufferBytes(nb));
            }
            record->received.Add(std::move(frame));
            // Indication order is kept here, and TakeReturnChain preserves it on the way back.
            record->toReturn.push_back(l);
        }
        if (n != count) {
            Problem("receive indication of %u lists said %u", n, count);
        }
        queue = !record->holdReceives;
        NotifyIfAwaited(s.awaitedReceives, record->id, record->received.total);
    }
    // Outside the lock, and before this call queues the return DPC. The sink reads its own copies,
    // so it does not depend on the lists.
    for (const std::vector<uint8_t>& bytes : forSink) {
        sink(bytes.data(), bytes.size());
    }
    if (queue) {
        // If the DPC is queued already, this insert has no effect and the pending run picks up
        // these lists too.
        KeInsertQueueDpc(&record->returnDpc, nullptr, nullptr);
    }
}

// ---- net-buffer lists and MDLs
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS parameters)
{
    if (parameters == nullptr ||
        !HeaderIs(parameters->Header, NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                  NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)) {
        Problem("net-buffer-list pool parameters with a bad header");
        return nullptr;
    }
    // A null return is how the driver sees an injected failure; nothing has been allocated yet.
    if (Injected(Api::AllocateNblPool)) {
        return nullptr;
    }
    auto* pool = new Pool();
    pool->parameters = *parameters;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().pools.insert(pool);
    return pool;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE handle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* pool = (Pool*)handle;
    if (S().pools.erase(pool) == 0) {
        Problem("NdisFreeNetBufferListPool of an unknown pool");
        return;
    }
    // Lists must be freed before their pool, because NdisFreeNetBufferList updates the count
    // inside it.
    if (pool->lists != 0) {
        Problem("net-buffer-list pool freed with %zu lists outstanding", pool->lists);
    }
    delete pool;
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                       USHORT contextBackFill, PMDL mdlChain, ULONG dataOffset,
                                                       SIZE_T dataLength)
{
    auto* pool = (Pool*)poolHandle;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The pool is looked up before its memory is touched, and before the injection point, so a
        // bad handle does not use up a failure.
        if (S().pools.count(pool) == 0) {
            Problem("net-buffer list from an unknown pool");
            return nullptr;
        }
    }
    if (Injected(Api::AllocateNbl)) {
        return nullptr;
    }
    auto* block = new NblBlock();
    block->pool = pool;
    // The block holds both structures, and the list points at its neighbour, so one delete frees
    // both.
    block->list.FirstNetBuffer = &block->buffer;
    block->list.NdisPoolHandle = pool;
    // The MDL chain stays the caller's: freeing the list does not free it.
    block->buffer.MdlChain = mdlChain;
    // The current position is the first MDL at `dataOffset`, so the data has to begin inside that
    // MDL.
    block->buffer.CurrentMdl = mdlChain;
    block->buffer.DataOffset = dataOffset;
    block->buffer.CurrentMdlOffset = dataOffset;
    block->buffer.DataLength = (ULONG)dataLength;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    pool->lists++;
    S().lists.insert(block);
    return &block->list;
}

void NdisFreeNetBufferList(PNET_BUFFER_LIST list)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Valid because the list is the block's first member. The result is checked against the known
    // blocks before it is used.
    auto* block = reinterpret_cast<NblBlock*>(list);
    if (S().lists.erase(block) == 0) {
        Problem("NdisFreeNetBufferList of an unknown list");
        return;
    }
    block->pool->lists--;
    delete block;
}

PMDL NdisAllocateMdl(NDIS_HANDLE ndisHandle, PVOID virtualAddress, UINT length)
{
    if (Injected(Api::AllocateMdl)) {
        return nullptr;
    }
    PMDL mdl = IoAllocateMdl(virtualAddress, length, FALSE, FALSE, nullptr);
    if (mdl != nullptr) {
        // Fills in the page information on the assumption that the buffer is nonpaged, so the
        // caller must pass nonpaged memory.
        MmBuildMdlForNonPagedPool(mdl);
    }
    return mdl;
}

// Frees the description alone; the buffer remains the caller's.
void NdisFreeMdl(PMDL mdl) { IoFreeMdl(mdl); }

// ---- memory
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndisHandle, UINT length, ULONG tag, NDIS_POOL_PRIORITY priority)
{
    // NdisAllocateMemoryWithTag comes through here as well, so each allocation by either route
    // counts once.
    if (Injected(Api::AllocateMemory)) {
        return nullptr;
    }
    return ExAllocatePoolWithTag(NonPagedPool, length, tag);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* address, UINT length, ULONG tag)
{
    *address = NdisAllocateMemoryWithTagPriority(nullptr, length, tag, NormalPoolPriority);
    // Null, injected or real, becomes NDIS_STATUS_RESOURCES.
    return *address != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

// Frees the whole block whatever length is given.
void NdisFreeMemory(PVOID address, UINT length, UINT flags) { ExFreePool(address); }

// ---- spin locks, events, timers
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock)
{
    KeInitializeSpinLock(&lock->SpinLock);
    lock->OldIrql = PASSIVE_LEVEL;
}
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock) {}
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock)
{
    // The old level goes to a local first and into the lock once it is held. Writing it there
    // directly would let a thread still waiting overwrite the holder's saved level.
    KIRQL old;
    KeAcquireSpinLock(&lock->SpinLock, &old);
    lock->OldIrql = old;
}
// The saved level is read as an argument, while the lock is still held.
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql); }
// For callers already at DISPATCH_LEVEL. OldIrql is not saved, so this must be paired with
// NdisDprReleaseSpinLock.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) { KeAcquireSpinLockAtDpcLevel(&lock->SpinLock); }
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLockFromDpcLevel(&lock->SpinLock); }

// A notification event stays set, releasing all waiters, until NdisResetEvent clears it.
void NdisInitializeEvent(PNDIS_EVENT event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(PNDIS_EVENT event) { KeSetEvent(&event->Event, IO_NO_INCREMENT, FALSE); }
void NdisResetEvent(PNDIS_EVENT event) { KeClearEvent(&event->Event); }
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds)
{
    LARGE_INTEGER timeout;
    // Relative time in units of 100 ns: 5 ms gives -50000.
    timeout.QuadPart = -(LONGLONG)milliseconds * 10000;
    // Zero milliseconds means no timeout at all, not a poll.
    NTSTATUS status =
        KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE, milliseconds == 0 ? nullptr : &timeout);
    // A timeout gives FALSE, although NT_SUCCESS would count its status as success.
    return (BOOLEAN)(status == STATUS_SUCCESS);
}

static VOID NdisTimerDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* timer = (PNDIS_TIMER)context;
    // Runs in the timer's DPC, so the function is at DISPATCH_LEVEL and must not block. Of its
    // four arguments just the context is filled in.
    timer->Function(nullptr, timer->Context, nullptr, nullptr);
}

void NdisInitializeTimer(PNDIS_TIMER timer, PNDIS_TIMER_FUNCTION function, PVOID context)
{
    KeInitializeTimer(&timer->Timer);
    // The DPC's context is the timer structure itself, which must therefore stay in place while
    // the timer is set or its DPC may run.
    KeInitializeDpc(&timer->Dpc, NdisTimerDpc, timer);
    timer->Function = function;
    timer->Context = context;
}

void NdisSetTimer(PNDIS_TIMER timer, UINT milliseconds)
{
    LARGE_INTEGER due;
    // 100 ms gives -1000000, a relative due time.
    due.QuadPart = -(LONGLONG)milliseconds * 10000;
    // Fires once. Setting a timer that is still running replaces its due time.
    KeSetTimer(&timer->Timer, due, &timer->Dpc);
}

// FALSE means the timer was not set or had already expired, in which case its function may still
// be running or about to run.
void NdisCancelTimer(PNDIS_TIMER timer, PBOOLEAN cancelled) { *cancelled = KeCancelTimer(&timer->Timer); }

void NdisMSleep(ULONG microseconds)
{
    LARGE_INTEGER interval;
    // 50 microseconds gives -500. The delay blocks the thread, so the caller must be below
    // DISPATCH_LEVEL.
    interval.QuadPart = -(LONGLONG)microseconds * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
