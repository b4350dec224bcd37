// Receive routing of device frames, response matching, the per-service handler tables and the end of a slot
// whose last request has been answered. Runs on the worker thread, one frame at a time.
#include "hcp_sms.h"

// ---- handler tables: one row per message; later features add their rows here.

static const HCP_HANDLER_ROW gWdsResponseRows[] = {
    {HCP_WDS_SET_EVENT_REPORT, HCP_WdsSetEventReportRsp, FALSE},
    {HCP_WDS_GET_CHANNEL_RATES, HCP_WdsGetChannelRatesRsp, FALSE},
    {HCP_WDS_GET_PACKET_STATISTICS, HCP_WdsGetPacketStatisticsRsp, FALSE},
    {HCP_WDS_GET_MIP_MODE, HCP_WdsGetMipModeRsp, FALSE},
    {HCP_WDS_GET_MODEM_INFO, HCP_WdsGetModemInfoRsp, FALSE},
    {HCP_WDS_START_NETWORK_INTERFACE, HCP_WdsStartNetworkInterfaceRsp, FALSE},
    {HCP_WDS_STOP_NETWORK_INTERFACE, HCP_WdsStopNetworkInterfaceRsp, FALSE},
    {HCP_WDS_GET_CURRENT_SETTINGS, HCP_WdsGetCurrentSettingsRsp, FALSE},
    {HCP_WDS_MODIFY_PROFILE, HCP_WdsModifyProfileRsp, FALSE},
    {HCP_WDS_GET_DEFAULT_SETTINGS, HCP_WdsGetDefaultSettingsRsp, FALSE},
    {HCP_WDS_GET_DATA_BEARER, HCP_WdsGetDataBearerTechnologyRsp, FALSE},
};

// Two of these ids, HCP_WDS_SET_EVENT_REPORT and HCP_WDS_GET_MODEM_INFO, also stand in the
// response table with other handlers. The kind bits of the frame pick the table, so the same id
// can mean an answer or an unasked report.
static const HCP_HANDLER_ROW gWdsIndicationRows[] = {
    {HCP_WDS_SET_EVENT_REPORT, HCP_WdsEventReportInd, FALSE},
    {HCP_WDS_PACKET_SERVICE_STATUS_IND, HCP_WdsPacketServiceStatusInd, FALSE},
    {HCP_WDS_GET_MODEM_INFO, HCP_WdsModemInfoInd, FALSE},
};

static const HCP_HANDLER_ROW gDmsResponseRows[] = {
    {HCP_DMS_GET_DEVICE_CAPABILITIES, HCP_DmsGetDeviceCapabilitiesRsp, FALSE},
    {HCP_DMS_GET_MANUFACTURER, HCP_DmsGetDeviceManufacturerRsp, FALSE},
    {HCP_DMS_GET_MODEL, HCP_DmsGetDeviceModelRsp, FALSE},
    {HCP_DMS_GET_REVISION, HCP_DmsGetDeviceRevisionRsp, FALSE},
    {HCP_DMS_GET_VOICE_NUMBER, HCP_DmsGetDeviceVoiceNumberRsp, FALSE},
    {HCP_DMS_GET_SERIAL_NUMBERS, HCP_DmsGetDeviceSerialNumbersRsp, FALSE},
    {HCP_DMS_GET_HARDWARE_REVISION, HCP_DmsGetHardwareRevisionRsp, FALSE},
    {HCP_DMS_GET_BAND_CAPABILITIES, HCP_DmsGetBandCapabilitiesRsp, FALSE},
    {HCP_DMS_GET_IMSI, HCP_DmsGetImsiRsp, FALSE},
    {HCP_DMS_SET_EVENT_REPORT, HCP_DmsSetEventReportRsp, FALSE},
    {HCP_DMS_GET_ACTIVATION_STATE, HCP_DmsGetActivationStateRsp, FALSE},
    {HCP_DMS_UIM_GET_ICCID, HCP_DmsGetIccidRsp, FALSE},
    {HCP_DMS_GET_UIM_STATE, HCP_DmsGetUimStateRsp, FALSE},
    {HCP_DMS_UIM_SET_PIN_PROTECTION, HCP_DmsSetPinProtectionRsp, FALSE},
    {HCP_DMS_UIM_VERIFY_PIN, HCP_DmsVerifyPinRsp, FALSE},
    {HCP_DMS_UIM_UNBLOCK_PIN, HCP_DmsUnblockPinRsp, FALSE},
    {HCP_DMS_UIM_CHANGE_PIN, HCP_DmsChangePinRsp, FALSE},
    {HCP_DMS_UIM_GET_PIN_STATUS, HCP_DmsGetPinStatusRsp, FALSE},
    {HCP_DMS_GET_OPERATING_MODE, HCP_DmsGetOperatingModeRsp, FALSE},
    {HCP_DMS_SET_OPERATING_MODE, HCP_DmsSetOperatingModeRsp, FALSE},
    {HCP_DMS_ACTIVATE_AUTOMATIC, HCP_DmsActivateAutomaticRsp, FALSE},
    {HCP_DMS_ACTIVATE_MANUAL, HCP_DmsActivateManualRsp, FALSE},
    {HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, HCP_DmsGetControlKeyStatusRsp, FALSE},
    {HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION, HCP_DmsSetControlKeyProtectionRsp, FALSE},
    {HCP_DMS_UIM_UNBLOCK_CONTROL_KEY, HCP_DmsUnblockControlKeyRsp, FALSE},
};

