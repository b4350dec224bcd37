// Entity keys: their order and equality, copies and moves, and growth, for keys held inline and on the heap.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "db_rows.h"

namespace geobridge {
namespace {

using Numbers = std::vector<uint32_t>;

// Reads the key through its iterators into a plain vector, so the checks that use it don't depend
// on the key's own comparison operators.
Numbers NumbersOf(const EntityKey& key)
{
    return Numbers(key.begin(), key.end());
}

// Starts from an empty key and appends one number at a time, so a list of five or more is first
// held inline and then outgrows it on the fifth push_back.
EntityKey KeyOf(const Numbers& numbers)
{
    EntityKey key;
    for (uint32_t n : numbers) {
        key.push_back(n);
    }
    return key;
}

// Lengths on both sides of the four numbers a key holds in itself.
const Numbers kKeys[] = {{}, {48, 1, 16}, {48, 5, 16, 1}, {1, 2, 3, 4, 5}, {0x80000000u, 9, 8, 7, 6, 5, 4, 3, 2}};

TEST(EntityKey, OrdersNumberByNumberUnsignedWithTheShorterPrefixFirst)
{
    // The rows with the top bit set tell unsigned from signed comparison: as a signed number
    // 0x80000000 would be negative and sort before 1, but here it must sort after it.
    const struct {
        const char* what;
        Numbers a;
        Numbers b;
        int order; // -1: a before b, 0: equal, 1: b before a
    } cases[] = {
        {"empty keys", {}, {}, 0},
        {"empty before any", {}, {0}, -1},
        {"equal inline", {48, 1, 16}, {48, 1, 16}, 0},
        {"last number decides", {48, 1, 16}, {48, 1, 17}, -1},
        {"first number decides over length", {2}, {1, 9, 9, 9, 9, 9}, 1},
        {"inline prefix first", {48, 1}, {48, 1, 16}, -1},
        {"full inline key before its heap extension", {48, 5, 16, 1}, {48, 5, 16, 1, 0}, -1},
        {"heap prefix first", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, -1},
        {"equal heap", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 0},
        {"heap number decides", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, -1},
        {"unsigned inline", {0x80000000u}, {1}, 1},
        {"unsigned third number", {48, 1, 0x80000000u}, {48, 1, 1}, 1},
        {"unsigned on the heap", {1, 2, 3, 4, 5, 0x80000000u}, {1, 2, 3, 4, 5, 1}, 1},
        {"all bits set", {0xFFFFFFFFu}, {0x7FFFFFFFu}, 1},
    };
    for (const auto& c : cases) {
        const EntityKey a = KeyOf(c.a);
        const EntityKey b = KeyOf(c.b);
        // Each pair is compared in both directions, so a row with order -1 needs a < b to be true
        // and b < a to be false.
        EXPECT_EQ(a < b, c.order < 0) << c.what;
        EXPECT_EQ(b < a, c.order > 0) << c.what;
        EXPECT_EQ(a == b, c.order == 0) << c.what;
        EXPECT_EQ(b == a, c.order == 0) << c.what;
        EXPECT_EQ(a != b, c.order != 0) << c.what;
        EXPECT_EQ(a > b, c.order > 0) << c.what;
        EXPECT_EQ(a <= b, c.order <= 0) << c.what;
        EXPECT_EQ(a >= b, c.order >= 0) << c.what;
        // Checks the row against std::vector's lexicographic order as well, so a wrong expected
        // order in the table also fails.
        EXPECT_EQ(a < b, c.a < c.b) << c.what << ": not the order of the number lists";
    }
}

TEST(EntityKey, AnOrderedMapListsKeysAsItListsTheirNumbers)
{
    std::map<EntityKey, size_t> keys;
    std::map<Numbers, size_t> lists;
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        keys.emplace(KeyOf(kKeys[i]), i);
        lists.emplace(kKeys[i], i);
        // The tags from 100 up stay apart from the kKeys indexes 0 to 4. These keys fall between
        // the others: {1, 0x80000000} must follow {1, 2, 3, 4, 5}, because 0x80000000 is above 2
        // when unsigned.
        keys.emplace(EntityKey{static_cast<uint32_t>(i), 0x80000000u}, 100 + i);
        lists.emplace(Numbers{static_cast<uint32_t>(i), 0x80000000u}, 100 + i);
    }
    std::vector<size_t> keyOrder;
    std::vector<size_t> listOrder;
    for (const auto& entry : keys) {
        keyOrder.push_back(entry.second);
    }
    for (const auto& entry : lists) {
        listOrder.push_back(entry.second);
    }
    // Both maps must yield 0, 100, 3, 101, 102, 103, 104, 1, 2, 4. If two different keys compared
    // as equivalent, emplace would drop the second and the lists would differ in length.
    EXPECT_EQ(keyOrder, listOrder);
}

TEST(EntityKey, CopiesAndMovesKeepTheNumbers)
{
    for (const Numbers& numbers : kKeys) {
        // Pairing every list with every other covers assignment from inline to heap, from heap to
        // inline, and between keys of the same kind.
        for (const Numbers& before : kKeys) {
            const std::string what = testing::PrintToString(numbers) + " over " + testing::PrintToString(before);
            const EntityKey original = KeyOf(numbers);

            const EntityKey copied(original);
            EXPECT_EQ(NumbersOf(copied), numbers) << what;
            EntityKey assigned = KeyOf(before);
            assigned = original;
            EXPECT_EQ(NumbersOf(assigned), numbers) << what;
            EXPECT_EQ(NumbersOf(original), numbers) << what << ": the copied key changed";

            EntityKey source = KeyOf(numbers);
            const EntityKey moved(std::move(source));
            EXPECT_EQ(NumbersOf(moved), numbers) << what;
            EntityKey moveAssigned = KeyOf(before);
            // The right side is a temporary, so this assigns from an rvalue over a key that
            // already holds numbers.
            moveAssigned = KeyOf(numbers);
            EXPECT_EQ(NumbersOf(moveAssigned), numbers) << what;

            // A moved-from key is empty and takes new numbers.
            EXPECT_TRUE(source.empty()) << what;
            source.push_back(7);
            EXPECT_EQ(NumbersOf(source), Numbers{7}) << what;

            // Assigning through an alias must leave the numbers intact; releasing the old storage
            // before copying would lose those of a heap key.
            EntityKey& same = assigned;
            assigned = same;
            EXPECT_EQ(NumbersOf(assigned), numbers) << what << ": assigned to itself";
        }
    }
}

TEST(EntityKey, GrowsPastTheInlineNumbersKeepingThemAll)
{
    EntityKey key;
    Numbers expected;
    // The fifth number crosses the inline limit. The largest value, 12 * 0x11111111 = 0xCCCCCCCC,
    // still fits 32 bits, and all twelve differ, so a lost or misplaced number shows.
    for (uint32_t n = 1; n <= 12; ++n) {
        key.push_back(n * 0x11111111u);
        expected.push_back(n * 0x11111111u);
        ASSERT_EQ(key.size(), expected.size());
        EXPECT_EQ(NumbersOf(key), expected) << "after " << n << " numbers";
        EXPECT_EQ(key[n - 1], expected.back());
    }

    // The fills run in this order on the same key, so each must fully replace the previous one,
    // including the drop from nine numbers to two.
    const struct {
        size_t count;
        uint32_t value;
    } fills[] = {{0, 1}, {3, 7}, {4, 0}, {5, 0x80000000u}, {9, 2}, {2, 3}};
    for (EntityKey start : {EntityKey{}, EntityKey{1, 2, 3, 4, 5, 6, 7}}) {
        for (const auto& f : fills) {
            start.assign(f.count, f.value);
            // The parentheses matter: Numbers(3, 7) is three sevens, while braces would make the
            // list 3, 7.
            EXPECT_EQ(NumbersOf(start), Numbers(f.count, f.value)) << f.count << " of " << f.value;
        }
        start.clear();
        EXPECT_TRUE(start.empty());
        start.push_back(5);
        start[0] = 6;
        EXPECT_EQ(start, (EntityKey{6}));
    }
}

TEST(EntityKey, PrintsAsAListOfNumbers)
{
    // The expected text is the form GoogleTest gives containers, with the top-bit number printed
    // as unsigned decimal.
    EXPECT_EQ(testing::PrintToString(EntityKey{}), "{}");
    EXPECT_EQ(testing::PrintToString(EntityKey{48, 1, 16}), "{ 48, 1, 16 }");
    EXPECT_EQ(testing::PrintToString(EntityKey{1, 2, 3, 4, 0x80000000u}), "{ 1, 2, 3, 4, 2147483648 }");
}

} // namespace
} // namespace geobridge
