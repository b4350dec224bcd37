// Reads and writes of service nodes: refusals, the framing of a write, sends one at a time, cancels, sends the
// module holds (one at a time, a cancel and a halt while one is on the wire), the delivery rules of received
// frames, bounded receive queues and the per-node failure limit.
#include "control_fixture.h"
#include "hcp_client.h"

namespace kelo::test {
namespace {

// Exercises service-node reads and writes from both ends: requests go in through node handles,
// while frames are observed at the simulated wire or injected as if the module had sent them.
// Wire().Hold and delayed control answers freeze a send at a chosen point so that cancels, queued
// writes and a halt can be tried against it. Derived fixtures add held sends, tracing and
// table-driven cases. A hold or delay has to be lifted before the handles and the adapter go down,
// which is why the teardowns release first and close afterwards.
class ControlQueueTest : public ControlDeviceTest {
protected:
    void SetUp() override
    {
        ControlDeviceTest::SetUp();
        main_ = OpenMain();
        ASSERT_NE(main_, nullptr);
    }
    void TearDown() override
    {
        // A test that stopped at a failed assertion may leave the wire held. It is freed here so
        // that closing the handles does not meet a send that cannot end.
        Wire().Hold(false);
        main_.reset();
        ControlDeviceTest::TearDown();
    }
    // Uses EXPECT because ASSERT needs a function returning void. A failed open is therefore
    // reported here and still handed back as null.
    FilePtr Node(uint8_t service = HCP_SVC_PDS)
    {
        FilePtr node = OpenService(*main_, service);
        EXPECT_NE(node, nullptr);
        return node;
    }
    // Frames the transport was given for `service` (control frames of the driver's own excluded).
    std::vector<ControlEndpoint::Frame> SentOf(uint8_t service)
    {
        std::vector<ControlEndpoint::Frame> out;
        for (auto& f : Wire().Sent()) {
            // The length is tested first so that reading byte 4, the service, stays inside the
            // frame. The client id follows at byte 5.
            if (f.size() >= HCP_MUX_HEADER_SIZE && f[4] == service) {
                out.push_back(f);
            }
        }
        return out;
    }
    // Builds a message with no TLVs, which a reader receives as 7 bytes. Tests tell messages apart
    // by the transaction, found at offset 1 of what a read returns.
    std::vector<uint8_t> Indication(uint8_t client, uint16_t transaction)
    {
        return DeviceFrame(HCP_SVC_PDS, client, HCP_SVC_KIND_INDICATION, kPdsEventReport, {}, transaction);
    }
    FilePtr main_;
};

// ---- refusals and the framing of a write

struct TransferCase {
    const char* name;
    // The request goes to the main handle instead of the node. A node is opened in either case.
    bool onMain;
    bool write;
    // The buffer size for a read, the message size for a write.
    size_t length;
    NTSTATUS status;
    // Bytes reported as transferred. For a write this counts the caller's message without the
    // header put in front of it.
    ULONG_PTR information;
    size_t sentFrame;   // bytes of the frame the transport got (0: nothing sent)
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class ControlTransferTest : public ControlQueueTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ControlTransferTest, EndsAsItShould)
{
    const TransferCase& c = GetParam();
    FilePtr node = Node();
    DeviceFile& target = c.onMain ? *main_ : *node;
    // Counted after the node is open, so the difference below holds only what this one request
    // sent.
    size_t before = SentOf(HCP_SVC_PDS).size();
    kernel::RequestPtr request;
    if (c.write) {
        std::vector<uint8_t> data(c.length, 0x5A);
        // Only messages long enough to matter get a valid flags byte. Shorter ones keep the
        // filler, and their outcome is set by their length.
        if (c.length >= 3) {
            data[0] = 0;   // a request message's flags
        }
        request = target.WriteAsync(data);
    } else {
        request = target.ReadAsync((ULONG)c.length);
    }
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(request->Status(), c.status);
    EXPECT_EQ(request->Information(), c.information);
    auto sent = SentOf(HCP_SVC_PDS);
    // At most one frame per request. A refused or empty write must leave no trace on the wire.
    ASSERT_EQ(sent.size() - before, c.sentFrame != 0 ? 1u : 0u);
    if (c.sentFrame != 0) {
        const auto& frame = sent.back();
        EXPECT_EQ(frame.size(), c.sentFrame);
        // The length field does not count the frame's first byte: a 7-byte message makes a frame
        // of 13 bytes whose field reads 12.
        EXPECT_EQ(HcpReadU16(&frame[1]), c.sentFrame - 1);
        // The caller's data carries no client id; the driver puts the node's own into the header.
        EXPECT_EQ(frame[5], ClientIdOf(*node));
    }
}

// A message needs at least 7 bytes, so 6 is refused and 7 goes out as 13 with the 6 header bytes.
// The last row would need a length field of 65531 + 6 - 1 = 65536, one more than 16 bits can hold,
// so it must be refused and not sent with a wrapped length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlTransferTest,
    ::testing::Values(TransferCase{"ReadOfZeroBytes", false, false, 0, STATUS_SUCCESS, 0, 0},
                      TransferCase{"ReadOnTheMainNode", true, false, 64, STATUS_UNSUCCESSFUL, 0, 0},
                      TransferCase{"WriteOfZeroBytes", false, true, 0, STATUS_SUCCESS, 0, 0},
                      TransferCase{"WriteOfSixBytes", false, true, 6, STATUS_UNSUCCESSFUL, 0, 0},
                      TransferCase{"WriteOfSevenBytes", false, true, 7, STATUS_SUCCESS, 7, 13},
                      TransferCase{"WriteOnTheMainNode", true, true, 7, STATUS_UNSUCCESSFUL, 0, 0},
                      TransferCase{"WriteOfTheLargestMessage", false, true, MPIOC_MAX_WRITE, STATUS_SUCCESS,
                                   MPIOC_MAX_WRITE, MPIOC_MAX_WRITE + 6},
                      TransferCase{"WriteAboveTheLargestMessage", false, true, MPIOC_MAX_WRITE + 1,
                                   STATUS_INVALID_PARAMETER, 0, 0},
                      TransferCase{"WriteThatWouldWrapTheMuxLength", false, true, 65531, STATUS_INVALID_PARAMETER, 0,
                                   0}),
    [](const ::testing::TestParamInfo<TransferCase>& p) { return std::string(p.param.name); });

TEST_F(ControlQueueTest, CancelledQueuedWriteNeverLeaves)
{
    FilePtr node = Node();
    // While the first send occupies the wire the second write stays queued in the node, where its
    // cancel can still take it back.
    Wire().Hold(true);
    auto first = node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    ASSERT_TRUE(Eventually([&] { return Wire().Held() == 1; }));
    auto second = node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 2, 0x20));
    second->Cancel();
    ASSERT_TRUE(second->Wait());
    EXPECT_EQ(second->Status(), STATUS_CANCELLED);
    Wire().Hold(false);
    ASSERT_TRUE(first->Wait());
    // Freeing the wire gives the node its chance to send the next write. Settling before the count
    // would reveal a cancelled one that left after all.
    Settle();
    EXPECT_EQ(SentOf(HCP_SVC_PDS).size(), 1u);
}

