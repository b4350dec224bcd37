// The bounded first-in-first-out queue shared between threads, read by running index, and the request-status
// notifier that posts into one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <kelo_win32.h>

#include "protocol_buffer.h"

namespace geobridge {

template <class T>
class cLockedQueue {
public:
    static constexpr uint32_t kAliveSignature = 0x1799a2bc;

    // With `withEvent` the queue owns an auto-reset event, signalled on every push.
    cLockedQueue(uint32_t capacity, bool withEvent)
        : event_(withEvent ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr),
          eventFlag_(withEvent),
          capacity_(capacity)
    {
    }

    ~cLockedQueue()
    {
        if (signature_ == kAliveSignature) {
            std::lock_guard<std::mutex> guard(lock_);
            items_.clear();
            runningCount_ = 0;
        }
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
        signature_ = 0;
    }

    cLockedQueue(const cLockedQueue&) = delete;
    cLockedQueue& operator=(const cLockedQueue&) = delete;

    bool IsAlive() const { return signature_ == kAliveSignature; }
    HANDLE GetEvent() const { return event_; }

    // Appends a copy, dropping the oldest item when full; `runningIndex` receives the item's index.
    bool Push(const T& item, uint32_t* runningIndex = nullptr)
    {
        if (!IsAlive()) {
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (capacity_ == 0) {
            return false;
        }
        if (items_.size() >= capacity_) {
            items_.pop_front();
        }
        items_.push_back(item);
        if (runningIndex != nullptr) {
            *runningIndex = runningCount_;
        }
        ++runningCount_;
        if (eventFlag_ && event_ != nullptr) {
            SetEvent(event_);
        }
        return true;
    }

    // The item of that running index, while the queue still holds it.
    bool GetAt(uint32_t runningIndex, T& item) const
    {
        if (!IsAlive()) {
            return false;
        }
        std::lock_guard<std::mutex> guard(lock_);
        const uint32_t oldest = runningCount_ - static_cast<uint32_t>(items_.size());
        if (runningIndex < oldest || runningIndex >= runningCount_) {
            return false;
        }
        item = items_[runningIndex - oldest];
        return true;
    }

    uint32_t GetRunningCount() const
    {
        if (!IsAlive()) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(lock_);
        return runningCount_;
    }

    void Clear()
    {
        if (!IsAlive()) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        items_.clear();
        runningCount_ = 0;
    }

private:
    uint32_t signature_ = kAliveSignature;
    mutable std::mutex lock_;
    HANDLE event_;
    bool eventFlag_;
    uint32_t capacity_;
    std::deque<T> items_;
    uint32_t runningCount_ = 0;
};

// A status a protocol server posts for a request: 0 failed, 1 written, 2 no response, 3 response received.
struct sRequestStatus {
    int32_t status = 0;
    uint32_t requestId = 0;
    uint32_t value = 0;
};

using cStatusQueue = cLockedQueue<sRequestStatus>;

// Posts request statuses into a queue. Bound to a caller-owned queue, the queue must outlive the notifier
// and its clones; bound to a shared queue, the notifier holds it only weakly, so a status posted after the
// queue's owner let it go is dropped.
class cProtocolQueueNotification : public cProtocolNotification {
public:
    explicit cProtocolQueueNotification(cStatusQueue* queue) : queue_(queue) {}
    explicit cProtocolQueueNotification(const std::shared_ptr<cStatusQueue>& queue) : shared_(queue) {}
    std::unique_ptr<cProtocolNotification> Clone() const override
    {
        return std::make_unique<cProtocolQueueNotification>(*this);
    }
    void Notify(int32_t status, uint32_t requestId, uint32_t value) override
    {
        std::shared_ptr<cStatusQueue> held = shared_.lock();
        cStatusQueue* queue = held != nullptr ? held.get() : queue_;
        if (status < 0 || status > 4 || queue == nullptr || !queue->IsAlive()) {
            return;
        }
        queue->Push(sRequestStatus{status, requestId, value});
    }

private:
    cStatusQueue* queue_ = nullptr;
    std::weak_ptr<cStatusQueue> shared_;
};

} // namespace geobridge
