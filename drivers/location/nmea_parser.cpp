// NMEA sentence assembly, checksum, field readers and the seven sentence parsers.
#include "nmea_parser.h"

#include "location_compiler.h"
#include "location_trace.h"

#include "kelo_win32_string.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t kSmallField = 64;

// Runs `convert` over a NUL-terminated copy of the field: the C library's conversions need one.
template <class Convert>
auto WithTerminated(std::wstring_view field, Convert convert)
{
    if (field.size() < kSmallField) {
        wchar_t buffer[kSmallField];
        std::copy(field.begin(), field.end(), buffer);
        buffer[field.size()] = L'\0';
        return convert(buffer);
    }
    const std::wstring copy(field);
    return convert(copy.c_str());
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Names are a few characters: compared in place rather than through a library call, last character first
// (the sentence names share their beginnings).
bool SameText(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size() || (!a.empty() && a.back() != b.back())) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The first `c` at or after `from`, or npos: fields are a few characters, shorter than a library call.
size_t FindChar(std::wstring_view text, wchar_t c, size_t from = 0)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == c) {
            return i;
        }
    }
    return std::wstring_view::npos;
}

// The plain decimal at the front of `text`: [sign] digits [. digits] with at least one digit, at most 16
// digits and a significand of at most 2^53. The significand and its power of ten are exact doubles, so
// their quotient is the correctly rounded value the C library reads. Its length, or 0 when the front is no
// such form (the library must read it). Inlined into its readers, as is PlainIntegerPrefix: a call per
// numeric field was a tenth of a sentence's parse.
LOCATION_FORCE_INLINE size_t PlainDecimalPrefix(std::wstring_view text, double& value)
{
    static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                              1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    size_t i = !text.empty() && (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    uint64_t significand = 0;
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
        significand = significand * 10 + static_cast<uint64_t>(text[i] - L'0');
    }
    size_t fraction = 0;
    if (i < text.size() && text[i] == L'.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i, ++fraction) {
            significand = significand * 10 + static_cast<uint64_t>(text[i] - L'0');
        }
    }
    digits += fraction;
    if (digits == 0 || digits > 16 || significand > (uint64_t{1} << 53)) {
        return 0;
    }
    double magnitude = static_cast<double>(significand);
    if (fraction != 0) {
        magnitude /= kPowersOfTen[fraction];
    }
    value = text[0] == L'-' ? -magnitude : magnitude;
    return i;
}

// The plain integer at the front of `text`: [sign] and 1 to 18 digits not followed by another digit. Its
// length, or 0 when the front is no such form.
LOCATION_FORCE_INLINE size_t PlainIntegerPrefix(std::wstring_view text, long long& value)
{
    const size_t start = !text.empty() && (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    size_t i = start;
    long long magnitude = 0;
    for (; i < text.size() && i - start < 18 && IsDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - L'0');
    }
    if (i == start || (i < text.size() && IsDigit(text[i]))) {
        return 0;
    }
    value = text[0] == L'-' ? -magnitude : magnitude;
    return i;
}

int32_t SaturateToInt(long long value) { return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX)); }

// The leading number of the field, as wide atof reads it; out of range gives +-HUGE_VAL, never UB.
double ToDouble(std::wstring_view field)
{
    double value = 0.0;
    if (PlainDecimalPrefix(field, value) == field.size() && !field.empty()) {
        return value;
    }
    return WithTerminated(field, [](const wchar_t* text) { return std::wcstod(text, nullptr); });
}

// The leading decimal integer, as wide atol reads it, saturated to the int32 range.
int32_t ToInt(std::wstring_view field)
{
    long long value = 0;
    if (PlainIntegerPrefix(field, value) == 0) {
        value = WithTerminated(field, [](const wchar_t* text) { return std::wcstoll(text, nullptr, 10); });
    }
    return SaturateToInt(value);
}

// Direct readers of a whole field that ends at a comma: its length, or 0 to take the general path.
size_t DoubleBeforeComma(std::wstring_view text, double& value)
{
    const size_t n = PlainDecimalPrefix(text, value);
    return n != 0 && n < text.size() && text[n] == L',' ? n : 0;
}

