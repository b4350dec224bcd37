// The sensor driver under the framework host: load and unload, device creation, hardware preparation and
// release, the client-count, power and removal policies of the position source, the event thread's posts,
// and the queue's refusals.
#include "bridge_scene.h"
#include "location_driver.h"
#include "location_sensor.h"
#include "nmea_sentences.h"

#include "kelo_umdf_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using kelo::umdf::DriverLibrary;
using kelo::umdf::Host;
using kelo::umdf::PostedEvent;
using kelo::umdf::SensorClient;

namespace {

// The sensor is function MI_03 and the adapter function MI_00 of one device, joined by the parts
// vid_1234&pid_5678& and 7&1a2b3c4d&0. The adapter path is already lower case, so it can be
// compared directly with the path the bridge was started with.
constexpr wchar_t kInstanceId[] = L"USB\\VID_1234&PID_5678&MI_03\\7&1A2B3C4D&0&0003";
constexpr wchar_t kAdapterPath[] =
    L"\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b3c4d&0&0000#{ad498944-762f-11d0-8dcb-00c04fc3358c}\\{0a1b}";

// Positions are degrees and minutes: 4807.038 is 48 + 7.038 / 60 = 48.1173, and 01131.000 is 11 +
// 31 / 60 = 11.516667. The second fix moves the latitude by 0.002 minutes, to 48.117333, so the
// two can be told apart.
const std::wstring kFix = Nmea("PHXFI,123519.0,4807.038,N,01131.000,E,545.4,12.5");
const std::wstring kOtherFix = Nmea("PHXFI,123520.0,4807.040,N,01131.000,E,545.4,12.5");

// The host gets the exports by address and not by a library path. The driver's static state, such
// as the process sensor, is therefore shared by the tests, and TearDown checks that none is left.
DriverLibrary LocationLibrary()
{
    DriverLibrary library;
    library.getClassObject = &DllGetClassObject;
    library.canUnloadNow = &DllCanUnloadNow;
    library.version = &Microsoft_WDF_UMDF_Version;
    library.driverClass = CLSID_LocationSensorDriver;
    return library;
}

// As the bridge's worker delivers it: one 8-bit sentence per call of the callback it was started with.
void Deliver(const std::wstring& sentence)
{
    // Each wide character is cut to one byte, which holds only for ASCII text such as these
    // sentences.
    const std::string narrow(sentence.begin(), sentence.end());
    GeoBridgeNmeaCallback callback = Bridge().lastCallback.load();
    ASSERT_NE(nullptr, callback) << "the bridge was never started";
    callback(narrow.c_str());
}

double Double(IPortableDeviceValues* values, REFPROPERTYKEY key)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(S_OK, values->GetValue(key, &v));
    // Any other type becomes NAN, and since a comparison with NAN is false, EXPECT_NEAR then
    // fails.
    const double d = v.vt == VT_R8 ? v.dblVal : v.vt == VT_R4 ? v.fltVal : NAN;
    PropVariantClear(&v);
    return d;
}

class DriverFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BridgeScene::Get().Reset(kAdapterPath);
    }
    // Unload comes first, because the checks after it ask whether everything was let go: no live
    // framework objects, a driver that may be unloaded and no process sensor left for the next
    // test.
    void TearDown() override
    {
        host_.Unload();
        EXPECT_EQ(std::vector<std::string>{}, host_.Faults());
        EXPECT_EQ(0, host_.LiveObjects());
        EXPECT_EQ(S_OK, DllCanUnloadNow());
        EXPECT_EQ(nullptr, CLocationSensor::ProcessSensor());
    }
    void StartDevice()
    {
        ASSERT_EQ(S_OK, host_.Load(LocationLibrary()));
        ASSERT_EQ(S_OK, host_.AddDevice(kInstanceId));
        ASSERT_EQ(S_OK, host_.Start());
    }
    // The first state change a subscribed client sees.
    static SensorState StateOf(const std::vector<PostedEvent>& events)
    {
        for (const auto& event : events) {
            if (event.stateChange) {
                return event.state;
            }
        }
        // No state change at all reads as an error state, so a test that expects READY fails and
        // does not pass by accident.
        return SENSOR_STATE_ERROR;
    }

    Host host_;
};

