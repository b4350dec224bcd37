// A mobile-broadband connection end to end over the real USB transport: the adapter comes up on the module's
// network function, registers, connects, takes its IP settings, pings the module's peer and passes a TCP
// transfer through the miniport's send and receive paths, disconnects and halts with nothing left behind.
#include "usb_connection_fixture.h"

namespace kelo::test {
namespace {

TEST_F(UsbConnectionTest, RegistersConnectsPingsTransfersDisconnectsAndHalts)
{
    Online();
    EXPECT_EQ(adapter_->Ipv4Address, Ip4(10, 64, 1, 2));
    EXPECT_EQ(adapter_->Ipv4Gateway, Ip4(10, 64, 1, 1));
    EXPECT_EQ(adapter_->Ipv4Mask, Ip4(255, 255, 255, 0));
    EXPECT_EQ(AddressRows(), std::vector<ULONG>{Ip4(10, 64, 1, 2)});
    AtModule();

    const uint64_t mark = ndis::ReceiveCount(id_);
    const Frame ping = EchoRequest(4, 56, Road());
    ASSERT_EQ(Send({ping}), NDIS_STATUS_SUCCESS);
    std::vector<Frame> replies = Received(mark, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(AtModule(), std::vector<Frame>{ping});
    EXPECT_EQ(plug_->function->Peer().Count().echoes, 1u);

    std::vector<uint8_t> off = Disconnect();
    EXPECT_EQ(StatusOf(off), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(off).ContextState.ActivationState, 3u);    // deactivated
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(off).ContextState.ConnectionId, 1u);
    EXPECT_TRUE(AdvanceUntil([&] { return LinkState() == (int)MediaConnectStateDisconnected; }, 1, 5000));
    // The address goes with the session that brought it.
    EXPECT_TRUE(AdvanceUntil([&] { return AddressRows().empty(); })) << "the ended session's address stayed";

    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Adapters(), std::vector<ndis::AdapterId>{});
}

// Halted while connected, with replies just indicated: the halt ends the connection's threads and transfers
// and the driver unloads with nothing left (the fixture's teardown checks the pool, threads and NDIS rules).
TEST_F(UsbConnectionTest, HaltWhileConnectedLeavesNothing)
{
    Online();
    const uint64_t mark = ndis::ReceiveCount(id_);
    ASSERT_EQ(Send({EchoRequest(4, 56, Road(), 1), EchoRequest(4, 1472, Road(), 2)}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Received(mark, 2).size(), 2u);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Adapters(), std::vector<ndis::AdapterId>{});
    EXPECT_EQ(ndis::PendingSends(id_), 0u);
}

// ---- ping: echo requests of every size the link carries, answered through the receive path

struct PingCase {
    const char* name;
    size_t payload;        // ICMP data bytes
    int count;             // requests in one list, sequence numbers 1..count
};

const PingCase kPingCases[] = {
    {"EmptyEcho", 0, 1},
    {"DefaultPing", 56, 1},
    {"FullSizePacket", 1472, 1},     // 1,500 bytes of IP
    {"FourInOneList", 56, 4},
};

class UsbPing : public UsbConnectionTest, public ::testing::WithParamInterface<PingCase> {};

TEST_P(UsbPing, EveryRequestReachesTheModuleByteExactAndItsReplyIsIndicated)
{
    const PingCase& c = GetParam();
    Online();
    AtModule();
    std::vector<Frame> requests;
    for (int i = 1; i <= c.count; i++) {
        requests.push_back(EchoRequest(4, c.payload, Road(), (uint16_t)i));
    }
    const uint64_t mark = ndis::ReceiveCount(id_);
    ASSERT_EQ(Send(requests), NDIS_STATUS_SUCCESS);
    std::vector<Frame> replies = Received(mark, (uint64_t)c.count);
    EXPECT_EQ(AtModule(), requests);
    ASSERT_EQ(replies.size(), (size_t)c.count);
    for (int i = 0; i < c.count; i++) {
        const Frame& r = replies[i];
        ASSERT_EQ(r.size(), 28 + c.payload) << "reply " << i;
        EXPECT_EQ(r[9], 1) << "ICMP";
        EXPECT_EQ(std::memcmp(&r[12], Road().remote4, 4), 0) << "from the gateway";
        EXPECT_EQ(std::memcmp(&r[16], Road().local4, 4), 0) << "to the adapter's address";
        EXPECT_EQ(r[20], 0) << "echo reply";
        EXPECT_EQ(Get16(r, 26), i + 1) << "sequence";
        EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), requests[i].begin() + 28)) << "data echoed";
        EXPECT_TRUE(ChecksumHolds(Frame(r.begin(), r.begin() + 20), 0)) << "IP checksum";
        EXPECT_TRUE(ChecksumHolds(r, 20)) << "ICMP checksum";
    }
    EXPECT_EQ(plug_->function->Peer().Count().echoes, (uint64_t)c.count);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbPing, ::testing::ValuesIn(kPingCases),
                         [](const ::testing::TestParamInfo<PingCase>& p) { return std::string(p.param.name); });

