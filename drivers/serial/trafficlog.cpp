// Tx and Rx traffic-log files of a port (the record format shared with the network driver) and the hex dump
// of buffers into the trace. Log files are always new files, readable by others only by share, never
// overwritten: they hold the user's serial traffic.
#include "hvusb.h"

static const char* const kLogKind[2] = { "Tx", "Rx" };

// "\COM5" or "COM5" when the directory already ends with '\'.
static NTSTATUS HVSER_FormatLogName(PHVSER_PORT_EXTENSION Port, ULONG Which, PCHAR Name, size_t NameBytes)
{
    LARGE_INTEGER system;
    LARGE_INTEGER local;
    TIME_FIELDS t;
    USHORT chars = Port->LoggingDirectory.Length / sizeof(WCHAR);
    BOOLEAN endsWithSlash = (chars > 0 && Port->LoggingDirectory.Buffer[chars - 1] == u'\\');

    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    RtlTimeToTimeFields(&local, &t);
    return RtlStringCbPrintfA(Name, NameBytes, "%s%s%s%02u%02u%02u%02u%02u%03u.log", endsWithSlash ? "" : "\\",
                              Port->PortNameText, kLogKind[Which], (unsigned)t.Month, (unsigned)t.Day,
                              (unsigned)t.Hour, (unsigned)t.Minute, (unsigned)t.Second,
                              (unsigned)t.Milliseconds);
}

// Path = logging directory followed by the 8-bit file name, in a 1,024-byte string.
static NTSTATUS HVSER_BuildLogPath(PHVSER_PORT_EXTENSION Port, PCSTR Name, PUNICODE_STRING Path)
{
    NTSTATUS status = HVUSB_AllocateUnicodeString(Path, HVUSB_NAME_BUFFER_BYTES, "log path");
    ANSI_STRING ansi;
    UNICODE_STRING tail;

    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RtlAppendUnicodeStringToString(Path, &Port->LoggingDirectory);
    if (NT_SUCCESS(status)) {
        RtlInitAnsiString(&ansi, Name);
        tail.Buffer = Path->Buffer + Path->Length / sizeof(WCHAR);
        tail.Length = 0;
        tail.MaximumLength = (USHORT)(Path->MaximumLength - Path->Length);
        status = RtlAnsiStringToUnicodeString(&tail, &ansi, FALSE);
        if (NT_SUCCESS(status)) {
            Path->Length = (USHORT)(Path->Length + tail.Length);
        }
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_FreeUnicodeString(Path);
    }
    return status;
}

static HANDLE HVSER_OpenNewLogFile(PHVSER_PORT_EXTENSION Port, PUNICODE_STRING Path)
{
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;
    HANDLE file = NULL;
    ACCESS_MASK access = Port->UnbufferedLog ? (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES) : GENERIC_WRITE;
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
    NTSTATUS status;

    if (Port->UnbufferedLog) {
        options |= FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING;
    }
    // New file only, no write sharing, system and administrators only.
    HVUSB_InitLogFileAttributes(&attributes, Path);
    status = ZwCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ, FILE_CREATE, options, NULL, 0);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "traffic log not created: 0x%08X", (unsigned)status);
        file = NULL;
    }
    return file;
}

// PASSIVE_LEVEL. Which: 0 Tx, 1 Rx. A file that cannot be created leaves logging off for it.
NTSTATUS HVSER_CreateLogFile(PHVSER_PORT_EXTENSION Port, ULONG Which)
{
    NTSTATUS status;
    CHAR name[64];
    UNICODE_STRING path = {};
    HANDLE* file = (Which == 0) ? &Port->TxLogFile : &Port->RxLogFile;
    HVUSB_LOG_COUNTERS* counters = (Which == 0) ? &Port->TxLogCounters : &Port->RxLogCounters;

    if (!Port->LoggingDirectoryPresent || Which > 1) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Port->PortType == 0 || Port->PortType == HVUSB_PORT_UNUSABLE) {
        return STATUS_UNSUCCESSFUL;
    }
    status = HVSER_FormatLogName(Port, Which, name, sizeof(name));
    if (NT_SUCCESS(status)) {
        status = HVSER_BuildLogPath(Port, name, &path);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "traffic log name: 0x%08X", (unsigned)status);
        return status;
    }
    if (*file == NULL) {
        counters->Begun = 0;
        counters->Finished = 0;
        *file = HVSER_OpenNewLogFile(Port, &path);
    }
    HVUSB_FreeUnicodeString(&path);
    return status;
}

// PASSIVE_LEVEL, by the one thread that owns File.
NTSTATUS HVUSB_WriteLogRecord(PHVSER_PORT_EXTENSION Port, HANDLE File, PVOID Data, ULONG Length, UCHAR Type)
{
    HVUSB_LOG_COUNTERS* counters = (Type == HVUSB_LOG_RX) ? &Port->RxLogCounters : &Port->TxLogCounters;
    return HVUSB_AppendLogRecord(Port->TrafficLogging, File, counters, Data, Length, Type);
}

static BOOLEAN HVUSB_DumpEnabled(PHVSER_PORT_EXTENSION Port, ULONG Flag)
{
    ULONG mask = Port ? Port->DebugMask : ReadULongNoFence(&gDriverConfig.DebugMask);
    ULONG level = Port ? Port->DebugLevel : ReadUCharNoFence(&gDriverConfig.DebugLevel);
    return mask != 0 && (Flag == 0 || (mask & Flag) != 0) && level >= 6 && KeloTraceEnabled(6);
}

static VOID HVUSB_TraceDumpLine(PVOID Context, PCSTR Line)
{
    HVUSB_Trace((PHVSER_PORT_EXTENSION)Context, 6, "%s", Line);
}

// Hex dump of at most 128 bytes under Label, only with tracing at level 6 or more.
VOID HVUSB_TraceDataDump(PVOID Data, ULONG Ignored, ULONG Count, PCSTR Label, PHVSER_PORT_EXTENSION Port,
                         ULONG Flag)
{
    UNREFERENCED_PARAMETER(Ignored);
    HVUSB_DumpData(Data, Count, Label, HVUSB_DumpEnabled(Port, Flag), HVUSB_TraceDumpLine, Port);
}
