// What the network benchmarks hand to the miniport: UDP datagrams and chains of lists as the stack passes
// them over (one NET_BUFFER over one MDL each), reused once the miniport has completed them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelo/kernel_host.h"
#include "kelo/sim/ip_peer.h"
#include "ndis.h"
#include "stream_check.h"

namespace kelo_bench {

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

} // namespace kelo_bench
