// The layout walk: presence, arrays, string sizes, pads, offsets and names, seen through the parser.
#include <gtest/gtest.h>

#include <tuple>

#include "data_packer.h"
#include "data_parser.h"
#include "hcpdb_resources.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::sTables;

sTables NavTables()
{
    sTables t;
    t.field = {
        "1^\"Count\"^8^0^2^0", "2^\"First\"^8^0^2^0", "3^\"Last\"^8^0^2^0",  "4^\"Item\"^8^0^2^0",
        "5^\"Wide\"^16^0^10^0", "6^\"Narrow\"^8^0^9^0", "7^\"Bits\"^3^0^2^0", "8^\"Word\"^16^0^4^0",
        "9^\"Low\"^8^0^1^0",    "20^\"Flag\"^1^0^0^0",
    };
    t.structs = {
        // 20: a condition on a field that the walk never read
        "20^0^0^1^\"\"^-1^0^\"\"", "20^1^1^21^\"Group\"^-1^2^\"1\"", "20^2^0^4^\"\"^-1^5^\"2 = 0\"", "20^3^0^8^\"\"^-1^0^\"\"",
        "21^0^0^2^\"\"^-1^0^\"\"",
        // 30: an empty array placed at an offset
        "30^0^0^1^\"\"^-1^0^\"\"", "30^1^0^4^\"\"^40^2^\"1\"", "30^2^0^8^\"\"^-1^0^\"\"",
        // 40: first and last index
        "40^0^0^2^\"\"^-1^0^\"\"", "40^1^0^3^\"\"^-1^0^\"\"", "40^2^0^4^\"\"^-1^6^\"2 3\"",
        // 50: a UTF-16 string sized in characters; 60: an ANSI string sized in bits
        "50^0^0^1^\"\"^-1^0^\"\"", "50^1^0^5^\"\"^-1^10^\"1\"", "50^2^0^8^\"\"^-1^0^\"\"",
        "60^0^0^1^\"\"^-1^0^\"\"", "60^1^0^6^\"\"^-1^8^\"1\"",
        // 70, 80: pad to 40 bits after 24 and after 48 bits of fields
        "70^0^0^8^\"\"^-1^0^\"\"", "70^1^0^4^\"\"^-1^0^\"\"", "70^2^2^40^\"\"^-1^0^\"\"", "70^3^0^4^\"\"^-1^0^\"\"",
        "80^0^0^8^\"\"^-1^0^\"\"", "80^1^0^8^\"\"^-1^0^\"\"", "80^2^0^8^\"\"^-1^0^\"\"", "80^3^2^40^\"\"^-1^0^\"\"",
        "80^4^0^4^\"\"^-1^0^\"\"",
        // 90: a byte boundary inside a nested struct that starts at bit 3
        "90^0^0^7^\"\"^-1^0^\"\"", "90^1^1^91^\"\"^-1^0^\"\"", "90^2^0^4^\"\"^-1^0^\"\"",
        "91^0^0^7^\"\"^-1^0^\"\"", "91^1^0^7^\"\"^-1^0^\"\"", "91^2^5^0^\"\"^-1^0^\"\"",
        // 100: a field placed back at offset 16 after fields reaching 24; the extent stays 24
        "100^0^0^8^\"\"^-1^0^\"\"", "100^1^0^4^\"\"^-1^0^\"\"", "100^2^0^7^\"\"^16^0^\"\"", "100^3^5^0^\"\"^-1^0^\"\"",
        "100^4^0^4^\"\"^-1^0^\"\"",
        // 110: most significant bit first from here on
        "110^0^6^0^\"\"^-1^0^\"\"", "110^1^0^8^\"\"^-1^0^\"\"",
        // 120: three items, a fixed count; 130: 2 x Count items; 135: Count + First items
        "120^0^0^4^\"\"^-1^1^\"3\"", "120^1^0^8^\"\"^-1^0^\"\"",
        "130^0^0^1^\"\"^-1^0^\"\"", "130^1^0^4^\"\"^-1^7^\"1 * 2\"", "130^2^0^8^\"\"^-1^0^\"\"",
        "135^0^0^1^\"\"^-1^0^\"\"", "135^1^0^2^\"\"^-1^0^\"\"", "135^2^0^4^\"\"^-1^7^\"1 f+ 2\"",
        // 140: a pad of Count bytes; 145: a pad of Count bits
        "140^0^0^1^\"\"^-1^0^\"\"", "140^1^4^1^\"\"^-1^0^\"\"", "140^2^0^4^\"\"^-1^0^\"\"",
        "145^0^0^1^\"\"^-1^0^\"\"", "145^1^3^1^\"\"^-1^0^\"\"", "145^2^0^4^\"\"^-1^0^\"\"",
        // 150: Item present when First equals Last (a field operand)
        "150^0^0^2^\"\"^-1^0^\"\"", "150^1^0^3^\"\"^-1^0^\"\"", "150^2^0^4^\"\"^-1^5^\"2 f= 3\"",
        "150^3^0^8^\"\"^-1^0^\"\"",
        // 160: a nested chain switching to most significant bit first 3 bits into a byte; 165: on a byte
        "160^0^0^7^\"\"^-1^0^\"\"", "160^1^1^161^\"\"^-1^0^\"\"",
        "161^0^6^0^\"\"^-1^0^\"\"", "161^1^0^8^\"\"^-1^0^\"\"",
        "165^0^0^1^\"\"^-1^0^\"\"", "165^1^1^161^\"\"^-1^0^\"\"",
        // names at every level: 170 a named struct with a named field fragment; 175 an unnamed struct in a named one;
        // 180 a table of two named struct elements of two items; 185 an indexed array from -1; 190 an unnamed struct array
        "170^0^1^171^\"Outer\"^-1^0^\"\"", "171^0^0^1^\"\"^-1^0^\"\"", "171^1^0^2^\"Tag\"^-1^0^\"\"",
        "175^0^1^177^\"Outer\"^-1^0^\"\"", "177^0^1^176^\"\"^-1^0^\"\"", "176^0^0^1^\"\"^-1^0^\"\"", "176^1^0^4^\"\"^-1^1^\"2\"",
        "180^0^1^182^\"Table\"^-1^0^\"\"", "182^0^1^181^\"Row\"^-1^1^\"2\"", "181^0^0^4^\"\"^-1^1^\"2\"",
        "185^0^0^9^\"\"^-1^0^\"\"", "185^1^0^3^\"\"^-1^0^\"\"", "185^2^0^4^\"\"^-1^6^\"9 3\"",
        "190^0^1^191^\"\"^-1^1^\"1\"", "191^0^0^1^\"\"^-1^0^\"\"",
        // 220: a field after a nested chain that switched to most significant bit first
        "220^0^0^1^\"\"^-1^0^\"\"", "220^1^1^161^\"\"^-1^0^\"\"", "220^2^0^8^\"\"^-1^0^\"\"",
        // a layout of one field fragment: 200 plain, 205 at an offset, 210 named, 215 an array
        "200^0^0^2^\"\"^-1^0^\"\"", "205^0^0^2^\"\"^16^0^\"\"", "210^0^0^2^\"Tag\"^-1^0^\"\"",
        "215^0^0^4^\"\"^-1^1^\"2\"",
        // 230: Count elements whose only field is present when Count is 0; 235: Count names of First bytes each
        "230^0^0^1^\"\"^-1^0^\"\"", "230^1^1^231^\"Slot\"^-1^2^\"1\"", "231^0^0^4^\"\"^-1^5^\"1 = 0\"",
        "235^0^0^2^\"\"^-1^0^\"\"", "235^1^0^1^\"\"^-1^0^\"\"", "235^2^1^236^\"Names\"^-1^2^\"1\"",
        "236^0^0^6^\"\"^-1^9^\"2\"",
        // 240: Word bytes of eight one-bit flags, each flag two structs deep
        "240^0^0^8^\"\"^-1^0^\"\"", "240^1^1^241^\"Byte\"^-1^2^\"8\"", "241^0^1^242^\"Bit\"^-1^1^\"8\"",
        "242^0^1^243^\"\"^-1^0^\"\"", "243^0^0^20^\"\"^-1^0^\"\"",
    };
    t.entity = {
        "50^\"1,16\"^\"PDS/Nav/No Layout\"^-1",  "50^\"2,16\"^\"PDS/Nav/Unread Condition\"^20",
        "50^\"3,16\"^\"PDS/Nav/Empty Array\"^30", "50^\"4,16\"^\"PDS/Nav/Indexed\"^40",
        "50^\"5,16\"^\"PDS/Nav/Wide\"^50",        "50^\"6,16\"^\"PDS/Nav/Narrow Bits\"^60",
        "50^\"7,16\"^\"PDS/Nav/Pad Short\"^70",   "50^\"8,16\"^\"PDS/Nav/Pad Long\"^80",
        "50^\"9,16\"^\"PDS/Nav/Boundary\"^90",    "50^\"10,16\"^\"PDS/Nav/Offset\"^100",
        "50^\"11,16\"^\"PDS/Nav/Big Endian\"^110",
        "50^\"12,16\"^\"PDS/Nav/Fixed\"^120",     "50^\"13,16\"^\"PDS/Nav/Expression\"^130",
        "50^\"14,16\"^\"PDS/Nav/Expression Fields\"^135", "50^\"15,16\"^\"PDS/Nav/Pad Bytes\"^140",
        "50^\"16,16\"^\"PDS/Nav/Pad Bits\"^145", "50^\"17,16\"^\"PDS/Nav/Field Condition\"^150",
        "50^\"18,16\"^\"PDS/Nav/Unaligned Order\"^160", "50^\"19,16\"^\"PDS/Nav/Aligned Order\"^165",
        "50^\"20,16\"^\"PDS/Nav/Named Struct\"^170", "50^\"21,16\"^\"PDS/Nav/Unnamed Struct\"^175",
        "50^\"22,16\"^\"PDS/Nav/Rows\"^180",         "50^\"23,16\"^\"PDS/Nav/From Minus One\"^185",
        "50^\"24,16\"^\"PDS/Nav/Unnamed Rows\"^190",
        "50^\"29,16\"^\"PDS/Nav/Order Restored\"^220",
        "50^\"30,16\"^\"PDS/Nav/Absent Elements\"^230", "50^\"31,16\"^\"PDS/Nav/Empty Names\"^235",
        "50^\"32,16\"^\"PDS/Nav/Nested Flags\"^240",
        "50^\"25,16\"^\"PDS/Nav/Lone Field\"^200",   "50^\"26,16\"^\"PDS/Nav/Lone At Offset\"^205",
        "50^\"27,16\"^\"PDS/Nav/Lone Named\"^210",   "50^\"28,16\"^\"PDS/Nav/Lone Array\"^215",
    };
    t.enums = {"10^\"Unused\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

struct sWalk {
    bool ok = false;
    std::vector<sParsedField> fields;
};

class EntityNav : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteTables(folder, NavTables());
        ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    }

    sWalk Parse(const EntityKey& key, const std::vector<uint8_t>& payload, bool naming = true)
    {
        sProtocolBuffer message = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 23);
        cDataParser parser(db, message, key, payload.data(), static_cast<uint32_t>(payload.size()));
        sWalk walk;
        walk.ok = parser.ReadAllFields(true, naming);
        walk.fields = parser.GetFields();
        return walk;
    }

    static std::vector<std::wstring> Names(const sWalk& walk)
    {
        std::vector<std::wstring> names;
        for (const auto& f : walk.fields) {
            names.push_back(f.name);
        }
        return names;
    }

    // The packer's payload for the values, and whether it packed.
    std::pair<bool, std::vector<uint8_t>> Pack(const EntityKey& key, const std::wstring& values)
    {
        cDataPacker packer(db, key, values);
        const bool ok = packer.PackEntity();
        return {ok, std::vector<uint8_t>(packer.GetPayload(), packer.GetPayload() + packer.GetPayloadLength())};
    }

    test::cScratchFolder folder;
    cCoreDatabase db;
};

