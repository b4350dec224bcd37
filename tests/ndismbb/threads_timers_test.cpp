// The main thread and the four adapter timers on the virtual clock: what each routine sends, the arming
// rule with its remove-lock holds, halt against timers armed and re-armed, and thread start failures.
#include <atomic>
#include <cstring>
#include <optional>
#include <set>

#include "mbb_fixture.h"
#include "miniport_fixture.h"
#include "oids.h"
#include "hcp_mbb.h"
#include "usbthread.h"

namespace kelo::test {
namespace {

class MiniportThreadsTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        adapter_ = BringUp(&id_);
        ASSERT_NE(adapter_, nullptr);
        Settle();
        baseHolders_ = kernel::RemoveLockHolders(adapter_->RemoveLock).size();
        receivedBase_ = Module(adapter_).Received().size();
    }

    // Service requests the module received since the bring-up.
    int SentOf(UCHAR service, USHORT message)
    {
        int n = 0;
        auto received = Module(adapter_).Received();
        for (size_t i = receivedBase_; i < received.size(); i++) {
            n += received[i].frame.service == service && received[i].frame.messageId == message;
        }
        return n;
    }
    size_t SentCount() { return Module(adapter_).Received().size() - receivedBase_; }

    size_t Holders() const { return kernel::RemoveLockHolders(adapter_->RemoveLock).size(); }

    // The driver learns the radio state from the module's operating mode, as a radio-state query asks it.
    void LearnRadio(bool online)
    {
        Module(adapter_).UpdateConfig([&](sim::HcpDeviceConfig& c) { c.radio.operatingMode = online ? 0 : 1; });
        OidCall call(NdisRequestQueryInformation, OID_WWAN_RADIO_STATE, 0, 0xB0);
        ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] {
            for (const auto& i : ndis::Indications(id_)) {
                if (i.code == NDIS_STATUS_WWAN_RADIO_STATE && i.requestId == call.request.RequestId) {
                    return true;
                }
            }
            return false;
        })) << "the radio-state query was not answered";
        Settle();
        ndis::ClearIndications(id_);
        receivedBase_ = Module(adapter_).Received().size();
    }

    bool Answered(NDIS_STATUS code, PVOID requestId)
    {
        for (const auto& i : ndis::Indications(id_)) {
            if (i.code == code && i.requestId == requestId) {
                return true;
            }
        }
        return false;
    }

    // A client's signal-state set with this poll interval in seconds (0 stops the poll), once answered;
    // the module's requests are counted from after its answer.
    void SetSignalInterval(ULONG seconds, uintptr_t requestId)
    {
        std::vector<uint8_t> record = SetSignalRecord(seconds, 0);
        OidCall call(NdisRequestSetInformation, OID_WWAN_SIGNAL_STATE, record.size(), requestId);
        std::copy(record.begin(), record.end(), call.Buffer());
        ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] { return Answered(NDIS_STATUS_WWAN_SIGNAL_STATE, call.request.RequestId); }))
            << "the signal-state set with interval " << seconds << " s was not answered";
        Settle();
        ndis::ClearIndications(id_);
        receivedBase_ = Module(adapter_).Received().size();
    }

    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    size_t baseHolders_ = 0;
    size_t receivedBase_ = 0;
};

TEST_F(MiniportThreadsTest, SignalPollRearmsWhileTheIntervalIsSetAndStopsAfterZero)
{
    LearnRadio(true);
    SetSignalInterval(1, 0xB1);
    ASSERT_EQ(Counts(adapter_).PollIntervalMs, 1000);
    ASSERT_NE(Counts(adapter_).TimerArmedMask & (1u << MpTimerSignalPoll), 0u) << "the set armed no poll";
    const LONG armed = Counts(adapter_).ArmedTimers;
    const size_t holders = Holders();
    for (int i = 1; i <= 3; i++) {
        kernel::AdvanceMsAndSettle(1000);
        EXPECT_EQ(SentOf(HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH), i);
        EXPECT_EQ(Counts(adapter_).ArmedTimers, armed);
        EXPECT_EQ(Holders(), holders);
    }
    // A set with interval 0 while the poll is armed: the armed expiry is cancelled and its hold given back
    // at once.
    SetSignalInterval(0, 0xB2);
    EXPECT_EQ(Counts(adapter_).PollIntervalMs, 0);
    EXPECT_EQ(Counts(adapter_).TimerArmedMask & (1u << MpTimerSignalPoll), 0u);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, armed - 1);
    EXPECT_EQ(Holders(), holders - 1);
    kernel::AdvanceMsAndSettle(5000);
    EXPECT_EQ(SentOf(HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH), 0);
}

