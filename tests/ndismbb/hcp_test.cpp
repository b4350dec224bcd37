// The HCP client against the module: bring-up order and its failures, transaction numbering, the bounded
// receive path with a table of malformed frames, out-of-order answers, and the identity helpers.
#include <thread>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;
class HcpClientTest : public HcpTest {
protected:
    // The adapter's ids given out one by one, as its requests take them, until `last` was the latest.
    void AdvanceServiceTransactionTo(USHORT last)
    {
        for (int i = 0; i < 0x10000; i++) {
            if (HCP_NextServiceTransaction(adapter_) == last) {
                return;
            }
        }
        FAIL() << "the service transaction never reached " << last;
    }
};

struct Step {
    uint8_t service;
    uint16_t message;
    int tlvService;   // the service asked for by Get Client ID, -1 otherwise
    bool operator==(const Step& o) const
    {
        return service == o.service && message == o.message && tlvService == o.tlvService;
    }
};

std::ostream& operator<<(std::ostream& os, const Step& s)
{
    return os << "{" << (int)s.service << ", 0x" << std::hex << s.message << std::dec << ", " << s.tlvService << "}";
}

std::vector<Step> Steps(const std::vector<HcpDevice::Command>& commands, size_t from = 0)
{
    std::vector<Step> steps;
    for (size_t i = from; i < commands.size(); i++) {
        const hcp::Frame& f = commands[i].frame;
        int asked = -1;
        if (f.service == hcp::kServiceCtl && f.messageId == 0x22 && f.Find(0x01) != nullptr) {
            asked = f.Find(0x01)->value[0];
        }
        steps.push_back({f.service, f.messageId, asked});
    }
    return steps;
}

TEST_F(HcpClientTest, BringUpRunsInItsOrder)
{
    const std::vector<Step> expected = {
        {0, 0x27, -1}, {0, 0x21, -1}, {0, 0x22, 1}, {0, 0x22, 2}, {0, 0x22, 3}, {0, 0x22, 5}, {0, 0x22, 6},
        {2, 0x21, -1}, {2, 0x24, -1}, {2, 0x25, -1}, {2, 0x23, -1}, {2, 0x2C, -1}, {2, 0x22, -1}, {2, 0x43, -1},
        {0, 0x20, -1}, {0, 0x26, -1},
    };
    EXPECT_EQ(Steps(Device().Received()), expected);
    for (UCHAR service : {HCP_SVC_WDS, HCP_SVC_DMS, HCP_SVC_NAS, HCP_SVC_WMS, HCP_SVC_PDS}) {
        EXPECT_NE(MPClientId(adapter_, service), 0) << (int)service;
    }
    EXPECT_EQ(adapter_->LinkId, 0x0100u);                 // the module's base plus instance id 0
    EXPECT_EQ(adapter_->CurrentAddress[4], 0x01);
    EXPECT_EQ(adapter_->DataFormatSupported, 1);
    EXPECT_EQ(adapter_->RawIp, 0);                         // this module offers 802.3 only
    EXPECT_STREQ(HCP_IdentityString(adapter_, HCP_ID_MANUFACTURER), "Halverin");
    EXPECT_STREQ(HCP_IdentityString(adapter_, HCP_ID_REVISION), "K3G_01.02.003 release");
    EXPECT_STREQ(HCP_IdentityString(adapter_, HCP_ID_IMSI), "310150123456789");
    EXPECT_STREQ(adapter_->Hcp.Imei, "356938035643809");
    EXPECT_STREQ(adapter_->Hcp.CarrierName, "Generic");   // UHVN 00080000: index 8
    EXPECT_GT(adapter_->DeviceInfoLength, 20u);
}

TEST_F(HcpClientTest, ASecondBringUpWhileTheIdsAreHeldDoesNothing)
{
    const size_t before = Device().Received().size();
    EXPECT_TRUE(MPInitializeHcp(adapter_));
    EXPECT_EQ(Device().Received().size(), before);
}

// A module with one client id per service.
class OneIdPerServiceTest : public HcpClientTest {
protected:
    void SetUp() override
    {
        moduleConfig_.clientIdsPerService = 1;
        HcpClientTest::SetUp();
    }
};

