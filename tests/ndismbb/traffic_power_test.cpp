// What the data path counts, as the statistics OIDs answer it, and what a system sleep does to a connected
// adapter: every state is reached by real sends, real reads and the system's own set-power request.
#include "datapath_fixture.h"
#include "oid_call.h"

namespace kelo::test {
namespace {

class TrafficTest : public DataPathTest {
protected:
    // A query answered by the adapter itself; its bytes.
    std::vector<uint8_t> Query(NDIS_OID oid, size_t length)
    {
        OidCall call(NdisRequestQueryInformation, oid, length, 0x51A);
        EXPECT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_SUCCESS) << "query of OID 0x" << std::hex << oid;
        return std::vector<uint8_t>(call.storage.begin(), call.storage.begin() + call.Written());
    }
    ULONG64 Counter(NDIS_OID oid)
    {
        auto bytes = Query(oid, 8);
        ULONG64 v = 0;
        std::memcpy(&v, bytes.data(), std::min<size_t>(bytes.size(), 8));
        return v;
    }
    NDIS_STATISTICS_INFO Statistics()
    {
        auto bytes = Query(OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO));
        NDIS_STATISTICS_INFO info{};
        EXPECT_EQ(bytes.size(), sizeof(info));
        std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof(info)));
        return info;
    }
    // One packet the peer answers: sent, then its answer indicated.
    void RoundTrip(const Frame& ip)
    {
        const uint64_t received = ndis::ReceiveCount(id_);
        TestNbl nbl({AsSent(ip)});
        ASSERT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(ReceivedSince(received, 1).size(), 1u);
    }
    // The bytes indicated since the `from`-th frame.
    ULONG64 IndicatedBytesSince(size_t from)
    {
        ULONG64 n = 0;
        auto frames = ndis::ReceivedFrames(id_);
        for (size_t i = from; i < frames.size(); i++) {
            n += frames[i].length;
        }
        return n;
    }
};

// Sends and reads of every outcome, then the statistics record: each field from the counter the Part of the
// data path that moved it keeps.
TEST_F(TrafficTest, StatisticsCountWhatWasSentReceivedFailedAndDropped)
{
    Connect();
    const size_t framesBefore = ndis::ReceivedFrames(id_).size();
    // A list whose first copy fails (before any copy is kept for reuse): it fails with both buffers not sent.
    TestNbl failing({AsSent(UdpPacket(4, 80)), AsSent(UdpPacket(4, 81))});
    kernel::PoolFailTag(KELO_POOL_TAG("N601"), 1);
    EXPECT_EQ(SendAndWait(failing), NDIS_STATUS_REQUEST_ABORTED);
    kernel::PoolClearFailures();
    RoundTrip(UdpPacket(4, 100));
    RoundTrip(UdpPacket(4, 300));
    const ULONG64 inOctets = IndicatedBytesSince(framesBefore);
    // Receive errors: a read that completes with an error and one with a warning.
    ASSERT_TRUE(fake_transport::DeliverPacketWithStatus(transport_, UdpPacket(4, 70), STATUS_DEVICE_DATA_ERROR));
    ASSERT_TRUE(fake_transport::DeliverPacketWithStatus(transport_, UdpPacket(4, 71), STATUS_BUFFER_OVERFLOW));
    Settle();
    // Drops: good reads while the packet filter is 0.
    ASSERT_EQ(SetU32(id_, OID_GEN_CURRENT_PACKET_FILTER, 0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 72)));
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 73)));
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 74)));
    Settle();
    EXPECT_EQ(IndicatedBytesSince(framesBefore), inOctets) << "a failed or dropped read was indicated";

    const NDIS_STATISTICS_INFO info = Statistics();
    const ULONG64 outOctets = AsSent(UdpPacket(4, 100)).size() + AsSent(UdpPacket(4, 300)).size();
    EXPECT_EQ(info.ifHCOutOctets, outOctets);
    EXPECT_EQ(info.ifHCOutUcastOctets, outOctets);
    EXPECT_EQ(info.ifHCInOctets, inOctets);
    EXPECT_EQ(info.ifHCInUcastOctets, inOctets);
    EXPECT_EQ(info.ifInErrors, 2u);
    EXPECT_EQ(info.ifInDiscards, 5u) << "receive errors and drops together";
    EXPECT_EQ(info.ifOutErrors, 0u) << "no write failed";
    EXPECT_EQ(info.ifOutDiscards, 2u);
    EXPECT_EQ(info.ifHCInUcastPkts, 0u);
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 2u);
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), 2u);
    EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), 2u) << "each frame of the list not sent";
    EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), 5u);
}

// A list whose write is in flight leaves no transmit space until it completes.
TEST_F(TrafficTest, NoTransmitSpaceWhileAWriteIsInFlight)
{
    Connect();
    auto space = [&] {
        auto bytes = Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4);
        ULONG v = 0;
        std::memcpy(&v, bytes.data(), std::min<size_t>(bytes.size(), 4));
        return v;
    };
    EXPECT_EQ(space(), 1514u);
    fake_transport::HoldWrites(transport_, true);
    TestNbl nbl({AsSent(UdpPacket(4, 80))});
    const uint64_t before = ndis::SendCompletionCount(id_);
    ndis::SendNetBufferLists(id_, nbl.List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 1u; })) << "the write did not go out";
    EXPECT_EQ(space(), 0u);
    fake_transport::HoldWrites(transport_, false);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, before + 1)) << "the list did not complete";
    Settle();
    EXPECT_EQ(space(), 1514u);
}

// IP packets at the least length of their header are indicated (on the wireless-WAN medium, classified).
struct ShortestCase {
    const char* name;
    Frame packet;
    ULONG nblFlags;
};

void PrintTo(const ShortestCase& c, std::ostream* os)
{
    *os << c.name;
}

