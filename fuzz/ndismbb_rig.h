// Shared by the network driver's fuzz targets: one adapter brought up against the simulated module (with the
// stand-ins reset and the driver loaded), halted and unloaded at the end with nothing left.
#pragma once

#include <memory>
#include <string>

#include "mp_adapter.h"
#include "fake_transport.h"
#include "fake_transport_hcp.h"
#include "fuzz_rig.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_device.h"
#include "mp_adapter.h"

namespace kelo::fuzz {

class AdapterRig {
protected:
    AdapterRig(const char* target, const sim::HcpDeviceConfig& config) : target_(target)
    {
        kernel::Reset();
        // Every thread of the driver, the stand-ins and the fake transport is one the stand-in sees.
        kernel::SetSettleMargin(std::chrono::microseconds(0));
        kernel::SetViolationHook(
            [this](const kernel::Violation& v) { Finding(target_, "verifier violation", v.message); });
        ndis::Reset();
        fake_transport::Reset();
        ndis::SetOsVersion(0x06010000);
        module_ = std::make_unique<sim::HcpDevice>(config);
        fake_transport::SetCreateHook([this](PDEVICE_OBJECT device) {
            fake_transport::ConnectHcpDevice(device, module_.get());
        });
        if (kernel::LoadDriver(u"kelondis", DriverEntry, &driver_) != STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the driver did not load");
        }
        pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\0001");
        kernel::RegSetString(kernel::DriverKeyPath(pdo_), u"NetCfgInstanceId",
                             u"{5B33AC9D-1732-46D8-8861-317000000001}");
        if (ndis::InitializeAdapter(pdo_, &id_) != NDIS_STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the adapter did not initialise");
        }
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        transport_ = adapter_->TransportDevice;
        Settle();
    }

    // Halts and unloads with the module connected, so that the halt's exchanges are answered.
    ~AdapterRig()
    {
        fake_transport::ConnectHcpDevice(transport_, module_.get());
        ndis::HaltAdapter(id_);
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        kernel::RemoveDevice(pdo_);
        fake_transport::DisconnectHcpDevice(transport_);
        if (!report.clean()) {
            Finding(target_, "unload", "pool or devices left");
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    void Settle()
    {
        if (!kernel::Settle()) {
            Finding(target_, "stand-in did not come to rest", "");
        }
    }

    // After an input: no problem of the NDIS host, and no more pool than at rest and the slack.
    void CheckAtRest(uint64_t poolBaseline, uint64_t slack)
    {
        std::vector<std::string> problems = ndis::Problems();
        if (!problems.empty()) {
            Finding(target_, "NDIS stand-in problem", problems.front());
        }
        const uint64_t outstanding = kernel::PoolOutstanding();
        if (outstanding > poolBaseline + slack) {
            Finding(target_, "pool grows from input to input",
                    std::to_string(outstanding) + " outstanding, " + std::to_string(poolBaseline) + " at rest");
        }
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
    }

    const char* target_;
    clock::VirtualScope clock_;
    std::unique_ptr<sim::HcpDevice> module_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDEVICE_OBJECT transport_ = nullptr;
};

} // namespace kelo::fuzz
