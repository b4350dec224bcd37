// The field packer: bytes by type code, values by name or in walk order, and the texts it refuses.
#include <gtest/gtest.h>

#include "data_packer.h"
#include "hcpdb_resources.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::sTables;

// Entity [48, n, 16] holds field n alone; [48, 30, 16] holds fields 3 and 2.
sTables PackerTables()
{
    // A field row starts with its id, name and size in bits; the size is 0 for the strings that
    // end in a zero. The name doesn't decide the packing: field 10 is called U8, yet the byte
    // cases expect a zero-ended string from it, as from field 5.
    sTables t;
    t.field = {
        "1^\"I8\"^8^0^1^0",   "2^\"U16\"^16^0^4^0",  "3^\"U4\"^4^0^2^0",   "4^\"FA\"^32^0^9^0",  "5^\"A\"^0^0^11^0",
        "6^\"W\"^0^0^12^0",   "7^\"FU8\"^16^0^15^0", "8^\"F\"^32^0^13^0",  "9^\"D\"^64^0^14^0",  "10^\"U8\"^8^0^16^0",
        "11^\"I16\"^16^0^3^0", "12^\"I64\"^64^0^7^0", "13^\"U64\"^64^0^8^0", "14^\"E\"^16^1^10^0", "15^\"SE\"^8^2^10^0",
        "16^\"U32\"^32^0^6^0", "17^\"I32\"^32^0^5^0", "18^\"FW\"^32^0^10^0",
    };
    // Each field gets a structure of one row and an entity that points to it, all under the same
    // number, so a test reaches field n with the key [48, n, 16].
    for (int n = 1; n <= 18; ++n) {
        t.structs.push_back(std::to_string(n) + "^0^0^" + std::to_string(n) + "^\"\"^-1^0^\"\"");
        t.entity.push_back("48^\"" + std::to_string(n) + ",16\"^\"PDS/Pack/F" + std::to_string(n) + "\"^" + std::to_string(n));
    }
    t.structs.push_back("30^0^0^3^\"\"^-1^0^\"\"");
    t.structs.push_back("30^1^0^2^\"\"^-1^0^\"\"");
    t.entity.push_back("48^\"30,16\"^\"PDS/Pack/Two\"^30");
    // [48, 40, 16]: nine U32, a U4 count, then that many I8 (the count is the tenth value packed).
    t.structs.push_back("40^0^0^16^\"\"^-1^1^\"9\"");
    t.structs.push_back("40^1^0^3^\"\"^-1^0^\"\"");
    // The 2 before the last column makes this an array sized by a value packed earlier, and "3" is
    // the id of the field that supplies it, the U4 in the row above. The nine U32 have a 1 there
    // and their count written out.
    t.structs.push_back("40^2^0^1^\"\"^-1^2^\"3\"");
    t.entity.push_back("48^\"40,16\"^\"PDS/Pack/Counted\"^40");
    // [48, 41, 16]: the U4 twice; [48, 42, 16]: the same inside a struct named S.
    t.structs.push_back("41^0^0^3^\"\"^-1^0^\"\"");
    t.structs.push_back("41^1^0^3^\"\"^-1^0^\"\"");
    t.entity.push_back("48^\"41,16\"^\"PDS/Pack/Twice\"^41");
    // This row refers to structure 41 instead of a field, so its two U4 are reached under the name
    // S.
    t.structs.push_back("42^0^1^41^\"S\"^-1^0^\"\"");
    t.entity.push_back("48^\"42,16\"^\"PDS/Pack/Nested\"^42");
    t.enums = {"10^\"Any\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

// What one packing run left behind: its result, the payload bytes, and pairs of field id and
// number in the order they were packed.
struct sPacked {
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, int64_t>> recorded;
};

// The payload and the recorded values are copied out whether or not the packing succeeded, so
// tests can compare refused runs too. The copies outlive the packer. A last byte that is only
// partly filled counts in full.
sPacked PackWith(cDataPacker& packer)
{
    sPacked p;
    p.ok = packer.PackEntity();
    p.bytes.assign(packer.GetPayload(), packer.GetPayload() + packer.GetPayloadLength());
    p.recorded = packer.GetPackedValues();
    return p;
}

sPacked Pack(cCoreDatabase& db, const EntityKey& key, ValueList values)
{
    cDataPacker packer(db, key, std::move(values));
    return PackWith(packer);
}

// The name is left empty, so these values are handed out by position in the walk over the entity's
// fields.
ValueList Values(std::initializer_list<const wchar_t*> texts)
{
    ValueList values;
    for (const wchar_t* t : texts) {
        values.push_back({t, L""});
    }
    return values;
}

// Every test writes the tables into its own scratch folder and loads them from there. The database
// must be loaded before any packing, because the packer finds the entity, its structures and its
// fields in it.
class DataPacker : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteTables(folder, PackerTables());
        ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    }
    test::cScratchFolder folder;
    cCoreDatabase db;
};

