// Register and attach requests: REGISTER_STATE and PACKET_SERVICE sets against the module, each completed by
// the module's Serving System report or by the guard timer, their refusals, and the guard's lifetime.
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// The two pairs share their values: kAutomatic and kAttach are both 0, kManual and kDetach both 1.
// A register action passed to SetPacketRecord, or the reverse, still compiles and sends a
// valid-looking record.
constexpr uint32_t kAutomatic = 0, kManual = 1, kAttach = 0, kDetach = 1;

// Turns the configured module into a CDMA one: radio interface 1 alone, no SIM, a mobile number in
// its identity, data services 6, 7 and 8. hcp_register_test.cpp has its own copy in its unnamed
// namespace, so a change here does not reach the cases there.
void Cdma(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    c.identity.mobileIdNumber = "5550100123";
    c.network.dataServices = {6, 7, 8};
}

// ConnectFirst has to be public: the prepare lambda of the WhileConnectedIsBusy row is no member
// and calls it through a RegisterSetFixture reference.
class RegisterSetFixture : public WwanSetTest {
public:
    // Connected as the WWAN service connects: the module's session is up and the link reported.
    void ConnectFirst()
    {
        // A failing ASSERT leaves ConnectFirst alone, not the test that called it. That test runs
        // on with the failure recorded, so later mismatches in it may only follow from this one.
        std::vector<uint8_t> p = ConnectAndWaitForLink(SetContextRecord({}), 0xC0);
        ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS) << "the connection was not made";
    }
};

// ---- REGISTER_STATE set

struct RegisterSetCase {
    const char* name;
    // A plain function pointer, so a row can use a named function or a lambda without captures,
    // but not one that captures.
    void (*configure)(HcpDeviceConfig& config);
    uint32_t action;
    const char* providerId;
    // Bit mask of the classes asked for: the rows use 0x3 for the GSM side, 0x1C for the UMTS side
    // and 0x1F for both. An automatic row with 0 expects no technology preference to be set.
    uint32_t dataClass;
    NDIS_STATUS status;
    // 3 is registered at home and 1 is deregistered, the state left when the chosen network cannot
    // be found.
    ULONG registerState;
    // One above the action in these rows: automatic (0) leaves mode 1, manual (1) leaves mode 2,
    // also when the registration itself fails.
    ULONG registerMode;        // the adapter's register mode afterwards
    const char* recordProviderId;
    bool byGuardTimer;         // completed after the 30-s guard rather than by the module's report
    // 5 stands for UMTS and 4 for GSM. Automatic rows expect an empty list, since the test
    // collects only commands that carry a manual network choice.
    std::vector<uint8_t> technologies;   // of the Initiate Network Register commands sent, in order
    std::vector<uint16_t> preferences;   // technology preferences the module was given
};

// Starting out unregistered matters for the timing: registering is then a change, which the module
// reports, and the report completes the set. A module that is already registered has nothing to
// report, so the same automatic set ends with the guard timer.
void Searching(HcpDeviceConfig& c) { c.network.registrationState = 2; }
void Unregistered(HcpDeviceConfig& c) { c.network.registrationState = 0; }

// The manual row with 0x1F shows the fallback: the mask covers both sides, so UMTS (5) is tried
// first and, when 310410 is not reached there, GSM (4) follows, giving {5, 4}. With 0x3 alone,
// UMTS is never tried, and a network out of sight ends as not visible when the guard runs out.
const RegisterSetCase kRegisterSets[] = {
    {"AutomaticFromSearchingCompletesByTheReport", Searching, kAutomatic, "", 0, NDIS_STATUS_SUCCESS, 3, 1,
     "310260", false, {}, {}},
    {"AutomaticWhileRegisteredCompletesByTheGuardTimer", [](HcpDeviceConfig&) {}, kAutomatic, "", 0,
     NDIS_STATUS_SUCCESS, 3, 1, "310260", true, {}, {}},
    {"AutomaticGprsOnlyAsksForGsmOnly", Searching, kAutomatic, "", 0x3, NDIS_STATUS_SUCCESS, 3, 1, "310260", false,
     {}, {6}},
    {"AutomaticUmtsAsksForAutomaticPreference", [](HcpDeviceConfig&) {}, kAutomatic, "", 0x1C,
     NDIS_STATUS_SUCCESS, 3, 1, "310260", true, {}, {0}},
    {"ManualOnUmts", Unregistered, kManual, "310260", 0x1C, NDIS_STATUS_SUCCESS, 3, 2, "310260", false, {5}, {}},
    {"ManualOnGsmNetwork", Unregistered, kManual, "310410", 0x3, NDIS_STATUS_SUCCESS, 3, 2, "310410", false, {4},
     {}},
    {"ManualFailingOnUmtsIsRetriedOnGsm", Searching, kManual, "310410", 0x1F, NDIS_STATUS_SUCCESS, 3, 2, "310410",
     true, {5, 4}, {}},
    {"ManualOnANetworkOutOfSightIsNotVisible", Searching, kManual, "311480", 0x3,
     WWAN_STATUS_PROVIDER_NOT_VISIBLE, 1, 2, "311480", true, {4}, {}},
};

