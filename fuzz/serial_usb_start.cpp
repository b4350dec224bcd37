// Fuzzes the serial driver's own configuration walk through its real start: each input is a configuration
// descriptor as the device returns it. One port is plugged and started once by the PnP manager on the
// simulated bus; for each input the simulated function serves the input's bytes and the PnP manager sends
// QUERY_STOP and STOP (the port stops its I/O and deconfigures the device) and START (the port runs its USB
// start again), so the driver reads, checks, scans and chooses the interfaces of the input and configures the
// device with them. After each input the good configuration is served and the port started once more, which
// must succeed, and stopped: its pool then is exactly what it was, stopped the same way, before the first
// input. A configuration that breaks a rule every start must keep (the model
// below) must not start with success. A verifier violation, or any of these, is a finding (abort).
#include <cstdint>
#include <string>
#include <vector>

#include "serial_rig.h"

namespace {

using namespace kelo;

// What every start the driver accepts must have: the whole configuration answered (a header of 9 bytes of
// the configuration type, value 1, fewer than 16 interfaces, a total length within what the device returns),
// and within the total every descriptor at least 2 bytes long and inside it, interfaces of 9 bytes and
// endpoints of 7, each interface followed by as many endpoints as it announces. The empty string, or the
// rule broken.
std::string BrokenRule(const sim::Bytes& c)
{
    if (c.size() < 9) {
        return "a header shorter than 9 bytes";
    }
    const size_t total = c[2] | (c[3] << 8);
    if (c[1] != 2 || c[5] != 1 || c[4] >= 16) {
        return "a header of another type, value or interface count";
    }
    if (total < 9 || total > c.size()) {
        return "a total length outside what the device returns";
    }
    long endpointsLeft = 0;
    for (size_t p = 0; p < total; p += c[p]) {
        if (total - p < 2 || c[p] < 2 || c[p] > total - p) {
            return "a descriptor outside the total length";
        }
        if (c[p + 1] == 4) {
            if (c[p] < 9 || endpointsLeft != 0) {
                return "a short interface, or one after an interface missing endpoints";
            }
            endpointsLeft = c[p + 4];
        } else if (c[p + 1] == 5) {
            if (c[p] < 7) {
                return "a short endpoint";
            }
            endpointsLeft--;
        }
    }
    return endpointsLeft != 0 ? "an interface without the endpoints it announces" : "";
}

class StartRig : public fuzz::PortRig {
public:
    StartRig() : PortRig("serial_usb_start")
    {
        good_ = sim::SerialConfiguration(sim::ModemLayout());
        function_ = &module_.AddRaw(module_.DeviceDescriptor(), good_);
        Plug(function_);
        // The first stop keeps what every later start reuses.
        if (Restart(good_) != STATUS_SUCCESS) {
            fuzz::Finding(target_, "bring-up", "the good configuration did not start the port again");
        }
        Stop();
        port_ = HVSER_FindPortDevice(IoGetAttachedDevice(pdo_), PASSIVE_LEVEL);
        poolStopped_ = kernel::PoolOutstanding() - fuzz::KeptRecords(port_);
        Start();
    }

    void Run(const uint8_t* data, size_t size)
    {
        const sim::Bytes configuration(data, data + size);
        const NTSTATUS status = Restart(configuration);
        const std::string broken = BrokenRule(configuration);
        if (NT_SUCCESS(status) && !broken.empty()) {
            fuzz::Finding(target_, "a malformed configuration started with success", broken);
        }
        // Each start reads the device anew, so nothing of an input passes to the next but what it leaked. A
        // stopped port has no transfer posted and keeps the descriptors of its last start: the good one's.
        if (Restart(good_) != STATUS_SUCCESS) {
            fuzz::Finding(target_, "start", "the good configuration no longer starts the port");
        }
        Stop();
        // The request records the port keeps for its life (as many as were ever in use at once) aside.
        const uint64_t outstanding = kernel::PoolOutstanding() - fuzz::KeptRecords(port_);
        if (outstanding != poolStopped_) {
            fuzz::Finding(target_, "an input changed the pool",
                          std::to_string(outstanding) + " outstanding, stopped after the good start that followed it; " +
                              std::to_string(poolStopped_) + " before the first input");
        }
        if (Start() != STATUS_SUCCESS) {
            fuzz::Finding(target_, "start", "the good configuration no longer starts the port");
        }
        kernel::ClearTrace();
    }

private:
    NTSTATUS Restart(sim::Bytes configuration)
    {
        function_->SetDescriptors(module_.DeviceDescriptor(), std::move(configuration));
        Stop();
        return Start();
    }

    void Stop()
    {
        kernel::QueryStopDevice(pdo_);
        kernel::StopDevice(pdo_);
        Settle();
    }

    sim::Function* function_ = nullptr;
    sim::Bytes good_;
    PDEVICE_OBJECT port_ = nullptr;
    uint64_t poolStopped_ = 0;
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
