// The serial driver's test fixture.
#include "serial_fixture.h"

#include <algorithm>

namespace kelo::serial_test {

// Least significant byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> U32(uint32_t value)
{
    return {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

uint32_t AsU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t value = 0;
    // Bytes past the end of the buffer count as zero, so a short answer never reads out of bounds:
    // {1, 2, 3, 4} at offset 2 gives 0x0403.
    for (size_t i = 0; i < 4 && offset + i < bytes.size(); i++) {
        value |= (uint32_t)bytes[offset + i] << (8 * i);
    }
    return value;
}

kelo::sim::SerialLayout LayoutFor(LONG portType)
{
    kelo::sim::SerialLayout layout = kelo::sim::ModemLayout();
    if (portType == HVUSB_PORT_DIAG) {
        layout = kelo::sim::DiagnosticsLayout();
    } else if (portType == HVUSB_PORT_NO_PIPES) {
        layout.bulkPipes = false;
        layout.interruptPipe = false;
    }
    return layout;
}

// The kernel state is reset before the clock and module are built on it, and the violation hook is
// in place before the driver loads, so a violation during DriverEntry fails the test too.
void SerialTest::SetUp()
{
    k::Reset();
    clock_ = std::make_unique<clock::VirtualScope>();
    module_ = std::make_unique<kelo::sim::Module>();
    functions_.clear();
    k::SetViolationHook([](const k::Violation& v) { ADD_FAILURE() << "verifier: " << v.message; });
    if (loadInSetUp_) {
        ASSERT_EQ(STATUS_SUCCESS, Load());
    }
}

// Devices go before the driver, and the module goes after both because functions_ holds plain
// pointers to its functions. The violation hook stays set through removal and unload, so what the
// verifier finds there still counts against the test.
void SerialTest::TearDown()
{
    LetTheClockRun();
    for (PDEVICE_OBJECT pdo : pdos_) {
        k::RemoveDevice(pdo);
    }
    pdos_.clear();
    // Null when the driver never loaded or the test has already unloaded it through
    // UnloadAndCheckClean.
    if (driver_ != nullptr) {
        UnloadAndCheckClean();
    }
    module_.reset();
    functions_.clear();
    k::SetViolationHook({});
    clock_.reset();
    k::Reset();
}

void SerialTest::DelayClassRequest(PDEVICE_OBJECT pdo, int request)
{
    kelo::sim::Fault delay;
    delay.kind = kelo::sim::Fault::Kind::Delay;
    delay.target = kelo::sim::Target::Control;
    delay.request = request;
    delay.delayMs = 1000;
    FunctionOf(pdo)->AddFault(delay);
}

k::RequestPtr SerialTest::HoldDispatchThread(k::DeviceFile& file, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION port)
{
    // Counted before the request is sent, so an answer delayed earlier in the test cannot satisfy
    // the wait below.
    const size_t delayed = FunctionOf(pdo)->DelayedAnswers();
    // The delay must be in place before the SET_DTR goes out, or the device could answer at once.
    // Its 1000 ms match the step ReleaseDispatchThread takes.
    DelayClassRequest(pdo, 0x22);
    k::RequestPtr held = file.IoctlAsync(IOCTL_SERIAL_SET_DTR, {}, 0);
    // Held once the device has the request (the clock must not move before its delay is counted from now).
    EXPECT_TRUE(Eventually([&] { return FunctionOf(pdo)->DelayedAnswers() > delayed; }));
    return held;
}

NTSTATUS SerialTest::Load()
{
    return k::LoadDriver(u"keloserial", DriverEntry, &driver_);
}

void SerialTest::UnloadAndCheckClean()
{
    k::UnloadReport report = k::UnloadDriver(driver_);
    driver_ = nullptr;
    EXPECT_TRUE(report.clean()) << report.text();
    EXPECT_EQ(0u, k::PoolOutstanding());
}

PDEVICE_OBJECT SerialTest::Plug(const std::u16string& name, const PortOptions& options, NTSTATUS* addStatus)
{
    k::PdoSpec spec;
    spec.className = options.className;
    // The counter keeps generated IDs apart: the first port gets MI_00, the second MI_01.
    spec.instanceId = options.instanceId.empty()
                          ? u"USB\\VID_1234&PID_5678&MI_0" + k::FromUtf8(std::to_string(instance_++)) + u"\\0001"
                          : options.instanceId;
    kelo::sim::Function* function = nullptr;
    // A raw configuration wins over a layout; rawDevice on its own has no effect.
    if (options.rawConfiguration) {
        function = &module_->AddRaw(options.rawDevice.value_or(module_->DeviceDescriptor()), *options.rawConfiguration);
    } else {
        function = &module_->AddSerial(options.layout.value_or(LayoutFor(portType_)));
    }
    PDEVICE_OBJECT pdo = bus_.AddFunction(function, spec);
    functions_[pdo] = function;
    instanceIds_[pdo] = spec.instanceId;
    // The registry values are written before AddDevice, so the driver can find them from its first
    // call for this PDO on.
    if (options.hasPortName) {
        k::RegSetString(k::DeviceKeyPath(pdo), u"PortName", name);
    }
    for (const auto& value : options.driverDwords) {
        k::RegSetDword(k::DriverKeyPath(pdo), value.first, value.second);
    }
    for (const auto& value : options.driverStrings) {
        k::RegSetString(k::DriverKeyPath(pdo), value.first, value.second);
    }
    NTSTATUS status = k::AddDevice(driver_, pdo);
    if (addStatus != nullptr) {
        *addStatus = status;
    }
    // Kept even when AddDevice failed, so that TearDown still removes the PDO.
    pdos_.push_back(pdo);
    if (NT_SUCCESS(status) && options.start) {
        EXPECT_EQ(STATUS_SUCCESS, Start(pdo));
    }
    return pdo;
}

NTSTATUS SerialTest::Start(PDEVICE_OBJECT pdo, int64_t maxMs)
{
    return SendPnpOnVirtualTime(pdo, IRP_MN_START_DEVICE, maxMs);
}

NTSTATUS SerialTest::SendPnpOnVirtualTime(PDEVICE_OBJECT pdo, UCHAR minor, int64_t maxMs)
{
    k::RequestPtr request = k::SendPnpAsync(pdo, minor);
    // The request is checked before the clock moves, so one that completes promptly costs no
    // virtual time. Each further pass waits up to 50 ms of real time and then moves the clock 5
    // ms; the default limit of 5000 ms allows 1000 such steps.
    for (int64_t moved = 0; !request->Wait(std::chrono::milliseconds(50)) && moved < maxMs; moved += 5) {
        k::AdvanceMsAndSettle(5);
    }
    EXPECT_TRUE(request->Wait());
    return request->Status();
}

kelo::sim::Function* SerialTest::FunctionOf(PDEVICE_OBJECT pdo)
{
    auto it = functions_.find(pdo);
    return it == functions_.end() ? nullptr : it->second;
}

// Null for a function plugged from raw bytes that is no serial function, and for a PDO that was
// never plugged.
kelo::sim::SerialFunction* SerialTest::SerialOf(PDEVICE_OBJECT pdo)
{
    return dynamic_cast<kelo::sim::SerialFunction*>(FunctionOf(pdo));
}

PDEVICE_OBJECT SerialTest::Replug(PDEVICE_OBJECT oldPdo, const std::u16string& name)
{
    PortOptions options;
    // Only the instance ID carries over. The layout comes from portType_ again, so options given
    // to the first Plug must be repeated by calling Plug directly.
    options.instanceId = instanceIds_[oldPdo];
    return Plug(name, options);
}

void SerialTest::Unplug(PDEVICE_OBJECT pdo)
{
    EXPECT_EQ(STATUS_SUCCESS, k::RemoveDevice(pdo));
    // Taken off the list so that TearDown does not remove it a second time; its instance ID stays
    // recorded.
    pdos_.erase(std::remove(pdos_.begin(), pdos_.end(), pdo), pdos_.end());
}

PDEVICE_OBJECT SerialTest::PortDevice(const std::u16string& deviceName)
{
    return k::FindDevice(deviceName);
}

PHVSER_PORT_EXTENSION SerialTest::Port(const std::u16string& deviceName)
{
    PDEVICE_OBJECT device = PortDevice(deviceName);
    return device ? HVUSB_Port(device) : nullptr;
}

std::unique_ptr<k::DeviceFile> SerialTest::Open(const std::u16string& path, NTSTATUS* status)
{
    std::unique_ptr<k::DeviceFile> file;
    NTSTATUS result = k::DeviceFile::Open(path, &file);
    if (status != nullptr) {
        *status = result;
    }
    return NT_SUCCESS(result) ? std::move(file) : nullptr;
}

namespace {

// Stopping completion here leaves the IRP with SendOnFile, which still has to read its status and
// free it.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

const GUID kControlInterfaceGuid = {0xC88E99DE, 0x6905, 0x47D6, {0xAE, 0x7E, 0xA1, 0x10, 0xAA, 0x90, 0x3B, 0x98}};

} // namespace

NTSTATUS SerialTest::SendOnFile(k::DeviceFile& file, UCHAR major, const std::function<void(PIO_STACK_LOCATION)>& prepare)
{
    PDEVICE_OBJECT target = file.TargetDevice();
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file.FileObject();
    if (prepare) {
        prepare(next);
    }
    // Called on success, error and cancel alike; otherwise the wait below, which has no limit,
    // might never end. That wait also keeps the stack event valid until it is signalled.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

std::u16string SerialTest::ControlInterfacePath()
{
    auto interfaces = k::Interfaces(kControlInterfaceGuid);
    return interfaces.empty() ? u"" : interfaces[0].linkName;
}

// The lock is held for the whole walk so that no entry is unlinked under it. An empty queue, whose
// head links to itself, gives false.
bool QueuedOnPort(PHVSER_PORT_EXTENSION port, UCHAR major)
{
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    for (PLIST_ENTRY link = port->DispatchQueue.Head.Flink; link != &port->DispatchQueue.Head; link = link->Flink) {
        PIRP irp = CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
        found = found || IoGetCurrentIrpStackLocation(irp)->MajorFunction == major;
    }
    KeReleaseSpinLock(&port->DispatchLock, irql);
    return found;
}

InterruptThreadHold::InterruptThreadHold(PDEVICE_OBJECT portDevice) : device_(portDevice)
{
    // Notification events stay signalled, so Release may be called by the test and again by the
    // destructor.
    KeInitializeEvent(&release_, NotificationEvent, FALSE);
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

InterruptThreadHold::~InterruptThreadHold()
{
    Release();
    // An IRP whose completion has not run still belongs to the driver and must not be freed.
    if (irp_ != nullptr && KeReadStateEvent(&done_) != 0) {
        IoFreeIrp(irp_);
    }
}

bool InterruptThreadHold::Hold()
{
    irp_ = IoAllocateIrp(device_->StackSize, FALSE);
    if (irp_ == nullptr) {
        return false;
    }
    irp_->AssociatedIrp.SystemBuffer = &mask_;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_SET_WAIT_MASK;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(mask_);
    IoSetCompletionRoutine(irp_, WaitInCompletion, this, TRUE, TRUE, TRUE);
    // Recorded before the send, because the completion routine compares against it and may run
    // inside IoCallDriver.
    holder_ = std::this_thread::get_id();
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoCallDriver(device_, irp_);
    KeLowerIrql(irql);
    // If the request completed on this thread, nobody waits on release_ and this returns false
    // after Eventually's limit.
    return Eventually([&] { return k::WaitsOn(&release_) == 1; });
}

void InterruptThreadHold::Release()
{
    KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
    if (irp_ != nullptr) {
        EXPECT_TRUE(Eventually([&] { return KeReadStateEvent(&done_) != 0; }))
            << "the held request never finished its completion";
    }
}

NTSTATUS InterruptThreadHold::WaitInCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* self = static_cast<InterruptThreadHold*>(context);
    // Completed on the holder's own thread (the port took it at once): nothing to hold.
    if (std::this_thread::get_id() != self->holder_) {
        LARGE_INTEGER limit;
        // Negative means relative to now, in units of 100 ns: 600 seconds times 10,000,000.
        limit.QuadPart = -600LL * 10000000;  // ten minutes of virtual time
        KeWaitForSingleObject(&self->release_, Executive, KernelMode, FALSE, &limit);
    }
    // The last use of self: once done_ is set, the holder may free the IRP and go away.
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SerialTest::Tick(int64_t ms)
{
    k::AdvanceMsAndSettle(ms);
}

} // namespace kelo::serial_test
