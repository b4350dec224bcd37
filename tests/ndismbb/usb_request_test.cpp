// The transport's synchronous USB requests: refused at raised IRQL and in deep power states without touching
// the bus, given up after their time limit, and the device-gone test over the recent statuses.
#include "usb_device_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelo::test {
namespace {

using UsbRequests = UsbDeviceTest;

// A class request with a data stage of two bytes, as the transport builds its own.
struct ControlUrb {
    UCHAR setup[HVUSB_SETUP_BYTES + 2] = {0x21, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    URB urb = {};
    ControlUrb()
    {
        USHORT length = 0;
        EXPECT_EQ(HVUSB_BuildControlUrb(&urb, setup, sizeof(setup), &length), STATUS_SUCCESS);
    }
};

TEST_F(UsbRequests, ARequestAtDispatchLevelIsCancelledWithoutReachingTheBus)
{
    gWorld->function->ClearControlLog();
    ControlUrb request;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS status = HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &request.urb);
    KeLowerIrql(irql);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(request.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_TRUE(gWorld->function->ControlLog().empty());
}

// One power request through the transport's dispatch, as the power manager sends it; true once the
// transport completed it, with the status it completed with.
bool PowerRequest(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, NTSTATUS* status)
{
    struct Completion {
        std::atomic<int> count{0};
        NTSTATUS status = STATUS_PENDING;
    } completion;
    PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + HVUSB_PNP_STACK_EXTRA), FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
            auto* c = static_cast<Completion*>(context);
            c->status = done->IoStatus.Status;
            ++c->count;
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &completion, TRUE, TRUE, TRUE);
    HVUSB_CallDevice(device, irp);
    const bool done = Eventually([&] { return completion.count.load() == 1; });
    if (done) {
        *status = completion.status;
        IoFreeIrp(irp);
    }
    return done;
}

bool SetPower(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state)
{
    NTSTATUS status;
    return PowerRequest(device, IRP_MN_SET_POWER, type, state, &status);
}

bool SetSystemPower(PDEVICE_OBJECT device, LONG state)
{
    POWER_STATE s;
    s.SystemState = (SYSTEM_POWER_STATE)state;
    return SetPower(device, SystemPowerState, s);
}

bool SetDevicePower(PDEVICE_OBJECT device, LONG state)
{
    POWER_STATE s;
    s.DeviceState = (DEVICE_POWER_STATE)state;
    return SetPower(device, DevicePowerState, s);
}

TEST_F(UsbRequests, RequestsInDeepPowerStatesAreRefusedWithoutReachingTheBus)
{
    struct Case {
        LONG system;
        LONG device;
        NTSTATUS status;
        size_t requests;
    };
    const Case cases[] = {{1, 1, STATUS_SUCCESS, 1}, {4, 1, STATUS_POWER_STATE_INVALID, 0},
                          {1, 4, STATUS_POWER_STATE_INVALID, 0}, {3, 3, STATUS_SUCCESS, 1}};
    for (const Case& c : cases) {
        ASSERT_TRUE(SetSystemPower(device_, c.system)) << "the system set-power was not completed " << c.system;
        ASSERT_TRUE(SetDevicePower(device_, c.device)) << "the device set-power was not completed " << c.device;
        gWorld->function->ClearControlLog();
        ControlUrb request;
        EXPECT_EQ(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &request.urb), c.status) << c.system << " " << c.device;
        EXPECT_EQ(gWorld->function->ControlLog().size(), c.requests) << c.system << " " << c.device;
        ASSERT_TRUE(SetDevicePower(device_, 1)) << "the return to D0 was not completed";
        ASSERT_TRUE(SetSystemPower(device_, 1)) << "the return to the working state was not completed";
    }
}

TEST_F(UsbRequests, ARequestTheDeviceNeverAnswersIsGivenUpAfterOneAndAHalfSeconds)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::Control;
    hang.request = 0x02;
    gWorld->function->AddFault(hang);
    ControlUrb request;
    NTSTATUS status = STATUS_PENDING;
    {
        kernel::TestThread caller([&] { status = HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &request.urb); });
        ASSERT_TRUE(Eventually([&] { return gWorld->function->HeldTransfers() >= 1; }));
        kernel::Settle();
        kernel::AdvanceMsAndSettle(1499);
        EXPECT_EQ(status, STATUS_PENDING);
        kernel::AdvanceMsAndSettle(1);
    }
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
}

