// The layout walk shared by the parser, the packer and the field enumerator.
#include "entity_nav.h"

#include <string_view>

#include "text_utils.h"

namespace geobridge {
namespace {

// The parts of an occurrence's name: the enclosing prefix, the fragment's name and the field row's name,
// any of them empty.
struct sNameParts {
    // Views only: the strings belong to the caller's prefix and to the fragment and field rows,
    // and have to outlive the parts.
    std::wstring_view prefix;
    std::wstring_view fragment;
    std::wstring_view field;
};

// The non-empty parts joined by '.', followed by "[number]" for an element; one allocation per name, since
// a walk makes one per field occurrence.
std::wstring BuildName(const sNameParts& parts, const int64_t* element = nullptr)
{
    // The magnitude is taken in unsigned arithmetic because the smallest int64_t has no positive
    // counterpart; the sign goes along separately, so -3 becomes 3 and true.
    const std::wstring number =
        element == nullptr ? std::wstring()
                           : DecimalText(*element < 0 ? 0 - static_cast<uint64_t>(*element) : static_cast<uint64_t>(*element),
                                         *element < 0);
    const std::wstring_view pieces[] = {parts.prefix, parts.fragment, parts.field};
    // An upper bound, as every piece is charged for a dot: "A", "Bc" and element 3 reserve 3 + 2 +
    // 3 = 8 units for the 7 of "A.Bc[3]".
    size_t length = element != nullptr ? number.size() + 2 : 0;
    for (const auto& piece : pieces) {
        length += piece.empty() ? 0 : piece.size() + 1;
    }
    std::wstring name;
    name.reserve(length);
    for (const auto& piece : pieces) {
        if (!piece.empty()) {
            if (!name.empty()) {
                name.push_back(L'.');
            }
            name.append(piece);
        }
    }
    if (element != nullptr) {
        name.push_back(L'[');
        name.append(number);
        name.push_back(L']');
    }
    return name;
}

} // namespace

namespace {

// What entity_ points at before the first walk, so that GetEntity and QualifyName can dereference
// it without a null test.
const sDB2ProtocolEntity kNoEntity;

// A chain of one plain field fragment without modifier, offset or name of its own: its walk is that field's
// visit alone.
bool IsLoneField(const sDB2NavNode* node)
{
    // Each test excludes work that only the chain's walk does; a bit-order fragment at the head
    // fails the type test. A new fragment property that affects placing or naming has to be tested
    // here too.
    return node != nullptr && node->next == nullptr && node->field != nullptr && node->fragment != nullptr &&
           node->fragment->type == kFragmentField && node->fragment->modifierType == kModifierNone &&
           node->fragment->bitOffset == -1 && node->fragment->name.empty();
}

} // namespace

cProtocolEntityNav::cProtocolEntityNav(cCoreDatabase& database) : entity_(&kNoEntity), database_(database) {}

bool cProtocolEntityNav::Step()
{
    // Called before the visit it counts: with a limit of 3 the third visit still goes ahead and
    // the fourth ends the walk.
    return ++steps_ <= stepLimit_;
}

uint64_t cProtocolEntityNav::StepLimit(const cDB2NavTree& tree)
{
    // One bit can cost a visit for its field and one for each struct around it, hence depth + 1:
    // at depth 2 the factor is 3. The operands are widened first so that the product is formed in
    // 64 bits.
    return (uint64_t{kMaxMessageSize} * 8 + kMaxElementsReadingNothing) * (uint64_t{tree.GetStructDepth()} + 1);
}

bool cProtocolEntityNav::CountElementReadingNothing(uint32_t before)
{
    // The counter moves only when the cursor did not, and it runs over the whole walk, not per
    // array: element 1024 without progress passes, the next one fails.
    return GetBitPosition() != before || ++elementsReadingNothing_ <= kMaxElementsReadingNothing;
}

std::wstring cProtocolEntityNav::QualifyName(const std::wstring& name) const
{
    // With entity "Loc", "Speed" becomes "Loc.Speed"; without an entity name the result is empty,
    // not the bare name.
    return entity_->name.empty() ? std::wstring() : entity_->name + L"." + name;
}

std::wstring cProtocolEntityNav::UnqualifyName(const std::wstring& qualified) const
{
    if (entity_->name.empty() || qualified.compare(0, entity_->name.size(), entity_->name) != 0) {
        return {};
    }
    // Cuts after the first dot, so the dots of nested names stay: "Loc.Pos.Lat" gives "Pos.Lat".
    const size_t dot = qualified.find(L'.');
    return dot == std::wstring::npos ? qualified : qualified.substr(dot + 1);
}

// The return value and `present` say different things: false means the tables hold no condition
// for this fragment and fails the walk, while an unmet condition returns true with `present`
// false.
bool cProtocolEntityNav::IsPresent(const sDB2Fragment& fragment, bool& present)
{
    const auto& cache = database_.GetConditionCache();
    auto it = cache.find({fragment.structId, fragment.order});
    if (it == cache.end()) {
        return false;
    }
    const sModifierOperation& condition = it->second;
    int64_t a = 0;
    // The operand is taken as a constant first; when fieldOperand is set it is a field id instead,
    // and the value read for that field replaces it.
    int64_t b = condition.operand;
    if (!GetFieldValue(condition.fieldId, a) ||
        (condition.fieldOperand && !GetFieldValue(static_cast<uint32_t>(condition.operand), b))) {
        present = false; // a condition on a field not read (yet) leaves the fragment out
        return true;
    }
    present = CompareByOperator(a, condition.op, b);
    return true;
}

// Finds how many elements to walk and the number the first one carries in its name. Only an
// indexed array sets `first`; the others count from 0.
bool cProtocolEntityNav::GetArrayExtent(const sDB2Fragment& fragment, int64_t& count, int64_t& first)
{
    count = 0;
    first = 0;
    const cCoreDatabase::FragmentKey key{fragment.structId, fragment.order};
    switch (fragment.modifierType) {
    case kModifierFixedArray: {
        auto it = database_.GetNumberCache().find(key);
        if (it == database_.GetNumberCache().end()) {
            return false;
        }
        count = it->second;
        break;
    }
    // The same cache as for a fixed array, but here the cached number is the id of the field that
    // holds the count, not the count itself.
    case kModifierCountedArray: {
        auto it = database_.GetNumberCache().find(key);
        if (it == database_.GetNumberCache().end() || !GetFieldValue(it->second, count)) {
            return false;
        }
        break;
    }
    case kModifierIndexedArray: {
        auto it = database_.GetPairCache().find(key);
        int64_t last = 0;
        if (it == database_.GetPairCache().end() || !GetFieldValue(it->second.first, first) ||
            !GetFieldValue(it->second.second, last) || last < first) {
            return false;
        }
        // last >= first: their distance fits in 64 unsigned bits; the count, one more, must fit in 63.
        const uint64_t distance = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
        // From -2 to 3 the distance is 5 and the count 6. From INT64_MIN to 0 it is 2^63, which is
        // refused; a signed subtraction would have overflowed.
        if (distance >= static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        count = static_cast<int64_t>(distance) + 1;
        break;
    }
    case kModifierExpressionArray: {
        auto it = database_.GetExpressionCache().find(key);
        if (it == database_.GetExpressionCache().end()) {
            return false;
        }
        const sModifierOperation& expression = it->second;
        int64_t a = 0;
        int64_t b = expression.operand;
        if (!GetFieldValue(expression.fieldId, a) ||
            (expression.fieldOperand && !GetFieldValue(static_cast<uint32_t>(expression.operand), b)) ||
            !ApplyOperator(a, expression.op, b, count)) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    // A count from a field or an expression may be negative, which fails; 0 is valid and makes
    // WalkFragment skip the array.
    return count >= 0;
}

bool cProtocolEntityNav::GetStringBits(const sDB2Fragment& fragment, sDB2Field& field)
{
    // Only plain fixed strings can be sized. A character count is refused for UTF-8 because its
    // characters take one to four bytes, so the count does not give a size.
    const uint32_t type = field.typeOrEnum;
    if (field.kind != kKindPlain || (type != kTypeFixedAnsi && type != kTypeFixedUtf16 && type != kTypeFixedUtf8) ||
        (type == kTypeFixedUtf8 && fragment.modifierType == kModifierStringChars)) {
        return false;
    }
    auto it = database_.GetNumberCache().find({fragment.structId, fragment.order});
    int64_t value = 0;
    if (it == database_.GetNumberCache().end() || !GetFieldValue(it->second, value) || value < 0) {
        return false;
    }
    const int64_t charBits = type == kTypeFixedUtf16 ? 16 : 8;
    int64_t factor = 1;
    if (fragment.modifierType == kModifierStringBytes) {
        factor = 8;
    } else if (fragment.modifierType == kModifierStringChars) {
        factor = charBits;
    } else if (fragment.modifierType != kModifierStringBits) {
        return false;
    }
    // For UTF-16 characters the factor is 16, so the largest length accepted is 268435455.
    if (value > static_cast<int64_t>(UINT32_MAX) / factor) {
        return false; // checked before multiplying, so a device value cannot overflow
    }
    const int64_t bits = value * factor;
    // The size must be whole code units: 3 bytes of UTF-16 are 24 bits and fail, 4 bytes are 32
    // and pass.
    if (bits % charBits != 0) {
        return false;
    }
    field.bitSize = static_cast<uint32_t>(bits);
    return true;
}

bool cProtocolEntityNav::WalkEntity(const EntityKey& key)
{
    return WalkTree(database_.GetNavTree(key));
}

bool cProtocolEntityNav::WalkTree(const cDB2NavTree* tree)
{
    // Set even when null, so GetTree never shows an earlier walk's tree; entity_ is left as it was
    // in that case.
    tree_ = tree;
    if (tree == nullptr) {
        return false;
    }
    entity_ = &tree->GetEntity();
    if (!entity_->IsValid()) {
        return false;
    }
    // Must come before the checks below: with no bits left, or with an entity that has no struct,
    // an empty walk is a success and needs neither nodes nor a name.
    if (!HasMoreBits() || entity_->structId == -1) {
        return true;
    }
    if (tree->GetFirstNode() == nullptr || entity_->name.empty()) {
        return false;
    }
    // Replaces the values of the walk before, and the counters restart with them, so one walker
    // can walk several entities in turn.
    values_ = tree->GetReferencedFields();
    steps_ = 0;
    stepLimit_ = StepLimit(*tree);
    elementsReadingNothing_ = 0;
    OnStructStart(entity_->name, -1);
    const sDB2NavNode* first = tree->GetFirstNode();
    bool ok = false;
    if (IsLoneField(first)) {
        // The layout of most TLVs: one field where the cursor stands, named by its row. Nothing to place,
        // order, bound or name, so the chain's walk is skipped.
        std::wstring unnamed;
        // The shortcut still counts its step. With naming off the row's name is withheld and
        // ProcessField gets the empty string.
        ok = Step() && ProcessFieldNamed(*first->field, naming_ ? &first->field->name : nullptr, &unnamed, -1);
    } else {
        ok = WalkFragmentChain(first, std::wstring(), -1);
    }
    OnStructEnd(entity_->name, -1);
    return ok;
}

bool cProtocolEntityNav::WalkFragmentChain(const sDB2NavNode* first, const std::wstring& prefix, int64_t index)
{
    // Offsets and padding in this chain are measured from `base`, where the cursor stands on
    // entry. `extent` is the furthest end reached so far, relative to it; a nested struct starts
    // its own pair.
    const uint32_t base = GetBitPosition();
    const uint8_t saved = GetBitOrder();
    uint32_t extent = 0;
    if (first == nullptr) {
        return true;
    }
    const sDB2NavNode* node = first;
    bool changed = false;
    // A bit-order fragment is honoured only at the head of a chain; one that reaches the switch in
    // WalkFragment falls into its default case and fails the walk.
    if (node->fragment != nullptr &&
        (node->fragment->type == kFragmentMsbFirst || node->fragment->type == kFragmentLsbFirst)) {
        const uint8_t order = node->fragment->type == kFragmentMsbFirst ? 0 : 1;
        if (order != saved) {
            if (!SetBitOrder(order)) {
                return false;
            }
            changed = true;
        }
        node = node->next;
    }
    for (; node != nullptr; node = node->next) {
        if (!WalkFragment(node, base, extent, prefix)) {
            return false;
        }
    }
    // The enclosing chain goes on with its own bit order after a nested struct that changed it.
    return changed ? SetBitOrder(saved) : true;
}

// Handles one fragment in a fixed order: presence, element count, placement, content, then the
// chain's extent. False ends the whole walk; a fragment that is absent or has no elements returns
// true before the cursor is moved.
bool cProtocolEntityNav::WalkFragment(const sDB2NavNode* node, uint32_t base, uint32_t& extent, const std::wstring& prefix)
{
    if (node == nullptr || node->fragment == nullptr) {
        return false;
    }
    const sDB2Fragment& fragment = *node->fragment;
    if (fragment.modifierType == kModifierCondition) {
        bool present = false;
        if (!IsPresent(fragment, present)) {
            return false;
        }
        if (!present) {
            return true;
        }
    }
    const bool array = IsArrayModifier(fragment.modifierType);
    int64_t count = 1;
    int64_t first = 0;
    if (array) {
        if (!GetArrayExtent(fragment, count, first)) {
            return false;
        }
        if (count == 0) {
            return true;
        }
    }
    // An offset of -1 means the fragment follows where the cursor stands. Others are added in 64
    // bits and clamped: base 4294967290 plus 10 would wrap to 4 in 32 bits.
    if (fragment.bitOffset != -1) {
        SetBitPosition(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + static_cast<uint32_t>(fragment.bitOffset),
                                                                 UINT32_MAX)));
    }
    bool ok = true;
    switch (fragment.type) {
    case kFragmentField: {
        if (node->field == nullptr) {
            return false;
        }
        const sNameParts parts{prefix, fragment.name, node->field->name};
        // A field straight under an unnamed prefix is named by its row: no copy is built for it.
        const bool ownName = naming_ && prefix.empty() && fragment.name.empty();
        std::wstring name;
        if (naming_ && !ownName && !array) {
            name = BuildName(parts);
        }
        const sDB2Field* row = node->field;
        sDB2Field sized;
        if (fragment.modifierType == kModifierStringBits || fragment.modifierType == kModifierStringBytes ||
            fragment.modifierType == kModifierStringChars) {
            // Sized on a copy, since the row belongs to the tables and the next message may give
            // another length.
            sized = *node->field;
            if (!GetStringBits(fragment, sized)) {
                return false;
            }
            if (sized.bitSize == 0) {
                return true;
            }
            row = &sized;
        }
        if (array) {
            OnArrayStart(fragment, count);
            // ProcessField gets the position from 0 while the name carries the array's own number:
            // with `first` 5, positions 0 and 1 are named [5] and [6]. The name is built anew for
            // each element because ProcessField may move from it.
            for (int64_t i = 0; ok && i < count; ++i) {
                const uint32_t before = GetBitPosition();
                const int64_t number = first + i;
                std::wstring element = naming_ ? BuildName(parts, &number) : std::wstring();
                ok = Step() && ProcessFieldNamed(*row, nullptr, &element, i) && CountElementReadingNothing(before);
            }
            OnArrayEnd(fragment, count);
        } else {
            ok = Step() && ProcessFieldNamed(*row, ownName ? &node->field->name : nullptr, &name, -1);
        }
        break;
    }
    case kFragmentStruct: {
        if (node->firstChild == nullptr) {
            return false;
        }
        const sNameParts parts{prefix, fragment.name, {}};
        if (array) {
            OnArrayStart(fragment, count);
            // Each element's chain takes its base from the cursor, so an element begins where the
            // one before left it. OnStructEnd is called for a failed element too, which keeps the
            // start and end calls paired.
            for (int64_t i = 0; ok && i < count; ++i) {
                OnStructStart(fragment.name, i);
                const uint32_t before = GetBitPosition();
                const int64_t number = first + i;
                ok = Step() && WalkFragmentChain(node->firstChild, naming_ ? BuildName(parts, &number) : std::wstring(), i) &&
                     CountElementReadingNothing(before);
                OnStructEnd(fragment.name, i);
            }
            OnArrayEnd(fragment, count);
        } else {
            // An unnamed struct passes its prefix on as it is.
            const std::wstring named = naming_ && !fragment.name.empty() ? BuildName(parts) : std::wstring();
            OnStructStart(fragment.name, -1);
            ok = Step() && WalkFragmentChain(node->firstChild, naming_ && fragment.name.empty() ? prefix : named, -1);
            OnStructEnd(fragment.name, -1);
        }
        break;
    }
    case kFragmentPadConstant:
        // The value is a length in bits from the chain's start, not an amount to add: with extent
        // 12, 32 moves the cursor to base + 32 and 8 does nothing. Equality still counts, as an
        // earlier offset may have left the cursor short of the extent.
        if (fragment.value >= extent) {
            SetBitPosition(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + fragment.value, UINT32_MAX)));
        }
        break;
    case kFragmentPadBits:
    case kFragmentPadBytes: {
        // Here fragment.value is the id of the field that holds the length; a field without a
        // value fails the walk.
        int64_t value = 0;
        if (!GetFieldValue(fragment.value, value)) {
            return false;
        }
        // In 64 bits and clamped: a huge pad length from the device must not wrap to a small one.
        uint64_t bits = value < 0 ? UINT64_MAX : static_cast<uint64_t>(value);
        if (fragment.type == kFragmentPadBytes) {
            bits = bits > (UINT64_MAX / 8) ? UINT64_MAX : bits * 8;
        }
        if (bits >= extent) {
            // The inner clamp keeps the 64-bit sum from wrapping when `bits` is UINT64_MAX. A byte
            // length of 5 gives 40 bits from the base.
            SetBitPosition(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + std::min<uint64_t>(bits, UINT32_MAX),
                                                                     UINT32_MAX)));
        }
        break;
    }
    case kFragmentPadByte: {
        // Rounds the extent up to whole bytes, counted from the chain's start and not the
        // message's: 13 gives 16, and 16 stays 16 and moves nothing.
        const uint64_t boundary = (uint64_t{extent} + 7) / 8 * 8;
        if (boundary > extent) {
            SetBitPosition(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + boundary, UINT32_MAX)));
        }
        break;
    }
    default:
        return false;
    }
    if (!ok) {
        return false;
    }
    const uint32_t position = GetBitPosition();
    // The extent only grows: a fragment placed back at bit 16 of a chain that has reached 32
    // leaves it at 32. The first test keeps the unsigned subtraction from wrapping when the cursor
    // is before the base.
    if (position > base && position - base > extent) {
        extent = position - base;
    }
    return true;
}

