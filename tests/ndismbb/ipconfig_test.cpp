// IP configuration of the wireless-WAN interface on the stand-in's IP Helper tables and registry: address,
// default route and DNS servers set on connect and removed when a sleep to D3 ends the connection.
#include "datapath_fixture.h"

namespace kelo::test {
namespace {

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
    std::u16string NameServer(const char16_t* stack = u"Tcpip")
    {
        auto value = kernel::RegGetValue(std::u16string(kernel::kServicesKey) + u"\\" + stack +
                                             u"\\Parameters\\Interfaces\\" + InstanceGuid(1),
                                         u"NameServer");
        if (!value) {
            return u"<absent>";
        }
        std::u16string text((const char16_t*)value->data.data(), value->data.size() / 2);
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return text;
    }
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
        ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
    }
};

TEST_F(IpConfigTest, ConnectSetsAddressRouteAndNameServersAndSleepToD3RemovesThem)
{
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
    EXPECT_EQ(NameServer(), u"");
    EXPECT_EQ(Addresses(kOtherLuid).size(), 1u) << "another interface's address is not touched";
}

TEST_F(IpConfigTest, ReconnectionWithTheSameSettingsCreatesNothingAndANewAddressReplacesTheOld)
{
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 20, 30, 40)));    // an old address, twice
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 20, 30, 40)));
    Connect(true, false, [](sim::HcpDataSession& s) {
        s.ipv4 = HostOrder(10, 20, 31, 9);
        s.mask = HostOrder(255, 255, 0, 255);                              // non-contiguous: its 1 bits
    });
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
    ndis::AddUnicastAddressRow(AddressRow(kLuid, Ip4(10, 99, 0, 1)));
    Connect(false, true);
    auto addresses = Addresses(kLuid);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].Address.Ipv4.sin_addr.S_addr, Ip4(10, 99, 0, 1));
    EXPECT_TRUE(Routes(kLuid).empty()) << "no route via 0.0.0.0";
    EXPECT_EQ(NameServer(u"Tcpip6"), u"<absent>");
    EXPECT_EQ(NameServer(), u"<absent>");
}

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
        char text[256];
        MPFormatIpv6NameServers(text, sizeof(text), c.servers);
        EXPECT_STREQ(c.text, text);
    }
}

TEST_F(IpConfigTest, PrimaryServerAloneIsWrittenWithoutABlank)
{
    Connect(true, false, [](sim::HcpDataSession& d) {
        d.dns[0] = HostOrder(200, 1, 2, 255);
        d.dns[1] = 0;
    });
    EXPECT_EQ(NameServer(), u"200.1.2.255");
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
    EXPECT_TRUE(ndis::UnicastAddressRows().empty());
    EXPECT_TRUE(ndis::ForwardRows().empty());
    EXPECT_EQ(NameServer(), u"<absent>");
}

} // namespace
} // namespace kelo::test