TEST_F(MiniportThreadsTest, SignalPollSendsNothingWhileTheRadioIsOff)
{
    LearnRadio(false);
    SetSignalInterval(1, 0xB1);
    kernel::AdvanceMsAndSettle(1000);
    EXPECT_EQ(SentOf(HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH), 0);
    EXPECT_NE(Counts(adapter_).TimerArmedMask & (1u << MpTimerSignalPoll), 0u) << "the poll did not arm again";
}

// ---- the timers an accepted request or the module's report arms, on a module the WWAN service has learnt

constexpr ULONG kReconfigDelayMs = 500;   // the driver key's default connect delay

class WwanThreadsTest : public WwanSetTest {
protected:
    void SetUp() override
    {
        WwanSetTest::SetUp();
        if (!HasFatalFailure()) {
            Settle();
            baseHolders_ = kernel::RemoveLockHolders(adapter_->RemoveLock).size();
            baseArmed_ = Counts(adapter_).ArmedTimers;
        }
    }
    size_t Holders() const { return kernel::RemoveLockHolders(adapter_->RemoveLock).size(); }
    bool Armed(MP_TIMER_KIND kind) { return (Counts(adapter_).TimerArmedMask & (1u << kind)) != 0; }

    // A ready-info query answered without the virtual clock moving (an armed timer's expiry stays where it was).
    void QueryReadyInfo(uintptr_t id)
    {
        OidCall call(NdisRequestQueryInformation, OID_WWAN_READY_INFO, 0, id);
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] { return AnswersTo(NDIS_STATUS_WWAN_READY_INFO, id) == 1u; }))
            << "the ready-info query " << id << " was not answered";
        Settle();
    }

    // The SMS set-up timer as the ready chain arms it: the GSM module's voice number fails.
    void ArmSmsSetup(uintptr_t id)
    {
        Device().FailMessage(sim::hcp::kServiceDms, HCP_DMS_GET_VOICE_NUMBER, 74, 1);
        QueryReadyInfo(id);
        ASSERT_TRUE(Armed(MpTimerSmsSetup)) << "the ready chain armed no SMS set-up";
    }

    // The register guard: an automatic register set on a registered module, accepted and saved.
    void ArmRegisterGuard(uintptr_t id)
    {
        OidCall call(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE), id);
        std::vector<uint8_t> record = SetRegisterRecord(0, "", 0);
        std::copy(record.begin(), record.end(), call.Buffer());
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] { return Counts(adapter_).GuardSlotSaved != FALSE; }))
            << "the register set was not saved as the guard";
        Settle();
    }

    // The connect delay: the module's "connected" report of the connection made asks for a reconfiguration.
    void ArmConnectDelay(uintptr_t id)
    {
        Device().UpdateConfig([](sim::HcpDeviceConfig& c) { c.data.reconfigureOnConnect = true; });
        ContextRequest request;
        request.connectionId = 3;
        std::vector<uint8_t> answer = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request), id);
        ASSERT_EQ(StatusOf(answer), (ULONG)NDIS_STATUS_SUCCESS) << "the connection was not made";
        ASSERT_EQ(Counts(adapter_).ConnectDelayArmed, 1u) << "the reconfiguration armed no connect delay";
    }

    size_t baseHolders_ = 0;
    LONG baseArmed_ = 0;
};

