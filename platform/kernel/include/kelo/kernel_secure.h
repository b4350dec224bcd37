// The test side of secure device creation: the SDDL text a device was created with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/kernel_host.h"

namespace kelo::kernel {

// The descriptor IoCreateDeviceSecure was given for the device; nullopt for a device created without one.
std::optional<std::u16string> DeviceSddl(PDEVICE_OBJECT device);

namespace detail {
bool ParseSddl(std::u16string_view sddl, std::vector<Identity>* allowed);
void ResetSecureDevices();
} // namespace detail

} // namespace kelo::kernel
