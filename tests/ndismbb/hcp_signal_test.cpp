// Signal strength: the conversions, SIGNAL_STATE against modules of each kind, the poll and its interval,
// the thresholds the device is asked to report across, and unsolicited indications only when asked for.
#include "kelo/clock.h"
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

TEST(SignalConversion, DbmToCodeAndBack)
{
    // A code covers 2 dB counted up from -113 dBm, and an odd distance rounds up: -112 is 1 dB
    // above and gives (1 + 1) / 2 = 1, while -54 is 59 above and gives 60 / 2 = 30. Readings below
    // -113 stay at 0 and readings above -52 stay at 31, up to 127, the largest value a CHAR holds.
    const struct {
        int dbm;
        UCHAR code;
    } toCode[] = {{-128, 0}, {-114, 0}, {-113, 0}, {-112, 1}, {-111, 1}, {-110, 2}, {-54, 30}, {-53, 30},
                  {-52, 31}, {-20, 31}, {127, 31}};
    for (const auto& row : toCode) {
        EXPECT_EQ(HCP_DbmToRssiCode((CHAR)row.dbm), row.code) << row.dbm << " dBm";
    }
    // Going back, a code gives -113 + 2 * code, so 5 gives -103 and 30 gives -53. Code 31 is the
    // exception with -50, where the formula would give -51. A negative code gives -1 and a code
    // above 31 gives 0, so neither can be taken for a converted reading.
    const struct {
        LONG code;
        int dbm;
    } toDbm[] = {{0, -113}, {5, -103}, {30, -53}, {31, -50}, {-5, -1}, {32, 0}, {16777215, 0}};
    for (const auto& row : toDbm) {
        EXPECT_EQ(HCP_RssiCodeToDbm(row.code), (CHAR)row.dbm) << "code " << row.code;
    }
}

// ---- SIGNAL_STATE query

struct SignalQueryCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    bool registered;                        // the driver learnt the registration before the query
    bool connected;                         // connected (on the module's bearer) before the query
    // The expected code, or HCP_RSSI_UNKNOWN where the driver must not report a reading.
    ULONG rssi;
};

// Named so that the rows below read as words; a leading ! states the opposite.
constexpr bool Registered = true;
constexpr bool Connected = true;
// The readings differ so that the code shows which one was used: the main reading of -90 gives 12,
// the list entry of -125 would give 0, those of -70 give 22 and the one of -60 would give 27.
void CdmaModule(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1, 2};
    c.sim.inserted = false;
    c.signal = HcpSignal{-90, 1, {{-125, 2}, {-70, 0}, {-70, 2}, {-60, 2}}};
}

// The GSM rows differ only in the registration, which decides between a code and unknown, whereas
// the CDMA rows get a code without it. In the connected row the list is still there, but the
// reading has to come from the main value (12), not from the list (22).
const SignalQueryCase kSignalQueries[] = {
    {"GsmRegistered", [](HcpDeviceConfig&) {}, Registered, !Connected, 19},
    {"GsmNotRegisteredIsUnknown", [](HcpDeviceConfig&) {}, !Registered, !Connected, HCP_RSSI_UNKNOWN},
    {"NoServiceIsCodeZero", [](HcpDeviceConfig& c) { c.signal.radioInterface = 0; }, Registered, !Connected, 0},
    {"CdmaTakesTheFirstUsableListEntry", CdmaModule, !Registered, !Connected, 22},
    {"CdmaOneXConnectionOnOneXBearerTakesTheMainReading", [](HcpDeviceConfig& c) {
         CdmaModule(c);
         c.identity.mobileIdNumber = "5550100123";   // ready to connect
         c.network.dataServices = {6, 7, 8};         // with packet service
         c.data.bearer = 1;                          // 1x
     },
     !Registered, Connected, 12},
    {"CdmaWithoutAListTakesTheMainReading", [](HcpDeviceConfig& c) {
         CdmaModule(c);
         c.signal.list.clear();
     },
     !Registered, !Connected, 12},
};

