// The module's IP peer (ip_peer.h): every answer is built from the request with its addresses swapped and
// every checksum computed afresh, for IPv4 and IPv6.
#include "kelo/sim/ip_peer.h"

#include <cstring>

namespace kelo::sim {
namespace {

// Plays the remote host for raw IPv4 and IPv6 packets: a packet goes in, and at most one answer
// comes out. OnPacket parses the header, cuts a copy to the length the header states, and hands it
// to Echo, Udp or Tcp by protocol number. Each of these checks the transport part, turns the copy
// into the answer in place and ends in Finish, which sets the lengths and checksums through
// InternetSum and FoldChecksum. Nothing is remembered between packets except the counters, which
// the mutex guards.
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpV6 = 58;
constexpr size_t kIpv6Header = 40;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
// A constant will do because no connection is stored: after the handshake the host acknowledges
// 0x10000001, and Tcp takes its next sequence number from that acknowledgement.
constexpr uint32_t kPeerInitialSequence = 0x10000000;

uint16_t Get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return ((uint32_t)Get16(p) << 16) | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, (uint16_t)(v >> 16));
    Put16(p + 2, (uint16_t)v);
}

// A parsed packet: where its transport part starts and how long it is.
struct Ip {
    int version = 0;
    size_t header = 0;
    size_t total = 0;
    uint8_t protocol = 0;
};

// Fills `ip` from the header alone and returns false for what cannot be answered. `n` may exceed
// the stated total; the surplus is tolerated here and cut off in OnPacket.
bool Parse(const uint8_t* d, size_t n, Ip* ip)
{
    if (n < 1) {
        return false;
    }
    ip->version = d[0] >> 4;
    if (ip->version == 4) {
        if (n < 20) {
            return false;
        }
        // The low nibble counts 32-bit words: a first byte of 0x45 gives version 4 and a 20-byte
        // header, 0x46 a 24-byte one with options.
        ip->header = (size_t)(d[0] & 0x0F) * 4;
        ip->total = Get16(d + 2);
        ip->protocol = d[9];
        // These bounds let the handlers compute total - header without wrapping and read the
        // transport part without leaving the buffer.
        return ip->header >= 20 && ip->total >= ip->header && ip->total <= n;
    }
    if (ip->version == 6) {
        if (n < kIpv6Header) {
            return false;
        }
        ip->header = kIpv6Header;
        ip->total = kIpv6Header + Get16(d + 4);
        // Extension headers are not walked: a packet that has one shows that header's number here,
        // matches no handler and is counted as dropped.
        ip->protocol = d[6];
        return ip->total <= n;
    }
    return false;
}

// The pseudo-header sum of the transport checksum.
uint32_t PseudoSum(const IpPeer::Packet& p, const Ip& ip, size_t transportLength)
{
    uint32_t sum = 0;
    if (ip.version == 4) {
        // Source and destination lie side by side, so one run covers both: 8 bytes from offset 12
        // in IPv4, 32 bytes from offset 8 in IPv6.
        sum = InternetSum(p.data() + 12, 8);
        sum += ip.protocol;
    } else {
        sum = InternetSum(p.data() + 8, 32);
        // The IPv6 pseudo-header holds a 32-bit length, added as its two 16-bit halves.
        sum += (uint32_t)(transportLength >> 16) + (uint32_t)(transportLength & 0xFFFF);
        sum += ip.protocol;
        return sum;
    }
    return sum + (uint32_t)transportLength;
}

// Works in place on a packet that passed Parse, so both addresses are present; the buffer fits the
// larger, 16-byte IPv6 address.
void SwapAddresses(IpPeer::Packet& p, const Ip& ip)
{
    size_t at = ip.version == 4 ? 12 : 8;
    size_t size = ip.version == 4 ? 4 : 16;
    uint8_t tmp[16];
    std::memcpy(tmp, &p[at], size);
    std::memcpy(&p[at], &p[at + size], size);
    std::memcpy(&p[at + size], tmp, size);
}

