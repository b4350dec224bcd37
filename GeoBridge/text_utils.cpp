// Number conversions, tokenizers and the program folder.
#include "text_utils.h"

#include <iterator>
#include <limits>

#include <kelo_win32.h>

namespace geobridge {
namespace {

// Letters run on to 35 for z, and callers compare the result with their radix: g gives 16 and so
// ends a hexadecimal scan. 99 lies above every digit value, so other characters end a scan in any
// radix used here.
int DigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'z') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'Z') {
        return c - L'A' + 10;
    }
    return 99;
}

// Makes the strict conversions strict: "12" and "12 x" pass for a scan that stopped at 2, "12x"
// does not.
bool EndsCleanly(std::wstring_view text, size_t end)
{
    return end >= text.size() || IsWhiteSpace(text[end]);
}

// Returns the size of the text when it holds nothing but white space, so callers test the index
// before they use it.
size_t SkipWhiteSpace(std::wstring_view text)
{
    size_t i = 0;
    while (i < text.size() && IsWhiteSpace(text[i])) {
        ++i;
    }
    return i;
}

// The strict signed conversion at a width: [minimum, maximum] accepted, hexadecimal texts as raw bits.
template <class Signed, class Unsigned>
bool TextToSigned(std::wstring_view text, Signed& out)
{
    if (text.empty()) {
        return false;
    }
    // Hexadecimal texts are checked against the unsigned range and then reinterpreted: at 32 bits
    // "0xFFFFFFFF" is accepted and gives -1, while decimal "4294967295" is refused below.
    if (IsHexNumber(text)) {
        // The index is in range because IsHexNumber has already found "0x" after the white space.
        // Raw bits take no minus sign.
        if (text[SkipWhiteSpace(text)] == L'-') {
            return false;
        }
        const sScannedNumber n = ScanNumber(text, 0);
        if (!n.hasDigits || n.overflow || n.magnitude > static_cast<uint64_t>(static_cast<Unsigned>(-1)) ||
            !EndsCleanly(text, n.end)) {
            return false;
        }
        out = static_cast<Signed>(static_cast<Unsigned>(n.magnitude));
        return true;
    }
    const sScannedNumber n = ScanNumber(text, 0);
    if (!n.hasDigits || n.overflow || !EndsCleanly(text, n.end)) {
        return false;
    }
    // The negative range reaches one further: at 32 bits the limit is 2147483647, or 2147483648
    // after a minus sign.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Signed>::max()) + (n.negative ? 1 : 0);
    if (n.magnitude > limit) {
        return false;
    }
    // The negation is done in unsigned 64-bit arithmetic, where the lowest value cannot overflow:
    // 0 - 2147483648 narrows to INT32_MIN.
    out = n.negative ? static_cast<Signed>(0 - n.magnitude) : static_cast<Signed>(n.magnitude);
    return true;
}

// A minus sign is refused even before zero, so "-0" fails. Base 0 applies, so "010" gives 8 and
// "0x10" gives 16. On failure `out` keeps its value.
template <class Unsigned>
bool TextToUnsigned(std::wstring_view text, Unsigned& out)
{
    if (text.empty()) {
        return false;
    }
    const sScannedNumber n = ScanNumber(text, 0);
    if (n.negative || !n.hasDigits || n.overflow || n.magnitude > static_cast<uint64_t>(static_cast<Unsigned>(-1)) ||
        !EndsCleanly(text, n.end)) {
        return false;
    }
    out = static_cast<Unsigned>(n.magnitude);
    return true;
}

} // namespace

// Tab to CR are the consecutive codes 9 to 13, so one range covers all five.
bool IsWhiteSpace(wchar_t c)
{
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

wchar_t FoldCase(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

std::wstring ToLower(std::wstring_view text)
{
    std::wstring out(text);
    for (wchar_t& c : out) {
        c = FoldCase(c);
    }
    return out;
}

// The size test comes first because the loop indexes `b` by the length of `a`.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) {
            return false;
        }
    }
    return true;
}

