// Trace helpers of the network driver: the gate, OID names and the one hex-dump routine.
#include <stdarg.h>

#include "mp_adapter.h"
#include "oids.h"

// Sends the driver's trace text to KeloTrace through one gate, with each line first formatted into
// a fixed stack buffer and then prefixed with the adapter or device name. Hex dumps take the same
// route, one line of up to 16 bytes at a time. Dumps of HCP frames first pass a check on service
// and message id, which cuts the dump to the headers when the content may be secret. The OID table
// only supplies readable names for trace messages and plays no part in the gate.
#define MP_TRACE_LINE 192

// DebugMask holds two things: the low four bits are the highest level let through, the remaining
// bits select categories. With 0x13, levels 0 to 3 pass, but only for flag 0x10. A mask of 0, like
// a missing adapter, silences everything.
BOOLEAN MPTraces(PMP_ADAPTER adapter, ULONG flag, ULONG level)
{
    if (adapter == NULL || adapter->DebugMask == 0) {
        return FALSE;
    }
    if (level > (adapter->DebugMask & 0xF) || !KeloTraceEnabled(level)) {
        return FALSE;
    }
    // With no category bit set, every category passes: mask 0x3 admits levels 0 to 3 for all
    // flags.
    return (BOOLEAN)((adapter->DebugMask & ~0xFu) == 0 || (adapter->DebugMask & flag) != 0);
}

