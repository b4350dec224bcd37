// A request that came through a proxy of the port (the device attached to the PnP stack) and still waits in
// the port's queue when that proxy's REMOVE runs: the port stays for its open client, the proxy goes, and the
// request is completed once, refused, instead of running later on the deleted proxy.
#include "serial_fixture.h"

#include <atomic>
#include <thread>

namespace kelo::serial_test {
namespace {

class ProxyRemovalTest : public SerialTest {};

// Requests of this major function waiting in the port's dispatch queue; read under DispatchLock.
size_t QueuedCount(PHVSER_PORT_EXTENSION port, UCHAR major)
{
    size_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    for (PLIST_ENTRY link = port->DispatchQueue.Head.Flink; link != &port->DispatchQueue.Head; link = link->Flink) {
        PIRP irp = CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
        count += IoGetCurrentIrpStackLocation(irp)->MajorFunction == major ? 1 : 0;
    }
    KeReleaseSpinLock(&port->DispatchLock, irql);
    return count;
}

TEST_F(ProxyRemovalTest, ARequestQueuedOnTheDepartingProxyIsCompletedOnceAtRemove)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    std::unique_ptr<k::DeviceFile> client = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, client);

    // With the dispatch thread held, the surprise removal and the REMOVE queue up; a second open, sent while
    // the port is still started, comes down the PnP stack to the proxy and queues behind them.
    k::RequestPtr held = HoldDispatchThread(*client, pdo, port);
    k::RequestPtr surprise = k::SendPnpAsync(pdo, IRP_MN_SURPRISE_REMOVAL);
    ASSERT_TRUE(Eventually([&] { return QueuedCount(port, IRP_MJ_PNP) == 1; })) << "the surprise removal was not queued";
    k::RequestPtr remove = k::SendPnpAsync(pdo, IRP_MN_REMOVE_DEVICE);
    ASSERT_TRUE(Eventually([&] { return QueuedCount(port, IRP_MJ_PNP) == 2; })) << "the REMOVE was not queued";
    std::atomic<NTSTATUS> openStatus{STATUS_PENDING};
    std::unique_ptr<k::DeviceFile> second;
    // Expectations only from here on: the opener is always joined.
    std::thread opener([&] { openStatus.store(k::DeviceFile::Open(u"\\\\.\\COM5", &second)); });
    EXPECT_TRUE(Eventually([&] { return QueuedOnPort(port, IRP_MJ_CREATE); }))
        << "the second open did not reach the port's queue";

    ReleaseDispatchThread();
    EXPECT_TRUE(held->Wait()) << "the held SET_DTR did not complete";
    EXPECT_TRUE(surprise->Wait()) << "the surprise removal did not complete";
    EXPECT_TRUE(remove->Wait()) << "the REMOVE did not complete";
    EXPECT_EQ(STATUS_SUCCESS, remove->Status());
    opener.join();
    EXPECT_EQ(STATUS_DELETE_PENDING, openStatus.load());
    EXPECT_EQ(nullptr, second);
    // The port stays for its client until it closes.
    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_EQ(STATUS_SUCCESS, client->Close());
    Unplug(pdo);
}

} // namespace
} // namespace kelo::serial_test
