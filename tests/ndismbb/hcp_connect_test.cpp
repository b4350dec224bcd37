// The packet-data connection: OID_WWAN_CONNECT activations and deactivations against the module's data
// session, their refusals, the context-state and link indications in order, the module's own reports of a
// dropped or reconfigured session, and the credentials kept out of the trace.
#include <atomic>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

void Cdma(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    c.identity.mobileIdNumber = "5550100123";
    c.network.dataServices = {6, 7, 8};
    c.messageProtocol = 0;
}

std::string TlvText(const sim::hcp::Frame& f, uint8_t type)
{
    const sim::hcp::Tlv* tlv = f.Find(type);
    return tlv == nullptr ? "<none>" : std::string(tlv->value.begin(), tlv->value.end());
}

class ConnectFixture : public WwanSetTest {
protected:
    // A connect the module answers only after its time limit: the serving system at once, the session's Start
    // held until the connect has failed, then let go. `mark` is the module's record from before the connect.
    void ConnectAnsweredAfterItsLimit(uintptr_t requestId, size_t mark)
    {
        Device().HoldResponses();
        OidCall call(NdisRequestSetInformation, OID_WWAN_CONNECT, sizeof(NDIS_WWAN_SET_CONTEXT_STATE), requestId);
        const std::vector<uint8_t> record = SetContextRecord({});
        std::copy(record.begin(), record.end(), call.Buffer());
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));
        ASSERT_EQ(Device().ReleaseOldestHeld(), 1u);   // the serving system, at once
        ASSERT_TRUE(Eventually([&] { return Starts(mark).size() == 1u; })) << "the session was never asked for";
        std::vector<uint8_t> answer = WaitAnswer(NDIS_STATUS_WWAN_CONTEXT_STATE, requestId);
        ASSERT_EQ(StatusOf(answer), (ULONG)WWAN_STATUS_FAILURE) << "the connect did not fail at its time limit";
        Device().ReleaseHeld();
    }

    // The context-state and link indications raised on the adapter's own, in order.
    std::vector<NDIS_STATUS> UnsolicitedCodes()
    {
        std::vector<NDIS_STATUS> codes;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && (i.code == NDIS_STATUS_WWAN_CONTEXT_STATE || i.code == NDIS_STATUS_LINK_STATE)) {
                codes.push_back(i.code);
            }
        }
        return codes;
    }

    // The main thread's connected work ends with the link reported up; it runs on the virtual clock.
    void AwaitLinkUp()
    {
        ASSERT_TRUE(AdvanceUntil(
            [&] {
                for (const auto& i : ndis::Indications(id_)) {
                    if (i.requestId == nullptr && i.code == NDIS_STATUS_LINK_STATE &&
                        PayloadU32(i.payload, 4) == (ULONG)MediaConnectStateConnected) {
                        return true;
                    }
                }
                return false;
            },
            10, 300));
        Settle();
    }

    std::vector<uint8_t> Connect(const ContextRequest& r, uintptr_t id)
    {
        return SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(r), id);
    }

    std::vector<sim::hcp::Frame> Starts(size_t mark)
    {
        return RequestsSince(mark, hcp::kServiceWds, HCP_WDS_START_NETWORK_INTERFACE);
    }
};

// ---- activation table

struct ConnectCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    ContextRequest request;
    NDIS_STATUS status;
    ULONG activation;            // 0: not written
    ULONG networkError;
    std::vector<uint8_t> auths;  // "Authentication" of each Start Network Interface, in order
    const char* apnSent;         // TLV 0x14 of the first start
    const char* userSent;
    ULONG connectState;          // afterwards
};

void NeedsApn(HcpDeviceConfig& c) { c.data.apn = "kelo.net"; }
void NeedsCredentials(HcpDeviceConfig& c)
{
    c.data.userName = "kelo";
    c.data.password = "s3cret";
}

