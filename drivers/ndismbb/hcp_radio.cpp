// Radio state and operating mode: the radio-set and low-power builders, the Get and Set Operating Mode
// answers behind READY_INFO and RADIO_STATE, unsolicited radio indications and low power at system sleep.
#include "hcp_mbb.h"

// Marks a mode that was not read. A device may report the same value, so HCP_OperatingModeNoSlot
// tests Ok as well to tell the two cases apart.
#define HCP_MODE_UNKNOWN 0xFF

// ---- builders

USHORT HCP_DmsRadioStateTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // The wanted state comes from the slot's set request, so without a slot there is nothing to
    // build.
    if (slot == NULL) {
        return HCP_TLV_OVERFLOW;
    }
    // The software state follows the module's answer: a refused set leaves the radio as it is.
    BOOLEAN on = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_RADIO_STATE, RadioAction) == WwanRadioOn);
    if (!HcpAppendTlvU8(message, 0x01, on ? HCP_MODE_ONLINE : HCP_MODE_PERSISTENT_LOW_POWER)) {
        return HCP_TLV_OVERFLOW;
    }
    // Bytes 2 and 3 of the message hold the TLV length that HcpAppendTlv keeps current. For a
    // message that was empty this returns 4: three header bytes and one value byte.
    return HcpReadU16((const UCHAR*)message + 2);
}

// Uses neither adapter nor slot, so HCP_DmsSetLowPowerMode can call it with a NULL slot.
USHORT HCP_DmsLowPowerModeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    if (!HcpAppendTlvU8(message, 0x01, HCP_MODE_MODE_ONLY_LOW_POWER)) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

// ---- the operating-mode answer

typedef struct _HCP_OPERATING_MODE {
    BOOLEAN Ok;            // success with a mode
    // Ok, and a mode that on or off can be derived from: not 2 to 5 and not HCP_MODE_UNKNOWN.
    BOOLEAN Usable;
    BOOLEAN Restricted;    // the platform restricts the radio (hardware switch)
    UCHAR Mode;
} HCP_OPERATING_MODE;

// Fills every field whatever the answer holds. A NULL message gives FALSE flags and an unknown
// mode, because HcpMessageNextTlv returns FALSE for it.
static void HCP_ReadOperatingMode(PHCP_MESSAGE_HEADER message, HCP_OPERATING_MODE* mode)
{
    HCP_READER value;
    UCHAR restricted = 0;
    RtlZeroMemory(mode, sizeof(*mode));
    mode->Mode = HCP_MODE_UNKNOWN;
    mode->Ok = (BOOLEAN)(HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) &&
                         HcpReadU8(&value, &mode->Mode));
    // Modes 1 and 6 pass, 3 does not; 0xFF lies outside 2 to 5 and needs its own test.
    mode->Usable = (BOOLEAN)(mode->Ok && !(mode->Mode >= 2 && mode->Mode <= 5) && mode->Mode != HCP_MODE_UNKNOWN);
    // Read independently of Ok. An absent TLV, another length or any value but 1 counts as not
    // restricted.
    mode->Restricted = (BOOLEAN)(HcpMessageFindTlv(message, 0x11, &value) && value.Length == 1 &&
                                 HcpReadU8(&value, &restricted) && restricted == 1);
}

// The release write comes last and pairs with the acquire load in HCP_Software. The MP_RADIO_
// state is separate, and callers set it through HCP_SetRadioState.
static void HCP_SetRadio(PMP_ADAPTER adapter, ULONG hardware, LONG software)
{
    adapter->Hcp.RadioHardware = hardware;
    WriteRelease(&adapter->Hcp.RadioSoftware, software);
}

static LONG HCP_Software(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.RadioSoftware); }

// Sends whatever is stored, so the caller must store the new states first.
static void HCP_IndicateRadio(PMP_ADAPTER adapter)
{
    NDIS_WWAN_RADIO_STATE record;
    RtlZeroMemory(&record, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = sizeof(record);
    record.RadioState.HwRadioState = (WWAN_RADIO)adapter->Hcp.RadioHardware;
    record.RadioState.SwRadioState = (WWAN_RADIO)HCP_Software(adapter);
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_RADIO_STATE, &record, sizeof(record));
}

// Relies on HCP_SlotServes having checked the payload's pointer and size for the radio record.
static void HCP_PutRadio(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PWWAN_RADIO_STATE radio = &((PNDIS_WWAN_RADIO_STATE)HCP_Payload(slot))->RadioState;
    radio->HwRadioState = (WWAN_RADIO)adapter->Hcp.RadioHardware;
    radio->SwRadioState = (WWAN_RADIO)HCP_Software(adapter);
}

