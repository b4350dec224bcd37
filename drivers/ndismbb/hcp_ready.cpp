// The ready-state machine: the READY_INFO chain on its slot, the same answers without a slot filling the
// stored record, the device's Event Report, and the helpers the PIN and radio handlers share.
#include "hcp_mbb.h"

// Put in the record as subscriber when ControlKeyLock is 1 and the IMSI or voice number request
// fails. Unlike kDoCoMoImsi it is not stored as an identity.
static const char kNoSubscriber[] = "000000000000000";
static const char kDoCoMoImsi[] = "440100123456789";

// ---- shared helpers

LONG HCP_ReadyState(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->ReadyState); }
// Stores the state and tells nobody; an indication is a separate call to MPIndicateReadyInfo.
void HCP_SetReadyState(PMP_ADAPTER adapter, LONG state) { WriteRelease(&adapter->ReadyState, state); }
LONG HCP_RadioState(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->RadioState); }
void HCP_SetRadioState(PMP_ADAPTER adapter, LONG state) { WriteRelease(&adapter->RadioState, state); }

typedef struct _HCP_READY_REFUSAL {
    LONG ReadyState;
    NDIS_STATUS Status;
} HCP_READY_REFUSAL;

// The order decides when the control key is active, since the locked row then matches beside the
// real state. With all rows refused, off and no SIM still win over PIN required, which in turn
// wins over a bad SIM.
static const HCP_READY_REFUSAL gReadyRefusals[] = {
    {MP_READY_OFF, WWAN_STATUS_NOT_INITIALIZED},
    {MP_READY_NO_SIM, WWAN_STATUS_SIM_NOT_INSERTED},
    {MP_READY_LOCKED, WWAN_STATUS_PIN_REQUIRED},
    {MP_READY_BAD_SIM, WWAN_STATUS_BAD_SIM},
};

// The refuse mask names the states the caller cannot work in; a state outside it is let through.
// With a locked SIM and a mask of off and no SIM, the caller's own status comes back unchanged.
NDIS_STATUS HCP_StatusByDeviceState(PMP_ADAPTER adapter, NDIS_STATUS status, ULONG refuse)
{
    LONG ready = HCP_ReadyState(adapter);
    for (ULONG i = 0; i < RTL_NUMBER_OF(gReadyRefusals); i++) {
        LONG row = gReadyRefusals[i].ReadyState;
        // An active control key refuses like a locked PIN.
        BOOLEAN locked = (BOOLEAN)(row == MP_READY_LOCKED && adapter->Hcp.ControlKeyLock == 1);
        if ((row == ready || locked) && (refuse & HCP_REFUSE(row)) != 0) {
            return gReadyRefusals[i].Status;
        }
    }
    // Tested after the ready states, so those take precedence. An unknown radio state does not
    // refuse.
    if ((refuse & HCP_REFUSE_RADIO_OFF) != 0 && HCP_RadioState(adapter) == MP_RADIO_OFF) {
        return WWAN_STATUS_RADIO_POWER_OFF;
    }
    return status;
}

// The gate before a handler writes to a payload: it checks the OID, the pointer and the size, and
// leaves the reason in ResultStatus. A NULL slot also gives FALSE, so handlers that serve device
// refreshes test for NULL themselves.
BOOLEAN HCP_SlotServes(PMP_REQUEST_SLOT slot, NDIS_OID oid, ULONG payloadSize, NDIS_STATUS wrong)
{
    if (slot == NULL) {
        return FALSE;
    }
    if (slot->Oid != oid || slot->IndicationPayload == NULL || slot->IndicationPayloadSize < payloadSize) {
        slot->ResultStatus = wrong;
        return FALSE;
    }
    return TRUE;
}

PUCHAR HCP_Payload(PMP_REQUEST_SLOT slot) { return (PUCHAR)slot->IndicationPayload; }

