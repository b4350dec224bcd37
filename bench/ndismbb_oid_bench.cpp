// OID_GEN_LINK_STATE queries per second through the whole path (OID entry, slot, HCP request, credit-
// limited queue, transport, device, read, routing, handler, completion): once against the module's HCP
// device, once with a device whose answer is ready-made, and once beside the same road with the driver's
// part taken away (an IRP of the transport's size sent down to a lower device that its own thread
// completes), so that the driver's own share per OID shows as the "driver_us" counter (real time) and the
// "driver_cpu_us" counter (processor time of the whole process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "fake_transport_hcp.h"
#include "ratio.h"
#include "runs.h"
#include "wakeups.h"
#include "hcp_client.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"

namespace {

using namespace kelo;

constexpr int64_t kQueriesPerRun = 2000; // a fixed count: each run's counted region is divided by it

struct Rig {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = nullptr;
    std::unique_ptr<sim::HcpDevice> module = std::make_unique<sim::HcpDevice>();
    std::function<void()> beforeReset; // other drivers of the benchmark unload here, after the network driver

    Rig()
    {
        kernel::Reset();
        kernel::SetTracesKept(false); // measured with tracing off, as the drivers run by default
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
        if (beforeReset) {
            beforeReset();
        }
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

// An OID_GEN_LINK_STATE query into `buffer`.
NDIS_OID_REQUEST LinkStateQuery(std::vector<uint8_t>& buffer)
{
    buffer.assign(sizeof(NDIS_LINK_STATE), 0);
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.RequestType = NdisRequestQueryInformation;
    request.RequestId = (PVOID)1;
    request.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_STATE;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)buffer.size();
    return request;
}

// Each query is checked: answered with a whole link state. The queries of a run are one counted region.
void RunQueries(benchmark::State& state, Rig& rig)
{
    std::vector<uint8_t> buffer;
    NDIS_OID_REQUEST request = LinkStateQuery(buffer);
    uint64_t completions = ndis::OidCompletionCount(rig.id);
    kelo_bench::WakeupMeter wakeups;
    int64_t queries = 0;
    wakeups.Begin();
    for (auto _ : state) {
        request.DATA.QUERY_INFORMATION.BytesWritten = 0;
        const bool answered = rig.Query(request, completions++);
        if (!answered || request.DATA.QUERY_INFORMATION.BytesWritten != sizeof(NDIS_LINK_STATE)) {
            state.SkipWithError("OID not answered, or not with a link state");
            break;
        }
        queries++;
    }
    wakeups.End();
    state.SetItemsProcessed(state.iterations());
    wakeups.Report(state, double(queries), "oid");
}

void BM_LinkStateAgainstTheModule(benchmark::State& state)
{
    Rig rig;
    RunQueries(state, rig);
}
BENCHMARK(BM_LinkStateAgainstTheModule)->UseRealTime()->Iterations(kQueriesPerRun)->Apply(kelo_bench::WithRange);

// The transport answers every request with the ready-made Get Channel Rates answer.
void AnswerReadily(PDEVICE_OBJECT transport)
{
    fake_transport::DisconnectHcpDevice(transport);
    const std::vector<uint8_t> answer = ReadyAnswer();
    fake_transport::SetResponder(transport, [answer](PDEVICE_OBJECT device, const fake_transport::Frame& request) {
        fake_transport::Frame reply = answer;
        reply[5] = request[5];
        reply[7] = request[7];
        reply[8] = request[8];
        fake_transport::DeliverResponse(device, reply);
    });
}

void BM_LinkStateWithAReadyAnswer(benchmark::State& state)
{
    Rig rig;
    PDEVICE_OBJECT transport = rig.adapter->TransportDevice;
    AnswerReadily(transport);
    RunQueries(state, rig);
    fake_transport::SetResponder(transport, {});
}
BENCHMARK(BM_LinkStateWithAReadyAnswer)->UseRealTime()->Iterations(kQueriesPerRun)->Apply(kelo_bench::WithRange);

// The lower device of the road without the driver: its dispatch queues each request and wakes its thread,
// which completes the request, as the transport and the device's answer do for the driver.
struct LowerDevice {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    KEVENT work;
    LONG stop = 0;
    PVOID thread = nullptr;
    ULONG answerLength = 0;
};
LowerDevice* gLower = nullptr;

NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    IoMarkIrpPending(irp);
    ExInterlockedInsertTailList(&gLower->queue, &irp->Tail.Overlay.ListEntry, &gLower->lock);
    KeSetEvent(&gLower->work, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

VOID LowerThread(PVOID context)
{
    auto* lower = static_cast<LowerDevice*>(context);
    while (ReadAcquire(&lower->stop) == 0) {
        KeWaitForSingleObject(&lower->work, Executive, KernelMode, FALSE, nullptr);
        PLIST_ENTRY entry;
        while ((entry = ExInterlockedRemoveHeadList(&lower->queue, &lower->lock)) != nullptr) {
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = lower->answerLength;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Its thread stops before the network driver unloads (the stand-in counts system threads as a whole); the
// driver unloads after it, when pool is judged.
void StopLowerThread(LowerDevice& lower)
{
    InterlockedExchange(&lower.stop, 1);
    KeSetEvent(&lower.work, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(lower.thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(lower.thread);
}

VOID LowerUnload(PDRIVER_OBJECT driver)
{
    IoDeleteDevice(gLower->device);
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    driver->DriverUnload = LowerUnload;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gLower->device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeInitializeSpinLock(&gLower->lock);
    InitializeListHead(&gLower->queue);
    KeInitializeEvent(&gLower->work, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, LowerThread, gLower);
    if (NT_SUCCESS(status)) {
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &gLower->thread, nullptr);
        ZwClose(handle);
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(gLower->device);
    }
    return status;
}

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One request carrying `request` with room for `response`, sent down and waited for.
bool SendDown(LowerDevice& lower, std::vector<uint8_t>& request, std::vector<uint8_t>& response)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             lower.device, request.data(), (ULONG)request.size(), response.data(),
                                             (ULONG)response.size(), TRUE, &done, &iosb);
    if (irp == nullptr) {
        return false;
    }
    if (IoCallDriver(lower.device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return NT_SUCCESS(iosb.Status);
}

void BM_LinkStateBesideTheRoadWithoutTheDriver(benchmark::State& state)
{
    Rig rig;
    PDEVICE_OBJECT transport = rig.adapter->TransportDevice;
    AnswerReadily(transport);
    std::vector<uint8_t> buffer;
    NDIS_OID_REQUEST request = LinkStateQuery(buffer);
    uint64_t completions = ndis::OidCompletionCount(rig.id);
    auto query = [&] { return rig.Query(request, completions++); };
    if (!query()) {
        state.SkipWithError("OID not answered");
        return;
    }
    // The same sizes as the driver's request and its control read.
    const auto sent = fake_transport::SentFrames(transport);
    std::vector<uint8_t> down(sent.empty() ? 16 : sent.back().size());
    std::vector<uint8_t> up(HVUSB_MAX_CONTROL_RESPONSE);
    static LowerDevice lower; // outlives the rig, whose reset unloads its driver
    lower.stop = 0;
    lower.answerLength = (ULONG)ReadyAnswer().size();
    gLower = &lower;
    if (!NT_SUCCESS(kernel::LoadDriver(u"kelobenchlower", LowerEntry, &lower.driver))) {
        state.SkipWithError("lower device not made");
        return;
    }
    rig.beforeReset = [] { kernel::UnloadDriver(gLower->driver); };
    // Processor time of the whole process beside the real time: most of a round trip's real time on a loaded
    // machine is threads waiting to be woken, which the processor-time share leaves out.
    struct sCpu {
        double seconds = 0;
        int64_t calls = 0;
    } pathCpu, baselineCpu;
    auto timed = [](sCpu& cpu, auto&& call) {
        const double start = ProcessCpuSeconds();
        const bool ok = call();
        cpu.seconds += ProcessCpuSeconds() - start;
        ++cpu.calls;
        return ok;
    };
    const kelo_bench::sPerCall perCall = kelo_bench::RunBesideBaseline(
        state, [&] { return timed(pathCpu, query); },
        [&] { return timed(baselineCpu, [&] { return SendDown(lower, down, up); }); });
    state.counters["driver_us"] = (perCall.path - perCall.baseline) * 1e6;
    if (pathCpu.calls > 0 && baselineCpu.calls > 0) {
        state.counters["driver_cpu_us"] = (pathCpu.seconds / static_cast<double>(pathCpu.calls) -
                                           baselineCpu.seconds / static_cast<double>(baselineCpu.calls)) * 1e6;
    }
    StopLowerThread(lower);
    fake_transport::SetResponder(transport, {});
}
BENCHMARK(BM_LinkStateBesideTheRoadWithoutTheDriver)->UseRealTime()->Apply(kelo_bench::WithRange);

} // namespace