// A device refresh of the radio: indicated only once the radio state is known.
static void HCP_OperatingModeNoSlot(PMP_ADAPTER adapter, const HCP_OPERATING_MODE* mode)
{
    if (!mode->Usable) {
        // A successful answer that itself says 0xFF turns the ready state off; a failed answer or
        // a mode of 2 to 5 changes nothing.
        if (mode->Ok && mode->Mode == HCP_MODE_UNKNOWN) {
            HCP_SetReadyState(adapter, MP_READY_OFF);
        }
        return;
    }
    if (HCP_RadioState(adapter) == MP_RADIO_UNKNOWN) {
        return;
    }
    if (mode->Mode == HCP_MODE_ONLINE) {
        // Online under the switch gives hardware off, software on and the radio as a whole off.
        HCP_SetRadio(adapter, mode->Restricted ? WwanRadioOff : WwanRadioOn, WwanRadioOn);
        HCP_SetRadioState(adapter, mode->Restricted ? MP_RADIO_OFF : MP_RADIO_ON);
    } else {
        // Not online and not restricted means hardware on, software off. Under the switch the
        // hardware is off and the software state last stored is kept.
        HCP_SetRadio(adapter, mode->Restricted ? WwanRadioOff : WwanRadioOn,
                     mode->Restricted ? HCP_Software(adapter) : WwanRadioOff);
        HCP_SetRadioState(adapter, MP_RADIO_OFF);
    }
    HCP_IndicateRadio(adapter);
}

// The ready chain goes on by cellular class: activation for CDMA, the UIM for GSM.
static void HCP_ReadyChainNext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // Loaded once so that both tests see the same class. For any other class nothing is sent, and
    // the slot keeps the Initialized state from HCP_ReadyInfoMode.
    LONG cls = ReadAcquire(&adapter->Hcp.CellularClass);
    if (cls == HCP_CLASS_CDMA) {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_ACTIVATION_STATE, NULL);
    } else if (cls == HCP_CLASS_GSM) {
        HCP_SendDms(adapter, slot, HCP_DMS_GET_UIM_STATE, NULL);
    }
}

static void HCP_ReadyInfoMode(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN usable)
{
    PWWAN_READY_INFO ready = &((PNDIS_WWAN_READY_INFO)HCP_Payload(slot))->ReadyInfo;
    // Success even when the radio is off: that is a valid answer, carried in ReadyState.
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    // MbOff outranks the device: even a usable mode is then reported as off.
    if (adapter->MbOff) {
        ready->ReadyState = WwanReadyStateOff;
        HCP_SetReadyState(adapter, MP_READY_OFF);
    } else if (usable) {
        // Provisional: later answers on the same slot, such as a missing SIM or a module not
        // activated, overwrite it through HCP_Report.
        ready->ReadyState = WwanReadyStateInitialized;
        HCP_SetReadyState(adapter, MP_READY_READY);
        HCP_ReadyChainNext(adapter, slot);
    } else {
        ready->ReadyState = WwanReadyStateOff;
        HCP_SetReadyState(adapter, MP_READY_OFF);
        HCP_SendDmsEventReport(adapter);
    }
}

static void HCP_RadioQueryMode(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const HCP_OPERATING_MODE* mode)
{
    BOOLEAN online = (BOOLEAN)(mode->Mode == HCP_MODE_ONLINE);
    if (!mode->Usable) {
        // While the state is unknown, HCP_DmsRefreshRadioState sends nothing and
        // HCP_OperatingModeNoSlot leaves the radio states alone.
        HCP_SetRadioState(adapter, MP_RADIO_UNKNOWN);
        HCP_SendDmsEventReport(adapter);
        HCP_SetSlotResult(slot, WWAN_STATUS_NOT_INITIALIZED);
        return;
    }
    // On first knowledge both states come from the mode: not online gives hardware off and
    // software on under the switch, otherwise hardware on and software off. Once known, only the
    // hardware state follows the device, except for a restricted set.
    if (HCP_RadioState(adapter) == MP_RADIO_UNKNOWN) {
        if (online) {
            HCP_SetRadio(adapter, WwanRadioOn, WwanRadioOn);
        } else {
            HCP_SetRadio(adapter, mode->Restricted ? WwanRadioOff : WwanRadioOn,
                         mode->Restricted ? WwanRadioOn : WwanRadioOff);
        }
    } else if (online) {
        adapter->Hcp.RadioHardware = WwanRadioOn;
    } else if (mode->Restricted) {
        adapter->Hcp.RadioHardware = WwanRadioOff;
        if (slot->IsSet) {
            WriteRelease(&adapter->Hcp.RadioSoftware, WwanRadioOff);
        }
    } else {
        adapter->Hcp.RadioHardware = WwanRadioOn;
    }
    HCP_SetRadioState(adapter, online ? MP_RADIO_ON : MP_RADIO_OFF);
    // Copies the stored states, so it must follow the updates above.
    HCP_PutRadio(adapter, slot);
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
}

UCHAR HCP_DmsGetOperatingModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_OPERATING_MODE mode;
    HCP_ReadOperatingMode(message, &mode);
    UCHAR result = HcpMessageSucceeded(message) ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    if (slot == NULL) {
        HCP_OperatingModeNoSlot(adapter, &mode);
    } else if (slot->Oid == OID_WWAN_READY_INFO) {
        if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), STATUS_UNSUCCESSFUL)) {
            HCP_ReadyInfoMode(adapter, slot, mode.Usable);
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_RADIO_STATE), STATUS_UNSUCCESSFUL)) {
        HCP_RadioQueryMode(adapter, slot, &mode);
    }
    return result;
}

