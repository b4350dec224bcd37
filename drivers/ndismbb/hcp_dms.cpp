// Device identity and capabilities: the start-up identity query, the eight steps of the DEVICE_CAPS chain,
// the carrier name, the band and data-class mappings and the device-information blob.
#include "hcp_mbb.h"

// Counts the terminating zero: 128 bytes hold at most 63 UTF-16 characters and the zero.
#define HCP_BLOB_TEXT_BYTES 128
#define HCP_FIRMWARE_WORK 1024

// The position is the carrier number that HCP_CarrierName takes from the UHVN revision, so entries
// must not be moved or removed, and the repeated names keep their places. HCP_WdsGetMipModeRsp
// compares one of the names literally, so a change of spelling there also changes the control
// capabilities.
static const char* const gHcpCarriers[] = {
    "Factory", "Verizon Wireless", "Sprint",  "AT&T",     "Vodafone",     "TMobile",  "Telus",        "Alltel",
    "Generic", "Generic",          "Generic", "Orange",   "Telefonica",   "DoCoMo",   "TelcomItalia", "Telstral",
    "Iusacell", "Bell",            "TelcomNZ", "ChinaTelecom", "OMH",      "ChinaUnicom", "AmxTelcel",
};

// Widens a zero-terminated byte text into a fixed WCHAR field. The units parameter counts
// characters, not bytes. The field is cleared first and its last unit is never written, so the
// result is terminated even when the text is cut; a NULL text gives an empty field.
void HCP_PutText(PVOID field, ULONG units, const char* text)
{
    PWCHAR out = (PWCHAR)field;
    ULONG i = 0;
    RtlZeroMemory(out, units * sizeof(WCHAR));
    for (; text != NULL && text[i] != 0 && i + 1 < units; i++) {
        // The step through UCHAR prevents sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
        out[i] = (WCHAR)(UCHAR)text[i];
    }
}

// ---- identity strings

const char* HCP_IdentityString(PMP_ADAPTER adapter, ULONG index)
{
    // The acquire read pairs with the interlocked publish in HCP_StoreIdentity, so a reader that
    // sees the pointer also sees the whole text. NULL stands for an index out of range as well as
    // for a string not yet received.
    return index < MP_IDENTITY_STRINGS ? (const char*)ReadPointerAcquire(&adapter->IdentityStrings[index]) : NULL;
}

// The first answer wins; the pointer is published only once its text is complete.
BOOLEAN HCP_StoreIdentity(PMP_ADAPTER adapter, ULONG index, PHCP_READER value)
{
    // An empty value is refused, which leaves the entry open for a later answer. The check for an
    // existing string only saves an allocation; the compare-exchange below settles a race.
    if (index >= MP_IDENTITY_STRINGS || HCP_IdentityString(adapter, index) != NULL || value->Length == 0) {
        return FALSE;
    }
    // The value in the message has no terminating zero of its own; the two extra zeroed bytes
    // supply it.
    char* text = (char*)ExAllocatePoolWithTag(NonPagedPool, value->Length + 2, MP_TAG_GENERAL);
    if (text == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for identity string %u", index);
        return FALSE;
    }
    RtlZeroMemory(text, value->Length + 2);
    RtlCopyMemory(text, value->Data, value->Length);
    // If another answer was published in the meantime, this copy was never visible to anyone and
    // is freed here. A published string is not replaced, so pointers from HCP_IdentityString keep
    // their text.
    if (InterlockedCompareExchangePointer(&adapter->IdentityStrings[index], text, NULL) != NULL) {
        ExFreePoolWithTag(text, MP_TAG_GENERAL);
        return FALSE;
    }
    return TRUE;
}

static void HCP_StoreIdentityTlv(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, UCHAR type, ULONG index)
{
    HCP_READER value;
    if (HcpMessageFindTlv(message, type, &value)) {
        HCP_StoreIdentity(adapter, index, &value);
    }
}

