// Short messages: reading (by index and by filter, UIM then NV, one message per Raw Read and every message
// but the last in its own more-data indication), the status query, and the new-message event with its
// unsolicited status indication. Each chain keeps its own state (HCP_SmsChain). Worker thread.
#include "hcp_sms.h"

// The read filter of an OID_WWAN_SMS_READ slot; WwanSmsFlagIndex for any other slot.
static ULONG HCP_SmsReadFlag(PMP_REQUEST_SLOT slot)
{
    ULONG flag = WwanSmsFlagIndex;
    if (slot != NULL && slot->Oid == OID_WWAN_SMS_READ) {
        HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.Flag, &flag);
    }
    return flag;
}

static BOOLEAN HCP_SmsListedRead(PMP_REQUEST_SLOT slot)
{
    return (BOOLEAN)(slot != NULL && slot->Oid == OID_WWAN_SMS_READ && HCP_SmsReadFlag(slot) != WwanSmsFlagIndex);
}

static PUCHAR HCP_SmsListEntry(PMP_REQUEST_SLOT slot, ULONG position)
{
    return ((PHCP_SMS_SLOT_CHAIN)slot->ChainContext)->MessageList + position * HCP_SMS_LIST_ENTRY_BYTES;
}

// The storage index the next Raw Read or Modify Tag addresses.
static ULONG HCP_SmsStorageIndex(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    if (HCP_SmsListedRead(slot) && slot->ChainContext != NULL && chain->ReadPosition < chain->ListedCount) {
        return HcpLoadU32(HCP_SmsListEntry(slot, chain->ReadPosition));
    }
    return chain->ReadPosition;
}

// ---- Builders

USHORT HCP_WmsRawReadTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR value[5];
    value[0] = HCP_SmsChain(adapter, slot)->Store;
    HcpWriteU32(value + 1, HCP_SmsStorageIndex(adapter, slot));
    return HcpAppendTlv(message, 0x01, value, sizeof(value)) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

USHORT HCP_WmsModifyTagTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR value[6];
    value[0] = HCP_SmsChain(adapter, slot)->Store;
    HcpWriteU32(value + 1, HCP_SmsStorageIndex(adapter, slot));
    value[5] = HCP_WMS_TAG_MT_READ;
    return HcpAppendTlv(message, 0x01, value, sizeof(value)) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

USHORT HCP_WmsListMessagesTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    static const UCHAR tagOfFlag[] = {0, 0, HCP_WMS_TAG_MT_NOT_READ, HCP_WMS_TAG_MT_READ, 2, 3};
    ULONG flag = HCP_SmsReadFlag(slot);
    BOOLEAN ok = HcpAppendTlvU8(message, 0x01, HCP_SmsChain(adapter, slot)->Store);
    if (slot == NULL) {
        adapter->Hcp.SmsEventChainAwaited = 1u + HcpReadU16((const UCHAR*)message - HCP_SERVICE_HEADER_SIZE + 1);
    }
    if (HCP_SmsListedRead(slot) && flag > WwanSmsFlagIndex && flag <= WwanSmsFlagDraft) {
        ok = (BOOLEAN)(ok && HcpAppendTlvU8(message, 0x10, tagOfFlag[flag]));
    }
    return ok ? message->TlvLength : HCP_TLV_OVERFLOW;
}

// ---- Answers read

// The message list's count, bounded by the entries its TLV carries and by the list's capacity; the entries
// go into `list` when one is given. FALSE for an error answer or one without a list.
static BOOLEAN HCP_ReadMessageList(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PUCHAR list, PULONG count)
{
    HCP_READER value;
    const UCHAR* entries = NULL;
    ULONG claimed = 0;
    *count = 0;
    if (!HcpMessageSucceeded(message) || !HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU32(&value, &claimed)) {
        return FALSE;
    }
    ULONG carried = HcpReaderRemaining(&value) / HCP_SMS_LIST_ENTRY_BYTES;
    ULONG bounded = claimed < carried ? claimed : carried;
    bounded = bounded < HCP_SMS_LIST_CAPACITY ? bounded : HCP_SMS_LIST_CAPACITY;
    if (bounded != claimed) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "message list of %u entries read as %u", claimed, bounded);
    }
    if (list != NULL && bounded != 0 && HcpReadBytes(&value, bounded * HCP_SMS_LIST_ENTRY_BYTES, &entries)) {
        RtlCopyMemory(list, entries, bounded * HCP_SMS_LIST_ENTRY_BYTES);
    }
    *count = bounded;
    return TRUE;
}

