// The shared interrupt thread on its own, over a lower device the test scripts: the first transfers finish
// as the case says, the rest are held until cancelled. Failed transfers are counted up to the error limit,
// with a pipe reset after each one that leaves the pipe running; a device not connected or reported gone
// stops the pipe at the first failure; a resume restarts it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kelo/clock.h"
#include "kelo/kernel_host.h"
#include "held_transfer.h"

#include "usbcore.h"

namespace {

using namespace kelo::usb_layer_test;

constexpr ULONG kErrorLimit = 3;

// ---- the lower device: the first gFail transfers finish with gIrpStatus and gUrbStatus, the rest are held.

KSPIN_LOCK gLock;
LONG gSubmits;
LONG gFail;
NTSTATUS gIrpStatus;
USBD_STATUS gUrbStatus;
volatile LONG gResets;  // pipe resets the thread asked for

VOID CancelHeld(PDEVICE_OBJECT, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS Submit(PDEVICE_OBJECT, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&gLock, &irql);
    gSubmits++;
    const bool fail = gFail > 0 && gFail-- > 0;
    KeReleaseSpinLock(&gLock, irql);
    IoMarkIrpPending(Irp);
    if (fail) {
        ((PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1)->UrbHeader.Status = gUrbStatus;
        Irp->IoStatus.Status = gIrpStatus;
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

// ---- the driver: an extension opening with the USB record, a wait table of the layer's entries only

struct Extension {
    HVUSB_USB_CORE Usb;
    KEVENT Events[HVUSB_INTERRUPT_DRIVER_ENTRIES];
    PVOID Waits[HVUSB_INTERRUPT_DRIVER_ENTRIES];
    UCHAR Buffer[16];
};

Extension* Ext(PVOID Context) { return (Extension*)Context; }
ULONG Limit(PVOID) { return kErrorLimit; }
CCHAR StackSize(PVOID Context) { return (CCHAR)(Ext(Context)->Usb.LowerDevice->StackSize + 1); }
BOOLEAN NoPipe(PVOID) { return FALSE; }
ULONG Transfer(PVOID Context, USBD_PIPE_HANDLE* Pipe, PUCHAR* Buffer, PULONG Length)
{
    *Pipe = (USBD_PIPE_HANDLE)Context;
    *Buffer = Ext(Context)->Buffer;
    *Length = sizeof(Ext(Context)->Buffer);
    return HVUSB_INTERRUPT_POST;
}
NTSTATUS Reset(PVOID)
{
    InterlockedIncrement(&gResets);
    return STATUS_SUCCESS;
}
VOID Notified(PVOID, PUCHAR, ULONG) {}
VOID Nothing(PVOID) {}
VOID Serve(PVOID, ULONG) {}
VOID CancelIdle(PVOID, BOOLEAN, ULONG) {}
VOID NoSleep(PVOID, ULONG) {}

const HVUSB_INTERRUPT_POLICY kPolicy = {
    4, FALSE, FALSE, FALSE, FALSE, Limit, StackSize, NoPipe, NULL, NULL, NULL, NULL, Transfer, Reset, NULL,
    Notified, NULL, Nothing, Serve, Nothing, Nothing, NULL, CancelIdle, NoSleep,
};

NTSTATUS Allowed(PVOID) { return STATUS_SUCCESS; }
BOOLEAN Limited(PVOID) { return FALSE; }

// A failed URB fails the transfer even where its IRP succeeded; the hooks of the other families are not used.
HVUSB_USB_POLICY MakeUsbPolicy()
{
    HVUSB_USB_POLICY policy{};
    policy.TimeLimitMs = 1000;
    policy.ReturnWaitMs = 1000;
    policy.TimeoutUrbStatus = USBD_STATUS_REQUEST_FAILED;
    policy.UrbErrorFails = TRUE;
    policy.MaySubmit = Allowed;
    policy.NoTimeLimit = Limited;
    return policy;
}
const HVUSB_USB_POLICY kUsbPolicy = MakeUsbPolicy();

class InterruptThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
        KeInitializeSpinLock(&gLock);
        gSubmits = 0;
        gFail = 0;
        gResets = 0;
        ASSERT_EQ(STATUS_SUCCESS, kelo::kernel::LoadDriver(u"kinterruptthread", LowerEntry, &driver_));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &ext_.Usb.LowerDevice));
        HVUSB_InitUsbCore(&ext_.Usb, &kUsbPolicy, &ext_, NULL);
        for (ULONG i = 0; i < HVUSB_INTERRUPT_DRIVER_ENTRIES; i++) {
            KeInitializeEvent(&ext_.Events[i], SynchronizationEvent, FALSE);
            ext_.Waits[i] = &ext_.Events[i];
        }
        HVUSB_InitInterruptCore(&ext_.Usb.Interrupt, &kPolicy, &ext_, ext_.Waits, HVUSB_INTERRUPT_DRIVER_ENTRIES);
    }
    void TearDown() override
    {
        EXPECT_EQ(STATUS_SUCCESS, HVUSB_StopInterruptThread(&ext_.Usb, 0));
        if (driver_ != nullptr) {
            const kelo::kernel::UnloadReport report = kelo::kernel::UnloadDriver(driver_);
            EXPECT_TRUE(report.clean()) << report.text();
        }
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook(nullptr);
    }

