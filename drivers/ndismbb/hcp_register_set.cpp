// Register and attach requests: REGISTER_STATE sets (Get RF Info, Initiate Network Register, Set Technology
// Preference) and GSM PACKET_SERVICE sets (Initiate Attach), and the registration guard: the one slot that
// waits for the device's Serving System report of the wanted state, or for its timer. Worker thread, but
// for the guard timer routine, which only tells the worker (timers.cpp).
#include "hcp_mbb.h"

static LONG HCP_Class(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.CellularClass); }
static BOOLEAN HCP_Connected(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(ReadNoFence((volatile LONG*)&adapter->ConnectState) == 1);
}
static BOOLEAN HCP_ManualRequest(PMP_REQUEST_SLOT slot)
{
    return (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction) ==
                     WwanRegisterActionManual);
}
static ULONG HCP_RequestedDataClass(PMP_REQUEST_SLOT slot)
{
    return HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass);
}

// The provider id the register set asks for (its length was checked against the record).
static const WCHAR* HCP_RequestedProvider(PMP_REQUEST_SLOT slot)
{
    return ((const NDIS_WWAN_SET_REGISTER_STATE*)slot->BufferCopy)->SetRegisterState.ProviderId;
}

static UCHAR HCP_HandlerResult(PHCP_MESSAGE_HEADER message, PUSHORT code)
{
    USHORT result = 1;
    *code = 0;
    return HcpMessageResult(message, &result, code) && result == 0 ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- the guard

PMP_REQUEST_SLOT HCP_GuardSlot(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    PMP_REQUEST_SLOT slot = adapter->GuardSlot;
    NdisReleaseSpinLock(&adapter->ControlLock);
    return slot;
}

// Saves the slot as the guard and arms the guard timer; FALSE when a guard is already saved or the timer
// could not be armed (the adapter is going away).
static BOOLEAN HCP_SaveGuardSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG milliseconds)
{
    BOOLEAN saved = FALSE;
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (adapter->GuardSlot == NULL && MPArmTimerLocked(adapter, MpTimerRegisterGuard, milliseconds)) {
        adapter->GuardSlot = slot;
        WriteNoFence((volatile LONG*)&adapter->GuardFired, 0);
        saved = TRUE;
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    return saved;
}

BOOLEAN HCP_ReleaseGuardSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    BOOLEAN released = FALSE;
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (slot != NULL && adapter->GuardSlot == slot) {
        adapter->GuardSlot = NULL;
        WriteNoFence((volatile LONG*)&adapter->GuardFired, 0);
        MPCancelTimerLocked(adapter, MpTimerRegisterGuard);
        released = TRUE;
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    return released;
}

BOOLEAN HCP_RunGuardExpiry(PMP_ADAPTER adapter)
{
    PMP_REQUEST_SLOT slot = NULL;
    if (ReadNoFence((volatile LONG*)&adapter->GuardFired) == 0) {
        return FALSE;
    }
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (ReadNoFence((volatile LONG*)&adapter->GuardFired) != 0) {
        slot = adapter->GuardSlot;
        adapter->GuardSlot = NULL;
        WriteNoFence((volatile LONG*)&adapter->GuardFired, 0);
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (slot == NULL) {
        return FALSE;
    }
    if (HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1) == 0) {
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        HCP_CompleteSlotIfDone(adapter, slot);
    }
    return TRUE;
}

// The guard step of an accepted register or attach command: the slot waits (1), or fails at once when
// another request already holds the guard.
static UCHAR HCP_GuardStep(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG milliseconds)
{
    if (!HCP_SaveGuardSlot(adapter, slot, milliseconds)) {
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        return HCP_HANDLER_OK;
    }
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    return HCP_HANDLER_KEEP_SLOT;
}

// ---- builders

BOOLEAN HCP_ParseProviderId(const WCHAR* field, ULONG units, PUSHORT mcc, PUSHORT mnc)
{
    ULONG digits = 0, value[2] = {0, 0};
    for (; digits < units; digits++) {
        USHORT unit = (USHORT)field[digits];
        if (unit == 0) {
            break;
        }
        if (unit < '0' || unit > '9') {
            return FALSE;
        }
        value[digits < 3 ? 0 : 1] = value[digits < 3 ? 0 : 1] * 10 + (ULONG)(unit - '0');
    }
    if (digits != 5 && digits != 6) {
        return FALSE;
    }
    *mcc = (USHORT)value[0];
    *mnc = (USHORT)value[1];
    return TRUE;
}

USHORT HCP_NasRegisterTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR manual[5];
    USHORT mcc, mnc;
    if (slot == NULL || !slot->IsSet || slot->BufferCopyLength < sizeof(NDIS_WWAN_SET_REGISTER_STATE)) {
        return HCP_TLV_OVERFLOW;
    }
    if (!HCP_ManualRequest(slot)) {
        adapter->RegisterMode = 1;
        return HcpAppendTlvU8(message, 0x01, 1) ? HcpReadU16((const UCHAR*)message + 2) : HCP_TLV_OVERFLOW;
    }
    if (!HCP_ParseProviderId(HCP_RequestedProvider(slot), WWAN_PROVIDERID_LEN, &mcc, &mnc)) {
        return HCP_TLV_OVERFLOW;
    }
    adapter->RegisterMode = 2;
    if (adapter->Hcp.ManualRat == 0 && (HCP_RequestedDataClass(slot) & HCP_DATA_CLASS_UMTS_FAMILY) != 0) {
        adapter->Hcp.ManualRat = 5;
    } else {
        adapter->Hcp.ManualRat = 4;
    }
    HcpWriteU16(manual, mcc);
    HcpWriteU16(manual + 2, mnc);
    manual[4] = adapter->Hcp.ManualRat;
    if (!HcpAppendTlvU8(message, 0x01, 2) || !HcpAppendTlv(message, 0x10, manual, sizeof(manual))) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

USHORT HCP_NasAttachTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    UCHAR action =
        HCP_SET_FIELD(slot, NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction) == WwanPacketServiceActionDetach ? 2 : 1;
    return HcpAppendTlvU8(message, 0x10, action) ? HcpReadU16((const UCHAR*)message + 2) : HCP_TLV_OVERFLOW;
}

