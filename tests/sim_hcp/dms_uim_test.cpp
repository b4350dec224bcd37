// The module's SIM, PIN, control-key, radio and activation model as the driver meets it: sequences of
// requests with the answer and the state each leaves, and the Event Reports that announce the changes.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// Each text is preceded by its length in one byte, so PinText({1}, {"1234"}) gives 1, 4, '1', '2',
// '3', '4'. A text must stay below 256 characters, or the cast would cut its length.
std::vector<uint8_t> PinText(std::initializer_list<uint8_t> head, std::initializer_list<std::string> texts)
{
    std::vector<uint8_t> v(head);
    for (const std::string& t : texts) {
        v.push_back(static_cast<uint8_t>(t.size()));
        v.insert(v.end(), t.begin(), t.end());
    }
    return v;
}

class SimModel : public HcpDeviceTest {
protected:
    // Tests call this before Ask: the reset drops earlier clients, and client_ has to name one the
    // new device gave out.
    void Start(HcpDeviceConfig config)
    {
        Reset(std::move(config));
        client_ = GetClientId(kServiceDms);
    }

    Frame Ask(uint16_t messageId, std::vector<Tlv> tlvs = {}) { return Request(kServiceDms, client_, messageId, tlvs); }

    // UpdateConfig is used here for reading: the callback copies the device's current config out
    // and changes nothing. The copy includes what requests have altered, such as retry counters
    // and PIN codes.
    HcpDeviceConfig Config()
    {
        HcpDeviceConfig now;
        Device().UpdateConfig([&](HcpDeviceConfig& c) { now = c; });
        return now;
    }

    uint8_t client_ = 0;
};

struct Step {
    uint16_t messageId;
    std::vector<uint8_t> request;       // TLV 0x01
    // Compared with the error field of the answer's result TLV.
    uint16_t error;                     // 0: success
    // For a PIN these are the verify tries left and then the unblock tries left, so {2, 10}
    // follows one wrong PIN from a full {3, 10}. Control keys answer with a single byte.
    std::vector<uint8_t> retries;       // the answer's TLV 0x10, empty: none expected
};

struct SequenceCase {
    const char* name;
    // A plain function pointer takes a lambda only if it captures nothing, so each row must spell
    // out its own values.
    void (*configure)(HcpDeviceConfig& config);
    std::vector<Step> steps;
    bool (*stored)(const HcpDeviceConfig& config);   // the state the sequence leaves
};

// PIN1 is enabled but left unverified, which is what makes the SIM count as locked.
void Locked(HcpDeviceConfig& c) { c.sim.pin1.enabled = true; }