typedef struct _HCP_SMS_MESSAGE {
    UCHAR Tag;
    USHORT Length;
    const UCHAR* Raw;
} HCP_SMS_MESSAGE;

// The Raw Read answer's message, its length checked against the bytes its TLV carries.
static BOOLEAN HCP_ReadRawMessage(PHCP_MESSAGE_HEADER message, HCP_SMS_MESSAGE* sms)
{
    HCP_READER value;
    UCHAR format = 0;
    return (BOOLEAN)(HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) &&
                     HcpReadU8(&value, &sms->Tag) && HcpReadU8(&value, &format) &&
                     HcpReadU16(&value, &sms->Length) && HcpReadBytes(&value, sms->Length, &sms->Raw));
}

static const WWAN_MSG_STATUS gMsgStatusOfTag[] = {WwanMsgStatusOld, WwanMsgStatusNew, WwanMsgStatusSent,
                                                  WwanMsgStatusDraft};

// Fills the read payload's record. GSM: the raw message as hex text, its size byte without the SMSC part;
// CDMA: the bytes as they are. A record that does not fit its field or describes an SMSC part longer than
// the message is refused (FALSE) and the payload keeps what it held.
static BOOLEAN HCP_SmsFillRecord(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const HCP_SMS_MESSAGE* sms,
                                 ULONG globalIndex)
{
    PHCP_SMS_RECEIVE_RECORD payload = (PHCP_SMS_RECEIVE_RECORD)HCP_Payload(slot);
    PWWAN_SMS_PDU_RECORD record = &payload->Record;
    BOOLEAN gsm = (BOOLEAN)(ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM);
    ULONG length = sms->Length;
    if (sms->Tag >= RTL_NUMBER_OF(gMsgStatusOfTag) ||
        (gsm ? length == 0 || length > HCP_SMS_GSM_RAW_MAX || length < 1u + sms->Raw[0]
             : length > HCP_SMS_RAW_MAX)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "SMS record refused: tag %u, raw length %u", sms->Tag, length);
        return FALSE;
    }
    RtlZeroMemory(record, sizeof(*record));
    payload->List.SmsListHeader.ElementCount = 1;
    record->MessageIndex = globalIndex;
    record->MsgStatus = gMsgStatusOfTag[sms->Tag];
    if (gsm) {
        record->Size = (UCHAR)(length - 1 - sms->Raw[0]);
        HCP_BytesToHex(sms->Raw, length, record->PduData);
    } else {
        record->Size = (UCHAR)length;
        RtlCopyMemory(record->PduData, sms->Raw, length);
    }
    payload->List.Header.Size = sizeof(*payload);
    slot->IndicationPayloadSize = sizeof(*payload);
    if (sms->Tag == HCP_WMS_TAG_MT_NOT_READ) {
        HCP_SendWms(adapter, slot, HCP_WMS_MODIFY_TAG, HCP_WmsModifyTagTlvs);
    }
    return TRUE;
}

static BOOLEAN HCP_SmsPayloadHoldsRecord(PMP_REQUEST_SLOT slot)
{
    return (BOOLEAN)(((PNDIS_WWAN_SMS_RECEIVE)HCP_Payload(slot))->SmsListHeader.ElementCount != 0);
}

// The record in the payload goes up now and leaves it, so that no later indication carries it again; the
// slot's own result stays for its final indication.
static void HCP_SmsIndicateMoreData(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PHCP_SMS_RECEIVE_RECORD payload = (PHCP_SMS_RECEIVE_RECORD)HCP_Payload(slot);
    NDIS_STATUS result = slot->ResultStatus;
    HCP_SetSlotResult(slot, WWAN_STATUS_SMS_MORE_DATA);
    MPIndicateRequestStatus(adapter, slot);
    HCP_SetSlotResult(slot, result);
    payload->List.SmsListHeader.ElementCount = 0;
    RtlZeroMemory(&payload->Record, sizeof(payload->Record));
    payload->List.Header.Size = sizeof(payload->List);
    slot->IndicationPayloadSize = sizeof(payload->List);
}

static BOOLEAN HCP_SmsListNv(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    chain->Store = HCP_WMS_STORE_NV;
    chain->NvCount = 0;
    return HCP_SendWms(adapter, slot, HCP_WMS_LIST_MESSAGES, HCP_WmsListMessagesTlvs);
}

// ---- Reading

