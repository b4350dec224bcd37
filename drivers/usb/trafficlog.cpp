// Traffic-log records and trace hex dumps, one source for both kernel drivers.
#include "hvusb_trafficlog.h"

#include <ntstrsafe.h>

// Writes binary traffic records to a log file and prints buffers as hex text through a callback. A
// record goes out as separate writes in a fixed order: time, type, length, then data. The caller's
// pair of counters marks data records that begin while another is unfinished. The dump does not
// touch the file: a heading, rows of up to 16 bytes and a closing line each go to Emit.
static UNICODE_STRING gLogFileSddl = RTL_CONSTANT_STRING(HVUSB_LOG_FILE_SDDL);

VOID HVUSB_InitLogFileAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Path)
{
    InitializeObjectAttributes(Attributes, Path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, &gLogFileSddl);
}

#define HVUSB_DUMP_BUFFER_BYTES 1280

static NTSTATUS HVUSB_WriteFilePart(HANDLE File, PVOID Data, ULONG Length)
{
    IO_STATUS_BLOCK io;
    // No byte offset is passed, so the parts of a record follow one another only on a handle that
    // tracks its position or appends.
    return ZwWriteFile(File, NULL, NULL, NULL, &io, Data, Length, NULL, NULL);
}

static BOOLEAN HVUSB_IsDataRecord(UCHAR Type)
{
    return (BOOLEAN)(Type == HVUSB_LOG_RX || Type == HVUSB_LOG_TX || Type == HVUSB_LOG_TX_RETRY);
}

NTSTATUS HVUSB_AppendLogRecord(BOOLEAN Logging, HANDLE File, HVUSB_LOG_COUNTERS* Counters, PVOID Data,
                               ULONG Length, UCHAR Type)
{
    LARGE_INTEGER now;
    NTSTATUS status;

    if (!Logging || File == NULL) {
        return STATUS_SUCCESS;
    }
    // ZwWriteFile needs PASSIVE_LEVEL, so a record from a higher IRQL is dropped here, before the
    // counters move.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_CANCELLED;
    }
    if (!HVUSB_IsDataRecord(Type)) {
        Counters = NULL;
    }
    if (Counters != NULL) {
        // Unequal counters mean another data record is between its two increments. With Begun 5
        // and Finished 4 the type gets HVUSB_LOG_OVERLAP_DELTA added; with 5 and 5 it stays as
        // passed.
        if (Counters->Begun != Counters->Finished) {
            Type = (UCHAR)(Type + HVUSB_LOG_OVERLAP_DELTA);
        }
        Counters->Begun++;
    }
    KeQuerySystemTime(&now);
    status = HVUSB_WriteFilePart(File, &now.QuadPart, sizeof(now.QuadPart));
    if (NT_SUCCESS(status)) {
        status = HVUSB_WriteFilePart(File, &Type, sizeof(Type));
    }
    if (NT_SUCCESS(status)) {
        status = HVUSB_WriteFilePart(File, &Length, sizeof(Length));
    }
    if (NT_SUCCESS(status) && Length != 0 && Data != NULL) {
        status = HVUSB_WriteFilePart(File, Data, Length);
    }
    // Counted after a failed write too; otherwise Begun would stay ahead and later data records
    // would be marked as overlapping.
    if (Counters != NULL) {
        Counters->Finished++;
    }
    return status;
}

static VOID HVUSB_DumpLine(const UCHAR* Bytes, ULONG Offset, ULONG Count, BOOLEAN BlockEnd, HVUSB_TRACE_LINE Emit,
                           PVOID Context)
{
    CHAR line[HVUSB_DUMP_BUFFER_BYTES];
    CHAR text[17];
    size_t used = 0;

    RtlStringCbPrintfA(line, sizeof(line), "  %04u:  ", (unsigned)Offset);
    used = strlen(line);
    // Runs over all 16 columns, blank past Count, so that the text column lines up on a short last
    // row.
    for (ULONG i = 0; i < 16; i++) {
        if (i < Count) {
            RtlStringCbPrintfA(line + used, sizeof(line) - used, "%02X ", Bytes[i]);
            text[i] = (Bytes[i] >= 0x20 && Bytes[i] < 0x7F) ? (CHAR)Bytes[i] : '.';
        } else {
            RtlStringCbPrintfA(line + used, sizeof(line) - used, "   ");
            text[i] = '\0';
        }
        used = strlen(line);
        if (i == 7) {
            RtlStringCbPrintfA(line + used, sizeof(line) - used, "  ");
            used = strlen(line);
        }
    }
    text[Count < 16 ? Count : 16] = '\0';
    RtlStringCbPrintfA(line + used, sizeof(line) - used, BlockEnd ? " %c  %s\r\n\r\n" : " %c  %s\r\n", '|', text);
    Emit(Context, line);
}

VOID HVUSB_DumpData(const VOID* Data, ULONG Count, PCSTR Label, BOOLEAN Enabled, HVUSB_TRACE_LINE Emit,
                    PVOID Context)
{
    const UCHAR* bytes = (const UCHAR*)Data;
    const ULONG shown = Count < HVUSB_DUMP_MAX_BYTES ? Count : HVUSB_DUMP_MAX_BYTES;
    CHAR line[HVUSB_DUMP_BUFFER_BYTES];

    if (Data == NULL || !Enabled || Emit == NULL) {
        return;
    }
    RtlStringCbPrintfA(line, sizeof(line), "\r\n\t   --- <%s> DATA %u/%u BYTES ---\r\n", Label, (unsigned)shown,
                       (unsigned)Count);
    Emit(Context, line);
    for (ULONG offset = 0; offset < shown; offset += 16) {
        const ULONG n = (shown - offset) < 16 ? (shown - offset) : 16;
        // A blank line follows each full 64 bytes: the row at offset 48 ends a block because 48 +
        // 16 = 64, unless it is short.
        HVUSB_DumpLine(bytes + offset, offset, n, ((offset + 16) % 64) == 0 && n == 16, Emit, Context);
    }
    RtlStringCbPrintfA(line, sizeof(line), "\r\n\t   --- <%s> END OF DATA BYTES(%u/%uB) ---\n", Label,
                       (unsigned)shown, (unsigned)Count);
    Emit(Context, line);
}
