// Fuzzes the network driver's OID entry with the buffers NDIS hands it: each input picks an OID of the
// supported list (or any OID), query or set, a buffer length and its bytes. One adapter is brought up once
// against the simulated module, which answers the device-backed OIDs. The buffer lies in an allocation of
// exactly its length, so any access past it is a heap overflow the sanitizer reports. A request must be
// answered at once or completed exactly once later, with no more bytes written or read than the buffer
// holds. A verifier violation, a stand-in problem, an OID left waiting or pool that grows from input to input
// is a finding (abort).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hcp_client.h"
#include "ndismbb_rig.h"

namespace {

using namespace kelo;

// Pool an input may leave for good (identity strings and records set up once, the multicast list).
constexpr uint64_t kPoolSlack = 256;
constexpr size_t kMaxBuffer = 4096;

class OidRig : public fuzz::AdapterRig {
public:
    OidRig() : AdapterRig("ndismbb_oid_buffers", sim::HcpDeviceConfig{})
    {
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
        poolBaseline_ = kernel::PoolOutstanding();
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
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.RequestType = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
        request.RequestId = (PVOID)(uintptr_t)(++requests_);
        request.RequestHandle = (NDIS_HANDLE)0x1001;
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)length;
        const uint64_t completedBefore = ndis::OidCompletionCount(id_);
        const NDIS_STATUS status = ndis::OidRequest(id_, &request);
        Settle();
        if (status == NDIS_STATUS_PENDING) {
            // A device that does not answer: the request's frame waits for a send credit behind every frame
            // queued or in flight before it (earlier inputs' too), each holding its credit until the credit's
            // time-out at most, and then for its own answer as long.
            const LONG ahead = ReadNoFence(&adapter_->QueuedCount) + ReadNoFence(&adapter_->MessagesInFlight);
            const int steps = (ahead / MP_MAX_SEND_CREDITS + 2) * MP_SEND_CREDIT_TIMEOUT_MS / 100;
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
        const UINT moved = set ? request.DATA.SET_INFORMATION.BytesRead : request.DATA.QUERY_INFORMATION.BytesWritten;
        if (moved > length) {
            fuzz::Finding(target_, "more bytes than the buffer holds",
                          std::to_string(oid) + ": " + std::to_string(moved));
        }
        CheckAtRest(poolBaseline_, kPoolSlack);
    }

private:
    uint64_t poolBaseline_ = 0;
    uint64_t requests_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<OidRig>().Run(data, size);
    return 0;
}
