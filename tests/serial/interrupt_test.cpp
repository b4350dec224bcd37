// The interrupt pipe of a data port: one transfer kept posted, CDC notifications into line state, modem
// status and wait-on-mask completions (short ones ignored), the error limit, the suspend and resume a
// power-down and the return to D0 make, the stop, and the connection-speed changes.
#include "cdcnotify.h"
#include "datapath_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

using kelo::sim::Bytes;
using kelo::sim::CdcNotification;

Bytes SerialState(uint16_t bitmap, size_t cut = 10)
{
    Bytes n = CdcNotification(HVUSB_CDC_SERIAL_STATE, 0, 0, {uint8_t(bitmap), uint8_t(bitmap >> 8)});
    n.resize(cut);
    return n;
}

// The failures of one kind that stop the pipe, as the driver key sets them (at least the reader's records
// plus eight: six records by default).
constexpr ULONG kErrorLimit = 20;
constexpr ULONG kDefaultRecords = 6;

class InterruptPipe : public DataPathTest {
protected:
    // The module's endpoints: the interrupt one follows the bulk pair's number.
    UCHAR InterruptEndpoint() { return UCHAR(0x80 | (Device()->Layout().endpointBase + 1)); }
    UCHAR BulkInEndpointOfLayout() { return UCHAR(0x80 | Device()->Layout().endpointBase); }
    size_t Posted() { return Device()->ParkedOn(InterruptEndpoint()); }
    size_t ReadsParked() { return Device()->ParkedOn(BulkInEndpointOfLayout()); }

    // Sends a notification and waits until the driver has taken it and posted its next transfer.
    void Deliver(const Bytes& notification)
    {
        Device()->NotifyRaw(notification);
        ASSERT_TRUE(Eventually([&] { return Device()->NotificationsQueued() == 0 && Posted() == 1; }))
            << "the interrupt thread did not take the notification and post its next transfer";
    }

    USHORT UartState() { return HVSER_UartState(port_); }
    UCHAR ModemStatus() { return HVSER_ModemStatus(port_); }
    void SetWaitMask(ULONG mask)
    {
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0)) << "SET_WAIT_MASK";
    }

    // A device set-power as the power manager sends it: leaving D0 suspends the interrupt pipe (the request
    // completes once the interrupt thread has acknowledged that), the return to D0 resumes it.
    void SetDevicePower(DEVICE_POWER_STATE state, const char* what)
    {
        POWER_STATE s;
        s.DeviceState = state;
        k::RequestPtr request = k::SendPowerAsync(pdo_, IRP_MN_SET_POWER, DevicePowerState, s);
        ASSERT_TRUE(request->Wait()) << what << " never completed";
        EXPECT_EQ(STATUS_SUCCESS, request->Status()) << what;
    }

    // The interrupt thread is back in its wait with no event of it set: whatever was asked of it before has
    // been served. Only that thread waits on the resume event.
    bool InterruptThreadWaits() { return k::WaitsOn(&port_->IntResumePipeEvent) == 1; }

    void FailInterruptTransfers(int count)
    {
        kelo::sim::Fault fail;
        fail.kind = kelo::sim::Fault::Kind::Fail;
        fail.target = kelo::sim::Target::InterruptIn;
        fail.count = count;
        Device()->AddFault(fail);
    }
};

struct NotifyCase {
    const char* label;
    Bytes notification;
    USHORT lineBits;     // UartState & 0x1F8 afterwards
    UCHAR modemStatus;
    ULONG waitResult;    // the wait-on-mask's events; 0: still waiting
};

std::ostream& operator<<(std::ostream& os, const NotifyCase& c) { return os << c.label; }

