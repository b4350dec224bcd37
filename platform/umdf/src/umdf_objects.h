// The framework objects of the stand-in host and the verifier record they report to. Internal to the
// framework stand-in: the class extension and the host reach an object's implementation through
// IID_KeloUmdfImplementation.
#pragma once

#include "kelo_sensors_class_extension.h"
#include "kelo_umdf_host.h"
#include "kelo_wudf.h"
#include "kelo_com_module.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelo::umdf {

// Answers QueryInterface with the object's implementation pointer (not counted).
inline constexpr IID IID_KeloUmdfImplementation = {
    0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0xFF}};

// Framework verifier faults and the objects alive, shared by every object of one host.
struct Verifier {
    void Fault(const std::string& what);
    std::vector<std::string> Faults() const;

    mutable std::mutex lock;
    std::vector<std::string> faults;
    std::atomic<int> live{0};
};

// Events delivered to the clients of one device, per file id.
struct EventSink {
    void Deliver(uint32_t file, PostedEvent event);
    std::vector<PostedEvent> Wait(uint32_t file, size_t count, std::chrono::milliseconds bound);
    std::vector<PostedEvent> Take(uint32_t file);

    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, std::deque<PostedEvent>> events;
};

// A framework object: counted, reported to the verifier while alive, and reachable as its implementation
// `Self`; a derived interface also answers for its bases (IWDFDevice2 for IWDFDevice and IWDFObject).
template <class Self, class Interface>
class FrameworkObject : public kelo::com::ComObject<Interface> {
public:
    explicit FrameworkObject(std::shared_ptr<Verifier> verifier) : verifier_(std::move(verifier)) { ++verifier_->live; }

    Verifier& Verify() { return *verifier_; }
    const std::shared_ptr<Verifier>& VerifierRecord() const { return verifier_; }

protected:
    ~FrameworkObject() override { --verifier_->live; }
    void* QueryOther(REFIID riid) override
    {
        if (IsEqualIID(riid, IID_KeloUmdfImplementation)) {
            return static_cast<Self*>(this);
        }
        if constexpr (std::is_base_of_v<IWDFDevice, Interface>) {
            if (IsEqualIID(riid, IID_IWDFDevice)) {
                return static_cast<IWDFDevice*>(this);
            }
        }
        if constexpr (std::is_base_of_v<IWDFObject, Interface>) {
            if (IsEqualIID(riid, IID_IWDFObject)) {
                return static_cast<IWDFObject*>(this);
            }
        }
        return nullptr;
    }

private:
    std::shared_ptr<Verifier> verifier_;
};

// The implementation behind an interface pointer of this stand-in, or null for a foreign object.
template <class Self>
Self* ImplementationOf(IUnknown* object)
{
    void* self = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(IID_KeloUmdfImplementation, &self))) {
        return nullptr;
    }
    // The caller's own reference keeps the object alive.
    object->Release();
    return static_cast<Self*>(self);
}

class NamedStore final : public FrameworkObject<NamedStore, IWDFNamedPropertyStore> {
public:
    using FrameworkObject::FrameworkObject;
    STDMETHODIMP GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv) override;
    STDMETHODIMP SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv) override;

private:
    ~NamedStore() override;

    std::mutex lock_;
    std::map<std::wstring, PROPVARIANT> values_;
};

class File final : public FrameworkObject<File, IWDFFile> {
public:
    File(std::shared_ptr<Verifier> verifier, uint32_t fileId) : FrameworkObject(std::move(verifier)), id(fileId) {}
    const uint32_t id;

private:
    ~File() override = default;
};

class Request final : public FrameworkObject<Request, IWDFIoRequest> {
public:
    Request(std::shared_ptr<Verifier> verifier, File* file, ULONG controlCode, const void* input, size_t inputSize,
            size_t outputSize);

