// USB start of a port against the simulated module: one table over descriptor variants (port type, pipes,
// units, features, vendor modes, comm feature), one table of malformed descriptors that are refused with the
// port's flags cleared, the pipe-reset retries of the start, STOP / CANCEL_STOP, and the restart of an open
// resident port.
#include "serial_fixture.h"

#include <cstring>

namespace kelo::serial_test {
namespace {

using kelo::sim::Bytes;
using kelo::sim::ConfigBuilder;
using kelo::sim::SerialLayout;

const std::u16string kPort = u"\\Device\\HVUSB_COM5_1";

// Control requests of one kind the device saw.
int Requests(kelo::sim::Function* function, uint8_t requestType, uint8_t request)
{
    int n = 0;
    for (const auto& r : function->ControlLog()) {
        n += r.requestType == requestType && r.request == request;
    }
    return n;
}

struct StartCase {
    const char* label;
    SerialLayout (*layout)();
    Bytes btstAnswer;
    int trailerAnswer;
    NTSTATUS status;
    UCHAR portType;
    UCHAR bulkIn, bulkOut, interrupt;
    UCHAR dataInterface, commInterface;
    ULONG writeUnit;
    USHORT readUnit;
    UCHAR features, suspendWhileOpen;
    UCHAR btstAllowed, btstMode, trailerAllowed, trailerRemoval;
    UCHAR commFeatureSupported;
    int commFeatureRequests;  // SET_COMM_FEATURE sent by the start (idle, no client)
    int vendorQueries;
};

SerialLayout Modem() { return kelo::sim::ModemLayout(); }
SerialLayout Diagnostics() { return kelo::sim::DiagnosticsLayout(); }
SerialLayout Modem64() { SerialLayout l = Modem(); l.bulkMaxPacket = 64; return l; }
SerialLayout HugePackets() { SerialLayout l = Modem(); l.bulkMaxPacket = 8192; return l; }
SerialLayout NoPipes() { SerialLayout l = Modem(); l.bulkPipes = false; l.interruptPipe = false; return l; }
SerialLayout InterruptOnly() { SerialLayout l = Modem(); l.bulkPipes = false; return l; }
SerialLayout ControlAndData() { SerialLayout l = Modem(); l.controlAndData = true; return l; }
SerialLayout Btst() { SerialLayout l = Modem(); l.detail0 = 0x01; l.detail1 = 0x01; return l; }
SerialLayout BtstForeignGuid() { SerialLayout l = Btst(); l.mdlmGuidMatches = false; return l; }
SerialLayout Trailer() { SerialLayout l = Modem(); l.detail0 = 0x01; l.detail1 = 0x10; return l; }
SerialLayout NoCommFeature() { SerialLayout l = Modem(); l.acmCapabilities = 0; return l; }

const Bytes kBtst = {'B', 'T', 'S', 'T'};

class StartVariants : public SerialTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartVariants, ConfigureAsTheDescriptorsSay)
{
    const StartCase& c = GetParam();
    PortOptions options;
    options.start = false;
    options.layout = c.layout();
    PDEVICE_OBJECT pdo = Plug(u"COM5", options);
    kelo::sim::SerialFunction* function = SerialOf(pdo);
    function->SetBtstAnswer(c.btstAnswer);
    function->SetTrailerAnswer(c.trailerAnswer);

