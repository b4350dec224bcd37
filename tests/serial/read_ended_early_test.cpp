// A read ended before it is full, by a purge, a cancel or its time-out, reports the bytes already copied into
// its buffer, as ReadFile and GetOverlappedResult count them; with the next read a program gets every byte
// the module sent, in order and once. Through the port against the simulated module.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr ULONG kSentBefore = 5;   // bytes the module sends before the read ends
constexpr ULONG kSentAfter = 30;   // and after it
constexpr ULONG kReadLength = 20;
constexpr int64_t kTotalMs = 100;   // read time-out of the time-out cases
const std::vector<uint8_t> kFirstFive = {0, 7, 14, 21, 28};   // the stream's first bytes (Pattern)

enum class Arrival {
    BeforeTheRead,    // the dispatch takes the bytes; the read waits in the queue
    WhileServed,      // the read thread serves the read and copies them into it
    Never,
};
enum class Ending { PurgeRxAbort, PurgeRxAbortRxClear, Cancel, TimeOut };

struct EndedReadCase {
    const char* label;
    Arrival arrival;
    Ending ending;
    NTSTATUS status;
    ULONG_PTR count;              // the read's Information
    std::vector<uint8_t> bytes;   // what its buffer holds
};

std::ostream& operator<<(std::ostream& os, const EndedReadCase& c) { return os << c.label; }

const EndedReadCase kEndedReadCases[] = {
    {"PurgedWhileQueued", Arrival::BeforeTheRead, Ending::PurgeRxAbort, STATUS_CANCELLED, 5, kFirstFive},
    {"PurgedWhileServed", Arrival::WhileServed, Ending::PurgeRxAbort, STATUS_CANCELLED, 5, kFirstFive},
    {"PurgedAndClearedWhileQueued", Arrival::BeforeTheRead, Ending::PurgeRxAbortRxClear, STATUS_CANCELLED, 5,
     kFirstFive},
    {"PurgedAndClearedWhileServed", Arrival::WhileServed, Ending::PurgeRxAbortRxClear, STATUS_CANCELLED, 5,
     kFirstFive},
    {"CancelledWhileQueued", Arrival::BeforeTheRead, Ending::Cancel, STATUS_CANCELLED, 5, kFirstFive},
    {"CancelledWhileServed", Arrival::WhileServed, Ending::Cancel, STATUS_CANCELLED, 5, kFirstFive},
    {"TimedOutWhileQueued", Arrival::BeforeTheRead, Ending::TimeOut, STATUS_TIMEOUT, 5, kFirstFive},
    {"TimedOutWhileServed", Arrival::WhileServed, Ending::TimeOut, STATUS_TIMEOUT, 5, kFirstFive},
    {"PurgedHavingTakenNothing", Arrival::Never, Ending::PurgeRxAbort, STATUS_CANCELLED, 0, {}},
    {"CancelledHavingTakenNothing", Arrival::Never, Ending::Cancel, STATUS_CANCELLED, 0, {}},
    {"TimedOutHavingTakenNothing", Arrival::Never, Ending::TimeOut, STATUS_TIMEOUT, 0, {}},
};

class EndedRead : public DataPathTest, public ::testing::WithParamInterface<EndedReadCase> {
protected:
    // The read of this IRP is the one the read thread serves, holding Held bytes.
    bool ServedHolding(PIRP irp, ULONG_PTR held)
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->ReadLock, &irql);
        const bool served = port_->CurrentRead != nullptr && port_->CurrentRead->Irp == irp &&
                            irp->IoStatus.Information == held;
        KeReleaseSpinLock(&port_->ReadLock, irql);
        return served;
    }
};

TEST_P(EndedRead, ReportsTheBytesItHoldsAndTheNextReadGetsTheRest)
{
    const EndedReadCase& c = GetParam();
    OpenPort();
    if (c.ending == Ending::TimeOut) {
        SetTimeouts(0, 0, kTotalMs);
    }
    k::RequestPtr read;
    switch (c.arrival) {
    case Arrival::BeforeTheRead:
        Device()->PushBulkIn(Pattern(0, kSentBefore));
        ASSERT_TRUE(Eventually([&] { return RingUsed() == kSentBefore; })) << "the bytes did not reach the ring";
        read = file_->ReadAsync(kReadLength);
        ASSERT_EQ(0u, RingUsed()) << "the dispatch did not take the bytes";
        break;
    case Arrival::WhileServed:
        read = file_->ReadAsync(kReadLength);
        Device()->PushBulkIn(Pattern(0, kSentBefore));
        ASSERT_TRUE(Eventually([&] { return ServedHolding(read->Irp(), kSentBefore); }))
            << "the read thread did not copy the bytes into the read it serves";
        break;
    case Arrival::Never:
        read = file_->ReadAsync(kReadLength);
        break;
    }
    ASSERT_FALSE(read->Done());

    switch (c.ending) {
    case Ending::PurgeRxAbort:
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_PURGE, U32(0x2), 0));
        break;
    case Ending::PurgeRxAbortRxClear:
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_PURGE, U32(0xA), 0));
        break;
    case Ending::Cancel:
        EXPECT_TRUE(read->Cancel());
        break;
    case Ending::TimeOut:
        clock::AdvanceMs(kTotalMs);
        break;
    }
    ASSERT_TRUE(read->Wait()) << "the read did not end";
    EXPECT_EQ(c.status, read->Status());
    EXPECT_EQ(c.count, read->Information());
    EXPECT_TRUE(read->Output() == c.bytes) << read->Output().size() << " bytes";

    // What the ended read reported and the next read together: every byte sent, in order, none twice. The
    // next read returns at once with all there is, so a byte kept back or given twice shows as well.
    const ULONG sentBefore = c.arrival == Arrival::Never ? 0 : kSentBefore;
    Device()->PushBulkIn(Pattern(sentBefore, kSentAfter));
    ASSERT_TRUE(Eventually([&] { return RingUsed() == kSentAfter; })) << "the later bytes did not reach the ring";
    SetTimeouts(kMax, 0, 0);
    std::vector<uint8_t> got = read->Output();
    std::vector<uint8_t> next;
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&next, 2 * (kSentBefore + kSentAfter)));
    got.insert(got.end(), next.begin(), next.end());
    EXPECT_TRUE(got == Pattern(0, sentBefore + kSentAfter)) << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedRead, ::testing::ValuesIn(kEndedReadCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
