// Pool: allocations accounted per tag, failure injection (n-th attempt or by tag), wrong-tag and double-free
// checks, the refusal to free memory that still holds a queued timer, DPC or work item, and guard bytes behind
// every block and poisoned freed blocks (kept a while in a quarantine), checked at free and at unload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, hidden bytes trap at the moment of a stray access. The checks below must
// therefore show a region before reading it and hide it again afterwards.
#define KELO_POOL_HIDE(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KELO_POOL_SHOW(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer nothing is hidden, and damage is found only by comparing fill bytes. The
// arguments are still evaluated, which avoids unused warnings.
#define KELO_POOL_HIDE(p, n) ((void)(p), (void)(n))
#define KELO_POOL_SHOW(p, n) ((void)(p), (void)(n))
#endif

using kelo::kernel::Check;
using kelo::kernel::TagUsage;
using kelo::kernel::TagText;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

// What is known of a block, held apart from its memory so that an overrun cannot damage it. The
// size is the one the caller asked for, without the guard bytes.
struct Block {
    SIZE_T size;
    ULONG tag;
    bool paged = false;
};

constexpr SIZE_T kGuardBytes = 16;
constexpr unsigned char kGuardFill = 0xFD;
constexpr unsigned char kFreedFill = 0x6B;
constexpr size_t kQuarantineBlocks = 2048;

// A block between its free and its release to the heap. Free fills it with kFreedFill and queues
// it; CheckPoison looks for changes when it is evicted or when CheckPoolIntegrity runs.
struct FreedBlock {
    void* p;
    Block block;
};

// Guards all the pool state below. Functions whose names end in Locked expect the caller to hold
// it, since it is not recursive.
std::mutex gLock;
std::unordered_map<const void*, Block> gBlocks;
// Freed blocks, poisoned, oldest first; never destroyed, so the leak checker still sees them at exit.
std::deque<FreedBlock>& gQuarantine = *new std::deque<FreedBlock>();
// Entries stay after the last block of a tag is freed: count and bytes fall again, but total only
// grows until ResetPool.
std::map<ULONG, TagUsage> gUsage;
// Counts attempts that may be made to fail, whether or not they do. Allocations with inject set to
// false are left out, so they do not shift the number PoolFailNth aims at.
uint64_t gAttempts = 0;
uint64_t gFailAt = 0; // attempt number that fails (0: none)
// Failures left per tag: a positive number counts down, zero means none, and a negative one fails
// without end.
std::map<ULONG, int64_t> gFailTags;
uint64_t gInjected = 0;
uint32_t gRandomOneIn = 0; // low-resources mode: each attempt fails with probability 1/gRandomOneIn
uint64_t gRandomState = 0;
std::vector<std::string> gWatchedBytes;   // byte strings a freed block must no longer hold
std::vector<ULONG> gFreedWatched;         // tags of the blocks freed while holding one

bool RandomFailureLocked()
{
    if (gRandomOneIn == 0) {
        return false;
    }
    // A linear congruential step that wraps at 64 bits, so the same seed and order of attempts
    // repeat the same failures. The low bits of such a generator are weak, hence the shift by 33.
    // With gRandomOneIn at 1, every attempt fails.
    gRandomState = gRandomState * 6364136223846793005ULL + 1442695040888963407ULL;
    return (gRandomState >> 33) % gRandomOneIn == 0;
}

