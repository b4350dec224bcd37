// What a program gets from the port under the Win32 serial rules where a second way led into a state the
// earlier rules closed one way: an RXCLEAR while intake stopped at the 90 % mark, with the program polling;
// what an RXCLEAR leaves (nothing received before it, wherever it was held) and a read waiting at it; a read
// of 0 bytes; and SERIAL_EV_TXEMPTY only once data left.
#include <algorithm>

#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint32_t kRxClear = 0x8;
constexpr uint32_t kTxAbort = 0x1;

class PortRulesTest : public WritePathTest {
protected:
    // Pushes whole transfers until the ring holds its mark and every record holds a transfer (the module may
    // keep part of the last); returns the bytes pushed.
    size_t FillToTheMark()
    {
        const size_t chunk = port_->MaxPipeTransferSize;
        size_t pushed = 0;
        for (int i = 0; i < 200; i++) {
            Device()->PushBulkIn(Pattern(pushed, chunk));
            pushed += chunk;
            EXPECT_TRUE(Eventually([&] {
                return Device()->BulkInQueued() == 0 || (IntakeStopped() && RecordsAllHeld());
            })) << "a transfer neither took the data nor did intake stop";
            if (IntakeStopped() && RecordsAllHeld()) {
                return pushed;
            }
        }
        ADD_FAILURE() << "the ring never reached its mark";
        return pushed;
    }

    void ReturnAtOnce() { SetTimeouts(kMax, 0, 0); }

    NTSTATUS PurgeRx() { return file_->Ioctl(IOCTL_SERIAL_PURGE, U32(kRxClear), 0); }

    // One return-at-once read; it ends at once, with or without data.
    void PollOnce(std::vector<uint8_t>* got)
    {
        k::RequestPtr read = file_->ReadAsync(4096);
        ASSERT_TRUE(read->Done()) << "a return-at-once read waited in the driver";
        ASSERT_EQ(STATUS_SUCCESS, read->Status());
        const std::vector<uint8_t> part = read->Output();
        got->insert(got->end(), part.begin(), part.end());
    }

    void SetWaitMask(ULONG mask) { ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0)); }
    k::RequestPtr WaitOnMask() { return file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }
};

// A program polling the port paused until intake stopped at the mark, then purged: intake resumes, and what
// the module sends from then on reaches its polls.
TEST_F(PortRulesTest, PollingAfterAnRxClearAtTheMarkGetsWhatTheModuleSendsNext)
{
    OpenPort();
    ReturnAtOnce();
    const size_t before = FillToTheMark();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(STATUS_SUCCESS, PurgeRx());

    const std::vector<uint8_t> next = Pattern(before, 3000);
    Device()->PushBulkIn(next);
    std::vector<uint8_t> got;
    const bool arrived = Eventually([&] {
        PollOnce(&got);
        return (got.size() >= next.size() && std::equal(next.begin(), next.end(), got.end() - next.size())) ||
               HasFailure();
    });
    EXPECT_TRUE(arrived) << "polling stalled after the purge: " << got.size() << " bytes polled";
}

