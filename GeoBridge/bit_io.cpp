// Bit readers and writers. Masks are built without shifting by the full width.
#include "bit_io.h"

namespace geobridge {
namespace {

// Copies bit fields of 1 to 64 bits between integers and a byte buffer, at a cursor counted in
// bits. The public overloads differ only in value type: reads pass through ReadWidth into ReadAny,
// writes go straight to WriteAny. Both loops cut a field at byte boundaries and handle at most 8
// bits a step. They work on a local copy of the cursor and store it back only on success, so a
// refused call moves nothing. The sBitBuffer members feed the struct's own state to the free
// writers and then update its high-water mark.
constexpr uint32_t Mask8(uint32_t bits)
{
    return (1u << bits) - 1u; // bits is 1..8
}

uint32_t ReadAny(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint32_t width,
                 uint64_t& value, uint8_t order)
{
    // Tested before the room check, so a 9-bit read into a uint8_t gives kBitsBadCount even when
    // the data is also too short.
    if (count < 1 || count > width) {
        return kBitsBadCount;
    }
    // Comparing the remaining bits cannot wrap, as cursor + count could. With limit 16 and cursor
    // 12, a count of 5 finds 4 bits left and gives kBitsShort.
    if (cursor >= limit || limit - cursor < count) {
        return kBitsShort;
    }
    uint64_t v = 0;
    uint32_t pos = cursor;
    uint32_t done = 0;
    // Whole bytes on a byte boundary need no masking. Setting done to count makes the loop below
    // do nothing.
    if (order != kMsbFirst && pos % 8 == 0 && count % 8 == 0) {
        for (uint32_t i = 0; i < count / 8; ++i) {
            v |= static_cast<uint64_t>(data[pos / 8 + i]) << (8 * i); // aligned little-endian load
        }
        done = count;
        pos += count;
    }
    while (done < count) {
        const uint32_t offset = pos % 8;
        // The smaller of what this byte still holds and what the field still needs: 10 bits from
        // offset 5 are taken as 3, then 7.
        const uint32_t take = (8 - offset) < (count - done) ? (8 - offset) : (count - done);
        const uint8_t byte = data[pos / 8];
        if (order == kMsbFirst) {
            // Earlier bits move up to make room for the new piece. From byte 0xB4, offset 2 and
            // take 3 shift right by 3 and yield 6.
            v = (v << take) | ((byte >> (8 - offset - take)) & Mask8(take));
        } else {
            // Here the first piece is the lowest. The cast comes before the shift because done can
            // pass 31. Byte 0xB4 with offset 2 and take 3 yields 5.
            v |= static_cast<uint64_t>((byte >> offset) & Mask8(take)) << done;
        }
        done += take;
        pos += take;
    }
    value = v;
    cursor = pos;
    return kBitsDone;
}

uint32_t WriteAny(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint64_t value, uint8_t order)
{
    if (cursor == capacity || count < 1 || count > 64) {
        return kBitsBadCount;
    }
    if (cursor > capacity || capacity - cursor < count) {
        return kBitsShort;
    }
    uint32_t pos = cursor;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t offset = pos % 8;
        const uint32_t take = (8 - offset) < (count - done) ? (8 - offset) : (count - done);
        uint32_t bits = 0;
        if (order == kMsbFirst) {
            // The highest remaining bits go first: 10 bits at offset 5 use shifts of 7 and then 0.
            // Bits above count are masked off.
            bits = static_cast<uint32_t>(value >> (count - done - take)) & Mask8(take);
            data[pos / 8] = static_cast<uint8_t>(data[pos / 8] | (bits << (8 - offset - take)));
        } else {
            bits = static_cast<uint32_t>(value >> done) & Mask8(take);
            // Bits are only ever set, so writing 1 over an old 2 leaves 3.
            data[pos / 8] = static_cast<uint8_t>(data[pos / 8] | (bits << offset));
        }
        done += take;
        pos += take;
    }
    cursor = pos;
    return kBitsDone;
}

template <class T>
uint32_t ReadWidth(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, T& value, uint8_t order)
{
    uint64_t v = 0;
    // The width of T caps count, so the cast below loses no bits.
    const uint32_t status = ReadAny(data, cursor, limit, count, sizeof(T) * 8, v, order);
    if (status == kBitsDone) {
        value = static_cast<T>(v);
    }
    return status;
}

} // namespace

uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint8_t& value, uint8_t order)
{
    return ReadWidth(data, cursor, limit, count, value, order);
}
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint16_t& value, uint8_t order)
{
    return ReadWidth(data, cursor, limit, count, value, order);
}
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint32_t& value, uint8_t order)
{
    return ReadWidth(data, cursor, limit, count, value, order);
}
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint64_t& value, uint8_t order)
{
    return ReadWidth(data, cursor, limit, count, value, order);
}

// Signed values are written as their two's-complement bits (sign-extended to 64 first).
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int8_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, static_cast<uint64_t>(static_cast<int64_t>(value)), order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint8_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, value, order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int16_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, static_cast<uint64_t>(static_cast<int64_t>(value)), order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint16_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, value, order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int32_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, static_cast<uint64_t>(static_cast<int64_t>(value)), order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint32_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, value, order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int64_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, static_cast<uint64_t>(value), order);
}
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint64_t value, uint8_t order)
{
    return WriteAny(data, cursor, capacity, count, value, order);
}

uint32_t sBitBuffer::WriteBits(uint32_t count, int32_t value)
{
    // The qualifier is needed because the member name hides the free overloads. Raise runs even
    // after a refusal, when the cursor has stayed put.
    const uint32_t status = geobridge::WriteBits(data, cursor, capacity, count, value, order);
    Raise();
    return status;
}
uint32_t sBitBuffer::WriteBits(uint32_t count, uint8_t value)
{
    const uint32_t status = geobridge::WriteBits(data, cursor, capacity, count, value, order);
    Raise();
    return status;
}
uint32_t sBitBuffer::WriteBits(uint32_t count, uint32_t value)
{
    const uint32_t status = geobridge::WriteBits(data, cursor, capacity, count, value, order);
    Raise();
    return status;
}
uint32_t sBitBuffer::WriteBits(uint32_t count, uint64_t value)
{
    const uint32_t status = geobridge::WriteBits(data, cursor, capacity, count, value, order);
    Raise();
    return status;
}

} // namespace geobridge
