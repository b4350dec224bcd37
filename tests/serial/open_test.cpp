// Open, close and cleanup of a COM port through its link: exclusive, with the open's remove-lock reference
// held for the life of the handle; the download-service name; opens through an older proxy.
#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

struct PortKind {
    const char* label;
    LONG portType;
    UCHAR routed;  // a data port's open goes through the PnP stack and is served on the proxy
};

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
    PHVUSB_DEVICE_EXTENSION port_ = nullptr;
};

TEST_P(OpenClose, OpenIsExclusiveAndCloseGivesTheReferenceBack)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto first = Open(u"\\\\.\\COM5", &status);
    ASSERT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(1, port_->PortOpen);
    EXPECT_EQ(GetParam().routed, port_->RoutedOpen);
    EXPECT_EQ(1, port_->OpenRefCount);

    auto second = Open(u"\\\\.\\COM5", &status);
    EXPECT_EQ(STATUS_DEVICE_BUSY, status);
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, port_->OpenRefCount);

    EXPECT_EQ(STATUS_SUCCESS, first->Cleanup());
    EXPECT_EQ(STATUS_SUCCESS, first->Close());
    EXPECT_EQ(0, port_->PortOpen);
    EXPECT_EQ(0, port_->RoutedOpen);
    EXPECT_EQ(0, port_->OpenRefCount);
    EXPECT_EQ(0, port_->IrpRefCount);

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
    EXPECT_EQ(0, port_->IrpRefCount);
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

TEST_F(OpenTest, UnknownDeviceOpenFails)
{
    NTSTATUS status = STATUS_SUCCESS;
    Open(u"\\\\.\\COM9", &status);
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
}

} // namespace
} // namespace kelo::serial_test