// RXCLEAR discards everything received before it: the ring, what the reader's records hold and what its
// transfers at the bus had taken. ClearCommError counts nothing after it, and the next read gets what the
// module still held (the end of its earlier stream) and what it sends after, never a byte the port had.
TEST_F(PortRulesTest, AnRxClearLeavesNothingReceivedBeforeIt)
{
    OpenPort();
    const size_t before = FillToTheMark();
    ASSERT_FALSE(HasFailure());
    const ULONG held = CommStatus().AmountInInQueue;
    ASSERT_GT(held, RingUsed()) << "the records hold nothing: the case is not reached";
    ASSERT_EQ(STATUS_SUCCESS, PurgeRx());
    // What the module still held may come in at once; nothing else is counted.
    const ULONG counted = CommStatus().AmountInInQueue;

    const std::vector<uint8_t> next(100, 0xA5);
    Device()->PushBulkIn(next);
    std::vector<uint8_t> got;
    ASSERT_TRUE(Eventually([&] {
        std::vector<uint8_t> part;
        EXPECT_EQ(STATUS_SUCCESS, file_->Read(&part, 1));
        got.insert(got.end(), part.begin(), part.end());
        return (got.size() >= next.size() && std::equal(next.begin(), next.end(), got.end() - next.size())) ||
               HasFailure();
    })) << "what the module sent after the purge never came";
    ASSERT_FALSE(HasFailure());
    const size_t earlier = got.size() - next.size();   // the module's own rest of its earlier stream
    ASSERT_LE(earlier, before);
    EXPECT_GE(before - earlier, held) << "a read after the purge got bytes the port had received before it";
    EXPECT_LE(counted, earlier) << "ClearCommError counted bytes received before the purge";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + earlier, Pattern(before - earlier, earlier).begin()))
        << "the bytes before the new ones are not the end of the module's earlier stream";
}

// A read that waits for data when the RXCLEAR comes keeps waiting and gets only what follows.
TEST_F(PortRulesTest, AReadWaitingAtAnRxClearGetsOnlyWhatFollows)
{
    OpenPort();
    Device()->PushBulkIn(Pattern(0, 5));
    ASSERT_TRUE(Eventually([&] { return RingUsed() == 5; }));
    k::RequestPtr waiting = file_->ReadAsync(20);
    ASSERT_FALSE(waiting->Done());
    ASSERT_EQ(STATUS_SUCCESS, PurgeRx());
    EXPECT_FALSE(waiting->Done()) << "RXCLEAR ended a read it does not abort";
    Device()->PushBulkIn(Pattern(5, 15));
    ASSERT_TRUE(waiting->Wait());
    EXPECT_EQ(STATUS_SUCCESS, waiting->Status());
    EXPECT_TRUE(waiting->Output() == Pattern(0, 20));   // the five it had taken are the program's already
}

// A bulk-in endpoint that stalled as the port closed is cleared by the next open's reset: the program that
// reopens the port reads what the module sends from then on.
TEST_F(PortRulesTest, TheNextOpenClearsAStalledBulkInAndReadingGoesOn)
{
    OpenPort();
    k::SetAutoAdvance(true);   // the reader's recovery pauses on the clock
    kelo::sim::Fault stall;
    stall.kind = kelo::sim::Fault::Kind::Stall;
    stall.target = kelo::sim::Target::BulkIn;
    Device()->AddFault(stall);
    const UCHAR bulkIn = BulkInEndpoint();
    // The transfer the reader submits after this data stalls the endpoint.
    std::vector<uint8_t> got;
    Device()->PushBulkIn(Pattern(0, 40));
    ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, 40));
    ASSERT_TRUE(Eventually([&] { return Device()->EndpointStalled(bulkIn); })) << "the endpoint never stalled";
    ASSERT_EQ(STATUS_SUCCESS, file_->Close());
    file_.reset();
    ASSERT_TRUE(Eventually([&] { return HVSER_ReadReferences(port_) == 0; }));

    file_ = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file_);
    EXPECT_FALSE(Device()->EndpointStalled(bulkIn)) << "the open's reset left the bulk-in endpoint stalled";
    ASSERT_TRUE(Eventually([&] { return ReaderRuns(); }));
    Device()->PushBulkIn(Pattern(40, 60));
    std::vector<uint8_t> after;
    ASSERT_EQ(STATUS_SUCCESS, file_->Read(&after, 60)) << "the module's data never reached the reopened port";
    got.insert(got.end(), after.begin(), after.end());
    EXPECT_TRUE(got == Pattern(0, 100));
}

