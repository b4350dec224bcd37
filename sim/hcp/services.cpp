// The service list of the device, what it reports on its own, and the TLV checks the handlers share.
#include "device_state.h"

namespace kelo::sim::detail {

using namespace kelo::sim::hcp;

// Returns null for a service the device does not offer, which the caller has to handle.
const ServiceTable* FindServiceTable(uint8_t service)
{
    // Filled on the first call, so it does not depend on the initialization order of the service
    // files. A new service must be listed here to be found.
    static const ServiceTable* const kTables[] = {
        &ControlServiceTable(), &WdsServiceTable(), &DmsServiceTable(),
        &NasServiceTable(),     &WmsServiceTable(), &PdsServiceTable(),
    };
    for (const ServiceTable* table : kTables) {
        if (table->service == service) {
            return table;
        }
    }
    return nullptr;
}

// Null means the service has no handler for the message; otherwise the pointer refers to the
// service's constant rows.
const HandlerRow* ServiceTable::Find(uint16_t messageId) const
{
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].messageId == messageId) {
            return &rows[i];
        }
    }
    return nullptr;
}

// Uses find so that asking about an unknown service adds no entry.
bool DeviceState::HasClient(uint8_t service, uint8_t clientId) const
{
    const auto it = status.clientIds.find(service);
    return it != status.clientIds.end() && it->second.count(clientId) != 0;
}

// Clears the client's report subscriptions, so a later client given the same ID does not inherit
// them. The ID itself stays in clientIds, and a running data session is not ended. A new
// per-client report needs its erase here.
void DeviceState::DropClientState(uint8_t service, uint8_t clientId)
{
    if (service == kServiceWds) {
        status.channelRateReports.erase(clientId);
        status.modemInfoReports.erase(clientId);
        status.bearerReports.erase(clientId);
        status.dormancyReports.erase(clientId);
        status.statisticsReports.erase(clientId);
    } else if (service == kServicePds) {
        status.nmeaReports.erase(clientId);
        status.autoTracking.erase(clientId);
    } else if (service == kServiceDms) {
        status.dmsReports.erase(clientId);
    } else if (service == kServiceNas) {
        status.signalThresholds.erase(clientId);
    } else if (service == kServiceWms) {
        status.wmsReports.erase(clientId);
    }
}

Frame MakeIndication(uint8_t service, uint8_t clientId, uint16_t messageId)
{
    Frame indication;
    indication.muxFlags = kMuxFlagsFromDevice;
    indication.service = service;
    indication.clientId = clientId;
    indication.messageFlags = kServiceFlagIndication;
    indication.messageId = messageId;
    return indication;
}

// Take this before a change and hand it to Reports afterwards; a value missing here cannot be
// noticed as changed.
Observed Observe(const DeviceState& state)
{
    Observed seen;
    seen.dms = ObserveDms(state);
    seen.signalDbm = state.config.signal.dbm;
    seen.serving = ServingSystemTlvs(state);
    seen.dataConnected = state.config.data.connected;
    seen.modemCall = state.config.data.modemCall;
    seen.wms = ObserveWms(state);
    seen.wds = ObserveWds(state);
    return seen;
}

// The order of the calls is the order of the frames: a change to both session and bearer yields
// the session status before the event report.
std::vector<Frame> Reports(const DeviceState& state, const Observed& before)
{
    std::vector<Frame> frames = DmsEventReports(state, before.dms);
    std::vector<Frame> signal = NasEventReports(state, before.signalDbm);
    frames.insert(frames.end(), signal.begin(), signal.end());
    std::vector<Frame> serving = ServingSystemReports(state, before.serving);
    frames.insert(frames.end(), serving.begin(), serving.end());
    std::vector<Frame> session = WdsSessionReports(state, before.dataConnected);
    frames.insert(frames.end(), session.begin(), session.end());
    std::vector<Frame> modem = WdsModemInfoReports(state, before.modemCall);
    frames.insert(frames.end(), modem.begin(), modem.end());
    std::vector<Frame> messages = WmsEventReports(state, before.wms);
    frames.insert(frames.end(), messages.begin(), messages.end());
    std::vector<Frame> events = WdsEventReports(state, before.wds);
    frames.insert(frames.end(), events.begin(), events.end());
    return frames;
}

// Null means the reply has already failed, so handlers just return. The exact size is what lets
// them dereference their reads unchecked.
const Tlv* RequireTlv(const Frame& request, uint8_t type, size_t size, Reply& reply)
{
    const Tlv* tlv = request.Find(type);
    if (tlv == nullptr || tlv->value.size() != size) {
        reply.Fail(kErrorMalformedMessage);
        return nullptr;
    }
    return tlv;
}

// Null means either absent or malformed, and only ok tells which. It is never set to true here, so
// the caller must start it as true.
const Tlv* OptionalTlv(const Frame& request, uint8_t type, size_t size, Reply& reply, bool& ok)
{
    const Tlv* tlv = request.Find(type);
    if (tlv != nullptr && tlv->value.size() != size) {
        reply.Fail(kErrorMalformedMessage);
        ok = false;
        return nullptr;
    }
    return tlv;
}

} // namespace kelo::sim::detail
