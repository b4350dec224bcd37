// The test position bridge: a library with the bridge's start and stop exports that records how the sensor
// driver uses them; tests reach its record through the extra export "KeloTestBridgeControl" of the same
// loaded image.
#pragma once

#include "geobridge.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

struct TestBridgeControl {
    std::atomic<bool> startSucceeds{true};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<GeoBridgeNmeaCallback> lastCallback{nullptr};
    std::mutex lock; // guards the two below
    std::wstring lastStartPath;
    // Runs inside each stop, as the bridge's stop waits for its worker.
    std::function<void()> onStop;

    void Reset()
    {
        startSucceeds = true;
        starts = 0;
        stops = 0;
        lastCallback = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        lastStartPath.clear();
        onStop = nullptr;
    }
    void SetOnStop(std::function<void()> action)
    {
        std::lock_guard<std::mutex> guard(lock);
        onStop = std::move(action);
    }
    std::wstring LastStartPath()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lastStartPath;
    }
};

extern "C" {
typedef TestBridgeControl* (*KeloTestBridgeControlFunction)();
}
