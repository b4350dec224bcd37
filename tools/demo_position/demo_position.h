// The position scene of the demonstration program.
#pragma once

#include <cstdio>

// Runs the whole road of the module's NMEA sentences: the network driver and the control-device filter bring
// the module's adapter up, the framework host loads the location sensor driver, a client subscribes, the
// sensor driver starts the position bridge, which switches the module's reporting on through the control
// device, and a second of the module's GPS output reaches the client as a fix; tells `out` what happens.
// Leaves the kernel stand-in as it found it.
void KeloDemoPositionScene(FILE* out);
