// Loading the five tables from resources or a folder, line by line with the loader's messages.
#include "core_database.h"

#include <cwchar>

#include <kelo_win32.h>

#include "text_file.h"
#include "text_utils.h"

namespace geobridge {

// Fills the database tables from module resources or from a folder's text files, and reports
// problems to a status log. Both public loads end in LoadTables, which drops the old contents,
// opens each text in turn and passes it to LoadTable, with index-building and checking steps run
// in between. A failure is folded into the final result instead of stopping the load, so rows that
// parsed stay available. The default log is one shared object that throws its messages away, and a
// caller can supply another.
void cDB2TraceLog::Log(const std::wstring& text, uint32_t level)
{
    if (!text.empty()) {
        Log(text.c_str(), level);
    }
}

void cDB2TraceLog::Log(const wchar_t* text, uint32_t level)
{
    if (text == nullptr || *text == 0) {
        return;
    }
    // Formatted as the trace would show it, then discarded: the library keeps no loader trace.
    std::wstring line = L"[0x";
    const wchar_t digits[] = L"0123456789ABCDEF";
    // Two digits show the low 8 bits of the level, so level 2 starts the line with "[0x02] ".
    line += digits[(level >> 4) & 0xF];
    line += digits[level & 0xF];
    line += L"] ";
    line += text;
    line += L"\n";
}

cDB2TraceLog& cDB2TraceLog::Instance()
{
    // Built on the first call, and thread-safe under the language rules for local statics.
    static cDB2TraceLog instance;
    return instance;
}

bool cCoreDatabase::sNoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    // Compares folded characters and, when one name is a prefix of the other, puts the shorter
    // first. Names equal after folding are a single key in the map.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = FoldCase(a[i]);
        const wchar_t y = FoldCase(b[i]);
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

cCoreDatabase::cCoreDatabase() : statusLog_(&cDB2TraceLog::Instance()) {}

cCoreDatabase::cCoreDatabase(cDB2StatusLog& statusLog) : statusLog_(&statusLog) {}

cCoreDatabase::~cCoreDatabase()
{
    // No override in a derived class runs here, since that part of the object is already
    // destroyed.
    cCoreDatabase::Unload();
}

void cCoreDatabase::Send(const std::wstring& text, uint32_t level)
{
    statusLog_->Log(text, level);
}

void cCoreDatabase::Unload()
{
    // These entries are raw pointers to trees that navTrees_ owns, so they go before their owner.
    packedTrees_.clear();
    navTrees_.clear(); // trees refer to table rows: they go first
    fields_.clear();
    fragments_.clear();
    entities_.clear();
    enums_.clear();
    enumEntries_.clear();
    conditionCache_.clear();
    expressionCache_.clear();
    numberCache_.clear();
    pairCache_.clear();
}

std::wstring cCoreDatabase::ResolveFolder(const std::wstring& folder)
{
    if (folder.empty()) {
        return L".";
    }
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test alone, hence the
    // separate comparison. A path to a plain file also falls back to the current directory.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return L".";
    }
    return folder;
}

template <class Row, class Table, class KeyOf>
bool cCoreDatabase::LoadTable(const wchar_t* tableName, cDB2TextFile& file, Table& table, KeyOf keyOf)
{
    if (!file.IsReady()) {
        return false;
    }
    bool result = true;
    uint32_t lineNumber = 0;
    std::wstring line;
    while (file.IsReady() && file.ReadLine(line)) {
        Row row;
        if (row.FromString(line)) {
            // The key is a copy, so it stays valid when the row is moved into the table.
            auto key = keyOf(row);
            auto it = table.find(key);
            if (it == table.end()) {
                table.emplace(std::move(key), std::move(row));
            } else {
                // A duplicate is only a warning: the result stays true and the later row replaces
                // the earlier one.
                Send(L"DB [" + std::wstring(tableName) + L"] Duplicate key, line " + std::to_wstring(lineNumber) + L" (" +
                         line + L")",
                     kStatusWarning);
                it->second = std::move(row);
            }
        } else if (!line.empty()) {
            Send(L"DB [" + std::wstring(tableName) + L"] Parsing error, line " + std::to_wstring(lineNumber) + L" (" +
                     line + L")",
                 kStatusError);
            result = false;
        }
        // Counting starts at 0 and includes empty lines, which are skipped without a message.
        ++lineNumber;
    }
    return result;
}

