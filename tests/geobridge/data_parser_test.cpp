// The field parser: values and texts by type code, strings, and the payloads it refuses.
#include <gtest/gtest.h>

#include "data_parser.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::sTables;

// Entity [50, n, 16] holds field n alone, for n = 1 to 14; [50, 20, 16] counts an array with field 7.
sTables ParserTables()
{
    sTables t;
    t.field = {
        "1^\"I4\"^4^0^1^0",   "2^\"I4H\"^4^0^1^1",  "3^\"B8\"^8^0^0^0",  "4^\"B16\"^16^0^0^0", "5^\"I40\"^40^0^7^0",
        "6^\"U48\"^48^0^8^0", "7^\"U64\"^64^0^8^0", "8^\"F\"^32^0^13^0", "9^\"FH\"^32^0^13^1", "10^\"D\"^64^0^14^0",
        "11^\"DH\"^64^0^14^1", "12^\"S\"^0^0^11^0", "13^\"U8\"^0^0^16^0", "14^\"W\"^64^0^10^0", "15^\"Item\"^8^0^2^0",
        "16^\"E\"^4^2^10^0",  "17^\"I16\"^16^0^3^0", "18^\"U32H\"^32^0^6^1",
        "21^\"I8\"^8^0^1^0", "22^\"U8\"^8^0^2^0", "23^\"I32\"^32^0^5^0", "24^\"WV\"^0^0^12^0",
        "25^\"U8F\"^32^0^15^0", "26^\"I16H\"^16^0^3^1", "27^\"U64H\"^64^0^8^1", "28^\"I64\"^64^0^7^0",
        "29^\"U16H\"^16^0^4^1",
        "40^\"UE\"^32^1^10^0", "41^\"SE\"^32^2^10^0",
    };
    for (int n = 1; n <= 29; ++n) {
        if (n == 15 || n == 19 || n == 20) {
            continue;
        }
        t.structs.push_back(std::to_string(n) + "^0^0^" + std::to_string(n) + "^\"\"^-1^0^\"\"");
        t.entity.push_back("50^\"" + std::to_string(n) + ",16\"^\"PDS/Parse/F" + std::to_string(n) + "\"^" + std::to_string(n));
    }
    t.structs.push_back("20^0^0^7^\"\"^-1^0^\"\"");
    t.structs.push_back("20^1^0^15^\"\"^-1^2^\"7\"");
    t.entity.push_back("50^\"20,16\"^\"PDS/Parse/Counted By U64\"^20");
    // 30 to 33: Item only when the number before it reads as negative in the value map.
    const int signTypes[] = {21, 22, 17, 23};
    for (int i = 0; i < 4; ++i) {
        const std::string id = std::to_string(30 + i), field = std::to_string(signTypes[i]);
        t.structs.push_back(id + "^0^0^" + field + "^\"\"^-1^0^\"\"");
        t.structs.push_back(id + "^1^0^15^\"\"^-1^5^\"" + field + " < 0\"");
        t.entity.push_back("50^\"" + id + ",16\"^\"PDS/Parse/Sign " + id + "\"^" + id);
    }
    // 45, 46: Item only when the enumeration before it, unsigned or signed, reads as negative; 47: Items
    // counted by the unsigned enumeration.
    t.structs.insert(t.structs.end(), {"45^0^0^40^\"\"^-1^0^\"\"", "45^1^0^15^\"\"^-1^5^\"40 < 0\"",
                                       "46^0^0^41^\"\"^-1^0^\"\"", "46^1^0^15^\"\"^-1^5^\"41 < 0\"",
                                       "47^0^0^40^\"\"^-1^0^\"\"", "47^1^0^15^\"\"^-1^2^\"40\""});
    // 48: a struct placed past the payload's end (its one Item absent), a Word placed back at bit 8, a pad to
    // bit 32 and a last U8: the jump's extent is the payload's end, so the pad lands there.
    t.structs.insert(t.structs.end(), {"48^0^0^22^\"\"^-1^0^\"\"", "48^1^1^49^\"\"^1000^0^\"\"",
                                       "48^2^0^29^\"\"^8^0^\"\"", "48^3^2^32^\"\"^-1^0^\"\"",
                                       "48^4^0^22^\"\"^-1^0^\"\"", "49^0^0^15^\"\"^-1^5^\"22 = 5\""});
    for (int id : {45, 46, 47, 48}) {
        t.entity.push_back("50^\"" + std::to_string(id) + ",16\"^\"PDS/Parse/Layout " + std::to_string(id) + "\"^" +
                           std::to_string(id));
    }
    // Entities of other types holding field 3, for the rule of which entity types a protocol type may carry.
    for (int type : {6, 7, 8, 9, 11, 30, 65}) {
        t.entity.push_back(std::to_string(type) + "^\"3,16\"^\"Type" + std::to_string(type) + "/Parse/F3\"^3");
    }
    t.enums = {"10^\"Signs\"^-1^0"};
    t.enumEntry = {"10^-2^\"Minus Two\""};
    return t;
}

