// The device under commands, NMEA pushes, reads and hold/release from several threads at once, as the USB
// function drives it: every request is answered exactly once and every frame is notified once.
#include "kelo/sim/hcp_codec.h"
#include "kelo/sim/hcp_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// Takes frames as notifications announce them, like the interrupt-pipe side of the USB function.
class Reader {
public:
    // The device keeps a callback that points to this reader, so the reader must stay alive while
    // frames can still become available. The callback runs on whichever thread made the frame
    // available, hence the lock around the count.
    explicit Reader(HcpDevice& device) : device_(device)
    {
        device_.onResponseAvailable = [this] {
            std::lock_guard<std::mutex> held(lock_);
            ++announced_;
            cv_.notify_one();
        };
    }

    // Takes `count` frames; false when they did not come within a generous real-time bound.
    bool TakeFrames(size_t count, std::vector<Frame>& out)
    {
        std::vector<uint8_t> buffer(4096);
        // taken_ goes on counting across calls. After six setup frames it is 6, so the first frame
        // of the next call waits until announced_ reaches 7.
        for (size_t i = 0; i < count; ++i, ++taken_) {
            {
                std::unique_lock<std::mutex> held(lock_);
                // The wait compares counts, so a notification that came before the wait began is
                // not lost. The 30 seconds apply to each frame, not to the whole call.
                if (!cv_.wait_for(held, std::chrono::seconds(30), [&] { return announced_ > taken_; })) {
                    return false;
                }
            }
            // The lock is released before the device is called, so sending threads can announce
            // further frames while this one is read.
            const size_t length = device_.TakeResponse(buffer.data(), buffer.size());
            Frame frame;
            EXPECT_EQ(ParseStatus::Ok, ParseFrame(buffer.data(), length, frame));
            out.push_back(std::move(frame));
        }
        return true;
    }

    size_t Announced()
    {
        std::lock_guard<std::mutex> held(lock_);
        return announced_;
    }

private:
    HcpDevice& device_;
    std::mutex lock_;
    std::condition_variable cv_;
    // Guarded by lock_, as sending threads raise it while the reader compares it.
    size_t announced_ = 0;
    size_t taken_ = 0; // by the one reading thread
};

void SendRequest(HcpDevice& device, uint8_t service, uint8_t client, uint16_t transaction, uint16_t message,
                 std::vector<Tlv> tlvs = {})
{
    // The bytes live only until this function returns, so the pointer handed to the device is good
    // for the length of the call.
    const std::vector<uint8_t> bytes = BuildRequest(service, client, transaction, message, std::move(tlvs));
    device.OnEncapsulatedCommand(bytes.data(), bytes.size());
}

