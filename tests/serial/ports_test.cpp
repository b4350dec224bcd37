// Named port devices: names, COM link, SERIALCOMM value and interface; a second port; port-name refusal;
// the COM-number list; the device type from the PDO's class.
#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

using PortsTest = SerialTest;

// Scans the interfaces listed under the GUID and matches on the PDO, so an interface that belongs
// to another device does not count.
static bool HasInterface(const GUID& guid, PDEVICE_OBJECT pdo)
{
    for (const k::InterfaceInfo& info : k::Interfaces(guid)) {
        if (info.pdo == pdo) {
            return true;
        }
    }
    return false;
}

// A missing link or value reads as an empty string through value_or, so it shows up as a plain
// mismatch instead of an access to an empty optional.
TEST_F(PortsTest, Com5GetsItsDeviceLinkSerialCommValueAndInterface)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");

    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_EQ(u"\\Device\\HVUSB_COM5_1", k::LinkTarget(u"\\??\\COM5").value_or(u""));
    // The value is named after the device and its data is the COM name, so the lookup runs from
    // device to port.
    EXPECT_EQ(u"COM5", k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").value_or(u""));
    EXPECT_TRUE(HasInterface(GUID_DEVINTERFACE_COMPORT, pdo));
    EXPECT_EQ(u"COM5", k::RegGetString(k::DriverKeyPath(pdo), u"AssignedPortForHVDevice").value_or(u""));
}

TEST_F(PortsTest, BothDeviceObjectsAreSecureOpen)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PDEVICE_OBJECT port = PortDevice(u"\\Device\\HVUSB_COM5_1");
    // Stops the test here, because the next line reaches the port extension through this pointer.
    ASSERT_NE(nullptr, port);
    PDEVICE_OBJECT proxy = HVUSB_Port(port)->CurrentProxy;
    ASSERT_NE(nullptr, proxy);
    // With this flag the I/O manager applies the device's security descriptor to opens with a
    // trailing path too, not only to opens of the bare device name. It is set per device object,
    // so both are checked.
    EXPECT_TRUE(port->Characteristics & FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(proxy->Characteristics & FILE_DEVICE_SECURE_OPEN);
    // The proxy is the top of the PDO's stack; the named port device is a separate object.
    EXPECT_EQ(proxy, IoGetAttachedDevice(pdo));
}

