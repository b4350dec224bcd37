// The ready-state machine against modules in every state it tells apart: READY_INFO by query, then the
// same states reached by the module's own Event Reports, and the bounds of the record it indicates.
#include <set>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// A telephone number after the ready info, one of TNListHeader.ElementCount.
struct TelephoneNumber {
    // A fixed-size entry, so one number adds the same amount whatever its length: the payload
    // grows from 96 to 128 bytes, 32 for each entry.
    WCHAR Number[WWAN_TN_LEN];
};

// Reads the entry directly behind the fixed record, so the payload must hold at least one number.
// Callers check the payload size or compare it with the expected size first.
std::string FirstNumber(const std::vector<uint8_t>& p)
{
    return TextOf(ElementAfter<TelephoneNumber, NDIS_WWAN_READY_INFO>(p).Number);
}

// The state is checked in two places for each row: in the indicated payload and in the adapter,
// which keeps its own set of values.
struct ReadyCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    ULONG wwanReadyState;       // payload's ready state
    LONG readyState;            // the adapter's device ready state afterwards
    const char* subscriber;     // payload's subscriber id
    ULONG payloadSize;          // 96, or 128 with the telephone number
};

// Turns the default module into a CDMA one. It serves both as a complete row and as the base that
// other rows then change, so it has to be called before their own settings.
void Cdma(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    // With this setting CdmaActivated still ends as ready, so a missing SIM does not decide the
    // state of a CDMA module as it does in the NoSim row.
    c.sim.inserted = false;
    c.identity.imei.clear();
    c.identity.meid = "A0000012345678";
    // The CDMA rows expect this number as the subscriber id, in the place where a GSM module shows
    // its IMSI.
    c.identity.mobileIdNumber = "5550100123";
}

// The payload has 128 bytes when it carries a telephone number. That usually goes with a ready
// module, but CdmaWithoutMobileIdIsOff shows that it need not: the state is off, the subscriber is
// empty, and the number is still there.
const ReadyCase kReadyCases[] = {
    {"GsmReady", [](HcpDeviceConfig&) {}, WwanReadyStateInitialized, MP_READY_READY, "310150123456789", 128},
    {"Offline", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, WwanReadyStateOff, MP_READY_OFF, "", 96},
    {"NoSim", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, WwanReadyStateSimNotInserted, MP_READY_NO_SIM, "",
     96},
    {"SimUnavailable", [](HcpDeviceConfig& c) { c.sim.unavailable = true; }, WwanReadyStateSimNotInserted,
     MP_READY_NO_SIM, "", 96},
    {"LockedByPin1", [](HcpDeviceConfig& c) { c.sim.pin1.enabled = true; },
     WwanReadyStateDeviceLocked, MP_READY_LOCKED, "", 96},
    {"Pin1BlockedNeedsPuk",
     [](HcpDeviceConfig& c) {
         // No verify tries are left, but the PIN can still be unblocked, so the device counts as
         // locked and not as bad.
         c.sim.pin1.enabled = true;
         c.sim.pin1.verifyRetries = 0;
     },
     WwanReadyStateDeviceLocked, MP_READY_LOCKED, "", 96},
    {"BadSimWhenPin1BlockedForGood",
     [](HcpDeviceConfig& c) {
         // With the unblock tries used up as well, nothing can open the SIM any more. That second
         // zero is what turns locked into bad.
         c.sim.pin1.enabled = true;
         c.sim.pin1.verifyRetries = 0;
         c.sim.pin1.unblockRetries = 0;
     },
     WwanReadyStateBadSim, MP_READY_BAD_SIM, "", 96},
    {"CdmaNotActivated",
     [](HcpDeviceConfig& c) {
         // Without an activation state of its own, Cdma gives the activated row; setting 0
         // afterwards is all that separates the two.
         Cdma(c);
         c.activationState = 0;
     },
     WwanReadyStateNotActivated, MP_READY_NOT_ACTIVATED, "", 96},
    {"CdmaActivated", Cdma, WwanReadyStateInitialized, MP_READY_READY, "5550100123", 128},
    {"CdmaWithoutMobileIdIsOff",
     [](HcpDeviceConfig& c) {
         Cdma(c);
         c.identity.mobileIdNumber.clear();
     },
     WwanReadyStateOff, MP_READY_OFF, "", 128},
    {"DoCoMoWithoutImsiUsesThePlaceholder",
     [](HcpDeviceConfig& c) {
         // The IMSI is missing here just as in GsmWithoutImsiIsOff, which ends as off. The
         // firmware revision makes the difference: with it the module is ready under a placeholder
         // subscriber.
         c.identity.uhvnRevision = "000D0000";
         c.identity.imsi.clear();
     },
     WwanReadyStateInitialized, MP_READY_READY, "440100123456789", 128},
    {"GsmWithoutImsiIsOff", [](HcpDeviceConfig& c) { c.identity.imsi.clear(); }, WwanReadyStateOff, MP_READY_OFF, "",
     96},
};

