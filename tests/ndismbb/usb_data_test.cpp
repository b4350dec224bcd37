// The transport's receive and transmit paths against the simulated module's bulk pipes.
#include <gtest/gtest.h>

#include "usb_data_fixture.h"

namespace kelo::test {
namespace {

// ---- receive

struct RxCase {
    const char* name;
    // True turns on raw-IP framing: the module sends bare IP packets and each read gets them
    // behind a 14-byte Ethernet header.
    bool ipOnly;
    std::vector<size_t> packets;        // pushed in this order, one transfer each
    std::vector<ULONG> reads;           // posted in this order before the packets
    // what each read got: status, then the packet it holds (index into packets, -1 none)
    std::vector<std::pair<NTSTATUS, int>> expected;
};

class UsbReceiveTable : public UsbDataTest, public ::testing::WithParamInterface<RxCase> {};

// Raw-IP framing as the miniport turns it on for a module that grants raw IP: the transport takes the
// Ethernet header for each packet from the adapter's addresses.
void UseIpOnlyFraming(PDEVICE_OBJECT device)
{
    MP_ADAPTER& adapter = *gWorld->adapter;
    // One byte is marked at the far end of each address, the first of CurrentAddress and the last
    // of PeerAddress, so a swapped or shifted address shows up in the expected header. The values
    // are set before the call that turns the framing on.
    adapter.RawIp = TRUE;
    adapter.CurrentAddress[0] = 0xAA;
    adapter.PeerAddress[5] = 0xBB;
    HVUSB_SetIpOnlyHeader(device);
}

// All reads are posted before the first packet, so the table decides alone which read meets which
// packet. The reads expected to end are awaited first; only then is it checked that the others are
// still waiting.
TEST_P(UsbReceiveTable, EachReadGetsWhatTheTableSays)
{
    const RxCase& c = GetParam();
    if (c.ipOnly) {
        UseIpOnlyFraming(device_);
    }
    std::vector<std::shared_ptr<Call>> reads;
    for (ULONG length : c.reads) {
        reads.push_back(ReadData(length));
    }
    std::vector<Frame> packets;
    for (size_t i = 0; i < c.packets.size(); i++) {
        // The seed is the index plus one, which gives each packet its own content, so a read that
        // got the wrong packet fails even where lengths agree.
        packets.push_back(Packet(c.packets[i], (uint8_t)(i + 1)));
        gWorld->function->PushBulkIn(packets.back());
    }
    for (size_t i = 0; i < c.expected.size(); i++) {
        const auto& [status, index] = c.expected[i];
        if (status == STATUS_PENDING) {
            continue;
        }
        ASSERT_TRUE(Eventually([&] { return reads[i]->Completions() == 1; })) << "read " << i;
    }
    // Lets the remaining work finish, so that a read completed by mistake is seen by the checks
    // for waiting reads.
    kernel::Settle();
    for (size_t i = 0; i < c.expected.size(); i++) {
        const auto& [status, index] = c.expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i]->Completions(), status == STATUS_PENDING ? 0 : 1);
        if (status == STATUS_PENDING) {
            continue;
        }
        EXPECT_EQ(reads[i]->Status(), status);
        Frame want;
        if (index >= 0) {
            if (c.ipOnly) {
                // The header is the 6-byte CurrentAddress as destination, the 6-byte PeerAddress
                // as source and the EtherType 0x0800 for IPv4, which Packet selects with its first
                // byte 0x45.
                want = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0x08, 0x00};
            }
            want.insert(want.end(), packets[index].begin(), packets[index].end());
        }
        // With index -1 nothing is added to the expected frame, so a failed read must report zero
        // bytes and hold no data.
        EXPECT_EQ(reads[i]->Information(), want.size());
        EXPECT_EQ(reads[i]->Output(), want);
    }
}

const NTSTATUS kTooSmall = STATUS_BUFFER_TOO_SMALL;
const NTSTATUS kOk = STATUS_SUCCESS;
// Marks a read that must still be waiting at the end; it is never compared with a completed
// request's status.
const NTSTATUS kWaits = STATUS_PENDING;

