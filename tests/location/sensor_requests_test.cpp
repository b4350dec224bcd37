// The sensor's requests: supported keys, value requests, read-only properties, events, clients,
// initialisation and the persistent id.
#include "sensor_fixture.h"

#include <cwchar>

namespace {


// The order counts, because ExpectKeys compares position by position. A property added to the
// sensor needs its row here at the same place, and the counts of 11 in the tests have to change
// with it.
const PROPERTYKEY kProperties[] = {
    SENSOR_PROPERTY_FRIENDLY_NAME,       SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, SENSOR_PROPERTY_MANUFACTURER,
    SENSOR_PROPERTY_SERIAL_NUMBER,       SENSOR_PROPERTY_MIN_REPORT_INTERVAL,       SENSOR_PROPERTY_MODEL,
    SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, SENSOR_PROPERTY_STATE,                    SENSOR_PROPERTY_TYPE,
    WPD_FUNCTIONAL_OBJECT_CATEGORY,      WPD_OBJECT_ID,
};

// Ordered like kProperties, for the same comparison; its length is the 16 passed to ExpectKeys.
const PROPERTYKEY kDataFields[] = {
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

// `expected` must hold at least `count` keys. A fatal failure in here leaves only this helper, and
// the calling test goes on.
void ExpectKeys(IPortableDeviceKeyCollection* keys, const PROPERTYKEY* expected, DWORD count)
{
    DWORD n = 0;
    ASSERT_EQ(S_OK, keys->GetCount(&n));
    // With the counts equal, the loop below cannot read past the end of `expected`.
    ASSERT_EQ(count, n);
    for (DWORD i = 0; i < n; ++i) {
        PROPERTYKEY key;
        ASSERT_EQ(S_OK, keys->GetAt(i, &key));
        EXPECT_TRUE(IsEqualPropertyKey(expected[i], key)) << i;
    }
}

// The text comes back in COM task memory, so it is copied and then freed. A failed read records a
// test failure and returns an empty string instead of stopping the test.
std::wstring StringOf(IPortableDeviceValues* values, REFPROPERTYKEY key)
{
    LPWSTR text = nullptr;
    EXPECT_EQ(S_OK, values->GetStringValue(key, &text));
    std::wstring result = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return result;
}

TEST_F(SensorTest, AnswersItsElevenProperties)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedProperties(nullptr, id_, &keys));
    ExpectKeys(keys, kProperties, 11);

    CComPtr<IPortableDeviceValues> values;
    // The keys the sensor listed are handed straight back as the request. S_OK then means that
    // every listed property has a value, since one error value would turn the answer into S_FALSE.
    ASSERT_EQ(S_OK, sensor_->OnGetProperties(nullptr, id_, keys, &values));
    DWORD count = 0;
    values->GetCount(&count);
    EXPECT_EQ(11u, count);
    EXPECT_EQ(L"Halverin Kelo HS-USB NMEA", StringOf(values, SENSOR_PROPERTY_FRIENDLY_NAME));
    EXPECT_EQ(L"Halverin Incorporated", StringOf(values, SENSOR_PROPERTY_MANUFACTURER));
    // The serial number is kInstanceId in lower case: USB\VID_1234 becomes usb\vid_1234.
    EXPECT_EQ(L"usb\\vid_1234&pid_5678&mi_03\\7&1a2b3c4d&0&0003", StringOf(values, SENSOR_PROPERTY_SERIAL_NUMBER));
    EXPECT_EQ(L"88", StringOf(values, SENSOR_PROPERTY_MODEL));
    EXPECT_EQ(L"KeloLocation", StringOf(values, WPD_OBJECT_ID));
    struct {
        const PROPERTYKEY& key;
        ULONG value;
    } numbers[] = {{SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, 0},
                   {SENSOR_PROPERTY_MIN_REPORT_INTERVAL, 100},
                   {SENSOR_PROPERTY_STATE, SENSOR_STATE_NO_DATA}};
    for (const auto& n : numbers) {
        // 99 is none of the expected numbers, so a getter that leaves the variable alone does not
        // pass by chance.
        ULONG value = 99;
        EXPECT_EQ(S_OK, values->GetUnsignedIntegerValue(n.key, &value));
        EXPECT_EQ(n.value, value);
    }
    GUID guid;
    EXPECT_EQ(S_OK, values->GetGuidValue(SENSOR_PROPERTY_TYPE, &guid));
    EXPECT_EQ(SENSOR_TYPE_LOCATION_GPS, guid);
    EXPECT_EQ(S_OK, values->GetGuidValue(WPD_FUNCTIONAL_OBJECT_CATEGORY, &guid));
    EXPECT_EQ(SENSOR_CATEGORY_LOCATION, guid);
    EXPECT_EQ(S_OK, values->GetGuidValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, &guid));
    // The fake store starts empty, so this id was made during initialisation. Here it only has to
    // be there; the SensorPersistentId tests check that it lasts.
    EXPECT_NE(GUID_NULL, guid);
}

