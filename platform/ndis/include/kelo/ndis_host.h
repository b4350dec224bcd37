// The test side of the NDIS stand-in (namespace kelo::ndis): the system version the miniport sees, the
// registered miniport's record, an NDIS host that initialises, pauses, restarts and halts adapters, ticks
// check-for-hang, sends OID requests and packets and checks that each completes exactly once, and what the
// miniport reported (attributes, status indications with a copy of their payload, error-log entries).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelo/kernel_host.h"
#include "ndis.h"
#include "netioapi.h"

namespace kelo::ndis {

// Clears every record, adapter and failure; call after kelo::kernel::Reset with no miniport registered.
void Reset();

// NT version that RtlIsNtDdiVersionAvailable answers for: 0x06000000 (NDIS 6.0) or 0x06010000 (NDIS 6.20).
void SetOsVersion(ULONG ntddiVersion);
ULONG OsVersion();

struct MiniportRecord {
    PDRIVER_OBJECT driver = nullptr;
    std::u16string registryPath;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};
    bool registered = false;    // false again after NdisMDeregisterMiniportDriver
};
// The last registration (also after deregistration, with registered false).
std::optional<MiniportRecord> Miniport();

// Failure injection for NDIS calls: the next `count` calls of `api` fail (allocations return nothing).
enum class Api {
    RegisterMiniport,
    SetAttributes,
    OpenConfiguration,
    AllocateNblPool,
    AllocateMdl,
    AllocateNbl,
    AllocateMemory,
};
void FailNext(Api api, int count = 1, NDIS_STATUS status = NDIS_STATUS_RESOURCES);
// The n-th call (1 = next) of any of the APIs above fails.
void FailNthCall(uint64_t n);
uint64_t CallCount();
void ClearFailures();

// Objects the miniport holds from NDIS now.
struct LiveObjects {
    size_t nblPools = 0;
    size_t netBufferLists = 0;
    size_t configurations = 0;
    bool operator==(const LiveObjects& o) const
    {
        return nblPools == o.nblPools && netBufferLists == o.netBufferLists && configurations == o.configurations;
    }
};
LiveObjects Live();

// Rule breaks found by the host (a completion of an unknown or already completed request, requests left
// at halt, a bad object header); each also goes to stderr and is a kernel verifier violation (Check::Other).
std::vector<std::string> Problems();
void ClearProblems();
// Records a rule break found by a part of the stand-in (the IP Helper, the host).
void ReportProblem(const std::string& text);

// The host's records of completions, indications and received frames keep the last kRecordLimit entries;
// their counts keep growing.
constexpr size_t kRecordLimit = 1024;

using AdapterId = int;

// Creates a network PDO (class Net) for an adapter; the test seeds its driver key (DriverKeyPath) before
// InitializeAdapter.
PDEVICE_OBJECT CreateAdapterPdo(std::u16string instanceId);

// NDIS's miniport device object on the PDO, MiniportInitializeEx, then MiniportRestart when it succeeded.
// On failure the device object is gone again and the id is not valid.
NDIS_STATUS InitializeAdapter(PDEVICE_OBJECT pdo, AdapterId* id, ULONG64 netLuid = 0);
// MiniportPause; a pause the miniport pends ends with NdisMPauseComplete (WaitPaused). No send reaches the
// miniport while it pauses or is paused.
NDIS_STATUS PauseAdapter(AdapterId id);
// Receives may be indicated while restarting (inside MiniportRestart), never once paused.
enum class AdapterState { Running, Pausing, Paused, Restarting };
AdapterState State(AdapterId id);
// Real-time wait, bounded, until the adapter's pause has completed.
bool WaitPaused(AdapterId id, std::chrono::milliseconds limit = std::chrono::seconds(10));
NDIS_STATUS RestartAdapter(AdapterId id);
// Pauses a running adapter, calls MiniportHaltEx, checks that nothing is left uncompleted, deletes the device.
void HaltAdapter(AdapterId id, NDIS_HALT_ACTION action = NdisHaltDeviceInstanceDeInitialized);
// Calls MiniportCheckForHangEx now. The host also calls it on its own timer, at the interval the miniport
// registered, from a work item at PASSIVE_LEVEL; CheckForHangTicks counts those calls.
BOOLEAN CheckForHang(AdapterId id);
uint64_t CheckForHangTicks(AdapterId id);
void DevicePnPEvent(AdapterId id, NDIS_DEVICE_PNP_EVENT event);

NDIS_HANDLE AdapterHandle(AdapterId id);
NDIS_HANDLE AdapterContext(AdapterId id);     // the miniport's context from its registration attributes
PDEVICE_OBJECT AdapterFdo(AdapterId id);
std::vector<AdapterId> Adapters();

std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> RegistrationAttributes(AdapterId id);
std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> GeneralAttributes(AdapterId id);

