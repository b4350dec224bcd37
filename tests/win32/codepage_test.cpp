// The stand-in's code pages over every ANSI byte and across the ASCII and table paths, and conversions that
// do not fit leaving the caller's buffer as it was.
#include <gtest/gtest.h>

#include <string>

#include <kelo_win32.h>

namespace {

// The five bytes Windows-1252 leaves undefined come back as themselves (their C1 controls).
TEST(Win32CodePages, EveryAnsiByteRoundTrips)
{
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char byte[2] = {static_cast<char>(c), 'a'}; // after a non-ASCII byte the table path runs
        wchar_t wide[2] = {};
        ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, byte, 2, wide, 2), 2);
        EXPECT_EQ(wide[1], L'a');
        char back[2] = {};
        BOOL usedDefault = TRUE;
        ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 2, back, 2, nullptr, &usedDefault), 2);
        EXPECT_EQ(static_cast<unsigned char>(back[0]), c);
        EXPECT_FALSE(usedDefault);
    }
}

// Long text is widened a group of eight bytes at a time: each byte at each place of a group and of the tail
// after the groups gives the unit it gives alone, and its ASCII neighbours stay themselves.
TEST(Win32CodePages, EveryAnsiByteWidensAtEveryPlaceOfALongText)
{
    constexpr int kLength = 21; // two groups and a tail
    for (int c = 1; c < 256; ++c) {
        const char alone = static_cast<char>(c);
        wchar_t expected = 0;
        ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, &alone, 1, &expected, 1), 1);
        for (int place = 0; place < kLength; ++place) {
            SCOPED_TRACE(testing::Message() << "byte " << c << " at " << place);
            std::string text(kLength, 'a');
            text[static_cast<size_t>(place)] = alone;
            wchar_t wide[kLength] = {};
            ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text.data(), kLength, wide, kLength), kLength);
            for (int i = 0; i < kLength; ++i) {
                ASSERT_EQ(wide[i], i == place ? expected : L'a') << "unit " << i;
            }
        }
    }
}

TEST(Win32CodePages, UnitsWithoutAnAnsiByteTakeTheDefault)
{
    const wchar_t units[] = {0x80, 0x9F, 0x0100, 0x4E2D, 0x20AC};
    char back[5] = {};
    BOOL usedDefault = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, units, 5, back, 5, "#", &usedDefault), 5);
    EXPECT_EQ(std::string(back, 5), "####\x80");
    EXPECT_TRUE(usedDefault);
}

TEST(Win32CodePages, AConversionThatDoesNotFitWritesNothing)
{
    struct Case {
        UINT codePage;
        const char* text;
        int outLength;
    } cases[] = {{CP_ACP, "abc", 2}, {CP_UTF8, "abc", 2}, {CP_UTF8, "\xC3\xA9\xC3\xA9", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        wchar_t wide[4] = {L'x', L'x', L'x', L'x'};
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.text, -1, wide, c.outLength), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::wstring(wide, 4), L"xxxx");
        char narrow[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, L"\u00E9\u00E9\u00E9", -1, narrow, c.outLength, nullptr, nullptr), 0);
        EXPECT_EQ(std::string(narrow, 4), "xxxx");
    }
}

} // namespace
