// Shared by the network driver's fuzz targets: one adapter brought up against the simulated module (with the
// stand-ins reset and the driver loaded), halted and unloaded at the end with nothing left.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mp_adapter.h"
#include "fake_transport.h"
#include "fake_transport_hcp.h"
#include "fuzz_rig.h"
#include "hcp_client.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_codec.h"
#include "kelo/sim/hcp_device.h"

namespace kelo::fuzz {

class AdapterRig {
protected:
    AdapterRig(const char* target, const sim::HcpDeviceConfig& config) : target_(target)
    {
        kernel::Reset();
        // Every thread of the driver, the stand-ins and the fake transport is one the stand-in sees.
        kernel::SetSettleMargin(std::chrono::microseconds(0));
        kernel::SetViolationHook(
            [this](const kernel::Violation& v) { Finding(target_, "verifier violation", v.message); });
        ndis::Reset();
        fake_transport::Reset();
        ndis::SetOsVersion(0x06010000);
        module_ = std::make_unique<sim::HcpDevice>(config);
        fake_transport::SetCreateHook([this](PDEVICE_OBJECT device) {
            fake_transport::ConnectHcpDevice(device, module_.get());
        });
        if (kernel::LoadDriver(u"kelondis", DriverEntry, &driver_) != STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the driver did not load");
        }
        pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\0001");
        kernel::RegSetString(kernel::DriverKeyPath(pdo_), u"NetCfgInstanceId",
                             u"{5B33AC9D-1732-46D8-8861-317000000001}");
        if (ndis::InitializeAdapter(pdo_, &id_) != NDIS_STATUS_SUCCESS) {
            Finding(target_, "bring-up", "the adapter did not initialise");
        }
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        transport_ = adapter_->TransportDevice;
        Settle();
    }

