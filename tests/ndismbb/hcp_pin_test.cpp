// PIN state and PIN operations against the module's SIM model: every operation with the device's answers
// and errors mapped to WWAN statuses, the PIN query and list refused by the ready state first, and no PIN,
// PUK or key in the trace.
#include <atomic>
#include <functional>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// A fault forced on one DMS request. A row that leaves it as `{}` gets messageId 0, which the test
// takes as "arm nothing", so the module's own SIM model decides the answer.
struct Fault {
    uint16_t messageId = 0;   // 0: none
    uint16_t error = 0;
};

// One PIN set: the module before it, the request, the expected answer and the module after it. The
// rows are filled by position, so a field added or moved here must be added or moved in every row.
// The status and the PIN fields are expected independently: a set can succeed and still name a
// PIN, as EnterNetworkPuk does.
struct PinSetCase {
    const char* name;
    // A plain function pointer, so a row's lambda can't capture. It is called without a null
    // check; a row with nothing to change passes NoChange.
    void (*configure)(HcpDeviceConfig& config);
    Fault fault;
    // Raw numbers rather than the enum types, so that rows can name types by value: 8 is entered
    // in the provider key's row and 16 is expected back as its PUK.
    uint32_t type, operation;
    const char* pin;
    // The new code for a change, and also for entering PUK1, where `pin` carries the PUK and this
    // the PIN that replaces the blocked one. Empty where the operation takes one code.
    const char* newPin;
    NDIS_STATUS status;
    // The PIN the answer asks for next, not the one the set named: a last wrong PIN1 is answered
    // with PUK1 and the PUK's count. kNone, 0, 0 means nothing more is wanted.
    ULONG pinType, pinState, attempts;
    uint16_t operationSent;                         // the DMS request the set led to, 0: none after the status
    // May be null: the test then skips the check. Rows with a forced error leave it null, because
    // the forced answer says nothing about what the SIM model would have done.
    std::function<bool(const HcpDeviceConfig&)> stored;   // the module's state afterwards
};

// Enabled but not verified, so the module waits for PIN1. The retry count stays at the model's own
// value, which the rows take to be 3: one wrong PIN leaves 2.
void Pin1Enabled(HcpDeviceConfig& c) { c.sim.pin1.enabled = true; }
// No verify retries left is what makes the module want PUK1 instead of PIN1. The unblock count is
// untouched, and the rows take it to be 10: one wrong PUK leaves 9.
void Pin1Blocked(HcpDeviceConfig& c)
{
    // The PIN must be enabled as well: callers rely on this state being read as a locked SIM, not
    // as a PIN switched off.
    c.sim.pin1.enabled = true;
    c.sim.pin1.verifyRetries = 0;
}
// Index 0 of controlKeys is the network key. State 1 is active, followed by the key and its PUK;
// the retry counts keep their defaults, so one wrong key leaves 2 of 3.
void NetworkKeyActive(HcpDeviceConfig& c)
{
    c.sim.controlKeys[0] = HcpControlKey{1, "11112222", "99998888"};
}
// State 2 is blocked: 0 tries left for the key and 10 for its PUK. Entering the PUK takes the key
// back to state 1, not to 0, so the key itself is still asked for afterwards.
void NetworkKeyBlocked(HcpDeviceConfig& c)
{
    c.sim.controlKeys[0] = HcpControlKey{2, "11112222", "99998888", 0, 10};
}
void NoChange(HcpDeviceConfig&) {}

// ULONG like the record fields they are compared with. kNone usually goes with state 0 and 0
// attempts, but not for the personalisation key, whose row expects kNone with kEnter and 7
// attempts.
const ULONG kNone = WwanPinTypeNone;
const ULONG kEnter = WwanPinStateEnter;

