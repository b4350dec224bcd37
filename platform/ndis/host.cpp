// The NDIS host: the whole-stand-in reset, failure injection, problems, the registered miniport, and adapters'
// lifecycle as NDIS drives it (initialise, pause, restart, halt, check-for-hang, PnP events) with the queries
// of their attributes and indications.
#include "ndis_internal.h"

using namespace kelo::ndis::detail;

namespace kelo::ndis {
namespace detail {

// Drives a registered miniport through an adapter's life as NDIS would and keeps the shared state
// that tests read. InitializeAdapter makes a device, calls the miniport and restarts the adapter;
// pause and restart move its state, and HaltAdapter drains, stops and retires it. The state sits
// under one recursive mutex, which the lifecycle calls give up before entering the miniport, since
// it may call back. Waiters for a pause or a hang check sleep on one condition variable. Misuse by
// a test or the miniport is recorded as a problem and not thrown.
void Problem(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than 511 characters is cut there and still terminated.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ReportProblem(text);
}

// Counts the call and decides whether it must fail. The nth-call countdown is looked at first,
// then the entry for this API; when the countdown fires, the entry's count is not used up.
bool Injected(Api api, NDIS_STATUS* status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    HostState& s = S();
    s.calls++;
    // With failNth at 3, two calls bring it to 2 and then 1 and go on to the check below; the
    // third brings it to 0 and fails. Since 0 also means disarmed, just that one call fails.
    if (s.failNth != 0 && --s.failNth == 0) {
        if (status != nullptr) {
            *status = NDIS_STATUS_RESOURCES;
        }
        return true;
    }
    auto it = s.failures.find(api);
    if (it != s.failures.end() && it->second.first != 0) {
        // A count of 2 fails two calls and then rests at 0, which injects nothing. A negative
        // count is left as it is, so it goes on failing until replaced or cleared.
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
    for (auto& [id, record] : s.adapters) {
        // The handle is compared as an address and not dereferenced, so a stale or foreign one
        // simply gives null.
        if (record.get() == handle) {
            return record.get();
        }
    }
    return nullptr;
}

// Host lock held. A miniport says its pause is done only once every send it was given is completed and every
// list it indicated is back.
void CheckPausedQuiet(AdapterRecord* record)
{
    if (!record->pendingSends.empty()) {
        Problem("adapter %d: pause completed with %zu sends not completed", record->id, record->pendingSends.size());
    }
    if (!record->heldByHost.empty()) {
        Problem("adapter %d: pause completed while %zu received lists were still indicated", record->id,
                record->heldByHost.size());
    }
}

AdapterRecord* FromHandle(NDIS_HANDLE handle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return FromHandleLocked(S(), handle);
}

AdapterRecord* FromId(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto it = S().adapters.find(id);
    return it == S().adapters.end() ? nullptr : it->second.get();
}

} // namespace detail

// ---------------------------------------------------------------------------------------------- host
void Reset()
{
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
    // Ids start again at 1, so an id kept from before a reset may come to name a different
    // adapter.
    s.nextId = 1;
    s.recordReceiveData = true;
    ResetIpTables();
    // The host holds these objects through raw pointers, so each is deleted before its container
    // is cleared.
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

void SetOsVersion(ULONG ntddiVersion) { S().osVersion = ntddiVersion; }

// Also a verifier record, so that every fixture that fails on the kernel's violations fails on these.
void ReportProblem(const std::string& text)
{
    std::fprintf(stderr, "ndis stand-in: %s\n", text.c_str());
    {
        // Callers such as CheckPausedQuiet already hold the mutex, which works because it is
        // recursive. This scope gives up only its own level before the violation is reported.
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().problems.push_back(text);
    }
    kernel::ReportViolation(kernel::Check::Other, "NDIS host: " + text);
}
ULONG OsVersion() { return S().osVersion; }

std::optional<MiniportRecord> Miniport()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().miniport;
}

namespace detail {
// Copies the table so that a handler can be called without the lock. With no miniport every
// handler in it is null.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Handlers()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().miniport ? S().miniport->characteristics : NDIS_MINIPORT_DRIVER_CHARACTERISTICS{};
}
} // namespace detail

// Replaces what was set for this API; counts do not add up. A positive count fails that many
// calls, a negative one fails until cleared, and 0 fails none.
void FailNext(Api api, int count, NDIS_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().failures[api] = {count, status};
}

// Counts from the next call that asks Injected, whichever API it is, and not from the total
// CallCount gives; 0 disarms it.
void FailNthCall(uint64_t n)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().failNth = n;
}

