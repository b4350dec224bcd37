// The I/O manager with the test driver: client round trips through the link, buffering methods, cancellation
// racing completion, links and their collisions, exclusive and secure opens, PnP stacks and interfaces.
#include <atomic>
#include <vector>

#include "fixture.h"
#include "kelo/kernel_client.h"
#include "test_driver.h"

using namespace kelo::kernel;

namespace {

// Fixture for the I/O tests. A test calls Bring for each device it needs and ends with Finish,
// which removes the devices it is given and unloads the driver. The driver is loaded lazily, so a
// test that never calls Bring runs with no driver at all.
class Io : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        KTestSetNextDevice(0, FALSE, DO_BUFFERED_IO);
    }
    void TearDown() override
    {
        // Puts the default settings back, so a test that asked for direct I/O, an exclusive device
        // or secure open does not pass them on to the next one.
        KTestSetNextDevice(0, FALSE, DO_BUFFERED_IO);
        KernelTest::TearDown();
    }
    // Loads the test driver and brings up one started device on a new PDO.
    PDEVICE_OBJECT Bring(PdoSpec spec = {})
    {
        // Only the first Bring loads the driver. A second one adds another device to the same
        // driver, and one after Finish loads it afresh, because Finish clears driver_.
        if (driver_ == nullptr) {
            EXPECT_EQ(STATUS_SUCCESS, LoadDriver(u"ktest", KTestDriverEntry, &driver_));
        }
        PDEVICE_OBJECT pdo = CreatePdo(spec);
        EXPECT_EQ(STATUS_SUCCESS, AddDevice(driver_, pdo));
        EXPECT_EQ(STATUS_SUCCESS, StartDevice(pdo));
        return pdo;
    }
    // Removes the devices first and unloads the driver last, then checks the unload report for
    // leftovers. Pass only devices that are not yet removed, and close the test's files
    // beforehand.
    void Finish(std::initializer_list<PDEVICE_OBJECT> pdos)
    {
        for (PDEVICE_OBJECT pdo : pdos) {
            EXPECT_EQ(STATUS_SUCCESS, RemoveDevice(pdo));
        }
        const UnloadReport report = UnloadDriver(driver_);
        EXPECT_TRUE(report.clean()) << report.text();
        driver_ = nullptr;
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

// Wraps a byte list in a call, because the preprocessor would split a bare braced list inside
// EXPECT_EQ at its commas.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

} // namespace

TEST_F(Io, ClientRoundTripThroughTheLink)
{
    PDEVICE_OBJECT pdo = Bring();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &file));
    ULONG_PTR written = 0;
    EXPECT_EQ(STATUS_SUCCESS, file->Write(Bytes({1, 2, 3, 4}), &written));
    EXPECT_EQ(4u, written);
    std::vector<uint8_t> data;
    // Asks for fewer bytes than the four written, so only the first three come back.
    EXPECT_EQ(STATUS_SUCCESS, file->Read(&data, 3));
    EXPECT_EQ(Bytes({1, 2, 3}), data);
    std::vector<uint8_t> out;
    // The echo adds one to each byte and the output length caps the result: 10, 20, 30 with room
    // for 2 gives 11, 21.
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_KTEST_ECHO, Bytes({10, 20, 30}), 2, &out));
    EXPECT_EQ(Bytes({11, 21}), out);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, file->Ioctl(0x12345678, {}, 0));
    EXPECT_EQ(STATUS_SUCCESS, file->Cleanup());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_FALSE(file->IsOpen());
    Finish({pdo});
}

