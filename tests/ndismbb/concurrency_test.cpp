// Real concurrency in the frame (run under the thread sanitizer): stops racing each other, adapters
// initialising at once, and the control channel under frames, sends and failures from several threads.
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "miniport_fixture.h"

namespace kelo::test {
namespace {

using MiniportConcurrencyTest = MiniportTest;

TEST_F(MiniportConcurrencyTest, ConcurrentStopsAreSafeAndAllWaitForTheWholeStop)
{
    PMP_ADAPTER adapter = BringUp();
    std::atomic<int> finished{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; i++) {
        stoppers.emplace_back([&] {
            EXPECT_TRUE(NT_SUCCESS(MPStopThreads(adapter)));
            // Whoever returns finds both threads gone.
            EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
            finished++;
        });
    }
    for (auto& t : stoppers) {
        t.join();
    }
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(adapter->Main.StopInProgress, 0);
    EXPECT_EQ(adapter->Worker.StopInProgress, 0);
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

// A halt whose stop of the threads comes while a surprise removal's stop is still under way: the removal waits
// for the main thread, held in the connected work's timed pause, when the halt reaches its own stop, which
// waits for the removal's to finish instead of stopping the thread a second time. The halt's next call to the
// transport (closing it) waits until the removal has returned, as NDIS would have it.
TEST_F(MiniportConcurrencyTest, HaltRacingAStopFromRemovalIsSafe)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    Settle();
    ASSERT_TRUE(PauseMainInConnectedWork(adapter));
    const void* mainThread = ReadPointerAcquire((PVOID const volatile*)&adapter->Main.Object);
    ASSERT_NE(mainThread, nullptr);
    const PDEVICE_OBJECT transport = Transport(adapter);
    KEVENT removalDone;
    KeInitializeEvent(&removalDone, NotificationEvent, FALSE);
    std::atomic<bool> closed{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> halted{false};
    std::optional<kernel::TestThread> removal;
    std::optional<kernel::TestThread> halt;
    AtScopeExit release{[&] {   // before the threads are joined: nothing stays held
        KeSetEvent(&removalDone, IO_NO_INCREMENT, FALSE);
        fake_transport::SetClosing(transport, {});
        kernel::SetAutoAdvance(true);
    }};
    fake_transport::SetClosing(transport, [&] {
        KeWaitForSingleObject(&removalDone, Executive, KernelMode, FALSE, nullptr);
        closed = true;
    });
    removal.emplace([&] {
        ndis::DevicePnPEvent(id, NdisDevicePnPEventSurpriseRemoved);
        removed = true;
        KeSetEvent(&removalDone, IO_NO_INCREMENT, FALSE);
    });
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(mainThread) == 1u; }))
        << "the removal did not wait for the main thread to end";
    halt.emplace([&] {
        ndis::HaltAdapter(id);
        halted = true;
    });
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(&adapter->Main.StopDone) == 1u; }))
        << "the halt did not wait for the removal's stop of the main thread";
    EXPECT_FALSE(removed.load());
    kernel::AdvanceMsAndSettle(5);   // the pause ends; both stops finish
    ASSERT_TRUE(Eventually([&] { return removed.load() && halted.load(); }))
        << "the removal " << (removed ? "returned" : "did not return") << ", the halt "
        << (halted ? "returned" : "did not return");
    removal->Join();
    halt->Join();
    EXPECT_TRUE(closed.load()) << "the halt did not close the transport";
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

