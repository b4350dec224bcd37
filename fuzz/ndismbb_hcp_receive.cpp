// Fuzzes the network driver's receive path: each input is one frame as a control read returned it, routed
// through HCP_RouteReceivedMessage. One adapter is brought up once against the simulated module; the module is
// then disconnected so that the only frames the driver routes are the inputs, one at a time and at rest, as
// the worker routes them. A control response meets the record of a control request in flight, and a
// network-access response the request slot of an OID_GEN_LINK_SPEED in flight, so that the handlers run as
// on answers. Each input lies in a buffer of exactly its own size, so any read past the frame is a heap
// overflow the sanitizer reports. A verifier violation, a stand-in problem, an OID left waiting or pool that
// grows from input to input is a finding (abort).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "hcp_client.h"
#include "ndismbb_rig.h"

namespace {

using namespace kelo;

// Pool an input may leave behind for good (identity strings it replaces, records it sets up once); a leak per
// input passes this within a short run.
constexpr uint64_t kPoolSlack = 256;

sim::HcpDeviceConfig ModuleConfig()
{
    sim::HcpDeviceConfig config;
    config.linkProtocols = 0x1;
    return config;
}

class ReceiveRig : public fuzz::AdapterRig {
public:
    ReceiveRig() : AdapterRig("ndismbb_hcp_receive", ModuleConfig())
    {
        // From here the driver's sends reach no device: nothing but the inputs is ever routed.
        fake_transport::DisconnectHcpDevice(transport_);
        Settle();
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
        Snapshot();
        KeInitializeEvent(&route_, SynchronizationEvent, FALSE);
        router_ = std::make_unique<kernel::TestThread>([this] { RouteFrames(); });
        Settle();
        poolBaseline_ = kernel::PoolOutstanding();
    }

    // The router ends before the adapter halts.
    ~ReceiveRig()
    {
        stopping_ = true;
        KeSetEvent(&route_, IO_NO_INCREMENT, FALSE);
        router_->Join();
    }

    void Route(const uint8_t* data, size_t size)
    {
        // A control read never returns more than its buffer.
        size = size < MPReadBufferSize(adapter_) ? size : MPReadBufferSize(adapter_);
        std::unique_ptr<UCHAR[]> frame(new UCHAR[size]);
        if (size > 0) {
            std::memcpy(frame.get(), data, size);
        }
        UCHAR transaction = 0;
        bool awaited = AwaitControlResponse(frame.get(), size, &transaction);
        ULONG speed = 0;
        NDIS_OID_REQUEST oid{};
        bool asked = AskLinkSpeed(frame.get(), size, &oid, &speed);
        MP_HCP_READ_BUFFER buffer{};
        buffer.Status = STATUS_SUCCESS;
        buffer.ReceivedLength = (ULONG)size;
        buffer.Adapter = adapter_;
        buffer.Data = frame.get();
        HoldWorker();
        RouteMovingTime(&buffer);
        ReleaseWorker();
        if (awaited) {
            HCP_CtlDropPending(adapter_, transaction);   // not answered by the input: its waiter timed out
        }
        Settle();
        DrainSends();
        if (asked) {
            AnswerLinkSpeed();
        }
        CheckAtRest(poolBaseline_, kPoolSlack);
        Restore();
    }

private:
    // Routes on the router thread while virtual time moves: a handler may wait for the device on the clock (the
    // bounded waits of the device-management answers), as it does on the worker. The stand-in sees the router
    // from its start, so time moves only while the router waits on it.
    void RouteMovingTime(PMP_HCP_READ_BUFFER buffer)
    {
        routed_ = false;
        routing_ = buffer;
        KeSetEvent(&route_, IO_NO_INCREMENT, FALSE);
        Settle();
        while (!routed_.load()) {
            kernel::AdvanceMsAndSettle(100);
        }
    }

    // The router thread: one frame per signal of `route_` (started once, as thread creation per input costs
    // more than the routing).
    void RouteFrames()
    {
        for (;;) {
            KeWaitForSingleObject(&route_, Executive, KernelMode, FALSE, nullptr);
            if (stopping_.load()) {
                return;
            }
            HCP_RouteReceivedMessage(adapter_, routing_.load());
            routed_ = true;
        }
    }

    // Follow-up requests an input made meet a silent device: their credits time out and the queue drains, as
    // it does against a device that stopped answering. A queue that never drains is a finding.
    void DrainSends()
    {
        for (int i = 0; ReadNoFence(&adapter_->QueuedCount) > 0; i++) {
            if (i == 64) {
                fuzz::Finding(target_, "send queue never drains", std::to_string(ReadNoFence(&adapter_->QueuedCount)) + " queued");
            }
            kernel::AdvanceMsAndSettle(MP_SEND_CREDIT_TIMEOUT_MS);
            MPKickWorker(adapter_);
            Settle();
        }
    }

