// Values outside their ranges: a sentence carrying one is refused whole and every field keeps the value of
// the fix before it; an RMC whose status field is empty is ignored like a void one.
#include "nmea_sentences.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A fix every sentence kind wrote before the case's sentence comes (RMC, after VTG, leaves course 84.4 and
// speed 22.4).
const std::string kFixBefore[] = {
    "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
    "GPVTG,054.7,T,034.4,M,005.5,N,010.2,K",
    "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
    "GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.3,2.1",
    "PHXFI,123519,4807.038,N,01131.000,E,545.4,12.5",
};

// 4807.038 N in degrees. The GGA, RMC and PHXFI sentences above all carry it, so it holds
// whichever of them wrote last.
constexpr double kLatitudeBefore = 48.1173;

// One row: a sentence parsed on top of the fix above, and a single field to look at afterwards.
struct RangeCase {
    const char* what;
    std::string body;
    int32_t kind;                                   // the sentence's kind, or -1 when refused
    std::function<double(const NmeaValues&)> field; // the value the column names
    // For a refused or ignored sentence this is the value from the fix before; for an accepted one
    // it is the sentence's own.
    double stored;                                  // what that field holds afterwards
};

// Exactly 90 is allowed; 9000.001 is 90 + 0.001 / 60 and is refused. Minutes have a limit of their
// own: 8960 is 89 + 60 / 60 = 90 and passes, but 4760.001 is refused although about 48.00002 would
// be a valid latitude. A sign inside the minutes, as in 48-7.03, is refused too.
double Latitude(const NmeaValues& v) { return v.latitude; }
// Three degree digits are taken, so 4807.038 in this place is 480 + 7.038 / 60 = 480.1173. The
// limit of 180 is itself allowed: 18000.000 W and 17960.000 W both give -180, while 18000.060 E is
// 180.001 and is refused.
double Longitude(const NmeaValues& v) { return v.longitude; }
// The limit holds after rounding to milliseconds: 235959.999 is kept, but 235959.9996 would become
// 24:00:00.000 and is refused like 240000. Minutes stop at 59, so 126000 is refused.
double UtcTime(const NmeaValues& v) { return v.utcTime; }
// Returned as a double so that whole numbers and fractions fit the same table column. Quality 8 is
// the highest accepted.
double FixQuality(const NmeaValues& v) { return v.fixQuality; }
// A course of exactly 360 is accepted and stored as 360, not turned into 0. A magnetic course of
// 361 also keeps the true course 54.0 of the same sentence from being stored.
double Course(const NmeaValues& v) { return v.trueCourse; }
// The speed before is the RMC's 22.4 and not the VTG's 5.5, because the RMC is parsed later.
double Speed(const NmeaValues& v) { return v.speed; }
// The fix before has type 3, which stays when a GSA claims type 4.
double FixType(const NmeaValues& v) { return v.fixType; }
// The list before has four PRNs. A bad VDOP at the very end of a GSA must leave those four, not
// the two read earlier in the same sentence. PRNs 1 and 255 are accepted and 0 is refused.
double PrnCount(const NmeaValues& v) { return static_cast<double>(v.usedPrns.size()); }

