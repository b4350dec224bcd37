// The GSM device's default profile behind OID_WWAN_PROVISIONED_CONTEXTS: Modify Profile writes it, Get Default
// Settings reads it. Worker thread, PASSIVE_LEVEL. The profile's user name and password are never traced (the
// frame dumps hide both messages).
#include "hcp_mbb.h"

// Caps the text taken from a received TLV. Buffers handed to HCP_ProfileText need one byte more,
// 256, for the terminator.
#define HCP_PROFILE_TEXT_MAX 255
#define HCP_PROFILE_TYPE_3GPP 0
#define HCP_PROFILE_INDEX_DEFAULT 1

static const char kAlwaysReportedProfile[] = "profile1";

// ---- builders

USHORT HCP_WdsDefaultSettingsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    // The append is evaluated first, so the 16-bit value at byte 2 of the message is read only
    // once the TLV is in place.
    return HcpAppendTlvU8(message, 0x01, HCP_PROFILE_TYPE_3GPP) ? HcpReadU16((const UCHAR*)message + 2)
                                                                 : HCP_TLV_OVERFLOW;
}

// A text TLV that is always present, empty when the request's field is.
static BOOLEAN HCP_AppendProfileText(PHCP_MESSAGE_HEADER message, UCHAR type, const WCHAR* field, ULONG units)
{
    // HCP_RequestText is not told the buffer's size, so no caller may pass more units than
    // WWAN_USERNAME_LEN.
    char text[WWAN_USERNAME_LEN + 1];
    ULONG length = 0;
    BOOLEAN ok = HCP_RequestText(field, units, text, &length) && HcpAppendTlv(message, type, text, (USHORT)length);
    // The outcome is held in ok so that this wipe also runs after a failed conversion or append;
    // the text may be a password.
    RtlSecureZeroMemory(text, sizeof(text));
    return ok;
}

// PAP and CHAP go out under their own enum numbers, 1 and 2. Any other protocol, MS-CHAPv2
// included, becomes 0.
static UCHAR HCP_ProfileAuthentication(ULONG authType)
{
    return authType == WwanAuthProtocolPap || authType == WwanAuthProtocolChap ? (UCHAR)authType : 0;   // else none
}

USHORT HCP_WdsModifyProfileTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    const UCHAR identifier[2] = {HCP_PROFILE_TYPE_3GPP, HCP_PROFILE_INDEX_DEFAULT};
    // The size check has to precede the cast below, because the context's fields are read straight
    // from the copied request.
    if (slot == NULL || !slot->IsSet || slot->BufferCopyLength < sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT)) {
        return HCP_TLV_OVERFLOW;
    }
    const WWAN_SET_CONTEXT* context = &((const NDIS_WWAN_SET_PROVISIONED_CONTEXT*)slot->BufferCopy)->ProvisionedContext;
    // The chain stops at the first append that fails. The message then holds only part of the
    // profile, which the overflow result tells the caller.
    if (!HcpAppendTlv(message, 0x01, identifier, sizeof(identifier)) ||
        !HcpAppendTlvU8(message, 0x1D, HCP_ProfileAuthentication(HCP_PROVISIONED_FIELD(slot, AuthType))) ||
        !HCP_AppendProfileText(message, 0x1B, context->UserName, WWAN_USERNAME_LEN) ||
        !HCP_AppendProfileText(message, 0x1C, context->Password, WWAN_PASSWORD_LEN) ||
        !HCP_AppendProfileText(message, 0x14, context->AccessString, WWAN_ACCESSSTRING_LEN) ||
        !HCP_AppendProfileText(message, 0x10, context->ProviderId, WWAN_PROVIDERID_LEN)) {
        return HCP_TLV_OVERFLOW;
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

// ---- answers

UCHAR HCP_WdsModifyProfileRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    // The slot check decides only whether a request gets a status; the handler's own result
    // follows the modem's answer either way.
    if (HCP_SlotServes(slot, OID_WWAN_PROVISIONED_CONTEXTS, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS),
                       NDIS_STATUS_FAILURE)) {
        HCP_SetSlotResult(slot, ok ? NDIS_STATUS_SUCCESS : WWAN_STATUS_WRITE_FAILURE);
    }
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}

// The TLV's text, at most 255 bytes, terminated.
static void HCP_ProfileText(PHCP_READER value, char* text)
{
    ULONG length = HcpReaderRemaining(value);
    const UCHAR* bytes = NULL;
    // A longer value is cut, not refused: of 300 bytes the first 255 are kept.
    if (length > HCP_PROFILE_TEXT_MAX) {
        length = HCP_PROFILE_TEXT_MAX;
    }
    // A failed read yields an empty string, so the caller has a terminated text in every case.
    if (!HcpReadBytes(value, length, &bytes)) {
        length = 0;
    }
    if (length > 0) {
        RtlCopyMemory(text, bytes, length);
    }
    text[length] = 0;
}

