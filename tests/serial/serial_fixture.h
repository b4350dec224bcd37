// The serial driver's test fixture: a clean kernel stand-in on virtual time with the verifier failing the
// test, the driver loaded, and helpers that plug in USB functions (PDOs) with a port name and start them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hvusb_doubles.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"

namespace kelo::serial_test {

namespace k = kelo::kernel;

// Little-endian bytes of a 32-bit value, for control-code input.
std::vector<uint8_t> U32(uint32_t value);
uint32_t AsU32(const std::vector<uint8_t>& bytes, size_t offset = 0);

struct PortOptions {
    std::u16string className = u"Ports";
    std::u16string instanceId;          // made unique per port when empty
    bool start = true;
    bool hasPortName = true;
    std::vector<std::pair<std::u16string, uint32_t>> driverDwords;  // driver-key values set before AddDevice
    std::vector<std::pair<std::u16string, std::u16string>> driverStrings;
};

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the driver (the fixture does this in SetUp unless loadInSetUp_ is false).
    NTSTATUS Load();
    // Unloads and expects every pool tag back to zero and no device left.
    void UnloadAndCheckClean();

    // A new PDO with "PortName" = name in its device key; AddDevice and (optionally) START.
    PDEVICE_OBJECT Plug(const std::u16string& name, const PortOptions& options = {}, NTSTATUS* addStatus = nullptr);
    // The same USB function again while the old PDO still exists (a re-plug before the old REMOVE).
    PDEVICE_OBJECT Replug(PDEVICE_OBJECT oldPdo, const std::u16string& name);
    // REMOVE and forget the PDO.
    void Unplug(PDEVICE_OBJECT pdo);

    PDEVICE_OBJECT PortDevice(const std::u16string& deviceName);
    PHVUSB_DEVICE_EXTENSION Port(const std::u16string& deviceName);

    std::unique_ptr<k::DeviceFile> Open(const std::u16string& path, NTSTATUS* status = nullptr);

    // Advances virtual time (the dispatch thread looks at a held request once a second) and lets it run.
    void Tick(int64_t ms = 1000);

    PDRIVER_OBJECT driver_ = nullptr;
    bool loadInSetUp_ = true;
    std::vector<PDEVICE_OBJECT> pdos_;
    std::map<PDEVICE_OBJECT, std::u16string> instanceIds_;
    std::unique_ptr<clock::VirtualScope> clock_;
    int instance_ = 0;
};

} // namespace kelo::serial_test
