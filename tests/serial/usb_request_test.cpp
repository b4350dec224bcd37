// The USB request layer on a started data port of the simulated module: setup packets checked against the
// caller's buffer, class and vendor transfers, the 2-second limit with its cancel, the unlimited-wait
// setting, pipe resets with and without stall clearing, and the refusals without a request.
#include "serial_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "usbdlib.h"

namespace kelo::serial_test {
namespace {

using kelo::sim::Bytes;

const std::u16string kPort = u"\\Device\\HVUSB_COM5_1";
const ULONG kIrpTag = KELO_POOL_TAG("IoIr");

class UsbRequestTest : public SerialTest {
protected:
    void PlugModem(const PortOptions& options = {})
    {
        pdo_ = Plug(u"COM5", options);
        device_ = PortDevice(kPort);
        ASSERT_NE(nullptr, device_);
        function_ = SerialOf(pdo_);
        function_->ClearControlLog();
    }

    // Real-time poll (bounded) until the device holds n transfers.
    bool WaitHeld(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (function_->HeldTransfers() != n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return function_->HeldTransfers() == n;
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    kelo::sim::SerialFunction* function_ = nullptr;
};

struct SetupCase {
    const char* label;
    Bytes buffer;  // setup packet and data stage as the caller passes them
    NTSTATUS status;
    ULONG transferred;
    bool reachesDevice;
};

Bytes SetupPacket(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, size_t data)
{
    Bytes b{type, request, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, (uint8_t)(index >> 8),
            (uint8_t)length, (uint8_t)(length >> 8)};
    b.resize(8 + data, 0);
    return b;
}

class SetupPackets : public UsbRequestTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupPackets, AreCheckedAgainstTheBufferAndSent)
{
    const SetupCase& c = GetParam();
    PlugModem();
    Bytes buffer = c.buffer;
    ULONG transferred = 0xFFFF;
    EXPECT_EQ(c.status, HVUSB_SendControlRequest(HVUSB_UsbCore(device_), buffer.data(), (ULONG)buffer.size(), &transferred))
        << std::hex << c.status;
    EXPECT_EQ(c.transferred, transferred);
    EXPECT_EQ(c.reachesDevice ? 1u : 0u, function_->ControlLog().size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SetupPackets,
    ::testing::Values(
        SetupCase{"ClassOutWithData",      SetupPacket(0x21, 0x20, 0, 2, 7, 7), STATUS_SUCCESS, 7, true},
        SetupCase{"DataStageBeyondBuffer", SetupPacket(0x21, 0x20, 0, 2, 7, 6), STATUS_INVALID_PARAMETER, 0, false},
        SetupCase{"NoRoomForSetupPacket",  Bytes{0x21, 0x22, 0, 0, 2, 0, 0}, STATUS_INVALID_PARAMETER, 0, false},
        SetupCase{"NoDataStage",           SetupPacket(0x21, 0x22, 3, 2, 0, 0), STATUS_SUCCESS, 0, true},
        SetupCase{"ClassInGetLineCoding",  SetupPacket(0xA1, 0x21, 0, 2, 7, 7), STATUS_SUCCESS, 7, true},
        SetupCase{"LargerBufferIsFine",    SetupPacket(0xA1, 0x21, 0, 2, 7, 64), STATUS_SUCCESS, 7, true},
        SetupCase{"VendorStalled",         SetupPacket(0xC0, 0x55, 0, 0, 4, 4), STATUS_UNSUCCESSFUL, 0, true},
        SetupCase{"RecipientOther",        SetupPacket(0x43, 0x01, 0, 0, 0, 0), STATUS_INVALID_PARAMETER, 0, false},
        SetupCase{"StandardRequest",       SetupPacket(0x80, 0x06, 0x100, 0, 18, 18), STATUS_INVALID_PARAMETER, 0, false},
        SetupCase{"ReservedType",          SetupPacket(0x61, 0x01, 0, 2, 0, 0), STATUS_INVALID_PARAMETER, 0, false}),
    [](const ::testing::TestParamInfo<SetupCase>& p) { return std::string(p.param.label); });
// clang-format on

// A control transfer the device never answers is cancelled after 2 s of virtual time and reported as
// STATUS_UNSUCCESSFUL with USBD_STATUS_REQUEST_FAILED; its IRP is freed, once.
TEST_F(UsbRequestTest, HungRequestIsCancelledAtTwoSeconds)
{
    PlugModem();
    kelo::sim::Fault hang;
    hang.kind = kelo::sim::Fault::Kind::Hang;
    hang.target = kelo::sim::Target::Control;
    hang.request = 0x22;
    function_->AddFault(hang);
    const uint64_t irpsBefore = k::PoolUsage(kIrpTag).count;
    const size_t completedBefore = bus_.CompletedUrbs(pdo_);

    URB urb;
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                          0, 0x22, 1, 2, nullptr, nullptr, 0, nullptr);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] {
        status = HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &urb);
        done = true;
    });
    ASSERT_TRUE(WaitHeld(1));
    int64_t moved = 0;
    for (; moved < 1900; moved += 100) {
        k::AdvanceMsAndSettle(100);
    }
    EXPECT_FALSE(done.load());
    while (moved < 2500 && !done.load()) {
        k::AdvanceMsAndSettle(100);
        moved += 100;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    caller.join();
    EXPECT_LE(moved, 2200);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    EXPECT_EQ(USBD_STATUS_REQUEST_FAILED, urb.UrbHeader.Status);
    EXPECT_EQ(0u, function_->HeldTransfers());
    EXPECT_EQ(0u, bus_.PendingUrbs(pdo_));
    EXPECT_EQ(completedBefore + 1, bus_.CompletedUrbs(pdo_));
    EXPECT_EQ(irpsBefore, k::PoolUsage(kIrpTag).count);
}

// With HVDriverConfig bit 0x1000 the caller waits for the bus, however long the device takes.
TEST_F(UsbRequestTest, UnlimitedWaitBlocksUntilTheDeviceAnswers)
{
    PortOptions options;
    options.driverDwords = {{u"HVDriverConfig", 0x1000 | 0x4000 | 0x8000}};
    PlugModem(options);
    kelo::sim::Fault slow;
    slow.kind = kelo::sim::Fault::Kind::Delay;
    slow.target = kelo::sim::Target::Control;
    slow.request = 0x22;
    slow.delayMs = 5000;
    function_->AddFault(slow);
    Bytes setup = SetupPacket(0x21, 0x22, 1, 2, 0, 0);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] {
        ULONG transferred = 0;
        status = HVUSB_SendControlRequest(HVUSB_UsbCore(device_), setup.data(), (ULONG)setup.size(), &transferred);
        done = true;
    });
    ASSERT_TRUE(WaitHeld(1));
    k::AdvanceMsAndSettle(4000);
    EXPECT_FALSE(done.load());
    k::AdvanceMsAndSettle(1000);
    caller.join();
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(1, function_->ControlLineState());
}

