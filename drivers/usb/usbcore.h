// The USB-facing record both kernel drivers' device extensions open with, and the synchronous request path
// written once over it: a URB to the lower device within the driver's time limit, the pipe table, and the
// rule that tells a device error from any other failure. What differs between the drivers (the time limits,
// what a time-out reports, when a request is refused, what follows it, the trace) is the driver's policy.
#pragma once

#include <wdm.h>
#include <usbdi.h>

#include "usbinterrupt.h"
#include "usbpowerirp.h"
#include "usbidle.h"
#include "usbdata.h"
#include "usbconfig.h"
#include "usbpipes.h"
#include "usbsettings.h"

#define HVUSB_USB_TAG KELO_POOL_TAG("HVDM")

// A driver's hooks and limits; constant, one per driver. Every hook gets the record's Context.
typedef struct _HVUSB_USB_POLICY {
    ULONG TimeLimitMs;              // a pending request is cancelled after this long
    ULONG ReturnWaitMs;             // a request that did not pend: how long its completion is waited for
                                    // before the wait goes on unbounded (traced where the driver traces)
    USBD_STATUS TimeoutUrbStatus;   // the URB status a request cancelled at its time limit reports
    BOOLEAN UrbErrorFails;          // a request whose IRP succeeded but whose URB failed fails
    BOOLEAN TraceReturns;           // trace every request that did not pend
    // PASSIVE_LEVEL: STATUS_SUCCESS, or the status a synchronous request is refused with now.
    NTSTATUS (*MaySubmit)(PVOID Context);
    // PASSIVE_LEVEL: STATUS_SUCCESS, or the status a control request is refused with before it is looked at;
    // may be NULL.
    NTSTATUS (*MaySendControl)(PVOID Context);
    // TRUE: synchronous requests wait without a time limit.
    BOOLEAN (*NoTimeLimit)(PVOID Context);
    // After every synchronous request the lower device was given; may be NULL.
    VOID (*Submitted)(PVOID Context);
    // One trace line of Level, formatted only where the trace takes that level; may be NULL.
    VOID (*Trace)(PVOID Context, ULONG Level, PCSTR Text);
    // power: the driver's steps of the power-request path (usbpowerirp.h)
    const HVUSB_POWER_IRP_POLICY* Power;
    // datapath: the data path's hooks (usbdata.h).
    const HVUSB_DATA_POLICY* Data;
    // pipes (usbpipes.h): where the pipes are and what a pipe request must find first
    BOOLEAN ResetClearsStall;       // every pipe reset clears the stall; otherwise a Mode of 0 does not
    ULONG InResetAttempts;          // a failed bulk-in reset is sent again until this many attempts in all
    // PASSIVE_LEVEL, no lock. The interface and pipe index of the pipe a reset names (HVUSB_USB_NO_PIPE: none).
    VOID (*PipeOf)(PVOID Context, HVUSB_PIPE_REQUEST Request, PUCHAR Interface, PUCHAR PipeIndex);
    // PASSIVE_LEVEL, no lock. TRUE: the pipe request goes out; FALSE: it is answered with *Status.
    BOOLEAN (*MayRequestPipe)(PVOID Context, HVUSB_PIPE_REQUEST Request, NTSTATUS* Status);
    // PASSIVE_LEVEL, no lock. The pause after each failed attempt, where InResetAttempts is above 1.
    VOID (*PipePause)(PVOID Context);
    // PASSIVE_LEVEL, no lock. TRUE: SET_COMM_FEATURE goes out; FALSE: it is answered with *Status.
    BOOLEAN (*MaySetCommFeature)(PVOID Context, ULONG CallerTag, NTSTATUS* Status);
    // configuration (usbconfig.h): the driver's start and selection, and what it keeps of them; the start
    // and the selection get the device, for the requests they send
    // PASSIVE_LEVEL, no lock: the driver's start of the device.
    NTSTATUS (*StartUsbDevice)(PDEVICE_OBJECT Device, ULONG CallerTag);
    // PASSIVE_LEVEL, no lock: the driver's choice of interfaces in Config, its select-configuration request
    // and the pipes it finds.
    NTSTATUS (*SelectInterfaces)(PDEVICE_OBJECT Device, PUSB_CONFIGURATION_DESCRIPTOR Config);
    // PASSIVE_LEVEL, no lock. Frees the configuration descriptor kept before (HVUSB_USB_TAG) and keeps Config
    // (NULL: none) until the next configuration or the device's end.
    VOID (*KeepConfiguration)(PVOID Context, PUSB_CONFIGURATION_DESCRIPTOR Config);
    // PASSIVE_LEVEL, no lock. Whether the configuration offers remote wake-up (cleared on the device); may be NULL.
    VOID (*NoteRemoteWake)(PVOID Context, BOOLEAN Capable);
    // PASSIVE_LEVEL, no lock. An interface record just kept in the interface table; may be NULL.
    VOID (*InterfaceKept)(PVOID Context, PUSBD_INTERFACE_INFORMATION Copy);
} HVUSB_USB_POLICY, *PHVUSB_USB_POLICY;

