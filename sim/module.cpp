// The simulated composite module and its PDOs.
#include "kelo/sim/module.h"

#include <cstdio>

namespace kelo::sim {

namespace {

// {4d36e972-e325-11ce-bfc1-08002be10318}: network adapters; {4d36e978-...}: ports.
constexpr GUID kNetClass = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Widens character by character, which is right for ASCII text such as the ids built here.
std::u16string Ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Class, subclass and protocol of the first interface descriptor of a configuration (0xFF when none).
std::u16string CompatibleId(const Bytes& config)
{
    uint8_t cls = 0xFF, sub = 0xFF, proto = 0xFF;
    // Each descriptor starts with its length and type, and the length leads to the next one. A
    // length below 2 ends the walk; a zero would otherwise keep it on the same spot for ever.
    for (size_t p = 0; p + 2 <= config.size() && config[p] >= 2; p += config[p]) {
        // Type 0x04 is an interface descriptor, 9 bytes long; one cut short by the end of the
        // buffer is passed over.
        if (config[p + 1] == 0x04 && config[p] >= 9 && p + 9 <= config.size()) {
            cls = config[p + 5];
            sub = config[p + 6];
            proto = config[p + 7];
            break;
        }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, proto);
    return Ascii(text);
}

// The number of the first interface descriptor, found by the same walk as in CompatibleId, or 0
// when there is none. For raw functions it becomes the MI_ part of the hardware id and the PDO's
// address.
uint8_t FirstInterface(const Bytes& config)
{
    for (size_t p = 0; p + 2 <= config.size() && config[p] >= 2; p += config[p]) {
        if (config[p + 1] == 0x04 && config[p] >= 9 && p + 9 <= config.size()) {
            return config[p + 2];
        }
    }
    return 0;
}

} // namespace

// The descriptor is built from options_, not from the moved-from parameter, so options_ must stay
// declared before deviceDescriptor_.
Module::Module(Options options)
    : options_(std::move(options)), deviceDescriptor_(ModuleDeviceDescriptor(options_.vendorId, options_.productId))
{
}

Module::~Module()
{
    // The thread ends first, so no timed action runs while the functions are disconnected and
    // destroyed. The functions hold a reference to the scheduler; being declared after it, they
    // are destroyed before it.
    scheduler_.Stop();
    for (auto& e : functions_) {
        e.function->Disconnect();
    }
}

std::unique_ptr<Module> Module::Standard(const NetworkLayout& network)
{
    // The order here fixes the indexes for Pdo and FunctionAt: network 0, modem 1, diagnostics 2,
    // NMEA 3.
    auto module = std::make_unique<Module>();
    module->AddNetwork(network);
    module->AddSerial(ModemLayout());
    module->AddSerial(DiagnosticsLayout());
    module->AddSerial(NmeaLayout());
    return module;
}

Module::Entry& Module::Add(std::unique_ptr<Function> function, uint8_t firstInterface, bool network)
{
    // One function that vanishes takes the whole module with it. The handler captures this
    // module's address, which holds because the module cannot be copied or moved.
    function->SetVanishHandler([this] { Vanish(); });
    Entry e;
    e.function = std::move(function);
    e.firstInterface = firstInterface;
    e.network = network;
    functions_.push_back(std::move(e));
    // The entry reference lasts until the next Add, which may reallocate the vector. The function
    // itself sits behind a unique_ptr and stays put, so callers may keep the references the public
    // Add methods return.
    return functions_.back();
}

NetworkFunction& Module::AddNetwork(const NetworkLayout& layout)
{
    return static_cast<NetworkFunction&>(
        *Add(std::make_unique<NetworkFunction>(scheduler_, deviceDescriptor_, layout), layout.interfaceNumber, true)
             .function);
}

SerialFunction& Module::AddSerial(const SerialLayout& layout)
{
    return static_cast<SerialFunction&>(
        *Add(std::make_unique<SerialFunction>(scheduler_, deviceDescriptor_, layout), layout.interfaceNumber, false)
             .function);
}

Function& Module::AddRaw(Bytes deviceDescriptor, Bytes configuration)
{
    // Read before the configuration is moved into the new function.
    const uint8_t first = FirstInterface(configuration);
    return *Add(std::make_unique<Function>(scheduler_, std::move(deviceDescriptor), std::move(configuration)), first,
                false)
                .function;
}

std::vector<PDEVICE_OBJECT> Module::Plug(kelo::usb::Bus& bus)
{
    // Kept for Vanish, so the bus must still exist when that is called. Functions added after this
    // call have no PDO until the module is plugged again.
    bus_ = &bus;
    std::vector<PDEVICE_OBJECT> pdos;
    for (auto& e : functions_) {
        char id[64];
        // With the default options the function at interface 2 gets USB\VID_2A1C&PID_0101&MI_02,
        // and its instance id adds \0001.
        std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X&MI_%02X", options_.vendorId, options_.productId,
                      e.firstInterface);
        char rev[80];
        std::snprintf(rev, sizeof(rev), "USB\\VID_%04X&PID_%04X&REV_0100&MI_%02X", options_.vendorId,
                      options_.productId, e.firstInterface);
        kelo::kernel::PdoSpec spec;
        spec.instanceId = Ascii(id) + u"\\" + options_.serial;
        // The more specific id, with the revision, comes first.
        spec.hardwareIds = {Ascii(rev), Ascii(id)};
        spec.compatibleIds = {CompatibleId(e.function->Configuration())};
        spec.className = e.network ? u"Net" : u"Ports";
        spec.classGuid = e.network ? kNetClass : kPortsClass;
        spec.description = e.network ? u"Kelo Mobile Broadband" : u"Kelo Serial Port";
        spec.address = e.firstInterface;
        // The bus receives a plain pointer; the module goes on owning the function, which is why
        // the PDOs must go before the module does.
        e.pdo = bus.AddFunction(e.function.get(), spec);
        pdos.push_back(e.pdo);
    }
    return pdos;
}

PDEVICE_OBJECT Module::Pdo(size_t index) const
{
    // Null for an index past the end and for a function that has not been plugged in.
    return index < functions_.size() ? functions_[index].pdo : nullptr;
}

void Module::Vanish()
{
    // The exchange lets the first caller through and turns later ones back, including a function's
    // vanish handler that calls in again from the loop below. The flag is not reset.
    if (vanished_.exchange(true)) {
        return;
    }
    for (auto& e : functions_) {
        if (bus_ != nullptr && e.pdo != nullptr) {
            bus_->MarkGone(e.pdo);
        } else {
            // A function without a PDO is unknown to the bus, so it is disconnected directly.
            e.function->Disconnect();
        }
    }
}

bool Module::Vanished() const
{
    return vanished_.load();
}

NetworkFunction* Module::Network()
{
    for (auto& e : functions_) {
        if (e.network) {
            return static_cast<NetworkFunction*>(e.function.get());
        }
    }
    return nullptr;
}

SerialFunction* Module::Serial(uint8_t interfaceNumber)
{
    for (auto& e : functions_) {
        if (!e.network && e.firstInterface == interfaceNumber) {
            // Raw functions are stored with network false as well, so the type is checked: a raw
            // function at this number gives null.
            return dynamic_cast<SerialFunction*>(e.function.get());
        }
    }
    return nullptr;
}

} // namespace kelo::sim
