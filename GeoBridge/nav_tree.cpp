// Navigation trees: an entity's struct unfolded into linked nodes, with the fields the layout refers to.
#include "core_database.h"

#include <algorithm>

namespace geobridge {

sFieldValueSlot* FindFieldSlot(FieldValueMap& values, uint32_t fieldId)
{
    for (auto& [id, slot] : values) {
        if (id == fieldId) {
            return &slot;
        }
    }
    return nullptr;
}

void AddFieldSlot(FieldValueMap& values, uint32_t fieldId)
{
    auto it = values.begin();
    while (it != values.end() && it->first < fieldId) {
        ++it;
    }
    if (it == values.end() || it->first != fieldId) {
        values.insert(it, {fieldId, sFieldValueSlot{}});
    }
}

bool cDB2NavTree::BuildForEntity(const EntityKey& key)
{
    if (!database_.FindEntity(key, entity_)) {
        return false;
    }
    if (entity_.structId == -1) {
        return true;
    }
    const auto& fragments = database_.GetStructTable();
    auto first = fragments.find({static_cast<uint32_t>(entity_.structId), 0});
    if (first == fragments.end() || entity_.name.empty()) {
        return false;
    }
    return BuildFragments(first, nullptr, 0);
}

bool cDB2NavTree::AddModifierFields(const sDB2Fragment& fragment)
{
    const cCoreDatabase::FragmentKey key{fragment.structId, fragment.order};
    switch (fragment.modifierType) {
    case kModifierCountedArray:
    case kModifierStringBits:
    case kModifierStringBytes:
    case kModifierStringChars: {
        auto it = database_.GetNumberCache().find(key);
        if (it == database_.GetNumberCache().end()) {
            return false;
        }
        AddFieldSlot(referencedFields_, it->second);
        return true;
    }
    case kModifierCondition:
    case kModifierExpressionArray: {
        const auto& cache = fragment.modifierType == kModifierCondition ? database_.GetConditionCache()
                                                                          : database_.GetExpressionCache();
        auto it = cache.find(key);
        if (it == cache.end()) {
            return false;
        }
        AddFieldSlot(referencedFields_, it->second.fieldId);
        if (it->second.fieldOperand) {
            AddFieldSlot(referencedFields_, static_cast<uint32_t>(it->second.operand));
        }
        return true;
    }
    case kModifierIndexedArray: {
        auto it = database_.GetPairCache().find(key);
        if (it == database_.GetPairCache().end()) {
            return false;
        }
        AddFieldSlot(referencedFields_, it->second.first);
        AddFieldSlot(referencedFields_, it->second.second);
        return true;
    }
    default:
        return true;
    }
}

bool cDB2NavTree::BuildFragments(cCoreDatabase::StructTable::const_iterator first, sDB2NavNode* parent, uint32_t depth)
{
    if (depth >= cCoreDatabase::kMaxStructDepth) {
        return false; // the checks keep deeper layouts from any entity; this only bounds the recursion
    }
    structDepth_ = std::max(structDepth_, depth);
    const auto& fragments = database_.GetStructTable();
    const uint32_t structId = first->first.first;
    sDB2NavNode* previous = nullptr;
    for (auto it = first; it != fragments.end() && it->first.first == structId; ++it) {
        sDB2NavNode& node = nodes_.emplace_back();
        node.fragment = &it->second;
        if (previous != nullptr) {
            previous->next = &node;
        }
        if (parent != nullptr && parent->firstChild == nullptr) {
            parent->firstChild = &node;
        }
        previous = &node;
        hasArrays_ = hasArrays_ || IsArrayModifier(it->second.modifierType);
        const bool modifierOk = AddModifierFields(it->second);
        switch (it->second.type) {
        case kFragmentField: {
            auto field = database_.GetFieldTable().find(it->second.value);
            if (field == database_.GetFieldTable().end() || !modifierOk) {
                return false;
            }
            node.field = &field->second;
            break;
        }
        case kFragmentStruct: {
            auto child = fragments.find({it->second.value, 0});
            if (child == fragments.end() || !BuildFragments(child, &node, depth + 1)) {
                return false;
            }
            break;
        }
        case kFragmentPadBits:
        case kFragmentPadBytes:
            AddFieldSlot(referencedFields_, it->second.value);
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace geobridge
