// Cancels racing with the transport's own work: read-control requests cancelled while responses arrive, and
// send-control requests cancelled while the dispatch thread takes them. Every request completes exactly
// once, and a response is never lost while another read waits for it.
#include "usb_device_fixture.h"

#include <array>
#include <atomic>

namespace kelo::test {
namespace {

using UsbCancelStress = UsbDeviceTest;

// Four reads meet two cancels and two responses. Even when both cancels win, two reads remain, so
// both responses must find a read in each round.
TEST_F(UsbCancelStress, ResponsesGoToTheReadsThatAreNotCancelled)
{
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::unique_ptr<Call>> reads;
        for (int i = 0; i < 4; i++) {
            reads.push_back(Read());
        }
        const size_t taken = gWorld->endpoint.Taken();
        {
            kernel::TestThread canceller([&] {
                // The two cancelled reads change with the round: round 0 takes reads 0 and 2,
                // round 1 takes 1 and 3.
                IoCancelIrp(reads[round % 4]->Irp());
                IoCancelIrp(reads[(round + 2) % 4]->Irp());
            });
            gWorld->endpoint.Respond({(uint8_t)round, 1});
            gWorld->endpoint.Respond({(uint8_t)round, 2});
        }
        // Both responses must be taken and handled before the leftover reads are cancelled below;
        // otherwise that cancel could hit a read a response was about to fill, and the count of
        // two would fail.
        ASSERT_TRUE(Eventually([&] { return gWorld->endpoint.Taken() == taken + 2; }));
        ASSERT_TRUE(ResponsesHandled(device_));
        int delivered = 0;
        int cancelled = 0;
        for (auto& read : reads) {
            // A read stays open when a response completed a read before its cancel came. In round
            // 0, if reads 0 and 1 are filled first, the cancels end only read 2, and read 3 is
            // ended here.
            if (read->Completions() == 0) {
                IoCancelIrp(read->Irp());
            }
        }
        AwaitCompletions({reads[0].get(), reads[1].get(), reads[2].get(), reads[3].get()});
        for (auto& read : reads) {
            ASSERT_EQ(read->Completions(), 1) << "round " << round;
            delivered += read->Status() == STATUS_SUCCESS;
            cancelled += read->Status() == STATUS_CANCELLED;
        }
        EXPECT_EQ(delivered, 2) << "round " << round;
        // With two delivered, this sum leaves no room for a status other than success or
        // cancelled.
        EXPECT_EQ(delivered + cancelled, 4) << "round " << round;
    }
}

TEST_F(UsbCancelStress, SendsCancelledWhileTheDispatchThreadTakesThemCompleteOnce)
{
    constexpr int kRounds = 40;
    size_t succeeded = 0;
    for (int round = 0; round < kRounds; round++) {
        std::array<std::unique_ptr<Call>, 3> sends;
        std::atomic<int> made{0};
        const size_t before = gWorld->endpoint.Frames().size();
        {
            kernel::TestThread canceller([&] {
                for (int i = 0; i < 3; i++) {
                    // The canceller may touch a slot only once its send is stored: for slot 1 it
                    // spins until the counter reaches 2. The counter must therefore be raised
                    // after the assignment, never before it.
                    while (made.load() <= i) {
                        std::this_thread::yield();
                    }
                    IoCancelIrp(sends[i]->Irp());
                }
            });
            for (int i = 0; i < 3; i++) {
                sends[i] = Send({1, 9, 0, 0, (uint8_t)round, (uint8_t)i});
                made++;
            }
        }
        AwaitCompletions({sends[0].get(), sends[1].get(), sends[2].get()});
        size_t ok = 0;
        for (auto& send : sends) {
            ASSERT_EQ(send->Completions(), 1);
            ASSERT_TRUE(send->Status() == STATUS_SUCCESS || send->Status() == STATUS_CANCELLED) << send->Status();
            ok += send->Status() == STATUS_SUCCESS;
        }
        // A send reported as cancelled must have left no frame at the endpoint, and a successful
        // one exactly one.
        EXPECT_EQ(gWorld->endpoint.Frames().size() - before, ok);
        succeeded += ok;
    }
    // How many sends beat their cancel depends on timing, so the total is recorded and not
    // checked.
    RecordProperty("sent", (int)succeeded);
}

} // namespace
} // namespace kelo::test
