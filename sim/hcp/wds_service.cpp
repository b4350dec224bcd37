// Wireless-data service: channel-rate and connection-status reporting switches, channel rates, packet
// statistics, the MIP mode, and the packet-data session with its start, stop, reports and IP settings.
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

constexpr uint16_t kPacketServiceStatusIndication = 0x22;
constexpr uint16_t kCallEndAuthenticationFailed = 10;
constexpr uint16_t kCallEndUnknownApn = 1013;

std::string TextOf(const Frame& request, uint8_t type)
{
    const Tlv* tlv = request.Find(type);
    return tlv == nullptr ? std::string() : std::string(tlv->value.begin(), tlv->value.end());
}

void CallFailed(Reply& reply, uint16_t reason)
{
    reply.Fail(kErrorCallFailed);
    Tlv end{0x10, {}};
    PutU16(end.value, reason);
    reply.tlvs.push_back(std::move(end));
}

// Start Network Interface: the access point (GSM, when one is configured) and the credentials (when a user
// name is configured) must match; the session then comes up with a new handle.
void StartNetworkInterface(DeviceState& state, const Frame& request, Reply& reply)
{
    HcpDataSession& data = state.config.data;
    state.status.sessionStarts.push_back(request.tlvs);
    if (data.connected) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    const bool gsm = state.config.messageProtocol == 1;
    if (gsm && !data.apn.empty() && TextOf(request, 0x14) != data.apn) {
        CallFailed(reply, kCallEndUnknownApn);
        return;
    }
    if (!data.userName.empty() &&
        (TextOf(request, 0x17) != data.userName || TextOf(request, 0x18) != data.password)) {
        CallFailed(reply, kCallEndAuthenticationFailed);
        return;
    }
    data.connected = true;
    data.clientId = request.clientId;
    data.handle = 0x5E550000u + static_cast<uint32_t>(state.status.sessionStarts.size());
    reply.tlvs.push_back(U32Tlv(0x01, data.handle));
}

void StopNetworkInterface(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* handle = RequireTlv(request, 0x01, 4, reply);
    if (handle == nullptr) {
        return;
    }
    HcpDataSession& data = state.config.data;
    if (!data.connected || *ValueReader(handle->value).U32() != data.handle) {
        reply.Fail(kErrorOutOfCall);
        return;
    }
    data.connected = false;
    data.handle = 0;
}

// Get Current Settings of the running session: the DNS servers, the IPv6 address (17 bytes, before the IPv4
// TLVs), the IPv4 address, gateway and mask, each IPv4 value a 32-bit number.
void GetCurrentSettings(DeviceState& state, const Frame& request, Reply& reply)
{
    if (RequireTlv(request, 0x10, 4, reply) == nullptr) {
        return;
    }
    const HcpDataSession& data = state.config.data;
    if (!data.connected) {
        reply.Fail(kErrorOutOfCall);
        return;
    }
    reply.tlvs.push_back(U32Tlv(0x15, data.dns[0]));
    reply.tlvs.push_back(U32Tlv(0x16, data.dns[1]));
    if (data.ipv6) {
        Tlv v6{0x25, std::vector<uint8_t>(16, 0)};
        v6.value[0] = 0x20;
        v6.value[1] = 0x01;
        v6.value[15] = 0x02;
        v6.value.push_back(64);   // prefix length
        reply.tlvs.push_back(std::move(v6));
    }
    reply.tlvs.push_back(U32Tlv(0x1E, data.ipv4));
    reply.tlvs.push_back(U32Tlv(0x20, data.gateway));
    reply.tlvs.push_back(U32Tlv(0x21, data.mask));
}

constexpr HandlerRow kRows[] = {
    {0x01, SetEventReport},        {0x20, StartNetworkInterface}, {0x21, StopNetworkInterface},
    {0x23, GetChannelRates},       {0x24, GetPacketStatistics},   {0x2D, GetCurrentSettings},
    {0x2F, GetMipMode},            {0x38, GetModemInfo},
};

} // namespace

std::vector<Frame> WdsSessionReports(const DeviceState& state, bool connectedBefore)
{
    std::vector<Frame> frames;
    const HcpDataSession& data = state.config.data;
    if (data.connected == connectedBefore || !state.HasClient(kServiceWds, data.clientId)) {
        return frames;
    }
    const uint8_t reconfigure = data.connected && data.reconfigureOnConnect ? 1 : 0;
    Frame indication = MakeIndication(kServiceWds, data.clientId, kPacketServiceStatusIndication);
    indication.tlvs = {BytesTlv(0x01, {static_cast<uint8_t>(data.connected ? 2 : 1), reconfigure})};
    frames.push_back(std::move(indication));
    return frames;
}

std::vector<Frame> WdsModemInfoReports(const DeviceState& state, bool callBefore)
{
    std::vector<Frame> frames;
    const bool call = state.config.data.modemCall;
    if (call == callBefore) {
        return frames;
    }
    for (uint8_t clientId : state.status.modemInfoReports) {
        Frame indication = MakeIndication(kServiceWds, clientId, 0x38);
        indication.tlvs = {U8Tlv(0x10, static_cast<uint8_t>(call ? 2 : 1))};
        frames.push_back(std::move(indication));
    }
    return frames;
}

const ServiceTable& WdsServiceTable()
{
    static const ServiceTable table{kServiceWds, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
