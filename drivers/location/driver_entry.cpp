// The library's exports and the driver callback: the framework creates the driver through the class
// factory and asks it for one device per device node.
#include "location_driver.h"
#include "location_trace.h"


kelo::com::DllModule& LocationModule()
{
    static kelo::com::DllModule module;
    return module;
}

namespace {

// Holds no state: every device is the device callback's.
class CDriverCallback final : public kelo::com::ComObject<IDriverEntry> {
public:
    CDriverCallback() : ComObject(&LocationModule()) {}

    STDMETHODIMP OnInitialize(IWDFDriver* pWdfDriver) override { return S_OK; }
    STDMETHODIMP OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) override
    {
        const HRESULT hr = CDeviceCallback::CreateInstance(pWdfDriver, pWdfDeviceInit);
        LocationTrace(SUCCEEDED(hr) ? LocationTraceLevel::Information : LocationTraceLevel::Error,
                      "driver: device add 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* pWdfDriver) override {}

private:
    ~CDriverCallback() override = default;
};

class CDriverClassFactory final : public kelo::com::ComObject<IClassFactory> {
public:
    CDriverClassFactory() : ComObject(&LocationModule()) {}

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (pUnkOuter != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return kelo::com::CreateObject<CDriverCallback>(riid, ppvObject);
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        fLock ? LocationModule().Lock() : LocationModule().Unlock();
        return S_OK;
    }

private:
    ~CDriverClassFactory() override = default;
};

} // namespace

extern "C" {

const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 9};

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv != nullptr) {
        *ppv = nullptr;
    }
    if (!IsEqualCLSID(rclsid, CLSID_LocationSensorDriver)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return kelo::com::CreateObject<CDriverClassFactory>(riid, ppv);
}

HRESULT DllCanUnloadNow() { return LocationModule().DllCanUnloadNow(); }

// The installation registers the driver; the library itself registers nothing.
HRESULT DllRegisterServer() { return S_OK; }

HRESULT DllUnregisterServer() { return DllRegisterServer(); }

} // extern "C"