uint64_t CallCount()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return S().calls;
}

// Drops both kinds of injection but leaves the call count, which Reset sets back to 0.
void ClearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().failures.clear();
    S().failNth = 0;
}

LiveObjects Live()
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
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
    // The setup class GUID Windows uses for network adapters, in agreement with the class name
    // above.
    spec.classGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    spec.description = u"Kelo mobile broadband";
    return kernel::CreatePdo(spec);
}

// Runs the miniport's check on a worker thread, and its reset handler when the check reports a
// hang. hangInFlight stays set until both have returned, because StopCheckForHang waits on it.
static VOID HangWork(PDEVICE_OBJECT device, PVOID context)
{
    auto* item = (std::pair<AdapterRecord*, PIO_WORKITEM>*)context;
    AdapterRecord* record = item->first;
    // HangDpc allocated the work item and the pair for this one run, so both are freed here once
    // their contents are copied out.
    IoFreeWorkItem(item->second);
    delete item;
    auto handlers = Handlers();
    BOOLEAN hung = handlers.CheckForHangHandlerEx(record->context);
    if (hung && handlers.ResetHandlerEx != nullptr) {
        BOOLEAN addressing = FALSE;
        handlers.ResetHandlerEx(record->context, &addressing);
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    record->hangTicks++;
    record->hangInFlight = false;
    S().changed.notify_all();
}

// The host's check-for-hang timer: a tick that finds the last one still running is skipped.
static VOID HangDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2)
{
    auto* record = (AdapterRecord*)context;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Checked under the lock, so after StopCheckForHang has cleared hangArmed no later tick can
    // queue work.
    if (!record->hangArmed || record->hangInFlight || record->fdo == nullptr) {
        return;
    }
    PIO_WORKITEM work = IoAllocateWorkItem(record->fdo);
    // Nothing is marked yet at this point, so a failed allocation costs this tick only and the
    // next one tries again.
    if (work == nullptr) {
        return;
    }
    // Set before the work is queued and under the lock, so the worker cannot clear the flag before
    // it is set.
    record->hangInFlight = true;
    IoQueueWorkItem(work, HangWork, DelayedWorkQueue, new std::pair<AdapterRecord*, PIO_WORKITEM>(record, work));
}

// At the interval the miniport registered (NDIS's default of 2 seconds for 0).
static void ArmCheckForHang(AdapterRecord* record)
{
    // With no check handler there is nothing to call, and with no registration attributes there is
    // no interval to read, so no timer is started.
    if (Handlers().CheckForHangHandlerEx == nullptr || !record->registration) {
        return;
    }
    UINT seconds = record->registration->CheckForHangTimeInSeconds != 0
                       ? record->registration->CheckForHangTimeInSeconds
                       : 2;
    KeInitializeTimer(&record->hangTimer);
    KeInitializeDpc(&record->hangDpc, HangDpc, record);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, so 2 seconds becomes -20000000.
    // The period given to KeSetTimerEx is in milliseconds, where the same 2 seconds is 2000.
    due.QuadPart = -(LONGLONG)seconds * 10000000;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Has to be set before the timer starts, as HangDpc ignores a tick while it is clear.
        record->hangArmed = true;
    }
    KeSetTimerEx(&record->hangTimer, due, (LONG)(seconds * 1000), &record->hangDpc);
}

