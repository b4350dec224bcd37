// IOCTL_SERIAL_PURGE on the receive side: aborting waiting reads, clearing the ring, and reading going on
// afterwards with nothing lost that came after the purge.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

struct PurgeCase {
    const char* label;
    std::vector<uint8_t> input;
    NTSTATUS status;
    size_t ringAfter;        // of 5 bytes in the ring before
    NTSTATUS waitingRead;    // final status of the read waiting for 20 bytes
    ULONG_PTR readCount;     // and the bytes it reports: an aborted read keeps the 5 it took
};

std::ostream& operator<<(std::ostream& os, const PurgeCase& c) { return os << c.label; }

const PurgeCase kPurgeCases[] = {
    {"RxAbortCancelsTheWaitingRead", U32(0x2), STATUS_SUCCESS, 0, STATUS_CANCELLED, 5},
    {"RxClearEmptiesTheRing", U32(0x8), STATUS_SUCCESS, 0, STATUS_PENDING, 20},
    {"AllFour", U32(0xF), STATUS_SUCCESS, 0, STATUS_CANCELLED, 5},
    {"OutputOnlyChangesNothing", U32(0x5), STATUS_SUCCESS, 0, STATUS_PENDING, 20},
    {"MaskZeroRefused", U32(0), STATUS_INVALID_PARAMETER, 0, STATUS_PENDING, 20},
    {"MaskSixteenRefused", U32(16), STATUS_INVALID_PARAMETER, 0, STATUS_PENDING, 20},
    {"ShortInputRefused", {0x2, 0x0}, STATUS_INVALID_PARAMETER, 0, STATUS_PENDING, 20},
};

class Purge : public DataPathTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(Purge, ActsOnReadsAndRingAsTheMaskSays)
{
    const PurgeCase& c = GetParam();
    OpenPort();
    // The waiting read takes the ring's five bytes and waits for fifteen more.
    Device()->PushBulkIn(Pattern(0, 5));
    ASSERT_TRUE(Eventually([&] { return RingUsed() == 5; }));
    k::RequestPtr waiting = file_->ReadAsync(20);
    ASSERT_FALSE(waiting->Done());
    EXPECT_EQ(c.ringAfter, RingUsed());

    EXPECT_EQ(c.status, file_->Ioctl(IOCTL_SERIAL_PURGE, c.input, 0));
    if (c.waitingRead == STATUS_PENDING) {
        EXPECT_FALSE(waiting->Done());
        Device()->PushBulkIn(Pattern(5, 15));
        ASSERT_TRUE(waiting->Wait());
        EXPECT_EQ(STATUS_SUCCESS, waiting->Status());
        EXPECT_EQ(c.readCount, waiting->Information());
        EXPECT_TRUE(waiting->Output() == Pattern(0, c.readCount));
    } else {
        ASSERT_TRUE(waiting->Wait());
        EXPECT_EQ(c.waitingRead, waiting->Status());
        EXPECT_EQ(c.readCount, waiting->Information());
        EXPECT_TRUE(waiting->Output() == Pattern(0, c.readCount));
        // Reading goes on: what comes after the purge arrives whole.
        Device()->PushBulkIn(Pattern(100, 30));
        std::vector<uint8_t> got;
        EXPECT_EQ(STATUS_SUCCESS, file_->Read(&got, 30));
        EXPECT_TRUE(got == Pattern(100, 30));
    }
    EXPECT_EQ(0, ReadAcquire(&port_->PurgeSequence));
}

TEST_P(Purge, ClearsWhatTheRingHolds)
{
    const PurgeCase& c = GetParam();
    OpenPort();
    Device()->PushBulkIn(Pattern(0, 5));
    ASSERT_TRUE(Eventually([&] { return RingUsed() == 5; }));
    EXPECT_EQ(c.status, file_->Ioctl(IOCTL_SERIAL_PURGE, c.input, 0));
    const bool clears = c.status == STATUS_SUCCESS && (AsU32(c.input) & 0x8);
    EXPECT_EQ(clears ? 0u : 5u, RingUsed());
}

INSTANTIATE_TEST_SUITE_P(Masks, Purge, ::testing::ValuesIn(kPurgeCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
