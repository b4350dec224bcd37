// Encoding TLV payloads from value texts, field by field.
#include "data_packer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cwchar>

#include <kelo_win32_string.h>

#include "text_utils.h"

namespace geobridge {
namespace {

// Encodes value texts into a bit-packed payload laid out by an entity's navigation tree. The
// constructors take in the values and size the buffer from the first key part, where 4 allows 255
// bytes for example, and PackEntity starts the tree walk. For a field, ProcessField has
// FindValueText choose the text, by name or by position, and passes it to a string or number
// routine. These append their bits through Write, which zeroes the bytes before the bits are ORed
// in. Integers written are also recorded, so that GetFieldValue can return them later.
uint32_t CapacityBytes(const EntityKey& key)
{
    if (key.empty()) {
        return kMaxMessageSize;
    }
    switch (key[0]) {
    case 4:
        return 255;
    case 5:
        return 4096;
    case 6:
        return 128;
    default:
        return kMaxMessageSize;
    }
}

bool IsPlainString(const sDB2Field& field)
{
    // typeOrEnum is a type code only for plain fields, so the kind is tested first. Otherwise
    // another kind's number could match a string type by chance.
    if (field.kind != kKindPlain) {
        return false;
    }
    switch (field.typeOrEnum) {
    case kTypeFixedAnsi:
    case kTypeFixedUtf16:
    case kTypeAnsi:
    case kTypeUtf16:
    case kTypeFixedUtf8:
    case kTypeUtf8:
        return true;
    default:
        return false;
    }
}

// A decimal floating-point text followed by the end or white space; anything else is no number.
bool TextToDouble(const std::wstring& text, double& out)
{
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    const double value = std::wcstod(begin, &end);
    // An unmoved end pointer means nothing was converted. "1.5 kg" is taken as 1.5, while "1.5kg"
    // is refused.
    if (end == begin || (*end != 0 && !IsWhiteSpace(*end))) {
        return false;
    }
    out = value;
    return true;
}

// Integer types: the strict conversion of their width, the accepted range, and for signed types narrower
// than 32 bits the hexadecimal texts of raw bits that are accepted too.
struct sIntegerType {
    uint32_t type;
    // Width of the text conversion, 32 or 64, not of the type: kTypeInt8 has 32 here.
    uint32_t width;
    bool isSigned;
    int64_t minimum;
    int64_t maximum;
    // All ones in the type's own width. ParseInteger reads it only for signed types converted at
    // 32 bits.
    uint64_t rawMaximum;
};

constexpr sIntegerType kIntegerTypes[] = {
    {kTypeBool, 32, false, 0, 255, 0},
    {kTypeUInt8, 32, false, 0, 255, 0},
    {kTypeInt8, 32, true, -128, 127, 0xFF},
    {kTypeInt16, 32, true, -32768, 32767, 0xFFFF},
    {kTypeUInt16, 32, false, 0, 65535, 0},
    {kTypeInt32, 32, true, INT32_MIN, INT32_MAX, 0xFFFFFFFF},
    {kTypeUInt32, 32, false, 0, UINT32_MAX, 0},
    {kTypeInt64, 64, true, INT64_MIN, INT64_MAX, 0},
    {kTypeUInt64, 64, false, 0, 0, 0}, // any 64-bit unsigned value: the range check is skipped
};

const sIntegerType* FindIntegerType(uint32_t type)
{
    for (const auto& t : kIntegerTypes) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// The value as a signed 64-bit number (a uint64 keeps its bit pattern).
bool ParseInteger(const sIntegerType& t, const std::wstring& text, int64_t& value)
{
    // The 64-bit types return inside this branch, so their range rests on the conversion functions
    // and not on the table.
    if (t.width == 64) {
        if (t.isSigned) {
            return TextToLongLong(text, value);
        }
        uint64_t u = 0;
        if (!TextToULongLong(text, u)) {
            return false;
        }
        // The bits are unchanged: 2^64 - 1 is held as -1.
        value = static_cast<int64_t>(u);
        return true;
    }
    if (!t.isSigned) {
        uint32_t u = 0;
        if (!TextToULong(text, u) || u > static_cast<uint64_t>(t.maximum)) {
            return false;
        }
        value = u;
        return true;
    }
    int32_t v = 0;
    if (!TextToLong(text, v)) {
        return false;
    }
    if (IsHexNumber(text)) {
        const uint64_t raw = static_cast<uint32_t>(v);
        // For kTypeInt8, 0x100 is refused because it needs more than 8 bits.
        if (raw > t.rawMaximum) {
            return false;
        }
        // Raw bits of the type's width, read back as a signed value of that width.
        const uint64_t sign = (t.rawMaximum >> 1) + 1;
        // Subtracts 2 to the power of the width when the sign bit is set. For kTypeInt8, raw 0x80
        // gives 128 - 255 - 1 = -128, and 0x7F stays 127.
        value = (raw & sign) != 0 ? static_cast<int64_t>(raw) - static_cast<int64_t>(t.rawMaximum) - 1 : static_cast<int64_t>(raw);
        return true;
    }
    value = v;
    // value has been set even when the range test fails, so callers must check the result before
    // using it.
    return value >= t.minimum && value <= t.maximum;
}

} // namespace

ValueList ParseValueList(const std::wstring& text)
{
    ValueList values;
    if (text.empty()) {
        return values;
    }
    // All or nothing: values collected before the parse fails are dropped. The names stay empty,
    // so such a list is matched to fields by order.
    if (!ForEachCommandLineValue(text, [&](std::wstring_view value) { values.push_back(sValuePair{std::wstring(value), {}}); })) {
        values.clear();
    }
    return values;
}

cDataPacker::cDataPacker(cCoreDatabase& database, const EntityKey& key, ValueList values)
    : cProtocolEntityNav(database), entityTree_(database.GetNavTree(key)), inputList_(std::move(values))
{
    bits_.capacity = CapacityBytes(key) * 8;
    // Points into the list's own storage, so inputList_ must not grow after this.
    inputs_ = inputList_.data();
    inputCount_ = inputList_.size();
    // A single named value turns off matching by order for the whole list.
    for (const auto& pair : inputList_) {
        if (!pair.name.empty()) {
            allUnnamed_ = false;
        }
    }
}

cDataPacker::cDataPacker(cCoreDatabase& database, const EntityKey& key, const std::wstring& valueText)
    : cProtocolEntityNav(database), entityTree_(database.GetNavTree(key))
{
    bits_.capacity = CapacityBytes(key) * 8;
    size_t count = 0;
    const bool closed = ForEachCommandLineValue(valueText, [&](std::wstring_view value) {
        if (count == 0) {
            // One value stays in singleInput_, so the list needs no allocation. When a second
            // arrives, the first is moved into the list ahead of it to keep the order; a third is
            // simply appended.
            singleInput_.value.assign(value);
        } else {
            if (count == 1) {
                inputList_.push_back(std::move(singleInput_));
            }
            inputList_.push_back(sValuePair{std::wstring(value), {}});
        }
        ++count;
    });
    if (closed) { // an unclosed quote gives no values, as ParseValueList
        inputCount_ = count;
        // Set only after the parse, since each push_back above may move the list's storage.
        inputs_ = count == 1 ? &singleInput_ : inputList_.data();
    }
}

bool cDataPacker::PackEntity()
{
    // Success is remembered, so another call returns true without writing the payload twice.
    if (!result_) {
        result_ = WalkTree(entityTree_);
    }
    return result_;
}

bool cDataPacker::GetFieldValue(uint32_t fieldId, int64_t& value)
{
    // Searches from newest to oldest, and morePacked_ holds the values recorded after the inline
    // array filled up. A field packed several times therefore gives its latest value.
    for (auto it = morePacked_.rbegin(); it != morePacked_.rend(); ++it) {
        if (it->first == fieldId) {
            value = it->second;
            return true;
        }
    }
    // The decrement sits in the condition so that the unsigned index reaches 0 and then stops
    // without being used wrapped.
    for (size_t i = std::min(packedCount_, kInlinePacked); i-- > 0;) {
        if (inlinePacked_[i].fieldId == fieldId) {
            value = inlinePacked_[i].value;
            return true;
        }
    }
    return false;
}

void cDataPacker::RecordPacked(uint32_t fieldId, int64_t value)
{
    if (packedCount_ < kInlinePacked) {
        inlinePacked_[packedCount_] = {fieldId, value};
    } else {
        morePacked_.emplace_back(fieldId, value);
    }
    // Counts the overflow entries too, which is why readers of the inline array cap it with
    // kInlinePacked.
    ++packedCount_;
}

std::vector<cDataPacker::PackedValue> cDataPacker::GetPackedValues() const
{
    std::vector<PackedValue> values;
    values.reserve(packedCount_);
    // Inline entries come first, then the overflow, which gives packing order.
    for (size_t i = 0; i < std::min(packedCount_, kInlinePacked); ++i) {
        values.emplace_back(inlinePacked_[i].fieldId, inlinePacked_[i].value);
    }
    values.insert(values.end(), morePacked_.begin(), morePacked_.end());
    return values;
}

bool cDataPacker::SetBitPosition(uint32_t position)
{
    // A position past the end is clamped to the capacity and still reported as success.
    bits_.cursor = position < bits_.capacity ? position : bits_.capacity;
    bits_.Raise();
    // Skipped bytes become part of the payload and must read as zero. A high-water mark of 9 bits
    // rounds up to 2 bytes. Moving back lowers neither the mark nor the zeroed range.
    ZeroTo((bits_.highWater + 7) / 8);
    return true;
}

void cDataPacker::ZeroTo(uint32_t bytes)
{
    const uint32_t capacity = bits_.capacity / 8;
    const uint32_t end = bytes < capacity ? bytes : capacity;
    // The zeroed range only grows, so no byte is cleared twice and bits already written survive.
    if (end <= zeroed_) {
        return;
    }
    if (end <= kSmallPayload) {
        std::memset(small_ + zeroed_, 0, end - zeroed_);
        bits_.data = small_;
    } else {
        // On first outgrowing the small buffer, the bytes so far are copied over. Because zeroed_
        // then exceeds kSmallPayload, later calls never return to small_.
        if (large_.empty()) {
            large_.assign(small_, small_ + zeroed_);
        }
        // New elements start as zero. Resizing may move the storage, so bits_.data is set again
        // after it.
        large_.resize(end);
        bits_.data = large_.data();
    }
    zeroed_ = end;
}

bool cDataPacker::Write(uint32_t count, uint64_t value)
{
    // Runs before WriteBits, since the target bytes may not exist yet. The 64-bit sum cannot wrap;
    // cursor 12 and count 6 need (12 + 6 + 7) / 8 = 3 bytes. ZeroTo caps this at the capacity and
    // WriteBits refuses what does not fit.
    ZeroTo(static_cast<uint32_t>((uint64_t{bits_.cursor} + count + 7) / 8));
    if (WriteBits(bits_.data, bits_.cursor, bits_.capacity, count, value, bits_.order) != kBitsDone) {
        return false;
    }
    bits_.Raise();
    return true;
}

bool cDataPacker::SetBitOrder(uint8_t order)
{
    // The two orders fill a byte from opposite ends, so a switch inside a byte would overlap.
    // After 3 bits from the low end, the next ones in kMsbFirst order would run from bit 4
    // downward and hit them.
    if (order != bits_.order && bits_.cursor % 8 != 0) {
        return false;
    }
    bits_.order = order;
    return true;
}

// `candidate` is the entity's name, a dot and `name`, compared without building the qualified text.
bool cDataPacker::IsQualifiedName(const std::wstring& candidate, const std::wstring& name) const
{
    const std::wstring& entity = GetEntity().name;
    // The size test comes first and keeps the later positions in range: entity "Foo" and name
    // "Bar" need exactly 3 + 1 + 3 characters.
    return !entity.empty() && candidate.size() == entity.size() + 1 + name.size() &&
           candidate.compare(0, entity.size(), entity) == 0 && candidate[entity.size()] == L'.' &&
           candidate.compare(entity.size() + 1, name.size(), name) == 0;
}

sValuePair* cDataPacker::FindNamedValue(const std::wstring& name)
{
    // Short lists are scanned directly, longer ones go through an index built at the first lookup.
    // Both return the earliest input whose plain or qualified name matches.
    if (inputCount_ <= kScannedInputs) {
        for (size_t i = 0; i < inputCount_; ++i) {
            const std::wstring& given = inputs_[i].GetName();
            if (!given.empty() && (given == name || IsQualifiedName(given, name))) {
                return &inputs_[i];
            }
        }
        return nullptr;
    }
    if (!indexed_) {
        for (size_t i = 0; i < inputCount_; ++i) {
            IndexName(i);
        }
        indexed_ = true;
    }
    const auto found = byName_.find(name);
    return found != byName_.end() ? &inputs_[found->second] : nullptr;
}

void cDataPacker::IndexName(size_t input)
{
    const std::wstring_view given = inputs_[input].GetName();
    if (given.empty()) {
        return;
    }
    // try_emplace keeps an existing entry, so the first of two equal names wins, as in the scan.
    byName_.try_emplace(given, input);
    const std::wstring& entity = GetEntity().name;
    if (!entity.empty() && given.size() > entity.size() && given.compare(0, entity.size(), entity) == 0 &&
        given[entity.size()] == L'.') {
        // With entity "Foo", an input named "Foo.Bar" is also found as "Bar".
        byName_.try_emplace(given.substr(entity.size() + 1), input);
    }
}

const std::wstring* cDataPacker::FindValueText(const sDB2Field& field, const std::wstring& name)
{
    sValuePair* found = FindNamedValue(name);
    if (found == nullptr) {
        // Taking values by position is allowed only if no input came with a name. Otherwise an
        // unmatched field has no value.
        if (!allUnnamed_ || nextUnnamed_ >= inputCount_) {
            return nullptr;
        }
        // The value takes the occurrence's name, so that a later occurrence of that name finds it.
        sValuePair& next = inputs_[nextUnnamed_++];
        if (IsRowName(name)) {
            // Only the address is stored, so this name must outlive the input. The other branches
            // give the input a string of its own.
            next.rowName = &name;
        } else if (std::wstring* built = BuiltName(name)) {
            next.name = std::move(*built);
        } else {
            next.name = name;
        }
        if (indexed_) {
            // An index built earlier does not know the name just given. nextUnnamed_ has already
            // advanced, hence the minus one.
            IndexName(nextUnnamed_ - 1);
        }
        found = &next;
    }
    // An empty text is a valid empty string but no number. A positional input has been used up by
    // this point, even when it is refused.
    if (found->value.empty() && !IsPlainString(field)) {
        return nullptr;
    }
    return &found->value;
}

bool cDataPacker::PackNumber(const sDB2Field& field, const std::wstring& text)
{
    uint32_t type = field.typeOrEnum;
    if (field.kind == kKindEnum) {
        type = kTypeUInt32; // enumeration values are numbers, never entry names
    } else if (field.kind == kKindSignedEnum) {
        type = kTypeInt32;
    }
    uint64_t pattern = 0;
    if (type == kTypeFloat || type == kTypeDouble) {
        double d = 0;
        if (!TextToDouble(text, d)) {
            return false;
        }
        // Beyond the float range the value is an infinity of its sign, never an undefined narrowing.
        const float f = d > FLT_MAX ? HUGE_VALF : d < -FLT_MAX ? -HUGE_VALF : static_cast<float>(d);
        uint32_t single = 0;
        std::memcpy(&single, &f, sizeof single);
        std::memcpy(&pattern, &d, sizeof pattern);
        // Returns without recording, so GetFieldValue cannot find a floating-point value packed
        // here.
        return Write(field.bitSize, type == kTypeFloat ? uint64_t{single} : pattern);
    }
    const sIntegerType* integer = FindIntegerType(type);
    int64_t value = 0;
    if (integer == nullptr || !ParseInteger(*integer, text, value)) {
        return false;
    }
    // Any number from 2 to 255 passes the range check and is stored as 1.
    if (type == kTypeBool && value > 1) {
        value = 1;
    }
    // Recording waits for the write, so a refused write leaves no value behind for GetFieldValue.
    if (!Write(field.bitSize, static_cast<uint64_t>(value))) {
        return false;
    }
    if (type != kTypeUInt64 || value >= 0) {
        RecordPacked(field.id, value); // a uint64 of 2^63 or more cannot serve as a count
    }
    return true;
}

bool cDataPacker::ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index)
{
    const std::wstring* found = FindValueText(field, name);
    if (found == nullptr) {
        return false;
    }
    const std::wstring& text = *found;
    // Kinds other than plain and the two enumeration kinds are refused.
    if (field.kind != kKindPlain) {
        return (field.kind == kKindEnum || field.kind == kKindSignedEnum) && PackNumber(field, text);
    }
    switch (field.typeOrEnum) {
    case kTypeFixedAnsi:
        // The count is in characters: 80 bits are 10 one-byte characters here or 5 UTF-16 units
        // below. A count of 0 selects the terminated form.
        return PackCharString(1, field.bitSize / 8, text);
    case kTypeFixedUtf16:
        return PackCharString(2, field.bitSize / 16, text);
    case kTypeAnsi:
        return PackCharString(1, 0, text);
    case kTypeUtf16:
        return PackCharString(2, 0, text);
    case kTypeFixedUtf8:
        return PackUtf8String(field.bitSize / 8, text);
    case kTypeUtf8:
        return PackUtf8String(0, text);
    default:
        return PackNumber(field, text);
    }
}

bool cDataPacker::PackCharString(uint32_t charSize, uint32_t fixedCount, const std::wstring& text)
{
    if (charSize != 1 && charSize != 2) {
        return false;
    }
    std::vector<uint8_t> bytes;
    if (charSize == 1) {
        if (!text.empty()) {
            // The first call only measures. The explicit length keeps embedded zeros and adds no
            // terminator. The code page follows the calling thread's locale, so the same text may
            // encode differently on another thread.
            const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                              nullptr, nullptr);
            if (n <= 0) {
                return false;
            }
            bytes.resize(static_cast<size_t>(n));
            WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()),
                                reinterpret_cast<char*>(bytes.data()), n, nullptr, nullptr);
        }
    } else {
        for (wchar_t unit : text) {
            // Low byte first: 'A' becomes 0x41, 0x00.
            bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<uint8_t>((unit >> 8) & 0xFF));
        }
    }
    const uint64_t characters = bytes.size() / charSize;
    // A fixed field takes its full size, a terminated one the text plus one zero character. Three
    // UTF-16 units in a field of 5 give 6 text bytes and 4 zero bytes. Text that fills a fixed
    // field exactly has no terminator.
    const uint64_t total = uint64_t{charSize} * (fixedCount != 0 ? fixedCount : characters + 1);
    // Text too long for its field is refused, not cut.
    if (total < bytes.size()) {
        return false;
    }
    for (uint64_t i = 0; i < total; ++i) {
        const uint8_t byte = i < bytes.size() ? bytes[static_cast<size_t>(i)] : 0;
        // When this fails partway, the bytes already written stay in the buffer.
        if (!Write(8, byte)) {
            return false;
        }
    }
    return true;
}

