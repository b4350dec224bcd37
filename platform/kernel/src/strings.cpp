// Counted strings, conversions, GUID text and the bounded ntstrsafe-style formatter.
#include <cstdio>
#include <string>

#include "internal.h"

using kelo::kernel::detail::PoolAllocInternal;

namespace {

// Marks the pool buffers that the Rtl functions below allocate for their callers.
constexpr ULONG kStringTag = KELO_POOL_TAG("RtlS");

// Counts units before the terminator. It does not accept null, so its callers test for that first.
size_t WLen(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return n;
}

// Folds ASCII and Latin-1 letters only, for example 0xE9 to 0xC9. The division sign 0xF7 sits
// inside the letter range and is left out, as is 0xFF, whose capital lies outside Latin-1. Other
// units are returned unchanged.
WCHAR Upcase(WCHAR c)
{
    if (c >= u'a' && c <= u'z') {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<WCHAR>(c - 0x20);
    }
    return c;
}

// Maps each byte to the unit of the same value; it does not decode UTF-8. Going through unsigned
// char keeps 0xE9 as 0x00E9 instead of sign-extending it to 0xFFE9.
std::u16string Widen(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

// ---- the formatter: renders into an unbounded string, the callers bound it
template <class Out>
void AppendNarrow(std::basic_string<Out>& out, std::string_view text)
{
    // For wide output this is the same byte-to-unit mapping as in Widen; for narrow output the
    // bytes pass through unchanged.
    for (unsigned char c : text) {
        out.push_back(static_cast<Out>(c));
    }
}

template <class Out>
void AppendWide(std::basic_string<Out>& out, std::u16string_view text)
{
    // The choice must be made at compile time, because each branch appends a string type that fits
    // only one kind of output. Narrow output becomes UTF-8, so one unit may take up to three
    // bytes.
    if constexpr (sizeof(Out) == 1) {
        out += kelo::kernel::ToUtf8(text);
    } else {
        out += text;
    }
}

// Pads the piece written since "from" with spaces and never shortens it. With width 5 and "ab",
// three spaces go before the text, or after it when left is set.
template <class Out>
void Pad(std::basic_string<Out>& out, size_t from, int width, bool left)
{
    const size_t len = out.size() - from;
    if (width > 0 && len < static_cast<size_t>(width)) {
        const size_t pad = static_cast<size_t>(width) - len;
        if (left) {
            out.append(pad, static_cast<Out>(' '));
        } else {
            out.insert(from, pad, static_cast<Out>(' '));
        }
    }
}

// A %s argument: with a precision at most that many units are read, as the C library does, so a counted
// string that is not terminated can be printed.
template <class Char>
std::basic_string_view<Char> Bounded(const Char* s, int precision)
{
    // The count is tested before the unit is read, so a precision of 0 reads nothing, and a
    // precision of 4 never touches s[4]. A negative precision means no limit.
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) {
        n++;
    }
    return std::basic_string_view<Char>(s, n);
}

// Walks the format once, parsing each item in the order flags, width, precision, size, conversion.
// Each step moves p past what it used, and the loop's own p++ then skips the conversion letter.
// Arguments must be taken from the list in the same order and with the right type, or all later
// ones are misread.
template <class Out, class In>
std::basic_string<Out> Render(const In* fmt, va_list args)
{
    constexpr bool wideOut = sizeof(Out) == 2;
    std::basic_string<Out> out;
    for (const In* p = fmt; *p != 0; p++) {
        if (*p != '%') {
            out.push_back(static_cast<Out>(*p));
            continue;
        }
        p++;
        // A single percent sign at the very end of the format is dropped.
        if (*p == 0) {
            break;
        }
        if (*p == '%') {
            out.push_back(static_cast<Out>('%'));
            continue;
        }
        // Kept as text because integer conversions hand the flags on to snprintf. The character
        // and string conversions look only for '-'.
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '0' || *p == '#') {
            flags.push_back(static_cast<char>(*p++));
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            // As in C, a negative width argument means left-justify: -8 becomes the '-' flag and
            // width 8.
            if (width < 0) {
                flags.push_back('-');
                width = -width;
            }
            p++;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p++ - '0');
            }
        }
        // -1 stands for no precision, which differs from a bare "." that means 0. A negative value
        // passed through '*' also counts as no precision.
        int precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p++ - '0');
                }
            }
        }
        enum { Default, Short, Long, LongLong, Pointer, Wide } size = Default;
        if (*p == 'h') {
            size = Short;
            p++;
            if (*p == 'h') {
                p++;
            }
        } else if (*p == 'l') {
            size = Long;
            p++;
            if (*p == 'l') {
                size = LongLong;
                p++;
            }
        } else if (*p == 'w') {
            size = Wide;
            p++;
        } else if (*p == 'L' || *p == 'j') {
            size = LongLong;
            p++;
        } else if (*p == 'z' || *p == 't') {
            size = Pointer;
            p++;
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                size = LongLong;
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                size = Long;
                p += 3;
            } else {
                size = Pointer;
                p++;
            }
        }
        const char conv = static_cast<char>(*p);
        const bool left = flags.find('-') != std::string::npos;
        // Remembers where this item begins, so Pad measures and moves only this item and not the
        // text before it.
        const size_t start = out.size();
        switch (conv) {
        case 'c':
        case 'C': {
            // Character arguments are promoted to int when passed through "...", so int is the
            // type to read for both narrow and wide characters.
            const int v = va_arg(args, int);
            out.push_back(static_cast<Out>(static_cast<char16_t>(v)));
            Pad(out, start, width, left);
            break;
        }
        case 's':
        case 'S': {
            // Which kind of string: W forms read %s as wide, A forms as narrow; S flips; h forces narrow, l/w wide.
            bool wide = wideOut ? (conv == 's') : (conv == 'S');
            if (size == Short) {
                wide = false;
            } else if (size == Long || size == Wide) {
                wide = true;
            }
            if (wide) {
                const auto* s = va_arg(args, const char16_t*);
                // The "(null)" text is used whole, whatever the precision. Precision counts source
                // units, so UTF-8 output can be longer than the precision.
                AppendWide(out, s ? Bounded(s, precision) : std::u16string_view(u"(null)"));
            } else {
                const auto* s = va_arg(args, const char*);
                AppendNarrow(out, s ? Bounded(s, precision) : std::string_view("(null)"));
            }
            Pad(out, start, width, left);
            break;
        }
        // Prints a counted string: UNICODE_STRING with a w or l prefix, ANSI_STRING without. The
        // length comes from the structure, so no terminator is needed, and the precision is not
        // applied.
        case 'Z': {
            if (size == Wide || size == Long) {
                const auto* u = va_arg(args, const UNICODE_STRING*);
                if (u == nullptr || u->Buffer == nullptr) {
                    AppendNarrow(out, "(null)");
                } else {
                    // Length is in bytes, while the view wants units: 6 bytes are 3 units.
                    AppendWide(out, std::u16string_view(u->Buffer, u->Length / 2));
                }
            } else {
                const auto* a = va_arg(args, const ANSI_STRING*);
                if (a == nullptr || a->Buffer == nullptr) {
                    AppendNarrow(out, "(null)");
                } else {
                    AppendNarrow(out, std::string_view(a->Buffer, a->Length));
                }
            }
            Pad(out, start, width, left);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            char spec[32];
            char text[128];
            // Pointers print as 16 upper-case hex digits with leading zeros, so 0x1000 becomes
            // 0000000000001000. Width and '-' are honoured through Pad; precision and the other
            // flags are not. The break leaves the outer switch.
            if (conv == 'p') {
                const void* v = va_arg(args, const void*);
                std::snprintf(text, sizeof(text), "%016llX", (unsigned long long)(uintptr_t)v);
                AppendNarrow(out, text);
                Pad(out, start, width, left);
                break;
            }
            // Each value is read at its own width and then widened to 64 bits, so one "ll" format
            // serves all sizes. Reading as unsigned matters for hex: -1 passed to %x is widened as
            // 0xFFFFFFFF and prints eight f's, not sixteen.
            const bool isSigned = conv == 'd' || conv == 'i';
            long long sv = 0;
            unsigned long long uv = 0;
            switch (size) {
            case LongLong:
                if (isSigned) {
                    sv = va_arg(args, long long);
                } else {
                    uv = va_arg(args, unsigned long long);
                }
                break;
            case Pointer:
                if (isSigned) {
                    sv = va_arg(args, intptr_t);
                } else {
                    uv = va_arg(args, uintptr_t);
                }
                break;
            case Short:
                if (isSigned) {
                    // Short arguments arrive as int, and the cast keeps the low 16 bits: 0xFFFF
                    // prints as -1 with %hd, and 65537 prints as 1 with %hu.
                    sv = static_cast<short>(va_arg(args, int));
                } else {
                    uv = static_cast<unsigned short>(va_arg(args, unsigned int));
                }
                break;
            default: // 'l' is 32-bit, as on the platform
                if (isSigned) {
                    sv = va_arg(args, int);
                } else {
                    uv = va_arg(args, unsigned int);
                }
                break;
            }
            // Rebuilds a format for snprintf from the parsed parts: "%08lx" turns into "%08llx".
            // snprintf applies width, precision and flags itself, which is why Pad is not called
            // for integers.
            std::string s = "%" + flags;
            if (width >= 0) {
                s += std::to_string(width);
            }
            if (precision >= 0) {
                s += "." + std::to_string(precision);
            }
            s += "ll";
            s.push_back(conv == 'i' ? 'd' : conv);
            std::snprintf(spec, sizeof(spec), "%s", s.c_str());
            if (isSigned) {
                std::snprintf(text, sizeof(text), spec, sv);
            } else {
                std::snprintf(text, sizeof(text), spec, uv);
            }
            AppendNarrow(out, text);
            break;
        }
        default:
            // Unknown conversion: copied as written.
            out.push_back(static_cast<Out>('%'));
            // Only the percent sign and the letter are written, so "%5q" gives "%q". No argument
            // is read for the letter itself.
            out.push_back(static_cast<Out>(conv));
            break;
        }
    }
    return out;
}

