// The simulated module: a USB composite device (network function, modem, diagnostics and NMEA ports, or
// functions served from raw descriptor bytes) plugged into the stand-in's USB bus, one PDO per function.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kelo/sim/network_function.h"
#include "kelo/sim/serial_function.h"
#include "kelo/usb_bus.h"

namespace kelo::sim {

class Module {
public:
    struct Options {
        uint16_t vendorId = 0x2A1C;
        uint16_t productId = 0x0101;
        std::u16string serial = u"0001";
    };

    explicit Module(Options options);
    Module() : Module(Options{}) {}
    ~Module();  // stops the module's thread; unplug (and remove the PDOs) first
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The shipped module: network function (interface 0), modem (2), diagnostics (3), NMEA (4).
    static std::unique_ptr<Module> Standard(const NetworkLayout& network = {});

    NetworkFunction& AddNetwork(const NetworkLayout& layout);
    SerialFunction& AddSerial(const SerialLayout& layout);
    // A function that serves exactly these bytes (device descriptor, configuration descriptor).
    Function& AddRaw(Bytes deviceDescriptor, Bytes configuration);

    // Creates one PDO per function on the bus (hardware id USB\VID_v&PID_p&MI_nn, instance id with the
    // serial); returns them in the order the functions were added.
    std::vector<PDEVICE_OBJECT> Plug(kelo::usb::Bus& bus);
    PDEVICE_OBJECT Pdo(size_t index) const;

    // The device disappears: every function fails what it holds with USBD_STATUS_DEVICE_GONE and the bus
    // refuses further URBs. The test then sends the PnP removal requests.
    void Vanish();
    bool Vanished() const;

    const Bytes& DeviceDescriptor() const { return deviceDescriptor_; }
    size_t FunctionCount() const { return functions_.size(); }
    Function& FunctionAt(size_t index) { return *functions_[index].function; }
    NetworkFunction* Network();
    SerialFunction* Serial(uint8_t interfaceNumber);
    Scheduler& ModuleScheduler() { return scheduler_; }

private:
    struct Entry {
        std::unique_ptr<Function> function;
        uint8_t firstInterface = 0;
        bool network = false;
        PDEVICE_OBJECT pdo = nullptr;
    };
    Entry& Add(std::unique_ptr<Function> function, uint8_t firstInterface, bool network);

    Options options_;
    Bytes deviceDescriptor_;
    Scheduler scheduler_;
    std::vector<Entry> functions_;
    kelo::usb::Bus* bus_ = nullptr;
    std::atomic<bool> vanished_{false};
};

} // namespace kelo::sim