void HCP_SmsReadIndex(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG index)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    if (!HCP_SmsIndexToStore(adapter, index, &chain->Store, &chain->ReadPosition)) {
        HCP_SetSlotResult(slot, WWAN_STATUS_SMS_INVALID_MEMORY_INDEX);
        return;
    }
    HCP_SendWms(adapter, slot, HCP_WMS_RAW_READ, HCP_WmsRawReadTlvs);
}

static BOOLEAN HCP_SmsPduFormat(PMP_REQUEST_SLOT slot)
{
    ULONG format = 0;
    return (BOOLEAN)(HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_READ, SmsRead.SmsFormat, &format) &&
                     format == WwanSmsFormatPdu);
}

void HCP_SmsStartRead(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    ULONG flag = 0, index = 0;
    if (slot->BufferCopy == NULL || slot->BufferCopyLength < sizeof(NDIS_WWAN_SMS_READ)) {
        HCP_SetSlotResult(slot, WWAN_STATUS_INVALID_PARAMETERS);
    } else if (!HCP_SmsPduFormat(slot)) {
        HCP_SetSlotResult(slot, WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
    } else if (HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.Flag, &flag) &&
               flag == WwanSmsFlagIndex) {
        HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.MessageIndex, &index);
        HCP_SmsReadIndex(adapter, slot, index);
    } else if (flag <= WwanSmsFlagDraft) {
        HCP_SmsListStores(adapter, slot);
    } else {
        HCP_SetSlotResult(slot, WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED);
    }
}

static void HCP_SmsReadListAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    PHCP_SMS_SLOT_CHAIN owner = (PHCP_SMS_SLOT_CHAIN)slot->ChainContext;
    ULONG count = 0;
    NDIS_STATUS state = HCP_SmsDeviceState(adapter, NDIS_STATUS_SUCCESS);
    if (state != NDIS_STATUS_SUCCESS || !HCP_SmsPduFormat(slot)) {
        HCP_SetSlotResult(slot, state != NDIS_STATUS_SUCCESS ? state : WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED);
        return;
    }
    BOOLEAN ok = HCP_ReadMessageList(adapter, message, owner->MessageList, &count);
    if (!ok || count == 0) {
        if (chain->Store == HCP_WMS_STORE_UIM) {
            HCP_SmsListNv(adapter, slot);
        }
        return;
    }
    chain->ListedCount = count;
    if (chain->Store == HCP_WMS_STORE_UIM) {
        chain->UimCount = count;
    } else {
        chain->NvCount = count;
        if (HCP_SmsPayloadHoldsRecord(slot)) {
            HCP_SmsIndicateMoreData(adapter, slot);
        }
    }
    chain->ReadPosition = 0;
    HCP_SendWms(adapter, slot, HCP_WMS_RAW_READ, HCP_WmsRawReadTlvs);
}

static void HCP_SmsListedReadAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, USHORT error,
                                    const HCP_SMS_MESSAGE* sms)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    BOOLEAN nv = (BOOLEAN)(chain->Store == HCP_WMS_STORE_NV);
    if (ok) {
        ULONG index = HCP_SmsStorageIndex(adapter, slot) + 1 + (nv ? adapter->Hcp.SmsUimCapacity : 0);
        ok = HCP_SmsFillRecord(adapter, slot, sms, index);
        error = 0;   // a record that does not fit reads as a memory failure
    }
    if (ok && chain->ReadPosition + 1 < chain->ListedCount) {
        HCP_SmsIndicateMoreData(adapter, slot);
        chain->ReadPosition++;
        HCP_SendWms(adapter, slot, HCP_WMS_RAW_READ, HCP_WmsRawReadTlvs);
    } else if (!nv) {
        HCP_SmsListNv(adapter, slot);
    } else if (!ok) {
        HCP_SetSlotResult(slot, HCP_SmsIndexError(error));
    }
}

static void HCP_SmsIndexReadAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, USHORT error,
                                   const HCP_SMS_MESSAGE* sms)
{
    ULONG index = 0;
    HCP_SMS_RECORD_FIELD(slot, NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.MessageIndex, &index);
    if (ok && HCP_SmsFillRecord(adapter, slot, sms, index)) {
        return;
    }
    HCP_SetSlotResult(slot, HCP_SmsIndexError(ok ? 0 : error));
}

// ---- Status: the announced message (when there is one), then the stores' counts