bool cDataPacker::PackUtf8String(uint32_t fixedCount, const std::wstring& text)
{
    if (fixedCount > kMaxMessageSize) {
        return false;
    }
    // The text up to its first U+0000, as a terminated conversion reads it; its bytes and the terminator
    // must fit one message.
    const std::wstring_view terminated(text.c_str());
    std::string bytes;
    if (!terminated.empty()) {
        const int units = static_cast<int>(terminated.size());
        const int n = WideCharToMultiByte(CP_UTF8, 0, terminated.data(), units, nullptr, 0, nullptr, nullptr);
        // The comparison with >= keeps one byte free for the terminator, and it applies to fixed
        // fields too.
        if (n <= 0 || static_cast<uint32_t>(n) >= kMaxMessageSize) {
            return false;
        }
        bytes.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, terminated.data(), units, bytes.data(), n, nullptr, nullptr);
    }
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    uint32_t total = length + 1;
    if (fixedCount != 0) {
        // Lengths here are bytes, not characters. A text of one two-byte character takes 3 bytes
        // when terminated, while in a fixed field of 8 it is followed by 6 zeros.
        if (length > fixedCount) {
            return false;
        }
        total = fixedCount;
    }
    for (uint32_t i = 0; i < total; ++i) {
        // Past the end of the text this writes zeros, which serve as both terminator and padding.
        if (!Write(8, i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0)) {
            return false;
        }
    }
    return true;
}

} // namespace geobridge
