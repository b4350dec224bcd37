// The framework objects: property store, files, requests, queues, devices, device initialisation, driver.
#include "umdf_objects.h"

#include <cstring>

namespace kelo::umdf {

namespace {

// A counted reference handed out through an interface pointer of the object's base.
template <class Interface, class Object>
void CopyOut(const CComPtr<Object>& from, Interface** to)
{
    *to = from.p;
    // The copied pointer carries its own reference, which the receiver must release; a null source
    // is handed out as null.
    if (from.p != nullptr) {
        from.p->AddRef();
    }
}

} // namespace

// Faults are recorded, not thrown: the call that caused one decides itself whether to go on.
void Verifier::Fault(const std::string& what)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(what);
}

std::vector<std::string> Verifier::Faults() const
{
    // The copy is made under the lock, so the caller can read it while other threads add faults.
    std::lock_guard<std::mutex> guard(lock);
    return faults;
}

void EventSink::Deliver(uint32_t file, PostedEvent event)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        events[file].push_back(std::move(event));
    }
    // Waiters may be waiting for different files and counts, so all are woken and check for
    // themselves; waking one might pick the wrong one.
    changed.notify_all();
}

// Takes whatever is queued for the file when the wait ends, not exactly `count`. With `count` 2,
// three queued events are returned together; if one has come when `bound` runs out, that one is
// returned and removed.
std::vector<PostedEvent> EventSink::Wait(uint32_t file, size_t count, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, bound, [&] { return events[file].size() >= count; });
    std::vector<PostedEvent> taken(events[file].begin(), events[file].end());
    events[file].clear();
    return taken;
}

// Like Wait but without waiting: the result is empty when nothing is queued.
std::vector<PostedEvent> EventSink::Take(uint32_t file)
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<PostedEvent> taken(events[file].begin(), events[file].end());
    events[file].clear();
    return taken;
}

NamedStore::~NamedStore()
{
    for (auto& entry : values_) {
        // The map does not know that a PROPVARIANT may own memory, so each value is cleared by
        // hand.
        PropVariantClear(&entry.second);
    }
}

STDMETHODIMP NamedStore::GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv)
{
    if (pszName == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = values_.find(pszName);
    if (it == values_.end()) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // A deep copy: the caller owns it and clears it with PropVariantClear, and a later
    // SetNamedValue does not affect it.
    return PropVariantCopy(pv, &it->second);
}

STDMETHODIMP NamedStore::SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv)
{
    if (pszName == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    PROPVARIANT copy;
    // The copy is made before the store is touched, so a failed copy leaves the old value in
    // place.
    const HRESULT hr = PropVariantCopy(&copy, pv);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    PROPVARIANT& slot = values_[pszName];
    // Frees the value being replaced. A name seen for the first time gets a zeroed entry, which is
    // VT_EMPTY and has nothing to free.
    PropVariantClear(&slot);
    // A plain assignment moves ownership of the copied memory into the slot, so `copy` must not be
    // cleared afterwards.
    slot = copy;
    return S_OK;
}

// The input is copied, so the caller's buffer need not outlive the constructor. A null
// `inputBytes` gives an empty input whatever `inputSize` says.
Request::Request(std::shared_ptr<Verifier> verifier, File* requestFile, ULONG code, const void* inputBytes,
                 size_t inputSize, size_t outputBytes)
    : FrameworkObject(std::move(verifier)),
      controlCode(code),
      input(static_cast<const uint8_t*>(inputBytes), static_cast<const uint8_t*>(inputBytes) + (inputBytes ? inputSize : 0)),
      outputSize(outputBytes),
      file(requestFile)
{
}

void STDMETHODCALLTYPE Request::CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The first completion wins: a second one is recorded as a fault and leaves the result as
        // it was.
        if (completed_) {
            Verify().Fault("request 0x" + std::to_string(controlCode) + " completed twice");
            return;
        }
        // Too large a count is a fault but still completes the request, so a waiter is not left
        // hanging: 20 bytes for an output buffer of 16 is recorded, and the result then says 20.
        if (Information > outputSize) {
            Verify().Fault("request 0x" + std::to_string(controlCode) + " completed with " + std::to_string(Information) +
                           " bytes for an output buffer of " + std::to_string(outputSize));
        }
        completed_ = true;
        result_.status = CompletionStatus;
        result_.information = Information;
    }
    completedChanged_.notify_all();
}

void STDMETHODCALLTYPE Request::GetFileObject(IWDFFile** ppFileObject)
{
    if (ppFileObject != nullptr) {
        CopyOut(file, ppFileObject);
    }
}

bool Request::WaitCompleted(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> guard(lock_);
    // Returns at once when the request was completed before the wait began.
    return completedChanged_.wait_for(guard, bound, [&] { return completed_; });
}

