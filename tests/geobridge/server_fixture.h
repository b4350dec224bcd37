// Fixtures of the protocol-server tests: a notifier that records statuses (and can hold the server thread
// inside Notify), service messages as the node carries them, and a server opened on the scripted node.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <kelo/clock.h>
#include <kelo_win32.h>

#include "hcp_protocol_server.h"
#include "locked_queue.h"
#include "scripted_node.h"

namespace geobridge {

inline bool operator==(const sRequestStatus& a, const sRequestStatus& b)
{
    return a.status == b.status && a.requestId == b.requestId && a.value == b.value;
}

inline void PrintTo(const sRequestStatus& s, std::ostream* os)
{
    *os << "{status " << s.status << ", id " << s.requestId << ", value " << s.value << "}";
}

} // namespace geobridge

namespace geobridge::test {

constexpr int32_t kPositionService = 6;

class cStatusRecorder : public cProtocolNotification {
public:
    struct sShared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<sRequestStatus> statuses;
        bool hold = false;    // Notify waits while set
        bool holding = false; // a Notify is waiting
    };

    cStatusRecorder() : shared_(std::make_shared<sShared>()) {}
    std::unique_ptr<cProtocolNotification> Clone() const override { return std::make_unique<cStatusRecorder>(*this); }
    void Notify(int32_t status, uint32_t requestId, uint32_t value) override;

    std::vector<sRequestStatus> Statuses() const;
    std::vector<sRequestStatus> StatusesOf(uint32_t requestId) const;
    // Waits (real time, at most 10 s) until `count` statuses have been posted.
    bool WaitForCount(size_t count) const;
    void Hold(bool hold);
    bool WaitUntilHolding() const;

private:
    std::shared_ptr<sShared> shared_;
};

// A request message of the position service with `payload` bytes of TLV data after a 3-byte TLV header.
sProtocolBuffer RequestMessage(uint16_t messageId);
// A response (flags 0x02) with a success result TLV, or an indication (flags 0x04) with one TLV of `size` bytes.
std::vector<uint8_t> ResponseBytes(uint16_t transactionId, uint16_t messageId);
std::vector<uint8_t> IndicationBytes(uint16_t messageId, uint32_t valueSize);
uint16_t TransactionIdOf(const std::vector<uint8_t>& message);
uint16_t MessageIdOf(const std::vector<uint8_t>& message);

// A position-service server on the scripted node, thread running and port open; the clock is virtual.
class cServerTest {
public:
    cServerTest();
    ~cServerTest();

    uint32_t Submit(uint16_t messageId, uint32_t delayMs = 0, uint32_t timeoutMs = 1000, uint32_t sends = 1,
                    uint32_t repeatMs = 0);
    // A command that finds nothing: when it returns, the server thread has handled every completion and
    // command queued to it before. A timer that fell due may still be unseen (calls queued while the thread
    // runs calls are run in the same pass), so a test that expects a timer's effect waits for it.
    void Sync();
    // Each write is answered with its matching response.
    void AnswerEveryWrite();
    // StopWorker on another thread, with virtual time moved a tick at a time, each once both that stop and the
    // server thread wait on it: an ending thread's bounded drain runs out tick by tick before the stop's own
    // bounded wait would. StopWorker's answer.
    bool StopWorkerTickByTick();

    kelo::clock::VirtualScope clock;
    size_t baselineHandles;
    uint64_t baselineBuffers;
    cScriptedDevices devices;
    cStatusRecorder recorder;
    std::unique_ptr<cHCPProtocolServer> server;
};

} // namespace geobridge::test