// Writers, a client cycle and NMEA pushes share one device while a single thread reads. The order
// between threads is open, so the frames are collected first and then checked by counts and ids.
TEST(HcpDeviceConcurrency, CommandsPushesAndReadsFromManyThreads)
{
    constexpr int kWriters = 4;
    // Must stay below 4096, because the request number shares the 16-bit transaction id with the
    // writer number, which sits in the top four bits.
    constexpr int kPerWriter = 400;
    constexpr int kClientCycles = 150;
    constexpr int kSentences = 300;

    HcpDevice device;
    Reader reader(device);
    // Clients set up first: DMS ids 1..4 for the writers, one PDS client with NMEA reporting on.
    for (int i = 0; i < kWriters; ++i) {
        SendRequest(device, kServiceCtl, 0, static_cast<uint16_t>(i), 0x22, {U8Tlv(0x01, kServiceDms)});
    }
    SendRequest(device, kServiceCtl, 0, 9, 0x22, {U8Tlv(0x01, kServicePds)});
    SendRequest(device, kServicePds, 1, 1, 0x01, {U8Tlv(0x10, 1)});
    std::vector<Frame> setup;
    ASSERT_TRUE(reader.TakeFrames(kWriters + 2, setup));

    // Each client cycle gets two answers, one for the allocation and one for the release: 4 * 400
    // + 2 * 150 + 300 = 2200 frames.
    const size_t expected = kWriters * kPerWriter + 2 * kClientCycles + kSentences;
    std::vector<Frame> frames;
    std::thread readerThread([&] { EXPECT_TRUE(reader.TakeFrames(expected, frames)); });
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&device, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // The transaction id names the writer and the request: request 5 of writer 2 is
                // 0x2005, sent by client 3. The checks below use this to trace an answer to its
                // sender.
                SendRequest(device, kServiceDms, static_cast<uint8_t>(w + 1), static_cast<uint16_t>(w << 12 | i),
                            i % 2 == 0 ? 0x21 : 0x22);
            }
        });
    }
    threads.emplace_back([&device] {
        for (int i = 0; i < kClientCycles; ++i) {
            SendRequest(device, kServiceCtl, 0, static_cast<uint16_t>(2 * i), 0x22, {U8Tlv(0x01, kServiceWms)});
            // The release names client 1 without reading the allocation's answer. That works
            // because no other thread allocates on this service, so the id freed in one cycle is
            // given out again in the next.
            SendRequest(device, kServiceCtl, 0, static_cast<uint16_t>(2 * i + 1), 0x23, {BytesTlv(0x01, {kServiceWms, 1})});
        }
    });
    threads.emplace_back([&device] {
        for (int i = 0; i < kSentences; ++i) {
            device.PushNmea("$GPGGA," + std::to_string(i) + "*00");
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // The reader ends by itself after the expected number of frames. Only after this join may the
    // main thread look at frames without a lock.
    readerThread.join();

    ASSERT_EQ(expected, frames.size());
    EXPECT_EQ(expected + setup.size(), reader.Announced()) << "one notification per frame";
    std::map<uint8_t, std::set<uint16_t>> dmsTransactions;
    size_t controlAnswers = 0;
    size_t sentences = 0;
    for (const Frame& frame : frames) {
        if (frame.Kind() == MessageKind::Indication) {
            EXPECT_EQ(kServicePds, frame.service);
            ++sentences;
            continue;
        }
        ASSERT_TRUE(frame.GetResult().has_value());
        EXPECT_EQ(0, frame.GetResult()->result) << int(frame.service) << "/" << frame.messageId;
        if (frame.service == kServiceDms) {
            EXPECT_TRUE(dmsTransactions[frame.clientId].insert(frame.transactionId).second) << "answered twice";
            // For transaction 0x2005 the shift gives 2, which must match client 3 less one.
            EXPECT_EQ(frame.clientId - 1, frame.transactionId >> 12) << "answer went to its requester";
        } else {
            ++controlAnswers;
        }
    }
    for (int w = 0; w < kWriters; ++w) {
        // Together with the duplicate check above, 400 different ids per client mean that no
        // request was left unanswered.
        EXPECT_EQ(static_cast<size_t>(kPerWriter), dmsTransactions[static_cast<uint8_t>(w + 1)].size());
    }
    EXPECT_EQ(static_cast<size_t>(2 * kClientCycles), controlAnswers);
    EXPECT_EQ(static_cast<size_t>(kSentences), sentences);
    EXPECT_TRUE(device.Status().clientIds[kServiceWms].empty());
}

// Answers may be held, reversed or sent at once depending on timing, so only the totals are
// checked. An answer that slipped between holding and releasing would leave the final read one
// frame short.
TEST(HcpDeviceConcurrency, HoldAndReleaseWhileCommandsFlow)
{
    constexpr int kCommands = 1000;
    HcpDevice device;
    Reader reader(device);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < kCommands; ++i) {
            SendRequest(device, kServiceCtl, 0, static_cast<uint16_t>(i), 0x27);
        }
        done = true;
    });
    std::thread toggler([&] {
        bool reversed = false;
        while (!done) {
            device.HoldResponses();
            device.ReleaseHeld(reversed ? HcpDevice::ReleaseOrder::Reversed : HcpDevice::ReleaseOrder::InOrder);
            reversed = !reversed;
        }
    });
    sender.join();
    toggler.join();
    // Both threads have ended, so after this call nothing can be held again and all 1000 frames
    // can be read.
    device.ReleaseHeld();
    std::vector<Frame> frames;
    ASSERT_TRUE(reader.TakeFrames(kCommands, frames));
    EXPECT_EQ(static_cast<size_t>(kCommands), device.Status().syncs);
    EXPECT_EQ(0u, device.HeldResponses());
    EXPECT_EQ(0u, device.AvailableResponses());
}

TEST(HcpDeviceConcurrency, SinkChangesWhileCommandsFlow)
{
    constexpr int kCommands = 1000;
    HcpDevice device;
    std::atomic<size_t> first{0};
    // The sinks run on the sending thread while the other thread installs new ones, so the
    // counters are atomic.
    std::atomic<size_t> second{0};
    std::atomic<bool> done{false};
    device.SetResponseAvailableSink([&first] { ++first; });
    std::thread sender([&] {
        for (int i = 0; i < kCommands; ++i) {
            SendRequest(device, kServiceCtl, 0, static_cast<uint16_t>(i), 0x27);
        }
        done = true;
    });
    std::thread switcher([&] {
        for (bool useFirst = true; !done; useFirst = !useFirst) {
            // The capture binds to the chosen counter itself, so a later flip of useFirst does not
            // change a sink already installed.
            device.SetResponseAvailableSink([&counter = useFirst ? first : second] { ++counter; });
        }
    });
    sender.join();
    switcher.join();
    // A notification lost during a switch, or given to both the old and the new sink, would move
    // this sum away from 1000.
    EXPECT_EQ(static_cast<size_t>(kCommands), first + second) << "every frame notified once, to one sink";
    // Nothing reads in this test, so every answer must still be waiting.
    EXPECT_EQ(static_cast<size_t>(kCommands), device.AvailableResponses());
}

} // namespace
} // namespace kelo::sim::test