const ConnectCase kConnectCases[] = {
    {"GsmWithApnAndPap", NeedsApn, {7, kActivate, "kelo.net", "kelo", "s3cret", 0, 1}, NDIS_STATUS_SUCCESS, 1, 0,
     {1}, "kelo.net", "kelo", 1},
    {"CredentialsWithAutomaticAuthAskForEither", NeedsCredentials, {7, kActivate, "", "kelo", "s3cret", 0, 0},
     NDIS_STATUS_SUCCESS, 1, 0, {3}, "<none>", "kelo", 1},
    {"NoCredentialsNoAuthentication", [](HcpDeviceConfig&) {}, {7, kActivate, "", "", "", 0, 0},
     NDIS_STATUS_SUCCESS, 1, 0, {0}, "<none>", "<none>", 1},
    {"UnknownApnFailsWithItsCause", NeedsApn, {7, kActivate, "other.net", "", "", 0, 0}, WWAN_STATUS_FAILURE, 3, 27,
     {0}, "other.net", "<none>", 0},
    {"WrongPasswordIsTriedOnceWithoutAuthentication", NeedsCredentials, {7, kActivate, "", "kelo", "wrong", 0, 0},
     WWAN_STATUS_FAILURE, 3, 29, {3, 0}, "<none>", "kelo", 0},
    {"WrongPasswordWithChapIsNotRetried", NeedsCredentials, {7, kActivate, "", "kelo", "wrong", 0, 2},
     WWAN_STATUS_FAILURE, 3, 29, {2}, "<none>", "kelo", 0},
    {"MsChapV2Fails", [](HcpDeviceConfig&) {}, {7, kActivate, "", "", "", 0, 3}, WWAN_STATUS_FAILURE, 0, 0, {},
     "", "", 0},
    {"CompressionFails", [](HcpDeviceConfig&) {}, {7, kActivate, "", "", "", 1, 0}, WWAN_STATUS_FAILURE, 0, 0, {}, "",
     "", 0},
    {"UnterminatedApnIsCutAtItsField", [](HcpDeviceConfig&) {}, {7, kActivate, "", "kelo", "", 0, 0, true},
     NDIS_STATUS_SUCCESS, 1, 0, {3}, nullptr, "kelo", 1},
    {"CdmaWithStar777", Cdma, {7, kActivate, "#777", "", "", 0, 0}, NDIS_STATUS_SUCCESS, 1, 0, {0}, "<none>",
     "<none>", 1},
    {"CdmaCallEndReasonIsTheNetworkErrorAsItIs",
     [](HcpDeviceConfig& c) {
         Cdma(c);
         NeedsCredentials(c);
     },
     {7, kActivate, "#777", "kelo", "wrong", 0, 2}, WWAN_STATUS_FAILURE, 3, 10, {2}, "<none>", "kelo", 0},
    {"CdmaWithAnotherAccessString", Cdma, {7, kActivate, "kelo.net", "", "", 0, 0},
     WWAN_STATUS_INVALID_ACCESS_STRING, 0, 0, {}, "", "", 0},
    {"NotRegistered", [](HcpDeviceConfig& c) { c.network.registrationState = 0; }, {7, kActivate, "", "", "", 0, 0},
     WWAN_STATUS_NOT_REGISTERED, 0, 0, {}, "", "", 0},
    {"Detached", [](HcpDeviceConfig& c) { c.network.psAttach = 2; }, {7, kActivate, "", "", "", 0, 0},
     WWAN_STATUS_PACKET_SVC_DETACHED, 0, 0, {}, "", "", 0},
    {"RadioOff", [](HcpDeviceConfig& c) { c.radio.operatingMode = 1; }, {7, kActivate, "", "", "", 0, 0},
     WWAN_STATUS_RADIO_POWER_OFF, 0, 0, {}, "", "", 0},
    {"DeactivateOfAnUnknownContext", [](HcpDeviceConfig&) {}, {9, kDeactivate, "", "", "", 0, 0},
     WWAN_STATUS_CONTEXT_NOT_ACTIVATED, 0, 0, {}, "", "", 0},
};

