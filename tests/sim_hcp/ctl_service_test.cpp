// Control service: each exchange from literal request bytes, then the client-id pool and the data format.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// The request is kept as raw bytes while the answer is held in parsed form. A row with empty tlvs
// demands an answer that carries the result TLV and nothing more.
struct CtlCase {
    const char* name;
    std::vector<uint8_t> request;
    uint16_t result;
    uint16_t error;
    std::vector<Tlv> tlvs; // after the result TLV
};

class ControlService : public HcpDeviceTest {};

TEST_F(ControlService, ExchangesFromTheWire)
{
    // In each request the length in bytes 1 and 2 is little-endian and leaves out byte 0: sync is
    // 12 bytes long and says 0x0B. Byte 7 is the transaction, bytes 8 and 9 the message id, bytes
    // 10 and 11 the size of the TLVs, which is 4 for one TLV with a one-byte value. The version
    // answer is a count of 6 followed by five-byte entries, so 1, 1, 0, 5, 0 is service 1 at
    // version 1.5. Instance id 5 comes back as 0x0105, with the id in the low byte.
    const CtlCase cases[] = {
        {"sync", Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00}), 0, 0, {}},
        {"version info of all services",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x21, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0xFF}), 0, 0,
         {BytesTlv(0x01, Bytes({6, 0, 1, 0, 3, 0, 1, 1, 0, 5, 0, 2, 1, 0, 3, 0, 3, 1, 0, 1, 0, 5, 1, 0, 1, 0, 6, 1, 0,
                                0, 0}))}},
        {"version info without its TLV", Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x21, 0x00, 0x00, 0x00}),
         1, kErrorMalformedMessage, {}},
        {"client id for DMS",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x02}), 0, 0,
         {BytesTlv(0x01, {2, 1})}},
        {"client id for the control service",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x00}), 1,
         kErrorInvalidClientId, {}},
        {"client id for an unknown service",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x04}), 1,
         kErrorInvalidClientId, {}},
        {"release of an id never given",
         Bytes({0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x23, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x09}),
         1, kErrorInvalidClientId, {}},
        {"release with a one-byte id",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x23, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01}), 1,
         kErrorMalformedMessage, {}},
        {"instance id 5",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x20, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x05}), 0, 0,
         {U16Tlv(0x01, 0x0105)}},
        {"data format without protocol",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x26, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x00}), 0, 0,
         {}},
        {"data format offering 802.3 and IP",
         Bytes({0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x26, 0x00, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10,
                0x02, 0x00, 0x03, 0x00}),
         0, 0, {U16Tlv(0x10, 2)}},
        {"data format offering 802.3 only",
         Bytes({0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x26, 0x00, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10,
                0x02, 0x00, 0x01, 0x00}),
         0, 0, {U16Tlv(0x10, 1)}},
        {"data format offering nothing",
         Bytes({0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x26, 0x00, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10,
                0x02, 0x00, 0x00, 0x00}),
         1, kErrorMalformedMessage, {}},
        {"unknown message", Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x99, 0x00, 0x00, 0x00}), 1,
         kErrorInvalidCommand, {}},
    };
    // The rows run on one device without a reset, so their order counts: the DMS row expects id 1
    // because no row before it was given a DMS id.
    for (const CtlCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame answer = Exchange(c.request);
        // The answer has to echo the transaction and message id, so both are picked out of the
        // request bytes instead of being repeated in the row.
        ExpectAnswers(answer, kServiceCtl, 0, c.request[7], static_cast<uint16_t>(c.request[8] | c.request[9] << 8));
        EXPECT_EQ(c.result, answer.GetResult()->result);
        EXPECT_EQ(c.error, answer.GetResult()->error);
        // A wrong count has to end the test here, since the loop reads answer.tlvs[i + 1] and
        // would index past the end of a short answer.
        ASSERT_EQ(c.tlvs.size() + 1, answer.tlvs.size());
        for (size_t i = 0; i < c.tlvs.size(); ++i) {
            EXPECT_EQ(c.tlvs[i].type, answer.tlvs[i + 1].type);
            EXPECT_EQ(c.tlvs[i].value, answer.tlvs[i + 1].value);
        }
    }
}

