// PIN state and PIN operations: the builders of the PIN and control-key requests, the PIN-status and
// control-key scans behind READY_INFO, PIN and PIN_LIST, and the answers of the PIN operations.
// PINs, PUKs and keys are never traced; the frame dumps hide the messages that carry them.
#include "hcp_mbb.h"

// ---- builders

// A PIN text: the UTF-16 field cut at its terminator or at its 12 units, as 8-bit text behind its length.
static BOOLEAN HCP_AppendPinText(PUCHAR* at, const WCHAR* field)
{
    // The length byte is reserved before the text and filled after the loop, once the count is
    // known. "1234" gives 04 31 32 33 34, and an empty field gives a lone 00. The loop bound also
    // ends a field that fills all its units and has no terminator.
    PUCHAR length = (*at)++;
    ULONG units = 0;
    for (; units < WWAN_PIN_LEN; units++) {
        USHORT unit = (USHORT)field[units];
        if (unit == 0) {
            break;
        }
        // On this exit the cursor has already moved and the length byte is still unwritten, so the
        // caller has to discard what was built. HCP_PinRequestTlv does so by not appending the
        // TLV.
        if (unit > 0x7F) {
            return FALSE;   // a PIN or key is ASCII text
        }
        *(*at)++ = (UCHAR)unit;
    }
    *length = (UCHAR)units;
    return TRUE;
}

// Writes TLV 0x01 from `head` (leading one-byte fields) and the set record's texts: the PIN, and the new
// PIN when `withNewPin`.
static USHORT HCP_PinRequestTlv(PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message, const UCHAR* head, ULONG headLength,
                                BOOLEAN withNewPin)
{
    // Room for a head of up to 8 bytes and two texts, each with its length byte: 8 + 2 * 13 = 34
    // bytes for 12-unit PINs. The head is copied without a check, so a builder must not pass more
    // than 8 bytes; those here pass 1 or 2.
    UCHAR value[8 + 2 * (WWAN_PIN_LEN + 1)];
    PUCHAR at = value;
    USHORT length = HCP_TLV_OVERFLOW;
    // The record is read in place below, so it must be a set's and be there in full. The NULL test
    // also covers the builders, which pass a zero head when they have no slot; that zero does not
    // reach a frame.
    if (slot == NULL || !slot->IsSet || slot->BufferCopy == NULL ||
        slot->BufferCopyLength < sizeof(NDIS_WWAN_SET_PIN)) {
        return HCP_TLV_OVERFLOW;
    }
    const WWAN_PIN_ACTION* action = &((const NDIS_WWAN_SET_PIN*)slot->BufferCopy)->PinAction;
    RtlCopyMemory(at, head, headLength);
    at += headLength;
    BOOLEAN ok = HCP_AppendPinText(&at, action->Pin);
    if (ok && withNewPin) {
        ok = HCP_AppendPinText(&at, action->NewPin);
    }
    // The value goes in as one TLV, and the result is the message header's TlvLength, at offset 2.
    // Verifying PIN 1 with "1234" gives the value 01 04 31 32 33 34, 6 bytes, which is 9 with the
    // TLV's 3-byte header.
    if (ok && HcpAppendTlv(message, 0x01, value, (USHORT)(at - value))) {
        length = HcpReadU16((const UCHAR*)message + 2);
    }
    // Reached on the failure paths as well, which is why nothing returns between the first copied
    // text and here. RtlSecureZeroMemory is used because a plain clear of a buffer that is no
    // longer read may be optimized away.
    RtlSecureZeroMemory(value, sizeof(value));   // the texts in the clear
    return length;
}

// Reads the set's request record, so it is valid for set slots, not for queries.
static ULONG HCP_PinType(PMP_REQUEST_SLOT slot) { return HCP_SET_FIELD(slot, NDIS_WWAN_SET_PIN, PinAction.PinType); }
static ULONG HCP_PinOperation(PMP_REQUEST_SLOT slot)
{
    return HCP_SET_FIELD(slot, NDIS_WWAN_SET_PIN, PinAction.PinOperation);
}

// PIN id 1 for the first PIN (or its PUK), else 2.
static UCHAR HCP_PinId(PMP_REQUEST_SLOT slot, ULONG first)
{
    // Every type other than `first` becomes 2, so the caller must pass the type that fits its
    // operation: PUK1 for unblocking, PIN1 for the others. With PIN1 passed for an unblock, a PUK1
    // request would address PIN 2.
    return (UCHAR)(HCP_PinType(slot) == first ? 1 : 2);
}

USHORT HCP_DmsVerifyPinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR head[1] = {slot != NULL ? HCP_PinId(slot, WwanPinTypePin1) : (UCHAR)0};
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), FALSE);
}

USHORT HCP_DmsSetPinProtectionTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR head[2] = {0, 0};
    if (slot != NULL) {
        head[0] = HCP_PinId(slot, WwanPinTypePin1);
        // The byte after the PIN id is the wanted protection: 1 turns it on, 0 turns it off.
        // HCP_PinSetContinue uses this builder for Enable and Disable, so whatever is not Enable
        // means Disable here.
        head[1] = (UCHAR)(HCP_PinOperation(slot) == WwanPinOperationEnable ? 1 : 0);
    }
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), FALSE);
}

USHORT HCP_DmsUnblockPinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR head[1] = {slot != NULL ? HCP_PinId(slot, WwanPinTypePuk1) : (UCHAR)0};
    // The new PIN is sent too, because unblocking replaces the blocked PIN: the record's Pin text
    // comes first and NewPin second, each behind its own length.
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), TRUE);
}

USHORT HCP_DmsChangePinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR head[1] = {slot != NULL ? HCP_PinId(slot, WwanPinTypePin1) : (UCHAR)0};
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), TRUE);
}

// Facility of a control-key PIN type: network to corporate PIN 0 to 3, the device SIM PIN 4.
static UCHAR HCP_ControlKeyFacility(ULONG pinType)
{
    // The subtraction relies on the platform numbering the network to corporate PIN types in
    // sequence, so the corporate PIN, three after the network PIN, gives 3. The device SIM PIN
    // lies outside that run and needs its own case.
    return (UCHAR)(pinType == WwanPinTypeDeviceSimPin ? 4 : pinType - WwanPinTypeNetworkPin);
}

USHORT HCP_DmsControlKeyProtectionTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR head[2] = {slot != NULL ? HCP_ControlKeyFacility(HCP_PinType(slot)) : (UCHAR)0, 0};   // "Deactivated"
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), FALSE);
}

USHORT HCP_DmsUnblockControlKeyTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // The PUK types have their own run starting at the network PUK, so the facility is the
    // distance from there, 0 to 3. gPinFirstRows sends no device SIM type here, so facility 4 does
    // not arise.
    UCHAR head[1] = {slot != NULL ? (UCHAR)(HCP_PinType(slot) - WwanPinTypeNetworkPuk) : (UCHAR)0};
    return HCP_PinRequestTlv(slot, message, head, sizeof(head), FALSE);
}

// The facility a scan asks next: a slot's own, so that no other scan moves it; the ready machine's without.
static PUCHAR HCP_ScanFacility(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // The pointer is to the live field, not a copy: the scan steps write through it, and the
    // request builder reads the same field.
    return slot != NULL ? &slot->ControlKeyFacility : &adapter->Hcp.ControlKeyFacility;
}

void HCP_StartControlKeyScan(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    *HCP_ScanFacility(adapter, slot) = 0;
    // The facility has to be reset before this call, since the builder reads it while the request
    // is being built.
    HCP_SendDms(adapter, slot, HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, HCP_DmsControlKeyStatusTlvs);
}

USHORT HCP_DmsControlKeyStatusTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    if (!HcpAppendTlvU8(message, 0x01, *HCP_ScanFacility(adapter, slot))) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

// ---- the first request of a PIN set

typedef struct _HCP_PIN_FIRST_ROW {
    // Both ends of the range are included, so a row covers types that the platform numbers next to
    // each other.
    ULONG FirstType;
    ULONG LastType;
    BOOLEAN EnterOnly;
    USHORT MessageId;
    HCP_TLV_BUILDER Builder;
} HCP_PIN_FIRST_ROW;

// PIN and PUK sets begin with a status read, because HCP_PinSetContinue chooses the real operation
// from the PIN's state. Control-key sets send their operation at once and ask for the key's status
// afterwards. A NULL builder stands for a request without TLVs.
static const HCP_PIN_FIRST_ROW gPinFirstRows[] = {
    {WwanPinTypePin1, WwanPinTypePin2, FALSE, HCP_DMS_UIM_GET_PIN_STATUS, NULL},
    {WwanPinTypePuk1, WwanPinTypePuk2, TRUE, HCP_DMS_UIM_GET_PIN_STATUS, NULL},
    {WwanPinTypeDeviceSimPin, WwanPinTypeDeviceSimPin, TRUE, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
     HCP_DmsControlKeyProtectionTlvs},
    {WwanPinTypeNetworkPin, WwanPinTypeCorporatePin, TRUE, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
     HCP_DmsControlKeyProtectionTlvs},
    {WwanPinTypeNetworkPuk, WwanPinTypeCorporatePuk, TRUE, HCP_DMS_UIM_UNBLOCK_CONTROL_KEY,
     HCP_DmsUnblockControlKeyTlvs},
};

BOOLEAN HCP_PinSetFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                               HCP_TLV_BUILDER* builder)
{
    ULONG type = HCP_PinType(slot);
    ULONG operation = HCP_PinOperation(slot);
    // The PIN1 to PIN2 row takes whatever operation it is given, so a value past Change has to be
    // stopped before the table is searched.
    if (operation > WwanPinOperationChange) {
        return FALSE;
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(gPinFirstRows); i++) {
        const HCP_PIN_FIRST_ROW* row = &gPinFirstRows[i];
        // The ranges do not overlap, so the order of the rows does not matter. Disable on PIN2
        // matches the first row and starts with Get PIN Status; Change on PUK1 fails the
        // Enter-only test, matches no other row and ends as not served.
        if (type >= row->FirstType && type <= row->LastType &&
            (!row->EnterOnly || operation == WwanPinOperationEnter)) {
            *messageId = row->MessageId;
            *builder = row->Builder;
            return TRUE;
        }
    }
    return FALSE;
}

// ---- reading the answers

typedef struct _HCP_PIN_STATUS {
    BOOLEAN Present;
    UCHAR Status;
    UCHAR VerifyRetries;
    UCHAR UnblockRetries;
} HCP_PIN_STATUS;

static void HCP_ReadPinStatus(PHCP_MESSAGE_HEADER message, UCHAR type, HCP_PIN_STATUS* pin)
{
    HCP_READER value;
    RtlZeroMemory(pin, sizeof(*pin));
    // Present needs all three bytes. After a missing or short TLV, Status can still be 0, which
    // equals HCP_PIN_UNINITIALIZED, so callers must test Present before they look at Status.
    pin->Present = (BOOLEAN)(HcpMessageFindTlv(message, type, &value) && HcpReadU8(&value, &pin->Status) &&
                             HcpReadU8(&value, &pin->VerifyRetries) && HcpReadU8(&value, &pin->UnblockRetries));
}

static BOOLEAN HCP_PinEnabled(UCHAR status)
{
    // A blocked PIN does not count as enabled here, which keeps Verify and Change away from it.
    // HCP_PinListMode, which reports whether the lock is in use, adds the blocked state itself.
    return (BOOLEAN)(status == HCP_PIN_ENABLED_UNVERIFIED || status == HCP_PIN_ENABLED_VERIFIED);
}

// The result TLV's error, 0 on success; a missing or malformed result counts as an error without a code.
static BOOLEAN HCP_ResultError(PHCP_MESSAGE_HEADER message, PUSHORT error)
{
    // The result starts as a failure and the code as 0. Code 0 equals none of the HCP_ERR_ values,
    // so an answer without a usable result takes the callers' default error path.
    USHORT result = 1;
    *error = 0;
    if (!HcpMessageResult(message, &result, error)) {
        return TRUE;
    }
    return (BOOLEAN)(result != 0);
}