struct StallCase {
    const char* label;
    ULONG mode;
    bool stalledAfter;
};

class InPipeReset : public UsbRequestTest, public ::testing::WithParamInterface<StallCase> {};

// Mode 0 resets the host side only; any other mode also clears the endpoint's stall.
TEST_P(InPipeReset, ClearsTheStallOnlyWhenAsked)
{
    PlugModem();
    PHVSER_PORT_EXTENSION port = Port(kPort);
    const uint8_t bulkIn = 0x80 | kelo::sim::ModemLayout().endpointBase;
    kelo::sim::Fault stall;
    stall.kind = kelo::sim::Fault::Kind::Stall;
    stall.target = kelo::sim::Target::BulkIn;
    function_->AddFault(stall);
    URB urb;
    std::memset(&urb, 0, sizeof(urb));
    UCHAR data[64];
    const HVUSB_USB_PIPES& pipes = port->Usb.Pipes;
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
        pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].PipeHandle, data, nullptr,
        sizeof(data), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_FALSE(NT_SUCCESS(HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &urb)));
    ASSERT_TRUE(function_->EndpointStalled(bulkIn));

    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetInPipe(HVUSB_UsbCore(device_), GetParam().mode));
    EXPECT_EQ(GetParam().stalledAfter, function_->EndpointStalled(bulkIn));
}

