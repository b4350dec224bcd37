// The ready-state machine meeting other work: an Event Report arriving in the middle of a READY_INFO chain,
// system sleep while an OID chain waits for the module, and the SMS set-up timer the chain arms meeting halt.
#include <atomic>
#include <thread>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

struct InterleaveCase {
    const char* name;
    HcpDevice::ReleaseOrder order;   // Reversed: the Event Report overtakes the chain's answer
};

class ReportDuringChain : public MbbTest, public ::testing::WithParamInterface<InterleaveCase> {};

TEST_P(ReportDuringChain, BothEndInTheModuleState)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xC1);   // subscribes to the reports
    ndis::ClearIndications(id_);
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_READY_INFO, 0, 0xC2);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));   // Get Operating Mode answered
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = false; });
    ASSERT_EQ(Device().ReleaseHeld(GetParam().order), 2u);
    std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_READY_INFO, 0xC2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(answer->payload).ReadyInfo.ReadyState, (ULONG)WwanReadyStateSimNotInserted);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_READY_INFO)) {
            if (i.requestId == nullptr) {
                return RecordAt<NDIS_WWAN_READY_INFO>(i.payload).ReadyInfo.ReadyState == WwanReadyStateSimNotInserted;
            }
        }
        return false;
    }));
    EXPECT_EQ(HCP_ReadyState(adapter_), MP_READY_NO_SIM);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReportDuringChain,
                         ::testing::Values(InterleaveCase{"AnswerFirst", HcpDevice::ReleaseOrder::InOrder},
                                           InterleaveCase{"ReportFirst", HcpDevice::ReleaseOrder::Reversed}),
                         [](const auto& row) { return std::string(row.param.name); });

class MbbConcurrencyTest : public MbbTest {
protected:
    bool SmsTimerArmed() { return (Counts(adapter_).TimerArmedMask & (1u << MpTimerSmsSetup)) != 0; }
};

TEST_F(MbbConcurrencyTest, SystemSleepWhileAChainWaitsForTheModule)
{
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_PIN_LIST, 0, 0xC3);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));
    std::atomic<bool> slept{false};
    std::thread power([&] {
        HCP_DmsSetLowPowerMode(adapter_);
        slept = true;
    });
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 2u; }));   // the low-power answer too
    EXPECT_FALSE(slept.load());
    Device().ReleaseHeld();
    ASSERT_TRUE(AdvanceUntil([&] { return slept.load(); }, 100, 100));
    power.join();
    std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_PIN_LIST, 0xC3);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(StatusOf(answer->payload), 0u);
    EXPECT_EQ(Device().Status().operatingModesSet, std::vector<uint8_t>{HCP_MODE_MODE_ONLY_LOW_POWER});
}

// A GSM module whose voice number fails arms the SMS set-up timer from the chain; halt takes it back.
TEST_F(MbbConcurrencyTest, SmsTimerArmedByTheChainIsBalancedAtHalt)
{
    Device().FailMessage(hcp::kServiceDms, HCP_DMS_GET_VOICE_NUMBER, 74);
    std::vector<uint8_t> p = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xC4);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.ReadyState, (ULONG)WwanReadyStateInitialized);
    EXPECT_TRUE(SmsTimerArmed());
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS * 2);
    UnloadDriver();
}

TEST_F(MbbConcurrencyTest, SmsTimerIsArmedOnceAndNotAfterFourTries)
{
    Device().FailMessage(hcp::kServiceDms, HCP_DMS_GET_VOICE_NUMBER, 74);
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xC5);
    LONG armed = Counts(adapter_).ArmedTimers;
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xC6);
    EXPECT_TRUE(SmsTimerArmed());
    EXPECT_EQ(Counts(adapter_).ArmedTimers, armed);   // armed already: not armed twice
    // The tries before the last, each run by the timer: its chain fails again and arms the next.
    for (ULONG tries = 1; tries < MP_SMS_SETUP_MAX_TRIES; tries++) {
        kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
        ASSERT_TRUE(AdvanceUntil([&] { return Counts(adapter_).SmsTryCount == tries && SmsTimerArmed(); }, 100, 50))
            << "try " << tries << " did not arm the next";
    }
    // The last try: its own unsolicited chain fails the voice number again and arms nothing more.
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
    ASSERT_TRUE(AdvanceUntil([&] { return !SmsTimerArmed(); }, 100, 50));
    kernel::AdvanceMsAndSettle(MP_SMS_SETUP_PERIOD_MS);
    EXPECT_FALSE(SmsTimerArmed());
}

// A set that stops the poll while the poll's routine runs: whichever wins, the poll ends with its hold given
// back and nothing left armed.
TEST_F(MbbConcurrencyTest, StoppingThePollRacesItsRoutine)
{
    std::vector<uint8_t> stop = SetSignalRecord(0, 0), start = SetSignalRecord(1, 0);   // one second
    for (int round = 0; round < 20; round++) {
        Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, start, 0x100 + round * 2);
        std::atomic<bool> stopped{false};
        std::thread setter([&] {
            OidCall call(NdisRequestSetInformation, OID_WWAN_SIGNAL_STATE, stop.size(), 0x101 + round * 2);
            std::copy(stop.begin(), stop.end(), call.Buffer());
            EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
            stopped = true;
        });
        kernel::AdvanceMsAndSettle(1000);   // the routine falls due while the set runs
        setter.join();
        ASSERT_TRUE(AdvanceUntil([&] { return stopped.load() && Counts(adapter_).ArmedTimers == 0; }, 500, 20));
        Settle();
    }
    EXPECT_EQ(Counts(adapter_).PollIntervalMs, 0);
}

} // namespace
} // namespace kelo::test
