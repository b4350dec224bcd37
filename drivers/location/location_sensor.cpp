// The location sensor's COM face: its stores and their creation, the ISensorDriver requests, client counts
// and the persistent id.
#include "location_sensor.h"

#include "location_trace.h"

#include "kelo_win32_sync.h"

#include <cwctype>

namespace {

constexpr wchar_t kDefaultFriendlyName[] = L"Halverin Kelo HS-USB NMEA";
constexpr wchar_t kManufacturer[] = L"Halverin Incorporated";
constexpr wchar_t kModel[] = L"88";
constexpr ULONG kMinReportIntervalMs = 100;

// In the order of registration and of every key list handed out.
const PROPERTYKEY kSupportedProperties[CLocationSensor::kSupportedPropertyCount] = {
    SENSOR_PROPERTY_FRIENDLY_NAME,      SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY,
    SENSOR_PROPERTY_MANUFACTURER,       SENSOR_PROPERTY_SERIAL_NUMBER,
    SENSOR_PROPERTY_MIN_REPORT_INTERVAL, SENSOR_PROPERTY_MODEL,
    SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, SENSOR_PROPERTY_STATE,
    SENSOR_PROPERTY_TYPE,               WPD_FUNCTIONAL_OBJECT_CATEGORY,
    WPD_OBJECT_ID,
};

// The array size comes from the class constant, so the two must change together: too many entries
// do not compile, too few leave zeroed keys at the end that would be registered as well.
const PROPERTYKEY kSupportedDataFields[CLocationSensor::kSupportedDataFieldCount] = {
    SENSOR_DATA_TYPE_TIMESTAMP,
    SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS,
    SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS,
    SENSOR_DATA_TYPE_ERROR_RADIUS_METERS,
    SENSOR_DATA_TYPE_FIX_QUALITY,
    SENSOR_DATA_TYPE_FIX_TYPE,
    SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION,
    SENSOR_DATA_TYPE_LATITUDE_DEGREES,
    SENSOR_DATA_TYPE_LONGITUDE_DEGREES,
    SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES,
    SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION,
    SENSOR_DATA_TYPE_SATELLITES_USED_COUNT,
    SENSOR_DATA_TYPE_SATELLITES_USED_PRNS,
    SENSOR_DATA_TYPE_SPEED_KNOTS,
    SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES,
    SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION,
};

PROPVARIANT UnsignedValue(ULONG value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}

// Borrowed pointers: the store copies them and the variant is never cleared.
PROPVARIANT StringValue(LPCWSTR text)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    v.pwszVal = const_cast<LPWSTR>(text);
    return v;
}

// Borrows the address of the GUID, so the GUID must outlive the variant, and PropVariantClear must
// not be called on it: that would free memory that was not allocated for it.
PROPVARIANT GuidValue(const GUID& guid)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_CLSID;
    v.puuid = const_cast<GUID*>(&guid);
    return v;
}

// Stops at the first failure and may leave the store and the list partly filled; CreateStores then
// drops both.
template <size_t N>
HRESULT RegisterKeys(const PROPERTYKEY (&keys)[N], IPortableDeviceValues* store, IPortableDeviceKeyCollection* listed)
{
    PROPVARIANT empty;
    PropVariantInit(&empty);
    for (const auto& key : keys) {
        // The store entry comes before the list entry, so a key that is listed has a value to look
        // up.
        HRESULT hr = store->SetValue(key, &empty);
        if (SUCCEEDED(hr)) {
            hr = listed->Add(key);
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

template <class Interface>
HRESULT CreateInProcess(REFCLSID clsid, Interface** object)
{
    // IID_PPV_ARGS takes the interface id from the pointer type, so the requested interface and
    // the variable cannot disagree.
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object));
}

} // namespace

// A plain pointer without a reference: it does not keep the sensor alive, so it has to be reset
// before that sensor goes away. Being atomic, it can be read without sensorLock_.
std::atomic<CLocationSensor*> CLocationSensor::processSensor_{nullptr};

CLocationSensor::CLocationSensor() = default;
CLocationSensor::~CLocationSensor() = default;

