// The position bridge: a device core whose worker thread connects to the position service, switches NMEA
// reporting and automatic tracking on, hands every reported sentence to the caller's callback, and notices a
// connection that broke.
#pragma once

#include <mutex>
#include <string>

#include "geobridge.h"
#include "hcp_core.h"

namespace geobridge {

class cGeoBridge : public cKeloHCPCore {
public:
    static constexpr DWORD kRetryMs = 1000;
    static constexpr DWORD kConnectedWaitMs = 300000;

    cGeoBridge();
    ~cGeoBridge() override;

    // False for a missing argument or when a worker runs. A worker that is still ending after a Stop from
    // its own callback is waited for first (from any other thread; on that worker itself Start is refused).
    virtual bool Start(const std::wstring& node, GeoBridgeNmeaCallback callback);
    // Ends the worker and waits for it, except on the worker itself: then it returns at once and the worker
    // ends at its next wait.
    virtual bool Stop();

    // A worker runs or is still ending; one that has ended is released here.
    bool HasWorker();

    bool ConnectAndEnableNmea();
    int32_t EnableAutoTracking();
    void ForwardNmeaIndications();

private:
    static DWORD WorkerEntry(LPVOID bridge);
    DWORD WorkerThread();
    int32_t SendSwitch(const EntityKey& key);
    HANDLE TakeEndingWorker();
    void JoinEndingWorker();
    void ReleaseEndedWorkerLocked();

    std::mutex workerLock_; // the worker handles; never held while waiting for a worker
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE endingThread_ = nullptr; // a worker told to stop from its own callback
    DWORD endingThreadId_ = 0;
    HANDLE stopEvent_;
    uint32_t nextLogIndex_ = 0;
    GeoBridgeNmeaCallback callback_ = nullptr;
    std::wstring node_;
};

} // namespace geobridge