class RegisterSet : public RegisterSetFixture, public ::testing::WithParamInterface<RegisterSetCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

// Sends one register set and checks the answer, the path that completed it and the commands it
// caused. The elapsed time is what tells the two paths apart: at least HCP_REGISTER_GUARD_MS means
// the timer, less means the module's report.
TEST_P(RegisterSet, RegistersAsAsked)
{
    const RegisterSetCase& c = GetParam();
    // Taken before the set, so that RequestsSince leaves out the traffic of the fixture's
    // start-up.
    size_t mark = Mark();
    int64_t elapsed = 0;
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                        SetRegisterRecord(c.action, c.providerId, c.dataClass), 0xD2, &elapsed);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_REGISTRATION_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, c.registerState);
    EXPECT_EQ(adapter_->RegisterMode, c.registerMode);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.ProviderId), c.recordProviderId);
    if (c.byGuardTimer) {
        EXPECT_GE(elapsed, HCP_REGISTER_GUARD_MS);
    } else {
        EXPECT_LT(elapsed, HCP_REGISTER_GUARD_MS);
    }
    std::vector<uint8_t> technologies;
    for (const hcp::Frame& f : RequestsSince(mark, hcp::kServiceNas, HCP_NAS_INITIATE_NETWORK_REGISTER)) {
        // The manual choice travels in TLV 0x10 with five bytes, of which the last is the radio
        // technology. A command without that TLV, or with another length, adds nothing to the
        // list, so a wrongly sized manual TLV shows up as a missing entry in the comparison.
        const hcp::Tlv* manual = f.Find(0x10);
        if (manual != nullptr && manual->value.size() == 5) {
            technologies.push_back(manual->value[4]);
        }
    }
    // Compares order as well as content: {4, 5} would fail where UMTS has to be tried before GSM.
    EXPECT_EQ(technologies, c.technologies);
    EXPECT_EQ(Device().Status().technologyPreferences, c.preferences);
    // Get RF Info goes out once per set, also when the manual choice is tried on two technologies.
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_RF_INFO).size(), 1u);
    // Whichever path completed the set, the guard must be fully undone: a saved slot left behind
    // would make the next register set fail, as
    // SecondSetDuringTheGuardFailsAtOnceAndTheFirstStillCompletes shows for a guard still in use.
    EXPECT_FALSE(Counts(adapter_).GuardSlotSaved);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 1) << "only the signal poll stays armed";
}

INSTANTIATE_TEST_SUITE_P(Requests, RegisterSet, ::testing::ValuesIn(kRegisterSets),
                         [](const auto& row) { return std::string(row.param.name); });

// Refused before or by the register command; nothing waits.
struct RegisterRefusal {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    // Runs in the test body, after the adapter is up, for what configure cannot do: connecting
    // first, or making the module refuse the next register command.
    void (*prepare)(RegisterSetFixture& test, PMP_ADAPTER adapter, HcpDevice& device);
    uint32_t action;
    const char* providerId;
    uint32_t dataClass;
    NDIS_STATUS status;
    ULONG registerState;       // 0: not written
    // Tells a refusal made by the driver, before the register command goes out, from one that the
    // module's error answer caused.
    bool commandSent;          // Initiate Network Register went out
};