// The first member of both drivers' device extensions, so that the layer reaches it from the device object.
// Set once, when the extension is set up, before the first request.
typedef struct _HVUSB_USB_CORE {
    const HVUSB_USB_POLICY* Policy;
    PVOID Context;                  // the driver's extension
    PDEVICE_OBJECT Self;            // the extension's own device
    PDEVICE_OBJECT Pdo;             // the physical device of the stack, where device power requests are asked
    PDEVICE_OBJECT LowerDevice;     // the device below (the driver may replace it on a re-plug)
    volatile LONG* SyncStatus;      // where the outcome of each synchronous request is kept; may be NULL
    HVUSB_INTERRUPT_CORE Interrupt; // the interrupt thread (usbinterrupt.h), bound by the driver's own init
    HVUSB_POWER_IRPS PowerIrps;     // the power-request path's view of the extension's power state
    HVUSB_POWER_CORE Power;         // power records, idle timer and idle request (usbpower.h), set by
                                    // HVUSB_InitPowerCore; its lock guards the idle state
    HVUSB_IDLE_CORE Idle;           // selective suspend (usbidle.h), set by HVUSB_InitIdleCore
    HVUSB_DATA_CORE Data;           // the data path's part (usbdata.h)
    HVUSB_USB_PIPES Pipes;          // the pipes and the interface table (usbpipes.h)
} HVUSB_USB_CORE, *PHVUSB_USB_CORE;
static_assert(FIELD_OFFSET(HVUSB_USB_CORE, Policy) == 0, "the layer finds a driver's policy first in any of its devices");

// The record of a device whose extension opens with it.
inline PHVUSB_USB_CORE HVUSB_UsbCore(PDEVICE_OBJECT Device)
{
    return (PHVUSB_USB_CORE)Device->DeviceExtension;
}

VOID HVUSB_InitUsbCore(PHVUSB_USB_CORE Usb, const HVUSB_USB_POLICY* Policy, PVOID Context, volatile LONG* SyncStatus);
// Any IRQL up to DISPATCH_LEVEL. One line of the driver's trace at Level, formatted only where it is taken.
VOID HVUSB_CoreTrace(PHVUSB_USB_CORE Usb, ULONG Level, PCSTR Format, ...);

// A failure that speaks of the device rather than of the request: the pipe may want a reset.
inline BOOLEAN HVUSB_IsDeviceError(NTSTATUS Status)
{
    return Status == STATUS_DEVICE_DATA_ERROR || Status == STATUS_DEVICE_NOT_READY || Status == STATUS_UNSUCCESSFUL;
}

// Any IRQL up to DISPATCH_LEVEL. A zeroed URB of Size bytes (HVUSB_USB_TAG); NULL without memory.
PURB HVUSB_AllocateUrb(USHORT Size);

// Waits at most Milliseconds for Event: STATUS_TIMEOUT when it was not set by then.
NTSTATUS HVUSB_WaitMs(PKEVENT Event, LONGLONG Milliseconds);

// Handle of pipe PipeIndex of the configured interface Interface in Table; NULL when there is no such pipe.
USBD_PIPE_HANDLE HVUSB_PipeHandle(PUSBD_INTERFACE_INFORMATION const Table[HVUSB_USB_INTERFACES], ULONG Interface,
                                  ULONG PipeIndex);

// PASSIVE_LEVEL. Reads descriptor Type/Index into Buffer; *Transferred receives the bytes the device returned,
// never more than Length. A request whose URB failed fails.
NTSTATUS HVUSB_ReadDescriptor(PHVUSB_USB_CORE Usb, UCHAR Type, UCHAR Index, PVOID Buffer, ULONG Length,
                              PULONG Transferred);
// Any IRQL. The checks a device descriptor of Transferred bytes, and the first 9 bytes of a configuration
// descriptor, pass before any other field of them is believed.
BOOLEAN HVUSB_ValidateDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* Descriptor, ULONG Transferred);
BOOLEAN HVUSB_ValidateConfigDescriptor(const USB_CONFIGURATION_DESCRIPTOR* Descriptor);

// PASSIVE_LEVEL. Sends the URB to the record's lower device and waits within the driver's time limit;
// refused above PASSIVE_LEVEL (STATUS_CANCELLED) and where the driver's MaySubmit refuses it.
NTSTATUS HVUSB_SubmitUrbSync(PHVUSB_USB_CORE Usb, PURB Urb);
// The same on the caller's IRP, reused request after request; the IRP stays the caller's.
NTSTATUS HVUSB_SubmitUrbSyncOnIrp(PHVUSB_USB_CORE Usb, PIRP Irp, PURB Urb);

// PASSIVE_LEVEL. A class or vendor control transfer from the setup packet at Setup with its data stage after
// it, within Length bytes; *Transferred receives the data-stage bytes moved.
NTSTATUS HVUSB_SendControlRequest(PHVUSB_USB_CORE Usb, PUCHAR Setup, ULONG Length, PULONG Transferred);
// PASSIVE_LEVEL. CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP) to the device.
NTSTATUS HVUSB_ClearRemoteWakeup(PHVUSB_USB_CORE Usb);
