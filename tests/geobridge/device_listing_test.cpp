// Device listing: the present network-adapter interfaces of supported devices, in the system's order, with
// their lower-cased paths and the key the control device gives.
#include <gtest/gtest.h>

#include "hcp_core.h"
#include "plugin_folder.h"
#include "scripted_node.h"

namespace geobridge::test {
namespace {

// A device path consists of bus, hardware id, instance and interface class, separated by #, then a
// backslash and the reference string. This constant and the next must stay above kAdapter, which
// is built from them when the program starts.
const std::wstring kClassPart = L"#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\";
const std::wstring kReference = L"{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}";
// Written in upper case so that the lower-casing of listed paths shows in the comparisons.
const std::wstring kAdapter = L"\\\\?\\USB#VID_1A2B&PID_3C4D&MI_02#6&2F0E1C&0&0002" + kClassPart + kReference;

// Gives the expected form of a path. The narrowing holds for ASCII only, which all paths here are.
std::string Lower(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text) {
        narrow += static_cast<char>(std::tolower(static_cast<int>(c)));
    }
    return narrow;
}

class DeviceListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The interface list belongs to the whole process, so it is emptied before and after each
        // test to keep one test's devices out of the next.
        kelo::win32::ClearDeviceInterfaces();
        KeloTestPluginDevice modem = PluginDevice(0x1a2b, 0x3c4d);
        // Makes mi_02 of this device a supported interface, the one that kAdapter names.
        modem.interfaces[0] = 2;
        folder_.Install("modem.dll", {modem});
        devices_.SetDeviceKey("KEY-1");
        // Comes last, so that the plug-in file and the key are in place before the core starts.
        ASSERT_TRUE(core_.Setup());
    }
    void TearDown() override
    {
        core_.Teardown();
        kelo::win32::ClearDeviceInterfaces();
        // Checks that every device information set opened while listing was closed again.
        EXPECT_EQ(kelo::win32::OpenDeviceInfoSetCount(), 0u);
    }
    static DWORD Add(const std::wstring& path, bool present = true, const GUID& cls = GUID_NDIS_LAN_CLASS)
    {
        return kelo::win32::AddDeviceInterface({cls, path, present, L""});
    }

    // Members are destroyed in reverse order, so the core goes before the devices and the folder
    // it works with.
    cPluginFolder folder_;
    cScriptedDevices devices_;
    cKeloHCPCore core_;
};

TEST_F(DeviceListing, ListsThePresentAdapterOfASupportedDeviceLowerCasedWithItsKey)
{
    Add(kAdapter);
    const std::vector<sListedDevice> listed = core_.ListDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, Lower(kAdapter));
    EXPECT_EQ(listed[0].key, "KEY-1");
}

struct SkipCase {
    const char* name;
    std::wstring path;
    bool present;
    GUID interfaceClass;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DeviceListing.
class DeviceListingSkips : public DeviceListing, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(DeviceListingSkips, PassesOverTheInterfaceAndListsTheOnesAfterIt)
{
    // The interface to be skipped goes in first: a listing that stopped at it, instead of moving
    // on, would come back empty.
    Add(GetParam().path, GetParam().present, GetParam().interfaceClass);
    Add(kAdapter);
    const std::vector<sListedDevice> listed = core_.ListDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, Lower(kAdapter));
}

// Each case departs from the supported adapter in one respect: interface number, product id,
// reference string, presence, interface class or path length. Where the path is kAdapter itself,
// the single result shows that only the good entry was taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListingSkips,
    ::testing::Values(
        SkipCase{"UnsupportedInterface", L"\\\\?\\usb#vid_1a2b&pid_3c4d&mi_03#6&2f0e1c&0&0003" + kClassPart + kReference,
                 true, GUID_NDIS_LAN_CLASS},
        SkipCase{"OtherDevice", L"\\\\?\\usb#vid_1a2b&pid_9999&mi_02#6&2f0e1c&0&0002" + kClassPart + kReference, true,
                 GUID_NDIS_LAN_CLASS},
        SkipCase{"NoReferenceString", L"\\\\?\\usb#vid_1a2b&pid_3c4d&mi_02#6&2f0e1c&0&0002" + kClassPart, true,
                 GUID_NDIS_LAN_CLASS},
        SkipCase{"ReferenceNotAGuid", L"\\\\?\\usb#vid_1a2b&pid_3c4d&mi_02#6&2f0e1c&0&0002" + kClassPart + L"..\\x", true,
                 GUID_NDIS_LAN_CLASS},
        SkipCase{"NotPresent", kAdapter, false, GUID_NDIS_LAN_CLASS},
        SkipCase{"PortInterface", kAdapter, true, GUID_DEVINTERFACE_COMPORT},
        SkipCase{"PathLongerThanTheDetailBuffer", kAdapter + std::wstring(1100, L'x'), true, GUID_NDIS_LAN_CLASS}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DeviceListing, KeepsTheSystemsOrderAndSplitsRunsOfSeparatorsAsOne)
{
    // Doubles one # and the backslash before the reference string. Splitting treats each run as
    // one separator, yet the listed path keeps both characters.
    const std::wstring second = L"\\\\?\\usb##vid_1a2b&pid_3c4d&mi_02#7&1&0&0002" + kClassPart + L"\\" + kReference;
    Add(kAdapter);
    Add(second);
    const std::vector<sListedDevice> listed = core_.ListDevices();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, Lower(kAdapter));
    EXPECT_EQ(listed[1].path, Lower(second));
}

// Failing to read the key does not remove the device from the list; callers have to expect an
// empty key.
TEST_F(DeviceListing, AKeyThatCannotBeReadIsEmpty)
{
    devices_.RefuseControlOpen(2);
    Add(kAdapter);
    const std::vector<sListedDevice> listed = core_.ListDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].key, "");
}

// Works without the fixture and so clears the interfaces itself. Setup() succeeds with no plug-in
// at all; the adapter is present, but nothing declares it supported, so the list is empty and
// Connect() reports that there is no device.
TEST(DeviceListingWithoutPlugins, ListsNothingAndConnectFailsWithNoDevice)
{
    kelo::win32::ClearDeviceInterfaces();
    kelo::win32::AddDeviceInterface({GUID_NDIS_LAN_CLASS, kAdapter, true, L""});
    cKeloHCPCore core;
    ASSERT_TRUE(core.Setup());
    EXPECT_TRUE(core.ListDevices().empty());
    EXPECT_FALSE(core.Connect(nullptr, nullptr));
    EXPECT_EQ(core.GetLastError(), kCoreNoDevice);
    kelo::win32::ClearDeviceInterfaces();
}

} // namespace
} // namespace geobridge::test
