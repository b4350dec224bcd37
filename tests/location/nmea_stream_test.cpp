// Stream assembly: sentences split across pieces, several per piece, GSV sets, and hostile streams that
// must keep memory bounded.
#include "nmea_sentences.h"

#include <gtest/gtest.h>

namespace {

// A complete sentence with a correct checksum and CR LF, which the tests use whole or cut into
// pieces.
const std::wstring kGga = Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");

// The return value belongs to the last sentence, but the values of all accepted ones add up, later
// ones replacing earlier.
TEST(NmeaStream, LastCompletedSentenceGivesTheResult)
{
    CNmeaParser parser;
    const std::wstring rmc = Nmea("GPRMC,000001,A,1000.000,N,01000.000,E,001.0,002.0,230394,003.1,W");
    EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(rmc + kGga));
    const NmeaValues v = Snapshot(parser);
    EXPECT_NEAR(48.1173, v.latitude, 1e-9);
    EXPECT_DOUBLE_EQ(123519.0, v.utcTime);
    // GGA has no speed, so the 1.0 from the RMC remains while its latitude of 10 degrees has been
    // replaced.
    EXPECT_DOUBLE_EQ(1.0, v.speed);

    // The good GGA comes first, yet the result is that of the refused sentence behind it.
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(kGga + Wide("$GPGGA,1*00\r\n")));
}

// A line without "$" is not reported at all, whereas one that starts with "$" and fails its
// checksum is reported as NMEA_KIND_NONE.
TEST(NmeaStream, EachCompletedSentenceIsReportedInOrder)
{
    CNmeaParser parser;
    std::vector<int32_t> kinds;
    const std::wstring text = Nmea("PHXFI,1,1000.000,N,01000.000,E,1,2") + Wide("junk\r\n$BAD*00\r\n") + kGga;
    EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(text, [&](int32_t kind, bool) { kinds.push_back(kind); }));
    EXPECT_EQ((std::vector<int32_t>{NMEA_KIND_PHXFI, NMEA_KIND_NONE, NMEA_KIND_GGA}), kinds);
}

// The no-fix flag is separate from the kind. A GGA with quality 0 sets it even when its HDOP of -1
// gets it refused, but a quality of 9 does not. In PHXFI an empty or negative error radius sets
// it, and a GSA of fix type 1 leaves it false. After a wrong checksum it stays false, since the
// text cannot be relied on.
TEST(NmeaStream, EachSentenceTellsWhetherTheReceiverSaidItHasNoFix)
{
    const struct {
        std::wstring text;
        int32_t kind;
        bool saysNoFix;
    } cases[] = {
        {kGga, NMEA_KIND_GGA, false},
        {Wide("$GPGGA,123519,,,,,0,00,,,M,,M,,*6B\r\n"), NMEA_KIND_GGA, true},
        {Nmea("GPGGA,123519,4807.038,N,01131.000,E,0,00,-1,545.4,M,46.9,M,,"), NMEA_KIND_NONE, true},
        {Nmea("GPGGA,123519,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,"), NMEA_KIND_NONE, false},
        {Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), NMEA_KIND_RMC, false},
        {Nmea("GPRMC,123519,V,,,,,,,230394,,"), NMEA_KIND_RMC, true},
        {Nmea("GPGLL,4916.45,N,12311.12,W,225444,V,"), NMEA_KIND_GLL, true},
        {Nmea("PHXFI,123519,4807.038,N,01131.000,E,545.4,12.5"), NMEA_KIND_PHXFI, false},
        {Nmea("PHXFI,123519,4807.038,N,01131.000,E,545.4,"), NMEA_KIND_PHXFI, true},
        {Nmea("PHXFI,123519,4807.038,N,01131.000,E,545.4,-1"), NMEA_KIND_NONE, true},
        {Nmea("GPGSA,A,1,,,,,,,,,,,,,,,"), NMEA_KIND_GSA, false},
        {Wide("$GPGGA,123519,,,,,0,00,,,M,,M,,*00\r\n"), NMEA_KIND_NONE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        CNmeaParser parser;
        std::vector<std::pair<int32_t, bool>> seen;
        parser.ParseText(c.text, [&](int32_t kind, bool saysNoFix) { seen.emplace_back(kind, saysNoFix); });
        // Comparing the whole list also proves that one sentence makes exactly one call.
        EXPECT_EQ((std::vector<std::pair<int32_t, bool>>{{c.kind, c.saysNoFix}}), seen);
    }
}

// Tries every place to cut, including inside the checksum and between CR and LF. With the LF alone
// outstanding the first call must still return NONE, so a CR does not complete a sentence.
TEST(NmeaStream, TextSplitAcrossCallsIsCarriedOver)
{
    for (size_t cut = 1; cut < kGga.size(); ++cut) {
        SCOPED_TRACE(cut);
        CNmeaParser parser;
        // The text before "$" is dropped and must not spoil the sentence that is carried over.
        EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(L"noise before" + kGga.substr(0, cut)));
        EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(kGga.substr(cut)));
        EXPECT_NEAR(48.1173, Snapshot(parser).latitude, 1e-9);
    }
    CNmeaParser parser;
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(kGga.substr(0, 10)));
    // An empty piece must not throw away the ten characters already waiting.
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(L""));
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(kGga.substr(10, 20)));
    EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(kGga.substr(30)));
}

