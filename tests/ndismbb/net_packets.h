// IP packets built as a host's IP stack would build them, and the net-buffer lists the stack hands a
// miniport: shared by the data-path tests on the fake transport and the connection tests on the USB one.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "kelo/ndis_host.h"
#include "kelo/sim/ip_peer.h"

namespace kelo::test {

using Frame = std::vector<uint8_t>;

inline ULONG Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    ULONG v;
    uint8_t bytes[4] = {a, b, c, d};
    std::memcpy(&v, bytes, 4);
    return v;
}

// ---- packets
struct Addresses {
    uint8_t local4[4] = {10, 20, 30, 40};
    uint8_t remote4[4] = {8, 8, 4, 4};
    uint8_t local6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40};
    uint8_t remote6[16] = {0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
};

inline void Put16(Frame& f, size_t at, uint16_t v)
{
    f[at] = (uint8_t)(v >> 8);
    f[at + 1] = (uint8_t)v;
}
inline uint16_t Get16(const Frame& f, size_t at) { return (uint16_t)((f[at] << 8) | f[at + 1]); }

// An IPv4 or IPv6 packet carrying `transport` (whose checksum field at `checksumAt` is filled in).
inline Frame IpPacket(int version, uint8_t protocol, Frame transport, size_t checksumAt, bool pseudo = true,
                      const Addresses& a = {})
{
    Frame p;
    if (version == 4) {
        p = Frame(20, 0);
        p[0] = 0x45;
        Put16(p, 2, (uint16_t)(20 + transport.size()));
        p[8] = 64;
        p[9] = protocol;
        std::memcpy(&p[12], a.local4, 4);
        std::memcpy(&p[16], a.remote4, 4);
        Put16(p, 10, sim::FoldChecksum(sim::InternetSum(p.data(), 20)));
    } else {
        p = Frame(40, 0);
        p[0] = 0x60;
        Put16(p, 4, (uint16_t)transport.size());
        p[6] = protocol;
        p[7] = 64;
        std::memcpy(&p[8], a.local6, 16);
        std::memcpy(&p[24], a.remote6, 16);
    }
    uint32_t sum = 0;
    if (pseudo) {
        sum = version == 4 ? sim::InternetSum(&p[12], 8) : sim::InternetSum(&p[8], 32);
        sum += protocol + (uint32_t)transport.size();
    }
    Put16(transport, checksumAt, sim::FoldChecksum(sim::InternetSum(transport.data(), transport.size(), sum)));
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

inline Frame EchoRequest(int version, size_t payload = 32, const Addresses& a = {}, uint16_t sequence = 1)
{
    Frame t(8 + payload, 0x5A);
    t[0] = version == 4 ? 8 : 128;
    t[1] = 0;
    Put16(t, 2, 0);
    Put16(t, 4, 0x1234);
    Put16(t, 6, sequence);
    return IpPacket(version, version == 4 ? 1 : 58, t, 2, version == 6, a);
}

// A UDP datagram whose IP packet is `total` bytes long.
inline Frame UdpPacket(int version, size_t total)
{
    size_t header = version == 4 ? 20 : 40;
    Frame t(total - header, 0);
    for (size_t i = 8; i < t.size(); i++) {
        t[i] = (uint8_t)i;
    }
    Put16(t, 0, 5000);
    Put16(t, 2, 7);
    Put16(t, 4, (uint16_t)t.size());
    return IpPacket(version, 17, t, 6);
}

inline Frame TcpSyn(int version)
{
    Frame t(20, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 80);
    t[4] = 0;
    t[7] = 100;    // sequence 100
    t[12] = 5 << 4;
    t[13] = 0x02;
    Put16(t, 14, 65535);
    return IpPacket(version, 6, t, 16);
}

inline Frame Ethernet(const UCHAR* destination, const UCHAR* source, uint16_t type, const Frame& payload)
{
    Frame f(14 + payload.size(), 0);
    std::memcpy(f.data(), destination, 6);
    std::memcpy(f.data() + 6, source, 6);
    Put16(f, 12, type);
    if (!payload.empty()) {
        std::memcpy(f.data() + 14, payload.data(), payload.size());
    }
    return f;
}

inline Frame EtherTypeFor(const Frame& ip) { return Frame{(uint8_t)((ip[0] >> 4) == 6 ? 0x86 : 0x08), (uint8_t)((ip[0] >> 4) == 6 ? 0xDD : 0x00)}; }

// An ARP request for IPv4 over Ethernet.
inline Frame ArpRequest(const UCHAR* senderMac, ULONG senderIp, ULONG targetIp, const UCHAR* targetMac)
{
    static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Frame arp(28, 0);
    Put16(arp, 0, 1);
    Put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    Put16(arp, 6, 1);
    std::memcpy(&arp[8], senderMac, 6);
    std::memcpy(&arp[14], &senderIp, 4);
    std::memcpy(&arp[18], targetMac, 6);
    std::memcpy(&arp[24], &targetIp, 4);
    return Ethernet(broadcast, senderMac, 0x0806, arp);
}

// ---- net-buffer lists as the stack hands them over: one list of NET_BUFFERs, each over one or more MDLs.
class TestNbl {
public:
    // One NET_BUFFER per frame; `dataOffset` bytes of filler precede the frame, and the filler and frame are
    // cut into MDLs at the offsets `cuts` (counted from the start of the filler), each over a buffer of its own.
    // `trailer` bytes follow the frame in the chain, past the NET_BUFFER's DataLength.
    explicit TestNbl(std::vector<Frame> frames, std::vector<size_t> cuts = {}, ULONG dataOffset = 0,
                     size_t trailer = 0)
        : buffers_(frames.size())
    {
        list_.FirstNetBuffer = frames.empty() ? nullptr : &buffers_[0];
        for (size_t i = 0; i < frames.size(); i++) {
            Frame bytes(dataOffset, 0xEE);
            bytes.insert(bytes.end(), frames[i].begin(), frames[i].end());
            bytes.insert(bytes.end(), trailer, 0xDD);
            std::vector<size_t> ends;
            for (size_t cut : cuts) {
                if (cut > 0 && cut < bytes.size()) {
                    ends.push_back(cut);
                }
            }
            ends.push_back(bytes.size());
            PMDL first = nullptr;
            PMDL previous = nullptr;
            size_t start = 0;
            for (size_t end : ends) {
                storage_.push_back(std::make_unique<Frame>(bytes.begin() + start, bytes.begin() + end));
                Frame& piece = *storage_.back();
                PMDL mdl = IoAllocateMdl(piece.data(), (ULONG)piece.size(), FALSE, FALSE, nullptr);
                MmBuildMdlForNonPagedPool(mdl);
                mdls_.push_back(mdl);
                (previous != nullptr ? previous->Next : first) = mdl;
                previous = mdl;
                start = end;
            }
            NET_BUFFER& nb = buffers_[i];
            nb.Next = i + 1 < frames.size() ? &buffers_[i + 1] : nullptr;
            nb.MdlChain = first;
            nb.CurrentMdl = first;
            nb.DataOffset = dataOffset;
            nb.CurrentMdlOffset = dataOffset;
            nb.DataLength = (ULONG)frames[i].size();
        }
    }
    ~TestNbl()
    {
        for (PMDL mdl : mdls_) {
            IoFreeMdl(mdl);
        }
    }
    TestNbl(const TestNbl&) = delete;
    TestNbl& operator=(const TestNbl&) = delete;

    PNET_BUFFER_LIST List() { return &list_; }
    NDIS_STATUS Status() const { return list_.Status; }
    void SetCancelId(PVOID id) { list_.CancelId = id; }

private:
    NET_BUFFER_LIST list_{};
    std::vector<NET_BUFFER> buffers_;
    std::vector<std::unique_ptr<Frame>> storage_;
    std::vector<PMDL> mdls_;
};

} // namespace kelo::test