class ConnectSet : public ConnectFixture, public ::testing::WithParamInterface<ConnectCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(ConnectSet, ActivatesAsTheModuleAllows)
{
    const ConnectCase& c = GetParam();
    size_t mark = Mark();
    std::vector<uint8_t> p = Connect(c.request, 0xC0);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_CONTEXT_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ConnectionId, c.request.connectionId);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, c.activation);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.uNwError, c.networkError);
    std::vector<uint8_t> auths;
    std::vector<sim::hcp::Frame> starts = Starts(mark);
    for (const auto& f : starts) {
        const sim::hcp::Tlv* auth = f.Find(0x16);
        auths.push_back(auth != nullptr && auth->value.size() == 1 ? auth->value[0] : 0xFF);
    }
    EXPECT_EQ(auths, c.auths);
    if (!starts.empty()) {
        std::string apn = c.apnSent != nullptr ? c.apnSent : std::string(WWAN_ACCESSSTRING_LEN, 'a');
        EXPECT_EQ(TlvText(starts[0], 0x14), apn);
        EXPECT_EQ(TlvText(starts[0], 0x17), c.userSent);
        const sim::hcp::Tlv* technology = starts[0].Find(0x30);
        ASSERT_NE(technology, nullptr);
        EXPECT_EQ(technology->value[0], Counts(adapter_).CellularClass == HCP_CLASS_GSM ? 1 : 2);
    }
    EXPECT_EQ(Counts(adapter_).ConnectState == 1 ? 1u : 0u, c.connectState);
    EXPECT_EQ(Counts(adapter_).ConnectionId, c.connectState == 1 ? c.request.connectionId : 0u);
    if (c.connectState == 1) {
        AwaitLinkUp();
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ConnectSet, ::testing::ValuesIn(kConnectCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a connection's life

class ConnectTest : public ConnectFixture {
protected:

    // The payload of the last indication of `code` the adapter raised on its own (empty when none).
    std::vector<uint8_t> LastUnsolicited(NDIS_STATUS code)
    {
        std::vector<uint8_t> payload;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && i.code == code) {
                payload = i.payload;
            }
        }
        return payload;
    }

    WWAN_CONTEXT_STATE LastContext()
    {
        return RecordAt<NDIS_WWAN_CONTEXT_STATE>(LastUnsolicited(NDIS_STATUS_WWAN_CONTEXT_STATE)).ContextState;
    }

    ULONG LastLink()
    {
        return PayloadU32(LastUnsolicited(NDIS_STATUS_LINK_STATE), offsetof(NDIS_LINK_STATE, MediaConnectState));
    }

    // With the module asking for user "kelouser" and password "pa55word": a connect with password "wr0ngpw",
    // then one with the module's, connected.
    void ConnectWithAWrongPasswordFirst(uintptr_t wrongId, uintptr_t rightId)
    {
        Device().UpdateConfig([](HcpDeviceConfig& c) {
            c.data.userName = "kelouser";
            c.data.password = "pa55word";
        });
        ContextRequest wrong;
        wrong.user = "kelouser";
        wrong.password = "wr0ngpw";
        Connect(wrong, wrongId);
        ContextRequest right;
        right.user = "kelouser";
        right.password = "pa55word";
        std::vector<uint8_t> p = Connect(right, rightId);
        EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
        AwaitLinkUp();
    }

    // Connects and waits for the main thread's connected work (indications cleared first).
    void Connected(uintptr_t id)
    {
        ndis::ClearIndications(id_);
        std::vector<uint8_t> p = Connect({}, id);
        ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(AdvanceUntil([&] { return UnsolicitedCodes().size() >= 2u; }, 10, 300));
        Settle();
    }
};

TEST_F(ConnectTest, ConnectReportsTheContextThenTheLinkAndDisconnectTakesThemDown)
{
    ndis::ClearIndications(id_);
    Connected(0xC1);
    // The link speed's own report may follow (the channel rates the connected work asks for).
    std::vector<NDIS_STATUS> codes = UnsolicitedCodes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], NDIS_STATUS_WWAN_CONTEXT_STATE);
    EXPECT_EQ(codes[1], NDIS_STATUS_LINK_STATE);
    EXPECT_EQ(LastContext().ActivationState, 1u);
    EXPECT_EQ(LastLink(), (ULONG)MediaConnectStateConnected);

    std::vector<uint8_t> p = Query(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, 0xC2);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ConnectionId, 7u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, 1u);
    p = Connect({}, 0xC3);   // the same context again: at once
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, 1u);
    ContextRequest other;
    other.connectionId = 8;
    p = Connect(other, 0xC4);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_MAX_ACTIVATED_CONTEXTS);

    ndis::ClearIndications(id_);
    ContextRequest off;
    off.command = kDeactivate;
    p = Connect(off, 0xC5);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ConnectionId, 7u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, 3u);
    EXPECT_EQ(Counts(adapter_).PacketDataHandle, 0u);
    EXPECT_EQ(UnsolicitedCodes(), (std::vector<NDIS_STATUS>{NDIS_STATUS_WWAN_CONTEXT_STATE, NDIS_STATUS_LINK_STATE}));
    EXPECT_EQ(LastContext().ActivationState, 3u);
    EXPECT_EQ(LastLink(), (ULONG)MediaConnectStateDisconnected);
    p = Query(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, 0xC6);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, 3u);
}

