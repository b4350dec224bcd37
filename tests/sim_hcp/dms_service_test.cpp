// Device-management service: identity strings and capabilities as the driver reads them.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

class DeviceManagement : public HcpDeviceTest {
protected:
    // DMS requests are refused unless they carry an id the device has given, so each test starts
    // by taking one. A test that calls Reset must fill client_ again before it uses Ask.
    void SetUp() override { client_ = GetClientId(kServiceDms); }

    Frame Ask(uint16_t messageId) { return Request(kServiceDms, client_, messageId); }

    uint8_t client_ = 0;
};

struct DmsCase {
    const char* name;
    uint16_t messageId;
    uint16_t result;
    uint16_t error;
    std::vector<Tlv> tlvs; // after the result TLV
};

// The ASSERT below returns from this function only, so the calling loop still goes on to its next
// case. It also keeps the index i + 1 inside a short answer.
void ExpectCase(const DmsCase& c, const Frame& answer)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, answer.GetResult()->result);
    EXPECT_EQ(c.error, answer.GetResult()->error);
    ASSERT_EQ(c.tlvs.size() + 1, answer.tlvs.size());
    for (size_t i = 0; i < c.tlvs.size(); ++i) {
        EXPECT_EQ(c.tlvs[i].type, answer.tlvs[i + 1].type);
        EXPECT_EQ(c.tlvs[i].value, answer.tlvs[i + 1].value);
    }
}

TEST_F(DeviceManagement, IdentityAndCapabilityExchanges)
{
    // Expected identities are read from a default config, so the table follows a change of the
    // defaults as long as the fixture's device starts from them too.
    const HcpDeviceConfig d;
    // The capabilities value opens with two little-endian 32-bit numbers, 0x0057E400 = 5,760,000
    // and 0x006DDD00 = 7,200,000. After one more byte come the SIM capability, the interface count
    // 2, and that many interface bytes, 4 and 5.
    const DmsCase cases[] = {
        {"manufacturer", 0x21, 0, 0, {TextTlv(0x01, d.identity.manufacturer)}},
        {"model", 0x22, 0, 0, {TextTlv(0x01, d.identity.model)}},
        {"revision with UHVN", 0x23, 0, 0,
         {TextTlv(0x01, d.identity.revision), TextTlv(0x11, d.identity.uhvnRevision)}},
        {"voice number", 0x24, 0, 0, {TextTlv(0x01, d.identity.voiceNumber)}},
        {"serial numbers: IMEI only", 0x25, 0, 0, {TextTlv(0x11, d.identity.imei)}},
        {"hardware revision", 0x2C, 0, 0, {TextTlv(0x01, d.identity.hardwareRevision)}},
        {"IMSI", 0x43, 0, 0, {TextTlv(0x01, d.identity.imsi)}},
        {"band capabilities", 0x45, 0, 0, {U64Tlv(0x01, d.capabilities.bandMask)}},
        {"capabilities", 0x20, 0, 0,
         {BytesTlv(0x01, Bytes({0x00, 0xE4, 0x57, 0x00, 0x00, 0xDD, 0x6D, 0x00, 1, 2, 2, 4, 5}))}},
        {"unknown message", 0x7F, 1, kErrorInvalidCommand, {}},
    };
    for (const DmsCase& c : cases) {
        const Frame answer = Ask(c.messageId);
        // Ask has to run before this line, since transaction_ is read as the number that request
        // used.
        ExpectAnswers(answer, kServiceDms, client_, transaction_, c.messageId);
        ExpectCase(c, answer);
    }
}

TEST_F(DeviceManagement, MissingIdentitiesAreLeftOutOrRefused)
{
    HcpDeviceConfig config;
    // An empty string means the device lacks that identity. Where the answer has other content its
    // TLV is left out, as with UHVN; an empty model or IMSI would leave nothing to answer, so the
    // request is refused.
    config.identity.uhvnRevision.clear();
    config.identity.imei.clear();
    config.identity.esn = "8016A4B2";
    config.identity.meid = "A10000009296F2";
    config.identity.model.clear();
    config.identity.imsi.clear();
    config.identity.mobileIdNumber = "5550100";
    Reset(config);
    // The id taken in SetUp belonged to the device before the reset.
    client_ = GetClientId(kServiceDms);
    const DmsCase cases[] = {
        {"revision without UHVN", 0x23, 0, 0, {TextTlv(0x01, config.identity.revision)}},
        {"serial numbers of a CDMA device", 0x25, 0, 0,
         {TextTlv(0x10, "8016A4B2"), TextTlv(0x12, "A10000009296F2")}},
        {"voice and mobile id numbers", 0x24, 0, 0,
         {TextTlv(0x01, config.identity.voiceNumber), TextTlv(0x10, "5550100")}},
        {"no model", 0x22, 1, kErrorInformationUnavailable, {}},
        {"no IMSI", 0x43, 1, kErrorInformationUnavailable, {}},
    };
    for (const DmsCase& c : cases) {
        ExpectCase(c, Ask(c.messageId));
    }
}

// The driver reads the result at message offset 7 and the capability fields from offset 14 on.
TEST_F(DeviceManagement, CapabilitiesSitAtTheirFixedPlaces)
{
    Send(BuildRequest(kServiceDms, client_, 0x0101, 0x20));
    const std::vector<uint8_t> raw = Take();
    const size_t message = kMuxHeaderSize + kServiceHeaderSize;
    // The 27 bytes are 4 of message id and length, 7 of result TLV, 3 of TLV header and 13 of
    // capabilities. That puts the second TLV at offset 11 and its value at 14.
    ASSERT_GE(raw.size(), message + 27);
    EXPECT_EQ(0x02, raw[message + 4]);
    EXPECT_EQ(0x00, raw[message + 7]);
    EXPECT_EQ(0x01, raw[message + 11]);
    // The second 32-bit number starts at 14 + 4 = 18.
    EXPECT_EQ(Bytes({0x00, 0xDD, 0x6D, 0x00}), std::vector<uint8_t>(raw.begin() + message + 18, raw.begin() + message + 22));
    EXPECT_EQ(2, raw[message + 23]) << "SIM capability";
    EXPECT_EQ(2, raw[message + 24]) << "radio interface count";
    EXPECT_EQ(4, raw[message + 25]);
    EXPECT_EQ(5, raw[message + 26]);
}

TEST_F(DeviceManagement, RequestsOfAClientTheDeviceNeverGaveAreRefused)
{
    // The fixture holds a single DMS id, so the next number up has not been given to anyone.
    const uint8_t stranger = static_cast<uint8_t>(client_ + 1);
    const struct {
        const char* name;
        uint8_t clientId;
    } cases[] = {{"unallocated", stranger}, {"zero", 0}, {"broadcast", kBroadcastClientId}};
    for (const auto& c : cases) {
        const Frame answer = Request(kServiceDms, c.clientId, 0x21);
        // Even a refusal goes back under the client id that was sent, including 0 and broadcast.
        ExpectAnswers(answer, kServiceDms, c.clientId, transaction_, 0x21);
        EXPECT_EQ(kErrorInvalidClientId, answer.GetResult()->error) << c.name;
    }
    ASSERT_EQ(0, ReleaseClientId(kServiceDms, client_).result);
    // Ask still sends the old id, which was valid until the release.
    EXPECT_EQ(kErrorInvalidClientId, Ask(0x21).GetResult()->error) << "released";
}

} // namespace
} // namespace kelo::sim::test