// Fills the prepare column of rows that need no preparation, so the test can call the pointer
// without a null check.
void Nothing(RegisterSetFixture&, PMP_ADAPTER, HcpDevice&) {}

// The provider id rows cover a letter, a seventh digit that leaves no room for the terminator, and
// four digits, one fewer than the shortest country and network code. All three are refused before
// a command is sent. Data class 0x10000 is what data service 6 maps to, a CDMA class that this GSM
// module cannot be asked for.
const RegisterRefusal kRegisterRefusals[] = {
    {"CdmaManualIsNotSupported", Cdma, Nothing, kManual, "310260", 0, WWAN_STATUS_NO_DEVICE_SUPPORT, 0, false},
    {"WhileConnectedIsBusy", [](HcpDeviceConfig&) {},
     [](RegisterSetFixture& t, PMP_ADAPTER, HcpDevice&) { t.ConnectFirst(); }, kAutomatic, "", 0,
     WWAN_STATUS_BUSY, 0, false},
    {"RadioOffFailsDeregistered", [](HcpDeviceConfig& c) { c.radio.operatingMode = 1; }, Nothing, kAutomatic, "", 0,
     WWAN_STATUS_FAILURE, 1, false},
    {"DataClassOutsideGsmAndUmtsFails", [](HcpDeviceConfig&) {}, Nothing, kAutomatic, "", 0x10000,
     NDIS_STATUS_FAILURE, 0, false},
    {"ProviderIdWithALetterIsInvalid", [](HcpDeviceConfig&) {}, Nothing, kManual, "31A260", 0x3,
     WWAN_STATUS_INVALID_PARAMETERS, 0, false},
    {"UnterminatedProviderIdIsInvalid", [](HcpDeviceConfig&) {}, Nothing, kManual, "3102601", 0x3,
     WWAN_STATUS_INVALID_PARAMETERS, 0, false},
    {"ShortProviderIdIsInvalid", [](HcpDeviceConfig&) {}, Nothing, kManual, "3102", 0x3,
     WWAN_STATUS_INVALID_PARAMETERS, 0, false},
    {"NoNetworkFoundIsNotVisible", [](HcpDeviceConfig&) {},
     [](RegisterSetFixture&, PMP_ADAPTER, HcpDevice& d) {
         d.FailMessage(hcp::kServiceNas, HCP_NAS_INITIATE_NETWORK_REGISTER, HCP_ERR_NO_NETWORK_FOUND, 1);
     },
     kManual, "310260", 0x3, WWAN_STATUS_PROVIDER_NOT_VISIBLE, 0, true},
    {"InvalidActionIsInvalidParameters", [](HcpDeviceConfig&) {},
     [](RegisterSetFixture&, PMP_ADAPTER, HcpDevice& d) {
         d.FailMessage(hcp::kServiceNas, HCP_NAS_INITIATE_NETWORK_REGISTER, HCP_ERR_INVALID_REGISTER_ACTION, 1);
     },
     kAutomatic, "", 0, WWAN_STATUS_INVALID_PARAMETERS, 0, true},
    {"OtherCommandErrorFails", [](HcpDeviceConfig&) {},
     [](RegisterSetFixture&, PMP_ADAPTER, HcpDevice& d) {
         // Error 3 is neither of the two errors above that have a status of their own, so it ends
         // as the general failure.
         d.FailMessage(hcp::kServiceNas, HCP_NAS_INITIATE_NETWORK_REGISTER, 3, 1);
     },
     kAutomatic, "", 0, WWAN_STATUS_FAILURE, 0, true},
};

class RegisterSetRefused : public RegisterSetFixture, public ::testing::WithParamInterface<RegisterRefusal> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(RegisterSetRefused, CompletesAtOnceWithItsStatus)
{
    const RegisterRefusal& c = GetParam();
    // Comes before Mark, because connecting makes requests of its own that must not be counted
    // against the register set.
    c.prepare(*this, adapter_, Device());
    size_t mark = Mark();
    int64_t elapsed = 0;
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                        SetRegisterRecord(c.action, c.providerId, c.dataClass), 0xD3, &elapsed);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_REGISTRATION_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    // Where a row expects 0, the refusal came before a register state was written to the record.
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, c.registerState);
    EXPECT_LT(elapsed, HCP_REGISTER_GUARD_MS);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_INITIATE_NETWORK_REGISTER).size(), c.commandSent ? 1u : 0u);
    EXPECT_FALSE(Counts(adapter_).GuardSlotSaved);
}

