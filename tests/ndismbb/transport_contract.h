// The contract of the USB transport as the miniport relies on it, as typed tests: each transport supplies a
// traits type that creates its device and plays the device side, and instantiates the suite with it. A
// cancelled request completes once, not necessarily before IoCancelIrp returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "hvusb_transport.h"
#include "kelo/kernel_host.h"

namespace kelo::test {

using Frame = std::vector<uint8_t>;

// One request the miniport's way: its own IRP, a buffer, a completion routine that keeps the IRP.
class Call {
public:
    // Builds the request and sends it before the constructor returns, so a test can only look at
    // the outcome. One buffer serves both directions: 4 bytes in and 4 bytes out share the same 4.
    // The IRP keeps pointers to that buffer and to this object, and the destructor frees the IRP
    // without waiting, so a request that is still pending has to be completed or cancelled first.
    Call(PDEVICE_OBJECT device, UCHAR major, ULONG code, Frame input, ULONG outputLength)
        : buffer_(std::max<size_t>(input.size(), outputLength))
    {
        std::copy(input.begin(), input.end(), buffer_.begin());
        // A null device has no StackSize to read and counts as one location; the transport's own
        // extra locations come on top in both cases.
        irp_ = IoAllocateIrp((CCHAR)((device != nullptr ? device->StackSize : 1) + HVUSB_IO_STACK_EXTRA), FALSE);
        irp_->AssociatedIrp.SystemBuffer = buffer_.empty() ? nullptr : buffer_.data();
        // The parameters go into the next location because that is the one the called driver sees
        // as its current one.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = major;
        if (major == IRP_MJ_DEVICE_CONTROL) {
            next->Parameters.DeviceIoControl.IoControlCode = code;
            next->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
            next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        } else if (major == IRP_MJ_READ) {
            next->Parameters.Read.Length = outputLength;
        } else if (major == IRP_MJ_WRITE) {
            next->Parameters.Write.Length = (ULONG)input.size();
        }
        // Set before the call, since the request may complete inside it. The three TRUE values
        // make Done run on success, on error and on cancellation alike.
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        returned_ = HVUSB_CallDevice(device, irp_);
    }
    ~Call() { IoFreeIrp(irp_); }

