// Control service of the device: sync, version information, client ids, instance id, data format.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

constexpr uint16_t kSetInstanceId = 0x20;
constexpr uint16_t kGetVersionInfo = 0x21;
constexpr uint16_t kGetClientId = 0x22;
constexpr uint16_t kReleaseClientId = 0x23;
constexpr uint16_t kSetDataFormat = 0x26;
constexpr uint16_t kSync = 0x27;

// These are bits, not an enumeration: SetDataFormat intersects the host's mask with the configured
// one.
constexpr uint16_t kLinkProtocol8023 = 0x1;
constexpr uint16_t kLinkProtocolIp = 0x2;

// The link id in the reply is the configured base plus the instance: base 100 and instance 2 give
// 102.
void SetInstanceId(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* instance = RequireTlv(request, 0x01, 1, reply);
    if (instance == nullptr) {
        return;
    }
    state.status.instanceId = instance->value[0];
    reply.tlvs.push_back(U16Tlv(0x01, static_cast<uint16_t>(state.config.linkIdBase + instance->value[0])));
}

// One count byte, then five bytes for each entry, so two entries take 11 bytes.
void PutVersionList(std::vector<uint8_t>& out, const std::vector<HcpServiceVersion>& versions)
{
    PutU8(out, static_cast<uint8_t>(versions.size()));
    for (const HcpServiceVersion& v : versions) {
        PutU8(out, v.service);
        PutU16(out, v.major);
        PutU16(out, v.minor);
    }
}

// The request must carry TLV 0x01, but its value is not looked at: the lists come from the
// configuration alone.
void GetVersionInfo(DeviceState& state, const Frame& request, Reply& reply)
{
    if (RequireTlv(request, 0x01, 1, reply) == nullptr) {
        return;
    }
    Tlv list{0x01, {}};
    PutVersionList(list.value, state.config.versions);
    reply.tlvs.push_back(std::move(list));
    if (!state.config.addendumLabel.empty()) {
        Tlv addendum{0x10, {}};
        // The label is preceded by a one-byte length, so it is cut to 255 bytes to keep that
        // length true. The version list follows directly behind it.
        const std::string label = state.config.addendumLabel.substr(0, 0xFF);
        PutU8(addendum.value, static_cast<uint8_t>(label.size()));
        addendum.value.insert(addendum.value.end(), label.begin(), label.end());
        PutVersionList(addendum.value, state.config.addendumVersions);
        reply.tlvs.push_back(std::move(addendum));
    }
}

// Client ids exist for every service the device knows except the control service itself.
bool HasClientIds(uint8_t service) { return service != kServiceCtl && FindServiceTable(service) != nullptr; }

// Hands out the lowest free id: with 1 and 3 taken the client gets 2, and a released id is the
// next to be reused if it is the lowest.
void GetClientId(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* type = RequireTlv(request, 0x01, 1, reply);
    if (type == nullptr) {
        return;
    }
    const uint8_t service = type->value[0];
    if (!HasClientIds(service)) {
        reply.Fail(kErrorInvalidClientId);
        return;
    }
    std::set<uint8_t>& ids = state.status.clientIds[service];
    // Ids start at 1 and stop short of the broadcast id, whatever the configured limit. `id` is
    // wider than a byte so that a large limit cannot make it wrap. The insert both tests and
    // claims the id.
    for (size_t id = 1; id <= state.config.clientIdsPerService && id < kBroadcastClientId; ++id) {
        if (ids.insert(static_cast<uint8_t>(id)).second) {
            reply.tlvs.push_back(BytesTlv(0x01, {service, static_cast<uint8_t>(id)}));
            return;
        }
    }
    reply.Fail(kErrorClientIdsExhausted);
}

// Refuses an id that is not allocated, so a second release of the same id fails. The client's own
// state is dropped along with the id, or the next owner of that id would inherit it.
void ReleaseClientId(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* id = RequireTlv(request, 0x01, 2, reply);
    if (id == nullptr) {
        return;
    }
    const uint8_t service = id->value[0];
    const uint8_t clientId = id->value[1];
    if (!state.HasClient(service, clientId)) {
        reply.Fail(kErrorInvalidClientId);
        return;
    }
    state.status.clientIds[service].erase(clientId);
    state.DropClientState(service, clientId);
    reply.tlvs.push_back(BytesTlv(0x01, {service, clientId}));
}

// The device picks IP when both sides can; 802.3 otherwise. Without TLV 0x10 the link stays 802.3.
void SetDataFormat(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* format = RequireTlv(request, 0x01, 1, reply);
    if (format == nullptr) {
        return;
    }
    // A null result alone is ambiguous, since the TLV may just be absent; `ok` tells that case
    // from one that must end the request.
    bool ok = true;
    const Tlv* protocol = OptionalTlv(request, 0x10, 2, reply, ok);
    if (!ok) {
        return;
    }
    uint16_t chosen = kLinkProtocol8023;
    if (protocol != nullptr) {
        const uint16_t offered = static_cast<uint16_t>(protocol->value[0] | (protocol->value[1] << 8));
        const uint16_t common = offered & state.config.linkProtocols;
        if ((common & (kLinkProtocol8023 | kLinkProtocolIp)) == 0) {
            reply.Fail(kErrorMalformedMessage);
            return;
        }
        // An offer of 0x3 against a configured 0x1 leaves 0x1 in common, so 802.3 is chosen; with
        // 0x3 on both sides IP wins.
        chosen = (common & kLinkProtocolIp) != 0 ? kLinkProtocolIp : kLinkProtocol8023;
    }
    // State is written after the last check, so a refused request leaves the earlier format in
    // force.
    state.status.qosHeader = format->value[0];
    state.status.linkProtocol = chosen;
    if (protocol != nullptr) {
        reply.tlvs.push_back(U16Tlv(0x10, chosen));
    }
}

// Adds no TLVs, so the host gets just the result TLV that the device puts into each response.
void Sync(DeviceState& state, const Frame&, Reply&) { ++state.status.syncs; }

// A new message needs a row here; Dispatch answers an id without one with kErrorInvalidCommand.
constexpr HandlerRow kRows[] = {
    {kSetInstanceId, SetInstanceId},     {kGetVersionInfo, GetVersionInfo}, {kGetClientId, GetClientId},
    {kReleaseClientId, ReleaseClientId}, {kSetDataFormat, SetDataFormat},   {kSync, Sync},
};

} // namespace

const ServiceTable& ControlServiceTable()
{
    static const ServiceTable table{kServiceCtl, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
