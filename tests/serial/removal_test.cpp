// Surprise removal with an open client, resident ports and their reuse, and the re-plug of a port before
// the old stack's REMOVE: the old REMOVE only takes its own proxy away.
#include "serial_fixture.h"
#include "hvser_inspect.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kelo::serial_test {
namespace {

class RemovalTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        pdo_ = Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
    }
    PDEVICE_OBJECT pdo_ = nullptr;
    PHVSER_PORT_EXTENSION port_ = nullptr;
};

TEST_F(RemovalTest, SurpriseRemovalWithAnOpenClientCompletesItsPendedRequests)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    k::RequestPtr notify = file->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);

    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_SUCCESS, notify->Status());
    EXPECT_EQ(4u, notify->Information());
    EXPECT_EQ((uint32_t)HVSER_NOTIFY_DEVICE_GONE, AsU32(notify->Output()));
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ((uint32_t)HVUSB_EV_DSR, AsU32(wait->Output()) & HVUSB_EV_DSR);
    EXPECT_EQ(1, ReadUCharAcquire(&port_->DeviceGone));
    EXPECT_EQ(nullptr, HVUSB_CurrentProxy(port_));

    Unplug(pdo_);
    // The client still holds the port: it stays, with its names, until the client closes.
    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_TRUE(k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_FALSE(k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
}

TEST_F(RemovalTest, QueryRemoveWhileOpenIsRefused)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, k::QueryRemoveDevice(pdo_));
    EXPECT_EQ(STATUS_SUCCESS, k::CancelRemoveDevice(pdo_));
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_EQ(STATUS_SUCCESS, k::QueryRemoveDevice(pdo_));
    EXPECT_TRUE(HVUSB_Flags(port_) & HVUSB_PNP_REMOVE_QUERIED);
    EXPECT_EQ(STATUS_SUCCESS, k::CancelRemoveDevice(pdo_));
    EXPECT_FALSE(HVUSB_Flags(port_) & HVUSB_PNP_REMOVE_QUERIED);
}

TEST_F(RemovalTest, StopAndCancelStopRestartThePort)
{
    EXPECT_EQ(STATUS_SUCCESS, k::QueryStopDevice(pdo_));
    EXPECT_TRUE(HVUSB_Flags(port_) & HVUSB_PNP_STOPPED);
    EXPECT_FALSE(HVUSB_Flags(port_) & HVUSB_PNP_STARTED);
    EXPECT_EQ(STATUS_SUCCESS, k::CancelStopDevice(pdo_));
    EXPECT_TRUE(HVUSB_Flags(port_) & HVUSB_PNP_STARTED);
    EXPECT_FALSE(HVUSB_Flags(port_) & HVUSB_PNP_STOPPED);
    EXPECT_EQ(u"\\Device\\HVUSB_COM5_1", k::LinkTarget(u"\\??\\COM5").value_or(u""));
}

TEST_F(RemovalTest, ResidentPortIsReusedByTheNextPlugOfItsName)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    Unplug(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    ASSERT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));

    Plug(u"COM5");
    EXPECT_EQ(port_, Port(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_EQ(1, port_->ResidentReuse);
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_2"));
    EXPECT_EQ(u"COM5", k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").value_or(u""));
    auto again = Open(u"\\\\.\\COM5");
    EXPECT_NE(nullptr, again);
}

// Names longer than eight characters are matched in full.
TEST_F(RemovalTest, ResidentPortWithALongNameIsReused)
{
    PDEVICE_OBJECT pdo = Plug(u"LONGPORTNAME12");
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_LONGPORTNAME12_2");
    ASSERT_NE(nullptr, port);
    auto file = Open(u"\\\\.\\LONGPORTNAME12");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo));
    Unplug(pdo);
    EXPECT_EQ(STATUS_SUCCESS, file->Close());

    Plug(u"LONGPORTNAME12");
    EXPECT_EQ(port, Port(u"\\Device\\HVUSB_LONGPORTNAME12_2"));
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_LONGPORTNAME12_3"));
}

TEST_F(RemovalTest, ResidentSettingKeepsAClosedPortAfterRemove)
{
    k::RegSetDword(k::ServiceKeyPath(u"keloserial"), u"HVDriverResident", 1);
    EXPECT_EQ(STATUS_SUCCESS, k::StopDevice(pdo_));
    EXPECT_EQ(STATUS_SUCCESS, k::StartDevice(pdo_));  // every START reads the service key
    Unplug(pdo_);
    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
}

