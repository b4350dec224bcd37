// Handles for a device's configuration without a miniport (kelo/ndis_device_configuration.h).
#include "kelo/ndis_device_configuration.h"

#include <map>
#include <memory>
#include <mutex>

#include "kelo/ndis_host.h"

namespace kelo::ndis {
namespace {

// Keeps driver key paths behind opaque handles. Making a handle stores the path the device has at
// that moment, looking it up returns a copy, and releasing it drops the record. One mutex guards
// the map, and a handle stays known for as long as its entry is there.
struct DeviceConfiguration {
    std::u16string key;
};

struct Handles {
    std::mutex mutex;
    std::map<NDIS_HANDLE, std::unique_ptr<DeviceConfiguration>> open;
};

Handles& H()
{
    static Handles handles;
    return handles;
}

} // namespace

NDIS_HANDLE DeviceConfigurationHandle(PDEVICE_OBJECT pdo)
{
    auto record = std::make_unique<DeviceConfiguration>();
    record->key = kelo::kernel::DriverKeyPath(pdo);
    // The record's own address serves as the handle, so it is taken before the pointer moves into
    // the map; the move leaves the heap object where it is.
    NDIS_HANDLE handle = record.get();
    std::lock_guard<std::mutex> lock(H().mutex);
    H().open.emplace(handle, std::move(record));
    return handle;
}

void ReleaseDeviceConfiguration(NDIS_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(H().mutex);
    if (H().open.erase(handle) == 0) {
        ReportProblem("ReleaseDeviceConfiguration of a handle that is not open");
    }
}

std::optional<std::u16string> DeviceConfigurationKey(NDIS_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(H().mutex);
    auto it = H().open.find(handle);
    if (it == H().open.end()) {
        return std::nullopt;
    }
    return it->second->key;
}

} // namespace kelo::ndis
