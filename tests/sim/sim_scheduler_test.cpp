// The module's action thread on its own: the sleeps it counts, one each time it goes idle; cancels and time order.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// A cancelled action never runs and a second cancel finds nothing; the others run in time order, those due
// at the same time in the order they were added. The last column is where each runs (-1: never).
struct CancelCase {
    const char* name;
    int64_t dueMs;
    bool cancelled;
    int position;
};

TEST_F(FunctionTest, CancelTakesOffOnlyThatActionAndTheRestRunInTimeOrder)
{
    const CancelCase cases[] = {
        {"late", 30, false, 2},
        {"early", 10, false, 0},
        {"early, cancelled", 10, true, -1},
        {"early, added last", 10, false, 1},
        {"middle, cancelled", 20, true, -1},
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const char*> ran;
    std::vector<Scheduler::Id> ids;
    for (const CancelCase& c : cases) {
        ids.push_back(scheduler_.After(c.dueMs, [&mutex, &changed, &ran, name = c.name] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(name);
            changed.notify_all();
        }));
    }
    for (size_t i = 0; i < ids.size(); i++) {
        if (cases[i].cancelled) {
            EXPECT_TRUE(scheduler_.Cancel(ids[i])) << cases[i].name;
            EXPECT_FALSE(scheduler_.Cancel(ids[i])) << cases[i].name;
        }
    }
    EXPECT_EQ(3u, scheduler_.Pending());
    kelo::clock::AdvanceMs(30);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 3; }));
    EXPECT_EQ(0u, scheduler_.Pending());
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const auto at = std::find(ran.begin(), ran.end(), cases[i].name);
        EXPECT_EQ(cases[i].position, at == ran.end() ? -1 : static_cast<int>(at - ran.begin()));
        EXPECT_FALSE(scheduler_.Cancel(ids[i])) << "an action run or cancelled already is not pending";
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
