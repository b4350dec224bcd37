// The port's frame through removal, stop and sleep sequences while a client uses it: a gone device never fails
// the system's sleep and wake, a refused stop leaves the port running, the remove query and its cancel take
// selective suspend and wait-wake away and give them back, and the removal steps a client or the platform
// would see (interface, WMI).
#include <atomic>

#include "hvser_inspect.h"
#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

// How the device goes while a client holds the port open.
enum class Going { SurpriseRemoval, WriteErrorLimit };

struct GoneCase {
    const char* label;
    Going going;
};

std::ostream& operator<<(std::ostream& os, const GoneCase& c) { return os << c.label; }

class GonePort : public WritePathTest, public ::testing::WithParamInterface<GoneCase> {};

// Each power request the system sends, in order, with the device state the bus then reports (Unspecified:
// not a device set-power).
struct PowerStep {
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;
    DEVICE_POWER_STATE busState;
};

const PowerStep kSleepAndWake[] = {
    {IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3, PowerDeviceUnspecified},
    {IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3, PowerDeviceUnspecified},
    {IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, PowerDeviceD3},
    {IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, PowerDeviceD0},
    {IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking, PowerDeviceUnspecified},
};

// The stand-in's power manager reports a failed system set-power and one that did not reach the bus.
TEST_P(GonePort, SleepAndWakeGoDownAndSucceedEveryTime)
{
    const GoneCase& c = GetParam();
    OpenPort({{u"HVDriverConfig", 0}, {u"HVDriverRetriesOnError", 6}});
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    if (c.going == Going::SurpriseRemoval) {
        ASSERT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    } else {
        // Seven device errors in a row: the port declares the device gone while it is still plugged in.
        for (int i = 0; i < 7; i++) {
            FaultOut(kelo::sim::Fault::Kind::Fail, 1);
            k::RequestPtr write = file_->WriteAsync(Pattern(0, 10));
            ASSERT_TRUE(FinishOnClock(write));
            ASSERT_EQ(STATUS_UNSUCCESSFUL, write->Status());
        }
        ULONG_PTR written = 0;
        ASSERT_EQ(STATUS_DELETE_PENDING, file_->Write(Pattern(0, 10), &written));
    }
    for (int round = 0; round < 2; round++) {
        for (const PowerStep& step : kSleepAndWake) {
            POWER_STATE state;
            state.SystemState = (SYSTEM_POWER_STATE)step.state;
            if (step.type == DevicePowerState) {
                state.DeviceState = (DEVICE_POWER_STATE)step.state;
            }
            EXPECT_EQ(STATUS_SUCCESS, k::SendPower(pdo_, step.minor, step.type, state))
                << "round " << round << ", minor " << (int)step.minor << ", state " << step.state;
            if (step.busState != PowerDeviceUnspecified) {
                EXPECT_EQ(step.busState, bus_.DevicePower(pdo_)) << "round " << round << ", state " << step.state;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, GonePort,
                         ::testing::Values(GoneCase{"SurpriseRemovalWithAnOpenClient", Going::SurpriseRemoval},
                                           GoneCase{"WriteErrorLimitWhilePlugged", Going::WriteErrorLimit}),
                         [](const auto& p) { return std::string(p.param.label); });

class StoppingPort : public WritePathTest {};

// The PnP manager cancels a stop that a driver refused; the port still carries data both ways after it.
TEST_F(StoppingPort, AQueryStopThatCannotDeconfigureIsRefusedAndThePortKeepsWorking)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    kelo::sim::Fault refuse;
    refuse.kind = kelo::sim::Fault::Kind::Fail;
    refuse.target = kelo::sim::Target::SelectConfiguration;
    Device()->AddFault(refuse);
    EXPECT_FALSE(NT_SUCCESS(SendPnpOnVirtualTime(pdo_, IRP_MN_QUERY_STOP_DEVICE)));
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo_, IRP_MN_CANCEL_STOP_DEVICE));

    k::RequestPtr write = file_->WriteAsync(Pattern(0, 24));
    ASSERT_TRUE(FinishOnClock(write)) << "the write after the refused stop did not complete";
    EXPECT_EQ(STATUS_SUCCESS, write->Status());
    EXPECT_EQ(24u, write->Information());
    ASSERT_TRUE(Eventually([&] { return Device()->BulkOutTransfers().size() >= 1; }));
    EXPECT_EQ(Pattern(0, 24), Device()->TakeBulkOut());

    k::RequestPtr read = file_->ReadAsync(16);
    Device()->PushBulkIn(Pattern(100, 16));
    ASSERT_TRUE(FinishOnClock(read)) << "the read after the refused stop did not complete";
    EXPECT_EQ(STATUS_SUCCESS, read->Status());
    EXPECT_EQ(Pattern(100, 16), read->Output());

    // The interrupt pipe runs again: a line-state change reaches a waiting client.
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_DSR), 0));
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    Device()->NotifySerialState(0x0002);
    ASSERT_TRUE(FinishOnClock(wait)) << "the DSR change after the refused stop did not reach the client";
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(HVUSB_EV_DSR), wait->Output());
}

