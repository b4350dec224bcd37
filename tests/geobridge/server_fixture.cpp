// Fixtures of the protocol-server tests.
#include "server_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace geobridge::test {
namespace {
// Sets up a protocol server on the scripted node, builds and reads the raw messages exchanged with
// it, and records the statuses it posts. Construction ends with a read pending on the node, so a
// test can deliver at once; destruction shuts everything down and checks that handles, buffers and
// nodes are back where they began. Copies of the recorder share one state, so statuses posted to a
// clone are visible through the fixture's own recorder, and Hold blocks the posting thread through
// any copy.
constexpr auto kLimit = std::chrono::seconds(10);
}

// The status is stored and announced before any blocking, so WaitForCount can see it while the
// thread is held. Without a hold the wait returns at once.
void cStatusRecorder::Notify(int32_t status, uint32_t requestId, uint32_t value)
{
    std::unique_lock<std::mutex> lock(shared_->lock);
    shared_->statuses.push_back({status, requestId, value});
    shared_->holding = shared_->hold;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return !shared_->hold; });
    shared_->holding = false;
}

std::vector<sRequestStatus> cStatusRecorder::Statuses() const
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->statuses;
}

std::vector<sRequestStatus> cStatusRecorder::StatusesOf(uint32_t requestId) const
{
    std::vector<sRequestStatus> mine;
    for (const auto& s : Statuses()) {
        if (s.requestId == requestId) {
            mine.push_back(s);
        }
    }
    return mine;
}

bool cStatusRecorder::WaitForCount(size_t count) const
{
    std::unique_lock<std::mutex> lock(shared_->lock);
    return shared_->changed.wait_for(lock, kLimit, [&] { return shared_->statuses.size() >= count; });
}

// Notifies in both directions, but only a release lets a blocked Notify go on.
void cStatusRecorder::Hold(bool hold)
{
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->hold = hold;
    shared_->changed.notify_all();
}

bool cStatusRecorder::WaitUntilHolding() const
{
    std::unique_lock<std::mutex> lock(shared_->lock);
    return shared_->changed.wait_for(lock, kLimit, [&] { return shared_->holding; });
}

sProtocolBuffer RequestMessage(uint16_t messageId)
{
    const uint8_t payload[] = {0x01, 0x01, 0x00, 0x01};
    return BuildServiceMessage(kPositionService, messageId, false, false, payload, sizeof(payload));
}

// The TLV length of 7 is the 3-byte TLV header plus 4 value bytes. Ids are written low byte first:
// transaction 0x0105 becomes 05 01.
std::vector<uint8_t> ResponseBytes(uint16_t transactionId, uint16_t messageId)
{
    return {0x02, static_cast<uint8_t>(transactionId), static_cast<uint8_t>(transactionId >> 8),
            static_cast<uint8_t>(messageId), static_cast<uint8_t>(messageId >> 8), 0x07, 0x00,
            0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// A value of 300 bytes gives a value length of 2C 01, a TLV length of 303 (2F 01) and 310 bytes in
// all. Both lengths have 16 bits, so valueSize may be at most 65532.
std::vector<uint8_t> IndicationBytes(uint16_t messageId, uint32_t valueSize)
{
    const uint32_t tlvLength = 3 + valueSize;
    std::vector<uint8_t> bytes = {0x04, 0x00, 0x00, static_cast<uint8_t>(messageId), static_cast<uint8_t>(messageId >> 8),
                                  static_cast<uint8_t>(tlvLength), static_cast<uint8_t>(tlvLength >> 8),
                                  0x10, static_cast<uint8_t>(valueSize), static_cast<uint8_t>(valueSize >> 8)};
    bytes.resize(bytes.size() + valueSize, 'A');
    return bytes;
}

uint16_t TransactionIdOf(const std::vector<uint8_t>& message)
{
    return static_cast<uint16_t>(message.at(1) | (message.at(2) << 8));
}

uint16_t MessageIdOf(const std::vector<uint8_t>& message)
{
    return static_cast<uint16_t>(message.at(3) | (message.at(4) << 8));
}

// The baselines are declared before the devices and the server, so they are taken before either
// can open a handle or allocate a buffer.
cServerTest::cServerTest()
    : baselineHandles(kelo::win32::OpenHandleCount()), baselineBuffers(sSharedBuffer::LiveCount())
{
    server = std::make_unique<cHCPProtocolServer>(kPositionService);
    EXPECT_TRUE(server->StartWorker());
    EXPECT_TRUE(server->OpenService(cScriptedDevices::kControlName));
    EXPECT_TRUE(devices.WaitFor([this] { return devices.ReadPending(); }));
}

// The order matters: the responder captures this and goes first, then a server thread blocked in
// Notify is released, since it could not end otherwise. The server is destroyed before the counts
// are compared, as it may still own handles and buffers.
cServerTest::~cServerTest()
{
    devices.OnWrite(nullptr);
    recorder.Hold(false);
    server->ClosePort();
    EXPECT_TRUE(server->StopWorker());
    server.reset();
    EXPECT_EQ(devices.OpenNodes(), 0u);
    EXPECT_EQ(devices.ChangedWrites(), 0u) << "a write's buffer was let go while the device still sent from it";
    EXPECT_EQ(kelo::win32::OpenHandleCount(), baselineHandles);
    EXPECT_EQ(sSharedBuffer::LiveCount(), baselineBuffers) << "message buffers outlived their last handle";
}

uint32_t cServerTest::Submit(uint16_t messageId, uint32_t delayMs, uint32_t timeoutMs, uint32_t sends, uint32_t repeatMs)
{
    sProtocolBuffer message = RequestMessage(messageId);
    return server->SubmitRequest(sProtocolRequest(message.GetBuffer(), delayMs, timeoutMs, sends, repeatMs, &recorder));
}

void cServerTest::Sync()
{
    EXPECT_FALSE(server->CancelRequest(0xFFFFFF00u));
}

// Ids are copied from the written bytes, so each response carries the transaction of the write
// that caused it.
void cServerTest::AnswerEveryWrite()
{
    devices.OnWrite([this](const std::vector<uint8_t>& written) {
        devices.Deliver(ResponseBytes(TransactionIdOf(written), MessageIdOf(written)));
    });
}

// The stop runs on its own thread because this one has to move the clock it waits on. stopped
// needs no atomic: it is read after join, which orders it after the write.
bool cServerTest::StopWorkerTickByTick()
{
    std::atomic<bool> done{false};
    bool stopped = false;
    std::thread stopper([&] {
        stopped = server->StopWorker();
        done = true;
    });
    constexpr DWORD kTicks = cProtocolServer::kStopTimeoutMs / cProtocolServer::kTickMs;
    for (DWORD tick = 0; tick <= kTicks && !done; ++tick) {
        if (!kelo::win32::WaitForTimedWaiters(2, kLimit, [&] { return done.load(); })) {
            break; // the stop returned, or nobody waits on time any more
        }
        kelo::clock::AdvanceMs(cProtocolServer::kTickMs);
    }
    stopper.join();
    return stopped;
}

} // namespace geobridge::test
