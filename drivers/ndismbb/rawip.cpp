// Raw-IP framing on the 802.3 medium: outgoing Ethernet frames lose their header before they reach the
// device, and the stack's ARP requests are answered here, looped back through the transport, since the
// modem is the only neighbour on the link.
#include "mp_adapter.h"

#define MP_ARP_HARDWARE_ETHERNET 1
#define MP_ARP_OP_REQUEST 1
#define MP_ARP_OP_REPLY 2

// Offsets in an Ethernet frame carrying ARP for IPv4.
#define MP_ETH_DESTINATION 0
#define MP_ETH_SOURCE 6
#define MP_ETH_TYPE 12
// The ARP packet begins at 14, right after two 6-byte addresses and the 2-byte type. The last
// field read, the target protocol address at 38, is 4 bytes long, so the checks below need 42
// bytes of frame.
#define MP_ARP_HARDWARE_TYPE 14
#define MP_ARP_PROTOCOL_TYPE 16
#define MP_ARP_HARDWARE_LENGTH 18
#define MP_ARP_PROTOCOL_LENGTH 19
#define MP_ARP_OPERATION 20
#define MP_ARP_SENDER_HARDWARE 22
#define MP_ARP_SENDER_PROTOCOL 28
#define MP_ARP_TARGET_HARDWARE 32
#define MP_ARP_TARGET_PROTOCOL 38

// Reads byte by byte, so the field needs no alignment: bytes 08 06 give 0x0806 on any host.
static USHORT MPBigEndian16(const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }

