// The adapter context: allocation, initialisation with its resource pools, attributes, halt and release.
#include "mp_adapter.h"
#include "oids.h"

// Builds and tears down the per-adapter state of an NDIS miniport. MPInitializeEx allocates a
// zeroed context, MPPrepareAdapter fills it and creates the pools and the transport, and
// MPStartAdapter publishes it, starts the threads and brings up HCP. A failure before the
// transport exists unwinds through MPReleaseAdapter; a later one runs the full MPHaltEx, and both
// end in MPFreeAdapter. BusyCount with IdleEvent and the remove lock hold back the release while
// others still use the context. Adapter list and instance table are shared by all adapters and
// guarded by gMp.AdapterLock.
#define MP_STRIDE(n) (((n) + 7u) & ~7u)

// Binds each timer to its routine by position: entry i of the table serves adapter->Timers[i], so
// a new timer index needs its routine at the same place. The routines get the adapter as context,
// which is why it must outlive them.
static void MPInitTimers(PMP_ADAPTER adapter)
{
    static const PNDIS_TIMER_FUNCTION kRoutines[MpTimerCount] = {
        MPReconfigTimer, MPSignalPollTimer, MPSmsSetupTimer, MPRegisterGuardTimer};
    for (ULONG i = 0; i < MpTimerCount; i++) {
        NdisInitializeTimer(&adapter->Timers[i], kRoutines[i], adapter);
    }
    adapter->ConnectDelayArmed = 0;
}

// The events are notification events, so one that is set stays signalled, and releases every
// waiter, until someone clears it explicitly.
static void MPInitThread(MP_THREAD* thread)
{
    KeInitializeEvent(&thread->Started, NotificationEvent, FALSE);
    KeInitializeEvent(&thread->Stopped, NotificationEvent, FALSE);
    KeInitializeEvent(&thread->Stop, NotificationEvent, FALSE);
    KeInitializeEvent(&thread->StopDone, NotificationEvent, FALSE);
}

static void MPInitEvents(PMP_ADAPTER adapter)
{
    NdisInitializeEvent(&adapter->IdleEvent);
    for (ULONG i = 0; i < MpCtlEventCount; i++) {
        KeInitializeEvent(&adapter->CtlEvents[i], NotificationEvent, FALSE);
    }
    KeInitializeEvent(&adapter->TimerDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&adapter->SettingsEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&adapter->PnpDoneEvent, NotificationEvent, FALSE);
    MPInitThread(&adapter->Main);
    MPInitThread(&adapter->Worker);
    for (ULONG i = 0; i < MpMainEventCount; i++) {
        KeInitializeEvent(&adapter->MainEvents[i], NotificationEvent, FALSE);
        // The wait array holds pointers into the adapter itself, so the context must not be moved
        // or copied once this has run.
        adapter->MainWaitArray[i] = &adapter->MainEvents[i];
    }
    // Set after the loop, so that this entry refers to the thread's own Stop event whatever the
    // loop stored there.
    adapter->MainWaitArray[MpMainEventStop] = &adapter->Main.Stop;
    KeInitializeEvent(&adapter->WorkerKick, NotificationEvent, FALSE);
    KeInitializeEvent(&adapter->WorkerPassDone, NotificationEvent, FALSE);
    // The position in this array is the index a wait reports: 0 for stop, 1 for a kick. Code that
    // waits on it depends on this order.
    adapter->WorkerWaitArray[0] = &adapter->Worker.Stop;
    adapter->WorkerWaitArray[1] = &adapter->WorkerKick;
}

// Makes every list head valid and empty before anything can insert or test. Zeroed memory is not
// an empty list: IsListEmpty compares the head's Flink with the head's own address, so a head left
// at zero would look filled and lead to a null entry.
static void MPInitLists(PMP_ADAPTER adapter)
{
    PLIST_ENTRY lists[] = {&adapter->PendingSends, &adapter->SendsInProgress, &adapter->SendBufferCache,
                           &adapter->SendRecordCache, &adapter->ParkedSendBuffers, &adapter->PendingOids,
                           &adapter->FreeItemList, &adapter->InUseItemList, &adapter->FreeReadBuffers,
                           &adapter->PostedReadBuffers, &adapter->FilledReadBuffers, &adapter->OutgoingQueue,
                           &adapter->FreeSlots, &adapter->SentSlots, &adapter->AwaitingSlots,
                           &adapter->PendingControlRequests, &adapter->AdapterLink};
    for (ULONG i = 0; i < RTL_NUMBER_OF(lists); i++) {
        InitializeListHead(lists[i]);
    }
    // MPFreeLocks holds the same set of locks; a lock added here has to be added there too.
    PNDIS_SPIN_LOCK locks[] = {&adapter->SendLock, &adapter->ReceiveLock, &adapter->ReadLock, &adapter->QueueLock,
                               &adapter->SlotLock, &adapter->ControlLock, &adapter->PnpLock};
    for (ULONG i = 0; i < RTL_NUMBER_OF(locks); i++) {
        NdisAllocateSpinLock(locks[i]);
    }
}

