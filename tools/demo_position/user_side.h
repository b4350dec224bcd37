// The user-mode half of the road of one NMEA sentence, kept apart from the kernel half (their platform
// headers do not mix): the system as installed (plug-in folder with a plug-in describing the module, the
// bridge and the sensor driver in the system folder, the adapter's interface listed by SetupAPI, the
// kernel's devices reachable through "\\.\" names), the bridge library loaded by path, and the sensor
// driver loaded into the framework host with one subscribed client.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelo::road {

// The fix values a client received in its last data event.
struct ClientFix {
    bool ready = false;     // a READY state change came
    size_t dataEvents = 0;
    double latitude = 0, longitude = 0, altitude = 0, speedKnots = 0, heading = 0, errorRadius = 0;
    double satellitesUsed = 0;
};

class UserSide {
public:
    // `adapterGuid`: the adapter's NetCfgInstanceId; the module is USB 1234:5678 with the adapter on MI_00.
    explicit UserSide(const std::string& adapterGuid);
    ~UserSide();
    UserSide(const UserSide&) = delete;
    UserSide& operator=(const UserSide&) = delete;

    // The adapter's device-interface path, lower case, as the sensor gives it to the bridge.
    std::wstring AdapterPath() const;

    // The bridge library through its exports.
    bool LoadBridge();
    bool StartBridge();
    bool StopBridge();
    bool DeviceKey(std::wstring* key);
    // Sentences the callback received so far.
    std::vector<std::string> Sentences();

    // The sensor driver in the framework host, its device started and a client connected and subscribed.
    bool StartSensor();
    // Waits for `events` events of the client and reads the last data event's values.
    ClientFix WaitFix(size_t events);
    // The client's events since the last look, without waiting.
    ClientFix TakeFix();
    // The sensor's device goes as a module pulled out takes it: the framework's surprise-removal sequence.
    bool SurpriseRemoveSensor();
    // The client's data request; false when the sensor answers it with an error.
    bool ClientGetsData();
    // Handles open in the user-mode stand-in (files, events, threads of the bridge and the framework host).
    static size_t OpenHandles();
    void StopSensor();

private:
    struct sState;
    std::unique_ptr<sState> state_;
};

} // namespace kelo::road
