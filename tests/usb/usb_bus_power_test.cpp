// The bus side of selective suspend and wait-wake: the idle callback runs on the bus's own thread, never
// inside the submitting IoCallDriver, and the held requests end by cancel, remote wake or the device going.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "usb_bus_fixture.h"
#include "usbioctl.h"

namespace kelo::usb::test {
namespace {

// A driver-side request of its own (idle notification or wait-wake) whose completion routine keeps the IRP.
struct HeldCall {
    PIRP irp = nullptr;
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<int> completions{0};

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<HeldCall*>(context);
        self->status.store(irp->IoStatus.Status);
        self->completions.fetch_add(1);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS SendIdle(PDEVICE_OBJECT pdo, USB_IDLE_CALLBACK_INFO* info)
    {
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        next->Parameters.DeviceIoControl.Type3InputBuffer = info;
        IoSetCompletionRoutine(irp, &HeldCall::Done, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }
    NTSTATUS SendWaitWake(PDEVICE_OBJECT pdo)
    {
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_WAIT_WAKE;
        next->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
        IoSetCompletionRoutine(irp, &HeldCall::Done, this, TRUE, TRUE, TRUE);
        return PoCallDriver(pdo, irp);
    }
    ~HeldCall()
    {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
};

struct IdleWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool submitted = false;
    bool sawSubmission = false;
    std::thread::id thread;
    std::atomic<int> calls{0};

    // Waits (real time) for the submitter to have come back from IoCallDriver: a callback made inside the
    // submission would wait in vain.
    static VOID Callback(PVOID context)
    {
        auto* self = static_cast<IdleWaiter*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->thread = std::this_thread::get_id();
        self->sawSubmission = self->cv.wait_for(lock, std::chrono::seconds(5), [&] { return self->submitted; });
        self->calls.fetch_add(1);
    }
};

using BusPowerTest = BusTest;

TEST_F(BusPowerTest, IdleCallbackRunsOnTheBusThreadAfterTheSubmissionReturned)
{
    IdleWaiter waiter;
    USB_IDLE_CALLBACK_INFO info{&IdleWaiter::Callback, &waiter};
    HeldCall call;
    EXPECT_EQ(STATUS_PENDING, call.SendIdle(Modem(), &info));
    {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        waiter.submitted = true;
    }
    waiter.cv.notify_all();
    ASSERT_TRUE(kelo::kernel::Settle());
    EXPECT_EQ(1, waiter.calls.load());
    EXPECT_TRUE(waiter.sawSubmission);
    EXPECT_NE(std::this_thread::get_id(), waiter.thread);
    EXPECT_EQ(1u, bus_.IdleCallbacks(Modem()));
    // Still pending after the callback; a second one is busy; cancel ends it.
    EXPECT_TRUE(bus_.IdleRequestPending(Modem()));
    HeldCall second;
    EXPECT_EQ(STATUS_DEVICE_BUSY, second.SendIdle(Modem(), &info));
    EXPECT_TRUE(IoCancelIrp(call.irp));
    EXPECT_EQ(STATUS_CANCELLED, call.status.load());
    EXPECT_EQ(1, call.completions.load());
    EXPECT_FALSE(bus_.IdleRequestPending(Modem()));
}

TEST_F(BusPowerTest, WaitWakeIsHeldUntilRemoteWake)
{
    HeldCall call;
    EXPECT_EQ(STATUS_PENDING, call.SendWaitWake(Modem()));
    EXPECT_TRUE(bus_.WaitWakePending(Modem()));
    HeldCall second;
    EXPECT_EQ(STATUS_DEVICE_BUSY, second.SendWaitWake(Modem()));
    EXPECT_TRUE(bus_.RemoteWake(Modem()));
    EXPECT_EQ(STATUS_SUCCESS, call.status.load());
    EXPECT_FALSE(bus_.RemoteWake(Modem()));
}

TEST_F(BusPowerTest, HeldRequestsFailWhenTheDeviceGoes)
{
    IdleWaiter waiter;
    waiter.submitted = true;
    USB_IDLE_CALLBACK_INFO info{&IdleWaiter::Callback, &waiter};
    HeldCall idle, wake;
    EXPECT_EQ(STATUS_PENDING, idle.SendIdle(Modem(), &info));
    EXPECT_EQ(STATUS_PENDING, wake.SendWaitWake(Modem()));
    ASSERT_TRUE(kelo::kernel::Settle());
    module_->Vanish();
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, idle.status.load());
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, wake.status.load());
    HeldCall late;
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, late.SendWaitWake(Modem()));
}

} // namespace
} // namespace kelo::usb::test
