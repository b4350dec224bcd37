// The control-device filter in a device stack of the kernel stand-in: what it passes down, its PnP states,
// the registration and removal of control devices, the routing of their requests and who may open them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "filter_fixture.h"

namespace kelo::test {
namespace {

// ---- pass-through

struct PassCase {
    const char* name;
    ULONG code;
    // True sends eight zero bytes as input and output; false sends null pointers with zero
    // lengths.
    bool withBuffer;
};

// GoogleTest finds this through the parameter's type and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class FilterPassTest : public FilterTest, public ::testing::WithParamInterface<PassCase> {};

// The fixture's PDO handler answers everything but PnP and power with STATUS_DEVICE_BUSY. Getting
// that status back shows that the request went down to the bottom and that its result came up
// unaltered.
TEST_P(FilterPassTest, ReachesTheLowerDeviceUnchanged)
{
    const PassCase& c = GetParam();
    UCHAR buffer[8] = {};
    Result r = c.withBuffer ? Ioctl(c.code, buffer, sizeof(buffer), buffer, sizeof(buffer))
                            : Ioctl(c.code, nullptr, 0, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_DEVICE_BUSY) << "the lower device's status comes back";
    std::lock_guard<std::mutex> lock(gSeenLock);
    // Exactly one entry also means that loading the driver and adding the device sent nothing down
    // before the request.
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].code, c.code);
}

// The low two bits of a control code give its transfer method: 0x0022341C ends in 00, which is
// buffered, and 0x00222003 ends in 11, which is METHOD_NEITHER. The last case sends the buffered
// code with no buffer at all, which must still pass through.
INSTANTIATE_TEST_SUITE_P(Codes, FilterPassTest,
                         ::testing::Values(PassCase{"BufferedCode", kSendControl, true},
                                           PassCase{"NeitherCodeWithoutBuffers", kNeitherCode, false},
                                           PassCase{"BufferedCodeWithoutBuffers", kSendControl, false}),
                         [](const ::testing::TestParamInfo<PassCase>& p) { return std::string(p.param.name); });

// ---- PnP states

struct PnpCase {
    const char* name;
    // Sent in this order; the state is compared once, after the last of them.
    std::vector<UCHAR> minors;
    ULONG state;
};

void PrintTo(const PnpCase& c, std::ostream* os) { *os << c.name; }

class FilterPnpTest : public FilterTest, public ::testing::WithParamInterface<PnpCase> {};

// Each minor must succeed, as the bottom device answers PnP with success. TearDown then removes
// the device from whatever state the sequence reached, so a removal after a stop or a surprise
// removal is run here too.
TEST_P(FilterPnpTest, EntersItsState)
{
    for (UCHAR minor : GetParam().minors) {
        EXPECT_EQ(kernel::SendPnp(pdo_, minor), STATUS_SUCCESS);
    }
    EXPECT_EQ(Extension()->PnpState, GetParam().state);
}