// TRUE in the last column lets the handler's return value decide whether the slot stays open after
// its answer. The three rows that carry it are commands whose outcome can arrive later in a
// serving-system report; for the FALSE rows the walk ignores the return value.
static const HCP_HANDLER_ROW gNasResponseRows[] = {
    {HCP_NAS_GET_SIGNAL_STRENGTH, HCP_NasGetSignalStrengthRsp, FALSE},
    {HCP_NAS_SET_EVENT_REPORT, HCP_NasSetEventReportRsp, FALSE},
    {HCP_NAS_GET_SERVING_SYSTEM, HCP_NasGetServingSystemRsp, FALSE},
    {HCP_NAS_GET_PLMN_NAME, HCP_NasGetPlmnNameRsp, FALSE},
    {HCP_NAS_GET_HOME_NETWORK, HCP_NasGetHomeNetworkRsp, FALSE},
    {HCP_NAS_PERFORM_NETWORK_SCAN, HCP_NasPerformNetworkScanRsp, FALSE},
    {HCP_NAS_GET_RF_INFO, HCP_NasGetRfInfoRsp, FALSE},
    {HCP_NAS_INITIATE_NETWORK_REGISTER, HCP_NasInitiateNetworkRegisterRsp, TRUE},
    {HCP_NAS_SET_TECHNOLOGY_PREFERENCE, HCP_NasSetTechnologyPreferenceRsp, TRUE},
    {HCP_NAS_INITIATE_ATTACH, HCP_NasInitiateAttachRsp, TRUE},
};

// These rows hold no slot back through their return value. HCP_NasServingSystemInd finds the
// waiting guard slot and completes it itself, since indications are dispatched with a NULL slot.
static const HCP_HANDLER_ROW gNasIndicationRows[] = {
    {HCP_NAS_EVENT_REPORT_IND, HCP_NasEventReportInd, FALSE},
    {HCP_NAS_SERVING_SYSTEM_IND, HCP_NasServingSystemInd, FALSE},
};

static const HCP_HANDLER_ROW gDmsIndicationRows[] = {
    {HCP_DMS_EVENT_REPORT_IND, HCP_DmsEventReportInd, FALSE},
};

