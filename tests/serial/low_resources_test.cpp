// The serial driver's lifecycles in a low-resources run: load, plug, start, open, write and read, close, remove
// and unload, again and again, with seeded random pool failures (KELO_LOW_RESOURCES_SEED; skipped without it).
// Refused starts and failed requests are expected; a crash, a hang, a leak or any verifier record is not.
#include <cstdlib>

#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr int kRounds = 40;
constexpr uint32_t kOneIn = 6; // every sixth allocation attempt fails, on average

class LowResourcesTest : public SerialTest {
protected:
    LowResourcesTest() { loadInSetUp_ = false; }
};

TEST_F(LowResourcesTest, LifecyclesEndCleanUnderRandomPoolFailures)
{
    const char* seedText = std::getenv("KELO_LOW_RESOURCES_SEED");
    if (seedText == nullptr) {
        GTEST_SKIP() << "set KELO_LOW_RESOURCES_SEED to run";
    }
    const uint64_t seed = std::strtoull(seedText, nullptr, 10);
    uint64_t injected = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        k::PoolFailRandomly(seed * 1000 + static_cast<uint64_t>(round), kOneIn);
        const uint64_t before = k::PoolInjectedFailures();
        if (!NT_SUCCESS(Load())) {
            driver_ = nullptr;
            injected += k::PoolInjectedFailures() - before;
            k::PoolClearFailures();
            continue;
        }
        PortOptions options;
        options.start = false;
        NTSTATUS status = STATUS_SUCCESS;
        PDEVICE_OBJECT pdo = Plug(u"COM5", options, &status);
        if (NT_SUCCESS(status) && NT_SUCCESS(Start(pdo))) {
            std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM5", &status);
            if (file != nullptr) {
                file->Write({'A', 'T', '\r'});
                std::vector<uint8_t> data;
                file->Read(&data, 4, std::chrono::seconds(5));
                file->Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
                file->Close();
            }
        }
        injected += k::PoolInjectedFailures() - before;
        k::PoolClearFailures();
        for (PDEVICE_OBJECT plugged : pdos_) {
            k::RemoveDevice(plugged);
        }
        pdos_.clear();
        UnloadAndCheckClean();
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_GT(injected, 0u) << "the run injected failures";
}

} // namespace
} // namespace kelo::serial_test
