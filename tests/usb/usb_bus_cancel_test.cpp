// IoCancelIrp racing the device's late completion of the same URB: every IRP completes exactly once, with
// either the data or STATUS_CANCELLED, and nothing is left pending. Real threads; run under the thread sanitizer.
#include <thread>

#include "usb_bus_fixture.h"

namespace kelo::usb::test {
namespace {

// Each round parks a read, lets a second thread push one byte while this thread cancels, then
// accepts either winner. Whichever side wins, the round must end with no byte queued and no
// request pending, because the next round relies on it.
TEST_F(BusTest, CancelRacingLateCompletionCompletesOnce)
{
    auto pipes = ConfigureModem();
    auto& modem = ModemFunction();
    int delivered = 0, cancelled = 0;
    for (int i = 0; i < 2000; ++i) {
        UrbCall read;
        UsbBuildInterruptOrBulkTransferRequest(&read.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                               read.data.data(), nullptr, 64,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        // The read can only stay pending while no data is queued, which is why a cancelled round
        // has to drain its byte.
        ASSERT_EQ(read.Send(Modem()), STATUS_PENDING);
        // The byte is the round number cut to 8 bits, so round 256 sends 0; a byte left over from
        // the round before would show as a mismatch.
        std::thread device([&] { modem.PushBulkIn({static_cast<uint8_t>(i)}); });
        // Yielding in every third round varies which side tends to get there first.
        if (i % 3 == 0) {
            std::this_thread::yield();
        }
        // Valid even if the read has already completed: the completion routine keeps the IRP, and
        // UrbCall frees it only when it goes out of scope.
        IoCancelIrp(read.Irp());
        // Joined before the outcome is examined, so that after a cancel the byte has been pushed
        // by the time the drain reads it.
        device.join();
        ASSERT_TRUE(read.Wait());
        ASSERT_EQ(read.Completions(), 1);
        if (read.Status() == STATUS_SUCCESS) {
            ++delivered;
            ASSERT_EQ(read.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
            ASSERT_EQ(read.data[0], static_cast<uint8_t>(i));
        } else {
            ++cancelled;
            ASSERT_EQ(read.Status(), STATUS_CANCELLED);
            ASSERT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
            // The byte stays with the device: the next read takes it.
            UrbCall drain;
            UsbBuildInterruptOrBulkTransferRequest(&drain.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                                   drain.data.data(), nullptr, 64, USBD_TRANSFER_DIRECTION_IN,
                                                   nullptr);
            ASSERT_EQ(Call(Modem(), drain), STATUS_SUCCESS);
            ASSERT_EQ(drain.data[0], static_cast<uint8_t>(i));
        }
        ASSERT_EQ(bus_.PendingUrbs(Modem()), 0u);
    }
    // The split depends on scheduling, so it is only recorded; the sum is what gets checked.
    RecordProperty("delivered", delivered);
    RecordProperty("cancelled", cancelled);
    EXPECT_EQ(delivered + cancelled, 2000);
    EXPECT_EQ(modem.BulkInQueued(), 0u);
    EXPECT_EQ(kelo::kernel::ViolationCount(kelo::kernel::Check::DoubleCompletion), 0u);
}

// Cancels from many threads at once against completions from the module's own thread (delayed answers).
TEST_F(BusTest, CancelRacingScheduledCompletionsFromManyThreads)
{
    auto pipes = ConfigureModem();
    constexpr int kThreads = 4;
    constexpr int kRounds = 250;
    std::vector<std::thread> threads;
    // Shared by all workers, which count failures here and carry on; the test judges the total
    // after the join.
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                UrbCall write;
                UsbBuildInterruptOrBulkTransferRequest(&write.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                                       pipes[0x03], write.data.data(), nullptr, 8, 0, nullptr);
                // The answer comes later from the module, so the write must be pending when the
                // cancel is issued.
                if (write.Send(Modem()) != STATUS_PENDING) {
                    wrong.fetch_add(1);
                }
                if (r % 2 == 0) {
                    std::this_thread::yield();
                }
                IoCancelIrp(write.Irp());
                // Wait comes first because the count and status are final only after completion.
                // Success and cancellation are both right; a timeout, a second completion or
                // another status is not.
                if (!write.Wait() || write.Completions() != 1 ||
                    (write.Status() != STATUS_SUCCESS && write.Status() != STATUS_CANCELLED)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Read after all workers have joined, when each write has been waited for.
    EXPECT_EQ(bus_.PendingUrbs(Modem()), 0u);
}

} // namespace
} // namespace kelo::usb::test
