// Device management of the SIM, its PINs and control keys, the radio (operating mode and hardware switch)
// and CDMA activation, with the Event Report that announces their changes. PIN texts arrive as a length
// byte and that many bytes; every read is bounded by the TLV.
#include "device_state.h"

#include <cstring>
#include <set>

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// PIN states as they go out on the wire, both in the PIN status answer and in the Event Report.
// PinStatus derives them from the stored PIN on each call; they are not stored themselves.
constexpr uint8_t kPinUninitialized = 0;
constexpr uint8_t kPinEnabledUnverified = 1;
constexpr uint8_t kPinEnabledVerified = 2;
constexpr uint8_t kPinDisabled = 3;
constexpr uint8_t kPinBlocked = 4;
constexpr uint8_t kPinBlockedPermanently = 5;

// Unlike the PIN states, these are stored in HcpControlKey::state, and the handlers below move a
// key between them.
constexpr uint8_t kKeyDeactivated = 0;
constexpr uint8_t kKeyActivated = 1;
constexpr uint8_t kKeyBlocked = 2;

// SIM states of GetUimState and of report 0x15. SimReadable accepts kUimReady alone.
constexpr uint8_t kUimReady = 0;
constexpr uint8_t kUimLocked = 1;
constexpr uint8_t kUimAbsent = 2;
constexpr uint8_t kUimUnavailable = 0xFF;

constexpr uint8_t kModeOnline = 0;
constexpr uint8_t kModeLowPower = 1;

constexpr uint16_t kEventReportIndication = 0x01;

// The order of the tests decides which state wins. A PIN with no tries left in either counter is
// permanently blocked, not merely blocked, and a disabled PIN whose verify tries are used up still
// reports blocked.
uint8_t PinStatus(const HcpPin& pin)
{
    if (pin.code.empty()) {
        return kPinUninitialized;
    }
    if (pin.unblockRetries == 0) {
        return kPinBlockedPermanently;
    }
    if (pin.verifyRetries == 0) {
        return kPinBlocked;
    }
    if (!pin.enabled) {
        return kPinDisabled;
    }
    return pin.verified ? kPinEnabledVerified : kPinEnabledUnverified;
}

// Absence is tested first, then unavailability, so the PIN and keys count only for a SIM that is
// present and usable. PIN2 plays no part in the lock.
uint8_t UimState(const HcpSim& sim)
{
    if (!sim.inserted) {
        return kUimAbsent;
    }
    if (sim.unavailable) {
        return kUimUnavailable;
    }
    const uint8_t pin1 = PinStatus(sim.pin1);
    // A disabled or uninitialized PIN1 does not lock the SIM, nor does a verified one. One wrong
    // entry clears the verified flag, so it can lock a SIM that was ready.
    bool locked = pin1 == kPinEnabledUnverified || pin1 == kPinBlocked || pin1 == kPinBlockedPermanently;
    for (const HcpControlKey& key : sim.controlKeys) {
        locked = locked || key.state != kKeyDeactivated;   // personalisation holds the SIM until its key
    }
    return locked ? kUimLocked : kUimReady;
}

// One PIN request: its fields in order, the texts each behind their length byte.
struct PinFields {
    // For the PIN handlers the first of these is the PIN id, for the control key handlers the
    // facility.
    std::vector<uint8_t> bytes;   // leading one-byte fields
    std::vector<std::string> texts;
};

// Reads TLV 0x01 as `leading` single bytes followed by `texts` length-prefixed strings. With one
// of each, the bytes 01 04 31 32 33 34 give the field 1 and the text "1234". On failure `out` may
// be partly filled, so callers must stop at false.
bool ReadPinFields(const Frame& request, size_t leading, size_t texts, PinFields& out, Reply& reply)
{
    const Tlv* tlv = request.Find(0x01);
    if (tlv == nullptr) {
        reply.Fail(kErrorMalformedMessage);
        return false;
    }
    ValueReader reader(tlv->value);
    for (size_t i = 0; i < leading; ++i) {
        const std::optional<uint8_t> b = reader.U8();
        if (!b) {
            reply.Fail(kErrorMalformedMessage);
            return false;
        }
        out.bytes.push_back(*b);
    }
    for (size_t i = 0; i < texts; ++i) {
        const std::optional<uint8_t> length = reader.U8();
        // A missing length byte and a text that runs past the end both leave `text` empty, so one
        // test below covers them.
        const std::optional<std::string> text = length ? reader.Text(*length) : std::nullopt;
        if (!text) {
            reply.Fail(kErrorMalformedMessage);
            return false;
        }
        out.texts.push_back(*text);
    }
    // The value must be used up exactly; a trailing byte makes the whole request malformed, before
    // anything in the state has changed.
    if (reader.Remaining() != 0) {
        reply.Fail(kErrorMalformedMessage);
        return false;
    }
    return true;
}

