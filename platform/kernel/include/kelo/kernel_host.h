// The test side of the kernel stand-in (namespace kelo::kernel): reset, registry seeding, driver loading, the
// PnP manager, the verifier, pool accounting and failure injection, tracing, kernel files, virtual time and
// namespace inspection. Drivers never include this; tests and the other stand-ins (USB, NDIS, Win32) do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelo/clock.h"
#include "wdm.h"

namespace kelo::kernel {

// ---------------------------------------------------------------------------------------------- text helpers
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
std::u16string ToU16(const UNICODE_STRING& s);
std::string TagText(ULONG tag); // 'HVsr' -> "HVsr"

// ---------------------------------------------------------------------------------------------- whole stand-in
// Returns the kernel to a clean state: registry, namespace, devices, drivers, handles, pool counters,
// failure injection, violations, trace, kernel-file folder, auto-advance. Call between tests, with no driver
// loaded and no system thread running (both are reported as violations and then forgotten).
void Reset();

// ---------------------------------------------------------------------------------------------- verifier
enum class Check {
    DoubleCompletion,        // an IRP completed twice
    IrpUseAfterFree,         // a freed (or unknown) IRP used
    IrpPendingAtDelete,      // an IRP still pending at a device when it is deleted
    InformationOverflow,     // IoStatus.Information above the caller's output (or read) length
    IrpStackOverflow,        // IoCallDriver with no stack location left
    RemoveLockTagNotHeld,    // IoReleaseRemoveLock with a tag that holds nothing
    RemoveLockAfterRemove,   // IoAcquireRemoveLock after IoReleaseRemoveLockAndWait
    RemoveLockHoldersAtDelete, // holders left when the device is deleted
    RemoveLockUninitialised, // a remove lock used before IoInitializeRemoveLock (or after its device went)
    PoolDoubleFree,          // a free of memory not (or no longer) allocated
    PoolWrongTag,            // ExFreePoolWithTag with another tag than the allocation's
    PoolLeak,                // allocations left when a driver unloads
    PoolFreeActiveObject,    // pool freed while it holds a queued timer, DPC or work item
    IrqlRule,                // an IRQL rule broken (wait, thread creation, paged code, pool, lower/raise...)
    SpinLockRecursion,       // a spin lock acquired again by its owner
    SpinLockNotOwned,        // a spin lock released by a thread that does not hold it
    HandleMisuse,            // a closed or unknown handle closed or used
    DeviceInitializing,      // DO_DEVICE_INITIALIZING still set after AddDevice
    DeviceLeftAtUnload,      // device objects left when the driver unloads
    StackLeftAfterRemove,    // a device still attached to a PDO after its REMOVE completed
    ThreadLeft,              // system threads still running at unload or reset
    CancelRule,              // a cancel routine returning with the cancel lock held, and the like
    WorkItemMisuse,          // a work item queued twice, or freed while queued
    DispatcherMisuse,        // a wait on an unknown object, too many objects without wait blocks, ...
    Assertion,               // ASSERT / NT_ASSERT failed
    RemoveLockWaitNeverEnds, // IoReleaseRemoveLockAndWait blocked while every thread waits and nothing is due
    PendingContract,         // STATUS_PENDING returned without IoMarkIrpPending, or marked pending and another status
    IrpCompletedSentDown,    // IoCallDriver with a request that was already completed
    ActiveObjectAtDelete,    // a timer or DPC queued in a device extension at IoDeleteDevice, or queued at unload
    DeviceUseAfterDelete,    // a device object used after IoDeleteDevice (a second IoDeleteDevice included)
    PoolCorruption,          // a pool block written past its end, or written after its free
    FileRequestsAtClose,     // a file's requests still pending after its cleanup (close waits for them)
    PowerRule,               // a query or set-power completed without PoStartNextPowerIrp from each driver it
                             // reached, a set-power that never reached the bus driver, a failed system set-power
    WmiRegisteredAtDelete,   // a device deleted while still registered with WMI
    PendingMarkLost,         // a request that returned STATUS_PENDING ends without its pending mark: the waiting
                             // caller is never woken on the platform (a completion routine that skipped
                             // IoMarkIrpPending while PendingReturned was set)
    IrpUsedAfterCompletion,  // a request read after its final completion (a dispatch routine returning its status)
    SpinLockOrder,           // two spin locks taken nested in both orders (a deadlock waiting to happen)
    PoolZeroSize,            // a pool allocation of zero bytes
    BufferOverrun,           // a request's system buffer written past its length
    Other,
};
const char* CheckName(Check check);

// A request past its final completion (and a freed IRP) is filled with a pattern, as freed pool is: a driver that
// reads it gets the pattern (a status it returns is reported as IrpUsedAfterCompletion), never the values it had.
constexpr unsigned char kCompletedIrpFill = 0xDD;
constexpr ULONG kCompletedIrpStatus = 0xDDDDDDDDu;

struct Violation {
    Check check;
    std::string message;    // says what, with the offending tag, IRP, lock or object
    ULONG tag = 0;          // pool tag where one applies
    const void* object = nullptr; // IRP, lock, device or block where one applies
};

// The hook runs on the thread that broke the rule, after the violation is recorded. A test installs one that
// fails loudly, e.g. [](const Violation& v) { ADD_FAILURE() << v.message; }. Without a hook violations are
// recorded and printed to stderr.
using ViolationHook = std::function<void(const Violation&)>;
void SetViolationHook(ViolationHook hook);
std::vector<Violation> Violations();
// Runs `run` on this thread with a hook that keeps the reports of `check`, then puts the previous hook back
// and returns them in the order made. Reports of other checks are recorded as ever but reach no hook.
std::vector<Violation> ViolationsDuring(Check check, std::function<void()> run);
size_t ViolationCount(Check check);
size_t ViolationCount();
void ClearViolations();
// A disabled check is neither recorded nor reported (all are enabled after Reset).
void SetCheckEnabled(Check check, bool enabled);
// Records a rule break found by another part of the stand-in (the NDIS host) as a violation of its own.
void ReportViolation(Check check, const std::string& message, const void* object = nullptr);

// ---------------------------------------------------------------------------------------------- pool
struct TagUsage {
    uint64_t count = 0; // outstanding allocations
    uint64_t bytes = 0; // outstanding bytes
    uint64_t total = 0; // allocations ever made with this tag since Reset
};
std::map<ULONG, TagUsage> PoolUsage();          // tags with outstanding allocations (and ones seen)
TagUsage PoolUsage(ULONG tag);
uint64_t PoolOutstanding();                     // outstanding allocations, all tags
uint64_t PoolAllocationCount();                 // allocations attempted since Reset (failed ones too)
// Failure injection: the n-th attempt from now (1 = the next one) fails; or every attempt with `tag` fails
// (`count` times, -1 for ever). Cleared by PoolClearFailures and Reset.
void PoolFailNth(uint64_t n);
void PoolFailTag(ULONG tag, int64_t count = -1);
void PoolClearFailures();
// Low-resources mode: from now on every attempt fails with probability 1/oneIn, drawn from a generator seeded
// with `seed` (the same seed gives the same draws; which allocation meets which draw depends on the threads).
// oneIn 0 turns it off; PoolClearFailures and Reset do too.
void PoolFailRandomly(uint64_t seed, uint32_t oneIn);
uint64_t PoolInjectedFailures();                // failures injected since Reset
// The next `count` ObReferenceObjectByHandle calls on a valid thread handle (-1: all) fail with
// STATUS_ACCESS_DENIED, as the object manager may refuse a reference; Reset clears it.
void ObFailReferencesByHandle(int64_t count);
// Freed secrets: from now on every freed block still holding one of `watched` (byte strings) is noted by its
// tag; a secret wiped before its free is not. A new watch forgets the blocks noted; Reset clears both.
void PoolWatchFreedBytes(std::vector<std::string> watched);
std::vector<ULONG> PoolFreedWithWatchedBytes();

// ---------------------------------------------------------------------------------------------- data protection
// The per-machine key of KeloProtectData (Reset installs a fixed default).
void SetMachineKey(uint64_t key);

// ---------------------------------------------------------------------------------------------- IRQL
KIRQL CurrentIrql();
// Spin locks the calling thread holds: the other stand-ins check against it that the platform never calls back
// into a driver from inside one of the driver's own.
int SpinLocksHeld();

// ---------------------------------------------------------------------------------------------- tracing
struct TraceLine {
    ULONG level;
    ULONG flags;
    std::string text;
};
std::vector<TraceLine> TraceLines();
std::vector<std::string> TraceTexts();
bool TraceContains(std::string_view fragment);
void ClearTrace();
void SetTraceEcho(bool echo); // also print every line to stderr
// No trace session: KeloTraceEnabled answers FALSE and lines are not kept (benchmarks measure the drivers
// with tracing off). On again at every Reset.
void SetTracesKept(bool kept);
// Lines a driver formatted and sent while no session kept them: work it should have skipped.
uint64_t TracesFormattedInVain();

// ---------------------------------------------------------------------------------------------- registry
constexpr std::u16string_view kMachine = u"\\Registry\\Machine";
constexpr std::u16string_view kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr std::u16string_view kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct RegValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};
// Keys are full paths (\Registry\Machine\...), case-insensitive; setting a value creates the key.
void RegCreateKey(std::u16string_view key);
bool RegKeyExists(std::u16string_view key);
void RegDeleteKey(std::u16string_view key); // with its subkeys
void RegSetValue(std::u16string_view key, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
void RegSetDword(std::u16string_view key, std::u16string_view name, uint32_t value);
void RegSetString(std::u16string_view key, std::u16string_view name, std::u16string_view value); // REG_SZ, terminated
void RegSetMultiString(std::u16string_view key, std::u16string_view name, const std::vector<std::u16string>& values);
bool RegDeleteValue(std::u16string_view key, std::u16string_view name);
std::optional<RegValue> RegGetValue(std::u16string_view key, std::u16string_view name);
std::optional<uint32_t> RegGetDword(std::u16string_view key, std::u16string_view name);
std::optional<std::u16string> RegGetString(std::u16string_view key, std::u16string_view name); // up to the terminator
std::vector<std::u16string> RegValueNames(std::u16string_view key);
std::u16string ServiceKeyPath(std::u16string_view serviceName);

// ---------------------------------------------------------------------------------------------- drivers
struct UnloadReport {
    std::map<ULONG, TagUsage> leaks;      // tags with outstanding allocations after the unload
    std::vector<std::u16string> devices;  // device objects the driver left (names, or "(unnamed)")
    bool clean() const { return leaks.empty() && devices.empty(); }
    std::string text() const;
};
// Creates the driver object and the service key (if missing), then calls DriverEntry at PASSIVE_LEVEL with
// \Registry\Machine\System\CurrentControlSet\Services\<serviceName>. On failure the driver object is gone.
NTSTATUS LoadDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driver);
// Calls DriverUnload, then reports (and records as violations) pool left outstanding and devices left.
// Pool is counted for the whole stand-in, so unload the drivers of a test before judging leaks.
UnloadReport UnloadDriver(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------------------------- PnP manager
// The bus side of a PDO: serves every IRP that reaches the PDO (after the function drivers pass it down).
// Return the status as a dispatch routine does (complete the IRP, or mark it pending and complete later).
// Without a handler the PDO completes PnP and power requests with success (QUERY_CAPABILITIES filled with
// defaults, QUERY_DEVICE_RELATIONS and unknown minors left as they came), and others with
// STATUS_INVALID_DEVICE_REQUEST.
using BusHandler = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)>;

