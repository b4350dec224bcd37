// Send and receive paths end to end: packets from the stack through the driver and the transport to the
// module's IP peer and back, in both medium modes, with the lengths and kinds the driver refuses.
#include "datapath_fixture.h"

namespace kelo::test {
namespace {

// ---- round trips
struct RoundTrip {
    const char* name;
    Frame request;
    bool ipv4;             // connection flags
    bool ipv6;
    uint8_t answerByte9;   // IPv4 protocol / IPv6 next header of the answer
};

std::vector<RoundTrip> RoundTrips()
{
    return {
        {"IcmpEcho", EchoRequest(4), true, false, 1},
        {"Udp64", UdpPacket(4, 64), true, false, 17},
        {"Udp1500", UdpPacket(4, 1500), true, false, 17},
        {"TcpSyn", TcpSyn(4), true, false, 6},
        {"Icmpv6Echo", EchoRequest(6), false, true, 58},
        {"Udpv6", UdpPacket(6, 200), false, true, 17},
        {"DualStackIpv4", UdpPacket(4, 100), true, true, 17},
        {"DualStackIpv6", EchoRequest(6), true, true, 58},
    };
}

class RoundTripTest : public DataPathTest, public ::testing::WithParamInterface<std::tuple<Mode, RoundTrip>> {
protected:
    void SetUp() override
    {
        mode_ = std::get<0>(GetParam());
        DataPathTest::SetUp();
    }
};

TEST_P(RoundTripTest, PacketReachesThePeerAndItsAnswerIsIndicatedClassifiedByItsOwnVersion)
{
    const RoundTrip& c = std::get<1>(GetParam());
    Connect(c.ipv4, c.ipv6);
    uint64_t received = ndis::ReceiveCount(id_);
    TestNbl nbl({AsSent(c.request)});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);

    auto writes = fake_transport::Writes(transport_);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], c.request) << "the device gets the bare IP packet";

    auto frames = ReceivedSince(received, 1);
    ASSERT_EQ(frames.size(), 1u);
    const ndis::ReceivedFrame& f = frames[0];
    bool v6 = (c.request[0] >> 4) == 6;
    Frame ip = f.data;
    if (mode_ == Mode::Ndis60) {
        ASSERT_GE(ip.size(), 14u);
        const MP_COUNTS counts = Counts(adapter_);
        EXPECT_EQ(Frame(ip.begin(), ip.begin() + 6), Frame(counts.CurrentAddress, counts.CurrentAddress + 6));
        EXPECT_EQ(Frame(ip.begin() + 6, ip.begin() + 12), Frame(counts.PeerAddress, counts.PeerAddress + 6));
        EXPECT_EQ(Get16(ip, 12), v6 ? 0x86DD : 0x0800);
        ip.erase(ip.begin(), ip.begin() + 14);
        EXPECT_EQ(f.nblFlags, 0u);
    } else {
        EXPECT_EQ(f.nblFlags, v6 ? (ULONG)NDIS_NBL_FLAGS_IS_IPV6 : (ULONG)NDIS_NBL_FLAGS_IS_IPV4);
        EXPECT_EQ(f.frameType, v6 ? MP_FRAME_TYPE_IPV6 : MP_FRAME_TYPE_IPV4);
    }
    ASSERT_GE(ip.size(), 20u);
    EXPECT_EQ(ip[0] >> 4, v6 ? 6 : 4);
    EXPECT_EQ(v6 ? ip[6] : ip[9], c.answerByte9);
    EXPECT_EQ(f.length, f.data.size());
    EXPECT_EQ(Counts(adapter_).Traffic.FramesSent, 1u);
    EXPECT_EQ(Counts(adapter_).Traffic.BytesSent, c.request.size());
    EXPECT_EQ(Counts(adapter_).Traffic.FramesReceived, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTripTest, ::testing::Combine(::testing::Values(Mode::Ndis60, Mode::Ndis620),
                                                                  ::testing::ValuesIn(RoundTrips())),
                         [](const auto& row) {
                             return std::string(ModeName(std::get<0>(row.param))) + "_" + std::get<1>(row.param).name;
                         });

