// Radio state: the query against modules in each operating mode, radio on and off by request and by the
// hardware switch with their indications, the bounded waits on the device's answers, and low power at
// system sleep.
#include <atomic>
#include <thread>

#include "kelo/clock.h"
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// One row drives one run of the query test: configure shapes the simulated module, status,
// hardware and software are what the indicated payload must hold, and radioState is what
// HCP_RadioState must return afterwards.
struct RadioQueryCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    NDIS_STATUS status;
    ULONG hardware, software;
    LONG radioState;
};

// The adapter keeps one state out of two: it is on only if hardware and software are both on.
// LowPower gives on/off and SwitchOff gives off/on, and both end as MP_RADIO_OFF. Operating mode 3
// yields an error with both fields 0, and the adapter's state stays unknown instead of turning
// off.
const RadioQueryCase kRadioQueryCases[] = {
    {"Online", [](HcpDeviceConfig&) {}, NDIS_STATUS_SUCCESS, WwanRadioOn, WwanRadioOn, MP_RADIO_ON},
    {"LowPower", [](HcpDeviceConfig& c) { c.radio.operatingMode = 1; }, NDIS_STATUS_SUCCESS, WwanRadioOn, WwanRadioOff,
     MP_RADIO_OFF},
    {"SwitchOff", [](HcpDeviceConfig& c) { c.radio.switchOff = true; }, NDIS_STATUS_SUCCESS, WwanRadioOff, WwanRadioOn,
     MP_RADIO_OFF},
    {"OfflineIsNotInitialized", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, WWAN_STATUS_NOT_INITIALIZED, 0,
     0, MP_RADIO_UNKNOWN},
};

class RadioQuery : public MbbTest, public ::testing::WithParamInterface<RadioQueryCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(RadioQuery, ReportsHardwareAndSoftwareState)
{
    const RadioQueryCase& c = GetParam();
    std::vector<uint8_t> p = Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xB1);
    // A failed query must still carry a full-sized record, so the size is asserted in the Offline
    // row too, before the record's fields are read.
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_RADIO_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.HwRadioState, c.hardware);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.SwRadioState, c.software);
    EXPECT_EQ(HCP_RadioState(adapter_), c.radioState);
}

// The row names become part of the test names, so they must be unique and purely alphanumeric, as
// googletest requires.
INSTANTIATE_TEST_SUITE_P(Modules, RadioQuery, ::testing::ValuesIn(kRadioQueryCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Each row covers the whole path of a set: the action asked for, the mode byte that goes to the
// module, the states indicated back, and the mode the module really ends in.
struct RadioSetCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    uint16_t failWith;        // Set Operating Mode fails with this error (0: the module decides)
    uint32_t action;
    // Compared with the value of TLV 0x01 in the request. It is expected in the failing row too,
    // because the request goes out before the module refuses it.
    uint8_t modeSent;
    NDIS_STATUS status;
    ULONG hardware, software;
    LONG radioState;
    uint8_t moduleMode;       // the module's operating mode afterwards
};

// Radio off is sent as mode 6 and radio on as mode 0. In DeviceFailure the module refuses, so the
// answer holds zeros, while the adapter stays at MP_RADIO_ON and the module at mode 0: a failed
// set changes neither.
const RadioSetCase kRadioSetCases[] = {
    {"Off", [](HcpDeviceConfig&) {}, 0, WwanRadioOff, 6, NDIS_STATUS_SUCCESS, WwanRadioOn, WwanRadioOff, MP_RADIO_OFF,
     6},
    {"On", [](HcpDeviceConfig& c) { c.radio.operatingMode = 6; }, 0, WwanRadioOn, 0, NDIS_STATUS_SUCCESS, WwanRadioOn,
     WwanRadioOn, MP_RADIO_ON, 0},
    {"OnAgainstTheSwitch",
     [](HcpDeviceConfig& c) {
         // Starting in mode 6 under the switch, the request for mode 0 is still sent and the set
         // still succeeds, but the module stays at 6 and both states are reported off.
         c.radio.operatingMode = 6;
         c.radio.switchOff = true;
     },
     0, WwanRadioOn, 0, NDIS_STATUS_SUCCESS, WwanRadioOff, WwanRadioOff, MP_RADIO_OFF, 6},
    {"DeviceFailure", [](HcpDeviceConfig&) {}, 3, WwanRadioOff, 6, WWAN_STATUS_FAILURE, 0, 0, MP_RADIO_ON, 0},
};

class RadioSet : public MbbTest, public ::testing::WithParamInterface<RadioSetCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(RadioSet, SetsTheModeAndReportsTheStates)
{
    const RadioSetCase& c = GetParam();
    // The adapter learns its radio state here. DeviceFailure depends on that: it expects
    // MP_RADIO_ON to survive the refused set.
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xB2);
    if (c.failWith != 0) {
        Device().FailMessage(hcp::kServiceDms, HCP_DMS_SET_OPERATING_MODE, c.failWith, 1);
    }
    // Marked after the query, so the search below sees only the requests that the set caused.
    size_t from = Mark();
    std::vector<uint8_t> p = Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(c.action), 0xB3);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_RADIO_STATE));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.HwRadioState, c.hardware);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.SwRadioState, c.software);
    EXPECT_EQ(HCP_RadioState(adapter_), c.radioState);
    bool found = false;
    // Every Set Operating Mode request since the mark must carry the expected byte. The found flag
    // is needed because a loop that matches nothing would otherwise pass unnoticed.
    for (const auto& f : DmsRequestsSince(from)) {
        if (f.messageId == HCP_DMS_SET_OPERATING_MODE) {
            ASSERT_NE(f.Find(0x01), nullptr);
            EXPECT_EQ(f.Find(0x01)->value, std::vector<uint8_t>{c.modeSent});
            found = true;
        }
    }
    EXPECT_TRUE(found);
    HcpDeviceConfig now;
    // Used as a read: the callback copies the configuration out and changes nothing. The check is
    // thus made on the module's own mode and not on what the driver believes.
    Device().UpdateConfig([&](HcpDeviceConfig& config) { now = config; });
    EXPECT_EQ(now.radio.operatingMode, c.moduleMode);
}