struct PdoSpec {
    std::u16string instanceId = u"USB\\VID_1234&PID_5678\\0001"; // device instance path
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string className = u"Ports";
    GUID classGuid = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    std::u16string description = u"Kelo device";
    std::u16string friendlyName;
    std::u16string manufacturer = u"Kelo";
    std::u16string location;
    std::u16string enumerator = u"USB";
    std::u16string driverKeyName; // "{class guid}\\NNNN"; made up from classGuid when empty
    ULONG address = 0;
    ULONG uiNumber = 0;
    ULONG removalPolicy = 3;  // CM_REMOVAL_POLICY_EXPECT_SURPRISE_REMOVAL
    BusHandler handler;       // optional: serves IRPs at the PDO
    PVOID busContext = nullptr; // read back with PdoContext (for the USB stand-in)
};

// A new PDO (a named device \Device\KeloPdoNNNN of the stand-in's bus driver) with its device key
// (\Registry\Machine\System\CurrentControlSet\Enum\<instanceId>\Device Parameters) and driver key
// (\Registry\Machine\System\CurrentControlSet\Control\Class\<driverKeyName>). Creating a second PDO with the
// same instanceId while the first still exists models a re-plug before the old REMOVE.
PDEVICE_OBJECT CreatePdo(const PdoSpec& spec);
PVOID PdoContext(PDEVICE_OBJECT pdo);
std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo);
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo);
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t> value);
void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string_view value);
// How often a driver of the PDO's stack called IoInvalidateDeviceState for it (the test then sends the
// IRP_MN_QUERY_PNP_DEVICE_STATE the PnP manager would).
uint32_t DeviceStateInvalidations(PDEVICE_OBJECT pdo);

