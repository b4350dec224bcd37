// Network-access service: the signal strength, and the Event Report a client asks for with thresholds:
// the device reports when the signal crosses one of them.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

constexpr uint16_t kEventReportIndication = 0x02;

Tlv SignalTlv(const HcpSignal& signal)
{
    return BytesTlv(0x10, {static_cast<uint8_t>(signal.dbm), signal.radioInterface});
}

void GetSignalStrength(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpSignal& signal = state.config.signal;
    reply.tlvs.push_back(BytesTlv(0x01, {static_cast<uint8_t>(signal.dbm), signal.radioInterface}));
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
    const Tlv* tlv = request.Find(0x10);
    if (tlv == nullptr) {
        return;
    }
    ValueReader reader(tlv->value);
    const std::optional<uint8_t> report = reader.U8();
    const std::optional<uint8_t> count = reader.U8();
    if (!report || !count || reader.Remaining() != *count) {
        reply.Fail(kErrorMalformedMessage);
        return;
    }
    std::vector<int8_t> thresholds;
    for (uint8_t i = 0; i < *count; ++i) {
        thresholds.push_back(static_cast<int8_t>(*reader.U8()));
    }
    if (*report != 0) {
        state.status.signalThresholds[request.clientId] = thresholds;
    } else {
        state.status.signalThresholds.erase(request.clientId);
    }
}

constexpr HandlerRow kRows[] = {
    {0x02, SetEventReport},
    {0x20, GetSignalStrength},
};

} // namespace

std::vector<Frame> NasEventReports(const DeviceState& state, int8_t dbmBefore)
{
    std::vector<Frame> frames;
    const int8_t now = state.config.signal.dbm;
    for (const auto& [clientId, thresholds] : state.status.signalThresholds) {
        bool crossed = false;
        for (int8_t t : thresholds) {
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

const ServiceTable& NasServiceTable()
{
    static const ServiceTable table{kServiceNas, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
