// The packet-data connection: OID_WWAN_CONNECT after the serving-system check, Start and Stop Network
// Interface with their answers, and the device's Packet Service Status reports that bring the link up or
// down. Worker thread. User names and passwords go to the device only and are never traced (the frame dumps
// hide Start Network Interface).
#include "hcp_mbb.h"

#define HCP_ERR_INVALID_PROFILE 10
#define HCP_ERR_CALL_FAILED 14
#define HCP_CONNECTION_CONNECTED 2
#define HCP_CONNECTION_AUTHENTICATING 4


static LONG HCP_Class(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.CellularClass); }

// ---- request strings

BOOLEAN HCP_RequestText(const WCHAR* field, ULONG units, char* text, PULONG length)
{
    ULONG count = 0;
    for (; count < units; count++) {
        USHORT unit = (USHORT)field[count];
        if (unit == 0) {
            break;
        }
        if (unit > 0xFF) {
            return FALSE;
        }
        text[count] = (char)unit;
    }
    text[count] = 0;
    *length = count;
    return TRUE;
}

// The set's request record (its length was checked against the record when the OID came in).
static const WWAN_SET_CONTEXT_STATE* HCP_ContextRequest(PMP_REQUEST_SLOT slot)
{
    return &((const NDIS_WWAN_SET_CONTEXT_STATE*)slot->BufferCopy)->SetContextState;
}

// Appends the field as a text TLV unless it is empty; FALSE when it cannot be sent.
static BOOLEAN HCP_AppendRequestText(PHCP_MESSAGE_HEADER message, UCHAR type, const WCHAR* field, ULONG units)
{
    char text[WWAN_USERNAME_LEN + 1];
    ULONG length = 0;
    BOOLEAN appended = (BOOLEAN)(HCP_RequestText(field, units, text, &length) &&
                                 (length == 0 || HcpAppendTlv(message, type, text, (USHORT)length)));
    RtlSecureZeroMemory(text, sizeof(text));   // a user name or password in the clear
    return appended;
}

// ---- builders

USHORT HCP_WdsStartNetworkInterfaceTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    BOOLEAN gsm = (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM);
    if (slot == NULL || !slot->IsSet || slot->BufferCopyLength < sizeof(NDIS_WWAN_SET_CONTEXT_STATE)) {
        return HCP_TLV_OVERFLOW;
    }
    const WWAN_SET_CONTEXT_STATE* request = HCP_ContextRequest(slot);
    if (!HcpAppendTlvU8(message, 0x30, gsm ? 1 : 2) || !HcpAppendTlvU8(message, 0x16, adapter->Hcp.AuthPreference) ||
        !HCP_AppendRequestText(message, 0x17, request->UserName, WWAN_USERNAME_LEN) ||
        !HCP_AppendRequestText(message, 0x18, request->Password, WWAN_PASSWORD_LEN) ||
        (gsm && !HCP_AppendRequestText(message, 0x14, request->AccessString, WWAN_ACCESSSTRING_LEN))) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

USHORT HCP_WdsStopNetworkInterfaceTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return HcpAppendTlvU32(message, 0x01, adapter->PacketDataHandle) ? HcpReadU16((const UCHAR*)message + 2)
                                                                      : HCP_TLV_OVERFLOW;
}

// The stop of a session the service was never told of names that session, whatever PacketDataHandle holds.
static USHORT HCP_WdsStopStraySessionTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return HcpAppendTlvU32(message, 0x01, ReadULongAcquire(&adapter->Hcp.StrayHandle))
               ? HcpReadU16((const UCHAR*)message + 2)
               : HCP_TLV_OVERFLOW;
}

// ---- OID_WWAN_CONNECT after Get Serving System

static PWWAN_CONTEXT_STATE HCP_ContextState(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_CONTEXT_STATE)HCP_Payload(slot))->ContextState;
}

static void HCP_PutContext(PMP_REQUEST_SLOT slot, ULONG connectionId, WWAN_ACTIVATION_STATE activationState)
{
    HCP_ContextState(slot)->ConnectionId = connectionId;
    if (activationState != WwanActivationStateUnknown) {
        HCP_ContextState(slot)->ActivationState = activationState;
    }
}