    void Start()
    {
        ASSERT_EQ(STATUS_SUCCESS, HVUSB_StartInterruptThread(&ext_.Usb));
        ASSERT_TRUE(kelo::kernel::Settle()) << "the interrupt thread never came to rest after its transfers";
    }
    bool Stopped() { return ReadUCharAcquire(&ext_.Usb.Interrupt.PipeStopped) != 0; }
    LONG Submits()
    {
        KIRQL irql;
        KeAcquireSpinLock(&gLock, &irql);
        const LONG n = gSubmits;
        KeReleaseSpinLock(&gLock, irql);
        return n;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    Extension ext_ = {};
    kelo::clock::VirtualScope clock_;
};

struct FailureCase {
    const char* label;
    LONG failed;
    NTSTATUS irp;
    USBD_STATUS urb;
    bool stopped;
    LONG submits;       // by the time the thread is at rest
    LONG resets;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class InterruptFailures : public InterruptThread, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InterruptFailures, StopThePipeAtTheLimitOrAtOnceForADeviceThatIsNotThere)
{
    const FailureCase& c = GetParam();
    gFail = c.failed;
    gIrpStatus = c.irp;
    gUrbStatus = c.urb;
    Start();
    EXPECT_EQ(c.stopped, Stopped());
    EXPECT_EQ(c.submits, Submits());
    EXPECT_EQ(c.resets, ReadAcquire(&gResets)) << "pipe resets";

    // A resume restarts a stopped pipe with fresh counts: one more transfer is held.
    HVUSB_ResumeInterruptPipe(&ext_.Usb, 0);
    ASSERT_TRUE(kelo::kernel::Settle()) << "the interrupt thread never came to rest after the resume";
    EXPECT_FALSE(Stopped());
    EXPECT_EQ(c.stopped ? c.submits + 1 : c.submits, Submits());
}

INSTANTIATE_TEST_SUITE_P(Transfers, InterruptFailures, ::testing::Values(
    FailureCase{"FailuresBelowTheLimit", 2, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, false, 3, 2},
    FailureCase{"FailuresUpToTheLimit", 3, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, true, 3, 2},
    FailureCase{"AFailedUrbOfASucceededIrp", 3, STATUS_SUCCESS, USBD_STATUS_STALL_PID, true, 3, 2},
    FailureCase{"DeviceNotConnected", 1, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_STALL_PID, true, 1, 0},
    FailureCase{"DeviceGone", 1, STATUS_UNSUCCESSFUL, USBD_STATUS_DEVICE_GONE, true, 1, 0},
    FailureCase{"TransactionError", 1, STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, true, 1, 0}),
    [](const auto& p) { return std::string(p.param.label); });

} // namespace