// A write whose send waits in the transport behind another node's send on the wire is stopped by its cancel:
// the node's thread cancels the transport's request, and the write ends cancelled before the wire is free.
TEST_F(ControlQueueTest, CancellingAWriteWhoseSendWaitsInTheTransportEndsItCancelled)
{
    // Two nodes are needed because one node sends one write at a time: a second write on the same
    // node would wait in the node and not reach the transport.
    FilePtr pds = Node(HCP_SVC_PDS);
    FilePtr wds = Node(HCP_SVC_WDS);
    Wire().Hold(true);
    auto first = pds->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    ASSERT_TRUE(Eventually([&] { return Wire().Held() == 1; })) << "the first send did not reach the wire";
    auto second = wds->WriteAsync(ServiceMessage(HCP_SVC_WDS, 2, 0x20));
    // Cancelling before the send is in the transport's queue would take the other path, the node's
    // own queue, which the test above covers.
    ASSERT_TRUE(Eventually([&] { return HVUSB_IrpQueueDepth(&HVUSB_Ext(adapter_->TransportDevice)->DispatchQueue) == 1; }))
        << "the second node's send did not reach the transport";
    second->Cancel();
    // Checked with the wire still held, so the end can only come from the cancel and not from the
    // send getting its turn.
    ASSERT_TRUE(Eventually([&] { return second->Done(); })) << "the cancelled write did not end while the wire was held";
    EXPECT_EQ(second->Status(), STATUS_CANCELLED);
    Wire().Hold(false);
    ASSERT_TRUE(first->Wait()) << "the held write did not end once the wire was free";
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(SentOf(HCP_SVC_WDS).size(), 0u) << "the cancelled write was sent";
}