size_t IntBeforeComma(std::wstring_view text, int32_t& value)
{
    long long wide = 0;
    const size_t n = PlainIntegerPrefix(text, wide);
    if (n == 0 || n >= text.size() || text[n] != L',') {
        return 0;
    }
    value = SaturateToInt(wide);
    return n;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// strtol(text, nullptr, 16) over two characters: optional sign, then hex digits up to the first other one.
long HexOfTwo(std::wstring_view text)
{
    size_t pos = 0;
    const bool negative = text[0] == L'-';
    if (text[0] == L'-' || text[0] == L'+') {
        pos = 1;
    }
    long value = 0;
    for (; pos < 2 && HexDigit(text[pos]) >= 0; ++pos) {
        value = value * 16 + HexDigit(text[pos]);
    }
    return negative ? -value : value;
}

// A character's byte in the ANSI code page, as the platform converts it; ASCII is its own byte.
unsigned char AnsiByte(wchar_t c)
{
    if (static_cast<uint32_t>(c) < 0x80) {
        return static_cast<unsigned char>(c);
    }
    char narrow = '?';
    WideCharToMultiByte(CP_ACP, 0, &c, 1, &narrow, 1, nullptr, nullptr);
    return static_cast<unsigned char>(narrow);
}

// The XOR and the OR of a text's code units, a 64-bit word at a time: the fast form of the checksum's sum,
// which runs over every sentence. XOR and OR do not care about the order of their terms, so a word of
// several code units is summed whole (two words a step, as independent chains) and folded to one unit at
// the end; whatever the width of a code unit.
struct UnitSums {
    uint32_t xorOfUnits;
    uint32_t orOfUnits;
};

UnitSums SumUnitsByWord(std::wstring_view units)
{
    constexpr size_t kUnitsPerStep = 2 * sizeof(uint64_t) / sizeof(wchar_t);
    uint64_t sum[2] = {0, 0};
    uint64_t seen[2] = {0, 0};
    size_t i = 0;
    for (; i + kUnitsPerStep <= units.size(); i += kUnitsPerStep) {
        uint64_t words[2];
        std::memcpy(words, units.data() + i, sizeof(words));
        sum[0] ^= words[0];
        sum[1] ^= words[1];
        seen[0] |= words[0];
        seen[1] |= words[1];
    }
    uint64_t sumWord = sum[0] ^ sum[1];
    uint64_t seenWord = seen[0] | seen[1];
    for (size_t half = 32; half >= 8 * sizeof(wchar_t); half /= 2) {
        sumWord ^= sumWord >> half;
        seenWord |= seenWord >> half;
    }
    constexpr uint64_t kUnitMask = (uint64_t{1} << (8 * sizeof(wchar_t))) - 1;
    UnitSums sums{static_cast<uint32_t>(sumWord & kUnitMask), static_cast<uint32_t>(seenWord & kUnitMask)};
    for (; i < units.size(); ++i) {
        sums.xorOfUnits ^= static_cast<uint32_t>(units[i]);
        sums.orOfUnits |= static_cast<uint32_t>(units[i]);
    }
    return sums;
}

// The XOR of the text's bytes in the ANSI code page. ASCII characters are their own bytes, so the sum of
// the code units stands unless one of them lies beyond ASCII; only then is each converted.
unsigned AnsiChecksum(std::wstring_view text)
{
    const UnitSums sums = SumUnitsByWord(text);
    if (sums.orOfUnits < 0x80) {
        return sums.xorOfUnits;
    }
    unsigned computed = 0;
    for (wchar_t c : text) {
        computed ^= AnsiByte(c);
    }
    return computed;
}

bool IsTrimmed(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// One field from the front of `text`: an empty one gives `missing`; false when no field end is left. A plain
// number ending at a comma is read in the same pass that finds its end.
template <class Number, class Direct, class Convert>
bool ReadNumber(std::wstring_view& text, Number* target, Number missing, Direct direct, Convert convert)
{
    if (!text.empty() && text.front() == L',') {
        *target = missing;
        text.remove_prefix(1);
        return true;
    }
    Number value{};
    const size_t length = direct(text, value);
    if (length != 0) {
        *target = value;
        text.remove_prefix(length + 1);
        return true;
    }
    const size_t comma = FindChar(text, L',');
    const size_t end = comma != std::wstring_view::npos ? comma : FindChar(text, L'*');
    if (end == std::wstring_view::npos) {
        return false;
    }
    *target = end == 0 ? missing : convert(text.substr(0, end));
    text.remove_prefix(end + 1);
    return true;
}

// Ranges of the values a sentence may carry; the markers of a missing value always pass.
constexpr double kMaxDilution = 100.0;
constexpr double kMinAltitude = -10000.0;      // metres
constexpr double kMaxAltitude = 100000.0;
constexpr double kMaxGeoidSeparation = 200.0;  // metres; the geoid stays within about 110 of the ellipsoid
constexpr double kMaxSpeed = 100000.0;         // knots
constexpr double kMaxErrorRadius = 10000000.0; // metres
constexpr double kMaxPrn = 255.0;
constexpr double kMaxSnr = 99.0;               // dB
constexpr int32_t kMaxFixQuality = 8;
constexpr int32_t kMaxSatellitesUsed = 99;

// NaN, which a coordinate of malformed minutes is, lies in no range.
bool Within(double value, double low, double high) { return value == DBL_MAX || (value >= low && value <= high); }
bool Within(int32_t value, int32_t low, int32_t high) { return value == INT_MAX || (value >= low && value <= high); }

// hhmmss.sss rounded to the millisecond, split; false when it is no time of day (a value that rounds up
// to 24:00:00 among them).
bool SplitTimeOfDay(double time, long long* hour, long long* minute, long long* second, long long* milliseconds)
{
    if (!(time >= 0.0 && time < 240000.0)) {
        return false;
    }
    const long long ms = std::llround(time * 1000.0);
    const long long hhmmss = ms / 1000;
    *hour = hhmmss / 10000;
    *minute = hhmmss / 100 % 100;
    *second = hhmmss % 100;
    *milliseconds = ms % 1000;
    return *hour <= 23 && *minute <= 59 && *second <= 59;
}

bool IsTimeOfDay(double time)
{
    long long hour = 0, minute = 0, second = 0, milliseconds = 0;
    return time == DBL_MAX || SplitTimeOfDay(time, &hour, &minute, &second, &milliseconds);
}

} // namespace

bool CNmeaParser::HasPosition(const Values& values)
{
    return Within(values.latitude, -90.0, 90.0) && Within(values.longitude, -180.0, 180.0);
}

const CNmeaParser::SentenceKind CNmeaParser::kKinds[7] = {
    {L"$GPGGA", &CNmeaParser::ParseGga}, {L"$GPVTG", &CNmeaParser::ParseVtg},
    {L"$GPRMC", &CNmeaParser::ParseRmc}, {L"$GPGLL", &CNmeaParser::ParseGll},
    {L"$GPGSA", &CNmeaParser::ParseGsa}, {L"$GPGSV", &CNmeaParser::ParseGsv},
    {L"$PHXFI", &CNmeaParser::ParsePhxfi},
};

int32_t CNmeaParser::ParseText(const std::wstring& text, const SentenceHandler& onSentence)
{
    if (text.empty()) {
        return NMEA_KIND_NONE;
    }
    // Only a carried-over tail makes a joined copy; otherwise the text is read in place.
    std::wstring joined;
    if (!carryOver_.empty()) {
        joined = carryOver_ + text;
        carryOver_.clear();
    }
    const std::wstring_view buffer = joined.empty() ? std::wstring_view(text) : std::wstring_view(joined);
    int32_t result = NMEA_KIND_NONE;
    size_t pos = 0;
    while (pos < buffer.size()) {
        const size_t dollar = FindChar(buffer, L'$', pos); // usually the next character
        if (dollar == std::wstring_view::npos) {
            break;
        }
        const size_t lineFeed = buffer.find(L'\n', dollar + 1);
        if (lineFeed == std::wstring_view::npos) {
            if (buffer.size() - dollar <= kMaxCarryOver) {
                carryOver_.assign(buffer.substr(dollar));
            } else {
                LocationTrace(LocationTraceLevel::Information, "NMEA tail of %zu characters dropped",
                              buffer.size() - dollar);
            }
            break;
        }
        bool saysNoFix = false;
        result = ParseSentence(buffer.substr(dollar, lineFeed - dollar), &saysNoFix);
        if (onSentence) {
            onSentence(result, saysNoFix);
        }
        pos = lineFeed;
    }
    return result;
}

int32_t CNmeaParser::ParseSentence(std::wstring_view sentence, bool* saysNoFix)
{
    if (saysNoFix != nullptr) {
        *saysNoFix = false; // a sentence that is not read says nothing
    }
    // Sentences carry the position: verbose only, off by default.
    if (LocationTraceEnabled(LocationTraceLevel::Verbose)) {
        std::string shown;
        for (wchar_t c : sentence.substr(0, 100)) {
            shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
        }
        LocationTrace(LocationTraceLevel::Verbose, "NMEA %s", shown.c_str());
    }
    if (!ValidateChecksum(sentence)) {
        return NMEA_KIND_NONE;
    }
    const size_t comma = FindChar(sentence, L',');
    if (comma == std::wstring_view::npos) {
        return NMEA_KIND_NONE;
    }
    const std::wstring_view name = sentence.substr(0, comma);
    const std::wstring_view remainder = sentence.substr(comma + 1);

    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < std::size(kKinds); ++i) {
        if (SameText(name, kKinds[i].name)) {
            const auto parse = kKinds[i].parse;
            const Values before = values_;
            saysNoFix_ = false;
            const bool accepted = (this->*parse)(remainder);
            if (saysNoFix != nullptr) {
                *saysNoFix = saysNoFix_;
            }
            if (!accepted) {
                values_ = before;
                LocationTrace(LocationTraceLevel::Information, "NMEA sentence with a field out of range refused");
                return NMEA_KIND_NONE;
            }
            return static_cast<int32_t>(i);
        }
    }
    return NMEA_KIND_NONE;
}

