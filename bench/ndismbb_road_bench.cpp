// Packets and bytes per second along the whole road of the network driver: lists from the stack through the
// miniport's send path, the USB transport's transmit path and the simulated module's bulk-out pipe; and
// packets from the module's bulk-in pipe through the transport's receive path and the miniport's indication
// and return. The adapter is brought up and connected on the module as the WWAN service does it. Beside each
// direction the module alone moves the same packets in the same run (one bulk transfer each on a second
// network function, straight to the function), and the counters give the road's rate, its ratio to the
// module alone ("road_vs_module"), its multiple of USB 2.0 high-speed bulk's 53.2 MB/s and its share of the
// goal (ten times that for 1,500-byte packets on one core), and the kernel stand-in's wake-ups per packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "../tests/sim/sim_fixture.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "ndis_scene.h"
#include "net_lists.h"
#include "ratio.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using Frame = std::vector<uint8_t>;

constexpr int kBatch = 16;                 // lists in one chain, as the stack hands them over
constexpr int kPacketsPerRound = 2048;
constexpr double kGoalBytesPerSecond = 10 * kelo_bench::kUsb2HighSpeedBulk;

// A UDP datagram to the discard port: the module's side only counts it.
Frame Datagram(size_t total, ULONG from, ULONG to)
{
    return kelo_bench::Datagram(total, (const uint8_t*)&from, (const uint8_t*)&to, 9);
}

// Packets counted as they arrive somewhere; a waiter is woken only once the count it waits for is reached.
class Arrivals {
public:
    void Add(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_++;
        bytes_ += bytes;
        if (count_ >= awaited_) {
            reached_.notify_one();
        }
    }
    bool WaitFor(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = count;
        bool reached = reached_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
        awaited_ = UINT64_MAX;
        return reached;
    }
    uint64_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable reached_;
    uint64_t count_ = 0;
    uint64_t bytes_ = 0;
    uint64_t awaited_ = UINT64_MAX;
};

// The adapter up and connected on the module's network function over the USB transport, and a second network
// function of the same module configured straight from the bench, for the module alone.
struct Road {
    std::unique_ptr<KeloDemoModule> plugged;
    PDRIVER_OBJECT driver = nullptr;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = nullptr;
    bool up = false;
    Arrivals atModule;
    sim::NetworkFunction* alone = nullptr;
    sim::test::Pipes pipes;
    USBD_PIPE_HANDLE aloneIn = nullptr;
    USBD_PIPE_HANDLE aloneOut = nullptr;
    Arrivals atAlone;

    Road()
    {
        kernel::Reset();
        ndis::Reset();
        plugged = std::make_unique<KeloDemoModule>(u"USB\\VID_2A1C&PID_0101&MI_00\\ROAD",
                                                   u"{5B33AC9D-1732-46D8-8861-317E1421B2B0}");
        if (!NT_SUCCESS(kernel::LoadDriver(u"kelondis", DriverEntry, &driver)) ||
            ndis::InitializeAdapter(plugged->pdo, &id, 0x0006000000000001ull) != NDIS_STATUS_SUCCESS) {
            return;
        }
        adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        FILE* quiet = std::fopen("/dev/null", "w");
        up = KeloDemoConnect(quiet != nullptr ? quiet : stderr, id, adapter, plugged->hcp);
        if (quiet != nullptr) {
            std::fclose(quiet);
        }
        ndis::RecordReceiveData(false);
        plugged->function.SetNetworkSide([this](const uint8_t*, size_t n) { atModule.Add(n); });
        alone = &plugged->usb.AddNetwork({});
        alone->SetNetworkSide([this](const uint8_t*, size_t n) { atAlone.Add(n); });
        up = up && sim::test::Configure(*alone, &pipes) == USBD_STATUS_SUCCESS;
        for (const auto& p : pipes.byEndpoint) {
            if (p.second.PipeType == UsbdPipeTypeBulk) {
                (USB_ENDPOINT_DIRECTION_IN(p.first) ? aloneIn : aloneOut) = p.second.PipeHandle;
            }
        }
    }
    ~Road()
    {
        if (adapter != nullptr) {
            ndis::HaltAdapter(id);
        }
        plugged->function.SetNetworkSide({});
        if (alone != nullptr) {
            alone->SetNetworkSide({});
        }
        if (driver != nullptr) {
            kernel::UnloadDriver(driver);
        }
        plugged.reset();
        kernel::Reset();
    }

    Frame Outbound(size_t size) const { return Datagram(size, adapter->Ipv4Address, adapter->Ipv4Gateway); }
    Frame Inbound(size_t size) const { return Datagram(size, adapter->Ipv4Gateway, adapter->Ipv4Address); }