static const HCP_HANDLER_ROW gWmsResponseRows[] = {
    {HCP_WMS_GET_MESSAGE_PROTOCOL, HCP_WmsGetMessageProtocolRsp, FALSE},
    {HCP_WMS_SET_EVENT_REPORT, HCP_WmsSetEventReportRsp, FALSE},
    {HCP_WMS_RAW_SEND, HCP_WmsRawSendRsp, FALSE},
    {HCP_WMS_RAW_READ, HCP_WmsRawReadRsp, FALSE},
    {HCP_WMS_MODIFY_TAG, HCP_WmsModifyTagRsp, FALSE},
    {HCP_WMS_DELETE, HCP_WmsDeleteRsp, FALSE},
    {HCP_WMS_LIST_MESSAGES, HCP_WmsListMessagesRsp, FALSE},
    {HCP_WMS_GET_SMSC_ADDRESS, HCP_WmsGetSmscAddressRsp, FALSE},
    {HCP_WMS_SET_SMSC_ADDRESS, HCP_WmsSetSmscAddressRsp, FALSE},
    {HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsGetStorageMaxSizeRsp, FALSE},
};

static const HCP_HANDLER_ROW gWmsIndicationRows[] = {
    {HCP_WMS_EVENT_REPORT_IND, HCP_WmsEventReportInd, FALSE},
};

// A service without an entry here has its responses traced and dropped before any slot is looked
// up. Counts come from RTL_NUMBER_OF, so a new row in a service's array is found without another
// edit.
static const HCP_HANDLER_TABLE gResponseTables[] = {
    {HCP_SVC_WDS, gWdsResponseRows, RTL_NUMBER_OF(gWdsResponseRows)},
    {HCP_SVC_DMS, gDmsResponseRows, RTL_NUMBER_OF(gDmsResponseRows)},
    {HCP_SVC_NAS, gNasResponseRows, RTL_NUMBER_OF(gNasResponseRows)},
    {HCP_SVC_WMS, gWmsResponseRows, RTL_NUMBER_OF(gWmsResponseRows)},
};

static const HCP_HANDLER_TABLE gIndicationTables[] = {
    {HCP_SVC_WDS, gWdsIndicationRows, RTL_NUMBER_OF(gWdsIndicationRows)},
    {HCP_SVC_DMS, gDmsIndicationRows, RTL_NUMBER_OF(gDmsIndicationRows)},
    {HCP_SVC_NAS, gNasIndicationRows, RTL_NUMBER_OF(gNasIndicationRows)},
    {HCP_SVC_WMS, gWmsIndicationRows, RTL_NUMBER_OF(gWmsIndicationRows)},
};

// Linear search by service id. NULL means that the service has no handlers for this kind of frame,
// and both dispatchers test for it.
static const HCP_HANDLER_TABLE* HCP_FindTable(const HCP_HANDLER_TABLE* tables, ULONG count, UCHAR service)
{
    for (ULONG i = 0; i < count; i++) {
        if (tables[i].Service == service) {
            return &tables[i];
        }
    }
    return NULL;
}

const HCP_HANDLER_TABLE* HCP_ResponseTable(UCHAR service)
{
    return HCP_FindTable(gResponseTables, RTL_NUMBER_OF(gResponseTables), service);
}

const HCP_HANDLER_TABLE* HCP_IndicationTable(UCHAR service)
{
    return HCP_FindTable(gIndicationTables, RTL_NUMBER_OF(gIndicationTables), service);
}

// The first row with the id wins, so a second row for the same message in one table would never
// run.
static const HCP_HANDLER_ROW* HCP_FindRow(const HCP_HANDLER_TABLE* table, USHORT messageId)
{
    for (ULONG i = 0; i < table->Count; i++) {
        if (table->Rows[i].MessageId == messageId) {
            return &table->Rows[i];
        }
    }
    return NULL;
}

// ---- routing