class DataParser : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteTables(folder, ParserTables());
        test::cCapturingLog log;
        db.SetStatusLog(log);
        ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
        ASSERT_TRUE(log.messages.empty());
        db.SetStatusLog(cDB2TraceLog::Instance());
    }

    std::pair<bool, std::vector<sParsedField>> Parse(uint32_t n, const std::vector<uint8_t>& payload)
    {
        cDataParser parser(db, message, {50, n, 16}, payload.data(), static_cast<uint32_t>(payload.size()));
        const bool ok = parser.ReadAllFields();
        return {ok, parser.GetFields()};
    }

    sParsedField One(uint32_t n, const std::vector<uint8_t>& payload)
    {
        auto [ok, fields] = Parse(n, payload);
        EXPECT_TRUE(ok) << n;
        EXPECT_EQ(fields.size(), 1u) << n;
        return fields.empty() ? sParsedField{} : fields[0];
    }

    test::cScratchFolder folder;
    cCoreDatabase db;
    sProtocolBuffer message = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 23);
};

TEST_F(DataParser, NumbersAndTheirTexts)
{
    const struct {
        uint32_t field;
        std::vector<uint8_t> payload;
        const wchar_t* text;
        uint64_t value;
    } cases[] = {
        {1, {0x0A}, L"-6", 0xFA},
        {2, {0x0A}, L"0xFA", 0xFA},
        {3, {0x05}, L"1", 1},
        {5, {0, 0, 0, 0, 0x80}, L"-549755813888", 0xFFFFFF8000000000ull},
        {6, {1, 2, 3, 4, 5, 6}, L"6618611909121", 0x060504030201ull},
        {8, {0x00, 0x00, 0x80, 0x3F}, L"1.000000", 0x3F800000},
        {9, {0x00, 0x00, 0x80, 0x3F}, L"0x3F800000", 0x3F800000},
        {10, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, L"1.000000", 0x3FF0000000000000ull},
        {11, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, L"0x3FF0000000000000", 0x3FF0000000000000ull},
        {16, {0x0E}, L"Minus Two", 0xFFFFFFFE},
        {17, {0xFE, 0xFF}, L"-2", 0xFFFE},
        {18, {0x01, 0, 0, 0}, L"0x00000001", 1},
        {26, {0xFE, 0xFF}, L"0xFFFE", 0xFFFE},
        {29, {0x0F, 0x00}, L"0x000F", 0x0F},
        {27, {0xAB, 0, 0, 0, 0, 0, 0, 0x80}, L"0x80000000000000AB", 0x80000000000000ABull},
        {28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, L"-1", 0xFFFFFFFFFFFFFFFFull},
        {21, {0x80}, L"-128", 0x80},
        {22, {0x80}, L"128", 0x80},
        {23, {0, 0, 0, 0x80}, L"-2147483648", 0x80000000},
    };
    for (const auto& c : cases) {
        const sParsedField f = One(c.field, c.payload);
        EXPECT_TRUE(f.decoded) << c.field;
        EXPECT_EQ(f.valueText, c.text) << c.field;
        EXPECT_EQ(f.value, c.value) << c.field;
    }
}

// Conditions compare numbers as their type reads them: signed types below 0, unsigned ones never.
TEST_F(DataParser, ValueMapKeepsTheSignOfSignedTypes)
{
    const struct {
        uint32_t entity;
        std::vector<uint8_t> payload;
        size_t fields;
    } cases[] = {
        {30, {0xFF, 7}, 2}, {30, {0x7F, 7}, 1},          // Int8
        {31, {0xFF, 7}, 1},                             // UInt8
        {32, {0x00, 0x80, 7}, 2}, {32, {0xFF, 0x7F, 7}, 1}, // Int16
        {33, {0, 0, 0, 0x80, 7}, 2}, {33, {0xFF, 0xFF, 0xFF, 0x7F, 7}, 1},   // Int32
        {45, {0, 0, 0, 0x80, 7}, 1},                    // unsigned enumeration, bit 31 set
        {46, {0, 0, 0, 0x80, 7}, 2},                    // signed enumeration
    };
    for (const auto& c : cases) {
        auto [ok, fields] = Parse(c.entity, c.payload);
        EXPECT_TRUE(ok) << c.entity;
        EXPECT_EQ(fields.size(), c.fields) << c.entity << " " << (int)c.payload[0];
    }
}

TEST_F(DataParser, WideBoolIsNotDecoded)
{
    auto [ok, fields] = Parse(4, {1, 0});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(fields.empty());
}