// IUnknown and ISensorDriver get the same pointer, which keeps the object's COM identity the same
// for both. For other ids the output is set to null.
STDMETHODIMP CLocationSensor::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISensorDriver)) {
        *ppv = static_cast<ISensorDriver*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CLocationSensor::AddRef() { return refs_.Add(); }

STDMETHODIMP_(ULONG) CLocationSensor::Release()
{
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = refs_.Drop();
    if (left == 0) {
        delete this;
    }
    return left;
}

void CLocationSensor::SetProcessSensor(CLocationSensor* sensor) { processSensor_.store(sensor); }

CLocationSensor* CLocationSensor::ProcessSensor() { return processSensor_.load(); }

// The steps depend on each other: the instance id must be stored before CreateStores, which
// publishes it as the serial number, and the stores must exist before LoadPersistentUniqueId
// writes the id into them.
HRESULT CLocationSensor::Initialize(LPCWSTR deviceInstanceId, IWDFDevice* device)
{
    if (deviceInstanceId == nullptr || deviceInstanceId[0] == L'\0' || device == nullptr) {
        return E_UNEXPECTED;
    }
    if (!binding_.Load()) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge library not bound");
        return E_UNEXPECTED;
    }
    std::wstring lowered(deviceInstanceId);
    for (auto& c : lowered) {
        // Lowers the case one character at a time, so USB\AB12 is published as usb\ab12.
        c = static_cast<wchar_t>(std::towlower(c));
    }
    {
        // The guard ends with this block because CreateStores locks the same mutex, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> guard(sensorLock_);
        deviceInstanceId_ = lowered;
    }
    HRESULT hr = CreateStores();
    if (SUCCEEDED(hr)) {
        hr = LoadPersistentUniqueId(device);
        if (FAILED(hr)) {
            // Without this, a second Initialize would be refused, since CreateStores returns
            // E_UNEXPECTED as soon as one store exists.
            ReleaseStores();
        }
    }
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "sensor: initialisation failed 0x%08X", static_cast<unsigned>(hr));
    }
    return hr;
}

// Passing null turns the signal off. Since the signalling methods call SetEvent under the same
// lock, the previous handles are no longer in use by them once this returns.
void CLocationSensor::SetEventHandles(HANDLE dataUpdated, HANDLE stateChanged)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    dataUpdatedEvent_ = dataUpdated;
    stateChangedEvent_ = stateChanged;
}

// All or nothing: either the four stores exist and are filled, or the four pointers are null
// again. The lock is held throughout, so other methods do not see a half-built set.
HRESULT CLocationSensor::CreateStores()
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    if (supportedPropertyKeys_ || propertyValues_ || supportedDataFieldKeys_ || dataFieldValues_) {
        return E_UNEXPECTED;
    }
    HRESULT hr = CreateInProcess(CLSID_PortableDeviceKeyCollection, &supportedPropertyKeys_);
    if (SUCCEEDED(hr)) {
        hr = CreateInProcess(CLSID_PortableDeviceValues, &propertyValues_);
    }
    if (SUCCEEDED(hr)) {
        hr = CreateInProcess(CLSID_PortableDeviceKeyCollection, &supportedDataFieldKeys_);
    }
    if (SUCCEEDED(hr)) {
        hr = CreateInProcess(CLSID_PortableDeviceValues, &dataFieldValues_);
    }
    if (SUCCEEDED(hr)) {
        hr = PopulateStoresLocked();
    }
    if (FAILED(hr)) {
        supportedPropertyKeys_.Release();
        propertyValues_.Release();
        supportedDataFieldKeys_.Release();
        dataFieldValues_.Release();
    }
    return hr;
}

// Drops the sensor's own references; a collection already handed out by CopyTo lives on until its
// holder releases it. Afterwards the store accessors answer E_UNEXPECTED.
void CLocationSensor::ReleaseStores()
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    supportedPropertyKeys_.Release();
    propertyValues_.Release();
    supportedDataFieldKeys_.Release();
    dataFieldValues_.Release();
}

// The caller holds sensorLock_. Registration goes first because it writes VT_EMPTY to each key and
// would wipe the static values if it ran second.
HRESULT CLocationSensor::PopulateStoresLocked()
{
    HRESULT hr = RegisterSupportedKeysLocked();
    if (SUCCEEDED(hr)) {
        hr = SetStaticPropertiesLocked();
    }
    return hr;
}

