// Text utilities shared by the database, the codec and the device core: strict number conversions, the
// separator tokenizer, the value splitter and the program folder of the device plug-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace geobridge {

// C white space for wide characters (blank, tab, LF, VT, FF, CR).
bool IsWhiteSpace(wchar_t c);
// Simple per-code-unit case folding (ASCII letters).
wchar_t FoldCase(wchar_t c);
std::wstring ToLower(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

// A number as the C library's base-0 conversions read it: leading white space, one sign, "0x"/"0X"
// hexadecimal, a leading 0 octal, else decimal. `end` is the index of the first character not read.
struct sScannedNumber {
    bool hasDigits = false;
    bool negative = false;
    bool overflow = false;   // the magnitude does not fit 64 bits
    uint64_t magnitude = 0;
    size_t end = 0;
};
sScannedNumber ScanNumber(std::wstring_view text, int base); // base 0 (C prefixes) or 10

// Column readers of the table rows: the C library's lenient conversions (no digits read as 0).
int32_t ColumnToLong(std::wstring_view text, int base = 10);    // clamps on overflow
uint32_t ColumnToULong(std::wstring_view text, int base = 10);  // clamps at 4294967295, wraps a minus sign

bool IsHexNumber(std::wstring_view text);
// Number texts as the C library prints them: "0x" and at least `digits` upper-case hexadecimal digits
// ("0x%0*llX"); decimal digits with a minus sign when `negative` ("%llu" of the magnitude, or "%lld").
std::wstring HexText(uint64_t value, uint32_t digits);
std::wstring DecimalText(uint64_t magnitude, bool negative);
// Strict conversions: the number must be followed by the end or white space; `out` is written on success.
bool TextToLong(std::wstring_view text, int32_t& out);
bool TextToULong(std::wstring_view text, uint32_t& out);
bool TextToLongLong(std::wstring_view text, int64_t& out);
bool TextToULongLong(std::wstring_view text, uint64_t& out);

// Cuts `text` at every character of `separators`; runs and ends yield no tokens. Tokens are views into
// `text` and are appended to `tokens`.
void SplitTokens(std::wstring_view separators, std::wstring_view text, std::vector<std::wstring_view>& tokens);

// Splits a value text at blanks, double quotes grouping; an unclosed quote empties the whole list.
void SplitCommandLine(std::wstring_view text, std::vector<std::wstring>& values);
// The same, handing each value to `take` as a view into `text`; false at an unclosed quote (after the
// values before it were handed over).
template <class Take>
bool ForEachCommandLineValue(std::wstring_view text, Take take)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == L' ') {
            ++i;
        }
        if (i >= text.size()) {
            return true;
        }
        if (text[i] == L'"') {
            const size_t close = i + 1 < text.size() ? text.find(L'"', i + 1) : std::wstring_view::npos;
            if (close == std::wstring_view::npos) {
                return false;
            }
            take(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const size_t blank = text.find(L' ', i);
            const size_t stop = blank == std::wstring_view::npos ? text.size() : blank;
            take(text.substr(i, stop - i));
            i = stop;
        }
    }
    return true;
}

// The maker's program folder: "<Program Files (x86)>\Halverin\Kelo\"; empty (never the current folder)
// when the shell does not report that folder.
std::wstring GetProgramFolder();

// UTF-16 text to UTF-8 (for callers that hand text to narrow interfaces).
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

} // namespace geobridge
