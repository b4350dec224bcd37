// The NDIS stand-in's own rules: the registration record checked, the driver object's entries, the
// configuration over the registry, records of what a miniport reports, completion bookkeeping, the
// net-buffer objects and the timers on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"

namespace kelo::test {
namespace {

// Exercises the NDIS host from both sides: a minimal miniport whose handlers note what reaches
// them, and tests that compare the host's records with the calls they made. Handlers are static,
// so their results and notes live in static fields, some of which the fixture resets. Register
// loads a driver whose entry registers gRecord; Adapter then creates a device and initializes it,
// and Init keeps the adapter handle for the test's later miniport calls. A host problem is also a
// verifier violation, which fails the test unless ExpectHostProblems was called first.
struct Harness {
    static NDIS_HANDLE context;
    static NDIS_HANDLE handle;
    static NDIS_STATUS initResult;
    static NDIS_STATUS Init(NDIS_HANDLE adapterHandle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
    {
        // Kept so that a test can later make the miniport's own calls, such as completions and
        // indications, on this adapter.
        handle = adapterHandle;
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
        std::memset(&a, 0, sizeof(a));
        a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                           (USHORT)NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
        a.RegistrationAttributes.MiniportAdapterContext = &context;
        // Read while the adapter initializes, so a test has to set hangSeconds before
        // InitializeAdapter; a later change does not reach the host.
        a.RegistrationAttributes.CheckForHangTimeInSeconds = hangSeconds;
        NdisMSetMiniportAttributes(adapterHandle, &a);
        // Returned after the attributes are set, so a failing initialization is one that had
        // already given the host its attributes.
        return initResult;
    }
    static void Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
    static void Unload(PDRIVER_OBJECT) {}
    // With NDIS_STATUS_PENDING here the pause stays open until the test calls NdisMPauseComplete.
    static NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return pauseResult; }
    static NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
    static NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST request)
    {
        oidIrql = KeGetCurrentIrql();
        oidCalls++;
        lastOid = request;
        // The handler never completes a request itself. The test does so with
        // NdisMOidRequestComplete on the same request, which lets it keep one outstanding for as
        // long as it needs.
        return NDIS_STATUS_PENDING;
    }
    static BOOLEAN Hang(NDIS_HANDLE)
    {
        hangIrql = KeGetCurrentIrql();
        hangCalls++;
        // FALSE tells NDIS that the adapter is not hung, so the check asks for no reset.
        return FALSE;
    }
    // Completes nothing, so a send stays pending until the test calls
    // NdisMSendNetBufferListsComplete for it.
    static void Send(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
    static void Return(NDIS_HANDLE, PNET_BUFFER_LIST lists, ULONG flags)
    {
        returnIrql = KeGetCurrentIrql();
        returnFlags = flags;
        returnThread = std::this_thread::get_id();
        // Counts lists, not calls: a chain of two adds 2. The count is raised after the other
        // fields are written, so a test that has read the new count may also read returnThread,
        // which is not atomic.
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) {
            returns++;
        }
    }
    static std::atomic<int> oidCalls;
    static std::atomic<KIRQL> oidIrql;
    static std::atomic<PNDIS_OID_REQUEST> lastOid;
    static NDIS_STATUS pauseResult;
    static UINT hangSeconds;
    static std::atomic<int> hangCalls;
    static std::atomic<KIRQL> hangIrql;
    static std::atomic<int> returns;
    static std::atomic<KIRQL> returnIrql;
    static std::atomic<ULONG> returnFlags;
    static std::thread::id returnThread;
    static void CancelSend(NDIS_HANDLE, PVOID) {}
};
NDIS_HANDLE Harness::context = nullptr;
NDIS_HANDLE Harness::handle = nullptr;
NDIS_STATUS Harness::initResult = NDIS_STATUS_SUCCESS;
std::atomic<int> Harness::oidCalls{0};
std::atomic<KIRQL> Harness::oidIrql{0};
std::atomic<PNDIS_OID_REQUEST> Harness::lastOid{nullptr};
NDIS_STATUS Harness::pauseResult = NDIS_STATUS_SUCCESS;
UINT Harness::hangSeconds = 0;
std::atomic<int> Harness::hangCalls{0};
std::atomic<KIRQL> Harness::hangIrql{0};
std::atomic<int> Harness::returns{0};
std::atomic<KIRQL> Harness::returnIrql{0};
std::atomic<ULONG> Harness::returnFlags{0};
std::thread::id Harness::returnThread;

// Revision and size come from the caller so that a test can pass a pair that does not match. The
// rest is a usable record; zeroing leaves the minor version 0 and every handler not named here
// null, CheckForHangHandlerEx among them.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Record(UCHAR revision, USHORT size)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c;
    std::memset(&c, 0, sizeof(c));
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, revision, size};
    c.MajorNdisVersion = 6;
    c.InitializeHandlerEx = Harness::Init;
    c.HaltHandlerEx = Harness::Halt;
    c.UnloadHandler = Harness::Unload;
    c.PauseHandler = Harness::Pause;
    c.RestartHandler = Harness::Restart;
    c.OidRequestHandler = Harness::Oid;
    c.SendNetBufferListsHandler = Harness::Send;
    c.ReturnNetBufferListsHandler = Harness::Return;
    c.CancelSendHandler = Harness::CancelSend;
    return c;
}

