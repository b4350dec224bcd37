// The transport's power handling end to end: a selective-suspend cycle through the bus and the miniport, the
// idle request kept by its own power-down, a system sleep, a system sleep during an idle cycle, traffic that
// wakes the device; and the rules of the power requests (system queries, capability map, queue order,
// refused idle submissions).
#include "usb_power_fixture.h"

#include <atomic>
#include <mutex>

#include "usb_device_fixture.h"

namespace kelo::test {
namespace {

// Every cycle runs with the hub calling the idle callback inside the submission and from a work item.
class UsbPower : public UsbPowerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        UsbPowerTest::SetUp();
        idle_callback_in_submit_ = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(IdleCallback, UsbPower, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& form) {
                             return form.param ? "InsideTheSubmission" : "FromAWorkItem";
                         });

TEST_P(UsbPower, ASelectiveSuspendCycleLowersTheDeviceTellsTheMiniportAndComesBackToD0)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState()) << "device not in its idle state";
    EXPECT_EQ(ReadUCharAcquire(&X()->Suspended), 1) << "I/O not halted";
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    ASSERT_TRUE(BackInD0()) << "device not back in D0";
    EXPECT_TRUE(Eventually([&] { return TimerArmed(); })) << "idle timer not armed again";
    EXPECT_EQ(ReadUCharAcquire(&X()->Suspended), 0);
}

// The return from selective suspend resumes I/O without resetting the pipes: a reset the device would
// take its time over (a second each here) is never asked for.
TEST_P(UsbPower, TheReturnFromAnIdlePowerDownResetsNoPipe)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    sim::Fault slowReset;
    slowReset.kind = sim::Fault::Kind::Delay;
    slowReset.target = sim::Target::PipeRequest;
    slowReset.count = -1;
    slowReset.delayMs = 1000;
    plugged_one_->function->AddFault(slowReset);
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    ASSERT_TRUE(AdvanceUntil([&] { return InD0Now() && ReadUCharAcquire(&X()->Suspended) == 0; }, 1, 500))
        << "the device was not back in D0 within half a second";
    kernel::AdvanceMsAndSettle(10);
    EXPECT_EQ(plugged_one_->function->DelayedAnswers(), 0u) << "a pipe reset after the idle power-down";
    plugged_one_->function->ClearFaults();
}

// The power-down that selective suspend asks for halts the interrupt pipe without taking back its own idle
// request: the device stays down until something wakes it.
TEST_P(UsbPower, TheIdlePowerDownKeepsItsOwnIdleRequest)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    kernel::AdvanceMsAndSettle(2000);
    EXPECT_TRUE(bus_.IdleRequestPending(Pdo()));
    EXPECT_TRUE(IdleRequestOut());
    EXPECT_EQ(bus_.DevicePower(Pdo()), PowerDeviceD2);
    EXPECT_EQ(D0Requests(), 0u);
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    EXPECT_TRUE(BackInD0());
}

TEST_P(UsbPower, AWriteWhileSuspendedWakesTheDeviceAndCompletes)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    Call write(adapter_->TransportDevice, IRP_MJ_WRITE, 0, Frame(60, 0x45), 0);
    ASSERT_TRUE(BackInD0()) << "a write did not wake the device";
    EXPECT_TRUE(Eventually([&] { return write.Completions() == 1; }));
    EXPECT_EQ(write.Completions(), 1);
}

// A halt while the device idles takes the idle request back and leaves nothing behind (the fixture checks
// the unload report and the pool).
TEST_P(UsbPower, AHaltWhileTheDeviceIdlesEndsClean)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    HaltMovingTime();
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo()));
    EXPECT_TRUE(kernel::WaitForSystemThreads());
}

// A device power-down between low states records the new state without halting I/O again or telling the
// miniport again.
TEST_P(UsbPower, APowerDownFromALowStateOnlyRecordsTheNewState)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    PHVNET_DEVICE_EXTENSION ext = X();
    PIRP irp = IoAllocateIrp((CCHAR)(ext->Usb.LowerDevice->StackSize + 1), FALSE);
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                           nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = IRP_MN_SET_POWER;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State.DeviceState = PowerDeviceD3;
    ASSERT_EQ(HVUSB_AcquireRequest(ext, HvusbKindControl, irp), STATUS_SUCCESS);
    HVUSB_DispatchPower(&ext->Usb, irp);
    EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD3; }));
    EXPECT_EQ(MiniportState(), 3u) << "the miniport was told again";
    EXPECT_EQ(ReadAcquire(&ext->NdisDevicePowerState), 3);
    EXPECT_EQ(ReadUCharAcquire(&ext->Suspended), 1);
    IoFreeIrp(irp);
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    EXPECT_TRUE(BackInD0());
}

