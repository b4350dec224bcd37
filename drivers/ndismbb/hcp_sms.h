// Short messages: the messaging service's requests and answers, the read payload with its record, and the
// working state of one SMS chain.
#pragma once

#include "hcp_mbb.h"

// ---- Messaging service
#define HCP_WMS_SET_EVENT_REPORT 0x01
#define HCP_WMS_EVENT_REPORT_IND 0x01
#define HCP_WMS_RAW_SEND 0x20
#define HCP_WMS_RAW_READ 0x22
#define HCP_WMS_MODIFY_TAG 0x23
#define HCP_WMS_DELETE 0x24
#define HCP_WMS_LIST_MESSAGES 0x31
#define HCP_WMS_SET_SMSC_ADDRESS 0x35
#define HCP_WMS_STORE_UIM 0
#define HCP_WMS_STORE_NV 1
#define HCP_WMS_TAG_MT_READ 0
#define HCP_WMS_TAG_MT_NOT_READ 1
#define HCP_WMS_FORMAT_CDMA 0
#define HCP_WMS_FORMAT_GSM 6
#define HCP_ERR_NETWORK_UNSUPPORTED 24
#define HCP_ERR_INVALID_INDEX 49
#define HCP_ERR_NO_ENTRY 50
#define HCP_ERR_DEVICE_NOT_READY 52
#define HCP_ERR_NETWORK_NOT_READY 53
#define HCP_ERR_WMS_INVALID_MESSAGE_ID 57
#define HCP_ERR_WMS_ENCODING 58
#define HCP_ERR_WMS_SMSC_ADDRESS 73

#define HCP_SMS_LIST_CAPACITY 1024
#define HCP_SMS_LIST_ENTRY_BYTES 5          // u32 storage index, u8 tag, packed as the device sends them
#define HCP_SMS_RAW_MAX 255                 // the raw length a record's one size byte can describe
#define HCP_SMS_GSM_RAW_MAX ((WWAN_SMS_PDU_HEX_BUF_LEN - 1) / 2)

// An OID chain's working state with the message list it reads (HCP_SMS_CHAIN: hcp_state.h).
typedef struct _HCP_SMS_SLOT_CHAIN {
    HCP_SMS_CHAIN Chain;
    UCHAR MessageList[HCP_SMS_LIST_CAPACITY * HCP_SMS_LIST_ENTRY_BYTES];
} HCP_SMS_SLOT_CHAIN, *PHCP_SMS_SLOT_CHAIN;

// ---- Shared by the SMS files (hcp_sms.cpp)
// The chain of the slot, or the unsolicited chain for none.
PHCP_SMS_CHAIN HCP_SmsChain(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// The request record's 32-bit field at `offset`; FALSE when the record is shorter.
BOOLEAN HCP_SmsRecordField(PMP_REQUEST_SLOT slot, ULONG offset, PULONG value);
// The 32-bit `field` of the request record `type`, as HCP_SmsRecordField reads it.
#define HCP_SMS_RECORD_FIELD(slot, type, field, value) HCP_SmsRecordField((slot), (ULONG)offsetof(type, field), (value))
// Store and storage index of a 1-based global index; FALSE when it is outside the capacities.
BOOLEAN HCP_SmsIndexToStore(PMP_ADAPTER adapter, ULONG index, PUCHAR store, PULONG storageIndex);
// A messaging request on the slot (or none), sent now; a request that cannot be sent ends the chain with
// WWAN_STATUS_FAILURE.
BOOLEAN HCP_SendWms(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT messageId, HCP_TLV_BUILDER builder);
// TRUE when the slot serves one of the SMS OIDs with its payload and chain; any other slot gets
// STATUS_UNSUCCESSFUL.
BOOLEAN HCP_SmsSlot(PMP_REQUEST_SLOT slot);
// The answer of a request that only reports its result (traced when it failed).
UCHAR HCP_WmsReportResult(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, const char* what);
// The status of an index read or delete answered with `error`: Invalid Index, No Entry (success), else a
// memory failure.
NDIS_STATUS HCP_SmsIndexError(USHORT error);
// The device-state refusal of every SMS chain (ready state, control key), or `status`.
NDIS_STATUS HCP_SmsDeviceState(PMP_ADAPTER adapter, NDIS_STATUS status);
// Starts the listing of both stores, UIM first, on the slot or for the unsolicited chain; FALSE when the
// request was not sent.
BOOLEAN HCP_SmsListStores(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// The index read of the message at `index` for a read or a status query (hcp_sms_read.cpp).
void HCP_SmsReadIndex(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG index);
// The filter part of an OID_WWAN_SMS_READ after its Get SMSC Address answer (hcp_sms_read.cpp).
void HCP_SmsStartRead(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);

// ---- Builders
USHORT HCP_WmsEventReportTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsRawSendTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsRawReadTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsModifyTagTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsDeleteTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsListMessagesTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WmsSetSmscAddressTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);

// ---- Hexadecimal text: two upper-case digits per byte and a terminator; the reverse refuses (FALSE) a
// text that is not an even number of hexadecimal digits or does not fit `capacity`.
void HCP_BytesToHex(const UCHAR* bytes, ULONG count, PCHAR text);
BOOLEAN HCP_HexToBytes(const CHAR* text, ULONG length, PUCHAR bytes, ULONG capacity, PULONG count);

// ---- Dispatcher rows
BOOLEAN HCP_SmsFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId, HCP_TLV_BUILDER* builder);
ULONG HCP_SmsConfigurationExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength);
void HCP_SmsRestoreReports(PMP_ADAPTER adapter);
void HCP_InitSmsReceive(PMP_ADAPTER adapter, PUCHAR payload);

// A read payload with its one message record.
typedef struct _HCP_SMS_RECEIVE_RECORD {
    NDIS_WWAN_SMS_RECEIVE List;
    WWAN_SMS_PDU_RECORD Record;
} HCP_SMS_RECEIVE_RECORD, *PHCP_SMS_RECEIVE_RECORD;

// ---- Handlers (WMS table)
UCHAR HCP_WmsGetSmscAddressRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsSetSmscAddressRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsGetStorageMaxSizeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsListMessagesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsRawReadRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsModifyTagRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsRawSendRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsDeleteRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WmsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
