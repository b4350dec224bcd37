// Sentence parsing: each kind's values, empty and short fields, checksums, names.
#include "location_trace.h"
#include "nmea_sentences.h"

#include "kelo_win32_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Getters return DBL_MAX for a number no accepted sentence has supplied, so an empty field can be
// told from a real 0. The tests compare it exactly, without a tolerance.
constexpr double kMissing = DBL_MAX;
// INT_MAX plays the same part for whole numbers such as the fix quality.
constexpr int32_t kNoInt = INT_MAX;

// One table row: a text to parse, the kind ParseText must return for it, and the checks on the
// values the parser holds afterwards.
struct SentenceCase {
    const char* what;
    // The whole sentence with "$", checksum and line end, since ParseText acts on completed
    // sentences.
    std::wstring text;
    int32_t kind;
    std::function<void(const NmeaValues&)> check;
};

// Runs the rows independently. The expectation on the kind does not stop the row, so the checks on
// the values run even after a wrong kind.
void RunCases(const std::vector<SentenceCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new parser for each row: values outlive the sentence that brought them, so a shared
        // one would let an earlier row fill a field that a later row expects to be missing.
        CNmeaParser parser;
        EXPECT_EQ(c.kind, parser.ParseText(c.text));
        c.check(Snapshot(parser));
    }
}

// Covers one well-formed sentence of several kinds, plus a GGA without a fix, whose empty fields
// must come out as missing.
TEST(NmeaParser, GoodSentencesGiveTheirValues)
{
    RunCases({
        {"GGA with a fix", Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"),
         NMEA_KIND_GGA,
         [](const NmeaValues& v) {
             // Latitude is written as two digits of degrees and then minutes: 4807.038 is 48 +
             // 7.038 / 60 = 48.1173.
             EXPECT_NEAR(48.1173, v.latitude, 1e-9);
             // Longitude has three digits of degrees, so 01131.000 is 11 degrees and 31 minutes,
             // not 1 degree and 131 minutes.
             EXPECT_NEAR(11.0 + 31.0 / 60.0, v.longitude, 1e-9);
             EXPECT_EQ(1, v.fixQuality);
             EXPECT_EQ(8, v.satellitesUsed);
             EXPECT_DOUBLE_EQ(0.9, v.hdop);
             EXPECT_DOUBLE_EQ(545.4, v.altitude);
             EXPECT_DOUBLE_EQ(46.9, v.geoidSeparation);
             // The time keeps its hhmmss digits as one number. It is not a count of seconds, so
             // two times cannot simply be subtracted.
             EXPECT_DOUBLE_EQ(123519.0, v.utcTime);
         }},
        {"GGA without a fix", Wide("$GPGGA,123519,,,,,0,00,,,M,,M,,*6B\r\n"), NMEA_KIND_GGA,
         [](const NmeaValues& v) {
             // An empty field becomes missing and not 0, which would be a valid place on the
             // equator.
             EXPECT_EQ(kMissing, v.latitude);
             EXPECT_EQ(kMissing, v.longitude);
             EXPECT_EQ(kMissing, v.hdop);
             EXPECT_EQ(kMissing, v.altitude);
             EXPECT_EQ(kMissing, v.geoidSeparation);
             // The quality "0" and the count "00" are present in the text, so they are real zeros,
             // unlike the empty fields above.
             EXPECT_EQ(0, v.fixQuality);
             EXPECT_EQ(0, v.satellitesUsed);
             EXPECT_DOUBLE_EQ(123519.0, v.utcTime);
         }},
        {"VTG", Nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), NMEA_KIND_VTG,
         [](const NmeaValues& v) {
             EXPECT_DOUBLE_EQ(54.7, v.trueCourse);
             EXPECT_DOUBLE_EQ(34.4, v.magneticCourse);
             // The speed is taken from the field marked N, in knots. The same speed in km/h,
             // 010.2, follows it in the sentence and is not what is stored.
             EXPECT_DOUBLE_EQ(5.5, v.speed);
         }},
        {"RMC active", Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), NMEA_KIND_RMC,
         [](const NmeaValues& v) {
             EXPECT_DOUBLE_EQ(123519.0, v.utcTime);
             EXPECT_NEAR(48.1173, v.latitude, 1e-9);
             EXPECT_NEAR(11.516666666, v.longitude, 1e-8);
             EXPECT_DOUBLE_EQ(22.4, v.speed);
             // RMC fills the same course and speed that VTG does; Snapshot reads both through the
             // VTG getter.
             EXPECT_DOUBLE_EQ(84.4, v.trueCourse);
             // The W after the variation does not change its sign, whereas a W after a longitude
             // makes that negative.
             EXPECT_DOUBLE_EQ(3.1, v.magneticVariation);
         }},
        {"GLL active, west", Nmea("GPGLL,4916.45,N,12311.12,W,225444,A,"), NMEA_KIND_GLL,
         [](const NmeaValues& v) {
             EXPECT_NEAR(49.0 + 16.45 / 60.0, v.latitude, 1e-9);
             // West is negative, and the sign covers degrees and minutes together: -(123 + 11.12 /
             // 60) is about -123.1853. Negating the degrees alone would give about -122.81.
             EXPECT_NEAR(-(123.0 + 11.12 / 60.0), v.longitude, 1e-9);
             EXPECT_DOUBLE_EQ(225444.0, v.utcTime);
         }},
        {"GSA", Nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), NMEA_KIND_GSA,
         [](const NmeaValues& v) {
             EXPECT_EQ(3, v.fixType);
             // Twelve PRN slots stand between the fix type and the PDOP. Empty ones are skipped
             // wherever they lie, so 24 from the eighth slot becomes the fifth entry.
             EXPECT_EQ((std::vector<double>{4, 5, 9, 12, 24}), v.usedPrns);
             // GSA has no count field; the number used is the number of filled slots.
             EXPECT_EQ(5, v.satellitesUsed);
             EXPECT_DOUBLE_EQ(2.5, v.pdop);
             // HDOP is shared with GGA: Snapshot reads it through the GGA getter although a GSA
             // wrote it here.
             EXPECT_DOUBLE_EQ(1.3, v.hdop);
             EXPECT_DOUBLE_EQ(2.1, v.vdop);
         }},
        {"PHXFI south-west", Nmea("PHXFI,123519.5,4807.038,S,01131.000,W,545.4,12.5"), NMEA_KIND_PHXFI,
         [](const NmeaValues& v) {
             // Fractions of a second are kept in the number.
             EXPECT_DOUBLE_EQ(123519.5, v.utcTime);
             // S and W turn the signs; the digits are converted as for N and E.
             EXPECT_NEAR(-48.1173, v.latitude, 1e-9);
             EXPECT_NEAR(-11.516666666, v.longitude, 1e-8);
             EXPECT_DOUBLE_EQ(545.4, v.altitude);
             EXPECT_DOUBLE_EQ(12.5, v.errorRadius);
         }},
    });
}