Frame HeaderOnly(uint8_t first, size_t length)
{
    Frame f(length, 0);
    f[0] = first;
    return f;
}

class ShortestPacket : public TrafficTest, public ::testing::WithParamInterface<ShortestCase> {};

TEST_P(ShortestPacket, IsIndicatedWithItsVersion)
{
    const ShortestCase& c = GetParam();
    Connect(true, true);
    const uint64_t received = ndis::ReceiveCount(id_);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, c.packet));
    auto frames = ReceivedSince(received, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, c.packet.size());
    EXPECT_EQ(frames[0].nblFlags, c.nblFlags);
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wwan, ShortestPacket,
                         ::testing::Values(ShortestCase{"Ipv4HeaderOnly", HeaderOnly(0x45, 20), NDIS_NBL_FLAGS_IS_IPV4},
                                           ShortestCase{"Ipv6HeaderOnly", HeaderOnly(0x60, 40), NDIS_NBL_FLAGS_IS_IPV6}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a system sleep: the query-power link-down and the data path held while the adapter sleeps
struct SleepCase {
    const char* name;
    SYSTEM_POWER_STATE system;   // the system state the set-power names
    ULONG deviceState;           // the device state OID_PNP_QUERY_POWER asks about
    bool disconnectFirst;        // the session ended before the query
    bool sleeps;                 // sends fail and reads are dropped while in that system state
    size_t linkDowns;            // link-down indications of the query
    ULONG64 sentAfter;           // OID_GEN_XMIT_OK after the query
};

void PrintTo(const SleepCase& c, std::ostream* os)
{
    *os << c.name;
}

const SleepCase kSleeps[] = {
    {"S3QueryD1TakesTheLinkDown", PowerSystemSleeping3, NdisDeviceStateD1, false, true, 1, 0},
    {"S3QueryD3TakesTheLinkDown", PowerSystemSleeping3, NdisDeviceStateD3, false, true, 1, 0},
    {"HibernateQueryD2TakesTheLinkDown", PowerSystemHibernate, NdisDeviceStateD2, false, true, 1, 0},
    {"S3QueryD0KeepsTheLink", PowerSystemSleeping3, NdisDeviceStateD0, false, true, 0, 1},
    {"S3QueryBeyondD3KeepsTheLink", PowerSystemSleeping3, NdisDeviceStateD3 + 1, false, true, 0, 1},
    {"S1IsNoSleepAndKeepsTheLink", PowerSystemSleeping1, NdisDeviceStateD2, false, false, 0, 2},
    {"WorkingKeepsTheLink", PowerSystemWorking, NdisDeviceStateD3, false, false, 0, 2},
    {"DisconnectedIndicatesNothing", PowerSystemSleeping3, NdisDeviceStateD2, true, true, 0, 0},   // the end cleared them
};

class SystemSleep : public TrafficTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SystemSleep, QueryPowerAndTheDataPathFollowTheSystemState)
{
    const SleepCase& c = GetParam();
    Connect();
    RoundTrip(UdpPacket(4, 100));
    ASSERT_EQ(Counter(OID_GEN_XMIT_OK), 1u);
    if (c.disconnectFirst) {
        // The bring-up's own link-down is among the indications: the end is the one after it.
        const size_t downsBefore = LinkDowns();
        ASSERT_EQ(Module(adapter_).UpdateConfig([](sim::HcpDeviceConfig& m) { m.data.connected = false; }), 1u)
            << "the module did not report the session's end";
        ASSERT_TRUE(Eventually([&] { return LinkDowns() > downsBefore; })) << "the session's end was not indicated";
        Settle();   // the end's work goes on after its link-down: the counters are cleared then
        ASSERT_EQ(LinkDowns(), downsBefore + 1) << "the session's end was indicated more than once";
    }
    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, c.system), STATUS_SUCCESS);

    // While the system is in that state: a send fails at once (the adapter is not paused), a read is dropped.
    const ULONG64 errorsBefore = Counter(OID_GEN_XMIT_ERROR);
    const size_t writesBefore = fake_transport::Writes(transport_).size();
    TestNbl probe({AsSent(UdpPacket(4, 90))});
    const NDIS_STATUS probeStatus = SendAndWait(probe);
    if (!c.disconnectFirst) {
        EXPECT_EQ(probeStatus, c.sleeps ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR) - errorsBefore, c.sleeps ? 1u : 0u);
        EXPECT_EQ(fake_transport::Writes(transport_).size() - writesBefore, c.sleeps ? 0u : 1u)
            << "what reached the device";
        ASSERT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) >= 1u; }));
        const uint64_t afterAnswer = ndis::ReceiveCount(id_);
        ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
        Settle();
        EXPECT_EQ(ndis::ReceiveCount(id_) - afterAnswer, c.sleeps ? 0u : 1u);
    }

    ndis::ClearIndications(id_);
    OidCall query(NdisRequestQueryInformation, OID_PNP_QUERY_POWER, 4, 0x9A);
    const ULONG device = c.deviceState;
    std::memcpy(query.Buffer(), &device, 4);
    EXPECT_EQ(ndis::OidRequest(id_, &query.request), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(LinkDowns(), c.linkDowns);
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), c.sentAfter) << "the counters a sleeping link-down clears";
    if (c.linkDowns != 0) {
        EXPECT_EQ(Counter(OID_GEN_RCV_OK), 0u);
        EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), 0u);
        EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), 0u);
    }

    // Back at S0 the data path runs again.
    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    if (c.linkDowns == 0 && !c.disconnectFirst) {
        TestNbl again({AsSent(UdpPacket(4, 91))});
        EXPECT_EQ(SendAndWait(again), NDIS_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SystemSleep, ::testing::ValuesIn(kSleeps),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
