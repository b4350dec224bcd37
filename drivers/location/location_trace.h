// Diagnostics of the location sensor driver: one sink for every trace, verbose traces off by default.
#pragma once

#include "location_compiler.h"

#include <functional>
#include <string>

enum class LocationTraceLevel { Error = 2, Information = 4, Verbose = 5 };

// printf-style; formatted only when a sink is set and the level is enabled.
void LocationTrace(LocationTraceLevel level, const char* format, ...) LOCATION_PRINTF_FORMAT(2, 3);

// True when a trace of this level would reach a sink; lets callers skip building costly arguments.
bool LocationTraceEnabled(LocationTraceLevel level);

// The sink receives every enabled trace; an empty function discards them (the default).
void SetLocationTraceSink(std::function<void(LocationTraceLevel, const std::string&)> sink);
// Highest level delivered; Information by default, so the position-bearing verbose traces stay off.
void SetLocationTraceLevel(LocationTraceLevel level);