// 1514 bytes is the largest frame delivered, so 1515 is dropped and its read stays for the next
// packet. A read that is too small is different: it completes with an error and the packet waits
// for the next read. With raw IP the 14-byte header counts too: 1500 + 14 = 1514 fits a read of
// 1514, but 1501 + 14 = 1515 does not.
INSTANTIATE_TEST_SUITE_P(Sizes, UsbReceiveTable, ::testing::Values(
    RxCase{"LargestPacketIsDelivered", false, {1514}, {3028}, {{kOk, 0}}},
    RxCase{"OversizedPacketIsDroppedAndTheNextTakesTheSameRead", false, {1515, 10}, {3028, 3028},
           {{kOk, 1}, {kWaits, -1}}},
    RxCase{"ZeroLengthTransferConsumesItsRecordOnly", false, {0, 20}, {3028, 3028}, {{kOk, 1}, {kWaits, -1}}},
    RxCase{"PacketLongerThanTheReadWaitsForTheNextRead", false, {200}, {100, 3028}, {{kTooSmall, -1}, {kOk, 0}}},
    RxCase{"IpOnlyPutsTheHeaderFirst", true, {1500}, {1514}, {{kOk, 0}}},
    RxCase{"IpOnlyPacketOneByteTooLongWaitsForTheNextRead", true, {1501}, {1514, 1515}, {{kTooSmall, -1}, {kOk, 0}}},
    RxCase{"IpOnlyReadShorterThanTheHeaderIsTooSmall", true, {5}, {10, 3028}, {{kTooSmall, -1}, {kOk, 0}}},
    RxCase{"PacketsInOrderOfArrival", false, {30, 40, 50}, {3028, 3028, 3028}, {{kOk, 0}, {kOk, 1}, {kOk, 2}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UsbDataTest, PacketsReachTheReadsInOrderAlthoughTheBusCompletesThemInReverse)
{
    std::vector<std::shared_ptr<Call>> reads;
    std::vector<Frame> packets;
    // The lengths run from 60 to 71, so no two packets are alike and any swap is visible.
    for (int i = 0; i < 12; i++) {
        reads.push_back(ReadData());
        packets.push_back(Packet(60 + i, (uint8_t)i));
    }
    gWorld->function->PushBulkInCompletingInReverse(packets);
    // Waiting for the last read is enough: if the order is kept, the eleven reads before it have
    // already been completed.
    ASSERT_TRUE(Eventually([&] { return reads.back()->Completions() == 1; }));
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(reads[i]->Output(), packets[i]) << i;
    }
}

TEST_F(UsbDataTest, IpVersionSixPacketGetsItsEtherType)
{
    UseIpOnlyFraming(device_);
    auto read = ReadData();
    Frame packet = Packet(40, 3);
    // The upper four bits of the first byte are the IP version. 0x60 makes this an IPv6 packet,
    // where Packet would otherwise leave 0x45 for IPv4.
    packet[0] = 0x60;
    gWorld->function->PushBulkIn(packet);
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    const Frame out = read->Output();
    // 14 bytes of header and 40 of packet make 54. The EtherType follows the two 6-byte addresses,
    // at offsets 12 and 13, and is 0x86DD for IPv6.
    ASSERT_EQ(out.size(), 54u);
    EXPECT_EQ(out[12], 0x86);
    EXPECT_EQ(out[13], 0xDD);
}

TEST_F(UsbDataTest, PausedReadsHoldThePacketsUntilResumed)
{
    auto read = ReadData();
    HVUSB_SetReadState(Ext(), TRUE);
    EXPECT_EQ(BulkInParked(), 0u);              // the pause ended every transfer
    const Frame packet = Packet(33, 9);
    gWorld->function->PushBulkIn(packet);
    kernel::Settle();
    EXPECT_EQ(read->Completions(), 0);
    // All 33 bytes are still queued at the module, so the packet was not taken into the transport
    // during the pause.
    EXPECT_EQ(gWorld->function->BulkInQueued(), packet.size());
    HVUSB_SetReadState(Ext(), FALSE);
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    EXPECT_EQ(read->Output(), packet);
}

// A looped-back packet needs no waiting read to succeed. If one waits but is too small, as here
// with 100 bytes for a packet of 200, both requests fail with the same status and the read gets no
// part of the packet.
TEST_F(UsbDataTest, LoopbackWithoutAReadSucceedsAndATooSmallReadGetsNoData)
{
    auto none = Loopback(Packet(200, 1));
    AwaitCompletions({none.get()});
    EXPECT_EQ(none->Status(), STATUS_SUCCESS);
    auto read = ReadData(100);
    auto loop = Loopback(Packet(200, 2));
    AwaitCompletions({loop.get(), read.get()});
    EXPECT_EQ(loop->Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read->Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read->Information(), 0u);
}

TEST_F(UsbDataTest, CancelledReadCompletesOnceWithCancelledAndTheNextGetsThePacket)
{
    auto first = ReadData();
    auto second = ReadData();
    IoCancelIrp(first->Irp());
    // The cancel has to be finished before the packet is pushed; otherwise the first read could
    // still win it.
    ASSERT_TRUE(Eventually([&] { return first->Completions() == 1; }));
    const Frame packet = Packet(70, 4);
    gWorld->function->PushBulkIn(packet);
    ASSERT_TRUE(Eventually([&] { return second->Completions() == 1; }));
    kernel::Settle();
    EXPECT_EQ(first->Completions(), 1);
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
    EXPECT_EQ(first->Information(), 0u);
    EXPECT_EQ(second->Output(), packet);
}

// Transfers already waiting at the module were submitted before the fault was added, so the reads
// are paused and resumed to bring fresh ones into it. The packet arriving afterwards shows that
// the reader got over both errors.
TEST_F(UsbDataTest, TwoBulkInErrorsResetThePipeAndASuccessClearsTheCount)
{
    sim::Fault fault;
    fault.target = sim::Target::BulkIn;
    fault.count = 2;
    gWorld->function->AddFault(fault);
    HVUSB_SetReadState(Ext(), TRUE);            // the resume submits again, into the fault
    HVUSB_SetReadState(Ext(), FALSE);
    auto read = ReadData();
    const Frame packet = Packet(25, 5);
    gWorld->function->PushBulkIn(packet);
    // Pipe recovery sleeps on the virtual clock, so a plain wait would not let it finish.
    ASSERT_TRUE(EventuallyMovingTheClock([&] { return read->Completions() == 1; }));
    EXPECT_EQ(read->Output(), packet);
    // A successful transfer sets the error count back to zero, so errors only add up while nothing
    // succeeds between them.
    EXPECT_EQ(Ext()->Data->Reader.TransferErrors, 0u);
}

// ---- transmit

struct TxCase {
    const char* name;
    std::vector<size_t> writes;
    std::vector<uint32_t> transfers;    // bulk-out transfers the module took, zero-length packets included
};

class UsbTransmitTable : public UsbDataTest, public ::testing::WithParamInterface<TxCase> {};

// The writes are posted without waiting for each other, so later packets can already be queued
// when a zero-length packet falls due. The transfer list is compared in order and therefore also
// shows where that packet went.
TEST_P(UsbTransmitTable, TheModuleGetsEveryByteAndTheZeroLengthPackets)
{
    const TxCase& c = GetParam();
    std::vector<std::shared_ptr<Call>> writes;
    std::vector<Frame> packets;
    for (size_t i = 0; i < c.writes.size(); i++) {
        packets.push_back(Packet(c.writes[i], (uint8_t)(i * 3)));
        writes.push_back(Write(packets.back()));
    }
    for (size_t i = 0; i < writes.size(); i++) {
        ASSERT_TRUE(Eventually([&] { return writes[i]->Completions() == 1; })) << i;
        EXPECT_EQ(writes[i]->Status(), STATUS_SUCCESS);
        // The zero-length packet adds nothing to the length the write reports.
        EXPECT_EQ(writes[i]->Information(), c.writes[i]);
    }
    // The completion of the last write is not taken to mean that its zero-length packet has
    // arrived, so the number of transfers is awaited separately.
    ASSERT_TRUE(Eventually([&] { return gWorld->function->BulkOutTransfers().size() == c.transfers.size(); }));
    EXPECT_EQ(gWorld->function->BulkOutTransfers(), c.transfers);
    std::vector<Frame> sent = SentPackets();
    std::vector<Frame> nonEmpty;
    for (const Frame& f : sent) {
        // The module records zero-length packets as empty frames. They are left out here because
        // the transfer list has already accounted for them.
        if (!f.empty()) {
            nonEmpty.push_back(f);
        }
    }
    EXPECT_EQ(nonEmpty, packets);
}

// A transfer that fills its last 512-byte packet needs a zero-length packet to mark its end. 511
// bytes end in a short packet and need none; 1024 is two full packets, so the zero goes out before
// the 100 bytes that are already queued; 1514 is two full packets and 490 bytes, short again.
INSTANTIATE_TEST_SUITE_P(Sizes, UsbTransmitTable, ::testing::Values(
    TxCase{"ShortPacketHasNoZeroLengthPacket", {511}, {511}},
    TxCase{"FullPacketIsFollowedByAZeroLengthPacket", {512}, {512, 0}},
    TxCase{"ZeroLengthPacketGoesAheadOfTheQueuedPackets", {1024, 100, 1500}, {1024, 0, 100, 1500}},
    TxCase{"LargestPacket", {1514}, {1514}}),
    [](const auto& param) { return std::string(param.param.name); });

// A bulk-out pipe whose packets are 96 bytes (a size no bit mask tells the multiples of): the zero-length
// packet still follows exactly the writes that fill their last packet.
class UsbOddPacketTransmit : public UsbDataTest {
protected:
    sim::NetworkLayout Layout() const override
    {
        sim::NetworkLayout layout;
        layout.bulkMaxPacket = 96;
        return layout;
    }
};

TEST_F(UsbOddPacketTransmit, OnlyMultiplesOfThePacketSizeAreFollowedByAZeroLengthPacket)
{
    // These lengths tell a remainder from a mask with 95. 128 & 95 and 1024 & 95 are both 0,
    // although 128 leaves 32 and 1024 leaves 64 over a multiple of 96. 192 & 95 is 64, although
    // 192 is exactly two packets.
    const std::vector<size_t> lengths = {128, 192, 95, 96, 1440, 1024};
    // A zero follows 192, 96 and 1440, which are 2, 1 and 15 full packets; 128, 95 and 1024 end in
    // a short one.
    const std::vector<uint32_t> transfers = {128, 192, 0, 95, 96, 0, 1440, 0, 1024};
    std::vector<std::shared_ptr<Call>> writes;
    for (size_t i = 0; i < lengths.size(); i++) {
        writes.push_back(Write(Packet(lengths[i], (uint8_t)i)));
        ASSERT_TRUE(Eventually([&] { return writes[i]->Completions() == 1; })) << i;
        EXPECT_EQ(writes[i]->Status(), STATUS_SUCCESS);
        EXPECT_EQ(writes[i]->Information(), lengths[i]);
    }
    ASSERT_TRUE(Eventually([&] { return gWorld->function->BulkOutTransfers().size() == transfers.size(); }));
    EXPECT_EQ(gWorld->function->BulkOutTransfers(), transfers);
}

struct RefusalCase {
    const char* name;
    // False cancels the fixture's control read before the write is sent.
    bool controlRead;
    // False sends a query-remove first, which takes the device out of its started state.
    bool started;
    // False closes the transport before the write.
    bool open;
    size_t length;
    NTSTATUS status;
    uint32_t transfers;                 // bulk-out transfers the module took
};

class UsbWriteRefusals : public UsbDataTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UsbWriteRefusals, CompletesAtOnceWithNothingSent)
{
    const RefusalCase& c = GetParam();
    if (!c.controlRead) {
        IoCancelIrp(control_->Irp());
        // The read's completion and the fall of the outstanding count are separate events. The
        // write is refused because of the count, so the test waits for both.
        ASSERT_TRUE(Eventually([&] { return control_->Completions() == 1 && ReadAcquire(&Ext()->Outstanding[HvusbKindControl]) == 0; }));
    }
    std::unique_ptr<PnpCall> queryRemove;
    if (!c.started) {
        // The device leaves its started state at a query-remove.
        queryRemove = std::make_unique<PnpCall>(device_, IRP_MN_QUERY_REMOVE_DEVICE);
        ASSERT_TRUE(Eventually([&] { return queryRemove->completions.load() == 1; })) << "the query-remove did not end";
        ASSERT_EQ(queryRemove->status, STATUS_SUCCESS);
    }
    if (!c.open) {
        ASSERT_EQ(HVUSB_CloseDevice(device_), STATUS_SUCCESS);  // as the miniport closes its transport
    }
    auto write = Write(Packet(c.length, 1));
    // There is no wait before this check: a refused or empty write must be complete by the time
    // the dispatch call returns.
    EXPECT_EQ(write->Completions(), 1);
    EXPECT_EQ(write->Status(), c.status);
    EXPECT_EQ(write->Information(), 0u);
    // Gives the writer thread time to act, so a transfer sent late would still be counted.
    kernel::Settle();
    EXPECT_EQ(gWorld->function->BulkOutTransfers().size(), c.transfers);
}

// A device that is not started and a closed transport both give STATUS_DELETE_PENDING, and a write
// without a control read outstanding gives STATUS_CANCELLED. An empty write is the one case that
// succeeds, as there is nothing to send; it causes no transfer, not even a zero-length one.
INSTANTIATE_TEST_SUITE_P(Cases, UsbWriteRefusals, ::testing::Values(
    RefusalCase{"DeviceNotStartedIsNeverReportedAsSent", true, false, true, 100, STATUS_DELETE_PENDING, 0},
    RefusalCase{"TransportClosed", true, true, false, 100, STATUS_DELETE_PENDING, 0},
    RefusalCase{"NoDispatchPathRequestOutstanding", false, true, true, 100, STATUS_CANCELLED, 0},
    RefusalCase{"EmptyWrite", true, true, true, 0, STATUS_SUCCESS, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UsbDataTest, FourTransfersGoAtOnceAndTheFifthWhenASlotComesBack)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    // Exactly four transfers hang, one for each slot. The fault is then used up, so the fifth
    // write can succeed once it is sent.
    hang.count = 4;
    gWorld->function->AddFault(hang);
    std::vector<std::shared_ptr<Call>> writes;
    std::vector<Frame> packets;
    for (int i = 0; i < 5; i++) {
        packets.push_back(Packet(100 + i, (uint8_t)i));
        writes.push_back(Write(packets.back()));
    }
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 4; }));
    kernel::Settle();
    // Checked again after everything has settled, to show that the fifth write stays queued and
    // does not go out late.
    EXPECT_EQ(WritesInFlight(), 4u);
    EXPECT_TRUE(gWorld->function->BulkOutTransfers().empty());
    EXPECT_EQ(HVUSB_IrpQueueDepth(&Ext()->WriteQueue), 1);
    IoCancelIrp(writes[1]->Irp());              // its slot comes back
    ASSERT_TRUE(Eventually([&] { return writes[4]->Completions() == 1; }));
    EXPECT_EQ(writes[1]->Status(), STATUS_CANCELLED);
    EXPECT_EQ(writes[1]->Information(), 0u);
    EXPECT_EQ(writes[4]->Status(), STATUS_SUCCESS);
    EXPECT_EQ(SentPackets(), std::vector<Frame>{packets[4]});
    // Freeing one slot must not disturb the other three transfers. They still hang here and are
    // cancelled in TearDown.
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(writes[i]->Completions(), 0) << i;
    }
}