TEST_F(WwanThreadsTest, ArmedTimerHoldsTheRemoveLockUntilItsRoutineRan)
{
    Device().FailMessage(sim::hcp::kServiceDms, HCP_DMS_GET_VOICE_NUMBER, 74, 2);
    ASSERT_NO_FATAL_FAILURE(QueryReadyInfo(0xB4));
    ASSERT_TRUE(Armed(MpTimerSmsSetup)) << "the ready chain armed no SMS set-up";
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_ + 1);
    EXPECT_EQ(Holders(), baseHolders_ + 1);
    ASSERT_NO_FATAL_FAILURE(QueryReadyInfo(0xB5));   // the chain arms it again: armed already, no second hold
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_ + 1);
    EXPECT_EQ(Holders(), baseHolders_ + 1);
    const size_t mark = Mark();
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS - 1);
    EXPECT_EQ(Counts(adapter_).SmsTryCount, 0u);
    kernel::AdvanceMsAndSettle(1);
    EXPECT_EQ(Counts(adapter_).SmsTryCount, 1u);
    EXPECT_EQ(Counts(adapter_).SmsPeriodMs, 0u);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_);
    EXPECT_EQ(Holders(), baseHolders_);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceDms, HCP_DMS_GET_IMSI).size(), 1u);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWms, HCP_WMS_GET_SMSC_ADDRESS).size(), 1u);
}

// The first try learns the SMSC address; its storage step fails, so a second try runs with the SMSC known.
TEST_F(WwanThreadsTest, SmsSetupAsksForStorageWhenTheSmscIsKnown)
{
    Device().FailMessage(sim::hcp::kServiceWms, HCP_WMS_GET_STORAGE_MAX_SIZE, 52, 1);
    ASSERT_NO_FATAL_FAILURE(ArmSmsSetup(0xB4));
    size_t mark = Mark();
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
    ASSERT_EQ(RequestsSince(mark, sim::hcp::kServiceWms, HCP_WMS_GET_SMSC_ADDRESS).size(), 1u);
    ASSERT_TRUE(Armed(MpTimerSmsSetup)) << "the failed storage step armed no second try";
    mark = Mark();
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWms, HCP_WMS_GET_STORAGE_MAX_SIZE).size(), 2u);   // UIM, then NV
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWms, HCP_WMS_GET_SMSC_ADDRESS).size(), 0u);
}

// Halt cancels what is queued and gives each hold back (its wait for the remove lock would never end
// otherwise); nothing is left for a routine to touch later.
TEST_F(WwanThreadsTest, HaltWithEveryTimerArmedEndsAtTheBaseline)
{
    ASSERT_TRUE(Armed(MpTimerSignalPoll)) << "DEVICE_CAPS started no signal poll";
    ASSERT_NO_FATAL_FAILURE(ArmRegisterGuard(0xB6));
    ASSERT_NO_FATAL_FAILURE(ArmSmsSetup(0xB7));
    ASSERT_NO_FATAL_FAILURE(ArmConnectDelay(0xB8));
    EXPECT_EQ(Counts(adapter_).TimerArmedMask, (1u << MpTimerCount) - 1);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_ + 3);
    EXPECT_EQ(Holders(), baseHolders_ + 3);
    sim::HcpDevice& module = Device();
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    const size_t mark = module.Received().size();
    kernel::AdvanceMsAndSettle(60000);
    EXPECT_EQ(module.Received().size(), mark) << "a timer routine sent after the halt";
    UnloadDriver();
}

TEST_F(WwanThreadsTest, HaltWithTimersArmedLeavesNothingBehind)
{
    ASSERT_TRUE(Armed(MpTimerSignalPoll)) << "DEVICE_CAPS started no signal poll";
    ASSERT_NO_FATAL_FAILURE(ArmConnectDelay(0xB9));
    ndis::HaltAdapter(id_);
    kernel::AdvanceMsAndSettle(60000);
    UnloadDriver();
}

// The timer routines send after the control lock is released.
TEST_F(WwanThreadsTest, TimerRoutinesSendWithoutTheControlLockHeld)
{
    ASSERT_TRUE(Armed(MpTimerSignalPoll)) << "DEVICE_CAPS started no signal poll";
    ASSERT_NO_FATAL_FAILURE(ArmSmsSetup(0xBA));
    const size_t mark = Mark();
    kernel::AdvanceMsAndSettle(HCP_SIGNAL_POLL_MS);   // both routines run; a send under the spin lock would be a verifier violation
    EXPECT_GT(RequestsSince(mark, sim::hcp::kServiceNas, HCP_NAS_GET_SIGNAL_STRENGTH).size(), 0u);
    EXPECT_GT(RequestsSince(mark, sim::hcp::kServiceDms, HCP_DMS_GET_IMSI).size(), 0u);
}

