// Messaging service: the SMSC address, store sizes, lists and raw reads, tags, deletes, sends, the
// new-message report, and a module that is still starting.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// Builds the five-byte location of a message: the store byte, then the 32-bit index, so Place(1,
// 5) is index 5 of store 1. Raw reads, tag changes and the expected new-message report share this
// layout.
std::vector<uint8_t> Place(uint8_t store, uint32_t index)
{
    std::vector<uint8_t> v = {store};
    PutU32(v, index);
    return v;
}

class Messaging : public HcpDeviceTest {
protected:
    void SetUp() override
    {
        Device().UpdateConfig([](HcpDeviceConfig& c) {
            // Each entry maps an index to a tag, a format and raw bytes. Store 0 holds index 0
            // (tag 1) and index 4 (tag 0), store 1 holds index 2 (tag 2); the lists, reads and
            // deletes below depend on these values.
            c.messaging.store[0] = {{0, {1, 6, {0x00, 0x11}}}, {4, {0, 6, {0x00, 0x22}}}};
            c.messaging.store[1] = {{2, {2, 6, {0x00, 0x33}}}};
        });
        client_ = GetClientId(kServiceWms);
    }

    Frame Ask(uint16_t messageId, std::vector<Tlv> tlvs = {}) { return Request(kServiceWms, client_, messageId, tlvs); }
    // Folds result and error into one number, 0 for success. The answer must carry a result,
    // because it is dereferenced unchecked.
    uint16_t Error(const Frame& answer) { return answer.GetResult()->result == 0 ? 0 : answer.GetResult()->error; }
    HcpMessaging Config()
    {
        HcpMessaging copy;
        // The update changes nothing; it serves to copy the settings out, so callers compare a
        // snapshot.
        Device().UpdateConfig([&](HcpDeviceConfig& c) { copy = c.messaging; });
        return copy;
    }

    uint8_t client_ = 0;
};

TEST_F(Messaging, SmscAddressAndStoreSizes)
{
    Frame smsc = Ask(0x34);
    // Three type characters come first, then the length 8, then the eight address characters.
    EXPECT_EQ(smsc.Find(0x01)->value, (std::vector<uint8_t>{'1', '4', '5', 8, '1', '5', '5', '5', '0', '1', '9', '9'}));
    EXPECT_EQ(Error(Ask(0x35, {BytesTlv(0x01, {'+', '1', 0})})), 0);
    // The zero byte that ends the address in the request is not part of the stored string.
    EXPECT_EQ(Config().smsc, "+1");
    EXPECT_EQ(Error(Ask(0x35, {BytesTlv(0x01, {'+', '1'})})), kErrorMalformedMessage);   // no terminator
    EXPECT_EQ(Ask(0x36, {U8Tlv(0x01, 0)}).Find(0x01)->value, (std::vector<uint8_t>{20, 0, 0, 0}));
    EXPECT_EQ(Ask(0x36, {U8Tlv(0x01, 1)}).Find(0x01)->value, (std::vector<uint8_t>{10, 0, 0, 0}));
    EXPECT_EQ(Error(Ask(0x36, {U8Tlv(0x01, 2)})), kErrorMalformedMessage);
}