TEST_F(SensorTest, AnswersItsSixteenDataFields)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedDataFields(nullptr, id_, &keys));
    ExpectKeys(keys, kDataFields, 16);
    CComPtr<IPortableDeviceValues> values;
    ASSERT_EQ(S_OK, sensor_->OnGetDataFields(nullptr, id_, keys, &values));
    DWORD count = 0;
    values->GetCount(&count);
    ASSERT_EQ(16u, count);
    for (DWORD i = 0; i < count; ++i) {
        PROPVARIANT v;
        ASSERT_EQ(S_OK, values->GetAt(i, nullptr, &v));
        // No sentence has been fed yet. A field without data is still answered, as VT_EMPTY, and
        // does not count as an error, which is why the request above gave S_OK. An empty value
        // owns nothing and needs no clearing.
        EXPECT_EQ(VT_EMPTY, v.vt);
    }
}

TEST_F(SensorTest, OneBadKeyGivesSFalseAndTheRest)
{
    // The format id is a real one and only the property id is unknown, so a lookup that compared
    // format ids alone would wrongly find a field.
    const PROPERTYKEY unsupported = {SENSOR_DATA_TYPE_LOCATION_GUID, 99};
    struct {
        bool properties;
        PROPERTYKEY good;
    } cases[] = {{true, SENSOR_PROPERTY_MODEL}, {false, SENSOR_DATA_TYPE_LATITUDE_DEGREES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        // Four keys are asked. PKEY_NULL and the last key both have property id 0 and are skipped,
        // which leaves two answers: the good value and the error for the unsupported key.
        auto keys = Keys({c.good, unsupported, PKEY_NULL, {SENSOR_PROPERTY_COMMON_GUID, 0}});
        CComPtr<IPortableDeviceValues> values;
        const HRESULT hr = c.properties ? sensor_->OnGetProperties(nullptr, id_, keys, &values)
                                        : sensor_->OnGetDataFields(nullptr, id_, keys, &values);
        ASSERT_EQ(S_FALSE, hr);
        DWORD count = 0;
        values->GetCount(&count);
        EXPECT_EQ(2u, count) << "keys with property id 0 are skipped";
        HRESULT error = S_OK;
        EXPECT_EQ(S_OK, values->GetErrorValue(unsupported, &error));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), error);
        PROPVARIANT v;
        EXPECT_EQ(S_OK, values->GetValue(c.good, &v));
        // The model is a text and the latitude is still VT_EMPTY; both count as answers as long as
        // they are no error.
        EXPECT_NE(VT_ERROR, v.vt);
        PropVariantClear(&v);
    }
}

TEST_F(SensorTest, PropertiesAreReadOnly)
{
    CComPtr<IPortableDeviceValues> request;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&request)));
    // Both keys can be read, so their refusal comes from the writing and not from an unknown key,
    // although the error code is the same.
    request->SetStringValue(SENSOR_PROPERTY_MODEL, L"99");
    request->SetUnsignedIntegerValue(SENSOR_PROPERTY_STATE, SENSOR_STATE_READY);
    CComPtr<IPortableDeviceValues> results;
    // The call itself succeeds with S_FALSE, and the refusal of each key stands in `results`.
    ASSERT_EQ(S_FALSE, sensor_->OnSetProperties(nullptr, id_, request, &results));
    for (const auto& key : {SENSOR_PROPERTY_MODEL, SENSOR_PROPERTY_STATE}) {
        HRESULT error = S_OK;
        EXPECT_EQ(S_OK, results->GetErrorValue(key, &error));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), error);
    }
    // Reading the model again shows that the refused 99 did not replace the stored 88.
    PROPVARIANT model = Property(SENSOR_PROPERTY_MODEL);
    EXPECT_STREQ(L"88", model.pwszVal);
    PropVariantClear(&model);
}