// A driver entry receives only the driver object and the registry path, so the record goes in, and
// the status and driver handle come out, through these globals.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS gRecord;
NDIS_STATUS gRegisterStatus;
NDIS_HANDLE gDriverHandle;

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    gRegisterStatus = NdisMRegisterMiniportDriver(driver, path, nullptr, &gRecord, &gDriverHandle);
    // Success even when the registration was refused: the load itself then passes, and Register
    // hands the refusal to the test from gRegisterStatus.
    return STATUS_SUCCESS;
}

// A test calls either Register alone or Adapter, which registers and then brings up one adapter.
// Do this once per test: driver_ keeps just the last driver loaded, and TearDown unloads only that
// one.
class NdisStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::Reset();
        kernel::SetViolationHook([](const kernel::Violation& v) { ADD_FAILURE() << v.message; });
        ndis::Reset();
        // Static fields outlive a test, so the handler results and the counters are put back here.
        // The noted IRQLs, flags, thread and last request are not: they keep an earlier test's
        // values until the handler runs again.
        Harness::initResult = NDIS_STATUS_SUCCESS;
        Harness::pauseResult = NDIS_STATUS_SUCCESS;
        Harness::hangSeconds = 0;
        Harness::oidCalls = 0;
        Harness::hangCalls = 0;
        Harness::returns = 0;
    }
    void TearDown() override
    {
        // Adapters are halted before the driver is unloaded, because halting calls into the
        // driver's handlers. The violation hook is still installed, so a rule broken during halt
        // or unload fails the test too.
        for (ndis::AdapterId id : ndis::Adapters()) {
            ndis::HaltAdapter(id);
        }
        // Null when a test loads no driver, as the one on the OS version does.
        if (driver_ != nullptr) {
            kernel::UnloadDriver(driver_);
        }
        ndis::Reset();
        kernel::SetViolationHook({});
        kernel::Reset();
    }
    NDIS_STATUS Register(NDIS_MINIPORT_DRIVER_CHARACTERISTICS record)
    {
        // Has to be stored before LoadDriver, since Entry registers from gRecord while the load is
        // running.
        gRecord = record;
        EXPECT_EQ(kernel::LoadDriver(u"ndistest", Entry, &driver_), STATUS_SUCCESS);
        return gRegisterStatus;
    }
    ndis::AdapterId Adapter()
    {
        EXPECT_EQ(Register(Record(1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1)), NDIS_STATUS_SUCCESS);
        pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_0001&PID_0002\\1");
        // The checks here are EXPECTs because gtest's ASSERTs cannot be used in a function that
        // returns a value. After a failed initialization the test goes on with whatever id holds,
        // which is 0 unless the host wrote to it.
        ndis::AdapterId id = 0;
        EXPECT_EQ(ndis::InitializeAdapter(pdo_, &id), NDIS_STATUS_SUCCESS);
        return id;
    }
    // The test breaks a host rule on purpose: the host's records are expected, as verifier violations too.
    static void ExpectHostProblems()
    {
        // Replaces the hook from SetUp, so it has to be called before the rule is broken.
        // Violations of the kind Other pass silently, and the test must check Problems() itself; a
        // violation of another kind still fails the test.
        kernel::SetViolationHook([](const kernel::Violation& v) {
            if (v.check != kernel::Check::Other) {
                ADD_FAILURE() << v.message;
            }
        });
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// The OS version is set on the host, the next three values go into the record's header, and
// expected is the status the registration must return.
struct RecordCase {
    ULONG os;
    UCHAR type;
    UCHAR revision;
    USHORT size;
    NDIS_STATUS expected;
};

// Joins the fixture with a parameter, so each case gets its own reset host and its own driver
// load.
class Registration : public NdisStandIn, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Registration, ChecksTypeRevisionAndSize)
{
    const RecordCase& c = GetParam();
    // Set before registering because the answer depends on it: the same revision 2 record is
    // accepted at 0x06010000 and refused at 0x06000000.
    ndis::SetOsVersion(c.os);
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS record = Record(c.revision, c.size);
    record.Header.Type = c.type;
    EXPECT_EQ(Register(record), c.expected);
}

constexpr USHORT kRev1 = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
constexpr USHORT kRev2 = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
// Each refused row differs from an accepted one in a single value: the third lowers the OS
// version, the fourth gives revision 1 the size of revision 2, the fifth gives revision 2 the size
// 80, and the last changes the type to 0x80.
INSTANTIATE_TEST_SUITE_P(
    Records, Registration,
    ::testing::Values(RecordCase{0x06010000, 0x8A, 1, kRev1, NDIS_STATUS_SUCCESS},
                      RecordCase{0x06010000, 0x8A, 2, kRev2, NDIS_STATUS_SUCCESS},
                      RecordCase{0x06000000, 0x8A, 2, kRev2, NDIS_STATUS_BAD_CHARACTERISTICS},
                      RecordCase{0x06010000, 0x8A, 1, kRev2, NDIS_STATUS_BAD_CHARACTERISTICS},
                      RecordCase{0x06010000, 0x8A, 2, 80, NDIS_STATUS_BAD_CHARACTERISTICS},
                      RecordCase{0x06010000, 0x80, 1, kRev1, NDIS_STATUS_BAD_CHARACTERISTICS}));

