// Bytes per second through COM ports' read path (bulk-in reader, L2 records, read thread, ring, read IRPs)
// against the simulated module, beside the module delivering the same bytes alone to one transfer at a time,
// in the same run. The module streams while the program reads: a feeder hands it 4 KB chunks at most 128 KB
// ahead of what the program has read, as a receiver sending without pause would, so the driver's ring is not
// filled before the first read. Every byte read is compared with what the module sent, at its place in the
// stream. One port, and three ports read at once by three programs, all on one processor. Counters: both
// rates, their ratio and the hand-offs per 4 KB transfer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

constexpr size_t kChunk = 4096;
constexpr size_t kBytesPerIteration = 4 * 1024 * 1024;
constexpr size_t kLead = 128 * 1024;

// The stream every port carries: no byte repeats at a period a lost or doubled chunk would hide behind.
const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kBytesPerIteration);
        for (size_t i = 0; i < b.size(); i++) {
            b[i] = (uint8_t)(i ^ (i >> 8) ^ (i >> 16) ^ 0x5A);
        }
        return b;
    }();
    return bytes;
}

// Hands a function the stream chunk by chunk, never more than kLead ahead of what the reader took.
class Feeder {
public:
    void Start(sim::SerialFunction* function)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            read_ = 0;
        }
        thread_ = std::thread([this, function] {
            const std::vector<uint8_t>& stream = Stream();
            for (size_t at = 0; at < stream.size(); at += kChunk) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!tookCv_.wait_for(lock, std::chrono::seconds(10), [&] { return at < read_ + kLead; })) {
                    return;
                }
                lock.unlock();
                function->PushBulkIn(sim::Bytes(stream.begin() + at, stream.begin() + at + kChunk));
            }
        });
    }
    void Took(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        read_ += bytes;
        tookCv_.notify_one();
    }
    void Join()
    {
        Took(kBytesPerIteration);
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable tookCv_;
    size_t read_ = 0;
    std::thread thread_;
};

struct Port {
    sim::SerialFunction* function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<kernel::DeviceFile> file;
    Feeder feeder;

    // The program's reads of 64 KB while the module streams; TRUE when every byte came, in order, once.
    bool ReadStream()
    {
        const std::vector<uint8_t>& stream = Stream();
        feeder.Start(function);
        size_t got = 0;
        bool same = true;
        std::vector<uint8_t> data;
        while (got < kBytesPerIteration && same) {
            if (file->Read(&data, 65536) != STATUS_SUCCESS || got + data.size() > stream.size()) {
                same = false;
                break;
            }
            same = std::memcmp(data.data(), stream.data() + got, data.size()) == 0;
            got += data.size();
            feeder.Took(data.size());
        }
        feeder.Join();
        return same && got == kBytesPerIteration;
    }
};

struct Rig {
    clock::VirtualScope clock;
    usb::Bus bus;
    std::unique_ptr<sim::Module> module = std::make_unique<sim::Module>();
    std::vector<std::unique_ptr<Port>> ports;
    sim::SerialFunction* alone = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    sim::test::Pipes pipes;
    USBD_PIPE_HANDLE aloneIn = nullptr;

    explicit Rig(int count)
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
        kernel::LoadDriver(u"keloserial", DriverEntry, &driver);
        for (int i = 0; i < count; i++) {
            auto port = std::make_unique<Port>();
            sim::SerialLayout layout = sim::ModemLayout();
            layout.interfaceNumber = (UCHAR)(i * 2);
            port->function = &module->AddSerial(layout);
            kernel::PdoSpec spec;
            spec.className = u"Ports";
            const std::u16string index(1, (char16_t)(u'0' + i));
            spec.instanceId = u"USB\\VID_1234&PID_5678&MI_0" + index + u"\\BENCH";
            port->pdo = bus.AddFunction(port->function, spec);
            const std::u16string name = u"COM9" + index;
            kernel::RegSetString(kernel::DeviceKeyPath(port->pdo), u"PortName", name);
            kernel::AddDevice(driver, port->pdo);
            kernel::RequestPtr start = kernel::SendPnpAsync(port->pdo, IRP_MN_START_DEVICE);
            while (!start->Wait(std::chrono::milliseconds(20))) {
                kernel::AdvanceMsAndSettle(5);
            }
            kernel::DeviceFile::Open(u"\\\\.\\" + name, &port->file);
            ports.push_back(std::move(port));
        }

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
        for (auto& port : ports) {
            port->file.reset();
            kernel::RemoveDevice(port->pdo);
        }
        kernel::UnloadDriver(driver);
        module.reset();
        kernel::Reset();
    }

    bool Opened() const
    {
        for (const auto& port : ports) {
            if (port->file == nullptr) {
                return false;
            }
        }
        return driver != nullptr;
    }

    // Every port read at once, each by its own program thread.
    bool ThroughDriver()
    {
        std::vector<char> good(ports.size(), 0);
        std::vector<std::thread> readers;
        for (size_t i = 1; i < ports.size(); i++) {
            readers.emplace_back([&, i] { good[i] = ports[i]->ReadStream(); });
        }
        good[0] = ports[0]->ReadStream();
        for (std::thread& t : readers) {
            t.join();
        }
        for (char g : good) {
            if (!g) {
                return false;
            }
        }
        return true;
    }

    // The module alone: the same stream, once per port, taken by one bulk-in transfer after another.
    bool ModuleAlone()
    {
        const std::vector<uint8_t>& stream = Stream();
        for (size_t n = 0; n < ports.size(); n++) {
            for (size_t at = 0; at < stream.size(); at += kChunk) {
                alone->PushBulkIn(sim::Bytes(stream.begin() + at, stream.begin() + at + kChunk));
                sim::test::TestTransfer t;
                sim::test::BuildTransfer(t, aloneIn, kChunk, true);
                alone->Submit(&t);
                if (!t.Wait() || t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength != kChunk ||
                    std::memcmp(t.data.data(), stream.data() + at, kChunk) != 0) {
                    return false;
                }
            }
        }
        return true;
    }
};

void ReadPorts(benchmark::State& state, int count)
{
    Rig rig(count);
    if (!rig.Opened()) {
        state.SkipWithError("a port did not open");
        return;
    }
    kelo_bench::WakeupMeter wakeups(&rig.module->ModuleScheduler());
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state, [] {},
        [&] {
            wakeups.Begin();
            const bool read = rig.ThroughDriver();
            wakeups.End();
            return read;
        },
        "the read path lost, doubled or changed bytes", [&] { return rig.ModuleAlone(); }, "module transfer failed");
    const double bytes = double(kBytesPerIteration) * double(count) * double(state.iterations());
    kelo_bench::ReportBesideModule(state, "driver", bytes, seconds);
    wakeups.Report(state, bytes / double(kChunk), "transfer");
}

void BM_SerialReadPath(benchmark::State& state) { ReadPorts(state, 1); }
BENCHMARK(BM_SerialReadPath)->Unit(benchmark::kMillisecond)->Iterations(8)->Apply(kelo_bench::WithRange);

void BM_SerialReadThreePortsAtOnce(benchmark::State& state) { ReadPorts(state, 3); }
BENCHMARK(BM_SerialReadThreePortsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

} // namespace
