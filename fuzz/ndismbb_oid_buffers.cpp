// Fuzzes the network driver's OID entry with the buffers NDIS hands it: each input picks an OID of the
// supported list (or any OID), query or set, a buffer length and its bytes. One adapter is brought up once
// against the simulated module, which answers the device-backed OIDs. The buffer lies in an allocation of
// exactly its length, so any access past it is a heap overflow the sanitizer reports. A request must be
// answered at once or completed exactly once later, with no more bytes written or read than the buffer
// holds; a request answered NDIS_STATUS_INDICATION_REQUIRED is indicated exactly once (a read of every
// message as often as it takes), with that request's id and one status code, and its lists hold what the
// module has (the providers it sees, no more messages than it stores). Each input leaves the pool of
// every tag as it found it, once the adapter has stored what it learns once (its identity, its records). A
// verifier violation, a stand-in problem, an OID left waiting or answered more or less than once, or pool an
// input leaves is a finding (abort).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hcp_client.h"
#include "ndismbb_rig.h"

namespace {

using namespace kelo;

constexpr size_t kMaxBuffer = 4096;

// What the adapter learns once and keeps (identity strings, the ready record, provider texts): asked before the
// first input, so that an input's pool is judged against the pool it found.
const NDIS_OID kLearnt[] = {OID_WWAN_DEVICE_CAPS,   OID_WWAN_READY_INFO,       OID_WWAN_RADIO_STATE,
                            OID_WWAN_HOME_PROVIDER, OID_WWAN_REGISTER_STATE,   OID_WWAN_PACKET_SERVICE,
                            OID_WWAN_SIGNAL_STATE,  OID_WWAN_SMS_CONFIGURATION, OID_WWAN_SMS_STATUS};

class OidRig : public fuzz::AdapterRig {
public:
    OidRig() : AdapterRig("ndismbb_oid_buffers", sim::HcpDeviceConfig{})
    {
        for (NDIS_OID oid : kLearnt) {
            NDIS_OID_REQUEST request = NewRequest(false, oid, nullptr, 0);
            if (ndis::OidRequest(id_, &request) != NDIS_STATUS_INDICATION_REQUIRED ||
                !AwaitIndication(request.RequestId, 0)) {
                fuzz::Finding(target_, "bring-up", "OID " + std::to_string(oid) + " was not answered");
            }
        }
        Settle();
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
    }

