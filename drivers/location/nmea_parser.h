// NMEA 0183 parser of the location sensor: assembles sentences from text pieces, checks their checksums and
// keeps the latest value of every field of the seven sentence kinds it knows.
#pragma once

#include "kelo_com.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Sentence kinds: the index of the sentence name in the parser's name table; -1 for none.
enum : int32_t {
    NMEA_KIND_NONE = -1,
    NMEA_KIND_GGA = 0,
    NMEA_KIND_VTG = 1,
    NMEA_KIND_RMC = 2,
    NMEA_KIND_GLL = 3,
    NMEA_KIND_GSA = 4,
    NMEA_KIND_GSV = 5,
    NMEA_KIND_PHXFI = 6,
};

// Markers of a value never read or sent empty; consumers compare against them exactly.
constexpr double NMEA_NO_DOUBLE = DBL_MAX;
constexpr int32_t NMEA_NO_INT = INT_MAX;

struct NmeaSatellite {
    double prn;
    double elevation;
    int32_t azimuth;
    double snr;
};

class CNmeaParser {
public:
    // An unfinished tail longer than this is dropped: a sentence is at most 82 characters.
    static constexpr size_t kMaxCarryOver = 1024;
    // Satellites in view kept from one GSV set.
    static constexpr size_t kMaxSatellites = 64;

    CNmeaParser() = default;
    CNmeaParser(const CNmeaParser&) = delete;
    CNmeaParser& operator=(const CNmeaParser&) = delete;

    // Called for each completed sentence in order, right after it was parsed and outside the parser lock:
    // its kind (or -1), and whether the receiver said in it that it has no fix now (a GGA of fix quality 0,
    // an RMC or GLL whose status is not "A", a PHXFI lacking position or error radius or refused), so the
    // fix held before is no longer current, whether or not the sentence was accepted.
    using SentenceHandler = std::function<void(int32_t kind, bool saysNoFix)>;

    // Feeds a piece of the text stream; returns the kind of the last sentence completed in this call, or -1.
    // One thread at a time.
    int32_t ParseText(const std::wstring& text, const SentenceHandler& onSentence = nullptr);
    // One sentence from "$" up to, not including, the line feed; its kind or -1. saysNoFix, when given,
    // receives what the handler above would.
    int32_t ParseSentence(std::wstring_view sentence, bool* saysNoFix = nullptr);
    static bool ValidateChecksum(std::wstring_view sentence);

    // Field readers: each consumes one field from the front of `text`. ReadDouble and ReadInt return
    // whether a field was there to consume (the target is unchanged when not).
    static bool ReadDouble(std::wstring_view& text, double* target);
    static bool ReadInt(std::wstring_view& text, int32_t* target);
    static void SkipField(std::wstring_view& text);
    // The character just after the n-th comma (n >= 1); 'V' when there is none. Consumes nothing.
    static wchar_t FieldFirstChar(std::wstring_view text, int n);
    void ReadLatitude(std::wstring_view& text);
    void ReadLongitude(std::wstring_view& text);

    // Copies taken under the parser lock; always S_OK.
    HRESULT GetGgaValues(double* latitude, double* longitude, double* altitude, int32_t* fixQuality,
                         int32_t* satellitesUsed, double* utcTime, double* hdop, double* geoidSeparation) const;
    HRESULT GetVtgValues(double* trueCourse, double* speed, double* magneticCourse) const;
    HRESULT GetRmcValues(double* latitude, double* longitude, double* trueCourse, double* speed, double* utcTime,
                         double* magneticVariation) const;
    HRESULT GetGllValues(double* latitude, double* longitude, double* utcTime) const;
    HRESULT GetGsaValues(double* hdop, int32_t* fixType, double* pdop, double* vdop,
                         std::vector<double>* usedPrns) const;
    HRESULT GetPhxfiValues(double* latitude, double* longitude, double* altitude, double* utcTime,
                           double* errorRadius) const;
    // The satellites in view and their count as GSV sentences last gave them.
    void CopySatellites(std::vector<NmeaSatellite>* satellites, int32_t* satellitesInView) const;

    size_t CarryOverLength() const { return carryOver_.size(); }

private:
    enum class FieldOp { Double, Int, Latitude, Longitude, Skip };
    struct Field {
        FieldOp op;
        double* d = nullptr;
        int32_t* i = nullptr;
    };

    void ReadFields(std::wstring_view& text, std::initializer_list<Field> fields);
    void ReadCoordinate(std::wstring_view& text, size_t degreeDigits, wchar_t negative, double* target);

    bool ParseGga(std::wstring_view text);
    bool ParseVtg(std::wstring_view text);
    bool ParseRmc(std::wstring_view text);
    bool ParseGll(std::wstring_view text);
    bool ParseGsa(std::wstring_view text);
    bool ParseGsv(std::wstring_view text);
    bool ParsePhxfi(std::wstring_view text);

    struct SentenceKind {
        std::wstring_view name;
        bool (CNmeaParser::*parse)(std::wstring_view text);
    };
    static const SentenceKind kKinds[7];

    // The scalar fields, copied whole so a sentence refused half-way through leaves none of them changed.
    struct Values {
        double latitude = DBL_MAX;
        double longitude = DBL_MAX;
        double altitude = DBL_MAX;
        double trueCourse = DBL_MAX;
        double speed = DBL_MAX;
        int32_t fixQuality = INT_MAX;
        int32_t satellitesInView = INT_MAX;
        double utcTime = DBL_MAX;
        int32_t gsvMessageCount = INT_MAX;
        int32_t gsvMessageNumber = INT_MAX;
        double hdop = DBL_MAX;
        double geoidSeparation = DBL_MAX;
        double errorRadius = DBL_MAX;
        int32_t fixType = INT_MAX;
        double magneticCourse = DBL_MAX;
        double magneticVariation = DBL_MAX;
        double pdop = DBL_MAX;
        double vdop = DBL_MAX;
        int32_t satellitesUsed = INT_MAX;
    };
    Values values_;
    // Set by the sentence parsers, under the lock, for the sentence being parsed.
    bool saysNoFix_ = false;
    // Latitude and longitude within their ranges, or missing.
    static bool HasPosition(const Values& values);
    std::vector<NmeaSatellite> satellites_;
    std::vector<double> usedPrns_;
    std::wstring carryOver_;
    mutable std::mutex lock_;
};

// An NMEA time of day (hhmmss.sss) as a UTC FILETIME on the date that puts it nearest to now (within 12
// hours either way); 0 for a value that is not a time of day (negative, 240000 or more, minutes or seconds
// of 60 or more, DBL_MAX, NaN).
FILETIME NmeaTimeToFileTime(double time);
