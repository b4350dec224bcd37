// The serial driver's scenes: the driver loads, the module's serial functions appear as COM ports, a client
// opens and closes one, a terminal program talks to the modem, a map program reads the GPS port's NMEA, the
// module is pulled out, the ports go away, the driver unloads.
#include "demo.h"
#include "hvusb.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

#include <cstdio>
#include <cstring>

namespace kelo::demo {
namespace {

namespace k = kelo::kernel;

// The module's serial functions by their PDO's place on the bus (0 is the network function).
struct SerialFunction {
    // Indexes both the PDO list that Plug returns and the module's FunctionAt, so the two must
    // keep the same order.
    size_t pdoIndex;
    std::u16string portName;
    const char* role;
    bool gps;                   // "HVDeviceFunction" 1: the port sends the GPS commands
};

const SerialFunction kFunctions[] = {
    {1, u"COM5", "modem (data) port", false},
    {2, u"COM6", "diagnostics port", false},
    {3, u"COM7", "NMEA port", true},
};

// The simulated module on the stand-in's USB bus, for as long as it is plugged in.
struct PluggedModule {
    // Members are destroyed in reverse order, so the module goes before the bus it was plugged
    // into.
    kelo::usb::Bus bus;
    std::unique_ptr<kelo::sim::Module> module = kelo::sim::Module::Standard();
    // Empty until PlugFunctions stores what Plug returns.
    std::vector<PDEVICE_OBJECT> pdos;
};

// Holds null before the module is plugged in and again after PullOut; the object lives on the heap
// so that resetting the pointer ends bus and module together, between two scenes.
std::unique_ptr<PluggedModule>& Plugged()
{
    static std::unique_ptr<PluggedModule> plugged;
    return plugged;
}

// SERIALCOMM maps a device name (the value's name) to a port name (its data), so finding the
// device of a port means searching by data. An empty result means that no value names the port,
// which PullOut uses as its test.
std::u16string PortDeviceName(const std::u16string& port)
{
    for (const std::u16string& name : k::RegValueNames(k::kSerialCommKey)) {
        if (k::RegGetString(k::kSerialCommKey, name).value_or(u"") == port) {
            return name;
        }
    }
    return u"";
}

// Looks for the PDO among the COM port interfaces first and among the modem interfaces second; a
// device present in both lists is shown as COMPORT.
std::string InterfaceOf(PDEVICE_OBJECT pdo)
{
    for (const k::InterfaceInfo& info : k::Interfaces(GUID_DEVINTERFACE_COMPORT)) {
        if (info.pdo == pdo) {
            return "COMPORT " + Utf8(info.linkName);
        }
    }
    for (const k::InterfaceInfo& info : k::Interfaces(GUID_DEVINTERFACE_MODEM)) {
        if (info.pdo == pdo) {
            return "MODEM " + Utf8(info.linkName);
        }
    }
    return "none";
}

// Leaves the driver object in the World, where PlugFunctions takes it for AddDevice and Unload
// takes it at the end.
bool LoadDriver()
{
    NTSTATUS status = k::LoadDriver(u"keloserial", KeloSerialDriverEntry, &TheWorld().serialDriver);
    Say("keloserial: " + StatusText(status));
    return NT_SUCCESS(status);
}

// The width is a minimum, filled with zeros: Hex(0x5C6, 4) gives "05C6", while a longer value
// keeps its digits. A 32-bit value needs at most eight, which fits the buffer.
std::string Hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%0*X", width, value);
    return text;
}

// What the USB start chose at the function, as the module took it: the interfaces and pipes the port
// selected, and the device it found.
void SayConfiguration(const kelo::sim::Function& function)
{
    for (const kelo::sim::Function::SelectedInterface& chosen : function.SelectedInterfaces()) {
        std::string line = "  USB         interface " + std::to_string(chosen.number) + " (setting " +
                           std::to_string(chosen.alternateSetting) + "):";
        for (size_t p = 0; p < chosen.endpoints.size(); p++) {
            const kelo::sim::Function::SelectedEndpoint& pipe = chosen.endpoints[p];
            // The interrupt type is tested first, because an interrupt pipe has a direction too.
            // For the rest the top bit of the endpoint address decides: 0x81 is an in pipe, 0x01
            // an out pipe.
            const char* kind = pipe.type == UsbdPipeTypeInterrupt ? "interrupt"
                               : USB_ENDPOINT_DIRECTION_IN(pipe.address) ? "bulk in" : "bulk out";
            line += std::string(p == 0 ? " " : ", ") + kind + " 0x" + Hex(pipe.address, 2) + " (" +
                    std::to_string(pipe.maxPacket) + " bytes)";
        }
        Say(line);
    }
    const kelo::sim::Bytes device = function.DeviceDescriptor();
    // The bytes are read as a descriptor structure below, so a shorter answer skips the line
    // instead of reading past its end.
    if (device.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
        const auto* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device.data());
        Say("  module      device " + Hex(d->idVendor, 4) + ":" + Hex(d->idProduct, 4) + ", " +
            (function.Configured() ? "configured" : "not configured"));
    }
}

