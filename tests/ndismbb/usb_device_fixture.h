// The transport's device on its own, without the miniport: made on the simulated module's network function,
// whose HCP side is a recording endpoint. Its settings are the values a test stores in the function's driver
// key before the device is made (StoreSettings), read by the transport through NDIS as on a real machine;
// the adapter it reads them for is the fixture's, with a handle to that device's configuration.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "hvusb_data.h"
#include "hvusb_net.h"
#include "kelo/clock.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_device_configuration.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "mp_adapter.h"
#include "transport_contract.h"
#include "usb_endpoint.h"

namespace kelo::test {

// Waits until `done` holds, bounded by real time (a look returns at once while the stand-in is idle, so a
// count of looks gives a loaded machine only a few seconds).
template <class Done>
bool Eventually(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        kernel::Settle(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when done() holds on every look for a while (the event had its chance to act).
template <class Done>
bool Stays(Done done)
{
    for (int i = 0; i < 25; i++) {
        kernel::Settle(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!done()) {
            return false;
        }
    }
    return true;
}

// The module and bus of the running test; made after the kernel was reset, gone with Destroy.
struct UsbWorld {
    std::unique_ptr<clock::VirtualScope> clock;  // time moves only when a test moves it
    std::unique_ptr<usb::Bus> bus;
    std::unique_ptr<sim::Module> module;
    sim::NetworkFunction* function = nullptr;
    RecordingEndpoint endpoint;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<MP_ADAPTER> adapter;

    static void Make(const sim::NetworkLayout& layout);
    PDEVICE_OBJECT Create(PDRIVER_OBJECT driver)
    {
        return HVUSB_CreateDevice(adapter.get(), driver, pdo, nullptr, pdo, 0, "hnet0001");
    }
    static void Destroy(PDEVICE_OBJECT device);
};

inline UsbWorld* gWorld = nullptr;

inline void UsbWorld::Make(const sim::NetworkLayout& layout)
{
    delete gWorld;
    gWorld = new UsbWorld();
    gWorld->clock = std::make_unique<clock::VirtualScope>();
    gWorld->bus = std::make_unique<usb::Bus>();
    gWorld->module = std::make_unique<sim::Module>();
    gWorld->function = &gWorld->module->AddNetwork(layout);
    gWorld->function->AttachHcp(&gWorld->endpoint);
    kernel::PdoSpec spec;
    spec.instanceId = u"USB\\VID_2A1C&PID_0101&MI_00\\0001";
    gWorld->pdo = gWorld->bus->AddFunction(gWorld->function, spec);
    gWorld->adapter = std::make_unique<MP_ADAPTER>();
    gWorld->adapter->AdapterHandle = ndis::DeviceConfigurationHandle(gWorld->pdo);
    // No miniport runs here: its events made as its setup makes them, so the transport's report of a return
    // to D0 finds the one it sets.
    for (ULONG i = 0; i < MpMainEventCount; i++) {
        KeInitializeEvent(&gWorld->adapter->MainEvents[i], NotificationEvent, FALSE);
    }
    // The driver-wide state as the miniport's entry sets it up before any device is made.
    MPDetectNdisVersion();
    MPInitGlobals();
}

inline void UsbWorld::Destroy(PDEVICE_OBJECT device)
{
    if (device != nullptr) {
        HVUSB_DeleteDevice(device);
    }
    HVUSB_FreeNotificationSlots(nullptr);
    ndis::ReleaseDeviceConfiguration(gWorld->adapter->AdapterHandle);
    kernel::RemoveDevice(gWorld->pdo);
    gWorld->function->AttachHcp(nullptr);
    delete gWorld;
    gWorld = nullptr;
}

// Waits until the module has given every queued response and the transport has handled each.
inline bool ResponsesHandled(PDEVICE_OBJECT device)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(device);
    const bool done = Eventually([&] { return gWorld->endpoint.Waiting() == 0 && ReadAcquire((volatile LONG*)ReadPointerAcquire((PVOID volatile*)&ext->ResponseCounter)) == 0; });
    kernel::Settle();
    return done;
}

// The module (the world's, unless another function is named) holds the next send-control request on the
// clock for `ms` (within the transport's limit on a synchronous request): the dispatch thread that sends it is
// inside it until time moves.
inline void DelayNextSend(int64_t ms, sim::NetworkFunction* function = nullptr)
{
    sim::Fault slow;
    slow.kind = sim::Fault::Kind::Delay;
    slow.target = sim::Target::Control;
    slow.request = 0x00;   // SEND_ENCAPSULATED_COMMAND
    slow.delayMs = ms;
    (function != nullptr ? function : gWorld->function)->AddFault(slow);
}

// The bulk-in transfers the device holds for the transport.
inline size_t BulkInParked(PDEVICE_OBJECT device)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(device);
    const HVUSB_USB_PIPES& pipes = ext->Usb.Pipes;
    return gWorld->function->ParkedOn(pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].EndpointAddress);
}

// The reads enabled as the miniport enables them once its data connection is up; true once every record's
// transfer waits at the device.
inline bool EnableReads(PDEVICE_OBJECT device)
{
    HVUSB_PauseReads(device, TRUE);
    return Eventually([&] { return BulkInParked(device) == HVUSB_L2_RECORDS; });
}

// One PnP request the miniport's way, recording its completion.
struct PnpCall {
    PIRP irp = nullptr;
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_PENDING;
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        PnpCall* self = (PnpCall*)context;
        self->status = irp->IoStatus.Status;
        self->completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PnpCall(PDEVICE_OBJECT device, UCHAR minor)
    {
        irp = IoAllocateIrp((CCHAR)(device->StackSize + HVUSB_PNP_STACK_EXTRA), FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        IoSetCompletionRoutine(irp, Done, this, TRUE, TRUE, TRUE);
        HVUSB_CallDevice(device, irp);
    }
    ~PnpCall() { IoFreeIrp(irp); }
};

inline NTSTATUS UsbDeviceDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class UsbDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        UsbWorld::Make(Layout());
        StoreSettings(kernel::DriverKeyPath(gWorld->pdo));
        BeforeDevice();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(kernel::LoadDriver(u"hvusbdevice", UsbDeviceDriverEntry, &driver_), STATUS_SUCCESS);
        device_ = gWorld->Create(driver_);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        // A test may end while a driver thread is in a timed wait on the frozen virtual clock: the teardown
        // would wait for it for ever. From here the clock moves whenever every stand-in thread waits.
        kernel::SetAutoAdvance(true);
        UsbWorld::Destroy(device_);
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        EXPECT_TRUE(report.clean()) << report.text();
        EXPECT_EQ(kernel::PoolOutstanding(), 0u);
        kernel::SetViolationHook({});
        kernel::Reset();
    }
    virtual sim::NetworkLayout Layout() const { return {}; }
    // Values for the driver key the device reads its settings from when it is made (none: the defaults).
    virtual void StoreSettings(const std::u16string& driverKey) { (void)driverKey; }
    // What the bus is to report to the device it makes (its capabilities, ...): none, the bus's defaults.
    virtual void BeforeDevice() {}

    PHVNET_DEVICE_EXTENSION Ext() const { return HVUSB_Ext(device_); }
    std::unique_ptr<Call> Send(Frame frame)
    {
        return std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL, std::move(frame), 0);
    }
    std::unique_ptr<Call> Read(ULONG length = HVUSB_MAX_CONTROL_RESPONSE)
    {
        return std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL, Frame{}, length);
    }
    LONG ControlReads() const { return HVUSB_IrpQueueDepth(&HVUSB_Ext(device_)->ControlReadQueue); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

} // namespace kelo::test
