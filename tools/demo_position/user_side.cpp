#include "user_side.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "geobridge.h"
#include "kelo_umdf_host.h"
#include "kelo_win32.h"
#include "kelo_win32_kernel_io.h"
#include "plugin_folder.h"

namespace kelo::road {
namespace {

constexpr wchar_t kSystemFolder[] = L"C:\\system";
// Carries interface number 03, the same function as the NMEA port announced in the constructor;
// the network adapter is 00.
constexpr wchar_t kSensorInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";
constexpr CLSID kLocationDriverClass = {0x3D675F8A, 0x8657, 0x4918, {0x8E, 0xF7, 0x16, 0xC1, 0x48, 0x59, 0xEC, 0xE6}};

// The bridge's callback is a plain function that gets only the sentence, with no pointer to a
// UserSide, so the sentences are kept in a global. The lock lets the callback run on another
// thread while Sentences() copies the list.
std::mutex gLock;
std::vector<std::string> gSentences;

void CollectSentence(const char* sentence)
{
    std::lock_guard<std::mutex> guard(gLock);
    gSentences.emplace_back(sentence);
}

template <class Function>
Function Export(HMODULE module, const char* name)
{
    // The step through void (*)() avoids compiler warnings about casting between unrelated
    // function types. A missing export stays null, which the bridge calls below test for.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Reads a number of any of four variant types as a double. A null collection, a failed read or
// another type gives 0, so a caller cannot tell a missing value from a real zero.
double Value(IPortableDeviceValues* values, REFPROPERTYKEY key)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    double value = 0;
    if (values != nullptr && SUCCEEDED(values->GetValue(key, &v))) {
        value = v.vt == VT_R8 ? v.dblVal : v.vt == VT_R4 ? v.fltVal : v.vt == VT_I4 ? v.lVal : v.vt == VT_UI4 ? v.ulVal : 0;
    }
    PropVariantClear(&v);
    return value;
}

} // namespace

struct UserSide::sState {
    std::wstring adapterPath;
    geobridge::test::cPluginFolder folder;
    kelo::win32::ProviderId kernelDevices = 0;
    HMODULE bridge = nullptr;
    HMODULE sensorLibrary = nullptr;
    std::unique_ptr<kelo::umdf::Host> host;
    std::unique_ptr<kelo::umdf::SensorClient> client;
};

UserSide::UserSide(const std::string& adapterGuid) : state_(std::make_unique<sState>())
{
    {
        // Drops sentences left by an earlier UserSide in the same process.
        std::lock_guard<std::mutex> guard(gLock);
        gSentences.clear();
    }
    state_->adapterPath = L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\" +
                          std::wstring(adapterGuid.begin(), adapterGuid.end());
    KeloTestPluginDevice modem = geobridge::test::PluginDevice(0x1234, 0x5678);
    modem.interfaces[0] = 0; // the network adapter's function
    modem.interfaces[2] = 3; // the NMEA port's
    state_->folder.Install("kelo.dll", {modem});
    // This host folder is the one the libraries are later loaded from as C:\system\drivers\UMDF.
    // copy_file throws if the target already exists or the folder is missing.
    const std::string drivers = state_->folder.HostRoot() + "/system/drivers/UMDF/";
    std::filesystem::copy_file(KELO_BRIDGE_LIBRARY, drivers + "GeoBridge.dll");
    std::filesystem::copy_file(KELO_SENSOR_LIBRARY, drivers + "KeloLocation.dll");
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, kSystemFolder);
    // Starts from an empty list, so the adapter and the port are the only interfaces announced.
    kelo::win32::ClearDeviceInterfaces();
    kelo::win32::AddDeviceInterface({GUID_NDIS_LAN_CLASS, state_->adapterPath, true, L""});
    kelo::win32::AddDeviceInterface({GUID_DEVINTERFACE_COMPORT,
                                     L"\\\\?\\USB#VID_1234&PID_5678&MI_03#7&1A2B3C4D&0&0003#{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
                                     true, L"Kelo NMEA Port (COM9)"});
    state_->kernelDevices = kelo::win32::InstallKernelDevices(kelo::win32::KernelCaller::LocalService);
}

// The sensor driver goes first because it uses the bridge. StopBridge must come before
// FreeLibrary, as it calls a function inside that library. The kernel devices are withdrawn only
// after both, so neither loses them while still running.
UserSide::~UserSide()
{
    StopSensor();
    if (state_->bridge != nullptr) {
        StopBridge();
        FreeLibrary(state_->bridge);
    }
    kelo::win32::RemoveDeviceProvider(state_->kernelDevices);
    kelo::win32::ClearDeviceInterfaces();
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, L"");
}

// Gives the path in lower case, the form the bridge calls below pass, while the interface was
// announced in mixed case: "USB#VID_1234" becomes "usb#vid_1234".
std::wstring UserSide::AdapterPath() const
{
    std::wstring lower = state_->adapterPath;
    for (wchar_t& c : lower) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return lower;
}

bool UserSide::LoadBridge()
{
    state_->bridge = LoadLibraryW(L"C:\\system\\drivers\\UMDF\\GeoBridge.dll");
    return state_->bridge != nullptr;
}

