// The receive ring of an open port (81,920 bytes, marks at 80 and 90 %), reached through the module's data
// and the client's reads: a chunk is stored across the ring's end and read back in order; one the ring
// cannot take, or any that comes above the 90 % mark, waits (in its transfer's record, or at the module)
// instead of being dropped, and arrives once reads make room; nothing is counted as an overrun.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr size_t kRing = 81920;

struct RingCase {
    const char* label;
    size_t filled;    // bytes received and then read before the case, all but `unread` of them: they move
    size_t unread;    // the ring's write position to `filled` (a ring read empty starts again at 0)
    size_t chunk;     // then this many bytes more, in transfers of at most 4,096
    size_t ringAfter; // bytes the ring holds once the chunk has come; 0: past the 90 % mark, the ring holds at
                      // most one transfer more than the mark and the rest waits in the records
};

std::ostream& operator<<(std::ostream& os, const RingCase& c) { return os << c.label; }

const RingCase kRingCases[] = {
    {"EmptyTakesAChunk", 0, 0, 4000, 4000},
    {"ChunkAcrossTheEnd", 70000, 1000, 12000, 13000},
    {"ChunkEndingAtTheEnd", 70000, 1000, kRing - 70000, kRing - 70000 + 1000},
    // Stored while the ring is at or below 90 % (73,728 bytes); the transfers after that wait.
    {"AboveNinetyPercentWaits", 0, 0, 80000, 0},
    {"AcrossTheEndAboveNinetyPercentWaits", 60000, 30000, 50000, 0},
};

class Ring : public DataPathTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(Ring, StoresWhatFitsAndKeepsTheRestInOrder)
{
    const RingCase& c = GetParam();
    OpenPort();
    ASSERT_EQ(kRing, port_->RingSize);
    size_t pushed = 0;
    size_t read = 0;
    std::vector<uint8_t> got;
    if (c.filled != 0) {
        Device()->PushBulkIn(Pattern(0, c.filled));
        pushed = c.filled;
        // All in the ring before one read takes its share, so the positions are exactly these.
        ASSERT_TRUE(Eventually([&] { return RingUsed() == c.filled; })) << "the ring holds " << RingUsed();
        ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, (ULONG)(c.filled - c.unread)));
        read = got.size();
        ASSERT_TRUE(got == Pattern(0, read));
        ASSERT_EQ(c.unread, RingUsed());
    }
    for (size_t at = 0; at < c.chunk; at += 4096) {
        Device()->PushBulkIn(Pattern(pushed + at, std::min<size_t>(4096, c.chunk - at)));
    }
    pushed += c.chunk;
    if (c.ringAfter != 0) {
        ASSERT_TRUE(Eventually([&] { return RingUsed() == c.ringAfter; })) << "the ring holds " << RingUsed();
    } else {
        // Once the port has come to rest: the reader stops asking for more near the mark, so the rest waits in
        // its records or at the module.
        ASSERT_TRUE(k::Settle()) << "the port never came to rest";
        EXPECT_LE(RingUsed(), kRing * 9 / 10 + 4096) << "the ring took chunks above its 90 % mark";
        EXPECT_LT(RingUsed(), pushed - read) << "nothing waits outside the ring";
    }

    got = ReadAll(pushed - read, {70000});
    EXPECT_TRUE(got == Pattern(read, pushed - read)) << "the bytes came back out of order or changed";
    EXPECT_EQ(0u, CommStatus().AmountInInQueue);
    EXPECT_EQ(0u, Stats().BufferOverrunErrorCount);
    EXPECT_EQ(0u, CommStatus().Errors & 0x08) << "a queue overrun among the port's errors";
}

INSTANTIATE_TEST_SUITE_P(Positions, Ring, ::testing::ValuesIn(kRingCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