// A line end closes whatever was begun: the 20 characters kept from the first call do not survive
// the second.
TEST(NmeaStream, TextWithoutDollarIsDiscarded)
{
    CNmeaParser parser;
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(kGga.substr(0, 20)));
    EXPECT_EQ(NMEA_KIND_NONE, parser.ParseText(L"no sentence here\n"));
    EXPECT_EQ(0u, parser.CarryOverLength());
}

// A set of three messages, with 4 + 4 + 3 satellites, is gathered into one list in the order
// received.
TEST(NmeaStream, GsvSetIsAssembledAcrossSentences)
{
    CNmeaParser parser;
    parser.ParseText(Nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"));
    parser.ParseText(Nmea("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00"));
    parser.ParseText(Nmea("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,"));
    std::vector<NmeaSatellite> satellites;
    int32_t inView = 0;
    parser.CopySatellites(&satellites, &inView);
    EXPECT_EQ(11, inView);
    ASSERT_EQ(11u, satellites.size());
    const double prns[] = {3, 4, 6, 13, 14, 16, 18, 19, 22, 24, 27};
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(prns[i], satellites[i].prn) << i;
    }
    // Index 8 is PRN 22, the first satellite of the third message.
    EXPECT_DOUBLE_EQ(42.0, satellites[8].elevation);
    EXPECT_EQ(67, satellites[8].azimuth);
    EXPECT_DOUBLE_EQ(42.0, satellites[8].snr);
    // The last SNR field is empty, so the satellite is listed with its SNR missing.
    EXPECT_EQ(DBL_MAX, satellites[10].snr);

    // Message 1 of a new set replaces the old list, leaving one satellite and not twelve.
    parser.ParseText(Nmea("GPGSV,1,1,01,31,10,100,20"));
    parser.CopySatellites(&satellites, &inView);
    ASSERT_EQ(1u, satellites.size());
    EXPECT_EQ(31.0, satellites[0].prn);
}

TEST(NmeaStream, GsvSatelliteCountsThatAdmitNone)
{
    // An empty, negative or zero count admits no satellite, although the sentence describes one.
    // The last value is the lowest int32_t.
    for (const char* inView : {"", "-1", "0", "-2147483648"}) {
        SCOPED_TRACE(inView);
        CNmeaParser parser;
        parser.ParseText(Nmea(std::string("GPGSV,1,1,") + inView + ",03,03,111,00"));
        std::vector<NmeaSatellite> satellites;
        int32_t count = 0;
        parser.CopySatellites(&satellites, &count);
        EXPECT_TRUE(satellites.empty());
    }
}

TEST(NmeaStream, EndlessTextWithoutLineEndStaysBounded)
{
    CNmeaParser parser;
    // Ends in CR without LF, so no sentence is ever completed and the text would pile up without a
    // limit.
    const std::wstring piece = Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r");
    for (int i = 0; i < 10000; ++i) {
        parser.ParseText(piece);
        ASSERT_LE(parser.CarryOverLength(), CNmeaParser::kMaxCarryOver);
    }
    // The text before "$" is discarded, and the unfinished sentence after it is longer than may be
    // carried over, so it is dropped whole instead of being cut.
    parser.ParseText(std::wstring(100000, L'x') + L"$" + std::wstring(100000, L'7'));
    EXPECT_EQ(0u, parser.CarryOverLength());
    // The stream recovers at the next sentence start.
    EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(L"\n" + kGga));
}

// The count of 9999 would admit far more than the limit, and message 2 comes 5000 times, offering
// 4 + 20000 satellites. The list must stop at kMaxSatellites.
TEST(NmeaStream, ThousandsOfSatellitesStayBounded)
{
    CNmeaParser parser;
    parser.ParseText(Nmea("GPGSV,9,1,9999,01,01,001,01,02,02,002,02,03,03,003,03,04,04,004,04"));
    for (int i = 0; i < 5000; ++i) {
        parser.ParseText(Nmea("GPGSV,9,2,9999,05,05,005,05,06,06,006,06,07,07,007,07,08,08,008,08"));
    }
    std::vector<NmeaSatellite> satellites;
    int32_t inView = 0;
    parser.CopySatellites(&satellites, &inView);
    EXPECT_EQ(CNmeaParser::kMaxSatellites, satellites.size());
    // The count stated by the receiver is passed on unchanged, so it can be larger than the list.
    EXPECT_EQ(9999, inView);
}

// Text that arrives complete is not held to a length limit here: the 5000 zeros fill the last
// field and the GGA is still accepted.
TEST(NmeaStream, LongSentencesInOnePieceAreStillRead)
{
    CNmeaParser parser;
    const std::wstring longGga = Nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," +
                                      std::string(5000, '0'));
    EXPECT_EQ(NMEA_KIND_GGA, parser.ParseText(longGga));
}

} // namespace
