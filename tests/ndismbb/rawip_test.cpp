// Raw-IP framing on the 802.3 medium: Ethernet headers taken off, frames of the wrong family or too short
// dropped and counted, and ARP requests answered locally through the transport's loopback.
#include "datapath_fixture.h"

namespace kelo::test {
namespace {

// Checks, on a connected adapter, what the send path makes of 802.3 frames: IP frames reach the
// fake transport as bare packets, ARP frames stay off it, and refused frames show up in the
// adapter's counters. Each test connects, sends one list through SendAndWait, then compares the
// completion status and the transport's writes with what the list should have produced. Answered
// ARP requests are also looked for on the receive side. The parameterised fixtures derive from
// this one and add only a case type.
class RawIpTest : public DataPathTest {
protected:
    void SetUp() override
    {
        // Set ahead of the base SetUp, so the fixture is built with this mode already in place.
        mode_ = Mode::Ndis60;
        DataPathTest::SetUp();
    }
    // Points at the six bytes inside the live adapter, so it may be used only once SetUp has set
    // adapter_.
    const UCHAR* Own() const { return adapter_->CurrentAddress; }
};

// ---- ARP requests: whether one is answered, and what the answer says
struct ArpCase {
    const char* name;
    ULONG sender;
    ULONG target;
    // True puts a non-zero MAC in the target field; false leaves it zero, as in a request that
    // does not know the owner yet.
    bool targetMacKnown;
    bool answered;
    uint16_t operation = 1;   // 1 request, 2 reply, 3 reverse request
};

class ArpTest : public RawIpTest, public ::testing::WithParamInterface<ArpCase> {};

TEST_P(ArpTest, RequestIsAnsweredOnlyWhenItAsksAndNeverSent)
{
    const ArpCase& c = GetParam();
    Connect();
    static const UCHAR zero[6] = {};
    static const UCHAR known[6] = {2, 9, 9, 9, 9, 9};
    // Taken before the send, so that only a frame received from here on can count as the answer.
    uint64_t received = ndis::ReceiveCount(id_);
    Frame arp = ArpRequest(Own(), c.sender, c.target, c.targetMacKnown ? known : zero);
    // Offset 20 is the operation field: 14 bytes of Ethernet header, then 6 bytes into the ARP
    // body.
    Put16(arp, 20, c.operation);
    TestNbl nbl({arp});
    // The list succeeds even when the request gets no answer: a swallowed ARP frame is not a send
    // failure.
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(fake_transport::Writes(transport_).empty()) << "an ARP frame reached the device";
    if (!c.answered) {
        EXPECT_EQ(ndis::ReceiveCount(id_), received);
        return;
    }
    auto frames = ReceivedSince(received, 1);
    ASSERT_EQ(frames.size(), 1u);
    const Frame& r = frames[0].data;
    ASSERT_EQ(r.size(), 42u);
    EXPECT_EQ(Frame(r.begin(), r.begin() + 6), Frame(Own(), Own() + 6)) << "to the asker";
    EXPECT_EQ(Frame(r.begin() + 6, r.begin() + 12), Frame(adapter_->PeerAddress, adapter_->PeerAddress + 6));
    EXPECT_EQ(Get16(r, 20), 2) << "a reply";
    EXPECT_EQ(Frame(r.begin() + 22, r.begin() + 28), Frame(adapter_->PeerAddress, adapter_->PeerAddress + 6));
    ULONG senderProtocol;
    // Copied because offset 28 need not be aligned for a ULONG. No byte swap is made, so the
    // target in the case has to be in wire order already.
    std::memcpy(&senderProtocol, &r[28], 4);
    EXPECT_EQ(senderProtocol, c.target) << "the peer owns the address asked for";
    EXPECT_EQ(Frame(r.begin() + 32, r.begin() + 38), Frame(Own(), Own() + 6));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArpTest,
    ::testing::Values(ArpCase{"OwnAddressAsksForTheGateway", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), false, true},
                      ArpCase{"ProbeForOurOwnAddress", 0, Ip4(10, 20, 30, 40), false, false},
                      ArpCase{"ProbeForAnotherAddress", 0, Ip4(10, 20, 30, 77), false, true},
                      ArpCase{"UnicastRefresh", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), true, false},
                      ArpCase{"Gratuitous", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 40), false, false},
                      ArpCase{"ReplyWithAZeroTargetMac", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), false, false, 2},
                      ArpCase{"ReplyWithAKnownTargetMac", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), true, false, 2},
                      ArpCase{"ReverseRequest", Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), false, false, 3}),
    [](const auto& row) { return std::string(row.param.name); });