// ---- a list of several NET_BUFFERs
TEST_P(DataPathModeTest, ListOfThreeNetBuffersGivesThreeWritesAndOneSuccess)
{
    Connect();
    TestNbl nbl({AsSent(UdpPacket(4, 60)), AsSent(UdpPacket(4, 61)), AsSent(UdpPacket(4, 62))});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    auto writes = fake_transport::Writes(transport_);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].size(), 62u);
    EXPECT_EQ(Counts(adapter_).Traffic.FramesSent, 3u) << "frames, not lists";
    EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
}

// Data that starts inside the second MDL, and a frame spread over four MDLs, are copied from where they start.
TEST_P(DataPathModeTest, NetBufferOverSeveralMdlsIsCopiedFromItsDataOffset)
{
    Connect();
    Frame sent = AsSent(UdpPacket(4, 300));
    TestNbl nbl({sent}, {3, 12, 100}, 5);
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    auto writes = fake_transport::Writes(transport_);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], UdpPacket(4, 300));
}

// An MDL chain that goes on past the NET_BUFFER's data: only DataLength bytes go to the module, whether the
// rest shares the data's last MDL or lies in MDLs of its own.
TEST_P(DataPathModeTest, MdlChainLongerThanTheDataSendsTheDataLengthOnly)
{
    Connect();
    const struct {
        const char* name;
        std::vector<size_t> cuts;   // from the start of the filler
        ULONG dataOffset;
        size_t trailer;
    } cases[] = {
        {"RestInTheDataMdl", {}, 0, 40},
        {"RestInTheLastOfSeveralMdls", {3, 12, 100}, 5, 1},
        {"RestInMdlsOfItsOwn", {5 + 300, 5 + 310}, 5, 64},
        {"RestStartsInTheDataMdlAndGoesOn", {5 + 310}, 5, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = fake_transport::Writes(transport_).size();
        TestNbl nbl({AsSent(UdpPacket(4, 300))}, c.cuts, c.dataOffset, c.trailer);
        EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
        auto writes = fake_transport::Writes(transport_);
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back(), UdpPacket(4, 300));
    }
}

TEST_P(DataPathModeTest, SendsAtDispatchLevelCompleteWithTheDispatchFlagOnlyAtDispatch)
{
    Connect();
    TestNbl empty({});
    ndis::SendNetBufferLists(id_, empty.List(), ndis::Irql::Dispatch);
    EXPECT_EQ(empty.Status(), NDIS_STATUS_FAILURE);
    TestNbl nbl({AsSent(EchoRequest(4))});
    EXPECT_EQ(SendAndWait(nbl, ndis::Irql::Dispatch), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Counts(adapter_).Traffic.SendErrors, 1u);
    EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
}

// ---- the copies that writes carry and the records of lists: reused from one send to the next, the
// oversized ones freed
struct SendCopyCase {
    const char* name;
    size_t size;                 // bytes of each packet
    int perList;                 // packets in each list
    uint64_t allocated;          // copies allocated over the five sends
    uint64_t kept;               // copies the adapter keeps afterwards
    uint64_t recordsAllocated;   // send records allocated over the five sends
    uint64_t recordsKept;
};

const SendCopyCase kSendCopyCases[] = {
    {"SmallPacketsReuseOneCopy", 64, 1, 1, 1, 1, 1},
    {"FullSizePacketsReuseOneCopy", 1500, 1, 1, 1, 1, 1},
    {"ThreeInAListKeepThree", 1500, 3, 3, 3, 1, 1},
    {"OversizedFramesAreFreed", 2100, 1, 5, 0, 1, 1},
    {"RecordsOfLongListsAreFreed", 64, 5, 5, 5, 5, 0},
};

