// The module's USB engine without the bus: descriptors, configuration, class and vendor requests, data
// queues, notifications and the scripted faults, on the virtual clock.
#include "sim_fixture.h"

#include "kelo/kernel_host.h"

namespace kelo::sim::test {
namespace {

// Exercises the simulated USB functions by handing them URBs directly and reading back the status,
// byte count and data. A request is built in a TestTransfer, submitted and then waited for in real
// time, while delays run on the virtual clock and pass when a test advances it. Data transfers
// need the pipe handles that Configure collects, so SerialTest configures its modem before each
// test; the tests on FunctionTest create their own function. Scripted faults are added before the
// request they aim at. To show that a transfer is still pending, several tests first complete a
// later probe request.
class SerialTest : public FunctionTest {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an empty
    // pipes_.
    void SetUp() override { ASSERT_EQ(Configure(modem_, &pipes_), USBD_STATUS_SUCCESS); }

    // Sends one control request to the modem's interface and returns its USBD status. `out` is
    // copied to the start of the transfer buffer and `length` is the size requested. `in` and
    // `transferred`, when given, receive what the device reports as moved, which may be less than
    // `length`.
    USBD_STATUS Control(UCHAR type, UCHAR request, USHORT value, std::vector<uint8_t> out, ULONG length,
                        std::vector<uint8_t>* in = nullptr, ULONG* transferred = nullptr)
    {
        TestTransfer t;
        // BuildControl picks the URB function from the request type. For 0xC0, bits 5 and 6 give
        // 2, so it is a vendor request, the low bits give recipient 0, the device, and bit 7 makes
        // it an IN transfer. 0x21 and 0xA1 are class requests to an interface, OUT and IN.
        BuildControl(t, type, request, value, modem_.Layout().interfaceNumber, out, length);
        modem_.Submit(&t);
        EXPECT_TRUE(t.Wait());
        // The same field held the requested length before Submit; the function replaces it with
        // the count actually moved, so it is read after the wait.
        const ULONG n = t.Urb()->UrbControlVendorClassRequest.TransferBufferLength;
        if (in != nullptr) {
            in->assign(t.data.begin(), t.data.begin() + n);
        }
        if (transferred != nullptr) {
            *transferred = n;
        }
        return t.Status();
    }

    // Built from scheduler_ and device_, which belong to the base class and so exist before this
    // member and outlive it.
    SerialFunction modem_{scheduler_, device_, ModemLayout()};
    Pipes pipes_;
    // Bit 7 marks the IN direction: 0x83 and 0x03 are the two directions of endpoint number 3,
    // with a pipe handle each.
    const UCHAR bulkIn_ = 0x83, bulkOut_ = 0x03, interrupt_ = 0x84;
};

TEST_F(FunctionTest, DescriptorRequestsReturnAtMostTheBufferAndWhatExists)
{
    SerialFunction f(scheduler_, device_, ModemLayout());
    // The rows ask for exactly what exists, for less (8 of 18 bytes), for the 9-byte configuration
    // header alone, and for far more than there is. The string request is refused with a stall and
    // must report 0 bytes.
    struct Case {
        UCHAR type;
        ULONG length;
        ULONG expected;
        USBD_STATUS status;
    } cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, 18, USBD_STATUS_SUCCESS},
        {USB_DEVICE_DESCRIPTOR_TYPE, 8, 8, USBD_STATUS_SUCCESS},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 9, USBD_STATUS_SUCCESS},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 4096, ULONG(f.Configuration().size()), USBD_STATUS_SUCCESS},
        {USB_STRING_DESCRIPTOR_TYPE, 255, 0, USBD_STATUS_STALL_PID},
    };
    for (const Case& c : cases) {
        TestTransfer t;
        BuildDescriptor(t, c.type, c.length);
        f.Submit(&t);
        ASSERT_TRUE(t.Wait());
        EXPECT_EQ(t.Status(), c.status) << int(c.type) << "/" << c.length;
        // The field went in as c.length, so for the 4096-byte request this also proves that the
        // function wrote back the real size.
        EXPECT_EQ(t.Urb()->UrbControlDescriptorRequest.TransferBufferLength, c.expected);
    }
}

TEST_F(FunctionTest, ShortFaultCutsTheNextDescriptor)
{
    SerialFunction f(scheduler_, device_, ModemLayout());
    // The positional fields used here are kind, target, request (-1 names none), count, delay in
    // milliseconds, USBD status, IRP status and length. With a count of 1 and a length of 12, the
    // first answer is cut to 12 of its 18 bytes and the second comes whole.
    f.AddFault({Fault::Kind::Short, Target::Descriptor, -1, 1, 0, 0, kelo::usb::kMapStatus, 12});
    for (ULONG expected : {12u, 18u}) {
        TestTransfer t;
        BuildDescriptor(t, USB_DEVICE_DESCRIPTOR_TYPE, 18);
        f.Submit(&t);
        ASSERT_TRUE(t.Wait());
        EXPECT_EQ(t.Urb()->UrbControlDescriptorRequest.TransferBufferLength, expected);
    }
}