class SignalQuery : public MbbTest, public ::testing::WithParamInterface<SignalQueryCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }

    // Looks through everything the module has received since the log began, so it stays true once
    // the request has been seen.
    bool BearerAsked()
    {
        for (const auto& r : Device().Received()) {
            if (r.frame.service == hcp::kServiceWds && r.frame.messageId == HCP_WDS_GET_DATA_BEARER) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(SignalQuery, ReportsTheCodeOfTheModuleReading)
{
    if (GetParam().registered) {
        LearnRegistration();
    }
    if (GetParam().connected) {
        // What the WWAN service learns before it connects.
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xD2);
        Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xD4);
        Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xD5);
        Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0xD6);
        ContextRequest star777;
        star777.access = "#777";
        std::vector<uint8_t> c = Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(star777), 0xD3);
        ASSERT_EQ(StatusOf(c), (ULONG)NDIS_STATUS_SUCCESS) << "the connection was not made";
        // The connected work asks the module for its bearer; its answer is stored on the worker.
        ASSERT_TRUE(AdvanceUntil([&] { return BearerAsked(); }, 10, 500))
            << "the connected work did not ask for the bearer";
        // BearerAsked turns true when the request reaches the module, which can be before its
        // answer is handled. Without this the signal query could still run with the bearer unknown
        // and pick the list entry.
        Settle();
    }
    std::vector<uint8_t> p = Query(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, 0xD1);
    // The size is asserted first because the lines below read the payload as a whole record.
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SIGNAL_STATE));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.Rssi, GetParam().rssi);
    // A query leaves the error rate unknown even when the signal is known; an unsolicited
    // indication reports 0 instead, as CrossingAThresholdIsIndicatedAndReprogrammed expects.
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.ErrorRate, (ULONG)HCP_RSSI_UNKNOWN);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.RssiInterval, 30u);    // the poll DEVICE_CAPS started
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.RssiThreshold, 5u);
}

INSTANTIATE_TEST_SUITE_P(Modules, SignalQuery, ::testing::ValuesIn(kSignalQueries),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- SIGNAL_STATE set: interval and threshold

struct SignalSetCase {
    const char* name;
    ULONG interval, threshold;            // the request's RssiInterval (s) and RssiThreshold
    // In milliseconds, while the request's interval is in seconds; 0 means no poll.
    LONG pollMs;                          // the adapter's poll interval afterwards
    ULONG reportedThreshold;
    // In dBm, lower edge first.
    std::vector<int8_t> deviceThresholds; // what the module was asked to report across (code 19)
};

// The edges are the current code minus and plus the threshold, turned into dBm. With code 19 and
// threshold 3 they are codes 16 and 22, so -81 and -69. 0xFFFFFFFF asks for the defaults of 30 s
// and 5, which gives codes 14 and 24, so -85 and -65. Where both edges fall outside the codes,
// both are sent as -128.
const SignalSetCase kSignalSets[] = {
    {"Defaults", 0xFFFFFFFF, 0xFFFFFFFF, 30000, 5, {-85, -65}},
    {"TenSecondsThresholdThree", 10, 3, 10000, 3, {-81, -69}},
    {"IntervalZeroStopsThePoll", 0, 2, 0, 2, {-79, -71}},
    // The largest thresholds put both edges outside every code (their sums wrap, never overflow).
    {"LargestThresholdLeavesNoBand", 10, 0x7FFFFFFF, 10000, 0x7FFFFFFF, {-128, -128}},
    {"NegativeThresholdLeavesNoBand", 10, 0x80000000, 10000, 0x80000000, {-128, -128}},
};

class SignalSet : public MbbTest, public ::testing::WithParamInterface<SignalSetCase> {};

std::vector<uint8_t> SignalRecord(ULONG interval, ULONG threshold) { return SetSignalRecord(interval, threshold); }

TEST_P(SignalSet, SetsThePollAndTheThresholds)
{
    const SignalSetCase& c = GetParam();
    // Without a registration the signal is reported as unknown, and there would be no code 19 to
    // place the thresholds around.
    LearnRegistration();
    std::vector<uint8_t> p = Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE,
                                 SignalRecord(c.interval, c.threshold), 0xD2);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_SIGNAL_STATE));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.Rssi, 19u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.RssiThreshold, c.reportedThreshold);
    EXPECT_EQ(Counts(adapter_).PollIntervalMs, c.pollMs);
    auto thresholds = Device().Status().signalThresholds;
    // Asserted before the lookup below, because operator[] on a missing client id would add an
    // empty list and hide that the module was never asked.
    ASSERT_EQ(thresholds.count(MPClientId(adapter_, HCP_SVC_NAS)), 1u);
    EXPECT_EQ(thresholds[MPClientId(adapter_, HCP_SVC_NAS)], c.deviceThresholds);
}

INSTANTIATE_TEST_SUITE_P(Requests, SignalSet, ::testing::ValuesIn(kSignalSets),
                         [](const auto& row) { return std::string(row.param.name); });

