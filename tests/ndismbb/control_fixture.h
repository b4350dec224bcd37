// Fixture of the control-device tests: one adapter brought up on the simulated module's network function through
// the USB bus and the real transport, with the control-device filter in its stack, and the user-mode side of the control device as the kernel stand-in's client opens and drives it
// (as the local-service account, which the control device's descriptor admits).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "flt.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_named.h"
#include "kelo/sim/hcp_codec.h"
#include "control_client.h"
#include "instance_guid.h"
#include "usb_fixture.h"
#include "mpioc.h"

namespace kelo::test {

// The module's HCP device as the network function sees it, with what the control-device tests need of the
// wire: every frame the host sends is recorded, a send can be held (the transfer waits in the device) or
// refused (the transfer stalls), and a test can queue frames of its own ahead of the device's responses.
class ControlEndpoint final : public sim::HcpEndpoint {
public:
    using Frame = std::vector<uint8_t>;

    explicit ControlEndpoint(sim::HcpDevice& device) : device_(device) {}
    ~ControlEndpoint() override { device_.SetResponseAvailableSink({}); }

    bool OnEncapsulatedCommand(const uint8_t* data, size_t length) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_.emplace_back(data, data + length);
        held_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_ || releases_ > 0; });
        if (releases_ > 0) {
            releases_--;
        }
        held_--;
        left_++;
        changed_.notify_all();
        const bool accept = accept_;
        lock.unlock();
        if (accept) {
            device_.OnEncapsulatedCommand(data, length);
        }
        return accept;
    }

    size_t TakeResponse(uint8_t* buffer, size_t capacity) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!injected_.empty()) {
                Frame frame = std::move(injected_.front());
                injected_.pop_front();
                const size_t n = frame.size() <= capacity ? frame.size() : 0;
                std::copy(frame.begin(), frame.begin() + (ptrdiff_t)n, buffer);
                return n;
            }
        }
        const size_t n = device_.TakeResponse(buffer, capacity);
        std::lock_guard<std::mutex> lock(mutex_);
        answersTaken_ += n != 0 ? 1 : 0;
        return n;
    }
    // The device's own answers the transport has read.
    size_t AnswersTaken() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return answersTaken_;
    }

    void SetResponseAvailableSink(std::function<void()> sink) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sink_ = sink;
        }
        device_.SetResponseAvailableSink(std::move(sink));
    }

    // Queues a frame from the device and raises RESPONSE_AVAILABLE for it.
    void Inject(Frame frame)
    {
        std::function<void()> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            injected_.push_back(std::move(frame));
            sink = sink_;
        }
        if (sink) {
            sink();
        }
    }
    size_t InjectedWaiting() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return injected_.size();
    }

    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }
    // Lets `count` held sends go on (all when 0), answered as `accept` says.
    void Release(bool accept, size_t count = 0)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool accepted = accept_;
        accept_ = accept;
        const size_t n = count == 0 ? held_ : count;
        const size_t target = left_ + n;
        releases_ += n;
        changed_.notify_all();
        changed_.wait(lock, [&] { return left_ >= target; });
        accept_ = accepted;
    }
    void SetAccept(bool accept)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accept_ = accept;
    }
    size_t Held() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    std::vector<Frame> Sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    sim::HcpDevice& device_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> sent_;
    std::deque<Frame> injected_;
    std::function<void()> sink_;
    bool hold_ = false;
    bool accept_ = true;
    size_t held_ = 0;
    size_t releases_ = 0;
    size_t left_ = 0;  // held sends that went on
    size_t answersTaken_ = 0;
};

class ControlDeviceTest : public UsbTransportTest, protected ControlClient {
protected:
    void SetUp() override
    {
        UsbTransportTest::SetUp();
        ASSERT_EQ(kernel::LoadDriver(u"kelofilter", FltDriverEntry, &filter_), STATUS_SUCCESS);
        PlugIn();
    }

