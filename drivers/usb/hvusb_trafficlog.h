// Traffic-log records and trace hex dumps both kernel drivers build in. What differs between the drivers
// (whether logging is on, the file's overlap counters, whether dumps are traced and where the lines go) is
// passed in by the caller.
#pragma once

#include <wdm.h>

// Traffic-log record types
#define HVUSB_LOG_RX                0
#define HVUSB_LOG_TX                1
#define HVUSB_LOG_TX_RETRY          2
#define HVUSB_LOG_RX_ERROR          3
#define HVUSB_LOG_TX_ERROR          4
#define HVUSB_LOG_OVERLAP_DELTA     5           // added to types 0..2 when a record overlaps another
#define HVUSB_LOG_END               9
#define HVUSB_LOG_SUSPEND           10

#define HVUSB_DUMP_MAX_BYTES        128

// Traffic logs carry the user's data: their files are readable and writable by the local system and
// administrators only.
#define HVUSB_LOG_FILE_SDDL         u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

// Attributes for creating a log file at Path (a kernel handle, case-insensitive) with that descriptor.
VOID HVUSB_InitLogFileAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Path);

// Traffic-log record header; the data follows it. Packed: the file format is exact to the byte.
#pragma pack(push, 1)
typedef struct _HVUSB_LOG_RECORD {
    LONGLONG Time;
    UCHAR Type;
    ULONG Length;
} HVUSB_LOG_RECORD, *PHVUSB_LOG_RECORD;
#pragma pack(pop)
static_assert(sizeof(HVUSB_LOG_RECORD) == 13, "traffic-log record header is 13 bytes");

typedef struct _HVUSB_LOG_COUNTERS {
    ULONG Begun;
    ULONG Finished;
} HVUSB_LOG_COUNTERS;

// Receives one finished line of a dump.
typedef VOID (*HVUSB_TRACE_LINE)(PVOID Context, PCSTR Line);

// PASSIVE_LEVEL, by the one thread that owns File. Appends one record (system time, type, length, data) at
// the file's write position. Nothing written and STATUS_SUCCESS when Logging is FALSE or File is NULL;
// STATUS_CANCELLED above PASSIVE_LEVEL. Counters (or NULL) mark data records that overlap another.
NTSTATUS HVUSB_AppendLogRecord(BOOLEAN Logging, HANDLE File, HVUSB_LOG_COUNTERS* Counters, PVOID Data,
                               ULONG Length, UCHAR Type);

// Hex dump of at most 128 bytes of Data under Label, line by line to Emit; nothing when Enabled is FALSE.
VOID HVUSB_DumpData(const VOID* Data, ULONG Count, PCSTR Label, BOOLEAN Enabled, HVUSB_TRACE_LINE Emit,
                    PVOID Context);
