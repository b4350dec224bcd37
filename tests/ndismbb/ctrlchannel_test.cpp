// The HCP control channel and the worker: control reads kept posted, frames routed one at a time on the
// worker only, at most three counted sends unanswered, credits that neither leak nor go negative, and
// lengths from the transport and from callers bounded.
#include "hcp_client.h"
#include "miniport_fixture.h"

namespace kelo::test {
namespace {

class ControlChannelTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        adapter_ = BringUp(&id_);
        ASSERT_NE(adapter_, nullptr);
        transport_ = Transport(adapter_);
        Settle();
        // From here the test plays the device itself; the bring-up's frames are not counted.
        fake_transport::DisconnectHcpDevice(transport_);
        sentBase_ = fake_transport::SentFrames(transport_).size();
    }

    // Every read buffer is posted again: the frames delivered have been routed and given back.
    bool RoutedAll() const
    {
        return fake_transport::PendingControlReads(transport_) == 20u && ReadNoFence(&adapter_->ReadsPosted) == 20;
    }

    void QueueFrames(int count)
    {
        for (int i = 0; i < count; i++) {
            HCP_SendRequest(adapter_, nullptr, HCP_SVC_NAS, 0x20, nullptr, 1);
        }
        Settle();
    }

    std::vector<fake_transport::Frame> Sent() const
    {
        auto all = fake_transport::SentFrames(transport_);
        return std::vector<fake_transport::Frame>(all.begin() + (std::ptrdiff_t)sentBase_, all.end());
    }
    LONG InFlight() const { return Counts(adapter_).MessagesInFlight; }

    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDEVICE_OBJECT transport_ = nullptr;
    size_t sentBase_ = 0;
};

TEST_F(ControlChannelTest, FirstPassPostsEveryReadBuffer)
{
    EXPECT_EQ(fake_transport::PendingControlReads(transport_), 20u);
    EXPECT_EQ(adapter_->ReadsPosted, 20);
    EXPECT_TRUE(IsListEmpty(&adapter_->FreeReadBuffers));
}

TEST_F(ControlChannelTest, ReceivedFramesAreRoutedOnTheWorkerInOrder)
{
    for (USHORT t = 1; t <= 5; t++) {
        ASSERT_TRUE(fake_transport::DeliverResponse(transport_, ServiceResponse(HCP_SVC_NAS, 0, t)));
    }
    // Routed buffers are posted again; passes never overlap (the worker asserts it).
    ASSERT_TRUE(Eventually([&] { return RoutedAll(); }));
}

TEST_F(ControlChannelTest, CancelledReadReturnsToTheFreeListWithoutRouting)
{
    HVUSB_CloseDevice(transport_);   // cancels every queued read
    Settle();
    EXPECT_EQ(adapter_->ReadsPosted, 20);   // posted again by the pass the completions kicked
}

TEST_F(ControlChannelTest, AtMostThreeCountedSendsAreUnanswered)
{
    QueueFrames(4);
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 3u; }));
    Settle();
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_EQ(InFlight(), 3);
    EXPECT_EQ(adapter_->QueuedCount, 1);
    // The answer to the first send returns its credit and lets the fourth go.
    auto first = Sent()[0];
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, ServiceResponse(first[4], first[5], FrameTransaction(first))));
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 4u; }));
    EXPECT_EQ(InFlight(), 3);
}

TEST_F(ControlChannelTest, UnmatchedRepliesAndIndicationsReturnNoCredit)
{
    QueueFrames(3);
    ASSERT_TRUE(Eventually([&] { return InFlight() == 3; }));
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, ServiceResponse(HCP_SVC_NAS, 9, 999)));
    auto indication = ServiceResponse(HCP_SVC_NAS, 0, FrameTransaction(Sent()[0]));
    indication[6] = HCP_SVC_KIND_INDICATION;
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, indication));
    ASSERT_TRUE(Eventually([&] { return RoutedAll(); }));
    Settle();
    EXPECT_EQ(InFlight(), 3);
}

TEST_F(ControlChannelTest, RepliesNeverDriveTheCreditCountNegative)
{
    for (USHORT t = 100; t < 110; t++) {
        ASSERT_TRUE(fake_transport::DeliverResponse(transport_, ServiceResponse(HCP_SVC_WDS, 1, t)));
    }
    ASSERT_TRUE(Eventually([&] { return RoutedAll(); }));
    EXPECT_EQ(InFlight(), 0);
    QueueFrames(4);
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 3u; }));
    Settle();
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ControlChannelTest, FailedSendsGiveTheirCreditBack)
{
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    QueueFrames(6);
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 6u; }));
    Settle();
    EXPECT_EQ(InFlight(), 0);
    EXPECT_EQ(adapter_->SendFailures, 6);
}

TEST_F(ControlChannelTest, SendsThatCannotBeHandedOverGiveTheirCreditBack)
{
    kernel::PoolFailTag(MP_TAG_GENERAL, 2);   // the frame copies of two writes
    QueueFrames(2);
    Settle();
    EXPECT_EQ(InFlight(), 0);
    EXPECT_EQ(adapter_->SendFailures, 2);
    kernel::PoolClearFailures();
    QueueFrames(3);
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 3u; }));
}

