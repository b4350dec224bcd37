// The protocol server: scheduling, sending, response matching, time-outs and cancels, all on the server
// thread; commands from other threads with one record (and one done event) each, so a command that ends
// after its caller gave up can neither satisfy the next caller's wait nor leave work the caller never learns of.
#include "protocol_server.h"

#include <algorithm>

#include <kelo/clock.h>
#include <kelo_win32_time.h>

namespace geobridge {
namespace {

constexpr int64_t kTicksPerMs = 10000;          // 100-ns units
constexpr uint32_t kDrainBufferSize = 7 + 65535; // the largest message a 16-bit TLV length can describe
constexpr uint32_t kMaxReadRetriesAtOnce = 1;    // consecutive failed reads retried at once; later ones wait a tick
constexpr uint32_t kStopDrainTicks = 10;         // ticks the ending thread waits for its cancelled I/O

uint64_t SystemNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool IsTooSmall(DWORD error)
{
    return error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_MORE_DATA;
}

} // namespace

struct cProtocolServer::sCommand {
    explicit sCommand(eCommand kind) : command(kind), done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~sCommand()
    {
        if (done != nullptr) {
            CloseHandle(done);
        }
    }
    eCommand command;
    std::wstring name;                          // open port
    bool exclusive = false;                     // open port
    std::unique_ptr<sProtocolRequest> request;  // queue request
    uint32_t requestId = 0;                     // remove request; queue request: the new id
    HANDLE done;                                // set once the thread has run the command
    // Under the server's command lock:
    HRESULT result = E_FAIL;
    bool finished = false;  // the thread ran it and stored the result
    bool abandoned = false; // the caller stopped waiting
};

uint32_t cProtocolLog::AppendBuffer(const sProtocolBuffer& buffer)
{
    uint32_t index = kNoIndex;
    if (!buffer.IsValid() || !queue_.Push(buffer, &index)) {
        return kNoIndex;
    }
    return index;
}

sProtocolBuffer cProtocolLog::FetchBuffer(uint32_t runningIndex) const
{
    sProtocolBuffer buffer;
    queue_.GetAt(runningIndex, buffer);
    return buffer;
}

void cProtocolServerRxCallback::OnComplete(DWORD error, DWORD bytes)
{
    if (server_ != nullptr) {
        server_->HandleReadDone(error, bytes);
    }
}

void cProtocolServerTxCallback::OnComplete(DWORD error, DWORD bytes)
{
    if (server_ != nullptr) {
        server_->HandleWriteDone(error, bytes);
    }
}

cProtocolServer::cProtocolServer(int32_t receivedType, int32_t sentType, uint32_t receiveBufferSize,
                                 uint32_t logCapacity)
    : lastClock_(SystemNow()), receivedType_(receivedType), sentType_(sentType), log_(logCapacity)
{
    InitializeCriticalSectionAndSpinCount(&commandLock_, 5000);
    port_.SetCallbacks(&receiveCallback_, &sendCallback_);
    if (receiveBufferSize == 0 || !port_.HasCallbacks()) {
        return;
    }
    receiveBuffer_.resize(receiveBufferSize);
    scheduleTimer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    responseTimer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    apiMutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    exitEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

cProtocolServer::~cProtocolServer()
{
    if (!StopWorker() && thread_ != nullptr) {
        // Never free state under a running thread: wait for it however long it takes.
        SetEvent(exitEvent_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    for (HANDLE handle : {scheduleTimer_, responseTimer_, apiMutex_, exitEvent_}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    log_.Clear();
    requests_.clear();
    schedule_.clear();
    current_.reset();
    port_.Close();
    DeleteCriticalSection(&commandLock_);
}

// ---------------------------------------------------------------------------------------------- caller side

bool cProtocolServer::TakeApiMutex()
{
    if (apiMutex_ == nullptr) {
        return false;
    }
    const DWORD wait = WaitForSingleObject(apiMutex_, kApiTimeoutMs);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
}

bool cProtocolServer::StartWorker()
{
    if (!TakeApiMutex()) {
        return false;
    }
    bool created = false;
    if (thread_ == nullptr && CanStart()) {
        exitFlag_.store(false);
        ResetEvent(exitEvent_);
        thread_ = CreateThread(nullptr, 0, &ThreadEntry, this, 0, &threadId_);
        created = thread_ != nullptr;
        if (created && port_.IsOpen()) {
            RunCommand(std::make_shared<sCommand>(kResumePort)); // stopped without a close
        }
    }
    ReleaseMutex(apiMutex_);
    return created;
}

bool cProtocolServer::StopWorker()
{
    if (!TakeApiMutex()) {
        return false; // a caller holds the mutex and may be handing the thread a command: leave it be
    }
    bool stopped = true;
    if (thread_ != nullptr) {
        SetEvent(exitEvent_);
        if (WaitForSingleObject(thread_, kStopTimeoutMs) == WAIT_OBJECT_0) {
            CloseHandle(thread_);
            thread_ = nullptr;
            threadId_ = 0;
        } else {
            stopped = false;
        }
    }
    if (stopped) {
        requests_.clear();
        schedule_.clear();
        current_.reset();
        log_.Clear();
    }
    ReleaseMutex(apiMutex_);
    return stopped;
}

bool cProtocolServer::Command(const std::shared_ptr<sCommand>& command)
{
    if (!TakeApiMutex()) {
        return false;
    }
    const bool ran = RunCommand(command);
    ReleaseMutex(apiMutex_);
    return ran;
}

bool cProtocolServer::OpenPort(const std::wstring& name)
{
    if (name.empty()) {
        return false;
    }
    auto command = std::make_shared<sCommand>(kOpenPort);
    command->name = name;
    return Command(command);
}

bool cProtocolServer::ClosePort()
{
    return Command(std::make_shared<sCommand>(kClosePort));
}

bool cProtocolServer::IsPortOpen()
{
    if (!TakeApiMutex()) {
        return false;
    }
    const bool open = port_.IsOpen();
    ReleaseMutex(apiMutex_);
    return open;
}

uint32_t cProtocolServer::SubmitRequest(const sProtocolRequest& request)
{
    const int32_t type = request.IsValid() ? request.GetProtocolType() : -1;
    if (sentType_ >= 35 || type != sentType_ || !CheckRequest(request)) {
        return 0;
    }
    auto command = std::make_shared<sCommand>(kQueueRequest);
    command->request = std::make_unique<sProtocolRequest>(request);
    return Command(command) ? command->requestId : 0;
}

bool cProtocolServer::CancelRequest(uint32_t requestId)
{
    auto command = std::make_shared<sCommand>(kRemoveRequest);
    command->requestId = requestId;
    return Command(command);
}

// API mutex held. Succeeds only when the thread ran this very command in time and its result is 0.
bool cProtocolServer::RunCommand(const std::shared_ptr<sCommand>& command)
{
    if (thread_ == nullptr || command->done == nullptr) {
        return false;
    }
    EnterCriticalSection(&commandLock_);
    const bool free = pendingCommand_ == nullptr;
    if (free) {
        pendingCommand_ = command;
    }
    LeaveCriticalSection(&commandLock_);
    if (!free) {
        return false;
    }
    bool queued = QueueUserAPC(&CommandApc, thread_, reinterpret_cast<ULONG_PTR>(this)) != 0;
    if (queued) {
        WaitForSingleObject(command->done, kApiTimeoutMs);
    }
    EnterCriticalSection(&commandLock_);
    if (pendingCommand_ == command) {
        pendingCommand_ = nullptr; // never taken up: it will not run
    }
    const bool finished = command->finished;
    command->abandoned = !finished;
    const HRESULT result = command->result;
    LeaveCriticalSection(&commandLock_);
    return queued && finished && result == S_OK;
}

// ---------------------------------------------------------------------------------------------- server thread

DWORD cProtocolServer::ThreadEntry(LPVOID server)
{
    return static_cast<cProtocolServer*>(server)->ServerThread();
}

void cProtocolServer::CommandApc(ULONG_PTR server)
{
    reinterpret_cast<cProtocolServer*>(server)->ExecuteCommand();
}

DWORD cProtocolServer::ServerThread()
{
    // The exit event comes first, so a stream of due requests cannot hold off an ending.
    const HANDLE objects[] = {exitEvent_, scheduleTimer_, responseTimer_};
    for (;;) {
        const DWORD wait = WaitForMultipleObjectsEx(3, objects, FALSE, kTickMs, TRUE);
        if (wait == WAIT_OBJECT_0 + 1) {
            SendNextRequest();
        } else if (wait == WAIT_OBJECT_0 + 2) {
            OnResponseTimer();
        } else if (wait == WAIT_IO_COMPLETION || wait == WAIT_TIMEOUT) {
            CheckClock();
            RetryDeferredRead();
        } else {
            break;
        }
    }
    EndPortIo();
    exitFlag_.store(true);
    return 0;
}

// Cancels the port's I/O and lets the cancelled completions arrive (reaching no callback, so nothing is
// issued again), so no device still holds the buffers. The next open binds the callbacks again.
void cProtocolServer::EndPortIo()
{
    if (!port_.IsOpen()) {
        return;
    }
    receiveCallback_.Bind(nullptr);
    sendCallback_.Bind(nullptr);
    CancelIo(port_.GetHandle());
    for (uint32_t tick = 0; tick < kStopDrainTicks && port_.OutstandingCount() != 0; ++tick) {
        SleepEx(kTickMs, TRUE);
    }
}

// A thread started on a port that stayed open (stopped without a close) binds the callbacks its
// predecessor unbound and reads again; a handle still holding operations of the ended thread, whose
// completions can no longer arrive, is opened anew (operations of handles closed before hold nothing of it).
bool cProtocolServer::ResumePortIo()
{
    if (!port_.IsOpen() || (port_.OutstandingOnOpenHandle() != 0 && !port_.Open(port_.GetPortName(), false))) {
        return false;
    }
    receiveCallback_.Bind(this);
    sendCallback_.Bind(this);
    readFailures_ = 0;
    readDeferred_ = false;
    draining_ = false;
    return IssueRead();
}

void cProtocolServer::ExecuteCommand()
{
    EnterCriticalSection(&commandLock_);
    std::shared_ptr<sCommand> command = std::move(pendingCommand_);
    pendingCommand_ = nullptr;
    LeaveCriticalSection(&commandLock_);
    if (command == nullptr) {
        return; // its caller gave up before the thread took it
    }
    const HRESULT result = Execute(*command);
    EnterCriticalSection(&commandLock_);
    const bool abandoned = command->abandoned;
    command->result = result;
    command->finished = !abandoned;
    LeaveCriticalSection(&commandLock_);
    if (abandoned && command->command == kQueueRequest && command->requestId != 0) {
        DropQueued(command->requestId); // the caller never learnt the id, and may have freed what it notifies
    }
    SetEvent(command->done);
}

HRESULT cProtocolServer::Execute(sCommand& command)
{
    switch (command.command) {
    case kOpenPort: {
        if (current_ != nullptr && current_->writing) {
            // The open closes the old handle first, and a completion of a closed handle is never seen:
            // the write in flight ends here, with its status, or nothing would ever be sent after it.
            RemoveRequest(current_->id);
        }
        receiveCallback_.Bind(this);
        sendCallback_.Bind(this);
        readFailures_ = 0;
        readDeferred_ = false;
        draining_ = false;
        const bool opened = port_.Open(command.name, command.exclusive) && OnPortOpen() && IssueRead();
        return opened ? S_OK : E_FAIL;
    }
    case kClosePort: {
        if (current_ != nullptr) {
            RemoveRequest(current_->id);
        }
        if (port_.IsOpen()) {
            CancelIo(port_.GetHandle());
        }
        receiveCallback_.Bind(nullptr);
        sendCallback_.Bind(nullptr);
        const bool closed = OnPortClose() && port_.Close();
        return closed ? S_OK : E_FAIL;
    }
    case kQueueRequest:
        command.requestId = command.request != nullptr ? QueueRequest(*command.request) : 0;
        return command.requestId != 0 ? S_OK : E_FAIL;
    case kRemoveRequest:
        return RemoveRequest(command.requestId) ? S_OK : E_FAIL;
    case kResumePort:
        return ResumePortIo() ? S_OK : E_FAIL;
    }
    return E_FAIL;
}

uint32_t cProtocolServer::QueueRequest(const sProtocolRequest& request)
{
    if (++idCounter_ == 0) {
        idCounter_ = 1;
    }
    uint32_t id = idCounter_;
    while (requests_.count(id) != 0 || (current_ != nullptr && current_->id == id)) {
        if (++id == 0) {
            id = 1;
        }
    }
    auto record = std::make_unique<sRequestRecord>(id, request);
    requests_.emplace(id, std::move(record));
    CheckClock();
    schedule_.emplace(lastClock_ + static_cast<uint64_t>(request.GetScheduleDelay()) * kTicksPerMs, id);
    ArmScheduleTimer();
    return id;
}

// A queued request goes silently; the current one posts its ending. Either way a request that came due
// meanwhile is sent next.
bool cProtocolServer::RemoveRequest(uint32_t requestId)
{
    if (requests_.erase(requestId) != 0) {
        for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
            if (it->second == requestId) {
                const bool earliest = it == schedule_.begin();
                schedule_.erase(it);
                if (earliest) {
                    ArmScheduleTimer();
                }
                break;
            }
        }
        return true;
    }
    if (current_ == nullptr || current_->id != requestId) {
        return false;
    }
    if (current_->waiting) {
        CancelWaitableTimer(responseTimer_);
        Notify(kRequestNoResponse, ERROR_OPERATION_ABORTED);
    } else {
        if (port_.IsOpen()) {
            PurgeComm(port_.GetHandle(), PURGE_TXABORT);
        }
        Notify(kRequestFailed, ERROR_OPERATION_ABORTED);
    }
    current_.reset();
    ArmScheduleTimer();
    return true;
}

void cProtocolServer::DropQueued(uint32_t requestId)
{
    if (requests_.erase(requestId) == 0) {
        return;
    }
    for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
        if (it->second == requestId) {
            schedule_.erase(it);
            break;
        }
    }
    ArmScheduleTimer();
}

void cProtocolServer::ArmScheduleTimer()
{
    if (schedule_.empty()) {
        CancelWaitableTimer(scheduleTimer_);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = static_cast<LONGLONG>(schedule_.begin()->first);
    SetWaitableTimer(scheduleTimer_, &due, 0, nullptr, nullptr, FALSE);
}

void cProtocolServer::SendNextRequest()
{
    // One request at a time, and none while the write of a removed one is still in flight: its completion
    // arms the timer again.
    if (current_ != nullptr || port_.IsWriteBusy() || schedule_.empty()) {
        return;
    }
    CheckClock();
    auto entry = schedule_.begin();
    if (entry->first > lastClock_) {
        ArmScheduleTimer(); // an early signal: the request that gave it was removed
        return;
    }
    const uint32_t id = entry->second;
    schedule_.erase(entry);
    auto found = requests_.find(id);
    if (found == requests_.end()) {
        return;
    }
    current_ = std::move(found->second);
    requests_.erase(found);
    if (current_->request.GetSendCount() != sProtocolRequest::kSendForever) {
        ++current_->sendsDone;
    }
    bool substitute = false;
    sProtocolBuffer replacement = StampTransaction(current_->request, &substitute);
    if (substitute && !replacement.IsValid()) {
        FailCurrentRequest();
        return;
    }
    // The port keeps the bytes until the write's completion, which may never come (a handle closed or a
    // thread ended under a device that holds the write).
    auto bytes = std::make_shared<const sProtocolBuffer>(substitute ? replacement
                                                                    : static_cast<const sProtocolBuffer&>(current_->request));
    current_->expectedBytes = bytes->GetSize();
    current_->earlyAnswer = sRequestRecord::kNoEarlyAnswer;
    current_->writing = port_.BeginWrite(bytes->GetData(), bytes->GetSize(), bytes);
    if (!current_->writing) {
        FailCurrentRequest();
    }
}

void cProtocolServer::HandleWriteDone(DWORD error, DWORD bytes)
{
    if (current_ == nullptr) {
        ArmScheduleTimer(); // the write of a removed request: requests held back behind it may go now
        return;
    }
    current_->writing = false;
    if (error != ERROR_SUCCESS || bytes != current_->expectedBytes) {
        Notify(kRequestFailed, 0);
        FinishCurrentRequest();
        return;
    }
    Notify(kRequestWritten, log_.AppendBuffer(current_->request));
    if (current_->earlyAnswer != sRequestRecord::kNoEarlyAnswer) {
        Notify(kRequestAnswered, current_->earlyAnswer); // its response was read before this completion came
        FinishCurrentRequest();
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(current_->request.GetResponseTimeout()) * kTicksPerMs;
    if (!SetWaitableTimer(responseTimer_, &due, 0, nullptr, nullptr, FALSE)) {
        Notify(kRequestNoResponse, GetLastError());
        FinishCurrentRequest();
        return;
    }
    current_->waiting = true;
}

// A signal of the response timer counts only while the current request waits: one left over from a request
// that was answered as the timer fired must not end the next one.
void cProtocolServer::OnResponseTimer()
{
    if (current_ == nullptr || !current_->waiting) {
        return;
    }
    Notify(kRequestNoResponse, 0);
    FinishCurrentRequest();
}

void cProtocolServer::HandleReadDone(DWORD error, DWORD bytes)
{
    const bool wasDraining = draining_;
    draining_ = false;
    if (error != ERROR_SUCCESS || bytes == 0) {
        ClearCommError(port_.GetHandle(), nullptr, nullptr);
        ++readFailures_;
        draining_ = IsTooSmall(error) && !wasDraining;
    } else if (wasDraining && bytes > receiveBuffer_.size()) {
        readFailures_ = 0;
        oversized_.fetch_add(1); // read whole and dropped: no valid message is that large
    } else {
        readFailures_ = 0;
        if (wasDraining) {
            // The failed read's message was gone by the drain: this one is an ordinary message.
            std::copy(drainBuffer_.begin(), drainBuffer_.begin() + bytes, receiveBuffer_.begin());
        }
        uint32_t logIndex = cProtocolLog::kNoIndex;
        bool abort = false;
        const bool match = DecodeReceived(bytes, &logIndex, &abort);
        if (current_ != nullptr && abort) {
            PurgeComm(port_.GetHandle(), PURGE_TXABORT);
            FailCurrentRequest();
        } else if (current_ != nullptr && match && current_->writing) {
            current_->earlyAnswer = logIndex; // answered once the write's completion is seen
        } else if (current_ != nullptr && match) {
            CancelWaitableTimer(responseTimer_);
            Notify(kRequestAnswered, logIndex);
            FinishCurrentRequest();
        }
    }
    if (readFailures_ > kMaxReadRetriesAtOnce) {
        readDeferred_ = true; // a failing node is read again once a tick, never in a tight loop
        readRetryAt_ = kelo::clock::InterruptNow() + static_cast<int64_t>(kTickMs) * kTicksPerMs;
        return;
    }
    IssueRead();
}

bool cProtocolServer::IssueRead()
{
    if (draining_) {
        drainBuffer_.resize(kDrainBufferSize);
        return port_.BeginRead(drainBuffer_.data(), kDrainBufferSize);
    }
    return port_.BeginRead(receiveBuffer_.data(), static_cast<uint32_t>(receiveBuffer_.size()));
}

void cProtocolServer::RetryDeferredRead()
{
    if (readDeferred_ && kelo::clock::InterruptNow() >= readRetryAt_) {
        readDeferred_ = false;
        IssueRead();
    }
}

void cProtocolServer::FinishCurrentRequest()
{
    if (current_ != nullptr) {
        if (current_->sendsDone < current_->request.GetSendCount()) {
            current_->expectedBytes = current_->request.GetSize();
            current_->waiting = false;
            CheckClock();
            const uint32_t id = current_->id;
            schedule_.emplace(lastClock_ + static_cast<uint64_t>(current_->request.GetRepeatDelay()) * kTicksPerMs, id);
            requests_.emplace(id, std::move(current_));
        }
        current_.reset();
    }
    ArmScheduleTimer();
}

void cProtocolServer::FailCurrentRequest()
{
    if (current_ != nullptr) {
        Notify(kRequestFailed, 0);
        FinishCurrentRequest();
    }
}

void cProtocolServer::Notify(int32_t status, uint32_t value)
{
    cProtocolNotification* notifier = current_ != nullptr ? current_->request.GetNotifier() : nullptr;
    if (notifier != nullptr) {
        notifier->Notify(status, current_->id, value);
    }
}

bool cProtocolServer::CheckClock()
{
    const uint64_t now = SystemNow();
    const bool setBack = now < lastClock_;
    if (setBack) {
        std::multimap<uint64_t, uint32_t> dueNow;
        for (const auto& entry : schedule_) {
            dueNow.emplace(now, entry.second);
        }
        schedule_ = std::move(dueNow);
    }
    lastClock_ = now;
    if (setBack) {
        ArmScheduleTimer();
    }
    return setBack;
}

sProtocolBuffer cProtocolServer::StampTransaction(const sProtocolBuffer& buffer, bool* substitute)
{
    *substitute = false;
    return sProtocolBuffer();
}

bool cProtocolServer::DecodeReceived(uint32_t bytes, uint32_t* logIndex, bool* abort)
{
    *logIndex = cProtocolLog::kNoIndex;
    *abort = false;
    return false;
}

} // namespace geobridge
