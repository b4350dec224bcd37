// The Win32 rules a program relies on when it writes to the port and waits for its events, end to end (the
// program's calls, the module's bytes): a retried piece never resends what the device took; an expired or
// cancelled write ends with its own status and the bytes that went; a flush ends once every earlier write has
// gone; SERIAL_EV_TXEMPTY only once nothing is left to send; the amount in the output queue counts transfers
// on the bus, less what the current write sent; the total write time-out scales with the write's length;
// event bits do not outlive the wait they completed; one table of the events the port raises, with and
// without data on the bus; and the receive events of bytes left unread.
#include <algorithm>

#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

using Dwords = std::vector<std::pair<std::u16string, uint32_t>>;
constexpr uint32_t kMultiRead = 0x4000;
constexpr uint32_t kRetryPiece = 0x2000;
const Dwords kMultiWriter = {};
const Dwords kSingleWriterRetrying = {{u"HVDriverConfig", kMultiRead | kRetryPiece}};   // write unit 256

class WriteRulesTest : public WritePathTest {
protected:
    // SERIAL_STATUS through the port: AmountInOutQueue.
    ULONG AmountInOutQueue()
    {
        return CommStatus().AmountInOutQueue;
    }

    // Every byte the module has taken so far, gathered across calls.
    const std::vector<uint8_t>& Wire()
    {
        std::vector<uint8_t> more = Device()->TakeBulkOut();
        wire_.insert(wire_.end(), more.begin(), more.end());
        return wire_;
    }

    bool WireReaches(size_t bytes)
    {
        return Eventually([&] { return Wire().size() >= bytes; });
    }

    // SERIALPERF_STATS through the port: TransmittedCount.
    ULONG TransmittedCount()
    {
        return Stats().TransmittedCount;
    }

    void SetWaitMask(ULONG mask) { ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0)); }

    k::RequestPtr WaitOnMask() { return file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }

    std::vector<uint8_t> wire_;
};

// How a write ends when its transfer fails, expires or is cancelled while the device has taken part of it.
enum class End { None, Expire, Cancel };

struct PieceCase {
    const char* label;
    Dwords dwords;
    uint32_t length;
    std::vector<kelo::sim::Fault> faults;   // on the write's transfers, in order
    End end;
    size_t takenBeforeEnd;                  // bytes the module holds when the time-out or cancel comes
    NTSTATUS status;
    ULONG information;                      // = the bytes at the module's end, which are the write's first bytes
    ULONG armedMs = 0;                      // not 0: a total time-out armed that the write ends well within
};

std::ostream& operator<<(std::ostream& os, const PieceCase& c) { return os << c.label; }

kelo::sim::Fault OutFault(kelo::sim::Fault::Kind kind, uint32_t length = 0)
{
    kelo::sim::Fault fault;
    fault.kind = kind;
    fault.target = kelo::sim::Target::BulkOut;
    fault.length = length;
    return fault;
}

const kelo::sim::Fault kPass = OutFault(kelo::sim::Fault::Kind::Delay);          // a transfer that goes normally
const kelo::sim::Fault kFail = OutFault(kelo::sim::Fault::Kind::Fail);
kelo::sim::Fault HangAfter(uint32_t taken) { return OutFault(kelo::sim::Fault::Kind::Hang, taken); }
kelo::sim::Fault FailAfter(uint32_t taken) { return OutFault(kelo::sim::Fault::Kind::Fail, taken); }
// A transfer the cancel of an expiry finds failed with a device error, the device holding `taken` bytes.
kelo::sim::Fault FailAtCancelAfter(uint32_t taken) { return OutFault(kelo::sim::Fault::Kind::FailAtCancel, taken); }