void HCP_RouteReceivedMessage(PMP_ADAPTER adapter, PMP_HCP_READ_BUFFER buffer)
{
    const UCHAR* frame = buffer->Data;
    ULONG received = buffer->ReceivedLength;

    // The status and the received length are tested before any header byte is read, because a
    // failed or very short read leaves nothing valid at offsets 1 to 4.
    if (!NT_SUCCESS(buffer->Status) || received < HCP_MUX_HEADER_SIZE) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP read dropped: 0x%08X, %u bytes", (unsigned)buffer->Status,
                received);
        return;
    }
    // The mux length does not count the first byte of the frame, hence the 1 added here. A length
    // field of 12 stands for a frame of 13 bytes, and the traces below subtract the 1 again to
    // show the field as sent.
    ULONG length = (ULONG)HcpReadU16(frame + 1) + 1;
    UCHAR service = frame[4];
    // Control frames have their own message offset and so their own minimum. Meeting the minimum
    // is what lets the later steps read the client, flags and transaction bytes without testing
    // for them again.
    ULONG minimum = service == HCP_SVC_CTL ? HCP_CTL_MESSAGE_OFFSET + HCP_MESSAGE_HEADER_SIZE
                                           : HCP_MIN_SERVICE_REQUEST_SIZE;
    // A read may hold more bytes than the frame claims, and the surplus is ignored because only
    // length is passed on. Fewer bytes than claimed drops the frame.
    if (received < length || length < minimum) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP frame dropped: %u bytes, mux length %u", received,
                length - 1);
        return;
    }
    // Unexpected mux flags are only traced; the frame is still routed.
    if (frame[3] != HCP_MUX_FLAGS_DEVICE) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "HCP frame with mux flags 0x%02X", frame[3]);
    }
    MPDumpHcpFrame(frame, length, "HCP RX", adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE);
    if (service == HCP_SVC_CTL) {
        HCP_CtlDispatch(adapter, frame, length);
    } else {
        HCP_ProcessReceivedFrame(adapter, frame, length);
    }
}

// Expects a frame that passed the length checks of HCP_RouteReceivedMessage. A frame for this
// driver's own client id is dispatched here, one for another client id only goes to the clients,
// and a broadcast goes to both.
void HCP_ProcessReceivedFrame(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    UCHAR service = frame[4];
    UCHAR client = frame[5];
    BOOLEAN broadcast = (BOOLEAN)(client == HCP_BROADCAST_CLIENT_ID);
    BOOLEAN own = (BOOLEAN)(!broadcast && client == MPClientId(adapter, service));

    if (!broadcast) {
        // Only a response to one of the counted sends gives a credit back.
        MPReturnSendCredit(adapter, frame, length);
    }
    // A broadcast never counts as own, so it enters this branch too, but it goes on to the
    // driver's own handlers after the delivery.
    if (!own) {
        HCP_DeliverToClients(adapter, frame, length);
        if (!broadcast) {
            return;
        }
    }
    // The kind is masked out because the same byte also carries the compound flag, which
    // HCP_WalkMessages reads later.
    switch (frame[HCP_MUX_HEADER_SIZE] & HCP_SVC_KIND_MASK) {
    case HCP_SVC_KIND_RESPONSE:
        HCP_DispatchResponse(adapter, frame, length);
        break;
    case HCP_SVC_KIND_INDICATION:
        HCP_DispatchIndication(adapter, frame, length);
        break;
    default:
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "HCP frame of kind 0x%02X dropped", frame[HCP_MUX_HEADER_SIZE]);
        break;
    }
}