// Reads a 32-bit field of the copied set buffer. A field at offset 8 needs 12 copied bytes; if
// they are not there, or the request is no set, the result is 0xFFFFFFFF.
ULONG HCP_SetField(PMP_REQUEST_SLOT slot, ULONG offset)
{
    if (!slot->IsSet || slot->BufferCopy == NULL || slot->BufferCopyLength < offset + 4) {
        return 0xFFFFFFFF;
    }
    return HcpLoadU32((const UCHAR*)slot->BufferCopy + offset);
}

BOOLEAN HCP_SendDms(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT messageId, HCP_TLV_BUILDER builder)
{
    return (BOOLEAN)(HCP_SendRequest(adapter, slot, HCP_SVC_DMS, messageId, builder, 1) != 0);
}

// Sent without a slot, so the answer cannot disturb the request that led here;
// HCP_DmsSetEventReportRsp just traces a failure.
void HCP_SendDmsEventReport(PMP_ADAPTER adapter)
{
    HCP_SendDms(adapter, NULL, HCP_DMS_SET_EVENT_REPORT, HCP_DmsEventReportTlvs);
}

void HCP_SignalDmsSync(PMP_ADAPTER adapter)
{
    KeSetEvent(&adapter->CtlEvents[MpCtlEventDmsResponse], IO_NO_INCREMENT, FALSE);
}

static LONG HCP_Class(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.CellularClass); }

// The record's length: the fixed part and its telephone numbers, never more than the record holds.
static ULONG HCP_ReadyRecordLength(const HCP_READY_RECORD* record)
{
    ULONG count = record->Info.ReadyInfo.TNListHeader.ElementCount;
    return sizeof(record->Info) +
           sizeof(record->TelephoneNumbers[0]) * (count < READY_TN_CAPACITY ? count : READY_TN_CAPACITY);
}

// Indicates the stored record, so subscriber, numbers and ICCID must be in it beforehand. The
// state given here stays in the record, where HCP_EventModeOn looks at it later.
void MPIndicateReadyInfo(PMP_ADAPTER adapter, ULONG wwanReadyState)
{
    PHCP_READY_RECORD record = &adapter->Hcp.ReadyRecord;
    record->Info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record->Info.Header.Revision = NDIS_WWAN_REVISION_1;
    record->Info.Header.Size = sizeof(record->Info);
    record->Info.ReadyInfo.ReadyState = (WWAN_READY_STATE)wwanReadyState;
    record->Info.ReadyInfo.EmergencyMode = WwanEmergencyModeOff;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_READY_INFO, record, HCP_ReadyRecordLength(record));
}

// ---- the record being filled: the slot's payload, or the stored record without a slot

static PHCP_READY_RECORD HCP_ReadyTarget(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // Lets the same handlers serve an OID request and a device refresh. A slot must have passed
    // HCP_SlotServes first.
    return slot != NULL ? (PHCP_READY_RECORD)HCP_Payload(slot) : &adapter->Hcp.ReadyRecord;
}

// Needs a slot. In the stored record the ready state is written by MPIndicateReadyInfo and
// HCP_EventModeOn instead.
static void HCP_Report(PMP_REQUEST_SLOT slot, ULONG wwanReadyState)
{
    ((PHCP_READY_RECORD)HCP_Payload(slot))->Info.ReadyInfo.ReadyState = (WWAN_READY_STATE)wwanReadyState;
}

// Report a state, set the ready state and subscribe to the device's reports: a settled outcome.
static void HCP_Settle(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG wwanReadyState, LONG readyState)
{
    HCP_Report(slot, wwanReadyState);
    HCP_SetReadyState(adapter, readyState);
    HCP_SendDmsEventReport(adapter);
}

// Adds the voice number as the first telephone number, once; a slot's payload grows by one entry.
static void HCP_PutTelephoneNumber(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    const char* voice = HCP_IdentityString(adapter, HCP_ID_VOICE_NUMBER);
    PHCP_READY_RECORD target = HCP_ReadyTarget(adapter, slot);
    PWWAN_LIST_HEADER numbers = &target->Info.ReadyInfo.TNListHeader;
    if (voice == NULL) {
        return;
    }
    HCP_PutText(target->TelephoneNumbers[0], WWAN_TN_LEN, voice);
    if (slot == NULL) {
        // Set, not incremented: the stored record outlives a refresh, and repeated refreshes
        // rewrite the same first entry.
        numbers->ElementCount = 1;
    } else if (numbers->ElementCount < READY_TN_CAPACITY) {
        numbers->ElementCount++;
        slot->IndicationPayloadSize += sizeof(target->TelephoneNumbers[0]);
    }
}