// A bulk endpoint that stalls while the port is open is cleared by the port's own recovery: the program reads,
// or writes, what follows without reopening the port.
struct OpenStallCase {
    const char* label;
    kelo::sim::Target target;
    std::vector<std::pair<std::u16string, uint32_t>> config;   // driver-key values: which reader and writer
    bool stallSeen;   // the stall outlasts a poll: the multi-buffer reader recovers in order (the single at once)
};

std::ostream& operator<<(std::ostream& os, const OpenStallCase& c) { return os << c.label; }

class OpenStall : public PortRulesTest, public ::testing::WithParamInterface<OpenStallCase> {};

TEST_P(OpenStall, TheRecoveryClearsTheStallAndTheDataGoesOn)
{
    OpenPort(GetParam().config);
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    k::SetAutoAdvance(true);   // the recoveries pause on the clock
    const bool in = GetParam().target == kelo::sim::Target::BulkIn;
    const UCHAR endpoint = in ? BulkInEndpoint() : BulkOutEndpoint();
    kelo::sim::Fault stall;
    stall.kind = kelo::sim::Fault::Kind::Stall;
    stall.target = GetParam().target;
    Device()->AddFault(stall);
    if (in) {
        ReturnAtOnce();
        std::vector<uint8_t> got;
        bool stalled = false;
        auto poll = [&] {
            k::RequestPtr read = file_->ReadAsync(4096);
            EXPECT_TRUE(read->Wait(std::chrono::seconds(10))) << "a return-at-once read never ended";
            stalled = stalled || Device()->EndpointStalled(endpoint);
            const std::vector<uint8_t> part = read->Output();
            got.insert(got.end(), part.begin(), part.end());
        };
        // The transfer the reader submits after this data stalls the endpoint.
        Device()->PushBulkIn(Pattern(0, 40));
        ASSERT_TRUE(Eventually([&] { poll(); return got.size() >= 40 || HasFailure(); }));
        // The module streams on; the read thread comes to the failed transfer behind those the reader had
        // posted before it, and recovers the pipe.
        size_t sent = 40;
        const bool cleared = Eventually([&] {
            Device()->PushBulkIn(Pattern(sent, 10));
            sent += 10;
            poll();
            return ((stalled || !GetParam().stallSeen) && !Device()->EndpointStalled(endpoint)) || HasFailure();
        }, std::chrono::seconds(10));
        EXPECT_TRUE(cleared) << "the open port's recovery left the bulk-in endpoint stalled";
        // What the module streams from then on reaches the polls, in order (what was on its way while the read
        // thread still worked through transfers that failed before the clear may be lost with them, so the
        // module streams on until its latest bytes arrive).
        const bool flowing = Eventually([&] {
            Device()->PushBulkIn(Pattern(sent, 10));
            sent += 10;
            for (int i = 0; i < 4; i++) {
                poll();
            }
            const std::vector<uint8_t> next = Pattern(sent - 30, 30);
            return (got.size() >= next.size() && std::equal(next.begin(), next.end(), got.end() - next.size())) ||
                   HasFailure();
        }, std::chrono::seconds(10));
        EXPECT_TRUE(flowing) << "what the module sent after the recovery never came";
    } else {
        k::RequestPtr failed = file_->WriteAsync(Pattern(0, 30));
        ASSERT_TRUE(failed->Wait()) << "the write that met the stall never ended";
        EXPECT_TRUE(Eventually([&] { return !Device()->EndpointStalled(endpoint); }, std::chrono::seconds(10)))
            << "the open port's recovery left the bulk-out endpoint stalled";
        Device()->TakeBulkOut();
        ULONG_PTR written = 0;
        EXPECT_EQ(STATUS_SUCCESS, file_->Write(Pattern(30, 20), &written)) << "a write after the stall failed";
        EXPECT_EQ(20u, written);
        EXPECT_TRUE(Device()->TakeBulkOut() == Pattern(30, 20)) << "the module did not get the write after the stall";
    }
}