static BOOLEAN MPAllZero(const UCHAR* p, ULONG length)
{
    for (ULONG i = 0; i < length; i++) {
        if (p[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// Returns the same verdict for both kinds of drop, so callers can return its result directly; only
// a malformed frame is counted. It takes the send lock itself, which is not recursive, so the
// caller must not hold it.
static MP_FRAME_VERDICT MPDropFrame(PMP_ADAPTER adapter, BOOLEAN malformed)
{
    if (malformed) {
        NdisAcquireSpinLock(&adapter->SendLock);
        adapter->MalformedFrames++;
        NdisReleaseSpinLock(&adapter->SendLock);
    }
    return MpFrameDropped;
}

// Works in place and shortens the caller's length. The subtraction cannot wrap, because
// MPStripEthernetHeader has already rejected frames no longer than the header.
static MP_FRAME_VERDICT MPStripHeader(PMP_ADAPTER adapter, PUCHAR frame, PULONG length, BOOLEAN familyUp)
{
    if (!familyUp) {
        return MPDropFrame(adapter, FALSE);
    }
    // Dumped before the move, which overwrites the header.
    if (MPTraces(adapter, MP_TRACE_DATA, MP_LEVEL_VERBOSE)) {
        MPDumpBuffer(frame, *length < 64 ? *length : 64, *length, "IPO: IP->D", adapter, MP_TRACE_DATA,
                     MP_LEVEL_VERBOSE);
    }
    // Source and destination overlap, so this must be a move and not a copy: in a 60-byte frame,
    // 46 bytes shift down from offset 14 to 0.
    RtlMoveMemory(frame, frame + MP_ETHERNET_HEADER_SIZE, *length - MP_ETHERNET_HEADER_SIZE);
    *length -= MP_ETHERNET_HEADER_SIZE;
    return MpFrameSend;
}

// Main thread. A frame is read only within its length: one without a byte after its header, or an ARP frame
// shorter than an ARP packet for IPv4, is dropped and counted.
MP_FRAME_VERDICT MPStripEthernetHeader(PMP_ADAPTER adapter, PUCHAR frame, PULONG length)
{
    if (*length <= MP_ETHERNET_HEADER_SIZE) {
        return MPDropFrame(adapter, TRUE);
    }
    switch (MPBigEndian16(frame + MP_ETH_TYPE)) {
    case MP_ETHERTYPE_IPV4:
        return MPStripHeader(adapter, frame, length, (BOOLEAN)(adapter->Ipv4Address != 0));
    case MP_ETHERTYPE_IPV6:
        return MPStripHeader(adapter, frame, length, (BOOLEAN)(adapter->Ipv6Reported != 0));
    case MP_ETHERTYPE_ARP:
        if (*length < MP_ARP_FRAME_SIZE) {
            return MPDropFrame(adapter, TRUE);
        }
        if (MPTraces(adapter, MP_TRACE_DATA, MP_LEVEL_VERBOSE)) {
            MPDumpBuffer(frame, *length, *length, "IPO: ARP->D", adapter, MP_TRACE_DATA, MP_LEVEL_VERBOSE);
        }
        // With no IPv4 address there is nothing to answer for, yet the verdict stays the same: an
        // ARP frame is never passed on for sending.
        if (adapter->Ipv4Address != 0) {
            MPCheckArpRequest(adapter, frame, *length);
        }
        return MpFrameAnsweredLocally;
    default:
        return MPDropFrame(adapter, FALSE);
    }
}

// Caller guarantees length >= MP_ARP_FRAME_SIZE.
void MPCheckArpRequest(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    const UCHAR* sender = frame + MP_ARP_SENDER_PROTOCOL;
    const UCHAR* target = frame + MP_ARP_TARGET_PROTOCOL;
    if (MPBigEndian16(frame + MP_ARP_HARDWARE_TYPE) != MP_ARP_HARDWARE_ETHERNET ||
        MPBigEndian16(frame + MP_ARP_OPERATION) != MP_ARP_OP_REQUEST ||
        MPBigEndian16(frame + MP_ARP_PROTOCOL_TYPE) != MP_ETHERTYPE_IPV4 || frame[MP_ARP_HARDWARE_LENGTH] != 6 ||
        frame[MP_ARP_PROTOCOL_LENGTH] != 4) {
        return;
    }
    // Here the stack announces its own address; a reply would look like another host claiming it.
    if (RtlCompareMemory(sender, target, 4) == 4) {
        return;    // gratuitous
    }
    // An all-zero sender marks a probe. One for an address other than our own falls through and is
    // answered.
    if (MPAllZero(sender, 4)) {
        if (RtlCompareMemory(target, &adapter->Ipv4Address, 4) == 4) {
            return;    // a probe for our own address
        }
    } else if (!MPAllZero(frame + MP_ARP_TARGET_HARDWARE, 6)) {
        return;        // a unicast refresh
    }
    MPSendArpReply(adapter, frame, length);
}

static void MPBuildArpReply(PMP_ADAPTER adapter, const UCHAR* request, PUCHAR reply, ULONG length)
{
    // Copying the whole request keeps the types, the address lengths and any padding. The later
    // copies read from the request, so swapping the fields cannot overwrite a value still needed.
    RtlCopyMemory(reply, request, length);
    RtlCopyMemory(reply + MP_ETH_DESTINATION, request + MP_ETH_SOURCE, 6);
    RtlCopyMemory(reply + MP_ETH_SOURCE, adapter->PeerAddress, 6);
    reply[MP_ARP_OPERATION] = 0;
    reply[MP_ARP_OPERATION + 1] = MP_ARP_OP_REPLY;
    RtlCopyMemory(reply + MP_ARP_TARGET_HARDWARE, request + MP_ARP_SENDER_HARDWARE, 6);
    // Taken from the adapter, not the request, since a probe's sender address is zero.
    RtlCopyMemory(reply + MP_ARP_TARGET_PROTOCOL, &adapter->Ipv4Address, 4);
    RtlCopyMemory(reply + MP_ARP_SENDER_HARDWARE, adapter->PeerAddress, 6);
    RtlCopyMemory(reply + MP_ARP_SENDER_PROTOCOL, request + MP_ARP_TARGET_PROTOCOL, 4);
}

// Main thread, no lock held. Without memory or an IRP no reply is sent; the stack asks again.
void MPSendArpReply(PMP_ADAPTER adapter, const UCHAR* request, ULONG length)
{
    PUCHAR reply = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, MP_TAG_ARP_REPLY);
    PIRP irp = IoAllocateIrp((CCHAR)(adapter->TransportDevice->StackSize + HVUSB_IO_STACK_EXTRA), FALSE);
    // Either allocation can fail alone, so whichever succeeded is released.
    if (reply == NULL || irp == NULL) {
        if (reply != NULL) {
            ExFreePoolWithTag(reply, MP_TAG_ARP_REPLY);
        }
        if (irp != NULL) {
            IoFreeIrp(irp);
        }
        MPTrace(adapter, MP_TRACE_DATA, MP_LEVEL_ERROR, "ARP reply: no memory");
        return;
    }
    MPBuildArpReply(adapter, request, reply, length);
    irp->AssociatedIrp.SystemBuffer = reply;
    irp->MdlAddress = NULL;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_HVDEV_LOOPBACK_DATA_PKT;
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = length;
    // Called on success, error and cancel alike, as the routine is what frees the reply and the
    // IRP.
    IoSetCompletionRoutine(irp, MPArpReplyComplete, adapter, TRUE, TRUE, TRUE);
    if (MPTraces(adapter, MP_TRACE_DATA, MP_LEVEL_VERBOSE)) {
        MPDumpBuffer(reply, length < 128 ? length : 128, length, "IPO: LPBK", adapter, MP_TRACE_DATA,
                     MP_LEVEL_VERBOSE);
    }
    // The completion may already have freed both when this returns, so neither is touched
    // afterwards.
    HVUSB_CallDevice(adapter->TransportDevice, irp);
}

// The buffer goes first, while the IRP that points to it still exists. The returned status stops
// the I/O manager from processing the freed IRP any further.
NTSTATUS MPArpReplyComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    if (irp->AssociatedIrp.SystemBuffer != NULL) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, MP_TAG_ARP_REPLY);
    }
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
