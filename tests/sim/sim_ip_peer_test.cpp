// The module's IP peer: what it answers to each kind of packet, with addresses swapped and checksums right,
// and the network function routing bulk-out packets to it and its answers to bulk-in.
#include <gtest/gtest.h>

#include <cstring>

#include "kelo/sim/ip_peer.h"

namespace kelo::sim {
namespace {

using Packet = std::vector<uint8_t>;

uint16_t Get16(const Packet& p, size_t at) { return (uint16_t)((p[at] << 8) | p[at + 1]); }
void Put16(Packet& p, size_t at, uint16_t v)
{
    p[at] = (uint8_t)(v >> 8);
    p[at + 1] = (uint8_t)v;
}

// An IPv4 (version 4) or IPv6 packet from 10.0.0.1 / 2001:db8::1 to 8.8.8.8 / 2001:db8::8 carrying `t`.
Packet Ip(int version, uint8_t protocol, Packet t, size_t checksumAt)
{
    Packet p(version == 4 ? 20 : 40, 0);
    uint32_t sum;
    if (version == 4) {
        p[0] = 0x45;
        Put16(p, 2, (uint16_t)(20 + t.size()));
        p[8] = 64;
        p[9] = protocol;
        uint8_t a[8] = {10, 0, 0, 1, 8, 8, 8, 8};
        std::memcpy(&p[12], a, 8);
        Put16(p, 10, FoldChecksum(InternetSum(p.data(), 20)));
        sum = InternetSum(&p[12], 8) + protocol + (uint32_t)t.size();
        if (protocol == 1) {
            sum = 0;
        }
    } else {
        p[0] = 0x60;
        Put16(p, 4, (uint16_t)t.size());
        p[6] = protocol;
        p[7] = 64;
        p[8] = 0x20;
        p[9] = 0x01;
        p[23] = 1;
        p[24] = 0x20;
        p[25] = 0x01;
        p[39] = 8;
        sum = InternetSum(&p[8], 32) + protocol + (uint32_t)t.size();
    }
    Put16(t, checksumAt, FoldChecksum(InternetSum(t.data(), t.size(), sum)));
    p.insert(p.end(), t.begin(), t.end());
    return p;
}

Packet Echo(int version)
{
    Packet t(12, 0x33);
    t[0] = version == 4 ? 8 : 128;
    t[1] = 0;
    return Ip(version, version == 4 ? 1 : 58, t, 2);
}

Packet Udp(int version)
{
    Packet t(16, 0x44);
    Put16(t, 0, 5000);
    Put16(t, 2, 53);
    Put16(t, 4, 16);
    return Ip(version, 17, t, 6);
}

Packet Tcp(uint8_t flags, size_t payload)
{
    Packet t(20 + payload, 0x55);
    Put16(t, 0, 40000);
    Put16(t, 2, 80);
    Put16(t, 4, 0);
    Put16(t, 6, 100);     // sequence 100
    Put16(t, 8, 0x1000);
    Put16(t, 10, 1);      // acknowledgement 0x10000001
    t[12] = 5 << 4;
    t[13] = flags;
    return Ip(4, 6, t, 16);
}

// The transport checksum of an answer verifies (the sum over pseudo header and segment folds to 0).
bool TransportChecksumValid(const Packet& p)
{
    bool v4 = (p[0] >> 4) == 4;
    size_t header = v4 ? 20 : 40;
    uint8_t protocol = v4 ? p[9] : p[6];
    size_t length = p.size() - header;
    uint32_t sum = 0;
    if (!(v4 && protocol == 1)) {
        sum = (v4 ? InternetSum(&p[12], 8) : InternetSum(&p[8], 32)) + protocol + (uint32_t)length;
    }
    return FoldChecksum(InternetSum(p.data() + header, length, sum)) == 0;
}

struct PeerCase {
    const char* name;
    Packet request;
    size_t answers;
    size_t typeAt;        // byte of the answer's transport part to look at
    uint8_t typeValue;
};

class IpPeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(IpPeerTest, AnswerHasSwappedAddressesAndValidChecksums)
{
    const PeerCase& c = GetParam();
    IpPeer peer;
    auto answers = peer.OnPacket(c.request.data(), c.request.size());
    ASSERT_EQ(answers.size(), c.answers);
    if (c.answers == 0) {
        EXPECT_EQ(peer.Count().dropped, 1u);
        return;
    }
    const Packet& a = answers[0];
    bool v4 = (a[0] >> 4) == 4;
    size_t header = v4 ? 20 : 40;
    size_t address = v4 ? 12 : 8, size = v4 ? 4 : 16;
    EXPECT_EQ(Packet(a.begin() + address, a.begin() + address + size),
              Packet(c.request.begin() + address + size, c.request.begin() + address + 2 * size));
    if (v4) {
        EXPECT_EQ(FoldChecksum(InternetSum(a.data(), 20)), 0) << "IPv4 header checksum";
        EXPECT_EQ(Get16(a, 2), a.size());
    }
    EXPECT_TRUE(TransportChecksumValid(a));
    EXPECT_EQ(a[header + c.typeAt], c.typeValue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpPeerTest,
    ::testing::Values(PeerCase{"IcmpEcho", Echo(4), 1, 0, 0}, PeerCase{"Icmpv6Echo", Echo(6), 1, 0, 129},
                      PeerCase{"UdpSwapsItsPorts", Udp(4), 1, 1, 53}, PeerCase{"Udpv6", Udp(6), 1, 3, 0x88},
                      PeerCase{"TcpSynGetsSynAck", Tcp(0x02, 0), 1, 13, 0x12},
                      PeerCase{"TcpDataIsEchoedAndAcknowledged", Tcp(0x18, 10), 1, 13, 0x18},
                      PeerCase{"TcpFinGetsFinAck", Tcp(0x11, 0), 1, 13, 0x11},
                      PeerCase{"TcpBareAckIsNotAnswered", Tcp(0x10, 0), 0, 0, 0},
                      PeerCase{"ShorterThanItsHeader", Packet(19, 0x45), 0, 0, 0},
                      PeerCase{"UnknownVersion", Packet(40, 0x75), 0, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(IpPeerTcp, AnswerNumbersFollowTheSegment)
{
    IpPeer peer;
    Packet syn = Tcp(0x02, 0);
    Packet answer = peer.OnPacket(syn.data(), syn.size()).at(0);
    EXPECT_EQ(Get16(answer, 28) << 16 | Get16(answer, 30), 101u) << "SYN-ACK acknowledges sequence + 1";
    Packet data = Tcp(0x18, 10);
    answer = peer.OnPacket(data.data(), data.size()).at(0);
    EXPECT_EQ((uint32_t)(Get16(answer, 24) << 16 | Get16(answer, 26)), 0x10000001u) << "its sequence is our ack";
    EXPECT_EQ(Get16(answer, 28) << 16 | Get16(answer, 30), 110u) << "acknowledges the 10 bytes";
    EXPECT_EQ(answer.size(), 50u) << "the 10 bytes echoed";
    EXPECT_EQ(peer.Count().segments, 2u);
}

} // namespace
} // namespace kelo::sim

namespace kelo::sim {
namespace {

// The 16-bit words of `data` added one by one, as the checksum defines its sum.
uint32_t WordByWord(const Packet& data, uint32_t sum)
{
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += (uint32_t)((data[i] << 8) | data[i + 1]);
    }
    if (data.size() % 2 != 0) {
        sum += (uint32_t)data.back() << 8;
    }
    return sum;
}

struct SumCase {
    const char* name;
    size_t length;
    uint8_t fill;          // every byte (0: a pattern that differs from byte to byte)
    uint32_t start;        // the sum carried in
};

// Lengths on both sides of the eight-byte steps and of the 2,040-byte block after which the lanes are emptied;
// 0xFF everywhere is the largest a lane can collect, and a large start makes the total wrap.
const SumCase kSumCases[] = {
    {"Empty", 0, 0, 7},          {"OneByte", 1, 0, 0},         {"SevenBytes", 7, 0, 0},
    {"EightBytes", 8, 0, 0},     {"NineBytes", 9, 0, 0},       {"IpHeader", 20, 0, 0},
    {"FullPacket", 1500, 0, 0},  {"LastBeforeEmptying", 2040, 0xFF, 0},
    {"AfterEmptying", 2049, 0xFF, 0}, {"LargeAllOnes", 70001, 0xFF, 0xFFFF0000u},
    {"LargePattern", 65536 + 13, 0, 0x12345678u},
};

class InternetSumTest : public ::testing::TestWithParam<SumCase> {};

TEST_P(InternetSumTest, EqualsTheWordByWordSum)
{
    const SumCase& c = GetParam();
    Packet data(c.length, c.fill);
    if (c.fill == 0) {
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 151 + 7);
        }
    }
    EXPECT_EQ(InternetSum(data.data(), data.size(), c.start), WordByWord(data, c.start));
}

INSTANTIATE_TEST_SUITE_P(Lengths, InternetSumTest, ::testing::ValuesIn(kSumCases),
                         [](const ::testing::TestParamInfo<SumCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::sim
