// Row parsers and validity rules of the five tables.
#include "db_rows.h"

#include <ostream>
#include <stdexcept>

#include "text_utils.h"

namespace geobridge {
namespace {

using Columns = std::vector<std::wstring_view>;

// Turns lines of '^'-separated columns into table rows and evaluates the operators found in
// modifier texts. Each FromString refuses a line with too few columns, converts the columns and
// ends with IsValid, so a false result can leave a half-filled row that must be dropped. Modifier
// texts go through ParseOperation with one of two operator tables; the code it stores has meaning
// only for the matching evaluator, CompareByOperator for conditions or ApplyOperator for
// expressions.
Columns SplitColumns(std::wstring_view line)
{
    Columns columns;
    SplitTokens(L"^", line, columns);
    return columns;
}

bool Flag(std::wstring_view column)
{
    return ColumnToULong(column) != 0;
}

// Bool shares the 1 to 64 range of the 64-bit integers, fixed strings need whole code units (24
// bits fits UTF-8 but not UTF-16), and variable-length strings accept any size, even 0.
bool FieldBitSizeFits(uint32_t type, uint32_t bits)
{
    switch (type) {
    case kTypeBool:
    case kTypeInt64:
    case kTypeUInt64:
    case kTypeDouble:
        return bits >= 1 && bits <= 64;
    case kTypeInt8:
    case kTypeUInt8:
        return bits >= 1 && bits <= 8;
    case kTypeInt16:
    case kTypeUInt16:
        return bits >= 1 && bits <= 16;
    case kTypeInt32:
    case kTypeUInt32:
    case kTypeFloat:
        return bits >= 1 && bits <= 32;
    case kTypeFixedAnsi:
    case kTypeFixedUtf8:
        return bits >= 8 && bits % 8 == 0;
    case kTypeFixedUtf16:
        return bits >= 16 && bits % 16 == 0;
    case kTypeAnsi:
    case kTypeUtf16:
    case kTypeUtf8:
        return true;
    default:
        return false;
    }
}

struct sOperatorName {
    const wchar_t* name;
    int32_t code;
};

constexpr sOperatorName kConditionOperators[] = {
    {L"<", 0}, {L"<=", 1}, {L"=", 2}, {L"!=", 3}, {L">=", 4}, {L">", 5}, {L"%", 6}, {L"!%", 7},
};

// Codes are local to each table: "%" is 6 among conditions and 4 here. Names must be lower case
// and must not start with f, because ParseOperation lowers the text and takes a leading f as a
// marker.
constexpr sOperatorName kExpressionOperators[] = {
    {L"+", 0}, {L"-", 1}, {L"*", 2}, {L"/", 3}, {L"%", 4}, {L"min", 5}, {L"max", 6},
};

// With the condition table, "12 F>= 7" gives field 12, code 4, operand 7 and fieldOperand true.
// `out` is written only once an operator matches, so a failure leaves it as it was.
template <size_t N>
bool ParseOperation(std::wstring_view text, const sOperatorName (&operators)[N], sModifierOperation& out)
{
    if (text.empty()) {
        return false;
    }
    std::vector<std::wstring_view> parts;
    SplitTokens(L" ", text, parts);
    if (parts.size() != 3) {
        return false;
    }
    int64_t operand = 0;
    if (!TextToLongLong(parts[2], operand)) {
        return false;
    }
    std::wstring_view op = parts[1];
    while (!op.empty() && IsWhiteSpace(op.front())) {
        op.remove_prefix(1);
    }
    while (!op.empty() && IsWhiteSpace(op.back())) {
        op.remove_suffix(1);
    }
    std::wstring lowered = ToLower(op);
    bool fieldOperand = false;
    if (lowered.size() > 1 && lowered[0] == L'f') {
        fieldOperand = true;
        lowered.erase(0, 1);
    }
    for (const auto& candidate : operators) {
        if (lowered == candidate.name) {
            out.fieldId = ColumnToULong(parts[0]);
            out.op = candidate.code;
            out.operand = operand;
            out.fieldOperand = fieldOperand;
            return true;
        }
    }
    return false;
}

template <class List>
void ParseNumberList(std::wstring_view separators, std::wstring_view text, List& list, bool clear)
{
    // Returns before `clear` is looked at: an empty text leaves the list as it was.
    if (text.empty()) {
        return;
    }
    if (text.front() == L'"') {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.back() == L'"') {
        text.remove_suffix(1);
    }
    if (clear) {
        list.clear();
    }
    std::vector<std::wstring_view> tokens;
    SplitTokens(separators, text, tokens);
    // Bad tokens are passed over silently: "48,-1,7x,16" split at commas gives 48 and 16, and
    // 4294967296 is dropped rather than cut to 32 bits.
    for (std::wstring_view token : tokens) {
        size_t i = 0;
        while (i < token.size() && IsWhiteSpace(token[i])) {
            ++i;
        }
        if (i < token.size() && token[i] == L'-') {
            continue;
        }
        const sScannedNumber n = ScanNumber(token, 0);
        if (!n.hasDigits || n.overflow || n.magnitude > UINT32_MAX ||
            (n.end < token.size() && !IsWhiteSpace(token[n.end]))) {
            continue;
        }
        list.push_back(static_cast<uint32_t>(n.magnitude));
    }
}

} // namespace

bool ParseQuotedText(std::wstring_view column, std::wstring& text)
{
    while (!column.empty() && column.back() == L' ') {
        column.remove_suffix(1);
    }
    // The length test keeps a lone quote from serving as both ends. A bare pair of quotes is well
    // formed and gives an empty text, which a fragment without a modifier needs.
    if (column.size() < 2 || column.front() != L'"' || column.back() != L'"') {
        return false;
    }
    text.assign(column.substr(1, column.size() - 2));
    return true;
}

void ParseKeyList(std::wstring_view separators, std::wstring_view text, std::vector<uint32_t>& list, bool clear)
{
    ParseNumberList(separators, text, list, clear);
}

void ParseKeyList(std::wstring_view separators, std::wstring_view text, EntityKey& list, bool clear)
{
    ParseNumberList(separators, text, list, clear);
}

void EntityKey::Grow(size_t wanted)
{
    if (wanted > UINT32_MAX) {
        throw std::length_error("entity key too long");
    }
    // A fifth part on an inline key gives 8 places (4 doubled), while a request for 20 gives
    // exactly 20.
    const size_t doubled = size_t{capacity_} * 2;
    const size_t capacity = wanted > doubled ? wanted : doubled;
    uint32_t* parts = new uint32_t[capacity];
    // May point at inline_, which shares its storage with heap_, so the copy must finish before
    // heap_ is set.
    const uint32_t* from = data();
    for (size_t i = 0; i < size_; ++i) {
        parts[i] = from[i];
    }
    // Release decides by the old capacity_, so this must come before the new one is stored.
    Release();
    heap_ = parts;
    capacity_ = static_cast<uint32_t>(capacity);
}

void PrintTo(const EntityKey& key, std::ostream* os)
{
    *os << "{";
    const char* separator = " ";
    for (uint32_t part : key) {
        *os << separator << part;
        separator = ", ";
    }
    *os << (key.empty() ? "}" : " }");
}

// `7^"Length"^16^0^4^0` is a plain 16-bit kTypeUInt16 field with id 7. The two trailing columns
// are optional and leave their members untouched when absent, so parse into a fresh row.
bool sDB2Field::FromString(std::wstring_view line)
{
    const Columns c = SplitColumns(line);
    if (c.size() < 6) {
        return false;
    }
    id = ColumnToULong(c[0]);
    if (!ParseQuotedText(c[1], name)) {
        return false;
    }
    bitSize = ColumnToULong(c[2]);
    kind = ColumnToLong(c[3]);
    typeOrEnum = ColumnToULong(c[4]);
    hexDisplay = Flag(c[5]);
    if (c.size() > 6) {
        reservedInt = ColumnToLong(c[6]);
    }
    if (c.size() > 7) {
        reservedFlag = Flag(c[7]);
    }
    return IsValid();
}

bool sDB2Field::IsValid() const
{
    if (name.empty() || name.find_first_of(L"^,") != std::wstring::npos || reservedInt < -1) {
        return false;
    }
    // The enum id is not checked here, as that needs the enum table; ValidateFieldFragment looks
    // it up and only warns.
    if (kind == kKindEnum || kind == kKindSignedEnum) {
        return bitSize >= 1 && bitSize <= 32;
    }
    return kind == kKindPlain && typeOrEnum <= kTypeUtf8 && FieldBitSizeFits(typeOrEnum, bitSize);
}

// `3^1^0^7^"Data"^-1^2^"5"` is the fragment of order 1 in struct 3: field 7, no bit offset, a
// counted array naming field 5.
bool sDB2Fragment::FromString(std::wstring_view line)
{
    const Columns c = SplitColumns(line);
    if (c.size() < 8) {
        return false;
    }
    structId = ColumnToULong(c[0]);
    order = ColumnToULong(c[1]);
    type = ColumnToLong(c[2]);
    value = ColumnToULong(c[3]);
    if (!ParseQuotedText(c[4], name)) {
        return false;
    }
    bitOffset = ColumnToLong(c[5]);
    modifierType = ColumnToLong(c[6]);
    if (!ParseQuotedText(c[7], modifierText)) {
        return false;
    }
    return IsValid();
}

bool sDB2Fragment::IsValid() const
{
    if (type < kFragmentField || type > kFragmentLsbFirst) {
        return false;
    }
    if ((type == kFragmentMsbFirst || type == kFragmentLsbFirst) && order != 0) {
        return false;
    }
    if (type == kFragmentPadConstant && value == 0) {
        return false;
    }
    if (bitOffset < -1) {
        return false; // an offset below "none" would wrap the cursor
    }
    switch (modifierType) {
    // Text and modifier must agree: none allows no text, while the array and condition kinds need
    // one.
    case kModifierNone:
        return modifierText.empty();
    case kModifierFixedArray:
    case kModifierCountedArray:
    case kModifierCondition:
    case kModifierIndexedArray:
    case kModifierExpressionArray:
        return !modifierText.empty();
    case kModifierReserved3:
    case kModifierReserved4:
        return true;
    case kModifierStringBits:
    case kModifierStringBytes:
    case kModifierStringChars:
        return type == kFragmentField;
    default:
        return false;
    }
}

// Afterwards IsValid fails for array and condition fragments, whose text is now empty, so
// CacheModifierValues has to run first.
void sDB2Fragment::FreeStrings()
{
    modifierText.clear();
    name.clear();
}

bool sDB2ProtocolEntity::FromString(std::wstring_view line)
{
    const Columns c = SplitColumns(line);
    if (c.size() < 4) {
        return false;
    }
    type = ColumnToLong(c[0]);
    // `48^"1,16"^"Report"^5` gives the key {48, 1, 16}: the type goes in first and the numbers are
    // appended, so the call below must not clear.
    key.assign(1, static_cast<uint32_t>(type));
    ParseKeyList(L",", c[1], key, false);
    if (!ParseQuotedText(c[2], name)) {
        return false;
    }
    structId = ColumnToLong(c[3]);
    if (c.size() > 4) {
        reservedInt1 = ColumnToLong(c[4]);
    }
    if (c.size() > 5) {
        reservedFlag = Flag(c[5]);
    }
    if (c.size() > 6) {
        reservedInt2 = ColumnToLong(c[6]);
    }
    return IsValid();
}

bool sDB2ProtocolEntity::IsValid() const
{
    const bool typeOk = (type >= 0 && type <= 11) || (type >= 30 && type <= 65);
    return typeOk && key.size() >= 2 && key[0] == static_cast<uint32_t>(type) && !name.empty() && structId >= -1 &&
           reservedInt1 >= -1;
}

bool sDB2Enum::FromString(std::wstring_view line)
{
    const Columns c = SplitColumns(line);
    if (c.size() < 4) {
        return false;
    }
    id = ColumnToULong(c[0]);
    if (!ParseQuotedText(c[1], name)) {
        return false;
    }
    reservedInt = (!c[2].empty() && c[2].front() == L'"') ? -1 : ColumnToLong(c[2]);
    reservedFlag = Flag(c[3]);
    return IsValid();
}

bool sDB2EnumEntry::FromString(std::wstring_view line)
{
    const Columns c = SplitColumns(line);
    if (c.size() < 3) {
        return false;
    }
    enumId = ColumnToULong(c[0]);
    int32_t parsed = 0;
    // A value that does not parse becomes -1 and the row can still be accepted.
    value = TextToLong(c[1], parsed) ? parsed : -1;
    // Notes only how the number was written: "0x1F" sets it, "31" does not.
    hex = c[1].size() >= 2 && c[1][0] == L'0' && (c[1][1] == L'x' || c[1][1] == L'X');
    if (!ParseQuotedText(c[2], name)) {
        return false;
    }
    if (c.size() > 3) {
        reservedInt = ColumnToLong(c[3]);
    }
    return IsValid();
}

bool ParsePresenceCondition(std::wstring_view text, sModifierOperation& out)
{
    return ParseOperation(text, kConditionOperators, out);
}

bool ParseArrayExpression(std::wstring_view text, sModifierOperation& out)
{
    return ParseOperation(text, kExpressionOperators, out);
}

bool CompareByOperator(int64_t a, int32_t op, int64_t b)
{
    switch (op) {
    case 0:
        return a < b;
    case 1:
        return a <= b;
    case 2:
        return a == b;
    case 3:
        return a != b;
    case 4:
        return a >= b;
    case 5:
        return a > b;
    case 6:
        return b != 0 && (b == -1 || a % b == 0); // every number is divisible by -1; INT64_MIN % -1 traps
    case 7:
        // Not the plain opposite of case 6: a zero divisor fails both. 7 against 2 is true, 8
        // against 2 false.
        return b != 0 && b != -1 && a % b != 0;
    default:
        return false;
    }
}

bool ApplyOperator(int64_t a, int32_t op, int64_t b, int64_t& result)
{
    // Signed overflow is undefined in C++ while unsigned arithmetic wraps, so INT64_MAX + 1 yields
    // INT64_MIN.
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    switch (op) {
    case 0:
        result = static_cast<int64_t>(ua + ub);
        return true;
    case 1:
        result = static_cast<int64_t>(ua - ub);
        return true;
    case 2:
        result = static_cast<int64_t>(ua * ub);
        return true;
    case 3:
        if (b == 0 || (a == INT64_MIN && b == -1)) {
            return false;
        }
        result = a / b;
        return true;
    case 4:
        if (b == 0) {
            return false;
        }
        // The remainder by -1 is 0 for every number; testing for it first keeps INT64_MIN % -1
        // from being evaluated.
        result = b == -1 ? 0 : a % b;
        return true;
    case 5:
        result = a < b ? a : b;
        return true;
    case 6:
        result = a > b ? a : b;
        return true;
    default:
        return false;
    }
}

} // namespace geobridge