// Calls the driver's AddDevice for the PDO at PASSIVE_LEVEL; checks DO_DEVICE_INITIALIZING afterwards.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);

// A request the stand-in (PnP manager or client) sent and can wait on.
class Request {
public:
    virtual ~Request() = default;
    // Real-time wait for the final completion; false on time-out (the request stays pending).
    virtual bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
    virtual bool Done() const = 0;
    virtual NTSTATUS Status() const = 0;            // STATUS_PENDING until done
    virtual ULONG_PTR Information() const = 0;
    virtual std::vector<uint8_t> Output() const = 0; // bytes returned (read data, ioctl output)
    virtual PIRP Irp() const = 0;                    // valid until the Request is destroyed
    virtual BOOLEAN Cancel() = 0;                    // IoCancelIrp of the pending request
};
using RequestPtr = std::shared_ptr<Request>;

// Sends IRP_MJ_PNP with `minor` to the top of the PDO's stack (Status starts at STATUS_NOT_SUPPORTED, as on the
// platform). `prepare` may fill the stack location's parameters. The synchronous form waits (real time, up to
// 20 s, a violation after that) and returns the final status.
RequestPtr SendPnpAsync(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> prepare = {});
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> prepare = {});
NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS CancelStopDevice(PDEVICE_OBJECT pdo);
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS CancelRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);
// Sends REMOVE; afterwards any device still attached to the PDO is a violation. With deletePdo the PDO is
// deleted too (the bus reports it gone); keep it to send more requests to a bare PDO.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo, bool deletePdo = true);
// ---------------------------------------------------------------------------------------------- power manager
// Sends IRP_MJ_POWER/IRP_MN_SET_POWER (or another minor) to the top of the PDO's stack, from a stand-in
// worker. The synchronous forms wait (real time, up to 20 s, a violation after that).
RequestPtr SendPowerAsync(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
NTSTATUS SendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state);
// IoIsWdmVersionAvailable answers TRUE for every version up to major.minor (after Reset: all of 6.x).
void SetWdmVersion(UCHAR major, UCHAR minor);
struct PowerStateCall {   // one PoSetPowerState
    PDEVICE_OBJECT device;
    POWER_STATE_TYPE type;
    POWER_STATE state;
};
std::vector<PowerStateCall> PowerStateCalls();
struct PowerIrpCall {     // one PoRequestPowerIrp, failed ones too
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
};
std::vector<PowerIrpCall> PowerIrpCalls();
// The next `count` PoRequestPowerIrp calls (-1: all) fail with STATUS_INSUFFICIENT_RESOURCES.
void PoFailRequests(int64_t count);
// The power manager sends a requested IRP from its own thread at a time of its own choosing, after
// PoRequestPowerIrp has given the IRP back to the caller. While held, PoRequestPowerIrp makes the IRP, gives
// it back and returns STATUS_PENDING, but sends nothing: the IRP waits until SendHeldPowerIrp sends it as
// usual (on a worker; the callback after its completion). So a test can place other power requests before a
// driver's own one arrives, or send a driver's requests in another order than made. Turning the hold off
// sends nothing; Reset with IRPs still held is a PowerRule violation.
void HoldRequestedPowerIrps(bool hold);
std::vector<PowerIrpCall> HeldPowerIrps();   // oldest first
bool SendHeldPowerIrp(size_t index = 0);     // the held one at index (0: the oldest); false when none there

