// The device behind the network function's HCP seam: commands in, one sink call per frame, frames out.
#include "kelo/sim/hcp_device_endpoint.h"

#include <gtest/gtest.h>

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

TEST(HcpDeviceEndpoint, CarriesFramesBothWays)
{
    HcpDevice device;
    size_t available = 0;
    {
        // The endpoint lives only in this block, while the device and the counter outlast it for
        // the last check.
        HcpDeviceEndpoint endpoint(device);
        HcpEndpoint& seam = endpoint;
        seam.SetResponseAvailableSink([&available] { ++available; });
        const std::vector<uint8_t> sync = BuildRequest(kServiceCtl, 0, 3, 0x27);
        EXPECT_TRUE(seam.OnEncapsulatedCommand(sync.data(), sync.size()));
        const uint8_t garbage[] = {0x07};
        // The command is accepted although one byte is no frame, and it produces no answer, so the
        // sink count stays at 1.
        EXPECT_TRUE(seam.OnEncapsulatedCommand(garbage, sizeof garbage)) << "dropped, not stalled";
        EXPECT_EQ(1u, available);
        uint8_t buffer[64];
        const size_t length = seam.TakeResponse(buffer, sizeof buffer);
        Frame frame;
        ASSERT_EQ(ParseStatus::Ok, ParseFrame(buffer, length, frame));
        EXPECT_EQ(3, frame.transactionId);
        // The only answer has been taken, and an empty queue gives length 0.
        EXPECT_EQ(0u, seam.TakeResponse(buffer, sizeof buffer));
    }
    const std::vector<uint8_t> sync = BuildRequest(kServiceCtl, 0, 4, 0x27);
    // The device still handles the command, but the sink must not be called again.
    device.OnEncapsulatedCommand(sync.data(), sync.size());
    EXPECT_EQ(1u, available) << "the sink goes with the endpoint";
}

} // namespace
} // namespace kelo::sim::test
