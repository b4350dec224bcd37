// Packets and bytes per second along the whole road of the network driver: lists from the stack through the
// miniport's send path, the USB transport's transmit path and the simulated module's bulk-out pipe; and
// packets from the module's bulk-in pipe through the transport's receive path and the miniport's indication
// and return. The adapter is brought up and connected on the module as the WWAN service does it. Every packet
// is numbered and checked at the far end (each byte, in order, once). Beside each direction the module alone
// moves the same packets in the same run (on a second network function, straight to the function, with as
// many transfers in flight as the transport keeps), and the counters give the road's rate, its ratio to the
// module alone ("road_vs_module") and the hand-offs per packet. Sizes: 64 bytes, 512 (the bulk packet size:
// every send adds a zero-length packet) and 1,500; and two adapters sending at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/sim/sim_fixture.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "module_alone.h"
#include "ndis_scene.h"
#include "net_lists.h"
#include "ratio.h"
#include "runs.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using Frame = std::vector<uint8_t>;

constexpr int kBatch = 16;                 // lists in one chain, as the stack hands them over
constexpr int kPacketsPerRound = 2048;

// A UDP datagram to the discard port: the module's side only counts it.
Frame Datagram(size_t total, ULONG from, ULONG to)
{
    return kelo_bench::Datagram(total, (const uint8_t*)&from, (const uint8_t*)&to, 9);
}

// The adapter up and connected on the module's network function over the USB transport, and a second network
// function of the same module configured straight from the bench, for the module alone. Every packet is
// numbered and checked at the far end: the module's network side for sends, the protocol above the miniport
// for receives.
struct Road {
    std::unique_ptr<KeloDemoModule> plugged;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = nullptr;
    bool up = false;
    sim::NetworkFunction* alone = nullptr;
    sim::test::Pipes pipes;
    USBD_PIPE_HANDLE aloneIn = nullptr;
    USBD_PIPE_HANDLE aloneOut = nullptr;
    std::unique_ptr<kelo_bench::StreamCheck> atModule, atStack, atAlone;
    std::unique_ptr<kelo_bench::ModuleAlone> moduleAlone;
    std::unique_ptr<kelo_bench::ListBatch> chains[2];
    Frame inbound;

    // The driver is loaded by the caller; `instance` names the adapter's device.
    Road(const char16_t* instance, const char16_t* guid, uint64_t luid, size_t size, bool outbound)
    {
        plugged = std::make_unique<KeloDemoModule>(instance, guid);
        // Each module its own identity, as two real modules have: responses are announced per module.
        std::u16string name(instance);
        plugged->function.SetIdentity(sim::Bytes(name.end() - std::min<size_t>(name.size(), 16), name.end()));
        if (ndis::InitializeAdapter(plugged->pdo, &id, luid) != NDIS_STATUS_SUCCESS) {
            return;
        }
        adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        FILE* quiet = std::fopen("/dev/null", "w");
        up = KeloDemoConnect(quiet != nullptr ? quiet : stderr, id, adapter, plugged->hcp);
        if (quiet != nullptr) {
            std::fclose(quiet);
        }
        ndis::RecordReceiveData(false);
        const Frame outPacket = Datagram(size, adapter->Ipv4Address, adapter->Ipv4Gateway);
        inbound = Datagram(size, adapter->Ipv4Gateway, adapter->Ipv4Address);
        const Frame& packet = outbound ? outPacket : inbound;
        atModule = std::make_unique<kelo_bench::StreamCheck>(outPacket);
        atStack = std::make_unique<kelo_bench::StreamCheck>(inbound);
        atAlone = std::make_unique<kelo_bench::StreamCheck>(packet);
        chains[0] = std::make_unique<kelo_bench::ListBatch>(outPacket, kBatch);
        chains[1] = std::make_unique<kelo_bench::ListBatch>(outPacket, kBatch);
        plugged->function.SetNetworkSide([this](const uint8_t* data, size_t n) { atModule->Take(data, n); });
        ndis::SetReceiveSink(id, [this](const uint8_t* data, size_t n) { atStack->Take(data, n); });
        alone = &plugged->usb.AddNetwork({});
        alone->SetNetworkSide([this](const uint8_t* data, size_t n) { atAlone->Take(data, n); });
        up = up && sim::test::Configure(*alone, &pipes) == USBD_STATUS_SUCCESS;
        for (const auto& p : pipes.byEndpoint) {
            if (p.second.PipeType == UsbdPipeTypeBulk) {
                (USB_ENDPOINT_DIRECTION_IN(p.first) ? aloneIn : aloneOut) = p.second.PipeHandle;
            }
        }
        moduleAlone = std::make_unique<kelo_bench::ModuleAlone>(*alone, aloneIn, aloneOut, packet);
    }
    ~Road()
    {
        if (adapter != nullptr) {
            ndis::SetReceiveSink(id, {});
            ndis::HaltAdapter(id);
        }
        plugged->function.SetNetworkSide({});
        if (alone != nullptr) {
            alone->SetNetworkSide({});
        }
        chains[0].reset();
        chains[1].reset();
        plugged.reset();
    }

    // The next chain of kBatch lists, numbered from the module's next expected number plus `ahead`.
    PNET_BUFFER_LIST NumberedChain(int sent)
    {
        kelo_bench::ListBatch& batch = *chains[(sent / kBatch) % 2];
        for (int i = 0; i < kBatch; i++) {
            kelo_bench::Number(batch.data[i].data(), batch.data[i].size(), sendNumber_++);
        }
        return batch.Chain();
    }

    // kPacketsPerRound packets as chains of kBatch lists, one chain in flight while the next is handed over;
    // done once every list completed and the module took every packet, each once, in order, whole.
    bool Send()
    {
        uint64_t completed = ndis::SendCompletionCount(id);
        const uint64_t arrived = atModule->Next();
        for (int sent = 0; sent < kPacketsPerRound; sent += kBatch) {
            if (sent >= 2 * kBatch && !ndis::WaitSendCompletions(id, completed + sent - kBatch, std::chrono::seconds(10))) {
                return false;
            }
            ndis::SendNetBufferLists(id, NumberedChain(sent));
        }
        return ndis::WaitSendCompletions(id, completed + kPacketsPerRound, std::chrono::seconds(10)) &&
               atModule->WaitFor(arrived + kPacketsPerRound);
    }
    // kPacketsPerRound numbered packets pushed on the bulk-in pipe kBatch at a time, at most two batches ahead
    // of the indications; done once the protocol above took every one, once, in order, whole (the host gives
    // each list back from its return DPC).
    bool Receive()
    {
        const uint64_t received = ndis::ReceiveCount(id);
        const uint64_t first = atStack->Next();
        for (int pushed = 0; pushed < kPacketsPerRound; pushed += kBatch) {
            if (pushed >= 2 * kBatch && !ndis::WaitReceives(id, received + pushed - kBatch, std::chrono::seconds(10))) {
                return false;
            }
            for (int i = 0; i < kBatch; i++) {
                kelo_bench::Number(inbound.data(), inbound.size(), first + (uint64_t)(pushed + i));
                plugged->function.PushBulkIn(inbound);
            }
        }
        return ndis::WaitReceives(id, received + kPacketsPerRound, std::chrono::seconds(10)) &&
               atStack->WaitFor(first + kPacketsPerRound);
    }

    bool AloneSend() { return moduleAlone->Send(kPacketsPerRound, *atAlone); }
    bool AloneReceive() { return moduleAlone->Receive(kPacketsPerRound, kBatch, *atAlone); }

private:
    uint64_t sendNumber_ = 0;
};

// The network driver loaded on a reset stand-in, unloaded and the stand-in reset again when this goes.
struct Driver {
    PDRIVER_OBJECT driver = nullptr;
    Driver()
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
        ndis::Reset();
        if (!NT_SUCCESS(kernel::LoadDriver(u"kelondis", DriverEntry, &driver))) {
            driver = nullptr;
        }
    }
    ~Driver()
    {
        if (driver != nullptr) {
            kernel::UnloadDriver(driver);
        }
        kernel::Reset();
    }
};

struct OneRoad {
    Driver loaded;
    Road road;
    OneRoad(size_t size, bool outbound)
        : road(u"USB\\VID_2A1C&PID_0101&MI_00\\ROAD", u"{5B33AC9D-1732-46D8-8861-317E1421B2B0}", 0x0006000000000001ull,
               size, outbound)
    {
        road.up = road.up && loaded.driver != nullptr;
    }
};

template <class Path, class Alone>
void Measure(benchmark::State& state, const sim::Scheduler& module, double packetsPerRun, size_t size, Path&& road,
             Alone&& aloneRun)
{
    kelo_bench::WakeupMeter wakeups(&module);
    const kelo_bench::SecondsBeside seconds = kelo_bench::TimeEachBesideBaseline(
        state, [] {},
        [&] {
            wakeups.Begin();
            const bool carried = road();
            wakeups.End();
            return carried;
        },
        "a packet went wrong on the road", aloneRun, "a module transfer failed");
    const double packets = packetsPerRun * double(state.iterations());
    kelo_bench::ReportBesideModule(state, "road", packets * double(size), seconds);
    state.counters["road_packets_per_s"] = seconds.path > 0 ? packets / seconds.path : 0;
    wakeups.Report(state, packets, "packet");
}

void BM_RoadSend(benchmark::State& state)
{
    OneRoad on((size_t)state.range(0), true);
    if (!on.road.up) {
        state.SkipWithError("the adapter did not come up connected");
        return;
    }
    Road& road = on.road;
    Measure(state, road.plugged->usb.ModuleScheduler(), kPacketsPerRound, (size_t)state.range(0),
            [&] { return road.Send(); }, [&] { return road.AloneSend(); });
}
BENCHMARK(BM_RoadSend)->Arg(64)->Arg(512)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

void BM_RoadReceive(benchmark::State& state)
{
    OneRoad on((size_t)state.range(0), false);
    if (!on.road.up) {
        state.SkipWithError("the adapter did not come up connected");
        return;
    }
    Road& road = on.road;
    Measure(state, road.plugged->usb.ModuleScheduler(), kPacketsPerRound, (size_t)state.range(0),
            [&] { return road.Receive(); }, [&] { return road.AloneReceive(); });
}
BENCHMARK(BM_RoadReceive)->Arg(64)->Arg(512)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

// Two adapters, each on its own module, sending at once from two threads (as two connections would), beside
// both modules alone at once; wake-ups counted on the first module's scheduler and the kernel's.
void BM_RoadSendOnTwoAdapters(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    Driver loaded;
    Road first(u"USB\\VID_2A1C&PID_0101&MI_00\\ROAD1", u"{5B33AC9D-1732-46D8-8861-317E1421B2B1}", 0x0006000000000001ull,
               size, true);
    Road second(u"USB\\VID_2A1C&PID_0101&MI_00\\ROAD2", u"{5B33AC9D-1732-46D8-8861-317E1421B2B2}",
                0x0006000000000002ull, size, true);
    if (loaded.driver == nullptr || !first.up || !second.up) {
        state.SkipWithError("the adapters did not come up connected");
        return;
    }
    auto both = [](auto&& a, auto&& b) {
        bool other = false;
        std::thread peer([&] { other = b(); });
        const bool mine = a();
        peer.join();
        return mine && other;
    };
    Measure(state, first.plugged->usb.ModuleScheduler(), 2.0 * kPacketsPerRound, size,
            [&] { return both([&] { return first.Send(); }, [&] { return second.Send(); }); },
            [&] { return both([&] { return first.AloneSend(); }, [&] { return second.AloneSend(); }); });
}
BENCHMARK(BM_RoadSendOnTwoAdapters)->Arg(1500)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(kelo_bench::WithRange);

} // namespace
