// The network driver's lifecycles in a low-resources run: load, initialise an adapter against its module, a
// check-for-hang tick, halt and unload, again and again, with seeded random pool failures
// (KELO_LOW_RESOURCES_SEED; skipped without it). Refused initialisations are expected; a crash, a hang, a leak,
// a host problem or any verifier record is not.
#include <cstdlib>

#include "miniport_fixture.h"

namespace kelo::test {
namespace {

constexpr int kRounds = 20;
constexpr uint32_t kOneIn = 40; // one allocation attempt in forty fails, on average

using LowResourcesTest = MiniportTest;

TEST_F(LowResourcesTest, AdapterLifecyclesEndCleanUnderRandomPoolFailures)
{
    const char* seedText = std::getenv("KELO_LOW_RESOURCES_SEED");
    if (seedText == nullptr) {
        GTEST_SKIP() << "set KELO_LOW_RESOURCES_SEED to run";
    }
    const uint64_t seed = std::strtoull(seedText, nullptr, 10);
    kernel::SetAutoAdvance(true); // time-outs of a bring-up that lost an allocation pass without a test clock
    uint64_t injected = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        kernel::PoolFailRandomly(seed * 1000 + static_cast<uint64_t>(round), kOneIn);
        const uint64_t before = kernel::PoolInjectedFailures();
        if (NT_SUCCESS(LoadDriver())) {
            ndis::AdapterId id = 0;
            if (Initialize(NewPdo(1 + round % 8), &id) == NDIS_STATUS_SUCCESS) {
                ndis::CheckForHang(id);
                kernel::Settle();
                ndis::HaltAdapter(id);
            }
        } else {
            driver_ = nullptr;
        }
        injected += kernel::PoolInjectedFailures() - before;
        kernel::PoolClearFailures();
        const kernel::UnloadReport report = UnloadDriver();
        EXPECT_TRUE(report.clean()) << report.text();
        for (PDEVICE_OBJECT pdo : pdos_) {
            kernel::RemoveDevice(pdo);
        }
        pdos_.clear();
        EXPECT_EQ(kernel::PoolOutstanding(), 0u);
        EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
        ASSERT_FALSE(HasFailure());
    }
    kernel::SetAutoAdvance(false);
    EXPECT_GT(injected, 0u) << "the run injected failures";
}

} // namespace
} // namespace kelo::test
