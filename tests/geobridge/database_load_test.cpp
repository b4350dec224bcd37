// Loading the tables: the delivered set from resources and from a folder, line handling and partial loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <kelo_win32.h>

#include "core_database.h"
#include "hcpdb_resources.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::cCapturingLog;
using test::cScratchFolder;
using test::sLogged;
using test::sTables;

// The smallest set whose references all resolve: entity 48 "1,16" names struct 100, whose
// fragments 0 and 1 name fields 1 and 2, and field 2 takes its values from enumeration 10 with the
// one entry 1. Tests replace single tables of it, so a change to an id here has to be made in
// every row that refers to it.
sTables MinimalTables()
{
    sTables t;
    t.field = {"1^\"Count\"^8^0^2^0", "2^\"Kind\"^8^1^10^0"};
    t.structs = {"100^0^0^1^\"\"^-1^0^\"\"", "100^1^0^2^\"\"^-1^0^\"\""};
    t.entity = {"48^\"1,16\"^\"PDS/Test Request/Value\"^100"};
    t.enums = {"10^\"Kinds\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

TEST(DeliveredTables, LoadFromResourcesWithNoMessage)
{
    cCapturingLog log;
    cCoreDatabase db(log);
    EXPECT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_FALSE(db.GetFieldTable().empty());
    EXPECT_FALSE(db.GetStructTable().empty());
    EXPECT_FALSE(db.GetEntityTable().empty());
    EXPECT_FALSE(db.GetEnumTable().empty());
    EXPECT_FALSE(db.GetEnumEntryTable().empty());
    // The row parser accepts -1 as struct id, so an entity without a struct would load without a
    // message. This loop is what shows that the delivered set has none.
    for (const auto& [key, entity] : db.GetEntityTable()) {
        EXPECT_NE(entity.structId, -1) << entity.name.size();
    }
}

TEST(DeliveredTables, LoadFromTheirFolderTheSame)
{
    cCapturingLog log;
    cCoreDatabase fromFolder(log);
    EXPECT_TRUE(fromFolder.LoadFromFolder(test::DeliveredTableFolder()));
    EXPECT_TRUE(log.messages.empty());
    // Built without a log, so anything it reports goes to the process-wide sink; the ASSERT on the
    // return value is the check here.
    cCoreDatabase fromResources;
    ASSERT_TRUE(fromResources.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    // Row counts are compared, not contents.
    EXPECT_EQ(fromFolder.GetFieldTable().size(), fromResources.GetFieldTable().size());
    EXPECT_EQ(fromFolder.GetStructTable().size(), fromResources.GetStructTable().size());
    EXPECT_EQ(fromFolder.GetEntityTable().size(), fromResources.GetEntityTable().size());
    EXPECT_EQ(fromFolder.GetEnumEntryTable().size(), fromResources.GetEnumEntryTable().size());
}

TEST(DeliveredTables, ResourcesAreNonEmptyCrLfAscii)
{
    HMODULE module = GetLibraryModule();
    for (uint16_t id = 130; id <= 134; ++id) {
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), kHcpdbResourceType);
        ASSERT_NE(resource, nullptr) << id;
        // Win32 reports a failed SizeofResource as 0, so the next check covers both an empty
        // resource and a failed call.
        const DWORD size = SizeofResource(module, resource);
        ASSERT_GT(size, 0u) << id;
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, resource)));
        for (DWORD i = 0; i < size; ++i) {
            ASSERT_LT(bytes[i], 0x80) << id;
            // The i > 0 test comes first because i is unsigned: at i = 0, i - 1 would wrap and
            // read far outside the resource.
            if (bytes[i] == '\n') {
                ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << id << " at " << i;
            }
        }
    }
}

TEST(Loading, DuplicateKeyWarnsAndTheLaterRowWins)
{
    cScratchFolder folder;
    sTables t = MinimalTables();
    t.field = {"1^\"Count\"^8^0^2^0", "2^\"Kind\"^8^1^10^0", "", "1^\"Count\"^16^0^4^0"};
    test::WriteTables(folder, t);
    cCapturingLog log;
    cCoreDatabase db(log);
    EXPECT_TRUE(db.LoadFromFolder(folder.WidePath()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], (sLogged{L"DB [Field] Duplicate key, line 3 (1^\"Count\"^16^0^4^0)", 1}));
    EXPECT_EQ(db.GetFieldTable().at(1).bitSize, 16u);
}

// A table saved as UTF-8 with its byte-order mark (as editors do): the mark is no part of the first row,
// and the text after it is UTF-8.
TEST(Loading, ATableWithAUtf8ByteOrderMarkLoadsItsFirstRowUnderItsKey)
{
    const char* const kMark = "\xEF\xBB\xBF";
    const sTables t = MinimalTables();
    // Each entry holds the lines to write behind the mark. Only the field table differs from
    // MinimalTables(): the bytes C3 A4 are UTF-8 for U+00E4, so reading them in another encoding
    // would show in the name.
    const struct {
        const char* file;
        std::vector<std::string> lines;
    } files[] = {
        {"Field.txt", {"1^\"Z\xC3\xA4hler\"^8^0^2^0", "2^\"Kind\"^8^1^10^0"}},
        {"Struct.txt", t.structs},
        {"Entity.txt", t.entity},
        {"Enum.txt", t.enums},
        {"EnumEntry.txt", t.enumEntry},
    };
    // Each round marks one file in a fresh folder and leaves the other four plain, so a failure
    // points to one table.
    for (const auto& marked : files) {
        SCOPED_TRACE(marked.file);
        cScratchFolder folder;
        test::WriteTables(folder, t);
        // Must follow WriteTables(), whose plain version of the same file it replaces.
        folder.Write(marked.file, kMark + test::JoinLines(marked.lines));
        cCapturingLog log;
        cCoreDatabase db(log);
        EXPECT_TRUE(db.LoadFromFolder(folder.WidePath()));
        for (const sLogged& message : log.messages) {
            ADD_FAILURE() << std::string(message.text.begin(), message.text.end());
        }
        // Each key checked from here on belongs to the first row of its table, the one row the
        // mark touches. If the mark stayed on, that row's number would not begin with a digit.
        // This one is an ASSERT because at(1) below throws when the key is absent.
        ASSERT_EQ(1u, db.GetFieldTable().count(1));
        EXPECT_EQ(1u, db.GetStructTable().count({100, 0}));
        EXPECT_EQ(1u, db.GetEntityTable().count({48, 1, 16}));
        EXPECT_EQ(1u, db.GetEnumTable().count(10));
        EXPECT_EQ(1u, db.GetEnumEntryTable().count({10, 1}));
        if (std::string(marked.file) == "Field.txt") {
            EXPECT_EQ(L"Z\u00E4hler", db.GetFieldTable().at(1).name);
        }
    }
}

