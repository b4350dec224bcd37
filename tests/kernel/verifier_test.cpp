// Each verifier check of the kernel stand-in is caught: IRP completion rules, remove locks, pool accounting and
// failure injection, IRQL rules, spin-lock recursion and handle misuse.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelo/kernel_client.h"
#include "test_driver.h"

using namespace kelo::kernel;

namespace {

// Tag of most blocks the tests allocate themselves and of those BadEntry leaks. Several tests look
// for its four letters in the report text.
constexpr ULONG kLeakTag = KELO_POOL_TAG("Leak");
// Each of these codes picks one branch of BadDispatch. They ask for any access, so the handle's
// rights do not stop them before the driver.
#define IOCTL_BAD_DOUBLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_PEND_UNMARKED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_MARK_THEN_SUCCESS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_SEND_COMPLETED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Passed to the lower device through a completion routine that loses (or keeps) the pending mark; the lower
// device marks the request pending and holds it, or completes it before it returns.
#define IOCTL_BAD_LOSE_MARK_LATER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_LOSE_MARK_AT_ONCE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_KEEP_MARK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_READ_AFTER_COMPLETION CTL_CODE(FILE_DEVICE_UNKNOWN, 0x909, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BAD_OVERRUN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x90A, METHOD_BUFFERED, FILE_ANY_ACCESS)

// BadEntry sets this and BadUnload sets it back to null, so a test that needs the device after the
// unload has to copy the pointer first.
PDEVICE_OBJECT gBadDevice = nullptr;
PDEVICE_OBJECT gBadLower = nullptr; // below gBadDevice, of the same driver
// The request a dispatch routine kept instead of completing. No code of the driver completes it
// later; the test that sent it has to do so.
PIRP gBadPending = nullptr;
// How many blocks BadEntry allocates and drops. It has to be set before LoadBad, as the entry
// routine reads it once.
int gLeaks = 0;
std::atomic<int> gBadControls{0}; // device-control requests that reached the driver

// Returning success without passing PendingReturned on leaves the upper stack location unmarked,
// although BadDispatch returns the lower driver's STATUS_PENDING.
NTSTATUS LoseMark(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
// The counterpart of LoseMark: it copies the lower driver's mark into the location of the device
// above, which makes the STATUS_PENDING returned there true.
NTSTATUS KeepMark(PDEVICE_OBJECT, PIRP Irp, PVOID)
{
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    return STATUS_SUCCESS;
}

// Marks the request first, so STATUS_PENDING is right on both paths. For the "at once" code the
// completion routine runs before this returns; for the others the request waits in gBadPending
// until the test completes it.
NTSTATUS BadLowerDispatch(PIRP Irp)
{
    IoMarkIrpPending(Irp);
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_BAD_LOSE_MARK_AT_ONCE) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        gBadPending = Irp;
    }
    return STATUS_PENDING;
}

// One dispatch routine serves both devices, so requests for the lower one are split off first and
// are not counted in gBadControls. For the upper device the control code selects the fault. Other
// codes, and the other major functions such as create and close, fall through to a plain success
// with no bytes returned.
NTSTATUS BadDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (DeviceObject == gBadLower) {
        return BadLowerDispatch(Irp);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        gBadControls++;
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_BAD_DOUBLE:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            // The second completion is the fault that DoubleCompletionIsCaught expects.
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case IOCTL_BAD_PEND:
            IoMarkIrpPending(Irp);
            gBadPending = Irp;
            return STATUS_PENDING;
        case IOCTL_BAD_PEND_UNMARKED:
            gBadPending = Irp;
            return STATUS_PENDING;
        case IOCTL_BAD_MARK_THEN_SUCCESS:
            IoMarkIrpPending(Irp);
            // The fault is the pair of a pending mark and a return value other than
            // STATUS_PENDING; the completion itself is in order.
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case IOCTL_BAD_SEND_COMPLETED:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return IoCallDriver(gBadDevice, Irp); // the device keeps what it gets: nothing may reach it
        case IOCTL_BAD_LOSE_MARK_LATER:
        case IOCTL_BAD_LOSE_MARK_AT_ONCE:
        case IOCTL_BAD_KEEP_MARK: {
            const bool keep = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_BAD_KEEP_MARK;
            // The copied location carries the control code along, which BadLowerDispatch reads to
            // choose between completing and holding. This needs a second stack location, which
            // BadEntry provides for through StackSize.
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, keep ? KeepMark : LoseMark, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(gBadLower, Irp); // the lower driver's STATUS_PENDING, passed up
        }
        case IOCTL_BAD_READ_AFTER_COMPLETION:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            // The read of the status after the completion is the fault; a correct routine would
            // have returned a value kept from before.
            return Irp->IoStatus.Status;
        case IOCTL_BAD_OVERRUN: {
            // A buffered request has a single system buffer as long as the larger of the two
            // lengths. Index length is therefore the first byte past it: for 4 in and 8 out, or 8
            // in and 4 out, byte 8 is hit.
            const ULONG length = std::max(stack->Parameters.DeviceIoControl.InputBufferLength,
                                          stack->Parameters.DeviceIoControl.OutputBufferLength);
            static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer)[length] = 0x42;
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        default:
            break;
        }
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Both pointers are tested because BadEntry may have failed between the two devices. They are set
// to null so that the next test does not take a deleted device for its own. Tests that put their
// own unload routine in place call this one at the end.
VOID BadUnload(PDRIVER_OBJECT)
{
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\BAD");
    IoDeleteSymbolicLink(&link);
    if (gBadDevice != nullptr) {
        IoDeleteDevice(gBadDevice);
        gBadDevice = nullptr;
    }
    if (gBadLower != nullptr) {
        IoDeleteDevice(gBadLower);
        gBadLower = nullptr;
    }
}

// The driver does not initialise or use these objects. Tests reach them through
// gBadDevice->DeviceExtension to leave a held lock or a queued timer in memory that goes away with
// the device.
struct BadExtension {
    IO_REMOVE_LOCK RemoveLock;
    KTIMER Timer;
    KDPC Dpc;
};

// Counts DPCs that really ran, which lets a test show that a timer left behind did not fire.
std::atomic<int> gBadDpcRuns{0};
VOID CountingDpc(PKDPC, PVOID, PVOID, PVOID) { gBadDpcRuns++; }

// The leaks come first, so they are made even if a later step fails. Every major function is set
// to BadDispatch, so a request of any kind has a handler. The two devices are made in order and a
// failure skips the steps after it, with the status returned to the loader.
NTSTATUS BadEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    for (int i = 0; i < gLeaks; i++) {
        // The result is dropped on purpose, since the block is meant to be left over at unload.
        ExAllocatePoolWithTag(NonPagedPoolNx, 24, kLeakTag);
    }
    for (auto& f : DriverObject->MajorFunction) {
        f = BadDispatch;
    }
    DriverObject->DriverUnload = BadUnload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Bad");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\BAD");
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(BadExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gBadDevice);
    if (NT_SUCCESS(status)) {
        gBadDevice->Flags |= DO_BUFFERED_IO;
        gBadDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        status = IoCreateSymbolicLink(&link, &name);
    }
    if (NT_SUCCESS(status)) {
        status = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gBadLower);
    }
    if (NT_SUCCESS(status)) {
        gBadLower->Flags |= DO_BUFFERED_IO;
        gBadLower->Flags &= ~DO_DEVICE_INITIALIZING;
        // The lower device is not attached with IoAttachDeviceToDeviceStack, which would have set
        // this. A new device has a StackSize of 1, so the upper one gets 2: one location for
        // itself and one for the request it sends to gBadLower.
        gBadDevice->StackSize = static_cast<CCHAR>(gBadLower->StackSize + 1);
    }
    return status;
}

// Keeps a request with the test that allocated it: completion stops here, and the test can still
// read the IRP and has to free it.
NTSTATUS MoreProcessing(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

VOID QuickThread(PVOID) {}

// Fixture of the tests below. Its SetUp puts the globals the driver shares with the tests back to
// their start values, after the base class has done its own work. The device pointers are not
// among them, as BadUnload clears those.
class Verifier : public VerifierTest {
protected:
    void SetUp() override
    {
        VerifierTest::SetUp();
        gLeaks = 0;
        gBadPending = nullptr;
        gBadDpcRuns = 0;
        gBadControls = 0;
    }
    PDRIVER_OBJECT LoadBad()
    {
        PDRIVER_OBJECT driver = nullptr;
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(STATUS_SUCCESS, LoadDriver(u"bad", BadEntry, &driver));
        return driver;
    }
};

} // namespace