bool cProtocolEntityNav::ProcessFieldNamed(const sDB2Field& field, const std::wstring* row, std::wstring* built,
                                           int64_t index)
{
    // IsRowName and BuiltName compare addresses with these two pointers. builtName_ stays null for
    // a row's name, so ProcessField is never offered a table string to move from; both are cleared
    // afterwards because a built name dies with its caller.
    rowName_ = row;
    builtName_ = row == nullptr ? built : nullptr;
    const bool ok = ProcessField(field, row != nullptr ? *row : *built, index);
    rowName_ = nullptr;
    builtName_ = nullptr;
    return ok;
}

bool cProtocolEntityFieldEnumerator::IsPresent(const sDB2Fragment& fragment, bool& present)
{
    // The condition tables are not consulted, so a fragment without a condition row does not fail
    // here.
    present = true;
    return true;
}

bool cProtocolEntityFieldEnumerator::GetFieldValue(uint32_t fieldId, int64_t& value)
{
    // A counted array thus has one element, and an indexed one runs from 1 to 1, also one element.
    // A fixed array keeps the count from its table.
    value = 1;
    return true;
}

bool cProtocolEntityFieldEnumerator::ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index)
{
    // Ids are appended in walk order with repeats kept: a fixed array of 3 lists its field three
    // times, and a second walk adds to the first one's list.
    fieldIds_.push_back(field.id);
    return true;
}

} // namespace geobridge