// Copies a serial number into one of the adapter's fixed fields, which must have
// HCP_SERIAL_FIELD_SIZE bytes. A missing or empty TLV leaves the field as it is.
static void HCP_StoreSerial(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, UCHAR type, char* field)
{
    HCP_READER value;
    if (!HcpMessageFindTlv(message, type, &value) || value.Length == 0) {
        return;
    }
    // A length equal to the field size is refused too, so the last byte is never written here. A
    // serial that is too long is skipped whole and not cut.
    if (value.Length >= HCP_SERIAL_FIELD_SIZE) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "serial number of %u bytes skipped", value.Length);
        return;
    }
    RtlCopyMemory(field, value.Data, value.Length);
}

static void HCP_TraceError(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, const char* what)
{
    // Both values are preset, so the trace prints defined numbers even if the message yields no
    // result.
    USHORT result = 1, error = 0;
    HcpMessageResult(message, &result, &error);
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "%s: result %u error %u", what, result, error);
}

// Releases HCP_IdentityWait. The handlers call it after a failed answer as well, so the start-up
// query moves on at once and does not sit out its timeout.
static void HCP_IdentityDone(PMP_ADAPTER adapter) { KeSetEvent(&adapter->CtlEvents[MpCtlEventDmsResponse], IO_NO_INCREMENT, FALSE); }

// ---- the DEVICE_CAPS chain

// TRUE when the step may fill the slot: a slot of OID_WWAN_DEVICE_CAPS. Another OID's slot fails.
static BOOLEAN HCP_CapsSlot(PMP_REQUEST_SLOT slot)
{
    // No slot means that the request was not sent for an OID, as in the start-up identity query.
    // That is no error: the handler keeps what it learned and the chain does not continue.
    if (slot == NULL) {
        return FALSE;
    }
    if (slot->Oid != OID_WWAN_DEVICE_CAPS || slot->IndicationPayload == NULL ||
        slot->IndicationPayloadSize < HCP_DEVICE_CAPS_PAYLOAD_SIZE) {
        HCP_SetSlotResult(slot, NDIS_STATUS_FAILURE);
        return FALSE;
    }
    return TRUE;
}

// Valid only after HCP_CapsSlot returned TRUE, since that call checks the OID, the payload pointer
// and its size.
static PWWAN_DEVICE_CAPS HCP_Caps(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_DEVICE_CAPS)slot->IndicationPayload)->DeviceCaps;
}

// Moves the chain one step on: it copies the slot's current result into the payload, then sends
// the next request with the same slot, so the next handler goes on filling the same structure.
static void HCP_CapsNext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR service, USHORT messageId)
{
    HCP_SetSlotResult(slot, slot->ResultStatus);
    HCP_SendRequest(adapter, slot, service, messageId, NULL, 1);
}

static LONG HCP_Class(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.CellularClass); }

