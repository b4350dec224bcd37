// Wireless-data service: channel-rate and connection-status reporting switches, channel rates, packet
// statistics, the MIP mode, the packet-data session with its start, stop, reports and IP settings, and the
// default profile.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// Event-report indicators, each optional: channel rates (1), transfer statistics (period and mask, 5), data
// bearer (1), dormancy (1); the device keeps per client which reports it sends.
void SetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    // All four indicators are checked before anything is stored, so one malformed TLV leaves every
    // subscription of the client unchanged. The chain stops at the first bad one.
    bool ok = true;
    const Tlv* channelRate = OptionalTlv(request, 0x10, 1, reply, ok);
    const Tlv* statistics = ok ? OptionalTlv(request, 0x11, 5, reply, ok) : nullptr;
    const Tlv* bearer = ok ? OptionalTlv(request, 0x12, 1, reply, ok) : nullptr;
    const Tlv* dormancy = ok ? OptionalTlv(request, 0x13, 1, reply, ok) : nullptr;
    if (!ok) {
        return;
    }
    // Three outcomes: a nonzero value subscribes the client, zero unsubscribes it, and an absent
    // TLV keeps the present choice.
    const auto keep = [&](const Tlv* tlv, std::set<uint8_t>& clients) {
        if (tlv != nullptr && tlv->value[0] != 0) {
            clients.insert(request.clientId);
        } else if (tlv != nullptr) {
            clients.erase(request.clientId);
        }
    };
    keep(channelRate, state.status.channelRateReports);
    keep(bearer, state.status.bearerReports);
    keep(dormancy, state.status.dormancyReports);
    if (statistics != nullptr) {
        ValueReader reader(statistics->value);
        const uint8_t period = *reader.U8();
        const uint32_t mask = *reader.U32();
        // The period only acts as an on/off switch and is not stored; the mask is kept for
        // EventReportTlvs. Period 10 with mask 3 subscribes to the first two counters, while a
        // zero in either value removes the subscription.
        if (period != 0 && mask != 0) {
            state.status.statisticsReports[request.clientId] = mask;
        } else {
            state.status.statisticsReports.erase(request.clientId);
        }
    }
}

// Current rates come before the maximum ones, and transmit before receive in each pair.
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
    // The position sets both the mask bit and the TLV type, and must match the order in
    // StatisticsOf. Mask 0x05 selects bits 0 and 2 and returns txOk in TLV 0x10 and txErrors in
    // 0x12. Bits above 5 are ignored, and a mask of 0 gives a reply without TLVs.
    const uint32_t values[] = {s.txOk, s.rxOk, s.txErrors, s.rxErrors, s.txOverflows, s.rxOverflows};
    for (size_t i = 0; i < std::size(values); ++i) {
        if ((bits & (1u << i)) != 0) {
            reply.tlvs.push_back(U32Tlv(static_cast<uint8_t>(0x10 + i), values[i]));
        }
    }
}

// The bearer of the running session.
void GetDataBearerTechnology(DeviceState& state, const Frame&, Reply& reply)
{
    // The bearer is configured independently of the session, so without this check a value would
    // be returned even when no call is up.
    if (!state.config.data.connected) {
        reply.Fail(kErrorOutOfCall);
        return;
    }
    reply.tlvs.push_back(U8Tlv(0x01, state.config.data.bearer));
}

void GetMipMode(DeviceState& state, const Frame&, Reply& reply) { reply.tlvs.push_back(U8Tlv(0x01, state.config.mipMode)); }

void GetModemInfo(DeviceState& state, const Frame& request, Reply& reply)
{
    // The mask is checked for presence and length only; the effect of the request is to switch the
    // connection-status report below.
    if (RequireTlv(request, 0x01, 4, reply) == nullptr) {
        return;
    }
    bool ok = true;
    const Tlv* connection = OptionalTlv(request, 0x10, 1, reply, ok);
    if (!ok) {
        return;
    }
    // An absent TLV keeps the subscription as it is; WdsModemInfoReports later goes through the
    // clients stored here.
    if (connection != nullptr && connection->value[0] != 0) {
        state.status.modemInfoReports.insert(request.clientId);
    } else if (connection != nullptr) {
        state.status.modemInfoReports.erase(request.clientId);
    }
}

