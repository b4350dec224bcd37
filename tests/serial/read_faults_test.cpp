// The read path where it goes wrong: a read cancelled before it arrives, a purge that aborts the read being
// served, a request that cannot be made, the ring's overrun in the error word, and the device errors that
// count towards the error limits, each through the port against the simulated module.
#include <cstring>
#include <functional>

#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class ReadFaults : public DataPathTest {
protected:
    ULONG Received() { return Stats().ReceivedCount; }

    // The read with this IRP is the one the read thread serves.
    bool Served(PIRP irp)
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->ReadLock, &irql);
        const bool served = port_->CurrentRead != nullptr && port_->CurrentRead->Irp == irp;
        KeReleaseSpinLock(&port_->ReadLock, irql);
        return served;
    }

    void FailBulkIn(int count)
    {
        kelo::sim::Fault fail;
        fail.kind = kelo::sim::Fault::Kind::Fail;
        fail.target = kelo::sim::Target::BulkIn;
        fail.count = count;
        fail.irpStatus = STATUS_DEVICE_DATA_ERROR;
        Device()->AddFault(fail);
    }

    // A fresh stand-in and driver for the next case.
    void Restart()
    {
        TearDown();
        pdo_ = nullptr;
        port_ = nullptr;
        SetUp();
    }

    // The clock moves (pipe recoveries and retries wait on it) until the condition holds.
    bool TickUntil(const std::function<bool()>& condition)
    {
        return Eventually([&] {
            clock::AdvanceMs(10);
            return condition();
        });
    }
};

// A read the I/O manager cancelled before it reached the driver, in interval mode with bytes already there:
// it is marked pending, so it ends once, through the completion list, with its status pending in the
// dispatch; the bytes it took are reported, and nothing behind them is lost.
TEST_F(ReadFaults, AReadCancelledBeforeItArrivesEndsOnceWithItsBytes)
{
    OpenPort();
    SetTimeouts(50, 0, 0);
    Device()->PushBulkIn(Pattern(0, 8));
    ASSERT_TRUE(Eventually([&] { return Received() == 8; }));

    PDEVICE_OBJECT target = file_->TargetDevice();
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    ASSERT_NE(nullptr, irp);
    std::vector<uint8_t> buffer(10);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->AssociatedIrp.SystemBuffer = buffer.data();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->FileObject = file_->FileObject();
    next->Parameters.Read.Length = 10;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    EXPECT_FALSE(IoCancelIrp(irp));   // no cancel routine yet: only the flag
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(target, irp));
    LARGE_INTEGER limit;
    limit.QuadPart = -20LL * 10000000;
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit));
    EXPECT_EQ(STATUS_CANCELLED, irp->IoStatus.Status);
    ASSERT_EQ(8u, irp->IoStatus.Information);
    EXPECT_TRUE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8) == Pattern(0, 8));
    IoFreeIrp(irp);

    Device()->PushBulkIn(Pattern(8, 4));
    std::vector<uint8_t> rest;
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&rest, 4));
    EXPECT_TRUE(rest == Pattern(8, 4));
}

// PURGE RXABORT alone ends the read being served (with the bytes it took) but keeps the
// input: the bytes a transfer in flight holds come to the next read. With RXCLEAR the input is discarded.
TEST_F(ReadFaults, AbortingTheServedReadKeepsTheInputClearingDiscardsIt)
{
    const std::pair<uint32_t, bool> masks[] = {{0x2, true}, {0xA, false}};
    for (const auto& [mask, keeps] : masks) {
        SCOPED_TRACE(mask);
        OpenPort();
        // The read takes five bytes and waits, served by the read thread, for more.
        k::RequestPtr read = file_->ReadAsync(20);
        Device()->PushBulkIn(Pattern(0, 5));
        ASSERT_TRUE(Eventually([&] { return Served(read->Irp()); }));
        ASSERT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) != 0; }));
        Device()->PushBulkInUnterminated(Pattern(5, 128));   // held by a transfer in flight
        EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_PURGE, U32(mask), 0));
        ASSERT_TRUE(read->Wait());
        EXPECT_EQ(STATUS_CANCELLED, read->Status());
        EXPECT_TRUE(read->Output() == Pattern(0, 5));

        // The rest of that transfer's worth, then one more: the next reads get what was kept, in order.
        const size_t end = 5 + port_->MaxPipeTransferSize + 10;
        Device()->PushBulkInUnterminated(Pattern(133, port_->MaxPipeTransferSize - 128));
        Device()->PushBulkIn(Pattern(end - 10, 10));
        const size_t from = keeps ? 5 : 133;
        const size_t total = end - from;
        std::vector<uint8_t> got = ReadAll(total, {1000});
        EXPECT_TRUE(got == Pattern(from, total)) << got.size() << " bytes";
        Restart();
    }
}