// First step of the chain. It learns the cellular class, on which the later steps depend for data
// classes, bands and device id, and stores it even when no DEVICE_CAPS slot waits for it.
UCHAR HCP_DmsGetDeviceCapabilitiesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR dataCaps, simCaps, count, radio;
    if (!HcpMessageSucceeded(message)) {
        HCP_TraceError(adapter, message, "Get Device Capabilities");
        if (HCP_CapsSlot(slot)) {
            HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);   // an empty record is no answer
        }
        return HCP_HANDLER_ERROR;
    }
    // The fields are read in order. The first 8 bytes are passed over and dataCaps is read only to
    // reach simCaps and the radio count behind it.
    if (HcpMessageFindTlv(message, 0x01, &value) && HcpReadBytes(&value, 8, NULL) && HcpReadU8(&value, &dataCaps) &&
        HcpReadU8(&value, &simCaps) && HcpReadU8(&value, &count)) {
        adapter->Hcp.SimCapability = simCaps;
        // Stops at the announced count or at the end of the value, whichever comes first. The last
        // known radio decides: the list 1, 5 ends as GSM, while radios outside 1, 2, 4 and 5 leave
        // the class unchanged.
        for (ULONG i = 0; i < count && HcpReadU8(&value, &radio); i++) {
            if (radio == 1 || radio == 2) {
                WriteRelease(&adapter->Hcp.CellularClass, HCP_CLASS_CDMA);
            } else if (radio == 4 || radio == 5) {
                WriteRelease(&adapter->Hcp.CellularClass, HCP_CLASS_GSM);
            }
        }
    }
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    LONG cls = HCP_Class(adapter);
    HCP_Caps(slot)->WwanCellularClass = cls == HCP_CLASS_GSM    ? WwanCellularClassGsm
                                        : cls == HCP_CLASS_CDMA ? WwanCellularClassCdma
                                                                : WwanCellularClassUnknown;
    // A reported SimCapability of 1 wins over the class. Otherwise GSM gives 2, CDMA gives 1 and
    // an unknown class gives 0; a GSM device that reports 2 therefore ends with 2.
    ULONG sim = adapter->Hcp.SimCapability == 1 ? 1 : cls == HCP_CLASS_GSM ? 2 : cls == HCP_CLASS_CDMA ? 1 : 0;
    HCP_Caps(slot)->WwanSimClass = (WWAN_SIM_CLASS)sim;
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    // With mobile broadband off the chain ends after this first step, and the fields of the later
    // steps keep their initial values.
    if (adapter->MbOff) {
        HCP_SetSlotResult(slot, slot->ResultStatus);
    } else {
        HCP_CapsNext(adapter, slot, HCP_SVC_WDS, HCP_WDS_GET_MIP_MODE);
    }
    return HCP_HANDLER_OK;
}

// A failed answer is traced but does not stop the chain; the step then works with the MipMode
// already stored.
UCHAR HCP_WdsGetMipModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR mode;
    if (HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU8(&value, &mode)) {
        adapter->Hcp.MipMode = mode;
    } else {
        HCP_TraceError(adapter, message, "Get MIP Mode");
    }
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    // The carrier name is derived from the UHVN revision, and the chain requests that only in its
    // last step. The comparison can therefore match only if an earlier revision answer, such as
    // the one from the start-up query, has set the name.
    ULONG control = strcmp(adapter->Hcp.CarrierName, "DoCoMo") == 0 ? 0x12 : 0x2;
    LONG cls = HCP_Class(adapter);
    if (cls == HCP_CLASS_CDMA) {
        HCP_Caps(slot)->WwanDataClass = WWAN_DATA_CLASS_1XRTT | WWAN_DATA_CLASS_1XEVDO | WWAN_DATA_CLASS_1XEVDO_REVA;
        // With the base 0x2, mode 0 gives 0xA, mode 1 gives 0xE and any other mode gives 0x6; with
        // the base 0x12, mode 0 gives 0x1A. GSM adds only 0x1, and an unknown class keeps the bare
        // base and no data class.
        control |= adapter->Hcp.MipMode == 0 ? 0x8 : adapter->Hcp.MipMode == 1 ? 0xC : 0x4;
    } else if (cls == HCP_CLASS_GSM) {
        HCP_Caps(slot)->WwanDataClass = WWAN_DATA_CLASS_GPRS | WWAN_DATA_CLASS_EDGE | WWAN_DATA_CLASS_UMTS |
                                        WWAN_DATA_CLASS_HSDPA | WWAN_DATA_CLASS_HSUPA;
        control |= 0x1;
    }
    HCP_Caps(slot)->WwanControlCaps = control;
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    HCP_CapsNext(adapter, slot, HCP_SVC_DMS, HCP_DMS_GET_BAND_CAPABILITIES);
    return HCP_HANDLER_OK;
}

