// Open, close and cleanup of a COM port through its link: exclusive, with the open's remove-lock reference
// held for the life of the handle; the download-service name; opens through an older proxy.
#include "serial_fixture.h"
#include "hvser_inspect.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kelo::serial_test {
namespace {

struct PortKind {
    const char* label;
    LONG portType;
    UCHAR routed;  // a data port's open goes through the PnP stack and is served on the proxy
};

void PrintTo(const PortKind& c, std::ostream* os)
{
    *os << c.label;
}

class OpenClose : public SerialTest, public ::testing::WithParamInterface<PortKind> {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        portType_ = GetParam().portType;
        Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
    }
    PHVSER_PORT_EXTENSION port_ = nullptr;
};

TEST_P(OpenClose, OpenIsExclusiveAndCloseGivesTheReferenceBack)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto first = Open(u"\\\\.\\COM5", &status);
    ASSERT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(1, HVUSB_PortState(port_).PortOpen);
    EXPECT_EQ(GetParam().routed, HVUSB_PortState(port_).RoutedOpen);
    EXPECT_EQ(1, HVSER_OpenReferences(port_));

    auto second = Open(u"\\\\.\\COM5", &status);
    EXPECT_EQ(STATUS_DEVICE_BUSY, status);
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, HVSER_OpenReferences(port_));

    EXPECT_EQ(STATUS_SUCCESS, first->Cleanup());
    EXPECT_EQ(STATUS_SUCCESS, first->Close());
    EXPECT_EQ(0, HVUSB_PortState(port_).PortOpen);
    EXPECT_EQ(0, HVUSB_PortState(port_).RoutedOpen);
    EXPECT_EQ(0, HVSER_OpenReferences(port_));
    EXPECT_EQ(0, HVSER_IrpReferences(port_));

    auto again = Open(u"\\\\.\\COM5", &status);
    EXPECT_EQ(STATUS_SUCCESS, status);
}

TEST_P(OpenClose, CleanupCancelsThePendedRequests)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    k::RequestPtr notify = file->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);
    EXPECT_FALSE(wait->Done());
    EXPECT_FALSE(notify->Done());
    EXPECT_EQ(STATUS_SUCCESS, file->Cleanup());
    ASSERT_TRUE(wait->Wait());
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(STATUS_CANCELLED, wait->Status());
    EXPECT_EQ(STATUS_CANCELLED, notify->Status());
    EXPECT_EQ(0u, wait->Information());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_EQ(0, HVSER_IrpReferences(port_));
}

// A cleanup that arrives while another cleanup of the port runs returns at once and cancels nothing; the
// running one does the work. The first is the file's own, held where it waits for the read thread to end: the
// read thread waits for its completed reads to be handed back by the interrupt thread, which is held.
TEST_P(OpenClose, CleanupWhileAnotherRunsReturnsAtOnce)
{
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    PDEVICE_OBJECT portDevice = PortDevice(u"\\Device\\HVUSB_COM5_1");
    // The wait waits for a break (the mask the hold sets), which never comes.
    InterruptThreadHold hold(portDevice);
    ASSERT_TRUE(hold.Hold()) << "the interrupt thread never reached the held completion";
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_FALSE(wait->Done());
    // Enough reads completed for the read thread to wait until the interrupt thread has handed them back.
    std::vector<k::RequestPtr> reads;
    for (int i = 0; i < 3; i++) {
        reads.push_back(file->ReadAsync(1));
    }
    FunctionOf(pdos_.back())->PushBulkIn({1, 2, 3});
    ASSERT_TRUE(Eventually([&] { return k::WaitsOn(&port_->ReadDrainedEvent) == 1; }))
        << "the read thread never waited for its completed reads to be handed back";
    std::atomic<NTSTATUS> cleanup{STATUS_PENDING};
    std::thread first([&] {
        k::BusyScope busy;
        cleanup = file->Cleanup();
    });
    const bool running = Eventually([&] { return HVSER_CleanupRunning(port_) != FALSE; });
    EXPECT_TRUE(running) << "the file's cleanup never began";
    // The second one on a thread of its own: were it to wait for the first, the test fails, not hangs.
    std::atomic<NTSTATUS> second{STATUS_PENDING};
    auto other = std::make_unique<k::TestThread>([&] { second = HVSER_CleanupPort(portDevice, nullptr); });
    EXPECT_TRUE(Eventually([&] { return second.load() != STATUS_PENDING; }, std::chrono::seconds(10)))
        << "the second cleanup did not return at once";
    EXPECT_FALSE(wait->Done());
    EXPECT_TRUE(HVSER_CleanupRunning(port_)) << "the second cleanup ended the first one's mark";
    hold.Release();
    LetTheClockRun();  // a second cleanup that did wait polls on the clock
    other.reset();
    first.join();
    EXPECT_EQ(STATUS_SUCCESS, second.load());
    EXPECT_EQ(STATUS_SUCCESS, cleanup.load());
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_CANCELLED, wait->Status());
    for (const k::RequestPtr& read : reads) {
        EXPECT_TRUE(read->Wait()) << "a read was left pending";
    }
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