INSTANTIATE_TEST_SUITE_P(Requests, RegisterSetRefused, ::testing::ValuesIn(kRegisterRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// Each record is one byte short, the nearest length that must be refused. The refusal is the
// return value of the request itself, with the full size in the needed count, so there is no
// indication to wait for.
TEST_F(RegisterSetFixture, ShortRecordIsRefusedWithTheLengthItNeeds)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE) - 1, 0xD4);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)sizeof(NDIS_WWAN_SET_REGISTER_STATE));
    OidCall packet(NdisRequestSetInformation, OID_WWAN_PACKET_SERVICE, sizeof(NDIS_WWAN_SET_PACKET_SERVICE) - 1, 0xD5);
    EXPECT_EQ(Send(packet), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(packet.Needed(), (UINT)sizeof(NDIS_WWAN_SET_PACKET_SERVICE));
}

// ---- PACKET_SERVICE set

struct PacketSetCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    uint32_t action;
    NDIS_STATUS status;
    // 2 is attached and 4 is detached; 0 means the refusal left the state unwritten.
    ULONG state;
    bool byGuardTimer;
    size_t attachCommands;
    // Read back from the module, not from the adapter. It can differ from the state reported:
    // CdmaDetachIsLocal reports 4 (detached) while the module stays attached (1).
    uint8_t modulePsAttach;    // afterwards
};

// How a set ends depends on whether the module's state changes. A change brings a report, no
// change is found by asking the module once the command is answered, and a command that is
// accepted without effect is left to the guard timer. CDMA rows send no attach command at all.
const PacketSetCase kPacketSets[] = {
    {"AttachCompletesByTheReport", [](HcpDeviceConfig& c) { c.network.psAttach = 2; }, kAttach, NDIS_STATUS_SUCCESS,
     2, false, 1, 1},
    {"DetachCompletesByTheReport", [](HcpDeviceConfig&) {}, kDetach, NDIS_STATUS_SUCCESS, 4, false, 1, 2},
    // Nothing changes, so no report comes: the state asked for after the answer completes the set.
    {"AttachWhileAttachedCompletesAtOnce", [](HcpDeviceConfig&) {}, kAttach, NDIS_STATUS_SUCCESS, 2, false, 1, 1},
    {"AttachThatNeverTakesFailsNotRegistered",
     [](HcpDeviceConfig& c) {
         c.network.psAttach = 2;
         c.network.registrationState = 0;
         // The module accepts the attach command but stays detached and unregistered, so neither a
         // report nor the state read afterwards can complete the set.
         c.network.registerTakesEffect = false;
     },
     kAttach, WWAN_STATUS_NOT_REGISTERED, 4, true, 1, 2},
    {"DetachWithTheCircuitDomainDetachedFails", [](HcpDeviceConfig& c) { c.network.csAttach = 2; }, kDetach,
     WWAN_STATUS_FAILURE, 2, false, 0, 1},
    {"AttachWithTheRadioOffIsRadioOff", [](HcpDeviceConfig& c) { c.radio.operatingMode = 1; }, kAttach,
     WWAN_STATUS_RADIO_POWER_OFF, 0, false, 1, 1},
    {"CdmaAttachedAttach", Cdma, kAttach, NDIS_STATUS_SUCCESS, 2, false, 0, 1},
    {"CdmaDetachIsLocal", Cdma, kDetach, NDIS_STATUS_SUCCESS, 4, false, 0, 1},
};

