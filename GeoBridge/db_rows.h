// Rows of the five protocol tables, their column parsers and validity rules, and the modifier-text
// operators with their evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace geobridge {

// [entity type, message id, TLV type] (table rows may have more): unsigned numbers compared element by element
// with a shorter prefix first. Up to four are held in the key itself, so the key of every TLV a message gives
// costs no allocation; a longer list moves to the heap.
class EntityKey {
public:
    using value_type = uint32_t;
    using size_type = size_t;
    using iterator = uint32_t*;
    using const_iterator = const uint32_t*;
    static constexpr size_t kInlineParts = 4;

    EntityKey() noexcept {} // user-provided, so a const row holding a key may be default-initialised
    EntityKey(std::initializer_list<uint32_t> parts) { Append(parts.begin(), parts.size()); }
    EntityKey(const EntityKey& other) { Append(other.data(), other.size()); }
    EntityKey(EntityKey&& other) noexcept { Take(other); }
    EntityKey& operator=(const EntityKey& other)
    {
        if (this != &other) {
            size_ = 0;
            Append(other.data(), other.size());
        }
        return *this;
    }
    EntityKey& operator=(EntityKey&& other) noexcept
    {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    EntityKey& operator=(std::initializer_list<uint32_t> parts)
    {
        size_ = 0;
        Append(parts.begin(), parts.size());
        return *this;
    }
    ~EntityKey() { Release(); }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const uint32_t* data() const noexcept { return OnHeap() ? heap_ : inline_; }
    uint32_t* data() noexcept { return OnHeap() ? heap_ : inline_; }
    uint32_t operator[](size_t i) const noexcept { return data()[i]; }
    uint32_t& operator[](size_t i) noexcept { return data()[i]; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }

    void push_back(uint32_t part)
    {
        if (size_ == capacity_) {
            Grow(size_ + size_t{1});
        }
        data()[size_++] = part;
    }
    void assign(size_t count, uint32_t part)
    {
        size_ = 0;
        if (count > capacity_) {
            Grow(count);
        }
        uint32_t* parts = data();
        for (size_t i = 0; i < count; ++i) {
            parts[i] = part;
        }
        size_ = static_cast<uint32_t>(count);
    }
    // Keeps the storage, as a vector does.
    void clear() noexcept { size_ = 0; }

private:
    bool OnHeap() const noexcept { return capacity_ > kInlineParts; }
    void Append(const uint32_t* parts, size_t count)
    {
        if (size_ + count > capacity_) {
            Grow(size_ + count);
        }
        uint32_t* to = data() + size_;
        for (size_t i = 0; i < count; ++i) {
            to[i] = parts[i];
        }
        size_ += static_cast<uint32_t>(count);
    }
    // Room for at least `wanted` numbers on the heap, the present ones kept.
    void Grow(size_t wanted);
    void Release() noexcept
    {
        if (OnHeap()) {
            delete[] heap_;
        }
    }
    // The other key's numbers and storage; it is left empty and inline.
    void Take(EntityKey& other) noexcept
    {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (other.OnHeap()) {
            heap_ = other.heap_;
        } else {
            for (size_t i = 0; i < kInlineParts; ++i) {
                inline_[i] = other.inline_[i];
            }
        }
        other.size_ = 0;
        other.capacity_ = kInlineParts;
    }

    uint32_t size_ = 0;
    uint32_t capacity_ = kInlineParts; // above kInlineParts only while the numbers are on the heap
    union {
        uint32_t inline_[kInlineParts] = {};
        uint32_t* heap_;
    };
};

inline bool operator==(const EntityKey& a, const EntityKey& b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    const uint32_t* x = a.data();
    const uint32_t* y = b.data();
    for (size_t i = 0; i < a.size(); ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

inline bool operator<(const EntityKey& a, const EntityKey& b) noexcept
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const uint32_t* x = a.data();
    const uint32_t* y = b.data();
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i];
        }
    }
    return a.size() < b.size();
}

inline bool operator!=(const EntityKey& a, const EntityKey& b) noexcept { return !(a == b); }
inline bool operator>(const EntityKey& a, const EntityKey& b) noexcept { return b < a; }
inline bool operator<=(const EntityKey& a, const EntityKey& b) noexcept { return !(b < a); }
inline bool operator>=(const EntityKey& a, const EntityKey& b) noexcept { return !(a < b); }

// "{ 48, 1, 16 }", as test failures show a key.
void PrintTo(const EntityKey& key, std::ostream* os);

constexpr int32_t kKindPlain = 0;
constexpr int32_t kKindEnum = 1;        // read as unsigned 32 bits
constexpr int32_t kKindSignedEnum = 2;  // sign-extended from the bit size

