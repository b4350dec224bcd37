// The position bridge's worker: connect and switch NMEA on (retried every second), forward sentences from
// the position server's log, check the connection when nothing came for a long time, disconnect at the end.
#include "geo_bridge.h"

#include "service_message.h"

namespace geobridge {
namespace {

const EntityKey kNmeaIndicatorKey = {48, 1, 16};   // Set Event Report Request / NMEA Indicator
const EntityKey kAutoTrackingKey = {48, 49, 1};    // Set Service Auto-Tracking State Request / State
const EntityKey kNmeaSentenceKey = {50, 1, 16};    // Event Report / NMEA Sentence
constexpr uint16_t kEventReport = 1;
constexpr int32_t kPositionReceivedType = 23;

} // namespace

cGeoBridge::cGeoBridge() : stopEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    AddWantedService(kPositionService, true);
}

cGeoBridge::~cGeoBridge()
{
    Stop();
    Teardown();
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
    }
}

// A worker told to stop from its own callback, taken for joining; none when there is none or the caller
// is that worker.
HANDLE cGeoBridge::TakeEndingWorker()
{
    std::lock_guard<std::mutex> guard(workerLock_);
    if (endingThread_ == nullptr || endingThreadId_ == GetCurrentThreadId()) {
        return nullptr;
    }
    HANDLE ending = endingThread_;
    endingThread_ = nullptr;
    endingThreadId_ = 0;
    return ending;
}

void cGeoBridge::JoinEndingWorker()
{
    if (HANDLE ending = TakeEndingWorker()) {
        WaitForSingleObject(ending, INFINITE);
        CloseHandle(ending);
    }
}

// Under the worker lock: an ending worker that has ended is released, so nothing waits for a later Start or
// Stop from another thread to let it go (an unload after it finds no worker).
void cGeoBridge::ReleaseEndedWorkerLocked()
{
    if (endingThread_ != nullptr && WaitForSingleObject(endingThread_, 0) == WAIT_OBJECT_0) {
        CloseHandle(endingThread_);
        endingThread_ = nullptr;
        endingThreadId_ = 0;
    }
}

bool cGeoBridge::Start(const std::wstring& node, GeoBridgeNmeaCallback callback)
{
    JoinEndingWorker(); // two workers would share the core
    std::lock_guard<std::mutex> guard(workerLock_);
    ReleaseEndedWorkerLocked();
    if (node.empty() || callback == nullptr || stopEvent_ == nullptr || thread_ != nullptr || endingThread_ != nullptr) {
        return false; // a worker runs, or this very worker is ending
    }
    ResetEvent(stopEvent_);
    callback_ = callback;
    node_ = node;
    thread_ = CreateThread(nullptr, 0, &WorkerEntry, this, 0, &threadId_);
    if (thread_ == nullptr) {
        callback_ = nullptr;
        node_.clear();
        return false;
    }
    return true;
}

bool cGeoBridge::Stop()
{
    HANDLE worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(workerLock_);
        ReleaseEndedWorkerLocked();
        if (thread_ != nullptr) {
            SetEvent(stopEvent_);
            if (threadId_ == GetCurrentThreadId()) {
                endingThread_ = thread_; // joined by the next Start or Stop from another thread
                endingThreadId_ = threadId_;
                callback_ = nullptr;     // on the worker itself: no callback after this one
            } else {
                worker = thread_;
            }
            thread_ = nullptr;
            threadId_ = 0;
        }
    }
    if (worker != nullptr) {
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
    }
    JoinEndingWorker();
    if (worker != nullptr) {
        callback_ = nullptr; // the worker has ended: nothing reads these now
        node_.clear();
    }
    return true;
}

bool cGeoBridge::HasWorker()
{
    std::lock_guard<std::mutex> guard(workerLock_);
    ReleaseEndedWorkerLocked();
    return thread_ != nullptr || endingThread_ != nullptr;
}

DWORD cGeoBridge::WorkerEntry(LPVOID bridge)
{
    return static_cast<cGeoBridge*>(bridge)->WorkerThread();
}

DWORD cGeoBridge::WorkerThread()
{
    bool connected = ConnectAndEnableNmea();
    HANDLE handles[2] = {stopEvent_, nullptr};
    DWORD count = 1;
    cHCPProtocolServer* server = GetServer(kPositionService);
    if (server != nullptr && server->GetLog().ChangeEvent() != nullptr) {
        handles[count++] = server->GetLog().ChangeEvent();
    }
    for (;;) {
        const DWORD wait = WaitForMultipleObjectsEx(count, handles, FALSE, connected ? kConnectedWaitMs : kRetryMs, TRUE);
        if (wait == WAIT_OBJECT_0 + 1 && count == 2) {
            ForwardNmeaIndications();
        } else if (wait == WAIT_TIMEOUT && connected) {
            // Nothing came for a long time: make sure the adapter and its port are still there.
            std::string node, key;
            connected = QueryConnectedDevice(&node, &key);
            if (!connected) {
                nextLogIndex_ = 0;
                Disconnect();
            }
        } else if (wait != WAIT_TIMEOUT && wait != WAIT_IO_COMPLETION) {
            break;
        }
        if (!connected) {
            connected = ConnectAndEnableNmea();
        }
    }
    if (connected) {
        nextLogIndex_ = 0;
        Disconnect();
    }
    return 0;
}

int32_t cGeoBridge::SendSwitch(const EntityKey& key)
{
    sTlvInput input;
    input.key = key;
    input.isText = true;
    input.text = L"1";
    const sProtocolBuffer message = PackServiceMessage(GetDatabase(), {input});
    if (!message.IsValid()) {
        return kCoreNoMessage;
    }
    return SendAndGetResult(message.GetBuffer());
}

int32_t cGeoBridge::EnableAutoTracking()
{
    return SendSwitch(kAutoTrackingKey);
}

bool cGeoBridge::ConnectAndEnableNmea()
{
    const std::string node = Narrow(node_);
    if (!Connect(&node, nullptr)) {
        return false;
    }
    if (SendSwitch(kNmeaIndicatorKey) != kCoreOk || EnableAutoTracking() != kCoreOk) {
        nextLogIndex_ = 0;
        Disconnect();
        return false;
    }
    return true;
}

void cGeoBridge::ForwardNmeaIndications()
{
    cHCPProtocolServer* server = GetServer(kPositionService);
    if (server == nullptr) {
        return;
    }
    cProtocolLog& log = server->GetLog();
    const uint32_t end = log.EntryCount();
    for (uint32_t index = nextLogIndex_; index < end; ++index) {
        const sProtocolBuffer buffer = log.FetchBuffer(index);
        if (!buffer.IsValid() || buffer.GetProtocolType() != kPositionReceivedType) {
            continue;
        }
        sHCPServiceBuffer message(buffer.GetBuffer());
        if (!message.IsValid() || (message.GetControlFlags() & kFlagIndication) == 0 || message.GetMessageId() != kEventReport) {
            continue;
        }
        const std::vector<sParsedField> fields =
            ParseTlvFields(GetDatabase(), message, ParseServiceMessage(message), kNmeaSentenceKey);
        if (!fields.empty() && callback_ != nullptr) {
            const std::string sentence = Narrow(fields.front().valueText);
            callback_(sentence.c_str());
        }
    }
    nextLogIndex_ = end;
}

} // namespace geobridge
