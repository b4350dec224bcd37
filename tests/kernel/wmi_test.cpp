// The stand-in's WMI: registration records and the WMI library dispatching query and change requests to a
// provider's callbacks.
#include <wmilib.h>

#include "fixture.h"

namespace k = kelo::kernel;

namespace {

const GUID kBlock = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
const GUID kUnknown = {0x99999999, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
// One block with one instance and no flags. SetUp passes a count of 1 beside this array in the
// context, so a GUID added here needs that count raised too.
WMIGUIDREGINFO gGuids[] = {{&kBlock, 1, 0}};
UCHAR gValue = 7;
ULONG gLastItem = 0;

NTSTATUS Query(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG, PULONG lengths, ULONG avail, PUCHAR buffer)
{
    // With no room, nothing is written, and the 1 passed on is the size needed; the short-buffer
    // test reads it back as information.
    if (avail < 1) {
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 1, IO_NO_INCREMENT);
    }
    buffer[0] = gValue;
    lengths[0] = 1;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 1, IO_NO_INCREMENT);
}

NTSTATUS SetBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG size, PUCHAR buffer)
{
    // A change of zero bytes keeps the old value, because buffer[0] may be read only when size is
    // at least 1.
    gValue = size > 0 ? buffer[0] : gValue;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 1, IO_NO_INCREMENT);
}

NTSTATUS SetItem(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG item, ULONG size, PUCHAR buffer)
{
    gLastItem = item;
    gValue = size > 0 ? buffer[0] : gValue;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

class WmiTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Positional: block count, block list, registration query, block query, block change, item
        // change, then method and function control. A null entry leaves that callback out.
        context_ = {1, gGuids, nullptr, Query, SetBlock, SetItem, nullptr, nullptr};
        k::PdoSpec spec;
        // The handler holds this and hands out context_, so the device has to go before the
        // fixture does; TearDown removes it.
        spec.handler = [this](PDEVICE_OBJECT pdo, PIRP irp) {
            SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
            NTSTATUS status = WmiSystemControl(&context_, pdo, irp, &disposition);
            // IrpProcessed means the request has already been completed, for instance by a
            // callback through WmiCompleteRequest, and must not be touched again. Any other
            // disposition is completed here, or the request would never finish.
            if (disposition != IrpProcessed) {
                irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_NOT_SUPPORTED;
            }
            return status;
        };
        pdo_ = k::CreatePdo(spec);
    }
    void TearDown() override
    {
        k::RemoveDevice(pdo_);
        KernelTest::TearDown();
    }
    WMILIB_CONTEXT context_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(WmiTest, RegistrationIsRecordedOnce)
{
    EXPECT_FALSE(k::WmiIsRegistered(pdo_));
    EXPECT_EQ(STATUS_SUCCESS, IoWMIRegistrationControl(pdo_, WMIREG_ACTION_REGISTER));
    EXPECT_TRUE(k::WmiIsRegistered(pdo_));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, IoWMIRegistrationControl(pdo_, WMIREG_ACTION_REGISTER));
    EXPECT_EQ(STATUS_SUCCESS, IoWMIRegistrationControl(pdo_, WMIREG_ACTION_DEREGISTER));
    EXPECT_FALSE(k::WmiIsRegistered(pdo_));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, IoWMIRegistrationControl(pdo_, WMIREG_ACTION_DEREGISTER));
}

TEST_F(WmiTest, QueryAndChangeReachTheCallbacks)
{
    // The value is file-level and outlives a test, so the starting 7 is set here and not assumed.
    gValue = 7;
    k::WmiResult q = k::WmiQuery(pdo_, kBlock, 4);
    EXPECT_EQ(STATUS_SUCCESS, q.status);
    EXPECT_EQ(std::vector<uint8_t>{7}, q.data);
    EXPECT_EQ(1u, q.instanceLength);
    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetBlock(pdo_, kBlock, {3}).status);
    EXPECT_EQ(3, gValue);
    EXPECT_EQ(STATUS_SUCCESS, k::WmiSetItem(pdo_, kBlock, 5, {4}).status);
    EXPECT_EQ(4, gValue);
    EXPECT_EQ(5u, gLastItem);
}

TEST_F(WmiTest, ShortBufferReportsTheSizeNeededAndUnknownGuidsAreRefused)
{
    k::WmiResult q = k::WmiQuery(pdo_, kBlock, 0);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, q.status);
    EXPECT_EQ(1u, q.information);
    EXPECT_EQ(STATUS_WMI_GUID_NOT_FOUND, k::WmiQuery(pdo_, kUnknown, 4).status);
}

} // namespace