class PacketSet : public RegisterSetFixture, public ::testing::WithParamInterface<PacketSetCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(PacketSet, AttachesAndDetachesAsAsked)
{
    const PacketSetCase& c = GetParam();
    size_t mark = Mark();
    int64_t elapsed = 0;
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE,
                                        SetPacketRecord(c.action), 0xD6, &elapsed);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_PACKET_SERVICE_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, c.state);
    if (c.byGuardTimer) {
        EXPECT_GE(elapsed, HCP_ATTACH_GUARD_MS);
    } else {
        EXPECT_LT(elapsed, HCP_ATTACH_GUARD_MS);
    }
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_INITIATE_ATTACH).size(), c.attachCommands);
    EXPECT_EQ(Device().Status().clientIds.empty(), false);
    uint8_t psAttach = 0;
    // UpdateConfig serves as a reader here: the lambda changes nothing and copies the module's
    // present attach state out.
    Device().UpdateConfig([&](HcpDeviceConfig& config) { psAttach = config.network.psAttach; });
    EXPECT_EQ(psAttach, c.modulePsAttach);
    EXPECT_FALSE(Counts(adapter_).GuardSlotSaved);
}

INSTANTIATE_TEST_SUITE_P(Requests, PacketSet, ::testing::ValuesIn(kPacketSets),
                         [](const auto& row) { return std::string(row.param.name); });

// The module's report of the attach comes before its answer to the attach command: the set completes with it,
// not by the guard timer.
TEST_F(RegisterSetFixture, AttachReportOvertakingTheAnswerCompletesTheSet)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.psAttach = 2; });
    // Lets the adapter deal with the report of the detach first; otherwise that report could be
    // among the held messages and upset the count of two below.
    Settle();
    ndis::ClearIndications(id_);
    // Must come before Send, so that neither the answer nor the report slips through in its
    // natural order.
    Device().HoldResponses();
    const clock::Ticks start = clock::InterruptNow();
    OidCall call(NdisRequestSetInformation, OID_WWAN_PACKET_SERVICE, sizeof(NDIS_WWAN_SET_PACKET_SERVICE), 0xD9);
    std::vector<uint8_t> record = SetPacketRecord(kAttach);
    std::copy(record.begin(), record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 2; }))
        << "the module did not both answer the attach command and report the attach";
    Device().ReleaseHeld(HcpDevice::ReleaseOrder::Reversed);   // the report first
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_PACKET_SERVICE, 0xD9);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, 2u);
    EXPECT_LT((clock::InterruptNow() - start) / clock::kTicksPerMs, HCP_ATTACH_GUARD_MS) << "the guard timer ended it";
    EXPECT_EQ(HCP_GuardSlot(adapter_), nullptr);
}

// A CDMA module that stays detached. As no attach command is sent to CDMA modules, nothing the
// driver does changes that, and an attach set has to use up its waits unless the test itself
// attaches the module.
class CdmaPacketSet : public RegisterSetFixture {
protected:
    void Configure(HcpDeviceConfig& config) override
    {
        Cdma(config);
        config.network.psAttach = 2;
    }
};

// Each set waits for the attach at most 20 times, 1 s apart, also after earlier sets did.
TEST_F(CdmaPacketSet, AttachWaitsAreCountedPerRequest)
{
    // Two sets in a row: a wait counter kept from the first would make the second give up early
    // and read the serving system fewer than HCP_ATTACH_WAIT_LIMIT times.
    for (uintptr_t id = 0xD7; id < 0xD9; id++) {
        size_t mark = Mark();
        std::vector<uint8_t> p =
            SetAndWait(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(kAttach), id);
        EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
        EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, 4u);
        EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), (size_t)HCP_ATTACH_WAIT_LIMIT);
    }
}

// The attach waits hold only their own set: an OID the module answers at once is answered while one waits.
TEST_F(CdmaPacketSet, OtherOidsAreAnsweredWhileAnAttachWaits)
{
    const size_t mark = Mark();
    OidCall set(NdisRequestSetInformation, OID_WWAN_PACKET_SERVICE, sizeof(NDIS_WWAN_SET_PACKET_SERVICE), 0xE2);
    auto record = SetPacketRecord(kAttach);
    std::copy(record.begin(), record.end(), set.Buffer());
    ASSERT_EQ(Send(set), NDIS_STATUS_INDICATION_REQUIRED);
    // Exactly one read: the set has looked once, found the module detached and has its remaining
    // reads still to come.
    ASSERT_TRUE(Eventually([&] { return RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size() == 1u; }))
        << "the set did not read the serving system";
    Settle();   // its answer has been handled: the set waits for the attach
    const clock::Ticks start = clock::Now();
    OidCall link(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0xE3);
    ASSERT_EQ(Send(link), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(link), NDIS_STATUS_SUCCESS) << "an OID the module answers at once waited for another set's attach wait";
    // An unmoved clock proves the link query did not sit out the 1 s wait; the read count, still
    // 1, proves that the set was waiting meanwhile.
    EXPECT_EQ(clock::Now(), start);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), 1u) << "the set did not wait";
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_PACKET_SERVICE, 0xE2);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), (size_t)HCP_ATTACH_WAIT_LIMIT);
}