#define HCP_CONTEXT_FIELD(slot, field) HCP_SET_FIELD((slot), NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.field)

// The activation step: the request's options, the authentication it asks for, the CDMA access string.
static NDIS_STATUS HCP_Activate(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    ULONG auth = HCP_CONTEXT_FIELD(slot, AuthType);
    char access[WWAN_ACCESSSTRING_LEN + 1];
    ULONG length = 0;
    if (HCP_CONTEXT_FIELD(slot, Compression) != WwanCompressionNone || auth >= WwanAuthProtocolMsChapV2) {
        return WWAN_STATUS_FAILURE;
    }
    if (auth == WwanAuthProtocolNone) {
        const WWAN_SET_CONTEXT_STATE* request = HCP_ContextRequest(slot);
        BOOLEAN credentials = (BOOLEAN)(request->UserName[0] != 0 || request->Password[0] != 0);
        adapter->Hcp.AuthPreference = credentials ? 3 : 0;
    } else {
        adapter->Hcp.AuthPreference = (UCHAR)auth;
    }
    if (HCP_Class(adapter) == HCP_CLASS_CDMA) {
        if (!HCP_RequestText(HCP_ContextRequest(slot)->AccessString, WWAN_ACCESSSTRING_LEN, access, &length) ||
            (length != 0 && strcmp(access, "#777") != 0)) {
            return WWAN_STATUS_INVALID_ACCESS_STRING;
        }
    }
    adapter->ConnectionId = HCP_CONTEXT_FIELD(slot, ConnectionId);
    if (HCP_SendRequest(adapter, slot, HCP_SVC_WDS, HCP_WDS_START_NETWORK_INTERFACE, HCP_WdsStartNetworkInterfaceTlvs,
                        1) == 0) {
        adapter->ConnectionId = 0;
        return WWAN_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS HCP_ConnectSet(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    ULONG requested = HCP_CONTEXT_FIELD(slot, ConnectionId);
    if (HCP_CONTEXT_FIELD(slot, ActivationCommand) != WwanActivationCommandActivate) {
        if (adapter->ConnectionId != requested) {
            return WWAN_STATUS_CONTEXT_NOT_ACTIVATED;
        }
        return HCP_SendRequest(adapter, slot, HCP_SVC_WDS, HCP_WDS_STOP_NETWORK_INTERFACE,
                               HCP_WdsStopNetworkInterfaceTlvs, 1) != 0
                   ? NDIS_STATUS_SUCCESS
                   : WWAN_STATUS_FAILURE;
    }
    if (ReadNoFence((volatile LONG*)&adapter->RegisterState) != 1) {
        return WWAN_STATUS_NOT_REGISTERED;
    }
    if (adapter->Hcp.PacketServiceState == 2 ||
        (HCP_Class(adapter) == HCP_CLASS_CDMA && adapter->Hcp.CdmaAttachState == 2)) {
        return WWAN_STATUS_PACKET_SVC_DETACHED;
    }
    if (ReadNoFence((volatile LONG*)&adapter->ConnectState) == 1) {
        if (adapter->ConnectionId != requested) {
            return WWAN_STATUS_MAX_ACTIVATED_CONTEXTS;
        }
        HCP_PutContext(slot, requested, WwanActivationStateActivated);
        return NDIS_STATUS_SUCCESS;
    }
    return HCP_Activate(adapter, slot);
}

void HCP_ConnectAfterServingSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT result = 1, code = 0;
    BOOLEAN set = (BOOLEAN)(slot->IsSet != 0);
    BOOLEAN deactivate =
        (BOOLEAN)(set && HCP_CONTEXT_FIELD(slot, ActivationCommand) != WwanActivationCommandActivate);
    BOOLEAN failed = (BOOLEAN)(!HcpMessageResult(message, &result, &code) || result != 0);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (set) {
        HCP_PutContext(slot, HCP_CONTEXT_FIELD(slot, ConnectionId), WwanActivationStateUnknown);
    }
    if (failed && set && code == HCP_ERR_INFORMATION_UNAVAILABLE && HCP_ReadyState(adapter) == MP_READY_READY &&
        HCP_RetryServingSystem(adapter, slot)) {
        return;
    }
    // A session the module may still hold is ended whatever the device's ready state or radio.
    status = failed ? WWAN_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
    if (!deactivate) {
        status = HCP_StatusByDeviceState(adapter, status, HCP_REFUSE_NOT_READY);
    }
    if (status != WWAN_STATUS_FAILURE && status != NDIS_STATUS_SUCCESS) {
        // refused by the device state
    } else if (HCP_RadioState(adapter) == MP_RADIO_OFF && !deactivate) {
        status = set ? WWAN_STATUS_RADIO_POWER_OFF : NDIS_STATUS_SUCCESS;
    } else if (failed) {
        // A query reports the state it has; a set that did not happen fails.
        status = !set && code == HCP_ERR_INFORMATION_UNAVAILABLE ? NDIS_STATUS_SUCCESS : WWAN_STATUS_FAILURE;
    } else if (!set) {
        const BOOLEAN activated = (BOOLEAN)(ReadNoFence((volatile LONG*)&adapter->ConnectState) == 1);
        HCP_PutContext(slot, adapter->ConnectionId,
                       activated ? WwanActivationStateActivated : WwanActivationStateDeactivated);
    } else {
        status = HCP_ConnectSet(adapter, slot);
    }
    HCP_SetSlotResult(slot, status);
}

// ---- answers

static ULONG HCP_NetworkErrorOfCallEnd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    HCP_READER value;
    USHORT reason = 0;
    if (HcpMessageFindTlv(message, 0x10, &value)) {
        HcpReadU16(&value, &reason);
    }
    return HCP_Class(adapter) == HCP_CLASS_GSM ? HCP_CallEndReasonToCause(reason) : reason;
}