TEST_F(NdisStandIn, RegistrationInstallsEveryEntryOfTheDriverObject)
{
    ASSERT_EQ(Register(Record(1, kRev1)), NDIS_STATUS_SUCCESS);
    // The bound is inclusive: IRP_MJ_MAXIMUM_FUNCTION is the highest valid index, and the table
    // has one entry more than that number.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        EXPECT_NE(driver_->MajorFunction[i], nullptr) << i;
    }
    EXPECT_NE(driver_->DriverUnload, nullptr);
    EXPECT_TRUE(ndis::Miniport()->registered);
}

TEST_F(NdisStandIn, OsVersionAnswersTheDdiQuery)
{
    ndis::SetOsVersion(0x06000000);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(0x06000000));
    // The query asks for "this version or later", so a host set to 0x06000000 answers yes for
    // 0x06000000 and no for 0x06010000.
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(0x06010000));
    ndis::SetOsVersion(0x06010000);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(0x06010000));
}

TEST_F(NdisStandIn, ConfigurationReadsAndWritesEveryKindOverTheRegistry)
{
    ndis::AdapterId id = Adapter();
    std::u16string key = kernel::DriverKeyPath(pdo_);
    kernel::RegSetDword(key, u"Number", 42);
    kernel::RegSetString(key, u"Text", u"hello");
    // Digits stored as a string, to be read below as an integer.
    kernel::RegSetString(key, u"Decimal", u"17");
    kernel::RegSetValue(key, u"Blob", REG_BINARY, {1, 2, 3});

    NDIS_CONFIGURATION_OBJECT object{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1},
                                     ndis::AdapterHandle(id), 0};
    NDIS_HANDLE configuration = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&object, &configuration), NDIS_STATUS_SUCCESS);
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NDIS_STRING name;
    RtlInitUnicodeString(&name, u"Number");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterInteger);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(value->ParameterData.IntegerData, 42u);
    // The stored type is a string but the read asks for an integer, so the host has to convert:
    // the text "17" becomes the number 17.
    RtlInitUnicodeString(&name, u"Decimal");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterInteger);
    EXPECT_EQ(value->ParameterData.IntegerData, 17u);
    RtlInitUnicodeString(&name, u"Text");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterString);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    // StringData is a counted string, so it is turned into a u16string before the comparison.
    EXPECT_EQ(kernel::ToU16(value->ParameterData.StringData), u"hello");
    RtlInitUnicodeString(&name, u"Blob");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterBinary);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    // The length is in bytes, 3 for the blob {1, 2, 3}.
    EXPECT_EQ(value->ParameterData.BinaryData.Length, 3);
    RtlInitUnicodeString(&name, u"Missing");
    NdisReadConfiguration(&status, &value, configuration, &name, NdisParameterInteger);
    // A missing value is reported through the status alone, so value must not be looked at after
    // this read.
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);

    NDIS_CONFIGURATION_PARAMETER written;
    std::memset(&written, 0, sizeof(written));
    written.ParameterType = NdisParameterString;
    RtlInitUnicodeString(&written.ParameterData.StringData, u"\\DosDevices\\Global\\x_1");
    RtlInitUnicodeString(&name, u"HVDeviceControlFile");
    NdisWriteConfiguration(&status, configuration, &name, &written);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // Read from the registry and not through the configuration handle, which shows that the write
    // reached the device's driver key.
    EXPECT_EQ(kernel::RegGetString(key, u"HVDeviceControlFile"), std::u16string(u"\\DosDevices\\Global\\x_1"));
    EXPECT_EQ(ndis::Live().configurations, 1u);
    // Closing comes after the last use of value, because NDIS owns the memory of the parameters it
    // returns and frees it with the configuration handle. The live count falls from 1 to 0, so a
    // handle left open would show.
    NdisCloseConfiguration(configuration);
    EXPECT_EQ(ndis::Live().configurations, 0u);
}

TEST_F(NdisStandIn, ConfigurationObjectWithABadHeaderIsRefused)
{
    ndis::AdapterId id = Adapter();
    // Type and revision are right and only the size, 80, is wrong. The test asks for a refusal
    // without fixing which status code it carries.
    NDIS_CONFIGURATION_OBJECT object{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, 80}, ndis::AdapterHandle(id), 0};
    NDIS_HANDLE configuration = nullptr;
    EXPECT_NE(NdisOpenConfigurationEx(&object, &configuration), NDIS_STATUS_SUCCESS);
}

TEST_F(NdisStandIn, StatusIndicationsAreRecordedWithACopyOfTheirPayload)
{
    ndis::AdapterId id = Adapter();
    UCHAR payload[8] = {0x80, 1, 8, 0, 5, 6, 7, 8};
    NDIS_STATUS_INDICATION indication;
    std::memset(&indication, 0, sizeof(indication));
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    indication.StatusBuffer = payload;
    indication.StatusBufferSize = sizeof(payload);
    NdisMIndicateStatusEx(ndis::AdapterHandle(id), &indication);
    payload[4] = 0;   // the record keeps its own copy
    auto list = ndis::Indications(id);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, NDIS_STATUS_LINK_STATE);
    // 5 is what payload[4] held when it was indicated; a record that kept only the pointer would
    // now show the 0 written since.
    EXPECT_EQ(list[0].payload[4], 5);
    // The recorded header is the one at the start of the payload, not the header of the indication
    // structure: 0x80 is the payload's first byte.
    EXPECT_EQ(list[0].header.Type, 0x80);
}

