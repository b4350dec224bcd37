// A port that a start left unusable is a failed device the system can see, never a silent one: a CANCEL_STOP
// always succeeds (the system cannot undo it) and a restart that falls short is reported through the device
// state; a START whose COM name belongs to another device leaves the name to its owner and reports the same.
#include "serial_fixture.h"

#include "kelo/sim/function.h"

namespace kelo::serial_test {
namespace {

class DeviceStateTest : public SerialTest {
protected:
    // The PnP state the port reports, as the PnP manager asks for it after IoInvalidateDeviceState.
    ULONG_PTR ReportedState(PDEVICE_OBJECT pdo)
    {
        k::RequestPtr query = k::SendPnpAsync(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
        EXPECT_TRUE(query->Wait());
        EXPECT_TRUE(NT_SUCCESS(query->Status()) || query->Status() == STATUS_NOT_SUPPORTED) << std::hex
                                                                                              << query->Status();
        return NT_SUCCESS(query->Status()) ? query->Information() : 0;
    }
};

struct CancelStopCase {
    const char* label;
    std::optional<kelo::sim::Target> refused;   // what the module refuses on the restart
    bool failed;
};

std::ostream& operator<<(std::ostream& os, const CancelStopCase& c) { return os << c.label; }

class CancelStopState : public DeviceStateTest, public ::testing::WithParamInterface<CancelStopCase> {};

TEST_P(CancelStopState, SucceedsAndReportsARestartThatFellShortAsAFailedDevice)
{
    const CancelStopCase& c = GetParam();
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    ASSERT_EQ(0u, ReportedState(pdo) & PNP_DEVICE_FAILED);
    ASSERT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_QUERY_STOP_DEVICE));
    if (c.refused) {
        kelo::sim::Fault fault;
        fault.kind = kelo::sim::Fault::Kind::Fail;
        fault.target = *c.refused;
        fault.count = -1;
        FunctionOf(pdo)->AddFault(fault);
    }
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_CANCEL_STOP_DEVICE));
    EXPECT_EQ(c.failed ? 1u : 0u, k::DeviceStateInvalidations(pdo));
    EXPECT_EQ(c.failed ? (ULONG_PTR)PNP_DEVICE_FAILED : 0u, ReportedState(pdo) & PNP_DEVICE_FAILED);
    FunctionOf(pdo)->ClearFaults();
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_REMOVE_DEVICE));
}

INSTANTIATE_TEST_SUITE_P(Restarts, CancelStopState,
                         ::testing::Values(CancelStopCase{"Restarted", std::nullopt, false},
                                           CancelStopCase{"SelectionRefused", kelo::sim::Target::SelectConfiguration,
                                                          true},
                                           CancelStopCase{"DescriptorRefused", kelo::sim::Target::Descriptor, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// Another device holds COM5: the START leaves its link and writes no SERIALCOMM value (the port cannot be
// opened by that name), and the port is reported failed; a port with its own name reports nothing.
TEST_F(DeviceStateTest, AStartWhoseComNameIsTakenLeavesItToItsOwnerAndReportsAFailedDevice)
{
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\COM5");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\OtherSerial0");
    ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link, &target));
    PDEVICE_OBJECT taken = Plug(u"COM5");
    PDEVICE_OBJECT own = Plug(u"COM6");
    EXPECT_EQ(u"\\Device\\OtherSerial0", k::LinkTarget(u"\\??\\COM5").value_or(u""));
    EXPECT_FALSE(k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
    EXPECT_EQ(1u, k::DeviceStateInvalidations(taken));
    EXPECT_EQ((ULONG_PTR)PNP_DEVICE_FAILED, ReportedState(taken) & PNP_DEVICE_FAILED);
    EXPECT_EQ(0u, k::DeviceStateInvalidations(own));
    EXPECT_EQ(0u, ReportedState(own) & PNP_DEVICE_FAILED);
    for (PDEVICE_OBJECT pdo : pdos_) {
        k::RemoveDevice(pdo);
    }
    pdos_.clear();
    EXPECT_EQ(u"\\Device\\OtherSerial0", k::LinkTarget(u"\\??\\COM5").value_or(u""));
    IoDeleteSymbolicLink(&link);
}

} // namespace
} // namespace kelo::serial_test
