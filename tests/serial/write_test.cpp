// The transmit path: writes reach the device whole and in order through both writers; the transfers each
// writer makes (pieces, framing, zero-length packets, retries) as one table; eight transfers in flight; the
// total write time-out and cancels with their statuses and byte counts; hold and release resending from
// where the device stopped; flush, zero-length writes and the abort at close.
#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

using Dwords = std::vector<std::pair<std::u16string, uint32_t>>;
constexpr uint32_t kMultiRead = 0x4000;
// The multi-buffer write bit (0x8000) stays clear: these are the single-buffer writer's cases.
constexpr uint32_t kUnit2048 = 0x100;
constexpr uint32_t kRetryPiece = 0x2000;

struct TransferCase {
    const char* label;
    Dwords dwords;
    bool framing;                        // the device's two-byte framing mode
    std::vector<uint32_t> writes;        // lengths, written one after the other
    int failures;                        // bulk-out transfers that fail first
    std::vector<uint32_t> transfers;     // what the device takes, transfer by transfer
    std::vector<uint8_t> wire;           // when not empty: the exact bytes on the wire
};

std::ostream& operator<<(std::ostream& os, const TransferCase& c) { return os << c.label; }

const TransferCase kTransferCases[] = {
    {"MultiPacketMultipleGetsZeroLength", {}, false, {1024}, 0, {1024, 0}, {}},
    {"MultiShortEndNoZeroLength", {}, false, {1000}, 0, {1000}, {}},
    {"MultiOneTransferPerWrite", {}, false, {100, 4000, 3}, 0, {100, 4000, 3}, {}},
    {"MultiRunOfFullPacketsThenOneZeroLength", {}, false, {512, 512}, 0, {512, 512, 0}, {}},
    {"SinglePiecesOfTheWriteUnit", {{u"HVDriverConfig", kMultiRead | kUnit2048}}, false, {5000}, 0,
     {2048, 2048, 904}, {}},
    {"SingleDefaultUnit", {{u"HVDriverConfig", kMultiRead}}, false, {600}, 0, {256, 256, 88}, {}},
    {"SingleFramingOdd", {{u"HVDriverConfig", kMultiRead}}, true, {3}, 0, {7},
     {0xFF, 0xFF, 0, 1, 0xFF, 0xFF, 2}},
    {"SingleFramingEven", {{u"HVDriverConfig", kMultiRead}}, true, {4}, 0, {8},
     {0xFF, 0xFF, 0, 1, 0xFF, 0xFF, 2, 3}},
    {"SingleRetriesAFailedPieceOnce", {{u"HVDriverConfig", kMultiRead | kUnit2048 | kRetryPiece}}, false, {3000},
     1, {2048, 952}, {}},
};

class Transfers : public WritePathTest, public ::testing::WithParamInterface<TransferCase> {
protected:
    // An open data port whose descriptors allow the BTST query and whose module answers it at START: the
    // writer frames every piece.
    void OpenFramingPort(const std::vector<std::pair<std::u16string, uint32_t>>& driverDwords)
    {
        PortOptions options;
        options.driverDwords = driverDwords;
        options.start = false;
        options.layout = kelo::sim::ModemLayout();
        options.layout->detail0 = 0x01;
        options.layout->detail1 = 0x01;
        pdo_ = Plug(u"COM5", options);
        SerialOf(pdo_)->SetBtstAnswer({'B', 'T', 'S', 'T'});
        ASSERT_EQ(STATUS_SUCCESS, Start(pdo_));
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
        file_ = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file_);
        ASSERT_TRUE(Eventually([&] { return ReaderRuns(); }));
    }
};

