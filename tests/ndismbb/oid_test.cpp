// The OID entry: the locally answered OIDs as one table, the slot path of device-backed OIDs with its
// completions and indications, cancel and request-memory reuse, failed sends and refusal statuses.
#include "hcp_fixture.h"

#include <algorithm>
#include <deque>

namespace kelo::test {
namespace {

using OidTest = HcpTest;

// One row is a single query with a buffer of length bytes, the status and the two counts it must
// come back with, and optional hooks around it. Rows that stop after bytes rely on the defaults: a
// null hook is skipped and no link-down indication is expected.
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
    // Runs straight after the query and before any check, so a failing row still puts the changed
    // state back.
    void (*undo)(PMP_ADAPTER adapter) = nullptr;
    bool (*leaves)(PMP_ADAPTER adapter) = nullptr;
    // Copied into the buffer without comparing it to length, so a row must keep it no longer than
    // the buffer.
    std::vector<uint8_t> input = {};   // the buffer's bytes before the query
    // Rows that leave this at 0 also check that the query does not announce a lost link as a side
    // effect.
    size_t linkDownIndications = 0;   // link-state indications of a disconnected link the query sent
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the row would be dumped as raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

// Low byte first: 1500 is 0x5DC and becomes DC 05 00 00. The casts are needed because a braced
// list rejects narrowing from uint32_t.
std::vector<uint8_t> Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// Columns are name, OID, buffer length, status, bytes written, bytes needed, answer. A buffer that
// is too short gets 0 written and the full size as needed, while a longer one reports only what
// was used: 8 bytes for the total size give 4 written. The supported list's 260 bytes are 65 OIDs
// of 4 bytes each, so adding or removing a supported OID changes both list rows. The
// transmitted-frames counter takes either 4 or 8 bytes, but asks for 8 when given none.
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
    {"TransmitSpaceWhileIdle", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(1514)},
    // No local answer and no request the device could be sent: a speed of 0.
    {"LinkSpeedUnsupportedIsZero", OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, 4, 0, Le32(0),
     [](PMP_ADAPTER) { kernel::PoolFailTag(MP_TAG_ADAPTER, 1); },
     [](PMP_ADAPTER) { kernel::PoolClearFailures(); }},
};

// Link-state indications of a disconnected link.
size_t LinkDownIndications(const std::vector<ndis::Indication>& indications)
{
    // The caller clears the recorded indications first, so the count covers only what came after
    // that.
    size_t n = 0;
    for (const auto& i : indications) {
        NDIS_LINK_STATE state{};
        // The size check keeps the copy inside the payload; a link-state indication shorter than
        // the structure is not counted.
        if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(state)) {
            std::memcpy(&state, i.payload.data(), sizeof(state));
            // The comparison adds 1 for a disconnected link and 0 for any other state.
            n += state.MediaConnectState == MediaConnectStateDisconnected;
        }
    }
    return n;
}

// Every row runs as its own test with a newly set up fixture, so no row sees adapter state left by
// another.
class LocalQuery : public HcpTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(LocalQuery, AnswersWithinTheBufferAndLeavesTheGuardBytes)
{
    const QueryCase& c = GetParam();
    OidCall call(NdisRequestQueryInformation, c.oid, c.length);
    if (!c.input.empty()) {
        std::memcpy(call.Buffer(), c.input.data(), c.input.size());
    }
    // Drops what bring-up indicated, so the count at the end belongs to this row alone.
    ndis::ClearIndications(id_);
    if (c.arrange != nullptr) {
        c.arrange(adapter_);
    }
    const NDIS_STATUS status = Send(call);
    // Evaluated before undo, which may change the very state being looked at, and kept in a
    // variable so that the check can wait until undo has run.
    const bool leaves = c.leaves == nullptr || c.leaves(adapter_);
    if (c.undo != nullptr) {
        c.undo(adapter_);
    }
    // A fatal assertion leaves the function at once, which is why undo has to come before it.
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(call.Written(), c.written);
    EXPECT_EQ(call.Needed(), c.needed);
    // The argument is the number of leading bytes that may differ from the guard pattern. Input
    // placed in the buffer also overwrites the pattern, so the larger of the two lengths counts.
    // With 4 bytes written into an 8-byte buffer and no input, everything from byte 4 on must be
    // untouched.
    EXPECT_TRUE(call.GuardIntact(std::max<size_t>(c.written, c.input.size()))) << "bytes written past the answer";
    // Only the listed bytes are compared, so a row may give a prefix: the statistics row checks
    // the first 8 of its 152 bytes.
    for (size_t i = 0; i < c.bytes.size(); i++) {
        EXPECT_EQ(call.storage[i], c.bytes[i]) << "byte " << i;
    }
    EXPECT_TRUE(leaves) << "the adapter's state after the query";
    EXPECT_EQ(LinkDownIndications(ndis::Indications(id_)), c.linkDownIndications);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalQuery, ::testing::ValuesIn(kQueries),
                         [](const auto& row) { return std::string(row.param.name); });

