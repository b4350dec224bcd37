// IP configuration of the wireless-WAN interface on the stand-in's IP Helper tables and registry: address,
// default route and DNS servers set on connect and removed when the session ends (the module drops it, a
// sleep to D3 ends it, the adapter halts); the settings of a session asked for afresh on every reconnection.
#include "datapath_fixture.h"
#include "hcp_mbb.h"

namespace kelo::test {
namespace {

// The helpers read the host's address table, route table and registry directly instead of asking
// the driver, so they still work once the adapter has slept or halted. Tables are filtered by
// interface LUID because a test may plant rows of its own, for this interface or for another.
class IpConfigTest : public DataPathTest {
protected:
    std::vector<MIB_UNICASTIPADDRESS_ROW> Addresses(ULONG64 luid) const
    {
        std::vector<MIB_UNICASTIPADDRESS_ROW> out;
        for (const auto& r : ndis::UnicastAddressRows()) {
            if (r.InterfaceLuid.Value == luid) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<MIB_IPFORWARD_ROW2> Routes(ULONG64 luid) const
    {
        std::vector<MIB_IPFORWARD_ROW2> out;
        for (const auto& r : ndis::ForwardRows()) {
            if (r.InterfaceLuid.Value == luid) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Tells three states apart: "<absent>" when the value was never written, an empty string when
    // it was written and later cleared, and otherwise the server list. The tests rely on the
    // difference: a session that has ended leaves an empty value, while a connection without IPv4
    // must leave none at all.
    std::u16string NameServer(const char16_t* stack = u"Tcpip")
    {
        auto value = kernel::RegGetValue(std::u16string(kernel::kServicesKey) + u"\\" + stack +
                                             u"\\Parameters\\Interfaces\\" + InstanceGuid(1),
                                         u"NameServer");
        if (!value) {
            return u"<absent>";
        }
        // The registry data is counted in bytes and holds UTF-16, hence the division by two.
        // Trailing terminators are stripped so that a value holding nothing but a terminator
        // compares equal to an empty string.
        std::u16string text((const char16_t*)value->data.data(), value->data.size() / 2);
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return text;
    }
    // A row as something other than the driver might have left it. Its /8 prefix differs from the
    // /24 the tests expect on a row the driver wrote, so a kept old row cannot pass for a new one.
    static MIB_UNICASTIPADDRESS_ROW AddressRow(ULONG64 luid, ULONG address)
    {
        MIB_UNICASTIPADDRESS_ROW row;
        InitializeUnicastIpAddressEntry(&row);
        row.InterfaceLuid.Value = luid;
        row.Address.Ipv4.sin_family = AF_INET;
        row.Address.Ipv4.sin_addr.S_addr = address;
        row.OnLinkPrefixLength = 8;
        return row;
    }
    // The system sleeps and the module goes to D3: the connection ends with it.
    void SleepToD3()
    {
        ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        // 4 is D3 in the WDK's device power numbering, where D0 is 1.
        ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
    }
};

TEST_F(IpConfigTest, ConnectSetsAddressRouteAndNameServersAndSleepToD3RemovesThem)
{
    // Planted before the connection and under another LUID, so the last check of the test shows
    // that the removal goes by interface and does not empty the whole table.
    ndis::AddUnicastAddressRow(AddressRow(kOtherLuid, Ip4(172, 16, 0, 5)));
    Connect();
    auto addresses = Addresses(kLuid);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].Address.Ipv4.sin_addr.S_addr, Ip4(10, 20, 30, 40));
    EXPECT_EQ(addresses[0].OnLinkPrefixLength, 24);
    EXPECT_EQ(addresses[0].PrefixOrigin, IpPrefixOriginManual);
    EXPECT_EQ(addresses[0].SuffixOrigin, IpSuffixOriginManual);
    auto routes = Routes(kLuid);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].DestinationPrefix.PrefixLength, 0);
    EXPECT_EQ(routes[0].DestinationPrefix.Prefix.Ipv4.sin_addr.S_addr, 0u);
    EXPECT_EQ(routes[0].NextHop.Ipv4.sin_addr.S_addr, Ip4(10, 20, 30, 1));
    EXPECT_EQ(NameServer(), u"192.168.7.1 192.168.7.2");

