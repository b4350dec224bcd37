// Fuzz entry over the location sensor as the sensor class extension and the bridge drive it: a short
// program of property, data-field and set requests with any keys and values, NMEA text through the bridge
// callback, client connects and disconnects, subscriptions, and suspend and resume between them. Each
// answer is checked as it comes (one value per distinct key asked, S_FALSE exactly when one is an error, a
// set answered per key, a disconnect or unsubscribe beyond the connects or subscriptions refused with
// E_UNEXPECTED and changing nothing, a PRN buffer of whole entries), and at the end every client goes, the
// bridge is never left running nor started while it runs, and the sensor's last reference is released.
#include "bridge_scene.h"
#include "fuzz_rig.h"
#include "location_sensor.h"
#include "sensor_answers.h"

#include "kelo_win32_sync.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr char kTarget[] = "location_sensor_requests";
constexpr wchar_t kInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";
constexpr wchar_t kAdapterPath[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{0A1B}";
constexpr size_t kMaxOperations = 64;

// The device's property store: the sensor keeps its persistent id there.
class FuzzNamedStore final : public IWDFNamedPropertyStore {
public:
    ~FuzzNamedStore() { PropVariantClear(&value_); }
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetNamedValue(LPCWSTR, PROPVARIANT* pv) override
    {
        return value_.vt == VT_EMPTY ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : PropVariantCopy(pv, &value_);
    }
    STDMETHODIMP SetNamedValue(LPCWSTR, const PROPVARIANT* pv) override
    {
        PropVariantClear(&value_);
        return PropVariantCopy(&value_, pv);
    }

private:
    PROPVARIANT value_{};
};

class FuzzDevice final : public IWDFDevice {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR, WDF_PROPERTY_STORE_RETRIEVE_FLAGS, IWDFNamedPropertyStore** store,
                                             WDF_PROPERTY_STORE_DISPOSITION*) override
    {
        *store = &store_;
        return S_OK;
    }
    void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** queue) override { *queue = nullptr; }
    STDMETHODIMP CreateIoQueue(IUnknown*, BOOL, WDF_IO_QUEUE_DISPATCH_TYPE, BOOL, BOOL, IWDFIoQueue**) override
    {
        return E_NOTIMPL;
    }

private:
    FuzzNamedStore store_;
};

using kelo::fuzz::Program;

// Up to `length` bytes of the program as text, a zero byte read as a line end: the callback takes a
// terminated string.
std::string Text(Program& program, size_t length)
{
    std::string text;
    for (; length > 0 && program.More(); --length) {
        const char c = static_cast<char>(program.Byte());
        text.push_back(c == '\0' ? '\n' : c);
    }
    return text;
}

DWORD CountOf(IPortableDeviceKeyCollection* keys)
{
    DWORD count = 0;
    keys->GetCount(&count);
    return count;
}

// Keys picked by the program from the supported ones, or made up (an unknown id, or property id 0).
CComPtr<IPortableDeviceKeyCollection> PickKeys(Program& program, IPortableDeviceKeyCollection* supported)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    if (FAILED(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&keys)))) {
        kelo::fuzz::Finding(kTarget, "no key collection", "");
    }
    const DWORD known = CountOf(supported);
    for (uint8_t n = program.Byte() % 8; n > 0; --n) {
        const uint8_t pick = program.Byte();
        PROPERTYKEY key{};
        if (pick < known) {
            supported->GetAt(pick, &key);
        } else {
            key = {SENSOR_DATA_TYPE_LOCATION_GUID, static_cast<DWORD>(pick & 1 ? 0 : 100 + pick)};
        }
        keys->Add(key);
    }
    return keys;
}

void CheckValues(HRESULT hr, IPortableDeviceKeyCollection* keys, IPortableDeviceValues* values, const char* what)
{
    const std::string wrong = ValueAnswerWrong(hr, keys, values);
    if (!wrong.empty()) {
        kelo::fuzz::Finding(kTarget, what, wrong);
    }
}