// Driver-wide traces (no adapter) always go to the sink at their level; adapter traces pass the gate.
void MPTrace(PMP_ADAPTER adapter, ULONG flag, ULONG level, const char* format, ...)
{
    char line[MP_TRACE_LINE];
    va_list args;

    // The gate runs before formatting, so a suppressed trace costs no string work.
    if (adapter != NULL ? !MPTraces(adapter, flag, level) : !KeloTraceEnabled(level)) {
        return;
    }
    va_start(args, format);
    // Longer text is cut to 191 characters plus the terminator; the result is not checked because
    // a shortened trace is still useful.
    RtlStringCbVPrintfA(line, sizeof(line), format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so a percent sign inside it is
    // not interpreted again.
    KeloTrace(level, flag, "%s: %s", adapter != NULL ? adapter->Name : gHvusbDriver.DeviceName, line);
}

typedef struct _MP_OID_NAME {
    NDIS_OID Oid;
    const char* Name;
} MP_OID_NAME;

// The # operator takes the argument before macro expansion, so the row holds the numeric value
// beside the constant's own spelling.
#define MP_OID_ROW(o) {o, #o}
// The lookup scans from the top, so the order is free; if two names shared a value, the first
// would be reported.
static const MP_OID_NAME gOidNames[] = {
    MP_OID_ROW(OID_GEN_SUPPORTED_LIST), MP_OID_ROW(OID_GEN_HARDWARE_STATUS), MP_OID_ROW(OID_GEN_MEDIA_SUPPORTED),
    MP_OID_ROW(OID_GEN_MEDIA_IN_USE), MP_OID_ROW(OID_GEN_MAXIMUM_LOOKAHEAD), MP_OID_ROW(OID_GEN_MAXIMUM_FRAME_SIZE),
    MP_OID_ROW(OID_GEN_LINK_SPEED), MP_OID_ROW(OID_GEN_TRANSMIT_BUFFER_SPACE),
    MP_OID_ROW(OID_GEN_RECEIVE_BUFFER_SPACE), MP_OID_ROW(OID_GEN_TRANSMIT_BLOCK_SIZE),
    MP_OID_ROW(OID_GEN_RECEIVE_BLOCK_SIZE), MP_OID_ROW(OID_GEN_VENDOR_ID), MP_OID_ROW(OID_GEN_VENDOR_DESCRIPTION),
    MP_OID_ROW(OID_GEN_CURRENT_PACKET_FILTER), MP_OID_ROW(OID_GEN_CURRENT_LOOKAHEAD),
    MP_OID_ROW(OID_GEN_DRIVER_VERSION), MP_OID_ROW(OID_GEN_MAXIMUM_TOTAL_SIZE), MP_OID_ROW(OID_GEN_PROTOCOL_OPTIONS),
    MP_OID_ROW(OID_GEN_MAC_OPTIONS), MP_OID_ROW(OID_GEN_MEDIA_CONNECT_STATUS),
    MP_OID_ROW(OID_GEN_MAXIMUM_SEND_PACKETS), MP_OID_ROW(OID_GEN_VENDOR_DRIVER_VERSION),
    MP_OID_ROW(OID_GEN_SUPPORTED_GUIDS), MP_OID_ROW(OID_GEN_NETWORK_LAYER_ADDRESSES),
    MP_OID_ROW(OID_GEN_TRANSPORT_HEADER_OFFSET), MP_OID_ROW(OID_GEN_MEDIA_CAPABILITIES),
    MP_OID_ROW(OID_GEN_PHYSICAL_MEDIUM), MP_OID_ROW(OID_GEN_MAXIMUM_LINK_SPEED), MP_OID_ROW(OID_GEN_LINK_STATE),
    MP_OID_ROW(OID_GEN_LINK_PARAMETERS), MP_OID_ROW(OID_GEN_INTERRUPT_MODERATION), MP_OID_ROW(OID_GEN_VLAN_ID),
    MP_OID_ROW(OID_GEN_XMIT_OK), MP_OID_ROW(OID_GEN_RCV_OK), MP_OID_ROW(OID_GEN_XMIT_ERROR),
    MP_OID_ROW(OID_GEN_RCV_ERROR), MP_OID_ROW(OID_GEN_RCV_NO_BUFFER), MP_OID_ROW(OID_GEN_STATISTICS),
    MP_OID_ROW(OID_GEN_DIRECTED_BYTES_XMIT), MP_OID_ROW(OID_GEN_DIRECTED_FRAMES_XMIT),
    MP_OID_ROW(OID_GEN_MULTICAST_BYTES_XMIT), MP_OID_ROW(OID_GEN_MULTICAST_FRAMES_XMIT),
    MP_OID_ROW(OID_GEN_BROADCAST_BYTES_XMIT), MP_OID_ROW(OID_GEN_BROADCAST_FRAMES_XMIT),
    MP_OID_ROW(OID_GEN_DIRECTED_BYTES_RCV), MP_OID_ROW(OID_GEN_DIRECTED_FRAMES_RCV),
    MP_OID_ROW(OID_GEN_MULTICAST_BYTES_RCV), MP_OID_ROW(OID_GEN_MULTICAST_FRAMES_RCV),
    MP_OID_ROW(OID_GEN_BROADCAST_BYTES_RCV), MP_OID_ROW(OID_GEN_BROADCAST_FRAMES_RCV),
    MP_OID_ROW(OID_GEN_RCV_CRC_ERROR), MP_OID_ROW(OID_GEN_TRANSMIT_QUEUE_LENGTH),
    MP_OID_ROW(OID_802_3_PERMANENT_ADDRESS), MP_OID_ROW(OID_802_3_CURRENT_ADDRESS),
    MP_OID_ROW(OID_802_3_MULTICAST_LIST), MP_OID_ROW(OID_802_3_MAXIMUM_LIST_SIZE), MP_OID_ROW(OID_802_3_MAC_OPTIONS),
    MP_OID_ROW(OID_802_3_RCV_ERROR_ALIGNMENT), MP_OID_ROW(OID_802_3_XMIT_ONE_COLLISION),
    MP_OID_ROW(OID_802_3_XMIT_MORE_COLLISIONS), MP_OID_ROW(OID_802_3_XMIT_DEFERRED),
    MP_OID_ROW(OID_802_3_XMIT_MAX_COLLISIONS), MP_OID_ROW(OID_802_3_RCV_OVERRUN),
    MP_OID_ROW(OID_802_3_XMIT_UNDERRUN), MP_OID_ROW(OID_802_3_XMIT_HEARTBEAT_FAILURE),
    MP_OID_ROW(OID_802_3_XMIT_TIMES_CRS_LOST), MP_OID_ROW(OID_802_3_XMIT_LATE_COLLISIONS),
    MP_OID_ROW(OID_PNP_CAPABILITIES), MP_OID_ROW(OID_PNP_SET_POWER), MP_OID_ROW(OID_PNP_QUERY_POWER),
    MP_OID_ROW(OID_PNP_ADD_WAKE_UP_PATTERN), MP_OID_ROW(OID_PNP_REMOVE_WAKE_UP_PATTERN),
    MP_OID_ROW(OID_PNP_ENABLE_WAKE_UP), MP_OID_ROW(OID_WWAN_DRIVER_CAPS), MP_OID_ROW(OID_WWAN_DEVICE_CAPS),
    MP_OID_ROW(OID_WWAN_READY_INFO), MP_OID_ROW(OID_WWAN_RADIO_STATE), MP_OID_ROW(OID_WWAN_PIN),
    MP_OID_ROW(OID_WWAN_PIN_LIST), MP_OID_ROW(OID_WWAN_HOME_PROVIDER), MP_OID_ROW(OID_WWAN_PREFERRED_PROVIDERS),
    MP_OID_ROW(OID_WWAN_VISIBLE_PROVIDERS), MP_OID_ROW(OID_WWAN_REGISTER_STATE), MP_OID_ROW(OID_WWAN_PACKET_SERVICE),
    MP_OID_ROW(OID_WWAN_SIGNAL_STATE), MP_OID_ROW(OID_WWAN_CONNECT), MP_OID_ROW(OID_WWAN_PROVISIONED_CONTEXTS),
    MP_OID_ROW(OID_WWAN_SERVICE_ACTIVATION), MP_OID_ROW(OID_WWAN_SMS_CONFIGURATION), MP_OID_ROW(OID_WWAN_SMS_READ),
    MP_OID_ROW(OID_WWAN_SMS_SEND), MP_OID_ROW(OID_WWAN_SMS_DELETE), MP_OID_ROW(OID_WWAN_SMS_STATUS),
    MP_OID_ROW(OID_WWAN_VENDOR_SPECIFIC), MP_OID_ROW(OID_KELO_DEVICE_INFO),
};

// Returns a string literal in every case, never NULL, so callers can pass it straight to %s and
// must not free it.
const char* MPOidName(NDIS_OID oid)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gOidNames); i++) {
        if (gOidNames[i].Oid == oid) {
            return gOidNames[i].Name;
        }
    }
    return "<** UNKNOWN OID **>";
}