// The module ends the session on its own: the context keeps its id, so its deactivation still reaches it.
TEST_F(ConnectTest, DroppedSessionKeepsItsIdForTheDeactivation)
{
    Connected(0xC7);
    ULONG handle = Counts(adapter_).PacketDataHandle;
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.connected = false; });
    ASSERT_TRUE(Eventually([&] { return UnsolicitedCodes().size() == 2u; }));
    EXPECT_EQ(UnsolicitedCodes(), (std::vector<NDIS_STATUS>{NDIS_STATUS_WWAN_CONTEXT_STATE, NDIS_STATUS_LINK_STATE}));
    EXPECT_EQ(LastContext().ConnectionId, 7u);
    EXPECT_EQ(Counts(adapter_).ConnectState, 2u);
    EXPECT_EQ(Counts(adapter_).ConnectionId, 7u);
    EXPECT_EQ(Counts(adapter_).PacketDataHandle, handle);
    size_t mark = Mark();
    ContextRequest off;
    off.command = kDeactivate;
    std::vector<uint8_t> p = Connect(off, 0xC8);
    EXPECT_EQ(RequestsSince(mark, hcp::kServiceWds, HCP_WDS_STOP_NETWORK_INTERFACE).size(), 1u);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_CONTEXT_NOT_ACTIVATED);
}

// A session the module keeps while the driver's view of the device changed can still be ended: a deactivation
// is never refused for the radio or the ready state.
struct KeptSessionCase {
    const char* name;
    void (*change)(ConnectFixture& test, HcpDevice& device);
};

class SessionKeptAfterAChange : public ConnectFixture, public ::testing::WithParamInterface<KeptSessionCase> {
public:
    using ConnectFixture::Query;
    using ConnectFixture::SetAndWait;
    PMP_ADAPTER Adapter() const { return adapter_; }
};

const KeptSessionCase kKeptSessions[] = {
    {"RadioSwitchedOff",
     [](ConnectFixture& t, HcpDevice&) {
         auto& test = static_cast<SessionKeptAfterAChange&>(t);
         std::vector<uint8_t> radio =
             test.SetAndWait(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(0), 0xCB);
         EXPECT_EQ(StatusOf(radio), (ULONG)NDIS_STATUS_SUCCESS);
     }},
    {"ReadyInfoFailed",
     [](ConnectFixture& t, HcpDevice& device) {
         device.FailMessage(hcp::kServiceDms, HCP_DMS_GET_OPERATING_MODE, 3, 1);
         auto& test = static_cast<SessionKeptAfterAChange&>(t);
         test.Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xCB);
         EXPECT_NE(HCP_ReadyState(test.Adapter()), MP_READY_READY) << "the ready state did not change";
     }},
};

TEST_P(SessionKeptAfterAChange, CanBeEnded)
{
    ASSERT_EQ(StatusOf(Connect({1, kActivate, "", "", "", 0, 0}, 0xCA)), (ULONG)NDIS_STATUS_SUCCESS);
    AwaitLinkUp();
    GetParam().change(*this, Device());
    bool held = false;
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    ASSERT_TRUE(held) << "the module ended the session itself: nothing to show";
    ContextRequest off;
    off.connectionId = 1;
    off.command = kDeactivate;
    std::vector<uint8_t> p = Connect(off, 0xCC);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    EXPECT_FALSE(held) << "the module still holds the session the service asked to end";
}

INSTANTIATE_TEST_SUITE_P(Changes, SessionKeptAfterAChange, ::testing::ValuesIn(kKeptSessions),
                         [](const auto& row) { return std::string(row.param.name); });

// The module brings the session up only after the connect's time limit: its report tells the service the
// context is up, and the deactivation the service then sends ends it at the module.
TEST_F(ConnectTest, SessionBroughtUpAfterTheConnectFailedCanBeEnded)
{
    const size_t mark = Mark();
    ASSERT_NO_FATAL_FAILURE(ConnectAnsweredAfterItsLimit(0xCD, mark));
    ASSERT_TRUE(AdvanceUntil([&] { return UnsolicitedCodes().size() >= 2u; }, 10, 300))
        << "the session the module brought up was never reported";
    Settle();
    EXPECT_EQ(LastContext().ActivationState, (ULONG)WwanActivationStateActivated);
    ContextRequest off;
    off.command = kDeactivate;
    std::vector<uint8_t> p = Connect(off, 0xCE);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS) << "the service cannot end the session it was told of";
    bool held = true;
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    EXPECT_FALSE(held) << "the module keeps the session the service asked to end";
}