// Every supported key starts as VT_EMPTY in its store and is listed in its collection.
HRESULT CLocationSensor::RegisterSupportedKeysLocked()
{
    HRESULT hr = RegisterKeys(kSupportedProperties, propertyValues_, supportedPropertyKeys_);
    if (SUCCEEDED(hr)) {
        hr = RegisterKeys(kSupportedDataFields, dataFieldValues_, supportedDataFieldKeys_);
    }
    return hr;
}

// The individual writes' results do not matter: a property that could not be written stays VT_EMPTY.
HRESULT CLocationSensor::SetStaticPropertiesLocked()
{
    if (!propertyValues_) {
        return E_UNEXPECTED;
    }
    // The entries borrow their strings and GUIDs, among them the buffer of deviceInstanceId_. That
    // is valid here because the caller's lock keeps the string unchanged until the loop is done.
    const struct {
        const PROPERTYKEY& key;
        PROPVARIANT value;
    } values[] = {
        {SENSOR_PROPERTY_FRIENDLY_NAME, StringValue(kDefaultFriendlyName)},
        {SENSOR_PROPERTY_SERIAL_NUMBER, StringValue(deviceInstanceId_.c_str())},
        {SENSOR_PROPERTY_MANUFACTURER, StringValue(kManufacturer)},
        {SENSOR_PROPERTY_MODEL, StringValue(kModel)},
        {WPD_OBJECT_ID, StringValue(kLocationSensorId)},
        {SENSOR_PROPERTY_TYPE, GuidValue(SENSOR_TYPE_LOCATION_GPS)},
        {WPD_FUNCTIONAL_OBJECT_CATEGORY, GuidValue(SENSOR_CATEGORY_LOCATION)},
        {SENSOR_PROPERTY_STATE, UnsignedValue(SENSOR_STATE_NO_DATA)},
        {SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, UnsignedValue(0)},
        {SENSOR_PROPERTY_MIN_REPORT_INTERVAL, UnsignedValue(kMinReportIntervalMs)},
    };
    for (const auto& entry : values) {
        propertyValues_->SetValue(entry.key, &entry.value);
    }
    // Keeps the member that GetState reads in step with the state just put into the property
    // store.
    state_ = SENSOR_STATE_NO_DATA;
    return S_OK;
}

// The id survives restarts in the device's property store; a stored value that is not a GUID text is
// replaced by a new id rather than disabling the sensor for good.
HRESULT CLocationSensor::LoadPersistentUniqueId(IWDFDevice* device)
{
    CComPtr<IWDFNamedPropertyStore> store;
    // The flag creates the property store on first use, so a new device takes the path below that
    // makes an id rather than failing here.
    HRESULT hr = device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing, &store, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    GUID id = GUID_NULL;
    bool known = false;
    PROPVARIANT stored;
    PropVariantInit(&stored);
    if (SUCCEEDED(store->GetNamedValue(kPersistentIdValueName, &stored))) {
        // The type is tested before the pointer is used, since pwszVal is meaningful only for
        // VT_LPWSTR. A name that is not stored does not get here and leads to a new id without an
        // error trace.
        known = stored.vt == VT_LPWSTR && stored.pwszVal != nullptr && SUCCEEDED(CLSIDFromString(stored.pwszVal, &id));
        if (!known) {
            LocationTrace(LocationTraceLevel::Error, "sensor: stored persistent id unreadable, replaced");
        }
    }
    // Frees the stored string; id already holds the parsed value and does not depend on it.
    PropVariantClear(&stored);
    if (!known) {
        hr = CoCreateGuid(&id);
        if (FAILED(hr)) {
            return hr;
        }
        PROPVARIANT text;
        PropVariantInit(&text);
        // The string is allocated by COM and owned by this variant. The type is set only after
        // success, so that PropVariantClear below frees the string.
        hr = StringFromCLSID(id, &text.pwszVal);
        if (FAILED(hr)) {
            return hr;
        }
        text.vt = VT_LPWSTR;
        hr = store->SetNamedValue(kPersistentIdValueName, &text);
        PropVariantClear(&text);
        // Traced but not fatal: hr is replaced by the final return, so the sensor works with this
        // id for now, and the next start makes another if still none is stored.
        if (FAILED(hr)) {
            LocationTrace(LocationTraceLevel::Error, "sensor: persistent id not stored 0x%08X", static_cast<unsigned>(hr));
        }
    }
    // Borrows the local id, which outlives the call below; hence no PropVariantClear here.
    const PROPVARIANT value = GuidValue(id);
    return SetPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, &value);
}