enum eFieldType : uint32_t {
    kTypeBool = 0,
    kTypeInt8 = 1,
    kTypeUInt8 = 2,
    kTypeInt16 = 3,
    kTypeUInt16 = 4,
    kTypeInt32 = 5,
    kTypeUInt32 = 6,
    kTypeInt64 = 7,
    kTypeUInt64 = 8,
    kTypeFixedAnsi = 9,
    kTypeFixedUtf16 = 10,
    kTypeAnsi = 11,
    kTypeUtf16 = 12,
    kTypeFloat = 13,
    kTypeDouble = 14,
    kTypeFixedUtf8 = 15,
    kTypeUtf8 = 16,
};

enum eFragmentType : int32_t {
    kFragmentField = 0,
    kFragmentStruct = 1,
    kFragmentPadConstant = 2,
    kFragmentPadBits = 3,
    kFragmentPadBytes = 4,
    kFragmentPadByte = 5,
    kFragmentMsbFirst = 6,
    kFragmentLsbFirst = 7,
};

enum eModifierType : int32_t {
    kModifierNone = 0,
    kModifierFixedArray = 1,
    kModifierCountedArray = 2,
    kModifierReserved3 = 3,
    kModifierReserved4 = 4,
    kModifierCondition = 5,
    kModifierIndexedArray = 6,
    kModifierExpressionArray = 7,
    kModifierStringBits = 8,
    kModifierStringBytes = 9,
    kModifierStringChars = 10,
};

// A modifier that repeats its fragment.
inline bool IsArrayModifier(int32_t modifier)
{
    return modifier == kModifierFixedArray || modifier == kModifierCountedArray || modifier == kModifierIndexedArray ||
           modifier == kModifierExpressionArray;
}

struct sDB2Field {
    uint32_t id = 0;
    uint32_t bitSize = 0;
    int32_t kind = -1;
    uint32_t typeOrEnum = 0;   // type code for kind 0, enum id for kinds 1 and 2
    bool hexDisplay = false;
    bool reservedFlag = false;
    int32_t reservedInt = -1;
    std::wstring name;

    bool FromString(std::wstring_view line);
    bool IsValid() const;
    bool IsEnum() const { return kind == kKindEnum || kind == kKindSignedEnum; }
    bool IsPlainOfType(uint32_t type) const { return kind == kKindPlain && typeOrEnum == type; }
};

struct sDB2Fragment {
    uint32_t structId = 0;
    uint32_t order = 0;
    int32_t bitOffset = 0;
    int32_t type = -1;
    uint32_t value = 0;
    int32_t modifierType = -1;
    std::wstring modifierText;
    std::wstring name;

    bool FromString(std::wstring_view line);
    bool IsValid() const;
    void FreeStrings();
};

struct sDB2ProtocolEntity {
    int32_t type = -1;
    EntityKey key;
    int32_t structId = -1;
    int32_t reservedInt1 = -1;
    bool reservedFlag = false;
    int32_t reservedInt2 = -1;
    std::wstring name;

    bool FromString(std::wstring_view line);
    bool IsValid() const;
    EntityKey GetKey() const { return key; }
};

struct sDB2Enum {
    uint32_t id = 0;
    bool reservedFlag = false;
    int32_t reservedInt = -1;
    std::wstring name;

    bool FromString(std::wstring_view line);
    bool IsValid() const { return !name.empty() && reservedInt >= -1; }
};

struct sDB2EnumEntry {
    uint32_t enumId = 0;
    int32_t value = -1;
    bool hex = false;
    std::wstring name;
    int32_t reservedInt = -1;

    bool FromString(std::wstring_view line);
    bool IsValid() const { return !name.empty() && reservedInt >= -1; }
};

// The text between the double quotes of a column (trailing blanks removed first); false when malformed.
bool ParseQuotedText(std::wstring_view column, std::wstring& text);

// Appends the unsigned numbers of `text` (split at `separators`) to `list`; bad tokens are skipped.
void ParseKeyList(std::wstring_view separators, std::wstring_view text, std::vector<uint32_t>& list, bool clear);
void ParseKeyList(std::wstring_view separators, std::wstring_view text, EntityKey& list, bool clear);

// A parsed condition (modifier 5) or expression (modifier 7): field, operator, operand.
struct sModifierOperation {
    uint32_t fieldId = 0;
    int32_t op = 0;
    int64_t operand = 0;
    bool fieldOperand = false;   // the operand is the id of another field
};

bool ParsePresenceCondition(std::wstring_view text, sModifierOperation& out);
bool ParseArrayExpression(std::wstring_view text, sModifierOperation& out);

// Conditions: false for a code outside 0..7 and for a zero divisor.
bool CompareByOperator(int64_t a, int32_t op, int64_t b);
// Expressions: + - * wrap as two's complement; a zero divisor, INT64_MIN / -1 and a code outside
// 0..6 fail and store nothing.
bool ApplyOperator(int64_t a, int32_t op, int64_t b, int64_t& result);

} // namespace geobridge
