// The network driver's scene of the demonstration program.
#pragma once

#include <cstdio>

#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_device.h"
#include "kelo/sim/hcp_device_endpoint.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "mp_adapter.h"

// The simulated module's network function on the stand-in's USB bus, its HCP device behind the encapsulated
// control channel, and the PDO the bus made for it (named by `instance`, with its instance GUID), removed
// again when this goes.
struct KeloDemoModule {
    KeloDemoModule(const char16_t* instance, const char16_t* instanceGuid);
    ~KeloDemoModule();
    KeloDemoModule(const KeloDemoModule&) = delete;
    KeloDemoModule& operator=(const KeloDemoModule&) = delete;

    kelo::usb::Bus bus;
    kelo::sim::Module usb;
    kelo::sim::NetworkFunction& function;
    kelo::sim::HcpDevice hcp;
    kelo::sim::HcpDeviceEndpoint endpoint;
    PDEVICE_OBJECT pdo = nullptr;
};

// Loads the network driver, brings one adapter up on the simulated module over the USB transport, walks the
// mobile-broadband road to a connection and pings through it, halts the adapter and unloads the driver,
// telling `out` what happens. Leaves the kernel stand-in
// as it found it (no driver, device or pool of its own left).
void KeloDemoNetworkScene(FILE* out);

// Brings an initialised adapter to a connection as the WWAN service does: capabilities, ready state, radio,
// registration and packet service read, an automatic registration and a connection to "kelo.net" (the module
// searching until registered), telling `out`. True once the link is up with its IP settings. Real time.
bool KeloDemoConnect(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module);
