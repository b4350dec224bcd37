// The network driver's HCP client and OID path: the bounded reader every device frame goes through, the
// TLV writer of the request builders, request slots and trackers, the handler and dispatcher tables, the
// control-service client, device identity and the link-rate exchange.
#pragma once

#include "mp_adapter.h"
#include "oids.h"

#define MP_TAG_OID_SET KELO_POOL_TAG("OID1")
#define MP_TAG_OID_QUERY KELO_POOL_TAG("OID2")

// Where a request slot is (MP_REQUEST_SLOT.ListState, under the slot lock).
#define MP_SLOT_ON_NONE 0
#define MP_SLOT_ON_FREE 1
#define MP_SLOT_ON_AWAITING 2

// One OID request that completes later. Bound to the slot that serves it by slot and slot sequence, so
// that a request reusing the memory of a cancelled one is never completed with the old answer.
typedef struct _MP_OID_TRACKER {
    LIST_ENTRY Link;
    PNDIS_OID_REQUEST Request;
    PMP_REQUEST_SLOT Slot;
    ULONG SlotSequence;
} MP_OID_TRACKER, *PMP_OID_TRACKER;

// ---- The one bounded reader of device data. Every read checks offset + size against the data's length;
// a read past the end fails, moves nothing and marks the reader failed.
typedef struct _HCP_READER {
    const UCHAR* Data;
    ULONG Length;
    ULONG Offset;
    BOOLEAN Failed;
} HCP_READER, *PHCP_READER;

void HcpReaderInit(PHCP_READER reader, const void* data, ULONG length);
BOOLEAN HcpReadU8(PHCP_READER reader, PUCHAR value);
BOOLEAN HcpReadU16(PHCP_READER reader, PUSHORT value);
BOOLEAN HcpReadU32(PHCP_READER reader, PULONG value);
BOOLEAN HcpReadBytes(PHCP_READER reader, ULONG length, const UCHAR** bytes);
ULONG HcpReaderRemaining(const HCP_READER* reader);

// A message checked by the receive walk: its header and its TLVs lie inside the frame, and its TLVs tile its
// TLV length exactly. Handlers get a checked message or NULL (malformed: run as on an error result).
BOOLEAN HcpMessageIsWellFormed(const UCHAR* message, ULONG available);
// The result TLV: FALSE when the message is NULL or has no 4-byte result TLV first.
BOOLEAN HcpMessageResult(PHCP_MESSAGE_HEADER message, PUSHORT result, PUSHORT error);
// TRUE when the message reports success ("HCP Result" 0).
BOOLEAN HcpMessageSucceeded(PHCP_MESSAGE_HEADER message);
// Finds the first TLV of `type` by walking the length fields; a reader over its value.
BOOLEAN HcpMessageFindTlv(PHCP_MESSAGE_HEADER message, UCHAR type, PHCP_READER value);
// Walks the TLVs in order: start with *offset 0; FALSE at the end.
BOOLEAN HcpMessageNextTlv(PHCP_MESSAGE_HEADER message, PULONG offset, PUCHAR type, PHCP_READER value);

// ---- TLV writer of the request builders: a write that would pass the frame's room fails and marks the
// message; the builder then returns HCP_TLV_OVERFLOW and the request is not built.
#define HCP_MAX_TLV_BYTES (HCP_REQUEST_FRAME_CAPACITY - HCP_MIN_SERVICE_REQUEST_SIZE)
#define HCP_TLV_OVERFLOW 0xFFFF
BOOLEAN HcpAppendTlv(PHCP_MESSAGE_HEADER message, UCHAR type, const void* value, USHORT length);
BOOLEAN HcpAppendTlvU8(PHCP_MESSAGE_HEADER message, UCHAR type, UCHAR value);
BOOLEAN HcpAppendTlvU32(PHCP_MESSAGE_HEADER message, UCHAR type, ULONG value);

// ---- Requests (hcp_request.cpp)
USHORT HCP_NextServiceTransaction(PMP_ADAPTER adapter);
UCHAR HCP_NextControlTransaction(PMP_ADAPTER adapter);
// Mux, service and message headers of a request without TLVs, with the next transaction id.
void HCP_WriteRequestHeaders(PMP_ADAPTER adapter, PUCHAR frame, UCHAR service, USHORT messageId);
void HCP_BuildMuxHeader(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, const void* message, ULONG messageLength,
                        PUCHAR output);