// Returns a pointer into the device state, so what a handler writes through it lasts beyond the
// request. Only ids 1 and 2 exist, and without a SIM the id is not even looked at.
HcpPin* PinById(DeviceState& state, uint8_t id, Reply& reply)
{
    if (!state.config.sim.inserted) {
        reply.Fail(kErrorUimUninitialized);
        return nullptr;
    }
    if (id != 1 && id != 2) {
        reply.Fail(kErrorMalformedMessage);
        return nullptr;
    }
    return id == 1 ? &state.config.sim.pin1 : &state.config.sim.pin2;
}

// The fields of a PIN request and the PIN its first field names; null when the request is answered already.
HcpPin* PinRequest(DeviceState& state, const Frame& request, size_t leading, size_t texts, PinFields& fields,
                   Reply& reply)
{
    // Parsing comes first, so a malformed request is reported as such even without a SIM.
    // `leading` must be at least 1, because bytes[0] is taken as the PIN id.
    return ReadPinFields(request, leading, texts, fields, reply) ? PinById(state, fields.bytes[0], reply) : nullptr;
}

// Verify tries first, then unblock tries; the PIN handlers send this on success as well as on
// failure. It copies the counters, so it must be built after they change.
Tlv RetryTlv(const HcpPin& pin) { return BytesTlv(0x10, {pin.verifyRetries, pin.unblockRetries}); }

// Fail clears the TLVs, so the retries have to be added after it or they would be lost from the
// failure reply.
void FailWithRetries(Reply& reply, uint16_t error, Tlv retries)
{
    reply.Fail(error);
    reply.tlvs.push_back(std::move(retries));
}

// Checks the PIN against `given`, counting a wrong one down; false when the request is answered already.
bool CheckPin(HcpPin& pin, const std::string& given, Reply& reply)
{
    const uint8_t status = PinStatus(pin);
    if (status == kPinBlockedPermanently) {
        reply.Fail(kErrorPinAlwaysBlocked);
        return false;
    }
    // A blocked PIN is refused without comparing, so even the right code does not help; only
    // UimUnblockPin leads out of this state.
    if (status == kPinBlocked) {
        FailWithRetries(reply, kErrorPinBlocked, RetryTlv(pin));
        return false;
    }
    if (given != pin.code) {
        // The count drops before the answer is built, so the client sees what is left. With one
        // try remaining, a wrong code brings it to 0 and the error is already kErrorPinBlocked,
        // not kErrorIncorrectPin.
        --pin.verifyRetries;
        pin.verified = false;
        FailWithRetries(reply, pin.verifyRetries == 0 ? kErrorPinBlocked : kErrorIncorrectPin, RetryTlv(pin));
        return false;
    }
    // A right code restores the full number of tries, so only wrong entries in a row add up to a
    // block.
    pin.verifyRetries = HcpPin::kVerifyTries;
    pin.verified = true;
    return true;
}

// Lengths 4 to 8 are accepted. 3 and 9 fail with the same error, and only the length is examined,
// not the characters.
bool ValidNewPin(const std::string& pin, Reply& reply)
{
    if (pin.size() < 4 || pin.size() > 8) {
        reply.Fail(kErrorArgumentTooLong);
        return false;
    }
    return true;
}

// Facilities 0 to 4 index controlKeys directly, so the range check must come before the access.
// Like PinById, it hands out a pointer into the state.
HcpControlKey* KeyByFacility(DeviceState& state, uint8_t facility, Reply& reply)
{
    if (!state.config.sim.inserted) {
        reply.Fail(kErrorUimUninitialized);
        return nullptr;
    }
    if (facility > 4) {
        reply.Fail(kErrorMalformedMessage);
        return nullptr;
    }
    return &state.config.sim.controlKeys[facility];
}

} // namespace

bool SimReadable(const HcpSim& sim) { return UimState(sim) == kUimReady; }

