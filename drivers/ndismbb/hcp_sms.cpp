// Short messages: the chain state and index helpers every SMS chain shares, the SMSC address and store
// sizes (configuration and the set-up after the device became ready), sending and deleting, and the
// hexadecimal text of GSM PDUs. All handlers run on the worker, one at a time.
#include "hcp_sms.h"

// An address field keeps one byte for the terminator, so with the 16-byte field at most 15
// characters are taken from a request or an answer.
#define SMS_SMSC_DIGITS (WWAN_SMS_ADDRESS_MAX_LEN - 1)

// ---- Chain state and helpers

PHCP_SMS_CHAIN HCP_SmsChain(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    if (slot != NULL && slot->ChainContext != NULL) {
        return &((PHCP_SMS_SLOT_CHAIN)slot->ChainContext)->Chain;
    }
    return &adapter->Hcp.SmsEventChain;
}

// Reads one 32-bit field out of the copied request by its byte offset. The output stays untouched
// on failure, so callers preset it.
BOOLEAN HCP_SmsRecordField(PMP_REQUEST_SLOT slot, ULONG offset, PULONG value)
{
    // The whole field must lie inside the copy: a field at offset 8 needs a request of at least 12
    // bytes.
    if (slot->BufferCopy == NULL || slot->BufferCopyLength < offset + 4) {
        return FALSE;
    }
    *value = HcpLoadU32((const UCHAR*)slot->BufferCopy + offset);
    return TRUE;
}

// Maps the single 1-based index range seen by the host onto the two stores, UIM first and NV after
// it, and returns the 0-based place within the store. With 20 UIM and 10 NV places, index 20
// becomes UIM place 19, index 21 becomes NV place 0, and 31 is refused. While both capacities are
// still 0, no index is valid.
BOOLEAN HCP_SmsIndexToStore(PMP_ADAPTER adapter, ULONG index, PUCHAR store, PULONG storageIndex)
{
    ULONG uim = adapter->Hcp.SmsUimCapacity;
    ULONG nv = adapter->Hcp.SmsNvCapacity;
    // Zero is tested first because index - 1 would wrap. The last test refuses capacities whose
    // sum overflows 32 bits, which would make the range check meaningless.
    if (index == 0 || index - 1 >= uim + nv || uim + nv < uim) {
        return FALSE;
    }
    *store = index > uim ? HCP_WMS_STORE_NV : HCP_WMS_STORE_UIM;
    *storageIndex = index > uim ? index - uim - 1 : index - 1;
    return TRUE;
}

// Common exit for the next request of a chain. When nothing could be sent, no answer will come to
// continue the chain, so the slot gets its failure here. A caller that sets a success result must
// do so before this call, or it would overwrite that failure.
BOOLEAN HCP_SendWms(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT messageId, HCP_TLV_BUILDER builder)
{
    BOOLEAN sent = (BOOLEAN)(HCP_SendRequest(adapter, slot, HCP_SVC_WMS, messageId, builder, 1) != 0);
    if (!sent) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "WMS request 0x%02X not sent", messageId);
        if (slot != NULL) {
            HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        }
    }
    return sent;
}

// Checks readiness only. Sending uses HCP_SmsSendState instead, which also asks for the radio and
// the registration.
NDIS_STATUS HCP_SmsDeviceState(PMP_ADAPTER adapter, NDIS_STATUS status)
{
    return HCP_StatusByDeviceState(adapter, status, HCP_REFUSE_NOT_READY);
}

// Starts a listing from a clean state: both counts return to zero and the UIM store comes first,
// so nothing from an earlier listing on the same chain is carried over.
BOOLEAN HCP_SmsListStores(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    chain->UimCount = 0;
    chain->NvCount = 0;
    chain->Store = HCP_WMS_STORE_UIM;
    return HCP_SendWms(adapter, slot, HCP_WMS_LIST_MESSAGES, HCP_WmsListMessagesTlvs);
}