const NotifyCase kNotifyCases[] = {
    {"DcdAndDsrAfterOpen", SerialState(0x0003), 0x0038, 0xBB, 0x0030},
    {"BreakAndRing", SerialState(0x000C), 0x0140, 0x44, 0x0140},
    {"FramingAndParityOnlyTraced", SerialState(0x0030), 0x0000, 0x00, 0},
    {"HighBitsIgnored", SerialState(0xFFC0), 0x0000, 0x00, 0},
    {"ShortSerialStateIgnored", SerialState(0x0003, 9), 0x0000, 0x00, 0},
    {"HeaderOnlyIgnored", SerialState(0x0003, 8), 0x0000, 0x00, 0},
    {"UnknownCodeIgnored", CdcNotification(0x7F, 0, 0, {0x03, 0x00}), 0x0000, 0x00, 0},
    {"ResponseAvailableTraced", CdcNotification(HVUSB_CDC_RESPONSE_AVAILABLE, 0, 0, {}), 0x0000, 0x00, 0},
    {"ShortSpeedChangeIgnored", CdcNotification(HVUSB_CDC_SPEED_CHANGE, 0, 0, {0, 0, 0, 0}), 0x0000, 0x00, 0},
};

class Notifications : public InterruptPipe, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(Notifications, BecomeLineStateModemStatusAndWaitCompletions)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    SetWaitMask(0x0170);
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ASSERT_FALSE(wait->Done());

    Deliver(GetParam().notification);
    EXPECT_EQ(GetParam().lineBits, UartState() & HVUSB_EV_LINE_BITS);
    EXPECT_EQ(GetParam().modemStatus, ModemStatus());
    if (GetParam().waitResult != 0) {
        ASSERT_TRUE(wait->Wait());
        EXPECT_EQ(STATUS_SUCCESS, wait->Status());
        EXPECT_EQ(GetParam().waitResult, AsU32(wait->Output()));
    } else {
        EXPECT_FALSE(wait->Done());
    }
    EXPECT_EQ(1u, Posted());
}

INSTANTIATE_TEST_SUITE_P(Cdc, Notifications, ::testing::ValuesIn(kNotifyCases),
                         [](const auto& p) { return std::string(p.param.label); });

// A line change is owed to the program from the moment its mask asks for it: a WaitCommEvent armed after the
// change ends at once with it, as one armed before does; a new mask forgets what came before it, and a change
// no mask asked for (the mask 0 included) is never reported.
struct LineChange {
    const char* label;
    uint16_t bitmap;     // the SERIAL_STATE the module sends
    ULONG mask;          // the wait mask asking for it
    ULONG otherMask;     // a mask that does not
};

std::ostream& operator<<(std::ostream& os, const LineChange& c) { return os << c.label; }

const LineChange kLineChanges[] = {
    {"Dsr", 0x0002, HVUSB_EV_DSR, HVUSB_EV_RING},
    {"CtsFollowingDsr", 0x0002, HVUSB_EV_CTS, HVUSB_EV_RLSD},
    {"Rlsd", 0x0001, HVUSB_EV_RLSD, HVUSB_EV_DSR},
    {"Break", 0x0004, HVUSB_EV_BREAK, HVUSB_EV_RXCHAR},
    {"Ring", 0x0008, HVUSB_EV_RING, HVUSB_EV_BREAK},
};

enum class MaskAt { Asking, Other, Zero };

struct WaitArrangement {
    const char* label;
    bool armedBefore;     // the wait is armed before the change, else after it
    MaskAt maskAtChange;  // the mask while the module reports the change
    bool newMaskAfter;    // SET_WAIT_MASK (the asking mask) again between the change and the wait
    bool reported;        // the wait ends with the change, else it stays armed
};

std::ostream& operator<<(std::ostream& os, const WaitArrangement& a) { return os << a.label; }

const WaitArrangement kWaitArrangements[] = {
    {"ArmedThenChanged", true, MaskAt::Asking, false, true},
    {"ArmedForOtherThenChanged", true, MaskAt::Other, false, false},
    {"ChangedThenArmed", false, MaskAt::Asking, false, true},
    {"ChangedUnderOtherMaskThenArmed", false, MaskAt::Other, false, false},
    {"ChangedUnderMaskZeroThenNewMaskAndArmed", false, MaskAt::Zero, true, false},
    {"ChangedThenNewMaskAndArmed", false, MaskAt::Asking, true, false},
};

class LineChangeWaits : public InterruptPipe,
                        public ::testing::WithParamInterface<std::tuple<LineChange, WaitArrangement>> {};