// The checksum is the XOR of the sentence's bytes in the ANSI code page between "$" and the last "*".
bool CNmeaParser::ValidateChecksum(std::wstring_view sentence)
{
    const size_t star = sentence.rfind(L'*');
    if (star == std::wstring_view::npos) {
        return false;
    }
    std::wstring_view tail = sentence.substr(star + 1);
    while (!tail.empty() && IsTrimmed(tail.front())) {
        tail.remove_prefix(1);
    }
    while (!tail.empty() && IsTrimmed(tail.back())) {
        tail.remove_suffix(1);
    }
    if (tail.size() != 2) {
        return false;
    }
    const unsigned received = static_cast<unsigned>(HexOfTwo(tail)) & 0xFF;
    const unsigned computed = AnsiChecksum(sentence.substr(1, star - 1));
    if (received != computed) {
        LocationTrace(LocationTraceLevel::Information, "NMEA checksum %02X, computed %02X", received, computed);
        return false;
    }
    return true;
}

bool CNmeaParser::ReadDouble(std::wstring_view& text, double* target)
{
    return ReadNumber(text, target, DBL_MAX, DoubleBeforeComma, ToDouble);
}

bool CNmeaParser::ReadInt(std::wstring_view& text, int32_t* target)
{
    return ReadNumber(text, target, INT_MAX, IntBeforeComma, ToInt);
}