UCHAR HCP_DmsGetBandCapabilitiesRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    ULONG low, high;
    if (!HcpMessageSucceeded(message) || !HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU32(&value, &low) ||
        !HcpReadU32(&value, &high)) {
        HCP_TraceError(adapter, message, "Get Band Capabilities");
        return HCP_HANDLER_ERROR;
    }
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    LONG cls = HCP_Class(adapter);
    if (cls == HCP_CLASS_CDMA || cls == HCP_CLASS_GSM) {
        // Only the band field of the device's own class is written; the other one stays 0.
        PULONG band = cls == HCP_CLASS_CDMA ? &HCP_Caps(slot)->WwanCdmaBandClass : &HCP_Caps(slot)->WwanGsmBandClass;
        *band = HCP_BandMaskToBandClass(low, high);
    }
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    HCP_CapsNext(adapter, slot, HCP_SVC_DMS, HCP_DMS_GET_SERIAL_NUMBERS);
    return HCP_HANDLER_OK;
}

UCHAR HCP_DmsGetDeviceSerialNumbersRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    // The step carries on after a failure: serials that are not in the message keep their stored
    // values, and the chain can still report those.
    if (!HcpMessageSucceeded(message)) {
        HCP_TraceError(adapter, message, "Get Device Serial Numbers");
    }
    HCP_StoreSerial(adapter, message, 0x10, adapter->Hcp.Esn);
    HCP_StoreSerial(adapter, message, 0x11, adapter->Hcp.Imei);
    HCP_StoreSerial(adapter, message, 0x12, adapter->Hcp.Meid);
    HCP_IdentityDone(adapter);
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    LONG cls = HCP_Class(adapter);
    // CDMA prefers the MEID and falls back to the ESN when the MEID is empty. With an unknown
    // class no id is chosen and DeviceId stays empty.
    const char* id = cls == HCP_CLASS_CDMA ? (adapter->Hcp.Meid[0] != 0 ? adapter->Hcp.Meid : adapter->Hcp.Esn)
                     : cls == HCP_CLASS_GSM ? adapter->Hcp.Imei
                                            : NULL;
    if (id != NULL) {
        HCP_PutText(HCP_Caps(slot)->DeviceId, WWAN_DEVICEID_LEN, id);
    }
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    HCP_CapsNext(adapter, slot, HCP_SVC_WMS, HCP_WMS_GET_MESSAGE_PROTOCOL);
    return HCP_HANDLER_OK;
}

// A failed answer is returned as an error, yet the chain still goes on, with no SMS capability
// reported.
UCHAR HCP_WmsGetMessageProtocolRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_READER value;
    UCHAR protocol;
    UCHAR result = HCP_HANDLER_OK;
    ULONG sms = WWAN_SMS_CAPS_NONE;
    if (HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU8(&value, &protocol)) {
        adapter->Hcp.MessageProtocol = protocol;
        // Lets a protocol value of 0 be told apart from no answer at all.
        adapter->Hcp.MessageProtocolKnown = 1;
        sms = WWAN_SMS_CAPS_PDU_RECEIVE | WWAN_SMS_CAPS_PDU_SEND;
    } else {
        result = HCP_HANDLER_ERROR;
    }
    if (!HCP_CapsSlot(slot)) {
        return result;
    }
    HCP_Caps(slot)->WwanSmsCaps = sms;
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    HCP_CapsNext(adapter, slot, HCP_SVC_DMS, HCP_DMS_GET_MANUFACTURER);
    return result;
}

UCHAR HCP_DmsGetDeviceManufacturerRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (HcpMessageSucceeded(message)) {
        HCP_StoreIdentityTlv(adapter, message, 0x01, HCP_ID_MANUFACTURER);
    } else {
        HCP_TraceError(adapter, message, "Get Device Manufacturer");
    }
    HCP_IdentityDone(adapter);
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    // Reads the stored string and not this message, so a text from an earlier answer is still
    // reported when this request fails. Without one the field is empty.
    HCP_PutText(HCP_Caps(slot)->Manufacturer, WWAN_MANUFACTURER_LEN, HCP_IdentityString(adapter, HCP_ID_MANUFACTURER));
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    HCP_CapsNext(adapter, slot, HCP_SVC_DMS, HCP_DMS_GET_MODEL);
    return HCP_HANDLER_OK;
}

