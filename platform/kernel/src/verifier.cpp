// The verifier: violations recorded with counters, the test's hook, per-check switches, and ASSERT support.
#include <cstdio>
#include <map>
#include <memory>

#include "internal.h"

namespace kelo::kernel {
namespace {

std::mutex gLock;
std::vector<Violation> gViolations;
std::map<Check, size_t> gCounts;
// A check missing from the map is enabled; only a true entry silences it.
std::map<Check, bool> gDisabled;
ViolationHook gHook;

} // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The "?" is
// reached only by a value that is no listed enumerator.
const char* CheckName(Check check)
{
    switch (check) {
    case Check::DoubleCompletion: return "double completion";
    case Check::IrpUseAfterFree: return "IRP used after free";
    case Check::IrpPendingAtDelete: return "IRP pending at device deletion";
    case Check::InformationOverflow: return "Information above output length";
    case Check::IrpStackOverflow: return "no IRP stack location left";
    case Check::RemoveLockTagNotHeld: return "remove lock released with a tag not held";
    case Check::RemoveLockAfterRemove: return "remove lock acquired after release-and-wait";
    case Check::RemoveLockHoldersAtDelete: return "remove lock holders at device deletion";
    case Check::RemoveLockUninitialised: return "remove lock not initialised";
    case Check::PoolDoubleFree: return "pool double free";
    case Check::PoolWrongTag: return "pool freed with a wrong tag";
    case Check::PoolLeak: return "pool leak";
    case Check::PoolFreeActiveObject: return "pool freed with an active timer, DPC or work item";
    case Check::IrqlRule: return "IRQL rule";
    case Check::SpinLockRecursion: return "spin lock recursion";
    case Check::SpinLockNotOwned: return "spin lock not owned";
    case Check::HandleMisuse: return "handle misuse";
    case Check::DeviceInitializing: return "DO_DEVICE_INITIALIZING left set";
    case Check::DeviceLeftAtUnload: return "device left at unload";
    case Check::StackLeftAfterRemove: return "device left attached after REMOVE";
    case Check::ThreadLeft: return "system thread left running";
    case Check::CancelRule: return "cancel rule";
    case Check::WorkItemMisuse: return "work item misuse";
    case Check::DispatcherMisuse: return "dispatcher misuse";
    case Check::Assertion: return "assertion";
    case Check::RemoveLockWaitNeverEnds: return "remove-lock wait that can never end";
    case Check::PendingContract: return "pending contract";
    case Check::IrpCompletedSentDown: return "completed IRP sent down";
    case Check::ActiveObjectAtDelete: return "timer, DPC or work item still queued at deletion or unload";
    case Check::DeviceUseAfterDelete: return "device object used after deletion";
    case Check::PoolCorruption: return "pool corruption";
    case Check::FileRequestsAtClose: return "file requests pending after cleanup";
    case Check::PowerRule: return "power IRP rule";
    case Check::WmiRegisteredAtDelete: return "device deleted while registered with WMI";
    case Check::PendingMarkLost: return "pending mark lost";
    case Check::IrpUsedAfterCompletion: return "IRP used after its completion";
    case Check::SpinLockOrder: return "spin lock order";
    case Check::PoolZeroSize: return "zero-byte pool allocation";
    case Check::BufferOverrun: return "system buffer overrun";
    case Check::Other: return "other";
    }
    return "?";
}

// An empty hook sends later reports to stderr.
void SetViolationHook(ViolationHook hook)
{
    std::lock_guard<std::mutex> guard(gLock);
    gHook = std::move(hook);
}

std::vector<Violation> Violations()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gViolations;
}

// Returns the violations of one check made while `run` executes, from any thread. Those of other
// checks are still recorded in gViolations, but neither the previous hook nor stderr sees them
// meanwhile. The swap is global, so overlapping calls on different threads would disturb each
// other's hooks; nested calls restore in the right order.
std::vector<Violation> ViolationsDuring(Check check, std::function<void()> run)
{
    // Shared with the hook: a report made on another thread may still run a copy of it after the swap back.
    struct Seen {
        std::mutex lock;
        std::vector<Violation> list;
    };
    auto seen = std::make_shared<Seen>();
    ViolationHook previous;
    {
        std::lock_guard<std::mutex> guard(gLock);
        previous = gHook;
        gHook = [seen, check](const Violation& v) {
            if (v.check == check) {
                // Guards only the list. Report has let go of gLock by now, and several threads may
                // be running copies of this hook at once.
                std::lock_guard<std::mutex> held(seen->lock);
                seen->list.push_back(v);
            }
        };
    }
    {
        // The previous hook is back however `run` ends.
        struct Restore {
            ViolationHook& previous;
            ~Restore()
            {
                std::lock_guard<std::mutex> guard(gLock);
                gHook = std::move(previous);
            }
        } restore{previous};
        // Runs without gLock, since both Report and the destructor of restore need to take it.
        run();
    }
    // Still needed after the swap back, because a late copy of the hook may be adding to the list.
    std::lock_guard<std::mutex> held(seen->lock);
    return seen->list;
}