// The bytes a read took out of the ring are not lost when no request can be made for the rest.
TEST_F(ReadFaults, AReadWhoseRequestCannotBeMadeEndsWithTheBytesItTook)
{
    OpenPort();
    Device()->PushBulkIn(Pattern(0, 5));
    ASSERT_TRUE(Eventually([&] { return Received() == 5; }));
    const uint64_t injected = k::PoolInjectedFailures();
    k::PoolFailTag(HVUSB_POOL_TAG, 1);
    std::vector<uint8_t> got;
    const NTSTATUS status = file_->Read(&got, 20);
    k::PoolClearFailures();
    ASSERT_EQ(injected + 1, k::PoolInjectedFailures()) << "the read's request came from the free list";
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_TRUE(got == Pattern(0, 5));

    Device()->PushBulkIn(Pattern(5, 5));
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&got, 5));
    EXPECT_TRUE(got == Pattern(5, 5));
}

// The read error limit: as many consecutive device errors as the limit leave the port working; one more
// declares the device gone, and reads are refused.
TEST_F(ReadFaults, TheReadErrorLimitDeclaresTheDeviceGoneOneErrorPastIt)
{
    const std::pair<int, bool> cases[] = {{0, false}, {1, true}};   // errors past the limit, gone
    for (const auto& [past, gone] : cases) {
        SCOPED_TRACE(past);
        OpenPort({{u"HVDriverL2Buffers", 2}, {u"HVDriverRetriesOnError", 6}});
        const ULONG limit = port_->RetriesOnError;
        ASSERT_EQ(10u, limit) << "raised to the records + 8 for the multi-buffer reader";
        SetTimeouts(kMax, 0, 0);
        ASSERT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) == 2; }));
        FailBulkIn((int)limit + past);
        Device()->PushBulkIn(Pattern(0, 5));
        Device()->PushBulkIn(Pattern(5, 5));

        std::vector<uint8_t> got;
        NTSTATUS last = STATUS_SUCCESS;
        // Polls while the failures run out (each one recovers the pipe on the clock), until the port is
        // reading again or refuses.
        const bool settled = TickUntil([&] {
            // A read waits behind the dispatch thread while a recovery pauses on the clock: the clock moves
            // until it ends.
            k::RequestPtr read = file_->ReadAsync(100);
            if (!TickUntil([&] { return read->Done(); })) {
                ADD_FAILURE() << "a read stayed pending while the clock moved";
                return true;
            }
            last = read->Status();
            const std::vector<uint8_t> part = read->Output();
            got.insert(got.end(), part.begin(), part.end());
            return last == STATUS_DELETE_PENDING ||
                   (got.size() == 10 && Device()->ParkedOn(BulkInEndpoint()) == 2);
        });
        ASSERT_TRUE(settled) << "last read 0x" << std::hex << last;
        EXPECT_EQ(gone, last == STATUS_DELETE_PENDING);
        if (!gone) {
            Device()->PushBulkIn(Pattern(10, 5));
            EXPECT_TRUE(Eventually([&] {
                std::vector<uint8_t> part;
                EXPECT_EQ(STATUS_SUCCESS, file_->Read(&part, 100));
                got.insert(got.end(), part.begin(), part.end());
                return got.size() >= 15;
            }));
            EXPECT_TRUE(got == Pattern(0, 15));
        }
        Restart();
    }
}

