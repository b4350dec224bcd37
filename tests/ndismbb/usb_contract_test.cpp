// The transport contract suite (transport_contract.h) against the real USB transport: its device is created
// on the simulated module's network function, whose HCP side is a recording endpoint.
#include "transport_contract.h"

#include <chrono>
#include <thread>

#include "usb_device_fixture.h"

namespace kelo::test {
namespace {

struct UsbTransportTraits {
    static constexpr bool kKeepsResponsesForLaterReads = true;
    static void Reset() { UsbWorld::Make({}); }
    // The miniport resumes reads once it runs: only then does the transport read the bulk-in pipe.
    static PDEVICE_OBJECT Create(PDRIVER_OBJECT driver)
    {
        PDEVICE_OBJECT device = gWorld->Create(driver);
        if (device != nullptr) {
            EXPECT_TRUE(EnableReads(device)) << "the reads did not start";
        }
        return device;
    }
    static void Destroy(PDEVICE_OBJECT device) { UsbWorld::Destroy(device); }
    static bool DeliverResponse(PDEVICE_OBJECT device, const Frame& f)
    {
        const bool reads = HVUSB_IrpQueueDepth(&HVUSB_Ext(device)->ControlReadQueue) > 0;
        gWorld->endpoint.Respond(f);
        EXPECT_TRUE(ResponsesHandled(device));
        return reads && f.size() <= HVUSB_MAX_CONTROL_RESPONSE;
    }
    static bool DeliverPacket(PDEVICE_OBJECT device, const Frame& f)
    {
        const LONG reads = HVUSB_IrpQueueDepth(&HVUSB_Ext(device)->ReadQueue);
        gWorld->function->PushBulkIn(f);
        if (reads > 0) {
            EXPECT_TRUE(Eventually([&] { return HVUSB_IrpQueueDepth(&HVUSB_Ext(device)->ReadQueue) < reads; }));
        } else {
            EXPECT_TRUE(Eventually([&] { return gWorld->function->BulkInQueued() != 0; }));
        }
        kernel::Settle();
        return reads > 0;
    }
    static std::vector<Frame> Sent(PDEVICE_OBJECT device) { return gWorld->endpoint.Frames(); }
    // Out of the started state through the device: a query-remove, and the miniport's close of its transport.
    // Nothing starts a query-removed device again; the test's device goes as it is.
    static void SetStarted(PDEVICE_OBJECT device, bool started)
    {
        if (started) {
            return;
        }
        PnpCall queryRemove(device, IRP_MN_QUERY_REMOVE_DEVICE);
        EXPECT_TRUE(Eventually([&] { return queryRemove.completions.load() == 1; })) << "the query-remove did not end";
        EXPECT_EQ(queryRemove.status, STATUS_SUCCESS);
        EXPECT_EQ(HVUSB_CloseDevice(device), STATUS_SUCCESS);
    }
    // Beyond the 28 entries of the table.
    static UCHAR EmptyMajor() { return HVUSB_MAJOR_FUNCTIONS; }
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Usb, TransportContract, UsbTransportTraits);

} // namespace kelo::test