// A request the device answers gone marks it gone in the working state; a sleeping system's device is not
// gone whatever the last answer was, and the mark holds again on the return to the working state.
TEST_F(UsbRequests, TheDeviceIsGoneOnlyWhileTheSystemIsWorking)
{
    struct Case {
        USBD_STATUS urb;
        NTSTATUS irp;
        LONG system;
        BOOLEAN gone;
    };
    const Case cases[] = {{USBD_STATUS_REQUEST_FAILED, STATUS_DEVICE_NOT_CONNECTED, 1, TRUE},
                          {USBD_STATUS_DEVICE_GONE, kelo::usb::kMapStatus, 1, TRUE},
                          {USBD_STATUS_DEVICE_GONE, kelo::usb::kMapStatus, 4, FALSE},
                          {USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL, 1, FALSE}};
    for (const Case& c : cases) {
        sim::Fault fail;
        fail.kind = sim::Fault::Kind::Fail;
        fail.target = sim::Target::Control;
        fail.request = 0x02;
        fail.status = c.urb;
        fail.irpStatus = c.irp;
        gWorld->function->AddFault(fail);
        ControlUrb failing;
        EXPECT_FALSE(NT_SUCCESS(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &failing.urb))) << std::hex << c.urb << " " << c.irp;
        ASSERT_TRUE(SetSystemPower(device_, c.system)) << "the system set-power was not completed " << c.system;
        EXPECT_EQ(HVUSB_IsDeviceGone(device_), c.gone) << std::hex << c.urb << " " << c.irp << " " << c.system;
        ASSERT_TRUE(SetSystemPower(device_, 1)) << "the return to the working state was not completed";
        ControlUrb passing;
        EXPECT_EQ(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &passing.urb), STATUS_SUCCESS) << "the request after the failure failed";
    }
}

TEST_F(UsbRequests, ASynchronousRequestTheDeviceAnswersGoneMarksTheDeviceGone)
{
    struct Case {
        USBD_STATUS urb;
        BOOLEAN gone;
    };
    const Case cases[] = {{USBD_STATUS_DEVICE_GONE, TRUE}, {USBD_STATUS_XACT_ERROR, TRUE},
                          {USBD_STATUS_REQUEST_FAILED, FALSE}, {USBD_STATUS_STALL_PID, FALSE}};
    for (const Case& c : cases) {
        sim::Fault fail;
        fail.kind = sim::Fault::Kind::Fail;
        fail.target = sim::Target::Control;
        fail.request = 0x02;
        fail.status = c.urb;
        gWorld->function->AddFault(fail);
        ControlUrb failing;
        EXPECT_FALSE(NT_SUCCESS(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &failing.urb))) << std::hex << c.urb;
        EXPECT_EQ(HVUSB_IsDeviceGone(device_), c.gone) << std::hex << c.urb;
        // The next request that succeeds takes the mark back.
        ControlUrb passing;
        EXPECT_EQ(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &passing.urb), STATUS_SUCCESS) << std::hex << c.urb;
        EXPECT_FALSE(HVUSB_IsDeviceGone(device_)) << std::hex << c.urb;
    }
}

TEST_F(UsbRequests, ASuspendWithoutAnInterruptThreadDoesNotWait)
{
    ASSERT_EQ(HVUSB_StopInterruptThread(&Ext()->Usb, 0), STATUS_SUCCESS);
    ASSERT_FALSE(HVUSB_InterruptThreadExists(&Ext()->Usb.Interrupt)) << "the stop left the interrupt thread";
    HVUSB_SuspendInterruptPipe(&Ext()->Usb, TRUE, FALSE, 0);
    EXPECT_EQ(HVUSB_StartInterruptThread(&Ext()->Usb), STATUS_SUCCESS);
}

} // namespace
} // namespace kelo::test