    int Completions() const { return completions_.load(); }
    NTSTATUS Returned() const { return returned_; }
    NTSTATUS Status() const { return status_; }
    ULONG_PTR Information() const { return information_; }
    // Clamped to the buffer: an Information of 4 over a 2-byte buffer yields 2 bytes instead of
    // reading past the end.
    Frame Output() const { return Frame(buffer_.begin(), buffer_.begin() + std::min<size_t>(information_, buffer_.size())); }
    PIRP Irp() const { return irp_; }

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        Call* self = (Call*)context;
        self->status_ = irp->IoStatus.Status;
        self->information_ = irp->IoStatus.Information;
        self->order_ = ++counter_;
        // Raised last: a thread that sees the count change also sees the status, the length and
        // the order written before it.
        self->completions_++;
        // Stops the I/O manager's completion processing here, so the IRP stays valid until the
        // destructor frees it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

public:
    int Order() const { return order_; }
    // Shared by every Call and not reset between tests, so Order() values mean something only when
    // compared with each other; 0 means not completed.
    static std::atomic<int> counter_;

private:
    Frame buffer_;
    PIRP irp_ = nullptr;
    NTSTATUS returned_ = 0;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
    int order_ = 0;
    // A count rather than a flag, so that a second completion of the same request shows up as 2.
    std::atomic<int> completions_{0};
};
inline std::atomic<int> Call::counter_{0};

// Lets the stand-in run until every call has completed (bounded, real time): the device may finish a
// request on a thread the stand-in does not see, so settling alone is no barrier.
inline void AwaitCompletions(std::initializer_list<const Call*> calls)
{
    auto done = [&] {
        for (const Call* call : calls) {
            if (call->Completions() == 0) {
                return false;
            }
        }
        return true;
    };
    // Gives up silently after 2000 rounds, at least two seconds, so callers check Completions() or
    // the status themselves. A call that is meant to stay pending must not be in the list, or the
    // whole bound is spent.
    for (int i = 0; i < 2000 && !done(); i++) {
        kernel::Settle(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kernel::Settle();
}

inline NTSTATUS ContractDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// DeliverResponse in the traits returns true only when a waiting read took the response. It
// returns false for an oversized one and for one that found no read, even if the transport keeps
// the latter for later.
template <class Traits>
class TransportContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        Traits::Reset();
        ASSERT_EQ(kernel::LoadDriver(u"hvusbcontract", ContractDriverEntry, &driver_), STATUS_SUCCESS);
        device_ = Traits::Create(driver_);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        Traits::Destroy(device_);
        kernel::UnloadDriver(driver_);
        // Cleared only after the device and the driver are gone, so a violation during their
        // removal still fails the test.
        kernel::SetViolationHook({});
        kernel::Reset();
    }
    std::unique_ptr<Call> Send(Frame frame)
    {
        return std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL, std::move(frame), 0);
    }
    // The default leaves 8 bytes beyond the largest response, so only a test that passes its own
    // length gets a short read.
    std::unique_ptr<Call> Read(ULONG length = HVUSB_MAX_CONTROL_RESPONSE + 8)
    {
        return std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL, Frame{}, length);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TYPED_TEST_SUITE_P(TransportContract);

TYPED_TEST_P(TransportContract, CallWithoutADeviceCompletesBeforeReturning)
{
    Call call(nullptr, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL, Frame{1, 2}, 0);
    // Checked without settling: the completion routine must have run by the time HVUSB_CallDevice
    // returned.
    EXPECT_EQ(call.Completions(), 1);
    EXPECT_EQ(call.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_LT(call.Returned(), 0);
}

TYPED_TEST_P(TransportContract, EmptyTableEntryCompletesWithNotImplemented)
{
    Call call(this->device_, TypeParam::EmptyMajor(), 0, Frame{}, 0);
    EXPECT_EQ(call.Completions(), 1);
    EXPECT_EQ(call.Status(), STATUS_NOT_IMPLEMENTED);
}

TYPED_TEST_P(TransportContract, ControlSendsReachTheDeviceAndCompleteInOrder)
{
    auto a = this->Send({1, 12, 0, 0, 3, 1, 0, 1, 0, 0x20, 0, 0, 0});
    auto b = this->Send({1, 12, 0, 0, 3, 1, 0, 2, 0, 0x20, 0, 0, 0});
    AwaitCompletions({a.get(), b.get()});
    ASSERT_EQ(a->Completions(), 1);
    ASSERT_EQ(b->Completions(), 1);
    EXPECT_EQ(a->Status(), STATUS_SUCCESS);
    EXPECT_LT(a->Order(), b->Order());
    auto sent = TypeParam::Sent(this->device_);
    ASSERT_EQ(sent.size(), 2u);
    // The two frames differ only at index 7, 1 in the first and 2 in the second, so this byte
    // shows that they arrived in the order sent.
    EXPECT_EQ(sent[1][7], 2);
}

TYPED_TEST_P(TransportContract, ControlReadsWaitAndTheOldestGetsTheFirstResponse)
{
    auto first = this->Read();
    auto second = this->Read();
    EXPECT_EQ(first->Returned(), STATUS_PENDING);
    EXPECT_EQ(first->Completions(), 0);
    // The responses differ in content and length, so a swap between the two reads would show in
    // their output.
    ASSERT_TRUE(TypeParam::DeliverResponse(this->device_, Frame{1, 2, 3}));
    ASSERT_TRUE(TypeParam::DeliverResponse(this->device_, Frame{4, 5}));
    kernel::Settle();
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(first->Output(), (Frame{1, 2, 3}));
    EXPECT_EQ(second->Output(), (Frame{4, 5}));
    EXPECT_LT(first->Order(), second->Order());
}

TYPED_TEST_P(TransportContract, ShortReadGetsTheFirstBytesAndBufferTooSmall)
{
    auto read = this->Read(2);
    ASSERT_TRUE(TypeParam::DeliverResponse(this->device_, Frame{9, 8, 7, 6}));
    kernel::Settle();
    EXPECT_EQ(read->Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read->Output(), (Frame{9, 8}));
}

TYPED_TEST_P(TransportContract, OversizedResponseCompletesNoRead)
{
    auto read = this->Read();
    // One byte over the limit. The read's buffer has room for it, so the refusal comes from the
    // limit and not from a short buffer.
    EXPECT_FALSE(TypeParam::DeliverResponse(this->device_, Frame(HVUSB_MAX_CONTROL_RESPONSE + 1, 0)));
    kernel::Settle();
    EXPECT_EQ(read->Completions(), 0);
    // The read is still queued; cancelling it completes the IRP before the Call frees it.
    IoCancelIrp(read->Irp());
    kernel::Settle();
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

// A transport that keeps such a response hands it to the next read posted; one that does not loses it.
TYPED_TEST_P(TransportContract, ResponseWithoutAQueuedReadIsLost)
{
    EXPECT_FALSE(TypeParam::DeliverResponse(this->device_, Frame{1}));
    auto read = this->Read();
    kernel::Settle();
    // Both kinds of transport returned false above; what differs is whether the read posted
    // afterwards finds the response or stays queued until it is cancelled.
    if (TypeParam::kKeepsResponsesForLaterReads) {
        EXPECT_EQ(read->Completions(), 1);
        EXPECT_EQ(read->Output(), (Frame{1}));
        return;
    }
    EXPECT_EQ(read->Completions(), 0);
    IoCancelIrp(read->Irp());
    kernel::Settle();
    EXPECT_EQ(read->Completions(), 1);
}

TYPED_TEST_P(TransportContract, CancelledReadCompletesOnceWithCancelled)
{
    auto read = this->Read();
    EXPECT_TRUE(IoCancelIrp(read->Irp()));
    kernel::Settle();
    EXPECT_EQ(read->Completions(), 1);
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    // The cancelled read must have left the queue: a later response finds no read to fill, and the
    // count stays at 1.
    EXPECT_FALSE(TypeParam::DeliverResponse(this->device_, Frame{1}));
    EXPECT_EQ(read->Completions(), 1);
}

TYPED_TEST_P(TransportContract, DeviceNotStartedRefusesEveryRequest)
{
    TypeParam::SetStarted(this->device_, false);
    auto send = this->Send({1, 2, 3});
    auto read = this->Read();
    Call data(this->device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH);
    Call write(this->device_, IRP_MJ_WRITE, 0, Frame{1, 2}, 0);
    // No settling here either: each of the four requests has to be refused within its own call.
    for (const Call* c : {send.get(), read.get(), &data, &write}) {
        EXPECT_EQ(c->Completions(), 1);
        EXPECT_EQ(c->Status(), STATUS_DELETE_PENDING);
    }
    TypeParam::SetStarted(this->device_, true);
}

TYPED_TEST_P(TransportContract, UnknownControlCodeIsInvalidParameter)
{
    Call call(this->device_, IRP_MJ_DEVICE_CONTROL, 0x00220000, Frame{}, 0);
    EXPECT_EQ(call.Completions(), 1);
    EXPECT_EQ(call.Status(), STATUS_INVALID_PARAMETER);
}

TYPED_TEST_P(TransportContract, LoopbackFillsTheOldestDataRead)
{
    Call first(this->device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH);
    Call second(this->device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH);
    Frame packet = {0x45, 0, 0, 20};
    Call loop(this->device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_LOOPBACK_DATA_PKT, packet, (ULONG)packet.size());
    // Only the first read is awaited, because the loopback must use up one read and leave the
    // second pending. The 10-byte packet below then completes that one.
    AwaitCompletions({&loop, &first});
    EXPECT_EQ(loop.Status(), STATUS_SUCCESS);
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_EQ(first.Output(), packet);
    EXPECT_EQ(second.Completions(), 0);
    EXPECT_TRUE(TypeParam::DeliverPacket(this->device_, Frame(10, 1)));
    kernel::Settle();
    EXPECT_EQ(second.Information(), 10u);
}

TYPED_TEST_P(TransportContract, ZeroLengthWriteCompletesAtOnce)
{
    auto control = this->Read();                // the miniport keeps control reads posted while it sends
    // With no input and no output the buffer is empty, so the IRP carries a null SystemBuffer and
    // a length of 0.
    Call write(this->device_, IRP_MJ_WRITE, 0, Frame{}, 0);
    EXPECT_EQ(write.Completions(), 1);
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    IoCancelIrp(control->Irp());
    AwaitCompletions({control.get()});
}

// Lets a source include this header for Call or AwaitCompletions alone; gtest would otherwise
// report the uninstantiated suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TransportContract);
// A new test must be added to this list as well: gtest compares the names with the tests defined
// above and stops the program at startup on a mismatch.
REGISTER_TYPED_TEST_SUITE_P(TransportContract,
    CallWithoutADeviceCompletesBeforeReturning,
    EmptyTableEntryCompletesWithNotImplemented,
    ControlSendsReachTheDeviceAndCompleteInOrder,
    ControlReadsWaitAndTheOldestGetsTheFirstResponse,
    ShortReadGetsTheFirstBytesAndBufferTooSmall,
    OversizedResponseCompletesNoRead,
    ResponseWithoutAQueuedReadIsLost,
    CancelledReadCompletesOnceWithCancelled,
    DeviceNotStartedRefusesEveryRequest,
    UnknownControlCodeIsInvalidParameter,
    LoopbackFillsTheOldestDataRead,
    ZeroLengthWriteCompletesAtOnce);

} // namespace kelo::test