class SendCopyTest : public DataPathTest, public ::testing::WithParamInterface<SendCopyCase> {};

TEST_P(SendCopyTest, CopiesAndRecordsAreReusedAcrossSendsAndFreedAtHalt)
{
    const SendCopyCase& c = GetParam();
    Connect();
    const uint64_t before = kernel::PoolUsage(MP_TAG_SEND_COPY).total;
    const uint64_t recordsBefore = kernel::PoolUsage(MP_TAG_SEND_RECORD).total;
    for (int round = 0; round < 5; round++) {
        // The writes are held until the whole list is written: no copy comes back while the list needs one.
        fake_transport::HoldWrites(transport_, true);
        TestNbl nbl(std::vector<Frame>((size_t)c.perList, UdpPacket(4, c.size)));
        const uint64_t completed = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, nbl.List());
        ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == (size_t)c.perList; }));
        fake_transport::HoldWrites(transport_, false);
        fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
        ASSERT_TRUE(ndis::WaitSendCompletions(id_, completed + 1));
        Settle();
        ASSERT_EQ(nbl.Status(), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(fake_transport::Writes(transport_).size(), (size_t)(5 * c.perList));
    EXPECT_EQ(fake_transport::Writes(transport_).back(), UdpPacket(4, c.size));
    EXPECT_EQ(kernel::PoolUsage(MP_TAG_SEND_COPY).total - before, c.allocated);
    EXPECT_EQ(TagCount("N601"), c.kept);
    EXPECT_EQ(kernel::PoolUsage(MP_TAG_SEND_RECORD).total - recordsBefore, c.recordsAllocated);
    EXPECT_EQ(TagCount("N600"), c.recordsKept);
    HaltAndExpectTheSendPoolFreed();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendCopyTest, ::testing::ValuesIn(kSendCopyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An oversized frame that is copied and not written (the framing refuses it, or its write gets no IRP): its
// copy is freed at once, as one whose write completes is, and not kept by the record that goes back to the
// cache.
struct UnwrittenCopyCase {
    const char* name;
    uint16_t etherType;
    size_t payload;              // bytes after the Ethernet header
    const char* failTag;         // pool tag whose next allocation fails, or null
    uint64_t kept;               // copies held once the list has completed
};

const UnwrittenCopyCase kUnwrittenCopyCases[] = {
    {"UnknownKindFullSize", 0x88B5, 1500, nullptr, 1},   // the size every cached copy has: kept for the next
    {"UnknownKindOversized", 0x88B5, 2100, nullptr, 0},
    {"Ipv6WithoutAnAddressOversized", 0x86DD, 2100, nullptr, 0},
    {"NoIrpFullSize", 0x0800, 1500, "IoIr", 1},
    {"NoIrpOversized", 0x0800, 2100, "IoIr", 0},
};

class SendUnwrittenCopyTest : public DataPathTest, public ::testing::WithParamInterface<UnwrittenCopyCase> {
protected:
    void SetUp() override
    {
        mode_ = Mode::Ndis60;
        DataPathTest::SetUp();
    }
};

TEST_P(SendUnwrittenCopyTest, OversizedCopyOfAnUnwrittenFrameIsNotKept)
{
    const UnwrittenCopyCase& c = GetParam();
    Connect();
    const uint64_t keptBefore = TagCount("N601");
    TestNbl nbl({Ethernet(adapter_->PeerAddress, adapter_->CurrentAddress, c.etherType, Frame(c.payload, 0x5A))});
    if (c.failTag != nullptr) {
        kernel::PoolFailTag(KELO_POOL_TAG(*(const char(*)[5])c.failTag), 1);
    }
    EXPECT_NE(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    kernel::PoolClearFailures();
    EXPECT_TRUE(fake_transport::Writes(transport_).empty()) << "the frame was written";
    EXPECT_EQ(TagCount("N601") - keptBefore, c.kept) << "copies held at rest after the unwritten frame";
}

INSTANTIATE_TEST_SUITE_P(Cases, SendUnwrittenCopyTest, ::testing::ValuesIn(kUnwrittenCopyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A burst of lists of four frames, every write in flight at once: each cached record keeps the copy of its
// first frame for its next list, the others go back to the buffer cache as far as it holds them, so the
// copies held at rest are bounded by the two caches, not by the frames the burst had in flight.
TEST_F(DataPathTest, ABurstOfLongListsLeavesOneCopyACachedRecordAndTheBufferCache)
{
    constexpr int kLists = 40;
    constexpr int kFrames = 4;
    static_assert(kLists <= MP_SEND_RECORD_CACHE_DEPTH && kFrames <= MP_SEND_RECORD_CACHED_ENTRIES,
                  "every record of the burst fits the record cache");
    Connect();
    fake_transport::HoldWrites(transport_, true);
    std::vector<std::unique_ptr<TestNbl>> lists;
    for (int i = 0; i < kLists; i++) {
        lists.push_back(std::make_unique<TestNbl>(std::vector<Frame>(kFrames, UdpPacket(4, 100))));
        if (i > 0) {
            NET_BUFFER_LIST_NEXT_NBL(lists[(size_t)i - 1]->List()) = lists[(size_t)i]->List();
        }
    }
    const uint64_t completed = ndis::SendCompletionCount(id_);
    ndis::SendNetBufferLists(id_, lists[0]->List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == (size_t)(kLists * kFrames); }))
        << "not every write of the burst reached the transport";
    EXPECT_EQ(TagCount("N601"), (uint64_t)(kLists * kFrames)) << "one copy a frame in flight";
    fake_transport::HoldWrites(transport_, false);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completed + kLists)) << "a list of the burst did not complete";
    Settle();
    for (const auto& list : lists) {
        EXPECT_EQ(list->Status(), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(TagCount("N600"), (uint64_t)kLists) << "records kept";
    EXPECT_EQ(TagCount("N601"), (uint64_t)(kLists + MP_SEND_BUFFER_CACHE_DEPTH)) << "copies held at rest";
    HaltAndExpectTheSendPoolFreed();
}

// ---- chains of lists: each list of a chain completes with its own status and its frames go out in the
// chain's order, whichever lists take the records the chain found cached (an empty list takes none, a list
// longer than a cached record takes a new one) and whatever the chain leaves over goes back to the cache
struct SendChainCase {
    const char* name;
    std::vector<int> first;      // NET_BUFFERs of each list of the first chain (0: an empty list)
    std::vector<int> second;     // of the second, sent once the first has completed
    uint64_t recordsAllocated;   // send records allocated over both chains
    uint64_t recordsKept;        // records the adapter keeps afterwards
};

const SendChainCase kSendChainCases[] = {
    {"SpareRecordsGoToTheListsAfterAnEmptyAndALongOne", {1, 2}, {1, 0, 5, 2}, 3, 2},
    {"RecordsNoListUsedGoBack", {1, 1, 1}, {0, 5, 1}, 4, 3},
    {"MoreListsThanCachedRecords", {1}, {1, 1, 1}, 3, 3},
    {"OnlyEmptyListsLeaveTheCacheAsItWas", {2, 1}, {0, 0}, 2, 2},
};

class SendChainTest : public DataPathTest, public ::testing::WithParamInterface<SendChainCase> {};

TEST_P(SendChainTest, EachListCompletesWithItsStatusAndTheFramesGoOutInOrder)
{
    const SendChainCase& c = GetParam();
    Connect();
    const uint64_t recordsBefore = kernel::PoolUsage(MP_TAG_SEND_RECORD).total;
    size_t frameSize = 60;   // every frame of the test has a length of its own
    for (const std::vector<int>* chain : {&c.first, &c.second}) {
        std::vector<std::unique_ptr<TestNbl>> lists;
        std::vector<Frame> expected;
        for (int count : *chain) {
            std::vector<Frame> frames;
            for (int i = 0; i < count; i++) {
                frames.push_back(UdpPacket(4, frameSize++));
            }
            expected.insert(expected.end(), frames.begin(), frames.end());
            lists.push_back(std::make_unique<TestNbl>(frames));
        }
        for (size_t i = 0; i + 1 < lists.size(); i++) {
            NET_BUFFER_LIST_NEXT_NBL(lists[i]->List()) = lists[i + 1]->List();
        }
        const size_t writesBefore = fake_transport::Writes(transport_).size();
        const uint64_t completed = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, lists[0]->List());
        ASSERT_TRUE(ndis::WaitSendCompletions(id_, completed + lists.size())) << "a list of the chain did not complete";
        Settle();
        for (size_t i = 0; i < lists.size(); i++) {
            EXPECT_EQ(lists[i]->Status(), (*chain)[i] == 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS) << "list " << i;
        }
        auto writes = fake_transport::Writes(transport_);
        ASSERT_EQ(writes.size(), writesBefore + expected.size());
        EXPECT_EQ(std::vector<Frame>(writes.begin() + (std::ptrdiff_t)writesBefore, writes.end()), expected);
        EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
    }
    EXPECT_EQ(kernel::PoolUsage(MP_TAG_SEND_RECORD).total - recordsBefore, c.recordsAllocated);
    EXPECT_EQ(TagCount("N600"), c.recordsKept);
    HaltAndExpectTheSendPoolFreed();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendChainTest, ::testing::ValuesIn(kSendChainCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- send failures: the status, the counter that moved and what reached the device
struct SendFailure {
    const char* name;
    const char* failTag;    // pool tag whose allocations fail, or null
    NDIS_STATUS status;
    ULONG64 notSent;
    size_t writes;
    ULONG64 errors;         // frames counted as send errors
};

class SendFailureTest : public DataPathTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SendFailureTest, ListCompletesWithItsStatusAndTheCountersSayWhy)
{
    const SendFailure& c = GetParam();
    Connect();
    TestNbl nbl({UdpPacket(4, 80), UdpPacket(4, 81)});
    if (c.failTag != nullptr) {
        kernel::PoolFailTag(KELO_POOL_TAG(*(const char(*)[5])c.failTag), 1);
    }
    EXPECT_EQ(SendAndWait(nbl), c.status);
    kernel::PoolClearFailures();
    EXPECT_EQ(Counts(adapter_).Traffic.SendErrors, c.errors);
    EXPECT_EQ(Counts(adapter_).Traffic.NetBuffersNotSent, c.notSent);
    EXPECT_EQ(fake_transport::Writes(transport_).size(), c.writes);
    EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendFailureTest,
                         ::testing::Values(SendFailure{"NoRecord", "N600", NDIS_STATUS_RESOURCES, 0, 0, 1},
                                           SendFailure{"NoCopyOfTheFirst", "N601", NDIS_STATUS_REQUEST_ABORTED, 2, 0, 2},
                                           SendFailure{"NoIrpForTheFirst", "IoIr", NDIS_STATUS_REQUEST_ABORTED, 2, 0, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// A write the device failed is not reported sent: the list carries the failure, each frame is counted.
TEST_P(DataPathModeTest, WriteFailuresCompleteTheListWithTheFailureAndAreCountedPerFrame)
{
    Connect();
    fake_transport::SetWriteStatus(transport_, STATUS_DEVICE_DATA_ERROR);
    TestNbl nbl({AsSent(UdpPacket(4, 80))});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Counts(adapter_).Traffic.FramesSent, 0u);
    EXPECT_EQ(Counts(adapter_).Traffic.BytesSent, 0u);
    EXPECT_EQ(Counts(adapter_).Traffic.SendErrors, 1u);
    EXPECT_EQ(Counts(adapter_).Traffic.FailedWrites, 1u);

    // Of a list of three, the second write fails: the list fails, two frames are sent and one is an error.
    fake_transport::SetWriteStatus(transport_, STATUS_SUCCESS);
    fake_transport::HoldWrites(transport_, true);
    TestNbl three({AsSent(UdpPacket(4, 81)), AsSent(UdpPacket(4, 82)), AsSent(UdpPacket(4, 83))});
    const uint64_t completed = ndis::SendCompletionCount(id_);
    ndis::SendNetBufferLists(id_, three.List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 3u; }));
    fake_transport::HoldWrites(transport_, false);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS, 1);
    fake_transport::CompleteHeldWrites(transport_, STATUS_DEVICE_DATA_ERROR, 1);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS, 1);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completed + 1));
    Settle();
    EXPECT_EQ(three.Status(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Counts(adapter_).Traffic.FramesSent, 2u);
    EXPECT_EQ(Counts(adapter_).Traffic.SendErrors, 2u);
    EXPECT_EQ(Counts(adapter_).Traffic.FailedWrites, 2u) << "what ifOutErrors reads";
    EXPECT_EQ(Counts(adapter_).Traffic.BytesSent, 81u + 83u) << "the bytes the device took";
}

