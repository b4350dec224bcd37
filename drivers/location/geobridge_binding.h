// The position bridge library as the sensor binds it: loaded by path, its start and stop exports bound by
// name, and the callback type through which it delivers NMEA sentences.
#pragma once

#include "kelo_com.h"

#include <string>

#include "geobridge.h" // GeoBridgeNmeaCallback: one zero-terminated 8-bit sentence, on the bridge's worker
typedef uint8_t (*GeoBridgeStartFunction)(LPCWSTR deviceInterfacePath, GeoBridgeNmeaCallback callback);
typedef uint8_t (*GeoBridgeStopFunction)();

class CGeoBridgeBinding {
public:
    CGeoBridgeBinding();
    ~CGeoBridgeBinding();
    CGeoBridgeBinding(const CGeoBridgeBinding&) = delete;
    CGeoBridgeBinding& operator=(const CGeoBridgeBinding&) = delete;

    // The library's full path under the system folder, or empty.
    static std::wstring BuildDllPath();
    // Library loaded and both exports bound.
    bool Load();
    // Stops an outstanding start, frees the library when this binding loaded it, clears every field.
    void Unload();
    // The bridge's own results; false while unbound. Never called with the sensor lock held: the stop
    // waits for the worker, which takes that lock.
    bool Start(const std::wstring& deviceInterfacePath, GeoBridgeNmeaCallback callback);
    bool Stop();
    // A start succeeded without a stop since.
    bool IsStarted() const { return started_; }

private:
    GeoBridgeStartFunction start_ = nullptr;
    GeoBridgeStopFunction stop_ = nullptr;
    HMODULE module_ = nullptr;
    bool loadedHere_ = false;
    bool started_ = false;
};
