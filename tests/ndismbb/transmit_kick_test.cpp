// A send record that waits behind writes in flight while the system sleeps: the main thread rests with it
// instead of looking at it again and again, and the change that can let it go wakes the thread: the sleep's
// end sends it, the last write in flight completing while the system still sleeps fails it. Every state is
// reached by real sends, writes the transport holds and the system's own set-power requests.
#include "datapath_fixture.h"
#include "hcp_mbb.h"

namespace kelo::test {
namespace {

class TransmitKickTest : public DataPathTest {
protected:
    // `held` lists sent, whose writes the transport holds; then the module's session comes up and, while the
    // main thread does its connected work, `waiting` lists are queued and the system goes to S3. When the
    // work ends the main thread finds them with writes in flight and the adapter asleep. Returns once the
    // stand-in is at rest with them.
    void WaitBehindHeldWritesAsleep(size_t held, size_t waiting)
    {
        fake_transport::HoldWrites(transport_, true);
        completionsBefore_ = ndis::SendCompletionCount(id_);
        writesBefore_ = fake_transport::Writes(transport_).size();
        for (size_t i = 0; i < held; i++) {
            held_.push_back(std::make_unique<TestNbl>(std::vector<Frame>{AsSent(UdpPacket(4, 80 + i))}));
            ndis::SendNetBufferLists(id_, held_.back()->List());
        }
        ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == held; }))
            << "the first writes did not reach the transport";
        const size_t linksBefore = LinkUps();
        StartSession();
        ASSERT_TRUE(Eventually([&] { return SettingsAnswered(); }))
            << "the connected work did not ask for the settings";
        Settle();
        ASSERT_EQ(LinkUps(), linksBefore) << "the connected work did not stop short of its report";
        passesBefore_ = Counts(adapter_).TransmitPasses;
        for (size_t i = 0; i < waiting; i++) {
            waiting_.push_back(std::make_unique<TestNbl>(std::vector<Frame>{AsSent(UdpPacket(4, 90 + i))}));
            ndis::SendNetBufferLists(id_, waiting_.back()->List());
        }
        ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_TRUE(AdvanceUntil([&] { return LinkUps() > linksBefore; })) << "the link was not reported up";
        ASSERT_TRUE(kernel::Settle()) << "the main thread did not come to rest while a record waits in the sleep";
    }

    bool SettingsAnswered()
    {
        for (const auto& c : Module(adapter_).Received()) {
            if (c.frame.service == HCP_SVC_WDS && c.frame.messageId == HCP_WDS_GET_CURRENT_SETTINGS && c.answered) {
                return true;
            }
        }
        return false;
    }

    // The status the list completed with, or nothing while it has not completed.
    std::optional<NDIS_STATUS> CompletedWith(TestNbl& nbl)
    {
        for (const auto& c : ndis::SendCompletions(id_)) {
            if (c.list == nbl.List()) {
                return c.status;
            }
        }
        return std::nullopt;
    }

    size_t WritesSince() { return fake_transport::Writes(transport_).size() - writesBefore_; }

    std::vector<std::unique_ptr<TestNbl>> held_;
    std::vector<std::unique_ptr<TestNbl>> waiting_;
    uint64_t completionsBefore_ = 0;
    size_t writesBefore_ = 0;
    LONG passesBefore_ = 0;
};

// The record's arrival wakes the main thread once; it then waits for the sleep or the write to change, also
// while virtual time runs on, and nothing reaches the device meanwhile.
TEST_F(TransmitKickTest, MainThreadRestsWhileARecordWaitsInASleep)
{
    WaitBehindHeldWritesAsleep(1, 1);
    EXPECT_EQ(Counts(adapter_).TransmitPasses - passesBefore_, 1) << "transmit passes for one waiting record";
    kernel::AdvanceMsAndSettle(1000);
    EXPECT_EQ(Counts(adapter_).TransmitPasses - passesBefore_, 1) << "the main thread looked at the record again";
    EXPECT_FALSE(CompletedWith(*waiting_[0]).has_value()) << "the waiting record completed";
    EXPECT_EQ(WritesSince(), 1u) << "a write started in the sleep";

    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 2u; }))
        << "the waiting record was not written after the sleep";
    fake_transport::HoldWrites(transport_, false);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completionsBefore_ + 2)) << "the lists did not complete";
}

// At the return to S0 the waiting record is written at once, while the write it waited behind is still held;
// both lists then complete with success.
TEST_F(TransmitKickTest, WaitingRecordGoesOutWhenTheSleepEnds)
{
    WaitBehindHeldWritesAsleep(1, 1);
    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 2u; }))
        << "the waiting record was not written when the sleep ended";
    const std::vector<Frame> writes = fake_transport::Writes(transport_);
    EXPECT_EQ(writes.back(), UdpPacket(4, 90)) << "what the second write carried";
    EXPECT_FALSE(CompletedWith(*held_[0]).has_value()) << "the held write's list completed";

    fake_transport::HoldWrites(transport_, false);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completionsBefore_ + 2)) << "the lists did not complete";
    EXPECT_EQ(CompletedWith(*held_[0]), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
    EXPECT_EQ(CompletedWith(*waiting_[0]), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
}

// Two writes in flight, two records behind them, the system still asleep: the first write's completion leaves
// the records waiting; the last one's fails both at once, without a write, and the data path runs again at S0.
TEST_F(TransmitKickTest, LastWriteInFlightLetsTheWaitingRecordsGo)
{
    WaitBehindHeldWritesAsleep(2, 2);
    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS, 1);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completionsBefore_ + 1)) << "the first held list did not complete";
    Settle();
    EXPECT_EQ(CompletedWith(*held_[0]), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
    EXPECT_FALSE(CompletedWith(*waiting_[0]).has_value()) << "a record went while a write was still in flight";

    fake_transport::CompleteHeldWrites(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(ndis::WaitSendCompletions(id_, completionsBefore_ + 4))
        << "the records waiting behind the last write were not let go when it completed";
    EXPECT_EQ(CompletedWith(*held_[1]), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
    for (auto& nbl : waiting_) {
        EXPECT_EQ(CompletedWith(*nbl), std::optional<NDIS_STATUS>(NDIS_STATUS_FAILURE)) << "a waiting record";
    }
    EXPECT_EQ(WritesSince(), 2u) << "a write started in the sleep";

    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    fake_transport::HoldWrites(transport_, false);
    TestNbl again({AsSent(UdpPacket(4, 100))});
    EXPECT_EQ(SendAndWait(again), NDIS_STATUS_SUCCESS);
}

} // namespace
} // namespace kelo::test