TEST(NmeaRanges, ASentenceWithAValueOutOfRangeIsRefusedWholeAndTheFixBeforeItStays)
{
    // Most rows change one field of a good sentence, so the refusal can be put down to that field.
    // The RMC with an empty status is different: it returns its kind, yet its latitude of 40
    // degrees is not stored.
    const RangeCase cases[] = {
        // Two commas inserted cancel in the checksum and shift the latitude into the longitude: 480.1173.
        {"GGA shifted by two commas", "GPGGA,123519,,,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         Longitude, 11.0 + 31.0 / 60.0},
        {"GGA latitude 90", "GPGGA,123600,9000.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_GGA, Latitude, 90.0},
        {"GGA latitude -90", "GPGGA,123600,9000.000,S,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_GGA, Latitude, -90.0},
        {"GGA latitude beyond 90", "GPGGA,123600,9000.001,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         Latitude, kLatitudeBefore},
        {"GGA longitude 180", "GPGGA,123600,4807.038,N,18000.000,W,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_GGA, Longitude,
         -180.0},
        {"GGA longitude beyond 180", "GPGGA,123600,4807.038,N,18000.060,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         Latitude, kLatitudeBefore},
        {"GGA minutes of 60 are a whole degree", "GPGGA,123600,4760.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
         NMEA_KIND_GGA, Latitude, 48.0},
        {"GGA the pole as 89 degrees 60 minutes", "GPGGA,235946.005,8960.000000,N,00000.000000,E,0,0,,137.000,M,13.000,M,,",
         NMEA_KIND_GGA, Latitude, 90.0},
        {"GGA minutes beyond 60", "GPGGA,123600,4760.001,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         Latitude, kLatitudeBefore},
        {"GGA longitude minutes of 60", "GPGGA,123600,4807.038,N,17960.000,W,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_GGA,
         Longitude, -180.0},
        {"GGA signed minutes", "GPGGA,123600,48-7.03,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE, Latitude,
         kLatitudeBefore},
        {"GGA time of 24:00:00", "GPGGA,240000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE, UtcTime,
         123519.0},
        {"GGA time rounding to 24:00:00", "GPGGA,235959.9996,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
         NMEA_KIND_NONE, UtcTime, 123519.0},
        {"GGA last millisecond of the day", "GPGGA,235959.999,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
         NMEA_KIND_GGA, UtcTime, 235959.999},
        {"GGA minute 60", "GPGGA,126000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE, UtcTime, 123519.0},
        {"GGA fix quality 9", "GPGGA,123600,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         FixQuality, 1.0},
        {"GGA fix quality 8", "GPGGA,123600,4807.038,N,01131.000,E,8,08,0.9,545.4,M,46.9,M,,", NMEA_KIND_GGA,
         FixQuality, 8.0},
        {"GGA satellites used 100", "GPGGA,123600,4807.038,N,01131.000,E,1,100,0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         FixQuality, 1.0},
        {"GGA negative HDOP", "GPGGA,123600,4807.038,N,01131.000,E,1,08,-0.9,545.4,M,46.9,M,,", NMEA_KIND_NONE,
         FixQuality, 1.0},
        {"GGA altitude below -10 km", "GPGGA,123600,4807.038,N,01131.000,E,1,08,0.9,-10000.5,M,46.9,M,,", NMEA_KIND_NONE,
         FixQuality, 1.0},
        {"GGA geoid separation 201 m", "GPGGA,123600,4807.038,N,01131.000,E,1,08,0.9,545.4,M,201,M,,", NMEA_KIND_NONE,
         FixQuality, 1.0},
        {"VTG course 360", "GPVTG,360.0,T,034.4,M,005.5,N,010.2,K", NMEA_KIND_VTG, Course, 360.0},
        {"VTG course beyond 360", "GPVTG,360.1,T,034.4,M,005.5,N,010.2,K", NMEA_KIND_NONE, Course, 84.4},
        {"VTG magnetic course beyond 360", "GPVTG,054.0,T,361,M,005.5,N,010.2,K", NMEA_KIND_NONE, Course, 84.4},
        {"VTG negative speed", "GPVTG,054.0,T,034.4,M,-0.1,N,010.2,K", NMEA_KIND_NONE, Speed, 22.4},
        {"RMC latitude beyond 90", "GPRMC,123600,A,9100.000,N,01131.000,E,022.4,084.4,230394,003.1,W", NMEA_KIND_NONE,
         Latitude, kLatitudeBefore},
        {"RMC variation beyond 180", "GPRMC,123600,A,4807.038,N,01131.000,E,022.4,084.4,230394,180.5,W", NMEA_KIND_NONE,
         Speed, 22.4},
        {"RMC with an empty status", "GPRMC,123600,,4000.000,N,01131.000,E,001.0,084.4,230394,003.1,W", NMEA_KIND_RMC,
         Latitude, kLatitudeBefore},
        {"GLL longitude beyond 180", "GPGLL,4916.45,N,18100.00,W,225444,A,", NMEA_KIND_NONE, Latitude, kLatitudeBefore},
        {"GSA fix type 4", "GPGSA,A,4,04,05,,,,,,,,,,,2.5,1.3,2.1", NMEA_KIND_NONE, FixType, 3.0},
        {"GSA PRN 0", "GPGSA,A,3,00,05,,,,,,,,,,,2.5,1.3,2.1", NMEA_KIND_NONE, PrnCount, 4.0},
        {"GSA negative VDOP", "GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,-2.1", NMEA_KIND_NONE, PrnCount, 4.0},
        {"GSA PRNs in range", "GPGSA,A,2,01,255,,,,,,,,,,,2.5,1.3,2.1", NMEA_KIND_GSA, PrnCount, 2.0},
        {"PHXFI negative error radius", "PHXFI,123600,4000.000,N,01131.000,E,545.4,-1", NMEA_KIND_NONE, Latitude,
         kLatitudeBefore},
        {"PHXFI latitude beyond 90", "PHXFI,123600,9500.000,N,01131.000,E,545.4,12.5", NMEA_KIND_NONE, Latitude,
         kLatitudeBefore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNmeaParser parser;
        for (const std::string& body : kFixBefore) {
            // Every sentence of the fix must be accepted, otherwise the value expected to stay
            // would not be there. ASSERT ends the test in that case.
            ASSERT_NE(NMEA_KIND_NONE, parser.ParseText(Nmea(body)));
        }
        EXPECT_EQ(c.kind, parser.ParseText(Nmea(c.body)));
        // The tolerance covers rounding in the degree conversion and is far below 0.001 minutes,
        // about 0.000017 degrees, the smallest step the table tests.
        EXPECT_NEAR(c.stored, c.field(Snapshot(parser)), 1e-9);
    }
}

// GSV is treated differently from the kinds above: a bad value drops the satellite it belongs to,
// and the sentence is still accepted with the others.
TEST(NmeaRanges, GsvSatellitesWithAValueOutOfRangeAreLeftOut)
{
    CNmeaParser parser;
    // Four groups of PRN, elevation, azimuth and SNR. The fourth has azimuth 359 and SNR 99 and
    // must be kept, so azimuth ends below 360 although a course may equal it.
    EXPECT_EQ(NMEA_KIND_GSV,
              parser.ParseText(Nmea("GPGSV,1,1,04,01,40,083,46,02,91,083,46,03,40,360,46,04,90,359,99")));
    std::vector<NmeaSatellite> satellites;
    int32_t inView = 0;
    parser.CopySatellites(&satellites, &inView);
    // ASSERT rather than EXPECT, because the lines below index both entries.
    ASSERT_EQ(2u, satellites.size()) << "elevation 91 and azimuth 360 are no satellite's";
    EXPECT_EQ(1.0, satellites[0].prn);
    // The satellite after the two dropped ones moves up, so the list has no gaps.
    EXPECT_EQ(4.0, satellites[1].prn);
}

} // namespace