// Whole numbers are range-checked, but hex may spell a signed field's bit pattern: 0xFF is -1 for
// I8, while 0x100 is refused. U4 is the exception and keeps the low bits, 200 = 0xC8 giving 8.
// Fixed-size texts are padded with zeros and may fill the field without a terminator, but not
// exceed it; é takes two bytes in FU8, so two of them are too long. A float out of range becomes
// infinity, and an enumeration takes its number, not its entry's name.
TEST_F(DataPacker, BytesByType)
{
    const struct {
        uint32_t field;
        const wchar_t* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1, L"-1", true, {0xFF}},
        {1, L"0xFF", true, {0xFF}},
        {1, L"127", true, {0x7F}},
        {1, L"-129", false, {}},
        {1, L"0x100", false, {}},
        {2, L"65535", true, {0xFF, 0xFF}},
        {2, L"65536", false, {}},
        {2, L"-1", false, {}},
        {3, L"200", true, {0x08}},
        {4, L"ab", true, {0x61, 0x62, 0x00, 0x00}},
        {4, L"abcd", true, {0x61, 0x62, 0x63, 0x64}},
        {4, L"abcde", false, {}},
        {5, L"ab", true, {0x61, 0x62, 0x00}},
        {5, L"", true, {0x00}},
        {6, L"ab", true, {0x61, 0x00, 0x62, 0x00, 0x00, 0x00}},
        {6, L"", true, {0x00, 0x00}},
        {7, L"\u00E9", true, {0xC3, 0xA9}},
        {7, L"\u00E9\u00E9", false, {}},
        {7, L"a", true, {0x61, 0x00}},
        {8, L"1.5", true, {0x00, 0x00, 0xC0, 0x3F}},
        {8, L"abc", false, {}},
        {8, L"1.5x", false, {}},
        {8, L"1e300", true, {0x00, 0x00, 0x80, 0x7F}},
        {8, L"-1e300", true, {0x00, 0x00, 0x80, 0xFF}},
        {9, L"1 ", true, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {10, L"ab", true, {0x61, 0x62, 0x00}},
        {10, L"", true, {0x00}},
        {11, L"0xFFFF", true, {0xFF, 0xFF}},
        {11, L"-32769", false, {}},
        {12, L"-2", true, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {13, L"18446744073709551615", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {14, L"1", true, {0x01, 0x00}},
        {14, L"One", false, {}},
        {15, L"-1", true, {0xFF}},
        {16, L"4294967295", true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {17, L"-2147483648", true, {0x00, 0x00, 0x00, 0x80}},
        {17, L"", false, {}},
        {18, L"a", true, {0x61, 0x00, 0x00, 0x00}},
        {18, L"abc", false, {}},
    };
    for (const auto& c : cases) {
        const sPacked p = Pack(db, {48, c.field, 16}, Values({c.text}));
        EXPECT_EQ(p.ok, c.ok) << "field " << c.field << ", case " << (&c - cases);
        // Bytes are compared only for accepted values. `&c - cases` gives the index of the failing
        // row, which works because c is a reference into the array.
        if (c.ok) {
            EXPECT_EQ(p.bytes, c.bytes) << "field " << c.field << ", case " << (&c - cases);
        }
    }
}

// The recorded number is the value as understood, not the bits stored: 0xFF in an I8 is -1, and
// 200 in a U4 stays 200 although only 8 is packed. Texts, and numbers too large for int64_t, leave
// no record.
TEST_F(DataPacker, RecordedValues)
{
    EXPECT_EQ(Pack(db, {48, 1, 16}, Values({L"0xFF"})).recorded, (std::vector<std::pair<uint32_t, int64_t>>{{1, -1}}));
    EXPECT_EQ(Pack(db, {48, 3, 16}, Values({L"200"})).recorded, (std::vector<std::pair<uint32_t, int64_t>>{{3, 200}}));
    EXPECT_TRUE(Pack(db, {48, 13, 16}, Values({L"18446744073709551615"})).recorded.empty());
    EXPECT_TRUE(Pack(db, {48, 4, 16}, Values({L"ab"})).recorded.empty());
}

// A surplus unnamed value is ignored, but a missing one or an unknown entity fails. The U4 takes
// the low half of the first byte and the U16 follows without alignment: 1 | 2 << 4 = 0x21, and the
// 20 bits make three bytes.
TEST_F(DataPacker, ValueCounts)
{
    const sPacked three = Pack(db, {48, 30, 16}, Values({L"1", L"2", L"3"}));
    EXPECT_TRUE(three.ok);
    EXPECT_EQ(three.bytes, (std::vector<uint8_t>{0x21, 0x00, 0x00}));
    EXPECT_FALSE(Pack(db, {48, 30, 16}, Values({L"1"})).ok);
    EXPECT_FALSE(Pack(db, {48, 99, 16}, Values({L"1"})).ok);
}

// Hands the raw text to the packer's own constructor, where Pack passes a list that is already
// split.
sPacked PackText(cCoreDatabase& db, const EntityKey& key, const std::wstring& text)
{
    cDataPacker packer(db, key, text);
    return PackWith(packer);
}

TEST_F(DataPacker, ValueTextPacksAsItsValueList)
{
    // The unclosed quote is tried on an entity that needs a single value. The leading 1 would be
    // enough for it, so the refusal shows that the whole text was dropped.
    const struct {
        EntityKey key;
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {{48, 30, 16}, L"1 2", true},
        {{48, 30, 16}, L"  1   \"2\" ", true},
        {{48, 30, 16}, L"1", false},
        {{48, 3, 16}, L"1 \"2", false}, // an unclosed quote gives no values at all
        {{48, 30, 16}, L"", false},
        {{48, 30, 16}, L"   ", false},
        {{48, 5, 16}, L"\"two words\"", true},
        {{48, 40, 16}, L"1 2 3 4 5 6 7 8 9 2 -1 -2", true},
    };
    for (const auto& c : cases) {
        const sPacked fromText = PackText(db, c.key, c.text);
        const sPacked fromList = Pack(db, c.key, ParseValueList(c.text));
        // Both results are checked against the expected one, so two packers that go wrong in the
        // same way don't pass as agreement.
        EXPECT_EQ(fromText.ok, c.ok) << (&c - cases);
        EXPECT_EQ(fromList.ok, c.ok) << (&c - cases);
        EXPECT_EQ(fromText.bytes, fromList.bytes) << (&c - cases);
        EXPECT_EQ(fromText.recorded, fromList.recorded) << (&c - cases);
    }
}

// More numbers than the packer keeps in itself: all are listed in order, and a count packed after the
// first eight still sizes its array.
TEST_F(DataPacker, ManyRecordedValuesAndALateCount)
{
    const sPacked p = PackText(db, {48, 40, 16}, L"1 2 3 4 5 6 7 8 9 2 -1 -2");
    ASSERT_TRUE(p.ok);
    std::vector<std::pair<uint32_t, int64_t>> expected;
    for (int64_t v = 1; v <= 9; ++v) {
        expected.emplace_back(16, v);
    }
    // After the nine U32 come the count (field 3, value 2) and the two I8 it asks for.
    expected.insert(expected.end(), {{3, 2}, {1, -1}, {1, -2}});
    EXPECT_EQ(p.recorded, expected);
    // The nine U32 take 36 bytes; the count's 4 bits and the array's 16 make 20 more, which need
    // three. The count is the low half of byte 36, and the high half already belongs to the first
    // I8.
    ASSERT_EQ(p.bytes.size(), 9u * 4 + 1 + 2);
    EXPECT_EQ(p.bytes[36] & 0x0F, 2);
    EXPECT_FALSE(PackText(db, {48, 40, 16}, L"1 2 3 4 5 6 7 8 9 3 -1 -2").ok); // the count asks for a third
}

// An unnamed value takes the name of the occurrence it fills: a later occurrence of that name (a row's own
// name, or one built under a struct) takes the same value.
TEST_F(DataPacker, ALaterOccurrenceOfANameTakesItsValue)
{
    for (const EntityKey& key : {EntityKey{48, 41, 16}, EntityKey{48, 42, 16}}) {
        // There is one value for two U4, so the second can only be filled through the name the
        // first one gave it. Both halves of the byte are then 5, and each occurrence is recorded.
        const sPacked p = PackText(db, key, L"5");
        EXPECT_TRUE(p.ok) << key[1];
        EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x55})) << key[1];
        EXPECT_EQ(p.recorded, (std::vector<std::pair<uint32_t, int64_t>>{{3, 5}, {3, 5}})) << key[1];
    }
}

