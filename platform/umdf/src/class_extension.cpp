// The sensor class extension: per-file client state, the clients' messages served through the driver's
// ISensorDriver, and posted events delivered to the subscribed clients of the bound device.
#include "umdf_objects.h"

#include "com_object.h"
#include "kelo_com_module.h"

#include <cstring>

namespace kelo::umdf {

namespace {

// Serves the messages of sensor clients through the driver's ISensorDriver and hands the driver's
// events to the files that subscribed. Initialize binds one device and one driver object;
// ProcessIoControl then decodes a request, lets Serve call the driver and completes the request,
// while PostEvent and PostStateChange build PostedEvent records that Deliver passes to the
// device's sink. Both paths share the client table, whose two flags per file decide which driver
// callbacks run and who receives events. The lock guards that table and the bindings, and is let
// go before a driver callback or the sink is called.
struct ClientState {
    bool connected = false;
    bool subscribed = false;
};

// An instance serves one device at a time: Initialize claims the device's classExtension slot and
// Uninitialize gives it back, after which the instance can be bound again.
class SensorClassExtension final : public kelo::com::CUnknownBase<ISensorClassExtension> {
public:
    STDMETHODIMP Initialize(IUnknown* pWdfDeviceUnknown, IUnknown* pSensorDriverUnknown) override;
    STDMETHODIMP Uninitialize() override;
    STDMETHODIMP ProcessIoControl(IWDFIoRequest* pRequest) override;
    STDMETHODIMP PostEvent(LPWSTR pwszSensorID, IPortableDeviceValuesCollection* pEventCollection) override;
    STDMETHODIMP PostStateChange(LPWSTR pwszSensorID, SensorState state) override;
    STDMETHODIMP CleanupFile(IWDFFile* pWdfFile) override;

protected:
    // The device's slot holds a bare pointer to this object, so it must be emptied before the
    // object goes. After an explicit Uninitialize this call finds no device and changes nothing.
    ~SensorClassExtension() override { Uninitialize(); }

private:
    static HRESULT Serve(ISensorDriver* driver, Request& request, SensorCommand command, IWDFFile* file,
                         ClientState& client);
    static HRESULT ReadValues(ISensorDriver* driver, Request& request, bool dataFields, IWDFFile* file);
    void Deliver(const PostedEvent& event);

