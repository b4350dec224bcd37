// Registration and packet-service state: the serving-system parse and the records derived from it, the
// REGISTER_STATE and PACKET_SERVICE queries, the device's Serving System reports, the operator names and
// the home provider.
#include "hcp_mbb.h"

// The count of data service codes arrives in one byte, so 255 is the most a TLV can announce and
// the array below has room for any count.
#define HCP_MAX_CODES 255

// The parsed form of one serving-system message. HCP_ParseServingSystem zeroes it first, so a TLV
// that is absent leaves zeros, apart from the roaming value.
typedef struct _HCP_SERVING_SYSTEM {
    UCHAR Roaming;                       // 255: no Roaming Indicator
    // Room for the longest id, three digits of MCC and three of MNC, with its terminator.
    char ProviderId[8];
    char Description[21];
    // Passed on as a counted list: element 0 holds the count and the codes follow, the form given
    // to HCP_DataServicesToDataClass.
    UCHAR DataServices[1 + HCP_MAX_CODES];   // count, then the codes
    // The device's own code, later used as an index into a table. It stays 0, which maps to
    // deregistered, when the message does not carry it.
    UCHAR RegistrationState;
    UCHAR CsAttach;
    UCHAR PsAttach;
    BOOLEAN HasServingSystem;
    // Set only on a GSM device and only once MCC, MNC and the name were all read. It is the
    // condition for asking for the operator name.
    BOOLEAN HasPlmn;
    USHORT Mcc;
    USHORT Mnc;
} HCP_SERVING_SYSTEM;

static LONG HCP_Class(PMP_ADAPTER adapter) { return ReadAcquire(&adapter->Hcp.CellularClass); }
static LONG HCP_ConnectState(PMP_ADAPTER adapter) { return ReadNoFence((volatile LONG*)&adapter->ConnectState); }
// This holds the device's registration code and not a WWAN_REGISTER_STATE value. The code below
// treats 1 as registered, and the two numberings must not be mixed.
static LONG HCP_RegistrationState(PMP_ADAPTER adapter)
{
    return ReadNoFence((volatile LONG*)&adapter->RegisterState);
}
static void HCP_SetRegistrationState(PMP_ADAPTER adapter, LONG state)
{
    WriteNoFence((volatile LONG*)&adapter->RegisterState, state);
}

// The provider id of a GSM network: MCC and MNC in decimal; codes beyond three digits give none.
static void HCP_FormatProviderId(char* id, ULONG size, USHORT mcc, USHORT mnc)
{
    // Emptied first, so codes out of range leave an empty string and not stale text.
    id[0] = 0;
    if (mcc <= 999 && mnc <= 999) {
        // An MNC below 100 takes two digits, a larger one three: 310 and 26 give "31026", 310 and
        // 410 give "310410". HCP_EntryNetwork splits the ids again by their length.
        RtlStringCbPrintfA(id, size, mnc < 100 ? "%03u%02u" : "%03u%03u", mcc, mnc);
    }
}

static void HCP_CopyDescription(char* out, ULONG size, const UCHAR* text, ULONG length)
{
    // The cleared buffer supplies the terminator. A text longer than 20 bytes is left out
    // altogether and not cut, and the empty result makes HCP_DeriveRegistration use the carrier
    // name.
    RtlZeroMemory(out, size);
    if (length >= 1 && length <= 20) {
        RtlCopyMemory(out, text, length);
    }
}

// Walks every TLV by its length; a field beyond its TLV leaves that part unset.
static void HCP_ParseServingSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, HCP_SERVING_SYSTEM* out)
{
    ULONG offset = 0;
    UCHAR type, count, length;
    HCP_READER value;
    const UCHAR* bytes;
    RtlZeroMemory(out, sizeof(*out));
    // Zero is a valid roaming indicator, so absence needs a value outside the table in
    // HCP_DeriveRegistration.
    out->Roaming = 0xFF;
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        if (type == 0x01) {
            out->HasServingSystem =
                (BOOLEAN)(HcpReadU8(&value, &out->RegistrationState) && HcpReadU8(&value, &out->CsAttach) &&
                          HcpReadU8(&value, &out->PsAttach));
        } else if (type == 0x10) {
            HcpReadU8(&value, &out->Roaming);
        } else if (type == 0x11 && HcpReadU8(&value, &count)) {
            // The count is limited to the bytes the TLV still holds, so a TLV that announces 5
            // codes and carries 3 yields 3. The read that follows then stays within the TLV.
            count = (UCHAR)(count < HcpReaderRemaining(&value) ? count : HcpReaderRemaining(&value));
            HcpReadBytes(&value, count, &bytes);
            out->DataServices[0] = count;
            RtlCopyMemory(out->DataServices + 1, bytes, count);
        } else if (type == 0x12 && HCP_Class(adapter) == HCP_CLASS_GSM && HcpReadU16(&value, &out->Mcc) &&
                   HcpReadU16(&value, &out->Mnc) && HcpReadU8(&value, &length) &&
                   HcpReadBytes(&value, length, &bytes)) {
            out->HasPlmn = TRUE;
            HCP_FormatProviderId(out->ProviderId, sizeof(out->ProviderId), out->Mcc, out->Mnc);
            HCP_CopyDescription(out->Description, sizeof(out->Description), bytes, length);
        }
    }
}

// Expects a record that begins with an NDIS object header, and the full size of that record. The
// zeroing also gives each field a defined value when a later step fills only part of it.
static void HCP_InitRecord(PVOID record, USHORT size)
{
    PNDIS_OBJECT_HEADER header = (PNDIS_OBJECT_HEADER)record;
    RtlZeroMemory(record, size);
    header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    header->Revision = NDIS_WWAN_REVISION_1;
    header->Size = size;
}

// Home, roaming and partner all count as registered; searching, denied, unknown and deregistered
// do not.
static BOOLEAN HCP_RegisteredState(ULONG registerState)
{
    return (BOOLEAN)(registerState == WwanRegisterStateHome || registerState == WwanRegisterStateRoaming ||
                     registerState == WwanRegisterStatePartner);
}

// Steps 1 and 2: register state, the adapter's registration state, provider id and name.
static void HCP_DeriveRegistration(PMP_ADAPTER adapter, const HCP_SERVING_SYSTEM* ss, PNDIS_WWAN_REGISTRATION_STATE reg)
{
    // Indexed by the device's code: 0 deregistered, 1 home, 2 searching, 3 denied, 4 unknown.
    // Codes past the end also become unknown.
    static const WWAN_REGISTER_STATE fromHcp[] = {WwanRegisterStateDeregistered, WwanRegisterStateHome,
                                                  WwanRegisterStateSearching, WwanRegisterStateDenied,
                                                  WwanRegisterStateUnknown};
    static const WWAN_REGISTER_STATE fromRoaming[] = {WwanRegisterStateRoaming, WwanRegisterStateHome,
                                                      WwanRegisterStatePartner};
    WWAN_REGISTER_STATE state =
        ss->RegistrationState < RTL_NUMBER_OF(fromHcp) ? fromHcp[ss->RegistrationState] : WwanRegisterStateUnknown;
    // A roaming indicator within the table replaces the state taken from the registration code.
    // Code 1 with indicator 0 becomes roaming, with 2 partner, while 255 for a missing indicator
    // leaves home.
    if (ss->Roaming < RTL_NUMBER_OF(fromRoaming)) {
        state = fromRoaming[ss->Roaming];
    }
    // A device that is not activated is shown as roaming and recorded as registered, whatever the
    // message said.
    if (HCP_ReadyState(adapter) == MP_READY_NOT_ACTIVATED) {
        state = WwanRegisterStateRoaming;
        HCP_SetRegistrationState(adapter, 1);
    } else {
        // This function changes the adapter and not only the record. A caller that needs the
        // former state, as HCP_ServingSystemReport does, must read it before the call.
        HCP_SetRegistrationState(adapter, ss->RegistrationState);
    }
    reg->RegistrationState.RegisterState = state;
    reg->RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
    BOOLEAN gsm = (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM);
    // Devices that are not GSM have no MCC and MNC id, so a fixed one goes in. For a CDMA device
    // at home the answer to the home network request replaces it.
    HCP_PutText(reg->RegistrationState.ProviderId, WWAN_PROVIDERID_LEN, gsm ? ss->ProviderId : "00000");
    HCP_PutText(reg->RegistrationState.ProviderName, WWAN_PROVIDERNAME_LEN,
                gsm && ss->Description[0] != 0 ? ss->Description : adapter->Hcp.CarrierName);
}

// Picks what is shown as the class in use. During a data connection the actual bearer decides;
// otherwise it is the best class among those available.
static ULONG HCP_CurrentDataClass(PMP_ADAPTER adapter, ULONG available)
{
    static const ULONG cdma[] = {WWAN_DATA_CLASS_1XEVDO_REVA, WWAN_DATA_CLASS_1XEVDO, WWAN_DATA_CLASS_1XRTT};
    static const ULONG gsm[] = {WWAN_DATA_CLASS_HSDPA, WWAN_DATA_CLASS_HSUPA, WWAN_DATA_CLASS_UMTS,
                                WWAN_DATA_CLASS_EDGE, WWAN_DATA_CLASS_GPRS};
    if (HCP_ConnectState(adapter) == 1) {
        return HCP_DataBearerToDataClass(adapter);
    }
    BOOLEAN isGsm = (BOOLEAN)(HCP_Class(adapter) == HCP_CLASS_GSM);
    // GSM devices with every HSPA bit available report them together. The ordered search below
    // would return only one of them.
    if (isGsm && (available & HCP_DATA_CLASS_HSPA) == HCP_DATA_CLASS_HSPA) {
        return HCP_DATA_CLASS_HSPA;
    }
    // Both lists run from best to worst and the first available class wins: a GSM device with UMTS
    // and EDGE gives UMTS. Nothing available gives 0, which the callers treat as not attached.
    const ULONG* order = isGsm ? gsm : cdma;
    ULONG count = isGsm ? RTL_NUMBER_OF(gsm) : RTL_NUMBER_OF(cdma);
    for (ULONG i = 0; i < count; i++) {
        if ((available & order[i]) != 0) {
            return order[i];
        }
    }
    return 0;
}

