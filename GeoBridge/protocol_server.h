// The protocol server: one request/response conversation over one overlapped device port, driven by a
// server thread that owns all of its state. Other threads reach it only through commands, handed over as
// asynchronous procedure calls under the API mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kelo_win32.h>

#include "locked_queue.h"
#include "protocol_buffer.h"
#include "win_comm.h"

namespace geobridge {

// Every message sent and every valid message received, by running index; each append signals the change
// event (auto-reset).
class cProtocolLog {
public:
    static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

    explicit cProtocolLog(uint32_t capacity) : queue_(capacity, true) {}
    virtual ~cProtocolLog() = default;

    // The running index, or kNoIndex for a buffer that is not valid or a failed append.
    virtual uint32_t AppendBuffer(const sProtocolBuffer& buffer);
    // Not valid when the log no longer (or not yet) holds that index.
    virtual sProtocolBuffer FetchBuffer(uint32_t runningIndex) const;
    virtual uint32_t EntryCount() const { return queue_.GetRunningCount(); }
    virtual HANDLE ChangeEvent() const { return queue_.GetEvent(); }
    virtual void Clear() { queue_.Clear(); }

private:
    cLockedQueue<sProtocolBuffer> queue_;
};

// Statuses posted to a request's notifier.
enum eRequestStatus : int32_t {
    kRequestFailed = 0,     // value 0, or 995 when cancelled while its write was in flight
    kRequestWritten = 1,    // value: the request's running index in the log
    kRequestNoResponse = 2, // value 0 on time-out, the error when the timer failed, 995 when cancelled
    kRequestAnswered = 3,   // value: the response's running index in the log
};

class cProtocolServer;

class cProtocolServerRxCallback : public cWinCommCallback {
public:
    void Bind(cProtocolServer* server) { server_ = server; }
    void OnComplete(DWORD error, DWORD bytes) override;

private:
    cProtocolServer* server_ = nullptr;
};

class cProtocolServerTxCallback : public cWinCommCallback {
public:
    void Bind(cProtocolServer* server) { server_ = server; }
    void OnComplete(DWORD error, DWORD bytes) override;

private:
    cProtocolServer* server_ = nullptr;
};

// The server's state of one request.
struct sRequestRecord {
    static constexpr uint32_t kNoEarlyAnswer = 0xFFFFFFFFu;
    sRequestRecord(uint32_t requestId, const sProtocolRequest& original)
        : id(requestId), expectedBytes(original.GetSize()), earlyAnswer(kNoEarlyAnswer), request(original)
    {
    }
    uint32_t id;
    uint32_t sendsDone = 0;
    uint32_t expectedBytes;
    bool waiting = false; // written; the response timer runs
    bool writing = false; // its write is in flight
    // The log index of a response that came before the write's completion was seen (the completions of a
    // write and of the read it caused may arrive in either order); used once the write is done.
    uint32_t earlyAnswer;
    sProtocolRequest request;
};

class cProtocolServer {
public:
    static constexpr DWORD kApiTimeoutMs = 10000;  // for the API mutex and for each command
    static constexpr DWORD kStopTimeoutMs = 2000;  // for the thread to end once told
    static constexpr DWORD kTickMs = 100;          // the thread looks at the clock at least this often

    cProtocolServer(int32_t receivedType, int32_t sentType, uint32_t receiveBufferSize, uint32_t logCapacity);
    virtual ~cProtocolServer();
    cProtocolServer(const cProtocolServer&) = delete;
    cProtocolServer& operator=(const cProtocolServer&) = delete;

    bool StartWorker();
    // Tells the thread to end and waits a bounded time. False when the API mutex could not be taken or the
    // thread did not end: then nothing is torn down and the thread is never killed.
    bool StopWorker();
    bool OpenPort(const std::wstring& name);
    bool ClosePort();
    bool IsPortOpen();
    // The new request id, 0 when refused.
    uint32_t SubmitRequest(const sProtocolRequest& request);
    bool CancelRequest(uint32_t requestId);

