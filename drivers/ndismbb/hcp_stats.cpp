// Link rates and statistics: the WDS event report with its channel-rate switch, Get Channel Rates with the
// link-state record, Get Modem Info and Get Packet Statistics.
#include "hcp_client.h"

// Turns the device's WDS answers and unsolicited reports into adapter fields, OID results and
// link-state indications. An event report stores counters, current rates and the data bearer, then
// sends follow-up requests whose answers come back to the response handlers here. Those handlers
// use the slot to tell two uses apart: a slot carries an OID waiting for its result, NULL means a
// follow-up with nobody to answer. The stored maximum rates feed both the link state and the local
// link speed.
#define HCP_WDS_EVENT_REPORT_TLVS 20

// Each rate is read and written as one 32-bit access, so a reader gets no half-written value.
// Transmit and receive are still separate fields, so a pair read together may mix two updates.
static ULONG HCP_Rate(volatile ULONG* field) { return (ULONG)ReadNoFence((volatile LONG*)field); }
static void HCP_SetRate(volatile ULONG* field, ULONG value) { InterlockedExchange((volatile LONG*)field, (LONG)value); }

// Queues a ready-made frame; HCP_WdsSetEventReportRsp finishes the change when the answer comes.
// Without a WDS client id, or for an off with no confirmed on to undo, nothing is sent.
void HCP_WdsSetEventReport(PMP_ADAPTER adapter, BOOLEAN on)
{
    UCHAR frame[HCP_MUX_HEADER_SIZE + HCP_SERVICE_HEADER_SIZE + HCP_MESSAGE_HEADER_SIZE + HCP_WDS_EVENT_REPORT_TLVS];
    UCHAR message[HCP_SERVICE_HEADER_SIZE + HCP_MESSAGE_HEADER_SIZE + HCP_WDS_EVENT_REPORT_TLVS] = {0};
    static const UCHAR tlvs[HCP_WDS_EVENT_REPORT_TLVS] = {
        0x10, 1, 0, 0,                  // channel rate indicator (value written below)
        0x11, 5, 0, 0, 0, 0, 0, 0,      // transfer statistics off
        0x12, 1, 0, 1,                  // data bearer technology on
        0x13, 1, 0, 1,                  // dormancy status on
    };

    if (MPClientId(adapter, HCP_SVC_WDS) == 0) {
        return;
    }
    if (!on && (ReadAcquire(&adapter->Hcp.RateReportConfirmed) & 1) == 0) {
        return;
    }
    message[0] = HCP_SVC_KIND_REQUEST;
    HcpWriteU16(message + 1, HCP_NextServiceTransaction(adapter));
    HcpWriteU16(message + 3, HCP_WDS_SET_EVENT_REPORT);
    HcpWriteU16(message + 5, HCP_WDS_EVENT_REPORT_TLVS);
    RtlCopyMemory(message + 7, tlvs, sizeof(tlvs));
    // The first TLV is one type byte, two length bytes and then its value, so the value sits at 7
    // + 3 = 10. It is patched in this call's copy because the table is shared and const.
    message[7 + 3] = on ? 1 : 0;
    HCP_BuildMuxHeader(adapter, HCP_SVC_WDS, MPClientId(adapter, HCP_SVC_WDS), message, sizeof(message), frame);
    // Recorded before the request goes out: its answer may be handled before MPQueueHcpMessage returns.
    if (on) {
        InterlockedOr(&adapter->Hcp.RateReportRequested, 1);
    } else {
        InterlockedAnd(&adapter->Hcp.RateReportRequested, ~1);
    }
    MPQueueHcpMessage(adapter, frame, sizeof(frame));
}

UCHAR HCP_WdsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (!HcpMessageSucceeded(message)) {
        return HCP_HANDLER_ERROR;
    }
    // The answer is checked only for success, so the state confirmed is the one recorded when the
    // request was sent. A refused request returns above and leaves the earlier confirmed state
    // standing.
    WriteRelease(&adapter->Hcp.RateReportConfirmed, ReadAcquire(&adapter->Hcp.RateReportRequested));
    return HCP_HANDLER_OK;
}

// Answers from the stored maxima without asking the device. FALSE leaves *speed untouched: the
// report is unconfirmed or a maximum is the all-ones unknown value. With 50,000,000 and
// 100,000,000 stored, *speed becomes 1,000,000, as it counts in units of 100 bit/s.
BOOLEAN HCP_LocalLinkSpeed(PMP_ADAPTER adapter, PULONG speed)
{
    ULONG tx = HCP_Rate(&adapter->MaxTransmitRate);
    ULONG rx = HCP_Rate(&adapter->MaxReceiveRate);
    if ((ReadAcquire(&adapter->Hcp.RateReportConfirmed) & 1) == 0 || tx == 0xFFFFFFFF || rx == 0xFFFFFFFF) {
        return FALSE;
    }
    *speed = (tx > rx ? tx : rx) / 100;
    return TRUE;
}