    // Guards the three members below. device_ and driver_ are set together and released together,
    // so testing either one tells whether the extension is bound.
    std::mutex lock_;
    CComPtr<Device> device_;
    CComPtr<ISensorDriver> driver_;
    // Keyed by file id. ProcessIoControl creates the entry with a file's first well-formed
    // message, whatever the command; CleanupFile and Uninitialize remove it.
    std::map<uint32_t, ClientState> clients_;
};

STDMETHODIMP SensorClassExtension::Initialize(IUnknown* pWdfDeviceUnknown, IUnknown* pSensorDriverUnknown)
{
    Device* device = ImplementationOf<Device>(pWdfDeviceUnknown);
    if (device == nullptr || pSensorDriverUnknown == nullptr) {
        return E_INVALIDARG;
    }
    CComPtr<ISensorDriver> driver;
    HRESULT hr = pSensorDriverUnknown->QueryInterface(IID_ISensorDriver, reinterpret_cast<void**>(&driver));
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Initialising the same instance twice fails here, before the device's slot is touched, and
    // records no verifier fault.
    if (device_) {
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    // The exchange succeeds only while the slot is null, so of two extensions racing for one
    // device exactly one wins. The loser has stored nothing yet and keeps no reference to the
    // device or the driver.
    void* expected = nullptr;
    if (!device->classExtension.compare_exchange_strong(expected, this)) {
        device->Verify().Fault("a second sensor class extension initialised on one device");
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    device_ = device;
    driver_ = driver;
    return S_OK;
}

STDMETHODIMP SensorClassExtension::Uninitialize()
{
    // These locals take over the references and outlive the guard's scope, so a final release, and
    // whatever destructor it runs, happens with the lock free.
    CComPtr<Device> device;
    CComPtr<ISensorDriver> driver;
    {
        std::lock_guard<std::mutex> guard(lock_);
        device = device_;
        driver = driver_;
        device_.Release();
        driver_.Release();
        clients_.clear();
    }
    // Only the instance that won the slot in Initialize holds a device here, so this cannot empty
    // a slot claimed by another extension.
    if (device) {
        device->classExtension.store(nullptr);
    }
    return S_OK;
}

STDMETHODIMP SensorClassExtension::ProcessIoControl(IWDFIoRequest* pRequest)
{
    Request* request = ImplementationOf<Request>(pRequest);
    if (request == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    uint32_t command = 0;
    // Input is checked before output: 2 input bytes give E_INVALIDARG whatever the output size,
    // while 4 input bytes with an output size of 2 give ERROR_INSUFFICIENT_BUFFER. The driver sees
    // neither request.
    if (request->input.size() < kSensorMessageInputSize) {
        hr = E_INVALIDARG;
    } else if (request->outputSize < kSensorMessageOutputSize) {
        hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    } else {
        std::memcpy(&command, request->input.data(), sizeof(command));
    }
    if (SUCCEEDED(hr)) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!driver_) {
            hr = HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
        } else {
            // Serve works on a copy of the flags because the table may change once the lock is
            // free. The local driver reference keeps the object alive if Uninitialize runs during
            // the call.
            ClientState client = clients_[request->file->id];
            CComPtr<ISensorDriver> driver = driver_;
            guard.unlock();
            // The driver is called without the extension's lock: it posts events from its own thread.
            hr = Serve(driver, *request, static_cast<SensorCommand>(command), request->file, client);
            guard.lock();
            // Uninitialize may have cleared the table meanwhile; without this test the write would
            // put an entry back into an unbound extension.
            if (driver_) {
                clients_[request->file->id] = client;
            }
        }
    }
    // Every path past the type check ends here, so malformed messages are completed too and the
    // sender does not wait out its bound. Success reports 4 bytes, failure 0.
    request->CompleteWithInformation(hr, SUCCEEDED(hr) ? kSensorMessageOutputSize : 0);
    return hr;
}

// Checks the command against the client's flags, calls the matching driver callback and changes a
// flag only when that callback succeeded. On a fresh file Subscribe gives ERROR_INVALID_FUNCTION;
// after Connect it reaches the driver and sets subscribed; a repeated Subscribe answers S_OK
// without calling the driver again.
HRESULT SensorClassExtension::Serve(ISensorDriver* driver, Request& request, SensorCommand command, IWDFFile* file,
                                    ClientState& client)
{
    HRESULT hr = S_OK;
    switch (command) {
    case SensorCommand::Connect:
        hr = client.connected ? S_OK : driver->OnClientConnect(file, nullptr);
        client.connected = client.connected || SUCCEEDED(hr);
        break;
    case SensorCommand::Disconnect:
        hr = client.connected ? driver->OnClientDisconnect(file, nullptr) : HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
        client.connected = client.connected && FAILED(hr);
        break;
    case SensorCommand::Subscribe:
        hr = !client.connected ? HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)
             : client.subscribed ? S_OK
                                 : driver->OnClientSubscribeToEvents(file, nullptr);
        client.subscribed = client.subscribed || (client.connected && SUCCEEDED(hr));
        break;
    case SensorCommand::Unsubscribe:
        hr = client.subscribed ? driver->OnClientUnsubscribeFromEvents(file, nullptr)
                               : HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
        client.subscribed = client.subscribed && FAILED(hr);
        break;
    case SensorCommand::GetDataFields:
    case SensorCommand::GetProperties:
        hr = client.connected ? ReadValues(driver, request, command == SensorCommand::GetDataFields, file)
                              : HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
        break;
    default:
        hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
        break;
    }
    return hr;
}

// Asks the driver which keys it supports and then reads all of them in one call, so a client
// cannot choose single fields. If the first call fails, the second is skipped.
HRESULT SensorClassExtension::ReadValues(ISensorDriver* driver, Request& request, bool dataFields, IWDFFile* file)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    CComPtr<IPortableDeviceValues> values;
    HRESULT hr = dataFields ? driver->OnGetSupportedDataFields(file, nullptr, &keys)
                            : driver->OnGetSupportedProperties(file, nullptr, &keys);
    if (SUCCEEDED(hr)) {
        hr = dataFields ? driver->OnGetDataFields(file, nullptr, keys, &values)
                        : driver->OnGetProperties(file, nullptr, keys, &values);
    }
    if (SUCCEEDED(hr)) {
        // Has to happen before ProcessIoControl completes the request, since completion wakes the
        // waiting sender, which then reads the result.
        request.SetValues(values);
    }
    return hr;
}

// Collects the subscribed file ids under the lock and delivers after releasing it, so the sink's
// own work never runs under lock_. Without a bound device the event is dropped silently.
void SensorClassExtension::Deliver(const PostedEvent& event)
{
    std::vector<uint32_t> subscribers;
    EventSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!device_) {
            return;
        }
        sink = device_->sink;
        for (const auto& [file, client] : clients_) {
            if (client.subscribed) {
                subscribers.push_back(file);
            }
        }
    }
    for (uint32_t file : subscribers) {
        sink->Deliver(file, event);
    }
}

