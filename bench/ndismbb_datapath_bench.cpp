// Packets and bytes per second through the network driver's send and receive paths on the wireless-WAN
// medium: lists from the stack, the driver's copy and write, the module's IP peer answering each UDP
// datagram, the read completion, the indication and the return, with the kernel stand-in's thread wake-ups
// per packet (sent and received back). Beside each round of the path a
// round of plain copies of the same bytes (send side and receive side) runs in turn, and "copy_ratio" is the
// ratio of their times. Every answer is numbered and checked by the protocol above (each byte, in order, once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "fake_transport_hcp.h"
#include "hcp_client.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "net_lists.h"
#include "ratio.h"
#include "runs.h"
#include "wakeups.h"

namespace {

using namespace kelo;
using Frame = std::vector<uint8_t>;

constexpr int kBatch = 16;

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
    bool up = false;

    Rig()
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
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
        up = Connect();
    }

    // The module's session comes up and tells the adapter's wireless-data client, as a module's does; the
    // driver asks for its IP settings, reports the link up and posts every receive item, the virtual clock
    // moved in steps of 1 ms for its connected work (at most 5 s).
    bool Connect()
    {
        const std::set<uint8_t> wds = module->Status().clientIds[HCP_SVC_WDS];
        if (wds.size() != 1) {
            return false;
        }
        module->UpdateConfig([&](sim::HcpDeviceConfig& c) {
            c.data.clientId = *wds.begin();
            c.data.ipv4 = 0x0A141E28;    // 10.20.30.40, the datagrams' source
            c.data.gateway = 0x0A141E01;
            c.data.mask = 0xFFFFFF00;
            c.data.connected = true;
        });
        for (int ms = 0; ms < 5000; ms++) {
            if (LinkUp() && fake_transport::PendingDataReads(adapter->TransportDevice) == adapter->MPMaxDataReceives) {
                kernel::Settle();    // the connected work configures the interface after it reported the link
                return true;
            }
            kernel::AdvanceMsAndSettle(1);
        }
        return false;
    }

    bool LinkUp() const
    {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(NDIS_LINK_STATE)) {
                NDIS_LINK_STATE link;
                std::memcpy(&link, i.payload.data(), sizeof(link));
                if (link.MediaConnectState == MediaConnectStateConnected) {
                    return true;
                }
            }
        }
        return false;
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

// A batch of kBatch numbered datagrams sent, and their answers taken and checked by the protocol above.
bool SendAndReceive(Rig& rig, kelo_bench::ListBatch& batch, kelo_bench::StreamCheck& answers, uint64_t& sends,
                    uint64_t& receives)
{
    const uint64_t first = answers.Next();
    for (int i = 0; i < kBatch; i++) {
        kelo_bench::Number(batch.data[i].data(), batch.data[i].size(), first + (uint64_t)i);
    }
    ndis::SendNetBufferLists(rig.id, batch.Chain());
    sends += kBatch;
    receives += kBatch;
    // The answers come after the writes that carried their requests completed: waiting for them first
    // wakes this thread once per batch, not twice.
    return ndis::WaitReceives(rig.id, receives, std::chrono::seconds(2)) &&
           ndis::WaitSendCompletions(rig.id, sends, std::chrono::seconds(2)) && answers.WaitFor(first + kBatch);
}

// The baseline, run in turn with the path: a plain copy of the same bytes, send side and receive side.
bool CopyTheSameBytes(const Frame& source, Frame& sent, Frame& received)
{
    for (int i = 0; i < kBatch; i++) {
        std::memcpy(sent.data(), source.data(), source.size());
        benchmark::DoNotOptimize(sent.data());
        std::memcpy(received.data(), sent.data(), source.size());
        benchmark::DoNotOptimize(received.data());
    }
    return true;
}

void BM_SendAndReceiveThroughTheModule(benchmark::State& state)
{
    size_t size = (size_t)state.range(0);
    Rig rig;
    if (!rig.up) {
        state.SkipWithError("the adapter did not come up connected");
        return;
    }
    const Frame datagram = Datagram(size);
    kelo_bench::ListBatch batch(datagram, kBatch);
    const std::vector<sim::IpPeer::Packet> answer = sim::IpPeer().OnPacket(datagram.data(), datagram.size());
    if (answer.size() != 1) {
        state.SkipWithError("the peer does not echo the datagram");
        return;
    }
    kelo_bench::StreamCheck answers(Frame(answer[0].begin(), answer[0].end()), true);
    ndis::SetReceiveSink(rig.id, [&](const uint8_t* data, size_t n) { answers.Take(data, n); });
    uint64_t sends = ndis::SendCompletionCount(rig.id);
    uint64_t receives = ndis::ReceiveCount(rig.id);
    Frame sent(size), received(size);
    kelo_bench::WakeupMeter wakeups;
    const kelo_bench::sPerCall perCall = kelo_bench::RunBesideBaseline(
        state,
        [&] {
            wakeups.Begin();
            const bool ok = SendAndReceive(rig, batch, answers, sends, receives);
            wakeups.End();
            return ok;
        },
        [&] { return CopyTheSameBytes(datagram, sent, received); }, kBatch);
    ndis::SetReceiveSink(rig.id, {});
    const double packets = double(state.iterations()) * 32 * kBatch;
    state.counters["copy_ratio"] = perCall.baseline > 0 ? perCall.path / perCall.baseline : 0;
    state.SetBytesProcessed((int64_t)(packets * double(size)));
    wakeups.Report(state, packets, "packet");
}
BENCHMARK(BM_SendAndReceiveThroughTheModule)->Arg(64)->Arg(1500)->UseRealTime()->Iterations(8)->Apply(kelo_bench::WithRange);

} // namespace
