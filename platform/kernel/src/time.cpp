// Kernel time on the stand-in's clock: system time, tick and interrupt time since the last reset, time fields.
#include <mutex>

#include "internal.h"

namespace clk = kelo::clock;

namespace {

// Interrupt time runs on the clock's interrupt time (the one relative timers and time-outs use) from 0 at
// the last reset, and never goes back: a switch of the clock to virtual time after the reset (a fixture that
// resets first) re-bases it where it stood instead of pinning it at 0.
std::mutex gInterruptLock;
bool gInterruptBased = false;
clk::Ticks gInterruptBase = 0;
clk::Ticks gInterruptLast = 0;
constexpr ULONG kTimeIncrement = 156250; // 15.625 ms, in 100-ns units
constexpr LONGLONG kTicksPerDay = 864000000000LL;

// Days since 1970-01-01 <-> civil date (proleptic Gregorian).
void CivilFromDays(LONGLONG z, int* y, int* m, int* d)
{
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const LONGLONG yy = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}

LONGLONG DaysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

constexpr LONGLONG kDays1601To1970 = 134774;

} // namespace

namespace kelo::kernel::detail {
void ResetTime()
{
    std::lock_guard<std::mutex> guard(gInterruptLock);
    gInterruptBased = false;
    gInterruptLast = 0;
}
} // namespace kelo::kernel::detail

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = clk::Now(); }

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

ULONGLONG KeQueryInterruptTime()
{
    std::lock_guard<std::mutex> guard(gInterruptLock);
    const clk::Ticks now = clk::InterruptNow();
    if (!gInterruptBased || now - gInterruptBase < gInterruptLast) {
        gInterruptBase = now - gInterruptLast;
        gInterruptBased = true;
    }
    gInterruptLast = now - gInterruptBase;
    return static_cast<ULONGLONG>(gInterruptLast);
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    TickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / kTimeIncrement);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = clk::kTicksPerSecond;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
    return counter;
}

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    const LONGLONG t = Time->QuadPart;
    const LONGLONG days1601 = t / kTicksPerDay;
    LONGLONG rest = t % kTicksPerDay;
    int y, m, d;
    CivilFromDays(days1601 - kDays1601To1970, &y, &m, &d);
    TimeFields->Year = static_cast<SHORT>(y);
    TimeFields->Month = static_cast<SHORT>(m);
    TimeFields->Day = static_cast<SHORT>(d);
    TimeFields->Hour = static_cast<SHORT>(rest / 36000000000LL);
    rest %= 36000000000LL;
    TimeFields->Minute = static_cast<SHORT>(rest / 600000000LL);
    rest %= 600000000LL;
    TimeFields->Second = static_cast<SHORT>(rest / 10000000LL);
    rest %= 10000000LL;
    TimeFields->Milliseconds = static_cast<SHORT>(rest / 10000LL);
    TimeFields->Weekday = static_cast<SHORT>((days1601 + 1) % 7); // 1601-01-01 was a Monday; 0 is Sunday
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const TIME_FIELDS& f = *TimeFields;
    if (f.Year < 1601 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > 31 || f.Hour < 0 || f.Hour > 23 ||
        f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 || f.Milliseconds > 999) {
        return FALSE;
    }
    const LONGLONG days = DaysFromCivil(f.Year, f.Month, f.Day) + kDays1601To1970;
    int y, m, d;
    CivilFromDays(days - kDays1601To1970, &y, &m, &d);
    if (d != f.Day) {
        return FALSE; // e.g. 31 April
    }
    Time->QuadPart = days * kTicksPerDay + f.Hour * 36000000000LL + f.Minute * 600000000LL + f.Second * 10000000LL +
                     f.Milliseconds * 10000LL;
    return TRUE;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) { *LocalTime = *SystemTime; }
VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) { *SystemTime = *LocalTime; }
