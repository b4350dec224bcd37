// The framework host as a test drives it: loads a driver library through its exports, adds one device and
// runs the PnP and power sequences the framework runs, opens files and sends device-control requests, and
// records framework verifier faults. A sensor client connects, subscribes and reads through the sensor
// class extension the driver creates.
#pragma once

#include "kelo_sensors_class_extension.h"
#include "kelo_wudf.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelo::umdf {

// The exports of a driver library as the host binds them.
struct DriverLibrary {
    HRESULT (*getClassObject)(REFCLSID clsid, REFIID riid, void** ppv) = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
    const UMDF_VERSION_DATA* version = nullptr;
    CLSID driverClass = GUID_NULL;
};

// A client's portable-device message as the stand-in frames it: the input buffer starts with the command.
enum class SensorCommand : uint32_t {
    Connect = 1,
    Disconnect = 2,
    Subscribe = 3,
    Unsubscribe = 4,
    GetDataFields = 5,
    GetProperties = 6,
};
// The smallest input and output buffers the class extension accepts for a message.
constexpr size_t kSensorMessageInputSize = sizeof(uint32_t);
constexpr size_t kSensorMessageOutputSize = sizeof(uint32_t);

// One event the class extension delivered to a client.
struct PostedEvent {
    std::wstring sensorId;
    bool stateChange = false;
    SensorState state = SENSOR_STATE_NOT_AVAILABLE;
    // The event's values (data events); a counted reference.
    CComPtr<IPortableDeviceValues> values;
};

// What a driver chose for its device at creation.
struct DeviceSettings {
    WDF_CALLBACK_CONSTRAINT lockingConstraint = WdfCallbackConstraintInvalid;
    bool powerPolicyOwner = true;
    WDF_TRI_STATE autoForwardCreateCleanupClose = WdfUseDefault;
};

// A file opened on the device; the host's handle to it.
struct FileHandle {
    uint32_t id = 0;
};

// The answer of one device-control request.
struct RequestResult {
    HRESULT status = E_FAIL;
    SIZE_T information = 0;
    // The values a GetDataFields or GetProperties message answered.
    CComPtr<IPortableDeviceValues> values;
};

class Host {
public:
    // The device's property store lives as long as the host, as the registry keeps it across restarts.
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Version check, class factory, driver entry, OnInitialize.
    HRESULT Load(const DriverLibrary& library);
    // OnDeviceAdd with a device of this instance id.
    HRESULT AddDevice(const std::wstring& instanceId);
    // The start sequence: OnPrepareHardware, then OnD0Entry from D3Final.
    HRESULT Start();
    // Leaving and entering full power under a system power action (sleep, hibernation, none for idle).
    HRESULT Sleep(POWER_ACTION action);
    HRESULT Wake(POWER_ACTION action);
    HRESULT QueryRemove();
    HRESULT QueryStop();
    // A PnP stop (rebalance): OnD0Exit to D3Final and OnReleaseHardware; the device stays, Start again.
    HRESULT StopDevice();
    // Orderly removal: OnD0Exit to D3Final, OnReleaseHardware, the device deleted.
    HRESULT Remove();
    // OnSurpriseRemoval, then OnD0Exit and OnReleaseHardware, the device deleted.
    HRESULT SurpriseRemove();
    // Files still open are cleaned up, the device removed, OnDeinitialize, the driver released; then
    // the library's DllCanUnloadNow is asked and recorded as a fault unless it answers S_OK.
    void Unload();

    FileHandle OpenFile();
    // Sends one request on the file's queue and waits until the driver completes it.
    RequestResult DeviceIoControl(FileHandle file, ULONG controlCode, const void* input, size_t inputSize,
                                  size_t outputSize);
    // Cleanup (the driver's cleanup callback), then close.
    void CloseFile(FileHandle file);

    // How long DeviceIoControl waits for the driver's completion before it records a fault.
    void SetCompletionBound(std::chrono::milliseconds bound);

    // Events the class extension delivered to the client of this file, oldest first; waits for at least
    // `count` of them up to `bound` of real time (a guard against a hang, not an ordering).
    std::vector<PostedEvent> WaitEvents(FileHandle file, size_t count,
                                        std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Events delivered so far, without waiting, and forgotten.
    std::vector<PostedEvent> TakeEvents(FileHandle file);

    // The device's named property store, as the framework keeps it across device restarts.
    IWDFNamedPropertyStore* DeviceStore();
    // Framework verifier faults so far, each named; empty when the driver kept every rule.
    std::vector<std::string> Faults() const;
    // Framework objects still alive (device, queues, requests, files); 0 after a clean Unload.
    int LiveObjects() const;
    // Whether a device is added and started.
    bool DevicePresent() const;
    // The settings of the last device the driver created.
    DeviceSettings CreatedDeviceSettings() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A sensor client on its own file: connects, subscribes, reads values and events through the class extension.
class SensorClient {
public:
    explicit SensorClient(Host& host);
    ~SensorClient();
    SensorClient(const SensorClient&) = delete;
    SensorClient& operator=(const SensorClient&) = delete;

    HRESULT Send(SensorCommand command, RequestResult* result = nullptr);
    HRESULT Connect() { return Send(SensorCommand::Connect); }
    HRESULT Disconnect() { return Send(SensorCommand::Disconnect); }
    HRESULT Subscribe() { return Send(SensorCommand::Subscribe); }
    HRESULT Unsubscribe() { return Send(SensorCommand::Unsubscribe); }
    // *values is a counted reference.
    HRESULT GetDataFields(IPortableDeviceValues** values);
    std::vector<PostedEvent> WaitEvents(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        return host_.WaitEvents(file_, count, bound);
    }
    std::vector<PostedEvent> TakeEvents() { return host_.TakeEvents(file_); }
    // Closes the file (cleanup disconnects the client); further calls fail.
    void Close();
    FileHandle File() const { return file_; }

private:
    Host& host_;
    FileHandle file_;
    bool open_ = false;
};

} // namespace kelo::umdf