// One row is a single set request with its data, the status and the two counts expected back. Its
// effect can be checked in two ways: directly in the adapter through leaves, or through a later
// query through answer.
struct SetCase {
    const char* name;
    NDIS_OID oid;
    std::vector<uint8_t> data;
    NDIS_STATUS status;
    UINT read;
    UINT needed;
    // Runs after the set of before and immediately ahead of the set under test.
    void (*arrange)(PMP_ADAPTER adapter) = nullptr;
    bool (*leaves)(PMP_ADAPTER adapter) = nullptr;   // the stored value or the effect
    std::vector<uint8_t> before = {};   // set first by the same OID (empty: nothing)
    // Its size is also the buffer length of that query, so it must be long enough for the OID to
    // accept.
    std::vector<uint8_t> answer = {};   // what a query of the same OID answers afterwards (empty: not asked)
};

void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

// Expects one stored address whose first byte is 7, and zeros in the rest of the area. Only that
// first byte of the address itself is compared.
bool MulticastIsOneAddressAndTheRestCleared(PMP_ADAPTER a)
{
    if (a->Hcp.MulticastCount != 1 || a->Hcp.Multicast[0] != 7) {
        return false;
    }
    // An address takes 6 bytes, so index 6 is the first byte after the only valid entry.
    for (size_t i = 6; i < sizeof(a->Hcp.Multicast); i++) {
        if (a->Hcp.Multicast[i] != 0) {
            return false;
        }
    }
    return true;
}

// Columns are name, OID, data, status, bytes read, bytes needed, then the hooks and the values
// before and after. Multicast lengths count in addresses of 6 bytes: 12 is two addresses, 7 is no
// whole number of them, and 198 is 33, one more than the 32 that fit in 192. The refused packet
// filter is set to 1 first and must still read 1 afterwards, which shows that a refusal does not
// disturb the stored filter.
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
         // Three addresses filled with 9 put nonzero bytes into entries two and three. Without
         // them the area could already be zero, and the row would pass even if the shorter set
         // cleared nothing.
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

// Runs each row in the order before, arrange, set, leaves, answer. The effect is examined only
// once the status has matched.
TEST_P(LocalSet, AppliesOrRefusesWithTheNeededLength)
{
    const SetCase& c = GetParam();
    if (!c.before.empty()) {
        OidCall before(NdisRequestSetInformation, c.oid, c.before.size());
        std::memcpy(before.Buffer(), c.before.data(), c.before.size());
        // The preparation must succeed, otherwise a matching value afterwards would prove nothing
        // about the set under test.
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
    // Reads the value back through the OID entry itself, so a row can check what is stored without
    // knowing the adapter's fields.
    if (!c.answer.empty()) {
        OidCall query(NdisRequestQueryInformation, c.oid, c.answer.size());
        ASSERT_EQ(Send(query), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(query.storage.begin(), query.storage.begin() + c.answer.size()), c.answer)
            << "the stored value";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LocalSet, ::testing::ValuesIn(kSets),
                         [](const auto& row) { return std::string(row.param.name); });

// Stores two addresses, then offers 33, one above the limit. The query has room for a full list of
// 192 bytes, so 12 bytes in the answer mean that the first list's length survived the refusal.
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
    // The string is built from exactly the written count, so a terminating zero included in that
    // count would make the comparison fail. Here the count is 19 characters without one, unlike
    // the fixed text, which counts its zero.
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
    // High byte of the entry's 16-bit length. The text starts at offset 2, and with two bytes per
    // character the second letter is at offset 4.
    EXPECT_EQ(call.storage[1], 0);
    EXPECT_EQ(call.storage[2], 'K');
    EXPECT_EQ(call.storage[4], 'M');
}

TEST_F(OidTest, NullCountPointerIsInvalidData)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_HARDWARE_STATUS, 4);
    // A marker value, not a size this 4-byte OID would ask for: finding 7 again shows that the
    // call returned before touching the needed count.
    ULONG needed = 7;
    // Calls the query function directly, since the request structure used elsewhere has its own
    // count field and could not pass a null pointer for it.
    EXPECT_EQ(MPQueryInformation(adapter_, OID_GEN_HARDWARE_STATUS, nullptr, 4, nullptr, &needed),
              NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(needed, 7u);
}

