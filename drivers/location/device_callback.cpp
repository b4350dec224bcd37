// The device callback: hardware preparation and release with the sensor, its class extension and the event
// thread; the PnP and power callbacks that move the position source; the event thread that posts the
// sensor's data-updated and state-changed events.
#include "location_driver.h"
#include "location_sensor.h"
#include "location_trace.h"

#include "kelo_win32_base.h"
#include "kelo_win32_sync.h"

#include <new>

namespace {

// Ties the sensor's life to the hardware callbacks. OnPrepareHardware makes the queue and calls
// StartSensor; Teardown undoes this for a release, a failed start, a repeated prepare and the
// destructor. The sensor is reached through the process-wide pointer, and the class extension
// through ClassExtension(), which hands out a counted copy under extensionLock_. Data flows from
// the sensor's event handles to EventThreadProc, which reads the sensor and posts through the
// extension. The thread must therefore end before the extension and the sensor go.
constexpr DWORD kInstanceIdChars = 1024;

HRESULT CreateValues(IPortableDeviceValues** values)
{
    return CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues,
                            reinterpret_cast<void**>(values));
}

} // namespace

// The events are auto-reset, so each wake-up of the event thread consumes its signal. A
// constructor cannot return a failure: a handle that could not be created stays null and
// OnPrepareHardware refuses to start.
CDeviceCallback::CDeviceCallback()
    : ComObject(&LocationModule()),
      dataUpdatedEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stateChangedEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stopEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
}

CDeviceCallback::~CDeviceCallback()
{
    // The event thread waits on these handles, so it has to be joined before they are closed.
    Teardown(true);
    for (HANDLE event : {dataUpdatedEvent_, stateChangedEvent_, stopEvent_}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
}

HRESULT CDeviceCallback::CreateInstance(IWDFDriver* driver, IWDFDeviceInitialize* deviceInit)
{
    if (driver == nullptr || deviceInit == nullptr) {
        return E_UNEXPECTED;
    }
    CComPtr<CDeviceCallback> callback;
    // Attach takes the pointer over without adding a reference.
    callback.Attach(new (std::nothrow) CDeviceCallback());
    if (!callback) {
        return E_OUTOFMEMORY;
    }
    wchar_t instanceId[kInstanceIdChars] = {};
    DWORD chars = kInstanceIdChars;
    HRESULT hr = deviceInit->RetrieveDeviceInstanceId(instanceId, &chars);
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "device: instance id 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    // Forces a terminator in the last unit, because SetInstanceId reads the buffer as a plain
    // string.
    instanceId[kInstanceIdChars - 1] = L'\0';
    callback->SetInstanceId(instanceId);
    // With no framework locking, callbacks can run at the same time, which is why the extension
    // pointer has a lock of its own.
    deviceInit->SetLockingConstraint(None);
    deviceInit->SetPowerPolicyOwnership(FALSE);
    // The driver sits above the port's own driver and lets the file requests pass down to it.
    deviceInit->AutoForwardCreateCleanupClose(WdfTrue);
    CComPtr<IWDFDevice> device;
    // One interface is passed; the framework asks this object for the other callback interfaces it
    // supports and keeps its own references, so the local pointers may go at return.
    hr = driver->CreateDevice(deviceInit, static_cast<IPnpCallbackHardware*>(callback.p), &device);
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "device: creation 0x%08X", static_cast<unsigned>(hr));
    }
    return hr;
}

void CDeviceCallback::SetInstanceId(LPCWSTR instanceId)
{
    if (instanceId != nullptr) {
        instanceId_ = instanceId;
    }
}

STDMETHODIMP CDeviceCallback::OnPrepareHardware(IWDFDevice* pWdfDevice)
{
    if (pWdfDevice == nullptr || dataUpdatedEvent_ == nullptr || stateChangedEvent_ == nullptr ||
        stopEvent_ == nullptr || instanceId_.empty()) {
        return E_UNEXPECTED;
    }
    // A thread still running means an earlier prepare was not released. Assigning to a joinable
    // std::thread would terminate the process, so the old set is taken down first.
    if (eventThread_.joinable()) {
        Teardown(true);
    }
    device_ = pWdfDevice;
    CComPtr<IWDFIoQueue> queue;
    device_->GetDefaultIoQueue(&queue);
    // A device prepared again may already have its default queue; a second one is not created.
    // Unlike a missing sensor, a failure here fails the prepare.
    if (!queue) {
        const HRESULT hr = CIoQueueCallback::CreateQueue(device_, this);
        if (FAILED(hr)) {
            Teardown(true);
            return hr;
        }
    }
    const HRESULT hr = StartSensor();
    if (FAILED(hr)) {
        // The port below keeps working; the device runs without a sensor.
        LocationTrace(LocationTraceLevel::Error, "device: no sensor 0x%08X", static_cast<unsigned>(hr));
        // Keeps device_, since the device goes on working, and clears whatever part of the sensor
        // was started.
        Teardown(false);
    }
    return S_OK;
}

