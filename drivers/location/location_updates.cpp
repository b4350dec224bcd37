// From bridge text to data fields: the NMEA callback, one updater per sentence kind, and the state and
// data-updated rules of the fix sentence.
#include "location_sensor.h"
#include "location_trace.h"

#include "kelo_win32_string.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Doubles beyond the float range become infinities of their sign instead of undefined conversions.
float NarrowToFloat(double value)
{
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// A PRN as int32 by truncation toward zero; false for values that have no int32 (NaN, out of range).
bool PrnToInt(double prn, int32_t* value)
{
    if (!(prn > -2147483649.0 && prn < 2147483648.0)) {
        return false;
    }
    *value = static_cast<int32_t>(prn);
    return true;
}

// One plain value as a PROPVARIANT of type `vt`.
template <class Member, class Value>
PROPVARIANT PlainVariant(VARTYPE vt, Member PROPVARIANT::*member, Value value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = vt;
    v.*member = static_cast<Member>(value);
    return v;
}

// Writes the data field unless its value is the parser's "missing" mark.
template <class Member, class Value>
void WriteKnown(CLocationSensor& sensor, REFPROPERTYKEY key, bool missing, VARTYPE vt, Member PROPVARIANT::*member,
                Value value)
{
    if (!missing) {
        const PROPVARIANT v = PlainVariant(vt, member, value);
        sensor.SetDataValue(key, &v);
    }
}

} // namespace

// The state property and the sensor's state together, which signals the change.
void CLocationSensor::EnterState(ULONG state)
{
    const PROPVARIANT v = PlainVariant(VT_UI4, &PROPVARIANT::ulVal, state);
    SetPropertyValue(SENSOR_PROPERTY_STATE, &v);
    SetStateAndSignal(state);
}

void CLocationSensor::OnNmeaText(const char* text)
{
    CLocationSensor* sensor = ProcessSensor();
    if (sensor != nullptr) {
        sensor->ProcessNmeaText(text);
    }
}

void CLocationSensor::ProcessNmeaText(const char* text)
{
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    // One conversion, no measuring pass: a byte of the code page never gives more than one UTF-16 unit.
    const size_t bytes = std::strlen(text);
    if (bytes > static_cast<size_t>(INT_MAX)) {
        return;
    }
    std::wstring wide(bytes, L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(bytes), wide.data(), static_cast<int>(bytes));
    if (length <= 0) {
        return;
    }
    wide.resize(static_cast<size_t>(length));
    // Each sentence is applied as soon as it is parsed, so a fix followed by another sentence in the same
    // text still moves the state and signals. A sentence saying there is no fix ends the current one even
    // when a value of it was refused.
    parser_.ParseText(wide, [this](int32_t kind, bool saysNoFix) {
        ApplySentence(kind);
        if (saysNoFix) {
            EndCurrentFix();
        }
    });
}

void CLocationSensor::ApplySentence(int32_t kind)
{
    static void (CLocationSensor::*const kApply[])() = {
        &CLocationSensor::ApplyGga, &CLocationSensor::ApplyVtg, &CLocationSensor::ApplyRmc,
        &CLocationSensor::ApplyGll, &CLocationSensor::ApplyGsa, nullptr,
        &CLocationSensor::ApplyPhxfi,
    };
    if (kind < 0 || static_cast<size_t>(kind) >= std::size(kApply)) {
        return;
    }
    const auto apply = kApply[static_cast<size_t>(kind)];
    if (apply != nullptr) {
        (this->*apply)();
    }
}

void CLocationSensor::ApplyGga()
{
    double latitude, longitude, altitude, utcTime, hdop, geoidSeparation;
    int32_t fixQuality, satellitesUsed;
    parser_.GetGgaValues(&latitude, &longitude, &altitude, &fixQuality, &satellitesUsed, &utcTime, &hdop,
                         &geoidSeparation);
    UpdateFromGga(latitude, longitude, altitude, fixQuality, satellitesUsed, utcTime, hdop, geoidSeparation);
}

void CLocationSensor::ApplyVtg()
{
    double trueCourse, speed, magneticCourse;
    parser_.GetVtgValues(&trueCourse, &speed, &magneticCourse);
    UpdateFromVtg(trueCourse, speed, magneticCourse);
}

void CLocationSensor::ApplyRmc()
{
    double latitude, longitude, trueCourse, speed, utcTime, magneticVariation;
    parser_.GetRmcValues(&latitude, &longitude, &trueCourse, &speed, &utcTime, &magneticVariation);
    UpdateFromRmc(latitude, longitude, trueCourse, speed, utcTime, magneticVariation);
}

void CLocationSensor::ApplyGll()
{
    double latitude, longitude, utcTime;
    parser_.GetGllValues(&latitude, &longitude, &utcTime);
    UpdateFromGll(latitude, longitude, utcTime);
}

void CLocationSensor::ApplyGsa()
{
    double hdop, pdop, vdop;
    int32_t fixType;
    std::vector<double> usedPrns;
    parser_.GetGsaValues(&hdop, &fixType, &pdop, &vdop, &usedPrns);
    UpdateFromGsa(hdop, fixType, pdop, vdop, usedPrns);
}

void CLocationSensor::ApplyPhxfi()
{
    double latitude, longitude, altitude, utcTime, errorRadius;
    parser_.GetPhxfiValues(&latitude, &longitude, &altitude, &utcTime, &errorRadius);
    UpdateFromPhxfi(latitude, longitude, altitude, utcTime, errorRadius);
}

void CLocationSensor::WriteDouble(REFPROPERTYKEY key, double value)
{
    WriteKnown(*this, key, value == DBL_MAX, VT_R8, &PROPVARIANT::dblVal, value);
}