// Lengths and checksums of an answer whose transport part is `transportLength` bytes.
void Finish(IpPeer::Packet& p, const Ip& ip, size_t transportLength, size_t checksumAt, bool pseudo)
{
    // The resize comes first because the IPv4 total length below is taken from the packet's size.
    p.resize(ip.header + transportLength);
    if (ip.version == 4) {
        Put16(&p[2], (uint16_t)p.size());
        p[8] = 64;
        // The checksum field lies inside the bytes being summed, so the request's old value must
        // be zeroed first; the same holds for the transport checksum below.
        Put16(&p[10], 0);
        Put16(&p[10], FoldChecksum(InternetSum(p.data(), ip.header)));
    } else {
        Put16(&p[4], (uint16_t)transportLength);
        p[7] = 64;
    }
    uint8_t* t = p.data() + ip.header;
    Put16(t + checksumAt, 0);
    uint32_t sum = pseudo ? PseudoSum(p, ip, transportLength) : 0;
    Put16(t + checksumAt, FoldChecksum(InternetSum(t, transportLength, sum)));
}

// Turns an echo request (type 8, or 128 for IPv6) into a reply (0 or 129). Identifier, sequence
// number and payload stay as they came, which lets the sender match the reply. The ICMPv6 checksum
// includes the pseudo-header, the IPv4 one does not.
bool Echo(IpPeer::Packet& p, const Ip& ip)
{
    size_t length = ip.total - ip.header;
    uint8_t* t = p.data() + ip.header;
    bool v4 = ip.version == 4;
    if (length < 8 || t[0] != (v4 ? 8 : 128) || t[1] != 0) {
        return false;
    }
    t[0] = v4 ? 0 : 129;
    SwapAddresses(p, ip);
    Finish(p, ip, length, 2, !v4);
    return true;
}

bool Udp(IpPeer::Packet& p, const Ip& ip)
{
    size_t length = ip.total - ip.header;
    uint8_t* t = p.data() + ip.header;
    // The datagram's own length must equal what the IP header leaves for it. The answer has the
    // same size, so this field needs no rewrite.
    if (length < 8 || Get16(t + 4) != length) {
        return false;
    }
    uint16_t source = Get16(t);
    Put16(t, Get16(t + 2));
    Put16(t + 2, source);
    SwapAddresses(p, ip);
    Finish(p, ip, length, 6, true);
    return true;
}

// A stateless echo: every answer takes its numbers from the segment it answers.
bool Tcp(IpPeer::Packet& p, const Ip& ip)
{
    size_t length = ip.total - ip.header;
    uint8_t* t = p.data() + ip.header;
    if (length < 20) {
        return false;
    }
    // The high nibble counts 32-bit words: 0x50 means 20 bytes, 0x80 means 32 bytes with 12 of
    // options.
    size_t header = (size_t)(t[12] >> 4) * 4;
    if (header < 20 || header > length) {
        return false;
    }
    uint8_t flags = t[13];
    size_t payload = length - header;
    uint32_t seq = Get32(t + 4);
    uint32_t ack = Get32(t + 8);
    uint8_t answer;
    uint32_t answerSeq;
    uint32_t answerAck;
    // A bare acknowledgement gets no answer, otherwise two ends would acknowledge each other's
    // acknowledgements without end.
    if ((flags & kTcpRst) != 0 || (payload == 0 && (flags & (kTcpSyn | kTcpFin)) == 0)) {
        return false;    // nothing to answer
    }
    if ((flags & kTcpSyn) != 0) {
        answer = kTcpSyn | kTcpAck;
        // SYN takes up one sequence number, so a SYN with sequence 1000 is acknowledged with 1001.
        // Data on the SYN is neither acknowledged nor echoed.
        answerSeq = kPeerInitialSequence;
        answerAck = seq + 1;
        payload = 0;
    } else {
        answer = (uint8_t)(kTcpAck | (payload > 0 ? kTcpPsh : 0) | (flags & kTcpFin));
        answerSeq = ack;
        // FIN counts as one number after the data: sequence 1001 with 5 bytes and FIN is
        // acknowledged with 1007, and the answer carries the same 5 bytes and a FIN of its own.
        answerAck = seq + (uint32_t)payload + ((flags & kTcpFin) != 0 ? 1 : 0);
    }
    // The payload is set aside because the answer has no TCP options: with a 32-byte request
    // header it moves 12 bytes forward, and the resize below would cut off its tail.
    IpPeer::Packet data(t + header, t + header + payload);
    uint16_t source = Get16(t);
    Put16(t, Get16(t + 2));
    Put16(t + 2, source);
    Put32(t + 4, answerSeq);
    Put32(t + 8, answerAck);
    t[12] = 5 << 4;
    t[13] = answer;
    Put16(t + 18, 0);
    p.resize(ip.header + 20 + data.size());
    if (!data.empty()) {
        std::memcpy(p.data() + ip.header + 20, data.data(), data.size());
    }
    SwapAddresses(p, ip);
    Finish(p, ip, 20 + data.size(), 16, true);
    return true;
}

} // namespace