TEST_F(DriverFrameTest, ExportsAnswerForTheOneClassAndTheFrameworkVersion)
{
    void* object = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(CLSID_PortableDeviceValues, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(1u, Microsoft_WDF_UMDF_Version.MajorNumber);
    EXPECT_EQ(9u, Microsoft_WDF_UMDF_Version.MinorNumber);
    EXPECT_EQ(S_OK, DllRegisterServer());
    EXPECT_EQ(S_OK, DllUnregisterServer());

    ASSERT_EQ(S_OK, host_.Load(LocationLibrary()));
    EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "the driver object is alive";
}

TEST_F(DriverFrameTest, DeviceIsCreatedAsAFilterThatForwardsFileRequestsAndDoesNotOwnPowerPolicy)
{
    ASSERT_EQ(S_OK, host_.Load(LocationLibrary()));
    ASSERT_EQ(S_OK, host_.AddDevice(kInstanceId));
    const auto settings = host_.CreatedDeviceSettings();
    EXPECT_EQ(None, settings.lockingConstraint);
    EXPECT_FALSE(settings.powerPolicyOwner);
    EXPECT_EQ(WdfTrue, settings.autoForwardCreateCleanupClose);
    EXPECT_EQ(0u, BridgeScene::Get().DriverLoads()) << "nothing is loaded before the hardware is prepared";
}

TEST_F(DriverFrameTest, ClientReceivesReadyAndDataEventsWithTheFixValues)
{
    StartDevice();
    SensorClient client(host_);
    ASSERT_EQ(S_OK, client.Connect());
    ASSERT_EQ(S_OK, client.Subscribe());
    // Connecting alone starts the source; subscribing only decides who receives events.
    EXPECT_EQ(1, Bridge().starts);
    EXPECT_EQ(kAdapterPath, Bridge().LastStartPath());

    Deliver(kFix);
    // Events are posted from the driver's event thread, not from within Deliver, so the test has
    // to wait for them.
    auto events = client.WaitEvents(2);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(SENSOR_STATE_READY, StateOf(events));
    const PostedEvent* data = nullptr;
    for (const auto& event : events) {
        data = !event.stateChange ? &event : data;
    }
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(L"KeloLocation", data->sensorId);
    GUID eventId;
    ASSERT_EQ(S_OK, data->values->GetGuidValue(SENSOR_EVENT_PARAMETER_EVENT_ID, &eventId));
    EXPECT_EQ(SENSOR_EVENT_DATA_UPDATED, eventId);
    EXPECT_NEAR(48.1173, Double(data->values, SENSOR_DATA_TYPE_LATITUDE_DEGREES), 1e-9);
    EXPECT_NEAR(11.516666667, Double(data->values, SENSOR_DATA_TYPE_LONGITUDE_DEGREES), 1e-6);
    EXPECT_NEAR(545.4, Double(data->values, SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS), 1e-9);
    EXPECT_NEAR(12.5, Double(data->values, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 1e-9);

    CComPtr<IPortableDeviceValues> values;
    ASSERT_EQ(S_OK, client.GetDataFields(&values));
    EXPECT_NEAR(48.1173, Double(values, SENSOR_DATA_TYPE_LATITUDE_DEGREES), 1e-9);

    Deliver(kOtherFix);
    events = client.WaitEvents(1);
    // The sensor is READY already, so a second fix brings a data event and no state change.
    ASSERT_EQ(1u, events.size());
    EXPECT_FALSE(events[0].stateChange);
    EXPECT_NEAR(48.1173333, Double(events[0].values, SENSOR_DATA_TYPE_LATITUDE_DEGREES), 1e-6);
}

TEST_F(DriverFrameTest, OnlySubscribedClientsReceiveEvents)
{
    StartDevice();
    SensorClient listener(host_);
    SensorClient other(host_);
    ASSERT_EQ(S_OK, listener.Connect());
    ASSERT_EQ(S_OK, other.Connect());
    ASSERT_EQ(S_OK, listener.Subscribe());
    Deliver(kFix);
    // Waiting for the listener's two events first gives the posts time to go out, so the empty
    // list of the other client means something.
    EXPECT_EQ(2u, listener.WaitEvents(2).size());
    EXPECT_TRUE(other.TakeEvents().empty());
}

// Each row: a sequence of host and client steps, and the bridge's starts and stops and the state after it.
struct SourceCase {
    const char* name;
    std::vector<const char*> steps;
    int starts;
    int stops;
    ULONG state;
};

// DriverFrameTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SourcePolicyTest : public DriverFrameTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourcePolicyTest, BridgeStartsAndStopsFollowClientsPowerAndRemoval)
{
    StartDevice();
    SensorClient first(host_);
    SensorClient second(host_);
    for (const char* step : GetParam().steps) {
        const std::string s = step;
        HRESULT hr = S_OK;
        if (s == "connect1") hr = first.Connect();
        else if (s == "connect2") hr = second.Connect();
        else if (s == "subscribe1") hr = first.Subscribe();
        else if (s == "disconnect1") hr = first.Disconnect();
        else if (s == "disconnect2") hr = second.Disconnect();
        else if (s == "close1") first.Close();
        else if (s == "fix") Deliver(kFix);
        else if (s == "sleep") hr = host_.Sleep(PowerActionSleep);
        else if (s == "hibernate") hr = host_.Sleep(PowerActionHibernate);
        else if (s == "idle") hr = host_.Sleep(PowerActionNone);
        else if (s == "wake") hr = host_.Wake(PowerActionSleep);
        else if (s == "wakeidle") hr = host_.Wake(PowerActionNone);
        else if (s == "queryremove") hr = host_.QueryRemove();
        else if (s == "querystop") hr = host_.QueryStop();
        else if (s == "surprise") hr = host_.SurpriseRemove();
        else FAIL() << "unknown step " << s;
        EXPECT_EQ(S_OK, hr) << s;
    }
    EXPECT_EQ(GetParam().starts, Bridge().starts);
    EXPECT_EQ(GetParam().stops, Bridge().stops);
    // The state can be read only while a sensor exists; if removal has destroyed it, the row's
    // state is not compared.
    if (CLocationSensor* sensor = CLocationSensor::ProcessSensor()) {
        EXPECT_EQ(GetParam().state, sensor->GetState());
    }
}

// How the counts come about: in WakeStartsAgain the connect is start 1, sleep is stop 1 and wake
// is start 2, since the client stayed connected. The idle row uses PowerActionNone, so it keeps 1
// start and 0 stops and stays READY. In NoRestartByAnotherClientAfterQueryRemove the second
// connect succeeds, yet the start count remains 1. Sleep with a client leaves INITIALIZING,
// whereas a query for removal leaves NO_DATA.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SourcePolicyTest,
    ::testing::Values(
        SourceCase{"TwoClientsOneStart", {"connect1", "connect2"}, 1, 0, SENSOR_STATE_NO_DATA},
        SourceCase{"FirstLeavesNoStop", {"connect1", "connect2", "disconnect1"}, 1, 0, SENSOR_STATE_NO_DATA},
        SourceCase{"LastLeavesOneStop", {"connect1", "connect2", "disconnect1", "disconnect2"}, 1, 1,
                   SENSOR_STATE_NO_DATA},
        SourceCase{"CloseDisconnects", {"connect1", "close1"}, 1, 1, SENSOR_STATE_NO_DATA},
        SourceCase{"SleepStopsAndInitialises", {"connect1", "subscribe1", "fix", "sleep"}, 1, 1,
                   SENSOR_STATE_INITIALIZING},
        SourceCase{"HibernateStops", {"connect1", "subscribe1", "fix", "hibernate"}, 1, 1, SENSOR_STATE_INITIALIZING},
        SourceCase{"WakeStartsAgain", {"connect1", "subscribe1", "fix", "sleep", "wake"}, 2, 1,
                   SENSOR_STATE_INITIALIZING},
        SourceCase{"IdlePowerLeavesTheSource", {"connect1", "subscribe1", "fix", "idle", "wakeidle"}, 1, 0,
                   SENSOR_STATE_READY},
        SourceCase{"SleepWithoutClientsDoesNothing", {"sleep", "wake"}, 0, 0, SENSOR_STATE_NO_DATA},
        SourceCase{"QueryRemoveStopsWithNoData", {"connect1", "subscribe1", "fix", "queryremove"}, 1, 1,
                   SENSOR_STATE_NO_DATA},
        SourceCase{"QueryStopStops", {"connect1", "querystop"}, 1, 1, SENSOR_STATE_NO_DATA},
        SourceCase{"NoRestartByAnotherClientAfterQueryRemove", {"connect1", "queryremove", "connect2"}, 1, 1,
                   SENSOR_STATE_NO_DATA},
        // The removal then cleans the client's file up, and its last disconnect stops once more.
        SourceCase{"SurpriseRemovalStops", {"connect1", "surprise"}, 1, 2, SENSOR_STATE_NO_DATA}),
    [](const ::testing::TestParamInfo<SourceCase>& row) { return std::string(row.param.name); });

TEST_F(DriverFrameTest, ReleaseStopsTheBridgeBeforeTheSensorGoes)
{
    StartDevice();
    SensorClient client(host_);
    ASSERT_EQ(S_OK, client.Connect());
    ASSERT_NE(nullptr, CLocationSensor::ProcessSensor());
    EXPECT_EQ(1u, BridgeScene::Get().DriverLoads());
    // Remove runs with the client still connected, so the stop counted below comes from the
    // teardown and not from a Disconnect call by the test.
    ASSERT_EQ(S_OK, host_.Remove());
    EXPECT_EQ(1, Bridge().stops);
    EXPECT_EQ(0u, BridgeScene::Get().DriverLoads()) << "the library is freed with the sensor";
    EXPECT_EQ(nullptr, CLocationSensor::ProcessSensor());
    EXPECT_FALSE(host_.DevicePresent());
}

TEST_F(DriverFrameTest, MissingBridgeLibraryLeavesTheDeviceWithoutASensor)
{
    BridgeScene::Get().SetLibraryPresent(false);
    // Starting succeeds even without the library: the device stays up without a sensor, and the
    // power and removal calls below must still return S_OK.
    StartDevice();
    EXPECT_EQ(nullptr, CLocationSensor::ProcessSensor());
    SensorClient client(host_);
    EXPECT_EQ(E_UNEXPECTED, client.Connect()) << "messages fail without a class extension";
    EXPECT_EQ(S_OK, host_.Sleep(PowerActionSleep));
    EXPECT_EQ(S_OK, host_.QueryRemove());
}

TEST_F(DriverFrameTest, RestartAfterAFailedPreparationStillPostsEvents)
{
    BridgeScene::Get().SetLibraryPresent(false);
    StartDevice();
    // Releases a preparation that never got as far as a sensor. A request to stop the event thread
    // left over from here would end the thread of the next Start.
    ASSERT_EQ(S_OK, host_.StopDevice());
    BridgeScene::Get().SetLibraryPresent(true);
    ASSERT_EQ(S_OK, host_.Start());
    SensorClient client(host_);
    ASSERT_EQ(S_OK, client.Connect());
    ASSERT_EQ(S_OK, client.Subscribe());
    Deliver(kFix);
    EXPECT_EQ(SENSOR_STATE_READY, StateOf(client.WaitEvents(2))) << "the event thread must still run";
    // A stale stop could only have let the first signals through before ending the thread.
    Deliver(kOtherFix);
    EXPECT_EQ(1u, client.WaitEvents(1).size());
}

TEST_F(DriverFrameTest, SecondPreparationTearsTheFirstDown)
{
    StartDevice();
    CLocationSensor* first = CLocationSensor::ProcessSensor();
    ASSERT_NE(nullptr, first);
    // Prepares again with no release in between. The sensors are not compared by address, because
    // a new one may be placed where the old one was; a load count of 1 and not 2 shows that the
    // first was torn down.
    ASSERT_EQ(S_OK, host_.Start());
    EXPECT_NE(nullptr, CLocationSensor::ProcessSensor());
    EXPECT_EQ(1u, BridgeScene::Get().DriverLoads()) << "the first preparation's library was freed";
}

TEST_F(DriverFrameTest, OtherControlCodesAreRefusedWithNoData)
{
    StartDevice();
    const auto file = host_.OpenFile();
    // 1 is the connect message, as in MessageBuffersAreCheckedByTheClassExtension. The refused
    // call connects nothing and the read-only code does, so closing the file gives exactly one
    // stop.
    const uint32_t message = 1;
    const auto refused = host_.DeviceIoControl(file, 0x222000, &message, sizeof(message), 16);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), refused.status);
    EXPECT_EQ(0u, refused.information);
    const auto readOnly = host_.DeviceIoControl(file, IOCTL_WPD_MESSAGE_READ_ACCESS, &message, sizeof(message), 16);
    EXPECT_EQ(S_OK, readOnly.status) << "the read-only message code also reaches the class extension";
    host_.CloseFile(file);
    EXPECT_EQ(1, Bridge().stops) << "cleanup disconnected the client the message had connected";
}

