// Devices of the kernel stand-in reached from the Win32 stand-in: once installed, "\\.\" names that the
// kernel's namespace knows open through its I/O manager (create, read, write, device control, cancel,
// cleanup and close as IRPs), as a user-mode program's calls reach a driver.
#pragma once

#include <kelo_win32_device.h>

namespace kelo::win32 {

// Who the user-mode caller is, for the device's security descriptor.
enum class KernelCaller { System, Administrators, LocalService, User };

// Adds the provider (after those added before it) and answers its id for RemoveDeviceProvider.
ProviderId InstallKernelDevices(KernelCaller caller = KernelCaller::User);

} // namespace kelo::win32
