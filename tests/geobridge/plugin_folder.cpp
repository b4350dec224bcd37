#include "plugin_folder.h"

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace geobridge::test {
namespace {

constexpr const char* kProgramFolder = "/Program Files (x86)/Halverin/Kelo/Manufacturers/x64";

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Nothing checks the cast, so `Function` must be the exact type of the export called `name`.
template <class Function>
Function Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

} // namespace

KeloTestPluginDevice PluginDevice(uint16_t vendorId, uint16_t productId)
{
    KeloTestPluginDevice device{};
    device.mainVendorId = vendorId;
    device.mainProductId = productId;
    device.bootVendorId = 0x0bbb;
    device.bootProductId = 0x0ccc;
    for (uint32_t& number : device.interfaces) {
        number = 0xFFFFFFFFu;
    }
    std::wcscpy(device.imageStore, L"C:\\store");
    return device;
}

cPluginFolder::cPluginFolder()
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, and
    // `root_` is taken from it only afterwards.
    char pattern[] = "/tmp/kelo-plugins-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directories(PluginFolderHost());
    std::filesystem::create_directories(root_ + "/store");
    std::filesystem::create_directories(root_ + "/STORE");
    std::filesystem::create_directories(root_ + "/system/drivers/UMDF");
    std::FILE* file = std::fopen((root_ + "/store.txt").c_str(), "w");
    if (file != nullptr) {
        std::fclose(file);
    }
    // Goes from the plug-in folder up through its parents and stops before the root, which already
    // has its mode. The length test ends the walk once `folder` is as short as `root_`.
    for (std::string folder = PluginFolderHost(); folder.size() > root_.size(); folder = folder.substr(0, folder.rfind('/'))) {
        ::chmod(folder.c_str(), 0755);
    }
    kelo::win32::SetDriveRoot(L'C', root_);
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)");
}

cPluginFolder::~cPluginFolder()
{
    for (const sInstalled& plugin : installed_) {
        FreeLibrary(plugin.module);
    }
    kelo::win32::SetShellFolder(CSIDL_PROGRAM_FILESX86, L"");
    kelo::win32::SetDriveRoot(L'C', "");
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string cPluginFolder::PluginFolderHost() const
{
    return root_ + kProgramFolder;
}

std::wstring cPluginFolder::Install(const std::string& name, const std::vector<KeloTestPluginDevice>& devices,
                                    bool lacksAnExport, int32_t countStatus)
{
    const std::string host = PluginFolderHost() + "/" + name;
    std::filesystem::copy_file(lacksAnExport ? KELO_TEST_PLUGIN_TEN_EXPORTS : KELO_TEST_PLUGIN, host,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(host.c_str(), 0644);
    const std::wstring path = L"C:\\Program Files (x86)\\Halverin\\Kelo\\Manufacturers\\x64\\" + Wide(name);
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        throw std::runtime_error("test plug-in does not load: " + host);
    }
    Export<KeloTestPluginSetDevicesFunction>(module, "KeloTestPluginSetDevices")(
        devices.data(), static_cast<uint16_t>(devices.size()), countStatus);
    // Keeping the handle lets LastImageStoreUnits ask this same module later and lets the
    // destructor free it.
    installed_.push_back({name, module});
    return path;
}

uint32_t cPluginFolder::LastImageStoreUnits(const std::string& name) const
{
    for (const sInstalled& plugin : installed_) {
        if (plugin.name == name) {
            return Export<KeloTestPluginLastImageStoreUnitsFunction>(plugin.module, "KeloTestPluginLastImageStoreUnits")();
        }
    }
    // A name that was never installed gives 0.
    return 0;
}

} // namespace geobridge::test
