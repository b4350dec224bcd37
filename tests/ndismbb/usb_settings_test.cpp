// The transport's settings as the adapter's configuration gives them (defaults and clamps), and the names of
// its traffic-log files.
#include "usb_fixture.h"

#include <optional>

namespace kelo::test {
namespace {

using UsbSettings = UsbTransportTest;

TEST_F(UsbSettings, ValuesTakeTheirDefaultsWhenAbsentAndTheNearerBoundWhenOutOfRange)
{
    // An empty value leaves the registry entry unwritten, which is how a case asks for the
    // default. The member pointer lets one loop check different ULONG fields of the configuration.
    struct Case {
        const char16_t* name;
        std::optional<ULONG> value;
        ULONG HVUSB_DRIVER_CONFIG::*field;
        ULONG stored;
    };
    // Below the range the lower bound is stored and above it the upper one: 3 retries become 6,
    // 5000 become 1000, and none given become 500. A transfer size inside the range may still
    // change: 5000 is stored as 4608, which is 9 x 512, the multiple of 512 just below it.
    const Case cases[] = {
        {u"HVDriverRetriesOnError", 3, &HVUSB_DRIVER_CONFIG::RetriesOnError, 6},
        {u"HVDriverRetriesOnError", 5000, &HVUSB_DRIVER_CONFIG::RetriesOnError, 1000},
        {u"HVDriverRetriesOnError", std::nullopt, &HVUSB_DRIVER_CONFIG::RetriesOnError, 500},
        {u"HVDriverMaxPipeXferSize", 1000, &HVUSB_DRIVER_CONFIG::MaxPipeTransferSize, 4096},
        {u"HVDriverMaxPipeXferSize", 65536, &HVUSB_DRIVER_CONFIG::MaxPipeTransferSize, 32768},
        {u"HVDriverMaxPipeXferSize", std::nullopt, &HVUSB_DRIVER_CONFIG::MaxPipeTransferSize, 4096},
        {u"HVDriverMaxPipeXferSize", 5000, &HVUSB_DRIVER_CONFIG::MaxPipeTransferSize, 4608},
        {u"HVDriverL2Buffers", 1, &HVUSB_DRIVER_CONFIG::L2Buffers, 2},
        {u"HVDriverL2Buffers", 64, &HVUSB_DRIVER_CONFIG::L2Buffers, 32},
        {u"HVDriverL2Buffers", std::nullopt, &HVUSB_DRIVER_CONFIG::L2Buffers, 8},
        {u"HVDriverDebugMask", 0x1234, &HVUSB_DRIVER_CONFIG::DebugMask, 0x1234},
    };
    int n = 0;
    for (const Case& c : cases) {
        sim::NetworkLayout layout;
        layout.interfaceNumber = (uint8_t)(n % 8);
        Plugged& p = Plug(layout);
        if (c.value) {
            // The value has to be in the device's driver key before BringUp, because the
            // configuration is checked as the adapter holds it once it is up.
            kernel::RegSetDword(kernel::DriverKeyPath(p.pdo), c.name, *c.value);
        }
        ndis::AdapterId id = 0;
        PMP_ADAPTER adapter = BringUp(p, &id);
        ASSERT_NE(adapter, nullptr);
        // An absent value is printed as 0 in the failure message, so there a 0 can stand for a
        // case without a value.
        EXPECT_EQ(Ext(adapter)->Config.*c.field, c.stored) << kernel::ToUtf8(c.name) << " " << c.value.value_or(0);
        ndis::HaltAdapter(id);
        n++;
    }
}

TEST_F(UsbSettings, ConfigurationBitsSetTheirFlagsAndLeaveTheMultiBufferPathsOn)
{
    struct Case {
        ULONG config;
        bool noTimeout;
        bool logging;
        bool flag2;
    };
    // Each bit is set alone, so a bit that also switched another flag would fail its row; the row
    // with 0 shows that all three flags are off without their bits.
    const Case cases[] = {{0, false, false, false}, {0x1000, true, false, false}, {0x80000000u, false, true, false},
                          {0x2, false, false, true}};
    int n = 0;
    for (const Case& c : cases) {
        sim::NetworkLayout layout;
        layout.interfaceNumber = (uint8_t)n++;
        Plugged& p = Plug(layout);
        kernel::RegSetDword(kernel::DriverKeyPath(p.pdo), u"HVDriverConfig", c.config);
        ndis::AdapterId id = 0;
        PMP_ADAPTER adapter = BringUp(p, &id);
        ASSERT_NE(adapter, nullptr);
        const HVUSB_DRIVER_CONFIG& config = Ext(adapter)->Config;
        // The double negation reduces the stored flag to true or false, so the comparison does not
        // depend on which nonzero value the field holds.
        EXPECT_EQ(!!config.NoTimeout, c.noTimeout) << c.config;
        EXPECT_EQ(!!config.TrafficLogging, c.logging) << c.config;
        EXPECT_EQ(!!config.Flag2, c.flag2) << c.config;
        // These two are not in the table because they must hold for every row, including the one
        // where no bit is set.
        EXPECT_TRUE(config.MultiRead);
        EXPECT_TRUE(config.MultiWrite);
        ndis::HaltAdapter(id);
    }
}

// The digits are month, day, hour, minute and second with two places each, then milliseconds with
// three: 03 14 15 09 26 053. The year is not part of the name.
TEST(UsbLogNames, TheNameIsTheSameWithOrWithoutATrailingBackslashAndTooLongMakesNone)
{
    TIME_FIELDS time = {};
    time.Month = 3;
    time.Day = 14;
    time.Hour = 15;
    time.Minute = 9;
    time.Second = 26;
    time.Milliseconds = 53;
    struct Case {
        std::u16string directory;
        bool tx;
        NTSTATUS status;
        std::u16string name;
    };
    const Case cases[] = {
        {u"C:\\logs", true, STATUS_SUCCESS, u"C:\\logs\\NetTx0314150926053.log"},
        {u"C:\\logs\\", true, STATUS_SUCCESS, u"C:\\logs\\NetTx0314150926053.log"},
        {u"C:\\logs", false, STATUS_SUCCESS, u"C:\\logs\\NetRx0314150926053.log"},
        {std::u16string(600, u'd'), true, STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const Case& c : cases) {
        UNICODE_STRING directory;
        directory.Buffer = (PWCH)c.directory.data();
        // The length counts bytes, not characters, and no terminator: the 600 characters of the
        // last case give 1200, more than the 1024 bytes of the name buffer.
        directory.Length = (USHORT)(c.directory.size() * sizeof(char16_t));
        directory.MaximumLength = directory.Length;
        WCHAR name[512];
        const NTSTATUS status = HVUSB_BuildLogFileName(&directory, c.tx, &time, name, sizeof(name));
        EXPECT_EQ(status, c.status);
        // The buffer starts uninitialised, so it is read as a string only where the case expects
        // success.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(std::u16string(name), c.name);
        }
    }
}

} // namespace
} // namespace kelo::test
