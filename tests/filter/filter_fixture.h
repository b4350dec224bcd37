// Fixture of the control-device filter tests: the filter loaded and added over a PDO of the kernel stand-in
// whose handler records what reaches the bottom of the stack, with a table of routines to register.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "flt.h"
#include "kelo/clock.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "kelo/kernel_secure.h"

namespace kelo::test {

using kernel::DeviceFile;
using kernel::Identity;

inline constexpr char16_t kDeviceName[] = u"\\Device\\KeloTest_1";
inline constexpr char16_t kLinkName[] = u"\\DosDevices\\Global\\KeloTest_1";
inline constexpr ULONG kSendControl = 0x0022341C;
inline constexpr ULONG kNeitherCode = 0x00222003;   // METHOD_NEITHER, no buffers

// What reached the bottom of the stack.
struct Seen {
    UCHAR major;
    ULONG code;
};
inline std::mutex gSeenLock;
inline std::vector<Seen> gSeen;

// The table the tests register: counts its calls per major function and completes with success.
inline std::atomic<int> gCalls[HV_CONTROL_DISPATCH_ENTRIES];
inline NTSTATUS TableRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    gCalls[IoGetCurrentIrpStackLocation(irp)->MajorFunction]++;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Polls `done` until it holds, for at most ten seconds of real time; the other threads run meanwhile.
template <class Done>
bool PollUntil(Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A table routine that stays inside the table (blocked in a wait the stand-in sees) until the test lets it
// go: a request still being routed.
struct HeldRoutine {
    static inline std::atomic<int> inside{0};
    static inline KEVENT release;
    static NTSTATUS Routine(PDEVICE_OBJECT, PIRP irp)
    {
        inside++;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        inside--;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static void Reset()
    {
        inside = 0;
        KeInitializeEvent(&release, NotificationEvent, FALSE);
    }
    static void Release() { KeSetEvent(&release, IO_NO_INCREMENT, FALSE); }
    // Declared after the thread that calls the routine: a test that stops early lets it go before the join.
    struct ReleaseOnExit {
        ~ReleaseOnExit() { Release(); }
    };
};

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        gSeen.clear();
        HeldRoutine::Reset();
        for (auto& c : gCalls) {
            c = 0;
        }
        ASSERT_EQ(kernel::LoadDriver(u"kelofilter", FltDriverEntry, &driver_), STATUS_SUCCESS);
        kernel::PdoSpec spec;
        spec.handler = [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            NTSTATUS status = stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER
                                  ? STATUS_SUCCESS
                                  : STATUS_DEVICE_BUSY;   // a status only the bottom gives
            {
                std::lock_guard<std::mutex> lock(gSeenLock);
                gSeen.push_back({stack->MajorFunction, stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                                                               stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL
                                                           ? stack->Parameters.DeviceIoControl.IoControlCode
                                                           : 0});
            }
            if (stack->MajorFunction == IRP_MJ_POWER) {
                PoStartNextPowerIrp(irp);
            }
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        };
        pdo_ = kernel::CreatePdo(spec);
        if (debugMask_) {
            kernel::RegSetValue(kernel::DriverKeyPath(pdo_), u"HVDriverDebugMask", debugMask_->type,
                                debugMask_->data);
        }
        ASSERT_EQ(kernel::AddDevice(driver_, pdo_), STATUS_SUCCESS);
        filter_ = pdo_->AttachedDevice;
        ASSERT_NE(filter_, nullptr);
        for (ULONG i = 0; i < HV_CONTROL_DISPATCH_ENTRIES; i++) {
            table_[i] = nullptr;
        }
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                            IRP_MJ_CLEANUP}) {
            table_[major] = TableRoutine;
        }
    }

    void TearDown() override
    {
        // A test may end while a driver thread is in a timed wait on the frozen virtual clock: the teardown
        // would wait for it for ever. From here the clock moves whenever every stand-in thread waits.
        kernel::SetAutoAdvance(true);
        HeldRoutine::Release();
        if (pdo_ != nullptr) {
            kernel::RemoveDevice(pdo_);
        }
        if (driver_ != nullptr) {
            EXPECT_TRUE(kernel::UnloadDriver(driver_).clean());
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    FLT_DEVICE_EXTENSION* Extension() { return (FLT_DEVICE_EXTENSION*)filter_->DeviceExtension; }

    struct Result {
        NTSTATUS status;
        ULONG_PTR information;
    };

    // A device-control request from a kernel (or user) requestor to the filter's stack.
    Result Ioctl(ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength,
                 KPROCESSOR_MODE mode = KernelMode)
    {
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, filter_, input, inputLength, output, outputLength, FALSE,
                                                 &done, &iosb);
        EXPECT_NE(irp, nullptr);
        irp->RequestorMode = mode;
        if (IoCallDriver(filter_, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        return {iosb.Status, iosb.Information};
    }

    HV_CONTROL_DEVICE_REQUEST Record(const char16_t* device = kDeviceName, const char16_t* link = kLinkName)
    {
        RtlInitUnicodeString(&deviceName_, device);
        RtlInitUnicodeString(&linkName_, link);
        HV_CONTROL_DEVICE_REQUEST record{};
        record.CallerContext = this;
        record.DeviceName = &deviceName_;
        record.LinkName = &linkName_;
        record.DispatchTable = table_;
        return record;
    }

    Result Register(HV_CONTROL_DEVICE_REQUEST* record, KPROCESSOR_MODE mode = KernelMode)
    {
        return Ioctl(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, record, sizeof(*record), record, sizeof(*record), mode);
    }

    Result Deregister(PDEVICE_OBJECT control)
    {
        HV_CONTROL_DEVICE_REQUEST record{};
        record.ControlDevice = control;
        return Ioctl(IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, &record, sizeof(record), &record, sizeof(record));
    }

    static NTSTATUS OpenAs(Identity who, bool restricted, std::unique_ptr<DeviceFile>* file)
    {
        kernel::OpenOptions options;
        options.caller = who;
        options.restricted = restricted;
        return DeviceFile::Open(u"\\\\.\\KeloTest_1", file, options);
    }

    struct RawValue {
        ULONG type;
        std::vector<uint8_t> data;
    };
    static RawValue Dword(uint32_t value)
    {
        return {REG_DWORD, {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)}};
    }
    std::optional<RawValue> debugMask_;   // "HVDriverDebugMask" of the device (set before SetUp)
    clock::VirtualScope clock_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
    HV_CONTROL_DISPATCH table_[HV_CONTROL_DISPATCH_ENTRIES];
    UNICODE_STRING deviceName_{};
    UNICODE_STRING linkName_{};
};

} // namespace kelo::test
