// The transport under other orders of events: the miniport's calls that reach the dispatch thread while it
// is busy with a request, answers that keep coming while requests wait, a packet held across a disconnect,
// reads enabled while the device is selectively suspended, and the module's answer to the low-power
// request of a system sleep and the announcements that come while it sleeps.
#include <functional>
#include <vector>

#include "usb_device_fixture.h"
#include "usb_power_fixture.h"

namespace kelo::test {
namespace {

using UsbEventOrder = UsbDeviceTest;

void Enable(PDEVICE_OBJECT device) { HVUSB_PauseReads(device, TRUE); }
void Pause(PDEVICE_OBJECT device) { HVUSB_PauseReads(device, FALSE); }
void DeviceD0(PDEVICE_OBJECT device) { HVUSB_SetDevicePowerState(device, 1); }
void DeviceD3(PDEVICE_OBJECT device) { HVUSB_SetDevicePowerState(device, 4); }

// The module holds the next send-control request on the clock: the dispatch thread is inside it until time
// moves.
std::unique_ptr<Call> HoldDispatchThread(const std::function<std::unique_ptr<Call>()>& send)
{
    DelayNextSend(1000);
    std::unique_ptr<Call> call = send();
    EXPECT_TRUE(Eventually([] { return gWorld->function->DelayedAnswers() == 1; }))
        << "the send never reached the module";
    return call;
}

// Two calls of the miniport that both come while the dispatch thread is busy: the last one is what holds,
// whatever the order of the thread's events.
TEST_F(UsbEventOrder, TheMiniportsLastCallWinsWhenTwoComeWhileTheDispatchThreadIsBusy)
{
    struct Case {
        const char* name;
        bool enabledBefore;
        void (*first)(PDEVICE_OBJECT);
        void (*second)(PDEVICE_OBJECT);
        size_t parkedAfter;   // bulk-in transfers at the device afterwards
        UCHAR suspendedAfter; // I/O halted afterwards
    };
    const Case cases[] = {
        {"a disconnect then a reconnect", true, Pause, Enable, HVUSB_L2_RECORDS, 0},
        {"a connect then a disconnect", false, Enable, Pause, 0, 0},
        {"a D3 then a D0", true, DeviceD3, DeviceD0, HVUSB_L2_RECORDS, 0},
        {"a D0 then a D3", true, DeviceD0, DeviceD3, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enabledBefore) {
            ASSERT_TRUE(EnableReads(device_));
        }
        auto send = HoldDispatchThread([&] { return Send({1, 2, 3}); });
        c.first(device_);
        c.second(device_);
        kernel::AdvanceMsAndSettle(1000);
        AwaitCompletions({send.get()});
        EXPECT_EQ(send->Completions(), 1);
        EXPECT_TRUE(Eventually([&] { return ReadUCharAcquire(&Ext()->Suspended) == c.suspendedAfter; }))
            << "I/O halted: " << (int)ReadUCharAcquire(&Ext()->Suspended);
        EXPECT_TRUE(Eventually([&] { return BulkInParked(device_) == c.parkedAfter; }))
            << "bulk-in reads in flight: " << BulkInParked(device_);
        if (c.parkedAfter == 0) {
            EXPECT_TRUE(Stays([&] { return BulkInParked(device_) == 0; })) << "bulk-in reads started again";
        }
        // Back to a powered, disconnected device for the next row.
        if (c.suspendedAfter) {
            DeviceD0(device_);
            ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&Ext()->Suspended) == 0; }));
        }
        Pause(device_);
        ASSERT_TRUE(Eventually([&] { return BulkInParked(device_) == 0; }));
    }
}

// The module announces answers faster than they are read: a send-control request queued behind them goes
// out after at most one of them, not after the whole run.
TEST_F(UsbEventOrder, AnswersThatKeepComingLeaveNoQueuedRequestWaiting)
{
    constexpr size_t kAnswers = 200;
    auto first = HoldDispatchThread([&] { return Send({1}); });
    for (size_t i = 0; i < kAnswers; i++) {
        gWorld->endpoint.Respond({(uint8_t)i});
    }
    volatile LONG* counter = (volatile LONG*)ReadPointerAcquire((PVOID volatile*)&Ext()->ResponseCounter);
    ASSERT_TRUE(Eventually([&] { return (size_t)ReadAcquire(counter) == kAnswers; }))
        << "the announcements were not counted";
    auto second = Send({2});
    const size_t takenBefore = gWorld->endpoint.Taken();
    kernel::AdvanceMsAndSettle(1000);
    AwaitCompletions({first.get(), second.get()});
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(second->Status(), STATUS_SUCCESS);
    ASSERT_EQ(gWorld->endpoint.Frames().size(), 2u);
    EXPECT_LE(gWorld->endpoint.TakenBeforeFrame(1) - takenBefore, 1u) << "answers read before the queued send";
    EXPECT_TRUE(ResponsesHandled(device_)) << "the answers were not all read";
}

