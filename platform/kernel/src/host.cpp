// The whole-stand-in reset between tests.
#include "kelo/kernel_named.h"
#include "kelo/kernel_secure.h"
#include "internal.h"

namespace kelo::kernel {
namespace detail {
// Declared here by hand because internal.h does not list them; keep them in step with their
// definitions.
size_t LoadedDrivers();
void ResetPower();
void ResetWmi();
void ResetProtection();
}

void Reset()
{
    // A thread that outlasts the two seconds is reported, and the reset goes on regardless.
    if (RunningSystemThreads() != 0 && !WaitForSystemThreads(std::chrono::seconds(2))) {
        detail::Report(Check::ThreadLeft,
                       detail::Format("Reset with %zu system thread(s) still running", RunningSystemThreads()));
    }
    if (const size_t drivers = detail::LoadedDrivers()) {
        detail::Report(Check::DeviceLeftAtUnload, detail::Format("Reset with %zu driver(s) still loaded", drivers));
    }
    Settle(std::chrono::seconds(1));
    // Lets every KeSetEvent stopped at a held event continue before the dispatcher's state is
    // reset.
    detail::ResetEventSignalHolds();
    detail::ResetDispatcher();
    detail::ResetIo();
    detail::ResetIrps();
    detail::ResetRegistry();
    // Goes before ResetFiles, which leaves the records of open files to the handles' destructors.
    detail::ResetHandles();
    detail::ResetNamedEvents();
    detail::ResetSecureDevices();
    detail::ResetFiles();
    detail::ResetPool();
    detail::ResetTrace();
    detail::ResetTime();
    detail::ResetPower();
    detail::ResetWmi();
    detail::ResetProtection();
    detail::ResetIrqlState();
    detail::ResetLockOrder();
    detail::ResetVerifier();
}

} // namespace kelo::kernel