TEST_F(OneIdPerServiceTest, BringUpFailingMidwayReleasesTheIdsItObtained)
{
    // The module takes the first two ids back; the third service's one id stays taken, so the sequence fails
    // when it asks for it again.
    for (UCHAR service : {HCP_SVC_WDS, HCP_SVC_DMS}) {
        ASSERT_TRUE(Device().RevokeClientId(service, *Device().Status().clientIds[service].begin()));
    }
    ASSERT_TRUE(Eventually([&] { return kernel::Settle() && MPClientId(adapter_, HCP_SVC_DMS) == 0; }))
        << "the adapter did not drop the ids taken back";
    auto held = Device().Status().clientIds;
    EXPECT_FALSE(NT_SUCCESS(MPAllocateClientIds(adapter_)));
    Settle();
    EXPECT_EQ(Device().Status().clientIds, held);   // WDS and DMS given back at the device
    for (ULONG service = 0; service < 256; service++) {
        ASSERT_EQ(MPClientId(adapter_, service), 0) << "service " << service;
    }
    EXPECT_EQ(fake_transport::GlobalCounters().clearControlLine, 1);
    EXPECT_EQ(MPReadDeviceInfo(adapter_), STATUS_UNSUCCESSFUL);
}

TEST_F(HcpClientTest, BringUpCannotRunTwiceAtOnce)
{
    ASSERT_EQ(SetDevicePower(id_, 4), NDIS_STATUS_SUCCESS);   // the device forgets its client ids
    Settle();
    const size_t pdsIds = Device().Status().clientIds[HCP_SVC_PDS].size();
    const size_t syncs = Device().Status().syncs;
    Device().HoldResponses();
    std::thread first([&] { MPInitializeHcp(adapter_); });
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() == 1u; }));   // the first waits for its sync
    EXPECT_TRUE(MPInitializeHcp(adapter_));                                    // returns at once
    EXPECT_EQ(Device().Status().syncs, syncs + 1);
    Device().ReleaseHeld();
    first.join();
    EXPECT_EQ(Device().Status().syncs, syncs + 1);
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].size(), pdsIds + 1) << "one bring-up asked for the ids";
}

TEST_F(HcpClientTest, ServiceTransactionIdsWrapThroughZero)
{
    AdvanceServiceTransactionTo(0xFFFE);
    EXPECT_EQ(HCP_NextServiceTransaction(adapter_), 0xFFFF);
    EXPECT_EQ(HCP_NextServiceTransaction(adapter_), 0);
    EXPECT_EQ(HCP_NextServiceTransaction(adapter_), 1);
    for (int i = 0; i < 0x100 && HCP_NextControlTransaction(adapter_) != 0xFE; i++) {
    }
    EXPECT_EQ(HCP_NextControlTransaction(adapter_), 0xFF);
    EXPECT_EQ(HCP_NextControlTransaction(adapter_), 0);
}

TEST_F(HcpClientTest, AnOidWhoseIdWrappedToZeroIsStillAnswered)
{
    AdvanceServiceTransactionTo(0xFFFF);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Device().Received().back().frame.transactionId, 0);
}

TEST_F(HcpClientTest, RequestWithoutSlotOrSendBuildsNothing)
{
    EXPECT_EQ(HCP_SendRequest(adapter_, nullptr, HCP_SVC_WDS, 0x23, nullptr, 0), 0u);
    EXPECT_EQ(HCP_SendRequest(adapter_, nullptr, HCP_SVC_WDS, 0x23, nullptr, 1), 13u);
}

static USHORT OverflowingBuilder(PMP_ADAPTER, PMP_REQUEST_SLOT, PHCP_MESSAGE_HEADER message)
{
    static UCHAR big[2000];
    for (int i = 0; i < 3; i++) {
        if (!HcpAppendTlv(message, 0x10, big, sizeof(big))) {
            return HCP_TLV_OVERFLOW;
        }
    }
    return HcpReadU16((const UCHAR*)message + 2);
}

TEST_F(HcpClientTest, BuilderPastTheFrameRoomFailsTheRequest)
{
    const uint64_t blocks = TagCount("HVRN");
    EXPECT_EQ(HCP_SendRequest(adapter_, nullptr, HCP_SVC_WDS, 0x20, OverflowingBuilder, 1), 0u);
    EXPECT_EQ(TagCount("HVRN"), blocks);
}

