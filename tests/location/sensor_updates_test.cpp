// From NMEA sentences to data fields, and the fix sentence's state and data-updated rules.
#include "sensor_fixture.h"

#include <cmath>
#include <cstring>

namespace {

// PHXFI carries time, latitude, longitude, altitude and last the error radius, here 12.5 m.
// kOtherFix moves the latitude by 0.002 minutes and the time by one second, so it counts as a
// different fix, while kNoFix has a time but leaves every position field blank. Nmea is given a
// bare body; Wide is given a whole sentence with its own $ and checksum.
const std::wstring kFix = Nmea("PHXFI,123519.0,4807.038,N,01131.000,E,545.4,12.5");
const std::wstring kOtherFix = Nmea("PHXFI,123520.0,4807.040,N,01131.000,E,545.4,12.5");
const std::wstring kNoFix = Nmea("PHXFI,123521.0,,,,,,");

// One double holds the expected number for each variant type, and ExpectValue converts it as vt
// demands. The key is a reference, so it has to name a constant that outlives the table, not a
// temporary.
struct Expected {
    const PROPERTYKEY& key;
    VARTYPE vt;
    double value;
};

// Types without a case, such as VT_FILETIME and the PRN byte vector, have only their type checked,
// so their value in the tables is a dummy 0. The float case narrows the expected number first,
// because 0.9 as a double differs from 0.9f. A failed ASSERT_EQ leaves only this function; the
// calling test goes on.
void ExpectValue(const PROPVARIANT& v, const Expected& e)
{
    ASSERT_EQ(e.vt, v.vt);
    switch (v.vt) {
    case VT_R8:
        EXPECT_NEAR(e.value, v.dblVal, 1e-9);
        break;
    case VT_R4:
        EXPECT_FLOAT_EQ(static_cast<float>(e.value), v.fltVal);
        break;
    case VT_I4:
        EXPECT_EQ(static_cast<LONG>(e.value), v.lVal);
        break;
    default:
        break;
    }
}

// Each sentence is fed to a fresh sensor, and two checks together pin down what it writes: every
// listed field has its value, and the number of non-empty fields equals the number listed. A stray
// write to an unlisted field therefore fails the count even though no expectation names that
// field.
TEST_F(SensorTest, EachSentenceKindWritesItsDataFieldsWithoutSignalling)
{
    struct Case {
        const char* what;
        std::wstring text;
        std::vector<Expected> fields;
    };
    // Coordinates are degrees and minutes run together: 4807.038 is 48 + 7.038 / 60 = 48.1173, and
    // S or W makes the result negative. The GSA count of 5 comes from the filled PRN slots 04, 05,
    // 09, 12 and 24, with the blank slots between them skipped.
    const Case cases[] = {
        {"GGA",
         Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"),
         {{SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, VT_R8, 46.9},
          {SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, VT_R8, 545.4},
          {SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, VT_R4, 0.9},
          {SENSOR_DATA_TYPE_LATITUDE_DEGREES, VT_R8, 48.1173},
          {SENSOR_DATA_TYPE_LONGITUDE_DEGREES, VT_R8, 11.0 + 31.0 / 60.0},
          {SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, VT_I4, 8},
          {SENSOR_DATA_TYPE_FIX_QUALITY, VT_I4, 1},
          {SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME, 0}}},
        {"VTG",
         Nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"),
         {{SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, VT_R4, 34.4},
          {SENSOR_DATA_TYPE_SPEED_KNOTS, VT_R4, 5.5},
          {SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, VT_R4, 54.7}}},
        {"RMC",
         Nmea("GPRMC,123519,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W"),
         {{SENSOR_DATA_TYPE_LATITUDE_DEGREES, VT_R8, -48.1173},
          {SENSOR_DATA_TYPE_LONGITUDE_DEGREES, VT_R8, -(11.0 + 31.0 / 60.0)},
          {SENSOR_DATA_TYPE_SPEED_KNOTS, VT_R4, 22.4},
          {SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, VT_R4, 84.4},
          {SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME, 0}}},
        {"GLL",
         Nmea("GPGLL,4916.45,N,12311.12,W,225444,A,"),
         {{SENSOR_DATA_TYPE_LATITUDE_DEGREES, VT_R8, 49.0 + 16.45 / 60.0},
          {SENSOR_DATA_TYPE_LONGITUDE_DEGREES, VT_R8, -(123.0 + 11.12 / 60.0)},
          {SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME, 0}}},
        {"GSA",
         Nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
         {{SENSOR_DATA_TYPE_FIX_TYPE, VT_I4, 3},
          {SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, VT_R4, 1.3},
          {SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, VT_R4, 2.5},
          {SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, VT_I4, 5},
          {SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, VT_VECTOR | VT_UI1, 0},
          {SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, VT_R4, 2.1}}},
    };
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilding the fixture drops the fields written by the previous case. Without it the
        // GGA's fix quality, for example, would still be set when the VTG's non-empty fields are
        // counted.
        TearDown();
        SetUp();
        // The subscription belongs to the sensor just set up and must come before Feed. Without a
        // subscriber no event is set at all, and the two checks for unsignalled events below would
        // pass without proving anything.
        sensor_->OnClientSubscribeToEvents(nullptr, id_);
        Feed(c.text);
        size_t written = 0;
        for (const auto& e : c.fields) {
            PROPVARIANT v = Data(e.key);
            ExpectValue(v, e);
            PropVariantClear(&v);
            ++written;
        }
        CComPtr<IPortableDeviceValues> all;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&all)));
        ASSERT_EQ(S_OK, sensor_->CopyDataValues(all));
        DWORD count = 0;
        all->GetCount(&count);
        // CopyDataValues hands over fields that were never written too, as VT_EMPTY entries. The
        // total stays at 16 whatever was fed, so the entries have to be counted by type.
        ASSERT_EQ(16u, count);
        size_t nonEmpty = 0;
        for (DWORD i = 0; i < count; ++i) {
            PROPVARIANT v;
            all->GetAt(i, nullptr, &v);
            nonEmpty += v.vt != VT_EMPTY;
            PropVariantClear(&v);
        }
        EXPECT_EQ(written, nonEmpty) << "no other field is written";
        EXPECT_FALSE(Signalled(dataUpdated_));
        EXPECT_FALSE(Signalled(stateChanged_));
        // Even a GGA with a valid position leaves the state at NO_DATA; in these tests it takes a
        // complete PHXFI sentence to make the sensor READY.
        EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_NO_DATA), sensor_->GetState());
    }
}

