// The field packer: encodes one TLV payload from text values by walking the entity's layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bit_io.h"
#include "entity_nav.h"
#include "protocol_buffer.h"

namespace geobridge {

struct sValuePair {
    std::wstring value;
    std::wstring name; // empty: used in walk order
    // The packer's: the field row's name given to an unnamed value (rows outlive the packer), not copied.
    const std::wstring* rowName = nullptr;

    const std::wstring& GetName() const { return rowName != nullptr ? *rowName : name; }
};
using ValueList = std::vector<sValuePair>;

// The value text split at blanks (double quotes group); an empty text or an unclosed quote gives none.
ValueList ParseValueList(const std::wstring& text);

class cDataPacker : public cProtocolEntityNav {
public:
    using PackedValue = std::pair<uint32_t, int64_t>; // field id, value

    cDataPacker(cCoreDatabase& database, const EntityKey& key, ValueList values);
    // The values of `valueText` split as ParseValueList splits them (a single value is held without a list).
    cDataPacker(cCoreDatabase& database, const EntityKey& key, const std::wstring& valueText);
    cDataPacker(const cDataPacker&) = delete; // the bit buffer points into the packer itself
    cDataPacker& operator=(const cDataPacker&) = delete;

    // Walks the entity once; after a success further calls answer true.
    bool PackEntity();

    uint32_t GetHighWaterMark() const { return bits_.highWater; }
    // The payload bytes up to the high-water mark (bytes never written are zero).
    const uint8_t* GetPayload() const { return bits_.data != nullptr ? bits_.data : small_; }
    uint32_t GetPayloadLength() const { return (bits_.highWater + 7) / 8; }
    // The numbers packed, in order (a uint64 of 2^63 or more is left out: it cannot serve as a count).
    std::vector<PackedValue> GetPackedValues() const;

    bool GetFieldValue(uint32_t fieldId, int64_t& value) override;
    bool ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index) override;
    uint32_t GetBitPosition() override { return bits_.cursor; }
    bool SetBitPosition(uint32_t position) override;
    uint8_t GetBitOrder() override { return bits_.order; }
    bool SetBitOrder(uint8_t order) override;

    // The value text for the field occurrence `name`, or none; it lives as long as the packer.
    const std::wstring* FindValueText(const sDB2Field& field, const std::wstring& name);
    bool PackCharString(uint32_t charSize, uint32_t fixedCount, const std::wstring& text);
    bool PackUtf8String(uint32_t fixedCount, const std::wstring& text);

private:
    bool PackNumber(const sDB2Field& field, const std::wstring& text);
    // Writes `count` bits of `value` at the cursor, zeroing the payload ahead of it first.
    bool Write(uint32_t count, uint64_t value);
    // Extends the zeroed payload to `bytes` (at most the capacity): the buffer grows as it is reached
    // instead of holding the largest message from the start.
    void ZeroTo(uint32_t bytes);
    bool IsQualifiedName(const std::wstring& candidate, const std::wstring& name) const;
    // The first value given the occurrence's name, or none: a scan of a short list, the index of a long one.
    sValuePair* FindNamedValue(const std::wstring& name);
    void IndexName(size_t input);
    void RecordPacked(uint32_t fieldId, int64_t value);

    const cDB2NavTree* entityTree_; // of the key given, found once
    sBitBuffer bits_;
    // The values: a list, or a single value held in the packer itself (most messages pack one).
    ValueList inputList_;
    sValuePair singleInput_;
    sValuePair* inputs_ = nullptr;
    size_t inputCount_ = 0;
    bool allUnnamed_ = true;
    uint32_t nextUnnamed_ = 0;
    // A list longer than this is looked up through an index, built at the first lookup: a scan per field
    // would make a walk quadratic in the values given. A value is indexed under its name and, when that is
    // qualified by the entity's name, under the rest too; values are indexed in list order, so each key keeps
    // the first. The keys view the values' names, which stay put.
    static constexpr size_t kScannedInputs = 16;
    bool indexed_ = false;
    std::unordered_map<std::wstring_view, size_t> byName_;
    // The numbers packed, newest last, for the counts and conditions of later fragments: the first few in
    // the packer itself, any further ones in a list.
    static constexpr size_t kInlinePacked = 8;
    struct sInlinePacked { // left unset until written (no zeroing per packer)
        uint32_t fieldId;
        int64_t value;
    };
    sInlinePacked inlinePacked_[kInlinePacked];
    size_t packedCount_ = 0;
    std::vector<PackedValue> morePacked_;
    // The payload grows, zeroed, as the walk reaches further (see ZeroTo): in small_ while it fits, then in
    // large_.
    static constexpr uint32_t kSmallPayload = 64;
    uint32_t zeroed_ = 0;
    uint8_t small_[kSmallPayload];
    std::vector<uint8_t> large_;
    bool result_ = false;
};

} // namespace geobridge