// A snapshot for comparison. One is taken before a change and handed to DmsEventReports, which
// takes its own afterwards. It holds PIN1 only, so changes to PIN2 are never announced.
DmsObserved ObserveDms(const DeviceState& state)
{
    DmsObserved seen;
    const HcpPin& pin1 = state.config.sim.pin1;
    seen.pin1[0] = PinStatus(pin1);
    seen.pin1[1] = pin1.verifyRetries;
    seen.pin1[2] = pin1.unblockRetries;
    seen.activation = state.config.activationState;
    seen.operatingMode = ReportedOperatingMode(state.config.radio);
    seen.uimState = UimState(state.config.sim);
    seen.wirelessDisabled = state.config.radio.switchOff ? 1 : 0;
    return seen;
}

// Only the difference between the two snapshots counts: a value that changed and went back in
// between yields no report. A failed verify of PIN1 does yield one, because its retry count moved.
std::vector<Frame> DmsEventReports(const DeviceState& state, const DmsObserved& before)
{
    const DmsObserved now = ObserveDms(state);
    std::vector<Frame> frames;
    for (const auto& [clientId, asked] : state.status.dmsReports) {
        Frame indication = MakeIndication(kServiceDms, clientId, kEventReportIndication);
        // The PIN report is switched on by TLV 0x12 but carried in TLV 0x11; the other items use
        // the same type for both.
        if (asked.count(0x12) != 0 && std::memcmp(now.pin1, before.pin1, sizeof(now.pin1)) != 0) {
            indication.tlvs.push_back(BytesTlv(0x11, {now.pin1[0], now.pin1[1], now.pin1[2]}));
        }
        if (asked.count(0x13) != 0 && now.activation != before.activation) {
            indication.tlvs.push_back(U16Tlv(0x13, now.activation));
        }
        if (asked.count(0x14) != 0 && now.operatingMode != before.operatingMode) {
            indication.tlvs.push_back(U8Tlv(0x14, now.operatingMode));
        }
        if (asked.count(0x15) != 0 && now.uimState != before.uimState) {
            indication.tlvs.push_back(U8Tlv(0x15, now.uimState));
        }
        if (asked.count(0x16) != 0 && now.wirelessDisabled != before.wirelessDisabled) {
            indication.tlvs.push_back(U8Tlv(0x16, now.wirelessDisabled));
        }
        // A client whose items did not change gets no frame at all rather than an empty
        // indication.
        if (!indication.tlvs.empty()) {
            frames.push_back(std::move(indication));
        }
    }
    return frames;
}

// Each TLV 0x12 to 0x16 of value 1 switches its report on, 0 off; the set is the client's own.
void DmsSetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    // Creates an empty set on the client's first request. An empty set is harmless, since
    // DmsEventReports sends nothing for it.
    std::set<uint8_t>& asked = state.status.dmsReports[request.clientId];
    for (uint8_t type = 0x12; type <= 0x16; ++type) {
        bool ok = true;
        const Tlv* tlv = OptionalTlv(request, type, 1, reply, ok);
        if (!ok) {
            return;
        }
        // An absent TLV leaves that report as it was, so a client can switch one item without
        // repeating the others. Any nonzero value counts as on.
        if (tlv != nullptr && tlv->value[0] != 0) {
            asked.insert(type);
        } else if (tlv != nullptr) {
            asked.erase(type);
        }
    }
}

void UimGetPinStatus(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpSim& sim = state.config.sim;
    if (!sim.inserted) {
        reply.Fail(kErrorUimUninitialized);
        return;
    }
    // Each TLV holds the state, the verify tries and the unblock tries, in that order. Asking
    // costs no try.
    reply.tlvs.push_back(BytesTlv(0x11, {PinStatus(sim.pin1), sim.pin1.verifyRetries, sim.pin1.unblockRetries}));
    reply.tlvs.push_back(BytesTlv(0x12, {PinStatus(sim.pin2), sim.pin2.verifyRetries, sim.pin2.unblockRetries}));
}

void UimVerifyPin(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    HcpPin* pin = PinRequest(state, request, 1, 1, fields, reply);
    if (pin == nullptr) {
        return;
    }
    // Tested before CheckPin, so verifying a disabled PIN neither spends a try nor marks it
    // verified.
    if (!pin->enabled) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    if (CheckPin(*pin, fields.texts[0], reply)) {
        reply.tlvs.push_back(RetryTlv(*pin));
    }
}