// A GLL sentence has a time of day but no date, so the date has to come from the clock. With the
// clock held at 13:00 on 14 March 2026, 123519.500 must become 12:35:19.500 on the 14th.
TEST_F(SensorTest, TimestampIsTheFixTimeToday)
{
    SYSTEMTIME today{2026, 3, 0, 14, 13, 0, 0, 0};
    FILETIME now;
    ASSERT_TRUE(SystemTimeToFileTime(&today, &now));
    // The two halves of the FILETIME are joined into one 64-bit tick count. The scope object has
    // to be alive when Feed runs, since the timestamp takes its day from this clock.
    kelo::clock::VirtualScope clock((static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    Feed(Nmea("GPGLL,4916.45,N,12311.12,W,123519.500,A,"));
    PROPVARIANT v = Data(SENSOR_DATA_TYPE_TIMESTAMP);
    SYSTEMTIME stamp;
    ASSERT_TRUE(FileTimeToSystemTime(&v.filetime, &stamp));
    EXPECT_EQ(today.wDay, stamp.wDay);
    EXPECT_EQ(12, stamp.wHour);
    EXPECT_EQ(35, stamp.wMinute);
    EXPECT_EQ(19, stamp.wSecond);
    EXPECT_EQ(500, stamp.wMilliseconds);
}

// Any other variant type gives an empty vector, so a field that was never written shows up as a
// plain mismatch and the wrong union member is not read. The bytes are copied, so the result stays
// valid after PropVariantClear.
std::vector<BYTE> Bytes(const PROPVARIANT& v)
{
    if (v.vt != (VT_VECTOR | VT_UI1)) {
        return {};
    }
    return std::vector<BYTE>(v.caub.pElems, v.caub.pElems + v.caub.cElems);
}

// Each PRN takes four bytes, low byte first, and a fraction is cut off, not rounded: 3.9 is stored
// as 3, 0, 0, 0. A later sentence with no PRNs sets the count to 0 but leaves the old bytes, so
// the count and the list can disagree.
TEST_F(SensorTest, UsedPrnsAreLittleEndianInt32)
{
    Feed(Nmea("GPGSA,A,3,3.9,12,,,,,,,,,,,2.5,1.3,2.1"));
    PROPVARIANT prns = Data(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS);
    EXPECT_EQ((std::vector<BYTE>{3, 0, 0, 0, 12, 0, 0, 0}), Bytes(prns));
    // The variant owns the vector's memory, so it is released before the same variable is assigned
    // again further down.
    PropVariantClear(&prns);

    Feed(Nmea("GPGSA,A,1,,,,,,,,,,,,,,,"));
    PROPVARIANT count = Data(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    EXPECT_EQ(VT_I4, count.vt);
    EXPECT_EQ(0, count.lVal);
    prns = Data(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS);
    EXPECT_EQ((std::vector<BYTE>{3, 0, 0, 0, 12, 0, 0, 0}), Bytes(prns)) << "an empty list keeps the PRNs";
    PropVariantClear(&prns);
}

TEST_F(SensorTest, ValuesBeyondTheirRangesNeverReachTheSensorsData)
{
    Feed(Nmea("GPGSA,A,3,3,12,,,,,,,,,,,2.5,1.3,2.1"));
    Feed(Nmea("GPGSA,A,3,1e20,-1e20,nan,inf,7,-3.5,,,,,,,1e300,-1e300,1e39"));
    PROPVARIANT count = Data(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    EXPECT_EQ(2, count.lVal) << "the refused sentence changed the count";
    PROPVARIANT prns = Data(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS);
    EXPECT_EQ((std::vector<BYTE>{3, 0, 0, 0, 12, 0, 0, 0}), Bytes(prns));
    PropVariantClear(&prns);
    PROPVARIANT pdop = Data(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION);
    PROPVARIANT hdop = Data(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION);
    PROPVARIANT vdop = Data(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION);
    EXPECT_FLOAT_EQ(2.5f, pdop.fltVal);
    EXPECT_FLOAT_EQ(1.3f, hdop.fltVal);
    EXPECT_FLOAT_EQ(2.1f, vdop.fltVal);
}

// Three feeds separate the two events. The first fix changes state and data, the identical one
// changes neither, and the moved one changes only data because the sensor is already READY.
// Signalled also consumes the event it reports, which is why the second round can expect false
// without a reset.
TEST_F(SensorTest, FirstCompleteFixMakesTheSensorReadyAndSignalsOnce)
{
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    Feed(kFix);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
    PROPVARIANT state = Property(SENSOR_PROPERTY_STATE);
    EXPECT_EQ(VT_UI4, state.vt);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), state.ulVal);
    EXPECT_TRUE(Signalled(stateChanged_));
    EXPECT_TRUE(Signalled(dataUpdated_));
    PROPVARIANT radius = Data(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS);
    EXPECT_DOUBLE_EQ(12.5, radius.dblVal);

    Feed(kFix);
    EXPECT_FALSE(Signalled(stateChanged_));
    EXPECT_FALSE(Signalled(dataUpdated_)) << "an identical fix is not reported again";

    Feed(kOtherFix);
    EXPECT_FALSE(Signalled(stateChanged_));
    EXPECT_TRUE(Signalled(dataUpdated_));
}

TEST_F(SensorTest, LostFixFallsBackToInitialisingAndForgetsThePosition)
{
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    Feed(kFix);
    // Called only to clear the events the first fix raised, so that the checks below see just what
    // the lost fix causes.
    Signalled(stateChanged_);
    Signalled(dataUpdated_);

    Feed(kNoFix);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_INITIALIZING), sensor_->GetState());
    PROPVARIANT state = Property(SENSOR_PROPERTY_STATE);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_INITIALIZING), state.ulVal);
    EXPECT_TRUE(Signalled(stateChanged_));
    EXPECT_FALSE(Signalled(dataUpdated_));

    Feed(kNoFix);
    EXPECT_FALSE(Signalled(stateChanged_)) << "no fix while not ready changes nothing";

    // This is the same position as before the loss. It is reported only because losing the fix
    // also dropped the remembered position; otherwise it would count as an identical fix and stay
    // silent.
    Feed(kFix);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
    EXPECT_TRUE(Signalled(stateChanged_));
    EXPECT_TRUE(Signalled(dataUpdated_)) << "the old position is new again";
}

