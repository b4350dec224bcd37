// The stand-in's clock: real or virtual time on the FILETIME scale, with advance listeners.
#include "kelo/clock.h"

#include <atomic>
#include <map>
#include <vector>

namespace kelo::clock {
namespace {

// 2026-01-01 00:00:00 UTC in 100-ns units since 1601.
constexpr Ticks kDefaultVirtualStart = 134116992000000000LL;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr Ticks kUnixEpochTicks = 116444736000000000LL;

std::atomic<bool> gVirtual{false};
std::atomic<Ticks> gVirtualNow{kDefaultVirtualStart}; // interrupt time; system time adds the offset
// Zero or negative: UseVirtual clears it and SetBack only subtracts, so Now() never runs ahead of
// InterruptNow() in virtual mode.
std::atomic<Ticks> gSystemOffset{0};
std::atomic<uint64_t> gGeneration{0};

std::mutex gListenerLock;
std::map<ListenerId, std::function<void()>> gListeners;
ListenerId gNextListener = 1;

Ticks RealNow()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // One second is 1,000,000,000 ns, and dividing by 100 gives 10,000,000 ticks.
    return kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

void NotifyListeners()
{
    // Callbacks run from a copy because gListenerLock is not recursive: one that adds or removes a
    // listener would deadlock if called under it. A listener removed after the copy is taken can
    // still run once more.
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> guard(gListenerLock);
        for (auto& [id, fn] : gListeners) {
            copy.push_back(fn);
        }
    }
    for (auto& fn : copy) {
        fn();
    }
}

} // namespace

Ticks Now() { return gVirtual.load() ? gVirtualNow.load() + gSystemOffset.load() : RealNow(); }
Ticks InterruptNow() { return gVirtual.load() ? gVirtualNow.load() : RealNow(); }
bool IsVirtual() { return gVirtual.load(); }
uint64_t Generation() { return gGeneration.load(); }

void UseVirtual(Ticks start)
{
    // Start and offset are stored before the flag, so a reader that sees virtual mode on does not
    // pick up the earlier values.
    gVirtualNow.store(start != 0 ? start : kDefaultVirtualStart);
    gSystemOffset.store(0);
    gVirtual.store(true);
    gGeneration.fetch_add(1);
}

void UseReal()
{
    gVirtual.store(false);
    gGeneration.fetch_add(1);
}

void Advance(Ticks delta)
{
    if (!gVirtual.load() || delta < 0) {
        return;
    }
    // Time moves before the generation, so whoever sees the new count also reads the new time.
    gVirtualNow.fetch_add(delta);
    gGeneration.fetch_add(1);
    NotifyListeners();
}

void SetBack(Ticks delta)
{
    if (!gVirtual.load() || delta < 0) {
        return;
    }
    // After Advance(50) and SetBack(20), Now() is start + 30 while InterruptNow() stays at start +
    // 50.
    gSystemOffset.fetch_sub(delta);
    gGeneration.fetch_add(1);
    NotifyListeners();
}

ListenerId AddListener(std::function<void()> onAdvance)
{
    std::lock_guard<std::mutex> guard(gListenerLock);
    const ListenerId id = gNextListener++;
    gListeners.emplace(id, std::move(onAdvance));
    return id;
}

void RemoveListener(ListenerId id)
{
    std::lock_guard<std::mutex> guard(gListenerLock);
    gListeners.erase(id);
}

// The earlier mode is saved before UseVirtual overwrites it, so an inner scope's end does not
// switch an outer one to real time.
VirtualScope::VirtualScope(Ticks start) : wasVirtual_(IsVirtual()) { UseVirtual(start); }
VirtualScope::~VirtualScope()
{
    if (!wasVirtual_) {
        UseReal();
    }
}

} // namespace kelo::clock
