// Send path: NET_BUFFER_LISTs become send records queued for the main thread, which writes every NET_BUFFER,
// copied into one contiguous buffer, to the transport; a list completes once all of its writes have.
#include "mp_adapter.h"

static BOOLEAN MPAtDispatch(void) { return (BOOLEAN)(KeGetCurrentIrql() == DISPATCH_LEVEL); }

// Halting, removed, reset, sleeping or paused: no new write is started. The flags are read after the sleep
// mark, as the pause flag was (MPIsPaused).
static FORCEINLINE BOOLEAN MPSendsBlocked(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(ReadAcquire(&adapter->Sleeping) != 0 ||
                     (ReadNoFence(&adapter->Flags) & (MP_FLAGS_DEAD | MP_FLAG_PAUSED)) != 0);
}

// The send caches (records, buffers): lists of finished items, each with its count, under the send lock.
// The newest item of the cache, or NULL when it is empty.
static PLIST_ENTRY MPTakeFromSendCache(PMP_ADAPTER adapter, PLIST_ENTRY cache, PULONG cached)
{
    PLIST_ENTRY taken = NULL;
    NdisAcquireSpinLock(&adapter->SendLock);
    if (!IsListEmpty(cache)) {
        taken = RemoveHeadList(cache);
        (*cached)--;
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    return taken;
}

// Caller holds the send lock. FALSE when the cache is full: the caller frees the item.
static BOOLEAN MPPutInSendCacheLocked(PLIST_ENTRY cache, PULONG cached, ULONG depth, PLIST_ENTRY item)
{
    if (*cached >= depth) {
        return FALSE;
    }
    InsertHeadList(cache, item);
    (*cached)++;
    return TRUE;
}

// A new record with room for `count` entries, at least the cached size. What stays true of a record from one
// list to the next is set once, as it is allocated: its capacity and adapter, and each entry's back pointer
// and index, with no write request (a completed write clears it, and a record is given back only once none
// of its writes is in flight) and no copy yet (the first entry keeps the one its first write took, see
// MP_SEND_BUFFER).
static PMP_SEND_RECORD MPNewSendRecord(PMP_ADAPTER adapter, LONG count)
{
    ULONG capacity = count <= MP_SEND_RECORD_CACHED_ENTRIES ? MP_SEND_RECORD_CACHED_ENTRIES : (ULONG)count;
    SIZE_T bytes = FIELD_OFFSET(MP_SEND_RECORD, Entries) + sizeof(MP_SEND_ENTRY) * (SIZE_T)capacity;
    PMP_SEND_RECORD record = (PMP_SEND_RECORD)ExAllocatePoolWithTag(NonPagedPool, bytes, MP_TAG_SEND_RECORD);
    if (record == NULL) {
        return NULL;
    }
    record->Capacity = capacity;
    record->Adapter = adapter;
    for (ULONG index = 0; index < capacity; index++) {
        PMP_SEND_ENTRY entry = &record->Entries[index];
        entry->WriteIrp = NULL;
        entry->Record = record;
        entry->Index = index;
        entry->Copy = NULL;
    }
    return record;
}

// No lock held: a record that is not kept, its entries' copies given back to the buffer cache.
static void MPFreeSendRecord(PMP_ADAPTER adapter, PMP_SEND_RECORD record)
{
    for (ULONG index = 0; index < record->Capacity; index++) {
        if (record->Entries[index].Copy != NULL) {
            MPReleaseSendBuffer(adapter, record->Entries[index].Copy);
        }
    }
    ExFreePoolWithTag(record, MP_TAG_SEND_RECORD);
}

// Caller holds the send lock: the record goes back to the cache, or FALSE when the caller frees it.
static BOOLEAN MPCacheSendRecordLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record)
{
    return (BOOLEAN)(record->Capacity == MP_SEND_RECORD_CACHED_ENTRIES &&
                     MPPutInSendCacheLocked(&adapter->SendRecordCache, &adapter->SendRecordsCached,
                                            MP_SEND_RECORD_CACHE_DEPTH, &record->Link));
}

// The list's NET_BUFFERs counted in one walk, and entered in the record's first `room` entries.
static FORCEINLINE LONG MPEnterNetBuffers(PMP_SEND_RECORD record, LONG room, PNET_BUFFER_LIST list)
{
    LONG count = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(list); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb), count++) {
        if (count < room) {
            PMP_SEND_ENTRY entry = &record->Entries[count];
            entry->NetBuffer = nb;
            entry->CancelAsked = 0;
        }
    }
    return count;
}

// Every field of the list's own is set here, as a new record's would be from zero; the length of an entry is
// set as its write is issued, and only an issued write's is read.
static FORCEINLINE void MPStartSendRecord(PMP_SEND_RECORD record, PNET_BUFFER_LIST list, LONG count)
{
    record->NetBufferList = list;
    record->NetBufferCount = count;
    record->WritesIssued = 0;
    record->WritesCompleted = 0;
    record->BytesWritten = 0;
    record->FailedWrites = 0;
    record->NetBuffersNotSent = 0;
    record->FramesDoneLocally = 0;
    record->FramesDropped = 0;
    record->FailureStatus = NDIS_STATUS_SUCCESS;
    record->Stopped = 0;
    record->Issuing = 1;
    NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_SUCCESS;
}