namespace kelo::test {
namespace {


using UsbRemoval = UsbDeviceTest;

TEST_F(UsbRemoval, ARemoveWaitsUntilItIsTheOnlyRequestOutstandingAndLaterRequestsAreRefused)
{
    auto read = Read();
    PnpCall remove(device_, IRP_MN_REMOVE_DEVICE);
    kernel::Settle();
    EXPECT_EQ(remove.completions.load(), 0);
    IoCancelIrp(read->Irp());
    ASSERT_TRUE(Eventually([&] { return remove.completions.load() == 1; }));
    EXPECT_EQ(remove.status, STATUS_SUCCESS);
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    auto late = Read();
    EXPECT_EQ(late->Completions(), 1);
    EXPECT_EQ(late->Status(), STATUS_DELETE_PENDING);
}

// Power requests that come after the remove, when the device no longer takes requests, still go down: the
// bus driver answers each, as it must see every set-power, and the transport completes none of them itself.
TEST_F(UsbRemoval, PowerRequestsAfterTheRemoveGoDownToTheBusDriver)
{
    PnpCall remove(device_, IRP_MN_REMOVE_DEVICE);
    ASSERT_TRUE(Eventually([&] { return remove.completions.load() == 1; })) << "the remove was not served";
    auto refused = Read();
    ASSERT_EQ(refused->Status(), STATUS_DELETE_PENDING) << "the removed device still takes requests";
    struct Case {
        const char* name;
        UCHAR minor;
        POWER_STATE_TYPE type;
        LONG state;
    };
    const Case cases[] = {
        {"a system set-power to S3", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3},
        {"a system query-power to S3", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3},
        {"a device set-power to D3", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3},
        {"a device set-power to D0", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        POWER_STATE state;
        state.SystemState = (SYSTEM_POWER_STATE)c.state;
        NTSTATUS status = STATUS_PENDING;
        ASSERT_TRUE(PowerRequest(device_, c.minor, c.type, state, &status)) << "the request never completed";
        EXPECT_EQ(status, STATUS_SUCCESS) << "the request was not the bus driver's to answer";
    }
}

// A resume that runs after a surprise removal has begun (the return from an idle power-down the removal
// took back): the device may hold an answer no counter shows, but it is going away and may no longer be
// asked. The dispatch thread goes on serving its queue, so the remove that follows is served (a halt
// would wait on it for good).
TEST_F(UsbRemoval, AResumeDuringASurpriseRemovalLeavesTheRemoveServed)
{
    // The clock moves while a request is awaited (the transport pauses on it while it stops).
    auto served = [](PnpCall& call) {
        return Eventually([&] {
            clock::AdvanceMs(5);
            return call.completions.load() == 1;
        });
    };
    HVUSB_SetDevicePowerState(device_, 3);
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&Ext()->Suspended) == 1; }))
        << "the power-down did not halt I/O";
    PnpCall surprise(device_, IRP_MN_SURPRISE_REMOVAL);
    ASSERT_TRUE(served(surprise)) << "the surprise removal was not served";
    HVUSB_SetDevicePowerState(device_, 1);
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&Ext()->Suspended) == 0; })) << "the resume did not run";
    PnpCall remove(device_, IRP_MN_REMOVE_DEVICE);
    if (!served(remove)) {  // the device could not be deleted either
        ADD_FAILURE() << "the remove was not served after the resume";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(surprise.status, STATUS_SUCCESS);
    EXPECT_EQ(remove.status, STATUS_SUCCESS);
}

} // namespace
} // namespace kelo::test

