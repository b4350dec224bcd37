// The WMI power-management block of a port: registration, query and set switching selective suspend.
#include <wmilib.h>

#include "power_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

const GUID kPowerDeviceEnable = {0x827C0A6F, 0xFEB0, 0x11D0, {0xBD, 0x26, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};
// A GUID the port has no block for, so a query with it ends in STATUS_WMI_GUID_NOT_FOUND.
const GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

class WmiTest : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        device_ = PortDevice(u"\\Device\\HVUSB_COM5_1");
        // The tests send WMI requests straight to device_, so they may run only once it is
        // registered; a timeout here is fatal and skips the test body.
        ASSERT_TRUE(Eventually([&] { return k::WmiIsRegistered(device_); }));
    }
    // Empty when the value is absent, which the tests tell apart from a stored 0.
    std::optional<uint32_t> Stored()
    {
        return k::RegGetDword(k::ServiceKeyPath(u"keloserial"), u"HVDriverPowerManagementEnabled");
    }
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(WmiTest, RegistrationNamesTheInstanceAfterThePdo)
{
    k::WmiResult info = k::WmiRegInfo(device_);
    EXPECT_EQ(STATUS_SUCCESS, info.status);
    EXPECT_EQ((ULONG)WMIREG_FLAG_INSTANCE_PDO, info.regFlags);
    EXPECT_EQ(pdo_, info.pdo);
    EXPECT_EQ(k::ServiceKeyPath(u"keloserial"), info.registryPath);
}

TEST_F(WmiTest, QueryAndSetSwitchSelectiveSuspendOffAndOn)
{
    // The buffer may be larger than the block: four bytes are offered and one comes back. The
    // query after the switch-off offers exactly one.
    k::WmiResult on = k::WmiQuery(device_, kPowerDeviceEnable, 4);
    ASSERT_EQ(STATUS_SUCCESS, on.status);
    EXPECT_EQ(std::vector<uint8_t>{1}, on.data);
    EXPECT_TRUE(HVSER_IdleTimerArmed(port_));

    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetBlock(device_, kPowerDeviceEnable, {0}).status);
    EXPECT_EQ(0, port_->PowerManagementEnabled);
    EXPECT_FALSE(HVSER_IdleTimerArmed(port_));
    // A missing value reads as 99 here, so it cannot pass for a stored 0.
    EXPECT_EQ(0u, Stored().value_or(99));
    EXPECT_EQ(std::vector<uint8_t>{0}, k::WmiQuery(device_, kPowerDeviceEnable, 1).data);
    // Off: the timer fires no more.
    k::AdvanceMsAndSettle(10000);
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_));

    // Switches back on through the item path with item id 1, which must have the same effects as
    // setting the whole block.
    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetItem(device_, kPowerDeviceEnable, 1, {1}).status);
    EXPECT_EQ(1, port_->PowerManagementEnabled);
    EXPECT_EQ(1u, Stored().value_or(99));
    EXPECT_TRUE(HVSER_IdleTimerArmed(port_));
}

TEST_F(WmiTest, OnlySwitchValuesChangeAndAreStoredOnce)
{
    // With the value deleted first, any write by the requests below shows up as a value that
    // exists again.
    k::RegDeleteValue(k::ServiceKeyPath(u"keloserial"), u"HVDriverPowerManagementEnabled");
    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetBlock(device_, kPowerDeviceEnable, {1}).status);  // already on
    EXPECT_FALSE(Stored().has_value());
    // 2 is neither off nor on: the request succeeds, but the switch stays at 1 and nothing is
    // written.
    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetBlock(device_, kPowerDeviceEnable, {2}).status);
    EXPECT_EQ(1, port_->PowerManagementEnabled);
    EXPECT_FALSE(Stored().has_value());
}

struct WmiErrorCase {
    const char* label;
    int op;                         // 0 query, 1 set block, 2 set item
    bool otherGuid;
    // Buffer length for a query, number of zero bytes sent for a set; 0 makes the set's data
    // empty.
    ULONG size;
    NTSTATUS expected;
    // With a buffer that is too small, the query and the block set report the one byte needed,
    // while the item set reports 0.
    ULONG_PTR information;
};

class WmiErrors : public WmiTest, public ::testing::WithParamInterface<WmiErrorCase> {};

TEST_P(WmiErrors, AreRefusedWithTheirStatus)
{
    const WmiErrorCase& c = GetParam();
    const GUID& guid = c.otherGuid ? kOther : kPowerDeviceEnable;
    k::WmiResult r = c.op == 0   ? k::WmiQuery(device_, guid, c.size)
                     : c.op == 1 ? k::WmiSetBlock(device_, guid, std::vector<uint8_t>(c.size, 0))
                                 : k::WmiSetItem(device_, guid, 1, std::vector<uint8_t>(c.size, 0));
    EXPECT_EQ(c.expected, r.status);
    EXPECT_EQ(c.information, r.information);
    // A refused request must leave the switch on, as the fixture started it.
    EXPECT_EQ(1, port_->PowerManagementEnabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WmiErrors,
    ::testing::Values(WmiErrorCase{"QueryZeroBuffer", 0, false, 0, STATUS_BUFFER_TOO_SMALL, 1},
                      WmiErrorCase{"SetEmptyBlock", 1, false, 0, STATUS_BUFFER_TOO_SMALL, 1},
                      WmiErrorCase{"SetEmptyItem", 2, false, 0, STATUS_BUFFER_TOO_SMALL, 0},
                      WmiErrorCase{"QueryOtherGuid", 0, true, 4, STATUS_WMI_GUID_NOT_FOUND, 0}),
    [](const ::testing::TestParamInfo<WmiErrorCase>& p) { return std::string(p.param.label); });

TEST_F(WmiTest, SwitchOffWhileTheIdleRequestIsPendingBringsTheDeviceBack)
{
    IdleUntilSuspended();
    // Calls the switch function directly instead of through WMI, with the device already
    // suspended.
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SetPowerManagementEnabled(port_, 0));
    EXPECT_TRUE(TickUntil([&] { return DeviceState() == PowerDeviceD0 && !bus_.IdleRequestPending(pdo_); }));
}

} // namespace
} // namespace kelo::serial_test
