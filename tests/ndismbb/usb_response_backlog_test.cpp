// Answers that come back to back faster than the miniport posts read-control requests: each one that finds
// no read waiting is kept and handed, oldest first, to the next read posted; only what overflows the
// transport's bound is dropped, and counted.
#include "usb_device_fixture.h"

namespace kelo::test {
namespace {

using UsbResponseBacklog = UsbDeviceTest;

Frame Answer(size_t n) { return Frame{(uint8_t)n, (uint8_t)(n >> 8), 0xA5}; }

TEST_F(UsbResponseBacklog, ABurstBeyondThePostedReadsReachesTheLaterReadsInOrderUpToTheBound)
{
    const size_t posted = 3;
    const size_t overflow = 5;
    const size_t burst = posted + HVUSB_RESPONSE_BACKLOG + overflow;
    std::vector<std::unique_ptr<Call>> reads;
    for (size_t i = 0; i < posted; i++) {
        reads.push_back(Read());
    }
    for (size_t n = 0; n < burst; n++) {
        gWorld->endpoint.Respond(Answer(n));
    }
    ASSERT_TRUE(ResponsesHandled(device_)) << "the transport did not read the whole burst";
    EXPECT_EQ(ReadAcquire(&Ext()->ResponsesDropped), (LONG)overflow) << "answers dropped beyond the bound";
    // The reads posted after the burst, one at a time as the miniport posts them again.
    for (size_t i = 0; i < HVUSB_RESPONSE_BACKLOG; i++) {
        reads.push_back(Read());
    }
    auto afterTheBacklog = Read();
    for (size_t i = 0; i < reads.size(); i++) {
        ASSERT_TRUE(Eventually([&] { return reads[i]->Completions() == 1; })) << "read " << i << " got no answer";
        EXPECT_EQ(reads[i]->Status(), STATUS_SUCCESS) << "read " << i;
        EXPECT_EQ(reads[i]->Output(), Answer(i)) << "read " << i << " got another answer";
    }
    kernel::Settle();
    EXPECT_EQ(afterTheBacklog->Completions(), 0) << "a read got an answer beyond the bound";
    gWorld->endpoint.Respond(Answer(burst));
    ASSERT_TRUE(Eventually([&] { return afterTheBacklog->Completions() == 1; }))
        << "the next answer did not reach the read waiting for it";
    EXPECT_EQ(afterTheBacklog->Output(), Answer(burst));
}

// A kept answer longer than its read: the read takes its first part with
// STATUS_BUFFER_TOO_SMALL, as a waiting read would.
TEST_F(UsbResponseBacklog, AKeptAnswerLongerThanTheReadFillsItAndSaysSo)
{
    gWorld->endpoint.Respond(Frame{1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(ResponsesHandled(device_));
    auto read = Read(2);
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; })) << "the kept answer reached no read";
    EXPECT_EQ(read->Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(read->Output(), (Frame{1, 2}));
}

} // namespace
} // namespace kelo::test
