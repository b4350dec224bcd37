// Shared by the serial driver's fuzz targets: the stand-ins reset, the driver loaded, one port plugged on the
// simulated bus and started, and a START that moves virtual time only while it waits on it (the pauses
// between pipe-reset tries), as the serial tests start a port. Unplugged and unloaded at the end with
// nothing left.
#pragma once

#include <string>

#include "fuzz_rig.h"
#include "hvusb.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

namespace kelo::fuzz {

// Records the port allocated once and keeps on its free lists until it goes (read at rest).
inline uint64_t KeptRecords(PDEVICE_OBJECT portDevice)
{
    const PHVSER_PORT_EXTENSION port = HVUSB_Port(portDevice);
    return (uint64_t)port->DispatchEntriesAllocated + (uint64_t)port->ReadRequestsAllocated +
           (uint64_t)port->WriteRequestsAllocated;
}

class PortRig {
protected:
    explicit PortRig(const char* target) : target_(target)
    {
        kernel::Reset();
        // The stand-in sees every thread of the driver and the bus, and the module's scheduler through its probe.
        kernel::SetSettleMargin(std::chrono::microseconds(0));
        kernel::SetViolationHook(
            [this](const kernel::Violation& v) { Finding(target_, "verifier violation", v.message); });
        if (kernel::LoadDriver(u"keloserial", DriverEntry, &driver_) != STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the driver did not load");
        }
    }

    ~PortRig()
    {
        kernel::RemoveDevice(pdo_);
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        if (!report.clean()) {
            Finding(target_, "unload", report.text());
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    // A PDO for the function with "PortName" COM5, its AddDevice and START.
    void Plug(sim::Function* function)
    {
        kernel::PdoSpec spec;
        spec.instanceId = u"USB\\VID_1234&PID_5678&MI_02\\0001";
        pdo_ = bus_.AddFunction(function, spec);
        kernel::RegSetString(kernel::DeviceKeyPath(pdo_), u"PortName", u"COM5");
        if (kernel::AddDevice(driver_, pdo_) != STATUS_SUCCESS || Start() != STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the port did not start");
        }
        Settle();
    }

    NTSTATUS Start()
    {
        kernel::RequestPtr start = kernel::SendPnpAsync(pdo_, IRP_MN_START_DEVICE);
        Settle();
        for (int moved = 0; !start->Done() && moved < 5000; moved += 5) {
            kernel::AdvanceMsAndSettle(5);
        }
        if (!start->Wait(std::chrono::seconds(20))) {
            Finding(target_, "start", "the START never completed");
        }
        return start->Status();
    }

    void Settle()
    {
        if (!kernel::Settle()) {
            Finding(target_, "stand-in did not come to rest", "");
        }
    }

    const char* target_;
    clock::VirtualScope clock_;
    usb::Bus bus_;
    sim::Module module_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

} // namespace kelo::fuzz
