// The filter's queue of private requests under races: cancels that meet the worker as it takes a request.
#include <gtest/gtest.h>

#include <atomic>

#include "filter_fixture.h"

namespace kelo::test {
namespace {

// A registration sent from kernel mode on an IRP the test owns, so that it may be cancelled at any moment
// until it is freed.
class OwnedRegistration {
public:
    OwnedRegistration(PDEVICE_OBJECT target, HV_CONTROL_DEVICE_REQUEST record) : record_(record)
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        irp_ = IoAllocateIrp(target->StackSize, FALSE);
        irp_->RequestorMode = KernelMode;
        irp_->AssociatedIrp.SystemBuffer = &record_;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_HVDEV_REGISTER_CONTROL_DEVICE;
        next->Parameters.DeviceIoControl.InputBufferLength = sizeof(record_);
        next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(record_);
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp_);
    }
    ~OwnedRegistration() { IoFreeIrp(irp_); }

    void Cancel() { IoCancelIrp(irp_); }
    NTSTATUS Wait()
    {
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        return irp_->IoStatus.Status;
    }
    int Completions() const { return completions_.load(); }
    PDEVICE_OBJECT ControlDevice() const { return record_.ControlDevice; }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        OwnedRegistration* self = (OwnedRegistration*)context;
        self->completions_++;
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    HV_CONTROL_DEVICE_REQUEST record_;
    KEVENT done_;
    PIRP irp_ = nullptr;
    std::atomic<int> completions_{0};
};

TEST_F(FilterTest, CancelsMeetingTheWorkerEndEveryRegistrationOnceAsServedOrCancelled)
{
    size_t served = 0;
    size_t cancelled = 0;
    for (int i = 0; i < 300; i++) {
        OwnedRegistration registration(filter_, Record());
        registration.Cancel();
        const NTSTATUS status = registration.Wait();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        ASSERT_TRUE(kernel::Settle());
        EXPECT_EQ(registration.Completions(), 1);
        EXPECT_EQ(kernel::DeviceExists(kDeviceName), status == STATUS_SUCCESS) << "a device only for a served one";
        if (status == STATUS_SUCCESS) {
            served++;
            ASSERT_EQ(Deregister(registration.ControlDevice()).status, STATUS_SUCCESS);
        } else {
            cancelled++;
        }
    }
    EXPECT_EQ(served + cancelled, 300u);
}

} // namespace
} // namespace kelo::test