// A list longer than a few values is looked up through an index: it finds what a scan finds, the first value
// of a name given plainly or after the entity's name, and the names unnamed values took in the walk.
TEST_F(DataPacker, ALongValueListFindsWhatAShortOneFinds)
{
    // Sixteen values with names no field has go in front, so even a single value in the tail makes
    // the list 17 long.
    const auto withFillers = [](ValueList tail) {
        ValueList values;
        for (int i = 0; i < 16; ++i) {
            values.push_back({L"1", L"X" + std::to_wstring(i)});
        }
        values.insert(values.end(), tail.begin(), tail.end());
        return values;
    };
    // Seventeen unnamed values, 5 to 21. The second U4 must repeat 5 by name and not take 6, the
    // next in line.
    ValueList unnamed;
    for (int i = 5; i < 22; ++i) {
        unnamed.push_back({std::to_wstring(i), L""});
    }
    // With both spellings of a name present, the one listed first wins, giving 0x77 or 0x99 by
    // order alone. The last case puts another entity's name in front, which matches nothing; its
    // empty byte list stands for a refusal.
    const struct {
        EntityKey key;
        ValueList values;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {{48, 41, 16}, unnamed, {0x55}},
        {{48, 41, 16}, withFillers({{L"7", L"PDS/Pack/Twice.U4"}, {L"9", L"U4"}}), {0x77}},
        {{48, 41, 16}, withFillers({{L"9", L"U4"}, {L"7", L"PDS/Pack/Twice.U4"}}), {0x99}},
        {{48, 42, 16}, withFillers({{L"3", L"PDS/Pack/Nested.S.U4"}}), {0x33}},
        {{48, 42, 16}, withFillers({{L"3", L"PDS/Pack/Twice.S.U4"}}), {}},
    };
    for (const auto& c : cases) {
        ASSERT_GT(c.values.size(), 16u);
        const sPacked p = Pack(db, c.key, c.values);
        EXPECT_EQ(p.ok, !c.bytes.empty()) << (&c - cases);
        if (p.ok) {
            EXPECT_EQ(p.bytes, c.bytes) << (&c - cases);
        }
    }
}