// Every property is read-only: each key of a set is answered with an error, and S_FALSE when there was one.
void CheckSet(HRESULT hr, IPortableDeviceValues* results, DWORD asked)
{
    DWORD answered = 0;
    if (FAILED(hr) || results == nullptr || FAILED(results->GetCount(&answered)) || answered != asked ||
        (asked != 0 && hr != S_FALSE)) {
        kelo::fuzz::Finding(kTarget, "set", "answered " + std::to_string(answered) + " results for " +
                                                std::to_string(asked) + " keys, status " + std::to_string(static_cast<unsigned>(hr)));
    }
}

void CheckPrns(CLocationSensor* sensor)
{
    PROPVARIANT count;
    PROPVARIANT prns;
    PropVariantInit(&count);
    PropVariantInit(&prns);
    if (sensor->GetDataValue(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, &count) == S_OK && count.vt == VT_I4 &&
        sensor->GetDataValue(SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, &prns) == S_OK && prns.vt == (VT_VECTOR | VT_UI1)) {
        if (prns.caub.cElems % 4 != 0 || prns.caub.cElems > CLocationSensor::kMaxUsedPrns * 4) {
            kelo::fuzz::Finding(kTarget, "PRN buffer", std::to_string(prns.caub.cElems) + " bytes");
        }
    }
    PropVariantClear(&count);
    PropVariantClear(&prns);
}

