// Tracing of the control-device filter: a device traces only while its debug mask is non-zero, up to the level
// of the mask's low four bits, under its debug name.
#include <gtest/gtest.h>

#include <string>

#include "filter_fixture.h"

namespace kelo::test {
namespace {

// Each case brings the filter up with one debug mask, performs one act on it and then searches the
// collected trace texts for lines under the device's own name. The mask has to be in place before
// the base fixture's set-up, and the act has to finish before lines are counted. A case can demand
// a line, forbid one, or demand silence from the device. A separate table test checks the names
// given to PnP minor codes.
enum class Act { Start, Register, RegisterFromUserMode, ReadOnTheControlDevice, CloseAnOrphan };

struct TraceCase {
    const char* name;
    std::optional<uint32_t> mask;
    Act act;
    const char* traced;     // a line with this text follows (nullptr: no line of the device at all)
    const char* notTraced;  // and none with this one
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class FilterTraceTest : public FilterTest, public ::testing::WithParamInterface<TraceCase> {
protected:
    // A case without a mask leaves debugMask_ untouched, which keeps "no mask given" apart from "a
    // mask of zero". The assignment comes first so that the base set-up already works with the
    // case's value.
    void SetUp() override
    {
        if (GetParam().mask) {
            debugMask_ = Dword(*GetParam().mask);
        }
        FilterTest::SetUp();
    }

    // The parameter is written `enum Act` because this method's name hides the enumeration inside
    // the class. `Act::Start` still resolves, since a name before `::` is looked up as a type or
    // namespace only. A failed ASSERT in here leaves this method alone, so the test's line checks
    // still run.
    void Act(enum Act act)
    {
        HV_CONTROL_DEVICE_REQUEST record = Record();
        switch (act) {
        case Act::Start:
            EXPECT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
            break;
        case Act::Register:
            EXPECT_EQ(Register(&record).status, STATUS_SUCCESS);
            break;
        case Act::RegisterFromUserMode:
            EXPECT_EQ(Register(&record, UserMode).status, STATUS_ACCESS_DENIED);
            break;
        case Act::ReadOnTheControlDevice: {
            // The read handler is cleared before registration, so the open succeeds and only the
            // read finds no route. IRP_MJ_READ is 0x03, the major number the expected line names.
            table_[IRP_MJ_READ] = nullptr;
            ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
            std::unique_ptr<DeviceFile> file;
            ASSERT_EQ(OpenAs(Identity::LocalService, false, &file), STATUS_SUCCESS);
            std::vector<uint8_t> data;
            EXPECT_EQ(file->Read(&data, 4), STATUS_UNSUCCESSFUL);
            break;
        }
        case Act::CloseAnOrphan: {
            ASSERT_EQ(Register(&record).status, STATUS_SUCCESS);
            std::unique_ptr<DeviceFile> file;
            ASSERT_EQ(OpenAs(Identity::LocalService, false, &file), STATUS_SUCCESS);
            // Deregistering while the file is still open makes the device an orphan with one
            // handle, and the later close must still succeed.
            ASSERT_EQ(Deregister(record.ControlDevice).status, STATUS_SUCCESS);
            EXPECT_EQ(file->Close(), STATUS_SUCCESS);
            break;
        }
        }
    }

    // rfind at position 0 is a prefix test, so lines under other names don't count. A line adds at
    // most one, however often the fragment occurs in it, and an empty fragment matches every line
    // of the device.
    static size_t LinesWith(const std::string& fragment)
    {
        size_t n = 0;
        for (const std::string& text : kernel::TraceTexts()) {
            n += text.rfind("kelofilter0: ", 0) == 0 && text.find(fragment) != std::string::npos;
        }
        return n;
    }
};

TEST_P(FilterTraceTest, TracesWhatItsMaskLetsThrough)
{
    const TraceCase& c = GetParam();
    Act(c.act);
    if (c.traced == nullptr) {
        EXPECT_EQ(LinesWith(""), 0u) << "no line of the device";
    } else {
        EXPECT_GE(LinesWith(c.traced), 1u) << c.traced;
    }
    if (c.notTraced != nullptr) {
        EXPECT_EQ(LinesWith(c.notTraced), 0u) << c.notTraced;
    }
}

// The low four bits pick the level: 0x100 leaves 0 and is silent, while 0x12 leaves 2, enough for
// the unrouted request but not for the "created" line that appears at 3. The names become test
// names, so they must be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Masks, FilterTraceTest,
    ::testing::Values(
        TraceCase{"NoMaskTracesNothing", std::nullopt, Act::Start, nullptr, nullptr},
        TraceCase{"ZeroMaskTracesNothing", 0u, Act::RegisterFromUserMode, nullptr, nullptr},
        TraceCase{"MaskWithoutLevelBitsTracesNothing", 0x100u, Act::Start, nullptr, nullptr},
        TraceCase{"VerboseNamesTheMinorFunction", 4u, Act::Start, "IRP_MJ_PNP/IRP_MN_START_DEVICE", nullptr},
        TraceCase{"InfoTracesTheStateButNotTheMinor", 3u, Act::Start, "PnP state 0 -> 1", "IRP_MJ_PNP/"},
        TraceCase{"InfoTracesTheCreatedControlDevice", 3u, Act::Register, "created with its link", nullptr},
        TraceCase{"WarningTracesTheUserModeRefusal", 2u, Act::RegisterFromUserMode, "refused (0xC0000022)",
                  "AddDevice"},
        TraceCase{"ErrorLevelLeavesOutTheRefusal", 1u, Act::RegisterFromUserMode, nullptr, nullptr},
        TraceCase{"ControlDeviceTracesAnUnroutedRequestUnderTheFiltersName", 0x12u, Act::ReadOnTheControlDevice,
                  "major 0x03 has no route", "created"},
        TraceCase{"AnOrphansCloseIsNoFault", 2u, Act::CloseAnOrphan, "orphaned: 1 handles open", "has no route"}),
    [](const ::testing::TestParamInfo<TraceCase>& p) { return std::string(p.param.name); });

struct MinorName {
    UCHAR minor;
    const char* name;
};

// Both kinds of unknown are covered: codes that name no minor function, and the legacy bus query,
// which is a real one but is expected to get the fallback text. 0x0E sits in the gap between two
// codes that do have names.
TEST(FilterPnpMinorName, NamesEveryListedMinorAndNoOther)
{
    const MinorName cases[] = {
        {IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE"},
        {IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE"},
        {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
        {0x0E, "unknown_pnp_irp"},   // no minor function has this code
        {IRP_MN_READ_CONFIG, "IRP_MN_READ_CONFIG"},
        {IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL"},
        {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, "unknown_pnp_irp"},
        {0xFF, "unknown_pnp_irp"},
    };
    for (const MinorName& c : cases) {
        EXPECT_STREQ(FLT_PnpMinorName(c.minor), c.name) << (unsigned)c.minor;
    }
}

} // namespace
} // namespace kelo::test