// Two rows traced: EnterWrongPin1 sends "0000" against "1234", the module counts 3 down to 2, and
// the answer is a failure asking for PIN1 with 2 attempts. With error 12 forced on the same
// request the answer brings no count, so the driver reports the 3 it knew before. Rows with
// operationSent 0 are decided from the PIN status alone. The names become test names, so they must
// be unique and made of letters, digits or underscores.
const PinSetCase kPinSetCases[] = {
    {"EnterPin1", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationEnter, "1234", "", NDIS_STATUS_SUCCESS, kNone, 0, 0,
     HCP_DMS_UIM_VERIFY_PIN, [](const HcpDeviceConfig& c) { return c.sim.pin1.verified; }},
    {"EnterWrongPin1", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationEnter, "0000", "", WWAN_STATUS_FAILURE,
     WwanPinTypePin1, kEnter, 2, HCP_DMS_UIM_VERIFY_PIN,
     [](const HcpDeviceConfig& c) { return c.sim.pin1.verifyRetries == 2 && !c.sim.pin1.verified; }},
    {"LastWrongPin1AsksForThePuk",
     [](HcpDeviceConfig& c) {
         // One try left: the wrong PIN takes it to 0, and the follow-up status moves from PIN1 to
         // PUK1. The 10 expected is the PUK's count, not the PIN's.
         c.sim.pin1.enabled = true;
         c.sim.pin1.verifyRetries = 1;
     },
     {}, WwanPinTypePin1, WwanPinOperationEnter, "0000", "", WWAN_STATUS_FAILURE, WwanPinTypePuk1, kEnter, 10,
     HCP_DMS_UIM_VERIFY_PIN, [](const HcpDeviceConfig& c) { return c.sim.pin1.verifyRetries == 0; }},
    {"WrongPinWithoutRetryTlvReportsTheLastKnown", Pin1Enabled, {HCP_DMS_UIM_VERIFY_PIN, 12}, WwanPinTypePin1,
     WwanPinOperationEnter, "0000", "", WWAN_STATUS_FAILURE, WwanPinTypePin1, kEnter, 3, HCP_DMS_UIM_VERIFY_PIN,
     nullptr},
    {"DeviceUnsupported", Pin1Enabled, {HCP_DMS_UIM_VERIFY_PIN, 25}, WwanPinTypePin1, WwanPinOperationEnter, "1234",
     "", WWAN_STATUS_NO_DEVICE_SUPPORT, kNone, 0, 0, HCP_DMS_UIM_VERIFY_PIN, nullptr},
    {"NoEffectIsSuccess", Pin1Enabled, {HCP_DMS_UIM_VERIFY_PIN, 26}, WwanPinTypePin1, WwanPinOperationEnter, "1234", "",
     NDIS_STATUS_SUCCESS, kNone, 0, 0, HCP_DMS_UIM_VERIFY_PIN, nullptr},
    {"EnterPin2UsesPinId2", [](HcpDeviceConfig& c) { c.sim.pin2.enabled = true; }, {}, WwanPinTypePin2,
     WwanPinOperationEnter, "5678", "", NDIS_STATUS_SUCCESS, kNone, 0, 0, HCP_DMS_UIM_VERIFY_PIN,
     [](const HcpDeviceConfig& c) { return c.sim.pin2.verified && !c.sim.pin1.verified; }},
    {"EnterPinOfADisabledPinFails", NoChange, {}, WwanPinTypePin1, WwanPinOperationEnter, "1234", "",
     WWAN_STATUS_FAILURE, kNone, 0, 0, 0, nullptr},
    {"EnterPuk1WhenNotBlockedAsksNothing", Pin1Enabled, {}, WwanPinTypePuk1, WwanPinOperationEnter, "12345678", "4321",
     WWAN_STATUS_FAILURE, kNone, 0, 0, 0, [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "1234"; }},
    {"EnterPuk1", Pin1Blocked, {}, WwanPinTypePuk1, WwanPinOperationEnter, "12345678", "4321", NDIS_STATUS_SUCCESS,
     kNone, 0, 0, HCP_DMS_UIM_UNBLOCK_PIN,
     [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "4321" && c.sim.pin1.verifyRetries == 3; }},
    {"EnterWrongPuk1", Pin1Blocked, {}, WwanPinTypePuk1, WwanPinOperationEnter, "00000000", "4321",
     WWAN_STATUS_FAILURE, WwanPinTypePuk1, kEnter, 9, HCP_DMS_UIM_UNBLOCK_PIN,
     [](const HcpDeviceConfig& c) { return c.sim.pin1.unblockRetries == 9; }},
    {"LastWrongPukMakesTheSimBad",
     [](HcpDeviceConfig& c) {
         // With one PUK try left, the wrong PUK takes the count to 0. Nothing can be entered any
         // more, so the answer is a failure that names no PIN, unlike EnterWrongPuk1, which still
         // asks for PUK1 with 9.
         Pin1Blocked(c);
         c.sim.pin1.unblockRetries = 1;
     },
     {}, WwanPinTypePuk1, WwanPinOperationEnter, "00000000", "4321", WWAN_STATUS_FAILURE, kNone, 0, 0,
     HCP_DMS_UIM_UNBLOCK_PIN, [](const HcpDeviceConfig& c) { return c.sim.pin1.unblockRetries == 0; }},
    {"EnableEnabledPinAsksNothing", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationEnable, "1234", "",
     NDIS_STATUS_SUCCESS, kNone, 0, 0, 0, nullptr},
    {"EnablePin1", NoChange, {}, WwanPinTypePin1, WwanPinOperationEnable, "1234", "", NDIS_STATUS_SUCCESS, kNone, 0, 0,
     HCP_DMS_UIM_SET_PIN_PROTECTION, [](const HcpDeviceConfig& c) { return c.sim.pin1.enabled; }},
    {"DisableDisabledPinAsksNothing", NoChange, {}, WwanPinTypePin1, WwanPinOperationDisable, "1234", "",
     NDIS_STATUS_SUCCESS, kNone, 0, 0, 0, nullptr},
    {"DisablePin1", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationDisable, "1234", "", NDIS_STATUS_SUCCESS, kNone,
     0, 0, HCP_DMS_UIM_SET_PIN_PROTECTION, [](const HcpDeviceConfig& c) { return !c.sim.pin1.enabled; }},
    {"DisableWithWrongPin", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationDisable, "9999", "",
     WWAN_STATUS_FAILURE, WwanPinTypePin1, 0, 2, HCP_DMS_UIM_SET_PIN_PROTECTION,
     [](const HcpDeviceConfig& c) { return c.sim.pin1.enabled; }},
    {"ChangePin1", Pin1Enabled, {}, WwanPinTypePin1, WwanPinOperationChange, "1234", "8642", NDIS_STATUS_SUCCESS,
     kNone, 0, 0, HCP_DMS_UIM_CHANGE_PIN, [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "8642"; }},
    {"ChangeDisabledPinIsRefused", NoChange, {}, WwanPinTypePin1, WwanPinOperationChange, "1234", "8642",
     WWAN_STATUS_PIN_DISABLED, kNone, 0, 0, 0, [](const HcpDeviceConfig& c) { return c.sim.pin1.code == "1234"; }},
    {"ChangeAccessDeniedIsPinDisabled", Pin1Enabled, {HCP_DMS_UIM_CHANGE_PIN, 82}, WwanPinTypePin1,
     WwanPinOperationChange, "1234", "8642", WWAN_STATUS_PIN_DISABLED, kNone, 0, 0, HCP_DMS_UIM_CHANGE_PIN, nullptr},
    {"EnterNetworkKey", NetworkKeyActive, {}, WwanPinTypeNetworkPin, WwanPinOperationEnter, "11112222", "",
     NDIS_STATUS_SUCCESS, kNone, 0, 0, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].state == 0; }},
    {"EnterWrongNetworkKey", NetworkKeyActive, {}, WwanPinTypeNetworkPin, WwanPinOperationEnter, "00000000", "",
     WWAN_STATUS_FAILURE, WwanPinTypeNetworkPin, kEnter, 2, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].verifyRetries == 2; }},
    // Unblocked, the key is active again: the follow-up status asks for it.
    {"EnterNetworkPuk", NetworkKeyBlocked, {}, WwanPinTypeNetworkPuk, WwanPinOperationEnter, "99998888", "",
     NDIS_STATUS_SUCCESS, WwanPinTypeNetworkPin, kEnter, 3, HCP_DMS_UIM_UNBLOCK_CONTROL_KEY,
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].state == 1; }},
    // A refused key stays a failure; the follow-up status only names the key still wanted.
    {"LastWrongNetworkKeyFailsAndAsksForItsPuk",
     [](HcpDeviceConfig& c) { c.sim.controlKeys[0] = HcpControlKey{1, "11112222", "99998888", 1, 10}; }, {},
     WwanPinTypeNetworkPin, WwanPinOperationEnter, "00000000", "", WWAN_STATUS_FAILURE, WwanPinTypeNetworkPuk, kEnter,
     10, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION, [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].state == 2; }},
    {"BlockedNetworkKeyFails", NetworkKeyBlocked, {}, WwanPinTypeNetworkPin, WwanPinOperationEnter, "11112222", "",
     WWAN_STATUS_FAILURE, WwanPinTypeNetworkPuk, kEnter, 10, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
     [](const HcpDeviceConfig& c) { return c.sim.controlKeys[0].state == 2; }},
    // The follow-up asks for the key the set named, not for the facility an earlier scan stopped at.
    {"BlockedProviderKeyReportsItsOwnPuk",
     [](HcpDeviceConfig& c) {
         // The active network key is a decoy: a scan from facility 0 would stop there and report a
         // network PIN with 3 attempts. The expected answer is type 16 with 6, which can come only
         // from facility 2, the one the set named.
         NetworkKeyActive(c);
         c.sim.controlKeys[2] = HcpControlKey{2, "33334444", "77776666", 0, 6};
     },
     {}, 8, WwanPinOperationEnter, "33334444", "", WWAN_STATUS_FAILURE,
     16, kEnter, 6, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION, nullptr},
    // The personalisation key has no PUK type of its own.
    {"BlockedDeviceSimKeyReportsNoPukType",
     [](HcpDeviceConfig& c) { c.sim.controlKeys[4] = HcpControlKey{2, "55556666", "88887777", 0, 7}; }, {},
     WwanPinTypeDeviceSimPin, WwanPinOperationEnter, "55556666", "", WWAN_STATUS_FAILURE, kNone, kEnter, 7,
     HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION, nullptr},
};