// Like a plain success test, but it also hands out the module's error code so that send and delete
// can translate it into a specific status.
static NDIS_STATUS HCP_WmsError(PHCP_MESSAGE_HEADER message, PUSHORT error)
{
    // Preset to a failure value, so a message whose result was not filled in cannot pass as a
    // success.
    USHORT result = 1;
    *error = 0;
    return HcpMessageResult(message, &result, error) && result == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// ---- Hexadecimal text

void HCP_BytesToHex(const UCHAR* bytes, ULONG count, PCHAR text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (ULONG i = 0; i < count; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
}

// Accepts both letter cases. The nibble is left alone for other characters, which is why
// HCP_HexToBytes presets both halves to zero.
static BOOLEAN HCP_HexDigit(CHAR c, PUCHAR nibble)
{
    if (c >= '0' && c <= '9') {
        *nibble = (UCHAR)(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = (UCHAR)(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = (UCHAR)(c - 'a' + 10);
    } else {
        return FALSE;
    }
    return TRUE;
}

// Converts text of a given length, not up to a terminator. Odd lengths, text too long for the
// buffer and foreign characters all give FALSE with a count of 0, although bytes converted before
// a bad character are already in the buffer. Empty text succeeds with a count of 0, so a caller
// that needs content must test for it.
BOOLEAN HCP_HexToBytes(const CHAR* text, ULONG length, PUCHAR bytes, ULONG capacity, PULONG count)
{
    BOOLEAN ok = (BOOLEAN)(length % 2 == 0 && length / 2 <= capacity);
    // The loop stops at the first bad pair because ok is part of its condition. When the length
    // check failed, nothing is written at all.
    for (ULONG i = 0; ok && i < length / 2; i++) {
        UCHAR high = 0, low = 0;
        ok = (BOOLEAN)(HCP_HexDigit(text[2 * i], &high) && HCP_HexDigit(text[2 * i + 1], &low));
        bytes[i] = (UCHAR)((high << 4) | low);
    }
    *count = ok ? length / 2 : 0;
    return ok;
}

// ---- Builders of the requests without a store

USHORT HCP_WmsEventReportTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return HcpAppendTlvU8(message, 0x10, 1) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

// The requested SMSC address: at most 15 characters of its 16-byte field, sent with its terminator.
USHORT HCP_WmsSetSmscAddressTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    CHAR text[WWAN_SMS_ADDRESS_MAX_LEN] = {0};
    // The full structure must be present before the address field is read from it. A refusal is
    // passed back as HCP_TLV_OVERFLOW, the same value used when a TLV does not fit.
    if (slot == NULL || slot->BufferCopy == NULL || slot->BufferCopyLength < sizeof(NDIS_WWAN_SET_SMS_CONFIGURATION)) {
        return HCP_TLV_OVERFLOW;
    }
    const CHAR* field = ((const NDIS_WWAN_SET_SMS_CONFIGURATION*)slot->BufferCopy)->SetSmsConfiguration.ScAddress;
    USHORT length = 0;
    // Stops at the field's limit even when the host left out the terminator. The zero-filled local
    // copy supplies it: eight characters are sent as nine bytes.
    while (length < SMS_SMSC_DIGITS && field[length] != '\0') {
        text[length] = field[length];
        length++;
    }
    return HcpAppendTlv(message, 0x01, text, (USHORT)(length + 1)) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

USHORT HCP_WmsStorageMaxSizeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // The set-up runs without a slot and keeps its current store in SmsSetupStore, not in the
    // event chain. A configuration request uses the store of its own chain, so the two sequences
    // do not disturb each other's position.
    UCHAR store = slot != NULL ? HCP_SmsChain(adapter, slot)->Store : adapter->Hcp.SmsSetupStore;
    return HcpAppendTlvU8(message, 0x01, store) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

// ---- Dispatcher rows

// Every SMS OID starts with Get SMSC Address on a slot that carries its own chain state; a configuration
// set is served on GSM devices only, a query on GSM and CDMA devices.
BOOLEAN HCP_SmsFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId, HCP_TLV_BUILDER* builder)
{
    // The class is checked before anything is allocated, so a refused configuration request leaves
    // no memory behind.
    LONG cls = ReadAcquire(&adapter->Hcp.CellularClass);
    if (slot->Oid == OID_WWAN_SMS_CONFIGURATION &&
        !(cls == HCP_CLASS_GSM || (cls == HCP_CLASS_CDMA && !slot->IsSet))) {
        return FALSE;
    }
    PHCP_SMS_SLOT_CHAIN chain =
        (PHCP_SMS_SLOT_CHAIN)ExAllocatePoolWithTag(NonPagedPool, sizeof(HCP_SMS_SLOT_CHAIN), MP_TAG_GENERAL);
    if (chain == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for the chain of %s", MPOidName(slot->Oid));
        return FALSE;
    }
    // Pool memory arrives with arbitrary content, and the handlers rely on the chain's store and
    // counts having defined values.
    RtlZeroMemory(chain, sizeof(*chain));
    slot->ChainContext = chain;
    *messageId = HCP_WMS_GET_SMSC_ADDRESS;
    *builder = NULL;
    return TRUE;
}

// A configuration OID also switches the new-message reports on.
ULONG HCP_SmsConfigurationExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength)
{
    // The flag is set before the request is sent. Even if this request fails,
    // HCP_SmsRestoreReports still knows that the reports are wanted.
    InterlockedExchange(&adapter->Hcp.SmsReportsOn, 1);
    return HCP_SendRequest(adapter, NULL, HCP_SVC_WMS, HCP_WMS_SET_EVENT_REPORT, HCP_WmsEventReportTlvs, 1);
}

// The module keeps the reports per client: a WMS client obtained afresh (after D3) gets them again once a
// configuration OID had switched them on.
void HCP_SmsRestoreReports(PMP_ADAPTER adapter)
{
    if (ReadAcquire(&adapter->Hcp.SmsReportsOn) != 0) {
        HCP_SendRequest(adapter, NULL, HCP_SVC_WMS, HCP_WMS_SET_EVENT_REPORT, HCP_WmsEventReportTlvs, 1);
    }
}

void HCP_InitSmsReceive(PMP_ADAPTER adapter, PUCHAR payload)
{
    ((PNDIS_WWAN_SMS_RECEIVE)payload)->SmsListHeader.ElementType = WwanStructSmsPdu;
}

// ---- Get SMSC Address

// The answer's digits, at most 15, into a zero-filled 16-byte field; FALSE without an address TLV.
static BOOLEAN HCP_ReadSmscDigits(PHCP_MESSAGE_HEADER message, PCHAR digits)
{
    HCP_READER value;
    const UCHAR* type = NULL;
    const UCHAR* text = NULL;
    UCHAR length = 0;
    RtlZeroMemory(digits, WWAN_SMS_ADDRESS_MAX_LEN);
    // The address TLV holds three bytes that are skipped here, then a length byte, then the
    // digits.
    if (!HcpMessageFindTlv(message, 0x01, &value) || !HcpReadBytes(&value, 3, &type) ||
        !HcpReadU8(&value, &length)) {
        return FALSE;
    }
    // The length byte is only a claim. It is cut to the bytes really left in the TLV and then to
    // 15: a claimed 20 with 12 bytes left gives 12, and with 20 left gives 15. A length of 0 still
    // counts as a valid answer with an empty address.
    ULONG take = length < HcpReaderRemaining(&value) ? length : HcpReaderRemaining(&value);
    take = take < SMS_SMSC_DIGITS ? take : SMS_SMSC_DIGITS;
    if (take != 0 && HcpReadBytes(&value, take, &text)) {
        RtlCopyMemory(digits, text, take);
    }
    return TRUE;
}

static void HCP_StoreSmsc(PMP_ADAPTER adapter, const CHAR* digits)
{
    NdisAcquireSpinLock(&adapter->ControlLock);   // the set-up timer reads it
    RtlZeroMemory(adapter->SmscAddress, sizeof(adapter->SmscAddress));
    RtlCopyMemory(adapter->SmscAddress, digits, SMS_SMSC_DIGITS);
    NdisReleaseSpinLock(&adapter->ControlLock);
}

// A failed set-up step: the next try (at most four in all) starts again with the UIM store.
static void HCP_SmsSetupFailed(PMP_ADAPTER adapter)
{
    // The store is reset along with the retry because HCP_WmsStorageMaxSizeTlvs takes it from
    // here. A failure during the NV step would otherwise leave the next try asking for NV first
    // and missing the UIM size.
    adapter->Hcp.SmsSetupStore = HCP_WMS_STORE_UIM;
    HCP_ArmSmsSetup(adapter);
}

// Second stage of the set-up, reached by an SMSC answer without a slot. It stores the address and
// then asks for the store sizes, UIM first.
static void HCP_SmsSetupSmsc(PMP_ADAPTER adapter, BOOLEAN ok, const CHAR* digits)
{
    if (!ok) {
        HCP_SmsSetupFailed(adapter);
        return;
    }
    HCP_StoreSmsc(adapter, digits);
    adapter->Hcp.SmsSetupStore = HCP_WMS_STORE_UIM;
    // Sizes are fetched only while the maximum index is unknown. A later set-up run with a known
    // maximum refreshes the address and ends here.
    if (adapter->Hcp.SmsMaxIndex == 0) {
        HCP_SendWms(adapter, NULL, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs);
    }
}

// Continues a configuration request after the SMSC answer. A query goes on to collect both store
// sizes, while a set goes on to write the new address. The caller has already stored the device
// state as the result, so a branch that sets nothing and sends nothing ends with that result.
static void HCP_SmscForConfiguration(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, const CHAR* digits)
{
    PWWAN_SMS_CONFIGURATION configuration = &((PNDIS_WWAN_SMS_CONFIGURATION)HCP_Payload(slot))->SmsConfiguration;
    ULONG format = 0;
    // Outside GSM the outcome of the SMSC request does not matter: the address is neither required
    // nor reported, and the chain goes straight to the sizes.
    if (ReadAcquire(&adapter->Hcp.CellularClass) != HCP_CLASS_GSM) {
        HCP_SmsChain(adapter, slot)->Store = HCP_WMS_STORE_UIM;
        HCP_SendWms(adapter, slot, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs);
    } else if (!ok) {
        HCP_SetSlotResult(slot, WWAN_STATUS_NOT_INITIALIZED);
    } else if (!slot->IsSet) {
        RtlCopyMemory(configuration->ScAddress, digits, sizeof(configuration->ScAddress));
        configuration->SmsFormat = WwanSmsFormatPdu;
        // The queried address also refreshes the adapter's copy, which is what
        // HCP_IndicateSmsConfiguration reports.
        HCP_StoreSmsc(adapter, digits);
        HCP_SmsChain(adapter, slot)->Store = HCP_WMS_STORE_UIM;
        HCP_SendWms(adapter, slot, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs);
    } else if (!HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SET_SMS_CONFIGURATION, SetSmsConfiguration.SmsFormat, &format) ||
               format != WwanSmsFormatPdu) {
        HCP_SetSlotResult(slot, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
    } else if (((const NDIS_WWAN_SET_SMS_CONFIGURATION*)slot->BufferCopy)->SetSmsConfiguration.ScAddress[0] != '\0') {
        // An empty address means there is nothing to change. No request is sent then, and the set
        // completes with the result already in the slot.
        HCP_SendWms(adapter, slot, HCP_WMS_SET_SMSC_ADDRESS, HCP_WmsSetSmscAddressTlvs);
    }
}

// Sending also needs the radio on and a registration.
static NDIS_STATUS HCP_SmsSendState(PMP_ADAPTER adapter)
{
    NDIS_STATUS status = HCP_StatusByDeviceState(adapter, NDIS_STATUS_SUCCESS,
                                                 HCP_REFUSE_NOT_READY | HCP_REFUSE_RADIO_OFF);
    // Registration is looked at only once the device state has passed, so a device that is not
    // ready or has its radio off reports that reason first.
    if (status == NDIS_STATUS_SUCCESS && ReadNoFence((volatile LONG*)&adapter->RegisterState) != 1) {
        status = WWAN_STATUS_NOT_REGISTERED;
    }
    return status;
}

static NDIS_STATUS HCP_SmsRawMessage(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUCHAR raw, PUSHORT length,
                                     PUCHAR format);

// Validates a send request completely before anything goes to the module. The converted bytes are
// dropped here, since HCP_WmsRawSendTlvs converts again while building. This pass exists to give
// the host a precise status, because the builder can only report that it failed.
static void HCP_SmscForSend(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    UCHAR raw[WWAN_SMS_PDU_HEX_BUF_LEN];
    USHORT length = 0;
    UCHAR format = 0;
    ULONG smsFormat = 0;
    NDIS_STATUS status = HCP_SmsSendState(adapter);
    if (status == NDIS_STATUS_SUCCESS &&
        (!HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_SEND, SmsSend.SmsFormat, &smsFormat) ||
         smsFormat != WwanSmsFormatPdu)) {
        status = WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = HCP_SmsRawMessage(adapter, slot, raw, &length, &format);
    }
    // The result is stored before sending, since HCP_SendWms replaces it with a failure if the
    // request cannot go out.
    HCP_SetSlotResult(slot, status);
    if (status == NDIS_STATUS_SUCCESS) {
        HCP_SendWms(adapter, slot, HCP_WMS_RAW_SEND, HCP_WmsRawSendTlvs);
    }
}

// Chooses where a delete starts. A single index is resolved to exactly one store and place, the
// place being kept in ReadPosition for the builder. Every other filter starts with UIM, and
// HCP_SmsDeleteAnswer moves on to NV.
static void HCP_SmscForDelete(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    ULONG flag = 0, index = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Flags above the draft value are refused here, and again in the builder, because the flag
    // later selects an entry of a six-entry table.
    if (!HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_DELETE, SmsFilter.Flag, &flag) || flag > WwanSmsFlagDraft) {
        status = WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED;
    } else if (flag == WwanSmsFlagIndex) {
        if (!HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_DELETE, SmsFilter.MessageIndex, &index) ||
            !HCP_SmsIndexToStore(adapter, index, &chain->Store, &chain->ReadPosition)) {
            status = WWAN_STATUS_SMS_INVALID_MEMORY_INDEX;
        }
    } else {
        chain->Store = HCP_WMS_STORE_UIM;
    }
    HCP_SetSlotResult(slot, status);
    if (status == NDIS_STATUS_SUCCESS) {
        HCP_SendWms(adapter, slot, HCP_WMS_DELETE, HCP_WmsDeleteTlvs);
    }
}