// The sensor, its class extension and the event thread, in that order.
HRESULT CDeviceCallback::StartSensor()
{
    CLocationSensor* sensor = new (std::nothrow) CLocationSensor();
    if (sensor == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Published before anything can fail: Teardown finds the sensor only through this pointer, so
    // each later failure is cleaned up by the caller's Teardown(false).
    CLocationSensor::SetProcessSensor(sensor);
    HRESULT hr = sensor->Initialize(instanceId_.c_str(), device_);
    CComPtr<ISensorClassExtension> extension;
    if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(CLSID_SensorClassExtension, nullptr, CLSCTX_INPROC_SERVER, IID_ISensorClassExtension,
                              reinterpret_cast<void**>(&extension));
    }
    if (SUCCEEDED(hr)) {
        hr = extension->Initialize(device_, static_cast<ISensorDriver*>(sensor));
        if (FAILED(hr)) {
            // Only an initialized extension reaches classExtension_, so Teardown does not call
            // Uninitialize on one whose Initialize failed.
            extension.Release();
        }
    }
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> guard(extensionLock_);
        classExtension_ = extension;
    }
    if (SUCCEEDED(hr)) {
        // A stop left from an earlier teardown must not end the new thread at once.
        ResetEvent(stopEvent_);
        // std::thread reports failure by throwing; the exception is turned into an HRESULT here so
        // that it does not leave through the framework's callback.
        try {
            eventThread_ = std::thread(&CDeviceCallback::EventThreadProc, this);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr)) {
        // Handed over last, once the thread that waits on the handles exists.
        sensor->SetEventHandles(dataUpdatedEvent_, stateChangedEvent_);
    }
    return hr;
}

STDMETHODIMP CDeviceCallback::OnReleaseHardware(IWDFDevice* pWdfDevice)
{
    Teardown(true);
    return S_OK;
}

// Works on any partly started state, and a second call finds nothing left to do, since each step
// first checks that its object is there. The order matters: the thread uses both the extension and
// the sensor, so it is joined before either is released.
void CDeviceCallback::Teardown(bool releaseDevice)
{
    if (eventThread_.joinable()) {
        SetEvent(stopEvent_);
        eventThread_.join();
    }
    CComPtr<ISensorClassExtension> extension;
    {
        // The pointer is taken out under the lock but Uninitialize runs outside it, so calls into
        // ClassExtension() are not held up meanwhile and get null from now on.
        std::lock_guard<std::mutex> guard(extensionLock_);
        extension = classExtension_;
        classExtension_.Release();
    }
    if (extension) {
        extension->Uninitialize();
    }
    if (CLocationSensor* sensor = CLocationSensor::ProcessSensor()) {
        // No bridge callback may reach the sensor once the pointer is cleared and the sensor released.
        sensor->StopOutstandingBridge();
        CLocationSensor::SetProcessSensor(nullptr);
        sensor->Release();
    }
    if (releaseDevice) {
        device_.Release();
    }
}

void STDMETHODCALLTYPE CDeviceCallback::OnCleanupFile(IWDFFile* pWdfFileObject)
{
    if (CComPtr<ISensorClassExtension> extension = ClassExtension()) {
        extension->CleanupFile(pWdfFileObject);
    }
}

// Calls `move` only when the power change belongs to system sleep or hibernation. For another
// action, or without a sensor, it does nothing and still returns S_OK, so the device's own power
// change goes on. A null device gives E_POINTER.
HRESULT CDeviceCallback::FollowSystemPower(IWDFDevice* device, void (CLocationSensor::*move)())
{
    CComPtr<IWDFDevice2> device2;
    const HRESULT hr =
        device != nullptr ? device->QueryInterface(IID_IWDFDevice2, reinterpret_cast<void**>(&device2)) : E_POINTER;
    if (FAILED(hr)) {
        return hr;
    }
    const POWER_ACTION action = device2->GetSystemPowerAction();
    CLocationSensor* sensor = CLocationSensor::ProcessSensor();
    if (sensor != nullptr && (action == PowerActionSleep || action == PowerActionHibernate)) {
        (sensor->*move)();
    }
    return S_OK;
}

STDMETHODIMP CDeviceCallback::OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState)
{
    return FollowSystemPower(pWdfDevice, &CLocationSensor::ResumeLocationSource);
}

STDMETHODIMP CDeviceCallback::OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState)
{
    return FollowSystemPower(pWdfDevice, &CLocationSensor::SuspendLocationSource);
}

void STDMETHODCALLTYPE CDeviceCallback::OnSurpriseRemoval(IWDFDevice* pWdfDevice)
{
    // Also the body of OnQueryRemove and OnQueryStop, which then agree to the request. Only the
    // source stops here; the sensor and the extension stay until Teardown.
    if (CLocationSensor* sensor = CLocationSensor::ProcessSensor()) {
        sensor->StopLocationSource();
    }
}

