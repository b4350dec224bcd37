// A mobile-broadband connection end to end over the real USB transport: the adapter comes up on the module's
// network function, registers, connects, takes its IP settings, pings the module's peer and passes a TCP
// transfer through the miniport's send and receive paths, disconnects and halts with nothing left behind.
#include "net_packets.h"
#include "oid_call.h"
#include "usb_fixture.h"
#include "wwan_records.h"

namespace kelo::test {
namespace {

constexpr size_t kCtxConnectionId = 12, kCtxActivation = 16;
constexpr size_t kRegisterState = 12, kLinkConnectState = 4;
constexpr ULONG64 kLuid = 0x0006000000002101ull;    // the interface LUID NDIS gives the adapter
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAck = 0x10;

// The connection's own addresses as the module hands them out (10.64.1.2 behind the gateway 10.64.1.1).
Addresses Road()
{
    Addresses a;
    const uint8_t local[4] = {10, 64, 1, 2};
    const uint8_t gateway[4] = {10, 64, 1, 1};
    std::memcpy(a.local4, local, 4);
    std::memcpy(a.remote4, gateway, 4);
    return a;
}

uint32_t Get32(const Frame& f, size_t at) { return ((uint32_t)Get16(f, at) << 16) | Get16(f, at + 2); }
void Put32(Frame& f, size_t at, uint32_t v)
{
    Put16(f, at, (uint16_t)(v >> 16));
    Put16(f, at + 2, (uint16_t)v);
}

// One TCP segment of the host's connection to the peer's port 5001.
Frame TcpSegment(uint8_t flags, uint32_t seq, uint32_t ack, const Frame& payload = {})
{
    Frame t(20, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 5001);
    Put32(t, 4, seq);
    Put32(t, 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t, 14, 65535);
    t.insert(t.end(), payload.begin(), payload.end());
    return IpPacket(4, 6, t, 16, true, Road());
}

bool ChecksumHolds(const Frame& p, size_t from) { return sim::FoldChecksum(sim::InternetSum(&p[from], p.size() - from)) == 0; }

// The mobile-broadband road as the WWAN service walks it, on a module that searches until it is registered.
class UsbConnectionTest : public UsbTransportTest {
protected:
    void SetUp() override
    {
        UsbTransportTest::SetUp();
        sim::HcpDeviceConfig config = DefaultHcp();
        config.linkProtocols = 0x2;    // bare IP on the bulk pipes
        config.network.registrationState = 2;
        config.data.apn = "kelo.net";
        plug_ = &Plug({}, config);
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(ndis::InitializeAdapter(plug_->pdo, &id_, kLuid), NDIS_STATUS_SUCCESS);
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        ASSERT_NE(adapter_, nullptr);
        // What the WWAN service reads first: capabilities, ready state, radio, registration, packet service.
        const std::pair<NDIS_OID, NDIS_STATUS> first[] = {
            {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS},
            {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO},
            {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE},
            {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE},
            {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE},
        };
        for (const auto& q : first) {
            ASSERT_FALSE(Ask(NdisRequestQueryInformation, q.first, q.second, {}).empty());
        }
    }

    void TearDown() override
    {
        UsbTransportTest::TearDown();
        EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
    }

    // One WWAN OID answered by its indication; the clock moves while the handlers wait on it.
    std::vector<uint8_t> Ask(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data)
    {
        const uintptr_t requestId = ++requests_;
        OidCall call(type, oid, data.size(), requestId);
        std::copy(data.begin(), data.end(), call.Buffer());
        EXPECT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
        std::vector<uint8_t> answer;
        EXPECT_TRUE(AdvanceUntil(
            [&] {
                for (const ndis::Indication& i : ndis::Indications(id_)) {
                    if (i.code == code && i.requestId == (PVOID)requestId) {
                        answer = i.payload;
                        return true;
                    }
                }
                return false;
            },
            10, 5000))
            << "no answer to OID 0x" << std::hex << oid;
        kernel::Settle();
        return answer;
    }