// The two cancel cases for a removal belong together. After a query, the cancel returns from
// FLT_PNP_REMOVE_PENDING to FLT_PNP_STARTED; without one, it must leave FLT_PNP_STARTED alone,
// which a filter that stepped back to its previous state on every cancel would fail.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FilterPnpTest,
    ::testing::Values(PnpCase{"Start", {IRP_MN_START_DEVICE}, FLT_PNP_STARTED},
                      PnpCase{"QueryRemove", {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE}, FLT_PNP_REMOVE_PENDING},
                      PnpCase{"CancelRemoveGoesBack",
                              {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                              FLT_PNP_STARTED},
                      PnpCase{"CancelRemoveWhenStartedChangesNothing",
                              {IRP_MN_START_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}, FLT_PNP_STARTED},
                      PnpCase{"QueryStop", {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE}, FLT_PNP_STOP_PENDING},
                      PnpCase{"CancelStopGoesBack",
                              {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                              FLT_PNP_STARTED},
                      PnpCase{"Stop", {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
                              FLT_PNP_STOPPED},
                      PnpCase{"SurpriseRemoval", {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL},
                              FLT_PNP_SURPRISE_REMOVED}),
    [](const ::testing::TestParamInfo<PnpCase>& p) { return std::string(p.param.name); });

// ---- settings and the worker's start

struct MaskCase {
    const char* name;
    ULONG type;
    // The bytes as they are stored in the registry, lowest first; their number is the length of
    // the value.
    std::vector<uint8_t> data;
    ULONG mask;   // the device's debug mask
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class FilterMaskTest : public FilterTest, public ::testing::WithParamInterface<MaskCase> {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which writes the value to the driver key between
        // creating the PDO and adding the filter device.
        debugMask_ = RawValue{GetParam().type, GetParam().data};
        FilterTest::SetUp();
    }
};

// A value counts when it has type REG_DWORD and four bytes. Anything else leaves the mask at 0
// without failing AddDevice, which the base SetUp asserts.
TEST_P(FilterMaskTest, IsReadOnlyFromAWholeDword)
{
    EXPECT_EQ(Extension()->DebugMask, GetParam().mask);
    EXPECT_STREQ(Extension()->DebugName, "kelofilter0") << "formed whatever the value";
}

// The bytes 34 12 00 00 read as 0x1234. The two-byte case would give the same number if its length
// were ignored, and the four-byte binary would if its type were, so the expected 0 proves both
// checks.
INSTANTIATE_TEST_SUITE_P(
    Values, FilterMaskTest,
    ::testing::Values(MaskCase{"Dword", REG_DWORD, {0x34, 0x12, 0, 0}, 0x1234u},
                      MaskCase{"DwordOfTwoBytes", REG_DWORD, {0x34, 0x12}, 0u},
                      MaskCase{"EmptyDword", REG_DWORD, {}, 0u},
                      MaskCase{"BinaryOfFourBytes", REG_BINARY, {0x34, 0x12, 0, 0}, 0u},
                      MaskCase{"LongerBinary", REG_BINARY, {4, 0, 0, 0, 0, 0, 0, 0}, 0u}),
    [](const ::testing::TestParamInfo<MaskCase>& p) { return std::string(p.param.name); });

// `debugMask_` is empty here, so SetUp writes no value at all, unlike the cases above where a
// value exists but is unfit.
TEST_F(FilterTest, NoDebugMaskValueLeavesTheMaskZero)
{
    EXPECT_EQ(Extension()->DebugMask, 0u);
    EXPECT_STREQ(Extension()->DebugName, "kelofilter0");
}

// Startup has to report a worker that could not get going. An AddDevice that waited for it without
// learning of the failure would hang, and one that ignored it would leave a filter device whose
// requests nobody serves.
TEST_F(FilterTest, AWorkerWithoutItsWaitBlocksFailsAddDeviceAndLeavesNothing)
{
    kernel::PdoSpec spec;
    spec.handler = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT second = kernel::CreatePdo(spec);
    // Taken after the second PDO exists, so that the PDO's own memory is part of the baseline and
    // the comparison below covers AddDevice alone.
    const uint64_t poolBefore = kernel::PoolOutstanding();
    kernel::PoolFailTag(FLT_TAG, 1);   // the worker's wait blocks
    EXPECT_EQ(kernel::AddDevice(driver_, second), STATUS_UNSUCCESSFUL) << "AddDevice returns, and fails";
    // Shows that the planned failure was really met, so the failed AddDevice has the intended
    // cause.
    EXPECT_EQ(kernel::PoolInjectedFailures(), 1u);
    EXPECT_EQ(second->AttachedDevice, nullptr);
    // IoCreateDevice puts a new device at the head of the driver's list. The first filter device
    // being the head, with nothing after it, means that the failed one was deleted.
    EXPECT_EQ(driver_->DeviceObject, filter_) << "the new filter device is gone";
    EXPECT_EQ(filter_->NextDevice, nullptr);
    EXPECT_EQ(kernel::PoolOutstanding(), poolBefore);
    // TearDown knows the PDO in `pdo_` alone, so this one is removed here.
    kernel::RemoveDevice(second);
}

// ---- registration

TEST_F(FilterTest, RegistrationCreatesTheSecuredNamedControlDeviceWithItsLink)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    Result r = Register(&record);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The length reported back is what makes the I/O manager copy the filled record, with its two
    // device pointers, into the caller's buffer.
    EXPECT_EQ(r.information, sizeof(record));
    ASSERT_NE(record.ControlDevice, nullptr);
    EXPECT_EQ(record.FilterDevice, filter_);
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName));
    EXPECT_EQ(kernel::LinkTarget(u"\\??\\KeloTest_1"), std::optional<std::u16string>(kDeviceName));
    // The list is protected from inheritance and admits the system, administrators, local service
    // and restricted code. The last entry matters for a restricted token, whose access is checked
    // a second time against its restricting identities.
    EXPECT_EQ(kernel::DeviceSddl(record.ControlDevice),
              std::optional<std::u16string>(u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;LS)(A;;GRGWGX;;;RC)"));
    EXPECT_TRUE(record.ControlDevice->Flags & DO_BUFFERED_IO);

    // The same names in another letter case take the existing device over.
    HV_CONTROL_DEVICE_REQUEST again = Record(u"\\DEVICE\\kelotest_1", u"\\DosDevices\\Global\\KELOTEST_1");
    // Record has just rewritten the two name strings that `record` points to as well, so from here
    // on the first record is good for its ControlDevice and no longer for its names.
    ASSERT_EQ(Register(&again).status, STATUS_SUCCESS);
    EXPECT_EQ(again.ControlDevice, record.ControlDevice);

    // One deregistration undoes two registrations: the second one took the device over and did not
    // add a count that would need its own release.
    EXPECT_EQ(Deregister(record.ControlDevice).status, STATUS_SUCCESS);
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
    EXPECT_EQ(kernel::LinkTarget(u"\\??\\KeloTest_1"), std::nullopt);
}