// A status request reads the last announced message when its index still maps to a store.
// Otherwise, for example with index 0, it walks the stores by listing them.
static void HCP_SmscForStatus(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    UCHAR store = 0;
    ULONG storageIndex = 0;
    if (HCP_SmsIndexToStore(adapter, adapter->Hcp.SmsNewMessageIndex, &store, &storageIndex)) {
        HCP_SmsReadIndex(adapter, slot, adapter->Hcp.SmsNewMessageIndex);
    } else {
        HCP_SmsListStores(adapter, slot);
    }
}

// Pairs an SMS OID with the size of the payload its completion carries.
typedef struct _HCP_SMS_OID_ROW {
    NDIS_OID Oid;
    ULONG PayloadSize;
} HCP_SMS_OID_ROW;

static const HCP_SMS_OID_ROW gSmsOidRows[] = {
    {OID_WWAN_SMS_CONFIGURATION, sizeof(NDIS_WWAN_SMS_CONFIGURATION)},
    {OID_WWAN_SMS_READ, sizeof(NDIS_WWAN_SMS_RECEIVE)},
    {OID_WWAN_SMS_SEND, sizeof(NDIS_WWAN_SMS_SEND_STATUS)},
    {OID_WWAN_SMS_DELETE, sizeof(NDIS_WWAN_SMS_DELETE_STATUS)},
    {OID_WWAN_SMS_STATUS, sizeof(NDIS_WWAN_SMS_STATUS)},
};

