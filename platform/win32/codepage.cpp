// Code-page conversions: Windows-1252 as the ANSI code page, and UTF-8.
#include <cstring>
#include <string>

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

wchar_t AnsiToWide(unsigned char c)
{
    return (c >= 0x80 && c <= 0x9F) ? static_cast<wchar_t>(kCp1252High[c - 0x80]) : static_cast<wchar_t>(c);
}

// The ANSI byte for a code unit, or -1 when the code page has none.
int WideToAnsi(wchar_t w)
{
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) {
        return static_cast<int>(w);
    }
    for (int i = 0; i < 32; ++i) {
        if (static_cast<wchar_t>(kCp1252High[i]) == w) {
            return 0x80 + i;
        }
    }
    return -1;
}

// Decodes UTF-8 into UTF-16 code units. Invalid sequences give U+FFFD, or failure when `strict`.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string& out)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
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
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

// Encodes UTF-16 code units as UTF-8; a lone surrogate gives U+FFFD, or failure when `strict`.
bool EncodeUtf8(const wchar_t* w, size_t n, bool strict, std::string& out)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = static_cast<uint32_t>(w[i]) & 0xFFFF;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && (w[i + 1] & 0xFFFF) >= 0xDC00 && (w[i + 1] & 0xFFFF) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((static_cast<uint32_t>(w[i + 1]) & 0xFFFF) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) {
                return false;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Copies a converted result out as the platform does: size query with a 0 length, else fit or fail.
template <class Char, class Text>
int Deliver(const Text& result, Char* out, int outLength)
{
    const size_t needed = result.size();
    if (needed > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (outLength == 0) {
        return static_cast<int>(needed);
    }
    if (needed > static_cast<size_t>(outLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < needed; ++i) {
        out[i] = static_cast<Char>(result[i]);
    }
    return static_cast<int>(needed);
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
    std::u16string result;
    if (IsAnsi(codePage)) {
        for (size_t i = 0; i < n; ++i) {
            result.push_back(static_cast<char16_t>(AnsiToWide(bytes[i])));
        }
    } else if (codePage == CP_UTF8) {
        if (!DecodeUtf8(bytes, n, (flags & MB_ERR_INVALID_CHARS) != 0, result)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Deliver(result, wide, wideLength);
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
    std::string result;
    if (IsAnsi(codePage)) {
        bool usedDefault = false;
        for (size_t i = 0; i < n; ++i) {
            const int b = WideToAnsi(wide[i]);
            if (b < 0) {
                usedDefault = true;
                result.push_back(defaultChar != nullptr ? *defaultChar : '?');
            } else {
                result.push_back(static_cast<char>(b));
            }
        }
        if (usedDefaultChar != nullptr) {
            *usedDefaultChar = usedDefault ? TRUE : FALSE;
        }
    } else if (codePage == CP_UTF8) {
        if (defaultChar != nullptr || usedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (!EncodeUtf8(wide, n, (flags & WC_ERR_INVALID_CHARS) != 0, result)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Deliver(result, multiByte, multiByteLength);
}