// This accessor and the two below only cast the payload. They are valid once HCP_SlotServes has
// confirmed the slot's OID and payload size.
static PWWAN_PIN_INFO HCP_PinInfo(PMP_REQUEST_SLOT slot) { return &((PNDIS_WWAN_PIN_INFO)HCP_Payload(slot))->PinInfo; }

static PWWAN_PIN_LIST HCP_PinList(PMP_REQUEST_SLOT slot) { return &((PNDIS_WWAN_PIN_LIST)HCP_Payload(slot))->PinList; }

static PWWAN_READY_INFO HCP_SlotReadyInfo(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_READY_INFO)HCP_Payload(slot))->ReadyInfo;
}

static void HCP_PutPinInfo(PMP_REQUEST_SLOT slot, ULONG type, WWAN_PIN_STATE state, ULONG attempts)
{
    PWWAN_PIN_INFO info = HCP_PinInfo(slot);
    info->PinType = (WWAN_PIN_TYPE)type;
    info->PinState = state;
    info->AttemptsRemaining = attempts;
}

static void HCP_PutPinDesc(PWWAN_PIN_DESC desc, WWAN_PIN_MODE mode, ULONG minLength, ULONG maxLength)
{
    // An unsupported mode is not written, so the descriptor keeps the mode it had; the format and
    // the length limits are filled in either way.
    if (mode != WwanPinModeNotSupported) {
        desc->PinMode = mode;
    }
    desc->PinFormat = WwanPinFormatNumeric;
    desc->PinLengthMin = minLength;
    desc->PinLengthMax = maxLength;
}

// Bits 1 and 4, so 0x12. The locked state is left out on purpose of these refusals: a locked
// device is the very case in which PIN requests must still be answered.
static const ULONG kPinStateRefusals = HCP_REFUSE(MP_READY_OFF) | HCP_REFUSE(MP_READY_NO_SIM);

static void HCP_SendControlKeyStatus(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // Asks for the facility the scan stands at, without resetting it; HCP_StartControlKeyScan is
    // the one that goes back to 0.
    HCP_SendDms(adapter, slot, HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, HCP_DmsControlKeyStatusTlvs);
}

// After a control-key set the status asked is that of the key the set named.
static void HCP_SendSetKeyStatus(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    ULONG type = HCP_PinType(slot);
    // The PUK types are numbered after the PIN types, so one comparison tells the two runs apart.
    // The corporate PUK gives 3 and the device SIM PIN gives 4. HCP_ControlKeyPin later reads this
    // field to name the key in its answer.
    slot->ControlKeyFacility = type >= WwanPinTypeNetworkPuk ? (UCHAR)(type - WwanPinTypeNetworkPuk)
                                                             : HCP_ControlKeyFacility(type);
    HCP_SendControlKeyStatus(adapter, slot);
}

// ---- UIM Get PIN Status

static void HCP_PinStatusNoSlot(PMP_ADAPTER adapter, BOOLEAN error, const HCP_PIN_STATUS* pin1)
{
    if (error) {
        // A failed PIN status is taken as a missing SIM on a GSM device only; for another class,
        // or while the class is unknown, the ready state stays as it is.
        if (ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM) {
            HCP_SetReadyState(adapter, MP_READY_NO_SIM);
            MPIndicateReadyInfo(adapter, WwanReadyStateSimNotInserted);
        }
        return;
    }
    if (!pin1->Present) {
        return;
    }
    // An open PIN 1 does not yet mean ready, because a control key may still lock the device, so
    // the scan comes next. An unverified PIN settles the state as locked, and the ICCID is fetched
    // before anything is indicated.
    switch (pin1->Status) {
    case HCP_PIN_UNINITIALIZED:
    case HCP_PIN_ENABLED_VERIFIED:
    case HCP_PIN_DISABLED:
        HCP_StartControlKeyScan(adapter, NULL);
        break;
    case HCP_PIN_ENABLED_UNVERIFIED:
        HCP_SetReadyState(adapter, MP_READY_LOCKED);
        HCP_SendDms(adapter, NULL, HCP_DMS_UIM_GET_ICCID, NULL);
        break;
    case HCP_PIN_BLOCKED_PERMANENTLY:
        HCP_SetReadyState(adapter, MP_READY_BAD_SIM);
        MPIndicateReadyInfo(adapter, WwanReadyStateBadSim);
        break;
    default:
        break;
    }
}

static void HCP_PinStatusReadyInfo(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error,
                                   const HCP_PIN_STATUS* pin1)
{
    // The query succeeds whatever the device answered, since the ready state in the payload
    // carries the finding. An error is no verdict on the SIM either: the control-key scan goes on
    // to look for one.
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    if (error) {
        HCP_StartControlKeyScan(adapter, slot);
        return;
    }
    if (!pin1->Present) {
        return;
    }
    switch (pin1->Status) {
    case HCP_PIN_ENABLED_UNVERIFIED:
    case HCP_PIN_BLOCKED:
        HCP_SlotReadyInfo(slot)->ReadyState = WwanReadyStateDeviceLocked;
        HCP_SetReadyState(adapter, MP_READY_LOCKED);
        HCP_SendDms(adapter, slot, HCP_DMS_UIM_GET_ICCID, NULL);
        break;
    case HCP_PIN_UNINITIALIZED:
    case HCP_PIN_ENABLED_VERIFIED:
    case HCP_PIN_DISABLED:
        HCP_StartControlKeyScan(adapter, slot);
        break;
    case HCP_PIN_BLOCKED_PERMANENTLY:
        HCP_SlotReadyInfo(slot)->ReadyState = WwanReadyStateBadSim;
        HCP_SetReadyState(adapter, MP_READY_BAD_SIM);
        // Nothing is indicated here, unlike in the path without a slot, because this slot's own
        // payload carries the state. The event report is requested so that later changes are still
        // reported.
        HCP_SendDmsEventReport(adapter);
        break;
    default:
        break;
    }
}

static WWAN_PIN_MODE HCP_PinListMode(UCHAR status)
{
    // Blocked counts as enabled, since the lock is in use. Status 1, 2 and 4 thus give Enabled and
    // 3 gives Disabled; 0 and 5 give NotSupported, which HCP_PutPinDesc does not store.
    if (HCP_PinEnabled(status) || status == HCP_PIN_BLOCKED) {
        return WwanPinModeEnabled;
    }
    return status == HCP_PIN_DISABLED ? WwanPinModeDisabled : WwanPinModeNotSupported;
}

static void HCP_PinStatusList(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, const HCP_PIN_STATUS* pins)
{
    // On an error neither descriptor is touched. A PIN whose status TLV is missing is skipped on
    // its own, so the other one is still filled.
    for (ULONG i = 0; !error && i < 2; i++) {
        if (pins[i].Present) {
            PWWAN_PIN_LIST list = HCP_PinList(slot);
            HCP_PutPinDesc(i == 0 ? &list->WwanPinDescPin1 : &list->WwanPinDescPin2, HCP_PinListMode(pins[i].Status), 4,
                           8);
        }
    }
    // The list also refuses a bad SIM, which the PIN queries and sets do not ask for. The next
    // request goes out only if the device state allows an answer.
    NDIS_STATUS status = HCP_StatusByDeviceState(adapter, NDIS_STATUS_SUCCESS,
                                                 kPinStateRefusals | HCP_REFUSE(MP_READY_BAD_SIM));
    if (status == NDIS_STATUS_SUCCESS) {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_UIM_STATE, NULL);
    }
    HCP_SetSlotResult(slot, status);
}

static void HCP_PinStatusQuery(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, const HCP_PIN_STATUS* pin1)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Start from "no PIN wanted", so that a branch which names no PIN leaves a complete record
    // behind.
    HCP_PutPinInfo(slot, WwanPinTypeNone, WwanPinStateNone, 0);
    if (error || !pin1->Present) {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_UIM_STATE, NULL);
    } else if (pin1->Status == HCP_PIN_ENABLED_UNVERIFIED) {
        // The count is kept on the adapter because the answer to a later PIN operation may come
        // without a retry TLV; HCP_Retries then falls back on it.
        adapter->Hcp.LastRemainingAttempts = pin1->VerifyRetries;
        HCP_PutPinInfo(slot, WwanPinTypePin1, WwanPinStateEnter, pin1->VerifyRetries);
    } else if (pin1->Status == HCP_PIN_BLOCKED) {
        adapter->Hcp.LastRemainingAttempts = pin1->UnblockRetries;
        // A blocked PIN 1 is reported as PUK1 to be entered, with the unblock retries: a status of
        // 4 with retries 0 and 10 gives PUK1, Enter, 10.
        HCP_PutPinInfo(slot, WwanPinTypePuk1, WwanPinStateEnter, pin1->UnblockRetries);
    } else if (pin1->Status == HCP_PIN_BLOCKED_PERMANENTLY) {
        status = WWAN_STATUS_BAD_SIM;
    } else {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_UIM_STATE, NULL);
    }
    // The device state outranks the status found above: with the device off or the SIM missing,
    // even the bad-SIM status is replaced.
    HCP_SetSlotResult(slot, HCP_StatusByDeviceState(adapter, status, kPinStateRefusals));
}

// A PIN set continues with the operation its PIN's state allows.
typedef struct _HCP_PIN_SET_ROW {
    ULONG Operation;
    BOOLEAN Puk;                  // the row of a PUK type (Enter only)
    UCHAR Condition;              // 0 enabled, 1 disabled, 2 blocked
    USHORT MessageId;             // 0: answered here with `Status`
    HCP_TLV_BUILDER Builder;
    BOOLEAN UnblockRetries;       // the retries stored are the unblock retries
    NDIS_STATUS Status;
    NDIS_STATUS Otherwise;        // when the condition does not hold
    // Nonzero sends this message when the condition does not hold. HCP_PinSetContinue then pairs
    // it with the Set PIN Protection builder in place of the row's own, so a row naming another
    // message here needs a change there too.
    USHORT OtherwiseMessageId;
} HCP_PIN_SET_ROW;

#define PIN_IF_ENABLED 0
#define PIN_IF_DISABLED 1
#define PIN_IF_BLOCKED 2

// Enable on an enabled PIN and Disable on a disabled one succeed without asking the device;
// otherwise they send Set PIN Protection. The other rows send their own message when the condition
// holds and fail when it does not.
static const HCP_PIN_SET_ROW gPinSetRows[] = {
    {WwanPinOperationEnter, TRUE, PIN_IF_BLOCKED, HCP_DMS_UIM_UNBLOCK_PIN, HCP_DmsUnblockPinTlvs, TRUE, 0,
     WWAN_STATUS_FAILURE, 0},
    {WwanPinOperationEnter, FALSE, PIN_IF_ENABLED, HCP_DMS_UIM_VERIFY_PIN, HCP_DmsVerifyPinTlvs, FALSE, 0,
     WWAN_STATUS_FAILURE, 0},
    {WwanPinOperationEnable, FALSE, PIN_IF_ENABLED, 0, NULL, FALSE, NDIS_STATUS_SUCCESS, 0,
     HCP_DMS_UIM_SET_PIN_PROTECTION},
    {WwanPinOperationDisable, FALSE, PIN_IF_DISABLED, 0, NULL, FALSE, NDIS_STATUS_SUCCESS, 0,
     HCP_DMS_UIM_SET_PIN_PROTECTION},
    {WwanPinOperationChange, FALSE, PIN_IF_ENABLED, HCP_DMS_UIM_CHANGE_PIN, HCP_DmsChangePinTlvs, FALSE, 0,
     WWAN_STATUS_FAILURE, 0},
};

static BOOLEAN HCP_PinCondition(UCHAR condition, UCHAR status)
{
    // The last arm takes each value other than the first two, so a new condition needs an arm of
    // its own or it would be tested as "blocked".
    return (BOOLEAN)(condition == PIN_IF_ENABLED    ? HCP_PinEnabled(status)
                     : condition == PIN_IF_DISABLED ? status == HCP_PIN_DISABLED
                                                    : status == HCP_PIN_BLOCKED);
}

