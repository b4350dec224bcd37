// Registry configuration and the registry readers: defaults, bounds, the HVDriverConfig switches, and values
// whose stored type or length does not fit the reader.
#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

struct DwordValue {
    std::u16string name;
    uint32_t value;
};

// The fields after `values` are the expected configuration. The rows fill them by position, so a
// new field in the middle shifts every number behind it.
struct ConfigCase {
    const char* label;
    std::vector<DwordValue> values;
    ULONG retries, maxPipe, l2, readUnit, writeUnit, ringSize;
    UCHAR multiRead, multiWrite;
};

class DriverKeySettings : public SerialTest, public ::testing::WithParamInterface<ConfigCase> {};

// The port is not started: the driver key has to be read and bounded by the time AddDevice
// returns, and the results are checked in the driver-wide gDriverConfig.
TEST_P(DriverKeySettings, AreClampedAndApplied)
{
    const ConfigCase& c = GetParam();
    PortOptions options;
    options.start = false;
    for (const DwordValue& v : c.values) {
        options.driverDwords.push_back({v.name, v.value});
    }
    Plug(u"COM5", options);
    EXPECT_EQ(c.retries, gDriverConfig.RetriesOnError);
    EXPECT_EQ(c.maxPipe, gDriverConfig.MaxPipeTransferSize);
    EXPECT_EQ(c.l2, gDriverConfig.L2BufferCount);
    EXPECT_EQ(c.readUnit, gDriverConfig.ReadUnit);
    EXPECT_EQ(c.writeUnit, gDriverConfig.WriteUnit);
    EXPECT_EQ(c.ringSize, gDriverConfig.RingSize);
    EXPECT_EQ(c.multiRead, gDriverConfig.MultiRead);
    EXPECT_EQ(c.multiWrite, gDriverConfig.MultiWrite);
}

// Retries are held to 6..1000 and L2 buffers to 2..16. Pipe size 2100 is cut to 2048, and 1000
// becomes 1024, then 2048 when the read unit is that large. A write unit keeps its low 16 bits,
// rounded down to a multiple of 64: 70000 becomes 4464, then 4416. Of several read unit bits the
// highest wins, as 0x4C shows. An HVDriverConfig of 0 turns both multi-buffer modes off, whereas a
// missing value leaves them on.
INSTANTIATE_TEST_SUITE_P(
    Values, DriverKeySettings,
    ::testing::Values(
        ConfigCase{"Defaults", {}, 500, 4096, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"RetriesLow", {{u"HVDriverRetriesOnError", 3}}, 6, 4096, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"RetriesHigh", {{u"HVDriverRetriesOnError", 5000}}, 1000, 4096, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"PipeHigh", {{u"HVDriverMaxPipeXferSize", 5000}}, 500, 4096, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"PipeLow", {{u"HVDriverMaxPipeXferSize", 1000}}, 500, 1024, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"PipeTruncated", {{u"HVDriverMaxPipeXferSize", 2100}}, 500, 2048, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"PipeRaisedToReadUnit", {{u"HVDriverMaxPipeXferSize", 1000}, {u"HVDriverConfig", 0xC040}}, 500,
                   2048, 6, 2048, 256, 81920, 1, 1},
        ConfigCase{"L2Low", {{u"HVDriverL2Buffers", 0}}, 500, 4096, 2, 64, 256, 81920, 1, 1},
        ConfigCase{"L2High", {{u"HVDriverL2Buffers", 40}}, 500, 4096, 16, 64, 256, 81920, 1, 1},
        ConfigCase{"WriteUnit64Ignored", {{u"HVDriverWriteUnit", 64}}, 500, 4096, 6, 64, 256, 81920, 1, 1},
        ConfigCase{"WriteUnit100", {{u"HVDriverWriteUnit", 100}}, 500, 4096, 6, 64, 64, 81920, 1, 1},
        ConfigCase{"WriteUnitLow16Bits", {{u"HVDriverWriteUnit", 70000}}, 500, 4096, 6, 64, 4416, 81920, 1, 1},
        ConfigCase{"ConfigZero", {{u"HVDriverConfig", 0}}, 500, 4096, 6, 64, 256, 81920, 0, 0},
        ConfigCase{"ReadUnitHighestBit", {{u"HVDriverConfig", 0x4C}}, 500, 4096, 6, 2048, 256, 81920, 0, 0},
        ConfigCase{"WriteUnitAndRing", {{u"HVDriverConfig", 0x4000 | 0x100 | 0xC00}}, 500, 4096, 6, 64, 2048,
                   262144, 1, 0}),
    [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.label); });

using RegistryTest = SerialTest;