// Prevents new checks, then waits for one that may be running, so that the halt handler does not
// run beside it. The flag is cleared first, which makes a DPC already on its way do nothing; the
// timer and any queued DPC go next.
static void StopCheckForHang(AdapterRecord* record)
{
    bool armed;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        armed = record->hangArmed;
        record->hangArmed = false;
    }
    if (armed) {
        KeCancelTimer(&record->hangTimer);
        KeRemoveQueueDpc(&record->hangDpc);
    }
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // The wait gives up one level of the recursive mutex, so the caller must not hold it already,
    // or HangWork could not get in to clear the flag. After 10 seconds a problem is recorded and
    // the halt goes on.
    if (!S().changed.wait_for(lock, std::chrono::seconds(10), [&] { return !record->hangInFlight; })) {
        Problem("adapter %d: a check-for-hang call never returned", record->id);
    }
}

// Detaches from the lower device before deleting, and clears fdo, which HangDpc and StartNextOid
// take as the sign that there is no device to allocate work items from. A second call does
// nothing.
static void DeleteFdo(AdapterRecord* record)
{
    if (record->fdo != nullptr) {
        if (record->nextLower != nullptr) {
            IoDetachDevice(record->nextLower);
        }
        IoDeleteDevice(record->fdo);
        record->fdo = nullptr;
        record->nextLower = nullptr;
    }
}

// Builds a device on top of pdo, runs the miniport's initialise handler and then restarts the
// adapter. The id is written only on success. Success means the miniport initialised; State tells
// whether the restart that follows worked too.
NDIS_STATUS InitializeAdapter(PDEVICE_OBJECT pdo, AdapterId* id, ULONG64 netLuid)
{
    std::optional<MiniportRecord> miniport = Miniport();
    if (!miniport || !miniport->registered) {
        Problem("InitializeAdapter without a registered miniport");
        return NDIS_STATUS_FAILURE;
    }
    auto owned = std::make_unique<AdapterRecord>();
    AdapterRecord* record = owned.get();
    if (!NT_SUCCESS(IoCreateDevice(miniport->driver, 0, nullptr, FILE_DEVICE_PHYSICAL_NETCARD, 0, FALSE,
                                   &record->fdo))) {
        return NDIS_STATUS_RESOURCES;
    }
    // IoCreateDevice sets this flag, and for a device made outside DriverEntry its creator has to
    // clear it.
    record->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    record->pdo = pdo;
    record->nextLower = IoAttachDeviceToDeviceStack(record->fdo, pdo);
    KeInitializeDpc(&record->returnDpc, ReturnDpc, record);
    // Lists indicated from a DPC go back after it, from the same DPC thread.
    KeSetImportanceDpc(&record->returnDpc, LowImportance);
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        record->id = S().nextId++;
        // The record must be in the map before the initialise handler runs: the miniport gets its
        // address as the adapter handle, and FromHandle finds only what is in the map.
        S().adapters[record->id] = std::move(owned);
    }
    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 1, (USHORT)sizeof(parameters)};
    parameters.NetLuid.Value = netLuid;
    NDIS_STATUS status = miniport->characteristics.InitializeHandlerEx(record, nullptr, &parameters);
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
    // Comes after the initialise handler, by whose return the registration attributes with the
    // interval are expected to be set.
    ArmCheckForHang(record);
    RestartAdapter(record->id);
    return NDIS_STATUS_SUCCESS;
}