// Never fails outright: callers judge the flags and `end`. Without digits `end` is 0, whatever
// white space or sign was passed over. On overflow the scan still runs to the last digit, so `end`
// lies behind the whole number, and the magnitude is UINT64_MAX.
sScannedNumber ScanNumber(std::wstring_view text, int base)
{
    sScannedNumber n;
    // Most values packed are a few decimal digits: a text of at most 19 characters led by 1 to 9 is read as
    // the general scan below would, without its prefix and overflow checks (19 digits fit 64 bits).
    if ((base == 0 || base == 10) && !text.empty() && text.size() <= 19 && text[0] >= L'1' && text[0] <= L'9') {
        size_t i = 0;
        for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            n.magnitude = n.magnitude * 10 + static_cast<uint64_t>(text[i] - L'0');
        }
        n.hasDigits = true;
        n.end = i;
        return n;
    }
    size_t i = SkipWhiteSpace(text);
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        n.negative = text[i] == L'-';
        ++i;
    }
    int radix = base == 0 ? 10 : base;
    // The leading 0 is not skipped, so "0" alone still has a digit. The prefix counts only with a
    // hexadecimal digit behind it: "0x1F" gives 1 * 16 + 15 = 31, whereas "0xg" reads as octal 0
    // and ends at the x.
    if (base == 0 && i < text.size() && text[i] == L'0') {
        radix = 8;
        if (i + 2 < text.size() && (text[i + 1] == L'x' || text[i + 1] == L'X') && DigitValue(text[i + 2]) < 16) {
            radix = 16;
            i += 2;
        }
    }
    const size_t digitsStart = i;
    while (i < text.size() && DigitValue(text[i]) < radix) {
        const uint64_t digit = static_cast<uint64_t>(DigitValue(text[i]));
        // Tested before multiplying, since the product itself could wrap. In decimal,
        // 1844674407370955161 followed by 5 just reaches UINT64_MAX; followed by 6 the bound drops
        // to 1844674407370955160 and the overflow is flagged.
        if (n.magnitude > (UINT64_MAX - digit) / static_cast<uint64_t>(radix)) {
            n.overflow = true;
        } else {
            n.magnitude = n.magnitude * static_cast<uint64_t>(radix) + digit;
        }
        ++i;
    }
    n.hasDigits = i > digitsStart;
    n.end = n.hasDigits ? i : 0;
    if (n.overflow) {
        n.magnitude = UINT64_MAX;
    }
    return n;
}

// Text after the number is ignored, so "12abc" gives 12. "-2147483648" is converted exactly;
// magnitudes beyond it clamp to INT32_MIN.
int32_t ColumnToLong(std::wstring_view text, int base)
{
    const sScannedNumber n = ScanNumber(text, base);
    if (!n.hasDigits) {
        return 0;
    }
    if (n.negative) {
        return n.magnitude > 2147483648ull ? INT32_MIN : static_cast<int32_t>(0 - n.magnitude);
    }
    return n.magnitude > 2147483647ull ? INT32_MAX : static_cast<int32_t>(n.magnitude);
}

uint32_t ColumnToULong(std::wstring_view text, int base)
{
    const sScannedNumber n = ScanNumber(text, base);
    if (!n.hasDigits) {
        return 0;
    }
    // The clamp comes before the sign: "-1" wraps to 4294967295, and "-4294967296" gives
    // 4294967295 too because its magnitude is already too large.
    if (n.magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    const uint32_t value = static_cast<uint32_t>(n.magnitude);
    return n.negative ? 0u - value : value;
}

// Looks at the prefix alone: "0x" without a digit also returns true, and the scan that follows in
// TextToSigned then rejects it at the x.
bool IsHexNumber(std::wstring_view text)
{
    size_t i = SkipWhiteSpace(text);
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        ++i;
    }
    return i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X');
}

