// Cross-table checks: each bad layout gives its messages in order; name indexes, look-ups and trees.
#include <gtest/gtest.h>

#include <functional>

#include "core_database.h"
#include "hcpdb_resources.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::cCapturingLog;
using test::cScratchFolder;
using test::sLogged;
using test::sTables;

// Fields 1-3 are counts, 4 an enumeration of enum 10, 5 a fixed UTF-8 string, 6 a fixed ANSI string.
sTables BaseTables()
{
    // The rows are caret-separated. A field row gives ID, name, size in bits, then a kind (0 for
    // plain values, 1 for an enumeration) and the type or enum ID; field 4 therefore points at
    // enum 10.
    sTables t;
    t.field = {"1^\"A\"^8^0^2^0", "2^\"B\"^8^0^2^0",  "3^\"C\"^8^0^2^0",
               "4^\"K\"^8^1^10^0", "5^\"U\"^16^0^15^0", "6^\"S\"^16^0^9^0"};
    // A struct row is struct ID, order, fragment type, value, name, offset, modifier and modifier
    // text. Struct 100 is thus field 1 alone, with no modifier. Cases may nest it, and {48, 1, 16}
    // uses it as the healthy neighbour of each bad layout.
    t.structs = {"100^0^0^1^\"\"^-1^0^\"\""};
    t.entity = {"48^\"1,16\"^\"PDS/Good/Value\"^100"};
    t.enums = {"10^\"Kinds\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

// One bad or borderline layout: `change` edits a fresh copy of the base tables, `loads` is what
// LoadFromFolder must return, and `messages` must match the log exactly, so an extra or reordered
// message fails too. The number beside each text is its level: here level 2 goes with a failed
// load, while the one level 1 message leaves the load successful.
struct sCheckCase {
    const char* name;
    std::function<void(sTables&)> change;
    bool loads;
    std::vector<sLogged> messages;
};

void Add(std::vector<std::string>& rows, std::initializer_list<const char*> more)
{
    rows.insert(rows.end(), more.begin(), more.end());
}

// Each case gets its own folder, log and database, so the messages of one layout can't mix with
// those of another and the cases may be reordered freely.
TEST(DatabaseChecks, BadLayoutsGiveTheirMessagesInOrder)
{
    const std::vector<sCheckCase> cases = {
        {"struct that contains itself",
         [](sTables& t) {
             // Fragment type 1 nests the struct named by its value, so 200 holds 200 without end.
             // Two entities use it and the messages are expected twice: the check runs for each
             // entity, not once for each struct.
             Add(t.structs, {"200^0^1^200^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Loop/One\"^200", "48^\"3,16\"^\"PDS/Loop/Two\"^200"});
         },
         false,
         {{L"DB [Struct] Max depth exceeded, possible loop, struct ID 200", 2},
          {L"DB [Struct] Invalid struct, ID 200", 2},
          {L"DB [Struct] Max depth exceeded, possible loop, struct ID 200", 2},
          {L"DB [Struct] Invalid struct, ID 200", 2}}},
        {"count after the array it counts",
         [](sTables& t) {
             // Modifier 2 names the field that counts the item. Here the item at order 0 is
             // counted by field 2, which only arrives at order 1, so its value would not be known
             // when the array is reached.
             Add(t.structs, {"201^0^1^100^\"Items\"^-1^2^\"2\"", "201^1^0^2^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Late Count/Value\"^201"});
         },
         false,
         {{L"DB [Struct] Invalid modifier specifier, struct ID 201, ID 2", 2}, {L"DB [Struct] Invalid struct, ID 201", 2}}},
        {"pad whose field comes later",
         [](sTables& t) {
             // Fragment type 3 is a pad that names a field, here field 1. That field stands at
             // order 2, behind the pad at order 1; field 2 in front does not help, because the pad
             // needs the very field it names.
             Add(t.structs, {"203^0^0^2^\"\"^-1^0^\"\"", "203^1^3^1^\"\"^-1^0^\"\"", "203^2^0^1^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Late Pad/Value\"^203"});
         },
         false,
         {{L"DB [Struct] Invalid pad, struct ID 203, field ID 1", 2}, {L"DB [Struct] Invalid struct, ID 203", 2}}},
        {"length in characters on fixed UTF-8",
         [](sTables& t) {
             // Modifier 10 is a length in characters. Field 1 does precede the string, so the
             // count itself is in order and the refusal comes from the string's type. The next
             // case changes just the modifier, to 9 for bytes, and loads without a message.
             Add(t.structs, {"204^0^0^1^\"\"^-1^0^\"\"", "204^1^0^5^\"\"^-1^10^\"1\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Utf8 Chars/Value\"^204"});
         },
         false,
         {{L"DB [Struct] Invalid string modifier, struct ID 204, ID 5", 2}, {L"DB [Struct] Invalid struct, ID 204", 2}}},
        {"length in bytes on fixed UTF-8 passes",
         [](sTables& t) {
             Add(t.structs, {"204^0^0^1^\"\"^-1^0^\"\"", "204^1^0^5^\"\"^-1^9^\"1\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Utf8 Bytes/Value\"^204"});
         },
         true,
         {}},
        {"string modifier on a number",
         [](sTables& t) {
             // Field 2 is a plain number, so a string length on it is refused even though the
             // field giving the length, field 1, comes first.
             Add(t.structs, {"211^0^0^1^\"\"^-1^0^\"\"", "211^1^0^2^\"\"^-1^8^\"1\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Number Length/Value\"^211"});
         },
         false,
         {{L"DB [Struct] Invalid string modifier, struct ID 211, ID 2", 2}, {L"DB [Struct] Invalid struct, ID 211", 2}}},
        {"enumeration whose enum is missing",
         [](sTables& t) {
             // Enum 999 has no row. This is reported but doesn't fail the load, and the entity
             // that uses the field draws no message of its own.
             Add(t.field, {"7^\"Lost\"^8^1^999^0"});
             Add(t.structs, {"205^0^0^7^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Lost Enum/Value\"^205"});
         },
         true,
         {{L"DB [Field] Invalid enumeration ID, field ID 7, enum ID 999", 1}}},
        {"entries without their enum",
         [](sTables& t) { Add(t.enumEntry, {"998^1^\"Orphan\""}); },
         false,
         {{L"DB [Enum] Missing enum ID detected 998", 2}}},
        {"two enums of one name",
         [](sTables& t) {
             // Enum 11 has its own ID and its own entry, which leaves the shared name as the sole
             // conflict with enum 10.
             Add(t.enums, {"11^\"Kinds\"^-1^0"});
             Add(t.enumEntry, {"11^1^\"Uno\""});
         },
         false,
         {{L"DB [Enum] Duplicate enum (by name) detected 'Kinds'", 2}}},
        {"entity names that differ in letter case",
         [](sTables& t) { Add(t.entity, {"48^\"2,16\"^\"pds/good/value\"^100"}); },
         false,
         {{L"DB [Entity] Duplicate protocol entity (by name) detected 'pds/good/value'", 2}}},
        {"condition on two later fields",
         [](sTables& t) {
             // The condition sits on the first fragment and compares fields 2 and 3, neither read
             // yet. Each unknown field gets its own message, with its ID before the slash and the
             // whole condition after it; the closing message for the struct comes once.
             Add(t.structs, {"206^0^0^1^\"\"^-1^5^\"2 f= 3\"", "206^1^0^2^\"\"^-1^0^\"\"", "206^2^0^3^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Late Condition/Value\"^206"});
         },
         false,
         {{L"DB [Struct] Invalid optional specifier, struct ID 206, unknown field ID 2/2 f= 3", 2},
          {L"DB [Struct] Invalid optional specifier, struct ID 206, unknown field ID 3/2 f= 3", 2},
          {L"DB [Struct] Invalid struct, ID 206", 2}}},
        {"condition that does not parse",
         [](sTables& t) {
             Add(t.structs, {"209^0^0^1^\"\"^-1^5^\"1 == 2\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Bad Condition/Value\"^209"});
         },
         false,
         {{L"DB [Struct] Invalid optional specifier, struct ID 209, 1 == 2", 2}, {L"DB [Struct] Invalid struct, ID 209", 2}}},
        {"expression that does not parse, then one on a later field",
         [](sTables& t) {
             // Two ways to fail: "x" is no expression, so the message quotes the text alone, while
             // "2 + 1" parses but needs field 2, which struct 212 does not hold, so the message
             // names that ID as well.
             Add(t.structs, {"210^0^0^1^\"\"^-1^7^\"x\"", "212^0^0^1^\"\"^-1^7^\"2 + 1\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Bad Expression/Value\"^210", "48^\"3,16\"^\"PDS/Late Expression/Value\"^212"});
         },
         false,
         {{L"DB [Struct] Invalid array specifier, struct ID 210, x", 2},
          {L"DB [Struct] Invalid struct, ID 210", 2},
          {L"DB [Struct] Invalid array specifier, struct ID 212, unknown field ID 2/2 + 1", 2},
          {L"DB [Struct] Invalid struct, ID 212", 2}}},
        {"index pair malformed, then unseen",
         [](sTables& t) {
             // Modifier 6 takes two field IDs. Struct 208 gives one and its text is quoted; struct
             // 213 gives two, but neither field comes before the array, so the pair is reported as
             // IDs.
             Add(t.structs, {"208^0^0^3^\"\"^-1^6^\"1\"", "213^0^0^3^\"\"^-1^6^\"1 2\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/One Index/Value\"^208", "48^\"3,16\"^\"PDS/Unseen Index/Value\"^213"});
         },
         false,
         {{L"DB [Struct] Invalid array specifier, struct ID 208, 1", 2},
          {L"DB [Struct] Invalid struct, ID 208", 2},
          {L"DB [Struct] Invalid array specifier, struct ID 213, IDs 1 2", 2},
          {L"DB [Struct] Invalid struct, ID 213", 2}}},
        {"missing initial fragment and missing field",
         [](sTables& t) {
             // Struct 300 has a fragment at order 1 and none at order 0. Its messages are expected
             // before those of struct 207, so they don't follow the struct IDs: entity {48, 2, 16}
             // uses 300 and {48, 3, 16} uses 207.
             Add(t.structs, {"300^1^0^1^\"\"^-1^0^\"\"", "207^0^0^777^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/No Start/Value\"^300", "48^\"3,16\"^\"PDS/No Field/Value\"^207"});
         },
         false,
         {{L"DB [Struct] Missing initial fragment, struct ID 300", 2},
          {L"DB [Struct] Invalid struct, ID 300", 2},
          {L"DB [Struct] Invalid field, struct ID 207, ID 777", 2},
          {L"DB [Struct] Invalid struct, ID 207", 2}}},
        {"failure ends the walk of a struct",
         [](sTables& t) {
             // Both fragments name missing fields, yet only 776 is expected in the log: the walk
             // stops at the first failure and never reaches 777.
             Add(t.structs, {"214^0^0^776^\"\"^-1^0^\"\"", "214^1^0^777^\"\"^-1^0^\"\""});
             Add(t.entity, {"48^\"2,16\"^\"PDS/Two Missing/Value\"^214"});
         },
         false,
         {{L"DB [Struct] Invalid field, struct ID 214, ID 776", 2}, {L"DB [Struct] Invalid struct, ID 214", 2}}},
    };
    for (const auto& c : cases) {
        cScratchFolder folder;
        sTables tables = BaseTables();
        c.change(tables);
        test::WriteTables(folder, tables);
        cCapturingLog log;
        // The log is handed over at construction, so it is in place before the load reports
        // anything.
        cCoreDatabase db(log);
        EXPECT_EQ(db.LoadFromFolder(folder.WidePath()), c.loads) << c.name;
        EXPECT_EQ(log.messages, c.messages) << c.name;
        // The good entity must keep its struct even when the load returns false; one bad layout
        // may not cost the others theirs.
        EXPECT_NE(db.GetEntityTable().at({48, 1, 16}).structId, -1) << c.name;
    }
}

TEST(DatabaseChecks, FailedLayoutsLoseTheirStructButStay)
{
    cScratchFolder folder;
    sTables tables = BaseTables();
    Add(tables.structs, {"200^0^1^200^\"\"^-1^0^\"\""});
    Add(tables.entity, {"48^\"2,16\"^\"PDS/Loop/One\"^200"});
    Add(tables.enumEntry, {"998^1^\"Orphan\""});
    test::WriteTables(folder, tables);
    cCoreDatabase db;
    EXPECT_FALSE(db.LoadFromFolder(folder.WidePath()));
    // The entity stays in the table after the failed load, and -1 marks that it has no usable
    // struct.
    EXPECT_EQ(db.GetEntityTable().at({48, 2, 16}).structId, -1);
    EXPECT_EQ(db.MapEnumValue(998, 1, false), L"Orphan"); // the entry table keeps a dropped group
    EXPECT_EQ(db.GetEnumNameIndex().count(L"Kinds"), 1u);
    // An entity without a struct still gets a tree, with no nodes, so callers must tell an empty
    // tree from the null returned for an unknown key. The empty tree is cached like others, while
    // the miss on {48, 9, 16} adds nothing, hence the count of 1.
    const cDB2NavTree* tree = db.GetNavTree({48, 2, 16});
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->GetNodeCount(), 0u);
    EXPECT_EQ(db.GetNavTree({48, 2, 16}), tree);
    EXPECT_EQ(db.GetNavTree({48, 9, 16}), nullptr);
    EXPECT_EQ(db.GetCachedTreeCount(), 1u);
}

// Keys of three parts that fit one integer and keys of any other shape find their own trees, and only them.
TEST(DatabaseChecks, TreesAreFoundByKeysOfEveryShape)
{
    cScratchFolder folder;
    sTables tables = BaseTables();
    // These keys probe the edges of packing: 40000 is above 32767, 70000 is above 65535 (cut to 16
    // bits it would become 4464), and two keys have two and four parts.
    Add(tables.entity, {"48^\"1,17\"^\"PDS/Good/Next\"^100", "48^\"3,40000\"^\"PDS/Good/Wide Type\"^100",
                        "48^\"4\"^\"PDS/Good/Two Parts\"^100", "48^\"5,16,1\"^\"PDS/Good/Four Parts\"^100",
                        "48^\"70000,16\"^\"PDS/Good/Wide Message\"^100"});
    test::WriteTables(folder, tables);
    cCoreDatabase db;
    ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    const EntityKey present[] = {{48, 1, 17}, {48, 3, 40000}, {48, 4}, {48, 5, 16, 1}, {48, 70000, 16}, {48, 1, 16}};
    for (int round = 0; round < 2; ++round) { // built, then cached
        for (const EntityKey& key : present) {
            const cDB2NavTree* tree = db.GetNavTree(key);
            ASSERT_NE(tree, nullptr) << key[1] << " round " << round;
            EXPECT_EQ(tree->GetEntity().key, key) << key[1] << " round " << round;
        }
    }
    // The second round must add no tree, so the count equals the number of distinct keys asked
    // for.
    EXPECT_EQ(db.GetCachedTreeCount(), std::size(present));
    // Each absent key is a near miss of a present one: a last part off by one, {48, 4, 0} against
    // {48, 4}, where a missing part must not read as zero, and {48, 5, 16}, the front of a
    // four-part key.
    for (const EntityKey& key : {EntityKey{48, 1, 18}, EntityKey{48, 3, 40001}, EntityKey{48, 4, 0},
                                 EntityKey{48, 5, 16}, EntityKey{48, 70000, 17}}) {
        EXPECT_EQ(db.GetNavTree(key), nullptr) << key[1];
    }
}

class DeliveredDatabase : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests below can rely on
    // loaded tables. Each test has its own database and starts with no trees from another.
    void SetUp() override { ASSERT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType)); }
    cCoreDatabase db;
};