// Send lock held: a record from the head of the cache for each list of the chain, as far as the cache holds
// them, moves to `taken` (empty) in one step, in their order there.
static FORCEINLINE void MPTakeCachedSendRecordsLocked(PMP_ADAPTER adapter, PNET_BUFFER_LIST lists, PLIST_ENTRY taken)
{
    PLIST_ENTRY cache = &adapter->SendRecordCache;
    PLIST_ENTRY last = cache;
    ULONG count = 0;
    for (PNET_BUFFER_LIST list = lists; list != NULL && last->Flink != cache; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        last = last->Flink;
        count++;
    }
    if (count == 0) {
        return;
    }
    PLIST_ENTRY first = cache->Flink;
    cache->Flink = last->Flink;
    last->Flink->Blink = cache;
    taken->Flink = first;
    first->Blink = taken;
    taken->Blink = last;
    last->Flink = taken;
    adapter->SendRecordsCached -= count;
}

// Any IRQL <= DISPATCH_LEVEL. `ready` holds the chain's records that may go, in order, followed by the cached
// records it took and has not used, from *spare on (`ready` itself when none is left): the list takes the
// first of these where it stays, or a new record that goes before them. TRUE when the list has a record, which
// the caller counts as outstanding before the pause and liveness checks.
static BOOLEAN MPPrepareSend(PMP_ADAPTER adapter, PNET_BUFFER_LIST list, BOOLEAN dispatchLevel, PLIST_ENTRY ready,
                             PLIST_ENTRY* spare)
{
    PMP_SEND_RECORD record = *spare != ready ? CONTAINING_RECORD(*spare, MP_SEND_RECORD, Link) : NULL;
    LONG count = MPEnterNetBuffers(record, record != NULL ? MP_SEND_RECORD_CACHED_ENTRIES : 0, list);
    if (count == 0) {
        MPCompleteSend(adapter, list, NDIS_STATUS_FAILURE, dispatchLevel, NULL);
        return FALSE;
    }
    if (record != NULL && count <= MP_SEND_RECORD_CACHED_ENTRIES) {
        *spare = record->Link.Flink;
    } else {
        record = MPNewSendRecord(adapter, count);
        if (record == NULL) {
            MPCompleteSend(adapter, list, NDIS_STATUS_RESOURCES, dispatchLevel, NULL);
            return FALSE;
        }
        MPEnterNetBuffers(record, count, list);
        InsertTailList(*spare, &record->Link);
    }
    MPStartSendRecord(record, list, count);
    return TRUE;
}

// The stack hands lists over in chains: the chain takes its cached records in one step; its lists are counted
// as outstanding before the pause and liveness checks, so that a pause either sees them or they see the
// pause; its records join the pending list in one step, in order, and the main thread is woken once, when
// that step finds the list empty.
void MPSendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG flags)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    BOOLEAN dispatchLevel = (BOOLEAN)((flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0);
    PNET_BUFFER_LIST next;
    LIST_ENTRY ready;
    InitializeListHead(&ready);
    MPEnterDataPath(adapter);
    NdisAcquireSpinLock(&adapter->SendLock);
    MPTakeCachedSendRecordsLocked(adapter, lists, &ready);
    NdisReleaseSpinLock(&adapter->SendLock);
    PLIST_ENTRY spare = ready.Flink;
    LONG prepared = 0;
    for (PNET_BUFFER_LIST list = lists; list != NULL; list = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(list);
        NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
        prepared += MPPrepareSend(adapter, list, dispatchLevel, &ready, &spare);
    }
    if (prepared != 0) {
        InterlockedAdd(&adapter->SendsOutstanding, prepared);
    }
    if (spare != &ready) {
        // The cached records no list used leave `ready` and go back, in the order they were taken.
        LIST_ENTRY unused;
        LIST_ENTRY unkept;
        unused.Flink = spare;
        unused.Blink = ready.Blink;
        ready.Blink = spare->Blink;
        spare->Blink->Flink = &ready;
        spare->Blink = &unused;
        unused.Blink->Flink = &unused;
        InitializeListHead(&unkept);
        NdisAcquireSpinLock(&adapter->SendLock);
        while (!IsListEmpty(&unused)) {
            PLIST_ENTRY item = RemoveTailList(&unused);
            if (!MPPutInSendCacheLocked(&adapter->SendRecordCache, &adapter->SendRecordsCached,
                                        MP_SEND_RECORD_CACHE_DEPTH, item)) {
                InsertTailList(&unkept, item);
            }
        }
        NdisReleaseSpinLock(&adapter->SendLock);
        while (!IsListEmpty(&unkept)) {
            MPFreeSendRecord(adapter, CONTAINING_RECORD(RemoveHeadList(&unkept), MP_SEND_RECORD, Link));
        }
    }
    if (!IsListEmpty(&ready) && MPSendsBlocked(adapter)) {
        while (!IsListEmpty(&ready)) {
            PMP_SEND_RECORD record = CONTAINING_RECORD(RemoveHeadList(&ready), MP_SEND_RECORD, Link);
            MPCompleteSend(adapter, record->NetBufferList, NDIS_STATUS_FAILURE, dispatchLevel, record);
        }
    }
    if (!IsListEmpty(&ready)) {
        NdisAcquireSpinLock(&adapter->SendLock);
        BOOLEAN wasEmpty = IsListEmpty(&adapter->PendingSends);
        AppendTailList(&adapter->PendingSends, &ready);
        RemoveEntryList(&ready);
        NdisReleaseSpinLock(&adapter->SendLock);
        if (wasEmpty) {
            KeSetEvent(&adapter->MainEvents[MpMainEventTransmit], IO_NO_INCREMENT, FALSE);
        }
    }
    MPLeaveDataPath(adapter);
}