STDMETHODIMP SensorClassExtension::PostEvent(LPWSTR pwszSensorID, IPortableDeviceValuesCollection* pEventCollection)
{
    if (pEventCollection == nullptr) {
        return E_INVALIDARG;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!device_) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
        }
    }
    DWORD count = 0;
    HRESULT hr = pEventCollection->GetCount(&count);
    // Each collection entry becomes one event, delivered before the next is read. If the second of
    // three entries fails, the first has already gone out, the third is not tried and the caller
    // gets the error.
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        PostedEvent event;
        event.sensorId = pwszSensorID != nullptr ? pwszSensorID : L"";
        CComPtr<IPortableDeviceValues> values;
        hr = pEventCollection->GetAt(i, &values);
        // A copy: the driver clears and refills its value store for the next event.
        if (SUCCEEDED(hr)) {
            hr = CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues,
                                  reinterpret_cast<void**>(&event.values));
        }
        DWORD fields = 0;
        if (SUCCEEDED(hr)) {
            hr = values->GetCount(&fields);
        }
        for (DWORD f = 0; SUCCEEDED(hr) && f < fields; ++f) {
            PROPERTYKEY key;
            PROPVARIANT value;
            // Initialised first so that the PropVariantClear below is valid even when GetAt fails
            // and leaves the value untouched.
            PropVariantInit(&value);
            hr = values->GetAt(f, &key, &value);
            if (SUCCEEDED(hr)) {
                hr = event.values->SetValue(key, &value);
            }
            PropVariantClear(&value);
        }
        if (SUCCEEDED(hr)) {
            Deliver(event);
        }
    }
    return hr;
}

STDMETHODIMP SensorClassExtension::PostStateChange(LPWSTR pwszSensorID, SensorState state)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!device_) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
        }
    }
    // State changes take the same route to the same subscribers as data events, but values stays
    // null; receivers tell the two apart by stateChange.
    PostedEvent event;
    event.sensorId = pwszSensorID != nullptr ? pwszSensorID : L"";
    event.stateChange = true;
    event.state = state;
    Deliver(event);
    return S_OK;
}

STDMETHODIMP SensorClassExtension::CleanupFile(IWDFFile* pWdfFile)
{
    File* file = ImplementationOf<File>(pWdfFile);
    if (file == nullptr) {
        return E_INVALIDARG;
    }
    ClientState client;
    CComPtr<ISensorDriver> driver;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A file that never sent a well-formed message has no entry, which counts as success.
        const auto it = clients_.find(file->id);
        if (it == clients_.end()) {
            return S_OK;
        }
        client = it->second;
        // Erased before the driver is called, so events it posts during the calls below no longer
        // select this file.
        clients_.erase(it);
        driver = driver_;
    }
    // Undoes the client's steps in reverse, unsubscribe before disconnect, and only those its
    // flags show.
    if (driver && client.subscribed) {
        driver->OnClientUnsubscribeFromEvents(pWdfFile, nullptr);
    }
    if (driver && client.connected) {
        driver->OnClientDisconnect(pWdfFile, nullptr);
    }
    return S_OK;
}

HRESULT CreateSensorClassExtension(REFIID riid, void** ppv)
{
    return kelo::com::CreateObject<SensorClassExtension>(riid, ppv);
}

} // namespace

// Lets a driver in this process create the extension by its class id; the Host constructor calls
// it before any driver is loaded.
void RegisterSensorClassExtension()
{
    kelo::com::RegisterInprocClass(CLSID_SensorClassExtension, &CreateSensorClassExtension);
}

} // namespace kelo::umdf