static void HCP_PutSubscriber(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const char* id)
{
    HCP_PutText(HCP_ReadyTarget(adapter, slot)->Info.ReadyInfo.SubscriberId, WWAN_SUBSCRIBERID_LEN, id);
}

static BOOLEAN HCP_IsDoCoMo(PMP_ADAPTER adapter) { return (BOOLEAN)(strcmp(adapter->Hcp.CarrierName, "DoCoMo") == 0); }

// The placeholder IMSI of a DoCoMo module whose SIM gives none, stored when no IMSI is.
static void HCP_StoreDoCoMoImsi(PMP_ADAPTER adapter)
{
    HCP_READER value;
    // The terminator is left out: 16 bytes of array give 15 digits.
    HcpReaderInit(&value, kDoCoMoImsi, sizeof(kDoCoMoImsi) - 1);
    HCP_StoreIdentity(adapter, HCP_ID_IMSI, &value);
}

// The try count is tested and the timer armed under one hold of ControlLock. Once the count
// reaches MP_SMS_SETUP_MAX_TRIES the call does nothing.
void HCP_ArmSmsSetup(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (adapter->SmsTryCount < MP_SMS_SETUP_MAX_TRIES) {
        MPArmTimerLocked(adapter, MpTimerSmsSetup, MP_SMS_SETUP_PERIOD_MS);
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
}

static void HCP_TraceResult(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, const char* what)
{
    // These presets are what gets traced, result 1 and error 0, when the message has no valid
    // result TLV.
    USHORT result = 1, error = 0;
    HcpMessageResult(message, &result, &error);
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "%s: result %u error %u", what, result, error);
}

// Reads the first byte and does not insist on a length of 1. On FALSE the value keeps what the
// caller put there.
static BOOLEAN HCP_ReadU8Tlv(PHCP_MESSAGE_HEADER message, UCHAR type, PUCHAR value)
{
    HCP_READER reader;
    return (BOOLEAN)(HcpMessageFindTlv(message, type, &reader) && HcpReadU8(&reader, value));
}

// ---- Set Event Report

USHORT HCP_DmsEventReportTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // Any class but GSM, one not yet determined included, takes the 0x13 branch.
    BOOLEAN gsm = (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM);
    BOOLEAN ok = (BOOLEAN)(HcpAppendTlvU8(message, 0x14, 1) && HcpAppendTlvU8(message, 0x16, 1));
    if (gsm) {
        ok = (BOOLEAN)(ok && HcpAppendTlvU8(message, 0x12, 1) && HcpAppendTlvU8(message, 0x15, 1));
    } else {
        ok = (BOOLEAN)(ok && HcpAppendTlvU8(message, 0x13, 1));
    }
    // Each TLV takes 4 bytes, so an empty message ends with 16 for GSM and 12 otherwise. One
    // failed append makes the whole request an overflow.
    return ok ? HcpReadU16((const UCHAR*)message + 2) : HCP_TLV_OVERFLOW;
}

UCHAR HCP_DmsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (!HcpMessageSucceeded(message)) {
        HCP_TraceResult(adapter, message, "DMS Set Event Report");
        return HCP_HANDLER_ERROR;
    }
    return HCP_HANDLER_OK;
}

// ---- Get Activation State (CDMA)

