// Inside the HCP device: the state its handlers change and the handler tables, one per service, keyed by
// message id. Handlers run with the device's lock held and only fill a reply; the device frames it.
#pragma once

#include "kelo/sim/hcp_device.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace kelo::sim::detail {

struct DeviceState {
    HcpDeviceConfig config;
    HcpDeviceStatus status;

    bool HasClient(uint8_t service, uint8_t clientId) const;
    // Forgets everything a client switched on.
    void DropClientState(uint8_t service, uint8_t clientId);
};

struct Reply {
    uint16_t result = hcp::kResultSuccess;
    uint16_t error = hcp::kErrorNone;
    std::vector<hcp::Tlv> tlvs; // after the result TLV

    void Fail(uint16_t errorNumber)
    {
        result = hcp::kResultFailure;
        error = errorNumber;
        tlvs.clear();
    }
};

using Handler = void (*)(DeviceState& state, const hcp::Frame& request, Reply& reply);

struct HandlerRow {
    uint16_t messageId;
    Handler handler;
};

struct ServiceTable {
    uint8_t service;
    const HandlerRow* rows;
    size_t count;

    const HandlerRow* Find(uint16_t messageId) const;
};

// The services the device knows; none for an unknown service type.
const ServiceTable* FindServiceTable(uint8_t service);

// Tables of the individual services (ctl_, dms_, wds_ and pds_service.cpp; network access and messaging in
// services.cpp).
const ServiceTable& ControlServiceTable();
const ServiceTable& DmsServiceTable();
const ServiceTable& WdsServiceTable();
const ServiceTable& NasServiceTable();
const ServiceTable& WmsServiceTable();
const ServiceTable& PdsServiceTable();

// An indication frame from the device to one client, without TLVs.
hcp::Frame MakeIndication(uint8_t service, uint8_t clientId, uint16_t messageId);

// What the device-management Event Report tells, as the device sees it now.
struct DmsObserved {
    uint8_t pin1[3] = {}; // status, verify retries, unblock retries
    uint16_t activation = 0;
    uint8_t operatingMode = 0;
    uint8_t uimState = 0;
    uint8_t wirelessDisabled = 0;
};
DmsObserved ObserveDms(const DeviceState& state);
// Event Report indications of what changed since `before`: one per client that asked for a changed item,
// carrying the changed items it asked for.
std::vector<hcp::Frame> DmsEventReports(const DeviceState& state, const DmsObserved& before);

// Network-access Event Reports of a signal that crossed a client's threshold since `dbmBefore`.
std::vector<hcp::Frame> NasEventReports(const DeviceState& state, int8_t dbmBefore);
// The TLVs of a serving-system answer or report.
std::vector<hcp::Tlv> ServingSystemTlvs(const DeviceState& state);
// Serving System indications to every network-access client when the serving system differs from `before`.
std::vector<hcp::Frame> ServingSystemReports(const DeviceState& state, const std::vector<hcp::Tlv>& before);

// The Packet Service Status report to the session's client when the session went up or down.
std::vector<hcp::Frame> WdsSessionReports(const DeviceState& state, bool connectedBefore);
// Modem Info Reports to the clients that asked for them when the device's own data call began or ended.
std::vector<hcp::Frame> WdsModemInfoReports(const DeviceState& state, bool callBefore);

// Event Reports of the unread messages added since `before` (storage index sets of UIM and NV), to every
// messaging client that asked for them.
struct WmsObserved {
    std::set<uint32_t> unread[2];
};
WmsObserved ObserveWms(const DeviceState& state);
std::vector<hcp::Frame> WmsEventReports(const DeviceState& state, const WmsObserved& before);
// What the wireless-data Event Report tells, as the device sees it now.
struct WdsObserved {
    uint32_t currentTx = 0;
    uint32_t currentRx = 0;
    uint8_t bearer = 0;
    uint8_t dormancy = 0;
    HcpPacketStatistics statistics;
};
WdsObserved ObserveWds(const DeviceState& state);
// Event Report indications of what changed since `before`, to the clients that switched those reports on.
std::vector<hcp::Frame> WdsEventReports(const DeviceState& state, const WdsObserved& before);

// Everything the device reports on its own, before a change; and the reports of what the change did.
struct Observed {
    DmsObserved dms;
    int8_t signalDbm = 0;
    std::vector<hcp::Tlv> serving;
    bool dataConnected = false;
    bool modemCall = false;
    WmsObserved wms;
    WdsObserved wds;
};
Observed Observe(const DeviceState& state);
std::vector<hcp::Frame> Reports(const DeviceState& state, const Observed& before);

// Handlers of the SIM, PIN, radio and activation model (dms_uim.cpp), listed in the DMS table.
void DmsSetEventReport(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimSetPinProtection(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimVerifyPin(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimUnblockPin(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimChangePin(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimGetPinStatus(DeviceState& state, const hcp::Frame& request, Reply& reply);
// The operating mode the device reports (0 online); the radio carries no call in any other.
uint8_t ReportedOperatingMode(const HcpRadio& radio);
void GetOperatingMode(DeviceState& state, const hcp::Frame& request, Reply& reply);
void SetOperatingMode(DeviceState& state, const hcp::Frame& request, Reply& reply);
void GetActivationState(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimGetIccid(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimGetControlKeyStatus(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimSetControlKeyProtection(DeviceState& state, const hcp::Frame& request, Reply& reply);
void UimUnblockControlKey(DeviceState& state, const hcp::Frame& request, Reply& reply);
void GetUimState(DeviceState& state, const hcp::Frame& request, Reply& reply);
// The IMSI is readable only from an inserted SIM whose PIN1 does not lock it.
bool SimReadable(const HcpSim& sim);

// The TLV `type` with exactly `size` bytes; otherwise the reply fails as malformed and the result is null.
const hcp::Tlv* RequireTlv(const hcp::Frame& request, uint8_t type, size_t size, Reply& reply);
// The TLV `type` when present; a present one of another size fails the reply as malformed.
const hcp::Tlv* OptionalTlv(const hcp::Frame& request, uint8_t type, size_t size, Reply& reply, bool& ok);

} // namespace kelo::sim::detail