size_t ViolationCount(Check check)
{
    std::lock_guard<std::mutex> guard(gLock);
    // Looks up with find, so asking about a check that was never reported adds no zero entry.
    auto it = gCounts.find(check);
    return it == gCounts.end() ? 0 : it->second;
}

size_t ViolationCount()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gViolations.size();
}

// Clears the records and their counters together so that the two ViolationCount overloads agree.
// Disabled checks and the hook stay as they are.
void ClearViolations()
{
    std::lock_guard<std::mutex> guard(gLock);
    gViolations.clear();
    gCounts.clear();
}

void SetCheckEnabled(Check check, bool enabled)
{
    std::lock_guard<std::mutex> guard(gLock);
    // Stored inverted, so that the false which the map creates for an unknown check means enabled.
    gDisabled[check] = !enabled;
}

void ReportViolation(Check check, const std::string& message, const void* object)
{
    detail::Report(check, message, 0, object);
}

namespace detail {

// Can be called from any thread that doesn't hold gLock. A disabled check leaves no trace at all:
// no record, no count, no hook call.
void Report(Check check, const std::string& message, ULONG tag, const void* object)
{
    Violation v{check, std::string("kernel verifier: ") + CheckName(check) + ": " + message, tag, object};
    ViolationHook hook;
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (gDisabled[check]) {
            return;
        }
        gViolations.push_back(v);
        gCounts[check]++;
        // The copy keeps the hook's captured state alive even if another thread replaces gHook
        // before the call below.
        hook = gHook;
    }
    // Called outside the lock, so a hook may itself ask for Violations or report again without
    // deadlocking on gLock.
    if (hook) {
        hook(v);
    } else {
        std::fprintf(stderr, "%s\n", v.message.c_str());
    }
}

std::string Format(const char* fmt, ...)
{
    // Text beyond 1023 characters is cut off, as vsnprintf keeps the last byte for the terminating
    // null.
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

std::string Ptr(const void* p) { return Format("%p", p); }

// Does nothing to the memory behind the pointer; it only keeps the address in a list that is never
// freed. A block recorded here therefore stays reachable, and a leak checker that follows pointers
// doesn't count it as lost.
void Bury(const void* p)
{
    static std::mutex& lock = *new std::mutex;
    static std::vector<const void*>& graveyard = *new std::vector<const void*>;
    std::lock_guard<std::mutex> guard(lock);
    graveyard.push_back(p);
}

// Also switches every disabled check back on, which ClearViolations doesn't do. The hook is left
// in place.
void ResetVerifier()
{
    std::lock_guard<std::mutex> guard(gLock);
    gViolations.clear();
    gCounts.clear();
    gDisabled.clear();
}

} // namespace detail
} // namespace kelo::kernel

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Report;

// Only reports: control returns to the code after the failed assertion unless the hook itself
// prevents it.
VOID KeloAssertFailed(const char* Expression, const char* File, int Line)
{
    Report(Check::Assertion, Format("ASSERT(%s) failed at %s:%d", Expression, File, Line));
}

VOID KeloPagedCodeCheck(const char* File, int Line)
{
    const KIRQL irql = KeGetCurrentIrql();
    // Pageable code may run up to APC_LEVEL, as a page fault can't be serviced at DISPATCH_LEVEL
    // or above.
    if (irql > APC_LEVEL) {
        Report(Check::IrqlRule, Format("PAGED_CODE() at IRQL %u at %s:%d", irql, File, Line));
    }
}

VOID KeloAssertIrql(KIRQL MaxIrql, BOOLEAN Exact, const char* File, int Line)
{
    const KIRQL irql = KeGetCurrentIrql();
    // With MaxIrql 2 and a current IRQL of 1, the "at most" form passes and the exact form
    // reports.
    if (Exact ? irql != MaxIrql : irql > MaxIrql) {
        Report(Check::IrqlRule,
               Format("IRQL %u where %s %u is required at %s:%d", irql, Exact ? "exactly" : "at most", MaxIrql, File, Line));
    }
}
