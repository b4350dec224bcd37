// The shared bulk-in reader where its transfers go wrong, on its own over a lower device the test scripts:
// submits the lower device refuses at once, transfers that fail, and transfers cancelled by a flush or a
// pause after part of their data had arrived. The reader pauses itself after more than three refused
// submits in a row and after exactly its error limit of failed transfers; a flush discards what a cancelled
// transfer had received, a pause keeps it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kelo/clock.h"
#include "kelo/kernel_host.h"
#include "held_transfer.h"

#include "hvusb_reader.h"

namespace {

using namespace kelo::usb_layer_test;

constexpr ULONG kRecords = 4;
constexpr ULONG kRecordSize = 64;

// ---- the lower device: the first gRefuse submits refused at once, the next gFail failed, the rest held
// until cancelled; a held transfer carries gArrived bytes ('a', 'b', ...) when it is cancelled.

KSPIN_LOCK gLock;
LONG gSubmits;          // transfers the lower device was handed
LONG gRefuse;
LONG gFail;
ULONG gArrived;

VOID CancelHeld(PDEVICE_OBJECT, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* transfer = &((PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1)->UrbBulkOrInterruptTransfer;
    for (ULONG i = 0; i < gArrived && i < transfer->TransferBufferLength; i++) {
        ((PUCHAR)transfer->TransferBuffer)[i] = (UCHAR)('a' + i);
    }
    transfer->TransferBufferLength = gArrived < transfer->TransferBufferLength ? gArrived : transfer->TransferBufferLength;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS Submit(PDEVICE_OBJECT, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&gLock, &irql);
    gSubmits++;
    const bool refuse = gRefuse > 0 && gRefuse-- > 0;
    const bool fail = !refuse && gFail > 0 && gFail-- > 0;
    KeReleaseSpinLock(&gLock, irql);
    if (refuse) {
        Irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_READY;
    }
    IoMarkIrpPending(Irp);
    if (fail) {
        Irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    return HoldUntilCancelled(Irp, CancelHeld);
}

NTSTATUS LowerEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    SetUpLowerDriver(Driver, Submit);
    return STATUS_SUCCESS;
}

// ---- the reader's policy: reads always enabled; the bytes of every finished transfer noted

std::string gCompletedBytes;   // written on the reader thread, read once it has acknowledged

ULONG AskFull(PVOID) { return kRecordSize; }
BOOLEAN Always(PVOID) { return TRUE; }
BOOLEAN Never(PVOID) { return FALSE; }
USBD_PIPE_HANDLE SomePipe(PVOID Context) { return (USBD_PIPE_HANDLE)Context; }
VOID NoteCompleted(PVOID, PHVUSB_L2_BUFFER Record)
{
    gCompletedBytes.append((const char*)Record->Data, ReadULongNoFence(&Record->Length));
}
VOID NoWake(PVOID) {}

const HVUSB_READER_POLICY kPolicy = {
    AskFull, Always, Never, SomePipe, NoteCompleted, NULL, Never, NoWake, NULL, NULL, NULL,
};

class ReaderFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
        KeInitializeSpinLock(&gLock);
        gSubmits = 0;
        gRefuse = 0;
        gFail = 0;
        gArrived = 0;
        gCompletedBytes.clear();
        ASSERT_EQ(STATUS_SUCCESS, kelo::kernel::LoadDriver(u"kreaderfaults", LowerEntry, &driver_));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_));
        HVUSB_InitializeReader(&reader_, &kPolicy, &reader_);
        reader_.LowerDevice = lower_;
        ASSERT_EQ(STATUS_SUCCESS, HVUSB_AllocateL2Records(&reader_, kRecords, kRecordSize, lower_->StackSize));
    }
    void TearDown() override
    {
        HVUSB_StopBulkInReader(&reader_);
        HVUSB_FreeL2Records(&reader_);
        if (driver_ != nullptr) {
            const kelo::kernel::UnloadReport report = kelo::kernel::UnloadDriver(driver_);
            EXPECT_TRUE(report.clean()) << report.text();
        }
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook(nullptr);
    }

    // Starts the reader, pausing itself after ErrorLimit failed transfers in a row, and lets it submit on every
    // record.
    void Start(ULONG errorLimit = 10)
    {
        reader_.ErrorLimit = errorLimit;
        ASSERT_EQ(STATUS_SUCCESS, HVUSB_StartBulkInReader(&reader_));
        ASSERT_TRUE(kelo::kernel::Settle()) << "the reader never came to rest after its submits";
    }

    bool Paused() { return ReadUCharAcquire(&reader_.Paused) != 0; }
    LONG Submits()
    {
        KIRQL irql;
        KeAcquireSpinLock(&gLock, &irql);
        const LONG n = gSubmits;
        KeReleaseSpinLock(&gLock, irql);
        return n;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    HVUSB_BULKIN_READER reader_ = {};
    kelo::clock::VirtualScope clock_;
};

// Refused submits and failed transfers at the start, one record each; what is left is held in flight. A
// refused submit's transfer fails too: the error limit is above the refusals.
struct FaultCase {
    const char* label;
    LONG refused;
    LONG failed;
    ULONG errorLimit;
    bool paused;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class ReaderPause : public ReaderFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReaderPause, ComesAfterMoreThanThreeRefusedSubmitsOrTheErrorLimit)
{
    const FaultCase& c = GetParam();
    gRefuse = c.refused;
    gFail = c.failed;
    Start(c.errorLimit);
    EXPECT_EQ((LONG)kRecords, Submits()) << "one submit on each record";
    EXPECT_EQ(c.paused, Paused());
}

INSTANTIATE_TEST_SUITE_P(Starts, ReaderPause, ::testing::Values(
    FaultCase{"ThreeRefusedSubmits", 3, 0, 10, false},
    FaultCase{"FourRefusedSubmits", 4, 0, 10, true},
    FaultCase{"OneFailureBelowTheLimit", 0, 2, 3, false},
    FaultCase{"FailuresUpToTheLimit", 0, 3, 3, true}),
    [](const auto& p) { return std::string(p.param.label); });

// Transfers cancelled with part of their data arrived: a flush discards those bytes, a pause delivers them.
TEST_F(ReaderFaults, AFlushDiscardsWhatACancelledTransferReceivedAPauseKeepsIt)
{
    gArrived = 3;
    Start();
    HVUSB_FlushBulkInReader(&reader_);
    EXPECT_EQ("", gCompletedBytes) << "the flush delivered bytes of a cancelled transfer";
    EXPECT_EQ(0u, HVUSB_L2BytesHeld(&reader_));
    EXPECT_EQ(nullptr, HVUSB_CompletedL2Buffer(&reader_));

    ASSERT_TRUE(kelo::kernel::Settle()) << "the reader never submitted again after the flush";
    gCompletedBytes.clear();
    ASSERT_EQ(STATUS_SUCCESS, HVUSB_PauseBulkInReader(&reader_, 1000));
    EXPECT_EQ(std::string(kRecords * 3, 'a').size(), gCompletedBytes.size());
    EXPECT_EQ(kRecords * 3, HVUSB_L2BytesHeld(&reader_));
    PHVUSB_L2_BUFFER first = HVUSB_CompletedL2Buffer(&reader_);
    ASSERT_NE(nullptr, first) << "the pause kept no record for the consumer";
    EXPECT_EQ("abc", std::string((const char*)first->Data, first->Length));
}

} // namespace