TEST_F(DataParser, LargeUint64IsRecordedButCountsNothing)
{
    auto [ok, fields] = Parse(20, {0, 0, 0, 0, 0, 0, 0, 0x80, 1});
    EXPECT_FALSE(ok);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, 0x8000000000000000ull);
    auto [small, counted] = Parse(20, {2, 0, 0, 0, 0, 0, 0, 0, 7, 8});
    EXPECT_TRUE(small);
    EXPECT_EQ(counted.size(), 3u);
}

TEST_F(DataParser, Strings)
{
    const sParsedField terminated = One(12, {'a', 'b', 'c', 0});
    EXPECT_EQ(terminated.valueText, L"abc");
    EXPECT_EQ(terminated.field.bitSize, 32u);
    const sParsedField open = One(12, {'a', 'b', 'c'});
    EXPECT_EQ(open.valueText, L"abc");
    EXPECT_EQ(open.field.bitSize, 24u);
    auto [utf8ok, none] = Parse(13, {'a', 'b'});
    EXPECT_FALSE(utf8ok);
    const sParsedField utf8 = One(13, {0xC3, 0xA9, 0});
    EXPECT_EQ(utf8.valueText, L"\u00E9");
    const sParsedField wide = One(14, {'a', 0, 'b', 0, 0, 0, 0, 0});
    EXPECT_EQ(wide.valueText, L"ab");
    // UTF-16 up to its zero unit, or to the end; fixed UTF-8 of exactly its bytes, a zero inside ends the text.
    const sParsedField wideTerminated = One(24, {'x', 0, 'y', 0, 0, 0});
    EXPECT_EQ(wideTerminated.valueText, L"xy");
    EXPECT_EQ(wideTerminated.field.bitSize, 48u);
    const sParsedField wideOpen = One(24, {'x', 0, 'y', 0});
    EXPECT_EQ(wideOpen.valueText, L"xy");
    EXPECT_EQ(wideOpen.field.bitSize, 32u);
    const sParsedField fixedUtf8 = One(25, {0xC3, 0xA9, 'z', 0});
    EXPECT_EQ(fixedUtf8.valueText, L"\u00E9z");
    EXPECT_EQ(fixedUtf8.field.bitSize, 32u);
    const sParsedField fixedUtf8Short = One(25, {'a', 0, 'b', 'c'});
    EXPECT_EQ(fixedUtf8Short.valueText, L"a");
    EXPECT_EQ(fixedUtf8Short.field.bitSize, 32u);
    EXPECT_FALSE(Parse(25, {'a', 'b', 'c'}).first);
    const sParsedField invalidUtf8 = One(13, {0xFF, 0});
    EXPECT_EQ(invalidUtf8.valueText, L""); // a conversion that fails leaves the text empty
}

// ANSI text through the code page: ASCII as it is, a byte above 0x7F anywhere as its character.
TEST_F(DataParser, AnsiStringsTakeTheCodePage)
{
    const struct {
        std::vector<uint8_t> payload;
        const wchar_t* text;
    } cases[] = {
        {{'N', 'M', 'E', 'A', 0}, L"NMEA"},
        {{0x80, 'x', 0}, L"\u20ACx"},
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xE9, 0}, L"abcdefghi\u00E9"},
        {{'a', 0x9F, 0}, L"a\u0178"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(One(12, c.payload).valueText, c.text) << (&c - cases);
    }
}

// ASCII text is widened in steps of several bytes: every length up to three steps and a half, each with a byte
// above 0x7F at every place (the code page's character there) and without one, reads the same text.
TEST_F(DataParser, AnsiTextOfEveryLengthAndPlace)
{
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t high = 0; high <= n; ++high) { // `high` == n: no byte above 0x7F
            std::vector<uint8_t> payload;
            std::wstring text;
            for (size_t i = 0; i < n; ++i) {
                const bool isHigh = i == high;
                payload.push_back(isHigh ? 0x80 : static_cast<uint8_t>('a' + i % 26));
                text.push_back(isHigh ? L'\u20AC' : static_cast<wchar_t>(L'a' + i % 26));
            }
            payload.push_back(0);
            const sParsedField f = One(12, payload);
            EXPECT_EQ(f.valueText, text) << n << " bytes, high at " << high;
            EXPECT_EQ(f.field.bitSize, 8 * (n + 1)) << n << " bytes, high at " << high;
        }
    }
}