INSTANTIATE_TEST_SUITE_P(Modes, InPipeReset,
                         ::testing::Values(StallCase{"PlainReset", 0, true}, StallCase{"ClearStall", 2, false}),
                         [](const ::testing::TestParamInfo<StallCase>& p) { return std::string(p.param.label); });

// Requests that need no bus: a port without data pipes, an absent pipe, a port that is not present.
TEST_F(UsbRequestTest, RefusalsAndNoOpsSendNothing)
{
    PortOptions options;
    options.layout = LayoutFor(HVUSB_PORT_NO_PIPES);
    PlugModem(options);
    const size_t completed = bus_.CompletedUrbs(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetInPipe(HVUSB_UsbCore(device_), 2));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetOutPipe(HVUSB_UsbCore(device_), 0));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetInterruptPipe(HVUSB_UsbCore(device_), 2));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_AbortPipe(HVUSB_UsbCore(device_), 0xFF, 0));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SetCommFeature(HVUSB_UsbCore(device_), 2, 1, 0));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, HVUSB_QueryBtstMode(device_));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, HVUSB_QueryTrailerSupport(device_));
    EXPECT_EQ(completed, bus_.CompletedUrbs(pdo_));

    // A gone port (surprise-removed) refuses every URB before the bus sees it.
    ASSERT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo_));
    const size_t beforeGone = bus_.CompletedUrbs(pdo_);
    URB urb;
    std::memset(&urb, 0, sizeof(urb));
    EXPECT_EQ(STATUS_DELETE_PENDING, HVUSB_SubmitUrbSync(HVUSB_UsbCore(device_), &urb));
    EXPECT_EQ(beforeGone, bus_.CompletedUrbs(pdo_));
}

// Abort and interrupt-pipe reset go to the pipes of the configured interfaces.
TEST_F(UsbRequestTest, AbortAndInterruptResetReachTheirPipes)
{
    PlugModem();
    PHVSER_PORT_EXTENSION port = Port(kPort);
    const size_t completed = bus_.CompletedUrbs(pdo_);
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_AbortPipe(HVUSB_UsbCore(device_), port->Usb.Pipes.BulkOutPipeIndex, port->Usb.Pipes.DataInterfaceNumber));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetInterruptPipe(HVUSB_UsbCore(device_), 0));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_ResetOutPipe(HVUSB_UsbCore(device_), 2));
    EXPECT_EQ(completed + 3, bus_.CompletedUrbs(pdo_));
    // A pipe index the interface does not have is refused without a request.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, HVUSB_AbortPipe(HVUSB_UsbCore(device_), 7, port->Usb.Pipes.DataInterfaceNumber));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, HVUSB_AbortPipe(HVUSB_UsbCore(device_), 0, 9));
    EXPECT_EQ(completed + 3, bus_.CompletedUrbs(pdo_));
}

// SET_COMM_FEATURE: value 1 (idle) and 0 (in use) to the given interface, only on a data port whose ACM
// descriptor announces the request.
TEST_F(UsbRequestTest, CommFeatureCarriesTheIdleState)
{
    PlugModem();
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SetCommFeature(HVUSB_UsbCore(device_), 2, 0, 0));
    EXPECT_EQ(0, function_->CommFeature());
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SetCommFeature(HVUSB_UsbCore(device_), 2, 1, 0));
    EXPECT_EQ(1, function_->CommFeature());
    auto log = function_->ControlLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(0x21, log[1].requestType);
    EXPECT_EQ(0x02, log[1].request);
    EXPECT_EQ(1, log[1].value);
    EXPECT_EQ(2, log[1].index);
    EXPECT_EQ((Bytes{1, 0}), log[1].data);
}

} // namespace
} // namespace kelo::serial_test