struct Indication {
    NDIS_STATUS code = 0;
    std::vector<uint8_t> payload;   // copy of StatusBuffer
    PVOID requestId = nullptr;
    NDIS_OBJECT_HEADER header{};
};
std::vector<Indication> Indications(AdapterId id);
void ClearIndications(AdapterId id);

struct ErrorLogEntry {
    NDIS_HANDLE adapter = nullptr;
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
};
std::vector<ErrorLogEntry> ErrorLog();

enum class Irql { Passive, Dispatch };
// OID requests: the handler's result; a pending one must be completed exactly once later. The platform calls
// the handler at PASSIVE_LEVEL or DISPATCH_LEVEL; one that waits behind another goes to the miniport later
// from a work item.
NDIS_STATUS OidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql = Irql::Passive);
size_t PendingOids(AdapterId id);
// MiniportDirectOidRequest, as NDIS calls it: beside the serialized requests; NOT_SUPPORTED when the miniport
// registered none.
NDIS_STATUS DirectOidRequest(AdapterId id, PNDIS_OID_REQUEST request, Irql irql = Irql::Passive);
// MiniportCancelOidRequest for `requestId`, as NDIS calls it when a caller gives up a pending request.
void CancelOidRequest(AdapterId id, PVOID requestId);
struct OidCompletion {
    PNDIS_OID_REQUEST request;
    NDIS_STATUS status;
};
std::vector<OidCompletion> OidCompletions(AdapterId id);
uint64_t OidCompletionCount(AdapterId id);
// Real-time wait, bounded, until `count` OID requests have completed in all (cheap: nothing is copied).
bool WaitOidCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Real-time wait, bounded, for the completion of `request`; nullopt when it did not come.
std::optional<NDIS_STATUS> WaitOidCompletion(AdapterId id, PNDIS_OID_REQUEST request,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends: every list must come back through NdisMSendNetBufferListsComplete exactly once. The platform calls
// the send handler at PASSIVE_LEVEL or DISPATCH_LEVEL, with the send flag that says which.
void SendNetBufferLists(AdapterId id, PNET_BUFFER_LIST lists, Irql irql = Irql::Passive);
// MiniportCancelSend, at the IRQL given.
void CancelSends(AdapterId id, PVOID cancelId, Irql irql = Irql::Passive);
size_t PendingSends(AdapterId id);
struct SendCompletion {
    PNET_BUFFER_LIST list;
    NDIS_STATUS status;
};
std::vector<SendCompletion> SendCompletions(AdapterId id);
uint64_t SendCompletionCount(AdapterId id);
// Real-time wait, bounded, until `count` sends have completed in all.
bool WaitSendCompletions(AdapterId id, uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A protocol bound above the miniport (a program carrying real traffic): the receive sink is given the bytes
// of every indicated list, the send-complete sink every list the miniport completes (which the sink may then
// free). Both are called without the host's lock, on the miniport's thread; an empty function unbinds.
using ReceiveSink = std::function<void(const uint8_t* data, size_t length)>;
using SendCompleteSink = std::function<void(PNET_BUFFER_LIST list, NDIS_STATUS status)>;
void SetReceiveSink(AdapterId id, ReceiveSink sink);
void SetSendCompleteSink(AdapterId id, SendCompleteSink sink);
// A protocol's status handler: called with every status indication inside NdisMIndicateStatusEx, on the
// miniport's thread and at its IRQL, without the host's lock. It may call back into the miniport, as an
// overlying driver does that answers an indication with a synchronous OID request; an empty function unbinds.
using StatusSink = std::function<void(const Indication& indication)>;
void SetStatusSink(AdapterId id, StatusSink sink);

// Receives: the host keeps each indicated list and returns it later from another context (a DPC, at
// DISPATCH_LEVEL), never inside the indication. While held, lists stay with the host until
// ReturnHeldReceives, which returns them at PASSIVE_LEVEL on the calling thread.
struct ReceivedFrame {
    std::vector<uint8_t> data;   // empty when data recording is off
    ULONG nblFlags = 0;
    USHORT frameType = 0;        // as the list carries it (network byte order)
    ULONG length = 0;
};
std::vector<ReceivedFrame> ReceivedFrames(AdapterId id);
uint64_t ReceiveCount(AdapterId id);
bool WaitReceives(AdapterId id, uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
void HoldReceives(AdapterId id, bool hold);
size_t HeldReceives(AdapterId id);
void ReturnHeldReceives(AdapterId id);
// Received bytes are copied into the record unless this is off (benchmarks).
void RecordReceiveData(bool on);

// The IP Helper tables (netioapi.h); cleared by Reset.
void ResetIpTables();
std::vector<MIB_UNICASTIPADDRESS_ROW> UnicastAddressRows();
void AddUnicastAddressRow(const MIB_UNICASTIPADDRESS_ROW& row);
std::vector<MIB_IPFORWARD_ROW2> ForwardRows();
void AddForwardRow(const MIB_IPFORWARD_ROW2& row);

} // namespace kelo::ndis
