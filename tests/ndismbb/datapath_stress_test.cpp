// Stress of the data path: sends at both IRQLs from several threads with cancels, answers flowing back
// and returned from the host's DPC, pauses and restarts, then surprise removal and halt. Every list must be
// completed or returned exactly once (the host checks) and nothing may be left.
#include <atomic>
#include <shared_mutex>
#include <thread>

#include "datapath_fixture.h"
#include "oid_call.h"

namespace kelo::test {
namespace {

class DataPathStressTest : public DataPathTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        mode_ = GetParam();
        DataPathTest::SetUp();
    }

    // The NDIS side of one sender: it never sends while the adapter pauses or is paused.
    void Sender(int index, int lists, std::vector<std::unique_ptr<TestNbl>>* out)
    {
        for (int i = 0; i < lists; i++) {
            std::vector<Frame> frames;
            for (int n = 0; n <= (i + index) % 3; n++) {
                frames.push_back(AsSent(i % 2 == 0 ? UdpPacket(4, 64 + (size_t)i) : EchoRequest(4, 16)));
            }
            auto nbl = std::make_unique<TestNbl>(frames);
            nbl->SetCancelId((PVOID)(uintptr_t)(1 + i % 4));
            {
                std::shared_lock<std::shared_mutex> running(ndisState_);
                ndis::SendNetBufferLists(id_, nbl->List(), i % 2 == 0 ? ndis::Irql::Passive : ndis::Irql::Dispatch);
            }
            out->push_back(std::move(nbl));
            if (i % 5 == 0) {
                ndis::CancelSends(id_, (PVOID)(uintptr_t)(1 + i % 4), ndis::Irql::Dispatch);
            }
        }
    }

    std::shared_mutex ndisState_;

    // OID_GEN_RCV_ERROR: failed and dropped reads, as the adapter answers it.
    ULONG ReceiveErrors()
    {
        OidCall call(NdisRequestQueryInformation, OID_GEN_RCV_ERROR, 4, 0x4E);
        EXPECT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_SUCCESS);
        return call.U32();
    }
};

TEST_P(DataPathStressTest, EveryListIsCompletedOrReturnedExactlyOnceThroughPausesAndRemoval)
{
    Connect();
    constexpr int kSenders = 3;
    constexpr int kLists = 150;
    std::vector<std::vector<std::unique_ptr<TestNbl>>> sent(kSenders);
    std::atomic<bool> sendersDone{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
        senders.emplace_back([this, s, &sent] { Sender(s, kLists, &sent[s]); });
    }
    std::thread pauser([&] {
        for (int round = 0; round < 5 && !sendersDone.load(); round++) {
            std::unique_lock<std::shared_mutex> paused(ndisState_);
            NDIS_STATUS status = ndis::PauseAdapter(id_);
            EXPECT_TRUE(status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING);
            EXPECT_TRUE(ndis::WaitPaused(id_)) << "a pause did not end";
            // (A read completing while paused counts itself as indicated for a moment, then drops its packet.)
            EXPECT_EQ(ndis::HeldReceives(id_), 0u) << "paused while the stack held lists";
            EXPECT_EQ(ndis::PendingSends(id_), 0u) << "paused with sends outstanding";
            EXPECT_EQ(ndis::RestartAdapter(id_), NDIS_STATUS_SUCCESS);
        }
    });
    for (std::thread& t : senders) {
        t.join();
    }
    sendersDone = true;
    pauser.join();
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    TestNbl late({AsSent(UdpPacket(4, 64))});
    ndis::SendNetBufferLists(id_, late.List(), ndis::Irql::Dispatch);
    EXPECT_EQ(late.Status(), NDIS_STATUS_FAILURE);
    ndis::HaltAdapter(id_);

    size_t total = 0;
    for (auto& lists : sent) {
        for (auto& nbl : lists) {
            NDIS_STATUS s = nbl->Status();
            EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_REQUEST_ABORTED || s == NDIS_STATUS_FAILURE)
                << std::hex << s;
            total++;
        }
    }
    EXPECT_EQ(total, (size_t)(kSenders * kLists));
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    EXPECT_EQ(ndis::Live().netBufferLists, 0u);
}

// A pause waits for the list the stack holds; meanwhile a posted read completes and is dropped (the adapter
// pauses) from the transport's DPC while the stack returns its list on another thread. Whichever comes last,
// the pause ends, once.
TEST_P(DataPathStressTest, PauseEndsOnceWhenADroppedReadRacesTheReturnedList)
{
    Connect();
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; round++) {
        ASSERT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) >= 2u; }))
            << "round " << round << ": the reads were not posted again";
        ndis::HoldReceives(id_, true);
        const uint64_t received = ndis::ReceiveCount(id_);
        ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
        ASSERT_TRUE(ndis::WaitReceives(id_, received + 1)) << "round " << round << ": the packet was not indicated";
        ASSERT_EQ(ndis::PauseAdapter(id_), NDIS_STATUS_PENDING) << "round " << round << ": paused while held";
        const ULONG dropsBefore = ReceiveErrors();
        std::thread returner([&] { ndis::ReturnHeldReceives(id_); });
        const bool dropped = fake_transport::DeliverPacket(transport_, UdpPacket(4, 65));
        returner.join();
        // The read the pause drops is counted before the round ends: none is left to land after the restart.
        ASSERT_TRUE(!dropped || Eventually([&] { return ReceiveErrors() == dropsBefore + 1; }))
            << "round " << round << ": the read completing during the pause was not dropped";
        ASSERT_TRUE(ndis::WaitPaused(id_)) << "round " << round << ": the pause did not end";
        ndis::HoldReceives(id_, false);
        ASSERT_EQ(ndis::RestartAdapter(id_), NDIS_STATUS_SUCCESS);
    }
    Settle();
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, DataPathStressTest, ::testing::Values(Mode::Ndis60, Mode::Ndis620),
                         [](const auto& row) { return std::string(ModeName(row.param)); });

} // namespace
} // namespace kelo::test