TEST_F(SensorTest, SupportsTwoEvents)
{
    GUID* events = nullptr;
    ULONG count = 0;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedEvents(nullptr, id_, &events, &count));
    // This has to be fatal, because the two lines below index the array.
    ASSERT_EQ(2u, count);
    EXPECT_EQ(SENSOR_EVENT_DATA_UPDATED, events[0]);
    EXPECT_EQ(SENSOR_EVENT_STATE_CHANGED, events[1]);
    // The sensor allocates the array and the caller frees it.
    CoTaskMemFree(events);
}

TEST_F(SensorTest, SupportedSensorObjectHoldsEveryProperty)
{
    CComPtr<IPortableDeviceValuesCollection> objects;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedSensorObjects(&objects));
    DWORD count = 0;
    objects->GetCount(&count);
    ASSERT_EQ(1u, count);
    CComPtr<IPortableDeviceValues> object;
    ASSERT_EQ(S_OK, objects->GetAt(0, &object));
    // The object carries the same eleven properties that AnswersItsElevenProperties gets by asking
    // for each key.
    object->GetCount(&count);
    EXPECT_EQ(11u, count);
    EXPECT_EQ(L"KeloLocation", StringOf(object, WPD_OBJECT_ID));
}

TEST_F(SensorTest, FriendlyNameBecomesThePortsOnceFound)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedProperties(nullptr, id_, &keys));
    // The two ids are the second and third parts of kInstanceId, so this port is the sensor's own.
    // It is added after the first request, which therefore found no port to take a name from.
    BridgeScene::Get().AddPort(L"VID_1234&PID_5678&MI_03", L"7&1A2B3C4D&0&0003", L"Kelo NMEA Port (COM7)");
    // CComPtr expects to be empty when its address is passed as an out parameter; the old
    // collection would otherwise be overwritten without being released.
    keys.Release();
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedProperties(nullptr, id_, &keys));
    PROPVARIANT name = Property(SENSOR_PROPERTY_FRIENDLY_NAME);
    EXPECT_STREQ(L"Kelo NMEA Port (COM7)", name.pwszVal);
    PropVariantClear(&name);
    // The count is taken once the name is known, so any lookup made by the next request would show
    // as a difference.
    const size_t lookups = BridgeScene::Get().PortLookups();
    keys.Release();
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedProperties(nullptr, id_, &keys));
    EXPECT_EQ(lookups, BridgeScene::Get().PortLookups()) << "a found name is not looked up again";
}

TEST_F(SensorTest, MissingArgumentsAreInvalid)
{
    auto keys = Keys({SENSOR_PROPERTY_MODEL});
    CComPtr<IPortableDeviceValues> values;
    GUID* events = nullptr;
    ULONG count = 0;
    // Each call lacks one pointer and has the others in order, so the answer can only come from
    // that one check.
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetProperties(nullptr, id_, nullptr, &values));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetProperties(nullptr, id_, keys, nullptr));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetDataFields(nullptr, id_, nullptr, &values));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnSetProperties(nullptr, id_, nullptr, &values));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetSupportedProperties(nullptr, id_, nullptr));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetSupportedDataFields(nullptr, id_, nullptr));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetSupportedEvents(nullptr, id_, nullptr, &count));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetSupportedEvents(nullptr, id_, &events, nullptr));
    EXPECT_EQ(E_INVALIDARG, sensor_->OnGetSupportedSensorObjects(nullptr));
    // The static helper reports its missing destination as E_POINTER, unlike the requests above.
    EXPECT_EQ(E_POINTER, CLocationSensor::CopyKeyCollection(nullptr, keys));
}

