// The OID entry: the locally answered OIDs as one table, the slot path of device-backed OIDs with its
// completions and indications, cancel and request-memory reuse, failed sends and refusal statuses.
#include "hcp_fixture.h"

#include <algorithm>

namespace kelo::test {
namespace {

using OidTest = HcpTest;

struct QueryCase {
    const char* name;
    NDIS_OID oid;
    size_t length;
    NDIS_STATUS status;
    UINT written;
    UINT needed;
    std::vector<uint8_t> bytes;   // the first bytes of the answer (empty: not checked)
    // The adapter's state before the query and what puts it back; the state the query leaves.
    void (*arrange)(PMP_ADAPTER adapter) = nullptr;
    void (*undo)(PMP_ADAPTER adapter) = nullptr;
    bool (*leaves)(PMP_ADAPTER adapter) = nullptr;
    std::vector<uint8_t> input = {};   // the buffer's bytes before the query
    size_t linkDownIndications = 0;   // link-state indications of a disconnected link the query sent
};

void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<uint8_t> Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Connected, going to sleep, with traffic counted.
void ConnectedAndSleeping(PMP_ADAPTER a)
{
    a->Disconnected = 0;
    a->ConnectState = 1;
    a->Sleeping = 1;
    a->FramesSent = 5;
    a->FramesReceived = 6;
    a->SendErrors = 1;
    a->ReceiveErrors = 2;
    a->ReceivesDropped = 3;
}
void ConnectedAwake(PMP_ADAPTER a)
{
    ConnectedAndSleeping(a);
    a->Sleeping = 0;
}
void DisconnectedAndSleeping(PMP_ADAPTER a)
{
    ConnectedAndSleeping(a);
    a->Disconnected = 1;
}
void BackToDisconnected(PMP_ADAPTER a)
{
    a->Sleeping = 0;
    a->Disconnected = 1;
}
bool LinkDownAndCountersCleared(PMP_ADAPTER a)
{
    return a->Disconnected == 1 && a->ConnectState == 2 && a->FramesSent == 0 && a->FramesReceived == 0 &&
           a->SendErrors == 0 && a->ReceiveErrors == 0 && a->ReceivesDropped == 0;
}
bool StillConnectedWithItsCounters(PMP_ADAPTER a)
{
    return a->Disconnected == 0 && a->ConnectState == 1 && a->FramesSent == 5 && a->ReceivesDropped == 3;
}
bool StillDisconnectedWithItsCounters(PMP_ADAPTER a)
{
    return a->Disconnected == 1 && a->ConnectState == 1 && a->FramesSent == 5 && a->ReceivesDropped == 3;
}
// Channel rates reported and the report confirmed: the link speed is answered locally.
void RatesReported(PMP_ADAPTER a, ULONG tx, ULONG rx)
{
    InterlockedExchange((volatile LONG*)&a->MaxTransmitRate, (LONG)tx);
    InterlockedExchange((volatile LONG*)&a->MaxReceiveRate, (LONG)rx);
    WriteRelease(&a->Hcp.RateReportConfirmed, 1);
}
void NoRateReport(PMP_ADAPTER a)
{
    WriteRelease(&a->Hcp.RateReportConfirmed, 0);
}
void PendingSend(PMP_ADAPTER a)
{
    static LIST_ENTRY entry;
    NdisAcquireSpinLock(&a->SendLock);
    InsertTailList(&a->PendingSends, &entry);
    NdisReleaseSpinLock(&a->SendLock);
}
void NoPendingSend(PMP_ADAPTER a)
{
    NdisAcquireSpinLock(&a->SendLock);
    InitializeListHead(&a->PendingSends);
    NdisReleaseSpinLock(&a->SendLock);
}
PVOID gTakenVoiceNumber = nullptr;
void NoVoiceNumber(PMP_ADAPTER a)
{
    gTakenVoiceNumber = InterlockedExchangePointer(&a->IdentityStrings[HCP_ID_VOICE_NUMBER], nullptr);
}
void VoiceNumberBack(PMP_ADAPTER a)
{
    InterlockedExchangePointer(&a->IdentityStrings[HCP_ID_VOICE_NUMBER], gTakenVoiceNumber);
}

const QueryCase kQueries[] = {
    {"HardwareStatus", OID_GEN_HARDWARE_STATUS, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0)},
    {"MediumIs8023WithoutRawIp", OID_GEN_MEDIA_IN_USE, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0)},
    {"PhysicalMediumInNdis620", OID_GEN_PHYSICAL_MEDIUM, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(8)},
    {"Lookahead", OID_GEN_CURRENT_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(1500)},
    {"TotalSize", OID_GEN_MAXIMUM_TOTAL_SIZE, 8, NDIS_STATUS_SUCCESS, 4, 0, Le32(1514)},
    {"ShortBufferNeedsFour", OID_GEN_MAXIMUM_TOTAL_SIZE, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4, {}},
    {"DriverVersionTwoBytes", OID_GEN_DRIVER_VERSION, 2, NDIS_STATUS_SUCCESS, 2, 0, {0x14, 0x06}},
    {"MacOptions", OID_GEN_MAC_OPTIONS, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0x24D)},
    {"VendorDriverVersion", OID_GEN_VENDOR_DRIVER_VERSION, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0x00010000)},
    {"SupportedListShort", OID_GEN_SUPPORTED_LIST, 100, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 260, {}},
    {"SupportedList", OID_GEN_SUPPORTED_LIST, 260, NDIS_STATUS_SUCCESS, 260, 0, {}},
    {"SupportedGuids", OID_GEN_SUPPORTED_GUIDS, 28, NDIS_STATUS_SUCCESS, 28, 0, {}},
    {"XmitOkNoBufferNeedsEight", OID_GEN_XMIT_OK, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8, {}},
    {"XmitOkFourBytes", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0)},
    {"XmitOkEightBytes", OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 0, {}},
    {"StatisticsShort", OID_GEN_STATISTICS, 151, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 152, {}},
    {"Statistics", OID_GEN_STATISTICS, 152, NDIS_STATUS_SUCCESS, 152, 0, {0x80, 1, 152, 0, 0xFF, 0x87, 0x3F, 0}},
    {"InterruptModeration", OID_GEN_INTERRUPT_MODERATION, 12, NDIS_STATUS_SUCCESS, 12, 0,
     {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
    {"MaximumListSize", OID_802_3_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(32)},
    {"EmptyMulticastList", OID_802_3_MULTICAST_LIST, 0, NDIS_STATUS_SUCCESS, 0, 0, {}},
    {"DriverCaps", OID_WWAN_DRIVER_CAPS, 16, NDIS_STATUS_SUCCESS, 16, 0, {0x80, 1, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    {"PnpCapabilitiesShort", OID_PNP_CAPABILITIES, 15, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 16, {}},
    {"PnpCapabilities", OID_PNP_CAPABILITIES, 16, NDIS_STATUS_SUCCESS, 16, 0, std::vector<uint8_t>(16, 0)},
    {"QueryPowerShort", OID_PNP_QUERY_POWER, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4, {}},
    {"VendorIdFromTheMacPrefix", OID_GEN_VENDOR_ID, 4, NDIS_STATUS_SUCCESS, 4, 0,
     {0, MP_VENDOR_PREFIX2, MP_VENDOR_PREFIX1, MP_VENDOR_PREFIX0}},
    {"UnknownOidNotSupported", OID_GEN_MEDIA_CAPABILITIES, 4, NDIS_STATUS_NOT_SUPPORTED, 0, 0, {}},
    {"ReceiveErrorsCountTheDropped", OID_GEN_RCV_ERROR, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(5), ConnectedAwake},
    {"TransmitSpaceWhileIdle", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(1514)},
    {"NoTransmitSpaceWhileSendsPending", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0),
     PendingSend, NoPendingSend},
    // The local link speed: the larger of the two rates, over 100.
    {"LinkSpeedLocalReceiveLarger", OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(72000),
     [](PMP_ADAPTER a) { RatesReported(a, 5760000, 7200000); }},
    {"LinkSpeedLocalTransmitLarger", OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(90000),
     [](PMP_ADAPTER a) { RatesReported(a, 9000000, 2400000); }},
    // No local answer and no request the device could be sent: a speed of 0.
    {"LinkSpeedUnsupportedIsZero", OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0),
     [](PMP_ADAPTER a) { NoRateReport(a); kernel::PoolFailTag(MP_TAG_ADAPTER, 1); },
     [](PMP_ADAPTER) { kernel::PoolClearFailures(); }},
    {"VendorDescriptionWithoutVoiceNumber", OID_GEN_VENDOR_DESCRIPTION, 64, NDIS_STATUS_SUCCESS, 18, 0,
     {'H', 'A', 'L', 'V', 'E', 'R', 'I', 'N', ' ', 'I', 'N', 'C', ' ', 'W', 'W', 'A', 'N', 0}, NoVoiceNumber,
     VoiceNumberBack},
    // PNP_QUERY_POWER: D1 to D3 while connected and going to sleep takes the link down and clears the counters.
    {"QueryPowerD1TakesTheLinkDown", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}, ConnectedAndSleeping,
     BackToDisconnected, LinkDownAndCountersCleared, Le32(NdisDeviceStateD1), 1},
    {"QueryPowerD3TakesTheLinkDown", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}, ConnectedAndSleeping,
     BackToDisconnected, LinkDownAndCountersCleared, Le32(NdisDeviceStateD3), 1},
    {"QueryPowerD0KeepsTheLink", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}, ConnectedAndSleeping,
     BackToDisconnected, StillConnectedWithItsCounters, Le32(NdisDeviceStateD0), 0},
    {"QueryPowerBeyondD3KeepsTheLink", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}, ConnectedAndSleeping,
     BackToDisconnected, StillConnectedWithItsCounters, Le32(NdisDeviceStateD3 + 1), 0},
    {"QueryPowerAwakeKeepsTheLink", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {}, ConnectedAwake,
     BackToDisconnected, StillConnectedWithItsCounters, Le32(NdisDeviceStateD2), 0},
    {"QueryPowerDisconnectedIndicatesNothing", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0, {},
     DisconnectedAndSleeping, BackToDisconnected, StillDisconnectedWithItsCounters, Le32(NdisDeviceStateD2), 0},
};