// Runs the table with one module per row. The module is set up through the Configure hook, which
// can call GetParam() because googletest makes the parameter available to the whole fixture and
// not just to the test body.
class PinSet : public MbbTest, public ::testing::WithParamInterface<PinSetCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

// Sends the row's PIN set and checks it from three sides: the indication that answers it, the DMS
// requests the driver sent for it, and the SIM model's state afterwards.
TEST_P(PinSet, AnswersWithTheDeviceOutcome)
{
    const PinSetCase& c = GetParam();
    // Armed before the set goes out, and for one request, so that anything the driver sends
    // afterwards gets the model's real answer.
    if (c.fault.messageId != 0) {
        Device().FailMessage(hcp::kServiceDms, c.fault.messageId, c.fault.error, 1);
    }
    // Taken before the set, so that requests from the adapter's start-up don't count as the set's.
    size_t from = Mark();
    std::vector<uint8_t> p =
        Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(c.type, c.operation, c.pin, c.newPin), 0x71);
    // Fatal on purpose: the reads below take a whole record from the payload and mean nothing if
    // it has another size.
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_PIN_INFO));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.PinType, c.pinType);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.PinState, c.pinState);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.AttemptsRemaining, c.attempts);
    // The requests that can change or use up a PIN or key. Status requests are left out, since a
    // set may send those first to decide what to do.
    static const uint16_t kOperations[] = {HCP_DMS_UIM_VERIFY_PIN, HCP_DMS_UIM_UNBLOCK_PIN, HCP_DMS_UIM_CHANGE_PIN,
                                           HCP_DMS_UIM_SET_PIN_PROTECTION, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION,
                                           HCP_DMS_UIM_UNBLOCK_CONTROL_KEY};
    auto sent = DmsRequestsSince(from);
    // Checks both ways: the expected request was sent and the other five were not. With
    // operationSent 0 the right side is false for each of the six, so any of them being sent fails
    // the row.
    for (uint16_t op : kOperations) {
        EXPECT_EQ(Sent(sent, op), op == c.operationSent) << "request 0x" << std::hex << op;
    }
    // UpdateConfig serves as a read here: its callback copies the module's configuration out
    // unchanged, and the row's check then runs on the copy.
    if (c.stored) {
        HcpDeviceConfig now;
        Device().UpdateConfig([&](HcpDeviceConfig& config) { now = config; });
        EXPECT_TRUE(c.stored(now));
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, PinSet, ::testing::ValuesIn(kPinSetCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Starts from the fixture's default module. The tests change it through UpdateConfig before the
// request they are about, instead of overriding Configure.
class PinTest : public MbbTest {};

// The PIN request's TLV as the module received it: id, length and text bytes.
TEST_F(PinTest, VerifyCarriesPinIdAndTextBoundedByTheField)
{
    Device().UpdateConfig(Pin1Enabled);
    size_t from = Mark();
    // Twelve digits fill the field without a terminator; the text ends with the field.
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationEnter, "123456789012", "9"),
        0x72);
    // Judges the first Verify PIN found and returns. Falling out of the loop means none was sent,
    // which must be reported as a failure, or the test would pass without having checked anything.
    for (const auto& f : DmsRequestsSince(from)) {
        if (f.messageId == HCP_DMS_UIM_VERIFY_PIN) {
            const hcp::Tlv* tlv = f.Find(0x01);
            ASSERT_NE(tlv, nullptr);
            // PIN id 1 and length 12, followed by the twelve digits: 14 bytes in all. The new PIN
            // "9" is there to be caught: text read on past the PIN field would show up as a longer
            // length and an extra digit.
            std::vector<uint8_t> expected = {1, 12};
            for (char ch : std::string("123456789012")) {
                expected.push_back((uint8_t)ch);
            }
            EXPECT_EQ(tlv->value, expected);
            return;
        }
    }
    ADD_FAILURE() << "no Verify PIN";
}

// A character that has no single ASCII byte must fail the set before Verify PIN goes out. Sending
// a mangled PIN would cost the user one of the SIM's few tries.
TEST_F(PinTest, PinOutsideAsciiIsNotSent)
{
    Device().UpdateConfig(Pin1Enabled);
    // U+0661 (an Arabic-Indic digit one) and U+0080, the first unit past ASCII.
    const uint16_t units[] = {0x0661, 0x0080};
    // Each set gets its own request id, so that the second answer can't be mistaken for the first.
    uintptr_t id = 0x79;
    for (uint16_t unit : units) {
        NDIS_WWAN_SET_PIN pin = SetPin(WwanPinTypePin1, WwanPinOperationEnter, "12");
        // Replaces the terminator after "12", making the unit the third character. Cut down to 8
        // bits, U+0661 would become 0x61, a valid ASCII "a", so the driver has to test the whole
        // unit. 0x0080 tests the limit itself: 0x7F is the last value allowed.
        pin.PinAction.Pin[2] = (WCHAR)unit;
        std::vector<uint8_t> record = BytesOf(pin);
        size_t from = Mark();
        std::vector<uint8_t> p = Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, record, id++);
        EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE) << "unit 0x" << std::hex << unit;
        EXPECT_FALSE(Sent(DmsRequestsSince(from), HCP_DMS_UIM_VERIFY_PIN)) << "unit 0x" << std::hex << unit;
    }
}

