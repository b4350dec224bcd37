// Decoding TLV payloads field by field, with the formats of each type code.
#include "data_parser.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kelo_win32_string.h>

#include "text_utils.h"

namespace geobridge {
namespace {

// Caps the bytes one string may take, whatever its character size: 16640 one-byte characters or
// 8320 two-byte ones.
constexpr uint32_t kMaxStringBytes = 16640;
constexpr size_t kMaxReservedForArrays = 64; // records reserved beyond the nodes, for a layout with arrays

// Gate used by the cDataParser constructor. Protocol types 3 and 4 take entity types 0 to 6 and 9
// to 11, so 6 and 9 pass but 7 and 8 do not; protocol types 11 to 34 take 30 to 65; other protocol
// types are not restricted here.
bool EntityTypeFits(int32_t protocolType, uint32_t entityType)
{
    if (protocolType == 3 || protocolType == 4) {
        return entityType <= 6 || (entityType >= 9 && entityType <= 11);
    }
    if (protocolType >= 11 && protocolType <= 34) {
        return entityType >= 30 && entityType <= 65;
    }
    return true;
}

// Widens a two's-complement number of `bits` bits to `width` bits and leaves the bits above
// `width` zero. With bits 4 and width 8, 0xB has its sign bit 0x8 set, becomes 0xFF...FB and is
// cut to 0xFB, which is -5 as an int8; 0x5 stays 0x05. `bits` must be at least 1, as the sign mask
// is shifted by bits - 1.
uint64_t SignExtend(uint64_t value, uint32_t bits, uint32_t width)
{
    // A full 64-bit value has nothing to extend, and the masks below would shift by 64, which C++
    // leaves undefined.
    if (bits >= 64) {
        return value;
    }
    const uint64_t sign = uint64_t{1} << (bits - 1);
    uint64_t extended = (value & ((uint64_t{1} << bits) - 1));
    if ((extended & sign) != 0) {
        extended |= ~((uint64_t{1} << bits) - 1);
    }
    return width >= 64 ? extended : extended & ((uint64_t{1} << width) - 1);
}

std::wstring FormatFloat(double value)
{
    // "%f" of a large double needs up to ~320 characters.
    std::vector<wchar_t> text(400);
    std::swprintf(text.data(), text.size(), L"%f", value);
    return text.data();
}

// Number of units of `unitBits` up to and including the first zero unit, or up to the end.
// Whole bytes at a byte-aligned cursor: read in place, since either bit order gives a byte-aligned byte
// its own value.
bool IsByteAligned(const sBitReader& reader)
{
    // The second test lets callers subtract the cursor from the length without the unsigned result
    // wrapping round.
    return reader.cursor % 8 == 0 && reader.cursor <= reader.length;
}

// `text` = the bytes widened when all are below 0x80 (every ANSI code page maps ASCII to itself); false,
// with `text` empty, otherwise. Sixteen bytes a step where the processor has 16-byte vectors and a
// character is 32 bits wide, eight (read as one word) elsewhere; written in place, since assigning a range
// of another character type would build a temporary string first.
bool WidenAscii(const char* bytes, size_t n, std::wstring& text)
{
    text = std::wstring(n, L'\0'); // constructed at its size: cheaper than growing the empty text
    wchar_t* out = text.data();
    size_t i = 0;
    bool ascii = true;
#if defined(__SSE2__)
    // The four stores below each write four 32-bit characters, so a platform with 16-bit wchar_t
    // takes the word loop instead.
    if constexpr (sizeof(wchar_t) == 4) {
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            // The movemask gathers the top bit of each of the 16 bytes, so a nonzero result means
            // a byte of 0x80 or more. The loop carries on regardless, because the text is thrown
            // away at the end in that case.
            ascii = ascii && _mm_movemask_epi8(chunk) == 0;
            // Interleaving with zero doubles the element width: once from 8 to 16 bits here, then
            // from 16 to 32 in the stores, so 16 bytes become four groups of four characters in
            // their original order.
            const __m128i low = _mm_unpacklo_epi8(chunk, zero);
            const __m128i high = _mm_unpackhi_epi8(chunk, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 12), _mm_unpackhi_epi16(high, zero));
        }
    }
#endif
    uint64_t seen = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        // ORing the words together postpones the ASCII test to one check after the loops: a top
        // bit set in any byte survives in `seen`.
        seen |= word;
        for (uint32_t k = 0; k < 8; ++k) {
            // On a little-endian host the byte at i + k sits at bits 8k to 8k + 7 of the word, so
            // this keeps the text in order.
            out[i + k] = static_cast<wchar_t>((word >> (8 * k)) & 0xFF);
        }
    }
    for (; i < n; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        seen |= byte;
        out[i] = static_cast<wchar_t>(byte);
    }
    if (!ascii || (seen & 0x8080808080808080ull) != 0) {
        text.clear();
        return false;
    }
    return true;
}