// A total-length fault aimed at the configuration's second read changes only the wTotalLength of that answer.
TEST_F(FunctionTest, TotalLengthFaultRewritesTheConfigurationAnswerItAimsAt)
{
    SerialFunction f(scheduler_, device_, ModemLayout());
    const Bytes own = f.Configuration();
    Fault fault;
    fault.kind = Fault::Kind::TotalLength;
    fault.target = Target::Descriptor;
    // Limits the fault to configuration reads, so the device descriptor read that comes first
    // neither triggers it nor counts towards `after`.
    fault.request = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    // One matching read passes unchanged and the next is altered. The 9-byte read is the one let
    // through, the first full read gets 0x1234, and the last read shows that the fault is used up.
    fault.after = 1;
    fault.length = 0x1234;
    f.AddFault(fault);
    const struct {
        UCHAR type;
        ULONG length;
        uint16_t total;  // of a configuration answer
    } reads[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, 0},  // another type: not counted, not changed
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, uint16_t(own[2] | own[3] << 8)},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, ULONG(own.size()), 0x1234},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, ULONG(own.size()), uint16_t(own[2] | own[3] << 8)},
    };
    for (const auto& r : reads) {
        TestTransfer t;
        BuildDescriptor(t, r.type, r.length);
        f.Submit(&t);
        ASSERT_TRUE(t.Wait());
        // Fatal because r.length bounds the ranges compared below. It also shows that the altered
        // total leaves the number of bytes returned as it was.
        ASSERT_EQ(t.Urb()->UrbControlDescriptorRequest.TransferBufferLength, r.length);
        if (r.type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            // Starting from the function's own bytes means that a change anywhere except offsets 2
            // and 3 fails the comparison.
            Bytes expected(own.begin(), own.begin() + r.length);
            // wTotalLength is little-endian: 0x1234 is expected as 0x34 at offset 2 and 0x12 at
            // offset 3.
            expected[2] = uint8_t(r.total);
            expected[3] = uint8_t(r.total >> 8);
            EXPECT_EQ(Bytes(t.data.begin(), t.data.begin() + r.length), expected) << r.length;
        } else {
            EXPECT_EQ(Bytes(t.data.begin(), t.data.begin() + r.length), f.DeviceDescriptor());
        }
    }
}