// An automatic register set on a registered module is accepted and saved as the guard; nothing reports
// the registration, so the guard's expiry asks for the serving system on the saved slot, whose answer
// completes the set.
TEST_F(WwanThreadsTest, GuardTimerResendsServingSystemForTheSavedSlot)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE), 0xB2);
    std::vector<uint8_t> record = SetRegisterRecord(0, "", 0);
    std::copy(record.begin(), record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(AdvanceUntil([&] { return Counts(adapter_).GuardSlotSaved != FALSE; }, 1, 2000))
        << "the register set was not saved as the guard";
    Settle();
    const size_t mark = Mark();
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_ + 1);
    EXPECT_EQ(Holders(), baseHolders_ + 1);
    kernel::AdvanceMsAndSettle(HCP_REGISTER_GUARD_MS - 2);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), 0u);
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xB2), 0u);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xB2);
    EXPECT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).size(), 1u);
    EXPECT_FALSE(Counts(adapter_).GuardSlotSaved);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_);
    EXPECT_EQ(Holders(), baseHolders_);
}

// The module's "connected" report asks for a reconfiguration: the link goes down and the connect delay is
// armed; when it ends, the sequence reports the context of the connection made and the link at the rates
// the module named.
TEST_F(WwanThreadsTest, ConnectDelaySetsTheConnectedEventAndTheSequenceReportsTheLink)
{
    // The module reports new channel rates; the driver asks for the maximum ones, known before the connection.
    size_t mark = Mark();
    EXPECT_EQ(Device().UpdateConfig([](sim::HcpDeviceConfig& c) {
        c.data.reconfigureOnConnect = true;
        c.channelRates.currentRx = 921600;
        c.channelRates.maxRx = 1800000;
    }), 1u) << "the module reported no channel rates";
    ASSERT_TRUE(Eventually([&] { return !RequestsSince(mark, sim::hcp::kServiceWds, HCP_WDS_GET_CHANNEL_RATES).empty(); }))
        << "the driver did not ask for the channel rates";
    Settle();
    ContextRequest request;
    request.connectionId = 3;
    std::vector<uint8_t> answer = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request), 0xB3);
    ASSERT_EQ(StatusOf(answer), (ULONG)NDIS_STATUS_SUCCESS) << "the connection was not made";
    ASSERT_EQ(Counts(adapter_).ConnectDelayArmed, 1u) << "the reconfiguration armed no connect delay";
    mark = Mark();
    ndis::ClearIndications(id_);
    kernel::AdvanceMsAndSettle(kReconfigDelayMs);
    EXPECT_EQ(Counts(adapter_).ConnectDelayArmed, 0u);
    // The sequence pauses 5 ms before it reports the link.
    // The context state and the link state; the channel-rates answer then reports the link state again.
    ASSERT_TRUE(AdvanceUntil([&] { return ndis::Indications(id_).size() >= 2u; }))
        << "the connected sequence reported nothing";
    Settle();
    auto indications = ndis::Indications(id_);
    EXPECT_EQ(indications[0].code, NDIS_STATUS_WWAN_CONTEXT_STATE);
    ASSERT_EQ(indications[0].payload.size(), sizeof(NDIS_WWAN_CONTEXT_STATE));
    NDIS_WWAN_CONTEXT_STATE context;
    std::memcpy(&context, indications[0].payload.data(), sizeof(context));
    EXPECT_EQ(context.ContextState.ConnectionId, 3u);
    EXPECT_EQ(context.ContextState.ActivationState, (ULONG)WwanActivationStateActivated);
    EXPECT_EQ(indications[1].code, NDIS_STATUS_LINK_STATE);
    NDIS_LINK_STATE link;
    std::memcpy(&link, indications[1].payload.data(), sizeof(link));
    EXPECT_EQ(link.MediaConnectState, MediaConnectStateConnected);
    EXPECT_EQ(link.RcvLinkSpeed, 1800000u);
    EXPECT_EQ(link.AutoNegotiationFlags, 3u);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, HCP_WDS_GET_CHANNEL_RATES).size(), 1u);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, HCP_WDS_GET_DATA_BEARER).size(), 1u);
    // The adapter answers connected afterwards, its link and its context.
    OidCall media(NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, sizeof(ULONG), 0xBC);
    ASSERT_EQ(Send(media), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(media.U32(), 0u) << "the adapter answers its medium disconnected";
    std::vector<uint8_t> asked = Query(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, 0xBD);
    ASSERT_EQ(asked.size(), sizeof(NDIS_WWAN_CONTEXT_STATE));
    std::memcpy(&context, asked.data(), sizeof(context));
    EXPECT_EQ(context.ContextState.ActivationState, (ULONG)WwanActivationStateActivated);
    // The 802.3 medium gets its addresses from the stack: nothing is configured here.
    EXPECT_TRUE(ndis::UnicastAddressRows().empty());
    EXPECT_EQ(Counts(adapter_).ArmedTimers, baseArmed_) << "the delay kept its hold";
}

