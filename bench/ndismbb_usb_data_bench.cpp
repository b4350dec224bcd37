// Packets and bytes per second through the network transport's transmit and receive paths and the
// simulated module's bulk pipes (IRPs built as the miniport builds them, completed through the transport's
// completion thread), beside the same packets moved by the module alone (one bulk transfer each, straight
// to the function) in the same run; and the control channel's round trip (a request sent, the module's
// answer announced on the interrupt pipe, read and handed to a waiting control read). Counters: both rates,
// their ratio ("path_vs_module"), and the path's rate in multiples of the 53.2 MB/s a USB 2.0 high-speed
// bulk pipe carries at most (the goal is 10 or more for 1,500-byte packets).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/ndismbb/usb_device_fixture.h"
#include "../tests/sim/sim_fixture.h"
#include "hvusb_data.h"
#include "ratio.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using namespace kelo::test;
using Clock = std::chrono::steady_clock;

constexpr int kPacketsPerRound = 2048;
constexpr int kWritesInFlight = 16;

// One reusable request of the miniport's kind: its own IRP and buffer, a completion routine that counts.
struct Request {
    PIRP irp = nullptr;
    std::vector<uint8_t> buffer;
    std::atomic<int>* done = nullptr;

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        static_cast<Request*>(context)->done->fetch_add(1, std::memory_order_release);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    void Issue(PDEVICE_OBJECT device, UCHAR major, ULONG length)
    {
        IoReuseIrp(irp, STATUS_SUCCESS);
        irp->AssociatedIrp.SystemBuffer = buffer.data();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        if (major == IRP_MJ_READ) {
            next->Parameters.Read.Length = length;
        } else {
            next->Parameters.Write.Length = length;
        }
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        HVUSB_CallDevice(device, irp);
    }
};

// Counts the packets a function's bulk-out pipe takes, each checked whole and byte for byte, without keeping
// them: the function's own packet list would grow by every packet of a round (heap growth and page faults
// in the module's thread) and cost the path and the module alone more than their own work.
struct PacketSink {
    sim::Bytes expected;
    std::atomic<int> whole{0};
    std::atomic<int> wrong{0};

    void Attach(sim::NetworkFunction* function, size_t size, uint8_t fill)
    {
        expected.assign(size, fill);
        function->SetNetworkSide([this](const uint8_t* data, size_t length) {
            const bool ok = length == expected.size() && std::memcmp(data, expected.data(), length) == 0;
            (ok ? whole : wrong).fetch_add(1, std::memory_order_relaxed);
        });
    }
    // TRUE when exactly count whole packets came since the last call.
    bool Took(int count)
    {
        const int took = whole.exchange(0);
        const int bad = wrong.exchange(0);
        return took == count && bad == 0;
    }
};

struct Rig {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::unique_ptr<Call> control;
    sim::NetworkFunction* alone = nullptr;
    sim::test::Pipes pipes;
    USBD_PIPE_HANDLE aloneIn = nullptr;
    USBD_PIPE_HANDLE aloneOut = nullptr;
    std::vector<Request> requests;
    std::atomic<int> done{0};
    PacketSink sent;
    PacketSink aloneSent;

