// A fresh program folder for device plug-ins: drive C: mapped to a scratch folder owned by the test, the
// shell's 32-bit program folder under it, the plug-in folder, an image store folder ("C:\store", also
// "C:\STORE") and a file ("C:\store.txt"). Plug-ins are copies of the test plug-in set up through its
// extra export.
#pragma once

#include <string>
#include <vector>

#include "kelo_win32.h"
#include "test_plugin.h"

namespace geobridge::test {

// A device with the given main ids, boot ids 0x0bbb/0x0ccc, no interfaces and the image store C:\store.
KeloTestPluginDevice PluginDevice(uint16_t vendorId, uint16_t productId);

class cPluginFolder {
public:
    cPluginFolder();
    ~cPluginFolder();
    cPluginFolder(const cPluginFolder&) = delete;
    cPluginFolder& operator=(const cPluginFolder&) = delete;

    // Copies the test plug-in (or the one lacking an export) into the plug-in folder as `name`, with mode
    // 0644, and sets its devices. Returns its Win32 path.
    std::wstring Install(const std::string& name, const std::vector<KeloTestPluginDevice>& devices,
                         bool lacksAnExport = false, int32_t countStatus = 0);
    // The last image-store buffer size the plug-in `name` was given.
    uint32_t LastImageStoreUnits(const std::string& name) const;
    // Host paths.
    std::string PluginFolderHost() const;
    std::string HostRoot() const { return root_; }

private:
    struct sInstalled {
        std::string name;
        HMODULE module;
    };
    std::string root_;
    std::vector<sInstalled> installed_;
};

} // namespace geobridge::test