// Link-state indications of a disconnected link.
size_t LinkDownIndications(const std::vector<ndis::Indication>& indications)
{
    size_t n = 0;
    for (const auto& i : indications) {
        NDIS_LINK_STATE state{};
        if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(state)) {
            std::memcpy(&state, i.payload.data(), sizeof(state));
            n += state.MediaConnectState == MediaConnectStateDisconnected;
        }
    }
    return n;
}

class LocalQuery : public HcpTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(LocalQuery, AnswersWithinTheBufferAndLeavesTheGuardBytes)
{
    const QueryCase& c = GetParam();
    OidCall call(NdisRequestQueryInformation, c.oid, c.length);
    if (!c.input.empty()) {
        std::memcpy(call.Buffer(), c.input.data(), c.input.size());
    }
    ndis::ClearIndications(id_);
    if (c.arrange != nullptr) {
        c.arrange(adapter_);
    }
    const NDIS_STATUS status = Send(call);
    const bool leaves = c.leaves == nullptr || c.leaves(adapter_);
    if (c.undo != nullptr) {
        c.undo(adapter_);
    }
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(call.Written(), c.written);
    EXPECT_EQ(call.Needed(), c.needed);
    EXPECT_TRUE(call.GuardIntact(std::max<size_t>(c.written, c.input.size()))) << "bytes written past the answer";
    for (size_t i = 0; i < c.bytes.size(); i++) {
        EXPECT_EQ(call.storage[i], c.bytes[i]) << "byte " << i;
    }
    EXPECT_TRUE(leaves) << "the adapter's state after the query";
    EXPECT_EQ(LinkDownIndications(ndis::Indications(id_)), c.linkDownIndications);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalQuery, ::testing::ValuesIn(kQueries),
                         [](const auto& row) { return std::string(row.param.name); });

