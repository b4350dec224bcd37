// Strict number conversions, tokenizers and the program folder.
#include <gtest/gtest.h>

#include <kelo_win32_shell.h>

#include "text_utils.h"

namespace geobridge {
namespace {

// Runs the text helpers over small tables of inputs and expected results. The conversion tests
// check both the returned flag and the output value, which a refused text must leave as it was.
// The splitting tests compare whole token lists and check what happens to values already in the
// caller's list. The program folder test sets the shell folder first and then reads the path
// derived from it.
struct sLongCase {
    const wchar_t* text;
    bool ok;
    int32_t value;
};

TEST(TextToLong, AcceptsAndRefuses)
{
    // The prefix picks the base: 0x is hex, a leading 0 is octal, anything else is decimal. So
    // "010" is 8 and "08" is refused, as 8 is no octal digit. Hex may fill all 32 bits, which
    // makes 0xFFFFFFFF come out as -1, but it takes no minus. A blank ends the number, so "12 x"
    // gives 12 while "12x" fails.
    const sLongCase cases[] = {
        {L"2147483647", true, 2147483647},
        {L"2147483648", false, 0},
        {L"-2147483648", true, INT32_MIN},
        {L"-2147483649", false, 0},
        {L"0xFFFFFFFF", true, -1},
        {L"0x100000000", false, 0},
        {L"-0x1", false, 0},
        {L"+0x10", true, 16},
        {L"010", true, 8},
        {L"08", false, 0},
        {L"12 x", true, 12},
        {L"12x", false, 0},
        {L"  42", true, 42},
        {L"42\t", true, 42},
        {L"", false, 0},
        {L"abc", false, 0},
        {L"-", false, 0},
        {L"0x", false, 0},
        {L"0", true, 0},
    };
    for (const auto& c : cases) {
        // A preset that no row expects, so a write on failure shows up.
        int32_t value = 12345;
        EXPECT_EQ(TextToLong(c.text, value), c.ok) << std::wstring(c.text).size();
        EXPECT_EQ(value, c.ok ? c.value : 12345) << (c.ok ? "" : "out value written on failure");
    }
}

TEST(TextToULong, AcceptsAndRefuses)
{
    // A minus is refused, even after a blank, rather than wrapped to a large value. A blank may
    // follow the number, but a comma may not.
    const struct {
        const wchar_t* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {L"4294967295", true, UINT32_MAX}, {L"4294967296", false, 0}, {L"-1", false, 0}, {L" -1", false, 0},
        {L"0x10", true, 16},               {L"017", true, 15},        {L"1 2", true, 1}, {L"1,2", false, 0},
        {L"1", true, 1},                   {L"9x", false, 0},         {L"12 ", true, 12},
    };
    for (const auto& c : cases) {
        uint32_t value = 7;
        EXPECT_EQ(TextToULong(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 7u);
    }
}

TEST(TextToLongLong, LimitsAtSixtyFourBits)
{
    int64_t s = 0;
    EXPECT_TRUE(TextToLongLong(L"-9223372036854775808", s));
    EXPECT_EQ(s, INT64_MIN);
    EXPECT_FALSE(TextToLongLong(L"9223372036854775808", s));
    // Sixteen hex digits fill all 64 bits and read as -1, although the decimal limit is INT64_MAX.
    EXPECT_TRUE(TextToLongLong(L"0xFFFFFFFFFFFFFFFF", s));
    EXPECT_EQ(s, -1);
    uint64_t u = 0;
    EXPECT_TRUE(TextToULongLong(L"18446744073709551615", u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(TextToULongLong(L"18446744073709551616", u));
    // The sign itself is refused, whatever the value.
    EXPECT_FALSE(TextToULongLong(L"-0", u));
    // Nineteen and twenty digits: the longest a plain run of digits reads without an overflow check, and the
    // first that needs one.
    EXPECT_TRUE(TextToULongLong(L"9999999999999999999", u));
    EXPECT_EQ(u, 9999999999999999999ull);
    // Twenty digits may or may not fit: this value is below UINT64_MAX, while twenty nines are
    // above it, so the digit count alone cannot decide.
    EXPECT_TRUE(TextToULongLong(L"10000000000000000000", u));
    EXPECT_EQ(u, 10000000000000000000ull);
    EXPECT_FALSE(TextToULongLong(L"99999999999999999999", u));
}

TEST(IsHexNumber, PrefixAfterBlanksAndSign)
{
    EXPECT_TRUE(IsHexNumber(L"0x1"));
    // Only the prefix counts, after blanks and at most one sign; no digit has to follow it.
    EXPECT_TRUE(IsHexNumber(L"  -0X"));
    EXPECT_FALSE(IsHexNumber(L"x0"));
    EXPECT_FALSE(IsHexNumber(L"+-0x1"));
    EXPECT_FALSE(IsHexNumber(L""));
}

std::vector<std::wstring> Split(const wchar_t* separators, const wchar_t* text)
{
    // String views own no characters, so they are copied into strings before being returned.
    std::vector<std::wstring_view> views;
    SplitTokens(separators, text, views);
    return std::vector<std::wstring>(views.begin(), views.end());
}

TEST(SplitTokens, RunsAndEndsYieldNoTokens)
{
    EXPECT_EQ(Split(L"^", L"^50000^^x^"), (std::vector<std::wstring>{L"50000", L"x"}));
    EXPECT_EQ(Split(L"^,", L"a,b^c"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
    // Without separators the result is no token at all, not the whole text as one token.
    EXPECT_TRUE(Split(L"", L"abc").empty());
    EXPECT_TRUE(Split(L"^", L"").empty());
    // SplitTokens appends: "old" stays and "new" joins it, which makes 2.
    std::vector<std::wstring_view> kept{L"old"};
    SplitTokens(L" ", L"new", kept);
    EXPECT_EQ(kept.size(), 2u);
}

TEST(SplitCommandLine, QuotesGroupBlanks)
{
    // A quote at the start of a value groups blanks, and a closed empty pair gives an empty value.
    // Inside a word it is an ordinary character. An unclosed quote discards the whole result, so
    // "a" is lost as well.
    const struct {
        const wchar_t* text;
        std::vector<std::wstring> values;
    } cases[] = {
        {L"a \"b c\" \"\"", {L"a", L"b c", L""}},
        {L"  1   2 ", {L"1", L"2"}},
        {L"", {}},
        {L"a \"b", {}},
        {L"a \"", {}},
        {L"x\"y", {L"x\"y"}},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> values{L"before"};
        values.clear();
        SplitCommandLine(c.text, values);
        EXPECT_EQ(values, c.values) << std::wstring(c.text).size();
    }
    std::vector<std::wstring> kept{L"held"};
    SplitCommandLine(L"\"open", kept);
    EXPECT_TRUE(kept.empty()); // an unclosed quote empties what the list held before
}

TEST(GetProgramFolder, FromTheShellFolderAndNeverTheCurrentFolder)
{
    // An empty or blank shell folder must give an empty result; appending the subfolders anyway
    // would make a path relative to the current folder.
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"");
    EXPECT_EQ(GetProgramFolder(), L"");
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"   ");
    EXPECT_EQ(GetProgramFolder(), L"");
    // Blanks around the folder are trimmed, and a backslash is added only where one is missing, so
    // "D:\Apps\" below does not get a second one.
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"  C:\\Program Files (x86) ");
    EXPECT_EQ(GetProgramFolder(), L"C:\\Program Files (x86)\\Halverin\\Kelo\\");
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"D:\\Apps\\");
    EXPECT_EQ(GetProgramFolder(), L"D:\\Apps\\Halverin\\Kelo\\");
    // Clears the setting so that the last path does not carry over into other tests.
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"");
}

} // namespace
} // namespace geobridge