// A module that grants raw IP.
class MiniportRawIpThreadsTest : public MiniportThreadsTest {
protected:
    void SetUp() override
    {
        moduleConfig_.linkProtocols = 0x2;
        MiniportThreadsTest::SetUp();
    }
};

TEST_F(MiniportRawIpThreadsTest, FailedCurrentSettingsOnRawIpLeavesTheConnectionUnreported)
{
    sim::HcpDevice& module = Module(adapter_);
    const std::set<uint8_t> wds = module.Status().clientIds[HCP_SVC_WDS];
    ASSERT_EQ(wds.size(), 1u);
    module.FailMessage(HCP_SVC_WDS, HCP_WDS_GET_CURRENT_SETTINGS, 15);
    ndis::ClearIndications(id_);
    module.UpdateConfig([&](sim::HcpDeviceConfig& c) {   // the session comes up: the connected work runs
        c.data.clientId = *wds.begin();
        c.data.connected = true;
    });
    ASSERT_TRUE(Eventually([&] { return SentOf(HCP_SVC_WDS, HCP_WDS_GET_CURRENT_SETTINGS) == 1; }))
        << "the connected work did not ask for the settings";
    Settle();
    kernel::AdvanceMsAndSettle(10);
    EXPECT_TRUE(ndis::Indications(id_).empty());
    EXPECT_FALSE(kernel::RegGetValue(std::u16string(kernel::kServicesKey) + u"\\Tcpip\\Parameters\\Interfaces\\" +
                                         InstanceGuid(1),
                                     u"NameServer"));
}

