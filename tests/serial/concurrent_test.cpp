// Real concurrency (run under the thread sanitizer): concurrent opens, cancels racing completions, queueing
// racing cancellation, SET_WAIT_MASK at DISPATCH_LEVEL, removal of one port racing AddDevice of another, and
// a removal's DSR change for a pending wait racing the receive path's look at the wait mask.
#include "serial_fixture.h"
#include "hvser_inspect.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kelo::serial_test {
namespace {

class ConcurrentTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        pdo_ = Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
    }

    void WaitNoReferences()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (HVSER_IrpReferences(port_) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(0, HVSER_IrpReferences(port_));
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    PHVSER_PORT_EXTENSION port_ = nullptr;
};

TEST_F(ConcurrentTest, ConcurrentOpensLetExactlyOneClientIn)
{
    for (int round = 0; round < 20; round++) {
        std::atomic<int> opened{0};
        std::atomic<int> busy{0};
        std::vector<std::unique_ptr<k::DeviceFile>> files(6);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < files.size(); i++) {
            threads.emplace_back([&, i] {
                NTSTATUS status = k::DeviceFile::Open(u"\\\\.\\COM5", &files[i]);
                if (NT_SUCCESS(status)) {
                    opened++;
                } else if (status == STATUS_DEVICE_BUSY) {
                    busy++;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(1, opened.load());
        EXPECT_EQ((int)files.size() - 1, busy.load());
        for (auto& f : files) {
            if (f != nullptr) {
                EXPECT_EQ(STATUS_SUCCESS, f->Close());
            }
        }
        EXPECT_EQ(0, HVSER_OpenReferences(port_));
    }
}

// A pending WAIT_ON_MASK completed by a line event (at DISPATCH_LEVEL) while it is being cancelled:
// exactly one completion, with the mask or as cancelled.
TEST_F(ConcurrentTest, WaitOnMaskCompletionRacesItsCancellation)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    for (int round = 0; round < 200; round++) {
        // A change the last round's cancelled wait missed is owed to the next wait; the mask set anew drops it,
        // so each round's wait meets only its own change.
        ASSERT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_DSR), 0));
        k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        ASSERT_FALSE(wait->Done());
        std::thread event([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // DSR goes up and down on alternate rounds, so every round reports a change.
            HVSER_ProcessSerialEvents(port_, (USHORT)((round % 2) ? 0 : HVUSB_EV_DSR), HVUSB_EV_DSR, 0);
            KeLowerIrql(old);
        });
        std::thread cancel([&] { wait->Cancel(); });
        event.join();
        cancel.join();
        ASSERT_TRUE(wait->Wait());
        if (wait->Status() == STATUS_SUCCESS) {
            EXPECT_EQ((uint32_t)HVUSB_EV_DSR, AsU32(wait->Output()) & HVUSB_EV_DSR);
        } else {
            EXPECT_EQ(STATUS_CANCELLED, wait->Status());
        }
    }
    WaitNoReferences();
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

TEST_F(ConcurrentTest, NotifyDeviceGoneRacesCancellation)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    for (int round = 0; round < 200; round++) {
        k::RequestPtr notify = file->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);
        std::thread gone([&] { HVSER_NotifyDeviceGone(port_); });
        std::thread cancel([&] { notify->Cancel(); });
        gone.join();
        cancel.join();
        ASSERT_TRUE(notify->Wait());
        EXPECT_TRUE(notify->Status() == STATUS_SUCCESS || notify->Status() == STATUS_CANCELLED);
    }
    WaitNoReferences();
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

// Requests cancelled while they are being queued or served complete exactly once and hold nothing after.
TEST_F(ConcurrentTest, QueueingRacesCancellation)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    for (int round = 0; round < 200; round++) {
        k::RequestPtr request = file->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
        request->Cancel();
        ASSERT_TRUE(request->Wait());
        EXPECT_TRUE(request->Status() == STATUS_SUCCESS || request->Status() == STATUS_CANCELLED);
    }
    WaitNoReferences();
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

TEST_F(ConcurrentTest, SetWaitMaskAtDispatchLevelCompletesThroughTheInterruptThread)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    k::RequestPtr set = file->IoctlAsync(IOCTL_SERIAL_SET_WAIT_MASK, U32(0x10), 0);
    KeLowerIrql(old);
    ASSERT_TRUE(set->Wait());
    EXPECT_EQ(STATUS_SUCCESS, set->Status());
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    WaitNoReferences();
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

TEST_F(ConcurrentTest, RemovalOfOnePortRacesAddDeviceOfAnother)
{
    for (int round = 0; round < 10; round++) {
        PDEVICE_OBJECT a = Plug(u"COMA");
        std::thread remove([&] { EXPECT_EQ(STATUS_SUCCESS, k::RemoveDevice(a)); });
        std::thread add([&] { Plug(u"COMB"); });
        remove.join();
        add.join();
        pdos_.erase(std::remove(pdos_.begin(), pdos_.end(), a), pdos_.end());
        EXPECT_TRUE(k::LinkTarget(u"\\??\\COMB").has_value());
        EXPECT_FALSE(k::LinkTarget(u"\\??\\COMA").has_value());
        PDEVICE_OBJECT b = pdos_.back();
        Unplug(b);
    }
}

TEST_F(ConcurrentTest, OpensAndCancelsRaceSurpriseRemoval)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    std::vector<k::RequestPtr> requests;
    for (int i = 0; i < 20; i++) {
        requests.push_back(file->IoctlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4));
    }
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    std::thread canceller([&] {
        for (auto& r : requests) {
            r->Cancel();
        }
    });
    std::thread opener([&] {
        std::unique_ptr<k::DeviceFile> other;
        k::DeviceFile::Open(u"\\\\.\\COM5", &other);
    });
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    canceller.join();
    opener.join();
    for (auto& r : requests) {
        ASSERT_TRUE(r->Wait());
    }
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    Unplug(pdo_);
}

// A surprise removal adds DSR to the wait mask for the wait pending while the module streams: the read thread,
// storing what comes in, reads the mask without the wait lock at the same time. The wait ends with the DSR
// change.
TEST_F(ConcurrentTest, ARemovalsDsrChangeRacesTheReceivePathsLookAtTheMask)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_RXFLAG), 0));
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    kelo::sim::Function* module = FunctionOf(pdo_);
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        for (int i = 0; i < 2000 && !stop.load(); i++) {
            module->PushBulkIn(std::vector<uint8_t>(16, 'x'));
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(Eventually([&] { return HVSER_RingUsed(port_) != 0; })) << "nothing the module sent came in";
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    stop = true;
    streamer.join();
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(HVUSB_EV_DSR), wait->Output());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    Unplug(pdo_);
}

} // namespace
} // namespace kelo::serial_test