bool cCoreDatabase::LoadTables(HMODULE module, const wchar_t* resourceType, const std::wstring* folder)
{
    // One table's text from its resource or from its file in the folder; none for a file without a name.
    auto open = [&](const wchar_t* tableName, const wchar_t* fileName, uint16_t id) -> std::unique_ptr<cDB2TextFile> {
        if (folder == nullptr) {
            return std::make_unique<cDB2TextFile>(module, resourceType, id);
        }
        if (folder->empty() || fileName[0] == 0) {
            Send(L"DB [" + std::wstring(tableName) + L"] Invalid file name", kStatusError);
            return nullptr;
        }
        return std::make_unique<cDB2TextFile>(*folder + L"\\" + fileName);
    };
    bool ok = true;
    // Rows of two loads never mix, but a load that fails does not bring the previous contents
    // back.
    Unload();

    auto enumFile = open(L"Enum", L"Enum.txt", kEnumResourceId);
    // The && skips LoadTable when there is no file, while &= lets the following tables load after
    // a failure.
    ok &= enumFile && LoadTable<sDB2Enum>(L"Enum", *enumFile, enums_, [](const sDB2Enum& r) { return r.id; });
    auto entryFile = open(L"Enum Entry", L"EnumEntry.txt", kEnumEntryResourceId);
    ok &= entryFile && LoadTable<sDB2EnumEntry>(L"Enum Entry", *entryFile, enumEntries_,
                                                [](const sDB2EnumEntry& r) { return std::make_pair(r.enumId, r.value); });
    // Runs once both enum tables are in. The entity steps below likewise wait for the field,
    // struct and entity tables.
    ok &= BuildEnumMaps();

    auto fieldFile = open(L"Field", L"Field.txt", kFieldResourceId);
    ok &= fieldFile && LoadTable<sDB2Field>(L"Field", *fieldFile, fields_, [](const sDB2Field& r) { return r.id; });
    auto structFile = open(L"Struct", L"Struct.txt", kStructResourceId);
    ok &= structFile && LoadTable<sDB2Fragment>(L"Struct", *structFile, fragments_, [](const sDB2Fragment& r) {
              return std::make_pair(r.structId, r.order);
          });
    auto entityFile = open(L"Entity", L"Entity.txt", kEntityResourceId);
    ok &= entityFile && LoadTable<sDB2ProtocolEntity>(L"Entity", *entityFile, entities_,
                                                      [](const sDB2ProtocolEntity& r) { return r.key; });
    ok &= ValidateEntityStructs();
    ok &= BuildEntityNameMap();

    ok &= CacheModifierValues();
    return ok;
}

bool cCoreDatabase::LoadFromResources(HMODULE module, const wchar_t* resourceType)
{
    return LoadTables(module, resourceType, nullptr);
}

bool cCoreDatabase::LoadFromFolder(const std::wstring& folder)
{
    const std::wstring resolved = ResolveFolder(folder);
    return LoadTables(nullptr, nullptr, &resolved);
}

std::wstring cCoreDatabase::MapEnumValue(uint32_t enumId, int32_t value, bool hex) const
{
    auto it = enumEntries_.find({enumId, value});
    if (it != enumEntries_.end()) {
        return it->second.name;
    }
    if (hex) {
        return HexText(static_cast<uint32_t>(value), 1);
    }
    // Negating as unsigned keeps the lowest value defined: -2147483648 becomes 2147483648 plus a
    // sign flag. An unlisted -5 gives magnitude 5 here, or the bits 0xFFFFFFFB with hex.
    return DecimalText(value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value), value < 0);
}

} // namespace geobridge