// A second set while the first waits: each still gets its own 20 waits.
TEST_F(CdmaPacketSet, SetArrivingWhileAnotherWaitsKeepsBothCounts)
{
    size_t mark = Mark();
    auto first = std::make_unique<OidCall>(NdisRequestSetInformation, OID_WWAN_PACKET_SERVICE,
                                           sizeof(NDIS_WWAN_SET_PACKET_SERVICE), 0xE0);
    auto record = SetPacketRecord(kAttach);
    std::copy(record.begin(), record.end(), first->Buffer());
    ASSERT_EQ(Send(*first), NDIS_STATUS_INDICATION_REQUIRED);
    // Five reads put the first set well inside its 20, so the two sets overlap when the second
    // arrives.
    ASSERT_TRUE(AdvanceUntil([&] { return RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size() >= 5; },
                             100, 200))
        << "the first set did not wait for the attach";
    std::vector<uint8_t> second =
        SetAndWait(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(kAttach), 0xE1);
    EXPECT_EQ(StatusOf(second), (ULONG)WWAN_STATUS_FAILURE);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_PACKET_SERVICE, 0xE0);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    // 20 reads for each set make 40. A counter shared by both would end them early and give a
    // smaller total.
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(),
              2 * (size_t)HCP_ATTACH_WAIT_LIMIT);
}

// The CDMA detach is kept by the adapter, as the module is not told of it. A query must therefore
// answer detached with both data classes 0 although the module is still attached, until an attach
// set lifts it again.
TEST_F(CdmaPacketSet, DetachThenQueryReportsDetached)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.psAttach = 1; });
    std::vector<uint8_t> p =
        SetAndWait(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(kDetach), 0xD9);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    p = Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0xDA);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, 4u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.AvailableDataClass, 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.CurrentDataClass, 0u);
    p = SetAndWait(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(kAttach), 0xDB);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(p).PacketService.PacketServiceState, 2u);
}

// ---- the guard

class GuardTest : public RegisterSetFixture {
protected:
    // An automatic register set on a registered module: accepted, then waiting for the guard timer.
    std::unique_ptr<OidCall> StartGuardedSet(uintptr_t id)
    {
        // Allocated on the heap and handed to the caller, so the request object outlives this
        // helper while its answer is outstanding.
        auto call = std::make_unique<OidCall>(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE,
                                              sizeof(NDIS_WWAN_SET_REGISTER_STATE), id);
        std::vector<uint8_t> record = SetRegisterRecord(kAutomatic, "", 0);
        std::copy(record.begin(), record.end(), call->Buffer());
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
        // void. A caller may therefore go on without a guard in place, with the failure recorded.
        EXPECT_EQ(Send(*call), NDIS_STATUS_INDICATION_REQUIRED);
        EXPECT_TRUE(AdvanceUntil([&] { return HCP_GuardSlot(adapter_) != nullptr; }, 10, 200));
        Settle();
        return call;
    }
};

// There is one guard slot per adapter, so a second register set cannot wait beside the first. It
// has to fail without touching the guard, and the first set must still get its own answer from the
// timer.
TEST_F(GuardTest, SecondSetDuringTheGuardFailsAtOnceAndTheFirstStillCompletes)
{
    auto first = StartGuardedSet(0xE0);
    int64_t elapsed = 0;
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                        SetRegisterRecord(kAutomatic, "", 0), 0xE1, &elapsed);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_LT(elapsed, HCP_REGISTER_GUARD_MS);
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE0), 0u);
    p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE0);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, 3u);
}

