// Bytes per second written and read back through a COM port (write requests, the multi-writer's bulk-out
// transfers, the modem sending them back, the read path) against the simulated module, beside the module
// taking and sending back the same bytes alone, one transfer each way at a time, in the same run. Counters:
// both rates, their ratio and the thread wake-ups the driver's path costs per 4 KB written and read back; and the share of the driver's time spent in the write requests (the rest is reading back).
// Every byte read back is compared with the byte written at its place in the stream, on both runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "../tests/sim/sim_fixture.h"
#include "hvusb.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_host.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "ratio.h"
#include "runs.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 4096;
constexpr size_t kBlock = 65536;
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
    USBD_PIPE_HANDLE aloneOut = nullptr;

    Rig()
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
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
        port->SetEcho(true);

        alone = &module->AddSerial(sim::ModemLayout());
        sim::test::Configure(*alone, &pipes);
        for (const auto& p : pipes.byEndpoint) {
            if (p.second.PipeType == UsbdPipeTypeBulk) {
                (USB_ENDPOINT_DIRECTION_IN(p.first) ? aloneIn : aloneOut) = p.second.PipeHandle;
            }
        }
        alone->SetEcho(true);
    }

    ~Rig()
    {
        file.reset();
        kernel::RemoveDevice(pdo);
        kernel::UnloadDriver(driver);
        module.reset();
        kernel::Reset();
    }

    // The driver's path: 64 KB written, the modem sends them back, 64 KB read and compared. *WriteSeconds
    // gets the time the writes took (the echo flows into the read path meanwhile; the rest is the read-back's).
    bool ThroughDriver(const std::vector<sim::Bytes>& blocks, double* writeSeconds)
    {
        std::vector<uint8_t> data;
        for (size_t at = 0; at < kBytesPerIteration; at += kBlock) {
            const sim::Bytes& block = blocks[at / kBlock];
            ULONG_PTR written = 0;
            const auto t0 = Clock::now();
            const NTSTATUS status = file->Write(block, &written);
            *writeSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            if (status != STATUS_SUCCESS || written != kBlock) {
                return false;
            }
            size_t got = 0;
            while (got < kBlock) {
                if (file->Read(&data, (ULONG)(kBlock - got)) != STATUS_SUCCESS || got + data.size() > kBlock ||
                    std::memcmp(data.data(), block.data() + got, data.size()) != 0) {
                    return false;
                }
                got += data.size();
            }
        }
        return true;
    }

    bool Transfer(USBD_PIPE_HANDLE pipe, const uint8_t* bytes, bool in)
    {
        sim::test::TestTransfer t;
        sim::test::BuildTransfer(t, pipe, (ULONG)kChunk, in, in ? sim::Bytes{} : sim::Bytes(bytes, bytes + kChunk));
        alone->Submit(&t);
        return t.Wait() && t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength == kChunk &&
               (!in || std::memcmp(t.data.data(), bytes, kChunk) == 0);
    }

    // The module alone: each 4 KB taken by one bulk-out transfer and sent back to one bulk-in transfer.
    bool ModuleAlone(const std::vector<sim::Bytes>& blocks)
    {
        for (size_t at = 0; at < kBytesPerIteration; at += kChunk) {
            const uint8_t* bytes = blocks[at / kBlock].data() + at % kBlock;
            if (!Transfer(aloneOut, bytes, false) || !Transfer(aloneIn, bytes, true)) {
                return false;
            }
        }
        return true;
    }
};

void BM_SerialWriteReadBack(benchmark::State& state)
{
    Rig rig;
    // A stream without a short period, so a lost, doubled or reordered piece shows.
    std::vector<sim::Bytes> blocks(kBytesPerIteration / kBlock, sim::Bytes(kBlock));
    for (size_t i = 0; i < kBytesPerIteration; i++) {
        blocks[i / kBlock][i % kBlock] = (uint8_t)(i ^ (i >> 8) ^ (i >> 16) ^ 0x5A);
    }
    double writeSeconds = 0;
    kelo_bench::WakeupMeter wakeups(&rig.module->ModuleScheduler());
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state, [] {},
        [&] {
            wakeups.Begin();
            const bool echoed = rig.ThroughDriver(blocks, &writeSeconds);
            wakeups.End();
            return echoed;
        },
        "a write or its echo went wrong", [&] { return rig.ModuleAlone(blocks); }, "module transfer failed");
    // Bytes written and read back: each crosses the bus twice.
    const double bytes = double(kBytesPerIteration) * double(state.iterations());
    kelo_bench::ReportBesideModule(state, "driver", bytes, seconds);
    state.counters["write_share"] = seconds.path > 0 ? writeSeconds / seconds.path : 0;
    wakeups.Report(state, bytes / double(kChunk), "transfer");
}
BENCHMARK(BM_SerialWriteReadBack)->Unit(benchmark::kMillisecond)->Iterations(8)->Apply(kelo_bench::WithRange);

} // namespace
