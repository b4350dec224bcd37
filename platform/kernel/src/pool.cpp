// Pool: allocations accounted per tag, failure injection (n-th attempt or by tag), wrong-tag and double-free
// checks, and the refusal to free memory that still holds a queued timer, DPC or work item.
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::TagUsage;
using kelo::kernel::TagText;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

struct Block {
    SIZE_T size;
    ULONG tag;
};

std::mutex gLock;
std::unordered_map<const void*, Block> gBlocks;
std::map<ULONG, TagUsage> gUsage;
uint64_t gAttempts = 0;
uint64_t gFailAt = 0; // attempt number that fails (0: none)
std::map<ULONG, int64_t> gFailTags;
uint64_t gInjected = 0;

bool InjectLocked(ULONG tag)
{
    gAttempts++;
    bool fail = false;
    if (gFailAt != 0 && gAttempts == gFailAt) {
        fail = true;
        gFailAt = 0;
    }
    auto it = gFailTags.find(tag);
    if (it != gFailTags.end() && it->second != 0) {
        fail = true;
        if (it->second > 0) {
            it->second--;
        }
    }
    if (fail) {
        gInjected++;
    }
    return fail;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero, bool inject)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || ((type & 1) != 0 && irql > APC_LEVEL)) {
        Report(Check::IrqlRule,
               Format("%s pool allocation (tag '%s') at IRQL %u", (type & 1) ? "paged" : "nonpaged", TagText(tag).c_str(), irql),
               tag);
    }
    std::lock_guard<std::mutex> guard(gLock);
    if (inject && InjectLocked(tag)) {
        return nullptr;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        return nullptr;
    }
    // Pool is not zeroed on the platform: a pattern makes reliance on zeroed memory visible.
    std::memset(p, zero ? 0 : 0x5A, bytes == 0 ? 1 : bytes);
    gBlocks[p] = Block{bytes, tag};
    TagUsage& u = gUsage[tag];
    u.count++;
    u.bytes += bytes;
    u.total++;
    return p;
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
        block = it->second;
    }
    std::string what;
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
    if (checkTag && block.tag != tag) {
        Report(Check::PoolWrongTag,
               "block " + Ptr(p) + " allocated with tag '" + TagText(block.tag) + "' freed with tag '" + TagText(tag) + "'",
               block.tag, p);
    }
    {
        std::lock_guard<std::mutex> guard(gLock);
        gBlocks.erase(p);
        TagUsage& u = gUsage[block.tag];
        u.count--;
        u.bytes -= block.size;
    }
    std::free(p);
}

} // namespace

namespace kelo::kernel {

std::string TagText(ULONG tag)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((tag >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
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
    gFailAt = n == 0 ? 0 : gAttempts + n;
}

void PoolFailTag(ULONG tag, int64_t count)
{
    std::lock_guard<std::mutex> guard(gLock);
    gFailTags[tag] = count;
}

void PoolClearFailures()
{
    std::lock_guard<std::mutex> guard(gLock);
    gFailAt = 0;
    gFailTags.clear();
}

uint64_t PoolInjectedFailures()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gInjected;
}

namespace detail {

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
    gUsage.clear();
    gAttempts = 0;
    gFailAt = 0;
    gFailTags.clear();
    gInjected = 0;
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
    return Allocate(type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, true);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true); }
VOID ExFreePool(PVOID P) { Free(P, 0, false); }
