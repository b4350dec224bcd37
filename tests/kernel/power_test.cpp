// The stand-in's power manager: the WDM version answer, the record of PoSetPowerState, and driver-issued
// power requests (sent from a worker, called back, freed after the callback, failure on request, held
// until the test sends them).
#include <atomic>
#include <mutex>
#include <vector>

#include "fixture.h"

namespace k = kelo::kernel;

namespace {

struct WdmCase {
    UCHAR major, minor;
    bool available;
};

class WdmVersion : public KernelTest, public ::testing::WithParamInterface<WdmCase> {};

TEST_P(WdmVersion, AnswersUpToTheConfiguredVersion)
{
    // The limit is inclusive and the major number decides before the minor. Against 1.0x20, 1.0x20
    // itself is offered and 1.0x30 is not, while 0.0xFF is offered although its minor is the
    // larger.
    k::SetWdmVersion(1, 0x20);
    EXPECT_EQ(GetParam().available, IoIsWdmVersionAvailable(GetParam().major, GetParam().minor) == TRUE);
}

INSTANTIATE_TEST_SUITE_P(Cases, WdmVersion,
                         ::testing::Values(WdmCase{1, 0x10, true}, WdmCase{1, 0x20, true}, WdmCase{1, 0x30, false},
                                           WdmCase{6, 0x00, false}, WdmCase{0, 0xFF, true}));

TEST_F(KernelTest, WdmVersionAfterResetOffersEverySixVersion)
{
    // The default limit sits between 6.0 and 7.0, and older versions such as 1.0x30 fall under it.
    EXPECT_TRUE(IoIsWdmVersionAvailable(6, 0));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x30));
    EXPECT_FALSE(IoIsWdmVersionAvailable(7, 0));
}

TEST_F(KernelTest, PoSetPowerStateIsRecordedAndReturnsThePreviousState)
{
    PDEVICE_OBJECT pdo = k::CreatePdo({});
    POWER_STATE d2{}, d0{};
    d2.DeviceState = PowerDeviceD2;
    d0.DeviceState = PowerDeviceD0;
    // Nothing has been set on this device yet, so the previous state is PowerDeviceUnspecified.
    // The second call must then return the D2 stored here.
    EXPECT_EQ(PowerDeviceUnspecified, PoSetPowerState(pdo, DevicePowerState, d2).DeviceState);
    EXPECT_EQ(PowerDeviceD2, PoSetPowerState(pdo, DevicePowerState, d0).DeviceState);
    auto calls = k::PowerStateCalls();
    // An assertion that ends the test, because calls[1] below would otherwise index past the end
    // of a shorter record.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(pdo, calls[1].device);
    EXPECT_EQ(PowerDeviceD0, calls[1].state.DeviceState);
    k::RemoveDevice(pdo);
}

// Receives the outcome of one or more power requests. Its address travels as the request's
// context, so it has to outlive every request made with it. The starting values cannot pass for a
// result: STATUS_PENDING is not STATUS_SUCCESS, and 0xFF is not IRP_MN_SET_POWER.
struct Callback {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    UCHAR minor = 0xFF;
    static VOID Done(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io)
    {
        auto* self = static_cast<Callback*>(context);
        self->minor = minor;
        // The status is copied out because the IRP is freed once this callback returns.
        self->status.store(io->Status);
        // Counted last, so a thread that sees the new count also sees the minor code and status
        // stored before it.
        self->calls.fetch_add(1);
    }
};

TEST_F(KernelTest, RequestedPowerIrpReachesTheStackAndCallsBackOnce)
{
    k::PdoSpec spec;
    std::atomic<int> seen{0};
    spec.handler = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            EXPECT_EQ(PowerDeviceD2, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
            seen.fetch_add(1);
            // Called before IoCompleteRequest, while the IRP still belongs to this handler and its
            // current stack location is still this driver's.
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // A constant is returned rather than irp->IoStatus.Status, since the IRP may no longer be
        // touched after its completion.
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT pdo = k::CreatePdo(spec);
    Callback callback;
    POWER_STATE d2{};
    d2.DeviceState = PowerDeviceD2;
    PIRP irp = nullptr;
    // STATUS_PENDING is the success answer here; the real outcome arrives through the callback.
    // The returned IRP is only compared with null, because it may already have been completed and
    // freed by then.
    EXPECT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, &Callback::Done, &callback, &irp));
    EXPECT_NE(nullptr, irp);
    // The request travels on a worker, so the counters mean something only after this wait.
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(1, seen.load());
    EXPECT_EQ(1, callback.calls.load());
    EXPECT_EQ(STATUS_SUCCESS, callback.status.load());
    EXPECT_EQ(IRP_MN_SET_POWER, callback.minor);
    ASSERT_EQ(1u, k::PowerIrpCalls().size());
    EXPECT_EQ(pdo, k::PowerIrpCalls()[0].target);
    k::RemoveDevice(pdo);
}