TEST_F(Io, DirectIoAndFileNameReachTheDriver)
{
    // Has to come before Bring, since the setting applies to the next device the driver creates.
    KTestSetNextDevice(0, FALSE, DO_DIRECT_IO);
    PDEVICE_OBJECT pdo = Bring();
    std::unique_ptr<DeviceFile> file;
    // The part after the device's link name is handed on as the file name, which the driver
    // reports back below.
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\??\\KTEST0\\HDLService", &file));
    std::vector<uint8_t> out;
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_KTEST_DIRECT_FILL, {}, 3, &out));
    EXPECT_EQ(Bytes({0xA0, 0xA1, 0xA2}), out);
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_KTEST_FILENAME, {}, 64, &out));
    // The driver returns the name as raw UTF-16 bytes, so the character count is half the byte
    // count: 11 characters arrive as 22 bytes.
    EXPECT_EQ(u"\\HDLService", std::u16string(reinterpret_cast<const char16_t*>(out.data()), out.size() / 2));
    EXPECT_EQ(STATUS_SUCCESS, file->Write(Bytes({9, 8})));
    std::vector<uint8_t> data;
    // A read larger than the stored data succeeds and is cut to the two bytes written.
    EXPECT_EQ(STATUS_SUCCESS, file->Read(&data, 10));
    EXPECT_EQ(Bytes({9, 8}), data);
    file.reset();
    Finish({pdo});
}

TEST_F(Io, UnknownNamesAreNotFound)
{
    std::unique_ptr<DeviceFile> file;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, DeviceFile::Open(u"\\\\.\\COM99", &file));
    EXPECT_EQ(nullptr, file);
}

TEST_F(Io, CancelOfAPendingRequestCompletesItCancelled)
{
    PDEVICE_OBJECT pdo = Bring();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &file));
    RequestPtr request = file->IoctlAsync(IOCTL_KTEST_PEND, {}, 0);
    EXPECT_FALSE(request->Done());
    EXPECT_TRUE(request->Cancel());
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(STATUS_CANCELLED, request->Status());
    EXPECT_FALSE(request->Cancel()) << "a completed request cannot be cancelled";
    file.reset();
    Finish({pdo});
}

// Cleanup comes first, then the driver completes the file's requests, and only then is the close sent.
TEST_F(Io, CloseWaitsUntilEveryRequestOfTheFileHasCompleted)
{
    PDEVICE_OBJECT pdo = Bring();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &file));
    // Points into the device's own extension, so it may be read after the close but not after
    // Finish has removed the device.
    auto* ext = static_cast<KTEST_EXTENSION*>(file->TargetDevice()->DeviceExtension);
    RequestPtr request = file->IoctlAsync(IOCTL_KTEST_PEND, {}, 0);
    ASSERT_FALSE(request->Done());
    // Close blocks while the request is pending, so it runs on its own thread and leaves this one
    // free to complete the request.
    TestThread closer([&] { EXPECT_EQ(STATUS_SUCCESS, file->Close()); });
    ASSERT_TRUE(Settle()); // the closer waits for the request, seen by Settle
    EXPECT_EQ(1, ext->Opens) << "no close while the request is pending";
    EXPECT_TRUE(KTestCompletePending(file->TargetDevice(), STATUS_CANCELLED));
    closer.Join();
    // Read only after the join, when the close has surely reached the driver and brought the open
    // count from 1 back to 0.
    EXPECT_EQ(0, ext->Opens);
    EXPECT_EQ(0, ext->ClosedWithPending);
    EXPECT_EQ(STATUS_CANCELLED, request->Status());
    file.reset();
    Finish({pdo});
}

// IoCancelIrp racing the driver's own completion: exactly one completion every time.
TEST_F(Io, CancelRacingCompletionCompletesExactlyOnce)
{
    PDEVICE_OBJECT pdo = Bring();
    PDEVICE_OBJECT device = FindDevice(u"\\Device\\KeloTest0");
    ASSERT_NE(nullptr, device);
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &file));
    int cancelled = 0, completed = 0;
    for (int i = 0; i < 400; i++) {
        RequestPtr request = file->IoctlAsync(IOCTL_KTEST_PEND, {}, 0);
        // Holds the new thread in a spin until it is released, so that thread start-up time does
        // not decide every race.
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) {
            }
            request->Cancel();
        });
        go = true;
        // Gives the canceller a head start in every third round, to vary which side gets there
        // first.
        if (i % 3 == 0) {
            std::this_thread::yield();
        }
        // The result is ignored on purpose: when the cancel wins, there may be nothing left to
        // complete.
        KTestCompletePending(device, STATUS_SUCCESS);
        // The thread uses request and go by reference, so it must end before the round does, and
        // before the ASSERT below can leave the function.
        canceller.join();
        // The time limit turns a completion that never comes into a test failure instead of a
        // hang.
        ASSERT_TRUE(request->Wait(std::chrono::seconds(5)));
        if (request->Status() == STATUS_CANCELLED) {
            cancelled++;
        } else {
            ASSERT_EQ(STATUS_SUCCESS, request->Status());
            completed++;
        }
    }
    EXPECT_EQ(400, cancelled + completed);
    EXPECT_EQ(0u, ViolationCount());
    file.reset();
    Finish({pdo});
}

