// Message buffers, the service-message validation and its writer.
#include <gtest/gtest.h>

#include <kelo/clock.h>

#include "protocol_buffer.h"
#include "test_support.h"

namespace geobridge {
namespace {

using test::Bytes;
using test::MakeMessage;

TEST(ProtocolTypes, MapServicesBothWays)
{
    // Each service has a pair of protocol types: an odd one for received messages and the next
    // even one for sent messages. Service 5 gives 21 and 22.
    const struct {
        uint32_t service;
        int32_t received;
    } cases[] = {{0, 11}, {1, 13}, {2, 15}, {3, 17}, {4, 19}, {5, 21}, {6, 23}, {7, 25}, {224, 27}, {225, 29}, {226, 31}, {9, 33}};
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceToProtocolType(c.service, false), c.received) << c.service;
        EXPECT_EQ(ServiceToProtocolType(c.service, true), c.received + 1) << c.service;
        EXPECT_TRUE(IsRxProtocolType(c.received));
        EXPECT_FALSE(IsTxProtocolType(c.received));
        EXPECT_TRUE(IsTxProtocolType(c.received + 1));
    }
    // Service 8 has no pair and gives -1. The type checks that follow use numbers just outside the
    // range: 10 lies below the first pair, 11 and 12, and 35 above the last, 33 and 34.
    EXPECT_EQ(ServiceToProtocolType(8, false), -1);
    EXPECT_FALSE(IsRxProtocolType(35));
    EXPECT_FALSE(IsTxProtocolType(10));
    EXPECT_FALSE(IsRxProtocolType(0));
}

TEST(SharedBuffer, SizesOutsideTheRangeGiveAnEmptyBufferThatTheHandleStillFrees)
{
    // One byte over the limit is enough for the buffer to be made without data.
    const std::vector<uint8_t> big(kMaxMessageSize + 1, 0xAA);
    sProtocolBuffer tooBig(new sSharedBuffer(big.data(), static_cast<uint32_t>(big.size()), 23));
    EXPECT_FALSE(tooBig.IsValid());
    EXPECT_EQ(tooBig.GetData(), nullptr);
    EXPECT_EQ(tooBig.GetSize(), 0u);

    // This constructor adopts storage the caller allocated. The stated size of 0 decides, so the
    // message is invalid although four bytes were handed over.
    sProtocolBuffer adoptedZero(new sSharedBuffer(0, std::make_unique<uint8_t[]>(4), 23));
    EXPECT_FALSE(adoptedZero.IsValid());
    // Leak-free by construction: the sanitizer build reports any buffer left behind.
}

TEST(SharedBuffer, AnUnreferencedBufferIsDeletedByOneRelease)
{
    const uint8_t byte = 1;
    // A new buffer starts with a count of 0 and the handles add their own references. Release on
    // such a buffer deletes it at once, so `buffer` must not be touched afterwards.
    auto* buffer = new sSharedBuffer(&byte, 1, 24);
    EXPECT_EQ(buffer->GetRefCount(), 0u);
    buffer->Release();
}

TEST(ProtocolBuffer, CopiesShareTheBufferAndKeepTheStamp)
{
    kelo::clock::VirtualScope clock;
    sProtocolBuffer first = MakeMessage({1, 2, 3}, 24);
    // With the clock moved on 5 ms, equal stamps prove that a copy carries the stamp over and
    // doesn't take a new one.
    kelo::clock::AdvanceMs(5);
    sProtocolBuffer copy(first);
    EXPECT_EQ(copy.GetBuffer(), first.GetBuffer());
    EXPECT_EQ(copy.GetTimeStamp(), first.GetTimeStamp());
    EXPECT_EQ(first.GetBuffer()->GetRefCount(), 2u);
    sProtocolBuffer other = MakeMessage({9}, 24);
    // The assignment lets go of the buffer holding 9 and adds a third reference to the shared one.
    other = first;
    EXPECT_EQ(first.GetBuffer()->GetRefCount(), 3u);
    // Going through a reference makes this a self-assignment, which must leave the count at 3.
    sProtocolBuffer& alias = other;
    other = alias;
    EXPECT_EQ(first.GetBuffer()->GetRefCount(), 3u);
    EXPECT_TRUE(copy.IsValid());
    EXPECT_EQ(Bytes(copy), (std::vector<uint8_t>{1, 2, 3}));
}