const PieceCase kPieceCases[] = {
    {"SingleExpiredPieceIsNotSentAgain", kSingleWriterRetrying, 200, {HangAfter(100)}, End::Expire, 100,
     STATUS_TIMEOUT, 100},
    {"SingleCancelledPieceIsNotSentAgain", kSingleWriterRetrying, 200, {HangAfter(100)}, End::Cancel, 100,
     STATUS_CANCELLED, 100},
    {"SingleExpiredSecondPieceKeepsEveryByteTaken", kSingleWriterRetrying, 600, {kPass, HangAfter(50)},
     End::Expire, 306, STATUS_TIMEOUT, 306},
    {"SingleCancelledSecondPieceKeepsEveryByteTaken", kSingleWriterRetrying, 600, {kPass, HangAfter(50)},
     End::Cancel, 306, STATUS_CANCELLED, 306},
    {"SingleFailedPieceIsSentOnceMore", kSingleWriterRetrying, 600, {kPass, kFail}, End::None, 0,
     STATUS_SUCCESS, 600},
    // A piece whose request expired or was cancelled is not retried when its transfer ends in a device error
    // rather than as cancelled; the write ends with that error and the bytes that went.
    {"SingleExpiredPieceFailingIsNotSentAgain", kSingleWriterRetrying, 200, {FailAtCancelAfter(100)}, End::Expire,
     100, STATUS_UNSUCCESSFUL, 100},
    {"SingleCancelledPieceFailingIsNotSentAgain", kSingleWriterRetrying, 200, {FailAtCancelAfter(100)},
     End::Cancel, 100, STATUS_UNSUCCESSFUL, 100},
    {"SingleExpiredSecondPieceFailingKeepsEveryByteTaken", kSingleWriterRetrying, 600,
     {kPass, FailAtCancelAfter(50)}, End::Expire, 306, STATUS_UNSUCCESSFUL, 306},
    // Each failed piece gets its one retry, also after an earlier piece's retry went; a retry whose request
    // expires on the bus is not sent a third time.
    {"SingleEachFailedPieceIsSentOnceMore", kSingleWriterRetrying, 600, {kPass, kFail, kPass, kFail}, End::None, 0,
     STATUS_SUCCESS, 600},
    {"SingleExpiredRetryIsNotSentAgain", kSingleWriterRetrying, 600, {kPass, kFail, HangAfter(50)}, End::Expire,
     306, STATUS_TIMEOUT, 306},
    // A time-out armed and not yet expired does not stand in for an expiry: the failed piece is retried.
    {"SingleFailedPieceOfATimedWriteIsSentOnceMore", kSingleWriterRetrying, 600, {kPass, FailAfter(100)},
     End::None, 0, STATUS_SUCCESS, 600, 60000},
    {"SingleSecondFailureEndsTheWriteWithWhatWent", kSingleWriterRetrying, 600, {kPass, kFail, kFail}, End::None,
     0, STATUS_UNSUCCESSFUL, 256},
    {"SingleRetrySendsOnlyWhatTheFailedPieceLeft", kSingleWriterRetrying, 600, {kPass, FailAfter(100)}, End::None,
     0, STATUS_SUCCESS, 600},
    {"SingleFailedRetryEndsTheWriteWithEveryByteTaken", kSingleWriterRetrying, 600,
     {kPass, FailAfter(100), FailAfter(50)}, End::None, 0, STATUS_UNSUCCESSFUL, 406},
    {"MultiFailedTransferKeepsTheBytesTaken", kMultiWriter, 200, {FailAfter(100)}, End::None, 0,
     STATUS_UNSUCCESSFUL, 100},
    {"MultiExpiredTransferKeepsTheBytesTaken", kMultiWriter, 200, {HangAfter(100)}, End::Expire, 100,
     STATUS_TIMEOUT, 100},
    {"MultiExpiredTransferFailingKeepsTheBytesTaken", kMultiWriter, 200, {FailAtCancelAfter(100)}, End::Expire,
     100, STATUS_UNSUCCESSFUL, 100},
    {"MultiCancelledTransferKeepsTheBytesTaken", kMultiWriter, 200, {HangAfter(100)}, End::Cancel, 100,
     STATUS_CANCELLED, 100},
};

