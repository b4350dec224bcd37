// The OIDs the adapter answers from its own state: one table of query answers and one of set effects;
// everything else takes the slot path to the device.
#include <ntstrsafe.h>

#include "hcp_client.h"
#include "mp_counts.h"

// MPAnswerBytes cuts its copies to this size, but MPQVendorDescription formats up to 256 bytes
// into the scratch without that check, so the size must not drop below 256.
#define MP_ANSWER_SCRATCH 320
#define MP_VENDOR_TEXT "HALVERIN INC WWAN"

// What a query answers: a source and its length, or the slot path.
typedef struct _MP_QUERY_ANSWER {
    // Points either into Scratch of this same record or at adapter or global memory that outlives
    // the source's call. Because of the first case, a by-value copy of the record would still
    // point into the old one.
    const void* Data;
    // In bytes. It is also what the caller is told it needs when its buffer is too short.
    ULONG Length;
    // When set, Data and Length are ignored and the device is asked instead.
    BOOLEAN UseSlotPath;
    // Left uninitialised by MPQueryInformation, which clears just the fields ahead of it. A new
    // field that must start at zero therefore belongs above this one.
    UCHAR Scratch[MP_ANSWER_SCRATCH];
} MP_QUERY_ANSWER, *PMP_QUERY_ANSWER;

// A source fills in the answer and never touches the caller's buffer, since MPQueryInformation
// does the length check and the copy. bufferLength matters to the 64-bit counters alone, whose
// answer size depends on it.
typedef void (*MP_QUERY_SOURCE)(PMP_ADAPTER adapter, ULONG bufferLength, PMP_QUERY_ANSWER answer, ULONG value);

typedef struct _MP_QUERY_ROW {
    NDIS_OID Oid;
    MP_QUERY_SOURCE Source;
    // Handed to the source as its last argument, so one function can serve several OIDs. MPQConst
    // returns it and MPQAddress uses it to choose an address; the other sources ignore it.
    ULONG Value;
} MP_QUERY_ROW;

// Copies the data into the answer's own scratch, so a source may pass the address of a local
// variable. Data longer than the scratch is cut without an error: 340 bytes would give an answer
// of 320.
static void MPAnswerBytes(PMP_QUERY_ANSWER answer, const void* data, ULONG length)
{
    ULONG n = length <= MP_ANSWER_SCRATCH ? length : MP_ANSWER_SCRATCH;
    RtlCopyMemory(answer->Scratch, data, n);
    answer->Data = answer->Scratch;
    answer->Length = n;
}

static void MPAnswerU32(PMP_QUERY_ANSWER answer, ULONG value) { MPAnswerBytes(answer, &value, sizeof(value)); }

static void MPQConst(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG value) { MPAnswerU32(a, value); }

static void MPQSupportedList(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // Points at the global table instead of copying it, so the scratch size does not limit the
    // list.
    a->Data = gSupportedOids;
    a->Length = sizeof(gSupportedOids);
}

static void MPQSupportedGuids(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    a->Data = gSupportedGuids;
    a->Length = sizeof(gSupportedGuids);
}

static void MPQMedium(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // The conditional covers the whole && expression: wireless WAN is reported when NDIS 6.20 is
    // in use and the adapter also carries raw IP. If either is missing, the answer is Ethernet.
    MPAnswerU32(a, gMp.Ndis620 && adapter->RawIp ? NdisMediumWirelessWan : NdisMedium802_3);
}

static void MPQPhysicalMedium(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    MPAnswerU32(a, gMp.Ndis620 ? NdisPhysicalMediumWirelessWan : NdisPhysicalMediumUnspecified);
}

static void MPQLinkSpeed(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    ULONG speed = 0;
    if (HCP_LocalLinkSpeed(adapter, &speed)) {
        MPAnswerU32(a, speed);
    } else {
        // No speed is known locally, so the device is asked. If the slot path does not support the
        // query either, MPQueryInformation answers 0.
        a->UseSlotPath = TRUE;
    }
}

