// What the network benchmarks hand to the miniport: UDP datagrams and chains of lists as the stack passes
// them over (one NET_BUFFER over one MDL each), reused once the miniport has completed them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kelo/kernel_host.h"
#include "kelo/sim/ip_peer.h"
#include "ndis.h"

namespace kelo_bench {

using Frame = std::vector<uint8_t>;

// A UDP datagram of `total` bytes of IP from port 5000 to `port`; addresses in wire order.
inline Frame Datagram(size_t total, const uint8_t from[4], const uint8_t to[4], uint16_t port)
{
    Frame p(total, 0);
    p[0] = 0x45;
    p[2] = (uint8_t)(total >> 8);
    p[3] = (uint8_t)total;
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], from, 4);
    std::memcpy(&p[16], to, 4);
    uint16_t sum = kelo::sim::FoldChecksum(kelo::sim::InternetSum(p.data(), 20));
    p[10] = (uint8_t)(sum >> 8);
    p[11] = (uint8_t)sum;
    size_t udp = total - 20;
    p[20] = 0x13;
    p[21] = 0x88;
    p[22] = (uint8_t)(port >> 8);
    p[23] = (uint8_t)port;
    p[24] = (uint8_t)(udp >> 8);
    p[25] = (uint8_t)udp;
    return p;    // UDP checksum 0: none
}

// `count` lists of the same packet, chained again for every send.
struct ListBatch {
    std::vector<Frame> data;
    std::vector<NET_BUFFER_LIST> lists;
    std::vector<NET_BUFFER> buffers;
    std::vector<PMDL> mdls;

    ListBatch(const Frame& packet, int count) : data(count, packet), lists(count), buffers(count)
    {
        for (int i = 0; i < count; i++) {
            PMDL mdl = IoAllocateMdl(data[i].data(), (ULONG)packet.size(), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            mdls.push_back(mdl);
            buffers[i].MdlChain = mdl;
            buffers[i].CurrentMdl = mdl;
            buffers[i].DataLength = (ULONG)packet.size();
            lists[i].FirstNetBuffer = &buffers[i];
        }
    }
    ~ListBatch()
    {
        for (PMDL mdl : mdls) {
            IoFreeMdl(mdl);
        }
    }
    ListBatch(const ListBatch&) = delete;
    ListBatch& operator=(const ListBatch&) = delete;

    PNET_BUFFER_LIST Chain()
    {
        for (size_t i = 0; i < lists.size(); i++) {
            lists[i].Next = i + 1 < lists.size() ? &lists[i + 1] : nullptr;
        }
        return &lists[0];
    }
};

// Numbered packets, checked at the far end: the first eight payload bytes of a datagram (after its IP and UDP
// headers) carry its number, every other byte is the template's. The far end takes each packet as it arrives
// and counts it wrong unless it is whole, equal to the template and the next number; so every byte came, in
// order, once. A waiter is woken only once the count it waits for is reached.
constexpr size_t kNumberOffset = 28;

inline void Number(uint8_t* packet, uint64_t number) { std::memcpy(packet + kNumberOffset, &number, sizeof(number)); }

class StreamCheck {
public:
    // A UDP checksum that covers the number (an answer's) is left out of the comparison.
    explicit StreamCheck(const Frame& packet, bool udpChecksum = false) : template_(packet), udpChecksum_(udpChecksum) {}

    void Take(const uint8_t* data, size_t length)
    {
        uint64_t number = 0;
        const size_t tail = kNumberOffset + sizeof(number);
        const size_t checksum = udpChecksum_ ? kNumberOffset - 2 : kNumberOffset;
        const bool whole = length == template_.size() && length >= tail &&
                           std::memcmp(data, template_.data(), checksum) == 0 &&
                           std::memcmp(data + tail, template_.data() + tail, length - tail) == 0;
        if (length >= tail) {
            std::memcpy(&number, data + kNumberOffset, sizeof(number));
        }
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