TEST_P(LineChangeWaits, EndExactlyForChangesTheirMaskAskedForSinceItWasSet)
{
    const LineChange& change = std::get<0>(GetParam());
    const WaitArrangement& arrangement = std::get<1>(GetParam());
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    const ULONG maskAtChange = arrangement.maskAtChange == MaskAt::Asking  ? change.mask
                               : arrangement.maskAtChange == MaskAt::Other ? change.otherMask
                                                                           : 0;
    SetWaitMask(maskAtChange);
    k::RequestPtr wait;
    if (arrangement.armedBefore) {
        wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        ASSERT_TRUE(k::Settle()) << "the port's threads did not settle after the wait was armed";
        ASSERT_FALSE(wait->Done()) << "the wait ended before the module reported anything";
    }
    Deliver(SerialState(change.bitmap));
    if (arrangement.newMaskAfter) {
        SetWaitMask(change.mask);
    }
    if (!arrangement.armedBefore) {
        wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    }
    if (!arrangement.reported) {
        ASSERT_TRUE(k::Settle()) << "the port's threads did not settle";
        EXPECT_FALSE(wait->Done()) << "the wait ended with 0x" << std::hex
                                   << (wait->Output().size() == 4 ? AsU32(wait->Output()) : 0)
                                   << " for a change its mask did not ask for since it was set";
        return;
    }
    ASSERT_TRUE(wait->Wait(std::chrono::seconds(10))) << "the wait did not end for the line change";
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(change.mask), wait->Output());
    // Reported once: a wait armed again under the same mask waits for the next change.
    k::RequestPtr again = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ASSERT_TRUE(k::Settle()) << "the port's threads did not settle";
    EXPECT_FALSE(again->Done()) << "a second wait ended with the change the first one reported";
}

INSTANTIATE_TEST_SUITE_P(Table, LineChangeWaits,
                         ::testing::Combine(::testing::ValuesIn(kLineChanges), ::testing::ValuesIn(kWaitArrangements)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).label) + "_" + std::get<1>(p.param).label;
                         });

TEST_F(InterruptPipe, ALineChangeBeforeTheCloseIsOwedToNoLaterHandle)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    SetWaitMask(HVUSB_EV_DSR);
    Deliver(SerialState(0x0002));
    file_->Close();
    file_ = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file_) << "the port did not open again";
    std::vector<uint8_t> mask;
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, &mask));
    ASSERT_EQ(U32(HVUSB_EV_DSR), mask) << "the mask the first handle set is no longer the port's";
    k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ASSERT_TRUE(k::Settle()) << "the port's threads did not settle";
    EXPECT_FALSE(wait->Done()) << "the new handle's wait ended with the change made before the close";
}

TEST_F(InterruptPipe, ExactlyOneTransferStaysPosted)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    for (int i = 0; i < 20; i++) {
        Deliver(SerialState(i & 1 ? 0x0002 : 0x0000));
        EXPECT_EQ(1u, Posted());
    }
    Device()->NotifyRaw({});   // a zero-length transfer is not decoded; the next one is posted at once
    ASSERT_TRUE(Eventually([&] { return Device()->NotificationsQueued() == 0 && Posted() == 1; }))
        << "no transfer was posted after the zero-length one";
}

TEST_F(InterruptPipe, TheErrorLimitStopsPostingButRequestsStillComplete)
{
    OpenPort({{u"HVDriverRetriesOnError", kErrorLimit}});
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    FailInterruptTransfers((int)kErrorLimit);
    Device()->NotifyRaw(SerialState(0x0002));   // completes the parked transfer; the next ones fail
    ASSERT_TRUE(Eventually([&] {
        clock::AdvanceMs(50);
        return HVSER_InterruptPipeStopped(port_);
    })) << "the failures up to the limit did not stop the interrupt pipe";
    EXPECT_EQ(0u, Posted());

    // The completion engine keeps running.
    k::RequestPtr read = file_->ReadAsync(3);
    Device()->PushBulkIn({1, 2, 3});
    ASSERT_TRUE(read->Wait()) << "a read did not complete while the interrupt pipe was stopped";
    EXPECT_EQ(STATUS_SUCCESS, read->Status());

    // A resume while open (the return to D0 after a power-down) starts posting again with fresh counters;
    // the power-down's suspend finds nothing in flight and is acknowledged at once.
    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD3, "the power-down of a port the limit stopped"));
    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD0, "the return to D0"));
    EXPECT_TRUE(Eventually([&] { return Posted() == 1; })) << "the resume at D0 did not post again";
}