// The module ended the session on its own and brings a new one up only after the next connect's time limit,
// while it leaves requests unanswered: the new session's report tells the service it is up, and the
// deactivation the service then sends ends it at the module (the ended session's handle does not stand for it).
TEST_F(ConnectTest, SessionBroughtUpLateAfterADropCanBeEnded)
{
    Connected(0xD4);
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.connected = false; });
    ASSERT_TRUE(Eventually([&] { return UnsolicitedCodes().size() == 2u; })) << "the drop was never reported";
    ASSERT_EQ(LastContext().ActivationState, (ULONG)WwanActivationStateDeactivated);
    ndis::ClearIndications(id_);
    const size_t mark = Mark();
    Device().IgnoreMessage(hcp::kServiceWds, HCP_WDS_STOP_NETWORK_INTERFACE, 1);   // the module is silent
    ASSERT_NO_FATAL_FAILURE(ConnectAnsweredAfterItsLimit(0xD5, mark));
    ASSERT_TRUE(AdvanceUntil([&] { return UnsolicitedCodes().size() >= 2u; }, 10, 300))
        << "the session the module brought up was never reported";
    Settle();
    ASSERT_EQ(LastContext().ActivationState, (ULONG)WwanActivationStateActivated);
    Device().ClearFaults();
    ContextRequest off;
    off.command = kDeactivate;
    std::vector<uint8_t> p = Connect(off, 0xD6);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS) << "the service cannot end the session it was told of";
    bool held = true;
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    EXPECT_FALSE(held) << "the module keeps the session the service asked to end";
}

// Two connects at once: the second fails at the module, and the session the first brought up can be ended.
TEST_F(ConnectTest, ConnectThatRacedTheFirstLeavesItsSessionEndable)
{
    Device().HoldResponses();
    std::vector<std::unique_ptr<OidCall>> calls;
    for (uintptr_t id : {0xD1, 0xD2}) {
        calls.push_back(std::make_unique<OidCall>(NdisRequestSetInformation, OID_WWAN_CONNECT,
                                                  sizeof(NDIS_WWAN_SET_CONTEXT_STATE), id));
        const std::vector<uint8_t> record = SetContextRecord({});
        std::copy(record.begin(), record.end(), calls.back()->Buffer());
        ASSERT_EQ(Send(*calls.back()), NDIS_STATUS_INDICATION_REQUIRED);
    }
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 2u; }));
    Device().ReleaseHeld();
    std::vector<uint8_t> first = WaitAnswer(NDIS_STATUS_WWAN_CONTEXT_STATE, 0xD1);
    std::vector<uint8_t> second = WaitAnswer(NDIS_STATUS_WWAN_CONTEXT_STATE, 0xD2);
    ASSERT_EQ(StatusOf(first), (ULONG)NDIS_STATUS_SUCCESS);
    ASSERT_NE(StatusOf(second), (ULONG)NDIS_STATUS_SUCCESS) << "the module took a second session: nothing to show";
    ContextRequest off;
    off.command = kDeactivate;
    std::vector<uint8_t> p = Connect(off, 0xD3);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    bool held = true;
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    EXPECT_FALSE(held) << "the module still holds the session the service asked to end";
}

// The module drops the session while the service still holds the connected work's "activated" report: the
// drop's reports, made meanwhile on the worker, are overtaken by the link-up that follows, so the work makes
// them again after it and the drop is what stays reported.
TEST_F(ConnectTest, DropThatOvertookTheLinkUpReportIsReportedAgainAfterIt)
{
    KEVENT letGo;
    KeInitializeEvent(&letGo, NotificationEvent, FALSE);
    std::atomic<bool> inside{false};
    ndis::SetStatusSink(id_, [&](const ndis::Indication& i) {
        if (i.requestId == nullptr && i.code == NDIS_STATUS_WWAN_CONTEXT_STATE &&
            RecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload).ContextState.ActivationState == WwanActivationStateActivated &&
            !inside.exchange(true)) {
            KeWaitForSingleObject(&letGo, Executive, KernelMode, FALSE, nullptr);
        }
    });
    AtScopeExit atEnd{[&] {   // a failed step lets the held report go on too
        KeSetEvent(&letGo, IO_NO_INCREMENT, FALSE);
        ndis::SetStatusSink(id_, {});
    }};
    ndis::ClearIndications(id_);
    std::vector<uint8_t> p = Connect({}, 0xC6);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return inside.load(); }, 10, 300)) << "the connected work reported nothing";
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.connected = false; });
    ASSERT_TRUE(Eventually([&] { return UnsolicitedCodes().size() == 3u; })) << "the drop was not reported";
    ASSERT_EQ(LastContext().ActivationState, (ULONG)WwanActivationStateDeactivated);
    ASSERT_EQ(LastLink(), (ULONG)MediaConnectStateDisconnected);
    KeSetEvent(&letGo, IO_NO_INCREMENT, FALSE);
    Settle();
    const std::vector<NDIS_STATUS> codes = UnsolicitedCodes();
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[3], NDIS_STATUS_LINK_STATE) << "the link-up report did not follow the drop's";
    EXPECT_EQ(LastContext().ActivationState, (ULONG)WwanActivationStateDeactivated);
    EXPECT_EQ(LastLink(), (ULONG)MediaConnectStateDisconnected) << "the link stays reported up after the drop";
    OidCall media(NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, sizeof(ULONG), 0xC7);
    ASSERT_EQ(Send(media), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(media.U32(), 1u) << "the medium is answered connected";
}