TEST_F(Verifier, DoubleCompletionIsCaught)
{
    PDRIVER_OBJECT driver = LoadBad();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\BAD", &file));
    file->Ioctl(IOCTL_BAD_DOUBLE, {}, 0);
    // One report for two completions shows that the first was accepted and just the second counted
    // as a fault.
    EXPECT_EQ(1u, Count(Check::DoubleCompletion));
    // The handle is closed before the unload, since the close request still has to pass through
    // BadDispatch.
    file.reset();
    UnloadDriver(driver);
}

// Dispatch routines breaking the pending contract or sending a completed request down; the last column is what
// the caller's request ends with.
struct DispatchFaultCase {
    const char* name;
    ULONG code;
    Check check;
    bool heldByDriver; // the driver keeps the request: the test completes it afterwards
    NTSTATUS finalStatus;
    // Zero for the rows in which the buffer plays no part; the overrun rows need real lengths,
    // once with the output longer and once with the input longer.
    ULONG inputLength = 0;
    ULONG outputLength = 0;
};

// Sends each faulty code, completes the request itself where the driver held on to it, and then
// checks three things: the caller's wait ends with the expected status, the named check reported
// once and nothing else did, and the report names the very IRP.
TEST_F(Verifier, DispatchFaultsAreCaughtWithTheirRequest)
{
    const DispatchFaultCase cases[] = {
        {"pending returned without the mark", IOCTL_BAD_PEND_UNMARKED, Check::PendingContract, true, STATUS_CANCELLED},
        {"marked pending and success returned", IOCTL_BAD_MARK_THEN_SUCCESS, Check::PendingContract, false, STATUS_SUCCESS},
        {"completed request sent down", IOCTL_BAD_SEND_COMPLETED, Check::IrpCompletedSentDown, false, STATUS_SUCCESS},
        // The caller would wait for ever on the platform; here it is reported and the request still finishes.
        {"pending mark lost by a completion routine after the dispatch returned", IOCTL_BAD_LOSE_MARK_LATER,
         Check::PendingMarkLost, true, STATUS_CANCELLED},
        {"pending mark lost by a completion routine before the dispatch returned", IOCTL_BAD_LOSE_MARK_AT_ONCE,
         Check::PendingMarkLost, false, STATUS_SUCCESS},
        {"status read after completion", IOCTL_BAD_READ_AFTER_COMPLETION, Check::IrpUsedAfterCompletion, false,
         STATUS_SUCCESS},
        {"system buffer written past its length", IOCTL_BAD_OVERRUN, Check::BufferOverrun, false, STATUS_SUCCESS, 4, 8},
        {"system buffer written past its length, input the longer", IOCTL_BAD_OVERRUN, Check::BufferOverrun, false,
         STATUS_SUCCESS, 8, 4},
    };
    PDRIVER_OBJECT driver = LoadBad();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\BAD", &file));
    for (const DispatchFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        // Cleared for each row, so that the ASSERT below proves this row's request was kept and
        // not one from an earlier row.
        gBadPending = nullptr;
        RequestPtr request = file->IoctlAsync(c.code, std::vector<uint8_t>(c.inputLength), c.outputLength);
        if (c.heldByDriver) {
            ASSERT_NE(nullptr, gBadPending);
            // STATUS_CANCELLED is used by no other step here, so finding it as the final status
            // shows that this completion is the one the caller saw.
            gBadPending->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(gBadPending, IO_NO_INCREMENT);
        }
        ASSERT_TRUE(request->Wait());
        EXPECT_EQ(c.finalStatus, request->Status());
        ASSERT_EQ(1u, Count(c.check));
        EXPECT_EQ(1u, ViolationCount()) << Violations().back().message;
        // The message is searched for the address as "%p" prints it, which ties the report to this
        // request and not just to the kind of fault.
        char irp[32];
        std::snprintf(irp, sizeof(irp), "%p", static_cast<void*>(request->Irp()));
        EXPECT_NE(std::string::npos, Violations().front().message.find(irp)) << Violations().front().message;
    }
    file.reset();
    UnloadDriver(driver);
}

// A completion routine that marks the request pending when PendingReturned is set keeps the caller's wait
// whole, whichever side of the dispatch's return the lower driver completes on; a completed request is filled,
// as freed pool is.
TEST_F(Verifier, PendingMarkKeptByTheCompletionRoutineAndCompletedRequestsFilled)
{
    PDRIVER_OBJECT driver = LoadBad();
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\BAD", &file));
    RequestPtr request = file->IoctlAsync(IOCTL_BAD_KEEP_MARK, {}, 0);
    // IoctlAsync has returned, and the lower device still holds the request. The completion below
    // thus comes after the dispatch returned, the case in which a lost mark would matter to the
    // caller.
    ASSERT_NE(nullptr, gBadPending);
    gBadPending->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(gBadPending, IO_NO_INCREMENT);
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(STATUS_CANCELLED, request->Status());
    // The request object kept the real status, while the IRP itself now holds the fill value.
    EXPECT_EQ(kelo::kernel::kCompletedIrpStatus, static_cast<ULONG>(request->Irp()->IoStatus.Status));
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // the empty list of a passing run.
    EXPECT_EQ(0u, ViolationCount()) << Violations().front().message;
    file.reset();
    UnloadDriver(driver);
}

// A kernel caller's buffered request has its system buffer exactly max(input, output) long, guarded too.
TEST_F(Verifier, BuiltRequestSystemBufferWrittenPastItsLengthIsCaught)
{
    PDRIVER_OBJECT driver = LoadBad();
    std::vector<uint8_t> input(4), output(8);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The lengths 4 and 8 give a system buffer of 8 bytes, and the driver writes byte 8. An IRP
    // built this way belongs to the I/O manager, which frees it on completion; the test must not
    // call IoFreeIrp.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_BAD_OVERRUN, gBadDevice, input.data(), 4, output.data(), 8, FALSE,
                                             &event, &iosb);
    ASSERT_NE(nullptr, irp);
    IoCallDriver(gBadDevice, irp);
    // The completion fills iosb and sets the event, so iosb may be read only after this wait.
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
    EXPECT_EQ(1u, Count(Check::BufferOverrun));
    EXPECT_EQ(1u, ViolationCount());
    UnloadDriver(driver);
}

// The I/O manager compares a device-control code's access bits with what the handle was granted, and refuses a
// code the handle may not send before any driver sees it.
TEST_F(Verifier, DeviceControlAccessBitsAreCheckedAgainstTheHandle)
{
    struct AccessCase {
        const char* name;
        ACCESS_MASK granted;
        ULONG required; // the code's access bits
        NTSTATUS status;
    };
    // The rows cover each single right against the matching and the other access bit, both bits
    // against one right and against two, and a handle with neither right, which may still send a
    // code that asks for any access.
    const AccessCase cases[] = {
        {"read code on a read handle", GENERIC_READ, FILE_READ_ACCESS, STATUS_SUCCESS},
        {"write code on a read handle", GENERIC_READ, FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {"read code on a write handle", GENERIC_WRITE, FILE_READ_ACCESS, STATUS_ACCESS_DENIED},
        {"read-write code on a read handle", GENERIC_READ, FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {"read-write code on a read-write handle", GENERIC_READ | GENERIC_WRITE, FILE_READ_ACCESS | FILE_WRITE_ACCESS,
         STATUS_SUCCESS},
        {"write code on a handle granted write data", FILE_WRITE_DATA, FILE_WRITE_ACCESS, STATUS_SUCCESS},
        {"any-access code on a handle granted neither", SYNCHRONIZE, FILE_ANY_ACCESS, STATUS_SUCCESS},
        {"read code on a handle granted neither", SYNCHRONIZE, FILE_READ_ACCESS, STATUS_ACCESS_DENIED},
    };
    PDRIVER_OBJECT driver = LoadBad();
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so the count below is 1 for a code that got through and 0 for a
        // refused one.
        gBadControls = 0;
        OpenOptions options;
        options.access = c.granted;
        std::unique_ptr<DeviceFile> file;
        ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\BAD", &file, options));
        // Function 0x910 has no branch of its own in BadDispatch, so it ends in the plain success.
        // The same code is sent each time with other access bits, which makes the handle's rights
        // the only reason for a refusal.
        EXPECT_EQ(c.status, file->Ioctl(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_BUFFERED, c.required), {}, 0));
        EXPECT_EQ(NT_SUCCESS(c.status) ? 1 : 0, gBadControls.load());
    }
    EXPECT_EQ(0u, ViolationCount());
    UnloadDriver(driver);
}