// The failure strikes after the request was accepted, so whatever was made up to then has to be
// rolled back: device, link and pool memory.
TEST_F(FilterTest, RegistrationWithoutMemoryForItsNodeLeavesNoDeviceOrLinkAndTheNamesFree)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    const uint64_t poolBefore = kernel::PoolOutstanding();
    kernel::PoolFailTag(FLT_TAG, 1);   // the node
    Result r = Register(&record);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    // Without this the test could pass on a registration that was refused for some other reason.
    EXPECT_EQ(kernel::PoolInjectedFailures(), 1u);
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
    EXPECT_EQ(kernel::LinkTarget(u"\\??\\KeloTest_1"), std::nullopt);
    EXPECT_EQ(kernel::PoolOutstanding(), poolBefore);

    HV_CONTROL_DEVICE_REQUEST again = Record();
    // The injected failure was used up by the first attempt, so the same names must now go
    // through.
    EXPECT_EQ(Register(&again).status, STATUS_SUCCESS) << "no name collision with a device left behind";
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName));
}

struct RefusalCase {
    const char* name;
    KPROCESSOR_MODE mode;
    ULONG inputLength;
    ULONG outputLength;
    USHORT nameLength;   // device name length in bytes (0: the real one)
    // False sends the record with a null DispatchTable.
    bool table;
    NTSTATUS status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FilterRefusalTest : public FilterTest, public ::testing::WithParamInterface<RefusalCase> {};

// The status, a zero length and the missing device are checked together, since a refusal must
// neither hand anything back nor leave a device behind.
TEST_P(FilterRefusalTest, CreatesNothing)
{
    const RefusalCase& c = GetParam();
    HV_CONTROL_DEVICE_REQUEST record = Record();
    // Twice the record's size, so that the case with eight bytes too many still points at memory
    // the test owns.
    UCHAR big[2 * sizeof(record)] = {};
    if (c.nameLength != 0) {
        // The record holds a pointer to this string, so changing its length after Record still
        // reaches the filter. The text stays at 36 bytes, so with 514 the filter has to refuse by
        // the length before it reads the characters.
        deviceName_.Length = c.nameLength;
    }
    if (!c.table) {
        record.DispatchTable = nullptr;
    }
    std::memcpy(big, &record, sizeof(record));
    Result r = Ioctl(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, big, c.inputLength, big, c.outputLength, c.mode);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, 0u);
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
}

constexpr ULONG kRecord = sizeof(HV_CONTROL_DEVICE_REQUEST);

