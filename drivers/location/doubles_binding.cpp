// TEST DOUBLES, NOT THE DRIVER'S CODE: stand-ins for the bridge binding and the device matching until
// those are built. Everything here is replaced then; tests steer it through BindingDouble()
// (doubles_binding.h).
#include "doubles_binding.h"
#include "device_matching.h"
#include "location_sensor.h"

#include <mutex>

namespace kelo::location::doubles {

std::mutex gControlLock;

BindingControl& BindingDouble()
{
    static BindingControl control;
    return control;
}

} // namespace kelo::location::doubles

using kelo::location::doubles::BindingDouble;
using kelo::location::doubles::gControlLock;

CGeoBridgeBinding::CGeoBridgeBinding() { Unload(); }

CGeoBridgeBinding::~CGeoBridgeBinding() { Unload(); }

std::wstring CGeoBridgeBinding::BuildDllPath() { return L"C:\\Windows\\System32\\drivers\\UMDF\\GeoBridge.dll"; }

bool CGeoBridgeBinding::Load()
{
    Unload();
    std::lock_guard<std::mutex> guard(gControlLock);
    ++BindingDouble().loads;
    loadedHere_ = BindingDouble().loadSucceeds;
    return loadedHere_;
}

void CGeoBridgeBinding::Unload()
{
    if (started_) {
        Stop();
    }
    start_ = nullptr;
    stop_ = nullptr;
    module_ = nullptr;
    loadedHere_ = false;
}

bool CGeoBridgeBinding::Start(const std::wstring& deviceInterfacePath, GeoBridgeNmeaCallback callback)
{
    std::lock_guard<std::mutex> guard(gControlLock);
    if (!loadedHere_) {
        return false;
    }
    ++BindingDouble().starts;
    BindingDouble().lastStartPath = deviceInterfacePath;
    BindingDouble().lastCallback = callback;
    started_ = BindingDouble().startSucceeds;
    return started_;
}

bool CGeoBridgeBinding::Stop()
{
    std::lock_guard<std::mutex> guard(gControlLock);
    if (!loadedHere_) {
        return false;
    }
    ++BindingDouble().stops;
    started_ = false;
    if (BindingDouble().onStop) {
        BindingDouble().onStop();
    }
    return true;
}

// The enumeration lists the one adapter interface the test names; the choice among them is the driver's.
std::wstring CLocationSensor::FindNetworkAdapterPath(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    std::lock_guard<std::mutex> guard(gControlLock);
    ++BindingDouble().adapterLookups;
    BindingDouble().lastHardwarePart = hardwarePart;
    BindingDouble().lastInstancePart = instancePart;
    std::vector<DeviceInterfaceEntry> listed;
    if (!BindingDouble().adapterPath.empty()) {
        listed.push_back({BindingDouble().adapterPath, true, L""});
    }
    return MatchAdapterInterface(listed, hardwarePart, instancePart);
}

// The enumeration lists the sensor's own port with the name the test gives it.
std::wstring CLocationSensor::FindComPortFriendlyName(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    std::lock_guard<std::mutex> guard(gControlLock);
    ++BindingDouble().comPortLookups;
    const std::vector<DeviceInterfaceEntry> listed = {
        {L"\\\\?\\usb#" + hardwarePart + L"#" + instancePart + L"#{86e0d1e0-8089-11d0-9ce4-08003e301f73}", true,
         BindingDouble().comPortName}};
    return MatchPortFriendlyName(listed, hardwarePart, instancePart);
}
