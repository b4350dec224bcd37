// The network driver's scene of the demonstration program.
#pragma once

#include <cstdio>

// Loads the network driver, brings one adapter up against the fake USB transport, exchanges a few HCP
// frames, halts the adapter and unloads the driver, telling `out` what happens. Leaves the kernel stand-in
// as it found it (no driver, device or pool of its own left).
void KeloDemoNetworkScene(FILE* out);
