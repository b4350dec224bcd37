// Cancels racing the bus completions of writes in flight: every write ends exactly once (the stand-in's
// verifier checks the completions), and the device holds exactly the bytes the writes reported, in order.
#include <thread>

#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

using WriteRace = WritePathTest;

TEST_F(WriteRace, CancelsAndCompletionsEndEveryWriteOnceAndTheDeviceHoldsWhatWasReported)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    std::vector<uint8_t> reported;
    size_t offset = 0;
    for (int round = 0; round < 25; round++) {
        FaultOut(kelo::sim::Fault::Kind::Delay, 6, 1);
        std::vector<std::vector<uint8_t>> data;
        std::vector<k::RequestPtr> writes;
        for (int i = 0; i < 6; i++) {
            data.push_back(Pattern(offset, 20 + i));
            offset += data.back().size();
            writes.push_back(file_->WriteAsync(data.back()));
        }
        std::thread canceller([&] {
            for (int i = round % 2; i < 6; i += 2) {
                writes[i]->Cancel();
            }
        });
        clock::AdvanceMs(1);
        canceller.join();
        for (int i = 0; i < 6; i++) {
            ASSERT_TRUE(FinishOnClock(writes[i], 1));
            const NTSTATUS status = writes[i]->Status();
            const ULONG_PTR information = writes[i]->Information();
            // Whole, or nothing: a cancelled transfer takes no byte on this device.
            if (status == STATUS_SUCCESS) {
                EXPECT_EQ(data[i].size(), information);
            } else {
                EXPECT_EQ(STATUS_CANCELLED, status) << std::hex << status;   // no time-out is set
                EXPECT_EQ(0u, information);
            }
            if (information != 0) {
                reported.insert(reported.end(), data[i].begin(), data[i].end());
            }
        }
    }
    EXPECT_EQ(reported, Device()->TakeBulkOut());
}

} // namespace
} // namespace kelo::serial_test