// Steps 3 to 5: packet service state and data classes.
static void HCP_DerivePacket(PMP_ADAPTER adapter, const HCP_SERVING_SYSTEM* ss, PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    ULONG available = 0;
    // Code 1 is attached and 2 detached; anything else, including the 0 of a missing TLV, is
    // unknown, and HCP_IndicatePacketService will not indicate that.
    pkt->PacketService.PacketServiceState = ss->PsAttach == 1   ? WwanPacketServiceStateAttached
                                            : ss->PsAttach == 2 ? WwanPacketServiceStateDetached
                                                                : WwanPacketServiceStateUnknown;
    // Reduced to two values: whatever is not 1 is kept as 2.
    adapter->Hcp.CsAttachState = ss->CsAttach == 1 ? 1 : 2;
    HCP_DataServicesToDataClass(adapter, ss->DataServices, &available);
    // The available classes come first because the current class is chosen from them when no data
    // connection is up.
    pkt->PacketService.AvailableDataClass = available;
    pkt->PacketService.CurrentDataClass = HCP_CurrentDataClass(adapter, available);
}

// Sets state and both classes together, since HCP_IndicatePacketService lets a detached record
// through only when its classes are zero.
static void HCP_Detached(PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    pkt->PacketService.PacketServiceState = WwanPacketServiceStateDetached;
    pkt->PacketService.AvailableDataClass = WWAN_DATA_CLASS_NONE;
    pkt->PacketService.CurrentDataClass = WWAN_DATA_CLASS_NONE;
}

// A registration record names no provider and has no roaming text.
static void HCP_ClearProviderName(PNDIS_WWAN_REGISTRATION_STATE reg)
{
    RtlZeroMemory(reg->RegistrationState.ProviderName, sizeof(reg->RegistrationState.ProviderName));
    RtlZeroMemory(reg->RegistrationState.RoamingText, sizeof(reg->RegistrationState.RoamingText));
}

// Step 6: a record that is not registered names no provider and is detached.
static void HCP_NotRegistered(PNDIS_WWAN_REGISTRATION_STATE reg, PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    // The packet record is optional: with NULL only the registration record is cleared.
    RtlZeroMemory(reg->RegistrationState.ProviderId, sizeof(reg->RegistrationState.ProviderId));
    HCP_ClearProviderName(reg);
    if (pkt != NULL) {
        HCP_Detached(pkt);
    }
}

// Indicated only when consistent: detached without classes, or attached with both; never detached while
// connected. The adapter's packet and CDMA attach states follow what is indicated.
static void HCP_IndicatePacketService(PMP_ADAPTER adapter, PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    ULONG state = (ULONG)pkt->PacketService.PacketServiceState;
    ULONG available = pkt->PacketService.AvailableDataClass;
    ULONG current = pkt->PacketService.CurrentDataClass;
    // An attached record without an available class is neither of the two cases. It is dropped and
    // the adapter's stored states stay as they were.
    BOOLEAN detached = (BOOLEAN)(state == WwanPacketServiceStateDetached && available == 0 && current == 0);
    BOOLEAN attached = (BOOLEAN)(state == WwanPacketServiceStateAttached && available != 0 && current != 0);
    if ((!detached && !attached) || (detached && HCP_ConnectState(adapter) == 1)) {
        return;
    }
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, pkt, sizeof(*pkt));
    // Stored as 1 for attached and 2 for detached, the values the queries and sets compare against
    // later.
    adapter->Hcp.PacketServiceState = attached ? 1 : 2;
    adapter->Hcp.CdmaAttachState = attached ? 1 : 2;
}


// Visible providers and the home provider answer from the same messages (below).
static void HCP_VisibleFromServingSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
static void HCP_VisibleFromHomeNetwork(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);

// ---- Get PLMN Name

static USHORT HCP_NasPlmnTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // The builder is handed only the adapter, the slot and the message, so the network to ask
    // about reaches it through the two adapter fields. The TLV value is the MCC and then the MNC,
    // two bytes each.
    UCHAR plmn[4];
    HcpWriteU16(plmn, adapter->Hcp.PlmnMcc);
    HcpWriteU16(plmn + 2, adapter->Hcp.PlmnMnc);
    return HcpAppendTlv(message, 0x01, plmn, sizeof(plmn)) ? HcpReadU16((const UCHAR*)message + 2) : HCP_TLV_OVERFLOW;
}

// Returns what HCP_SendRequest gives, where 0 means that nothing was sent. The two fields must be
// written before the send, because the builder reads them. A NULL slot is used for a request that
// comes from a device report.
ULONG HCP_NasGetPlmnName(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT mcc, USHORT mnc)
{
    adapter->Hcp.PlmnMcc = mcc;   // worker only: read back by the builder
    adapter->Hcp.PlmnMnc = mnc;
    return HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_PLMN_NAME, HCP_NasPlmnTlvs, 1);
}

// One name block: ASCII up to 20 bytes, or UCS-2 cut at an even count of at most 40 bytes without its
// byte-order mark; written into a UTF-16 field of 21 units.
static BOOLEAN HCP_PutName(PUCHAR field, UCHAR encoding, const UCHAR* text, ULONG length)
{
    // Callers must give a field of 42 bytes, as all of it is cleared whatever the length of the
    // text.
    RtlZeroMemory(field, 42);
    if (length == 0) {
        return FALSE;
    }
    // Each byte becomes the low byte of a UTF-16 unit, and the cleared field supplies the high
    // byte: 0x41 is stored as 41 00. Stopping at 20 characters leaves the last unit as terminator.
    if (encoding != 1) {
        for (ULONG i = 0; i < length && i < 20; i++) {
            field[2 * i] = text[i];
        }
        return TRUE;
    }
    // A byte-order mark of either kind is skipped, but the bytes after it are copied in the order
    // they came.
    if (length >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF))) {
        text += 2;
        length -= 2;
    }
    // The limit leaves the terminator in place and the mask drops half a unit: 41 bytes become 40,
    // 7 become 6. A text that was only a byte-order mark ends at 0 and gives FALSE.
    length = (length > 40 ? 40 : length) & ~1u;
    RtlCopyMemory(field, text, length);
    return (BOOLEAN)(length > 0);
}

// The operator name of a PLMN-name answer: the SPN when asked for first, else the short, else the long name.
BOOLEAN HCP_ParsePlmnName(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, BOOLEAN spnFirst, PUCHAR name)
{
    HCP_READER value;
    UCHAR encodings[3] = {0, 0, 0}, lengths[3] = {0, 0, 0}, skip;
    const UCHAR* texts[3] = {NULL, NULL, NULL};
    // Cleared before the first early return, so the caller finds an empty name and not old bytes
    // when the answer holds none.
    RtlZeroMemory(name, 42);
    if (!HcpMessageSucceeded(message) || !HcpMessageFindTlv(message, 0x10, &value)) {
        return FALSE;
    }
    // The three blocks lie one after another in a single TLV, so each must be read to reach the
    // next, even when the SPN is not wanted. The first has encoding, length and text; the other
    // two carry two more bytes after the encoding.
    for (ULONG i = 0; i < 3; i++) {
        BOOLEAN ok = HcpReadU8(&value, &encodings[i]);
        if (i > 0) {
            ok = (BOOLEAN)(ok && HcpReadU8(&value, &skip) && HcpReadU8(&value, &skip));   // initials, spare bits
        }
        if (!ok || !HcpReadU8(&value, &lengths[i]) || !HcpReadBytes(&value, lengths[i], &texts[i])) {
            // A block that is cut off counts as empty and ends the reading. The blocks before it
            // remain usable.
            lengths[i] = 0;
            break;
        }
    }
    // Index 0 is the SPN, 1 the short name and 2 the long one. The first block with a length
    // decides the result, and later ones are not tried if it yields no text.
    for (ULONG i = spnFirst ? 0 : 1; i < 3; i++) {
        if (lengths[i] != 0) {
            return HCP_PutName(name, encodings[i], texts[i], lengths[i]);
        }
    }
    return FALSE;
}

// ---- answers of the serving system to queries and sets

static void HCP_IndicateDetached(PMP_ADAPTER adapter)
{
    // Sent without the consistency and connection tests of HCP_IndicatePacketService. Of the
    // adapter's states only PacketServiceState follows.
    NDIS_WWAN_PACKET_SERVICE_STATE pkt;
    HCP_InitRecord(&pkt, sizeof(pkt));
    HCP_Detached(&pkt);
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_PACKET_SERVICE, &pkt, sizeof(pkt));
    adapter->Hcp.PacketServiceState = 2;
}