// ---- received lengths and kinds
constexpr ULONG_PTR kOwnLength = ~(ULONG_PTR)0;

struct ReceiveCase {
    const char* name;
    Frame packet;
    ULONG_PTR information;    // the length the transport reports (kOwnLength: the packet's)
    ULONG64 errors;
    ULONG64 dropped;
};

class ReceiveRefusalTest : public DataPathTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveRefusalTest, ReadIsCountedNotIndicatedAndItsItemPostedAgain)
{
    const ReceiveCase& c = GetParam();
    Connect();
    uint64_t received = ndis::ReceiveCount(id_);
    ULONG_PTR information = c.information == kOwnLength ? c.packet.size() : c.information;
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, c.packet, &information));
    Settle();
    EXPECT_EQ(ndis::ReceiveCount(id_), received);
    EXPECT_EQ(Counts(adapter_).Traffic.ReceiveErrors, c.errors);
    EXPECT_EQ(Counts(adapter_).Traffic.ReceivesDropped, c.dropped);
    EXPECT_EQ(Counts(adapter_).ItemsIndicated, 0);
    MPKickWorker(adapter_);
    EXPECT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) == adapter_->MPMaxDataReceives; }));
}

INSTANTIATE_TEST_SUITE_P(
    Wwan, ReceiveRefusalTest,
    ::testing::Values(ReceiveCase{"OneByte", Frame(1, 0x45), kOwnLength, 0, 1},
                      ReceiveCase{"VersionNibbleZero", Frame(60, 0x05), kOwnLength, 0, 1},
                      ReceiveCase{"VersionNibbleFive", Frame(60, 0x55), kOwnLength, 0, 1},
                      ReceiveCase{"Ipv4ShorterThanItsHeader", Frame(19, 0x45), kOwnLength, 0, 1},
                      ReceiveCase{"Ipv6ShorterThanItsHeader", Frame(39, 0x60), kOwnLength, 0, 1},
                      ReceiveCase{"InformationZero", UdpPacket(4, 64), 0, 1, 0},
                      ReceiveCase{"InformationAboveTheBuffer", UdpPacket(4, 64), 3029, 1, 0},
                      ReceiveCase{"InformationFarAboveTheBuffer", UdpPacket(4, 64), 100000, 1, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(DataPathModeTest, PacketFilterZeroDropsEveryFrameAndCountsIt)
{
    Connect();
    ASSERT_EQ(SetU32(id_, OID_GEN_CURRENT_PACKET_FILTER, 0), NDIS_STATUS_SUCCESS);
    uint64_t received = ndis::ReceiveCount(id_);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 65)));
    Settle();
    EXPECT_EQ(ndis::ReceiveCount(id_), received);
    EXPECT_EQ(Counts(adapter_).Traffic.ReceivesDropped, 2u);
    EXPECT_EQ(Counts(adapter_).Traffic.FramesReceived, 0u);
}