// ---- sends held in the device: the module takes its time over SEND_ENCAPSULATED_COMMAND

class ControlSendHeldTest : public ControlQueueTest {
protected:
    static constexpr int64_t kHeldMs = 1000;   // within the transport's limit of a synchronous request

    void TearDown() override
    {
        // Faults are cleared first so that no further send gets delayed. Then the clock is moved
        // in steps of kHeldMs, at most ten, until the answers still outstanding are out, and only
        // then are the handles closed.
        function_->ClearFaults();
        AdvanceUntil([&] { return function_->DelayedAnswers() == 0; }, kHeldMs, 10);
        ControlQueueTest::TearDown();
    }
    // The next `count` sends are answered only once the clock has moved on by kHeldMs.
    void HoldSends(int count)
    {
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::Delay;
        fault.target = sim::Target::Control;
        fault.request = 0x00;   // SEND_ENCAPSULATED_COMMAND
        fault.count = count;
        fault.delayMs = kHeldMs;
        function_->AddFault(fault);
    }
    size_t HeldSends() const { return function_->DelayedAnswers(); }
    // Moves the clock by the full delay, which answers the send held now. A send that starts
    // afterwards gets a delay of its own.
    static void ReleaseHeldSend() { kernel::AdvanceMsAndSettle(kHeldMs); }
};

TEST_F(ControlSendHeldTest, ThreeWritesLeaveOneAfterAnother)
{
    FilePtr node = Node();
    // One delay for each of the three writes, so the test can stop at every one of them.
    HoldSends(3);
    std::vector<kernel::RequestPtr> writes;
    for (uint8_t i = 0; i < 3; i++) {
        writes.push_back(node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 0x10 + i, 0x20)));
    }
    for (uint8_t i = 0; i < 3; i++) {
        ASSERT_TRUE(Eventually([&] { return HeldSends() == 1; }));
        // Settling gives a second send the time to appear. Without it the count of 1 could merely
        // mean that it had not started yet.
        Settle();
        EXPECT_EQ(HeldSends(), 1u) << "a second send while one is outstanding";
        EXPECT_EQ(SentOf(HCP_SVC_PDS).size(), i) << "the held send has not reached the module yet";
        ReleaseHeldSend();
        ASSERT_TRUE(writes[i]->Wait());
        EXPECT_EQ(writes[i]->Status(), STATUS_SUCCESS);
        auto sent = SentOf(HCP_SVC_PDS);
        ASSERT_EQ(sent.size(), i + 1u);
        // The transaction sits at frame offset 7, after the 6 header bytes and the flags byte.
        // Round i must show 0x10 + i, so the third frame carries 0x12, which proves the order.
        EXPECT_EQ(HcpReadU16(&sent.back()[7]), 0x10 + i);
    }
}

// The transport owns a send once it is on the wire: the cancel does not take it back, and the write ends
// with the send's status once the module has taken the frame.
TEST_F(ControlSendHeldTest, CancellingTheWriteBeingSentEndsItWithTheSendsStatus)
{
    FilePtr node = Node();
    HoldSends(1);
    auto write = node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    // The cancel must come only after the send is at the module. Earlier it could still be taken
    // back and would end the write cancelled.
    ASSERT_TRUE(Eventually([&] { return HeldSends() == 1; }));
    write->Cancel();
    Settle();
    // The write's buffer and status belong to the send until it ends, so the cancel must leave the
    // write pending.
    EXPECT_FALSE(write->Done()) << "ended before its send";
    ReleaseHeldSend();
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(HCP_SVC_PDS).size(), 1u);
    EXPECT_EQ(HeldSends(), 0u);
}

