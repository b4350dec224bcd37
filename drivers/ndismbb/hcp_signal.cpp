// Signal strength: dBm and RSSI code conversions, the thresholds programmed around the current code, the
// poll interval, and the answers and reports of the network-access service that carry the signal.
#include "hcp_mbb.h"

// Turns the device's signal answers into RSSI codes 0 to 31 for the host and keeps the device's
// own change reports centred on the last code. An answer without a slot becomes a status
// indication, and one with a slot fills that request's record. Either may then program a new band,
// and a later report asks for the strength again, which closes the loop. SignalThreshold and
// PollIntervalMs on the adapter outlive the requests; both writers of the poll timer take
// ControlLock.
#define HCP_NO_SIGNAL_ENTRY ((CHAR)-125)

// Two dBm share one code: -90 gives 24 / 2 = 12, and so does -89. Anything from -50 up is held at
// 31.
UCHAR HCP_DbmToRssiCode(CHAR dbm)
{
    LONG above = (LONG)dbm + 114;   // at or below -114 dBm: code 0
    return (UCHAR)(above < 0 ? 0 : above / 2 > 31 ? 31 : above / 2);
}

CHAR HCP_RssiCodeToDbm(LONG code)
{
    // Gives the upper dBm of each pair, so a code survives the round trip: 12 gives -89, which
    // converts back to 12.
    if (code >= 0 && code <= 30) {
        return (CHAR)(-113 + 2 * code);
    }
    // The top code stands for an open range and leaves the 2 dBm step: it gives -50, not -51.
    if (code == 31) {
        return (CHAR)-50;
    }
    // Codes outside 0 to 31 have no dBm; the top byte is returned, which is 0 for a small positive
    // code such as 32.
    return (CHAR)(UCHAR)((ULONG)code >> 24);
}

LONG HCP_SignalThreshold(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->SignalThreshold); }

static LONG HCP_ConnectState(PMP_ADAPTER adapter) { return ReadNoFence((volatile LONG*)&adapter->ConnectState); }

static BOOLEAN HCP_Registered(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(ReadNoFence((volatile LONG*)&adapter->RegisterState) == 1);
}

// The signal TLV 0x01 of an answer or report: dBm and radio interface.
static BOOLEAN HCP_ReadSignal(PHCP_MESSAGE_HEADER message, PCHAR dbm, PUCHAR radio)
{
    HCP_READER value;
    UCHAR raw = 0;
    // The byte is signed dBm, so 0xA6 reads as -90. A TLV too short for both bytes counts as
    // absent.
    if (!HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU8(&value, &raw) || !HcpReadU8(&value, radio)) {
        return FALSE;
    }
    *dbm = (CHAR)raw;
    return TRUE;
}

// Returns 0 both for a missing signal TLV and for a very weak signal; callers that must tell them
// apart check HCP_ReadSignal first, as HCP_NasGetSignalStrengthRsp does.
UCHAR HCP_SignalStrengthToRssi(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    CHAR dbm = 0;
    UCHAR radio = 0;
    HCP_READER list;
    USHORT count = 0;
    if (!HCP_ReadSignal(message, &dbm, &radio)) {
        return 0;
    }
    UCHAR code = radio == 0 ? 0 : HCP_DbmToRssiCode(dbm);
    LONG cls = ReadAcquire(&adapter->Hcp.CellularClass);
    // Here the TLV 0x01 value is final. In other cases the first usable entry of list 0x10
    // replaces it, and it remains the fallback when the list has none.
    if (cls == HCP_CLASS_GSM || (HCP_ConnectState(adapter) == 1 && radio == 1 && adapter->Hcp.DataBearer == 1)) {
        return code;
    }
    // The list's count is walked only as far as the TLV holds entries.
    if (HcpMessageFindTlv(message, 0x10, &list) && HcpReadU16(&list, &count)) {
        for (ULONG i = 0; i < count; i++) {
            UCHAR entryDbm, entryRadio;
            if (!HcpReadU8(&list, &entryDbm) || !HcpReadU8(&list, &entryRadio)) {
                break;
            }
            if ((CHAR)entryDbm != HCP_NO_SIGNAL_ENTRY && entryRadio != 0) {
                return HCP_DbmToRssiCode((CHAR)entryDbm);
            }
        }
    }
    return code;
}

