// The library's exports and its one bridge, created (and set up) under the creation lock on first use.
#include <mutex>
#include <new>

#include "geo_bridge.h"
#include "geobridge.h"

namespace geobridge {
namespace {

// The library's application object: the bridge exists from the first Start or Stop until unload.
class cGeoBridgeLibrary {
public:
    ~cGeoBridgeLibrary()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The contract stops the bridge before unload. A worker still running is not joined here (the
        // unload may hold locks it needs): the bridge is left, rather than freed under it.
        if (bridge_ != nullptr && !bridge_->HasWorker()) {
            delete bridge_;
        }
        bridge_ = nullptr;
    }
    cGeoBridge* Get()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!created_) {
            created_ = true;
            bridge_ = new (std::nothrow) cGeoBridge;
            if (bridge_ != nullptr) {
                bridge_->Setup();
            }
        }
        return bridge_;
    }

private:
    std::mutex lock_;
    cGeoBridge* bridge_ = nullptr;
    bool created_ = false;
};

cGeoBridgeLibrary& Library()
{
    static cGeoBridgeLibrary library;
    return library;
}

} // namespace
} // namespace geobridge

extern "C" uint8_t GeoBridgeStart(const wchar_t* deviceInterfacePath, GeoBridgeNmeaCallback callback)
{
    geobridge::cGeoBridge* bridge = geobridge::Library().Get();
    return bridge != nullptr && deviceInterfacePath != nullptr && bridge->Start(deviceInterfacePath, callback) ? 1 : 0;
}

extern "C" uint8_t GeoBridgeStop()
{
    geobridge::cGeoBridge* bridge = geobridge::Library().Get();
    return bridge != nullptr && bridge->Stop() ? 1 : 0;
}

extern "C" uint8_t GeoBridgeGetDeviceKey(const wchar_t* deviceInterfacePath, uint32_t bufferSize, wchar_t* buffer)
{
    if (deviceInterfacePath == nullptr || *deviceInterfacePath == 0 || bufferSize == 0 || buffer == nullptr) {
        return 0;
    }
    buffer[0] = 0;
    std::string hardwareId;
    std::wstring control;
    if (!geobridge::cKeloHCPCore::ParseDevicePath(std::wstring(deviceInterfacePath), &hardwareId, &control)) {
        return 0;
    }
    const std::wstring key = geobridge::QueryDeviceKey(control);
    if (key.empty() || bufferSize < key.size() + 1) {
        return 0;
    }
    key.copy(buffer, key.size());
    buffer[key.size()] = 0;
    return 1;
}