INSTANTIATE_TEST_SUITE_P(Actions, RadioSet, ::testing::ValuesIn(kRadioSetCases),
                         [](const auto& row) { return std::string(row.param.name); });

class RadioTest : public MbbTest {};

TEST_F(RadioTest, SetAnswerHoldsTheWorkerForThreeSecondsThenEnds)
{
    // The answer to this query stays in the indication list, which is why the wait below also
    // compares the request id with 0xB5.
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xB4);
    OidCall call(NdisRequestSetInformation, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_SET_RADIO_STATE), 0xB5);
    auto record = SetRadioRecord(WwanRadioOff);
    std::copy(record.begin(), record.end(), call.Buffer());
    // Taken before the send, so the measured time spans the whole set, from the request to its
    // indication.
    clock::Ticks start = clock::Now();
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    // Virtual time moves in steps of 100 ms, at most 100 of them, so the search gives up after 10
    // seconds.
    ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).empty() &&
                                          IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).back().requestId == (PVOID)0xB5; },
                             100, 100));
    int64_t waitedMs = (clock::Now() - start) / clock::kTicksPerMs;
    // The lower bound is exact, since an earlier answer would mean that the wait was cut short.
    // The 500 ms above it leave room for the 100 ms steps in which the clock moves.
    EXPECT_GE(waitedMs, HCP_SET_MODE_WAIT_MS);
    EXPECT_LT(waitedMs, HCP_SET_MODE_WAIT_MS + 500);
}

// The set waits for the module to settle into its new mode on its own slot: meanwhile an OID the module
// answers at once is answered, with the clock standing still, and the set is answered once the settle is over.
TEST_F(RadioTest, OtherOidsAreAnsweredWhileTheRadioSettles)
{
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xBA);
    const size_t mark = Mark();
    OidCall set(NdisRequestSetInformation, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_SET_RADIO_STATE), 0xBB);
    auto record = SetRadioRecord(WwanRadioOff);
    std::copy(record.begin(), record.end(), set.Buffer());
    const clock::Ticks start = clock::Now();
    ASSERT_EQ(Send(set), NDIS_STATUS_INDICATION_REQUIRED);
    // The request must have left before Settle is called, or the test could go on before the set
    // has reached its waiting phase.
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(mark), HCP_DMS_SET_OPERATING_MODE); }))
        << "the radio set was not sent";
    Settle();   // its answer has been handled
    // Counts the answers to this set alone, by adding the comparison's result. It must give 0
    // while the module settles and exactly 1 afterwards, so a second answer is caught as well as a
    // missing one.
    auto setAnswers = [&] {
        size_t n = 0;
        for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE)) {
            n += i.requestId == (PVOID)0xBB;
        }
        return n;
    };
    OidCall link(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0xBC);
    // This OID ends by completing the request, whereas the radio set ends by an indication, so
    // Completion is used to collect its result.
    ASSERT_EQ(Send(link), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(link), NDIS_STATUS_SUCCESS) << "an OID the module answers at once waited for the radio to settle";
    // No virtual time may have passed: had the link query been queued behind the settle wait, it
    // could not have completed without the clock moving.
    EXPECT_EQ(clock::Now(), start);
    EXPECT_EQ(setAnswers(), 0u) << "the radio set did not wait for the module to settle";
    ASSERT_TRUE(AdvanceUntil([&] { return setAnswers() != 0; }, 100, 100)) << "the radio set was never answered";
    const int64_t waitedMs = (clock::Now() - start) / clock::kTicksPerMs;
    EXPECT_GE(waitedMs, HCP_SET_MODE_WAIT_MS);
    EXPECT_LT(waitedMs, HCP_SET_MODE_WAIT_MS + 500);
    EXPECT_EQ(setAnswers(), 1u);
    EXPECT_EQ(StatusOf(AnswerOf(NDIS_STATUS_WWAN_RADIO_STATE, 0xBB)->payload), (ULONG)NDIS_STATUS_SUCCESS);
}

