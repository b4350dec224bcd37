// Position service: NMEA reporting and automatic tracking, switched per client.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

void Switch(std::set<uint8_t>& clients, uint8_t clientId, bool on)
{
    if (on) {
        clients.insert(clientId);
    } else {
        clients.erase(clientId);
    }
}

// Other event-report indicators are not modelled; a request without the NMEA indicator changes nothing.
void SetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    bool ok = true;
    const Tlv* nmea = OptionalTlv(request, 0x10, 1, reply, ok);
    if (ok && nmea != nullptr) {
        Switch(state.status.nmeaReports, request.clientId, nmea->value[0] != 0);
    }
}

void SetAutoTrackingState(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tracking = RequireTlv(request, 0x01, 1, reply);
    if (tracking != nullptr) {
        Switch(state.status.autoTracking, request.clientId, tracking->value[0] != 0);
    }
}

constexpr HandlerRow kRows[] = {
    {0x01, SetEventReport},
    {0x31, SetAutoTrackingState},
};

} // namespace

const ServiceTable& PdsServiceTable()
{
    static const ServiceTable table{kServicePds, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