TEST_F(Io, SymbolicLinkCollisionIsRefused)
{
    PDEVICE_OBJECT pdo = Bring();
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\KTEST0");
    UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Elsewhere");
    // The driver already made this link when the device came up, so a second create is refused,
    // and the check below shows that the first target stays in place.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateSymbolicLink(&link, &target));
    EXPECT_EQ(u"\\Device\\KeloTest0", LinkTarget(u"\\??\\KTEST0").value_or(u""));
    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\DosDevices\\Global\\KOTHER");
    EXPECT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&other, &target));
    EXPECT_EQ(u"\\Device\\Elsewhere", LinkTarget(u"\\??\\kother").value_or(u""));
    EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(&other));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoDeleteSymbolicLink(&other));
    Finish({pdo});
    EXPECT_FALSE(LinkTarget(u"\\??\\KTEST0").has_value());
    EXPECT_FALSE(DeviceExists(u"\\Device\\KeloTest0"));
}

TEST_F(Io, ExclusiveDeviceRefusesASecondOpen)
{
    KTestSetNextDevice(0, TRUE, DO_BUFFERED_IO);
    PDEVICE_OBJECT pdo = Bring();
    std::unique_ptr<DeviceFile> first, second;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &first));
    EXPECT_EQ(STATUS_ACCESS_DENIED, DeviceFile::Open(u"\\\\.\\KTEST0", &second));
    // Closing the first file gives up the exclusive hold, so the same open now succeeds.
    first.reset();
    EXPECT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &second));
    second.reset();
    Finish({pdo});
}

