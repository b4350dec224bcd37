// The read time-out modes of the COMMTIMEOUTS semantics as one table on the virtual clock: the timer each
// read arms, when it completes, with which status and how many bytes.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
// Equal to kOnData but used in another field: kAtOnce stands in `period`, kOnData in `endMs`, so
// the shared value causes no mix-up.
constexpr int64_t kAtOnce = -1;   // completes in the dispatch
constexpr int64_t kOnData = -1;   // completes with the last push

// Times count from the read on the virtual clock. Rows with kAtOnce push nothing, and their
// `endMs` is not looked at.
struct TimeoutCase {
    const char* label;
    uint32_t interval, multiplier, constant;
    ULONG length;
    size_t prefill;                                   // bytes in the ring before the read
    int64_t period;                                   // timer the read arms (ms); 0: none
    std::vector<std::pair<int64_t, size_t>> pushes;   // (ms after the read, bytes)
    int64_t endMs;                                    // when the timer completes it
    NTSTATUS status;
    ULONG bytes;
};

std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) { return os << c.label; }

// A total is the multiplier times the bytes still wanted, plus the constant: length 50 with 20 in
// the ring gives 10 * 30 + 100 = 400. An interval counts from the latest data: pushes at 1000 and
// 1040 with interval 50 end the read at 1090. In the mixed mode the total of 200 gives way to the
// interval when data comes at 100, so the end is 150.
const TimeoutCase kTimeoutCases[] = {
    {"AllZeroWaitsUntilFull", 0, 0, 0, 10, 3, 0, {{1000, 7}}, kOnData, STATUS_SUCCESS, 10},
    {"MaxMultiplierWaitsUntilFull", 0, kMax, 7, 8, 0, 0, {{5000, 8}}, kOnData, STATUS_SUCCESS, 8},
    {"TotalCountsTheBytesStillWanted", 0, 10, 100, 50, 20, 400, {}, 400, STATUS_TIMEOUT, 20},
    {"TotalKeepsRunningThroughData", 0, 10, 100, 50, 0, 600, {{100, 5}}, 600, STATUS_TIMEOUT, 5},
    {"ReturnAtOnceWithWhatIsThere", kMax, 0, 0, 10, 3, kAtOnce, {}, 0, STATUS_SUCCESS, 3},
    {"ReturnAtOnceEmpty", kMax, 0, 0, 10, 0, kAtOnce, {}, 0, STATUS_SUCCESS, 0},
    {"WaitForOneByteGetsTheFirstChunk", kMax, kMax, 200, 10, 0, 200, {{50, 4}}, kOnData, STATUS_SUCCESS, 4},
    {"WaitForOneByteTimesOut", kMax, kMax, 200, 10, 0, 200, {}, 200, STATUS_TIMEOUT, 0},
    {"WaitForOneByteWithDataThere", kMax, kMax, 200, 10, 3, kAtOnce, {}, 0, STATUS_SUCCESS, 3},
    {"MaxMaxZeroReturnsAtOnce", kMax, kMax, 0, 10, 2, kAtOnce, {}, 0, STATUS_SUCCESS, 2},
    {"MaxIntervalMaxConstantWaits", kMax, 5, kMax, 4, 0, 0, {{10000, 4}}, kOnData, STATUS_SUCCESS, 4},
    {"MaxIntervalTotal", kMax, 2, 50, 10, 0, 70, {}, 70, STATUS_TIMEOUT, 0},
    {"IntervalStartsWithTheFirstData", 50, 0, 0, 10, 0, 0, {{1000, 3}, {1040, 2}}, 1090, STATUS_TIMEOUT, 5},
    {"IntervalWithMaxMultiplier", 50, kMax, 5, 10, 0, 0, {{10, 3}}, 60, STATUS_TIMEOUT, 3},
    {"MixedTotalUntilDataThenInterval", 50, 10, 100, 10, 0, 200, {{100, 3}}, 150, STATUS_TIMEOUT, 3},
    {"MixedWithDataThereArmsTheInterval", 50, 10, 100, 10, 3, 50, {}, 50, STATUS_TIMEOUT, 3},
    {"TotalSaturatesInsteadOfWrapping", 0, 0x10000000, 0, 100, 0, kMax, {{1000, 100}}, kOnData, STATUS_SUCCESS,
     100},
};

class ReadTimeouts : public DataPathTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    struct View {
        bool found = false;
        ULONG period = 0;
        ULONG_PTR delivered = 0;
    };

    // Copies the fields out under ReadLock so that the caller checks them without holding the spin
    // lock. For a pended read, IoStatus.Information is the running count of bytes delivered. A
    // read that is not in the port's list leaves `found` false and the rest zero.
    View Look(PIRP irp)
    {
        View view;
        KIRQL irql;
        KeAcquireSpinLock(&port_->ReadLock, &irql);
        PHVUSB_IO_REQUEST request = HVUSB_FindReadRequest(port_, irp);
        if (request != nullptr) {
            view.found = true;
            view.period = request->TimerPeriodMs;
            view.delivered = irp->IoStatus.Information;
        }
        KeReleaseSpinLock(&port_->ReadLock, irql);
        return view;
    }
};