class Pieces : public WriteRulesTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(Pieces, EndWithTheirStatusAndNeverResendWhatTheDeviceTook)
{
    const PieceCase& c = GetParam();
    OpenPort(c.dwords);
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    for (const kelo::sim::Fault& fault : c.faults) {
        Device()->AddFault(fault);
    }
    if (c.end == End::Expire) {
        SetWriteTimeouts(0, 100);
    } else if (c.armedMs != 0) {
        SetWriteTimeouts(0, c.armedMs);
    }
    k::RequestPtr write = file_->WriteAsync(Pattern(0, c.length));
    if (c.end != End::None) {
        ASSERT_TRUE(WireReaches(c.takenBeforeEnd)) << "the module never took " << c.takenBeforeEnd << " bytes";
        if (c.end == End::Expire) {
            clock::AdvanceMs(100);
        } else {
            write->Cancel();
        }
    }
    ASSERT_TRUE(FinishOnClock(write)) << "the write never completed";
    EXPECT_EQ(c.status, write->Status());
    EXPECT_EQ(c.information, write->Information());
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(Pattern(0, c.information), Wire());
    EXPECT_EQ(c.information, TransmittedCount());
}

INSTANTIATE_TEST_SUITE_P(Writers, Pieces, ::testing::ValuesIn(kPieceCases),
                         [](const auto& p) { return std::string(p.param.label); });

// A write cancelled while a hold has put it back on the queue, part of it taken: it reports those bytes, and
// what follows it goes out after the release, whole.
TEST_F(WriteRulesTest, AWriteCancelledAfterAHoldPutItBackReportsTheBytesTaken)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    Device()->AddFault(HangAfter(100));
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 300));
    ASSERT_TRUE(WireReaches(100));
    Device()->NotifyConnectionSpeed(1000000, 0);          // uplink stops: hold, the transfer is aborted
    ASSERT_TRUE(Eventually([&] { return AmountInOutQueue() == 200; })) << "the write never went back queued";
    EXPECT_FALSE(write->Done());
    write->Cancel();
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(STATUS_CANCELLED, write->Status());
    EXPECT_EQ(100u, write->Information());
    Device()->NotifyConnectionSpeed(1000000, 1000000);    // release
    ASSERT_EQ(STATUS_SUCCESS, file_->Write(Pattern(100, 50)));
    EXPECT_EQ(Pattern(0, 150), Wire());
}

// A write a hold put back on the queue, part of it taken, goes out whole after the release, and is counted out
// of the writer once: TXEMPTY comes after it, and a flush behind it completes.
TEST_F(WriteRulesTest, AWritePutBackByAHoldGoesOutAfterTheReleaseAndTxEmptyAndAFlushFollow)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    SetWaitMask(HVUSB_EV_TXEMPTY);
    k::RequestPtr empty = WaitOnMask();
    Device()->AddFault(HangAfter(100));
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 300));
    ASSERT_TRUE(WireReaches(100));
    Device()->NotifyConnectionSpeed(1000000, 0);          // uplink stops: hold, the transfer is aborted
    ASSERT_TRUE(Eventually([&] { return AmountInOutQueue() == 200; })) << "the write never went back queued";
    Device()->NotifyConnectionSpeed(1000000, 1000000);    // release
    ASSERT_TRUE(FinishOnClock(write)) << "the write put back never went out";
    EXPECT_EQ(STATUS_SUCCESS, write->Status());
    EXPECT_EQ(300u, write->Information());
    EXPECT_TRUE(FinishOnClock(empty)) << "no TXEMPTY after the write put back went out";
    EXPECT_EQ(U32(HVUSB_EV_TXEMPTY), empty->Output());
    k::RequestPtr flush = file_->FlushAsync();
    EXPECT_TRUE(FinishOnClock(flush)) << "a flush after the write put back waited for ever";
    EXPECT_EQ(STATUS_SUCCESS, flush->Status());
    EXPECT_EQ(Pattern(0, 300), Wire());
    EXPECT_EQ(0u, AmountInOutQueue());
}