// ---------------------------------------------------------------------------------------------- WMI
bool WmiIsRegistered(PDEVICE_OBJECT device);
struct WmiResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;       // bytes used, or needed with STATUS_BUFFER_TOO_SMALL
    ULONG used = 0;
    ULONG instanceLength = 0;
    std::vector<uint8_t> data;       // query: the bytes returned
    ULONG regFlags = 0;              // registration information
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string registryPath;
};
// IRP_MJ_SYSTEM_CONTROL to the top of the registered device's stack, with the device as provider.
WmiResult WmiRegInfo(PDEVICE_OBJECT device);
WmiResult WmiQuery(PDEVICE_OBJECT device, const GUID& guid, ULONG bufferSize);
WmiResult WmiSetBlock(PDEVICE_OBJECT device, const GUID& guid, std::vector<uint8_t> data);
WmiResult WmiSetItem(PDEVICE_OBJECT device, const GUID& guid, ULONG itemId, std::vector<uint8_t> data);

// ---------------------------------------------------------------------------------------------- namespace
bool DeviceExists(std::u16string_view name);                    // \Device\X (or any object name)
PDEVICE_OBJECT FindDevice(std::u16string_view name);            // no reference taken
std::optional<std::u16string> LinkTarget(std::u16string_view link); // \??\COM5 -> \Device\...
std::vector<std::u16string> Links();
struct InterfaceInfo {
    GUID guid;
    std::u16string referenceString;
    std::u16string linkName; // \??\<instance>#{guid}[\ref]
    PDEVICE_OBJECT pdo;
    bool enabled;
};
std::vector<InterfaceInfo> Interfaces();
std::vector<InterfaceInfo> Interfaces(const GUID& guid, bool enabledOnly = true);