TEST_F(SensorTest, SubscriberCountNeverGoesBelowZero)
{
    // Nobody has subscribed yet, so there is nothing to take back.
    EXPECT_EQ(E_UNEXPECTED, sensor_->OnClientUnsubscribeFromEvents(nullptr, id_));
    EXPECT_EQ(S_OK, sensor_->OnClientSubscribeToEvents(nullptr, id_));
    EXPECT_EQ(S_OK, sensor_->OnClientUnsubscribeFromEvents(nullptr, id_));
    // The pair above brought the count back to zero, so one more unsubscribe is refused just like
    // the first. A count that had slipped to -1 would swallow the next subscription.
    EXPECT_EQ(E_UNEXPECTED, sensor_->OnClientUnsubscribeFromEvents(nullptr, id_));
    EXPECT_EQ(S_OK, sensor_->OnProcessWpdMessage(nullptr, nullptr));
}

TEST_F(SensorTest, FirstClientStartsTheBridgeAndLastOneStopsIt)
{
    auto& bridge = Bridge();
    EXPECT_EQ(S_OK, sensor_->OnClientConnect(nullptr, id_));
    // The second client raises the count from one to two and must not start the bridge again.
    EXPECT_EQ(S_OK, sensor_->OnClientConnect(nullptr, id_));
    EXPECT_EQ(1, bridge.starts);
    // The path given to the bridge is kAdapterPath in lower case.
    EXPECT_EQ(L"\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b3c4d&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{0a1b}",
              bridge.LastStartPath());
    // The bridge gets the static function, which takes no sensor argument; the text finds its
    // sensor through SetProcessSensor.
    EXPECT_EQ(&CLocationSensor::OnNmeaText, bridge.lastCallback.load());
    EXPECT_EQ(S_OK, sensor_->OnClientDisconnect(nullptr, id_));
    // One client is still connected here. Only the step from one to zero stops the bridge.
    EXPECT_EQ(0, bridge.stops);
    EXPECT_EQ(S_OK, sensor_->OnClientDisconnect(nullptr, id_));
    EXPECT_EQ(1, bridge.stops);
    // A disconnect too many is refused before it reaches the bridge, so the stop count stays at
    // one.
    EXPECT_EQ(E_UNEXPECTED, sensor_->OnClientDisconnect(nullptr, id_));
    EXPECT_EQ(1, bridge.stops);
}

TEST_F(SensorTest, ConnectWithoutAdapterIsRefusedAndNotCounted)
{
    // SetUp initialised the sensor with the adapter present, so the refusal below shows that
    // connecting depends on the adapter being there at that moment.
    BridgeScene::Get().ClearInterfaces();
    EXPECT_EQ(E_FAIL, sensor_->OnClientConnect(nullptr, id_));
    EXPECT_EQ(0, Bridge().starts);
    // Had the refused client been counted, this disconnect would answer S_OK.
    EXPECT_EQ(E_UNEXPECTED, sensor_->OnClientDisconnect(nullptr, id_));
}

TEST_F(SensorTest, FailedBridgeStartStillCountsTheClient)
{
    // Unlike a missing adapter, a bridge that does not start is no reason to refuse the client. It
    // is counted, so its disconnect is accepted and still calls stop.
    Bridge().startSucceeds = false;
    EXPECT_EQ(S_OK, sensor_->OnClientConnect(nullptr, id_));
    EXPECT_EQ(S_OK, sensor_->OnClientDisconnect(nullptr, id_));
    EXPECT_EQ(1, Bridge().stops);
}