// Counts the units of a variable-length string without consuming them, so that ReadCharString can
// read the same units afterwards. The terminator is counted: 'A', 'B', 0 gives 3. Without a
// terminator the count stops at the first read that fails, and the text then runs to the end of
// the payload.
uint64_t ScanLength(sBitReader& reader, uint32_t unitBits)
{
    const uint32_t start = reader.cursor;
    uint64_t count = 0;
    for (;;) {
        uint16_t unit = 0;
        if (ReadBits(reader.data, reader.cursor, reader.length, unitBits, unit, reader.order) != kBitsDone) {
            break;
        }
        ++count;
        if (unit == 0) {
            break;
        }
    }
    // Rewinds to where the scan began, held to the payload's end should the start lie beyond it.
    reader.cursor = start < reader.length ? start : reader.length;
    return count;
}

// How each numeric type code is read and shown: reader width, sign, and the digits of its hexadecimal
// form ("0x" and at least that many upper-case digits); decimal forms are the value's own digits, and
// floating-point types show their value with "%f".
struct sNumberType {
    uint32_t type;
    uint32_t width;
    bool isSigned;
    uint32_t hexDigits;
    bool isFloat;
};

// A plain, non-string field whose type code has no row here fails in ReadNumber, so a new numeric
// type needs a row, and also a case in ProcessField if later fields are to use its value.
constexpr sNumberType kNumberTypes[] = {
    {kTypeBool, 8, false, 2, false},    {kTypeInt8, 8, true, 2, false},     {kTypeUInt8, 8, false, 2, false},
    {kTypeInt16, 16, true, 4, false},   {kTypeUInt16, 16, false, 4, false}, {kTypeInt32, 32, true, 8, false},
    {kTypeUInt32, 32, false, 8, false}, {kTypeInt64, 64, true, 16, false},  {kTypeUInt64, 64, false, 16, false},
    {kTypeFloat, 32, false, 4, true},   {kTypeDouble, 64, false, 16, true},
};

// Reads `bits` bits through a variable of the type's own width and widens the result with zeros;
// the sign is left to ReadNumber, which knows the field's bit size.
bool ReadWidth(sBitReader& reader, uint32_t bits, uint32_t width, uint64_t& raw)
{
    uint32_t status = kBitsBadCount;
    if (width == 8) {
        uint8_t v = 0;
        status = ReadBits(reader.data, reader.cursor, reader.length, bits, v, reader.order);
        raw = v;
    } else if (width == 16) {
        uint16_t v = 0;
        status = ReadBits(reader.data, reader.cursor, reader.length, bits, v, reader.order);
        raw = v;
    } else if (width == 32) {
        uint32_t v = 0;
        status = ReadBits(reader.data, reader.cursor, reader.length, bits, v, reader.order);
        raw = v;
    } else {
        status = ReadBits(reader.data, reader.cursor, reader.length, bits, raw, reader.order);
    }
    return status == kBitsDone;
}