// Caller holds the send lock: the list's counts, and the record back to its cache (TRUE) or to be freed.
// Every frame counts once: as sent when its write succeeded or it was answered here, else as an error; a
// list refused without a record counts one error.
static FORCEINLINE BOOLEAN MPCountSendLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record)
{
    if (record == NULL) {
        adapter->SendErrors++;
        return FALSE;
    }
    ULONG sent = (ULONG)record->WritesCompleted - record->FailedWrites + record->FramesDoneLocally;
    adapter->FramesSent += sent;
    adapter->SendErrors += (ULONG)record->NetBufferCount - sent;
    adapter->BytesSent += record->BytesWritten;
    adapter->FailedWrites += record->FailedWrites;
    adapter->NetBuffersNotSent += record->NetBuffersNotSent;
    return MPCacheSendRecordLocked(adapter, record);
}

// Caller holds the send lock, the record finished after its issuing: TRUE when every NET_BUFFER was written
// and no write failed, the one outcome MPCountWrittenSendLocked counts.
static FORCEINLINE BOOLEAN MPSendRecordAllWrittenLocked(PMP_SEND_RECORD record)
{
    return (BOOLEAN)((record->FramesDoneLocally | record->FramesDropped | record->Stopped |
                      (ULONG)record->FailureStatus) == 0);
}

// MPCountSendLocked for a record MPSendRecordAllWrittenLocked holds true of: each of its NET_BUFFERs counts as
// sent, none as an error or as not sent, and no write failed.
static FORCEINLINE BOOLEAN MPCountWrittenSendLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record)
{
    adapter->FramesSent += (ULONG)record->NetBufferCount;
    adapter->BytesSent += record->BytesWritten;
    return MPCacheSendRecordLocked(adapter, record);
}

// Caller holds the send lock, the record finished: a stopped record is aborted, one with a failed write
// carries that failure, one with a frame the framing refused fails.
static FORCEINLINE NDIS_STATUS MPSendRecordStatus(PMP_SEND_RECORD record)
{
    if (record->Stopped) {
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    return record->FailureStatus != NDIS_STATUS_SUCCESS || record->FramesDropped == 0 ? record->FailureStatus
                                                                                        : NDIS_STATUS_FAILURE;
}

// After MPCountSendLocked, lock released: a cached record may already be someone else's.
static FORCEINLINE void MPEndCountedSend(PMP_ADAPTER adapter, PNET_BUFFER_LIST list, NDIS_STATUS status,
                                         BOOLEAN dispatchLevel, PMP_SEND_RECORD record, BOOLEAN cached);

void MPCompleteSend(PMP_ADAPTER adapter, PNET_BUFFER_LIST list, NDIS_STATUS status, BOOLEAN dispatchLevel,
                    PMP_SEND_RECORD record)
{
    NdisAcquireSpinLock(&adapter->SendLock);
    BOOLEAN cached = MPCountSendLocked(adapter, record);
    NdisReleaseSpinLock(&adapter->SendLock);
    MPEndCountedSend(adapter, list, status, dispatchLevel, record, cached);
}

static FORCEINLINE void MPEndCountedSend(PMP_ADAPTER adapter, PNET_BUFFER_LIST list, NDIS_STATUS status,
                                         BOOLEAN dispatchLevel, PMP_SEND_RECORD record, BOOLEAN cached)
{
    NET_BUFFER_LIST_STATUS(list) = status;
    NdisMSendNetBufferListsComplete(adapter->AdapterHandle, list,
                                    dispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    if (record != NULL) {
        if (!cached) {
            MPFreeSendRecord(adapter, record);
        }
        InterlockedDecrement(&adapter->SendsOutstanding);
        MPCompletePauseIfIdle(adapter);
    }
}

static void MPCompleteSendList(PMP_ADAPTER adapter, PLIST_ENTRY records, NDIS_STATUS status)
{
    while (!IsListEmpty(records)) {
        PMP_SEND_RECORD record = CONTAINING_RECORD(RemoveHeadList(records), MP_SEND_RECORD, Link);
        MPCompleteSend(adapter, record->NetBufferList, status, MPAtDispatch(), record);
    }
}

ULONG MPFailPendingSends(PMP_ADAPTER adapter, NDIS_STATUS status)
{
    LIST_ENTRY taken;
    ULONG count = 0;
    InitializeListHead(&taken);
    NdisAcquireSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&adapter->PendingSends)) {
        InsertTailList(&taken, RemoveHeadList(&adapter->PendingSends));
        count++;
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    MPCompleteSendList(adapter, &taken, status);
    return count;
}

// Any IRQL <= DISPATCH_LEVEL: the records not yet started that carry the cancel id complete as aborted.
void MPCancelSend(NDIS_HANDLE context, PVOID cancelId)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    MPEnterDataPath(adapter);
    NdisAcquireSpinLock(&adapter->SendLock);
    for (PLIST_ENTRY e = adapter->PendingSends.Flink; e != &adapter->PendingSends;) {
        PMP_SEND_RECORD record = CONTAINING_RECORD(e, MP_SEND_RECORD, Link);
        e = e->Flink;
        if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(record->NetBufferList) == cancelId) {
            RemoveEntryList(&record->Link);
            InsertTailList(&taken, &record->Link);
        }
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    MPCompleteSendList(adapter, &taken, NDIS_STATUS_REQUEST_ABORTED);
    MPLeaveDataPath(adapter);
}

