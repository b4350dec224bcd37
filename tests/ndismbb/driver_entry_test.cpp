// Driver entry and unload: the registration record in both NDIS generations, the driver object's entries,
// the driver-wide allocations and their release on every path, and the trace helpers.
#include <cstring>

#include "miniport_fixture.h"
#include "oids.h"

namespace kelo::test {
namespace {

// Loads and unloads the miniport under the simulated NDIS and checks what it registered, which
// driver-wide allocations it holds and that none remain after unload or a failed entry. The
// parameterised cases supply an operating system generation or a single injected failure, and the
// shared fixture does the loading. The last group calls the trace helpers directly with a bare
// adapter structure and reads back the lines they traced.
struct RecordCase {
    ULONG os;
    UCHAR revision;
    size_t size;
    // Minor version as a decimal number: 20 stands for NDIS 6.20, 0 for NDIS 6.0.
    UCHAR minorNdis;
    // Expected both for the two direct OID handlers and for gMp.Ndis620, which must agree.
    bool directOids;
};

// Hands each case's system version to the fixture through the OsVersion override, so the same test
// body runs once per NDIS generation.
class MiniportEntryModes : public MiniportTest, public ::testing::WithParamInterface<RecordCase> {
protected:
    ULONG OsVersion() const override { return GetParam().os; }
};

TEST_P(MiniportEntryModes, RegistersTheRecordOfTheSystemsNdisGeneration)
{
    const RecordCase& c = GetParam();
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    auto miniport = ndis::Miniport();
    // ASSERT stops the test here because the next line dereferences the optional, which would be
    // undefined without a registered miniport.
    ASSERT_TRUE(miniport.has_value());
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& r = miniport->characteristics;
    EXPECT_EQ(r.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS);
    EXPECT_EQ(r.Header.Revision, c.revision);
    // Revision and size must change together: NDIS uses them to tell which tail fields the record
    // has, so a new revision with the old size would describe a record that does not exist.
    EXPECT_EQ(r.Header.Size, c.size);
    EXPECT_EQ(r.MajorNdisVersion, 6);
    EXPECT_EQ(r.MinorNdisVersion, c.minorNdis);
    EXPECT_EQ(r.MajorDriverVersion, 2);
    EXPECT_EQ(r.MinorDriverVersion, 0);
    EXPECT_EQ(r.Flags, (ULONG)NDIS_WDM_DRIVER);
    EXPECT_EQ(r.InitializeHandlerEx, &MPInitializeEx);
    EXPECT_EQ(r.HaltHandlerEx, &MPHaltEx);
    EXPECT_EQ(r.UnloadHandler, &MPUnload);
    EXPECT_EQ(r.CheckForHangHandlerEx, &MPCheckForHangEx);
    EXPECT_EQ(r.SetOptionsHandler, &MPSetOptions);
    // Direct OID handlers belong to the later record revision, so in the NDIS 6.0 case both
    // pointers must stay null.
    EXPECT_EQ(r.DirectOidRequestHandler != nullptr, c.directOids);
    EXPECT_EQ(r.CancelDirectOidRequestHandler != nullptr, c.directOids);
    EXPECT_EQ(gMp.Ndis620, c.directOids);
    EXPECT_TRUE(gMp.Ndis6);
    // The size is in bytes: 260 bytes of 4-byte OIDs make 65 entries, so index 64, checked below,
    // is the last one. Adding an OID to the list means changing both numbers.
    EXPECT_EQ(gMp.SupportedOidListSize, 260u);
    EXPECT_EQ(gMp.SupportedGuidListSize, sizeof(NDIS_GUID));
    EXPECT_EQ(gSupportedOids[64], (NDIS_OID)OID_KELO_DEVICE_INFO);
    EXPECT_STREQ(gHvusbDriver.DeviceName, "hvusbnet");
}

INSTANTIATE_TEST_SUITE_P(Modes, MiniportEntryModes,
                         ::testing::Values(RecordCase{kNt60, 1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1, 0, false},
                                           RecordCase{kNt61, 2, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2, 20, true}));

using MiniportEntryTest = MiniportTest;

TEST_F(MiniportEntryTest, PowerEntryIsHookedAfterNdisInstalledItsEntries)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // HVUSB_HookPowerDispatch replaces this entry only when it finds one already there. Seeing the
    // hook therefore also shows that NDIS had filled the table before the hook was laid.
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_POWER], &HVUSB_PowerDispatchHook);
    EXPECT_NE(driver_->MajorFunction[IRP_MJ_PNP], nullptr);
    EXPECT_NE(driver_->DriverUnload, nullptr);
    EXPECT_EQ(fake_transport::GlobalCounters().powerHooked, 1);
    EXPECT_EQ(fake_transport::GlobalCounters().notificationSlotsInit, 1);
}

