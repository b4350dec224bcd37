// Fixture of the power, selective-suspend, WMI and control-interface tests: one started data port on the
// simulated bus with selective suspend configured, and helpers that wait for driver state (real time) or
// move the virtual clock until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "kelo/usb_bus.h"
#include "serial_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {

class PowerTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        const std::u16string service = k::ServiceKeyPath(u"keloserial");
        k::RegSetDword(service, u"HVDriverSelectiveSuspendIdleTime", idleSeconds_ | idleTimeFlags_);
        k::RegSetDword(service, u"HVDriverPowerManagementEnabled", 1);
        k::RegSetDword(service, u"HVDriverWaitWakeEnabled", waitWakeLimit_);
        PortOptions options;
        options.start = remoteWakeup_;
        pdo_ = Plug(u"COM5", options);
        if (!remoteWakeup_) {
            // The module's configuration without the remote wake-up attribute, read at START.
            kelo::sim::Function* function = FunctionOf(pdo_);
            kelo::sim::Bytes configuration = function->Configuration();
            configuration[7] &= (uint8_t)~0x20;
            function->SetDescriptors(module_->DeviceDescriptor(), configuration);
            ASSERT_EQ(STATUS_SUCCESS, Start(pdo_));
        }
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
    }

    void TearDown() override
    {
        LetTheClockRun();
        if (pdo_ == nullptr) {                  // a test removed the device
            SerialTest::TearDown();
            return;
        }
        bus_.HoldDevicePowerUp(pdo_, false);
        bus_.ReleaseDevicePowerUp(pdo_);
        // As the PnP manager does: the query takes back what the port armed (wait-wake, idle request).
        if (pdo_ != nullptr && !bus_.IsGone(pdo_)) {
            k::RequestPtr query = k::SendPnpAsync(pdo_, IRP_MN_QUERY_REMOVE_DEVICE);
            TickUntil([&] { return query->Done() && Holds() == 0; });
        }
        SerialTest::TearDown();
    }

    ULONG DeviceState() { return HVSER_DevicePowerState(port_); }
    UCHAR Suspended() { return HVSER_Suspended(port_) ? 1 : 0; }
    LONG Holds() { return HVSER_IrpReferences(port_); }
    PIRP IdleRequestNow() { return HVSER_IdleRequest(port_); }
    // The held notify request, read through the port's queue under its lock.
    PIRP NotifyNow()
    {
        BOOLEAN any = FALSE;
        return HVUSB_IrpQueuePeek(&port_->ControlNotifyQueue, [](PIRP, PVOID) -> BOOLEAN { return TRUE; }, nullptr, &any);
    }
    bool NoPowerRequests() { return HVSER_PowerRequests(port_) == 0; }
    size_t PowerRequests() { return HVSER_PowerRequests(port_); }

    // Selective suspend switched through the port's WMI power-management block, as the device manager does.
    NTSTATUS SwitchPowerManagement(uint8_t on)
    {
        static const GUID powerDeviceEnable = {0x827C0A6F, 0xFEB0, 0x11D0, {0xBD, 0x26, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};
        PDEVICE_OBJECT device = PortDevice(u"\\Device\\HVUSB_COM5_1");
        if (!Eventually([&] { return k::WmiIsRegistered(device); })) {
            ADD_FAILURE() << "the port never registered its WMI blocks";
            return STATUS_UNSUCCESSFUL;
        }
        return k::WmiSetBlock(device, powerDeviceEnable, {on}).status;
    }

    // Moves the virtual clock in steps until the condition holds (the driver's short pauses run on it).
    bool TickUntil(const std::function<bool()>& condition, int steps = 200, int64_t stepMs = 100)
    {
        for (int i = 0; i < steps && !condition(); i++) {
            Tick(stepMs);
        }
        return condition();
    }

    // Moves the clock only while requests wait for or run on the port's dispatch thread (a held open waits for
    // a power-up that needs the clock), until done holds, and only with the stand-in at rest. Once the port has
    // served them time stands still: a caller thread slow to report its answer cannot let the clock run on into
    // the port's idle time, nor a loaded machine let it run past a time-out the port's threads are still within.
    bool TickWhileServing(const std::function<bool()>& done, int steps = 200, int64_t stepMs = 100)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; !done();) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (i < steps && HVSER_DispatchEntriesQueued(port_) != 0 && k::Settle() && !done()) {
                Tick(stepMs);
                i++;
            } else {
                Eventually([&] { return done() || HVSER_DispatchEntriesQueued(port_) != 0; },
                           std::chrono::milliseconds(50));
            }
        }
        return true;
    }
    // Steps of 100 ms that stay short of the idle time: a check that moves the clock no further cannot meet a
    // suspend the port's idle timer asks for once the activity is over.
    int StepsShortOfIdle() const { return (int)idleSeconds_ * 10 / 2; }

    // The idle timer fires and the device is lowered by the idle callback.
    void IdleUntilSuspended()
    {
        ASSERT_TRUE(HVSER_IdleTimerArmed(port_)) << "idle timer not armed";
        const size_t callbacks = bus_.IdleCallbacks(pdo_);
        // Traffic completions may restart the timer meanwhile: time moves until the device is down.
        k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 1000);
        ASSERT_TRUE(TickUntil([&] { return Suspended() == 1 && bus_.IdleCallbacks(pdo_) == callbacks + 1; },
                              3 * idleSeconds_, 1000));
        ASSERT_TRUE(Eventually([&] { return DeviceState() == PowerDeviceD2; }));
        ASSERT_TRUE(bus_.IdleRequestPending(pdo_));
    }

    uint32_t idleSeconds_ = 5;
    uint32_t idleTimeFlags_ = 0;        // high bits of the idle-time value (bit 31: suspend while open)
    uint32_t waitWakeLimit_ = 3;        // the deepest system state the port still idles and wakes from
    bool remoteWakeup_ = true;          // the module's configuration offers remote wake-up
    PDEVICE_OBJECT pdo_ = nullptr;
    PHVSER_PORT_EXTENSION port_ = nullptr;
};

} // namespace kelo::serial_test