// A receiver without a fix yet, as it writes it: fix quality 0, no satellites, the pole as a placeholder.
const std::wstring kReceiverNoFixGga = Wide("$GPGGA,235946.005,8960.000000,N,00000.000000,E,0,0,,137.000,M,13.000,M,,*49\r\n");
// Status V marks this RMC as void. RMC has no fix quality field, so unlike the GGA above it leaves
// that data field as it was.
const std::wstring kReceiverNoFixRmc = Nmea("GPRMC,235946.005,V,8960.000000,N,00000.000000,E,0.000000,0.000000,060180,,,N");

// The no-fix GGA is accepted as data, not refused: quality 0 and 0 satellites are written, and
// 8960.000000 becomes 89 + 60 / 60 = 90 degrees. The state stays NO_DATA, since there was no
// earlier fix to lose.
TEST_F(SensorTest, AReceiversNoFixReachesTheClientAtColdStart)
{
    Feed(kReceiverNoFixGga);
    PROPVARIANT quality = Data(SENSOR_DATA_TYPE_FIX_QUALITY);
    ASSERT_EQ(VT_I4, quality.vt) << "the no-fix sentence was refused";
    EXPECT_EQ(0, quality.lVal);
    PROPVARIANT satellites = Data(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    EXPECT_EQ(0, satellites.lVal);
    PROPVARIANT latitude = Data(SENSOR_DATA_TYPE_LATITUDE_DEGREES);
    EXPECT_DOUBLE_EQ(90.0, latitude.dblVal);
    PROPVARIANT stamp = Data(SENSOR_DATA_TYPE_TIMESTAMP);
    EXPECT_EQ(VT_FILETIME, stamp.vt);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_NO_DATA), sensor_->GetState());
}

