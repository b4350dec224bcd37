// Decoding of the USB CDC notifications that arrive on a communication interface's interrupt pipe. Pure
// functions over the received bytes: both drivers' interrupt threads and the fuzz target use them.
#pragma once

#include <wdm.h>

#define HVUSB_CDC_HEADER_BYTES          8
#define HVUSB_CDC_SERIAL_STATE_BYTES    10      // header + 16-bit bitmap
#define HVUSB_CDC_SPEED_CHANGE_BYTES    16      // header + two 32-bit bit rates

#define HVUSB_CDC_NETWORK_CONNECTION    0x00
#define HVUSB_CDC_RESPONSE_AVAILABLE    0x01
#define HVUSB_CDC_SERIAL_STATE          0x20
#define HVUSB_CDC_SPEED_CHANGE          0x2A

typedef enum _HVUSB_NOTIFY_KIND {
    HvusbNotifyIgnored = 0,         // unknown code, or too short for what its code carries
    HvusbNotifyNetworkConnection,
    HvusbNotifyResponseAvailable,
    HvusbNotifySerialState,
    HvusbNotifySpeedChange,
} HVUSB_NOTIFY_KIND;

typedef struct _HVUSB_CDC_NOTIFICATION {
    HVUSB_NOTIFY_KIND Kind;
    UCHAR RequestType;
    UCHAR Code;
    USHORT Value;
    USHORT Index;                   // the interface
    USHORT Length;                  // wLength as the device sent it
    USHORT SerialState;             // SERIAL_STATE bitmap
    ULONG DownlinkRate;             // CONNECTION_SPEED_CHANGE
    ULONG UplinkRate;
} HVUSB_CDC_NOTIFICATION, *PHVUSB_CDC_NOTIFICATION;

// Decodes the Transferred bytes at Buffer (never more than BufferSize are read). Data fields are decoded
// only when the transfer carried them; a shorter notification is HvusbNotifyIgnored, never decoded from
// bytes an earlier one left in the buffer. Any IRQL.
HVUSB_NOTIFY_KIND HVUSB_DecodeNotification(const UCHAR* Buffer, ULONG Transferred, ULONG BufferSize,
                                           PHVUSB_CDC_NOTIFICATION Notification);

// Serial line bits (SERIAL_EV_RLSD, DSR, BREAK, RING) of a SERIAL_STATE bitmap; framing and parity bits and
// bits 6 and up give none.
USHORT HVUSB_SerialStateLineBits(USHORT Bitmap);