// ---- device-backed OIDs

TEST_F(OidTest, DeviceCapsIsIndicatedOnceWithTheRequestId)
{
    ndis::ClearIndications(id_);
    // The buffer length is 0 because the answer does not come back in the request: the call
    // returns at once and the data follows as an indication carrying the request id.
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x77);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    // Waiting for the first indication is not enough to show there is only one. Settling gives a
    // duplicate the chance to arrive before the list is read again.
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
    // The expected value comes from the driver's own conversion, so this checks that the module's
    // band mask reaches the right field, not that the mapping itself is correct.
    EXPECT_EQ(PayloadU32(p, 52), HCP_BandMaskToBandClass(0x02080004, 0));
    EXPECT_EQ(PayloadU32(p, 100), 3u);
    EXPECT_EQ(PayloadU32(p, 104), 0x3u);        // radio switch and manual registration
    EXPECT_EQ(PayloadU32(p, 336), 1u);
    EXPECT_EQ(p[144], 'H');                     // manufacturer "Halverin"
    EXPECT_EQ(p[208], 'K');                     // model "KM-3G"
    EXPECT_EQ(p[108], '3');                     // the IMEI as device id
    // The indication is the end of the request, so the slot must be free again by now.
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    // The channel-rate report is now on, so the link speed is answered at once.
    ASSERT_TRUE(Eventually([&] { return (ReadAcquire(&adapter_->Hcp.RateReportConfirmed) & 1) != 0; }));
    // The connection-status request goes out after the rate-report one: its own arrival is waited for.
    EXPECT_TRUE(Eventually([&] { return Device().Status().modemInfoReports.size() == 1u; }));
}

// No capabilities query has switched the rate reports on here, so the adapter has to ask the
// module and the request pends. The answer is the larger rate over 100: 7200000 / 100 = 72000.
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
    // The written count is the size of revision 1 of the record, which need not equal the sizeof
    // used for the buffer.
    EXPECT_EQ(call.Written(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);
    EXPECT_EQ(state.MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(state.XmitLinkSpeed, 5760000u);   // the transmit rate, not the receive rate
    EXPECT_EQ(state.RcvLinkSpeed, 7200000u);
    EXPECT_EQ(state.AutoNegotiationFlags, 3u);
}

// The length is judged only when the module's answer arrives, so the request first pends and then
// completes as too short. A guard count of 0 means that not even part of the record may be
// written.
TEST_F(OidTest, LinkStateIntoAShortBufferNeedsTheRecord)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_STATE, 8);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(call), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(call.Needed(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);
    EXPECT_TRUE(call.GuardIntact(0));
}