// Returns a context with lists, timers, events and locks ready, so that MPFreeAdapter can run on
// it however early the initialisation fails. On failure *out stays NULL and nothing is left
// allocated.
NDIS_STATUS MPAllocateAdapter(PMP_ADAPTER* out)
{
    *out = NULL;
    PMP_ADAPTER adapter = (PMP_ADAPTER)ExAllocatePoolWithTag(NonPagedPool, sizeof(MP_ADAPTER), MP_TAG_ADAPTER);
    if (adapter == NULL) {
        return NDIS_STATUS_FAILURE;
    }
    RtlZeroMemory(adapter, sizeof(*adapter));
    IoInitializeRemoveLock(&adapter->RemoveLockStorage, 0, 0, 0);
    adapter->RemoveLock = &adapter->RemoveLockStorage;
    // This hold stands for the adapter's own lifetime. MPFreeAdapter gives it back with the same
    // NULL tag in IoReleaseRemoveLockAndWait, which then waits for all other holders.
    if (!NT_SUCCESS(IoAcquireRemoveLock(adapter->RemoveLock, NULL))) {
        ExFreePoolWithTag(adapter, MP_TAG_ADAPTER);
        return NDIS_STATUS_FAILURE;
    }
    // Zero is a valid index in the instance table, so the zeroed memory cannot mean "none".
    // Without these markers, an initialisation that fails early would make MPAssignInstanceSlots
    // give back entry 0, which another adapter may own.
    adapter->HcpInstanceId = MP_NO_INSTANCE;
    adapter->SecondInstanceSlot = MP_NO_INSTANCE;
    adapter->LinkId = MP_NO_LINK_ID;
    adapter->RegisterMode = 1;
    adapter->Medium = NdisMedium802_3;
    adapter->LinkRate0 = -1;
    adapter->LinkRate1 = -1;
    adapter->Disconnected = 1;
    adapter->DevicePowerState = 1;
    MPInitLists(adapter);
    MPInitTimers(adapter);
    MPInitEvents(adapter);
    *out = adapter;
    return NDIS_STATUS_SUCCESS;
}

// Bytes of data area behind each read buffer header: with MPCtrlReceiveSize at 4096 this gives
// 4104. The stride is built on it, so allocation and addressing agree on the size.
ULONG MPReadBufferSize(PMP_ADAPTER adapter) { return adapter->MPCtrlReceiveSize + 8; }

static SIZE_T MPReadBufferStride(PMP_ADAPTER adapter)
{
    // Rounds header plus data up to a multiple of 8, so that every header in the array stays
    // 8-byte aligned relative to the start: 4141 becomes 4144, while 4144 stays as it is.
    return MP_STRIDE(sizeof(MP_HCP_READ_BUFFER) + MPReadBufferSize(adapter));
}

// Computes the address from the current MPCtrlReceiveSize, which therefore must not change while
// the array exists. The index is not checked: the caller keeps it below MPMaxCtrlReceives.
PMP_HCP_READ_BUFFER MPReadBufferAt(PMP_ADAPTER adapter, ULONG index)
{
    return (PMP_HCP_READ_BUFFER)(adapter->ReadBufferArray + index * MPReadBufferStride(adapter));
}

// One request slot is its header followed directly by MPCtrlSendSize bytes, rounded up to 8. As
// with the read buffers, the size must stay fixed for as long as SlotArray exists.
static SIZE_T MPSlotStride(PMP_ADAPTER adapter) { return MP_STRIDE(sizeof(MP_REQUEST_SLOT) + adapter->MPCtrlSendSize); }

// Builds a six-byte address from the vendor prefix, two zero bytes and the low byte of a
// driver-wide counter. Permanent and current address start out equal. MPSetGeneralAttributes later
// reports both to NDIS, so this has to run first.
NDIS_STATUS MPInitMacAddress(PMP_ADAPTER adapter)
{
    NDIS_HANDLE configuration = NULL;
    NDIS_CONFIGURATION_OBJECT object;

    if (gMp.Ndis6) {
        RtlZeroMemory(&object, sizeof(object));
        object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
        object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
        object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
        object.NdisHandle = adapter->AdapterHandle;
        if (NdisOpenConfigurationEx(&object, &configuration) != NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_FAILURE;
        }
    }
    // One interlocked result per adapter: two adapters initialising at once never share a byte.
    UCHAR last = (UCHAR)(InterlockedIncrement(&gMp.MacCounter) - 1);
    const UCHAR address[6] = {MP_VENDOR_PREFIX0, MP_VENDOR_PREFIX1, MP_VENDOR_PREFIX2, 0x00, 0x00, last};
    RtlCopyMemory(adapter->PermanentAddress, address, sizeof(address));
    RtlCopyMemory(adapter->CurrentAddress, address, sizeof(address));
    if (configuration != NULL) {
        NdisCloseConfiguration(configuration);
    }
    return NDIS_STATUS_SUCCESS;
}

