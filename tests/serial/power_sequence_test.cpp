// Power requests of a port, as one table: system sleep and wake (S3 then S0) at the two WDM levels that
// behave differently, the refused queries, out-of-range states, and the normalisation of the capability map.
#include <cstring>

#include "power_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

// Runs each table row as its own test against a freshly loaded driver with one plugged port. The
// fixture's set-up turns a row into an environment (WDM version, registry values, an optionally
// open port), and the test body then picks the action by the row's kind. Query and set rows send
// one power request and compare its status; sleep rows go through a full S3 to S0 cycle;
// capability rows compare the port's own state map with the expected one. Device state can change
// after a request completes, so such checks poll instead of looking once.
enum class Kind { SleepWake, QuerySystem, QueryDevice, SetSystem, Capabilities };

// Rows fill these fields by position, so a capability row must also spell out the unused state and
// status to reach its maps. Set-up applies the WDM level, power management switch and open flag
// whatever the kind.
struct PowerCase {
    const char* label;
    Kind kind;
    int wdmLevel = 3;                 // 3: WDM 6.0 available; 2: only 1.20
    bool pmEnabled = true;
    bool portOpen = false;
    ULONG state = 0;                  // the queried or set state
    NTSTATUS expected = STATUS_SUCCESS;
    std::vector<DEVICE_POWER_STATE> capsIn = {};   // DeviceState[0..6]
    std::vector<DEVICE_POWER_STATE> capsOut = {};
};

using D = DEVICE_POWER_STATE;
constexpr D U = PowerDeviceUnspecified, D0 = PowerDeviceD0, D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3;

class PowerTable : public PowerTest, public ::testing::WithParamInterface<PowerCase> {
public:
    using PowerTest::NoPowerRequests;

protected:
    void SetUp() override
    {
        const PowerCase& c = GetParam();
        // Holds back the base class's load, because the WDM version has to be chosen before the
        // driver is loaded.
        loadInSetUp_ = false;
        SerialTest::SetUp();
        if (c.wdmLevel == 2) {
            k::SetWdmVersion(1, 0x20);
        }
        ASSERT_EQ(STATUS_SUCCESS, Load());
        const std::u16string service = k::ServiceKeyPath(u"keloserial");
        // Both values are written before Plug, so they are already in place when the port is
        // created.
        k::RegSetDword(service, u"HVDriverPowerManagementEnabled", c.pmEnabled ? 1 : 0);
        k::RegSetDword(service, u"HVDriverSelectiveSuspendIdleTime", 0);
        pdo_ = Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
        // Proves the version override took effect; otherwise a level 2 row could pass while
        // exercising level 3 behaviour. A fatal failure here keeps the test body from running.
        ASSERT_EQ(c.wdmLevel, port_->WdmLevel);
        if (c.portOpen) {
            file_ = Open(u"\\\\.\\COM5");
            ASSERT_NE(nullptr, file_);
        }
    }

    void TearDown() override
    {
        LetTheClockRun();
        // Closes the client before the base tear-down; left to the member's destructor, the close
        // would come after it. Rows without an open port hold null, and the reset does nothing.
        file_.reset();
        PowerTest::TearDown();
    }

    // States past the enumeration travel as the number a caller put in the request.
    static POWER_STATE Raw(ULONG state)
    {
        POWER_STATE s;
        std::memcpy(&s, &state, sizeof(state));
        return s;
    }
    NTSTATUS System(UCHAR minor, ULONG state) { return k::SendPower(pdo_, minor, SystemPowerState, Raw(state)); }

    std::unique_ptr<k::DeviceFile> file_;
};

void SleepAndWake(PowerTable& t, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION port, kelo::usb::Bus& bus, int level)
{
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3));
    // The query alone already raises the flag, before any set request; it must be back at 0 after
    // S0.
    EXPECT_EQ(1, gSystemSleeping);
    EXPECT_EQ(STATUS_SUCCESS, k::SendSystemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3));
    EXPECT_EQ((ULONG)PowerDeviceD3, HVSER_DevicePowerState(port));
    EXPECT_TRUE(HVSER_Suspended(port));
    EXPECT_TRUE(HVSER_SystemSleeping(port));
    EXPECT_EQ((ULONG)PowerSystemSleeping3, gLastSystemPowerState);
    // Waking: the device's D0 stays at the bus until released.
    bus.HoldDevicePowerUp(pdo, true);
    k::RequestPtr s0 = k::SendPowerAsync(pdo, IRP_MN_SET_POWER, SystemPowerState, POWER_STATE{PowerSystemWorking});
    ASSERT_TRUE(Eventually([&] { return bus.DevicePowerUpHeld(pdo); }));
    if (level >= 3) {
        // The system request completes without waiting for the device; the driver-issued request keeps its
        // remove-lock hold until its callback.
        ASSERT_TRUE(s0->Wait());
        EXPECT_EQ(STATUS_SUCCESS, s0->Status());
        bool contextHeld = false;
        for (PVOID tag : k::RemoveLockHolders(&port->RemoveLock)) {
            contextHeld = contextHeld || HVSER_IsPowerContext(port, tag);
        }
        EXPECT_TRUE(contextHeld);
    } else {
        // Below level 3 the system request stays pending while the device's D0 is held, so it must
        // still be unfinished after 50 ms.
        EXPECT_FALSE(s0->Wait(std::chrono::milliseconds(50)));
    }
    // Holding is switched off first, then the request already held is let go. At level 3 the
    // system request has finished by now, so the next wait returns at once.
    bus.HoldDevicePowerUp(pdo, false);
    EXPECT_TRUE(bus.ReleaseDevicePowerUp(pdo));
    ASSERT_TRUE(s0->Wait());
    EXPECT_EQ(STATUS_SUCCESS, s0->Status());
    EXPECT_TRUE(Eventually([&] { return HVSER_DevicePowerState(port) == PowerDeviceD0; }));
    EXPECT_FALSE(HVSER_SystemSleeping(port));
    EXPECT_EQ(0, gSystemSleeping);
    EXPECT_TRUE(Eventually([&] { return t.NoPowerRequests(); }));
}