// The system goes to sleep: the low-power request goes to the module once, the device's D3 reaches the
// miniport, and the working state and D0 bring the adapter back.
TEST_P(UsbPower, TheSystemSleepPathReachesTheMiniportAndComesBack)
{
    Up();
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ReadUCharAcquire(&X()->LowPower), 1);
    EXPECT_EQ((LONG)ReadULongAcquire(&X()->Usb.PowerIrps.SystemState), PowerSystemSleeping3);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 4);
    EXPECT_EQ(MiniportState(), 4u);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 1; }));
    kernel::AdvanceMsAndSettle((int64_t)X()->IdleSeconds * 1000 + 10);
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "an idle request while the system sleeps";
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ReadUCharAcquire(&X()->LowPower), 0);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 1);
    EXPECT_EQ(MiniportState(), 1u);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 0; }));
}

// The module's low-power request goes once per trip to S3 or deeper: a second sleeping set-power before the
// working state sends none (the transport, not yet down, would pass it on), and the next trip sends it again.
TEST_P(UsbPower, TheLowPowerRequestGoesToTheModuleOncePerTripToS3OrDeeper)
{
    Up();
    ASSERT_EQ(LowPowerRequests(), 0u);
    struct Step {
        const char* name;
        SYSTEM_POWER_STATE state;
        size_t requests;  // at the module after the step
    };
    const Step steps[] = {
        {"S3", PowerSystemSleeping3, 1},   {"S3 again", PowerSystemSleeping3, 1}, {"S4 on the same trip", PowerSystemHibernate, 1},
        {"working", PowerSystemWorking, 1}, {"S1", PowerSystemSleeping1, 1},      {"S3 on a new trip", PowerSystemSleeping3, 2},
        {"working again", PowerSystemWorking, 2},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(SystemPower(step.state), STATUS_SUCCESS) << step.name;
        EXPECT_TRUE(AdvanceUntil([&] { return LowPowerRequests() >= step.requests; }, 1, 500)) << step.name;
        kernel::AdvanceMsAndSettle(10);
        EXPECT_EQ(LowPowerRequests(), step.requests) << "low-power requests at the module after " << step.name;
    }
}

// The miniport's D3 report while the system goes to a light sleep: the halt clears the control line at the
// module (it runs before the transport counts the device as down, which refuses such requests), and the
// return to D0 raises it again.
TEST_P(UsbPower, TheMiniportsD3ReportClearsTheControlLineAtTheModule)
{
    Up();
    ASSERT_EQ(plugged_one_->function->ControlLineState(), 1);
    ASSERT_EQ(SystemPower(PowerSystemSleeping1), STATUS_SUCCESS);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 4);
    EXPECT_TRUE(AdvanceUntil([&] { return plugged_one_->function->ControlLineState() == 0; }, 1, 500))
        << "the control line was not cleared at the module";
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 1 && DeviceState() == 4; }))
        << "the power-down did not halt I/O";
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    HVUSB_SetDevicePowerState(adapter_->TransportDevice, 1);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 0; }));
    EXPECT_TRUE(AdvanceUntil([&] { return plugged_one_->function->ControlLineState() == 1; }))
        << "the control line was not raised again";
}