TEST_F(Verifier, ZeroBytePoolAllocationIsReported)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 0, kLeakTag);
    ASSERT_EQ(1u, Count(Check::PoolZeroSize));
    EXPECT_NE(std::string::npos, Violations().front().message.find("Leak")) << Violations().front().message;
    ExFreePoolWithTag(p, kLeakTag);
    // The total is still 1 after the free, so returning a zero-byte block under its own tag is not
    // a further fault.
    EXPECT_EQ(1u, ViolationCount());
}

TEST_F(Verifier, InformationAboveOutputLengthIsCaughtAndNotCopied)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LoadDriver(u"ktest", KTestDriverEntry, &driver));
    PDEVICE_OBJECT pdo = CreatePdo({});
    ASSERT_EQ(STATUS_SUCCESS, AddDevice(driver, pdo));
    ASSERT_EQ(STATUS_SUCCESS, StartDevice(pdo));
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(STATUS_SUCCESS, DeviceFile::Open(u"\\\\.\\KTEST0", &file));
    std::vector<uint8_t> out;
    // With an output length of 1 the driver claims 1 + 8 = 9 bytes. The call itself succeeds, but
    // the caller may get no more than the one byte it has room for.
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_KTEST_OVERREPORT, {}, 1, &out));
    EXPECT_EQ(1u, Count(Check::InformationOverflow));
    EXPECT_LE(out.size(), 1u);
    file.reset();
    // The device is removed before the driver is unloaded, because DispatchPnp is what frees the
    // interface name and deletes the link and the device; a clean unload report depends on it.
    RemoveDevice(pdo);
    EXPECT_TRUE(UnloadDriver(driver).clean());
}

TEST_F(Verifier, RemoveLockTagsAreChecked)
{
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, KELO_POOL_TAG("RmLk"), 0, 0);
    // Used just for their addresses, which serve as tags; the values are not read.
    int a, b;
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &a));
    // A release with a tag that holds nothing is reported and must not use up the hold of another
    // tag, so a is still listed afterwards.
    IoReleaseRemoveLock(&lock, &b);
    EXPECT_EQ(1u, Count(Check::RemoveLockTagNotHeld));
    EXPECT_EQ(std::vector<PVOID>{&a}, RemoveLockHolders(&lock));
    IoReleaseRemoveLock(&lock, &a);
    EXPECT_TRUE(RemoveLockHolders(&lock).empty());

    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &a));
    // a is the sole holder, so this returns at once. From here on the lock counts as removed and
    // refuses further acquires.
    IoReleaseRemoveLockAndWait(&lock, &a);
    EXPECT_EQ(STATUS_DELETE_PENDING, IoAcquireRemoveLock(&lock, &b));
    EXPECT_EQ(1u, Count(Check::RemoveLockAfterRemove));
}

// A remove lock held by many tags at once (one per request in flight), some twice, keeps each tag's count
// whatever the order of releases; the columns give the releases and what they leave.
TEST_F(Verifier, RemoveLockKeepsEveryTagOfManyHeldAtOnce)
{
    struct TagCase {
        const char* name;
        int tags;              // distinct tags acquired, every third one twice
        int releaseRounds;     // each tag released this often, in a scrambled order
        bool releaseUnknown;   // and once a tag never acquired
        size_t holdersAfter;
        size_t notHeldAfter;   // RemoveLockTagNotHeld reports
    };
    // With 64 tags, 22 of them (0, 3, ... 63) are taken twice, which makes 86 holds. One round of
    // 64 releases leaves 22. Two rounds are 128 releases, 86 of them valid, so 42 are reported,
    // and an unknown tag makes it 43. With 3 tags there are 4 holds, and one round leaves 1.
    const TagCase cases[] = {
        {"a few tags, each released once", 3, 1, false, 1, 0},
        {"many tags, each released once", 64, 1, false, 22, 0},
        {"many tags, each released twice", 64, 2, false, 0, 42},
        {"many tags and an unknown one", 64, 0, true, 86, 1},
        {"many tags, all released, then an unknown one", 64, 2, true, 0, 43},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        IO_REMOVE_LOCK lock;
        IoInitializeRemoveLock(&lock, 0, 0, 0);
        // The addresses of the elements are the tags, so the vector must not grow after this.
        std::vector<int> tags(c.tags);
        std::vector<PVOID> expected;
        for (int i = 0; i < c.tags; i++) {
            for (int n = 0; n < (i % 3 == 0 ? 2 : 1); n++) {
                ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &tags[i]));
                expected.push_back(&tags[i]);
            }
        }
        for (int round = 0; round < c.releaseRounds; round++) {
            for (int k = 0; k < c.tags; k++) {
                // Stepping by 7 visits each index once a round, in an order unlike that of the
                // acquires: for 3 tags 0, 1, 2, and for 64 tags 0, 7, 14 and so on, wrapping from
                // 63 to 6.
                const int i = (k * 7) % c.tags; // 7 is prime to every count here
                IoReleaseRemoveLock(&lock, &tags[i]);
                // The expected list is a plain model of the lock: one entry per hold. A release
                // that finds no entry is one the lock should report.
                auto held = std::find(expected.begin(), expected.end(), static_cast<PVOID>(&tags[i]));
                if (held != expected.end()) {
                    expected.erase(held);
                }
            }
        }
        int unknown;
        if (c.releaseUnknown) {
            IoReleaseRemoveLock(&lock, &unknown);
        }
        // The comparison below is exact, so both lists need the same order. std::less gives a
        // total order even for pointers into different objects, which the built-in operator does
        // not promise.
        std::sort(expected.begin(), expected.end(), std::less<PVOID>());
        EXPECT_EQ(c.holdersAfter, expected.size());
        EXPECT_EQ(expected, RemoveLockHolders(&lock));
        EXPECT_EQ(c.notHeldAfter, Count(Check::RemoveLockTagNotHeld));
        // An initialised lock starts with a count of 1 for the device itself, and each hold adds
        // one.
        EXPECT_EQ(static_cast<LONG>(1 + expected.size()), lock.IoCount);
        for (PVOID tag : expected) {
            IoReleaseRemoveLock(&lock, tag);
        }
        // The remaining holds come off without a new report, which shows that the faulty releases
        // before did not disturb the counts.
        EXPECT_TRUE(RemoveLockHolders(&lock).empty());
        EXPECT_EQ(c.notHeldAfter, Count(Check::RemoveLockTagNotHeld));
    }
}

TEST_F(Verifier, RemoveLockReleaseAndWaitWaitsForHolders)
{
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    int mine, other;
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &mine));
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &other));
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        IoReleaseRemoveLockAndWait(&lock, &mine);
        released = true;
    });
    // Without this the check below could pass merely because the new thread had not yet started
    // its wait.
    WaitForBlockedWaits(1);
    EXPECT_FALSE(released.load());
    IoReleaseRemoveLock(&lock, &other);
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(0u, ViolationCount());
}

TEST_F(Verifier, RemoveLockWaitThatCanNeverEndIsReportedWithItsHolders)
{
    // A short limit, so that the hopeless wait is reported soon and the test does not sit through
    // a longer one.
    SetStalledWaitLimit(std::chrono::milliseconds(20));
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    int mine, forgotten;
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &mine));
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&lock, &forgotten));
    TestThread waiter([&] { IoReleaseRemoveLockAndWait(&lock, &mine); });
    while (Count(Check::RemoveLockWaitNeverEnds) == 0) {
        std::this_thread::yield(); // every stand-in thread now waits; the report comes from the stand-in's own thread
    }
    char tag[32];
    std::snprintf(tag, sizeof(tag), "%p", static_cast<void*>(&forgotten));
    EXPECT_NE(std::string::npos, Violations().front().message.find(tag)) << Violations().front().message;
    // Letting go of the forgotten hold ends the wait after all. Join would not return without it.
    IoReleaseRemoveLock(&lock, &forgotten);
    waiter.Join();
    EXPECT_EQ(1u, ViolationCount());
}