// Against the switch the module refuses the set as hardware-restricted: the set asks for the operating mode on
// its slot once the module has settled, not before.
TEST_F(RadioTest, RestrictedSetAsksTheModeOnlyOnceTheModuleHasSettled)
{
    // The module is in mode 6 with the switch off before the first query, so the later request for
    // radio on meets the restriction.
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.radio.operatingMode = 6;
        c.radio.switchOff = true;
    });
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xBD);
    // Taken after the query, so that an operating-mode request made on the query's behalf cannot
    // count as the one made by the set.
    const size_t mark = Mark();
    OidCall set(NdisRequestSetInformation, OID_WWAN_RADIO_STATE, sizeof(NDIS_WWAN_SET_RADIO_STATE), 0xBE);
    auto record = SetRadioRecord(WwanRadioOn);
    std::copy(record.begin(), record.end(), set.Buffer());
    ASSERT_EQ(Send(set), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(mark), HCP_DMS_SET_OPERATING_MODE); }))
        << "the radio set was not sent";
    Settle();
    // Stops 100 ms short of the wait, where no mode request may exist yet. The 200 ms added below
    // end 100 ms past it, so the request must fall within that window.
    kernel::AdvanceMsAndSettle(HCP_SET_MODE_WAIT_MS - 100);
    EXPECT_FALSE(Sent(DmsRequestsSince(mark), HCP_DMS_GET_OPERATING_MODE)) << "the mode was asked before the settle";
    kernel::AdvanceMsAndSettle(200);
    EXPECT_TRUE(Sent(DmsRequestsSince(mark), HCP_DMS_GET_OPERATING_MODE)) << "the mode was not asked after the settle";
    std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_RADIO_STATE, 0xBE);
    ASSERT_TRUE(answer.has_value());
    // The refused set is answered from the mode the module reported after the settle, which shows
    // the switch as hardware off.
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(answer->payload).RadioState.HwRadioState, (ULONG)WwanRadioOff);
}

// A refused set must not leave the requested state behind: the second query has to show what the
// module is really doing.
TEST_F(RadioTest, RefusedRadioOffLeavesTheSoftwareRadioOn)
{
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xB8);
    // Armed after the first query, for one Set Operating Mode request.
    Device().FailMessage(hcp::kServiceDms, HCP_DMS_SET_OPERATING_MODE, 3, 1);
    std::vector<uint8_t> set = Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(WwanRadioOff), 0xB9);
    EXPECT_EQ(StatusOf(set), (ULONG)WWAN_STATUS_FAILURE);
    std::vector<uint8_t> p = Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xBA);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_RADIO_STATE));
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.SwRadioState, (ULONG)WwanRadioOn)
        << "the module stayed online";
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(p).RadioState.HwRadioState, (ULONG)WwanRadioOn);
}

TEST_F(RadioTest, HardwareSwitchIsIndicatedBothWays)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xB6);    // subscribes to the reports
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xB7);  // the radio state is known
    // The switch moves only the hardware state; the software state stays on in both steps. The
    // order matters, because the second step undoes the first and needs the radio to be off
    // already.
    const struct {
        bool switchOff;
        ULONG hardware;
        LONG radioState;
    } steps[] = {{true, WwanRadioOff, MP_RADIO_OFF}, {false, WwanRadioOn, MP_RADIO_ON}};
    for (const auto& step : steps) {
        // Cleared in each round, or the indication of the previous step would satisfy the wait
        // below at once.
        ndis::ClearIndications(id_);
        EXPECT_GT(Device().UpdateConfig([&](HcpDeviceConfig& c) { c.radio.switchOff = step.switchOff; }), 0u);
        ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).empty(); }));
        Settle();
        auto shown = IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).back();
        // A null request id marks an indication that the driver sent on its own, not as the answer
        // to an OID.
        EXPECT_EQ(shown.requestId, nullptr);
        ASSERT_EQ(shown.payload.size(), sizeof(NDIS_WWAN_RADIO_STATE));
        EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(shown.payload).RadioState.HwRadioState, step.hardware);
        EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(shown.payload).RadioState.SwRadioState, (ULONG)WwanRadioOn);
        EXPECT_EQ(HCP_RadioState(adapter_), step.radioState);
    }
}