// A line holding one blank is a row that fails to parse (level 2) and makes the load return false,
// while an empty line is passed over. Reading goes on after the error: the row at index 2 is still
// stored.
TEST(Loading, BlankLineIsAParsingErrorEmptyLineIsSkipped)
{
    cScratchFolder folder;
    sTables t = MinimalTables();
    t.enumEntry = {"", " ", "10^1^\"One\""};
    test::WriteTables(folder, t);
    cCapturingLog log;
    cCoreDatabase db(log);
    EXPECT_FALSE(db.LoadFromFolder(folder.WidePath()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], (sLogged{L"DB [Enum Entry] Parsing error, line 1 ( )", 2}));
    EXPECT_EQ(db.GetEnumEntryTable().size(), 1u);
}

// An absent file makes the load return false without a message, and the other four tables stay
// usable. With no entry for value 1, MapEnumValue() gives the number as text instead of "One".
TEST(Loading, MissingEnumEntryFileLeavesNumbers)
{
    cScratchFolder folder;
    test::WriteTables(folder, MinimalTables());
    std::filesystem::remove(folder.Path() + "/EnumEntry.txt");
    cCapturingLog log;
    cCoreDatabase db(log);
    EXPECT_FALSE(db.LoadFromFolder(folder.WidePath()));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(db.GetEnumEntryTable().empty());
    EXPECT_EQ(db.GetFieldTable().size(), 2u);
    EXPECT_EQ(db.GetStructTable().size(), 2u);
    EXPECT_EQ(db.GetEntityTable().size(), 1u);
    EXPECT_EQ(db.MapEnumValue(10, 1, false), L"1");
}

TEST(Loading, AFolderThatDoesNotExistReadsTheCurrentDirectory)
{
    cScratchFolder folder;
    test::WriteTables(folder, MinimalTables());
    // The current directory belongs to the whole process, so it is put back straight after the
    // load and before the checks; later tests then start from the usual one.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    cCapturingLog log;
    cCoreDatabase db(log);
    const bool loaded = db.LoadFromFolder(L"/tmp/geobridge-no-such-folder");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(db.GetEntityTable().size(), 1u);
    // An empty text and the path of a file both resolve to the current directory; an existing
    // folder comes back unchanged.
    EXPECT_EQ(cCoreDatabase::ResolveFolder(L""), L".");
    EXPECT_EQ(cCoreDatabase::ResolveFolder(folder.WidePath() + L"\\Field.txt"), L".");
    EXPECT_EQ(cCoreDatabase::ResolveFolder(folder.WidePath()), folder.WidePath());
}

TEST(Loading, ReloadDeletesTheBuiltTrees)
{
    cScratchFolder folder;
    test::WriteTables(folder, MinimalTables());
    cCoreDatabase db;
    ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    // Asking for a tree builds and caches it, which the count of 1 confirms.
    ASSERT_NE(db.GetNavTree({48, 1, 16}), nullptr);
    EXPECT_EQ(db.GetCachedTreeCount(), 1u);
    // A load drops the cached trees along with the rows they were built from, so a tree pointer
    // must not be kept across it. The rows are replaced, not added to: the field count stays 2.
    ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    EXPECT_EQ(db.GetCachedTreeCount(), 0u);
    EXPECT_EQ(db.GetFieldTable().size(), 2u);
}

// A module without the table resources makes the load fail silently, as an absent file does, and
// leaves the tables empty.
TEST(Loading, MissingResourcesFailWithoutMessages)
{
    cCapturingLog log;
    cCoreDatabase db(log);
    EXPECT_FALSE(db.LoadFromResources(kelo::win32::RegisterModule(L"Empty.dll"), kHcpdbResourceType));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_TRUE(db.GetEntityTable().empty());
}

// The sink keeps nothing that could be checked, so the first part passes when the calls return, a
// null text included.
TEST(TraceLog, DiscardsEverything)
{
    cDB2TraceLog& trace = cDB2TraceLog::Instance();
    trace.Log(std::wstring(L"DB [Field] x"), 2);
    trace.Log(static_cast<const wchar_t*>(nullptr), 1);
    trace.Log(L"", 1);
    cCoreDatabase db; // starts with the process-wide sink
    // The folder does not exist, so the current directory is read instead; the load fails because
    // the tests' working directory holds no tables.
    EXPECT_FALSE(db.LoadFromFolder(L"/tmp/geobridge-no-such-folder"));
}

} // namespace
} // namespace geobridge