// Digits come out lowest first and are turned round at the end: 0x1F with 4 digits collects F, 1,
// 0, 0 and returns "0x001F". A 64-bit value has at most 16 digits, so a larger `digits` is cut to
// 16.
std::wstring HexText(uint64_t value, uint32_t digits)
{
    wchar_t reversed[16];
    uint32_t n = 0;
    do {
        reversed[n++] = L"0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < digits && n < 16) {
        reversed[n++] = L'0';
    }
    // The fill character already supplies the 0 of the prefix, so only the x is set.
    std::wstring text(2 + n, L'0');
    text[1] = L'x';
    for (uint32_t i = 0; i < n; ++i) {
        text[2 + i] = reversed[n - 1 - i];
    }
    return text;
}

std::wstring DecimalText(uint64_t magnitude, bool negative)
{
    // Room for the 20 digits of UINT64_MAX and a minus sign. It is filled from the back, so the
    // digits need no reversing.
    wchar_t text[21];
    size_t at = std::size(text);
    do {
        text[--at] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        text[--at] = L'-';
    }
    return std::wstring(text + at, std::size(text) - at);
}

// The second type has the same width and takes hexadecimal texts as bits: "0x80000000" gives
// INT32_MIN.
bool TextToLong(std::wstring_view text, int32_t& out)
{
    return TextToSigned<int32_t, uint32_t>(text, out);
}

bool TextToULong(std::wstring_view text, uint32_t& out)
{
    return TextToUnsigned<uint32_t>(text, out);
}

bool TextToLongLong(std::wstring_view text, int64_t& out)
{
    return TextToSigned<int64_t, uint64_t>(text, out);
}

bool TextToULongLong(std::wstring_view text, uint64_t& out)
{
    return TextToUnsigned<uint64_t>(text, out);
}

// For "a,,b" with a comma the empty piece at 2 is skipped and the tokens are "a" and "b". Without
// separators there is no token at all, not the whole text as one. The views last only as long as
// the storage behind `text`.
void SplitTokens(std::wstring_view separators, std::wstring_view text, std::vector<std::wstring_view>& tokens)
{
    if (separators.empty() || text.empty()) {
        return;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of(separators, start);
        const size_t stop = end == std::wstring_view::npos ? text.size() : end;
        if (stop > start) {
            tokens.push_back(text.substr(start, stop - start));
        }
        // After the last token this is one past the size, which ends the loop.
        start = stop + 1;
    }
}

// Values are copied and appended, so entries already in `values` stay on success; an unclosed
// quote removes those too. The text a "b c" d gives a, then b c, then d.
void SplitCommandLine(std::wstring_view text, std::vector<std::wstring>& values)
{
    if (!ForEachCommandLineValue(text, [&](std::wstring_view value) { values.emplace_back(value); })) {
        values.clear(); // an unclosed quote empties the whole list
    }
}

// An answer other than S_OK, S_FALSE for a folder that does not exist included, gives an empty
// string, so callers must test for it before building a path.
std::wstring GetProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    // Never the current folder: plug-ins are run from under this folder.
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return {};
    }
    std::wstring_view folder(path);
    while (!folder.empty() && IsWhiteSpace(folder.front())) {
        folder.remove_prefix(1);
    }
    while (!folder.empty() && IsWhiteSpace(folder.back())) {
        folder.remove_suffix(1);
    }
    if (folder.empty()) {
        return {};
    }
    std::wstring result(folder);
    // A root folder already ends in a backslash; the test avoids a second one.
    if (result.back() != L'\\') {
        result += L'\\';
    }
    return result + L"Halverin\\Kelo\\";
}

// The conversion call takes its length as an int, so longer texts are refused. An empty result
// therefore stands for empty input as well as for failure.
std::string WideToUtf8(std::wstring_view text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    // The first call only measures: U+00E9 is one wide character but needs 2 bytes. With an
    // explicit length no terminator is counted.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// The counterpart of WideToUtf8, with the same size limit and the same empty result on failure.
std::wstring Utf8ToWide(std::string_view text)
{
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), n);
    }
    return out;
}

} // namespace geobridge
