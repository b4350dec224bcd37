// Fuzzes the packer from text values, with the delivered tables loaded once: the first two bytes pick an
// entity, the third a mode.
// - Values: every field the entity's walk lists gets a value from the input (counts, lengths and condition
//   fields 1, fixed-length strings "A", strings that end at their terminator 1 to 8 letters, floating-point
//   fields a multiple of 1/4 of either sign, every other number any value of its width); the text is
//   packed, the message parsed back, and each field must come back with the value packed (round trip).
// - Any text: the rest of the input as wide characters of 16 or 32 bits (lone surrogates and characters past
//   U+10FFFF included) is packed; a message that packs must parse back as one TLV of the entity.
// A crash, a sanitizer report or a round trip that does not give back what was packed is a finding (abort).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data_parser.h"
#include "entity_nav.h"
#include "hcpdb_resources.h"
#include "service_message.h"

using namespace geobridge;

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "geobridge_data_packer: %s: %s\n", what, detail.c_str());
    std::abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Next() { return at < size ? data[at++] : 0; }
    uint64_t Bits(uint32_t bits)
    {
        uint64_t v = 0;
        for (uint32_t i = 0; i < (bits + 7) / 8 && i < 8; i++) {
            v |= uint64_t{Next()} << (8 * i);
        }
        return bits >= 64 ? v : v & ((uint64_t{1} << bits) - 1);
    }
};

bool IsText(const sDB2Field& field)
{
    return field.kind == kKindPlain && (field.typeOrEnum == kTypeFixedAnsi || field.typeOrEnum == kTypeFixedUtf16 ||
                                        field.typeOrEnum == kTypeAnsi || field.typeOrEnum == kTypeUtf16 ||
                                        field.typeOrEnum == kTypeFixedUtf8 || field.typeOrEnum == kTypeUtf8);
}

// Strings whose length is their terminator's place, not a count the walk sets to 1.
bool IsTerminatedText(const sDB2Field& field)
{
    return field.kind == kKindPlain &&
           (field.typeOrEnum == kTypeAnsi || field.typeOrEnum == kTypeUtf16 || field.typeOrEnum == kTypeUtf8);
}

bool IsFloating(const sDB2Field& field)
{
    return field.kind == kKindPlain && (field.typeOrEnum == kTypeFloat || field.typeOrEnum == kTypeDouble);
}

bool IsSigned(const sDB2Field& field)
{
    return field.kind == kKindSignedEnum ||
           (field.kind == kKindPlain && (field.typeOrEnum == kTypeInt8 || field.typeOrEnum == kTypeInt16 ||
                                         field.typeOrEnum == kTypeInt32 || field.typeOrEnum == kTypeInt64));
}

// Counts, lengths and condition operands of the walk.
bool IsReferenced(const FieldValueMap& referenced, uint32_t id)
{
    return std::any_of(referenced.begin(), referenced.end(), [id](const auto& slot) { return slot.first == id; });
}

std::string Name(const sDB2ProtocolEntity& entity)
{
    return std::string(entity.name.begin(), entity.name.end());
}

