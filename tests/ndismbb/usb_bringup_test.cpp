// The miniport over the real USB transport against the simulated module: bring-up, the control channel on
// the wire and the halt sequence.
#include "usb_fixture.h"

namespace kelo::test {
namespace {

using UsbBringUp = UsbTransportTest;

TEST_F(UsbBringUp, AdapterComesUpOverTheModulesNetworkFunction)
{
    Plugged& p = Plug();
    PMP_ADAPTER adapter = BringUp(p);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(adapter->TransportDevice, nullptr);
    EXPECT_GT(p.function->EncapsulatedCommands(), 0u);
    EXPECT_EQ(p.function->ControlLineState(), 1);
    EXPECT_TRUE(Ext(adapter)->IdentityValid);
}

} // namespace
} // namespace kelo::test