// The amount in the output queue counts a transfer on the bus; SERIAL_EV_TXEMPTY waits until the last one has
// gone, not until the queue is empty.
TEST_F(WriteRulesTest, TxEmptyWaitsUntilNoTransferIsOnTheBus)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    SetWaitMask(HVUSB_EV_TXEMPTY);
    k::RequestPtr wait = WaitOnMask();
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 10);
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 1000);
    k::RequestPtr first = file_->WriteAsync(Pattern(0, 30));
    k::RequestPtr second = file_->WriteAsync(Pattern(30, 70));
    // Both on the bus (their delays run from there) before the clock moves.
    ASSERT_TRUE(Eventually([&] { return Device()->DelayedAnswers() == 2; })) << "the two writes never went out";
    EXPECT_EQ(100u, AmountInOutQueue());
    clock::AdvanceMs(10);
    ASSERT_TRUE(first->Wait());
    EXPECT_EQ(STATUS_SUCCESS, first->Status());
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(70u, AmountInOutQueue());                   // on the bus, in a slot
    EXPECT_FALSE(wait->Done()) << "TXEMPTY while the second write was still on the bus";
    clock::AdvanceMs(990);
    ASSERT_TRUE(second->Wait());
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(HVUSB_EV_TXEMPTY), wait->Output());
    EXPECT_EQ(0u, AmountInOutQueue());
    EXPECT_EQ(Pattern(0, 100), Wire());
}

// A flush on the multi-writer completes once every write before it has gone; the write after it follows.
TEST_F(WriteRulesTest, AFlushCompletesOnceEveryEarlierWriteHasGone)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 2, 100);
    k::RequestPtr a = file_->WriteAsync(Pattern(0, 40));
    k::RequestPtr b = file_->WriteAsync(Pattern(40, 60));
    ASSERT_TRUE(Eventually([&] { return Device()->DelayedAnswers() == 2; })) << "the two writes never went out";
    k::RequestPtr flush = file_->FlushAsync();
    k::RequestPtr after = file_->WriteAsync(Pattern(100, 20));
    ASSERT_TRUE(k::Settle());
    EXPECT_FALSE(flush->Done()) << "the flush completed with two writes on the bus";
    EXPECT_EQ(120u, AmountInOutQueue());                  // the write after the flush waits behind it
    clock::AdvanceMs(100);
    ASSERT_TRUE(flush->Wait());
    EXPECT_EQ(STATUS_SUCCESS, flush->Status());
    EXPECT_EQ(0u, flush->Information());
    EXPECT_TRUE(a->Done() && b->Done());
    EXPECT_EQ(STATUS_SUCCESS, a->Status());
    EXPECT_EQ(STATUS_SUCCESS, b->Status());
    ASSERT_TRUE(after->Wait());
    EXPECT_EQ(20u, after->Information());
    EXPECT_EQ(Pattern(0, 120), Wire());
}

// WriteTotalTimeoutMultiplier x the write's length + WriteTotalTimeoutConstant: the write is still pending
// 1 ms before and has timed out at that time.
struct TimeoutCase {
    ULONG multiplier, constant, length, periodMs;
};

TEST_F(WriteRulesTest, TheTotalWriteTimeoutScalesWithTheWritesLength)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    const TimeoutCase cases[] = {{2, 0, 600, 1200}, {3, 50, 100, 350}, {1, 7, 1000, 1007}};
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.multiplier << " x " << c.length << " + " << c.constant);
        FaultOut(kelo::sim::Fault::Kind::Hang, 1);
        SetWriteTimeouts(c.multiplier, c.constant);
        k::RequestPtr write = file_->WriteAsync(Pattern(0, c.length));
        ASSERT_TRUE(Eventually([&] { return AmountInOutQueue() == c.length; }));
        k::AdvanceMsAndSettle(c.periodMs - 1);
        EXPECT_FALSE(write->Done()) << "timed out before its period";
        clock::AdvanceMs(1);
        ASSERT_TRUE(write->Wait()) << "not timed out at its period";
        EXPECT_EQ(STATUS_TIMEOUT, write->Status());
        EXPECT_EQ(0u, write->Information());
    }
    EXPECT_TRUE(Wire().empty());
}