std::wstring NumberText(const sNumberType& t, uint64_t value, bool hex)
{
    // Values arrive cut to the type's width (signed ones sign-extended within it).
    const uint64_t widthMask = t.width >= 64 ? UINT64_MAX : (uint64_t{1} << t.width) - 1;
    if (hex) {
        return HexText(value & widthMask, t.hexDigits);
    }
    if (t.isFloat) {
        if (t.width == 64) {
            // The value holds the IEEE bit pattern, so it is copied byte for byte; a numeric cast
            // would turn the pattern itself into a number.
            double d = 0;
            std::memcpy(&d, &value, sizeof d);
            return FormatFloat(d);
        }
        float f = 0;
        const uint32_t pattern = static_cast<uint32_t>(value);
        std::memcpy(&f, &pattern, sizeof f);
        return FormatFloat(static_cast<double>(f));
    }
    if (t.isSigned) {
        const int64_t s = static_cast<int64_t>(SignExtend(value, t.width, 64));
        // DecimalText gets magnitude and sign apart. Negating in unsigned arithmetic also holds
        // for the lowest int64, whose magnitude 2^63 does not fit a signed one. An int8 held as
        // 0xFB arrives here as -5 and is passed as 5 with the negative flag.
        return DecimalText(s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s), s < 0);
    }
    return DecimalText(value & widthMask, false);
}

// Looks up the type's row, reads the field's bits, normalises them to the type's width and, if
// asked, formats them. The field may be narrower than its type, which is why the extension starts
// from the field's bit size and not the type's width.
bool ReadNumber(const sDB2Field& field, sBitReader& reader, sParsedField& record, bool format)
{
    const sNumberType* type = nullptr;
    for (const auto& t : kNumberTypes) {
        if (t.type == field.typeOrEnum) {
            type = &t;
        }
    }
    uint64_t raw = 0;
    if (type == nullptr || !ReadWidth(reader, field.bitSize, type->width, raw)) {
        return false;
    }
    if (type->type == kTypeBool) {
        // Any nonzero pattern counts as true, so a stored 0x40 gives the value 1 and the text "1".
        raw = raw != 0 ? 1 : 0;
    } else if (type->isSigned) {
        raw = SignExtend(raw, field.bitSize, type->width);
    }
    record.value = raw;
    if (format) {
        record.valueText = NumberText(*type, raw, field.hexDisplay);
    }
    return true;
}

// The ANSI text of the `count` bytes at a byte-aligned cursor (within the payload), `n` of them before its
// terminator, read in place.
bool ReadAnsiInPlace(sParsedField& record, uint64_t count, size_t n, sBitReader& reader)
{
    const char* text = reinterpret_cast<const char*>(reader.data + reader.cursor / 8);
    record.valueText.clear();
    if (n > 0 && !WidenAscii(text, n, record.valueText)) {
        const int length = static_cast<int>(n);
        record.valueText.resize(n);
        MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, record.valueText.data(), length);
    }
    // Moves past the whole field and not just its text: "AB" with its terminator has n = 2 and
    // count = 3, so the cursor advances 24 bits and the record's size becomes 24.
    reader.cursor += static_cast<uint32_t>(count * 8);
    record.value = 0;
    record.field.bitSize = static_cast<uint32_t>(count * 8);
    return true;
}