TEST_F(Verifier, RemoveLockHoldersAtDeviceDeletionAreListed)
{
    PDRIVER_OBJECT driver = LoadBad();
    // The extension is freed with the device, so ext must not be used after UnloadDriver.
    auto* ext = static_cast<BadExtension*>(gBadDevice->DeviceExtension);
    IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, 0);
    int tag;
    ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&ext->RemoveLock, &tag));
    ASSERT_EQ(1u, RemoveLockHolders(&ext->RemoveLock).size());
    // The hold is left in place on purpose: BadUnload deletes the device while the tag is still
    // registered.
    UnloadDriver(driver);
    ASSERT_EQ(1u, Count(Check::RemoveLockHoldersAtDelete));
    char text[32];
    std::snprintf(text, sizeof(text), "%p", static_cast<void*>(&tag));
    EXPECT_NE(std::string::npos, Violations().front().message.find(text));
}

TEST_F(Verifier, PendingIrpAtDeviceDeletionIsCaught)
{
    PDRIVER_OBJECT driver = LoadBad();
    // One of the two locations is for the test and one for gBadDevice. That is enough because
    // IOCTL_BAD_PEND is held by the upper device and not passed on.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(nullptr, irp);
    IoSetNextIrpStackLocation(irp); // our own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_BAD_PEND;
    IoSetCompletionRoutine(irp, MoreProcessing, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(STATUS_PENDING, IoCallDriver(gBadDevice, irp));
    PDEVICE_OBJECT device = gBadDevice;
    // The reference keeps the device object in memory beyond the unload, because the request is
    // still pending against it. It is dropped at the end, after the request has been completed.
    ObReferenceObject(device);
    UnloadDriver(driver);
    EXPECT_EQ(1u, Count(Check::IrpPendingAtDelete));
    gBadPending->IoStatus.Status = STATUS_CANCELLED;
    // MoreProcessing hands the IRP back to the test here, which makes the first IoFreeIrp below
    // the proper one.
    IoCompleteRequest(gBadPending, IO_NO_INCREMENT);
    IoFreeIrp(irp);
    // The second free of the same IRP is the fault the next line counts.
    IoFreeIrp(irp);
    EXPECT_EQ(1u, Count(Check::IrpUseAfterFree));
    ObDereferenceObject(device);
}

std::atomic<int> gCancelRoutineRuns{0};
// A cancel routine is called with the cancel spin lock held and has to release it. The count has
// to stay 0, because cancelling an IRP that is not live must not get this far.
VOID CountingCancel(PDEVICE_OBJECT, PIRP Irp)
{
    gCancelRoutineRuns++;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
}

// Memory laid out as an IRP that the stand-in never made, with room before it.
struct ForeignIrp {
    unsigned char before[64] = {};
    IRP irp{};
    IO_STACK_LOCATION stack[2]{};
};

// Every IRP operation on an IRP freed already, or on memory that never was one, is reported and leaves the
// IRP as it was: nothing dispatched, completed, reset or cancelled.
struct LostIrpCase {
    const char* name;
    bool freed;                   // an IRP of the stand-in, freed; else memory that never was an IRP
    // A plain function pointer, which lambdas without captures convert to. LONG holds both an
    // NTSTATUS and the BOOLEAN of IoCancelIrp.
    LONG (*call)(PIRP irp);
    LONG returned;                // what the call returns (0 for the routines that return nothing)
    const char* report;
};

// Prepares an IRP so that each operation would have a visible effect if it were carried out, takes
// a byte copy, makes the call and compares. The rows run five operations, first on an IRP that was
// allocated and freed and then on memory that merely looks like one.
TEST_F(Verifier, OperationsOnAFreedOrForeignIrpAreReportedAndChangeNothing)
{
    static const auto kCallDriver = [](PIRP irp) -> LONG { return IoCallDriver(gBadDevice, irp); };
    static const auto kComplete = [](PIRP irp) -> LONG {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return 0;
    };
    static const auto kReuse = [](PIRP irp) -> LONG {
        IoReuseIrp(irp, STATUS_CANCELLED);
        return 0;
    };
    static const auto kCancel = [](PIRP irp) -> LONG { return IoCancelIrp(irp); };
    static const auto kFree = [](PIRP irp) -> LONG {
        IoFreeIrp(irp);
        return 0;
    };
    const LostIrpCase cases[] = {
        {"IoCallDriver", true, kCallDriver, STATUS_INVALID_PARAMETER, "after it was freed"},
        {"IoCompleteRequest", true, kComplete, 0, "after it was freed"},
        {"IoReuseIrp", true, kReuse, 0, "after it was freed"},
        {"IoCancelIrp", true, kCancel, FALSE, "after it was freed"},
        {"IoFreeIrp", true, kFree, 0, "after it was freed"},
        {"IoCallDriver", false, kCallDriver, STATUS_INVALID_PARAMETER, "not an IRP of the stand-in"},
        {"IoCompleteRequest", false, kComplete, 0, "not an IRP of the stand-in"},
        {"IoReuseIrp", false, kReuse, 0, "not an IRP of the stand-in"},
        {"IoCancelIrp", false, kCancel, FALSE, "not an IRP of the stand-in"},
        {"IoFreeIrp", false, kFree, 0, "not an IRP of the stand-in"},
    };
    PDRIVER_OBJECT driver = LoadBad();
    for (const LostIrpCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.freed ? " of a freed IRP" : " of a foreign IRP"));
        ClearViolations();
        gCancelRoutineRuns = 0;
        auto foreign = std::make_unique<ForeignIrp>();
        PIRP irp = &foreign->irp;
        if (c.freed) {
            irp = IoAllocateIrp(2, FALSE);
            ASSERT_NE(nullptr, irp);
        } else {
            irp->Type = IO_TYPE_IRP;
            // The size covers the header and both stack locations, so the byte comparison further
            // down sees a change in either.
            irp->Size = sizeof(IRP) + 2 * sizeof(IO_STACK_LOCATION);
            irp->StackCount = 2;
            // The state of an IRP nobody has used yet: the current location is one above the stack
            // count, and the pointer stands one past the last of the two entries.
            irp->CurrentLocation = 3;
            irp->Tail.Overlay.CurrentStackLocation = foreign->stack + 2;
        }
        // Set up to go down, complete through a routine and be cancelled, had the stand-in taken it.
        IoSetNextIrpStackLocation(irp);
        // A request BadDispatch would complete with success if it were ever sent on.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        IoSetCompletionRoutine(irp, MoreProcessing, nullptr, TRUE, TRUE, TRUE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSetCancelRoutine(irp, CountingCancel);
        if (c.freed) {
            IoFreeIrp(irp);  // the freed IRP stays readable in the stand-in's quarantine
        }
        ASSERT_EQ(0u, ViolationCount());
        // Copied after the free, so whatever the free itself changed is already part of the state
        // to keep.
        std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(irp),
                                          reinterpret_cast<unsigned char*>(irp) + irp->Size);
        EXPECT_EQ(c.returned, c.call(irp));
        ASSERT_EQ(1u, Count(Check::IrpUseAfterFree));
        // The report has to name the routine that was called and say which of the two kinds of bad
        // IRP it met.
        EXPECT_NE(std::string::npos, Violations().front().message.find(c.name)) << Violations().front().message;
        EXPECT_NE(std::string::npos, Violations().front().message.find(c.report)) << Violations().front().message;
        EXPECT_EQ(0, std::memcmp(before.data(), irp, before.size()));
        EXPECT_EQ(0, gCancelRoutineRuns.load());
    }
    UnloadDriver(driver);
}

// The stand-in forgets the IRPs of an earlier test at its reset: one used afterwards is unknown, not taken for live.
TEST_F(Verifier, IrpLeftFromBeforeAResetIsUnknownAfterIt)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(nullptr, irp);
    // A known value to look for at the end: had IoReuseIrp worked on the IRP, the status would be
    // STATUS_CANCELLED.
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Done in the middle of the test to stand for the change from one test to the next; the IRP is
    // deliberately still allocated.
    Reset();
    IoReuseIrp(irp, STATUS_CANCELLED);
    ASSERT_EQ(1u, Count(Check::IrpUseAfterFree));
    EXPECT_NE(std::string::npos, Violations().front().message.find("not an IRP of the stand-in"));
    EXPECT_EQ(STATUS_SUCCESS, irp->IoStatus.Status);
}