// A register set the serving system shows unregistered: an automatic one fails; a manual one allowed on
// GPRS or EDGE is tried once more on GSM; any other fails as not visible, naming the provider asked for.
static NDIS_STATUS HCP_RegisterSetNotRegistered(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot,
                                                PNDIS_WWAN_REGISTRATION_STATE reg, NDIS_STATUS status)
{
    BOOLEAN manual = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction) ==
                               WwanRegisterActionManual);
    ULONG dataClass = HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass);
    if (!manual) {
        reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
        status = WWAN_STATUS_FAILURE;
    } else if ((dataClass & HCP_DATA_CLASS_2G) != 0 && adapter->Hcp.ManualRat != 4) {
        // The value also marks that the second attempt was made. If the next answer is again
        // unregistered, the condition above fails and the set ends as not visible, so there is one
        // retry and no loop.
        adapter->Hcp.ManualRat = 4;
        // When the send works, the status passed in stays as it is: the new request block keeps
        // the slot open, and a later answer or report can replace the result. Only a failed send
        // fails the set here.
        if (HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_INITIATE_NETWORK_REGISTER, HCP_NasRegisterTlvs, 1) ==
            0) {
            status = WWAN_STATUS_FAILURE;
        }
    } else {
        // The request's id was checked to be digits before the register command went out.
        const NDIS_WWAN_SET_REGISTER_STATE* request = (const NDIS_WWAN_SET_REGISTER_STATE*)slot->BufferCopy;
        // One character less than the field is copied, so the cleared field keeps its terminator.
        RtlZeroMemory(reg->RegistrationState.ProviderId, sizeof(reg->RegistrationState.ProviderId));
        RtlCopyMemory(reg->RegistrationState.ProviderId, request->SetRegisterState.ProviderId,
                      sizeof(WCHAR) * (WWAN_PROVIDERID_LEN - 1));
        reg->RegistrationState.uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
        // Searching and unknown are turned into deregistered because the set is over and nothing
        // is being searched for any more. A denied state is passed on as it is.
        WWAN_REGISTER_STATE state = reg->RegistrationState.RegisterState;
        if (state == WwanRegisterStateSearching || state == WwanRegisterStateUnknown) {
            reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
        }
        status = WWAN_STATUS_PROVIDER_NOT_VISIBLE;
    }
    // Reached by all three cases, so a detached packet service is indicated even when the GSM
    // retry has just been sent.
    HCP_IndicateDetached(adapter);
    return status;
}

// The device may never have the information: a request that keeps hearing so fails rather than holding its
// slot, and the worker, for ever.
BOOLEAN HCP_RetryServingSystem(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // TRUE means that a new request now waits on the slot, and the caller must return without
    // setting a result. FALSE leaves it to the caller to fail or answer the request.
    if (slot->InformationRetries >= HCP_INFORMATION_RETRY_LIMIT) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "serving system unavailable after %u tries: OID 0x%08X fails",
                slot->InformationRetries + 1, slot->Oid);
        return FALSE;
    }
    // Counted before the send, so an attempt that could not be sent uses up a try as well. The
    // trace above adds 1 because the first request was not a retry.
    slot->InformationRetries++;
    // The worker goes on meanwhile: the request waits on the slot and a later pass sends it.
    return (BOOLEAN)(HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 0) != 0 &&
                     MPDelayLastSlotRequest(adapter, slot, HCP_INFORMATION_RETRY_MS));
}

static void HCP_RegisterAnswer(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    PNDIS_WWAN_REGISTRATION_STATE reg = (PNDIS_WWAN_REGISTRATION_STATE)HCP_Payload(slot);
    // Starting values for an answer from which no result can be read: a failure without a known
    // error code.
    USHORT result = 1, code = 0;
    BOOLEAN set = (BOOLEAN)(slot->IsSet != 0);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    HcpMessageResult(message, &result, &code);
    // While this flag is 1 the parsed message is not used. A query succeeds with a deregistered
    // state, while a set fails because it cannot be carried out.
    if (ReadAcquire(&adapter->Hcp.ModemDataCall) == 1) {
        reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
        reg->RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
        HCP_SetSlotResult(slot, set ? WWAN_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
        return;
    }
    // Tested before the result of the message, so a device that is not activated reports roaming
    // even when its answer is an error.
    if (HCP_ReadyState(adapter) == MP_READY_NOT_ACTIVATED) {
        reg->RegistrationState.RegisterState = WwanRegisterStateRoaming;
        reg->RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
        HCP_SetRegistrationState(adapter, 1);
    } else if (!HcpMessageSucceeded(message)) {
        // Only a set tries again; a query with the same error reports its state at once. On
        // success the function returns before any result is set, as the delayed request will bring
        // the next answer here.
        if (set && code == HCP_ERR_INFORMATION_UNAVAILABLE && HCP_ReadyState(adapter) == MP_READY_READY &&
            HCP_RetryServingSystem(adapter, slot)) {
            return;
        }
        reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
        reg->RegistrationState.RegisterMode = (WWAN_REGISTER_MODE)adapter->RegisterMode;
        // The device state may turn the general failure into a more exact status. The tests below
        // act only if the general failure came back.
        status = HCP_StatusByDeviceState(adapter, WWAN_STATUS_FAILURE, HCP_REFUSE_NOT_READY);
        if (status == WWAN_STATUS_FAILURE && !set &&
            (HCP_RadioState(adapter) == MP_RADIO_OFF || code == HCP_ERR_INFORMATION_UNAVAILABLE)) {
            status = NDIS_STATUS_SUCCESS;   // a query reports the state, not the failure
        }
        if (status == WWAN_STATUS_FAILURE) {
            reg->RegistrationState.uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
        }
    } else {
        HCP_SERVING_SYSTEM ss;
        HCP_ParseServingSystem(adapter, message, &ss);
        HCP_DeriveRegistration(adapter, &ss, reg);
        // The name request uses the same slot, and its answer overwrites only the provider name.
        // The record filled here is already complete with the name from the serving system or the
        // carrier.
        if (HCP_Class(adapter) == HCP_CLASS_GSM && HCP_RegistrationState(adapter) == 1 && ss.HasPlmn) {
            HCP_NasGetPlmnName(adapter, slot, ss.Mcc, ss.Mnc);
        }
        // With the radio off a set cannot have succeeded, whatever the message says, so this is
        // tested before the registered state.
        if (set && HCP_RadioState(adapter) == MP_RADIO_OFF) {
            reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
            status = WWAN_STATUS_FAILURE;
        } else if (set && !HCP_RegisteredState((ULONG)reg->RegistrationState.RegisterState)) {
            status = HCP_RegisterSetNotRegistered(adapter, slot, reg, status);
        }
    }
    // Read again only now, because the branches above may have changed the state in the record.
    // The name, home system and network error steps all depend on the final value.
    ULONG state = (ULONG)reg->RegistrationState.RegisterState;
    if (!HCP_RegisteredState(state)) {
        HCP_ClearProviderName(reg);
    }
    if (HCP_Class(adapter) == HCP_CLASS_CDMA && status == NDIS_STATUS_SUCCESS && state == WwanRegisterStateHome) {
        HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_HOME_NETWORK, NULL, 1);   // the home system id
    }
    if (state == WwanRegisterStateDeregistered || state == WwanRegisterStateDenied) {
        reg->RegistrationState.uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
    }
    // The result is stored even when a follow-up request was sent. HCP_CompleteSlotIfDone ends the
    // slot only when its list of requests is empty, so the follow-up answer can still improve the
    // payload.
    HCP_SetSlotResult(slot, status);
}

// Waits for the CDMA attach and asks again, at most HCP_ATTACH_WAIT_LIMIT times per set; TRUE when asked.
static BOOLEAN HCP_WaitForCdmaAttach(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // Counted before the test, so with a limit of 5 the first four calls would ask again and the
    // fifth would return FALSE.
    slot->AttachWaits++;
    if (slot->AttachWaits >= HCP_ATTACH_WAIT_LIMIT) {
        return FALSE;
    }
    // The worker goes on meanwhile: the request waits on the slot and a later pass sends it.
    return (BOOLEAN)(HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM, NULL, 0) != 0 &&
                     MPDelayLastSlotRequest(adapter, slot, HCP_ATTACH_WAIT_MS));
}

// The outcome of a packet-service set from the record the serving system gave.
static NDIS_STATUS HCP_PacketSetOutcome(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PNDIS_WWAN_PACKET_SERVICE_STATE pkt,
                                        NDIS_STATUS status)
{
    BOOLEAN detach = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction) ==
                               WwanPacketServiceActionDetach);
    BOOLEAN attached = (BOOLEAN)((ULONG)pkt->PacketService.PacketServiceState == WwanPacketServiceStateAttached);
    if (HCP_Class(adapter) == HCP_CLASS_CDMA) {
        // A CDMA detach without a data connection is settled here in the driver: the record is
        // written as detached and the state is remembered, whatever the network reports. Later
        // queries honour that state in HCP_PacketAnswer.
        if (detach && HCP_ConnectState(adapter) != 1) {
            HCP_Detached(pkt);
            adapter->Hcp.CdmaAttachState = 2;
            return NDIS_STATUS_SUCCESS;
        }
        // A detach gets this far only during a data connection, where it cannot be granted. The
        // radio and registration tests below may still give a more exact reason.
        status = detach ? WWAN_STATUS_FAILURE : status;
        if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
            return WWAN_STATUS_RADIO_POWER_OFF;
        }
        // The tests go from the most basic cause to the least, so that the status names the first
        // thing in the way: radio, then registration, then attach.
        if (HCP_RegistrationState(adapter) != 1) {
            return WWAN_STATUS_NOT_REGISTERED;
        }
        if (!attached) {
            // The failure returned here is only provisional when the wait was queued: the next
            // serving-system answer comes through this function again and replaces it. Once the
            // waits are used up it stands.
            HCP_WaitForCdmaAttach(adapter, slot);
            return WWAN_STATUS_FAILURE;
        }
        adapter->Hcp.CdmaAttachState = 1;
        return status;
    }
    if (!detach) {
        if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
            return WWAN_STATUS_RADIO_POWER_OFF;
        }
        if (!attached) {
            // Registered but not attached is a plain failure; without registration the missing
            // registration is named as the cause.
            return HCP_RegistrationState(adapter) == 1 ? WWAN_STATUS_FAILURE : WWAN_STATUS_NOT_REGISTERED;
        }
        return status;
    }
    slot->AttachWaits++;
    // The two conditions are joined before the choice is made, so either of them alone gives the
    // failure.
    return adapter->Hcp.CsAttachState == 2 || attached ? WWAN_STATUS_FAILURE : status;
}