constexpr uint16_t kPacketServiceStatusIndication = 0x22;
constexpr uint16_t kEventReportIndication = 0x01;
// The call-end reasons are sent through CallFailed, next to the general call-failed error.
constexpr uint16_t kCallEndAuthenticationFailed = 10;
constexpr uint16_t kCallEndUnknownApn = 1013;
constexpr uint16_t kCallEndRadioNotOnline = 2;

// A missing TLV and an empty one both give an empty string. Callers that must tell them apart,
// such as ModifyProfile, look for the TLV themselves.
std::string TextOf(const Frame& request, uint8_t type)
{
    const Tlv* tlv = request.Find(type);
    return tlv == nullptr ? std::string() : std::string(tlv->value.begin(), tlv->value.end());
}

// The error code alone says only that the call failed; TLV 0x10 adds the reason for it.
void CallFailed(Reply& reply, uint16_t reason)
{
    reply.Fail(kErrorCallFailed);
    Tlv end{0x10, {}};
    PutU16(end.value, reason);
    reply.tlvs.push_back(std::move(end));
}

// Start Network Interface: the radio must be online, the access point (GSM, when one is configured) and the
// credentials (when a user name is configured) must match; the session then comes up with a new handle.
void StartNetworkInterface(DeviceState& state, const Frame& request, Reply& reply)
{
    HcpDataSession& data = state.config.data;
    // Recorded before any check, so refused attempts are kept too, and they count towards the
    // handle below.
    state.status.sessionStarts.push_back(request.tlvs);
    // The device has one session for all clients, so a start is refused here even if another
    // client brought the session up.
    if (data.connected) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    // The order of the checks decides what the client sees: with the radio offline and a wrong
    // access point, the radio is reported.
    if (ReportedOperatingMode(state.config.radio) != 0) {
        CallFailed(reply, kCallEndRadioNotOnline);
        return;
    }
    const bool gsm = state.config.messageProtocol == 1;
    // The comparison is exact, including case. An empty configured access point accepts whatever
    // the client sends, as does a device that is not GSM.
    if (gsm && !data.apn.empty() && TextOf(request, 0x14) != data.apn) {
        CallFailed(reply, kCallEndUnknownApn);
        return;
    }
    // The user name switches the whole check: without one configured, a configured password is not
    // compared either.
    if (!data.userName.empty() &&
        (TextOf(request, 0x17) != data.userName || TextOf(request, 0x18) != data.password)) {
        CallFailed(reply, kCallEndAuthenticationFailed);
        return;
    }
    data.connected = true;
    // Remembers who started the session, because WdsSessionReports addresses its indication to
    // this client alone.
    data.clientId = request.clientId;
    // The size includes the present attempt, so the handle is never the bare base and differs from
    // that of earlier sessions. If two starts were refused and the third succeeds, the handle is
    // 0x5E550003.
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
    // The handle alone identifies the session; the requesting client is not compared with the one
    // that started it. A stale handle from an earlier session gets the same error as no session at
    // all.
    if (!data.connected || *ValueReader(handle->value).U32() != data.handle) {
        reply.Fail(kErrorOutOfCall);
        return;
    }
    // The client ID is deliberately left in place here: WdsSessionReports still needs it to tell
    // the starter about the disconnect.
    data.connected = false;
    data.handle = 0;
}