UCHAR HCP_DmsGetActivationStateRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    USHORT state = 0;
    BOOLEAN ok = (BOOLEAN)(HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) &&
                           HcpReadU16(&value, &state));
    // A device refresh acts on two values: 1 goes on to the voice number and 0 is indicated as not
    // activated. Other values and failures leave the ready state alone.
    if (slot == NULL) {
        if (ok && state == 1) {
            HCP_SendDms(adapter, NULL, HCP_DMS_GET_VOICE_NUMBER, NULL);
        } else if (ok && state == 0) {
            HCP_SetReadyState(adapter, MP_READY_NOT_ACTIVATED);
            MPIndicateReadyInfo(adapter, WwanReadyStateNotActivated);
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    // The handler result is about the message, the slot's failure is in ResultStatus; so a slot
    // that does not fit still returns OK.
    if (!HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_FAILURE)) {
        return HCP_HANDLER_OK;
    }
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    // With a slot the request needs an outcome, so a failed answer counts as not activated. Every
    // state but 0 goes on, not just 1 as in the refresh above.
    if (!ok || state == 0) {
        HCP_Settle(adapter, slot, WwanReadyStateNotActivated, MP_READY_NOT_ACTIVATED);
    } else {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_VOICE_NUMBER, NULL);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- Get UIM State (GSM), also for the PIN requests

static void HCP_UimStateForPin(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, UCHAR state)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    // The PIN list succeeds whatever the UIM state; the scan starts only for a state that was read
    // and is not 0.
    if (slot->Oid == OID_WWAN_PIN_LIST) {
        if (ok && state != 0) {
            HCP_StartControlKeyScan(adapter, slot);
        }
        HCP_SetSlotResult(slot, status);
        return;
    }
    // State 0 means no PIN is pending, and the record says so at once. A failed answer is treated
    // like a nonzero state and starts the scan.
    if (!ok || state != 0) {
        HCP_StartControlKeyScan(adapter, slot);
    } else {
        PWWAN_PIN_INFO info = &((PNDIS_WWAN_PIN_INFO)HCP_Payload(slot))->PinInfo;
        info->PinType = WwanPinTypeNone;
        info->PinState = WwanPinStateNone;
    }
    // Off or no SIM replaces the success. A locked state is not in the mask, so it does not fail
    // the request.
    status = HCP_StatusByDeviceState(adapter, status, HCP_REFUSE(MP_READY_OFF) | HCP_REFUSE(MP_READY_NO_SIM));
    HCP_SetSlotResult(slot, status);
}

// The GSM fork of the ready chain: 0 goes on to the IMSI, 1 to the PIN status, and 2, 0xFF or a
// failed answer settle as no SIM. For any other state nothing is sent and the payload keeps its
// ready state.
static void HCP_UimStateForReadyInfo(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN ok, UCHAR state)
{
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    if (!ok || state == 2 || state == 0xFF) {
        HCP_Settle(adapter, slot, WwanReadyStateSimNotInserted, MP_READY_NO_SIM);
    } else if (state == 0) {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_IMSI, NULL);
    } else if (state == 1) {
        HCP_SendDms(adapter, slot, HCP_DMS_UIM_GET_PIN_STATUS, NULL);
    }
}

UCHAR HCP_DmsGetUimStateRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    UCHAR state = 0;
    BOOLEAN ok = (BOOLEAN)(HcpMessageSucceeded(message) && HCP_ReadU8Tlv(message, 0x01, &state));
    UCHAR result = ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    // Without a slot, state 0 leads to the IMSI and any other to the PIN status. A PIN slot with
    // an unfit payload falls through to the READY_INFO test, which fails on the OID and leaves
    // NDIS_STATUS_FAILURE.
    if (slot == NULL) {
        if (ok) {
            HCP_SendDms(adapter, NULL, state == 0 ? HCP_DMS_GET_IMSI : HCP_DMS_UIM_GET_PIN_STATUS, NULL);
        }
    } else if (slot->Oid == OID_WWAN_PIN &&
               HCP_SlotServes(slot, OID_WWAN_PIN, sizeof(NDIS_WWAN_PIN_INFO), NDIS_STATUS_FAILURE)) {
        HCP_UimStateForPin(adapter, slot, ok, state);
    } else if (slot->Oid == OID_WWAN_PIN_LIST &&
               HCP_SlotServes(slot, OID_WWAN_PIN_LIST, sizeof(NDIS_WWAN_PIN_LIST), NDIS_STATUS_FAILURE)) {
        HCP_UimStateForPin(adapter, slot, ok, state);
    } else if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_FAILURE)) {
        HCP_UimStateForReadyInfo(adapter, slot, ok, state);
    }
    return result;
}