TEST_F(Verifier, PoolLeaksAreReportedPerTagAtUnload)
{
    // Two blocks of 24 bytes make the 48 bytes checked below. They share a tag, so they lead to
    // one PoolLeak report and not two.
    gLeaks = 2;
    PDRIVER_OBJECT driver = LoadBad();
    const UnloadReport report = UnloadDriver(driver);
    ASSERT_EQ(1u, report.leaks.count(kLeakTag));
    EXPECT_EQ(2u, report.leaks.at(kLeakTag).count);
    EXPECT_EQ(48u, report.leaks.at(kLeakTag).bytes);
    EXPECT_EQ(1u, Count(Check::PoolLeak));
    EXPECT_NE(std::string::npos, report.text().find("'Leak'"));
}

TEST_F(Verifier, PoolFreeRulesAreChecked)
{
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kLeakTag);
    // The wrong tag is reported, but the block is freed all the same. That is why the free with
    // the right tag below counts as a double free and the usage ends at 0.
    ExFreePoolWithTag(p, KELO_POOL_TAG("Othr"));
    EXPECT_EQ(1u, Count(Check::PoolWrongTag));
    ExFreePoolWithTag(p, kLeakTag);
    EXPECT_EQ(1u, Count(Check::PoolDoubleFree));
    EXPECT_EQ(0u, PoolUsage(kLeakTag).count);
}

TEST_F(Verifier, FailureInjectionHitsTheNthAllocationOrATag)
{
    // The count starts here and the failure happens once: a succeeds, b fails and c succeeds
    // again.
    PoolFailNth(2);
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kLeakTag);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kLeakTag);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kLeakTag);
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_NE(nullptr, c);
    // Fails just the first allocation with this tag, so d gets its block. Together with b that
    // makes the two injected failures counted below.
    PoolFailTag(KELO_POOL_TAG("Fail"), 1);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPoolNx, 8, KELO_POOL_TAG("Fail")));
    void* d = ExAllocatePoolWithTag(NonPagedPoolNx, 8, KELO_POOL_TAG("Fail"));
    EXPECT_NE(nullptr, d);
    EXPECT_EQ(2u, PoolInjectedFailures());
    ExFreePoolWithTag(a, kLeakTag);
    ExFreePoolWithTag(c, kLeakTag);
    ExFreePoolWithTag(d, KELO_POOL_TAG("Fail"));
    EXPECT_EQ(0u, PoolOutstanding());
    EXPECT_EQ(0u, ViolationCount());
}

// A block freed while it still holds a watched byte string is noted by its tag; one wiped first is not.
TEST_F(Verifier, FreedBlocksStillHoldingAWatchedSecretAreNoted)
{
    PoolWatchFreedBytes({"s3cr3t"});
    char* kept = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, KELO_POOL_TAG("Kept")));
    char* wiped = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, KELO_POOL_TAG("Wipe")));
    ASSERT_NE(nullptr, kept);
    ASSERT_NE(nullptr, wiped);
    // Offset 10 plus 6 bytes ends exactly at the block's 16, so a search that stops one byte early
    // would miss it.
    std::memcpy(kept + 10, "s3cr3t", 6);   // at the very end of the block
    std::memcpy(wiped, "s3cr3t", 6);
    RtlSecureZeroMemory(wiped, 16);
    ExFreePoolWithTag(kept, KELO_POOL_TAG("Kept"));
    ExFreePoolWithTag(wiped, KELO_POOL_TAG("Wipe"));
    EXPECT_EQ(PoolFreedWithWatchedBytes(), std::vector<ULONG>{KELO_POOL_TAG("Kept")});
    // An empty list ends the watch and also forgets the tags noted so far.
    PoolWatchFreedBytes({});
    EXPECT_TRUE(PoolFreedWithWatchedBytes().empty());
}

// Every allocation of load and AddDevice failed in turn: each leaves a clean error and no leak.
TEST_F(Verifier, EachInjectedFailureOfAddDeviceLeavesNoLeak)
{
    // Each round loads the driver afresh and fails the next allocation. The loop ends at the first
    // round in which AddDevice asked for fewer than n blocks, so that nothing was injected. The
    // limit of 20 keeps the test from running on if that never happens.
    for (uint64_t n = 1; n < 20; n++) {
        Reset();
        // Any violation during a round fails the test at once, with its text.
        SetViolationHook([](const Violation& v) { ADD_FAILURE() << v.message; });
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, LoadDriver(u"ktest", KTestDriverEntry, &driver));
        PDEVICE_OBJECT pdo = CreatePdo({});
        // Set after the load and CreatePdo, so n counts from the first allocation that follows, in
        // AddDevice.
        PoolFailNth(n);
        const NTSTATUS status = AddDevice(driver, pdo);
        // Read before the failures are cleared and before later steps, so it tells whether
        // AddDevice itself met the injected failure.
        const bool injected = PoolInjectedFailures() != 0;
        PoolClearFailures();
        // Success does not mean that nothing was injected: AddDevice goes on without an interface
        // if its registration fails. The device is then started and removed like any other.
        if (NT_SUCCESS(status)) {
            ASSERT_EQ(STATUS_SUCCESS, StartDevice(pdo));
            RemoveDevice(pdo);
        } else {
            EXPECT_TRUE(injected);
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
        }
        EXPECT_TRUE(UnloadDriver(driver).clean()) << "failure at allocation " << n;
        if (!injected) {
            return;
        }
    }
    ADD_FAILURE() << "AddDevice never ran without an injected failure";
}

TEST_F(Verifier, IrqlRuleBreachesAreCaught)
{
    KEVENT event;
    // The event starts signalled, so the waits below return at once and the level they are called
    // at is all that can be reported.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // Allocated at PASSIVE_LEVEL, where paged pool is allowed, so that in its row the free alone
    // breaks the rule.
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 8, kLeakTag);
    struct Case {
        const char* name;
        std::function<void()> breach;
    };
    // Each entry is run at DISPATCH_LEVEL by the loop below and breaks a rule just by being called
    // there.
    const std::vector<Case> cases = {
        {"wait with a time-out at DISPATCH_LEVEL",
         [&] {
             LARGE_INTEGER t = RelativeMs(10);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
         }},
        {"wait without a time-out at DISPATCH_LEVEL", [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }},
        {"PAGED_CODE at DISPATCH_LEVEL", [] { PAGED_CODE(); }},
        {"paged pool at DISPATCH_LEVEL",
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, kLeakTag), kLeakTag); }},
        {"paged pool freed at DISPATCH_LEVEL", [&] { ExFreePoolWithTag(paged, kLeakTag); }},
        {"thread creation at DISPATCH_LEVEL",
         [] {
             HANDLE h = nullptr;
             if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, QuickThread, nullptr))) {
                 ZwClose(h);
             }
         }},
        {"IRQL assertion", [] { ASSERT_IRQL_LE(APC_LEVEL); }},
        {"delay at DISPATCH_LEVEL",
         [] {
             LARGE_INTEGER t = RelativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
    };
    for (const Case& c : cases) {
        // The count is compared with the one before and need not rise by exactly one, since an
        // entry may break the rule more than once, as the one that both allocates and frees paged
        // pool does.
        const size_t before = Count(Check::IrqlRule);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.breach();
        KeLowerIrql(old);
        EXPECT_GT(Count(Check::IrqlRule), before) << c.name;
    }
    const size_t before = Count(Check::IrqlRule);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLockAtDpcLevel(&lock); // at PASSIVE_LEVEL
    KeReleaseSpinLockFromDpcLevel(&lock);
    // Two reports: the "AtDpcLevel" acquire and the matching release both expect DISPATCH_LEVEL
    // and were called at PASSIVE_LEVEL.
    EXPECT_EQ(before + 2, Count(Check::IrqlRule));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Lowering to the level already in force is no breach. The one further report counted below
    // comes from the raise to PASSIVE_LEVEL.
    KeLowerIrql(DISPATCH_LEVEL);
    KeRaiseIrql(PASSIVE_LEVEL, &old); // a raise to a lower level
    EXPECT_EQ(before + 3, Count(Check::IrqlRule));
    KeLowerIrql(PASSIVE_LEVEL);
    // The row that creates a thread closes its handle at once, so the thread itself may still be
    // running when the loop is done.
    EXPECT_TRUE(WaitForSystemThreads());
}

TEST_F(Verifier, SpinLockRecursionAndForeignReleaseAreCaught)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL first, second;
    KeAcquireSpinLock(&lock, &first);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    // On the platform this would spin for ever. Here it is reported and returns, so the test can
    // go on.
    KeAcquireSpinLock(&lock, &second);
    EXPECT_EQ(1u, Count(Check::SpinLockRecursion));
    // A single release with the first IRQL is enough to free the lock and return to PASSIVE_LEVEL.
    // The other thread proves it by taking the lock; if it were still held, that thread would not
    // finish.
    KeReleaseSpinLock(&lock, first);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    std::thread other([&] {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        KeReleaseSpinLock(&lock, irql);
    });
    other.join();
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL); // not held by anyone
    EXPECT_EQ(1u, Count(Check::SpinLockNotOwned));
}