// The 7 retries lie within the allowed range, so the 12 expected below comes from the port's own
// adjustment, 4 + 8, and not from the bounds on the stored value.
TEST_F(RegistryTest, MissingDriverKeyValuesKeepDefaultsAndPortCopiesThem)
{
    PortOptions options;
    options.driverDwords = {{u"HVDriverL2Buffers", 4}, {u"HVDriverRetriesOnError", 7}};
    Plug(u"COM5", options);
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(4u, port->L2BufferCount);
    // Raised to the L2 count + 8 in the multi-buffer modes.
    EXPECT_EQ(12u, port->RetriesOnError);
    EXPECT_EQ(HVUSB_FUNCTION_UNSET, port->DeviceFunction);
}

TEST_F(RegistryTest, LongDriverVersionIsCutToSixteenCharacters)
{
    PortOptions options;
    options.driverStrings = {{u"DriverVersion", u"1.2.3.4-a-very-long-version-text"}};
    Plug(u"COM5", options);
    // The expected text is exactly sixteen characters, and the string comparison also proves that
    // a terminator follows them.
    EXPECT_STREQ("1.2.3.4-a-very-l", gDriverConfig.DriverVersion);
}

// Stored data longer than the reader's buffer is cut and terminated; it never overruns.
TEST_F(RegistryTest, OversizedStringIsCutAndTerminated)
{
    PortOptions options;
    options.driverStrings = {{u"HVDriverLoggingDirectory", std::u16string(3000, u'L')}};
    Plug(u"COM5", options);
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(1, port->LoggingDirectoryPresent);
    // Of the 3000 characters 1023 remain, 2046 bytes, and the terminator takes the last two bytes
    // of the 2048. Length leaves the terminator out, MaximumLength counts it.
    EXPECT_EQ(2046u, port->LoggingDirectory.Length);
    EXPECT_EQ(2048u, port->LoggingDirectory.MaximumLength);
    EXPECT_EQ(u'\0', port->LoggingDirectory.Buffer[1023]);
}

struct ShortValue {
    const char* label;
    ULONG type;
    std::vector<uint8_t> data;
};

class ShortDword : public SerialTest, public ::testing::WithParamInterface<ShortValue> {};

// A DWORD value of the wrong type or under four bytes counts as absent.
TEST_P(ShortDword, CountsAsAbsent)
{
    // The device is set up by hand because a name and number pair in `driverDwords` cannot carry a
    // wrong type or a short length. PortName is still needed, as AddDevice refuses an empty name.
    PDEVICE_OBJECT pdo = k::CreatePdo(k::PdoSpec{});
    k::RegSetString(k::DeviceKeyPath(pdo), u"PortName", u"COM5");
    k::RegSetValue(k::DriverKeyPath(pdo), u"HVDriverL2Buffers", GetParam().type, GetParam().data);
    ASSERT_EQ(STATUS_SUCCESS, k::AddDevice(driver_, pdo));
    pdos_.push_back(pdo);
    // 6 is the default and differs from what a misread would leave: the bytes {3, 0} would give 3,
    // an empty value taken as 0 would be raised to 2, and '9', which is 57, would be cut to 16.
    EXPECT_EQ(6u, gDriverConfig.L2BufferCount);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShortDword,
    ::testing::Values(ShortValue{"TwoBytes", REG_DWORD, {3, 0}}, ShortValue{"Empty", REG_DWORD, {}},
                      ShortValue{"StringType", REG_SZ, {'9', 0, 0, 0}}, ShortValue{"Binary", REG_BINARY, {3, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ShortValue>& p) { return std::string(p.param.label); });

TEST_F(RegistryTest, StringOfOneByteReadsEmpty)
{
    PDEVICE_OBJECT pdo = k::CreatePdo(k::PdoSpec{});
    // One byte is less than a single UTF-16 character, so no part of the name can be used.
    k::RegSetValue(k::DeviceKeyPath(pdo), u"PortName", REG_SZ, {'C'});
    // An empty port name is refused like any other bad one.
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, k::AddDevice(driver_, pdo));
    pdos_.push_back(pdo);
}

TEST_F(RegistryTest, SelectiveSuspendIdleTimeIsBounded)
{
    // Written before the plug because START reads the service key. The number below the top bit is
    // 1, which has to come out raised to 3, with SuspendWhileOpen set as well.
    k::RegSetDword(k::ServiceKeyPath(u"keloserial"), u"HVDriverSelectiveSuspendIdleTime", 0x80000001u);
    Plug(u"COM5");
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(3u, port->SelectiveSuspendIdleTime);
    EXPECT_EQ(1, port->SuspendWhileOpen);
}

} // namespace
} // namespace kelo::serial_test