TEST_P(Transfers, GoOutWholeInOrderAsTheWriterCutsThem)
{
    const TransferCase& c = GetParam();
    if (c.framing) {
        OpenFramingPort(c.dwords);
    } else {
        OpenPort(c.dwords);
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    if (c.failures != 0) {
        FaultOut(kelo::sim::Fault::Kind::Fail, c.failures);
    }
    // All queued at once: the multi-writer has them in flight together. With several writes the first transfer
    // waits on the clock until all are in flight, so that the run the writer sees does not depend on how soon
    // the device took the first one.
    const bool together = c.writes.size() > 1;
    if (together) {
        FaultOut(kelo::sim::Fault::Kind::Delay, 1, 10);
    }
    std::vector<uint8_t> sent;
    std::vector<k::RequestPtr> writes;
    for (uint32_t length : c.writes) {
        std::vector<uint8_t> data = Pattern(sent.size(), length);
        if (c.framing) {
            for (uint32_t i = 0; i < length; i++) {
                data[i] = static_cast<uint8_t>(i);
            }
        }
        sent.insert(sent.end(), data.begin(), data.end());
        writes.push_back(file_->WriteAsync(data));
    }
    if (together) {
        ASSERT_TRUE(Eventually([&] { return InFlightWrites() == c.writes.size(); })) << "not every write in flight";
        clock::AdvanceMs(10);
    }
    for (size_t i = 0; i < writes.size(); i++) {
        ASSERT_TRUE(writes[i]->Wait());
        EXPECT_EQ(STATUS_SUCCESS, writes[i]->Status());
        EXPECT_EQ(c.writes[i], writes[i]->Information());
    }
    ASSERT_TRUE(Eventually([&] { return Device()->BulkOutTransfers().size() >= c.transfers.size(); }));
    EXPECT_EQ(c.transfers, Device()->BulkOutTransfers());
    EXPECT_EQ(c.wire.empty() ? sent : c.wire, Device()->TakeBulkOut());
    std::vector<uint8_t> stats;
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_GET_STATS, {}, 24, &stats)) << "GET_STATS";
    EXPECT_EQ(c.framing ? c.writes[0] : sent.size(), AsU32(stats, 4)) << "bytes transmitted, as the port counts them";
}

INSTANTIATE_TEST_SUITE_P(Writers, Transfers, ::testing::ValuesIn(kTransferCases),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(WritePathTest, TheMultiWriterKeepsEightTransfersInFlight)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 9, 100);
    std::vector<k::RequestPtr> writes;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 9; i++) {
        std::vector<uint8_t> data = Pattern(sent.size(), 10 + i);
        sent.insert(sent.end(), data.begin(), data.end());
        writes.push_back(file_->WriteAsync(data));
    }
    ASSERT_TRUE(Eventually([&] { return InFlightWrites() == 8 && QueuedWrites() == 1; }));
    clock::AdvanceMs(100);
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 0; }));   // the ninth went once a slot was handled
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(FinishOnClock(writes[i], 100));
        EXPECT_EQ(STATUS_SUCCESS, writes[i]->Status());
        EXPECT_EQ(10u + i, writes[i]->Information());
    }
    EXPECT_EQ(sent, Device()->TakeBulkOut());
    // A slot's event is set only while the slot waits on the finished list: handled, it wakes the writer no more.
    PHVUSB_BULKOUT_WRITER writer = &port_->Writer;
    ASSERT_TRUE(Eventually([&] {
        for (ULONG i = 0; i < writer->SlotCount; i++) {
            if (writer->Slots[i].State != HVUSB_SLOT_FREE) {
                return false;
            }
        }
        return true;
    }));
    for (ULONG i = 0; i < writer->SlotCount; i++) {
        EXPECT_EQ(0, KeReadStateEvent(&writer->Slots[i].Event)) << "slot " << i;
    }
}

// Time-outs and cancels: what the request reports and how many of its bytes the device got.
struct EndCase {
    const char* label;
    Dwords dwords;
    bool cancel;            // the client cancels instead of the time-out firing
    bool queued;            // the request waits behind one whose transfer hangs
    NTSTATUS status;
    ULONG information;
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.label; }

const EndCase kEndCases[] = {
    {"SingleTimeOutOnTheBusKeepsTheBytesTaken", {{u"HVDriverConfig", kMultiRead}}, false, false, STATUS_TIMEOUT, 256},
    {"SingleCancelOnTheBusKeepsTheBytesTaken", {{u"HVDriverConfig", kMultiRead}}, true, false, STATUS_CANCELLED,
     256},
    {"SingleTimeOutWhileQueued", {{u"HVDriverConfig", kMultiRead}}, false, true, STATUS_TIMEOUT, 0},
    {"SingleCancelWhileQueued", {{u"HVDriverConfig", kMultiRead}}, true, true, STATUS_CANCELLED, 0},
    {"MultiTimeOutOnTheBus", {}, false, false, STATUS_TIMEOUT, 0},
    {"MultiCancelOnTheBus", {}, true, false, STATUS_CANCELLED, 0},
};