TEST_F(KernelTest, PowerRequestsFailWhenTold)
{
    PDEVICE_OBJECT pdo = k::CreatePdo({});
    Callback callback;
    // The state stays zeroed, which is PowerDeviceUnspecified, as this test looks only at statuses
    // and the callback count.
    POWER_STATE d0{};
    // Just the next request is refused; the one after it goes through.
    k::PoFailRequests(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, &Callback::Done, &callback, nullptr));
    EXPECT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, &Callback::Done, &callback, nullptr));
    ASSERT_TRUE(k::Settle());
    // Two requests but one callback: a refused request reports through its return value alone.
    EXPECT_EQ(1, callback.calls.load());
    // 0x7F is no power minor code, and the status names the second parameter, which is where the
    // minor code is passed.
    EXPECT_EQ(STATUS_INVALID_PARAMETER_2, PoRequestPowerIrp(pdo, 0x7F, d0, &Callback::Done, &callback, nullptr));
    k::RemoveDevice(pdo);
}

// Held, a requested IRP is made and given back but reaches the stack only when sent, oldest first; the
// callback follows its completion as usual.
TEST_F(KernelTest, HeldRequestedPowerIrpsWaitUntilSentOldestFirst)
{
    k::PdoSpec spec;
    std::mutex lock;
    std::vector<PIRP> seen;
    spec.handler = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(irp);
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // Returns a copy made under the lock, so the test can examine the list while a worker may
    // still be adding to it.
    auto seenNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    };
    PDEVICE_OBJECT pdo = k::CreatePdo(spec);
    Callback first, second;
    POWER_STATE d2{}, d0{};
    d2.DeviceState = PowerDeviceD2;
    d0.DeviceState = PowerDeviceD0;
    PIRP irp2 = nullptr, irp0 = nullptr;
    // Holding starts before the requests are made, or the worker could deliver them at once.
    k::HoldRequestedPowerIrps(true);
    EXPECT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, &Callback::Done, &first, &irp2));
    EXPECT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, &Callback::Done, &second, &irp0));
    ASSERT_NE(nullptr, irp2);
    ASSERT_NE(nullptr, irp0);
    ASSERT_TRUE(k::Settle());
    EXPECT_TRUE(seenNow().empty()) << "a held IRP reached the stack";
    EXPECT_EQ(0, first.calls.load());
    const std::vector<k::PowerIrpCall> held = k::HeldPowerIrps();
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ(PowerDeviceD2, held[0].state.DeviceState);
    EXPECT_EQ(PowerDeviceD0, held[1].state.DeviceState);
    // Ending the hold does not release what is already held: both IRPs still wait for an explicit
    // send, as the checks below show.
    k::HoldRequestedPowerIrps(false);
    ASSERT_TRUE(k::SendHeldPowerIrp());
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(std::vector<PIRP>{irp2}, seenNow()) << "not the oldest held IRP, or not it alone";
    EXPECT_EQ(1, first.calls.load());
    EXPECT_EQ(0, second.calls.load());
    // One IRP is left, at index 0, so index 1 finds nothing. The refusal leaves the remaining IRP
    // held, and the next send succeeds.
    EXPECT_FALSE(k::SendHeldPowerIrp(1)) << "a held IRP past the last";
    ASSERT_TRUE(k::SendHeldPowerIrp());
    EXPECT_FALSE(k::SendHeldPowerIrp()) << "a third IRP was held";
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(1, second.calls.load());
    EXPECT_EQ(2u, seenNow().size());
    k::RemoveDevice(pdo);
}

TEST_F(KernelTest, SystemPowerFromTheTestSideReachesThePdo)
{
    k::PdoSpec spec;
    std::atomic<int> system{0};
    spec.handler = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // State is a union, so the type is checked first: PowerSystemSleeping3 and PowerDeviceD3
        // share the value 4.
        if (stack->Parameters.Power.Type == SystemPowerState && stack->Parameters.Power.State.SystemState == PowerSystemSleeping3) {
            system.fetch_add(1);
        }
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT pdo = k::CreatePdo(spec);
    // No Settle stands between this call and the check of the counter, so the call must return
    // only after the handler has run.
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3));
    EXPECT_EQ(1, system.load());
    k::RemoveDevice(pdo);
}

} // namespace
