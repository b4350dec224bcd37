// Opening a service's client node through the scripted control device: refused opens and failed requests,
// the device key, and node names from the device accepted only in the form the driver gives.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace geobridge::test {
namespace {

// Follows a service open from the control device to the client node. The server asks the control
// device for the node's name, then for the device key, and opens the node last; the scripted
// devices record each name asked for, so the tests can compare the exact sequence. Further tests
// feed in altered node names, open a port directly through cWinComm, and fill the answer buffers
// to the brim.
const std::wstring kControl = cScriptedDevices::kControlName;
const std::wstring kNode = cScriptedDevices::kNodeName;

// A refuse value of 0 lets the open through. The opens list is compared whole, so an additional
// open fails the test just as a missing one does.
struct OpenCase {
    const char* name;
    int32_t service;
    uint32_t refuseControl;
    bool nodeAnswerOk;
    uint32_t refuseNode;
    bool keyOk;
    bool opened;
    std::vector<std::wstring> opens; // names asked of the device namespace, in order
    std::wstring key;
};

class OpenService : public ::testing::TestWithParam<OpenCase> {};

// Each case ends with the same ClosePort and StopWorker, whether or not the open succeeded, so
// closing after a failed open is covered too.
TEST_P(OpenService, OpensTheNodeOnlyWhenEveryStepSucceeds)
{
    const OpenCase& c = GetParam();
    kelo::clock::VirtualScope clock;
    // Taken before the server exists and compared once its scope has ended, so a handle left
    // behind by an open that failed halfway shows up as a difference.
    const size_t handles = kelo::win32::OpenHandleCount();
    cScriptedDevices devices;
    devices.RefuseControlOpen(c.refuseControl);
    devices.SetNodeAnswer("{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6", c.nodeAnswerOk);
    devices.RefuseNodeOpen(c.refuseNode);
    devices.SetDeviceKey("A0000012345678", c.keyOk);
    {
        cHCPProtocolServer server(c.service);
        ASSERT_TRUE(server.StartWorker());
        EXPECT_EQ(server.OpenService(kControl), c.opened);
        EXPECT_EQ(server.IsPortOpen(), c.opened);
        EXPECT_EQ(devices.Opened(), c.opens);
        EXPECT_EQ(server.GetDeviceKey(), c.key);
        server.ClosePort();
        EXPECT_TRUE(server.StopWorker());
    }
    EXPECT_EQ(kelo::win32::OpenHandleCount(), handles);
}

// The control device is opened once for the node name and once for the key. A refused name query
// stops after the first open. The key is optional: without it the node still opens and the key
// stays empty. It is read before the node is opened, so NodeRefused still has one. Services 0 and
// 8 are turned away before anything is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenService,
    ::testing::Values(
        OpenCase{"Opens", 6, 0, true, 0, true, true, {kControl, kControl, kNode}, L"A0000012345678"},
        OpenCase{"KeyRefusedLeavesItEmpty", 6, 0, true, 0, false, true, {kControl, kControl, kNode}, L""},
        OpenCase{"ControlDeviceRefused", 6, 5, true, 0, true, false, {kControl}, L""},
        OpenCase{"NoClientForTheService", 6, 0, false, 0, true, false, {kControl}, L""},
        OpenCase{"NodeRefused", 6, 0, true, 5, true, false, {kControl, kControl, kNode}, L"A0000012345678"},
        OpenCase{"ControlServiceHasNoNode", 0, 0, true, 0, true, false, {}, L""},
        OpenCase{"ServiceEightHasNoNode", 8, 0, true, 0, true, false, {}, L""}),
    [](const auto& param) { return std::string(param.param.name); });

struct NodeNameCase {
    const char* name;
    std::string answer;
    bool accepted;
};

class NodeNameFromTheDevice : public ::testing::TestWithParam<NodeNameCase> {};

// The name comes from outside the program, so it must be checked before it is used in an open.
// Counting the opens other than the control device shows that a wrong name was not even tried.
TEST_P(NodeNameFromTheDevice, IsOpenedOnlyInItsExpectedForm)
{
    kelo::clock::VirtualScope clock;
    cScriptedDevices devices;
    devices.SetNodeAnswer(GetParam().answer);
    cHCPProtocolServer server(6);
    ASSERT_TRUE(server.StartWorker());
    EXPECT_EQ(server.OpenService(kControl), GetParam().accepted);
    const auto opens = devices.Opened();
    const size_t others = static_cast<size_t>(std::count_if(opens.begin(), opens.end(), [](const std::wstring& n) {
        return n != kControl;
    }));
    EXPECT_EQ(others, GetParam().accepted ? 1u : 0u) << "nothing but the control device is opened for a wrong name";
    server.ClosePort();
    EXPECT_TRUE(server.StopWorker());
}