TEST_F(FunctionTest, SelectConfigurationFillsPipesFromTheDescriptors)
{
    SerialFunction f(scheduler_, device_, ModemLayout());
    Pipes pipes;
    ASSERT_EQ(Configure(f, &pipes), USBD_STATUS_SUCCESS);
    // Checked before the lookups because byEndpoint is a std::map, whose operator[] would add a
    // zeroed entry for a missing endpoint.
    ASSERT_EQ(pipes.byEndpoint.size(), 3u);
    EXPECT_EQ(pipes.byEndpoint[0x84].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes.byEndpoint[0x84].MaximumPacketSize, 16);
    EXPECT_EQ(pipes.byEndpoint[0x83].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes.byEndpoint[0x03].MaximumPacketSize, 512);
    EXPECT_EQ(pipes.byEndpoint[0x03].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    EXPECT_NE(pipes[0x83], pipes[0x03]);
    EXPECT_TRUE(f.Configured());

    // Back to the unconfigured state: the old handles are refused.
    TestTransfer un;
    // A null configuration descriptor asks for the unconfigured state.
    UsbBuildSelectConfigurationRequest(un.Urb(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    f.Submit(&un);
    ASSERT_TRUE(un.Wait());
    EXPECT_EQ(un.Status(), USBD_STATUS_SUCCESS);
    EXPECT_FALSE(f.Configured());
    TestTransfer read;
    // The handle is left over from the dropped configuration. The read has to complete with an
    // error and must not be parked to wait for data.
    BuildTransfer(read, pipes[0x83], 64, true);
    f.Submit(&read);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(FunctionTest, SelectConfigurationRefusesBadRequests)
{
    SerialFunction f(scheduler_, device_, ModemLayout());
    std::vector<uint8_t> config = f.Configuration();
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // The five -1 arguments are wildcards, so this finds the first interface. The pointer leads
    // into `config`, which must stay alive and unmoved while the list is in use.
    PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1);
    // The entry with a null descriptor ends the list. USBD_CreateConfigurationRequestEx sets the
    // other entry's Interface to the matching record inside the URB it allocates, which is how the
    // spoilers reach that record.
    USBD_INTERFACE_LIST_ENTRY list[] = {{i, nullptr}, {nullptr, nullptr}};
    struct Case {
        const char* name;
        void (*spoil)(URB*, USBD_INTERFACE_LIST_ENTRY*);
        USBD_STATUS status;
    } cases[] = {
        {"interface not there", [](URB*, USBD_INTERFACE_LIST_ENTRY* l) { l[0].Interface->InterfaceNumber = 9; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"alternate not there", [](URB*, USBD_INTERFACE_LIST_ENTRY* l) { l[0].Interface->AlternateSetting = 1; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"record too small for its pipes",
         [](URB*, USBD_INTERFACE_LIST_ENTRY* l) { l[0].Interface->Length = GET_USBD_INTERFACE_SIZE(1); },
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"record past the URB", [](URB*, USBD_INTERFACE_LIST_ENTRY* l) { l[0].Interface->Length += 8; },
         USBD_STATUS_INVALID_PARAMETER},
        {"URB without interfaces",
         [](URB* u, USBD_INTERFACE_LIST_ENTRY*) { u->UrbHeader.Length = offsetof(_URB_SELECT_CONFIGURATION, Interface); },
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& cs : cases) {
        // Every case needs a new URB, since the previous one was spoiled and freed. The call also
        // renews list[0].Interface, which pointed into the freed memory.
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        ASSERT_NE(urb, nullptr);
        // Has to come before the copy and the free, because it edits the allocated URB through
        // list[0].Interface.
        cs.spoil(urb, list);
        // The spare 64 bytes keep the "record past the URB" case inside the storage: its record
        // claims 8 bytes more than the URB header's length covers.
        TestTransfer t(urb->UrbHeader.Length + 64);
        std::memcpy(t.Urb(), urb, std::min<size_t>(urb->UrbHeader.Length, t.storage_.size()));
        ExFreePool(urb);
        f.Submit(&t);
        ASSERT_TRUE(t.Wait());
        EXPECT_EQ(t.Status(), cs.status) << cs.name;
        // The same function serves all the cases, so a refused request must not leave it
        // configured for the next one.
        EXPECT_FALSE(f.Configured()) << cs.name;
    }
}

TEST_F(SerialTest, LineCodingControlLineStateAndBreak)
{
    // The rate is a little-endian 32-bit number: 0x80 + 0x25 * 256 = 128 + 9472 = 9600. The last
    // three bytes are stop bits, parity and data bits.
    const std::vector<uint8_t> coding{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};  // 9600 8N1
    EXPECT_EQ(Control(0x21, cdc::kSetLineCoding, 0, coding, 7), USBD_STATUS_SUCCESS);
    std::vector<uint8_t> in;
    EXPECT_EQ(Control(0xA1, cdc::kGetLineCoding, 0, {}, 7, &in), USBD_STATUS_SUCCESS);
    EXPECT_EQ(in, coding);
    // The state travels in the request's value, with no data stage. In CDC bit 0 is DTR and bit 1
    // is RTS, so 3 raises both.
    EXPECT_EQ(Control(0x21, cdc::kSetControlLineState, 3, {}, 0), USBD_STATUS_SUCCESS);
    EXPECT_EQ(modem_.ControlLineState(), 3);
    EXPECT_EQ(Control(0x21, cdc::kSendBreak, 250, {}, 0), USBD_STATUS_SUCCESS);
    EXPECT_EQ(modem_.Breaks(), 1);
    EXPECT_EQ(modem_.LastBreakDuration(), 250);
    // A line coding has 7 bytes; a shorter one is refused with a stall.
    EXPECT_EQ(Control(0x21, cdc::kSetLineCoding, 0, {1, 2, 3}, 3), USBD_STATUS_STALL_PID);
    const auto log = modem_.ControlLog();
    // Five requests were sent and five are logged, so the refused line coding is recorded too. The
    // select-configuration request from SetUp is not in this log.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].requestType, 0x21);
    EXPECT_EQ(log[0].data, coding);
    EXPECT_EQ(log[1].requestType, 0xA1);
}

TEST_F(SerialTest, CommFeatureFollowsTheAcmCapabilities)
{
    EXPECT_EQ(Control(0x21, cdc::kSetCommFeature, 1, {1, 0}, 2), USBD_STATUS_SUCCESS);
    // The two data bytes {1, 0} are read as a little-endian 16-bit value, which gives 1.
    EXPECT_EQ(modem_.CommFeature(), 1);
    std::vector<uint8_t> in;
    EXPECT_EQ(Control(0xA1, cdc::kGetCommFeature, 1, {}, 2, &in), USBD_STATUS_SUCCESS);
    EXPECT_EQ(in, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(Control(0x21, cdc::kClearCommFeature, 1, {}, 0), USBD_STATUS_SUCCESS);
    EXPECT_EQ(modem_.CommFeature(), 0);

    // The same layout with its ACM capability bits cleared; the request accepted above is now
    // expected to stall.
    SerialLayout plain = ModemLayout();
    plain.acmCapabilities = 0;
    SerialFunction f(scheduler_, device_, plain);
    TestTransfer t;
    BuildControl(t, 0x21, cdc::kSetCommFeature, 1, plain.interfaceNumber, {1, 0}, 2);
    f.Submit(&t);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.Status(), USBD_STATUS_STALL_PID);
}

TEST_F(SerialTest, VendorQueriesAnswerAsConfigured)
{
    std::vector<uint8_t> in;
    // Until a test supplies an answer, the vendor query stalls. The trailer query further down
    // follows the same rule.
    EXPECT_EQ(Control(0xC0, cdc::kVendorBtst, 0, {}, 4), USBD_STATUS_STALL_PID);
    modem_.SetBtstAnswer({'B', 'T', 'S', 'T'});
    EXPECT_EQ(Control(0xC0, cdc::kVendorBtst, 0, {}, 4, &in), USBD_STATUS_SUCCESS);
    EXPECT_EQ(in, (std::vector<uint8_t>{'B', 'T', 'S', 'T'}));
    // An 8-byte answer to a 16-byte request: the reported count is the 8 bytes that exist, with no
    // padding to the requested size.
    modem_.SetBtstAnswer({'B', 'T', 'S', 'T', 'X', 'Y', 'Z', 'W'});
    EXPECT_EQ(Control(0xC0, cdc::kVendorBtst, 0, {}, 16, &in), USBD_STATUS_SUCCESS);
    EXPECT_EQ(in.size(), 8u);
    EXPECT_EQ(Control(0xC0, cdc::kVendorTrailer, 1, {}, 1), USBD_STATUS_STALL_PID);
    modem_.SetTrailerAnswer(1);
    EXPECT_EQ(Control(0xC0, cdc::kVendorTrailer, 1, {}, 1, &in), USBD_STATUS_SUCCESS);
    EXPECT_EQ(in, (std::vector<uint8_t>{1}));
}

TEST_F(SerialTest, BulkDataBothWays)
{
    TestTransfer write;
    BuildTransfer(write, pipes_[bulkOut_], 5, false, {'h', 'e', 'l', 'l', 'o'});
    modem_.Submit(&write);
    ASSERT_TRUE(write.Wait());
    EXPECT_EQ(write.Status(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(write.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(modem_.TakeBulkOut(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Taking the data empties the queue, so a second call returns nothing.
    EXPECT_TRUE(modem_.TakeBulkOut().empty());

    // A read waits for data; a push wakes it; a short buffer leaves the rest for the next read.
    TestTransfer read1;
    BuildTransfer(read1, pipes_[bulkIn_], 3, true);
    modem_.Submit(&read1);
    // The probe is submitted after the read, so once it is answered the function has already dealt
    // with the read. Checking Done without it could pass simply because the read had not been
    // looked at yet.
    TestTransfer probe;
    BuildDescriptor(probe, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    modem_.Submit(&probe);
    ASSERT_TRUE(probe.Wait());
    EXPECT_FALSE(read1.Done());
    EXPECT_EQ(modem_.HeldTransfers(), 1u);
    // Five bytes arrive for a read of three: "abc" completes read1, two bytes stay queued, and
    // read2 gets them starting with 'd'.
    modem_.PushBulkIn({'a', 'b', 'c', 'd', 'e'});
    ASSERT_TRUE(read1.Wait());
    EXPECT_EQ(read1.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(modem_.BulkInQueued(), 2u);
    TestTransfer read2;
    BuildTransfer(read2, pipes_[bulkIn_], 64, true);
    modem_.Submit(&read2);
    ASSERT_TRUE(read2.Wait());
    EXPECT_EQ(read2.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(read2.data[0], 'd');
}

TEST_F(SerialTest, SerialStateArrivesOnTheInterruptPipe)
{
    // Sent while no read is pending, so the notification has to be kept until the read below asks
    // for it.
    modem_.NotifySerialState(0x0003);
    TestTransfer t;
    BuildTransfer(t, pipes_[interrupt_], 16, true);
    modem_.Submit(&t);
    ASSERT_TRUE(t.Wait());
    // The 16-byte buffer receives 10 bytes: an 8-byte CDC header (type 0xA1, notification 0x20,
    // value 0, index 2, length 2) and the 16-bit state 0x0003, low byte first.
    ASSERT_EQ(t.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
    EXPECT_EQ(std::vector<uint8_t>(t.data.begin(), t.data.begin() + 10),
              (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 2, 0, 2, 0, 0x03, 0x00}));
}

TEST_F(SerialTest, DelayCostsVirtualTimeOnly)
{
    // The count is 1 and the delay 2000 virtual milliseconds. No status is given, and the delayed
    // write is expected to succeed in the end.
    modem_.AddFault({Fault::Kind::Delay, Target::BulkOut, -1, 1, 2000});
    TestTransfer delayed;
    BuildTransfer(delayed, pipes_[bulkOut_], 1, false, {'x'});
    modem_.Submit(&delayed);
    // Its completion shows that the write was taken up and is being held back, and also that a
    // delay on bulk-out does not block control requests.
    TestTransfer probe;
    BuildDescriptor(probe, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    modem_.Submit(&probe);
    ASSERT_TRUE(probe.Wait());
    EXPECT_FALSE(delayed.Done());
    // Stops one millisecond short of the delay. The second probe then gives the function a chance
    // to complete the write too early before Done is checked.
    kelo::clock::AdvanceMs(1999);
    TestTransfer probe2;
    BuildDescriptor(probe2, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    modem_.Submit(&probe2);
    ASSERT_TRUE(probe2.Wait());
    EXPECT_FALSE(delayed.Done());
    kelo::clock::AdvanceMs(1);
    ASSERT_TRUE(delayed.Wait());
    EXPECT_EQ(delayed.Status(), USBD_STATUS_SUCCESS);
}

// Settle waits for the scheduler's due actions, so a host that lets Settle return at its first look at rest
// still finds a delayed answer given once the clock has reached it.
TEST_F(SerialTest, SettleReturnsOnlyOnceADueDelayedAnswerHasRun)
{
    // Restores a margin of one millisecond in its destructor, so later tests get it back however
    // this one ends.
    struct NoSettleMargin {
        NoSettleMargin() { kelo::kernel::SetSettleMargin(std::chrono::microseconds(0)); }
        ~NoSettleMargin() { kelo::kernel::SetSettleMargin(std::chrono::milliseconds(1)); }
    } noMargin;
    modem_.AddFault({Fault::Kind::Delay, Target::BulkOut, -1, 1, 2000});
    TestTransfer delayed;
    BuildTransfer(delayed, pipes_[bulkOut_], 1, false, {'x'});
    modem_.Submit(&delayed);
    kelo::kernel::AdvanceMsAndSettle(1999);
    EXPECT_FALSE(delayed.Done());
    // Reaches the full 2000 ms. Done is then read without a Wait, because a Wait would hide a
    // settle that returned before the answer was given.
    kelo::kernel::AdvanceMsAndSettle(1);
    EXPECT_TRUE(delayed.Done());
}

TEST_F(SerialTest, FailuresCarryTheirStatuses)
{
    // Aimed at one request code with a count of 2. The break request in between does not match and
    // does not use up the count, so the second and last failure falls on the third call.
    modem_.AddFault({Fault::Kind::Fail, Target::Control, cdc::kSetControlLineState, 2, 0, USBD_STATUS_XACT_ERROR});
    EXPECT_EQ(Control(0x21, cdc::kSetControlLineState, 1, {}, 0), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(Control(0x21, cdc::kSendBreak, 1, {}, 0), USBD_STATUS_SUCCESS);  // another request: no fault
    EXPECT_EQ(Control(0x21, cdc::kSetControlLineState, 1, {}, 0), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(Control(0x21, cdc::kSetControlLineState, 1, {}, 0), USBD_STATUS_SUCCESS);
}

// A stall holds the endpoint until its stall is cleared: a reset without clearing leaves it stalled.
TEST_F(SerialTest, StallUntilClearedByResetOrClearFeature)
{
    // `clears` says whether the endpoint should work again after the request. The reset-only row
    // is the one expected to leave it stalled.
    struct Case {
        const char* name;
        USHORT clear;  // pipe function, or 0 for CLEAR_FEATURE(ENDPOINT_HALT)
        bool clears;
    } cases[] = {
        {"reset only", URB_FUNCTION_SYNC_RESET_PIPE, false},
        {"reset and clear stall", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, true},
        {"clear stall", URB_FUNCTION_SYNC_CLEAR_STALL, true},
        {"clear feature", 0, true},
    };
    for (const Case& c : cases) {
        // Without a count the fault strikes a single transfer. What refuses later transfers is the
        // endpoint's halted state, which EndpointStalled shows.
        modem_.AddFault({Fault::Kind::Stall, Target::BulkOut});
        TestTransfer stalled;
        BuildTransfer(stalled, pipes_[bulkOut_], 1, false, {'x'});
        modem_.Submit(&stalled);
        ASSERT_TRUE(stalled.Wait());
        EXPECT_EQ(stalled.Status(), USBD_STATUS_STALL_PID) << c.name;
        EXPECT_TRUE(modem_.EndpointStalled(bulkOut_));

        TestTransfer clear;
        if (c.clear != 0) {
            BuildPipe(clear, c.clear, pipes_[bulkOut_]);
        } else {
            // CLEAR_FEATURE is a standard request to the device and names the endpoint by its
            // address, where the pipe functions take a handle.
            UsbBuildFeatureRequest(clear.Urb(), URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                   bulkOut_, nullptr);
        }
        modem_.Submit(&clear);
        ASSERT_TRUE(clear.Wait());
        // The request itself succeeds in every row, even when the stall remains, so the write that
        // follows is what tells the rows apart.
        EXPECT_EQ(clear.Status(), USBD_STATUS_SUCCESS) << c.name;

        TestTransfer next;
        BuildTransfer(next, pipes_[bulkOut_], 1, false, {'y'});
        modem_.Submit(&next);
        ASSERT_TRUE(next.Wait());
        EXPECT_EQ(next.Status(), c.clears ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID) << c.name;
        // All cases share modem_, and the reset-only case ends with the endpoint still stalled,
        // which would spoil the next one.
        TestTransfer cleanup;
        BuildPipe(cleanup, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes_[bulkOut_]);
        modem_.Submit(&cleanup);
        ASSERT_TRUE(cleanup.Wait());
    }
}

TEST_F(SerialTest, PipeRequestFaultsCanAimAtOneEndpoint)
{
    Fault fault{Fault::Kind::Fail, Target::PipeRequest, -1, 2, 0, USBD_STATUS_DEV_NOT_RESPONDING};
    // Narrows the fault to 0x83. The reset of 0x03 comes first and succeeds without using up the
    // count of 2; the next two resets of 0x83 fail and the third gets through.
    fault.endpoint = bulkIn_;
    modem_.AddFault(fault);
    // Resets the pipe of one endpoint, waits for the answer and returns its status. The four calls
    // below depend on their order, since each reset of bulkIn_ may use up one count of the fault.
    auto reset = [&](UCHAR endpoint) {
        TestTransfer t;
        BuildPipe(t, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes_[endpoint]);
        modem_.Submit(&t);
        EXPECT_TRUE(t.Wait());
        return t.Status();
    };
    EXPECT_EQ(reset(bulkOut_), USBD_STATUS_SUCCESS);
    EXPECT_EQ(reset(bulkIn_), USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(reset(bulkIn_), USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(reset(bulkIn_), USBD_STATUS_SUCCESS);
}

TEST_F(SerialTest, HangingRequestEndsOnlyByCancel)
{
    modem_.AddFault({Fault::Kind::Hang, Target::Control, cdc::kVendorBtst});
    TestTransfer hung;
    BuildControl(hung, 0xC0, cdc::kVendorBtst, 0, 0, {}, 4);
    modem_.Submit(&hung);
    // A virtual minute passes without ending the request, so no timeout inside the function
    // completes it.
    kelo::clock::AdvanceMs(60'000);
    // The hang holds one request, not the control endpoint: another control request is still
    // answered.
    EXPECT_EQ(Control(0x21, cdc::kSendBreak, 1, {}, 0), USBD_STATUS_SUCCESS);
    EXPECT_FALSE(hung.Done());
    modem_.Cancel(&hung);
    ASSERT_TRUE(hung.Wait());
    EXPECT_EQ(hung.Status(), USBD_STATUS_CANCELED);
    EXPECT_EQ(hung.Urb()->UrbControlVendorClassRequest.TransferBufferLength, 0u);
    modem_.Cancel(&hung);  // a second cancel finds nothing
    // Guards against completing a transfer twice. In a driver stack a second completion would
    // touch a request its owner may already have released.
    EXPECT_EQ(hung.Completions(), 1);
    EXPECT_EQ(modem_.HeldTransfers(), 0u);
}

// A failure that crossed the cancel: the cancel finds the transfer failed with the fault's status and the
// bytes the device had taken.
TEST_F(SerialTest, FailAtCancelEndsWithTheFailureAndTheBytesTaken)
{
    // The status is what the cancel will report, and the last field is the number of bytes taken
    // first: 2 of the 5 in "hello".
    modem_.AddFault({Fault::Kind::FailAtCancel, Target::BulkOut, -1, 1, 0, USBD_STATUS_XACT_ERROR,
                     kelo::usb::kMapStatus, 2});
    TestTransfer write;
    BuildTransfer(write, pipes_[bulkOut_], 5, false, {'h', 'e', 'l', 'l', 'o'});
    modem_.Submit(&write);
    kelo::clock::AdvanceMs(60'000);
    EXPECT_FALSE(write.Done());
    // The bytes reach the device side while the transfer is still pending, so a host that resent
    // the whole buffer after this failure would deliver "he" twice.
    EXPECT_EQ(modem_.TakeBulkOut(), (Bytes{'h', 'e'}));
    modem_.Cancel(&write);
    ASSERT_TRUE(write.Wait());
    // The fault's status takes the place of USBD_STATUS_CANCELED, and the count of 2 must survive
    // the cancel. A plainly hanging request ends as canceled with 0 bytes.
    EXPECT_EQ(write.Status(), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(write.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    modem_.Cancel(&write);
    EXPECT_EQ(write.Completions(), 1);
    EXPECT_EQ(modem_.HeldTransfers(), 0u);
}

// FailParked ends the reads waiting on one endpoint with the status; those on another endpoint wait on.
TEST_F(SerialTest, FailParkedEndsTheReadsOfThatEndpointOnly)
{
    TestTransfer read;
    TestTransfer notification;
    BuildTransfer(read, pipes_[bulkIn_], 64, true);
    BuildTransfer(notification, pipes_[interrupt_], 16, true);
    modem_.Submit(&read);
    modem_.Submit(&notification);
    TestTransfer probe;  // answered after the reads are parked
    BuildDescriptor(probe, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    modem_.Submit(&probe);
    ASSERT_TRUE(probe.Wait());
    // Fatal, because FailParked acts on reads already waiting; with none parked, the wait below
    // would run into its limit.
    ASSERT_EQ(modem_.ParkedOn(bulkIn_), 1u);
    modem_.FailParked(bulkIn_, USBD_STATUS_XACT_ERROR);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_FALSE(notification.Done());
    EXPECT_EQ(modem_.ParkedOn(bulkIn_), 0u);
    // The transfer is a local variable and modem_ outlives the test body, so the function must let
    // go of it before it goes out of scope.
    modem_.Cancel(&notification);
    ASSERT_TRUE(notification.Wait());
}

TEST_F(SerialTest, AbortCancelsTheTransfersOfThatPipeOnly)
{
    TestTransfer read;
    BuildTransfer(read, pipes_[bulkIn_], 64, true);
    modem_.Submit(&read);
    TestTransfer notify;
    BuildTransfer(notify, pipes_[interrupt_], 16, true);
    modem_.Submit(&notify);
    TestTransfer abort;
    BuildPipe(abort, URB_FUNCTION_ABORT_PIPE, pipes_[bulkIn_]);
    // The abort is a request of its own with its own completion. Both it and the read it cancels
    // have to finish, while the read on the interrupt pipe stays pending.
    modem_.Submit(&abort);
    ASSERT_TRUE(abort.Wait());
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), USBD_STATUS_CANCELED);
    EXPECT_FALSE(notify.Done());
    // Ends the read the abort left alone, because the function still refers to this local
    // transfer.
    modem_.Cancel(&notify);
    ASSERT_TRUE(notify.Wait());
}

TEST_F(SerialTest, VanishFailsHeldAndLaterTransfers)
{
    TestTransfer read;
    BuildTransfer(read, pipes_[bulkIn_], 64, true);
    modem_.Submit(&read);
    // The bulk-out write triggers the disappearance. The read already waiting on another pipe must
    // fail with it, and the control request at the end shows that later transfers fail the same
    // way.
    modem_.AddFault({Fault::Kind::Vanish, Target::BulkOut});
    TestTransfer write;
    BuildTransfer(write, pipes_[bulkOut_], 1, false, {'x'});
    modem_.Submit(&write);
    ASSERT_TRUE(write.Wait());
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(write.Status(), USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(read.Status(), USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(modem_.Gone());
    EXPECT_EQ(modem_.PortStatus(), 0u);
    EXPECT_EQ(Control(0x21, cdc::kSendBreak, 1, {}, 0), USBD_STATUS_DEVICE_GONE);
}

// The HCP device's side of the seam, recorded.
class FakeHcp : public HcpEndpoint {
public:
    // Records the command and queues an identical response. The response is queued before the sink
    // is called, so a reader prompted by the sink finds it there. The sink may be unset, in which
    // case the response simply waits.
    bool OnEncapsulatedCommand(const uint8_t* data, size_t length) override
    {
        commands.emplace_back(data, data + length);
        responses.push_back(Bytes(data, data + length));  // echo
        if (sink) {
            sink();
        }
        return true;
    }
    // Hands over the oldest response, or 0 bytes when there is none. Each call removes one whole
    // response, even if `capacity` allowed only part of it to be copied.
    size_t TakeResponse(uint8_t* buffer, size_t capacity) override
    {
        if (responses.empty()) {
            return 0;
        }
        const size_t n = std::min(capacity, responses.front().size());
        std::memcpy(buffer, responses.front().data(), n);
        responses.pop_front();
        return n;
    }
    // Replaces the previous sink; an empty function removes it, which the test checks after
    // detaching.
    void SetResponseAvailableSink(std::function<void()> s) override { sink = std::move(s); }

    std::vector<Bytes> commands;
    std::deque<Bytes> responses;
    std::function<void()> sink;
};

TEST_F(FunctionTest, NetworkFunctionCarriesHcpOverEncapsulatedRequests)
{
    NetworkFunction net(scheduler_, device_, NetworkLayout{});
    FakeHcp hcp;
    // Attached before the first command, so that the echo's arrival can be announced on the
    // interrupt pipe.
    net.AttachHcp(&hcp);
    Pipes pipes;
    ASSERT_EQ(Configure(net, &pipes), USBD_STATUS_SUCCESS);

    const std::vector<uint8_t> frame{0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00, 0x00, 0x00};
    TestTransfer send;
    BuildControl(send, 0x21, cdc::kSendEncapsulatedCommand, 0, net.EncapsulatedInterface(), frame, ULONG(frame.size()));
    net.Submit(&send);
    ASSERT_TRUE(send.Wait());
    EXPECT_EQ(send.Status(), USBD_STATUS_SUCCESS);
    ASSERT_EQ(hcp.commands.size(), 1u);
    EXPECT_EQ(hcp.commands[0], frame);

    // The echo made a response available, so this read gets the 8-byte CDC notification 0xA1 0x01
    // with no data after it.
    TestTransfer notify;
    BuildTransfer(notify, pipes[0x81], 64, true);
    net.Submit(&notify);
    ASSERT_TRUE(notify.Wait());
    EXPECT_EQ(std::vector<uint8_t>(notify.data.begin(), notify.data.begin() + 8),
              (std::vector<uint8_t>{0xA1, 0x01, 0, 0, 0, 0, 0, 0}));

    // Asks for 4096 bytes and receives the 12 of the echoed frame. This empties the queue, and the
    // request after it must succeed with 0 bytes, not stall.
    TestTransfer get;
    BuildControl(get, 0xA1, cdc::kGetEncapsulatedResponse, 0, net.EncapsulatedInterface(), {}, 4096);
    net.Submit(&get);
    ASSERT_TRUE(get.Wait());
    EXPECT_EQ(get.Urb()->UrbControlVendorClassRequest.TransferBufferLength, frame.size());
    TestTransfer none;
    BuildControl(none, 0xA1, cdc::kGetEncapsulatedResponse, 0, net.EncapsulatedInterface(), {}, 4096);
    net.Submit(&none);
    ASSERT_TRUE(none.Wait());
    EXPECT_EQ(none.Status(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(none.Urb()->UrbControlVendorClassRequest.TransferBufferLength, 0u);

    TestTransfer identity;
    BuildControl(identity, 0xC0, cdc::kVendorIdentity, 0, net.EncapsulatedInterface(), {}, 16);
    net.Submit(&identity);
    ASSERT_TRUE(identity.Wait());
    EXPECT_EQ(identity.Urb()->UrbControlVendorClassRequest.TransferBufferLength, 16u);

    TestTransfer packet;
    // One bulk-out transfer is one packet: these 20 bytes must come back from TakePackets as a
    // single entry of the same size.
    BuildTransfer(packet, pipes[0x02], 20, false, std::vector<uint8_t>(20, 0x45));
    net.Submit(&packet);
    ASSERT_TRUE(packet.Wait());
    auto packets = net.TakePackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 20u);
    // hcp is declared after net and so is destroyed first. Detaching it keeps net from holding a
    // pointer to a dead object, and it must also clear the sink.
    net.AttachHcp(nullptr);
    EXPECT_FALSE(hcp.sink);
}

// Every bulk-out transfer is an IP packet for the module's peer; its answer waits on the bulk-in pipe.
TEST_F(FunctionTest, NetworkFunctionRoutesIpToItsPeerAndTheAnswerComesBackOnBulkIn)
{
    NetworkFunction net(scheduler_, device_, NetworkLayout{});
    Pipes pipes;
    ASSERT_EQ(Configure(net, &pipes), USBD_STATUS_SUCCESS);
    // An ICMP echo request in IPv4: a 20-byte header and 8 bytes of ICMP make 28, the total length
    // in byte 3. Byte 0 holds version 4 and a header of five 32-bit words, byte 8 the time to live
    // and byte 9 protocol 1, ICMP.
    std::vector<uint8_t> echo(28, 0);
    echo[0] = 0x45;
    echo[3] = 28;
    echo[8] = 64;
    echo[9] = 1;
    echo[12] = 10;
    echo[15] = 1;
    echo[16] = 8;
    echo[19] = 8;
    // Computed while bytes 10 and 11 are still zero, as the Internet checksum requires, and stored
    // high byte first.
    uint16_t sum = FoldChecksum(InternetSum(echo.data(), 20));
    echo[10] = (uint8_t)(sum >> 8);
    echo[11] = (uint8_t)sum;
    echo[20] = 8;    // echo request
    // Covers the ICMP part alone and has to follow the type byte. With 0x0800 as the only nonzero
    // word, the valid checksum is 0xF7FF.
    sum = FoldChecksum(InternetSum(echo.data() + 20, 8));
    echo[22] = (uint8_t)(sum >> 8);
    echo[23] = (uint8_t)sum;

    TestTransfer out;
    BuildTransfer(out, pipes[0x02], (ULONG)echo.size(), false, echo);
    net.Submit(&out);
    ASSERT_TRUE(out.Wait());
    // The answer is already queued when the outgoing transfer completes, so no further wait is
    // needed.
    EXPECT_EQ(net.BulkInQueued(), 28u) << "the bytes of one answer";
    TestTransfer in;
    BuildTransfer(in, pipes[0x82], 1514, true);
    net.Submit(&in);
    ASSERT_TRUE(in.Wait());
    ASSERT_EQ(in.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 28u);
    EXPECT_EQ(in.data[20], 0) << "an echo reply";
    // Byte 12 starts the source address. The request went from an address starting with 10 to one
    // starting with 8, so 8 here shows that the peer swapped them.
    EXPECT_EQ(in.data[12], 8) << "from the address asked";
    EXPECT_EQ(net.Peer().Count().echoes, 1u);

    // With routing off the packet is still recorded but not answered. TakePackets then returns
    // two: the routed request from before and this one.
    net.SetIpRouting(false);
    TestTransfer quiet;
    BuildTransfer(quiet, pipes[0x02], (ULONG)echo.size(), false, echo);
    net.Submit(&quiet);
    ASSERT_TRUE(quiet.Wait());
    EXPECT_EQ(net.BulkInQueued(), 0u);
    EXPECT_EQ(net.TakePackets().size(), 2u);

    // The network side carried elsewhere: the packet goes there, not to the peer nor the transfer list.
    std::vector<Bytes> carried;
    net.SetIpRouting(true);
    // The callback takes over completely: the packet is neither recorded nor answered, and the
    // peer's echo count stays at 1.
    net.SetNetworkSide([&](const uint8_t* d, size_t n) { carried.emplace_back(d, d + n); });
    TestTransfer away;
    BuildTransfer(away, pipes[0x02], (ULONG)echo.size(), false, echo);
    net.Submit(&away);
    ASSERT_TRUE(away.Wait());
    EXPECT_EQ(carried, std::vector<Bytes>{echo});
    EXPECT_EQ(net.BulkInQueued(), 0u);
    EXPECT_EQ(net.Peer().Count().echoes, 1u);
    EXPECT_EQ(net.TakePackets().size(), 0u);
    // The callback refers to `carried`, which is destroyed before net, so it is removed first.
    net.SetNetworkSide({});
}

TEST_F(FunctionTest, EcmLayoutSelectsTheDataAlternateSetting)
{
    NetworkLayout layout;
    layout.ecm = true;
    NetworkFunction net(scheduler_, device_, layout);
    Pipes pipes;
    // Configure replaces the data interface's setting 0, which has no endpoints, with the setting
    // that has them. Three pipes therefore appear: the interrupt pipe of the control interface and
    // the two bulk pipes.
    ASSERT_EQ(Configure(net, &pipes), USBD_STATUS_SUCCESS);
    EXPECT_EQ(pipes.byEndpoint.size(), 3u);
    EXPECT_EQ(pipes.byEndpoint[0x81].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes.byEndpoint[0x82].PipeType, UsbdPipeTypeBulk);
}

// What the host chose, as the device reports it to its host-side reader: each interface with its setting,
// class and endpoints, in the host's order; nothing once the configuration is dropped.
TEST_F(FunctionTest, SelectedInterfacesTellWhatTheHostChose)
{
    NetworkLayout layout;
    layout.ecm = true;
    NetworkFunction net(scheduler_, device_, layout);
    EXPECT_TRUE(net.SelectedInterfaces().empty());
    EXPECT_EQ(net.DeviceDescriptor(), device_);
    Pipes pipes;
    ASSERT_EQ(Configure(net, &pipes), USBD_STATUS_SUCCESS);
    const std::vector<Function::SelectedInterface> chosen = net.SelectedInterfaces();
    // Two interfaces are chosen although the layout holds three interface descriptors, because the
    // data interface's two settings count as one choice. The size checks are fatal as they guard
    // the indexing that follows.
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].number, layout.interfaceNumber);
    EXPECT_EQ(chosen[0].alternateSetting, 0);
    EXPECT_EQ(chosen[0].interfaceClass, cdc::kClassComm);
    ASSERT_EQ(chosen[0].endpoints.size(), 1u);
    EXPECT_EQ(chosen[0].endpoints[0].address, 0x81);
    EXPECT_EQ(chosen[0].endpoints[0].type, UsbdPipeTypeInterrupt);
    EXPECT_EQ(chosen[1].number, layout.interfaceNumber + 1);
    EXPECT_EQ(chosen[1].alternateSetting, 1);
    EXPECT_EQ(chosen[1].interfaceClass, cdc::kClassData);
    ASSERT_EQ(chosen[1].endpoints.size(), 2u);
    // The endpoints are listed with IN before OUT.
    EXPECT_EQ(chosen[1].endpoints[0].address, 0x82);
    EXPECT_EQ(chosen[1].endpoints[1].address, 0x02);
    EXPECT_EQ(chosen[1].endpoints[1].type, UsbdPipeTypeBulk);
    EXPECT_EQ(chosen[1].endpoints[1].maxPacket, layout.bulkMaxPacket);

    TestTransfer un;
    UsbBuildSelectConfigurationRequest(un.Urb(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    net.Submit(&un);
    ASSERT_TRUE(un.Wait());
    EXPECT_TRUE(net.SelectedInterfaces().empty());
}

TEST_F(FunctionTest, ControlAndDataLayoutHasItsPipesOnTheDataAlternateSetting)
{
    SerialLayout layout = ModemLayout();
    layout.controlAndData = true;
    SerialFunction f(scheduler_, device_, layout);
    Pipes pipes;
    ASSERT_EQ(Configure(f, &pipes), USBD_STATUS_SUCCESS);
    EXPECT_EQ(pipes.byEndpoint.size(), 3u);
    TestTransfer t;
    // Addressed to the data interface, one above the control interface. The function must accept
    // its class requests on either of its interfaces.
    BuildControl(t, 0x21, cdc::kSetControlLineState, 1, layout.interfaceNumber + 1, {}, 0);
    f.Submit(&t);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.Status(), USBD_STATUS_SUCCESS);
}

TEST_F(FunctionTest, RawModeServesWhatTheTestGives)
{
    const Bytes device{18, 1, 0x00, 0x02, 0, 0, 0, 24, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 2};
    // The header claims 30 bytes but only its own 9 exist. A read of 255 must return those 9,
    // limited by neither the claim nor the request but by what is there.
    const Bytes config{9, 2, 30, 0, 1, 1, 0, 0x80, 50};  // wTotalLength past the bytes
    Function raw(scheduler_, device, config);
    TestTransfer t;
    BuildDescriptor(t, USB_CONFIGURATION_DESCRIPTOR_TYPE, 255);
    raw.Submit(&t);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.Urb()->UrbControlDescriptorRequest.TransferBufferLength, 9u);
    TestTransfer d;
    BuildDescriptor(d, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    raw.Submit(&d);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.begin() + 18), device);
    Pipes pipes;
    // Configure lowers the total length to 9 before parsing, so it stays within the buffer, finds
    // no interface and sends a request with none. The exact error does not matter here, only that
    // the configuration is refused.
    EXPECT_NE(Configure(raw, &pipes), USBD_STATUS_SUCCESS);  // no interface to select
}

} // namespace
} // namespace kelo::sim::test
