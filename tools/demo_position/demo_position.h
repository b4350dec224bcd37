// The position scene of the demonstration program.
#pragma once

#include <cstdio>

// Loads the protocol tables, packs the two position-service requests, lets the simulated module's HCP device
// answer them and report a second of NMEA output, decodes each report back to its sentence, feeds the
// sentences to a location sensor object and prints its data fields, telling `out` what happens.
void KeloDemoPositionScene(FILE* out);