TEST_F(DeliveredDatabase, MapEnumValue)
{
    EXPECT_EQ(db.MapEnumValue(50001, 2, false), L"No Memory");
    // A named value gives its name even when hexadecimal is asked for; the flag matters only for
    // values without one. So 999 falls back to "999" or "0x3E7", and -1 in hexadecimal shows its
    // 32-bit pattern.
    EXPECT_EQ(db.MapEnumValue(50018, 0x8001, true), L"CDMA");
    EXPECT_EQ(db.MapEnumValue(50001, 999, false), L"999");
    EXPECT_EQ(db.MapEnumValue(50001, 999, true), L"0x3E7");
    EXPECT_EQ(db.MapEnumValue(50001, -1, true), L"0xFFFFFFFF");
    EXPECT_EQ(db.MapEnumValue(50001, -1, false), L"-1");
}

TEST_F(DeliveredDatabase, ProfileListTree)
{
    const cDB2NavTree* tree = db.GetNavTree({34, 42, 1});
    ASSERT_NE(tree, nullptr);
    // Six nodes are the count field, the Profile group and the group's four children. The
    // assertion is fatal, so the first node is not dereferenced in an empty tree.
    ASSERT_EQ(tree->GetNodeCount(), 6u);
    const sDB2NavNode* n1 = tree->GetFirstNode();
    ASSERT_NE(n1->field, nullptr);
    EXPECT_EQ(n1->field->name, L"Number Of Profiles");
    const sDB2NavNode* n2 = n1->next;
    ASSERT_NE(n2, nullptr);
    EXPECT_EQ(n2->fragment->name, L"Profile");
    EXPECT_EQ(n2->next, nullptr);
    std::vector<std::wstring> children;
    // Members of a group hang from firstChild and are chained by next, in layout order; the
    // group's own next is null because nothing follows it at the top level.
    for (const sDB2NavNode* n = n2->firstChild; n != nullptr; n = n->next) {
        children.push_back(n->field->name);
    }
    EXPECT_EQ(children, (std::vector<std::wstring>{L"Profile Type", L"Profile Index", L"Profile Name Length", L"Profile Name"}));
    std::vector<uint32_t> referenced;
    for (const auto& [id, slot] : tree->GetReferencedFields()) {
        referenced.push_back(id);
        // The tree lists the fields whose values steer its layout. No payload has been parsed with
        // it here, so no slot may claim a known value.
        EXPECT_FALSE(slot.known);
    }
    EXPECT_EQ(referenced, (std::vector<uint32_t>{50152, 50153}));
    EXPECT_EQ(db.GetNavTree({34, 42, 1}), tree);
}

