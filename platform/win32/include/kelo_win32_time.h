// Win32 system time as user-mode code calls it, read from the stand-in's clock (kelo::clock::Now()).
#pragma once

#include "kelo_win32_types.h"

// 100-ns intervals since 1601-01-01 UTC, split in two 32-bit halves.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// FALSE (nothing written) for a field out of its range: year 1601..30827, month 1..12, day within the
// month, hour < 24, minute and second < 60, milliseconds < 1000. wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// FALSE for a time at or above 0x8000000000000000.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
