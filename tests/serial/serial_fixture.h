// The serial driver's test fixture: a clean kernel stand-in on virtual time with the verifier failing the
// test, the driver loaded, and helpers that plug in simulated USB functions (PDOs of the stand-in's USB bus,
// served by the simulated module) with a port name and start them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include "hvusb.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"

namespace kelo::serial_test {

namespace k = kelo::kernel;

// Waits (real time, bounded) until the condition holds; false when it never did.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A request of this major function waits in the port's dispatch queue (held ones stay there); read under
// DispatchLock.
bool QueuedOnPort(PHVSER_PORT_EXTENSION port, UCHAR major);

// Little-endian bytes of a 32-bit value, for control-code input.
std::vector<uint8_t> U32(uint32_t value);
uint32_t AsU32(const std::vector<uint8_t>& bytes, size_t offset = 0);

struct PortOptions {
    std::u16string className = u"Ports";
    std::u16string instanceId;          // made unique per port when empty
    bool start = true;
    bool hasPortName = true;
    std::vector<std::pair<std::u16string, uint32_t>> driverDwords;  // driver-key values set before AddDevice
    std::vector<std::pair<std::u16string, std::u16string>> driverStrings;
    // The function behind the PDO: a serial function with this layout, or one serving these raw descriptor
    // bytes; neither: the layout of the fixture's portType_.
    std::optional<kelo::sim::SerialLayout> layout;
    std::optional<kelo::sim::Bytes> rawConfiguration;
    std::optional<kelo::sim::Bytes> rawDevice;  // with rawConfiguration; default: the module's
};

// The serial layout the simulated module gives a port of this type (data, diagnostics, no pipes; any other
// type: a data port's layout).
kelo::sim::SerialLayout LayoutFor(LONG portType);

// Holds the port's interrupt thread where a test needs an order against it: a SET_WAIT_MASK sent at
// DISPATCH_LEVEL is completed by that thread, and the completion routine here waits until Release (or, should a
// test end first, until the teardown lets the clock run past its limit). The mask it sets waits for a break only.
class InterruptThreadHold {
public:
    explicit InterruptThreadHold(PDEVICE_OBJECT portDevice);
    ~InterruptThreadHold();
    InterruptThreadHold(const InterruptThreadHold&) = delete;
    InterruptThreadHold& operator=(const InterruptThreadHold&) = delete;
    // Sends the request; true once the interrupt thread is inside its completion, waiting to be let go.
    bool Hold();
    void Release();

private:
    static NTSTATUS WaitInCompletion(PDEVICE_OBJECT, PIRP, PVOID context);

    PDEVICE_OBJECT device_;
    KEVENT release_;
    KEVENT done_;
    ULONG mask_ = 0x0040;  // SERIAL_EV_BREAK
    PIRP irp_ = nullptr;
    std::thread::id holder_;
};

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The first step of every teardown: a test may end while a driver thread is in a timed wait on the frozen
    // virtual clock (a pipe recovery's pause, a retry a failed test left), and the close or removal behind it
    // would wait for that thread for ever. From here the clock moves whenever every stand-in thread waits, as
    // real time would.
    static void LetTheClockRun() { k::SetAutoAdvance(true); }

    // Loads the driver (the fixture does this in SetUp unless loadInSetUp_ is false).
    NTSTATUS Load();
    // Unloads and expects every pool tag back to zero and no device left.
    void UnloadAndCheckClean();

    // A new PDO with "PortName" = name in its device key; AddDevice and (optionally) START.
    PDEVICE_OBJECT Plug(const std::u16string& name, const PortOptions& options = {}, NTSTATUS* addStatus = nullptr);
    // The same USB function again while the old PDO still exists (a re-plug before the old REMOVE).
    PDEVICE_OBJECT Replug(PDEVICE_OBJECT oldPdo, const std::u16string& name);
    // REMOVE and forget the PDO.
    void Unplug(PDEVICE_OBJECT pdo);
    // START; when it waits on the clock (the pauses between pipe-reset attempts), the clock moves 5 ms at a time
    // until it completes (at most maxMs of virtual time).
    NTSTATUS Start(PDEVICE_OBJECT pdo, int64_t maxMs = 5000);
    // Any PnP request the same way: the clock moves while the port waits on it (an open port stopping its I/O).
    NTSTATUS SendPnpOnVirtualTime(PDEVICE_OBJECT pdo, UCHAR minor, int64_t maxMs = 5000);
    // The simulated function behind a plugged PDO (a serial function unless plugged from raw bytes).
    kelo::sim::Function* FunctionOf(PDEVICE_OBJECT pdo);
    kelo::sim::SerialFunction* SerialOf(PDEVICE_OBJECT pdo);

    PDEVICE_OBJECT PortDevice(const std::u16string& deviceName);
    PHVSER_PORT_EXTENSION Port(const std::u16string& deviceName);

    std::unique_ptr<k::DeviceFile> Open(const std::u16string& path, NTSTATUS* status = nullptr);

    // A request of another major function on an open file, sent to its device as the I/O manager would;
    // `prepare` fills the stack location's parameters. Waits for the completion and returns its status.
    NTSTATUS SendOnFile(k::DeviceFile& file, UCHAR major, const std::function<void(PIO_STACK_LOCATION)>& prepare);
    // The link of the driver's private control interface ("" while none is registered).
    std::u16string ControlInterfacePath();

    // Advances virtual time (the dispatch thread looks at a held request once a second) and lets it run.
    void Tick(int64_t ms = 1000);

    // The device answers the next class request Request (bRequest) only after a second of virtual time.
    void DelayClassRequest(PDEVICE_OBJECT pdo, int request);
    // Blocks the port's dispatch thread in a SET_DTR on File until ReleaseDispatchThread moves the clock.
    k::RequestPtr HoldDispatchThread(k::DeviceFile& file, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION port);
    void ReleaseDispatchThread() { clock::AdvanceMs(1000); }

    PDRIVER_OBJECT driver_ = nullptr;
    bool loadInSetUp_ = true;
    std::vector<PDEVICE_OBJECT> pdos_;
    std::map<PDEVICE_OBJECT, std::u16string> instanceIds_;
    std::unique_ptr<clock::VirtualScope> clock_;
    int instance_ = 0;
    // Port type the plugged functions' layout gives: data, diagnostics or no pipes (LayoutFor).
    LONG portType_ = HVUSB_PORT_DATA;
    kelo::usb::Bus bus_;
    std::unique_ptr<kelo::sim::Module> module_;
    std::map<PDEVICE_OBJECT, kelo::sim::Function*> functions_;
};

} // namespace kelo::serial_test
