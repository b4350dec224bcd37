// Packer and parser as one round trip over random values: every field type (numbers of every width and
// sign, unaligned; floats and doubles; fixed, terminated and counted strings of each encoding) in every
// layout kind (plain, fixed and counted arrays, conditions present and absent, struct arrays, strings sized
// by a length, elements that read nothing). What is packed parses back field by field to the same values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "data_packer.h"
#include "data_parser.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::sTables;

sTables LayoutTables()
{
    sTables t;
    t.field = {
        // numbers: bool, signed and unsigned of odd widths, the full 64 bits, float and double
        "1^\"Flag\"^1^0^0^0",     "2^\"Small\"^5^0^1^0",   "3^\"Byte\"^8^0^2^0",    "4^\"Short\"^13^0^3^0",
        "5^\"Word\"^16^0^4^0",    "6^\"Int\"^32^0^5^0",    "7^\"Odd\"^27^0^6^0",    "8^\"Long\"^64^0^7^0",
        "9^\"Huge\"^64^0^8^0",    "10^\"Single\"^32^0^13^0", "11^\"Real\"^64^0^14^0",
        // strings: fixed of 4 characters, terminated, and fixed ANSI sized by a length in bytes
        "20^\"FixedAnsi\"^32^0^9^0", "21^\"FixedWide\"^64^0^10^0", "22^\"FixedUtf8\"^32^0^15^0",
        "23^\"Ansi\"^0^0^11^0",      "24^\"Wide\"^0^0^12^0",       "25^\"Utf8\"^0^0^16^0",
        "26^\"Sized\"^8^0^9^0",
        // counts and lengths
        "30^\"Count\"^8^0^2^0", "31^\"Length\"^8^0^2^0",
    };
    t.structs = {
        // 100: every type one after another, bits unaligned
        "100^0^0^1^\"\"^-1^0^\"\"", "100^1^0^2^\"\"^-1^0^\"\"", "100^2^0^3^\"\"^-1^0^\"\"", "100^3^0^4^\"\"^-1^0^\"\"",
        "100^4^0^5^\"\"^-1^0^\"\"", "100^5^0^6^\"\"^-1^0^\"\"", "100^6^0^7^\"\"^-1^0^\"\"", "100^7^0^8^\"\"^-1^0^\"\"",
        "100^8^0^9^\"\"^-1^0^\"\"", "100^9^0^10^\"\"^-1^0^\"\"", "100^10^0^11^\"\"^-1^0^\"\"",
        "100^11^0^20^\"\"^-1^0^\"\"", "100^12^0^21^\"\"^-1^0^\"\"", "100^13^0^22^\"\"^-1^0^\"\"",
        "100^14^0^23^\"\"^-1^0^\"\"", "100^15^0^24^\"\"^-1^0^\"\"", "100^16^0^25^\"\"^-1^0^\"\"",
        // 110: a fixed array of three; a counted array of Count
        "110^0^0^4^\"\"^-1^1^\"3\"", "110^1^0^30^\"\"^-1^0^\"\"", "110^2^0^2^\"\"^-1^2^\"30\"",
        // 120: Word present when Flag = 1, then a double
        "120^0^0^1^\"\"^-1^0^\"\"", "120^1^0^5^\"\"^-1^5^\"1 = 1\"", "120^2^0^11^\"\"^-1^0^\"\"",
        // 130: Count elements of a signed number and a terminated string, each present only when Byte = 1 (the
        // payload ends on a byte, so elements of nothing come at its very end)
        "130^0^0^3^\"\"^-1^0^\"\"", "130^1^0^30^\"\"^-1^0^\"\"", "130^2^1^131^\"Row\"^-1^2^\"30\"",
        "131^0^0^4^\"\"^-1^5^\"3 = 1\"", "131^1^0^23^\"\"^-1^5^\"3 = 1\"",
        // 140: Count names of Length bytes each, then a float
        "140^0^0^31^\"\"^-1^0^\"\"", "140^1^0^30^\"\"^-1^0^\"\"", "140^2^1^141^\"Name\"^-1^2^\"30\"",
        "140^3^0^10^\"\"^-1^0^\"\"", "141^0^0^26^\"\"^-1^9^\"31\"",
    };
    t.entity = {
        "50^\"1,16\"^\"PDS/Layout/Every Type\"^100", "50^\"2,16\"^\"PDS/Layout/Arrays\"^110",
        "50^\"3,16\"^\"PDS/Layout/Condition\"^120",  "50^\"4,16\"^\"PDS/Layout/Rows\"^130",
        "50^\"5,16\"^\"PDS/Layout/Names\"^140",
    };
    t.enums = {"10^\"Unused\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

// One field as packed: its text in the value list, and what the parser must give back.
struct sPacked {
    uint32_t id;
    std::wstring text;
    uint64_t value = 0;   // within the field's width; IEEE bits for float and double
    bool isText = false;
};

class Values {
public:
    explicit Values(uint32_t seed) : random_(seed) {}

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    // A value of the field row `id` of LayoutTables(), drawn.
    sPacked Draw(uint32_t id)
    {
        switch (id) {
        case 1:
            return Number(id, Below(2), 1, false);
        case 2:
            return Number(id, Wide(), 5, true);
        case 3:
            return Number(id, Wide(), 8, false);
        case 4:
            return Number(id, Wide(), 13, true);
        case 5:
            return Number(id, Wide(), 16, false);
        case 6:
            return Number(id, Wide(), 32, true);
        case 7:
            return Number(id, Wide(), 27, false);
        case 8:
            return Number(id, Wide(), 64, true);
        case 9:
            return Number(id, Wide(), 64, false);
        case 10:
        case 11: {
            const double number = static_cast<int32_t>(Wide()) / 1024.0;
            uint64_t bits = 0;
            if (id == 10) {
                const float narrow = static_cast<float>(number);
                uint32_t b = 0;
                std::memcpy(&b, &narrow, sizeof b);
                bits = b;
            } else {
                std::memcpy(&bits, &number, sizeof bits);
            }
            wchar_t text[64];
            std::swprintf(text, 64, L"%.17g", number);
            return {id, text, bits, false};
        }
        default:
            return {id, Letters(1 + Below(4)), 0, true};
        }
    }
    sPacked Letters(uint32_t id, uint32_t count) { return {id, Letters(count), 0, true}; }
    sPacked Number(uint32_t id, uint64_t raw, uint32_t bits, bool isSigned)
    {
        const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        raw &= mask;
        std::wstring text;
        if (isSigned && bits < 64 && (raw >> (bits - 1)) != 0) {
            text = std::to_wstring(static_cast<int64_t>(raw | ~mask));
        } else {
            text = isSigned ? std::to_wstring(static_cast<int64_t>(raw)) : std::to_wstring(raw);
        }
        return {id, text, raw, false};
    }

private:
    uint64_t Wide() { return (uint64_t{random_()} << 32) | random_(); }
    std::wstring Letters(uint32_t count)
    {
        std::wstring text;
        for (uint32_t i = 0; i < count; ++i) {
            text.push_back(static_cast<wchar_t>(L'a' + Below(26)));
        }
        return text;
    }

    std::mt19937 random_;
};

// The fields of one entity's walk with their values, drawn as the layout asks.
std::vector<sPacked> DrawEntity(uint32_t entity, Values& values)
{
    std::vector<sPacked> fields;
    auto add = [&](uint32_t id) { fields.push_back(values.Draw(id)); };
    auto count = [&](uint32_t id, uint32_t n) { fields.push_back(values.Number(id, n, 8, false)); };
    switch (entity) {
    case 1:
        for (uint32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23, 24, 25}) {
            add(id);
        }
        break;
    case 2: {
        add(4);
        add(4);
        add(4);
        const uint32_t n = values.Below(6);
        count(30, n);
        for (uint32_t i = 0; i < n; ++i) {
            add(2);
        }
        break;
    }
    case 3: {
        const uint32_t flag = values.Below(2);
        fields.push_back(values.Number(1, flag, 1, false));
        if (flag == 1) {
            add(5);
        }
        add(11);
        break;
    }
    case 4: {
        const uint32_t flag = values.Below(2);
        fields.push_back(values.Number(3, flag, 8, false));
        const uint32_t n = values.Below(5);
        count(30, n);
        for (uint32_t i = 0; flag == 1 && i < n; ++i) {
            add(4);
            add(23);
        }
        break;
    }
    case 5: {
        const uint32_t length = values.Below(5);
        const uint32_t n = values.Below(4);
        count(31, length);
        count(30, n);
        for (uint32_t i = 0; length != 0 && i < n; ++i) {
            fields.push_back(values.Letters(26, length));
        }
        add(10);
        break;
    }
    }
    return fields;
}

class LayoutRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteTables(folder, LayoutTables());
        ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    }

    test::cScratchFolder folder;
    cCoreDatabase db;
};

