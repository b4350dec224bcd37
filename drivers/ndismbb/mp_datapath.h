// The network driver's data path and life events: send records, the receive and raw-IP framing routines,
// IP configuration, pause, restart, PnP and power events and the queue purge (send.cpp, receive.cpp,
// rawip.cpp, ipconfig.cpp, pnp_power.cpp). Included by mp_adapter.h.
#pragma once

#define MP_TAG_SEND_RECORD KELO_POOL_TAG("N600")
#define MP_TAG_SEND_COPY KELO_POOL_TAG("N601")
#define MP_TAG_ARP_REPLY KELO_POOL_TAG("0001")

#define MP_ETHERNET_HEADER_SIZE 14
#define MP_ARP_FRAME_SIZE 42
#define MP_ETHERTYPE_IPV4 0x0800
#define MP_ETHERTYPE_ARP 0x0806
#define MP_ETHERTYPE_IPV6 0x86DD
// Frame types of a received list in network byte order, as NDIS keeps them.
#define MP_FRAME_TYPE_IPV4 0x0008
#define MP_FRAME_TYPE_IPV6 0xDD86

typedef struct _MP_SEND_RECORD MP_SEND_RECORD, *PMP_SEND_RECORD;

// The contiguous copy of one NET_BUFFER that a write hands to the transport, with the IRP that carries it.
// A record's first entry keeps a buffer of MP_SEND_BUFFER_SIZE bytes from one write to the next, and the record
// its entry in the record cache, so that a steady stream of one-packet lists allocates nothing and takes no
// buffer from a cache, and cached records hold one buffer each at most. The buffers of the other entries as
// their writes complete or go unwritten, of a record that is freed and of writes that completed while a
// canceller ran go to the adapter's buffer cache (at most MP_SEND_BUFFER_CACHE_DEPTH), where an entry without
// one takes it; larger ones are freed.
#define MP_SEND_BUFFER_SIZE 2048
#define MP_SEND_BUFFER_CACHE_DEPTH 32
typedef struct _MP_SEND_BUFFER {
    LIST_ENTRY Link;
    PIRP Irp;              // allocated with the first write that needs it, reused after
    ULONG Capacity;
    UCHAR Data[1];
} MP_SEND_BUFFER, *PMP_SEND_BUFFER;

// One NET_BUFFER of a send record.
typedef struct _MP_SEND_ENTRY {
    PIRP WriteIrp;
    PNET_BUFFER NetBuffer;
    PMP_SEND_RECORD Record;
    ULONG Index;
    ULONG Length;          // bytes of the copy handed to the transport
    PMP_SEND_BUFFER Copy;  // the entry's buffer, with its IRP; NULL when it has none
    ULONG CancelAsked;     // MPCancelIssuedWrites cancelled the write (send lock)
} MP_SEND_ENTRY, *PMP_SEND_ENTRY;

// One NET_BUFFER_LIST being sent; one allocation with an entry per NET_BUFFER. Once in progress every
// counter and flag changes under the send lock. The record is finished when nobody issues writes for it any
// more and every write issued has completed; an entry answered locally needs no write.
struct _MP_SEND_RECORD {
    LIST_ENTRY Link;
    PMP_ADAPTER Adapter;
    PNET_BUFFER_LIST NetBufferList;
    LONG NetBufferCount;
    LONG WritesIssued;
    LONG WritesCompleted;
    ULONG BytesWritten;
    ULONG FailedWrites;
    ULONG NetBuffersNotSent;
    ULONG FramesDoneLocally;   // NET_BUFFERs answered here (ARP) instead of written
    ULONG FramesDropped;       // NET_BUFFERs the raw-IP framing refused (also counted not sent)
    NDIS_STATUS FailureStatus; // of the first write that failed; NDIS_STATUS_SUCCESS while none has
    ULONG Stopped;         // no further writes although not every NET_BUFFER was sent
    ULONG Issuing;         // MPSendNbl still works on the record: nobody else completes or frees it
    ULONG Capacity;        // entries the allocation holds
    MP_SEND_ENTRY Entries[1];
};

// Records with room for MP_SEND_RECORD_CACHED_ENTRIES go back to the adapter's cache (at most
// MP_SEND_RECORD_CACHE_DEPTH) when their list completes; records of longer lists are freed.
#define MP_SEND_RECORD_CACHED_ENTRIES 4
#define MP_SEND_RECORD_CACHE_DEPTH 64

// ---- Send path (send.cpp)
BOOLEAN MPTransmitPendingSends(PMP_ADAPTER adapter);
// Any IRQL <= DISPATCH_LEVEL: wakes the main thread's transmit pass when a record is pending, for a change
// that may let a waiting record go.
void MPKickPendingSends(PMP_ADAPTER adapter);
// Any IRQL <= DISPATCH_LEVEL, no lock held: the buffer goes back to the cache or to the pool.
void MPReleaseSendBuffer(PMP_ADAPTER adapter, PMP_SEND_BUFFER buffer);
// Halt, once no send is outstanding: the cached buffers (with their IRPs) and records are freed.
void MPFreeSendBuffers(PMP_ADAPTER adapter);
NTSTATUS MPWriteComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Completes the list to NDIS and frees the record (if any); no lock held.
void MPCompleteSend(PMP_ADAPTER adapter, PNET_BUFFER_LIST list, NDIS_STATUS status, BOOLEAN dispatchLevel,
                    PMP_SEND_RECORD record);