TEST_F(UsbFullSpeedDataTest, HeldTransfersAreSentAgainAfterTheReleaseInOrder)
{
    ASSERT_FALSE(Ext()->SpeedBits == 3 || Ext()->SpeedBits == 5 || Ext()->SpeedBits == 7);
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    // Two hangs catch the first two writes, while the third passes and completes.
    hang.count = 2;
    hang.length = 130;                          // the device took this much of each before the hold
    gWorld->function->AddFault(hang);
    std::vector<std::shared_ptr<Call>> writes;
    std::vector<Frame> packets;
    for (int i = 0; i < 3; i++) {
        packets.push_back(Packet(300 + i, (uint8_t)(i + 7)));
        writes.push_back(Write(packets.back()));
    }
    // A hung transfer is not in the transfer list, so the single entry is the third write. Waiting
    // for it fixes the order of what the module received before the hold begins.
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 2 && gWorld->function->BulkOutTransfers().size() == 1; }));
    HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 0);   // no uplink: hold
    // These checks follow without a wait: when the call returns, both transfers have been ended
    // and their requests are back in the write queue, not completed.
    EXPECT_EQ(WritesInFlight(), 0u);
    EXPECT_EQ(HVUSB_IrpQueueDepth(&Ext()->WriteQueue), 2);
    EXPECT_EQ(writes[0]->Completions(), 0);
    EXPECT_EQ(writes[1]->Completions(), 0);
    HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 1000);
    ASSERT_TRUE(Eventually([&] { return writes[1]->Completions() == 1 && writes[0]->Completions() == 1; }));
    EXPECT_EQ(writes[0]->Status(), STATUS_SUCCESS);
    // The write reports its whole length although it went out in two parts: 130 bytes before the
    // hold and 170 after it make 300.
    EXPECT_EQ(writes[0]->Information(), packets[0].size());
    EXPECT_EQ(writes[1]->Information(), packets[1].size());
    // Each held packet went on from where the device stopped taking it: byte-exact, nothing twice.
    auto rest = [&](int i) { return Frame(packets[i].begin() + 130, packets[i].end()); };
    auto head = [&](int i) { return Frame(packets[i].begin(), packets[i].begin() + 130); };
    // The third packet stands between the heads and the rests because it was sent before the hold.
    // The later transfers are 302, 170 and 171 bytes long, none a multiple of 64, so no empty
    // frames appear in the list.
    EXPECT_EQ(SentPackets(), (std::vector<Frame>{head(0), head(1), packets[2], rest(0), rest(1)}));
}