// The registry model override replaces the device's placeholder models "88" and "12".
static void HCP_PutModel(PMP_ADAPTER adapter, WCHAR field[WWAN_MODEL_LEN])
{
    const char* model = HCP_IdentityString(adapter, HCP_ID_MODEL);
    // A missing model does not count as a placeholder, so it yields an empty field and not the
    // registry override.
    BOOLEAN placeholder = (BOOLEAN)(model != NULL && (strcmp(model, "88") == 0 || strcmp(model, "12") == 0));
    if (!placeholder || adapter->ModelId.Buffer == NULL || adapter->ModelId.Length == 0) {
        HCP_PutText(field, WWAN_MODEL_LEN, model);
        return;
    }
    // ModelId.Length counts bytes, hence the division by 2. The limit of WWAN_MODEL_LEN - 1 keeps
    // the last unit at the zero written below, as the registry string need not bring a terminator.
    ULONG units = adapter->ModelId.Length / 2 < WWAN_MODEL_LEN - 1 ? adapter->ModelId.Length / 2 : WWAN_MODEL_LEN - 1;
    RtlZeroMemory(field, WWAN_MODEL_LEN * sizeof(WCHAR));
    RtlCopyMemory(field, adapter->ModelId.Buffer, units * 2);
}

UCHAR HCP_DmsGetDeviceModelRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (HcpMessageSucceeded(message)) {
        HCP_StoreIdentityTlv(adapter, message, 0x01, HCP_ID_MODEL);
    } else {
        HCP_TraceError(adapter, message, "Get Device Model");
    }
    HCP_IdentityDone(adapter);
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    HCP_PutModel(adapter, HCP_Caps(slot)->Model);
    // This step sets no result of its own; HCP_CapsNext repeats the status that the slot already
    // has.
    HCP_CapsNext(adapter, slot, HCP_SVC_DMS, HCP_DMS_GET_REVISION);
    return HCP_HANDLER_OK;
}

// Firmware text: the revision's first word and the UHVN revision, or the UHVN revision alone; cut to fit.
static void HCP_PutFirmware(PMP_ADAPTER adapter, WCHAR field[WWAN_FIRMWARE_LEN])
{
    char work[HCP_FIRMWARE_WORK];
    const char* revision = HCP_IdentityString(adapter, HCP_ID_REVISION);
    const char* uhvn = HCP_IdentityString(adapter, HCP_ID_UHVN_REVISION);
    // A revision without a blank contributes nothing, and the text then consists of the UHVN
    // revision alone.
    const char* blank = revision != NULL ? strchr(revision, ' ') : NULL;
    work[0] = 0;
    if (blank != NULL) {
        // Keeps the blank as separator: for the revision "ABC 1.0" the blank is at 3, so keep is 4
        // and the UHVN revision follows directly after "ABC ".
        size_t keep = (size_t)(blank - revision) + 1;
        // Leaves one byte of the buffer for the terminating zero.
        keep = keep < sizeof(work) - 1 ? keep : sizeof(work) - 1;
        RtlCopyMemory(work, revision, keep);
        work[keep] = 0;
    }
    if (uhvn != NULL) {
        RtlStringCbCatA(work, sizeof(work), uhvn);   // truncates a text that would not fit
    }
    HCP_PutText(field, WWAN_FIRMWARE_LEN, work);
}

UCHAR HCP_DmsGetDeviceRevisionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (HcpMessageSucceeded(message)) {
        HCP_StoreIdentityTlv(adapter, message, 0x01, HCP_ID_REVISION);
        HCP_StoreIdentityTlv(adapter, message, 0x11, HCP_ID_UHVN_REVISION);
    } else {
        HCP_TraceError(adapter, message, "Get Device Revision");
    }
    // Has to follow the storing of the UHVN revision, from which it takes the name, and precede
    // the event, so that a waiter released by this answer finds the name already set.
    HCP_CarrierName(adapter);
    HCP_IdentityDone(adapter);
    if (!HCP_CapsSlot(slot)) {
        return HCP_HANDLER_OK;
    }
    HCP_PutFirmware(adapter, HCP_Caps(slot)->FirmwareInfo);
    slot->ResultStatus = NDIS_STATUS_SUCCESS;
    // Last step of the chain: the final status goes into the payload and no further request is
    // sent.
    HCP_SetSlotResult(slot, slot->ResultStatus);
    return HCP_HANDLER_OK;
}

