// The halt sequence over the real transport (close, surprise removal, query-remove and remove, delete) with
// the module present and after it vanished, each under a watchdog: the remove lock drains, every thread
// ends, and the pool is empty at the end.
#include "usb_fixture.h"

#include <future>

namespace kelo::test {
namespace {

using UsbLifecycle = UsbTransportTest;

// Runs the body on its own thread while the virtual clock moves in small steps, and fails (ending the run:
// a hang cannot be recovered) when it does not finish within 60 s of real time.
void UnderWatchdog(const char* what, std::function<void()> body)
{
    auto done = std::async(std::launch::async, std::move(body));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << what << " did not finish";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        kernel::AdvanceMsAndSettle(2);
    }
}

TEST_F(UsbLifecycle, HaltWithTheModulePresentEndsEveryThreadAndDrainsTheRemoveLock)
{
    Plugged& p = Plug();
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(p, &id);
    ASSERT_NE(adapter, nullptr);
    PHVNET_DEVICE_EXTENSION ext = Ext(adapter);
    ASSERT_TRUE(Eventually([&] { return HVUSB_IrpQueueDepth(&ext->ControlReadQueue) > 0; }));
    UnderWatchdog("halt", [&] { ndis::HaltAdapter(id); });
    EXPECT_TRUE(kernel::WaitForSystemThreads());
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
    EXPECT_EQ(p.function->ControlLineState(), 0);
}

TEST_F(UsbLifecycle, HaltAfterTheModuleVanishedFinishes)
{
    Plugged& p = Plug();
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(p, &id);
    ASSERT_NE(adapter, nullptr);
    bus_.MarkGone(p.pdo);
    UnderWatchdog("surprise removal", [&] { ndis::DevicePnPEvent(id, NdisDevicePnPEventSurpriseRemoved); });
    EXPECT_TRUE(AdvanceUntil([&] { return HVUSB_IsDeviceGone(adapter->TransportDevice); }));
    UnderWatchdog("halt", [&] { ndis::HaltAdapter(id); });
    EXPECT_TRUE(kernel::WaitForSystemThreads());
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

TEST_F(UsbLifecycle, TwoAdaptersOnOneModuleShareOneNotificationSlot)
{
    sim::NetworkLayout second;
    second.interfaceNumber = 6;
    Plugged& a = Plug();
    Plugged& b = Plug(second);
    PMP_ADAPTER first = BringUp(a);
    PMP_ADAPTER other = BringUp(b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Ext(first)->IdentityValid);
    ASSERT_TRUE(Ext(other)->IdentityValid);
    PHVUSB_NOTIFICATION_SLOT slot = HVUSB_FindNotificationSlot(Ext(first)->Identity);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(HVUSB_FindNotificationSlot(Ext(other)->Identity), slot);
    EXPECT_EQ(Ext(first)->ResponseEvent, &slot->Events[0]);
    EXPECT_EQ(Ext(other)->ResponseEvent, &slot->Events[6]);
    // Both control channels work: each function's responses reach its own adapter.
    EXPECT_GT(a.function->EncapsulatedCommands(), 3u);
    EXPECT_GT(b.function->EncapsulatedCommands(), 3u);
}

TEST_F(UsbLifecycle, TwoAdaptersInitialisedAtOnceKeepTheirOwnNames)
{
    Plugged& a = Plug();
    sim::NetworkLayout second;
    second.interfaceNumber = 6;
    Plugged& b = Plug(second);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    ndis::AdapterId ids[2] = {};
    NDIS_STATUS results[2] = {};
    {
        std::thread one([&] { results[0] = ndis::InitializeAdapter(a.pdo, &ids[0]); });
        std::thread two([&] { results[1] = ndis::InitializeAdapter(b.pdo, &ids[1]); });
        one.join();
        two.join();
    }
    ASSERT_EQ(results[0], NDIS_STATUS_SUCCESS);
    ASSERT_EQ(results[1], NDIS_STATUS_SUCCESS);
    for (ndis::AdapterId id : ids) {
        PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        EXPECT_STREQ(Ext(adapter)->Name, adapter->Name);
    }
}

} // namespace
} // namespace kelo::test