// Who opens a device; checked against a device's security descriptor when one is set.
// RestrictedCode in a device's list admits callers with a restricted token (which must also be admitted
// themselves); it is no caller of its own.
enum class Identity { System, Administrators, LocalService, User, RestrictedCode };
// Only these identities may open the device (no descriptor: everyone may). On the named device object.
void SetDeviceSecurity(PDEVICE_OBJECT device, std::vector<Identity> allowed);
void ClearDeviceSecurity(PDEVICE_OBJECT device);

// For the other stand-ins' bus drivers: a use of `device` after IoDeleteDevice is reported (DeviceUseAfterDelete)
// with `use`; true then.
bool ReportIfDeleted(PDEVICE_OBJECT device, const char* use);

// Remove locks: the tags held now (one entry per acquisition), for listing holders in tests.
std::vector<PVOID> RemoveLockHolders(PIO_REMOVE_LOCK lock);

// ---------------------------------------------------------------------------------------------- kernel files
// Host folder that \??\C:\... and \SystemRoot\... map into (created if missing). Empty: kernel files fail
// with STATUS_OBJECT_PATH_NOT_FOUND.
void SetFileRoot(const std::string& hostFolder);
std::string FileRoot();
// The host path an NT path maps to ("" when it does not map).
std::string HostPath(std::u16string_view ntPath);