TEST_F(InterruptPipe, OneFailureFewerThanTheLimitKeepsPosting)
{
    OpenPort({{u"HVDriverRetriesOnError", kErrorLimit}});
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    FailInterruptTransfers((int)kErrorLimit - 1);
    Device()->NotifyRaw(SerialState(0x0002));   // taken at once by the parked transfer
    ASSERT_TRUE(Eventually([&] {
        clock::AdvanceMs(50);
        return Posted() == 1;
    })) << "no transfer was posted after one failure fewer than the limit";
    EXPECT_FALSE(HVSER_InterruptPipeStopped(port_));
}

TEST_F(InterruptPipe, SuspendIsAcknowledgedAfterTheCancelledTransferAndResumeRestoresThePipe)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    // Posting: the index in use is the one found at configuration.
    const UCHAR saved = HVSER_InterruptPipeIndex(port_);
    ASSERT_NE(0xFF, saved);

    // The power-down completes only once the interrupt thread has acknowledged the suspend, which waits for
    // the end of the transfer it cancelled.
    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD3, "the power-down with an interrupt transfer in flight"));
    EXPECT_EQ(0u, Posted());
    EXPECT_EQ(0xFF, HVSER_InterruptPipeIndex(port_));

    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD0, "the return to D0"));
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the resume at D0 did not post again";
    EXPECT_EQ(saved, HVSER_InterruptPipeIndex(port_));
    Deliver(SerialState(0x0002));
    EXPECT_EQ(0x0018, UartState() & HVUSB_EV_LINE_BITS);
}

TEST_F(InterruptPipe, AResumeWhileClosedLeavesThePipeStopped)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    file_->Close();
    file_.reset();
    EXPECT_EQ(0u, Posted());
    // The close has suspended the pipe: the power-down's suspend finds nothing in flight and is acknowledged
    // at once. The return to D0 asks for a resume (set before that request completes) on a closed port.
    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD3, "the power-down of a closed port"));
    ASSERT_NO_FATAL_FAILURE(SetDevicePower(PowerDeviceD0, "the return to D0 of a closed port"));
    ASSERT_TRUE(Eventually([&] { return InterruptThreadWaits(); }))
        << "the interrupt thread did not come back to its wait after the resume";
    EXPECT_EQ(0u, Posted());
    EXPECT_TRUE(HVSER_InterruptPipeStopped(port_));
}

// The serial driver stops its interrupt thread only when it deletes the port, after the removal has
// suspended the pipe, and never starts it again on that port: a stop with a transfer in flight and a start
// after a stop exist in none of its paths, so the layer's start and stop routines are called here.
TEST_F(InterruptPipe, StopCancelsTheTransferAndEndsTheThread)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StartInterruptThread(&port_->Usb));   // only resumes
    EXPECT_TRUE(HVUSB_InterruptThreadExists(&port_->Usb.Interrupt)) << "the open did not start the interrupt thread";
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StopInterruptThread(&port_->Usb, 0));
    EXPECT_FALSE(HVUSB_InterruptThreadExists(&port_->Usb.Interrupt)) << "the stop kept the thread's object or handle";
    EXPECT_EQ(0u, Posted());
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StartInterruptThread(&port_->Usb));
    EXPECT_TRUE(Eventually([&] { return Posted() == 1; })) << "the new thread posted no transfer";
}