struct SetCase {
    const char* name;
    NDIS_OID oid;
    std::vector<uint8_t> data;
    NDIS_STATUS status;
    UINT read;
    UINT needed;
    void (*arrange)(PMP_ADAPTER adapter) = nullptr;
    bool (*leaves)(PMP_ADAPTER adapter) = nullptr;   // the stored value or the effect
    std::vector<uint8_t> before = {};   // set first by the same OID (empty: nothing)
    std::vector<uint8_t> answer = {};   // what a query of the same OID answers afterwards (empty: not asked)
};

void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

bool MulticastIsOneAddressAndTheRestCleared(PMP_ADAPTER a)
{
    if (a->Hcp.MulticastCount != 1 || a->Hcp.Multicast[0] != 7) {
        return false;
    }
    for (size_t i = 6; i < sizeof(a->Hcp.Multicast); i++) {
        if (a->Hcp.Multicast[i] != 0) {
            return false;
        }
    }
    return true;
}

const SetCase kSets[] = {
    {"PacketFilter", OID_GEN_CURRENT_PACKET_FILTER, Le32(0x0B), NDIS_STATUS_SUCCESS, 4, 0, nullptr, nullptr, {},
     Le32(0x0B)},
    {"PacketFilterSourceRoutingRefused", OID_GEN_CURRENT_PACKET_FILTER, Le32(0x10), NDIS_STATUS_NOT_SUPPORTED, 4, 0,
     nullptr, nullptr, Le32(1), Le32(1)},
    {"PacketFilterShort", OID_GEN_CURRENT_PACKET_FILTER, {1, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
    {"Lookahead", OID_GEN_CURRENT_LOOKAHEAD, Le32(256), NDIS_STATUS_SUCCESS, 4, 0, nullptr,
     [](PMP_ADAPTER a) { return a->Lookahead == 256; }},
    {"VlanId", OID_GEN_VLAN_ID, Le32(42), NDIS_STATUS_SUCCESS, 4, 0, nullptr,
     [](PMP_ADAPTER a) { return a->VlanId == 42; }},
    {"VlanIdLong", OID_GEN_VLAN_ID, std::vector<uint8_t>(8, 0), NDIS_STATUS_INVALID_LENGTH, 0, 4},
    {"LinkParameters", OID_GEN_LINK_PARAMETERS, std::vector<uint8_t>(32, 0), NDIS_STATUS_SUCCESS, 32, 0},
    {"LinkParametersShort", OID_GEN_LINK_PARAMETERS, std::vector<uint8_t>(31, 0), NDIS_STATUS_INVALID_LENGTH, 0, 32},
    {"ProtocolOptions", OID_GEN_PROTOCOL_OPTIONS, Le32(3), NDIS_STATUS_SUCCESS, 0, 0},
    {"InterruptModeration", OID_GEN_INTERRUPT_MODERATION, Le32(0), NDIS_STATUS_INVALID_DATA, 0, 0},
    {"MachineName", OID_GEN_MACHINE_NAME, Le32(0), NDIS_STATUS_INVALID_OID, 0, 0},
    {"MulticastTwo", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(12, 1), NDIS_STATUS_SUCCESS, 12, 6},
    // A shorter list after a longer one leaves nothing of the longer one behind.
    {"MulticastShorterClearsTheArea", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(6, 7), NDIS_STATUS_SUCCESS, 6, 6,
     [](PMP_ADAPTER a) {
         const std::vector<uint8_t> three(18, 9);
         ULONG read = 0, needed = 0;
         MPSetMulticastList(a, three.data(), (ULONG)three.size(), &read, &needed);
     },
     MulticastIsOneAddressAndTheRestCleared},
    {"MulticastNotMultipleOfSix", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(7, 1), NDIS_STATUS_INVALID_LENGTH, 7, 6},
    {"MulticastFull", OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(198, 1), NDIS_STATUS_MULTICAST_FULL, 198, 192},
    {"SetPower", OID_PNP_SET_POWER, Le32(1), NDIS_STATUS_SUCCESS, 0, 0},
    // The state goes to the transport, which reports it back to the adapter.
    {"SetPowerReachesTheTransport", OID_PNP_SET_POWER, Le32(NdisDeviceStateD2), NDIS_STATUS_SUCCESS, 0, 0, nullptr,
     [](PMP_ADAPTER a) { return a->DevicePowerState == (ULONG)NdisDeviceStateD2; }},
};

class LocalSet : public HcpTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(LocalSet, AppliesOrRefusesWithTheNeededLength)
{
    const SetCase& c = GetParam();
    if (!c.before.empty()) {
        OidCall before(NdisRequestSetInformation, c.oid, c.before.size());
        std::memcpy(before.Buffer(), c.before.data(), c.before.size());
        ASSERT_EQ(Send(before), NDIS_STATUS_SUCCESS);
    }
    OidCall call(NdisRequestSetInformation, c.oid, c.data.size());
    std::memcpy(call.Buffer(), c.data.data(), c.data.size());
    if (c.arrange != nullptr) {
        c.arrange(adapter_);
    }
    ASSERT_EQ(Send(call), c.status);
    EXPECT_EQ(call.request.DATA.SET_INFORMATION.BytesRead, c.read);
    EXPECT_EQ(call.request.DATA.SET_INFORMATION.BytesNeeded, c.needed);
    if (c.leaves != nullptr) {
        EXPECT_TRUE(c.leaves(adapter_)) << "the stored value or effect";
    }
    if (!c.answer.empty()) {
        OidCall query(NdisRequestQueryInformation, c.oid, c.answer.size());
        ASSERT_EQ(Send(query), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(query.storage.begin(), query.storage.begin() + c.answer.size()), c.answer)
            << "the stored value";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LocalSet, ::testing::ValuesIn(kSets),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(OidTest, RefusedMulticastListLeavesTheStoredOne)
{
    OidCall two(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, 12);
    ASSERT_EQ(Send(two), NDIS_STATUS_SUCCESS);
    OidCall full(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, 33 * 6);
    ASSERT_EQ(Send(full), NDIS_STATUS_MULTICAST_FULL);
    OidCall query(NdisRequestQueryInformation, OID_802_3_MULTICAST_LIST, 192);
    ASSERT_EQ(Send(query), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.Written(), 12u);
}

TEST_F(OidTest, VendorDescriptionIsTheManufacturerAndTheVoiceNumber)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_VENDOR_DESCRIPTION, 64);
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::string((const char*)call.Buffer(), call.Written()), "Halverin[+15550100]");
    EXPECT_TRUE(call.GuardIntact(call.Written()));
}

TEST_F(OidTest, DeviceInfoReturnsTheBlobOfTheIdentity)
{
    OidCall call(NdisRequestQueryInformation, OID_KELO_DEVICE_INFO, MP_DEVICE_INFO_SIZE);
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS);
    ASSERT_GT(call.Written(), 20u);
    // First entry: the model "KM-3G" in UTF-16 with its zero, 12 bytes.
    EXPECT_EQ(call.storage[0], 12);
    EXPECT_EQ(call.storage[1], 0);
    EXPECT_EQ(call.storage[2], 'K');
    EXPECT_EQ(call.storage[4], 'M');
}

