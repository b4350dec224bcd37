// An IRP taken for flight stays cancellable until its end: a cancel before the take goes to the sink as
// queued IRPs do; a cancel during flight calls the stop hook, and of the holder's end and the stop's return
// the second one owns the IRP, so it leaves the queue exactly once in every order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kelo/kernel_host.h"

#include "irpqueue.h"

namespace {

// Each test drives one real queue as both its client and its owner. The fixture binds the queue to
// the Holder's lock, to Sink and to Stop, and both callbacks get the Holder back as Owner. Fly
// queues an IRP and takes it for flight, IoCancelIrp plays the client, and End plays the holder
// finishing. End's result, read with Sunk and Stops, then tells who owned the IRP. Callbacks may
// run on a canceller thread, so the vectors are read only after that thread is joined.
struct Holder {
    KSPIN_LOCK Lock;
    HVUSB_IRP_QUEUE Queue;
    std::vector<PIRP> Sunk;                 // what the sink got, in order
    // Runs parallel to Sunk: entry i is the status Sunk[i] carried at the moment of the sink call.
    std::vector<NTSTATUS> SunkStatus;
    std::atomic<int> Stops{0};
    std::function<void(PIRP)> OnStop;       // what the holder does when asked to stop
};

// Records the IRP without completing or freeing it, so a test can still read its IoStatus and
// TearDown can free it.
VOID Sink(PVOID Owner, PIRP Irp)
{
    Holder* h = static_cast<Holder*>(Owner);
    h->Sunk.push_back(Irp);
    h->SunkStatus.push_back(Irp->IoStatus.Status);
}

VOID Stop(PVOID Owner, PIRP Irp)
{
    Holder* h = static_cast<Holder*>(Owner);
    // Counted before OnStop runs, so a stop that is still blocked in its hook already shows.
    h->Stops++;
    if (h->OnStop) {
        h->OnStop(Irp);
    }
}

// A bounded poll of a state another thread reaches; false when it did not within the limit.
bool Reaches(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class IrpQueueFlight : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        KeInitializeSpinLock(&h_.Lock);
        HVUSB_InitIrpQueue(&h_.Queue, &h_.Lock, Sink, &h_);
        HVUSB_IrpQueueStopInFlight(&h_.Queue, Stop);
    }
    void TearDown() override
    {
        // Frees the IRPs whoever ended up owning them, so by now none may be queued, in flight or
        // in use by another thread.
        for (PIRP irp : irps_) {
            IoFreeIrp(irp);
        }
        kelo::kernel::Reset();
    }
    PIRP NewIrp()
    {
        PIRP irp = IoAllocateIrp(1, FALSE);
        // A freshly allocated IRP has no current stack location, and marking it pending writes to
        // one.
        IoSetNextIrpStackLocation(irp);
        irps_.push_back(irp);
        return irp;
    }
    // Needs a queue with no waiting IRP: the take with no match returns the oldest, which would
    // then be another one.
    PIRP Fly()
    {
        PIRP irp = NewIrp();
        EXPECT_EQ(STATUS_PENDING, HVUSB_IrpQueueInsert(&h_.Queue, irp, FALSE));
        EXPECT_EQ(irp, HVUSB_IrpQueueTakeForFlight(&h_.Queue, NULL, NULL)) << "the queued IRP was not taken";
        return irp;
    }
    // The holder's end with the status it finished with.
    BOOLEAN End(PIRP Irp, NTSTATUS Status)
    {
        // Status and count go in before the call, because on FALSE the IRP belongs to the sink,
        // which may already have read them.
        Irp->IoStatus.Status = Status;
        Irp->IoStatus.Information = 7;
        return HVUSB_IrpQueueEndFlight(&h_.Queue, Irp);
    }

    Holder h_;
    std::vector<PIRP> irps_;
};