// A report that arms a timer once the adapter halts or is surprise removed: the arming is refused (the
// driver traces that it did not arm) and no hold is taken.
class TracedThreadsTest : public Traced<MiniportThreadsTest> {
protected:
    bool Traced(const char* text)
    {
        for (const std::string& line : kernel::TraceTexts()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Halt marks the adapter halting before it clears the control lines: the transport's hook runs inside it,
// while the worker still routes the module's reports.
TEST_F(TracedThreadsTest, NoTimerIsArmedOnceTheAdapterHalts)
{
    sim::HcpDevice& module = Module(adapter_);
    const std::set<uint8_t> wds = module.Status().clientIds[HCP_SVC_WDS];
    ASSERT_EQ(wds.size(), 1u);
    bool sawHalt = false;
    fake_transport::SetControlLineCleared(Transport(adapter_), [&] {
        sawHalt = true;
        module.UpdateConfig([&](sim::HcpDeviceConfig& c) {   // "connected", asking for a reconfiguration
            c.data.clientId = *wds.begin();
            c.data.reconfigureOnConnect = true;
            c.data.connected = true;
        });
        EXPECT_TRUE(Eventually([&] { return Traced("connect delay not armed"); }))
            << "the halting adapter's worker did not handle the report that arms the connect delay";
        EXPECT_EQ(Counts(adapter_).ArmedTimers, 0);
        EXPECT_EQ(Counts(adapter_).ConnectDelayArmed, 0u);
        EXPECT_EQ(Holders(), baseHolders_);
    });
    ndis::HaltAdapter(id_);
    EXPECT_TRUE(sawHalt) << "the halt did not clear the control lines";
    UnloadDriver();
}

// The poll's routine, run after the surprise removal, does not arm the poll again.
TEST_F(MiniportThreadsTest, NoTimerIsArmedOnceTheAdapterIsSurpriseRemoved)
{
    SetSignalInterval(1, 0xB1);
    ASSERT_NE(Counts(adapter_).TimerArmedMask & (1u << MpTimerSignalPoll), 0u) << "the set armed no poll";
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    kernel::AdvanceMsAndSettle(1000);
    EXPECT_EQ(Counts(adapter_).TimerArmedMask, 0u) << "the poll armed itself again";
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 0);
    EXPECT_EQ(Holders(), baseHolders_);
}

// A signal poll whose routine runs while halt begins does not arm itself again.
TEST_F(MiniportThreadsTest, SignalPollDoesNotRearmOnAHaltingAdapter)
{
    SetSignalInterval(1, 0xB1);
    bool sawHalt = false;
    fake_transport::SetControlLineCleared(Transport(adapter_), [&] {
        sawHalt = true;
        kernel::AdvanceMsAndSettle(1000);
        EXPECT_EQ(Counts(adapter_).ArmedTimers, 0);
        EXPECT_EQ(Holders(), baseHolders_);
    });
    ndis::HaltAdapter(id_);
    EXPECT_TRUE(sawHalt) << "the halt did not clear the control lines";
    UnloadDriver();
}

TEST_F(MiniportThreadsTest, CheckForHangReturnsFalseAndWakesTheMainThread)
{
    // Counted before the tick: the pass it wakes may be over before the tick returns.
    const LONG passes = Counts(adapter_).PassesCompleted;
    EXPECT_FALSE(ndis::CheckForHang(id_));
    ASSERT_TRUE(Eventually([&] { return Counts(adapter_).PassesCompleted > passes; })) << "no worker pass ran";
}

// Back in D0 the pass runs on the worker, then the bring-up; D0 set with stop runs first.
TEST_F(MiniportThreadsTest, ReturnToD0RunsThePassOnTheWorkerThenTheBringUp)
{
    ASSERT_EQ(SetDevicePower(id_, 4), NDIS_STATUS_SUCCESS);   // the device forgets its client ids
    Settle();
    const LONG passes = Counts(adapter_).PassesCompleted;
    const size_t pdsIds = Module(adapter_).Status().clientIds[HCP_SVC_PDS].size();
    ASSERT_EQ(SetDevicePower(id_, 1), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return Module(adapter_).Status().clientIds[HCP_SVC_PDS].size() > pdsIds; }))
        << "the bring-up in D0 did not ask for a positioning client id again";
    Settle();   // the rest of the bring-up (instance id, addresses) before the counts are read
    EXPECT_GT(Counts(adapter_).PassesCompleted, passes);
}

// D0 and the stop set together, reached as the driver reaches them: the main thread is in the connected work's
// timed pause (the virtual clock holds it there) while D0 comes back and a surprise removal stops the threads.
// The D0 pass's bring-up runs before the thread ends; the removal has marked the adapter dead by then, so its
// sync is refused and traced.
TEST_F(TracedThreadsTest, DZeroSetTogetherWithStopRunsBeforeTheThreadEnds)
{
    ASSERT_TRUE(PauseMainInConnectedWork(adapter_));
    ASSERT_EQ(SetDevicePower(id_, 4), NDIS_STATUS_SUCCESS);   // the device forgets its client ids
    ASSERT_EQ(SetDevicePower(id_, 1), NDIS_STATUS_SUCCESS);   // D0 is asked of the main thread
    kernel::ClearTrace();
    const void* mainThread = ReadPointerAcquire((PVOID const volatile*)&adapter_->Main.Object);
    ASSERT_NE(mainThread, nullptr);
    std::atomic<bool> removed{false};
    std::optional<kernel::TestThread> removal;
    AtScopeExit release{[] { kernel::SetAutoAdvance(true); }};   // a failed step does not leave the pause held
    removal.emplace([&] {
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
        removed = true;
    });
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(mainThread) == 1u; }))
        << "the removal did not wait for the main thread to end";
    kernel::AdvanceMsAndSettle(5);   // the pause ends: D0 and the stop are both set
    ASSERT_TRUE(Eventually([&] { return removed.load(); })) << "the removal did not return";
    removal->Join();
    EXPECT_TRUE(Traced("HCP sync failed")) << "the D0 pass did not run before the main thread ended";
    EXPECT_FALSE(HVUSB_ThreadKept(&adapter_->Main.Object, &adapter_->Main.Handle));
    EXPECT_FALSE(HVUSB_ThreadKept(&adapter_->Worker.Object, &adapter_->Worker.Handle));
}