BOOLEAN MPProcessSendQueue(PMP_ADAPTER adapter) { return MPTransmitPendingSends(adapter); }

void MPKickPendingSends(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->SendLock);
    BOOLEAN pending = (BOOLEAN)!IsListEmpty(&adapter->PendingSends);
    NdisReleaseSpinLock(&adapter->SendLock);
    if (pending) {
        KeSetEvent(&adapter->MainEvents[MpMainEventTransmit], IO_NO_INCREMENT, FALSE);
    }
}

// Main thread, PASSIVE_LEVEL; the only code that starts writes. While no write may start, a record waits at
// the head of the pending list as long as writes are in flight and is failed once none is. Whatever ends the
// wait sets the transmit event again: the completion that ends the last write in flight, and the sleep's end
// (a pause or a dead adapter only ends the wait by the last write). The checks here and those changes meet
// under the send lock or after the event was cleared, so no change passes unseen.
// What an issuing pass decides once for all of its writes: the transport each goes to, the stack its IRP needs
// there, and whether the raw-IP framing applies.
typedef struct _MP_ISSUE_PASS {
    PDEVICE_OBJECT Transport;
    CCHAR IrpStackSize;
    BOOLEAN Framing;
} MP_ISSUE_PASS, *PMP_ISSUE_PASS;

static LONG MPIssueRecordWrites(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_RECORD record,
                                PBOOLEAN kickWorker);
static BOOLEAN MPEndIssuingLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record, LONG stoppedAt, PBOOLEAN kickTransmit);
static void MPAfterIssuing(PMP_ADAPTER adapter, PMP_SEND_RECORD record, BOOLEAN finished, BOOLEAN kickTransmit,
                           BOOLEAN kickWorker);
static void MPSendNbl(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_RECORD record);
static BOOLEAN MPNeedsFraming(PMP_ADAPTER adapter);

BOOLEAN MPTransmitPendingSends(PMP_ADAPTER adapter)
{
    BOOLEAN started = FALSE;
    MP_ISSUE_PASS pass;
    pass.Transport = adapter->TransportDevice;
    pass.IrpStackSize = (CCHAR)((pass.Transport != NULL ? pass.Transport->StackSize : 0) + HVUSB_IO_STACK_EXTRA);
    pass.Framing = MPNeedsFraming(adapter);
    NdisAcquireSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&adapter->PendingSends)) {
        if (MPSendsBlocked(adapter)) {
            if (!IsListEmpty(&adapter->SendsInProgress)) {
                break;
            }
            PMP_SEND_RECORD failed = CONTAINING_RECORD(RemoveHeadList(&adapter->PendingSends), MP_SEND_RECORD, Link);
            NdisReleaseSpinLock(&adapter->SendLock);
            MPCompleteSend(adapter, failed->NetBufferList, NDIS_STATUS_FAILURE, FALSE, failed);
            NdisAcquireSpinLock(&adapter->SendLock);
            continue;
        }
        PMP_SEND_RECORD record = CONTAINING_RECORD(RemoveHeadList(&adapter->PendingSends), MP_SEND_RECORD, Link);
        InsertTailList(&adapter->SendsInProgress, &record->Link);
        NdisReleaseSpinLock(&adapter->SendLock);
        MPSendNbl(adapter, &pass, record);
        started = TRUE;
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    return started;
}

// Caller holds the send lock. TRUE when the record is finished: nobody issues writes for it any more and
// every write issued has completed. The record is then unlinked (its link is next written as it goes back
// to the cache) and the caller completes it.
static BOOLEAN MPSendRecordFinishedLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record, PBOOLEAN kickTransmit)
{
    if (record->Issuing || record->WritesCompleted != record->WritesIssued) {
        return FALSE;
    }
    RemoveEntryList(&record->Link);
    *kickTransmit = (BOOLEAN)(IsListEmpty(&adapter->SendsInProgress) && !IsListEmpty(&adapter->PendingSends));
    return TRUE;
}