// The expected statuses also fix the order of the checks. With both lengths zero the answer is
// STATUS_INVALID_PARAMETER and not a length mismatch, so a missing buffer is noticed before its
// size is judged. The name length 514 is even, so that case is refused for its size and not as
// half a character.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRefusalTest,
    ::testing::Values(RefusalCase{"FromUserMode", UserMode, kRecord, kRecord, 0, true, STATUS_ACCESS_DENIED},
                      RefusalCase{"WithoutBuffer", KernelMode, 0, 0, 0, true, STATUS_INVALID_PARAMETER},
                      RefusalCase{"RecordOfAnotherBuild", KernelMode, kRecord / 2, kRecord, 0, true,
                                  STATUS_INFO_LENGTH_MISMATCH},
                      RefusalCase{"LongerRecord", KernelMode, kRecord + 8, kRecord, 0, true,
                                  STATUS_INFO_LENGTH_MISMATCH},
                      RefusalCase{"OutputTooSmall", KernelMode, kRecord, kRecord - 8, 0, true,
                                  STATUS_BUFFER_TOO_SMALL},
                      RefusalCase{"OddNameLength", KernelMode, kRecord, kRecord, 5, true, STATUS_INVALID_PARAMETER},
                      RefusalCase{"NameAboveTheBound", KernelMode, kRecord, kRecord, 514, true,
                                  STATUS_INVALID_PARAMETER},
                      RefusalCase{"NoTable", KernelMode, kRecord, kRecord, 0, false, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// ---- who may open it

struct AccessCase {
    const char* name;
    Identity who;
    // Opens with a restricted token of the same account.
    bool restricted;
    NTSTATUS status;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class FilterAccessTest : public FilterTest, public ::testing::WithParamInterface<AccessCase> {};

// The count for IRP_MJ_CREATE tells where a refusal happens: a denied open leaves it at 0, so the
// table is not asked about callers that the device's security turns away.
TEST_P(FilterAccessTest, OpensOnlyForTheAdmittedAccounts)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> file;
    EXPECT_EQ(OpenAs(GetParam().who, GetParam().restricted, &file), GetParam().status);
    EXPECT_EQ(gCalls[IRP_MJ_CREATE].load(), GetParam().status == STATUS_SUCCESS ? 1 : 0);
    // The handle has to go before the deregistration, which would otherwise leave the device
    // behind as an orphan. After a refused open there is nothing to close.
    file.reset();
    EXPECT_EQ(Deregister(record.ControlDevice).status, STATUS_SUCCESS);
}

// The two restricted cases form a pair. Local service passes because both the account and
// restricted code are admitted; an ordinary user fails although restricted code is admitted, so
// that entry alone opens nothing.
INSTANTIATE_TEST_SUITE_P(
    Accounts, FilterAccessTest,
    ::testing::Values(AccessCase{"System", Identity::System, false, STATUS_SUCCESS},
                      AccessCase{"Administrators", Identity::Administrators, false, STATUS_SUCCESS},
                      AccessCase{"LocalService", Identity::LocalService, false, STATUS_SUCCESS},
                      AccessCase{"LocalServiceRestricted", Identity::LocalService, true, STATUS_SUCCESS},
                      AccessCase{"OrdinaryUser", Identity::User, false, STATUS_ACCESS_DENIED},
                      AccessCase{"OrdinaryUserRestricted", Identity::User, true, STATUS_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<AccessCase>& p) { return std::string(p.param.name); });

// ---- routing, orphans and take-over

TEST_F(FilterTest, RequestsOnTheControlDeviceGoIntoTheTableAndOthersAreRefused)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &file), STATUS_SUCCESS);
    EXPECT_EQ(file->Write({1, 2, 3}), STATUS_SUCCESS);
    std::vector<uint8_t> data;
    EXPECT_EQ(file->Read(&data, 4), STATUS_SUCCESS);
    EXPECT_EQ(file->Ioctl(0x00222004, {}, 4), STATUS_SUCCESS);
    auto flush = file->FlushAsync();
    ASSERT_TRUE(flush->Wait());
    // SetUp fills six entries of the table and flush is not among them, so the filter itself has
    // to answer for a null entry.
    EXPECT_EQ(flush->Status(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(gCalls[IRP_MJ_WRITE].load(), 1);
    EXPECT_EQ(gCalls[IRP_MJ_READ].load(), 1);
    EXPECT_EQ(gCalls[IRP_MJ_DEVICE_CONTROL].load(), 1);
    // The filter counts open handles on the control device: 1 after the create, back to 0 once the
    // close has gone through. A deregistration depends on this count to choose between deleting
    // and orphaning.
    EXPECT_EQ(ReadAcquire(&((PFLT_CONTROL_DEVICE_EXTENSION)record.ControlDevice->DeviceExtension)->OpenHandles), 1);
    // Dropping the last handle sends a cleanup and then a close, and both must reach the table
    // while it is still registered.
    file.reset();
    EXPECT_EQ(gCalls[IRP_MJ_CLEANUP].load(), 1);
    EXPECT_EQ(gCalls[IRP_MJ_CLOSE].load(), 1);
    EXPECT_EQ(ReadAcquire(&((PFLT_CONTROL_DEVICE_EXTENSION)record.ControlDevice->DeviceExtension)->OpenHandles), 0);
    EXPECT_EQ(Deregister(record.ControlDevice).status, STATUS_SUCCESS);
}

TEST_F(FilterTest, DeregistrationWithAHandleOpenOrphansTheDeviceUntilItIsTakenOver)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> held;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &held), STATUS_SUCCESS);
    // Succeeds even with the handle open: the table is detached at once, and the device object
    // stays because the handle still refers to it.
    EXPECT_EQ(Deregister(record.ControlDevice).status, STATUS_SUCCESS);
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName)) << "orphaned, not deleted";
    std::unique_ptr<DeviceFile> other;
    // The orphan keeps its name but takes no new handles, and requests on the old handle fail
    // without reaching a routine.
    EXPECT_EQ(OpenAs(Identity::LocalService, false, &other), STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> data;
    EXPECT_EQ(held->Read(&data, 4), STATUS_UNSUCCESSFUL);
    // Closing must work on an orphan, or its handles could not be given back.
    EXPECT_EQ(held->Close(), STATUS_SUCCESS);
    EXPECT_EQ(gCalls[IRP_MJ_CLOSE].load(), 0) << "the table is gone";

    HV_CONTROL_DEVICE_REQUEST again = Record();
    ASSERT_EQ(Register(&again).status, STATUS_SUCCESS);
    // The same device object is used again, so its name was free to the new registration although
    // the device was still there.
    EXPECT_EQ(again.ControlDevice, record.ControlDevice);
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &other), STATUS_SUCCESS);
    // Closed before the last deregistration, so that this time the device is deleted and not
    // orphaned again.
    other.reset();
    EXPECT_EQ(Deregister(nullptr).status, STATUS_SUCCESS) << "field 4 empty: this filter's control device";
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
}