template <class Ch>
NTSTATUS Bounded(Ch* dest, size_t cch, const std::basic_string<Ch>& text)
{
    // Rejected sizes leave the destination untouched. A size of 0 must be refused because there
    // would be no room even for the terminator.
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    // One unit is kept for the terminator, so the result is terminated even when cut. With cch 4,
    // "hello" is stored as "hel" and the status is STATUS_BUFFER_OVERFLOW.
    const size_t n = std::min(text.size(), cch - 1);
    std::memcpy(dest, text.data(), n * sizeof(Ch));
    dest[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <class Ch>
NTSTATUS Length(const Ch* s, size_t cchMax, size_t* length)
{
    // The length pointer is optional, but when it is given, failures set it to 0, so a caller
    // never reads an old value.
    if (s == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
        if (length) {
            *length = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    // The terminator must lie inside the first cchMax units. "abc" gives 3 with cchMax 4, but
    // fails with cchMax 3.
    for (size_t i = 0; i < cchMax; i++) {
        if (s[i] == 0) {
            if (length) {
                *length = i;
            }
            return STATUS_SUCCESS;
        }
    }
    if (length) {
        *length = 0;
    }
    return STATUS_INVALID_PARAMETER;
}

template <class Ch>
NTSTATUS Copy(Ch* dest, size_t cch, const Ch* src, size_t maxSrc)
{
    // The source is gathered into a temporary string before anything is written, so source and
    // destination may overlap. The maxSrc limit is tested before each read, so a source cut by
    // count needs no terminator.
    std::basic_string<Ch> text;
    for (size_t i = 0; i < maxSrc && src[i] != 0; i++) {
        text.push_back(src[i]);
    }
    return Bounded(dest, cch, text);
}

template <class Ch>
NTSTATUS Cat(Ch* dest, size_t cch, const Ch* src)
{
    size_t have;
    // The destination must already hold a terminated string within cch; if not, nothing is
    // appended.
    if (!NT_SUCCESS(Length(dest, cch, &have))) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length succeeded, so have is below cch and at least one unit is left. With cch 8 and "abc"
    // in place, Copy gets 5 units: four for text and one for the terminator.
    return Copy(dest + have, cch - have, src, SIZE_MAX);
}

// Skips blanks, takes one optional sign, then reads digits up to the first character that does not
// fit. Text without digits still succeeds with value 0; only an unsupported base fails, and then
// value is not written.
NTSTATUS ParseInteger(std::u16string_view s, ULONG base, PULONG value)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) {
        i++;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        i++;
    }
    // A prefix is recognised only when base is 0: "0x1F" then gives 31. With an explicit base of
    // 16 the same text stops at the 'x' and gives 0.
    if (base == 0) {
        base = 10;
        if (i + 1 < s.size() && s[i] == u'0') {
            const char16_t p = s[i + 1];
            if (p == u'x' || p == u'X') {
                base = 16;
                i += 2;
            } else if (p == u'o' || p == u'O') {
                base = 8;
                i += 2;
            } else if (p == u'b' || p == u'B') {
                base = 2;
                i += 2;
            }
        }
    } else if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < s.size(); i++) {
        const char16_t c = s[i];
        ULONG digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        // A digit too large for the base ends the number without an error, so "129" in base 8
        // gives 10.
        if (digit >= base) {
            break;
        }
        // Unsigned arithmetic wraps modulo 2^32 and overflow is not reported. A minus sign negates
        // in the same arithmetic, so "-1" yields 0xFFFFFFFF.
        result = result * base + digit;
    }
    *value = negative ? static_cast<ULONG>(0u - result) : result;
    return STATUS_SUCCESS;
}

} // namespace