static USHORT HCP_NasThresholdTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // With code 12 and threshold 5 the edges are codes 7 and 17, sent as -99 and -79 dBm. A
    // threshold of 0 or 0xFFFFFFFF clears the first byte, yet the edges are still sent.
    LONG threshold = HCP_SignalThreshold(adapter);
    LONG code = adapter->Hcp.ThresholdCode;
    // The threshold is the caller's, unbounded: the band's edges wrap rather than overflow.
    UCHAR value[4] = {
        (UCHAR)(threshold != 0 && threshold != (LONG)0xFFFFFFFF ? 1 : 0),
        2,
        (UCHAR)HCP_RssiCodeToDbm((LONG)((ULONG)code - (ULONG)threshold)),
        (UCHAR)HCP_RssiCodeToDbm((LONG)((ULONG)code + (ULONG)threshold)),
    };
    if (!HcpAppendTlv(message, 0x10, value, sizeof(value))) {
        return HCP_TLV_OVERFLOW;
    }
    // The message's TLV length after the append, which HCP_SendRequest adds to the minimum frame
    // size.
    return HcpReadU16((const UCHAR*)message + 2);
}

ULONG HCP_NasSetSignalThresholds(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR code, UCHAR sendNow)
{
    // Must be stored before the send: the builder has no parameter for the code and runs inside
    // HCP_SendRequest.
    adapter->Hcp.ThresholdCode = code;   // worker only: read back by the builder below
    return HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_SET_EVENT_REPORT, HCP_NasThresholdTlvs, sendNow);
}

void HCP_StartSignalPoll(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (adapter->PollIntervalMs == 0 && !MPArmTimerLocked(adapter, MpTimerSignalPoll, HCP_SIGNAL_POLL_MS)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "signal poll not started");
    }
    // The threshold returns to its default even when the timer was already running or could not be
    // armed.
    WriteRelease(&adapter->SignalThreshold, HCP_SIGNAL_THRESHOLD_DEFAULT);
    NdisReleaseSpinLock(&adapter->ControlLock);
}

// The interval of a SIGNAL_STATE set, in seconds: the default gives 30 s, 0 stops the poll.
static LONG HCP_PollIntervalMs(ULONG seconds)
{
    if (seconds == 0xFFFFFFFF) {
        return HCP_SIGNAL_POLL_MS;
    }
    // Capped so that the product fits a LONG: 2147483 s gives 2147483000 ms, and one second more
    // gives MAXLONG.
    return seconds > (ULONG)MAXLONG / 1000 ? MAXLONG : (LONG)(seconds * 1000);
}

// Applies only the interval of the set; its threshold waits for the strength answer in
// HCP_SignalForSlot. The frame length passes through unchanged.
ULONG HCP_SignalStateSetExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength)
{
    LONG interval =
        HCP_PollIntervalMs(HCP_SET_FIELD(slot, NDIS_WWAN_SET_SIGNAL_INDICATION, SignalIndication.RssiInterval));
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (interval <= 0) {
        WriteNoFence(&adapter->PollIntervalMs, 0);
        MPCancelTimerLocked(adapter, MpTimerSignalPoll);
    } else if (MPRearmTimerLocked(adapter, MpTimerSignalPoll, (ULONG)interval)) {
        WriteNoFence(&adapter->PollIntervalMs, interval);
    } else {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "signal poll not started");
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    return frameLength;
}

// ---- answers and reports

static void HCP_PutSignal(PNDIS_WWAN_SIGNAL_STATE record, ULONG rssi, ULONG errorRate, LONG intervalMs, LONG threshold)
{
    record->SignalState.Rssi = rssi;
    record->SignalState.ErrorRate = errorRate;
    // Back to whole seconds, so a capped interval is reported as 2147483.
    record->SignalState.RssiInterval = (ULONG)intervalMs / 1000;
    record->SignalState.RssiThreshold = (ULONG)threshold;
}

static BOOLEAN HCP_GsmUnregistered(PMP_ADAPTER adapter)
{
    // Only GSM hides the strength while unregistered; other classes go on reporting it.
    return (BOOLEAN)(ReadAcquire(&adapter->Hcp.CellularClass) == HCP_CLASS_GSM && !HCP_Registered(adapter));
}

// A poll or report: indicated while the device is ready, the radio on and no OID waits; then the device is
// asked to report the next change of more than the threshold.
static void HCP_SignalUnsolicited(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    NDIS_WWAN_SIGNAL_STATE record;
    LONG threshold = HCP_SignalThreshold(adapter);
    ULONG rssi = HCP_GsmUnregistered(adapter) ? HCP_RSSI_UNKNOWN : HCP_SignalStrengthToRssi(adapter, message);
    RtlZeroMemory(&record, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = sizeof(record);
    HCP_PutSignal(&record, rssi, 0, ReadNoFence(&adapter->PollIntervalMs), threshold);
    // A sample that fails this test is dropped, and the thresholds are left as they were too.
    if (HCP_ReadyState(adapter) != MP_READY_READY || HCP_RadioState(adapter) != MP_RADIO_ON ||
        ReadNoFence(&adapter->SlotsInUse) != 0) {
        return;
    }
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_SIGNAL_STATE, &record, sizeof(record));
    // Skipped when code and threshold are equal and sum to 32 or more: at 16 and 16 the upper edge
    // would be 32, beyond the last code. At 5 and 5 the band is still programmed.
    if (threshold != 0 && ((LONG)rssi != threshold || (LONG)rssi + threshold < 32)) {
        HCP_NasSetSignalThresholds(adapter, NULL, (UCHAR)rssi, 1);
    }
}