    SleepToD3();
    EXPECT_TRUE(Addresses(kLuid).empty());
    EXPECT_TRUE(Routes(kLuid).empty());
    // Empty and not "<absent>": the value stays in the registry with its text cleared.
    EXPECT_EQ(NameServer(), u"");
    EXPECT_EQ(Addresses(kOtherLuid).size(), 1u) << "another interface's address is not touched";
}

// NDIS asks first whether the device may go to D3 as the system sleeps; that query takes the link down, and
// the D3 that follows still takes the session's address, route and name servers off the interface.
TEST_F(IpConfigTest, SleepToD3AfterThePowerQueryTookTheLinkDownRemovesThem)
{
    Connect();
    ASSERT_EQ(Addresses(kLuid).size(), 1u);
    // SleepToD3 cannot be used here, because the power query has to fall between the system's
    // sleep and the device's change to D3.
    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    OidCall query(NdisRequestQueryInformation, OID_PNP_QUERY_POWER, 4, 0x9B);
    const ULONG device = NdisDeviceStateD3;
    // Although this is a query, its buffer carries input: the power state NDIS proposes, which the
    // miniport accepts or refuses through the returned status.
    std::memcpy(query.Buffer(), &device, 4);
    ASSERT_EQ(ndis::OidRequest(id_, &query.request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
    EXPECT_TRUE(Addresses(kLuid).empty());
    EXPECT_TRUE(Routes(kLuid).empty());
    EXPECT_EQ(NameServer(), u"");
}

TEST_F(IpConfigTest, ReconnectionWithTheSameSettingsCreatesNothingAndANewAddressReplacesTheOld)
{
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 20, 30, 40)));    // an old address, twice
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 20, 30, 40)));
    Connect(true, false, [](sim::HcpDataSession& s) {
        s.ipv4 = HostOrder(10, 20, 31, 9);
        s.mask = HostOrder(255, 255, 0, 255);                              // non-contiguous: its 1 bits
    });
    // Configures a second time with the settings already in place. The counts below must stay at
    // one route and one address, so the repeat may not add duplicates.
    MPConfigureIpInterface(adapter_);
    EXPECT_EQ(Routes(kLuid).size(), 1u);
    auto addresses = Addresses(kLuid);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].Address.Ipv4.sin_addr.S_addr, Ip4(10, 20, 31, 9));
    EXPECT_EQ(addresses[0].OnLinkPrefixLength, 24);
}

// The module's answers carry no IPv6 name servers, so an IPv6 connection writes none.
TEST_F(IpConfigTest, Ipv6OnlyConnectionLeavesIpv4Alone)
{
    // An IPv4 address that no session of this test supplied. It must survive, since a connection
    // without IPv4 has nothing to replace it with.
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 99, 0, 1)));
    Connect(false, true);
    auto addresses = Addresses(kLuid);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].Address.Ipv4.sin_addr.S_addr, Ip4(10, 99, 0, 1));
    EXPECT_TRUE(Routes(kLuid).empty()) << "no route via 0.0.0.0";
    EXPECT_EQ(NameServer(u"Tcpip6"), u"<absent>");
    EXPECT_EQ(NameServer(), u"<absent>");
}

// The third case shows how a missing second server is recognised: its first group is zero, so it
// is left out, blank included, even though later groups are not zero. The other cases cover
// dropped leading zeros (0xdb8 gives "db8"), lower case (0xABCD gives "abcd") and runs of zeros
// written out in full.
TEST(Ipv6NameServerText, EightGroupsInLowerCaseHexWithoutCompressionAndTheSecondAfterABlank)
{
    struct Case {
        USHORT servers[2][8];
        const char* text;
    } cases[] = {
        {{{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}, {}}, "2001:db8:0:0:0:0:0:53"},
        {{{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}, {0xfe80, 0, 0, 0, 0, 0, 0xABCD, 1}},
         "2001:db8:0:0:0:0:0:53 fe80:0:0:0:0:0:abcd:1"},
        {{{0x2001, 0, 0, 0, 0, 0, 0, 1}, {0, 0xdb8, 0, 0, 0, 0, 0, 2}}, "2001:0:0:0:0:0:0:1"},
    };
    for (const auto& c : cases) {
        // Two addresses of at most 39 characters, the blank and the terminator need 80 bytes, so
        // no case comes near the end of this buffer.
        char text[256];
        MPFormatIpv6NameServers(text, sizeof(text), c.servers);
        EXPECT_STREQ(c.text, text);
    }
}

