// The dispatch queue: power requests run ahead of queued ones, cancelled queued requests complete through the
// completion lists with STATUS_CANCELLED, and a REMOVE waits until no other request holds the port.
#include "serial_fixture.h"
#include "hvser_inspect.h"

#include <chrono>
#include <thread>

namespace kelo::serial_test {
namespace {

template <class Condition>
void WaitFor(Condition condition)
{
    // Real-time poll of driver state that other threads change (no virtual time involved).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(condition());
}

class QueueTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        pdo_ = Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
        file_ = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file_);
    }

    void TearDown() override
    {
        LetTheClockRun();
        Release();
        file_.reset();
        SerialTest::TearDown();
    }

    k::RequestPtr HoldDispatchThread() { return SerialTest::HoldDispatchThread(*file_, pdo_, port_); }
    void Release() { ReleaseDispatchThread(); }

    LONG Queued() { return HVSER_DispatchEntriesQueued(port_); }
    // The dispatch thread has taken this request off the queue and runs it (read under DispatchLock).
    bool Serving(PIRP irp)
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->DispatchLock, &irql);
        const bool serving = port_->CurrentDispatchEntry != nullptr && port_->CurrentDispatchEntry->Irp == irp;
        KeReleaseSpinLock(&port_->DispatchLock, irql);
        return serving;
    }
    // The idle busy mark, read under the port's WaitLock as the driver writes it.
    UCHAR IdleBusyBits()
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->WaitLock, &irql);
        const UCHAR bits = port_->Usb.Power.IdleBusyBits;
        KeReleaseSpinLock(&port_->WaitLock, irql);
        return bits;
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    PHVSER_PORT_EXTENSION port_ = nullptr;
    std::unique_ptr<k::DeviceFile> file_;
};

TEST_F(QueueTest, PowerRequestsRunAheadOfQueuedOnesInArrivalOrder)
{
    k::RequestPtr purge = HoldDispatchThread();
    std::vector<k::RequestPtr> controls;
    for (int i = 0; i < 3; i++) {
        controls.push_back(file_->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4));
    }
    WaitFor([&] { return Queued() == 4; });
    std::vector<std::thread> power;
    for (int i = 0; i < 2; i++) {
        power.emplace_back([&] {
            POWER_STATE d0;
            d0.DeviceState = PowerDeviceD0;
            EXPECT_EQ(STATUS_SUCCESS, k::SendPower(pdo_, IRP_MN_SET_POWER, DevicePowerState, d0));
        });
        WaitFor([&] { return Queued() == 5 + i; });
    }
    // The first queued control request waits for its device: the power requests can only finish while it
    // waits if they ran ahead of it.
    DelayClassRequest(pdo_, 0x21);
    Release();
    for (std::thread& t : power) {
        t.join();
    }
    ASSERT_TRUE(Eventually([&] { return FunctionOf(pdo_)->DelayedAnswers() == 1; }));
    for (k::RequestPtr& r : controls) {
        EXPECT_FALSE(r->Done());
    }
    Release();
    ASSERT_TRUE(purge->Wait());
    for (k::RequestPtr& r : controls) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(STATUS_SUCCESS, r->Status());
    }
}

// A power request the queue cannot take (no entry for it: the pool refuses one, every entry being in use) is
// not the port's to fail: it goes down to the bus driver, and the queued requests run as before.
TEST_F(QueueTest, APowerRequestTheQueueCannotTakeStillReachesTheBus)
{
    k::RequestPtr purge = HoldDispatchThread();
    std::vector<k::RequestPtr> controls;
    for (int i = 0; i < 3; i++) {
        controls.push_back(file_->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4));
    }
    WaitFor([&] { return Queued() == 4; });
    k::PoolFailTag(KELO_POOL_TAG("HVDM"), 1);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    k::RequestPtr power = k::SendPowerAsync(pdo_, IRP_MN_SET_POWER, DevicePowerState, d0);
    ASSERT_TRUE(power->Wait()) << "the power request the queue could not take never ended";
    EXPECT_EQ(STATUS_SUCCESS, power->Status());
    EXPECT_EQ(0u, k::ViolationCount(k::Check::PowerRule));
    Release();
    ASSERT_TRUE(purge->Wait());
    for (k::RequestPtr& r : controls) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(STATUS_SUCCESS, r->Status());
    }
}

TEST_F(QueueTest, CancelledQueuedRequestsCompleteAsCancelledOnTheInterruptThread)
{
    k::RequestPtr purge = HoldDispatchThread();
    k::RequestPtr a = file_->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
    k::RequestPtr b = file_->IoctlAsync(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20);
    WaitFor([&] { return Queued() == 3; });
    EXPECT_TRUE(b->Cancel());
    ASSERT_TRUE(b->Wait());
    EXPECT_EQ(STATUS_CANCELLED, b->Status());
    EXPECT_EQ(0u, b->Information());
    EXPECT_FALSE(a->Done());
    EXPECT_EQ(2, Queued());

    Release();
    ASSERT_TRUE(a->Wait());
    EXPECT_EQ(STATUS_SUCCESS, a->Status());
    ASSERT_TRUE(purge->Wait());
    WaitFor([&] { return HVSER_IrpReferences(port_) == 0; });
}

