// Driver load and unload leave no pool behind, and a failure at any single allocation of load, AddDevice or
// start ends in a clean error status without a leak.
#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

class LoadTest : public SerialTest {
protected:
    // Each test calls Load itself, so it can read pool counters or arm a failure before the driver
    // makes its first allocation.
    LoadTest() { loadInSetUp_ = false; }
};

TEST_F(LoadTest, LoadAndUnloadReturnEveryTagToZero)
{
    ASSERT_EQ(STATUS_SUCCESS, Load());
    // Without pool held here, the zero check after unload would pass even if the counter saw
    // nothing.
    EXPECT_GT(k::PoolOutstanding(), 0u);
    UnloadAndCheckClean();
}

TEST_F(LoadTest, PortsComeAndGoWithoutLeaks)
{
    ASSERT_EQ(STATUS_SUCCESS, Load());
    PDEVICE_OBJECT a = Plug(u"COM5");
    PDEVICE_OBJECT b = Plug(u"COM6");
    Unplug(a);
    Unplug(b);
    UnloadAndCheckClean();
}

enum class Stage { Load, AddDevice, Start };

// CountAllocations measures a stage in a run without failures; the test then repeats the stage
// once per counted allocation, with RunWithFailure making that one fail.
class FailureInjection : public LoadTest, public ::testing::WithParamInterface<Stage> {
protected:
    // Allocations the stage makes when nothing fails.
    uint64_t CountAllocations(Stage stage)
    {
        uint64_t before = 0;
        if (stage == Stage::Load) {
            before = k::PoolAllocationCount();
            EXPECT_EQ(STATUS_SUCCESS, Load());
            return k::PoolAllocationCount() - before;
        }
        EXPECT_EQ(STATUS_SUCCESS, Load());
        PortOptions options;
        // With the start held back, Plug ends after AddDevice, so the allocations of AddDevice and
        // of start can be counted apart.
        options.start = false;
        before = k::PoolAllocationCount();
        NTSTATUS status = STATUS_SUCCESS;
        PDEVICE_OBJECT pdo = Plug(u"COM5", options, &status);
        EXPECT_EQ(STATUS_SUCCESS, status);
        if (stage == Stage::AddDevice) {
            return k::PoolAllocationCount() - before;
        }
        // Counting begins afresh here, so that AddDevice's allocations are not added to those of
        // start.
        before = k::PoolAllocationCount();
        EXPECT_EQ(STATUS_SUCCESS, Start(pdo));
        return k::PoolAllocationCount() - before;
    }

    // Runs the stage once with the n-th allocation failing; false when no failure was injected.
    bool RunWithFailure(Stage stage, uint64_t n, NTSTATUS* status)
    {
        // The injected count runs on across rounds, so only a rise above this value shows that the
        // failure struck in this one.
        const uint64_t injectedBefore = k::PoolInjectedFailures();
        if (stage == Stage::Load) {
            k::PoolFailNth(n);
            *status = Load();
            if (!NT_SUCCESS(*status)) {
                EXPECT_EQ(STATUS_UNSUCCESSFUL, *status);
                // After a failed load there is no driver to unload; the test skips its unload
                // check on this null.
                driver_ = nullptr;
            }
        } else {
            EXPECT_EQ(STATUS_SUCCESS, Load());
            PortOptions options;
            options.start = false;
            if (stage == Stage::AddDevice) {
                k::PoolFailNth(n);
                Plug(u"COM5", options, status);
            } else {
                PDEVICE_OBJECT pdo = Plug(u"COM5", options, status);
                EXPECT_EQ(STATUS_SUCCESS, *status);
                // Armed only after Load and Plug have succeeded, so that n counts allocations of
                // the start alone.
                k::PoolFailNth(n);
                *status = Start(pdo);
            }
        }
        // A failure that has not struck yet must not hit the removal and unload that follow.
        k::PoolClearFailures();
        return k::PoolInjectedFailures() > injectedBefore;
    }

    void Restart()
    {
        TearDown();
        SetUp();
    }
};

TEST_P(FailureInjection, EveryAllocationFailureIsCleanAndLeaksNothing)
{
    const Stage stage = GetParam();
    const uint64_t total = CountAllocations(stage);
    ASSERT_GT(total, 0u);
    for (uint64_t n = 1; n <= total; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        // The first pass also clears away the driver and port that CountAllocations left behind.
        Restart();
        NTSTATUS status = STATUS_SUCCESS;
        if (!RunWithFailure(stage, n, &status)) {
            continue;
        }
        // Either the stage fails with an error status, or it tolerates the failure (a traced-only buffer).
        EXPECT_TRUE(NT_SUCCESS(status) || NT_ERROR(status)) << std::hex << status;
        // STATUS_PENDING is 0x103, which NT_SUCCESS accepts, so the check above would let it
        // through.
        EXPECT_NE(STATUS_PENDING, status);
        for (PDEVICE_OBJECT pdo : pdos_) {
            k::RemoveDevice(pdo);
        }
        // The devices are gone by now; emptying the list keeps later cleanup from removing them
        // again.
        pdos_.clear();
        if (driver_ != nullptr) {
            UnloadAndCheckClean();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, FailureInjection, ::testing::Values(Stage::Load, Stage::AddDevice, Stage::Start),
                         [](const ::testing::TestParamInfo<Stage>& p) {
                             switch (p.param) {
                             case Stage::Load:
                                 return std::string("Load");
                             case Stage::AddDevice:
                                 return std::string("AddDevice");
                             default:
                                 return std::string("Start");
                             }
                         });

} // namespace
} // namespace kelo::serial_test