class SignalTest : public MbbTest {
protected:
    // Ready, radio on and registered: unsolicited signal reports are indicated.
    void MakeReportable()
    {
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xD3);
        Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xD4);
        LearnRegistration();
        // Puts the thresholds at -85 and -65 around code 19 and the poll at its default interval,
        // the state the tests below start from.
        Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SignalRecord(0xFFFFFFFF, 0xFFFFFFFF), 0xD5);
        // Has to come last, so that what the setup itself indicated is not counted by the tests.
        ndis::ClearIndications(id_);
    }

    // An indication that answers an OID carries its request id; one the driver sends by itself has
    // none.
    std::vector<ndis::Indication> Unsolicited()
    {
        std::vector<ndis::Indication> out;
        for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SIGNAL_STATE)) {
            if (i.requestId == nullptr) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Takes a position from Mark(), so requests sent during the setup are left out.
    std::vector<sim::hcp::Frame> RequestsSince(size_t from, uint16_t messageId)
    {
        std::vector<sim::hcp::Frame> out;
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == hcp::kServiceNas && received[i].frame.messageId == messageId) {
                out.push_back(received[i].frame);
            }
        }
        return out;
    }

    // Hands the driver a raw event report as if the module had sent it, leaving the simulated
    // module's own signal unchanged. The frame has 13 bytes before the TLVs, and its length byte
    // leaves out the first byte: 5 bytes of TLVs make 18 bytes and a length of 17. Both lengths
    // are written as a single byte, so tlvs can hold at most 243 bytes. A readStatus other than
    // success completes the read with that status.
    void DeliverNasReport(std::vector<uint8_t> tlvs, NTSTATUS readStatus = STATUS_SUCCESS)
    {
        std::vector<uint8_t> frame = {0x01, 0, 0, 0x80, HCP_SVC_NAS, MPClientId(adapter_, HCP_SVC_NAS),
                                      HCP_SVC_KIND_INDICATION, 0, 0, HCP_NAS_EVENT_REPORT_IND, 0,
                                      (uint8_t)tlvs.size(), 0};
        for (uint8_t b : tlvs) {
            frame.push_back(b);
        }
        frame[1] = (uint8_t)(frame.size() - 1);
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(fake_transport::DeliverResponse(transport_, frame, nullptr, &readStatus));
        Settle();
    }
};

TEST_F(SignalTest, CrossingAThresholdIsIndicatedAndReprogrammed)
{
    MakeReportable();
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal.dbm = -95; }), 1u);   // code 9, below -85
    ASSERT_TRUE(Eventually([&] { return !Unsolicited().empty(); }));
    // Lets any second indication arrive before the count is checked, and lets the new thresholds
    // reach the module.
    Settle();
    auto shown = Unsolicited();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(shown[0].payload).SignalState.Rssi, 9u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(shown[0].payload).SignalState.ErrorRate, 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(shown[0].payload).SignalState.RssiInterval, 30u);
    // The band moves with the reported code: 9 - 5 = 4 gives -105 and 9 + 5 = 14 gives -85. The
    // -90 set next lies inside it, though it was outside the old band of -85 to -65.
    EXPECT_EQ(Device().Status().signalThresholds[MPClientId(adapter_, HCP_SVC_NAS)], (std::vector<int8_t>{-105, -85}));
    // A change within the new thresholds is not reported by the module.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.signal.dbm = -90; }), 0u);
}

TEST_F(SignalTest, ReportWhileAnOidWaitsIsNotIndicated)
{
    MakeReportable();
    size_t from = Mark();
    // An OID in flight: the module does not answer the PIN-list request it sends.
    Device().IgnoreMessage(hcp::kServiceDms, HCP_DMS_UIM_GET_PIN_STATUS, 1);
    OidCall waiting(NdisRequestQueryInformation, OID_WWAN_PIN_LIST, 0, 0xD6);
    ASSERT_EQ(Send(waiting), NDIS_STATUS_INDICATION_REQUIRED);
    Settle();
    // Shows that the OID is really waiting; otherwise the report would arrive at an idle adapter
    // and the test would prove nothing.
    ASSERT_EQ(Counts(adapter_).SlotsInUse, 1) << "the PIN-list request holds no slot";
    DeliverNasReport({0x10, 2, 0, (uint8_t)-95, 5});
    // Waits for the request the report leads to, so that the missing indication below cannot come
    // from a report not yet handled.
    ASSERT_TRUE(Eventually([&] {
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == hcp::kServiceNas && received[i].frame.messageId == 0x20) {
                return true;
            }
        }
        return false;
    }));
    Settle();
    // Checked again because the OID has to be waiting for the whole time the report is handled.
    ASSERT_EQ(Counts(adapter_).SlotsInUse, 1) << "the PIN-list request ended before the report was handled";
    EXPECT_TRUE(Unsolicited().empty());
    auto received = Device().Received();
    for (size_t i = from; i < received.size(); i++) {
        EXPECT_FALSE(received[i].frame.service == hcp::kServiceNas && received[i].frame.messageId == 0x02)
            << "thresholds reprogrammed";
    }
}