class ReadyInfoQuery : public MbbTest, public ::testing::WithParamInterface<ReadyCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(ReadyInfoQuery, ReportsTheModuleStateAndSetsTheReadyState)
{
    const ReadyCase& c = GetParam();
    // Marked before the query, because the subscription checked at the end is sent while the query
    // is being worked on.
    size_t from = Mark();
    std::vector<uint8_t> p = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x51);
    ASSERT_EQ(p.size(), c.payloadSize);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.ReadyState, c.wwanReadyState);
    EXPECT_EQ(HCP_ReadyState(adapter_), c.readyState);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.SubscriberId), c.subscriber);
    // The count in the header must agree with the size: 128 bytes mean one entry and 96 mean none.
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.TNListHeader.ElementCount, c.payloadSize == 128 ? 1u : 0u);
    // Every settled outcome subscribes to the device's reports, so later changes are announced.
    EXPECT_TRUE(Sent(DmsRequestsSince(from), HCP_DMS_SET_EVENT_REPORT));
}

INSTANTIATE_TEST_SUITE_P(Modules, ReadyInfoQuery, ::testing::ValuesIn(kReadyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Uses the fixture's default module, which the GsmReady row shows to be ready with a SIM.
class ReadyInfoTest : public MbbTest {};

TEST_F(ReadyInfoTest, ReadyRecordCarriesIccidNumberAndSubscriber)
{
    std::vector<uint8_t> p = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x52);
    // Makes sure that the telephone number is there before FirstNumber reads past the fixed
    // record.
    ASSERT_EQ(p.size(), 128u);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.SimIccId), "89014103211118510720");
    EXPECT_EQ(FirstNumber(p), "+15550100");
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.TNListHeader.ElementType, 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.CdmaShortMsgSize, 0u);
}

TEST_F(ReadyInfoTest, MobileBroadbandOffReportsOffWithoutAskingFurther)
{
    // The service key's setting is read when an adapter starts: a second adapter starts with it on.
    kernel::RegSetDword(kernel::ServiceKeyPath(u"kelondis"), u"HVDriverMBOff", 1);
    // Both adapter_ and id_ are overwritten, so everything below is checked on the second adapter,
    // the one that started with the setting.
    adapter_ = BringUp(&id_, 2);
    ASSERT_NE(adapter_, nullptr);
    Settle();
    // Done before the mark, so the requests that learn the capabilities stay out of the count of
    // one below.
    LearnCapabilities();
    size_t from = Mark();
    std::vector<uint8_t> p = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x53);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.ReadyState, (ULONG)WwanReadyStateOff);
    EXPECT_EQ(HCP_ReadyState(adapter_), MP_READY_OFF);
    EXPECT_EQ(DmsRequestsSince(from).size(), 1u);   // Get Operating Mode alone
}