// A wait that completed takes its event bits with it: the next wait completes on a new event only, with only
// that event's bit.
TEST_F(WriteRulesTest, ASecondWaitDoesNotCompleteOnTheEventOfTheFirst)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    SetWaitMask(HVUSB_EV_TXEMPTY | HVUSB_EV_RXCHAR);
    k::RequestPtr first = WaitOnMask();
    ASSERT_EQ(STATUS_SUCCESS, file_->Write(Pattern(0, 20)));
    ASSERT_TRUE(first->Wait());
    EXPECT_EQ(U32(HVUSB_EV_TXEMPTY), first->Output());
    k::RequestPtr second = WaitOnMask();
    ASSERT_TRUE(k::Settle());
    EXPECT_FALSE(second->Done()) << "the second wait completed on the first one's TXEMPTY";
    Device()->PushBulkIn(Pattern(500, 8));
    ASSERT_TRUE(second->Wait());
    EXPECT_EQ(STATUS_SUCCESS, second->Status());
    EXPECT_EQ(U32(HVUSB_EV_RXCHAR), second->Output());
    std::vector<uint8_t> got;
    ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, 8));
    EXPECT_EQ(Pattern(500, 8), got);
    EXPECT_EQ(Pattern(0, 20), Wire());
}

// Every event the port raises as a program sees it: the wait mask, what happens, whether a write is on the
// bus meanwhile; the wait's status, the mask it returns, and the bytes (read back, or at the module's end).
enum class Trigger { Receive, ReceiveEventChar, Write, SerialState };

struct EventCase {
    const char* label;
    ULONG mask;
    bool inFlight;          // a 40-byte write is on the bus while it happens (it goes once the clock moves)
    Trigger trigger;
    uint16_t bitmap;        // SerialState: the CDC bitmap the module sends
    NTSTATUS status;        // STATUS_CANCELLED: the wait stayed pending until the program cancelled it
    ULONG events;
    size_t bytes;           // bytes received (read back) or written (at the module's end) by the trigger
    size_t unread = 0;      // bytes received and left unread before the wait (read back first)
};

std::ostream& operator<<(std::ostream& os, const EventCase& c) { return os << c.label; }

constexpr uint8_t kEventChar = '\n';
constexpr uint16_t kCdcDcd = 0x01, kCdcDsr = 0x02, kCdcBreak = 0x04, kCdcRing = 0x08;