// In `bytes`, byte 0 holds the flags, 1 and 2 the transaction id, 3 and 4 the message id, and 5
// and 6 the length of all TLVs, low byte first. Each TLV is a type byte, a two-byte length and its
// value: 10 01 00 41 is type 0x10 with the one-byte value 0x41, 4 bytes in total.
struct sValidationCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t protocolType;
    bool valid;
};

class ServiceBufferValidation : public ::testing::TestWithParam<sValidationCase> {};

TEST_P(ServiceBufferValidation, Recheck)
{
    const auto& c = GetParam();
    sProtocolBuffer message = MakeMessage(c.bytes, c.protocolType);
    sHCPServiceBuffer view(message.GetBuffer());
    EXPECT_EQ(view.IsValid(), c.valid) << c.what;
    if (!c.valid) {
        // A refused message shows no content through the view. An id of 0 alone doesn't mean
        // refusal, because a valid indication has it too.
        EXPECT_TRUE(view.GetTlvMap().empty()) << c.what;
        EXPECT_EQ(view.GetTransactionId(), 0) << c.what;
    }
}

// Types 23 and 24 are the received and sent types of service 6. A request needs the sent type and
// a transaction other than 0; an indication goes with the received type and may have transaction
// 0. The TLV length must equal the bytes that follow, and the TLVs must fill it exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceBufferValidation,
    ::testing::Values(
        sValidationCase{"request without TLVs", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24, true},
        sValidationCase{"request with a received type", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 23, false},
        sValidationCase{"indication, transaction 0", {0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23, true},
        sValidationCase{"response and indication", {0x06, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23, false},
        sValidationCase{"compound flag", {0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24, false},
        sValidationCase{"request, transaction 0", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 24, false},
        sValidationCase{"response with a sent type", {0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24, false},
        sValidationCase{"TLV length 4, 5 bytes follow", {0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01, 0x00}, 24, false},
        sValidationCase{"TLV runs past the TLV length", {0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x02, 0x00, 0x01}, 24, false},
        sValidationCase{"last TLV header cut short", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x10, 0x01, 0x00, 0x01, 0x11, 0x00}, 24, false},
        sValidationCase{"shorter than the header", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00}, 24, false},
        sValidationCase{"command protocol type", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 0, false},
        sValidationCase{"protocol type above 34", {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 35, false}));

TEST(ServiceBuffer, MapsEachTlvTypeToItsLastOccurrence)
{
    sProtocolBuffer message = MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x10, 0x01, 0x00, 0x41, 0x10, 0x01, 0x00, 0x42,
                                           0x02, 0x00, 0x00},
                                          23);
    // The TLV length above is wrong on purpose (12 bytes follow): the whole message is refused.
    EXPECT_FALSE(sHCPServiceBuffer(message.GetBuffer()).IsValid());

    // Here the length 0x0B matches the 11 bytes after the header, so the same TLVs are accepted.
    sProtocolBuffer fixed = MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x10, 0x01, 0x00, 0x41, 0x10, 0x01, 0x00, 0x42,
                                         0x02, 0x00, 0x00},
                                        23);
    sHCPServiceBuffer view(fixed.GetBuffer());
    ASSERT_TRUE(view.IsValid());
    const auto map = view.GetTlvMap();
    // The map holds the offset of each TLV's type byte from the start of the message. The TLVs
    // begin at 7, 11 and 15; the second 0x10 replaces offset 7 with 11, and the 0x02 TLV is listed
    // although its value is empty.
    EXPECT_EQ(map, (std::map<uint8_t, uint32_t>{{0x02, 15}, {0x10, 11}}));
}