TEST_F(IrpQueueFlight, UncancelledFlightIsTheHoldersAtItsEnd)
{
    PIRP irp = Fly();
    // Depth counts waiting IRPs only; one in flight moves to the other counter.
    EXPECT_EQ(0, HVUSB_IrpQueueDepth(&h_.Queue));
    EXPECT_EQ(1, HVUSB_IrpQueueFlying(&h_.Queue));
    EXPECT_NE(nullptr, irp->CancelRoutine) << "an IRP in flight is not cancellable";
    EXPECT_EQ(nullptr, HVUSB_IrpQueueTakeForFlight(&h_.Queue, NULL, NULL)) << "an IRP in flight was taken again";

    EXPECT_TRUE(End(irp, STATUS_SUCCESS)) << "the holder did not own an uncancelled IRP at its end";
    EXPECT_EQ(nullptr, irp->CancelRoutine);
    EXPECT_EQ(0, HVUSB_IrpQueueFlying(&h_.Queue));
    // With no cancel routine left, IoCancelIrp only sets the Cancel flag and returns FALSE.
    EXPECT_FALSE(IoCancelIrp(irp)) << "an ended IRP was still cancellable";
    EXPECT_EQ(0, h_.Stops.load());
    EXPECT_TRUE(h_.Sunk.empty());
}

TEST_F(IrpQueueFlight, CancelBeforeTheTakeGoesToTheSinkAndIsNeverFlown)
{
    PIRP irp = NewIrp();
    ASSERT_EQ(STATUS_PENDING, HVUSB_IrpQueueInsert(&h_.Queue, irp, FALSE));
    EXPECT_TRUE(IoCancelIrp(irp));
    ASSERT_EQ(1u, h_.Sunk.size()) << "the cancelled queued IRP did not reach the sink";
    EXPECT_EQ(STATUS_CANCELLED, h_.SunkStatus[0]);
    EXPECT_EQ(nullptr, HVUSB_IrpQueueTakeForFlight(&h_.Queue, NULL, NULL)) << "a cancelled IRP was flown";
    EXPECT_EQ(0, h_.Stops.load()) << "a queued IRP's cancel called the stop hook";
    EXPECT_EQ(0, HVUSB_IrpQueueFlying(&h_.Queue));
}

TEST_F(IrpQueueFlight, CancelDuringFlightStopsItAndTheLaterEndIsTheHolders)
{
    PIRP irp = Fly();
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(1, h_.Stops.load()) << "the cancel of an IRP in flight did not ask its holder to stop";
    EXPECT_TRUE(h_.Sunk.empty()) << "the cancel completed an IRP its holder still has";
    EXPECT_EQ(1, HVUSB_IrpQueueFlying(&h_.Queue));

    // The stop hook returned inside IoCancelIrp, so this end is the second of the two and gets the
    // IRP.
    EXPECT_TRUE(End(irp, STATUS_CANCELLED)) << "the end after the stop was not the holder's";
    EXPECT_EQ(0, HVUSB_IrpQueueFlying(&h_.Queue));
    EXPECT_TRUE(h_.Sunk.empty());
}

TEST_F(IrpQueueFlight, AnEndInsideTheStopHookReachesTheSinkWithTheHoldersStatus)
{
    PIRP irp = Fly();
    // Starts as TRUE so that a hook that never ran fails the check below too.
    BOOLEAN mine = TRUE;
    // The end runs nested in the cancel on the same thread, so the queue must not hold its lock
    // while it calls the hook.
    h_.OnStop = [&](PIRP stopped) { mine = End(stopped, STATUS_TIMEOUT); };
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_FALSE(mine) << "the holder owned an IRP whose stop hook still runs";
    ASSERT_EQ(1u, h_.Sunk.size()) << "the IRP ended during its stop never reached the sink";
    EXPECT_EQ(irp, h_.Sunk[0]);
    EXPECT_EQ(STATUS_TIMEOUT, h_.SunkStatus[0]) << "the sink did not get the status the holder ended with";
    EXPECT_EQ(7u, irp->IoStatus.Information);
    EXPECT_EQ(0, HVUSB_IrpQueueFlying(&h_.Queue));
}

TEST_F(IrpQueueFlight, AnEndFromAnotherThreadWhileTheStopRunsLeavesTheIrpToTheSink)
{
    PIRP irp = Fly();
    std::atomic<bool> inStop{false};
    std::atomic<bool> ended{false};
    // Keeps the stop running until the test thread has made its end, which fixes the order without
    // relying on timing.
    h_.OnStop = [&](PIRP) {
        inStop = true;
        EXPECT_TRUE(Reaches([&] { return ended.load(); })) << "the holder's end did not come during the stop";
    };
    kelo::kernel::TestThread canceller([&] { IoCancelIrp(irp); });
    ASSERT_TRUE(Reaches([&] { return inStop.load(); })) << "the cancel did not reach the stop hook";
    EXPECT_FALSE(End(irp, STATUS_SUCCESS)) << "the holder owned an IRP whose stop hook still runs";
    // Set only after End has returned, so the whole end falls within the stop.
    ended = true;
    canceller.Join();
    ASSERT_EQ(1u, h_.Sunk.size()) << "the IRP was not handed to the sink after the stop";
    EXPECT_EQ(STATUS_SUCCESS, h_.SunkStatus[0]);
}