TEST_F(IpConfigTest, PrimaryServerAloneIsWrittenWithoutABlank)
{
    Connect(true, false, [](sim::HcpDataSession& d) {
        // 200 and 255 both have their top bit set, so an octet formatted as a signed value would
        // show up as a negative number.
        d.dns[0] = HostOrder(200, 1, 2, 255);
        d.dns[1] = 0;
    });
    EXPECT_EQ(NameServer(), u"200.1.2.255");
}

// ---- reconnections: each session's settings, and nothing of the one before

enum class Answer { Given, Refused, Never, Late };   // Late: after the wait for it has ended

// One pair of sessions: which IP versions each has, how the module answers the second one's
// settings request, and whether the link may then come up. Only a given answer brings it up.
struct ReconnectCase {
    const char* name;
    bool firstIpv4, firstIpv6;
    bool secondIpv4, secondIpv6;
    Answer answer;      // the module's answer to the second session's Get Current Settings
    bool linkUp;        // the second session is reported up
};

// Each first session has IPv4, so there is always an address, a route and name servers that could
// wrongly outlive it. The rows that change IP version check that the missing one is not carried
// over from the session before.
const ReconnectCase kReconnectCases[] = {
    {"NewAddressAnswered", true, false, true, false, Answer::Given, true},
    {"SettingsRefused", true, false, true, false, Answer::Refused, false},
    {"SettingsNeverAnswered", true, false, true, false, Answer::Never, false},
    {"SettingsAnsweredLate", true, false, true, false, Answer::Late, false},
    {"DualStackThenIpv4Only", true, true, true, false, Answer::Given, true},
    {"Ipv4ThenIpv6Only", true, false, false, true, Answer::Given, true},
    {"DualStackThenRefused", true, true, true, true, Answer::Refused, false},
};

class ReconnectTest : public IpConfigTest, public ::testing::WithParamInterface<std::tuple<Mode, ReconnectCase>> {
protected:
    // The mode is taken from the parameter before the base set-up runs, because that set-up brings
    // the adapter up.
    void SetUp() override
    {
        mode_ = std::get<0>(GetParam());
        IpConfigTest::SetUp();
    }

    // The module ends the session; the driver reports the link down and its main thread takes up the end.
    void Drop()
    {
        // Counted before the module drops the session, so that the wait below needs a new report
        // and is not satisfied by an earlier one.
        const size_t downs = LinkDowns();
        Module(adapter_).UpdateConfig([](sim::HcpDeviceConfig& c) { c.data.connected = false; });
        ASSERT_TRUE(AdvanceUntil([&] { return LinkDowns() > downs; })) << "the link was not reported down";
        Settle();
    }

    // Counts over everything the module has received since it started, so callers compare with a
    // count taken earlier.
    size_t SettingsRequests()
    {
        size_t n = 0;
        for (const auto& command : Module(adapter_).Received()) {
            n += command.frame.service == sim::hcp::kServiceWds &&
                 command.frame.messageId == HCP_WDS_GET_CURRENT_SETTINGS;
        }
        return n;
    }

    // The session's connected work has asked for the settings and is back waiting (an unanswered request
    // waits out its time on the virtual clock).
    void WaitConnectedWorkDone(size_t requestsBefore)
    {
        // Both waits are needed, in this order. The main thread also waits on its connected event
        // before the work begins, so the second condition alone could hold too early; the new
        // request proves that the work has started.
        ASSERT_TRUE(AdvanceUntil([&] { return SettingsRequests() > requestsBefore; }))
            << "the settings were not asked for";
        ASSERT_TRUE(AdvanceUntil(
            [&] { return kernel::Settle() && kernel::WaitsOn(&adapter_->MainEvents[MpMainEventConnected]) > 0u; },
            10, 1000))
            << "the connected work did not end";
        Settle();
    }