// Takes the smart pointer member by reference rather than a raw pointer, so the null test happens
// under the lock and cannot race with ReleaseStores. Callers must not hold sensorLock_ already.
HRESULT CLocationSensor::StoreGet(const CComPtr<IPortableDeviceValues>& store, REFPROPERTYKEY key, PROPVARIANT* value)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    return store ? store->GetValue(key, value) : E_UNEXPECTED;
}

// Same locking as StoreGet: the member is tested and used within one guard, and E_UNEXPECTED means
// the stores do not exist.
HRESULT CLocationSensor::StoreSet(const CComPtr<IPortableDeviceValues>& store, REFPROPERTYKEY key,
                                  const PROPVARIANT* value)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    return store ? store->SetValue(key, value) : E_UNEXPECTED;
}

HRESULT CLocationSensor::GetPropertyValue(REFPROPERTYKEY key, PROPVARIANT* value)
{
    return StoreGet(propertyValues_, key, value);
}

HRESULT CLocationSensor::SetPropertyValue(REFPROPERTYKEY key, const PROPVARIANT* value)
{
    return StoreSet(propertyValues_, key, value);
}

HRESULT CLocationSensor::GetDataValue(REFPROPERTYKEY key, PROPVARIANT* value)
{
    return StoreGet(dataFieldValues_, key, value);
}

HRESULT CLocationSensor::SetDataValue(REFPROPERTYKEY key, const PROPVARIANT* value)
{
    return StoreSet(dataFieldValues_, key, value);
}

// Hands out a counted reference to the internal collection, not a copy; AnswerSupportedKeys makes
// the copy. Asking for the keys also tries to resolve the adapter path and, while it is still
// empty, the port name.
HRESULT CLocationSensor::CopySupportedPropertyKeys(IPortableDeviceKeyCollection** keys)
{
    // A failure here is only traced: the list of keys is fixed and can be answered without an
    // adapter.
    if (FAILED(ResolveAdapterPath())) {
        LocationTrace(LocationTraceLevel::Information, "sensor: adapter path not resolved");
    }
    bool nameKnown;
    {
        // The name is tested in a scope of its own, so sensorLock_ is not held while
        // ResolveComPortName runs.
        std::lock_guard<std::mutex> guard(sensorLock_);
        nameKnown = !portFriendlyName_.empty();
    }
    if (!nameKnown) {
        ResolveComPortName();
    }
    std::lock_guard<std::mutex> guard(sensorLock_);
    return supportedPropertyKeys_ ? supportedPropertyKeys_.CopyTo(keys) : E_UNEXPECTED;
}

HRESULT CLocationSensor::CopySupportedDataFieldKeys(IPortableDeviceKeyCollection** keys)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    return supportedDataFieldKeys_ ? supportedDataFieldKeys_.CopyTo(keys) : E_UNEXPECTED;
}

// Appends to whatever the destination already holds and stops at the first failure, leaving the
// keys added so far. An empty source succeeds without adding.
HRESULT CLocationSensor::CopyKeyCollection(IPortableDeviceKeyCollection* source, IPortableDeviceKeyCollection* destination)
{
    if (source == nullptr || destination == nullptr) {
        return E_POINTER;
    }
    DWORD count = 0;
    HRESULT hr = source->GetCount(&count);
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        PROPERTYKEY key;
        hr = source->GetAt(i, &key);
        if (SUCCEEDED(hr)) {
            hr = destination->Add(key);
        }
    }
    return hr;
}