static void MPQTransmitSpace(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // Both lists are read under one hold of the send lock, so a send moving from pending to in
    // progress under that lock cannot be missed between the two tests. One send on either list is
    // enough to report no space.
    NdisAcquireSpinLock(&adapter->SendLock);
    BOOLEAN busy = (BOOLEAN)(!IsListEmpty(&adapter->PendingSends) || !IsListEmpty(&adapter->SendsInProgress));
    NdisReleaseSpinLock(&adapter->SendLock);
    MPAnswerU32(a, busy ? 0 : 1514);
}

static void MPQVendorId(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    const UCHAR* mac = adapter->PermanentAddress;
    // The first three address bytes fill the top of the value and the low byte stays 0: an address
    // starting 02 50 F3 gives 0x0250F300.
    MPAnswerU32(a, ((ULONG)mac[0] << 24) | ((ULONG)mac[1] << 16) | ((ULONG)mac[2] << 8));
}

static void MPQVendorDescription(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    const char* maker = HCP_IdentityString(adapter, HCP_ID_MANUFACTURER);
    const char* voice = HCP_IdentityString(adapter, HCP_ID_VOICE_NUMBER);
    size_t makerLength = 0, voiceLength = 0;
    char* text = (char*)a->Scratch;
    // The text is built in the scratch directly. The lengths may add up to at most 253, so two
    // brackets and the terminator make at most 256 bytes, the size given to the formatter. A
    // missing, overlong or unformattable string leads to the fixed text below.
    if (maker != NULL && voice != NULL && NT_SUCCESS(RtlStringCbLengthA(maker, 254, &makerLength)) &&
        NT_SUCCESS(RtlStringCbLengthA(voice, 254, &voiceLength)) && makerLength + voiceLength < 254 &&
        NT_SUCCESS(RtlStringCbPrintfA(text, 256, "%s[%s]", maker, voice))) {
        a->Data = text;
        // The 2 counts the brackets, and the terminator is left out: a maker of 8 characters and a
        // number of 11 give 21.
        a->Length = (ULONG)(makerLength + voiceLength + 2);
        return;
    }
    MPAnswerBytes(a, MP_VENDOR_TEXT, sizeof(MP_VENDOR_TEXT));
}

static void MPQPacketFilter(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG) { MPAnswerU32(a, adapter->PacketFilter); }

static void MPQDriverVersion(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // The major version is in the high byte and the minor in the low one, so 6.20 is 0x0614, as 20
    // is 0x14. The answer is 2 bytes long, not 4 as from MPAnswerU32.
    USHORT version = gMp.Ndis620 ? 0x0614 : 0x0600;
    MPAnswerBytes(a, &version, sizeof(version));
}

static void MPQConnectStatus(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // The values are those of NDIS_MEDIA_STATE, where connected is 0 and disconnected is 1, so the
    // flag is not inverted.
    MPAnswerU32(a, ReadNoFence((volatile LONG*)&adapter->Disconnected) != 0 ? 1 : 0);
}

static void MPQMaxSends(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG) { MPAnswerU32(a, adapter->MPMaxDataSends); }

