// Win32 system time over the stand-in's clock: calendar conversions both ways and field checks.
#include "kelo_win32_time.h"

#include "kelo/clock.h"

#include <gtest/gtest.h>

namespace {

// The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
// undefined.
uint64_t Join(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(Win32Time, KnownDatesConvertBothWays)
{
    struct Case {
        SYSTEMTIME time;
        // Counts of 100 ns since 1 January 1601. For 1970 that is 134774 days of 864000000000
        // ticks, 116444736000000000. The 2024 row is 10000 ticks, one millisecond, short of
        // midnight on 1 March.
        uint64_t ticks;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
        {{2026, 1, 4, 1, 0, 0, 0, 0}, 134116992000000000ULL},
        {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000ULL},
        {{2000, 3, 3, 1, 12, 30, 15, 250}, 125963874152500000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
        EXPECT_EQ(c.ticks, Join(ft));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(c.time.wYear, back.wYear);
        EXPECT_EQ(c.time.wMonth, back.wMonth);
        EXPECT_EQ(c.time.wDay, back.wDay);
        // The tick count holds no weekday, so the way back has to work it out from the date.
        EXPECT_EQ(c.time.wDayOfWeek, back.wDayOfWeek);
        EXPECT_EQ(c.time.wHour, back.wHour);
        EXPECT_EQ(c.time.wMinute, back.wMinute);
        EXPECT_EQ(c.time.wSecond, back.wSecond);
        EXPECT_EQ(c.time.wMilliseconds, back.wMilliseconds);
    }
}

TEST(Win32Time, FieldsOutOfRangeAreRefused)
{
    // The weekday, the third field, is 0 throughout. 29 February is refused for 2026 but converts
    // above for 2024, a leap year.
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {2026, 0, 0, 1, 0, 0, 0, 0},  {2026, 13, 0, 1, 0, 0, 0, 0},
        {2026, 2, 0, 29, 0, 0, 0, 0},  {2026, 4, 0, 31, 0, 0, 0, 0}, {2026, 1, 0, 0, 0, 0, 0, 0},
        {2026, 1, 0, 1, 24, 0, 0, 0},  {2026, 1, 0, 1, 0, 60, 0, 0}, {2026, 1, 0, 1, 0, 0, 60, 0},
        {2026, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& time : bad) {
        // Starting at 7 rather than 0 tells an untouched result from a cleared one.
        FILETIME ft{7, 7};
        EXPECT_FALSE(SystemTimeToFileTime(&time, &ft));
        EXPECT_EQ(7u, ft.dwLowDateTime) << "nothing written";
    }
    // This sets bit 63, the first count that is negative as a signed 64-bit number.
    const FILETIME tooLate{0, 0x80000000u};
    SYSTEMTIME out;
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
}

TEST(Win32Time, SystemTimeReadsTheStandInsClock)
{
    kelo::clock::VirtualScope clock(134116992000000000LL);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(134116992000000000ULL, Join(now));
    // 86400000 + 3600000 + 60000 + 1000 + 1 ms: a day, an hour, a minute, a second and a
    // millisecond, so each field from the day down moves by one.
    kelo::clock::AdvanceMs(90'061'001);
    SYSTEMTIME st;
    GetSystemTime(&st);
    EXPECT_EQ(2026, st.wYear);
    EXPECT_EQ(2, st.wDay);
    EXPECT_EQ(1, st.wHour);
    EXPECT_EQ(1, st.wMinute);
    EXPECT_EQ(1, st.wSecond);
    EXPECT_EQ(1, st.wMilliseconds);
}

} // namespace
