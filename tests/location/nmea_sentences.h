// Test helpers: NMEA sentences with their checksums, and the parser's values gathered in one record.
#pragma once

#include "nmea_parser.h"

#include <cstdio>
#include <string>

// "$" + body + "*hh" with the body's checksum, then CR LF.
inline std::wstring Nmea(const std::string& body, const char* ending = "\r\n")
{
    // The sum covers the body without "$" and "*"; an empty body gives 00.
    unsigned sum = 0;
    for (char c : body) {
        // Without the cast, a negative char would set bits above the low byte and spoil the two
        // hex digits.
        sum ^= static_cast<unsigned char>(c);
    }
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02X", sum);
    const std::string text = "$" + body + "*" + hex + ending;
    return std::wstring(text.begin(), text.end());
}

// Adds no checksum. It widens char by char, without a code page, so it suits ASCII text.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Holds the parser's merged state, not one sentence: fields may come from different kinds.
struct NmeaValues {
    double latitude, longitude, altitude, utcTime, hdop, geoidSeparation;
    int32_t fixQuality, satellitesUsed;
    double trueCourse, speed, magneticCourse, magneticVariation;
    double pdop, vdop, errorRadius;
    int32_t fixType;
    std::vector<double> usedPrns;
};

// Each field is taken from one getter; what the others return besides goes to a throwaway
// variable.
inline NmeaValues Snapshot(const CNmeaParser& parser)
{
    NmeaValues v{};
    double unused;
    parser.GetGgaValues(&v.latitude, &v.longitude, &v.altitude, &v.fixQuality, &v.satellitesUsed, &v.utcTime, &v.hdop,
                        &v.geoidSeparation);
    parser.GetVtgValues(&v.trueCourse, &v.speed, &v.magneticCourse);
    parser.GetRmcValues(&unused, &unused, &unused, &unused, &unused, &v.magneticVariation);
    parser.GetGsaValues(&unused, &v.fixType, &v.pdop, &v.vdop, &v.usedPrns);
    parser.GetPhxfiValues(&unused, &unused, &unused, &unused, &v.errorRadius);
    return v;
}
