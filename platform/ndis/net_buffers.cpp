// Net-buffer-list pools, net-buffer lists, MDLs and memory, accounted so that a leak is seen.
#include "ndis_internal.h"

using namespace kelo::ndis;
using namespace kelo::ndis::detail;

// ---- net-buffer lists and MDLs
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS parameters)
{
    // A null pointer or a mismatched header is reported and refused before anything is allocated.
    // This runs ahead of Injected, so a bad header is reported even when the call is set to fail.
    if (parameters == nullptr ||
        !HeaderIs(parameters->Header, NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                  NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)) {
        Problem("net-buffer-list pool parameters with a bad header");
        return nullptr;
    }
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
    // Looking the address up in the set comes before any dereference, so an unknown handle is
    // reported but neither read nor deleted.
    if (S().pools.erase(pool) == 0) {
        Problem("NdisFreeNetBufferListPool of an unknown pool");
        return;
    }
    // Two lists allocated from the pool and one freed leave a count of 1, which is reported as a
    // leak.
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
        if (S().pools.count(pool) == 0) {
            Problem("net-buffer list from an unknown pool");
            return nullptr;
        }
    }
    if (Injected(Api::AllocateNbl)) {
        return nullptr;
    }
    // One block carries the list and its only net buffer, so a single delete frees both. The MDL
    // chain is only pointed at and is not freed with the block.
    auto* block = new NblBlock();
    block->pool = pool;
    block->list.FirstNetBuffer = &block->buffer;
    block->list.NdisPoolHandle = pool;
    block->buffer.MdlChain = mdlChain;
    block->buffer.CurrentMdl = mdlChain;
    block->buffer.DataOffset = dataOffset;
    // With dataOffset 64 both offsets become 64: the current MDL is the first of the chain, so the
    // two agree as long as the offset lies inside that MDL.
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
    // The cast works because the list is the first member of NblBlock; moving it would break every
    // free.
    auto* block = reinterpret_cast<NblBlock*>(list);
    if (S().lists.erase(block) == 0) {
        Problem("NdisFreeNetBufferList of an unknown list");
        return;
    }
    // The pool pointer lives in the block, so the count drops before the block is deleted.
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
        // Fills in the MDL's pages without locking them, so the buffer must be nonpaged memory.
        MmBuildMdlForNonPagedPool(mdl);
    }
    return mdl;
}

void NdisFreeMdl(PMDL mdl) { IoFreeMdl(mdl); }

// ---- memory
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndisHandle, UINT length, ULONG tag, NDIS_POOL_PRIORITY priority)
{
    if (Injected(Api::AllocateMemory)) {
        return nullptr;
    }
    return ExAllocatePoolWithTag(NonPagedPool, length, tag);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* address, UINT length, ULONG tag)
{
    *address = NdisAllocateMemoryWithTagPriority(nullptr, length, tag, NormalPoolPriority);
    // An injected failure also arrives here as null and becomes NDIS_STATUS_RESOURCES.
    return *address != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void NdisFreeMemory(PVOID address, UINT length, UINT flags) { ExFreePool(address); }

