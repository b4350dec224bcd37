// Payloads built to hurt: huge counts, elements of no width, sizes past the end, random bytes. Each walk
// ends with a clear result and a bounded number of records.
#include <gtest/gtest.h>

#include <random>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::sTables;

sTables HostileTables()
{
    sTables t;
    t.field = {
        "1^\"Count\"^32^0^6^0", "2^\"Text\"^0^0^11^0", "3^\"Item\"^8^0^2^0", "4^\"Name\"^8^0^9^0",
        "5^\"First\"^64^0^7^0", "6^\"Last\"^64^0^7^0", "7^\"Wide\"^16^0^10^0", "8^\"Bytes\"^32^0^6^0",
    };
    t.structs = {
        // 10: a huge count of strings that take no bits at the end of the payload
        "10^0^0^1^\"\"^-1^0^\"\"", "10^1^0^2^\"\"^-1^2^\"1\"",
        // 20: a huge count of elements whose only fragment is absent
        "20^0^0^1^\"\"^-1^0^\"\"", "20^1^1^21^\"Element\"^-1^2^\"1\"", "21^0^0^3^\"\"^-1^5^\"1 = 7\"",
        // 30: a string whose length in characters runs past the end
        "30^0^0^1^\"\"^-1^0^\"\"", "30^1^0^4^\"\"^-1^10^\"1\"",
        // 40: first and last index at the ends of the 64-bit range
        "40^0^0^5^\"\"^-1^0^\"\"", "40^1^0^6^\"\"^-1^0^\"\"", "40^2^0^3^\"\"^-1^6^\"5 6\"",
        // 50: a length in bytes that overflows 32 bits once multiplied
        "50^0^0^8^\"\"^-1^0^\"\"", "50^1^0^7^\"\"^-1^9^\"8\"",
        // 60: a pad in bytes far past the payload
        "60^0^0^8^\"\"^-1^0^\"\"", "60^1^4^8^\"\"^-1^0^\"\"", "60^2^0^3^\"\"^-1^0^\"\"",
        // 70: a count from an expression that overflows
        "70^0^0^5^\"\"^-1^0^\"\"", "70^1^0^3^\"\"^-1^7^\"5 * 4\"",
        // 80: a huge count of single bytes
        "80^0^0^1^\"\"^-1^0^\"\"", "80^1^0^3^\"\"^-1^2^\"1\"",
    };
    t.entity = {
        "50^\"10,16\"^\"PDS/Hostile/Empty Strings\"^10", "50^\"20,16\"^\"PDS/Hostile/Absent Elements\"^20",
        "50^\"30,16\"^\"PDS/Hostile/Long Name\"^30",     "50^\"40,16\"^\"PDS/Hostile/Index Range\"^40",
        "50^\"50,16\"^\"PDS/Hostile/Byte Length\"^50",   "50^\"60,16\"^\"PDS/Hostile/Pad\"^60",
        "50^\"70,16\"^\"PDS/Hostile/Expression\"^70",    "50^\"80,16\"^\"PDS/Hostile/Many Bytes\"^80",
    };
    t.enums = {"10^\"Unused\"^-1^0"};
    t.enumEntry = {"10^1^\"One\""};
    return t;
}

class HostilePayload : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::WriteTables(folder, HostileTables());
        ASSERT_TRUE(db.LoadFromFolder(folder.WidePath()));
    }

    std::pair<bool, size_t> Parse(uint32_t n, const std::vector<uint8_t>& payload)
    {
        cDataParser parser(db, message, {50, n, 16}, payload.data(), static_cast<uint32_t>(payload.size()));
        const bool ok = parser.ReadAllFields();
        EXPECT_LE(parser.GetFields().size(), cProtocolEntityNav::kMaxWalkSteps);
        return {ok, parser.GetFields().size()};
    }

    test::cScratchFolder folder;
    cCoreDatabase db;
    sProtocolBuffer message = test::MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 23);
};

TEST_F(HostilePayload, HugeCountsOfEmptyElementsStopAtTheWalkBound)
{
    // Elements that read nothing are a normal walk's, up to their own bound: the count, then as many empty
    // strings as the walk allows, then the refusal.
    EXPECT_EQ(Parse(10, {0xFF, 0xFF, 0xFF, 0xFF}),
              (std::pair<bool, size_t>{false, 2 + cProtocolEntityNav::kMaxElementsReadingNothing}));
    EXPECT_EQ(Parse(20, {0xFF, 0xFF, 0xFF, 0xFF}), (std::pair<bool, size_t>{false, 1}));
    // Elements that read nothing before the end stop at the walk's bound, which the payload sets.
    EXPECT_EQ(Parse(20, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), (std::pair<bool, size_t>{false, 1}));
    // Real counts are read.
    EXPECT_EQ(Parse(10, {0x02, 0, 0, 0, 'a', 0, 'b', 0}), (std::pair<bool, size_t>{true, 3}));
    EXPECT_EQ(Parse(20, {0x02, 0, 0, 0, 1}), (std::pair<bool, size_t>{true, 1}));
}

TEST_F(HostilePayload, CountsLargerThanTheDataFailAtTheEnd)
{
    EXPECT_EQ(Parse(80, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}), (std::pair<bool, size_t>{false, 4}));
}

TEST_F(HostilePayload, SizesPastTheEndAndOverflowingRanges)
{
    EXPECT_FALSE(Parse(30, {0xFF, 0, 0, 0, 'a', 'b'}).first);
    EXPECT_FALSE(Parse(40, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1}).first);
    EXPECT_FALSE(Parse(50, {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}).first);
    EXPECT_FALSE(Parse(70, {0, 0, 0, 0, 0, 0, 0, 0x20, 1}).first); // 2^61 * 4 wraps negative
    // A pad far past the payload lands at its end: the field after it has nothing to read.
    EXPECT_EQ(Parse(60, {0xFF, 0xFF, 0xFF, 0xFF, 1}), (std::pair<bool, size_t>{false, 1}));
}

TEST_F(HostilePayload, RandomBytesAgainstEveryEntity)
{
    cCoreDatabase delivered;
    ASSERT_TRUE(delivered.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    std::mt19937 random(1234);
    for (cCoreDatabase* database : {&db, &delivered}) {
        for (const auto& [key, entity] : database->GetEntityTable()) {
            for (int round = 0; round < 300; ++round) {
                std::vector<uint8_t> payload(1 + random() % (round < 290 ? 48 : 4000));
                for (auto& b : payload) {
                    b = static_cast<uint8_t>(random());
                }
                cDataParser parser(*database, message, key, payload.data(), static_cast<uint32_t>(payload.size()));
                parser.ReadAllFields();
                ASSERT_LE(parser.GetFields().size(), cProtocolEntityNav::kMaxWalkSteps);
            }
        }
    }
}

} // namespace
} // namespace geobridge