TEST_F(NdisStandIn, ErrorLogEntriesAreRecorded)
{
    ndis::AdapterId id = Adapter();
    // The 2 is the number of variable arguments that follow, and it has to match them. The record
    // then holds just those, {7, 9}.
    NdisWriteErrorLogEntry(ndis::AdapterHandle(id), NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 2, 7u, 9u);
    auto log = ndis::ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].values, (std::vector<ULONG>{7, 9}));
}

TEST_F(NdisStandIn, OidCompletedTwiceIsAProblem)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NDIS_OID_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    EXPECT_EQ(ndis::OidRequest(id, &request), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::PendingOids(id), 1u);
    // The first completion takes the pending count from 1 to 0 without a problem. The second, for
    // the same request, finds nothing pending and adds the only problem.
    NdisMOidRequestComplete(ndis::AdapterHandle(id), &request, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis::PendingOids(id), 0u);
    EXPECT_TRUE(ndis::Problems().empty());
    NdisMOidRequestComplete(ndis::AdapterHandle(id), &request, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis::Problems().size(), 1u);
    EXPECT_EQ(kernel::ViolationCount(kernel::Check::Other), 1u) << "a host problem is a verifier record";
    ndis::ClearProblems();
}

TEST_F(NdisStandIn, HaltWithAPendingOidIsAProblem)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NDIS_OID_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    // Harness::Oid leaves the request pending and nothing completes it, so the halt below finds it
    // outstanding.
    ndis::OidRequest(id, &request);
    ndis::HaltAdapter(id);
    EXPECT_EQ(ndis::Problems().size(), 1u);
    ndis::ClearProblems();
}

TEST_F(NdisStandIn, SendsMustCompleteExactlyOnce)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NET_BUFFER_LIST_POOL_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // NdisAllocateNetBufferAndNetBufferList needs a pool made with this flag, since it takes the
    // list and its net buffer together.
    p.fAllocateNetBuffer = TRUE;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(ndis::AdapterHandle(id), &p);
    ASSERT_NE(pool, nullptr);
    PNET_BUFFER_LIST list = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    ASSERT_NE(list, nullptr);
    ndis::SendNetBufferLists(id, list);
    EXPECT_EQ(ndis::PendingSends(id), 1u);
    NdisMSendNetBufferListsComplete(ndis::AdapterHandle(id), list, 0);
    EXPECT_EQ(ndis::PendingSends(id), 0u);
    // The list is no longer pending after the first completion, so completing it again is the one
    // problem expected.
    NdisMSendNetBufferListsComplete(ndis::AdapterHandle(id), list, 0);
    EXPECT_EQ(ndis::Problems().size(), 1u);
    ndis::ClearProblems();
    // Completing a send does not free the list: it belongs to the code that allocated it and stays
    // live until the free below. The list is freed before the pool it came from.
    EXPECT_EQ(ndis::Live().netBufferLists, 1u);
    NdisFreeNetBufferList(list);
    NdisFreeNetBufferListPool(pool);
    EXPECT_TRUE(ndis::Live() == ndis::LiveObjects{});
}