TEST_F(Messaging, ListsReadsAndTags)
{
    // A list is a little-endian count followed by five bytes a message, index then tag. The first
    // row reads as 2 messages: index 0 with tag 1 and index 4 with tag 0. The optional 0x10 keeps
    // only messages with that tag.
    const struct {
        std::vector<Tlv> request;
        std::vector<uint8_t> list;
    } lists[] = {
        {{U8Tlv(0x01, 0)}, {2, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0}},
        {{U8Tlv(0x01, 0), U8Tlv(0x10, 1)}, {1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{U8Tlv(0x01, 1)}, {1, 0, 0, 0, 2, 0, 0, 0, 2}},
    };
    for (const auto& row : lists) {
        EXPECT_EQ(Ask(0x31, row.request).Find(0x01)->value, row.list);
    }
    // A good read gives tag, format, a 16-bit little-endian length and the bytes. Index 1 is an
    // empty place and gives 50; index 20 lies past the last of 20 places (0 to 19) and gives 49.
    const struct {
        std::vector<uint8_t> place;
        uint16_t error;
        std::vector<uint8_t> data;
    } reads[] = {
        {Place(0, 0), 0, {1, 6, 2, 0, 0x00, 0x11}},
        {Place(1, 2), 0, {2, 6, 2, 0, 0x00, 0x33}},
        {Place(0, 1), 50, {}},
        {Place(0, 20), 49, {}},
    };
    for (const auto& row : reads) {
        Frame answer = Ask(0x22, {BytesTlv(0x01, row.place)});
        EXPECT_EQ(Error(answer), row.error);
        if (row.error == 0) {
            EXPECT_EQ(answer.Find(0x01)->value, row.data);
        }
    }
    // A tag change is a location plus the new tag. Index 0 starts with tag 1, so finding 0
    // afterwards proves the write.
    std::vector<uint8_t> tag = Place(0, 0);
    tag.push_back(0);
    EXPECT_EQ(Error(Ask(0x23, {BytesTlv(0x01, tag)})), 0);
    EXPECT_EQ(Config().store[0].at(0).tag, 0);
}

TEST_F(Messaging, DeletesByIndexTagAndStore)
{
    // The rows run in order on one device, each starting from what the last left. Index 3 is
    // empty, so nothing goes; index 4 goes; tag 0 then matches nothing, as only index 0 with tag 1
    // remains; tag 1 removes that. With neither index nor tag the whole store is emptied.
    const struct {
        std::vector<Tlv> request;
        uint16_t error;
        size_t uimLeft;
        size_t nvLeft;
    } rows[] = {
        {{U8Tlv(0x01, 0), U32Tlv(0x10, 3)}, 50, 2, 1}, {{U8Tlv(0x01, 0), U32Tlv(0x10, 4)}, 0, 1, 1},
        {{U8Tlv(0x01, 0), U8Tlv(0x11, 0)}, 50, 1, 1},  {{U8Tlv(0x01, 0), U8Tlv(0x11, 1)}, 0, 0, 1},
        {{U8Tlv(0x01, 1)}, 0, 0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Error(Ask(0x24, row.request)), row.error);
        EXPECT_EQ(Config().store[0].size(), row.uimLeft);
        EXPECT_EQ(Config().store[1].size(), row.nvLeft);
    }
}

TEST_F(Messaging, SendsWithAReferenceOrItsFailureCause)
{
    Frame sent = Ask(0x20, {BytesTlv(0x01, {6, 2, 0, 0x00, 0x44})});
    EXPECT_EQ(sent.Find(0x01)->value, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(Device().Status().messagesSent.size(), 1u);
    EXPECT_EQ(Device().Status().messagesSent[0].raw, (std::vector<uint8_t>{0x00, 0x44}));
    // The length says 3 but two bytes follow, so the request is refused.
    EXPECT_EQ(Error(Ask(0x20, {BytesTlv(0x01, {6, 3, 0, 0x00, 0x44})})), kErrorMalformedMessage);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.sendFailure = 73; });
    EXPECT_EQ(Error(Ask(0x20, {BytesTlv(0x01, {6, 2, 0, 0x00, 0x44})})), 73);
    // Neither the malformed send nor the failed one was recorded.
    EXPECT_EQ(Device().Status().messagesSent.size(), 1u);
}

TEST_F(Messaging, NotReadyAfterPowerOn)
{
    // The count is shared by all requests: the first two answers fail with 52, whatever was asked,
    // and the third succeeds.
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.notReadyAnswers = 2; });
    EXPECT_EQ(Error(Ask(0x34)), 52);
    EXPECT_EQ(Error(Ask(0x36, {U8Tlv(0x01, 0)})), 52);
    EXPECT_EQ(Error(Ask(0x36, {U8Tlv(0x01, 0)})), 0);
}

TEST_F(Messaging, NewUnreadMessagesAreReportedToTheClientsThatAsked)
{
    // No client has asked for reports yet, so this unread message raises none, and the later
    // updates do not report it belatedly.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[0][7] = {1, 6, {0}}; }), 0u);
    EXPECT_EQ(Error(Ask(0x01, {U8Tlv(0x10, 1)})), 0);
    // Tag 0 is not reported even to a registered client; the same kind of update with tag 1 is.
    EXPECT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[1][3] = {0, 6, {0}}; }), 0u);
    ASSERT_EQ(Device().UpdateConfig([](HcpDeviceConfig& c) { c.messaging.store[1][5] = {1, 6, {0}}; }), 1u);
    Frame report = Parse(Take());
    EXPECT_EQ(report.Kind(), MessageKind::Indication);
    EXPECT_EQ(report.messageId, 0x01);
    EXPECT_EQ(report.clientId, client_);
    EXPECT_EQ(report.Find(0x10)->value, Place(1, 5));
}

TEST_F(Messaging, ClaimsBeyondWhatIsCarried)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.messaging.claimedListCount = 5000;
        c.messaging.claimedRawLength = 300;
    });
    // 5000 is 0x1388, sent as 88 13 00 00, while the body still holds one entry. Likewise 300 is
    // 0x012C, sent as 2C 01 before only two bytes of data.
    EXPECT_EQ(Ask(0x31, {U8Tlv(0x01, 1)}).Find(0x01)->value, (std::vector<uint8_t>{0x88, 0x13, 0, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(Ask(0x22, {BytesTlv(0x01, Place(1, 2))}).Find(0x01)->value,
              (std::vector<uint8_t>{2, 6, 0x2C, 0x01, 0x00, 0x33}));
}

} // namespace
} // namespace kelo::sim::test
