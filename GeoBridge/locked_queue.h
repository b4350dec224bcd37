// The bounded first-in-first-out queue shared between threads, read by running index, and the request-status
// notifier that posts into one.
#pragma once

#include <cstdint>
#include <deque>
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

// Posts request statuses into a caller-owned queue, which must outlive the notifier and its clones.
class cProtocolQueueNotification : public cProtocolNotification {
public:
    explicit cProtocolQueueNotification(cLockedQueue<sRequestStatus>* queue) : queue_(queue) {}
    std::unique_ptr<cProtocolNotification> Clone() const override
    {
        return std::make_unique<cProtocolQueueNotification>(queue_);
    }
    void Notify(int32_t status, uint32_t requestId, uint32_t value) override
    {
        if (status < 0 || status > 4 || queue_ == nullptr || !queue_->IsAlive()) {
            return;
        }
        queue_->Push(sRequestStatus{status, requestId, value});
    }

private:
    cLockedQueue<sRequestStatus>* queue_;
};

} // namespace geobridge