// Here the transfer in flight outlives the hold and only new writes wait. The release sends the
// second write while the first still hangs, which shows that the release does not depend on the
// older transfer.
TEST_F(UsbDataTest, HoldOnAUsb2DataPathOnlyStopsSending)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    hang.count = 1;
    gWorld->function->AddFault(hang);
    auto first = Write(Packet(100, 1));
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 1; }));
    HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 0);
    EXPECT_EQ(WritesInFlight(), 1u);            // kept in flight
    auto second = Write(Packet(100, 2));
    kernel::Settle();
    // The second write is accepted but neither completed nor sent while the hold lasts.
    EXPECT_EQ(second->Completions(), 0);
    EXPECT_TRUE(gWorld->function->BulkOutTransfers().empty());
    HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 1000);
    ASSERT_TRUE(Eventually([&] { return second->Completions() == 1; }));
    EXPECT_EQ(first->Completions(), 0);
    IoCancelIrp(first->Irp());
    ASSERT_TRUE(Eventually([&] { return first->Completions() == 1; }));
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
}

// The smallest error limit the settings allow.
class UsbDataErrorLimitTest : public UsbDataTest {
protected:
    void StoreSettings(const std::u16string& driverKey) override
    {
        // With a limit of 6, six failures in a row are tolerated and the seventh ends sending.
        kernel::RegSetDword(driverKey, u"HVDriverRetriesOnError", 6);
    }
};

