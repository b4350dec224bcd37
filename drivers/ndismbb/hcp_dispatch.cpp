// The OID-to-request dispatcher: one table row per served OID with its first request, its indication
// payload and its extra work. Features served later add their rows.
#include "hcp_sms.h"

// These are bit flags, so one row can serve a query, a set or both; HCP_FindOidRow tests them with
// a bitwise AND.
#define HCP_OID_QUERY 1
#define HCP_OID_SET 2
#define HCP_OID_BOTH (HCP_OID_QUERY | HCP_OID_SET)

// Runs inside HCP_AllocatePayload on a payload that is already zeroed and carries its object
// header, so an initializer needs to write only the fields whose starting value is not zero.
typedef void (*HCP_PAYLOAD_INIT)(PMP_ADAPTER adapter, PUCHAR payload);
// Extra work after the first request is built; returns the frame length that the dispatcher returns.
typedef ULONG (*HCP_OID_EXTRA)(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength);
// Chooses the first request from the request data; FALSE: this case is not served.
typedef BOOLEAN (*HCP_OID_FIRST)(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                                 HCP_TLV_BUILDER* builder);

// Room of a mobile-broadband payload: handlers that add list elements grow its size within it.
#define HCP_PAYLOAD_CAPACITY 4096

// HCP_OidToRequest uses a row in a fixed order: First may replace the message, the request is
// built, the payload is allocated and passed to Init, and Extra runs last. A row with a
// PayloadSize of 0 skips the payload step, so its Init and IndicationCode have no effect.
typedef struct _HCP_OID_ROW {
    // The range includes both ends; a row for a single OID repeats it in both fields.
    NDIS_OID FirstOid;
    NDIS_OID LastOid;
    UCHAR Kinds;                 // HCP_OID_QUERY / HCP_OID_SET
    UCHAR Service;
    USHORT MessageId;
    HCP_TLV_BUILDER Builder;
    // This value becomes both the 16-bit size in the NDIS object header and the slot's payload
    // size. It is the size of the fixed structure, not of the larger block that gets allocated.
    USHORT PayloadSize;          // 0: no indication (the OID completes through its request)
    NDIS_STATUS IndicationCode;
    HCP_PAYLOAD_INIT Init;
    HCP_OID_EXTRA Extra;
    ULONG MinSetLength;          // a shorter set is refused before it gets here
    HCP_OID_FIRST First;         // optional: replaces MessageId and Builder
} HCP_OID_ROW;

// Sets the capabilities that do not depend on a device answer. The response handlers in
// hcp_dms.cpp later write cellular class, bands, texts and others into the same structure.
static void HCP_InitDeviceCaps(PMP_ADAPTER adapter, PUCHAR payload)
{
    PWWAN_DEVICE_CAPS caps = &((PNDIS_WWAN_DEVICE_CAPS)payload)->DeviceCaps;
    caps->WwanDeviceType = WwanDeviceTypeEmbedded;
    caps->WwanVoiceClass = WwanVoiceClassNoVoice;
    caps->MaxActivatedContexts = 1;
}

// DEVICE_CAPS also starts the link-rate reports, unless the adapter runs with mobile broadband off.
static ULONG HCP_DeviceCapsExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength)
{
    if (!adapter->MbOff) {
        HCP_StartSignalPoll(adapter);
        HCP_WdsSetEventReport(adapter, TRUE);
        // The NULL slot ties this request to no OID, so its answer has no DEVICE_CAPS payload to
        // fill.
        HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_GET_MODEM_INFO, HCP_WdsModemInfoTlvs, 1);
    }
    // The length of the first request passes through unchanged: the extra requests do not affect
    // what the dispatcher reports for the OID.
    return frameLength;
}

// The rest of the payload is still zero at this point, so the list header starts with an element
// count of 0.
static void HCP_InitVisibleProviders(PMP_ADAPTER adapter, PUCHAR payload)
{
    ((PNDIS_WWAN_VISIBLE_PROVIDERS)payload)->VisibleListHeader.ElementType = WwanStructProvider;   // no element yet
}

