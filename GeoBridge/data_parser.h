// The field parser: decodes one received TLV payload into a record per field occurrence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bit_io.h"
#include "entity_nav.h"
#include "protocol_buffer.h"

namespace geobridge {

struct sParsedField {
    sDB2Field field;          // for a string, the bit size is the bits the string took
    uint32_t start = 0;       // bit cursor where the field began
    uint64_t value = 0;       // raw value (IEEE bits for float and double; 0 for strings)
    std::wstring valueText;
    std::wstring name;
    bool decoded = false;
};

// Reader state of the parser: payload, bit cursor, limit and order.
struct sBitReader {
    const uint8_t* data = nullptr;
    uint32_t cursor = 0;
    uint32_t length = 0;   // in bits
    uint8_t order = 1;
};

class cDataParser : public cProtocolEntityNav {
public:
    // The payload is accepted only for a valid message, a non-empty payload of at most 16,640 bytes and a
    // key whose entity type fits the message's protocol type; otherwise every walk fails.
    cDataParser(cCoreDatabase& database, const sProtocolBuffer& message, const EntityKey& key, const uint8_t* data,
                uint32_t length);

    // Walks the entity once; after a success further calls answer true and keep the records.
    bool ReadAllFields(bool format = true, bool naming = true);
    const std::vector<sParsedField>& GetFields() const { return fields_; }

    bool GetFieldValue(uint32_t fieldId, int64_t& value) override;
    bool HasMoreBits() override { return reader_.cursor != reader_.length; }
    bool ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index) override;
    uint32_t GetBitPosition() override { return reader_.cursor; }
    bool SetBitPosition(uint32_t position) override;
    uint8_t GetBitOrder() override { return reader_.order; }
    bool SetBitOrder(uint8_t order) override;

private:
    sProtocolBuffer message_;
    const cDB2NavTree* entityTree_ = nullptr; // of the key, when the payload was accepted
    sBitReader reader_;
    bool format_ = true;
    bool done_ = false;
    std::vector<sParsedField> fields_;
};

// Reads and formats one field at the reader's cursor.
sParsedField FormatFieldValue(const cCoreDatabase& database, const sDB2Field& field, const std::wstring& name,
                              sBitReader& reader, bool format);
bool ReadCharString(sParsedField& record, uint32_t charSize, uint64_t count, sBitReader& reader);
bool ReadUtf8String(sParsedField& record, uint32_t byteCount, sBitReader& reader);

} // namespace geobridge