static void HCP_PacketAnswer(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    PNDIS_WWAN_PACKET_SERVICE_STATE pkt = (PNDIS_WWAN_PACKET_SERVICE_STATE)HCP_Payload(slot);
    USHORT result = 1, code = 0;
    BOOLEAN set = (BOOLEAN)(slot->IsSet != 0);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    HcpMessageResult(message, &result, &code);
    // As for the registration state, the message is not evaluated while this flag is 1: a query
    // gets a detached record with success, and a set fails.
    if (ReadAcquire(&adapter->Hcp.ModemDataCall) == 1) {
        HCP_Detached(pkt);
        HCP_SetSlotResult(slot, set ? WWAN_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
        return;
    }
    if (!HcpMessageSucceeded(message)) {
        // A set asks again while the device is ready and only lacks the information. The early
        // return leaves the slot without a result until the delayed request is answered.
        if (set && code == HCP_ERR_INFORMATION_UNAVAILABLE && HCP_ReadyState(adapter) == MP_READY_READY &&
            HCP_RetryServingSystem(adapter, slot)) {
            return;
        }
        status = HCP_StatusByDeviceState(adapter, WWAN_STATUS_FAILURE, HCP_REFUSE_NOT_READY);
        // For a set the radio being off is named as the cause. For a query the same condition is a
        // valid state, so the next branch reports detached with success.
        if (status == WWAN_STATUS_FAILURE && set && HCP_RadioState(adapter) == MP_RADIO_OFF) {
            status = WWAN_STATUS_RADIO_POWER_OFF;
        } else if (status == WWAN_STATUS_FAILURE && !set &&
                   (HCP_RadioState(adapter) == MP_RADIO_OFF || code == HCP_ERR_INFORMATION_UNAVAILABLE)) {
            status = NDIS_STATUS_SUCCESS;
            HCP_Detached(pkt);
            adapter->Hcp.PacketServiceState = 2;
        }
    } else {
        HCP_SERVING_SYSTEM ss;
        HCP_ParseServingSystem(adapter, message, &ss);
        HCP_DerivePacket(adapter, &ss, pkt);
        // Uses the registration code of this message and not the adapter's stored one, because
        // HCP_DerivePacket does not update the stored state. Attached also needs both data
        // classes, so a record never shows attached with nothing to use.
        BOOLEAN attached =
            (BOOLEAN)(ss.RegistrationState == 1 &&
                      (ULONG)pkt->PacketService.PacketServiceState == WwanPacketServiceStateAttached &&
                      pkt->PacketService.AvailableDataClass != 0 && pkt->PacketService.CurrentDataClass != 0);
        // The second condition keeps a CDMA detach made in the driver visible: the network may
        // still report attached, but a query shows detached while CdmaAttachState is 2. A set
        // skips it, since an attach is what would change that state.
        if (!attached || (!set && HCP_Class(adapter) == HCP_CLASS_CDMA && adapter->Hcp.CdmaAttachState == 2)) {
            HCP_Detached(pkt);
        }
        adapter->Hcp.PacketServiceState = attached ? 1 : 2;
        if (set) {
            // Called after the record was corrected, so its own attached test sees the consistent
            // state.
            status = HCP_PacketSetOutcome(adapter, slot, pkt, status);
        }
    }
    HCP_SetSlotResult(slot, status);
}

// ---- the device's reports

// A report without a slot: both records from the report, then what changed is indicated. The GSM operator
// name is fetched first; its answer indicates.
static void HCP_ServingSystemReport(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    NDIS_WWAN_REGISTRATION_STATE regRecord;
    NDIS_WWAN_PACKET_SERVICE_STATE pktRecord;
    PNDIS_WWAN_REGISTRATION_STATE reg = &regRecord;
    PNDIS_WWAN_PACKET_SERVICE_STATE pkt = &pktRecord;
    HCP_SERVING_SYSTEM ss;
    // Must be read before HCP_DeriveRegistration, which overwrites the stored state. It is needed
    // to detect a change and to undo one.
    LONG old = HCP_RegistrationState(adapter);
    if (adapter->MbOff) {
        return;
    }
    HCP_ParseServingSystem(adapter, message, &ss);
    HCP_InitRecord(reg, sizeof(*reg));
    HCP_InitRecord(pkt, sizeof(*pkt));
    HCP_DeriveRegistration(adapter, &ss, reg);
    HCP_DerivePacket(adapter, &ss, pkt);
    ULONG state = (ULONG)reg->RegistrationState.RegisterState;
    BOOLEAN registered = HCP_RegisteredState(state);
    BOOLEAN slotsInUse = (BOOLEAN)(ReadNoFence(&adapter->SlotsInUse) != 0);
    // While requests are in progress an unregistered report may be a passing state, such as during
    // a network change. The stored state is put back and the report is dropped below.
    if (slotsInUse && !registered) {
        HCP_SetRegistrationState(adapter, old);
    }
    if (HCP_ReadyState(adapter) != MP_READY_READY || (!registered && slotsInUse)) {
        return;
    }
    // A report can still claim a registration after the radio went off. The record is forced to
    // deregistered, and the step below then clears the provider and detaches the packet record.
    if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
        state = WwanRegisterStateDeregistered;
        reg->RegistrationState.RegisterState = (WWAN_REGISTER_STATE)state;
        registered = FALSE;
    }
    if (!registered) {
        HCP_NotRegistered(reg, pkt);
    }
    if (HCP_ConnectState(adapter) == 1 &&
        (state == WwanRegisterStateDeregistered || state == WwanRegisterStateSearching)) {
        // A lost registration is not indicated while the data connection is up; the flag records
        // that it is still owed. The packet service cannot go out as detached either, as
        // HCP_IndicatePacketService refuses that during a connection.
        adapter->Hcp.DeferredRegistration = 1;
    } else if (HCP_RegistrationState(adapter) == old) {
        // unchanged: no registration indication
    } else if (HCP_Class(adapter) == HCP_CLASS_GSM && registered && ss.HasPlmn) {
        // The stored state goes to 0 until the name arrives. HCP_PlmnNameReport takes the 0 as the
        // sign that this registration has not been indicated yet, and then stores the real code.
        HCP_SetRegistrationState(adapter, 0);
        // The name request has no slot to hold the records, so they are kept in the adapter. Both
        // must be saved before the request goes out, because its answer reads them.
        adapter->Hcp.SavedRegistration = *reg;
        adapter->Hcp.SavedPacket = *pkt;
        HCP_NasGetPlmnName(adapter, NULL, ss.Mcc, ss.Mnc);
        // Nothing is indicated yet, not even the packet service: HCP_PlmnNameReport sends both
        // records, so that registration comes before packet service.
        return;
    } else {
        MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_REGISTER_STATE, reg, sizeof(*reg));
    }
    // Reached also when the registration did not change, since the attach state or the data
    // classes may have.
    HCP_IndicatePacketService(adapter, pkt);
}

UCHAR HCP_NasGetServingSystemRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    // The row of this handler does not keep slots, so this value has no influence on the slot. The
    // outcome of a request travels through HCP_SetSlotResult.
    UCHAR result = HcpMessageSucceeded(message) ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    if (slot == NULL) {
        // An answer without a slot is treated like a report from the device, but only if it
        // succeeded: an error carries no state to report.
        if (result == HCP_HANDLER_OK) {
            HCP_NasServingSystemInd(adapter, message, NULL);   // as a report: it may meet the guard
        }
    } else if (slot->Oid == OID_WWAN_PACKET_SERVICE) {
        // One device message serves several OIDs, and the slot's OID decides how it is read. Each
        // branch has HCP_SlotServes check the slot for the record type that its function will
        // write.
        if (HCP_SlotServes(slot, OID_WWAN_PACKET_SERVICE, sizeof(NDIS_WWAN_PACKET_SERVICE_STATE),
                           NDIS_STATUS_FAILURE)) {
            HCP_PacketAnswer(adapter, message, slot);
        }
    } else if (slot->Oid == OID_WWAN_VISIBLE_PROVIDERS) {
        if (HCP_SlotServes(slot, OID_WWAN_VISIBLE_PROVIDERS, sizeof(NDIS_WWAN_VISIBLE_PROVIDERS),
                           NDIS_STATUS_FAILURE)) {
            HCP_VisibleFromServingSystem(adapter, message, slot);
        }
    } else if (slot->Oid == OID_WWAN_CONNECT) {
        if (HCP_SlotServes(slot, OID_WWAN_CONNECT, sizeof(NDIS_WWAN_CONTEXT_STATE), NDIS_STATUS_FAILURE)) {
            HCP_ConnectAfterServingSystem(adapter, message, slot);
        }
    } else if (slot->Oid == OID_WWAN_PROVISIONED_CONTEXTS) {
        if (HCP_SlotServes(slot, OID_WWAN_PROVISIONED_CONTEXTS, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS),
                           NDIS_STATUS_FAILURE)) {
            HCP_ProvisionedAfterServingSystem(adapter, slot);
        }
    } else if (HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE),
                              NDIS_STATUS_FAILURE)) {
        // The last branch covers the register state, for queries as well as sets.
        HCP_RegisterAnswer(adapter, message, slot);
    }
    return result;
}