// A closed data port with selective suspend on: the remove query stops its idle count, the cancel restarts it.
class RemoveQueryTest : public PowerTest {};

TEST_F(RemoveQueryTest, TheCancelGivesTheIdleCountBackAndTheClosedPortGoesDownAgain)
{
    ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed";
    ASSERT_EQ(STATUS_SUCCESS, k::QueryRemoveDevice(pdo_));
    // While the removal is asked for, idle time does not lower the device.
    k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 2000);
    EXPECT_EQ(0u, bus_.IdleCallbacks(pdo_));
    EXPECT_EQ((ULONG)PowerDeviceD0, DeviceState());

    ASSERT_EQ(STATUS_SUCCESS, k::CancelRemoveDevice(pdo_));
    IdleUntilSuspended();
    EXPECT_EQ(PowerDeviceD2, bus_.DevicePower(pdo_));
    EXPECT_TRUE(bus_.RemoteWake(pdo_));
    EXPECT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0 && Suspended() == 0; }));
}

// A port removed while a control file still holds it (so the deletion waits for that file's close), and a
// device power request another driver sent before the stack came down arrives in that wait, at the unlinked
// proxy: the port does not serve it any more, but it still reaches the bus driver; the file's close, arriving
// there too, gives back its reference so the removal ends.
class PowerAtRemovalTest : public PowerTest {
protected:
    static VOID PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK IoStatus)
    {
        static_cast<std::atomic<NTSTATUS>*>(Context)->store(IoStatus->Status);
    }
};

TEST_F(PowerAtRemovalTest, APowerRequestArrivingWhileThePortIsDeletedReachesTheBus)
{
    std::unique_ptr<k::DeviceFile> control;
    ASSERT_EQ(STATUS_SUCCESS, k::DeviceFile::Open(ControlInterfacePath(), &control));
    std::atomic<NTSTATUS> done{STATUS_PENDING};
    POWER_STATE lowered;
    lowered.DeviceState = PowerDeviceD2;
    k::HoldRequestedPowerIrps(true);
    ASSERT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, lowered, PowerDone, &done, NULL));
    k::HoldRequestedPowerIrps(false);

    k::RequestPtr remove = k::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    ASSERT_TRUE(Eventually([&] { return HVUSB_PortState(port_).Deleting == 1; })) << "the removal never began";
    EXPECT_FALSE(remove->Done()) << "the removal did not wait for the control file";
    ASSERT_TRUE(k::SendHeldPowerIrp(0));
    ASSERT_TRUE(Eventually([&] { return done.load() != STATUS_PENDING; })) << "the power request never ended";
    EXPECT_EQ(PowerDeviceD2, bus_.DevicePower(pdo_)) << "the power request ended at the port, unseen by the bus";
    control->Close();
    ASSERT_TRUE(remove->Wait()) << "the removal never ended";
    EXPECT_EQ(STATUS_SUCCESS, remove->Status());
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    pdo_ = nullptr;                             // the port is gone; the fixture removes the bare device
}

class RemovalStepTest : public SerialTest {};

static bool InterfaceEnabled(const GUID& guid, PDEVICE_OBJECT pdo)
{
    for (const k::InterfaceInfo& info : k::Interfaces(guid)) {
        if (info.pdo == pdo) {
            return true;
        }
    }
    return false;
}

// Programs that list COM ports no longer find one whose device went, though a client still holds it.
TEST_F(RemovalStepTest, SurpriseRemovalDisablesTheComPortInterface)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(InterfaceEnabled(GUID_DEVINTERFACE_COMPORT, pdo));
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo));
    EXPECT_FALSE(InterfaceEnabled(GUID_DEVINTERFACE_COMPORT, pdo));
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

// The stand-in reports a port device deleted while it is still registered with WMI.
TEST_F(RemovalStepTest, RemoveDeregistersThePortFromWmiBeforeDeletingIt)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PDEVICE_OBJECT portDevice = PortDevice(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, portDevice);
    ASSERT_TRUE(Eventually([&] { return k::WmiIsRegistered(portDevice); })) << "the port never registered with WMI";
    Unplug(pdo);
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_EQ(0u, k::ViolationCount(k::Check::WmiRegisteredAtDelete));
}

// A purge is marked on the caller's thread, before it waits in the queue behind other requests; the purge
// itself clears the mark when it runs.
TEST_F(RemovalStepTest, APurgeIsMarkedBeforeItWaitsInTheQueue)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    k::RequestPtr held = HoldDispatchThread(*file, pdo, port);
    k::RequestPtr purge = file->IoctlAsync(IOCTL_SERIAL_PURGE, U32(0x8), 0);
    ASSERT_TRUE(Eventually([&] { return QueuedOnPort(port, IRP_MJ_DEVICE_CONTROL); })) << "the purge was not queued";
    EXPECT_EQ(1, ReadAcquire(&port->PurgeSequence));
    ReleaseDispatchThread();
    ASSERT_TRUE(held->Wait());
    ASSERT_TRUE(purge->Wait());
    EXPECT_EQ(STATUS_SUCCESS, purge->Status());
    EXPECT_EQ(0, ReadAcquire(&port->PurgeSequence));
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

} // namespace
} // namespace kelo::serial_test
