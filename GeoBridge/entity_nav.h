// The walker of message layouts: visits an entity's fragments in order, places them, decides conditional
// presence, repeats arrays and sizes strings, and hands every field occurrence to ProcessField. Derived
// classes own the data: the parser reads, the packer writes, the enumerator only lists field ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_database.h"
#include "protocol_buffer.h"

namespace geobridge {

class cProtocolEntityNav {
public:
    // Array elements that read nothing (every fragment absent, a string of length 0) are part of a normal
    // walk, but a message needs few of them: one walk allows this many.
    static constexpr uint64_t kMaxElementsReadingNothing = 1024;
    // A walk visits at most StepLimit(tree) field occurrences and struct elements: what a message of the
    // largest size can need, each of its bits and each element reading nothing under the tree's deepest
    // nesting of structs. The same for the packer and the parser; with the count of elements reading nothing
    // it bounds a walk that device-supplied counts would otherwise drive.
    static uint64_t StepLimit(const cDB2NavTree& tree);
    // The bound of the deepest tree the tables allow.
    static constexpr uint64_t kMaxWalkSteps =
        (uint64_t{kMaxMessageSize} * 8 + kMaxElementsReadingNothing) * (cCoreDatabase::kMaxStructDepth + 1);

    explicit cProtocolEntityNav(cCoreDatabase& database);
    virtual ~cProtocolEntityNav() = default;

    virtual std::wstring QualifyName(const std::wstring& name) const;
    virtual std::wstring UnqualifyName(const std::wstring& qualified) const;
    virtual bool IsPresent(const sDB2Fragment& fragment, bool& present);
    virtual bool GetArrayExtent(const sDB2Fragment& fragment, int64_t& count, int64_t& first);
    virtual bool GetFieldValue(uint32_t fieldId, int64_t& value) = 0;
    virtual bool GetStringBits(const sDB2Fragment& fragment, sDB2Field& field);
    virtual bool WalkEntity(const EntityKey& key);
    virtual bool HasMoreBits() { return true; }
    virtual bool WalkFragmentChain(const sDB2NavNode* first, const std::wstring& prefix, int64_t index);
    virtual bool WalkFragment(const sDB2NavNode* node, uint32_t base, uint32_t& extent, const std::wstring& prefix);
    virtual bool ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index) = 0;
    virtual void OnArrayStart(const sDB2Fragment& fragment, int64_t count) {}
    virtual void OnArrayEnd(const sDB2Fragment& fragment, int64_t count) {}
    virtual void OnStructStart(const std::wstring& name, int64_t index) {}
    virtual void OnStructEnd(const std::wstring& name, int64_t index) {}
    virtual uint32_t GetBitPosition() { return 0; }
    virtual bool SetBitPosition(uint32_t position) { return true; }
    virtual uint8_t GetBitOrder() { return 1; }
    virtual bool SetBitOrder(uint8_t order) { return true; }

    void SetNaming(bool naming) { naming_ = naming; }
    const sDB2ProtocolEntity& GetEntity() const { return *entity_; }
    // The tree of the last walk's entity; none before a walk or when it had none.
    const cDB2NavTree* GetTree() const { return tree_; }

protected:
    // The walk of WalkEntity over an entity's tree found already; false without one.
    bool WalkTree(const cDB2NavTree* tree);
    // Counts one visit against the walk's bound; false once the bound is passed.
    bool Step();
    // Counts an array element that read nothing (the cursor still at `before`) against its bound; false
    // once that is passed.
    bool CountElementReadingNothing(uint32_t before);
    // Where the name given to ProcessField lives: the field row's own name (it outlives the walk), or a name
    // the walk built for that call alone, which ProcessField may take (move from). Set only during the call.
    bool IsRowName(const std::wstring& name) const { return &name == rowName_; }
    std::wstring* BuiltName(const std::wstring& name) const { return &name == builtName_ ? builtName_ : nullptr; }

    bool naming_ = true;
    const sDB2ProtocolEntity* entity_; // the walked tree's row (trees live until the tables unload)
    const cDB2NavTree* tree_ = nullptr;
    cCoreDatabase& database_;
    FieldValueMap values_;
    uint64_t steps_ = 0;
    uint64_t stepLimit_ = kMaxWalkSteps;
    uint64_t elementsReadingNothing_ = 0;

private:
    // One field occurrence handed to ProcessField, named by the row's name or by a name built for it.
    bool ProcessFieldNamed(const sDB2Field& field, const std::wstring* row, std::wstring* built, int64_t index);

    const std::wstring* rowName_ = nullptr;
    std::wstring* builtName_ = nullptr;
};

// Lists the field ids a walk visits: every condition holds, every count, index and length is computed
// from the value 1.
class cProtocolEntityFieldEnumerator : public cProtocolEntityNav {
public:
    cProtocolEntityFieldEnumerator(cCoreDatabase& database, const EntityKey& key) : cProtocolEntityNav(database), key_(key) {}

    bool IsPresent(const sDB2Fragment& fragment, bool& present) override;
    bool GetFieldValue(uint32_t fieldId, int64_t& value) override;
    bool ProcessField(const sDB2Field& field, const std::wstring& name, int64_t index) override;
    bool WalkOwnEntity() { return WalkEntity(key_); }

    const std::vector<uint32_t>& GetFieldIds() const { return fieldIds_; }

private:
    EntityKey key_;
    std::vector<uint32_t> fieldIds_;
};

} // namespace geobridge
