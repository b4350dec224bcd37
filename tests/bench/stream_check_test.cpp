// The benchmarks' far-end check: a stream of numbered packets passes only when every byte of every packet
// came, in order, once; each way a path can lose or mangle bytes while still carrying packets is a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "stream_check.h"

namespace {

using kelo_bench::Frame;

// A template packet of `size` bytes whose headers are not a constant: the check compares them too.
Frame Template(size_t size)
{
    Frame packet(size, 0);
    for (size_t i = 0; i < kelo_bench::kNumberOffset; i++) {
        packet[i] = (uint8_t)(0x40 + i);
    }
    return packet;
}

Frame Numbered(const Frame& packet, uint64_t number)
{
    Frame numbered = packet;
    kelo_bench::Number(numbered.data(), numbered.size(), number);
    return numbered;
}

// What the path under test delivers for packets 0 to 3, given the template; a row's delivery mangles one.
using Delivery = std::function<std::vector<Frame>(const Frame&)>;

std::vector<Frame> Whole(const Frame& packet)
{
    std::vector<Frame> sent;
    for (uint64_t n = 0; n < 4; n++) {
        sent.push_back(Numbered(packet, n));
    }
    return sent;
}

// Packet 2 as a receive buffer holds it when only its first 64 bytes (of a short packet, all but its last 16)
// were copied over what the buffer held before.
Delivery CopiedShortOver(std::function<Frame(const Frame&)> before)
{
    return [before](const Frame& packet) {
        std::vector<Frame> sent = Whole(packet);
        Frame buffer = before(packet);
        const size_t copied = std::min<size_t>(64, packet.size() - 16);
        std::copy(sent[2].begin(), sent[2].begin() + (ptrdiff_t)copied, buffer.begin());
        sent[2] = buffer;
        return sent;
    };
}

struct sCase {
    const char* name;
    Delivery deliver;
    bool passes;
    uint64_t counted; // the packets the far end took
};

class StreamCheckTest : public ::testing::TestWithParam<size_t> {};

TEST_P(StreamCheckTest, PassesOnlyWhenEveryByteCameInOrderOnce)
{
    const size_t size = GetParam();
    const sCase cases[] = {
        {"every packet whole", Whole, true, 4},
        {"a copy cut short over a zeroed buffer", CopiedShortOver([](const Frame& p) { return Frame(p.size(), 0); }),
         false, 4},
        {"a copy cut short over a pre-filled buffer",
         CopiedShortOver([](const Frame& p) { return Frame(p.size(), 0x45); }), false, 4},
        {"a copy cut short over the previous packet", CopiedShortOver([](const Frame& p) { return Numbered(p, 1); }),
         false, 4},
        {"a copy cut short over the packet eight before",
         CopiedShortOver([](const Frame& p) { return Numbered(p, (uint64_t)-6); }), false, 4},
        {"a packet one byte short",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             sent[1].pop_back();
             return sent;
         },
         false, 4},
        {"a packet twice",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             sent.insert(sent.begin() + 2, sent[1]);
             return sent;
         },
         false, 5},
        {"a packet missing",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             sent.erase(sent.begin() + 1);
             return sent;
         },
         false, 3},
        {"two packets swapped",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             std::swap(sent[1], sent[2]);
             return sent;
         },
         false, 4},
        {"the last byte flipped",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             sent[3].back() ^= 0x01;
             return sent;
         },
         false, 4},
        {"a header byte flipped",
         [](const Frame& p) {
             std::vector<Frame> sent = Whole(p);
             sent[0][9] ^= 0x80;
             return sent;
         },
         false, 4},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size) + " bytes");
        const Frame packet = Template(size);
        kelo_bench::StreamCheck check(packet);
        for (const Frame& p : c.deliver(packet)) {
            check.Take(p.data(), p.size());
        }
        EXPECT_EQ(check.Next(), c.counted);
        EXPECT_EQ(check.WaitFor(c.counted), c.passes);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamCheckTest, ::testing::Values(size_t(64), size_t(1500)));

// An answer's UDP checksum covers the number and the payload, so it is left out; nothing else is.
TEST(StreamCheckAnswerTest, LeavesOutOnlyTheUdpChecksum)
{
    const Frame packet = Template(512);
    kelo_bench::StreamCheck answers(packet, true);
    Frame first = Numbered(packet, 0);
    first[kelo_bench::kNumberOffset - 2] ^= 0xFF;
    first[kelo_bench::kNumberOffset - 1] ^= 0xFF;
    answers.Take(first.data(), first.size());
    EXPECT_TRUE(answers.WaitFor(1));
    Frame second = Numbered(packet, 1);
    second[kelo_bench::kNumberOffset - 3] ^= 0x01;
    answers.Take(second.data(), second.size());
    EXPECT_FALSE(answers.WaitFor(2));
}

} // namespace