TEST_P(PowerTable, BehavesAsTheTableSays)
{
    const PowerCase& c = GetParam();
    switch (c.kind) {
    case Kind::SleepWake:
        SleepAndWake(*this, pdo_, port_, bus_, c.wdmLevel);
        break;
    case Kind::QuerySystem:
        EXPECT_EQ(c.expected, System(IRP_MN_QUERY_POWER, c.state));
        break;
    case Kind::QueryDevice:
        EXPECT_EQ(c.expected, k::SendPower(pdo_, IRP_MN_QUERY_POWER, DevicePowerState, Raw(c.state)));
        break;
    case Kind::SetSystem:
        EXPECT_EQ(c.expected, System(IRP_MN_SET_POWER, c.state));
        // State 200 lies past the last system state, yet the device must go to D3; the S0 that
        // follows shows the port still recovers to D0.
        EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD3; }));
        EXPECT_EQ(STATUS_SUCCESS, System(IRP_MN_SET_POWER, PowerSystemWorking));
        EXPECT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD0; }));
        break;
    case Kind::Capabilities: {
        // The bus answers the PnP manager's query with this map; the port keeps its own, mended, copy.
        bus_.SetDeviceStateMap(pdo_, c.capsIn);
        DEVICE_CAPABILITIES caps = {};
        caps.Size = sizeof(caps);
        caps.Version = 1;
        ASSERT_EQ(STATUS_SUCCESS, k::QueryCapabilities(pdo_, &caps));
        // Reads the port's copy, not the map returned in caps. Index 1 is the working state, 2 to
        // 4 are S1 to S3, 5 is hibernate and 6 shutdown.
        for (size_t s = 0; s < c.capsOut.size(); s++) {
            EXPECT_EQ(c.capsOut[s], HVSER_DeviceStateFor(port_, (SYSTEM_POWER_STATE)s)) << "S index " << s;
        }
        break;
    }
    }
}

// Labels become test names, so they must be unique and free of spaces. In the capability rows one
// bad sleep entry flattens its neighbours too: D0 at index 2 also turns the D1 at index 3 into D3,
// whereas a wrong working entry (D2 at index 1) is corrected alone and the sleep entries stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerTable,
    ::testing::Values(
        PowerCase{"SleepWakeWdm3", Kind::SleepWake, 3},
        PowerCase{"SleepWakeWdm2", Kind::SleepWake, 2},
        PowerCase{"SystemQueryOpenPortPmOff", Kind::QuerySystem, 3, false, true, PowerSystemSleeping3, STATUS_UNSUCCESSFUL},
        PowerCase{"SystemQueryClosedPortPmOff", Kind::QuerySystem, 3, false, false, PowerSystemSleeping3, STATUS_SUCCESS},
        PowerCase{"SystemQueryOpenPortPmOn", Kind::QuerySystem, 3, true, true, PowerSystemHibernate, STATUS_SUCCESS},
        PowerCase{"SystemQueryUnknownState", Kind::QuerySystem, 3, true, false, 9, STATUS_INVALID_DEVICE_STATE},
        PowerCase{"DeviceQueryOpenPortPmOff", Kind::QueryDevice, 3, false, true, PowerDeviceD3, STATUS_INVALID_DEVICE_STATE},
        PowerCase{"DeviceQueryClosedPortPmOff", Kind::QueryDevice, 3, false, false, PowerDeviceD3, STATUS_SUCCESS},
        PowerCase{"DeviceQueryUnknownState", Kind::QueryDevice, 3, true, false, 7, STATUS_NOT_SUPPORTED},
        PowerCase{"DeviceQueryFarOutOfRange", Kind::QueryDevice, 3, true, false, 1000, STATUS_NOT_SUPPORTED},
        // A system state outside the capability map is bounded (served as D3), not read past the array.
        PowerCase{"SetSystemStateOutOfRange", Kind::SetSystem, 3, true, false, 200, STATUS_SUCCESS},
        PowerCase{"CapsD0InSleepFlattensToD3", Kind::Capabilities, 3, true, false, 0, STATUS_SUCCESS,
                  {U, D0, D0, D1, D3, D3, D3}, {U, D0, D3, D3, D3, D3, D3}},
        PowerCase{"CapsWorkingBecomesD0", Kind::Capabilities, 3, true, false, 0, STATUS_SUCCESS,
                  {U, D2, D2, D2, D2, D3, D3}, {U, D0, D2, D2, D2, D3, D3}},
        PowerCase{"CapsValidMapStays", Kind::Capabilities, 3, true, false, 0, STATUS_SUCCESS,
                  {U, D0, D2, D2, D3, D3, D3}, {U, D0, D2, D2, D3, D3, D3}},
        PowerCase{"CapsUnspecifiedSleepFlattens", Kind::Capabilities, 3, true, false, 0, STATUS_SUCCESS,
                  {U, D0, D2, U, D3, D3, D3}, {U, D0, D3, D3, D3, D3, D3}}),
    [](const ::testing::TestParamInfo<PowerCase>& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
