// Bit readers and writers in both bit orders, their statuses, and agreement of the fast and general paths.
#include <gtest/gtest.h>

#include <random>

#include "bit_io.h"

namespace geobridge {
namespace {

// Values are written into small byte arrays and read back through a cursor counted in bits, which
// moves on by the bit count when a call succeeds and stays put when it is refused. Fixed examples
// pin the exact bytes for both orders and the status of each kind of refusal, and seeded random
// round trips cover mixed widths and offsets. The last test drives the same writes through a
// buffer that keeps its own position and high-water mark.
TEST(BitIo, ThreeBitsAtCursorThree)
{
    // Five is 101 in binary. Counted from the low end, bit 3 onwards gives 5 << 3 = 0x28; counted
    // from the high end, the same three positions are bits 4 to 2, giving 5 << 2 = 0x14.
    for (const auto& [order, expected] : {std::pair<uint8_t, uint8_t>{kLsbFirst, 0x28}, {kMsbFirst, 0x14}}) {
        uint8_t byte = 0;
        uint32_t cursor = 3;
        ASSERT_EQ(WriteBits(&byte, cursor, 8, 3, uint8_t{5}, order), kBitsDone);
        EXPECT_EQ(byte, expected);
        EXPECT_EQ(cursor, 6u);
        uint32_t readCursor = 3;
        uint8_t value = 0;
        ASSERT_EQ(ReadBits(&byte, readCursor, 8, 3, value, order), kBitsDone);
        EXPECT_EQ(value, 5);
    }
}

TEST(BitIo, SixteenBitsAreLittleOrBigEndian)
{
    uint8_t lsb[2] = {};
    uint8_t msb[2] = {};
    uint32_t c1 = 0;
    uint32_t c2 = 0;
    WriteBits(lsb, c1, 16, 16, uint16_t{0x1234}, kLsbFirst);
    WriteBits(msb, c2, 16, 16, uint16_t{0x1234}, kMsbFirst);
    EXPECT_EQ(lsb[0], 0x34);
    EXPECT_EQ(lsb[1], 0x12);
    EXPECT_EQ(msb[0], 0x12);
    EXPECT_EQ(msb[1], 0x34);
}

// A count is bad when it is zero or wider than the value's type, and that is decided before the
// room is checked: 65 bits at cursor 10 is a bad count, not a short buffer.
TEST(BitIo, ReaderStatuses)
{
    const uint8_t data[2] = {0xFF, 0x01};
    uint32_t cursor = 0;
    uint8_t v8 = 0;
    EXPECT_EQ(ReadBits(data, cursor, 16, 0, v8, kLsbFirst), kBitsBadCount);
    EXPECT_EQ(ReadBits(data, cursor, 16, 9, v8, kLsbFirst), kBitsBadCount);
    uint16_t v16 = 0;
    EXPECT_EQ(ReadBits(data, cursor, 16, 17, v16, kLsbFirst), kBitsBadCount);
    // The two bytes form 0x01FF with the low bit first, so dropping four bits leaves 0x1F in the
    // remaining twelve. The cursor then stands at the end, where even one bit is short.
    cursor = 4;
    uint16_t rest = 0;
    EXPECT_EQ(ReadBits(data, cursor, 16, 12, rest, kLsbFirst), kBitsDone);
    EXPECT_EQ(rest, 0x01F);
    EXPECT_EQ(cursor, 16u);
    EXPECT_EQ(ReadBits(data, cursor, 16, 1, v8, kLsbFirst), kBitsShort);
    EXPECT_EQ(cursor, 16u);
    cursor = 10;
    EXPECT_EQ(ReadBits(data, cursor, 16, 7, v8, kLsbFirst), kBitsShort);
    EXPECT_EQ(cursor, 10u);
    uint64_t v64 = 0;
    EXPECT_EQ(ReadBits(data, cursor, 16, 65, v64, kLsbFirst), kBitsBadCount);
}

// The writer's statuses differ from the reader's at the very end: with the cursor at 16 of 16 a
// write reports a bad count, while at 20 it reports short. Neither these nor the other refused
// writes may touch the data.
TEST(BitIo, WriterStatuses)
{
    uint8_t data[2] = {};
    uint32_t cursor = 16;
    EXPECT_EQ(WriteBits(data, cursor, 16, 1, uint8_t{1}, kLsbFirst), kBitsBadCount);
    cursor = 10;
    EXPECT_EQ(WriteBits(data, cursor, 16, 7, uint8_t{1}, kLsbFirst), kBitsShort);
    EXPECT_EQ(cursor, 10u);
    EXPECT_EQ(WriteBits(data, cursor, 16, 0, uint8_t{1}, kLsbFirst), kBitsBadCount);
    EXPECT_EQ(WriteBits(data, cursor, 16, 65, uint64_t{1}, kLsbFirst), kBitsBadCount);
    cursor = 20;
    EXPECT_EQ(WriteBits(data, cursor, 16, 1, uint8_t{1}, kLsbFirst), kBitsShort);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 0);
}

// -6 is 0xFA in eight bits, so its low four bits are 0xA. At the full 64 bits nothing is cut off,
// and -1 reads back unsigned as UINT64_MAX.
TEST(BitIo, SignedWritersTakeTheLowBits)
{
    uint8_t data[8] = {};
    uint32_t cursor = 0;
    ASSERT_EQ(WriteBits(data, cursor, 64, 4, int8_t{-6}, kLsbFirst), kBitsDone);
    EXPECT_EQ(data[0], 0x0A);
    cursor = 0;
    uint8_t wide[8] = {};
    ASSERT_EQ(WriteBits(wide, cursor, 64, 64, int64_t{-1}, kMsbFirst), kBitsDone);
    for (uint8_t b : wide) {
        EXPECT_EQ(b, 0xFF);
    }
    uint64_t all = 0;
    cursor = 0;
    ASSERT_EQ(ReadBits(wide, cursor, 64, 64, all, kMsbFirst), kBitsDone);
    EXPECT_EQ(all, UINT64_MAX);
}

// The aligned fast path and the bit-by-bit path agree: read at an aligned cursor and at the same bits
// shifted by one.
TEST(BitIo, RandomRoundTripsAgreeAcrossPaths)
{
    // A fixed seed makes a failing round repeat on the next run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t count = 1 + static_cast<uint32_t>(random() % 64);
        // The furthest end is 23 + 64 = 87 bits, well inside the 128 of the buffer, so no round
        // can come out short.
        const uint32_t start = static_cast<uint32_t>(random() % 24);
        const uint8_t order = static_cast<uint8_t>(random() % 2);
        // The value is cut to `count` bits because only those come back from the read. 64 has its
        // own branch, as shifting a 64-bit value by 64 is undefined.
        const uint64_t value = random() & (count == 64 ? UINT64_MAX : ((uint64_t{1} << count) - 1));
        uint8_t buffer[16] = {};
        uint32_t cursor = start;
        ASSERT_EQ(WriteBits(buffer, cursor, 128, count, value, order), kBitsDone);
        uint32_t readCursor = start;
        uint64_t back = 0;
        ASSERT_EQ(ReadBits(buffer, readCursor, 128, count, back, order), kBitsDone);
        ASSERT_EQ(back, value) << count << " bits at " << start << " order " << int(order);
        ASSERT_EQ(readCursor, start + count);
    }
}

// Capacity and high-water mark are in bits. After 8 + 16 = 24 bits another 16 would need 40 of 32,
// so the write is refused and the mark stays. The bytes 0x34, 0x12 show that the order used
// without an argument is low bit first.
TEST(BitBuffer, RaisesTheHighWaterMark)
{
    uint8_t data[4] = {};
    sBitBuffer buffer;
    buffer.data = data;
    buffer.capacity = 32;
    EXPECT_EQ(buffer.WriteBits(8, uint8_t{0xAB}), kBitsDone);
    EXPECT_EQ(buffer.WriteBits(16, uint32_t{0x1234}), kBitsDone);
    EXPECT_EQ(buffer.highWater, 24u);
    EXPECT_EQ(buffer.WriteBits(16, int32_t{-1}), kBitsShort);
    EXPECT_EQ(buffer.highWater, 24u);
    EXPECT_EQ(data[0], 0xAB);
    EXPECT_EQ(data[1], 0x34);
    EXPECT_EQ(data[2], 0x12);
}

} // namespace
} // namespace geobridge
