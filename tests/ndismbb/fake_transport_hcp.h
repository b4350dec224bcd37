// The fake transport played by the module's HCP device: control sends go to the device as encapsulated
// commands, and every frame the device makes available completes the oldest queued control read, as the
// real transport does after RESPONSE_AVAILABLE.
#pragma once

#include "fake_transport.h"
#include "kelo/sim/hcp_device.h"

namespace kelo::fake_transport {

// Connects until DisconnectHcpDevice (call it before the device or the transport device goes away).
void ConnectHcpDevice(PDEVICE_OBJECT device, kelo::sim::HcpDevice* hcp);
void DisconnectHcpDevice(PDEVICE_OBJECT device);
// Frames the device made available that wait for a control read.
size_t WaitingResponses(PDEVICE_OBJECT device);

} // namespace kelo::fake_transport