    void Run(const uint8_t* data, size_t size)
    {
        if (size < 4) {
            return;
        }
        const uint8_t pick = data[0];
        const bool set = (data[1] & 1) != 0;
        size_t length = ((size_t)data[2] | ((size_t)data[3] << 8)) % (kMaxBuffer + 1);
        data += 4;
        size -= 4;
        NDIS_OID oid = pick < RTL_NUMBER_OF(gSupportedOids) ? gSupportedOids[pick] : 0;
        if (pick == 0xFF && size >= 4) {
            std::memcpy(&oid, data, 4);
            data += 4;
            size -= 4;
        } else if (oid == 0) {
            oid = gSupportedOids[pick % RTL_NUMBER_OF(gSupportedOids)];
        }
        // An exact-size buffer holding the input's bytes (zeros past them); a zero length passes no buffer.
        std::unique_ptr<uint8_t[]> buffer(length > 0 ? new uint8_t[length] : nullptr);
        for (size_t i = 0; i < length; i++) {
            buffer[i] = i < size ? data[i] : 0;
        }
        if (set && oid == OID_PNP_SET_POWER && length >= 4) {
            const ULONG d0 = NdisDeviceStateD0;   // the adapter stays up for the next input
            std::memcpy(buffer.get(), &d0, 4);
        }
        NDIS_OID_REQUEST request = NewRequest(set, oid, buffer.get(), length);
        const std::map<ULONG, kernel::TagUsage> poolBefore = kernel::PoolUsage();
        const uint64_t completedBefore = ndis::OidCompletionCount(id_);
        const LONG ahead = AheadOfNewFrames();
        const NDIS_STATUS status = ndis::OidRequest(id_, &request);
        Settle();
        if (status == NDIS_STATUS_PENDING) {
            // A device that does not answer: the request's frame waits for a send credit behind every frame
            // queued or in flight before it (earlier inputs' too), each holding its credit until the credit's
            // time-out at most, and then for its own answer as long.
            const LONG queued = AheadOfNewFrames();
            const int steps = (queued / MP_MAX_SEND_CREDITS + 2) * MP_SEND_CREDIT_TIMEOUT_MS / 100;
            for (int i = 0; i < steps && ndis::PendingOids(id_) != 0; i++) {
                kernel::AdvanceMsAndSettle(100);
            }
            if (ndis::PendingOids(id_) != 0) {
                fuzz::Finding(target_, "OID left waiting", std::to_string(oid));
            }
            if (ndis::OidCompletionCount(id_) != completedBefore + 1) {
                fuzz::Finding(target_, "pending OID not completed once", std::to_string(oid));
            }
        }
        if (status == NDIS_STATUS_INDICATION_REQUIRED) {
            JudgeIndications(oid, request.RequestId, ahead);
        } else if (IndicationsOf(request.RequestId).size() != 0) {
            fuzz::Finding(target_, "indicated without NDIS_STATUS_INDICATION_REQUIRED", std::to_string(oid));
        }
        const UINT moved = set ? request.DATA.SET_INFORMATION.BytesRead : request.DATA.QUERY_INFORMATION.BytesWritten;
        if (moved > length) {
            fuzz::Finding(target_, "more bytes than the buffer holds",
                          std::to_string(oid) + ": " + std::to_string(moved));
        }
        CheckNdisAtRest();
        CheckPoolAsFound(poolBefore, std::to_string(oid) + (set ? " set" : " query"));
    }

private:
    NDIS_OID_REQUEST NewRequest(bool set, NDIS_OID oid, PVOID buffer, size_t length)
    {
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.RequestType = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
        request.RequestId = (PVOID)(uintptr_t)(++requests_);
        request.RequestHandle = (NDIS_HANDLE)0x1001;
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)length;
        return request;
    }

