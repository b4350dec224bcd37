// The transport contract suite (transport_contract.h) against the fake transport.
#include "transport_contract.h"

#include "fake_transport.h"
#include "mp_adapter.h"

namespace kelo::test {
namespace {

// Forwards the suite's device side to the fake transport, while creation and deletion go through
// the same HVUSB calls a driver makes.
struct FakeTransportTraits {
    // Selects the branch in which a response without a queued read is gone, so the read posted
    // after it stays pending until the test cancels it.
    static constexpr bool kKeepsResponsesForLaterReads = false;
    static PDEVICE_OBJECT Create(PDRIVER_OBJECT driver)
    {
        return HVUSB_CreateDevice(nullptr, driver, nullptr, nullptr, nullptr, 0, "hnet0001");
    }
    static void Destroy(PDEVICE_OBJECT device) { HVUSB_DeleteDevice(device); }
    static bool DeliverResponse(PDEVICE_OBJECT device, const Frame& f) { return fake_transport::DeliverResponse(device, f); }
    static bool DeliverPacket(PDEVICE_OBJECT device, const Frame& f) { return fake_transport::DeliverPacket(device, f); }
    static std::vector<Frame> Sent(PDEVICE_OBJECT device) { return fake_transport::SentFrames(device); }
    static void SetStarted(PDEVICE_OBJECT device, bool started) { fake_transport::SetStarted(device, started); }
    static UCHAR EmptyMajor() { return IRP_MJ_FLUSH_BUFFERS; }
    static void Reset() { fake_transport::Reset(); }
};

} // namespace

// The prefix becomes part of the test names, which keeps them apart from another transport's
// instantiation.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, TransportContract, FakeTransportTraits);

} // namespace kelo::test
