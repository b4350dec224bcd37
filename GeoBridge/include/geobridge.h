// The position bridge library's public interface: its three exports and the NMEA callback type.
#pragma once

#include <cstdint>

extern "C" {

// One NMEA sentence as zero-terminated text, valid only during the call; called on the bridge's worker.
typedef void (*GeoBridgeNmeaCallback)(const char* sentence);

// Copies the device key of the adapter with that device-interface path into `buffer` (room for `bufferSize`
// UTF-16 units, terminator included); false, with an empty text when the arguments were valid, otherwise.
uint8_t GeoBridgeGetDeviceKey(const wchar_t* deviceInterfacePath, uint32_t bufferSize, wchar_t* buffer);
// Starts the worker that connects to the adapter and hands every NMEA sentence to `callback`.
uint8_t GeoBridgeStart(const wchar_t* deviceInterfacePath, GeoBridgeNmeaCallback callback);
// Ends the worker (at once when called from the callback); true unless the bridge is unavailable.
uint8_t GeoBridgeStop();

} // extern "C"