// Every pair of spin locks taken nested is recorded, on whichever thread: a pair (or a longer cycle) taken the
// other way round is reported once, naming both locks; the same order again, or locks not held together, is not.
TEST_F(Verifier, SpinLockOrderInversionsAreReported)
{
    // The numbers in a run are indexes into the locks array, the outermost lock first. {0, 1, 2}
    // therefore records the pairs 0-1, 0-2 and 1-2, and a later {2, 0} contradicts the second of
    // them.
    struct OrderCase {
        const char* name;
        std::vector<std::vector<int>> runs; // each on its own thread: the locks taken nested, released in reverse
        size_t reports;                     // SpinLockOrder
    };
    const OrderCase cases[] = {
        {"one order", {{0, 1}, {0, 1}}, 0},
        {"two locks, both orders", {{0, 1}, {1, 0}}, 1},
        {"two locks, the other order twice", {{0, 1}, {1, 0}, {1, 0}}, 1},
        {"three locks in a cycle", {{0, 1}, {1, 2}, {2, 0}}, 1},
        {"three nested, then two of them the same way", {{0, 1, 2}, {0, 2}}, 0},
        {"three nested, then the outer two reversed", {{0, 1, 2}, {1, 0}}, 1},
        {"three nested, then the first and last reversed", {{0, 1, 2}, {2, 0}}, 1},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded orders have to go too, not just the reports, since the locks of the next
        // row may lie at the same stack addresses.
        Reset();
        SetViolationHook([](const Violation&) {});
        KSPIN_LOCK locks[3];
        for (KSPIN_LOCK& lock : locks) {
            KeInitializeSpinLock(&lock);
        }
        for (const std::vector<int>& run : c.runs) {
            // Each thread is joined before the next one starts, so the runs do not overlap. A
            // reversed order is thus recorded without any chance of a real deadlock.
            std::thread([&] {
                std::vector<KIRQL> old(run.size());
                // The outermost lock raises the IRQL and keeps the old one. The inner locks are
                // then taken at DISPATCH_LEVEL already, and the IRQL goes back down with the last
                // release.
                KeAcquireSpinLock(&locks[run[0]], &old[0]);
                for (size_t i = 1; i < run.size(); i++) {
                    KeAcquireSpinLockAtDpcLevel(&locks[run[i]]);
                }
                for (size_t i = run.size() - 1; i > 0; i--) {
                    KeReleaseSpinLockFromDpcLevel(&locks[run[i]]);
                }
                KeReleaseSpinLock(&locks[run[0]], old[0]);
            }).join();
        }
        ASSERT_EQ(c.reports, Count(Check::SpinLockOrder));
        EXPECT_EQ(c.reports, ViolationCount());
        if (c.reports != 0) {
            // In the rows with a report, the last two locks of the last run are the pair taken the
            // wrong way round: for {2, 0} the inner lock is 0 and the outer is 2. The message must
            // contain both addresses.
            const std::vector<int>& last = c.runs.back();
            char inner[32], outer[32];
            std::snprintf(inner, sizeof(inner), "%p", static_cast<void*>(&locks[last[last.size() - 1]]));
            std::snprintf(outer, sizeof(outer), "%p", static_cast<void*>(&locks[last[last.size() - 2]]));
            EXPECT_NE(std::string::npos, Violations().front().message.find(inner)) << Violations().front().message;
            EXPECT_NE(std::string::npos, Violations().front().message.find(outer)) << Violations().front().message;
        }
    }
}

// A lock released before one taken after it is no longer held: what is taken next is nested in the later lock
// only. In-stack queued locks are recorded as the others are.
TEST_F(Verifier, SpinLockOrderFollowsWhatIsHeldWhateverTheReleaseOrder)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    KLOCK_QUEUE_HANDLE ha, hb;
    KeAcquireInStackQueuedSpinLock(&a, &ha);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&b, &hb);
    KeReleaseSpinLockFromDpcLevel(&a); // a released first: b alone is held
    KIRQL old;
    KeAcquireSpinLock(&c, &old);       // b then c
    // The IRQL was DISPATCH_LEVEL before c was taken, and b is still held, so the release must not
    // go lower.
    KeReleaseSpinLock(&c, DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&hb);
    // Releasing a "from DPC level" left the IRQL raised, so the level saved in its handle is
    // restored by hand.
    KeLowerIrql(ha.OldIrql);
    ASSERT_EQ(0u, ViolationCount());

    KeAcquireSpinLock(&a, &old);
    // So far a before b and b before c are on record; a before c agrees with both.
    KeAcquireSpinLockAtDpcLevel(&c); // a then c: the order a, b, c keeps
    KeReleaseSpinLockFromDpcLevel(&c);
    KeReleaseSpinLock(&a, old);
    EXPECT_EQ(0u, ViolationCount());

    KeAcquireInStackQueuedSpinLock(&c, &ha);
    // This contradicts the pair b then c recorded in the first part, so it is the one report of
    // the test.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&b, &hb); // c then b, after b then c
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&hb);
    KeReleaseInStackQueuedSpinLock(&ha);
    EXPECT_EQ(1u, Count(Check::SpinLockOrder));
    EXPECT_EQ(1u, ViolationCount());
}

// Acquiring a spin lock raises to DISPATCH_LEVEL and gives the IRQL it found; a caller above DISPATCH_LEVEL, or a
// release to an IRQL above the current one, is reported and still gets the lock taken and given back.
TEST_F(Verifier, SpinLockIrqlsAreKeptAndChecked)
{
    struct IrqlCase {
        const char* name;
        KIRQL start;
        bool releaseToOld; // else to one above DISPATCH_LEVEL
        KIRQL old;         // given by the acquire
        KIRQL after;       // once released
        size_t reports;    // IrqlRule
    };
    // Starting at HIGH_LEVEL gives two reports: the acquire is called above DISPATCH_LEVEL, and
    // the release then goes from DISPATCH_LEVEL up to HIGH_LEVEL. In the last row just the release
    // is wrong, and it leaves the IRQL at DISPATCH_LEVEL + 1.
    const IrqlCase cases[] = {
        {"from PASSIVE_LEVEL", PASSIVE_LEVEL, true, PASSIVE_LEVEL, PASSIVE_LEVEL, 0},
        {"from DISPATCH_LEVEL", DISPATCH_LEVEL, true, DISPATCH_LEVEL, DISPATCH_LEVEL, 0},
        {"from above DISPATCH_LEVEL", HIGH_LEVEL, true, HIGH_LEVEL, HIGH_LEVEL, 2},
        {"released to above DISPATCH_LEVEL", PASSIVE_LEVEL, false, PASSIVE_LEVEL, DISPATCH_LEVEL + 1, 1},
    };
    for (const IrqlCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL entry;
        KeRaiseIrql(c.start, &entry);
        // Not a level any row expects, so an acquire that failed to store the old IRQL would show.
        KIRQL old = 0xff;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(c.old, old);
        EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
        // KeTestSpinLock gives TRUE when the lock is free. It is checked on both sides of the
        // release because a reported misuse must still take the lock and give it back.
        EXPECT_FALSE(KeTestSpinLock(&lock));
        KeReleaseSpinLock(&lock, c.releaseToOld ? old : static_cast<KIRQL>(DISPATCH_LEVEL + 1));
        EXPECT_EQ(c.after, KeGetCurrentIrql());
        EXPECT_TRUE(KeTestSpinLock(&lock));
        EXPECT_EQ(c.reports, Count(Check::IrqlRule));
        EXPECT_EQ(0u, Count(Check::SpinLockNotOwned) + Count(Check::SpinLockRecursion));
        // Brings the thread back to the normal level, since some rows end above it and the next
        // row raises from here.
        KeLowerIrql(PASSIVE_LEVEL);
    }
    ClearViolations();
}

TEST_F(Verifier, DoubleHandleCloseIsCaught)
{
    HANDLE h = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, QuickThread, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h));
    // The handle was valid once, so the report calls this a double close. The made-up value
    // further down was not handed out by this test and raises the count to 2.
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZwClose(h));
    EXPECT_EQ(1u, Count(Check::HandleMisuse));
    EXPECT_NE(std::string::npos, Violations().back().message.find("double close"));
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZwClose(reinterpret_cast<HANDLE>(0x7777)));
    EXPECT_EQ(2u, Count(Check::HandleMisuse));
    EXPECT_TRUE(WaitForSystemThreads());
}

