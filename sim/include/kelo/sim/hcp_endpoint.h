// The seam between the module's network function (the USB side) and its HCP device: the network function
// hands every SEND_ENCAPSULATED_COMMAND's data to the endpoint, reads responses for
// GET_ENCAPSULATED_RESPONSE from it, and raises RESPONSE_AVAILABLE on the interrupt pipe each time the
// endpoint says a response (or indication) is ready. The HCP device implements this; nothing here depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelo::sim {

class HcpEndpoint {
public:
    virtual ~HcpEndpoint() = default;

    // One encapsulated command (an HCP frame as the host sent it). False: the device refuses it and the
    // control transfer stalls.
    virtual bool OnEncapsulatedCommand(const uint8_t* data, size_t length) = 0;

    // Moves the oldest queued response into buffer (at most capacity bytes) and returns its length; 0 when
    // no response is queued (the device then answers with a zero-length data stage).
    virtual size_t TakeResponse(uint8_t* buffer, size_t capacity) = 0;

    // The endpoint calls sink once per response it queues, on any thread, without holding a lock that
    // OnEncapsulatedCommand or TakeResponse takes. An empty function detaches the sink.
    virtual void SetResponseAvailableSink(std::function<void()> sink) = 0;
};

} // namespace kelo::sim