TEST_F(IrpQueueFlight, AnEndBeforeTheCancelReachesTheLockSkipsTheStop)
{
    PIRP irp = Fly();
    KIRQL irql;
    // Holding the lock freezes the cancel halfway: it can take the routine out of the IRP but
    // cannot reach the queue's state.
    KeAcquireSpinLock(&h_.Lock, &irql);
    kelo::kernel::TestThread canceller([&] { IoCancelIrp(irp); });
    // The cancel has taken the routine and waits for the queue lock this thread holds.
    const bool taken = Reaches([&] { return ReadPointerAcquire((PVOID const volatile*)&irp->CancelRoutine) == NULL; });
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The locked form is needed here, since a spin lock cannot be acquired again by the thread
    // that holds it.
    const BOOLEAN mine = HVUSB_IrpQueueEndFlightLocked(&h_.Queue, irp);
    KeReleaseSpinLock(&h_.Lock, irql);
    canceller.Join();
    // Checked only after the release and the join: a failed ASSERT returns at once and would leave
    // the lock held and the canceller waiting.
    ASSERT_TRUE(taken) << "the cancel did not take the IRP's routine";
    EXPECT_FALSE(mine) << "the holder owned an IRP whose cancel routine was on its way";
    ASSERT_EQ(1u, h_.Sunk.size()) << "the IRP ended before its cancel got the lock never reached the sink";
    EXPECT_EQ(STATUS_SUCCESS, h_.SunkStatus[0]);
    EXPECT_EQ(0, h_.Stops.load()) << "an ended IRP's holder was asked to stop";
}

TEST_F(IrpQueueFlight, TakeAllAndCloseLeaveTheFlightToItsHolder)
{
    PIRP flying = Fly();
    PIRP queued = NewIrp();
    ASSERT_EQ(STATUS_PENDING, HVUSB_IrpQueueInsert(&h_.Queue, queued, FALSE));
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    // Two IRPs are outstanding but the count is 1, as only the waiting one moves to the list.
    EXPECT_EQ(1u, HVUSB_IrpQueueTakeAll(&h_.Queue, NULL, NULL, &taken, TRUE));
    EXPECT_EQ(queued, CONTAINING_RECORD(taken.Flink, IRP, Tail.Overlay.ListEntry)) << "a flying IRP was taken";
    EXPECT_EQ(1, HVUSB_IrpQueueFlying(&h_.Queue));
    EXPECT_TRUE(End(flying, STATUS_SUCCESS));
}

// Cancel and end on two threads, many times: each IRP is owned once, by the holder or by the sink.
TEST_F(IrpQueueFlight, RacingCancelAndEndOwnTheIrpOnce)
{
    for (int round = 0; round < 200; round++) {
        PIRP irp = Fly();
        std::atomic<bool> go{false};
        kelo::kernel::TestThread canceller([&] {
            // Both threads start from this flag, so the time to create the thread does not decide
            // the race.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // This may come after the end; the IRP is still allocated, because irps_ keeps it
            // until TearDown.
            IoCancelIrp(irp);
        });
        go = true;
        // A varying head start for the cancel, so that each side comes first in some rounds.
        for (int i = 0; i < (round % 20) * 50; i++) {
            // The delay runs from 0 yields in round 0 to 950 in round 19, then starts again at 0
            // in round 20.
            std::this_thread::yield();
        }
        const BOOLEAN mine = End(irp, STATUS_SUCCESS);
        canceller.Join();
        // TRUE with an empty sink gives 1 + 0, FALSE with one sunk IRP gives 0 + 1; a sum of 0
        // means a lost IRP, 2 a doubly owned one.
        ASSERT_EQ(1u, (mine ? 1u : 0u) + h_.Sunk.size()) << "round " << round << ": the IRP was not owned once";
        EXPECT_EQ(0, HVUSB_IrpQueueFlying(&h_.Queue));
        // Emptied each round, or the next sum would count this round's IRP again.
        h_.Sunk.clear();
        h_.SunkStatus.clear();
    }
}

} // namespace