TEST_F(ControlSendHeldTest, HaltWithOpenClientsEndsEverythingAndDeregisters)
{
    FilePtr pds = Node(HCP_SVC_PDS);
    FilePtr wds = Node(HCP_SVC_WDS);
    auto notify = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    // Requests of several kinds are outstanding when the halt comes: a wait, a read, a write in
    // flight and a write queued behind it.
    auto read = wds->ReadAsync(64);
    HoldSends(1);
    auto write = pds->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    ASSERT_TRUE(Eventually([&] { return HeldSends() == 1; }));
    auto queued = pds->WriteAsync(ServiceMessage(HCP_SVC_PDS, 2, 0x20));
    std::vector<uint8_t> token;
    ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'h', 'a', 'l', 't'}, 8, &token), STATUS_SUCCESS);
    std::u16string eventName = u"\\BaseNamedObjects\\" + InstanceGuid(1) + u"_1_halt";
    // The event exists and is unset before the halt, so the nullopt afterwards means it was
    // released and not that the name was wrong.
    EXPECT_EQ(kernel::NamedEventSignalled(eventName), std::optional<bool>(false));
    ASSERT_EQ(ControlDevices(), 1u);

    // The halt tells the clients first, then waits for the transport, whose send the module still holds.
    kernel::TestThread halt([&] { ndis::HaltAdapter(id_); });
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(PayloadOf(notify), MPIOC_NOTIFY_DEVICE_GONE);
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    // The queued write ends before the held send is released, so the halt does not send what is
    // still waiting.
    ASSERT_TRUE(queued->Wait());
    EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
    ReleaseHeldSend();
    halt.Join();

    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_SUCCESS) << "the send in flight ended as the module took it";
    // The client records are gone although the file handles are still open. What follows checks
    // that such handles can fail and close without them.
    EXPECT_TRUE(IsListEmpty(&gMp.UserClients));
    // No other handle holds this event, so releasing the driver's removes the object, unlike in
    // the lifecycle test that keeps a watcher.
    EXPECT_EQ(kernel::NamedEventSignalled(eventName), std::nullopt) << "set and released at halt";
    // Deregistered with handles open: the control device stays, orphaned, and serves only closes.
    EXPECT_EQ(ControlDevices(), 1u);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(MainPath(), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> data;
    // A read on an orphaned handle fails at once instead of pending, as nothing could end it any
    // more.
    EXPECT_EQ(pds->Read(&data, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pds->Close(), STATUS_SUCCESS);
    EXPECT_EQ(main_->Close(), STATUS_SUCCESS);
}

// ---- reads and delivery

TEST_F(ControlQueueTest, ShortReadFailsAndTheNextReadGetsTheMessage)
{
    FilePtr node = Node();
    uint8_t id = ClientIdOf(*node);
    ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_PDS, id, HCP_SVC_KIND_INDICATION, kPdsEventReport,
                                    {sim::hcp::TextTlv(0x10, "$GPGSA")})));
    std::vector<uint8_t> data;
    // The message is 16 bytes: 7 of header, 3 of TLV header and 6 of text. A buffer of 8 gets
    // nothing, not a truncated part.
    EXPECT_EQ(node->Read(&data, 8), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(data.empty());
    // The failed read must leave the message at the head of the queue, so a read with enough room
    // still gets it whole.
    ASSERT_EQ(node->Read(&data, 64), STATUS_SUCCESS);
    EXPECT_EQ(data.size(), 7u + 3u + 6u);
    EXPECT_EQ(std::string(data.end() - 6, data.end()), "$GPGSA");
}

TEST_F(ControlQueueTest, PendingReadTakesTheNextMessageForItsClientOnly)
{
    FilePtr a = Node();
    FilePtr b = Node();
    auto readA = a->ReadAsync(64);
    // Both nodes belong to the same service, so only the client id in the frame can decide which
    // read ends.
    auto readB = b->ReadAsync(64);
    ASSERT_TRUE(Deliver(Indication(ClientIdOf(*b), 0x42)));
    ASSERT_TRUE(readB->Wait());
    EXPECT_EQ(readB->Status(), STATUS_SUCCESS);
    EXPECT_EQ(HcpReadU16(&readB->Output()[1]), 0x42);
    EXPECT_FALSE(readA->Done());
    readA->Cancel();
    ASSERT_TRUE(readA->Wait());
    EXPECT_EQ(readA->Status(), STATUS_CANCELLED);
}

struct BroadcastCase {
    const char* name;
    uint8_t kind;
    // Whether a frame sent to the broadcast id ends the reads of the service's nodes.
    bool reachesClients;
};

void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.name; }