// Sends each string type to its reader: fixed types derive their length from the layout's bit
// size, variable ones from a search for the terminator. Strings get their text even when the walk
// was asked not to format.
bool ReadString(const sDB2Field& field, sBitReader& reader, sParsedField& record)
{
    switch (field.typeOrEnum) {
    case kTypeFixedAnsi:
        return ReadCharString(record, 1, field.bitSize / 8, reader);
    case kTypeFixedUtf16:
        return ReadCharString(record, 2, field.bitSize / 16, reader);
    case kTypeAnsi:
        if (IsByteAligned(reader)) {
            // One scan finds both the text's end and the bytes it takes.
            const char* at = reinterpret_cast<const char*>(reader.data + reader.cursor / 8);
            const size_t left = (reader.length - reader.cursor) / 8;
            const void* zero = std::memchr(at, 0, left);
            // With no zero byte the text is all the remaining whole bytes and no terminator is
            // added to the count; with nothing left, the field decodes as an empty string of 0
            // bits.
            const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - at) : left;
            const uint64_t count = zero != nullptr ? n + 1 : left;
            return count <= kMaxStringBytes && ReadAnsiInPlace(record, count, n, reader);
        }
        return ReadCharString(record, 1, ScanLength(reader, 8), reader);
    case kTypeUtf16:
        return ReadCharString(record, 2, ScanLength(reader, 16), reader);
    case kTypeFixedUtf8:
        return ReadUtf8String(record, field.bitSize / 8, reader);
    case kTypeUtf8:
        return ReadUtf8String(record, 0, reader);
    default:
        return false;
    }
}

// Must list the same types as the switch in ReadString: a string type left out here would go to
// ReadNumber, which has no row for it, and the field would fail.
bool IsStringType(uint32_t type)
{
    return type == kTypeFixedAnsi || type == kTypeFixedUtf16 || type == kTypeAnsi || type == kTypeUtf16 ||
           type == kTypeFixedUtf8 || type == kTypeUtf8;
}

} // namespace

// Reads `count` characters of one or two bytes, terminator and padding included, and keeps the
// text before the first zero. The cursor passes the full count even when the text ends early, so
// the next field starts in the right place.
bool ReadCharString(sParsedField& record, uint32_t charSize, uint64_t count, sBitReader& reader)
{
    // Dividing the limit keeps the 64-bit count from overflowing in a product; past this check,
    // the size in bits fits 32 bits too.
    if ((charSize != 1 && charSize != 2) || count > kMaxStringBytes / charSize) {
        return false;
    }
    const uint32_t start = reader.cursor;
    record.valueText.clear();
    if (charSize == 1 && IsByteAligned(reader)) {
        // In place: the text runs to its first zero byte within the count.
        const uint32_t whole = (reader.length - reader.cursor) / 8;
        if (count > whole) {
            reader.cursor += whole * 8; // as far as byte reads would have gone
            return false;
        }
        const char* text = reinterpret_cast<const char*>(reader.data + reader.cursor / 8);
        return ReadAnsiInPlace(record, count, strnlen(text, static_cast<size_t>(count)), reader);
    }
    // The two extra zero bytes end the text when the field fills its whole count: the ANSI
    // conversion below relies on a terminator, and the UTF-16 loop stops at a zero pair.
    std::vector<uint8_t> bytes(static_cast<size_t>(count * charSize) + 2, 0);
    for (size_t i = 0; i < count * charSize; ++i) {
        // Bytes are gathered one at a time because here the text is either two-byte or starts
        // inside a byte, where the bit order matters.
        if (ReadBits(reader.data, reader.cursor, reader.length, 8, bytes[i], reader.order) != kBitsDone) {
            return false;
        }
    }
    if (charSize == 1) {
        const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<const char*>(bytes.data()), -1, nullptr, 0);
        // A length of -1 makes the conversion count the terminator too, so 1 means an empty text,
        // and the final resize drops that terminator.
        if (n > 1) {
            record.valueText.assign(static_cast<size_t>(n), L'\0');
            MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<const char*>(bytes.data()), -1, record.valueText.data(), n);
            record.valueText.resize(static_cast<size_t>(n - 1));
        }
    } else {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            // UTF-16 units are stored low byte first: 0x41 0x00 gives L'A'.
            const wchar_t unit = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
            if (unit == 0) {
                break;
            }
            record.valueText.push_back(unit);
        }
    }
    record.value = 0;
    record.field.bitSize = reader.cursor - start;
    return true;
}

