// The control device end to end: a client opens the main node, allocates and opens a position-service node,
// exchanges service messages with the module, and every private control code with its buffer checks.
#include "control_fixture.h"

namespace kelo::test {
namespace {

// Adds nothing to the base fixture but gives the end-to-end test a suite name of its own; the base
// SetUp has already loaded the filter and brought the adapter up.
class ControlDeviceE2ETest : public ControlDeviceTest {};

// Follows one node through its whole use: allocate by name, open, write a request, read its
// response, read an indication, then look at what the module received. The steps build on each
// other, so most preconditions are ASSERTs.
TEST_F(ControlDeviceE2ETest, PositionNodeWritesARequestAndReadsTheResponseAndTheIndications)
{
    FilePtr main = OpenMain();
    ASSERT_NE(main, nullptr);
    std::string node;
    ASSERT_EQ(Allocate(*main, HCP_SVC_PDS, &node), STATUS_SUCCESS);
    // The node's name is the main node's name plus a backslash and the service number in decimal,
    // the same form NodePath builds for the open below.
    EXPECT_EQ(node, kernel::ToUtf8(InstanceGuid(1)) + "_1\\6");
    FilePtr pds = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(pds, nullptr);
    uint8_t clientId = ClientIdOf(*pds);
    // ClientIdOf returns 0 when the control code fails or gives the wrong length, so this also
    // catches a failed query.
    ASSERT_NE(clientId, 0);
    // The driver holds a client id of its own for this service; the node must get a different one,
    // or the two could not be told apart by id.
    EXPECT_NE(clientId, MPClientId(adapter_, HCP_SVC_PDS));

    // The two bytes of 0x0102 differ, so a transaction id returned in the wrong byte order would
    // read as 0x0201 and fail below.
    std::vector<uint8_t> request = ServiceMessage(HCP_SVC_PDS, 0x0102, kPdsSetEventReport, {sim::hcp::U8Tlv(0x10, 1)});
    ULONG_PTR written = 0;
    ASSERT_EQ(pds->Write(request, &written), STATUS_SUCCESS);
    // The count covers only the client's bytes, not the multiplexing header that the module sees
    // in addition.
    EXPECT_EQ(written, request.size());
    std::vector<uint8_t> response;
    ASSERT_EQ(pds->Read(&response, 512), STATUS_SUCCESS);
    ASSERT_GE(response.size(), 7u);
    EXPECT_EQ(response[0], HCP_SVC_KIND_RESPONSE);
    EXPECT_EQ(HcpReadU16(&response[1]), 0x0102);   // the client's own transaction id
    EXPECT_EQ(HcpReadU16(&response[3]), kPdsSetEventReport);
    EXPECT_EQ(Device().Status().nmeaReports.count(clientId), 1u);

    // Order matters: the request above entered this client in nmeaReports, and its response has
    // already been read, so the next read is for the indication.
    ASSERT_EQ(Device().PushNmea("$GPGGA,123519,4807.038,N"), 1u);
    std::vector<uint8_t> indication;
    ASSERT_EQ(pds->Read(&indication, 512), STATUS_SUCCESS);
    ASSERT_GE(indication.size(), 10u);
    // The request and the event report share message id 0x01, so only this kind byte tells an
    // indication from a response.
    EXPECT_EQ(indication[0], HCP_SVC_KIND_INDICATION);
    EXPECT_EQ(HcpReadU16(&indication[3]), kPdsEventReport);
    std::string text(indication.begin() + 10, indication.end());
    EXPECT_EQ(text, "$GPGGA,123519,4807.038,N");

    // The frame the module received carried the node's client id behind the multiplexing header.
    auto commands = CommandsOf(Device(), HCP_SVC_PDS);
    // Guards the back() calls below, which need at least one command; the last one for this
    // service is the request written above.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().frame.clientId, clientId);
    EXPECT_EQ(commands.back().bytes.size(), request.size() + HCP_MUX_HEADER_SIZE);
}

// ---- the private control codes, each with its buffer-size checks

enum class On { Main, Service };

struct IoctlCase {
    // Also becomes the test's name through the generator at the end of the table, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    On on;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG output;
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> expected;   // leading output bytes (empty: not checked)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IoctlCase; a failure then shows the row's name instead of raw bytes.
void PrintTo(const IoctlCase& c, std::ostream* os) { *os << c.name; }

// A module with an MEID and a version addendum (label "LBL", PDS 7.9), which the bring-up learns.
class ControlDeviceIoctlTest : public ControlDeviceTest, public ::testing::WithParamInterface<IoctlCase> {
protected:
    // The configuration must be filled in before the base SetUp, which builds the module from
    // moduleConfig_ and brings the adapter up on it.
    void SetUp() override
    {
        moduleConfig_.identity.meid = "A1000012345678";
        moduleConfig_.addendumLabel = "LBL";
        moduleConfig_.addendumVersions = {{HCP_SVC_PDS, 7, 9}};
        ControlDeviceTest::SetUp();
    }
};

TEST_P(ControlDeviceIoctlTest, AnswersWithItsStatusLengthAndData)
{
    const IoctlCase& c = GetParam();
    FilePtr main = OpenMain();
    ASSERT_NE(main, nullptr);
    FilePtr node = c.on == On::Service ? OpenService(*main, HCP_SVC_PDS) : nullptr;
    DeviceFile& target = c.on == On::Service ? *node : *main;
    // The asynchronous form hands back the request itself, so that status, information and output
    // can all be checked after it completes.
    auto request = target.IoctlAsync(c.code, c.input, c.output);
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(request->Status(), c.status);
    EXPECT_EQ(request->Information(), c.information);
    std::vector<uint8_t> out = request->Output();
    if (!c.expected.empty()) {
        // Keeps the iterator range below inside the output. Only a prefix is compared, so a longer
        // output passes here and its length is left to the information check.
        ASSERT_GE(out.size(), c.expected.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
    }
}

// The refusal status depends on the code as well as the mistake: missing input gives kInvalid for
// the version queries and the allocation, but kFail for creating an event.
const NTSTATUS kFail = STATUS_UNSUCCESSFUL;
const NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;

// Each row runs as a separate test with a fresh fixture, so no row can rely on an event or node
// from another. Version numbers are two bytes each, low byte first: 1.0 and 7.9 give
// 1,0,0,0,7,0,9,0. An 11-byte output adds three label bytes (8 + 3), while a 400-byte one reports
// 8 + 255 = 263 although the label is only three characters long. The 14-character MEID needs 15
// bytes of room but reports 14.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlDeviceIoctlTest,
    ::testing::Values(
        // service version: PDS is 1.0 in the module's table
        IoctlCase{"VersionOfPds", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION, {6}, 4, STATUS_SUCCESS, 4, {1, 0, 0, 0}},
        IoctlCase{"VersionOfCtl", On::Service, IOCTL_HVDEV_GET_SERVICE_VERSION, {0}, 4, STATUS_SUCCESS, 4, {1, 0, 3, 0}},
        IoctlCase{"VersionOf0xFF", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION, {0xFF}, 4, kInvalid, 0, {}},
        IoctlCase{"VersionWithoutInput", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION, {}, 4, kInvalid, 0, {}},
        IoctlCase{"VersionIntoThreeBytes", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION, {6}, 3, kInvalid, 0, {}},
        // version info: four numbers, then the label as far as the output reaches
        IoctlCase{"VersionInfoExactlyEight", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {6}, 8, STATUS_SUCCESS, 8,
                  {1, 0, 0, 0, 7, 0, 9, 0}},
        IoctlCase{"VersionInfoWithLabel", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {6}, 11, STATUS_SUCCESS, 11,
                  {1, 0, 0, 0, 7, 0, 9, 0, 'L', 'B', 'L'}},
        IoctlCase{"VersionInfoLabelCappedAt255", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {6}, 400,
                  STATUS_SUCCESS, 8 + 255, {}},
        IoctlCase{"VersionInfoOf0xFF", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {0xFF}, 8, kInvalid, 0, {}},
        IoctlCase{"VersionInfoIntoSeven", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {6}, 7, kInvalid, 0, {}},
        IoctlCase{"VersionInfoWithoutInput", On::Main, IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, {}, 8, kInvalid, 0, {}},
        // client id: service nodes only
        IoctlCase{"ClientIdOnMain", On::Main, IOCTL_HVDEV_GET_CLIENT_ID, {}, 1, kFail, 0, {}},
        IoctlCase{"ClientIdWithoutOutput", On::Service, IOCTL_HVDEV_GET_CLIENT_ID, {}, 0, kFail, 0, {}},
        IoctlCase{"ClientIdOfNode", On::Service, IOCTL_HVDEV_GET_CLIENT_ID, {}, 1, STATUS_SUCCESS, 1, {}},
        // device key: the MEID without its terminator in the length
        IoctlCase{"DeviceKey", On::Main, IOCTL_HVDEV_GET_DEVICE_KEY, {}, 15, STATUS_SUCCESS, 14,
                  {'A', '1', '0', '0', '0', '0', '1', '2', '3', '4', '5', '6', '7', '8'}},
        IoctlCase{"DeviceKeyWithoutRoomForTheZero", On::Main, IOCTL_HVDEV_GET_DEVICE_KEY, {}, 14, kFail, 0, {}},
        // allocation: main node only, input needed, output must hold the name and its zero
        IoctlCase{"AllocateOnServiceNode", On::Service, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {6}, 64, kFail, 0, {}},
        IoctlCase{"AllocateWithoutInput", On::Main, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {}, 64, kInvalid, 0, {}},
        IoctlCase{"AllocateOfControlService", On::Main, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {0}, 64, kFail, 0, {}},
        IoctlCase{"AllocateIntoAShortOutput", On::Main, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {6}, 10, kFail, 0, {}},
        // wait-notify buffer checks
        IoctlCase{"NotifyWithoutBuffer", On::Main, IOCTL_HVDEV_WAIT_NOTIFY, {}, 0, kInvalid, 0, {}},
        IoctlCase{"NotifyIntoThreeBytes", On::Main, IOCTL_HVDEV_WAIT_NOTIFY, {0}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        // named events
        IoctlCase{"CreateEvent", On::Main, IOCTL_HVDEV_CREATE_EVENT, {'e', '1'}, 8, STATUS_SUCCESS, 8, {}},
        IoctlCase{"CreateEventWide", On::Service, IOCTL_HVDEV_CREATE_EVENT_W, {'e', 0, '2', 0}, 8, STATUS_SUCCESS, 8, {}},
        IoctlCase{"CreateEventIntoSeven", On::Main, IOCTL_HVDEV_CREATE_EVENT, {'e'}, 7, kFail, 0, {}},
        IoctlCase{"CreateEventWithoutName", On::Main, IOCTL_HVDEV_CREATE_EVENT, {}, 8, kFail, 0, {}},
        IoctlCase{"CreateEventWithABackslash", On::Main, IOCTL_HVDEV_CREATE_EVENT, {'a', '\\', 'b'}, 8, kFail, 0, {}},
        IoctlCase{"CreateEventOf256Bytes", On::Main, IOCTL_HVDEV_CREATE_EVENT, std::vector<uint8_t>(256, 'x'), 8, kFail,
                  0, {}},
        IoctlCase{"CloseEventWithSevenBytes", On::Main, IOCTL_HVDEV_CLOSE_EVENT, {1, 0, 0, 0, 0, 0, 0}, 0, kFail, 0, {}},
        IoctlCase{"CloseUnknownEvent", On::Main, IOCTL_HVDEV_CLOSE_EVENT, {1, 0, 0, 0, 0, 0, 0, 0}, 0, kFail, 0, {}},
        IoctlCase{"UnknownCode", On::Main, 0x00223460, {1}, 4, kFail, 0, {}}),
    [](const ::testing::TestParamInfo<IoctlCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