    // A fresh module on the adapter's instance, the filter in its stack, the adapter brought up on it.
    void PlugIn()
    {
        function_ = &module_->AddNetwork({});
        hcp_ = std::make_unique<sim::HcpDevice>(moduleConfig_);
        endpoint_ = std::make_unique<ControlEndpoint>(*hcp_);
        function_->AttachHcp(endpoint_.get());
        kernel::PdoSpec spec;
        spec.className = u"Net";
        spec.instanceId = u"USB\\VID_2A1C&PID_0101&MI_00\\0001";
        pdo_ = bus_.AddFunction(function_, spec);
        kernel::RegSetString(kernel::DriverKeyPath(pdo_), u"NetCfgInstanceId", InstanceGuid(1));
        if (debugMask_ != 0) {
            kernel::RegSetDword(kernel::DriverKeyPath(pdo_), u"HvDriverDebugMask", debugMask_);
        }
        ASSERT_EQ(kernel::AddDevice(filter_, pdo_), STATUS_SUCCESS);
        filterDevice_ = pdo_->AttachedDevice;
        ASSERT_EQ(Initialize(pdo_, &id_), NDIS_STATUS_SUCCESS);
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        ASSERT_NE(adapter_, nullptr);
        Settle();
    }

    // The bus, NDIS and the PnP manager tell of the module gone; the adapter is not halted yet.
    void SurpriseRemove()
    {
        bus_.MarkGone(pdo_);
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
        EXPECT_EQ(kernel::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
    }

    // The module pulled out while programs hold handles (or, without `surprise`, the adapter halted and its
    // stack removed after a surprise removal already told, or in order): the bus, then NDIS's and the PnP manager's surprise
    // removal, the halt and the removal of the stack with the filter's device; the module goes with it. The
    // transport's threads pause between failed transfers on the clock, which moves while they all wait.
    void Unplug(bool surprise = true)
    {
        kernel::SetAutoAdvance(true);
        if (surprise) {
            SurpriseRemove();
        }
        ndis::HaltAdapter(id_);
        EXPECT_EQ(kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
        pdo_ = nullptr;
        adapter_ = nullptr;
        filterDevice_ = nullptr;
        function_->AttachHcp(nullptr);
        function_ = nullptr;
        endpoint_.reset();
        hcp_.reset();
        kernel::SetAutoAdvance(false);
        Settle();
    }

    void TearDown() override
    {
        Settle();
        if (endpoint_ != nullptr) {
            endpoint_->Hold(false);
        }
        UsbTransportTest::TearDown();
        endpoint_.reset();
        hcp_.reset();
    }

    // The adapter's stack (the filter's device with it) goes before the network driver is unloaded.
    void BeforeUnload() override
    {
        if (pdo_ != nullptr) {
            kernel::RemoveDevice(pdo_);
            pdo_ = nullptr;
        }
    }
    void AfterUnload() override
    {
        if (filter_ != nullptr) {
            kernel::UnloadDriver(filter_);
            filter_ = nullptr;
        }
        // The module (and its function) goes at the end of the base teardown; the endpoint after it.
        if (function_ != nullptr) {
            function_->AttachHcp(nullptr);
        }
    }

    static void Settle() { ASSERT_TRUE(kernel::Settle()); }

    // Control devices the filter has now.
    size_t ControlDevices() const
    {
        size_t n = 0;
        for (PDEVICE_OBJECT d = filter_ != nullptr ? filter_->DeviceObject : nullptr; d != nullptr; d = d->NextDevice) {
            n += ((PFLT_CONTROL_DEVICE_EXTENSION)d->DeviceExtension)->Kind == FLT_KIND_CONTROL;
        }
        return n;
    }

    sim::HcpDevice& Device() { return *hcp_; }
    ControlEndpoint& Wire() { return *endpoint_; }

    // Sends a frame from the module and waits until the transport has read it.
    bool Deliver(const std::vector<uint8_t>& frame)
    {
        endpoint_->Inject(frame);
        const bool done = Eventually([&] { return endpoint_->InjectedWaiting() == 0; });
        Settle();
        return done;
    }

    static std::vector<sim::HcpDevice::Command> CommandsOf(sim::HcpDevice& device, uint8_t service)
    {
        std::vector<sim::HcpDevice::Command> out;
        for (auto& c : device.Received()) {
            if (c.frame.service == service) {
                out.push_back(c);
            }
        }
        return out;
    }

    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDRIVER_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT filterDevice_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    sim::NetworkFunction* function_ = nullptr;
    std::unique_ptr<sim::HcpDevice> hcp_;
    std::unique_ptr<ControlEndpoint> endpoint_;
    sim::HcpDeviceConfig moduleConfig_ = DefaultHcp();  // the module's configuration (set before SetUp)
    ULONG debugMask_ = 0;   // the adapter's (and the filter's) debug mask; 0 leaves it unset (set before SetUp)
};

} // namespace kelo::test
