// Fuzzes the serial driver's own configuration walk through its real start: each input is a configuration
// descriptor as the device returns it. One port is plugged and started once by the PnP manager on the
// simulated bus; for each input the simulated function serves the input's bytes and the PnP manager sends
// QUERY_STOP and STOP (the port stops its I/O and deconfigures the device) and START (the port runs its USB
// start again), so the driver reads, checks, scans and chooses the interfaces of the input and configures the
// device with them. Every 16th input the good configuration is then served and the
// start run once more, which must succeed. A verifier violation, a good start that fails or pool that grows from input
// to input is a finding (abort).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_rig.h"
#include "hvusb_doubles.h"
#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

namespace {

using namespace kelo;

// Pool an input may leave for good: the descriptor copies of the last start stay until the next one.
constexpr uint64_t kPoolSlack = 64;

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    fuzz::Finding("serial_usb_start", what, detail);
}

class StartRig {
public:
    StartRig()
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { Finding("verifier violation", v.message); });
        // The start's pauses between pipe-reset tries run on virtual time that moves when everything waits.
        kernel::SetAutoAdvance(true);
        HVUSB_ResetDoubles();
        if (kernel::LoadDriver(u"keloserial", DriverEntry, &driver_) != STATUS_SUCCESS) {
            Finding("bring-up", "the driver did not load");
        }
        good_ = sim::SerialConfiguration(sim::ModemLayout());
        function_ = &module_.AddRaw(module_.DeviceDescriptor(), good_);
        kernel::PdoSpec spec;
        spec.instanceId = u"USB\\VID_1234&PID_5678&MI_00\\0001";
        pdo_ = bus_.AddFunction(function_, spec);
        kernel::RegSetString(kernel::DeviceKeyPath(pdo_), u"PortName", u"COM5");
        if (kernel::AddDevice(driver_, pdo_) != STATUS_SUCCESS || kernel::StartDevice(pdo_) != STATUS_SUCCESS) {
            Finding("bring-up", "the port did not start");
        }
        Settle();
        poolBaseline_ = kernel::PoolOutstanding();
    }

    ~StartRig()
    {
        kernel::RemoveDevice(pdo_);
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        if (!report.clean()) {
            Finding("unload", report.text());
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    void Run(const uint8_t* data, size_t size)
    {
        Restart(sim::Bytes(data, data + size));
        // Now and then (each start reads the device anew, so an input's state cannot pass to the next).
        if (++inputs_ % 16 == 0 && Restart(good_) != STATUS_SUCCESS) {
            Finding("start", "the good configuration no longer starts the port");
        }
        uint64_t outstanding = kernel::PoolOutstanding();
        if (outstanding > poolBaseline_ + kPoolSlack) {
            Finding("pool grows from input to input",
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
        return kernel::StartDevice(pdo_);
    }

    static void Settle()
    {
        if (!kernel::Settle()) {
            Finding("stand-in did not come to rest", "");
        }
    }

    clock::VirtualScope clock_;
    usb::Bus bus_;
    sim::Module module_;
    sim::Function* function_ = nullptr;
    sim::Bytes good_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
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
