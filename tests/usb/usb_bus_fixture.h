// Fixture of the bus tests: a clean kernel stand-in, the shipped module plugged into a bus, and URBs sent
// to a PDO the way a function driver sends them (an IRP of its own with a completion routine).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "usbdlib.h"

namespace kelo::usb::test {

// One URB in flight on its own IRP. The completion routine keeps the IRP (the call frees it) and counts.
class UrbCall {
public:
    UrbCall() { std::memset(&urb, 0, sizeof(urb)); }
    ~UrbCall()
    {
        if (irp_ != nullptr) {
            IoFreeIrp(irp_);
        }
    }

    NTSTATUS Send(PDEVICE_OBJECT pdo, URB* which = nullptr)
    {
        irp_ = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = which != nullptr ? which : &urb;
        IoSetCompletionRoutine(irp_, &UrbCall::Done, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp_);
    }
    // Real-time wait for the bus's completion.
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return completions_.load() > 0; });
    }
    bool Done() const { return completions_.load() > 0; }
    int Completions() const { return completions_.load(); }
    NTSTATUS Status() const { return status_; }
    PIRP Irp() const { return irp_; }

    URB urb;
    std::vector<uint8_t> data = std::vector<uint8_t>(4096);

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<UrbCall*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->status_ = irp->IoStatus.Status;
        self->completions_.fetch_add(1);
        self->cv_.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> completions_{0};
    NTSTATUS status_ = STATUS_PENDING;
};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
        module_ = kelo::sim::Module::Standard();
        pdos_ = module_->Plug(bus_);
    }
    void TearDown() override
    {
        module_->Vanish();
        for (PDEVICE_OBJECT pdo : pdos_) {
            EXPECT_EQ(bus_.PendingUrbs(pdo), 0u);
            kelo::kernel::RemoveDevice(pdo);
        }
        module_.reset();
        kelo::kernel::SetViolationHook({});
        kelo::kernel::Reset();
    }

    PDEVICE_OBJECT Modem() const { return pdos_[1]; }
    kelo::sim::SerialFunction& ModemFunction() { return *module_->Serial(2); }

    // Synchronous URB on a PDO; returns the IRP status.
    NTSTATUS Call(PDEVICE_OBJECT pdo, UrbCall& call)
    {
        const NTSTATUS returned = call.Send(pdo);
        EXPECT_TRUE(call.Wait());
        EXPECT_EQ(call.Completions(), 1);
        if (returned != STATUS_PENDING) {
            EXPECT_EQ(returned, call.Status());
        }
        return call.Status();
    }

    // Selects the modem's configuration; returns the pipe handles by endpoint address.
    std::map<UCHAR, USBD_PIPE_HANDLE> ConfigureModem()
    {
        Bytes config = ModemFunction().Configuration();
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(c, c, -1, 0, -1, -1, -1), nullptr},
                                            {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        UrbCall call;
        EXPECT_EQ(call.Send(Modem(), urb), STATUS_PENDING);
        EXPECT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), STATUS_SUCCESS);
        std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
            pipes[list[0].Interface->Pipes[i].EndpointAddress] = list[0].Interface->Pipes[i].PipeHandle;
        }
        ExFreePool(urb);
        return pipes;
    }

    using Bytes = kelo::sim::Bytes;
    kelo::clock::VirtualScope clock_;
    Bus bus_;
    std::unique_ptr<kelo::sim::Module> module_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

} // namespace kelo::usb::test