// A register set's guard: the report's registration completes it once registered (and, for a GSM
// automatic request for GSM classes only, once that technology preference has taken effect; a request for
// any class set no preference). 1: keep waiting.
static UCHAR HCP_RegisterGuardReport(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PNDIS_WWAN_REGISTRATION_STATE reg,
                                     PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    ((PNDIS_WWAN_REGISTRATION_STATE)HCP_Payload(slot))->RegistrationState = reg->RegistrationState;
    // The payload and a success result are stored on each report, also when the guard goes on
    // waiting, so the slot holds the latest state the device gave.
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    if (!HCP_RegisteredState((ULONG)reg->RegistrationState.RegisterState)) {
        return HCP_HANDLER_KEEP_SLOT;
    }
    // Example: an automatic set asks for GPRS only and the report shows registered on UMTS. The
    // preference has not taken effect yet, so the guard keeps waiting for a report without a 3G
    // class. A request of 0 skips this test.
    ULONG requested = HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass);
    if (HCP_Class(adapter) == HCP_CLASS_GSM &&
        HCP_SET_FIELD(slot, NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction) ==
            WwanRegisterActionAutomatic &&
        requested != 0 && (requested & HCP_DATA_CLASS_3G_AND_UP) == 0 &&
        (pkt->PacketService.CurrentDataClass & HCP_DATA_CLASS_3G_AND_UP) != 0) {
        return HCP_HANDLER_KEEP_SLOT;
    }
    // If the guard cannot be released here, this report must not complete it. Keeping the slot
    // also skips the packet indication below.
    if (!HCP_ReleaseGuardSlot(adapter, slot)) {
        return HCP_HANDLER_KEEP_SLOT;
    }
    HCP_IndicatePacketService(adapter, pkt);
    return HCP_HANDLER_OK;
}

// A packet-service set's guard: completed when the report shows the state asked for. 1: keep waiting.
static UCHAR HCP_PacketGuardReport(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PNDIS_WWAN_REGISTRATION_STATE reg,
                                   PNDIS_WWAN_PACKET_SERVICE_STATE pkt)
{
    PNDIS_WWAN_PACKET_SERVICE_STATE payload = (PNDIS_WWAN_PACKET_SERVICE_STATE)HCP_Payload(slot);
    // With the radio off the registration cannot hold, and changing the record here makes the
    // detached test below come out true.
    if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
        reg->RegistrationState.RegisterState = WwanRegisterStateDeregistered;
    }
    BOOLEAN detached = (BOOLEAN)(!HCP_RegisteredState((ULONG)reg->RegistrationState.RegisterState) ||
                                 (ULONG)pkt->PacketService.PacketServiceState != WwanPacketServiceStateAttached);
    if (detached) {
        HCP_Detached(pkt);
    }
    payload->PacketService = pkt->PacketService;
    // Has to follow the structure copy, which would overwrite the error with that of the report.
    payload->PacketService.uNwError = (ULONG)ReadAcquire(&adapter->Hcp.NetworkError);
    adapter->Hcp.PacketServiceState = detached ? 2 : 1;
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    BOOLEAN wantDetach = (BOOLEAN)(HCP_SET_FIELD(slot, NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction) ==
                                   WwanPacketServiceActionDetach);
    // Both sides are results of comparisons and so 0 or 1, which lets the two flags be compared
    // directly. The guard is released only when the state matches the request; a mismatch ends the
    // test before the release is tried.
    if (wantDetach != detached || !HCP_ReleaseGuardSlot(adapter, slot)) {
        return HCP_HANDLER_KEEP_SLOT;
    }
    return HCP_HANDLER_OK;
}

// The guard slot itself meets the report, never another slot of the same OID; the report completes it
// here, as indications are matched to no slot.
UCHAR HCP_NasServingSystemInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    NDIS_WWAN_REGISTRATION_STATE reg;
    NDIS_WWAN_PACKET_SERVICE_STATE pkt;
    HCP_SERVING_SYSTEM ss;
    PMP_REQUEST_SLOT guard = HCP_GuardSlot(adapter);
    // The walk passes NULL for a malformed message; there is nothing to parse, and a waiting guard
    // goes on waiting.
    if (message == NULL) {
        return HCP_HANDLER_OK;
    }
    // Without a waiting set the report is indicated to the system. With one, the report goes to
    // that request, and HCP_ServingSystemReport is not run for it.
    if (guard == NULL) {
        HCP_ServingSystemReport(adapter, message);
        return HCP_HANDLER_OK;
    }
    HCP_ParseServingSystem(adapter, message, &ss);
    HCP_InitRecord(&reg, sizeof(reg));
    HCP_InitRecord(&pkt, sizeof(pkt));
    // Also updates the adapter's registration state, as on the report path, so later requests see
    // it even when the guard is not completed.
    HCP_DeriveRegistration(adapter, &ss, &reg);
    HCP_DerivePacket(adapter, &ss, &pkt);
    // The default covers a guard with some other OID: the report does not end it.
    UCHAR keep = HCP_HANDLER_KEEP_SLOT;
    if (guard->Oid == OID_WWAN_REGISTER_STATE) {
        keep = HCP_RegisterGuardReport(adapter, guard, &reg, &pkt);
    } else if (guard->Oid == OID_WWAN_PACKET_SERVICE) {
        keep = HCP_PacketGuardReport(adapter, guard, &reg, &pkt);
    }
    if (keep != HCP_HANDLER_KEEP_SLOT) {
        // The guard was released above, but the slot ends only when none of its requests is still
        // open. Otherwise the last answer ends it.
        HCP_CompleteSlotIfDone(adapter, guard);
    }
    return HCP_HANDLER_OK;
}

// Indexed by WWAN_REGISTER_STATE and giving the device's code, the reverse of the table in
// HCP_DeriveRegistration: unknown 4, deregistered 0, searching 2, home, roaming and partner 1,
// denied 3.
static const ULONG kRegistrationFromRegisterState[] = {4, 0, 2, 1, 1, 1, 3};

// The operator name of a new GSM registration: the saved records go out with it.
static void HCP_PlmnNameReport(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    // Works on copies, so the changes below do not reach the saved records.
    NDIS_WWAN_REGISTRATION_STATE regRecord = adapter->Hcp.SavedRegistration;
    NDIS_WWAN_PACKET_SERVICE_STATE pktRecord = adapter->Hcp.SavedPacket;
    PNDIS_WWAN_REGISTRATION_STATE reg = &regRecord;
    PNDIS_WWAN_PACKET_SERVICE_STATE pkt = &pktRecord;
    UCHAR name[sizeof(reg->RegistrationState.ProviderName)];
    // When the answer gives no name, the record keeps the one it was saved with, so a failed name
    // request does not suppress the registration indication.
    if (HCP_ParsePlmnName(adapter, message, TRUE, name)) {
        RtlCopyMemory(reg->RegistrationState.ProviderName, name, sizeof(name));
    }
    ULONG state = (ULONG)reg->RegistrationState.RegisterState;
    // The device may have changed while the name was being fetched, so the ready state, radio and
    // connection tests of HCP_ServingSystemReport are made again on the saved records.
    if (HCP_ReadyState(adapter) != MP_READY_READY ||
        (!HCP_RegisteredState(state) && ReadNoFence(&adapter->SlotsInUse) != 0)) {
        return;
    }
    if (HCP_RadioState(adapter) == MP_RADIO_OFF) {
        state = WwanRegisterStateDeregistered;
        reg->RegistrationState.RegisterState = (WWAN_REGISTER_STATE)state;
    }
    if (!HCP_RegisteredState(state)) {
        HCP_NotRegistered(reg, pkt);
    }
    if (HCP_ConnectState(adapter) == 1 &&
        (state == WwanRegisterStateDeregistered || state == WwanRegisterStateSearching)) {
        adapter->Hcp.DeferredRegistration = 1;
    } else if (HCP_RegistrationState(adapter) == 0 && state < RTL_NUMBER_OF(kRegistrationFromRegisterState)) {
        // Replaces the 0 that HCP_ServingSystemReport left as a mark. If another report has stored
        // a different state in the meantime, this branch is skipped and the older registration is
        // not sent.
        HCP_SetRegistrationState(adapter, (LONG)kRegistrationFromRegisterState[state]);
        MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_REGISTER_STATE, reg, sizeof(*reg));
    }
    HCP_IndicatePacketService(adapter, pkt);
}

static NDIS_STATUS HCP_HomeStatus(PMP_ADAPTER adapter, NDIS_STATUS status);