// Gate that the response handlers pass before they touch the slot's payload or chain. It accepts
// only the five SMS OIDs with an attached chain, and passes the row's payload size on for the
// final check. Anything else is marked as unsuccessful.
BOOLEAN HCP_SmsSlot(PMP_REQUEST_SLOT slot)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gSmsOidRows); i++) {
        if (slot->Oid == gSmsOidRows[i].Oid && slot->ChainContext != NULL) {
            return HCP_SlotServes(slot, slot->Oid, gSmsOidRows[i].PayloadSize, STATUS_UNSUCCESSFUL);
        }
    }
    slot->ResultStatus = STATUS_UNSUCCESSFUL;
    return FALSE;
}

// The fork of all SMS chains, since each begins with this request. Without a slot the answer
// belongs to the set-up. With one, the OID decides the next step. Only a configuration request
// looks at whether the address was obtained. Read, send, delete and status go on even when this
// answer reports a failure.
UCHAR HCP_WmsGetSmscAddressRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    CHAR digits[WWAN_SMS_ADDRESS_MAX_LEN];
    BOOLEAN ok = (BOOLEAN)(HcpMessageSucceeded(message) && HCP_ReadSmscDigits(message, digits));
    if (!ok) {
        // When the message itself failed, HCP_ReadSmscDigits was never called and the array holds
        // stack content, so it is cleared here before being passed on.
        RtlZeroMemory(digits, sizeof(digits));
    }
    if (slot == NULL) {
        HCP_SmsSetupSmsc(adapter, ok, digits);
    } else if (HCP_SmsSlot(slot)) {
        NDIS_STATUS state = HCP_SmsDeviceState(adapter, NDIS_STATUS_SUCCESS);
        // Stored first as the default outcome. The branches below overwrite it when they find a
        // reason to.
        HCP_SetSlotResult(slot, state);
        if (state != NDIS_STATUS_SUCCESS) {
            // The chain ends here.
        } else if (slot->Oid == OID_WWAN_SMS_CONFIGURATION) {
            HCP_SmscForConfiguration(adapter, slot, ok, digits);
        } else if (slot->Oid == OID_WWAN_SMS_READ) {
            HCP_SmsStartRead(adapter, slot);
        } else if (slot->Oid == OID_WWAN_SMS_SEND) {
            HCP_SmscForSend(adapter, slot);
        } else if (slot->Oid == OID_WWAN_SMS_DELETE) {
            HCP_SmscForDelete(adapter, slot);
        } else {
            HCP_SmscForStatus(adapter, slot);
        }
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// Last step of a configuration set. The device state is evaluated again because it may have
// changed while the request was under way.
UCHAR HCP_WmsSetSmscAddressRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (slot != NULL && slot->Oid == OID_WWAN_SMS_CONFIGURATION && HCP_SmsSlot(slot)) {
        HCP_SetSlotResult(slot, HCP_SmsDeviceState(adapter, ok ? NDIS_STATUS_SUCCESS : WWAN_STATUS_SMS_UNKNOWN_ERROR));
    } else if (slot != NULL) {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- Get Storage Max Size

static BOOLEAN HCP_ReadStoreSize(PHCP_MESSAGE_HEADER message, PULONG size)
{
    HCP_READER value;
    return (BOOLEAN)(HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) &&
                     HcpReadU32(&value, size));
}

static void HCP_StoreCapacity(PMP_ADAPTER adapter, UCHAR store, ULONG size)
{
    if (store == HCP_WMS_STORE_UIM) {
        adapter->Hcp.SmsUimCapacity = size;
    } else {
        adapter->Hcp.SmsNvCapacity = size;
    }
}

static void HCP_IndicateSmsConfiguration(PMP_ADAPTER adapter)
{
    NDIS_WWAN_SMS_CONFIGURATION record;
    RtlZeroMemory(&record, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = sizeof(record);
    NdisAcquireSpinLock(&adapter->ControlLock);
    // Only 15 characters are copied into the cleared record, which leaves the last byte of a
    // 16-byte field as its terminator. The lock covers the copy alone and is released before the
    // indication is made.
    RtlCopyMemory(record.SmsConfiguration.ScAddress, adapter->SmscAddress, SMS_SMSC_DIGITS);
    NdisReleaseSpinLock(&adapter->ControlLock);
    record.SmsConfiguration.ulMaxMessageIndex = adapter->Hcp.SmsMaxIndex;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_SMS_CONFIGURATION, &record, sizeof(record));
}

// Runs twice per set-up: the UIM answer switches the store and asks again, the NV answer completes
// the sum. Sizes of 30 and 225 give a maximum index of 255, which is then indicated. A failure of
// either step restarts the sequence through HCP_SmsSetupFailed.
static void HCP_SmsSetupStoreSize(PMP_ADAPTER adapter, BOOLEAN ok, ULONG size)
{
    if (!ok) {
        HCP_SmsSetupFailed(adapter);
        return;
    }
    // Must come before the store is switched below, or the UIM size would be filed as the NV size.
    HCP_StoreCapacity(adapter, adapter->Hcp.SmsSetupStore, size);
    if (adapter->Hcp.SmsSetupStore == HCP_WMS_STORE_UIM) {
        adapter->Hcp.SmsSetupStore = HCP_WMS_STORE_NV;
        HCP_SendWms(adapter, NULL, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs);
        return;
    }
    adapter->Hcp.SmsSetupStore = HCP_WMS_STORE_UIM;
    adapter->Hcp.SmsMaxIndex = adapter->Hcp.SmsUimCapacity + adapter->Hcp.SmsNvCapacity;
    // With both stores at size 0 nothing is indicated, and the maximum stays 0, so a later set-up
    // run asks for the sizes again.
    if (adapter->Hcp.SmsMaxIndex != 0) {
        HCP_IndicateSmsConfiguration(adapter);
    }
}

// Serves the set-up and configuration requests. For a request, one failed store is tolerated: its
// size is simply not added, and NV is still asked after a UIM failure. Only a total of 0 after
// both answers turns into an error.
UCHAR HCP_WmsGetStorageMaxSizeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    ULONG size = 0;
    BOOLEAN ok = HCP_ReadStoreSize(message, &size);
    if (slot == NULL) {
        HCP_SmsSetupStoreSize(adapter, ok, size);
    } else if (slot->Oid == OID_WWAN_SMS_CONFIGURATION && HCP_SmsSlot(slot)) {
        PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
        PWWAN_SMS_CONFIGURATION configuration = &((PNDIS_WWAN_SMS_CONFIGURATION)HCP_Payload(slot))->SmsConfiguration;
        if (ok) {
            // The total builds up in the payload itself: 30 from UIM and then a failed NV answer
            // still reports 30.
            configuration->ulMaxMessageIndex += size;
            HCP_StoreCapacity(adapter, chain->Store, size);
        }
        if (chain->Store == HCP_WMS_STORE_UIM) {
            chain->Store = HCP_WMS_STORE_NV;
            HCP_SendWms(adapter, slot, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs);
        } else if (configuration->ulMaxMessageIndex == 0) {
            HCP_SetSlotResult(slot, WWAN_STATUS_SMS_UNKNOWN_ERROR);
        }
    } else if (slot != NULL) {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// For requests without further consequences: a failure is traced under the given name and returned
// to the dispatcher, and no slot is changed.
UCHAR HCP_WmsReportResult(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, const char* what)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (!ok) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "WMS %s failed", what);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_WmsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_WmsReportResult(adapter, message, "Set Event Report");
}