TEST_F(ControlService, SyncAnswerIsExactToTheByte)
{
    Send(Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x27, 0x00, 0x00, 0x00}));
    // The answer is 19 bytes long, hence the length 0x12. Transaction 0xFE comes back as sent, and
    // the 7 bytes of TLVs are type 0x02, length 4, then result and error as two 16-bit zeros.
    EXPECT_EQ(Bytes({0x01, 0x12, 0x00, 0x80, 0x00, 0x00, 0x01, 0xFE, 0x27, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x00,
                     0x00, 0x00, 0x00}),
              Take());
    EXPECT_EQ(1u, Device().Status().syncs);
}

TEST_F(ControlService, ClientIdsComeFromABoundedPoolPerService)
{
    // A set drops duplicates, so eight members after eight calls show that no id was handed out
    // twice.
    std::set<uint8_t> given;
    for (int i = 0; i < 8; ++i) {
        given.insert(GetClientId(kServiceWds));
    }
    EXPECT_EQ((std::set<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), given);

    // The ninth request goes through Request because GetClientId yields just the id, and here the
    // error code is checked.
    const Frame refused = Request(kServiceCtl, 0, 0x22, {U8Tlv(0x01, kServiceWds)});
    EXPECT_EQ(1, refused.GetResult()->result);
    EXPECT_EQ(kErrorClientIdsExhausted, refused.GetResult()->error);
    EXPECT_EQ(nullptr, refused.Find(0x01));

    EXPECT_EQ(1, GetClientId(kServiceNas)) << "each service has its own pool";

    EXPECT_EQ(0, ReleaseClientId(kServiceWds, 3).result);
    // Ids 1, 2 and 4 to 8 are still held, so 3 is the one free id. This does not tell which id is
    // chosen when several are free.
    EXPECT_EQ(3, GetClientId(kServiceWds)) << "a released id is given again";
    EXPECT_EQ(0, ReleaseClientId(kServiceWds, 5).result);
    const Result again = ReleaseClientId(kServiceWds, 5);
    EXPECT_EQ(1, again.result);
    EXPECT_EQ(kErrorInvalidClientId, again.error);
    // Id 3 is back in use and 5 is absent, so the failed second release left the pool as it was.
    EXPECT_EQ((std::set<uint8_t>{1, 2, 3, 4, 6, 7, 8}), Device().Status().clientIds[kServiceWds]);
}

TEST_F(ControlService, ReleaseAnswerNamesTheReleasedId)
{
    const uint8_t id = GetClientId(kServicePds);
    const Frame answer = Request(kServiceCtl, 0, 0x23, {BytesTlv(0x01, {kServicePds, id})});
    EXPECT_EQ(0, answer.GetResult()->result);
    ASSERT_NE(nullptr, answer.Find(0x01));
    EXPECT_EQ(Bytes({kServicePds, id}), answer.Find(0x01)->value);
}

TEST_F(ControlService, RevokedIdIsIndicatedAndFreed)
{
    const uint8_t id = GetClientId(kServicePds);
    // This subscription gives the nmeaReports check below something to clear; without it the list
    // would be empty before the revoke too.
    ASSERT_EQ(0, Request(kServicePds, id, 0x01, {U8Tlv(0x10, 1)}).GetResult()->result);
    // The exchanges above may have raised the counter, so it is cleared to let the expected 1
    // stand for the revoke alone.
    notifications_ = 0;
    EXPECT_TRUE(Device().RevokeClientId(kServicePds, id));
    EXPECT_EQ(1u, notifications_);
    const Frame indication = Parse(Take());
    EXPECT_EQ(kMuxFlagsFromDevice, indication.muxFlags);
    EXPECT_EQ(kServiceCtl, indication.service);
    EXPECT_EQ(MessageKind::Indication, indication.Kind());
    EXPECT_EQ(0x24, indication.messageId);
    ASSERT_EQ(1u, indication.tlvs.size());
    EXPECT_EQ(Bytes({kServicePds, id}), indication.Find(0x01)->value);
    EXPECT_TRUE(Device().Status().clientIds[kServicePds].empty());
    EXPECT_TRUE(Device().Status().nmeaReports.empty());
    EXPECT_EQ(kErrorInvalidClientId, Request(kServicePds, id, 0x01, {U8Tlv(0x10, 1)}).GetResult()->error);

    EXPECT_FALSE(Device().RevokeClientId(kServicePds, id)) << "not held any more";
    // A refused revoke must not queue a second indication.
    EXPECT_TRUE(Take().empty());
}