TEST_F(UsbDataErrorLimitTest, TheErrorLimitStopsSendingAndTheMiniportSeesTheDeviceGone)
{
    sim::Fault fail;
    fail.target = sim::Target::BulkOut;
    fail.count = -1;
    gWorld->function->AddFault(fail);
    std::vector<std::shared_ptr<Call>> writes;
    for (int i = 0; i < 7; i++) {
        writes.push_back(Write(Packet(50, (uint8_t)i)));
        ASSERT_TRUE(EventuallyMovingTheClock([&] { return writes.back()->Completions() == 1; })) << i;
        EXPECT_NE(writes.back()->Status(), STATUS_SUCCESS);
        // The device must count as present after each of the first six failures and as gone right
        // after the seventh, where i is 6.
        EXPECT_EQ(HVUSB_IsDeviceGone(device_), i == 6) << i;
    }
    // With the fault removed the module would accept the next write, so its refusal can only come
    // from the transport's own state.
    gWorld->function->ClearFaults();
    auto after = Write(Packet(50, 9));
    EXPECT_EQ(after->Completions(), 1);
    EXPECT_EQ(after->Status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(after->Information(), 0u);
}

TEST_F(UsbDataErrorLimitTest, ACancelledTransferBetweenFailuresStartsTheCountAgain)
{
    sim::Fault fail;
    fail.target = sim::Target::BulkOut;
    // Six failures reach the limit without passing it, and they use up the fault, so the next
    // transfer meets the hang instead.
    fail.count = 6;
    gWorld->function->AddFault(fail);
    for (int i = 0; i < 6; i++) {
        auto write = Write(Packet(50, (uint8_t)i));
        ASSERT_TRUE(EventuallyMovingTheClock([&] { return write->Completions() == 1; }));
    }
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    gWorld->function->AddFault(hang);
    auto cancelled = Write(Packet(50, 7));
    // The write has to be in flight before it is cancelled. One cancelled while still queued would
    // not end a transfer, and that is what starts the count again.
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 1; }));
    IoCancelIrp(cancelled->Irp());
    ASSERT_TRUE(Eventually([&] { return cancelled->Completions() == 1; }));
    fail.count = 1;
    gWorld->function->AddFault(fail);
    auto failed = Write(Packet(50, 8));
    ASSERT_TRUE(EventuallyMovingTheClock([&] { return failed->Completions() == 1; }));
    // The count is 1 because the cancelled transfer set it back to zero. Had it gone on from six,
    // this failure would have been the seventh and the device would be gone.
    EXPECT_EQ(Ext()->Data->FailedTransfers, 1u);
    EXPECT_FALSE(HVUSB_IsDeviceGone(device_));
}