// After a fix, every way a receiver says it has none ends it: the sensor is no longer READY, and the next
// fix, even at the old position, is reported as new.
TEST_F(SensorTest, EverySentenceSayingNoFixEndsTheCurrentOne)
{
    // The quality becomes 0 only for the receiver's GGA, which is accepted. The other cases keep
    // the 1 written at the start of each round, either because the sentence has no quality field
    // or because it is refused. A refused sentence therefore writes no quality and yet still ends
    // the fix.
    const struct {
        const char* what;
        std::wstring text;
        int32_t fixQuality; // the data field afterwards
    } cases[] = {
        {"the receiver's GGA", kReceiverNoFixGga, 0},
        {"the receiver's RMC", kReceiverNoFixRmc, 1},
        {"a GLL void", Nmea("GPGLL,4916.45,N,12311.12,W,225444,V,"), 1},
        {"a GGA of quality 0 refused for its HDOP", Nmea("GPGGA,123600,4807.038,N,01131.000,E,0,00,-1,545.4,M,46.9,M,,"), 1},
        {"a PHXFI refused for its error radius", Nmea("PHXFI,123600,4807.038,N,01131.000,E,545.4,-1"), 1},
        {"a PHXFI without a position", kNoFix, 1},
    };
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sensor is not rebuilt between cases, so this GGA puts the fix quality back to 1
        // after a case that left it at 0.
        Feed(Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"));
        Feed(kFix);
        ASSERT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
        Signalled(stateChanged_);
        Signalled(dataUpdated_);

        Feed(c.text);
        EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_INITIALIZING), sensor_->GetState());
        PROPVARIANT state = Property(SENSOR_PROPERTY_STATE);
        EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_INITIALIZING), state.ulVal);
        EXPECT_TRUE(Signalled(stateChanged_));
        PROPVARIANT quality = Data(SENSOR_DATA_TYPE_FIX_QUALITY);
        EXPECT_EQ(c.fixQuality, quality.lVal);

        Feed(kFix);
        EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
        EXPECT_TRUE(Signalled(dataUpdated_)) << "the old fix was still taken as current";
    }
}