// Elements that read nothing at the payload's end are part of a normal walk: an optional field absent in
// every element, a name of length 0. The packer's output for them parses back.
TEST_F(EntityNav, ElementsReadingNothingAtTheEndOfThePayloadParse)
{
    const struct {
        const char* what;
        EntityKey key;
        std::wstring values;
        std::vector<uint8_t> payload;
        std::vector<std::wstring> names;
    } cases[] = {
        {"two elements of an absent field", {50, 30, 16}, L"2", {2}, {L"Count"}},
        {"three names of length 0", {50, 31, 16}, L"0 3", {0, 3}, {L"First", L"Count"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [packed, payload] = Pack(c.key, c.values);
        ASSERT_TRUE(packed);
        EXPECT_EQ(c.payload, payload);
        const sWalk walk = Parse(c.key, payload);
        EXPECT_TRUE(walk.ok);
        EXPECT_EQ(c.names, Names(walk));
    }
}

// "n 0 1 0 ..." for n bytes of flags.
std::wstring FlagValues(uint32_t bytes)
{
    std::wstring values = std::to_wstring(bytes);
    for (uint32_t i = 0; i < bytes * 8; ++i) {
        values += i % 3 == 0 ? L" 1" : L" 0";
    }
    return values;
}

// A walk's bound is what a valid message of the largest size can need, the same for the packer and the
// parser: one-bit flags two structs deep, from a few hundred to nearly the largest message.
TEST_F(EntityNav, TheLargestValidLayoutsPackAndParseBack)
{
    for (uint32_t bytes : {200u, 4000u, 16000u}) {
        SCOPED_TRACE(bytes);
        const auto [packed, payload] = Pack({50, 32, 16}, FlagValues(bytes));
        ASSERT_TRUE(packed);
        ASSERT_EQ(2 + bytes, payload.size());
        const sWalk walk = Parse({50, 32, 16}, payload, false);
        EXPECT_TRUE(walk.ok);
        ASSERT_EQ(1 + bytes * 8, walk.fields.size());
        EXPECT_EQ(1u, walk.fields[1].value);
        EXPECT_EQ(0u, walk.fields[2].value);
        EXPECT_EQ((bytes * 8 - 1) % 3 == 0 ? 1u : 0u, walk.fields.back().value);
    }
}

TEST_F(EntityNav, NoLayoutVisitsNothingAndUnknownKeysFail)
{
    sWalk walk = Parse({50, 1, 16}, {1, 2, 3});
    EXPECT_TRUE(walk.ok);
    EXPECT_TRUE(walk.fields.empty());
    EXPECT_FALSE(Parse({50, 99, 16}, {1}).ok);
}

TEST_F(EntityNav, ConditionOnAnUnreadFieldIsAbsent)
{
    sWalk walk = Parse({50, 2, 16}, {0x00, 0x34, 0x12});
    ASSERT_TRUE(walk.ok);
    EXPECT_EQ(Names(walk), (std::vector<std::wstring>{L"Count", L"Word"}));
    EXPECT_EQ(walk.fields[1].value, 0x1234u);
}

TEST_F(EntityNav, EmptyArrayAtAnOffsetDoesNotMoveTheCursor)
{
    sWalk walk = Parse({50, 3, 16}, {0x00, 0x34, 0x12, 0, 0, 0, 0});
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.fields.size(), 2u);
    EXPECT_EQ(walk.fields[1].start, 8u);
}

TEST_F(EntityNav, IndexedArraysNameElementsFromTheFirstIndex)
{
    sWalk walk = Parse({50, 4, 16}, {3, 3, 7});
    ASSERT_TRUE(walk.ok);
    EXPECT_EQ(Names(walk), (std::vector<std::wstring>{L"First", L"Last", L"Item[3]"}));
    EXPECT_FALSE(Parse({50, 4, 16}, {3, 2, 7}).ok);
}

TEST_F(EntityNav, StringSizes)
{
    sWalk skipped = Parse({50, 5, 16}, {0, 0x34, 0x12});
    ASSERT_TRUE(skipped.ok);
    EXPECT_EQ(Names(skipped), (std::vector<std::wstring>{L"Count", L"Word"}));
    sWalk wide = Parse({50, 5, 16}, {3, 'a', 0, 'b', 0, 'c', 0, 1, 0});
    ASSERT_TRUE(wide.ok);
    ASSERT_EQ(wide.fields.size(), 3u);
    EXPECT_EQ(wide.fields[1].field.bitSize, 48u);
    EXPECT_EQ(wide.fields[1].valueText, L"abc");
    EXPECT_FALSE(Parse({50, 6, 16}, {3, 'a'}).ok);
}

TEST_F(EntityNav, PadsMeasureAgainstTheExtent)
{
    sWalk shortPad = Parse({50, 7, 16}, {1, 2, 3, 0, 0, 9});
    ASSERT_TRUE(shortPad.ok);
    EXPECT_EQ(shortPad.fields.back().start, 40u);
    EXPECT_EQ(shortPad.fields.back().value, 9u);
    sWalk longPad = Parse({50, 8, 16}, {1, 2, 3, 4, 5, 6, 9});
    ASSERT_TRUE(longPad.ok);
    EXPECT_EQ(longPad.fields.back().start, 48u);
}

TEST_F(EntityNav, ByteBoundaryCountsFromTheChainBase)
{
    sWalk walk = Parse({50, 9, 16}, {0, 0, 0});
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.fields.size(), 4u);
    EXPECT_EQ(walk.fields[1].start, 3u);
    EXPECT_EQ(walk.fields[3].start, 11u);
}