class ControlBroadcastTest : public ControlQueueTest, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(ControlBroadcastTest, ReachesEveryClientOfTheServiceOnlyAsAnIndication)
{
    const BroadcastCase& c = GetParam();
    FilePtr a = Node();
    FilePtr b = Node();
    FilePtr wds = Node(HCP_SVC_WDS);
    // The WDS read is the control: it has to stay pending in both cases, since a broadcast covers
    // a single service.
    std::vector<kernel::RequestPtr> reads = {a->ReadAsync(64), b->ReadAsync(64), wds->ReadAsync(64)};
    ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_PDS, HCP_BROADCAST_CLIENT_ID, c.kind, kPdsEventReport)));
    // A read that should not end cannot be waited for, so the driver is given time to settle
    // before the three are checked.
    Settle();
    EXPECT_EQ(reads[0]->Done(), c.reachesClients);
    EXPECT_EQ(reads[1]->Done(), c.reachesClients);
    EXPECT_FALSE(reads[2]->Done()) << "another service's client";
    for (auto& r : reads) {
        // Reads still pending are ended here so that none outlives its node's handle.
        r->Cancel();
        ASSERT_TRUE(r->Wait());
    }
}

// A response answers one client's request, so one addressed to the broadcast id has no reader and
// reaches nobody.
INSTANTIATE_TEST_SUITE_P(Kinds, ControlBroadcastTest,
                         ::testing::Values(BroadcastCase{"Indication", HCP_SVC_KIND_INDICATION, true},
                                           BroadcastCase{"Response", HCP_SVC_KIND_RESPONSE, false}),
                         [](const ::testing::TestParamInfo<BroadcastCase>& p) { return std::string(p.param.name); });

TEST_F(ControlQueueTest, ClientThatNeverReadsKeepsOnlyTheNewestMessages)
{
    FilePtr node = Node();
    uint8_t id = ClientIdOf(*node);
    // Six more than the cap. Transactions run from 0 to MPIOC_MAX_RECEIVED + 5, and 0 to 5 are
    // dropped as the later ones come in, so the first read returns 6.
    const int sent = MPIOC_MAX_RECEIVED + 6;
    for (int i = 0; i < sent; i++) {
        ASSERT_TRUE(Deliver(Indication(id, (uint16_t)i)));
    }
    std::vector<uint8_t> data;
    ASSERT_EQ(node->Read(&data, 64), STATUS_SUCCESS);
    EXPECT_EQ(HcpReadU16(&data[1]), sent - MPIOC_MAX_RECEIVED) << "the oldest messages went first";
    // Starts at 1 because the read above already took one. After the loop data holds the newest
    // message, sent - 1.
    for (int i = 1; i < (int)MPIOC_MAX_RECEIVED; i++) {
        ASSERT_EQ(node->Read(&data, 64), STATUS_SUCCESS);
    }
    EXPECT_EQ(HcpReadU16(&data[1]), sent - 1);
    auto more = node->ReadAsync(64);
    Settle();
    // Exactly the cap was kept: a read beyond it finds nothing and waits.
    EXPECT_FALSE(more->Done());
    more->Cancel();
    ASSERT_TRUE(more->Wait());
}

