// Remove locks: holders tracked by tag, release-and-wait, the checks at release, at a device's deletion and for
// a wait that nothing can end any more.
#include <algorithm>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

namespace kelo::kernel::dispatch {

constexpr ULONG kRemoveLockMagic = KELO_POOL_TAG("RmLk");

// Indexed by the address of the driver's IO_REMOVE_LOCK. The ordering lets the deletion code find
// the locks inside a block of memory with lower_bound, and map nodes do not move, so the pointers
// to states kept in the cache and used as wait keys hold until the entry is erased.
std::map<const void*, RemoveLockState>& gRemoveLocks = *new std::map<const void*, RemoveLockState>;
// The remove locks found last, most recent first: a driver's requests take and release the same few in turn.
// Emptied whenever a state leaves the map.
struct RecentRemoveLock {
    const void* lock;
    RemoveLockState* state;
};
// Guarded by gDisp, like the map. An empty slot has a null lock and a null state, so looking up a
// null lock gives null, the same answer as for an unknown one.
RecentRemoveLock gRecentRemoveLocks[2] = {};

// With the lock held: the state of an initialised remove lock, or null.
RemoveLockState* FindRemoveLockLocked(const void* lock)
{
    if (gRecentRemoveLocks[0].lock == lock) {
        return gRecentRemoveLocks[0].state;
    }
    // A hit in the second slot swaps the two, so the slot overwritten after a miss is the one used
    // least recently. With locks A and B in turn both stay cached; a third lock C pushes out the
    // older of them.
    if (gRecentRemoveLocks[1].lock == lock) {
        std::swap(gRecentRemoveLocks[0], gRecentRemoveLocks[1]);
        return gRecentRemoveLocks[0].state;
    }
    auto it = gRemoveLocks.find(lock);
    // Misses are not cached, so a lock initialised later at this address is found at once.
    if (it == gRemoveLocks.end()) {
        return nullptr;
    }
    gRecentRemoveLocks[1] = gRecentRemoveLocks[0];
    gRecentRemoveLocks[0] = RecentRemoveLock{lock, &it->second};
    return &it->second;
}

// Must run under the same hold of gDisp as the erase, or a later lookup could return a pointer to
// a destroyed state.
void ForgetRecentRemoveLocks()
{
    gRecentRemoveLocks[0] = RecentRemoveLock{};
    gRecentRemoveLocks[1] = RecentRemoveLock{};
}
std::chrono::milliseconds gStallLimit = std::chrono::milliseconds(2000);

// A remove-lock wait that nothing can end any more (every stand-in thread waits, nothing is due, for the stall
// limit of real time without any change) is reported once with its holders.
void ReportStalledRemoveLockWaitsLocked(std::vector<std::string>* reports)
{
    // Considers only waits that carry a name and have no deadline, and marks each one so that it
    // is reported once. The texts are handed back to the caller, as gDisp is held here and the
    // rest of this code calls Report only after dropping it.
    for (Waiter* w = gWaiters.head; w != nullptr; w = w->next) {
        if (w->what == nullptr || w->stallReported || w->deadline != INT64_MAX) {
            continue;
        }
        w->stallReported = true;
        // The wait key is the address of the RemoveLockState, not of the driver's lock, so the map
        // has to be searched by element address to get back to the lock and its tags.
        const void* lock = w->blocks[0].key;
        auto it = std::find_if(gRemoveLocks.begin(), gRemoveLocks.end(),
                               [lock](const auto& entry) { return &entry.second == lock; });
        std::string list;
        if (it != gRemoveLocks.end()) {
            for (auto& [tag, n] : it->second.tags.Holders()) {
                list += Format(" %p(x%d)", tag, n);
            }
        }
        reports->push_back(Format("%s on remove lock %p can never end: every thread waits, still held by tags:%s",
                                  w->what, it != gRemoveLocks.end() ? it->first : nullptr, list.c_str()));
    }
}

} // namespace kelo::kernel::dispatch

namespace kelo::kernel {

void SetStalledWaitLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gStallLimit = limit;
    StartTimerThreadLocked();
}

// A tag appears once for each acquisition it still holds: one taken twice is listed twice. An
// unknown lock gives an empty list.
std::vector<PVOID> RemoveLockHolders(PIO_REMOVE_LOCK lock)
{
    std::lock_guard<StandInLock> guard(gDisp);
    std::vector<PVOID> holders;
    auto it = gRemoveLocks.find(lock);
    if (it != gRemoveLocks.end()) {
        for (auto& [tag, n] : it->second.tags.Holders()) {
            for (int i = 0; i < n; i++) {
                holders.push_back(tag);
            }
        }
    }
    return holders;
}

} // namespace kelo::kernel