struct Rig {
    Rig() { BridgeScene::Get(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelo::fuzz::TheRig<Rig>();
    BridgeScene::Get().Reset(kAdapterPath);
    TestBridgeControl& bridge = BridgeScene::Get().Bridge();
    FuzzDevice device;
    HANDLE dataUpdated = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE stateChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CLocationSensor* sensor = new CLocationSensor();
    if (sensor->Initialize(kInstanceId, &device) != S_OK) {
        kelo::fuzz::Finding(kTarget, "initialisation", "failed");
    }
    sensor->SetEventHandles(dataUpdated, stateChanged);
    CLocationSensor::SetProcessSensor(sensor);
    CComPtr<IPortableDeviceKeyCollection> properties;
    CComPtr<IPortableDeviceKeyCollection> fields;
    sensor->CopySupportedPropertyKeys(&properties);
    sensor->CopySupportedDataFieldKeys(&fields);
    LPWSTR id = const_cast<LPWSTR>(kLocationSensorId);
    int clients = 0;
    int subscribers = 0;
    bool suspended = false;
    bool running = false;
    int seenStarts = 0;
    int seenStops = 0;

    // After each step, which starts at most or stops the bridge: a stop of a stopped bridge does nothing; a
    // start while it runs would leave a worker behind.
    auto observe = [&] {
        const int starts = bridge.starts.load();
        const int stops = bridge.stops.load();
        if (starts != seenStarts && stops != seenStops) {
            kelo::fuzz::Finding(kTarget, "bridge", "started and stopped in one step");
        }
        if (stops != seenStops) {
            running = false;
        }
        if (starts != seenStarts) {
            if (running || starts - seenStarts > 1) {
                kelo::fuzz::Finding(kTarget, "bridge", "started again while running");
            }
            running = true;
        }
        seenStarts = starts;
        seenStops = stops;
    };
    Program program(data, size);
    for (size_t n = 0; n < kMaxOperations && program.More(); ++n) {
        const uint8_t op = program.Byte() % 10;
        if (suspended && op != 8 && op != 9) {
            // A request of a client, or text of the bridge, finds the device powered up again first.
            sensor->ResumeLocationSource();
            suspended = false;
            observe();
        }
        switch (op) {
        case 0:
        case 1: { // NMEA text as the bridge hands it over, in one or several pieces
            const std::string text = Text(program, program.Byte());
            CLocationSensor::OnNmeaText(text.c_str());
            CheckPrns(sensor);
            break;
        }
        case 2:
        case 3: {
            const bool property = program.Byte() & 1;
            CComPtr<IPortableDeviceKeyCollection> keys = PickKeys(program, property ? properties : fields);
            CComPtr<IPortableDeviceValues> values;
            const HRESULT hr = property ? sensor->OnGetProperties(nullptr, id, keys, &values)
                                        : sensor->OnGetDataFields(nullptr, id, keys, &values);
            CheckValues(hr, keys, values, property ? "properties" : "data fields");
            break;
        }
        case 4: { // sets with any value types: every property is read-only
            CComPtr<IPortableDeviceValues> request;
            CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&request));
            CComPtr<IPortableDeviceKeyCollection> keys = PickKeys(program, properties);
            for (DWORD i = 0; i < CountOf(keys); ++i) {
                PROPERTYKEY key{};
                keys->GetAt(i, &key);
                const uint8_t kind = program.Byte();
                if (kind % 3 == 0) {
                    request->SetStringValue(key, L"fuzz");
                } else if (kind % 3 == 1) {
                    request->SetUnsignedIntegerValue(key, kind);
                } else {
                    request->SetFloatValue(key, static_cast<float>(kind) / 3.0f);
                }
            }
            DWORD asked = 0;
            request->GetCount(&asked);
            CComPtr<IPortableDeviceValues> results;
            const HRESULT hr = sensor->OnSetProperties(nullptr, id, request, &results);
            CheckSet(hr, results, asked);
            break;
        }
        case 5:
            if (sensor->OnClientConnect(nullptr, id) == S_OK) {
                ++clients;
            }
            break;
        case 6: { // beyond the connects too
            const HRESULT hr = sensor->OnClientDisconnect(nullptr, id);
            if (hr != (clients > 0 ? S_OK : E_UNEXPECTED)) {
                kelo::fuzz::Finding(kTarget, "disconnect", std::to_string(clients) + " clients, status " +
                                                               std::to_string(static_cast<unsigned>(hr)));
            }
            clients -= clients > 0 ? 1 : 0;
            break;
        }
        case 7:
            if (program.Byte() & 1) {
                sensor->OnClientSubscribeToEvents(nullptr, id);
                ++subscribers;
            } else {
                const HRESULT hr = sensor->OnClientUnsubscribeFromEvents(nullptr, id);
                if (hr != (subscribers > 0 ? S_OK : E_UNEXPECTED)) {
                    kelo::fuzz::Finding(kTarget, "unsubscribe", std::to_string(subscribers) + " subscribers, status " +
                                                                    std::to_string(static_cast<unsigned>(hr)));
                }
                subscribers -= subscribers > 0 ? 1 : 0;
            }
            break;
        case 8: // the device leaves D0: sleep or hibernation
            if (!suspended) {
                sensor->SuspendLocationSource();
                suspended = true;
            }
            break;
        case 9: // and comes back, as the framework pairs them
            if (suspended) {
                sensor->ResumeLocationSource();
                suspended = false;
            }
            break;
        }
        observe();
    }

    for (; subscribers > 0; --subscribers) {
        sensor->OnClientUnsubscribeFromEvents(nullptr, id);
    }
    for (; clients > 0; --clients) {
        if (sensor->OnClientDisconnect(nullptr, id) != S_OK) {
            kelo::fuzz::Finding(kTarget, "disconnect", "a counted client was refused");
        }
    }
    CLocationSensor::SetProcessSensor(nullptr);
    sensor->StopOutstandingBridge();
    if (bridge.starts.load() != seenStarts || (running && bridge.stops.load() == seenStops)) {
        kelo::fuzz::Finding(kTarget, "bridge", "left running: " + std::to_string(bridge.starts.load()) + " starts, " +
                                                   std::to_string(bridge.stops.load()) + " stops");
    }
    properties.Release();
    fields.Release();
    const ULONG left = sensor->Release();
    if (left != 0) {
        kelo::fuzz::Finding(kTarget, "sensor", std::to_string(left) + " references left");
    }
    CloseHandle(dataUpdated);
    CloseHandle(stateChanged);
    return 0;
}