// The system goes to sleep while the device idles: the idle request that comes back asks for no D0 and
// reports D3, which the miniport hands back to the transport.
TEST_P(UsbPower, ASystemSleepDuringAnIdleCycleAsksForNoD0AndReportsD3)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    const bool woke = bus_.RemoteWake(Pdo());  // the hub may have given the idle request back already
    EXPECT_TRUE(AdvanceUntil([&] { return !IdleRequestOut() && MiniportState() == 4; }))
        << "woke " << woke << " out " << IdleRequestOut() << " bus " << bus_.IdleRequestPending(Pdo()) << " held "
        << (int)X()->IdleCompletionHeld << " deferred " << (int)X()->IdleCompletionDeferred << " miniport "
        << MiniportState();
    EXPECT_EQ(ReadAcquire(&X()->NdisDevicePowerState), 4);
    EXPECT_EQ(D0Requests(), 0u);
    EXPECT_EQ(bus_.DevicePower(Pdo()), PowerDeviceD2);
    EXPECT_TRUE(AdvanceUntil([&] { return ReadAcquire(&X()->PowerOutstanding) == 0; }));
    EXPECT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
}

// The idle request comes back while the idle callback is still lowering the device, and the system goes to
// sleep meanwhile: the return is handled once the device is down, so the miniport's last word is the sleep's
// D3 and not the idle state the lowering reports, and no D0 is asked for.
TEST_P(UsbPower, AnIdleReturnDuringTheLoweringIsHandledOnceTheDeviceIsDown)
{
    Up();
    kernel::HoldRequestedPowerIrps(true);
    auto loweringHeld = [] {
        const std::vector<kernel::PowerIrpCall> held = kernel::HeldPowerIrps();
        return held.size() == 1 && held[0].minor == IRP_MN_SET_POWER && held[0].state.DeviceState == PowerDeviceD2;
    };
    ASSERT_TRUE(AdvanceUntil([&] { return loweringHeld(); }, 100, 600)) << "the idle callback asked for no D2";
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    bus_.RemoteWake(Pdo());  // the hub may have given the idle request back already
    ASSERT_TRUE(Eventually([&] { return !bus_.IdleRequestPending(Pdo()); })) << "the idle request did not come back";
    kernel::AdvanceMsAndSettle(20);
    ASSERT_TRUE(kernel::SendHeldPowerIrp()) << "the lowering's D2 was not held";
    kernel::HoldRequestedPowerIrps(false);
    EXPECT_TRUE(AdvanceUntil([&] { return !IdleRequestOut() && ReadAcquire(&X()->PowerOutstanding) == 0; }))
        << "the idle cycle did not end";
    kernel::AdvanceMsAndSettle(20);
    EXPECT_EQ(MiniportState(), 4u) << "the miniport's last word is not the sleep's D3";
    EXPECT_EQ(ReadAcquire(&X()->NdisDevicePowerState), 4);
    EXPECT_EQ(D0Requests(), 0u);
    EXPECT_EQ(bus_.DevicePower(Pdo()), PowerDeviceD2);
    EXPECT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
}

// NDIS's own D0 (as at a system resume) arrives while the transport's own D0 after an idle cycle is still
// with the power manager: NDIS's goes NDIS's way, past the transport, and the transport's own, sent after
// it, still reaches the transport and brings it back to D0.
TEST_P(UsbPower, NdissOwnD0DuringTheTransportsOwnD0StaysNdiss)
{
    Up();
    ASSERT_TRUE(IdleTimePasses());
    ASSERT_TRUE(InIdleState());
    kernel::HoldRequestedPowerIrps(true);
    ASSERT_TRUE(bus_.RemoteWake(Pdo()));
    auto ownD0Held = [] {
        const std::vector<kernel::PowerIrpCall> held = kernel::HeldPowerIrps();
        return held.size() == 1 && held[0].minor == IRP_MN_SET_POWER && held[0].state.DeviceState == PowerDeviceD0;
    };
    ASSERT_TRUE(Eventually(ownD0Held)) << "the transport did not ask for D0 after the idle request came back";
    kernel::HoldRequestedPowerIrps(false);
    const PDEVICE_OBJECT transport = adapter_->TransportDevice;
    auto transportD0s = [transport] {
        size_t n = 0;
        for (const kernel::PowerStateCall& c : kernel::PowerStateCalls()) {
            n += c.device == transport && c.type == DevicePowerState && c.state.DeviceState == PowerDeviceD0 ? 1 : 0;
        }
        return n;
    };
    const size_t before = transportD0s();

    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    kernel::RequestPtr ndisD0 = kernel::SendPowerAsync(Pdo(), IRP_MN_SET_POWER, DevicePowerState, d0);
    ASSERT_TRUE(AdvanceUntil([&] { return ndisD0->Done(); }, 1, 2000)) << "NDIS's D0 did not complete";
    EXPECT_EQ(ndisD0->Status(), STATUS_SUCCESS);
    EXPECT_EQ(bus_.DevicePower(Pdo()), PowerDeviceD0) << "NDIS's D0 did not reach the bus";
    kernel::AdvanceMsAndSettle(10);
    EXPECT_EQ(transportD0s(), before) << "NDIS's D0 was taken by the transport as its own";

    ASSERT_TRUE(kernel::SendHeldPowerIrp());
    EXPECT_TRUE(AdvanceUntil([&] { return transportD0s() == before + 1; }, 1, 2000))
        << "the transport's own D0 did not reach the transport";
    EXPECT_TRUE(BackInD0()) << "the transport did not come back to D0";
    EXPECT_FALSE(HVUSB_PowerRecordsOutstanding(&X()->Usb.Power)) << "a power request record was left behind";
}