TEST_F(ControlQueueTest, ClosingANodeCancelsItsReadsAndTheNodeCannotBeOpenedAgain)
{
    FilePtr node = Node();
    // Two reads, because the close must empty the node's read queue and not just end the one at
    // its head.
    auto read1 = node->ReadAsync(64);
    auto read2 = node->ReadAsync(64);
    EXPECT_EQ(node->Close(), STATUS_SUCCESS);
    for (auto& r : {read1, read2}) {
        ASSERT_TRUE(r->Wait());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A node can be opened once for each allocation, so after the close the path leads nowhere
    // until another is allocated.
    EXPECT_EQ(Open(NodePath(HCP_SVC_PDS), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    Settle();
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].size(), 1u) << "only the driver's own id is left";
}

// ---- the consecutive-failure limit is per node

TEST_F(ControlQueueTest, FailuresOfOneNodeDoNotStopAnother)
{
    FilePtr a = Node();
    FilePtr b = Node();
    auto message = ServiceMessage(HCP_SVC_PDS, 1, 0x20);
    // From here the transport refuses sends, so each write ends as a failure that counts against
    // the node that made it.
    Wire().SetAccept(false);
    // Runs MPIOC_ERROR_LIMIT + 1 times. The last failure takes the count above the limit, and the
    // next write ends cancelled, a status that tells a stopped node from a failed send.
    for (int i = 0; i <= MPIOC_ERROR_LIMIT; i++) {
        EXPECT_EQ(a->Write(message), STATUS_UNSUCCESSFUL) << "send " << i;
    }
    EXPECT_EQ(a->Write(message), STATUS_CANCELLED) << "above the limit the node stops sending";
    EXPECT_EQ(b->Write(message), STATUS_UNSUCCESSFUL);
    Wire().SetAccept(true);
    EXPECT_EQ(b->Write(message), STATUS_SUCCESS) << "one failure of its own does not stop the other node";
    // Being stopped is lasting: the transport accepts again and node b sends, yet node a still
    // refuses.
    EXPECT_EQ(a->Write(message), STATUS_CANCELLED) << "another node's success does not restart this one";
}

TEST_F(ControlQueueTest, SuccessBetweenFailuresRestartsTheCount)
{
    FilePtr a = Node();
    auto message = ServiceMessage(HCP_SVC_PDS, 1, 0x20);
    // The two rounds together fail twice the limit, with a success after each. If the success did
    // not reset the count, the second round would go above the limit and its writes would end
    // cancelled.
    for (int round = 0; round < 2; round++) {
        Wire().SetAccept(false);
        for (int i = 0; i < MPIOC_ERROR_LIMIT; i++) {
            EXPECT_EQ(a->Write(message), STATUS_UNSUCCESSFUL);
        }
        Wire().SetAccept(true);
        EXPECT_EQ(a->Write(message), STATUS_SUCCESS);
    }
}

// ---- a pending read and the size of the message it meets

struct PendingReadCase {
    const char* name;
    ULONG length;          // of the pending read; the message is 7 bytes
    NTSTATUS status;       // the pending read's end
    size_t received;       // bytes it received
    // True only when the read was too short, since a message that was delivered must not appear a
    // second time.
    bool leftForNextRead;  // the message waits for the next read
};

void PrintTo(const PendingReadCase& c, std::ostream* os) { *os << c.name; }

class ControlPendingReadTest : public ControlQueueTest, public ::testing::WithParamInterface<PendingReadCase> {};

TEST_P(ControlPendingReadTest, TakesTheMessageOnlyWhenItFitsAndLosesNone)
{
    const PendingReadCase& c = GetParam();
    FilePtr node = Node();
    // The read has to be pending before the message comes, so that delivery meets a waiting read
    // instead of putting the message in the queue.
    auto pending = node->ReadAsync(c.length);
    Settle();
    ASSERT_FALSE(pending->Done()) << "no message yet";
    ASSERT_TRUE(Deliver(Indication(ClientIdOf(*node), 0x51)));
    ASSERT_TRUE(pending->Wait()) << "the message did not end the pending read";
    EXPECT_EQ(pending->Status(), c.status);
    EXPECT_EQ(pending->Output().size(), c.received);
    // A second read with ample room shows where the message went: it ends at once if the message
    // was kept and stays pending if it was consumed.
    auto next = node->ReadAsync(64);
    Settle();
    ASSERT_EQ(next->Done(), c.leftForNextRead);
    if (c.leftForNextRead) {
        EXPECT_EQ(next->Status(), STATUS_SUCCESS);
        ASSERT_EQ(next->Output().size(), 7u);
        // The transaction identifies it as the same message, kept intact after the short read had
        // failed.
        EXPECT_EQ(HcpReadU16(&next->Output()[1]), 0x51);
    } else {
        next->Cancel();
        ASSERT_TRUE(next->Wait());
    }
}

// The message is 7 bytes, so 6, 7 and 64 cover just too small, exactly enough and more than
// needed. A larger buffer still reports 7.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ControlPendingReadTest,
    ::testing::Values(PendingReadCase{"OneByteShort", 6, STATUS_BUFFER_TOO_SMALL, 0, true},
                      PendingReadCase{"ExactlyTheMessage", 7, STATUS_SUCCESS, 7, false},
                      PendingReadCase{"Larger", 64, STATUS_SUCCESS, 7, false}),
    [](const ::testing::TestParamInfo<PendingReadCase>& p) { return std::string(p.param.name); });