// Each SIM insertion fills the stored record again: it keeps the one telephone number, never one more.
TEST_F(ReadyInfoTest, StoredRecordHoldsOneTelephoneNumberHoweverOftenItIsFilled)
{
    // The query fills the record for the first time and subscribes to the reports. Without the
    // subscription the removals and insertions would go unseen.
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x54);
    for (int insertion = 1; insertion <= 3; insertion++) {
        Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = false; });
        // The removal has to be taken in first; otherwise the insertion would not be a change from
        // the no-SIM state.
        ASSERT_TRUE(Eventually([&] { return HCP_ReadyState(adapter_) == MP_READY_NO_SIM; }))
            << "removal " << insertion << " was not seen";
        Settle();
        ndis::ClearIndications(id_);
        Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = true; });
        // Waits for the ready state itself and not for just any indication, as others may come
        // before the record is complete.
        ASSERT_TRUE(Eventually([&] {
            auto shown = IndicationsOf(NDIS_STATUS_WWAN_READY_INFO);
            return !shown.empty() && RecordAt<NDIS_WWAN_READY_INFO>(shown.back().payload).ReadyInfo.ReadyState ==
                                         (ULONG)WwanReadyStateInitialized;
        })) << "insertion " << insertion << " was not indicated as ready";
        Settle();
        auto p = IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).back().payload;
        // If each fill appended a number, the query and three insertions would leave four entries,
        // 96 + 4 * 32 = 224 bytes, instead of 128.
        EXPECT_EQ(p.size(), sizeof(NDIS_WWAN_READY_INFO) + sizeof(TelephoneNumber)) << "insertion " << insertion;
        EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.TNListHeader.ElementCount, 1u) << "insertion " << insertion;
        EXPECT_EQ(FirstNumber(p), "+15550100") << "insertion " << insertion;
    }
}

// ---- unsolicited changes: the module changes, its Event Report leads the machine to an indication

struct ChangeCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    void (*change)(HcpDeviceConfig& config);
    ULONG wwanReadyState;   // the unsolicited READY_INFO indicated last
    LONG readyState;
};

// Several rows come in pairs that run the same change in both directions, so leaving a state is
// covered as well as entering it.
const ChangeCase kChangeCases[] = {
    {"SimRemoved", [](HcpDeviceConfig&) {}, [](HcpDeviceConfig& c) { c.sim.inserted = false; },
     WwanReadyStateSimNotInserted, MP_READY_NO_SIM},
    {"SimInserted", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, [](HcpDeviceConfig& c) { c.sim.inserted = true; },
     WwanReadyStateInitialized, MP_READY_READY},
    {"LockedSimInserted", [](HcpDeviceConfig& c) { c.sim.inserted = false; },
     [](HcpDeviceConfig& c) {
         // The SIM arrives with its PIN already enabled, so the machine has to end as locked and
         // not as ready.
         c.sim.inserted = true;
         c.sim.pin1.enabled = true;
     },
     WwanReadyStateDeviceLocked, MP_READY_LOCKED},
    {"GoesOffline", [](HcpDeviceConfig&) {}, [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; }, WwanReadyStateOff,
     MP_READY_OFF},
    {"ComesOnline", [](HcpDeviceConfig& c) { c.radio.operatingMode = 3; },
     [](HcpDeviceConfig& c) { c.radio.operatingMode = 0; }, WwanReadyStateInitialized, MP_READY_READY},
    {"CdmaActivated",
     [](HcpDeviceConfig& c) {
         Cdma(c);
         c.activationState = 0;
     },
     [](HcpDeviceConfig& c) { c.activationState = 1; }, WwanReadyStateInitialized, MP_READY_READY},
    {"CdmaDeactivated", Cdma, [](HcpDeviceConfig& c) { c.activationState = 0; }, WwanReadyStateNotActivated,
     MP_READY_NOT_ACTIVATED},
    // The report's PIN1 status leads to the machine's own PIN-status request, which finds the SIM bad.
    {"Pin1BlockedForGoodIsABadSim",
     [](HcpDeviceConfig& c) {
         // Enabled alone would start the module as locked, as in LockedByPin1; verified as well,
         // the PIN holds nothing back until the change.
         c.sim.pin1.enabled = true;
         c.sim.pin1.verified = true;
     },
     [](HcpDeviceConfig& c) {
         // Both counters have to reach 0: with unblock tries left, the outcome would be locked, as
         // in Pin1BlockedNeedsPuk.
         c.sim.pin1.verifyRetries = 0;
         c.sim.pin1.unblockRetries = 0;
     },
     WwanReadyStateBadSim, MP_READY_BAD_SIM},
};