// ---- rules on the transport alone

using UsbPowerRules = UsbDeviceTest;

struct SystemQueryCase {
    const char* name;
    ULONG state;
    NTSTATUS expected;
};

TEST_F(UsbPowerRules, SystemQueriesServeWorkingToShutdownOnly)
{
    const SystemQueryCase cases[] = {
        {"unspecified", 0, STATUS_INVALID_DEVICE_STATE}, {"working", 1, STATUS_SUCCESS},
        {"S1", 2, STATUS_SUCCESS},                        {"S3", 4, STATUS_SUCCESS},
        {"shutdown", 6, STATUS_SUCCESS},                  {"maximum", 7, STATUS_INVALID_DEVICE_STATE},
    };
    for (const SystemQueryCase& c : cases) {
        EXPECT_EQ(HVUSB_QuerySystemPower(&Ext()->Usb, c.state), c.expected) << c.name;
    }
}

struct CapabilityCase {
    const char* name;
    std::vector<DEVICE_POWER_STATE> reported;  // by the bus, S0 on
    std::array<DEVICE_POWER_STATE, 7> fixed;   // the map as stored
};

// The bus reports each case's map to the device it makes.
class CapabilityMap : public UsbDeviceTest, public ::testing::WithParamInterface<CapabilityCase> {
protected:
    void BeforeDevice() override { gWorld->bus->SetDeviceStateMap(gWorld->pdo, GetParam().reported); }
};

constexpr DEVICE_POWER_STATE kU = PowerDeviceUnspecified, kD0 = PowerDeviceD0, kD1 = PowerDeviceD1,
                             kD3 = PowerDeviceD3, kD2 = PowerDeviceD2;
const CapabilityCase kCapabilityCases[] = {
    {"OnlyS0Changes", {kU, kD2, kD1, kD3, kD3, kD3, kD3}, {kU, kD0, kD1, kD3, kD3, kD3, kD3}},
    {"S1UnspecifiedFlattens", {kU, kD2, kU, kD3, kD3, kD3, kD3}, {kU, kD0, kD3, kD3, kD3, kD3, kD3}},
    {"S3InD0Flattens", {kU, kD0, kD1, kD2, kD0, kD3, kD3}, {kU, kD0, kD3, kD3, kD3, kD3, kD3}},
};

INSTANTIATE_TEST_SUITE_P(Reported, CapabilityMap, ::testing::ValuesIn(kCapabilityCases),
                         [](const ::testing::TestParamInfo<CapabilityCase>& c) { return std::string(c.param.name); });

// The map is read from the bus and fixed while the device is made, on this thread and before any thread of
// the device runs; none of them writes it later.
TEST_P(CapabilityMap, IsFixedAsTheDeviceIsMade)
{
    const CapabilityCase& c = GetParam();
    for (size_t s = 0; s < 7; s++) {
        EXPECT_EQ(Ext()->Usb.PowerIrps.Capabilities.DeviceState[s], c.fixed[s]) << c.name << " S" << s;
    }
}