// A packet the module gave just before a disconnect, with no read waiting for it, reaches no read: not on a
// speed change while disconnected, nor once the next connection is up; that connection's own packet does.
TEST_F(UsbEventOrder, APacketHeldAcrossADisconnectReachesNoLaterRead)
{
    ASSERT_TRUE(EnableReads(device_));
    gWorld->function->PushBulkIn(Frame(60, 0x11));
    ASSERT_TRUE(Eventually([&] { return BulkInParked(device_) == HVUSB_L2_RECORDS - 1; }))
        << "the packet was not received";
    Pause(device_);
    ASSERT_TRUE(Eventually([&] { return BulkInParked(device_) == 0; })) << "the pause did not stop the reads";
    Call read(device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH);
    gWorld->function->NotifyConnectionSpeed(100000000, 50000000);
    EXPECT_TRUE(Stays([&] { return read.Completions() == 0; })) << "the ended connection's packet was delivered";
    ASSERT_TRUE(EnableReads(device_));
    EXPECT_TRUE(Stays([&] { return read.Completions() == 0; }))
        << "the ended connection's packet reached the next connection";
    gWorld->function->PushBulkIn(Frame(40, 0x22));
    ASSERT_TRUE(Eventually([&] { return read.Completions() == 1; })) << "the new connection's packet was lost";
    EXPECT_EQ(read.Output(), Frame(40, 0x22));
}

using UsbSuspendedReads = UsbPowerTest;

// Reads enabled while the device is selectively suspended stay off the device until it is back in D0; the
// resume starts them.
TEST_F(UsbSuspendedReads, ReadsEnabledInSelectiveSuspendStartOnlyOnTheWake)
{
    Up();
    const HVUSB_USB_PIPES& pipes = X()->Usb.Pipes;
    const uint8_t bulkIn = pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].EndpointAddress;
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    HVUSB_PauseReads(adapter_->TransportDevice, TRUE);
    EXPECT_TRUE(Stays([&] { return plugged_one_->function->ParkedOn(bulkIn) == 0; }))
        << "bulk-in transfers at a device in D2: " << plugged_one_->function->ParkedOn(bulkIn);
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    ASSERT_TRUE(BackInD0());
    EXPECT_TRUE(Eventually([&] { return plugged_one_->function->ParkedOn(bulkIn) == HVUSB_L2_RECORDS; }))
        << "the resume did not start the reads";
    HVUSB_PauseReads(adapter_->TransportDevice, FALSE);
    EXPECT_TRUE(Eventually([&] { return plugged_one_->function->ParkedOn(bulkIn) == 0; }));
}

// The system's sleep set-power waits for the module's answer to the low-power request, not for its time
// limit: the dispatch thread reads that answer.
TEST_F(UsbSuspendedReads, TheSleepSetPowerEndsWithTheModulesAnswerToTheLowPowerRequest)
{
    Up();
    const clock::Ticks start = clock::Now();
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    const int64_t tookMs = (clock::Now() - start) / clock::kTicksPerMs;
    EXPECT_LT(tookMs, 1000) << "the set-power waited out the low-power request";
    EXPECT_EQ(ReadUCharAcquire(&X()->LowPower), 1);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 4);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 1; }));
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 1);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 0; }));
}

// While the system sleeps the module's announcements are not read; every tenth one clears the response
// count, so a module that keeps announcing cannot keep the count, or the thread, busy. The count of rounds
// is the thread's own, so the first clear may come at any of the first ten.
TEST_F(UsbSuspendedReads, EveryTenthAnnouncementWhileTheSystemSleepsClearsTheResponseCount)
{
    Up();
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    kernel::AdvanceMsAndSettle(20);
    volatile LONG* counter = (volatile LONG*)ReadPointerAcquire((PVOID volatile*)&X()->ResponseCounter);
    ASSERT_EQ(ReadAcquire(counter), 0) << "answers left counted after the low-power request";
    std::vector<LONG> clearedAt;
    LONG expected = 0;
    for (LONG i = 1; i <= 25; i++) {
        SCOPED_TRACE(i);
        plugged_one_->function->NotifyResponseAvailable();
        // The announcement is counted and the dispatch thread takes it up, then its round ends on the clock;
        // a read would take one off the count.
        ASSERT_TRUE(kernel::Settle()) << "the announcement was not taken up";
        kernel::AdvanceMsAndSettle(20);
        const LONG count = ReadAcquire(counter);
        if (count == 0) {
            clearedAt.push_back(i);
            expected = 0;
        } else {
            EXPECT_EQ(count, ++expected) << "the response count moved by other than one announcement";
        }
    }
    ASSERT_GE(clearedAt.size(), 2u) << "the response count was not cleared every tenth announcement";
    EXPECT_LE(clearedAt[0], 10) << "ten announcements left the count standing";
    for (size_t k = 1; k < clearedAt.size(); k++) {
        EXPECT_EQ(clearedAt[k] - clearedAt[k - 1], 10) << "clears " << k - 1 << " and " << k;
    }
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
}

// The object manager refuses every reference to a new thread: each of the transport's threads is kept by its
// handle, the device comes up and serves, and its removal ends every thread.
class UsbThreadsByHandle : public UsbDeviceTest {
protected:
    void BeforeDevice() override { kernel::ObFailReferencesByHandle(-1); }
};

TEST_F(UsbThreadsByHandle, ThreadsWhoseObjectsCannotBeReferencedRunAndEndWithTheDevice)
{
    auto send = Send({1, 2, 3});
    AwaitCompletions({send.get()});
    EXPECT_EQ(send->Status(), STATUS_SUCCESS);
    auto read = Read();
    gWorld->endpoint.Respond({9});
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; })) << "the answer was never read";
    EXPECT_EQ(read->Output(), (Frame{9}));
    EXPECT_TRUE(EnableReads(device_)) << "the bulk-in reads did not start";
}

} // namespace
} // namespace kelo::test