TEST_F(EntityNav, OffsetsMoveBackButTheExtentStays)
{
    sWalk walk = Parse({50, 10, 16}, {0, 0, 0, 0, 0});
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.fields.size(), 4u);
    EXPECT_EQ(walk.fields[2].start, 16u);
    EXPECT_EQ(walk.fields[3].start, 19u); // the byte boundary saw the extent 24 and did not move
}

TEST_F(EntityNav, MostSignificantBitFirstChain)
{
    sWalk walk = Parse({50, 11, 16}, {0x12, 0x34});
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.fields.size(), 1u);
    EXPECT_EQ(walk.fields[0].value, 0x1234u);
}

// Arrays, pads, conditions and bit-order changes, each as one entity: whether the walk succeeds and the
// fields it reads with their starts and values.
struct sNavCase {
    const char* name;
    uint32_t entity;
    std::vector<uint8_t> payload;
    bool ok;
    std::vector<std::tuple<std::wstring, uint32_t, uint64_t>> fields;   // name, start bit, value
};

void PrintTo(const sNavCase& c, std::ostream* os)
{
    *os << c.name;
}

const sNavCase kNavCases[] = {
    {"FixedCountArray", 12, {1, 2, 3, 0x34, 0x12}, true,
     {{L"Item[0]", 0, 1}, {L"Item[1]", 8, 2}, {L"Item[2]", 16, 3}, {L"Word", 24, 0x1234}}},
    {"ExpressionArrayTwiceTheCount", 13, {2, 5, 6, 7, 8, 0x34, 0x12}, true,
     {{L"Count", 0, 2}, {L"Item[0]", 8, 5}, {L"Item[1]", 16, 6}, {L"Item[2]", 24, 7}, {L"Item[3]", 32, 8},
      {L"Word", 40, 0x1234}}},
    {"ExpressionArrayOfTwoFields", 14, {1, 3, 5, 6, 7, 8}, true,
     {{L"Count", 0, 1}, {L"First", 8, 3}, {L"Item[0]", 16, 5}, {L"Item[1]", 24, 6}, {L"Item[2]", 32, 7},
      {L"Item[3]", 40, 8}}},
    {"PadInBytes", 15, {3, 0, 0, 9}, true, {{L"Count", 0, 3}, {L"Item", 24, 9}}},
    {"PadInBits", 16, {16, 0, 9}, true, {{L"Count", 0, 16}, {L"Item", 16, 9}}},
    {"ConditionOnTwoFieldsHolds", 17, {5, 5, 7, 0x34, 0x12}, true,
     {{L"First", 0, 5}, {L"Last", 8, 5}, {L"Item", 16, 7}, {L"Word", 24, 0x1234}}},
    {"ConditionOnTwoFieldsFails", 17, {5, 6, 0x34, 0x12}, true,
     {{L"First", 0, 5}, {L"Last", 8, 6}, {L"Word", 16, 0x1234}}},
    {"BitOrderChangeOffAByteIsRefused", 18, {0, 0, 0}, false, {{L"Bits", 0, 0}}},
    {"BitOrderChangeOnAByte", 19, {1, 0x12, 0x34}, true, {{L"Count", 0, 1}, {L"Word", 8, 0x1234}}},
    {"NamedStructAndNamedFieldFragment", 20, {1, 2}, true, {{L"Outer.Count", 0, 1}, {L"Outer.Tag.First", 8, 2}}},
    {"UnnamedStructPassesItsPrefixOn", 21, {1, 5, 6}, true,
     {{L"Outer.Count", 0, 1}, {L"Outer.Item[0]", 8, 5}, {L"Outer.Item[1]", 16, 6}}},
    {"StructElementsOfFieldArrays", 22, {1, 2, 3, 4}, true,
     {{L"Table.Row[0].Item[0]", 0, 1}, {L"Table.Row[0].Item[1]", 8, 2}, {L"Table.Row[1].Item[0]", 16, 3},
      {L"Table.Row[1].Item[1]", 24, 4}}},
    {"IndexedArrayFromMinusOne", 23, {0xFF, 0, 7, 8}, true,
     {{L"Low", 0, 0xFF}, {L"Last", 8, 0}, {L"Item[-1]", 16, 7}, {L"Item[0]", 24, 8}}},
    {"UnnamedStructArray", 24, {9}, true, {{L"[0].Count", 0, 9}}},
    {"OuterBitOrderRestoredAfterANestedSwitch", 29, {1, 0x12, 0x34, 0x34, 0x12}, true,
     {{L"Count", 0, 1}, {L"Word", 8, 0x1234}, {L"Word", 24, 0x1234}}},
    {"LoneField", 25, {7}, true, {{L"First", 0, 7}}},
    {"LoneFieldAtAnOffset", 26, {1, 2, 3}, true, {{L"First", 16, 3}}},
    {"LoneNamedFieldFragment", 27, {7}, true, {{L"Tag.First", 0, 7}}},
    {"LoneFieldArray", 28, {5, 6}, true, {{L"Item[0]", 0, 5}, {L"Item[1]", 8, 6}}},
};