TEST_F(Verifier, AssertionsAreRecorded)
{
    // A false assertion is recorded with the text of its expression, and execution goes on.
    ASSERT(1 + 1 == 3);
    ASSERT_EQ(1u, Count(Check::Assertion));
    EXPECT_NE(std::string::npos, Violations().front().message.find("1 + 1 == 3"));
}

// The reports of one check made while a call runs, as a test of a driver's IRQL contracts collects them: the
// other checks' reports and those before or after reach the hook the test had, which is back afterwards.
TEST_F(Verifier, ViolationsDuringKeepsOneChecksReportsOfTheRunAndPutsTheHookBack)
{
    std::vector<std::string> hooked;
    SetViolationHook([&](const Violation& v) { hooked.push_back(v.message); });
    ASSERT(1 == 2);
    // Five faults are made in all: one assertion before the run, two IRQL breaches and one
    // assertion inside it, and one assertion after it. The two breaches end up in seen, the outer
    // two assertions in hooked. The assertion 2 == 3 appears in neither list but does count among
    // the three at the end.
    const std::vector<Violation> seen = ViolationsDuring(Check::IrqlRule, [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PAGED_CODE();
        ASSERT_IRQL_LE(APC_LEVEL);
        KeLowerIrql(old);
        ASSERT(2 == 3);
    });
    ASSERT(3 == 4);
    ASSERT_EQ(2u, seen.size()) << "the run's two IRQL rule reports were not both kept, or another check's was";
    EXPECT_EQ(Check::IrqlRule, seen[1].check);
    // The messages give levels as numbers: DISPATCH_LEVEL is 2 and APC_LEVEL is 1.
    EXPECT_NE(std::string::npos, seen[0].message.find("PAGED_CODE() at IRQL 2")) << seen[0].message;
    EXPECT_NE(std::string::npos, seen[1].message.find("where at most 1")) << seen[1].message;
    ASSERT_EQ(2u, hooked.size()) << "the reports before and after the run did not reach the test's hook";
    EXPECT_NE(std::string::npos, hooked[0].find("1 == 2")) << hooked[0];
    EXPECT_NE(std::string::npos, hooked[1].find("3 == 4")) << hooked[1];
    EXPECT_EQ(3u, Count(Check::Assertion)) << "an assertion made during the run was not recorded";
    // The hook set above refers to the local vector hooked, so it has to be replaced before that
    // goes out of scope.
    SetViolationHook([](const Violation&) {});
}

namespace {

// The device below the single one this driver makes. It is a global because that device is created
// with no extension to keep it in.
PDEVICE_OBJECT gSloppyLower = nullptr;

// The minor code is read first, because the IRP may be completed and gone once it has been sent
// down. On removal the device is detached and deleted after the lower drivers have had the
// request.
NTSTATUS SloppyPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = IoCallDriver(gSloppyLower, Irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(gSloppyLower);
        IoDeleteDevice(DeviceObject);
    }
    return status;
}

// Leaves DO_DEVICE_INITIALIZING set, which is the one fault the test below is after.
NTSTATUS SloppyAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        gSloppyLower = IoAttachDeviceToDeviceStack(device, Pdo); // and DO_DEVICE_INITIALIZING is left set
    }
    return status;
}

NTSTATUS SloppyEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_PNP] = SloppyPnp;
    DriverObject->DriverExtension->AddDevice = SloppyAddDevice;
    return STATUS_SUCCESS;
}

VOID NoDpc(PKDPC, PVOID, PVOID, PVOID) {}

} // namespace

TEST_F(Verifier, DeviceLeftInitializingAfterAddDeviceIsCaught)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LoadDriver(u"sloppy", SloppyEntry, &driver));
    PDEVICE_OBJECT pdo = CreatePdo({});
    ASSERT_EQ(STATUS_SUCCESS, AddDevice(driver, pdo));
    EXPECT_EQ(1u, Count(Check::DeviceInitializing));
    EXPECT_EQ(STATUS_SUCCESS, RemoveDevice(pdo));
    // The driver takes its device off the stack properly on removal, so the forgotten flag is the
    // sole thing reported about it.
    EXPECT_EQ(0u, Count(Check::StackLeftAfterRemove));
    EXPECT_TRUE(UnloadDriver(driver).clean());
}

TEST_F(Verifier, FreeingPoolThatHoldsAQueuedTimerIsCaught)
{
    // The timer and its DPC share one pool block, so freeing that block would pull both from under
    // the timer queue.
    struct Block {
        KTIMER timer;
        KDPC dpc;
    };
    auto* block = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Block), kLeakTag));
    ASSERT_NE(nullptr, block);
    KeInitializeTimer(&block->timer);
    KeInitializeDpc(&block->dpc, NoDpc, nullptr);
    LARGE_INTEGER due = RelativeMs(1000);
    KeSetTimer(&block->timer, due, &block->dpc);
    ExFreePoolWithTag(block, kLeakTag);
    EXPECT_EQ(1u, Count(Check::PoolFreeActiveObject));
    // KeCancelTimer gives TRUE only for a timer that was still queued, so the reported free did
    // not take it off the queue. Cancelling it also clears up for the tests that follow.
    EXPECT_TRUE(KeCancelTimer(&block->timer)) << "the memory is kept while the timer is queued";
}

// A device object lives until its last reference; using it after IoDeleteDevice is reported and does no harm.
// The columns: whether a reference is kept across the deletion, and what the late IoCallDriver ends with.
struct DeletedDeviceCase {
    const char* name;
    bool referenced;
    NTSTATUS lateCallStatus; // a referenced device still gets requests (its driver fails them); freed memory none
    size_t reports;          // DeviceUseAfterDelete records: the second IoDeleteDevice, and a call to freed memory
};

TEST_F(Verifier, DeviceUsedAfterDeletionIsReported)
{
    const DeletedDeviceCase cases[] = {
        {"still referenced", true, STATUS_SUCCESS, 1},
        {"last reference gone", false, STATUS_NO_SUCH_DEVICE, 2},
    };
    for (const DeletedDeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        PDRIVER_OBJECT driver = LoadBad();
        // Copied before the unload, because BadUnload sets gBadDevice to null.
        PDEVICE_OBJECT device = gBadDevice;
        if (c.referenced) {
            ObReferenceObject(device);
        }
        UnloadDriver(driver);
        // BadUnload has deleted the device already, so this is the second deletion and gives one
        // report in both rows. In the row without a reference, the call below adds the other.
        IoDeleteDevice(device);
        PIRP irp = IoAllocateIrp(2, FALSE);
        ASSERT_NE(nullptr, irp);
        IoSetNextIrpStackLocation(irp);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        // Keeps the IRP from going away on completion, so its status can be compared with the
        // returned one and it can be freed here.
        IoSetCompletionRoutine(irp, MoreProcessing, nullptr, TRUE, TRUE, TRUE);
        // With the reference held the request still reaches BadDispatch, which completes a flush
        // with success. Without it the call is refused, and the IRP has to carry the same error.
        EXPECT_EQ(c.lateCallStatus, IoCallDriver(device, irp));
        EXPECT_EQ(c.lateCallStatus, irp->IoStatus.Status);
        IoFreeIrp(irp);
        EXPECT_EQ(c.reports, Count(Check::DeviceUseAfterDelete));
        if (c.referenced) {
            ObDereferenceObject(device);
        }
    }
}

// A timer queued in a device extension when IoDeleteDevice frees it is reported and taken off the queue, so it
// never fires into the freed memory.
TEST_F(Verifier, TimerQueuedInADeletedExtensionIsReportedAndNeverFires)
{
    PDRIVER_OBJECT driver = LoadBad();
    auto* ext = static_cast<BadExtension*>(gBadDevice->DeviceExtension);
    KeInitializeTimer(&ext->Timer);
    KeInitializeDpc(&ext->Dpc, CountingDpc, nullptr);
    KeSetTimer(&ext->Timer, RelativeMs(100), &ext->Dpc);
    UnloadDriver(driver);
    ASSERT_EQ(1u, Count(Check::ActiveObjectAtDelete));
    EXPECT_NE(std::string::npos, Violations().front().message.find("device extension")) << Violations().front().message;
    // The timer was due after 100 ms, so 200 ms go well past the moment at which it would have run
    // the DPC.
    AdvanceMsAndSettle(200);
    EXPECT_EQ(0, gBadDpcRuns.load());
}

