// TEST DOUBLES, NOT THE DRIVER'S CODE: stand-ins for the bridge binding and the device matching until
// those are built. Everything here is replaced then; tests steer it through BindingDouble()
// (doubles_binding.h).
#include "doubles_binding.h"
#include "location_sensor.h"

#include <cwctype>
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

HRESULT CLocationSensor::ResolveAdapterPath()
{
    std::wstring hardware, instance;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (!adapterInterfacePath_.empty()) {
            return S_OK;
        }
        if (deviceInstanceId_.empty()) {
            return E_FAIL;
        }
    }
    std::wstring path = FindNetworkAdapterPath(hardware, instance);
    if (path.empty()) {
        return E_FAIL;
    }
    for (auto& c : path) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    std::lock_guard<std::mutex> guard(sensorLock_);
    adapterInterfacePath_ = path;
    return S_OK;
}

std::wstring CLocationSensor::FindNetworkAdapterPath(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    std::lock_guard<std::mutex> guard(gControlLock);
    ++BindingDouble().adapterLookups;
    return BindingDouble().adapterPath;
}

void CLocationSensor::ResolveComPortName()
{
    const std::wstring name = FindComPortFriendlyName(L"", L"");
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (!propertyValues_ || deviceInstanceId_.empty()) {
            return;
        }
        portFriendlyName_ = name;
    }
    if (!name.empty()) {
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_LPWSTR;
        v.pwszVal = const_cast<LPWSTR>(name.c_str());
        SetPropertyValue(SENSOR_PROPERTY_FRIENDLY_NAME, &v);
    }
}

std::wstring CLocationSensor::FindComPortFriendlyName(const std::wstring& hardwarePart, const std::wstring& instancePart)
{
    std::lock_guard<std::mutex> guard(gControlLock);
    ++BindingDouble().comPortLookups;
    return BindingDouble().comPortName;
}