static void MPFinishSendRecord(PMP_ADAPTER adapter, PMP_SEND_RECORD record, BOOLEAN kickTransmit)
{
    NDIS_STATUS status = MPSendRecordStatus(record);   // no write in flight: its fields are settled
    if (kickTransmit) {
        KeSetEvent(&adapter->MainEvents[MpMainEventTransmit], IO_NO_INCREMENT, FALSE);
    }
    MPCompleteSend(adapter, record->NetBufferList, status, MPAtDispatch(), record);
}

// Raw-IP data on the 802.3 medium: the stack's Ethernet frames lose their header here.
static BOOLEAN MPNeedsFraming(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(adapter->RawIp && !(gMp.Ndis620 && adapter->Medium == NdisMediumWirelessWan));
}

// Done locally: answered here or refused by the framing; either way no write, and the list goes on.
typedef enum _MP_ENTRY_RESULT { MpEntryIssued, MpEntryDoneLocally, MpEntryStop } MP_ENTRY_RESULT;

// The buffer's IRP, made ready for a new write: reused when it has the stack the transport needs.
static PIRP MPSendBufferIrp(PMP_ISSUE_PASS pass, PMP_SEND_BUFFER buffer)
{
    CCHAR stackSize = pass->IrpStackSize;
    if (buffer->Irp != NULL && buffer->Irp->StackCount >= stackSize) {
        IoReuseIrp(buffer->Irp, STATUS_SUCCESS);
        return buffer->Irp;
    }
    if (buffer->Irp != NULL) {
        IoFreeIrp(buffer->Irp);
    }
    buffer->Irp = IoAllocateIrp(stackSize, FALSE);
    return buffer->Irp;
}

// A record's first entry keeps a copy of the cached size from one write to the next, so that what cached
// records hold is bounded by the record cache; any other copy goes back once it is not written.
static FORCEINLINE BOOLEAN MPEntryKeepsCopy(PMP_SEND_ENTRY entry, PMP_SEND_BUFFER copy)
{
    return (BOOLEAN)(entry->Index == 0 && copy->Capacity == MP_SEND_BUFFER_SIZE);
}

// A copy whose frame goes unwritten, given back now unless its entry keeps it.
static DECLSPEC_NOINLINE void MPGiveBackUnwrittenCopy(PMP_ADAPTER adapter, PMP_SEND_ENTRY entry)
{
    if (entry->Copy != NULL && !MPEntryKeepsCopy(entry, entry->Copy)) {
        MPReleaseSendBuffer(adapter, entry->Copy);
        entry->Copy = NULL;
    }
}

static MP_ENTRY_RESULT MPIssueWrite(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_ENTRY entry,
                                    PMP_SEND_BUFFER copy, PBOOLEAN kickWorker)
{
    PIRP irp = MPSendBufferIrp(pass, copy);
    if (irp == NULL) {
        MPGiveBackUnwrittenCopy(adapter, entry);
        *kickWorker = TRUE;
        return MpEntryStop;
    }
    irp->MdlAddress = NULL;
    irp->AssociatedIrp.SystemBuffer = copy->Data;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = entry->Length;
    IoSetCompletionRoutine(irp, MPWriteComplete, entry, TRUE, TRUE, TRUE);
    // Only this thread counts issued writes, and the others look at the count only once the Issuing bias is
    // gone, which this thread clears under the send lock after its last write: no lock needed here.
    entry->Record->WritesIssued++;
    // Published with a full barrier before the look at the adapter: a canceller that set its mark finds the
    // write, or this thread sees the mark and hands the write over cancelled.
    InterlockedExchangePointer((PVOID volatile*)&entry->WriteIrp, irp);
    if (MPSendsBlocked(adapter)) {
        IoCancelIrp(irp);
    }
    HVUSB_CallDevice(pass->Transport, irp);
    return MpEntryIssued;
}

// The entry's NET_BUFFER copied into one contiguous buffer, the entry's copy, its length in the entry's Length;
// NULL when it has none or no buffer was had. Inline: once a packet, on the issuing thread.
static FORCEINLINE PMP_SEND_BUFFER MPCopyNetBuffer(PMP_ADAPTER adapter, PMP_SEND_ENTRY entry);

static MP_ENTRY_RESULT MPSendEntry(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_ENTRY entry,
                                   PBOOLEAN kickWorker)
{
    PMP_SEND_BUFFER copy = MPCopyNetBuffer(adapter, entry);
    if (copy == NULL) {
        MPGiveBackUnwrittenCopy(adapter, entry);
        return MpEntryStop;
    }
    if (pass->Framing) {
        MP_FRAME_VERDICT verdict = MPStripEthernetHeader(adapter, copy->Data, &entry->Length);
        if (verdict != MpFrameSend) {
            MPGiveBackUnwrittenCopy(adapter, entry);
            // Issuing thread only, as WritesIssued. A refused frame is not sent; the rest of its list is.
            if (verdict == MpFrameAnsweredLocally) {
                entry->Record->FramesDoneLocally++;
            } else {
                entry->Record->FramesDropped++;
                entry->Record->NetBuffersNotSent++;
            }
            return MpEntryDoneLocally;
        }
    }
    return MPIssueWrite(adapter, pass, entry, copy, kickWorker);
}