TEST_F(PortsTest, SecondPortTakesTheNextInstanceNumber)
{
    Plug(u"COM5");
    Plug(u"COM6");
    // The number counts on across port names: COM6 gets 2 although it is the first COM6.
    EXPECT_TRUE(k::DeviceExists(u"\\Device\\HVUSB_COM6_2"));
    EXPECT_EQ(u"\\Device\\HVUSB_COM6_2", k::LinkTarget(u"\\??\\COM6").value_or(u""));
    EXPECT_EQ(u"COM6", k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM6_2").value_or(u""));
}

TEST_F(PortsTest, NamesGoAwayWithThePort)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    Unplug(pdo);
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_1"));
    EXPECT_FALSE(k::LinkTarget(u"\\??\\COM5").has_value());
    EXPECT_FALSE(k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
    EXPECT_TRUE(k::Interfaces(GUID_DEVINTERFACE_COMPORT).empty());
}

// A COM link that belongs to another device is left alone, and no SERIALCOMM value claims the name.
TEST_F(PortsTest, ForeignComLinkIsNotTakenOver)
{
    // The link must exist before the plug, so that the port finds its COM name already taken.
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\COM5");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\OtherSerial0");
    ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link, &target));
    Plug(u"COM5");
    EXPECT_EQ(u"\\Device\\OtherSerial0", k::LinkTarget(u"\\??\\COM5").value_or(u""));
    EXPECT_FALSE(k::RegGetString(k::kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
    // Removal happens inside the test so that the link can be checked afterwards; the list is then
    // emptied so that it holds no removed device.
    for (PDEVICE_OBJECT pdo : pdos_) {
        k::RemoveDevice(pdo);
    }
    pdos_.clear();
    EXPECT_EQ(u"\\Device\\OtherSerial0", k::LinkTarget(u"\\??\\COM5").value_or(u""));
    IoDeleteSymbolicLink(&link);
}

TEST_F(PortsTest, SameNameWhileTheFirstIsPresentFailsAddDevice)
{
    Plug(u"COM5");
    // Starts as success, so a plug that reported nothing would fail the check below.
    NTSTATUS status = STATUS_SUCCESS;
    Plug(u"COM5", {}, &status);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    // A second port would have been number 2, so this name shows whether the failed add left a
    // device behind.
    EXPECT_FALSE(k::DeviceExists(u"\\Device\\HVUSB_COM5_2"));
}

TEST_F(PortsTest, MissingPortNameFailsAddDevice)
{
    PortOptions options;
    // Unlike the "Empty" case below, which passes an empty name with default options, this one
    // switches the name off; any error status will do.
    options.hasPortName = false;
    NTSTATUS status = STATUS_SUCCESS;
    Plug(u"", options, &status);
    EXPECT_TRUE(NT_ERROR(status));
}

struct BadName {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* label;
    std::u16string name;
};

class BadPortName : public SerialTest, public ::testing::WithParamInterface<BadName> {};

// A refused name reaches no device name, link, value or file path.
TEST_P(BadPortName, IsRefusedBeforeAnyNameIsBuilt)
{
    NTSTATUS status = STATUS_SUCCESS;
    Plug(GetParam().name, {}, &status);
    // The exact status tells a refused name from a duplicate one, which fails with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, status);
    // The whole link table is checked, since a badly built name could turn up under any link.
    EXPECT_TRUE(k::Links().empty());
    EXPECT_TRUE(k::RegValueNames(k::kSerialCommKey).empty());
    EXPECT_EQ(0u, gPortDeviceCount);
}

// Sixteen characters is one more than the longest accepted name below. In "HighByteAlias" the
// first character is U+0143, whose low byte 0x43 is 'C': cut to bytes before the check, the name
// would pass as COM5.
INSTANTIATE_TEST_SUITE_P(
    Names, BadPortName,
    ::testing::Values(BadName{"Empty", u""}, BadName{"Backslash", u"COM5\\..\\X"}, BadName{"DotDot", u".."},
                      BadName{"Colon", u"C:"}, BadName{"Slash", u"COM/5"}, BadName{"Space", u"COM 5"},
                      BadName{"SixteenChars", u"ABCDEFGHIJKLMNOP"}, BadName{"NonAscii", u"C\u00D6M5"},
                      BadName{"HighByteAlias", u"\u0143OM5"}, BadName{"Dot", u"COM5.log"}),
    [](const ::testing::TestParamInfo<BadName>& p) { return std::string(p.param.label); });

struct GoodName {
    const char* label;
    std::u16string name;
    std::u16string device;
};

class GoodPortName : public SerialTest, public ::testing::WithParamInterface<GoodName> {};

TEST_P(GoodPortName, IsAccepted)
{
    Plug(GetParam().name);
    EXPECT_TRUE(k::DeviceExists(GetParam().device));
}

// One and fifteen characters are the two ends of the accepted length; dash and underscore are
// accepted besides letters and digits.
INSTANTIATE_TEST_SUITE_P(Names, GoodPortName,
                         ::testing::Values(GoodName{"OneChar", u"A", u"\\Device\\HVUSB_A_1"},
                                           GoodName{"FifteenChars", u"ABCDEFGHIJKLMNO", u"\\Device\\HVUSB_ABCDEFGHIJKLMNO_1"},
                                           GoodName{"DashUnderscore", u"gps_port-2", u"\\Device\\HVUSB_gps_port-2_1"}),
                         [](const ::testing::TestParamInfo<GoodName>& p) { return std::string(p.param.label); });

// Whole entries are compared: COM1 is added even though "1" appears inside "12".
TEST_F(PortsTest, ComNumberListComparesWholeEntries)
{
    // COM12 goes first so that the list already contains a "1" when COM1 arrives. Only the first
    // entry keeps its "COM" prefix; later ones add a comma and the rest of the name.
    Plug(u"COM12");
    EXPECT_STREQ("COM12", gDriverConfig.ComPortList);
    Plug(u"COM3");
    EXPECT_STREQ("COM12,3", gDriverConfig.ComPortList);
    Plug(u"COM1");
    EXPECT_STREQ("COM12,3,1", gDriverConfig.ComPortList);
    // The reverse of the COM1 case: the listed "3" is only the start of "3X", so the new entry is
    // still added.
    Plug(u"COM3X", {});
    EXPECT_STREQ("COM12,3,1,3X", gDriverConfig.ComPortList);
}

struct ClassCase {
    const char* label;
    std::u16string className;
    ULONG deviceType;
    // Null means that the class gets neither the COM port nor the modem interface.
    const GUID* interfaceGuid;
};

class DeviceClass : public SerialTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(DeviceClass, GivesTheProxyTypeAndInterface)
{
    PortOptions options;
    options.className = GetParam().className;
    PDEVICE_OBJECT pdo = Plug(u"COM5", options);
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(GetParam().deviceType, port->DeviceType);
    // The type kept in the port extension and the one on the proxy device object must agree.
    EXPECT_EQ(GetParam().deviceType, HVUSB_CurrentProxy(port)->DeviceType);
    if (GetParam().interfaceGuid != nullptr) {
        EXPECT_TRUE(HasInterface(*GetParam().interfaceGuid, pdo));
    } else {
        EXPECT_FALSE(HasInterface(GUID_DEVINTERFACE_COMPORT, pdo));
        EXPECT_FALSE(HasInterface(GUID_DEVINTERFACE_MODEM, pdo));
    }
}

// "PortsX" would slip through a prefix comparison and "ports" through one that ignores case; both
// must end as FILE_DEVICE_UNKNOWN, like an unrelated class.
INSTANTIATE_TEST_SUITE_P(
    Classes, DeviceClass,
    ::testing::Values(ClassCase{"Ports", u"Ports", FILE_DEVICE_SERIAL_PORT, &GUID_DEVINTERFACE_COMPORT},
                      ClassCase{"Modem", u"Modem", FILE_DEVICE_MODEM, &GUID_DEVINTERFACE_MODEM},
                      ClassCase{"PortsLonger", u"PortsX", FILE_DEVICE_UNKNOWN, nullptr},
                      ClassCase{"LowerCase", u"ports", FILE_DEVICE_UNKNOWN, nullptr},
                      ClassCase{"Other", u"USB", FILE_DEVICE_UNKNOWN, nullptr}),
    [](const ::testing::TestParamInfo<ClassCase>& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