bool InjectLocked(ULONG tag)
{
    gAttempts++;
    bool fail = false;
    if (gFailAt != 0 && gAttempts == gFailAt) {
        fail = true;
        // One shot: the number is cleared once it has been hit.
        gFailAt = 0;
    }
    // Asked even when the attempt already fails, so the random sequence moves one step per attempt
    // whatever the other rules decide.
    if (RandomFailureLocked()) {
        fail = true;
    }
    auto it = gFailTags.find(tag);
    if (it != gFailTags.end() && it->second != 0) {
        fail = true;
        if (it->second > 0) {
            it->second--;
        }
    }
    if (fail) {
        // Counted once per attempt, even if several rules struck together.
        gInjected++;
    }
    return fail;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero, bool inject)
{
    const KIRQL irql = KeGetCurrentIrql();
    // The lowest bit of the type marks paged pool, which is allowed up to APC_LEVEL; other pool is
    // allowed up to DISPATCH_LEVEL. A breach is reported, and the allocation still goes ahead.
    if (irql > DISPATCH_LEVEL || ((type & 1) != 0 && irql > APC_LEVEL)) {
        Report(Check::IrqlRule,
               Format("%s pool allocation (tag '%s') at IRQL %u", (type & 1) ? "paged" : "nonpaged", TagText(tag).c_str(), irql),
               tag);
    }
    if (bytes == 0) {
        Report(Check::PoolZeroSize, Format("pool allocation of zero bytes (tag '%s')", TagText(tag).c_str()), tag);
    }
    std::lock_guard<std::mutex> guard(gLock);
    // With inject false, the short circuit skips the attempt counter as well as the failure rules.
    if (inject && InjectLocked(tag)) {
        return nullptr;
    }
    void* p = std::malloc(bytes + kGuardBytes);
    if (p == nullptr) {
        return nullptr;
    }
    // Pool is not zeroed on the platform: a pattern makes reliance on zeroed memory visible.
    std::memset(p, zero ? 0 : 0x5A, bytes);
    // The guard starts right behind the requested size, without rounding, so an overrun of a
    // single byte shows. For 24 bytes it covers offsets 24 to 39.
    std::memset(static_cast<char*>(p) + bytes, kGuardFill, kGuardBytes);
    KELO_POOL_HIDE(static_cast<char*>(p) + bytes, kGuardBytes);
    gBlocks[p] = Block{bytes, tag, (type & 1) != 0};
    TagUsage& u = gUsage[tag];
    u.count++;
    u.bytes += bytes;
    u.total++;
    return p;
}

// Reports a write past the end of a live block (its guard bytes changed) and mends the guard.
void CheckGuard(void* p, const Block& block, const char* when)
{
    auto* guardBytes = static_cast<unsigned char*>(p) + block.size;
    KELO_POOL_SHOW(guardBytes, kGuardBytes);
    for (SIZE_T i = 0; i < kGuardBytes; i++) {
        if (guardBytes[i] != kGuardFill) {
            Report(Check::PoolCorruption,
                   Format("pool block %p (tag '%s', %zu bytes) was written past its end (byte %zu behind it) %s", p,
                          TagText(block.tag).c_str(), (size_t)block.size, (size_t)i, when),
                   block.tag, p);
            // Only the first changed byte is reported. Mending the guard keeps a later check of
            // the same block from reporting the same overrun again.
            std::memset(guardBytes, kGuardFill, kGuardBytes);
            break;
        }
    }
    KELO_POOL_HIDE(guardBytes, kGuardBytes);
}

// Reports a write into a block after it was freed (its poison changed).
void CheckPoison(const FreedBlock& freed)
{
    auto* bytes = static_cast<unsigned char*>(freed.p);
    KELO_POOL_SHOW(bytes, freed.block.size + kGuardBytes);
    // Whole words first: the poison is usually intact, and a byte loop over every freed block is slow.
    constexpr uint64_t kFreedWord = 0x0101010101010101ull * kFreedFill;
    SIZE_T i = 0;
    // A mismatch leaves i at the start of the bad word, and the byte loop goes on from there to
    // find the exact offset. For an intact block of 20 bytes, words at 0 and 8 are compared, then
    // bytes 16 to 19.
    for (; i + sizeof(uint64_t) <= freed.block.size; i += sizeof(uint64_t)) {
        uint64_t word;
        // Copied rather than read through a cast pointer, which avoids the aliasing and alignment
        // rules.
        std::memcpy(&word, bytes + i, sizeof(word));
        if (word != kFreedWord) {
            break;
        }
    }
    for (; i < freed.block.size; i++) {
        if (bytes[i] != kFreedFill) {
            Report(Check::PoolCorruption,
                   Format("pool block %p (tag '%s', %zu bytes) was written after its free (at offset %zu)", freed.p,
                          TagText(freed.block.tag).c_str(), (size_t)freed.block.size, (size_t)i),
                   freed.block.tag, freed.p);
            // Poisoned afresh so that the same write is not reported again by a later check.
            std::memset(bytes, kFreedFill, freed.block.size);
            break;
        }
    }
    KELO_POOL_HIDE(bytes, freed.block.size + kGuardBytes);
}