    Rig()
    {
        kernel::Reset();
        UsbWorld::Make({});
        kernel::LoadDriver(u"hvusbbench", UsbDeviceDriverEntry, &driver);
        device = gWorld->Create(driver);
        gWorld->function->SetIpRouting(false);
        control = std::make_unique<Call>(device, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL, Frame{},
                                         HVUSB_MAX_CONTROL_RESPONSE);
        HVUSB_SetReadState(HVUSB_Ext(device), FALSE);
        alone = &gWorld->module->AddNetwork({});
        alone->SetIpRouting(false);
        sim::test::Configure(*alone, &pipes);
        for (const auto& p : pipes.byEndpoint) {
            if (p.second.PipeType == UsbdPipeTypeBulk) {
                (USB_ENDPOINT_DIRECTION_IN(p.first) ? aloneIn : aloneOut) = p.second.PipeHandle;
            }
        }
        requests.resize(HVUSB_L2_RECORDS);
        for (Request& r : requests) {
            r.irp = IoAllocateIrp((CCHAR)(device->StackSize + HVUSB_IO_STACK_EXTRA), FALSE);
            r.buffer.resize(HVUSB_DATA_READ_LENGTH);
            r.done = &done;
        }
    }
    ~Rig()
    {
        IoCancelIrp(control->Irp());
        AwaitCompletions({control.get()});
        control.reset();
        UsbWorld::Destroy(device);
        for (Request& r : requests) {
            IoFreeIrp(r.irp);
        }
        kernel::UnloadDriver(driver);
        kernel::Reset();
    }
    bool WaitDone(int count)
    {
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (done.load(std::memory_order_acquire) < count) {
            if (Clock::now() > limit) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    // kPacketsPerRound writes, at most kWritesInFlight outstanding, every one taken whole by the module.
    bool Send(size_t size)
    {
        done = 0;
        int issued = 0;
        for (; issued < kWritesInFlight; issued++) {
            requests[issued].Issue(device, IRP_MJ_WRITE, (ULONG)size);
        }
        while (issued < kPacketsPerRound) {
            if (!WaitDone(issued - kWritesInFlight + 1)) {
                return false;
            }
            requests[issued % kWritesInFlight].Issue(device, IRP_MJ_WRITE, (ULONG)size);
            issued++;
        }
        const bool ok = WaitDone(kPacketsPerRound);
        return sent.Took(kPacketsPerRound) && ok;
    }
    // kPacketsPerRound packets from the module (made before the timed region), each into one of the reads
    // kept posted.
    bool Receive(std::vector<sim::Bytes>& packets)
    {
        const int reads = HVUSB_L2_RECORDS;
        int posted = 0;
        auto topUp = [&] {
            // Reads complete in the order they were posted: the one a slot held before is done.
            while (posted < kPacketsPerRound && done.load(std::memory_order_acquire) > posted - reads) {
                requests[posted % reads].Issue(device, IRP_MJ_READ, HVUSB_DATA_READ_LENGTH);
                posted++;
            }
        };
        done = 0;
        topUp();
        for (sim::Bytes& packet : packets) {
            gWorld->function->PushBulkIn(std::move(packet));
            topUp();
        }
        while (posted < kPacketsPerRound) {
            if (!WaitDone(posted - reads + 1)) {
                return false;
            }
            topUp();
        }
        return WaitDone(kPacketsPerRound);
    }

    bool AloneTransfer(USBD_PIPE_HANDLE pipe, size_t length, bool in, const sim::Bytes& out = {})
    {
        sim::test::TestTransfer t;
        sim::test::BuildTransfer(t, pipe, (ULONG)length, in, out);
        alone->Submit(&t);
        return t.Wait() && t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength == length;
    }
    bool AloneSend(size_t size)
    {
        for (int i = 0; i < kPacketsPerRound; i++) {
            if (!AloneTransfer(aloneOut, size, false, aloneSent.expected)) {
                return false;
            }
        }
        return aloneSent.Took(kPacketsPerRound);
    }
    bool AloneReceive(std::vector<sim::Bytes>& packets)
    {
        for (sim::Bytes& packet : packets) {
            const size_t size = packet.size();
            alone->PushBulkIn(std::move(packet));
            if (!AloneTransfer(aloneIn, size, true)) {
                return false;
            }
        }
        return true;
    }
};

// Prepare runs before each round, outside both timed regions.
template <class Path, class Alone, class Prepare>
void Measure(benchmark::State& state, size_t size, Path&& path, Alone&& aloneRun, Prepare&& prepare)
{
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state, prepare, path, "a packet went wrong on the transport's path", aloneRun, "a module transfer failed");
    const double packets = double(kPacketsPerRound) * double(state.iterations());
    kelo_bench::ReportBesideModule(state, "path", packets * double(size), seconds);
    state.counters["path_packets_per_s"] = seconds.path > 0 ? packets / seconds.path : 0;
}

template <class Path, class Alone>
void Measure(benchmark::State& state, size_t size, Path&& path, Alone&& aloneRun)
{
    Measure(state, size, path, aloneRun, [] {});
}

void BM_TransportSend(benchmark::State& state)
{
    Rig rig;
    const size_t size = (size_t)state.range(0);
    for (Request& r : rig.requests) {
        std::fill(r.buffer.begin(), r.buffer.end(), 0x45);
    }
    rig.sent.Attach(gWorld->function, size, 0x45);
    rig.aloneSent.Attach(rig.alone, size, 0x45);
    kelo_bench::WakeupMeter wakeups(&gWorld->module->ModuleScheduler());
    auto send = [&] {
        wakeups.Begin();
        const bool ok = rig.Send(size);
        wakeups.End();
        return ok;
    };
    Measure(state, size, send, [&] { return rig.AloneSend(size); });
    wakeups.Report(state, double(kPacketsPerRound) * double(state.iterations()), "packet");
}
BENCHMARK(BM_TransportSend)->Arg(64)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_TransportReceive(benchmark::State& state)
{
    Rig rig;
    const size_t size = (size_t)state.range(0);
    std::vector<sim::Bytes> forPath;
    std::vector<sim::Bytes> forAlone;
    auto prepare = [&] {
        forPath.assign(kPacketsPerRound, sim::Bytes(size, 0x45));
        forAlone.assign(kPacketsPerRound, sim::Bytes(size, 0x45));
    };
    Measure(state, size, [&] { return rig.Receive(forPath); }, [&] { return rig.AloneReceive(forAlone); }, prepare);
}
BENCHMARK(BM_TransportReceive)->Arg(64)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4);

// One control request and its answer: SEND_CONTROL, the module's answer announced, read and delivered.
void BM_ControlRoundTrip(benchmark::State& state)
{
    Rig rig;
    const Frame request = {1, 12, 0, 0, 3, 1, 0, 1, 0, 0x20, 0, 0, 0};
    const Frame answer = {1, 12, 0, 0x80, 3, 1, 2, 1, 0, 0x20, 0, 0, 0};
    double seconds = 0;
    int64_t rounds = 0;
    IoCancelIrp(rig.control->Irp());
    AwaitCompletions({rig.control.get()});
    for (auto _ : state) {
        auto read = std::make_unique<Call>(rig.device, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL, Frame{},
                                           HVUSB_MAX_CONTROL_RESPONSE);
        auto t0 = Clock::now();
        Call send(rig.device, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL, request, 0);
        gWorld->endpoint.Respond(answer);
        const auto limit = t0 + std::chrono::seconds(5);
        while (read->Completions() == 0 || send.Completions() == 0) {
            if (Clock::now() > limit) {
                state.SkipWithError("no answer");
                return;
            }
            std::this_thread::yield();
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        rounds++;
    }
    state.counters["round_trip_us"] = rounds > 0 ? seconds / double(rounds) * 1e6 : 0;
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