    std::vector<ndis::Indication> IndicationsOf(PVOID requestId)
    {
        std::vector<ndis::Indication> found;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == requestId) {
                found.push_back(i);
            }
        }
        return found;
    }

    // Frames queued or in flight ahead of a frame queued now.
    LONG AheadOfNewFrames() { return ReadNoFence(&adapter_->QueuedCount) + ReadNoFence(&adapter_->MessagesInFlight); }

    // Virtual time moves until the request is indicated: its frame waits behind `ahead` frames for a credit,
    // each held until the credit's time-out at most, then for its answer up to the longest request limit.
    bool AwaitIndication(PVOID requestId, LONG ahead)
    {
        const int steps = ((ahead / MP_MAX_SEND_CREDITS + 1) * MP_SEND_CREDIT_TIMEOUT_MS + MP_NETWORK_SCAN_TIMEOUT_MS +
                           2 * MP_SEND_CREDIT_TIMEOUT_MS) / 100;
        Settle();
        for (int i = 0; i < steps && IndicationsOf(requestId).empty(); i++) {
            kernel::AdvanceMsAndSettle(100);
        }
        return !IndicationsOf(requestId).empty();
    }

    // An answer by indication comes once (a read of every message once per message at most, and never more
    // often than its own count of messages says), all of one status code.
    void JudgeIndications(NDIS_OID oid, PVOID requestId, LONG ahead)
    {
        if (!AwaitIndication(requestId, ahead)) {
            fuzz::Finding(target_, "NDIS_STATUS_INDICATION_REQUIRED never indicated", std::to_string(oid));
        }
        Settle();
        const std::vector<ndis::Indication> answers = IndicationsOf(requestId);
        for (const auto& i : answers) {
            if (i.code != answers.front().code) {
                fuzz::Finding(target_, "request indicated with two status codes", std::to_string(oid));
            }
        }
        if (answers.empty()) {
            return;
        }
        if (answers.size() > 1 && oid != OID_WWAN_SMS_READ) {
            fuzz::Finding(target_, "request indicated more than once",
                          std::to_string(oid) + ": " + std::to_string(answers.size()));
        }
        const sim::HcpDeviceConfig module = ModuleConfig();
        if (oid == OID_WWAN_SMS_READ) {
            size_t stored = module.messaging.store[0].size() + module.messaging.store[1].size();
            size_t listed = 0;
            for (const auto& i : answers) {
                listed += ListCount<NDIS_WWAN_SMS_RECEIVE>(i, &NDIS_WWAN_SMS_RECEIVE::SmsListHeader);
            }
            if (listed > stored) {
                fuzz::Finding(target_, "more messages read than the module stores",
                              std::to_string(listed) + " of " + std::to_string(stored));
            }
        }
        if (oid == OID_WWAN_VISIBLE_PROVIDERS) {
            JudgeVisibleProviders(answers.front(), module.network);
        }
    }

    sim::HcpDeviceConfig ModuleConfig()
    {
        sim::HcpDeviceConfig copy;
        module_->UpdateConfig([&](sim::HcpDeviceConfig& c) { copy = c; });
        return copy;
    }

    // The element count of a successful list answer; 0 for a failure or a payload too short for its record.
    template <class Record>
    static size_t ListCount(const ndis::Indication& i, WWAN_LIST_HEADER Record::*list)
    {
        Record record{};
        if (i.payload.size() < sizeof(Record)) {
            return 0;
        }
        std::memcpy(&record, i.payload.data(), sizeof(Record));
        return record.uStatus == (WWAN_STATUS)NDIS_STATUS_SUCCESS ? (record.*list).ElementCount : 0;
    }

    // A successful scan lists what the module sees: as many providers, each with the id of one of them, all
    // within the payload.
    void JudgeVisibleProviders(const ndis::Indication& answer, const sim::HcpNetwork& network)
    {
        const size_t count =
            ListCount<NDIS_WWAN_VISIBLE_PROVIDERS>(answer, &NDIS_WWAN_VISIBLE_PROVIDERS::VisibleListHeader);
        if (count == 0) {
            return;
        }
        if (count != network.visible.size() ||
            answer.payload.size() < sizeof(NDIS_WWAN_VISIBLE_PROVIDERS) + count * sizeof(WWAN_PROVIDER)) {
            fuzz::Finding(target_, "visible providers listed other than the module sees",
                          std::to_string(count) + " listed, " + std::to_string(network.visible.size()) + " seen, " +
                              std::to_string(answer.payload.size()) + " bytes");
        }
        for (size_t n = 0; n < count; n++) {
            WWAN_PROVIDER provider;
            const size_t at = sizeof(NDIS_WWAN_VISIBLE_PROVIDERS) + n * sizeof(WWAN_PROVIDER);
            std::memcpy(&provider, answer.payload.data() + at, sizeof(provider));
            std::string id;
            for (size_t u = 0; u < WWAN_PROVIDERID_LEN && provider.ProviderId[u] != 0; u++) {
                id.push_back((char)provider.ProviderId[u]);
            }
            bool known = false;
            for (const auto& v : network.visible) {
                const std::string mnc = std::to_string(v.mnc);
                known |= id == std::to_string(v.mcc) + std::string(mnc.size() < 2 ? 2 - mnc.size() : 0, '0') + mnc ||
                         id == std::to_string(v.mcc) + std::string(mnc.size() < 3 ? 3 - mnc.size() : 0, '0') + mnc;
            }
            if (!known) {
                fuzz::Finding(target_, "visible provider the module does not see", id);
            }
        }
    }

    uint64_t requests_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<OidRig>().Run(data, size);
    return 0;
}