// Not part of the DEVICE_CAPS chain. It only stores the string for the device-information blob and
// releases the start-up query, so the slot is not used.
UCHAR HCP_DmsGetHardwareRevisionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    if (HcpMessageSucceeded(message)) {
        HCP_StoreIdentityTlv(adapter, message, 0x01, HCP_ID_HARDWARE_REVISION);
    } else {
        HCP_TraceError(adapter, message, "Get Hardware Revision");
    }
    HCP_IdentityDone(adapter);
    return HCP_HANDLER_OK;
}

// ---- start-up identity query

static BOOLEAN HCP_IdentityWait(PMP_ADAPTER adapter)
{
    LARGE_INTEGER timeout;
    // A negative value is relative time in units of 100 ns: 5000 x 10000 units are 5 seconds.
    timeout.QuadPart = -5000LL * 10000;
    NTSTATUS wait = KeWaitForSingleObject(&adapter->CtlEvents[MpCtlEventDmsResponse], Executive, KernelMode, FALSE,
                                          &timeout);
    // A timeout is only traced. The query then goes on to its next item; FALSE comes back only
    // when the adapter is flagged dead.
    if (wait != STATUS_SUCCESS) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "identity answer not in time");
    }
    return (BOOLEAN)((ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) == 0);
}

// Asks for the identity items one at a time and waits for each answer, so it must run where a
// thread may block. The requests carry no slot, which keeps the handlers from starting the
// DEVICE_CAPS chain. An item that times out is passed over; a request that cannot be sent or a
// dead adapter ends the query.
void HCP_DmsQueryDeviceIdentity(PMP_ADAPTER adapter)
{
    static const USHORT queued[] = {HCP_DMS_GET_MANUFACTURER, HCP_DMS_GET_VOICE_NUMBER, HCP_DMS_GET_SERIAL_NUMBERS};
    static const USHORT built[] = {HCP_DMS_GET_REVISION, HCP_DMS_GET_HARDWARE_REVISION, HCP_DMS_GET_MODEL,
                                   HCP_DMS_GET_IMSI};
    UCHAR frame[HCP_MIN_SERVICE_REQUEST_SIZE];
    UCHAR message[HCP_SERVICE_HEADER_SIZE + HCP_MESSAGE_HEADER_SIZE];

    if (MPClientId(adapter, HCP_SVC_DMS) == 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "identity query without a DMS client");
        return;
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(queued); i++) {
        // Cleared before sending: a signal left from an earlier answer would end the wait too
        // soon, and clearing after the send could lose a fast answer.
        KeClearEvent(&adapter->CtlEvents[MpCtlEventDmsResponse]);
        // The message is written by hand: kind at offset 0, transaction at 1, message id at 3 and
        // length at 5. The length is 0 because these requests carry no TLVs.
        message[0] = HCP_SVC_KIND_REQUEST;
        HcpWriteU16(message + 1, HCP_NextServiceTransaction(adapter));
        HcpWriteU16(message + 3, queued[i]);
        HcpWriteU16(message + 5, 0);
        HCP_BuildMuxHeader(adapter, HCP_SVC_DMS, MPClientId(adapter, HCP_SVC_DMS), message, sizeof(message), frame);
        // STATUS_PENDING is the only result that counts as queued; after any other there would be
        // no answer to wait for.
        if (MPQueueHcpMessage(adapter, frame, sizeof(frame)) != STATUS_PENDING || !HCP_IdentityWait(adapter)) {
            return;
        }
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(built); i++) {
        KeClearEvent(&adapter->CtlEvents[MpCtlEventDmsResponse]);
        // Here a return of 0 means that no request went out, so waiting would only run into the
        // timeout.
        if (HCP_SendRequest(adapter, NULL, HCP_SVC_DMS, built[i], NULL, 1) == 0 || !HCP_IdentityWait(adapter)) {
            return;
        }
    }
}

