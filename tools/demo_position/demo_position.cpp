// The position scene of the demonstration program, the whole road of the module's NMEA sentences: the
// network driver brings the module's adapter up with the control-device filter in its stack, the framework
// host loads the location sensor driver, whose first client makes it start the position bridge; the bridge
// finds the adapter, opens its control device and switches NMEA reporting and automatic tracking on; then
// the module's receiver reports a second of sentences, and the client receives the fix.
#include "demo_position.h"

#include <string>
#include <vector>

#include "road_kernel.h"
#include "user_side.h"

namespace {

// Two seconds of a receiver's output, checksums added by Sentence(); the fix sentence closes each second.
const std::vector<std::vector<const char*>> kSeconds = {
    {
        "GPGGA,123519.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,",
        "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.6",
        "GPGSV,2,1,08,04,62,281,45,05,17,043,38,09,45,174,44,12,33,305,41",
        "GPGSV,2,2,08,24,12,067,35,25,58,122,47,29,21,223,39,31,09,312,30",
        "GPRMC,123519.00,A,4807.0380,N,01131.0000,E,12.4,084.4,181226,,,A",
        "PHXFI,123519.0,4807.0380,N,01131.0000,E,545.4,12.5",
    },
    {
        "GPGGA,123520.00,4807.0386,N,01131.0060,E,1,09,0.8,545.6,M,46.9,M,,",
        "GPRMC,123520.00,A,4807.0386,N,01131.0060,E,12.6,085.0,181226,,,A",
        "PHXFI,123520.0,4807.0386,N,01131.0060,E,545.6,10.0",
    },
};

std::string Sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// What the client's events said: the state so far and the values of its last data event.
void PrintFix(FILE* out, size_t number, bool ready, const kelo::road::ClientFix& fix)
{
    std::fprintf(out, "client: state %s, fix %zu arrived:\n", ready ? "READY" : "not ready", number);
    std::fprintf(out, "  latitude %.6f, longitude %.6f degrees, altitude %.1f m above sea level\n", fix.latitude,
                 fix.longitude, fix.altitude);
    std::fprintf(out, "  speed %.1f knots, heading %.1f degrees true\n", fix.speedKnots, fix.heading);
    std::fprintf(out, "  accuracy %.1f m error radius, %.0f satellites used\n", fix.errorRadius, fix.satellitesUsed);
}

// The user-mode half, from the sensor driver's start to the client's fix; the kernel half is up.
void RunUserSide(FILE* out, kelo::demo::RoadKernel& kernel)
{
    kelo::road::UserSide user(kernel.AdapterGuid());
    if (!user.StartSensor()) {
        std::fprintf(out, "sensor driver: KeloLocation.dll did not start, or its client could not connect\n");
        return;
    }
    std::fprintf(out, "sensor driver: KeloLocation.dll loaded by the framework host, a client connected and "
                      "subscribed\n");
    const bool on = kernel.WaitReportingOn();
    std::fprintf(out, "bridge: GeoBridge.dll started by the first client, found the adapter and %s; the module "
                      "received:\n",
                 on ? "opened its control device" : "did NOT switch reporting on");
    for (const std::string& request : kernel.PositionRequests()) {
        std::fprintf(out, "  %s\n", request.c_str());
    }
    if (!on) {
        return;
    }
    // Each second's fix sentence gives one data update; the first also makes the sensor ready.
    bool ready = false;
    size_t fixes = 0;
    for (const auto& second : kSeconds) {
        std::fprintf(out, "module: the GPS receiver reports a second of NMEA sentences\n");
        for (const char* body : second) {
            const std::string sentence = Sentence(body);
            const size_t indications = kernel.PushNmea(sentence);
            std::fprintf(out, "  %s (%zu indication)\n", sentence.substr(0, sentence.size() - 2).c_str(),
                         indications);
        }
        const kelo::road::ClientFix fix = user.WaitFix(ready ? 1 : 2);
        ready = ready || fix.ready;
        fixes += fix.dataEvents;
        PrintFix(out, fixes, ready, fix);
    }
    user.StopSensor();
}

} // namespace

void KeloDemoPositionScene(FILE* out)
{
    std::fprintf(out, "== position: the module's GPS through the network driver, the filter's control device, "
                      "the bridge and the sensor driver\n");
    kelo::demo::RoadKernel kernel;
    if (kernel.Start(out)) {
        RunUserSide(out, kernel);
    }
}
