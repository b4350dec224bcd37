// Cancel, time-out and data racing each other on queued reads: every read completes exactly once (the
// stand-in's verifier fails a second completion), with a status the race allows, and no byte is lost or
// repeated: a cancelled read reports the bytes it already holds.
#include <atomic>
#include <random>

#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

class ReadRace : public DataPathTest {};

TEST_F(ReadRace, CancelTimeoutAndDataCompleteEveryReadOnceAndLoseNoByte)
{
    OpenPort();
    SetTimeouts(0, 0, 3);   // every read runs a 3 ms total timer
    const size_t total = 120 * 1000;
    std::atomic<bool> stop{false};
    std::mutex pendingLock;
    std::vector<k::RequestPtr> pending;

    std::thread producer([&] {
        std::mt19937 random(11);
        for (size_t at = 0; at < total;) {
            const size_t n = std::min<size_t>(1 + random() % 700, total - at);
            if (random() % 4 == 0) {
                Device()->PushBulkInUnterminated(Pattern(at, n));
            } else {
                Device()->PushBulkIn(Pattern(at, n));
            }
            at += n;
        }
    });
    std::thread ticker([&] {
        while (!stop) {
            clock::AdvanceMs(1);
            std::this_thread::yield();
        }
    });
    std::thread canceller([&] {
        std::mt19937 random(5);
        while (!stop) {
            k::RequestPtr victim;
            {
                std::lock_guard<std::mutex> guard(pendingLock);
                if (!pending.empty()) {
                    victim = pending[random() % pending.size()];
                }
            }
            if (victim != nullptr) {
                victim->Cancel();
            }
            std::this_thread::yield();
        }
    });

    std::vector<uint8_t> got;
    std::mt19937 random(3);
    int cancelled = 0;
    int timedOut = 0;
    // Reads go on after the last byte until a cancel and a time-out have both been seen, however fast the
    // data came.
    for (int round = 0; (got.size() < total || cancelled == 0 || timedOut == 0) && round < 100000; round++) {
        std::vector<k::RequestPtr> batch;
        for (int i = 0; i < 4; i++) {
            batch.push_back(file_->ReadAsync(1 + random() % 3000));
        }
        {
            std::lock_guard<std::mutex> guard(pendingLock);
            pending = batch;
        }
        for (const k::RequestPtr& read : batch) {
            ASSERT_TRUE(read->Wait());
            const NTSTATUS status = read->Status();
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED || status == STATUS_TIMEOUT)
                << std::hex << status;
            cancelled += status == STATUS_CANCELLED;
            timedOut += status == STATUS_TIMEOUT;
            std::vector<uint8_t> part = read->Output();
            ASSERT_EQ(read->Information(), part.size());
            got.insert(got.end(), part.begin(), part.end());
        }
        {
            std::lock_guard<std::mutex> guard(pendingLock);
            pending.clear();
        }
        // A partly filled transfer is handed over by a pause.
        if (round % 50 == 0) {
            HVUSB_SuspendBulkInThread(port_);
            HVUSB_ResumeBulkInReader(&port_->Reader);
        }
    }
    stop = true;
    producer.join();
    ticker.join();
    canceller.join();
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == Pattern(0, total));
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(timedOut, 0);
}

} // namespace
} // namespace kelo::serial_test