    // A control response is only handled against the record of a request in flight: one is sent for the
    // input's message, and the input answers it (its transaction id becomes the request's).
    bool AwaitControlResponse(UCHAR* frame, size_t size, UCHAR* transaction)
    {
        if (size < HCP_CTL_MESSAGE_OFFSET + 2 || frame[4] != HCP_SVC_CTL ||
            (frame[HCP_MUX_HEADER_SIZE] & 0x03) != HCP_CTL_FLAG_RESPONSE) {
            return false;
        }
        USHORT messageId = HcpReadU16(frame + HCP_CTL_MESSAGE_OFFSET);
        if (!NT_SUCCESS(HCP_CtlRequest(adapter_, HCP_SVC_WDS, clientIds_[HCP_SVC_WDS], messageId, transaction,
                                       adapter_))) {
            return false;
        }
        Settle();
        frame[HCP_MUX_HEADER_SIZE + 1] = *transaction;
        return true;
    }

    // A network-access response is matched against a request slot in flight: OID_GEN_LINK_SPEED is asked,
    // and the input carries the transaction id of the request it sent.
    bool AskLinkSpeed(UCHAR* frame, size_t size, PNDIS_OID_REQUEST oid, ULONG* speed)
    {
        if (size < HCP_SERVICE_MESSAGE_OFFSET || frame[4] != HCP_SVC_WDS ||
            (frame[HCP_MUX_HEADER_SIZE] & HCP_SVC_KIND_MASK) != HCP_SVC_KIND_RESPONSE) {
            return false;
        }
        oid->Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        oid->RequestType = NdisRequestQueryInformation;
        oid->RequestId = (PVOID)1;
        oid->RequestHandle = (NDIS_HANDLE)0x1001;
        oid->DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_SPEED;
        oid->DATA.QUERY_INFORMATION.InformationBuffer = speed;
        oid->DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(*speed);
        if (ndis::OidRequest(id_, oid) != NDIS_STATUS_PENDING) {
            return false;
        }
        Settle();
        linkSpeedTransaction_ = (USHORT)ReadNoFence(&adapter_->ServiceTransaction);
        HcpWriteU16(frame + HCP_MUX_HEADER_SIZE + 1, linkSpeedTransaction_);
        return true;
    }

    // When the input did not end the OID, the device's well-formed answer must; no OID is ever left waiting.
    void AnswerLinkSpeed()
    {
        if (ndis::PendingOids(id_) == 0) {
            return;
        }
        UCHAR rates[] = {0x01, 0x26, 0x00, 0x80, HCP_SVC_WDS, clientIds_[HCP_SVC_WDS], HCP_SVC_KIND_RESPONSE,
                         (UCHAR)linkSpeedTransaction_, (UCHAR)(linkSpeedTransaction_ >> 8), HCP_WDS_GET_CHANNEL_RATES,
                         0x00, 0x1A, 0x00, HCP_TLV_RESULT, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x10, 0x00,
                         0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0x20, 0, 0};
        static_assert(sizeof(rates) == 0x26 + 1);
        MP_HCP_READ_BUFFER buffer{};
        buffer.Status = STATUS_SUCCESS;
        buffer.ReceivedLength = sizeof(rates);
        buffer.Adapter = adapter_;
        buffer.Data = rates;
        HoldWorker();
        HCP_RouteReceivedMessage(adapter_, &buffer);
        ReleaseWorker();
        Settle();
        if (ndis::PendingOids(id_) != 0) {
            fuzz::Finding(target_, "OID left waiting", "OID_GEN_LINK_SPEED was never completed");
        }
    }

    // Every input meets the client ids and versions bring-up obtained (a revoke or a version answer
    // changes them, and a control version above 1 stops every control request).
    void Snapshot()
    {
        std::memcpy(clientIds_, adapter_->ClientIds, sizeof(clientIds_));
        std::memcpy(versions_, adapter_->ServiceVersions, sizeof(versions_));
        dataFormatSupported_ = adapter_->DataFormatSupported;
    }
    void Restore()
    {
        std::memcpy(adapter_->ClientIds, clientIds_, sizeof(clientIds_));
        std::memcpy(adapter_->ServiceVersions, versions_, sizeof(versions_));
        adapter_->DataFormatSupported = dataFormatSupported_;
    }

    UCHAR clientIds_[sizeof(MP_ADAPTER::ClientIds)] = {};
    USHORT versions_[256][2] = {};
    static_assert(sizeof(versions_) == sizeof(MP_ADAPTER::ServiceVersions));
    UCHAR dataFormatSupported_ = 0;
    KEVENT route_;
    std::atomic<PMP_HCP_READ_BUFFER> routing_{nullptr};
    std::atomic<bool> routed_{false};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<kernel::TestThread> router_;
    USHORT linkSpeedTransaction_ = 0;
    uint64_t poolBaseline_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<ReceiveRig>().Route(data, size);
    return 0;
}