namespace kelo::kernel::detail {

// Looks at the locks whose address lies from begin up to, but not including, begin + size. It only
// reports; ForgetRemoveLocks erases the states. The texts are gathered under gDisp and reported
// after it is released.
void RemoveLocksAtDelete(const void* begin, size_t size, PDEVICE_OBJECT device)
{
    std::vector<std::string> reports;
    {
        std::lock_guard<StandInLock> guard(gDisp);
        const auto* b = static_cast<const char*>(begin);
        // The states stay until the memory goes: a referenced device's requests still reach its remove lock.
        for (auto it = gRemoveLocks.lower_bound(begin);
             it != gRemoveLocks.end() && static_cast<const char*>(it->first) < b + size; ++it) {
            if (!it->second.tags.Empty()) {
                std::string list;
                for (auto& [tag, n] : it->second.tags.Holders()) {
                    list += Format(" %p(x%d)", tag, n);
                }
                reports.push_back("device " + Ptr(device) + " deleted with remove lock " + Ptr(it->first) +
                                  " still held by tags:" + list);
            }
        }
    }
    for (auto& r : reports) {
        Report(Check::RemoveLockHoldersAtDelete, r, 0, device);
    }
}

// After this, an acquire of one of these locks finds no state, is reported as uninitialised and
// returns STATUS_DELETE_PENDING.
void ForgetRemoveLocks(const void* begin, size_t size)
{
    std::lock_guard<StandInLock> guard(gDisp);
    const auto* b = static_cast<const char*>(begin);
    auto it = gRemoveLocks.lower_bound(begin);
    while (it != gRemoveLocks.end() && static_cast<const char*>(it->first) < b + size) {
        it = gRemoveLocks.erase(it);
    }
    ForgetRecentRemoveLocks();
}

} // namespace kelo::kernel::detail

// ---------------------------------------------------------------------------------------------- remove locks
VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // Assigning over an existing entry reuses its map node, so a cached pointer to this state
    // stays valid when a lock is initialised again.
    gRemoveLocks[Lock] = RemoveLockState{};
    Lock->Magic = kRemoveLockMagic;
    Lock->Removed = 0;
    // The 1 is a bias that only IoReleaseRemoveLockAndWaitEx takes away, so ordinary releases
    // cannot bring the count to zero. Init gives 1, two acquires give 3, a plain release gives 2,
    // and the final call drops its own tag and the bias to reach 0.
    Lock->IoCount = 1;
    Lock->KeloState = nullptr;
}

// A failed acquire records neither tag nor count, so the caller must not release after it. File
// and Line serve only the report.
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    std::unique_lock<StandInLock> lock(gDisp);
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        lock.unlock();
        Report(Check::RemoveLockUninitialised,
               Format("IoAcquireRemoveLock(%p, tag %p) of a lock not initialised (or of a deleted device) at %s:%u",
                      (void*)RemoveLock, Tag, File, Line),
               0, RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    if (state->removed) {
        lock.unlock();
        Report(Check::RemoveLockAfterRemove,
               Format("IoAcquireRemoveLock(%p, tag %p) after IoReleaseRemoveLockAndWait at %s:%u", (void*)RemoveLock, Tag,
                      File, Line),
               0, RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    state->tags.Add(Tag);
    state->count++;
    RemoveLock->IoCount = state->count;
    return STATUS_SUCCESS;
}

namespace {
// The tag is checked before the count changes, so a release with a wrong tag leaves the count
// alone and wakes nobody. On success the driver-visible IoCount is updated and waiters on this
// state are signalled.
bool ReleaseTagLocked(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, std::string* problem)
{
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        *problem = Format("remove lock %p is not initialised (or its device was deleted); tag %p", (void*)RemoveLock, Tag);
        return false;
    }
    if (!state->tags.Release(Tag)) {
        *problem = Format("remove lock %p released with tag %p, which holds nothing", (void*)RemoveLock, Tag);
        return false;
    }
    state->count--;
    RemoveLock->IoCount = state->count;
    SignalLocked(state);
    return true;
}
} // namespace

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    std::string problem;
    {
        std::lock_guard<StandInLock> guard(gDisp);
        if (ReleaseTagLocked(RemoveLock, Tag, &problem)) {
            return;
        }
    }
    // The kind of check is picked by searching the text for "not initialised", so the wording in
    // ReleaseTagLocked must keep that phrase.
    Report(problem.find("not initialised") != std::string::npos ? Check::RemoveLockUninitialised : Check::RemoveLockTagNotHeld,
           problem, 0, RemoveLock);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("IoReleaseRemoveLockAndWait at IRQL %u", KeGetCurrentIrql()), 0, RemoveLock);
    }
    std::unique_lock<StandInLock> lock(gDisp);
    std::string problem;
    // A bad tag is reported, but the routine goes on to mark the lock removed and wait for the
    // other holders.
    if (!ReleaseTagLocked(RemoveLock, Tag, &problem)) {
        lock.unlock();
        Report(problem.find("not initialised") != std::string::npos ? Check::RemoveLockUninitialised
                                                                    : Check::RemoveLockTagNotHeld,
               problem, 0, RemoveLock);
        lock.lock();
    }
    // Looked up afresh, because gDisp may have been dropped for the report and the entry erased
    // meanwhile.
    RemoveLockState* state = FindRemoveLockLocked(RemoveLock);
    if (state == nullptr) {
        return;
    }
    // The guard keeps a second call from taking the bias away twice.
    if (!state->removed) {
        state->removed = true;
        state->count--; // the bias of IoInitializeRemoveLock
        RemoveLock->Removed = 1;
        RemoveLock->IoCount = state->count;
        Changed();
    }
    // Must be the same address that ReleaseTagLocked signals and that the stall report searches
    // for.
    const void* const key = state;
    DispatcherWait(lock, [](void* st) { return static_cast<RemoveLockState*>(st)->count <= 0; }, nullptr, state,
                   INT64_MAX, &key, 1, "IoReleaseRemoveLockAndWait");
}