TEST_F(DriverFrameTest, MessageBuffersAreCheckedByTheClassExtension)
{
    StartDevice();
    const auto file = host_.OpenFile();
    const uint32_t connect = 1;
    // Both sizes are measured against the 4 bytes of a message: 3 in gives E_INVALIDARG, 4 in with
    // 3 out gives the insufficient-buffer error, and 4 in with 16 out passes.
    struct {
        size_t input, output;
        HRESULT status;
    } cases[] = {
        {sizeof(connect) - 1, 16, E_INVALIDARG},
        {sizeof(connect), sizeof(connect) - 1, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {sizeof(connect), 16, S_OK},
    };
    for (const auto& c : cases) {
        const auto result = host_.DeviceIoControl(file, IOCTL_WPD_MESSAGE_READWRITE_ACCESS, &connect, c.input, c.output);
        EXPECT_EQ(c.status, result.status) << c.input << "/" << c.output;
        EXPECT_LE(result.information, c.output);
    }
    EXPECT_EQ(1, Bridge().starts) << "only the well-formed message connected";
    host_.CloseFile(file);
}

// Remove has to stop the bridge, and the stop hook joins a worker that may be inside OnNmeaText at
// that moment. If the driver held a lock across the stop that OnNmeaText also needs, the join
// would never return and the test would hang.
TEST_F(DriverFrameTest, TeardownWhileTheBridgeDeliversDoesNotDeadlock)
{
    StartDevice();
    SensorClient client(host_);
    ASSERT_EQ(S_OK, client.Connect());
    ASSERT_EQ(S_OK, client.Subscribe());
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Declared before the hook, which captures it by reference, and started after the hook is set.
    // The hook may run only once for this thread, since joining it again would throw.
    std::thread worker;
    // The bridge's stop waits for its worker; the sensor is released only after that.
    Bridge().SetOnStop([&] {
        stop = true;
        worker.join();
    });
    worker = std::thread([&] {
        const std::string a(kFix.begin(), kFix.end());
        const std::string b(kOtherFix.begin(), kOtherFix.end());
        while (!stop.load()) {
            // The bridge's worker reaches the sensor only through the process pointer, as the callback does.
            CLocationSensor::OnNmeaText((delivered++ % 2 == 0 ? a : b).c_str());
        }
    });
    // Removal waits for 100 deliveries, so that it meets a worker in full flow and not one still
    // starting.
    while (delivered.load() < 100) {
        std::this_thread::yield();
    }
    ASSERT_EQ(S_OK, host_.Remove());
    // Shows that the hook ran and joined; destroying a thread that is still joinable would call
    // std::terminate.
    EXPECT_FALSE(worker.joinable());
    EXPECT_EQ(nullptr, CLocationSensor::ProcessSensor());
}

} // namespace