// GSM devices scan; the others answer from the serving system.
static BOOLEAN HCP_VisibleFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                                       HCP_TLV_BUILDER* builder)
{
    // The acquire read pairs with the release write in HCP_DmsGetDeviceCapabilitiesRsp. Any class
    // other than GSM, including one not yet learned from the device, takes the serving-system
    // request.
    BOOLEAN gsm = (BOOLEAN)(ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM);
    *messageId = gsm ? HCP_NAS_PERFORM_NETWORK_SCAN : HCP_NAS_GET_SERVING_SYSTEM;
    *builder = NULL;
    // Both cases are served, so this chooser never refuses the OID.
    return TRUE;
}

// The first row that matches OID and kind wins. An OID whose query and set differ has two rows,
// such as OID_WWAN_PIN; one row with HCP_OID_BOTH is enough where they agree. Rows with a message
// id of 0 name a First function that supplies the real one. The statistics row covers the whole
// numeric range from OID_GEN_XMIT_OK to OID_GEN_STATISTICS. MinSetLength matters only in rows that
// serve a set.
static const HCP_OID_ROW gHcpOidRows[] = {
    {OID_GEN_LINK_SPEED, OID_GEN_LINK_SPEED, HCP_OID_BOTH, HCP_SVC_WDS, HCP_WDS_GET_CHANNEL_RATES, NULL, 0, 0, NULL,
     NULL, 0, NULL},
    {OID_GEN_LINK_STATE, OID_GEN_LINK_STATE, HCP_OID_BOTH, HCP_SVC_WDS, HCP_WDS_GET_CHANNEL_RATES, NULL, 0, 0, NULL,
     NULL, 0, NULL},
    {OID_GEN_XMIT_OK, OID_GEN_STATISTICS, HCP_OID_BOTH, HCP_SVC_WDS, HCP_WDS_GET_PACKET_STATISTICS,
     HCP_WdsPacketStatisticsTlvs, 0, 0, NULL, NULL, 0, NULL},
    {OID_WWAN_DEVICE_CAPS, OID_WWAN_DEVICE_CAPS, HCP_OID_QUERY, HCP_SVC_DMS, HCP_DMS_GET_DEVICE_CAPABILITIES, NULL,
     HCP_DEVICE_CAPS_PAYLOAD_SIZE, NDIS_STATUS_WWAN_DEVICE_CAPS, HCP_InitDeviceCaps, HCP_DeviceCapsExtra, 0, NULL},
    {OID_WWAN_READY_INFO, OID_WWAN_READY_INFO, HCP_OID_QUERY, HCP_SVC_DMS, HCP_DMS_GET_OPERATING_MODE, NULL,
     sizeof(NDIS_WWAN_READY_INFO), NDIS_STATUS_WWAN_READY_INFO, NULL, NULL, 0, NULL},
    {OID_WWAN_RADIO_STATE, OID_WWAN_RADIO_STATE, HCP_OID_QUERY, HCP_SVC_DMS, HCP_DMS_GET_OPERATING_MODE, NULL,
     sizeof(NDIS_WWAN_RADIO_STATE), NDIS_STATUS_WWAN_RADIO_STATE, NULL, NULL, 0, NULL},
    {OID_WWAN_RADIO_STATE, OID_WWAN_RADIO_STATE, HCP_OID_SET, HCP_SVC_DMS, HCP_DMS_SET_OPERATING_MODE,
     HCP_DmsRadioStateTlvs, sizeof(NDIS_WWAN_RADIO_STATE), NDIS_STATUS_WWAN_RADIO_STATE, NULL, NULL,
     sizeof(NDIS_WWAN_SET_RADIO_STATE), NULL},
    {OID_WWAN_PIN, OID_WWAN_PIN, HCP_OID_QUERY, HCP_SVC_DMS, HCP_DMS_UIM_GET_PIN_STATUS, NULL,
     sizeof(NDIS_WWAN_PIN_INFO), NDIS_STATUS_WWAN_PIN_INFO, NULL, NULL, 0, NULL},
    {OID_WWAN_PIN, OID_WWAN_PIN, HCP_OID_SET, HCP_SVC_DMS, 0, NULL, sizeof(NDIS_WWAN_PIN_INFO),
     NDIS_STATUS_WWAN_PIN_INFO, NULL, NULL, sizeof(NDIS_WWAN_SET_PIN), HCP_PinSetFirstRequest},
    {OID_WWAN_PIN_LIST, OID_WWAN_PIN_LIST, HCP_OID_QUERY, HCP_SVC_DMS, HCP_DMS_UIM_GET_PIN_STATUS, NULL,
     sizeof(NDIS_WWAN_PIN_LIST), NDIS_STATUS_WWAN_PIN_LIST, NULL, NULL, 0, NULL},
    {OID_WWAN_HOME_PROVIDER, OID_WWAN_HOME_PROVIDER, HCP_OID_QUERY, HCP_SVC_NAS, HCP_NAS_GET_HOME_NETWORK, NULL,
     sizeof(NDIS_WWAN_HOME_PROVIDER), NDIS_STATUS_WWAN_HOME_PROVIDER, NULL, NULL, 0, NULL},
    {OID_WWAN_VISIBLE_PROVIDERS, OID_WWAN_VISIBLE_PROVIDERS, HCP_OID_QUERY, HCP_SVC_NAS, 0, NULL,
     sizeof(NDIS_WWAN_VISIBLE_PROVIDERS), NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, HCP_InitVisibleProviders, NULL, 0,
     HCP_VisibleFirstRequest},
    {OID_WWAN_REGISTER_STATE, OID_WWAN_REGISTER_STATE, HCP_OID_QUERY, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL,
     sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_WWAN_REGISTER_STATE, NULL, NULL, 0, NULL},
    {OID_WWAN_PACKET_SERVICE, OID_WWAN_PACKET_SERVICE, HCP_OID_QUERY, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL,
     sizeof(NDIS_WWAN_PACKET_SERVICE_STATE), NDIS_STATUS_WWAN_PACKET_SERVICE, NULL, NULL, 0, NULL},
    {OID_WWAN_REGISTER_STATE, OID_WWAN_REGISTER_STATE, HCP_OID_SET, HCP_SVC_NAS, HCP_NAS_GET_RF_INFO, NULL,
     sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_WWAN_REGISTER_STATE, NULL, NULL,
     sizeof(NDIS_WWAN_SET_REGISTER_STATE), NULL},
    {OID_WWAN_PACKET_SERVICE, OID_WWAN_PACKET_SERVICE, HCP_OID_SET, HCP_SVC_NAS, 0, NULL,
     sizeof(NDIS_WWAN_PACKET_SERVICE_STATE), NDIS_STATUS_WWAN_PACKET_SERVICE, NULL, HCP_PacketSetExtra,
     sizeof(NDIS_WWAN_SET_PACKET_SERVICE), HCP_PacketSetFirstRequest},
    {OID_WWAN_CONNECT, OID_WWAN_CONNECT, HCP_OID_QUERY, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL,
     sizeof(NDIS_WWAN_CONTEXT_STATE), NDIS_STATUS_WWAN_CONTEXT_STATE, NULL, NULL, 0, NULL},
    {OID_WWAN_CONNECT, OID_WWAN_CONNECT, HCP_OID_SET, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL,
     sizeof(NDIS_WWAN_CONTEXT_STATE), NDIS_STATUS_WWAN_CONTEXT_STATE, NULL, NULL, sizeof(NDIS_WWAN_SET_CONTEXT_STATE),
     NULL},
    {OID_WWAN_PROVISIONED_CONTEXTS, OID_WWAN_PROVISIONED_CONTEXTS, HCP_OID_BOTH, HCP_SVC_NAS,
     HCP_NAS_GET_SERVING_SYSTEM, NULL, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS), NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS,
     HCP_InitProvisionedContexts, NULL, sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT), NULL},
    {OID_WWAN_SIGNAL_STATE, OID_WWAN_SIGNAL_STATE, HCP_OID_QUERY, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH, NULL,
     sizeof(NDIS_WWAN_SIGNAL_STATE), NDIS_STATUS_WWAN_SIGNAL_STATE, NULL, NULL, 0, NULL},
    {OID_WWAN_SIGNAL_STATE, OID_WWAN_SIGNAL_STATE, HCP_OID_SET, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH, NULL,
     sizeof(NDIS_WWAN_SIGNAL_STATE), NDIS_STATUS_WWAN_SIGNAL_STATE, NULL, HCP_SignalStateSetExtra,
     sizeof(NDIS_WWAN_SET_SIGNAL_INDICATION), NULL},
    {OID_WWAN_SMS_CONFIGURATION, OID_WWAN_SMS_CONFIGURATION, HCP_OID_BOTH, HCP_SVC_WMS, 0, NULL,
     sizeof(NDIS_WWAN_SMS_CONFIGURATION), NDIS_STATUS_WWAN_SMS_CONFIGURATION, NULL, HCP_SmsConfigurationExtra,
     sizeof(NDIS_WWAN_SET_SMS_CONFIGURATION), HCP_SmsFirstRequest},
    {OID_WWAN_SMS_READ, OID_WWAN_SMS_READ, HCP_OID_QUERY, HCP_SVC_WMS, 0, NULL, sizeof(NDIS_WWAN_SMS_RECEIVE),
     NDIS_STATUS_WWAN_SMS_RECEIVE, HCP_InitSmsReceive, NULL, 0, HCP_SmsFirstRequest},
    {OID_WWAN_SMS_SEND, OID_WWAN_SMS_SEND, HCP_OID_SET, HCP_SVC_WMS, 0, NULL, sizeof(NDIS_WWAN_SMS_SEND_STATUS),
     NDIS_STATUS_WWAN_SMS_SEND, NULL, NULL, sizeof(NDIS_WWAN_SMS_SEND), HCP_SmsFirstRequest},
    {OID_WWAN_SMS_DELETE, OID_WWAN_SMS_DELETE, HCP_OID_SET, HCP_SVC_WMS, 0, NULL, sizeof(NDIS_WWAN_SMS_DELETE_STATUS),
     NDIS_STATUS_WWAN_SMS_DELETE, NULL, NULL, sizeof(NDIS_WWAN_SMS_DELETE), HCP_SmsFirstRequest},
    {OID_WWAN_SMS_STATUS, OID_WWAN_SMS_STATUS, HCP_OID_QUERY, HCP_SVC_WMS, 0, NULL, sizeof(NDIS_WWAN_SMS_STATUS),
     NDIS_STATUS_WWAN_SMS_STATUS, NULL, NULL, 0, HCP_SmsFirstRequest},
};

