// The test side of the NDIS stand-in (namespace kelo::ndis): the system version the miniport sees, the
// registered miniport's record, an NDIS host that initialises, pauses, restarts and halts adapters, ticks
// check-for-hang, sends OID requests and packets and checks that each completes exactly once, and what the
// miniport reported (attributes, status indications with a copy of their payload, error-log entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelo/kernel_host.h"
#include "ndis.h"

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
// at halt, a bad object header); each also goes to stderr.
std::vector<std::string> Problems();
void ClearProblems();

using AdapterId = int;

// Creates a network PDO (class Net) for an adapter; the test seeds its driver key (DriverKeyPath) before
// InitializeAdapter.
PDEVICE_OBJECT CreateAdapterPdo(std::u16string instanceId);

// NDIS's miniport device object on the PDO, MiniportInitializeEx, then MiniportRestart when it succeeded.
// On failure the device object is gone again and the id is not valid.
NDIS_STATUS InitializeAdapter(PDEVICE_OBJECT pdo, AdapterId* id, ULONG64 netLuid = 0);
NDIS_STATUS PauseAdapter(AdapterId id);
NDIS_STATUS RestartAdapter(AdapterId id);
// Pauses a running adapter, calls MiniportHaltEx, checks that nothing is left uncompleted, deletes the device.
void HaltAdapter(AdapterId id, NDIS_HALT_ACTION action = NdisHaltDeviceInstanceDeInitialized);
BOOLEAN CheckForHang(AdapterId id);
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

// OID requests: the handler's result; a pending one must be completed exactly once later.
NDIS_STATUS OidRequest(AdapterId id, PNDIS_OID_REQUEST request);
size_t PendingOids(AdapterId id);
// MiniportCancelOidRequest for `requestId`, as NDIS calls it when a caller gives up a pending request.
void CancelOidRequest(AdapterId id, PVOID requestId);
struct OidCompletion {
    PNDIS_OID_REQUEST request;
    NDIS_STATUS status;
};
std::vector<OidCompletion> OidCompletions(AdapterId id);

// Sends: every list must come back through NdisMSendNetBufferListsComplete exactly once.
void SendNetBufferLists(AdapterId id, PNET_BUFFER_LIST lists);
size_t PendingSends(AdapterId id);

} // namespace kelo::ndis