    EXPECT_EQ(c.status, Start(pdo)) << std::hex << c.status;
    PHVSER_PORT_EXTENSION port = Port(kPort);
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(c.portType, port->PortType);
    EXPECT_EQ(c.bulkIn, port->Usb.Pipes.BulkInPipeIndex);
    EXPECT_EQ(c.bulkOut, port->Usb.Pipes.BulkOutPipeIndex);
    EXPECT_EQ(c.interrupt, port->InterruptPipeIndex);
    EXPECT_EQ(c.interrupt, port->SavedInterruptPipeIndex);
    EXPECT_EQ(c.dataInterface, port->Usb.Pipes.DataInterfaceNumber);
    if (c.interrupt != 0xFF) {
        EXPECT_EQ(c.commInterface, port->CommInterfaceNumber);
    }
    EXPECT_EQ(c.writeUnit, port->WriteUnit);
    EXPECT_EQ(c.readUnit, port->ReadUnit);
    EXPECT_EQ(c.features, port->DeviceFeatures);
    EXPECT_EQ(c.suspendWhileOpen, port->SuspendWhileOpen);
    EXPECT_EQ(c.btstAllowed, port->BtstQueryAllowed);
    EXPECT_EQ(c.btstMode, port->BtstMode);
    EXPECT_EQ(c.trailerAllowed, port->TrailerQueryAllowed);
    EXPECT_EQ(c.trailerRemoval, port->TrailerRemoval);
    EXPECT_EQ(c.commFeatureSupported, port->CommFeatureSupported);
    EXPECT_EQ(c.commFeatureRequests, Requests(function, 0x21, 0x02));
    EXPECT_EQ(c.vendorQueries, Requests(function, 0xC0, 0xFE) + Requests(function, 0xC0, 0x81));
    EXPECT_EQ(0x2A1C, port->VendorId);
    EXPECT_EQ(0x0101, port->ProductId);
    const USHORT started = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED;
    EXPECT_EQ(NT_SUCCESS(c.status) ? started : 0, HVUSB_Flags(port) & started);
    if (NT_SUCCESS(c.status)) {
        EXPECT_TRUE(function->Configured());
        // Every configured interface's record is kept at its number, with the pipe handles the bus gave.
        PUSBD_INTERFACE_INFORMATION data = port->Usb.Pipes.InterfaceInfo[c.dataInterface];
        if (c.bulkOut != 0xFF) {
            ASSERT_NE(nullptr, data);
            EXPECT_NE(nullptr, data->Pipes[c.bulkOut].PipeHandle);
            EXPECT_EQ(c.dataInterface, data->InterfaceNumber);
        }
        if (c.commFeatureRequests > 0) {
            EXPECT_EQ(1, function->CommFeature());  // idle: no client has the port open
        }
    } else {
        for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
            EXPECT_EQ(nullptr, port->Usb.Pipes.InterfaceInfo[i]);
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, StartVariants,
    ::testing::Values(
        //        label              layout          btst   trailer status                         type  in    out   int   data comm write read  feat sus btA btM trA trR cf  cfReq vq
        StartCase{"DataPort",        Modem,          {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  0,  0,  0,  0,  1,  1,    0},
        StartCase{"DiagnosticsPort", Diagnostics,    {},    -1, STATUS_SUCCESS,                    3,    0,    1,    0xFF, 3,   0,   2048, 512,  5,   1,  0,  0,  0,  0,  0,  0,    0},
        StartCase{"FullSpeedPackets",Modem64,        {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  64,   1,   0,  0,  0,  0,  0,  1,  1,    0},
        StartCase{"ReadUnitClamped", HugePackets,    {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  4096, 1,   0,  0,  0,  0,  0,  1,  1,    0},
        StartCase{"NoPipes",         NoPipes,        {},    -1, STATUS_SUCCESS,                    4,    0xFF, 0xFF, 0xFF, 0,   0,   256,  64,   1,   0,  0,  0,  0,  0,  1,  0,    0},
        StartCase{"InterruptOnly",   InterruptOnly,  {},    -1, STATUS_INSUFFICIENT_RESOURCES,     0xFF, 0xFF, 0xFF, 0,    0,   2,   256,  64,   1,   0,  0,  0,  0,  0,  1,  0,    0},
        StartCase{"ControlAndData",  ControlAndData, {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    3,   3,   256,  512,  7,   1,  0,  0,  0,  0,  1,  1,    0},
        StartCase{"BtstMode",        Btst,           kBtst, -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  1,  1,  0,  0,  1,  1,    1},
        StartCase{"BtstOtherBytes",  Btst,           {'B', 'T', 'S', 'X'}, -1, STATUS_SUCCESS,     1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  1,  0,  0,  0,  1,  1,    1},
        StartCase{"BtstThreeBytes",  Btst,           {'B', 'T', 'S'}, -1, STATUS_SUCCESS,          1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  1,  0,  0,  0,  1,  1,    1},
        StartCase{"BtstStalled",     Btst,           {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  1,  0,  0,  0,  1,  1,    1},
        StartCase{"BtstForeignGuid", BtstForeignGuid,kBtst, 1,  STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  0,  0,  0,  0,  1,  1,    0},
        StartCase{"Trailer",         Trailer,        {},    1,  STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  0,  0,  1,  1,  1,  1,    1},
        StartCase{"TrailerRefused",  Trailer,        {},    0,  STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  0,  0,  1,  0,  1,  1,    1},
        StartCase{"NoCommFeature",   NoCommFeature,  {},    -1, STATUS_SUCCESS,                    1,    1,    2,    0,    2,   2,   256,  512,  5,   1,  0,  0,  0,  0,  0,  0,    0}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.label); });
// clang-format on

// Malformed descriptors, built from the modem's good ones.
struct BadCase {
    const char* label;
    Bytes (*configuration)();
    Bytes (*device)();
    NTSTATUS status;
    int portType = -1;          // checked when not -1: the type the accepted configuration gives
    int alternate = -1;         // checked when not -1: the setting configured for interface 0
    int remoteWake = -1;        // checked when not -1: the device's remote wake-up was cleared and the port
                                // knows it can wake (1), or it was left as it was (0)
    bool leftConfigured = false; // a refusal after the configuration was selected leaves it selected
    int secondTotalOff = 0;     // not 0: the device answers the second read of the configuration (the whole
                                // of it) with a wTotalLength this far off the one its header gave
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.label;
}

// Vendor interfaces 0 to count-1 without endpoints, then `extra` more of them numbered 0.
Bytes EndpointlessInterfaces(uint8_t count, uint8_t extra)
{
    ConfigBuilder b;
    for (uint8_t i = 0; i < count; ++i) {
        b.Interface(i, 0, 0, 0xFF, 0xFF, 0xFF);
    }
    for (uint8_t i = 0; i < extra; ++i) {
        b.Interface(0, 0, 0, 0xFF, 0xFF, 0xFF);
    }
    return b.Build();
}

Bytes GoodConfig() { return kelo::sim::SerialConfiguration(kelo::sim::ModemLayout()); }
Bytes GoodDevice() { return kelo::sim::ModuleDeviceDescriptor(); }

Bytes With(Bytes b, size_t offset, uint8_t value)
{
    b.at(offset) = value;
    return b;
}

Bytes WithTotal(Bytes b, uint16_t total)
{
    b[2] = static_cast<uint8_t>(total);
    b[3] = static_cast<uint8_t>(total >> 8);
    return b;
}

// One vendor interface followed by the given descriptor bytes (the header counts them all).
Bytes Interface0(uint8_t endpoints, const Bytes& rest, uint8_t number = 0, uint8_t alternate = 0)
{
    return ConfigBuilder().Interface(number, alternate, endpoints, 0xFF, 0xFF, 0xFF).Raw(rest).Build();
}

const Bytes kBulkIn = {7, 5, 0x81, 2, 0x00, 0x02, 0};
const Bytes kBulkOut = {7, 5, 0x01, 2, 0x00, 0x02, 0};

Bytes Bulk() { Bytes b = kBulkIn; b.insert(b.end(), kBulkOut.begin(), kBulkOut.end()); return b; }
Bytes Plus(Bytes a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); return a; }

// The good configuration with a vendor descriptor of four bytes at its end, which a walk may stop short of.
Bytes GoodConfigWithTrailer()
{
    Bytes b = Plus(GoodConfig(), {4, 0x41, 0, 0});
    return WithTotal(b, static_cast<uint16_t>(b.size()));
}

// clang-format off
const BadCase kBadCases[] = {
    {"GoodOnesStart",          GoodConfig, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_DATA, -1, 1},
    // Accepted edge cases beside the refused ones.
    {"NoRemoteWakeup",         [] { return With(GoodConfig(), 7, 0x80); }, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_DATA, -1, 0},
    {"AlternateReplacesEntry", [] { return ConfigBuilder().Interface(0, 0, 0, 0xFF, 0xFF, 0xFF).Interface(0, 1, 2, 0xFF, 0xFF, 0xFF).Raw(Bulk()).Build(); }, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_DIAG, 1},
    // Each alternate setting replaces the one before it: five of two pipes each leave two pipes selected.
    {"AlternatesReplaceInTurn",[] { ConfigBuilder b; b.Interface(0, 0, 0, 0xFF, 0xFF, 0xFF); for (uint8_t a = 1; a <= 5; ++a) { b.Interface(0, a, 2, 0xFF, 0xFF, 0xFF).Raw(Bulk()); } return b.Build(); }, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_DIAG, 5},
    {"FifteenEntries",         [] { return EndpointlessInterfaces(15, 0); }, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_NO_PIPES},
    {"SixteenEntries",         [] { return EndpointlessInterfaces(14, 2); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"BulkOutPacketZero",      [] { return Interface0(2, Plus(kBulkIn, {7, 5, 0x01, 2, 0x00, 0x00, 0})); }, GoodDevice, STATUS_UNSUCCESSFUL, -1, -1, -1, true},
    {"HeaderWrongType",        [] { return With(GoodConfig(), 1, 0x03); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"HeaderLengthZero",       [] { return With(GoodConfig(), 0, 0); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"HeaderLengthShort",      [] { return With(GoodConfig(), 0, 4); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"HeaderTransferShort",    [] { return Bytes{9, 2, 9, 0, 0}; }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"TotalBelowHeader",       [] { return WithTotal(GoodConfig(), 8); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"TotalPastTheEnd",        [] { Bytes b = GoodConfig(); return WithTotal(b, (uint16_t)(b.size() + 16)); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"ConfigurationValue2",    [] { return With(GoodConfig(), 5, 2); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"SixteenInterfaces",      [] { return With(GoodConfig(), 4, 16); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"DescriptorLengthZero",   [] { return Interface0(2, Plus(Bulk(), {0, 5, 0, 0})); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"DescriptorLengthOne",    [] { return Interface0(2, Plus(Bulk(), {1, 5})); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"DescriptorPastTheEnd",   [] { Bytes b = Interface0(2, Bulk()); b[b.size() - 7] = 12; return b; }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"EndpointShort",          [] { return Interface0(1, {6, 5, 0x81, 2, 0x40, 0}); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"InterfaceShort",         [] { return ConfigBuilder().Raw({8, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF}).Build(); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"MdlmShort",              [] { return Interface0(2, Plus({20, 0x24, 0x12, 0, 1, 0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96, 0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E}, Bulk())); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"MdlmDetailShort",        [] { return Interface0(2, Plus({5, 0x24, 0x13, 0, 1}, Bulk())); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"AcmShort",               [] { return Interface0(2, Plus({3, 0x24, 0x02}, Bulk())); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"ClassDescriptorTwoBytes",[] { return Interface0(2, Plus({2, 0x24}, Bulk())); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"ZeroEndpoints",          [] { return Interface0(3, {}); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"EndpointsMissing",       [] { return Interface0(3, Bulk()); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"EndpointsUnannounced",   [] { return Interface0(0, Bulk()); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"InterfaceNumber16",      [] { return Interface0(2, Bulk(), 16); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"InterfaceNumber200",     [] { return Interface0(2, Bulk(), 200); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"AlternateSettingFirst",  [] { return Interface0(2, Bulk(), 0, 1); }, GoodDevice, STATUS_UNSUCCESSFUL},
    {"NinePipes",              [] { Bytes e; for (uint8_t i = 1; i <= 9; ++i) { e = Plus(e, {7, 5, i, 2, 0x40, 0, 0}); } return Interface0(9, e); }, GoodDevice, STATUS_INSUFFICIENT_RESOURCES},
    // The second configuration answer must give the total length of the first: longer would walk past what
    // was read, shorter would select a configuration the device never gave whole.
    {"SecondAnswerLonger",     GoodConfig, GoodDevice, STATUS_UNSUCCESSFUL, -1, -1, -1, false, 16},
    {"SecondAnswerShorter",    GoodConfigWithTrailer, GoodDevice, STATUS_UNSUCCESSFUL, -1, -1, -1, false, -4},
    {"TrailerStarts",          GoodConfigWithTrailer, GoodDevice, STATUS_SUCCESS, HVUSB_PORT_DATA},
    {"DeviceTransferShort",    GoodConfig, [] { Bytes d = GoodDevice(); d.resize(12); return d; }, STATUS_UNSUCCESSFUL},
    {"DeviceWrongType",        GoodConfig, [] { return With(GoodDevice(), 1, 0x02); }, STATUS_UNSUCCESSFUL},
    {"DeviceLengthZero",       GoodConfig, [] { return With(GoodDevice(), 0, 0); }, STATUS_UNSUCCESSFUL},
    {"DeviceMaxPacket24",      GoodConfig, [] { return With(GoodDevice(), 7, 24); }, STATUS_UNSUCCESSFUL},
    {"DeviceTwoConfigurations",GoodConfig, [] { return With(GoodDevice(), 17, 2); }, STATUS_UNSUCCESSFUL},
};
// clang-format on

class MalformedDescriptors : public SerialTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MalformedDescriptors, AreRefusedWithTheFlagsCleared)
{
    const BadCase& c = GetParam();
    PortOptions options;
    options.start = false;
    options.rawConfiguration = c.configuration();
    options.rawDevice = c.device();
    PDEVICE_OBJECT pdo = Plug(u"COM5", options);
    FunctionOf(pdo)->SetRemoteWakeupEnabled(true);
    if (c.secondTotalOff != 0) {
        const Bytes config = c.configuration();
        kelo::sim::Fault fault;
        fault.kind = kelo::sim::Fault::Kind::TotalLength;
        fault.target = kelo::sim::Target::Descriptor;
        fault.request = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        fault.after = 1;                                   // the header's answer is the device's own
        fault.length = static_cast<uint32_t>((config[2] | config[3] << 8) + c.secondTotalOff);
        FunctionOf(pdo)->AddFault(fault);
    }

    EXPECT_EQ(c.status, Start(pdo)) << std::hex << c.status;
    PHVSER_PORT_EXTENSION port = Port(kPort);
    ASSERT_NE(nullptr, port);
    const USHORT started = HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED;
    EXPECT_EQ(NT_SUCCESS(c.status) ? started : 0, HVUSB_Flags(port) & started);
    EXPECT_EQ(NT_SUCCESS(c.status) || c.leftConfigured, FunctionOf(pdo)->Configured());
    if (c.portType != -1) {
        EXPECT_EQ(c.portType, port->PortType);
    }
    if (c.alternate != -1) {
        ASSERT_NE(nullptr, port->Usb.Pipes.InterfaceInfo[0]);
        EXPECT_EQ(c.alternate, port->Usb.Pipes.InterfaceInfo[0]->AlternateSetting);
        EXPECT_TRUE(port->DeviceFeatures & 0x2);  // alternate settings in use
    }
    if (c.remoteWake != -1) {
        EXPECT_EQ(c.remoteWake == 0, FunctionOf(pdo)->RemoteWakeupEnabled());
        EXPECT_EQ(c.remoteWake, port->RemoteWakeCapable);
    }
    if (!NT_SUCCESS(c.status)) {
        for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
            EXPECT_EQ(nullptr, port->Usb.Pipes.InterfaceInfo[i]);
        }
        // The refused port is not opened.
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(nullptr, Open(u"\\\\.\\COM5", &status));
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, MalformedDescriptors, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.label); });

using UsbStartTest = SerialTest;

// Number of traced failed attempts of a pipe request.
size_t FailedAttempts(const char* function)
{
    size_t n = 0;
    const std::string fragment = std::string("pipe request ") + function + " attempt";
    for (const std::string& line : k::TraceTexts()) {
        n += line.find(fragment) != std::string::npos;
    }
    return n;
}

struct ResetCase {
    const char* label;
    int inFailures;   // failed bulk-in resets in a row
    int outFailures;  // failed bulk-out resets in a row
    NTSTATUS status;
    size_t attemptsFailed;  // traced failed resets, both pipes
};

class StartPipeResets : public SerialTest, public ::testing::WithParamInterface<ResetCase> {};

// The bulk-in reset is tried three times, 5 ms apart; the bulk-out reset once, and only after the bulk-in
// reset succeeded. A failed reset fails the start.
TEST_P(StartPipeResets, RetryAsSpecified)
{
    const ResetCase& c = GetParam();
    PortOptions options;
    options.start = false;
    options.driverDwords = {{u"HVDriverDebugMask", 0xF}};
    PDEVICE_OBJECT pdo = Plug(u"COM5", options);
    kelo::sim::Function* function = FunctionOf(pdo);
    const kelo::sim::SerialLayout layout = kelo::sim::ModemLayout();
    kelo::sim::Fault fault;
    fault.kind = kelo::sim::Fault::Kind::Fail;
    fault.target = kelo::sim::Target::PipeRequest;
    if (c.inFailures > 0) {
        fault.count = c.inFailures;
        fault.endpoint = 0x80 | layout.endpointBase;
        function->AddFault(fault);
    }
    if (c.outFailures > 0) {
        fault.count = c.outFailures;
        fault.endpoint = layout.endpointBase;
        function->AddFault(fault);
    }
    k::ClearTrace();
    EXPECT_EQ(c.status, Start(pdo));
    EXPECT_EQ(c.attemptsFailed, FailedAttempts("0x001E"));
    PHVSER_PORT_EXTENSION port = Port(kPort);
    EXPECT_EQ(NT_SUCCESS(c.status), (HVUSB_Flags(port) & HVUSB_PNP_STARTED) != 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Attempts, StartPipeResets,
    ::testing::Values(
        ResetCase{"NoFailure",         0, 0, STATUS_SUCCESS,      0},
        ResetCase{"InFailsOnce",       1, 0, STATUS_SUCCESS,      1},
        ResetCase{"InFailsTwice",      2, 0, STATUS_SUCCESS,      2},
        ResetCase{"InFailsThreeTimes", 3, 1, STATUS_UNSUCCESSFUL, 3},  // the bulk-out reset is not tried
        ResetCase{"InFailsFourTimes",  4, 0, STATUS_UNSUCCESSFUL, 3},
        ResetCase{"OutFailsOnce",      0, 1, STATUS_UNSUCCESSFUL, 1}),  // one attempt only
    [](const ::testing::TestParamInfo<ResetCase>& p) { return std::string(p.param.label); });
// clang-format on

// QUERY_STOP unconfigures the device, CANCEL_STOP configures it again, and a second stop unconfigures it.
TEST_F(UsbStartTest, StopCancelStopAndStopAgain)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    kelo::sim::Function* function = FunctionOf(pdo);
    PHVSER_PORT_EXTENSION port = Port(kPort);
    ASSERT_TRUE(function->Configured());

    EXPECT_EQ(STATUS_SUCCESS, k::QueryStopDevice(pdo));
    EXPECT_FALSE(function->Configured());
    EXPECT_TRUE(HVUSB_Flags(port) & HVUSB_PNP_STOPPED);

    EXPECT_EQ(STATUS_SUCCESS, k::CancelStopDevice(pdo));
    EXPECT_TRUE(function->Configured());
    EXPECT_EQ(HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED,
              HVUSB_Flags(port) & (HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED | HVUSB_PNP_STOPPED));
    EXPECT_EQ(HVUSB_PORT_DATA, port->PortType);
    ASSERT_NE(nullptr, port->Usb.Pipes.InterfaceInfo[2]);

    EXPECT_EQ(STATUS_SUCCESS, k::QueryStopDevice(pdo));
    EXPECT_EQ(STATUS_SUCCESS, k::StopDevice(pdo));
    EXPECT_FALSE(function->Configured());
    EXPECT_TRUE(HVUSB_Flags(port) & HVUSB_PNP_STOPPED);

    EXPECT_EQ(STATUS_SUCCESS, Start(pdo));
    EXPECT_TRUE(function->Configured());
    EXPECT_TRUE(HVUSB_Flags(port) & HVUSB_PNP_STARTED);
}

// The restart after CANCEL_STOP: an open port gets its data path back, a closed one tells the device its data
// interface is idle.
struct CancelStopCase {
    const char* label;
    bool open;
    LONG dataPathStarts;
    int idleFeatureRequests;    // SET_COMM_FEATURE requests: idle when closed, active from the data path when open
};

void PrintTo(const CancelStopCase& c, std::ostream* os)
{
    *os << c.label;
}

class CancelStopRestart : public SerialTest, public ::testing::WithParamInterface<CancelStopCase> {};

TEST_P(CancelStopRestart, RestartsWhatTheOpenStateNeeds)
{
    const CancelStopCase& c = GetParam();
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    std::unique_ptr<k::DeviceFile> file = c.open ? Open(u"\\\\.\\COM5") : nullptr;
    ASSERT_EQ(c.open, file != nullptr);
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_QUERY_STOP_DEVICE));
    const LONG startsBefore = ReadAcquire(&Port(kPort)->DataPathStarts);
    const int featuresBefore = Requests(FunctionOf(pdo), 0x21, 0x02);
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_CANCEL_STOP_DEVICE));
    EXPECT_EQ(startsBefore + c.dataPathStarts, ReadAcquire(&Port(kPort)->DataPathStarts));
    EXPECT_EQ(featuresBefore + c.idleFeatureRequests, Requests(FunctionOf(pdo), 0x21, 0x02));
    if (file != nullptr) {
        EXPECT_EQ(STATUS_SUCCESS, file->Close());
    }
    // The port's threads may still wait on the clock after the restart: its removal moves it too.
    EXPECT_EQ(STATUS_SUCCESS, SendPnpOnVirtualTime(pdo, IRP_MN_REMOVE_DEVICE));
}

INSTANTIATE_TEST_SUITE_P(OpenState, CancelStopRestart,
                         ::testing::Values(CancelStopCase{"OpenPort", true, 1, 1},
                                           CancelStopCase{"ClosedPort", false, 0, 1}),
                         [](const ::testing::TestParamInfo<CancelStopCase>& p) { return std::string(p.param.label); });

// A START the lower driver completes later: only its success lets the USB start run.
TEST_F(UsbStartTest, StartPendedBelowRunsTheUsbStartOnlyWhenItSucceeded)
{
    const struct {
        NTSTATUS lower;
        bool configured;
    } cases[] = {{STATUS_SUCCESS, true}, {STATUS_UNSUCCESSFUL, false}, {STATUS_INSUFFICIENT_RESOURCES, false}};
    for (const auto& c : cases) {
        PortOptions options;
        options.start = false;
        PDEVICE_OBJECT pdo = Plug(u"COM5", options);
        bus_.HoldStart(pdo, true);
        k::RequestPtr start = k::SendPnpAsync(pdo, IRP_MN_START_DEVICE);
        ASSERT_TRUE(Eventually([&] { return bus_.StartHeld(pdo); }));
        EXPECT_TRUE(bus_.ReleaseStart(pdo, c.lower));
        ASSERT_TRUE(start->Wait());
        EXPECT_EQ(c.lower, start->Status()) << std::hex << c.lower;
        EXPECT_EQ(c.configured, FunctionOf(pdo)->Configured()) << std::hex << c.lower;
        PDEVICE_OBJECT portDevice = HVSER_FindPortDevice(IoGetAttachedDevice(pdo), PASSIVE_LEVEL);
        ASSERT_NE(nullptr, portDevice);
        EXPECT_EQ(c.configured, (HVUSB_Flags(HVUSB_Port(portDevice)) & HVUSB_PNP_STARTED) != 0) << std::hex << c.lower;
        Unplug(pdo);
    }
}

// A resident port reused while its client still holds it open: the START restarts the data path once and
// tells the device its data interface is active, never that it is idle.
TEST_F(UsbStartTest, StartOfAnOpenResidentPortRestartsTheDataPathOnce)
{
    PDEVICE_OBJECT pdo = Plug(u"COM5");
    PHVSER_PORT_EXTENSION port = Port(kPort);
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo));
    Unplug(pdo);
    ASSERT_EQ(port, Port(kPort));

    PortOptions options;
    options.start = false;
    PDEVICE_OBJECT again = Plug(u"COM5", options);
    ASSERT_EQ(port, Port(kPort));
    EXPECT_EQ(1, port->ResidentReuse);
    const LONG before = ReadAcquire(&Port(kPort)->DataPathStarts);
    EXPECT_EQ(STATUS_SUCCESS, Start(again));
    EXPECT_EQ(before + 1, ReadAcquire(&Port(kPort)->DataPathStarts));
    // One feature request: the data path's "active"; none says the interface is idle.
    ASSERT_EQ(1, Requests(FunctionOf(again), 0x21, 0x02));
    for (const kelo::sim::ControlRecord& r : FunctionOf(again)->ControlLog()) {
        if (r.request == 0x02) {
            EXPECT_EQ(0, r.data.at(0));
        }
    }
    EXPECT_TRUE(FunctionOf(again)->Configured());
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

} // namespace
} // namespace kelo::serial_test