// Runs the handler of every message of the frame (only the first without the compound flag). A malformed
// message stops the walk; its handler runs as on an error result. Returns the last keep-slot handler result.
static UCHAR HCP_WalkMessages(PMP_ADAPTER adapter, const HCP_HANDLER_TABLE* table, const UCHAR* frame, ULONG length,
                              PMP_REQUEST_SLOT slot)
{
    // The default ends the slot normally: it stands when no row with KeepsSlot ran, including when
    // the message had no handler at all.
    UCHAR keep = HCP_HANDLER_OK;
    BOOLEAN compound = (BOOLEAN)((frame[HCP_MUX_HEADER_SIZE] & HCP_SVC_FLAG_COMPOUND) != 0);
    ULONG offset = HCP_SERVICE_MESSAGE_OFFSET;

    // The condition keeps a whole message header inside the frame, so the id and the length field
    // can be read even from a message that turns out malformed.
    while (offset + HCP_MESSAGE_HEADER_SIZE <= length) {
        const UCHAR* message = frame + offset;
        USHORT messageId = HcpReadU16(message);
        BOOLEAN wellFormed = HcpMessageIsWellFormed(message, length - offset);
        const HCP_HANDLER_ROW* row = HCP_FindRow(table, messageId);
        if (!wellFormed) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "malformed HCP message 0x%02X of service %u", messageId,
                    table->Service);
        }
        if (row == NULL) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "HCP message 0x%02X of service %u has no handler",
                    messageId, table->Service);
        } else {
            // A handler gets NULL in place of a malformed message and must cope with it. The call
            // is still made so that a slot waiting for this answer gets a result.
            UCHAR result = row->Handler(adapter, wellFormed ? (PHCP_MESSAGE_HEADER)message : NULL, slot);
            if (row->KeepsSlot) {
                keep = result;
            }
        }
        if (!wellFormed || !compound) {
            break;
        }
        // The next message starts after this header and the number of bytes its length field
        // gives: a field of 10 moves the offset by the header size plus 10. The step is at least
        // one header, so the walk ends even with empty messages.
        offset += HCP_MESSAGE_HEADER_SIZE + HcpReadU16(message + 2);
    }
    return keep;
}

// Order matters here: the slot is matched and marked as being handled, the handlers run with it,
// and only then is its handling ended. Frames that stop at the two early returns leave the request
// blocks untouched.
void HCP_DispatchResponse(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    const HCP_HANDLER_TABLE* table = HCP_ResponseTable(frame[4]);
    if (table == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "HCP response of service %u dropped", frame[4]);
        return;
    }
    if (frame[5] == HCP_BROADCAST_CLIENT_ID) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "broadcast HCP response ignored");
        return;
    }
    PMP_REQUEST_SLOT slot = HCP_FindSlotForResponse(adapter, frame, length);
    // Slotless answers match their request by it (the current settings).
    adapter->ResponseTransaction = length >= HCP_SERVICE_MESSAGE_OFFSET ? HcpReadU16(frame + 7) : 0;
    UCHAR keep = HCP_WalkMessages(adapter, table, frame, length, slot);
    // Ended once per frame, after the whole walk, so the messages of a compound frame share one
    // slot. Without a match the handlers have already run with a NULL slot and there is nothing to
    // end.
    if (slot != NULL) {
        MPEndSlotHandling(adapter, slot, (BOOLEAN)(keep != HCP_HANDLER_KEEP_SLOT));
    }
}

// Indications are never matched to a request slot: their transaction ids are not the requests'.
void HCP_DispatchIndication(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    const HCP_HANDLER_TABLE* table = HCP_IndicationTable(frame[4]);
    if (table == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "HCP indication of service %u dropped", frame[4]);
        return;
    }
    HCP_WalkMessages(adapter, table, frame, length, NULL);
}

// ---- matching

static BOOLEAN HCP_BlockAnswers(const HCP_REQUEST_BLOCK* block, const UCHAR* frame)
{
    UCHAR service = frame[4];
    // Service and client must both agree before transaction ids are compared, since the same
    // number may be in use under another service or client.
    if (block->Frame[4] != service || block->Frame[5] != frame[5]) {
        return FALSE;
    }
    // Control transactions are one byte wide, while the other services compare 16 bits at the same
    // offset.
    if (service == HCP_SVC_CTL) {
        return (BOOLEAN)(block->Frame[7] == frame[7]);
    }
    if (service != HCP_SVC_WDS && service != HCP_SVC_DMS && service != HCP_SVC_NAS && service != HCP_SVC_WMS) {
        return FALSE;
    }
    return (BOOLEAN)(HcpReadU16(block->Frame + 7) == HcpReadU16(frame + 7));
}