// ---- Sending

// The raw message of the request. GSM: the PDU's hexadecimal text (to its terminator or the end of its
// field) must convert whole, and the size byte with the SMSC part in front must be what it converted to.
// CDMA: the PDU bytes as they are, bounded by the request's length.
static NDIS_STATUS HCP_SmsRawMessage(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUCHAR raw, PUSHORT length,
                                     PUCHAR format)
{
    if (slot == NULL || slot->BufferCopy == NULL || slot->BufferCopyLength < sizeof(NDIS_WWAN_SMS_SEND)) {
        return WWAN_STATUS_INVALID_PARAMETERS;
    }
    const WWAN_SMS_SEND_PDU* pdu = &((const NDIS_WWAN_SMS_SEND*)slot->BufferCopy)->SmsSend.u.Pdu;
    ULONG size = pdu->Size;
    const CHAR* text = pdu->PduData;
    if (ReadAcquire(&adapter->Hcp.CellularClass) != HCP_CLASS_GSM) {
        RtlCopyMemory(raw, text, size);
        *length = (USHORT)size;
        *format = HCP_WMS_FORMAT_CDMA;
        return NDIS_STATUS_SUCCESS;
    }
    ULONG textLength = 0;
    ULONG converted = 0;
    // The scan is limited to the field, so text that fills it without a terminator is still read
    // correctly.
    while (textLength < WWAN_SMS_PDU_HEX_BUF_LEN && text[textLength] != '\0') {
        textLength++;
    }
    // The zero count must be tested before raw[0] is read, since nothing was converted then. The
    // size excludes the SMSC part: with raw[0] = 7 and a size of 20, the text must yield 20 + 1 +
    // 7 = 28 bytes, that is 56 characters.
    if (!HCP_HexToBytes(text, textLength, raw, WWAN_SMS_PDU_HEX_BUF_LEN, &converted) || converted == 0 ||
        size + 1 + raw[0] != converted) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "SMS PDU refused: %u characters, size %u", textLength, size);
        return WWAN_STATUS_INVALID_PARAMETERS;
    }
    *length = (USHORT)converted;
    *format = HCP_WMS_FORMAT_GSM;
    return NDIS_STATUS_SUCCESS;
}