// With the radio off the module's readings mean nothing: no report is indicated and a query reports unknown.
TEST_F(SignalTest, RadioOffIndicatesNoReportAndQueriesUnknown)
{
    MakeReportable();
    std::vector<uint8_t> off = Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(WwanRadioOff), 0xD7);
    ASSERT_EQ(StatusOf(off), 0u) << "the radio did not go off";
    ndis::ClearIndications(id_);
    size_t from = Mark();
    DeliverNasReport({0x10, 2, 0, (uint8_t)-95, 5});
    // The driver still asks the module for the signal with the radio off; what it must not do is
    // indicate the answer.
    ASSERT_TRUE(Eventually([&] { return !RequestsSince(from, HCP_NAS_GET_SIGNAL_STRENGTH).empty(); }))
        << "the report did not lead to a signal request";
    Settle();
    EXPECT_TRUE(Unsolicited().empty());
    std::vector<uint8_t> p = Query(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, 0xD8);
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(p).SignalState.Rssi, (ULONG)HCP_RSSI_UNKNOWN);
}

// A control read the transport completes with a warning carries no message: the report in it is dropped.
TEST_F(SignalTest, ReadCompletedWithAWarningIsDropped)
{
    MakeReportable();
    // The same report is delivered in each row, and the success row shows that it does lead to a
    // signal request. The two others have warning severity (0x8 in the top digit), which
    // NT_SUCCESS counts as not successful.
    const struct {
        NTSTATUS status;
        bool handled;
    } rows[] = {{STATUS_SUCCESS, true}, {STATUS_BUFFER_OVERFLOW, false}, {(NTSTATUS)0x80000011L, false}};
    for (const auto& row : rows) {
        // Taken anew for each row, or the request caused by the first row would count for the next
        // ones.
        size_t from = Mark();
        DeliverNasReport({0x10, 2, 0, (uint8_t)-95, 5}, row.status);
        Settle();
        EXPECT_EQ(!RequestsSince(from, HCP_NAS_GET_SIGNAL_STRENGTH).empty(), row.handled)
            << "read status 0x" << std::hex << (unsigned)row.status;
    }
}

TEST_F(SignalTest, PollIndicatesAtItsInterval)
{
    MakeReportable();
    clock::Ticks start = clock::Now();
    ASSERT_TRUE(AdvanceUntil([&] { return !Unsolicited().empty(); }, 500, 200));
    int64_t ms = (clock::Now() - start) / clock::kTicksPerMs;
    // The clock moves in steps of 500 ms, so the poll is seen up to a step late; a second either
    // way allows for that.
    EXPECT_GE(ms, HCP_SIGNAL_POLL_MS - 1000);
    EXPECT_LE(ms, HCP_SIGNAL_POLL_MS + 1000);
    EXPECT_EQ(RecordAt<NDIS_WWAN_SIGNAL_STATE>(Unsolicited()[0].payload).SignalState.Rssi, 19u);
}

TEST_F(SignalTest, StoppedPollIndicatesNothing)
{
    MakeReportable();
    Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SignalRecord(0, 5), 0xD6);
    // Drops a poll that may have been indicated before the interval became 0.
    ndis::ClearIndications(id_);
    kernel::AdvanceMsAndSettle(HCP_SIGNAL_POLL_MS * 3);
    EXPECT_TRUE(Unsolicited().empty());
    // The timer itself must be gone, not just its indications.
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 0);
}