namespace {
// These live outside the device extension and the pool, so they are still valid after the unload
// and a timer among them is not found by the check of the extension.
KTIMER gUnloadTimer;
KDPC gUnloadDpc;
KEVENT gWorkRelease;
PIO_WORKITEM gUnloadWork = nullptr;

// Stays blocked until the test sets gWorkRelease, so the work item is certain to be unfinished
// while the driver unloads. It frees its own item at the end.
VOID BlockingWork(PDEVICE_OBJECT, PVOID)
{
    KeWaitForSingleObject(&gWorkRelease, Executive, KernelMode, FALSE, nullptr);
    IoFreeWorkItem(gUnloadWork);
}

// The timer is set during the unload itself, and BadUnload then clears away the devices, so the
// timer is the one thing left over.
VOID UnloadLeavingATimer(PDRIVER_OBJECT DriverObject)
{
    KeSetTimer(&gUnloadTimer, RelativeMs(100), &gUnloadDpc);
    BadUnload(DriverObject);
}

// The item is allocated for gBadDevice, so this has to come before BadUnload deletes that device.
VOID UnloadLeavingAWorkItem(PDRIVER_OBJECT DriverObject)
{
    gUnloadWork = IoAllocateWorkItem(gBadDevice);
    IoQueueWorkItem(gUnloadWork, BlockingWork, DelayedWorkQueue, nullptr);
    BadUnload(DriverObject);
}
} // namespace

// What a driver leaves queued when it unloads is reported; the column is what is left.
struct UnloadLeftoverCase {
    const char* name;
    PDRIVER_UNLOAD unload;
    const char* reported; // found in the report
};

TEST_F(Verifier, TimerOrWorkItemLeftQueuedAtUnloadIsReported)
{
    const UnloadLeftoverCase cases[] = {
        {"timer with a DPC", UnloadLeavingATimer, "queued timer"},
        {"work item", UnloadLeavingAWorkItem, "work item"},
    };
    for (const UnloadLeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        gBadDpcRuns = 0;
        KeInitializeTimer(&gUnloadTimer);
        KeInitializeDpc(&gUnloadDpc, CountingDpc, nullptr);
        KeInitializeEvent(&gWorkRelease, NotificationEvent, FALSE);
        PDRIVER_OBJECT driver = LoadBad();
        // Replaced after the load, because BadEntry puts BadUnload there.
        driver->DriverUnload = c.unload;
        UnloadDriver(driver);
        ASSERT_EQ(1u, Count(Check::ActiveObjectAtDelete));
        EXPECT_NE(std::string::npos, Violations().front().message.find(c.reported)) << Violations().front().message;
        // Lets the blocked work item end and free itself. In the timer row nobody waits on the
        // event, and setting it does nothing.
        KeSetEvent(&gWorkRelease, IO_NO_INCREMENT, FALSE);
        AdvanceMsAndSettle(200);
        EXPECT_EQ(0, gBadDpcRuns.load()) << "a timer left at unload is taken off its queue";
    }
}

// Guard bytes behind every block and poison in freed ones catch stray writes in every build (the address
// sanitizer build reports them itself, at the write). The columns: what the fault is, when it is found, and what
// a read of the freed block gives.
struct PoolFaultCase {
    // Two flags give three rows and not four: a write after the free can be found only later, at
    // an unload, as the free has already passed.
    const char* name;
    bool writeAfterFree; // else one byte past the end
    bool foundAtUnload;  // else at the free
    const char* reported;
};

TEST_F(Verifier, PoolWritesPastTheEndOrAfterFreeAreReported)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer stops at the stray write itself";
#endif
    const PoolFaultCase cases[] = {
        {"past the end, at free", false, false, "past its end"},
        {"past the end, at unload", false, true, "past its end"},
        {"after free, at unload", true, true, "after its free"},
    };
    for (const PoolFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        // Volatile keeps the compiler from dropping the stray writes, or the read of the freed
        // block, as having no effect.
        auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, kLeakTag));
        ASSERT_NE(nullptr, block);
        if (c.writeAfterFree) {
            ExFreePoolWithTag(const_cast<UCHAR*>(block), kLeakTag);
            EXPECT_EQ(0x6B, block[3]) << "a freed block reads as poison";
            block[3] = 1;
        } else {
            // The block is 10 bytes long, so index 10 is the first byte behind it.
            block[10] = 1;
            if (!c.foundAtUnload) {
                ExFreePoolWithTag(const_cast<UCHAR*>(block), kLeakTag);
            }
        }
        if (c.foundAtUnload) {
            // The load and unload are there just to set off the check of all blocks; the damaged
            // one was allocated by the test, not by this driver.
            PDRIVER_OBJECT driver = LoadBad();
            UnloadDriver(driver);
        }
        ASSERT_EQ(1u, Count(Check::PoolCorruption));
        // The unload may add a report of another kind next to this one, so the corruption is
        // looked for at either end of the list.
        const Violation corruption = Violations().back().check == Check::PoolCorruption ? Violations().back()
                                                                                       : Violations().front();
        EXPECT_NE(std::string::npos, corruption.message.find(c.reported)) << corruption.message;
        EXPECT_NE(std::string::npos, corruption.message.find("Leak")) << "the tag is named";
        // In this row the block is still allocated after the unload and has to be freed here.
        if (c.foundAtUnload && !c.writeAfterFree) {
            ExFreePoolWithTag(const_cast<UCHAR*>(block), kLeakTag); // the mended guard is not reported twice
            EXPECT_EQ(1u, Count(Check::PoolCorruption));
        }
    }
}

// A remove lock that is not initialised, or whose device has gone with its memory, is reported on every use,
// even right after a use of the same lock that was fine; the lock's own fields stay as they were.
TEST_F(Verifier, RemoveLockNotInitialisedIsReportedOnEveryUse)
{
    struct UseCase {
        const char* name;
        bool ofUnloadedDevice; // else a lock on the stack that was never initialised
        bool release;          // else an acquire
        NTSTATUS status;       // of an acquire
        size_t reports;        // RemoveLockUninitialised
    };
    // The status column counts for the acquire rows; a release returns nothing, so its rows hold a
    // value that is not compared.
    const UseCase cases[] = {
        {"acquire of a lock never initialised", false, false, STATUS_DELETE_PENDING, 1},
        {"release of a lock never initialised", false, true, STATUS_SUCCESS, 1},
        {"acquire of a used lock whose device went", true, false, STATUS_DELETE_PENDING, 1},
        {"release of a used lock whose device went", true, true, STATUS_SUCCESS, 1},
    };
    for (const UseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearViolations();
        IO_REMOVE_LOCK used;
        IoInitializeRemoveLock(&used, 0, 0, 0);
        int tag;
        IO_REMOVE_LOCK never{};
        // An odd starting value in a lock that is otherwise all zero, so that any change a refused
        // call made to it would show at the end.
        never.IoCount = 77;
        PIO_REMOVE_LOCK lock = &never;
        if (c.ofUnloadedDevice) {
            PDRIVER_OBJECT driver = LoadBad();
            // Points into the device extension and stays in use after the unload, when that memory
            // is gone with the device.
            lock = &static_cast<BadExtension*>(gBadDevice->DeviceExtension)->RemoveLock;
            IoInitializeRemoveLock(lock, 0, 0, 0);
            // A full acquire and release just before the unload shows that the lock was good a
            // moment ago. If an earlier positive result were remembered for this address, the
            // fault below would be missed.
            ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(lock, &tag));
            IoReleaseRemoveLock(lock, &tag);
            ASSERT_TRUE(UnloadDriver(driver).clean());
        } else {
            ASSERT_EQ(STATUS_SUCCESS, IoAcquireRemoveLock(&used, &tag)); // another lock is the last one used
            IoReleaseRemoveLock(&used, &tag);
        }
        if (c.release) {
            IoReleaseRemoveLock(lock, &tag);
        } else {
            EXPECT_EQ(c.status, IoAcquireRemoveLock(lock, &tag));
        }
        EXPECT_EQ(c.reports, Count(Check::RemoveLockUninitialised));
        EXPECT_TRUE(RemoveLockHolders(lock).empty());
        EXPECT_EQ(77, never.IoCount);
    }
    ClearViolations();
}