TEST_F(Io, SecureOpenChecksAccessForNamesBelowTheDevice)
{
    struct Case {
        ULONG characteristics;
        const char16_t* path;
        Identity caller;
        NTSTATUS expected;
    };
    // The third and fourth rows differ only in the characteristics: the same user opening the same
    // name below the device goes from success to access denied. Opens of the device itself are
    // checked with or without the flag.
    const Case cases[] = {
        {0, u"\\\\.\\KTEST0", Identity::User, STATUS_ACCESS_DENIED},
        {0, u"\\\\.\\KTEST0", Identity::Administrators, STATUS_SUCCESS},
        {0, u"\\\\.\\KTEST0\\HDLService", Identity::User, STATUS_SUCCESS}, // no secure open: unchecked
        {FILE_DEVICE_SECURE_OPEN, u"\\\\.\\KTEST0\\HDLService", Identity::User, STATUS_ACCESS_DENIED},
        {FILE_DEVICE_SECURE_OPEN, u"\\\\.\\KTEST0\\HDLService", Identity::System, STATUS_SUCCESS},
        {FILE_DEVICE_SECURE_OPEN, u"\\\\.\\KTEST0", Identity::LocalService, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        KTestSetNextDevice(c.characteristics, FALSE, DO_BUFFERED_IO);
        PDEVICE_OBJECT pdo = Bring();
        // Admits only System and Administrators, which is why User and LocalService are refused
        // wherever the check applies. It must follow Bring, which creates the device, and precede
        // the open.
        SetDeviceSecurity(FindDevice(u"\\Device\\KeloTest0"), {Identity::System, Identity::Administrators});
        std::unique_ptr<DeviceFile> file;
        OpenOptions options;
        options.caller = c.caller;
        EXPECT_EQ(c.expected, DeviceFile::Open(c.path, &file, options))
            << ToUtf8(c.path) << " characteristics " << c.characteristics << " caller " << static_cast<int>(c.caller);
        file.reset();
        Finish({pdo});
    }
}

TEST_F(Io, PnpStackGetsInterfaceAndProperties)
{
    PdoSpec spec;
    spec.instanceId = u"USB\\VID_1234&PID_5678&MI_02\\6&1&0&0002";
    spec.className = u"Ports";
    PDEVICE_OBJECT pdo = Bring(spec);
    auto interfaces = Interfaces(GUID_KTEST_INTERFACE);
    ASSERT_EQ(1u, interfaces.size());
    // The link name is the instance id with each backslash turned into #, followed by the
    // interface GUID.
    EXPECT_EQ(u"\\??\\USB#VID_1234&PID_5678&MI_02#6&1&0&0002#{1b3c1a0e-5f1d-4a53-9a51-0c6f4e3d2b10}", interfaces[0].linkName);
    std::unique_ptr<DeviceFile> file;
    EXPECT_EQ(STATUS_SUCCESS, DeviceFile::Open(interfaces[0].linkName, &file)) << "the interface reaches the stack's top";
    file.reset();

    WCHAR buffer[64];
    ULONG length = 0;
    // Four bytes are too few, and the call reports the size needed in bytes, terminator included:
    // "Ports" is 5 + 1 characters of 2 bytes, so 12.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, IoGetDeviceProperty(pdo, DevicePropertyClassName, 4, buffer, &length));
    EXPECT_EQ(12u, length);
    EXPECT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(pdo, DevicePropertyClassName, sizeof(buffer), buffer, &length));
    EXPECT_EQ(u"Ports", std::u16string(buffer));
    PDEVICE_OBJECT fdo = FindDevice(u"\\Device\\KeloTest0");
    // The property belongs to the PDO; asking through the driver's own device object is refused.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoGetDeviceProperty(fdo, DevicePropertyClassName, sizeof(buffer), buffer, &length));

    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(STATUS_SUCCESS, QueryCapabilities(pdo, &caps));
    EXPECT_EQ(1u, caps.SurpriseRemovalOK);
    EXPECT_EQ(STATUS_SUCCESS, QueryStopDevice(pdo));
    EXPECT_EQ(STATUS_SUCCESS, CancelStopDevice(pdo));
    // Surprise removal does not replace the final remove, which Finish still sends.
    EXPECT_EQ(STATUS_SUCCESS, SurpriseRemoveDevice(pdo));
    Finish({pdo});
    EXPECT_TRUE(Interfaces(GUID_KTEST_INTERFACE).empty());
}

TEST_F(Io, ReplugBeforeRemoveKeepsBothStacks)
{
    PDEVICE_OBJECT old = Bring();
    // The first device still holds its name, so the second comes up as number 1.
    PDEVICE_OBJECT fresh = Bring();
    EXPECT_TRUE(DeviceExists(u"\\Device\\KeloTest0"));
    EXPECT_TRUE(DeviceExists(u"\\Device\\KeloTest1"));
    // Removed by hand, so Finish gets only the fresh device. The open below shows that the second
    // stack's link outlives the first stack.
    EXPECT_EQ(STATUS_SUCCESS, RemoveDevice(old));
    std::unique_ptr<DeviceFile> file;
    EXPECT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST1", &file));
    file.reset();
    Finish({fresh});
}

namespace {
struct Chain {
    std::atomic<int> calls{0};
    KEVENT event;
};
// Counts its calls and lets completion carry on, so that the status block is filled in and the
// event signalled afterwards.
NTSTATUS CountCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* chain = static_cast<Chain*>(Context);
    chain->calls++;
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    return STATUS_CONTINUE_COMPLETION;
}
} // namespace

