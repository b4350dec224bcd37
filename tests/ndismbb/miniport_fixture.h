// The one fixture of the network driver's frame tests: a clean kernel and NDIS stand-in on a virtual clock,
// the driver loaded, adapters brought up against the fake transport and halted, and every verifier rule
// broken turned into a test failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mp_adapter.h"
#include "mp_counts.h"
#include "fake_transport.h"
#include "instance_guid.h"
#include "fake_transport_hcp.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "oid_call.h"
#include "oids.h"

namespace kelo::test {

constexpr ULONG kNt60 = 0x06000000;
constexpr ULONG kNt61 = 0x06010000;

// Holds a timer's DPC at its expiry (the stand-in's hold) for a scope; the DPC kept is queued at the latest
// when the scope ends, so a test that fails early leaves no routine that never runs.
class TimerDpcHold {
public:
    explicit TimerDpcHold(PKTIMER timer) : timer_(timer) { kernel::HoldTimerDpc(timer); }
    ~TimerDpcHold() { kernel::ReleaseTimerDpc(timer_); }
    TimerDpcHold(const TimerDpcHold&) = delete;
    TimerDpcHold& operator=(const TimerDpcHold&) = delete;
    bool Expired() const { return kernel::TimerDpcHeld(timer_); }
    bool Release() { return kernel::ReleaseTimerDpc(timer_); }

private:
    PKTIMER timer_;
};

class MiniportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        ndis::Reset();
        fake_transport::Reset();
        ndis::SetOsVersion(OsVersion());
        // Every transport device is played by a module of its own, so that bring-up finds its device.
        fake_transport::SetCreateHook([this](PDEVICE_OBJECT device) {
            auto module = std::make_unique<sim::HcpDevice>(ModuleConfig());
            fake_transport::ConnectHcpDevice(device, module.get());
            fake_transport::SetDeviceGone(device, deviceGoneAtCreate_);
            modules_[device] = std::move(module);
        });
    }

    void TearDown() override
    {
        // A test may end while a driver thread is in a timed wait on the frozen virtual clock (the connected
        // work's pause after a connect is answered, a wait a failed test left): the halt would wait for that
        // thread for ever. From here the clock moves whenever every stand-in thread waits, as real time would.
        kernel::SetAutoAdvance(true);
        for (ndis::AdapterId id : ndis::Adapters()) {
            ndis::HaltAdapter(id);
        }
        UnloadDriver();
        for (PDEVICE_OBJECT pdo : pdos_) {
            kernel::RemoveDevice(pdo);
        }
        pdos_.clear();
        for (auto& entry : modules_) {
            fake_transport::DisconnectHcpDevice(entry.first);
        }
        modules_.clear();
        EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    virtual ULONG OsVersion() const { return kNt61; }
    // The configuration of the modules made from now on: 802.3 framing unless a test asks for raw IP.
    static sim::HcpDeviceConfig DefaultModuleConfig()
    {
        sim::HcpDeviceConfig config;
        config.linkProtocols = 0x1;
        return config;
    }
    sim::HcpDeviceConfig ModuleConfig() const { return moduleConfig_; }

    // The module that plays the adapter's transport device.
    sim::HcpDevice& Module(PMP_ADAPTER adapter) { return *modules_.at(adapter->TransportDevice); }

    NTSTATUS LoadDriver() { return kernel::LoadDriver(u"kelondis", DriverEntry, &driver_); }

    kernel::UnloadReport UnloadDriver()
    {
        kernel::UnloadReport report;
        if (driver_ != nullptr) {
            report = kernel::UnloadDriver(driver_);
            driver_ = nullptr;
        }
        return report;
    }

    // A network PDO whose driver key carries `values` (REG_DWORD) and a valid NetCfgInstanceId.
    PDEVICE_OBJECT NewPdo(int n = 1)
    {
        PDEVICE_OBJECT pdo = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\000" + std::u16string(1, u'0' + n));
        pdos_.push_back(pdo);
        kernel::RegSetString(kernel::DriverKeyPath(pdo), u"NetCfgInstanceId", InstanceGuid(n));
        for (const auto& value : driverKeyDwords_) {
            kernel::RegSetDword(kernel::DriverKeyPath(pdo), value.first, value.second);
        }
        return pdo;
    }

    std::u16string DriverKey(PDEVICE_OBJECT pdo) const { return kernel::DriverKeyPath(pdo); }

    NDIS_STATUS Initialize(PDEVICE_OBJECT pdo, ndis::AdapterId* id) { return ndis::InitializeAdapter(pdo, id, netLuid_); }

    // Loads the driver and brings one adapter up; the adapter context is returned.
    PMP_ADAPTER BringUp(ndis::AdapterId* id = nullptr, int n = 1)
    {
        if (driver_ == nullptr) {
            EXPECT_EQ(LoadDriver(), STATUS_SUCCESS);
        }
        ndis::AdapterId local = 0;
        EXPECT_EQ(Initialize(NewPdo(n), &local), NDIS_STATUS_SUCCESS);
        if (id != nullptr) {
            *id = local;
        }
        return (PMP_ADAPTER)ndis::AdapterContext(local);
    }

    static PDEVICE_OBJECT Transport(PMP_ADAPTER adapter) { return adapter->TransportDevice; }

    // The adapter's own counts as the driver reads them for a watcher on another thread.
    static MP_COUNTS Counts(PMP_ADAPTER adapter)
    {
        MP_COUNTS counts;
        MPReadCounts(adapter, &counts);
        return counts;
    }

    // The device power state NDIS sets (1 D0 ... 4 D3); the status the request completed with.
    static NDIS_STATUS SetDevicePower(ndis::AdapterId id, ULONG state) { return SetU32(id, OID_PNP_SET_POWER, state); }

    // A 4-byte set request as NDIS sends it; the status it completed with.
    static NDIS_STATUS SetU32(ndis::AdapterId id, NDIS_OID oid, ULONG value)
    {
        OidCall call(NdisRequestSetInformation, oid, sizeof(value), 0x5E7);
        std::memcpy(call.Buffer(), &value, sizeof(value));
        NDIS_STATUS status = ndis::OidRequest(id, &call.request);
        if (status == NDIS_STATUS_PENDING) {
            std::optional<NDIS_STATUS> completed = ndis::WaitOidCompletion(id, &call.request);
            EXPECT_TRUE(completed.has_value()) << "the set request did not complete";
            status = completed.value_or(NDIS_STATUS_FAILURE);
        }
        return status;
    }

    // Lets the stand-in's threads, timers and DPCs run to rest (the virtual clock does not move).
    static void Settle() { ASSERT_TRUE(kernel::Settle()); }

    // Waits (real time, bounded) until `done` holds; the stand-in's threads run meanwhile.
    template <class Done>
    static bool Eventually(Done done)
    {
        // Bounded by real time, not by a count of looks: a look returns at once while the stand-in is idle,
        // so on a loaded machine a count of them ran out within a few seconds while the work waited for was
        // still to be scheduled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return done();
            }
            kernel::Settle(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Moves the virtual clock in steps until `done` holds (a thread may still be on its way to a timed wait).
    template <class Done>
    static bool AdvanceUntil(Done done, int64_t stepMs = 1, int maxSteps = 2000)
    {
        for (int i = 0; i < maxSteps && !done(); i++) {
            kernel::AdvanceMsAndSettle(stepMs);
        }
        return done();
    }

    // The session comes up on the adapter's module: the main thread takes up the connected work and pauses in
    // it (5 ms on the virtual clock, which holds it there until a test moves the clock). False when it did not
    // get there.
    bool PauseMainInConnectedWork(PMP_ADAPTER adapter)
    {
        sim::HcpDevice& module = Module(adapter);
        const std::set<uint8_t> wds = module.Status().clientIds[HCP_SVC_WDS];
        if (wds.size() != 1u) {
            ADD_FAILURE() << "the module gave out " << wds.size() << " data-service client ids, not one";
            return false;
        }
        module.UpdateConfig([&](sim::HcpDeviceConfig& c) {
            c.data.clientId = *wds.begin();
            c.data.connected = true;
        });
        return WaitMainInConnectedWork(adapter);
    }

    // Once the module has reported its session up: true when the main thread pauses in the connected work.
    static bool WaitMainInConnectedWork(PMP_ADAPTER adapter)
    {
        // At rest and not back in its wait: nothing else holds it, so it is in the timed pause.
        if (!Eventually([&] {
                return kernel::Settle() && kernel::WaitsOn(&adapter->MainEvents[MpMainEventConnected]) == 0u;
            })) {
            ADD_FAILURE() << "the main thread did not pause in the connected work";
            return false;
        }
        return true;
    }

    static uint64_t TagCount(const char (&tag)[5]) { return kernel::PoolUsage(KELO_POOL_TAG(tag)).count; }

    clock::VirtualScope clock_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> pdos_;
    std::map<PDEVICE_OBJECT, std::unique_ptr<sim::HcpDevice>> modules_;
    sim::HcpDeviceConfig moduleConfig_ = DefaultModuleConfig();
    std::map<std::u16string, ULONG> driverKeyDwords_;   // DWORD settings of the PDOs made from now on
    bool deviceGoneAtCreate_ = false;   // transport devices made from now on report the device gone
    ULONG64 netLuid_ = 0;               // interface LUID that NDIS gives adapters initialised from now on
};

// Runs its function when it goes out of scope: a test that holds a driver thread lets it go on this way on
// every path out, a failed step included, before the threads that wait for it are joined.
struct AtScopeExit {
    std::function<void()> run;
    ~AtScopeExit() { run(); }
};

// The fixture with adapters that trace everything, frame dumps included, as the driver key's mask asks.
template <class Fixture>
class Traced : public Fixture {
protected:
    void SetUp() override
    {
        this->driverKeyDwords_[u"HvDriverDebugMask"] = 0xFF;
        Fixture::SetUp();
    }
};

// A service response frame (mux flags 0x80) for the given service, client and transaction id.
inline std::vector<uint8_t> ServiceResponse(UCHAR service, UCHAR client, USHORT transaction, USHORT message = 0x20)
{
    std::vector<uint8_t> f = {0x01, 0, 0, 0x80, service, client, HCP_SVC_KIND_RESPONSE,
                              (uint8_t)(transaction & 0xFF), (uint8_t)(transaction >> 8),
                              (uint8_t)(message & 0xFF), (uint8_t)(message >> 8), 7, 0,
                              0x02, 4, 0, 0, 0, 0, 0};
    f[1] = (uint8_t)((f.size() - 1) & 0xFF);
    f[2] = (uint8_t)((f.size() - 1) >> 8);
    return f;
}

inline USHORT FrameTransaction(const std::vector<uint8_t>& frame) { return (USHORT)(frame[7] | (frame[8] << 8)); }

} // namespace kelo::test