TEST_F(ConnectTest, ReconfigurationDropsTheLinkAndReportsItAgainAfterTheDelay)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.reconfigureOnConnect = true; });
    ndis::ClearIndications(id_);
    std::vector<uint8_t> p = Connect({}, 0xC9);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(UnsolicitedCodes(), std::vector<NDIS_STATUS>{NDIS_STATUS_LINK_STATE});
    EXPECT_EQ(LastLink(), (ULONG)MediaConnectStateDisconnected);
    EXPECT_EQ(Counts(adapter_).ConnectDelayArmed, 1u);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 2);
    ASSERT_TRUE(AdvanceUntil([&] { return UnsolicitedCodes().size() >= 3u; }, 50, 400));
    Settle();
    EXPECT_EQ(LastLink(), (ULONG)MediaConnectStateConnected);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 1) << "the delay gave its hold back";
}

TEST_F(ConnectTest, ShortRecordIsRefusedWithTheLengthItNeeds)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_CONNECT, sizeof(NDIS_WWAN_SET_CONTEXT_STATE) - 1, 0xCA);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)sizeof(NDIS_WWAN_SET_CONTEXT_STATE));
}

TEST(ConnectTraceTest, MessagesCarryingCredentialsAreNeverDumpedWhole)
{
    const struct {
        USHORT messageId;
        bool secret;
    } rows[] = {{0x20, true}, {0x28, true}, {0x2C, true}, {0x21, false}, {0x2D, false}, {0x22, false}};
    for (const auto& row : rows) {
        std::vector<UCHAR> frame = {0x01, 0x14, 0x00, 0x00, 0x01, 0x05, 0x00, 0x01, 0x00, (UCHAR)row.messageId, 0x00,
                                    0x07, 0x00, 0x18, 0x04, 0x00, 'p', 'a', 's', 's'};
        EXPECT_EQ(MPHcpFrameCarriesSecret(frame.data(), (ULONG)frame.size()) != FALSE, row.secret)
            << "message 0x" << std::hex << row.messageId;
    }
}

TEST(CallEndCauseTest, MapsTheDeviceReasonsToSessionCauses)
{
    const std::pair<USHORT, USHORT> rows[] = {{10, 29},   {1005, 26}, {1006, 34}, {1012, 8},  {1013, 27},
                                              {1015, 30}, {1016, 31}, {1017, 32}, {1018, 33}, {1022, 43},
                                              {1014, 1014}, {0, 0}};
    for (const auto& [reason, cause] : rows) {
        EXPECT_EQ(HCP_CallEndReasonToCause(reason), cause) << reason;
    }
}

class CdmaConnectTest : public ConnectFixture {
protected:
    void Configure(HcpDeviceConfig& config) override { Cdma(config); }
};

TEST_F(CdmaConnectTest, CallFailedReportsTheDeviceReason)
{
    Device().FailMessage(hcp::kServiceWds, HCP_WDS_START_NETWORK_INTERFACE, 14, 1);
    std::vector<uint8_t> p = Connect({}, 0xCB);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(p).ContextState.ActivationState, 3u);
}

// Every copy of a password (the set's UTF-16 record, the 8-bit request frame) is wiped before its free.
TEST_F(ConnectTest, NoPasswordIsFreedUnwiped)
{
    WatchFreedSecrets({"pa55word", "wr0ngpw"});
    ConnectWithAWrongPasswordFirst(0xD0, 0xD1);
    Settle();
    ExpectNoSecretFreedUnwiped();
}

using TracedConnectTest = Traced<ConnectTest>;

TEST_F(TracedConnectTest, UserNamesAndPasswordsNeverReachTheTrace)
{
    kernel::ClearTrace();
    ConnectWithAWrongPasswordFirst(0xCC, 0xCD);
    EXPECT_TRUE(kernel::TraceContains("HCP RX"));
    ExpectNeverTraced({"kelouser", "pa55word", "wr0ngpw"});
}

// ---- the device's own data call