class Ends : public WritePathTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, GiveTheirStatusAndTheBytesTheDeviceTook)
{
    const EndCase& c = GetParam();
    OpenPort(c.dwords);
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    const bool single = !c.dwords.empty();
    k::RequestPtr first;
    if (c.queued) {
        // A first write whose transfer hangs keeps the writer busy; the second waits in the queue. Each
        // transfer of the multi-writer holds a slot, so only the single writer can keep a request queued.
        FaultOut(kelo::sim::Fault::Kind::Hang, 1);
        first = file_->WriteAsync(Pattern(0, 10));
        ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&port_->Writer.InFlight) != 0; }));
    } else if (single) {
        FaultOut(kelo::sim::Fault::Kind::Delay, 1, 10);   // the first piece goes after 10 ms
        FaultOut(kelo::sim::Fault::Kind::Hang, 1);        // the second never
    } else {
        FaultOut(kelo::sim::Fault::Kind::Hang, 1);
    }
    SetWriteTimeouts(0, c.cancel ? 0 : 100);
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 600));
    ASSERT_TRUE(Eventually([&] {
        return c.queued ? QueuedWrites() == 1 : InFlightWrites() + ReadUCharAcquire(&port_->Writer.InFlight) > 0;
    }));
    int64_t movedMs = 0;
    if (!c.queued && single) {
        // The first piece arrives once its delay has passed on the clock (however late it reached the bus).
        ASSERT_TRUE(Eventually([&] {
            if (Device()->BulkOutTransfers().empty() && movedMs < 90) {
                clock::AdvanceMs(1);
                movedMs++;
            }
            return Device()->BulkOutTransfers().size() == 1;
        }));
    }
    if (c.cancel) {
        write->Cancel();
    } else {
        clock::AdvanceMs(100 - movedMs);
    }
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(c.status, write->Status()) << testing::PrintToString(Device()->BulkOutTransfers());
    EXPECT_EQ(c.information, write->Information());
    if (first != nullptr) {
        EXPECT_FALSE(first->Done());
        first->Cancel();                                 // on the bus: cancelled, with what the device took
        ASSERT_TRUE(first->Wait());
        EXPECT_EQ(STATUS_CANCELLED, first->Status());
        EXPECT_EQ(0u, first->Information());
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, Ends, ::testing::ValuesIn(kEndCases),
                         [](const auto& p) { return std::string(p.param.label); });

struct PeriodCase {
    ULONG multiplier, length, constant, period;
};

TEST(WriteTimeout, PeriodIsMultiplierTimesLengthPlusConstantSaturated)
{
    const PeriodCase cases[] = {
        {0, 1000, 0, 0},
        {10, 1000, 100, 10100},
        {0, 5, 250, 250},
        {0xFFFFFFFFu, 2, 0, 0xFFFFFFFFu},          // wraps to 0xFFFFFFFE in 32 bits; saturates instead
        {0x80000000u, 2, 5, 0xFFFFFFFFu},          // wraps to 5 in 32 bits
    };
    for (const PeriodCase& c : cases) {
        EXPECT_EQ(c.period, HVSER_TotalWriteTimeout(c.multiplier, c.length, c.constant))
            << c.multiplier << " x " << c.length << " + " << c.constant;
    }
}

TEST(WriteFraming, SizesAndDataBytesOfFramedRequests)
{
    EXPECT_EQ(7u, HVSER_FramedLength(3));
    EXPECT_EQ(8u, HVSER_FramedLength(4));
    EXPECT_EQ(0u, HVSER_FramedLength(0x80000000u));      // 2L + 2 does not fit in 32 bits: refused
    EXPECT_EQ(0u, HVSER_FramedLength(0x7FFFFFFFu));
    EXPECT_EQ(0u, HVSER_FramedDataBytes(2));
    EXPECT_EQ(1u, HVSER_FramedDataBytes(3));
    EXPECT_EQ(2u, HVSER_FramedDataBytes(4));
    EXPECT_EQ(3u, HVSER_FramedDataBytes(7));
}

