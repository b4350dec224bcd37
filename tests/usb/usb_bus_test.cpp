// URBs through the stand-in's bus to the simulated module: descriptors, configuration, control and bulk
// transfers, the port requests, stall and reset, cancel, and a device that has gone.
#include "kelo/sim/hcp_codec.h"
#include "kelo/sim/hcp_device.h"
#include "kelo/sim/hcp_device_endpoint.h"
#include "usb_bus_fixture.h"

namespace kelo::usb::test {
namespace {

// Asks each PDO for its device and configuration descriptors and checks that its configuration
// starts with the interface number expected at that position in pdos_. The numbers are not
// consecutive: the second PDO starts at interface 2.
TEST_F(BusTest, EachFunctionHasItsPdoAndDescriptors)
{
    ASSERT_EQ(pdos_.size(), 4u);
    const UCHAR expectedInterface[] = {0, 2, 3, 4};
    for (size_t i = 0; i < pdos_.size(); ++i) {
        UrbCall device;
        UsbBuildGetDescriptorRequest(&device.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                     0, 0, device.data.data(), nullptr, 18, nullptr);
        EXPECT_EQ(Call(pdos_[i], device), STATUS_SUCCESS);
        EXPECT_EQ(device.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(device.urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
        EXPECT_EQ(device.data[1], USB_DEVICE_DESCRIPTOR_TYPE);

        UrbCall config;
        // The buffer length of 4096 is more than the descriptor set needs, so the returned length
        // must shrink to the wTotalLength that the set itself declares.
        UsbBuildGetDescriptorRequest(&config.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data.data(), nullptr, 4096,
                                     nullptr);
        EXPECT_EQ(Call(pdos_[i], config), STATUS_SUCCESS);
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data.data());
        EXPECT_EQ(config.urb.UrbControlDescriptorRequest.TransferBufferLength, c->wTotalLength);
        // An argument of -1 matches anything, so with five of them the parser returns the first
        // interface descriptor in the set.
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1)->bInterfaceNumber,
                  expectedInterface[i]);
    }
}

// Sends one transfer of each kind through the bus and checks the effect on the simulated function,
// not just the completion status: the control value 3 must appear as the line state and the
// written bytes must come out of TakeBulkOut.
TEST_F(BusTest, ControlAndBulkTransfersReachTheFunction)
{
    auto pipes = ConfigureModem();
    UrbCall line;
    UsbBuildVendorRequest(&line.urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_SHORT_TRANSFER_OK, 0, 0x22, 3, 2, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(Call(Modem(), line), STATUS_SUCCESS);
    EXPECT_EQ(ModemFunction().ControlLineState(), 3);

    UrbCall write;
    std::copy_n("AT\r", 3, write.data.begin());
    // The pipes are looked up by endpoint address. Bit 7 of the address is the direction, so 0x03
    // is the OUT endpoint and 0x83 the IN endpoint with the same number.
    UsbBuildInterruptOrBulkTransferRequest(&write.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x03],
                                           write.data.data(), nullptr, 3, 0, nullptr);
    EXPECT_EQ(Call(Modem(), write), STATUS_SUCCESS);
    EXPECT_EQ(ModemFunction().TakeBulkOut(), (Bytes{'A', 'T', '\r'}));

    UrbCall read;
    UsbBuildInterruptOrBulkTransferRequest(&read.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                           read.data.data(), nullptr, 512,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // No data is queued yet, so the read must stay pending in the bus. Pushing two bytes then
    // completes it, and the transfer length drops from the 512 asked for to 2;
    // USBD_SHORT_TRANSFER_OK lets such a short read count as a success.
    EXPECT_EQ(read.Send(Modem()), STATUS_PENDING);
    EXPECT_EQ(bus_.PendingUrbs(Modem()), 1u);
    ModemFunction().PushBulkIn({'O', 'K'});
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
}

// A stall is a lasting state of the pipe, not a failure of one transfer: writes go on failing
// until a pipe reset clears the halt.
TEST_F(BusTest, StallFailsTransfersUntilTheResetClearsIt)
{
    auto pipes = ConfigureModem();
    ModemFunction().AddFault({kelo::sim::Fault::Kind::Stall, kelo::sim::Target::BulkOut});
    // The fault is added once but the write is tried twice. The second failure shows that the
    // endpoint stays halted after the transfer that met the fault.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UrbCall write;
        UsbBuildInterruptOrBulkTransferRequest(&write.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x03],
                                               write.data.data(), nullptr, 1, 0, nullptr);
        EXPECT_EQ(Call(Modem(), write), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(write.urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(write.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    }
    UrbCall reset;
    // This URB is filled in by hand: the function code, the length of the pipe request variant and
    // the handle of the pipe to reset.
    reset.urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.urb.UrbPipeRequest.PipeHandle = pipes[0x03];
    EXPECT_EQ(Call(Modem(), reset), STATUS_SUCCESS);
    // The handle from before the reset is used again, so clearing the stall must leave the
    // configuration and its pipe handles valid.
    UrbCall write;
    UsbBuildInterruptOrBulkTransferRequest(&write.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x03],
                                           write.data.data(), nullptr, 1, 0, nullptr);
    EXPECT_EQ(Call(Modem(), write), STATUS_SUCCESS);
}

// A request that the module never answers can end only by cancellation, and then it must complete
// exactly once, with matching IRP and URB statuses.
TEST_F(BusTest, CancelEndsAHangingRequestOnce)
{
    ModemFunction().AddFault({kelo::sim::Fault::Kind::Hang, kelo::sim::Target::Control});
    UrbCall hung;
    UsbBuildVendorRequest(&hung.urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0xFE, 0, 0, hung.data.data(),
                          nullptr, 4, nullptr);
    EXPECT_EQ(hung.Send(Modem()), STATUS_PENDING);
    // Two seconds of simulated time pass without completing the request, so the cancel below is
    // what ends it and not a timeout.
    kelo::clock::AdvanceMs(2000);
    EXPECT_FALSE(hung.Done());
    EXPECT_TRUE(IoCancelIrp(hung.Irp()));
    ASSERT_TRUE(hung.Wait());
    EXPECT_EQ(hung.Status(), STATUS_CANCELLED);
    EXPECT_EQ(hung.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // IoCancelIrp returns TRUE only if it found a cancel routine to call. A second cancel after
    // completion must find none, and the completion count must stay at one.
    EXPECT_FALSE(IoCancelIrp(hung.Irp()));  // completed: no routine left
    EXPECT_EQ(hung.Completions(), 1);
}

// Covers an IRP that is already cancelled when it reaches the bus. No cancel routine is set at
// that point, so the bus has to look at the Cancel flag itself or the request would wait for a
// cancel that has already happened.
TEST_F(BusTest, CancelBeforeDispatchCompletesCancelled)
{
    UrbCall early;
    PIRP irp = IoAllocateIrp(Modem()->StackSize, FALSE);
    // Sets the flag directly instead of calling IoCancelIrp, as there is no driver's cancel
    // routine to run yet.
    irp->Cancel = TRUE;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    UsbBuildGetDescriptorRequest(&early.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, early.data.data(), nullptr, 18, nullptr);
    next->Parameters.Others.Argument1 = &early.urb;
    std::atomic<int> done{0};
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID c) -> NTSTATUS {
            static_cast<std::atomic<int>*>(c)->fetch_add(1);
            // Stops the I/O manager from processing the IRP any further, so the test still owns
            // it, can read IoStatus below and frees it itself.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // The dispatch routine returns STATUS_PENDING although the IRP has been completed by then, as
    // the counter shows right after the call. The real result is in IoStatus, not in the return
    // value.
    EXPECT_EQ(IoCallDriver(Modem(), irp), STATUS_PENDING);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(early.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    IoFreeIrp(irp);
}

// When the module disappears, a URB that is already waiting must be completed with an error, and
// URBs sent later must be refused at once.
TEST_F(BusTest, GoneDeviceFailsPendingAndNewUrbs)
{
    auto pipes = ConfigureModem();
    UrbCall read;
    UsbBuildInterruptOrBulkTransferRequest(&read.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                           read.data.data(), nullptr, 512, USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(read.Send(Modem()), STATUS_PENDING);
    module_->Vanish();
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(bus_.IsGone(Modem()));

    // The whole module went, so the PDO of each function must refuse, not only the one that had a
    // read pending. Send returns the error itself here instead of STATUS_PENDING.
    for (PDEVICE_OBJECT pdo : pdos_) {
        UrbCall later;
        UsbBuildGetDescriptorRequest(&later.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                     0, 0, later.data.data(), nullptr, 18, nullptr);
        EXPECT_EQ(later.Send(pdo), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(later.Status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(later.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(kelo::kernel::SurpriseRemoveDevice(Modem()), STATUS_SUCCESS);
}

// A URB sent to a PDO the bus has deleted is reported and fails; the column says who refuses it.
struct DeletedPdoCase {
    const char* name;
    bool referenced;       // the sender still holds a reference: the request reaches the bus
    NTSTATUS status;       // what the request completes with
    // In the freed case USBD_STATUS_SUCCESS does not mean that a transfer worked. The request is
    // refused before the bus sees the URB, so nothing writes an error into it.
    USBD_STATUS urbStatus; // what the URB says
};

TEST_F(BusTest, UrbToADeletedPdoIsReportedAndFails)
{
    const DeletedPdoCase cases[] = {
        {"referenced PDO: the bus refuses", true, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
        {"freed PDO: the I/O manager refuses", false, STATUS_NO_SUCH_DEVICE, USBD_STATUS_SUCCESS},
    };
    for (const DeletedPdoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kelo::kernel::Violation> seen;
        // Collects violations instead of letting them fail the test. The lambda refers to seen,
        // which lives for one pass of the loop, so the hook has to be replaced before the pass
        // ends.
        kelo::kernel::SetViolationHook([&](const kelo::kernel::Violation& v) { seen.push_back(v); });
        // Each case uses up one PDO. Taking it out of pdos_ gives the next case a different one
        // and leaves no entry for a deleted device.
        PDEVICE_OBJECT pdo = pdos_.back();
        pdos_.pop_back();
        // The reference must be taken before the removal: it keeps the object's memory valid after
        // the device is deleted, so the request can still get as far as the bus.
        if (c.referenced) {
            ObReferenceObject(pdo);
        }
        ASSERT_EQ(kelo::kernel::RemoveDevice(pdo), STATUS_SUCCESS);
        UrbCall late;
        UsbBuildGetDescriptorRequest(&late.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                     0, late.data.data(), nullptr, 18, nullptr);
        EXPECT_EQ(late.Send(pdo), c.status);
        EXPECT_EQ(late.Status(), c.status);
        EXPECT_EQ(late.urb.UrbHeader.Status, c.urbStatus);
        // One bad request must give exactly one report, and it must name the PDO that was used. In
        // the freed case the pointer is only compared, not followed.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].check, kelo::kernel::Check::DeviceUseAfterDelete);
        EXPECT_EQ(seen[0].object, pdo);
        if (c.referenced) {
            // Dropped only after the last use of the PDO, since this may be the reference that
            // keeps it in memory.
            ObDereferenceObject(pdo);
        }
        // From here on any violation is a test failure again.
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
    }
}

// Contrast with Vanish: surprise removal of one PDO completes that function's pending read and
// marks it gone, while the module stays and its other functions go on answering.
TEST_F(BusTest, SurpriseRemovalAtThePdoMakesOnlyThatFunctionGone)
{
    auto pipes = ConfigureModem();
    UrbCall read;
    UsbBuildInterruptOrBulkTransferRequest(&read.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[0x83],
                                           read.data.data(), nullptr, 512, USBD_TRANSFER_DIRECTION_IN, nullptr);
    EXPECT_EQ(read.Send(Modem()), STATUS_PENDING);
    EXPECT_EQ(kelo::kernel::SurpriseRemoveDevice(Modem()), STATUS_SUCCESS);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(bus_.IsGone(Modem()));
    // The first PDO belongs to another function. It must not be marked gone, and the descriptor
    // request below shows that it really still works.
    EXPECT_FALSE(bus_.IsGone(pdos_[0]));
    UrbCall other;
    UsbBuildGetDescriptorRequest(&other.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 other.data.data(), nullptr, 18, nullptr);
    EXPECT_EQ(Call(pdos_[0], other), STATUS_SUCCESS);
}

// The fault is triggered by a descriptor request to the modem alone. That request fails as for a
// missing device, and the effect spreads to the whole module, so all PDOs become gone.
TEST_F(BusTest, VanishFaultRemovesTheWholeModule)
{
    ModemFunction().AddFault({kelo::sim::Fault::Kind::Vanish, kelo::sim::Target::Descriptor});
    UrbCall call;
    UsbBuildGetDescriptorRequest(&call.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 call.data.data(), nullptr, 18, nullptr);
    EXPECT_EQ(Call(Modem(), call), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(module_->Vanished());
    for (PDEVICE_OBJECT pdo : pdos_) {
        EXPECT_TRUE(bus_.IsGone(pdo));
    }
}

// IOCTL_INTERNAL_USB_GET_PORT_STATUS and RESET_PORT, before and after the device went.
TEST_F(BusTest, PortRequests)
{
    // Sends one internal request and returns its status. The IRP is freed right after
    // IoCallDriver, so this suits only requests that the bus completes before its dispatch routine
    // returns. The completion routine keeps the I/O manager from finishing the IRP, which leaves
    // the freeing to this lambda.
    auto internal = [&](ULONG code, ULONG* port) {
        PIRP irp = IoAllocateIrp(Modem()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = port;
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
            TRUE, TRUE, TRUE);
        const NTSTATUS status = IoCallDriver(Modem(), irp);
        IoFreeIrp(irp);
        return status;
    };
    ULONG port = 0;
    EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    // Configuring first gives the port reset something to undo: afterwards the function must be
    // back in the unconfigured state.
    ConfigureModem();
    EXPECT_EQ(internal(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(ModemFunction().Configured());
    // An idle notification without its callback information is refused.
    EXPECT_EQ(internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr), STATUS_INVALID_PARAMETER);
    module_->Vanish();
    // Asking for the port status still succeeds once the device is gone. The answer is in the
    // flags: port held enabled and connected from the first query, so reading 0 proves that the
    // bus wrote it again. A reset, by contrast, needs a device and fails.
    EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(internal(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_DEVICE_NOT_CONNECTED);
}

// One HCP exchange with the module's HCP device: command, RESPONSE_AVAILABLE on the interrupt pipe, response.
TEST_F(BusTest, HcpRoundTripThroughTheNetworkFunction)
{
    kelo::sim::HcpDevice device;
    kelo::sim::HcpDeviceEndpoint endpoint(device);
    kelo::sim::NetworkFunction& net = *module_->Network();
    net.AttachHcp(&endpoint);
    // Detaches the endpoint on every way out, including an early return from an ASSERT. It is
    // declared after device and endpoint, so it is destroyed before them and the network function
    // is not left with a pointer to a dead object.
    struct Detach {
        kelo::sim::NetworkFunction& net;
        ~Detach() { net.AttachHcp(nullptr); }
    } detach{net};
    PDEVICE_OBJECT pdo = pdos_[0];

    Bytes config = net.Configuration();
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Takes the first interface with alternate setting 0. The second entry, with null pointers,
    // ends the list.
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(c, c, -1, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(c, list);
    UrbCall configure;
    // Sends the separately allocated select URB in place of the one inside UrbCall, because a
    // select-configuration request varies in size with its interfaces and pipes.
    configure.Send(pdo, select);
    ASSERT_TRUE(configure.Wait());
    ASSERT_EQ(configure.Status(), STATUS_SUCCESS);
    USBD_PIPE_HANDLE interrupt = nullptr;
    // The pipe information lies inside the select URB, where the bus has filled in the handles.
    // The interrupt handle must be copied out before ExFreePool below.
    for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
        if (list[0].Interface->Pipes[i].PipeType == UsbdPipeTypeInterrupt) {
            interrupt = list[0].Interface->Pipes[i].PipeHandle;
        }
    }
    ExFreePool(select);

    UrbCall notify;
    UsbBuildInterruptOrBulkTransferRequest(&notify.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), interrupt,
                                           notify.data.data(), nullptr, 64,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // The interrupt read is posted before the command, and it must pend because there is no
    // response to announce yet.
    EXPECT_EQ(notify.Send(pdo), STATUS_PENDING);

    std::vector<uint8_t> frame = kelo::sim::hcp::BuildRequest(kelo::sim::hcp::kServiceCtl, 0, 1, 0x27);
    UrbCall send;
    // UrbCall's own buffer holds the frame, so the data stays valid for the whole transfer.
    std::copy(frame.begin(), frame.end(), send.data.begin());
    UsbBuildVendorRequest(&send.urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_SHORT_TRANSFER_OK, 0, 0x00, 0, net.EncapsulatedInterface(), send.data.data(), nullptr,
                          ULONG(frame.size()), nullptr);
    EXPECT_EQ(Call(pdo, send), STATUS_SUCCESS);
    ASSERT_TRUE(notify.Wait());
    EXPECT_EQ(notify.data[1], 0x01);  // RESPONSE_AVAILABLE

    UrbCall get;
    UsbBuildVendorRequest(&get.urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x01, 0, net.EncapsulatedInterface(),
                          get.data.data(), nullptr, 4096, nullptr);
    EXPECT_EQ(Call(pdo, get), STATUS_SUCCESS);
    kelo::sim::hcp::Frame answer;
    // Parses only the bytes that were actually returned, not the 4096 asked for. The service and
    // the message id 0x27 must match the request, which ties this answer to the command sent
    // above.
    ASSERT_EQ(kelo::sim::hcp::ParseFrame(get.data.data(), get.urb.UrbControlVendorClassRequest.TransferBufferLength,
                                         answer),
              kelo::sim::hcp::ParseStatus::Ok);
    EXPECT_EQ(answer.service, kelo::sim::hcp::kServiceCtl);
    EXPECT_EQ(answer.messageId, 0x27);
}

TEST_F(BusTest, PnpAndCapabilitiesAtThePdo)
{
    EXPECT_EQ(kelo::kernel::StartDevice(Modem()), STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps{};
    // The caller fills in Size and Version before the query; they tell the driver which layout of
    // the structure it was given.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    EXPECT_EQ(kelo::kernel::QueryCapabilities(Modem(), &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
}

} // namespace
} // namespace kelo::usb::test