#define HCP_STRAY_STOP_RETRIES 2   // stops sent again after refusals; a module refusing them all keeps the session

static BOOLEAN HCP_SendStrayStop(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_STOP_NETWORK_INTERFACE,
                                     HCP_WdsStopStraySessionTlvs, 1) != 0);
}

// Ends at the module a session the service was never told of, so none is left there: a stop the module
// refuses is sent again (HCP_WdsStopNetworkInterfaceRsp), a few times.
static void HCP_StopStraySession(PMP_ADAPTER adapter, ULONG handle)
{
    WriteULongRelease(&adapter->Hcp.StrayHandle, handle);
    InterlockedExchange(&adapter->Hcp.StrayStopRetries, HCP_STRAY_STOP_RETRIES);
    if (!HCP_SendStrayStop(adapter)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "stop of an untold session not sent");
    }
}

// A session the module brought up for a connect already ended (its answer came past the time limit): its
// Packet Service report tells the service it is up, so its handle is kept for the deactivation. A session
// that no context id names any more, or a second one beside a known one, is ended at once. A known session
// the module reported ended is no longer beside it: its handle (kept in case the module brings that session
// back) gives way to the late one's, which the deactivation must name.
static void HCP_KeepLateSession(PMP_ADAPTER adapter, ULONG handle)
{
    ULONG current = adapter->PacketDataHandle;
    if ((current == 0 || current == handle || adapter->Hcp.KnownSessionDropped) && adapter->ConnectionId != 0) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "session of a connect already ended: its handle is kept");
        WriteULongRelease(&adapter->PacketDataHandle, handle);
        WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 0);
        InterlockedExchange(&adapter->Hcp.LateSessionUnreported, 1);
        return;
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "session of a connect already ended, no context names it: stopped");
    HCP_StopStraySession(adapter, handle);
}