TEST_F(SignalTest, RegistrationRejectCauseIsStored)
{
    // The cause is the 16-bit little-endian number after the first value byte of TLV 0x12, so
    // 0x0B, 0x00 is stored as 11. The rows depend on their order: the short second one expects the
    // 11 left by the first, not 15 from its lone 0x0F.
    const struct {
        std::vector<uint8_t> tlvs;
        LONG stored;
    } rows[] = {
        {{0x12, 3, 0, 1, 0x0B, 0x00}, 11},
        {{0x12, 2, 0, 1, 0x0F}, 11},                       // too short for its cause: nothing stored
        {{0x13, 1, 0, 7, 0x12, 3, 0, 2, 0x0D, 0x00}, 13},  // an unknown TLV first is walked past
    };
    for (const auto& row : rows) {
        DeliverNasReport(row.tlvs);
        EXPECT_EQ(ReadAcquire(&adapter_->Hcp.NetworkError), row.stored);
    }
}

TEST_F(SignalTest, ShortSetRecordIsRefusedWithTheLengthItNeeds)
{
    // One byte short of the record, the largest size that still has to be refused. The refusal is
    // the return value of the call itself, not a later indication.
    OidCall call(NdisRequestSetInformation, OID_WWAN_SIGNAL_STATE, sizeof(NDIS_WWAN_SET_SIGNAL_INDICATION) - 1, 0xD7);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.request.DATA.SET_INFORMATION.BytesNeeded, (UINT)sizeof(NDIS_WWAN_SET_SIGNAL_INDICATION));
}

TEST_F(SignalTest, HaltWithThePollRunningGivesItsHoldBack)
{
    // The poll already runs here without any SIGNAL_STATE set, and its timer is the one armed
    // below.
    ASSERT_GT(ReadNoFence(&adapter_->PollIntervalMs), 0);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, 1);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    // Passes two poll intervals after the halt, so that a timer left armed would fire on the
    // halted adapter before the driver is unloaded.
    kernel::AdvanceMsAndSettle(HCP_SIGNAL_POLL_MS * 2);
    UnloadDriver();
}

// ---- A module that leaves everything unanswered while the signal is polled every second

class SilentModuleTest : public MbbTest {};

// The outgoing queue stays bounded, one poll waits at most, and the frames of OIDs already ended never go out.
TEST_F(SilentModuleTest, QueueStaysBoundedAndEndedRequestsStayUnsent)
{
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0x70);
    // Polls every second, so that unanswered requests pile up as fast as the interval allows.
    std::vector<uint8_t> set = Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SetSignalRecord(1, 0), 0x71);
    ASSERT_EQ(StatusOf(set), 0u);
    // Comes after the two requests above, which need their answers.
    Device().HoldResponses();
    // Pointers keep each call at a fixed address while the vector grows, since earlier calls are
    // still waiting when later ones are added.
    std::vector<std::unique_ptr<OidCall>> calls;
    for (uintptr_t id = 0x80; id < 0x8C; id++) {   // more than three go out in the 30 s before they end
        calls.push_back(std::make_unique<OidCall>(NdisRequestQueryInformation, OID_WWAN_READY_INFO,
                                                  sizeof(NDIS_WWAN_READY_INFO), id));
        ASSERT_EQ(Send(*calls.back()), NDIS_STATUS_INDICATION_REQUIRED);
    }
    // The first maximum covers the whole run, when queries and polls share the queue; the second
    // covers only the time after the last query ended, when just polls are left.
    LONG mostQueued = 0, mostQueuedOnceEnded = 0;
    size_t askedAfterTheLimit = 0;
    size_t endedAt = 0;
    for (int second = 0; second < 300; second++) {
        kernel::AdvanceMsAndSettle(1000);
        mostQueued = std::max(mostQueued, Counts(adapter_).QueuedCount);
        // Tested before endedAt is set below, so the second in which the last query ended is not
        // counted in the stricter maximum. An endedAt of 0 means not yet ended, which works
        // because the module has received requests by then and Mark() is past 0.
        if (endedAt != 0) {
            mostQueuedOnceEnded = std::max(mostQueuedOnceEnded, Counts(adapter_).QueuedCount);
        } else if (IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).size() >= calls.size()) {
            endedAt = Mark();
        }
    }
    ASSERT_NE(endedAt, 0u) << "the READY_INFO queries were not all answered at their limit";
    askedAfterTheLimit = DmsRequestsSince(endedAt).size();
    EXPECT_LE(mostQueued, MP_HCP_QUEUE_MAX) << "the outgoing queue grew without bound";
    EXPECT_LE(mostQueuedOnceEnded, 1) << "more than one poll waited in the queue";
    EXPECT_EQ(askedAfterTheLimit, 0u) << "frames of OIDs already ended went to the module";
    Device().ReleaseHeld();
}

} // namespace
} // namespace kelo::test
