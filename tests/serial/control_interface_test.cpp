// The private control interface: registered on the first port only, its control files get the notify request
// and nothing else, and a notify request ends at close and at removal.
#include "power_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

const GUID kControlInterface = {0xC88E99DE, 0x6905, 0x47D6, {0xAE, 0x7E, 0xA1, 0x10, 0xAA, 0x90, 0x3B, 0x98}};

class ControlTest : public PowerTest {
protected:
    std::u16string ControlPath() { return ControlInterfacePath(); }
    std::unique_ptr<k::DeviceFile> OpenControl()
    {
        std::unique_ptr<k::DeviceFile> file;
        EXPECT_EQ(STATUS_SUCCESS, k::DeviceFile::Open(ControlPath(), &file));
        return file;
    }
};

TEST_F(ControlTest, InterfaceIsRegisteredOnTheFirstPortOnly)
{
    PDEVICE_OBJECT second = Plug(u"COM6");
    auto interfaces = k::Interfaces(kControlInterface);
    ASSERT_EQ(1u, interfaces.size());
    EXPECT_EQ(pdo_, interfaces[0].pdo);
    EXPECT_EQ(u"HVDEV_XWDM100", interfaces[0].referenceString);
    EXPECT_EQ(gControlInterfaceOwner, port_);
    Unplug(second);
}

TEST_F(ControlTest, ControlFileGetsTheNotifyRequestAndCloseEndsIt)
{
    auto control = OpenControl();
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(1, HVSER_ControlOpens(port_));
    EXPECT_EQ(0, HVUSB_PortState(port_).PortOpen);
    k::RequestPtr notify = control->IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
    ASSERT_TRUE(Eventually([&] { return NotifyNow() != nullptr; }));
    // A second one while one is pending is refused (the value it carries is not copied out for an error).
    EXPECT_EQ(STATUS_UNSUCCESSFUL, control->Ioctl(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4));
    EXPECT_EQ(STATUS_SUCCESS, control->Close());
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    EXPECT_EQ(0, HVSER_ControlOpens(port_));
    EXPECT_TRUE(Eventually([&] { return Holds() == 0; }));
}

// The control file's cleanup waits its turn behind the notify request sent before it: the notify request is
// parked first and the cleanup then ends it (a cleanup that looked only when it arrived would miss it).
TEST_F(ControlTest, CleanupQueuedBehindTheNotifyRequestEndsIt)
{
    auto portFile = Open(u"\\\\.\\COM5");
    auto control = OpenControl();
    ASSERT_NE(nullptr, portFile);
    ASSERT_NE(nullptr, control);
    // The port's dispatch thread waits in a SET_DTR while the next two requests queue.
    k::RequestPtr held = HoldDispatchThread(*portFile, pdos_.back(), port_);
    k::RequestPtr notify = control->IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
    NTSTATUS cleanup = STATUS_PENDING;
    std::thread cleaner([&] { cleanup = control->Cleanup(); });
    ASSERT_TRUE(Eventually([&] { return HVSER_DispatchEntriesQueued(port_) == 3; }));
    EXPECT_FALSE(notify->Done());
    ReleaseDispatchThread();
    cleaner.join();
    EXPECT_EQ(STATUS_SUCCESS, cleanup);
    ASSERT_TRUE(held->Wait());
    ASSERT_TRUE(notify->Wait(std::chrono::seconds(5)));
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    EXPECT_EQ(nullptr, NotifyNow());
    EXPECT_EQ(STATUS_SUCCESS, control->Close());
}

TEST_F(ControlTest, NotifyWithAShortBufferIsRefused)
{
    auto control = OpenControl();
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, control->Ioctl(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 2));
}

TEST_F(ControlTest, CancelledNotifyCompletesCancelled)
{
    auto control = OpenControl();
    k::RequestPtr notify = control->IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
    ASSERT_TRUE(Eventually([&] { return NotifyNow() != nullptr; }));
    EXPECT_TRUE(notify->Cancel());
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    EXPECT_EQ(nullptr, NotifyNow());
}

// A control file cannot reach the COM port: not its data, nor its serial control codes, while another client
// holds the port open.
TEST_F(ControlTest, ControlFileIsRefusedEverythingButNotifyCleanupAndClose)
{
    auto owner = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, owner);
    auto control = OpenControl();
    ASSERT_NE(nullptr, control);
    std::vector<uint8_t> data;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, control->Read(&data, 16));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, control->Write({1, 2, 3}));
    const ULONG codes[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_PURGE, IOCTL_SERIAL_SET_DTR,
                           IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_HVUSB_SYSTEM_POWER};
    for (ULONG code : codes) {
        EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, control->Ioctl(code, U32(0xF), 8)) << std::hex << code;
    }
    EXPECT_EQ(1, HVUSB_PortState(port_).PortOpen);
    EXPECT_EQ(STATUS_SUCCESS, control->Close());
}

