// NMEA time of day to FILETIME on the stand-in's clock: today's date, the nearest day around midnight, and
// values that are no time of day.
#include "nmea_parser.h"

#include "kelo/clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

kelo::clock::Ticks At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0)
{
    SYSTEMTIME st{year, month, 0, day, hour, minute, second, ms};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return static_cast<kelo::clock::Ticks>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

kelo::clock::Ticks Ticks(FILETIME ft)
{
    return static_cast<kelo::clock::Ticks>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

TEST(NmeaTime, TimeOfDayGetsTodaysDate)
{
    struct Case {
        double time;
        kelo::clock::Ticks now;
        kelo::clock::Ticks expected;
    } cases[] = {
        {123519.5, At(2026, 3, 14, 12, 40, 0), At(2026, 3, 14, 12, 35, 19, 500)},
        {123519.0, At(2026, 3, 14, 12, 35, 19), At(2026, 3, 14, 12, 35, 19)},
        {0.0, At(2026, 3, 14, 0, 0, 5), At(2026, 3, 14, 0, 0, 0)},
        {235959.999, At(2026, 3, 14, 23, 59, 59, 999), At(2026, 3, 14, 23, 59, 59, 999)},
        // A fix just before midnight reported just after belongs to the day before, and the other way round.
        {235959.0, At(2026, 3, 15, 0, 0, 1), At(2026, 3, 14, 23, 59, 59)},
        {1.0, At(2026, 12, 31, 23, 59, 59), At(2027, 1, 1, 0, 0, 1)},
        {120000.0, At(2026, 3, 14, 0, 0, 0), At(2026, 3, 14, 12, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        kelo::clock::VirtualScope clock(c.now);
        EXPECT_EQ(c.expected, Ticks(NmeaTimeToFileTime(c.time)));
    }
}

TEST(NmeaTime, ValuesThatAreNoTimeOfDayGiveZero)
{
    kelo::clock::VirtualScope clock(At(2026, 3, 14, 12, 0, 0));
    for (double time : {DBL_MAX, -1.0, 240000.0, 126000.0, 120060.0, 235959.9996, 1e300, -1e300,
                        std::nan(""), HUGE_VAL, 99999999.0}) {
        SCOPED_TRACE(time);
        EXPECT_EQ(0, Ticks(NmeaTimeToFileTime(time)));
    }
}

} // namespace
