// The user-mode driver framework (version 1.9) as a driver sees it: the framework objects it is handed
// (driver, device initialisation, device, queue, request, file, named property store) and the callback
// interfaces it implements. Only the members the drivers use are declared.
#pragma once

#include "kelo_com.h"
#include "kelo_propvariant.h"

#include <cstddef>

typedef size_t SIZE_T;
typedef wchar_t* PWSTR;

// Win32 errors the framework reports, beyond those of the Win32 and COM stand-ins.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_INVALID_DEVICE_STATE = 5023;

enum WDF_CALLBACK_CONSTRAINT {
    WdfCallbackConstraintInvalid = 0,
    None = 1,
    WdfDeviceLevel = 2,
};

enum WDF_TRI_STATE {
    WdfFalse = 0,
    WdfTrue = 1,
    WdfUseDefault = 2,
};

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

enum WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
};

// The system power action behind a device power change.
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
};

enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
};

enum WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 0,
    OpenedExistingStore = 1,
};

// The framework version record a driver library exports as Microsoft_WDF_UMDF_Version.
struct UMDF_VERSION_DATA {
    ULONG MajorNumber;
    ULONG MinorNumber;
};

// Interface ids. Host and driver share one process here, so the ids only have to be the same for both.
inline constexpr IID IID_IWDFObject = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x01}};
inline constexpr IID IID_IWDFDriver = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x02}};
inline constexpr IID IID_IWDFDeviceInitialize = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x03}};
inline constexpr IID IID_IWDFDevice = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x04}};
inline constexpr IID IID_IWDFDevice2 = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x05}};
inline constexpr IID IID_IWDFIoQueue = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x06}};
inline constexpr IID IID_IWDFIoRequest = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x07}};
inline constexpr IID IID_IWDFFile = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x08}};
inline constexpr IID IID_IWDFNamedPropertyStore = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x09}};
inline constexpr IID IID_IDriverEntry = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x10}};
inline constexpr IID IID_IPnpCallbackHardware = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x11}};
inline constexpr IID IID_IPnpCallback = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x12}};
inline constexpr IID IID_IFileCallbackCleanup = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x13}};
inline constexpr IID IID_IQueueCallbackDeviceIoControl = {0x4B5D1F01, 0x0C2A, 0x4E11, {0x9A, 0x10, 0x6E, 0x2B, 0x31, 0x00, 0x00, 0x14}};

class IWDFObject : public IUnknown {
protected:
    ~IWDFObject() = default;
};
KELO_DECLARE_IID(IWDFObject, IID_IWDFObject);

class IWDFFile : public IWDFObject {
protected:
    ~IWDFFile() = default;
};
KELO_DECLARE_IID(IWDFFile, IID_IWDFFile);

class IWDFNamedPropertyStore : public IUnknown {
public:
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a name not stored.
    virtual HRESULT STDMETHODCALLTYPE GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv) = 0;

protected:
    ~IWDFNamedPropertyStore() = default;
};
KELO_DECLARE_IID(IWDFNamedPropertyStore, IID_IWDFNamedPropertyStore);

class IWDFIoRequest : public IWDFObject {
public:
    // Exactly once per request; a second completion is a framework verifier error.
    virtual void STDMETHODCALLTYPE CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information) = 0;
    virtual void STDMETHODCALLTYPE Complete(HRESULT CompletionStatus) = 0;
    // The file the request came on; a counted reference.
    virtual void STDMETHODCALLTYPE GetFileObject(IWDFFile** ppFileObject) = 0;

protected:
    ~IWDFIoRequest() = default;
};
KELO_DECLARE_IID(IWDFIoRequest, IID_IWDFIoRequest);

class IWDFIoQueue : public IWDFObject {
protected:
    ~IWDFIoQueue() = default;
};
KELO_DECLARE_IID(IWDFIoQueue, IID_IWDFIoQueue);

class IWDFDevice : public IWDFObject {
public:
    // The device's own store when pcwszServiceName is null; ppPropStore receives a counted reference.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                                                  IWDFNamedPropertyStore** ppPropStore,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* pDisposition) = 0;
    // A counted reference to the default queue, or null when the device has none yet.
    virtual void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                                                    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                                                    BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) = 0;

protected:
    ~IWDFDevice() = default;
};
KELO_DECLARE_IID(IWDFDevice, IID_IWDFDevice);

class IWDFDevice2 : public IWDFDevice {
public:
    // The system power action behind the power change in progress; PowerActionNone outside one.
    virtual POWER_ACTION STDMETHODCALLTYPE GetSystemPowerAction() = 0;

protected:
    ~IWDFDevice2() = default;
};
KELO_DECLARE_IID(IWDFDevice2, IID_IWDFDevice2);

class IWDFDeviceInitialize : public IUnknown {
public:
    // *pdwBufferLength is in characters, terminator included: the buffer's size on entry, the characters
    // needed on ERROR_INSUFFICIENT_BUFFER, the characters written on success.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR Buffer, DWORD* pdwBufferLength) = 0;
    virtual void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT LockType) = 0;
    virtual void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL fTrue) = 0;
    virtual void STDMETHODCALLTYPE AutoForwardCreateCleanupClose(WDF_TRI_STATE State) = 0;

protected:
    ~IWDFDeviceInitialize() = default;
};
KELO_DECLARE_IID(IWDFDeviceInitialize, IID_IWDFDeviceInitialize);

class IWDFDriver : public IWDFObject {
public:
    // The framework keeps the device; *ppDevice is a counted reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                                                   IWDFDevice** ppDevice) = 0;

protected:
    ~IWDFDriver() = default;
};
KELO_DECLARE_IID(IWDFDriver, IID_IWDFDriver);

// Callbacks a driver implements.
class IDriverEntry : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* pWdfDriver) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* pWdfDriver, IWDFDeviceInitialize* pWdfDeviceInit) = 0;
    virtual void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* pWdfDriver) = 0;

protected:
    ~IDriverEntry() = default;
};
KELO_DECLARE_IID(IDriverEntry, IID_IDriverEntry);

class IPnpCallbackHardware : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnPrepareHardware(IWDFDevice* pWdfDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnReleaseHardware(IWDFDevice* pWdfDevice) = 0;

protected:
    ~IPnpCallbackHardware() = default;
};
KELO_DECLARE_IID(IPnpCallbackHardware, IID_IPnpCallbackHardware);

class IPnpCallback : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) = 0;
    virtual void STDMETHODCALLTYPE OnSurpriseRemoval(IWDFDevice* pWdfDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnQueryRemove(IWDFDevice* pWdfDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnQueryStop(IWDFDevice* pWdfDevice) = 0;

protected:
    ~IPnpCallback() = default;
};
KELO_DECLARE_IID(IPnpCallback, IID_IPnpCallback);

class IFileCallbackCleanup : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* pWdfFileObject) = 0;

protected:
    ~IFileCallbackCleanup() = default;
};
KELO_DECLARE_IID(IFileCallbackCleanup, IID_IFileCallbackCleanup);

class IQueueCallbackDeviceIoControl : public IUnknown {
public:
    // The callback owns the request: it completes it, now or later, exactly once.
    virtual void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* pWdfQueue, IWDFIoRequest* pWdfRequest,
                                                     ULONG ControlCode, SIZE_T InputBufferSizeInBytes,
                                                     SIZE_T OutputBufferSizeInBytes) = 0;

protected:
    ~IQueueCallbackDeviceIoControl() = default;
};
KELO_DECLARE_IID(IQueueCallbackDeviceIoControl, IID_IQueueCallbackDeviceIoControl);