// ---------------------------------------------------------------------------------------------- time
// The clock is kelo::clock (virtual in tests: kelo::clock::VirtualScope). After an Advance, timers, DPCs and
// timed waits that fell due run on their own threads; Settle waits (real time) until they have: no due timer
// unfired, no DPC or work item queued or running, no thread whose wait deadline passed still blocked.
bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(10));
void AdvanceAndSettle(clock::Ticks delta);
inline void AdvanceMsAndSettle(int64_t ms) { AdvanceAndSettle(ms * clock::kTicksPerMs); }
// How long Settle watches a stand-in at rest before it returns (1 ms after Reset): time for threads it does not
// see (a simulated module's scheduler, a plain std::thread) to act. A host whose every thread the stand-in
// sees may pass 0: Settle then returns at the first look that finds nothing due or running.
void SetSettleMargin(std::chrono::microseconds margin);
// Work outside the stand-in that Settle (not auto-advance) waits for: `busy` is asked with the stand-in's lock
// held, so it may take only locks of its own owner's that are never held while calling into the stand-in. The
// owner calls SettleProbeChanged when its work ends, and removes the probe before it goes. Kept across Reset.
void AddSettleProbe(const void* owner, std::function<bool()> busy);
void RemoveSettleProbe(const void* owner);
void SettleProbeChanged();
// Auto-advance: when every system thread, the DPC and the work-item threads are blocked (in waits the
// stand-in sees) and there is a future deadline (a timer or a timed wait), move the virtual clock to it.
// Threads outside the stand-in that are about to signal it must hold a BusyScope.
void SetAutoAdvance(bool on);
class BusyScope {
public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// Held timer DPCs: while `timer` is held, an expiry takes it off the queue and signals it as ever, but keeps its
// DPC aside instead of queueing it (the first expiry's; later ones of a periodic timer add nothing), as if the
// DPC waited for a processor. So a test can act between a timer's expiry and its routine: a cancel then finds
// the timer gone. A kept DPC is nothing Settle or auto-advance waits for. ReleaseTimerDpc ends the hold and
// queues the DPC kept, which then runs as usual on a DPC thread (true when there was one). Reset forgets holds.
void HoldTimerDpc(PKTIMER timer);
bool TimerDpcHeld(PKTIMER timer);   // it expired while held and its DPC waits for the release
bool ReleaseTimerDpc(PKTIMER timer);

// Held event signals: while `event` is held, a KeSetEvent on it waits, before it signals, until the hold is
// released, as if its caller were preempted just before the call. So a test can act between a driver's work
// and the signal that announces it (a request queued, its worker not yet told). A held caller blocks outside
// the stand-in's waits: Settle and auto-advance see it running. Reset releases every hold.
void HoldEventSignal(PRKEVENT event);
size_t EventSignalsHeld(PRKEVENT event);   // callers waiting at the hold now
void ReleaseEventSignal(PRKEVENT event);   // the callers held go on and signal

// ---------------------------------------------------------------------------------------------- threads
// A thread a test starts, seen by Settle and auto-advance from its creation: it counts as running until it
// blocks in a stand-in wait or ends. Joined when destroyed.
class TestThread {
public:
    explicit TestThread(std::function<void()> body);
    ~TestThread();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    void Join();

private:
    struct State;
    std::shared_ptr<State> state_;
};
// Threads blocked in a stand-in wait now, and the times a blocked wait was woken by a signal (a signal wakes
// only the threads it satisfies).
size_t BlockedWaits();
// Threads blocked now in a wait on `object` (an event, mutex, semaphore, timer or thread) that no signal has
// satisfied yet: for a test to know that a driver thread has reached a wait, not only the code before it.
size_t WaitsOn(const void* object);
uint64_t SignalWakeups();
// The times an idle DPC or work-item thread was woken to run a queued DPC or work item.
uint64_t QueueThreadWakeups();
// The times a waiting Settle was woken by a change after which the stand-in was at rest.
uint64_t SettleWakeups();
// A remove-lock wait is reported as one that can never end after this much real time of a stand-in in which
// every thread waits and nothing is due (2 s after Reset).
void SetStalledWaitLimit(std::chrono::milliseconds limit);
size_t RunningSystemThreads();
// Real-time wait until no system thread runs; false on time-out.
bool WaitForSystemThreads(std::chrono::milliseconds limit = std::chrono::seconds(10));
// OS threads parked for the next system thread (one that ended hands its OS thread over to the next created).
size_t ParkedSystemThreads();
// OS threads made for system threads and not yet ended, parked or running one.
size_t SystemThreadOsThreads();
// Called on each thread the stand-in runs for the platform (system, DPC and work-item threads) and on the
// simulated module's threads: a thread readied by a signal does not take the processor from the running one,
// it runs when that one waits or its time slice ends. The platform runs the driver's threads so (they are of
// one real-time priority band, where a readied thread of equal or lower priority waits its turn), and the host
// controller is hardware that takes no processor time from them; without it the host scheduler would switch to
// every woken thread at once, so that two threads passing work back and forth on one processor hand over once
// per item instead of once per batch.
void RunWithoutWakeupPreemption();

} // namespace kelo::kernel