INSTANTIATE_TEST_SUITE_P(Ports, OpenClose,
                         ::testing::Values(PortKind{"DataPort", HVUSB_PORT_DATA, 1},
                                           PortKind{"DiagnosticsPort", HVUSB_PORT_DIAG, 0}),
                         [](const ::testing::TestParamInfo<PortKind>& p) { return std::string(p.param.label); });

using OpenTest = SerialTest;

struct DownloadName {
    const char* label;
    std::u16string path;
    NTSTATUS expected;
};

class DownloadService : public SerialTest, public ::testing::WithParamInterface<DownloadName> {};

TEST_P(DownloadService, OpensOnlyWithItsName)
{
    portType_ = HVUSB_PORT_DIAG;
    PortOptions options;
    options.driverDwords = {{u"HVDeviceFunction", HVUSB_FUNCTION_DOWNLOAD}};
    Plug(u"COM7", options);
    NTSTATUS status = STATUS_SUCCESS;
    auto file = Open(GetParam().path, &status);
    EXPECT_EQ(GetParam().expected, status);
}

INSTANTIATE_TEST_SUITE_P(Names, DownloadService,
                         ::testing::Values(DownloadName{"Service", u"\\\\.\\COM7\\HDLService", STATUS_SUCCESS},
                                           DownloadName{"OtherName", u"\\\\.\\COM7\\HDLServicf", STATUS_UNSUCCESSFUL},
                                           DownloadName{"NoName", u"\\\\.\\COM7", STATUS_UNSUCCESSFUL},
                                           DownloadName{"LongerName", u"\\\\.\\COM7\\HDLService2", STATUS_UNSUCCESSFUL}),
                         [](const ::testing::TestParamInfo<DownloadName>& p) { return std::string(p.param.label); });

// Set-information classes: allocation (19) and end-of-file (20) succeed without effect, any other is invalid.
TEST_F(OpenTest, SetInformationAcceptsOnlyAllocationAndEndOfFile)
{
    const struct {
        ULONG infoClass;
        NTSTATUS status;
    } cases[] = {{19, STATUS_SUCCESS}, {20, STATUS_SUCCESS}, {4, STATUS_INVALID_PARAMETER},
                 {18, STATUS_INVALID_PARAMETER}, {21, STATUS_INVALID_PARAMETER}};
    Plug(u"COM5");
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, SendOnFile(*file, IRP_MJ_SET_INFORMATION, [&](PIO_STACK_LOCATION stack) {
                      stack->Parameters.SetFile.FileInformationClass = (FILE_INFORMATION_CLASS)c.infoClass;
                      stack->Parameters.SetFile.Length = 8;
                  })) << c.infoClass;
        EXPECT_EQ(1, HVUSB_PortState(port).PortOpen) << c.infoClass;
    }
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

// The name under which the stand-in's bus created a PDO (a file opened by it goes to the top of its stack).
std::u16string PdoName(PDEVICE_OBJECT pdo)
{
    for (int n = 0; n < 1000; n++) {
        std::u16string name = u"\\Device\\KeloPdo";
        std::string digits = std::to_string(n);
        name += std::u16string(4 - std::min<size_t>(4, digits.size()), u'0') + std::u16string(digits.begin(), digits.end());
        if (k::FindDevice(name) == pdo) {
            return name;
        }
    }
    return u"";
}

// After the port was plugged in again before the old stack's REMOVE, a create on the old stack arrives on an
// older proxy and is refused: busy while the port is open, else unsuccessful.
TEST_F(OpenTest, CreateThroughAnOlderProxyIsRefused)
{
    const struct {
        bool portOpen;
        NTSTATUS status;
    } cases[] = {{true, STATUS_DEVICE_BUSY}, {false, STATUS_UNSUCCESSFUL}};
    for (const auto& c : cases) {
        PDEVICE_OBJECT oldPdo = Plug(u"COM5");
        auto owner = c.portOpen ? Open(u"\\\\.\\COM5") : nullptr;
        ASSERT_EQ(c.portOpen, owner != nullptr);
        EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(oldPdo));
        PDEVICE_OBJECT newPdo = Replug(oldPdo, u"COM5");
        PDEVICE_OBJECT portDevice = HVSER_FindPortDevice(IoGetAttachedDevice(newPdo), PASSIVE_LEVEL);
        ASSERT_NE(nullptr, portDevice);
        PHVSER_PORT_EXTENSION port = HVUSB_Port(portDevice);
        ASSERT_EQ(IoGetAttachedDevice(newPdo), HVUSB_CurrentProxy(port));
        const std::u16string olderStack = PdoName(oldPdo);
        ASSERT_FALSE(olderStack.empty());
        NTSTATUS status = STATUS_SUCCESS;
        auto late = Open(olderStack, &status);
        EXPECT_EQ(c.status, status) << c.portOpen;
        EXPECT_EQ(c.portOpen ? 1 : 0, HVSER_OpenReferences(port)) << c.portOpen;
        EXPECT_EQ(c.portOpen ? 1 : 0, HVUSB_PortState(port).PortOpen) << c.portOpen;
        owner.reset();
        Unplug(oldPdo);
        Unplug(newPdo);
    }
}

TEST_F(OpenTest, UnknownDeviceOpenFails)
{
    NTSTATUS status = STATUS_SUCCESS;
    Open(u"\\\\.\\COM9", &status);
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
}

} // namespace
} // namespace kelo::serial_test
