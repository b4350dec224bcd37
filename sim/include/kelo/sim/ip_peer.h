// The simple peer inside the module that the network function routes IP packets to: it answers ICMP and
// ICMPv6 echo requests to any address, sends every UDP datagram back to its sender, and serves TCP as an
// echo service on every port (SYN is answered with SYN-ACK, data is acknowledged and echoed, FIN is
// answered with FIN-ACK). Anything else is counted as dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelo::sim {

class IpPeer {
public:
    using Packet = std::vector<uint8_t>;
    struct Counters {
        uint64_t echoes = 0;      // ICMP and ICMPv6 echo requests answered
        uint64_t datagrams = 0;   // UDP datagrams sent back
        uint64_t segments = 0;    // TCP segments answered
        uint64_t dropped = 0;     // malformed, unknown or not for the peer
    };

    // One bare IP packet from the host; returns what the peer sends back (possibly nothing).
    std::vector<Packet> OnPacket(const uint8_t* data, size_t length);
    Counters Count() const;

private:
    mutable std::mutex mutex_;
    Counters counters_;
};

// The 16-bit ones' complement sum of the Internet checksum over `length` bytes, added to `sum`.
uint32_t InternetSum(const uint8_t* data, size_t length, uint32_t sum = 0);
uint16_t FoldChecksum(uint32_t sum);

} // namespace kelo::sim
