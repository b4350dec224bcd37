// CDC notification decoding for the interrupt threads: the header, SERIAL_STATE and CONNECTION_SPEED_CHANGE.
#include "cdcnotify.h"

// Turns the bytes of an interrupt transfer into a notification record, and a SERIAL_STATE bitmap
// into serial event bits. The decoder clamps the length, reads the header, then matches code and
// length against a table of these rows; the kind found decides which data fields are read. Neither
// function keeps state between calls.
typedef struct _HVUSB_NOTIFY_ROW {
    UCHAR Code;
    HVUSB_NOTIFY_KIND Kind;
    // Must cover the highest offset the decoder reads for Kind, as no later length check is made.
    ULONG MinimumBytes;
} HVUSB_NOTIFY_ROW;

static const HVUSB_NOTIFY_ROW kNotifications[] = {
    { HVUSB_CDC_NETWORK_CONNECTION, HvusbNotifyNetworkConnection, HVUSB_CDC_HEADER_BYTES },
    { HVUSB_CDC_RESPONSE_AVAILABLE, HvusbNotifyResponseAvailable, HVUSB_CDC_HEADER_BYTES },
    { HVUSB_CDC_SERIAL_STATE, HvusbNotifySerialState, HVUSB_CDC_SERIAL_STATE_BYTES },
    { HVUSB_CDC_SPEED_CHANGE, HvusbNotifySpeedChange, HVUSB_CDC_SPEED_CHANGE_BYTES },
};

typedef struct _HVUSB_LINE_BIT_ROW {
    USHORT CdcBit;
    USHORT SerialBit;
} HVUSB_LINE_BIT_ROW;

static const HVUSB_LINE_BIT_ROW kLineBits[] = {
    { 0x0001, 0x0020 },     // bRxCarrier (DCD) -> SERIAL_EV_RLSD
    { 0x0002, 0x0010 },     // bTxCarrier (DSR) -> SERIAL_EV_DSR
    { 0x0004, 0x0040 },     // bBreak -> SERIAL_EV_BREAK
    { 0x0008, 0x0100 },     // bRingSignal -> SERIAL_EV_RING
};

static USHORT HVUSB_U16(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

static ULONG HVUSB_U32(const UCHAR* Bytes)
{
    // Widened before shifting, since a promoted UCHAR is a signed int. Bytes 00 C2 01 00 give
    // 0x0001C200, 115200.
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

HVUSB_NOTIFY_KIND HVUSB_DecodeNotification(const UCHAR* Buffer, ULONG Transferred, ULONG BufferSize,
                                           PHVUSB_CDC_NOTIFICATION Notification)
{
    const ULONG length = Transferred < BufferSize ? Transferred : BufferSize;
    HVUSB_NOTIFY_KIND kind = HvusbNotifyIgnored;

    // Cleared first, so the early exit leaves zeros instead of the caller's old values.
    RtlZeroMemory(Notification, sizeof(*Notification));
    if (Buffer == NULL || length < HVUSB_CDC_HEADER_BYTES) {
        goto Exit;
    }
    Notification->RequestType = Buffer[0];
    Notification->Code = Buffer[1];
    Notification->Value = HVUSB_U16(Buffer + 2);
    Notification->Index = HVUSB_U16(Buffer + 4);
    Notification->Length = HVUSB_U16(Buffer + 6);
    for (const HVUSB_NOTIFY_ROW& row : kNotifications) {
        // Tests the received length, not wLength: a 9-byte SERIAL_STATE misses its minimum of 10
        // and stays ignored, with its header fields still filled in.
        if (row.Code == Buffer[1] && length >= row.MinimumBytes) {
            kind = row.Kind;
        }
    }
    if (kind == HvusbNotifySerialState) {
        Notification->SerialState = HVUSB_U16(Buffer + 8);
    } else if (kind == HvusbNotifySpeedChange) {
        Notification->DownlinkRate = HVUSB_U32(Buffer + 8);
        Notification->UplinkRate = HVUSB_U32(Buffer + 12);
    }

Exit:
    Notification->Kind = kind;
    return kind;
}

USHORT HVUSB_SerialStateLineBits(USHORT Bitmap)
{
    USHORT bits = 0;

    for (const HVUSB_LINE_BIT_ROW& row : kLineBits) {
        // Matches accumulate: 0x0003 gives 0x0020 | 0x0010 = 0x0030.
        if (Bitmap & row.CdcBit) {
            bits |= row.SerialBit;
        }
    }
    return bits;
}