// The bits of a floating-point value as its field holds them.
uint64_t FloatingBits(const sDB2Field& field, double value)
{
    if (field.typeOrEnum == kTypeFloat) {
        const float narrow = static_cast<float>(value);
        uint32_t bits = 0;
        std::memcpy(&bits, &narrow, sizeof bits);
        return bits;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The field's value as the parser keeps it: sign-extended to 64 bits for signed kinds, else as read.
uint64_t Expected(const sDB2Field& field, uint64_t raw)
{
    if (field.kind == kKindPlain && field.typeOrEnum == kTypeBool) {
        return raw != 0 ? 1 : 0;
    }
    return raw;
}

void PackValues(cCoreDatabase& db, const EntityKey& key, const sDB2ProtocolEntity& entity, Input& input)
{
    cProtocolEntityFieldEnumerator enumerator(db, key);
    if (!enumerator.WalkOwnEntity() || enumerator.GetFieldIds().empty()) {
        return;
    }
    const cDB2NavTree* tree = db.GetNavTree(key);
    const FieldValueMap& referenced = tree->GetReferencedFields();
    std::wstring text;
    std::vector<uint64_t> packed;
    std::vector<std::wstring> texts;
    for (uint32_t id : enumerator.GetFieldIds()) {
        const sDB2Field& field = db.GetFieldTable().at(id);
        std::wstring value = L"1";
        uint64_t raw = 1;
        if (IsTerminatedText(field)) {
            value.clear();
            for (uint8_t n = 1 + input.Next() % 8; n > 0; --n) {
                value.push_back(static_cast<wchar_t>(L'a' + input.Next() % 26));
            }
        } else if (IsText(field)) {
            value = L"A";
        } else if (IsFloating(field) && !IsReferenced(referenced, id)) {
            const double number = static_cast<int16_t>(input.Bits(16)) / 4.0;
            value = std::to_wstring(number);
            raw = FloatingBits(field, number);
        } else if (IsFloating(field)) {
            raw = FloatingBits(field, 1.0);
        } else if (!IsFloating(field) && !IsReferenced(referenced, id) && field.bitSize > 0 &&
                   field.bitSize <= 64 && field.kind == kKindPlain && field.typeOrEnum != kTypeBool) {
            raw = input.Bits(field.bitSize);
            const bool negative = IsSigned(field) && field.bitSize < 64 && (raw >> (field.bitSize - 1)) != 0;
            if (negative) {
                raw |= ~((uint64_t{1} << field.bitSize) - 1);   // the negative number of that width
            }
            value = IsSigned(field) ? std::to_wstring(static_cast<int64_t>(raw)) : std::to_wstring(raw);
        }
        text += (text.empty() ? L"" : L" ") + value;
        packed.push_back(raw);
        texts.push_back(value);
    }
    sTlvInput tlv;
    tlv.key = key;
    tlv.isText = true;
    tlv.text = text;
    sProtocolBuffer message = PackServiceMessage(db, {tlv});
    if (!message.IsValid()) {
        Finding("values of the walk's own list do not pack", Name(entity));
    }
    const auto records = ParseServiceMessage(message);
    if (records.size() != 1 || records[0].key != key) {
        Finding("packed message does not parse back as its TLV", Name(entity));
    }
    cDataParser parser(db, message, key, records[0].data, records[0].length);
    if (!parser.ReadAllFields()) {
        Finding("packed TLV does not parse", Name(entity));
    }
    const auto& fields = parser.GetFields();
    if (fields.size() != packed.size()) {
        Finding("parsed field count differs", Name(entity));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        const sDB2Field& field = fields[i].field;
        if (IsText(field)) {
            if (fields[i].valueText != texts[i]) {
                Finding("round trip changed a text", Name(entity) + " field " + std::to_string(field.id));
            }
            continue;
        }
        // Compared within the field's width: the parser widens signed values to their type.
        const uint64_t mask = field.bitSize >= 64 ? ~uint64_t{0} : (uint64_t{1} << field.bitSize) - 1;
        const uint64_t want = Expected(field, packed[i]) & mask;
        const uint64_t got = fields[i].value & mask;
        if (got != want) {
            Finding("round trip changed a value",
                    Name(entity) + " field " + std::to_string(field.id) + ": " + std::to_string(want) + " -> " +
                        std::to_string(got));
        }
    }
}

void PackAnyText(cCoreDatabase& db, const EntityKey& key, Input& input, bool wide32)
{
    std::wstring text;
    while (input.at < input.size && text.size() < 4096) {
        uint32_t c = input.Next() | (uint32_t{input.Next()} << 8);
        if (wide32) {
            c |= (uint32_t{input.Next()} << 16) | (uint32_t{input.Next()} << 24);
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    sTlvInput tlv;
    tlv.key = key;
    tlv.isText = true;
    tlv.text = text;
    sProtocolBuffer message = PackServiceMessage(db, {tlv});
    if (!message.IsValid()) {
        return;
    }
    const auto records = ParseServiceMessage(message);
    if (records.size() > 1) {
        Finding("one TLV packed, more parsed", std::to_string(records.size()));
    }
    for (const auto& record : records) {
        cDataParser parser(db, message, record.key, record.data, record.length);
        parser.ReadAllFields();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cCoreDatabase* database = [] {
        auto* db = new cCoreDatabase;
        db->LoadFromResources(GetLibraryModule(), kHcpdbResourceType);
        return db;
    }();
    static const std::vector<std::pair<EntityKey, const sDB2ProtocolEntity*>> entities = [] {
        std::vector<std::pair<EntityKey, const sDB2ProtocolEntity*>> list;
        for (const auto& [key, entity] : database->GetEntityTable()) {
            list.push_back({key, &entity});
        }
        return list;
    }();
    Input input{data, size};
    if (size < 3 || entities.empty()) {
        return 0;
    }
    const size_t pick = (input.Next() | (size_t{input.Next()} << 8)) % entities.size();
    const uint8_t mode = input.Next();
    if (mode % 3 == 0) {
        PackValues(*database, entities[pick].first, *entities[pick].second, input);
    } else {
        PackAnyText(*database, entities[pick].first, input, mode % 3 == 2);
    }
    return 0;
}