// Needs the driver loaded by LoadDriver. It stops at the first port that does not start, so the
// later ports are then not added.
bool PlugFunctions()
{
    Plugged() = std::make_unique<PluggedModule>();
    PluggedModule& plugged = *Plugged();
    plugged.pdos = plugged.module->Plug(plugged.bus);
    // The modem and GPS roles are set before a device starts, so the two functions already behave
    // as such when the driver first talks to them.
    plugged.module->Serial(kelo::sim::ModemLayout().interfaceNumber)->SetRole(kelo::sim::SerialRole::Modem);
    plugged.module->Serial(kelo::sim::NmeaLayout().interfaceNumber)->SetRole(kelo::sim::SerialRole::Gps);
    for (const SerialFunction& f : kFunctions) {
        PDEVICE_OBJECT pdo = plugged.pdos.at(f.pdoIndex);
        // The port name, and for the GPS port the function setting, are written before AddDevice,
        // so the driver can find them at any point of its start.
        k::RegSetString(k::DeviceKeyPath(pdo), u"PortName", f.portName);
        if (f.gps) {
            k::RegSetDword(k::DriverKeyPath(pdo), u"HVDeviceFunction", HVUSB_FUNCTION_GPS);
        }
        NTSTATUS status = k::AddDevice(TheWorld().serialDriver, pdo);
        if (NT_SUCCESS(status)) {
            status = k::StartDevice(pdo);
        }
        // Recorded before the status is looked at, so the World also lists a port whose start
        // failed.
        TheWorld().serialPdos.push_back(pdo);
        TheWorld().serialPorts.push_back(f.portName);
        const std::string port = Utf8(f.portName);
        if (!NT_SUCCESS(status)) {
            Say(port + " (" + f.role + "): " + StatusText(status));
            return false;
        }
        // The device name is read back from SERIALCOMM and not assumed, so the lines below show
        // what the driver really registered.
        const std::u16string device = PortDeviceName(f.portName);
        Say(port + " (" + f.role + ") appears:");
        Say("  device      " + Utf8(device));
        Say("  link        \\??\\" + port + " -> " + Utf8(k::LinkTarget(u"\\??\\" + f.portName).value_or(u"(none)")));
        Say("  SERIALCOMM  " + Utf8(device) + " = " + port);
        Say("  interface   " + InterfaceOf(pdo));
        SayConfiguration(plugged.module->FunctionAt(f.pdoIndex));
    }
    return true;
}

// Opens the port, tries a second open while the first handle is held, asks for the driver's
// identity and closes. Only a failed first open fails the scene; the other results are just told.
bool OpenAndClose()
{
    const std::u16string path = u"\\\\.\\COM5";
    std::unique_ptr<k::DeviceFile> file;
    NTSTATUS status = k::DeviceFile::Open(path, &file);
    Say("open \\\\.\\COM5: " + StatusText(status));
    if (!NT_SUCCESS(status)) {
        return false;
    }
    std::unique_ptr<k::DeviceFile> second;
    Say("a second open while it is held: " + StatusText(k::DeviceFile::Open(path, &second)));
    std::vector<uint8_t> id;
    status = file->Ioctl(IOCTL_HVRNSER_DRIVER_ID, {}, 64, &id);
    // The identity is built from the bytes received and their count, so it does not depend on a
    // terminating zero.
    Say("driver identity: " + (NT_SUCCESS(status) ? std::string(id.begin(), id.end()) : StatusText(status)));
    Say("close: " + StatusText(file->Close()));
    return true;
}

// Writes carriage return and line feed as visible escapes, so that an answer such as "\r\nOK\r\n"
// stays on one line of the output.
std::string Printable(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        text += b == '\r' ? std::string("\\r") : b == '\n' ? std::string("\\n") : std::string(1, (char)b);
    }
    return text;
}