static USHORT HCP_NasTechnologyPreferenceTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot,
                                              PHCP_MESSAGE_HEADER message)
{
    UCHAR value[3];
    HcpWriteU16(value, adapter->Hcp.TechnologyPreference);
    value[2] = 0;   // duration: permanent
    return HcpAppendTlv(message, 0x01, value, sizeof(value)) ? HcpReadU16((const UCHAR*)message + 2)
                                                             : HCP_TLV_OVERFLOW;
}

ULONG HCP_NasSetTechnologyPreference(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT preference)
{
    adapter->Hcp.TechnologyPreference = preference;   // worker only: read back by the builder
    return HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_SET_TECHNOLOGY_PREFERENCE,
                           HCP_NasTechnologyPreferenceTlvs, 1);
}

// GSM attaches, and detaches while the circuit-switched domain is attached, through Initiate Attach; every
// other case reads the serving system.
BOOLEAN HCP_PacketSetFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                                  HCP_TLV_BUILDER* builder)
{
    BOOLEAN detach = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction) ==
                               WwanPacketServiceActionDetach);
    BOOLEAN attachCommand =
        (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM && (!detach || adapter->Hcp.CsAttachState == 1));
    *messageId = attachCommand ? HCP_NAS_INITIATE_ATTACH : HCP_NAS_GET_SERVING_SYSTEM;
    *builder = attachCommand ? HCP_NasAttachTlvs : NULL;
    return TRUE;
}

// Every packet-service set gets its own count of attach waits, on its slot: a set that arrives while another's
// chain waits leaves that count alone. The slot is not yet the worker's here.
ULONG HCP_PacketSetExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength)
{
    slot->AttachWaits = 0;
    return frameLength;
}

// ---- answers

static PWWAN_REGISTRATION_STATE HCP_Registration(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_REGISTRATION_STATE)HCP_Payload(slot))->RegistrationState;
}

static void HCP_Deregistered(PMP_ADAPTER adapter, PWWAN_REGISTRATION_STATE reg)
{
    reg->RegisterState = WwanRegisterStateDeregistered;
    reg->RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
}

static NDIS_STATUS HCP_RfInfoStep(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PWWAN_REGISTRATION_STATE reg = HCP_Registration(slot);
    BOOLEAN gsm = (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM);
    BOOLEAN manual = HCP_ManualRequest(slot);
    ULONG dataClass = HCP_RequestedDataClass(slot);
    USHORT mcc, mnc;
    if (HCP_Class(adapter) == HCP_CLASS_CDMA && manual) {
        return WWAN_STATUS_NO_DEVICE_SUPPORT;
    }
    if (HCP_ReadyState(adapter) != MP_READY_READY) {
        reg->uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
        return WWAN_STATUS_FAILURE;
    }
    if (HCP_Connected(adapter)) {
        return WWAN_STATUS_BUSY;
    }
    if (ReadAcquire(&adapter->Hcp.ModemDataCall) == 1 || HCP_RadioState(adapter) == MP_RADIO_OFF) {
        HCP_Deregistered(adapter, reg);
        return WWAN_STATUS_FAILURE;
    }
    adapter->Hcp.ManualRat = 0;
    if (gsm && !manual && dataClass != 0 && (dataClass & HCP_DATA_CLASS_GSM_FAMILY) == 0) {
        return NDIS_STATUS_FAILURE;
    }
    if (manual && !HCP_ParseProviderId(HCP_RequestedProvider(slot), WWAN_PROVIDERID_LEN, &mcc, &mnc)) {
        return WWAN_STATUS_INVALID_PARAMETERS;   // a provider id is 5 or 6 digits
    }
    if (HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_INITIATE_NETWORK_REGISTER, HCP_NasRegisterTlvs, 1) == 0) {
        return WWAN_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

UCHAR HCP_NasGetRfInfoRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    UCHAR result = HCP_HandlerResult(message, &code);
    if (HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_FAILURE)) {
        HCP_SetSlotResult(slot, HCP_RfInfoStep(adapter, slot));
    }
    return result;
}

// A refused register or attach command: the device state first, then the command's own error.
static NDIS_STATUS HCP_CommandRefusal(PMP_ADAPTER adapter, USHORT code, BOOLEAN attach)
{
    NDIS_STATUS status = HCP_StatusByDeviceState(adapter, WWAN_STATUS_FAILURE,
                                                 HCP_REFUSE_NOT_READY | (attach ? HCP_REFUSE_RADIO_OFF : 0));
    if (status == WWAN_STATUS_FAILURE && !attach) {
        status = code == HCP_ERR_INVALID_REGISTER_ACTION ? WWAN_STATUS_INVALID_PARAMETERS
                 : code == HCP_ERR_NO_NETWORK_FOUND      ? WWAN_STATUS_PROVIDER_NOT_VISIBLE
                                                         : status;
    }
    return status;
}

static void HCP_RefuseCommand(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT code, BOOLEAN attach)
{
    NDIS_STATUS status = HCP_CommandRefusal(adapter, code, attach);
    if (status == WWAN_STATUS_FAILURE) {
        HCP_Registration(slot)->uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
    }
    HCP_SetSlotResult(slot, status);
}

UCHAR HCP_NasInitiateNetworkRegisterRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    UCHAR result = HCP_HandlerResult(message, &code);
    if (!HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_FAILURE)) {
        return result;
    }
    if (result != HCP_HANDLER_OK && code != HCP_ERR_NO_EFFECT) {
        HCP_RefuseCommand(adapter, slot, code, FALSE);
        return HCP_HANDLER_ERROR;
    }
    ULONG dataClass = HCP_RequestedDataClass(slot);
    if (HCP_Class(adapter) == HCP_CLASS_GSM && !HCP_ManualRequest(slot) && dataClass != 0) {
        // The technology preference follows the classes asked for; its answer takes the guard step.
        HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
        if ((dataClass & HCP_DATA_CLASS_3G_AND_UP) != 0 || (dataClass & HCP_DATA_CLASS_2G) != 0) {
            if (HCP_NasSetTechnologyPreference(adapter, slot, (dataClass & HCP_DATA_CLASS_3G_AND_UP) != 0 ? 0 : 6) ==
                0) {
                HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
            }
        }
        return result;
    }
    return HCP_GuardStep(adapter, slot, HCP_REGISTER_GUARD_MS);
}

UCHAR HCP_NasSetTechnologyPreferenceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    UCHAR result = HCP_HandlerResult(message, &code);
    if (!HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_FAILURE)) {
        return result;
    }
    if (HCP_Class(adapter) == HCP_CLASS_CDMA && HCP_ManualRequest(slot)) {
        HCP_SetSlotResult(slot, WWAN_STATUS_NO_DEVICE_SUPPORT);
        return result;
    }
    if (result != HCP_HANDLER_OK && code != HCP_ERR_NO_EFFECT) {
        HCP_Registration(slot)->uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        return HCP_HANDLER_ERROR;
    }
    return HCP_GuardStep(adapter, slot, HCP_REGISTER_GUARD_MS);
}

UCHAR HCP_NasInitiateAttachRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT code;
    UCHAR result = HCP_HandlerResult(message, &code);
    if (!HCP_SlotServes(slot, OID_WWAN_PACKET_SERVICE, sizeof(NDIS_WWAN_PACKET_SERVICE_STATE), NDIS_STATUS_FAILURE)) {
        return result;
    }
    if (result != HCP_HANDLER_OK && code != HCP_ERR_NO_EFFECT) {
        HCP_RefuseCommand(adapter, slot, code, TRUE);
        return HCP_HANDLER_ERROR;
    }
    if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
        HCP_SetSlotResult(slot, WWAN_STATUS_RADIO_POWER_OFF);
        return result;
    }
    UCHAR keep = HCP_GuardStep(adapter, slot, HCP_ATTACH_GUARD_MS);
    if (keep == HCP_HANDLER_KEEP_SLOT) {
        // The module's report of the new state may have come before this answer: its state, asked once
        // more, meets the guard as a report would, so the set does not wait for the guard timer.
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1);
    }
    return keep;
}
