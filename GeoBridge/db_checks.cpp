// Cross-table checks of a loaded database, its name indexes and modifier caches, and the look-ups.
#include <algorithm>

#include "core_database.h"

#include "entity_nav.h"

#include "text_utils.h"

namespace geobridge {
namespace {

// Ties the loaded tables together: indexes enums and entities by name, checks the struct each
// entity points to, parses modifier texts into caches and answers look-ups. A struct check walks
// the fragments in order and carries a set of the fields met so far, so a modifier may refer only
// to a field read before it. The passes over whole tables report a fault as a status message,
// carry on and return false at the end. FindEntityByName finds nothing until BuildEntityNameMap
// has run.
std::wstring U(uint32_t value)
{
    return std::to_wstring(value);
}

} // namespace

// Sends "DB [Struct] <what>, struct ID <id><detail>" as an error; always false.
bool cCoreDatabase::RefuseStruct(const wchar_t* what, uint32_t structId, const std::wstring& detail)
{
    Send(L"DB [Struct] " + std::wstring(what) + L", struct ID " + U(structId) + detail, kStatusError);
    return false;
}

bool cCoreDatabase::BuildEnumMaps()
{
    enumNames_.clear();
    bool ok = true;
    for (auto it = enumEntries_.begin(); it != enumEntries_.end();) {
        const uint32_t enumId = it->first.first;
        sEnumIndexEntry group;
        group.enumId = enumId;
        // Entries are ordered by enum id first, so one group is a single run. The first test holds
        // on entry, so the outer loop, which has no step of its own, moves on each time.
        for (; it != enumEntries_.end() && it->first.first == enumId; ++it) {
            group.entries[it->first.second] = it->second.name;
        }
        auto found = enums_.find(enumId);
        if (found == enums_.end()) {
            Send(L"DB [Enum] Missing enum ID detected " + U(enumId), kStatusError);
            ok = false;
        } else if (enumNames_.count(found->second.name) != 0) {
            Send(L"DB [Enum] Duplicate enum (by name) detected '" + found->second.name + L"'", kStatusError);
            ok = false;
        } else {
            enumNames_.emplace(found->second.name, std::move(group));
        }
    }
    return ok;
}

bool cCoreDatabase::BuildEntityNameMap()
{
    entityNames_.clear();
    bool ok = true;
    for (const auto& [key, entity] : entities_) {
        // emplace leaves an existing name alone, so of two entities sharing one the first met
        // stays reachable by name.
        if (!entityNames_.emplace(entity.name, key).second) {
            Send(L"DB [Entity] Duplicate protocol entity (by name) detected '" + entity.name + L"'", kStatusError);
            ok = false;
        }
    }
    return ok;
}

bool cCoreDatabase::ValidateEntityStructs()
{
    bool ok = true;
    for (auto& [key, entity] : entities_) {
        if (entity.structId == -1) {
            continue;
        }
        // A fresh set for each entity, so that fields of one entity cannot satisfy a reference in
        // another.
        SeenFields seen;
        if (!ValidateStruct(static_cast<uint32_t>(entity.structId), seen, 0)) {
            Send(L"DB [Struct] Invalid struct, ID " + std::to_wstring(entity.structId), kStatusError);
            entity.structId = -1;
            ok = false;
        }
    }
    return ok;
}

// Descends into nested structs with the same `seen` set: fields of a nested struct stay known to
// the fragments after it, and nested modifiers can refer to fields of the outer struct.
bool cCoreDatabase::ValidateStruct(uint32_t structId, SeenFields& seen, uint32_t depth)
{
    // A struct that contains itself, directly or through others, would recurse without end; the
    // depth limit turns that into an error.
    if (depth >= kMaxStructDepth) {
        return RefuseStruct(L"Max depth exceeded, possible loop", structId, L"");
    }
    // Order 0 must exist. Gaps after it are accepted, since the loop just steps to the next key.
    auto it = fragments_.find({structId, 0});
    if (it == fragments_.end()) {
        return RefuseStruct(L"Missing initial fragment", structId, L"");
    }
    for (; it != fragments_.end() && it->first.first == structId; ++it) {
        const sDB2Fragment& fragment = it->second;
        bool ok = true;
        // The modifier is checked before the fragment's own field joins `seen`. A field 5 whose
        // counted array names 5 as its counter is refused unless 5 occurred earlier.
        switch (fragment.modifierType) {
        case kModifierCountedArray:
        case kModifierIndexedArray:
            ok = ValidateModifier(fragment, seen);
            break;
        case kModifierCondition:
            ok = ValidateOperation(fragment, seen, true);
            break;
        case kModifierExpressionArray:
            ok = ValidateOperation(fragment, seen, false);
            break;
        case kModifierStringBits:
        case kModifierStringBytes:
        case kModifierStringChars: {
            ok = ValidateModifier(fragment, seen);
            auto field = fields_.find(fragment.value);
            if (ok && field != fields_.end()) {
                const sDB2Field& f = field->second;
                // Only fixed-length strings take these modifiers. Fixed UTF-8 is refused with a
                // character count, since its characters vary in byte length.
                const bool fits = f.kind == kKindPlain &&
                                  (f.typeOrEnum == kTypeFixedAnsi || f.typeOrEnum == kTypeFixedUtf16 ||
                                   (f.typeOrEnum == kTypeFixedUtf8 && fragment.modifierType != kModifierStringChars));
                if (!fits) {
                    ok = RefuseStruct(L"Invalid string modifier", structId, L", ID " + U(fragment.value));
                }
            }
            break;
        }
        default:
            break;
        }
        if (!ok) {
            return false;
        }
        switch (fragment.type) {
        case kFragmentField:
            ok = ValidateFieldFragment(structId, fragment.value, seen);
            break;
        case kFragmentStruct:
            ok = ValidateStruct(fragment.value, seen, depth + 1);
            break;
        case kFragmentPadBits:
        case kFragmentPadBytes:
            if (seen.count(fragment.value) == 0) {
                ok = RefuseStruct(L"Invalid pad", structId, L", field ID " + U(fragment.value));
            }
            break;
        default:
            break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool cCoreDatabase::ValidateFieldFragment(uint32_t structId, uint32_t fieldId, SeenFields& seen)
{
    auto it = fields_.find(fieldId);
    if (it == fields_.end()) {
        return RefuseStruct(L"Invalid field", structId, L", ID " + U(fieldId));
    }
    // Recorded before the enum check, as an unknown enum is only a warning and the field stays
    // usable by later modifiers.
    seen.insert(fieldId);
    const sDB2Field& field = it->second;
    if (field.IsEnum() && enums_.count(field.typeOrEnum) == 0) {
        Send(L"DB [Field] Invalid enumeration ID, field ID " + U(fieldId) + L", enum ID " + U(field.typeOrEnum),
             kStatusWarning);
    }
    return true;
}

bool cCoreDatabase::ValidateModifier(const sDB2Fragment& fragment, const SeenFields& seen)
{
    if (fragment.modifierType == kModifierIndexedArray) {
        std::vector<uint32_t> ids;
        // Tokens that are no unsigned number are dropped before the count: "12 -3" leaves one id
        // and is refused, "12 13" passes if both fields came earlier.
        ParseKeyList(L" ", fragment.modifierText, ids, true);
        if (ids.size() != 2) {
            return RefuseStruct(L"Invalid array specifier", fragment.structId, L", " + fragment.modifierText);
        }
        if (seen.count(ids[0]) == 0 || seen.count(ids[1]) == 0) {
            return RefuseStruct(L"Invalid array specifier", fragment.structId,
                                L", IDs " + U(ids[0]) + L" " + U(ids[1]));
        }
        return true;
    }
    const uint32_t fieldId = ColumnToULong(fragment.modifierText, 0);
    if (seen.count(fieldId) == 0) {
        return RefuseStruct(L"Invalid modifier specifier", fragment.structId, L", ID " + U(fieldId));
    }
    return true;
}

bool cCoreDatabase::ValidateOperation(const sDB2Fragment& fragment, const SeenFields& seen, bool condition)
{
    const wchar_t* const what = condition ? L"Invalid optional specifier" : L"Invalid array specifier";
    sModifierOperation operation;
    const bool parsed = condition ? ParsePresenceCondition(fragment.modifierText, operation)
                                  : ParseArrayExpression(fragment.modifierText, operation);
    if (!parsed) {
        return RefuseStruct(what, fragment.structId, L", " + fragment.modifierText);
    }
    bool ok = true;
    // Lowers `ok` but never raises it, so each unknown id is reported. "7 f>= 9" needs fields 7
    // and 9; "7 >= 9" needs only 7, as its 9 is a plain number.
    auto require = [&](uint32_t id) {
        if (seen.count(id) == 0) {
            ok = RefuseStruct(what, fragment.structId, L", unknown field ID " + U(id) + L"/" + fragment.modifierText);
        }
    };
    require(operation.fieldId);
    if (operation.fieldOperand) {
        require(static_cast<uint32_t>(operation.operand));
    }
    return ok;
}

// Parses modifier texts once, under the fragment's own key. A condition, id pair or expression
// that does not parse leaves no entry, and the result is still true.
bool cCoreDatabase::CacheModifierValues()
{
    for (const auto& [key, fragment] : fragments_) {
        if (!fragment.IsValid() || fragment.modifierText.empty()) {
            continue;
        }
        switch (fragment.modifierType) {
        case kModifierFixedArray:
        case kModifierCountedArray:
        case kModifierStringBits:
        case kModifierStringBytes:
        case kModifierStringChars:
            // For a fixed array this is a plain number, for the other four a field id, so a reader
            // of the cache must know the modifier type.
            numberCache_[key] = ColumnToULong(fragment.modifierText, 0);
            break;
        case kModifierCondition: {
            sModifierOperation operation;
            if (ParsePresenceCondition(fragment.modifierText, operation)) {
                conditionCache_[key] = operation;
            }
            break;
        }
        case kModifierIndexedArray: {
            std::vector<uint32_t> ids;
            ParseKeyList(L" ", fragment.modifierText, ids, true);
            if (ids.size() == 2) {
                pairCache_[key] = {ids[0], ids[1]};
            }
            break;
        }
        case kModifierExpressionArray: {
            sModifierOperation operation;
            if (ParseArrayExpression(fragment.modifierText, operation)) {
                expressionCache_[key] = operation;
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

bool cCoreDatabase::FindEntity(const EntityKey& key, sDB2ProtocolEntity& entity) const
{
    auto it = entities_.find(key);
    if (it == entities_.end()) {
        return false;
    }
    entity = it->second;
    return true;
}

bool cCoreDatabase::FindEntityByName(const std::wstring& name, EntityKey& key) const
{
    auto it = entityNames_.find(name);
    if (it == entityNames_.end()) {
        return false;
    }
    key = it->second;
    return true;
}

size_t cCoreDatabase::sKeyHash::operator()(const EntityKey& key) const
{
    // Starting from the length sets {1} and {1, 0} apart early, and multiplying before the XOR
    // makes the order of parts count. For {2, 3} the first round gives 2 * 1000003 ^ 2 = 2000004.
    size_t hash = key.size();
    for (uint32_t part : key) {
        hash = hash * 1000003u ^ part;
    }
    return hash;
}

namespace {

// The key's parts in one integer, when it has three that fit (16, 32 and 15 bits); 0 otherwise, which no
// such key gives (the TLV type is set in its top bit).
uint64_t PackedKey(const EntityKey& key)
{
    if (key.size() != 3 || key[0] > 0xFFFF || key[2] > 0x7FFF) {
        return 0;
    }
    // {48, 1, 16} becomes 0x0030000000018010: 0x30 in the top 16 bits, 1 in the middle 32, then
    // 0x8000 | 0x10.
    return uint64_t{key[0]} << 48 | uint64_t{key[1]} << 16 | 0x8000u | key[2];
}

} // namespace

// Looks in the sorted packed list, then in navTrees_, and builds the tree on a miss. Null means an
// unknown entity or a failed build; a failure is not remembered, so the next call tries again.
const cDB2NavTree* cCoreDatabase::GetNavTree(const EntityKey& key)
{
    const uint64_t packed = PackedKey(key);
    auto placeOf = [this](uint64_t wanted) {
        return std::lower_bound(packedTrees_.begin(), packedTrees_.end(), wanted,
                                [](const auto& entry, uint64_t k) { return entry.first < k; });
    };
    auto place = placeOf(packed);
    if (packed != 0 && place != packedTrees_.end() && place->first == packed) {
        return place->second;
    }
    auto cached = navTrees_.find(key); // trees exist only for entities of the loaded tables
    if (cached != navTrees_.end()) {
        return cached->second.get();
    }
    if (entities_.count(key) == 0) {
        return nullptr;
    }
    auto tree = std::make_unique<cDB2NavTree>(*this);
    if (!tree->BuildForEntity(key)) {
        return nullptr;
    }
    cDB2NavTree* built = navTrees_.emplace(key, std::move(tree)).first->second.get();
    if (packed != 0) {
        // Inserting at the lower bound keeps the list sorted, which the binary search relies on.
        // The pointer stored is a bare one, valid as long as navTrees_ keeps the tree.
        packedTrees_.insert(placeOf(packed), {packed, built});
    }
    // Resolved once here rather than by a walk on every message packed.
    cProtocolEntityFieldEnumerator enumerator(*this, key);
    if (enumerator.WalkOwnEntity() && enumerator.GetFieldIds().size() == 1) {
        auto field = fields_.find(enumerator.GetFieldIds().front());
        built->SetSoleField(field != fields_.end() ? &field->second : nullptr);
    }
    return built;
}

} // namespace geobridge
