// Packets as a host's IP stack hands them to the miniport, for the programs that carry traffic through the
// network driver (the demonstration's ping, the TUN rig).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ndis.h"

// One packet in a NET_BUFFER_LIST of one NET_BUFFER over one MDL, owning its bytes. The list is the first
// member, so a completed list leads back to its packet.
class HostPacket {
public:
    HostPacket(const uint8_t* data, size_t length);
    ~HostPacket();
    HostPacket(const HostPacket&) = delete;
    HostPacket& operator=(const HostPacket&) = delete;

    PNET_BUFFER_LIST List() { return &list_; }
    static HostPacket* FromList(PNET_BUFFER_LIST list) { return reinterpret_cast<HostPacket*>(list); }

private:
    NET_BUFFER_LIST list_{};
    NET_BUFFER buffer_{};
    std::vector<uint8_t> bytes_;
    PMDL mdl_ = nullptr;
};

// An ICMP echo request of `payload` data bytes between two IPv4 addresses (first octet in the first byte).
std::vector<uint8_t> Ipv4EchoRequest(ULONG from, ULONG to, uint16_t identifier, uint16_t sequence, size_t payload);
// Whether `reply` is the echo reply to that request: from `to`, same identifier, sequence and data.
bool IsEchoReplyTo(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& request);
