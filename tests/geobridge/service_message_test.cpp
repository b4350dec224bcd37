// Service messages from TLV inputs and back, and the position-service exchange on the wire.
#include <gtest/gtest.h>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "service_message.h"
#include "test_support.h"
#include "text_utils.h"

namespace geobridge {
namespace {

using test::Bytes;
using test::MakeMessage;

// Checks how inputs become service messages, how messages split into records, and how the data
// parser turns records into named fields. Expected bytes are spelled out: flags, transaction id,
// message id and total TLV length in 7 bytes, then TLVs of one type byte, a two-byte length and
// the value, with numbers low byte first. An entity key holds the entity type, the message id and
// the TLV type, so {48, 1, 16} shows up as message 1 with TLV 0x10. Text and Raw make the two
// kinds of input; MakeMessage wraps bytes written by hand.
sTlvInput Text(const EntityKey& key, const wchar_t* text)
{
    sTlvInput input;
    input.key = key;
    input.isText = true;
    input.text = text;
    return input;
}

// Stores a pointer into the caller's vector, so that vector must outlive the packing call; do not
// pass a temporary that ends sooner.
sTlvInput Raw(const EntityKey& key, const std::vector<uint8_t>& bytes)
{
    sTlvInput input;
    input.key = key;
    input.data = bytes.data();
    input.length = static_cast<uint32_t>(bytes.size());
    return input;
}

class ServiceMessage : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a loaded
    // database.
    void SetUp() override { ASSERT_TRUE(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType)); }
    cCoreDatabase db;
};

TEST_F(ServiceMessage, PositionRequestsPackToTheDeviceBytes)
{
    sProtocolBuffer nmea = PackServiceMessage(db, {Text({48, 1, 16}, L"1")});
    // The TLV length 04 00 covers the 3-byte TLV header and the single value byte.
    EXPECT_EQ(Bytes(nmea), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01}));
    EXPECT_EQ(nmea.GetProtocolType(), 24);
    sProtocolBuffer tracking = PackServiceMessage(db, {Text({48, 49, 1}, L"1")});
    // Message id 49 of the key appears as 0x31, and TLV type 1 as 0x01.
    EXPECT_EQ(Bytes(tracking), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x31, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01}));
    EXPECT_EQ(tracking.GetProtocolType(), 24);
    // The packed bytes must also pass the validation of the receiving view.
    EXPECT_TRUE(sHCPServiceBuffer(nmea.GetBuffer()).IsValid());
}

TEST_F(ServiceMessage, EventReportParsesBackToItsSentence)
{
    const std::string sentence = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    // A sentence must read the same whether or not the sender put a zero after it.
    for (bool terminated : {false, true}) {
        // The two length fields start as zeros and are filled in below, once the size of the
        // sentence is known.
        std::vector<uint8_t> bytes = {0x04, 0x00, 0x00, 0x01, 0x00, 0, 0, 0x10, 0, 0};
        for (char c : sentence) {
            bytes.push_back(static_cast<uint8_t>(c));
        }
        if (terminated) {
            bytes.push_back(0);
        }
        // 10 is the 7-byte message header plus the 3-byte TLV header. The sentence has 65
        // characters, so the value length is 65, or 66 with the terminator.
        const uint16_t tlv = static_cast<uint16_t>(bytes.size() - 10);
        bytes[8] = static_cast<uint8_t>(tlv);
        bytes[9] = static_cast<uint8_t>(tlv >> 8);
        // The total counts the TLV header too: 68 without the terminator and 69 with it.
        bytes[5] = static_cast<uint8_t>(tlv + 3);
        bytes[6] = static_cast<uint8_t>((tlv + 3) >> 8);
        sProtocolBuffer message = MakeMessage(bytes, 23);
        const auto records = ParseServiceMessage(message);
        ASSERT_EQ(records.size(), 1u);
        // Protocol type 23 together with the indication flag 0x04 selects entity type 50.
        EXPECT_EQ(records[0].key, (EntityKey{50, 1, 16}));
        cDataParser parser(db, message, records[0].key, records[0].data, records[0].length);
        ASSERT_TRUE(parser.ReadAllFields());
        ASSERT_FALSE(parser.GetFields().empty());
        EXPECT_EQ(parser.GetFields()[0].name, L"NMEA Sentence");
        EXPECT_EQ(WideToUtf8(parser.GetFields()[0].valueText), sentence);
    }
    // The shortest string, one byte and no terminator, must not lose its only character.
    sProtocolBuffer a = MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23);
    const auto records = ParseServiceMessage(a);
    ASSERT_EQ(records.size(), 1u);
    cDataParser parser(db, a, records[0].key, records[0].data, records[0].length);
    ASSERT_TRUE(parser.ReadAllFields());
    EXPECT_EQ(parser.GetFields()[0].valueText, L"A");
}

TEST_F(ServiceMessage, ResultTlvOfAPositionResponseReadsByName)
{
    // The value bytes 01 00 34 00 hold two fields, a result that reads as Failure and an error
    // that reads as Device Not Ready.
    sProtocolBuffer response =
        MakeMessage({0x02, 0x07, 0x00, 0x31, 0x00, 0x07, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x34, 0x00}, 23);
    const auto records = ParseServiceMessage(response);
    ASSERT_EQ(records.size(), 1u);
    // The same protocol type 23, but with the response flag 0x02, selects entity type 49 instead
    // of 50.
    EXPECT_EQ(records[0].key, (EntityKey{49, 0x31, 2}));
    cDataParser parser(db, response, records[0].key, records[0].data, records[0].length);
    ASSERT_TRUE(parser.ReadAllFields());
    ASSERT_EQ(parser.GetFields().size(), 2u);
    EXPECT_EQ(parser.GetFields()[0].name, L"HCP Result");
    EXPECT_EQ(parser.GetFields()[0].valueText, L"Failure");
    EXPECT_EQ(parser.GetFields()[1].valueText, L"Device Not Ready");
}

TEST_F(ServiceMessage, RefusedInputLists)
{
    EXPECT_FALSE(PackServiceMessage(db, {}).IsValid());
    // A key needs all three parts; this one has no TLV type.
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 1}, L"1")}).IsValid());
    // Entity types 29 and 66 lie just outside the range 30 to 65 and belong to no service.
    EXPECT_FALSE(PackServiceMessage(db, {Text({29, 1, 16}, L"1")}).IsValid());
    EXPECT_FALSE(PackServiceMessage(db, {Text({66, 1, 16}, L"1")}).IsValid());
    // One message has one message id and one entity type, so inputs that differ in either cannot
    // be packed together.
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 1, 16}, L"1"), Text({48, 2, 17}, L"1")}).IsValid());
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 1, 16}, L"1"), Text({49, 1, 2}, L"1")}).IsValid());
    // Later inputs are checked as well: here the first is valid and the second has a short key.
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 1, 16}, L"1"), Text({48, 1}, L"1")}).IsValid());
    // The field is one byte wide, so 255 is the largest number it can take.
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 1, 16}, L"256")}).IsValid());
    EXPECT_FALSE(PackServiceMessage(db, {Text({48, 7, 16}, L"1")}).IsValid()); // no such entity
    // With the message header and the 3-byte TLV header this comes to kMaxMessageSize + 1, one
    // byte too many.
    const std::vector<uint8_t> big(kMaxMessageSize - kServiceHeaderSize - 2, 0);
    EXPECT_FALSE(PackServiceMessage(db, {Raw({48, 9, 1}, big)}).IsValid());
    // One value byte fewer lands exactly on the limit, which is still accepted.
    const std::vector<uint8_t> fits(kMaxMessageSize - kServiceHeaderSize - 3, 0);
    EXPECT_EQ(PackServiceMessage(db, {Raw({48, 9, 1}, fits)}).GetSize(), kMaxMessageSize);
}

TEST_F(ServiceMessage, FlagsAndProtocolTypesByEntityType)
{
    const std::vector<uint8_t> value = {1};
    // The entity type alone decides both results. Types 49 and 50 share protocol type 23 and
    // differ only in the flags, 0x02 for a response and 0x04 for an indication.
    const struct {
        EntityKey key;
        uint8_t flags;
        int32_t type;
    } cases[] = {{{49, 1, 2}, 0x02, 23}, {{50, 1, 16}, 0x04, 23}, {{31, 1, 2}, 0x02, 11}, {{33, 1, 1}, 0x00, 14},
                 {{63, 1, 1}, 0x00, 34}, {{47, 1, 1}, 0x04, 21}};
    for (const auto& c : cases) {
        sProtocolBuffer message = PackServiceMessage(db, {Raw(c.key, value)});
        ASSERT_TRUE(message.IsValid());
        EXPECT_EQ(message.GetData()[0], c.flags);
        EXPECT_EQ(message.GetProtocolType(), c.type);
    }
}

TEST_F(ServiceMessage, SingleStringRuleDropsOnlyATerminator)
{
    // A trailing zero is dropped from five bytes (length 4) and from a lone zero (length 0), but
    // the two bytes 'A', 0 stay as they are. Values without a trailing zero keep their length.
    const struct {
        std::vector<uint8_t> raw;
        uint16_t length;
    } cases[] = {
        {{'A', 'B', 'C', 'D', 0}, 4}, {{'A', 0}, 2}, {{0}, 0}, {{'A', 'B', 'C'}, 3}, {{'A'}, 1}, {{}, 0},
    };
    for (const auto& c : cases) {
        sProtocolBuffer message = PackServiceMessage(db, {Raw({50, 1, 16}, c.raw)});
        ASSERT_TRUE(message.IsValid()) << (&c - cases);
        const uint8_t* d = message.GetData();
        EXPECT_EQ(static_cast<uint16_t>(d[8] | (d[9] << 8)), c.length) << (&c - cases);
        // The message must shrink with the TLV: 5 raw bytes with a zero at the end give 10 + 4 =
        // 14 bytes.
        EXPECT_EQ(message.GetSize(), 10u + c.length);
    }
    // From text: the packer adds the terminator, the rule takes it off again (two bytes stay as they are).
    sProtocolBuffer text = PackServiceMessage(db, {Text({50, 1, 16}, L"abc")});
    // Four bytes with the added terminator become three, so the value length is 3 and the TLV
    // length 6.
    EXPECT_EQ(Bytes(text), (std::vector<uint8_t>{0x04, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x10, 0x03, 0x00, 'a', 'b', 'c'}));
    sProtocolBuffer one = PackServiceMessage(db, {Text({50, 1, 16}, L"a")});
    EXPECT_EQ(Bytes(one), (std::vector<uint8_t>{0x04, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00, 0x10, 0x02, 0x00, 'a', 0x00}));
    // Not a single string: the bool keeps its byte.
    const std::vector<uint8_t> zero = {0};
    sProtocolBuffer flag = PackServiceMessage(db, {Raw({48, 1, 16}, zero)});
    // Byte 8 is the low byte of the value length: a zero that is a value must not be taken for a
    // terminator.
    EXPECT_EQ(flag.GetData()[8], 1);
}

TEST_F(ServiceMessage, EmptyTextGivesAnEmptyTlvThatParsingLeavesOut)
{
    sProtocolBuffer message = PackServiceMessage(db, {Text({48, 1, 16}, L""), Text({48, 1, 17}, L"")});
    // Each empty TLV is just its 3-byte header, which gives a TLV length of 6 for the two.
    EXPECT_EQ(Bytes(message), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x10, 0x00, 0x00, 0x11, 0x00, 0x00}));
    EXPECT_TRUE(ParseServiceMessage(message).empty());
}

TEST_F(ServiceMessage, ParsingKeysAndRepeatedTlvs)
{
    // Two TLVs of type 0x10 hold 0x41 and then 0x42; one record remains, with the later value.
    sProtocolBuffer twice = MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x10, 0x01, 0x00, 0x41, 0x10, 0x01, 0x00, 0x42}, 23);
    auto records = ParseServiceMessage(twice);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data[0], 0x42);
    sProtocolBuffer response = MakeMessage({0x02, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23);
    records = ParseServiceMessage(response);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, (EntityKey{49, 1, 16}));
    sProtocolBuffer request = MakeMessage({0x00, 0x05, 0x00, 0x31, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01}, 24);
    records = ParseServiceMessage(request);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, (EntityKey{48, 0x31, 1}));
    // Protocol type 3 gives no records, although the same bytes are valid with type 23.
    EXPECT_TRUE(ParseServiceMessage(MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 3)).empty());
    // The header announces 5 TLV bytes but only 4 follow, so the whole message is refused.
    EXPECT_TRUE(ParseServiceMessage(MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x10, 0x01, 0x00, 0x41}, 23)).empty());
    EXPECT_TRUE(ParseServiceMessage(sProtocolBuffer()).empty());
}

// Splitting a message and viewing it validate alike: the records follow the view's TLV map in ascending
// type, without its empty TLVs, and a message the view refuses gives none.
struct sSplitCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t protocolType;
    std::vector<uint8_t> viewTypes;                    // the view's TLV map, in order
    std::vector<std::pair<uint8_t, uint8_t>> records;  // TLV type and first value byte
};

TEST(ServiceMessageSplit, RecordsFollowTheViewsValidationAndOrder)
{
    // In the first case the types arrive as FF, 01, 80, 40 and must come out ascending as unsigned
    // bytes. Its length 0x0F is three TLVs of 4 bytes plus an empty one of 3; the empty 0x40
    // appears in the view's types but not in the records. The cases with two empty lists are
    // messages that both sides must refuse.
    const sSplitCase cases[] = {
        {"types out of order, in every quarter of the byte",
         {0x04, 0x00, 0x00, 0x01, 0x00, 0x0F, 0x00, 0xFF, 0x01, 0x00, 'a', 0x01, 0x01, 0x00, 'b', 0x80, 0x01, 0x00, 'c',
          0x40, 0x00, 0x00},
         23, {0x01, 0x40, 0x80, 0xFF}, {{0x01, 'b'}, {0x80, 'c'}, {0xFF, 'a'}}},
        {"a repeated type keeps its last TLV",
         {0x02, 0x05, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x3F, 0x01, 0x00, 'x', 0x02, 0x01, 0x00, 'y', 0x3F, 0x01, 0x00, 'z'},
         23, {0x02, 0x3F}, {{0x02, 'y'}, {0x3F, 'z'}}},
        {"compound flag", {0x05, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23, {}, {}},
        {"TLV runs past the TLV length", {0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x02, 0x00, 0x41}, 23, {}, {}},
        {"request, transaction 0", {0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 24, {}, {}},
        {"response with a sent type", {0x02, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 24, {}, {}},
    };
    for (const auto& c : cases) {
        sProtocolBuffer message = MakeMessage(c.bytes, c.protocolType);
        // Both sides work on the same buffer, so a difference can only come from their own
        // validation or ordering.
        sHCPServiceBuffer view(message.GetBuffer());
        std::vector<uint8_t> viewTypes;
        for (const auto& entry : view.GetTlvMap()) {
            viewTypes.push_back(entry.first);
        }
        EXPECT_EQ(viewTypes, c.viewTypes) << c.what;
        std::vector<std::pair<uint8_t, uint8_t>> records;
        for (const auto& record : ParseServiceMessage(message)) {
            // Reading the first value byte relies on empty TLVs giving no record.
            records.emplace_back(static_cast<uint8_t>(record.key[2]), record.data[0]);
        }
        EXPECT_EQ(records, c.records) << c.what;
    }
}

TEST(EntityTypes, ServicesAndDirections)
{
    // Types 30 and 65 are the ends of the accepted range; 29 and 66 check that their neighbours
    // outside it give kNoService.
    EXPECT_EQ(EntityTypeToService(30), 0u);
    EXPECT_EQ(EntityTypeToService(50), 6u);
    EXPECT_EQ(EntityTypeToService(54), 224u);
    EXPECT_EQ(EntityTypeToService(65), 9u);
    EXPECT_EQ(EntityTypeToService(29), kNoService);
    EXPECT_EQ(EntityTypeToService(66), kNoService);
    // The second argument tells an indication from a response where one protocol type serves both:
    // 23 gives 49 or 50. Type 24 is a sent type and gives 48 even with the argument set.
    EXPECT_EQ(ProtocolTypeToEntityType(23, false), 49);
    EXPECT_EQ(ProtocolTypeToEntityType(23, true), 50);
    EXPECT_EQ(ProtocolTypeToEntityType(24, true), 48);
    EXPECT_EQ(ProtocolTypeToEntityType(11, false), 31);
    EXPECT_EQ(ProtocolTypeToEntityType(34, false), 63);
    // 10 and 35 belong to no entity type, and the answer for that is -1.
    EXPECT_EQ(ProtocolTypeToEntityType(10, false), -1);
    EXPECT_EQ(ProtocolTypeToEntityType(35, false), -1);
}

} // namespace
} // namespace geobridge