// ---- Get IMSI

UCHAR HCP_DmsGetImsiRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (ok && HcpMessageFindTlv(message, 0x01, &value)) {
        HCP_StoreIdentity(adapter, HCP_ID_IMSI, &value);   // bounded by the TLV's own length
        HCP_BuildDeviceInfoBlob(adapter);
    }
    // Set before the slot checks and on failure too, so that a waiter is released by any answer.
    HCP_SignalDmsSync(adapter);
    if (slot != NULL && !HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_FAILURE)) {
        return HCP_HANDLER_OK;
    }
    // For other classes the work ends with storing the IMSI; the GSM chain alone takes its
    // subscriber from here.
    if (HCP_Class(adapter) != HCP_CLASS_GSM) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (slot != NULL) {
        slot->ResultStatus = NDIS_STATUS_SUCCESS;
    }
    // Fetched after the store above, so it is the new IMSI, or one stored earlier if the answer
    // had none. It can be NULL.
    const char* imsi = HCP_IdentityString(adapter, HCP_ID_IMSI);
    const char* subscriber = NULL;
    if (ok) {
        subscriber = imsi;
    } else if (slot != NULL && adapter->Hcp.ControlKeyLock == 1) {
        // A SIM held by the control key may give no IMSI; the placeholder lets the chain go on to
        // the voice number.
        subscriber = kNoSubscriber;
    } else if (HCP_IsDoCoMo(adapter)) {
        HCP_StoreDoCoMoImsi(adapter);
        subscriber = HCP_IdentityString(adapter, HCP_ID_IMSI);
    }
    // A subscriber carries the chain on. Without one, a refresh stops here and leaves the ready
    // state as it was.
    if (subscriber != NULL) {
        HCP_PutSubscriber(adapter, slot, subscriber);
        HCP_SendDms(adapter, slot, HCP_DMS_GET_VOICE_NUMBER, NULL);
    } else if (slot != NULL && ok) {
        HCP_SetReadyState(adapter, MP_READY_OFF);
        HCP_SendDmsEventReport(adapter);
    } else if (slot != NULL) {
        HCP_Settle(adapter, slot, WwanReadyStateOff, MP_READY_OFF);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- Get Device Voice Number

static void HCP_StoreVoiceNumbers(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    // Maps the answer's TLV types to the identities they are stored under.
    static const struct {
        UCHAR Type;
        ULONG Index;
    } rows[] = {{0x01, HCP_ID_VOICE_NUMBER}, {0x10, HCP_ID_MOBILE_ID}, {0x11, HCP_ID_IMSI}};
    HCP_READER value;
    // A TLV length of 10 or less leaves room for no number after the result TLV.
    if (HcpReadU16((const UCHAR*)message + 2) <= 10) {
        // The result TLV takes 7 bytes, 3 of header and 4 of value, so a length of 10 leaves 3,
        // the header of an empty TLV.
        return;
    }
    // Each row stands alone: a number missing from the answer leaves its stored identity in place.
    for (ULONG i = 0; i < RTL_NUMBER_OF(rows); i++) {
        if (HcpMessageFindTlv(message, rows[i].Type, &value)) {
            HCP_StoreIdentity(adapter, rows[i].Index, &value);
        }
    }
}

// Ready with a subscriber: the record is complete but for the ICCID, asked for next.
static void HCP_VoiceNumberReady(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const char* subscriber)
{
    // NULL keeps the subscriber already in the record, for GSM the one HCP_DmsGetImsiRsp put
    // there.
    if (subscriber != NULL) {
        HCP_PutSubscriber(adapter, slot, subscriber);
    }
    if (slot != NULL) {
        HCP_Report(slot, WwanReadyStateInitialized);
    }
    // Set before the ICCID is requested: without a slot, HCP_DmsGetIccidRsp reads this state to
    // choose what to indicate.
    HCP_SetReadyState(adapter, MP_READY_READY);
    HCP_SendDms(adapter, slot, HCP_DMS_UIM_GET_ICCID, NULL);
}

static void HCP_VoiceNumberSucceeded(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, LONG cls)
{
    HCP_PutTelephoneNumber(adapter, slot);
    // CDMA is identified by the mobile id, GSM by the IMSI, which this answer may just have
    // refreshed.
    const char* subscriber = HCP_IdentityString(adapter, cls == HCP_CLASS_CDMA ? HCP_ID_MOBILE_ID : HCP_ID_IMSI);
    if (subscriber != NULL) {
        if (cls == HCP_CLASS_CDMA) {
            HCP_ReadyTarget(adapter, slot)->Info.ReadyInfo.CdmaShortMsgSize = READY_CDMA_SMS_BYTES;
        }
        HCP_VoiceNumberReady(adapter, slot, subscriber);
    } else if (slot != NULL && cls == HCP_CLASS_CDMA) {
        HCP_Settle(adapter, slot, WwanReadyStateOff, MP_READY_OFF);
    } else if (slot != NULL && HCP_IsDoCoMo(adapter)) {
        // A DoCoMo module counts as ready even with no IMSI stored; the subscriber field is left
        // as it is.
        HCP_VoiceNumberReady(adapter, slot, NULL);
    }
}

static void HCP_VoiceNumberFailed(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, LONG cls)
{
    if (cls == HCP_CLASS_GSM) {
        // For GSM a missing voice number is no obstacle: the record goes on without one, with or
        // without a slot, and the SMS setup timer is armed.
        HCP_VoiceNumberReady(adapter, slot, NULL);
        HCP_ArmSmsSetup(adapter);
    } else if (slot != NULL && adapter->Hcp.ControlKeyLock == 1) {
        // CDMA under an active control key is still reported ready, with the placeholder as
        // subscriber.
        HCP_VoiceNumberReady(adapter, slot, kNoSubscriber);
        HCP_SendDmsEventReport(adapter);
    } else if (slot != NULL) {
        // Any other CDMA failure settles the slot as off; a refresh without a slot changes
        // nothing.
        HCP_Settle(adapter, slot, WwanReadyStateOff, MP_READY_OFF);
    }
}

UCHAR HCP_DmsGetDeviceVoiceNumberRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (ok) {
        HCP_StoreVoiceNumbers(adapter, message);
        HCP_BuildDeviceInfoBlob(adapter);
    }
    HCP_SignalDmsSync(adapter);
    if (slot != NULL && !HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_FAILURE)) {
        return HCP_HANDLER_OK;
    }
    LONG cls = HCP_Class(adapter);
    if (slot != NULL) {
        slot->ResultStatus = NDIS_STATUS_SUCCESS;
    }
    // The identities are stored by now, but without a known class the chain cannot go on.
    if (cls != HCP_CLASS_CDMA && cls != HCP_CLASS_GSM) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (ok) {
        HCP_VoiceNumberSucceeded(adapter, slot, cls);
    } else {
        HCP_VoiceNumberFailed(adapter, slot, cls);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- UIM Get ICCID

UCHAR HCP_DmsGetIccidRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (ok && HcpMessageFindTlv(message, 0x01, &value)) {
        HCP_StoreIdentity(adapter, HCP_ID_ICCID, &value);
    }
    const char* iccid = HCP_IdentityString(adapter, HCP_ID_ICCID);
    LONG cls = HCP_Class(adapter);
    // The ICCID is the last step of the chain on a slot: the payload is finished here and no
    // further request is sent for the slot.
    if (slot != NULL) {
        if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_FAILURE)) {
            slot->ResultStatus = NDIS_STATUS_SUCCESS;
            if (ok) {
                HCP_PutText(HCP_ReadyTarget(adapter, slot)->Info.ReadyInfo.SimIccId, WWAN_SIMICCID_LEN, iccid);
            } else if (cls == HCP_CLASS_GSM) {
                // For GSM a failed ICCID takes back the Initialized state that
                // HCP_VoiceNumberReady reported. For CDMA the failure leaves that state standing.
                HCP_Report(slot, WwanReadyStateOff);
                HCP_SetReadyState(adapter, MP_READY_OFF);
            }
            HCP_SendDmsEventReport(adapter);
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    // A refresh goes on with an ICCID in hand, or for CDMA even after a failed answer, because a
    // CDMA record can be indicated without one.
    if ((ok && iccid == NULL) || (!ok && cls != HCP_CLASS_CDMA)) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (ok) {
        HCP_PutText(adapter->Hcp.ReadyRecord.Info.ReadyInfo.SimIccId, WWAN_SIMICCID_LEN, iccid);
    }
    // The earlier step left its outcome here: ready from HCP_VoiceNumberReady, locked from
    // HCP_EventUimAndPin. In any other state nothing is indicated.
    LONG ready = HCP_ReadyState(adapter);
    if (ready == MP_READY_READY) {
        MPIndicateReadyInfo(adapter, WwanReadyStateInitialized);
    } else if (ready == MP_READY_LOCKED) {
        MPIndicateReadyInfo(adapter, WwanReadyStateDeviceLocked);
    }
    HCP_SendDmsEventReport(adapter);
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- Event Report indication

// The indication's values, found by walking its TLVs by their lengths; a known TLV of another size is skipped.
typedef struct _HCP_DMS_EVENT {
    // Each flag vouches for its value below; without the flag the value must not be used, since 0
    // is also a real state.
    BOOLEAN HasMode, HasWirelessDisable, HasActivation, HasUimState, HasPin1;
    UCHAR Mode, UimState, Pin1Status;
    USHORT Activation;
} HCP_DMS_EVENT;

static void HCP_ReadDmsEvent(PHCP_MESSAGE_HEADER message, HCP_DMS_EVENT* event)
{
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;
    RtlZeroMemory(event, sizeof(*event));
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        switch (type) {
        case 0x11:
            // Three bytes must be there, but only the first, the status, is read.
            event->HasPin1 = (BOOLEAN)(value.Length == 3 && HcpReadU8(&value, &event->Pin1Status));
            break;
        case 0x13:
            event->HasActivation = (BOOLEAN)(value.Length == 2 && HcpReadU16(&value, &event->Activation));
            break;
        case 0x14:
            event->HasMode = (BOOLEAN)(value.Length == 1 && HcpReadU8(&value, &event->Mode));
            break;
        case 0x15:
            event->HasUimState = (BOOLEAN)(value.Length == 1 && HcpReadU8(&value, &event->UimState));
            break;
        case 0x16:
            // The value is not kept: the report just makes HCP_DmsEventReportInd ask for the
            // operating mode, which carries the switch state.
            event->HasWirelessDisable = (BOOLEAN)(value.Length == 1);
            break;
        default:
            break;
        }
    }
}