namespace kelo::kernel {

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // Joins a high surrogate with the low one after it. A surrogate without its partner falls
        // through and is encoded by itself in three bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra i++ below skips
            // the low surrogate, which is now used up.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // The lead byte carries the top bits and each following byte six more: U+00E9 becomes
            // C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The lead byte alone decides the sequence length, and continuation bytes are not checked, so the
// input is expected to be well-formed UTF-8.
std::u16string FromUtf8(std::string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b >> 5) == 6) {
            c = b & 0x1F;
            n = 2;
        } else if ((b >> 4) == 14) {
            c = b & 0x0F;
            n = 3;
        } else {
            c = b & 0x07;
            n = 4;
        }
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (size_t k = 1; k < n && i + k < text.size(); k++) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += n;
        if (c >= 0x10000) {
            // Splits a code point above the 16-bit range into two surrogates: 0x1F600 less 0x10000
            // is 0xF600, giving D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::u16string ToU16(const UNICODE_STRING& s)
{
    // Length is a byte count, so it is halved, and an odd last byte is ignored. Units past an
    // embedded zero are kept, because no terminator is looked for.
    return s.Buffer ? std::u16string(s.Buffer, s.Length / sizeof(WCHAR)) : std::u16string();
}

namespace detail {

// Null becomes an empty string, so callers need no test of their own. This overload stops at the
// first zero unit, while the next one goes by the stored Length.
std::u16string U16(PCWSTR s) { return s ? std::u16string(s, WLen(s)) : std::u16string(); }
std::u16string U16(PCUNICODE_STRING s) { return s ? ToU16(*s) : std::u16string(); }

NTSTATUS MakePoolUnicodeString(std::u16string_view text, ULONG tag, PUNICODE_STRING out)
{
    // Room for a terminator is added and counted in MaximumLength but not in Length: "ab" gives 6
    // bytes, Length 4 and MaximumLength 6.
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(PoolAllocInternal(bytes, tag, false, true));
    // On failure the output becomes an empty string with a null buffer, which RtlFreeUnicodeString
    // accepts. On success the caller owns the buffer.
    if (buffer == nullptr) {
        out->Buffer = nullptr;
        out->Length = out->MaximumLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Produces 38 characters with braces and lower-case hex. The first two bytes of Data4 form the
// fourth group and the other six the last.
std::u16string GuidText(const GUID& g)
{
    char text[64];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return FromUtf8(text);
}

} // namespace detail
} // namespace kelo::kernel

using kelo::kernel::detail::U16;

// Returns how many leading bytes match, not an ordering: equal buffers give Length, and a
// difference in the first byte gives 0.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        i++;
    }
    return i;
}