// Answers with a collection of one entry: a values object holding the sensor's supported
// properties and their current values. The output is written only when every step has succeeded.
STDMETHODIMP CLocationSensor::OnGetSupportedSensorObjects(IPortableDeviceValuesCollection** ppSensorObjects)
{
    if (ppSensorObjects == nullptr) {
        return E_INVALIDARG;
    }
    CComPtr<IPortableDeviceValuesCollection> objects;
    CComPtr<IPortableDeviceKeyCollection> keys;
    CComPtr<IPortableDeviceValues> values;
    HRESULT hr = CreateInProcess(CLSID_PortableDeviceValuesCollection, &objects);
    if (SUCCEEDED(hr)) {
        // Null is fine for the file and the sensor id, as OnGetSupportedProperties does not look
        // at them.
        hr = OnGetSupportedProperties(nullptr, nullptr, &keys);
    }
    if (SUCCEEDED(hr)) {
        hr = CreateInProcess(CLSID_PortableDeviceValues, &values);
    }
    if (SUCCEEDED(hr)) {
        // S_FALSE, meaning that some property could not be read, passes SUCCEEDED, so the object
        // is still added with an error value for that property.
        hr = FillRequestedValues(true, keys, values);
    }
    if (SUCCEEDED(hr)) {
        hr = objects->Add(values);
    }
    if (SUCCEEDED(hr)) {
        *ppSensorObjects = objects.Detach();
    }
    return hr;
}

// The client file and the sensor id play no part, so each client gets the same list.
STDMETHODIMP CLocationSensor::OnGetSupportedProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                       IPortableDeviceKeyCollection** ppSupportedProperties)
{
    return AnswerSupportedKeys(&CLocationSensor::CopySupportedPropertyKeys, ppSupportedProperties);
}

STDMETHODIMP CLocationSensor::OnGetSupportedDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                       IPortableDeviceKeyCollection** ppSupportedDataFields)
{
    return AnswerSupportedKeys(&CLocationSensor::CopySupportedDataFieldKeys, ppSupportedDataFields);
}

// The caller gets a collection of its own, filled from the internal one that `copySource` hands out.
HRESULT CLocationSensor::AnswerSupportedKeys(HRESULT (CLocationSensor::*copySource)(IPortableDeviceKeyCollection**),
                                             IPortableDeviceKeyCollection** keys)
{
    if (keys == nullptr) {
        return E_INVALIDARG;
    }
    CComPtr<IPortableDeviceKeyCollection> source;
    CComPtr<IPortableDeviceKeyCollection> copy;
    // The source reference is counted, so the copy below can run without sensorLock_ even if
    // ReleaseStores is called meanwhile.
    HRESULT hr = (this->*copySource)(&source);
    if (SUCCEEDED(hr)) {
        hr = CreateInProcess(CLSID_PortableDeviceKeyCollection, &copy);
    }
    if (SUCCEEDED(hr)) {
        hr = CopyKeyCollection(source, copy);
    }
    if (SUCCEEDED(hr)) {
        *keys = copy.Detach();
    }
    return hr;
}

STDMETHODIMP CLocationSensor::OnGetSupportedEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                                   GUID** ppSupportedEvents, ULONG* pulEventCount)
{
    if (ppSupportedEvents == nullptr || pulEventCount == nullptr) {
        return E_INVALIDARG;
    }
    // The array passes to the caller, who frees it with CoTaskMemFree; it therefore must not come
    // from new or point at static data. The size 2 here must match the entries and the count set
    // below.
    auto* events = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    if (events == nullptr) {
        *ppSupportedEvents = nullptr;
        *pulEventCount = 0;
        return E_OUTOFMEMORY;
    }
    events[0] = SENSOR_EVENT_DATA_UPDATED;
    events[1] = SENSOR_EVENT_STATE_CHANGED;
    *ppSupportedEvents = events;
    *pulEventCount = 2;
    return S_OK;
}

