// The fixture of the connection tests over the real USB transport: an adapter on the module's network
// function, walked as the WWAN service walks it to a connection, and packets sent and received at the NDIS
// edge and seen at the module's bulk pipes.
#pragma once

#include "net_packets.h"
#include "oid_call.h"
#include "usb_fixture.h"
#include "wwan_view.h"

namespace kelo::test {

constexpr size_t kLinkConnectState = 4;   // NDIS_LINK_STATE.MediaConnectState follows the header
constexpr ULONG64 kConnectionLuid = 0x0006000000002101ull;    // the interface LUID NDIS gives the adapter
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAck = 0x10;

// The connection's own addresses as the module hands them out (10.64.1.2 behind the gateway 10.64.1.1).
inline Addresses Road()
{
    Addresses a;
    const uint8_t local[4] = {10, 64, 1, 2};
    const uint8_t gateway[4] = {10, 64, 1, 1};
    std::memcpy(a.local4, local, 4);
    std::memcpy(a.remote4, gateway, 4);
    return a;
}

inline uint32_t Get32(const Frame& f, size_t at) { return ((uint32_t)Get16(f, at) << 16) | Get16(f, at + 2); }
inline void Put32(Frame& f, size_t at, uint32_t v)
{
    Put16(f, at, (uint16_t)(v >> 16));
    Put16(f, at + 2, (uint16_t)v);
}

// One TCP segment of the host's connection to the peer's port 5001.
inline Frame TcpSegment(uint8_t flags, uint32_t seq, uint32_t ack, const Frame& payload = {})
{
    Frame t(20, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 5001);
    Put32(t, 4, seq);
    Put32(t, 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t, 14, 65535);
    t.insert(t.end(), payload.begin(), payload.end());
    return IpPacket(4, 6, t, 16, true, Road());
}

inline bool ChecksumHolds(const Frame& p, size_t from) { return sim::FoldChecksum(sim::InternetSum(&p[from], p.size() - from)) == 0; }

// The mobile-broadband road as the WWAN service walks it, on a module that searches until it is registered.
class UsbConnectionTest : public UsbTransportTest {
protected:
    void SetUp() override
    {
        UsbTransportTest::SetUp();
        sim::HcpDeviceConfig config = DefaultHcp();
        config.linkProtocols = 0x2;    // bare IP on the bulk pipes
        config.network.registrationState = 2;
        config.data.apn = "kelo.net";
        plug_ = &Plug({}, config);
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(ndis::InitializeAdapter(plug_->pdo, &id_, kConnectionLuid), NDIS_STATUS_SUCCESS);
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        ASSERT_NE(adapter_, nullptr);
        // What the WWAN service reads first: capabilities, ready state, radio, registration, packet service.
        const std::pair<NDIS_OID, NDIS_STATUS> first[] = {
            {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS},
            {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO},
            {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE},
            {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE},
            {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE},
        };
        for (const auto& q : first) {
            ASSERT_FALSE(Ask(NdisRequestQueryInformation, q.first, q.second, {}).empty());
        }
    }

    // Once the adapter is halted and the driver unloaded, none of its threads is left.
    void AfterUnload() override { EXPECT_TRUE(kernel::WaitForSystemThreads(std::chrono::seconds(5))); }

    // One WWAN OID answered by its indication; the clock moves while the handlers wait on it.
    std::vector<uint8_t> Ask(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data)
    {
        const uintptr_t requestId = ++requests_;
        OidCall call(type, oid, data.size(), requestId);
        std::copy(data.begin(), data.end(), call.Buffer());
        EXPECT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
        std::vector<uint8_t> answer;
        EXPECT_TRUE(AdvanceUntil(
            [&] {
                for (const ndis::Indication& i : ndis::Indications(id_)) {
                    if (i.code == code && i.requestId == (PVOID)requestId) {
                        answer = i.payload;
                        return true;
                    }
                }
                return false;
            },
            10, 5000))
            << "no answer to OID 0x" << std::hex << oid;
        kernel::Settle();
        return answer;
    }

    // The last link state the adapter indicated on its own (-1: none).
    int LinkState()
    {
        int state = -1;
        for (const ndis::Indication& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && i.code == NDIS_STATUS_LINK_STATE) {
                state = (int)PayloadU32(i.payload, kLinkConnectState);
            }
        }
        return state;
    }

    void Register()
    {
        std::vector<uint8_t> r = Ask(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE,
                                     SetRegisterRecord(0, "", 0));
        ASSERT_EQ(StatusOf(r), (ULONG)NDIS_STATUS_SUCCESS);
        ASSERT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(r).RegistrationState.RegisterState, 3u);    // home
    }

    // Connects and waits for the main thread's connected work to bring the link up with its settings.
    void Connect()
    {
        ContextRequest request;
        request.connectionId = 1;
        request.access = "kelo.net";
        std::vector<uint8_t> c = Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE,
                                     SetContextRecord(request));
        ASSERT_EQ(StatusOf(c), (ULONG)NDIS_STATUS_SUCCESS);
        ASSERT_EQ(RecordAt<NDIS_WWAN_CONTEXT_STATE>(c).ContextState.ActivationState, 1u);
        ASSERT_TRUE(AdvanceUntil([&] { return LinkState() == (int)MediaConnectStateConnected; }, 1, 5000));
        kernel::Settle();
    }

    std::vector<uint8_t> Disconnect()
    {
        ContextRequest request;
        request.connectionId = 1;
        request.command = kDeactivate;
        return Ask(NdisRequestSetInformation, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request));
    }

    void Online()
    {
        Register();
        Connect();
    }

    // Sends the packets as one list and waits for its completion; the status it completed with.
    NDIS_STATUS Send(const std::vector<Frame>& packets)
    {
        TestNbl nbl(packets);
        const uint64_t before = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, nbl.List());
        EXPECT_TRUE(AdvanceUntil([&] { return ndis::SendCompletionCount(id_) > before; }, 1, 5000));
        kernel::Settle();
        return nbl.Status();
    }

    // The packets indicated after the first `from`, once `count` of them have come.
    std::vector<Frame> Received(uint64_t from, uint64_t count)
    {
        EXPECT_TRUE(AdvanceUntil([&] { return ndis::ReceiveCount(id_) >= from + count; }, 1, 5000))
            << ndis::ReceiveCount(id_) - from << " of " << count << " packets came";
        kernel::Settle();
        std::vector<ndis::ReceivedFrame> all = ndis::ReceivedFrames(id_);
        const uint64_t total = ndis::ReceiveCount(id_);
        std::vector<Frame> out;
        for (uint64_t i = from; i < total; i++) {
            out.push_back(all[all.size() - (size_t)(total - i)].data);
        }
        return out;
    }

    // The transfers the module took on its bulk-out pipe since the last look, zero-length ones left out.
    std::vector<Frame> AtModule()
    {
        std::vector<Frame> out;
        for (const sim::Bytes& b : plug_->function->TakePackets()) {
            if (!b.empty()) {
                out.push_back(b);
            }
        }
        return out;
    }

    std::vector<ULONG> AddressRows()
    {
        std::vector<ULONG> out;
        for (const MIB_UNICASTIPADDRESS_ROW& row : ndis::UnicastAddressRows()) {
            out.push_back(row.Address.Ipv4.sin_addr.S_addr);
        }
        return out;
    }

    Plugged* plug_ = nullptr;
    PMP_ADAPTER adapter_ = nullptr;
    ndis::AdapterId id_ = 0;
    uintptr_t requests_ = 0x100;
};

} // namespace kelo::test