TEST_F(ControlService, LargestPoolNeverGivesZeroOrBroadcast)
{
    HcpDeviceConfig config;
    // The setting exceeds what a one-byte id can name. Taking 0 and the broadcast id out of 256
    // values leaves the 254 ids drawn below.
    config.clientIdsPerService = 1000;
    Reset(config);
    std::set<uint8_t> given;
    for (int i = 0; i < 254; ++i) {
        given.insert(GetClientId(kServiceDms));
    }
    EXPECT_EQ(254u, given.size());
    EXPECT_EQ(0u, given.count(0));
    EXPECT_EQ(0u, given.count(kBroadcastClientId));
    // With the pool used up GetClientId gives 0, which can serve as the sign of a refusal because
    // 0 is not in the pool.
    EXPECT_EQ(0, GetClientId(kServiceDms));
}

TEST_F(ControlService, VersionInfoCarriesTheAddendumWhenTheDeviceHasOne)
{
    HcpDeviceConfig config;
    config.versions = {{kServiceCtl, 1, 2}};
    config.addendumLabel = "KELO";
    config.addendumVersions = {{kServiceCtl, 1, 4}};
    Reset(config);
    const Frame answer = Request(kServiceCtl, 0, 0x21, {U8Tlv(0x01, 0xFF)});
    ASSERT_EQ(3u, answer.tlvs.size());
    EXPECT_EQ(Bytes({1, 0, 1, 0, 2, 0}), answer.Find(0x01)->value);
    // The label comes first with its length, 4, and then a list laid out as in TLV 0x01: one
    // entry, service 0 at version 1.4.
    EXPECT_EQ(Bytes({4, 'K', 'E', 'L', 'O', 1, 0, 1, 0, 4, 0}), answer.Find(0x10)->value);
}

TEST_F(ControlService, DataFormatFollowsWhatTheDeviceSupports)
{
    // The fields are bit masks, 1 for 802.3 and 2 for IP. The choice is a bit both sides have, and
    // 2 wins when they share both: a device with 0x1 offered 0x3 can choose only 1.
    const struct {
        uint16_t deviceSupports;
        uint16_t offered;
        uint16_t chosen;
    } cases[] = {{0x3, 0x3, 2}, {0x3, 0x2, 2}, {0x3, 0x1, 1}, {0x1, 0x3, 1}, {0x2, 0x3, 2}};
    for (const auto& c : cases) {
        HcpDeviceConfig config;
        config.linkProtocols = c.deviceSupports;
        // A new device for each row keeps the linkProtocol of the previous row from satisfying the
        // last check.
        Reset(config);
        const Frame answer = Request(kServiceCtl, 0, 0x26, {U8Tlv(0x01, 0), U16Tlv(0x10, c.offered)});
        EXPECT_EQ(0, answer.GetResult()->result);
        EXPECT_EQ(U16Tlv(0x10, c.chosen).value, answer.Find(0x10)->value);
        EXPECT_EQ(c.chosen, Device().Status().linkProtocol);
    }
}

TEST_F(ControlService, InstanceIdIsKept)
{
    EXPECT_FALSE(Device().Status().instanceId.has_value());
    Request(kServiceCtl, 0, 0x20, {U8Tlv(0x01, 0x2A)});
    // An empty optional compares unequal to a number, so this also fails if nothing was stored.
    // The status holds the bare byte, without the 0x01 that the answer puts in the high byte.
    EXPECT_EQ(0x2A, Device().Status().instanceId);
}

} // namespace
} // namespace kelo::sim::test
