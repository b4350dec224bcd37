// Win32 system time over the stand-in's clock, with the calendar done in whole days since 1601.
#include "kelo_win32_time.h"

#include "kelo/clock.h"

namespace {

constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kTicksPerDay = 864'000'000'000LL;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int64_t year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date (proleptic Gregorian, 1601 starts a 400-year cycle).
int64_t DaysFrom1601(int64_t year, int month, int day)
{
    const int64_t y = year - 1601;
    // The quotients count the leap years before the given year. For 2000, y is 399 and 99 - 3 + 0
    // gives 96, the leap years from 1604 to 1996. For 1604-03-01 the sum is 1095, plus 31 and 29,
    // so the result is 1155.
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) {
        days += DaysInMonth(year, m);
    }
    return days + day - 1;
}

void DaysToDate(int64_t days, SYSTEMTIME* st)
{
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    // 400 years always have 146097 days, so whole cycles are skipped by division and the loop
    // below steps through at most 399 years. Day 1155 leaves 60 after 1601 to 1603, and January
    // and February 1604 use those up, giving March 1.
    int64_t year = 1601 + (days / 146097) * 400;
    days %= 146097;
    while (days >= (IsLeap(year) ? 366 : 365)) {
        days -= IsLeap(year) ? 366 : 365;
        ++year;
    }
    int month = 1;
    while (days >= DaysInMonth(year, month)) {
        days -= DaysInMonth(year, month);
        ++month;
    }
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(days + 1);
}

uint64_t Join(const FILETIME* ft) { return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime; }

void Split(uint64_t ticks, FILETIME* ft)
{
    ft->dwLowDateTime = static_cast<DWORD>(ticks);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

} // namespace

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    const int64_t now = kelo::clock::Now();
    // A clock before 1601 is reported as 0, since a negative value would turn into a huge unsigned
    // one.
    Split(now < 0 ? 0 : static_cast<uint64_t>(now), lpSystemTimeAsFileTime);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME lpFileTime)
{
    // The month is checked before DaysInMonth uses it as an index. wDayOfWeek is not looked at.
    // The upper year limit keeps the tick count within 63 bits.
    if (st == nullptr || lpFileTime == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        return FALSE;
    }
    const int64_t ms = ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) * 1000LL + st->wMilliseconds;
    Split(static_cast<uint64_t>(DaysFrom1601(st->wYear, st->wMonth, st->wDay) * kTicksPerDay + ms * kTicksPerMs),
          lpFileTime);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME st)
{
    if (lpFileTime == nullptr || st == nullptr) {
        return FALSE;
    }
    const uint64_t ticks = Join(lpFileTime);
    // Values with the top bit set are refused, so the rest fits a signed 64-bit count.
    if (ticks >= 0x8000000000000000ULL) {
        return FALSE;
    }
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    // Ticks below a whole millisecond are dropped. 3723004 ms, for example, splits into 1 hour, 2
    // minutes, 3 seconds and 4 ms.
    const int64_t msOfDay = static_cast<int64_t>(ticks % kTicksPerDay) / kTicksPerMs;
    DaysToDate(days, st);
    st->wHour = static_cast<WORD>(msOfDay / 3'600'000);
    st->wMinute = static_cast<WORD>(msOfDay / 60'000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return TRUE;
}
