// The rig's Linux TUN devices, kept apart from the platform stand-in's headers (their address-family names
// clash with the system's socket headers).
#pragma once

#include <cstddef>
#include <cstdint>

// Opens TUN device `device` (bare IP packets) inside the network namespace `netns` made by `ip netns`; the
// calling thread enters the namespace and comes back. -1 on failure (errno says why).
int OpenTunIn(const char* netns, const char* device);
// Waits up to 100 ms for one packet: its length, 0 when none came.
size_t ReadPacket(int fd, uint8_t* buffer, size_t size);
bool WritePacket(int fd, const uint8_t* data, size_t length);
void CloseTun(int fd);