TEST_F(ControlChannelTest, UnansweredCreditsAreReturnedAfterTheTimeOut)
{
    QueueFrames(4);
    ASSERT_TRUE(Eventually([&] { return InFlight() == 3; }));
    kernel::AdvanceMsAndSettle(MP_SEND_CREDIT_TIMEOUT_MS + 1);
    ndis::CheckForHang(id_);   // the tick wakes the worker
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 4u; }));
    EXPECT_EQ(InFlight(), 1);
}

// A request frame may carry a PIN or a password: one still queued behind the unanswered credits when the adapter
// halts is wiped before its free, as a sent one is.
USHORT SecretTlv(PMP_ADAPTER, PMP_REQUEST_SLOT, PHCP_MESSAGE_HEADER message)
{
    static const char secret[] = "4711-queued-secret";
    return HcpAppendTlv(message, 0x01, secret, (USHORT)(sizeof(secret) - 1)) ? message->TlvLength : HCP_TLV_OVERFLOW;
}

TEST_F(ControlChannelTest, FramesQueuedAtTheHaltAreWipedBeforeTheirFree)
{
    QueueFrames(3);
    ASSERT_TRUE(Eventually([&] { return InFlight() == 3; }));
    kernel::PoolWatchFreedBytes({"4711-queued-secret"});
    HCP_SendRequest(adapter_, nullptr, HCP_SVC_DMS, 0x28, SecretTlv, 1);
    Settle();
    ASSERT_EQ(ReadNoFence(&adapter_->QueuedCount), 1);
    kernel::SetAutoAdvance(true);
    ndis::HaltAdapter(id_);
    std::vector<ULONG> tags = kernel::PoolFreedWithWatchedBytes();
    kernel::PoolWatchFreedBytes({});
    for (ULONG tag : tags) {
        ADD_FAILURE() << "a block of tag '" << kernel::TagText(tag) << "' was freed holding the queued frame's secret";
    }
}

TEST_F(ControlChannelTest, ResponseLengthBeyondTheBufferIsRefused)
{
    ULONG_PTR lie = MPReadBufferSize(adapter_) + 100;
    ASSERT_TRUE(fake_transport::DeliverResponse(transport_, ServiceResponse(HCP_SVC_NAS, 0, 1), &lie));
    ASSERT_TRUE(Eventually([&] { return RoutedAll(); }));
}

TEST_F(ControlChannelTest, ReadsFailingAtOnceDoNotSpinTheWorker)
{
    // Take every posted read back, then make the transport refuse reads before they return.
    fake_transport::FailReadsAtOnce(transport_, STATUS_DELETE_PENDING);
    HVUSB_CloseDevice(transport_);
    Settle();
    const LONG passes = adapter_->PassesCompleted;
    const LONG failures = adapter_->ReadSyncFailures;
    EXPECT_GE(failures, 1);
    // Without the clock moving, nothing more happens: no repost loop.
    Settle();
    EXPECT_EQ(adapter_->ReadSyncFailures, failures);
    EXPECT_LE(adapter_->PassesCompleted - passes, 3);
    // After the back-off and a tick, reads are posted again once the transport takes them.
    fake_transport::FailReadsAtOnce(transport_, 0);
    kernel::AdvanceMsAndSettle(MP_READ_RETRY_BACKOFF_MS + 1);
    ndis::CheckForHang(id_);
    ASSERT_TRUE(Eventually([&] { return fake_transport::PendingControlReads(transport_) == 20u; }));
}

TEST_F(ControlChannelTest, SyncIoctlRefusesInputAboveTheLimit)
{
    std::vector<UCHAR> input(MP_USB_IOCTL_MAX_INPUT + 1, 0);
    ULONG returned = 7;
    EXPECT_EQ(MPUsbIoctlSync(adapter_, IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, input.data(), (ULONG)input.size(), &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
}

TEST_F(ControlChannelTest, SyncIoctlRefusesAReplyLargerThanTheInput)
{
    kernel::SetCheckEnabled(kernel::Check::InformationOverflow, false);
    fake_transport::SetForwardReply(transport_, STATUS_SUCCESS, 40);
    std::vector<UCHAR> input(32, 0xAB);
    ULONG returned = 0;
    EXPECT_EQ(MPUsbIoctlSync(adapter_, IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, input.data(), 32, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(input, std::vector<UCHAR>(32, 0xAB));
}

TEST_F(ControlChannelTest, SyncIoctlPassesTheTransportsAnswer)
{
    fake_transport::SetForwardReply(transport_, STATUS_SUCCESS, 16);
    std::vector<UCHAR> input(32, 0x5A);
    ULONG returned = 0;
    EXPECT_EQ(MPUsbIoctlSync(adapter_, IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, input.data(), 32, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    fake_transport::SetForwardReply(transport_, STATUS_CANCELLED, 0);
    EXPECT_EQ(MPUsbIoctlSync(adapter_, IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, input.data(), 32, &returned),
              STATUS_CANCELLED);
}

TEST_F(ControlChannelTest, DirectWritesAreNotCounted)
{
    UCHAR frame[13] = {1, 12, 0, 0, 0, 0, 0, 1, 0x22, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(MPWriteHcpMessage(adapter_, frame, sizeof(frame)), STATUS_PENDING);
    }
    Settle();
    EXPECT_EQ(Sent().size(), 5u);
    EXPECT_EQ(InFlight(), 0);
}

} // namespace
} // namespace kelo::test
