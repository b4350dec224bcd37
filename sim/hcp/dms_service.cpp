// Device-management service: identity strings and capabilities. Strings go out without a terminator; an
// identity the device lacks is left out of a multi-string answer, or fails a single-string one.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// Builds one TLV 0x01 in a fixed field order: the two rates, data-service and SIM capability, then
// a count byte and that many radio interface entries. A client finds the end of the list by that
// count, so the count and the copied entries must agree.
void GetDeviceCapabilities(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpCapabilities& caps = state.config.capabilities;
    // The count goes out in one byte, so the list is capped at 255: with 300 configured interfaces
    // the count reads 255 and only the first 255 are copied. Both uses below take this value.
    const size_t radios = caps.radioInterfaces.size() < 0xFF ? caps.radioInterfaces.size() : 0xFF;
    Tlv tlv{0x01, {}};
    PutU32(tlv.value, caps.maxTxRate);
    PutU32(tlv.value, caps.maxRxRate);
    PutU8(tlv.value, caps.dataServiceCapability);
    PutU8(tlv.value, caps.simCapability);
    PutU8(tlv.value, static_cast<uint8_t>(radios));
    tlv.value.insert(tlv.value.end(), caps.radioInterfaces.begin(), caps.radioInterfaces.begin() + radios);
    reply.tlvs.push_back(std::move(tlv));
}

// One identity string in TLV 0x01.
void AnswerString(const std::string& text, Reply& reply)
{
    // An empty configured string means the device lacks that identity, and the request fails
    // rather than carry an empty TLV.
    if (text.empty()) {
        reply.Fail(kErrorInformationUnavailable);
        return;
    }
    reply.tlvs.push_back(TextTlv(0x01, text));
}

// The strings that are present, each in its TLV; none present fails.
void AnswerStrings(std::initializer_list<std::pair<uint8_t, const std::string*>> strings, Reply& reply)
{
    for (const auto& [type, text] : strings) {
        if (!text->empty()) {
            reply.tlvs.push_back(TextTlv(type, *text));
        }
    }
    // Relies on the reply having no TLVs on entry, so an empty list here means that no string was
    // present.
    if (reply.tlvs.empty()) {
        reply.Fail(kErrorInformationUnavailable);
    }
}

void GetManufacturer(DeviceState& state, const Frame&, Reply& reply)
{
    AnswerString(state.config.identity.manufacturer, reply);
}

void GetModel(DeviceState& state, const Frame&, Reply& reply) { AnswerString(state.config.identity.model, reply); }

void GetRevision(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpIdentity& id = state.config.identity;
    AnswerStrings({{0x01, &id.revision}, {0x11, &id.uhvnRevision}}, reply);
}

void GetVoiceNumber(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpIdentity& id = state.config.identity;
    AnswerStrings({{0x01, &id.voiceNumber}, {0x10, &id.mobileIdNumber}}, reply);
}

// Each number has its own TLV type, so a device with only an IMEI answers with 0x11 alone.
void GetSerialNumbers(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpIdentity& id = state.config.identity;
    AnswerStrings({{0x10, &id.esn}, {0x11, &id.imei}, {0x12, &id.meid}}, reply);
}

void GetHardwareRevision(DeviceState& state, const Frame&, Reply& reply)
{
    AnswerString(state.config.identity.hardwareRevision, reply);
}

// The SIM is checked before the string: an absent or locked SIM answers kErrorUimUninitialized,
// while a readable SIM without a configured IMSI answers kErrorInformationUnavailable.
void GetImsi(DeviceState& state, const Frame&, Reply& reply)
{
    if (!SimReadable(state.config.sim)) {
        reply.Fail(kErrorUimUninitialized);
        return;
    }
    AnswerString(state.config.identity.imsi, reply);
}

void GetBandCapabilities(DeviceState& state, const Frame&, Reply& reply)
{
    reply.tlvs.push_back(U64Tlv(0x01, state.config.capabilities.bandMask));
}

// Message id to handler. The handlers not defined above live in dms_uim.cpp and are declared in
// device_state.h; a new message needs its row here to be found.
constexpr HandlerRow kRows[] = {
    {0x01, DmsSetEventReport},      {0x20, GetDeviceCapabilities}, {0x21, GetManufacturer},
    {0x22, GetModel},               {0x23, GetRevision},           {0x24, GetVoiceNumber},
    {0x25, GetSerialNumbers},       {0x27, UimSetPinProtection},   {0x28, UimVerifyPin},
    {0x29, UimUnblockPin},          {0x2A, UimChangePin},          {0x2B, UimGetPinStatus},
    {0x2C, GetHardwareRevision},    {0x2D, GetOperatingMode},      {0x2E, SetOperatingMode},
    {0x31, GetActivationState},     {0x3C, UimGetIccid},           {0x40, UimGetControlKeyStatus},
    {0x41, UimSetControlKeyProtection}, {0x42, UimUnblockControlKey}, {0x43, GetImsi},
    {0x44, GetUimState},            {0x45, GetBandCapabilities},
};

} // namespace

const ServiceTable& DmsServiceTable()
{
    // Built once, on the first call. It points at kRows, which has static storage, so the returned
    // reference stays valid for the whole run.
    static const ServiceTable table{kServiceDms, kRows, std::size(kRows)};
    return table;
}

} // namespace kelo::sim::detail
