// The system the sensor driver meets, for one test process: drive C: mapped to a scratch folder whose
// system folder holds the test bridge library as drivers\UMDF\GeoBridge.dll, and the SetupAPI lists of
// network-adapter and COM-port interfaces.
#pragma once

#include "test_bridge.h"

#include "kelo_win32.h"

#include <string>

class BridgeScene {
public:
    static BridgeScene& Get();

    // Library present, the one adapter interface `adapterPath` (present), no port interfaces, a fresh record.
    void Reset(const std::wstring& adapterPath);
    // Adds an adapter interface after those listed already.
    void AddAdapter(const std::wstring& path, bool present = true);
    // Forgets every listed interface.
    void ClearInterfaces();
    // The port interface of the instance id's own function, with that friendly name.
    void AddPort(const std::wstring& hardwareToken, const std::wstring& instanceToken, const std::wstring& friendlyName);
    // Points the system folder at a folder without the library (or back at the one with it).
    void SetLibraryPresent(bool present);

    TestBridgeControl& Bridge() { return *control_; }
    // Loads of the library not yet freed, besides the scene's own.
    unsigned DriverLoads() const;
    // How often the system's port list was asked for.
    size_t PortLookups() const;

private:
    BridgeScene();
    std::string root_;
    HMODULE module_ = nullptr;
    TestBridgeControl* control_ = nullptr;
};

inline TestBridgeControl& Bridge()
{
    return BridgeScene::Get().Bridge();
}