// The last two sentences hold odd values, a heading of 360.1 and a fix quality of 9. Neither says
// that there is no fix, so the sensor must stay READY, in contrast to a refused GGA of quality 0.
TEST_F(SensorTest, ValidSentencesWithoutANoFixKeepTheSensorReady)
{
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    Feed(kFix);
    Feed(Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"));
    Feed(Nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    Feed(Nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"));
    Feed(Nmea("GPVTG,360.1,T,034.4,M,005.5,N,010.2,K"));
    Feed(Nmea("GPGGA,123600,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,"));
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
}

// A time that rounds up to 24:00:00 is no time of day: the sentence carrying it reaches no data field, and a
// fix carrying it is no fix.
TEST_F(SensorTest, ATimeRoundingToMidnightIsRefusedAtTheSensor)
{
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    // At millisecond precision 59.9996 seconds rounds to 60.000, which carries 23:59 over to
    // 24:00:00. The 59.999 used further down needs no rounding and stays within the day.
    Feed(Nmea("GPGGA,235959.9996,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    Feed(Nmea("GPRMC,235959.9996,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    Feed(Nmea("PHXFI,235959.9996,4807.038,N,01131.000,E,545.4,12.5"));
    // The keys cover all three sentences: fix quality would come from the GGA, speed from the RMC
    // and error radius from the PHXFI. VT_EMPTY shows that none of them wrote anything.
    for (const PROPERTYKEY& key : {SENSOR_DATA_TYPE_TIMESTAMP, SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_FIX_QUALITY,
                                   SENSOR_DATA_TYPE_SPEED_KNOTS, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS}) {
        PROPVARIANT value = Data(key);
        EXPECT_EQ(VT_EMPTY, value.vt);
    }
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_NO_DATA), sensor_->GetState());
    EXPECT_FALSE(Signalled(dataUpdated_));

    Feed(Nmea("PHXFI,235959.999,4807.038,N,01131.000,E,545.4,12.5"));
    PROPVARIANT stamp = Data(SENSOR_DATA_TYPE_TIMESTAMP);
    EXPECT_EQ(VT_FILETIME, stamp.vt) << "the last millisecond of the day is a time";
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
}

// Subscribers decide only whether events are set. The state and the remembered position follow the
// fix regardless.
TEST_F(SensorTest, WithoutSubscribersNoEventIsSetButTheStateMoves)
{
    Feed(kFix);
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
    EXPECT_FALSE(Signalled(stateChanged_));
    EXPECT_FALSE(Signalled(dataUpdated_));
    // The position was remembered, so a subscriber arriving now hears nothing for the same fix.
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    Feed(kFix);
    EXPECT_FALSE(Signalled(dataUpdated_));
}

// The GGA comes last in the text, so code that looked only at the final sentence would miss the
// fix. READY shows that the first sentence was handled, and quality 1 that the second was too.
TEST_F(SensorTest, FixFollowedByAnotherSentenceInOneTextStillCounts)
{
    sensor_->OnClientSubscribeToEvents(nullptr, id_);
    Feed(kFix + Wide("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"));
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
    EXPECT_TRUE(Signalled(dataUpdated_));
    PROPVARIANT quality = Data(SENSOR_DATA_TYPE_FIX_QUALITY);
    EXPECT_EQ(1, quality.lVal);
}

// With status V the RMC's own numbers are ignored. The latitude stays at the GLL's 49 + 16.45 / 60
// and does not become 48.1173, and the speed of 22.4 is not written, as no earlier sentence
// supplied one.
TEST_F(SensorTest, VoidRmcAppliesTheValuesHeldFromEarlierSentences)
{
    Feed(Nmea("GPGLL,4916.45,N,12311.12,W,225444,A,"));
    Feed(Nmea("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
    PROPVARIANT latitude = Data(SENSOR_DATA_TYPE_LATITUDE_DEGREES);
    EXPECT_NEAR(49.0 + 16.45 / 60.0, latitude.dblVal, 1e-9);
    PROPVARIANT speed = Data(SENSOR_DATA_TYPE_SPEED_KNOTS);
    EXPECT_EQ(VT_EMPTY, speed.vt);
}

TEST_F(SensorTest, TextInPiecesAndNoiseIsHandled)
{
    const std::string fix(kFix.begin(), kFix.end());
    // The first 20 characters stop inside the sentence, so nothing may happen yet. The unfinished
    // piece has to be kept between calls for the second one to complete the fix.
    CLocationSensor::OnNmeaText(fix.substr(0, 20).c_str());
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_NO_DATA), sensor_->GetState());
    CLocationSensor::OnNmeaText(fix.substr(20).c_str());
    EXPECT_EQ(static_cast<ULONG>(SENSOR_STATE_READY), sensor_->GetState());
    // These three calls have no expectation after them; the test passes if they return. The last
    // text has the outline of a sentence, with $, * and a line end, but holds bytes above 0x7F,
    // which are negative where char is signed.
    CLocationSensor::OnNmeaText(nullptr);
    CLocationSensor::OnNmeaText("");
    CLocationSensor::OnNmeaText("\xff\xfe$\x80\x9f,*\r\n");
}

// Blank slots pad each list to twelve, so the dilution values sit at the same place in every case.
// The sensor is kept between cases, so each longer list must replace the shorter one completely.
TEST_F(SensorTest, AGsaOfUpToTwelveUsedPrnsReachesTheDataWhole)
{
    struct Case {
        const char* body;
        int32_t count;
    } cases[] = {
        {"GPGSA,A,3,01,02,03,04,05,06,07,08,,,,,2.5,1.3,2.1", 8},
        {"GPGSA,A,3,01,02,03,04,05,06,07,08,09,,,,2.5,1.3,2.1", 9},
        {"GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,2.5,1.3,2.1", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Feed(Nmea(c.body));
        PROPVARIANT count = Data(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
        EXPECT_EQ(c.count, count.lVal);
        PROPVARIANT prns = Data(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS);
        std::vector<BYTE> expected;
        // The PRNs run from 1 without gaps and fit in one byte, so each adds its number and three
        // zero bytes; twelve of them make 48 bytes.
        for (int32_t prn = 1; prn <= c.count; ++prn) {
            expected.insert(expected.end(), {static_cast<BYTE>(prn), 0, 0, 0});
        }
        EXPECT_EQ(expected, Bytes(prns));
        PropVariantClear(&prns);
        PROPVARIANT vdop = Data(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION);
        EXPECT_FLOAT_EQ(2.1f, vdop.fltVal) << "the fields after the twelve PRN fields are read in place";
    }
}

} // namespace