RequestResult Request::Result()
{
    std::lock_guard<std::mutex> guard(lock_);
    return result_;
}

// Does not wake a waiter. The values must be set before completion, or a thread that wakes and
// calls Result may miss them.
void Request::SetValues(IPortableDeviceValues* values)
{
    std::lock_guard<std::mutex> guard(lock_);
    result_.values = values;
}

// The callback and the store are counted references; the sink is a plain pointer and must outlive
// the device.
Device::Device(std::shared_ptr<Verifier> verifier, IUnknown* deviceCallback, NamedStore* deviceStore, EventSink* events)
    : FrameworkObject(std::move(verifier)), callback(deviceCallback), store(deviceStore), sink(events)
{
}

STDMETHODIMP Device::RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName, WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                                 IWDFNamedPropertyStore** ppPropStore,
                                                 WDF_PROPERTY_STORE_DISPOSITION* pDisposition)
{
    if (ppPropStore == nullptr) {
        return E_POINTER;
    }
    *ppPropStore = nullptr;
    // Only the device's own store exists here; a service's store would be another key.
    if (pcwszServiceName != nullptr || !store) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    CopyOut(store, ppPropStore);
    if (pDisposition != nullptr) {
        *pDisposition = OpenedExistingStore;
    }
    return S_OK;
}

void STDMETHODCALLTYPE Device::GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue)
{
    if (ppWdfIoQueue == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    *ppWdfIoQueue = nullptr;
    CopyOut(defaultQueue_, ppWdfIoQueue);
}

STDMETHODIMP Device::CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                                   BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue)
{
    if (DispatchType < WdfIoQueueDispatchSequential || DispatchType > WdfIoQueueDispatchManual) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A device has at most one default queue; a second is refused and the first stays.
    if (bDefaultQueue && defaultQueue_) {
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    CComPtr<Queue> queue;
    // Attach takes over the reference the new object starts with, without adding one.
    queue.Attach(new Queue(VerifierRecord(), pCallbackInterface, DispatchType));
    if (bDefaultQueue) {
        // The device keeps a reference to its default queue only. Another queue belongs to the
        // caller alone, and goes away on return if no `ppIoQueue` was given.
        defaultQueue_ = queue;
    }
    if (ppIoQueue != nullptr) {
        *ppIoQueue = queue.Detach();
    }
    return S_OK;
}

void Device::Delete()
{
    CComPtr<Queue> queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The queue is moved out under the lock and its callback released after it, because
        // releasing a driver's object may run code that calls back into this device. The device
        // object itself lives on while others hold references.
        queue = defaultQueue_;
        defaultQueue_.Release();
    }
    if (queue) {
        queue->callback.Release();
    }
    callback.Release();
}

CComPtr<Queue> Device::DefaultQueue()
{
    std::lock_guard<std::mutex> guard(lock_);
    return defaultQueue_;
}

STDMETHODIMP DeviceInit::RetrieveDeviceInstanceId(PWSTR Buffer, DWORD* pdwBufferLength)
{
    if (pdwBufferLength == nullptr) {
        return E_POINTER;
    }
    // The length counts characters, including the terminating null: an id of 3 characters needs 4.
    const DWORD needed = static_cast<DWORD>(instanceId_.size() + 1);
    if (Buffer == nullptr || *pdwBufferLength < needed) {
        *pdwBufferLength = needed;
        // The needed length has been stored by now, so a caller can ask with a null buffer,
        // allocate and call again.
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(Buffer, instanceId_.c_str(), needed * sizeof(wchar_t));
    *pdwBufferLength = needed;
    return S_OK;
}

STDMETHODIMP Driver::CreateDevice(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                                  IWDFDevice** ppDevice)
{
    // Null both for a null pointer and for an object that is not one of this framework's own.
    DeviceInit* init = ImplementationOf<DeviceInit>(pDeviceInit);
    if (init == nullptr || pCallbackInterface == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // `created_` stays set until TakeCreatedDevice empties it, so the host must take one device
    // before the next can be created.
    if (created_) {
        Verify().Fault("a second device created for one device initialisation");
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    created_.Attach(new Device(VerifierRecord(), pCallbackInterface, store_, sink_));
    // A snapshot: settings changed on the initialiser after this call do not reach the device.
    createdSettings = init->settings;
    if (ppDevice != nullptr) {
        CopyOut(created_, ppDevice);
    }
    return S_OK;
}

CComPtr<Device> Driver::TakeCreatedDevice()
{
    std::lock_guard<std::mutex> guard(lock_);
    // The driver gives up its reference here; a second call returns null until another device is
    // created.
    CComPtr<Device> device = created_;
    created_.Release();
    return device;
}

} // namespace kelo::umdf
