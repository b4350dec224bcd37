// Packets and bytes per second through the network transport's transmit and receive paths and the
// simulated module's bulk pipes (IRPs built as the miniport builds them, completed through the transport's
// completion thread), beside the same packets moved by the module alone (straight to the function, with as
// many transfers in flight as the transport keeps) in the same run; and the control channel's round trip (a
// request sent, the module's answer announced on the interrupt pipe, read and handed to a waiting control
// read). Every packet is numbered and checked at the far end (each byte, in order, once). Counters: both
// rates, their ratio ("path_vs_module") and the hand-offs per packet or round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/ndismbb/usb_device_fixture.h"
#include "../tests/sim/sim_fixture.h"
#include "hvusb_data.h"
#include "module_alone.h"
#include "net_lists.h"
#include "ratio.h"
#include "runs.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using namespace kelo::test;
using Clock = std::chrono::steady_clock;

constexpr int kPacketsPerRound = 2048;
constexpr int kWritesInFlight = 16;

// One reusable request of the miniport's kind: its own IRP and buffer, a completion routine that counts and,
// for a read, hands what it read to the check.
struct Request {
    PIRP irp = nullptr;
    std::vector<uint8_t> buffer;
    std::atomic<int>* done = nullptr;
    kelo_bench::StreamCheck* read = nullptr;

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* request = static_cast<Request*>(context);
        if (request->read != nullptr) {
            request->read->Take(request->buffer.data(),
                                NT_SUCCESS(irp->IoStatus.Status) ? (size_t)irp->IoStatus.Information : 0);
        }
        request->done->fetch_add(1, std::memory_order_release);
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
    const kelo_bench::Frame packet;
    kelo_bench::StreamCheck atModule{packet};
    kelo_bench::StreamCheck atHost{packet};
    kelo_bench::StreamCheck atAlone{packet};
    std::unique_ptr<kelo_bench::ModuleAlone> moduleAlone;
    uint64_t sendNumber = 0;

    explicit Rig(size_t size = 64) : packet(size, 0x45)
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
        UsbWorld::Make({});
        kernel::LoadDriver(u"hvusbbench", UsbDeviceDriverEntry, &driver);
        device = gWorld->Create(driver);
        gWorld->function->SetIpRouting(false);
        control = std::make_unique<Call>(device, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL, Frame{},
                                         HVUSB_MAX_CONTROL_RESPONSE);
        if (!EnableReads(device)) {
            std::fprintf(stderr, "the transport's reads did not start\n");
            std::abort();
        }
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
            r.buffer.assign(HVUSB_DATA_READ_LENGTH, 0x45);
            r.done = &done;
        }
        gWorld->function->SetNetworkSide([this](const uint8_t* data, size_t n) { atModule.Take(data, n); });
        alone->SetNetworkSide([this](const uint8_t* data, size_t n) { atAlone.Take(data, n); });
        moduleAlone = std::make_unique<kelo_bench::ModuleAlone>(*alone, aloneIn, aloneOut, packet);
    }
    ~Rig()
    {
        gWorld->function->SetNetworkSide({});
        alone->SetNetworkSide({});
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

    void IssueWrite(int slot)
    {
        Request& r = requests[slot];
        kelo_bench::Number(r.buffer.data(), packet.size(), sendNumber++);
        r.Issue(device, IRP_MJ_WRITE, (ULONG)packet.size());
    }
    // kPacketsPerRound numbered writes, at most kWritesInFlight outstanding, every one taken by the module
    // once, in order, whole.
    bool Send()
    {
        done = 0;
        const uint64_t first = atModule.Next();
        int issued = 0;
        for (; issued < kWritesInFlight; issued++) {
            IssueWrite(issued);
        }
        while (issued < kPacketsPerRound) {
            if (!WaitDone(issued - kWritesInFlight + 1)) {
                return false;
            }
            IssueWrite(issued % kWritesInFlight);
            issued++;
        }
        return WaitDone(kPacketsPerRound) && atModule.WaitFor(first + kPacketsPerRound);
    }
    // kPacketsPerRound numbered packets from the module (made before the timed region), each into one of the
    // reads kept posted and checked as its read completes.
    bool Receive(std::vector<sim::Bytes>& packets)
    {
        const int reads = HVUSB_L2_RECORDS;
        const uint64_t first = atHost.Next();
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
        for (sim::Bytes& p : packets) {
            gWorld->function->PushBulkIn(std::move(p));
            topUp();
        }
        while (posted < kPacketsPerRound) {
            if (!WaitDone(posted - reads + 1)) {
                return false;
            }
            topUp();
        }
        return WaitDone(kPacketsPerRound) && atHost.WaitFor(first + kPacketsPerRound);
    }
    // The packets Receive hands the module, numbered on from what the host took.
    void NumberedPackets(std::vector<sim::Bytes>& into)
    {
        const uint64_t first = atHost.Next();
        into.assign(kPacketsPerRound, packet);
        for (int i = 0; i < kPacketsPerRound; i++) {
            kelo_bench::Number(into[i].data(), into[i].size(), first + (uint64_t)i);
        }
    }

    bool AloneSend() { return moduleAlone->Send(kPacketsPerRound, atAlone); }
    bool AloneReceive() { return moduleAlone->Receive(kPacketsPerRound, kWritesInFlight, atAlone); }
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
    const size_t size = (size_t)state.range(0);
    Rig rig(size);
    kelo_bench::WakeupMeter wakeups(&gWorld->module->ModuleScheduler());
    auto send = [&] {
        wakeups.Begin();
        const bool ok = rig.Send();
        wakeups.End();
        return ok;
    };
    Measure(state, size, send, [&] { return rig.AloneSend(); });
    wakeups.Report(state, double(kPacketsPerRound) * double(state.iterations()), "packet");
}
BENCHMARK(BM_TransportSend)->Arg(64)->Arg(512)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

