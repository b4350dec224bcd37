// The test position bridge library (see test_bridge.h).
#include "test_bridge.h"

namespace {

// One shared record is filled in by the start and stop exports and handed out by the control
// export; a test sets a start's answer or a stop's action before the driver calls.
TestBridgeControl gControl;

} // namespace

extern "C" {

__attribute__((visibility("default"))) TestBridgeControl* KeloTestBridgeControl()
{
    return &gControl;
}

__attribute__((visibility("default"))) uint8_t GeoBridgeStart(const wchar_t* deviceInterfacePath, GeoBridgeNmeaCallback callback)
{
    ++gControl.starts;
    {
        std::lock_guard<std::mutex> guard(gControl.lock);
        gControl.lastStartPath = deviceInterfacePath == nullptr ? L"" : deviceInterfacePath;
    }
    gControl.lastCallback = callback;
    return gControl.startSucceeds ? 1 : 0;
}

__attribute__((visibility("default"))) uint8_t GeoBridgeStop()
{
    ++gControl.stops;
    std::function<void()> onStop;
    {
        std::lock_guard<std::mutex> guard(gControl.lock);
        // Copied under the lock and run after its release, so the action may itself use the
        // record's locking methods.
        onStop = gControl.onStop;
    }
    if (onStop) {
        onStop();
    }
    return 1;
}

} // extern "C"