typedef struct _HCP_PROFILE_FIELD {
    UCHAR Type;
    ULONG Offset;   // in the WWAN_CONTEXT element
    ULONG Units;
} HCP_PROFILE_FIELD;

// Types 0x10 and 0x1D are absent because the first goes to the name buffer and the second is a
// number. A type found nowhere is ignored.
static const HCP_PROFILE_FIELD gProfileFields[] = {
    {0x14, offsetof(WWAN_CONTEXT, AccessString), WWAN_ACCESSSTRING_LEN},
    {0x1B, offsetof(WWAN_CONTEXT, UserName), WWAN_USERNAME_LEN},
    {0x1C, offsetof(WWAN_CONTEXT, Password), WWAN_PASSWORD_LEN},
};

// One TLV of the default settings into the element; the profile name is kept in `name`.
static void HCP_StoreProfileTlv(PWWAN_CONTEXT element, UCHAR type, PHCP_READER value, char* name)
{
    char text[HCP_PROFILE_TEXT_MAX + 1];
    UCHAR auth = 0;
    if (type == 0x10) {
        HCP_ProfileText(value, name);
    } else if (type == 0x1D) {
        // The value must be exactly one byte from 0 to 2. Otherwise AuthType keeps the zero the
        // caller cleared it to.
        if (HcpReaderRemaining(value) == 1 && HcpReadU8(value, &auth) && auth <= 2) {
            element->AuthType = (WWAN_AUTH_PROTOCOL)auth;
        }
    } else {
        for (ULONG i = 0; i < RTL_NUMBER_OF(gProfileFields); i++) {
            if (gProfileFields[i].Type == type) {
                HCP_ProfileText(value, text);
                HCP_PutText((PUCHAR)element + gProfileFields[i].Offset, gProfileFields[i].Units, text);
                RtlSecureZeroMemory(text, sizeof(text));
            }
        }
    }
}

// A profile named after an operator is the subscriber's only when the IMSI carries that operator's code.
static BOOLEAN HCP_ProfileIsSubscribers(PMP_ADAPTER adapter, const char* name)
{
    // HCP_WdsModifyProfileTlvs writes the provider id as the profile name, which is why it can be
    // sought in the IMSI. Name 00101 matches IMSI 001010123456789, while 00102 does not. An empty
    // name, the fixed name or an unknown IMSI lets the profile through.
    const char* imsi = HCP_IdentityString(adapter, HCP_ID_IMSI);
    return (BOOLEAN)(name[0] == 0 || strcmp(name, kAlwaysReportedProfile) == 0 || imsi == NULL ||
                     strstr(imsi, name) != NULL);
}

UCHAR HCP_WdsGetDefaultSettingsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    // Starts empty, so an answer without a name TLV counts as the subscriber's profile.
    char name[HCP_PROFILE_TEXT_MAX + 1] = {0};
    PWWAN_CONTEXT element;
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;
    if (!HCP_SlotServes(slot, OID_WWAN_PROVISIONED_CONTEXTS, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS),
                        NDIS_STATUS_FAILURE)) {
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (!ok) {
        HCP_SetSlotResult(slot, WWAN_STATUS_READ_FAILURE);
        return HCP_HANDLER_ERROR;
    }
    PNDIS_WWAN_PROVISIONED_CONTEXTS list = (PNDIS_WWAN_PROVISIONED_CONTEXTS)HCP_Payload(slot);
    element = (PWWAN_CONTEXT)(list + 1);
    // Fields whose TLV is missing from the answer must read as empty or zero.
    RtlZeroMemory(element, sizeof(*element));
    // All TLVs are stored before the ownership test, since the name may arrive after the
    // credentials.
    while (HcpMessageNextTlv(message, &offset, &type, &value)) {
        HCP_StoreProfileTlv(element, type, &value, name);
    }
    if (HCP_ProfileIsSubscribers(adapter, name)) {
        element->ContextId = 1;
        element->ContextType = WwanContextTypeInternet;
        list->ContextListHeader.ElementCount = 1;
        slot->IndicationPayloadSize = sizeof(*list) + sizeof(*element);
    } else {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "default profile of another operator not reported");
        // Credentials of the rejected profile are already in the payload, so they are wiped. The
        // element count and payload size stay untouched, and the request still completes with
        // success.
        RtlSecureZeroMemory(element, sizeof(*element));
    }
    HCP_SetSlotResult(slot, NDIS_STATUS_SUCCESS);
    return HCP_HANDLER_OK;
}