    void STDMETHODCALLTYPE CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information) override;
    void STDMETHODCALLTYPE Complete(HRESULT CompletionStatus) override { CompleteWithInformation(CompletionStatus, 0); }
    void STDMETHODCALLTYPE GetFileObject(IWDFFile** ppFileObject) override;

    // Until the request is completed or `bound` of real time passes; true when completed.
    bool WaitCompleted(std::chrono::milliseconds bound);
    RequestResult Result();

    // Set by the class extension before it completes the request.
    void SetValues(IPortableDeviceValues* values);

    const ULONG controlCode;
    const std::vector<uint8_t> input;
    const size_t outputSize;
    CComPtr<File> file;

private:
    ~Request() override = default;

    std::mutex lock_;
    std::condition_variable completedChanged_;
    bool completed_ = false;
    RequestResult result_;
};

class Queue final : public FrameworkObject<Queue, IWDFIoQueue> {
public:
    Queue(std::shared_ptr<Verifier> verifier, IUnknown* queueCallback, WDF_IO_QUEUE_DISPATCH_TYPE dispatch)
        : FrameworkObject(std::move(verifier)), callback(queueCallback), dispatchType(dispatch)
    {
    }
    CComPtr<IUnknown> callback;
    const WDF_IO_QUEUE_DISPATCH_TYPE dispatchType;

private:
    ~Queue() override = default;
};

class Device final : public FrameworkObject<Device, IWDFDevice2> {
public:
    Device(std::shared_ptr<Verifier> verifier, IUnknown* deviceCallback, NamedStore* store, EventSink* sink);

    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName, WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                             IWDFNamedPropertyStore** ppPropStore,
                                             WDF_PROPERTY_STORE_DISPOSITION* pDisposition) override;
    void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) override;
    STDMETHODIMP CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType,
                               BOOL bPowerManaged, BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) override;
    POWER_ACTION STDMETHODCALLTYPE GetSystemPowerAction() override { return powerAction.load(); }

    // The framework lets go of the device: its queue and its callback object.
    void Delete();
    CComPtr<Queue> DefaultQueue();

    CComPtr<IUnknown> callback;
    CComPtr<NamedStore> store;
    EventSink* const sink;
    std::atomic<POWER_ACTION> powerAction{PowerActionNone};
    // The class extension bound to this device, if any (not counted; it unbinds itself).
    std::atomic<void*> classExtension{nullptr};

private:
    ~Device() override = default;

    std::mutex lock_;
    CComPtr<Queue> defaultQueue_;
};

class DeviceInit final : public FrameworkObject<DeviceInit, IWDFDeviceInitialize> {
public:
    DeviceInit(std::shared_ptr<Verifier> verifier, std::wstring instanceId)
        : FrameworkObject(std::move(verifier)), instanceId_(std::move(instanceId))
    {
    }
    STDMETHODIMP RetrieveDeviceInstanceId(PWSTR Buffer, DWORD* pdwBufferLength) override;
    void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT LockType) override { settings.lockingConstraint = LockType; }
    void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL fTrue) override { settings.powerPolicyOwner = fTrue != FALSE; }
    void STDMETHODCALLTYPE AutoForwardCreateCleanupClose(WDF_TRI_STATE State) override
    {
        settings.autoForwardCreateCleanupClose = State;
    }

    DeviceSettings settings;

private:
    ~DeviceInit() override = default;

    const std::wstring instanceId_;
};

class Driver final : public FrameworkObject<Driver, IWDFDriver> {
public:
    Driver(std::shared_ptr<Verifier> verifier, NamedStore* store, EventSink* sink)
        : FrameworkObject(std::move(verifier)), store_(store), sink_(sink)
    {
    }
    STDMETHODIMP CreateDevice(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                              IWDFDevice** ppDevice) override;

    // The device created by the last CreateDevice, taken by the host.
    CComPtr<Device> TakeCreatedDevice();
    DeviceSettings createdSettings;

private:
    ~Driver() override = default;

    NamedStore* const store_;
    EventSink* const sink_;
    std::mutex lock_;
    CComPtr<Device> created_;
};

// Registers the class extension with the COM stand-in; the host does it when it is created.
void RegisterSensorClassExtension();

} // namespace kelo::umdf
