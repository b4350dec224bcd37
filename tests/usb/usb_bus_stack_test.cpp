// The bus under a function driver's device stack: a pass-through driver attached to the modem's PDO starts,
// sends a synchronous URB the way a driver does (IoBuildDeviceIoControlRequest, event, wait), and is removed.
#include "usb_bus_fixture.h"

namespace kelo::usb::test {
namespace {

struct PassExtension {
    PDEVICE_OBJECT lower;
};

// Forwards every IRP unchanged to the device below. Both the lower pointer and the remove test are
// read before IoCallDriver, because the IRP may be completed and freed by the time that call
// returns.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<PassExtension*>(device->DeviceExtension);
    PDEVICE_OBJECT lower = ext->lower;
    const bool remove = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP &&
                        IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    // PoStartNextPowerIrp has to run while this driver's stack location is still the current one,
    // so it comes before the skip.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    // The lower devices have handled the removal by now. Detaching comes before deleting, and it
    // uses the local copy of the pointer because the extension goes away with the device object.
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS AddPass(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<PassExtension*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PassEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // IRP_MJ_MAXIMUM_FUNCTION is the highest valid index, not the count, hence the <=.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = PassDown;
    }
    driver->DriverExtension->AddDevice = AddPass;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

TEST_F(BusTest, UrbsPassThroughAFunctionDriversStack)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kelo::kernel::LoadDriver(u"kelopass", PassEntry, &driver), STATUS_SUCCESS);
    ASSERT_EQ(kelo::kernel::AddDevice(driver, Modem()), STATUS_SUCCESS);
    EXPECT_EQ(kelo::kernel::StartDevice(Modem()), STATUS_SUCCESS);

    PDEVICE_OBJECT top = IoGetAttachedDevice(Modem());
    ASSERT_NE(top, Modem());
    URB urb{};
    std::vector<uint8_t> buffer(18);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer.data(), nullptr, 18, nullptr);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE makes this an internal device control request. The I/O manager owns the IRP: completion
    // fills iosb, signals the event and frees the IRP, so nothing may touch irp after
    // IoCallDriver.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, top, nullptr, 0, nullptr, 0, TRUE, &event,
                                             &iosb);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER limit;
        // Negative means relative, in units of 100 ns: -2 * 10,000,000 is two seconds. The final
        // status is in iosb, which is valid only after the event is signalled.
        limit.QuadPart = -2 * 10'000'000LL;  // the module answers at once on its own thread: no time passes
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS
                     ? iosb.Status
                     : STATUS_IO_TIMEOUT;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(buffer[0], 18);

    EXPECT_EQ(kelo::kernel::RemoveDevice(Modem(), false), STATUS_SUCCESS);
    EXPECT_TRUE(kelo::kernel::UnloadDriver(driver).clean());
}

} // namespace
} // namespace kelo::usb::test