// Only points at the source and copies nothing, so the source must outlive the string, and the
// result must not go to RtlFreeUnicodeString.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // The cap leaves room for the terminator in MaximumLength. With the platform limit of 32767
    // characters, the longest string has 32766 units, so Length is 65532 and MaximumLength 65534,
    // which both fit a USHORT.
    const size_t n = std::min<size_t>(WLen(SourceString), UNICODE_STRING_MAX_CHARS - 1);
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // 65534 is the longest length for which n + 1 still fits in a USHORT.
    const size_t n = std::min<size_t>(std::strlen(SourceString), 65534);
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Both values are bytes. A source that is too long is cut, and the caller is not told, since
    // the function returns nothing.
    const USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = static_cast<USHORT>(n & ~1u);
    // A terminator is written only if it fits behind the text, so a destination filled to the brim
    // has none.
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[DestinationString->Length / sizeof(WCHAR)] = 0;
    }
}

static NTSTATUS AppendBytes(PUNICODE_STRING Destination, const WCHAR* source, size_t bytes)
{
    // All or nothing: if the text does not fit, the destination stays as it was. Space for a
    // terminator is not required, so Length 4 plus 4 bytes fits a MaximumLength of 8 and ends
    // unterminated.
    if (Destination->Length + bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    // Appending null is a successful no-op; the test must come before WLen, which would read
    // through the pointer.
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return AppendBytes(Destination, Source, WLen(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    // An empty source returns early, so its Buffer, which may be null, is not used.
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

// Orders by the numeric value of the UTF-16 units, not by language rules. Case-insensitive mode
// folds both sides through Upcase, so letters outside ASCII and Latin-1 still compare by exact
// value.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const size_t n1 = String1->Length / 2, n2 = String2->Length / 2;
    for (size_t i = 0; i < std::min(n1, n2); i++) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    // When the shared part is equal, the shorter string sorts first: "ab" against "abcd" gives -2.
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Strings of different length cannot be equal, because Upcase maps one unit to one unit; the
    // length test avoids the scan.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    // Copies the header, not the characters, and shortens it to the length of String1, so the
    // compare sees only the start of String2. An empty String1 is a prefix of every string.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

LONG RtlCompareString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
    const size_t n = std::min(String1->Length, String2->Length);
    for (size_t i = 0; i < n; i++) {
        // The bytes are read as unsigned, so values from 0x80 up sort after ASCII instead of
        // before it.
        int a = static_cast<unsigned char>(String1->Buffer[i]), b = static_cast<unsigned char>(String2->Buffer[i]);
        if (CaseInSensitive) {
            // Bytes are folded as if they were Latin-1, with the same table as the wide compare.
            a = Upcase(static_cast<WCHAR>(a));
            b = Upcase(static_cast<WCHAR>(b));
        }
        if (a != b) {
            return a - b;
        }
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

BOOLEAN RtlEqualString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
    return String1->Length == String2->Length && RtlCompareString(String1, String2, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    // A null String turns into empty text, which parses as 0 with success.
    return ParseInteger(U16(String), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value)
{
    // Widening one unit per byte lets the narrow form share the parser and all its rules.
    return ParseInteger(Widen(String ? String : ""), Base, Value);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string digits;
    // The loop runs at least once, so 0 comes out as "0". Remainders give the lowest digit first,
    // hence the insert at the front: 26 in base 16 yields 'A', then '1', and reads "1A".
    do {
        const ULONG d = Value % Base;
        digits.insert(digits.begin(), static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10));
        Value /= Base;
    } while (Value != 0);
    const size_t bytes = digits.size() * sizeof(WCHAR);
    // The digits must leave space behind them for the terminator: "255" takes 6 bytes, so a
    // MaximumLength of 6 fails and 8 works. On failure the string is not changed.
    if (bytes >= String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(String->Buffer, digits.data(), bytes);
    String->Buffer[digits.size()] = 0;
    String->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const size_t n = SourceString->Length / 2;
    if (AllocateDestinationString) {
        // One byte per unit plus the terminator is enough, since units outside ASCII become a
        // single '?'. The caller frees the buffer with RtlFreeAnsiString.
        auto* buffer = static_cast<PCHAR>(PoolAllocInternal(n + 1, kStringTag, false, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t copy = n;
    // A caller's buffer that is too small gets as much as fits: 6 units into a MaximumLength of 4
    // stores 3 characters and the terminator. A MaximumLength of 0 copies nothing, and the check
    // below then skips the terminator too.
    if (copy + 1 > DestinationString->MaximumLength) {
        status = STATUS_BUFFER_OVERFLOW;
        copy = DestinationString->MaximumLength ? DestinationString->MaximumLength - 1u : 0u;
    }
    for (size_t i = 0; i < copy; i++) {
        const WCHAR c = SourceString->Buffer[i];
        // A surrogate pair is two units and therefore gives two question marks.
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
    }
    if (DestinationString->MaximumLength != 0) {
        DestinationString->Buffer[copy] = 0;
    }
    DestinationString->Length = static_cast<USHORT>(copy);
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const size_t n = SourceString->Length;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWCH>(PoolAllocInternal((n + 1) * 2, kStringTag, false, true));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>((n + 1) * 2);
    }
    // Unlike the conversion to ANSI, this one refuses a short buffer and writes nothing. "abc"
    // needs 8 bytes, terminator included.
    if ((n + 1) * 2 > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; i++) {
        // Each byte becomes the unit with the same value, so 0xE9 becomes U+00E9; no code page or
        // UTF-8 decoding takes place.
        DestinationString->Buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(SourceString->Buffer[i]));
    }
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n * 2);
    return STATUS_SUCCESS;
}

BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // A null source passes through U16 as empty text, so the result is an allocated empty string,
    // not a failure.
    return NT_SUCCESS(kelo::kernel::detail::MakePoolUnicodeString(U16(SourceString), kStringTag, DestinationString));
}

NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut)
{
    if (StringIn == nullptr || StringOut == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // This flag is the only one tested. Without it an empty input gives a null buffer; with it the
    // caller gets a two-byte buffer holding just the terminator.
    if (StringIn->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        StringOut->Buffer = nullptr;
        StringOut->Length = StringOut->MaximumLength = 0;
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = kelo::kernel::detail::MakePoolUnicodeString(U16(StringIn), kStringTag, StringOut);
    // MakePoolUnicodeString reports STATUS_INSUFFICIENT_RESOURCES; callers of this function get
    // STATUS_NO_MEMORY instead.
    return NT_SUCCESS(status) ? status : STATUS_NO_MEMORY;
}

// The buffer must come from the pool, as from RtlCreateUnicodeString or RtlDuplicateUnicodeString.
// Clearing the fields afterwards makes a second call on the same structure do nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// Counterpart for strings that RtlUnicodeStringToAnsiString allocated. The fields are cleared here
// too, so repeating the call is harmless.
VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer != nullptr) {
        ExFreePool(AnsiString->Buffer);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    std::u16string text = kelo::kernel::detail::GuidText(Guid);
    // GuidText writes lower-case hex, and this function returns upper case. Braces, hyphens and
    // digits pass through Upcase unchanged.
    for (auto& c : text) {
        c = Upcase(c);
    }
    const NTSTATUS status = kelo::kernel::detail::MakePoolUnicodeString(text, kStringTag, GuidString);
    return NT_SUCCESS(status) ? status : STATUS_NO_MEMORY;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    const std::string s = kelo::kernel::ToUtf8(U16(GuidString));
    unsigned d1, d2, d3, b[8];
    char end;
    // The size check refuses text after the closing brace. The brace is read with %c as a twelfth
    // item because sscanf would not report a failed match on a literal at the end; eleven numbers
    // would count as complete without it.
    if (s.size() != 38 ||
        std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6], &b[7], &end) != 12 ||
        end != '}') {
        return STATUS_INVALID_PARAMETER;
    }
    // Written only after the whole text has matched, so a failed call leaves the caller's GUID
    // alone. The parts were read as unsigned because %x stores that type, and are narrowed here.
    Guid->Data1 = d1;
    Guid->Data2 = static_cast<USHORT>(d2);
    Guid->Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; i++) {
        Guid->Data4[i] = static_cast<UCHAR>(b[i]);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------- ntstrsafe
NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    // The text is rendered in full first and cut afterwards, so a small buffer does not change
    // which arguments are read. For narrow text, bytes and characters are the same count.
    return Bounded(pszDest, cbDest, Render<char>(pszFormat, argList));
}

NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    // Wide "Cb" functions take bytes, while the helpers count units, so the size is halved and an
    // odd byte is dropped.
    return Bounded(pszDest, cbDest / sizeof(WCHAR), Render<char16_t>(pszFormat, argList));
}

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return Bounded(pszDest, cchDest, Render<char>(pszFormat, argList));
}

NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return Bounded(pszDest, cchDest, Render<char16_t>(pszFormat, argList));
}

