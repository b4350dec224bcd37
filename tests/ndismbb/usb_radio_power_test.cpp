// The radio across a trip of the module to D3 and back, over the real transport: what the service is told of
// the radio is the state the module came back in, and a connect the module's radio cannot carry brings no
// session up.
#include "usb_connection_fixture.h"
#include "wwan_records.h"

#include <future>

namespace kelo::test {
namespace {

struct WakeCase {
    const char* name;
    bool systemSleeps;          // a system sleep (the driver puts the module in low power first) or an idle D3
    int modeSetInD3;            // the operating mode the module takes while in D3 (-1: it keeps its own)
    uint32_t softwareRadio;     // what a radio query reports after the wake
    NDIS_STATUS connectStatus;  // what a connect after the wake reports
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

const WakeCase kWakes[] = {
    {"IdleD3KeepsTheRadioOn", false, -1, WwanRadioOn, WWAN_STATUS_SUCCESS},
    {"SleepLeavesTheModuleInLowPower", true, -1, WwanRadioOff, WWAN_STATUS_RADIO_POWER_OFF},
    {"ModuleBackInPersistentLowPower", false, 6, WwanRadioOff, WWAN_STATUS_RADIO_POWER_OFF},
};

class RadioAcrossD3 : public UsbConnectionTest, public ::testing::WithParamInterface<WakeCase> {
protected:
    sim::HcpDevice& Module() { return *plug_->hcp; }

    void DevicePower(NDIS_OID oid, NDIS_DEVICE_POWER_STATE state)
    {
        OidCall call(oid == OID_PNP_SET_POWER ? NdisRequestSetInformation : NdisRequestQueryInformation, oid,
                     sizeof(ULONG), 0);
        *(ULONG*)call.Buffer() = (ULONG)state;
        ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_SUCCESS);
        kernel::Settle();
    }

    // The power manager's set-power; the transport's low-power request waits on the clock for its answer.
    void SystemPower(SYSTEM_POWER_STATE state)
    {
        auto done = std::async(std::launch::async,
                               [pdo = plug_->pdo, state] { return kernel::SendSystemPower(pdo, IRP_MN_SET_POWER, state); });
        for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the system set-power did not end";
    }

    // A trip to D3 and back as NDIS makes it; the module forgets its clients in D3.
    void TripToD3(const WakeCase& c)
    {
        ndis::PauseAdapter(id_);
        ASSERT_TRUE(AdvanceUntil([&] { return ndis::State(id_) == ndis::AdapterState::Paused; }, 100, 20))
            << "the pause did not end";
        if (c.systemSleeps) {
            SystemPower(PowerSystemSleeping3);
            DevicePower(OID_PNP_QUERY_POWER, NdisDeviceStateD3);
        }
        DevicePower(OID_PNP_SET_POWER, NdisDeviceStateD3);
        Module().EnterD3();
        if (c.modeSetInD3 >= 0) {
            Module().UpdateConfig([&](sim::HcpDeviceConfig& config) { config.radio.operatingMode = (uint8_t)c.modeSetInD3; });
        }
        kernel::AdvanceMsAndSettle(1000);
        if (c.systemSleeps) {
            SystemPower(PowerSystemWorking);
        }
        DevicePower(OID_PNP_SET_POWER, NdisDeviceStateD0);
        ndis::RestartAdapter(id_);
        // Back up once the module has handed out the position client id, the last one, again; the bring-up
        // then ends on the clock.
        ASSERT_TRUE(AdvanceUntil([&] { return Module().Status().clientIds[sim::hcp::kServicePds].size() != 0; }, 10,
                                 3000))
            << "HCP did not come up again after D0";
        for (int i = 0; i < 200; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
    }

    // The radio indications the adapter made on its own since `from`.
    std::vector<NDIS_WWAN_RADIO_STATE> RadioReports(size_t from)
    {
        std::vector<NDIS_WWAN_RADIO_STATE> reports;
        const std::vector<ndis::Indication> all = ndis::Indications(id_);
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].requestId == nullptr && all[i].code == NDIS_STATUS_WWAN_RADIO_STATE) {
                reports.push_back(RecordAt<NDIS_WWAN_RADIO_STATE>(all[i].payload));
            }
        }
        return reports;
    }

    bool ModuleHoldsASession()
    {
        bool connected = false;
        Module().UpdateConfig([&](sim::HcpDeviceConfig& config) { connected = config.data.connected; });
        return connected;
    }
};

