// DOUBLES of the HCP client routines that the frame calls. This whole file is replaced when the HCP client
// (request building, receive routing and matching, the WDS and WMS requests) is built; until then these keep
// the frame's paths running and record what reached them (doubles.h).
#include "doubles.h"

KELO_DOUBLES gKeloDoubles;
static KSPIN_LOCK gDoublesLock;

void KeloDoublesReset(void)
{
    RtlZeroMemory(&gKeloDoubles, sizeof(gKeloDoubles));
    KeInitializeSpinLock(&gDoublesLock);
    gKeloDoubles.InitializeHcpResult = TRUE;
    gKeloDoubles.CurrentSettingsStatus = STATUS_SUCCESS;
}

static void KeloRecordSent(PMP_ADAPTER adapter, UCHAR service, USHORT messageId, PMP_REQUEST_SLOT slot, UCHAR sendNow)
{
    KIRQL irql;
    KeAcquireSpinLock(&gDoublesLock, &irql);
    LONG i = ReadNoFence(&gKeloDoubles.SentCount);
    if (i < KELO_DOUBLE_LOG) {
        gKeloDoubles.Sent[i] = {adapter, service, messageId, slot, sendNow};
        InterlockedIncrement(&gKeloDoubles.SentCount);   // publishes the record
    }
    KeReleaseSpinLock(&gDoublesLock, irql);
}

// A plain request without TLVs built from the frame layout, queued when sendNow is set.
ULONG HCP_SendRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR service, USHORT messageId,
                      HCP_TLV_BUILDER builder, UCHAR sendNow)
{
    UCHAR frame[HCP_MIN_SERVICE_REQUEST_SIZE];
    KeloRecordSent(adapter, service, messageId, slot, sendNow);
    if (!KeTestSpinLock(&adapter->ControlLock.SpinLock)) {
        InterlockedIncrement(&gKeloDoubles.SendsUnderControlLock);
    }
    if (slot == NULL && !sendNow) {
        return 0;
    }
    USHORT transaction = (USHORT)InterlockedIncrement(&adapter->ServiceTransaction);
    frame[0] = HCP_IFTYPE;
    HcpWriteU16(frame + 1, HCP_MIN_SERVICE_REQUEST_SIZE - 1);
    frame[3] = HCP_MUX_FLAGS_HOST;
    frame[4] = service;
    frame[5] = adapter->ClientIds[service];
    frame[6] = HCP_SVC_KIND_REQUEST;
    HcpWriteU16(frame + 7, transaction);
    HcpWriteU16(frame + 9, messageId);
    HcpWriteU16(frame + 11, 0);
    if (sendNow) {
        MPQueueHcpMessage(adapter, frame, sizeof(frame));
    }
    return sizeof(frame);
}

void HCP_RouteReceivedMessage(PMP_ADAPTER adapter, PMP_HCP_READ_BUFFER buffer)
{
    LONG now = InterlockedIncrement(&gKeloDoubles.RoutingNow);
    if (now > 1) {
        InterlockedIncrement(&gKeloDoubles.RoutingOverlaps);
    }
    LONG i = ReadNoFence(&gKeloDoubles.RoutedCount);
    if (i < KELO_DOUBLE_LOG) {
        KELO_HCP_ROUTED* routed = &gKeloDoubles.Routed[i];
        routed->Adapter = adapter;
        routed->Thread = KeGetCurrentThread();
        routed->Status = buffer->Status;
        routed->Length = buffer->ReceivedLength;
        RtlCopyMemory(routed->Head, buffer->Data, buffer->ReceivedLength < 16 ? buffer->ReceivedLength : 16);
    }
    InterlockedIncrement(&gKeloDoubles.RoutedCount);   // publishes the record
    if (gKeloDoubles.RouteDelayMs > 0) {
        MPSleep(-(LONGLONG)gKeloDoubles.RouteDelayMs * 10000);
    }
    BOOLEAN usable = (BOOLEAN)(NT_SUCCESS(buffer->Status) && buffer->ReceivedLength >= HCP_SERVICE_MESSAGE_OFFSET &&
                               buffer->ReceivedLength >= (ULONG)HcpReadU16(buffer->Data + 1) + 1u);
    if (usable && buffer->Data[5] != HCP_BROADCAST_CLIENT_ID) {
        MPReturnSendCredit(adapter, buffer->Data, buffer->ReceivedLength);
    }
    InterlockedDecrement(&gKeloDoubles.RoutingNow);
}

NTSTATUS HCP_WdsGetCurrentSettingsSync(PMP_ADAPTER adapter) { return gKeloDoubles.CurrentSettingsStatus; }

USHORT HCP_WmsStorageMaxSizeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return 0;
}

void HCP_FreeSlotRequests(PMP_REQUEST_SLOT slot)
{
    while (!IsListEmpty(&slot->RequestBlocks)) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(RemoveHeadList(&slot->RequestBlocks), HCP_REQUEST_BLOCK, Link);
        ExFreePoolWithTag(block, MP_TAG_ADAPTER);
    }
}
