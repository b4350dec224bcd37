// The radio as the module has it, over the real transport: a connect the module's radio cannot carry brings no
// session up.
#include "usb_connection_fixture.h"
#include "wwan_records.h"

namespace kelo::test {
namespace {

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
