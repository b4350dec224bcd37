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
    // The request goes out inside the constructor, so it may already be complete when the
    // constructor returns. The IRP holds the addresses of `record_` and of the object itself, so
    // the object must stay where it was built until Wait has returned.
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
        // The three TRUE flags have the routine called on success, on error and on cancel, so a
        // cancelled registration is counted and signalled like a served one.
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp_);
    }
    // Frees without waiting: the owner must have come back from Wait first, or the filter would
    // still be holding the IRP.
    ~OwnedRegistration() { IoFreeIrp(irp_); }

    // May also come after completion, since the IRP stays allocated until the destructor.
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
        // Counted before the event is set, so a thread back from Wait reads at least 1. A second
        // completion would make it 2.
        self->completions_++;
        KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager from going on with the IRP. Its status block stays readable for
        // Wait, and freeing it is left to the destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    HV_CONTROL_DEVICE_REQUEST record_;
    KEVENT done_;
    PIRP irp_ = nullptr;
    std::atomic<int> completions_{0};
};

// A deregistration sent from kernel mode and not waited for.
class OwnedDeregistration {
public:
    OwnedDeregistration(PDEVICE_OBJECT target, PDEVICE_OBJECT control)
    {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        record_.ControlDevice = control;
        // An IRP built this way is freed by the I/O manager when it completes, so `irp_` must not
        // be used after that. The record, the event and the status block must outlive the request.
        irp_ = IoBuildDeviceIoControlRequest(IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, target, &record_,
                                             sizeof(record_), &record_, sizeof(record_), FALSE, &done_, &iosb_);
        IoCallDriver(target, irp_);
    }
    bool Done() { return KeReadStateEvent(&done_) != 0; }
    // Bounded (real time); the status, or STATUS_PENDING when it never ended.
    NTSTATUS Wait() { return PollUntil([&] { return Done(); }) ? iosb_.Status : STATUS_PENDING; }

private:
    HV_CONTROL_DEVICE_REQUEST record_{};
    KEVENT done_;
    IO_STATUS_BLOCK iosb_{};
    PIRP irp_ = nullptr;
};

TEST_F(FilterTest, CancelsMeetingTheWorkerEndEveryRegistrationOnceAsServedOrCancelled)
{
    size_t served = 0;
    size_t cancelled = 0;
    // Which side wins depends on timing, so the race is run many times and both endings are
    // accepted, with no demand that both occur.
    for (int i = 0; i < 300; i++) {
        OwnedRegistration registration(filter_, Record());
        registration.Cancel();
        const NTSTATUS status = registration.Wait();
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        // Coming to rest gives a second, wrong completion time to show before the count is read.
        ASSERT_TRUE(kernel::Settle());
        EXPECT_EQ(registration.Completions(), 1);
        EXPECT_EQ(kernel::DeviceExists(kDeviceName), status == STATUS_SUCCESS) << "a device only for a served one";
        if (status == STATUS_SUCCESS) {
            served++;
            // Frees the device name for the next round, whose check would otherwise find this
            // round's device.
            ASSERT_EQ(Deregister(registration.ControlDevice()).status, STATUS_SUCCESS);
        } else {
            cancelled++;
        }
    }
    EXPECT_EQ(served + cancelled, 300u);
}

TEST_F(FilterTest, DeregistrationWaitsForARequestStillBeingRoutedIntoTheTable)
{
    // Put in place before the registration hands the table over, so that the read below blocks
    // inside it.
    table_[IRP_MJ_READ] = HeldRoutine::Routine;
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &file), STATUS_SUCCESS);
    NTSTATUS readStatus = STATUS_PENDING;
    kernel::TestThread reader([&] {
        std::vector<uint8_t> data;
        readStatus = file->Read(&data, 4);
    });
    HeldRoutine::ReleaseOnExit releaseFirst;
    ASSERT_TRUE(PollUntil([] { return HeldRoutine::inside.load() == 1; })) << "the read never reached the table";
    OwnedDeregistration deregistration(filter_, record.ControlDevice);
    // Every thread now waits: the worker in the deregistration, or done with it.
    ASSERT_TRUE(kernel::Settle()) << "the stand-in did not come to rest";
    EXPECT_FALSE(deregistration.Done()) << "the deregistration ended with a request still inside the table";
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName)) << "the device went with a request still inside its table";
    HeldRoutine::Release();
    // The reader thread writes `readStatus`, so the join has to come before the check.
    reader.Join();
    EXPECT_EQ(readStatus, STATUS_SUCCESS);
    EXPECT_EQ(deregistration.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(gCalls[IRP_MJ_CLOSE].load(), 0);
    // The handle outlives the registration: its close succeeds, yet the count for IRP_MJ_CLOSE
    // stays 0 because the close no longer reaches the table.
    EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    EXPECT_EQ(gCalls[IRP_MJ_CLOSE].load(), 0) << "the table was taken away";
}

} // namespace
} // namespace kelo::test