TEST_F(OidTest, NullCountPointerIsInvalidData)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_HARDWARE_STATUS, 4);
    ULONG needed = 7;
    EXPECT_EQ(MPQueryInformation(adapter_, OID_GEN_HARDWARE_STATUS, nullptr, 4, nullptr, &needed),
              NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(needed, 7u);
}

// ---- device-backed OIDs

TEST_F(OidTest, DeviceCapsIsIndicatedOnceWithTheRequestId)
{
    ndis::ClearIndications(id_);
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x77);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    Settle();
    auto caps = IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].requestId, (PVOID)0x77);
    ASSERT_EQ(caps[0].payload.size(), (size_t)HCP_DEVICE_CAPS_PAYLOAD_SIZE);
    const auto& p = caps[0].payload;
    EXPECT_EQ(caps[0].header.Size, HCP_DEVICE_CAPS_PAYLOAD_SIZE);
    EXPECT_EQ(PayloadU32(p, 4), 0u);            // status
    EXPECT_EQ(PayloadU32(p, 8), 1u);            // embedded
    EXPECT_EQ(PayloadU32(p, 12), 1u);           // GSM
    EXPECT_EQ(PayloadU32(p, 20), 2u);           // removable SIM
    EXPECT_EQ(PayloadU32(p, 24), 0x1Fu);
    EXPECT_EQ(PayloadU32(p, 52), HCP_BandMaskToBandClass(0x02080004, 0));
    EXPECT_EQ(PayloadU32(p, 100), 3u);
    EXPECT_EQ(PayloadU32(p, 104), 0x3u);        // radio switch and manual registration
    EXPECT_EQ(PayloadU32(p, 336), 1u);
    EXPECT_EQ(p[144], 'H');                     // manufacturer "Halverin"
    EXPECT_EQ(p[208], 'K');                     // model "KM-3G"
    EXPECT_EQ(p[108], '3');                     // the IMEI as device id
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
    // The channel-rate report is now on, so the link speed is answered at once.
    ASSERT_TRUE(Eventually([&] { return (ReadAcquire(&adapter_->Hcp.RateReportConfirmed) & 1) != 0; }));
    // The connection-status request goes out after the rate-report one: its own arrival is waited for.
    EXPECT_TRUE(Eventually([&] { return Device().Status().modemInfoReports.size() == 1u; }));
}

