// Packets handed to the miniport as a host's IP stack would hand them.
#include "host_packets.h"

#include <cstring>

#include "kelo/sim/ip_peer.h"
#include "wdm.h"

// The bytes are copied first, because the MDL describes the copy's memory; the vector must not
// grow afterwards. If no MDL can be had, the packet stays valid but empty, with a data length of
// 0.
HostPacket::HostPacket(const uint8_t* data, size_t length) : bytes_(data, data + length)
{
    mdl_ = IoAllocateMdl(bytes_.data(), (ULONG)bytes_.size(), FALSE, FALSE, nullptr);
    if (mdl_ != nullptr) {
        MmBuildMdlForNonPagedPool(mdl_);
    }
    buffer_.MdlChain = mdl_;
    buffer_.CurrentMdl = mdl_;
    buffer_.DataLength = mdl_ != nullptr ? (ULONG)bytes_.size() : 0;
    list_.FirstNetBuffer = &buffer_;
}

// The miniport must have completed the list by now, since the MDL, the bytes and the list itself
// go with the packet.
HostPacket::~HostPacket()
{
    if (mdl_ != nullptr) {
        IoFreeMdl(mdl_);
    }
}

namespace {

// Network byte order, high byte first: 84 is stored as 00 54.
void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v)
{
    p[at] = (uint8_t)(v >> 8);
    p[at + 1] = (uint8_t)v;
}

uint16_t Get16(const std::vector<uint8_t>& p, size_t at) { return (uint16_t)((p[at] << 8) | p[at + 1]); }

} // namespace

// 20 bytes of IPv4 header, 8 of ICMP header, then the data: 56 data bytes make a packet of 84. The
// 16-bit total length limits the payload to 65507 bytes.
std::vector<uint8_t> Ipv4EchoRequest(ULONG from, ULONG to, uint16_t identifier, uint16_t sequence, size_t payload)
{
    std::vector<uint8_t> p(28 + payload, 0);
    p[0] = 0x45;
    Put16(p, 2, (uint16_t)p.size());
    p[8] = 64;
    p[9] = 1;
    std::memcpy(&p[12], &from, 4);
    std::memcpy(&p[16], &to, 4);
    // Summed while the checksum field is still zero and after the other header fields are set.
    Put16(p, 10, kelo::sim::FoldChecksum(kelo::sim::InternetSum(p.data(), 20)));
    p[20] = 8;
    Put16(p, 24, identifier);
    Put16(p, 26, sequence);
    for (size_t i = 0; i < payload; i++) {
        p[28 + i] = (uint8_t)i;
    }
    Put16(p, 22, kelo::sim::FoldChecksum(kelo::sim::InternetSum(&p[20], p.size() - 20)));
    return p;
}

// Compares the addresses crosswise. Summing the ICMP part with its checksum included folds to 0
// when it arrived intact.
bool IsEchoReplyTo(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& request)
{
    return reply.size() == request.size() && reply.size() >= 28 && reply[9] == 1 && reply[20] == 0 &&
           std::memcmp(&reply[12], &request[16], 4) == 0 && std::memcmp(&reply[16], &request[12], 4) == 0 &&
           Get16(reply, 24) == Get16(request, 24) && Get16(reply, 26) == Get16(request, 26) &&
           std::memcmp(&reply[28], &request[28], reply.size() - 28) == 0 &&
           kelo::sim::FoldChecksum(kelo::sim::InternetSum(&reply[20], reply.size() - 20)) == 0;
}