// NDIS hands the miniport one OID request at a time, but a request answered by indication leaves its slot
// waiting while the next request arrives: answers in reverse order still reach their own requests.
TEST_F(HcpClientTest, AnswersOutOfOrderReachTheirOwnRequests)
{
    Device().HoldResponses();
    OidCall caps(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, sizeof(NDIS_LINK_STATE), 2);
    OidCall speed(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, 1);
    ASSERT_EQ(Send(caps), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_EQ(Send(speed), NDIS_STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() >= 2u; }));
    Device().ReleaseHeld(HcpDevice::ReleaseOrder::Reversed);
    ASSERT_EQ(Completion(speed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(speed.Written(), 4u);
    EXPECT_EQ(speed.U32(), 72000u);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    EXPECT_EQ(IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS)[0].requestId, (PVOID)2);
}

// Requests answered by indication keep their slots waiting; their frames still go out at most three
// unanswered at a time.
TEST_F(HcpClientTest, AtMostThreeServiceFramesAreUnanswered)
{
    Device().HoldResponses();
    const size_t from = Device().Received().size();
    std::vector<std::unique_ptr<OidCall>> calls;
    for (int i = 0; i < 8; i++) {
        calls.push_back(
            std::make_unique<OidCall>(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, sizeof(NDIS_LINK_STATE), 100 + i));
        ASSERT_EQ(Send(*calls.back()), NDIS_STATUS_INDICATION_REQUIRED);
    }
    Settle();
    EXPECT_EQ(ServiceCommandsSince(from), 3u);
    for (int round = 0; round < 64 && IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() < 8u; round++) {
        Device().ReleaseHeld();
        Settle();
        Device().HoldResponses();
        Settle();
        EXPECT_LE(Device().HeldResponses(), 3u);
    }
    Device().ReleaseHeld();
    EXPECT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 8u; }));
}

TEST_F(HcpClientTest, AFailedResultAnswersTheLinkSpeedWithZero)
{
    Device().FailMessage(hcp::kServiceWds, 0x23, hcp::kErrorInternal, 1);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.U32(), 0u);
}

TEST_F(HcpClientTest, AResponseWhoseTlvRunsPastTheFrameIsHandledAsAnError)
{
    Device().CorruptNext(HcpDevice::Corruption::TlvPastEnd);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.U32(), 0u);   // the rates of a malformed answer are not read
}

// ---- malformed frames straight from the transport: dropped, no read past them, the path keeps working.

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> frame;
};

std::vector<uint8_t> Frame(std::vector<uint8_t> bytes, int muxLength = -1)
{
    uint16_t length = muxLength >= 0 ? (uint16_t)muxLength : (uint16_t)(bytes.size() - 1);
    if (bytes.size() >= 3) {
        bytes[1] = (uint8_t)length;
        bytes[2] = (uint8_t)(length >> 8);
    }
    return bytes;
}

const MalformedCase kMalformed[] = {
    {"Empty", {}},
    {"ShortMuxHeader", {0x01, 0x05, 0x00}},
    {"MuxLengthPastTheEnd", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1, 0, 0x23, 0, 0, 0}, 200)},
    {"ServiceHeaderCut", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1})},
    {"ControlHeaderCut", Frame({0x01, 0, 0, 0x80, 0, 0, 1, 5, 0x21})},
    {"TlvLengthPastTheMessage", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1, 0, 0x23, 0, 40, 0, 0x02, 4, 0, 0, 0})},
    {"TlvValuePastTheMessage", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1, 0, 0x23, 0, 7, 0, 0x02, 30, 0, 0, 0, 0, 0})},
    {"ResultTlvShort", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1, 0, 0x23, 0, 5, 0, 0x02, 2, 0, 0, 0})},
    {"RatesTlvShort", Frame({0x01, 0, 0, 0x80, 1, 1, 2, 1, 0, 0x23, 0, 14, 0, 0x02, 4, 0, 0, 0, 0, 0, 0x01, 4,
                             0, 1, 2, 3, 4})},
    {"CompoundRunsPastTheEnd", Frame({0x01, 0, 0, 0x80, 1, 1, 3, 1, 0, 0x23, 0, 0, 0, 0x24, 0, 50, 0})},
    {"VersionCountLargerThanTheData", Frame({0x01, 0, 0, 0x80, 0, 0, 1, 0xF0, 0x21, 0, 14, 0, 0x02, 4, 0, 0, 0, 0,
                                             0, 0x01, 4, 0, 200, 0, 1, 0})},
    {"RevokeWithoutItsTlv", Frame({0x01, 0, 0, 0x80, 0, 0, 2, 0, 0x24, 0, 0, 0})},
    {"IndicationTlvPastTheEnd", Frame({0x01, 0, 0, 0x80, 2, 0xFF, 4, 0, 0, 0x01, 0, 9, 0, 0x10, 200, 0})},
    {"CapabilitiesCountLargerThanTheData",
     Frame({0x01, 0, 0, 0x80, 2, 1, 2, 0x55, 0x55, 0x20, 0, 23, 0, 0x02, 4, 0, 0, 0, 0, 0, 0x01, 13, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 1, 2, 250, 4, 5})},
};