// Main thread, send lock not held: the record's writes go out; the index of the first not sent comes back.
static LONG MPIssueRecordWrites(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_RECORD record,
                                PBOOLEAN kickWorker)
{
    for (LONG i = 0; i < record->NetBufferCount; i++) {
        if (MPSendEntry(adapter, pass, &record->Entries[i], kickWorker) == MpEntryStop) {
            return i;
        }
    }
    return record->NetBufferCount;
}

// Send lock held: the issuing is over. Records a stop, clears the bias and tells whether this thread
// completes the record.
static BOOLEAN MPEndIssuingLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record, LONG stoppedAt, PBOOLEAN kickTransmit)
{
    if (stoppedAt < record->NetBufferCount) {
        record->Stopped = 1;
        record->NetBuffersNotSent += (ULONG)(record->NetBufferCount - stoppedAt);
    }
    record->Issuing = 0;
    return MPSendRecordFinishedLocked(adapter, record, kickTransmit);
}

// Main thread, send lock not held, after MPEndIssuingLocked.
static void MPAfterIssuing(PMP_ADAPTER adapter, PMP_SEND_RECORD record, BOOLEAN finished, BOOLEAN kickTransmit,
                           BOOLEAN kickWorker)
{
    if (finished) {
        MPFinishSendRecord(adapter, record, kickTransmit);
    }
    if (kickWorker) {
        MPKickWorker(adapter);
    }
}

// Main thread, send lock not held on entry and held on return, so the transmit pass looks at the next record
// without taking it again. The record's Issuing bias keeps it alive while its writes are handed over; the last
// step clears the bias, records a stop and decides under the send lock whether this thread completes it.
static void MPSendNbl(PMP_ADAPTER adapter, PMP_ISSUE_PASS pass, PMP_SEND_RECORD record)
{
    BOOLEAN kickWorker = FALSE;
    BOOLEAN kickTransmit = FALSE;
    LONG stoppedAt = MPIssueRecordWrites(adapter, pass, record, &kickWorker);
    NdisAcquireSpinLock(&adapter->SendLock);
    BOOLEAN finished = MPEndIssuingLocked(adapter, record, stoppedAt, &kickTransmit);
    if (finished || kickWorker) {
        NdisReleaseSpinLock(&adapter->SendLock);
        MPAfterIssuing(adapter, record, finished, kickTransmit, kickWorker);
        NdisAcquireSpinLock(&adapter->SendLock);
    }
}

// A cached buffer when one is there and the copy fits it, else a new one.
static PMP_SEND_BUFFER MPTakeSendBuffer(PMP_ADAPTER adapter, ULONG wanted)
{
    if (wanted <= MP_SEND_BUFFER_SIZE) {
        PLIST_ENTRY cached = MPTakeFromSendCache(adapter, &adapter->SendBufferCache, &adapter->SendBuffersCached);
        if (cached != NULL) {
            return CONTAINING_RECORD(cached, MP_SEND_BUFFER, Link);
        }
    }
    ULONG capacity = wanted <= MP_SEND_BUFFER_SIZE ? MP_SEND_BUFFER_SIZE : wanted;
    PMP_SEND_BUFFER buffer = (PMP_SEND_BUFFER)ExAllocatePoolWithTag(
        NonPagedPool, FIELD_OFFSET(MP_SEND_BUFFER, Data) + capacity, MP_TAG_SEND_COPY);
    if (buffer != NULL) {
        buffer->Irp = NULL;
        buffer->Capacity = capacity;
        InitializeListHead(&buffer->Link);
    }
    return buffer;
}

static void MPFreeSendBuffer(PMP_SEND_BUFFER buffer)
{
    if (buffer->Irp != NULL) {
        IoFreeIrp(buffer->Irp);
    }
    ExFreePoolWithTag(buffer, MP_TAG_SEND_COPY);
}

void MPReleaseSendBuffer(PMP_ADAPTER adapter, PMP_SEND_BUFFER buffer)
{
    BOOLEAN kept = FALSE;
    if (buffer->Capacity == MP_SEND_BUFFER_SIZE) {
        NdisAcquireSpinLock(&adapter->SendLock);
        kept = MPPutInSendCacheLocked(&adapter->SendBufferCache, &adapter->SendBuffersCached,
                                      MP_SEND_BUFFER_CACHE_DEPTH, &buffer->Link);
        NdisReleaseSpinLock(&adapter->SendLock);
    }
    if (!kept) {
        MPFreeSendBuffer(buffer);
    }
}

void MPFreeSendBuffers(PMP_ADAPTER adapter)
{
    // The records first: their entries' copies join the buffer cache, which is emptied after.
    LIST_ENTRY records;
    LIST_ENTRY buffers;
    InitializeListHead(&records);
    InitializeListHead(&buffers);
    NdisAcquireSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&adapter->SendRecordCache)) {
        InsertTailList(&records, RemoveHeadList(&adapter->SendRecordCache));
    }
    adapter->SendRecordsCached = 0;
    NdisReleaseSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&records)) {
        MPFreeSendRecord(adapter, CONTAINING_RECORD(RemoveHeadList(&records), MP_SEND_RECORD, Link));
    }
    NdisAcquireSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&adapter->SendBufferCache)) {
        InsertTailList(&buffers, RemoveHeadList(&adapter->SendBufferCache));
    }
    adapter->SendBuffersCached = 0;
    NdisReleaseSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&buffers)) {
        MPFreeSendBuffer(CONTAINING_RECORD(RemoveHeadList(&buffers), MP_SEND_BUFFER, Link));
    }
}

