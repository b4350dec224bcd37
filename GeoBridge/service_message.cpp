// Packing TLV inputs into a service message and splitting a message into TLV records.
#include "service_message.h"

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
uint32_t SingleStringLength(cCoreDatabase& database, const EntityKey& key, const uint8_t* bytes, uint32_t n)
{
    cProtocolEntityFieldEnumerator enumerator(database, key);
    if (!enumerator.WalkOwnEntity() || enumerator.GetFieldIds().size() != 1) {
        return n;
    }
    const auto& fields = database.GetFieldTable();
    auto field = fields.find(enumerator.GetFieldIds().front());
    if (field == fields.end() || !field->second.IsPlainOfType(kTypeAnsi)) {
        return n;
    }
    // Only a terminator is dropped: raw bytes that end in a character keep it.
    if ((n > 2 || n == 1) && bytes[n - 1] == 0) {
        return n - 1;
    }
    return n;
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
    std::vector<uint8_t> tlvs;
    for (const auto& input : inputs) {
        std::unique_ptr<cDataPacker> packer;
        const uint8_t* value = nullptr;
        uint32_t n = 0;
        if (input.isText && !input.text.empty()) {
            packer = std::make_unique<cDataPacker>(database, input.key, ParseValueList(input.text));
            if (!packer->PackEntity() || packer->GetPayloadLength() == 0) {
                return sProtocolBuffer();
            }
            value = packer->GetPayload();
            n = packer->GetPayloadLength();
        } else if (!input.isText) {
            value = input.data;
            n = input.data == nullptr ? 0 : input.length;
        }
        if (n > kMaxMessageSize) {
            return sProtocolBuffer();
        }
        if (n != 0) {
            n = SingleStringLength(database, input.key, value, n);
        }
        if (tlvs.size() + 3 + n > kMaxMessageSize - kServiceHeaderSize) {
            return sProtocolBuffer();
        }
        tlvs.push_back(static_cast<uint8_t>(input.key[2]));
        tlvs.push_back(static_cast<uint8_t>(n));
        tlvs.push_back(static_cast<uint8_t>(n >> 8));
        tlvs.insert(tlvs.end(), value, value + n);
    }
    const uint32_t place = (entityType - 30) % 3;
    return BuildServiceMessage(EntityTypeToService(entityType), static_cast<uint16_t>(messageId), place == 1, place == 2,
                               tlvs.data(), static_cast<uint32_t>(tlvs.size()));
}

std::vector<sTlvRecord> ParseServiceMessage(const sProtocolBuffer& message)
{
    std::vector<sTlvRecord> records;
    const int32_t protocolType = message.GetProtocolType();
    if (!message.IsValid() || protocolType < 11 || protocolType > 34) {
        return records;
    }
    sHCPServiceBuffer view(message.GetBuffer());
    if (!view.IsValid()) {
        return records;
    }
    const uint8_t* data = view.GetData();
    const uint32_t entityType = static_cast<uint32_t>(ProtocolTypeToEntityType(protocolType, (data[0] & kFlagIndication) != 0));
    const uint32_t messageId = view.GetMessageId();
    for (const auto& [type, offset] : view.GetTlvMap()) {
        const uint32_t length = static_cast<uint32_t>(data[offset + 1] | (data[offset + 2] << 8));
        if (length == 0) {
            continue;
        }
        records.push_back(sTlvRecord{{entityType, messageId, type}, data + offset + 3, length});
    }
    return records;
}

} // namespace geobridge