void BM_TransportReceive(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    Rig rig(size);
    for (Request& r : rig.requests) {
        r.read = &rig.atHost;
    }
    std::vector<sim::Bytes> forPath;
    kelo_bench::WakeupMeter wakeups(&gWorld->module->ModuleScheduler());
    auto receive = [&] {
        wakeups.Begin();
        const bool ok = rig.Receive(forPath);
        wakeups.End();
        return ok;
    };
    Measure(state, size, receive, [&] { return rig.AloneReceive(); }, [&] { rig.NumberedPackets(forPath); });
    wakeups.Report(state, double(kPacketsPerRound) * double(state.iterations()), "packet");
}
BENCHMARK(BM_TransportReceive)->Arg(64)->Arg(512)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

// A control channel request of the miniport's kind, reused: built before the counted region, dispatched in
// it, its completion told on a condition variable (the transport may complete it on any thread).
struct ControlRequest {
    PIRP irp = nullptr;
    std::vector<uint8_t> buffer;
    std::mutex mutex;
    std::condition_variable doneCv;
    bool done = false;

    ControlRequest(PDEVICE_OBJECT device, size_t length) : buffer(length)
    {
        irp = IoAllocateIrp((CCHAR)(device->StackSize + HVUSB_IO_STACK_EXTRA), FALSE);
    }
    ~ControlRequest() { IoFreeIrp(irp); }
    ControlRequest(const ControlRequest&) = delete;
    ControlRequest& operator=(const ControlRequest&) = delete;

    void Prepare(ULONG code, const Frame& input, ULONG outputLength)
    {
        IoReuseIrp(irp, STATUS_SUCCESS);
        std::copy(input.begin(), input.end(), buffer.begin());
        irp->AssociatedIrp.SystemBuffer = buffer.data();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
        next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        done = false;
    }
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto* request = static_cast<ControlRequest*>(context);
        std::lock_guard<std::mutex> lock(request->mutex);
        request->done = true;
        request->doneCv.notify_one();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // TRUE once it completed, within five seconds.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return doneCv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
    }
    Frame Read() const
    {
        return Frame(buffer.begin(), buffer.begin() + (ptrdiff_t)std::min<size_t>(irp->IoStatus.Information, buffer.size()));
    }
};

// One control request and its answer: a control read and SEND_CONTROL dispatched, the module's answer
// announced on the interrupt pipe, read and handed to the waiting read. Both requests are built before the
// counted region and the answer queued at the module's end then too, so the region holds the two dispatches,
// the answer's way up and both completions, not the rig's work.
void BM_ControlRoundTrip(benchmark::State& state)
{
    Rig rig;
    const Frame request = {1, 12, 0, 0, 3, 1, 0, 1, 0, 0x20, 0, 0, 0};
    const Frame answer = {1, 12, 0, 0x80, 3, 1, 2, 1, 0, 0x20, 0, 0, 0};
    double seconds = 0;
    int64_t rounds = 0;
    IoCancelIrp(rig.control->Irp());
    AwaitCompletions({rig.control.get()});
    ControlRequest read(rig.device, HVUSB_MAX_CONTROL_RESPONSE);
    ControlRequest send(rig.device, request.size());
    kelo_bench::WakeupMeter wakeups(&gWorld->module->ModuleScheduler());
    for (auto _ : state) {
        read.Prepare(IOCTL_HVDEV_READ_CONTROL, Frame{}, HVUSB_MAX_CONTROL_RESPONSE);
        send.Prepare(IOCTL_HVDEV_SEND_CONTROL, request, 0);
        Frame answered = answer;
        wakeups.Begin();
        const auto t0 = Clock::now();
        HVUSB_CallDevice(rig.device, read.irp);
        HVUSB_CallDevice(rig.device, send.irp);
        gWorld->endpoint.Respond(std::move(answered));
        const bool completed = read.Wait() && send.Wait();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        wakeups.End();
        if (!completed) {
            state.SkipWithError("no answer");
            return;
        }
        if (!NT_SUCCESS(read.irp->IoStatus.Status) || !NT_SUCCESS(send.irp->IoStatus.Status) || read.Read() != answer) {
            state.SkipWithError("the answer read is not the module's");
            return;
        }
        rounds++;
    }
    state.counters["round_trip_us"] = rounds > 0 ? seconds / double(rounds) * 1e6 : 0;
    wakeups.Report(state, double(rounds), "round_trip");
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->Apply(kelo_bench::WithRange);

} // namespace
