// The framework host: the driver's load and unload, one device's PnP and power sequences, files and
// requests, and the sensor client.
#include "umdf_objects.h"

#include "kelo_com_module.h"

#include <cstring>

namespace kelo::umdf {

// Plays the framework's part for one driver library and one device. Load obtains the driver's
// entry object, AddDevice lets it create a device, and Start, Sleep, Wake and the removal calls
// run the device's PnP callbacks; they depend on that order and answer with an error when an
// earlier step is absent. A request travels from SensorClient::Send through DeviceIoControl to the
// default queue's callback, and its result returns once the driver completes it. State holds what
// these calls share, and its prepared flag decides which power and removal callbacks may run.
struct Host::State {
    // Shared with the store, driver, files and requests the host creates, so their faults and live
    // count gather in one place.
    std::shared_ptr<Verifier> verifier = std::make_shared<Verifier>();
    EventSink sink;
    CComPtr<NamedStore> store;
    DriverLibrary library;
    CComPtr<Driver> driver;
    CComPtr<IDriverEntry> entry;
    CComPtr<Device> device;
    // True from a successful OnPrepareHardware until the hardware is released or the device
    // deleted, and also during Sleep. While it is true, device is not null.
    bool prepared = false;
    // Guards files and nextFile. It is not held while the driver's cleanup callback or a request
    // runs.
    std::mutex filesLock;
    std::map<uint32_t, CComPtr<File>> files;
    // The first file gets 1, so a default FileHandle with id 0 does not match it.
    uint32_t nextFile = 1;
    std::chrono::milliseconds completionBound{std::chrono::seconds(10)};

    // Asks the device's callback object for one interface. The result is null without a device,
    // without a callback object, or when the driver does not implement the interface; the PnP
    // sequences treat a missing interface as success.
    template <class Interface>
    CComPtr<Interface> DeviceCallback()
    {
        CComPtr<Interface> callback;
        if (device && device->callback) {
            device->callback->QueryInterface(__uuidof(Interface), reinterpret_cast<void**>(&callback));
        }
        return callback;
    }
    void CleanupFile(File* file)
    {
        if (auto cleanup = DeviceCallback<IFileCallbackCleanup>()) {
            cleanup->OnCleanupFile(file);
        }
    }
    void CleanupOpenFiles()
    {
        // Emptying the table in one swap lets the callbacks run without the lock. From then on
        // these ids are unknown: DeviceIoControl answers ERROR_INVALID_HANDLE and CloseFile does
        // nothing.
        std::map<uint32_t, CComPtr<File>> open;
        {
            std::lock_guard<std::mutex> guard(filesLock);
            open.swap(files);
        }
        for (auto& [id, file] : open) {
            CleanupFile(file);
        }
    }
    // One device power change under a system power action, which the device reports while it lasts.
    template <class Change>
    HRESULT PowerChange(POWER_ACTION action, Change change)
    {
        auto pnp = DeviceCallback<IPnpCallback>();
        if (!prepared) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
        }
        // The action is visible only around the callback and is reset even when the callback
        // fails, so the driver can tell sleep from idle inside OnD0Exit or OnD0Entry.
        device->powerAction.store(action);
        const HRESULT hr = pnp ? change(pnp.p) : S_OK;
        device->powerAction.store(PowerActionNone);
        return hr;
    }
    // Leaves full power for good and releases the hardware; the device object stays.
    HRESULT ReleaseHardware()
    {
        HRESULT hr = S_OK;
        // A device that never started, or was stopped already, gets no callbacks here, so Remove
        // after StopDevice does not release twice.
        if (prepared) {
            if (auto pnp = DeviceCallback<IPnpCallback>()) {
                hr = pnp->OnD0Exit(device, WdfPowerDeviceD3Final);
            }
            // Runs even if OnD0Exit failed, because the hardware must be released anyway; the
            // earlier failure is the one returned.
            if (auto hardware = DeviceCallback<IPnpCallbackHardware>()) {
                const HRESULT released = hardware->OnReleaseHardware(device);
                hr = SUCCEEDED(hr) ? released : hr;
            }
            prepared = false;
        }
        return hr;
    }
    // Ends the device as the framework does after its last callback: queue and callback let go.
    void DeleteDevice()
    {
        if (device) {
            // Releasing the host's reference alone might not end the device, since the class
            // extension holds a counted reference too.
            device->Delete();
            device.Release();
        }
        prepared = false;
    }
};

Host::Host() : state_(std::make_unique<State>())
{
    RegisterSensorClassExtension();
    // Attach takes over the reference the new object starts with; a plain assignment would add a
    // second one and leak the store.
    state_->store.Attach(new NamedStore(state_->verifier));
}

Host::~Host()
{
    // The driver's last callbacks may still use the store, so it is released only after them.
    Unload();
    state_->store.Release();
}