TEST_P(DataPathModeTest, ConnectPostsEveryItemAndALargeFrameKeepsItsLength)
{
    EXPECT_EQ(fake_transport::PendingDataReads(transport_), 0u) << "nothing is posted while disconnected";
    Connect();
    EXPECT_EQ(Counts(adapter_).FreeItems, 0);
    uint64_t received = ndis::ReceiveCount(id_);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 1500)));
    auto frames = ReceivedSince(received, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, mode_ == Mode::Ndis60 ? 1514u : 1500u);
    EXPECT_EQ(Counts(adapter_).Traffic.BytesReceived, frames[0].length);
}

// A transport that fails data reads before the call returns does not make the worker spin.
TEST_P(DataPathModeTest, ReadsFailingAtOnceAreNotPostedAgainInTheSamePass)
{
    Connect();
    fake_transport::SetStarted(transport_, false);
    HVUSB_CloseDevice(transport_);    // the posted reads come back cancelled
    Settle();
    ULONG64 errors = Counts(adapter_).Traffic.ReceiveErrors;
    ASSERT_TRUE(MPRunWorkerPassAndWait(adapter_, 1000));
    Settle();
    EXPECT_EQ(Counts(adapter_).Traffic.ReceiveErrors - errors, 1u) << "a failed read was posted again in its pass";
    EXPECT_EQ(Counts(adapter_).FreeItems, (LONG)adapter_->MPMaxDataReceives);
    fake_transport::SetStarted(transport_, true);
}

