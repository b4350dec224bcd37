// TEST DOUBLES: steering of the bridge-binding and device-matching doubles of doubles_binding.cpp; goes away
// with them.
#pragma once

#include "geobridge_binding.h"

#include <functional>
#include <string>

namespace kelo::location::doubles {

struct BindingControl {
    bool loadSucceeds = true;
    bool startSucceeds = true;
    std::wstring adapterPath;
    std::wstring comPortName;
    int loads = 0;
    int starts = 0;
    int stops = 0;
    int adapterLookups = 0;
    int comPortLookups = 0;
    std::wstring lastHardwarePart;
    std::wstring lastInstancePart;
    std::wstring lastStartPath;
    GeoBridgeNmeaCallback lastCallback = nullptr;
    // Runs inside each stop, as the bridge's stop waits for its worker.
    std::function<void()> onStop;
};

BindingControl& BindingDouble();

} // namespace kelo::location::doubles