// A character count whose byte size would wrap is refused, not read as a short string.
TEST(ReadCharString, CountsBeyondTheStringCapAreRefused)
{
    const uint8_t bytes[] = {'a', 'b', 0, 0};
    const struct {
        uint32_t charSize;
        uint64_t count;
        bool ok;
    } cases[] = {
        {1, 2, true},
        {2, 2, true},
        {1, 16641, false},
        {2, 8321, false},
        {2, uint64_t{1} << 63, false},
        {1, UINT64_MAX, false},
        {3, 1, false},
    };
    for (const auto& c : cases) {
        sBitReader reader;
        reader.data = bytes;
        reader.length = sizeof bytes * 8;
        sParsedField record;
        EXPECT_EQ(ReadCharString(record, c.charSize, c.count, reader), c.ok) << c.charSize << " x " << c.count;
    }
}

TEST_F(DataParser, RefusedPayloads)
{
    const uint8_t byte = 1;
    EXPECT_FALSE(cDataParser(db, message, {4, 276}, &byte, 1).ReadAllFields());
    EXPECT_FALSE(cDataParser(db, message, {50, 3, 16}, nullptr, 1).ReadAllFields());
    EXPECT_FALSE(cDataParser(db, message, {50, 3, 16}, &byte, 0).ReadAllFields());
    EXPECT_FALSE(cDataParser(db, message, {}, &byte, 1).ReadAllFields());
    EXPECT_FALSE(cDataParser(db, sProtocolBuffer(), {50, 3, 16}, &byte, 1).ReadAllFields());
    const std::vector<uint8_t> tooLong(kMaxMessageSize + 1, 0);
    EXPECT_FALSE(cDataParser(db, message, {50, 3, 16}, tooLong.data(), static_cast<uint32_t>(tooLong.size())).ReadAllFields());
    EXPECT_TRUE(cDataParser(db, message, {50, 3, 16}, &byte, 1).ReadAllFields());
}

// Which entity types a message of each protocol type may be parsed as: refused ones read nothing.
TEST_F(DataParser, EntityTypesAProtocolTypeCarries)
{
    const struct {
        int32_t protocolType;
        uint32_t entityType;
        bool accepted;
    } cases[] = {
        {3, 6, true},   {3, 7, false},   {3, 8, false},  {3, 9, true},   {3, 11, true}, {3, 50, false},
        {4, 6, true},   {4, 8, false},   {4, 65, false}, {11, 11, false}, {11, 30, true}, {23, 6, false},
        {23, 65, true}, {34, 50, true},  {35, 7, true},  {2, 65, true},
    };
    const uint8_t byte = 1;
    for (const auto& c : cases) {
        sProtocolBuffer typed = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, c.protocolType);
        cDataParser parser(db, typed, {c.entityType, 3, 16}, &byte, 1);
        const bool ok = parser.ReadAllFields();
        const std::wstring text = parser.GetFields().empty() ? L"" : parser.GetFields()[0].valueText;
        EXPECT_EQ(ok, c.accepted) << c.protocolType << " / " << c.entityType;
        EXPECT_EQ(text, c.accepted ? L"1" : L"") << c.protocolType << " / " << c.entityType;
    }
}

TEST_F(DataParser, SecondReadAddsNothing)
{
    const std::vector<uint8_t> payload = {1};
    cDataParser parser(db, message, {50, 3, 16}, payload.data(), 1);
    ASSERT_TRUE(parser.ReadAllFields());
    ASSERT_TRUE(parser.ReadAllFields());
    EXPECT_EQ(parser.GetFields().size(), 1u);
}

TEST_F(DataParser, HoldsTheMessageWhileItLives)
{
    sProtocolBuffer local = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x05}, 23);
    sSharedBuffer* buffer = local.GetBuffer();
    cDataParser parser(db, local, {50, 3, 16}, local.GetData() + 10, 1);
    local = sProtocolBuffer();
    EXPECT_EQ(buffer->GetRefCount(), 1u);
    ASSERT_TRUE(parser.ReadAllFields());
    EXPECT_EQ(parser.GetFields()[0].valueText, L"1");
}

// An unsigned enumeration with bit 31 set counts 2^31 items, more than any payload holds; read as signed it
// would count none and the walk would end early with success.
TEST_F(DataParser, AnUnsignedEnumerationWithBit31SetCountsAsLargeNotNegative)
{
    auto [ok, fields] = Parse(47, {0, 0, 0, 0x80, 7, 8});
    EXPECT_FALSE(ok);
    ASSERT_GE(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, 0x80000000u);
    EXPECT_EQ(fields.size(), 3u) << "the items the payload holds, then the walk ran out";
}

TEST_F(DataParser, APositionPastThePayloadsEndIsClampedToIt)
{
    auto [ok, fields] = Parse(48, {1, 0x34, 0x12, 9});
    EXPECT_FALSE(ok) << "the pad to bit 32 reached the end the jump had measured";
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1].start, 8u);
    EXPECT_EQ(fields[1].value, 0x1234u);
}

} // namespace
} // namespace geobridge
