// Network-access service: the signal strength with the Event Report a client asks for with thresholds (the
// device reports when the signal crosses one of them), the serving system with its reports to every client,
// the operator names of the network, and the register, attach and technology-preference commands.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// Shares its value with the SetEventReport request; MakeIndication's message flags are what mark a
// frame as a report.
constexpr uint16_t kEventReportIndication = 0x02;

// The signed dBm value travels as its two's-complement byte: -75 dBm becomes 0xB5, and the client
// must read it back as signed.
Tlv SignalTlv(const HcpSignal& signal)
{
    return BytesTlv(0x10, {static_cast<uint8_t>(signal.dbm), signal.radioInterface});
}

// TLV 0x01 holds the current signal. TLV 0x10 here is a counted list, unlike TLV 0x10 of the event
// report, which is a single pair without a count.
void GetSignalStrength(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpSignal& signal = state.config.signal;
    reply.tlvs.push_back(BytesTlv(0x01, {static_cast<uint8_t>(signal.dbm), signal.radioInterface}));
    // With no list configured the TLV is left out altogether rather than sent with a count of 0.
    if (!signal.list.empty()) {
        Tlv list{0x10, {}};
        PutU16(list.value, static_cast<uint16_t>(signal.list.size()));
        for (const auto& [dbm, radio] : signal.list) {
            PutU8(list.value, static_cast<uint8_t>(dbm));
            PutU8(list.value, radio);
        }
        reply.tlvs.push_back(std::move(list));
    }
}

// TLV 0x10 "Signal Indicator": report flag, threshold count, the thresholds (dBm, signed).
void SetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    // Without the indicator the client's stored thresholds stay as they are and the reply is not
    // failed.
    const Tlv* tlv = request.Find(0x10);
    if (tlv == nullptr) {
        return;
    }
    ValueReader reader(tlv->value);
    const std::optional<uint8_t> report = reader.U8();
    const std::optional<uint8_t> count = reader.U8();
    // The count must match the bytes that follow exactly, which is what lets the loop below
    // dereference each read. For example 01 02 B5 A6 is report on, two thresholds, -75 and -90;
    // the same bytes with a count of 3 are malformed.
    if (!report || !count || reader.Remaining() != *count) {
        reply.Fail(kErrorMalformedMessage);
        return;
    }
    std::vector<int8_t> thresholds;
    for (uint8_t i = 0; i < *count; ++i) {
        thresholds.push_back(static_cast<int8_t>(*reader.U8()));
    }
    // A new list replaces the client's old one, nothing is merged. A set flag with a count of 0
    // stores an empty list, which no signal change can cross; a cleared flag drops the entry and
    // ignores any thresholds sent along.
    if (*report != 0) {
        state.status.signalThresholds[request.clientId] = thresholds;
    } else {
        state.status.signalThresholds.erase(request.clientId);
    }
}

// Built by the same function as the unsolicited report, so the reply and the indication carry the
// same TLVs for the same state.
void GetServingSystem(DeviceState& state, const Frame&, Reply& reply) { reply.tlvs = ServingSystemTlvs(state); }