void CNmeaParser::SkipField(std::wstring_view& text)
{
    const size_t comma = FindChar(text, L',');
    if (comma != std::wstring_view::npos) {
        text.remove_prefix(comma + 1);
    }
}

wchar_t CNmeaParser::FieldFirstChar(std::wstring_view text, int n)
{
    size_t pos = 0;
    for (int seen = 0; seen < n; ++seen) {
        const size_t comma = FindChar(text, L',', pos);
        if (comma == std::wstring_view::npos) {
            return L'V';
        }
        pos = comma + 1;
    }
    return pos < text.size() ? text[pos] : L'V';
}

void CNmeaParser::ReadLatitude(std::wstring_view& text) { ReadCoordinate(text, 2, L'S', &values_.latitude); }

void CNmeaParser::ReadLongitude(std::wstring_view& text) { ReadCoordinate(text, 3, L'W', &values_.longitude); }

// A value field (whole degrees in its first `degreeDigits` characters, decimal minutes after them) and its
// hemisphere field. A value shorter than the degree digits is whole degrees only.
void CNmeaParser::ReadCoordinate(std::wstring_view& text, size_t degreeDigits, wchar_t negative, double* target)
{
    if (!text.empty() && text.front() == L',') {
        text.remove_prefix(1);
        SkipField(text);
        *target = DBL_MAX;
        return;
    }
    const size_t comma = FindChar(text, L',');
    if (comma == std::wstring_view::npos) {
        return;
    }
    const std::wstring_view value = text.substr(0, comma);
    text.remove_prefix(comma + 1);
    const size_t split = std::min(degreeDigits, value.size());
    const double minutes = split < value.size() ? ToDouble(value.substr(split)) : 0.0;
    const int32_t degrees = ToInt(value.substr(0, split));
    // Minutes beyond 60, or a sign inside the value, form no coordinate: NaN, which no range admits. Exactly
    // 60 is a whole degree more, as receivers without a fix write the pole (8960.000 is 90 degrees).
    double coordinate = degrees >= 0 && minutes >= 0.0 && minutes <= 60.0 ? degrees + minutes / 60.0 : NAN;
    const size_t hemisphereEnd = FindChar(text, L',');
    if (hemisphereEnd != std::wstring_view::npos) {
        if (hemisphereEnd == 1 && text.front() == negative) {
            coordinate = -coordinate;
        }
        text.remove_prefix(hemisphereEnd + 1);
    }
    *target = coordinate;
}