static NDIS_STATUS HCP_PinSetContinue(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const HCP_PIN_STATUS* pin)
{
    ULONG type = HCP_PinType(slot);
    ULONG operation = HCP_PinOperation(slot);
    BOOLEAN puk = (BOOLEAN)(type == WwanPinTypePuk1 || type == WwanPinTypePuk2);
    for (ULONG i = 0; i < RTL_NUMBER_OF(gPinSetRows); i++) {
        const HCP_PIN_SET_ROW* row = &gPinSetRows[i];
        if (row->Operation != operation || row->Puk != puk) {
            continue;
        }
        BOOLEAN holds = HCP_PinCondition(row->Condition, pin->Status);
        // Disable on a PIN with status 2: the "disabled" condition fails, so Set PIN Protection is
        // sent. On status 3 it holds, the message id is 0, and the row's success is returned with
        // nothing sent.
        USHORT messageId = holds ? row->MessageId : row->OtherwiseMessageId;
        if (messageId == 0) {
            return holds ? row->Status : row->Otherwise;
        }
        // Stored before the operation is sent, so that HCP_Retries has a current count if the
        // answer brings none.
        adapter->Hcp.LastRemainingAttempts = row->UnblockRetries ? pin->UnblockRetries : pin->VerifyRetries;
        HCP_TLV_BUILDER builder = holds ? row->Builder : HCP_DmsSetPinProtectionTlvs;
        // Success here means that the request is on its way. The outcome of the operation is set
        // by HCP_PinOpRsp when its answer arrives.
        return HCP_SendDms(adapter, slot, messageId, builder) ? NDIS_STATUS_SUCCESS : WWAN_STATUS_FAILURE;
    }
    // A set that passed HCP_PinSetFirstRequest has a row: a PUK type gets through with Enter only,
    // and the PIN types have one row for each of the four operations.
    return NDIS_STATUS_SUCCESS;
}

static void HCP_PinStatusSet(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, const HCP_PIN_STATUS* pins)
{
    ULONG type = HCP_PinType(slot);
    const HCP_PIN_STATUS* pin = (type == WwanPinTypePin2 || type == WwanPinTypePuk2) ? &pins[1] : &pins[0];
    // Failure stands unless the PIN's status was read, since without it no operation can be
    // chosen.
    NDIS_STATUS status = WWAN_STATUS_FAILURE;
    HCP_PutPinInfo(slot, WwanPinTypeNone, WwanPinStateNone, 0);
    if (!error && pin->Present) {
        // Tested before the table, where Change on a PIN that is not enabled would end in the
        // general failure instead of telling the caller that the PIN is disabled.
        if (HCP_PinOperation(slot) == WwanPinOperationChange && pin->Status == HCP_PIN_DISABLED) {
            status = WWAN_STATUS_PIN_DISABLED;
        } else {
            status = HCP_PinSetContinue(adapter, slot, pin);
        }
    }
    HCP_SetSlotResult(slot, status);
}

// One answer serves several requests: without a slot it drives the ready machine, otherwise the
// slot's OID decides. TLV 0x11 is read for PIN 1 and 0x12 for PIN 2. A slot of an OID not named
// here falls to the last check and gets STATUS_UNSUCCESSFUL.
UCHAR HCP_DmsGetPinStatusRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_PIN_STATUS pins[2];
    USHORT code;
    BOOLEAN error = HCP_ResultError(message, &code);
    HCP_ReadPinStatus(message, 0x11, &pins[0]);
    HCP_ReadPinStatus(message, 0x12, &pins[1]);
    if (slot == NULL) {
        HCP_PinStatusNoSlot(adapter, error, &pins[0]);
    } else if (slot->Oid == OID_WWAN_READY_INFO) {
        if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), STATUS_UNSUCCESSFUL)) {
            HCP_PinStatusReadyInfo(adapter, slot, error, &pins[0]);
        }
    } else if (slot->Oid == OID_WWAN_PIN_LIST) {
        if (HCP_SlotServes(slot, OID_WWAN_PIN_LIST, sizeof(NDIS_WWAN_PIN_LIST), STATUS_UNSUCCESSFUL)) {
            HCP_PinStatusList(adapter, slot, error, pins);
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_PIN, sizeof(NDIS_WWAN_PIN_INFO), STATUS_UNSUCCESSFUL)) {
        if (slot->IsSet) {
            HCP_PinStatusSet(adapter, slot, error, pins);
        } else {
            HCP_PinStatusQuery(adapter, slot, error, &pins[0]);
        }
    }
    return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
}

// ---- answers of the PIN operations

typedef enum _HCP_PIN_OP {
    // The values index gPinOpRows, so the order here and the order of the rows there must change
    // together.
    HcpPinOpVerify,
    HcpPinOpSetProtection,
    HcpPinOpChange,
    HcpPinOpUnblock,
    HcpPinOpSetControlKey,
    HcpPinOpUnblockControlKey,
} HCP_PIN_OP;

// What an answer's error does, per operation: the PIN state reported and which retries.
typedef struct _HCP_PIN_OP_ROW {
    UCHAR RetryBytes;           // retry TLV: 2 (verify, unblock) or 1 (the control-key operations)
    BOOLEAN WrongPinEnters;     // "Incorrect PIN": PinState Enter (else stays none)
    BOOLEAN WrongPinUnblock;    // ... with the unblock retries
    BOOLEAN AnyErrorAsWrongPin; // every other error code does the same
    BOOLEAN ControlKey;         // blocked, success and no effect go on with the control-key status
} HCP_PIN_OP_ROW;

