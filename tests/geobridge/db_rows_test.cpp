// Row parsers of the five tables: the rows the tables give, and the rows they refuse.
#include <gtest/gtest.h>

#include "db_rows.h"

namespace geobridge {
namespace {

struct sRowCase {
    const wchar_t* line;
    bool valid;
};

// Row is named by the caller because a braced list cannot tell it. Every line gets a fresh Row, so
// nothing carries over from the line before. Failures show the length and index of the line, since
// wide text does not print on a narrow stream.
template <class Row>
void ExpectRows(const std::vector<sRowCase>& cases)
{
    for (const auto& c : cases) {
        Row row;
        EXPECT_EQ(row.FromString(c.line), c.valid) << std::wstring(c.line).size() << " chars, row " << (&c - cases.data());
    }
}

// Six columns are required: id, quoted name, bit size, kind, type or enumeration id, and hex
// display; two reserved ones may follow. The kind decides how the fifth is read: with kind 0 it is
// a type, so 17 is refused, while with kind 1 the enumeration id 50000 is fine.
TEST(FieldRow, AcceptsAndRefuses)
{
    // The permitted size depends on the type: type 3 takes 16 bits but not 17, type 10 takes 16
    // but not 24, and size 0 is accepted for types 11, 12 and 16 but not for 9 or 2.
    ExpectRows<sDB2Field>({
        {L"50002^\"Transaction ID\"^16^0^4^0", true},
        {L"50000^\"HCP Result\"^16^1^50000^0", true},
        {L"50154^\"Profile Name\"^8^0^9^0", true},
        {L"55001^\"Mask\"^32^0^6^1^-1^0", true},
        {L"50002^\"Transaction ID\"^16^0^4^0^", true},   // a caret after the sixth column
        {L"50000^^\"HCP Result\"^16^1^50000", false},    // the empty column vanishes: five columns
        {L"1^\"S\"^12^0^9^0", false},                    // fixed ANSI needs a multiple of 8
        {L"1^\"S\"^0^0^11^0", true},
        {L"1^\"S\"^0^0^12^0", true},
        {L"1^\"S\"^0^0^16^0", true},
        {L"1^\"S\"^0^0^9^0", false},
        {L"1^\"S\"^0^0^2^0", false},
        {L"1^\"E\"^33^1^7^0", false},                    // enumerations take 1 to 32 bits
        {L"1^\"E\"^32^2^7^0", true},
        {L"1^\"A,B\"^8^0^2^0", false},
        {L"1^\"\"^8^0^2^0", false},
        {L"1^ \"N\"^8^0^2^0", false},                    // a leading blank breaks the quote
        {L"1^\"N\"  ^8^0^2^0", true},                    // trailing blanks are removed
        {L"1^\"N\"^8^3^2^0", false},
        {L"1^\"N\"^8^0^17^0", false},
        {L"1^\"N\"^8^0^2^0^-2", false},
        {L"1^\"N\"^65^0^0^0", false},
        {L"1^\"N\"^16^0^3^0", true},
        {L"1^\"N\"^17^0^3^0", false},
        {L"1^\"N\"^16^0^10^0", true},
        {L"1^\"N\"^24^0^10^0", false},
    });
}

TEST(FieldRow, ColumnsAsTheCLibraryReadsThem)
{
    sDB2Field field;
    ASSERT_TRUE(field.FromString(L"55001^\"Mask\"^32^0^6^1^-1^0"));
    EXPECT_EQ(field.id, 55001u);
    EXPECT_EQ(field.name, L"Mask");
    EXPECT_EQ(field.bitSize, 32u);
    EXPECT_EQ(field.typeOrEnum, 6u);
    EXPECT_TRUE(field.hexDisplay);
    EXPECT_EQ(field.reservedInt, -1);
    EXPECT_FALSE(field.reservedFlag);
    sDB2Field wrapped;
    // Numbers are read as strtoul reads them: -1 wraps to the largest 32-bit value, and "8x" gives
    // 8 because reading stops at the first character that is no digit.
    wrapped.FromString(L"-1^\"W\"^8x^0^2^0");
    EXPECT_EQ(wrapped.id, 4294967295u);
    EXPECT_EQ(wrapped.bitSize, 8u);
}

// The eight columns are struct id, position, fragment type, value, name, offset, modifier and
// modifier text. The meaning of the value follows the type: a field id, a struct id, or a length
// for padding, which may therefore not be 0.
TEST(FragmentRow, AcceptsAndRefuses)
{
    // Modifier and text are checked together: 0 must have no text, 1 needs one, 3 may go without
    // and 4 takes anything. An offset of -1 means none, so -2 is the first value refused.
    ExpectRows<sDB2Fragment>({
        {L"50039^0^0^50152^\"\"^-1^0^\"\"", true},
        {L"50039^1^1^50040^\"Profile\"^-1^2^\"50152\"", true},
        {L"50040^3^0^50154^\"\"^-1^10^\"50153\"", true},
        {L"50098^2^0^50250^\"\"^16^5^\"50248 = 1\"", true},
        {L"50023^2^2^8^\"\"^-1^0^\"\"", true},
        {L"1^1^6^0^\"\"^-1^0^\"\"", false},      // bit order only as the initial fragment
        {L"1^0^6^0^\"\"^-1^0^\"\"", true},
        {L"1^0^0^5^\"\"^-1^0^\"x\"", false},     // modifier 0 with a text
        {L"1^0^1^5^\"\"^-1^9^\"3\"", false},     // string modifier on a struct fragment
        {L"1^0^2^0^\"\"^-1^0^\"\"", false},      // pad to length 0
        {L"1^0^0^5^\"\"^-1^3^\"\"", true},
        {L"1^0^0^5^\"\"^-1^4^\"anything\"", true},
        {L"1^0^0^5^\"\"^-1^1^\"\"", false},
        {L"1^0^0^5^\"\"^-1^11^\"\"", false},
        {L"1^0^8^5^\"\"^-1^0^\"\"", false},
        {L"1^0^0^5^\"\"^-2^0^\"\"", false},      // an offset below "none"
        {L"1^0^0^5^\"\"^-1^0", false},           // seven columns
    });
}

// The key is the entity type followed by the numbers of the quoted list. Unreadable numbers are
// skipped, so "32,x" gives {48, 32}; the row fails only when none is left, as with "x". Types 12
// and 66 are refused even with a good list. A -2 in the fifth column refuses the row, but a -9 in
// the seventh does not.
TEST(EntityRow, KeysAndColumns)
{
    const struct {
        const wchar_t* line;
        bool valid;
        EntityKey key;
    } cases[] = {
        {L"30^\"32,1\"^\"CTL/Set Instance ID Request/Instance\"^50900^-1^0", true, {30, 32, 1}},
        {L"34^\"42,1\"^\"WDS/Get Profile List Response/Profile List\"^50039^-1", true, {34, 42, 1}},
        {L"48^\"x\"^\"N\"^-1", false, {48}},
        {L"48^\"32,x\"^\"N\"^-1", true, {48, 32}},
        {L"48^\"0x20,1\"^\"N\"^-1", true, {48, 32, 1}},
        {L"48^\"-1,1\"^\"N\"^-1", true, {48, 1}},
        {L"12^\"1,1\"^\"N\"^-1", false, {12, 1, 1}},
        {L"66^\"1,1\"^\"N\"^-1", false, {66, 1, 1}},
        {L"11^\"1\"^\"N\"^-1", true, {11, 1}},
        {L"48^\"5,16,1\"^\"N\"^-1", true, {48, 5, 16, 1}},
        {L"48^\"1,2,3,4,0x80000000,6\"^\"N\"^-1", true, {48, 1, 2, 3, 4, 0x80000000u, 6}}, // past the inline numbers
        {L"48^\"1,1\"^\"N\"^-2", false, {48, 1, 1}},
        {L"48^\"1,1\"^\"\"^-1", false, {48, 1, 1}},
        {L"48^\"1,1\"^\"N\"", false, {48, 1, 1}},
        {L"48^\"1,1\"^\"N\"^-1^-2", false, {48, 1, 1}},
        {L"48^\"1,1\"^\"N\"^-1^-1^0^-9", true, {48, 1, 1}},
    };
    for (const auto& c : cases) {
        sDB2ProtocolEntity entity;
        EXPECT_EQ(entity.FromString(c.line), c.valid) << (&c - cases);
        // A refused row's key is not compared; the keys listed for such rows are there for the
        // reader only.
        if (c.valid) {
            EXPECT_EQ(entity.GetKey(), c.key) << (&c - cases);
        }
    }
}

TEST(EnumRows, QuotedReservedColumnAndEntryValues)
{
    ExpectRows<sDB2Enum>({
        {L"70000^\"USSD Data Coding Schemes\"^-1^0", true},
        {L"70000^\"U\"^\"quoted\"^0", true},
        {L"70000^\"U\"^-2^0", false},
        {L"70000^\"\"^-1^0", false},
        {L"70000^\"U\"^-1", false},
    });
    // Quoted text in the reserved column is accepted but not read as a number: "7" leaves -1, not
    // 7.
    sDB2Enum quoted;
    ASSERT_TRUE(quoted.FromString(L"70000^\"U\"^\"7\"^0"));
    EXPECT_EQ(quoted.reservedInt, -1);

    // The hex mark is set only if the column starts with 0x or 0X. With a blank in front, " 0x10"
    // still reads as 16 but is not marked. Text without a number gives -1 and the row stays valid.
    const struct {
        const wchar_t* line;
        bool valid;
        int32_t value;
        bool hex;
    } entries[] = {
        {L"50001^2^\"No Memory\"", true, 2, false},
        {L"50018^0x8001^\"CDMA\"", true, 0x8001, true},
        {L"50018^0X10^\"X\"", true, 16, true},
        {L"50018^ 0x10^\"X\"", true, 16, false},
        {L"50018^abc^\"X\"", true, -1, false},
        {L"50018^1^\"\"", false, 1, false},
        {L"50018^1^\"X\"^-2", false, 1, false},
        {L"50018^1", false, 1, false},
    };
    for (const auto& c : entries) {
        sDB2EnumEntry entry;
        EXPECT_EQ(entry.FromString(c.line), c.valid) << (&c - entries);
        if (c.valid) {
            EXPECT_EQ(entry.value, c.value) << (&c - entries);
            EXPECT_EQ(entry.hex, c.hex) << (&c - entries);
        }
    }
}

// The opening quote must be the first character and the closing one the last after trailing blanks
// are removed; a trailing tab is not removed and so breaks the text. Quotes in between are kept,
// and a single quote cannot serve as both ends.
TEST(ParseQuotedText, Rules)
{
    const struct {
        const wchar_t* column;
        bool ok;
        const wchar_t* text;
    } cases[] = {
        {L"\"abc\"", true, L"abc"}, {L"\"\"", true, L""},     {L"\"a\"b\"", true, L"a\"b"}, {L"\"a\"  ", true, L"a"},
        {L" \"a\"", false, L""},    {L"\"a", false, L""},     {L"\"", false, L""},          {L"a\"", false, L""},
        {L"\"a\"\t", false, L""},   {L"\"a^b\"", true, L"a^b"},
    };
    for (const auto& c : cases) {
        std::wstring text;
        EXPECT_EQ(ParseQuotedText(c.column, text), c.ok) << (&c - cases);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(ParseKeyList, SkipsBadTokens)
{
    std::vector<uint32_t> list{9};
    // The 9 is gone afterwards, so a list with content replaces the old one. Tokens must be
    // readable as a whole apart from trailing blanks: "5 " counts, "6x" does not. 4294967296 is
    // one too large for 32 bits, and 010 is octal, giving 8.
    ParseKeyList(L",", L"\"1,0x10,-3,x,4294967296,5 ,6x,010\"", list, true);
    EXPECT_EQ(list, (std::vector<uint32_t>{1, 16, 5, 8}));
    ParseKeyList(L",", L"", list, true);
    EXPECT_EQ(list.size(), 4u); // an empty text adds nothing and clears nothing
    // Text without quotes and with another separator. Only the last number is checked, so the test
    // leaves open whether the earlier ones stay.
    ParseKeyList(L" ", L"7", list, false);
    EXPECT_EQ(list.back(), 7u);
}

} // namespace
} // namespace geobridge