// Get Current Settings of the running session: the DNS servers, the IPv6 address (17 bytes, before the IPv4
// TLVs), the IPv4 address, gateway and mask, each IPv4 value a 32-bit number.
void GetCurrentSettings(DeviceState& state, const Frame& request, Reply& reply)
{
    // The requested-settings mask must be there with its 4 bytes, but does not select anything:
    // the reply has the same TLVs for every mask.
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
        // Starts as 16 zero bytes, of which the first two and the last are set; the prefix length
        // appended afterwards makes the 17.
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

// One profile is modelled, so this type and index are the only pair ModifyProfile accepts.
constexpr uint8_t kProfileType3gpp = 0;
constexpr uint8_t kDefaultProfileIndex = 1;

// Leaves the TLV out for an empty text, so the client sees an unset text as absent.
void PutText(Reply& reply, uint8_t type, const std::string& text)
{
    if (!text.empty()) {
        reply.tlvs.push_back(Tlv{type, std::vector<uint8_t>(text.begin(), text.end())});
    }
}

// The default profile's settings; its texts only when not empty.
void GetDefaultSettings(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* type = RequireTlv(request, 0x01, 1, reply);
    if (type == nullptr) {
        return;
    }
    // Only the profile type is given in this request; the index is implied because there is just
    // the one default profile.
    if (type->value[0] != kProfileType3gpp) {
        reply.Fail(kErrorInvalidProfile);
        return;
    }
    const HcpProfile& profile = state.config.profile;
    PutText(reply, 0x10, profile.name);
    PutText(reply, 0x14, profile.apn);
    PutText(reply, 0x1B, profile.userName);
    PutText(reply, 0x1C, profile.password);
    reply.tlvs.push_back(U8Tlv(0x1D, profile.authentication));
}

// Modify Profile of the default profile: each text or setting present replaces the stored one.
void ModifyProfile(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* id = RequireTlv(request, 0x01, 2, reply);
    // Starting ok from the ID check means id is non-null once ok holds below. Both TLVs are
    // validated before the profile is touched, so a malformed authentication setting changes no
    // text.
    bool ok = id != nullptr;
    const Tlv* auth = ok ? OptionalTlv(request, 0x1D, 1, reply, ok) : nullptr;
    if (!ok) {
        return;
    }
    if (id->value[0] != kProfileType3gpp || id->value[1] != kDefaultProfileIndex) {
        reply.Fail(kErrorInvalidProfile);
        return;
    }
    HcpProfile& profile = state.config.profile;
    // The types are those GetDefaultSettings answers with, so a client reads each text back under
    // the type it wrote. The two lists must stay in step.
    const std::pair<uint8_t, std::string*> texts[] = {
        {0x10, &profile.name}, {0x14, &profile.apn}, {0x1B, &profile.userName}, {0x1C, &profile.password}};
    for (const auto& [type, field] : texts) {
        // Presence is tested separately because TextOf returns an empty string either way: an
        // empty TLV clears the stored text, an absent one keeps it. This alters the profile only;
        // StartNetworkInterface compares against the session's own settings.
        if (request.Find(type) != nullptr) {
            *field = TextOf(request, type);
        }
    }
    if (auth != nullptr) {
        profile.authentication = auth->value[0];
    }
}

// The rows are not sorted by ID, which is fine for the linear search in ServiceTable::Find; an ID
// must not appear twice.
constexpr HandlerRow kRows[] = {
    {0x01, SetEventReport},        {0x20, StartNetworkInterface}, {0x21, StopNetworkInterface},
    {0x23, GetChannelRates},       {0x24, GetPacketStatistics},   {0x2D, GetCurrentSettings},
    {0x2F, GetMipMode},            {0x38, GetModemInfo},          {0x28, ModifyProfile},
    {0x2C, GetDefaultSettings},    {0x37, GetDataBearerTechnology},
};

} // namespace

std::vector<Frame> WdsSessionReports(const DeviceState& state, bool connectedBefore)
{
    std::vector<Frame> frames;
    const HcpDataSession& data = state.config.data;
    // Nothing is sent when the state is unchanged or when the client that started the session has
    // since released its ID.
    if (data.connected == connectedBefore || !state.HasClient(kServiceWds, data.clientId)) {
        return frames;
    }
    // The reconfigure flag can be set only on a connect; on a disconnect it is 0 whatever the
    // configuration says.
    const uint8_t reconfigure = data.connected && data.reconfigureOnConnect ? 1 : 0;
    Frame indication = MakeIndication(kServiceWds, data.clientId, kPacketServiceStatusIndication);
    // Status 2 means connected and 1 disconnected, so a connect with reconfiguration is sent as 02
    // 01.
    indication.tlvs = {BytesTlv(0x01, {static_cast<uint8_t>(data.connected ? 2 : 1), reconfigure})};
    frames.push_back(std::move(indication));
    return frames;
}

