// The encapsulated control channel of the real transport on the wire: send-control requests as
// SEND_ENCAPSULATED_COMMAND, read-control requests answered by GET_ENCAPSULATED_RESPONSE after
// RESPONSE_AVAILABLE, and the codes this transport does not serve.
#include "usb_device_fixture.h"

namespace kelo::test {
namespace {

using UsbControl = UsbDeviceTest;

std::vector<sim::ControlRecord> Encapsulated(uint8_t request)
{
    std::vector<sim::ControlRecord> out;
    for (const sim::ControlRecord& r : gWorld->function->ControlLog()) {
        if (r.request == request && (r.requestType & 0x7F) == 0x21) {
            out.push_back(r);
        }
    }
    return out;
}

TEST_F(UsbControl, AFrameReachesTheModuleByteForByteAsSendEncapsulatedCommand)
{
    gWorld->function->ClearControlLog();
    Frame frame = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x22, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x02};
    auto send = Send(frame);
    AwaitCompletions({send.get()});
    ASSERT_EQ(send->Completions(), 1);
    EXPECT_EQ(send->Status(), STATUS_SUCCESS);
    ASSERT_EQ(gWorld->endpoint.Frames().size(), 1u);
    EXPECT_EQ(gWorld->endpoint.Frames()[0], frame);
    auto records = Encapsulated(0x00);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].requestType, 0x21);
    EXPECT_EQ(records[0].value, 0);
    EXPECT_EQ(records[0].index, gWorld->function->EncapsulatedInterface());
    EXPECT_EQ(records[0].length, frame.size());
    EXPECT_EQ(records[0].data, frame);
}

TEST_F(UsbControl, FramesOfNoBytesOrBeyondSixteenBitsAreRefusedAndNeverSent)
{
    struct Case {
        size_t length;
        NTSTATUS status;
        size_t sent;
    };
    const Case cases[] = {{0, STATUS_INVALID_PARAMETER, 0}, {0x10000, STATUS_INVALID_PARAMETER, 0},
                          {0xFFFF, STATUS_SUCCESS, 1}};
    for (const Case& c : cases) {
        const size_t before = gWorld->endpoint.Frames().size();
        auto send = Send(Frame(c.length, 0x5A));
        AwaitCompletions({send.get()});
        EXPECT_EQ(send->Status(), c.status) << c.length;
        EXPECT_EQ(gWorld->endpoint.Frames().size() - before, c.sent) << c.length;
    }
}

TEST_F(UsbControl, ASendTheModuleStallsFailsInsteadOfSucceeding)
{
    sim::Fault stall;
    stall.kind = sim::Fault::Kind::Stall;
    stall.target = sim::Target::Control;
    stall.request = 0x00;
    gWorld->function->AddFault(stall);
    auto send = Send({1, 2, 3});
    AwaitCompletions({send.get()});
    ASSERT_EQ(send->Completions(), 1);
    EXPECT_FALSE(NT_SUCCESS(send->Status()));
}

TEST_F(UsbControl, AResponseIsReadWithGetEncapsulatedResponseOfFourKilobytes)
{
    auto read = Read();
    gWorld->function->ClearControlLog();
    gWorld->endpoint.Respond({7, 7, 7});
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    EXPECT_EQ(read->Output(), (Frame{7, 7, 7}));
    auto records = Encapsulated(0x01);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].requestType, 0xA1);
    EXPECT_EQ(records[0].index, gWorld->function->EncapsulatedInterface());
    EXPECT_EQ(records[0].length, HVUSB_MAX_CONTROL_RESPONSE);
}

TEST_F(UsbControl, AnEmptyResponseTakesNoRead)
{
    auto read = Read();
    gWorld->endpoint.Respond({});
    ASSERT_TRUE(ResponsesHandled(device_));
    EXPECT_EQ(read->Completions(), 0);
    gWorld->endpoint.Respond({4});
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    EXPECT_EQ(read->Output(), (Frame{4}));
}

TEST_F(UsbControl, TwoResponsesForOneReadCompleteItWithTheFirstAndKeepTheSecondForTheNext)
{
    auto read = Read();
    gWorld->endpoint.Respond({1});
    gWorld->endpoint.Respond({2});
    ASSERT_TRUE(ResponsesHandled(device_));
    EXPECT_EQ(read->Output(), (Frame{1}));
    auto later = Read();
    ASSERT_TRUE(Eventually([&] { return later->Completions() == 1; })) << "the kept response reached no read";
    EXPECT_EQ(later->Status(), STATUS_SUCCESS);
    EXPECT_EQ(later->Output(), (Frame{2}));
}

// The smallest error limit the settings allow: the seventh failed response read in a row is one too many.
class UsbControlErrorLimit : public UsbDeviceTest {
protected:
    void StoreSettings(const std::u16string& driverKey) override
    {
        kernel::RegSetDword(driverKey, u"HVDriverRetriesOnError", 6);
    }
};