class MalformedFrame : public HcpTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFrame, IsDroppedAndThePathKeepsWorking)
{
    const std::vector<uint8_t>& frame = GetParam().frame;
    // The ids as the driver reads them (the worker writes them).
    auto clientIds = [&] {
        std::vector<UCHAR> ids;
        for (ULONG service = 0; service < 256; service++) {
            ids.push_back(MPClientId(adapter_, service));
        }
        return ids;
    };
    const std::vector<UCHAR> ids = clientIds();
    // Exactly as long as the frame, so that any read past it is a heap overflow the sanitizer sees.
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, frame));
    Settle();
    EXPECT_EQ(clientIds(), ids);
    EXPECT_EQ(adapter_->ServiceVersions[HCP_SVC_CTL][0], 1);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedFrame, ::testing::ValuesIn(kMalformed),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HcpReader, ReadsNeverPassTheEnd)
{
    const UCHAR data[5] = {1, 2, 3, 4, 5};
    HCP_READER reader;
    HcpReaderInit(&reader, data, sizeof(data));
    ULONG u32 = 0;
    USHORT u16 = 0;
    UCHAR u8 = 0;
    EXPECT_TRUE(HcpReadU32(&reader, &u32));
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_FALSE(HcpReadU16(&reader, &u16));
    EXPECT_TRUE(reader.Failed);
    EXPECT_FALSE(HcpReadU8(&reader, &u8));   // a failed reader stays failed
    EXPECT_EQ(HcpReaderRemaining(&reader), 1u);
}

// The data bearer's data class, one row per bearer and past the table: while connected, the packet service
// names the class of the bearer the module last reported.
class DataBearerTest : public WwanSetTest {};

TEST_F(DataBearerTest, MapsToItsDataClassWhileConnected)
{
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord({}), 0xB0);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS) << "the connection was not made";
    ASSERT_TRUE(AdvanceUntil([&] { return !RequestsSince(0, hcp::kServiceWds, HCP_WDS_GET_DATA_BEARER).empty(); }, 10,
                             300))
        << "the connected work did not ask for the bearer";
    Settle();
    const struct {
        uint8_t bearer;   // each differs from the one before (the session starts on 4), so the module reports it
        ULONG dataClass;
    } rows[] = {{1, 0x10000}, {2, 0x20000}, {3, 0x1},  {4, 0x4}, {5, 0x40000}, {6, 0x2},
                {7, 0x8},     {8, 0x4},     {9, 0x18}, {10, 0},  {0xFF, 0},    {0, 0}};
    for (const auto& row : rows) {
        const size_t mark = Mark();
        EXPECT_EQ(Device().UpdateConfig([&](HcpDeviceConfig& c) { c.data.bearer = row.bearer; }), 1u)
            << "the module did not report bearer " << (int)row.bearer;
        ASSERT_TRUE(Eventually([&] { return !RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM).empty(); }))
            << "bearer " << (int)row.bearer << " was not taken";
        Settle();
        std::vector<uint8_t> packet = Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0xB1);
        ASSERT_EQ(packet.size(), sizeof(NDIS_WWAN_PACKET_SERVICE_STATE));
        EXPECT_EQ(RecordAt<NDIS_WWAN_PACKET_SERVICE_STATE>(packet).PacketService.CurrentDataClass, row.dataClass)
            << "bearer " << (int)row.bearer;
        ndis::ClearIndications(id_);
    }
}

struct BandCase {
    ULONG low, high, expected;
};

class BandClass : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandClass, MapsEachMaskBit)
{
    EXPECT_EQ(HCP_BandMaskToBandClass(GetParam().low, GetParam().high), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BandClass,
                         ::testing::Values(BandCase{0x3, 0, 0x1}, BandCase{0x00400004, 0, 0x2},
                                           BandCase{0x80000000, 0, 0x8000}, BandCase{0, 0x00010000, 0x80},
                                           BandCase{0, 0x03000000, 0x30000}, BandCase{0x40010000, 0x00F0FFFF, 0},
                                           BandCase{0x02080004, 0, 0x2 | 0x20 | 0x10}));

} // namespace
} // namespace kelo::test
