// The fixture of the USB transport tests: the network driver brought up on the simulated module's network
// function through the stand-in's USB bus, with the module's HCP device behind the function, on a virtual
// clock; every verifier rule broken is a test failure and the pool must be empty at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mp_adapter.h"
#include "hvusb_net.h"
#include "kelo/clock.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_device.h"
#include "kelo/sim/hcp_device_endpoint.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "mp_adapter.h"

namespace kelo::test {

class UsbTransportTest : public ::testing::Test {
protected:
    struct Plugged {
        sim::NetworkFunction* function = nullptr;
        std::unique_ptr<sim::HcpDevice> hcp;
        std::unique_ptr<sim::HcpDeviceEndpoint> endpoint;
        PDEVICE_OBJECT pdo = nullptr;
    };

    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        ndis::Reset();
        ndis::SetOsVersion(0x06010000);
        module_ = std::make_unique<sim::Module>();
    }

    void TearDown() override
    {
        // A test may end while a driver thread is in a timed wait on the frozen virtual clock: the teardown
        // would wait for it for ever. From here the clock moves whenever every stand-in thread waits.
        kernel::SetAutoAdvance(true);
        HaltAll();
        BeforeUnload();
        if (driver_ != nullptr) {
            kernel::UnloadReport report = kernel::UnloadDriver(driver_);
            EXPECT_TRUE(report.clean()) << report.text();
            driver_ = nullptr;
        }
        AfterUnload();
        for (Plugged& p : plugged_) {
            kernel::RemoveDevice(p.pdo);
            p.function->AttachHcp(nullptr);
        }
        EXPECT_EQ(kernel::PoolOutstanding(), 0u);
        EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
        plugged_.clear();
        kernel::SetViolationHook({});
        kernel::Reset();
        module_.reset();
    }

    // Runs after every adapter is halted, before the driver is unloaded (whose report must be clean).
    virtual void BeforeUnload() {}
    // Runs after the driver is unloaded, before the pool is checked.
    virtual void AfterUnload() {}

    void HaltAll()
    {
        for (ndis::AdapterId id : ndis::Adapters()) {
            ndis::HaltAdapter(id);
        }
    }

    // Adds a network function to the module and plugs it in; its driver key names the adapter's instance.
    Plugged& Plug(const sim::NetworkLayout& layout = {}, sim::HcpDeviceConfig config = DefaultHcp())
    {
        const int n = (int)plugged_.size() + 1;
        Plugged p;
        p.function = &module_->AddNetwork(layout);
        p.hcp = std::make_unique<sim::HcpDevice>(config);
        p.endpoint = std::make_unique<sim::HcpDeviceEndpoint>(*p.hcp);
        p.function->AttachHcp(p.endpoint.get());
        kernel::PdoSpec spec;
        spec.className = u"Net";
        spec.instanceId = u"USB\\VID_2A1C&PID_0101&MI_0" + std::u16string(1, (char16_t)(u'0' + n)) + u"\\0001";
        p.pdo = bus_.AddFunction(p.function, spec);
        kernel::RegSetString(kernel::DriverKeyPath(p.pdo), u"NetCfgInstanceId",
                             u"{5B33AC9D-1732-46D8-8861-31700000000" + std::u16string(1, (char16_t)(u'0' + n)) + u"}");
        plugged_.push_back(std::move(p));
        return plugged_.back();
    }

    static sim::HcpDeviceConfig DefaultHcp()
    {
        sim::HcpDeviceConfig config;
        config.linkProtocols = 0x1;
        return config;
    }

    NTSTATUS LoadDriver() { return kernel::LoadDriver(u"kelondis", DriverEntry, &driver_); }

    // Loads the driver (once) and initialises an adapter on the PDO.
    NDIS_STATUS Initialize(PDEVICE_OBJECT pdo, ndis::AdapterId* id)
    {
        if (driver_ == nullptr) {
            EXPECT_EQ(LoadDriver(), STATUS_SUCCESS);
        }
        return ndis::InitializeAdapter(pdo, id);
    }

    PMP_ADAPTER BringUp(Plugged& p, ndis::AdapterId* id = nullptr)
    {
        ndis::AdapterId local = 0;
        EXPECT_EQ(Initialize(p.pdo, &local), NDIS_STATUS_SUCCESS);
        if (id != nullptr) {
            *id = local;
        }
        return (PMP_ADAPTER)ndis::AdapterContext(local);
    }

    static PHVNET_DEVICE_EXTENSION Ext(PMP_ADAPTER adapter) { return HVUSB_Ext(adapter->TransportDevice); }

    template <class Done>
    static bool Eventually(Done done)
    {
        // Bounded by real time, not by a count of looks: a look returns at once while the stand-in is idle,
        // so on a loaded machine a count of them ran out within a few seconds while the work waited for was
        // still to be scheduled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return done();
            }
            kernel::Settle(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    clock::VirtualScope clock_;  // time moves only when a test moves it
    // Moves the virtual clock in steps until `done` holds: the transport's threads pause between failed
    // transfers on the clock.
    template <class Done>
    static bool AdvanceUntil(Done done, int64_t stepMs = 1, int maxSteps = 5000)
    {
        for (int i = 0; i < maxSteps && !done(); i++) {
            kernel::AdvanceMsAndSettle(stepMs);
        }
        return done();
    }

    usb::Bus bus_;
    std::unique_ptr<sim::Module> module_;
    std::deque<Plugged> plugged_;  // references stay valid as more are plugged
    PDRIVER_OBJECT driver_ = nullptr;
};

} // namespace kelo::test