// Takes up to two entries of the driver-wide table, or gives back those the adapter holds. With
// entries 0 and 2 in use, taking yields 1 for HcpInstanceId and 3 for SecondInstanceSlot. The lock
// covers the whole search, so two adapters cannot claim the same entry.
NTSTATUS MPAssignInstanceSlots(PMP_ADAPTER adapter, BOOLEAN take)
{
    NTSTATUS status = STATUS_SUCCESS;
    NdisAcquireSpinLock(&gMp.AdapterLock);
    if (take) {
        ULONG found = 0;
        for (ULONG i = 0; i < 256 && found < 2; i++) {
            if (gMp.InstanceTable[i] == 0) {
                gMp.InstanceTable[i] = 1;
                if (found == 0) {
                    adapter->HcpInstanceId = (USHORT)i;
                } else {
                    adapter->SecondInstanceSlot = (USHORT)i;
                }
                found++;
            }
        }
        // One entry is enough: if only one was free, SecondInstanceSlot keeps MP_NO_INSTANCE and
        // the call still succeeds.
        status = found > 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    } else {
        USHORT* slots[] = {&adapter->HcpInstanceId, &adapter->SecondInstanceSlot};
        for (ULONG i = 0; i < 2; i++) {
            // The range check keeps the index inside the 256-entry table, and resetting the field
            // afterwards stops a second release from freeing an entry that has since gone to
            // another adapter.
            if (*slots[i] < 256) {
                gMp.InstanceTable[*slots[i]] = 0;
                *slots[i] = MP_NO_INSTANCE;
            }
        }
    }
    NdisReleaseSpinLock(&gMp.AdapterLock);
    return status;
}

// Prepares one receive item: an MDL over the item's own data area, and a net buffer list that
// describes it. An item goes on the free list only when complete; on failure its pointers are NULL
// again, so that MPFreeReceivePool can skip them.
static BOOLEAN MPBuildReceiveItem(PMP_ADAPTER adapter, ULONG index)
{
    PMP_RECEIVE_ITEM item = &adapter->ReceiveItems[index];
    item->Data = item->DataArea;
    item->Mdl = NdisAllocateMdl(adapter->AdapterHandle, item->DataArea, MP_RECEIVE_DATA_SIZE);
    if (item->Mdl == NULL) {
        return FALSE;
    }
    item->Mdl->Next = NULL;
    item->NetBufferList =
        NdisAllocateNetBufferAndNetBufferList(adapter->NblPool, 0, 0, item->Mdl, 0, MP_RECEIVE_DATA_SIZE);
    if (item->NetBufferList == NULL) {
        NdisFreeMdl(item->Mdl);
        // Cleared because MPFreeReceivePool frees every MDL pointer that is not NULL; a stale one
        // would be freed twice.
        item->Mdl = NULL;
        return FALSE;
    }
    // The net buffer was allocated over the full data area; its length starts at 0 because the
    // item holds no received data yet.
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(item->NetBufferList)) = 0;
    // Back pointer from the list to its item, for code that is handed only the NET_BUFFER_LIST.
    NET_BUFFER_LIST_MINIPORT_RESERVED(item->NetBufferList)[0] = item;
    item->NetBufferList->SourceHandle = adapter->AdapterHandle;
    item->ReadIrp = NULL;
    item->Index = index;
    // FreeItems counts the entries of FreeItemList, so each insertion needs its increment and each
    // removal its decrement, as in MPFreeAdapter.
    InterlockedIncrement(&adapter->FreeItems);
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    InsertTailList(&adapter->FreeItemList, &item->Link);
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    return TRUE;
}