namespace kelo::test {
namespace {

using UsbInterruptPipe = UsbDeviceTest;

constexpr uint8_t kInterruptEndpoint = 0x81;

// The interrupt thread pauses on the clock after each failed transfer: the clock moves until `done` holds.
template <class Done>
bool AdvanceUntil(Done done)
{
    for (int i = 0; i < 500 && !done(); i++) {
        kernel::AdvanceMsAndSettle(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

void FailInterruptTransfers(int count)
{
    sim::Fault fail;
    fail.kind = sim::Fault::Kind::Fail;
    fail.target = sim::Target::InterruptIn;
    fail.count = count;
    gWorld->function->AddFault(fail);
}

// Three failed transfers stop the pipe; a resume restarts it with fresh counts, so one more failure after it
// does not stop it again (the control channel would die without a sound).
TEST_F(UsbInterruptPipe, AResumeAfterTheErrorLimitRestartsThePipeWithFreshCounts)
{
    ASSERT_TRUE(Eventually([&] { return gWorld->function->ParkedOn(kInterruptEndpoint) == 1; }));
    FailInterruptTransfers(3);
    auto first = Read();
    gWorld->endpoint.Respond({1});
    ASSERT_TRUE(AdvanceUntil([&] { return first->Completions() == 1; }));
    for (int i = 0; i < 20; i++) {
        kernel::AdvanceMsAndSettle(5);
    }
    EXPECT_EQ(gWorld->function->ParkedOn(kInterruptEndpoint), 0u);
    FailInterruptTransfers(1);
    HVUSB_ResumeInterruptPipe(&Ext()->Usb, 0);
    EXPECT_TRUE(AdvanceUntil([&] { return gWorld->function->ParkedOn(kInterruptEndpoint) == 1; }));
    auto second = Read();
    gWorld->endpoint.Respond({2});
    EXPECT_TRUE(AdvanceUntil([&] { return second->Completions() == 1; }));
    if (second->Completions() == 0) {
        IoCancelIrp(second->Irp());
        AwaitCompletions({second.get()});
    }
}

// Start and stop wait for a thread: above PASSIVE_LEVEL both are refused, and the running thread keeps its
// transfer posted.
TEST_F(UsbInterruptPipe, StartAndStopAboveThePassiveLevelAreRefused)
{
    ASSERT_TRUE(Eventually([&] { return gWorld->function->ParkedOn(kInterruptEndpoint) == 1; }))
        << "the interrupt transfer was not posted";
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS start = HVUSB_StartInterruptThread(&Ext()->Usb);
    const NTSTATUS stop = HVUSB_StopInterruptThread(&Ext()->Usb, 0);
    KeLowerIrql(irql);
    EXPECT_EQ(start, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stop, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(gWorld->function->ParkedOn(kInterruptEndpoint), 1u);
}

struct ForwardCase {
    const char* name;
    bool answered;          // the device below answers before the limit
    NTSTATUS finishedAs;    // the status it finishes with (as it is cancelled, when not answered)
    NTSTATUS reported;
};

// The registration codes go to the device below with a limit of 5 s; once back, the forwarded request
// reports its own outcome, also when it finished while the transport cancelled it.
TEST_F(UsbRequests, AForwardedRequestIsGivenUpAfterFiveSecondsAndReportsItsOwnOutcome)
{
    const ForwardCase cases[] = {
        {"answered in time", true, STATUS_SUCCESS, STATUS_SUCCESS},
        {"cancelled at the limit", false, STATUS_CANCELLED, STATUS_CANCELLED},
        {"finished as it was cancelled", false, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    for (const ForwardCase& c : cases) {
        gWorld->bus->HoldDeviceControl(gWorld->pdo, true, c.finishedAs);
        Call forward(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, Frame(32, 0x11), 32);
        ASSERT_TRUE(Eventually([&] { return gWorld->bus->DeviceControlHeld(gWorld->pdo); }))
            << c.name << ": the request did not reach the device below";
        kernel::AdvanceMsAndSettle(4999);
        EXPECT_TRUE(gWorld->bus->DeviceControlHeld(gWorld->pdo)) << c.name << ": given up before 5 s";
        EXPECT_EQ(forward.Completions(), 0) << c.name;
        if (c.answered) {
            EXPECT_TRUE(gWorld->bus->ReleaseDeviceControl(gWorld->pdo, c.finishedAs)) << c.name;
        } else {
            kernel::AdvanceMsAndSettle(1);
        }
        ASSERT_TRUE(Eventually([&] { return forward.Completions() == 1; })) << c.name << ": the request did not end";
        EXPECT_FALSE(gWorld->bus->DeviceControlHeld(gWorld->pdo)) << c.name;
        EXPECT_EQ(forward.Status(), c.reported) << c.name;
        gWorld->bus->HoldDeviceControl(gWorld->pdo, false);
    }
}

} // namespace
} // namespace kelo::test
