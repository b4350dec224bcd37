// The miniport's gate on the bulk-in reads: only its enable starts them and only its pause stops them for
// good; a speed change or a power resume of the transport's threads brings no read back while the miniport
// keeps them paused, before its first connection or after a disconnect.
#include <functional>

#include "usb_device_fixture.h"

namespace kelo::test {
namespace {

using UsbReadGate = UsbDeviceTest;

struct GateStep {
    const char* event;
    std::function<void(PDEVICE_OBJECT)> act;
    size_t parkedAfter;  // bulk-in transfers waiting at the device afterwards
};

void SpeedChange(PDEVICE_OBJECT) { gWorld->function->NotifyConnectionSpeed(100000000, 50000000); }

// A power-down and back, as the miniport reports them.
void PowerCycle(PDEVICE_OBJECT device)
{
    HVUSB_SetDevicePowerState(device, 3);
    EXPECT_TRUE(Eventually([&] { return ReadUCharAcquire(&HVUSB_Ext(device)->Suspended) == 1; }))
        << "the power-down did not halt I/O";
    HVUSB_SetDevicePowerState(device, 1);
    EXPECT_TRUE(Eventually([&] { return ReadUCharAcquire(&HVUSB_Ext(device)->Suspended) == 0; }))
        << "the power-up did not resume I/O";
}

void Enable(PDEVICE_OBJECT device) { HVUSB_PauseReads(device, TRUE); }
void Pause(PDEVICE_OBJECT device) { HVUSB_PauseReads(device, FALSE); }

TEST_F(UsbReadGate, OnlyTheMiniportsEnableAndPauseMoveTheReads)
{
    const GateStep steps[] = {
        {"a speed change before the first connection", SpeedChange, 0},
        {"a power cycle before the first connection", PowerCycle, 0},
        {"the miniport enables them", Enable, HVUSB_L2_RECORDS},
        {"a power cycle while enabled", PowerCycle, HVUSB_L2_RECORDS},
        {"the miniport pauses them", Pause, 0},
        {"a speed change after the disconnect", SpeedChange, 0},
        {"a power cycle after the disconnect", PowerCycle, 0},
        {"the miniport enables them again", Enable, HVUSB_L2_RECORDS},
    };
    // The transport acts on each event on its own thread: first the count the event leads to, then, where
    // that is none, that nothing starts them again.
    for (const GateStep& step : steps) {
        step.act(device_);
        EXPECT_TRUE(Eventually([&] { return BulkInParked(device_) == step.parkedAfter; }))
            << step.event << ": bulk-in reads in flight: " << BulkInParked(device_);
        if (step.parkedAfter == 0) {
            EXPECT_TRUE(Stays([&] { return BulkInParked(device_) == 0; }))
                << step.event << ": bulk-in reads started again: " << BulkInParked(device_);
        }
    }
}

// A packet the module has while the miniport keeps the reads paused reaches no read of the miniport.
TEST_F(UsbReadGate, APausedMiniportGetsNoPacketAfterASpeedChange)
{
    ASSERT_TRUE(EnableReads(device_));
    Pause(device_);
    ASSERT_TRUE(Eventually([&] { return BulkInParked(device_) == 0; })) << "the pause did not stop the reads";
    Call read(device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH);
    gWorld->function->PushBulkIn(Frame(60, 0x45));
    SpeedChange(device_);
    EXPECT_TRUE(Stays([&] { return read.Completions() == 0; })) << "a packet reached the paused miniport";
    IoCancelIrp(read.Irp());
    EXPECT_TRUE(Eventually([&] { return read.Completions() == 1; })) << "the read was not cancelled";
}

} // namespace
} // namespace kelo::test