void CNmeaParser::ReadFields(std::wstring_view& text, std::initializer_list<Field> fields)
{
    for (const Field& field : fields) {
        switch (field.op) {
        case FieldOp::Double:
            ReadDouble(text, field.d);
            break;
        case FieldOp::Int:
            ReadInt(text, field.i);
            break;
        case FieldOp::Latitude:
            ReadLatitude(text);
            break;
        case FieldOp::Longitude:
            ReadLongitude(text);
            break;
        case FieldOp::Skip:
            SkipField(text);
            break;
        }
    }
}

#define NMEA_D(member) Field{FieldOp::Double, &(member), nullptr}
#define NMEA_I(member) Field{FieldOp::Int, nullptr, &(member)}
#define NMEA_LAT Field{FieldOp::Latitude}
#define NMEA_LON Field{FieldOp::Longitude}
#define NMEA_SKIP Field{FieldOp::Skip}

bool CNmeaParser::ParseGga(std::wstring_view text)
{
    ReadFields(text, {NMEA_D(values_.utcTime), NMEA_LAT, NMEA_LON, NMEA_I(values_.fixQuality), NMEA_I(values_.satellitesUsed),
                      NMEA_D(values_.hdop), NMEA_D(values_.altitude), NMEA_SKIP, NMEA_D(values_.geoidSeparation)});
    const Values& v = values_;
    saysNoFix_ = v.fixQuality == 0;
    return IsTimeOfDay(v.utcTime) && HasPosition(v) && Within(v.fixQuality, 0, kMaxFixQuality) &&
           Within(v.satellitesUsed, 0, kMaxSatellitesUsed) && Within(v.hdop, 0.0, kMaxDilution) &&
           Within(v.altitude, kMinAltitude, kMaxAltitude) && Within(v.geoidSeparation, -kMaxGeoidSeparation, kMaxGeoidSeparation);
}

bool CNmeaParser::ParseVtg(std::wstring_view text)
{
    ReadFields(text, {NMEA_D(values_.trueCourse), NMEA_SKIP, NMEA_D(values_.magneticCourse), NMEA_SKIP, NMEA_D(values_.speed)});
    const Values& v = values_;
    return Within(v.trueCourse, 0.0, 360.0) && Within(v.magneticCourse, 0.0, 360.0) && Within(v.speed, 0.0, kMaxSpeed);
}