// TLV 0x10: the SPN, then the short and the long name, each behind its encoding (0 ASCII) and length.
void GetPlmnName(DeviceState& state, const Frame& request, Reply& reply)
{
    // The exact length of 4 guarantees that both 16-bit reads below have a value.
    const Tlv* plmn = RequireTlv(request, 0x01, 4, reply);
    if (plmn == nullptr) {
        return;
    }
    const HcpNetwork& net = state.config.network;
    ValueReader reader(plmn->value);
    const uint16_t mcc = *reader.U16();
    const uint16_t mnc = *reader.U16();
    // The serving network gives all its names; another network in sight its description as both names.
    const HcpNetwork::Visible* other = nullptr;
    for (const HcpNetwork::Visible& v : net.visible) {
        // Keeps the first match: once other is set the condition is false and it is assigned to
        // itself, so later entries with the same MCC and MNC do not replace it.
        other = other == nullptr && v.mcc == mcc && v.mnc == mnc ? &v : other;
    }
    // The serving network takes precedence even if it is also listed among the visible ones.
    const bool serving = mcc == net.mcc && mnc == net.mnc;
    // Past this check other is non-null whenever serving is false, and the name selections below
    // rely on that when they dereference it.
    if (!serving && other == nullptr) {
        reply.Fail(kErrorInformationUnavailable);
        return;
    }
    // A named empty string, so that spn can refer to an object that lives until the function ends;
    // a network that is not serving has no SPN to give.
    const std::string none;
    const std::string& spn = serving ? net.spn : none;
    const std::string& shortName = serving ? net.shortName : other->description;
    const std::string& longName = serving ? net.longName : other->description;
    Tlv names{0x10, {}};
    PutU8(names.value, 0);
    PutU8(names.value, static_cast<uint8_t>(spn.size()));
    names.value.insert(names.value.end(), spn.begin(), spn.end());
    // Each name gets a four-byte header and then its text: "Net" is written as 00 00 00 03 4E 65
    // 74.
    for (const std::string* name : {&shortName, &longName}) {
        PutU8(names.value, 0);   // encoding
        PutU8(names.value, 0);   // country initials
        PutU8(names.value, 0);   // spare bits
        PutU8(names.value, static_cast<uint8_t>(name->size()));
        names.value.insert(names.value.end(), name->begin(), name->end());
    }
    reply.tlvs.push_back(std::move(names));
}

// Answers from the configured home network, whatever network is serving at the moment. TLV 0x01 is
// MCC, MNC and the length-prefixed description.
void GetHomeNetwork(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpNetwork& net = state.config.network;
    Tlv home{0x01, {}};
    PutU16(home.value, net.homeMcc);
    PutU16(home.value, net.homeMnc);
    PutU8(home.value, static_cast<uint8_t>(net.homeDescription.size()));
    home.value.insert(home.value.end(), net.homeDescription.begin(), net.homeDescription.end());
    reply.tlvs.push_back(std::move(home));
    Tlv ids{0x10, {}};
    PutU16(ids.value, net.systemId);
    // The second half of the TLV is a fixed 0, keeping it at two 16-bit values.
    PutU16(ids.value, 0);
    reply.tlvs.push_back(std::move(ids));
}

// TLV 0x10 "Network Info" and 0x11 "Network RAT" of the networks in sight.
void PerformNetworkScan(DeviceState& state, const Frame&, Reply& reply)
{
    // Both TLVs list the same networks in the same order and each repeats MCC and MNC, so a client
    // can pair them. Entries in the first vary in length with the description, those in the second
    // are fixed. With nothing in sight both are still sent, with a count of 0.
    const auto& visible = state.config.network.visible;
    Tlv info{0x10, {}}, rats{0x11, {}};
    PutU16(info.value, static_cast<uint16_t>(visible.size()));
    PutU16(rats.value, static_cast<uint16_t>(visible.size()));
    for (const HcpNetwork::Visible& v : visible) {
        PutU16(info.value, v.mcc);
        PutU16(info.value, v.mnc);
        PutU8(info.value, v.status);
        PutU8(info.value, static_cast<uint8_t>(v.description.size()));
        info.value.insert(info.value.end(), v.description.begin(), v.description.end());
        PutU16(rats.value, v.mcc);
        PutU16(rats.value, v.mnc);
        PutU8(rats.value, v.rat);
    }
    reply.tlvs.push_back(std::move(info));
    reply.tlvs.push_back(std::move(rats));
}

