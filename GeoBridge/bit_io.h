// Bit-field readers and writers at a bit cursor, least (order 1) or most (order 0) significant bit first,
// and the packer's bit buffer. Status 0 done, 8 not enough bits or room, 87 bad bit count (writers: also a
// cursor already at the end); the cursor moves only on 0.
#pragma once

#include <cstdint>

namespace geobridge {

constexpr uint8_t kMsbFirst = 0;
constexpr uint8_t kLsbFirst = 1;
constexpr uint32_t kBitsDone = 0;
constexpr uint32_t kBitsShort = 8;
constexpr uint32_t kBitsBadCount = 87;

uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint8_t& value, uint8_t order);
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint16_t& value, uint8_t order);
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint32_t& value, uint8_t order);
uint32_t ReadBits(const uint8_t* data, uint32_t& cursor, uint32_t limit, uint32_t count, uint64_t& value, uint8_t order);

// Writers OR the low `count` bits of the value into the buffer (which starts zeroed).
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int8_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint8_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int16_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint16_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int32_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint32_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, int64_t value, uint8_t order);
uint32_t WriteBits(uint8_t* data, uint32_t& cursor, uint32_t capacity, uint32_t count, uint64_t value, uint8_t order);

struct sBitBuffer {
    uint8_t* data = nullptr;
    uint32_t cursor = 0;
    uint32_t capacity = 0;     // in bits
    uint8_t order = kLsbFirst;
    uint32_t highWater = 0;    // the largest cursor reached

    uint32_t WriteBits(uint32_t count, int32_t value);
    uint32_t WriteBits(uint32_t count, uint8_t value);
    uint32_t WriteBits(uint32_t count, uint32_t value);
    uint32_t WriteBits(uint32_t count, uint64_t value);
    void Raise() { highWater = cursor > highWater ? cursor : highWater; }
};

} // namespace geobridge