// The module plugged back in: the control device orphaned by the first filter device's removal is taken over
// through the second, and is the second's from then on, so that its removal takes the requester's table away
// even when the network driver's deregistration never came.
TEST_F(FilterTest, AControlDeviceTakenOverIsTheTakingFilterDevicesAndGoesWithItsRemoval)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> held;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &held), STATUS_SUCCESS);
    // The open handle turns the control device into an orphan here, so it outlives the filter
    // device it was registered through.
    EXPECT_EQ(kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
    kernel::PdoSpec spec;
    // Another instance of the device, as when it is plugged in again, which gives the new PDO an
    // identity of its own.
    spec.instanceId = u"USB\\VID_1234&PID_5678\\0002";
    spec.handler = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // The fixture's fields now name the new stack, so Register sends to it and TearDown would
    // clean it up if the test stopped early.
    pdo_ = kernel::CreatePdo(spec);
    ASSERT_EQ(kernel::AddDevice(driver_, pdo_), STATUS_SUCCESS);
    filter_ = pdo_->AttachedDevice;

    HV_CONTROL_DEVICE_REQUEST again = Record();
    ASSERT_EQ(Register(&again).status, STATUS_SUCCESS);
    EXPECT_EQ(again.ControlDevice, record.ControlDevice);
    EXPECT_EQ(again.FilterDevice, filter_) << "field 5 names a filter device that was removed";
    std::vector<uint8_t> data;
    // The handle dates from before the removal and works again without being reopened, because the
    // take-over gave the same device object a table.
    EXPECT_EQ(held->Read(&data, 4), STATUS_SUCCESS);
    EXPECT_EQ(kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
    // Tells TearDown that the stack is already gone.
    pdo_ = nullptr;
    EXPECT_EQ(held->Read(&data, 4), STATUS_UNSUCCESSFUL) << "routed into the table after its filter device went";
    // The read before the removal is the 1; the refused one after it added nothing.
    EXPECT_EQ(gCalls[IRP_MJ_READ].load(), 1);
    EXPECT_EQ(held->Close(), STATUS_SUCCESS);
}

TEST_F(FilterTest, RemovalDeletesTheControlDeviceOfTheFilter)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    EXPECT_EQ(kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
}

// The clock is virtual and stands still during the test. A worker that paused for a timed wait
// between two requests would leave the second registration waiting without end.
TEST_F(FilterTest, TwoRegistrationsBackToBackAreBothServedAtOnce)
{
    HV_CONTROL_DEVICE_REQUEST first = Record();
    ASSERT_EQ(Register(&first).status, STATUS_SUCCESS);
    UNICODE_STRING device2, link2;
    RtlInitUnicodeString(&device2, u"\\Device\\KeloTest_2");
    RtlInitUnicodeString(&link2, u"\\DosDevices\\Global\\KeloTest_2");
    HV_CONTROL_DEVICE_REQUEST second = first;
    second.DeviceName = &device2;
    second.LinkName = &link2;
    // The copy carries over the first device's pointer; cleared so that the comparison below sees
    // a value written by the second registration.
    second.ControlDevice = nullptr;
    ASSERT_EQ(Register(&second).status, STATUS_SUCCESS);   // no clock movement needed
    EXPECT_NE(second.ControlDevice, first.ControlDevice);
    EXPECT_EQ(Deregister(first.ControlDevice).status, STATUS_SUCCESS);
    EXPECT_EQ(Deregister(second.ControlDevice).status, STATUS_SUCCESS);
}

// Two callers may stop the same worker at the same time. Both have to wait until the thread has
// ended, and the handle and the thread object must be released a single time between them.
// TearDown then removes the device with its worker already gone.
TEST_F(FilterTest, TwoConcurrentStopsBothReturnOnceTheWorkerIsGone)
{
    std::thread other([&] { FLT_StopWorkerThread(Extension()); });
    FLT_StopWorkerThread(Extension());
    other.join();
    EXPECT_EQ(Extension()->WorkerObject, nullptr);
    EXPECT_EQ(Extension()->WorkerHandle, nullptr);
    // Both callers have left the stop routine again, so the count they share is back to zero.
    EXPECT_EQ(Extension()->StopCount, 0);
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

// A private request sent and not waited for.
struct Pending {
    // Set when the request completes. Until then the struct must stay at its address, since the
    // IRP refers to the event, the status block and the record.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    UNICODE_STRING device{};   // its own names: the worker reads them while the next request is made
    UNICODE_STRING link{};
    HV_CONTROL_DEVICE_REQUEST record{};
    // Good for a cancel while the request is pending; the I/O manager frees the IRP at completion.
    PIRP irp = nullptr;
};

// The waits form a chain: the held request blocks the other device's deregistration, which blocks
// this worker's first registration, which keeps two more in the queue. One of those is cancelled,
// then the removal starts, and then the chain is let go from its head. The three requests must end
// as served, ended by the stop and cancelled, in that order of sending.
TEST_F(FilterTest, RemoveWithQueuedCancelledAndInFlightRequestsFinishes)
{
    // A second filter device's deregistration waits, with the registrations held, for a request still inside
    // its control device's table: the first request of this device's worker waits behind it.
    kernel::PdoSpec spec;
    spec.handler = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT otherPdo = kernel::CreatePdo(spec);
    ASSERT_EQ(kernel::AddDevice(driver_, otherPdo), STATUS_SUCCESS);
    PDEVICE_OBJECT otherFilter = otherPdo->AttachedDevice;
    ASSERT_NE(otherFilter, nullptr);
    // Only the other control device is to get the blocking routine, so the entry is switched for
    // its registration and restored afterwards.
    table_[IRP_MJ_DEVICE_CONTROL] = HeldRoutine::Routine;
    UNICODE_STRING otherDevice, otherLink;
    RtlInitUnicodeString(&otherDevice, u"\\Device\\KeloTest_2");
    RtlInitUnicodeString(&otherLink, u"\\DosDevices\\Global\\KeloTest_2");
    // A private request to the other filter device, not waited for.
    auto sendPrivate = [&](ULONG code, Pending* p) {
        KeInitializeEvent(&p->done, NotificationEvent, FALSE);
        p->irp = IoBuildDeviceIoControlRequest(code, otherFilter, &p->record, sizeof(p->record), &p->record,
                                               sizeof(p->record), FALSE, &p->done, &p->iosb);
        return IoCallDriver(otherFilter, p->irp);
    };
    Pending otherRegistration;
    otherRegistration.record = Record();
    otherRegistration.record.DeviceName = &otherDevice;
    otherRegistration.record.LinkName = &otherLink;
    // A private request is queued for the worker, so the send returns STATUS_PENDING and the
    // result has to be awaited on the event.
    ASSERT_EQ(sendPrivate(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, &otherRegistration), STATUS_PENDING);
    KeWaitForSingleObject(&otherRegistration.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(otherRegistration.iosb.Status, STATUS_SUCCESS);
    PDEVICE_OBJECT otherControl = otherRegistration.record.ControlDevice;
    // The request sent below still blocks in the held routine, so the registration must have taken
    // a copy of the table: later changes to `table_` do not reach a device already registered.
    table_[IRP_MJ_DEVICE_CONTROL] = TableRoutine;
    NTSTATUS routedStatus = STATUS_PENDING;
    // Runs on its own thread because the call does not return until the routine is released.
    kernel::TestThread routed([&] {
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, otherControl, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        if (IoCallDriver(otherControl, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        routedStatus = iosb.Status;
    });
    HeldRoutine::ReleaseOnExit releaseRouted;
    ASSERT_TRUE(PollUntil([] { return HeldRoutine::inside.load() == 1; })) << "the request never reached the table";
    Pending otherDeregistration;
    otherDeregistration.record.ControlDevice = otherControl;
    ASSERT_EQ(sendPrivate(IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE, &otherDeregistration), STATUS_PENDING);
    // The deregistration has begun once a read finds the table gone (a read is routed at once before that).
    ASSERT_TRUE(PollUntil([&] {
        // A completed IRP cannot be sent again, so each round of the poll builds a new read.
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        UCHAR buffer[4];
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, otherControl, buffer, sizeof(buffer), nullptr, &done, &iosb);
        return IoCallDriver(otherControl, irp) != STATUS_SUCCESS;
    })) << "the other device's deregistration never began";

    // Held through pointers, because growing the vector would otherwise move the structs away from
    // the addresses their IRPs use.
    std::vector<std::unique_ptr<Pending>> sent;
    for (int i = 0; i < 3; i++) {
        auto p = std::make_unique<Pending>();
        KeInitializeEvent(&p->done, NotificationEvent, FALSE);
        p->record = Record();
        // Record pointed the request at the fixture's two shared strings, which the next round
        // rewrites, so each request gets strings of its own.
        RtlInitUnicodeString(&p->device, kDeviceName);
        RtlInitUnicodeString(&p->link, kLinkName);
        p->record.DeviceName = &p->device;
        p->record.LinkName = &p->link;
        p->irp = IoBuildDeviceIoControlRequest(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, filter_, &p->record,
                                               sizeof(p->record), &p->record, sizeof(p->record), FALSE, &p->done,
                                               &p->iosb);
        ASSERT_EQ(IoCallDriver(filter_, p->irp), STATUS_PENDING);
        sent.push_back(std::move(p));
    }
    // The first is in flight once the worker waits for the registration inside it: taken off the queue is not
    // enough, since a stop seen before the registration began would end it unserved.
    ASSERT_TRUE(PollUntil([&] { return kernel::WaitsOn(&gFlt.RegistrationEvent) == 1; }))
        << "the worker never reached the registration of the first request";
    // The third request is still queued behind the one in flight, so this cancel meets a request
    // the worker has not taken.
    IoCancelIrp(sent[2]->irp);
    // Sent without waiting: the removal needs the worker to end, and the worker is stuck until the
    // held request is released further down.
    auto remove = kernel::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    // Until the removal has told the worker to stop.
    ASSERT_TRUE(PollUntil([&] { return KeReadStateEvent(&Extension()->Stop) != 0; }));
    // Released after the stop is signalled. Earlier, the worker could have finished the first
    // request and gone on to serve the second, which is expected to end with
    // STATUS_DELETE_PENDING.
    HeldRoutine::Release();
    routed.Join();
    EXPECT_EQ(routedStatus, STATUS_SUCCESS);
    KeWaitForSingleObject(&otherDeregistration.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(otherDeregistration.iosb.Status, STATUS_SUCCESS);
    ASSERT_TRUE(remove->Wait());
    pdo_ = nullptr;   // removed with its stack
    for (auto& p : sent) {
        KeWaitForSingleObject(&p->done, Executive, KernelMode, FALSE, nullptr);
    }
    // A stop does not break off a registration that has begun: it completes with success, and the
    // removal then deletes the device it made.
    EXPECT_EQ(sent[0]->iosb.Status, STATUS_SUCCESS) << "the request in flight was served";
    EXPECT_EQ(sent[1]->iosb.Status, STATUS_DELETE_PENDING) << "a queued request ends at the stop";
    EXPECT_EQ(sent[2]->iosb.Status, STATUS_CANCELLED);
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName)) << "the removal took the control device along";
    EXPECT_EQ(kernel::RemoveDevice(otherPdo), STATUS_SUCCESS);
}

// Sends a registration from kernel mode and returns what IoCallDriver returned; the request ends in `p`.
NTSTATUS SendRegistration(PDEVICE_OBJECT filter, Pending* p, HV_CONTROL_DEVICE_REQUEST record)
{
    KeInitializeEvent(&p->done, NotificationEvent, FALSE);
    // The copied record still points to the fixture's strings; the lines below replace them with
    // strings inside `p`, which live as long as the request.
    p->record = record;
    RtlInitUnicodeString(&p->device, kDeviceName);
    RtlInitUnicodeString(&p->link, kLinkName);
    p->record.DeviceName = &p->device;
    p->record.LinkName = &p->link;
    p->irp = IoBuildDeviceIoControlRequest(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, filter, &p->record,
                                           sizeof(p->record), &p->record, sizeof(p->record), FALSE, &p->done,
                                           &p->iosb);
    return IoCallDriver(filter, p->irp);
}

// The request arrives in the gap between the end of the worker and the end of the removal. Queued
// there, it would keep the removal waiting for a request that nobody will complete, so the filter
// has to refuse it on arrival.
TEST_F(FilterTest, APrivateRequestArrivingAfterTheRemovalStoppedTheWorkerEndsAtOnceAndTheRemovalEnds)
{
    // A read held inside the table keeps the removal in its deregistration, after it has stopped the worker
    // and before it waits for the remove lock.
    table_[IRP_MJ_READ] = HeldRoutine::Routine;
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> file;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &file), STATUS_SUCCESS);
    NTSTATUS readStatus = STATUS_PENDING;
    kernel::TestThread reader([&] {
        std::vector<uint8_t> data;
        readStatus = file->Read(&data, 4);
    });
    HeldRoutine::ReleaseOnExit releaseFirst;
    ASSERT_TRUE(PollUntil([] { return HeldRoutine::inside.load() == 1; })) << "the read never reached the table";
    auto remove = kernel::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    // Once the worker thread has ended, the queue has no one to serve it, which is the moment the
    // late request needs.
    ASSERT_TRUE(kernel::WaitForSystemThreads()) << "the removal did not end the worker";

    Pending late;
    // The held read keeps the removal from finishing, so the filter device is still there to
    // receive this.
    const NTSTATUS returned = SendRegistration(filter_, &late, Record());
    if (returned == STATUS_PENDING) {
        IoCancelIrp(late.irp);   // queued where nothing serves it: only a cancel lets the removal end
    }
    EXPECT_EQ(returned, STATUS_DELETE_PENDING) << "a request after the stop must end at once";
    // Lets the read finish, and with it the removal's deregistration.
    HeldRoutine::Release();
    reader.Join();
    EXPECT_EQ(readStatus, STATUS_SUCCESS);
    ASSERT_TRUE(remove->Wait()) << "the removal never ended";
    pdo_ = nullptr;
    ASSERT_TRUE(PollUntil([&] { return KeReadStateEvent(&late.done) != 0; })) << "the late request never ended";
    EXPECT_EQ(late.iosb.Status, STATUS_DELETE_PENDING);
    // No record is handed back with a refusal, so the length is zero.
    EXPECT_EQ(late.iosb.Information, 0u);
    EXPECT_EQ(file->Close(), STATUS_SUCCESS) << "the orphan's handle still closes";
}

// A request queued, its sender not yet past the worker's wake-up when the removal closes the queue and stops
// the worker: the worker's last drain ends it with STATUS_DELETE_PENDING, the removal ends, and the sender
// then wakes the worker of a device still kept for it.
TEST_F(FilterTest, ARequestQueuedAsTheWorkerStopsEndsAtTheStopAndItsSenderOutlivesTheRemoval)
{
    // Fetched while the device is certainly there; the same pointer is needed again after the
    // removal has ended.
    PKEVENT work = &Extension()->Work;
    // Holds back a thread that signals this event, which stops the sender between queueing its
    // request and waking the worker.
    kernel::HoldEventSignal(work);
    Pending p;
    NTSTATUS returned = STATUS_UNSUCCESSFUL;
    kernel::TestThread sender([&] { returned = SendRegistration(filter_, &p, Record()); });
    ASSERT_TRUE(PollUntil([&] { return kernel::EventSignalsHeld(work) == 1; }))
        << "the request never reached the worker's wake-up";
    auto remove = kernel::SendPnpAsync(pdo_, IRP_MN_REMOVE_DEVICE);
    const bool ended = PollUntil([&] { return KeReadStateEvent(&p.done) != 0; });
    if (!ended) {
        IoCancelIrp(p.irp);   // left queued where nothing serves it: only a cancel lets the removal end
    }
    // Expected and not asserted, so that a failure here does not by itself leave the sender held.
    EXPECT_TRUE(ended) << "the request queued at the stop never ended";
    EXPECT_EQ(p.iosb.Status, STATUS_DELETE_PENDING);
    // The removal may end now; the sender, let go, still wakes the worker of a device that is kept for it.
    ASSERT_TRUE(remove->Wait()) << "the removal never ended";
    pdo_ = nullptr;   // removed with its stack
    kernel::ReleaseEventSignal(work);
    sender.Join();
    // The request was queued, so its sender gets STATUS_PENDING even though the request has long
    // ended with STATUS_DELETE_PENDING. In the test before, the refusal came before queueing and
    // was returned directly.
    EXPECT_EQ(returned, STATUS_PENDING);
}

TEST_F(FilterTest, UnloadDeletesAnOrphanLeftByTheRemovalWithItsLink)
{
    HV_CONTROL_DEVICE_REQUEST record = Record();
    ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
    std::unique_ptr<DeviceFile> held;
    ASSERT_EQ(OpenAs(Identity::LocalService, false, &held), STATUS_SUCCESS);
    EXPECT_EQ(kernel::RemoveDevice(pdo_), STATUS_SUCCESS);
    pdo_ = nullptr;
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName)) << "orphaned by the removal while a handle is open";
    // Closing the last handle does not delete the orphan; it remains, ready to be taken over by a
    // later registration.
    EXPECT_EQ(held->Close(), STATUS_SUCCESS);
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName)) << "nothing but the unload takes an orphan away";
    // With the filter device gone, what is still allocated under the tag belongs to the orphan,
    // and the unload has to bring it to zero.
    const uint64_t poolBefore = kernel::PoolUsage(FLT_TAG).count;
    EXPECT_GT(poolBefore, 0u) << "the orphan's node";
    kernel::UnloadReport report = kernel::UnloadDriver(driver_);
    // Keeps TearDown from unloading the driver a second time.
    driver_ = nullptr;
    EXPECT_TRUE(report.clean()) << report.text();
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName));
    EXPECT_EQ(kernel::LinkTarget(u"\\??\\KeloTest_1"), std::nullopt);
    EXPECT_EQ(kernel::PoolUsage(FLT_TAG).count, 0u);
}