// Needs a successful LoadBridge first. False means either that the export is missing or that the
// bridge returned zero.
bool UserSide::StartBridge()
{
    auto start = Export<uint8_t (*)(const wchar_t*, GeoBridgeNmeaCallback)>(state_->bridge, "GeoBridgeStart");
    return start != nullptr && start(AdapterPath().c_str(), &CollectSentence) != 0;
}

bool UserSide::StopBridge()
{
    auto stop = Export<uint8_t (*)()>(state_->bridge, "GeoBridgeStop");
    return stop != nullptr && stop() != 0;
}

bool UserSide::DeviceKey(std::wstring* key)
{
    auto get = Export<uint8_t (*)(const wchar_t*, uint32_t, wchar_t*)>(state_->bridge, "GeoBridgeGetDeviceKey");
    // The size passed below must match this array. Zeroing it makes `key` an empty string if the
    // call is not made.
    wchar_t buffer[128] = {};
    const bool got = get != nullptr && get(AdapterPath().c_str(), 128, buffer) != 0;
    *key = buffer;
    return got;
}

std::vector<std::string> UserSide::Sentences()
{
    std::lock_guard<std::mutex> guard(gLock);
    return gSentences;
}

// Loads the library, lets the host load the driver, add the device and start it, then connects and
// subscribes a client. The first failure ends the sequence and leaves the earlier steps in place;
// StopSensor, also called by the destructor, releases them.
bool UserSide::StartSensor()
{
    state_->sensorLibrary = LoadLibraryW(L"C:\\system\\drivers\\UMDF\\KeloLocation.dll");
    if (state_->sensorLibrary == nullptr) {
        return false;
    }
    kelo::umdf::DriverLibrary library;
    library.getClassObject = Export<HRESULT (*)(REFCLSID, REFIID, void**)>(state_->sensorLibrary, "DllGetClassObject");
    library.canUnloadNow = Export<HRESULT (*)()>(state_->sensorLibrary, "DllCanUnloadNow");
    // This export is data, not a function, so it is cast directly instead of going through Export.
    library.version = reinterpret_cast<const UMDF_VERSION_DATA*>(GetProcAddress(state_->sensorLibrary, "Microsoft_WDF_UMDF_Version"));
    library.driverClass = kLocationDriverClass;
    state_->host = std::make_unique<kelo::umdf::Host>();
    if (FAILED(state_->host->Load(library)) || FAILED(state_->host->AddDevice(kSensorInstanceId)) ||
        FAILED(state_->host->Start())) {
        return false;
    }
    state_->client = std::make_unique<kelo::umdf::SensorClient>(*state_->host);
    return SUCCEEDED(state_->client->Connect()) && SUCCEEDED(state_->client->Subscribe());
}

namespace {

// Folds a batch of events into one fix: the last state change decides `ready`, and the last data
// event supplies the values. A READY event followed by one data event gives ready = true and
// dataEvents = 1. A batch without a state change leaves `ready` at its default, so a caller who
// needs the state over several batches must remember it.
ClientFix FixOf(const std::vector<kelo::umdf::PostedEvent>& events)
{
    ClientFix fix;
    for (const auto& event : events) {
        if (event.stateChange) {
            fix.ready = event.state == SENSOR_STATE_READY;
            continue;
        }
        ++fix.dataEvents;
        IPortableDeviceValues* values = event.values;
        // Every field is overwritten for each data event, so one that the latest event lacks
        // becomes 0 instead of keeping its earlier value.
        fix.latitude = Value(values, SENSOR_DATA_TYPE_LATITUDE_DEGREES);
        fix.longitude = Value(values, SENSOR_DATA_TYPE_LONGITUDE_DEGREES);
        fix.altitude = Value(values, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS);
        fix.speedKnots = Value(values, SENSOR_DATA_TYPE_SPEED_KNOTS);
        fix.heading = Value(values, SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES);
        fix.errorRadius = Value(values, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS);
        fix.satellitesUsed = Value(values, SENSOR_DATA_TYPE_SATELLITES_USED_COUNT);
    }
    return fix;
}

} // namespace

// `events` counts state changes and data updates together: the scene asks for 2 the first time,
// for the change to READY and the first fix, and for 1 afterwards. StartSensor must have made the
// client.
ClientFix UserSide::WaitFix(size_t events)
{
    return FixOf(state_->client->WaitEvents(events, std::chrono::seconds(20)));
}

bool UserSide::ClientGetsData()
{
    CComPtr<IPortableDeviceValues> values;
    return state_->client != nullptr && SUCCEEDED(state_->client->GetDataFields(&values));
}

size_t UserSide::OpenHandles() { return kelo::win32::OpenHandleCount(); }

ClientFix UserSide::TakeFix() { return FixOf(state_->client->TakeEvents()); }

bool UserSide::SurpriseRemoveSensor() { return state_->host != nullptr && SUCCEEDED(state_->host->SurpriseRemove()); }

// Takes things down in the reverse of StartSensor's order: the client uses the host, and the host
// runs code from the library, so the library is freed last. Each pointer is cleared, which makes a
// second call harmless, such as the destructor's after the scene's own.
void UserSide::StopSensor()
{
    if (state_->client != nullptr) {
        state_->client->Close();
        state_->client.reset();
    }
    if (state_->host != nullptr) {
        state_->host->Unload();
        state_->host.reset();
    }
    if (state_->sensorLibrary != nullptr) {
        FreeLibrary(state_->sensorLibrary);
        state_->sensorLibrary = nullptr;
    }
}

} // namespace kelo::road