// The PUK retries a PIN query learnt are the ones a later answer without its retry TLV reports.
TEST_F(PinTest, PukRetriesOfTheQueryAreKeptForLaterAnswers)
{
    // 7 is chosen to differ from the defaults: neither the key's 3 tries nor the usual 10 for a
    // PUK could produce it by chance. The network key is made active so that a set on it has
    // something to enter.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        Pin1Blocked(c);
        c.sim.pin1.unblockRetries = 7;
        NetworkKeyActive(c);
    });
    std::vector<uint8_t> q = Query(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, 0x7B);
    // Fatal, because the last check means something only if the query has really brought back PUK1
    // with 7.
    ASSERT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(q).PinInfo.PinType, (ULONG)WwanPinTypePuk1);
    ASSERT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(q).PinInfo.AttemptsRemaining, 7u);
    Device().FailMessage(hcp::kServiceDms, HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION, 12, 1);   // no retry TLV
    std::vector<uint8_t> p = Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO,
                                 SetPinRecord(WwanPinTypeNetworkPin, WwanPinOperationEnter, "00000000"), 0x7C);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.PinType, (ULONG)WwanPinTypeNetworkPin);
    // The remembered count is shared by the PIN types: the query learnt 7 for PUK1, and the
    // network key's answer, which brings no count of its own, reports that 7.
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.AttemptsRemaining, 7u);
}

// One byte short is enough. The refusal comes back from the send itself, with no indication to
// wait for, and BytesNeeded gives the full record size so that the caller can try again.
TEST_F(PinTest, ShortSetRecordIsRefusedWithTheLengthItNeeds)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_PIN, sizeof(NDIS_WWAN_SET_PIN) - 1, 0x73);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.request.DATA.SET_INFORMATION.BytesNeeded, (UINT)sizeof(NDIS_WWAN_SET_PIN));
}

// Types and operations outside what the driver serves are turned down at the send, before any
// chain starts. The third record shows that it is the pair that counts: a network key can be
// entered but not enabled. The last uses an operation number just past Change, which is 3.
TEST_F(PinTest, UnservedPinTypesAndOperationsAreNotSupported)
{
    const std::vector<uint8_t> records[] = {
        SetPinRecord(WwanPinTypeSubsidyLock, WwanPinOperationEnter, "1234"),
        SetPinRecord(13, WwanPinOperationEnter, "1234"),   // DeviceFirstSimPuk
        SetPinRecord(WwanPinTypeNetworkPin, WwanPinOperationEnable, "1234"),
        SetPinRecord(WwanPinTypePin1, 4, "1234"),
    };
    // One request id serves the four sends, since a set refused at once has no later answer that
    // would need telling apart.
    for (const auto& record : records) {
        OidCall call(NdisRequestSetInformation, OID_WWAN_PIN, record.size(), 0x74);
        std::copy(record.begin(), record.end(), call.Buffer());
        EXPECT_EQ(Send(call), NDIS_STATUS_NOT_SUPPORTED);
    }
}

TEST_F(PinTest, BadSimAfterTheLastPukIsIndicated)
{
    // The next wrong PUK is the last: it takes the unblock count from 1 to 0 and so makes the SIM
    // unusable.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        Pin1Blocked(c);
        c.sim.pin1.unblockRetries = 1;
    });
    // The PUK "0" is wrong whatever the model's code is, so the set's own answer isn't looked at.
    // The test is about the ready-state indication that follows from it.
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePuk1, WwanPinOperationEnter, "0", "4321"),
        0x75);
    // A PIN set must also move the ready state, because the service above would otherwise keep
    // waiting for a PUK. The newest indication is read, as earlier ones may report states passed
    // through on the way.
    auto ready = IndicationsOf(NDIS_STATUS_WWAN_READY_INFO);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(ready.back().payload).ReadyInfo.ReadyState, (ULONG)WwanReadyStateBadSim);
    // The driver's internal state is checked beside the indication, so that the two can't drift
    // apart.
    EXPECT_EQ(HCP_ReadyState(adapter_), MP_READY_BAD_SIM);
}

// A CDMA device without UIM: every PIN-operation error is "no device support".
class CdmaPinTest : public MbbTest {
protected:
    // The SIM is taken out as well as the radio interface changed: the case needs a module that
    // has no card to hold a PIN.
    void Configure(HcpDeviceConfig& c) override
    {
        c.capabilities.radioInterfaces = {1};
        c.sim.inserted = false;
    }
};

// The same kind of set on a GSM module would report its refusal as WWAN_STATUS_FAILURE. Here the
// device has no UIM to try again with, so the answer tells the service not to ask for a PIN at
// all.
TEST_F(CdmaPinTest, PinOperationErrorIsNoDeviceSupport)
{
    std::vector<uint8_t> p = Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO,
                                 SetPinRecord(WwanPinTypeNetworkPin, WwanPinOperationEnter, "11112222"), 0x76);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_NO_DEVICE_SUPPORT);
}

// ---- PIN query: the ready state first, then the device's answer

struct PinQueryCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    // The status comes from the ready state and the PIN fields from the module's PIN status, so
    // the two are expected separately. A refused query may still name a PIN, as
    // OffBeforeTheLockedPin does.
    NDIS_STATUS status;
    ULONG pinType, pinState, attempts;
};

// The rows go from the ready state's refusals to the PINs and then the control keys, which is the
// order the driver decides in: a missing SIM or a module that is off comes first, then PIN1 or
// PUK1, then the first key that blocks.
const PinQueryCase kPinQueryCases[] = {
    {"NoPinNeeded", NoChange, NDIS_STATUS_SUCCESS, kNone, 0, 0},
    {"Pin1Needed", Pin1Enabled, NDIS_STATUS_SUCCESS, WwanPinTypePin1, kEnter, 3},
    {"Puk1Needed", Pin1Blocked, NDIS_STATUS_SUCCESS, WwanPinTypePuk1, kEnter, 10},
    {"BadSim",
     [](HcpDeviceConfig& c) {
         // Differs from Puk1Needed just in the PUK count: 10 gives PUK1 with success, 0 gives
         // WWAN_STATUS_BAD_SIM and no PIN to ask for.
         Pin1Blocked(c);
         c.sim.pin1.unblockRetries = 0;
     },
     WWAN_STATUS_BAD_SIM, kNone, 0, 0},
    {"NoSimBeforeTheDeviceAnswer", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, WWAN_STATUS_SIM_NOT_INSERTED,
     kNone, 0, 0},
    {"OffBeforeTheDeviceAnswer", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, WWAN_STATUS_NOT_INITIALIZED,
     kNone, 0, 0},
    {"OffBeforeTheLockedPin",
     [](HcpDeviceConfig& c) {
         // Both reasons at once: the module is off and PIN1 is locked. The status is
         // WWAN_STATUS_NOT_INITIALIZED, while the record still carries PIN1 with 3 attempts.
         c.radio.operatingMode = 3;
         c.sim.pin1.enabled = true;
     },
     WWAN_STATUS_NOT_INITIALIZED, WwanPinTypePin1, kEnter, 3},
    {"NetworkKeyNeeded",
     [](HcpDeviceConfig& c) {
         // PIN1 is enabled and already verified, so it no longer stands in the way and the network
         // key is the one reported. Left unverified, PIN1 would be reported first.
         NetworkKeyActive(c);
         c.sim.pin1.enabled = true;
         c.sim.pin1.verified = true;
         c.sim.pin1.verifyRetries = 3;
     },
     NDIS_STATUS_SUCCESS, WwanPinTypeNetworkPin, kEnter, 3},
    // A deactivated key whose answer still carries "Blocking" blocks nothing: the scan goes on to the next.
    {"DeactivatedKeyWithBlockingIsPassed",
     [](HcpDeviceConfig& c) {
         // Facility 0 is off but its answer says "Blocking"; facility 3 is really active.
         // Expecting the corporate PIN proves that the driver looks at the key's state first:
         // going by "Blocking" alone, it would stop at facility 0 and report the network PIN.
         c.sim.controlKeys[0].blockingWhileDeactivated = true;
         c.sim.controlKeys[3] = HcpControlKey{1, "44443333", "22221111"};
     },
     NDIS_STATUS_SUCCESS, WwanPinTypeCorporatePin, kEnter, 3},
};

