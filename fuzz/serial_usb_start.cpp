// Fuzzes the serial driver's own configuration walk through its real start: each input is a configuration
// descriptor as the device returns it. One port is plugged and started once by the PnP manager on the
// simulated bus; for each input the simulated function serves the input's bytes and the PnP manager sends
// QUERY_STOP and STOP (the port stops its I/O and deconfigures the device) and START (the port runs its USB
// start again), so the driver reads, checks, scans and chooses the interfaces of the input and configures the
// device with them. Every 16th input the good configuration is then served and the port started once more,
// which must succeed. A verifier violation, a good start that fails or pool that grows from input to input
// is a finding (abort).
#include <cstdint>
#include <string>
#include <vector>

#include "serial_rig.h"

namespace {

using namespace kelo;

// Pool an input may leave for good: the descriptor copies of the last start stay until the next one.
constexpr uint64_t kPoolSlack = 64;

class StartRig : public fuzz::PortRig {
public:
    StartRig() : PortRig("serial_usb_start")
    {
        good_ = sim::SerialConfiguration(sim::ModemLayout());
        function_ = &module_.AddRaw(module_.DeviceDescriptor(), good_);
        Plug(function_);
        poolBaseline_ = kernel::PoolOutstanding();
    }

    void Run(const uint8_t* data, size_t size)
    {
        Restart(sim::Bytes(data, data + size));
        // Now and then (each start reads the device anew, so an input's state cannot pass to the next).
        if (++inputs_ % 16 == 0 && Restart(good_) != STATUS_SUCCESS) {
            fuzz::Finding(target_, "start", "the good configuration no longer starts the port");
        }
        uint64_t outstanding = kernel::PoolOutstanding();
        if (outstanding > poolBaseline_ + kPoolSlack) {
            fuzz::Finding(target_, "pool grows from input to input",
                    std::to_string(outstanding) + " outstanding, " + std::to_string(poolBaseline_) + " at rest");
        }
        kernel::ClearTrace();
    }

private:
    NTSTATUS Restart(sim::Bytes configuration)
    {
        function_->SetDescriptors(module_.DeviceDescriptor(), std::move(configuration));
        kernel::QueryStopDevice(pdo_);
        kernel::StopDevice(pdo_);
        return Start();
    }

    sim::Function* function_ = nullptr;
    sim::Bytes good_;
    uint64_t poolBaseline_ = 0;
    uint64_t inputs_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    fuzz::TheRig<StartRig>().Run(data, size);
    return 0;
}