// The space, 0x20, also becomes a dot, which keeps blanks visible in the text column.
static char MPPrintable(UCHAR c) { return (c > 0x20 && c < 0x7F) ? (char)c : '.'; }

// Formats one dump line of up to 16 bytes into `line` (bounded by its size).
static void MPFormatDumpLine(char* line, SIZE_T size, const UCHAR* bytes, ULONG offset, ULONG count)
{
    // Sixteen characters and the terminator, so count must not exceed 16; MPDumpBuffer keeps to
    // that.
    char text[17];
    SIZE_T used = 0;

    RtlStringCbPrintfA(line, size, "  %04u:  ", offset);
    for (ULONG i = 0; i < 16; i++) {
        // Measured again on each pass because every print appends at the current end of the line.
        used = strlen(line);
        if (i < count) {
            // The eighth byte is followed by two extra blanks, which split the row into two
            // halves.
            RtlStringCbPrintfA(line + used, size - used, i == 7 ? "%02X   " : "%02X ", bytes[i]);
            text[i] = MPPrintable(bytes[i]);
        } else {
            // The blanks match the width of a printed byte, 5 after the eighth column and 3
            // elsewhere, so a short last line keeps its text column aligned. A line with a
            // four-digit offset comes to 81 characters, well within the buffer.
            RtlStringCbPrintfA(line + used, size - used, i == 7 ? "     " : "   ");
        }
    }
    text[count] = '\0';
    used = strlen(line);
    RtlStringCbPrintfA(line + used, size - used, " %c  %s\r\n", '|', text);
}