TEST_F(UsbPowerRules, APowerRequestWaitsBehindThoseQueuedAndAheadOfTheRest)
{
    KSPIN_LOCK lock;
    HVUSB_IRP_QUEUE queue;
    KeInitializeSpinLock(&lock);
    HVUSB_InitIrpQueue(&queue, &lock, [](PVOID, PIRP) {}, nullptr);
    auto make = [](UCHAR major) {
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = major;
        return irp;
    };
    auto isPower = [](PIRP irp, PVOID) -> BOOLEAN {
        return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
    };
    PIRP a = make(IRP_MJ_POWER), b = make(IRP_MJ_POWER), c = make(IRP_MJ_CREATE), d = make(IRP_MJ_POWER);
    ASSERT_EQ(HVUSB_IrpQueueInsertBehind(&queue, c, isPower, nullptr), STATUS_PENDING);
    ASSERT_EQ(HVUSB_IrpQueueInsertBehind(&queue, a, isPower, nullptr), STATUS_PENDING);
    ASSERT_EQ(HVUSB_IrpQueueInsertBehind(&queue, b, isPower, nullptr), STATUS_PENDING);
    ASSERT_EQ(HVUSB_IrpQueueInsertBehind(&queue, d, isPower, nullptr), STATUS_PENDING);
    const PIRP expected[] = {a, b, d, c};
    for (PIRP irp : expected) {
        PIRP taken = HVUSB_IrpQueueTakeFirst(&queue, nullptr, nullptr);
        EXPECT_EQ(taken, irp);
        if (taken != nullptr) {
            IoFreeIrp(taken);
        }
    }
}

// The shared power core's records belong each to its own request. Two requests held at the power manager
// and sent newest first: each IRP is recognised as its own record's, a foreign set-power for the state of
// one still outstanding is not, and each completion frees its own record, not the oldest.
TEST_F(UsbPowerRules, EachPowerRecordBelongsToItsOwnRequest)
{
    KSPIN_LOCK lock;
    IO_REMOVE_LOCK removeLock;
    volatile LONG timerRefs = 0;
    HVUSB_POWER_CORE core;
    KeInitializeSpinLock(&lock);
    IoInitializeRemoveLock(&removeLock, KELO_POOL_TAG("test"), 0, 0);
    HVUSB_InitPowerCore(&core, &lock, &removeLock, &timerRefs, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);

    std::mutex seenLock;
    std::vector<std::pair<DEVICE_POWER_STATE, bool>> claims;  // each set-power at the PDO: state, claimed
    kernel::PdoSpec spec;
    spec.handler = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_POWER) {
            const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            const bool claimed = HVUSB_PowerRecordClaim(&core, irp, state) == TRUE;
            std::lock_guard<std::mutex> guard(seenLock);
            claims.emplace_back(state, claimed);
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    auto claimsNow = [&] {
        std::lock_guard<std::mutex> guard(seenLock);
        return claims;
    };
    using Claims = std::vector<std::pair<DEVICE_POWER_STATE, bool>>;
    PDEVICE_OBJECT pdo = kernel::CreatePdo(spec);
    PREQUEST_POWER_COMPLETE done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
        static_cast<std::atomic<int>*>(HVUSB_PowerRecordDone(context))->fetch_add(1);
    };
    std::atomic<int> doneD2{0}, doneD0{0};

    kernel::HoldRequestedPowerIrps(true);
    PHVUSB_POWER_REQUEST_RECORD d2 = HVUSB_PowerRecordAdd(&core, PowerDeviceD0, PowerDeviceD2, &doneD2);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(HVUSB_PowerRecordRequest(d2, pdo, IRP_MN_SET_POWER, done), STATUS_PENDING);
    PHVUSB_POWER_REQUEST_RECORD d0 = HVUSB_PowerRecordAdd(&core, PowerDeviceD0, PowerDeviceD0, &doneD0);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(HVUSB_PowerRecordRequest(d0, pdo, IRP_MN_SET_POWER, done), STATUS_PENDING);
    kernel::HoldRequestedPowerIrps(false);
    ASSERT_EQ(kernel::HeldPowerIrps().size(), 2u);

    ASSERT_TRUE(kernel::SendHeldPowerIrp(1));
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(claimsNow(), (Claims{{PowerDeviceD0, true}})) << "the newer request's IRP was not recognised";
    EXPECT_EQ(doneD0.load(), 1);
    EXPECT_EQ(doneD2.load(), 0);
    EXPECT_TRUE(HVUSB_PowerRecordsOutstanding(&core)) << "the older record went with the newer request";

    POWER_STATE foreign{};
    foreign.DeviceState = PowerDeviceD2;
    EXPECT_EQ(kernel::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, foreign), STATUS_SUCCESS);
    ASSERT_TRUE(kernel::SendHeldPowerIrp(0));
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(claimsNow(), (Claims{{PowerDeviceD0, true}, {PowerDeviceD2, false}, {PowerDeviceD2, true}}))
        << "a foreign set-power taken for the older request, or the older request's own IRP not recognised";
    EXPECT_EQ(doneD2.load(), 1);
    EXPECT_FALSE(HVUSB_PowerRecordsOutstanding(&core)) << "a record outlived its request";
    HVUSB_FreePowerCore(&core);
    kernel::RemoveDevice(pdo);
}