TEST_F(MiniportEntryTest, UnloadFreesEverything)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(TagCount("HVDM"), 1u);   // the service path
    EXPECT_EQ(TagCount("0000"), 1u);   // the client lock
    kernel::UnloadReport report = UnloadDriver();
    EXPECT_TRUE(report.clean()) << report.text();
    EXPECT_EQ(kernel::PoolOutstanding(), 0u);
    // The simulated NDIS still returns the record after unload, so the flag is what shows the
    // deregistration.
    EXPECT_FALSE(ndis::Miniport()->registered);
}

// The lock is allocated at the size of the lock type of this build, never a 32-bit literal.
TEST_F(MiniportEntryTest, ClientLockHasTheSizeOfTheLockType)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(kernel::PoolUsage(MP_TAG_CLIENT_LOCK).bytes, sizeof(NDIS_SPIN_LOCK));
}

// One way for driver entry to fail, with the status it must return. Each case arms a single
// failure, so the release path under test is known.
struct EntryFailure {
    const char* name;
    ULONG failTag;   // 0: none
    bool failRegistration;
    NTSTATUS expected;
};

class MiniportEntryFailures : public MiniportTest, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P(MiniportEntryFailures, LeaveNothingAllocated)
{
    const EntryFailure& c = GetParam();
    // Failures are armed before the load because the allocations and the registration happen
    // inside driver entry.
    if (c.failTag != 0) {
        kernel::PoolFailTag(c.failTag, 1);
    }
    if (c.failRegistration) {
        ndis::FailNext(ndis::Api::RegisterMiniport, 1, NDIS_STATUS_RESOURCES);
    }
    EXPECT_EQ(LoadDriver(), c.expected);
    // The load failed, so the fixture's pointer is dropped: no unload is due for a driver that
    // never came up.
    driver_ = nullptr;
    EXPECT_EQ(kernel::PoolOutstanding(), 0u) << c.name;
}

// Test names come from the index, 0 for the lock and anything else for registration. A third case
// needs its own name here, since gtest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(
    Paths, MiniportEntryFailures,
    ::testing::Values(EntryFailure{"client lock", MP_TAG_CLIENT_LOCK, false, STATUS_INSUFFICIENT_RESOURCES},
                      EntryFailure{"registration", 0, true, NDIS_STATUS_RESOURCES}),
    [](const ::testing::TestParamInfo<EntryFailure>& p) { return p.index == 0 ? "ClientLock" : "Registration"; });

// Without memory for the service path the entry goes on with an empty copy.
TEST_F(MiniportEntryTest, ServicePathAllocationFailureIsNotFatal)
{
    kernel::PoolFailTag(MP_TAG_GENERAL, 1);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // A null buffer with length 0 is a state the unload can handle: HVUSB_UnloadLayer frees the
    // path only when the buffer is not null.
    EXPECT_EQ(gServicePath.Buffer, nullptr);
    EXPECT_EQ(gServicePath.Length, 0);
}

TEST_F(MiniportEntryTest, CountersStartFromZeroAfterReload)
{
    BringUp();
    EXPECT_EQ(gMp.AdapterCounter, 1);
    // The adapter is halted before the unload so that the second load starts with no adapter left
    // from the first.
    ndis::HaltAdapter(ndis::Adapters().front());
    UnloadDriver();
    BringUp(nullptr, 2);
    // Still 1 after a second bring-up: a count carried over from the first load would give 2.
    EXPECT_EQ(gMp.AdapterCounter, 1);
    EXPECT_EQ(gMp.MacCounter, 1);
}

TEST(OidName, KnownAndUnknown)
{
    EXPECT_STREQ(MPOidName(OID_GEN_SUPPORTED_LIST), "OID_GEN_SUPPORTED_LIST");
    EXPECT_STREQ(MPOidName(OID_WWAN_SMS_STATUS), "OID_WWAN_SMS_STATUS");
    EXPECT_STREQ(MPOidName(OID_KELO_DEVICE_INFO), "OID_KELO_DEVICE_INFO");
    EXPECT_STREQ(MPOidName(0x12345678), "<** UNKNOWN OID **>");
    // Walks the whole supported list, so an OID added there without a name in MPOidName fails
    // here, with its value printed in hex.
    for (NDIS_OID oid : gSupportedOids) {
        EXPECT_STRNE(MPOidName(oid), "<** UNKNOWN OID **>") << std::hex << oid;
    }
}