// Traces one line at a time into a fixed line buffer, so no length of the buffer can overrun the text.
void MPDumpBuffer(const void* buffer, ULONG show, ULONG total, const char* label, PMP_ADAPTER adapter,
                  ULONG flag, ULONG level)
{
    char line[MP_TRACE_LINE];
    const UCHAR* bytes = (const UCHAR*)buffer;
    // show may be larger than total; the smaller one wins, so callers need not clamp it.
    ULONG shown = show < total ? show : total;

    if (!MPTraces(adapter, flag, level)) {
        return;
    }
    // A NULL buffer still produces the heading and closing lines, with 0 bytes shown.
    if (bytes == NULL) {
        shown = 0;
    }
    RtlStringCbPrintfA(line, sizeof(line), "\r\n\t   --- <%s> DATA %u/%u BYTES ---\r\n", label, shown, total);
    KeloTrace(level, flag, "%s: %s", adapter->Name, line);
    for (ULONG offset = 0; offset < shown; offset += 16) {
        // Twenty bytes give two lines: 16 at offset 0 and 4 at offset 16.
        ULONG count = shown - offset < 16 ? shown - offset : 16;
        MPFormatDumpLine(line, sizeof(line), bytes + offset, offset, count);
        // Adds a blank line after each 64 bytes, first after the line at offset 48.
        if ((offset / 16) % 4 == 3) {
            RtlStringCbCatA(line, sizeof(line), "\r\n");
        }
        KeloTrace(level, flag, "%s: %s", adapter->Name, line);
    }
    RtlStringCbPrintfA(line, sizeof(line), "\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", label, shown, total);
    KeloTrace(level, flag, "%s: %s", adapter->Name, line);
}

// PIN, PUK and control-key texts travel in the TLVs of these device-management messages.
typedef struct _MP_SECRET_MESSAGE {
    UCHAR Service;
    USHORT MessageId;
} MP_SECRET_MESSAGE;

// Messages whose TLVs carry PINs, keys, user names or passwords (requests or answers).
static const MP_SECRET_MESSAGE gSecretMessages[] = {
    {HCP_SVC_DMS, 0x27}, {HCP_SVC_DMS, 0x28}, {HCP_SVC_DMS, 0x29}, {HCP_SVC_DMS, 0x2A},
    {HCP_SVC_DMS, 0x41}, {HCP_SVC_DMS, 0x42}, {HCP_SVC_WDS, 0x20}, {HCP_SVC_WDS, 0x28},
    {HCP_SVC_WDS, 0x2C},
};

// Decides from the service byte at index 4 and the message id alone; the TLVs are not parsed. A
// new message with secret content must be added to the table, or its frames are dumped in full.
BOOLEAN MPHcpFrameCarriesSecret(const UCHAR* frame, ULONG length)
{
    // The id is a two-byte read at this offset, so a frame that ends earlier has none to compare.
    if (frame == NULL || length < HCP_SERVICE_MESSAGE_OFFSET + 2) {
        return FALSE;
    }
    // This shortcut repeats the services used in the table: a row for a third service has no
    // effect until that service is admitted here too.
    if (frame[4] != HCP_SVC_DMS && frame[4] != HCP_SVC_WDS) {
        return FALSE;
    }
    // A compound frame may carry a secret in any of its messages: never dump its TLVs.
    if ((frame[HCP_MUX_HEADER_SIZE] & HCP_SVC_FLAG_COMPOUND) != 0) {
        return TRUE;
    }
    USHORT id = HcpReadU16(frame + HCP_SERVICE_MESSAGE_OFFSET);
    for (ULONG i = 0; i < RTL_NUMBER_OF(gSecretMessages); i++) {
        // Both fields must match, since ids are numbered per service: 0x27 is listed for
        // HCP_SVC_DMS but not for HCP_SVC_WDS.
        if (gSecretMessages[i].Service == frame[4] && gSecretMessages[i].MessageId == id) {
            return TRUE;
        }
    }
    return FALSE;
}

// Frames should be traced through here and not through MPDumpBuffer directly, which does not look
// at the content.
void MPDumpHcpFrame(const void* frame, ULONG length, const char* label, PMP_ADAPTER adapter, ULONG flag,
                    ULONG level)
{
    ULONG show = length;
    if (MPHcpFrameCarriesSecret((const UCHAR*)frame, length)) {
        // Keeps the headers up to the start of the TLVs, enough to identify the message. The full
        // length still goes along as total, so the heading shows how much was held back.
        show = HCP_SERVICE_MESSAGE_OFFSET + HCP_MESSAGE_HEADER_SIZE;
    }
    MPDumpBuffer(frame, show, length, label, adapter, flag, level);
}