const EventCase kEventCases[] = {
    {"RxChar", HVUSB_EV_RXCHAR, false, Trigger::Receive, 0, STATUS_SUCCESS, HVUSB_EV_RXCHAR, 12},
    {"RxCharWriting", HVUSB_EV_RXCHAR, true, Trigger::Receive, 0, STATUS_SUCCESS, HVUSB_EV_RXCHAR, 12},
    {"RxFlag", HVUSB_EV_RXFLAG, false, Trigger::ReceiveEventChar, 0, STATUS_SUCCESS, HVUSB_EV_RXFLAG, 12},
    {"RxFlagWriting", HVUSB_EV_RXFLAG, true, Trigger::ReceiveEventChar, 0, STATUS_SUCCESS, HVUSB_EV_RXFLAG, 12},
    {"RxFlagNotWithoutTheChar", HVUSB_EV_RXFLAG, false, Trigger::Receive, 0, STATUS_CANCELLED, 0, 12},
    // The ring's 80 % mark is 65,536 bytes: one chunk that takes the ring past it raises RX80FULL.
    {"Rx80FullWhenOneChunkCrossesTheMark", HVUSB_EV_RX80FULL, false, Trigger::Receive, 0, STATUS_SUCCESS,
     HVUSB_EV_RX80FULL, 1000, 65000},
    {"Rx80FullNotUpToTheMark", HVUSB_EV_RX80FULL, false, Trigger::Receive, 0, STATUS_CANCELLED, 0, 536, 65000},
    {"TxEmpty", HVUSB_EV_TXEMPTY, false, Trigger::Write, 0, STATUS_SUCCESS, HVUSB_EV_TXEMPTY, 20},
    // The write completes behind the one on the bus; TXEMPTY comes once both have gone.
    {"TxEmptyWriting", HVUSB_EV_TXEMPTY, true, Trigger::Write, 0, STATUS_SUCCESS, HVUSB_EV_TXEMPTY, 20},
    // CTS follows DSR on this port: DSR on raises both.
    {"Cts", HVUSB_EV_CTS, false, Trigger::SerialState, kCdcDsr, STATUS_SUCCESS, HVUSB_EV_CTS, 0},
    {"CtsWriting", HVUSB_EV_CTS, true, Trigger::SerialState, kCdcDsr, STATUS_SUCCESS, HVUSB_EV_CTS, 0},
    {"Dsr", HVUSB_EV_DSR, false, Trigger::SerialState, kCdcDsr, STATUS_SUCCESS, HVUSB_EV_DSR, 0},
    {"DsrWriting", HVUSB_EV_DSR, true, Trigger::SerialState, kCdcDsr, STATUS_SUCCESS, HVUSB_EV_DSR, 0},
    {"Rlsd", HVUSB_EV_RLSD, false, Trigger::SerialState, kCdcDcd, STATUS_SUCCESS, HVUSB_EV_RLSD, 0},
    {"RlsdWriting", HVUSB_EV_RLSD, true, Trigger::SerialState, kCdcDcd, STATUS_SUCCESS, HVUSB_EV_RLSD, 0},
    {"Break", HVUSB_EV_BREAK, false, Trigger::SerialState, kCdcBreak, STATUS_SUCCESS, HVUSB_EV_BREAK, 0},
    {"BreakWriting", HVUSB_EV_BREAK, true, Trigger::SerialState, kCdcBreak, STATUS_SUCCESS, HVUSB_EV_BREAK, 0},
    {"Ring", HVUSB_EV_RING, false, Trigger::SerialState, kCdcRing, STATUS_SUCCESS, HVUSB_EV_RING, 0},
    {"RingWriting", HVUSB_EV_RING, true, Trigger::SerialState, kCdcRing, STATUS_SUCCESS, HVUSB_EV_RING, 0},
    {"OnlyTheMaskedEvents", HVUSB_EV_RLSD | HVUSB_EV_TXEMPTY, true, Trigger::SerialState, kCdcDcd | kCdcRing,
     STATUS_SUCCESS, HVUSB_EV_RLSD, 0},
    {"AnUnmaskedEventLeavesTheWaitPending", HVUSB_EV_RING, false, Trigger::SerialState, kCdcDcd,
     STATUS_CANCELLED, 0, 0},
};

class Events : public WriteRulesTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(Events, CompleteTheWaitAsAProgramExpects)
{
    const EventCase& c = GetParam();
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_CHARS, {0, 0, 0, kEventChar, 0x11, 0x13}, 0));
    SetWaitMask(c.mask);
    k::RequestPtr held;
    if (c.inFlight) {
        FaultOut(kelo::sim::Fault::Kind::Delay, 1, 1000);
        held = file_->WriteAsync(Pattern(0, 40));
        ASSERT_TRUE(Eventually([&] { return Device()->DelayedAnswers() == 1; })) << "the write never went out";
    }
    const size_t wireBefore = c.inFlight ? 40 : 0;
    const std::vector<uint8_t> unread = Pattern(300000, c.unread);
    if (c.unread != 0) {
        Device()->PushBulkIn(unread);
        ASSERT_TRUE(Eventually([&] { return CommStatus().AmountInInQueue == c.unread; }))
            << "the bytes before the wait never reached the ring";
    }
    k::RequestPtr wait = WaitOnMask();
    std::vector<uint8_t> data = Pattern(1000, c.bytes);
    std::replace(data.begin(), data.end(), kEventChar, static_cast<uint8_t>(kEventChar + 1));
    k::RequestPtr write;
    switch (c.trigger) {
    case Trigger::ReceiveEventChar:
        data[5] = kEventChar;
        [[fallthrough]];
    case Trigger::Receive:
        Device()->PushBulkIn(data);
        break;
    case Trigger::Write:
        write = file_->WriteAsync(data);
        break;
    case Trigger::SerialState:
        Device()->NotifySerialState(c.bitmap);
        break;
    }
    if (c.status == STATUS_CANCELLED) {
        ASSERT_TRUE(k::Settle());
        EXPECT_FALSE(wait->Done()) << "the wait completed on an event outside its mask";
        wait->Cancel();
    } else if (c.inFlight && c.trigger != Trigger::Write) {
        ASSERT_TRUE(wait->Wait()) << "the event did not complete the wait while a write was on the bus";
        EXPECT_FALSE(held->Done());
    }
    if (held != nullptr) {
        clock::AdvanceMs(1000);
        ASSERT_TRUE(held->Wait());
        EXPECT_EQ(STATUS_SUCCESS, held->Status());
    }
    ASSERT_TRUE(wait->Wait()) << "the wait never completed";
    EXPECT_EQ(c.status, wait->Status());
    EXPECT_EQ(c.status == STATUS_SUCCESS ? U32(c.events) : std::vector<uint8_t>{}, wait->Output());
    if (write != nullptr) {
        ASSERT_TRUE(write->Wait());
        EXPECT_EQ(c.bytes, write->Information());
    }
    std::vector<uint8_t> expectedWire = Pattern(0, wireBefore);
    if (c.trigger == Trigger::Write) {
        expectedWire.insert(expectedWire.end(), data.begin(), data.end());
    } else if (c.bytes != 0) {
        std::vector<uint8_t> got;
        ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, (ULONG)(c.unread + c.bytes)));
        std::vector<uint8_t> expected = unread;
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_TRUE(expected == got) << "the bytes read back differ from those received";
    }
    ASSERT_TRUE(k::Settle());
    EXPECT_EQ(expectedWire, Wire());
}