static void MPQInterruptModeration(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    UCHAR record[12] = {NDIS_OBJECT_TYPE_DEFAULT, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    MPAnswerBytes(a, record, sizeof(record));
}

static void MPQVlanId(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG) { MPAnswerU32(a, adapter->VlanId); }

// A 64-bit counter: 8 bytes for a buffer of at least 8 bytes or of none, else its low 4 bytes.
static void MPAnswerCounter(PMP_QUERY_ANSWER a, ULONG bufferLength, ULONG64 value)
{
    // A length of 0 is a probe for the size: it gets the 8-byte answer, which then fails the
    // length check and reports 8 bytes needed. A 4-byte buffer gets the low half, so 0x100000005
    // reads as 5. A 2-byte buffer also selects the 4-byte form and is told that 4 are needed.
    if (bufferLength >= 8 || bufferLength == 0) {
        MPAnswerBytes(a, &value, sizeof(value));
    } else {
        MPAnswerU32(a, (ULONG)value);
    }
}

static void MPQFramesSent(PMP_ADAPTER adapter, ULONG length, PMP_QUERY_ANSWER a, ULONG)
{
    MP_TRAFFIC traffic;
    MPReadTraffic(adapter, &traffic);
    MPAnswerCounter(a, length, traffic.FramesSent);
}

static void MPQFramesReceived(PMP_ADAPTER adapter, ULONG length, PMP_QUERY_ANSWER a, ULONG)
{
    MP_TRAFFIC traffic;
    MPReadTraffic(adapter, &traffic);
    MPAnswerCounter(a, length, traffic.FramesReceived);
}

static void MPQSendErrors(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    MP_TRAFFIC traffic;
    MPReadTraffic(adapter, &traffic);
    MPAnswerU32(a, (ULONG)traffic.SendErrors);
}

static void MPQReceiveErrors(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    MP_TRAFFIC traffic;
    MPReadTraffic(adapter, &traffic);
    // Dropped receives count as errors here: 3 errors and 2 drops give 5. The sum is 32 bits wide
    // and wraps.
    MPAnswerU32(a, (ULONG)traffic.ReceiveErrors + (ULONG)traffic.ReceivesDropped);
}

static void MPQStatistics(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    NDIS_STATISTICS_INFO info;
    RtlZeroMemory(&info, sizeof(info));
    info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info.Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
    info.Header.Size = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
    info.SupportedStatistics = 0x003F87FF;
    MP_TRAFFIC traffic;
    MPReadTraffic(adapter, &traffic);
    info.ifInDiscards = traffic.ReceiveErrors + traffic.ReceivesDropped;
    info.ifInErrors = traffic.ReceiveErrors;
    // All traffic is reported as unicast, so the total and the unicast octets are equal. The
    // multicast and broadcast fields keep the zero from the clearing above.
    info.ifHCInOctets = info.ifHCInUcastOctets = traffic.BytesReceived;
    info.ifHCOutOctets = info.ifHCOutUcastOctets = traffic.BytesSent;
    info.ifOutErrors = traffic.FailedWrites;
    info.ifOutDiscards = traffic.NetBuffersNotSent;
    MPAnswerBytes(a, &info, NDIS_SIZEOF_STATISTICS_INFO_REVISION_1);
}

static void MPQAddress(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG current)
{
    // The row's value picks the address: 1 for the current one, 0 for the permanent one.
    MPAnswerBytes(a, current ? adapter->CurrentAddress : adapter->PermanentAddress, 6);
}

static void MPQMulticastList(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // The count is capped at 32, the list size the table reports for OID_802_3_MAXIMUM_LIST_SIZE.
    // Three entries give 18 bytes; an empty list gives a successful answer of no bytes.
    ULONG count = adapter->Hcp.MulticastCount <= 32 ? adapter->Hcp.MulticastCount : 32;
    a->Data = adapter->Hcp.Multicast;
    a->Length = count * 6;
}

static void MPQDriverCaps(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    NDIS_WWAN_DRIVER_CAPS record;
    RtlZeroMemory(&record, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = sizeof(record);
    record.DriverCaps.ulMajorVersion = WWAN_MAJOR_VERSION;
    MPAnswerBytes(a, &record, sizeof(record));
}

static void MPQDeviceInfo(PMP_ADAPTER adapter, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    a->Data = adapter->DeviceInfo;
    // The answer comes straight from the adapter's buffer, so the stored length is capped at
    // MP_DEVICE_INFO_SIZE and not at the scratch size.
    a->Length = adapter->DeviceInfoLength <= MP_DEVICE_INFO_SIZE ? adapter->DeviceInfoLength : MP_DEVICE_INFO_SIZE;
}

static void MPQPnpCapabilities(PMP_ADAPTER, ULONG, PMP_QUERY_ANSWER a, ULONG)
{
    // The 16 must stay equal to the length MPPnpQueryTooShort demands for this OID.
    RtlZeroMemory(a->Scratch, 16);
    a->Data = a->Scratch;
    a->Length = 16;
}

// A row takes its OID off the slot path unless its source sets UseSlotPath. Adding one does not
// advertise the OID: that list is gSupportedOids, which MPQSupportedList returns as it stands.
// OID_PNP_QUERY_POWER has no row because MPQueryInformation handles it before the lookup.
static const MP_QUERY_ROW gMpQueryRows[] = {
    {OID_GEN_SUPPORTED_LIST, MPQSupportedList, 0},
    {OID_GEN_HARDWARE_STATUS, MPQConst, 0},
    {OID_GEN_MEDIA_SUPPORTED, MPQMedium, 0},
    {OID_GEN_MEDIA_IN_USE, MPQMedium, 0},
    {OID_GEN_PHYSICAL_MEDIUM, MPQPhysicalMedium, 0},
    {OID_GEN_MAXIMUM_LOOKAHEAD, MPQConst, 1500},
    {OID_GEN_MAXIMUM_FRAME_SIZE, MPQConst, 1500},
    {OID_GEN_CURRENT_LOOKAHEAD, MPQConst, 1500},
    {OID_GEN_LINK_SPEED, MPQLinkSpeed, 0},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, MPQTransmitSpace, 0},
    {OID_GEN_RECEIVE_BUFFER_SPACE, MPQConst, 1514},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, MPQConst, 1514},
    {OID_GEN_RECEIVE_BLOCK_SIZE, MPQConst, 1514},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, MPQConst, 1514},
    {OID_GEN_VENDOR_ID, MPQVendorId, 0},
    {OID_GEN_VENDOR_DESCRIPTION, MPQVendorDescription, 0},
    {OID_GEN_CURRENT_PACKET_FILTER, MPQPacketFilter, 0},
    {OID_GEN_DRIVER_VERSION, MPQDriverVersion, 0},
    {OID_GEN_PROTOCOL_OPTIONS, MPQConst, 3},
    {OID_GEN_MAC_OPTIONS, MPQConst, 0x24D},
    {OID_GEN_MEDIA_CONNECT_STATUS, MPQConnectStatus, 0},
    {OID_GEN_MAXIMUM_SEND_PACKETS, MPQMaxSends, 0},
    {OID_GEN_VENDOR_DRIVER_VERSION, MPQConst, 0x00010000},
    {OID_GEN_SUPPORTED_GUIDS, MPQSupportedGuids, 0},
    {OID_GEN_INTERRUPT_MODERATION, MPQInterruptModeration, 0},
    {OID_GEN_VLAN_ID, MPQVlanId, 0},
    {OID_GEN_XMIT_OK, MPQFramesSent, 0},
    {OID_GEN_BROADCAST_FRAMES_XMIT, MPQFramesSent, 0},
    {OID_GEN_RCV_OK, MPQFramesReceived, 0},
    {OID_GEN_BROADCAST_FRAMES_RCV, MPQFramesReceived, 0},
    {OID_GEN_XMIT_ERROR, MPQSendErrors, 0},
    {OID_GEN_RCV_ERROR, MPQReceiveErrors, 0},
    {OID_GEN_RCV_NO_BUFFER, MPQConst, 0},
    {OID_GEN_STATISTICS, MPQStatistics, 0},
    {OID_802_3_PERMANENT_ADDRESS, MPQAddress, 0},
    {OID_802_3_CURRENT_ADDRESS, MPQAddress, 1},
    {OID_802_3_MULTICAST_LIST, MPQMulticastList, 0},
    {OID_802_3_MAXIMUM_LIST_SIZE, MPQConst, 32},
    {OID_802_3_MAC_OPTIONS, MPQConst, 0},
    {OID_802_3_RCV_ERROR_ALIGNMENT, MPQConst, 0},
    {OID_802_3_XMIT_ONE_COLLISION, MPQConst, 0},
    {OID_802_3_XMIT_MORE_COLLISIONS, MPQConst, 0},
    {OID_WWAN_DRIVER_CAPS, MPQDriverCaps, 0},
    {OID_KELO_DEVICE_INFO, MPQDeviceInfo, 0},
    {OID_PNP_CAPABILITIES, MPQPnpCapabilities, 0},
};