HRESULT Host::Load(const DriverLibrary& library)
{
    if (state_->entry) {
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    if (library.getClassObject == nullptr || library.canUnloadNow == nullptr || library.version == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
    }
    // Major must be 1 and minor at most 9: 1.7 and 1.9 load, while 1.11 and 2.0 give
    // ERROR_NOT_SUPPORTED.
    if (library.version->MajorNumber != 1 || library.version->MinorNumber > 9) {
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    // Kept beyond this call because Unload needs canUnloadNow.
    state_->library = library;
    CComPtr<IClassFactory> factory;
    HRESULT hr = library.getClassObject(library.driverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&state_->entry));
    }
    if (SUCCEEDED(hr)) {
        state_->driver.Attach(new Driver(state_->verifier, state_->store, &state_->sink));
        hr = state_->entry->OnInitialize(state_->driver);
    }
    // Clearing entry makes the host count as not loaded, so Load can be tried again and Unload
    // will not call OnDeinitialize.
    if (FAILED(hr)) {
        state_->entry.Release();
        state_->driver.Release();
    }
    return hr;
}

HRESULT Host::AddDevice(const std::wstring& instanceId)
{
    // Needs a loaded driver and allows one device at a time; the current one must be removed
    // first.
    if (!state_->entry || state_->device) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
    }
    CComPtr<DeviceInit> init;
    init.Attach(new DeviceInit(state_->verifier, instanceId));
    const HRESULT hr = state_->entry->OnDeviceAdd(state_->driver, init);
    // Taken whatever OnDeviceAdd answered: a driver may create the device and fail afterwards, and
    // that device still has to be deleted.
    CComPtr<Device> device = state_->driver->TakeCreatedDevice();
    if (FAILED(hr)) {
        if (device) {
            device->Delete();
        }
        return hr;
    }
    if (!device) {
        state_->verifier->Fault("OnDeviceAdd succeeded without creating a device");
        return E_UNEXPECTED;
    }
    state_->device = device;
    return S_OK;
}

HRESULT Host::Start()
{
    auto hardware = state_->DeviceCallback<IPnpCallbackHardware>();
    if (!state_->device) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
    }
    HRESULT hr = hardware ? hardware->OnPrepareHardware(state_->device) : S_OK;
    if (FAILED(hr)) {
        // A failed start ends the device stack.
        state_->DeleteDevice();
        return hr;
    }
    state_->prepared = true;
    if (auto pnp = state_->DeviceCallback<IPnpCallback>()) {
        hr = pnp->OnD0Entry(state_->device, WdfPowerDeviceD3Final);
    }
    return hr;
}

HRESULT Host::Sleep(POWER_ACTION action)
{
    // Only hibernation has its own target state; sleep and idle (PowerActionNone) both go to D3.
    const WDF_POWER_DEVICE_STATE target =
        action == PowerActionHibernate ? WdfPowerDevicePrepareForHibernation : WdfPowerDeviceD3;
    return state_->PowerChange(action, [&](IPnpCallback* pnp) { return pnp->OnD0Exit(state_->device, target); });
}

HRESULT Host::Wake(POWER_ACTION action)
{
    // The previous state reported is D3 for each action, after hibernation as well.
    return state_->PowerChange(action,
                               [&](IPnpCallback* pnp) { return pnp->OnD0Entry(state_->device, WdfPowerDeviceD3); });
}

HRESULT Host::QueryRemove()
{
    auto pnp = state_->DeviceCallback<IPnpCallback>();
    return !state_->prepared ? HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE)
                             : pnp ? pnp->OnQueryRemove(state_->device) : S_OK;
}

HRESULT Host::QueryStop()
{
    auto pnp = state_->DeviceCallback<IPnpCallback>();
    return !state_->prepared ? HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE)
                             : pnp ? pnp->OnQueryStop(state_->device) : S_OK;
}

HRESULT Host::StopDevice()
{
    if (!state_->prepared) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
    }
    const HRESULT hr = QueryStop();
    const HRESULT released = state_->ReleaseHardware();
    return SUCCEEDED(hr) ? released : hr;
}

HRESULT Host::Remove()
{
    if (!state_->device) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
    }
    // Has to come first: the cleanup callback is found through the device, and it runs while the
    // hardware is still prepared.
    state_->CleanupOpenFiles();
    const HRESULT hr = state_->ReleaseHardware();
    state_->DeleteDevice();
    return hr;
}

HRESULT Host::SurpriseRemove()
{
    if (!state_->device) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DEVICE_STATE);
    }
    // The notice goes only to a started device and precedes the teardown; the rest is the ordinary
    // removal, including cleanup of open files.
    if (state_->prepared) {
        if (auto pnp = state_->DeviceCallback<IPnpCallback>()) {
            pnp->OnSurpriseRemoval(state_->device);
        }
    }
    return Remove();
}

void Host::Unload()
{
    if (state_->device) {
        Remove();
    }
    // A set entry means Load accepted the library, so canUnloadNow below is not null.
    if (!state_->entry) {
        return;
    }
    state_->entry->OnDeinitialize(state_->driver);
    state_->entry.Release();
    state_->driver.Release();
    // Asked last, once the device, entry and driver references are gone, since any object the host
    // still held could keep the answer from being S_OK.
    if (state_->library.canUnloadNow() != S_OK) {
        state_->verifier->Fault("driver library still holds objects or locks at unload");
    }
}