// Main thread: the connected work of a session its connect's time limit ended before could not report it (its
// settings refused or unanswered). The service was never told of it, so it is ended at the module rather than
// left there.
void HCP_EndUnreportedLateSession(PMP_ADAPTER adapter)
{
    if (InterlockedExchange(&adapter->Hcp.LateSessionUnreported, 0) == 0) {
        return;
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "late session not reported: stopped");
    HCP_StopStraySession(adapter, ReadULongAcquire(&adapter->PacketDataHandle));
}

// A connect that failed gives its context id up, unless a session is known: a second connect that raced the
// first fails, and the session the first brought up keeps the id its deactivation names.
static void HCP_ConnectFailedId(PMP_ADAPTER adapter)
{
    if (ReadNoFence((volatile LONG*)&adapter->ConnectState) != 1 && adapter->PacketDataHandle == 0) {
        adapter->ConnectionId = 0;
    }
}

UCHAR HCP_WdsStartNetworkInterfaceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT result = 1, code = 0;
    BOOLEAN ok = (BOOLEAN)(HcpMessageResult(message, &result, &code) && result == 0);
    HCP_READER value;
    ULONG handle = 0;
    if (!HCP_SlotServes(slot, OID_WWAN_CONNECT, sizeof(NDIS_WWAN_CONTEXT_STATE), NDIS_STATUS_FAILURE)) {
        if (slot == NULL && ok && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU32(&value, &handle)) {
            HCP_KeepLateSession(adapter, handle);
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    HCP_PutContext(slot, adapter->ConnectionId, WwanActivationStateUnknown);
    if (ok && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU32(&value, &handle)) {
        // The session is the context this connect asked for, whatever a connect that raced it left.
        adapter->ConnectionId = HCP_CONTEXT_FIELD(slot, ConnectionId);
        WriteULongRelease(&adapter->PacketDataHandle, handle);
        WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 0);
        InterlockedExchange(&adapter->Hcp.LateSessionUnreported, 0);
        HCP_PutContext(slot, adapter->ConnectionId, WwanActivationStateActivated);
        WriteRelease((volatile LONG*)&adapter->ConnectState, 1);
        adapter->Hcp.DeferredRegistration = 0;
        HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    } else if (!ok && code == HCP_ERR_INVALID_PROFILE) {
        HCP_ConnectFailedId(adapter);
        HCP_SetSlotResult(slot, WWAN_STATUS_INVALID_USER_NAME_PWD);
    } else if (!ok && code == HCP_ERR_CALL_FAILED) {
        HCP_ContextState(slot)->uNwError = HCP_NetworkErrorOfCallEnd(adapter, message);
        HCP_PutContext(slot, adapter->ConnectionId, WwanActivationStateDeactivated);
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        // An automatic authentication choice is tried once more without authentication.
        if (HCP_CONTEXT_FIELD(slot, AuthType) == WwanAuthProtocolNone && adapter->Hcp.AuthPreference != 0) {
            adapter->Hcp.AuthPreference = 0;
            if (HCP_SendRequest(adapter, slot, HCP_SVC_WDS, HCP_WDS_START_NETWORK_INTERFACE,
                                HCP_WdsStartNetworkInterfaceTlvs, 1) != 0) {
                return HCP_HANDLER_ERROR;
            }
        }
        HCP_ConnectFailedId(adapter);
    } else {
        HCP_ConnectFailedId(adapter);
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);   // a failure is never reported as success
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_WdsStopNetworkInterfaceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (!HCP_SlotServes(slot, OID_WWAN_CONNECT, sizeof(NDIS_WWAN_CONTEXT_STATE), NDIS_STATUS_FAILURE)) {
        if (slot == NULL && ok) {
            WriteULongRelease(&adapter->Hcp.StrayHandle, 0);
        } else if (slot == NULL && ReadULongAcquire(&adapter->Hcp.StrayHandle) != 0 &&
                   InterlockedDecrement(&adapter->Hcp.StrayStopRetries) >= 0) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "stop of an untold session refused: sent again");
            if (!HCP_SendStrayStop(adapter)) {
                MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "stop of an untold session not sent");
            }
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    HCP_PutContext(slot, adapter->ConnectionId, WwanActivationStateUnknown);
    if (!ok) {
        HCP_SetSlotResult(slot, WWAN_STATUS_CONTEXT_NOT_ACTIVATED);
        return HCP_HANDLER_ERROR;
    }
    WriteULongRelease(&adapter->PacketDataHandle, 0);
    WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 0);
    InterlockedExchange(&adapter->Hcp.LateSessionUnreported, 0);
    adapter->ConnectionId = 0;
    HCP_ContextState(slot)->ActivationState = WwanActivationStateDeactivated;
    WriteRelease((volatile LONG*)&adapter->ConnectState, 2);
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    return HCP_HANDLER_OK;
}