// Switches the PIN on or off. Unlike verify and change it does not require an enabled PIN, since
// otherwise a disabled one could not be switched on again. CheckPin has marked the PIN verified by
// then, so enabling it does not lock the SIM.
void UimSetPinProtection(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    HcpPin* pin = PinRequest(state, request, 2, 1, fields, reply);
    if (pin == nullptr || !CheckPin(*pin, fields.texts[0], reply)) {
        return;
    }
    pin->enabled = fields.bytes[1] != 0;
    reply.tlvs.push_back(RetryTlv(*pin));
}

void UimChangePin(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    HcpPin* pin = PinRequest(state, request, 1, 2, fields, reply);
    if (pin == nullptr) {
        return;
    }
    if (!pin->enabled) {
        reply.Fail(kErrorAccessDenied);
        return;
    }
    // The new PIN's length is judged first, and the short circuit then skips CheckPin, so a new
    // PIN of a wrong length costs no try.
    if (!ValidNewPin(fields.texts[1], reply) || !CheckPin(*pin, fields.texts[0], reply)) {
        return;
    }
    pin->code = fields.texts[1];
    reply.tlvs.push_back(RetryTlv(*pin));
}

void UimUnblockPin(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    HcpPin* pin = PinRequest(state, request, 1, 2, fields, reply);
    if (pin == nullptr) {
        return;
    }
    const uint8_t status = PinStatus(*pin);
    if (status == kPinBlockedPermanently) {
        reply.Fail(kErrorPinAlwaysBlocked);
        return;
    }
    // Past this test the state is kPinBlocked, which PinStatus returns only while unblock tries
    // remain, so the decrement below cannot wrap below zero.
    if (status != kPinBlocked) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    if (fields.texts[0] != pin->puk) {
        --pin->unblockRetries;
        // With one unblock try left, a wrong PUK brings it to 0: the error becomes
        // kErrorPinAlwaysBlocked, and PinStatus reports the permanent block from then on.
        FailWithRetries(reply, pin->unblockRetries == 0 ? kErrorPinAlwaysBlocked : kErrorIncorrectPin, RetryTlv(*pin));
        return;
    }
    if (!ValidNewPin(fields.texts[1], reply)) {
        return;
    }
    // The new code comes into force enabled and verified with both counters full, so PIN1 stops
    // locking the SIM without a separate verify, even if protection was off before the block.
    pin->code = fields.texts[1];
    pin->enabled = true;
    pin->verified = true;
    pin->verifyRetries = HcpPin::kVerifyTries;
    pin->unblockRetries = HcpPin::kUnblockTries;
    reply.tlvs.push_back(RetryTlv(*pin));
}

void UimGetControlKeyStatus(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 1, reply);
    if (tlv == nullptr) {
        return;
    }
    // Makes the next requests fail as busy, one per count: at 2, two requests are refused and the
    // third is answered. A malformed request has returned above and uses up none.
    if (state.config.controlKeyBusyAnswers > 0) {
        --state.config.controlKeyBusyAnswers;
        reply.Fail(kErrorDeviceInUse);
        return;
    }
    const HcpControlKey* key = KeyByFacility(state, tlv->value[0], reply);
    if (key == nullptr) {
        return;
    }
    reply.tlvs.push_back(BytesTlv(0x01, {key->state, key->verifyRetries, key->unblockRetries}));
    // TLV 0x10 is sent for an active or blocked key, and for a deactivated one only when
    // blockingWhileDeactivated is set.
    if (key->state != kKeyDeactivated || key->blockingWhileDeactivated) {
        reply.tlvs.push_back(U8Tlv(0x10, 1));
    }
}

