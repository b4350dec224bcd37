// The location sensor object: answers the sensor class extension (ISensorDriver), keeps the sensor's
// properties and data fields in portable-device value stores, turns parsed NMEA values into data fields
// and runs the sensor state machine that wakes the device's event thread.
#pragma once

#include "geobridge_binding.h"
#include "nmea_parser.h"

#include "kelo_sensors.h"
#include "kelo_sensors_class_extension.h"
#include "kelo_win32_types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Sensor id of the one location sensor, and the device property-store value holding its persistent id.
inline constexpr wchar_t kLocationSensorId[] = L"KeloLocation";
inline constexpr wchar_t kPersistentIdValueName[] = L"KeloLocation";

class CLocationSensor final : public ISensorDriver {
public:
    static constexpr size_t kSupportedPropertyCount = 11;
    static constexpr size_t kSupportedDataFieldCount = 16;
    static constexpr size_t kMaxUsedPrns = 64;

    // The creator holds the first reference.
    CLocationSensor();
    CLocationSensor(const CLocationSensor&) = delete;
    CLocationSensor& operator=(const CLocationSensor&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ISensorDriver. The sensor id argument is not examined.
    STDMETHODIMP OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** ppSensorObjects) override;
    STDMETHODIMP OnGetSupportedProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                          IPortableDeviceKeyCollection** ppSupportedProperties) override;
    STDMETHODIMP OnGetSupportedDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                          IPortableDeviceKeyCollection** ppSupportedDataFields) override;
    // *ppSupportedEvents is task memory for the caller to free.
    STDMETHODIMP OnGetSupportedEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID, GUID** ppSupportedEvents,
                                      ULONG* pulEventCount) override;
    // Per-key failures are error values in the result, and the call answers S_FALSE.
    STDMETHODIMP OnGetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID, IPortableDeviceKeyCollection* pProperties,
                                 IPortableDeviceValues** ppPropertyValues) override;
    STDMETHODIMP OnGetDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID, IPortableDeviceKeyCollection* pDataFields,
                                 IPortableDeviceValues** ppDataValues) override;
    // Every property is read-only: each key is answered with ERROR_NOT_FOUND.
    STDMETHODIMP OnSetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID, IPortableDeviceValues* pPropertiesToSet,
                                 IPortableDeviceValues** ppResults) override;
    // The first client starts the position bridge, the last one stops it.
    STDMETHODIMP OnClientConnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientDisconnect(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientSubscribeToEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnClientUnsubscribeFromEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID) override;
    STDMETHODIMP OnProcessWpdMessage(IUnknown* pUnkPortableDeviceValuesParams,
                                     IUnknown* pUnkPortableDeviceValuesResults) override;

    // Once per device: loads the bridge library, creates and fills the stores, and sets the persistent id.
    HRESULT Initialize(LPCWSTR deviceInstanceId, IWDFDevice* device);
    // The device callback's two auto-reset events; not owned here.
    void SetEventHandles(HANDLE dataUpdated, HANDLE stateChanged);

    // For the event thread: every data field into `destination`, under the sensor lock.
    HRESULT CopyDataValues(IPortableDeviceValues* destination);
    ULONG GetState();
    // Set the events only while a client is subscribed and the handles are set.
    void SignalDataUpdated();
    void SetStateAndSignal(ULONG state);

    // Each takes the sensor lock; E_UNEXPECTED without the store.
    HRESULT GetPropertyValue(REFPROPERTYKEY key, PROPVARIANT* value);
    HRESULT SetPropertyValue(REFPROPERTYKEY key, const PROPVARIANT* value);
    HRESULT GetDataValue(REFPROPERTYKEY key, PROPVARIANT* value);
    HRESULT SetDataValue(REFPROPERTYKEY key, const PROPVARIANT* value);
    // Counted references to the internal key collections.
    HRESULT CopySupportedPropertyKeys(IPortableDeviceKeyCollection** keys);
    HRESULT CopySupportedDataFieldKeys(IPortableDeviceKeyCollection** keys);
    static HRESULT CopyKeyCollection(IPortableDeviceKeyCollection* source, IPortableDeviceKeyCollection* destination);

    // The bridge callback: hands the text to the process's sensor, if there is one.
    static void OnNmeaText(const char* text);
    // The process-wide sensor the bridge callback reaches; set and cleared by the device callback, which
    // stops the bridge before clearing it.
    static void SetProcessSensor(CLocationSensor* sensor);
    static CLocationSensor* ProcessSensor();
    // Parses one piece of bridge text and applies each completed sentence in order.
    void ProcessNmeaText(const char* text);

    // Device matching and bridge binding.
    HRESULT ResolveAdapterPath();
    std::wstring FindNetworkAdapterPath(const std::wstring& hardwarePart, const std::wstring& instancePart);
    void ResolveComPortName();
    std::wstring FindComPortFriendlyName(const std::wstring& hardwarePart, const std::wstring& instancePart);

    // The position source around sleep and hibernation, and its stop at query-remove, query-stop and
    // surprise removal; called by the device callback without the sensor lock.
    void SuspendLocationSource();
    void ResumeLocationSource();
    void StopLocationSource();
    // Teardown: stops the bridge when a start is outstanding, before the sensor lets go of it.
    void StopOutstandingBridge();