TEST_F(ConnectTest, ModemCallTakesTheAdapterOffTheNetworkUntilItEnds)
{
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.modemCall = true; });
    ASSERT_TRUE(Eventually([&] { return Counts(adapter_).ModemDataCall == 1; }));
    Settle();
    ASSERT_EQ(IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE)[0].payload)
                  .PacketService.PacketServiceState,
              (ULONG)WwanPacketServiceStateDetached);
    ASSERT_EQ(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE)[0].payload)
                  .RegistrationState.RegisterState,
              (ULONG)WwanRegisterStateDeregistered);
    EXPECT_EQ(Counts(adapter_).RegisterState, 0u);
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                        SetRegisterRecord(0, "", 0), 0xCE);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_FAILURE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState,
              (ULONG)WwanRegisterStateDeregistered);
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.modemCall = false; });
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty(); }));
    Settle();
    EXPECT_EQ(Counts(adapter_).ModemDataCall, 0);
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).back().payload)
                  .RegistrationState.RegisterState,
              (ULONG)WwanRegisterStateHome);
}

// ---- the IP settings of a raw-IP connection

class CurrentSettingsTest : public ConnectFixture {
protected:
    void Configure(HcpDeviceConfig& config) override { config.linkProtocols = 0x2; }   // the module grants raw IP

    bool LinkReportedUp()
    {
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && i.code == NDIS_STATUS_LINK_STATE &&
                PayloadU32(i.payload, 4) == (ULONG)MediaConnectStateConnected) {
                return true;
            }
        }
        return false;
    }
};

// 10.64.1.2 with its first octet at the lowest address.
constexpr ULONG kAddress = 0x0201400A, kGateway = 0x0101400A, kMask = 0x00FFFFFF, kDns1 = 0x3500000A,
                kDns2 = 0x3600000A;

TEST_F(CurrentSettingsTest, Ipv4SettingsAreStoredInNetworkOrder)
{
    ASSERT_EQ(Counts(adapter_).DataFormatSupported, 1);
    ndis::ClearIndications(id_);
    Connect({}, 0xD0);
    AwaitLinkUp();
    EXPECT_EQ(Counts(adapter_).Ipv4Address, kAddress);
    EXPECT_EQ(Counts(adapter_).Ipv4Valid, 1u);
    EXPECT_EQ(Counts(adapter_).Ipv4Gateway, kGateway);
    EXPECT_EQ(Counts(adapter_).Ipv4Mask, kMask);
    EXPECT_EQ(Counts(adapter_).Ipv4Dns[0], kDns1);
    EXPECT_EQ(Counts(adapter_).Ipv4Dns[1], kDns2);
    EXPECT_EQ(Counts(adapter_).Ipv6Reported, 0u);
}

// The IPv6 address TLV (17 bytes) comes before the IPv4 ones: each TLV is read by its own length.
TEST_F(CurrentSettingsTest, Ipv6AddressTlvIsReadByItsLength)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.ipv6 = true; });
    ndis::ClearIndications(id_);
    Connect({}, 0xD1);
    AwaitLinkUp();
    EXPECT_EQ(Counts(adapter_).Ipv6Reported, 1u);
    EXPECT_EQ(Counts(adapter_).Ipv4Address, kAddress);
    EXPECT_EQ(Counts(adapter_).Ipv4Gateway, kGateway);
    EXPECT_EQ(Counts(adapter_).Ipv4Mask, kMask);
}

// An IPv4 address of all ones is the module's "none": no IPv4 address is kept and the session counts as IPv6.
TEST_F(CurrentSettingsTest, AllOnesIpv4AddressMeansAnIpv6Session)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.ipv4 = 0xFFFFFFFF; });
    ndis::ClearIndications(id_);
    Connect({}, 0xD2);
    AwaitLinkUp();
    EXPECT_EQ(Counts(adapter_).Ipv4Address, 0u);
    EXPECT_EQ(Counts(adapter_).Ipv6Reported, 1u);
    EXPECT_EQ(Counts(adapter_).Ipv4Gateway, kGateway);
}