// The same range that HCP_ReadOperatingMode treats as not usable, so a change to one belongs in
// both.
static BOOLEAN HCP_ModeIsOff(UCHAR mode) { return (BOOLEAN)(mode >= 2 && mode <= 5); }

// An operating mode other than off: TRUE when the indication's other TLVs are not looked at.
static BOOLEAN HCP_EventModeOn(PMP_ADAPTER adapter, const HCP_DMS_EVENT* event)
{
    // The report has the mode but not the hardware restriction, so the full operating mode is
    // fetched. Its answer comes without a slot and updates the radio in HCP_OperatingModeNoSlot.
    if (HCP_RadioState(adapter) != MP_RADIO_UNKNOWN) {
        HCP_SendDms(adapter, NULL, HCP_DMS_GET_OPERATING_MODE, NULL);
    }
    PWWAN_READY_INFO stored = &adapter->Hcp.ReadyRecord.Info.ReadyInfo;
    if (adapter->MbOff || stored->ReadyState == WwanReadyStateInitialized) {
        return TRUE;
    }
    // Marked before any answer is in, so that a second report of the same kind returns above and
    // does not start the chain twice.
    stored->ReadyState = WwanReadyStateInitialized;
    HCP_SetReadyState(adapter, MP_READY_READY);
    LONG cls = HCP_Class(adapter);
    if (cls == HCP_CLASS_CDMA && !event->HasActivation) {
        HCP_SendDms(adapter, NULL, HCP_DMS_GET_ACTIVATION_STATE, NULL);
    } else if (cls == HCP_CLASS_GSM && !event->HasUimState) {
        HCP_SendDms(adapter, NULL, HCP_DMS_GET_UIM_STATE, NULL);
    }
    return TRUE;
}