INSTANTIATE_TEST_SUITE_P(Table, Events, ::testing::ValuesIn(kEventCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test

namespace kelo::serial_test {
namespace {

// The amount in the output queue counts what the current write has still to send: its pieces that went are
// left out, the one on the bus and the rest counted.
TEST_F(WriteRulesTest, TheOutputQueueLeavesOutWhatTheCurrentWriteSent)
{
    OpenPort(kSingleWriterRetrying);
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    Device()->AddFault(kPass);
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 1000);
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 600));
    ASSERT_TRUE(Eventually([&] { return Device()->DelayedAnswers() == 1; })) << "the second piece never went out";
    EXPECT_EQ(256u, Wire().size());
    EXPECT_EQ(600u - 256u, AmountInOutQueue());
    clock::AdvanceMs(1000);
    ASSERT_TRUE(write->Wait()) << "the write never completed";
    EXPECT_EQ(STATUS_SUCCESS, write->Status());
    EXPECT_EQ(0u, AmountInOutQueue());
    EXPECT_EQ(Pattern(0, 600), Wire());
}

// Bytes left unread in the ring raise RXCHAR, and RXFLAG while the event character is among them, once per
// read that leaves them: a wait that comes after waits for the next read, and gets the events of what that
// read left unread.
TEST_F(WriteRulesTest, UnreadBytesRaiseTheReceiveEventsOncePerRead)
{
    OpenPort();
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_CHARS, {0, 0, 0, kEventChar, 0x11, 0x13}, 0));
    SetWaitMask(HVUSB_EV_RXCHAR | HVUSB_EV_RXFLAG);
    std::vector<uint8_t> data(30, 'a');
    data[20] = kEventChar;
    Device()->PushBulkIn(data);
    std::vector<uint8_t> got;
    ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, 10));

    const struct {
        ULONG read;       // the read that follows the wait
        ULONG events;     // the wait's answer: the events of the bytes that read leaves unread
    } steps[] = {
        {5, HVUSB_EV_RXCHAR | HVUSB_EV_RXFLAG},   // 15 left, the event character among them
        {2, HVUSB_EV_RXCHAR | HVUSB_EV_RXFLAG},   // 13 left, still among them
        {10, HVUSB_EV_RXCHAR},                    // 3 left, the character read
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "a read of " << step.read);
        k::RequestPtr wait = WaitOnMask();
        ASSERT_TRUE(k::Settle());
        EXPECT_FALSE(wait->Done()) << "the bytes the last read left raised their events again";
        ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, step.read));
        ASSERT_TRUE(wait->Wait()) << "the read that left bytes unread raised no event";
        EXPECT_EQ(STATUS_SUCCESS, wait->Status());
        EXPECT_EQ(U32(step.events), wait->Output());
    }
}

} // namespace
} // namespace kelo::serial_test