// Covers text that passes the checksum but lacks fields or holds odd ones. A void or short
// sentence can still return its kind with nothing stored, while a value out of range returns
// NMEA_KIND_NONE.
TEST(NmeaParser, EmptyShortAndMalformedFields)
{
    RunCases({
        {"RMC void changes nothing", Nmea("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
         NMEA_KIND_RMC,
         [](const NmeaValues& v) {
             // Status V leaves the values alone even though position, time and speed are all
             // filled in. The kind is still RMC, so a caller cannot take the kind as proof of a
             // new position.
             EXPECT_EQ(kMissing, v.latitude);
             EXPECT_EQ(kMissing, v.utcTime);
             EXPECT_EQ(kMissing, v.speed);
         }},
        {"GLL void changes nothing", Nmea("GPGLL,4916.45,N,12311.12,W,225444,V,"), NMEA_KIND_GLL,
         [](const NmeaValues& v) { EXPECT_EQ(kMissing, v.latitude); }},
        {"GLL status comma last", Nmea("GPGLL,4916.45,N,12311.12,W,225444,"), NMEA_KIND_GLL,
         [](const NmeaValues& v) { EXPECT_EQ(kMissing, v.latitude); }},
        {"GSA with four PRNs", Nmea("GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.3,2.1"), NMEA_KIND_GSA,
         [](const NmeaValues& v) {
             // The eight empty slots after 12 must still be stepped over, or the DOP values would
             // be read from the wrong fields.
             EXPECT_EQ((std::vector<double>{4, 5, 9, 12}), v.usedPrns);
             EXPECT_EQ(4, v.satellitesUsed);
         }},
        {"GSA with empty VDOP last", Nmea("GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.3,"), NMEA_KIND_GSA,
         [](const NmeaValues& v) {
             EXPECT_DOUBLE_EQ(1.3, v.hdop);
             // The last comma is followed directly by the checksum, so VDOP is empty and missing,
             // while the HDOP before it is kept.
             EXPECT_EQ(kMissing, v.vdop);
         }},
        {"GSA cut short lists each PRN once", Nmea("GPGSA,A,3,07"), NMEA_KIND_GSA,
         [](const NmeaValues& v) {
             // The text ends after the first of twelve slots. The remaining slots must add
             // nothing, neither a repeated 7 nor the checksum digits.
             EXPECT_EQ((std::vector<double>{7}), v.usedPrns);
             EXPECT_EQ(1, v.satellitesUsed);
             EXPECT_EQ(kMissing, v.pdop);
         }},
        {"lower-case hemispheres stay positive", Nmea("GPGGA,1,4807.038,s,01131.000,w,1,08"), NMEA_KIND_GGA,
         [](const NmeaValues& v) {
             // Only capital S and W make a coordinate negative; a small letter leaves it positive
             // and does not refuse the sentence.
             EXPECT_GT(v.latitude, 0);
             EXPECT_GT(v.longitude, 0);
         }},
        {"one-character degree fields", Nmea("GPGGA,1,4,S,5,W,1,08"), NMEA_KIND_GGA,
         [](const NmeaValues& v) {
             // A field shorter than its two or three degree digits is read as whole degrees with
             // no minutes: "4" with S is -4.0.
             EXPECT_DOUBLE_EQ(-4.0, v.latitude);
             EXPECT_DOUBLE_EQ(-5.0, v.longitude);
         }},
        {"a latitude cut before its comma is read on as the fix quality 4807: refused", Nmea("GPGGA,1,4807.038"),
         NMEA_KIND_NONE,
         [](const NmeaValues& v) {
             EXPECT_EQ(kMissing, v.latitude);
             // The time 1 came before the bad field and was readable, yet it is not stored: a
             // refused sentence changes nothing.
             EXPECT_EQ(kMissing, v.utcTime);
             EXPECT_EQ(kNoInt, v.fixQuality);
         }},
        {"a comma at the end", Nmea("GPGGA,"), NMEA_KIND_GGA,
         [](const NmeaValues& v) {
             // With a comma after the name the sentence counts as a GGA, even when it brings no
             // values.
             EXPECT_EQ(kMissing, v.utcTime);
             EXPECT_EQ(kMissing, v.latitude);
         }},
        {"huge numbers are out of range: refused",
         Nmea("GPGGA,1e300,4807.038,N,01131.000,E,99999999999999999999,-99999999999,1e999,-1e999"), NMEA_KIND_NONE,
         [](const NmeaValues& v) {
             // The latitude in this sentence is valid but is dropped with the rest. The other
             // numbers exceed their ranges, and some do not even fit an int32_t or a double.
             EXPECT_EQ(kMissing, v.utcTime);
             EXPECT_EQ(kMissing, v.latitude);
             EXPECT_EQ(kNoInt, v.fixQuality);
             EXPECT_EQ(kNoInt, v.satellitesUsed);
             EXPECT_EQ(kMissing, v.hdop);
             EXPECT_EQ(kMissing, v.altitude);
         }},
        {"numbers with trailing text", Nmea("GPVTG,12.5abc,T,7x,M,3.0e"), NMEA_KIND_VTG,
         [](const NmeaValues& v) {
             // A number ends at the first character that cannot continue it: "12.5abc" gives 12.5,
             // "7x" gives 7, and in "3.0e" the exponent without digits is ignored.
             EXPECT_DOUBLE_EQ(12.5, v.trueCourse);
             EXPECT_DOUBLE_EQ(7.0, v.magneticCourse);
             EXPECT_DOUBLE_EQ(3.0, v.speed);
         }},
    });
}

// One body is given different endings. Two hex digits of either case pass, also before spaces or a
// bare LF. A wrong value, one digit, three digits or none are refused, so "*047" fails although
// its value is 0x47.
TEST(NmeaParser, ChecksumsAndNames)
{
    // Starts with "$" and stops before "*", so that a case can append its own ending. The
    // characters after "$" XOR to 0x47.
    const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    struct Case {
        std::string text;
        int32_t kind;
    } cases[] = {
        {gga + "*47\r\n", NMEA_KIND_GGA},
        {gga + "*47  \r\n", NMEA_KIND_GGA},
        {gga + "*47\n", NMEA_KIND_GGA},
        {"$GPGGA,123519,,,,,0,00,,,M,,M,,*6b\r\n", NMEA_KIND_GGA},
        {gga + "*48\r\n", NMEA_KIND_NONE},
        {gga + "*4\r\n", NMEA_KIND_NONE},
        {gga + "*047\r\n", NMEA_KIND_NONE},
        {gga + "\r\n", NMEA_KIND_NONE},
        {gga + "*\r\n", NMEA_KIND_NONE},
        {"$gpgga,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", NMEA_KIND_NONE},
        {"$GPGGA*56\r\n", NMEA_KIND_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CNmeaParser parser;
        EXPECT_EQ(c.kind, parser.ParseText(Wide(c.text)));
        // The latitude is checked for refused cases alone, because an accepted sentence without a
        // fix has none either.
        if (c.kind == NMEA_KIND_NONE) {
            EXPECT_EQ(kMissing, Snapshot(parser).latitude);
        }
    }
    CNmeaParser parser;
    // The checksum is right here, so the unknown name is what gets it refused.
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(Nmea("GPXXX,1,2")));
    // G, P, G, G and A XOR to 0x56, so this is "$GPGGA*56" with a correct checksum. It is refused
    // for want of a comma after the name; "GPGGA," is accepted above.
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(Nmea("GPGGA")));
    // ParseSentence is called directly, without the stream assembly. The XOR of no characters is
    // 0, so the digits 00 alone must not make a sentence of this.
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseSentence(L"*00"));
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseSentence(L""));
}