class PinQuery : public MbbTest, public ::testing::WithParamInterface<PinQueryCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

// Runs two queries in order, since the second is judged by what the first found out about the
// module.
TEST_P(PinQuery, ReportsThePinTheDeviceWaitsFor)
{
    const PinQueryCase& c = GetParam();
    // Gives the driver a ready state to refuse by. Its answer isn't checked here, as the rows are
    // about the PIN query.
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x80);   // as the service does first
    std::vector<uint8_t> p = Query(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, 0x81);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_PIN_INFO));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.PinType, c.pinType);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.PinState, c.pinState);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PIN_INFO>(p).PinInfo.AttemptsRemaining, c.attempts);
}

INSTANTIATE_TEST_SUITE_P(Modules, PinQuery, ::testing::ValuesIn(kPinQueryCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- PIN list

struct PinDesc {
    // A descriptor reduced to plain values, so that an expected one can be written as a brace list
    // in this order and compared in a single check.
    ULONG mode, format, minLength, maxLength;
    bool operator==(const PinDesc& o) const
    {
        return mode == o.mode && format == o.format && minLength == o.minLength && maxLength == o.maxLength;
    }
};

// A descriptor's place in the list (the list is an array of them in effect: the network PIN's is followed by
// the other control keys').
constexpr ULONG kDescPin1 = offsetof(WWAN_PIN_LIST, WwanPinDescPin1) / sizeof(WWAN_PIN_DESC);
constexpr ULONG kDescPin2 = offsetof(WWAN_PIN_LIST, WwanPinDescPin2) / sizeof(WWAN_PIN_DESC);
// The device-SIM key is facility 4 but sits before the network PIN in the list, so it needs a
// place of its own and can't be reached by counting on from kDescNetwork.
constexpr ULONG kDescDeviceSim = offsetof(WWAN_PIN_LIST, WwanPinDescDeviceSimPin) / sizeof(WWAN_PIN_DESC);
// Facilities 0 to 3 lie in a row from here, so facility n is at kDescNetwork + n. Each place is a
// byte offset divided by the size of a descriptor, which works because the list holds nothing in
// front of its first one.
constexpr ULONG kDescNetwork = offsetof(WWAN_PIN_LIST, WwanPinDescNetworkPin) / sizeof(WWAN_PIN_DESC);

// The index is a place in the list, not a PIN type. The offset skips the record's header up to
// PinList and then `index` descriptors.
PinDesc DescAt(const std::vector<uint8_t>& p, ULONG index)
{
    WWAN_PIN_DESC d = RecordAt<WWAN_PIN_DESC>(p, offsetof(NDIS_WWAN_PIN_LIST, PinList) + sizeof(WWAN_PIN_DESC) * index);
    return {d.PinMode, d.PinFormat, d.PinLengthMin, d.PinLengthMax};
}

// PINs and keys differ in length limits, 4 to 8 digits against 8 to 16, so a descriptor filed in
// the wrong group shows. Enabled at the network PIN and disabled three places on shows that the
// keys are filed by facility.
TEST_F(PinTest, PinListReportsPinsAndControlKeys)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.sim.pin1.enabled = true;   // locked: the list goes on to the control keys
        NetworkKeyActive(c);
    });
    std::vector<uint8_t> p = Query(OID_WWAN_PIN_LIST, NDIS_STATUS_WWAN_PIN_LIST, 0x90);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_PIN_LIST));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(DescAt(p, kDescPin1), (PinDesc{WwanPinModeEnabled, WwanPinFormatNumeric, 4, 8}));
    EXPECT_EQ(DescAt(p, kDescPin2), (PinDesc{WwanPinModeDisabled, WwanPinFormatNumeric, 4, 8}));
    EXPECT_EQ(DescAt(p, kDescNetwork), (PinDesc{WwanPinModeEnabled, WwanPinFormatNumeric, 8, 16}));
    EXPECT_EQ(DescAt(p, kDescNetwork + 3), (PinDesc{WwanPinModeDisabled, WwanPinFormatNumeric, 8, 16}));
    EXPECT_EQ(DescAt(p, kDescDeviceSim), (PinDesc{WwanPinModeDisabled, WwanPinFormatNumeric, 8, 16}));
    // Place 3 lies between the device-SIM key and the network PIN. It must stay zeroed, as a shift
    // by one in the filing would fill it.
    EXPECT_EQ(DescAt(p, 3), (PinDesc{0, 0, 0, 0}));   // DeviceFirstSimPin is not reported
}

TEST_F(PinTest, PinListOfAnUnreadyDeviceIsRefusedByTheReadyState)
{
    // Changed before the ready query, so that the query finds the module off and the list can be
    // refused on the strength of it.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 3; });
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x91);
    // Taken after the ready query, whose chain sends requests of its own that must not count
    // against the list.
    size_t from = Mark();
    std::vector<uint8_t> p = Query(OID_WWAN_PIN_LIST, NDIS_STATUS_WWAN_PIN_LIST, 0x92);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_NOT_INITIALIZED);
    // The refusal has to come from the state the driver already knows. Asking an unready module
    // for its card would be work for nothing.
    EXPECT_FALSE(Sent(DmsRequestsSince(from), HCP_DMS_GET_UIM_STATE));
}