// The dispatch thread never takes the cancel routine of a request it leaves queued: a request waiting in the
// queue is cancellable the whole time and its cancel is honoured at once, not left to run.
TEST_F(QueueTest, AQueuedRequestStaysCancellableWhileItWaits)
{
    k::RequestPtr purge = HoldDispatchThread();
    k::RequestPtr request = file_->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
    WaitFor([&] { return Queued() == 2; });
    EXPECT_TRUE(IoCancelIrp(request->Irp())) << "the queued request had no cancel routine to call";

    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(STATUS_CANCELLED, request->Status());
    EXPECT_EQ(1, Queued()) << "only the held purge is left";
    Release();
    ASSERT_TRUE(purge->Wait());
}

TEST_F(QueueTest, CancelledWaitOnMaskCompletesAsCancelled)
{
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_FALSE(wait->Done());
    EXPECT_EQ(1, HVSER_IrpReferences(port_));
    EXPECT_TRUE(wait->Cancel());
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_CANCELLED, wait->Status());
    WaitFor([&] { return HVSER_IrpReferences(port_) == 0; });
}

TEST_F(QueueTest, NewWaitMaskCompletesThePendingWaitWithZero)
{
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(0x10), 0));
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(4u, wait->Information());
    EXPECT_EQ(0u, AsU32(wait->Output()));
}

TEST_F(QueueTest, WaitOnMaskIsServedWhileTheDispatchThreadIsBlocked)
{
    k::RequestPtr purge = HoldDispatchThread();
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_FALSE(wait->Done());
    HVSER_ProcessSerialEvents(port_, HVUSB_EV_DSR, HVUSB_EV_DSR, 0);
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ((uint32_t)HVUSB_EV_DSR, AsU32(wait->Output()) & HVUSB_EV_DSR);
    Release();
    ASSERT_TRUE(purge->Wait());
}

TEST_F(QueueTest, RemoveWaitsUntilNoOtherRequestHoldsThePort)
{
    k::RequestPtr notify = file_->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);
    ASSERT_FALSE(notify->Done());
    // The dispatch thread marks the port busy while it runs a request and clears the mark after it: wait
    // until it is done with the notify (left pending) before looking.
    WaitFor([&] { return Queued() == 0; });
    ASSERT_EQ(0, IdleBusyBits() & 0x02);
    k::RequestPtr remove = k::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    // Each look at the held REMOVE cancels the idle timer and marks the port busy.
    WaitFor([&] { return (IdleBusyBits() & 0x02) != 0; });
    Tick();
    EXPECT_FALSE(remove->Done());
    EXPECT_TRUE(notify->Cancel());
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    Tick();
    ASSERT_TRUE(remove->Wait());
    EXPECT_EQ(STATUS_SUCCESS, remove->Status());
    // Still open: the port stays resident with its names.
    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_TRUE(k::LinkTarget(u"\\??\\COM5").has_value());
    EXPECT_EQ(STATUS_SUCCESS, file_->Close());
}

// A create that arrives while the port's REMOVE runs is finished by the deletion, not waited for by it.
TEST_F(QueueTest, CreateQueuedBehindTheDeletingRemoveIsFinishedNotWaitedFor)
{
    EXPECT_EQ(STATUS_SUCCESS, file_->Close());
    file_.reset();
    // The dispatch thread counts the close as queued until it is done with it; only the REMOVE runs after.
    WaitFor([&] { return Queued() == 0; });
    // The REMOVE stops inside its own steps (its wait for the AddDevice gate) until the gate opens.
    KeClearEvent(&gAddDeviceEvent);
    k::RequestPtr remove = k::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    // The port is marked removed when the REMOVE arrives, before the dispatch thread runs it: wait until the
    // REMOVE itself runs and has taken the port out of service (no longer started, no current proxy), so
    // that the create is queued at the port, not forwarded to a stack that goes.
    WaitFor([&] {
        return Serving(remove->Irp()) && (HVUSB_Flags(port_) & HVUSB_PNP_STARTED) == 0 &&
               HVUSB_CurrentProxy(port_) == nullptr && (k::RemoveLockHolders(&port_->RemoveLock).size() <= 1);
    });

    NTSTATUS openStatus = STATUS_PENDING;
    std::thread opener([&] {
        std::unique_ptr<k::DeviceFile> late;
        openStatus = k::DeviceFile::Open(u"\\\\.\\COM5", &late);
    });
    // The REMOVE being run counts as one; the create waits behind it.
    WaitFor([&] { return QueuedOnPort(port_, IRP_MJ_CREATE); });
    EXPECT_EQ(2, Queued());
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(remove->Wait());
    opener.join();
    EXPECT_EQ(STATUS_SUCCESS, remove->Status());
    EXPECT_EQ(STATUS_CANCELLED, openStatus);
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
}

// Once a port is deleted, neither it nor its proxy maps to a port any more.
TEST_F(QueueTest, DeletedPortIsNotFoundAgain)
{
    EXPECT_EQ(STATUS_SUCCESS, file_->Close());
    file_.reset();
    PDEVICE_OBJECT portDevice = PortDevice(u"\\Device\\HVUSB_COM5_1");
    PDEVICE_OBJECT proxy = HVUSB_CurrentProxy(port_);
    EXPECT_EQ(portDevice, HVSER_FindPortDevice(proxy, PASSIVE_LEVEL));
    Unplug(pdo_);
    EXPECT_EQ(nullptr, HVSER_FindPortDevice(portDevice, PASSIVE_LEVEL));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PDEVICE_OBJECT found = HVSER_FindPortDevice(proxy, DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(nullptr, found);
}

} // namespace
} // namespace kelo::serial_test