// Failed response reads are retried up to the limit; past it the transport resets the interrupt pipe. The
// device is still there when the reset succeeds (the answer the failures left at the module is read until
// the module answers empty, so the next request gets its own answer), gone when it fails (the next send is
// refused).
TEST_F(UsbControlErrorLimit, FailedResponseReadsPastTheLimitResetTheInterruptPipeOrEndTheDevice)
{
    struct Case {
        const char* name;
        int failedReads;        // -1: every read fails until the faults are cleared
        bool resetFails;
        bool readOnItsOwn;      // the answer is read without another notification
        NTSTATUS sendAfter;
    };
    const Case cases[] = {
        {"at the limit the reads go on", 6, false, true, STATUS_SUCCESS},
        {"past the limit a reset", -1, false, true, STATUS_SUCCESS},
        {"past the limit a failed reset", -1, true, false, STATUS_DELETE_PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = Read();
        sim::Fault failRead;
        failRead.target = sim::Target::Control;
        failRead.request = 0x01;   // GET_ENCAPSULATED_RESPONSE
        failRead.count = c.failedReads;
        gWorld->function->AddFault(failRead);
        if (c.resetFails) {
            sim::Fault failReset;
            failReset.target = sim::Target::PipeRequest;
            failReset.count = -1;
            gWorld->function->AddFault(failReset);
        }
        const size_t taken = gWorld->endpoint.Taken();
        gWorld->endpoint.Respond({3});
        for (int step = 0; step < 100; ++step) {
            kernel::AdvanceMsAndSettle(10);
        }
        gWorld->function->ClearFaults();
        kernel::AdvanceMsAndSettle(100);
        EXPECT_EQ(gWorld->endpoint.Taken() - taken, c.readOnItsOwn ? 1u : 0u) << "answers read without a notification";
        auto send = Send({1, 2, 3});
        AwaitCompletions({send.get()});
        EXPECT_EQ(send->Status(), c.sendAfter);
        if (c.sendAfter != STATUS_SUCCESS) {
            IoCancelIrp(read->Irp());
            AwaitCompletions({read.get()});
            break;   // the device is gone for good
        }
        if (!c.readOnItsOwn) {
            gWorld->endpoint.Respond({4});
        }
        ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; })) << "the answer was never read";
        EXPECT_EQ(read->Output(), (Frame{3}));
    }
}

// The moment of a cancel between IoCancelIrp's exchange of the cancel routine and the routine's run: the
// oldest read is still queued but no longer the transport's to take.
TEST_F(UsbControl, AResponsePassesOverAReadBeingCancelledToTheNextOne)
{
    auto first = Read();
    auto second = Read();
    PDRIVER_CANCEL routine = IoSetCancelRoutine(first->Irp(), nullptr);
    ASSERT_NE(routine, nullptr);
    gWorld->endpoint.Respond({5, 6});
    ASSERT_TRUE(Eventually([&] { return second->Completions() == 1; }));
    EXPECT_EQ(second->Output(), (Frame{5, 6}));
    EXPECT_EQ(first->Completions(), 0);
    IoSetCancelRoutine(first->Irp(), routine);
    IoCancelIrp(first->Irp());
    AwaitCompletions({first.get()});
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
}

// The codes of the other drivers' control devices are not served by this transport.
TEST_F(UsbControl, CodesThisTransportDoesNotServeAreInvalidParameterOnEntry)
{
    const ULONG codes[] = {0x223414 /* driver identity */, 0x223418 /* service key */, 0x222004 /* wait notify */,
                           0x222058 /* notify */, 0x223430 /* client allocation */};
    for (ULONG code : codes) {
        Call call(device_, IRP_MJ_DEVICE_CONTROL, code, Frame(64, 0), 64);
        EXPECT_EQ(call.Completions(), 1) << std::hex << code;
        EXPECT_EQ(call.Status(), STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(call.Information(), 0u) << std::hex << code;
    }
}

// The 16-bit mux length, flags, service, client, the service message's flags, transaction and message id
// reach the trace; the TLVs (a PIN, a client's data) never do.
TEST_F(UsbControl, OnlyTheHeadersOfAFrameReachTheTrace)
{
    kernel::ClearTrace();
    Frame frame = {0x01, 0x16, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 0x00, 0x26, 0x00, 0x0A, 0x00,
                   0x01, 0x07, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    auto send = Send(frame);
    AwaitCompletions({send.get()});
    EXPECT_TRUE(kernel::TraceContains("SendEncap (22 bytes): 01 16 00 00 02 01 00 05 00 26 00 0A 00"));
    EXPECT_FALSE(kernel::TraceContains("31 32 33"));
}

// Without a trace session a frame's round trip formats no trace text at all: the headers' hex text cost more
// than the rest of the round trip.
TEST_F(UsbControl, WithoutATraceSessionARoundTripFormatsNoTrace)
{
    kernel::SetTracesKept(false);
    auto read = Read();
    auto send = Send({0x01, 0x0C, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 0x00, 0x26, 0x00, 0x00, 0x00});
    gWorld->endpoint.Respond({0x01, 0x0C, 0x00, 0x80, 0x02, 0x01, 0x02, 0x05, 0x00, 0x26, 0x00, 0x00, 0x00});
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1 && send->Completions() == 1; }))
        << "the round trip did not end";
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(kernel::TracesFormattedInVain(), 0u);
    kernel::SetTracesKept(true);
}

} // namespace
} // namespace kelo::test