// The control-file name counts only through the interface: through the COM link it is an open of the port,
// refused while the port is held.
TEST_F(ControlTest, ControlFileNameThroughTheComLinkIsNoControlFile)
{
    auto owner = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, owner);
    std::unique_ptr<k::DeviceFile> file;
    EXPECT_NE(STATUS_SUCCESS, k::DeviceFile::Open(u"\\\\.\\COM5\\HVDEV_XWDM100", &file));
    EXPECT_EQ(0, HVSER_ControlOpens(port_));
}

TEST_F(ControlTest, NotifyCompletesOnRemoval)
{
    auto control = OpenControl();
    k::RequestPtr notify = control->IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
    ASSERT_TRUE(Eventually([&] { return NotifyNow() != nullptr; }));
    bus_.MarkGone(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    EXPECT_TRUE(k::Interfaces(kControlInterface).empty());
    EXPECT_EQ(nullptr, gControlInterfaceOwner);
    control.reset();
}

// A file's cleanup ends the notify request that file sent, whether a control file or the COM port's own
// file sent it, and leaves another file's pending.
struct NotifyOwnerCase {
    const char* name;
    bool portSends;          // the COM port's file sends the notify request, else a control file
    bool portCloses;         // the COM port's file is the one closed, else the control file
    bool endsAtClose;
};

void PrintTo(const NotifyOwnerCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotifyOwnerTest : public ControlTest, public ::testing::WithParamInterface<NotifyOwnerCase> {};

TEST_P(NotifyOwnerTest, CleanupEndsOnlyTheNotifyOfItsOwnFile)
{
    const NotifyOwnerCase& c = GetParam();
    auto portFile = Open(u"\\\\.\\COM5");
    auto control = OpenControl();
    ASSERT_NE(nullptr, portFile);
    ASSERT_NE(nullptr, control);
    k::DeviceFile& sender = c.portSends ? *portFile : *control;
    k::DeviceFile& closed = c.portCloses ? *portFile : *control;
    k::RequestPtr notify = sender.IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
    ASSERT_TRUE(Eventually([&] { return NotifyNow() != nullptr; }));
    EXPECT_EQ(STATUS_SUCCESS, closed.Close());
    if (c.endsAtClose) {
        ASSERT_TRUE(notify->Wait());
        EXPECT_EQ(STATUS_CANCELLED, notify->Status());
        EXPECT_EQ(nullptr, NotifyNow());
        // The slot is free again: another file's notify request is taken.
        k::DeviceFile& other = c.portCloses ? *control : *portFile;
        auto next = other.IoctlAsync(IOCTL_HVUSB_HVDEV_NOTIFY, {}, 4);
        ASSERT_TRUE(Eventually([&] { return NotifyNow() != nullptr; }));
        EXPECT_FALSE(next->Done());
        EXPECT_EQ(STATUS_SUCCESS, other.Close());
        ASSERT_TRUE(next->Wait());
        EXPECT_EQ(STATUS_CANCELLED, next->Status());
    } else {
        EXPECT_FALSE(notify->Done());
        EXPECT_NE(nullptr, NotifyNow());
        EXPECT_EQ(STATUS_SUCCESS, sender.Close());
        ASSERT_TRUE(notify->Wait());
        EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    }
    EXPECT_EQ(nullptr, NotifyNow());
}

INSTANTIATE_TEST_SUITE_P(Files, NotifyOwnerTest,
                         ::testing::Values(NotifyOwnerCase{"PortFileClosesItsOwn", true, true, true},
                                           NotifyOwnerCase{"ControlFileClosesItsOwn", false, false, true},
                                           NotifyOwnerCase{"PortFileLeavesTheControlFiles", false, true, false},
                                           NotifyOwnerCase{"ControlFileLeavesThePortFiles", true, false, false}),
                         [](const ::testing::TestParamInfo<NotifyOwnerCase>& p) { return std::string(p.param.name); });

TEST(ControlNames, CompareByLowBytesAndBoundTheLength)
{
    std::u16string a = u"\\HVDEV_XWDM100", b = u"\\HVDEV_XWDM100", c = u"\\HVDEV_XWDM101";
    std::u16string longer(252, u'a');
    UNICODE_STRING ua = {(USHORT)(a.size() * 2), (USHORT)(a.size() * 2), a.data()};
    UNICODE_STRING ub = {(USHORT)(b.size() * 2), (USHORT)(b.size() * 2), b.data()};
    UNICODE_STRING uc = {(USHORT)(c.size() * 2), (USHORT)(c.size() * 2), c.data()};
    UNICODE_STRING ul = {(USHORT)(longer.size() * 2), (USHORT)(longer.size() * 2), longer.data()};
    EXPECT_TRUE(HVUSB_CompareCountedNames(&ua, &ub));
    EXPECT_FALSE(HVUSB_CompareCountedNames(&ua, &uc));
    EXPECT_FALSE(HVUSB_CompareCountedNames(&ul, &ul));
    b[1] = (char16_t)(0x4100 | 'H');            // the high byte is not compared
    EXPECT_TRUE(HVUSB_CompareCountedNames(&ua, &ub));
}

} // namespace
} // namespace kelo::serial_test