// ---- carrier name and mappings

// Leading hexadecimal digits, as a base-16 integer conversion reads them.
static ULONG HCP_ParseHex(const char* text)
{
    ULONG value = 0;
    for (; text != NULL && *text != 0; text++) {
        char c = *text;
        // The value 16 cannot be a hexadecimal digit and marks the first character that ends the
        // number.
        ULONG digit = c >= '0' && c <= '9' ? (ULONG)(c - '0')
                      : c >= 'a' && c <= 'f' ? (ULONG)(c - 'a' + 10)
                      : c >= 'A' && c <= 'F' ? (ULONG)(c - 'A' + 10)
                                             : 16;
        if (digit == 16) {
            break;
        }
        // Eight digits fill the 32-bit value; further digits push the leading ones out.
        value = value * 16 + digit;
    }
    return value;
}

// Derives the carrier from bits 16 to 23 of the UHVN revision read as hexadecimal. "000D0000"
// gives 0x0D, so entry 13; "00170000" gives 23, which is past the 23 entries, and the name stays
// "Unknown". A text of fewer than five digits gives index 0, the first entry.
void HCP_CarrierName(PMP_ADAPTER adapter)
{
    const char* uhvn = HCP_IdentityString(adapter, HCP_ID_UHVN_REVISION);
    const char* name = "Unknown";
    if (uhvn != NULL) {
        ULONG index = (HCP_ParseHex(uhvn) >> 16) & 0xFF;
        if (index < RTL_NUMBER_OF(gHcpCarriers)) {
            name = gHcpCarriers[index];
        }
    }
    RtlZeroMemory(adapter->Hcp.CarrierName, sizeof(adapter->Hcp.CarrierName));
    RtlStringCbCopyA(adapter->Hcp.CarrierName, sizeof(adapter->Hcp.CarrierName), name);
}

// Maps one bit of the device's 64-bit band mask to a band-class flag. Several bits may share a
// flag, and a bit without a row is ignored.
typedef struct _HCP_BAND_ROW {
    UCHAR Bit;
    ULONG BandClass;
} HCP_BAND_ROW;

static const HCP_BAND_ROW gHcpBands[] = {
    {0, 0x1},     {1, 0x1},     {2, 0x2},     {22, 0x2},    {3, 0x4},     {21, 0x4},    {23, 0x4},
    {4, 0x8},     {7, 0x8},     {24, 0x8},    {5, 0x10},    {25, 0x10},   {6, 0x20},    {19, 0x20},
    {26, 0x20},   {10, 0x40},   {27, 0x40},   {11, 0x80},   {48, 0x80},   {8, 0x100},   {9, 0x100},
    {12, 0x100},  {49, 0x100},  {13, 0x200},  {50, 0x200},  {14, 0x400},  {15, 0x800},  {28, 0x1000},
    {29, 0x4000}, {31, 0x8000}, {56, 0x10000}, {57, 0x20000},
};

// With low 0x7 and high 0x10000, bits 0, 1 and 2 give 0x1, 0x1 and 0x2, and bit 48 gives 0x80, so
// the result is 0x83.
ULONG HCP_BandMaskToBandClass(ULONG low, ULONG high)
{
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    ULONG64 mask = ((ULONG64)high << 32) | low;
    ULONG bands = 0;
    for (ULONG i = 0; i < RTL_NUMBER_OF(gHcpBands); i++) {
        if ((mask >> gHcpBands[i].Bit) & 1) {
            bands |= gHcpBands[i].BandClass;
        }
    }
    return bands;
}

// The stored bearer code is the index into the table. Code 9 gives 0x18, which is two class bits
// at once; a code past the table gives 0.
ULONG HCP_DataBearerToDataClass(PMP_ADAPTER adapter)
{
    static const ULONG classes[] = {0, 0x10000, 0x20000, 0x1, 0x4, 0x40000, 0x2, 0x8, 0x4, 0x18};
    UCHAR bearer = adapter->Hcp.DataBearer;
    return bearer < RTL_NUMBER_OF(classes) ? classes[bearer] : 0;
}