TEST_F(WritePathTest, HoldAndReleaseResendWithNoGapAndNoDuplicate)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 3, 1000);
    std::vector<k::RequestPtr> writes;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> data = Pattern(sent.size(), 300 + i);
        sent.insert(sent.end(), data.begin(), data.end());
        writes.push_back(file_->WriteAsync(data));
    }
    ASSERT_TRUE(Eventually([&] { return InFlightWrites() == 3; }));
    Device()->NotifyConnectionSpeed(1000000, 0);          // uplink stops: hold
    ASSERT_TRUE(Eventually([&] { return InFlightWrites() == 0 && QueuedWrites() == 3; }));
    EXPECT_TRUE(Device()->TakeBulkOut().empty());
    for (auto& w : writes) {
        EXPECT_FALSE(w->Done());
    }
    Device()->NotifyConnectionSpeed(1000000, 1000000);    // release
    for (auto& w : writes) {
        ASSERT_TRUE(FinishOnClock(w, 100));
        EXPECT_EQ(STATUS_SUCCESS, w->Status());
    }
    EXPECT_EQ(sent, Device()->TakeBulkOut());
}

TEST_F(WritePathTest, ASuspendCancelsTheTransfersInFlightThenAcknowledges)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 3, 1000);
    std::vector<k::RequestPtr> writes;
    for (int i = 0; i < 3; i++) {
        writes.push_back(file_->WriteAsync(Pattern(0, 100)));
    }
    ASSERT_TRUE(Eventually([&] { return InFlightWrites() == 3; }));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SuspendWriteThread(port_));
    EXPECT_EQ(0u, InFlightWrites());
    for (auto& w : writes) {
        ASSERT_TRUE(w->Wait());
        EXPECT_EQ(STATUS_CANCELLED, w->Status());
        EXPECT_EQ(0u, w->Information());
    }
    k::RequestPtr later = file_->WriteAsync(Pattern(0, 20));
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 1; }));   // paused: nothing is taken
    HVUSB_ResumeWriter(&port_->Writer);
    ASSERT_TRUE(FinishOnClock(later, 100));   // a delay the cancelled transfers left unused may hold it
    EXPECT_EQ(STATUS_SUCCESS, later->Status());
    EXPECT_EQ(Pattern(0, 20), Device()->TakeBulkOut());
}

TEST_F(WritePathTest, AFlushAndAZeroLengthWriteCompleteWithNoBytes)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ULONG_PTR written = 99;
    EXPECT_EQ(STATUS_SUCCESS, file_->Write({}, &written));
    EXPECT_EQ(0u, written);
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 100);
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 50));
    k::RequestPtr flush = file_->FlushAsync();
    ASSERT_TRUE(k::Settle());
    EXPECT_FALSE(flush->Done());                          // the write before it is still on the bus
    clock::AdvanceMs(100);
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(50u, write->Information());
    ASSERT_TRUE(flush->Wait());
    EXPECT_EQ(STATUS_SUCCESS, flush->Status());
    EXPECT_EQ(0u, flush->Information());
}

TEST_F(WritePathTest, TxEmptyIsRaisedWhenTheQueueDrains)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_TXEMPTY), 0));
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ASSERT_EQ(STATUS_SUCCESS, file_->Write(Pattern(0, 20)));
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(HVUSB_EV_TXEMPTY), wait->Output());
}

// Requests aborted at close while the writer took none: they end with STATUS_DELETE_PENDING, and the device
// is not declared gone by it.
TEST_F(WritePathTest, AnAbortAtCloseDoesNotDeclareThePresentDeviceGone)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ASSERT_EQ(STATUS_SUCCESS, HVUSB_SuspendWriteThread(port_));
    k::RequestPtr write = file_->WriteAsync(Pattern(0, 30));
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 1; }));
    HVUSB_AbortQueuedRequests(port_);
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(STATUS_DELETE_PENDING, write->Status());
    EXPECT_EQ(0, ReadUCharAcquire(&port_->DeviceGone));
    HVUSB_ResumeWriter(&port_->Writer);
    ULONG_PTR written = 0;
    EXPECT_EQ(STATUS_SUCCESS, file_->Write(Pattern(0, 30), &written));
    EXPECT_EQ(30u, written);
}