// A linear search in which the first match wins, so a second row for the same OID would never be
// reached. NULL sends the query to the slot path.
static const MP_QUERY_ROW* MPFindQueryRow(NDIS_OID oid)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gMpQueryRows); i++) {
        if (gMpQueryRows[i].Oid == oid) {
            return &gMpQueryRows[i];
        }
    }
    return NULL;
}

// OID_PNP_QUERY_POWER for D1 or deeper while connected and going to sleep: the link goes down, and a connected
// work under way (the session's report came just before) no longer reports it up.
static void MPQueryPowerStep(PMP_ADAPTER adapter, ULONG state)
{
    // D0 and values outside D1 to D3 change nothing. A link already down is not reported down
    // again, and a query that comes while Sleeping is clear leaves the connection up.
    if (state < NdisDeviceStateD1 || state > NdisDeviceStateD3 ||
        ReadAcquire((volatile LONG*)&adapter->Disconnected) != 0 || ReadAcquire(&adapter->Sleeping) == 0) {
        return;
    }
    HCP_MarkConnectionEnded(adapter);
    MPIndicateLinkDown(adapter);
    MPClearStatistics(adapter);
}

// Sleeping is set from S3 on, hibernation and shutdown included, and cleared by the working state
// alone. S1 and S2 leave it as it was. The state is stored before the flag, so a reader that
// acquires the new flag also sees a state at least that recent.
void MPNoteSystemPower(PMP_ADAPTER adapter, ULONG systemState)
{
    WriteRelease((volatile LONG*)&adapter->SystemPowerState, (LONG)systemState);
    if (systemState >= PowerSystemSleeping3) {
        WriteRelease(&adapter->Sleeping, 1);
    } else if (systemState == PowerSystemWorking) {
        WriteRelease(&adapter->Sleeping, 0);
        MPKickPendingSends(adapter);    // a record held behind writes in flight may go now
    }
}