typedef struct _HCP_CALL_END_CAUSE {
    USHORT Reason;
    USHORT Cause;
} HCP_CALL_END_CAUSE;

// The device's call-end reasons and the session-management causes of 3GPP TS 24.008 they stand for.
static const HCP_CALL_END_CAUSE gCallEndCauses[] = {
    {10, 29},   {1005, 26}, {1006, 34}, {1012, 8},  {1013, 27},
    {1015, 30}, {1016, 31}, {1017, 32}, {1018, 33}, {1022, 43},
};

USHORT HCP_CallEndReasonToCause(USHORT reason)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gCallEndCauses); i++) {
        if (gCallEndCauses[i].Reason == reason) {
            return gCallEndCauses[i].Cause;
        }
    }
    return reason;
}

// ---- Packet Service Status reports

// Stops a pending connect delay under the control lock; one whose routine already runs is awaited after.
static void HCP_StopConnectDelay(PMP_ADAPTER adapter)
{
    BOOLEAN waitForRoutine = FALSE;
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (adapter->ConnectDelayArmed) {
        waitForRoutine = (BOOLEAN)!MPCancelTimerLocked(adapter, MpTimerConnectDelay);
        adapter->ConnectDelayArmed = 0;
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (waitForRoutine) {
        MPWaitConnectDelayRoutine(adapter);
    }
}

// The session is up again: the connected work of the main thread may report it. A known session the module
// brings back is no longer dropped.
static void HCP_ReportConnectionUp(PMP_ADAPTER adapter)
{
    WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 0);
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->ConnectionEnded = 0;
    adapter->ConnectedReports++;
    KeSetEvent(&adapter->MainEvents[MpMainEventConnected], IO_NO_INCREMENT, FALSE);
    NdisReleaseSpinLock(&adapter->ControlLock);
}

// Before the link goes down: a connected work still under way then reports nothing.
void HCP_MarkConnectionEnded(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->ConnectionEnded = 1;
    NdisReleaseSpinLock(&adapter->ControlLock);
}

// The data connection ended: counters cleared and the transport told.
static void HCP_DataConnectionEnded(PMP_ADAPTER adapter)
{
    MPClearStatistics(adapter);
    HVUSB_PauseReads(adapter->TransportDevice, FALSE);
    HVUSB_PurgeWrites(adapter->TransportDevice);
}

// "Connected" asking for a reconfiguration: the link goes down and is reported again after the delay.
static void HCP_ReconfigureConnection(PMP_ADAPTER adapter)
{
    HCP_MarkConnectionEnded(adapter);
    MPIndicateLinkDown(adapter);
    HCP_DataConnectionEnded(adapter);
    NdisAcquireSpinLock(&adapter->ControlLock);
    KeClearEvent(&adapter->TimerDoneEvent);
    if (!MPArmTimerLocked(adapter, MpTimerConnectDelay, adapter->ReconfigDelayMs)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "connect delay not armed: the link stays down");
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
}

// The session is over: the main thread takes its address, routes and name servers off the interface.
static void HCP_EndSession(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->ConnectionEnded = 1;
    adapter->SessionsEnded++;
    KeSetEvent(&adapter->MainEvents[MpMainEventSessionEnded], IO_NO_INCREMENT, FALSE);
    NdisReleaseSpinLock(&adapter->ControlLock);
}

