// A stand-in for the module's HCP device behind the network function that records every frame the host
// sends and answers with the responses a test queues (one RESPONSE_AVAILABLE each).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "kelo/sim/hcp_endpoint.h"

namespace kelo::test {

class RecordingEndpoint final : public sim::HcpEndpoint {
public:
    using Frame = std::vector<uint8_t>;

    bool OnEncapsulatedCommand(const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.emplace_back(data, data + length);
        takenBeforeFrame_.push_back(taken_);
        return true;
    }

    // A response longer than the host asks for is not given at all (an empty data stage).
    size_t TakeResponse(uint8_t* buffer, size_t capacity) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (responses_.empty()) {
            return 0;
        }
        Frame response = std::move(responses_.front());
        responses_.pop_front();
        taken_++;
        if (response.size() > capacity) {
            return 0;
        }
        std::copy(response.begin(), response.end(), buffer);
        return response.size();
    }

    void SetResponseAvailableSink(std::function<void()> sink) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }

    void Respond(Frame response)
    {
        std::function<void()> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            responses_.push_back(std::move(response));
            sink = sink_;
        }
        if (sink) {
            sink();
        }
    }

    std::vector<Frame> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t Waiting() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return responses_.size();
    }
    size_t Taken() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    // The responses taken before frame `index` arrived.
    size_t TakenBeforeFrame(size_t index) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return takenBeforeFrame_.at(index);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    std::vector<size_t> takenBeforeFrame_;
    std::deque<Frame> responses_;
    std::function<void()> sink_;
    size_t taken_ = 0;
};

} // namespace kelo::test