TEST_F(OidTest, LinkSpeedCompletesThroughItsSlotThenLocally)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.U32(), 72000u);
    EXPECT_EQ(call.Written(), 4u);
    EXPECT_TRUE(call.GuardIntact(4));
}

TEST_F(OidTest, LinkStateCompletesThroughItsSlotWithBothRates)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE));
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    NDIS_LINK_STATE state;
    std::memcpy(&state, call.Buffer(), sizeof(state));
    EXPECT_EQ(call.Written(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);
    EXPECT_EQ(state.MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(state.XmitLinkSpeed, 5760000u);   // the transmit rate, not the receive rate
    EXPECT_EQ(state.RcvLinkSpeed, 7200000u);
    EXPECT_EQ(state.AutoNegotiationFlags, 3u);
}

TEST_F(OidTest, LinkStateIntoAShortBufferNeedsTheRecord)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_STATE, 8);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(call.Needed(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);
    EXPECT_TRUE(call.GuardIntact(0));
}

TEST_F(OidTest, UnservedWwanOidIsNotSupportedAndFreesItsSlot)
{
    OidCall call(NdisRequestQueryInformation, OID_WWAN_PREFERRED_PROVIDERS, 64);
    EXPECT_EQ(Send(call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
}

// Requests the miniport serves no part of say so, and a method request needs no bytes.
TEST_F(OidTest, MethodAndDirectRequestsAreNotSupported)
{
    OidCall method(NdisRequestMethod, OID_GEN_LINK_STATE, 16);
    method.request.DATA.METHOD_INFORMATION.BytesNeeded = 0xFFFF;
    EXPECT_EQ(Send(method), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(method.request.DATA.METHOD_INFORMATION.BytesNeeded, 0u);
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
    OidCall direct(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 8);
    EXPECT_EQ(ndis::DirectOidRequest(id_, &direct.request), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(direct.request.DATA.QUERY_INFORMATION.BytesWritten, 0u);
}

TEST_F(OidTest, CancelledRequestAndItsReusedMemoryNeverGetTheOldAnswer)
{
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, sizeof(NDIS_LINK_STATE), 5);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ndis::CancelOidRequest(id_, (PVOID)5);
    ASSERT_EQ(Completion(call, 0), NDIS_STATUS_REQUEST_ABORTED);
    // The same request memory and id, now for the link state.
    call.request.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_STATE;
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    Settle();
    Device().ReleaseHeld();
    ASSERT_EQ(Completion(call, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.Written(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);   // not the 4-byte link speed
    Settle();
    EXPECT_EQ(ndis::OidCompletions(id_).size(), 2u);
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
}

TEST_F(OidTest, CancelOfAnUnknownRequestChangesNothing)
{
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, 9);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ndis::CancelOidRequest(id_, (PVOID)10);
    Settle();
    EXPECT_TRUE(ndis::OidCompletions(id_).empty());
    Device().ReleaseHeld();
    EXPECT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
}

TEST_F(OidTest, ResponseBeforeTheSendCompletionIsStillMatched)
{
    fake_transport::HoldSends(transport_, true);   // the device answers while the send is still pending
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.U32(), 72000u);
    EXPECT_GE(fake_transport::HeldSends(transport_), 1u);
    fake_transport::HoldSends(transport_, false);
    fake_transport::CompleteHeldSends(transport_, STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(ndis::OidCompletions(id_).size(), 1u);
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
}

TEST_F(OidTest, FailedSendCompletesAPendingOidWithAFailure)
{
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE));
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(call), NDIS_STATUS_FAILURE);
    Settle();
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
}

TEST_F(OidTest, FailedSendOfAWwanOidIsIndicatedWithAFailure)
{
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    ndis::ClearIndications(id_);
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x42);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    auto caps = IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS)[0];
    EXPECT_EQ(caps.requestId, (PVOID)0x42);
    EXPECT_EQ(PayloadU32(caps.payload, 4), (uint32_t)NDIS_STATUS_FAILURE);
    Settle();
    EXPECT_EQ(ReadNoFence(&adapter_->SlotsInUse), 0);
}