// Goes to each client that switched the report on with GetModemInfo, whose message number the
// indication shares.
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

// Fills both sides of the comparison: once through Observe before a change, and once in
// WdsEventReports for the present values.
WdsObserved ObserveWds(const DeviceState& state)
{
    WdsObserved seen;
    seen.currentTx = state.config.channelRates.currentTx;
    seen.currentRx = state.config.channelRates.currentRx;
    seen.bearer = state.config.data.bearer;
    seen.dormancy = state.config.data.dormancy;
    seen.statistics = state.config.packetStatistics;
    return seen;
}

namespace {

// The index is the mask bit, in the same order as the values in GetPacketStatistics, and must be
// below 6.
uint32_t StatisticsOf(const HcpPacketStatistics& s, size_t i)
{
    const uint32_t values[] = {s.txOk, s.rxOk, s.txErrors, s.rxErrors, s.txOverflows, s.rxOverflows};
    return values[i];
}

// The TLVs of one client's Event Report: the changed items it asked for.
std::vector<Tlv> EventReportTlvs(const DeviceState& state, uint8_t clientId, const WdsObserved& before,
                                 const WdsObserved& now)
{
    std::vector<Tlv> tlvs;
    const auto it = state.status.statisticsReports.find(clientId);
    // A client without a statistics subscription gets mask 0, which skips every counter in the
    // loop.
    const uint32_t mask = it == state.status.statisticsReports.end() ? 0 : it->second;
    for (size_t i = 0; i < 6; ++i) {
        const uint32_t value = StatisticsOf(now.statistics, i);
        // Both conditions must hold, and the TLV carries the new total, not the difference. With
        // mask 0x03, txOk unchanged and rxOk going from 100 to 140, the result is one TLV 0x11
        // with 140.
        if ((mask & (1u << i)) != 0 && value != StatisticsOf(before.statistics, i)) {
            tlvs.push_back(U32Tlv(static_cast<uint8_t>(0x10 + i), value));
        }
    }
    // A change in either rate sends both. The TLV types from 0x16 on follow directly after the six
    // counters at 0x10 to 0x15.
    if (state.status.channelRateReports.count(clientId) != 0 &&
        (now.currentTx != before.currentTx || now.currentRx != before.currentRx)) {
        Tlv rates{0x16, {}};
        PutU32(rates.value, now.currentTx);
        PutU32(rates.value, now.currentRx);
        tlvs.push_back(std::move(rates));
    }
    if (state.status.bearerReports.count(clientId) != 0 && now.bearer != before.bearer) {
        tlvs.push_back(U8Tlv(0x17, now.bearer));
    }
    if (state.status.dormancyReports.count(clientId) != 0 && now.dormancy != before.dormancy) {
        tlvs.push_back(U8Tlv(0x18, now.dormancy));
    }
    return tlvs;
}

} // namespace

std::vector<Frame> WdsEventReports(const DeviceState& state, const WdsObserved& before)
{
    std::vector<Frame> frames;
    const WdsObserved now = ObserveWds(state);
    const auto clients = state.status.clientIds.find(kServiceWds);
    if (clients == state.status.clientIds.end()) {
        return frames;
    }
    // Goes through all clients of the service, since the subscriptions are spread over several
    // sets; what each one asked for is sorted out in EventReportTlvs.
    for (uint8_t clientId : clients->second) {
        std::vector<Tlv> tlvs = EventReportTlvs(state, clientId, before, now);
        // No indication is sent to a client with nothing to report; several changes for the same
        // client share one frame.
        if (!tlvs.empty()) {
            Frame indication = MakeIndication(kServiceWds, clientId, kEventReportIndication);
            indication.tlvs = std::move(tlvs);
            frames.push_back(std::move(indication));
        }
    }
    return frames;
}

const ServiceTable& WdsServiceTable()
{
    static const ServiceTable table{kServiceWds, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