// The first byte of the list is the number of codes that follow, so the list must hold that many
// bytes after it. The bits are added to dataClass, which the caller has to initialize: starting
// from 0, the list 2, 1, 3 gives 0x1 with 0x8, so 0x9. A NULL list changes nothing.
void HCP_DataServicesToDataClass(PMP_ADAPTER adapter, const UCHAR* list, PULONG dataClass)
{
    // Numbered differently from the bearer table above: code 1 is 0x1 here but 0x10000 there, so
    // the two tables cannot be merged.
    static const ULONG classes[] = {0, 0x1, 0x2, 0x8, 0x10, 0x4, 0x10000, 0x20000, 0x40000, 0x1};
    for (ULONG i = 0; list != NULL && i < list[0]; i++) {
        UCHAR code = list[1 + i];
        *dataClass |= code < RTL_NUMBER_OF(classes) ? classes[code] : 0;
    }
}

// ---- device-information blob

// One entry: its 16-bit length equals the bytes that follow (UTF-16 with its zero, at most 128 bytes).
static ULONG HCP_PutBlobEntry(PUCHAR at, const char* text)
{
    ULONG bytes = 0;
    if (text != NULL && text[0] != 0) {
        ULONG chars = 0;
        // Leaves room for the zero, so at most 63 characters are copied and a longer text is cut.
        while (text[chars] != 0 && (chars + 1) * 2 < HCP_BLOB_TEXT_BYTES) {
            at[2 + 2 * chars] = (UCHAR)text[chars];
            at[3 + 2 * chars] = 0;
            chars++;
        }
        at[2 + 2 * chars] = 0;
        at[3 + 2 * chars] = 0;
        bytes = 2 * chars + 2;
    }
    // An empty or NULL text is stored as a bare length of 0 and takes 2 bytes. "AB" has the length
    // 6, two characters and the zero, and takes 8 bytes with the length field.
    HcpWriteU16(at, (USHORT)bytes);
    return 2 + bytes;
}

// Rebuilds the whole blob from the stored identity and returns its length. Entries carry only a
// length and no tag, so their order is the format: a string that is not known yet still takes its
// place as an empty entry.
ULONG HCP_BuildDeviceInfoBlob(PMP_ADAPTER adapter)
{
    const char* entries[10] = {
        HCP_IdentityString(adapter, HCP_ID_MODEL),        HCP_IdentityString(adapter, HCP_ID_REVISION),
        adapter->Hcp.Meid,                                adapter->Hcp.Esn,
        adapter->Hcp.Imei,                                HCP_IdentityString(adapter, HCP_ID_IMSI),
        HCP_IdentityString(adapter, HCP_ID_MOBILE_ID),    HCP_IdentityString(adapter, HCP_ID_VOICE_NUMBER),
        HCP_IdentityString(adapter, HCP_ID_MANUFACTURER), HCP_IdentityString(adapter, HCP_ID_HARDWARE_REVISION),
    };
    ULONG length = 0;
    // Bring-up and a late IMSI or voice-number answer on the worker both rebuild it: one at a time.
    NdisAcquireSpinLock(&adapter->ControlLock);
    // The new blob may be shorter than the previous one; clearing first leaves no old text behind
    // its end.
    RtlZeroMemory(adapter->DeviceInfo, sizeof(adapter->DeviceInfo));
    for (ULONG i = 0; i < RTL_NUMBER_OF(entries); i++) {
        length += HCP_PutBlobEntry(adapter->DeviceInfo + length, entries[i]);   // 10 x 130 bytes fit exactly
    }
    // Set under the same lock as the bytes, so a reader holding ControlLock finds length and
    // content that belong together.
    adapter->DeviceInfoLength = length;
    NdisReleaseSpinLock(&adapter->ControlLock);
    return length;
}
