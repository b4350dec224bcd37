// Receive path: a fixed set of receive items, each posted as a data read while the media is connected,
// indicated to NDIS in its own NET_BUFFER_LIST when the read completes and posted again when NDIS returns it.
#include "mp_adapter.h"

#define MP_IPV4_MIN_HEADER 20
#define MP_IPV6_HEADER 40

// The IP version nibble of a bare IP packet as its frame type and list flags; FALSE for anything else. Only
// the receive completion asks, so it is kept here, where it is inlined.
static BOOLEAN MPClassifyIpPacket(const UCHAR* packet, ULONG length, PUSHORT frameType, PULONG nblFlags)
{
    UCHAR version = length > 0 ? (UCHAR)(packet[0] >> 4) : 0;
    if (version == 4 && length >= MP_IPV4_MIN_HEADER) {
        *frameType = MP_FRAME_TYPE_IPV4;
        *nblFlags = NDIS_NBL_FLAGS_IS_IPV4;
        return TRUE;
    }
    if (version == 6 && length >= MP_IPV6_HEADER) {
        *frameType = MP_FRAME_TYPE_IPV6;
        *nblFlags = NDIS_NBL_FLAGS_IS_IPV6;
        return TRUE;
    }
    return FALSE;
}

static BOOLEAN MPReceiveBlockedLocked(PMP_ADAPTER adapter)
{
    return (BOOLEAN)((ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) != 0 || MPIsPaused(adapter));
}

// A read that failed before HVUSB_CallDevice returned is not posted again in the same worker pass.
static void MPHoldReceivesForThisPass(PMP_ADAPTER adapter)
{
    InterlockedExchange(&adapter->ReceiveRetryPass, ReadNoFence(&adapter->PassesStarted));
}

static BOOLEAN MPReceivesHeldForThisPass(PMP_ADAPTER adapter)
{
    LONG held = ReadNoFence(&adapter->ReceiveRetryPass);
    return (BOOLEAN)(held != 0 && held == ReadNoFence(&adapter->PassesStarted));
}

// An item that got no read request goes back to the free list at once, so halt never waits for it.
static void MPReceiveItemNotPosted(PMP_ADAPTER adapter, PMP_RECEIVE_ITEM item)
{
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    RemoveEntryList(&item->Link);
    InsertTailList(&adapter->FreeItemList, &item->Link);
    InterlockedDecrement(&adapter->ItemsOut);
    InterlockedIncrement(&adapter->FreeItems);
    InterlockedDecrement(&adapter->ReadsInFlight);
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    InterlockedIncrement(&adapter->ReceivePostFailures);
    MPHoldReceivesForThisPass(adapter);
}

// FALSE when no read was handed over, or the transport failed it before the call returned. Inline in the
// repost, which posts one a packet.
static FORCEINLINE BOOLEAN MPPostReceive(PMP_ADAPTER adapter, PMP_RECEIVE_ITEM item)
{
    item->Data = item->DataArea;
    PIRP irp = item->ReadIrp;
    if (irp != NULL) {
        IoReuseIrp(irp, STATUS_SUCCESS);
    } else {
        irp = IoAllocateIrp((CCHAR)(adapter->TransportDevice->StackSize + HVUSB_IO_STACK_EXTRA), FALSE);
        if (irp == NULL) {
            MPReceiveItemNotPosted(adapter, item);
            return FALSE;
        }
        item->ReadIrp = irp;
    }
    irp->MdlAddress = NULL;
    irp->AssociatedIrp.SystemBuffer = item->DataArea;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->Parameters.Read.Length = MP_RECEIVE_DATA_SIZE;
    IoSetCompletionRoutine(irp, MPReceiveComplete, adapter, TRUE, TRUE, TRUE);
    NTSTATUS status = HVUSB_CallDevice(adapter->TransportDevice, irp);
    if (NT_ERROR(status)) {
        MPHoldReceivesForThisPass(adapter);
        return FALSE;
    }
    return TRUE;
}

