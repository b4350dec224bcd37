// The module's network function.
#include "kelo/sim/network_function.h"

#include <algorithm>
#include <cstring>

#include "kelo/sim/serial_function.h"

namespace kelo::sim {

// Serves the module's network interface, with requests arriving through OnControl and outgoing
// packets through OnBulkOut. HCP commands and responses pass to the attached endpoint, which
// signals a waiting response through the sink that AttachHcp installs. Outgoing packets go to the
// network side if one is set, else into the packet list and, with routing on, to the peer, whose
// answers return on the bulk-in pipe. The state mutex guards the settings and stored values, and
// is released before the endpoint, the network side or the peer is called.
NetworkFunction::NetworkFunction(Scheduler& scheduler, Bytes deviceDescriptor, const NetworkLayout& layout)
    : Function(scheduler, std::move(deviceDescriptor), NetworkConfiguration(layout)),
      layout_(layout),
      identity_{'K', 'E', 'L', 'O', '-', 'M', 'O', 'D', 'U', 'L', 'E', '-', '0', '0', '0', '1'}
{
}

NetworkFunction::~NetworkFunction()
{
    // Takes back the sink, which holds this object's address; the endpoint outlives the function
    // and could otherwise call into a destroyed object.
    AttachHcp(nullptr);
}

void NetworkFunction::AttachHcp(HcpEndpoint* endpoint)
{
    HcpEndpoint* previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        previous = hcp_.exchange(endpoint, std::memory_order_acq_rel);
    }
    // The old sink is cleared before the new one is set, so attaching the same endpoint again
    // leaves it connected. Both calls are made after the lock is released.
    if (previous != nullptr) {
        previous->SetResponseAvailableSink({});
    }
    if (endpoint != nullptr) {
        endpoint->SetResponseAvailableSink([this] { NotifyResponseAvailable(); });
    }
}

void NetworkFunction::SetIdentity(Bytes identity)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    identity_ = std::move(identity);
}

std::deque<Bytes> NetworkFunction::TakePackets()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::deque<Bytes> out;
    // The swap keeps the lock short and leaves an empty list, so each transfer is handed out once.
    out.swap(packets_);
    return out;
}

void NetworkFunction::NotifyConnectionSpeed(uint32_t downlink, uint32_t uplink)
{
    Bytes data;
    // Downlink first, then uplink, four bytes each with the lowest first: 100000000 (0x05F5E100)
    // is sent as 00 E1 F5 05.
    for (uint32_t v : {downlink, uplink}) {
        for (int i = 0; i < 4; ++i) {
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    PushNotification(CdcNotification(cdc::kConnectionSpeedChange, 0, EncapsulatedInterface(), data));
}

void NetworkFunction::NotifyNetworkConnection(bool connected)
{
    PushNotification(CdcNotification(cdc::kNetworkConnection, connected ? 1 : 0, EncapsulatedInterface(), {}));
}

void NetworkFunction::NotifyResponseAvailable()
{
    // Reached through the endpoint's sink, possibly while OnControl is still inside an endpoint
    // call, so it must not depend on the state mutex being held.
    PushCdcNotification(cdc::kResponseAvailable, 0, EncapsulatedInterface(), {});
}

uint16_t NetworkFunction::ControlLineState() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return controlLineState_;
}

uint16_t NetworkFunction::CommFeature() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return commFeature_;
}

size_t NetworkFunction::EncapsulatedCommands() const
{
    return commands_.load();
}

void NetworkFunction::SetIpRouting(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Switching this off stops the peer's answers, but transfers are still listed. It has no
    // effect while a network side is set.
    routing_ = on;
}

void NetworkFunction::SetNetworkSide(NetworkSide side)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // OnBulkOut calls a copy of the side, so a transfer already under way can still reach the old
    // one after this returns; what the old one uses must live that long.
    side_ = std::move(side);
}

void NetworkFunction::OnBulkOut(const uint8_t* data, size_t length)
{
    if (length == 0) {
        return; // a zero-length packet only ends a transfer of whole bulk packets: it carries no datagram
    }
    bool route;
    NetworkSide side;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Copied under the lock and called after it, so the side may itself call methods of this
        // function that take the lock.
        side = side_;
        if (!side) {
            // Listed even with routing off, so TakePackets sees what the host sent whether or not
            // the peer answers it.
            packets_.emplace_back(data, data + length);
        }
        route = routing_;
    }
    if (side) {
        side(data, length);
    } else if (route) {
        for (const Bytes& answer : peer_.OnPacket(data, length)) {
            PushBulkIn(answer);
        }
    }
}

USBD_STATUS NetworkFunction::OnControl(const ControlRequest& r, uint32_t* transferred)
{
    *transferred = 0;
    const bool in = (r.requestType & 0x80) != 0;
    // 0xC0 is a vendor request to the device that reads data, so the interface checks further down
    // do not apply to it.
    if (r.requestType == 0xC0 && r.request == cdc::kVendorIdentity) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (identity_.empty()) {
            return USBD_STATUS_STALL_PID;
        }
        *transferred = static_cast<uint32_t>(std::min<size_t>(r.length, identity_.size()));
        // The host gets at most what it asked for: a request for 8 bytes of a 16-byte identity
        // returns the first 8.
        std::memcpy(r.data, identity_.data(), *transferred);
        return USBD_STATUS_SUCCESS;
    }
    // Masking off the direction bit lets through 0x21 and 0xA1, the class requests to an interface
    // in either direction.
    if ((r.requestType & 0x7F) != 0x21) {
        return USBD_STATUS_STALL_PID;
    }
    HcpEndpoint* hcp = nullptr;
    if (r.request == cdc::kSendEncapsulatedCommand || r.request == cdc::kGetEncapsulatedResponse) {
        // They read no state but the endpoint, published atomically: no lock.
        hcp = hcp_.load(std::memory_order_acquire);
        // The direction must fit the request: a command is sent out (0x21), a response is read in
        // (0xA1). A wrong interface or no attached endpoint stalls too.
        if (r.index != EncapsulatedInterface() || hcp == nullptr || in != (r.request == cdc::kGetEncapsulatedResponse)) {
            return USBD_STATUS_STALL_PID;
        }
    } else {
        std::lock_guard<std::mutex> lock(stateMutex_);
        switch (r.request) {
        case cdc::kSetControlLineState:
            controlLineState_ = r.value;
            return USBD_STATUS_SUCCESS;
        case cdc::kSetCommFeature:
            // The value travels in the data stage, so at least two bytes must come from the host
            // before they are read below.
            if (in || r.length < 2) {
                return USBD_STATUS_STALL_PID;
            }
            // Low byte first: 02 01 is stored as 0x0102.
            commFeature_ = static_cast<uint16_t>(r.data[0] | (r.data[1] << 8));
            return USBD_STATUS_SUCCESS;
        default:
            return USBD_STATUS_STALL_PID;
        }
    }
    // The HCP device is called without this function's locks: it may raise RESPONSE_AVAILABLE at once.
    if (r.request == cdc::kSendEncapsulatedCommand) {
        // A command the endpoint refuses is stalled and left out of the count that
        // EncapsulatedCommands returns.
        if (!hcp->OnEncapsulatedCommand(r.data, r.length)) {
            return USBD_STATUS_STALL_PID;
        }
        commands_.fetch_add(1);
        return USBD_STATUS_SUCCESS;
    }
    *transferred = static_cast<uint32_t>(hcp->TakeResponse(r.data, r.length));
    return USBD_STATUS_SUCCESS;
}

} // namespace kelo::sim
