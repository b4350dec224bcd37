// The shared bulk-in reader's consumer wake-ups: its transfers go to a lower device that holds them until the
// test completes them, in any order, and the test thread is the consumer, which looks for records only when
// woken. The record at the read index wakes it; a later record does not, and is delivered in its turn.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kelo/clock.h"
#include "kelo/kernel_host.h"
#include "held_transfer.h"

#include "hvusb_reader.h"

namespace {

using namespace kelo::usb_layer_test;

constexpr ULONG kRecords = 4;
constexpr ULONG kRecordSize = 64;

// ---- the lower device: holds every transfer until the test completes it (or it is cancelled)

KSPIN_LOCK gHeldLock;
PIRP gHeld[HVUSB_L2_MAX];              // under gHeldLock

BOOLEAN ForgetHeld(PIRP Irp)
{
    KIRQL irql;
    BOOLEAN found = FALSE;

    KeAcquireSpinLock(&gHeldLock, &irql);
    for (PIRP& held : gHeld) {
        if (held == Irp) {
            held = NULL;
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&gHeldLock, irql);
    return found;
}

VOID CancelHeld(PDEVICE_OBJECT, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    ForgetHeld(Irp);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS HoldTransfer(PDEVICE_OBJECT, PIRP Irp)
{
    KIRQL irql;

    IoMarkIrpPending(Irp);
    KeAcquireSpinLock(&gHeldLock, &irql);
    for (PIRP& held : gHeld) {
        if (held == NULL) {
            held = Irp;
            break;
        }
    }
    KeReleaseSpinLock(&gHeldLock, irql);
    return HoldUntilCancelled(Irp, CancelHeld);
}

NTSTATUS LowerEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING)
{
    SetUpLowerDriver(Driver, HoldTransfer);
    KeInitializeSpinLock(&gHeldLock);
    RtlZeroMemory(gHeld, sizeof(gHeld));
    return STATUS_SUCCESS;
}

// ---- the reader's policy: reads always enabled; the consumer's wake-ups counted

LONG gWakes;
// While armed, the reader stops in its first completion until the test has listed the rest of a batch.
UCHAR gGateArmed;
KEVENT gGateEntered;
KEVENT gGateOpen;

ULONG AskFull(PVOID) { return kRecordSize; }
BOOLEAN Always(PVOID) { return TRUE; }
BOOLEAN Never(PVOID) { return FALSE; }
USBD_PIPE_HANDLE SomePipe(PVOID Context) { return (USBD_PIPE_HANDLE)Context; }
VOID CountWake(PVOID) { InterlockedIncrement(&gWakes); }

VOID HoldAtTheGate(PVOID, PHVUSB_L2_BUFFER)
{
    if (ReadUCharAcquire(&gGateArmed)) {
        WriteUCharRelease(&gGateArmed, 0);
        KeSetEvent(&gGateEntered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&gGateOpen, Executive, KernelMode, FALSE, NULL);
    }
}

const HVUSB_READER_POLICY kPolicy = {
    AskFull, Always, Never, SomePipe, HoldAtTheGate, NULL, Never, CountWake, NULL, NULL, NULL,
};

// ---- the table

// Completions the reader takes on one record event: record index and the one byte its transfer carries.
using Batch = std::vector<std::pair<ULONG, char>>;

struct Step {
    Batch completions;
    LONG wakes;                         // the consumer's wake-ups so far
    const char* delivered;              // what the consumer has delivered so far, in order
};

struct WakeCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class ReaderWake : public ::testing::TestWithParam<WakeCase> {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
        kelo::kernel::SetSettleMargin(std::chrono::microseconds(0));
        gWakes = 0;
        gGateArmed = 0;
        KeInitializeEvent(&gGateEntered, NotificationEvent, FALSE);
        KeInitializeEvent(&gGateOpen, NotificationEvent, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, kelo::kernel::LoadDriver(u"kreaderlower", LowerEntry, &driver_));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_));
        HVUSB_InitializeReader(&reader_, &kPolicy, &reader_);
        reader_.LowerDevice = lower_;
        reader_.ErrorLimit = 3;
        ASSERT_EQ(STATUS_SUCCESS, HVUSB_AllocateL2Records(&reader_, kRecords, kRecordSize, lower_->StackSize));
        ASSERT_EQ(STATUS_SUCCESS, HVUSB_StartBulkInReader(&reader_));
        ASSERT_TRUE(kelo::kernel::Settle());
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