// What the driver does make of that life: the START begins the thread, the open only resumes it, and the
// REMOVE of the closed port ends it before the port goes.
TEST_F(InterruptPipe, TheStartBeginsTheThreadTheOpenOnlyResumesItAndTheRemovalEndsIt)
{
    pdo_ = Plug(u"COM5");
    port_ = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port_);
    const void* exitEvent = &port_->IntExitEvent;   // only the interrupt thread waits on it
    ASSERT_TRUE(Eventually([&] { return k::WaitsOn(exitEvent) == 1; })) << "the START began no interrupt thread";
    EXPECT_EQ(0u, Posted()) << "a closed port posted an interrupt transfer";

    file_ = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file_);
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "the open posted no interrupt transfer";
    EXPECT_EQ(1u, k::WaitsOn(exitEvent)) << "the open started a second interrupt thread";

    file_->Close();
    file_.reset();
    k::RequestPtr remove = k::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    ASSERT_TRUE(remove->Wait()) << "the REMOVE never completed: the interrupt thread did not end";
    EXPECT_EQ(STATUS_SUCCESS, remove->Status());
    port_ = nullptr;   // deleted with the port device
    EXPECT_EQ(0u, k::WaitsOn(exitEvent)) << "the interrupt thread outlived its port";
    EXPECT_EQ(0u, Posted());
}

TEST_F(InterruptPipe, DownlinkZeroPausesTheReaderAndAnyRateResumesIt)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1 && ReadsParked() == kDefaultRecords; }))
        << "the open did not post the interrupt transfer and a read on every record";
    Device()->NotifyConnectionSpeed(0, 0);   // uplink 0 without a writer to hold: no wait
    ASSERT_TRUE(Eventually([&] { return HVSER_BulkInPaused(port_) && ReadsParked() == 0; }))
        << "a downlink of 0 did not pause the reader and take its reads back";
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; })) << "no transfer was posted after the speed change";
    Device()->NotifyConnectionSpeed(1000000, 1000000);
    EXPECT_TRUE(Eventually([&] { return ReadsParked() == kDefaultRecords; }))
        << "a downlink rate did not resume the reader";
}

struct DecodeCase {
    const char* label;
    Bytes bytes;
    HVUSB_NOTIFY_KIND kind;
    USHORT state;
    ULONG down, up;
};

TEST(CdcDecode, NeedsTheBytesItsCodeCarries)
{
    const DecodeCase cases[] = {
        {"SerialState", SerialState(0x1234), HvusbNotifySerialState, 0x1234, 0, 0},
        {"SerialStateShort", SerialState(0x1234, 9), HvusbNotifyIgnored, 0, 0, 0},
        {"Speed", CdcNotification(HVUSB_CDC_SPEED_CHANGE, 0, 0, {1, 0, 0, 0, 2, 0, 0, 0}), HvusbNotifySpeedChange, 0,
         1, 2},
        {"SpeedShort", CdcNotification(HVUSB_CDC_SPEED_CHANGE, 0, 0, {1, 0, 0, 0, 2, 0, 0}), HvusbNotifyIgnored, 0, 0,
         0},
        {"Network", CdcNotification(HVUSB_CDC_NETWORK_CONNECTION, 1, 0, {}), HvusbNotifyNetworkConnection, 0, 0, 0},
        {"Response", CdcNotification(HVUSB_CDC_RESPONSE_AVAILABLE, 0, 0, {}), HvusbNotifyResponseAvailable, 0, 0, 0},
        {"Empty", {}, HvusbNotifyIgnored, 0, 0, 0},
    };
    for (const DecodeCase& c : cases) {
        HVUSB_CDC_NOTIFICATION n;
        EXPECT_EQ(c.kind, HVUSB_DecodeNotification(c.bytes.data(), (ULONG)c.bytes.size(), (ULONG)c.bytes.size(), &n))
            << c.label;
        EXPECT_EQ(c.state, n.SerialState) << c.label;
        EXPECT_EQ(c.down, n.DownlinkRate) << c.label;
        EXPECT_EQ(c.up, n.UplinkRate) << c.label;
    }
    // A transfer length beyond the buffer reads only the buffer.
    Bytes state = SerialState(0x0001);
    HVUSB_CDC_NOTIFICATION n;
    EXPECT_EQ(HvusbNotifyIgnored, HVUSB_DecodeNotification(state.data(), 4096, 9, &n));
    EXPECT_EQ(0x0020, HVUSB_SerialStateLineBits(0x0001));
    EXPECT_EQ(0x0170, HVUSB_SerialStateLineBits(0xFFFF));
}

} // namespace
} // namespace kelo::serial_test