// Marks the adapter Pausing, calls the handler without the lock, then settles the state by its
// answer. On NDIS_STATUS_PENDING the state is left for the miniport's completion, which a caller
// awaits with WaitPaused.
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
        record->state = AdapterState::Pausing;
        // Cleared before the handler is called, since the miniport may complete the pause from
        // inside it.
        record->pauseCompletedEarly = false;
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(parameters)};
    NDIS_STATUS status = Handlers().PauseHandler(record->context, &parameters);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (status == NDIS_STATUS_SUCCESS) {
        // A miniport ends a pause in one way: it returns success, or it returns pending and calls
        // NdisMPauseComplete.
        if (record->pauseCompletedEarly) {
            Problem("adapter %d: pause completed with NdisMPauseComplete and also returned success", id);
        } else {
            CheckPausedQuiet(record);
        }
        record->state = AdapterState::Paused;
    } else if (status != NDIS_STATUS_PENDING) {
        // Any other status is a problem, yet the state still becomes Paused, so that nobody waits
        // for a completion that will not come.
        Problem("adapter %d: MiniportPause returned 0x%08X", id, (unsigned)status);
        record->state = AdapterState::Paused;
    }
    S().changed.notify_all();
    return status;
}

// An unknown or halted adapter reads as Paused, in line with WaitPaused, which counts a missing
// one as done.
AdapterState State(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->state : AdapterState::Paused;
}

bool WaitPaused(AdapterId id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    return S().changed.wait_for(lock, limit, [&] {
        // Looked up afresh at each wake, because another thread may halt the adapter while the
        // wait has the lock released.
        AdapterRecord* record = FromId(id);
        return record == nullptr || record->state == AdapterState::Paused;
    });
}

// Goes from Paused to Restarting, calls the handler without the lock, and ends in Running on
// success or back in Paused on any other status, from where it can be tried again.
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
        record->state = AdapterState::Restarting;
    }
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(parameters)};
    NDIS_STATUS status = Handlers().RestartHandler(record->context, &parameters);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    record->state = status == NDIS_STATUS_SUCCESS ? AdapterState::Running : AdapterState::Paused;
    return status;
}

// Order matters here: received lists go back, a running adapter is paused and waited for, and the
// hang check is stopped, all before the halt handler runs. What the miniport still owes after that
// is reported, and the teardown goes on regardless.
void HaltAdapter(AdapterId id, NDIS_HALT_ACTION action)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr) {
        Problem("HaltAdapter of unknown adapter %d", id);
        return;
    }
    // Lists the host keeps would hold up the miniport's pause, so holding ends and the waiting
    // lists are returned before the pause is asked for.
    HoldReceives(id, false);
    ReturnHeldReceives(id);
    if (State(id) == AdapterState::Running) {
        PauseAdapter(id);
    }
    if (!WaitPaused(id)) {
        Problem("adapter %d: its pause never completed", id);
    }
    StopCheckForHang(record);
    Handlers().HaltHandlerEx(record->context, action);
    // Once halted the miniport can take nothing back, so a return DPC still in the queue is
    // removed.
    KeRemoveQueueDpc(&record->returnDpc);
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        record->halted = true;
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
    // The record is retired and not destroyed, so pointers to it that other threads still hold
    // stay valid until Reset.
    S().retired.push_back(std::move(it->second));
    S().adapters.erase(it);
}

// Asks the miniport on the caller's thread, apart from the timer: hangTicks does not advance, and
// a TRUE answer does not lead to the reset handler.
BOOLEAN CheckForHang(AdapterId id)
{
    AdapterRecord* record = FromId(id);
    if (record == nullptr || Miniport()->characteristics.CheckForHangHandlerEx == nullptr) {
        return FALSE;
    }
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

// The handle is the record's address, the same value the miniport was given at initialise; null
// for an unknown id.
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
    for (auto& [id, r] : S().adapters) {
        ids.push_back(id);
    }
    return ids;
}

std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> RegistrationAttributes(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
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

// Counts the checks HangWork finished. Ticks skipped while one was running are not in it, and an
// unknown or halted adapter gives 0.
uint64_t CheckForHangTicks(AdapterId id)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromId(id);
    return record != nullptr ? record->hangTicks : 0;
}

} // namespace kelo::ndis