// A private request its requestor cancelled before it reached the filter ends cancelled, and unserved: no
// registration happens, and the next request is served as usual.
TEST_F(FilterTest, APrivateRequestCancelledBeforeItIsQueuedEndsCancelledAndUnserved)
{
    Pending early;
    KeInitializeEvent(&early.done, NotificationEvent, FALSE);
    early.record = Record();
    RtlInitUnicodeString(&early.device, kDeviceName);
    RtlInitUnicodeString(&early.link, kLinkName);
    early.record.DeviceName = &early.device;
    early.record.LinkName = &early.link;
    early.irp = IoBuildDeviceIoControlRequest(IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, filter_, &early.record,
                                              sizeof(early.record), &early.record, sizeof(early.record), FALSE,
                                              &early.done, &early.iosb);
    // The IRP has not been sent yet, so there is no routine to call and the function returns
    // FALSE, leaving the cancel flag set. The filter has to look at that flag when it queues the
    // request, since no further cancel will come.
    EXPECT_FALSE(IoCancelIrp(early.irp)) << "no cancel routine yet: only the mark is set";
    // The returned status is left aside; the event and the status block tell how the request
    // ended.
    IoCallDriver(filter_, early.irp);
    ASSERT_TRUE(PollUntil([&] { return KeReadStateEvent(&early.done) != 0; })) << "the cancelled request never ended";
    EXPECT_EQ(early.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(early.iosb.Information, 0u);
    EXPECT_FALSE(kernel::DeviceExists(kDeviceName)) << "a cancelled registration was served";
    HV_CONTROL_DEVICE_REQUEST record = Record();
    // The cancelled request must not leave the queue or the worker in a state that holds up the
    // next one.
    EXPECT_EQ(Register(&record).status, STATUS_SUCCESS);
    EXPECT_TRUE(kernel::DeviceExists(kDeviceName));
}

} // namespace
} // namespace kelo::test