// Scans the table from the top; kind is a single flag. For a set of OID_WWAN_PIN the query row
// fails because 1 AND 2 is 0, and the next row matches because 2 AND 2 is not 0. NULL means that
// the OID is not served for this kind.
static const HCP_OID_ROW* HCP_FindOidRow(NDIS_OID oid, UCHAR kind)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gHcpOidRows); i++) {
        const HCP_OID_ROW* row = &gHcpOidRows[i];
        if (oid >= row->FirstOid && oid <= row->LastOid && (row->Kinds & kind) != 0) {
            return row;
        }
    }
    return NULL;
}

// Returns 0 both for a row without a minimum and for an OID that has no set row. A 0 therefore
// does not prove that the set is served; HCP_OidToRequest decides that by finding no row.
ULONG HCP_OidMinSetLength(NDIS_OID oid)
{
    const HCP_OID_ROW* row = HCP_FindOidRow(oid, HCP_OID_SET);
    return row != NULL ? row->MinSetLength : 0;
}

// Keeps the slot's status and the status inside its indication payload in step. The chain steps in
// hcp_dms.cpp report through here, so the payload already holds the latest result when it is
// indicated.
void HCP_SetSlotResult(PMP_REQUEST_SLOT slot, NDIS_STATUS status)
{
    slot->ResultStatus = status;
    // OIDs that complete through their request have no payload, and a payload too small for the
    // common status record must not be written through it. In both cases only ResultStatus is
    // kept.
    if (slot->IndicationPayload == NULL || slot->IndicationPayloadSize < sizeof(HCP_WWAN_STATUS_RECORD)) {
        return;
    }
    // The ready info keeps no status: a failure shows as its ready state, which a success leaves as the
    // handlers wrote it.
    if (slot->IndicationCode == NDIS_STATUS_WWAN_READY_INFO) {
        // Only a failure touches the ready state; writing on success would overwrite the state
        // found by the handlers.
        if (status != NDIS_STATUS_SUCCESS) {
            ((PNDIS_WWAN_READY_INFO)slot->IndicationPayload)->ReadyInfo.ReadyState = WwanReadyStateFailure;
        }
        return;
    }
    ((PHCP_WWAN_STATUS_RECORD)slot->IndicationPayload)->uStatus = (WWAN_STATUS)status;
}