static PWWAN_PROVIDER HCP_HomeProvider(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_HOME_PROVIDER)HCP_Payload(slot))->Provider;
}

static PWWAN_REGISTRATION_STATE HCP_Registration(PMP_REQUEST_SLOT slot)
{
    return &((PNDIS_WWAN_REGISTRATION_STATE)HCP_Payload(slot))->RegistrationState;
}
static void HCP_PlmnNameForVisible(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);

// The home provider's operator name, or the carrier name when the network gives none.
static void HCP_PlmnNameForHome(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    UCHAR name[42];
    if (!HCP_SlotServes(slot, OID_WWAN_HOME_PROVIDER, sizeof(NDIS_WWAN_HOME_PROVIDER), NDIS_STATUS_FAILURE)) {
        return;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // A failed name request fails the whole query, unlike an answer that succeeds but holds no
    // name, where the carrier name fills in.
    if (!HcpMessageSucceeded(message)) {
        status = HCP_HomeStatus(adapter, WWAN_STATUS_READ_FAILURE);
    } else if (HCP_ParsePlmnName(adapter, message, TRUE, name)) {
        RtlCopyMemory(HCP_HomeProvider(slot)->ProviderName, name, sizeof(name));
    } else {
        HCP_PutText(HCP_HomeProvider(slot)->ProviderName, WWAN_PROVIDERNAME_LEN, adapter->Hcp.CarrierName);
    }
    HCP_SetSlotResult(slot, status);
}

UCHAR HCP_NasGetPlmnNameRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    UCHAR name[42];
    UCHAR result = HcpMessageSucceeded(message) ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    // A name request without a slot was made by HCP_ServingSystemReport, so the answer belongs to
    // the saved records.
    if (slot == NULL) {
        HCP_PlmnNameReport(adapter, message);
    } else if (slot->Oid == OID_WWAN_HOME_PROVIDER) {
        HCP_PlmnNameForHome(adapter, message, slot);
    } else if (slot->Oid == OID_WWAN_VISIBLE_PROVIDERS) {
        HCP_PlmnNameForVisible(adapter, message, slot);
    } else if (HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE),
                              NDIS_STATUS_FAILURE) &&
               HCP_ParsePlmnName(adapter, message, TRUE, name)) {
        // Only the name is replaced and no result is set: the status that HCP_RegisterAnswer
        // stored stands. Without a usable name the earlier one stays.
        RtlCopyMemory(HCP_Registration(slot)->ProviderName, name, sizeof(name));
    }
    return result;
}

// ---- home provider


ULONG HCP_UnpackGsm7Bit(const UCHAR* packed, ULONG bytes, PUCHAR output, ULONG capacity)
{
    ULONG count = 0;
    if (packed == NULL || output == NULL) {
        return 0;
    }
    // Each character takes the next 7 bits, lowest first. For the bytes E8 32, bit 0 gives 0x68
    // and bit 7 gives 0x65, which reads "he"; the two bits left over are no whole character.
    for (ULONG bit = 0; bit + 7 <= bytes * 8 && count < capacity; bit += 7) {
        ULONG index = bit / 8, shift = bit % 8;
        // A character can straddle two bytes, so two are joined before the shift. On the last byte
        // zeros stand in for the next one, which keeps the read inside the input.
        ULONG word = packed[index] | (index + 1 < bytes ? (ULONG)packed[index + 1] << 8 : 0);
        output[count++] = (UCHAR)((word >> shift) & 0x7F);
    }
    // Seven characters fill 49 of 56 bits, and the 7 spare zero bits would read as an eighth
    // character. Trailing zeros are therefore not counted.
    while (count > 0 && output[count - 1] == 0) {
        count--;
    }
    return count;
}

BOOLEAN HCP_Ucs2ToHost(PUCHAR text, PULONG length, BOOLEAN swap)
{
    if (text == NULL || *length <= 2) {
        return FALSE;
    }
    if ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF)) {
        // The mark FF FE says that the text is already in little-endian order, which cancels the
        // swap. With FE FF the swap takes place if the caller asked for it.
        swap = (BOOLEAN)(swap && !(text[0] == 0xFF && text[1] == 0xFE));
        *length -= 2;
        // Source and destination overlap, so this has to be a move. The length was already reduced
        // by the mark.
        RtlMoveMemory(text, text + 2, *length);
    }
    // Exchanges the bytes of each unit: 00 41 becomes 41 00. An odd last byte is left where it is.
    for (ULONG i = 0; swap && i + 1 < *length; i += 2) {
        UCHAR high = text[i];
        text[i] = text[i + 1];
        text[i + 1] = high;
    }
    return TRUE;
}

// GSM devices take the provider id from the MCC and MNC, CDMA devices from the system id. A field
// whose TLV is missing is 0.
typedef struct _HCP_HOME_NETWORK {
    USHORT Mcc, Mnc, SystemId;
    UCHAR Name[42];               // UTF-16, 20 characters and the terminator
} HCP_HOME_NETWORK;

static void HCP_AnsiName(PUCHAR name, const UCHAR* text, ULONG length)
{
    // Needs a buffer of 42 bytes. At most 20 characters are widened to UTF-16, so the cleared last
    // unit ends the text.
    RtlZeroMemory(name, 42);
    for (ULONG i = 0; i < length && i < 20; i++) {
        name[2 * i] = text[i];
    }
}

// The extended name: GSM 7-bit packed (2), UCS-2 big-endian (4, cut at a whole unit), else ANSI.
static void HCP_ExtendedName(PUCHAR name, UCHAR encoding, const UCHAR* text, ULONG length)
{
    UCHAR work[1024];
    RtlZeroMemory(work, sizeof(work));
    if (encoding == 2) {
        // The unpacked text has one character per byte, so it can go through the same widening as
        // an ANSI name, which also limits it to 20.
        HCP_AnsiName(name, work, HCP_UnpackGsm7Bit(text, length, work, sizeof(work)));
        return;
    }
    if (encoding != 4) {
        HCP_AnsiName(name, text, length);
        return;
    }
    ULONG bytes = length < sizeof(work) ? length : sizeof(work);
    RtlCopyMemory(work, text, bytes);
    HCP_Ucs2ToHost(work, &bytes, TRUE);
    // At most 20 whole units are copied into the cleared name, which keeps the terminator and
    // never leaves half a character.
    bytes = (bytes > 40 ? 40 : bytes) & ~1u;
    RtlZeroMemory(name, 42);
    RtlCopyMemory(name, work, bytes);
}

static void HCP_ParseHomeNetwork(PHCP_MESSAGE_HEADER message, HCP_HOME_NETWORK* home)
{
    ULONG offset = 0;
    UCHAR type, length, encoding, flag;
    HCP_READER value;
    const UCHAR* text;
    RtlZeroMemory(home, sizeof(*home));
    // The basic name and the extended name write the same field, so when both are present the one
    // that comes later in the message is kept.
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        if (type == 0x01 && HcpReadU16(&value, &home->Mcc) && HcpReadU16(&value, &home->Mnc) &&
            HcpReadU8(&value, &length) && HcpReadBytes(&value, length, &text)) {
            HCP_AnsiName(home->Name, text, length);
        } else if (type == 0x10) {
            HcpReadU16(&value, &home->SystemId);
        } else if (type == 0x11 && HcpReadU16(&value, &home->Mcc) && HcpReadU16(&value, &home->Mnc) &&
                   HcpReadU8(&value, &flag) && HcpReadU8(&value, &encoding) && HcpReadU8(&value, &length) &&
                   HcpReadBytes(&value, length, &text)) {
            HCP_ExtendedName(home->Name, encoding, text, length);
        }
    }
}

// Read failures meet the ready state first, as every other answer does.
static NDIS_STATUS HCP_HomeStatus(PMP_ADAPTER adapter, NDIS_STATUS status)
{
    return HCP_StatusByDeviceState(adapter, status, HCP_REFUSE_NOT_READY);
}

// A CDMA device registered at home names its home system as the provider id.
static void HCP_RegisterHomeSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_HOME_NETWORK home;
    char id[8];
    if (!HcpMessageSucceeded(message)) {
        // The registration itself had succeeded; a failed answer here replaces that result with a
        // failure.
        HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
        return;
    }
    // The state is tested again because a report may have changed it since the request went out.
    // On success no result is set, so the earlier one stands.
    if (HCP_RegistrationState(adapter) == 1) {
        HCP_ParseHomeNetwork(message, &home);
        // Five digits with leading zeros: 42 becomes "00042". The largest 16-bit value has five
        // digits as well, so the text fits its buffer.
        RtlStringCbPrintfA(id, sizeof(id), "%05u", home.SystemId);
        HCP_PutText(HCP_Registration(slot)->ProviderId, WWAN_PROVIDERID_LEN, id);
    }
}