// Consecutive device errors above the limit (6 here: single-buffer reader and writer) declare the device
// gone; a success in between starts the count again.
struct ErrorRunCase {
    const char* label;
    std::vector<bool> outcomes;   // true: the write's transfer fails with a device error
    bool gone;
};

std::ostream& operator<<(std::ostream& os, const ErrorRunCase& c) { return os << c.label; }

const ErrorRunCase kErrorRunCases[] = {
    {"SevenFailures", {true, true, true, true, true, true, true}, true},
    {"SixFailures", {true, true, true, true, true, true}, false},
    {"ASuccessInBetween", {true, true, true, true, false, true, true, true}, false},
};

class ErrorRuns : public WritePathTest, public ::testing::WithParamInterface<ErrorRunCase> {};

TEST_P(ErrorRuns, AboveTheLimitDeclareTheDeviceGone)
{
    const ErrorRunCase& c = GetParam();
    OpenPort({{u"HVDriverConfig", 0}, {u"HVDriverRetriesOnError", 6}});
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ASSERT_EQ(6u, port_->RetriesOnError);
    for (bool fail : c.outcomes) {
        if (fail) {
            FaultOut(kelo::sim::Fault::Kind::Fail, 1);
        }
        k::RequestPtr write = file_->WriteAsync(Pattern(0, 10));
        ASSERT_TRUE(FinishOnClock(write));
        EXPECT_EQ(fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, write->Status());
    }
    EXPECT_EQ(c.gone, ReadUCharAcquire(&port_->DeviceGone) != 0);
    ULONG_PTR written = 0;
    EXPECT_EQ(c.gone ? STATUS_DELETE_PENDING : STATUS_SUCCESS, file_->Write(Pattern(0, 10), &written));
}

INSTANTIATE_TEST_SUITE_P(Writers, ErrorRuns, ::testing::ValuesIn(kErrorRunCases),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(WritePathTest, APurgeOfTheOutputCancelsTheWritesNotYetTaken)
{
    OpenPort({{u"HVDriverConfig", kMultiRead}});
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 10);
    k::RequestPtr taken = file_->WriteAsync(Pattern(0, 40));
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&port_->Writer.InFlight) != 0; }));
    k::RequestPtr queued = file_->WriteAsync(Pattern(40, 30));
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 1; }));
    EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_PURGE, U32(0x1), 0));
    ASSERT_TRUE(queued->Wait());
    EXPECT_EQ(STATUS_CANCELLED, queued->Status());
    EXPECT_EQ(0u, queued->Information());
    clock::AdvanceMs(10);
    ASSERT_TRUE(taken->Wait());
    EXPECT_EQ(STATUS_SUCCESS, taken->Status());
    EXPECT_EQ(Pattern(0, 40), Device()->TakeBulkOut());
}

TEST_F(WritePathTest, TheImmediateCharacterOvertakesQueuedDataButNotTheRequestBeingWritten)
{
    OpenPort({{u"HVDriverConfig", kMultiRead}});
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    FaultOut(kelo::sim::Fault::Kind::Delay, 1, 10);
    k::RequestPtr a = file_->WriteAsync(std::vector<uint8_t>(300, 'a'));   // two pieces: 256 + 44
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&port_->Writer.InFlight) != 0; }));
    k::RequestPtr b = file_->WriteAsync(std::vector<uint8_t>(5, 'b'));
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 1; }));
    k::RequestPtr immediate = file_->IoctlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, {'!', 'x'}, 0);
    ASSERT_TRUE(Eventually([&] { return QueuedWrites() == 2; }));
    clock::AdvanceMs(10);
    ASSERT_TRUE(b->Wait());
    ASSERT_TRUE(immediate->Wait());
    EXPECT_EQ(STATUS_SUCCESS, immediate->Status());
    std::vector<uint8_t> expected(300, 'a');
    expected.push_back('!');                               // one byte, whatever the input's length
    expected.insert(expected.end(), 5, 'b');
    EXPECT_EQ(expected, Device()->TakeBulkOut());
}

} // namespace
} // namespace kelo::serial_test