struct RefusalCase {
    const char* name;
    void (*arrange)(PMP_ADAPTER adapter);
    void (*undo)(PMP_ADAPTER adapter);
    NDIS_STATUS status;
    bool surpriseRemoved = false;   // the host reports the device surprise-removed first
};

const RefusalCase kRefusals[] = {
    {"DyingAdapter", [](PMP_ADAPTER) {}, [](PMP_ADAPTER) {}, NDIS_STATUS_REQUEST_ABORTED, true},
    {"NoTracker", [](PMP_ADAPTER) { kernel::PoolFailTag(MP_TAG_OID_TRACKER, 1); },
     [](PMP_ADAPTER) { kernel::PoolClearFailures(); }, NDIS_STATUS_RESOURCES},
    {"NoSlot",
     [](PMP_ADAPTER a) {
         NdisAcquireSpinLock(&a->SlotLock);
         InsertTailList(&a->SentSlots, RemoveHeadList(&a->FreeSlots));   // parks the slots out of reach
         while (!IsListEmpty(&a->FreeSlots)) {
             InsertTailList(&a->SentSlots, RemoveHeadList(&a->FreeSlots));
         }
         NdisReleaseSpinLock(&a->SlotLock);
     },
     [](PMP_ADAPTER a) {
         NdisAcquireSpinLock(&a->SlotLock);
         while (!IsListEmpty(&a->SentSlots)) {
             InsertTailList(&a->FreeSlots, RemoveHeadList(&a->SentSlots));
         }
         NdisReleaseSpinLock(&a->SlotLock);
     },
     NDIS_STATUS_RESOURCES},
};