private:
    ~CLocationSensor();

    HRESULT CreateStores();
    HRESULT PopulateStoresLocked();
    HRESULT RegisterSupportedKeysLocked();
    HRESULT SetStaticPropertiesLocked();
    HRESULT LoadPersistentUniqueId(IWDFDevice* device);
    void ReleaseStores();
    HRESULT StoreGet(const CComPtr<IPortableDeviceValues>& store, REFPROPERTYKEY key, PROPVARIANT* value);
    HRESULT StoreSet(const CComPtr<IPortableDeviceValues>& store, REFPROPERTYKEY key, const PROPVARIANT* value);
    HRESULT FillRequestedValues(bool properties, IPortableDeviceKeyCollection* keys, IPortableDeviceValues* result);
    HRESULT AnswerRequestedValues(bool properties, IPortableDeviceKeyCollection* keys, IPortableDeviceValues** values);
    HRESULT AnswerSupportedKeys(HRESULT (CLocationSensor::*copySource)(IPortableDeviceKeyCollection**),
                                IPortableDeviceKeyCollection** keys);

    void ApplySentence(int32_t kind);
    void ApplyGga();
    void ApplyVtg();
    void ApplyRmc();
    void ApplyGll();
    void ApplyGsa();
    void ApplyPhxfi();
    void UpdateFromGga(double latitude, double longitude, double altitude, int32_t fixQuality, int32_t satellitesUsed,
                       double utcTime, double hdop, double geoidSeparation);
    void UpdateFromVtg(double trueCourse, double speed, double magneticCourse);
    void UpdateFromRmc(double latitude, double longitude, double trueCourse, double speed, double utcTime,
                       double magneticVariation);
    void UpdateFromGll(double latitude, double longitude, double utcTime);
    void UpdateFromGsa(double hdop, int32_t fixType, double pdop, double vdop, const std::vector<double>& usedPrns);
    void UpdateFromPhxfi(double latitude, double longitude, double altitude, double utcTime, double errorRadius);
    bool PositionChanged(double latitude, double longitude, double errorRadius);
    void RememberPosition(double latitude, double longitude, double errorRadius);
    void WriteDouble(REFPROPERTYKEY key, double value);
    void WriteFloat(REFPROPERTYKEY key, double value);
    void WriteInt(REFPROPERTYKEY key, int32_t value);
    void WriteTimestamp(double utcTime);
    // The state property and the state together, with the state-changed signal.
    void EnterState(ULONG state);
    // The receiver has no fix: a READY sensor falls back to INITIALIZING and forgets the fix it reported.
    void EndCurrentFix();
    // A stop with clients counted: READY becomes `idleState`.
    void StopSourceForClients(ULONG idleState, const char* why);

    kelo::com::RefCount refs_;
    ULONG clientCount_ = 0;
    std::wstring adapterInterfacePath_;
    std::wstring portFriendlyName_;
    CGeoBridgeBinding binding_;
    CNmeaParser parser_;
    CComPtr<IPortableDeviceKeyCollection> supportedPropertyKeys_;
    CComPtr<IPortableDeviceKeyCollection> supportedDataFieldKeys_;
    CComPtr<IPortableDeviceValues> propertyValues_;
    CComPtr<IPortableDeviceValues> dataFieldValues_;
    std::mutex sensorLock_;
    ULONG subscriberCount_ = 0;
    HANDLE dataUpdatedEvent_ = nullptr;
    HANDLE stateChangedEvent_ = nullptr;
    ULONG state_ = SENSOR_STATE_NO_DATA;
    double lastLatitude_ = DBL_MAX;
    double lastLongitude_ = DBL_MAX;
    double lastErrorRadius_ = DBL_MAX;
    std::wstring deviceInstanceId_;
    std::mutex sourceLock_;

    static std::atomic<CLocationSensor*> processSensor_;
};