// Gives the slot a zeroed payload with a filled object header. The slot fields are set only at the
// end, so a failed allocation leaves them as they were.
static BOOLEAN HCP_AllocatePayload(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const HCP_OID_ROW* row)
{
    // The block has at least HCP_PAYLOAD_CAPACITY bytes, so a 100-byte structure still gets 4096
    // and list elements can be appended without a new allocation. A larger structure gets its own
    // size.
    ULONG capacity = row->PayloadSize > HCP_PAYLOAD_CAPACITY ? row->PayloadSize : HCP_PAYLOAD_CAPACITY;
    PUCHAR payload = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, capacity, MP_TAG_GENERAL);
    if (payload == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for the %s payload", MPOidName(slot->Oid));
        return FALSE;
    }
    // Clears the full capacity and not just PayloadSize, so the room for later list elements
    // starts as zero too.
    RtlZeroMemory(payload, capacity);
    PNDIS_OBJECT_HEADER header = (PNDIS_OBJECT_HEADER)payload;
    header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    header->Revision = NDIS_WWAN_REVISION_1;
    header->Size = row->PayloadSize;
    if (row->Init != NULL) {
        // Comes after the zeroing, which would otherwise wipe the values that the initializer
        // writes.
        row->Init(adapter, payload);
    }
    // From here the slot holds the pool block, which carries the tag MP_TAG_GENERAL. The size
    // recorded next is the fixed structure, without the spare room behind it.
    slot->IndicationPayload = payload;
    slot->IndicationPayloadSize = row->PayloadSize;
    slot->IndicationCode = row->IndicationCode;
    return TRUE;
}