// An IPv6 packet takes the same paths: on the wireless-WAN medium the miniport carries bare IP of either
// version, classified by its first byte.
TEST_F(UsbConnectionTest, Ipv6EchoReachesTheModuleAndItsReplyIsIndicated)
{
    Online();
    AtModule();
    const Frame request = EchoRequest(6, 56);
    const uint64_t mark = ndis::ReceiveCount(id_);
    ASSERT_EQ(Send({request}), NDIS_STATUS_SUCCESS);
    std::vector<Frame> replies = Received(mark, 1);
    EXPECT_EQ(AtModule(), std::vector<Frame>{request});
    ASSERT_EQ(replies.size(), 1u);
    const ndis::ReceivedFrame indicated = ndis::ReceivedFrames(id_).back();
    EXPECT_EQ(indicated.nblFlags, (ULONG)NDIS_NBL_FLAGS_IS_IPV6);
    EXPECT_EQ(indicated.frameType, (USHORT)MP_FRAME_TYPE_IPV6);
    const Frame& r = replies[0];
    ASSERT_EQ(r.size(), request.size());
    EXPECT_EQ(r[0] >> 4, 6);
    EXPECT_EQ(r[6], 58) << "ICMPv6";
    EXPECT_EQ(r[40], 129) << "echo reply";
    EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, request.begin() + 24)) << "from the address asked";
    EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, request.begin() + 8)) << "to the sender";
    EXPECT_TRUE(std::equal(r.begin() + 44, r.end(), request.begin() + 44)) << "identifier, sequence and data";
    const uint32_t pseudo = sim::InternetSum(&r[8], 32) + 58 + (uint32_t)(r.size() - 40);
    EXPECT_EQ(sim::FoldChecksum(sim::InternetSum(&r[40], r.size() - 40, pseudo)), 0) << "ICMPv6 checksum";
}

// ---- a TCP transfer to the module's echo service

TEST_F(UsbConnectionTest, TcpTransferComesBackWholeAndInOrder)
{
    Online();
    AtModule();
    uint64_t mark = ndis::ReceiveCount(id_);
    ASSERT_EQ(Send({TcpSegment(kTcpSyn, 1000, 0)}), NDIS_STATUS_SUCCESS);
    std::vector<Frame> synAck = Received(mark, 1);
    ASSERT_EQ(synAck.size(), 1u);
    ASSERT_EQ(synAck[0][33], kTcpSyn | kTcpAck);
    ASSERT_EQ(Get32(synAck[0], 28), 1001u);
    uint32_t peer = Get32(synAck[0], 24) + 1;
    ASSERT_EQ(AtModule().size(), 1u);

    // 64 KiB in segments of 1,460 bytes (the last one shorter), eight per list.
    Frame stream(65536);
    for (size_t i = 0; i < stream.size(); i++) {
        stream[i] = (uint8_t)(i * 7 + (i >> 8));
    }
    Frame echoed;
    uint32_t seq = 1001;
    size_t sentSegments = 0;
    for (size_t at = 0; at < stream.size();) {
        std::vector<Frame> list;
        const uint32_t listStart = seq;
        for (int n = 0; n < 8 && at < stream.size(); n++) {
            size_t size = std::min<size_t>(1460, stream.size() - at);
            list.push_back(TcpSegment(kTcpAck | kTcpPsh, seq, peer, Frame(stream.begin() + at, stream.begin() + at + size)));
            seq += (uint32_t)size;
            at += size;
        }
        mark = ndis::ReceiveCount(id_);
        ASSERT_EQ(Send(list), NDIS_STATUS_SUCCESS);
        // The echo service answers each segment from the numbers it carries: the host's acknowledgement as
        // its sequence, the segment's end as its acknowledgement.
        uint32_t acked = listStart;
        for (const Frame& r : Received(mark, list.size())) {
            acked += (uint32_t)(r.size() - 40);
            ASSERT_EQ(Get32(r, 24), peer);
            ASSERT_EQ(Get32(r, 28), acked) << "segments answered in the order sent";
            echoed.insert(echoed.end(), r.begin() + 40, r.end());
        }
        peer += (uint32_t)(seq - listStart);
        sentSegments += list.size();
    }
    EXPECT_EQ(echoed, stream);
    std::vector<Frame> atModule = AtModule();
    ASSERT_EQ(atModule.size(), sentSegments);
    Frame carried;
    for (const Frame& p : atModule) {
        carried.insert(carried.end(), p.begin() + 40, p.end());
    }
    EXPECT_EQ(carried, stream) << "the module took the stream byte-exact";

    mark = ndis::ReceiveCount(id_);
    ASSERT_EQ(Send({TcpSegment(kTcpFin | kTcpAck, seq, peer)}), NDIS_STATUS_SUCCESS);
    std::vector<Frame> finAck = Received(mark, 1);
    ASSERT_EQ(finAck.size(), 1u);
    EXPECT_EQ(finAck[0][33], kTcpFin | kTcpAck);
    EXPECT_EQ(Get32(finAck[0], 28), seq + 1);
}

} // namespace
} // namespace kelo::test
