// OID_GEN_LINK_STATE queries per second through the whole path (OID entry, slot, HCP request, credit-
// limited queue, transport, device, read, routing, handler, completion): once against the module's HCP
// device, once with a device whose answer is ready-made, so that the driver's own cost per OID shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_transport_hcp.h"
#include "hcp_client.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"

namespace {

using namespace kelo;

struct Rig {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = nullptr;
    std::unique_ptr<sim::HcpDevice> module = std::make_unique<sim::HcpDevice>();

    Rig()
    {
        kernel::Reset();
        ndis::Reset();
        fake_transport::Reset();
        fake_transport::SetCreateHook([this](PDEVICE_OBJECT d) { fake_transport::ConnectHcpDevice(d, module.get()); });
        kernel::LoadDriver(u"kelondis", DriverEntry, &driver);
        pdo = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\BENCH");
        kernel::RegSetString(kernel::DriverKeyPath(pdo), u"NetCfgInstanceId", u"{5B33AC9D-1732-46D8-8861-317E1421B29E}");
        ndis::InitializeAdapter(pdo, &id);
        adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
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

    // One query, answered; false when it did not complete in time.
    bool Query(NDIS_OID_REQUEST& request, uint64_t completions)
    {
        if (ndis::OidRequest(id, &request) != NDIS_STATUS_PENDING) {
            return false;
        }
        return ndis::WaitOidCompletions(id, completions + 1, std::chrono::seconds(2));
    }
};

// A Get Channel Rates answer prepared once; only the transaction id and client id are filled in per request.
std::vector<uint8_t> ReadyAnswer()
{
    return sim::hcp::BuildFrame([] {
        sim::hcp::Frame f = sim::hcp::MakeRequest(sim::hcp::kServiceWds, 1, 0, 0x23);
        f.muxFlags = sim::hcp::kMuxFlagsFromDevice;
        f.messageFlags = sim::hcp::kServiceFlagResponse;
        std::vector<uint8_t> rates;
        for (uint32_t v : {384000u, 3600000u, 5760000u, 7200000u}) {
            sim::hcp::PutU32(rates, v);
        }
        f.tlvs = {sim::hcp::BytesTlv(0x02, {0, 0, 0, 0}), sim::hcp::BytesTlv(0x01, rates)};
        return f;
    }());
}

void RunQueries(benchmark::State& state, Rig& rig)
{
    std::vector<uint8_t> buffer(sizeof(NDIS_LINK_STATE));
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.RequestType = NdisRequestQueryInformation;
    request.RequestId = (PVOID)1;
    request.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_STATE;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)buffer.size();
    uint64_t completions = ndis::OidCompletionCount(rig.id);
    for (auto _ : state) {
        if (!rig.Query(request, completions++)) {
            state.SkipWithError("OID not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LinkStateAgainstTheModule(benchmark::State& state)
{
    Rig rig;
    RunQueries(state, rig);
}
BENCHMARK(BM_LinkStateAgainstTheModule)->UseRealTime();

void BM_LinkStateWithAReadyAnswer(benchmark::State& state)
{
    Rig rig;
    PDEVICE_OBJECT transport = rig.adapter->TransportDevice;
    fake_transport::DisconnectHcpDevice(transport);
    const std::vector<uint8_t> answer = ReadyAnswer();
    fake_transport::SetResponder(transport, [answer](PDEVICE_OBJECT device, const fake_transport::Frame& request) {
        fake_transport::Frame reply = answer;
        reply[5] = request[5];
        reply[7] = request[7];
        reply[8] = request[8];
        fake_transport::DeliverResponse(device, reply);
    });
    RunQueries(state, rig);
    fake_transport::SetResponder(transport, {});
}
BENCHMARK(BM_LinkStateWithAReadyAnswer)->UseRealTime();

} // namespace