void HCP_BuildLinkState(PMP_ADAPTER adapter, PNDIS_LINK_STATE state)
{
    RtlZeroMemory(state, sizeof(*state));
    state->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state->Header.Revision = NDIS_LINK_STATE_REVISION_1;
    state->Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    state->MediaConnectState =
        ReadNoFence((volatile LONG*)&adapter->Disconnected) == 1 ? MediaConnectStateDisconnected : MediaConnectStateConnected;
    state->MediaDuplexState = MediaDuplexStateUnknown;
    // Link-state speeds are in bit/s, so the rates go in undivided, unlike the OID_GEN_LINK_SPEED
    // value.
    state->XmitLinkSpeed = HCP_Rate(&adapter->MaxTransmitRate);
    state->RcvLinkSpeed = HCP_Rate(&adapter->MaxReceiveRate);
    state->PauseFunctions = NdisPauseFunctionsUnknown;
    state->AutoNegotiationFlags =
        NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED | NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED;
}

// Shows failure through the data, not the return value: a refused or malformed answer counts as
// both maxima zero, and the handler still returns HCP_HANDLER_OK.
UCHAR HCP_WdsGetChannelRatesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    ULONG currentTx, currentRx, maxTx = 0, maxRx = 0;
    NDIS_LINK_STATE state;

    // TLV 0x01 holds four 32-bit rates read in sequence, so the two current rates must be read to
    // reach the maxima. If only the last read fails, maxTx is already set; clearing both keeps a
    // half-read pair out of the adapter.
    if (!HcpMessageSucceeded(message) || !HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU32(&value, &currentTx) ||
        !HcpReadU32(&value, &currentRx) || !HcpReadU32(&value, &maxTx) || !HcpReadU32(&value, &maxRx)) {
        maxTx = maxRx = 0;
    }
    // Must come before HCP_BuildLinkState, which reads the rates back from the adapter.
    HCP_SetRate(&adapter->MaxTransmitRate, maxTx);
    HCP_SetRate(&adapter->MaxReceiveRate, maxRx);
    HCP_BuildLinkState(adapter, &state);
    if (slot == NULL) {
        MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_LINK_STATE, &state, NDIS_SIZEOF_LINK_STATE_REVISION_1);
    } else if (slot->Oid == OID_GEN_LINK_SPEED) {
        ULONG speed = (maxTx > maxRx ? maxTx : maxRx) / 100;
        slot->ResultStatus = HCP_CopyResponseToOid(adapter, slot, &speed, sizeof(speed));
    } else if (slot->Oid == OID_GEN_LINK_STATE) {
        slot->ResultStatus = HCP_CopyResponseToOid(adapter, slot, &state, NDIS_SIZEOF_LINK_STATE_REVISION_1);
    } else {
        slot->ResultStatus = NDIS_STATUS_FAILURE;
    }
    return HCP_HANDLER_OK;
}

USHORT HCP_WdsModemInfoTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    if (!HcpAppendTlvU32(message, 0x01, 1) || !HcpAppendTlvU8(message, 0x10, 1)) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

UCHAR HCP_WdsGetModemInfoRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    return HcpMessageSucceeded(message) ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

USHORT HCP_WdsPacketStatisticsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    if (!HcpAppendTlvU32(message, 0x01, 0x3F)) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

static BOOLEAN HCP_IsStatisticsSetOid(NDIS_OID oid)
{
    return (BOOLEAN)(oid == OID_GEN_XMIT_OK || oid == OID_GEN_RCV_OK || oid == OID_GEN_XMIT_ERROR ||
                     oid == OID_GEN_RCV_ERROR || oid == OID_GEN_RCV_NO_BUFFER || oid == OID_GEN_STATISTICS);
}

// The counters are walked by their TLVs' own lengths; a counter of another size than 4 bytes is skipped.
UCHAR HCP_WdsGetPacketStatisticsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    PULONG counters[4] = {&adapter->Hcp.DeviceTxOk, &adapter->Hcp.DeviceRxOk, &adapter->Hcp.DeviceTxErrors,
                          &adapter->Hcp.DeviceRxErrors};
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;

    if (!HcpMessageSucceeded(message)) {
        if (slot != NULL) {
            slot->ResultStatus = NDIS_STATUS_FAILURE;
        }
        return HCP_HANDLER_ERROR;
    }
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        ULONG counter;
        // The range test also guards the index: type 0x12 picks counters[2], the transmit errors.
        // All ones is stored as received here, unlike in the event report.
        if (type >= 0x10 && type <= 0x13 && value.Length == 4 && HcpReadU32(&value, &counter)) {
            *counters[type - 0x10] = counter;
        }
    }
    if (slot != NULL) {
        slot->ResultStatus = HCP_IsStatisticsSetOid(slot->Oid) ? HCP_CopyResponseToOid(adapter, slot, NULL, 0)
                                                              : NDIS_STATUS_FAILURE;
    }
    return HCP_HANDLER_OK;
}

// ---- the WDS Event Report

typedef struct _HCP_COUNTER_ROW {
    UCHAR Type;
    SIZE_T Field;        // offset of the adapter's ULONG
    // TRUE stores a received 0xFFFFFFFF as 0, so it does not show up as a huge error count.
    BOOLEAN AllOnesIsZero;
} HCP_COUNTER_ROW;

