// Serial line events merged into the port's event word, the modem status register built from them, and the
// request-chain unlinking: tables of cases on a bare port record.
#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

struct EventCase {
    const char* label;
    USHORT before;
    USHORT bits;
    USHORT mask;
    USHORT state;      // UartState afterwards
    UCHAR modem;       // ModemStatus afterwards (0xEE: unchanged)
    USHORT events;     // result of the query form
};

class SerialEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(SerialEvents, MergeAsTheTableSays)
{
    const EventCase& c = GetParam();
    HVSER_PORT_EXTENSION port = {};
    KeInitializeSpinLock(&port.WaitLock);
    InitializeListHead(&port.WaitCompletionList);
    port.UartState = c.before;
    port.ModemStatus = 0xEE;
    EXPECT_EQ(c.events, HVSER_ProcessSerialEvents(&port, c.bits, c.mask, 1));
    EXPECT_EQ(c.state, port.UartState);
    EXPECT_EQ(c.modem, port.ModemStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialEvents,
    ::testing::Values(
        // DSR on with CTS off before: CTS follows DSR; DCTS, DDSR, CTS and DSR in the modem status.
        EventCase{"DsrOn", 0x0000, 0x0010, 0x0010, 0x0018, 0x33, 0x0018},
        EventCase{"DsrOff", 0x0018, 0x0000, 0x0010, 0x0000, 0x03, 0x0018},
        EventCase{"RingOn", 0x0000, 0x0100, 0x0100, 0x0100, 0x44, 0x0100},
        EventCase{"RlsdOn", 0x0000, 0x0020, 0x0020, 0x0020, 0x88, 0x0020},
        EventCase{"RxCharOnly", 0x0000, 0x0001, 0x0001, 0x0001, 0xEE, 0x0001},
        EventCase{"NoChange", 0x0018, 0x0010, 0x0010, 0x0018, 0xEE, 0x0000},
        EventCase{"BitsOutsideMaskIgnored", 0x0000, 0x0010, 0x0001, 0x0000, 0xEE, 0x0000}),
    [](const ::testing::TestParamInfo<EventCase>& p) { return std::string(p.param.label); });

TEST(RequestChain, UnlinkFindsAndRemovesOnlyChainedRequests)
{
    HVUSB_IO_REQUEST a = {}, b = {}, c = {}, stranger = {};
    a.Chain = &b;
    b.Chain = &c;
    PHVUSB_IO_REQUEST head = &a;
    EXPECT_TRUE(HVUSB_UnlinkRequest(&b, &head));
    EXPECT_EQ(&a, head);
    EXPECT_EQ(&c, a.Chain);
    EXPECT_TRUE(HVUSB_UnlinkRequest(&a, &head));
    EXPECT_EQ(&c, head);
    EXPECT_FALSE(HVUSB_UnlinkRequest(&stranger, &head));
    EXPECT_TRUE(HVUSB_UnlinkRequest(&c, &head));
    EXPECT_EQ(nullptr, head);
}

} // namespace
} // namespace kelo::serial_test
