// The framework's and the sensor class extension's interfaces as the sensor object uses them: the device's
// named property store, and ISensorDriver, through which the class extension calls the sensor. Only the
// members used here are declared; they move to the framework stand-in when it is built.
#pragma once

#include "kelo_portable_device.h"

class IWDFFile;

enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
};

enum WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 0,
    OpenedExistingStore = 1,
};

class IWDFNamedPropertyStore : public IUnknown {
public:
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a name not stored.
    virtual HRESULT STDMETHODCALLTYPE GetNamedValue(LPCWSTR pszName, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(LPCWSTR pszName, const PROPVARIANT* pv) = 0;

protected:
    ~IWDFNamedPropertyStore() = default;
};

class IWDFDevice : public IUnknown {
public:
    // The device's own store when pcwszServiceName is null; ppPropStore receives a counted reference.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                                                  IWDFNamedPropertyStore** ppPropStore,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* pDisposition) = 0;

protected:
    ~IWDFDevice() = default;
};

class ISensorDriver : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** ppSensorObjects) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGetSupportedProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                               IPortableDeviceKeyCollection** ppSupportedProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGetSupportedDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                               IPortableDeviceKeyCollection** ppSupportedDataFields) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGetSupportedEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                           GUID** ppSupportedEvents, ULONG* pulEventCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                      IPortableDeviceKeyCollection* pProperties,
                                                      IPortableDeviceValues** ppPropertyValues) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGetDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                      IPortableDeviceKeyCollection* pDataFields,
                                                      IPortableDeviceValues** ppDataValues) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                      IPortableDeviceValues* pPropertiesToSet,
                                                      IPortableDeviceValues** ppResults) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClientConnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClientDisconnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClientSubscribeToEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClientUnsubscribeFromEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnProcessWpdMessage(IUnknown* pUnkPortableDeviceValuesParams,
                                                          IUnknown* pUnkPortableDeviceValuesResults) = 0;

protected:
    ~ISensorDriver() = default;
};

// In-process only: the class extension stand-in asks for the interface by this id.
inline constexpr IID IID_ISensorDriver = {0x5B5E6D3C, 0x1A0F, 0x4C36, {0x9B, 0x0E, 0x54, 0x1C, 0x2D, 0x8E, 0x77, 0x10}};
KELO_DECLARE_IID(ISensorDriver, IID_ISensorDriver);
