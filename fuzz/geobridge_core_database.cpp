// Fuzzes the table text reader, the row parsers, the cross-table checks and tree building: the input, cut at
// zero bytes, gives the Enum, EnumEntry, Field, Struct and Entity texts of one database load. The first
// entities the load keeps are then walked, packed from the values their walk lists and parsed back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kelo_win32_resource.h>

#include "core_database.h"
#include "data_parser.h"
#include "entity_nav.h"
#include "service_message.h"
#include "text_file.h"

using namespace geobridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HMODULE module = kelo::win32::RegisterModule(L"FuzzTables.dll");
    const uint16_t ids[] = {cCoreDatabase::kEnumResourceId, cCoreDatabase::kEnumEntryResourceId,
                            cCoreDatabase::kFieldResourceId, cCoreDatabase::kStructResourceId,
                            cCoreDatabase::kEntityResourceId};
    size_t start = 0;
    for (uint16_t id : ids) {
        size_t end = start;
        while (end < size && data[end] != 0) {
            ++end;
        }
        // Empty parts still register (as empty resources), so every table comes from this input.
        kelo::win32::AddResource(module, L"HCPDB", id, data + (start < size ? start : size), static_cast<DWORD>(end - start));
        start = end < size ? end + 1 : size;
    }

    // The reader alone, over the whole input as one text.
    kelo::win32::AddResource(module, L"RAW", 1, data, static_cast<DWORD>(size));
    cDB2TextFile whole(module, L"RAW", 1);
    std::wstring line;
    while (whole.ReadLine(line)) {
        sDB2Field field;
        sDB2Fragment fragment;
        sDB2ProtocolEntity entity;
        sDB2Enum enumRow;
        sDB2EnumEntry entry;
        field.FromString(line);
        fragment.FromString(line);
        entity.FromString(line);
        enumRow.FromString(line);
        entry.FromString(line);
    }

    cCoreDatabase database;
    database.LoadFromResources(module, L"HCPDB");
    std::vector<EntityKey> keys;
    for (const auto& [key, row] : database.GetEntityTable()) {
        keys.push_back(key);
    }
    size_t packed = 0;
    for (const auto& key : keys) {
        cProtocolEntityFieldEnumerator enumerator(database, key);
        if (!enumerator.WalkOwnEntity() || packed >= 8) {
            continue;
        }
        std::wstring text;
        for (uint32_t id : enumerator.GetFieldIds()) {
            const auto field = database.GetFieldTable().find(id);
            const uint32_t type = field != database.GetFieldTable().end() ? field->second.typeOrEnum : 0;
            const bool isText = field != database.GetFieldTable().end() && field->second.kind == kKindPlain &&
                                ((type >= kTypeFixedAnsi && type <= kTypeUtf16) || type == kTypeFixedUtf8 ||
                                 type == kTypeUtf8);
            text += (text.empty() ? L"" : L" ") + std::wstring(isText ? L"A" : L"1");
        }
        sTlvInput input;
        input.key = key;
        input.isText = true;
        input.text = text;
        sProtocolBuffer message = PackServiceMessage(database, {input});
        ++packed;
        if (!message.IsValid()) {
            continue;
        }
        for (const auto& record : ParseServiceMessage(message)) {
            cDataParser parser(database, message, record.key, record.data, record.length);
            parser.ReadAllFields();
        }
    }
    return 0;
}