USHORT HCP_WmsRawSendTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR value[3 + WWAN_SMS_PDU_HEX_BUF_LEN];
    USHORT length = 0;
    UCHAR format = 0;
    // The message is converted directly behind the three header bytes, which are filled in
    // afterwards, once format and length are known: one byte of format and two of length.
    if (HCP_SmsRawMessage(adapter, slot, value + 3, &length, &format) != NDIS_STATUS_SUCCESS) {
        return HCP_TLV_OVERFLOW;
    }
    value[0] = format;
    HcpWriteU16(value + 1, length);
    return HcpAppendTlv(message, 0x01, value, (USHORT)(3 + length)) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

// One translation from a module error to the status given to the host.
typedef struct _HCP_SMS_ERROR_ROW {
    USHORT Error;
    NDIS_STATUS Status;
} HCP_SMS_ERROR_ROW;

static const HCP_SMS_ERROR_ROW gSmsSendErrors[] = {
    {HCP_ERR_NETWORK_UNSUPPORTED, WWAN_STATUS_NO_DEVICE_SUPPORT},
    {HCP_ERR_DEVICE_UNSUPPORTED, WWAN_STATUS_NO_DEVICE_SUPPORT},
    {HCP_ERR_DEVICE_NOT_READY, WWAN_STATUS_SMS_NETWORK_TIMEOUT},
    {HCP_ERR_NETWORK_NOT_READY, WWAN_STATUS_SMS_NETWORK_TIMEOUT},
    {HCP_ERR_WMS_INVALID_MESSAGE_ID, WWAN_STATUS_INVALID_PARAMETERS},
    {HCP_ERR_WMS_ENCODING, WWAN_STATUS_SMS_ENCODING_NOT_SUPPORTED},
    {HCP_ERR_WMS_SMSC_ADDRESS, WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS},
};

