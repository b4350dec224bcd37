// Plugs an HcpDevice into the network function's HCP seam (NetworkFunction::AttachHcp). Header only, so
// the device's library stays free of the USB side; users include the network function's headers anyway.
#pragma once

#include "kelo/sim/hcp_device.h"
#include "kelo/sim/hcp_endpoint.h"

#include <utility>

namespace kelo::sim {

class HcpDeviceEndpoint final : public HcpEndpoint {
public:
    explicit HcpDeviceEndpoint(HcpDevice& device) : device_(device) {}
    ~HcpDeviceEndpoint() override { device_.SetResponseAvailableSink({}); }
    HcpDeviceEndpoint(const HcpDeviceEndpoint&) = delete;
    HcpDeviceEndpoint& operator=(const HcpDeviceEndpoint&) = delete;

    // The device takes every transfer: a malformed frame is answered with an error or dropped, not stalled.
    bool OnEncapsulatedCommand(const uint8_t* data, size_t length) override
    {
        device_.OnEncapsulatedCommand(data, length);
        return true;
    }

    size_t TakeResponse(uint8_t* buffer, size_t capacity) override { return device_.TakeResponse(buffer, capacity); }

    void SetResponseAvailableSink(std::function<void()> sink) override
    {
        device_.SetResponseAvailableSink(std::move(sink));
    }

private:
    HcpDevice& device_;
};

} // namespace kelo::sim