FileHandle Host::OpenFile()
{
    std::lock_guard<std::mutex> guard(state_->filesLock);
    const uint32_t id = state_->nextFile++;
    state_->files[id].Attach(new File(state_->verifier, id));
    return FileHandle{id};
}

RequestResult Host::DeviceIoControl(FileHandle file, ULONG controlCode, const void* input, size_t inputSize,
                                    size_t outputSize)
{
    RequestResult result;
    CComPtr<File> target;
    {
        std::lock_guard<std::mutex> guard(state_->filesLock);
        const auto it = state_->files.find(file.id);
        if (it == state_->files.end()) {
            result.status = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
            return result;
        }
        // A counted reference keeps the file alive for this request even if another thread closes
        // it meanwhile.
        target = it->second;
    }
    // Without a device or default queue the callback stays null and the request fails with
    // ERROR_INVALID_FUNCTION.
    CComPtr<Queue> queue = state_->device ? state_->device->DefaultQueue() : CComPtr<Queue>();
    CComPtr<IQueueCallbackDeviceIoControl> callback;
    if (queue && queue->callback) {
        queue->callback->QueryInterface(IID_IQueueCallbackDeviceIoControl, reinterpret_cast<void**>(&callback));
    }
    if (!callback) {
        result.status = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
        return result;
    }
    CComPtr<Request> request;
    request.Attach(new Request(state_->verifier, target, controlCode, input, inputSize, outputSize));
    callback->OnDeviceIoControl(queue, request, controlCode, inputSize, outputSize);
    // The driver may complete inside OnDeviceIoControl or later from another thread. When the
    // bound runs out, a fault is recorded and the caller gets ERROR_TIMEOUT rather than hanging.
    if (!request->WaitCompleted(state_->completionBound)) {
        state_->verifier->Fault("request 0x" + std::to_string(controlCode) + " never completed");
        result.status = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        return result;
    }
    return request->Result();
}

void Host::CloseFile(FileHandle file)
{
    CComPtr<File> closing;
    {
        std::lock_guard<std::mutex> guard(state_->filesLock);
        const auto it = state_->files.find(file.id);
        if (it == state_->files.end()) {
            return;
        }
        closing = it->second;
        state_->files.erase(it);
    }
    // The driver's cleanup comes before the events are dropped, so events delivered up to that
    // point are forgotten too.
    state_->CleanupFile(closing);
    state_->sink.Take(file.id);
}

void Host::SetCompletionBound(std::chrono::milliseconds bound) { state_->completionBound = bound; }

std::vector<PostedEvent> Host::WaitEvents(FileHandle file, size_t count, std::chrono::milliseconds bound)
{
    return state_->sink.Wait(file.id, count, bound);
}

std::vector<PostedEvent> Host::TakeEvents(FileHandle file) { return state_->sink.Take(file.id); }

// Returned without adding a reference; the pointer is good for as long as the host lives.
IWDFNamedPropertyStore* Host::DeviceStore() { return state_->store; }

std::vector<std::string> Host::Faults() const { return state_->verifier->Faults(); }

// The host's own property store stays alive with it, so it is not counted.
int Host::LiveObjects() const { return state_->verifier->live.load() - 1; }

bool Host::DevicePresent() const { return state_->prepared; }

DeviceSettings Host::CreatedDeviceSettings() const
{
    // After Unload the driver object is gone and the defaults are returned, so read the settings
    // before that.
    return state_->driver ? state_->driver->createdSettings : DeviceSettings{};
}

// Keeps a reference to the host, which must outlive the client. The file opens at once, even
// before a device exists.
SensorClient::SensorClient(Host& host) : host_(host), file_(host.OpenFile()), open_(true) {}

SensorClient::~SensorClient() { Close(); }

HRESULT SensorClient::Send(SensorCommand command, RequestResult* result)
{
    if (!open_) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    // The message is just the command number in 4 bytes, the smallest input ProcessIoControl
    // accepts; Connect sends 1.
    const uint32_t message = static_cast<uint32_t>(command);
    RequestResult answer = host_.DeviceIoControl(file_, IOCTL_WPD_MESSAGE_READWRITE_ACCESS, &message, sizeof(message),
                                                 kSensorMessageOutputSize);
    // Read before the answer is moved into *result.
    const HRESULT status = answer.status;
    if (result != nullptr) {
        *result = std::move(answer);
    }
    return status;
}

HRESULT SensorClient::GetDataFields(IPortableDeviceValues** values)
{
    if (values == nullptr) {
        return E_POINTER;
    }
    // On success the caller receives the reference and must release it; on failure *values is set
    // to null.
    RequestResult result;
    const HRESULT hr = Send(SensorCommand::GetDataFields, &result);
    *values = SUCCEEDED(hr) ? result.values.Detach() : nullptr;
    return hr;
}

void SensorClient::Close()
{
    // Cleared before the file closes, so a second Close, or the destructor after one, does
    // nothing.
    if (open_) {
        open_ = false;
        host_.CloseFile(file_);
    }
}

} // namespace kelo::umdf