// The refusal comes back from the call itself, so nothing would release a slot later; it has to be
// free on return.
TEST_F(OidTest, UnservedWwanOidIsNotSupportedAndFreesItsSlot)
{
    OidCall call(NdisRequestQueryInformation, OID_WWAN_PREFERRED_PROVIDERS, 64);
    EXPECT_EQ(Send(call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

// Requests the miniport serves no part of say so, and a method request needs no bytes.
TEST_F(OidTest, MethodAndDirectRequestsAreNotSupported)
{
    OidCall method(NdisRequestMethod, OID_GEN_LINK_STATE, 16);
    // Preset to a nonzero value so that the 0 checked below must have been written by the
    // miniport.
    method.request.DATA.METHOD_INFORMATION.BytesNeeded = 0xFFFF;
    EXPECT_EQ(Send(method), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(method.request.DATA.METHOD_INFORMATION.BytesNeeded, 0u);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    OidCall direct(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 8);
    // The same OID is served on the ordinary path, so this refusal belongs to the direct entry and
    // not to the OID.
    EXPECT_EQ(ndis::DirectOidRequest(id_, &direct.request), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(direct.request.DATA.QUERY_INFORMATION.BytesWritten, 0u);
}

TEST_F(OidTest, CancelledRequestAndItsReusedMemoryNeverGetTheOldAnswer)
{
    // Holding the answers keeps the first request outstanding, so the cancel finds it still
    // pending.
    Device().HoldResponses();
    // The buffer is sized for the link state although the link speed needs only 4 bytes, because
    // the same memory is sent again for the larger record.
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, sizeof(NDIS_LINK_STATE), 5);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    ndis::CancelOidRequest(id_, (PVOID)5);
    ASSERT_EQ(Completion(call, 0), NDIS_STATUS_REQUEST_ABORTED);
    // The same request memory and id, now for the link state.
    call.request.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_STATE;
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    // Gives the second request time to reach the module, so that the stale answer and the new one
    // are both outstanding when they are released.
    Settle();
    Device().ReleaseHeld();
    ASSERT_EQ(Completion(call, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.Written(), (UINT)NDIS_SIZEOF_LINK_STATE_REVISION_1);   // not the 4-byte link speed
    Settle();
    // One completion for the abort and one for the link state. A third would mean that the late
    // answer had completed the reused request as well.
    EXPECT_EQ(ndis::OidCompletions(id_).size(), 2u);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

TEST_F(OidTest, CancelOfAnUnknownRequestChangesNothing)
{
    Device().HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, 9);
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    // The id differs from the pending request's 9, so nothing may complete until the held answer
    // is released.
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
    // Shows that the order under test really occurred: the OID has completed while at least one
    // send has not.
    EXPECT_GE(fake_transport::HeldSends(transport_), 1u);
    fake_transport::HoldSends(transport_, false);
    // The late send completions must neither complete the OID a second time nor leave its slot
    // taken, which the two checks below cover.
    fake_transport::CompleteHeldSends(transport_, STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(ndis::OidCompletions(id_).size(), 1u);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

TEST_F(OidTest, FailedSendCompletesAPendingOidWithAFailure)
{
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE));
    // The send failure is not returned from the call. The request has already been accepted as
    // pending, so the failure has to arrive as its completion.
    ASSERT_EQ(Send(call), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(call), NDIS_STATUS_FAILURE);
    Settle();
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

TEST_F(OidTest, FailedSendOfAWwanOidIsIndicatedWithAFailure)
{
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    ndis::ClearIndications(id_);
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x42);
    // This kind of OID has no completion to carry an error, so a failed send must still produce
    // the indication, with the original request id and a failure status inside the record.
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    auto caps = IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS)[0];
    EXPECT_EQ(caps.requestId, (PVOID)0x42);
    EXPECT_EQ(PayloadU32(caps.payload, 4), (uint32_t)WWAN_STATUS_FAILURE);   // the record's status is a WWAN one
    Settle();
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

// One reason for turning away a device-backed OID before it is sent, with the status expected for
// it.
struct RefusalCase {
    const char* name;
    void (*arrange)(PMP_ADAPTER adapter);
    void (*undo)(PMP_ADAPTER adapter);
    NDIS_STATUS status;
    bool surpriseRemoved = false;   // the host reports the device surprise-removed first
};

// Both hooks are called without a null check, so a row that needs none must supply empty
// functions.
const RefusalCase kRefusals[] = {
    {"DyingAdapter", [](PMP_ADAPTER) {}, [](PMP_ADAPTER) {}, NDIS_STATUS_REQUEST_ABORTED, true},
    {"NoTracker", [](PMP_ADAPTER) { kernel::PoolFailTag(MP_TAG_OID_TRACKER, 1); },
     [](PMP_ADAPTER) { kernel::PoolClearFailures(); }, NDIS_STATUS_RESOURCES},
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
    // Clears the injected allocation failure before anything is checked, so it cannot affect the
    // fixture's teardown.
    c.undo(adapter_);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(NDIS_STATUS_IS_FAILURE(status));
    EXPECT_FALSE(NDIS_STATUS_IS_FAILURE(NDIS_STATUS_NOT_ACCEPTED));   // why NOT_ACCEPTED is never used
    // A refused request must not leave a tracker behind, whichever step refused it.
    EXPECT_EQ(Counts(adapter_).OidTrackers, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// Every slot is taken by an OID whose answer the module holds: the next device-backed OID is refused for want
// of a slot, with a failure-class status, and gets one again once the answers come.
TEST_F(OidTest, NoFreeSlotRefusesTheOidUntilTheAnswersComeBack)
{
    Device().HoldResponses();
    // Requests stay in use by the driver while they pend, so their addresses must not change.
    // Appending to a deque leaves existing elements in place, whereas a growing vector would move
    // them.
    std::deque<OidCall> held;
    // The number of slots is read from the adapter, so the loop fills them exactly, whatever the
    // limit is.
    for (ULONG i = 0; i < adapter_->MPMaxCtrlSends; i++) {
        // Each request gets its own id, starting at 0x300.
        held.emplace_back(NdisRequestQueryInformation, OID_WWAN_READY_INFO, 0, 0x300 + i);
        ASSERT_EQ(Send(held.back()), NDIS_STATUS_INDICATION_REQUIRED) << "slot " << i;
    }
    OidCall refused(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x399);
    const NDIS_STATUS status = Send(refused);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(NDIS_STATUS_IS_FAILURE(status));
    Device().ReleaseHeld();
    // Polls for at least one indication per held request before the slots are counted.
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_READY_INFO).size() >= held.size(); }))
        << "the held answers did not answer their OIDs";
    Settle();
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    // A new request structure with a new id repeats the refused query, showing that the shortage
    // was temporary.
    OidCall again(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x39A);
    ASSERT_EQ(Send(again), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(again), NDIS_STATUS_SUCCESS);
}

// A module that negotiates raw IP at bring-up.
class RawIpOidTest : public HcpTest {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which brings the module up with this configuration.
        moduleConfig_.linkProtocols = 0x2;
        HcpTest::SetUp();
    }
};

// Counterpart of the table's medium row: without raw IP the same OID answers 0, with it the
// wireless WAN medium.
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
        // In UTF-16 each text would take 800 bytes, far above the 128 that the entry check below
        // allows.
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
    // The text occupies offsets 2 to 129. Its last two bytes are the terminating zero, so the last
    // character starts at 2 + 128 - 4 = 126; finding '7' there shows that the cut kept as many
    // characters as fit.
    EXPECT_EQ(call.storage[2 + first - 4], '7');
}

// A module that gives no voice number: the vendor description is the fixed text.
class NoVoiceNumberOidTest : public HcpTest {
protected:
    void SetUp() override
    {
        moduleConfig_.identity.voiceNumber.clear();
        moduleConfig_.identity.mobileIdNumber.clear();
        HcpTest::SetUp();
    }
};

TEST_F(NoVoiceNumberOidTest, VendorDescriptionIsTheFixedText)
{
    OidCall call(NdisRequestQueryInformation, OID_GEN_VENDOR_DESCRIPTION, 64);
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS);
    // 17 characters and the terminating zero, which this text counts. The explicit length in the
    // comparison below keeps that zero in the expected string too.
    ASSERT_EQ(call.Written(), 18u);
    EXPECT_EQ(std::string((const char*)call.Buffer(), 18), std::string("HALVERIN INC WWAN", 18));
    EXPECT_TRUE(call.GuardIntact(18));
}

