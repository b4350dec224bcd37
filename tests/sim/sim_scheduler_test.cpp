// The module's action thread on its own: the sleeps it counts, one each time it goes idle.
#include <sched.h>

#include <atomic>
#include <thread>

#include "sim_fixture.h"

namespace kelo::sim::test {
namespace {

// Waits (by yielding, bounded) until `done` holds; false when it never does.
template <class Done>
bool Eventually(Done done)
{
    for (int i = 0; i < 2000000 && !done(); i++) {
        std::this_thread::yield();
    }
    return done();
}

TEST_F(FunctionTest, EachActionRunAfterTheThreadWentIdleCostsOneSleep)
{
    ASSERT_TRUE(Eventually([&] { return scheduler_.Sleeps() >= 1; }));
    std::atomic<int> runs{0};
    for (int round = 1; round <= 3; round++) {
        const uint64_t before = scheduler_.Sleeps();
        scheduler_.At(kelo::clock::Now(), [&] { runs++; });
        ASSERT_TRUE(Eventually([&] { return runs.load() == round && scheduler_.Sleeps() > before; }));
        EXPECT_EQ(before + 1, scheduler_.Sleeps()) << "round " << round;
    }
}

// The module stands for hardware: its thread, readied by a submission, does not take the processor from the
// driver thread that submitted.
TEST_F(FunctionTest, ActionsRunOnAThreadWithoutWakeupPreemption)
{
    std::atomic<int> policy{-1};
    scheduler_.At(kelo::clock::Now(), [&] { policy = sched_getscheduler(0); });
    ASSERT_TRUE(Eventually([&] { return policy.load() != -1; }));
    EXPECT_EQ(SCHED_BATCH, policy.load());
}

} // namespace
} // namespace kelo::sim::test