namespace {
uint64_t SumOfLanes(uint64_t lanes)
{
    return (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
}
} // namespace

// Returns an unfolded sum, so a pseudo-header sum can be passed in as the start; FoldChecksum ends
// the chain. A 65535-byte run adds at most 32768 words of 65535, about 2.15 billion, which leaves
// room in 32 bits.
uint32_t InternetSum(const uint8_t* data, size_t length, uint32_t sum)
{
    size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time: the first and the second bytes of the words add up in 16-bit lanes apart, emptied
    // before a lane can overflow, which gives the same total as adding word by word.
    constexpr uint64_t kFirstBytes = 0x00FF00FF00FF00FFull;
    uint64_t first = 0;
    uint64_t second = 0;
    while (i + 8 <= length) {
        uint64_t firstLanes = 0;
        uint64_t secondLanes = 0;
        // A lane gains at most 255 a round, so 255 rounds reach 65025 and stay below 65536.
        for (int n = 0; n < 255 && i + 8 <= length; n++, i += 8) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof(word));
            firstLanes += word & kFirstBytes;
            secondLanes += (word >> 8) & kFirstBytes;
        }
        first += SumOfLanes(firstLanes);
        second += SumOfLanes(secondLanes);
    }
    // First bytes are the high halves of network-order words and weigh 256: bytes 12 34 (hex) add
    // 0x1200 + 0x34 = 0x1234.
    sum += (uint32_t)(first << 8) + (uint32_t)second;
#endif
    // Takes up the words left after the eight-byte steps, or the whole run where the byte order is
    // not little-endian.
    for (; i + 1 < length; i += 2) {
        sum += Get16(data + i);
    }
    if (length % 2 != 0) {
        // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
        sum += (uint32_t)data[length - 1] << 8;
    }
    return sum;
}

uint16_t FoldChecksum(uint32_t sum)
{
    // One fold can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the result is
    // 0xFFFE.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

std::vector<IpPeer::Packet> IpPeer::OnPacket(const uint8_t* data, size_t length)
{
    Ip ip;
    std::vector<Packet> out;
    bool answered = false;
    // Picks which counter to raise. A handler that declines, for example on a bare TCP
    // acknowledgement, still leaves the packet counted as dropped.
    uint64_t Counters::*counter = &Counters::dropped;
    if (Parse(data, length, &ip)) {
        // Ends the copy at the stated total, so the handlers can rely on the packet's size being
        // ip.total.
        Packet p(data, data + ip.total);
        if (ip.protocol == (ip.version == 4 ? kIcmp : kIcmpV6)) {
            answered = Echo(p, ip);
            counter = &Counters::echoes;
        } else if (ip.protocol == kUdp) {
            answered = Udp(p, ip);
            counter = &Counters::datagrams;
        } else if (ip.protocol == kTcp) {
            answered = Tcp(p, ip);
            counter = &Counters::segments;
        }
        if (answered) {
            out.push_back(std::move(p));
        }
    }
    // The lock covers the counting alone; parsing and answering work on local data.
    std::lock_guard<std::mutex> lock(mutex_);
    (answered ? counters_.*counter : counters_.dropped)++;
    return out;
}

IpPeer::Counters IpPeer::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

} // namespace kelo::sim
