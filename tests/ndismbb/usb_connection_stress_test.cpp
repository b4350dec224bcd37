// The connection's data path under concurrent senders over the real USB transport: every echo request of
// every thread reaches the module once, in its sender's order, and its reply is indicated once.
#include <map>
#include <set>

#include "usb_connection_fixture.h"

namespace kelo::test {
namespace {

using UsbConnectionStress = UsbConnectionTest;

TEST_F(UsbConnectionStress, PingsFromFourThreadsLeaveInOrderAndAreEachAnsweredOnce)
{
    constexpr int kThreads = 4, kPerThread = 25;
    Online();
    AtModule();
    const uint64_t sends = ndis::SendCompletionCount(id_);
    const uint64_t receives = ndis::ReceiveCount(id_);
    std::vector<std::unique_ptr<TestNbl>> lists;
    for (int t = 0; t < kThreads; t++) {
        for (int i = 1; i <= kPerThread; i++) {
            // Thread t numbers its requests t * 100 + 1 to t * 100 + 25, so thread 2 sends 201 to
            // 225: no number occurs twice, and dividing by 100 gives the sender back.
            Frame request = EchoRequest(4, 56 + 8 * t, Road(), (uint16_t)(t * 100 + i));
            lists.push_back(std::make_unique<TestNbl>(std::vector<Frame>{request}));
        }
    }
    {
        std::vector<std::unique_ptr<kernel::TestThread>> threads;
        for (int t = 0; t < kThreads; t++) {
            // t is captured by value because the loop changes it while earlier threads already
            // run. The vector of lists is complete by now, so the threads only read it.
            threads.push_back(std::make_unique<kernel::TestThread>([&, t] {
                for (int i = 0; i < kPerThread; i++) {
                    ndis::SendNetBufferLists(id_, lists[(size_t)(t * kPerThread + i)]->List());
                }
            }));
        }
        for (auto& thread : threads) {
            thread->Join();
        }
    }
    const uint64_t all = (uint64_t)kThreads * kPerThread;
    // The lists keep their packets until every send has completed, and their statuses mean
    // something only from then on. The exact count also fails on a surplus completion seen before
    // the wait ends.
    ASSERT_TRUE(AdvanceUntil([&] { return ndis::SendCompletionCount(id_) == sends + all; }, 1, 5000));
    std::vector<Frame> replies = Received(receives, all);
    for (const auto& list : lists) {
        EXPECT_EQ(list->Status(), NDIS_STATUS_SUCCESS);
    }
    std::map<uint16_t, int> answered;
    for (const Frame& r : replies) {
        // 20 bytes of IPv4 header and 8 of ICMP header; the sequence number is at 20 + 6.
        ASSERT_GE(r.size(), 28u);
        EXPECT_EQ(r[20], 0) << "echo reply";
        EXPECT_TRUE(ChecksumHolds(r, 20));
        answered[Get16(r, 26)]++;
    }
    EXPECT_EQ(answered.size(), (size_t)all);
    for (const auto& entry : answered) {
        EXPECT_EQ(entry.second, 1) << "sequence " << entry.first;
    }
    std::multiset<uint16_t> atModule;
    std::map<int, uint16_t> lastOfThread;
    for (const Frame& p : AtModule()) {
        const uint16_t sequence = Get16(p, 26);
        atModule.insert(sequence);
        // A sender's first lookup creates the entry as 0, which even thread 0's first number, 1,
        // exceeds. Threads may interleave: 1, 101, 2 passes.
        uint16_t& last = lastOfThread[sequence / 100];
        EXPECT_GT(sequence, last) << "each sender's packets leave in the order it sent them";
        last = sequence;
    }
    EXPECT_EQ(atModule.size(), (size_t)all);
    // The multiset keeps repeats and the set drops them, so equal sizes rule out a duplicate.
    EXPECT_EQ(std::set<uint16_t>(atModule.begin(), atModule.end()).size(), (size_t)all) << "each request once";
    EXPECT_EQ(plug_->function->Peer().Count().echoes, all);
}

} // namespace
} // namespace kelo::test