TEST_F(Io, BuiltControlRequestRunsCompletionRoutinesAndSignals)
{
    PDEVICE_OBJECT pdo = Bring();
    // Takes a reference on the top device of the stack, which must be dropped again before the
    // device is removed.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR in[3] = {1, 2, 3};
    UCHAR out[3] = {};
    // The I/O manager frees this IRP when it completes, so the test does not free it or touch it
    // after the send. The event and status block live on this stack and must outlast the request.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KTEST_ECHO, top, in, 3, out, 3, FALSE, &event, &iosb);
    ASSERT_NE(nullptr, irp);
    Chain chain;
    // An extra location of our own is not there; the completion routine sits on the driver's location.
    IoSetCompletionRoutine(irp, CountCompletion, &chain, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
    EXPECT_EQ(3u, iosb.Information);
    EXPECT_EQ(2, out[0]);
    EXPECT_EQ(4, out[2]);
    EXPECT_EQ(1, chain.calls.load());
    // A notification event stays signalled after a wait, so this holds whether or not the wait
    // above ran.
    EXPECT_TRUE(KeReadStateEvent(&event));
    ObDereferenceObject(top);
    Finish({pdo});
}

// Clients opening and sending requests while the device is removed: every request ends, nothing leaks, and the
// only rule hit is the expected one (requests that lose the race meet the removed remove lock).
TEST_F(Io, TrafficRacingRemovalEndsCleanly)
{
    // Switched off before any client starts, because the fixture's hook turns every recorded
    // violation into a test failure.
    SetCheckEnabled(Check::RemoveLockAfterRemove, false);
    PDEVICE_OBJECT pdo = Bring();
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                std::unique_ptr<DeviceFile> file;
                // Opens fail once removal has taken the device away; the client keeps retrying
                // until told to stop.
                if (!NT_SUCCESS(DeviceFile::Open(u"\\\\.\\KTEST0", &file))) {
                    std::this_thread::yield();
                    continue;
                }
                for (int k = 0; k < 10; k++) {
                    const NTSTATUS status = file->Ioctl(IOCTL_KTEST_ECHO, Bytes({1}), 1);
                    ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_DELETE_PENDING) << std::hex << status;
                    // Counts refused requests as well as successful ones, since both have ended
                    // properly.
                    served++;
                }
            }
        });
    }
    // Holds the removal back until 200 requests have ended, so that it meets clients in full flow.
    while (served.load() < 200) {
        std::this_thread::yield();
    }
    EXPECT_EQ(STATUS_SUCCESS, RemoveDevice(pdo));
    // Set only after the removal returns, which keeps the clients running throughout it.
    stop = true;
    for (auto& t : clients) {
        t.join();
    }
    // Unloads directly instead of through Finish, which would remove the device a second time.
    const UnloadReport report = UnloadDriver(driver_);
    EXPECT_TRUE(report.clean()) << report.text();
    driver_ = nullptr;
}

namespace {
// Signals the event passed as context and halts completion, so the IRP stays with the code that
// allocated it and can still be read and reused.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
} // namespace

// The pattern of a driver that owns its IRP: allocate once, send, take it back, reuse, free.
TEST_F(Io, DriverAllocatedIrpIsReusedAndFreed)
{
    PDEVICE_OBJECT pdo = Bring();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // One stack location for each device in the stack; the sender needs none of its own.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(nullptr, irp);
    UCHAR buffer[4] = {5, 6, 7, 8};
    for (int round = 0; round < 3; round++) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Filled in anew each round, since IoReuseIrp resets the IRP along with its stack
        // locations and completion routine.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KTEST_ECHO;
        next->Parameters.DeviceIoControl.InputBufferLength = 4;
        next->Parameters.DeviceIoControl.OutputBufferLength = 4;
        // With a hand-built IRP nobody sets up the system buffer, so the test supplies it. The
        // same array serves as input and output.
        irp->AssociatedIrp.SystemBuffer = buffer;
        IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        // Waits whatever IoCallDriver returned, because the completion routine signals in either
        // case.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(STATUS_SUCCESS, irp->IoStatus.Status);
        EXPECT_EQ(4u, irp->IoStatus.Information);
        IoReuseIrp(irp, STATUS_SUCCESS);
    }
    // Each round echoes the previous result, adding one every time: 5 becomes 6, 7 and then 8.
    EXPECT_EQ(8, buffer[0]);
    IoFreeIrp(irp);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR data[3] = {1, 2, 3};
    // Unlike the IRP above, this one is freed by the I/O manager on completion, so there is no
    // IoFreeIrp for it.
    PIRP write = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, top, data, 3, nullptr, &event, &iosb);
    ASSERT_NE(nullptr, write);
    if (IoCallDriver(top, write) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
    EXPECT_EQ(3u, iosb.Information);
    ObDereferenceObject(top);
    Finish({pdo});
}