// ---- cleanup and close

TEST_F(UsbDataTest, CleanupCancelsWaitingReadsAndWritesInFlightThenCompletes)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    // The hang applies to every transfer. With a limit of four, a queued write could take a slot
    // freed by a cancel and succeed, which would break the status check below.
    hang.count = -1;
    gWorld->function->AddFault(hang);
    auto read = ReadData();
    std::vector<std::shared_ptr<Call>> writes;
    for (int i = 0; i < 6; i++) {
        writes.push_back(Write(Packet(100, (uint8_t)i)));
    }
    // Four of the six writes now fill the slots and two are still queued, so the cleanup has to
    // cancel both kinds.
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 4; }));
    auto cleanup = Cleanup();
    ASSERT_TRUE(Eventually([&] { return cleanup->Completions() == 1; }));
    // The cleanup also ends the fixture's control read, not just the data requests.
    AwaitCompletions({read.get(), control_.get()});
    for (auto& w : writes) {
        AwaitCompletions({w.get()});
        EXPECT_EQ(w->Completions(), 1);
        EXPECT_EQ(w->Status(), STATUS_CANCELLED);
    }
    EXPECT_EQ(cleanup->Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(control_->Status(), STATUS_CANCELLED);
    EXPECT_EQ(WritesInFlight(), 0u);
}