// The two PnP queries whose too-short rule is "needs the full record, a null buffer included".
static BOOLEAN MPPnpQueryTooShort(NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesNeeded)
{
    // A 0 means the OID is neither of the two queries, and the ordinary length check at the end of
    // MPQueryInformation applies.
    ULONG needed = oid == OID_PNP_CAPABILITIES ? 16 : oid == OID_PNP_QUERY_POWER ? 4 : 0;
    if (needed != 0 && (buffer == NULL || length < needed)) {
        *bytesNeeded = needed;
        return TRUE;
    }
    return FALSE;
}

// Locally answered queries share one length check and copy at the end, while a slot-path result
// returns directly. The one exception is a link speed the slot path does not support, which comes
// back to the shared end as 0.
NDIS_STATUS MPQueryInformation(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length,
                               PULONG bytesWritten, PULONG bytesNeeded)
{
    MP_QUERY_ANSWER answer;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (bytesWritten == NULL || bytesNeeded == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *bytesWritten = 0;
    *bytesNeeded = 0;
    PVOID buffer = tracker->Request->DATA.QUERY_INFORMATION.InformationBuffer;
    if (MPPnpQueryTooShort(oid, buffer, length, bytesNeeded)) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The check above has already ensured a buffer of at least 4 bytes. The query succeeds
    // whatever the state is, with no bytes written.
    if (oid == OID_PNP_QUERY_POWER) {
        ULONG state;
        RtlCopyMemory(&state, buffer, sizeof(state));
        MPQueryPowerStep(adapter, state);
        return NDIS_STATUS_SUCCESS;
    }
    const MP_QUERY_ROW* row = MPFindQueryRow(oid);
    // After this clearing, a source that sets nothing yields a successful empty answer.
    RtlZeroMemory(&answer, FIELD_OFFSET(MP_QUERY_ANSWER, Scratch));
    if (row != NULL) {
        row->Source(adapter, length, &answer, row->Value);
    }
    if (row == NULL || answer.UseSlotPath) {
        status = MPSlotPath(adapter, oid, tracker, length, bytesWritten, bytesNeeded, FALSE);
        if (status == NDIS_STATUS_NOT_SUPPORTED && oid == OID_GEN_LINK_SPEED) {
            MPAnswerU32(&answer, 0);
            status = NDIS_STATUS_SUCCESS;
        } else {
            // The status may be NDIS_STATUS_PENDING. The slot then owns the request and may
            // already have completed it, so nothing after this point may touch the request or its
            // buffer.
            return status;
        }
    }
    // An empty answer passes with a null buffer; any other needs a buffer that holds it whole.
    // Nothing is copied in part, and the full length goes back as the size needed.
    if (length < answer.Length || (answer.Length > 0 && buffer == NULL)) {
        *bytesNeeded = answer.Length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    *bytesWritten = answer.Length;
    if (answer.Length > 0) {
        RtlCopyMemory(buffer, answer.Data, answer.Length);
    }
    return status;
}

// ---- sets

typedef NDIS_STATUS (*MP_SET_EFFECT)(PMP_ADAPTER adapter, const UCHAR* buffer, ULONG length, PULONG bytesRead,
                                     PULONG bytesNeeded);

// With a nonzero ExactLength, the effect is called only with a non-null buffer of that many bytes,
// which is why the 4-byte effects copy without checking. With 0, the effect must expect a null
// buffer and any length.
typedef struct _MP_SET_ROW {
    NDIS_OID Oid;
    ULONG ExactLength;        // 0: the effect checks the length itself
    MP_SET_EFFECT Effect;
} MP_SET_ROW;

static NDIS_STATUS MPSPacketFilter(PMP_ADAPTER adapter, const UCHAR* b, ULONG, PULONG, PULONG)
{
    ULONG filter;
    RtlCopyMemory(&filter, b, 4);
    return MPSetPacketFilter(adapter, filter);
}

static NDIS_STATUS MPSLookahead(PMP_ADAPTER adapter, const UCHAR* b, ULONG, PULONG, PULONG)
{
    RtlCopyMemory(&adapter->Lookahead, b, 4);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS MPSHeaderOffset(PMP_ADAPTER adapter, const UCHAR* b, ULONG, PULONG, PULONG)
{
    // Two 16-bit values share the 4 bytes the row demands: the protocol type first, the header
    // offset at byte 2.
    adapter->Hcp.TransportProtocolType = HcpReadU16(b);
    adapter->Hcp.TransportHeaderOffset = HcpReadU16(b + 2);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS MPSVlanId(PMP_ADAPTER adapter, const UCHAR* b, ULONG, PULONG, PULONG)
{
    RtlCopyMemory(&adapter->VlanId, b, 4);
    return NDIS_STATUS_SUCCESS;
}

// Accepts the set and stores nothing. For OID_GEN_LINK_PARAMETERS the row still insists on 32
// bytes.
static NDIS_STATUS MPSNothing(PMP_ADAPTER, const UCHAR*, ULONG, PULONG, PULONG) { return NDIS_STATUS_SUCCESS; }
// This effect and the next exist so that their OIDs are refused here and do not fall through to
// the slot path.
static NDIS_STATUS MPSInvalidData(PMP_ADAPTER, const UCHAR*, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_DATA; }
static NDIS_STATUS MPSInvalidOid(PMP_ADAPTER, const UCHAR*, ULONG, PULONG, PULONG) { return NDIS_STATUS_INVALID_OID; }

static NDIS_STATUS MPSMulticast(PMP_ADAPTER adapter, const UCHAR* b, ULONG length, PULONG read, PULONG needed)
{
    return MPSetMulticastList(adapter, b, length, read, needed);
}

static NDIS_STATUS MPSSetPower(PMP_ADAPTER adapter, const UCHAR* b, ULONG length, PULONG, PULONG)
{
    // A null or short buffer changes no power state, yet the request still succeeds.
    if (b != NULL && length >= 4) {
        ULONG state;
        RtlCopyMemory(&state, b, 4);
        HVUSB_SetDevicePowerState(adapter->TransportDevice, state);
    }
    return NDIS_STATUS_SUCCESS;
}

static const MP_SET_ROW gMpSetRows[] = {
    {OID_GEN_CURRENT_PACKET_FILTER, 4, MPSPacketFilter},
    {OID_GEN_CURRENT_LOOKAHEAD, 4, MPSLookahead},
    {OID_GEN_TRANSPORT_HEADER_OFFSET, 4, MPSHeaderOffset},
    {OID_GEN_VLAN_ID, 4, MPSVlanId},
    {OID_GEN_LINK_PARAMETERS, 32, MPSNothing},
    {OID_GEN_PROTOCOL_OPTIONS, 0, MPSNothing},
    {OID_GEN_INTERRUPT_MODERATION, 0, MPSInvalidData},
    {OID_GEN_MACHINE_NAME, 0, MPSInvalidOid},
    {OID_802_3_MULTICAST_LIST, 0, MPSMulticast},
    {OID_PNP_SET_POWER, 0, MPSSetPower},
};

// An OID with a row is settled by its effect and never reaches the device. Any other must pass a
// minimum length check before a slot is taken for it.
NDIS_STATUS MPSetInformation(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length,
                             PULONG bytesRead, PULONG bytesNeeded)
{
    const UCHAR* buffer = (const UCHAR*)tracker->Request->DATA.SET_INFORMATION.InformationBuffer;
    for (ULONG i = 0; i < RTL_NUMBER_OF(gMpSetRows); i++) {
        const MP_SET_ROW* row = &gMpSetRows[i];
        if (row->Oid != oid) {
            continue;
        }
        if (row->ExactLength != 0) {
            // Longer buffers are refused as well as shorter ones: a lookahead set of 8 bytes fails
            // and is told 4.
            if (length != row->ExactLength || buffer == NULL) {
                *bytesNeeded = row->ExactLength;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            *bytesRead = row->ExactLength;
        }
        return row->Effect(adapter, buffer, length, bytesRead, bytesNeeded);
    }
    // Unlike the rows above, this is a lower bound, so longer data passes. A minimum of 0 admits a
    // null buffer.
    ULONG minimum = HCP_OidMinSetLength(oid);
    if (length < minimum || (minimum > 0 && buffer == NULL)) {
        *bytesNeeded = minimum;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return MPSlotPath(adapter, oid, tracker, length, bytesRead, bytesNeeded, TRUE);
}

NDIS_STATUS MPSetPacketFilter(PMP_ADAPTER adapter, ULONG filter)
{
    const ULONG allowed = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST |
                          NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS;
    // One bit outside the mask refuses the whole filter and leaves the stored one unchanged.
    // Directed with broadcast, 0x09, is accepted; 0x11 is not, because of 0x10. A filter of 0 is
    // valid and clears all bits.
    if ((filter & ~allowed) != 0) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    adapter->PacketFilter = filter;
    return NDIS_STATUS_SUCCESS;
}

// Replaces the whole list. Every refusal comes before the first write, so a failed set keeps the
// old list and count. A length of 12 stores 2 addresses, 8 is refused as no multiple of 6, and 0
// empties the list even with a null buffer.
NDIS_STATUS MPSetMulticastList(PMP_ADAPTER adapter, const void* buffer, ULONG length, PULONG bytesRead,
                               PULONG bytesNeeded)
{
    *bytesNeeded = 6;
    *bytesRead = length;
    if (length % 6 != 0) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (length > MP_MULTICAST_AREA_SIZE) {
        *bytesNeeded = MP_MULTICAST_AREA_SIZE;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    if (length > 0 && buffer == NULL) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The whole area is cleared first, so going from 4 addresses to 1 leaves none of the old ones
    // behind.
    RtlZeroMemory(adapter->Hcp.Multicast, sizeof(adapter->Hcp.Multicast));
    if (length > 0) {
        RtlCopyMemory(adapter->Hcp.Multicast, buffer, length);
    }
    adapter->Hcp.MulticastCount = length / 6;
    return NDIS_STATUS_SUCCESS;
}
