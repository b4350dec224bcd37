// The protocol database: the five tables in memory, the indexes and modifier caches derived from them, the
// cache of navigation trees, and the status-log sink that receives every loading and checking message.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kelo_win32_types.h>

#include "db_rows.h"

namespace geobridge {

constexpr uint32_t kStatusWarning = 1;
constexpr uint32_t kStatusError = 2;

// Message sink of loading and checking. Messages begin with "DB [" and the table name.
class cDB2StatusLog {
public:
    virtual ~cDB2StatusLog() = default;
    virtual void Log(const std::wstring& text, uint32_t level) = 0;
    virtual void Log(const wchar_t* text, uint32_t level) = 0;
};

// The process-wide sink: formats each message and discards it.
class cDB2TraceLog : public cDB2StatusLog {
public:
    void Log(const std::wstring& text, uint32_t level) override;
    void Log(const wchar_t* text, uint32_t level) override;
    static cDB2TraceLog& Instance();
};

struct sFieldValueSlot {
    bool known = false;
    int64_t value = 0;
};
// The fields whose values a layout refers to, in ascending id: a few per entity, so a flat list that a walk
// copies without allocating per entry.
using FieldValueMap = std::vector<std::pair<uint32_t, sFieldValueSlot>>;
// The slot of `fieldId`, or none.
sFieldValueSlot* FindFieldSlot(FieldValueMap& values, uint32_t fieldId);
// Lists `fieldId` (once, in order).
void AddFieldSlot(FieldValueMap& values, uint32_t fieldId);

// One fragment of a navigation tree; rows are those of the database's tables.
struct sDB2NavNode {
    const sDB2Fragment* fragment = nullptr;
    const sDB2Field* field = nullptr;        // field fragments only
    const sDB2NavNode* next = nullptr;       // next fragment of the same struct
    const sDB2NavNode* firstChild = nullptr; // nested-struct fragments only
};

class cCoreDatabase;
class cDB2TextFile;

// An entity's struct unfolded into linked nodes, with the fields whose values the layout needs.
class cDB2NavTree {
public:
    explicit cDB2NavTree(const cCoreDatabase& database) : database_(database) {}
    virtual ~cDB2NavTree() = default;

    bool BuildForEntity(const EntityKey& key);

    const sDB2ProtocolEntity& GetEntity() const { return entity_; }
    const sDB2NavNode* GetFirstNode() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
    size_t GetNodeCount() const { return nodes_.size(); }
    // Some fragment repeats (an array of fields or structs).
    bool HasArrays() const { return hasArrays_; }
    // The most struct fragments any field of the tree lies in (0: its fields are the entity's own).
    uint32_t GetStructDepth() const { return structDepth_; }
    const FieldValueMap& GetReferencedFields() const { return referencedFields_; }
    // The field row when a walk of every fragment visits exactly one field (the single-string rule asks);
    // resolved once when the database builds the tree.
    const sDB2Field* GetSoleField() const { return soleField_; }
    void SetSoleField(const sDB2Field* field) { soleField_ = field; }

private:
    bool BuildFragments(std::map<std::pair<uint32_t, uint32_t>, sDB2Fragment>::const_iterator first,
                        sDB2NavNode* parent, uint32_t depth);
    bool AddModifierFields(const sDB2Fragment& fragment);

    sDB2ProtocolEntity entity_;
    const cCoreDatabase& database_;
    std::deque<sDB2NavNode> nodes_; // stable addresses
    FieldValueMap referencedFields_;
    const sDB2Field* soleField_ = nullptr;
    bool hasArrays_ = false;
    uint32_t structDepth_ = 0;
};

class cCoreDatabase {
public:
    using FragmentKey = std::pair<uint32_t, uint32_t>; // struct id, order
    using EntityTable = std::map<EntityKey, sDB2ProtocolEntity>;
    using StructTable = std::map<FragmentKey, sDB2Fragment>;
    using FieldTable = std::map<uint32_t, sDB2Field>;
    using EnumTable = std::map<uint32_t, sDB2Enum>;
    using EnumEntryTable = std::map<std::pair<uint32_t, int32_t>, sDB2EnumEntry>;

    struct sEnumIndexEntry {
        uint32_t enumId = 0;
        std::map<int32_t, std::wstring> entries;
    };
    struct sNoCaseLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };

    static constexpr uint16_t kFieldResourceId = 130;
    static constexpr uint16_t kStructResourceId = 131;
    static constexpr uint16_t kEntityResourceId = 132;
    static constexpr uint16_t kEnumResourceId = 133;
    static constexpr uint16_t kEnumEntryResourceId = 134;
    static constexpr uint32_t kMaxStructDepth = 32;

