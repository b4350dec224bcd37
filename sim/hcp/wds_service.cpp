// Wireless-data service: channel-rate and connection-status reporting switches, channel rates, packet
// statistics and the MIP mode.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// Event-report indicators and their sizes; each is optional, and only the channel-rate one is kept.
void SetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    constexpr struct {
        uint8_t type;
        uint8_t size;
    } kOthers[] = {{0x11, 5}, {0x12, 1}, {0x13, 1}};
    bool ok = true;
    const Tlv* channelRate = OptionalTlv(request, 0x10, 1, reply, ok);
    for (const auto& other : kOthers) {
        if (ok) {
            OptionalTlv(request, other.type, other.size, reply, ok);
        }
    }
    if (!ok) {
        return;
    }
    if (channelRate != nullptr) {
        if (channelRate->value[0] != 0) {
            state.status.channelRateReports.insert(request.clientId);
        } else {
            state.status.channelRateReports.erase(request.clientId);
        }
    }
}

void GetChannelRates(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpChannelRates& rates = state.config.channelRates;
    Tlv tlv{0x01, {}};
    PutU32(tlv.value, rates.currentTx);
    PutU32(tlv.value, rates.currentRx);
    PutU32(tlv.value, rates.maxTx);
    PutU32(tlv.value, rates.maxRx);
    reply.tlvs.push_back(std::move(tlv));
}

// One 32-bit TLV (0x10 on) for every bit of the requested mask.
void GetPacketStatistics(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* mask = RequireTlv(request, 0x01, 4, reply);
    if (mask == nullptr) {
        return;
    }
    const uint32_t bits = *ValueReader(mask->value).U32();
    const HcpPacketStatistics& s = state.config.packetStatistics;
    const uint32_t values[] = {s.txOk, s.rxOk, s.txErrors, s.rxErrors, s.txOverflows, s.rxOverflows};
    for (size_t i = 0; i < std::size(values); ++i) {
        if ((bits & (1u << i)) != 0) {
            reply.tlvs.push_back(U32Tlv(static_cast<uint8_t>(0x10 + i), values[i]));
        }
    }
}

void GetMipMode(DeviceState& state, const Frame&, Reply& reply) { reply.tlvs.push_back(U8Tlv(0x01, state.config.mipMode)); }

void GetModemInfo(DeviceState& state, const Frame& request, Reply& reply)
{
    if (RequireTlv(request, 0x01, 4, reply) == nullptr) {
        return;
    }
    bool ok = true;
    const Tlv* connection = OptionalTlv(request, 0x10, 1, reply, ok);
    if (!ok) {
        return;
    }
    if (connection != nullptr && connection->value[0] != 0) {
        state.status.modemInfoReports.insert(request.clientId);
    } else if (connection != nullptr) {
        state.status.modemInfoReports.erase(request.clientId);
    }
}

constexpr HandlerRow kRows[] = {
    {0x01, SetEventReport}, {0x23, GetChannelRates}, {0x24, GetPacketStatistics},
    {0x2F, GetMipMode},     {0x38, GetModemInfo},
};

} // namespace

const ServiceTable& WdsServiceTable()
{
    static const ServiceTable table{kServiceWds, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