INSTANTIATE_TEST_SUITE_P(Port, OpenStall,
                         ::testing::Values(OpenStallCase{"BulkIn", kelo::sim::Target::BulkIn, {}, true},
                                           OpenStallCase{"BulkOut", kelo::sim::Target::BulkOut, {}, false},
                                           OpenStallCase{"BulkInSingleReader", kelo::sim::Target::BulkIn,
                                                         {{u"HVDriverConfig", 0x8000}}, false},
                                           OpenStallCase{"BulkOutSingleWriter", kelo::sim::Target::BulkOut,
                                                         {{u"HVDriverConfig", 0x4000}}, false}),
                         [](const auto& p) { return std::string(p.param.label); });

// A module that keeps sending while nobody reads: the reader keeps every chunk the ring cannot take in its
// record and the module holds the rest, on a port that stops intake at the mark and on one configured to keep
// reading when full alike. Nothing overruns: the error word shows none, and polling then gets the whole stream.
struct HeldBackCase {
    const char* label;
    uint32_t config;      // HVDriverConfig, beside multi-read and multi-write
};

std::ostream& operator<<(std::ostream& os, const HeldBackCase& c) { return os << c.label; }

class HeldBack : public PortRulesTest, public ::testing::WithParamInterface<HeldBackCase> {};

constexpr uint32_t kQueueOverrun = 0x8;

TEST_P(HeldBack, NothingOverrunsAndPollingGetsTheWholeStream)
{
    OpenPort({{u"HVDriverConfig", GetParam().config | 0x4000 | 0x8000}});
    ReturnAtOnce();
    const size_t chunk = port_->MaxPipeTransferSize;
    size_t pushed = 0;
    for (int i = 0; i < 400 && Device()->BulkInQueued() == 0; i++) {
        Device()->PushBulkIn(Pattern(pushed, chunk));
        pushed += chunk;
        ASSERT_TRUE(Eventually([&] { return Device()->BulkInQueued() == 0 || RecordsAllHeld(); }))
            << "a transfer neither took the data nor did the reader hold every record";
    }
    ASSERT_GT(Device()->BulkInQueued(), 0u) << "the module was never held back";
    EXPECT_EQ(0u, CommStatus().Errors & kQueueOverrun) << "the ring overran";
    std::vector<uint8_t> got;
    EXPECT_TRUE(Eventually([&] {
        PollOnce(&got);
        return got.size() >= pushed || HasFailure();
    })) << "polling stalled at " << got.size() << " of " << pushed << " bytes";
    EXPECT_TRUE(got == Pattern(0, pushed)) << "the polls did not get the module's stream whole, in order";
}

INSTANTIATE_TEST_SUITE_P(Port, HeldBack,
                         ::testing::Values(HeldBackCase{"IntakeStopsAtTheMark", 0},
                                           HeldBackCase{"ReadingGoesOnWhenFull", 0x1}),
                         [](const auto& p) { return std::string(p.param.label); });

// ReadFile of 0 bytes ends at once with success and 0 bytes, whether the ring holds data, is empty, or a read
// waits before it; and the reads after it are served as before.
struct ZeroReadCase {
    const char* label;
    size_t inRing;
    bool readWaiting;
};

std::ostream& operator<<(std::ostream& os, const ZeroReadCase& c) { return os << c.label; }

class ZeroLengthRead : public PortRulesTest, public ::testing::WithParamInterface<ZeroReadCase> {};