    cCoreDatabase();
    // Sends loading and checking messages to `statusLog` (which must outlive the database) instead.
    explicit cCoreDatabase(cDB2StatusLog& statusLog);
    virtual ~cCoreDatabase();
    cCoreDatabase(const cCoreDatabase&) = delete;
    cCoreDatabase& operator=(const cCoreDatabase&) = delete;

    void SetStatusLog(cDB2StatusLog& statusLog) { statusLog_ = &statusLog; }

    // Loads the five tables from resources 130..134 of `resourceType` in `module`; true only when every
    // row loaded and every check passed. A partial load leaves a usable database.
    virtual bool LoadFromResources(HMODULE module, const wchar_t* resourceType);
    // The same from "Field.txt", "Struct.txt", "Entity.txt", "Enum.txt" and "EnumEntry.txt" of `folder`.
    virtual bool LoadFromFolder(const std::wstring& folder);
    virtual void Unload();

    static std::wstring ResolveFolder(const std::wstring& folder);

    bool FindEntity(const EntityKey& key, sDB2ProtocolEntity& entity) const;
    // The entry's name, or the value as "%d" (as "0x%X" of its 32 bits with `hex`).
    std::wstring MapEnumValue(uint32_t enumId, int32_t value, bool hex) const;
    // The entity's navigation tree, built on first use and cached until unload; none when it cannot be built.
    const cDB2NavTree* GetNavTree(const EntityKey& key);
    // The key of an entity by name, letter case ignored.
    bool FindEntityByName(const std::wstring& name, EntityKey& key) const;

    const EntityTable& GetEntityTable() const { return entities_; }
    const StructTable& GetStructTable() const { return fragments_; }
    const FieldTable& GetFieldTable() const { return fields_; }
    const EnumTable& GetEnumTable() const { return enums_; }
    const EnumEntryTable& GetEnumEntryTable() const { return enumEntries_; }
    const std::map<std::wstring, sEnumIndexEntry>& GetEnumNameIndex() const { return enumNames_; }
    const std::map<std::wstring, EntityKey, sNoCaseLess>& GetEntityNameIndex() const { return entityNames_; }
    size_t GetCachedTreeCount() const { return navTrees_.size(); }

    // Modifier caches, keyed by the fragment's (struct id, order).
    const std::map<FragmentKey, uint32_t>& GetNumberCache() const { return numberCache_; }
    const std::map<FragmentKey, sModifierOperation>& GetConditionCache() const { return conditionCache_; }
    const std::map<FragmentKey, sModifierOperation>& GetExpressionCache() const { return expressionCache_; }
    const std::map<FragmentKey, std::pair<uint32_t, uint32_t>>& GetPairCache() const { return pairCache_; }

    // Loading steps and checks (run by the loads, in this order).
    bool BuildEnumMaps();
    bool ValidateEntityStructs();
    bool BuildEntityNameMap();
    bool CacheModifierValues();

private:
    using SeenFields = std::set<uint32_t>;
    template <class Row, class Table, class KeyOf>
    bool LoadTable(const wchar_t* tableName, cDB2TextFile& file, Table& table, KeyOf keyOf);
    bool LoadTables(HMODULE module, const wchar_t* resourceType, const std::wstring* folder);
    bool ValidateStruct(uint32_t structId, SeenFields& seen, uint32_t depth);
    bool ValidateFieldFragment(uint32_t structId, uint32_t fieldId, SeenFields& seen);
    bool ValidateModifier(const sDB2Fragment& fragment, const SeenFields& seen);
    bool ValidateOperation(const sDB2Fragment& fragment, const SeenFields& seen, bool condition);
    void Send(const std::wstring& text, uint32_t level);
    bool RefuseStruct(const wchar_t* what, uint32_t structId, const std::wstring& detail);

    cDB2StatusLog* statusLog_;
    EntityTable entities_;
    std::map<std::wstring, EntityKey, sNoCaseLess> entityNames_;
    struct sKeyHash {
        size_t operator()(const EntityKey& key) const;
    };
    // Looked up on every pack and parse: hashed rather than ordered.
    std::unordered_map<EntityKey, std::unique_ptr<cDB2NavTree>, sKeyHash> navTrees_;
    // The same trees by the packed form of a three-part key (type, message id, TLV type), the form of every
    // message's key, in ascending order: a few integers compared instead of a key vector hashed and compared.
    std::vector<std::pair<uint64_t, const cDB2NavTree*>> packedTrees_;
    StructTable fragments_;
    FieldTable fields_;
    EnumTable enums_;
    EnumEntryTable enumEntries_;
    std::map<std::wstring, sEnumIndexEntry> enumNames_;
    std::map<FragmentKey, sModifierOperation> conditionCache_;
    std::map<FragmentKey, sModifierOperation> expressionCache_;
    std::map<FragmentKey, uint32_t> numberCache_;
    std::map<FragmentKey, std::pair<uint32_t, uint32_t>> pairCache_;
};

} // namespace geobridge