    // kPacketsPerRound packets as chains of kBatch lists, one chain in flight while the next is handed over;
    // done once every list completed and the module took every packet.
    bool Send(kelo_bench::ListBatch* chains[2])
    {
        uint64_t completed = ndis::SendCompletionCount(id);
        const uint64_t arrived = atModule.Count();
        for (int sent = 0; sent < kPacketsPerRound; sent += kBatch) {
            if (sent >= 2 * kBatch && !ndis::WaitSendCompletions(id, completed + sent - kBatch, std::chrono::seconds(10))) {
                return false;
            }
            ndis::SendNetBufferLists(id, chains[(sent / kBatch) % 2]->Chain());
        }
        return ndis::WaitSendCompletions(id, completed + kPacketsPerRound, std::chrono::seconds(10)) &&
               atModule.WaitFor(arrived + kPacketsPerRound);
    }
    // kPacketsPerRound packets pushed on the bulk-in pipe kBatch at a time, at most two batches ahead of the
    // indications; done once every one was indicated (the host gives each back from its return DPC).
    bool Receive(const Frame& packet)
    {
        const uint64_t received = ndis::ReceiveCount(id);
        for (int pushed = 0; pushed < kPacketsPerRound; pushed += kBatch) {
            if (pushed >= 2 * kBatch && !ndis::WaitReceives(id, received + pushed - kBatch, std::chrono::seconds(10))) {
                return false;
            }
            for (int i = 0; i < kBatch; i++) {
                plugged->function.PushBulkIn(packet);
            }
        }
        return ndis::WaitReceives(id, received + kPacketsPerRound, std::chrono::seconds(10));
    }

    bool AloneTransfer(USBD_PIPE_HANDLE pipe, size_t length, bool in)
    {
        sim::test::TestTransfer t;
        sim::test::BuildTransfer(t, pipe, (ULONG)length, in);
        alone->Submit(&t);
        return t.Wait() && t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength == length;
    }
    bool AloneSend(size_t size)
    {
        const uint64_t arrived = atAlone.Count();
        for (int i = 0; i < kPacketsPerRound; i++) {
            if (!AloneTransfer(aloneOut, size, false)) {
                return false;
            }
        }
        return atAlone.WaitFor(arrived + kPacketsPerRound);
    }
    bool AloneReceive(const Frame& packet)
    {
        for (int i = 0; i < kPacketsPerRound; i++) {
            alone->PushBulkIn(packet);
            if (!AloneTransfer(aloneIn, packet.size(), true)) {
                return false;
            }
        }
        return true;
    }
};

template <class Path, class Alone>
void Measure(benchmark::State& state, Road& on, size_t size, Path&& road, Alone&& aloneRun)
{
    kelo_bench::WakeupMeter wakeups(&on.plugged->usb.ModuleScheduler());
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state, [] {},
        [&] {
            wakeups.Begin();
            const bool carried = road();
            wakeups.End();
            return carried;
        },
        "a packet went wrong on the road", aloneRun, "a module transfer failed");
    const double packets = double(kPacketsPerRound) * double(state.iterations());
    const double roadRate = kelo_bench::ReportBesideModule(state, "road", packets * double(size), seconds);
    state.counters["road_packets_per_s"] = seconds.path > 0 ? packets / seconds.path : 0;
    state.counters["goal_share"] = roadRate / kGoalBytesPerSecond;
    wakeups.Report(state, packets, "packet");
}

void BM_RoadSend(benchmark::State& state)
{
    Road road;
    if (!road.up) {
        state.SkipWithError("the adapter did not come up connected");
        return;
    }
    const size_t size = (size_t)state.range(0);
    kelo_bench::ListBatch first(road.Outbound(size), kBatch);
    kelo_bench::ListBatch second(road.Outbound(size), kBatch);
    kelo_bench::ListBatch* chains[2] = {&first, &second};
    Measure(state, road, size, [&] { return road.Send(chains); }, [&] { return road.AloneSend(size); });
}
BENCHMARK(BM_RoadSend)->Arg(64)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RoadReceive(benchmark::State& state)
{
    Road road;
    if (!road.up) {
        state.SkipWithError("the adapter did not come up connected");
        return;
    }
    const Frame packet = road.Inbound((size_t)state.range(0));
    Measure(state, road, packet.size(), [&] { return road.Receive(packet); }, [&] { return road.AloneReceive(packet); });
}
BENCHMARK(BM_RoadReceive)->Arg(64)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace
