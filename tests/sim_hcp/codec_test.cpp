// The frame codec: exact layouts, a round trip, and every way a frame can be malformed.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// The expected frames are written out byte by byte, since a round trip alone would also pass if
// builder and parser shared a mistake. Numbers go low byte first, and the length in the second and
// third bytes counts everything but the first byte.
TEST(HcpCodec, RequestsHaveTheWireLayout)
{
    // A service frame without TLVs has 13 bytes, so its length is 0x0C. Its transaction id takes
    // two bytes: 0x1234 is sent as 0x34, 0x12.
    EXPECT_EQ(Bytes({0x01, 0x0C, 0x00, 0x00, 0x02, 0x07, 0x00, 0x34, 0x12, 0x21, 0x00, 0x00, 0x00}),
              BuildRequest(kServiceDms, 7, 0x1234, 0x21));
    // The control header has one byte for the transaction id, which makes the frame 12 bytes long
    // and its length 0x0B.
    EXPECT_EQ(Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00}),
              BuildRequest(kServiceCtl, 0, 5, 0x27));
    // A TLV with a one-byte value adds four bytes: the type, two length bytes and the value. The
    // TLV length is therefore 4 and the frame length 15.
    EXPECT_EQ(Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x06}),
              BuildRequest(kServiceCtl, 0, 9, 0x22, {U8Tlv(0x01, kServicePds)}));
}

TEST(HcpCodec, ParsesWhatItBuilds)
{
    const auto bytes = BuildRequest(kServiceWds, 3, 0xBEEF, 0x24, {U32Tlv(0x01, 0x3F), TextTlv(0x10, "ab")});
    Frame frame;
    ASSERT_EQ(ParseStatus::Ok, ParseFrame(bytes, frame));
    EXPECT_EQ(bytes.size() - 1, frame.muxLength);
    EXPECT_EQ(kServiceWds, frame.service);
    EXPECT_EQ(3, frame.clientId);
    EXPECT_EQ(0xBEEF, frame.transactionId);
    EXPECT_EQ(0x24, frame.messageId);
    // Each TLV has three bytes before its value: 3 + 4 for the 32-bit number and 3 + 2 for the
    // text.
    EXPECT_EQ(7 + 5, frame.tlvLength);
    EXPECT_EQ(MessageKind::Request, frame.Kind());
    ASSERT_EQ(2u, frame.tlvs.size());
    EXPECT_EQ(Bytes({0x3F, 0, 0, 0}), frame.tlvs[0].value);
    EXPECT_EQ(Bytes({'a', 'b'}), frame.Find(0x10)->value);
    EXPECT_EQ(nullptr, frame.Find(0x11));
    // A frame without a result must give nothing here, not a zero, which would read as success.
    EXPECT_FALSE(frame.GetResult().has_value());
}

// The same flags mean different things under the two headers: 0x01 is a response on the control
// service but still a request on the others, where 0x02 marks a response and 0x04 an indication.
// Both bits together, 0x06, are neither.
TEST(HcpCodec, MessageKindsOfBothHeaderForms)
{
    const struct {
        uint8_t service;
        uint8_t flags;
        MessageKind kind;
    } cases[] = {
        {kServiceCtl, 0x00, MessageKind::Request},    {kServiceCtl, 0x01, MessageKind::Response},
        {kServiceCtl, 0x02, MessageKind::Indication}, {kServiceCtl, 0x03, MessageKind::Other},
        {kServiceWds, 0x00, MessageKind::Request},    {kServiceWds, 0x01, MessageKind::Request},
        {kServiceWds, 0x02, MessageKind::Response},   {kServiceWds, 0x04, MessageKind::Indication},
        {kServiceWds, 0x06, MessageKind::Other},
    };
    for (const auto& c : cases) {
        Frame frame;
        frame.service = c.service;
        frame.messageFlags = c.flags;
        EXPECT_EQ(c.kind, frame.Kind()) << int(c.service) << "/" << int(c.flags);
    }
}

TEST(HcpCodec, MalformedFramesAreNamed)
{
    // Each row aims at one check, so the other fields have to stay consistent. The control frame
    // of 11 bytes, for example, carries the correct length 0x0A; with a stale 0x0B it would be
    // reported as MuxLengthMismatch and the header check would go untested.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseStatus status;
    } cases[] = {
        {"empty", {}, ParseStatus::ShortMuxHeader},
        {"five bytes", Bytes({0x01, 0x04, 0x00, 0x00, 0x01}), ParseStatus::ShortMuxHeader},
        {"interface type 2", Bytes({0x02, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00}),
         ParseStatus::BadInterfaceType},
        {"mux length past end", Bytes({0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00}),
         ParseStatus::MuxLengthMismatch},
        {"mux length short", Bytes({0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00}),
         ParseStatus::MuxLengthMismatch},
        {"mux header only", Bytes({0x01, 0x05, 0x00, 0x00, 0x00, 0x00}), ParseStatus::ShortMessageHeader},
        {"control frame of 11", Bytes({0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00}),
         ParseStatus::ShortMessageHeader},
        {"service frame of 12", Bytes({0x01, 0x0B, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 0x00, 0x21, 0x00, 0x00}),
         ParseStatus::ShortMessageHeader},
        {"TLV length past end",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x06}),
         ParseStatus::TlvLengthMismatch},
        {"bytes after the message",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x03, 0x00, 0x01, 0x01, 0x00, 0x06}),
         ParseStatus::TlvLengthMismatch},
        {"TLV value past end",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x04, 0x00, 0x01, 0x02, 0x00, 0x06}),
         ParseStatus::TlvPastEnd},
        {"TLV header cut", Bytes({0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x02, 0x00, 0x01, 0x01}),
         ParseStatus::TlvPastEnd},
        {"TLV length 0xFFFF",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x04, 0x00, 0x01, 0xFF, 0xFF, 0x06}),
         ParseStatus::TlvPastEnd},
    };
    for (const auto& c : cases) {
        Frame frame;
        EXPECT_EQ(c.status, ParseFrame(c.bytes, frame)) << c.name;
    }
}

// The headers are stored before the TLVs are walked, so a caller can still tell which transaction
// and message a frame with bad TLVs belongs to. Here the TLV claims two value bytes and only one
// is left.
TEST(HcpCodec, HeadersStayReadableWhenOnlyTlvsAreBad)
{
    Frame frame;
    ASSERT_EQ(ParseStatus::TlvPastEnd,
              ParseFrame(Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x22, 0x00, 0x04, 0x00, 0x01, 0x02,
                                0x00, 0x06}),
                         frame));
    EXPECT_EQ(5, frame.transactionId);
    EXPECT_EQ(0x22, frame.messageId);
    EXPECT_EQ(4, frame.tlvLength);
}

TEST(HcpCodec, BuilderRefusesLengthsBeyondSixteenBits)
{
    // A value of 0x10000 bytes does not fit its own TLV length. In the next case each value fits,
    // but the two TLVs add up to 2 * (3 + 0x8000) = 0x10006 bytes, too many for the message's TLV
    // length. The builder answers both with an empty vector.
    EXPECT_TRUE(BuildRequest(kServicePds, 1, 1, 1, {BytesTlv(0x10, std::vector<uint8_t>(0x10000))}).empty());
    EXPECT_TRUE(BuildRequest(kServicePds, 1, 1, 1,
                             {BytesTlv(0x10, std::vector<uint8_t>(0x8000)), BytesTlv(0x11, std::vector<uint8_t>(0x8000))})
                    .empty());
    // This is the largest value that fits: with its three header bytes the TLVs take 0xFFF3, and
    // the 12 header bytes counted by the frame length bring that to exactly 0xFFFF.
    EXPECT_FALSE(BuildRequest(kServicePds, 1, 1, 1, {BytesTlv(0x10, std::vector<uint8_t>(0xFFF0))}).empty());
}

TEST(HcpCodec, SeveralMessagesShareOneFrame)
{
    Frame first = MakeRequest(kServiceWms, 2, 0x0102, 0x01, {U8Tlv(0x10, 7)});
    first.messageFlags = kServiceFlagIndication | kServiceFlagCompound;
    // The service, client and transaction id of a later message are not sent; values unlike the
    // first message's show that they are dropped.
    const Frame second = MakeRequest(kServiceNas, 9, 0, 0x24);
    const auto bytes = BuildMessagesFrame({first, second});
    EXPECT_EQ(Bytes({0x01, 0x14, 0x00, 0x00, 0x05, 0x02, 0x05, 0x02, 0x01, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01,
                     0x00, 0x07, 0x24, 0x00, 0x00, 0x00}),
              bytes)
        << "the first message's headers, then each message header with its TLVs";
    // With one message the result is the same as an ordinary frame, even with the compound flag
    // set. With no message there are no headers to take, so nothing is built.
    EXPECT_EQ(BuildFrame(first), BuildMessagesFrame({first}));
    EXPECT_TRUE(BuildMessagesFrame({}).empty());

    std::vector<Frame> messages;
    ASSERT_EQ(ParseStatus::Ok, ParseMessages(bytes, messages));
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(0x01, messages[0].messageId);
    EXPECT_EQ(Bytes({7}), messages[0].Find(0x10)->value);
    EXPECT_EQ(0x24, messages[1].messageId);
    EXPECT_TRUE(messages[1].tlvs.empty());
    EXPECT_EQ(kServiceWms, messages[1].service) << "each message carries the frame's headers";
    EXPECT_EQ(0x0102, messages[1].transactionId);
    Frame single;
    // The first message says 4 TLV bytes, but 8 follow its header, the last four being the second
    // message.
    EXPECT_EQ(ParseStatus::TlvLengthMismatch, ParseFrame(bytes, single)) << "a one-message parse stops at the second";

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseStatus status;
        // Messages completed before the error stay in the output. In the last row the TLV's value
        // byte exists in the frame but lies beyond its message's 3 bytes, so not even the first
        // message is kept.
        size_t messages;
    } malformed[] = {
        {"second header cut", Bytes({0x01, 0x0E, 0x00, 0x80, 0x05, 0x02, 0x05, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,
                                     0x24, 0x00}),
         ParseStatus::ShortMessageHeader, 1},
        {"second TLVs past the end", Bytes({0x01, 0x10, 0x00, 0x80, 0x05, 0x02, 0x05, 0x02, 0x01, 0x01, 0x00, 0x00,
                                            0x00, 0x24, 0x00, 0x02, 0x00}),
         ParseStatus::TlvLengthMismatch, 1},
        {"TLV past its message", Bytes({0x01, 0x13, 0x00, 0x80, 0x05, 0x02, 0x05, 0x02, 0x01, 0x01, 0x00, 0x03, 0x00,
                                        0x10, 0x01, 0x00, 0x24, 0x00, 0x00, 0x00}),
         ParseStatus::TlvPastEnd, 0},
    };
    for (const auto& c : malformed) {
        EXPECT_EQ(c.status, ParseMessages(c.bytes, messages)) << c.name;
        // The vector still holds the messages of the parse before, so this also checks that
        // ParseMessages replaces them and does not append.
        EXPECT_EQ(c.messages, messages.size()) << c.name;
    }
}

TEST(HcpCodec, ValueReaderStopsAtTheEnd)
{
    const std::vector<uint8_t> value = Bytes({0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 'h', 'i'});
    ValueReader reader(value);
    EXPECT_EQ(0x01, reader.U8());
    EXPECT_EQ(0x1234, reader.U16());
    EXPECT_EQ(0x12345678u, reader.U32());
    // A read that asks for more than is left gives nothing and does not move the position, so the
    // two bytes are still there for the text read below.
    EXPECT_FALSE(reader.U64().has_value());
    EXPECT_FALSE(reader.Text(3).has_value());
    EXPECT_EQ(2u, reader.Remaining());
    EXPECT_EQ("hi", reader.Text(2));
    EXPECT_FALSE(reader.U8().has_value());
}

} // namespace
} // namespace kelo::sim::test
