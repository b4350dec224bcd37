// The sensor class extension: the platform's in-process object that serves a sensor driver's portable-device
// message requests, calling the driver back through ISensorDriver, and delivers its events to subscribed
// clients.
#pragma once

#include "kelo_portable_device.h"
#include "kelo_sensors.h"
#include "kelo_wudf.h"

// Control codes of the portable-device message requests a sensor driver hands to the class extension.
constexpr ULONG IOCTL_WPD_MESSAGE_READWRITE_ACCESS = 0x40C108;
constexpr ULONG IOCTL_WPD_MESSAGE_READ_ACCESS = 0x404108;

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
// In-process ids: the class extension asks for the driver's interface, the driver creates the extension.
inline constexpr IID IID_ISensorDriver = {0x5B5E6D3C, 0x1A0F, 0x4C36, {0x9B, 0x0E, 0x54, 0x1C, 0x2D, 0x8E, 0x77, 0x10}};
KELO_DECLARE_IID(ISensorDriver, IID_ISensorDriver);

class ISensorClassExtension : public IUnknown {
public:
    // Binds the extension to the framework device and the driver's ISensorDriver; once until Uninitialize.
    virtual HRESULT STDMETHODCALLTYPE Initialize(IUnknown* pWdfDeviceUnknown, IUnknown* pSensorDriverUnknown) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    // Serves and completes the request; the result is the request's completion status.
    virtual HRESULT STDMETHODCALLTYPE ProcessIoControl(IWDFIoRequest* pRequest) = 0;
    // Each value set of the collection goes to every client subscribed to the sensor.
    virtual HRESULT STDMETHODCALLTYPE PostEvent(LPWSTR pwszSensorID, IPortableDeviceValuesCollection* pEventCollection) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostStateChange(LPWSTR pwszSensorID, SensorState state) = 0;
    // The client of this file is unsubscribed and disconnected.
    virtual HRESULT STDMETHODCALLTYPE CleanupFile(IWDFFile* pWdfFile) = 0;

protected:
    ~ISensorClassExtension() = default;
};
inline constexpr IID IID_ISensorClassExtension = {0x5B5E6D3C, 0x1A0F, 0x4C36, {0x9B, 0x0E, 0x54, 0x1C, 0x2D, 0x8E, 0x77, 0x11}};
KELO_DECLARE_IID(ISensorClassExtension, IID_ISensorClassExtension);
inline constexpr CLSID CLSID_SensorClassExtension = {0x5B5E6D3C, 0x1A0F, 0x4C36, {0x9B, 0x0E, 0x54, 0x1C, 0x2D, 0x8E, 0x77, 0x12}};