// Errors missing from the table, including an error of 0 from an answer without a usable result,
// become the unknown-error status.
static NDIS_STATUS HCP_SmsSendError(USHORT error)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gSmsSendErrors); i++) {
        if (gSmsSendErrors[i].Error == error) {
            return gSmsSendErrors[i].Status;
        }
    }
    return WWAN_STATUS_SMS_UNKNOWN_ERROR;
}

UCHAR HCP_WmsRawSendRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT error = 0;
    BOOLEAN ok = (BOOLEAN)(HCP_WmsError(message, &error) == NDIS_STATUS_SUCCESS);
    if (slot != NULL && slot->Oid == OID_WWAN_SMS_SEND && HCP_SmsSlot(slot)) {
        // The state is checked again when the answer arrives. If the radio or the registration was
        // lost meanwhile, that reason takes precedence over the module's error code.
        NDIS_STATUS status = HCP_SmsSendState(adapter);
        if (status == NDIS_STATUS_SUCCESS && !ok) {
            status = HCP_SmsSendError(error);
        }
        ((PNDIS_WWAN_SMS_SEND_STATUS)HCP_Payload(slot))->MessageReference = 0;
        HCP_SetSlotResult(slot, status);
    } else if (slot != NULL) {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- Deleting

USHORT HCP_WmsDeleteTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // Indexed by the filter flag. The first two entries are never used, because the flags for all
    // messages and for a single index take other paths below.
    static const UCHAR tagOfFlag[] = {0, 0, HCP_WMS_TAG_MT_NOT_READ, HCP_WMS_TAG_MT_READ, 2, 3};
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    ULONG flag = 0;
    if (slot == NULL || !HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_DELETE, SmsFilter.Flag, &flag) ||
        flag > WwanSmsFlagDraft) {
        return HCP_TLV_OVERFLOW;
    }
    BOOLEAN ok = HcpAppendTlvU8(message, 0x01, chain->Store);
    // An index adds the place within the store, a status filter adds the matching tag, and the
    // filter for all messages adds nothing beyond the store.
    if (flag == WwanSmsFlagIndex) {
        ok = (BOOLEAN)(ok && HcpAppendTlvU32(message, 0x10, chain->ReadPosition));
    } else if (flag != WwanSmsFlagAll) {
        ok = (BOOLEAN)(ok && HcpAppendTlvU8(message, 0x11, tagOfFlag[flag]));
    }
    return ok ? message->TlvLength : HCP_TLV_OVERFLOW;
}