// Forms the whole body of a variadic wrapper, whose last named parameter must be called pszFormat.
// The status is saved first so that va_end runs before the return.
#define KELO_VARIADIC(call)        \
    va_list args;                  \
    va_start(args, pszFormat);     \
    const NTSTATUS status = call;  \
    va_end(args);                  \
    return status

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    KELO_VARIADIC(RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, args));
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    KELO_VARIADIC(RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args));
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    KELO_VARIADIC(RtlStringCchVPrintfA(pszDest, cchDest, pszFormat, args));
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    KELO_VARIADIC(RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args));
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Rendering ends before the destination is written, so the destination string may itself be
    // one of the arguments.
    const std::u16string text = Render<char16_t>(pszFormat, args);
    va_end(args);
    const size_t max = DestinationString->MaximumLength / sizeof(WCHAR);
    // The full capacity is used for text and no terminator is added, unlike in the RtlStringCb and
    // RtlStringCch functions.
    const size_t n = std::min(text.size(), max);
    std::memcpy(DestinationString->Buffer, text.data(), n * sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // Clearing the low bit of the capacity avoids storing half a unit: a MaximumLength of 7 takes
    // at most 6 bytes. Text that does not fit is cut and reported, and no terminator is written.
    const USHORT n = std::min<USHORT>(SourceString->Length, DestinationString->MaximumLength & ~1u);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    return n < SourceString->Length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // Appends what fits, where RtlAppendUnicodeStringToString would refuse. With MaximumLength 10,
    // Length 6 and 8 source bytes, room is 4, so 4 bytes are copied and STATUS_BUFFER_OVERFLOW is
    // returned. Length must not exceed the capacity, or the subtraction wraps.
    const size_t room = (DestinationString->MaximumLength & ~1u) - DestinationString->Length;
    const size_t n = std::min<size_t>(SourceString->Length, room);
    std::memmove(reinterpret_cast<char*>(DestinationString->Buffer) + DestinationString->Length, SourceString->Buffer, n);
    DestinationString->Length = static_cast<USHORT>(DestinationString->Length + n);
    return n < SourceString->Length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    UNICODE_STRING source;
    // Builds a temporary header over the caller's text without copying it. A null pszSrc becomes
    // an empty source, so nothing is appended.
    RtlInitUnicodeString(&source, pszSrc);
    return RtlUnicodeStringCat(DestinationString, &source);
}

NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Copy(pszDest, cbDest, pszSrc, SIZE_MAX);
}
NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, SIZE_MAX);
}
NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Copy(pszDest, cchDest, pszSrc, SIZE_MAX);
}
NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Copy(pszDest, cchDest, pszSrc, SIZE_MAX);
}
NTSTATUS RtlStringCchCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc, size_t cchToCopy)
{
    // Stops at cchToCopy units or at the terminator, whichever comes first, so a source without a
    // terminator can be copied by count.
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS RtlStringCbCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc, size_t cbToCopy)
{
    // Both sizes are bytes here and both are halved; converting only one would mix units in Copy.
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, cbToCopy / sizeof(WCHAR));
}
// For all the Cat functions the size is that of the whole buffer, including the text already in
// it, not the space left.
NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc) { return Cat(pszDest, cbDest, pszSrc); }
NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc) { return Cat(pszDest, cchDest, pszSrc); }
NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength) { return Length(psz, cbMax, pcbLength); }
NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    // Length reports units, so a local takes the result and it is converted to bytes: "abc" gives
    // 6, without the terminator. On failure Length sets it to 0, and the caller gets 0 too.
    size_t cch = 0;
    const NTSTATUS status = Length(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength) {
        *pcbLength = cch * sizeof(WCHAR);
    }
    return status;
}
NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}
NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}