TEST_F(ControlQueueTest, AReadTakingAKeptMessageMakesRoomForAnother)
{
    FilePtr node = Node();
    uint8_t id = ClientIdOf(*node);
    const int taken = 10;
    // Runs on through both delivery loops, so a message's transaction is also its place in the
    // overall order.
    uint16_t transaction = 0;
    for (int i = 0; i < (int)MPIOC_MAX_RECEIVED; i++) {
        ASSERT_TRUE(Deliver(Indication(id, transaction++)));
    }
    std::vector<uint8_t> data;
    for (int i = 0; i < taken; i++) {
        ASSERT_EQ(node->Read(&data, 64), STATUS_SUCCESS);
        EXPECT_EQ(HcpReadU16(&data[1]), i);
    }
    // Ten reads made room for ten messages, so the queue is back at the cap and not over it. If
    // reads did not lower the kept count, these would push out messages 10 to 19 and the loop
    // below would start at a later number.
    for (int i = 0; i < taken; i++) {
        ASSERT_TRUE(Deliver(Indication(id, transaction++)));
    }
    for (int i = taken; i < (int)MPIOC_MAX_RECEIVED + taken; i++) {
        ASSERT_EQ(node->Read(&data, 64), STATUS_SUCCESS) << "message " << i;
        EXPECT_EQ(HcpReadU16(&data[1]), i) << "kept to the cap after the reads: none dropped";
    }
    auto more = node->ReadAsync(64);
    Settle();
    EXPECT_FALSE(more->Done());
    more->Cancel();
    ASSERT_TRUE(more->Wait());
}

// ---- the kept message's dump

class ControlTracedQueueTest : public ControlQueueTest {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so that the adapter comes up with its tracing already on.
        debugMask_ = 0xFF;
        ControlQueueTest::SetUp();
    }
};

TEST_F(ControlTracedQueueTest, AKeptAnswerCarryingAPasswordIsDumpedWithoutIt)
{
    FilePtr wds = Node(HCP_SVC_WDS);
    const std::string password(24, 'z');
    // Drops the lines from setup, so the search below sees only what the delivery traced.
    kernel::ClearTrace();
    ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_WDS, ClientIdOf(*wds), HCP_SVC_KIND_RESPONSE, 0x20,
                                    {sim::hcp::TextTlv(0x17, password)}, 0x61)));
    bool dumped = false;
    for (const std::string& line : kernel::TraceTexts()) {
        // Without this flag the two checks below would also pass if nothing had been dumped.
        dumped = dumped || line.find("<HcpData>") != std::string::npos;
        // The letter z is 0x7A, so a run of the password would show as "7A 7A" in a hex dump and
        // as "zzzz" in a text one. Both forms are searched.
        EXPECT_EQ(line.find("7A 7A"), std::string::npos) << line;
        EXPECT_EQ(line.find("zzzz"), std::string::npos) << line;
    }
    EXPECT_TRUE(dumped) << "the kept message was not dumped at all";
    std::vector<uint8_t> data;
    ASSERT_EQ(wds->Read(&data, 128), STATUS_SUCCESS);
    // Leaving the password out applies to the dump alone. The kept message itself must not be
    // altered.
    EXPECT_EQ(std::string(data.end() - (ptrdiff_t)password.size(), data.end()), password) << "the reader gets it whole";
}

// A frame too short for its headers is dropped before a byte of them is read: each is an exact-size copy, so
// a read past it is an address-sanitizer report.
TEST_F(ControlQueueTest, AFrameShorterThanItsHeadersIsDroppedUnread)
{
    FilePtr node = Node();
    // Starts from a valid frame for an existing client, so a cut copy is dropped for its length
    // and not for an unknown id.
    const std::vector<uint8_t> whole = Indication(ClientIdOf(*node), 1);
    // One byte, a cut inside the header just before the client id, and one byte short of where the
    // service message begins.
    for (size_t length : {(size_t)1, (size_t)5, (size_t)HCP_SERVICE_MESSAGE_OFFSET - 1}) {
        std::unique_ptr<UCHAR[]> frame(new UCHAR[length]);
        std::memcpy(frame.get(), whole.data(), length);
        // Called directly and not through the wire, so the driver sees this very allocation and
        // not a copy in a larger buffer.
        HCP_DeliverToClients(adapter_, frame.get(), (ULONG)length);
    }
    // No frame at all has to be harmless too.
    HCP_DeliverToClients(adapter_, nullptr, 0);
    auto read = node->ReadAsync(64);
    Settle();
    EXPECT_FALSE(read->Done()) << "a short frame reached the node";
    read->Cancel();
    ASSERT_TRUE(read->Wait());
}

// ---- secrets through a node

// Where the copy of a secret a node carried ends: a PIN-verify request the program wrote (in the write
// thread's frame buffer), or a profile answer with its password the module sent (kept for a read).
enum class SecretEnd { FrameRegrown, FrameAtClose, KeptThenRead, KeptThenPurged, KeptThenDroppedByTheCap };