// A character beyond ASCII counts as its byte in the ANSI code page, wherever it stands in the summed text
// (either half of a word of code units, or the tail after the last whole word) and whatever its unit's
// value: the euro sign is byte 0x80 but unit 0x20AC, a unit the code page lacks is "?".
TEST(NmeaParser, ChecksumsCountACharacterBeyondAsciiAsItsAnsiByteAtEveryPosition)
{
    const std::string body = "GPGLL,4916.45,N,12311.12,W,225444,A,";
    const struct {
        wchar_t unit;
        // The bytes expected here are those of Windows-1252, so the test relies on an ANSI code
        // page that agrees with it for these four characters.
        unsigned char byte;
    } characters[] = {{L'\x20AC', 0x80}, {L'\x00E9', 0xE9}, {L'\x0100', '?'}, {L'\x00FF', 0xFF}};
    for (const auto& character : characters) {
        for (size_t at = 0; at < body.size(); ++at) {
            SCOPED_TRACE(testing::Message() << "unit " << static_cast<unsigned>(character.unit) << " at " << at);
            std::wstring text = Wide("$" + body);
            // The index skips the "$". The character may land on a comma or in the name, which
            // does no harm because ValidateChecksum is called without parsing the fields.
            text[1 + at] = character.unit;
            unsigned sum = 0;
            for (size_t i = 0; i < body.size(); ++i) {
                // The sum takes the expected code page byte at the changed position and the plain
                // ASCII bytes elsewhere.
                sum ^= i == at ? character.byte : static_cast<unsigned char>(body[i]);
            }
            // Two digits and the terminating zero.
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02X", sum);
            EXPECT_TRUE(CNmeaParser::ValidateChecksum(text + Wide(std::string("*") + hex)));
            // Flipping the lowest bit always gives a different sum, for example 46 in place of 47,
            // which shows that the check does not accept everything.
            std::snprintf(hex, sizeof(hex), "%02X", sum ^ 0x01);
            EXPECT_FALSE(CNmeaParser::ValidateChecksum(text + Wide(std::string("*") + hex)));
        }
    }
}