TEST(ServiceBuffer, IndicationMapsTlvToByteSeven)
{
    sProtocolBuffer message = MakeMessage({0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x41}, 23);
    sHCPServiceBuffer view(message.GetBuffer());
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(view.GetTlvMap(), (std::map<uint8_t, uint32_t>{{0x10, 7}}));
    EXPECT_EQ(view.GetTransactionId(), 0);
}

TEST(BuildServiceMessage, FlagsAndProtocolTypes)
{
    const uint8_t payload[] = {0x10, 0x01, 0x00, 0x01};
    // With both switches set the response wins: the flags are 0x02 and not 0x06, a combination the
    // validation refuses. The transaction id is 1 in every case, the indication included.
    const struct {
        bool response, indication;
        uint8_t flags;
        int32_t type;
    } cases[] = {{false, false, 0x00, 24}, {true, false, 0x02, 23}, {false, true, 0x04, 23}, {true, true, 0x02, 23}};
    for (const auto& c : cases) {
        sProtocolBuffer message = BuildServiceMessage(6, 1, c.response, c.indication, payload, sizeof payload);
        ASSERT_TRUE(message.IsValid());
        EXPECT_EQ(message.GetProtocolType(), c.type);
        EXPECT_EQ(Bytes(message), (std::vector<uint8_t>{c.flags, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01}));
    }
}

TEST(BuildServiceMessage, CapsThePayloadAtTheLargestMessage)
{
    const std::vector<uint8_t> payload(20000, 0);
    sProtocolBuffer message = BuildServiceMessage(6, 1, false, false, payload.data(), static_cast<uint32_t>(payload.size()));
    // The limit covers the header too, so the payload is cut to what is left after it.
    EXPECT_EQ(message.GetSize(), kMaxMessageSize);
    // A null payload counts as empty whatever length is passed, so the TLV length is written as 0
    // and not 5.
    sProtocolBuffer empty = BuildServiceMessage(6, 0x31, false, false, nullptr, 5);
    EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x31, 0x00, 0x00, 0x00}));
}

class cCountingNotification : public cProtocolNotification {
public:
    // Clones get the same pointer, so copies of copies add to one counter. The counter must
    // outlive them all.
    explicit cCountingNotification(int* clones) : clones_(clones) {}
    std::unique_ptr<cProtocolNotification> Clone() const override
    {
        ++*clones_;
        return std::make_unique<cCountingNotification>(clones_);
    }
    void Notify(int32_t, uint32_t, uint32_t) override {}

private:
    int* clones_;
};

TEST(ProtocolRequest, ClonesTheNotifierOnEveryCopy)
{
    int clones = 0;
    cCountingNotification notifier(&clones);
    sProtocolBuffer message = MakeMessage({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24);
    // The request clones the notifier it is given, so the first clone is made here, before any
    // copy.
    sProtocolRequest request(message.GetBuffer(), 10, 2000, sProtocolRequest::kSendForever, 1000, &notifier);
    EXPECT_EQ(clones, 1);
    sProtocolRequest copy(request);
    EXPECT_EQ(clones, 2);
    // Each request has a notifier of its own, so destroying one leaves the other's usable.
    EXPECT_NE(copy.GetNotifier(), request.GetNotifier());
    EXPECT_EQ(copy.GetSendCount(), sProtocolRequest::kSendForever);
    // The three references belong to `message`, `request` and `copy`; the bytes are shared while
    // the notifiers are not.
    EXPECT_EQ(message.GetBuffer()->GetRefCount(), 3u);
    sProtocolRequest none(message.GetBuffer(), 0, 0, 1, 0, nullptr);
    EXPECT_EQ(none.GetNotifier(), nullptr);
}

} // namespace
} // namespace geobridge