// For "Incorrect PIN", Verify reports Enter with the verify retries, while Change reports the same
// count with PinState none. Unblock PIN alone treats an unlisted error code like a wrong PIN.
static const HCP_PIN_OP_ROW gPinOpRows[] = {
    {2, TRUE, FALSE, FALSE, FALSE},    // Verify PIN
    {2, FALSE, FALSE, FALSE, FALSE},   // Set PIN Protection
    {2, FALSE, FALSE, FALSE, FALSE},   // Change PIN
    {2, TRUE, TRUE, TRUE, FALSE},      // Unblock PIN
    {1, TRUE, FALSE, FALSE, TRUE},     // Set Control Key Protection
    {1, TRUE, TRUE, FALSE, TRUE},      // Unblock Control Key
};

// The retries: from the answer's retry TLV when present, else the last ones the device gave.
static UCHAR HCP_Retries(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, const HCP_PIN_OP_ROW* row, BOOLEAN unblock)
{
    HCP_READER value;
    UCHAR retries[2];
    // A two-byte TLV holds the verify retries, then the unblock retries: 02 0A gives 2 for a
    // verify and 10 for an unblock. The one-byte rows return their single count for both. A TLV
    // shorter than the row expects is ignored in favour of the stored count.
    if (HcpMessageFindTlv(message, 0x10, &value) && value.Length >= row->RetryBytes &&
        HcpReadU8(&value, &retries[0]) && (row->RetryBytes < 2 || HcpReadU8(&value, &retries[1]))) {
        return row->RetryBytes == 2 && unblock ? retries[1] : retries[0];
    }
    return adapter->Hcp.LastRemainingAttempts;
}

static ULONG HCP_PukOf(ULONG requested)
{
    return (requested == WwanPinTypePin1 || requested == WwanPinTypePuk1) ? WwanPinTypePuk1 : WwanPinTypePuk2;
}

// A UIM device's error answer; returns the status.
static NDIS_STATUS HCP_PinOpError(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot,
                                  HCP_PIN_OP op, USHORT code)
{
    const HCP_PIN_OP_ROW* row = &gPinOpRows[op];
    ULONG requested = HCP_PinType(slot);
    switch (code) {
    case HCP_ERR_DEVICE_UNSUPPORTED:
        return WWAN_STATUS_NO_DEVICE_SUPPORT;
    // The device already was in the wanted state, so the set succeeds. For a control key the
    // status is still asked, as after an ordinary success.
    case HCP_ERR_NO_EFFECT:
        if (row->ControlKey) {
            HCP_SendSetKeyStatus(adapter, slot);
        }
        return NDIS_STATUS_SUCCESS;
    case HCP_ERR_PIN_ALWAYS_BLOCKED:
        HCP_SetReadyState(adapter, MP_READY_BAD_SIM);
        MPIndicateReadyInfo(adapter, WwanReadyStateBadSim);
        return WWAN_STATUS_FAILURE;
    case HCP_ERR_ACCESS_DENIED:
        // On Change the refusal is reported as a disabled PIN, the same status that
        // HCP_PinStatusSet gives when it sees this beforehand.
        return op == HcpPinOpChange ? WWAN_STATUS_PIN_DISABLED : WWAN_STATUS_FAILURE;
    // The PIN has just run out of tries, so the caller is told to enter the matching PUK: PIN1
    // gives PUK1 with the unblock retries. A control key has its status asked instead, and that
    // answer names the key wanted.
    case HCP_ERR_PIN_BLOCKED:
        if (row->ControlKey) {
            HCP_SendSetKeyStatus(adapter, slot);
        } else {
            HCP_PutPinInfo(slot, HCP_PukOf(requested), WwanPinStateEnter, HCP_Retries(adapter, message, row, TRUE));
        }
        return WWAN_STATUS_FAILURE;
    case HCP_ERR_INCORRECT_PIN:
    case HCP_ERR_ARGUMENT_TOO_LONG:
        break;
    default:
        if (!row->AnyErrorAsWrongPin) {
            return WWAN_STATUS_FAILURE;
        }
        break;
    }
    // The same PIN is reported back with the tries left, so that the caller can ask for it again.
    HCP_PutPinInfo(slot, requested, row->WrongPinEnters ? WwanPinStateEnter : WwanPinStateNone,
                   HCP_Retries(adapter, message, row, row->WrongPinUnblock));
    return WWAN_STATUS_FAILURE;
}

static UCHAR HCP_PinOpRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot, HCP_PIN_OP op)
{
    USHORT code;
    BOOLEAN error = HCP_ResultError(message, &code);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (!HCP_SlotServes(slot, OID_WWAN_PIN, sizeof(NDIS_WWAN_PIN_INFO), STATUS_UNSUCCESSFUL)) {
        return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
    }
    // "No PIN wanted" is the result unless the error handling below or a control-key follow-up
    // names one.
    HCP_PinInfo(slot)->PinType = WwanPinTypeNone;
    LONG cls = ReadAcquire(&adapter->Hcp.CellularClass);
    if (!error) {
        if (gPinOpRows[op].ControlKey) {
            HCP_SendSetKeyStatus(adapter, slot);
        }
    } else if (cls == HCP_CLASS_CDMA) {
        status = WWAN_STATUS_NO_DEVICE_SUPPORT;
    } else if (cls == HCP_CLASS_GSM) {
        status = HCP_PinOpError(adapter, message, slot, op, code);
    } else {
        status = WWAN_STATUS_FAILURE;   // no class learnt: an error is never reported as success
    }
    // For a control-key set whose follow-up is already sent, this is the operation's own status;
    // HCP_ControlKeyPin takes it from the slot and keeps it.
    HCP_SetSlotResult(slot, status);
    return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
}

// This handler and the five after it differ only in the HCP_PIN_OP they pass, and with it in the
// gPinOpRows row that governs their errors.
UCHAR HCP_DmsVerifyPinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpVerify);
}

UCHAR HCP_DmsSetPinProtectionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpSetProtection);
}

UCHAR HCP_DmsChangePinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpChange);
}

UCHAR HCP_DmsUnblockPinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpUnblock);
}

UCHAR HCP_DmsSetControlKeyProtectionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpSetControlKey);
}

UCHAR HCP_DmsUnblockControlKeyRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_PinOpRsp(adapter, message, slot, HcpPinOpUnblockControlKey);
}