// Completes every pending (not yet started) record with `status`; returns how many.
ULONG MPFailPendingSends(PMP_ADAPTER adapter, NDIS_STATUS status);
// IRQL <= DISPATCH_LEVEL, no lock held, once no write may start: cancels the writes the transport holds.
void MPCancelIssuedWrites(PMP_ADAPTER adapter);

// ---- Receive path (receive.cpp)
NTSTATUS MPReceiveComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
PMP_RECEIVE_ITEM MPTakeReceiveItem(PMP_ADAPTER adapter, PIRP irp);

// ---- Raw-IP framing and local ARP replies (rawip.cpp)
typedef enum _MP_FRAME_VERDICT {
    MpFrameSend = 0,           // header removed: send the rest
    MpFrameAnsweredLocally,    // an ARP frame: never sent, answered here when it asks for an answer
    MpFrameDropped,            // wrong family, unknown kind or too short
} MP_FRAME_VERDICT;
MP_FRAME_VERDICT MPStripEthernetHeader(PMP_ADAPTER adapter, PUCHAR frame, PULONG length);
void MPCheckArpRequest(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
void MPSendArpReply(PMP_ADAPTER adapter, const UCHAR* request, ULONG length);
NTSTATUS MPArpReplyComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// ---- IP configuration (ipconfig.cpp)
NTSTATUS MPWriteIpv4NameServer(PMP_ADAPTER adapter);
NTSTATUS MPWriteIpv6NameServer(PMP_ADAPTER adapter);
// The "NameServer" text of two IPv6 servers: each as its eight groups, the second only when its first group is
// not 0. Nothing the module answers fills the adapter's IPv6 servers yet, so the text is built apart from them.
void MPFormatIpv6NameServers(char* text, size_t size, const USHORT servers[2][8]);
NTSTATUS MPSetIpv4Address(PMP_ADAPTER adapter);
NTSTATUS MPSetDefaultRoute(PMP_ADAPTER adapter);
NTSTATUS MPTraceNetLuid(PMP_ADAPTER adapter);
// Connection down: the interface's IPv4 addresses and default routes go, and the "NameServer" values are
// emptied. Main thread, PASSIVE_LEVEL.
void MPUnconfigureIpInterface(PMP_ADAPTER adapter);

// ---- Life events (pnp_power.cpp)
// Inline: the receive path asks once a packet.
FORCEINLINE BOOLEAN MPIsPaused(PMP_ADAPTER adapter)
{
    return (BOOLEAN)((ReadNoFence(&adapter->Flags) & MP_FLAG_PAUSED) != 0);
}
// Ends a pended pause once no send is outstanding and NDIS holds no received list. Any IRQL <= DISPATCH.
// Inline: each completion asks, and a pause is seldom pended (the pended one's part is out of line).
void MPCompletePendedPauseIfIdle(PMP_ADAPTER adapter);
FORCEINLINE void MPCompletePauseIfIdle(PMP_ADAPTER adapter)
{
    if (ReadNoFence(&adapter->PausePending) != 0) {
        MPCompletePendedPauseIfIdle(adapter);
    }
}
void MPHandlePnPEvent(PMP_ADAPTER adapter, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length);
void MPNotifyDevicePowerState(PMP_ADAPTER adapter, ULONG state);
void MPPurgeAwaitingSlots(PMP_ADAPTER adapter);
void MPAbortAwaitingSlots(PMP_ADAPTER adapter);
BOOLEAN MPNoSendsPending(PMP_ADAPTER adapter, const char* label);
ULONG MPCountList(PLIST_ENTRY head, PNDIS_SPIN_LOCK lock);
void MPClearStatistics(PMP_ADAPTER adapter);
// The system power state a set-power names, as the transport's power hook passes it on before NDIS sees the
// request: it is recorded, and S3 or deeper marks the adapter sleeping until the return to S0.
void MPNoteSystemPower(PMP_ADAPTER adapter, ULONG systemState);
void MPPurgeSends(PMP_ADAPTER adapter);

// Every data-path handler and completion counts itself while it runs, leaving as its very last touch of the
// adapter: the count or list that it gives back may end a pause, after which NDIS may halt at once.
// MPFreeAdapter waits (spinning, bounded) until none runs.
// Inline: several times a packet.
FORCEINLINE void MPEnterDataPath(PMP_ADAPTER adapter) { InterlockedIncrement(&adapter->DataPathCallers); }
FORCEINLINE void MPLeaveDataPath(PMP_ADAPTER adapter) { InterlockedDecrement(&adapter->DataPathCallers); }
void MPWaitDataPathIdle(PMP_ADAPTER adapter);