bool CNmeaParser::ParseRmc(std::wstring_view text)
{
    if (FieldFirstChar(text, 1) != L'A') {
        saysNoFix_ = true;
        return true;
    }
    ReadFields(text, {NMEA_D(values_.utcTime), NMEA_SKIP, NMEA_LAT, NMEA_LON, NMEA_D(values_.speed), NMEA_D(values_.trueCourse),
                      NMEA_SKIP, NMEA_D(values_.magneticVariation)});
    const Values& v = values_;
    return IsTimeOfDay(v.utcTime) && HasPosition(v) && Within(v.speed, 0.0, kMaxSpeed) &&
           Within(v.trueCourse, 0.0, 360.0) && Within(v.magneticVariation, 0.0, 180.0);
}

bool CNmeaParser::ParseGll(std::wstring_view text)
{
    if (FieldFirstChar(text, 5) != L'A') {
        saysNoFix_ = true;
        return true;
    }
    ReadFields(text, {NMEA_LAT, NMEA_LON, NMEA_D(values_.utcTime)});
    return HasPosition(values_) && IsTimeOfDay(values_.utcTime);
}

bool CNmeaParser::ParsePhxfi(std::wstring_view text)
{
    ReadFields(text, {NMEA_D(values_.utcTime), NMEA_LAT, NMEA_LON, NMEA_D(values_.altitude), NMEA_D(values_.errorRadius)});
    const Values& v = values_;
    const bool accepted = IsTimeOfDay(v.utcTime) && HasPosition(v) && Within(v.altitude, kMinAltitude, kMaxAltitude) &&
                          Within(v.errorRadius, 0.0, kMaxErrorRadius);
    saysNoFix_ = !accepted || v.latitude == DBL_MAX || v.longitude == DBL_MAX || v.errorRadius == DBL_MAX;
    return accepted;
}

// Twelve PRN fields; only fields present and not empty join the list, which is replaced only when the
// sentence is accepted.
bool CNmeaParser::ParseGsa(std::wstring_view text)
{
    SkipField(text);
    ReadInt(text, &values_.fixType);
    double prns[12];
    size_t used = 0;
    double prn = 0.0;
    bool prnsInRange = true;
    for (int i = 0; i < 12; ++i) {
        if (ReadDouble(text, &prn) && prn != DBL_MAX) {
            prns[used++] = prn;
            prnsInRange = prnsInRange && Within(prn, 1.0, kMaxPrn);
        }
    }
    values_.satellitesUsed = static_cast<int32_t>(used);
    ReadFields(text, {NMEA_D(values_.pdop), NMEA_D(values_.hdop), NMEA_D(values_.vdop)});
    const Values& v = values_;
    if (!prnsInRange || !Within(v.fixType, 1, 3) || !Within(v.pdop, 0.0, kMaxDilution) ||
        !Within(v.hdop, 0.0, kMaxDilution) || !Within(v.vdop, 0.0, kMaxDilution)) {
        return false;
    }
    usedPrns_.assign(prns, prns + used);
    return true;
}

// Up to four satellites per sentence; message number 1 starts a new set. The list holds at most the
// satellites in view (a missing or negative count admits none) and never more than kMaxSatellites; a
// satellite with a value out of range is left out.
bool CNmeaParser::ParseGsv(std::wstring_view text)
{
    ReadFields(text, {NMEA_I(values_.gsvMessageCount), NMEA_I(values_.gsvMessageNumber), NMEA_I(values_.satellitesInView)});
    if (values_.gsvMessageCount <= 0) {
        return true;
    }
    if (values_.gsvMessageNumber == 1) {
        satellites_.clear();
    }
    const size_t inView =
        values_.satellitesInView < 0 || values_.satellitesInView == INT_MAX ? 0 : static_cast<size_t>(values_.satellitesInView);
    const size_t limit = std::min(inView, kMaxSatellites);
    for (int i = 0; i < 4; ++i) {
        NmeaSatellite satellite{DBL_MAX, DBL_MAX, INT_MAX, DBL_MAX};
        const bool present = ReadDouble(text, &satellite.prn);
        ReadDouble(text, &satellite.elevation);
        ReadInt(text, &satellite.azimuth);
        ReadDouble(text, &satellite.snr);
        const bool inRange = Within(satellite.prn, 1.0, kMaxPrn) && Within(satellite.elevation, 0.0, 90.0) &&
                             Within(satellite.azimuth, 0, 359) && Within(satellite.snr, 0.0, kMaxSnr);
        if (present && satellite.prn != DBL_MAX && inRange && satellites_.size() < limit) {
            satellites_.push_back(satellite);
        }
    }
    return true;
}

