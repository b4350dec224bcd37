// Shared fixtures of the module's tests: a transfer that records its completion, URB builders, and a
// function fixture on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kelo/clock.h"
#include "kelo/sim/function.h"
#include "kelo/sim/network_function.h"
#include "kelo/sim/serial_function.h"
#include "usbdlib.h"

namespace kelo::sim::test {

// A transfer handed straight to a function (no bus), with its URB and data buffer.
class TestTransfer final : public kelo::usb::Transfer {
public:
    explicit TestTransfer(size_t urbSize = sizeof(URB)) : storage_(urbSize) {}

    URB* Urb() override { return reinterpret_cast<URB*>(storage_.data()); }
    void Complete(USBD_STATUS status, NTSTATUS irpStatus) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++completions_;
        status_ = status;
        irpStatus_ = irpStatus;
        cv_.notify_all();
    }
    // Real-time wait for the function's thread (never for the virtual clock).
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return completions_ > 0; });
    }
    bool Done()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_ > 0;
    }
    int Completions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }
    USBD_STATUS Status()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    NTSTATUS IrpStatus()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return irpStatus_;
    }
    std::vector<uint8_t> data = std::vector<uint8_t>(4096);
    std::vector<uint8_t> storage_;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int completions_ = 0;
    USBD_STATUS status_ = USBD_STATUS_PENDING;
    NTSTATUS irpStatus_ = 0;
};

inline void BuildDescriptor(TestTransfer& t, UCHAR type, ULONG length)
{
    UsbBuildGetDescriptorRequest(t.Urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, t.data.data(), nullptr,
                                 length, nullptr);
}

inline void BuildControl(TestTransfer& t, UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                         const std::vector<uint8_t>& out, ULONG length)
{
    static const USHORT kFunctions[2][4] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER},
        {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
         URB_FUNCTION_VENDOR_OTHER}};
    const bool vendor = ((requestType >> 5) & 3) == 2;
    std::copy(out.begin(), out.end(), t.data.begin());
    UsbBuildVendorRequest(t.Urb(), kFunctions[vendor][requestType & 3], sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (requestType & 0x80) ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                                               : USBD_SHORT_TRANSFER_OK,
                          0, request, value, index, t.data.data(), nullptr, length, nullptr);
}

inline void BuildTransfer(TestTransfer& t, USBD_PIPE_HANDLE pipe, ULONG length, bool in,
                          const std::vector<uint8_t>& out = {})
{
    std::copy(out.begin(), out.end(), t.data.begin());
    UsbBuildInterruptOrBulkTransferRequest(t.Urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, t.data.data(),
                                           nullptr, length,
                                           (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, nullptr);
}

inline void BuildPipe(TestTransfer& t, USHORT function, USBD_PIPE_HANDLE pipe)
{
    t.Urb()->UrbHeader.Function = function;
    t.Urb()->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    t.Urb()->UrbPipeRequest.PipeHandle = pipe;
}

// The pipes of a configured function, by endpoint address.
struct Pipes {
    std::map<UCHAR, USBD_PIPE_INFORMATION> byEndpoint;
    USBD_PIPE_HANDLE operator[](UCHAR endpoint) const { return byEndpoint.at(endpoint).PipeHandle; }
};

// Selects every alternate-0 interface (or each listed one) of the function's configuration; returns the
// completion status and fills `pipes`.
inline USBD_STATUS Configure(Function& function, Pipes* pipes)
{
    std::vector<uint8_t> config = function.Configuration();
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // As a driver must: parse no more than the bytes there are.
    c->wTotalLength = static_cast<USHORT>(std::min<size_t>(c->wTotalLength, config.size()));
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1); i != nullptr;
         i = USBD_ParseConfigurationDescriptorEx(c, reinterpret_cast<PUCHAR>(i) + i->bLength, -1, -1, -1, -1, -1)) {
        if (i->bAlternateSetting == 0 || i->bNumEndpoints != 0) {
            // An alternate setting with endpoints replaces the setting 0 of the same interface.
            if (!list.empty() && list.back().InterfaceDescriptor->bInterfaceNumber == i->bInterfaceNumber) {
                list.back().InterfaceDescriptor = i;
            } else {
                list.push_back({i, nullptr});
            }
        }
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(c, list.data());
    if (urb == nullptr) {
        return USBD_STATUS_INSUFFICIENT_RESOURCES;
    }
    TestTransfer t(urb->UrbHeader.Length);
    std::memcpy(t.Urb(), urb, urb->UrbHeader.Length);
    ExFreePool(urb);
    function.Submit(&t);
    EXPECT_TRUE(t.Wait());
    const auto* base = reinterpret_cast<const UCHAR*>(t.Urb());
    size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    while (USBD_SUCCESS(t.Status()) && offset < t.Urb()->UrbHeader.Length) {
        auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(base + offset);
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            pipes->byEndpoint[info->Pipes[p].EndpointAddress] = info->Pipes[p];
        }
        offset += info->Length;
    }
    return t.Status();
}

// A scheduler and one function on a virtual clock.
class FunctionTest : public ::testing::Test {
protected:
    // No device action runs while the test's functions are destroyed.
    void TearDown() override { scheduler_.Stop(); }

    kelo::clock::VirtualScope clock_;
    Scheduler scheduler_;
    Bytes device_ = ModuleDeviceDescriptor();
};

} // namespace kelo::sim::test