TEST_P(ZeroLengthRead, EndsAtOnceWithNothing)
{
    const ZeroReadCase& c = GetParam();
    OpenPort();
    if (c.inRing != 0) {
        Device()->PushBulkIn(Pattern(0, c.inRing));
        ASSERT_TRUE(Eventually([&] { return RingUsed() == c.inRing; }));
    }
    k::RequestPtr waiting = c.readWaiting ? file_->ReadAsync((ULONG)c.inRing + 10) : nullptr;
    k::RequestPtr zero = file_->ReadAsync(0);
    ASSERT_TRUE(zero->Done()) << "a read of 0 bytes waited in the driver";
    EXPECT_EQ(STATUS_SUCCESS, zero->Status());
    EXPECT_EQ(0u, zero->Information());
    EXPECT_EQ(c.readWaiting ? 0u : c.inRing, CommStatus().AmountInInQueue);

    Device()->PushBulkIn(Pattern(c.inRing, 10));
    std::vector<uint8_t> got;
    if (waiting != nullptr) {
        ASSERT_TRUE(waiting->Wait());
        got = waiting->Output();
    } else {
        ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, (ULONG)c.inRing + 10));
    }
    EXPECT_TRUE(got == Pattern(0, c.inRing + 10));
}

const ZeroReadCase kZeroReads[] = {
    {"EmptyRing", 0, false},
    {"DataInTheRing", 5, false},
    {"BehindAWaitingRead", 0, true},
    {"BehindAReadThatTookData", 5, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZeroLengthRead, ::testing::ValuesIn(kZeroReads),
                         [](const auto& p) { return std::string(p.param.label); });

// SERIAL_EV_TXEMPTY means the last byte written left the output buffer: nothing that sends no data raises
// it (a flush, a TXABORT, a write of 0 bytes with nothing written), and data that went raises it once, also
// when a flush ends behind it.
enum class TxStep { Write, Flush, TxAbort, ZeroWrite };

struct TxEmptyCase {
    const char* label;
    std::vector<TxStep> steps;
    bool raised;
};

std::ostream& operator<<(std::ostream& os, const TxEmptyCase& c) { return os << c.label; }

class TxEmpty : public PortRulesTest, public ::testing::WithParamInterface<TxEmptyCase> {};

TEST_P(TxEmpty, IsRaisedOnlyOnceDataLeft)
{
    const TxEmptyCase& c = GetParam();
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    SetWaitMask(HVUSB_EV_TXEMPTY);
    k::RequestPtr wait = WaitOnMask();
    size_t written = 0;
    for (TxStep step : c.steps) {
        switch (step) {
        case TxStep::Write:
            ASSERT_EQ(STATUS_SUCCESS, file_->Write(Pattern(written, 20)));
            written += 20;
            break;
        case TxStep::Flush: {
            k::RequestPtr flush = file_->FlushAsync();
            ASSERT_TRUE(flush->Wait());
            EXPECT_EQ(STATUS_SUCCESS, flush->Status());
            break;
        }
        case TxStep::TxAbort:
            EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_PURGE, U32(kTxAbort), 0));
            break;
        case TxStep::ZeroWrite:
            EXPECT_EQ(STATUS_SUCCESS, file_->Write({}));
            break;
        }
    }
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(c.raised, wait->Done()) << (c.raised ? "no TXEMPTY after data left" : "TXEMPTY with no data sent");
    if (wait->Done()) {
        EXPECT_EQ(U32(HVUSB_EV_TXEMPTY), wait->Output());
        // Raised once: a flush after it sends nothing and raises nothing again.
        k::RequestPtr again = WaitOnMask();
        k::RequestPtr flush = file_->FlushAsync();
        ASSERT_TRUE(flush->Wait());
        ASSERT_TRUE(k::Settle());
        EXPECT_FALSE(again->Done()) << "a second TXEMPTY with nothing sent since the first";
    }
}

const TxEmptyCase kTxEmptyCases[] = {
    {"FlushWithNothingWritten", {TxStep::Flush}, false},
    {"TxAbortWithNothingWritten", {TxStep::TxAbort}, false},
    {"ZeroLengthWrite", {TxStep::ZeroWrite}, false},
    {"Write", {TxStep::Write}, true},
    {"WriteThenFlush", {TxStep::Write, TxStep::Flush}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TxEmpty, ::testing::ValuesIn(kTxEmptyCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