TEST_F(LayoutRoundTrip, RandomValuesOfEveryTypeAndLayoutParseBackAsPacked)
{
    const sProtocolBuffer message = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 23);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Values values(seed);
        for (uint32_t entity = 1; entity <= 5; ++entity) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", entity " << entity);
            const std::vector<sPacked> fields = DrawEntity(entity, values);
            std::wstring text;
            for (const sPacked& f : fields) {
                text += (text.empty() ? L"" : L" ") + f.text;
            }
            cDataPacker packer(db, {50, entity, 16}, text);
            ASSERT_TRUE(packer.PackEntity()) << std::string(text.begin(), text.end());
            cDataParser parser(db, message, {50, entity, 16}, packer.GetPayload(), packer.GetPayloadLength());
            ASSERT_TRUE(parser.ReadAllFields());
            const auto& parsed = parser.GetFields();
            ASSERT_EQ(fields.size(), parsed.size());
            for (size_t i = 0; i < fields.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "field " << fields[i].id);
                EXPECT_EQ(fields[i].id, parsed[i].field.id);
                if (fields[i].isText) {
                    EXPECT_EQ(fields[i].text, parsed[i].valueText);
                } else {
                    const uint32_t bits = parsed[i].field.bitSize;
                    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
                    EXPECT_EQ(fields[i].value, parsed[i].value & mask);
                }
            }
        }
    }
}

} // namespace
} // namespace geobridge
