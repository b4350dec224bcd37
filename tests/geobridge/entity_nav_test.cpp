// The layout walk: presence, arrays, string sizes, pads, offsets and names, seen through the parser.
#include <gtest/gtest.h>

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
    };
    t.entity = {
        "50^\"1,16\"^\"PDS/Nav/No Layout\"^-1",  "50^\"2,16\"^\"PDS/Nav/Unread Condition\"^20",
        "50^\"3,16\"^\"PDS/Nav/Empty Array\"^30", "50^\"4,16\"^\"PDS/Nav/Indexed\"^40",
        "50^\"5,16\"^\"PDS/Nav/Wide\"^50",        "50^\"6,16\"^\"PDS/Nav/Narrow Bits\"^60",
        "50^\"7,16\"^\"PDS/Nav/Pad Short\"^70",   "50^\"8,16\"^\"PDS/Nav/Pad Long\"^80",
        "50^\"9,16\"^\"PDS/Nav/Boundary\"^90",    "50^\"10,16\"^\"PDS/Nav/Offset\"^100",
        "50^\"11,16\"^\"PDS/Nav/Big Endian\"^110",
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

    test::cScratchFolder folder;
    cCoreDatabase db;
};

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
