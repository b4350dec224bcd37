// Every message of the delivered tables packs from values and parses back to the same values.
#include <gtest/gtest.h>

#include <cstring>

#include "data_parser.h"
#include "entity_nav.h"
#include "hcpdb_resources.h"
#include "service_message.h"

namespace geobridge {
namespace {

// Builds a text of dummy values for each entity of the database, packs it into a service message,
// parses that message and compares every field with what went in. The enumerator supplies both the
// order in which values are written and the order in which fields are expected back, so the two
// lists are compared index by index. IsStringType picks the token a field gets and later the check
// made on it, so the two uses have to agree.
bool IsStringType(const sDB2Field& field)
{
    return field.kind == kKindPlain && (field.typeOrEnum == kTypeFixedAnsi || field.typeOrEnum == kTypeFixedUtf16 ||
                                        field.typeOrEnum == kTypeAnsi || field.typeOrEnum == kTypeUtf16 ||
                                        field.typeOrEnum == kTypeFixedUtf8 || field.typeOrEnum == kTypeUtf8);
}

TEST(RoundTrip, EveryDeliveredEntityPacksAndParsesBack)
{
    cCoreDatabase db;
    ASSERT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    size_t walked = 0;
    for (const auto& [key, entity] : db.GetEntityTable()) {
        SCOPED_TRACE(testing::Message() << std::string(entity.name.begin(), entity.name.end()));
        // Every count, length and index is 1, every string "A": the walk then visits what the enumerator lists.
        cProtocolEntityFieldEnumerator enumerator(db, key);
        ASSERT_TRUE(enumerator.WalkOwnEntity());
        // Without ids the text would be empty, and an empty text packs to a TLV that parsing
        // leaves out.
        ASSERT_FALSE(enumerator.GetFieldIds().empty());
        std::wstring text;
        for (uint32_t id : enumerator.GetFieldIds()) {
            const sDB2Field& field = db.GetFieldTable().at(id);
            // Tokens are joined by one space in the order of the field ids: a string field
            // followed by two numeric ones gives "A 1 1".
            text += (text.empty() ? L"" : L" ") + std::wstring(IsStringType(field) ? L"A" : L"1");
        }
        sTlvInput input;
        input.key = key;
        input.isText = true;
        input.text = text;
        sProtocolBuffer message = PackServiceMessage(db, {input});
        ASSERT_TRUE(message.IsValid());
        const auto records = ParseServiceMessage(message);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_EQ(records[0].key, key);
        cDataParser parser(db, message, key, records[0].data, records[0].length);
        ASSERT_TRUE(parser.ReadAllFields());
        const auto& fields = parser.GetFields();
        // The sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(fields.size(), enumerator.GetFieldIds().size());
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].field.id, enumerator.GetFieldIds()[i]);
            const sDB2Field& field = fields[i].field;
            if (IsStringType(field)) {
                EXPECT_EQ(fields[i].valueText, L"A");
            } else if (field.kind == kKindPlain && field.typeOrEnum == kTypeFloat) {
                const float one = 1.0f;
                uint32_t bits = 0;
                // Floating-point fields come back as their raw bits, not as the number 1: for 1.0f
                // the expected value is 0x3F800000.
                std::memcpy(&bits, &one, sizeof bits);
                EXPECT_EQ(fields[i].value, bits);
            } else if (field.kind == kKindPlain && field.typeOrEnum == kTypeDouble) {
                const double one = 1.0;
                uint64_t bits = 0;
                std::memcpy(&bits, &one, sizeof bits);
                EXPECT_EQ(fields[i].value, bits);
            } else {
                EXPECT_EQ(fields[i].value, 1u);
            }
        }
        ++walked;
    }
    EXPECT_EQ(walked, db.GetEntityTable().size());
}

} // namespace
} // namespace geobridge
