// The Win32 read time-out rules as a program sees them through the port: each COMMTIMEOUTS combination with
// data arriving before the read, while it waits and after it completed, on the virtual clock. Each case
// gives when the read completes, its status, its count and its bytes; what the read did not take comes to
// the next read, so no byte is lost, doubled or reordered.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr int64_t kAtOnce = -1;   // completes in the dispatch
constexpr int64_t kOnData = -2;   // completes with the last data that arrives while it waits

struct CommTimeoutCase {
    const char* label;
    bool set;                                         // false: the program never set time-outs
    uint32_t interval, multiplier, constant;
    ULONG length;
    size_t before;                                    // bytes the port holds when the read comes
    std::vector<std::pair<int64_t, size_t>> during;   // (ms after the read, bytes) while it waits
    size_t after;                                     // bytes arriving once it completed
    int64_t endMs;                                    // when it completes
    NTSTATUS status;
    ULONG count;                                      // its bytes are the stream's first `count`
};

std::ostream& operator<<(std::ostream& os, const CommTimeoutCase& c) { return os << c.label; }

std::vector<std::pair<int64_t, size_t>> Trickle(int64_t everyMs, int64_t untilMs)
{
    std::vector<std::pair<int64_t, size_t>> bytes;
    for (int64_t at = everyMs; at <= untilMs; at += everyMs) {
        bytes.push_back({at, 1});
    }
    return bytes;
}

const CommTimeoutCase kCases[] = {
    // None set, or all zero: wait until the buffer is full, however long.
    {"NoneSetWaitsUntilFull", false, 0, 0, 0, 10, 3, {{1000, 4}, {9000, 5}}, 6, kOnData, STATUS_SUCCESS, 10},
    {"ZeroWaitsUntilFull", true, 0, 0, 0, 8, 0, {{5000, 4}, {60000, 4}}, 3, kOnData, STATUS_SUCCESS, 8},
    // {MAXDWORD, 0, 0}: return at once with what is there.
    {"ReturnAtOnceEmpty", true, kMax, 0, 0, 10, 0, {}, 5, kAtOnce, STATUS_SUCCESS, 0},
    {"ReturnAtOnceWithWhatIsThere", true, kMax, 0, 0, 10, 3, {}, 5, kAtOnce, STATUS_SUCCESS, 3},
    {"ReturnAtOnceLeavesTheRest", true, kMax, 0, 0, 10, 15, {}, 5, kAtOnce, STATUS_SUCCESS, 10},
    // {MAXDWORD, MAXDWORD, total}: at once with what is there, else the first data, else the total.
    {"FirstDataThere", true, kMax, kMax, 200, 10, 3, {}, 4, kAtOnce, STATUS_SUCCESS, 3},
    {"FirstDataArrives", true, kMax, kMax, 200, 10, 0, {{50, 4}}, 6, kOnData, STATUS_SUCCESS, 4},
    {"FirstDataTotalEnds", true, kMax, kMax, 200, 10, 0, {}, 6, 200, STATUS_TIMEOUT, 0},
    {"FirstDataMoreThanWanted", true, kMax, kMax, 200, 4, 0, {{50, 9}}, 2, kOnData, STATUS_SUCCESS, 4},
    // Interval only: no time limit until the first byte, then the interval between bytes.
    {"IntervalWaitsForTheFirstByte", true, 50, 0, 0, 10, 0, {{1000, 3}, {1040, 2}}, 4, 1090, STATUS_TIMEOUT, 5},
    {"IntervalStartsWithDataThere", true, 50, 0, 0, 10, 3, {{30, 2}}, 4, 80, STATUS_TIMEOUT, 5},
    {"IntervalFullBeforeItEnds", true, 50, 0, 0, 5, 0, {{10, 3}, {40, 2}}, 4, kOnData, STATUS_SUCCESS, 5},
    // Total only: multiplier x bytes still wanted + constant, running through any data.
    {"TotalEndsWithWhatCame", true, 0, 10, 100, 50, 0, {{100, 5}, {450, 5}}, 3, 600, STATUS_TIMEOUT, 10},
    {"TotalCountsTheBytesStillWanted", true, 0, 10, 100, 50, 20, {}, 3, 400, STATUS_TIMEOUT, 20},
    {"TotalFullBeforeItEnds", true, 0, 10, 100, 10, 0, {{50, 12}}, 3, kOnData, STATUS_SUCCESS, 10},
    {"MultiplierTimesTheLength", true, 0, 5, 0, 40, 0, {{100, 1}}, 3, 200, STATUS_TIMEOUT, 1},
    {"MaxIntervalWithTotal", true, kMax, 2, 50, 10, 0, {{30, 4}}, 3, 70, STATUS_TIMEOUT, 4},
    // Interval and total: whichever ends first.
    {"IntervalEndsFirst", true, 50, 10, 100, 10, 0, {{100, 3}}, 4, 150, STATUS_TIMEOUT, 3},
    {"TotalEndsFirstUnderATrickle", true, 50, 0, 200, 100, 0, Trickle(20, 180), 20, 200, STATUS_TIMEOUT, 9},
    {"TotalEndsFirstWithDataThere", true, 50, 0, 100, 100, 2, Trickle(30, 90), 20, 100, STATUS_TIMEOUT, 5},
    {"IntervalAndTotalFull", true, 50, 10, 100, 6, 0, {{20, 3}, {40, 3}}, 4, kOnData, STATUS_SUCCESS, 6},
};