// The report meets the guard slot itself, not the first waiting set of the OID.
TEST_F(GuardTest, ReportCompletesTheGuardSlotAndNoOther)
{
    auto guarded = StartGuardedSet(0xE2);
    // Kept to compare identity later: a slot being present would not prove that it is still the
    // one of the first set.
    PMP_REQUEST_SLOT guard = HCP_GuardSlot(adapter_);
    // A second register set whose Get RF Info the module holds: an awaiting slot of the same OID.
    Device().IgnoreMessage(hcp::kServiceNas, HCP_NAS_GET_RF_INFO, 1);
    OidCall other(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE), 0xE3);
    std::vector<uint8_t> record = SetRegisterRecord(kAutomatic, "", 0);
    std::copy(record.begin(), record.end(), other.Buffer());
    EXPECT_EQ(Send(other), NDIS_STATUS_INDICATION_REQUIRED);
    Settle();
    // Searching is a report too, but not of the wanted state, so the guard must stay. Only the
    // change to registered below completes the set.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 2; });
    Settle();
    EXPECT_EQ(HCP_GuardSlot(adapter_), guard) << "searching: still waiting";
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 1; });
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE2);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, 3u);
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE3), 0u);
    EXPECT_EQ(HCP_GuardSlot(adapter_), nullptr);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 1) << "the guard timer was cancelled";
    // Halted here and not left to the fixture, so that Problems can be checked after the held
    // request has been ended.
    ndis::HaltAdapter(id_);   // ends the held request
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    UnloadDriver();
}

// A GSM-only automatic request: a report still on UMTS classes does not complete it; the one after the
// preference took effect does.
TEST_F(GuardTest, GsmOnlyRequestWaitsForThePreferenceToTakeEffect)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.network.registrationState = 2;
        c.network.registerTakesEffect = false;   // commands and the preference are accepted, nothing changes
    });
    Settle();
    const clock::Ticks start = clock::InterruptNow();
    OidCall call(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE), 0xE6);
    std::vector<uint8_t> record = SetRegisterRecord(kAutomatic, "", 0x3);
    std::copy(record.begin(), record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(AdvanceUntil([&] { return HCP_GuardSlot(adapter_) != nullptr; }, 10, 200))
        << "the set did not wait for the module's report";
    Settle();
    // The nonzero result matters: had no report gone out, the missing answer checked next would
    // prove nothing.
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.registrationState = 1; }), 0u);
    Settle();
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE6), 0u) << "completed while still on UMTS classes";
    // Data services 1 and 2 map to class 0x3, exactly what the set asked for, so this report is
    // the first that may complete it.
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.network.dataServices = {1, 2};
        c.network.radioInterfaces = {4};
    }),
              0u);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xE6);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, 3u);
    EXPECT_LT((clock::InterruptNow() - start) / clock::kTicksPerMs, HCP_REGISTER_GUARD_MS) << "the guard timer ended it";
}

TEST_F(GuardTest, HaltWithTheGuardArmedGivesItsHoldBack)
{
    auto guarded = StartGuardedSet(0xE4);
    // The signal poll and the register guard.
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 2);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    // Runs well past the time the guard would have fallen due, so a timer that survived the halt
    // would fire before the driver is unloaded.
    kernel::AdvanceMsAndSettle(HCP_REGISTER_GUARD_MS * 2);
    UnloadDriver();
}

TEST_F(GuardTest, SurpriseRemovalForgetsTheGuardAndCancelsItsTimer)
{
    auto guarded = StartGuardedSet(0xE5);
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    Settle();
    EXPECT_FALSE(Counts(adapter_).GuardSlotSaved);
    // The mask has one bit per timer number. Testing the guard's own bit leaves open which other
    // timers are armed.
    EXPECT_EQ(Counts(adapter_).TimerArmedMask & (1u << MpTimerRegisterGuard), 0u);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the guard slot was aborted";
    kernel::AdvanceMsAndSettle(HCP_REGISTER_GUARD_MS * 2);
    // Checked after twice the guard time: the cancelled timer must not have fired late.
    EXPECT_EQ(adapter_->GuardFired, 0u);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    UnloadDriver();
}

} // namespace
} // namespace kelo::test
