// Code-page conversions: Windows-1252 as the ANSI code page, and UTF-8.
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "kelo_win32_base.h"
#include "kelo_win32_string.h"

namespace {

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves undefined map to the C1 controls.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAnsi(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_THREAD_ACP;
}

// The code page's two directions as direct tables: every byte's code unit, and for the code units below
// 0x100 their byte (-1 where the code page has none; units above 0xFF are looked up in kCp1252High).
struct sAnsiTables {
    char16_t toWide[256];
    int16_t toAnsi[256];

    constexpr sAnsiTables() : toWide(), toAnsi()
    {
        for (int c = 0; c < 256; ++c) {
            toWide[c] = (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
            toAnsi[c] = -1;
        }
        for (int c = 0; c < 256; ++c) {
            if (toWide[c] < 0x100) {
                toAnsi[toWide[c]] = static_cast<int16_t>(c);
            }
        }
    }
};

constexpr sAnsiTables kAnsi;

// One pass, eight bytes at a time: a group without a byte above 0x7F widens as it is, any other goes through
// the table.
void AnsiToWide(const unsigned char* bytes, size_t n, wchar_t* wide)
{
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t group;
        std::memcpy(&group, bytes + i, sizeof(group));
        if ((group & kHighBits) == 0) {
            wchar_t* const out = wide + i;
            const unsigned char* const in = bytes + i;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = in[3];
            out[4] = in[4];
            out[5] = in[5];
            out[6] = in[6];
            out[7] = in[7];
        } else {
            for (size_t k = 0; k < 8; ++k) {
                wide[i + k] = static_cast<wchar_t>(kAnsi.toWide[bytes[i + k]]);
            }
        }
    }
    for (; i < n; ++i) {
        wide[i] = static_cast<wchar_t>(kAnsi.toWide[bytes[i]]);
    }
}

// The ANSI byte for a code unit, or -1 when the code page has none.
int WideToAnsi(wchar_t w)
{
    const uint32_t unit = static_cast<uint32_t>(w);
    if (unit < 0x100) {
        return kAnsi.toAnsi[unit];
    }
    for (int i = 0; i < 32; ++i) {
        if (static_cast<uint32_t>(kCp1252High[i]) == unit) {
            return 0x80 + i;
        }
    }
    return -1;
}

// Output of a conversion: counts the units, or writes them too. Conversions run once to count and, when
// the caller's buffer holds the result, once more to write it, so a failed call writes nothing.
template <class Char>
struct sSink {
    Char* out = nullptr; // none: count only
    size_t count = 0;

    void Put(uint32_t unit)
    {
        if (out != nullptr) {
            out[count] = static_cast<Char>(unit);
        }
        ++count;
    }
};

// Decodes UTF-8 into UTF-16 code units. Invalid sequences give U+FFFD, or failure when `strict`.
template <class Char>
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, sSink<Char>& sink)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            sink.Put(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        }
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok) {
            const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            if (strict) {
                return false;
            }
            sink.Put(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            sink.Put(0xD800 + (cp >> 10));
            sink.Put(0xDC00 + (cp & 0x3FF));
        } else {
            sink.Put(cp);
        }
        i += len;
    }
    return true;
}

// Encodes UTF-16 code units as UTF-8; a lone surrogate gives U+FFFD, or failure when `strict`.
template <class Char>
bool EncodeUtf8(const wchar_t* w, size_t n, bool strict, sSink<Char>& sink)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = static_cast<uint32_t>(w[i]) & 0xFFFF;
        if (cp < 0x80) {
            sink.Put(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && (w[i + 1] & 0xFFFF) >= 0xDC00 && (w[i + 1] & 0xFFFF) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((static_cast<uint32_t>(w[i + 1]) & 0xFFFF) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) {
                return false;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x800) {
            sink.Put(0xC0 | (cp >> 6));
            sink.Put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            sink.Put(0xE0 | (cp >> 12));
            sink.Put(0x80 | ((cp >> 6) & 0x3F));
            sink.Put(0x80 | (cp & 0x3F));
        } else {
            sink.Put(0xF0 | (cp >> 18));
            sink.Put(0x80 | ((cp >> 12) & 0x3F));
            sink.Put(0x80 | ((cp >> 6) & 0x3F));
            sink.Put(0x80 | (cp & 0x3F));
        }
    }
    return true;
}

// The platform's answer for a result of `needed` units: the size with a 0 length, else fit or fail.
// True when the caller's buffer is to receive the result.
bool Fits(size_t needed, int outLength, int& answer)
{
    answer = 0;
    if (needed > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (outLength == 0) {
        answer = static_cast<int>(needed);
        return false;
    }
    if (needed > static_cast<size_t>(outLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    answer = static_cast<int>(needed);
    return true;
}

// Runs `convert` over a counting sink and, when the result fits, over one writing to `out`.
template <class Char, class Convert>
int ConvertInto(Char* out, int outLength, Convert convert)
{
    sSink<Char> counter;
    if (!convert(counter)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    int answer = 0;
    if (Fits(counter.count, outLength, answer)) {
        sSink<Char> writer{out, 0};
        convert(writer);
    }
    return answer;
}

} // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength)
{
    if (multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 || wideLength < 0 ||
        (wide == nullptr && wideLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
    const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
    if (IsAnsi(codePage)) {
        int answer = 0;
        if (Fits(n, wideLength, answer)) {
            AnsiToWide(bytes, n, wide);
        }
        return answer;
    }
    if (codePage == CP_UTF8) {
        const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
        return ConvertInto(wide, wideLength, [&](sSink<wchar_t>& sink) { return DecodeUtf8(bytes, n, strict, sink); });
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    if (wide == nullptr || wideLength == 0 || wideLength < -1 || multiByteLength < 0 ||
        (multiByte == nullptr && multiByteLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = wideLength == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideLength);
    if (IsAnsi(codePage)) {
        int answer = 0;
        const bool deliver = Fits(n, multiByteLength, answer);
        const char replacement = defaultChar != nullptr ? *defaultChar : '?';
        bool usedDefault = false;
        for (size_t i = 0; i < n; ++i) {
            const int b = WideToAnsi(wide[i]);
            usedDefault |= b < 0;
            if (deliver) {
                multiByte[i] = b < 0 ? replacement : static_cast<char>(b);
            }
        }
        if (usedDefaultChar != nullptr) {
            *usedDefaultChar = usedDefault ? TRUE : FALSE;
        }
        return answer;
    }
    if (codePage == CP_UTF8) {
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
        return ConvertInto(multiByte, multiByteLength, [&](sSink<char>& sink) { return EncodeUtf8(wide, n, strict, sink); });
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