class ReadyInfoChange : public MbbTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(ReadyInfoChange, EventReportLeadsToAnIndicationOfTheNewState)
{
    // This query subscribes to the reports. Without it the change would reach no client and
    // UpdateConfig would not return more than 0.
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x61);
    ndis::ClearIndications(id_);
    EXPECT_GT(Device().UpdateConfig(GetParam().change), 0u) << "the module announced nothing";
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).empty(); }));
    // The first indication may not be the last one, so the machine is left to finish before the
    // newest is read.
    Settle();
    auto shown = IndicationsOf(NDIS_STATUS_WWAN_READY_INFO);
    EXPECT_EQ(shown.back().requestId, nullptr);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(shown.back().payload).ReadyInfo.ReadyState, GetParam().wwanReadyState);
    EXPECT_EQ(HCP_ReadyState(adapter_), GetParam().readyState);
}

INSTANTIATE_TEST_SUITE_P(Modules, ReadyInfoChange, ::testing::ValuesIn(kChangeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReadyInfoTest, UnsolicitedReadyRecordCarriesTheSubscriber)
{
    // Removed before the first query, so no subscriber or ICCID has been shown yet. Both must come
    // from what the machine asks for after the insertion.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = false; });
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x62);
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.inserted = true; });
    ASSERT_TRUE(Eventually([&] { return !IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).empty(); }));
    Settle();
    auto p = IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).back().payload;
    ASSERT_EQ(p.size(), 128u);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.SubscriberId), "310150123456789");
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.SimIccId), "89014103211118510720");
}

TEST_F(ReadyInfoTest, SettledStateSubscribesToTheGsmReports)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x64);
    HcpDeviceStatus status = Device().Status();
    // The whole set is compared, so an extra report fails as much as a missing one. The device
    // keeps its subscriptions per client, hence the lookup by the driver's DMS client id.
    EXPECT_EQ(status.dmsReports[*status.clientIds[HCP_SVC_DMS].begin()], (std::set<uint8_t>{0x12, 0x14, 0x15, 0x16}))
        << "PIN status, operating mode, UIM state and wireless disable";
}

// A report carrying the PIN1 status with the UIM state is acted on as it is: no PIN-status request of its own.
TEST_F(ReadyInfoTest, LockingReportWithItsPinStatusAsksNoPinStatus)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x65);
    size_t from = Mark();
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.sim.pin1.enabled = true; }), 0u);
    // The ICCID request shows that the machine has acted on the report; checking for the absent
    // PIN-status request any earlier would prove nothing.
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(from), HCP_DMS_UIM_GET_ICCID); }))
        << "the locked SIM's ICCID was not asked for";
    Settle();
    EXPECT_FALSE(Sent(DmsRequestsSince(from), HCP_DMS_UIM_GET_PIN_STATUS));
    EXPECT_EQ(HCP_ReadyState(adapter_), MP_READY_LOCKED);
}

// An operating mode the module cannot name (0xFF) leaves the device not ready: the PIN query is refused.
TEST_F(ReadyInfoTest, UnknownOperatingModeTurnsTheReadyStateOff)
{
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x66);
    Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0x67);   // the radio state is known
    // The mode's own report is lost (the module's frame is malformed); a wireless-disable report follows, whose
    // operating-mode request finds the unknown mode.
    Device().CorruptNext(HcpDevice::Corruption::TlvPastEnd);
    // The module counts the report as sent although its frame is damaged, so the result is still
    // above 0.
    EXPECT_GT(Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 0xFF; }), 0u);
    Settle();
    // Marked once the lost report is over, so the operating-mode request found below can only come
    // from the report pushed next.
    size_t from = Mark();
    hcp::Frame report;
    report.service = hcp::kServiceDms;
    report.clientId = *Device().Status().clientIds[HCP_SVC_DMS].begin();
    report.messageId = HCP_DMS_SET_EVENT_REPORT;
    report.tlvs = {hcp::Tlv{0x16, {0}}};
    // The result of 1 confirms that the report reached exactly one client, the driver's.
    ASSERT_EQ(Device().PushIndication(report), 1u);
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(from), HCP_DMS_GET_OPERATING_MODE); }))
        << "the report did not lead to an operating-mode request";
    Settle();
    EXPECT_EQ(HCP_ReadyState(adapter_), MP_READY_OFF);
    std::vector<uint8_t> p = Query(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, 0x68);
    // The query is answered, but with an error status: the ready state of off is enough to refuse
    // it.
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_NOT_INITIALIZED);
}

