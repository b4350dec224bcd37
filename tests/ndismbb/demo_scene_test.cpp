// The demonstration program's network scene runs to its end and tells the adapter's life.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelo/kernel_host.h"
#include "ndis_scene.h"

// Runs the whole network scene against the simulated kernel, captures everything it prints in
// memory and checks that text for the lines each stage must leave. The checks follow the adapter's
// life from registration through device identity, PIN, registration, connection, ping and SMS to
// the halt. The kernel host's state is shared by the process, so it is reset before the scene, and
// the pool is counted before the second reset.
TEST(DemoNetworkScene, BringsTheAdapterUpShowsTheDeviceAndHaltsIt)
{
    kelo::kernel::Reset();
    char* text = nullptr;
    size_t size = 0;
    // The stream owns a growing heap buffer and reports it through text and size, which are
    // dependable only after a flush or close. The scene can therefore print any amount without a
    // size limit here.
    FILE* out = open_memstream(&text, &size);
    KeloDemoNetworkScene(out);
    // Closing comes before the string is built because it writes the final pointer and length. The
    // buffer outlives the stream and is released with free once it has been copied.
    std::fclose(out);
    std::string story(text, size);
    std::free(text);
    // Each search starts at the beginning of the text, so presence is checked but not order.
    // EXPECT lets the later checks run after a miss, and the whole story is printed with the
    // failure.
    EXPECT_NE(story.find("registered with NDIS 6.20"), std::string::npos) << story;
    EXPECT_NE(story.find("adapter hnet0001: initialised"), std::string::npos) << story;
    EXPECT_NE(story.find("USB transport on interface 0 (vendor function), vendor 2A1C product 0101"), std::string::npos)
        << story;
    EXPECT_NE(story.find("HCP frames went out as SEND_ENCAPSULATED_COMMAND"), std::string::npos) << story;
    EXPECT_NE(story.find("HCP brought up: 1 syncs, control service 1.3, client ids WDS 1 DMS 1 NAS 1 WMS 1 PDS 1"),
              std::string::npos) << story;
    EXPECT_NE(story.find("device identity: Halverin KM-3G"), std::string::npos) << story;
    EXPECT_NE(story.find("returned 0x40230001"), std::string::npos) << story;
    EXPECT_NE(story.find("DEVICE_CAPS indicated for request 0x51: status 0x00000000, cellular class 1"),
              std::string::npos) << story;
    EXPECT_NE(story.find("manufacturer Halverin, model KM-3G"), std::string::npos) << story;
    EXPECT_NE(story.find("READY_INFO answered: device locked"), std::string::npos) << story;
    EXPECT_NE(story.find("PIN state: type 2, state 1 (enter), 3 attempts left"), std::string::npos) << story;
    EXPECT_NE(story.find("PIN1 entered: status 0x00000000"), std::string::npos) << story;
    EXPECT_NE(story.find("READY_INFO indicated by the module's report: initialized, subscriber 310150123456789"),
              std::string::npos) << story;
    EXPECT_NE(story.find("radio: hardware on, software on"), std::string::npos) << story;
    EXPECT_NE(story.find("registration: state 3 (3 home), provider 310260, Kelo"), std::string::npos) << story;
    EXPECT_NE(story.find("packet service: state 2 (2 attached)"), std::string::npos) << story;
    EXPECT_NE(story.find("registered automatically: status 0x00000000, state 3 (3 home), provider 310260"),
              std::string::npos) << story;
    EXPECT_NE(story.find("connect to kelo.net: status 0x00000000, context 1, activation state 1 (1 activated)"),
              std::string::npos) << story;
    EXPECT_NE(story.find("link up, IP address 10.64.1.2, gateway 10.64.1.1, mask 255.255.255.0, DNS 10.0.0.53 and "
                         "10.0.0.54"),
              std::string::npos) << story;
    EXPECT_NE(story.find("PING 10.64.1.1 from 10.64.1.2: 56 data bytes"), std::string::npos) << story;
    EXPECT_NE(story.find("64 bytes from 10.64.1.1: icmp_seq=4 ttl=64"), std::string::npos) << story;
    EXPECT_NE(story.find("4 packets transmitted, 4 received, 0% packet loss; the module's peer answered 4 echo "
                         "requests"),
              std::string::npos) << story;
    EXPECT_NE(story.find("signal: RSSI code 19"), std::string::npos) << story;
    EXPECT_NE(story.find("SMS sent: status 0x00000000, the module holds 1 sent message(s)"), std::string::npos) << story;
    // The PDU text has 30 hex digits, which are 15 octets, while the size is 14: the leading 00
    // octet is not counted in it.
    EXPECT_NE(story.find("SMS received at index 3 (flag 0x2): status 0 (0 new), size 14, PDU 00040B916105551002F0000002C834"),
              std::string::npos) << story;
    EXPECT_NE(story.find("nothing left allocated"), std::string::npos) << story;
    // Asks the pool itself instead of relying on the scene's own closing line, and does so before
    // the reset below can change the count.
    EXPECT_EQ(kelo::kernel::PoolOutstanding(), 0u);
    kelo::kernel::Reset();
}