// What a refused-submission case does to the device, in order, before it asks for the idle request.
enum class Step {
    SystemS1,     // a system set-power to S1
    SystemS2,     // a system set-power to S2 (no low-power request, deeper than a wake from S1)
    SystemS3,     // a system set-power to S3: the module's low-power request
    Working,      // the system set-power back to working
    FireTimer,    // the idle time passes: the timer fires while nothing may submit
    MiniportD3,   // the miniport reports D3 (NDIS lowered it), and the device goes down
    MiniportD0,   // the miniport reports D0, and the device comes back
    Idle,         // the idle time passes in D0: the device goes into its idle state
    RemoteWake,   // the hub wakes the device (if it still holds the idle request): the request comes back
    HeldWrite,    // a write that the device holds at its bulk-out pipe
};

struct RefusalCase {
    const char* name;
    SYSTEM_POWER_STATE systemWake;  // as the bus reports it
    std::vector<Step> steps;
    NTSTATUS expected;
};

class IdleRefusal : public UsbPowerTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    bool TimerFired() const
    {
        return UnderPowerLock<bool>([&] { return KeReadStateTimer(&X()->Usb.Power.IdleTimer) != FALSE; });
    }
    void Run(Step step)
    {
        switch (step) {
        case Step::SystemS1:
            ASSERT_EQ(SystemPower(PowerSystemSleeping1), STATUS_SUCCESS);
            break;
        case Step::SystemS2:
            ASSERT_EQ(SystemPower(PowerSystemSleeping2), STATUS_SUCCESS);
            break;
        case Step::SystemS3:
            ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
            break;
        case Step::Working:
            ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
            break;
        case Step::FireTimer:
            kernel::AdvanceMsAndSettle((int64_t)X()->IdleSeconds * 1000 + 10);
            ASSERT_TRUE(TimerFired()) << "the idle timer did not fire";
            break;
        case Step::MiniportD3:
            HVUSB_SetDevicePowerState(adapter_->TransportDevice, 4);
            ASSERT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 1 && DeviceState() == 4; }))
                << "the device did not go down to D3";
            break;
        case Step::MiniportD0:
            HVUSB_SetDevicePowerState(adapter_->TransportDevice, 1);
            ASSERT_TRUE(AdvanceUntil([&] { return ReadUCharAcquire(&X()->Suspended) == 0 && DeviceState() == 1; }))
                << "the device did not come back to D0";
            break;
        case Step::Idle:
            ASSERT_TRUE(IdleTimePasses()) << "no idle request reached the bus";
            ASSERT_TRUE(InIdleState()) << "the device did not go into its idle state";
            break;
        case Step::RemoteWake:
            bus_.RemoteWake(Pdo());  // a system sleep may have had the request taken back already
            ASSERT_TRUE(AdvanceUntil([&] { return !IdleRequestOut() && !bus_.IdleRequestPending(Pdo()); }))
                << "the idle request did not come back";
            break;
        case Step::HeldWrite: {
            sim::Fault hang;
            hang.kind = sim::Fault::Kind::Hang;
            hang.target = sim::Target::BulkOut;
            const size_t heldBefore = plugged_one_->function->HeldTransfers();
            plugged_one_->function->AddFault(hang);
            write_ = std::make_unique<Call>(adapter_->TransportDevice, IRP_MJ_WRITE, 0, Frame(60, 0x45), 0);
            ASSERT_TRUE(Eventually([&] { return plugged_one_->function->HeldTransfers() == heldBefore + 1; }))
                << "the write did not reach the device";
            break;
        }
        }
    }
    // The held write ends with the halt: its IRP outlives it.
    void TearDown() override
    {
        HaltMovingTime();
        write_.reset();
        UsbPowerTest::TearDown();
    }
    std::unique_ptr<Call> write_;
};