static BOOLEAN HCP_SmsStoreFull(PMP_ADAPTER adapter, PHCP_SMS_CHAIN chain)
{
    ULONG uim = adapter->Hcp.SmsUimCapacity;
    ULONG nv = adapter->Hcp.SmsNvCapacity;
    return (BOOLEAN)((uim != 0 && chain->UimCount >= uim) || (nv != 0 && chain->NvCount >= nv));
}

static void HCP_SmsIndicateNewMessage(PMP_ADAPTER adapter, ULONG flag)
{
    NDIS_WWAN_SMS_STATUS record;
    RtlZeroMemory(&record, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = sizeof(record);
    record.SmsStatus.uFlag = flag;
    record.SmsStatus.MessageIndex = adapter->Hcp.SmsNewMessageIndex;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_SMS_STATUS, &record, sizeof(record));
}

// One unsolicited chain at a time, since its answers come without a slot: an event that arrives while one
// runs waits for it, and each is announced with its own index. A chain whose list could not be sent still
// announces its message, only without the stores' state.
static void HCP_SmsStartEventChain(PMP_ADAPTER adapter, ULONG globalIndex)
{
    adapter->Hcp.SmsNewMessageIndex = globalIndex;
    adapter->Hcp.SmsEventChainClient = MPClientId(adapter, HCP_SVC_WMS);
    adapter->Hcp.SmsEventChainDeadline =
        (LONGLONG)KeQueryInterruptTime() + (LONGLONG)MP_DEVICE_REQUEST_TIMEOUT_MS * 10000;
    adapter->Hcp.SmsEventChainRunning = (UCHAR)(HCP_SmsListStores(adapter, NULL) ? 1 : 0);
    if (adapter->Hcp.SmsEventChainRunning == 0) {
        HCP_SmsIndicateNewMessage(adapter, WWAN_SMS_FLAG_NEW_MESSAGE);
    }
}

static void HCP_SmsEventChainDone(PMP_ADAPTER adapter)
{
    adapter->Hcp.SmsEventChainRunning = 0;
    while (adapter->Hcp.SmsEventsWaiting != 0 && adapter->Hcp.SmsEventChainRunning == 0) {
        ULONG next = adapter->Hcp.SmsWaitingIndex[0];
        adapter->Hcp.SmsEventsWaiting--;
        RtlMoveMemory(adapter->Hcp.SmsWaitingIndex, adapter->Hcp.SmsWaitingIndex + 1,
                      adapter->Hcp.SmsEventsWaiting * sizeof(ULONG));
        HCP_SmsStartEventChain(adapter, next);
    }
}

// Ends the running chain without its answers: its message is announced without the stores' state, and the
// events waiting behind it go on.
static void HCP_SmsAbandonEventChain(PMP_ADAPTER adapter, const char* why)
{
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "new message %u: %s", adapter->Hcp.SmsNewMessageIndex, why);
    HCP_SmsIndicateNewMessage(adapter, WWAN_SMS_FLAG_NEW_MESSAGE);
    HCP_SmsEventChainDone(adapter);
}

// Worker pass: a chain the device left unanswered past the request limit, or whose client id the device no
// longer holds (a D3, a revoked id), will get no answer.
BOOLEAN HCP_SmsExpireEventChain(PMP_ADAPTER adapter)
{
    if (adapter->Hcp.SmsEventChainRunning == 0 || (ReadNoFence(&adapter->Flags) & MP_FLAG_HALTING) != 0 ||
        (MPClientId(adapter, HCP_SVC_WMS) == adapter->Hcp.SmsEventChainClient &&
         (LONGLONG)KeQueryInterruptTime() < adapter->Hcp.SmsEventChainDeadline)) {
        return FALSE;
    }
    HCP_SmsAbandonEventChain(adapter, "the stores' lists went unanswered");
    return TRUE;
}