// The name is compared as text without regard to case: "06" is refused although it is the same
// number as 6, and so is a name with a trailing space or anything else after the service number.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeNameFromTheDevice,
    ::testing::Values(NodeNameCase{"Expected", "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6", true},
                      NodeNameCase{"OtherCase", "{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14}_1\\6", true},
                      NodeNameCase{"OtherService", "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\7", false},
                      NodeNameCase{"LeadingZero", "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\06", false},
                      NodeNameCase{"OtherControlDevice", "{00000000-0000-0000-0000-000000000000}_1\\6", false},
                      NodeNameCase{"ParentFolders", "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6\\..\\..\\x", false},
                      NodeNameCase{"UncPath", "\\\\host\\share\\file", false},
                      NodeNameCase{"DrivePath", "C:\\Windows\\win.ini", false},
                      NodeNameCase{"DottedFile", "node.txt", false},
                      NodeNameCase{"TrailingSpace", "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6 ", false}),
    [](const auto& param) { return std::string(param.param.name); });

// kept is empty for a name that does not open, since a failed open must not leave a port name
// behind.
struct PortNameCase {
    const char* name;
    std::wstring given;
    bool opened;
    std::wstring kept; // the port's name once open
};

class PortOpen : public ::testing::TestWithParam<PortNameCase> {};

// Open requires both callbacks to be set, but this test transfers no data, so they have nothing to
// do.
class cNoCallback : public cWinCommCallback {
public:
    void OnComplete(DWORD, DWORD) override {}
};

TEST_P(PortOpen, OpensInTheDeviceNamespaceAndKeepsTheNameWithoutThePrefix)
{
    cScriptedDevices devices;
    // Declared before the port, so they are destroyed after it and the pointers it was given stay
    // valid for its whole life.
    cNoCallback rx, tx;
    cWinComm port;
    EXPECT_FALSE(port.Open(kNode, false)) << "no callbacks";
    port.SetCallbacks(&rx, &tx);
    EXPECT_EQ(port.Open(GetParam().given, false), GetParam().opened);
    EXPECT_EQ(port.GetPortName(), GetParam().kept);
    // Close succeeds even when no open did, and it clears the name in either case.
    EXPECT_TRUE(port.Close());
    EXPECT_EQ(port.GetPortName(), L"");
}

INSTANTIATE_TEST_SUITE_P(Cases, PortOpen,
                         ::testing::Values(PortNameCase{"NodeName", kNode, true, kNode},
                                           PortNameCase{"Prefixed", L"\\\\.\\" + kNode, true, kNode},
                                           PortNameCase{"DottedNameStaysInTheDeviceNamespace", L"..\\" + kNode, false, L""},
                                           PortNameCase{"Empty", L"", false, L""}),
                         [](const auto& param) { return std::string(param.param.name); });

// The control device may fill the whole answer buffer without a terminator: the bridge reads one byte less
// than it holds, so the text always ends inside it.
TEST(ControlDeviceAnswers, AnAnswerFillingTheBufferEndsAtItsLastByte)
{
    cScriptedDevices devices;
    devices.AnswerUnterminated(true);
    devices.SetDeviceKey(std::string(100, 'K'));
    // The 100 characters are cut to 63, which means a buffer of 64 bytes; the node name below is
    // cut from 3000 to 2599 in the same way.
    EXPECT_EQ(QueryDeviceKey(kControl), std::wstring(63, L'K'));
    devices.SetNodeAnswer(std::string(3000, 'N'));
    EXPECT_EQ(QueryServiceDevice(kControl, 6), std::wstring(2599, L'N'));
    // A short answer must still come back exact in the same mode, with nothing left of the long
    // one before it.
    devices.SetNodeAnswer("{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6");
    EXPECT_EQ(QueryServiceDevice(kControl, 6), L"{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6");
}

} // namespace
} // namespace geobridge::test