TEST_F(PinTest, ControlKeyScanWaitsOutADeviceInUse)
{
    // The locked PIN1 sends the list on to the control keys, and the first answer there is "busy".
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.sim.pin1.enabled = true;
        c.controlKeyBusyAnswers = 1;
    });
    std::vector<uint8_t> p = Query(OID_WWAN_PIN_LIST, NDIS_STATUS_WWAN_PIN_LIST, 0x93);
    // The device-SIM key belongs to the last facility, so its format is filled in only when the
    // scan has gone through them all after the wait.
    EXPECT_EQ(DescAt(p, kDescDeviceSim).format, (ULONG)WwanPinFormatNumeric);   // the scan went to its end
}

// A module busy with its card ("Device In Use") has the control-key scan asked again from the first facility
// 1 s later, as before; only the scan waits: an OID the module answers at once is answered meanwhile, with the
// clock standing still. Each way into a scan: on an OID's slot, and the ready machine's own without one.
enum class ScanStart { PinList, ReadyInfo, ModuleReport };

// One busy scan: how it is started, which of its requests is answered busy, and how many it takes
// in all.
struct BusyScanCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    ScanStart start;
    size_t busyAt;        // the control-key status request the module answers "Device In Use", 1 the first
    // The busy run plus a complete second one. A scan with no active key asks five facilities, so
    // busy at the first makes 1 + 5 = 6 and busy at the third 3 + 5 = 8. With the network key
    // active the new scan stops at facility 0: 1 + 1 = 2.
    size_t keyRequests;   // control-key status requests of the whole scan, the busy one included
};

const BusyScanCase kBusyScanCases[] = {
    {"PinList", Pin1Enabled, ScanStart::PinList, 1, 6},
    {"PinListBusyAtTheThirdFacility", Pin1Enabled, ScanStart::PinList, 3, 8},
    {"ReadyInfo", NetworkKeyActive, ScanStart::ReadyInfo, 1, 2},
    {"WithoutASlot", NetworkKeyActive, ScanStart::ModuleReport, 1, 2},
    {"WithoutASlotBusyAtTheThirdFacility", NoChange, ScanStart::ModuleReport, 3, 8},
};

// Gives the test two views of the module's log: the scan's own requests, and whether the module
// has finished answering. Both count from a mark taken before the scan.
class BusyControlKeyScan : public MbbTest, public ::testing::WithParamInterface<BusyScanCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }

    // Keeps the order of arrival, which the test relies on when it picks the first request after
    // the busy one by its index.
    std::vector<hcp::Frame> KeyRequestsSince(size_t from)
    {
        std::vector<hcp::Frame> out;
        for (const auto& f : DmsRequestsSince(from)) {
            if (f.messageId == HCP_DMS_UIM_GET_CONTROL_KEY_STATUS) {
                out.push_back(f);
            }
        }
        return out;
    }

    // Whether every request the module received since `from` has been answered.
    bool AllAnsweredSince(size_t from)
    {
        // Works on one copy of the log, so requests arriving during the loop don't disturb it.
        // With nothing received since the mark the result is true, which is why the callers check
        // a request count alongside it.
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (!received[i].answered) {
                return false;
            }
        }
        return true;
    }
};

