// The module's network function: HCP over the CDC encapsulated command and response requests with
// RESPONSE_AVAILABLE on the interrupt pipe (the HCP device plugs in as an HcpEndpoint), IP packets on the
// bulk pipes, the identity vendor query, and the control-line and comm-feature requests.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "kelo/sim/function.h"
#include "kelo/sim/hcp_endpoint.h"
#include "kelo/sim/ip_peer.h"

namespace kelo::sim {

class NetworkFunction : public Function {
public:
    NetworkFunction(Scheduler& scheduler, Bytes deviceDescriptor, const NetworkLayout& layout);
    ~NetworkFunction() override;

    const NetworkLayout& Layout() const { return layout_; }
    // The interface that takes encapsulated commands: the control interface in CDC-ECM mode, else the
    // function's only interface.
    uint8_t EncapsulatedInterface() const { return layout_.interfaceNumber; }

    // Plugs the HCP device in (nullptr unplugs it); the endpoint must outlive the attachment.
    void AttachHcp(HcpEndpoint* endpoint);

    // Answer of the identity vendor query (0x01); empty: the device stalls it.
    void SetIdentity(Bytes identity);

    // Every bulk-out transfer the host sent, one entry per transfer; taking empties the list.
    std::deque<Bytes> TakePackets();
    // Every bulk-out transfer is also an IP packet for the module's peer, whose answers come back on the
    // bulk-in pipe (on unless switched off).
    void SetIpRouting(bool on);
    IpPeer& Peer() { return peer_; }
    // Carries the module's network side elsewhere (a program's TUN device): every bulk-out transfer goes to
    // `side`, called without the function's lock, in place of the peer and of the transfer list; packets for
    // the host come back through PushBulkIn. An empty function brings the peer back.
    using NetworkSide = std::function<void(const uint8_t* data, size_t length)>;
    void SetNetworkSide(NetworkSide side);

    void NotifyConnectionSpeed(uint32_t downlink, uint32_t uplink);
    void NotifyNetworkConnection(bool connected);
    void NotifyResponseAvailable();

    uint16_t ControlLineState() const;
    uint16_t CommFeature() const;
    size_t EncapsulatedCommands() const;

protected:
    USBD_STATUS OnControl(const ControlRequest& request, uint32_t* transferred) override;
    void OnBulkOut(const uint8_t* data, size_t length) override;

private:
    const NetworkLayout layout_;
    mutable std::mutex stateMutex_;
    std::atomic<HcpEndpoint*> hcp_{nullptr};  // changed under stateMutex_, read without it by the HCP requests
    Bytes identity_;
    std::deque<Bytes> packets_;
    IpPeer peer_;
    bool routing_ = true;
    NetworkSide side_;
    uint16_t controlLineState_ = 0;
    uint16_t commFeature_ = 0;
    std::atomic<size_t> commands_{0};  // counted without the state lock: one lock fewer a command
};

} // namespace kelo::sim