const RefusalCase kRefusalCases[] = {
    {"TimerNotFired", PowerSystemSleeping3, {}, STATUS_POWER_STATE_INVALID},
    {"LowPower", PowerSystemSleeping3,
     {Step::Idle, Step::SystemS3, Step::RemoteWake, Step::MiniportD0},
     STATUS_POWER_STATE_INVALID},
    {"SystemDeeperThanWake", PowerSystemSleeping1, {Step::SystemS2, Step::FireTimer}, STATUS_POWER_STATE_INVALID},
    {"NotInD0", PowerSystemSleeping1, {Step::SystemS2, Step::FireTimer, Step::MiniportD3, Step::Working},
     STATUS_POWER_STATE_INVALID},
    {"Busy", PowerSystemSleeping1, {Step::SystemS2, Step::FireTimer, Step::Working, Step::HeldWrite},
     STATUS_DEVICE_BUSY},
};

INSTANTIATE_TEST_SUITE_P(Refused, IdleRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.name); });

// Refused submissions are statuses; none leaves a request behind. Each case reaches its state through the
// device and the system's power requests; the timer that fired stays signalled until it is set again.
TEST_P(IdleRefusal, SubmissionLeavesNoRequest)
{
    const RefusalCase& c = GetParam();
    plugged_one_ = &Plug();
    bus_.SetSystemWake(plugged_one_->pdo, c.systemWake);
    bus_.CallIdleCallbackInSubmit(plugged_one_->pdo, idle_callback_in_submit_);
    adapter_ = BringUp(*plugged_one_, &id_);
    ASSERT_NE(adapter_, nullptr);
    ASSERT_TRUE(Eventually([&] { return TimerArmed(); })) << "idle timer not armed after bring-up";
    for (Step step : c.steps) {
        ASSERT_NO_FATAL_FAILURE(Run(step));
    }
    if (!c.steps.empty()) {
        ASSERT_TRUE(TimerFired()) << "the idle timer was set again on the way";
    }
    kernel::Settle();
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo())) << "the interrupt thread's own submission was not refused";
    EXPECT_EQ(HVUSB_SubmitIdleRequest(&X()->Usb), c.expected);
    EXPECT_FALSE(IdleRequestOut());
    EXPECT_FALSE(bus_.IdleRequestPending(Pdo()));
}

struct HaltedAnswerCase {
    const char* name;
    sim::Fault::Kind readFault;  // what the device does with the read under way at the power-down
    int64_t delayMs;
};