STDMETHODIMP CDeviceCallback::OnQueryRemove(IWDFDevice* pWdfDevice)
{
    OnSurpriseRemoval(pWdfDevice);
    return S_OK;
}

STDMETHODIMP CDeviceCallback::OnQueryStop(IWDFDevice* pWdfDevice)
{
    OnSurpriseRemoval(pWdfDevice);
    return S_OK;
}

CComPtr<ISensorClassExtension> CDeviceCallback::ClassExtension()
{
    // The copy adds its reference while the lock is held, so the object outlives a Teardown that
    // runs during the caller's use. Null means no sensor is running.
    std::lock_guard<std::mutex> guard(extensionLock_);
    return classExtension_;
}

HRESULT CDeviceCallback::ProcessIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode,
                                          SIZE_T inputSize, SIZE_T outputSize, SIZE_T* bytesOut)
{
    if (bytesOut != nullptr) {
        *bytesOut = 0;
    }
    CComPtr<ISensorClassExtension> extension = ClassExtension();
    if (!extension) {
        // Without an extension nobody else would complete the request, and its sender would wait
        // on. Otherwise the request is passed on to the extension.
        request->CompleteWithInformation(E_UNEXPECTED, 0);
        return E_UNEXPECTED;
    }
    return extension->ProcessIoControl(request);
}

void CDeviceCallback::PostEvent(LPWSTR sensorId, IPortableDeviceValues* eventValues)
{
    CComPtr<IPortableDeviceValuesCollection> collection;
    HRESULT hr = CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IPortableDeviceValuesCollection, reinterpret_cast<void**>(&collection));
    if (SUCCEEDED(hr)) {
        hr = collection->Add(eventValues);
    }
    // Without an extension the event is dropped and no error is traced.
    CComPtr<ISensorClassExtension> extension = ClassExtension();
    if (SUCCEEDED(hr) && extension) {
        hr = extension->PostEvent(sensorId, collection);
    }
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "device: data event not posted 0x%08X", static_cast<unsigned>(hr));
    }
}

void CDeviceCallback::PostStateChange(LPWSTR sensorId, SensorState state)
{
    CComPtr<ISensorClassExtension> extension = ClassExtension();
    const HRESULT hr = extension ? extension->PostStateChange(sensorId, state) : S_OK;
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "device: state not posted 0x%08X", static_cast<unsigned>(hr));
    }
}

// The only poster of events. Several signals before a wake-up give one post, with the values of that moment.
void CDeviceCallback::EventThreadProc(CDeviceCallback* self)
{
    // A failed CoInitializeEx must not be paired with CoUninitialize, hence the early return.
    if (self == nullptr || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return;
    }
    CComPtr<IPortableDeviceValues> values;
    if (SUCCEEDED(CreateValues(&values))) {
        const HANDLE events[] = {self->dataUpdatedEvent_, self->stateChangedEvent_, self->stopEvent_};
        // The posting calls take a non-const LPWSTR, so the constant is copied into a writable
        // string that lives as long as the loop.
        std::wstring id = kLocationSensorId;
        LPWSTR sensorId = &id[0];
        for (;;) {
            // When several events are signalled, the lowest index is returned: with data and stop
            // both set, the data is posted first and the next wait ends the loop.
            const DWORD woken = WaitForMultipleObjects(3, events, FALSE, INFINITE);
            // Read anew after each wake-up. Teardown clears the pointer only after joining this
            // thread, so the sensor stays valid for the whole pass.
            CLocationSensor* sensor = CLocationSensor::ProcessSensor();
            if (woken == WAIT_OBJECT_0) {
                // The same store serves each post, so the values of the previous one are removed
                // first.
                HRESULT hr = values->Clear();
                if (SUCCEEDED(hr)) {
                    hr = values->SetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, SENSOR_EVENT_DATA_UPDATED);
                }
                if (SUCCEEDED(hr) && sensor != nullptr) {
                    hr = sensor->CopyDataValues(values);
                }
                if (SUCCEEDED(hr) && sensor != nullptr) {
                    self->PostEvent(sensorId, values);
                }
            } else if (woken == WAIT_OBJECT_0 + 1) {
                const ULONG state = sensor != nullptr ? sensor->GetState() : ULONG{SENSOR_STATE_NOT_AVAILABLE};
                // Other states are not posted. A missing sensor counts as
                // SENSOR_STATE_NOT_AVAILABLE and so posts nothing.
                if (state == SENSOR_STATE_READY || state == SENSOR_STATE_NO_DATA || state == SENSOR_STATE_INITIALIZING) {
                    self->PostStateChange(sensorId, static_cast<SensorState>(state));
                }
            } else {
                // Reached by the stop event, and also by a failed wait, which would otherwise
                // repeat without end.
                break;
            }
        }
    }
    // Released by hand because the smart pointer's destructor would run only after CoUninitialize.
    values.Release();
    CoUninitialize();
}