TEST_P(ReadTimeouts, CompleteAsTheModeSays)
{
    const TimeoutCase& c = GetParam();
    OpenPort();
    SetTimeouts(c.interval, c.multiplier, c.constant);
    size_t pushed = 0;
    if (c.prefill != 0) {
        Device()->PushBulkIn(Pattern(0, c.prefill));
        pushed = c.prefill;
        // The read must find these bytes in the ring: without them the row expecting 400 would
        // count all 50 bytes and arm 600.
        ASSERT_TRUE(Eventually([&] { return RingUsed() == c.prefill; }));
    }
    k::RequestPtr read = file_->ReadAsync(c.length);
    if (c.period == kAtOnce) {
        // Checked without waiting, so the read has to complete inside its dispatch.
        ASSERT_TRUE(read->Done());
    } else {
        ASSERT_TRUE(Eventually([&] { return Look(read->Irp()).found; }));
        EXPECT_EQ((ULONG)c.period, Look(read->Irp()).period);
        int64_t now = 0;
        for (const auto& [at, n] : c.pushes) {
            clock::AdvanceMs(at - now);
            now = at;
            EXPECT_FALSE(read->Done());
            Device()->PushBulkIn(Pattern(pushed, n));
            pushed += n;
            // The data must be delivered before the clock moves again, or the interval would start
            // later than the push. Done() covers the push that completes the read.
            const ULONG_PTR want = std::min<size_t>(pushed, c.length);
            ASSERT_TRUE(Eventually([&] { return read->Done() || Look(read->Irp()).delivered == want; }));
        }
        if (c.endMs != kOnData) {
            // Stops one millisecond short to prove the timer is not early: for 1090 after a push
            // at 1040 it advances 49, then 1.
            clock::AdvanceMs(c.endMs - 1 - now);
            EXPECT_FALSE(read->Done());
            clock::AdvanceMs(1);
        }
        ASSERT_TRUE(read->Wait());
    }
    EXPECT_EQ(c.status, read->Status());
    EXPECT_EQ(c.bytes, read->Information());
    // Each push continues the pattern at offset `pushed`, so a lost, repeated or swapped chunk
    // shows here.
    EXPECT_TRUE(read->Output() == Pattern(0, c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& p) { return std::string(p.param.label); });

struct ModeCase {
    uint32_t interval, multiplier, constant;
    UCHAR mode;
};

// The rows sit on the borders between modes: with interval and multiplier at kMax, constant 1
// gives mode 5, while 0 and kMax both give 6.
TEST(ReadTimeoutMode, ClassifiesTheThreeValues)
{
    const ModeCase cases[] = {
        {0, 0, 0, 1},       {0, kMax, 0, 2},   {0, 0, kMax, 2},   {0, 5, 5, 3},     {kMax, 0, 0, 4},
        {kMax, kMax, 1, 5}, {kMax, kMax, 0, 6}, {kMax, kMax, kMax, 6}, {kMax, 3, kMax, 7}, {kMax, 3, 4, 8},
        {kMax, 0, 4, 8},    {7, 0, 0, 9},      {7, kMax, 0, 16},  {7, 0, kMax, 16}, {7, 1, 1, 17},
    };
    for (const ModeCase& m : cases) {
        EXPECT_EQ(m.mode, HVSER_ReadTimeoutMode(m.interval, m.multiplier, m.constant))
            << m.interval << " " << m.multiplier << " " << m.constant;
    }
    // The product exceeds 32 bits and has to stick at kMax; wrapped, it would be 0x40000005.
    EXPECT_EQ(kMax, HVSER_TotalReadTimeout(0x10000000, 100, 5));
    EXPECT_EQ(405u, HVSER_TotalReadTimeout(10, 30, 105));
}

TEST(ReadBatchThreshold, FollowsTheOutstandingReads)
{
    // The pairs fit the smaller of n - 50 and n / 2, but at least 3: 52 gives 2, raised to 3; 70
    // gives 20; 120 gives 60, not 70.
    const std::pair<LONG, ULONG> cases[] = {{0, 3}, {50, 3}, {52, 3}, {70, 20}, {100, 50}, {120, 60}, {201, 100}};
    for (const auto& [outstanding, threshold] : cases) {
        EXPECT_EQ(threshold, HVSER_ReadBatchThreshold(outstanding)) << outstanding;
    }
}

} // namespace
} // namespace kelo::serial_test