TEST_F(NdisStandIn, FailedInitialisationLeavesNoAdapter)
{
    ASSERT_EQ(Register(Record(1, kRev1)), NDIS_STATUS_SUCCESS);
    // Init reads this when the adapter initializes. The steps are spelled out here because
    // Adapter() expects a successful initialization.
    Harness::initResult = NDIS_STATUS_FAILURE;
    pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_0001&PID_0002\\1");
    ndis::AdapterId id = 0;
    EXPECT_EQ(ndis::InitializeAdapter(pdo_, &id), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(ndis::Adapters().empty());
}

std::atomic<int> gFired{0};
void CountFire(PVOID, PVOID context, PVOID, PVOID) { gFired++; }

TEST_F(NdisStandIn, TimersRunOnTheVirtualClockAndCancelTellsWhetherQueued)
{
    // Time now moves only when the test advances it, so the limits below are exact and do not
    // depend on how fast the machine is.
    clock::VirtualScope clock;
    gFired = 0;
    NDIS_TIMER timer;
    NdisInitializeTimer(&timer, CountFire, nullptr);
    NdisSetTimer(&timer, 100);
    // The timer is due at 100 ms: after 99 it must not have fired, and the one further millisecond
    // makes it fire.
    kernel::AdvanceMsAndSettle(99);
    EXPECT_EQ(gFired.load(), 0);
    kernel::AdvanceMsAndSettle(1);
    EXPECT_EQ(gFired.load(), 1);
    // Starts TRUE so that the FALSE checked below must have come from NdisCancelTimer. The timer
    // has already fired, so there was nothing left to cancel.
    BOOLEAN cancelled = TRUE;
    NdisCancelTimer(&timer, &cancelled);
    EXPECT_FALSE(cancelled);
    // Set again and cancelled while still queued, so the cancel answers TRUE. Moving 200 ms, past
    // the 100 ms due time, leaves the count at 1.
    NdisSetTimer(&timer, 100);
    NdisCancelTimer(&timer, &cancelled);
    EXPECT_TRUE(cancelled);
    kernel::AdvanceMsAndSettle(200);
    EXPECT_EQ(gFired.load(), 1);
}

TEST_F(NdisStandIn, EventWaitWithATimeOutEndsOnTheVirtualClock)
{
    clock::VirtualScope clock;
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    NdisSetEvent(&event);
    // The event is already set, so this wait returns TRUE without the clock moving; it runs on the
    // test's own thread, which could not advance the clock meanwhile.
    EXPECT_TRUE(NdisWaitEvent(&event, 10));
    NdisResetEvent(&event);
    // Starts true so that the loop below goes on until the wait has really timed out and stored
    // FALSE.
    std::atomic<bool> result{true};
    std::thread waiter([&] { result = NdisWaitEvent(&event, 10); });
    // The waiter may not have begun its wait when the clock first moves, and time passed before
    // that does not count towards its 10 ms. So the clock goes forward in steps of 1 ms, with a
    // short real sleep to let the thread run, for at most 2000 steps.
    for (int i = 0; i < 2000 && result; i++) {
        kernel::AdvanceMsAndSettle(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_FALSE(result.load());
}

TEST_F(NdisStandIn, InjectedFailuresHitTheNamedCall)
{
    ndis::AdapterId id = Adapter();
    // Arms a single failure: the first allocation returns null, and the second, with the same
    // parameters, succeeds.
    ndis::FailNext(ndis::Api::AllocateNblPool);
    NET_BUFFER_LIST_POOL_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    EXPECT_EQ(NdisAllocateNetBufferListPool(ndis::AdapterHandle(id), &p), nullptr);
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(ndis::AdapterHandle(id), &p);
    EXPECT_NE(pool, nullptr);
    NdisFreeNetBufferListPool(pool);
}

// ---- the host's rules of the platform
TEST_F(NdisStandIn, OidRequestsReachTheMiniportOneAtATime)
{
    ndis::AdapterId id = Adapter();
    NDIS_OID_REQUEST first{}, second{}, third{};
    // Only the third request has this id, so the cancel below picks it out and leaves the other
    // two alone.
    third.RequestId = (PVOID)3;
    EXPECT_EQ(ndis::OidRequest(id, &first), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::OidRequest(id, &second), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::OidRequest(id, &third), NDIS_STATUS_PENDING);
    // All three callers were told the request is pending, but only the first has reached the
    // miniport; the host holds the others in its queue.
    EXPECT_EQ(Harness::oidCalls.load(), 1);
    ndis::CancelOidRequest(id, (PVOID)3);
    EXPECT_EQ(ndis::WaitOidCompletion(id, &third), NDIS_STATUS_REQUEST_ABORTED) << "aborted by the host, unseen";
    NdisMOidRequestComplete(Harness::handle, &first, NDIS_STATUS_SUCCESS);
    // The next request is handed on by the host's own work, so the test lets that finish before it
    // looks at the count.
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(Harness::oidCalls.load(), 2);
    EXPECT_EQ(Harness::lastOid.load(), &second);
    NdisMOidRequestComplete(Harness::handle, &second, NDIS_STATUS_SUCCESS);
    // Three completions for two calls of the handler: two made by the miniport, and the host's own
    // abort of the third.
    EXPECT_EQ(ndis::OidCompletionCount(id), 3u);
    EXPECT_EQ(ndis::PendingOids(id), 0u);
}

// A request queued behind another reaches the miniport at the IRQL its caller made it at, as the first does.
TEST_F(NdisStandIn, QueuedOidRequestsReachTheMiniportAtTheirCallersIrql)
{
    ndis::AdapterId id = Adapter();
    NDIS_OID_REQUEST first{}, atDispatch{}, atPassive{};
    EXPECT_EQ(ndis::OidRequest(id, &first, ndis::Irql::Dispatch), NDIS_STATUS_PENDING);
    EXPECT_EQ(Harness::oidIrql.load(), DISPATCH_LEVEL);
    // The two queued requests are made at different levels. A host that delivered its queue at one
    // fixed level would fail one of the two checks below.
    EXPECT_EQ(ndis::OidRequest(id, &atDispatch, ndis::Irql::Dispatch), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::OidRequest(id, &atPassive, ndis::Irql::Passive), NDIS_STATUS_PENDING);
    NdisMOidRequestComplete(Harness::handle, &first, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(Harness::lastOid.load(), &atDispatch);
    EXPECT_EQ(Harness::oidIrql.load(), DISPATCH_LEVEL);
    NdisMOidRequestComplete(Harness::handle, &atDispatch, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(Harness::lastOid.load(), &atPassive);
    EXPECT_EQ(Harness::oidIrql.load(), PASSIVE_LEVEL);
    NdisMOidRequestComplete(Harness::handle, &atPassive, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis::PendingOids(id), 0u);
}

TEST_F(NdisStandIn, CheckForHangRunsOnTheHostsTimerAtTheRegisteredInterval)
{
    clock::VirtualScope clock;
    gRecord = Record(1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);
    Harness::hangSeconds = 3;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS record = Record(1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);
    // Record leaves this handler null, so the other tests run without a hang check; here it is
    // added before the driver registers.
    record.CheckForHangHandlerEx = Harness::Hang;
    ASSERT_EQ(Register(record), NDIS_STATUS_SUCCESS);
    pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_0001&PID_0002\\1");
    ndis::AdapterId id = 0;
    ASSERT_EQ(ndis::InitializeAdapter(pdo_, &id), NDIS_STATUS_SUCCESS);
    // 3 seconds are 3000 ms: nothing at 2999, the first call 1 ms later, and the second after
    // another 3000.
    kernel::AdvanceMsAndSettle(2999);
    EXPECT_EQ(Harness::hangCalls.load(), 0);
    kernel::AdvanceMsAndSettle(1);
    EXPECT_EQ(Harness::hangCalls.load(), 1);
    EXPECT_EQ(Harness::hangIrql.load(), PASSIVE_LEVEL);
    kernel::AdvanceMsAndSettle(3000);
    EXPECT_EQ(ndis::CheckForHangTicks(id), 2u);
    ndis::HaltAdapter(id);
    // 6000 ms would be two more intervals, so the count staying at 2 shows that the halt stopped
    // the timer.
    kernel::AdvanceMsAndSettle(6000);
    EXPECT_EQ(Harness::hangCalls.load(), 2) << "no tick after halt";
}

// A list given back or indicated with a handle that names no adapter is a problem and changes no record.
TEST_F(NdisStandIn, ListsOnAnUnknownAdapterHandleAreProblemsAndChangeNoRecord)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NET_BUFFER_LIST list{};
    ndis::SendNetBufferLists(id, &list);
    int notAnAdapter = 0;
    const NDIS_HANDLE adapter = ndis::AdapterHandle(id);
    // A valid address that is no adapter's handle.
    const NDIS_HANDLE stranger = &notAnAdapter;
    // The rows depend on their order. The send made above stays pending through the first two,
    // whose calls use the unknown handle, so pendingSends is 1; the third row completes it, giving
    // 0 pending and 1 completion. Problems are cleared after each row and so count for that row
    // alone.
    const struct {
        const char* call;
        std::function<void()> run;
        size_t problems;
        size_t pendingSends;
        uint64_t sendCompletions;
        uint64_t received;
    } cases[] = {
        {"send completion, unknown handle", [&] { NdisMSendNetBufferListsComplete(stranger, &list, 0); }, 1, 1, 0, 0},
        {"receive indication, unknown handle", [&] { NdisMIndicateReceiveNetBufferLists(stranger, &list, 0, 1, 0); },
         1, 1, 0, 0},
        {"send completion, the adapter", [&] { NdisMSendNetBufferListsComplete(adapter, &list, 0); }, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        c.run();
        ASSERT_TRUE(kernel::Settle());
        EXPECT_EQ(ndis::Problems().size(), c.problems) << c.call;
        EXPECT_EQ(ndis::PendingSends(id), c.pendingSends) << c.call;
        EXPECT_EQ(ndis::SendCompletionCount(id), c.sendCompletions) << c.call;
        EXPECT_EQ(ndis::ReceiveCount(id), c.received) << c.call;
        EXPECT_EQ(ndis::HeldReceives(id), 0u) << c.call;
        ndis::ClearProblems();
    }
}

TEST_F(NdisStandIn, PendedPauseEndsWithPauseCompleteAndASendWhilePausedIsAProblem)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    // Has to be set before PauseAdapter, since the pause handler returns it. The adapter then
    // stays in Pausing until NdisMPauseComplete.
    Harness::pauseResult = NDIS_STATUS_PENDING;
    EXPECT_EQ(ndis::PauseAdapter(id), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::State(id), ndis::AdapterState::Pausing);
    NdisMPauseComplete(Harness::handle);
    EXPECT_TRUE(ndis::WaitPaused(id));
    NET_BUFFER_LIST list{};
    ndis::SendNetBufferLists(id, &list);
    EXPECT_EQ(ndis::Problems().size(), 1u);
    // The send was a problem but still has to be completed like any other. Completing it adds no
    // problem; the second one comes from the pause completion that follows.
    NdisMSendNetBufferListsComplete(Harness::handle, &list, 0);
    NdisMPauseComplete(Harness::handle);
    EXPECT_EQ(ndis::Problems().size(), 2u) << "a pause complete while not pausing";
    ndis::ClearProblems();
    EXPECT_EQ(ndis::RestartAdapter(id), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis::State(id), ndis::AdapterState::Running);
    Harness::pauseResult = NDIS_STATUS_SUCCESS;
}

// A miniport says its pause is done only once every send it was given is completed and every list it indicated
// has come back, whether its pause handler returns success or it calls NdisMPauseComplete later.
TEST_F(NdisStandIn, PauseCompletedWithASendOrAReceivedListOutstandingIsAProblem)
{
    // The last field is text that the first recorded problem must contain. In the row with both
    // faults two problems are expected, the one about sends first.
    struct PauseCase {
        const char* name;
        bool sendOutstanding;
        bool receiveHeld;
        bool pended; // the pause handler pends; NdisMPauseComplete ends it
        size_t problems;
        const char* problem;
    };
    const PauseCase cases[] = {
        {"nothing outstanding", false, false, false, 0, ""},
        {"nothing outstanding, pended", false, false, true, 0, ""},
        {"a send outstanding", true, false, false, 1, "sends not completed"},
        {"a send outstanding, pended", true, false, true, 1, "sends not completed"},
        {"a received list not returned", false, true, false, 1, "received lists were still indicated"},
        {"a received list not returned, pended", false, true, true, 1, "received lists were still indicated"},
        {"both", true, true, false, 2, "sends not completed"},
    };
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // These lists live for one row and the host keeps pointers to them, so the row has to
        // complete the send and get the received list back before it ends.
        NET_BUFFER_LIST send{}, received{};
        if (c.sendOutstanding) {
            ndis::SendNetBufferLists(id, &send);
        }
        if (c.receiveHeld) {
            // Makes the host keep the indicated list, as a slow receiver would, so that it is
            // still out when the pause ends.
            ndis::HoldReceives(id, true);
            NdisMIndicateReceiveNetBufferLists(Harness::handle, &received, 0, 1, 0);
        }
        // Decides which of two ways the pause ends: on success when the handler returns, on
        // pending when NdisMPauseComplete is called. The same rule is checked in both.
        Harness::pauseResult = c.pended ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
        EXPECT_EQ(ndis::PauseAdapter(id), Harness::pauseResult);
        if (c.pended) {
            EXPECT_EQ(ndis::Problems().size(), 0u) << "nothing is judged before the pause is done";
            NdisMPauseComplete(Harness::handle);
        }
        EXPECT_TRUE(ndis::WaitPaused(id));
        ASSERT_EQ(ndis::Problems().size(), c.problems);
        if (c.problems != 0) {
            EXPECT_NE(ndis::Problems().front().find(c.problem), std::string::npos) << ndis::Problems().front();
        }
        ndis::ClearProblems();
        if (c.sendOutstanding) {
            // What is outstanding is finished before the restart, so the next row starts with
            // nothing left over. The check at the end of the row shows that finishing late, while
            // paused, adds no problem of its own.
            NdisMSendNetBufferListsComplete(Harness::handle, &send, 0);
        }
        ndis::HoldReceives(id, false);
        ASSERT_TRUE(kernel::Settle());
        EXPECT_EQ(ndis::RestartAdapter(id), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ndis::Problems().size(), 0u);
    }
    Harness::pauseResult = NDIS_STATUS_SUCCESS;
}

// NDIS may call back into the miniport from a send completion or a receive indication: one made holding a spin
// lock is a problem, at DISPATCH_LEVEL or not.
TEST_F(NdisStandIn, SendCompletionOrReceiveIndicationHoldingASpinLockIsAProblem)
{
    // Acquiring the spin lock raises the IRQL to DISPATCH_LEVEL as well, so the rows differ in the
    // lock and not in the level. That shows it is the held lock the host objects to.
    struct LockCase {
        const char* name;
        bool indication; // else a send completion
        bool holdLock;   // else at DISPATCH_LEVEL without one
        size_t problems;
    };
    const LockCase cases[] = {
        {"send completion holding a spin lock", false, true, 1},
        {"receive indication holding a spin lock", true, true, 1},
        {"send completion at DISPATCH_LEVEL", false, false, 0},
        {"receive indication at DISPATCH_LEVEL", true, false, 0},
    };
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        NET_BUFFER_LIST list{};
        if (!c.indication) {
            // A completion needs a send to complete; without one it would be a problem of its own
            // and spoil the count.
            ndis::SendNetBufferLists(id, &list);
        }
        KIRQL old = PASSIVE_LEVEL;
        if (c.holdLock) {
            NdisAcquireSpinLock(&lock);
        } else {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        }
        if (c.indication) {
            // The flag tells NDIS the level the call is made at, which is DISPATCH_LEVEL in both
            // kinds of row.
            NdisMIndicateReceiveNetBufferLists(Harness::handle, &list, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        } else {
            NdisMSendNetBufferListsComplete(Harness::handle, &list, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        }
        if (c.holdLock) {
            NdisReleaseSpinLock(&lock);
        } else {
            KeLowerIrql(old);
        }
        // Done after the lock is released or the level lowered. The host must have given back an
        // indicated list before the row ends, because the list is a local.
        ASSERT_TRUE(kernel::Settle());
        ASSERT_EQ(ndis::Problems().size(), c.problems);
        if (c.problems != 0) {
            EXPECT_NE(ndis::Problems().front().find("holding 1 spin lock"), std::string::npos) << ndis::Problems().front();
        }
        // The call takes effect even where it is a problem: no send stays pending and no list
        // stays held in any row.
        EXPECT_EQ(ndis::PendingSends(id), 0u);
        EXPECT_EQ(ndis::HeldReceives(id), 0u);
        ndis::ClearProblems();
    }
    NdisFreeSpinLock(&lock);
}

TEST_F(NdisStandIn, ReceivedListsComeBackLaterFromAnotherThreadAtDispatchLevel)
{
    ExpectHostProblems();
    ndis::AdapterId id = Adapter();
    NET_BUFFER_LIST list{};
    // With the hold on, the host keeps the list, which makes the second indication of the same
    // list a plain error. It is refused without being counted: one list is held below, not two.
    ndis::HoldReceives(id, true);
    NdisMIndicateReceiveNetBufferLists(Harness::handle, &list, 0, 1, 0);
    NdisMIndicateReceiveNetBufferLists(Harness::handle, &list, 0, 1, 0);
    EXPECT_EQ(ndis::Problems().size(), 1u) << "a list indicated again while the host holds it";
    ndis::ClearProblems();
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(ndis::HeldReceives(id), 1u);
    EXPECT_EQ(Harness::returns.load(), 0) << "never inside the indication";
    // Releasing the hold lets the host's own thread return the list. It does so at DISPATCH_LEVEL,
    // and the flag passed to the return handler says the same.
    ndis::HoldReceives(id, false);
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(Harness::returns.load(), 1);
    EXPECT_NE(Harness::returnThread, std::this_thread::get_id());
    EXPECT_EQ(Harness::returnIrql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(Harness::returnFlags.load(), (ULONG)NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    ndis::HoldReceives(id, true);
    NdisMIndicateReceiveNetBufferLists(Harness::handle, &list, 0, 1, 0);
    // The other way back: the return handler has run by the time this call ends, so the count is
    // read without Settle. Here it runs at PASSIVE_LEVEL, and the flags are 0 to match.
    ndis::ReturnHeldReceives(id);
    EXPECT_EQ(Harness::returns.load(), 2);
    EXPECT_EQ(Harness::returnIrql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(Harness::returnFlags.load(), 0u);
}

TEST_F(NdisStandIn, ABoundProtocolIsGivenEveryReceivedPacketAndEverySendBack)
{
    ndis::AdapterId id = Adapter();
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::pair<PNET_BUFFER_LIST, NDIS_STATUS>> sent;
    ndis::SetReceiveSink(id, [&](const uint8_t* d, size_t n) { packets.emplace_back(d, d + n); });
    ndis::SetSendCompleteSink(id, [&](PNET_BUFFER_LIST l, NDIS_STATUS status) { sent.emplace_back(l, status); });

    uint8_t bytes[6] = {0xEE, 0xEE, 1, 2, 3, 4};    // two bytes of data offset before the packet
    PMDL mdl = IoAllocateMdl(bytes, sizeof(bytes), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    NET_BUFFER nb{};
    nb.MdlChain = mdl;
    nb.CurrentMdl = mdl;
    // The data starts 2 bytes into the chain. CurrentMdlOffset is the same because the chain has a
    // single MDL, and the length of 4 then gives the packet {1, 2, 3, 4}.
    nb.DataOffset = 2;
    nb.CurrentMdlOffset = 2;
    nb.DataLength = 4;
    NET_BUFFER_LIST first{}, second{};
    // Both lists share one net buffer, so the chain of two has to deliver two equal packets.
    first.FirstNetBuffer = &nb;
    first.Next = &second;
    second.FirstNetBuffer = &nb;
    NdisMIndicateReceiveNetBufferLists(Harness::handle, &first, 0, 2, 0);
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}, {1, 2, 3, 4}}));

    ndis::SendNetBufferLists(id, &first);
    // The miniport sets a status on each list before it completes the chain. One completion call
    // must then give the sink two entries, in chain order, each with its own status.
    first.Status = NDIS_STATUS_SUCCESS;
    second.Status = NDIS_STATUS_FAILURE;
    NdisMSendNetBufferListsComplete(ndis::AdapterHandle(id), &first, 0);
    EXPECT_EQ(sent, (std::vector<std::pair<PNET_BUFFER_LIST, NDIS_STATUS>>{{&first, NDIS_STATUS_SUCCESS},
                                                                             {&second, NDIS_STATUS_FAILURE}}));

    // An empty sink unbinds the receiver: the next indication is still accepted, but the packet
    // count stays at 2.
    ndis::SetReceiveSink(id, {});
    NdisMIndicateReceiveNetBufferLists(Harness::handle, &second, 0, 1, 0);
    ASSERT_TRUE(kernel::Settle());
    EXPECT_EQ(packets.size(), 2u) << "unbound: nothing more";
    // Freed last, after the host has settled, because the net buffer of both lists points at it.
    IoFreeMdl(mdl);
}

TEST_F(NdisStandIn, RecordsKeepTheirLastEntriesAndCountAll)
{
    ndis::AdapterId id = Adapter();
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                         (USHORT)NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    // Ten more than the records keep, so the oldest must be dropped. The vector gets its full size
    // at once, which keeps each request's address fixed while the host refers to it.
    std::vector<NDIS_OID_REQUEST> requests(ndis::kRecordLimit + 10);
    for (size_t i = 0; i < requests.size(); i++) {
        NdisMIndicateStatusEx(Harness::handle, &indication);
        ndis::OidRequest(id, &requests[i]);
        // Completed before the next one is made, so no request waits in the host's queue.
        NdisMOidRequestComplete(Harness::handle, &requests[i], NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(ndis::Indications(id).size(), ndis::kRecordLimit);
    EXPECT_EQ(ndis::OidCompletions(id).size(), ndis::kRecordLimit);
    EXPECT_EQ(ndis::OidCompletionCount(id), requests.size());
    // The newest entry is the last one kept, so it is the oldest entries that were dropped.
    EXPECT_EQ(ndis::OidCompletions(id).back().request, &requests.back());
    // The wait has to go by the total count: measured against the kept entries, ten fewer, it
    // would run into its 10 ms limit.
    EXPECT_TRUE(ndis::WaitOidCompletions(id, requests.size(), std::chrono::milliseconds(10)));
}

} // namespace
} // namespace kelo::test