// A list answer of the status rule, for the status query's slot or the unsolicited chain (no slot).
static void HCP_SmsStatusListAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    PHCP_SMS_CHAIN chain = HCP_SmsChain(adapter, slot);
    ULONG count = 0;
    BOOLEAN ok = HCP_ReadMessageList(adapter, message, NULL, &count);
    // A chain given up on may still be answered, also once the next one runs: only the list the running
    // chain awaits is its answer.
    if (slot == NULL && (adapter->Hcp.SmsEventChainRunning == 0 ||
                         adapter->Hcp.SmsEventChainAwaited != 1u + adapter->ResponseTransaction)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "message list answer 0x%04X of no running chain dropped",
                adapter->ResponseTransaction);
        return;
    }
    if (chain->Store == HCP_WMS_STORE_UIM) {
        chain->UimCount = ok ? count : 0;
        if (!HCP_SmsListNv(adapter, slot) && slot == NULL) {
            HCP_SmsAbandonEventChain(adapter, "the NV list was not sent");
        }
        return;
    }
    chain->NvCount = ok ? count : 0;
    ULONG full = ok && HCP_SmsStoreFull(adapter, chain) ? WWAN_SMS_FLAG_STORE_FULL : 0;
    if (slot == NULL) {
        HCP_SmsIndicateNewMessage(adapter, WWAN_SMS_FLAG_NEW_MESSAGE | full);
        HCP_SmsEventChainDone(adapter);
    } else {
        ((PNDIS_WWAN_SMS_STATUS)HCP_Payload(slot))->SmsStatus.uFlag |= full;
    }
}

static void HCP_SmsStatusReadAnswer(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok,
                                    const HCP_SMS_MESSAGE* sms)
{
    PWWAN_SMS_STATUS status = &((PNDIS_WWAN_SMS_STATUS)HCP_Payload(slot))->SmsStatus;
    BOOLEAN unread = (BOOLEAN)(ok && sms->Tag == HCP_WMS_TAG_MT_NOT_READ);
    status->uFlag = unread ? WWAN_SMS_FLAG_NEW_MESSAGE : WWAN_SMS_FLAG_NONE;
    status->MessageIndex = unread ? adapter->Hcp.SmsNewMessageIndex : 0;
    HCP_SmsListStores(adapter, slot);
}

// ---- Handlers

UCHAR HCP_WmsListMessagesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (slot == NULL) {
        HCP_SmsStatusListAnswer(adapter, NULL, message);
    } else if (slot->Oid == OID_WWAN_SMS_READ && HCP_SmsSlot(slot)) {
        HCP_SmsReadListAnswer(adapter, slot, message);
    } else if (slot->Oid == OID_WWAN_SMS_STATUS && HCP_SmsSlot(slot)) {
        HCP_SmsStatusListAnswer(adapter, slot, message);
    } else {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_WmsRawReadRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_SMS_MESSAGE sms = {0, 0, NULL};
    USHORT result = 1, error = 0;
    BOOLEAN ok = HCP_ReadRawMessage(message, &sms);
    HcpMessageResult(message, &result, &error);
    if (slot == NULL) {
        // Raw reads are only sent on a slot.
    } else if (slot->Oid == OID_WWAN_SMS_READ && HCP_SmsSlot(slot)) {
        if (HCP_SmsListedRead(slot)) {
            HCP_SmsListedReadAnswer(adapter, slot, ok, error, &sms);
        } else {
            HCP_SmsIndexReadAnswer(adapter, slot, ok, error, &sms);
        }
    } else if (slot->Oid == OID_WWAN_SMS_STATUS && HCP_SmsSlot(slot)) {
        HCP_SmsStatusReadAnswer(adapter, slot, ok, &sms);
    } else {
        slot->ResultStatus = STATUS_UNSUCCESSFUL;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_WmsModifyTagRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_WmsReportResult(adapter, message, "Modify Tag");
}

// A new message: remembered by its global index, then both stores are listed for the unsolicited status.
UCHAR HCP_WmsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    ULONG offset = 0;
    UCHAR type = 0, store = 0;
    ULONG storageIndex = 0;
    if (!HcpMessageNextTlv(message, &offset, &type, &value) || !HcpReadU8(&value, &store) ||
        !HcpReadU32(&value, &storageIndex)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "WMS Event Report without a message");
        return HCP_HANDLER_OK;
    }
    ULONG globalIndex = store == HCP_WMS_STORE_UIM ? storageIndex + 1 : adapter->Hcp.SmsUimCapacity + 1 + storageIndex;
    // With no room to wait, the running chain gives way rather than the new message being lost.
    if (adapter->Hcp.SmsEventChainRunning != 0 && adapter->Hcp.SmsEventsWaiting >= HCP_SMS_EVENTS_WAITING_MAX) {
        HCP_SmsAbandonEventChain(adapter, "announced early, the events behind it fill their queue");
    }
    if (adapter->Hcp.SmsEventChainRunning == 0) {
        HCP_SmsStartEventChain(adapter, globalIndex);
    } else {
        adapter->Hcp.SmsWaitingIndex[adapter->Hcp.SmsEventsWaiting++] = globalIndex;
    }
    return HCP_HANDLER_OK;
}
