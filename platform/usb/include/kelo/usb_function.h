// The contract between the stand-in's USB bus and a simulated device function behind one PDO. The bus turns
// every IOCTL_INTERNAL_USB_SUBMIT_URB on the PDO into a Transfer and hands it to the function; the function
// answers it exactly once with Transfer::Complete, on any thread, before or after Submit returns.
#pragma once

#include "usbdi.h"

namespace kelo::usb {

// Marks an IRP status to be derived from the USBD status by the bus's table.
constexpr NTSTATUS kMapStatus = static_cast<NTSTATUS>(0x7FFFFFFF);

class Transfer {
public:
    // The URB as the driver submitted it; the function fills its output fields (lengths, handles) before
    // completing. Valid until Complete returns.
    virtual URB* Urb() = 0;
    // Ends the transfer: sets Hdr.Status and completes the IRP with irpStatus (default: mapped from the
    // USBD status). Exactly once per transfer; the transfer must not be touched afterwards.
    virtual void Complete(USBD_STATUS status, NTSTATUS irpStatus = kMapStatus) = 0;

protected:
    ~Transfer() = default;
};

class Function {
public:
    virtual ~Function() = default;
    // Takes over the transfer until it completes it.
    virtual void Submit(Transfer* transfer) = 0;
    // Asks for an early end: a transfer the function still holds is completed with USBD_STATUS_CANCELED;
    // one it has completed already (or is completing) is left alone. Called without bus locks held.
    virtual void Cancel(Transfer* transfer) = 0;
    // The device has gone (surprise removal): every transfer still held is completed with
    // USBD_STATUS_DEVICE_GONE and later ones are refused by the bus before they reach the function.
    virtual void Disconnect() = 0;
    // IOCTL_INTERNAL_USB_GET_PORT_STATUS: USBD_PORT_ENABLED | USBD_PORT_CONNECTED while attached.
    virtual ULONG PortStatus() = 0;
    // IOCTL_INTERNAL_USB_RESET_PORT: the device returns to the unconfigured state; false: the reset fails.
    virtual bool ResetPort() = 0;
};

// IRP status for a USBD status, as the bus reports it.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

// The address of a transfer's data: the buffer, or else the MDL's (one address space here, so the MDL's
// virtual address is its system address); NULL when neither is given.
inline PVOID TransferAddress(PVOID buffer, PMDL mdl)
{
    return buffer != nullptr || mdl == nullptr ? buffer : MmGetMdlVirtualAddress(mdl);
}

} // namespace kelo::usb