// Worker thread or NDIS's return context.
BOOLEAN MPRepostReceives(PMP_ADAPTER adapter)
{
    BOOLEAN posted = FALSE;
    if (ReadNoFence((volatile LONG*)&adapter->Disconnected) == 1 || MPReceivesHeldForThisPass(adapter)) {
        return FALSE;
    }
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    while (!IsListEmpty(&adapter->FreeItemList) && !MPReceiveBlockedLocked(adapter)) {
        PMP_RECEIVE_ITEM item = CONTAINING_RECORD(RemoveHeadList(&adapter->FreeItemList), MP_RECEIVE_ITEM, Link);
        InsertTailList(&adapter->InUseItemList, &item->Link);
        InterlockedIncrement(&adapter->ItemsOut);
        InterlockedDecrement(&adapter->FreeItems);
        InterlockedIncrement(&adapter->ReadsInFlight);
        NdisReleaseSpinLock(&adapter->ReceiveLock);
        BOOLEAN handedOver = MPPostReceive(adapter, item);
        NdisAcquireSpinLock(&adapter->ReceiveLock);
        if (!handedOver) {
            break;
        }
        posted = TRUE;
    }
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    return posted;
}

// Caller holds the receive lock.
PMP_RECEIVE_ITEM MPTakeReceiveItem(PMP_ADAPTER adapter, PIRP irp)
{
    for (PLIST_ENTRY e = adapter->InUseItemList.Flink; e != &adapter->InUseItemList; e = e->Flink) {
        PMP_RECEIVE_ITEM item = CONTAINING_RECORD(e, MP_RECEIVE_ITEM, Link);
        if (item->ReadIrp == irp) {
            RemoveEntryList(&item->Link);
            InitializeListHead(&item->Link);
            return item;
        }
    }
    return NULL;
}

typedef enum _MP_RECEIVE_VERDICT { MpReceiveIndicate, MpReceiveError, MpReceiveDrop } MP_RECEIVE_VERDICT;

// Caller holds the receive lock. The length comes from the transport and is trusted only inside the item.
static MP_RECEIVE_VERDICT MPJudgeReceive(PMP_ADAPTER adapter, PMP_RECEIVE_ITEM item, PIRP irp, PUSHORT frameType,
                                         PULONG nblFlags)
{
    ULONG_PTR length = irp->IoStatus.Information;
    *frameType = 0;
    *nblFlags = 0;
    // A warning status is no good read either: its data is not a whole packet.
    if (!NT_SUCCESS(irp->IoStatus.Status) || length == 0 || length > MP_RECEIVE_DATA_SIZE) {
        return MpReceiveError;
    }
    // A packet of an ended connection reaches no protocol.
    if (adapter->PacketFilter == 0 || ReadAcquire(&adapter->Sleeping) != 0 || MPIsPaused(adapter) ||
        ReadAcquire((volatile LONG*)&adapter->Disconnected) == 1) {
        return MpReceiveDrop;
    }
    if (gMp.Ndis620 && adapter->Medium == NdisMediumWirelessWan && adapter->RawIp &&
        !MPClassifyIpPacket(item->DataArea, (ULONG)length, frameType, nblFlags)) {
        return MpReceiveDrop;
    }
    return MpReceiveIndicate;
}

// Caller holds the receive lock.
static void MPReturnItemLocked(PMP_ADAPTER adapter, PMP_RECEIVE_ITEM item)
{
    InsertTailList(&adapter->FreeItemList, &item->Link);
    InterlockedDecrement(&adapter->ItemsOut);
    InterlockedIncrement(&adapter->FreeItems);
}

static void MPPrepareReceiveList(PMP_ADAPTER adapter, PMP_RECEIVE_ITEM item, ULONG length, USHORT frameType,
                                 ULONG nblFlags)
{
    PNET_BUFFER_LIST list = item->NetBufferList;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(list);
    NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_SUCCESS;
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo) = NULL;
    NET_BUFFER_LIST_INFO(list, MediaSpecificInformation) = NULL;
    NET_BUFFER_LIST_INFO(list, NetBufferListFrameType) = (PVOID)(ULONG_PTR)frameType;
    list->NblFlags = nblFlags;
    list->SourceHandle = adapter->AdapterHandle;
    NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0] = item;
    NET_BUFFER_DATA_LENGTH(nb) = length;
    NET_BUFFER_DATA_OFFSET(nb) = 0;
    nb->CurrentMdl = item->Mdl;
    nb->MdlChain = item->Mdl;
    nb->CurrentMdlOffset = 0;
    NET_BUFFER_NEXT_NB(nb) = NULL;
    item->Mdl->ByteCount = length;
    item->Mdl->Next = NULL;
}

