// The serial driver's power scene: with selective suspend configured, an idle COM port lets the module sleep
// and wakes it when a program opens the port.
#include <chrono>
#include <thread>

#include "demo.h"
#include "hvusb.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

namespace kelo::demo {
namespace {

namespace k = kelo::kernel;

constexpr uint32_t kIdleSeconds = 3;

const char* DeviceStateText(ULONG state)
{
    static const char* const names[] = {"unspecified", "D0 (full power)", "D1", "D2 (suspended)", "D3 (off)"};
    return state < 5 ? names[state] : "unknown";
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool IdleAndWake()
{
    const std::u16string service = k::ServiceKeyPath(u"keloserial");
    k::RegSetDword(service, u"HVDriverSelectiveSuspendIdleTime", kIdleSeconds);
    k::RegSetDword(service, u"HVDriverPowerManagementEnabled", 1);
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(k::LoadDriver(u"keloserial", KeloSerialDriverEntry, &driver))) {
        Say("keloserial did not load");
        return false;
    }
    bool ok = false;
    {
        kelo::usb::Bus bus;
        std::unique_ptr<kelo::sim::Module> module = kelo::sim::Module::Standard();
        std::vector<PDEVICE_OBJECT> pdos = module->Plug(bus);
        PDEVICE_OBJECT modem = pdos.at(1);
        k::RegSetString(k::DeviceKeyPath(modem), u"PortName", u"COM5");
        if (NT_SUCCESS(k::AddDevice(driver, modem)) && NT_SUCCESS(k::StartDevice(modem))) {
            PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(k::FindDevice(u"\\Device\\HVUSB_COM5_1"));
            Say("COM5 started with selective suspend after " + std::to_string(kIdleSeconds) + " idle seconds");
            const bool slept = WaitFor([&] { return __atomic_load_n(&port->Suspended, __ATOMIC_SEQ_CST) == 1; },
                                       std::chrono::seconds(10));
            Say(std::string("nobody uses COM5: the bus called back ") + std::to_string(bus.IdleCallbacks(modem)) +
                " time(s); the module is now " +
                DeviceStateText(__atomic_load_n(&port->Usb.PowerIrps.DeviceState, __ATOMIC_SEQ_CST)));
            std::unique_ptr<k::DeviceFile> file;
            const NTSTATUS open = k::DeviceFile::Open(u"\\\\.\\COM5", &file);
            Say("a terminal program opens COM5: " + StatusText(open) + "; the module is back in " +
                DeviceStateText(__atomic_load_n(&port->Usb.PowerIrps.DeviceState, __ATOMIC_SEQ_CST)));
            if (file) {
                file->Close();
            }
            ok = slept && NT_SUCCESS(open);
        } else {
            Say("COM5 did not start");
        }
        k::RequestPtr query = k::SendPnpAsync(modem, IRP_MN_QUERY_REMOVE_DEVICE);
        query->Wait();
        k::RemoveDevice(modem);
        for (size_t i = 0; i < pdos.size(); i++) {
            if (pdos[i] != modem) {
                k::RemoveDevice(pdos[i]);
            }
        }
    }
    k::UnloadReport report = k::UnloadDriver(driver);
    k::RegDeleteValue(service, u"HVDriverSelectiveSuspendIdleTime");
    Say(report.clean() ? "module unplugged, keloserial unloaded cleanly" : "unload: " + report.text());
    return ok && report.clean();
}

} // namespace

std::vector<Scene> PowerScenes()
{
    return {{"COM5 idles: the module sleeps, and wakes when a program opens the port", IdleAndWake}};
}

} // namespace kelo::demo
