// The serial driver's power scene: with selective suspend configured, an idle COM port lets the module sleep
// and wakes it when a program opens the port.
#include <chrono>
#include <thread>

#include "demo.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

namespace kelo::demo {
namespace {

namespace k = kelo::kernel;

// The idle time goes into the registry and into the printed text. It has to stay well under the 10
// seconds WaitForDevicePower allows, or the sleep would be reported as missing.
constexpr uint32_t kIdleSeconds = 3;

// DEVICE_POWER_STATE starts with "unspecified" at 0, so D0 is index 1 and D3 index 4. From 5
// upwards the table has no entry and the text is "unknown".
const char* DeviceStateText(ULONG state)
{
    static const char* const names[] = {"unspecified", "D0 (full power)", "D1", "D2 (suspended)", "D3 (off)"};
    return state < 5 ? names[state] : "unknown";
}

// Polls every 20 ms against the steady clock, which a change of the system time does not move. The
// last call of the condition catches a change that came during the final sleep.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// What the hub sees: the last device power request that reached the modem's PDO, waited on as a user's
// power meter would show it.
bool WaitForDevicePower(const kelo::usb::Bus& bus, PDEVICE_OBJECT modem, DEVICE_POWER_STATE state)
{
    return WaitFor([&] { return bus.DevicePower(modem) == state; }, std::chrono::seconds(10));
}

// Expects a started port that nobody has open. It waits for D2, opens the port, and waits for D0
// while the handle is still held; a missing sleep, a refused open or a missing wake makes the
// scene fail.
bool SleepsAndWakes(const kelo::usb::Bus& bus, PDEVICE_OBJECT modem)
{
    Say("COM5 started with selective suspend after " + std::to_string(kIdleSeconds) + " idle seconds");
    if (!WaitForDevicePower(bus, modem, PowerDeviceD2)) {
        Say(std::string("COM5 stayed idle for 10 s, but the module was not suspended: the bus saw ") +
            DeviceStateText(bus.DevicePower(modem)) + " and " + std::to_string(bus.IdleCallbacks(modem)) +
            " idle callback(s)");
        return false;
    }
    Say(std::string("nobody uses COM5: the bus called back ") + std::to_string(bus.IdleCallbacks(modem)) +
        " time(s); the module is now " + DeviceStateText(bus.DevicePower(modem)));
    std::unique_ptr<k::DeviceFile> file;
    const NTSTATUS open = k::DeviceFile::Open(u"\\\\.\\COM5", &file);
    if (!NT_SUCCESS(open)) {
        Say("a terminal program opens COM5: " + StatusText(open));
        return false;
    }
    const bool woke = WaitForDevicePower(bus, modem, PowerDeviceD0);
    Say("a terminal program opens COM5: " + StatusText(open) + (woke ? "; the module is back in " :
        "; but within 10 s the module did not wake: the bus saw ") + DeviceStateText(bus.DevicePower(modem)));
    file->Close();
    return woke;
}

// Loads its own instance of the driver and plugs in its own module, so it shares nothing with the
// serial scenes' World.
bool IdleAndWake()
{
    const std::u16string service = k::ServiceKeyPath(u"keloserial");
    // Both settings are in the service key before the driver loads, so they are there whenever it
    // reads them.
    k::RegSetDword(service, u"HVDriverSelectiveSuspendIdleTime", kIdleSeconds);
    k::RegSetDword(service, u"HVDriverPowerManagementEnabled", 1);
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(k::LoadDriver(u"keloserial", KeloSerialDriverEntry, &driver))) {
        Say("keloserial did not load");
        return false;
    }
    bool ok = false;
    {
        // This block ends before the driver is unloaded. The module is declared after the bus and
        // is therefore destroyed before it.
        kelo::usb::Bus bus;
        std::unique_ptr<kelo::sim::Module> module = kelo::sim::Module::Standard();
        std::vector<PDEVICE_OBJECT> pdos = module->Plug(bus);
        PDEVICE_OBJECT modem = pdos.at(1);
        k::RegSetString(k::DeviceKeyPath(modem), u"PortName", u"COM5");
        if (NT_SUCCESS(k::AddDevice(driver, modem)) && NT_SUCCESS(k::StartDevice(modem))) {
            ok = SleepsAndWakes(bus, modem);
        } else {
            Say("COM5 did not start");
        }
        // An orderly removal asks first and removes afterwards; the wait makes sure the query has
        // finished before the remove is sent.
        k::RequestPtr query = k::SendPnpAsync(modem, IRP_MN_QUERY_REMOVE_DEVICE);
        query->Wait();
        k::RemoveDevice(modem);
        // The other functions got no driver here, but their PDOs also have to go before the bus
        // does.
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
