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

// The descriptor ZwCreateFile was given when it created the file at this host path (see HostPath); nullopt for
// a file created without one. The stand-in's descriptor is the SDDL text as a UNICODE_STRING, read as IoCreateDeviceSecure reads it.
std::optional<std::u16string> FileSddl(const std::string& hostPath);

namespace detail {
bool ParseSddl(std::u16string_view sddl, std::vector<Identity>* allowed);
void ResetSecureDevices();
// ZwCreateFile's side: whether Descriptor (a PCUNICODE_STRING or NULL) is one the stand-in can read, and
// recording it (or its absence) for the file it created at the host path.
bool ValidFileDescriptor(const void* descriptor);
void RecordFileSddl(const std::string& hostPath, const void* descriptor);
} // namespace detail

} // namespace kelo::kernel