// Each requested key first gets ERROR_NOT_SUPPORTED, then its value or its own failure code.
HRESULT CLocationSensor::FillRequestedValues(bool properties, IPortableDeviceKeyCollection* keys,
                                             IPortableDeviceValues* result)
{
    DWORD count = 0;
    HRESULT hr = keys->GetCount(&count);
    if (FAILED(hr)) {
        return hr;
    }
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY key;
        // An unreadable key, or one with pid 0, is passed over without an entry in the result, and
        // hr keeps its earlier value.
        if (FAILED(keys->GetAt(i, &key)) || key.pid == 0) {
            continue;
        }
        hr = result->SetErrorValue(key, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
        PROPVARIANT value;
        PropVariantInit(&value);
        // Each lookup takes sensorLock_ by itself, so the caller must not hold it, and the values
        // of several keys may come from different moments; CopyDataValues takes them in one piece.
        const HRESULT got = properties ? GetPropertyValue(key, &value) : GetDataValue(key, &value);
        if (SUCCEEDED(got)) {
            hr = result->SetValue(key, &value);
        } else {
            hr = result->SetErrorValue(key, got);
            anyFailed = true;
        }
        PropVariantClear(&value);
    }
    // One failed lookup is enough for S_FALSE. With three keys of which the second fails, the
    // result holds two values and one error code. Without a failed lookup this is the result of
    // the last write, or of GetCount for an empty list.
    return anyFailed ? S_FALSE : hr;
}

HRESULT CLocationSensor::AnswerRequestedValues(bool properties, IPortableDeviceKeyCollection* keys,
                                               IPortableDeviceValues** values)
{
    if (keys == nullptr || values == nullptr) {
        return E_INVALIDARG;
    }
    {
        // Missing stores fail the whole request here, instead of giving a result in which each key
        // carries E_UNEXPECTED. The guard ends before FillRequestedValues, which locks again for
        // each key.
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (!(properties ? propertyValues_ : dataFieldValues_)) {
            return E_UNEXPECTED;
        }
    }
    CComPtr<IPortableDeviceValues> result;
    HRESULT hr = CreateInProcess(CLSID_PortableDeviceValues, &result);
    if (SUCCEEDED(hr)) {
        hr = FillRequestedValues(properties, keys, result);
    }
    // S_FALSE also counts as success here: the caller receives the partly failed result together
    // with that code.
    if (SUCCEEDED(hr)) {
        *values = result.Detach();
    }
    return hr;
}

STDMETHODIMP CLocationSensor::OnGetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                              IPortableDeviceKeyCollection* pProperties,
                                              IPortableDeviceValues** ppPropertyValues)
{
    return AnswerRequestedValues(true, pProperties, ppPropertyValues);
}

STDMETHODIMP CLocationSensor::OnGetDataFields(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                              IPortableDeviceKeyCollection* pDataFields,
                                              IPortableDeviceValues** ppDataValues)
{
    return AnswerRequestedValues(false, pDataFields, ppDataValues);
}

// No property can be set by a client: the values are not read, and each key is answered with
// ERROR_NOT_FOUND. Two keys in the request give two error entries and S_FALSE.
STDMETHODIMP CLocationSensor::OnSetProperties(IWDFFile* pClientFile, LPWSTR pwszSensorID,
                                              IPortableDeviceValues* pPropertiesToSet, IPortableDeviceValues** ppResults)
{
    if (pPropertiesToSet == nullptr || ppResults == nullptr) {
        return E_INVALIDARG;
    }
    CComPtr<IPortableDeviceValues> results;
    HRESULT hr = CreateInProcess(CLSID_PortableDeviceValues, &results);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD count = 0;
    hr = pPropertiesToSet->GetCount(&count);
    bool answered = false;
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        PROPERTYKEY key;
        hr = pPropertiesToSet->GetAt(i, &key, nullptr);
        if (SUCCEEDED(hr)) {
            hr = results->SetErrorValue(key, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
            answered = answered || SUCCEEDED(hr);
        }
    }
    // Once one key has been answered the request returns S_FALSE with the results, even if a later
    // key failed. An empty request keeps the code of GetCount and returns an empty result object.
    hr = answered ? S_FALSE : hr;
    if (SUCCEEDED(hr)) {
        *ppResults = results.Detach();
    }
    return hr;
}