bool TalkToTheModem()
{
    std::unique_ptr<k::DeviceFile> file;
    NTSTATUS status = k::DeviceFile::Open(u"\\\\.\\COM5", &file);
    Say("open \\\\.\\COM5: " + StatusText(status));
    if (!NT_SUCCESS(status)) {
        return false;
    }
    const std::vector<uint8_t> command = {'A', 'T', '\r'};
    ULONG_PTR written = 0;
    status = file->Write(command, &written);
    Say("write \"AT\\r\": " + StatusText(status) + ", " + std::to_string(written) + " bytes");
    std::vector<uint8_t> answer;
    // Six bytes are the length of the usual modem answer "\r\nOK\r\n". The status of this read,
    // not that of the write, decides whether the scene succeeds.
    status = file->Read(&answer, 6);
    Say("the modem answers: \"" + Printable(answer) + "\" (" + StatusText(status) + ")");
    Say("close: " + StatusText(file->Close()));
    return NT_SUCCESS(status);
}

bool ReadNmea()
{
    std::unique_ptr<k::DeviceFile> file;
    NTSTATUS status = k::DeviceFile::Open(u"\\\\.\\COM7", &file);
    Say("open \\\\.\\COM7 (the port sends \"$GPS_START\"): " + StatusText(status));
    if (!NT_SUCCESS(status)) {
        return false;
    }
    std::vector<uint8_t> nmea;
    // Asks for exactly as many bytes as one second of the module's NMEA text has, so the read can
    // be filled from a single burst.
    status = file->Read(&nmea, (ULONG)std::strlen(kelo::sim::kNmeaSecond));
    std::string text(nmea.begin(), nmea.end());
    // Shows up to three lines, split at CR LF. With "$A\r\n$B" the first line ends at 2 and the
    // next starts at 4; the second has no CR LF, so it is shown to the end and "at" becomes 6, the
    // text's size, which ends the loop.
    for (size_t at = 0, lines = 0; at < text.size() && lines < 3; lines++) {
        const size_t end = text.find("\r\n", at);
        Say("  " + text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 2;
    }
    Say("close (the port sends \"$GPS_STOP\"): " + StatusText(file->Close()));
    return NT_SUCCESS(status);
}

// Plays an unplugging: the driver hears of the surprise removal first and gets the final remove
// afterwards, which is the order PnP uses for a device that has vanished.
bool PullOut()
{
    for (PDEVICE_OBJECT pdo : TheWorld().serialPdos) {
        k::SurpriseRemoveDevice(pdo);
        k::RemoveDevice(pdo);
    }
    // The PDO pointers are dead after the removal and are dropped here. The port names stay,
    // because the check below asks for them.
    TheWorld().serialPdos.clear();
    if (Plugged()) {
        // This has to happen before the reset, which destroys the bus and the list the PDO is
        // taken from.
        k::RemoveDevice(Plugged()->pdos.at(0));  // the network function's PDO, which no driver took here
        Plugged().reset();
    }
    for (const std::u16string& port : TheWorld().serialPorts) {
        // A port counts as gone only when both its symbolic link and its SERIALCOMM value have
        // disappeared; one leftover is enough for "still present".
        const bool linked = k::LinkTarget(u"\\??\\" + port).has_value();
        const bool listed = !PortDeviceName(port).empty();
        Say(Utf8(port) + ": " + (linked || listed ? "still present" : "gone (no device, no link, no SERIALCOMM value)"));
    }
    return true;
}

// Runs after PullOut, when no serial device is left on the driver. The pointer is cleared because
// the driver object must not be used after the unload, and the report decides the result.
bool Unload()
{
    k::UnloadReport report = k::UnloadDriver(TheWorld().serialDriver);
    TheWorld().serialDriver = nullptr;
    Say(report.clean() ? "keloserial unloaded: no memory and no device left behind" : "unload: " + report.text());
    return report.clean();
}

} // namespace

// The order matters: loading gives the driver object, plugging in gives the ports that the three
// client scenes open, and the ports must be gone before the driver unloads.
std::vector<Scene> SerialScenes()
{
    return {
        {"The serial driver loads", LoadDriver},
        {"The module is plugged in: its serial functions become COM ports", PlugFunctions},
        {"A terminal program opens COM5, asks who serves it, and closes it", OpenAndClose},
        {"A terminal program sends \"AT\" to the modem on COM5 and shows the answer", TalkToTheModem},
        {"A map program opens the GPS port COM7 and shows the first NMEA lines", ReadNmea},
        {"The module is pulled out", PullOut},
        {"The serial driver unloads", Unload},
    };
}

} // namespace kelo::demo