// An item that gets no read request goes back to the free list: halt does not wait for it.
TEST_P(DataPathModeTest, ItemWithoutAReadRequestReturnsToTheFreeList)
{
    // The module's session comes up; from the moment the connected work has its settings, no read request
    // can be had, so the posts of the receive items all fail.
    fake_transport::SetIpOnlyHeaderSet(transport_, [] { kernel::PoolFailTag(KELO_POOL_TAG("IoIr"), -1); });
    const std::set<uint8_t> wds = Module(adapter_).Status().clientIds[HCP_SVC_WDS];
    ASSERT_EQ(wds.size(), 1u) << "the adapter holds no wireless-data client id";
    Module(adapter_).UpdateConfig([&](sim::HcpDeviceConfig& c) {
        c.data.clientId = *wds.begin();
        c.data.connected = true;
    });
    ASSERT_TRUE(AdvanceUntil([&] { return LinkUps() > 0; })) << "the link was not reported up";
    ASSERT_TRUE(Eventually([&] { return Counts(adapter_).ReceivePostFailures >= 1; }))
        << "no receive item was posted";
    Settle();
    EXPECT_EQ(Counts(adapter_).ItemsOut, 0);
    EXPECT_EQ(Counts(adapter_).FreeItems, (LONG)adapter_->MPMaxDataReceives);
    EXPECT_EQ(Counts(adapter_).ItemsInUseListed, 0u);
    EXPECT_EQ(Counts(adapter_).ItemsFreeListed, adapter_->MPMaxDataReceives);
    EXPECT_EQ(fake_transport::PendingDataReads(transport_), 0u);
    // Back on the free list, every item is posted by the next pass once requests can be had again.
    fake_transport::SetIpOnlyHeaderSet(transport_, {});
    kernel::PoolClearFailures();
    ASSERT_TRUE(MPRunWorkerPassAndWait(adapter_, 1000));
    ASSERT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) == adapter_->MPMaxDataReceives; }))
        << "the returned items were not posted again";
}

INSTANTIATE_TEST_SUITE_P(Modes, DataPathModeTest, ::testing::Values(Mode::Ndis60, Mode::Ndis620),
                         [](const auto& row) { return std::string(ModeName(row.param)); });

} // namespace
} // namespace kelo::test