// Brings the scan to its busy answer, proves that another OID gets through with the clock stopped,
// then moves the clock to either side of the wait and follows the new scan to its end.
TEST_P(BusyControlKeyScan, AsksAgainAfterASecondWhileOtherOidsAreAnswered)
{
    const BusyScanCase& c = GetParam();
    // Done before the fault is armed and the mark is taken: this query runs a control-key scan of
    // its own, which would otherwise use up the busy answer and be counted.
    if (c.start == ScanStart::ModuleReport) {
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x9A);   // the ready machine knows the module
    }
    Device().FailNthMessage(hcp::kServiceDms, HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, c.busyAt, hcp::kErrorDeviceInUse);
    const size_t mark = Mark();
    // Both are declared ahead of the switch, though at most one is sent, so that the one in use
    // lives until its answer has been checked.
    OidCall pinList(NdisRequestQueryInformation, OID_WWAN_PIN_LIST, 0, 0x9B);
    OidCall ready(NdisRequestQueryInformation, OID_WWAN_READY_INFO, 0, 0x9C);
    switch (c.start) {
    case ScanStart::PinList:
        ASSERT_EQ(Send(pinList), NDIS_STATUS_INDICATION_REQUIRED);
        break;
    case ScanStart::ReadyInfo:
        ASSERT_EQ(Send(ready), NDIS_STATUS_INDICATION_REQUIRED);
        break;
    case ScanStart::ModuleReport: {
        hcp::Frame report;   // the card is held again (UIM state 1): the ready machine asks for the PIN status
        report.service = hcp::kServiceDms;
        // The report must carry the client id the module gave the driver for DMS, as that is how
        // an indication finds its client.
        report.clientId = *Device().Status().clientIds[HCP_SVC_DMS].begin();
        report.messageId = HCP_DMS_SET_EVENT_REPORT;
        report.tlvs = {hcp::Tlv{0x15, {1}}};
        Device().PushIndication(report);
        break;
    }
    }
    // Both halves are needed: the count says that the scan has reached the busy request, the
    // second that the busy answer has gone out. Equality also catches a scan that went on without
    // waiting.
    ASSERT_TRUE(Eventually([&] { return KeyRequestsSince(mark).size() == c.busyAt && AllAnsweredSince(mark); }))
        << "the scan's busy control-key status request was not answered";
    Settle();   // the busy answer has been handled
    // The clock is read after the busy answer was handled, and must show the same time once the
    // link query has completed. That way a completion that had waited for the scan's second would
    // be noticed.
    const clock::Ticks start = clock::Now();
    OidCall link(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x9D);
    // Pending means that this OID is completed later, by the module's answer, so it tests the path
    // that a waiting scan could block.
    ASSERT_EQ(Send(link), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(link), NDIS_STATUS_SUCCESS) << "an OID the module answers at once waited for a busy scan";
    EXPECT_EQ(clock::Now(), start);
    // Stops 1 ms short of the wait, where nothing new may have been asked, then takes the last
    // millisecond. For the wait of 1 s that is 999 ms and then 1, which pins the delay from both
    // sides.
    kernel::AdvanceMsAndSettle(HCP_DEVICE_IN_USE_WAIT_MS - 1);
    EXPECT_EQ(KeyRequestsSince(mark).size(), c.busyAt) << "the scan was asked again before the module had its second";
    kernel::AdvanceMsAndSettle(1);
    ASSERT_TRUE(Eventually([&] { return KeyRequestsSince(mark).size() > c.busyAt; }))
        << "the scan was not asked again 1 s after the busy answer";
    const std::vector<hcp::Frame> asked = KeyRequestsSince(mark);
    // The index counts from 0, so it names the first request after the busy one: with busyAt 3,
    // entries 0 to 2 are the first run and entry 3 opens the second. Its facility must be 0, not
    // the one that was busy.
    const hcp::Tlv* facility = asked[c.busyAt].Find(0x01);
    ASSERT_NE(facility, nullptr);
    EXPECT_EQ(facility->value, std::vector<uint8_t>{0}) << "the scan did not start again from the first facility";
    EXPECT_TRUE(AdvanceUntil([&] { return KeyRequestsSince(mark).size() == c.keyRequests && AllAnsweredSince(mark); },
                             100, 100))
        << "the scan did not go to its end";
    // Counts once more after things have settled, since a surplus request could arrive just after
    // the expected number was reached.
    Settle();
    EXPECT_EQ(KeyRequestsSince(mark).size(), c.keyRequests);
    // How the end of the scan shows depends on who started it: an OID gets its answer, while the
    // ready machine's own scan has none and is followed by its next request.
    switch (c.start) {
    case ScanStart::PinList: {
        std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_PIN_LIST, 0x9B);
        ASSERT_TRUE(answer.has_value()) << "the list was not answered";
        EXPECT_EQ(StatusOf(answer->payload), 0u);
        EXPECT_EQ(DescAt(answer->payload, kDescDeviceSim).format, (ULONG)WwanPinFormatNumeric);
        break;
    }
    case ScanStart::ReadyInfo: {
        std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_READY_INFO, 0x9C);
        ASSERT_TRUE(answer.has_value()) << "the ready state was not answered";
        // The active network key doesn't hold the ready state back: the module still counts as
        // initialized.
        EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(answer->payload).ReadyInfo.ReadyState, WwanReadyStateInitialized);
        break;
    }
    case ScanStart::ModuleReport:
        // The IMSI request comes after the PIN and key checks in the ready machine's chain, so
        // seeing it means that the scan handed control back.
        EXPECT_TRUE(Sent(DmsRequestsSince(mark), HCP_DMS_GET_IMSI)) << "the ready machine did not go on after the scan";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, BusyControlKeyScan, ::testing::ValuesIn(kBusyScanCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The adapter goes while a busy scan waits on its slot: the OID ends once, nothing of the scan goes out after,
// and nothing stays behind.
class BusyScanEnd : public MbbTest, public ::testing::WithParamInterface<bool> {
protected:
    // A locked PIN1 with no active key: the scan would have further facilities to ask, so one
    // request is a sure sign that it was stopped.
    void Configure(HcpDeviceConfig& config) override { Pin1Enabled(config); }
};

// Runs once for a plain halt and once with a surprise removal ahead of it. In both the scan's
// timer must not send anything afterwards.
TEST_P(BusyScanEnd, AdapterGoingWhileTheScanWaitsEndsItsOidOnce)
{
    const bool surpriseRemoval = GetParam();
    Device().FailNthMessage(hcp::kServiceDms, HCP_DMS_UIM_GET_CONTROL_KEY_STATUS, 1, hcp::kErrorDeviceInUse);
    const size_t mark = Mark();
    HcpDevice& module = Device();   // outlives the adapter
    // Reads the module's log directly, because it is called again after the halt, when the adapter
    // is gone.
    auto keyRequests = [&] {
        size_t n = 0;
        auto received = module.Received();
        for (size_t i = mark; i < received.size(); i++) {
            // The comparison adds 1 for a control-key status request and 0 for anything else.
            n += received[i].frame.service == hcp::kServiceDms &&
                 received[i].frame.messageId == HCP_DMS_UIM_GET_CONTROL_KEY_STATUS;
        }
        return n;
    };
    // Counted as they are made: the host forgets an adapter's indications with its halt.
    std::atomic<size_t> answers{0};
    // Set before the counter in the sink, so whoever sees the count of 1 also sees the status that
    // belongs to it. Both are atomic because indications may be made on another thread.
    std::atomic<ULONG> answerStatus{0};
    ndis::SetStatusSink(id_, [&](const ndis::Indication& i) {
        // Matches the request id as well as the code, so that just the answer to this list is
        // counted.
        if (i.code == NDIS_STATUS_WWAN_PIN_LIST && i.requestId == (PVOID)0x9E) {
            answerStatus = StatusOf(i.payload);
            answers++;
        }
    });
    OidCall pinList(NdisRequestQueryInformation, OID_WWAN_PIN_LIST, 0, 0x9E);
    ASSERT_EQ(Send(pinList), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return keyRequests() == 1u; })) << "the scan's first request was not sent";
    Settle();   // the busy answer has been handled: the scan waits on its slot
    if (surpriseRemoval) {
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
        Settle();
        // Checked before the halt, so that it is the removal event that must free the slot and not
        // the halt's own clean-up.
        EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the waiting scan's slot was not ended";
    }
    // Taken away before the halt. The sink refers to locals of this test, and what the halt might
    // indicate is not part of the count.
    ndis::SetStatusSink(id_, {});
    ndis::HaltAdapter(id_);
    // Goes well past the moment when the scan would have been asked again, so a timer left running
    // would show as a second request.
    kernel::AdvanceMsAndSettle(HCP_DEVICE_IN_USE_WAIT_MS * 2);
    EXPECT_EQ(keyRequests(), 1u) << "the scan was asked again after the adapter went";
    if (surpriseRemoval) {   // a halt comes after the protocols above have gone: no indication reaches them
        EXPECT_EQ(answers.load(), 1u) << "the list waiting for its scan was not ended exactly once";
        EXPECT_EQ(answerStatus.load(), (ULONG)WWAN_STATUS_FAILURE);
    }
    // Beyond the scan itself, the halt must leave nothing for the host's bookkeeping to complain
    // about.
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    UnloadDriver();
}

INSTANTIATE_TEST_SUITE_P(Ends, BusyScanEnd, ::testing::Values(false, true),
                         [](const auto& row) { return std::string(row.param ? "SurpriseRemoval" : "Halt"); });