// A kick and the stop both set while the worker is inside a pass: the worker ends without another pass. The
// pass is held in the protocol's status handler (the radio-state answer it indicates on the worker), the kick
// comes from the check-for-hang tick and the stop from a surprise removal.
TEST_F(MiniportThreadsTest, StopAndKickTogetherStopTheWorkerWithoutAPass)
{
    constexpr uintptr_t kHeldAnswer = 0xB7;
    KEVENT letGo;   // a stand-in wait: the held worker counts as waiting, so the stand-in still comes to rest
    KeInitializeEvent(&letGo, NotificationEvent, FALSE);
    std::atomic<bool> inside{false};
    ndis::SetStatusSink(id_, [&](const ndis::Indication& i) {
        if (i.code == NDIS_STATUS_WWAN_RADIO_STATE && i.requestId == (PVOID)kHeldAnswer) {
            inside = true;
            KeWaitForSingleObject(&letGo, Executive, KernelMode, FALSE, nullptr);
        }
    });
    std::atomic<bool> removed{false};
    std::optional<kernel::TestThread> removal;
    AtScopeExit atEnd{[&] {   // a failed step lets the held pass go on too, before the removal is joined
        KeSetEvent(&letGo, IO_NO_INCREMENT, FALSE);
        ndis::SetStatusSink(id_, {});
    }};
    OidCall call(NdisRequestQueryInformation, OID_WWAN_RADIO_STATE, 0, kHeldAnswer);
    ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return inside.load(); })) << "the worker did not indicate the radio-state answer";
    const void* worker = ReadPointerAcquire((PVOID const volatile*)&adapter_->Worker.Object);
    ASSERT_NE(worker, nullptr);
    EXPECT_FALSE(ndis::CheckForHang(id_));   // the main thread kicks the busy worker
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(&adapter_->MainEvents[MpMainEventCheckForHang]) == 1u; }))
        << "the main thread did not handle the tick";
    removal.emplace([&] {
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
        removed = true;
    });
    const bool stopping = Eventually([&] { return kernel::WaitsOn(worker) == 1u; });
    const LONG passes = Counts(adapter_).PassesStarted;
    KeSetEvent(&letGo, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(stopping) << "the removal did not wait for the worker to end";
    ASSERT_TRUE(Eventually([&] { return removed.load(); })) << "the removal did not return";
    removal->Join();
    EXPECT_EQ(Counts(adapter_).PassesStarted, passes) << "the worker ran a pass after its stop";
    EXPECT_FALSE(HVUSB_ThreadKept(&adapter_->Worker.Object, &adapter_->Worker.Handle));
}

class MiniportThreadStartTest : public MiniportTest {};

// The worker cannot get its wait blocks: the main thread reports the failure, the initialisation fails with
// that status, and no handle is closed twice.
TEST_F(MiniportThreadStartTest, ThreadThatCannotRunFailsTheInitialisationCleanly)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    kernel::PoolFailTag(MP_TAG_WORKER_WAIT, 1);
    ndis::AdapterId id = 0;
    EXPECT_EQ(Initialize(NewPdo(), &id), (NDIS_STATUS)STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kernel::PoolOutstanding(), baseline);
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

TEST_F(MiniportThreadStartTest, MainThreadWithoutWaitBlocksFailsWithNoMemory)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // Wait blocks of the main thread are the first "HVDM" allocation after the parameters were read.
    ndis::AdapterId id = 0;
    PDEVICE_OBJECT pdo = NewPdo();
    kernel::RegDeleteValue(DriverKey(pdo), u"NetCfgInstanceId");
    kernel::PoolFailTag(MP_TAG_GENERAL, 1);
    EXPECT_EQ(Initialize(pdo, &id), (NDIS_STATUS)STATUS_NO_MEMORY);
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

} // namespace
} // namespace kelo::test