// Once the module reports its channel rates and the report is confirmed, the link speed is answered by the
// adapter itself: the larger of the two maximum rates, over 100.
struct LocalSpeedCase {
    const char* name;
    uint32_t maxTx;
    uint32_t maxRx;
    ULONG speed;
};

void PrintTo(const LocalSpeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class LocalLinkSpeed : public HcpTest, public ::testing::WithParamInterface<LocalSpeedCase> {};

// The order matters: the capabilities query turns the reports on, the rates are changed, a
// link-state query brings the new rates into the adapter, and only then is the link speed asked
// for.
TEST_P(LocalLinkSpeed, IsTheLargerRateOverOneHundred)
{
    const LocalSpeedCase& c = GetParam();
    OidCall caps(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x42);
    ASSERT_EQ(Send(caps), NDIS_STATUS_INDICATION_REQUIRED);   // switches the rate reports on
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
    ASSERT_TRUE(Eventually([&] { return !Device().Status().channelRateReports.empty(); }))
        << "the rate reports were not switched on";
    Settle();
    Device().UpdateConfig([&](sim::HcpDeviceConfig& m) {
        m.channelRates.maxTx = c.maxTx;
        m.channelRates.maxRx = c.maxRx;
    });
    Settle();
    // The link state always asks the module, and takes its rates from the answer.
    OidCall state(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x43);
    ASSERT_EQ(Send(state), NDIS_STATUS_PENDING);
    ASSERT_EQ(Completion(state), NDIS_STATUS_SUCCESS);
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4);
    // Success straight from the call, instead of pending, is the evidence that no slot and no
    // module answer were involved.
    ASSERT_EQ(Send(call), NDIS_STATUS_SUCCESS) << "not answered by the adapter itself";
    EXPECT_EQ(call.U32(), c.speed);
    EXPECT_TRUE(call.GuardIntact(4));
}

// Each direction is the larger one once, so reading only one of the rates would fail a row:
// 7200000 / 100 = 72000 from receive, 9000000 / 100 = 90000 from transmit.
INSTANTIATE_TEST_SUITE_P(Table, LocalLinkSpeed,
                         ::testing::Values(LocalSpeedCase{"ReceiveLarger", 5760000, 7200000, 72000},
                                           LocalSpeedCase{"TransmitLarger", 9000000, 2400000, 90000}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
