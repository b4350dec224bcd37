// The stand-in's SetupAPI, dynamic libraries and folder search, held to the platform's rules: sizes checked,
// buffers never overrun or left unterminated, sets snapshot the system, libraries only by absolute path.
#include <gtest/gtest.h>

#include <kelo_win32.h>

#include <vector>

#include "plugin_folder.h"

namespace {

// Holds device enumeration, library loading and folder search to exact results and last-error
// codes. The SetupApi tests register interfaces, take a set, enumerate it and destroy it, with the
// fixture clearing the registered interfaces around each test. The library and folder tests get
// their files from a cPluginFolder, whose Install also keeps the plug-in loaded and so adds to the
// load counts. kPort serves as a device path and also as an address inside the test program.
const std::wstring kPort = L"\\\\?\\usb#vid_1a2b&pid_3c4d&mi_03#6&1&0&0003#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

class SetupApi : public ::testing::Test {
protected:
    void SetUp() override { kelo::win32::ClearDeviceInterfaces(); }
    void TearDown() override
    {
        kelo::win32::ClearDeviceInterfaces();
        // Fails any test that leaves a set undestroyed.
        EXPECT_EQ(kelo::win32::OpenDeviceInfoSetCount(), 0u);
    }
};

TEST_F(SetupApi, DetailAndPropertyReportTheSizeNeededRatherThanTruncate)
{
    kelo::win32::AddDeviceInterface({GUID_DEVINTERFACE_COMPORT, kPort, true, L"Modem NMEA Port (COM7)"});
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // Zeroed, so cbSize is 0 and the first enumeration is refused; the caller has to state the
    // record size beforehand.
    SP_DEVICE_INTERFACE_DATA data{};
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &data));
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    // Running past the last interface is reported as ERROR_NO_MORE_ITEMS, which is how an
    // enumeration loop tells its end from a real failure.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    DWORD needed = 0;
    // A call without a buffer is the size query: it fails, yet fills in the size needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The size covers the leading DWORD and the path with its terminator, in bytes.
    EXPECT_EQ(needed, sizeof(DWORD) + (kPort.size() + 1) * sizeof(WCHAR));
    std::vector<uint8_t> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = needed; // the record's own size is asked for, not the buffer's
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(*detail);
    // One byte too few must be refused, not answered with a shortened path.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Filled by the detail call below and then used to name the device in the property queries.
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device));
    EXPECT_EQ(std::wstring(detail->DevicePath), kPort);

    const std::wstring name = L"Modem NMEA Port (COM7)";
    // The 0xEE filling makes a write by the failing call visible. The size is in bytes and
    // includes the terminator.
    std::vector<BYTE> text((name.size() + 1) * sizeof(WCHAR), 0xEE);
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_FriendlyName, &type, text.data(),
                                           static_cast<DWORD>(text.size() - 1), &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(text[0], 0xEE); // nothing written
    ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_FriendlyName, &type, text.data(),
                                          static_cast<DWORD>(text.size()), &size, 0));
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(text.data())), name);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The first call already closed the handle, so a second one must fail.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, ASetHoldsTheInterfacesOfItsClassAsTheyWereWhenItWasMade)
{
    const DWORD port = kelo::win32::AddDeviceInterface({GUID_DEVINTERFACE_COMPORT, kPort, true, L""});
    kelo::win32::AddDeviceInterface({GUID_NDIS_LAN_CLASS, L"\\\\?\\other", true, L""});
    // Taken while the port is present, so this set goes on reporting it as active after the next
    // line marks it absent.
    HDEVINFO all = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    kelo::win32::SetDeviceInterfacePresent(port, false);
    // With DIGCF_PRESENT the absent port is left out. Without it, as in the next set, the port is
    // listed with Flags 0.
    HDEVINFO present = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    HDEVINFO absentToo = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(all, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &data));
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    // The second registered interface has another class, so this set ends after one entry.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(all, nullptr, &GUID_DEVINTERFACE_COMPORT, 1, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(present, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &data));
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(absentToo, nullptr, &GUID_DEVINTERFACE_COMPORT, 0, &data));
    EXPECT_EQ(data.Flags, 0u);
    // DIGCF_DEVICEINTERFACE is required here; leaving it out gives no set, so there is nothing to
    // destroy.
    EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    for (HDEVINFO set : {all, present, absentToo}) {
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
}

TEST(Win32Libraries, LoadOnlyByAbsolutePathCountingEachLoad)
{
    geobridge::test::cPluginFolder folder;
    const std::wstring path = folder.Install("modem.dll", {});
    EXPECT_EQ(LoadLibraryW(L"modem.dll"), nullptr); // never looked for in the current folder or a library path
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(L"C:\\nowhere.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Loading the same path again gives the module already in memory and only raises its load
    // count.
    HMODULE again = LoadLibraryW(path.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kelo::win32::LoadedLibraryCount(), 1u); // the folder's own load and this one: one module
    EXPECT_NE(GetProcAddress(again, "GetDeviceCount"), nullptr);
    EXPECT_EQ(GetProcAddress(again, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Gives back this load only.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_NE(GetProcAddress(again, "GetDeviceCount"), nullptr); // still loaded by the folder
}

TEST(Win32Libraries, AnAddressNamesTheLoadedLibraryItBelongsTo)
{
    geobridge::test::cPluginFolder folder;
    const std::wstring path = folder.Install("modem.dll", {});
    HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    // The first flag makes the call read its second argument as an address instead of a name. The
    // second leaves the load count alone, so no FreeLibrary is owed for the handle found.
    constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE found = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(GetProcAddress(library, "GetDeviceCount")), &found));
    EXPECT_EQ(found, library);
    // The two loads are the one made by Install and the LoadLibraryW above.
    EXPECT_EQ(kelo::win32::LibraryLoadCount(library), 2u) << "the look-up counts no load";
    HMODULE program = nullptr;
    // kPort lies in the test program itself, so its address must lead to a module other than the
    // plug-in.
    ASSERT_TRUE(GetModuleHandleExW(kFromAddress, reinterpret_cast<LPCWSTR>(&kPort), &program));
    EXPECT_NE(program, library);
    EXPECT_EQ(kelo::win32::LibraryLoadCount(program), 0u) << "the program's own image is no loaded library";
    // Looking up the program's address without the unchanged-count flag is refused.
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&kPort), &program));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FreeLibrary(library));
}

TEST(Win32FolderSearch, MatchesWithoutRegardToCaseInNameOrder)
{
    geobridge::test::cPluginFolder folder;
    // Installed out of order and in mixed case: the search must return a.dll before b.DLL. The
    // pattern has to match to the end of the name, which rules out c.dll.txt.
    folder.Install("b.DLL", {});
    folder.Install("a.dll", {});
    folder.Install("c.dll.txt", {});
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileExW(L"C:\\Program Files (x86)\\Halverin\\Kelo\\Manufacturers\\x64\\*.dll",
                                     FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileExW already delivers the first match, so the list starts with it; a list filled
    // only by the loop would lack a.dll.
    std::vector<std::wstring> names{data.cFileName};
    while (FindNextFileW(search, &data)) {
        names.push_back(data.cFileName);
    }
    // Read before FindClose, which could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a.dll", L"b.DLL"}));
    // A search without a match gives no handle, so there is none to close.
    EXPECT_EQ(FindFirstFileExW(L"C:\\store\\*.dll", FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