// The entry's copy, replaced by one that holds `wanted` bytes (NULL when none was had).
static DECLSPEC_NOINLINE PMP_SEND_BUFFER MPTakeEntryCopy(PMP_ADAPTER adapter, PMP_SEND_ENTRY entry, ULONG wanted)
{
    if (entry->Copy != NULL) {
        MPReleaseSendBuffer(adapter, entry->Copy);
    }
    entry->Copy = MPTakeSendBuffer(adapter, wanted);
    return entry->Copy;
}

// The data of a NET_BUFFER that spans MDLs, `skip` bytes into the first: at most `wanted` bytes into `target`,
// FALSE when an MDL has no system address. *copied is what the chain held.
static DECLSPEC_NOINLINE BOOLEAN MPCopyMdlChain(PUCHAR target, PMDL mdl, ULONG skip, ULONG wanted, PULONG copied)
{
    *copied = 0;
    for (; mdl != NULL && *copied < wanted; mdl = mdl->Next) {
        ULONG count = MmGetMdlByteCount(mdl);
        if (skip >= count) {
            skip -= count;
            continue;
        }
        PUCHAR source = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        if (source == NULL) {
            return FALSE;
        }
        ULONG take = count - skip < wanted - *copied ? count - skip : wanted - *copied;
        RtlCopyMemory(target + *copied, source + skip, take);
        *copied += take;
        skip = 0;
    }
    return TRUE;
}

static FORCEINLINE PMP_SEND_BUFFER MPCopyNetBuffer(PMP_ADAPTER adapter, PMP_SEND_ENTRY entry)
{
    PNET_BUFFER netBuffer = entry->NetBuffer;
    ULONG wanted = NET_BUFFER_DATA_LENGTH(netBuffer);
    PMDL mdl = NET_BUFFER_FIRST_MDL(netBuffer);
    if (wanted == 0 || mdl == NULL) {
        return NULL;
    }
    PMP_SEND_BUFFER copy = entry->Copy;
    if (copy == NULL || wanted > copy->Capacity) {
        copy = MPTakeEntryCopy(adapter, entry, wanted);
        if (copy == NULL) {
            return NULL;
        }
    }
    ULONG skip = NET_BUFFER_DATA_OFFSET(netBuffer);
    ULONG count = MmGetMdlByteCount(mdl);
    if (skip < count && count - skip >= wanted) {
        // The common case: the data lies in the first MDL, one copy.
        PUCHAR source = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        if (source == NULL) {
            return NULL;
        }
        RtlCopyMemory(copy->Data, source + skip, wanted);
        entry->Length = wanted;
        return copy;
    }
    ULONG copied;
    if (!MPCopyMdlChain(copy->Data, mdl, skip, wanted, &copied) || copied == 0) {
        return NULL;
    }
    entry->Length = copied;
    return copy;
}

// Send lock held: a failed write's count, and the record's failure when it is the first.
static DECLSPEC_NOINLINE void MPCountFailedWriteLocked(PMP_SEND_RECORD record, NTSTATUS status)
{
    record->FailedWrites++;
    if (record->FailureStatus == NDIS_STATUS_SUCCESS) {
        record->FailureStatus = status == STATUS_CANCELLED ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_FAILURE;
    }
}

// Send lock held: a completed write's copy that its entry does not keep, parked while a canceller runs (which
// may still hold its IRP), else back to the buffer cache; the caller frees what comes back (an oversized copy,
// or the cache full) once the lock is released.
static DECLSPEC_NOINLINE PMP_SEND_BUFFER MPTakeUnkeptCopyLocked(PMP_ADAPTER adapter, PMP_SEND_ENTRY entry)
{
    PMP_SEND_BUFFER copy = entry->Copy;
    entry->Copy = NULL;
    if (adapter->WriteCancellers > 0) {
        InsertTailList(&adapter->ParkedSendBuffers, &copy->Link);
        return NULL;
    }
    if (copy->Capacity == MP_SEND_BUFFER_SIZE &&
        MPPutInSendCacheLocked(&adapter->SendBufferCache, &adapter->SendBuffersCached, MP_SEND_BUFFER_CACHE_DEPTH,
                               &copy->Link)) {
        return NULL;
    }
    return copy;
}

// Send lock held, a finished record with a failure or a NET_BUFFER not written: its status, and its counts.
static DECLSPEC_NOINLINE NDIS_STATUS MPCountUnwrittenSendLocked(PMP_ADAPTER adapter, PMP_SEND_RECORD record,
                                                                 PBOOLEAN cached)
{
    NDIS_STATUS status = MPSendRecordStatus(record);
    *cached = MPCountSendLocked(adapter, record);
    return status;
}

