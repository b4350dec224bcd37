// Serial control codes, serial settings records and the serial driver's private control codes and interface
// classes, declared here from what the driver serves.
#pragma once

#include <wdm.h>

// Standard serial control codes (FILE_DEVICE_SERIAL_PORT, METHOD_BUFFERED).
#define IOCTL_SERIAL_SET_BAUD_RATE      0x1B0004
// A code packs the device type into the upper 16 bits and the function number, shifted left by 2,
// into the lower ones; the two method bits are 0. Here 0x1B is the device type and 0x0008 / 4
// gives function 2.
#define IOCTL_SERIAL_SET_QUEUE_SIZE     0x1B0008
#define IOCTL_SERIAL_SET_LINE_CONTROL   0x1B000C
#define IOCTL_SERIAL_SET_BREAK_ON       0x1B0010
#define IOCTL_SERIAL_SET_BREAK_OFF      0x1B0014
#define IOCTL_SERIAL_IMMEDIATE_CHAR     0x1B0018
#define IOCTL_SERIAL_SET_TIMEOUTS       0x1B001C
#define IOCTL_SERIAL_GET_TIMEOUTS       0x1B0020
#define IOCTL_SERIAL_SET_DTR            0x1B0024
#define IOCTL_SERIAL_CLR_DTR            0x1B0028
#define IOCTL_SERIAL_RESET_DEVICE       0x1B002C
#define IOCTL_SERIAL_SET_RTS            0x1B0030
#define IOCTL_SERIAL_CLR_RTS            0x1B0034
#define IOCTL_SERIAL_SET_XOFF           0x1B0038
#define IOCTL_SERIAL_SET_XON            0x1B003C
#define IOCTL_SERIAL_GET_WAIT_MASK      0x1B0040
#define IOCTL_SERIAL_SET_WAIT_MASK      0x1B0044
#define IOCTL_SERIAL_WAIT_ON_MASK       0x1B0048
#define IOCTL_SERIAL_PURGE              0x1B004C
#define IOCTL_SERIAL_GET_BAUD_RATE      0x1B0050
#define IOCTL_SERIAL_GET_LINE_CONTROL   0x1B0054
#define IOCTL_SERIAL_GET_CHARS          0x1B0058
#define IOCTL_SERIAL_SET_CHARS          0x1B005C
#define IOCTL_SERIAL_GET_HANDFLOW       0x1B0060
#define IOCTL_SERIAL_SET_HANDFLOW       0x1B0064
#define IOCTL_SERIAL_GET_MODEMSTATUS    0x1B0068
#define IOCTL_SERIAL_GET_COMMSTATUS     0x1B006C
#define IOCTL_SERIAL_XOFF_COUNTER       0x1B0070
#define IOCTL_SERIAL_GET_PROPERTIES     0x1B0074
#define IOCTL_SERIAL_GET_DTRRTS         0x1B0078
#define IOCTL_SERIAL_LSRMST_INSERT      0x1B007C
// The numbering jumps here from function 31 (0x7C / 4) to 35 (0x8C / 4), so a table indexed by
// function number needs room for the gap.
#define IOCTL_SERIAL_GET_STATS          0x1B008C
#define IOCTL_SERIAL_CLEAR_STATS        0x1B0090
#define IOCTL_WIN2K_DUN                 0x1B3E80

// Internal serial control codes.
#define IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE        0x1B0004
// Same value as IOCTL_SERIAL_SET_QUEUE_SIZE; the next two also repeat standard codes. Only the
// major function (internal or ordinary device control) tells them apart, so one switch can't serve
// both sets.
#define IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE    0x1B0008
#define IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS      0x1B000C
#define IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS    0x1B0010

// Private control codes of the serial driver.
#define IOCTL_HVRNSER_WAIT_NOTIFY       0x222004
#define IOCTL_HVUSB_SYSTEM_POWER        0x222050
#define IOCTL_HVUSB_DEVICE_POWER        0x222054
#define IOCTL_HVUSB_HVDEV_NOTIFY        0x222058
#define IOCTL_HVRNSER_DRIVER_ID         0x223414
#define IOCTL_HVSER_GET_SERVICE_KEY     0x223418

// Values written into the notify request.
#define HVSER_NOTIFY_DEVICE_GONE        1
#define HVSER_NOTIFY_ALREADY_PENDING    2

#define SERIAL_DTR_STATE                0x00000001
#define SERIAL_RTS_STATE                0x00000002
// Numerically equal to SERIAL_RTS_STATE, but a bit of another word: test it only against
// ControlHandShake.
#define SERIAL_DTR_HANDSHAKE            0x00000002  // SERIAL_HANDFLOW.ControlHandShake
// One half of the two-bit RTS field 0xC0: a test of this bit alone also matches transmit toggle,
// which sets both.
#define SERIAL_RTS_HANDSHAKE            0x00000080  // SERIAL_HANDFLOW.FlowReplace

typedef struct _SERIAL_BAUD_RATE {
    ULONG BaudRate;
} SERIAL_BAUD_RATE, *PSERIAL_BAUD_RATE;

typedef struct _SERIAL_LINE_CONTROL {
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLength;
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;

typedef struct _SERIAL_TIMEOUTS {
    // Milliseconds between two received bytes, not before the first. MAXULONG with a zero
    // multiplier and constant asks a read to return at once with what is there.
    ULONG ReadIntervalTimeout;
    // The total limit is multiplier times bytes asked for, plus the constant: 2 ms, 50 bytes and
    // 100 ms give 200 ms.
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;

typedef struct _SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;

typedef struct _SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

// The fields end at byte 18, but ULONG alignment rounds sizeof up to 20, the size a length check
// by sizeof requires.
typedef struct _SERIAL_STATUS {
    ULONG Errors;
    ULONG HoldReasons;
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
} SERIAL_STATUS, *PSERIAL_STATUS;

typedef struct _SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
} SERIALPERF_STATS, *PSERIALPERF_STATS;

typedef struct _SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    // First element of a variable-length tail at offset 60; sizeof is 64 because two padding bytes
    // follow it.
    WCHAR ProvChar[1];
} SERIAL_COMMPROP, *PSERIAL_COMMPROP;

// Clients pass these records as raw bytes, so a changed field order or width breaks them. None
// holds a pointer, which keeps the layout equal for 32-bit and 64-bit callers.
static_assert(sizeof(SERIALPERF_STATS) == 24, "SERIALPERF_STATS is 24 bytes");
static_assert(sizeof(SERIAL_CHARS) == 6, "SERIAL_CHARS is 6 bytes");
static_assert(sizeof(SERIAL_TIMEOUTS) == 20, "SERIAL_TIMEOUTS is 20 bytes");
static_assert(sizeof(SERIAL_HANDFLOW) == 16, "SERIAL_HANDFLOW is 16 bytes");

// Device interface classes of the ports and of the driver's private control interface.
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
DEFINE_GUID(GUID_DEVINTERFACE_MODEM, 0x2C7089AA, 0x2E0E, 0x11D1, 0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4);
// One port at a time is recorded as this interface's owner, in the driver-wide
// gControlInterfaceOwner.
DEFINE_GUID(GUID_HVDEV_CONTROL_INTERFACE, 0xC88E99DE, 0x6905, 0x47D6, 0xAE, 0x7E, 0xA1, 0x10, 0xAA, 0x90, 0x3B, 0x98);