// ---- Receive path (hcp_receive.cpp)
typedef UCHAR (*HCP_HANDLER)(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
#define HCP_HANDLER_OK 0
#define HCP_HANDLER_KEEP_SLOT 1
#define HCP_HANDLER_ERROR 255

// One row of a handler table. Later features add rows; an id without a row is traced.
typedef struct _HCP_HANDLER_ROW {
    USHORT MessageId;
    HCP_HANDLER Handler;
    BOOLEAN KeepsSlot;         // network-access handlers whose result 1 keeps the slot waiting
} HCP_HANDLER_ROW;

typedef struct _HCP_HANDLER_TABLE {
    UCHAR Service;
    const HCP_HANDLER_ROW* Rows;
    ULONG Count;
} HCP_HANDLER_TABLE;

const HCP_HANDLER_TABLE* HCP_ResponseTable(UCHAR service);
const HCP_HANDLER_TABLE* HCP_IndicationTable(UCHAR service);

void HCP_ProcessReceivedFrame(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
void HCP_DispatchResponse(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
void HCP_DispatchIndication(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
// Finds (and unlinks and frees) the request block a response answers; returns its slot or NULL.
PMP_REQUEST_SLOT HCP_FindSlotForResponse(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
BOOLEAN HCP_MatchSlotRequest(PMP_REQUEST_SLOT slot, const UCHAR* frame, ULONG length);
NDIS_STATUS HCP_CopyResponseToOid(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const void* data, ULONG length);
// Ends a slot whose request list is empty: completes or indicates, then frees it.
void HCP_CompleteSlotIfDone(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// Completes or indicates a slot taken off the awaiting list with its requests all answered, then frees it.
void HCP_FinishSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// Delivery of other clients' frames to the user-mode clients of the control device (ioc_queues.cpp).
void HCP_DeliverToClients(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);

// ---- OID dispatcher (hcp_dispatch.cpp)
ULONG HCP_OidToRequest(PMP_ADAPTER adapter, NDIS_OID oid, PMP_REQUEST_SLOT slot);
// Sets the slot's result status and the payload's status word.
void HCP_SetSlotResult(PMP_REQUEST_SLOT slot, NDIS_STATUS status);
// The least length of a set's request record for an OID served here (0: any length).
ULONG HCP_OidMinSetLength(NDIS_OID oid);

// ---- OID entry and slots (oid.cpp, oid_slots.cpp)
NDIS_STATUS MPSlotPath(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length, PULONG bytesDone,
                       PULONG bytesNeeded, BOOLEAN isSet);
NTSTATUS MPInitRequestSlot(PMP_ADAPTER adapter, PNDIS_OID_REQUEST request, PMP_REQUEST_SLOT slot);
void MPReleaseRequestSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
NDIS_STATUS MPCompletePendingOid(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PVOID requestId, NDIS_STATUS status,
                                 BOOLEAN lockHeld);
void MPCompleteOidRequest(PMP_ADAPTER adapter, NDIS_STATUS status, PMP_REQUEST_SLOT slot, BOOLEAN lockHeld);
void MPOidRequestCompleteToNdis(PMP_ADAPTER adapter, PMP_OID_TRACKER tracker, NDIS_STATUS status);
void MPAbortPendingOidRequests(PMP_ADAPTER adapter);
void MPIndicateRequestStatus(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
void MPReturnSlotToFreeList(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// How a slot's request send ended (`tag` is the request block's); a failed send of a request still unanswered
// ends the slot with NDIS_STATUS_FAILURE, by completion or by a failure indication.
void MPSlotSendDone(PMP_ADAPTER adapter, PVOID context, ULONG tag, NTSTATUS status);
// Takes the frames of the slot's requests off the outgoing queue, unsent (the slot is ending). No spin lock held.
void MPDropQueuedSlotFrames(PMP_ADAPTER adapter, PVOID context);
// Holds the slot's last request block (built, not sent) for `delayMs`; FALSE when there is none to hold.
BOOLEAN MPDelayLastSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG delayMs);
// Whether the slot (a send's context) still waits for its request of that tag. Slot lock not held.
BOOLEAN MPSlotAwaitsRequest(PMP_ADAPTER adapter, PVOID context, ULONG tag);
// Puts a request block on its slot; FALSE when the slot has ended. `*send` asks for it to go out now (its answer
// due from now); on a slot whose module settles it is cleared, and the block goes out when the settle is over.
BOOLEAN MPAttachSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_REQUEST_BLOCK block, PBOOLEAN send);
// The module settles for `delayMs` (a mode change): until then the slot sends nothing and does not end, while
// the worker goes on serving the others.
void MPSettleSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG delayMs);
// Takes back and frees the slot's request block of that tag, when it is still there.
void MPDetachSlotRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG tag);
// After an answer's handlers ran on the slot (marked handling when the answer was matched): the slot ends
// failed when one of its sends failed meanwhile, else it completes once its requests are all answered.
void MPEndSlotHandling(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN completeWhenDone);

NDIS_STATUS MPMethodRequest(PMP_ADAPTER adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS MPQueryInformation(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length,
                               PULONG bytesWritten, PULONG bytesNeeded);
NDIS_STATUS MPSetInformation(PMP_ADAPTER adapter, NDIS_OID oid, PMP_OID_TRACKER tracker, ULONG length,
                             PULONG bytesRead, PULONG bytesNeeded);
NDIS_STATUS MPSetPacketFilter(PMP_ADAPTER adapter, ULONG filter);
NDIS_STATUS MPSetMulticastList(PMP_ADAPTER adapter, const void* buffer, ULONG length, PULONG bytesRead,
                               PULONG bytesNeeded);

// ---- Control service (hcp_ctl.cpp)
#define HCP_CTL_SET_INSTANCE_ID 0x20
#define HCP_CTL_GET_VERSION_INFO 0x21
#define HCP_CTL_GET_CLIENT_ID 0x22
#define HCP_CTL_RELEASE_CLIENT_ID 0x23
#define HCP_CTL_REVOKE_CLIENT_ID_IND 0x24
#define HCP_CTL_INVALID_CLIENT_ID_IND 0x25
#define HCP_CTL_SET_DATA_FORMAT 0x26
#define HCP_CTL_SYNC 0x27

void HCP_CtlDispatch(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
NTSTATUS HCP_CtlRequest(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, USHORT messageId, PUCHAR transaction,
                        PVOID owner);
NTSTATUS HCP_CtlDropPending(PMP_ADAPTER adapter, UCHAR transaction);
NTSTATUS HCP_CtlSync(PMP_ADAPTER adapter);
NTSTATUS HCP_CtlGetVersionInfo(PMP_ADAPTER adapter);
NTSTATUS HCP_CtlGetClientId(PMP_ADAPTER adapter, UCHAR service, PVOID owner);
NTSTATUS HCP_CtlReleaseClientId(PMP_ADAPTER adapter, UCHAR service, PVOID owner);
NTSTATUS HCP_CtlSetInstanceId(PMP_ADAPTER adapter);
NTSTATUS HCP_CtlSetDataFormat(PMP_ADAPTER adapter);

// ---- Bring-up (bringup.cpp)
NTSTATUS MPAllocateClientIds(PMP_ADAPTER adapter);
NTSTATUS MPReadDeviceInfo(PMP_ADAPTER adapter);

// ---- Device management: identity and capabilities (hcp_dms.cpp)
#define HCP_DMS_GET_DEVICE_CAPABILITIES 0x20
#define HCP_DMS_GET_MANUFACTURER 0x21
#define HCP_DMS_GET_MODEL 0x22
#define HCP_DMS_GET_REVISION 0x23
#define HCP_DMS_GET_VOICE_NUMBER 0x24
#define HCP_DMS_GET_SERIAL_NUMBERS 0x25
#define HCP_DMS_GET_HARDWARE_REVISION 0x2C
#define HCP_DMS_GET_BAND_CAPABILITIES 0x45
#define HCP_WDS_GET_MIP_MODE 0x2F
#define HCP_WMS_GET_MESSAGE_PROTOCOL 0x30
#define HCP_DEVICE_CAPS_PAYLOAD_SIZE ((int)sizeof(NDIS_WWAN_DEVICE_CAPS))

// The head that every WWAN indication payload but the ready info opens with.
typedef struct _HCP_WWAN_STATUS_RECORD {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
} HCP_WWAN_STATUS_RECORD, *PHCP_WWAN_STATUS_RECORD;

void HCP_DmsQueryDeviceIdentity(PMP_ADAPTER adapter);
ULONG HCP_BuildDeviceInfoBlob(PMP_ADAPTER adapter);   // IRQL <= DISPATCH_LEVEL, ControlLock not held
void HCP_CarrierName(PMP_ADAPTER adapter);
ULONG HCP_BandMaskToBandClass(ULONG low, ULONG high);
ULONG HCP_DataBearerToDataClass(PMP_ADAPTER adapter);
// ORs the data-class bits of a counted list of data-service codes (count byte, then the codes) into *dataClass.
void HCP_DataServicesToDataClass(PMP_ADAPTER adapter, const UCHAR* list, PULONG dataClass);
// The identity string at `index`, or NULL; safe on any thread.
const char* HCP_IdentityString(PMP_ADAPTER adapter, ULONG index);
UCHAR HCP_DmsGetDeviceCapabilitiesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetMipModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetBandCapabilitiesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetDeviceSerialNumbersRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsGetMessageProtocolRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetDeviceManufacturerRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetDeviceModelRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetDeviceRevisionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetHardwareRevisionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetDeviceVoiceNumberRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetImsiRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);

// ---- Statistics and link rates (hcp_stats.cpp)
#define HCP_WDS_SET_EVENT_REPORT 0x01
#define HCP_WDS_GET_PACKET_STATISTICS 0x24
#define HCP_WDS_GET_MODEM_INFO 0x38
void HCP_WdsSetEventReport(PMP_ADAPTER adapter, BOOLEAN on);
UCHAR HCP_WdsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetChannelRatesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetModemInfoRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetPacketStatisticsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// The WDS Event Report: device counters, channel rates, data bearer and dormancy. Worker thread.
UCHAR HCP_WdsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetDataBearerTechnologyRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
USHORT HCP_WdsModemInfoTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WdsPacketStatisticsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
// The link-state record of the current rates and connection.
void HCP_BuildLinkState(PMP_ADAPTER adapter, PNDIS_LINK_STATE state);
// The local answer of OID_GEN_LINK_SPEED: TRUE when the confirmed report and both rates allow it.
BOOLEAN HCP_LocalLinkSpeed(PMP_ADAPTER adapter, PULONG speed);