class CommTimeouts : public DataPathTest, public ::testing::WithParamInterface<CommTimeoutCase> {
protected:
    // ReceivedCount of IOCTL_SERIAL_GET_STATS: bytes the port has taken into its ring (and handed to a
    // waiting read in the same step).
    ULONG Received()
    {
        return Stats().ReceivedCount;
    }

    // The module sends n more bytes of the stream; true once the port has taken them.
    bool Send(size_t n)
    {
        Device()->PushBulkIn(Pattern(sent_, n));
        sent_ += n;
        return Eventually([&] { return Received() == sent_; });
    }

    size_t sent_ = 0;
};

TEST_P(CommTimeouts, ReadsCompleteAsWin32Says)
{
    const CommTimeoutCase& c = GetParam();
    OpenPort();
    if (c.set) {
        SetTimeouts(c.interval, c.multiplier, c.constant);
    }
    if (c.before != 0) {
        ASSERT_TRUE(Send(c.before)) << "the data before the read did not reach the port";
    }
    k::RequestPtr read = file_->ReadAsync(c.length);
    if (c.endMs == kAtOnce) {
        ASSERT_TRUE(read->Done()) << "the read waited";
    } else {
        int64_t now = 0;
        for (const auto& [at, n] : c.during) {
            clock::AdvanceMs(at - now);
            now = at;
            ASSERT_FALSE(read->Done()) << "completed before the data at " << at << " ms";
            ASSERT_TRUE(Send(n)) << "the data at " << at << " ms did not reach the port";
        }
        if (c.endMs != kOnData) {
            clock::AdvanceMs(c.endMs - 1 - now);
            EXPECT_FALSE(read->Done()) << "completed before " << c.endMs << " ms";
            clock::AdvanceMs(1);
        }
        ASSERT_TRUE(read->Wait()) << "still pending at " << (c.endMs == kOnData ? now : c.endMs) << " ms";
    }
    EXPECT_EQ(c.status, read->Status());
    EXPECT_EQ(c.count, read->Information());
    EXPECT_TRUE(read->Output() == Pattern(0, c.count));

    // What arrives afterwards and what the read left come to the next read, in order.
    ASSERT_TRUE(Send(c.after));
    SetTimeouts(kMax, 0, 0);
    std::vector<uint8_t> rest;
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&rest, 4096));
    EXPECT_TRUE(rest == Pattern(c.count, sent_ - c.count)) << rest.size() << " of " << sent_ - c.count << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Win32, CommTimeouts, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