// Answers the device holds when it powers down: one whose read hung until its time limit (the read took
// nothing), and one counted while an earlier read was still under way (the halt forgot the count). Back in
// D0 the transport reads until the device answers empty, so it does not stay an answer behind the module
// for good.
TEST_F(UsbPowerRules, AnswersTheDeviceHeldAtAPowerDownAreReadAfterTheResume)
{
    const HaltedAnswerCase cases[] = {
        {"a read hung at its time limit", sim::Fault::Kind::Hang, 0},
        {"an answer counted behind a slow read", sim::Fault::Kind::Delay, 1000},
    };
    for (const HaltedAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        gWorld->function->ClearFaults();
        auto first = Read();
        auto second = Read();
        const size_t heldBefore = gWorld->function->HeldTransfers();
        sim::Fault fault;
        fault.kind = c.readFault;
        fault.target = sim::Target::Control;
        fault.request = 0x01;  // GET_ENCAPSULATED_RESPONSE
        fault.delayMs = c.delayMs;
        gWorld->function->AddFault(fault);
        gWorld->endpoint.Respond({1});
        ASSERT_TRUE(Eventually([&] { return gWorld->function->HeldTransfers() == heldBefore + 1; }))
            << "the response read did not reach the device";
        HVUSB_SetDevicePowerState(device_, 3);
        if (c.readFault == sim::Fault::Kind::Delay) {
            gWorld->endpoint.Respond({2});
            ASSERT_TRUE(Eventually([&] { return ReadAcquire(Ext()->ResponseCounter) == 2; }))
                << "the second answer was not counted";
        }
        for (int i = 0; i < 500 && ReadUCharAcquire(&Ext()->Suspended) == 0; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
        ASSERT_EQ(ReadUCharAcquire(&Ext()->Suspended), 1) << "the power-down did not halt I/O";
        HVUSB_SetDevicePowerState(device_, 1);
        // The transport waits on the clock between failed reads: it moves while the answers are awaited.
        auto onTheClock = [](auto done) {
            for (int i = 0; i < 3000 && !done(); i++) {
                kernel::AdvanceMsAndSettle(5);
            }
            return done();
        };
        ASSERT_TRUE(onTheClock([&] { return first->Completions() == 1; })) << "the first answer was not read";
        EXPECT_EQ(first->Output(), (Frame{1}));
        if (c.readFault == sim::Fault::Kind::Hang) {
            gWorld->endpoint.Respond({2});
        }
        ASSERT_TRUE(onTheClock([&] { return second->Completions() == 1; })) << "the second answer reached no read";
        EXPECT_EQ(second->Output(), (Frame{2}));
        EXPECT_EQ(gWorld->endpoint.Waiting(), 0u) << "the transport is an answer behind the module";
    }
}

// A power request queued while the dispatch thread is busy waits behind the power requests queued before
// it and ahead of every other request: sent A, B, then the send-control C, then D, they are served A, B,
// D, C. Each power request notes, as it completes, how many frames the module has received.
TEST_F(UsbPowerRules, PowerRequestsQueueBehindTheLeadingPowerRequestsAndAheadOfTheRest)
{
    struct Seen {
        std::mutex lock;
        std::vector<std::pair<char, size_t>> order;  // power request, frames the module had then
    } seen;
    struct PowerCall {
        char name;
        Seen* seen;
    };
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::Control;
    hang.request = 0x00;  // SEND_ENCAPSULATED_COMMAND: the first send holds the dispatch thread
    const size_t heldBefore = gWorld->function->HeldTransfers();
    gWorld->function->AddFault(hang);
    auto first = Send({0x01});
    ASSERT_TRUE(Eventually([&] { return gWorld->function->HeldTransfers() == heldBefore + 1; }))
        << "the first send did not reach the device";
    PowerCall calls[] = {{'A', &seen}, {'B', &seen}, {'D', &seen}};
    std::vector<PIRP> irps;
    auto power = [&](PowerCall* call) {
        PIRP irp = IoAllocateIrp((CCHAR)(device_->StackSize + HVUSB_IO_STACK_EXTRA), FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_QUERY_POWER;
        next->Parameters.Power.Type = SystemPowerState;
        next->Parameters.Power.State.SystemState = PowerSystemSleeping1;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                auto* c = static_cast<PowerCall*>(context);
                std::lock_guard<std::mutex> guard(c->seen->lock);
                c->seen->order.emplace_back(c->name, gWorld->endpoint.Frames().size());
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            call, TRUE, TRUE, TRUE);
        irps.push_back(irp);
        HVUSB_CallDevice(device_, irp);
    };
    power(&calls[0]);
    power(&calls[1]);
    auto c = Send({0x0C});
    power(&calls[2]);
    // The clock moves until the first send's time limit has ended its wait and the rest were served.
    auto served = [&] {
        std::lock_guard<std::mutex> guard(seen.lock);
        return seen.order.size() == 3 && first->Completions() == 1 && c->Completions() == 1;
    };
    for (int i = 0; i < 1000 && !served(); i++) {
        kernel::AdvanceMsAndSettle(10);
    }
    ASSERT_TRUE(served()) << "the requests were not served";
    EXPECT_EQ(c->Status(), STATUS_SUCCESS);
    const std::vector<std::pair<char, size_t>> expected = {{'A', 0}, {'B', 0}, {'D', 0}};
    EXPECT_EQ(seen.order, expected) << "order of the power requests and the frames sent before each";
    EXPECT_EQ(gWorld->endpoint.Frames(), std::vector<Frame>{Frame{0x0C}});
    for (PIRP irp : irps) {
        IoFreeIrp(irp);
    }
}

} // namespace
} // namespace kelo::test