static void HCP_SignalForSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    ULONG rssi = HCP_SignalStrengthToRssi(adapter, message);
    if (HCP_GsmUnregistered(adapter) || HCP_RadioState(adapter) == MP_RADIO_OFF) {
        rssi = HCP_RSSI_UNKNOWN;
    }
    LONG threshold = HCP_SignalThreshold(adapter);
    if (slot->IsSet) {
        LONG previous = threshold;
        ULONG requested = HCP_SET_FIELD(slot, NDIS_WWAN_SET_SIGNAL_INDICATION, SignalIndication.RssiThreshold);
        threshold = requested == 0xFFFFFFFF ? HCP_SIGNAL_THRESHOLD_DEFAULT : (LONG)requested;
        // The same limit as for unsolicited samples, but here the earlier threshold is kept in
        // place of the requested one.
        if ((LONG)rssi == threshold && (LONG)rssi + threshold > 31) {
            threshold = previous;
        }
        // Stored before the request below, whose builder reads the threshold back from the
        // adapter.
        WriteRelease(&adapter->SignalThreshold, threshold);
    }
    HCP_PutSignal((PNDIS_WWAN_SIGNAL_STATE)HCP_Payload(slot), rssi, HCP_RSSI_UNKNOWN,
                  ReadNoFence(&adapter->PollIntervalMs), threshold);
    if (slot->IsSet) {
        // Sent on the same slot, so a set goes on to HCP_NasSetEventReportRsp, while a query needs
        // no second request.
        HCP_NasSetSignalThresholds(adapter, slot, (UCHAR)rssi, 1);
    }
}

UCHAR HCP_NasGetSignalStrengthRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    CHAR dbm;
    UCHAR radio;
    // The values read here are discarded; the read only proves that the TLV is there, since the
    // conversion would return code 0 without it.
    BOOLEAN ok = (BOOLEAN)(HcpMessageSucceeded(message) && HCP_ReadSignal(message, &dbm, &radio));
    if (slot == NULL) {
        if (ok) {
            HCP_SignalUnsolicited(adapter, message);
        } else {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "Get Signal Strength failed");
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_SIGNAL_STATE, sizeof(NDIS_WWAN_SIGNAL_STATE), NDIS_STATUS_FAILURE)) {
        slot->ResultStatus = ok ? NDIS_STATUS_SUCCESS : WWAN_STATUS_FAILURE;
        if (ok) {
            HCP_SignalForSlot(adapter, slot, message);
        }
        HCP_SetSlotResult(slot, slot->ResultStatus);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_NasSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    if (slot != NULL &&
        HCP_SlotServes(slot, OID_WWAN_SIGNAL_STATE, sizeof(NDIS_WWAN_SIGNAL_STATE), NDIS_STATUS_FAILURE)) {
        // A set's record takes the threshold in force now; on failure the record keeps what
        // HCP_PutSignal wrote. Requests sent after an unsolicited sample have no slot and only
        // return the result.
        if (ok) {
            ((PNDIS_WWAN_SIGNAL_STATE)HCP_Payload(slot))->SignalState.RssiThreshold =
                (ULONG)HCP_SignalThreshold(adapter);
        }
        HCP_SetSlotResult(slot, ok ? NDIS_STATUS_SUCCESS : WWAN_STATUS_FAILURE);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

UCHAR HCP_NasEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        UCHAR domain;
        USHORT cause;
        if (type == 0x10) {
            // The report's own value is not used. The request carries no slot, so its answer is
            // handled like a poll and may move the band.
            HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH, NULL, 1);
        } else if (type == 0x12 && HcpReadU8(&value, &domain) && HcpReadU16(&value, &cause)) {
            // The domain byte is read only to reach the cause behind it. Failed register and
            // attach requests later return this cause as uNwError; a TLV too short leaves the last
            // one in place.
            WriteRelease(&adapter->Hcp.NetworkError, cause);
        }
    }
    return HCP_HANDLER_OK;
}