class Refusal : public HcpTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, UsesAFailureClassStatus)
{
    const RefusalCase& c = GetParam();
    if (c.surpriseRemoved) {
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    }
    c.arrange(adapter_);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    NDIS_STATUS status = Send(call);
    c.undo(adapter_);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(NDIS_STATUS_IS_FAILURE(status));
    EXPECT_FALSE(NDIS_STATUS_IS_FAILURE(NDIS_STATUS_NOT_ACCEPTED));   // why NOT_ACCEPTED is never used
    EXPECT_EQ(ReadNoFence(&adapter_->OidTrackers), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// A module that negotiates raw IP at bring-up.
class RawIpOidTest : public HcpTest {
protected:
    void SetUp() override
    {
        moduleConfig_.linkProtocols = 0x2;
        HcpTest::SetUp();
    }
};

TEST_F(RawIpOidTest, MediumIsWirelessWanWithRawIp)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_MEDIA_IN_USE, 4);
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.Written(), 4u);
    EXPECT_EQ(call.U32(), (ULONG)NdisMediumWirelessWan);
    EXPECT_TRUE(call.GuardIntact(4));
}

// A module whose identity texts are all longer than an entry of the blob holds.
class LongIdentityOidTest : public HcpTest {
protected:
    void SetUp() override
    {
        const std::string longText(400, '7');
        sim::HcpIdentity& id = moduleConfig_.identity;
        id.manufacturer = id.model = id.revision = id.hardwareRevision = id.esn = id.imei = id.meid = longText;
        id.voiceNumber = id.mobileIdNumber = id.imsi = longText;
        HcpTest::SetUp();
    }
};

TEST_F(LongIdentityOidTest, DeviceInfoClampedToItsArea)
{
    OidCall call(NdisRequestQueryInformation, OID_KELO_DEVICE_INFO, MP_DEVICE_INFO_SIZE);
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS);
    EXPECT_LE(call.Written(), (UINT)MP_DEVICE_INFO_SIZE);
    EXPECT_TRUE(call.GuardIntact(MP_DEVICE_INFO_SIZE)) << "bytes written past the area";
    // The first entry, the model, cut to what an entry holds: its length and its last character.
    const UINT first = call.storage[0] | (call.storage[1] << 8);
    EXPECT_EQ(first, 128u);
    EXPECT_EQ(call.storage[2 + first - 4], '7');
}

} // namespace
} // namespace kelo::test
