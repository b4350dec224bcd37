// The stand-in's USB bus driver: one PDO per function of a (simulated) composite device, through the kernel
// stand-in's PnP manager. Every IOCTL_INTERNAL_USB_SUBMIT_URB on a PDO goes to its Function as a Transfer;
// the bus completes the IRP exactly once, when the function answers, whatever the race with IoCancelIrp.
// Rules of the bus: a URB on a device that has gone (MarkGone, or IRP_MN_SURPRISE_REMOVAL at the PDO) fails
// with STATUS_DEVICE_NOT_CONNECTED and USBD_STATUS_DEVICE_GONE without reaching the function; a pending URB
// is cancellable.
// Selective suspend: an idle-notification request is held pending, and its callback runs at PASSIVE_LEVEL on
// a bus work item or, per PDO on request (CallIdleCallbackInSubmit), inside the submitting IoCallDriver, as a
// real hub may do either; the request then stays pending until it is cancelled, the device wakes
// (RemoteWake) or goes. A second one while one is pending: STATUS_DEVICE_BUSY.
// Wait-wake: an IRP_MN_WAIT_WAKE at the PDO is held pending (cancellable) until RemoteWake completes it with
// STATUS_SUCCESS; a second one: STATUS_DEVICE_BUSY; on a gone device: STATUS_DEVICE_NOT_CONNECTED.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kelo/kernel_host.h"
#include "kelo/usb_function.h"

namespace kelo::usb {

class Bus {
public:
    Bus();
    ~Bus();  // the PDOs must be deleted (RemoveDevice) or the kernel reset before
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A PDO whose URBs go to `function` (which must outlive the PDO). The PdoSpec's handler and busContext
    // are the bus's own.
    PDEVICE_OBJECT AddFunction(Function* function, kelo::kernel::PdoSpec spec);

    // The function behind the PDO has gone (surprise removal): later URBs fail at the bus, and the function
    // is told to fail what it holds. The PnP requests that follow are the test's (SurpriseRemoveDevice, ...).
    void MarkGone(PDEVICE_OBJECT pdo);
    bool IsGone(PDEVICE_OBJECT pdo) const;

    // The system-to-device power map the PDO answers QUERY_CAPABILITIES with, from S0 (PowerSystemUnspecified)
    // on; states past the given ones keep the default map.
    void SetDeviceStateMap(PDEVICE_OBJECT pdo, const std::vector<DEVICE_POWER_STATE>& map);
    // The deepest system state the device can wake the system from, as QUERY_CAPABILITIES reports it
    // (PowerSystemSleeping3 unless set).
    void SetSystemWake(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state);

    // URBs of the PDO handed to the function and not yet completed.
    size_t PendingUrbs(PDEVICE_OBJECT pdo) const;
    // URB IRPs the bus has completed on the PDO since it was added.
    size_t CompletedUrbs(PDEVICE_OBJECT pdo) const;

    // Selective suspend and wake, as the hub sees them.
    bool IdleRequestPending(PDEVICE_OBJECT pdo) const;
    size_t IdleCallbacks(PDEVICE_OBJECT pdo) const;        // idle callbacks that have returned
    // Whether the idle callback runs inside the submitting call (true) or on a bus work item (false, the start).
    void CallIdleCallbackInSubmit(PDEVICE_OBJECT pdo, bool inSubmit);
    bool WaitWakePending(PDEVICE_OBJECT pdo) const;
    DEVICE_POWER_STATE DevicePower(PDEVICE_OBJECT pdo) const; // the last device set-power that reached the PDO
    // While held, a device set-power to D0 stays pending at the PDO until ReleaseDevicePowerUp completes it.
    void HoldDevicePowerUp(PDEVICE_OBJECT pdo, bool hold);
    bool DevicePowerUpHeld(PDEVICE_OBJECT pdo) const;
    bool ReleaseDevicePowerUp(PDEVICE_OBJECT pdo);
    // While held, a START stays pending at the PDO until ReleaseStart completes it with the given status.
    void HoldStart(PDEVICE_OBJECT pdo, bool hold);
    bool StartHeld(PDEVICE_OBJECT pdo) const;
    bool ReleaseStart(PDEVICE_OBJECT pdo, NTSTATUS status);
    // While held, a device-control request stays pending at the PDO until ReleaseDeviceControl completes it
    // with the given status; one cancelled meanwhile completes with onCancel (it may finish as it is
    // cancelled). Not held: STATUS_INVALID_DEVICE_REQUEST.
    void HoldDeviceControl(PDEVICE_OBJECT pdo, bool hold, NTSTATUS onCancel = STATUS_CANCELLED);
    bool DeviceControlHeld(PDEVICE_OBJECT pdo) const;
    bool ReleaseDeviceControl(PDEVICE_OBJECT pdo, NTSTATUS status);
    // The device signals resume: a pending wait-wake completes with STATUS_SUCCESS, then a pending idle
    // request. On the calling thread. False when neither was pending.
    bool RemoteWake(PDEVICE_OBJECT pdo);

    struct PdoState;

private:
    std::vector<std::unique_ptr<PdoState>> pdos_;
    mutable std::mutex mutex_;
};

} // namespace kelo::usb