static void HCP_EventUimAndPin(PMP_ADAPTER adapter, const HCP_DMS_EVENT* event)
{
    // The UIM state is handled before the PIN, so when both are present the PIN has the last word:
    // a ready UIM with an unverified PIN ends as locked.
    if (event->HasUimState) {
        if (event->UimState == 2) {
            HCP_SetReadyState(adapter, MP_READY_NO_SIM);
            MPIndicateReadyInfo(adapter, WwanReadyStateSimNotInserted);
        } else if (event->UimState == 0) {
            HCP_SetReadyState(adapter, MP_READY_READY);
            if (HCP_Class(adapter) != HCP_CLASS_CDMA) {
                HCP_SendDms(adapter, NULL, HCP_DMS_GET_IMSI, NULL);
            }
        } else if (!event->HasPin1) {
            // The PIN status is requested only when this report did not bring it.
            HCP_SendDms(adapter, NULL, HCP_DMS_UIM_GET_PIN_STATUS, NULL);
        }
    }
    if (event->HasPin1) {
        if (event->Pin1Status == HCP_PIN_ENABLED_UNVERIFIED || event->Pin1Status == HCP_PIN_BLOCKED) {
            // Locked must be set before the ICCID is requested: the answer's handler indicates
            // DeviceLocked because it finds this state.
            HCP_SetReadyState(adapter, MP_READY_LOCKED);
            HCP_SendDms(adapter, NULL, HCP_DMS_UIM_GET_ICCID, NULL);
        } else {
            adapter->Hcp.ControlKeyFacility = 0;
            // With the PIN out of the way the chain starts again at the UIM state.
            HCP_SendDms(adapter, NULL, HCP_DMS_GET_UIM_STATE, NULL);
        }
    }
}

