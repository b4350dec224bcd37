// A test's stand-in of the control-device filter below the network adapter: a small driver whose device
// serves the register and deregister requests by creating (and deleting) the named control device with its
// link, and routes the control device's requests into the registered dispatch table.
#pragma once

#include "mpioc.h"

namespace kelo::test::filter_double {

// Loads the double's driver and creates its device (the target the fake transport forwards to).
NTSTATUS Load();
// Deletes what is left and unloads the driver.
void Unload();
PDEVICE_OBJECT Device();
// The control devices registered now.
size_t ControlDevices();
// Registrations and deregistrations served since Load.
int Registrations();
int Deregistrations();

} // namespace kelo::test::filter_double