    // The answer to the last Get Current Settings, with the second session's IPv4 settings, made now.
    size_t AnswerLate()
    {
        // The loop runs on to the last match, which is the second session's request; the first
        // session's was answered long before.
        sim::hcp::Frame asked;
        for (const auto& command : Module(adapter_).Received()) {
            if (command.frame.service == sim::hcp::kServiceWds &&
                command.frame.messageId == HCP_WDS_GET_CURRENT_SETTINGS) {
                asked = command.frame;
            }
        }
        sim::hcp::Frame answer;
        answer.service = sim::hcp::kServiceWds;
        // Client id and transaction id are copied from the request, so the frame differs from a
        // proper answer only in its timing.
        answer.clientId = asked.clientId;
        answer.messageFlags = sim::hcp::kServiceFlagResponse;
        answer.transactionId = asked.transactionId;
        answer.messageId = HCP_WDS_GET_CURRENT_SETTINGS;
        // These are the values the second session is given in the test. If the driver applied the
        // late answer, the address and route checks would find them.
        answer.tlvs = {sim::hcp::Tlv{sim::hcp::kResultTlvType, {0, 0, 0, 0}},
                       sim::hcp::U32Tlv(0x15, HostOrder(192, 168, 8, 1)), sim::hcp::U32Tlv(0x1E, HostOrder(10, 20, 31, 9)),
                       sim::hcp::U32Tlv(0x20, HostOrder(10, 20, 31, 1)), sim::hcp::U32Tlv(0x21, HostOrder(255, 255, 255, 0))};
        return Module(adapter_).PushFrame({answer});
    }

    // Whether an Ethernet frame of this IP version leaves for the module (802.3 medium).
    bool Forwards(int version)
    {
        const size_t before = fake_transport::Writes(transport_).size();
        const Frame packet = UdpPacket(version, 80);
        Frame sent(adapter_->PeerAddress, adapter_->PeerAddress + 6);
        sent.insert(sent.end(), adapter_->CurrentAddress, adapter_->CurrentAddress + 6);
        const Frame type = EtherTypeFor(packet);
        sent.insert(sent.end(), type.begin(), type.end());
        sent.insert(sent.end(), packet.begin(), packet.end());
        TestNbl nbl({sent});
        SendAndWait(nbl);
        return fake_transport::Writes(transport_).size() > before;
    }
};