void Free(PVOID p, ULONG tag, bool checkTag)
{
    if (p == nullptr) {
        Report(Check::PoolDoubleFree, "free of a NULL pointer", tag);
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("pool free at IRQL %u", KeGetCurrentIrql()), tag, p);
    }
    Block block;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gBlocks.find(p);
        if (it == gBlocks.end()) {
            Report(Check::PoolDoubleFree, "free of " + Ptr(p) + " which is not (or no longer) allocated" +
                                              (checkTag ? " (tag '" + TagText(tag) + "')" : std::string()),
                   tag, p);
            return;
        }
        // A copy, because the lock is dropped for the checks that follow and the map entry is
        // erased later.
        block = it->second;
    }
    std::string what;
    // Comes before anything touches the contents, since the block must stay usable if a queued
    // object lies in it. Such a block leaves the books but skips the quarantine and is never given
    // back to the heap.
    if (kelo::kernel::detail::ActiveObjectIn(p, block.size, &what)) {
        Report(Check::PoolFreeActiveObject,
               "pool block " + Ptr(p) + " (tag '" + TagText(block.tag) + "') freed while it holds " + what, block.tag, p);
        // Keep the memory: the stand-in's timer or DPC thread still reaches it.
        kelo::kernel::detail::Bury(p);
        std::lock_guard<std::mutex> guard(gLock);
        gBlocks.erase(p);
        gUsage[block.tag].count--;
        gUsage[block.tag].bytes -= block.size;
        return;
    }
    if (block.paged && KeGetCurrentIrql() > APC_LEVEL) {
        Report(Check::IrqlRule,
               Format("paged pool block %p (tag '%s') freed at IRQL %u", p, TagText(block.tag).c_str(), KeGetCurrentIrql()),
               block.tag, p);
    }
    // A wrong tag is only reported. The free goes on, and the books are kept under the tag of the
    // allocation.
    if (checkTag && block.tag != tag) {
        Report(Check::PoolWrongTag,
               "block " + Ptr(p) + " allocated with tag '" + TagText(block.tag) + "' freed with tag '" + TagText(tag) + "'",
               block.tag, p);
    }
    CheckGuard(p, block, "at its free");
    kelo::kernel::detail::ForgetSpinLocksIn(p, block.size);
    FreedBlock evicted{nullptr, {}};
    {
        std::lock_guard<std::mutex> guard(gLock);
        gBlocks.erase(p);
        TagUsage& u = gUsage[block.tag];
        u.count--;
        u.bytes -= block.size;
        const char* bytes = static_cast<const char*>(p);
        // The search has to run before the poison overwrites the contents. A block is recorded at
        // most once, however many of the strings it holds.
        for (const std::string& watched : gWatchedBytes) {
            if (std::search(bytes, bytes + block.size, watched.begin(), watched.end()) != bytes + block.size) {
                gFreedWatched.push_back(block.tag);
                break;
            }
        }
        std::memset(p, kFreedFill, block.size);
        KELO_POOL_HIDE(p, block.size + kGuardBytes);
        gQuarantine.push_back(FreedBlock{p, block});
        // The push that makes 2049 blocks evicts the oldest one. It is checked and freed after the
        // lock is released.
        if (gQuarantine.size() > kQuarantineBlocks) {
            evicted = gQuarantine.front();
            gQuarantine.pop_front();
        }
    }
    if (evicted.p != nullptr) {
        CheckPoison(evicted);
        std::free(evicted.p);
    }
}

} // namespace

namespace kelo::kernel {

std::string TagText(ULONG tag)
{
    std::string s;
    // Takes the highest byte first and shows unprintable ones as dots: 0x41424300 becomes "ABC.".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((tag >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
}

void PoolWatchFreedBytes(std::vector<std::string> watched)
{
    std::lock_guard<std::mutex> guard(gLock);
    // An empty string would match in every block that is not itself empty, so such entries are
    // dropped.
    watched.erase(std::remove_if(watched.begin(), watched.end(), [](const std::string& w) { return w.empty(); }),
                  watched.end());
    gWatchedBytes = std::move(watched);
    gFreedWatched.clear();
}

std::vector<ULONG> PoolFreedWithWatchedBytes()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gFreedWatched;
}

