// The 2-second limit of a synchronous URB against a device that answers at that very moment: the bus's late
// completion races IoCancelIrp. Whichever wins, the caller gets one answer and the IRP is freed exactly once.
#include "serial_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kelo::serial_test {
namespace {

const ULONG kIrpTag = KELO_POOL_TAG("IoIr");

using UsbRequestRace = SerialTest;

TEST_F(UsbRequestRace, LateCompletionAndCancelFreeTheIrpOnce)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PDEVICE_OBJECT device = PortDevice(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, device);
    kelo::sim::SerialFunction* function = SerialOf(pdo);
    int inTime = 0;
    int cancelled = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kelo::sim::Fault late;
        late.kind = kelo::sim::Fault::Kind::Delay;
        late.target = kelo::sim::Target::Control;
        late.request = 0x22;
        late.delayMs = 2000;
        function->AddFault(late);
        const uint64_t irpsBefore = k::PoolUsage(kIrpTag).count;
        const size_t completedBefore = bus_.CompletedUrbs(pdo);
        UCHAR setup[8] = {0x21, 0x22, 1, 0, 2, 0, 0, 0};
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_PENDING;
        std::thread caller([&] {
            ULONG transferred = 0;
            status = HVUSB_SendControlRequest(HVUSB_UsbCore(device), setup, sizeof(setup), &transferred);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (function->HeldTransfers() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(1u, function->HeldTransfers());
        // The caller may not be waiting yet: its deadline is then a little later than the device's answer.
        k::AdvanceMsAndSettle(2000);
        for (int step = 0; step < 10 && !done.load(); ++step) {
            const auto wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!done.load() && std::chrono::steady_clock::now() < wait) {
                std::this_thread::yield();
            }
            if (!done.load()) {
                k::AdvanceMsAndSettle(10);
            }
        }
        caller.join();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) << std::hex << status;
        (status == STATUS_SUCCESS ? inTime : cancelled)++;
        EXPECT_EQ(0u, function->HeldTransfers());
        EXPECT_EQ(0u, bus_.PendingUrbs(pdo));
        EXPECT_EQ(completedBefore + 1, bus_.CompletedUrbs(pdo));
        EXPECT_EQ(irpsBefore, k::PoolUsage(kIrpTag).count);
    }
    EXPECT_EQ(40, inTime + cancelled);
}

} // namespace
} // namespace kelo::serial_test