// ---- UIM Get Control Key Status

typedef struct _HCP_CONTROL_KEY {
    BOOLEAN HasStatus;
    // TRUE when this key is what keeps the device locked now, as opposed to merely being
    // activated.
    BOOLEAN Blocking;
    UCHAR State;            // 0 "Deactivated", 1 "Activated", 2 "Block"
    UCHAR VerifyRetries;
    UCHAR UnblockRetries;
} HCP_CONTROL_KEY;

static void HCP_ReadControlKey(PHCP_MESSAGE_HEADER message, HCP_CONTROL_KEY* key)
{
    HCP_READER value;
    RtlZeroMemory(key, sizeof(*key));
    key->HasStatus = (BOOLEAN)(HcpMessageFindTlv(message, 0x01, &value) && HcpReadU8(&value, &key->State) &&
                               HcpReadU8(&value, &key->VerifyRetries) && HcpReadU8(&value, &key->UnblockRetries));
    // The presence of TLV 0x10 counts, not its value. With it, state 1 or 2 blocks and state 0
    // does not; when the status could not be read, the TLV alone is enough.
    key->Blocking = (BOOLEAN)(HcpMessageFindTlv(message, 0x10, &value) && value.Length >= 1 &&
                              (!key->HasStatus || key->State != 0));
}

// Moves the scan to the next facility and asks again; FALSE when the scan is over.
static BOOLEAN HCP_NextFacility(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PUCHAR facility = HCP_ScanFacility(adapter, slot);
    // Facility 4 is the last, so a full scan asks five times, 0 to 4. The step must come before
    // the send, because the builder reads the new value.
    if (*facility >= 4) {
        return FALSE;
    }
    (*facility)++;
    HCP_SendControlKeyStatus(adapter, slot);
    return TRUE;
}

static void HCP_AfterControlKeys(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    BOOLEAN gsm = (BOOLEAN)(ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM);
    // With the control keys settled, a GSM device goes on with its IMSI; another class, or one not
    // yet learnt, goes on with the activation state.
    HCP_SendDms(adapter, slot, gsm ? HCP_DMS_GET_IMSI : HCP_DMS_GET_ACTIVATION_STATE, NULL);
}

// The scan behind the ready state, with or without the READY_INFO slot.
static void HCP_ControlKeyReady(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, USHORT code,
                                const HCP_CONTROL_KEY* key)
{
    if (error && code == HCP_ERR_PIN_ALWAYS_BLOCKED) {
        HCP_SetReadyState(adapter, MP_READY_BAD_SIM);
        if (slot == NULL) {
            MPIndicateReadyInfo(adapter, WwanReadyStateBadSim);
        } else {
            HCP_SlotReadyInfo(slot)->ReadyState = WwanReadyStateBadSim;
            HCP_SendDmsEventReport(adapter);
        }
        return;
    }
    // The first blocking key ends the scan and leaves ControlKeyLock at 1. An answer that does not
    // block sets it to 2 and moves on; an error leaves it as it was and also moves on.
    if (!error && key->Blocking) {
        adapter->Hcp.ControlKeyLock = 1;
        HCP_AfterControlKeys(adapter, slot);
        return;
    }
    if (!error) {
        adapter->Hcp.ControlKeyLock = 2;
    }
    if (!HCP_NextFacility(adapter, slot)) {
        HCP_AfterControlKeys(adapter, slot);
    }
}

static void HCP_ControlKeyPin(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, USHORT code,
                              const HCP_CONTROL_KEY* key)
{
    // Copied first, because HCP_NextFacility advances the slot's field.
    UCHAR facility = slot->ControlKeyFacility;
    // A set's own answer gave its status; the follow-up only says which key is still wanted.
    NDIS_STATUS status = slot->IsSet ? slot->ResultStatus : NDIS_STATUS_SUCCESS;
    HCP_PinInfo(slot)->PinType = WwanPinTypeNone;
    HCP_PinInfo(slot)->PinState = WwanPinStateNone;
    if (!error && key->HasStatus) {
        // A key that does not block is passed over, and the slot gets no result until a later
        // answer. After facility 4 there is no next one, so the code goes on and reports that no
        // PIN is wanted.
        if (!key->Blocking && HCP_NextFacility(adapter, slot)) {
            return;
        }
        if (key->Blocking) {
            BOOLEAN blocked = (BOOLEAN)(key->State == 2);
            // Facility 1 in state 2 gives the network subset PUK with the unblock retries; in
            // state 1 it gives the network subset PIN with the verify retries. Facility 4 gives
            // the device SIM PIN, but has no PUK type to report when it is blocked.
            ULONG type =
                blocked ? (facility < 4 ? (ULONG)facility + WwanPinTypeNetworkPuk : (ULONG)WwanPinTypeNone)
                        : (facility < 4 ? (ULONG)facility + WwanPinTypeNetworkPin : (ULONG)WwanPinTypeDeviceSimPin);
            UCHAR retries = blocked ? key->UnblockRetries : key->VerifyRetries;
            adapter->Hcp.LastRemainingAttempts = retries;
            HCP_PutPinInfo(slot, type, WwanPinStateEnter, retries);
        }
        if (slot->IsSet) {
            // Sent without a slot, so that the answer goes to the ready machine, whose state the
            // set may have changed, and not to this request.
            HCP_SendDms(adapter, NULL, HCP_DMS_GET_UIM_STATE, NULL);
        }
        HCP_SetSlotResult(slot, status);
        return;
    }
    // The answer held no usable status. The scan ends if the key is blocked for good or this was
    // the last facility; otherwise the next one is asked.
    if ((error && code == HCP_ERR_PIN_ALWAYS_BLOCKED) || facility >= 4) {
        if (slot->IsSet) {
            HCP_SendDms(adapter, NULL, HCP_DMS_GET_UIM_STATE, NULL);
        }
    } else {
        HCP_NextFacility(adapter, slot);
    }
    HCP_SetSlotResult(slot, HCP_StatusByDeviceState(adapter, status, kPinStateRefusals));
}