struct SecretCase {
    const char* name;
    SecretEnd end;
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class ControlSecretTest : public ControlQueueTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ControlSecretTest, NoFreedBlockHoldsIt)
{
    const std::string pin = "90417263";
    const std::string password = "Pa55-w0rd-of-the-APN";
    // The watch is set before the node opens, so that blocks freed from then on are searched for
    // either secret.
    kernel::PoolWatchFreedBytes({pin, password});
    const SecretEnd end = GetParam().end;
    // The written PIN goes to the DMS service and the received password to WDS, so the node has to
    // match the direction under test.
    FilePtr node = Node(end == SecretEnd::FrameRegrown || end == SecretEnd::FrameAtClose ? HCP_SVC_DMS : HCP_SVC_WDS);
    const uint8_t id = ClientIdOf(*node);
    std::vector<uint8_t> data;
    switch (end) {
    case SecretEnd::FrameRegrown:
    case SecretEnd::FrameAtClose: {
        // The TLV's value is a leading byte, the PIN's length and its digits: 10 bytes for this
        // 8-digit PIN.
        std::vector<uint8_t> verify = {0x01, (uint8_t)pin.size()};
        verify.insert(verify.end(), pin.begin(), pin.end());
        ASSERT_EQ(node->Write(ServiceMessage(HCP_SVC_DMS, 1, 0x28, {sim::hcp::BytesTlv(0x01, verify)})), STATUS_SUCCESS);
        if (end == SecretEnd::FrameRegrown) {
            // The 200-character text makes this message much longer than the first, so the frame
            // buffer has to grow and the old block, which held the PIN, is freed.
            ASSERT_EQ(node->Write(ServiceMessage(HCP_SVC_DMS, 2, 0x20, {sim::hcp::TextTlv(0x10, std::string(200, 'a'))})),
                      STATUS_SUCCESS);
        } else {
            // Closing the node ends its use of the frame buffer, so here the block is freed
            // without having been replaced.
            EXPECT_EQ(node->Close(), STATUS_SUCCESS);
        }
        break;
    }
    case SecretEnd::KeptThenRead:
    case SecretEnd::KeptThenPurged:
    case SecretEnd::KeptThenDroppedByTheCap:
        ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_WDS, id, HCP_SVC_KIND_RESPONSE, 0x2B,
                                        {sim::hcp::TextTlv(0x17, password)}, 0x61)));
        if (end == SecretEnd::KeptThenRead) {
            ASSERT_EQ(node->Read(&data, 128), STATUS_SUCCESS);
        } else if (end == SecretEnd::KeptThenPurged) {
            // Cleanup discards the kept answer without a read having taken it.
            EXPECT_EQ(node->Cleanup(), STATUS_SUCCESS);
        } else {
            // The answer is the oldest message. After MPIOC_MAX_RECEIVED - 1 indications the queue
            // is exactly full, and the last one pushes the answer out.
            for (ULONG i = 0; i < MPIOC_MAX_RECEIVED; i++) {
                ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_WDS, id, HCP_SVC_KIND_INDICATION, 0x22, {}, (uint16_t)i)));
            }
        }
        break;
    }
    // Buffers may be freed on the driver's threads after the call has returned, so the result is
    // collected only once things are quiet.
    Settle();
    std::vector<ULONG> tags = kernel::PoolFreedWithWatchedBytes();
    // The tags are collected first and the watch ended next, so the teardown's own frees are not
    // searched.
    kernel::PoolWatchFreedBytes({});
    for (ULONG tag : tags) {
        // Reports every tag found, and the tag tells which kind of block was freed without being
        // wiped.
        ADD_FAILURE() << "a block of tag '" << kernel::TagText(tag) << "' was freed holding the secret";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ControlSecretTest,
                         ::testing::Values(SecretCase{"WrittenThenTheFrameBufferGrows", SecretEnd::FrameRegrown},
                                           SecretCase{"WrittenThenTheNodeCloses", SecretEnd::FrameAtClose},
                                           SecretCase{"KeptThenRead", SecretEnd::KeptThenRead},
                                           SecretCase{"KeptThenPurgedByCleanup", SecretEnd::KeptThenPurged},
                                           SecretCase{"KeptThenDroppedByTheCap", SecretEnd::KeptThenDroppedByTheCap}),
                         [](const ::testing::TestParamInfo<SecretCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