// A CDMA module held by a control key that gives no voice number is ready with the placeholder subscriber.
class CdmaKeyLockedReady : public MbbTest {
protected:
    void Configure(HcpDeviceConfig& c) override
    {
        // Cdma takes the SIM out, so it has to run before the SIM is put back on the next line.
        Cdma(c);
        c.sim.inserted = true;
        c.sim.controlKeys[0] = HcpControlKey{1, "11112222", "99998888"};
    }
};

TEST_F(CdmaKeyLockedReady, ReportsThePlaceholderSubscriber)
{
    // The module reports its UIM locked: the ready machine's scan finds the key that holds it.
    size_t from = Mark();
    hcp::Frame report;
    report.service = hcp::kServiceDms;
    report.clientId = *Device().Status().clientIds[HCP_SVC_DMS].begin();
    report.messageId = HCP_DMS_SET_EVENT_REPORT;
    report.tlvs = {hcp::Tlv{0x15, {1}}};
    ASSERT_EQ(Device().PushIndication(report), 1u);
    // The activation-state request serves as the sign that the scan is over. The query must not
    // start before that, because it relies on the key the scan found.
    ASSERT_TRUE(Eventually([&] { return Sent(DmsRequestsSince(from), HCP_DMS_GET_ACTIVATION_STATE); }))
        << "the control-key scan did not end";
    Settle();
    // Armed after the scan and just before the query, so the single failure hits the query's own
    // request for the number.
    Device().FailMessage(hcp::kServiceDms, HCP_DMS_GET_VOICE_NUMBER, hcp::kErrorInternal, 1);
    std::vector<uint8_t> p = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x69);
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.ReadyState, (ULONG)WwanReadyStateInitialized);
    // The number set by Cdma, 5550100123, must not show up here: with the key in place and no
    // voice number, fifteen zeros take its place.
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_READY_INFO>(p).ReadyInfo.SubscriberId), "000000000000000");
}

TEST_F(ReadyInfoTest, OnlineReportWhileInitializedChangesNothing)
{
    std::vector<uint8_t> ready = Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x63);
    ASSERT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(ready).ReadyInfo.ReadyState, (ULONG)WwanReadyStateInitialized);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 1; });   // low power: no off state
    Settle();
    // Marked after the change to low power has settled, so only the return to online is judged.
    size_t from = Mark();
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.radio.operatingMode = 0; });
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).empty());
    // No UIM request means that the machine did not start over. An empty indication list alone
    // could also hide a rerun that ended in the same state.
    EXPECT_FALSE(Sent(DmsRequestsSince(from), HCP_DMS_GET_UIM_STATE));
}

} // namespace
} // namespace kelo::test