// An ARP request answered locally does not stop the rest of its list.
TEST_F(RawIpTest, ArpAnsweredLocallyLetsTheRestOfItsListBeSent)
{
    Connect();
    static const UCHAR zero[6] = {};
    // The ARP request goes first, so the two writes expected below prove that the walk continued
    // past it.
    TestNbl nbl({ArpRequest(Own(), Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), zero), AsSent(UdpPacket(4, 90)),
                 AsSent(EchoRequest(4))});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    auto writes = fake_transport::Writes(transport_);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], UdpPacket(4, 90));
    EXPECT_EQ(writes[1], EchoRequest(4));
    // The ARP frame was consumed, not lost, so it may raise neither counter.
    EXPECT_EQ(adapter_->SendErrors, 0u);
    EXPECT_EQ(adapter_->NetBuffersNotSent, 0u);
}

// ---- frames the framing step refuses: never read past their end, dropped and counted, the rest of the list sent
struct FramingCase {
    const char* name;
    Frame frame;
    bool ipv6;                // the connection reported IPv6
    // 1 when the frame is too short for what it claims to be, 0 when its length is fine but its
    // family is refused.
    ULONG64 malformed;
};

class FramingTest : public RawIpTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, FrameIsDroppedAndCountedAndTheRestOfItsListSent)
{
    const FramingCase& c = GetParam();
    Connect(true, c.ipv6);
    // The refused frame leads the list; the good one behind it must still leave, stripped to its
    // bare packet.
    TestNbl nbl({c.frame, AsSent(UdpPacket(4, 70))});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_FAILURE) << "the list carries the refused frame";
    EXPECT_EQ(fake_transport::Writes(transport_), std::vector<Frame>{UdpPacket(4, 70)});
    EXPECT_EQ(adapter_->MalformedFrames, c.malformed);
    // Both kinds of refusal count here, so an unknown EtherType gives 1 not sent but 0 malformed.
    EXPECT_EQ(adapter_->NetBuffersNotSent, 1u);
    EXPECT_EQ(adapter_->SendErrors, 1u) << "the refused frame";
    EXPECT_EQ(adapter_->FramesSent, 1u) << "the frame after it";
}

Frame Bytes(size_t n, uint8_t fill = 0x11) { return Frame(n, fill); }

// Cuts a full request down, which keeps the ARP type at offset 12 for any length from 14 up. The
// frame is thus refused for its length: 41 bytes is one short of the 42 that Ethernet header and
// ARP body take.
Frame ShortArp(size_t length)
{
    static const UCHAR zero[6] = {};
    UCHAR mac[6] = {2, 1, 1, 1, 1, 1};
    Frame f = ArpRequest(mac, Ip4(10, 20, 30, 40), Ip4(10, 20, 30, 1), zero);
    f.resize(length);
    return f;
}

Frame WithType(Frame f, uint16_t type)
{
    // A frame under 14 bytes has no complete type field, and writing one would run past its end.
    if (f.size() >= 14) {
        Put16(f, 12, type);
    }
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"OneByte", Bytes(1), false, 1}, FramingCase{"ThirteenBytes", Bytes(13), false, 1},
                      FramingCase{"HeaderOnly", WithType(Bytes(14), 0x0800), false, 1},
                      FramingCase{"ArpOfFifteenBytes", ShortArp(15), false, 1},
                      FramingCase{"ArpOfFortyOneBytes", ShortArp(41), false, 1},
                      FramingCase{"Ipv6WithoutAnIpv6Connection", WithType(Bytes(60), 0x86DD), false, 0},
                      FramingCase{"UnknownEtherType", WithType(Bytes(60), 0x88CC), false, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Counterpart of the Ipv6WithoutAnIpv6Connection case: the same family passes once the connection
// reports IPv6.
TEST_F(RawIpTest, Ipv6FrameLeavesWithoutItsHeaderOnceIpv6IsConnected)
{
    Connect(true, true);
    TestNbl nbl({AsSent(EchoRequest(6))});
    EXPECT_EQ(SendAndWait(nbl), NDIS_STATUS_SUCCESS);
    auto writes = fake_transport::Writes(transport_);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], EchoRequest(6));
}

} // namespace
} // namespace kelo::test