UCHAR HCP_NasGetHomeNetworkRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_HOME_NETWORK home;
    BOOLEAN ok = HcpMessageSucceeded(message);
    // The home network is also asked for on behalf of two other OIDs. They are taken out first,
    // since their slots hold other record types than the home provider.
    if (slot != NULL && slot->Oid == OID_WWAN_VISIBLE_PROVIDERS) {
        if (HCP_SlotServes(slot, OID_WWAN_VISIBLE_PROVIDERS, sizeof(NDIS_WWAN_VISIBLE_PROVIDERS),
                           NDIS_STATUS_FAILURE)) {
            HCP_VisibleFromHomeNetwork(adapter, message, slot);
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (slot != NULL && slot->Oid == OID_WWAN_REGISTER_STATE) {
        if (HCP_SlotServes(slot, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_REGISTRATION_STATE), NDIS_STATUS_FAILURE)) {
            HCP_RegisterHomeSystem(adapter, message, slot);
        }
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (!HCP_SlotServes(slot, OID_WWAN_HOME_PROVIDER, sizeof(NDIS_WWAN_HOME_PROVIDER), NDIS_STATUS_FAILURE)) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    PWWAN_PROVIDER provider = HCP_HomeProvider(slot);
    NDIS_STATUS status = WWAN_STATUS_READ_FAILURE;
    if (ok) {
        char id[8];
        HCP_ParseHomeNetwork(message, &home);
        if (HCP_Class(adapter) == HCP_CLASS_GSM) {
            HCP_FormatProviderId(id, sizeof(id), home.Mcc, home.Mnc);
        } else {
            RtlStringCbPrintfA(id, sizeof(id), "%05u", home.SystemId);
        }
        HCP_PutText(provider->ProviderId, WWAN_PROVIDERID_LEN, id);
        provider->ProviderState = WWAN_PROVIDER_STATE_HOME;
        // An empty name shows as a first UTF-16 unit of zero, so both bytes are tested: a
        // character may have either byte zero.
        if (home.Name[0] != 0 || home.Name[1] != 0) {
            RtlCopyMemory(provider->ProviderName, home.Name, sizeof(provider->ProviderName));
        } else {
            HCP_PutText(provider->ProviderName, WWAN_PROVIDERNAME_LEN, adapter->Hcp.CarrierName);
        }
        status = NDIS_STATUS_SUCCESS;
    }
    // Applied to a success too: a device that is not ready must not report a home provider just
    // because it answered.
    status = HCP_HomeStatus(adapter, status);
    // home is filled only when ok is set, which is why ok is tested again. The name found above
    // stays in the payload until the PLMN answer replaces it.
    if (ok && status == NDIS_STATUS_SUCCESS && HCP_Class(adapter) == HCP_CLASS_GSM) {
        HCP_NasGetPlmnName(adapter, slot, home.Mcc, home.Mnc);
    }
    HCP_SetSlotResult(slot, status);
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// ---- visible providers

// NDIS_WWAN_VISIBLE_PROVIDERS: the provider entries follow the list header.
#define VISIBLE_CAPACITY ((4096 - sizeof(NDIS_WWAN_VISIBLE_PROVIDERS)) / sizeof(WWAN_PROVIDER))   // 60 entries

static PNDIS_WWAN_VISIBLE_PROVIDERS HCP_Visible(PMP_REQUEST_SLOT slot)
{
    return (PNDIS_WWAN_VISIBLE_PROVIDERS)HCP_Payload(slot);
}

static void HCP_SetVisibleCount(PMP_REQUEST_SLOT slot, ULONG count)
{
    HCP_Visible(slot)->VisibleListHeader.ElementCount = count;
}

static PWWAN_PROVIDER HCP_Entry(PMP_REQUEST_SLOT slot, ULONG index)
{
    // The entries start directly behind the fixed structure, and index is not checked here;
    // callers keep it below VISIBLE_CAPACITY or the stored count.
    return (PWWAN_PROVIDER)(HCP_Visible(slot) + 1) + index;
}

// The payload's size with `count` entries.
static ULONG HCP_VisibleSize(ULONG count)
{
    return sizeof(NDIS_WWAN_VISIBLE_PROVIDERS) + sizeof(WWAN_PROVIDER) * count;
}

static NDIS_STATUS HCP_ScanStatus(PMP_ADAPTER adapter, NDIS_STATUS status)
{
    // Unlike the home provider, which may be read with the radio off, a scan needs the radio and
    // so has this state refused as well.
    return HCP_StatusByDeviceState(adapter, status, HCP_REFUSE_NOT_READY | HCP_REFUSE_RADIO_OFF);
}

// The network of an entry, from its provider id of 5 or 6 digits; FALSE for any other id.
static BOOLEAN HCP_EntryNetwork(PMP_REQUEST_SLOT slot, ULONG index, PUSHORT mcc, PUSHORT mnc)
{
    const WCHAR* id = HCP_Entry(slot, index)->ProviderId;
    ULONG value = 0, digits = 0;
    for (; digits < WWAN_PROVIDERID_LEN && id[digits] >= u'0' && id[digits] <= u'9'; digits++) {
        value = value * 10 + (ULONG)(id[digits] - u'0');
    }
    // The digit count fixes the split: "31026" gives 310 and 26, "310410" gives 310 and 410. An
    // empty id, left by codes out of range, has no digits and is refused.
    if (digits != 5 && digits != 6) {
        return FALSE;
    }
    *mcc = (USHORT)(digits == 5 ? value / 100 : value / 1000);
    *mnc = (USHORT)(digits == 5 ? value % 100 : value % 1000);
    return TRUE;
}

// Asks for the name of the first entry from `index` on whose id gives a network; FALSE when none is left.
static BOOLEAN HCP_NextVisibleName(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG index)
{
    ULONG count = HCP_Visible(slot)->VisibleListHeader.ElementCount;
    for (; index < count; index++) {
        USHORT mcc, mnc;
        if (HCP_EntryNetwork(slot, index, &mcc, &mnc)) {
            // The answer does not say which entry it is for, so the index is remembered here. This
            // works because one name is asked for at a time. The list holds about 60 entries, so
            // the index fits in a byte.
            adapter->Hcp.VisibleNameIndex = (UCHAR)index;
            // A failed send also gives FALSE and ends the chain of name requests; the entries keep
            // the names the scan gave them.
            return (BOOLEAN)(HCP_NasGetPlmnName(adapter, slot, mcc, mnc) != 0);
        }
    }
    return FALSE;
}

static NDIS_STATUS HCP_ScanNetworks(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_READER value)
{
    USHORT count = 0;
    if (!HcpReadU16(value, &count) || count == 0) {
        // An empty scan during a data connection is put down to the connection and reported as
        // busy, which tells the caller that a later try may succeed.
        return HCP_ConnectState(adapter) == 1 ? WWAN_STATUS_BUSY : WWAN_STATUS_PROVIDERS_NOT_FOUND;
    }
    if (HCP_Class(adapter) != HCP_CLASS_GSM) {
        return WWAN_STATUS_READ_FAILURE;
    }
    ULONG stored = 0;
    // Entries beyond the payload's capacity are dropped, so a large count from the device cannot
    // run past the buffer.
    for (ULONG i = 0; i < count && stored < VISIBLE_CAPACITY; i++) {
        USHORT mcc, mnc;
        UCHAR status, length;
        const UCHAR* text;
        char id[8];
        if (!HcpReadU16(value, &mcc) || !HcpReadU16(value, &mnc) || !HcpReadU8(value, &status) ||
            !HcpReadU8(value, &length) || !HcpReadBytes(value, length, &text)) {
            // An item cut off by the end of the TLV ends the list, and the items before it are
            // kept. An entry is taken only after its item was read in full.
            break;
        }
        PWWAN_PROVIDER entry = HCP_Entry(slot, stored++);
        HCP_FormatProviderId(id, sizeof(id), mcc, mnc);
        HCP_PutText(entry->ProviderId, WWAN_PROVIDERID_LEN, id);
        // Bit 0x1 marks the registered network, 0x4 home, 0x10 forbidden and 0x40 preferred, and
        // visible is set for each entry. A status of 0x45 gives visible, registered, home and
        // preferred.
        ULONG state =
            (status & 0x1) ? WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED : WWAN_PROVIDER_STATE_VISIBLE;
        state |= (status & 0x4) ? WWAN_PROVIDER_STATE_HOME : 0;
        state |= (status & 0x10) ? WWAN_PROVIDER_STATE_FORBIDDEN : 0;
        state |= (status & 0x40) ? WWAN_PROVIDER_STATE_PREFERRED : 0;
        entry->ProviderState = state;
        // A name outside 1 to 20 bytes is left out and not cut. The name request that follows the
        // scan may still fill it.
        if (length >= 1 && length <= 20) {
            HCP_AnsiName((PUCHAR)entry->ProviderName, text, length);
        }
    }
    // HCP_ScanRats and HCP_NextVisibleName read the count back from the list header, so it must be
    // stored before they run.
    HCP_SetVisibleCount(slot, stored);
    slot->IndicationPayloadSize = HCP_VisibleSize(stored);
    return NDIS_STATUS_SUCCESS;
}

// Each RAT item gives the data class of the first entry of its network that has none yet.
static void HCP_ScanRats(PMP_REQUEST_SLOT slot, PHCP_READER value)
{
    USHORT count = 0;
    // Works on the entries that HCP_ScanNetworks stored, so the network list has to come before
    // the RAT list in the message.
    ULONG entries = HCP_Visible(slot)->VisibleListHeader.ElementCount;
    if (!HcpReadU16(value, &count)) {
        return;
    }
    for (ULONG i = 0; i < count; i++) {
        USHORT mcc, mnc;
        UCHAR rat;
        char id[8];
        WCHAR wide[WWAN_PROVIDERID_LEN];
        if (!HcpReadU16(value, &mcc) || !HcpReadU16(value, &mnc) || !HcpReadU8(value, &rat)) {
            return;
        }
        // The item's network is put through the same formatting as the entries, so that the ids
        // can be compared as fixed-size text.
        HCP_FormatProviderId(id, sizeof(id), mcc, mnc);
        HCP_PutText(wide, WWAN_PROVIDERID_LEN, id);
        for (ULONG e = 0; e < entries; e++) {
            PWWAN_PROVIDER entry = HCP_Entry(slot, e);
            // A network found on two technologies has two entries with the same id. The test for
            // an empty class hands the items out in order: with RATs 4 and 5 the first entry gets
            // GPRS and EDGE, the second UMTS and HSPA.
            if (RtlCompareMemory(entry->ProviderId, wide, sizeof(wide)) == sizeof(wide) && entry->WwanDataClass == 0) {
                entry->WwanDataClass = rat == 4   ? WWAN_DATA_CLASS_GPRS | WWAN_DATA_CLASS_EDGE
                                       : rat == 5 ? WWAN_DATA_CLASS_UMTS | WWAN_DATA_CLASS_HSDPA | WWAN_DATA_CLASS_HSUPA
                                                  : WWAN_DATA_CLASS_NONE;
                break;
            }
        }
    }
}

UCHAR HCP_NasPerformNetworkScanRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT result = 1, code = 0;
    BOOLEAN ok = (BOOLEAN)(HcpMessageResult(message, &result, &code) && result == 0);
    if (!HCP_SlotServes(slot, OID_WWAN_VISIBLE_PROVIDERS, sizeof(NDIS_WWAN_VISIBLE_PROVIDERS), NDIS_STATUS_FAILURE)) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (!ok) {
        status = HCP_ScanStatus(adapter, WWAN_STATUS_PROVIDERS_NOT_FOUND);
        // The more exact device state has precedence. Only if the general status came back is a
        // device in use during a data connection reported as busy.
        if (status == WWAN_STATUS_PROVIDERS_NOT_FOUND && code == HCP_ERR_DEVICE_IN_USE &&
            HCP_ConnectState(adapter) == 1) {
            status = WWAN_STATUS_BUSY;
        }
    } else {
        ULONG offset = 0;
        UCHAR type;
        HCP_READER value;
        while (HcpMessageNextTlv(message, &offset, &type, &value)) {
            if (type == 0x10) {
                status = HCP_ScanNetworks(adapter, slot, &value);
            } else if (type == 0x11) {
                HCP_ScanRats(slot, &value);
            }
        }
        if (status == NDIS_STATUS_SUCCESS) {
            // Starts the chain: each name answer asks for the next one from
            // HCP_PlmnNameForVisible. If no request can be sent the scan result stands as it is.
            HCP_NextVisibleName(adapter, slot, 0);
        }
    }
    HCP_SetSlotResult(slot, status);
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// One visible network's name, then the next network's request.
static void HCP_PlmnNameForVisible(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    UCHAR name[42];
    if (!HCP_SlotServes(slot, OID_WWAN_VISIBLE_PROVIDERS, sizeof(NDIS_WWAN_VISIBLE_PROVIDERS), NDIS_STATUS_FAILURE)) {
        return;
    }
    if (!HcpMessageSucceeded(message)) {
        // One failed name answer ends the chain and gives the whole query a failure status.
        HCP_SetSlotResult(slot, HCP_ScanStatus(adapter, WWAN_STATUS_PROVIDERS_NOT_FOUND));
        return;
    }
    ULONG index = adapter->Hcp.VisibleNameIndex;
    // The remembered index is checked against the list before an entry is written.
    if (index < HCP_Visible(slot)->VisibleListHeader.ElementCount) {
        PWWAN_PROVIDER entry = HCP_Entry(slot, index);
        ULONG state = entry->ProviderState;
        if (HCP_ParsePlmnName(adapter, message,
                              (BOOLEAN)(state == WWAN_PROVIDER_STATE_HOME || state == WWAN_PROVIDER_STATE_REGISTERED),
                              name)) {
            RtlCopyMemory(entry->ProviderName, name, sizeof(name));
        }
    }
    // Goes on from the next index, also when this answer held no usable name, so one nameless
    // network does not stop the others. After the last entry nothing is sent and the slot can end.
    HCP_NextVisibleName(adapter, slot, index + 1);
    HCP_SetSlotResult(slot, slot->ResultStatus);
}

// ---- visible providers of a CDMA device: the serving system, and the home network when at home

static void HCP_PutVisibleEntry(PMP_REQUEST_SLOT slot, const char* id, ULONG state, const UCHAR* name,
                                const char* ansiName, ULONG dataClass)
{
    // A CDMA device shows a single provider, so entry 0 is always written and the count becomes 1.
    // The name is either 42 bytes of UTF-16 or, when that is NULL, a plain string.
    PWWAN_PROVIDER entry = HCP_Entry(slot, 0);
    HCP_PutText(entry->ProviderId, WWAN_PROVIDERID_LEN, id);
    entry->ProviderState = state;
    if (name != NULL) {
        RtlCopyMemory(entry->ProviderName, name, sizeof(entry->ProviderName));
    } else {
        HCP_PutText(entry->ProviderName, WWAN_PROVIDERNAME_LEN, ansiName);
    }
    entry->WwanDataClass = dataClass;
    HCP_SetVisibleCount(slot, 1);
}

static void HCP_VisibleFromServingSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    USHORT result = 1, code = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (!HcpMessageResult(message, &result, &code) || result != 0) {
        if (code == HCP_ERR_INFORMATION_UNAVAILABLE && HCP_ReadyState(adapter) == MP_READY_READY) {
            // While a retry waits on the slot no result is set. When the tries are used up the
            // query fails, so that it does not hold its slot any longer.
            if (HCP_RetryServingSystem(adapter, slot)) {
                return;
            }
            HCP_SetSlotResult(slot, WWAN_STATUS_FAILURE);
            return;
        }
        HCP_SetSlotResult(slot, HCP_ScanStatus(adapter, WWAN_STATUS_PROVIDERS_NOT_FOUND));
        return;
    }
    HCP_SERVING_SYSTEM ss;
    NDIS_WWAN_REGISTRATION_STATE regRecord;
    PNDIS_WWAN_REGISTRATION_STATE reg = &regRecord;
    HCP_ParseServingSystem(adapter, message, &ss);
    HCP_InitRecord(reg, sizeof(*reg));
    // Called for its effect on the adapter as well: the registration state tested below is the one
    // it has just stored.
    HCP_DeriveRegistration(adapter, &ss, reg);
    if (HCP_Class(adapter) == HCP_CLASS_CDMA) {
        status = HCP_ScanStatus(adapter, NDIS_STATUS_SUCCESS);
        if (status == NDIS_STATUS_SUCCESS && HCP_RegistrationState(adapter) == 1) {
            ULONG available = 0;
            HCP_DataServicesToDataClass(adapter, ss.DataServices, &available);
            BOOLEAN home = (BOOLEAN)((ULONG)reg->RegistrationState.RegisterState == WwanRegisterStateHome);
            HCP_PutVisibleEntry(slot, "00000",
                                home ? WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED
                                     : WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED |
                                           WWAN_PROVIDER_STATE_PREFERRED,
                                NULL, adapter->Hcp.CarrierName, available);
            if (home) {
                // Only the count is taken back; entry 0 keeps its contents.
                // HCP_VisibleFromHomeNetwork reads the data class from it, because the home
                // network answer has none.
                HCP_SetVisibleCount(slot, 0);   // the home network's answer fills it
                HCP_SendRequest(adapter, slot, HCP_SVC_NAS, HCP_NAS_GET_HOME_NETWORK, NULL, 1);
            } else {
                // The payload size is set once the entry is final. At home this is left to the
                // home network answer.
                slot->IndicationPayloadSize = HCP_VisibleSize(1);
            }
        } else if (status == NDIS_STATUS_SUCCESS) {
            status = WWAN_STATUS_PROVIDERS_NOT_FOUND;
        }
    }
    HCP_SetSlotResult(slot, status);
}

static void HCP_VisibleFromHomeNetwork(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    HCP_HOME_NETWORK home;
    NDIS_STATUS status = WWAN_STATUS_PROVIDERS_NOT_FOUND;
    LONG registration = HCP_RegistrationState(adapter);
    // Registration codes 1 and 4 are accepted, while the request was sent only at 1, so a change
    // to 4 in between does not lose the answer.
    if (HcpMessageSucceeded(message) && (registration == 1 || registration == 4)) {
        char id[8];
        HCP_ParseHomeNetwork(message, &home);
        RtlStringCbPrintfA(id, sizeof(id), "%05u", home.SystemId);
        // Saved in HCP_VisibleFromServingSystem and read before the entry is rewritten, so it can
        // be passed back in unchanged.
        ULONG dataClass = HCP_Entry(slot, 0)->WwanDataClass;
        BOOLEAN named = (BOOLEAN)(home.Name[0] != 0 || home.Name[1] != 0);
        HCP_PutVisibleEntry(slot, id,
                            WWAN_PROVIDER_STATE_HOME | WWAN_PROVIDER_STATE_VISIBLE | WWAN_PROVIDER_STATE_REGISTERED,
                            named ? home.Name : NULL, adapter->Hcp.CarrierName, dataClass);
        slot->IndicationPayloadSize = HCP_VisibleSize(1);
        status = NDIS_STATUS_SUCCESS;
    }
    // The device state has the last word here too: with the radio off or the device not ready, the
    // status may replace the success set above.
    HCP_SetSlotResult(slot, HCP_ScanStatus(adapter, status));
}
