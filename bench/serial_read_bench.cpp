// Bytes per second through a COM port's read path (bulk-in reader, L2 records, read thread, ring, read
// IRPs) against the simulated module, beside the module delivering the same bytes alone to one transfer at
// a time, in the same run. Counters: both rates, their ratio, and the driver's rate in multiples of the
// 53.2 MB/s a USB 2.0 high-speed bulk pipe carries at most (the goal is 10 or more), and the thread wake-ups
// the driver's path costs per 4 KB transfer. Both runs hand the module chunks made before their timed region
// and take the client's bytes without a further copy, so the harness's own copies are not measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../tests/sim/sim_fixture.h"
#include "hvusb.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "ratio.h"
#include "wakeups.h"

namespace {

using namespace kelo;

constexpr size_t kChunk = 4096;
constexpr size_t kBytesPerIteration = 4 * 1024 * 1024;

struct Rig {
    clock::VirtualScope clock;
    usb::Bus bus;
    std::unique_ptr<sim::Module> module = std::make_unique<sim::Module>();
    sim::SerialFunction* port = nullptr;
    sim::SerialFunction* alone = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<kernel::DeviceFile> file;
    sim::test::Pipes pipes;
    USBD_PIPE_HANDLE aloneIn = nullptr;

    Rig()
    {
        kernel::Reset();
        kernel::LoadDriver(u"keloserial", DriverEntry, &driver);
        port = &module->AddSerial(sim::ModemLayout());
        kernel::PdoSpec spec;
        spec.className = u"Ports";
        spec.instanceId = u"USB\\VID_1234&PID_5678&MI_00\\BENCH";
        pdo = bus.AddFunction(port, spec);
        kernel::RegSetString(kernel::DeviceKeyPath(pdo), u"PortName", u"COM9");
        kernel::AddDevice(driver, pdo);
        kernel::RequestPtr start = kernel::SendPnpAsync(pdo, IRP_MN_START_DEVICE);
        while (!start->Wait(std::chrono::milliseconds(20))) {
            kernel::AdvanceMsAndSettle(5);
        }
        kernel::DeviceFile::Open(u"\\\\.\\COM9", &file);

        alone = &module->AddSerial(sim::ModemLayout());
        sim::test::Configure(*alone, &pipes);
        for (const auto& p : pipes.byEndpoint) {
            if (p.second.PipeType == UsbdPipeTypeBulk && USB_ENDPOINT_DIRECTION_IN(p.first)) {
                aloneIn = p.second.PipeHandle;
            }
        }
    }

    ~Rig()
    {
        file.reset();
        kernel::RemoveDevice(pdo);
        kernel::UnloadDriver(driver);
        module.reset();
        kernel::Reset();
    }

    // The driver's path: the module holds the bytes, the client reads them in 64 KB reads.
    bool ThroughDriver(std::vector<sim::Bytes>& chunks)
    {
        for (sim::Bytes& chunk : chunks) {
            port->PushBulkIn(std::move(chunk));
        }
        size_t got = 0;
        std::vector<uint8_t> data;
        while (got < kBytesPerIteration) {
            if (file->Read(&data, 65536) != STATUS_SUCCESS) {
                return false;
            }
            got += data.size();
        }
        return got == kBytesPerIteration;
    }

    // The module alone: the same bytes taken by one bulk-in transfer after another.
    bool ModuleAlone(std::vector<sim::Bytes>& chunks)
    {
        for (sim::Bytes& chunk : chunks) {
            alone->PushBulkIn(std::move(chunk));
            sim::test::TestTransfer t;
            sim::test::BuildTransfer(t, aloneIn, kChunk, true);
            alone->Submit(&t);
            if (!t.Wait() || t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength != kChunk) {
                return false;
            }
        }
        return true;
    }
};

void BM_SerialReadPath(benchmark::State& state)
{
    Rig rig;
    const std::vector<sim::Bytes> chunks(kBytesPerIteration / kChunk, sim::Bytes(kChunk, 0x5A));
    std::vector<sim::Bytes> forDriver;
    std::vector<sim::Bytes> forModule;
    kelo_bench::WakeupMeter wakeups(&rig.module->ModuleScheduler());
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state,
        [&] {
            forDriver = chunks;
            forModule = chunks;
        },
        [&] {
            wakeups.Begin();
            const bool read = rig.ThroughDriver(forDriver);
            wakeups.End();
            return read;
        },
        "read path lost bytes", [&] { return rig.ModuleAlone(forModule); }, "module transfer failed");
    const double bytes = double(kBytesPerIteration) * double(state.iterations());
    kelo_bench::ReportBesideModule(state, "driver", bytes, seconds);
    wakeups.Report(state, bytes / double(kChunk), "transfer");
}
BENCHMARK(BM_SerialReadPath)->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace
