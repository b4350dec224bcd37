// Packets and bytes per second through the network driver's send and receive paths on the wireless-WAN
// medium: lists from the stack, the driver's copy and write, the module's IP peer answering each UDP
// datagram, the read completion, the indication and the return. Beside each run a plain copy of the same
// bytes (send side and receive side) is timed in the same process, and the ratio is reported, together with
// the share of the goal (ten times USB 2.0's 53.2 MB/s of 1,500-byte packets on one core) by real time and
// by the processor time all threads spent, and the kernel stand-in's thread wake-ups per packet (sent and
// received back).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "fake_transport_hcp.h"
#include "hcp_client.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "net_lists.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using Frame = std::vector<uint8_t>;

constexpr int kBatch = 16;
constexpr double kGoalBytesPerSecond = 10 * 53.2e6;

// A UDP datagram of `total` bytes for the peer to send back (its echo port).
Frame Datagram(size_t total)
{
    const uint8_t from[4] = {10, 20, 30, 40};
    const uint8_t to[4] = {8, 8, 4, 4};
    return kelo_bench::Datagram(total, from, to, 7);
}

struct Rig {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = nullptr;
    std::unique_ptr<sim::HcpDevice> module;
    sim::IpPeer peer;

    Rig()
    {
        kernel::Reset();
        ndis::Reset();
        fake_transport::Reset();
        sim::HcpDeviceConfig config;
        config.linkProtocols = 0x2;
        module = std::make_unique<sim::HcpDevice>(config);
        fake_transport::SetCreateHook([this](PDEVICE_OBJECT d) { fake_transport::ConnectHcpDevice(d, module.get()); });
        kernel::LoadDriver(u"kelondis", DriverEntry, &driver);
        pdo = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\BENCH");
        kernel::RegSetString(kernel::DriverKeyPath(pdo), u"NetCfgInstanceId", u"{5B33AC9D-1732-46D8-8861-317E1421B29E}");
        ndis::InitializeAdapter(pdo, &id, 0x0006000000001234ull);
        adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        ndis::RecordReceiveData(false);
        fake_transport::RecordWrites(adapter->TransportDevice, false);
        fake_transport::SetPacketPeer(adapter->TransportDevice,
                                      [this](const Frame& packet) { return peer.OnPacket(packet.data(), packet.size()); });
        adapter->Ipv4Valid = 1;
        adapter->Ipv4Address = 0x281E140A;
        KeSetEvent(&adapter->MainEvents[MpMainEventConnected], IO_NO_INCREMENT, FALSE);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fake_transport::PendingDataReads(adapter->TransportDevice) < adapter->MPMaxDataReceives &&
               std::chrono::steady_clock::now() < deadline) {
            kernel::Settle(std::chrono::milliseconds(10));
        }
    }

    ~Rig()
    {
        ndis::HaltAdapter(id);
        fake_transport::DisconnectHcpDevice(adapter->TransportDevice);
        fake_transport::SetCreateHook({});
        kernel::UnloadDriver(driver);
        kernel::RemoveDevice(pdo);
        kernel::Reset();
    }
};

// Seconds per packet of a plain copy of the same bytes, once for the send side and once for the receive side.
double CopySecondsPerPacket(size_t size)
{
    Frame source = Datagram(size);
    Frame sent(size), received(size);
    constexpr int kRounds = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; i++) {
        std::memcpy(sent.data(), source.data(), size);
        benchmark::DoNotOptimize(sent.data());
        std::memcpy(received.data(), sent.data(), size);
        benchmark::DoNotOptimize(received.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_SendAndReceiveThroughTheModule(benchmark::State& state)
{
    size_t size = (size_t)state.range(0);
    Rig rig;
    kelo_bench::ListBatch batch(Datagram(size), kBatch);
    uint64_t sends = ndis::SendCompletionCount(rig.id);
    uint64_t receives = ndis::ReceiveCount(rig.id);
    kelo_bench::WakeupMeter wakeups;
    wakeups.Begin();
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    for (auto _ : state) {
        ndis::SendNetBufferLists(rig.id, batch.Chain());
        sends += kBatch;
        receives += kBatch;
        // The answers come after the writes that carried their requests completed: waiting for them first
        // wakes this thread once per batch, not twice.
        if (!ndis::WaitReceives(rig.id, receives, std::chrono::seconds(2)) ||
            !ndis::WaitSendCompletions(rig.id, sends, std::chrono::seconds(2))) {
            state.SkipWithError("packets did not come back");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpuSeconds = (double)(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    wakeups.End();
    double packets = (double)state.iterations() * kBatch;
    double driverPerPacket = packets > 0 ? seconds / packets : 0;
    double bytesPerSecond = driverPerPacket > 0 ? size / driverPerPacket : 0;
    state.SetItemsProcessed((int64_t)packets);
    state.SetBytesProcessed((int64_t)(packets * size));
    double copyPerPacket = CopySecondsPerPacket(size);
    state.counters["copy_ratio"] = copyPerPacket > 0 ? driverPerPacket / copyPerPacket : 0;
    state.counters["goal_share"] = bytesPerSecond / kGoalBytesPerSecond;
    // The same on the processor time of every thread (driver, stand-in and module), as if on one core.
    state.counters["goal_share_cpu"] = cpuSeconds > 0 ? packets * size / cpuSeconds / kGoalBytesPerSecond : 0;
    wakeups.Report(state, packets, "packet");
}
BENCHMARK(BM_SendAndReceiveThroughTheModule)->Arg(64)->Arg(1500)->UseRealTime();

void BM_PlainCopyOfTheSameBytes(benchmark::State& state)
{
    size_t size = (size_t)state.range(0);
    Frame source = Datagram(size);
    Frame sent(size), received(size);
    for (auto _ : state) {
        std::memcpy(sent.data(), source.data(), size);
        benchmark::DoNotOptimize(sent.data());
        std::memcpy(received.data(), sent.data(), size);
        benchmark::DoNotOptimize(received.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_PlainCopyOfTheSameBytes)->Arg(64)->Arg(1500);

} // namespace
