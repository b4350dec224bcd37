// The kernel half of the position scene's road, kept apart from the user-mode half (their platform headers
// do not mix): the simulated module's network function on the USB bus, the control-device filter in its
// stack and the network driver's adapter on it, which registers the control device the bridge opens.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kelo::demo {

class RoadKernel {
public:
    RoadKernel();
    ~RoadKernel();   // halts the adapter and unloads both drivers (leaves the stand-in as it found it)
    RoadKernel(const RoadKernel&) = delete;
    RoadKernel& operator=(const RoadKernel&) = delete;

    // Loads the filter and the network driver and brings the adapter up, telling `out`; false when a step fails.
    bool Start(FILE* out);
    // The adapter's NetCfgInstanceId, which names its control device.
    std::string AdapterGuid() const;
    // Waits (bounded, real time) until the module has NMEA reporting and automatic tracking on.
    bool WaitReportingOn();
    // The position-service requests the module received: message id and each TLV, one line each.
    std::vector<std::string> PositionRequests() const;
    // One NMEA sentence from the module's receiver; the number of indications it made.
    size_t PushNmea(const std::string& sentence);

private:
    struct sState;
    std::unique_ptr<sState> state_;
};

} // namespace kelo::demo
