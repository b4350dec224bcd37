// Device plug-ins: loading with all exports, the devices a plug-in contributes, the folder scan with its
// order and its refusal of folders and files others could change, and the hardware ids the core accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "device_plugins.h"
#include "plugin_folder.h"

namespace geobridge::test {
namespace {

// Takes the map's own element type, which lets the cases below write their ids as plain braces.
std::map<int32_t, std::string> Ids(std::initializer_list<std::pair<const int32_t, std::string>> ids)
{
    return std::map<int32_t, std::string>(ids);
}

// The shape function alters a default device before it is installed. A plain function pointer is
// enough because the lambdas below capture nothing.
struct DeviceCase {
    const char* name;
    void (*shape)(KeloTestPluginDevice&);
    bool added;
    std::map<int32_t, std::string> hardwareIds; // when added
    std::wstring imageStore;                    // when added
};

// "c:\store" takes 8 units and backslashes fill the rest, so the text is exactly kImageStoreUnits
// long. With no unit left for a terminator, the length must come from the buffer size.
std::wstring FilledStore()
{
    return L"c:\\store" + std::wstring(kImageStoreUnits - 8, L'\\');
}

class PluginDevices : public ::testing::TestWithParam<DeviceCase> {};

// One device is shaped, installed and added, so the return value and the registry size have to
// agree.
TEST_P(PluginDevices, AddsTheDeviceWithItsIdsAndStoreOrLeavesItOut)
{
    cPluginFolder folder;
    KeloTestPluginDevice device = PluginDevice(0x1a2b, 0x3c4d);
    GetParam().shape(device);
    const std::wstring path = folder.Install("modem.dll", {device});
    cDeviceRegistry registry;
    EXPECT_EQ(AddPluginDevices(registry, path), GetParam().added);
    ASSERT_EQ(registry.size(), GetParam().added ? 1u : 0u);
    if (GetParam().added) {
        // The plug-in must be told the true capacity of the buffer, counted in wide characters.
        EXPECT_EQ(folder.LastImageStoreUnits("modem.dll"), kImageStoreUnits);
        const sDeviceEntry& entry = registry.begin()->second;
        EXPECT_EQ(registry.begin()->first, std::make_pair(uint16_t{0x1a2b}, uint16_t{0x3c4d}));
        EXPECT_EQ(entry.hardwareIds, GetParam().hardwareIds);
        EXPECT_EQ(entry.imageStore, GetParam().imageStore);
        EXPECT_EQ(entry.deviceIndex, 0);
        ASSERT_NE(entry.plugin, nullptr);
        EXPECT_EQ(entry.plugin->owned, 1);
    }
    // Clearing comes before the count because the registry's entries keep their plug-in loaded.
    ClearDeviceRegistry(registry);
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u); // the test's own load only
}

// The index in interfaces becomes the key and its value the two-digit mi_ number: interfaces[5] =
// 7 gives key 5 with mi_07. Key 6 carries an id of its own without an interface number and is
// there even if no interface is set. One failing call leaves the whole device out, and so does a
// store that is empty, missing or not a folder. An accepted store is lower-cased and ends in a
// backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginDevices,
    ::testing::Values(
        DeviceCase{"Interface2OfKind0", [](KeloTestPluginDevice& d) { d.interfaces[0] = 2; }, true,
                   Ids({{0, "vid_1a2b&pid_3c4d&mi_02"}, {6, "vid_0bbb&pid_0ccc"}}), L"c:\\store\\"},
        DeviceCase{"Interface7OfKind5", [](KeloTestPluginDevice& d) { d.interfaces[5] = 7; }, true,
                   Ids({{5, "vid_1a2b&pid_3c4d&mi_07"}, {6, "vid_0bbb&pid_0ccc"}}), L"c:\\store\\"},
        DeviceCase{"StoreLowerCasedWithBackslash", [](KeloTestPluginDevice& d) { std::wcscpy(d.imageStore, L"C:\\STORE"); },
                   true, Ids({{6, "vid_0bbb&pid_0ccc"}}), L"c:\\store\\"},
        DeviceCase{"StoreFillingEveryUnit", [](KeloTestPluginDevice& d) {
                       // The short path is what the plug-in starts from; the flag makes it fill
                       // the remaining units, which gives the text of FilledStore().
                       std::wcscpy(d.imageStore, L"C:\\store\\");
                       d.fillImageStore = true;
                   },
                   true, Ids({{6, "vid_0bbb&pid_0ccc"}}), FilledStore()},
        DeviceCase{"MainIdFails", [](KeloTestPluginDevice& d) { d.mainIdStatus = 5; }, false, {}, L""},
        DeviceCase{"BootIdFails", [](KeloTestPluginDevice& d) { d.bootIdStatus = 5; }, false, {}, L""},
        DeviceCase{"StoreFails", [](KeloTestPluginDevice& d) { d.imageStoreStatus = 5; }, false, {}, L""},
        DeviceCase{"StoreEmpty", [](KeloTestPluginDevice& d) { d.imageStore[0] = 0; }, false, {}, L""},
        DeviceCase{"StoreIsAFile", [](KeloTestPluginDevice& d) { std::wcscpy(d.imageStore, L"C:\\store.txt"); }, false, {},
                   L""},
        DeviceCase{"StoreMissing", [](KeloTestPluginDevice& d) { std::wcscpy(d.imageStore, L"C:\\nowhere"); }, false, {},
                   L""}),
    [](const auto& param) { return std::string(param.param.name); });

