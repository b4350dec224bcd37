// The serial driver's scenes: the driver loads, the module's serial functions appear as COM ports, a client
// opens and closes one, the module is pulled out, the ports go away, the driver unloads.
#include "demo.h"
#include "hvser_ioctl.h"

#include <cstdio>

namespace kelo::demo {
namespace {

namespace k = kelo::kernel;

struct SerialFunction {
    std::u16string portName;
    std::u16string className;
    std::u16string instanceId;
    const char* role;
};

const SerialFunction kFunctions[] = {
    {u"COM5", u"Ports", u"USB\\VID_1E0E&PID_9001&MI_02\\7&1A2B3C4D&0&0002", "modem (data) port"},
    {u"COM6", u"Ports", u"USB\\VID_1E0E&PID_9001&MI_03\\7&1A2B3C4D&0&0003", "NMEA port"},
};

std::u16string PortDeviceName(const std::u16string& port)
{
    for (const std::u16string& name : k::RegValueNames(k::kSerialCommKey)) {
        if (k::RegGetString(k::kSerialCommKey, name).value_or(u"") == port) {
            return name;
        }
    }
    return u"";
}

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

bool LoadDriver()
{
    NTSTATUS status = k::LoadDriver(u"keloserial", KeloSerialDriverEntry, &TheWorld().serialDriver);
    Say("keloserial: " + StatusText(status));
    return NT_SUCCESS(status);
}

bool PlugFunctions()
{
    for (const SerialFunction& f : kFunctions) {
        k::PdoSpec spec;
        spec.instanceId = f.instanceId;
        spec.className = f.className;
        spec.description = u"Kelo serial function";
        PDEVICE_OBJECT pdo = k::CreatePdo(spec);
        k::RegSetString(k::DeviceKeyPath(pdo), u"PortName", f.portName);
        NTSTATUS status = k::AddDevice(TheWorld().serialDriver, pdo);
        if (NT_SUCCESS(status)) {
            status = k::StartDevice(pdo);
        }
        TheWorld().serialPdos.push_back(pdo);
        TheWorld().serialPorts.push_back(f.portName);
        const std::string port = Utf8(f.portName);
        if (!NT_SUCCESS(status)) {
            Say(port + " (" + f.role + "): " + StatusText(status));
            return false;
        }
        const std::u16string device = PortDeviceName(f.portName);
        Say(port + " (" + f.role + ") appears:");
        Say("  device      " + Utf8(device));
        Say("  link        \\??\\" + port + " -> " + Utf8(k::LinkTarget(u"\\??\\" + f.portName).value_or(u"(none)")));
        Say("  SERIALCOMM  " + Utf8(device) + " = " + port);
        Say("  interface   " + InterfaceOf(pdo));
    }
    return true;
}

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
    Say("driver identity: " + (NT_SUCCESS(status) ? std::string(id.begin(), id.end()) : StatusText(status)));
    Say("close: " + StatusText(file->Close()));
    return true;
}

bool PullOut()
{
    for (PDEVICE_OBJECT pdo : TheWorld().serialPdos) {
        k::SurpriseRemoveDevice(pdo);
        k::RemoveDevice(pdo);
    }
    TheWorld().serialPdos.clear();
    for (const std::u16string& port : TheWorld().serialPorts) {
        const bool linked = k::LinkTarget(u"\\??\\" + port).has_value();
        const bool listed = !PortDeviceName(port).empty();
        Say(Utf8(port) + ": " + (linked || listed ? "still present" : "gone (no device, no link, no SERIALCOMM value)"));
    }
    return true;
}

bool Unload()
{
    k::UnloadReport report = k::UnloadDriver(TheWorld().serialDriver);
    TheWorld().serialDriver = nullptr;
    Say(report.clean() ? "keloserial unloaded: no memory and no device left behind" : "unload: " + report.text());
    return report.clean();
}

} // namespace

std::vector<Scene> SerialScenes()
{
    return {
        {"The serial driver loads", LoadDriver},
        {"The module is plugged in: its serial functions become COM ports", PlugFunctions},
        {"A terminal program opens COM5, asks who serves it, and closes it", OpenAndClose},
        {"The module is pulled out", PullOut},
        {"The serial driver unloads", Unload},
    };
}

} // namespace kelo::demo