// Steps within a row build on each other. In the blocking row three wrong PINs take the tries from
// 3 to 0, the third already answers blocked instead of incorrect, and the right PIN is then
// refused as well. A control key is written as state, key and unblock key, optionally followed by
// its two retry counters; unblocking one restores its tries but leaves it active, so its state
// stays 1. The malformed row claims 9 digits and carries one, and must not cost a try.
const SequenceCase kSequences[] = {
    {"VerifyRightPin", Locked, {{0x28, PinText({1}, {"1234"}), 0, {3, 10}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.verified; }},
    {"WrongPinsCountDownToBlocked",
     Locked,
     {{0x28, PinText({1}, {"0000"}), kErrorIncorrectPin, {2, 10}},
      {0x28, PinText({1}, {"0000"}), kErrorIncorrectPin, {1, 10}},
      {0x28, PinText({1}, {"0000"}), kErrorPinBlocked, {0, 10}},
      {0x28, PinText({1}, {"1234"}), kErrorPinBlocked, {0, 10}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.verifyRetries == 0 && !c.sim.pin1.verified; }},
    {"PukUnblocksWithANewPin",
     [](HcpDeviceConfig& c) {
         Locked(c);
         // Starting at zero tries skips the three wrong PINs. A wrong PUK then costs one of ten
         // unblock tries, and the right one restores {3, 10}, stores the new PIN and leaves it
         // verified.
         c.sim.pin1.verifyRetries = 0;
     },
     {{0x29, PinText({1}, {"00000000", "4321"}), kErrorIncorrectPin, {0, 9}},
      {0x29, PinText({1}, {"12345678", "4321"}), 0, {3, 10}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "4321" && c.sim.pin1.verified; }},
    {"LastWrongPukBlocksForGood",
     [](HcpDeviceConfig& c) {
         Locked(c);
         c.sim.pin1.verifyRetries = 0;
         // With one unblock try left, a single wrong PUK ends at {0, 0}. From then on even the
         // right PIN gets the always-blocked error, with no retries TLV.
         c.sim.pin1.unblockRetries = 1;
     },
     {{0x29, PinText({1}, {"00000000", "4321"}), kErrorPinAlwaysBlocked, {0, 0}},
      {0x28, PinText({1}, {"1234"}), kErrorPinAlwaysBlocked, {}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.unblockRetries == 0; }},
    {"EnableThenDisable",
     [](HcpDeviceConfig&) {},
     {{0x27, PinText({1, 1}, {"1234"}), 0, {3, 10}}, {0x27, PinText({1, 0}, {"1234"}), 0, {3, 10}}},
     [](const HcpDeviceConfig& c) { return !c.sim.pin1.enabled; }},
    {"ChangeNeedsAnEnabledPin",
     [](HcpDeviceConfig&) {},
     {{0x2A, PinText({1}, {"1234", "9876"}), kErrorAccessDenied, {}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "1234"; }},
    {"ChangePin2",
     [](HcpDeviceConfig& c) { c.sim.pin2.enabled = true; },
     {{0x2A, PinText({2}, {"5678", "123"}), kErrorArgumentTooLong, {}},
      {0x2A, PinText({2}, {"5678", "9876"}), 0, {3, 10}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin2.code == "9876" && c.sim.pin1.code == "1234"; }},
    {"ControlKeyDeactivatedByItsKey",
     [](HcpDeviceConfig& c) { c.sim.controlKeys[2] = HcpControlKey{1, "11112222", "99998888"}; },
     {{0x41, PinText({2, 0}, {"00000000"}), kErrorIncorrectPin, {2}}, {0x41, PinText({2, 0}, {"11112222"}), 0, {3}}},
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[2].state == 0; }},
    {"ControlKeyBlockedAndUnblocked",
     [](HcpDeviceConfig& c) { c.sim.controlKeys[0] = HcpControlKey{1, "11112222", "99998888", 1, 10}; },
     {{0x41, PinText({0, 0}, {"00000000"}), kErrorPinBlocked, {0}},
      {0x42, PinText({0}, {"99998888"}), 0, {10}}},
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].state == 1; }},
    {"RadioSwitchRefusesOnline",
     [](HcpDeviceConfig& c) { c.radio.switchOff = true; },
     {{0x2E, {6}, 0, {}}, {0x2E, {0}, kErrorHardwareRestricted, {}}},
     [](const HcpDeviceConfig& c) { return c.radio.operatingMode == 6; }},
    {"MalformedPinRequestChangesNothing", Locked, {{0x28, {1, 9, '1'}, kErrorMalformedMessage, {}}},
     [](const HcpDeviceConfig& c) { return c.sim.pin1.verifyRetries == 3; }},
};

class SimSequence : public SimModel, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SimSequence, AnswersAndLeavesTheState)
{
    HcpDeviceConfig config;
    GetParam().configure(config);
    Start(config);
    for (const Step& step : GetParam().steps) {
        // The steps go to the same device without a reset, so each one meets the counters and
        // codes the step before left behind.
        const Frame answer = Ask(step.messageId, {BytesTlv(0x01, step.request)});
        EXPECT_EQ(answer.GetResult()->error, step.error) << "message 0x" << std::hex << step.messageId;
        const Tlv* retries = answer.Find(0x10);
        // A missing TLV is treated as an empty vector, so a step that expects no retries also
        // fails if the device sends some.
        EXPECT_EQ(retries != nullptr ? retries->value : std::vector<uint8_t>{}, step.retries);
    }
    EXPECT_TRUE(GetParam().stored(Config()));
}

// The row name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores; names must also be unique within the table.
INSTANTIATE_TEST_SUITE_P(Sequences, SimSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- the states the driver reads

struct StateCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    // 0 is ready, 1 locked, 2 no SIM and 0xFF unavailable, as the rows show.
    uint8_t uimState;
    std::vector<uint8_t> pin1;   // UIM Get PIN Status TLV 0x11, empty: the request fails
    // The mode as answered, which can differ from the configured one: with the switch off a
    // configured 0 reads as 1.
    uint8_t mode;
    uint8_t restricted;
    bool imsiReadable;
};

// The first byte of pin1 is 3 for a disabled PIN, 1 for an enabled one and 2 once verified; the
// tries follow. An active personalisation key locks the SIM even though PIN1 is disabled, and an
// unavailable SIM still answers its PIN status while the IMSI is refused.
const StateCase kStates[] = {
    {"Ready", [](HcpDeviceConfig&) {}, 0, {3, 3, 10}, 0, 0, true},
    {"Locked", Locked, 1, {1, 3, 10}, 0, 0, false},
    {"Verified",
     [](HcpDeviceConfig& c) {
         Locked(c);
         c.sim.pin1.verified = true;
     },
     0, {2, 3, 10}, 0, 0, true},
    {"NoSim", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, 2, {}, 0, 0, false},
    {"Unavailable", [](HcpDeviceConfig& c) { c.sim.unavailable = true; }, 0xFF, {3, 3, 10}, 0, 0, false},
    {"PersonalisationKeyActive", [](HcpDeviceConfig& c) { c.sim.controlKeys[4].state = 1; }, 1, {3, 3, 10}, 0, 0,
     false},
    {"SwitchHoldsTheRadioInLowPower", [](HcpDeviceConfig& c) { c.radio.switchOff = true; }, 0, {3, 3, 10}, 1, 1, true},
    {"Offline", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, 0, {3, 3, 10}, 3, 0, true},
};

class SimState : public SimModel, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SimState, AnswersItsQueries)
{
    const StateCase& c = GetParam();
    HcpDeviceConfig config;
    c.configure(config);
    Start(config);
    EXPECT_EQ(Ask(0x44).Find(0x01)->value, std::vector<uint8_t>{c.uimState});
    const Frame pins = Ask(0x2B);
    // Without a SIM the answer has no TLV 0x11, which the empty vector in the row stands for.
    EXPECT_EQ(pins.Find(0x11) != nullptr ? pins.Find(0x11)->value : std::vector<uint8_t>{}, c.pin1);
    const Frame mode = Ask(0x2D);
    EXPECT_EQ(mode.Find(0x01)->value, std::vector<uint8_t>{c.mode});
    // TLV 0x11 is expected in the unrestricted rows too, with the value 0.
    EXPECT_EQ(mode.Find(0x11)->value, std::vector<uint8_t>{c.restricted});
    EXPECT_EQ(Ask(0x43).GetResult()->result == kResultSuccess, c.imsiReadable);
}

INSTANTIATE_TEST_SUITE_P(States, SimState, ::testing::ValuesIn(kStates),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Event Reports

class SimReports : public SimModel {
protected:
    void SetUp() override
    {
        Start(HcpDeviceConfig{});
        // Each TLV switches on one kind of report. Types 0x13 to 0x16 are used again in the
        // reports themselves, while the PIN1 status arrives as 0x11.
        const Frame answer = Ask(0x01, {U8Tlv(0x12, 1), U8Tlv(0x13, 1), U8Tlv(0x14, 1), U8Tlv(0x15, 1), U8Tlv(0x16, 1)});
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test runs
        // without its subscription.
        ASSERT_EQ(answer.GetResult()->result, kResultSuccess);
    }
};

TEST_F(SimReports, ChangesAreAnnouncedToTheSubscribedClient)
{
    // Each change is applied to the state the row before left, and the report lists only what
    // differs from it. The rows therefore cannot be reordered: SimBackLocked needs the SIM to be
    // out first.
    const struct {
        const char* name;
        void (*change)(HcpDeviceConfig& config);
        std::vector<Tlv> tlvs;
    } rows[] = {
        {"SimRemoved", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, {U8Tlv(0x15, 2)}},
        {"SimBackLocked",
         [](HcpDeviceConfig& c) {
             c.sim.inserted = true;
             // Two fields changed in one update still make one report, with a TLV for each
             // resulting change.
             c.sim.pin1.enabled = true;
         },
         {BytesTlv(0x11, {1, 3, 10}), U8Tlv(0x15, 1)}},
        {"Offline", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, {U8Tlv(0x14, 3)}},
        {"SwitchOff",
         [](HcpDeviceConfig& c) {
             // The configured mode returns to 0, but the switch holds the radio at 1, so the
             // report shows the mode going from 3 to 1.
             c.radio.operatingMode = 0;
             c.radio.switchOff = true;
         },
         {U8Tlv(0x14, 1), U8Tlv(0x16, 1)}},
        {"Deactivated", [](HcpDeviceConfig& c) { c.activationState = 0; }, {U16Tlv(0x13, 0)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // UpdateConfig returns the number of reports it caused, here one for the single subscribed
        // client.
        EXPECT_EQ(Device().UpdateConfig(row.change), 1u);
        // Taking the report in each round leaves the queue empty for the next row.
        const Frame report = Parse(Take());
        EXPECT_EQ(report.Kind(), MessageKind::Indication);
        EXPECT_EQ(report.clientId, client_);
        EXPECT_EQ(report.messageId, 0x01);
        ASSERT_EQ(report.tlvs.size(), row.tlvs.size());
        for (size_t i = 0; i < row.tlvs.size(); i++) {
            EXPECT_EQ(report.tlvs[i].type, row.tlvs[i].type);
            EXPECT_EQ(report.tlvs[i].value, row.tlvs[i].value);
        }
    }
}

TEST_F(SimReports, ARequestThatChangesTheStateIsAnsweredThenReported)
{
    Device().UpdateConfig(Locked);
    // Left in the queue, this report would be taken for the answer to the request below.
    Take();   // the PIN1 change itself
    // Send leaves the frames in the queue, so the answer and the report can be taken one by one
    // and their order checked.
    Send(BuildRequest(kServiceDms, client_, 0x77, 0x28, {BytesTlv(0x01, PinText({1}, {"1234"}))}));
    const Frame answer = Parse(Take());
    EXPECT_EQ(answer.Kind(), MessageKind::Response);
    const Frame report = Parse(Take());
    EXPECT_EQ(report.Kind(), MessageKind::Indication);
    ASSERT_NE(report.Find(0x11), nullptr);
    // Verifying turns the first byte from 1 to 2, and the SIM state in TLV 0x15 goes to ready.
    EXPECT_EQ(report.Find(0x11)->value, (std::vector<uint8_t>{2, 3, 10}));
    EXPECT_EQ(report.Find(0x15)->value, std::vector<uint8_t>{0});
}

TEST_F(SimReports, ReportsSwitchedOffOrOfAReleasedClientStop)
{
    Ask(0x01, {U8Tlv(0x14, 0)});
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }), 0u);
    ReleaseClientId(kServiceDms, client_);
    // SIM removal is reported under 0x15, which the request above did not name, so the zero here
    // is due to the release.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = false; }), 0u);
    EXPECT_EQ(Device().Status().dmsReports.count(client_), 0u);
}

TEST_F(SimReports, BusyControlKeyStatusAnswersDeviceInUseThenTheStatus)
{
    // One busy answer is set up: the first status request uses it up and the second gets the real
    // status.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.controlKeyBusyAnswers = 1; });
    EXPECT_EQ(Ask(0x40, {U8Tlv(0x01, 0)}).GetResult()->error, kErrorDeviceInUse);
    // The value is state 0, inactive, followed by both retry counters at their full 3 and 10.
    EXPECT_EQ(Ask(0x40, {U8Tlv(0x01, 0)}).Find(0x01)->value, (std::vector<uint8_t>{0, 3, 10}));
}

} // namespace
} // namespace kelo::sim::test