TEST_F(UsbDataTest, CloseEndsBothThreadsAndCompletesEveryRequestOnce)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    hang.count = -1;
    gWorld->function->AddFault(hang);
    auto reads = std::vector<std::shared_ptr<Call>>();
    for (int i = 0; i < 3; i++) {
        reads.push_back(ReadData());
    }
    auto w1 = Write(Packet(100, 1));
    auto w2 = Write(Packet(100, 2));
    // Both writes must be at the device first, so that the close has transfers in flight to end.
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 2; }));
    HVUSB_CloseDevice(device_);
    for (auto* c : {reads[0].get(), reads[1].get(), reads[2].get(), w1.get(), w2.get()}) {
        AwaitCompletions({c});
        EXPECT_EQ(c->Completions(), 1);
        EXPECT_EQ(c->Status(), STATUS_CANCELLED);
    }
    // Once the close has returned, neither data thread may run and no bulk-in transfer may still
    // wait at the module.
    EXPECT_FALSE(ReadUCharAcquire(&Ext()->Data->ReadRuns));
    EXPECT_FALSE(HVUSB_WriterRuns(&Ext()->Data->Writer));
    EXPECT_EQ(BulkInParked(), 0u);
}

// The miniport's purge when its data connection ends: the writer stops, every write, those in flight at
// the device included, completes once as cancelled, and the next connection starts the writer again (the
// miniport sends at DISPATCH_LEVEL, where no writer can start).
TEST_F(UsbDataTest, APurgeStopsTheWriterAndCompletesEveryWrite)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    // The first four writes use up the hang, so the write sent after the purge can succeed.
    hang.count = 4;
    gWorld->function->AddFault(hang);
    std::vector<std::shared_ptr<Call>> writes;
    for (int i = 0; i < 6; i++) {
        writes.push_back(Write(Packet(100, (uint8_t)i)));
    }
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 4; })) << "the writes did not reach the device";
    EXPECT_EQ(HVUSB_PurgeWrites(device_), STATUS_SUCCESS);
    for (size_t i = 0; i < writes.size(); i++) {
        AwaitCompletions({writes[i].get()});
        EXPECT_EQ(writes[i]->Completions(), 1) << "write " << i;
        EXPECT_EQ(writes[i]->Status(), STATUS_CANCELLED) << "write " << i;
    }
    // Checked only after every write has completed: the purge has to leave the writer stopped and
    // its slots free.
    EXPECT_FALSE(HVUSB_WriterRuns(&Ext()->Data->Writer)) << "the writer still runs";
    EXPECT_EQ(WritesInFlight(), 0u);
    // This call stands for the next connection and is what gets the writer running again. It is
    // made, and its effect awaited, before the IRQL is raised, because the writer cannot be
    // started from there.
    HVUSB_PauseReads(device_, TRUE);
    ASSERT_TRUE(Eventually([&] { return HVUSB_WriterRuns(&Ext()->Data->Writer); }))
        << "the next connection did not start the writer";
    const Frame next = Packet(80, 9);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    auto after = Write(next);
    // The level is lowered again before the wait below, since a thread must not block at
    // DISPATCH_LEVEL.
    KeLowerIrql(irql);
    ASSERT_TRUE(Eventually([&] { return after->Completions() == 1; })) << "a write after the purge was not sent";
    EXPECT_EQ(after->Status(), STATUS_SUCCESS);
    // Only the new packet has reached the module, so nothing from the purged writes was sent when
    // the writer started again.
    EXPECT_EQ(SentPackets(), std::vector<Frame>{next});
}

} // namespace
} // namespace kelo::test
