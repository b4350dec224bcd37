// The interrupt pipe of a data port: one transfer kept posted, CDC notifications into line state, modem
// status and wait-on-mask completions (short ones ignored), the error limit, the suspend, resume and stop
// handshakes, and the connection-speed changes.
#include "cdcnotify.h"
#include "datapath_fixture.h"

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

class InterruptPipe : public DataPathTest {
protected:
    UCHAR InterruptEndpoint()
    {
        return port_->Usb.Pipes.InterfaceInfo[port_->CommInterfaceNumber]->Pipes[port_->SavedInterruptPipeIndex]
            .EndpointAddress;
    }
    size_t Posted() { return Device()->ParkedOn(InterruptEndpoint()); }

    // Sends a notification and waits until the driver has taken it and posted its next transfer.
    void Deliver(const Bytes& notification)
    {
        Device()->NotifyRaw(notification);
        ASSERT_TRUE(Eventually([&] { return Device()->NotificationsQueued() == 0 && Posted() == 1; }));
    }

    USHORT UartState()
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->WaitLock, &irql);
        USHORT state = port_->UartState;
        KeReleaseSpinLock(&port_->WaitLock, irql);
        return state;
    }
    UCHAR ModemStatus()
    {
        KIRQL irql;
        KeAcquireSpinLock(&port_->WaitLock, &irql);
        UCHAR status = port_->ModemStatus;
        KeReleaseSpinLock(&port_->WaitLock, irql);
        return status;
    }
    void SetWaitMask(ULONG mask)
    {
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0)) << "SET_WAIT_MASK";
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
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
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

TEST_F(InterruptPipe, ExactlyOneTransferStaysPosted)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    for (int i = 0; i < 20; i++) {
        Deliver(SerialState(i & 1 ? 0x0002 : 0x0000));
        EXPECT_EQ(1u, Posted());
    }
    Device()->NotifyRaw({});   // a zero-length transfer is not decoded; the next one is posted at once
    ASSERT_TRUE(Eventually([&] { return Device()->NotificationsQueued() == 0 && Posted() == 1; }));
}

TEST_F(InterruptPipe, TheErrorLimitStopsPostingButRequestsStillComplete)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    const ULONG limit = port_->RetriesOnError;
    kelo::sim::Fault fail;
    fail.kind = kelo::sim::Fault::Kind::Fail;
    fail.target = kelo::sim::Target::InterruptIn;
    fail.count = (int)limit;
    Device()->AddFault(fail);
    Device()->NotifyRaw(SerialState(0x0002));   // completes the parked transfer; the next ones fail
    ASSERT_TRUE(Eventually([&] {
        clock::AdvanceMs(50);
        return ReadUCharAcquire(&port_->Usb.Interrupt.PipeStopped) != 0;
    }));
    EXPECT_EQ(0u, Posted());

    // The completion engine keeps running.
    k::RequestPtr read = file_->ReadAsync(3);
    Device()->PushBulkIn({1, 2, 3});
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(STATUS_SUCCESS, read->Status());

    // A resume while open starts posting again with fresh counters.
    HVUSB_ResumeInterruptPipe(port_, 0);
    EXPECT_TRUE(Eventually([&] { return Posted() == 1; }));
}

TEST_F(InterruptPipe, OneFailureFewerThanTheLimitKeepsPosting)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    kelo::sim::Fault fail;
    fail.kind = kelo::sim::Fault::Kind::Fail;
    fail.target = kelo::sim::Target::InterruptIn;
    fail.count = (int)port_->RetriesOnError - 1;
    Device()->AddFault(fail);
    Device()->NotifyRaw(SerialState(0x0002));
    ASSERT_TRUE(Eventually([&] {
        clock::AdvanceMs(50);
        return Posted() == 1;
    }));
    EXPECT_EQ(0, ReadUCharAcquire(&port_->Usb.Interrupt.PipeStopped));
}

TEST_F(InterruptPipe, SuspendIsAcknowledgedAfterTheCancelledTransferAndResumeRestoresThePipe)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    const UCHAR saved = port_->SavedInterruptPipeIndex;
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SuspendInterruptPipe(port_, 1, 0, 0));
    EXPECT_EQ(0u, Posted());
    EXPECT_EQ(0xFF, ReadUCharAcquire(&port_->InterruptPipeIndex));

    // Acknowledged at once when nothing is in flight.
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SuspendInterruptPipe(port_, 1, 0, 0));

    HVUSB_ResumeInterruptPipe(port_, 0);
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    EXPECT_EQ(saved, ReadUCharAcquire(&port_->InterruptPipeIndex));
    Deliver(SerialState(0x0002));
    EXPECT_EQ(0x0018, UartState() & HVUSB_EV_LINE_BITS);
}

TEST_F(InterruptPipe, AResumeWhileClosedLeavesThePipeStopped)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    file_->Close();
    file_.reset();
    HVUSB_SuspendInterruptPipe(port_, 1, 0, 0);
    HVUSB_ResumeInterruptPipe(port_, 0);
    HVUSB_TerminateInterruptThread(port_);   // the thread has served the resume
    EXPECT_EQ(0u, Posted());
    EXPECT_NE(0, ReadUCharAcquire(&port_->Usb.Interrupt.PipeStopped));
}

TEST_F(InterruptPipe, StopCancelsTheTransferAndEndsTheThread)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StartInterruptThread(port_->Usb.Self));   // only resumes
    EXPECT_TRUE(HVUSB_InterruptThreadExists(&port_->Usb.Interrupt)) << "the open did not start the interrupt thread";
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StopInterruptThread(port_, 0));
    EXPECT_FALSE(HVUSB_InterruptThreadExists(&port_->Usb.Interrupt)) << "the stop kept the thread's object or handle";
    EXPECT_EQ(0u, Posted());
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_StartInterruptThread(port_->Usb.Self));
    EXPECT_TRUE(Eventually([&] { return Posted() == 1; }));
}

TEST_F(InterruptPipe, DownlinkZeroPausesTheReaderAndAnyRateResumesIt)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return Posted() == 1 && InFlight() == port_->Reader.Count; }));
    Device()->NotifyConnectionSpeed(0, 0);   // uplink 0 without a writer to hold: no wait
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&port_->Reader.Paused) != 0 && InFlight() == 0; }));
    ASSERT_TRUE(Eventually([&] { return Posted() == 1; }));
    Device()->NotifyConnectionSpeed(1000000, 1000000);
    EXPECT_TRUE(Eventually([&] { return InFlight() == port_->Reader.Count; }));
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
