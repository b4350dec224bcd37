/*
 * Builds one shared scratch Windows tree with the test bridge in it and resets the scene between
 * tests. The constructor makes the folders, copies the library in, maps drive C: to them, loads
 * the library by its Windows path and keeps its control object. That load is held for the whole
 * process, so driver loads are counted relative to it. A test calls Reset first, since the
 * interface lists and the bridge's record are shared by the process.
 */
#include "bridge_scene.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr wchar_t kSystemFolder[] = L"C:\\Windows\\System32";
constexpr wchar_t kFolderWithoutLibrary[] = L"C:\\Windows\\Empty";

} // namespace

BridgeScene& BridgeScene::Get()
{
    static BridgeScene* scene = new BridgeScene; // the library stays loaded for the process
    return *scene;
}

BridgeScene::BridgeScene()
{
    char pattern[] = "/tmp/kelo-location-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/Windows/System32/drivers/UMDF");
    std::filesystem::create_directories(root_ + "/Windows/Empty");
    std::filesystem::copy_file(KELO_TEST_BRIDGE, root_ + "/Windows/System32/drivers/UMDF/GeoBridge.dll");
    // The scene is never destroyed, so removing the folder is left to process exit. The error_code
    // overload keeps a failed removal from throwing out of the exit handler, which would end in
    // std::terminate.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Get().root_, ignored);
    });
    // The drive mapping must be in place before LoadLibraryW, whose path begins with C:.
    kelo::win32::SetDriveRoot(L'C', root_);
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, kSystemFolder);
    module_ = LoadLibraryW(L"C:\\Windows\\System32\\drivers\\UMDF\\GeoBridge.dll");
    if (module_ == nullptr) {
        throw std::runtime_error("the test bridge does not load");
    }
    auto control = reinterpret_cast<KeloTestBridgeControlFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "KeloTestBridgeControl")));
    control_ = control();
}

void BridgeScene::Reset(const std::wstring& adapterPath)
{
    control_->Reset();
    SetLibraryPresent(true);
    ClearInterfaces();
    AddAdapter(adapterPath);
}

void BridgeScene::AddAdapter(const std::wstring& path, bool present)
{
    kelo::win32::AddDeviceInterface({GUID_NDIS_LAN_CLASS, path, present, L""});
}

void BridgeScene::ClearInterfaces()
{
    kelo::win32::ClearDeviceInterfaces();
}

void BridgeScene::AddPort(const std::wstring& hardwareToken, const std::wstring& instanceToken,
                          const std::wstring& friendlyName)
{
    kelo::win32::AddDeviceInterface({GUID_DEVINTERFACE_COMPORT,
                                     L"\\\\?\\USB#" + hardwareToken + L"#" + instanceToken +
                                         L"#{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
                                     true, friendlyName});
}

void BridgeScene::SetLibraryPresent(bool present)
{
    kelo::win32::SetShellFolder(CSIDL_SYSTEM, present ? kSystemFolder : kFolderWithoutLibrary);
}

unsigned BridgeScene::DriverLoads() const
{
    // The constructor's own load is subtracted: a count of 2 means one load by the driver.
    return kelo::win32::LibraryLoadCount(module_) - 1;
}

size_t BridgeScene::PortLookups() const
{
    return kelo::win32::DeviceInfoSetsMade(GUID_DEVINTERFACE_COMPORT);
}