// Initiate Network Register: automatic (1) registers on the home network; manual (2, TLV 0x10 MCC, MNC,
// technology) on a network in sight that offers the technology, else the device stays unregistered.
void InitiateNetworkRegister(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* action = RequireTlv(request, 0x01, 1, reply);
    if (action == nullptr) {
        return;
    }
    HcpNetwork& net = state.config.network;
    if (action->value[0] == 1) {
        // With registerTakesEffect off the request still succeeds but the state stays put, as for
        // a device that accepts the command and never registers.
        if (net.registerTakesEffect) {
            // These fields go into ServingSystemTlvs, so changing them is what makes
            // ServingSystemReports see a difference. The radio interfaces are left as they were.
            net.registrationState = 1;
            net.mcc = net.homeMcc;
            net.mnc = net.homeMnc;
            net.description = net.homeDescription;
        }
        return;
    }
    // Checked before TLV 0x10, so an unknown action gets its own error even when the manual
    // selection is missing too.
    if (action->value[0] != 2) {
        reply.Fail(kErrorInvalidRegisterAction);
        return;
    }
    // The selection is validated even when registration has no effect, so a malformed request
    // fails in either setting; a well-formed one then succeeds without changing anything.
    const Tlv* manual = RequireTlv(request, 0x10, 5, reply);
    if (manual == nullptr || !net.registerTakesEffect) {
        return;
    }
    ValueReader reader(manual->value);
    const uint16_t mcc = *reader.U16();
    const uint16_t mnc = *reader.U16();
    const uint8_t rat = *reader.U8();
    for (const HcpNetwork::Visible& v : net.visible) {
        // The technology must match as well as the network: a network seen only with another
        // technology does not count.
        if (v.mcc == mcc && v.mnc == mnc && v.rat == rat) {
            net.registrationState = 1;
            net.mcc = mcc;
            net.mnc = mnc;
            net.description = v.description;
            return;
        }
    }
    // No match still gives a successful reply; the client learns the outcome from the serving
    // system. Only the registration state changes, MCC, MNC and description keep their previous
    // values.
    net.registrationState = 0;
}

// Initiate Attach, TLV 0x10: 1 attach, 2 detach; "No Effect" when the domain is already in that state.
void InitiateAttach(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* action = RequireTlv(request, 0x10, 1, reply);
    if (action == nullptr) {
        return;
    }
    // The stored attach state uses the same codes as the request, so the two compare directly. The
    // No Effect check comes before registerTakesEffect and so applies with that setting on or off.
    const uint8_t wanted = action->value[0];
    HcpNetwork& net = state.config.network;
    if (wanted != 1 && wanted != 2) {
        reply.Fail(kErrorMalformedMessage);
    } else if (net.psAttach == wanted) {
        reply.Fail(kErrorNoEffect);
    } else if (net.registerTakesEffect) {
        net.psAttach = wanted;
    }
}

// Set Technology Preference, TLV 0x01: preference (6: GSM only, which drops the UMTS services), duration.
void SetTechnologyPreference(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 3, reply);
    if (tlv == nullptr) {
        return;
    }
    // Only the first two of the three bytes are used; the duration is required by the length check
    // but not evaluated.
    const uint16_t preference = *ValueReader(tlv->value).U16();
    // Every well-formed request is recorded, including repeats and those that change nothing
    // below.
    state.status.technologyPreferences.push_back(preference);
    HcpNetwork& net = state.config.network;
    // The change is one-way: a later request with another preference does not bring back the
    // services or radio interfaces removed here.
    if (preference == 6 && net.registerTakesEffect) {
        std::vector<uint8_t> gsm;
        for (uint8_t code : net.dataServices) {
            // Keeps just codes 1 and 2, in their order: {1, 2, 3, 4} becomes {1, 2}.
            if (code == 1 || code == 2) {
                gsm.push_back(code);
            }
        }
        net.dataServices = gsm;
        net.radioInterfaces = {4};
    }
}

// Get RF Info, TLV 0x01: one band entry per radio interface in use.
void GetRfInfo(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpNetwork& net = state.config.network;
    // The entry count leads. With the single interface 4 the value is 01 04 00 00 00 00; with none
    // it is the lone byte 00.
    Tlv info{0x01, {static_cast<uint8_t>(net.radioInterfaces.size())}};
    for (uint8_t radio : net.radioInterfaces) {
        PutU8(info.value, radio);
        PutU16(info.value, 0);   // band class
        PutU16(info.value, 0);   // channel
    }
    reply.tlvs.push_back(std::move(info));
}

// ServiceTable::Find scans these rows by message ID and takes the first match, so IDs must be
// unique while their order is free.
constexpr HandlerRow kRows[] = {
    {0x02, SetEventReport},
    {0x20, GetSignalStrength},
    {0x21, PerformNetworkScan},
    {0x22, InitiateNetworkRegister},
    {0x23, InitiateAttach},
    {0x24, GetServingSystem},
    {0x25, GetHomeNetwork},
    {0x2A, SetTechnologyPreference},
    {0x31, GetRfInfo},
    {0x44, GetPlmnName},
};