// Works in one direction only: an active key can be deactivated with its code. Asking for any
// other value, or naming a key that is already off, answers kErrorNoEffect and spends no try.
void UimSetControlKeyProtection(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    if (!ReadPinFields(request, 2, 1, fields, reply)) {
        return;
    }
    HcpControlKey* key = KeyByFacility(state, fields.bytes[0], reply);
    if (key == nullptr) {
        return;
    }
    if (key->state == kKeyBlocked) {
        reply.Fail(kErrorPinBlocked);
        return;
    }
    if (key->state == kKeyDeactivated || fields.bytes[1] != kKeyDeactivated) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    if (fields.texts[0] != key->key) {
        --key->verifyRetries;
        // The state has to follow the counter here because a key's block is stored, not derived as
        // for a PIN. From one try left, a wrong code leaves 0 tries and kKeyBlocked.
        if (key->verifyRetries == 0) {
            key->state = kKeyBlocked;
        }
        FailWithRetries(reply, key->verifyRetries == 0 ? kErrorPinBlocked : kErrorIncorrectPin,
                        U8Tlv(0x10, key->verifyRetries));
        return;
    }
    // UimState reads this field, so the SIM becomes ready once the last active key is off,
    // provided PIN1 does not lock it.
    key->state = kKeyDeactivated;
    key->verifyRetries = 3;
    reply.tlvs.push_back(U8Tlv(0x10, key->verifyRetries));
}

void UimUnblockControlKey(DeviceState& state, const Frame& request, Reply& reply)
{
    PinFields fields;
    if (!ReadPinFields(request, 1, 1, fields, reply)) {
        return;
    }
    HcpControlKey* key = KeyByFacility(state, fields.bytes[0], reply);
    if (key == nullptr) {
        return;
    }
    if (key->state != kKeyBlocked) {
        reply.Fail(kErrorNoEffect);
        return;
    }
    if (fields.texts[0] != key->unblockKey) {
        // Keeps the counter at zero; without the test, a further wrong code would wrap it around.
        if (key->unblockRetries > 0) {
            --key->unblockRetries;
        }
        FailWithRetries(reply, key->unblockRetries == 0 ? kErrorPinAlwaysBlocked : kErrorIncorrectPin,
                        U8Tlv(0x10, key->unblockRetries));
        return;
    }
    // Unblocking returns the key to active, not to deactivated, so it still locks the SIM until
    // UimSetControlKeyProtection switches it off with its own code.
    key->state = kKeyActivated;
    key->verifyRetries = 3;
    reply.tlvs.push_back(U8Tlv(0x10, key->unblockRetries));
}

// The switch holds an online radio in low power.
uint8_t ReportedOperatingMode(const HcpRadio& radio)
{
    // Only the reported value changes; the stored mode stays online, so the radio reports online
    // again once the switch is released. Stored mode 0 with the switch off reads 1, or 0 when
    // switchLeavesModeOnline is set, and other modes pass through unchanged.
    return radio.switchOff && radio.operatingMode == kModeOnline && !radio.switchLeavesModeOnline
               ? kModeLowPower
               : radio.operatingMode;
}

void GetOperatingMode(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpRadio& radio = state.config.radio;
    reply.tlvs.push_back(U8Tlv(0x01, ReportedOperatingMode(radio)));
    reply.tlvs.push_back(U8Tlv(0x11, radio.switchOff ? 1 : 0));
}

// The switch refuses to bring the radio online; every other mode is taken.
void SetOperatingMode(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 1, reply);
    if (tlv == nullptr) {
        return;
    }
    const uint8_t mode = tlv->value[0];
    // Looks at the switch alone, so online is refused even when switchLeavesModeOnline is set. A
    // refused mode is neither stored nor recorded.
    if (mode == 0 && state.config.radio.switchOff) {
        reply.Fail(kErrorHardwareRestricted);
        return;
    }
    state.config.radio.operatingMode = mode;
    // Keeps the accepted modes in order, including a repeat of the current one.
    state.status.operatingModesSet.push_back(mode);
}

void GetActivationState(DeviceState& state, const Frame&, Reply& reply)
{
    reply.tlvs.push_back(U16Tlv(0x01, state.config.activationState));
}

// Needs an inserted SIM but not an unlocked one: the ICCID can be read while PIN1 still waits for
// its code, unlike the IMSI.
void UimGetIccid(DeviceState& state, const Frame&, Reply& reply)
{
    if (!state.config.sim.inserted || state.config.sim.iccid.empty()) {
        reply.Fail(kErrorUimUninitialized);
        return;
    }
    reply.tlvs.push_back(TextTlv(0x01, state.config.sim.iccid));
}

// Has no failure path: an absent SIM is a state to report here, not an error as in the PIN
// handlers.
void GetUimState(DeviceState& state, const Frame&, Reply& reply)
{
    reply.tlvs.push_back(U8Tlv(0x01, UimState(state.config.sim)));
}

} // namespace kelo::sim::detail
