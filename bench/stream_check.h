// Numbered packets, checked at the far end. A packet's number is in its first eight payload bytes (after its
// IP and UDP headers) and every payload byte after them follows from it, so that no two packets of a run of
// fewer than 256 carry the same byte at any position and no constant fill (a zeroed or pre-filled buffer)
// matches more than one byte in 256; the headers are the template's. The far end takes each packet as it
// arrives and counts it wrong unless it is whole (its length, its headers, its number's bytes) and the next
// number; so every byte came, in order, once. A waiter is woken only once the count it waits for is reached.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelo_bench {

using Frame = std::vector<uint8_t>;

constexpr size_t kNumberOffset = 28;
constexpr size_t kPayloadOffset = kNumberOffset + sizeof(uint64_t);
constexpr size_t kLongestPacket = 65536;

// Byte i of packet `number` (i past its number) is (number * kNumberStep + i) modulo 256, read off a ramp so
// that writing and checking a packet each cost one copy or comparison. The step is odd: packets k apart
// differ at every byte unless k is a multiple of 256.
constexpr unsigned kNumberStep = 0x9D;

inline const uint8_t* PayloadAt(uint64_t number)
{
    static const std::array<uint8_t, 256 + kLongestPacket> ramp = [] {
        std::array<uint8_t, 256 + kLongestPacket> bytes{};
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = (uint8_t)i;
        }
        return bytes;
    }();
    return ramp.data() + ((number * kNumberStep + kPayloadOffset) & 0xFF);
}

// Numbers a packet of `length` bytes (at least kPayloadOffset, at most kLongestPacket) and writes its payload.
inline void Number(uint8_t* packet, size_t length, uint64_t number)
{
    std::memcpy(packet + kNumberOffset, &number, sizeof(number));
    std::memcpy(packet + kPayloadOffset, PayloadAt(number), length - kPayloadOffset);
}

class StreamCheck {
public:
    // A UDP checksum that covers the number (an answer's) is left out of the comparison.
    explicit StreamCheck(const Frame& packet, bool udpChecksum = false) : template_(packet), udpChecksum_(udpChecksum) {}

    void Take(const uint8_t* data, size_t length)
    {
        uint64_t number = 0;
        if (length >= kPayloadOffset) {
            std::memcpy(&number, data + kNumberOffset, sizeof(number));
        }
        const size_t checksum = udpChecksum_ ? kNumberOffset - 2 : kNumberOffset;
        const bool whole = length == template_.size() && length >= kPayloadOffset && length <= kLongestPacket &&
                           std::memcmp(data, template_.data(), checksum) == 0 &&
                           std::memcmp(data + kPayloadOffset, PayloadAt(number), length - kPayloadOffset) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!whole || number != count_) {
            wrong_++;
        }
        count_++;
        if (count_ >= awaited_) {
            reached_.notify_one();
        }
    }
    // The number the next packet sent must carry.
    uint64_t Next()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // TRUE once `count` packets came in all, within ten seconds, and none of them was wrong.
    bool WaitFor(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = count;
        const bool reached = reached_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
        awaited_ = UINT64_MAX;
        return reached && count_ == count && wrong_ == 0;
    }

private:
    const Frame template_;
    const bool udpChecksum_;
    std::mutex mutex_;
    std::condition_variable reached_;
    uint64_t count_ = 0;
    uint64_t wrong_ = 0;
    uint64_t awaited_ = UINT64_MAX;
};

} // namespace kelo_bench