// The last argument of Install() leaves one export out. A failed Load() must release the library
// and reset the module and function pointers to null, so that no half-filled plug-in can be
// called.
TEST(PluginLoad, ALibraryLackingOneExportIsNotUsed)
{
    cPluginFolder folder;
    const std::wstring path = folder.Install("ten.dll", {PluginDevice(0x1a2b, 0x3c4d)}, true);
    sDevicePlugin plugin;
    EXPECT_FALSE(plugin.Load(path.c_str()));
    EXPECT_EQ(plugin.module, nullptr);
    EXPECT_EQ(plugin.GetDeviceCount, nullptr);
    EXPECT_FALSE(plugin.Load(L""));
    cDeviceRegistry registry;
    EXPECT_FALSE(AddPluginDevices(registry, path));
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u);
}

// The 3 is the status that the plug-in returns for its device count. With the count unknown no
// device is asked for, and the library is released.
TEST(PluginLoad, AFailingDeviceCountContributesNothing)
{
    cPluginFolder folder;
    const std::wstring path = folder.Install("modem.dll", {PluginDevice(0x1a2b, 0x3c4d)}, false, 3);
    cDeviceRegistry registry;
    EXPECT_FALSE(AddPluginDevices(registry, path));
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u);
}

TEST(PluginScan, TheFirstFileOfTheFolderKeepsSharedIdsAndTheOtherIsUnloaded)
{
    cPluginFolder folder;
    KeloTestPluginDevice first = PluginDevice(0x1a2b, 0x3c4d);
    first.interfaces[0] = 2;
    KeloTestPluginDevice second = PluginDevice(0x1a2b, 0x3c4d);
    second.interfaces[0] = 4;
    KeloTestPluginDevice other = PluginDevice(0x0001, 0x0002);
    other.interfaces[5] = 1;
    // Installed before A.dll on purpose: the result must follow the order of the file names, not
    // that of installation.
    folder.Install("b.dll", {second});
    folder.Install("A.dll", {first, other});
    folder.Install("c.txt", {PluginDevice(0x0005, 0x0006)});
    cDeviceRegistry registry;
    // The two are the devices of A.dll. The only device of b.dll has ids already taken, so it is
    // dropped with its interface 4, and c.txt is no library to the scan.
    EXPECT_EQ(ScanPluginFolder(registry), 2u);
    EXPECT_EQ(registry.at({0x1a2b, 0x3c4d}).hardwareIds.at(0), "vid_1a2b&pid_3c4d&mi_02");
    // Both devices of one library share one plugin object; the deviceIndex tells them apart when
    // the plug-in is called.
    EXPECT_EQ(registry.at({0x1a2b, 0x3c4d}).plugin, registry.at({0x0001, 0x0002}).plugin);
    EXPECT_EQ(registry.at({0x0001, 0x0002}).deviceIndex, 1);
    // Only ids under the requested keys are collected, so the ids under key 6 do not appear.
    EXPECT_EQ(CollectHardwareIds(registry, {0, 5}),
              (std::set<std::string>{"vid_0001&pid_0002&mi_01", "vid_1a2b&pid_3c4d&mi_02"}));
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 3u); // the test's three; the registry holds A.dll once more
    ClearDeviceRegistry(registry);
    EXPECT_TRUE(registry.empty());
}

// The change is applied after a good installation, so it is the only reason for the refusal.
struct RefusalCase {
    const char* name;
    void (*change)(cPluginFolder&);
};

class PluginScanRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The scan must not load the library at all; the count of 1 is the test's own load from Install().
TEST_P(PluginScanRefusal, LoadsNothingFromAFolderOrFileOthersCouldChange)
{
    cPluginFolder folder;
    KeloTestPluginDevice device = PluginDevice(0x1a2b, 0x3c4d);
    device.interfaces[0] = 2;
    folder.Install("modem.dll", {device});
    GetParam().change(folder);
    cDeviceRegistry registry;
    EXPECT_EQ(ScanPluginFolder(registry), 0u);
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u);
}

// The program folder must be known and absolute. Write permission for the group on the folder
// (0775) or for others on the library (0646) is enough to refuse, as is a foreign owner. Changing
// the owner needs privileges, so that last case presupposes a run as root.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginScanRefusal,
    ::testing::Values(
        RefusalCase{"NoProgramFolder", [](cPluginFolder&) { kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L""); }},
        RefusalCase{"RelativeProgramFolder",
                    [](cPluginFolder&) { kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"Program Files (x86)"); }},
        RefusalCase{"FolderWritableByGroup",
                    [](cPluginFolder& f) { ::chmod(f.PluginFolderHost().c_str(), 0775); }},
        RefusalCase{"LibraryWritableByOthers",
                    [](cPluginFolder& f) { ::chmod((f.PluginFolderHost() + "/modem.dll").c_str(), 0646); }},
        RefusalCase{"LibraryOfAnotherOwner",
                    [](cPluginFolder& f) { ::chown((f.PluginFolderHost() + "/modem.dll").c_str(), 1000, 1000); }}),
    [](const auto& param) { return std::string(param.param.name); });

// The same registry is scanned twice, and the file's permissions are loosened in between.
TEST(PluginScan, AScanStartsFromAnEmptyRegistry)
{
    cPluginFolder folder;
    folder.Install("modem.dll", {PluginDevice(0x1a2b, 0x3c4d)});
    cDeviceRegistry registry;
    EXPECT_EQ(ScanPluginFolder(registry), 1u);
    ::chmod((folder.PluginFolderHost() + "/modem.dll").c_str(), 0666);
    // The entry of the first scan must be gone although this scan finds nothing to replace it
    // with; its hold on the library goes too, leaving the test's own load.
    EXPECT_EQ(ScanPluginFolder(registry), 0u);
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u);
}

} // namespace
} // namespace geobridge::test