// Same number as the GetServingSystem request; the indication flag tells the two apart.
constexpr uint16_t kServingSystemIndication = 0x24;

// Compares position by position, which works because ServingSystemTlvs builds its TLVs in a fixed
// order.
bool SameTlvs(const std::vector<Tlv>& a, const std::vector<Tlv>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].value != b[i].value) {
            return false;
        }
    }
    return true;
}

} // namespace

// dbmBefore is the level from an earlier Observe; the current one is read from the state. Each
// client gets at most one indication, however many of its thresholds were crossed.
std::vector<Frame> NasEventReports(const DeviceState& state, int8_t dbmBefore)
{
    std::vector<Frame> frames;
    const int8_t now = state.config.signal.dbm;
    for (const auto& [clientId, thresholds] : state.status.signalThresholds) {
        bool crossed = false;
        for (int8_t t : thresholds) {
            // A level equal to the threshold counts as above it. With a threshold of -75, going
            // from -80 to -75 or from -75 to -76 is a crossing, going from -75 to -70 is not; an
            // unchanged level never is.
            crossed = crossed || (dbmBefore < t && now >= t) || (dbmBefore >= t && now < t);
        }
        if (!crossed) {
            continue;
        }
        Frame indication = MakeIndication(kServiceNas, clientId, kEventReportIndication);
        indication.tlvs = {SignalTlv(state.config.signal)};
        frames.push_back(std::move(indication));
    }
    return frames;
}

// Serves both as message content and as the snapshot that ServingSystemReports compares, so
// whatever is added here also triggers reports when it changes.
std::vector<Tlv> ServingSystemTlvs(const DeviceState& state)
{
    const HcpNetwork& net = state.config.network;
    std::vector<Tlv> tlvs;
    // The fourth byte is derived, 1 only while registered. Registered and attached in both domains
    // with the single radio interface 5 gives 01 01 01 01 01 05.
    Tlv serving{0x01, {net.registrationState, net.csAttach, net.psAttach, static_cast<uint8_t>(net.registrationState == 1 ? 1 : 0),
                       static_cast<uint8_t>(net.radioInterfaces.size())}};
    serving.value.insert(serving.value.end(), net.radioInterfaces.begin(), net.radioInterfaces.end());
    tlvs.push_back(std::move(serving));
    // An unset roaming state omits the TLV, so setting it for the first time changes the TLV count
    // and counts as a change.
    if (net.roaming) {
        tlvs.push_back(U8Tlv(0x10, *net.roaming));
    }
    Tlv services{0x11, {static_cast<uint8_t>(net.dataServices.size())}};
    services.value.insert(services.value.end(), net.dataServices.begin(), net.dataServices.end());
    tlvs.push_back(std::move(services));
    Tlv plmn{0x12, {}};
    PutU16(plmn.value, net.mcc);
    PutU16(plmn.value, net.mnc);
    PutU8(plmn.value, static_cast<uint8_t>(net.description.size()));
    plmn.value.insert(plmn.value.end(), net.description.begin(), net.description.end());
    tlvs.push_back(std::move(plmn));
    return tlvs;
}

// Takes the TLVs from before a change. Unlike the signal report this needs no subscription:
// holding a client ID of the service is enough.
std::vector<Frame> ServingSystemReports(const DeviceState& state, const std::vector<Tlv>& before)
{
    std::vector<Frame> frames;
    const std::vector<Tlv> now = ServingSystemTlvs(state);
    if (SameTlvs(now, before)) {
        return frames;
    }
    const auto clients = state.status.clientIds.find(kServiceNas);
    if (clients == state.status.clientIds.end()) {
        return frames;
    }
    for (uint8_t clientId : clients->second) {
        Frame indication = MakeIndication(kServiceNas, clientId, kServingSystemIndication);
        // Copied, not moved, because the next client needs the same TLVs.
        indication.tlvs = now;
        frames.push_back(std::move(indication));
    }
    return frames;
}

const ServiceTable& NasServiceTable()
{
    // Built on the first call and kept for the life of the program, as FindServiceTable holds on
    // to its address.
    static const ServiceTable table{kServiceNas, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