// An empty place counts as success, because a message that is already gone needs no error.
NDIS_STATUS HCP_SmsIndexError(USHORT error)
{
    return error == HCP_ERR_INVALID_INDEX ? WWAN_STATUS_SMS_INVALID_MEMORY_INDEX
           : error == HCP_ERR_NO_ENTRY    ? NDIS_STATUS_SUCCESS
                                          : WWAN_STATUS_SMS_MEMORY_FAILURE;
}

// Evaluates one store's answer and decides whether the other store follows. An indexed delete ends
// after one answer, while the other filters continue from UIM to NV as long as the result is still
// a success.
static void HCP_SmsDeleteAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, USHORT error)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    ULONG flag = 0;
    NDIS_STATUS status = HCP_SmsDeviceState(adapter, NDIS_STATUS_SUCCESS);
    BOOLEAN gsm = (BOOLEAN)(ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM);
    HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_DELETE, SmsFilter.Flag, &flag);
    if (status != NDIS_STATUS_SUCCESS || ok) {
        // the device state decides, or the delete succeeded
    } else if (flag == WwanSmsFlagIndex) {
        status = HCP_SmsIndexError(error);
    } else if (gsm ? error != HCP_ERR_NO_ENTRY : chain->Store == HCP_WMS_STORE_NV) {
        status = WWAN_STATUS_SMS_MEMORY_FAILURE;
    }
    HCP_SetSlotResult(slot, status);
    // Switching the store before sending matters twice: the builder reads it, and the next answer
    // sees NV here and ends the chain.
    if (status == NDIS_STATUS_SUCCESS && flag != WwanSmsFlagIndex && chain->Store == HCP_WMS_STORE_UIM) {
        chain->Store = HCP_WMS_STORE_NV;
        HCP_SendWms(adapter, slot, HCP_WMS_DELETE, HCP_WmsDeleteTlvs);
    }
}

UCHAR HCP_WmsDeleteRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT error = 0;
    BOOLEAN ok = (BOOLEAN)(HCP_WmsError(message, &error) == NDIS_STATUS_SUCCESS);
    if (slot != NULL && slot->Oid == OID_WWAN_SMS_DELETE && HCP_SmsSlot(slot)) {
        HCP_SmsDeleteAnswer(adapter, slot, ok, error);
    } else if (slot != NULL) {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}