#undef NMEA_D
#undef NMEA_I
#undef NMEA_LAT
#undef NMEA_LON
#undef NMEA_SKIP

HRESULT CNmeaParser::GetGgaValues(double* latitude, double* longitude, double* altitude, int32_t* fixQuality,
                                  int32_t* satellitesUsed, double* utcTime, double* hdop,
                                  double* geoidSeparation) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *latitude = values_.latitude;
    *longitude = values_.longitude;
    *altitude = values_.altitude;
    *fixQuality = values_.fixQuality;
    *satellitesUsed = values_.satellitesUsed;
    *utcTime = values_.utcTime;
    *hdop = values_.hdop;
    *geoidSeparation = values_.geoidSeparation;
    return S_OK;
}

HRESULT CNmeaParser::GetVtgValues(double* trueCourse, double* speed, double* magneticCourse) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *trueCourse = values_.trueCourse;
    *speed = values_.speed;
    *magneticCourse = values_.magneticCourse;
    return S_OK;
}

HRESULT CNmeaParser::GetRmcValues(double* latitude, double* longitude, double* trueCourse, double* speed,
                                  double* utcTime, double* magneticVariation) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *latitude = values_.latitude;
    *longitude = values_.longitude;
    *trueCourse = values_.trueCourse;
    *speed = values_.speed;
    *utcTime = values_.utcTime;
    *magneticVariation = values_.magneticVariation;
    return S_OK;
}

HRESULT CNmeaParser::GetGllValues(double* latitude, double* longitude, double* utcTime) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *latitude = values_.latitude;
    *longitude = values_.longitude;
    *utcTime = values_.utcTime;
    return S_OK;
}

HRESULT CNmeaParser::GetGsaValues(double* hdop, int32_t* fixType, double* pdop, double* vdop,
                                  std::vector<double>* usedPrns) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *hdop = values_.hdop;
    *fixType = values_.fixType;
    *pdop = values_.pdop;
    *vdop = values_.vdop;
    *usedPrns = usedPrns_;
    return S_OK;
}

HRESULT CNmeaParser::GetPhxfiValues(double* latitude, double* longitude, double* altitude, double* utcTime,
                                    double* errorRadius) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *latitude = values_.latitude;
    *longitude = values_.longitude;
    *altitude = values_.altitude;
    *utcTime = values_.utcTime;
    *errorRadius = values_.errorRadius;
    return S_OK;
}

void CNmeaParser::CopySatellites(std::vector<NmeaSatellite>* satellites, int32_t* satellitesInView) const
{
    std::lock_guard<std::mutex> guard(lock_);
    *satellites = satellites_;
    *satellitesInView = values_.satellitesInView;
}

FILETIME NmeaTimeToFileTime(double time)
{
    constexpr int64_t kTicksPerDay = 864'000'000'000LL;
    constexpr int64_t kHalfDay = kTicksPerDay / 2;
    FILETIME result{0, 0};
    long long hour = 0, minute = 0, second = 0, ms = 0;
    if (!SplitTimeOfDay(time, &hour, &minute, &second, &ms)) {
        return result;
    }
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    SYSTEMTIME stamp;
    if (!FileTimeToSystemTime(&nowTime, &stamp)) {
        return result;
    }
    stamp.wHour = static_cast<WORD>(hour);
    stamp.wMinute = static_cast<WORD>(minute);
    stamp.wSecond = static_cast<WORD>(second);
    stamp.wMilliseconds = static_cast<WORD>(ms);
    FILETIME stamped;
    if (!SystemTimeToFileTime(&stamp, &stamped)) {
        return result;
    }
    const auto join = [](const FILETIME& ft) {
        return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    const int64_t now = join(nowTime);
    int64_t ticks = join(stamped);
    // A fix stamped just before midnight and converted just after belongs to the day before, and the
    // other way round.
    if (ticks - now > kHalfDay) {
        ticks -= kTicksPerDay;
    } else if (now - ticks > kHalfDay) {
        ticks += kTicksPerDay;
    }
    result.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
    result.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return result;
}