    cProtocolLog& GetLog() { return log_; }
    bool HasThread() const { return thread_ != nullptr; }
    // Whether the construction created what the thread needs (timers, mutex, events, receive buffer).
    bool CanStart() const
    {
        return scheduleTimer_ != nullptr && responseTimer_ != nullptr && apiMutex_ != nullptr && exitEvent_ != nullptr;
    }
    // Received messages too large for the receive buffer that were read and dropped.
    uint32_t OversizedMessages() const { return oversized_.load(); }

    // Virtual operations; run on the server thread.
    virtual bool CheckRequest(const sProtocolRequest& request) { return request.IsValid(); }
    virtual bool OnPortOpen() { return false; }
    virtual bool OnPortClose() { return false; }
    // A substitute buffer to write instead (with *substitute set), or none.
    virtual sProtocolBuffer StampTransaction(const sProtocolBuffer& buffer, bool* substitute);
    // Handles `bytes` received into the receive buffer: whether it matches the current request, with its
    // log index (kNoIndex otherwise) and whether the current transmission must be aborted.
    virtual bool DecodeReceived(uint32_t bytes, uint32_t* logIndex, bool* abort);
    virtual void HandleWriteDone(DWORD error, DWORD bytes);
    void HandleReadDone(DWORD error, DWORD bytes);

protected:
    const uint8_t* ReceiveBuffer() const { return receiveBuffer_.data(); }
    int32_t ReceivedProtocolType() const { return receivedType_; }
    int32_t SentProtocolType() const { return sentType_; }
    const sRequestRecord* CurrentRequest() const { return current_.get(); }

private:
    struct sCommand;
    enum eCommand : int32_t { kOpenPort = 0, kClosePort = 1, kQueueRequest = 2, kRemoveRequest = 3, kResumePort = 4 };

    static DWORD ThreadEntry(LPVOID server);
    static void CommandApc(ULONG_PTR server);
    DWORD ServerThread();
    bool TakeApiMutex();
    bool Command(const std::shared_ptr<sCommand>& command);
    bool RunCommand(const std::shared_ptr<sCommand>& command);
    void ExecuteCommand();
    HRESULT Execute(sCommand& command);

    uint32_t QueueRequest(const sProtocolRequest& request);
    bool RemoveRequest(uint32_t requestId);
    void DropQueued(uint32_t requestId);
    void SendNextRequest();
    void OnResponseTimer();
    void FinishCurrentRequest();
    void FailCurrentRequest();
    void Notify(int32_t status, uint32_t value);
    bool CheckClock();
    void ArmScheduleTimer();
    bool IssueRead();
    void RetryDeferredRead();
    void EndPortIo();
    bool ResumePortIo();

    cWinComm port_;
    cProtocolServerRxCallback receiveCallback_;
    cProtocolServerTxCallback sendCallback_;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE scheduleTimer_ = nullptr;
    HANDLE responseTimer_ = nullptr;
    HANDLE apiMutex_ = nullptr;
    HANDLE exitEvent_ = nullptr;
    std::atomic<bool> exitFlag_{false};

    CRITICAL_SECTION commandLock_;
    std::shared_ptr<sCommand> pendingCommand_; // guarded by commandLock_

    // Server-thread state.
    std::multimap<uint64_t, uint32_t> schedule_; // due time (FILETIME) to request id; equal times keep order
    std::map<uint32_t, std::unique_ptr<sRequestRecord>> requests_;
    uint64_t lastClock_;
    uint32_t idCounter_ = 1;
    std::unique_ptr<sRequestRecord> current_;
    std::vector<uint8_t> receiveBuffer_;
    std::vector<uint8_t> drainBuffer_;   // reads a message too large for the receive buffer, to drop it
    bool draining_ = false;
    uint32_t readFailures_ = 0;          // consecutive failed reads
    bool readDeferred_ = false;
    int64_t readRetryAt_ = 0;            // interrupt time of a deferred read
    std::atomic<uint32_t> oversized_{0};

    int32_t receivedType_;
    int32_t sentType_;
    cProtocolLog log_;
};

} // namespace geobridge