// Builds the OID's first request into the slot (not sent). 0: not served, or a resource ran out.
ULONG HCP_OidToRequest(PMP_ADAPTER adapter, NDIS_OID oid, PMP_REQUEST_SLOT slot)
{
    ULONG length = 0;
    // ReturnStatus is set before anything can fail and is not reset on failure, so a caller has to
    // look at the returned length first: 0 means that no request is ready, whatever ReturnStatus
    // says.
    slot->ReturnStatus = NDIS_STATUS_PENDING;
    const HCP_OID_ROW* row = HCP_FindOidRow(oid, slot->IsSet ? HCP_OID_SET : HCP_OID_QUERY);
    do {
        if (row == NULL) {
            break;
        }
        if (row->PayloadSize != 0) {
            // Tells NDIS that the result of this OID follows in a status indication, which is why
            // only rows with a payload use it.
            slot->ReturnStatus = NDIS_STATUS_INDICATION_REQUIRED;
        }
        // Local copies of the row's defaults, because the table is constant and First may replace
        // either value for this one request.
        USHORT messageId = row->MessageId;
        HCP_TLV_BUILDER builder = row->Builder;
        if (row->First != NULL && !row->First(adapter, slot, &messageId, &builder)) {
            break;
        }
        // The request is built before the payload is allocated, so a request that cannot be built
        // leaves no payload behind.
        length = HCP_SendRequest(adapter, slot, row->Service, messageId, builder, 0);
        if (length == 0) {
            break;
        }
        if (row->PayloadSize != 0 && !HCP_AllocatePayload(adapter, slot, row)) {
            // The request was built but has no payload for its answer, so the length goes back to
            // 0 and the caller sees a failure.
            length = 0;
            break;
        }
        if (row->Extra != NULL) {
            // Runs last, when both the request and the payload exist, and is skipped after any
            // failure. Its return value replaces the length, so an Extra that changes nothing must
            // hand back the length it received.
            length = row->Extra(adapter, slot, length);
        }
    } while (FALSE);
    return length;
}