// The result is read in two ways. In Ndis620 mode the driver writes the interface's tables and
// registry, so those are checked; on 802.3 it writes neither, so the test checks which IP versions
// it lets out.
TEST_P(ReconnectTest, TheInterfaceCarriesOnlyTheLiveSessionsSettings)
{
    const ReconnectCase& c = std::get<1>(GetParam());
    const bool wwan = mode_ == Mode::Ndis620;
    Connect(c.firstIpv4, c.firstIpv6);
    Drop();
    if (wwan) {
        EXPECT_TRUE(Addresses(kLuid).empty()) << "the ended session's address stayed";
        EXPECT_TRUE(Routes(kLuid).empty()) << "the ended session's route stayed";
        EXPECT_EQ(NameServer(), c.firstIpv4 ? u"" : u"<absent>") << "the ended session's name servers stayed";
    }

    const size_t linksBefore = LinkUps();
    const size_t requestsBefore = SettingsRequests();
    // The failure has to be armed before the session starts, since the driver asks for the
    // settings on its own once connected. The count of 1 limits it to that single request.
    if (c.answer == Answer::Refused) {
        Module(adapter_).FailMessage(sim::hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, sim::hcp::kErrorInternal, 1);
    } else if (c.answer == Answer::Never || c.answer == Answer::Late) {
        Module(adapter_).IgnoreMessage(sim::hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, 1);
    }
    StartSession(c.secondIpv4, c.secondIpv6, [](sim::HcpDataSession& d) {
        // Only fields already set are changed, so an IPv6-only session keeps its zero IPv4 fields
        // and does not gain an address here.
        d.ipv4 = d.ipv4 != 0 ? HostOrder(10, 20, 31, 9) : 0;
        d.gateway = d.gateway != 0 ? HostOrder(10, 20, 31, 1) : 0;
        d.dns[0] = d.dns[0] != 0 ? HostOrder(192, 168, 8, 1) : 0;
        d.dns[1] = 0;
    });
    // A failed ASSERT inside a helper returns from the helper alone; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(WaitConnectedWorkDone(requestsBefore));
    if (c.answer == Answer::Late) {
        ASSERT_EQ(AnswerLate(), 1u) << "the late answer was not made";
        Settle();
    }

    EXPECT_EQ(LinkUps() > linksBefore, c.linkUp) << "the link report of the second session";
    // The link being up is not enough: in Ipv4ThenIpv6Only it is up while no IPv4 row may exist.
    // In DualStackThenRefused the session has IPv4, but without its settings nothing may be
    // written.
    const bool ipv4Up = c.linkUp && c.secondIpv4;
    if (wwan) {
        auto addresses = Addresses(kLuid);
        auto routes = Routes(kLuid);
        ASSERT_EQ(addresses.size(), ipv4Up ? 1u : 0u);
        ASSERT_EQ(routes.size(), ipv4Up ? 1u : 0u);
        if (ipv4Up) {
            EXPECT_EQ(addresses[0].Address.Ipv4.sin_addr.S_addr, Ip4(10, 20, 31, 9));
            EXPECT_EQ(routes[0].NextHop.Ipv4.sin_addr.S_addr, Ip4(10, 20, 31, 1));
        }
        EXPECT_EQ(NameServer(), ipv4Up ? u"192.168.8.1" : (c.firstIpv4 ? u"" : u"<absent>"));
    } else {
        EXPECT_EQ(Forwards(4), ipv4Up) << "IPv4 frames leave only while the session has IPv4";
        // For DualStackThenIpv4Only this must be false although the link is up: the first
        // session's IPv6 does not carry over.
        EXPECT_EQ(Forwards(6), c.linkUp && c.secondIpv6) << "IPv6 frames leave only while the session has IPv6";
    }
}

// Two modes times seven rows give 14 tests, each named after its mode and its row.
INSTANTIATE_TEST_SUITE_P(Cases, ReconnectTest,
                         ::testing::Combine(::testing::Values(Mode::Ndis60, Mode::Ndis620),
                                            ::testing::ValuesIn(kReconnectCases)),
                         [](const auto& row) {
                             return std::string(ModeName(std::get<0>(row.param))) + "_" +
                                    std::get<1>(row.param).name;
                         });

TEST_F(IpConfigTest, HaltTakesTheSessionsAddressRouteAndNameServersOff)
{
    Connect();
    ASSERT_EQ(Addresses(kLuid).size(), 1u);
    // The session is still up at this point, so the halt itself has to clean up. The checks
    // afterwards use only the host's tables and registry, not the adapter.
    ndis::HaltAdapter(id_);
    EXPECT_TRUE(Addresses(kLuid).empty());
    EXPECT_TRUE(Routes(kLuid).empty());
    EXPECT_EQ(NameServer(), u"");
}

class IpConfigEthernetTest : public IpConfigTest {
protected:
    void SetUp() override
    {
        mode_ = Mode::Ndis60;
        IpConfigTest::SetUp();
    }
};

TEST_F(IpConfigEthernetTest, On802Dot3NeitherAddressNorRouteNorDnsIsWritten)
{
    Connect();
    // The whole table is checked, not just this interface's rows, so a row written under a wrong
    // LUID would be noticed too. "<absent>" below likewise rules out a value that was written and
    // then cleared.
    EXPECT_TRUE(ndis::UnicastAddressRows().empty());
    EXPECT_TRUE(ndis::ForwardRows().empty());
    EXPECT_EQ(NameServer(), u"<absent>");
}

} // namespace
} // namespace kelo::test