// The same through the sensor's road: 8-bit text with a byte of 0x80 or above at every position.
TEST(NmeaParser, ChecksumsOfAnsiTextWithHighBytesMatchTheBytes)
{
    const std::string body = "GPGLL,4916.45,N,12311.12,W,225444,A,";
    // In Windows-1252, 0x80 and 0x9F widen to units above 0xFF, while 0xA0 and 0xFF keep their
    // value, so both kinds of conversion are covered.
    for (unsigned char high : {0x80, 0x9F, 0xA0, 0xFF}) {
        for (size_t at = 0; at < body.size(); ++at) {
            SCOPED_TRACE(testing::Message() << "byte " << static_cast<unsigned>(high) << " at " << at);
            std::string narrow = "$" + body;
            narrow[1 + at] = static_cast<char>(high);
            unsigned sum = 0;
            // Starts at 1 because "$" is not part of the sum. The sum is taken over the bytes
            // before they are widened.
            for (size_t i = 1; i < narrow.size(); ++i) {
                sum ^= static_cast<unsigned char>(narrow[i]);
            }
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02X", sum);
            narrow += std::string("*") + hex;
            std::wstring wide(narrow.size(), L'\0');
            // Expects one unit for one byte. In a double-byte code page a high byte could join the
            // next one and give fewer units, and the test would stop here.
            ASSERT_EQ(static_cast<int>(narrow.size()),
                      MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(),
                                          static_cast<int>(wide.size())));
            EXPECT_TRUE(CNmeaParser::ValidateChecksum(wide));
        }
    }
}

