// Fuzzes the network driver's HCP exchanges in their order: each input asks one device-backed OID and then,
// for every request of its exchange (the whole capabilities chain for OID_WWAN_DEVICE_CAPS), writes answers the
// driver receives before the module's own: built from the input's bytes with the request's service, client,
// transaction and message ids, their lengths, ids and TLVs falsified on request (the result, the TLV bytes,
// a mux or TLV length off, another client or transaction id, the frame cut short). The module's well-formed
// answer follows them; the module may also be told to fail or ignore one message. One adapter is brought up
// once, and the virtual clock moves so that credits of unanswered frames expire. The OID must complete exactly
// once, a WWAN OID with one indication of its full payload and request id. A verifier violation, a stand-in
// problem, an OID left waiting or pool that grows from input to input is a finding (abort).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hcp_client.h"
#include "ndismbb_rig.h"

namespace {

using namespace kelo;

constexpr uint64_t kPoolSlack = 256;

struct AskedOid {
    NDIS_OID oid;
    ULONG length;          // query buffer
    NDIS_STATUS indication; // 0: none
    ULONG payload;         // the indication's payload size
};

const AskedOid kOids[] = {
    {OID_WWAN_DEVICE_CAPS, 0, NDIS_STATUS_WWAN_DEVICE_CAPS, HCP_DEVICE_CAPS_PAYLOAD_SIZE},
    {OID_GEN_LINK_SPEED, 4, 0, 0},
    {OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0, 0},
    {OID_GEN_XMIT_OK, 8, 0, 0},
    {OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO), 0, 0},
};

// Messages of the exchanges above whose module answer an input may turn into a failed result.
const struct {
    uint8_t service;
    uint16_t message;
} kMessages[] = {
    {HCP_SVC_DMS, HCP_DMS_GET_DEVICE_CAPABILITIES}, {HCP_SVC_WDS, HCP_WDS_GET_MIP_MODE},
    {HCP_SVC_DMS, HCP_DMS_GET_BAND_CAPABILITIES},   {HCP_SVC_DMS, HCP_DMS_GET_SERIAL_NUMBERS},
    {HCP_SVC_WMS, HCP_WMS_GET_MESSAGE_PROTOCOL},    {HCP_SVC_DMS, HCP_DMS_GET_MANUFACTURER},
    {HCP_SVC_DMS, HCP_DMS_GET_MODEL},               {HCP_SVC_DMS, HCP_DMS_GET_REVISION},
    {HCP_SVC_WDS, HCP_WDS_GET_CHANNEL_RATES},       {HCP_SVC_WDS, HCP_WDS_GET_PACKET_STATISTICS},
};

class ChainRig : public fuzz::AdapterRig {
public:
    ChainRig() : AdapterRig("ndismbb_hcp_chain", sim::HcpDeviceConfig{})
    {
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
        poolBaseline_ = kernel::PoolOutstanding();
    }

    void Run(const uint8_t* data, size_t size)
    {
        Input input{data, size};
        const AskedOid& asked = kOids[input.Next() % (sizeof(kOids) / sizeof(kOids[0]))];
        const uint8_t fault = input.Next();
        if (fault & 0x80) {
            const auto& m = kMessages[(fault & 0x7F) % (sizeof(kMessages) / sizeof(kMessages[0]))];
            module_->FailMessage(m.service, m.message, 1 + input.Next() % 80, 1);
        }
        module_->HoldResponses();
        module_->ClearReceived();   // the log holds this input's requests only, so reading it stays cheap
        std::vector<uint8_t> buffer(asked.length);
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.RequestType = NdisRequestQueryInformation;
        request.RequestId = (PVOID)(uintptr_t)(0x100 + (++requests_ & 0xFF));
        request.RequestHandle = (NDIS_HANDLE)0x1001;
        request.DATA.QUERY_INFORMATION.Oid = asked.oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)buffer.size();
        ndis::ClearIndications(id_);
        const uint64_t completedBefore = ndis::OidCompletionCount(id_);
        const NDIS_STATUS status = ndis::OidRequest(id_, &request);
        Settle();
        // Each request of the exchange: the input's answers first, then the module's.
        for (int step = 0; step < 16 && module_->HeldResponses() > 0; step++) {
            const std::vector<sim::HcpDevice::Command> received = module_->Received();
            if (!received.empty()) {
                const uint8_t answers = input.Next() % 4;
                for (uint8_t n = 0; n < answers; n++) {
                    RouteFalsifiedAnswer(received.back().frame, input);
                    Settle();
                }
            }
            module_->ReleaseHeld();
            Settle();
        }
        module_->ClearFaults();
        Settle();
        Judge(asked, status, request.RequestId, completedBefore);
        // Now and then past the credits' time-out, so that those of frames no answer came for are given back.
        if (++inputs_ % 16 == 0) {
            kernel::AdvanceMsAndSettle(11000);
        }
        CheckAtRest(poolBaseline_, kPoolSlack);
    }

private:
    void Judge(const AskedOid& asked, NDIS_STATUS status, PVOID requestId, uint64_t completedBefore)
    {
        if (ndis::PendingOids(id_) != 0) {
            fuzz::Finding(target_, "OID left waiting", std::to_string(asked.oid));
        }
        const uint64_t completions = ndis::OidCompletionCount(id_) - completedBefore;
        if (completions != (status == NDIS_STATUS_PENDING ? 1u : 0u)) {
            fuzz::Finding(target_, "OID completed more or less than once", std::to_string(completions));
        }
        if (status == NDIS_STATUS_INDICATION_REQUIRED && !IndicatedOnce(asked, requestId)) {
            fuzz::Finding(target_, "no single well-formed indication", std::to_string(asked.oid));
        }
    }

    bool IndicatedOnce(const AskedOid& asked, PVOID requestId)
    {
        if (asked.indication == 0) {
            return true;
        }
        size_t found = 0;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.code == asked.indication) {
                if (i.requestId != requestId || i.payload.size() != asked.payload || i.header.Size != asked.payload) {
                    fuzz::Finding(target_, "malformed indication", std::to_string(i.payload.size()));
                }
                found++;
            }
        }
        if (found > 1) {
            fuzz::Finding(target_, "indicated more than once", std::to_string(found));
        }
        return found == 1;
    }

    uint64_t poolBaseline_ = 0;
    uint64_t requests_ = 0;
    uint64_t inputs_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<ChainRig>().Run(data, size);
    return 0;
}
