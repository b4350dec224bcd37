// Overlapped device I/O of the user-mode stand-in on handles opened by "\\.\" names (kelo_win32_device.h):
// reads and writes with completion routines, cancels, device-control requests and the serial purge and error
// calls.
#pragma once

#include "kelo_win32_types.h"

constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD PURGE_TXABORT = 0x0001u;
constexpr DWORD PURGE_RXABORT = 0x0002u;
constexpr DWORD PURGE_TXCLEAR = 0x0004u;
constexpr DWORD PURGE_RXCLEAR = 0x0008u;

struct OVERLAPPED {
    ULONG_PTR Internal;     // the error number once completed
    ULONG_PTR InternalHigh; // the bytes transferred once completed
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;          // not used by the completion-routine forms; free for the caller
};
typedef OVERLAPPED* LPOVERLAPPED;

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

typedef struct _COMSTAT {
    DWORD Flags;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

// Only on handles opened with FILE_FLAG_OVERLAPPED. TRUE: the routine runs once, on this thread, in one of its
// alertable waits, after the device completed the operation. FALSE: the device refused it (last error).
BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE completion);
BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE completion);
// Cancels the pending operations this thread issued on the handle; they complete with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);
// Synchronous device-control request (the overlapped argument must be none).
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                     LPDWORD returned, LPOVERLAPPED overlapped);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status);

namespace kelo::win32::detail {
// CreateFileW's path for "\\.\" names.
HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD shareMode, DWORD flags);
} // namespace kelo::win32::detail