// Reads exactly `byteCount` bytes, or with 0 as many as it takes to reach a zero byte, which is
// consumed as part of the field.
bool ReadUtf8String(sParsedField& record, uint32_t byteCount, sBitReader& reader)
{
    if (byteCount > kMaxStringBytes) {
        return false;
    }
    const uint32_t start = reader.cursor;
    std::vector<uint8_t> bytes;
    for (;;) {
        // Tested before the limit below, so a fixed string of exactly 16640 bytes is still
        // accepted.
        if (byteCount != 0 && bytes.size() == byteCount) {
            break;
        }
        if (bytes.size() == kMaxStringBytes) {
            return false; // a variable string must end within 16,640 bytes
        }
        uint8_t byte = 0;
        if (ReadBits(reader.data, reader.cursor, reader.length, 8, byte, reader.order) != kBitsDone) {
            return false;
        }
        bytes.push_back(byte);
        if (byteCount == 0 && byte == 0) {
            break;
        }
    }
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) {
        ++length;
    }
    record.valueText.clear();
    // MultiByteToWideChar treats a length of 0 as an error, so an empty string skips the
    // conversion.
    if (length != 0) {
        const char* text = reinterpret_cast<const char*>(bytes.data());
        // The flag makes malformed UTF-8 fail with 0 instead of being patched up; the field then
        // still decodes, with an empty text and its bits consumed.
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0);
        if (n > 0) {
            record.valueText.assign(static_cast<size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), record.valueText.data(), n);
        }
    }
    record.value = 0;
    record.field.bitSize = reader.cursor - start;
    return true;
}

namespace {

// Reads and formats the field into `record` (named already).
void ReadFieldInto(const cCoreDatabase& database, const sDB2Field& field, sBitReader& reader, bool format,
                   sParsedField& record)
{
    // The copy comes first because the string readers then replace its bit size with the bits
    // actually taken, while the layout's own row stays unchanged.
    record.field = field;
    record.start = reader.cursor;
    if (field.kind == kKindEnum || field.kind == kKindSignedEnum) {
        uint32_t raw = 0;
        if (ReadBits(reader.data, reader.cursor, reader.length, field.bitSize, raw, reader.order) != kBitsDone) {
            return;
        }
        // A signed enum is held as a 32-bit pattern: 4 bits of 0xF become 0xFFFFFFFF, which the
        // cast for MapEnumValue turns into -1. At 32 bits the sign is already in place.
        if (field.kind == kKindSignedEnum && field.bitSize < 32) {
            raw = static_cast<uint32_t>(SignExtend(raw, field.bitSize, 32));
        }
        record.value = raw;
        if (format) {
            record.valueText = database.MapEnumValue(field.typeOrEnum, static_cast<int32_t>(raw), field.hexDisplay);
        }
        // Set only after a full read. A failed read, or a kind not handled here, leaves it false,
        // and that is how the callers learn of the failure.
        record.decoded = true;
    } else if (field.kind == kKindPlain) {
        record.decoded = IsStringType(field.typeOrEnum) ? ReadString(field, reader, record)
                                                        : ReadNumber(field, reader, record, format);
    }
}

} // namespace

sParsedField FormatFieldValue(const cCoreDatabase& database, const sDB2Field& field, const std::wstring& name,
                              sBitReader& reader, bool format)
{
    sParsedField record;
    record.name = name;
    ReadFieldInto(database, field, reader, format, record);
    return record;
}

cDataParser::cDataParser(cCoreDatabase& database, const sProtocolBuffer& message, const EntityKey& key,
                         const uint8_t* data, uint32_t length)
    : cProtocolEntityNav(database), message_(message)
{
    // A refused payload leaves the tree null and the reader empty. The size limit is tested before
    // the length is multiplied by 8, and key[0] is read only once the key is known not to be
    // empty.
    if (message_.IsValid() && data != nullptr && length != 0 && length <= kMaxMessageSize && !key.empty() &&
        EntityTypeFits(message_.GetProtocolType(), key[0])) {
        entityTree_ = database.GetNavTree(key);
        reader_.data = data;
        reader_.length = length * 8;
    }
}

