// The cancel-safe IRP queue on its own: a queued IRP cancelled by its client reaches the queue's sink once,
// unlinked, with STATUS_CANCELLED; its count is zeroed unless the queue keeps what the owner set.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelo/kernel_host.h"

#include "irpqueue.h"

namespace {

// Queues a single IRP and cancels it, once for each row of kCountCases. IoCancelIrp leads through
// the queue to Cancelled, which gets the Sink back as Owner and notes the IRP and the call. All of
// this happens before IoCancelIrp returns, so the test checks the results without waiting.
struct Sink {
    PIRP Irp = NULL;
    int Calls = 0;
};

VOID Cancelled(PVOID Owner, PIRP Irp)
{
    Sink* sink = static_cast<Sink*>(Owner);
    sink->Irp = Irp;
    sink->Calls++;
}

struct CountCase {
    const char* Name;
    bool KeepCount;
    ULONG_PTR Expected;
};

// Lets a failure message show the case by its name.
std::ostream& operator<<(std::ostream& os, const CountCase& c) { return os << c.Name; }

const CountCase kCountCases[] = {
    {"ZeroedByDefault", false, 0},
    {"KeptWhenAsked", true, 5},
};

class IrpQueueCancel : public ::testing::TestWithParam<CountCase> {
protected:
    void SetUp() override { kelo::kernel::Reset(); }
    void TearDown() override { kelo::kernel::Reset(); }
};

TEST_P(IrpQueueCancel, CancelledIrpReachesTheSinkOnceWithItsCount)
{
    KSPIN_LOCK lock;
    HVUSB_IRP_QUEUE queue;
    Sink sink;

    KeInitializeSpinLock(&lock);
    HVUSB_InitIrpQueue(&queue, &lock, Cancelled, &sink);
    if (GetParam().KeepCount) {
        HVUSB_IrpQueueKeepCount(&queue);
    }
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    // Any non-zero count would do: it must differ from 0 to tell a kept count from a zeroed one.
    irp->IoStatus.Information = 5;

    ASSERT_EQ(HVUSB_IrpQueueInsert(&queue, irp, FALSE), STATUS_PENDING);
    EXPECT_EQ(HVUSB_IrpQueueDepth(&queue), 1);
    EXPECT_TRUE(IoCancelIrp(irp));

    EXPECT_EQ(sink.Calls, 1) << "the cancel did not hand the IRP to the sink exactly once";
    EXPECT_EQ(sink.Irp, irp);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(irp->IoStatus.Information, GetParam().Expected);
    EXPECT_EQ(HVUSB_IrpQueueDepth(&queue), 0);
    // Checked besides the depth, since a counter at 0 does not prove that the list is empty.
    EXPECT_EQ(HVUSB_IrpQueueTakeFirst(&queue, NULL, NULL), nullptr) << "the cancelled IRP is still linked";
    // The sink only noted the IRP, so the test still has to free it.
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Count, IrpQueueCancel, ::testing::ValuesIn(kCountCases),
                         [](const auto& p) { return std::string(p.param.Name); });

} // namespace
