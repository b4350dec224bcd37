// Whole HCP service messages from and to lists of TLVs named by entity keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_database.h"
#include "protocol_buffer.h"

namespace geobridge {

struct sTlvInput {
    EntityKey key;             // entity type, message id, TLV type
    bool isText = false;
    std::wstring text;         // the values for the packer, when isText
    const uint8_t* data = nullptr; // raw value bytes otherwise (not owned)
    uint32_t length = 0;
};

struct sTlvRecord {
    EntityKey key;
    const uint8_t* data = nullptr; // into the message; valid while the caller holds it
    uint32_t length = 0;
};

constexpr uint32_t kNoService = 0xFFFFFFFFu;

// Service of an HCP entity type (30 to 65), or all bits set.
uint32_t EntityTypeToService(uint32_t entityType);
// Received type: the service's response type, or its indication type with `indication`; sent type: its
// request type; -1 otherwise.
int32_t ProtocolTypeToEntityType(int32_t protocolType, bool indication);

// One service message from TLV inputs of one entity type and message id; an empty handle on any failure.
sProtocolBuffer PackServiceMessage(cCoreDatabase& database, const std::vector<sTlvInput>& inputs);
// The TLVs of a valid received or sent message, in ascending TLV type; empty TLVs are left out.
std::vector<sTlvRecord> ParseServiceMessage(const sProtocolBuffer& message);

} // namespace geobridge