// A module that stays online under the switch: restricted all the same, so the radio is off.
TEST_F(RadioTest, OnlineUnderTheSwitchIsARadioOff)
{
    // Set before the switch is thrown, so the operating mode alone no longer shows the restriction
    // and the driver has to take it from the switch state.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.switchLeavesModeOnline = true; });
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xBB);    // subscribes to the reports
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xBC);  // the radio state is known
    ndis::ClearIndications(id_);
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.switchOff = true; }), 0u);
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).empty(); }))
        << "the switch was not indicated";
    Settle();
    auto shown = IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).back();
    ASSERT_EQ(shown.payload.size(), sizeof(NDIS_WWAN_RADIO_STATE));
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(shown.payload).RadioState.HwRadioState, (ULONG)WwanRadioOff);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(shown.payload).RadioState.SwRadioState, (ULONG)WwanRadioOn);
    EXPECT_EQ(HCP_RadioState(adapter_), MP_RADIO_OFF);
    // The signal query tells the same: no reading with the radio off.
    std::vector<uint8_t> signal = Query(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, 0xBD);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(signal).SignalState.Rssi, (ULONG)HCP_RSSI_UNKNOWN);
}

// No radio query comes first, so the adapter has no known state to compare with. The mode is
// requested directly, and its answer must be taken in silently.
TEST_F(RadioTest, RefreshIsNotIndicatedBeforeTheRadioStateIsKnown)
{
    ndis::ClearIndications(id_);
    size_t from = Mark();
    ASSERT_NE(HCP_SendRequest(adapter_, NULL, HCP_SVC_DMS, HCP_DMS_GET_OPERATING_MODE, NULL, 1), 0u);
    // Without this wait the list would be empty simply because nothing had happened yet.
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(from), HCP_DMS_GET_OPERATING_MODE); }));
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_RADIO_STATE).empty());
}

// ---- low power at system sleep

class LowPowerTest : public MbbTest {
protected:
    // Runs the sleep-time request on its own thread, moving virtual time until it returns; its virtual length.
    int64_t SleepRequestMs()
    {
        // Written by the request's thread and read by the polling callback on the test's thread,
        // hence atomic.
        std::atomic<bool> done{false};
        clock::Ticks start = clock::Now();
        // Settle sees a test thread: time moves only once the request waits on its answer.
        kernel::TestThread power([&] {
            HCP_DmsSetLowPowerMode(adapter_);
            done = true;
        });
        EXPECT_TRUE(kernel::Settle());
        // EXPECT and not ASSERT, because googletest's fatal checks need a function that returns
        // void. The limit is 100 steps of 100 ms, or 10 seconds.
        EXPECT_TRUE(AdvanceUntil([&] { return done.load(); }, 100, 100));
        // Joined before returning, since the thread's callback refers to the local done flag.
        power.Join();
        return (clock::Now() - start) / clock::kTicksPerMs;
    }

    // Returns the raw bytes, so the caller can check the exact layout. The argument is a value
    // from Mark, used here as an index into everything the device has received.
    std::vector<std::vector<uint8_t>> SetModeFrames(size_t from)
    {
        std::vector<std::vector<uint8_t>> frames;
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == hcp::kServiceDms && received[i].frame.messageId == 0x2E) {
                frames.push_back(received[i].bytes);
            }
        }
        return frames;
    }
};

TEST_F(LowPowerTest, SendsOneModeOnlyLowPowerFrameAndReturnsOnItsAnswer)
{
    size_t from = Mark();
    // An answered request has to return on its answer and not sit out the full wait.
    EXPECT_LT(SleepRequestMs(), HCP_LOW_POWER_WAIT_MS);
    auto frames = SetModeFrames(from);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 17u);
    // With 17 bytes, index 16 is the last one: 13 bytes of headers, 3 of TLV type and length, then
    // the single mode byte.
    EXPECT_EQ(frames[0][16], HCP_MODE_MODE_ONLY_LOW_POWER);
    // The device's own list confirms that this was the only mode set during the test.
    EXPECT_EQ(Device().Status().operatingModesSet, std::vector<uint8_t>{HCP_MODE_MODE_ONLY_LOW_POWER});
}

TEST_F(LowPowerTest, UnansweredRequestEndsAfterFourSeconds)
{
    // Only one request is ignored, so the call can end by its time limit alone. SleepRequestMs
    // moves the clock until that happens.
    Device().IgnoreMessage(hcp::kServiceDms, HCP_DMS_SET_OPERATING_MODE, 1);
    int64_t ms = SleepRequestMs();
    EXPECT_GE(ms, HCP_LOW_POWER_WAIT_MS);
    EXPECT_LT(ms, HCP_LOW_POWER_WAIT_MS + 500);
}

} // namespace
} // namespace kelo::test