TEST(SensorLifecycle, CallsBeforeInitialisationAreUnexpected)
{
    ResetBridgeScene();
    auto* sensor = new CLocationSensor();
    LPWSTR id = const_cast<LPWSTR>(kLocationSensorId);
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_PPV_ARGS(&keys)));
    keys->Add(SENSOR_PROPERTY_MODEL);
    CComPtr<IPortableDeviceValues> values;
    CComPtr<IPortableDeviceKeyCollection> supported;
    CComPtr<IPortableDeviceValuesCollection> objects;
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(E_UNEXPECTED, sensor->OnGetProperties(nullptr, id, keys, &values));
    EXPECT_EQ(E_UNEXPECTED, sensor->OnGetDataFields(nullptr, id, keys, &values));
    EXPECT_EQ(E_UNEXPECTED, sensor->OnGetSupportedProperties(nullptr, id, &supported));
    EXPECT_EQ(E_UNEXPECTED, sensor->OnGetSupportedDataFields(nullptr, id, &supported));
    EXPECT_EQ(E_UNEXPECTED, sensor->OnGetSupportedSensorObjects(&objects));
    EXPECT_EQ(E_UNEXPECTED, sensor->GetPropertyValue(SENSOR_PROPERTY_MODEL, &v));
    EXPECT_EQ(E_UNEXPECTED, sensor->SetDataValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, &v));
    // The destination is null too, and the answer expected is still the one for the missing
    // initialisation.
    EXPECT_EQ(E_UNEXPECTED, sensor->CopyDataValues(nullptr));
    // Subscribing needs no stores, so it has to work this early.
    EXPECT_FALSE(FAILED(sensor->OnClientSubscribeToEvents(nullptr, id)));
    // The refused requests must leave their out parameters null, so that a caller has nothing to
    // release.
    EXPECT_EQ(nullptr, values.p);
    EXPECT_EQ(nullptr, supported.p);
    // Text reaching an uninitialised sensor is parsed but has nowhere to go.
    const std::wstring fix = Nmea("PHXFI,1,4807.038,N,01131.000,E,1,2");
    const std::string text(fix.begin(), fix.end());
    CLocationSensor::SetProcessSensor(sensor);
    CLocationSensor::OnNmeaText(text.c_str());
    CLocationSensor::SetProcessSensor(nullptr);
    // Now no sensor is published at all. Both calls only have to return.
    CLocationSensor::OnNmeaText(text.c_str());
    sensor->Release();
}

TEST(SensorLifecycle, InitialisationFailuresLeaveNoStores)
{
    struct Case {
        const char* what;
        const wchar_t* instanceId;
        bool nullDevice;
        bool libraryMissing;
        bool storeUnavailable;
        // Counts the object creations from one, and 0 lets all of them succeed. Rows 1 to 4 fail
        // each of the four stores in turn, so every partly built state is covered.
        int failCreateAt;
        HRESULT expected;
    } cases[] = {
        {"empty instance id", L"", false, false, false, 0, E_UNEXPECTED},
        {"null instance id", nullptr, false, false, false, 0, E_UNEXPECTED},
        {"null device", kInstanceId, true, false, false, 0, E_UNEXPECTED},
        {"bridge library missing", kInstanceId, false, true, false, 0, E_UNEXPECTED},
        {"device property store unavailable", kInstanceId, false, false, true, 0, E_FAIL},
        {"first store not created", kInstanceId, false, false, false, 1, E_OUTOFMEMORY},
        {"second store not created", kInstanceId, false, false, false, 2, E_OUTOFMEMORY},
        {"third store not created", kInstanceId, false, false, false, 3, E_OUTOFMEMORY},
        {"fourth store not created", kInstanceId, false, false, false, 4, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetBridgeScene();
        BridgeScene::Get().SetLibraryPresent(!c.libraryMissing);
        // Declared before the sensor is created and destroyed after its release, so the sensor
        // never outlives the device it was given.
        FakeDevice device;
        device.failRetrieve = c.storeUnavailable;
        auto* sensor = new CLocationSensor();
        kelo::com::FailCreateInstanceAt(c.failCreateAt);
        EXPECT_EQ(c.expected, sensor->Initialize(c.instanceId, c.nullDevice ? nullptr : &device));
        // Switched off at once, so that no later creation in this process fails in its place.
        kelo::com::FailCreateInstanceAt(0);
        PROPVARIANT v;
        PropVariantInit(&v);
        // The same answers as from a sensor that was never initialised: a failure halfway must not
        // leave the stores made before it in use.
        EXPECT_EQ(E_UNEXPECTED, sensor->GetPropertyValue(SENSOR_PROPERTY_MODEL, &v));
        EXPECT_EQ(E_UNEXPECTED, sensor->CopyDataValues(nullptr));
        sensor->Release();
    }
}

TEST_F(SensorTest, SecondInitialisationIsRefused)
{
    EXPECT_EQ(E_UNEXPECTED, sensor_->Initialize(kInstanceId, &device_));
    // The refused call must not have emptied or rebuilt what the first one set up.
    PROPVARIANT model = Property(SENSOR_PROPERTY_MODEL);
    EXPECT_STREQ(L"88", model.pwszVal);
    PropVariantClear(&model);
}

GUID PersistentId(CLocationSensor* sensor)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(S_OK, sensor->GetPropertyValue(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, &v));
    EXPECT_EQ(VT_CLSID, v.vt);
    // The GUID is copied out before PropVariantClear frees the memory that puuid points to.
    const GUID id = v.vt == VT_CLSID ? *v.puuid : GUID_NULL;
    PropVariantClear(&v);
    return id;
}