// The module reports its PIN1 state while the list's scan runs: the report starts the ready machine's own
// scan, and the list still files every key under the facility its request asked for.
TEST_F(PinTest, PinListScanIsNotMovedByAnEventReport)
{
    // PIN1 is already verified, so the report pushed later tells the ready machine to go on to its
    // key scan. With just the network key active, one wrongly filed answer changes the list
    // visibly.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.sim.pin1.enabled = true;
        c.sim.pin1.verified = true;
        NetworkKeyActive(c);
    });
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x94);   // switches the module's reports on
    // Lets the first query's chain finish before answers are held, so that what is held belongs to
    // the list.
    Settle();
    Device().HoldResponses();
    size_t from = Mark();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_PIN_LIST, 0, 0x95);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    // Whether a control-key request for exactly this facility has gone out since the mark. Other
    // messages, and ones without the TLV, give no TLV to compare and are passed over.
    auto askedFacility = [&](uint8_t facility) {
        for (const auto& f : DmsRequestsSince(from)) {
            const hcp::Tlv* tlv = f.messageId == HCP_DMS_UIM_GET_CONTROL_KEY_STATUS ? f.Find(0x01) : nullptr;
            if (tlv != nullptr && tlv->value == std::vector<uint8_t>{facility}) {
                return true;
            }
        }
        return false;
    };
    // The answers go one at a time until the scan has asked for facility 1, whose answer stays held.
    ASSERT_TRUE(Eventually([&] {
        // Tested before the release: once facility 1 has been asked for, its answer is the oldest
        // one held, and releasing first could let it go and lose the overlap the test needs.
        if (askedFacility(1)) {
            return true;
        }
        Device().ReleaseOldestHeld();
        return false;
    })) << "the list's scan never asked for facility 1";
    hcp::Frame report;
    report.service = hcp::kServiceDms;
    report.clientId = *Device().Status().clientIds[HCP_SVC_DMS].begin();
    report.messageId = HCP_DMS_SET_EVENT_REPORT;
    report.tlvs = {hcp::Tlv{0x11, {2, 3, 10}}};   // PIN1 enabled and verified
    Device().PushIndication(report);
    // Proves the overlap. With the list's answer and the report both held, the ready machine's
    // scan begins while the list's is between two facilities.
    ASSERT_EQ(Device().HeldResponses(), 2u) << "the answer for facility 1 and the report are not both held";
    Device().ReleaseHeld();
    std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_PIN_LIST, 0x95);
    ASSERT_TRUE(answer.has_value()) << "the list was not answered";
    const std::vector<uint8_t>& p = answer->payload;
    // The sign that the two scans keep their positions apart. If the report's scan had set a
    // shared position back to 0, the answer for facility 1, a deactivated key, would be filed here
    // and turn the network PIN to disabled.
    EXPECT_EQ(DescAt(p, kDescNetwork).mode, (ULONG)WwanPinModeEnabled);
    // The opposite mistake: the network key's answer filed under another facility would show as
    // one of these being enabled.
    for (ULONG facility = 1; facility < 4; facility++) {
        EXPECT_EQ(DescAt(p, kDescNetwork + facility).mode, (ULONG)WwanPinModeDisabled) << "facility " << facility;
    }
    EXPECT_EQ(DescAt(p, kDescDeviceSim).mode, (ULONG)WwanPinModeDisabled);
}

// ---- secrets

TEST(PinTraceTest, MessagesCarryingAPinPukOrKeyAreNeverDumpedWhole)
{
    // The rows marked false have ids close to the true ones, so a test for a range of ids, such as
    // 0x27 to 0x2D, would fail here.
    const struct {
        USHORT messageId;
        bool secret;
    } rows[] = {{0x27, true},  {0x28, true},  {0x29, true},  {0x2A, true}, {0x41, true},
                {0x42, true},  {0x2B, false}, {0x40, false}, {0x2D, false}};
    for (const auto& row : rows) {
        // The frames are the same except for the byte at index 9, the message id. The rows that
        // expect false carry the same digits, so the decision has to come from the id and not from
        // what the frame contains.
        std::vector<UCHAR> frame = {0x01, 0x14, 0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, (UCHAR)row.messageId, 0x00,
                                    0x07, 0x00, 0x01, 0x06, 0x00, 0x01, 0x04, '1', '2', '3', '4'};
        // The comparison with FALSE makes a bool of the driver's BOOLEAN, where any value other
        // than 0 means true.
        EXPECT_EQ(MPHcpFrameCarriesSecret(frame.data(), (ULONG)frame.size()) != FALSE, row.secret)
            << "message 0x" << std::hex << row.messageId;
    }
}

// Every copy of a PIN, PUK or key (the set's UTF-16 record, the 8-bit request frames) is wiped before its free.
TEST_F(PinTest, NoPinPukOrKeyIsFreedUnwiped)
{
    // Codes that are unlikely to turn up in memory by chance, so a match in a freed block really
    // is a leftover copy.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.sim.pin1 = HcpPin{"4711", "31415926", true, false};
        c.sim.controlKeys[1] = HcpControlKey{1, "27182818", "16180339"};
    });
    // Set up before the first set, so that no free escapes it. The list includes "5813", which
    // isn't in the module's configuration and enters the driver as the new PIN.
    WatchFreedSecrets({"4711", "5813", "31415926", "27182818", "16180339"});
    // The sets cover entering and changing a PIN and entering a key and its PUK, as types 7 and 15
    // belong to facility 1. Their statuses are not checked: what matters is that each code passes
    // through the driver.
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationEnter, "4711"), 0xA5);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationChange, "4711", "5813"),
        0xA6);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(7, WwanPinOperationEnter, "27182818"), 0xA7);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(15, WwanPinOperationEnter, "16180339"), 0xA8);
    // Lets the last requests finish and be freed before the verdict, or a late free would go
    // unjudged.
    Settle();
    ExpectNoSecretFreedUnwiped();
}

using TracedPinTest = Traced<PinTest>;

TEST_F(TracedPinTest, NoPinPukOrKeyReachesTheTrace)
{
    // Drops what the adapter's start-up traced, so that the checks at the end speak about these
    // sets.
    kernel::ClearTrace();
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.sim.pin1 = HcpPin{"4711", "31415926", true, false};
        c.sim.controlKeys[1] = HcpControlKey{1, "27182818", "16180339"};
    });
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationEnter, "4711"), 0xA1);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationChange, "4711", "5813"),
        0xA2);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(7, WwanPinOperationEnter, "27182818"), 0xA3);
    Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(15, WwanPinOperationEnter, "16180339"), 0xA4);
    // These two guard the last check: with tracing off, or at a level that doesn't dump frames, no
    // code would be found and the test would pass without proving anything.
    ASSERT_FALSE(kernel::TraceTexts().empty());
    EXPECT_TRUE(kernel::TraceContains("HCP RX"));   // frames are dumped at this level
    ExpectNeverTraced({"4711", "5813", "27182818", "16180339"});
}

} // namespace
} // namespace kelo::test