static void HCP_ConnectionDropped(PMP_ADAPTER adapter)
{
    if (adapter->PacketDataHandle != 0) {
        WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 1);
    }
    HCP_EndSession(adapter);
    MPIndicateContextState(adapter, WwanActivationStateDeactivated);
    MPIndicateLinkDown(adapter);
    if (adapter->Hcp.DeferredRegistration) {
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1);
    }
    HCP_DataConnectionEnded(adapter);
}

// Main thread, back in D0: the module forgot its client ids in D3 and, with the wireless-data client, the session
// it had started, which no report can end now. The service is told the context is deactivated and the session's
// settings leave the interface; the link goes down unless the sleep took it down already.
void HCP_EndSessionLostInD3(PMP_ADAPTER adapter)
{
    if (InterlockedExchange(&adapter->Hcp.SessionLostInD3, 0) == 0) {
        return;
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "session lost with the client ids in D3: ended");
    WriteUCharRelease(&adapter->Hcp.KnownSessionDropped, 1);
    HCP_StopConnectDelay(adapter);
    HCP_EndSession(adapter);
    MPIndicateContextState(adapter, WwanActivationStateDeactivated);
    if (ReadNoFence((volatile LONG*)&adapter->Disconnected) != 1) {
        MPIndicateLinkDown(adapter);
        HCP_DataConnectionEnded(adapter);
    }
    WriteRelease((volatile LONG*)&adapter->ConnectState, 2);
}

UCHAR HCP_WdsPacketServiceStatusInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR connection = 0, reconfigure = 0;
    if (message == NULL || !HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU8(&value, &connection) ||
        !HcpReadU8(&value, &reconfigure)) {
        return HCP_HANDLER_OK;
    }
    // The main thread re-checks the HCP bring-up (a worker pass, the client ids) on every change of the session.
    KeSetEvent(&adapter->MainEvents[MpMainEventD0], IO_NO_INCREMENT, FALSE);
    HCP_StopConnectDelay(adapter);
    if (connection == HCP_CONNECTION_CONNECTED && reconfigure == 0) {
        HCP_ReportConnectionUp(adapter);
    } else if (connection == HCP_CONNECTION_CONNECTED) {
        HCP_ReconfigureConnection(adapter);
    } else if (connection != HCP_CONNECTION_AUTHENTICATING) {
        HCP_ConnectionDropped(adapter);
    }
    return HCP_HANDLER_OK;
}

// ---- Modem Info Report: a data call the device makes on its own

static void HCP_ReportOffTheNetwork(PMP_ADAPTER adapter)
{
    NDIS_WWAN_PACKET_SERVICE_STATE pkt;
    NDIS_WWAN_REGISTRATION_STATE reg;
    RtlZeroMemory(&pkt, sizeof(pkt));
    RtlZeroMemory(&reg, sizeof(reg));
    pkt.Header.Type = reg.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    pkt.Header.Revision = reg.Header.Revision = NDIS_WWAN_REVISION_1;
    pkt.Header.Size = sizeof(pkt);
    reg.Header.Size = sizeof(reg);
    pkt.PacketService.PacketServiceState = WwanPacketServiceStateDetached;   // no data class
    reg.RegistrationState.RegisterState = WwanRegisterStateDeregistered;
    reg.RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, &pkt, sizeof(pkt));
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_REGISTER_STATE, &reg, sizeof(reg));
    WriteNoFence((volatile LONG*)&adapter->RegisterState, 0);
    adapter->Hcp.PacketServiceState = 2;
}

UCHAR HCP_WdsModemInfoInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR status = 0;
    if (message == NULL || !HcpMessageFindTlv(message, 0x10, &value) || !HcpReadU8(&value, &status)) {
        return HCP_HANDLER_OK;
    }
    if (status == 1) {
        WriteRelease(&adapter->Hcp.ModemDataCall, 0);
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1);
    } else if (status == HCP_CONNECTION_CONNECTED) {
        if (HCP_ReadyState(adapter) == MP_READY_READY) {
            HCP_ReportOffTheNetwork(adapter);
        }
        WriteRelease(&adapter->Hcp.ModemDataCall, 1);
    }
    return HCP_HANDLER_OK;
}