// The transport's completion context, IRQL <= DISPATCH_LEVEL. A record's first entry keeps its copy with the
// IRP for its next write, unless a canceller runs (which may hold the IRP) or the copy is larger than the
// cached size; another entry's copy goes back to the buffer cache.
NTSTATUS MPWriteComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_SEND_ENTRY entry = (PMP_SEND_ENTRY)context;
    PMP_SEND_RECORD record = entry->Record;
    PMP_ADAPTER adapter = record->Adapter;
    BOOLEAN kickTransmit = FALSE;

    MPEnterDataPath(adapter);
    // One locked step: the write's counts, its copy parked or taken from the entry when it is not kept, and a
    // finished record's counts, which MPFinishSendRecord would take the lock again for.
    NdisAcquireSpinLock(&adapter->SendLock);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        record->BytesWritten += entry->Length;
    } else {
        MPCountFailedWriteLocked(record, irp->IoStatus.Status);
    }
    entry->WriteIrp = NULL;
    record->WritesCompleted++;
    BOOLEAN finished = MPSendRecordFinishedLocked(adapter, record, &kickTransmit);
    PMP_SEND_BUFFER unkept = NULL;
    if (adapter->WriteCancellers > 0 || !MPEntryKeepsCopy(entry, entry->Copy)) {
        unkept = MPTakeUnkeptCopyLocked(adapter, entry);
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PNET_BUFFER_LIST list = NULL;
    BOOLEAN cached = FALSE;
    if (finished) {
        list = record->NetBufferList;
        if (MPSendRecordAllWrittenLocked(record)) {
            cached = MPCountWrittenSendLocked(adapter, record);
        } else {
            status = MPCountUnwrittenSendLocked(adapter, record, &cached);
        }
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    if (unkept != NULL) {
        MPFreeSendBuffer(unkept);
    }
    if (finished) {
        if (kickTransmit) {
            KeSetEvent(&adapter->MainEvents[MpMainEventTransmit], IO_NO_INCREMENT, FALSE);
        }
        MPEndCountedSend(adapter, list, status, MPAtDispatch(), record, cached);
    }
    MPLeaveDataPath(adapter);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Send lock held: the next write in flight not yet asked to cancel, marked as asked.
static PIRP MPNextWriteToCancelLocked(PMP_ADAPTER adapter)
{
    for (PLIST_ENTRY e = adapter->SendsInProgress.Flink; e != &adapter->SendsInProgress; e = e->Flink) {
        PMP_SEND_RECORD record = CONTAINING_RECORD(e, MP_SEND_RECORD, Link);
        for (LONG i = 0; i < record->NetBufferCount; i++) {
            PMP_SEND_ENTRY entry = &record->Entries[i];
            PIRP irp = (PIRP)ReadPointerAcquire((PVOID const volatile*)&entry->WriteIrp);
            if (irp != NULL && !entry->CancelAsked) {
                entry->CancelAsked = 1;
                return irp;
            }
        }
    }
    return NULL;
}

// A pause (and so a sleep or a halt) ends whatever the device holds: its writes are cancelled and their lists
// complete. A write's IRP lives with its buffer, which its completion would reuse or free: while a canceller
// runs, completions park the buffers instead, and the last canceller gives them back.
void MPCancelIssuedWrites(PMP_ADAPTER adapter)
{
    LIST_ENTRY parked;
    InitializeListHead(&parked);
    NdisAcquireSpinLock(&adapter->SendLock);
    adapter->WriteCancellers++;
    for (PIRP irp = MPNextWriteToCancelLocked(adapter); irp != NULL; irp = MPNextWriteToCancelLocked(adapter)) {
        NdisReleaseSpinLock(&adapter->SendLock);
        IoCancelIrp(irp);
        NdisAcquireSpinLock(&adapter->SendLock);
    }
    if (--adapter->WriteCancellers == 0) {
        while (!IsListEmpty(&adapter->ParkedSendBuffers)) {
            InsertTailList(&parked, RemoveHeadList(&adapter->ParkedSendBuffers));
        }
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&parked)) {
        MPReleaseSendBuffer(adapter, CONTAINING_RECORD(RemoveHeadList(&parked), MP_SEND_BUFFER, Link));
    }
}

// Halt, after the transport has completed every write: records still listed complete as aborted. One with
// writes in flight (which the transport promises never to leave) is only marked stopped; its last write
// completes it.
void MPPurgeSends(PMP_ADAPTER adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    NdisAcquireSpinLock(&adapter->SendLock);
    while (!IsListEmpty(&adapter->PendingSends)) {
        InsertTailList(&taken, RemoveHeadList(&adapter->PendingSends));
    }
    for (PLIST_ENTRY e = adapter->SendsInProgress.Flink; e != &adapter->SendsInProgress;) {
        PMP_SEND_RECORD record = CONTAINING_RECORD(e, MP_SEND_RECORD, Link);
        e = e->Flink;
        record->Stopped = 1;
        if (!record->Issuing && record->WritesCompleted == record->WritesIssued) {
            RemoveEntryList(&record->Link);
            InsertTailList(&taken, &record->Link);
        } else {
            MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_ERROR, "purge: send record with writes in flight");
        }
    }
    NdisReleaseSpinLock(&adapter->SendLock);
    MPCompleteSendList(adapter, &taken, NDIS_STATUS_REQUEST_ABORTED);
}