// Supplies a zeroed adapter that carries just a name and a trace mask, which is what these dump
// tests set. No driver is loaded by this setup itself.
class MiniportDumpTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        RtlZeroMemory(&adapter_, sizeof(adapter_));
        std::strcpy(adapter_.Name, "hnet0001");
        adapter_.DebugMask = 0xF;
        // Drops the lines traced during setup, because some tests count every line in the trace.
        kernel::ClearTrace();
    }
    // Joins the traced lines without adding separators, so a search sees the complete dump as one
    // text.
    std::string Text() const
    {
        std::string all;
        for (const std::string& line : kernel::TraceTexts()) {
            all += line;
        }
        return all;
    }
    MP_ADAPTER adapter_;
};

TEST_F(MiniportDumpTest, ShowsAtMostTheTotalLength)
{
    const UCHAR bytes[4] = {0x41, 0x42, 0x0A, 0xFF};
    // Asks for 100 bytes of a buffer that holds 4. The dump must stop at the total, hence 4/4 in
    // the head and tail, and show 0x0A and 0xFF as dots in the text column.
    MPDumpBuffer(bytes, 100, 4, "RX", &adapter_, MP_TRACE_DATA, MP_LEVEL_INFO);
    std::string text = Text();
    EXPECT_NE(text.find("--- <RX> DATA 4/4 BYTES ---"), std::string::npos) << text;
    EXPECT_NE(text.find("41 42 0A FF"), std::string::npos) << text;
    EXPECT_NE(text.find("AB.."), std::string::npos) << text;
    EXPECT_NE(text.find("END OF DATA BYTES(4/4B)"), std::string::npos) << text;
}

TEST_F(MiniportDumpTest, EmptyBufferTracesHeadAndTailOnly)
{
    // With a total of 0 the null pointer must not be read, although 10 bytes are asked for.
    MPDumpBuffer(nullptr, 10, 0, "TX", &adapter_, MP_TRACE_DATA, MP_LEVEL_INFO);
    EXPECT_EQ(kernel::TraceTexts().size(), 2u);
}

TEST_F(MiniportDumpTest, SilentWhileTheAdapterDoesNotTrace)
{
    const UCHAR bytes[1] = {1};
    adapter_.DebugMask = 0;
    MPDumpBuffer(bytes, 1, 1, "TX", &adapter_, MP_TRACE_DATA, MP_LEVEL_INFO);
    EXPECT_TRUE(kernel::TraceTexts().empty());
}

// 4,096 bytes with a long label: every line is formatted within its own bounds.
TEST_F(MiniportDumpTest, LargeBufferIsDumpedWhole)
{
    std::vector<UCHAR> bytes(4096, 0x5A);
    std::string label(100, 'L');
    MPDumpBuffer(bytes.data(), 4096, 4096, label.c_str(), &adapter_, MP_TRACE_DATA, MP_LEVEL_INFO);
    // At 16 bytes a line, 4096 bytes take 256 lines, plus head and tail. The last line starts at
    // offset 4096 - 16 = 4080.
    EXPECT_EQ(kernel::TraceTexts().size(), 2u + 256u);
    EXPECT_NE(Text().find("4080:"), std::string::npos);
}

TEST_F(MiniportDumpTest, PinMessagesShowHeadersOnly)
{
    // DMS UIM Verify PIN with the PIN "1234".
    std::vector<UCHAR> frame = {0x01, 0x14, 0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x28, 0x00, 0x07, 0x00,
                                0x01, 0x06, 0x00, 0x01, 0x04, '1', '2', '3', '4'};
    EXPECT_TRUE(MPHcpFrameCarriesSecret(frame.data(), (ULONG)frame.size()));
    MPDumpHcpFrame(frame.data(), (ULONG)frame.size(), "HVDEV", &adapter_, MP_TRACE_HCP, MP_LEVEL_INFO);
    // A dump has a hex column and a text column, so the PIN is searched for in both forms.
    EXPECT_EQ(Text().find("31 32 33 34"), std::string::npos) << Text();
    EXPECT_EQ(Text().find("1234"), std::string::npos) << Text();
    // Changes just the message id byte from 0x28 to 0x20, which shows that the decision rests on
    // the message and not on the service or the content.
    frame[9] = 0x20;   // another DMS message is shown whole
    EXPECT_FALSE(MPHcpFrameCarriesSecret(frame.data(), (ULONG)frame.size()));
}

} // namespace
} // namespace kelo::test
