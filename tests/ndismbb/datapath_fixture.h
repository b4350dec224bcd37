// Fixture of the data-path and life-event tests: one raw-IP adapter brought up against its module, in NDIS 6.0
// mode (802.3 medium, Ethernet framing done by the driver) or NDIS 6.20 mode (wireless-WAN medium, bare IP),
// connected, with the module's IP peer answering every write; net-buffer lists built as the stack builds them
// and packets built as a host's IP stack would.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "miniport_fixture.h"
#include "net_packets.h"

namespace kelo::test {

enum class Mode { Ndis60, Ndis620 };
inline const char* ModeName(Mode m) { return m == Mode::Ndis60 ? "Ndis60Ethernet" : "Ndis620WirelessWan"; }

constexpr ULONG64 kLuid = 0x0006000000001234ull;
constexpr ULONG64 kOtherLuid = 0x0006000000009999ull;

class DataPathTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        moduleConfig_.linkProtocols = 0x2;    // the module grants raw IP
        netLuid_ = kLuid;
        adapter_ = BringUp(&id_);
        ASSERT_NE(adapter_, nullptr);
        transport_ = Transport(adapter_);
        fake_transport::SetPacketPeer(transport_, [this](const Frame& packet) {
            return peer_.OnPacket(packet.data(), packet.size());
        });
        Settle();
    }

    void TearDown() override
    {
        Settle();
        if (ndis::AdapterContext(id_) != nullptr) {
            ndis::HaltAdapter(id_);
        }
        EXPECT_EQ(TagCount("N600"), 0u) << "send records left";
        EXPECT_EQ(TagCount("N601"), 0u) << "send copies left";
        EXPECT_EQ(TagCount("0001"), 0u) << "ARP replies left";
        MiniportTest::TearDown();
    }

    ULONG OsVersion() const override { return mode_ == Mode::Ndis60 ? kNt60 : kNt61; }

    // The module's session comes up with these IP settings and tells the adapter's wireless-data client;
    // the driver asks for the settings, reports the link up and posts every receive item.
    void Connect(bool ipv4 = true, bool ipv6 = false, const std::function<void(sim::HcpDataSession&)>& adjust = {})
    {
        const size_t linksBefore = LinkUps();
        StartSession(ipv4, ipv6, adjust);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(AdvanceUntil([&] { return LinkUps() > linksBefore; })) << "the link was not reported up";
        ASSERT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) == adapter_->MPMaxDataReceives; }))
            << "not every receive item was posted";
        Settle();   // the connected work configures the interface after it reported the link
    }

    // The module's session comes up and tells the adapter's wireless-data client; the virtual clock does not
    // move, so the driver's connected work stops short of its report.
    void StartSession(bool ipv4 = true, bool ipv6 = false,
                      const std::function<void(sim::HcpDataSession&)>& adjust = {})
    {
        const std::set<uint8_t> wds = Module(adapter_).Status().clientIds[HCP_SVC_WDS];
        ASSERT_EQ(wds.size(), 1u) << "the adapter holds no wireless-data client id";
        Module(adapter_).UpdateConfig([&](sim::HcpDeviceConfig& c) {
            c.data.clientId = *wds.begin();
            c.data.ipv4 = ipv4 ? HostOrder(10, 20, 30, 40) : 0;
            c.data.gateway = ipv4 ? HostOrder(10, 20, 30, 1) : 0;
            c.data.mask = ipv4 ? HostOrder(255, 255, 255, 0) : 0;
            c.data.dns[0] = ipv4 ? HostOrder(192, 168, 7, 1) : 0;
            c.data.dns[1] = ipv4 ? HostOrder(192, 168, 7, 2) : 0;
            c.data.ipv6 = ipv6;
            if (adjust) {
                adjust(c.data);
            }
            c.data.connected = true;
        });
    }

    static uint32_t HostOrder(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | d;
    }

    // Link-state indications that report the media in `state`.
    size_t LinkReports(NDIS_MEDIA_CONNECT_STATE state)
    {
        size_t n = 0;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(NDIS_LINK_STATE)) {
                NDIS_LINK_STATE link;
                std::memcpy(&link, i.payload.data(), sizeof(link));
                n += link.MediaConnectState == state;
            }
        }
        return n;
    }
    size_t LinkUps() { return LinkReports(MediaConnectStateConnected); }
    size_t LinkDowns() { return LinkReports(MediaConnectStateDisconnected); }

    // Halts the adapter: every send record and copy the send path kept goes with it.
    void HaltAndExpectTheSendPoolFreed()
    {
        ndis::HaltAdapter(id_);
        EXPECT_EQ(TagCount("N601"), 0u) << "send copies left at halt";
        EXPECT_EQ(TagCount("N600"), 0u) << "send records left at halt";
    }

    // Sends the list and waits for its completion; the status it completed with.
    NDIS_STATUS SendAndWait(TestNbl& nbl, ndis::Irql irql = ndis::Irql::Passive)
    {
        uint64_t before = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, nbl.List(), irql);
        EXPECT_TRUE(ndis::WaitSendCompletions(id_, before + 1));
        Settle();
        return nbl.Status();
    }

    // The frames indicated since `from`, once `count` of them have come.
    std::vector<ndis::ReceivedFrame> ReceivedSince(uint64_t from, uint64_t count)
    {
        EXPECT_TRUE(ndis::WaitReceives(id_, from + count)) << "receives did not come";
        Settle();
        auto all = ndis::ReceivedFrames(id_);
        uint64_t total = ndis::ReceiveCount(id_);
        std::vector<ndis::ReceivedFrame> out;
        for (uint64_t i = from; i < total; i++) {
            size_t index = all.size() - (size_t)(total - i);
            out.push_back(all[index]);
        }
        return out;
    }

    // On the 802.3 medium the stack sends Ethernet frames: to the peer MAC from the adapter's address.
    Frame AsSent(const Frame& ip) const
    {
        if (mode_ == Mode::Ndis620) {
            return ip;
        }
        Frame type = EtherTypeFor(ip);
        return Ethernet(adapter_->PeerAddress, adapter_->CurrentAddress, Get16(type, 0), ip);
    }

    Mode mode_ = Mode::Ndis620;
    sim::IpPeer peer_;
    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDEVICE_OBJECT transport_ = nullptr;
};

class DataPathModeTest : public DataPathTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        mode_ = GetParam();
        DataPathTest::SetUp();
    }
};

} // namespace kelo::test