class EntityNavLayout : public EntityNav, public ::testing::WithParamInterface<sNavCase> {};

TEST_P(EntityNavLayout, WalksAsTheLayoutSays)
{
    const sNavCase& c = GetParam();
    sWalk walk = Parse({50, c.entity, 16}, c.payload);
    EXPECT_EQ(walk.ok, c.ok);
    ASSERT_EQ(walk.fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(walk.fields[i].name, std::get<0>(c.fields[i])) << i;
        EXPECT_EQ(walk.fields[i].start, std::get<1>(c.fields[i])) << i;
        EXPECT_EQ(walk.fields[i].value, std::get<2>(c.fields[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EntityNavLayout, ::testing::ValuesIn(kNavCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The enumerator lists every field a layout can hold: each condition holds, each count is 1.
TEST_F(EntityNav, EnumeratorTakesEveryConditionAsPresent)
{
    cProtocolEntityFieldEnumerator unread(db, {50, 2, 16});
    ASSERT_TRUE(unread.WalkOwnEntity());
    EXPECT_EQ(unread.GetFieldIds(), (std::vector<uint32_t>{1, 2, 4, 8}));
    cProtocolEntityFieldEnumerator fields(db, {50, 17, 16});
    ASSERT_TRUE(fields.WalkOwnEntity());
    EXPECT_EQ(fields.GetFieldIds(), (std::vector<uint32_t>{2, 3, 4, 8}));
}

TEST(EntityNavNames, ProfileListNamesQualifiedAndOff)
{
    cCoreDatabase db;
    ASSERT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    const std::vector<uint8_t> payload = {2, 0, 1, 2, 'a', 'b', 1, 2, 3, 'x', 'y', 'z'};
    sProtocolBuffer message = test::MakeMessage({0x02, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00}, 13);
    cDataParser parser(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
    ASSERT_TRUE(parser.ReadAllFields());
    std::vector<std::wstring> names;
    for (const auto& f : parser.GetFields()) {
        names.push_back(f.name);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Number Of Profiles", L"Profile[0].Profile Type", L"Profile[0].Profile Index",
                                                L"Profile[0].Profile Name Length", L"Profile[0].Profile Name",
                                                L"Profile[1].Profile Type", L"Profile[1].Profile Index",
                                                L"Profile[1].Profile Name Length", L"Profile[1].Profile Name"}));
    EXPECT_EQ(parser.GetFields()[8].valueText, L"xyz");
    EXPECT_EQ(parser.GetFields()[1].valueText, L"3GPP");
    EXPECT_EQ(parser.QualifyName(names[8]),
              L"WDS/Get Profile List Response/Profile List.Profile[1].Profile Name");
    EXPECT_EQ(parser.UnqualifyName(L"WDS/Get Profile List Response/Profile List.Profile[1].Profile Name"),
              L"Profile[1].Profile Name");
    EXPECT_EQ(parser.UnqualifyName(L"Other.Name"), L"");

    cDataParser unnamed(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
    ASSERT_TRUE(unnamed.ReadAllFields(true, false));
    for (const auto& f : unnamed.GetFields()) {
        EXPECT_TRUE(f.name.empty());
    }
}

} // namespace
} // namespace geobridge