// Creates the list pool first, because each item allocates from it. A pool that can be filled only
// in part is accepted; just a failure of the very first item fails the call.
NDIS_STATUS MPAllocateReceivePool(PMP_ADAPTER adapter)
{
    NET_BUFFER_LIST_POOL_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    parameters.ProtocolId = 0;
    // Every list comes with one NET_BUFFER built in, which is what lets MPBuildReceiveItem
    // allocate both in a single call.
    parameters.fAllocateNetBuffer = TRUE;
    parameters.ContextSize = 0;
    parameters.PoolTag = MP_TAG_ADAPTER;
    parameters.DataSize = 0;

    adapter->NblPool = NdisAllocateNetBufferListPool(adapter->AdapterHandle, &parameters);
    if (adapter->NblPool == NULL) {
        return NDIS_STATUS_FAILURE;
    }
    SIZE_T bytes = sizeof(MP_RECEIVE_ITEM) * adapter->MPMaxDataReceives;
    adapter->ReceiveItems = (PMP_RECEIVE_ITEM)ExAllocatePoolWithTag(NonPagedPool, bytes, MP_TAG_ADAPTER);
    if (adapter->ReceiveItems == NULL) {
        NdisFreeNetBufferListPool(adapter->NblPool);
        adapter->NblPool = NULL;
        return NDIS_STATUS_FAILURE;
    }
    // The zeroing matters for the release: MPFreeReceivePool walks the items and tells by NULL
    // pointers which parts were never built.
    RtlZeroMemory(adapter->ReceiveItems, bytes);
    for (ULONG i = 0; i < adapter->MPMaxDataReceives; i++) {
        if (!MPBuildReceiveItem(adapter, i)) {
            if (i == 0) {
                MPFreeReceivePool(adapter);
                return NDIS_STATUS_FAILURE;
            }
            // Lowers the count to the items that exist. If 64 were asked for and item 40 fails,
            // items 0 to 39 are in use and the count becomes 40, which also bounds the later
            // release.
            adapter->MPMaxDataReceives = i;
            break;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// Works on a pool in any state of completion and may run twice, since it tests each pointer and
// clears both pool pointers. No item may be in use or still linked in a list that is walked
// afterwards: the links live in the memory freed here.
void MPFreeReceivePool(PMP_ADAPTER adapter)
{
    if (adapter->ReceiveItems != NULL) {
        for (ULONG i = 0; i < adapter->MPMaxDataReceives; i++) {
            PMP_RECEIVE_ITEM item = &adapter->ReceiveItems[i];
            if (item->NetBufferList != NULL) {
                // The net buffer list goes before the MDL it refers to, and the pool goes last,
                // because NDIS expects all lists of a pool to be freed before the pool itself.
                NdisFreeNetBufferList(item->NetBufferList);
            }
            if (item->Mdl != NULL) {
                NdisFreeMdl(item->Mdl);
            }
            if (item->ReadIrp != NULL) {
                IoFreeIrp(item->ReadIrp);
            }
        }
        ExFreePoolWithTag(adapter->ReceiveItems, MP_TAG_ADAPTER);
        adapter->ReceiveItems = NULL;
    }
    if (adapter->NblPool != NULL) {
        NdisFreeNetBufferListPool(adapter->NblPool);
        adapter->NblPool = NULL;
    }
}

// Carves one nonpaged block into MPMaxCtrlReceives buffers and queues them all as free. Buffers
// are not allocated singly, so they are also released only together, in MPFreeAdapter.
static NDIS_STATUS MPAllocateReadBuffers(PMP_ADAPTER adapter)
{
    SIZE_T bytes = MPReadBufferStride(adapter) * adapter->MPMaxCtrlReceives;
    adapter->ReadBufferArray = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, bytes, MP_TAG_ADAPTER);
    if (adapter->ReadBufferArray == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(adapter->ReadBufferArray, bytes);
    for (ULONG i = 0; i < adapter->MPMaxCtrlReceives; i++) {
        PMP_HCP_READ_BUFFER buffer = MPReadBufferAt(adapter, i);
        buffer->Adapter = adapter;
        // The data area begins right behind the header; this is the room that MPReadBufferSize
        // adds to the stride.
        buffer->Data = (PUCHAR)(buffer + 1);
        NdisAcquireSpinLock(&adapter->ReadLock);
        InsertTailList(&adapter->FreeReadBuffers, &buffer->Link);
        NdisReleaseSpinLock(&adapter->ReadLock);
    }
    return NDIS_STATUS_SUCCESS;
}

// Same layout as the read buffers: one block, cut at MPSlotStride, with every slot starting on
// FreeSlots. Each slot also heads a list of its own, which must be made empty before the slot can
// be used.
static NDIS_STATUS MPAllocateSlots(PMP_ADAPTER adapter)
{
    SIZE_T bytes = MPSlotStride(adapter) * adapter->MPMaxCtrlSends;
    adapter->SlotArray = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, bytes, MP_TAG_ADAPTER);
    if (adapter->SlotArray == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(adapter->SlotArray, bytes);
    for (ULONG i = 0; i < adapter->MPMaxCtrlSends; i++) {
        PMP_REQUEST_SLOT slot = (PMP_REQUEST_SLOT)(adapter->SlotArray + i * MPSlotStride(adapter));
        InitializeListHead(&slot->RequestBlocks);
        NdisAcquireSpinLock(&adapter->SlotLock);
        InsertTailList(&adapter->FreeSlots, &slot->Link);
        NdisReleaseSpinLock(&adapter->SlotLock);
    }
    return NDIS_STATUS_SUCCESS;
}

// Stops at the first failure without undoing the earlier steps. The caller has to pass the adapter
// to MPFreeAdapter, which frees whichever of the three pools exist.
NDIS_STATUS MPAllocateResources(PMP_ADAPTER adapter)
{
    NDIS_STATUS status = MPAllocateReceivePool(adapter);
    if (status == NDIS_STATUS_SUCCESS) {
        status = MPAllocateReadBuffers(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = MPAllocateSlots(adapter);
    }
    return status;
}

void MPAddToAdapterList(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&gMp.AdapterLock);
    InsertTailList(&gMp.Adapters, &adapter->AdapterLink);
    NdisReleaseSpinLock(&gMp.AdapterLock);
}

void MPRemoveFromAdapterList(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&gMp.AdapterLock);
    RemoveEntryList(&adapter->AdapterLink);
    // Points the link back at itself, so that removing an adapter that is not on the list, or
    // removing it twice, leaves the list intact.
    InitializeListHead(&adapter->AdapterLink);
    NdisReleaseSpinLock(&gMp.AdapterLock);
}

// Does nothing unless the driver runs with the NDIS 6 interface, so callers need no check of their
// own. The buffer is passed on by pointer and must stay valid throughout the call.
void MPIndicateStatus(NDIS_HANDLE adapterHandle, NDIS_STATUS code, PVOID buffer, ULONG length)
{
    NDIS_STATUS_INDICATION indication;
    if (!gMp.Ndis6) {
        return;
    }
    RtlZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = adapterHandle;
    indication.PortNumber = 0;
    indication.DestinationHandle = NULL;
    indication.RequestId = 0;
    indication.StatusCode = code;
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = length;
    NdisMIndicateStatusEx(adapterHandle, &indication);
}

void MPIndicateLinkDown(PMP_ADAPTER adapter)
{
    NDIS_LINK_STATE state;
    RtlZeroMemory(&state, sizeof(state));
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    state.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    state.MediaConnectState = MediaConnectStateDisconnected;
    state.MediaDuplexState = MediaDuplexStateUnknown;
    state.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    state.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    state.PauseFunctions = NdisPauseFunctionsUnknown;
    state.AutoNegotiationFlags = 0;
    // Both state fields are written with release semantics before the indication goes out, so that
    // code reacting to it already finds the adapter marked as disconnected.
    WriteRelease((volatile LONG*)&adapter->Disconnected, 1);
    WriteRelease((volatile LONG*)&adapter->ConnectState, 2);
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_LINK_STATE, &state, sizeof(state));
}

// Hands NDIS the adapter pointer that it passes back as the context of later miniport calls such
// as MPHaltEx. NDIS requires these attributes before the general ones.
static NDIS_STATUS MPSetRegistrationAttributes(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    // The attributes structure is a union; the header written through this pointer tells NDIS
    // which member is filled in.
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* registration = &attributes.RegistrationAttributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    registration->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    registration->Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    registration->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    registration->MiniportAdapterContext = adapter;
    registration->AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK |
                                   NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND;
    registration->CheckForHangTimeInSeconds = 2;
    registration->InterfaceType = NdisInterfacePci;
    return NdisMSetMiniportAttributes(adapterHandle, &attributes);
}

// Describes the adapter to NDIS and stores medium, packet filter and interface type in the context
// as well, so that both sides start from the same values. RawIp and the two addresses must be
// settled before the call.
NDIS_STATUS MPSetGeneralAttributes(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* general = &attributes.GeneralAttributes;
    // The wireless WAN medium needs both NDIS 6.20 and raw IP. On 6.20 without raw IP the adapter
    // reports 802.3 as its medium, yet still a wireless WAN physical medium and interface type.
    BOOLEAN wwanMedium = (BOOLEAN)(gMp.Ndis620 && adapter->RawIp);

    RtlZeroMemory(&attributes, sizeof(attributes));
    general->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    // Revision and size have to match each other and the running NDIS, so both are chosen by the
    // same flag.
    general->Header.Revision = gMp.Ndis620 ? NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                           : NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    general->Header.Size = gMp.Ndis620 ? NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2
                                       : NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    general->MediaType = wwanMedium ? NdisMediumWirelessWan : NdisMedium802_3;
    adapter->Medium = general->MediaType;
    general->PhysicalMediumType = gMp.Ndis620 ? NdisPhysicalMediumWirelessWan : NdisPhysicalMediumUnspecified;
    general->MtuSize = 1500;
    // NDIS link speeds are in bits per second, so this is 400 Mbit/s.
    general->MaxXmitLinkSpeed = 400000000;
    general->MaxRcvLinkSpeed = 400000000;
    general->XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    general->RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    general->MediaConnectState = MediaConnectStateUnknown;
    general->MediaDuplexState = MediaDuplexStateUnknown;
    general->LookaheadSize = 1500;
    general->MacOptions = wwanMedium ? 0 : 0x24D;
    general->SupportedPacketFilters = 0x2F;
    adapter->PacketFilter = 0x2F;
    general->MaxMulticastListSize = 32;
    general->MacAddressLength = 6;
    RtlCopyMemory(general->PermanentMacAddress, adapter->PermanentAddress, 6);
    RtlCopyMemory(general->CurrentMacAddress, adapter->CurrentAddress, 6);
    general->AccessType = wwanMedium ? NET_IF_ACCESS_POINT_TO_POINT : NET_IF_ACCESS_BROADCAST;
    general->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    general->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    general->IfType = gMp.Ndis620 ? IF_TYPE_WWANPP : IF_TYPE_ETHERNET_CSMACD;
    adapter->InterfaceType = general->IfType;
    general->IfConnectorPresent = TRUE;
    general->SupportedStatistics = 0x0838000C;
    general->SupportedPauseFunctions = NdisPauseFunctionsUnsupported;
    general->SupportedOidList = (PNDIS_OID)gSupportedOids;
    general->SupportedOidListLength = gMp.SupportedOidListSize;
    return NdisMSetMiniportAttributes(adapterHandle, &attributes);
}

// Release of an adapter whose transport does not exist yet.
static NDIS_STATUS MPReleaseAdapter(PMP_ADAPTER adapter, NDIS_STATUS status)
{
    // Gives back the count that MPPrepareAdapter set as its first step; it falls from 1 to 0 here,
    // which sets IdleEvent.
    if (InterlockedDecrement(&adapter->BusyCount) == 0) {
        NdisSetEvent(&adapter->IdleEvent);
    }
    MPFreeAdapter(adapter);
    return status;
}

static NDIS_STATUS MPPrepareAdapter(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter,
                                    PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    NDIS_STATUS status;
    // Set before anything can fail, because MPReleaseAdapter decrements it on every error path of
    // this function.
    adapter->BusyCount = 1;
    adapter->InstanceNumber = (ULONG)InterlockedIncrement(&gMp.AdapterCounter);
    // The number is padded to four digits: instance 7 is named hnet0007. The name is also passed
    // to the transport device.
    RtlStringCbPrintfA(adapter->Name, sizeof(adapter->Name), "hnet%04d", adapter->InstanceNumber);
    adapter->AdapterHandle = adapterHandle;
    NdisMGetDeviceProperty(adapterHandle, &adapter->Pdo, &adapter->Fdo, &adapter->NextLowerDevice, NULL, NULL);

    status = MPInitMacAddress(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (MPReadParameters(adapterHandle, adapter) != NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_FAILURE;
    }
    MPReadMbOffSetting(adapter);
    if (parameters != NULL) {
        adapter->InterfaceLuid = parameters->NetLuid;
    }
    // The pool sizes and counts in the context must be final here, since strides and loops are
    // computed from them again until the release.
    status = MPAllocateResources(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = MPSetRegistrationAttributes(adapterHandle, adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = MPAssignInstanceSlots(adapter, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    adapter->RemoveSent = 0;
    // Kept as the last step, so that a failure in this function never leaves a transport device
    // behind for MPReleaseAdapter.
    adapter->TransportDevice = HVUSB_CreateDevice(adapter, gMp.DriverObject, adapter->Pdo, adapter->Fdo,
                                                  adapter->NextLowerDevice, 0, adapter->Name);
    return adapter->TransportDevice != NULL ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Steps after the transport exists: any failure from here runs the whole halt.
static NDIS_STATUS MPStartAdapter(PMP_ADAPTER adapter)
{
    LARGE_INTEGER timeout;
    NTSTATUS status;

    // Mapping and list entry come before the first step that can fail, because the halt that
    // follows a failure removes both without asking.
    HVUSB_AddAdapterMapping(adapter->Fdo, adapter);
    MPAddToAdapterList(adapter);
    MPIOCCreateControlDevice(adapter);
    MPIndicateLinkDown(adapter);

    status = MPStartMainThread(adapter);
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "main thread not started: 0x%08X", status);
        return status;
    }
    // Cleared before the worker is kicked. Clearing it afterwards could wipe out a signal the
    // worker had already given, and the wait would run into its timeout.
    KeClearEvent(&adapter->CtlEvents[MpCtlEventReadsPosted]);
    MPKickWorker(adapter);
    // A negative value means a relative time in units of 100 ns, so one millisecond is 10000
    // units.
    timeout.QuadPart = -(LONGLONG)MP_READS_POSTED_TIMEOUT_MS * 10000;
    status = KeWaitForSingleObject(&adapter->CtlEvents[MpCtlEventReadsPosted], Executive, KernelMode, FALSE,
                                   &timeout);
    KeClearEvent(&adapter->CtlEvents[MpCtlEventReadsPosted]);
    // Compared with STATUS_SUCCESS on purpose: STATUS_TIMEOUT counts as a success for NT_SUCCESS
    // and would let the start go on without posted reads.
    if (status != STATUS_SUCCESS) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "control reads never posted");
        return NDIS_STATUS_FAILURE;
    }
    // HCP requests need their answers read, so this comes only after the control reads are known
    // to be posted. It returns FALSE only if the device has gone.
    if (!MPInitializeHcp(adapter)) {
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MPInitializeEx(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext,
                           PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    PAGED_CODE();
    PMP_ADAPTER adapter = NULL;
    NDIS_STATUS status = MPAllocateAdapter(&adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = MPPrepareAdapter(adapterHandle, adapter, parameters);
    if (status != NDIS_STATUS_SUCCESS) {
        return MPReleaseAdapter(adapter, status);
    }
    status = MPStartAdapter(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        // The halt frees the adapter, so only the local status may be used after this line.
        MPHaltOnInitFailure(adapter);
        return status;
    }
    InterlockedOr(&adapter->Flags, MP_FLAG_INITIALISED);
    MPSetGeneralAttributes(adapterHandle, adapter);
    return NDIS_STATUS_SUCCESS;
}

void MPHaltOnInitFailure(PMP_ADAPTER adapter) { MPHaltEx(adapter, NdisHaltDeviceDisabled); }

static void MPReleaseUserEvents(PMP_ADAPTER adapter)
{
    // Limits the count to the size of the arrays before it is used as a loop bound.
    ULONG count = adapter->UserEventCount < MP_MAX_USER_EVENTS ? adapter->UserEventCount : MP_MAX_USER_EVENTS;
    for (ULONG i = 0; i < count; i++) {
        if (adapter->UserEvents[i] != NULL) {
            // Signalled before the reference is dropped, so that a thread still waiting on the
            // event wakes up rather than waiting for an adapter that is gone.
            KeSetEvent(adapter->UserEvents[i], IO_NO_INCREMENT, FALSE);
            ObDereferenceObject(adapter->UserEvents[i]);
            adapter->UserEvents[i] = NULL;
        }
        if (adapter->UserEventHandles[i] != NULL) {
            ZwClose(adapter->UserEventHandles[i]);
            adapter->UserEventHandles[i] = NULL;
        }
    }
    adapter->UserEventCount = 0;
}

// Looks every 50 microseconds at first, then every 10 ms, for at most MP_HALT_RECEIVE_DRAIN_MS; a read
// that never completes is traced and left to the purge.
static void MPWaitReceivesDrained(PMP_ADAPTER adapter)
{
    LARGE_INTEGER start, now;
    KeQuerySystemTime(&start);
    for (ULONG looks = 0;; looks++) {
        // The list is tested under its lock, but the lock is dropped before sleeping, so that
        // completions can take items off the list in the meantime.
        NdisAcquireSpinLock(&adapter->ReceiveLock);
        BOOLEAN empty = IsListEmpty(&adapter->InUseItemList);
        NdisReleaseSpinLock(&adapter->ReceiveLock);
        if (empty) {
            return;
        }
        KeQuerySystemTime(&now);
        if (now.QuadPart - start.QuadPart >= (LONGLONG)MP_HALT_RECEIVE_DRAIN_MS * 10000) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "halt: receive reads still in use");
            return;
        }
        // NdisMSleep takes microseconds. The first 100 looks cover at least 5 ms in short steps,
        // which lets a quick drain finish without a full 10 ms pause.
        NdisMSleep(looks < 100 ? 50 : 10000);
    }
}

static void MPWaitQueuesIdle(PMP_ADAPTER adapter)
{
    for (ULONG polls = 0; !MPQueuesIdle(adapter, "MPHalt"); polls++) {
        if (polls >= MP_HALT_IDLE_POLLS) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "halt: queues never went idle");
            return;
        }
        // One second per poll, so the limit amounts to about MP_HALT_IDLE_POLLS seconds before the
        // halt goes on regardless.
        NdisMSleep(1000000);
    }
}

// The order is to stop new work, stop the threads, close the transport, drain, and only then free.
// It also serves a failed start, so it must cope with an adapter whose threads or HCP never came
// up.
void MPHaltEx(NDIS_HANDLE context, NDIS_HALT_ACTION action)
{
    PAGED_CODE();
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;

    InterlockedAnd(&adapter->Flags, ~MP_FLAG_INITIALISED);
    InterlockedOr(&adapter->Flags, MP_FLAG_HALTING);
    HVUSB_ClearControlLineState(adapter->TransportDevice);
    MPIOCCancelClientIo(adapter, TRUE);
    MPIOCRemoveControlDevice(adapter);
    // The worker still routes late responses by these ids until it stops: each is cleared as one shared byte.
    MPClearClientIds(adapter);
    MPReleaseUserEvents(adapter);
    MPCancelAllTimers(adapter);
    KeSetEvent(&adapter->CtlEvents[MpCtlEventDmsResponse], IO_NO_INCREMENT, FALSE);
    MPStopThreads(adapter);
    // Responses handled before the worker stopped may have armed a timer again.
    MPCancelAllTimers(adapter);
    HVUSB_CloseDevice(adapter->TransportDevice);
    MPSendPnpIrpToUsb(adapter, MP_PNP_SURPRISE_REMOVAL, FALSE);
    MPWaitReceivesDrained(adapter);
    MPPurgeQueues(adapter);
    // Drops the initial count from MPPrepareAdapter. If other users remain, IdleEvent is not set
    // here and the wait below blocks until it is.
    if (InterlockedDecrement(&adapter->BusyCount) == 0) {
        NdisSetEvent(&adapter->IdleEvent);
    }
    // A timeout of 0 makes NdisWaitEvent wait without limit, unlike the bounded waits around it.
    NdisWaitEvent(&adapter->IdleEvent, 0);
    MPWaitQueuesIdle(adapter);
    MPPurgeQueues(adapter);
    // Must come before the release: the list entry lies inside the adapter, and the global list
    // would otherwise run through freed memory.
    MPRemoveFromAdapterList(adapter);
    HVUSB_RemoveAdapterMapping(adapter->Fdo);
    MPFreeAdapter(adapter);
    gMp.SystemPowerState = 0;
}

// Frees each string that exists and clears its pointer or descriptor. The ANSI text goes through
// RtlFreeAnsiString, which frees the buffer and clears the descriptor itself.
static void MPFreeStrings(PMP_ADAPTER adapter)
{
    for (ULONG i = 0; i < MP_IDENTITY_STRINGS; i++) {
        if (adapter->IdentityStrings[i] != NULL) {
            ExFreePoolWithTag(adapter->IdentityStrings[i], MP_TAG_GENERAL);
            adapter->IdentityStrings[i] = NULL;
        }
    }
    PUNICODE_STRING strings[] = {&adapter->NetCfgInstanceId, &adapter->TcpipInterfacePath,
                                 &adapter->Tcpip6InterfacePath, &adapter->ModelId};
    for (ULONG i = 0; i < RTL_NUMBER_OF(strings); i++) {
        if (strings[i]->Buffer != NULL) {
            ExFreePoolWithTag(strings[i]->Buffer, MP_TAG_GENERAL);
        }
        RtlZeroMemory(strings[i], sizeof(UNICODE_STRING));
    }
    if (adapter->NetCfgInstanceIdText.Buffer != NULL) {
        RtlFreeAnsiString(&adapter->NetCfgInstanceIdText);
    }
    if (adapter->EngineBuffer != NULL) {
        ExFreePoolWithTag(adapter->EngineBuffer, MP_TAG_GENERAL);
        adapter->EngineBuffer = NULL;
    }
}

static void MPFreeLocks(PMP_ADAPTER adapter)
{
    PNDIS_SPIN_LOCK locks[] = {&adapter->SendLock, &adapter->ReceiveLock, &adapter->ReadLock, &adapter->QueueLock,
                               &adapter->SlotLock, &adapter->ControlLock, &adapter->PnpLock};
    for (ULONG i = 0; i < RTL_NUMBER_OF(locks); i++) {
        NdisFreeSpinLock(locks[i]);
    }
}

// Waits for every remove-lock holder (armed timers, running timer routines) before anything they may touch
// is freed.
void MPFreeAdapter(PMP_ADAPTER adapter)
{
    if (adapter == NULL) {
        MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_ERROR, "MPFreeAdapter: no adapter");
        return;
    }
    MPWaitDataPathIdle(adapter);
    // Once this begins, no new hold can be acquired; it returns when the last one has been given
    // back.
    IoReleaseRemoveLockAndWait(adapter->RemoveLock, NULL);
    // A timer routine gives its hold back as its last step: it may still be returning from its DPC, whose
    // object lives in the adapter.
    KeFlushQueuedDpcs();
    // A timer routine that fell due as the halt began may have queued HCP frames after its purge; no routine
    // runs any more, and nothing sends them.
    MPPurgeQueues(adapter);
    MPAssignInstanceSlots(adapter, FALSE);
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    while (!IsListEmpty(&adapter->FreeItemList)) {
        // The entries are only unlinked here; their memory belongs to ReceiveItems, which
        // MPFreeReceivePool frees as one block further down.
        RemoveHeadList(&adapter->FreeItemList);
        InterlockedDecrement(&adapter->FreeItems);
    }
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    // The transport completes the reads it still holds (cancelled) as it goes: their buffers, whose addresses
    // the completions carry, are freed only once it is deleted.
    MPSendPnpIrpToUsb(adapter, MP_PNP_QUERY_REMOVE, TRUE);
    HVUSB_DeleteDevice(adapter->TransportDevice);
    adapter->TransportDevice = NULL;
    adapter->RemoveSent = 1;
    MPFreeReceivePool(adapter);
    MPFreeSendBuffers(adapter);
    if (adapter->ReadBufferArray != NULL) {
        // The last answers read may hold a PIN, a key or a password.
        RtlSecureZeroMemory(adapter->ReadBufferArray, MPReadBufferStride(adapter) * adapter->MPMaxCtrlReceives);
        ExFreePoolWithTag(adapter->ReadBufferArray, MP_TAG_ADAPTER);
        adapter->ReadBufferArray = NULL;
    }
    if (adapter->SlotArray != NULL) {
        ExFreePoolWithTag(adapter->SlotArray, MP_TAG_ADAPTER);
        adapter->SlotArray = NULL;
    }
    MPFreeStrings(adapter);
    // The locks go after every step that might still take one, and just before the memory that
    // contains them.
    MPFreeLocks(adapter);
    ExFreePoolWithTag(adapter, MP_TAG_ADAPTER);
}