// This runs on the tables built into the library as resources, not on the fixture's. 7 is accepted
// and packs to the same byte as 1, while 256 is refused. Names match by exact case, with or
// without the entity's name in front. An unnamed value beside one named "Other" is refused, though
// the unnamed 1 alone would do.
TEST(DataPackerDelivered, NmeaIndicatorAndNames)
{
    cCoreDatabase db;
    ASSERT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    const EntityKey key{48, 1, 16};
    const struct {
        ValueList values;
        bool ok;
    } cases[] = {
        {Values({L"1"}), true},
        {Values({L"7"}), true},
        {Values({L"256"}), false},
        {Values({L""}), false},
        {{{L"1", L"Report NMEA Sentences"}}, true},
        {{{L"1", L"PDS/Set Event Report Request/NMEA Indicator.Report NMEA Sentences"}}, true},
        {{{L"1", L"report nmea sentences"}}, false},
        {{{L"1", L""}, {L"1", L"Other"}}, false},
    };
    for (const auto& c : cases) {
        const sPacked p = Pack(db, key, c.values);
        EXPECT_EQ(p.ok, c.ok) << (&c - cases);
        if (c.ok) {
            EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x01})) << (&c - cases);
        }
    }
    cDataPacker packer(db, key, Values({L"1"}));
    ASSERT_TRUE(packer.PackEntity());
    // Packing again with the same packer starts over instead of appending: the mark is still 8
    // bits after the second run.
    ASSERT_TRUE(packer.PackEntity());
    EXPECT_EQ(packer.GetHighWaterMark(), 8u);
}

// Quotes keep words together, and an empty pair gives a value that is empty but still counts. An
// unclosed quote discards the values before it as well, so the result is the same empty list as
// for an empty text.
TEST(ParseValueList, SplitsLikeACommandLine)
{
    const ValueList values = ParseValueList(L"1 \"two words\" \"\"");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1].value, L"two words");
    EXPECT_EQ(values[2].value, L"");
    EXPECT_TRUE(ParseValueList(L"").empty());
    EXPECT_TRUE(ParseValueList(L"1 \"open").empty());
}

} // namespace
} // namespace geobridge
