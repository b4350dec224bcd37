// Packing TLV inputs into a service message and splitting a message into TLV records.
#include "service_message.h"

#include <cstring>

#include "data_packer.h"
#include "entity_nav.h"

namespace geobridge {
namespace {

constexpr uint32_t kServiceOfTriple[] = {0, 1, 2, 3, 4, 5, 6, 7, 224, 225, 226, 9};

bool IsHcpEntityType(uint32_t type)
{
    return type >= 30 && type <= 65;
}

// The single-string rule: a TLV whose layout is one variable ANSI string is sent without its terminator.
uint32_t SingleStringLength(const cDB2NavTree* tree, const uint8_t* bytes, uint32_t n)
{
    const sDB2Field* field = tree != nullptr ? tree->GetSoleField() : nullptr;
    if (field == nullptr || !field->IsPlainOfType(kTypeAnsi)) {
        return n;
    }
    // Only a terminator is dropped: raw bytes that end in a character keep it.
    if ((n > 2 || n == 1) && bytes[n - 1] == 0) {
        return n - 1;
    }
    return n;
}

// Appends the TLV of type `type` with `n` value bytes (the whole message stays within kMaxMessageSize).
bool AppendValue(uint32_t type, const cDB2NavTree* tree, const uint8_t* value, uint32_t n, uint8_t* tlvs,
                 uint32_t& used)
{
    if (n > kMaxMessageSize) {
        return false;
    }
    if (n != 0) {
        n = SingleStringLength(tree, value, n);
    }
    if (used + 3 + n > kMaxMessageSize - kServiceHeaderSize) {
        return false;
    }
    tlvs[used] = static_cast<uint8_t>(type);
    tlvs[used + 1] = static_cast<uint8_t>(n);
    tlvs[used + 2] = static_cast<uint8_t>(n >> 8);
    if (n != 0) {
        std::memcpy(tlvs + used + 3, value, n);
    }
    used += 3 + n;
    return true;
}

// Appends one TLV of `input` to `tlvs` (holding `used` bytes); false on any failure.
bool AppendTlv(cCoreDatabase& database, const sTlvInput& input, uint8_t* tlvs, uint32_t& used)
{
    if (input.isText && !input.text.empty()) {
        cDataPacker packer(database, input.key, input.text);
        if (!packer.PackEntity() || packer.GetPayloadLength() == 0) {
            return false;
        }
        // The packer's walk has found the tree already.
        return AppendValue(input.key[2], packer.GetTree(), packer.GetPayload(), packer.GetPayloadLength(), tlvs, used);
    }
    const uint8_t* value = nullptr;
    uint32_t n = 0;
    if (!input.isText) {
        value = input.data;
        n = input.data == nullptr ? 0 : input.length;
    }
    return AppendValue(input.key[2], n != 0 ? database.GetNavTree(input.key) : nullptr, value, n, tlvs, used);
}

} // namespace

uint32_t EntityTypeToService(uint32_t entityType)
{
    return IsHcpEntityType(entityType) ? kServiceOfTriple[(entityType - 30) / 3] : kNoService;
}

int32_t ProtocolTypeToEntityType(int32_t protocolType, bool indication)
{
    if (protocolType < 11 || protocolType > 34) {
        return -1;
    }
    const int32_t triple = 30 + 3 * ((protocolType - 11) / 2);
    if (IsTxProtocolType(protocolType)) {
        return triple;
    }
    return triple + (indication ? 2 : 1);
}

sProtocolBuffer PackServiceMessage(cCoreDatabase& database, const std::vector<sTlvInput>& inputs)
{
    if (inputs.empty() || inputs[0].key.size() < 3 || !IsHcpEntityType(inputs[0].key[0])) {
        return sProtocolBuffer();
    }
    const uint32_t entityType = inputs[0].key[0];
    const uint32_t messageId = inputs[0].key[1];
    for (const auto& input : inputs) {
        if (input.key.size() < 3 || input.key[0] != entityType || input.key[1] != messageId) {
            return sProtocolBuffer();
        }
    }
    // The TLVs are gathered in one buffer of the largest size, filled only as far as they reach.
    uint8_t tlvs[kMaxMessageSize];
    uint32_t used = 0;
    for (const auto& input : inputs) {
        if (!AppendTlv(database, input, tlvs, used)) {
            return sProtocolBuffer();
        }
    }
    const uint32_t place = (entityType - 30) % 3;
    return BuildServiceMessage(EntityTypeToService(entityType), static_cast<uint16_t>(messageId), place == 1, place == 2,
                               tlvs, used);
}

std::vector<sTlvRecord> ParseServiceMessage(const sProtocolBuffer& message)
{
    std::vector<sTlvRecord> records;
    // The view's validation without a view: no second handle, stamp or map for a message held already. A
    // valid handle has its buffer, read once here.
    const sSharedBuffer* buffer = message.IsValid() ? message.GetBuffer() : nullptr;
    cServiceTlvIndex index;
    if (buffer == nullptr) {
        return records;
    }
    const uint8_t* data = buffer->GetData();
    const int32_t protocolType = buffer->GetProtocolType();
    if (!IndexServiceMessage(data, buffer->GetSize(), protocolType, index)) {
        return records;
    }
    const uint32_t entityType = static_cast<uint32_t>(ProtocolTypeToEntityType(protocolType, (data[0] & kFlagIndication) != 0));
    const uint32_t messageId = static_cast<uint32_t>(data[3] | (data[4] << 8));
    records.reserve(index.Count());
    index.ForEach([&](uint8_t type, uint32_t offset) {
        const uint32_t length = static_cast<uint32_t>(data[offset + 1] | (data[offset + 2] << 8));
        if (length != 0) {
            records.push_back(sTlvRecord{{entityType, messageId, type}, data + offset + 3, length});
        }
    });
    return records;
}

} // namespace geobridge
