// The cancel-safe queue's steps for a caller that holds the queue lock already (a holder of at most one IRP
// that decides and keeps or takes under that lock): order kept, a match honoured, a cancel that came first
// refused, and an IRP cancelled while queued handed to the sink once and never taken.
#include <gtest/gtest.h>

#include <vector>

#include "irpqueue.h"

namespace {

struct Holder {
    KSPIN_LOCK Lock;
    HVUSB_IRP_QUEUE Queue;
    std::vector<PIRP> Cancelled;    // what the sink got, in order
};

VOID Sink(PVOID Owner, PIRP Irp)
{
    static_cast<Holder*>(Owner)->Cancelled.push_back(Irp);
}

BOOLEAN IsIrp(PIRP Irp, PVOID Context)
{
    return Irp == Context;
}

class IrpQueueLocked : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeInitializeSpinLock(&h_.Lock);
        HVUSB_InitIrpQueue(&h_.Queue, &h_.Lock, Sink, &h_);
    }
    void TearDown() override
    {
        for (PIRP irp : irps_) {
            IoFreeIrp(irp);
        }
    }
    PIRP NewIrp()
    {
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);     // a current location for the pending mark
        irps_.push_back(irp);
        return irp;
    }
    NTSTATUS Insert(PIRP Irp)
    {
        KIRQL irql;
        KeAcquireSpinLock(&h_.Lock, &irql);
        NTSTATUS status = HVUSB_IrpQueueInsertLocked(&h_.Queue, Irp);
        KeReleaseSpinLock(&h_.Lock, irql);
        return status;
    }
    PIRP Take(HVUSB_QUEUE_MATCH Match, PVOID Context)
    {
        KIRQL irql;
        KeAcquireSpinLock(&h_.Lock, &irql);
        PIRP irp = HVUSB_IrpQueueTakeFirstLocked(&h_.Queue, Match, Context);
        KeReleaseSpinLock(&h_.Lock, irql);
        return irp;
    }

    Holder h_;
    std::vector<PIRP> irps_;
};

TEST_F(IrpQueueLocked, InsertsAtTheTailAndTakesTheOldestMatch)
{
    PIRP a = NewIrp();
    PIRP b = NewIrp();
    PIRP c = NewIrp();
    ASSERT_EQ(STATUS_PENDING, Insert(a));
    ASSERT_EQ(STATUS_PENDING, Insert(b));
    ASSERT_EQ(STATUS_PENDING, Insert(c));
    EXPECT_EQ(3, HVUSB_IrpQueueDepth(&h_.Queue));
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(a)->Control & SL_PENDING_RETURNED) << "a queued IRP is not marked pending";

    EXPECT_EQ(b, Take(IsIrp, b)) << "the match was not honoured";
    EXPECT_EQ(nullptr, b->CancelRoutine) << "a taken IRP keeps its cancel routine";
    EXPECT_EQ(nullptr, Take(IsIrp, b)) << "an IRP was taken twice";
    EXPECT_EQ(a, Take(nullptr, nullptr)) << "the oldest was not taken first";
    EXPECT_EQ(c, Take(nullptr, nullptr));
    EXPECT_EQ(nullptr, Take(nullptr, nullptr));
    EXPECT_EQ(0, HVUSB_IrpQueueDepth(&h_.Queue));
    EXPECT_TRUE(h_.Cancelled.empty());
}

TEST_F(IrpQueueLocked, RefusesAnIrpCancelledBeforeItIsKept)
{
    PIRP irp = NewIrp();
    irp->Cancel = TRUE;
    EXPECT_EQ(STATUS_CANCELLED, Insert(irp));
    EXPECT_EQ(0, HVUSB_IrpQueueDepth(&h_.Queue)) << "a cancelled IRP was linked";
    EXPECT_EQ(nullptr, irp->CancelRoutine);
    EXPECT_FALSE(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED);
    EXPECT_TRUE(h_.Cancelled.empty()) << "a refused IRP reached the sink as well";
}

TEST_F(IrpQueueLocked, AnIrpCancelledWhileKeptGoesToTheSinkOnceAndIsNotTaken)
{
    PIRP kept = NewIrp();
    PIRP other = NewIrp();
    ASSERT_EQ(STATUS_PENDING, Insert(kept));
    ASSERT_EQ(STATUS_PENDING, Insert(other));
    EXPECT_TRUE(IoCancelIrp(kept));
    ASSERT_EQ(1u, h_.Cancelled.size()) << "the cancelled IRP did not reach the sink";
    EXPECT_EQ(kept, h_.Cancelled[0]);
    EXPECT_EQ(STATUS_CANCELLED, kept->IoStatus.Status);
    EXPECT_EQ(1, HVUSB_IrpQueueDepth(&h_.Queue));
    EXPECT_EQ(nullptr, Take(IsIrp, kept)) << "a cancelled IRP was taken as well";
    EXPECT_EQ(other, Take(nullptr, nullptr));
    EXPECT_EQ(1u, h_.Cancelled.size());
}

} // namespace
