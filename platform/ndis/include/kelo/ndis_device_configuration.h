// A device's configuration opened without a miniport: a part of a driver that reads its settings through
// NDIS (NdisOpenConfigurationEx on its adapter's handle) can run on its own, on a device the test made,
// and read the values the test stored in that device's driver key (kelo::kernel::RegSetDword and the like
// on DriverKeyPath), as it reads them from an adapter's.
#pragma once

#include <optional>
#include <string>

#include "ndis.h"

namespace kelo::ndis {

// A handle NdisOpenConfigurationEx takes in place of an adapter's; the configuration it opens is the driver
// key `pdo` has now. Valid until ReleaseDeviceConfiguration.
NDIS_HANDLE DeviceConfigurationHandle(PDEVICE_OBJECT pdo);
void ReleaseDeviceConfiguration(NDIS_HANDLE handle);

// The driver key of a handle DeviceConfigurationHandle made; none for any other handle.
std::optional<std::u16string> DeviceConfigurationKey(NDIS_HANDLE handle);

} // namespace kelo::ndis
