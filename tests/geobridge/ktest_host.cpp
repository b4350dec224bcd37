// The kernel stand-in's test driver behind plain functions.
#include "ktest_host.h"

#include "kelo/kernel_host.h"
#include "test_driver.h"

namespace geobridge::test {
namespace {
// BringUpKTest loads the test driver and starts one device on it; FinishKTest removes the device,
// then unloads the driver. These two pointers carry the state between the calls, so they have to
// be made in pairs, one pair at a time.
PDRIVER_OBJECT gDriver = nullptr;
PDEVICE_OBJECT gPdo = nullptr;
} // namespace

bool BringUpKTest(std::string* problem)
{
    kelo::kernel::Reset();
    // The hook keeps the problem pointer, so the string must live until FinishKTest clears the
    // hook.
    kelo::kernel::SetViolationHook([problem](const kelo::kernel::Violation& v) { *problem += v.message; });
    KTestSetNextDevice(0, FALSE, DO_BUFFERED_IO);
    if (kelo::kernel::LoadDriver(u"ktest", KTestDriverEntry, &gDriver) != STATUS_SUCCESS) {
        *problem += "driver did not load";
        return false;
    }
    gPdo = kelo::kernel::CreatePdo({});
    if (kelo::kernel::AddDevice(gDriver, gPdo) != STATUS_SUCCESS || kelo::kernel::StartDevice(gPdo) != STATUS_SUCCESS) {
        *problem += "device did not start";
        return false;
    }
    return true;
}

bool FinishKTest(std::string* problem)
{
    const bool removed = kelo::kernel::RemoveDevice(gPdo) == STATUS_SUCCESS;
    const kelo::kernel::UnloadReport report = kelo::kernel::UnloadDriver(gDriver);
    if (!report.clean()) {
        *problem += report.text();
    }
    gDriver = nullptr;
    gPdo = nullptr;
    kelo::kernel::Reset();
    kelo::kernel::SetViolationHook(nullptr);
    return removed && report.clean();
}

} // namespace geobridge::test