UCHAR HCP_DmsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_DMS_EVENT event;
    if (message == NULL) {
        return HCP_HANDLER_ERROR;
    }
    HCP_ReadDmsEvent(message, &event);
    if (event.HasMode) {
        // A mode other than off ends the handling here. After an off mode the remaining TLVs are
        // still worked through.
        if (!HCP_ModeIsOff(event.Mode)) {
            HCP_EventModeOn(adapter, &event);
            return HCP_HANDLER_OK;
        }
        MPIndicateReadyInfo(adapter, WwanReadyStateOff);
        HCP_SetReadyState(adapter, MP_READY_OFF);
    }
    // While the radio state is unknown the answer would be dropped by HCP_OperatingModeNoSlot, so
    // none is requested.
    if (event.HasWirelessDisable && HCP_RadioState(adapter) != MP_RADIO_UNKNOWN) {
        HCP_SendDms(adapter, NULL, HCP_DMS_GET_OPERATING_MODE, NULL);
    }
    // For CDMA an activation report ends the handling, and UIM and PIN values in the same report
    // are not used. For other classes it is passed over.
    if (event.HasActivation && HCP_Class(adapter) == HCP_CLASS_CDMA) {
        if (event.Activation == 0) {
            HCP_SetReadyState(adapter, MP_READY_NOT_ACTIVATED);
            MPIndicateReadyInfo(adapter, WwanReadyStateNotActivated);
        } else {
            // An activated module is not indicated yet; the voice-number and ICCID answers fill
            // the stored record first.
            HCP_SendDms(adapter, NULL, HCP_DMS_GET_VOICE_NUMBER, NULL);
        }
        return HCP_HANDLER_OK;
    }
    HCP_EventUimAndPin(adapter, &event);
    return HCP_HANDLER_OK;
}
