// A device's configuration opened without a miniport: the handle opens the driver key the device has, the
// way an adapter's handle opens its own, and a released handle opens nothing.
#include <gtest/gtest.h>

#include "kelo/kernel_host.h"
#include "kelo/ndis_device_configuration.h"
#include "kelo/ndis_host.h"

namespace kelo::test {
namespace {

// Opens a configuration from a handle made for a bare device object and reads a value back through
// the NDIS calls, with no miniport registered. SetUp resets the kernel and NDIS hosts and creates
// the device object. The handle then goes from DeviceConfigurationHandle through Open, and ends at
// ReleaseDeviceConfiguration.
class DeviceConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        ndis::Reset();
        pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_0001&PID_0003\\1");
    }
    void TearDown() override
    {
        // The hook is still installed here, so a violation reported during this reset fails the
        // test.
        ndis::Reset();
        kernel::SetViolationHook({});
        kernel::Reset();
    }
    static NDIS_STATUS Open(NDIS_HANDLE handle, NDIS_HANDLE* configuration)
    {
        NDIS_CONFIGURATION_OBJECT object{
            {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1}, handle, 0};
        return NdisOpenConfigurationEx(&object, configuration);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DeviceConfiguration, TheHandleOpensTheDevicesDriverKey)
{
    // Written straight into the device's driver key before the open, so reading 42 back shows that
    // the handle led to that key.
    kernel::RegSetDword(kernel::DriverKeyPath(pdo_), u"Number", 42);
    NDIS_HANDLE handle = ndis::DeviceConfigurationHandle(pdo_);
    NDIS_HANDLE configuration = nullptr;
    ASSERT_EQ(Open(handle, &configuration), NDIS_STATUS_SUCCESS);
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NDIS_STRING name;
    RtlInitUnicodeString(&name, u"Number");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterInteger);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(value->ParameterData.IntegerData, 42u);
    NdisCloseConfiguration(configuration);
    ndis::ReleaseDeviceConfiguration(handle);
}

TEST_F(DeviceConfiguration, AReleasedHandleOpensNothing)
{
    NDIS_HANDLE handle = ndis::DeviceConfigurationHandle(pdo_);
    ndis::ReleaseDeviceConfiguration(handle);
    // Starts null, so the last check fails if the refused open stores a handle.
    NDIS_HANDLE configuration = nullptr;
    EXPECT_EQ(Open(handle, &configuration), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(configuration, nullptr);
}

} // namespace
} // namespace kelo::test