// Runs the inherited walk, which works through the overrides below. Only a success is remembered,
// and after it the arguments of further calls have no effect.
bool cDataParser::ReadAllFields(bool format, bool naming)
{
    if (done_) {
        return true;
    }
    format_ = format;
    naming_ = naming;
    if (entityTree_ != nullptr) {
        // A record per node of a message that parses, and with arrays some per payload byte (bounded: a long
        // payload grows the list instead).
        const size_t perBytes = entityTree_->HasArrays() ? std::min<size_t>(reader_.length / 8, kMaxReservedForArrays) : 0;
        fields_.reserve(entityTree_->GetNodeCount() + perBytes);
    }
    done_ = WalkTree(entityTree_);
    return done_;
}

// Answers from the slots that ProcessField fills, so a field has a value only once it has been
// decoded in this walk as an integer, bool or enum.
bool cDataParser::GetFieldValue(uint32_t fieldId, int64_t& value)
{
    const sFieldValueSlot* slot = FindFieldSlot(values_, fieldId);
    if (slot == nullptr || !slot->known) {
        return false;
    }
    value = slot->value;
    return true;
}

bool cDataParser::ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index)
{
    // Made in place: a record that does not decode is taken back.
    sParsedField& record = fields_.emplace_back();
    std::wstring* built = BuiltName(name);
    if (built != nullptr) {
        record.name = std::move(*built);
    } else {
        record.name = name;
    }
    ReadFieldInto(database_, field, reader_, format_, record);
    if (!record.decoded) {
        // Keeps the list to decoded fields only; the false result reports the failure to the walk.
        fields_.pop_back();
        return false;
    }
    // A field without a slot still gets its record; only its value is not kept for GetFieldValue.
    sFieldValueSlot* slot = FindFieldSlot(values_, field.id);
    if (slot != nullptr) {
        const uint64_t v = record.value;
        bool known = true;
        int64_t value = 0;
        if (field.kind == kKindEnum) {
            // The raw value is zero-extended for a plain enum and sign-extended for a signed one,
            // so 0xFFFFFFFF gives 4294967295 here and -1 in the next branch.
            value = static_cast<int64_t>(v & 0xFFFFFFFFu);
        } else if (field.kind == kKindSignedEnum) {
            value = static_cast<int32_t>(static_cast<uint32_t>(v));
        } else {
            switch (field.typeOrEnum) {
            case kTypeInt8:
                // The record holds the number cut to its type's width, so the sign has to be
                // restored from there: 0xFB becomes -5.
                value = static_cast<int8_t>(static_cast<uint8_t>(v));
                break;
            case kTypeInt16:
                value = static_cast<int16_t>(static_cast<uint16_t>(v));
                break;
            case kTypeInt32:
                value = static_cast<int32_t>(static_cast<uint32_t>(v));
                break;
            case kTypeBool:
            case kTypeUInt8:
            case kTypeUInt16:
            case kTypeUInt32:
            case kTypeInt64:
                value = static_cast<int64_t>(v);
                break;
            case kTypeUInt64:
                // Values of 2^63 and up do not fit the signed result, so they are not stored in
                // the slot; the record still carries them in full.
                known = v < (uint64_t{1} << 63);
                value = static_cast<int64_t>(v & INT64_MAX);
                break;
            default:
                // Strings, floats and doubles end up here: they have no integer to offer.
                known = false;
                break;
            }
        }
        if (known) {
            slot->known = true;
            slot->value = value;
        }
    }
    return true;
}

bool cDataParser::SetBitPosition(uint32_t position)
{
    // Held to the end of the payload, since HasMoreBits only tests for inequality and a cursor
    // past the end would look like more data.
    reader_.cursor = position < reader_.length ? position : reader_.length;
    return true;
}

bool cDataParser::SetBitOrder(uint8_t order)
{
    // The order may change only on a byte boundary, because within a partly read byte the two
    // orders disagree on which bits are left. Setting the current order again succeeds anywhere.
    if (order != reader_.order && reader_.cursor % 8 != 0) {
        return false;
    }
    reader_.order = order;
    return true;
}

} // namespace geobridge