// Doubles beyond the float range become infinities of their sign.
void CLocationSensor::WriteFloat(REFPROPERTYKEY key, double value)
{
    WriteKnown(*this, key, value == DBL_MAX, VT_R4, &PROPVARIANT::fltVal, NarrowToFloat(value));
}

void CLocationSensor::WriteInt(REFPROPERTYKEY key, int32_t value)
{
    WriteKnown(*this, key, value == INT_MAX, VT_I4, &PROPVARIANT::lVal, value);
}

void CLocationSensor::WriteTimestamp(double utcTime)
{
    if (utcTime != DBL_MAX) {
        WriteKnown(*this, SENSOR_DATA_TYPE_TIMESTAMP, false, VT_FILETIME, &PROPVARIANT::filetime,
                   NmeaTimeToFileTime(utcTime));
    }
}

void CLocationSensor::UpdateFromGga(double latitude, double longitude, double altitude, int32_t fixQuality,
                                    int32_t satellitesUsed, double utcTime, double hdop, double geoidSeparation)
{
    WriteDouble(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, geoidSeparation);
    WriteDouble(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, altitude);
    WriteFloat(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, hdop);
    WriteDouble(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
    WriteDouble(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, longitude);
    WriteInt(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, satellitesUsed);
    WriteInt(SENSOR_DATA_TYPE_FIX_QUALITY, fixQuality);
    WriteTimestamp(utcTime);
}

void CLocationSensor::UpdateFromVtg(double trueCourse, double speed, double magneticCourse)
{
    WriteFloat(SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, magneticCourse);
    WriteFloat(SENSOR_DATA_TYPE_SPEED_KNOTS, speed);
    WriteFloat(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, trueCourse);
}

void CLocationSensor::UpdateFromRmc(double latitude, double longitude, double trueCourse, double speed,
                                    double utcTime, double magneticVariation)
{
    WriteDouble(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
    WriteDouble(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, longitude);
    WriteFloat(SENSOR_DATA_TYPE_SPEED_KNOTS, speed);
    WriteFloat(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, trueCourse);
    WriteTimestamp(utcTime);
}

void CLocationSensor::UpdateFromGll(double latitude, double longitude, double utcTime)
{
    WriteDouble(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
    WriteDouble(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, longitude);
    WriteTimestamp(utcTime);
}

// The count is always written; the PRN buffer (little-endian int32 values) only when PRNs were listed.
void CLocationSensor::UpdateFromGsa(double hdop, int32_t fixType, double pdop, double vdop,
                                    const std::vector<double>& usedPrns)
{
    int32_t prns[kMaxUsedPrns];
    size_t count = 0;
    for (size_t i = 0; i < usedPrns.size() && i < kMaxUsedPrns; ++i) {
        if (usedPrns[i] != DBL_MAX && PrnToInt(usedPrns[i], &prns[count])) {
            ++count;
        }
    }
    WriteInt(SENSOR_DATA_TYPE_FIX_TYPE, fixType);
    WriteFloat(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, hdop);
    WriteFloat(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, pdop);
    WriteInt(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, static_cast<int32_t>(count));
    if (!usedPrns.empty()) {
        BYTE bytes[kMaxUsedPrns * 4];
        for (size_t i = 0; i < count; ++i) {
            const uint32_t value = static_cast<uint32_t>(prns[i]);
            for (size_t b = 0; b < 4; ++b) {
                bytes[i * 4 + b] = static_cast<BYTE>(value >> (8 * b));
            }
        }
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_VECTOR | VT_UI1;
        v.caub.cElems = static_cast<ULONG>(count * 4);
        v.caub.pElems = bytes;
        SetDataValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, &v);
    }
    WriteFloat(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, vdop);
}

// After the values: a complete fix makes the sensor READY and signals a data update when it differs from
// the last one reported; an incomplete one while READY falls back to INITIALIZING and forgets that fix.
void CLocationSensor::UpdateFromPhxfi(double latitude, double longitude, double altitude, double utcTime,
                                      double errorRadius)
{
    WriteDouble(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, altitude);
    WriteDouble(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, errorRadius);
    WriteDouble(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
    WriteDouble(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, longitude);
    WriteTimestamp(utcTime);

    const bool changed = PositionChanged(latitude, longitude, errorRadius);
    const ULONG state = GetState();
    if (latitude != DBL_MAX && longitude != DBL_MAX && errorRadius != DBL_MAX) {
        if (state == SENSOR_STATE_NO_DATA || state == SENSOR_STATE_INITIALIZING) {
            EnterState(SENSOR_STATE_READY);
        }
        if (changed) {
            SignalDataUpdated();
            RememberPosition(latitude, longitude, errorRadius);
        }
    } else if (state == SENSOR_STATE_READY) {
        EndCurrentFix();
    }
}

void CLocationSensor::EndCurrentFix()
{
    if (GetState() == SENSOR_STATE_READY) {
        EnterState(SENSOR_STATE_INITIALIZING);
        RememberPosition(DBL_MAX, DBL_MAX, DBL_MAX);
    }
}

// Exact comparison; a NaN never equals and so always counts as changed.
bool CLocationSensor::PositionChanged(double latitude, double longitude, double errorRadius)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    return !(latitude == lastLatitude_ && longitude == lastLongitude_ && errorRadius == lastErrorRadius_);
}

void CLocationSensor::RememberPosition(double latitude, double longitude, double errorRadius)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    lastLatitude_ = latitude;
    lastLongitude_ = longitude;
    lastErrorRadius_ = errorRadius;
}