    // Completes the transfer in flight on record `index` with one byte.
    void Complete(ULONG index, char byte)
    {
        PHVUSB_L2_BUFFER record = &reader_.Records[index];
        PIRP irp = record->Irp;
        ASSERT_EQ(ReadULongAcquire(&record->State), (ULONG)HVUSB_L2_IN_FLIGHT) << "record " << index;
        ASSERT_NE(IoSetCancelRoutine(irp, NULL), nullptr) << "record " << index;
        ASSERT_TRUE(ForgetHeld(irp)) << "record " << index;
        auto* transfer = &((PURB)record->Urb)->UrbBulkOrInterruptTransfer;
        ((PUCHAR)transfer->TransferBuffer)[0] = (UCHAR)byte;
        transfer->TransferBufferLength = 1;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 1;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    // All of the batch is listed before the reader takes any but the first, then the reader comes to rest.
    void CompleteBatch(const Batch& batch)
    {
        if (batch.size() > 1) {
            KeClearEvent(&gGateEntered);
            KeClearEvent(&gGateOpen);
            WriteUCharRelease(&gGateArmed, 1);
        }
        for (size_t i = 0; i < batch.size(); i++) {
            Complete(batch[i].first, batch[i].second);
            if (i == 0 && batch.size() > 1) {
                KeWaitForSingleObject(&gGateEntered, Executive, KernelMode, FALSE, NULL);
            }
        }
        KeSetEvent(&gGateOpen, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(kelo::kernel::Settle());
    }

    // The consumer: on a wake-up it delivers every completed record from its read index on, in order.
    void Consume()
    {
        if (ReadAcquire(&gWakes) == seenWakes_) {
            return;
        }
        seenWakes_ = ReadAcquire(&gWakes);
        for (PHVUSB_L2_BUFFER record; (record = HVUSB_CompletedL2Buffer(&reader_)) != NULL;) {
            delivered_.append((const char*)record->Data, record->Length);
            HVUSB_ReleaseL2Buffer(&reader_);
        }
        ASSERT_TRUE(kelo::kernel::Settle());     // the released records are in flight again
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    HVUSB_BULKIN_READER reader_ = {};
    LONG seenWakes_ = 0;
    std::string delivered_;
    kelo::clock::VirtualScope clock_;
};

TEST_P(ReaderWake, TheRecordAtTheReadIndexWakesTheConsumerAndLaterOnesWaitForIt)
{
    const WakeCase& c = GetParam();
    for (size_t i = 0; i < c.steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        CompleteBatch(step.completions);
        EXPECT_EQ(ReadAcquire(&gWakes), step.wakes);
        Consume();
        EXPECT_EQ(delivered_, step.delivered);
    }
    // Nothing held back: every record is in flight again and none is left for the consumer.
    EXPECT_EQ(HVUSB_L2BytesHeld(&reader_), 0u);
    for (ULONG i = 0; i < kRecords; i++) {
        EXPECT_EQ(ReadULongAcquire(&reader_.Records[i].State), (ULONG)HVUSB_L2_IN_FLIGHT) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ReaderWake, ::testing::Values(
    WakeCase{"LaterRecordsWaitForTheOneAtTheReadIndex",
             {{{{2, 'c'}}, 0, ""}, {{{1, 'b'}}, 0, ""}, {{{0, 'a'}}, 1, "abc"}, {{{3, 'd'}}, 2, "abcd"}}},
    WakeCase{"ReverseOrder",
             {{{{3, 'd'}}, 0, ""}, {{{2, 'c'}}, 0, ""}, {{{1, 'b'}}, 0, ""}, {{{0, 'a'}}, 1, "abcd"}}},
    WakeCase{"ReadIndexMovedOnAndWrapsRound",
             {{{{0, 'a'}}, 1, "a"}, {{{2, 'c'}}, 1, "a"}, {{{1, 'b'}}, 2, "abc"}, {{{3, 'd'}}, 3, "abcd"},
              {{{1, 'f'}}, 3, "abcd"}, {{{0, 'e'}}, 4, "abcdef"}}},
    WakeCase{"BatchIsServedWholeWithOneWakeForTheReadIndex",
             {{{{3, 'd'}, {0, 'a'}, {2, 'c'}, {1, 'b'}}, 1, "abcd"}}},
    WakeCase{"BatchBehindTheReadIndexDoesNotWake",
             {{{{1, 'b'}, {2, 'c'}}, 0, ""}, {{{0, 'a'}}, 1, "abc"}, {{{3, 'd'}}, 2, "abcd"}}},
    WakeCase{"BatchThatEndsAtTheReadIndex",
             {{{{0, 'a'}}, 1, "a"}, {{{3, 'd'}, {2, 'c'}, {1, 'b'}}, 2, "abcd"}}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
