// A location sensor initialised against a fake device property store, with its two events, published as
// the process's sensor; and helpers to feed it NMEA text and read its values.
#pragma once

#include "bridge_scene.h"
#include "location_sensor.h"
#include "nmea_sentences.h"

#include "kelo/clock.h"
#include "kelo_win32_base.h"
#include "kelo_win32_sync.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// The device's named property store, kept across sensor objects like the real one across restarts.
class FakeNamedStore final : public IWDFNamedPropertyStore {
public:
    // Each stored value is the store's own copy, so its text is freed here.
    ~FakeNamedStore()
    {
        for (auto& [name, value] : values) {
            PropVariantClear(&value);
        }
    }
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero deletes nothing: the store is a member of the fake device and lives as long as
    // that does.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetNamedValue(LPCWSTR name, PROPVARIANT* pv) override
    {
        auto it = values.find(name);
        if (it == values.end()) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        // The caller gets a copy of its own to clear; the stored value stays valid for the next
        // sensor.
        return PropVariantCopy(pv, &it->second);
    }
    STDMETHODIMP SetNamedValue(LPCWSTR name, const PROPVARIANT* pv) override
    {
        if (failWrites) {
            return E_FAIL;
        }
        PROPVARIANT copy;
        // The copy is made before the old value is cleared, so a failed copy leaves the old value
        // in place. For a new name, the map's operator[] makes a zeroed entry, which is VT_EMPTY
        // and clears to nothing.
        const HRESULT hr = PropVariantCopy(&copy, pv);
        if (SUCCEEDED(hr)) {
            PropVariantClear(&values[name]);
            values[name] = copy;
        }
        return hr;
    }

    std::map<std::wstring, PROPVARIANT> values;
    bool failWrites = false;
    ULONG refs = 1;
};

class FakeDevice final : public IWDFDevice {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the device is a local or a fixture member; no Release may free
    // it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR service, WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                             IWDFNamedPropertyStore** store,
                                             WDF_PROPERTY_STORE_DISPOSITION* disposition) override
    {
        // Only a request for the device's own store, to be created if missing, is answered. With
        // any other arguments the sensor sees the same E_FAIL as with failRetrieve.
        if (failRetrieve || service != nullptr || flags != WdfPropertyStoreCreateIfMissing) {
            return E_FAIL;
        }
        // This reference belongs to the caller.
        store_.AddRef();
        *store = &store_;
        return S_OK;
    }
    void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** queue) override { *queue = nullptr; }
    STDMETHODIMP CreateIoQueue(IUnknown*, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL, IWDFIoQueue**) override
    {
        return E_NOTIMPL;
    }

    // One FakeDevice passed to several sensors in turn gives them the same stored values, which is
    // how the tests imitate a restart.
    FakeNamedStore store_;
    bool failRetrieve = false;
};

// The upper case matters: the tests expect the sensor to give this id, and the adapter path below,
// in lower case.
inline constexpr wchar_t kInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";
inline constexpr wchar_t kAdapterPath[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{0A1B}";

inline void ResetBridgeScene()
{
    BridgeScene::Get().Reset(kAdapterPath);
}

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetBridgeScene();
        // Both events reset themselves, so a successful wait in Signalled also clears the event
        // and each signal is seen once.
        dataUpdated_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateChanged_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        sensor_ = new CLocationSensor();
        // If this fails the test body is skipped, but TearDown still runs; sensor_ and both events
        // exist by then.
        ASSERT_EQ(S_OK, sensor_->Initialize(kInstanceId, &device_));
        sensor_->SetEventHandles(dataUpdated_, stateChanged_);
        CLocationSensor::SetProcessSensor(sensor_);
    }
    void TearDown() override
    {
        // The sensor is withdrawn before it is released, so OnNmeaText can no longer reach it
        // through the process pointer.
        CLocationSensor::SetProcessSensor(nullptr);
        sensor_->Release();
        CloseHandle(dataUpdated_);
        CloseHandle(stateChanged_);
    }

    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    // As the bridge delivers it: one 8-bit sentence per callback.
    static void Feed(const std::wstring& text)
    {
        // Each wide character is cut to one char, which suits the ASCII text fed here.
        const std::string narrow(text.begin(), text.end());
        CLocationSensor::OnNmeaText(narrow.c_str());
    }

    // The value belongs to the test: one that holds text or a GUID has to go through
    // PropVariantClear.
    PROPVARIANT Data(REFPROPERTYKEY key)
    {
        PROPVARIANT v;
        PropVariantInit(&v);
        EXPECT_EQ(S_OK, sensor_->GetDataValue(key, &v));
        return v;
    }

    PROPVARIANT Property(REFPROPERTYKEY key)
    {
        PROPVARIANT v;
        PropVariantInit(&v);
        EXPECT_EQ(S_OK, sensor_->GetPropertyValue(key, &v));
        return v;
    }

    static CComPtr<IPortableDeviceKeyCollection> Keys(std::initializer_list<PROPERTYKEY> keys)
    {
        CComPtr<IPortableDeviceKeyCollection> collection;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_PPV_ARGS(&collection)));
        for (const auto& key : keys) {
            collection->Add(key);
        }
        return collection;
    }

    FakeDevice device_;
    CLocationSensor* sensor_ = nullptr;
    HANDLE dataUpdated_ = nullptr;
    HANDLE stateChanged_ = nullptr;
    LPWSTR id_ = const_cast<LPWSTR>(kLocationSensorId);
};
