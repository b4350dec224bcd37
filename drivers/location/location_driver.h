// The sensor driver's face towards the framework: the library's exports, the driver callback that creates
// one device per device node, the device callback with its event thread, and the default queue's callback.
#pragma once

#include "kelo_com_module.h"
#include "kelo_sensors_class_extension.h"
#include "kelo_win32_types.h"
#include "kelo_wudf.h"

#include <mutex>
#include <string>
#include <thread>

class CLocationSensor;

// The one creatable class of the library.
inline constexpr CLSID CLSID_LocationSensorDriver = {
    0x3D675F8A, 0x8657, 0x4918, {0x8E, 0xF7, 0x16, 0xC1, 0x48, 0x59, 0xEC, 0xE6}};

// Objects and locks of the library outstanding; DllCanUnloadNow answers from it.
kelo::com::DllModule& LocationModule();

extern "C" {
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
extern const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version;
}

class CDeviceCallback final
    : public kelo::com::ComObject<IPnpCallbackHardware, IFileCallbackCleanup, IPnpCallback> {
public:
    static HRESULT CreateInstance(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit);

    // IPnpCallbackHardware
    STDMETHODIMP OnPrepareHardware(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnReleaseHardware(IWDFDevice* pWdfDevice) override;
    // IFileCallbackCleanup
    void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* pWdfFileObject) override;
    // IPnpCallback: the position source follows sleep and hibernation, and stops before removal.
    STDMETHODIMP OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) override;
    STDMETHODIMP OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) override;
    void STDMETHODCALLTYPE OnSurpriseRemoval(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryRemove(IWDFDevice* pWdfDevice) override;
    STDMETHODIMP OnQueryStop(IWDFDevice* pWdfDevice) override;

    void SetInstanceId(LPCWSTR instanceId);
    // Hands a portable-device message request to the class extension, which completes it.
    HRESULT ProcessIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize,
                             SIZE_T outputSize, SIZE_T* bytesOut);
    void PostEvent(LPWSTR sensorId, IPortableDeviceValues* eventValues);
    void PostStateChange(LPWSTR sensorId, SensorState state);
    // Ends the event thread, the class extension and the sensor; with `releaseDevice` also the device.
    void Teardown(bool releaseDevice);

private:
    CDeviceCallback();
    ~CDeviceCallback() override;

    static void EventThreadProc(CDeviceCallback* self);
    CComPtr<ISensorClassExtension> ClassExtension();
    HRESULT StartSensor();
    // Around sleep and hibernation the position source follows the device's power; fails when the device
    // cannot tell the system power action.
    static HRESULT FollowSystemPower(IWDFDevice* device, void (CLocationSensor::*move)());

    CComPtr<IWDFDevice> device_;
    std::wstring instanceId_;
    std::mutex extensionLock_;
    CComPtr<ISensorClassExtension> classExtension_;
    HANDLE dataUpdatedEvent_ = nullptr;
    HANDLE stateChangedEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    std::thread eventThread_;
};

class CIoQueueCallback final : public kelo::com::ComObject<IQueueCallbackDeviceIoControl> {
public:
    static HRESULT CreateQueue(IWDFDevice* device, CDeviceCallback* deviceCallback);

    void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest, ULONG ControlCode,
                                             SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes) override;

private:
    explicit CIoQueueCallback(CDeviceCallback* deviceCallback);
    ~CIoQueueCallback() override = default;

    CComPtr<CDeviceCallback> deviceCallback_;
};