namespace kelo::test {
namespace {

// ---- Event Reports the driver must not trust: TLVs walked by their lengths, a known one of another size
// skipped, a frame whose TLV runs past its end dropped.

struct MalformedReportCase {
    const char* name;
    std::vector<uint8_t> tlvs;     // the message's TLV area as sent
    uint16_t tlvLength;            // the message's TLV length field
    LONG readyState;               // afterwards (ready before)
    bool indicated;
};

// The declared length is written as given and never compared with the value: UimState(5, {2})
// yields 15 05 00 02, which claims five value bytes and holds one.
std::vector<uint8_t> UimState(uint8_t length, std::vector<uint8_t> value)
{
    std::vector<uint8_t> t = {0x15, length, 0};
    t.insert(t.end(), value.begin(), value.end());
    return t;
}

// A sound TLV takes 3 + 1 = 4 bytes. The second row is consistent at 5 bytes but has the wrong
// value size; in the third the TLV runs past the message, and in the fourth the message claims 40
// bytes where the frame holds 4.
const MalformedReportCase kMalformedReports[] = {
    {"WellFormedForComparison", UimState(1, {2}), 4, MP_READY_NO_SIM, true},
    {"KnownTlvOfAnotherSizeIsSkipped", UimState(2, {2, 0}), 5, MP_READY_READY, false},
    {"TlvPastTheMessageIsDropped", UimState(5, {2}), 4, MP_READY_READY, false},
    {"TlvLengthPastTheFrameIsDropped", UimState(1, {2}), 40, MP_READY_READY, false},
};

class MalformedReport : public MbbTest, public ::testing::WithParamInterface<MalformedReportCase> {};

TEST_P(MalformedReport, ChangesOnlyWhatIsSound)
{
    const MalformedReportCase& c = GetParam();
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x64);
    // The rows that change nothing expect this same state afterwards, so it has to be certain
    // before the frame arrives.
    ASSERT_EQ(HCP_ReadyState(adapter_), MP_READY_READY);
    ndis::ClearIndications(id_);
    // Written byte by byte, so that its inner lengths can be wrong. The client id has to be the
    // driver's own, or the frame would not be a report meant for it.
    std::vector<uint8_t> frame = {0x01, 0, 0, 0x80, HCP_SVC_DMS, MPClientId(adapter_, HCP_SVC_DMS),
                                  HCP_SVC_KIND_INDICATION, 0, 0, HCP_DMS_EVENT_REPORT_IND, 0,
                                  (uint8_t)(c.tlvLength & 0xFF), (uint8_t)(c.tlvLength >> 8)};
    for (uint8_t b : c.tlvs) {
        frame.push_back(b);
    }
    // The outer length leaves out the leading 0x01: 13 header bytes and a 4-byte TLV make 17,
    // stored as 16. It is right in every row, so only the inner lengths are on trial.
    frame[1] = (uint8_t)((frame.size() - 1) & 0xFF);
    frame[2] = (uint8_t)((frame.size() - 1) >> 8);
    // Handed to the transport directly, without passing through the simulated device, whose own
    // state does not change.
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, frame));
    Settle();
    EXPECT_EQ(HCP_ReadyState(adapter_), c.readyState);
    // Skipped and dropped reports must also be silent: the unchanged state may not be indicated
    // again.
    EXPECT_EQ(!IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).empty(), c.indicated);
}

INSTANTIATE_TEST_SUITE_P(Frames, MalformedReport, ::testing::ValuesIn(kMalformedReports),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A READY_INFO the module never answers, or whose request cannot be sent: the state says it failed

struct ReadyEndCase {
    const char* name;
    bool sendFails;   // the control send fails; otherwise the module stays silent past the time limit
};

const ReadyEndCase kReadyEnds[] = {
    {"TimeLimit", false},
    {"FailedSend", true},
};

class ReadyInfoFailedEnd : public MbbTest, public ::testing::WithParamInterface<ReadyEndCase> {};

TEST_P(ReadyInfoFailedEnd, IndicatesAFailureReadyState)
{
    if (GetParam().sendFails) {
        // Every control send fails from here on, until the status is set back below.
        fake_transport::SetSendStatus(transport_, STATUS_UNSUCCESSFUL);
    } else {
        // The operating mode is what a ready query asks for first, so silence on that one request
        // stalls the whole query.
        Device().IgnoreMessage(hcp::kServiceDms, HCP_DMS_GET_OPERATING_MODE, 1);
    }
    OidCall call(NdisRequestQueryInformation, OID_WWAN_READY_INFO, sizeof(NDIS_WWAN_READY_INFO), 0x5E);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    std::optional<ndis::Indication> answer;
    // The clock moves in steps of one second, for the request's time limit plus ten more, so an
    // answer given right at the limit is still found.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_READY_INFO)) {
                if (i.requestId == (PVOID)0x5E) {
                    answer = i;
                }
            }
            return answer.has_value();
        },
        1000, MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 10))
        << "READY_INFO was never indicated";
    fake_transport::SetSendStatus(transport_, STATUS_SUCCESS);
    // Only the fixed record has to be present, so a longer payload is accepted too.
    ASSERT_GE(answer->payload.size(), sizeof(NDIS_WWAN_READY_INFO));
    EXPECT_EQ(RecordAt<NDIS_WWAN_READY_INFO>(answer->payload).ReadyInfo.ReadyState, WwanReadyStateFailure)
        << "the ready state holds something else than a ready state";
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadyInfoFailedEnd, ::testing::ValuesIn(kReadyEnds),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