STDMETHODIMP CLocationSensor::OnClientConnect(IWDFFile* pClientFile, LPWSTR pwszSensorID)
{
    // sourceLock_ is held for the whole method, so a connect and a disconnect cannot interleave
    // their start and stop. It is taken before sensorLock_ here and in OnClientDisconnect; another
    // order could deadlock.
    std::lock_guard<std::mutex> source(sourceLock_);
    const HRESULT hr = ResolveAdapterPath();
    if (FAILED(hr)) {
        LocationTrace(LocationTraceLevel::Error, "sensor: connect without adapter 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    bool first;
    std::wstring path;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        // Only the step from 0 to 1 starts the bridge; a second client makes the count 2 and
        // shares the running source.
        first = ++clientCount_ == 1;
        // Copied so that the start below can use the path after sensorLock_ is released.
        path = adapterInterfacePath_;
    }
    // A failed start is traced, yet the client stays counted and connected, so its later
    // disconnect finds a matching count.
    if (first && !binding_.Start(path, &CLocationSensor::OnNmeaText)) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge start failed");
    }
    return S_OK;
}

STDMETHODIMP CLocationSensor::OnClientDisconnect(IWDFFile* pClientFile, LPWSTR pwszSensorID)
{
    std::lock_guard<std::mutex> source(sourceLock_);
    bool last;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        // The count is tested before it is lowered, so a disconnect without a connect cannot take
        // it below zero.
        if (clientCount_ == 0) {
            LocationTrace(LocationTraceLevel::Error, "sensor: disconnect without client");
            return E_UNEXPECTED;
        }
        last = --clientCount_ == 0;
        // The path goes together with the last client; while others remain, it is kept.
        if (last) {
            adapterInterfacePath_.clear();
        }
    }
    // Runs after sensorLock_ is released, because the stop waits for the bridge's worker, which
    // takes that lock. sourceLock_ is still held, so a new client cannot start the bridge in
    // between.
    if (last && !binding_.Stop()) {
        LocationTrace(LocationTraceLevel::Error, "sensor: bridge stop failed");
    }
    return S_OK;
}

// Subscriptions are counted apart from connections: they decide whether events are signalled and
// do not start or stop the bridge.
STDMETHODIMP CLocationSensor::OnClientSubscribeToEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    ++subscriberCount_;
    return S_OK;
}

STDMETHODIMP CLocationSensor::OnClientUnsubscribeFromEvents(IWDFFile* pClientFile, LPWSTR pwszSensorID)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    // An unsubscribe without a subscription is refused, so the count that gates the signals stays
    // correct.
    if (subscriberCount_ == 0) {
        return E_UNEXPECTED;
    }
    --subscriberCount_;
    return S_OK;
}

// Accepts the message without reading the parameters or writing to the results.
STDMETHODIMP CLocationSensor::OnProcessWpdMessage(IUnknown* pUnkPortableDeviceValuesParams,
                                                  IUnknown* pUnkPortableDeviceValuesResults)
{
    return S_OK;
}

// An element that cannot be read is skipped; the result is that of the last element written.
HRESULT CLocationSensor::CopyDataValues(IPortableDeviceValues* destination)
{
    // Held over the whole loop, so the copy is one consistent set: SetDataValue cannot change a
    // field halfway, such as the longitude after the latitude was copied.
    std::lock_guard<std::mutex> guard(sensorLock_);
    if (!dataFieldValues_) {
        return E_UNEXPECTED;
    }
    if (destination == nullptr) {
        return E_POINTER;
    }
    DWORD count = 0;
    HRESULT hr = dataFieldValues_->GetCount(&count);
    if (FAILED(hr)) {
        return hr;
    }
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY key;
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(dataFieldValues_->GetAt(i, &key, &value))) {
            hr = destination->SetValue(key, &value);
            // Frees what GetAt put into the variant, once the destination has been given the
            // value.
            PropVariantClear(&value);
        }
    }
    return hr;
}

ULONG CLocationSensor::GetState()
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    return state_;
}

// Without a subscriber or an event handle this does nothing, and the update is not remembered for
// later subscribers. Callers must not hold sensorLock_.
void CLocationSensor::SignalDataUpdated()
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    if (subscriberCount_ > 0 && dataUpdatedEvent_ != nullptr) {
        SetEvent(dataUpdatedEvent_);
    }
}

void CLocationSensor::SetStateAndSignal(ULONG state)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    // The state is recorded even when nobody is subscribed, so GetState is right for a later
    // caller. It is set before the event, so a thread woken by the event reads the new state.
    state_ = state;
    if (subscriberCount_ > 0 && stateChangedEvent_ != nullptr) {
        SetEvent(stateChangedEvent_);
    }
}