static void HCP_RadioSetAnswered(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, BOOLEAN error, USHORT code)
{
    // The same test as in HCP_DmsRadioStateTlvs, so the state stored below matches the mode that
    // was requested.
    BOOLEAN on = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_RADIO_STATE, RadioAction) == WwanRadioOn);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (error && code == HCP_ERR_HARDWARE_RESTRICTED) {
        // The switch holds the radio off: the operating mode tells the states to report.
        WriteRelease(&adapter->Hcp.RadioSoftware, on ? WwanRadioOn : WwanRadioOff);
        HCP_SendDms(adapter, slot, HCP_DMS_GET_OPERATING_MODE, NULL);
        // The slot gets no result here; HCP_RadioQueryMode sets it when the operating mode
        // arrives.
        return;
    }
    if (error) {
        status = WWAN_STATUS_FAILURE;
    } else {
        WriteRelease(&adapter->Hcp.RadioSoftware, on ? WwanRadioOn : WwanRadioOff);
        HCP_SetRadioState(adapter, on ? MP_RADIO_ON : MP_RADIO_OFF);
        HCP_PutRadio(adapter, slot);
    }
    HCP_SetSlotResult(slot, status);
}

UCHAR HCP_DmsSetOperatingModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT result = 1, code = 0;
    // A missing or malformed result TLV counts as an error too.
    BOOLEAN error = (BOOLEAN)(!HcpMessageResult(message, &result, &code) || result != 0);
    // The event is set on an error as well, so the waiter in HCP_DmsSetLowPowerMode need not sit
    // out its timeout.
    if (slot == NULL) {
        HCP_SignalDmsSync(adapter);   // the low-power request's answer
        return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
    }
    // The device settles into its new mode before the slot's next request goes out or the slot ends; the
    // worker goes on serving the others meanwhile.
    MPSettleSlot(adapter, slot, HCP_SET_MODE_WAIT_MS);
    if (slot->Oid == OID_WWAN_READY_INFO) {
        if (HCP_SlotServes(slot, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), STATUS_UNSUCCESSFUL)) {
            HCP_ReadyInfoMode(adapter, slot, (BOOLEAN)!error);
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_RADIO_STATE), STATUS_UNSUCCESSFUL)) {
        HCP_RadioSetAnswered(adapter, slot, error, code);
    }
    return error ? HCP_HANDLER_ERROR : HCP_HANDLER_OK;
}

// The module may come back from D3 in another mode than the service was told of (the low power of a system
// sleep, or a mode of its own); an answer without a slot is the device refresh above.
void HCP_DmsRefreshRadioState(PMP_ADAPTER adapter)
{
    if (HCP_RadioState(adapter) != MP_RADIO_UNKNOWN) {
        HCP_SendDms(adapter, NULL, HCP_DMS_GET_OPERATING_MODE, NULL);
    }
}

// ---- low power at system sleep

void HCP_DmsSetLowPowerMode(PMP_ADAPTER adapter)
{
    PKEVENT event = &adapter->CtlEvents[MpCtlEventDmsResponse];
    // The IMSI and voice-number answers set this event too, and a signal left over from them would
    // end the wait at once.
    KeClearEvent(event);
    PHCP_REQUEST_BLOCK block =
        (PHCP_REQUEST_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(HCP_REQUEST_BLOCK), MP_TAG_ADAPTER);
    if (block == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for the low-power request");
        return;
    }
    PUCHAR frame = block->Frame;
    // Must run before the builder: pool memory is not zeroed, and HcpAppendTlv reads the TLV
    // length from the message header.
    HCP_WriteRequestHeaders(adapter, frame, HCP_SVC_DMS, HCP_DMS_SET_OPERATING_MODE);
    USHORT tlvs = HCP_DmsLowPowerModeTlvs(adapter, NULL, (PHCP_MESSAGE_HEADER)(frame + HCP_SERVICE_MESSAGE_OFFSET));
    ULONG length = HCP_MIN_SERVICE_REQUEST_SIZE + tlvs;
    HcpSetFrameLength(frame, length);
    NTSTATUS status = MPWriteHcpMessage(adapter, frame, length);   // takes its own copy
    HCP_FreeRequestBlock(block);
    // After any status but STATUS_PENDING the request counts as not sent, so there is no answer to
    // wait for.
    if (status != STATUS_PENDING) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "low-power request not sent: 0x%08X", (unsigned)status);
        return;
    }
    LARGE_INTEGER timeout;
    // A negative value is a relative time in 100 ns units: 1 ms is 10000 units, so 500 ms would be
    // -5000000. The cast keeps the product in 64 bits.
    timeout.QuadPart = -(LONGLONG)HCP_LOW_POWER_WAIT_MS * 10000;
    // This blocks the thread, so the caller must run at APC_LEVEL or below. A timeout is traced
    // and otherwise ignored.
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "low-power request not answered in time");
    }
    KeClearEvent(event);
}
