// Reading table texts: lines, byte-order marks, the size cap and resources.
#include <gtest/gtest.h>

#include <kelo_win32.h>

#include "test_support.h"
#include "text_file.h"

namespace geobridge {
namespace {

// Checks cDB2TextFile with both of its sources, a file path and a module resource. LinesOf writes
// bytes to a scratch file and opens it, and Lines drains the reader until ReadLine returns false,
// so a test can compare bytes in with lines out. Loads that must fail are judged by IsReady and
// GetStatus instead.
std::vector<std::wstring> Lines(cDB2TextFile& file)
{
    std::vector<std::wstring> lines;
    std::wstring line;
    while (file.ReadLine(line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::wstring> LinesOf(const std::string& bytes)
{
    // Declared before the file object, so the folder is removed only after the reader is gone.
    test::cScratchFolder folder;
    folder.Write("t.txt", bytes);
    cDB2TextFile file(folder.WidePath() + L"\\t.txt");
    EXPECT_TRUE(file.IsReady());
    return Lines(file);
}

TEST(TextFile, ReadLineRules)
{
    EXPECT_EQ(LinesOf("a\r\n\r\nb"), (std::vector<std::wstring>{L"a", L"", L"b"}));
    // Only the one CR directly before the LF belongs to the line end; the other stays in the text.
    EXPECT_EQ(LinesOf("a\r\r\n"), (std::vector<std::wstring>{L"a\r"}));
    EXPECT_EQ(LinesOf("a\n"), (std::vector<std::wstring>{L"a"}));
    EXPECT_EQ(LinesOf("a\rb"), (std::vector<std::wstring>{L"a\rb"}));
    // Each LF ends a line but starts no new one at the end of the text, hence two lines here and
    // not three.
    EXPECT_EQ(LinesOf("\n\n"), (std::vector<std::wstring>{L"", L""}));
    EXPECT_TRUE(LinesOf("").empty());
}

TEST(TextFile, ByteOrderMarks)
{
    // The literal is split because a hex escape would otherwise swallow the "a" as another digit.
    // The length of 10 keeps the embedded zero bytes.
    const std::string le("\xFF\xFE" "a\0\r\0\n\0b\0", 10);
    const std::string be("\xFE\xFF" "\0a\0\r\0\n\0b", 10);
    EXPECT_EQ(LinesOf(le), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(LinesOf(be), LinesOf(le));
    // Three bytes starting FF FE are 8-bit text in the ANSI code page.
    EXPECT_EQ(LinesOf("\xFF\xFE" "a"), (std::vector<std::wstring>{L"\u00FF\u00FE" L"a"}));
    // 8-bit text is read as Windows-1252, where 0x80 is the euro sign; Latin-1 would give U+0080.
    EXPECT_EQ(LinesOf("\x80"), (std::vector<std::wstring>{L"\u20AC"}));
    // A UTF-8 mark is dropped and the text after it is UTF-8; the mark alone is an empty text.
    EXPECT_EQ(LinesOf("\xEF\xBB\xBF" "1^\xE2\x82\xAC\r\nb"), (std::vector<std::wstring>{L"1^\u20AC", L"b"}));
    EXPECT_TRUE(LinesOf("\xEF\xBB\xBF").empty());
    EXPECT_EQ(LinesOf("\xEF\xBB"), (std::vector<std::wstring>{L"\u00EF\u00BB"}));
}

TEST(TextFile, SizeCap)
{
    test::cScratchFolder folder;
    // The cap is inclusive: exactly kMaxFileSize bytes load, and one more refuses the whole file
    // instead of cutting it.
    folder.Write("max.txt", std::string(cDB2TextFile::kMaxFileSize, 'a'));
    folder.Write("over.txt", std::string(cDB2TextFile::kMaxFileSize + 1, 'a'));
    cDB2TextFile max(folder.WidePath() + L"\\max.txt");
    EXPECT_TRUE(max.IsReady());
    EXPECT_EQ(max.GetText().size(), cDB2TextFile::kMaxFileSize);
    cDB2TextFile over(folder.WidePath() + L"\\over.txt");
    EXPECT_FALSE(over.IsReady());
    EXPECT_EQ(over.GetStatus(), ERROR_GEN_FAILURE);
    std::wstring line;
    EXPECT_FALSE(over.ReadLine(line));
}

TEST(TextFile, MissingNamesAndFiles)
{
    cDB2TextFile unnamed(L"");
    EXPECT_EQ(unnamed.GetStatus(), ERROR_FILE_NOT_FOUND);
    cDB2TextFile missing(L"/tmp/geobridge-no-such-folder\\none.txt");
    EXPECT_FALSE(missing.IsReady());
    // Only a non-zero status is required here, not a particular code.
    EXPECT_NE(missing.GetStatus(), 0u);
}

TEST(TextFile, Resources)
{
    HMODULE module = kelo::win32::RegisterModule(L"TextFileTest.dll");
    static const char kText[] = "x\r\ny\r\n";
    // Leaves out the literal's terminating zero, so the resource holds 6 bytes.
    kelo::win32::AddResource(module, L"HCPDB", 7, kText, sizeof kText - 1);
    // This resource exists but has no data, so it must fail differently from number 9, which was
    // never added.
    kelo::win32::AddResource(module, L"HCPDB", 8, kText, 0);
    // The lower-case type name finds the resource added as "HCPDB".
    cDB2TextFile file(module, L"hcpdb", 7);
    ASSERT_TRUE(file.IsReady());
    EXPECT_EQ(Lines(file), (std::vector<std::wstring>{L"x", L"y"}));
    cDB2TextFile empty(module, L"HCPDB", 8);
    EXPECT_EQ(empty.GetStatus(), ERROR_RESOURCE_DATA_NOT_FOUND);
    cDB2TextFile absent(module, L"HCPDB", 9);
    EXPECT_EQ(absent.GetStatus(), ERROR_RESOURCE_NAME_NOT_FOUND);
    cDB2TextFile wrongType(module, L"OTHER", 7);
    EXPECT_EQ(wrongType.GetStatus(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

} // namespace
} // namespace geobridge