// The old stack's REMOVE, after the same port was plugged in again, leaves the live binding alone.
TEST_F(RemovalTest, OldStacksRemoveDoesNotBreakTheReplugedPort)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    PDEVICE_OBJECT newPdo = Replug(pdo_, u"COM5");
    PDEVICE_OBJECT newProxy = HVUSB_CurrentProxy(port_);
    ASSERT_NE(nullptr, newProxy);
    EXPECT_EQ(newProxy, IoGetAttachedDevice(newPdo));
    k::RequestPtr notify = file->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);

    Unplug(pdo_);
    EXPECT_EQ(newProxy, HVUSB_CurrentProxy(port_));
    EXPECT_FALSE(HVUSB_Flags(port_) & HVUSB_PNP_REMOVED);
    EXPECT_TRUE(HVUSB_Flags(port_) & HVUSB_PNP_PRESENT);
    EXPECT_FALSE(notify->Done());
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4));

    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    // The new stack's own REMOVE is still served and takes the port away.
    Unplug(newPdo);
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_FALSE(k::LinkTarget(u"\\??\\COM5").has_value());
}

// A port surprise-removed and removed under its client keeps the open's reference until the client's close,
// which gives it back once (the port stays, resident, and a later open and close count from zero again).
TEST_F(RemovalTest, CloseAfterSurpriseRemovalReleasesTheOpenReferenceOnce)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    Unplug(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, file->Cleanup());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    ASSERT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_EQ(0, HVSER_OpenReferences(port_));
    EXPECT_EQ(0, HVSER_IrpReferences(port_));
    // Reused by the next plug of its name and opened again: one reference, given back by one close.
    Plug(u"COM5");
    auto again = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1, HVSER_OpenReferences(port_));
    EXPECT_EQ(STATUS_SUCCESS, again->Close());
    EXPECT_EQ(0, HVSER_OpenReferences(port_));
}

class ResidentTest : public RemovalTest {
protected:
    // COM5 held open through surprise removal and REMOVE, then closed: a resident port.
    void MakeResident()
    {
        auto file = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
        Unplug(pdo_);
        EXPECT_EQ(STATUS_SUCCESS, file->Close());
        ASSERT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    }

    UCHAR ResidentReuse()
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->DispatchLock, &irql);
        UCHAR reuse = port_->ResidentReuse;
        KeReleaseSpinLock(&port_->DispatchLock, irql);
        return reuse;
    }
};

// A failed AddDevice that had taken a resident port over gives it back to the resident state.
TEST_F(ResidentTest, FailedReuseLeavesThePortResident)
{
    MakeResident();
    // The new device's proxy cannot be made once the resident port was taken over.
    k::PoolFailTag(KELO_POOL_TAG("IoDv"), 1);
    NTSTATUS status = STATUS_SUCCESS;
    Plug(u"COM5", {}, &status);
    k::PoolClearFailures();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_EQ(port_, Port(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_TRUE(HVUSB_Flags(port_) & HVUSB_PNP_REMOVED);
    EXPECT_FALSE(HVUSB_Flags(port_) & HVUSB_PNP_PRESENT);
    EXPECT_EQ(nullptr, port_->ProxyList);

    Plug(u"COM5", {}, &status);
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(port_, Port(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_NE(nullptr, Open(u"\\\\.\\COM5"));
}

// The reuse waits while a port close holds CloseGate. The port, still open, lost its device (surprise removal
// and REMOVE); its close takes the gate and then waits for the interrupt thread to acknowledge the pipe's
// suspension, which is held meanwhile.
TEST_F(ResidentTest, ReuseWaitsForAPortCloseHoldingTheGate)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    Unplug(pdo_);
    ASSERT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    InterruptThreadHold hold(PortDevice(u"\\Device\\HVUSB_COM5_1"));
    ASSERT_TRUE(hold.Hold()) << "the interrupt thread never reached the held completion";
    std::atomic<NTSTATUS> closeStatus{STATUS_PENDING};
    std::thread closer([&] {
        k::BusyScope busy;
        closeStatus = file->Close();
    });
    const bool closeWaits = Eventually([&] { return k::WaitsOn(&port_->Usb.Interrupt.SuspendAck) == 1; });
    // The new device's AddDevice is what waits for the gate; its START follows once the port is free.
    std::atomic<bool> done{false};
    PDEVICE_OBJECT newPdo = nullptr;
    std::thread plug([&] {
        k::BusyScope busy;
        PortOptions options;
        options.start = false;
        newPdo = Plug(u"COM5", options);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ResidentReuse() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(closeWaits) << "the close never waited for the interrupt thread with the gate held";
    EXPECT_EQ(1, ResidentReuse()) << "the new device never began to reuse the port";
    Tick(200);
    Tick(200);
    EXPECT_FALSE(done.load());
    hold.Release();
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        Tick(200);
    }
    plug.join();
    closer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(STATUS_SUCCESS, closeStatus.load());
    ASSERT_NE(nullptr, newPdo);
    EXPECT_EQ(STATUS_SUCCESS, Start(newPdo));
    EXPECT_EQ(u"\\Device\\HVUSB_COM5_1", k::LinkTarget(u"\\??\\COM5").value_or(u""));
}

} // namespace
} // namespace kelo::serial_test