// Caller holds the slot lock.
static BOOLEAN HCP_MatchSlotRequestLocked(PMP_REQUEST_SLOT slot, const UCHAR* frame)
{
    // A match unlinks and frees the block and returns at once, so the loop never follows the link
    // of freed memory. One response uses up at most one block, even if two would match.
    for (PLIST_ENTRY e = slot->RequestBlocks.Flink; e != &slot->RequestBlocks; e = e->Flink) {
        PHCP_REQUEST_BLOCK block = CONTAINING_RECORD(e, HCP_REQUEST_BLOCK, Link);
        if (HCP_BlockAnswers(block, frame)) {
            RemoveEntryList(&block->Link);
            HCP_FreeRequestBlock(block);
            return TRUE;
        }
    }
    return FALSE;
}

// Takes no lock itself, so the caller must hold the slot lock as the function it calls requires. A
// frame too short to reach the service messages matches nothing.
BOOLEAN HCP_MatchSlotRequest(PMP_REQUEST_SLOT slot, const UCHAR* frame, ULONG length)
{
    return length >= HCP_SERVICE_MESSAGE_OFFSET ? HCP_MatchSlotRequestLocked(slot, frame) : FALSE;
}

PMP_REQUEST_SLOT HCP_FindSlotForResponse(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    PMP_REQUEST_SLOT found = NULL;
    if (length < HCP_SERVICE_MESSAGE_OFFSET) {
        return NULL;
    }
    // The match and the Handling mark happen under one hold of the lock. Otherwise another path
    // could see the slot with its last block gone and end it before its handlers have run.
    NdisAcquireSpinLock(&adapter->SlotLock);
    for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; found == NULL && e != &adapter->AwaitingSlots; e = e->Flink) {
        PMP_REQUEST_SLOT slot = CONTAINING_RECORD(e, MP_REQUEST_SLOT, Link);
        if (HCP_MatchSlotRequestLocked(slot, frame)) {
            found = slot;
            found->Handling = 1;   // its handlers run now: nothing else ends it until they are done
        }
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    return found;
}

// Ends the slot only when no request block is left, it is still on the awaiting list and no settle
// time runs. If one of these fails the call does nothing, so it may be made after any answer.
void HCP_CompleteSlotIfDone(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    BOOLEAN done = FALSE;
    NdisAcquireSpinLock(&adapter->SlotLock);
    // A slot whose module still settles ends when a worker pass finds the settle over.
    if (IsListEmpty(&slot->RequestBlocks) && slot->ListState == MP_SLOT_ON_AWAITING && slot->SettleUntil == 0) {
        // Leaving the list and changing ListState under the lock makes the end happen once: a
        // second caller fails the ListState test above.
        RemoveEntryList(&slot->Link);
        InitializeListHead(&slot->Link);
        slot->ListState = MP_SLOT_ON_NONE;
        done = TRUE;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    // The decision is made under the lock and carried out after its release, so the completion and
    // indication calls do not run with the spin lock held.
    if (done) {
        HCP_FinishSlot(adapter, slot);
    }
}

// A ReturnStatus of pending means the OID request is still open and is completed now. Otherwise
// the request already returned, and the result goes out as a status indication.
void HCP_FinishSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    if (slot->ReturnStatus == NDIS_STATUS_PENDING) {
        MPCompleteOidRequest(adapter, slot->ResultStatus, slot, FALSE);
    } else {
        MPIndicateRequestStatus(adapter, slot);
    }
    // Must come last: once on the free list the slot can be taken for another request, so nothing
    // may touch it after this.
    MPReturnSlotToFreeList(adapter, slot);
}

NDIS_STATUS HCP_CopyResponseToOid(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, const void* data, ULONG length)
{
    // A set has no data to return; the whole input buffer is reported as consumed.
    if (slot->IsSet) {
        *slot->BytesDone = slot->InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    }
    // Tested before the data itself, so a caller with a small buffer learns the size it needs. A
    // 4-byte answer for a 2-byte buffer gives 0 bytes done and 4 needed.
    if (slot->InformationBuffer == NULL || slot->BufferCopyLength < length) {
        *slot->BytesDone = 0;
        *slot->BytesNeeded = length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (data == NULL || length == 0) {
        return NDIS_STATUS_FAILURE;
    }
    RtlCopyMemory(slot->InformationBuffer, data, length);
    *slot->BytesDone = length;
    *slot->BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}