// Keyed by the event report's own TLV types, where 0x10 is a transmit counter; in the request that
// switches the report, 0x10 is the rate indicator.
static const HCP_COUNTER_ROW gEventCounters[] = {
    {0x10, FIELD_OFFSET(MP_ADAPTER, Hcp.DeviceTxOk), FALSE},
    {0x11, FIELD_OFFSET(MP_ADAPTER, Hcp.DeviceRxOk), FALSE},
    {0x12, FIELD_OFFSET(MP_ADAPTER, Hcp.DeviceTxErrors), TRUE},
    {0x13, FIELD_OFFSET(MP_ADAPTER, Hcp.DeviceRxErrors), TRUE},
};

static void HCP_SendWdsWithoutSlot(PMP_ADAPTER adapter, USHORT messageId)
{
    HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, messageId, NULL, 1);
}

// TRUE means the type belongs to a counter, not that a value was stored: a counter of the wrong
// size is ignored but still lets the caller's walk go on.
static BOOLEAN HCP_EventCounter(PMP_ADAPTER adapter, UCHAR type, PHCP_READER value)
{
    ULONG counter = 0;
    for (ULONG i = 0; i < RTL_NUMBER_OF(gEventCounters); i++) {
        if (gEventCounters[i].Type != type) {
            continue;
        }
        if (HcpReaderRemaining(value) == 4 && HcpReadU32(value, &counter)) {
            if (gEventCounters[i].AllOnesIsZero && counter == 0xFFFFFFFF) {
                counter = 0;
            }
            *(PULONG)((PUCHAR)adapter + gEventCounters[i].Field) = counter;
        }
        return TRUE;
    }
    return FALSE;
}

// Current channel rates; a rate the device does not know is the stored maximum.
static void HCP_EventChannelRates(PMP_ADAPTER adapter, PHCP_READER value)
{
    ULONG tx = 0, rx = 0;
    if (HcpReaderRemaining(value) != 8 || !HcpReadU32(value, &tx) || !HcpReadU32(value, &rx)) {
        return;
    }
    // The maxima used here are those stored before the request below; its answer refreshes them
    // and, having no slot, indicates the link state.
    HCP_SetRate(&adapter->CurrentTransmitRate, tx == 0xFFFFFFFF ? HCP_Rate(&adapter->MaxTransmitRate) : tx);
    HCP_SetRate(&adapter->CurrentReceiveRate, rx == 0xFFFFFFFF ? HCP_Rate(&adapter->MaxReceiveRate) : rx);
    HCP_SendWdsWithoutSlot(adapter, HCP_WDS_GET_CHANNEL_RATES);
}

static void HCP_EventByte(PMP_ADAPTER adapter, UCHAR type, PHCP_READER value)
{
    UCHAR byte = 0;
    if (HcpReaderRemaining(value) != 1 || !HcpReadU8(value, &byte)) {
        return;
    }
    // Type 0x17 carries the bearer itself. The other type that gets here, 0x18, carries the
    // dormancy state, and a value other than 2 changes nothing.
    if (type == 0x17) {
        adapter->Hcp.DataBearer = byte;
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1);
    } else if (byte == 2) {   // dormancy: traffic channel active again
        HCP_SendWdsWithoutSlot(adapter, HCP_WDS_GET_DATA_BEARER);
        HCP_SendWdsWithoutSlot(adapter, HCP_WDS_GET_CHANNEL_RATES);
    }
}

// TLVs walked by their own lengths; a known TLV of another size is skipped, an unknown one ends the walk.
UCHAR HCP_WdsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;
    if (message == NULL || HcpReadU16((const UCHAR*)message + 2) == 0) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "WDS event report without TLVs");
        return HCP_HANDLER_OK;
    }
    // A report of TLVs 0x10, 0x30, 0x16 stores the counter and stops at 0x30, so its rates are not
    // read.
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        if (HCP_EventCounter(adapter, type, &value)) {
            continue;
        }
        if (type == 0x14 || type == 0x15) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "WDS event report: overflow counter 0x%02X", type);
        } else if (type == 0x16) {
            HCP_EventChannelRates(adapter, &value);
        } else if (type == 0x17 || type == 0x18) {
            HCP_EventByte(adapter, type, &value);
        } else {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "WDS event report: TLV 0x%02X ends the walk", type);
            break;
        }
    }
    return HCP_HANDLER_OK;
}

// Only the answers of requests sent without a slot (the event report's) change the bearer.
UCHAR HCP_WdsGetDataBearerTechnologyRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR bearer = 0;
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (slot != NULL) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (ok && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU8(&value, &bearer)) {
        adapter->Hcp.DataBearer = bearer;
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 1);
    } else {
        // A successful answer without a readable TLV 0x01 also lands here: the bearer goes to 0
        // and no serving-system request follows, yet the handler returns HCP_HANDLER_OK.
        adapter->Hcp.DataBearer = 0;
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}
