// The kernel stand-in's test driver brought up for Win32-side tests, behind plain functions (the kernel's
// headers and the Win32 stand-in's cannot share a file).
#pragma once

#include <cstdint>
#include <string>

namespace geobridge::test {

constexpr uint32_t kKTestEcho = 0x222004; // adds 1 to each input byte, returns min(in, out) bytes

// Resets the kernel stand-in, loads the test driver and starts one device, \\.\KTEST0. False on any failure;
// `problem` says which.
bool BringUpKTest(std::string* problem);
// Removes the device and unloads the driver; false when the unload report is not clean.
bool FinishKTest(std::string* problem);

} // namespace geobridge::test
