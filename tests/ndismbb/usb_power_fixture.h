// The transport's power tests: an adapter up on the module through the bus, its idle timer armed, and the
// steps of a selective-suspend cycle as the platform drives them (the clock moves, the hub wakes the device).
#pragma once

#include <future>

#include "transport_contract.h"
#include "usb_fixture.h"

namespace kelo::test {

class UsbPowerTest : public UsbTransportTest {
protected:
    // The halt may meet the dispatch thread pausing on the clock (responses while the system sleeps).
    void TearDown() override
    {
        HaltMovingTime();
        UsbTransportTest::TearDown();
    }
    void HaltMovingTime()
    {
        for (ndis::AdapterId id : ndis::Adapters()) {
            auto done = std::async(std::launch::async, [id] { ndis::HaltAdapter(id); });
            for (int step = 0; done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; step++) {
                if (step == 6000) {  // a minute on the clock: the halt hangs, and cannot be recovered
                    ADD_FAILURE() << "halt did not finish";
                    std::fflush(nullptr);
                    std::_Exit(1);
                }
                kernel::AdvanceMsAndSettle(10);
            }
        }
    }
    PMP_ADAPTER Up()
    {
        plugged_one_ = &Plug();
        bus_.CallIdleCallbackInSubmit(plugged_one_->pdo, idle_callback_in_submit_);
        adapter_ = BringUp(*plugged_one_, &id_);
        EXPECT_NE(adapter_, nullptr);
        EXPECT_TRUE(Eventually([&] { return TimerArmed(); })) << "idle timer not armed after bring-up";
        return adapter_;
    }
    PHVNET_DEVICE_EXTENSION X() const { return Ext(adapter_); }
    PDEVICE_OBJECT Pdo() const { return plugged_one_->pdo; }

    // The power core's fields are read under its lock, as the driver reads them.
    template <class T, class Read>
    T UnderPowerLock(Read read) const
    {
        KIRQL irql = HVUSB_LockPower(&X()->Usb.Power);
        T value = read();
        HVUSB_UnlockPower(&X()->Usb.Power, irql);
        return value;
    }
    bool TimerArmed() const { return UnderPowerLock<bool>([&] { return X()->Usb.Power.IdleFlags == 1; }); }
    bool IdleRequestOut() const { return UnderPowerLock<bool>([&] { return X()->Usb.Power.IdleRequest != nullptr; }); }
    LONG DeviceState() const { return (LONG)ReadULongAcquire(&X()->Usb.PowerIrps.DeviceState); }
    ULONG MiniportState() const { return ReadULongAcquire(&adapter_->DevicePowerState); }

    // The idle time passes until the interrupt thread has submitted the idle request (a submission refused
    // while the miniport's own traffic runs is tried again at the next expiry).
    bool IdleTimePasses() { return AdvanceUntil([&] { return bus_.IdleRequestPending(Pdo()); }, 100, 600); }

    // Selectively suspended: the bus holds the idle request, the device is in its idle state and the
    // miniport has been told.
    bool InIdleState()
    {
        return Eventually([&] {
            return bus_.IdleRequestPending(Pdo()) && bus_.DevicePower(Pdo()) == PowerDeviceD2 &&
                   DeviceState() == PowerDeviceD2 && ReadUCharAcquire(&X()->IdlePowerDown) == 1 &&
                   MiniportState() == 3;
        });
    }
    bool InD0Now()
    {
        return !IdleRequestOut() && bus_.DevicePower(Pdo()) == PowerDeviceD0 && DeviceState() == PowerDeviceD0 &&
               MiniportState() == 1 && ReadUCharAcquire(&X()->PoweredDown) == 0 &&
               ReadUCharAcquire(&X()->IdlePowerDown) == 0 && ReadAcquire(&X()->PowerOutstanding) == 0;
    }
    // The dispatch thread pauses on the clock while it wakes the device: time moves until it is back.
    bool BackInD0() { return AdvanceUntil([&] { return InD0Now(); }, 1, 3000); }
    // A system set-power from the power manager; the miniport's low-power request waits on the clock for
    // the module's answer, so time moves until the request is done.
    NTSTATUS SystemPower(SYSTEM_POWER_STATE state)
    {
        auto done = std::async(std::launch::async, [&] { return kernel::SendSystemPower(Pdo(), IRP_MN_SET_POWER, state); });
        for (int i = 0; i < 5000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
        return done.get();
    }
    // The module's low-power requests (Set Operating Mode, mode 7) as the module received them.
    size_t LowPowerRequests() const
    {
        size_t n = 0;
        for (const sim::HcpDevice::Command& c : plugged_one_->hcp->Received()) {
            const sim::hcp::Tlv* mode = c.frame.Find(0x01);
            n += c.frame.service == sim::hcp::kServiceDms && c.frame.messageId == 0x2E && mode != nullptr &&
                         mode->value == std::vector<uint8_t>{7}
                     ? 1
                     : 0;
        }
        return n;
    }
    size_t D0Requests() const
    {
        size_t n = 0;
        for (const kernel::PowerIrpCall& c : kernel::PowerIrpCalls()) {
            n += c.minor == IRP_MN_SET_POWER && c.state.DeviceState == PowerDeviceD0 ? 1 : 0;
        }
        return n;
    }

    // Where the hub calls the idle callback: inside the interrupt thread's submission, or from a work item.
    bool idle_callback_in_submit_ = true;
    Plugged* plugged_one_ = nullptr;
    PMP_ADAPTER adapter_ = nullptr;
    ndis::AdapterId id_ = 0;
};

} // namespace kelo::test