TEST_F(MiniportConcurrencyTest, AdaptersInitialisingAtOnceGetDistinctAddresses)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    constexpr int kCount = 4;
    std::vector<PDEVICE_OBJECT> pdos;
    for (int i = 1; i <= kCount; i++) {
        pdos.push_back(NewPdo(i));
    }
    std::vector<ndis::AdapterId> ids(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; i++) {
        threads.emplace_back([&, i] { EXPECT_EQ(Initialize(pdos[i], &ids[i]), NDIS_STATUS_SUCCESS); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<UCHAR> lastBytes;
    std::set<ULONG> instances;
    std::set<std::string> names;
    for (ndis::AdapterId id : ids) {
        PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        ASSERT_NE(adapter, nullptr);
        lastBytes.insert(adapter->PermanentAddress[5]);
        instances.insert(adapter->InstanceNumber);
        names.insert(adapter->Name);
    }
    EXPECT_EQ(lastBytes.size(), (size_t)kCount);
    EXPECT_EQ(instances.size(), (size_t)kCount);
    EXPECT_EQ(names.size(), (size_t)kCount);
}

// Replies from a device thread, sends from two requesters, some sends failing: credits stay within 0..3,
// frames are routed one at a time on the worker, and halt finds nothing left.
TEST_F(MiniportConcurrencyTest, ControlChannelUnderLoadKeepsItsCredits)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    PDEVICE_OBJECT transport = Transport(adapter);
    std::atomic<int> sends{0};
    fake_transport::SetResponder(transport, [&](PDEVICE_OBJECT device, const fake_transport::Frame& frame) {
        if ((sends++ % 5) == 4) {
            return;   // this one is never answered
        }
        fake_transport::DeliverResponse(device, ServiceResponse(frame[4], frame[5], FrameTransaction(frame)));
    });
    std::atomic<bool> stop{false};
    std::atomic<int> worst{0};
    std::thread watcher([&] {
        while (!stop) {
            LONG inFlight = Counts(adapter).MessagesInFlight;
            EXPECT_LE(inFlight, MP_MAX_SEND_CREDITS);
            worst = std::max<int>(worst, inFlight);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> requesters;
    for (int r = 0; r < 2; r++) {
        requesters.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                HCP_SendRequest(adapter, nullptr, HCP_SVC_WDS, 0x23, nullptr, 1);
            }
        });
    }
    for (auto& t : requesters) {
        t.join();
    }
    // Unanswered sends hold credits until their time-out; the ticks let the rest go out.
    for (int i = 0; i < 60 && Counts(adapter).QueuedCount > 0; i++) {
        kernel::AdvanceMsAndSettle(MP_SEND_CREDIT_TIMEOUT_MS / 4);
        ndis::CheckForHang(id);
        kernel::Settle();
    }
    // The last unanswered sends give their credits back at their time-out.
    for (int i = 0; i < 8 && Counts(adapter).MessagesInFlight > 0; i++) {
        kernel::AdvanceMsAndSettle(MP_SEND_CREDIT_TIMEOUT_MS / 4);
        ndis::CheckForHang(id);
        kernel::Settle();
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(Counts(adapter).QueuedCount, 0);
    EXPECT_LE(worst.load(), MP_MAX_SEND_CREDITS);
    EXPECT_GT(worst.load(), 0) << "the watcher saw frames in flight";
    EXPECT_EQ(Counts(adapter).MessagesInFlight, 0) << "every credit came back: answered or timed out";
    fake_transport::SetResponder(transport, nullptr);
}

// Halt's cancel loses the race with a connect-delay routine that is about to run: halt waits for it
// outside the control lock, which the routine needs.
TEST_F(MiniportConcurrencyTest, HaltWaitsForARunningConnectDelayRoutineWithoutHoldingTheLock)
{
    PMP_ADAPTER adapter = BringUp();
    Settle();
    // The delay expires while its DPC waits for a processor: the timer has left the queue, its routine has
    // not run yet.
    TimerDpcHold delay(&adapter->Timers[MpTimerConnectDelay].Timer);
    NdisAcquireSpinLock(&adapter->ControlLock);
    ASSERT_TRUE(MPArmTimerLocked(adapter, MpTimerConnectDelay, 500));
    NdisReleaseSpinLock(&adapter->ControlLock);
    kernel::AdvanceMsAndSettle(500);
    ASSERT_TRUE(delay.Expired()) << "the connect delay did not expire";
    std::atomic<bool> cancelled{false};
    kernel::TestThread halt([&] {
        MPCancelAllTimers(adapter);
        cancelled = true;
    });
    // No assertion returns before the release: halt's wait ends only with the routine.
    EXPECT_TRUE(Eventually([&] { return kernel::WaitsOn(&adapter->TimerDoneEvent) == 1u; }))
        << "halt did not wait for the routine";
    EXPECT_FALSE(cancelled.load());
    // The routine runs on its DPC thread; it needs the control lock, which halt must not hold while it waits.
    EXPECT_TRUE(delay.Release());
    halt.Join();
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(Counts(adapter).ArmedTimers, 0);
    EXPECT_EQ(Counts(adapter).ConnectDelayArmed, 0u);
    // The connection-up sequence the routine started ends after its 5 ms pause.
    EXPECT_TRUE(AdvanceUntil([&] { return ndis::Indications(ndis::Adapters().front()).size() >= 3u; }));
}

TEST_F(MiniportConcurrencyTest, StopDuringTheConnectionUpSequenceTakesEffectAfterIt)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    Settle();
    ndis::ClearIndications(id);
    // The module reports its session up; the main thread's sequence then sleeps its 5 ms.
    ASSERT_TRUE(PauseMainInConnectedWork(adapter));
    std::atomic<bool> stopped{false};
    kernel::TestThread stopper([&] {
        MPStopThreads(adapter);
        stopped = true;
    });
    Settle();   // the stopper is waiting for the main thread (Settle sees it from its start)
    EXPECT_FALSE(stopped.load());
    EXPECT_TRUE(AdvanceUntil([&] { return stopped.load(); }));
    stopper.Join();
    auto indications = ndis::Indications(id);
    // Context state and link state, then the link state of the channel-rates answer.
    ASSERT_GE(indications.size(), 2u);
    EXPECT_EQ(indications[1].code, NDIS_STATUS_LINK_STATE);
}

// A receive read that never completes does not hold halt for ever.
TEST_F(MiniportConcurrencyTest, HaltWaitsForReceiveReadsOnlyForABoundedTime)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    const uint64_t baseline = 2;   // the driver's service path and client lock
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    InsertTailList(&adapter->InUseItemList, RemoveHeadList(&adapter->FreeItemList));
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    std::atomic<bool> halted{false};
    std::thread halt([&] {
        ndis::HaltAdapter(id);
        halted = true;
    });
    for (int i = 0; i < 20000 && !halted; i++) {
        kernel::AdvanceMsAndSettle(10);
    }
    halt.join();
    EXPECT_TRUE(halted.load());
    EXPECT_EQ(kernel::PoolOutstanding(), baseline);
}

} // namespace
} // namespace kelo::test