// The transport's completion context, IRQL <= DISPATCH_LEVEL. The IRP stays with its item. Items
// indicated is counted before the pause is looked at, so that a pause either waits for this list or
// this list sees the pause and is dropped.
static void MPReceiveCompleteCounted(PMP_ADAPTER adapter, PIRP irp)
{
    USHORT frameType;
    ULONG nblFlags;

    NdisAcquireSpinLock(&adapter->ReceiveLock);
    PMP_RECEIVE_ITEM item = MPTakeReceiveItem(adapter, irp);
    if (item == NULL) {
        NdisReleaseSpinLock(&adapter->ReceiveLock);
        return;
    }
    InterlockedDecrement(&adapter->ReadsInFlight);
    InterlockedIncrement(&adapter->ItemsIndicated);
    MP_RECEIVE_VERDICT verdict = MPJudgeReceive(adapter, item, irp, &frameType, &nblFlags);
    if (verdict != MpReceiveIndicate) {
        InterlockedDecrement(&adapter->ItemsIndicated);
        MPReturnItemLocked(adapter, item);
        if (verdict == MpReceiveError) {
            adapter->ReceiveErrors++;
        } else {
            adapter->ReceivesDropped++;
        }
        NdisReleaseSpinLock(&adapter->ReceiveLock);
        MPCompletePauseIfIdle(adapter);
        return;
    }
    ULONG length = (ULONG)irp->IoStatus.Information;
    adapter->FramesReceived++;
    adapter->BytesReceived += length;
    NdisReleaseSpinLock(&adapter->ReceiveLock);

    MPPrepareReceiveList(adapter, item, length, frameType, nblFlags);
    if (adapter->RawIp && adapter->Medium == NdisMedium802_3 && MPTraces(adapter, MP_TRACE_DATA, MP_LEVEL_VERBOSE)) {
        MPDumpBuffer(item->DataArea, length < 64 ? length : 64, length, "IPO: IN-DATA", adapter, MP_TRACE_DATA,
                     MP_LEVEL_VERBOSE);
    }
    NdisMIndicateReceiveNetBufferLists(adapter->AdapterHandle, item->NetBufferList, 0, 1,
                                       KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0);
}

NTSTATUS MPReceiveComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    MPEnterDataPath(adapter);
    MPReceiveCompleteCounted(adapter, irp);
    MPLeaveDataPath(adapter);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The item a returned list belongs to, or null for a list that is not one of this adapter's.
static PMP_RECEIVE_ITEM MPItemOfList(PMP_ADAPTER adapter, PNET_BUFFER_LIST list)
{
    PMP_RECEIVE_ITEM item = (PMP_RECEIVE_ITEM)NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0];
    PMP_RECEIVE_ITEM first = adapter->ReceiveItems;
    if (item == NULL || first == NULL || item < first || item >= first + adapter->MPMaxDataReceives ||
        item->NetBufferList != list) {
        return NULL;
    }
    return item;
}

// NDIS's context, IRQL <= DISPATCH_LEVEL. A list that is not one of ours is skipped without stranding the
// rest of the chain; the items stay counted as indicated until the repost is done.
void MPReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    PNET_BUFFER_LIST next;
    LONG returned = 0;
    MPEnterDataPath(adapter);
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    for (PNET_BUFFER_LIST list = lists; list != NULL; list = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(list);
        PMP_RECEIVE_ITEM item = MPItemOfList(adapter, list);
        if (item == NULL) {
            MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_ERROR, "return of a list that is not ours: %p", (void*)list);
            continue;
        }
        NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
        MPReturnItemLocked(adapter, item);
        returned++;
    }
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    MPRepostReceives(adapter);
    InterlockedAdd(&adapter->ItemsIndicated, -returned);
    MPCompletePauseIfIdle(adapter);
    MPLeaveDataPath(adapter);
}