// Depth of nested structs below an entity's own struct.
uint32_t NestingBelow(const cCoreDatabase& db, uint32_t structId)
{
    uint32_t deepest = 0;
    const auto& table = db.GetStructTable();
    // The table is ordered by struct ID, then fragment order, so the walk starts at the struct's
    // first fragment and ends when the ID changes. A struct without rows gives 0.
    for (auto it = table.lower_bound({structId, 0}); it != table.end() && it->first.first == structId; ++it) {
        if (it->second.type == kFragmentStruct) {
            // Each level adds one: if A holds B and B holds C, C gives 0, B 1 and A 2. The
            // recursion has no guard of its own against a struct that contains itself; it relies
            // on a load that succeeded, since such layouts fail the load.
            deepest = std::max(deepest, 1 + NestingBelow(db, it->second.value));
        }
    }
    return deepest;
}

TEST_F(DeliveredDatabase, EveryEntityKeepsAShallowStruct)
{
    for (const auto& [key, entity] : db.GetEntityTable()) {
        // This must be fatal and come before the cast below, which would turn -1 into 4294967295
        // and look up a struct that isn't there.
        ASSERT_NE(entity.structId, -1);
        EXPECT_LE(NestingBelow(db, static_cast<uint32_t>(entity.structId)), 2u);
        EXPECT_NE(db.GetNavTree(key), nullptr);
        EntityKey byName;
        // Name to key must lead back to the same entity, which would fail if two entities shared a
        // name.
        ASSERT_TRUE(db.FindEntityByName(entity.name, byName));
        EXPECT_EQ(byName, key);
    }
    EntityKey key;
    // Names that differ only in letter case count as duplicates, so an all-lower-case spelling is
    // enough to find the entity.
    EXPECT_TRUE(db.FindEntityByName(L"pds/event report/nmea sentence", key));
    EXPECT_EQ(key, (EntityKey{50, 1, 16}));
}

} // namespace
} // namespace geobridge