    // The last link state the adapter indicated on its own (-1: none).
    int LinkState()
    {
        int state = -1;
        for (const ndis::Indication& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && i.code == NDIS_STATUS_LINK_STATE) {
                state = (int)PayloadU32(i.payload, kLinkConnectState);
            }
        }
        return state;
    }

    void Register()
    {
        std::vector<uint8_t> r = Ask(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                     SetRegisterRecord(0, "", 0));
        ASSERT_EQ(PayloadU32(r, WWAN_STATUS_OFFSET), (ULONG)NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PayloadU32(r, kRegisterState), 3u);    // home
    }

    // Connects and waits for the main thread's connected work to bring the link up with its settings.
    void Connect()
    {
        ContextRequest request;
        request.connectionId = 1;
        request.access = "kelo.net";
        std::vector<uint8_t> c = Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE,
                                     SetContextRecord(request));
        ASSERT_EQ(PayloadU32(c, WWAN_STATUS_OFFSET), (ULONG)NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PayloadU32(c, kCtxActivation), 1u);
        ASSERT_TRUE(AdvanceUntil([&] { return LinkState() == (int)MediaConnectStateConnected; }, 1, 5000));
        kernel::Settle();
    }

    std::vector<uint8_t> Disconnect()
    {
        ContextRequest request;
        request.connectionId = 1;
        request.command = kDeactivate;
        return Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request));
    }

    void Online()
    {
        Register();
        Connect();
    }

    // Sends the packets as one list and waits for its completion; the status it completed with.
    NDIS_STATUS Send(const std::vector<Frame>& packets)
    {
        TestNbl nbl(packets);
        const uint64_t before = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, nbl.List());
        EXPECT_TRUE(AdvanceUntil([&] { return ndis::SendCompletionCount(id_) > before; }, 1, 5000));
        kernel::Settle();
        return nbl.Status();
    }

    // The packets indicated after the first `from`, once `count` of them have come.
    std::vector<Frame> Received(uint64_t from, uint64_t count)
    {
        EXPECT_TRUE(AdvanceUntil([&] { return ndis::ReceiveCount(id_) >= from + count; }, 1, 5000))
            << ndis::ReceiveCount(id_) - from << " of " << count << " packets came";
        kernel::Settle();
        std::vector<ndis::ReceivedFrame> all = ndis::ReceivedFrames(id_);
        const uint64_t total = ndis::ReceiveCount(id_);
        std::vector<Frame> out;
        for (uint64_t i = from; i < total; i++) {
            out.push_back(all[all.size() - (size_t)(total - i)].data);
        }
        return out;
    }

    // The transfers the module took on its bulk-out pipe since the last look, zero-length ones left out.
    std::vector<Frame> AtModule()
    {
        std::vector<Frame> out;
        for (const sim::Bytes& b : plug_->function->TakePackets()) {
            if (!b.empty()) {
                out.push_back(b);
            }
        }
        return out;
    }

    std::vector<ULONG> AddressRows()
    {
        std::vector<ULONG> out;
        for (const MIB_UNICASTIPADDRESS_ROW& row : ndis::UnicastAddressRows()) {
            out.push_back(row.Address.Ipv4.sin_addr.S_addr);
        }
        return out;
    }

    Plugged* plug_ = nullptr;
    PMP_ADAPTER adapter_ = nullptr;
    ndis::AdapterId id_ = 0;
    uintptr_t requests_ = 0x100;
};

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
    EXPECT_EQ(PayloadU32(off, WWAN_STATUS_OFFSET), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(PayloadU32(off, kCtxActivation), 3u);    // deactivated
    EXPECT_EQ(PayloadU32(off, kCtxConnectionId), 1u);
    EXPECT_TRUE(AdvanceUntil([&] { return LinkState() == (int)MediaConnectStateDisconnected; }, 1, 5000));
    // The address stays with the interface: a reconnection with the same settings reuses it.
    EXPECT_EQ(AddressRows(), std::vector<ULONG>{Ip4(10, 64, 1, 2)});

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