static void HCP_ControlKeyList(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, const HCP_CONTROL_KEY* key)
{
    UCHAR facility = slot->ControlKeyFacility;
    if (!error && key->HasStatus) {
        PWWAN_PIN_LIST list = HCP_PinList(slot);
        // The order is that of facilities 0 to 3 as HCP_ControlKeyFacility numbers them; facility
        // 4 falls through to the device SIM PIN.
        PWWAN_PIN_DESC facilities[] = {&list->WwanPinDescNetworkPin, &list->WwanPinDescNetworkSubsetPin,
                                       &list->WwanPinDescSvcProviderPin, &list->WwanPinDescCorporatePin};
        PWWAN_PIN_DESC desc =
            facility < RTL_NUMBER_OF(facilities) ? facilities[facility] : &list->WwanPinDescDeviceSimPin;
        HCP_PutPinDesc(desc, key->State == 0 ? WwanPinModeDisabled : WwanPinModeEnabled, 8, 16);
    }
    NDIS_STATUS status = HCP_StatusByDeviceState(adapter, NDIS_STATUS_SUCCESS, kPinStateRefusals);
    if (status == NDIS_STATUS_SUCCESS) {
        // Unlike the other scans, the list does not stop at a blocking key, because each facility
        // has a descriptor of its own to fill.
        HCP_NextFacility(adapter, slot);
    }
    HCP_SetSlotResult(slot, status);
}

// The module is busy: the scan starts again from the first facility once it has had its second. Only the scan
// waits, on its slot or, without one, at the ready machine's retry time; the worker goes on serving the others.
static void HCP_RetryControlKeyScan(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    if (slot == NULL) {
        // Interrupt time counts in units of 100 ns, so 1000 ms becomes 10,000,000.
        // HCP_SendDueControlKeyScan starts the scan once this time has passed.
        adapter->Hcp.ControlKeyScanAt = (LONGLONG)KeQueryInterruptTime() + (LONGLONG)HCP_DEVICE_IN_USE_WAIT_MS * 10000;
        return;
    }
    *HCP_ScanFacility(adapter, slot) = 0;
    // The request is made first and then given its delay. A length of 0 means there is no request,
    // and the || then skips the delay, which would otherwise act on a different one.
    if (HCP_SendRequest(adapter, slot, HCP_SVC_DMS, HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, HCP_DmsControlKeyStatusTlvs,
                        0) == 0 ||
        !MPDelayLastSlotRequest(adapter, slot, HCP_DEVICE_IN_USE_WAIT_MS)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "control-key scan not asked again");
    }
}

BOOLEAN HCP_SendDueControlKeyScan(PMP_ADAPTER adapter)
{
    LONGLONG at = adapter->Hcp.ControlKeyScanAt;
    // 0 means that no scan is waiting, so it must not be taken for a time long past.
    if (at == 0 || (LONGLONG)KeQueryInterruptTime() < at) {
        return FALSE;
    }
    // Cleared before the scan starts, so that one due time starts one scan; another busy answer
    // sets it anew. HCP_StartControlKeyScan puts the facility back to 0, which is why the path
    // without a slot did not do so when it set the time.
    adapter->Hcp.ControlKeyScanAt = 0;
    HCP_StartControlKeyScan(adapter, NULL);
    return TRUE;
}

LONGLONG HCP_ControlKeyScanTime(PMP_ADAPTER adapter) { return adapter->Hcp.ControlKeyScanAt; }

UCHAR HCP_DmsGetControlKeyStatusRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    HCP_CONTROL_KEY key;
    BOOLEAN error = HCP_ResultError(message, &code);
    HCP_ReadControlKey(message, &key);
    // Tested before the slot is looked at: the scans would otherwise take the busy answer for a
    // facility's result and move on without having learnt its state.
    if (error && code == HCP_ERR_DEVICE_IN_USE) {
        HCP_RetryControlKeyScan(adapter, slot);
    } else if (slot == NULL) {
        HCP_ControlKeyReady(adapter, NULL, error, code, &key);
    } else if (slot->Oid == OID_WWAN_READY_INFO) {
        if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), STATUS_UNSUCCESSFUL)) {
            slot->ResultStatus = NDIS_STATUS_SUCCESS;
            HCP_ControlKeyReady(adapter, slot, error, code, &key);
        }
    } else if (slot->Oid == OID_WWAN_PIN_LIST) {
        if (HCP_SlotServes(slot, OID_WWAN_PIN_LIST, sizeof(NDIS_WWAN_PIN_LIST), STATUS_UNSUCCESSFUL)) {
            HCP_ControlKeyList(adapter, slot, error, &key);
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_PIN, sizeof(NDIS_WWAN_PIN_INFO), STATUS_UNSUCCESSFUL)) {
        HCP_ControlKeyPin(adapter, slot, error, code, &key);
    }
    return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
}

// ---- service activation (no request is built for its OID; an answer on another slot fails that slot)

static UCHAR HCP_ActivateRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    BOOLEAN error = HCP_ResultError(message, &code);
    // The payload has to reach only as far as uNwError, the field written below, not the full size
    // of the record.
    ULONG through =
        NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_WWAN_SERVICE_ACTIVATION_STATUS, ServiceActivationStatus.uNwError);
    if (HCP_SlotServes(slot, OID_WWAN_SERVICE_ACTIVATION, through, STATUS_UNSUCCESSFUL)) {
        PNDIS_WWAN_SERVICE_ACTIVATION_STATUS activation = (PNDIS_WWAN_SERVICE_ACTIVATION_STATUS)HCP_Payload(slot);
        // The device's own code is handed on as the network error. It is 0 on success, and also
        // when the answer had no readable result; the slot's status tells those two apart.
        activation->ServiceActivationStatus.uNwError = error ? code : 0;
        HCP_SetSlotResult(slot, error ? WWAN_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
    }
    return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
}

UCHAR HCP_DmsActivateAutomaticRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_ActivateRsp(adapter, message, slot);
}

UCHAR HCP_DmsActivateManualRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HCP_ActivateRsp(adapter, message, slot);
}