// The service set the radio on; after the wake it learns the radio state the module came back in, on its own
// and from a query, and a connect is refused as the radio is (no session starts at the module).
TEST_P(RadioAcrossD3, ServiceIsToldTheRadioTheModuleCameBackIn)
{
    const WakeCase& c = GetParam();
    std::vector<uint8_t> on = Ask(NdisRequestSetInformation, OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE,
                                  SetRadioRecord(WwanRadioOn));
    ASSERT_EQ(StatusOf(on), (ULONG)WWAN_STATUS_SUCCESS);
    Register();
    const size_t from = ndis::Indications(id_).size();
    TripToD3(c);
    const std::vector<NDIS_WWAN_RADIO_STATE> reports = RadioReports(from);
    if (c.softwareRadio == WwanRadioOff) {
        EXPECT_FALSE(reports.empty()) << "the service was not told that the radio came back off";
    }
    for (const NDIS_WWAN_RADIO_STATE& r : reports) {
        EXPECT_EQ(r.RadioState.SwRadioState, (WWAN_RADIO)c.softwareRadio) << "a radio report after the wake";
    }
    std::vector<uint8_t> query = Ask(NdisRequestQueryInformation, OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, {});
    ASSERT_EQ(StatusOf(query), (ULONG)WWAN_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_RADIO_STATE>(query).RadioState.SwRadioState, (WWAN_RADIO)c.softwareRadio)
        << "the radio query after the wake reports a state the module does not have";

    const size_t starts = Module().Status().sessionStarts.size();
    ContextRequest request;
    request.connectionId = 1;
    request.access = "kelo.net";
    std::vector<uint8_t> connect =
        Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request));
    EXPECT_EQ(StatusOf(connect), (ULONG)c.connectStatus);
    const bool up = c.connectStatus == WWAN_STATUS_SUCCESS;
    EXPECT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(connect).ContextState.ActivationState == WwanActivationStateActivated,
              up);
    kernel::AdvanceMsAndSettle(2000);
    EXPECT_EQ(LinkState() == (int)MediaConnectStateConnected, up) << "the link state after the connect";
    EXPECT_EQ(ModuleHoldsASession(), up);
    if (!up) {
        EXPECT_EQ(Module().Status().sessionStarts.size(), starts) << "a connect went to a module whose radio is off";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RadioAcrossD3, ::testing::ValuesIn(kWakes),
                         [](const auto& row) { return std::string(row.param.name); });

// The module forgets in D3 which reports the driver had asked for: a switch turned after the wake is still
// reported to the service.
TEST_F(RadioAcrossD3, SwitchTurnedAfterTheWakeIsReported)
{
    const size_t subscribed = [&] {
        size_t n = 0;
        for (const sim::HcpDevice::Command& command : Module().Received()) {
            n += command.frame.service == sim::hcp::kServiceDms && command.frame.messageId == 0x01 ? 1 : 0;
        }
        return n;
    }();
    ASSERT_NE(subscribed, 0u) << "the driver never asked for the module's device-management reports";
    TripToD3(kWakes[0]);
    const size_t from = ndis::Indications(id_).size();
    Module().UpdateConfig([](sim::HcpDeviceConfig& config) { config.radio.switchOff = true; });
    EXPECT_TRUE(AdvanceUntil(
        [&] {
            const std::vector<NDIS_WWAN_RADIO_STATE> reports = RadioReports(from);
            return !reports.empty() && reports.back().RadioState.HwRadioState == WwanRadioOff;
        },
        10, 500))
        << "the switch turned after the wake was not reported";
}

// The module's radio is off while the driver still takes it for on (its report not yet heard): the module
// refuses the connect, and the service hears of a failed connect and of no session.
TEST_F(UsbConnectionTest, ConnectTheModuleRefusesForItsRadioBringsNoSessionUp)
{
    Register();
    plug_->hcp->UpdateConfig([](sim::HcpDeviceConfig& config) { config.radio.operatingMode = 1; });
    ContextRequest request;
    request.connectionId = 1;
    request.access = "kelo.net";
    std::vector<uint8_t> connect =
        Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request));
    EXPECT_NE(StatusOf(connect), (ULONG)WWAN_STATUS_SUCCESS) << "a connect the module refused was reported done";
    EXPECT_NE(RecordAt<NDIS_WWAN_CONTEXT_STATE>(connect).ContextState.ActivationState, WwanActivationStateActivated);
    kernel::AdvanceMsAndSettle(2000);
    EXPECT_NE(LinkState(), (int)MediaConnectStateConnected) << "the link came up without a session";
    bool connected = true;
    plug_->hcp->UpdateConfig([&](sim::HcpDeviceConfig& config) { connected = config.data.connected; });
    EXPECT_FALSE(connected);
}

} // namespace
} // namespace kelo::test
