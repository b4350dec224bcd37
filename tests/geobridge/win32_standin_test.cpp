// The Win32 stand-in as the codec uses it: handles, files, resources, code pages, shell folders, events.
#include <gtest/gtest.h>

#include <kelo/clock.h>
#include <kelo_win32.h>

#include "test_support.h"

namespace {

TEST(Win32Handles, DoubleCloseIsRefused)
{
    const size_t before = kelo::win32::OpenHandleCount();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(kelo::win32::OpenHandleCount(), before + 1);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(kelo::win32::OpenHandleCount(), before);
}

TEST(Win32Files, ReadWholeFilesThroughMappedPaths)
{
    geobridge::test::cScratchFolder folder;
    // The explicit length of 7 keeps the embedded zero and the "def" after it; without it the
    // string would end at "abc".
    folder.Write("data.bin", std::string("abc\0def", 7));
    kelo::win32::SetDriveRoot(L'Q', folder.Path());
    HANDLE file = CreateFileW(L"Q:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starts nonzero so that the later check for 0 proves GetFileSize wrote the high half.
    DWORD high = 9;
    EXPECT_EQ(GetFileSize(file, &high), 7u);
    EXPECT_EQ(high, 0u);
    char buffer[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(std::string(buffer, 7), std::string("abc\0def", 7));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(CreateFileW(L"Q:\\missing.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A directory cannot be opened this way, although its attributes can still be queried by the
    // same path.
    EXPECT_EQ(CreateFileW(L"Q:\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(L"Q:\\") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(L"Q:\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(kelo::win32::HostPath(L"Q:\\a\\b.txt"), folder.Path() + "/a/b.txt");
}

TEST(Win32Resources, FindByTypeAndId)
{
    HMODULE module = kelo::win32::RegisterModule(L"Standin.dll");
    // Module names compare without regard to case, so registering again under another spelling
    // gives the same handle.
    EXPECT_EQ(kelo::win32::RegisterModule(L"STANDIN.DLL"), module);
    EXPECT_EQ(GetModuleHandleW(L"standin.dll"), module);
    EXPECT_EQ(GetModuleHandleW(L"other.dll"), nullptr);
    static const char kData[] = "xyz";
    kelo::win32::AddResource(module, L"Blob", 5, kData, 3);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(5), L"BLOB");
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(SizeofResource(module, resource), 3u);
    // Compares addresses, not contents: the resource hands back the registered array itself, so
    // that array must outlive its use.
    EXPECT_EQ(LockResource(LoadResource(module, resource)), kData);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(6), L"BLOB"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(5), L"BLOB"), nullptr);
}

TEST(Win32CodePages, AnsiAndUtf8)
{
    const char ansi[] = "a\x80\xE9";
    wchar_t wide[8] = {};
    // A length of -1 converts the terminator too: three characters plus the zero give 4.
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, ansi, -1, wide, 8), 4);
    EXPECT_EQ(std::wstring(wide), L"a\u20AC\u00E9");
    char back[8] = {};
    // Starts TRUE so that the FALSE checked below must come from the conversion.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"a\u20AC\u00E9", -1, back, 8, nullptr, &usedDefault), 4);
    EXPECT_STREQ(back, ansi);
    EXPECT_FALSE(usedDefault);
    // With an explicit length of 1 no terminator is written, so only back[0] is meaningful.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u4E2D", 1, back, 8, nullptr, &usedDefault), 1);
    EXPECT_EQ(back[0], '?');
    EXPECT_TRUE(usedDefault);

    const char utf8[] = "\xC3\xA9\xF0\x9F\x98\x80";
    // A zero-sized output only asks for the needed length: C3 A9 gives one unit and the four-byte
    // sequence two, hence 3.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, 6, nullptr, 0), 3); // a surrogate pair for the emoji
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // Without the strict flag the same bad byte becomes one replacement character instead of
    // failing.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xFF", 1, wide, 8), 1);
    EXPECT_EQ(wide[0], L'\uFFFD');
    // This character takes two UTF-8 bytes and the buffer is declared as one.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E9", 1, back, 1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Win32Shell, ConfiguredFolders)
{
    wchar_t path[MAX_PATH];
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, L"C:\\Windows\\System32");
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::wstring(path), L"C:\\Windows\\System32");
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, L"");
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
}

} // namespace