TEST_F(CurrentSettingsTest, WithoutTheDataFormatFeatureNothingIsStoredAndTheLinkStaysDown)
{
    // Raw IP was granted at the first bring-up; after a trip to D3 the module names a control service without
    // the data-format feature, and the bring-up in D0 learns that while the framing stays.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.versions[0] = {hcp::kServiceCtl, 1, 2}; });
    ASSERT_EQ(SetDevicePower(id_, 4), NDIS_STATUS_SUCCESS);
    Settle();
    const size_t mark = Mark();
    ASSERT_EQ(SetDevicePower(id_, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return !RequestsSince(mark, hcp::kServiceCtl, HCP_CTL_SET_INSTANCE_ID).empty(); }))
        << "the bring-up in D0 did not run";
    Settle();
    ASSERT_EQ(RequestsSince(mark, hcp::kServiceCtl, HCP_CTL_SET_DATA_FORMAT).size(), 0u)
        << "the module's versions still offer the data format";
    ndis::ClearIndications(id_);
    std::vector<uint8_t> p = Connect({}, 0xD2);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    kernel::AdvanceMsAndSettle(100);
    EXPECT_EQ(Counts(adapter_).Ipv4Address, 0u);
    EXPECT_EQ(Counts(adapter_).Ipv4Dns[0], 0u);
    EXPECT_FALSE(LinkReportedUp());
}

TEST_F(CurrentSettingsTest, UnansweredRequestFailsAfterThreeSeconds)
{
    Device().IgnoreMessage(hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS);
    ndis::ClearIndications(id_);
    Connect({}, 0xD3);
    kernel::AdvanceMsAndSettle(2900);
    EXPECT_EQ(Counts(adapter_).Ipv4Address, 0u);
    kernel::AdvanceMsAndSettle(200);
    EXPECT_FALSE(LinkReportedUp());
    EXPECT_EQ(Counts(adapter_).Ipv4Address, 0u);
}


// The module brings a session up only after the connect's time limit and refuses its settings: the service is
// never told of it, so it is ended at the module rather than left there.
TEST_F(CurrentSettingsTest, LateSessionWhoseSettingsAreRefusedIsEndedAtTheModule)
{
    const size_t mark = Mark();
    Device().FailMessage(hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, 3, 1);
    ASSERT_NO_FATAL_FAILURE(ConnectAnsweredAfterItsLimit(0xD7, mark));
    ASSERT_TRUE(AdvanceUntil([&] { return !RequestsSince(mark, hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS).empty(); },
                             10, 300))
        << "the session's settings were never asked for";
    bool held = true;
    AdvanceUntil([&] {
        Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
        return !held;
    }, 10, 600);
    Settle();
    EXPECT_FALSE(LinkReportedUp()) << "a session without settings was reported up";
    Device().UpdateConfig([&](HcpDeviceConfig& c) { held = c.data.connected; });
    EXPECT_FALSE(held) << "the module keeps a session the service was never told of";
}

// The same session when the module refuses the driver's stops of it: each refusal is followed by another stop, a
// few at most, so that a single refusal leaves nothing at the module and a module that always refuses is not
// asked for ever.
struct RefusedStopCase {
    const char* name;
    int refusals;          // Stop Network Interface answers the module fails
    size_t stops;          // stops the driver sends in all
    bool held;             // the module keeps the session in the end
};

const RefusedStopCase kRefusedStops[] = {
    {"Accepted", 0, 1, false},
    {"RefusedOnce", 1, 2, false},
    {"RefusedTwice", 2, 3, false},
    {"AlwaysRefused", 10, 3, true},
};

class UnreportedLateSessionStop : public CurrentSettingsTest, public ::testing::WithParamInterface<RefusedStopCase> {};

TEST_P(UnreportedLateSessionStop, IsSentAgainWhenRefused)
{
    const RefusedStopCase& c = GetParam();
    const size_t mark = Mark();
    Device().FailMessage(hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, 3, 1);
    if (c.refusals != 0) {
        Device().FailMessage(hcp::kServiceWds, HCP_WDS_STOP_NETWORK_INTERFACE, 3, c.refusals);
    }
    ASSERT_NO_FATAL_FAILURE(ConnectAnsweredAfterItsLimit(0xD8, mark));
    const auto stops = [&] { return RequestsSince(mark, hcp::kServiceWds, HCP_WDS_STOP_NETWORK_INTERFACE).size(); };
    ASSERT_TRUE(AdvanceUntil([&] { return stops() >= c.stops; }, 10, 600))
        << stops() << " stops of the unreported session sent";
    AdvanceUntil([] { return false; }, 100, 100);   // ten seconds for a stop too many
    EXPECT_EQ(stops(), c.stops);
    bool held = false;
    Device().UpdateConfig([&](HcpDeviceConfig& d) { held = d.data.connected; });
    EXPECT_EQ(held, c.held);
    EXPECT_FALSE(LinkReportedUp()) << "a session without settings was reported up";
}

INSTANTIATE_TEST_SUITE_P(Refusals, UnreportedLateSessionStop, ::testing::ValuesIn(kRefusedStops),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