std::map<ULONG, TagUsage> PoolUsage()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gUsage;
}

TagUsage PoolUsage(ULONG tag)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gUsage.find(tag);
    return it == gUsage.end() ? TagUsage{} : it->second;
}

uint64_t PoolOutstanding()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gBlocks.size();
}

uint64_t PoolAllocationCount()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gAttempts;
}

void PoolFailNth(uint64_t n)
{
    std::lock_guard<std::mutex> guard(gLock);
    // Relative to the attempts so far: after 10 attempts, n = 3 makes the 13th fail and n = 1 the
    // very next. Zero cancels a pending failure.
    gFailAt = n == 0 ? 0 : gAttempts + n;
}

void PoolFailTag(ULONG tag, int64_t count)
{
    std::lock_guard<std::mutex> guard(gLock);
    // Replaces the number left for this tag instead of adding to it.
    gFailTags[tag] = count;
}

void PoolClearFailures()
{
    std::lock_guard<std::mutex> guard(gLock);
    gFailAt = 0;
    gFailTags.clear();
    // Setting this to zero is enough to stop random failures; the generator's state is left alone,
    // as PoolFailRandomly seeds it anew.
    gRandomOneIn = 0;
}

void PoolFailRandomly(uint64_t seed, uint32_t oneIn)
{
    std::lock_guard<std::mutex> guard(gLock);
    gRandomState = seed;
    gRandomOneIn = oneIn;
}

uint64_t PoolInjectedFailures()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gInjected;
}

namespace detail {

void CheckPoolIntegrity()
{
    // Both lists are copied under the lock and checked after its release. Nothing is freed here,
    // and because the checks mend what they report, a second call does not repeat it.
    std::vector<std::pair<void*, Block>> live;
    std::vector<FreedBlock> freed;
    {
        std::lock_guard<std::mutex> guard(gLock);
        for (auto& [p, block] : gBlocks) {
            live.emplace_back(const_cast<void*>(p), block);
        }
        freed.assign(gQuarantine.begin(), gQuarantine.end());
    }
    for (auto& [p, block] : live) {
        CheckGuard(p, block, "(found at unload)");
    }
    for (auto& f : freed) {
        CheckPoison(f);
    }
}

// Lets other allocations take part in the same failure plan: a call counts as an attempt and can
// use up a failure of its tag.
bool InjectFailure(ULONG tag)
{
    std::lock_guard<std::mutex> guard(gLock);
    return InjectLocked(tag);
}

PVOID PoolAllocInternal(SIZE_T bytes, ULONG tag, bool zero, bool inject)
{
    return Allocate(NonPagedPoolNx, bytes, tag, zero, inject);
}

void ResetPool()
{
    std::lock_guard<std::mutex> guard(gLock);
    for (auto& [p, block] : gBlocks) {
        Bury(p); // blocks of earlier tests are forgotten, not freed: a stray thread may still use them
    }
    gBlocks.clear();
    for (auto& f : gQuarantine) {
        // Made accessible again before it is handed over, because a stray thread may still touch
        // the memory. The poison is not checked here, so CheckPoolIntegrity has to run before the
        // reset to find late writes.
        KELO_POOL_SHOW(f.p, f.block.size + kGuardBytes);
        Bury(f.p);
    }
    gQuarantine.clear();
    gUsage.clear();
    gAttempts = 0;
    gFailAt = 0;
    gFailTags.clear();
    gInjected = 0;
    gRandomOneIn = 0;
    gWatchedBytes.clear();
    gFreedWatched.clear();
}

} // namespace detail
} // namespace kelo::kernel

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, false, true);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Allocate(PoolType, NumberOfBytes, KELO_POOL_TAG("None"), false, true);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, true, true);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    const POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPoolNx;
    // Memory is zeroed unless the caller opts out, the reverse of ExAllocatePoolWithTag, which
    // fills with a pattern.
    return Allocate(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, true);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true); }
// Has no tag to compare, so the wrong-tag check is switched off and the 0 is only a filler.
VOID ExFreePool(PVOID P) { Free(P, 0, false); }