// One life of the sensor: create, initialise, read the id, release. The device belongs to the
// caller, so a second call with the same device acts as a restart. When a failure is expected no
// id is read and GUID_NULL comes back.
GUID StartOnce(FakeDevice& device, HRESULT expected = S_OK)
{
    auto* sensor = new CLocationSensor();
    EXPECT_EQ(expected, sensor->Initialize(kInstanceId, &device));
    const GUID id = SUCCEEDED(expected) ? PersistentId(sensor) : GUID_NULL;
    sensor->Release();
    return id;
}

TEST(SensorPersistentId, SameAcrossRestarts)
{
    ResetBridgeScene();
    FakeDevice device;
    const GUID first = StartOnce(device);
    // Checked before the lookup below, because operator[] would add an empty entry for a missing
    // name.
    ASSERT_EQ(1u, device.store_.values.count(kPersistentIdValueName));
    const PROPVARIANT& stored = device.store_.values[kPersistentIdValueName];
    ASSERT_EQ(VT_LPWSTR, stored.vt);
    // A GUID in text form has 32 digits, 4 hyphens and 2 braces, so 38 characters, and the
    // terminator makes 39. StringFromGUID2 counts the terminator in its result as well.
    WCHAR text[39];
    ASSERT_EQ(39, StringFromGUID2(first, text, 39));
    EXPECT_STREQ(text, stored.pwszVal);
    // The second start finds the text in the store and must return the same id instead of making a
    // new one.
    EXPECT_EQ(first, StartOnce(device));
}

TEST(SensorPersistentId, UnreadableStoredValueIsReplaced)
{
    ResetBridgeScene();
    // The first text does not have the shape of a GUID at all; the second has it, but ends in G,
    // which is no hexadecimal digit.
    for (const wchar_t* bad : {L"not a guid", L"{00000000-0000-0000-0000-00000000000G}", L""}) {
        SCOPED_TRACE(std::string(bad, bad + std::wcslen(bad)));
        FakeDevice device;
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_LPWSTR;
        // The variant only borrows the literal. SetNamedValue stores a copy, and `v` must not be
        // cleared, since that would try to free the literal.
        v.pwszVal = const_cast<LPWSTR>(bad);
        device.store_.SetNamedValue(kPersistentIdValueName, &v);
        const GUID id = StartOnce(device);
        EXPECT_NE(GUID_NULL, id);
        // A second start with the same id shows that the new one was written over the unreadable
        // text and not just held in memory.
        EXPECT_EQ(id, StartOnce(device)) << "the replacement is kept";
    }
    FakeDevice device;
    PROPVARIANT number;
    PropVariantInit(&number);
    // A value of the wrong type is treated like unreadable text: a new id is made and stored as
    // text.
    number.vt = VT_UI4;
    number.ulVal = 7;
    device.store_.SetNamedValue(kPersistentIdValueName, &number);
    EXPECT_NE(GUID_NULL, StartOnce(device));
    EXPECT_EQ(VT_LPWSTR, device.store_.values[kPersistentIdValueName].vt);
}

} // namespace