// The index is the number of commas to pass, so field 1 of "1,A,3" is A.
TEST(NmeaParser, FieldFirstCharNeverReadsPastTheText)
{
    EXPECT_EQ(L'A', CNmeaParser::FieldFirstChar(L"1,A,3", 1));
    EXPECT_EQ(L'3', CNmeaParser::FieldFirstChar(L"1,A,3", 2));
    // An empty field, a field that is not there and an empty text all give V. RMC and GLL
    // sentences without a status thus count as void.
    EXPECT_EQ(L'V', CNmeaParser::FieldFirstChar(L"1,A,", 2));
    EXPECT_EQ(L'V', CNmeaParser::FieldFirstChar(L"1,A", 2));
    EXPECT_EQ(L'V', CNmeaParser::FieldFirstChar(L"", 1));
}

// A reader works through a view that it moves forward. A comma or a star ends a field and is
// consumed with it, and an empty field counts as read and gives DBL_MAX. With neither in sight the
// reader returns false and leaves both view and value alone.
TEST(NmeaParser, FieldReadersConsumeOneField)
{
    struct Case {
        std::wstring text;
        bool consumed;
        double value;
        std::wstring rest;
    } cases[] = {
        {L",2", true, DBL_MAX, L"2"}, {L"1.5,2", true, 1.5, L"2"}, {L"*47", true, DBL_MAX, L"47"},
        {L"2.5*47", true, 2.5, L"47"}, {L"47", false, -1.0, L"47"}, {L"", false, -1.0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        std::wstring_view text = c.text;
        // A start value that no case reads from text, so an untouched output shows up as -1.
        double value = -1.0;
        EXPECT_EQ(c.consumed, CNmeaParser::ReadDouble(text, &value));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.rest, text);
    }
    std::wstring_view text = L"x,y";
    CNmeaParser::SkipField(text);
    EXPECT_EQ(L"y", text);
    // No comma is left, so the view stays as it is and the last field is not lost.
    CNmeaParser::SkipField(text);
    EXPECT_EQ(L"y", text);
}

// The kinds write into one common set of values, and a getter returns whatever was stored last,
// whichever kind brought it.
TEST(NmeaParser, ValuesOfOneKindStayVisibleToTheOthers)
{
    CNmeaParser parser;
    parser.ParseText(Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    double latitude, longitude, altitude, utc, hdop, geoid;
    int32_t quality, used;
    parser.GetGgaValues(&latitude, &longitude, &altitude, &quality, &used, &utc, &hdop, &geoid);
    EXPECT_NEAR(48.1173, latitude, 1e-9);
    // RMC carries no fix quality, so that one is still missing although the position is there.
    EXPECT_EQ(kNoInt, quality);
}

} // namespace

namespace {

// A sentence holds the user's position, so its text may appear in the trace at the verbose level
// alone.
TEST(NmeaParser, SentencesAreTracedOnlyAtVerboseLevel)
{
    std::vector<std::string> traces;
    // The sink holds a reference to the local vector, so it has to be removed before the test
    // returns.
    SetLocationTraceSink([&](LocationTraceLevel, const std::string& text) { traces.push_back(text); });
    CNmeaParser parser;
    parser.ParseText(Nmea("GPGLL,4916.45,N,12311.12,W,225444,A,"));
    for (const auto& text : traces) {
        EXPECT_EQ(std::string::npos, text.find("4916.45")) << text;
    }
    SetLocationTraceLevel(LocationTraceLevel::Verbose);
    // The second sentence is wrong on purpose: its sum is 0x7C for "GPGLL," and 0xFC with the
    // euro's byte 0x80, not 00. It must leave a trace of the failed checksum.
    parser.ParseText(Nmea("GPGLL,4916.45,N,12311.12,W,225444,A,") + L"$GPGLL,\x20AC*00\r\n");
    SetLocationTraceLevel(LocationTraceLevel::Information);
    // The level and sink are put back before the ASSERT below, which returns from the test when it
    // fails and would otherwise leave them set for later tests.
    SetLocationTraceSink(nullptr);
    ASSERT_FALSE(traces.empty());
    EXPECT_NE(std::string::npos, traces[0].find("$GPGLL,4916.45,N"));
    EXPECT_NE(std::string::npos, traces.back().find("NMEA checksum"));
}

} // namespace