    // Halts and unloads with the module connected, so that the halt's exchanges are answered. The last input
    // may leave a driver thread in a timed wait (the connected work's pause) that the halt then waits for, and
    // no input moves the clock any more: time moves on its own while every thread waits, and the halt runs on
    // a thread the stand-in sees, so that its own work is never taken for rest.
    ~AdapterRig()
    {
        fake_transport::ConnectHcpDevice(transport_, module_.get());
        kernel::SetAutoAdvance(true);
        kernel::UnloadReport report;
        kernel::TestThread halt([&] {
            ndis::HaltAdapter(id_);
            report = kernel::UnloadDriver(driver_);
        });
        halt.Join();
        kernel::SetAutoAdvance(false);
        kernel::RemoveDevice(pdo_);
        fake_transport::DisconnectHcpDevice(transport_);
        if (!report.clean()) {
            Finding(target_, "unload", "pool or devices left");
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    void Settle()
    {
        if (!kernel::Settle()) {
            Finding(target_, "stand-in did not come to rest", "");
        }
    }

    // After an input: no problem of the NDIS host; the trace and the indications start again.
    void CheckNdisAtRest()
    {
        std::vector<std::string> problems = ndis::Problems();
        if (!problems.empty()) {
            Finding(target_, "NDIS stand-in problem", problems.front());
        }
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
    }

    // The allocations of every tag as the input found them.
    void CheckPoolAsFound(const std::map<ULONG, kernel::TagUsage>& before, const std::string& input)
    {
        std::map<ULONG, kernel::TagUsage> after = kernel::PoolUsage();
        for (const auto& [tag, usage] : before) {
            after.emplace(tag, kernel::TagUsage{});   // a tag the input freed to the last block
        }
        for (const auto& [tag, usage] : after) {
            auto was = before.find(tag);
            const uint64_t count = was == before.end() ? 0 : was->second.count;
            if (usage.count != count) {
                Finding(target_, "an input left the pool of a tag changed",
                        input + ", " + kernel::TagText(tag) + ": " + std::to_string(usage.count) +
                            " outstanding, " + std::to_string(count) + " before");
            }
        }
    }

    // After an input: no problem of the NDIS host, and no more pool than at rest and the slack.
    void CheckAtRest(uint64_t poolBaseline, uint64_t slack)
    {
        const uint64_t outstanding = kernel::PoolOutstanding();
        if (outstanding > poolBaseline + slack) {
            Finding(target_, "pool grows from input to input",
                    std::to_string(outstanding) + " outstanding, " + std::to_string(poolBaseline) + " at rest");
        }
        CheckNdisAtRest();
    }

    // The bytes of one input, read in order; past its end every byte reads 0.
    struct Input {
        const uint8_t* data;
        size_t size;
        size_t at = 0;
        uint8_t Next() { return at < size ? data[at++] : 0; }
    };

    // What a falsified answer said, as far as the driver can take it for the answer to its request.
    struct RoutedAnswer {
        bool matched;   // well formed, of the request's client and transaction: it is the request's answer
        bool failed;    // result 1
        uint16_t code;  // the error of a failed result
    };

    // Routes, as the worker does, an answer to `asked` built from the input: a result, TLV bytes, then one
    // falsification (a mux or TLV length off, another client or transaction id, the frame cut short). The
    // frame lies in a buffer of exactly its own size, so any read past it is a heap overflow the sanitizer
    // reports.
    RoutedAnswer RouteFalsifiedAnswer(const sim::hcp::Frame& asked, Input& input)
    {
        const uint8_t kind = input.Next();
        const uint8_t tlvLength = input.Next() % 64;
        std::vector<uint8_t> tlvs;
        sim::hcp::PutU8(tlvs, HCP_TLV_RESULT);
        sim::hcp::PutU16(tlvs, 4);
        const uint16_t code = (kind & 0x10) ? input.Next() : 0;
        sim::hcp::PutU16(tlvs, (kind & 0x10) ? 1 : 0);
        sim::hcp::PutU16(tlvs, code);
        for (uint8_t i = 0; i < tlvLength; i++) {
            tlvs.push_back(input.Next());
        }
        const uint16_t transaction = (kind & 0x07) == 3 ? (uint16_t)(asked.transactionId + 1) : asked.transactionId;
        RouteFrame(asked.service, (kind & 0x07) == 2 ? (uint8_t)(asked.clientId + 1) : asked.clientId,
                   HCP_SVC_KIND_RESPONSE, transaction, asked.messageId, tlvs, kind, input);
        const uint8_t falsified = kind & 0x07;
        return {falsified == 0 || falsified >= 6, (kind & 0x10) != 0, code};
    }

    // Routes a frame of the service with these header fields and TLV bytes; the low three bits of `kind` may
    // falsify its lengths (1 the mux length, 4 the TLV length one too long) or cut it short (5).
    void RouteFrame(uint8_t service, uint8_t clientId, uint8_t messageKind, uint16_t transaction, uint16_t messageId,
                    const std::vector<uint8_t>& tlvs, uint8_t kind, Input& input)
    {
        std::vector<uint8_t> frame = {0x01, 0, 0, 0x80, service, clientId, messageKind, 0, 0, 0, 0, 0, 0};
        frame[7] = (uint8_t)transaction;
        frame[8] = (uint8_t)(transaction >> 8);
        frame[9] = (uint8_t)messageId;
        frame[10] = (uint8_t)(messageId >> 8);
        uint16_t tlvTotal = (uint16_t)tlvs.size() + ((kind & 0x07) == 4 ? 1 : 0);
        frame[11] = (uint8_t)tlvTotal;
        frame[12] = (uint8_t)(tlvTotal >> 8);
        frame.insert(frame.end(), tlvs.begin(), tlvs.end());
        uint16_t muxLength = (uint16_t)(frame.size() - 1) + ((kind & 0x07) == 1 ? 1 : 0);
        frame[1] = (uint8_t)muxLength;
        frame[2] = (uint8_t)(muxLength >> 8);
        if ((kind & 0x07) == 5 && frame.size() > 6) {
            frame.resize(6 + input.Next() % (frame.size() - 6));
        }
        std::unique_ptr<UCHAR[]> bytes(new UCHAR[frame.size()]);
        std::memcpy(bytes.get(), frame.data(), frame.size());
        MP_HCP_READ_BUFFER buffer{};
        buffer.Status = STATUS_SUCCESS;
        buffer.ReceivedLength = (ULONG)frame.size();
        buffer.Adapter = adapter_;
        buffer.Data = bytes.get();
        HoldWorker();
        HCP_RouteReceivedMessage(adapter_, &buffer);
        ReleaseWorker();
    }

    // The driver routes frames on its worker only, between the worker's other steps (time limits, sends). A
    // frame the rig routes itself is routed with the worker stopped, so that no pass runs beside it; a kick
    // made meanwhile is served when the worker is back.
    void HoldWorker()
    {
        if (!NT_SUCCESS(MPStopWorkerThread(adapter_))) {
            Finding(target_, "worker", "the worker did not stop");
        }
    }

    void ReleaseWorker()
    {
        if (!NT_SUCCESS(MPStartWorkerThread(adapter_))) {
            Finding(target_, "worker", "the worker did not start again");
        }
        MPKickWorker(adapter_);
    }

    const char* target_;
    clock::VirtualScope clock_;
    std::unique_ptr<sim::HcpDevice> module_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDEVICE_OBJECT transport_ = nullptr;
};

} // namespace kelo::fuzz