// A successful transfer starts the bulk-in reader's count of failed transfers again: two bursts of one
// failure fewer than its pause limit, with a transfer of data between them, never pause it (the
// single-buffer reader, whose pause nothing else undoes; "HVDriverConfig" 0x2 keeps the device).
TEST_F(ReadFaults, ASuccessStartsTheReadersErrorCountAgain)
{
    OpenPort({{u"HVDriverConfig", 0x2}, {u"HVDriverRetriesOnError", 6}});
    ASSERT_EQ(1, port_->Reader.Single);
    const int burst = (int)port_->Reader.ErrorLimit - 1;
    SetTimeouts(kMax, 0, 0);
    std::vector<uint8_t> got;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(TickUntil([&] { return Device()->ParkedOn(BulkInEndpoint()) == 1; }));
        FailBulkIn(burst);
        Device()->PushBulkIn(Pattern(round * 5, 5));   // the parked transfer succeeds, the next ones fail
        ASSERT_TRUE(TickUntil([&] {
            std::vector<uint8_t> part;
            EXPECT_EQ(STATUS_SUCCESS, file_->Read(&part, 100));
            got.insert(got.end(), part.begin(), part.end());
            return got.size() == (size_t)(round + 1) * 5 && Device()->ParkedOn(BulkInEndpoint()) == 1;
        })) << "the reader stopped after the failures";
    }
    Device()->PushBulkIn(Pattern(10, 5));
    EXPECT_TRUE(TickUntil([&] {
        std::vector<uint8_t> part;
        EXPECT_EQ(STATUS_SUCCESS, file_->Read(&part, 100));
        got.insert(got.end(), part.begin(), part.end());
        return got.size() >= 15;
    }));
    EXPECT_TRUE(got == Pattern(0, 15));
}

// A transfer that fails while no read is served (intake stopped at the 90 % mark) fails no later read: the
// program reads everything before and after it, with either reader, once the pipe has recovered.
TEST_F(ReadFaults, ATransferFailedWhileNoReadWasServedFailsNoLaterRead)
{
    for (const uint32_t config : {0x0u, 0x4000u}) {   // the single-buffer reader, the multi-buffer reader
        SCOPED_TRACE(config);
        OpenPort({{u"HVDriverConfig", config}});
        ASSERT_EQ(config == 0, port_->Reader.Single != 0);
        const size_t mark = port_->RingMark90;
        for (size_t sent = 0; sent < mark; sent += port_->MaxPipeTransferSize) {
            const size_t n = std::min<size_t>(port_->MaxPipeTransferSize, mark - sent);
            Device()->PushBulkIn(Pattern(sent, n));
            ASSERT_TRUE(Eventually([&] { return Received() == sent + n; })) << "the module's bytes never came in";
        }
        ASSERT_TRUE(Eventually([&] { return IntakeStopped() && Device()->ParkedOn(BulkInEndpoint()) != 0; }))
            << "intake never stopped at the mark with a transfer at the module";
        // The reads at the module fail; the pipe recovery that follows waits there until the clock moves.
        kelo::sim::Fault slowReset;
        slowReset.kind = kelo::sim::Fault::Kind::Delay;
        slowReset.target = kelo::sim::Target::PipeRequest;
        slowReset.delayMs = 1000;
        Device()->AddFault(slowReset);
        Device()->FailParked(BulkInEndpoint(), USBD_STATUS_XACT_ERROR);
        ASSERT_TRUE(TickUntil([&] { return Device()->DelayedAnswers() == 1; })) << "no recovery of the failure";

        k::RequestPtr read = file_->ReadAsync((ULONG)mark + 5);
        Device()->PushBulkIn(Pattern(mark, 5));
        ASSERT_TRUE(TickUntil([&] { return read->Done(); })) << "the read never completed";
        EXPECT_EQ(STATUS_SUCCESS, read->Status()) << std::hex << read->Status();
        EXPECT_EQ(mark + 5, read->Information());
        EXPECT_TRUE(read->Output() == Pattern(0, mark + 5));
        Restart();
    }
}

} // namespace
} // namespace kelo::serial_test
