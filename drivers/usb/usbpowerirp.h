// The power-request path both kernel drivers run: IRP_MJ_POWER on the dispatch thread, its completion
// routines, the device set-power in both directions and the passive-level part of a power-up. The skeleton is
// the same in both drivers; what they do at each step (halt and resume their I/O, wait-wake, the device
// request a system request waits for, how a request's remove-lock hold goes back) is the driver's policy.
#pragma once

#include <wdm.h>

struct _HVUSB_USB_CORE;

// A driver's steps of the power-request path; constant, one per driver. Every hook gets the USB record's
// Context (the driver's extension). Hooks that may be NULL say so.
typedef struct _HVUSB_POWER_IRP_POLICY {
    ULONG WorkTag;                  // pool tag of the power-up work record
    // TRUE: a finished power-down is reported (PoSetPowerState) for the device the request came down, which
    // may be another device of the same stack (the serial port's proxy); FALSE: for the extension's own.
    BOOLEAN ReportArrivalDevice;
    // Dispatch thread, PASSIVE_LEVEL, before any stack location is changed: the device Irp goes down to.
    // NULL: the USB record's lower device.
    PDEVICE_OBJECT (*Lower)(PVOID Context, PIRP Irp);
    // Any IRQL up to DISPATCH_LEVEL: gives back the remove-lock hold Irp took when it was queued.
    VOID (*Release)(PVOID Context, PIRP Irp);
    // Dispatch thread: prepares a wait-wake request, which is then passed down; it keeps its hold until
    // the driver's own completion. NULL: wait-wake passes down untouched.
    VOID (*WaitWake)(PVOID Context, PIRP Irp);
    // Dispatch thread: a system set-power arrived, before it is noted. May be NULL.
    VOID (*SystemSetArrived)(PVOID Context, SYSTEM_POWER_STATE State);
    // Dispatch thread: a system set-power was recorded (wait-wake follows the new state). May be NULL.
    VOID (*SystemStateNoted)(PVOID Context, SYSTEM_POWER_STATE State);
    // Up to DISPATCH_LEVEL, in the completion of a system request that succeeded below: the driver's device
    // request for it. STATUS_MORE_PROCESSING_REQUIRED: the driver now holds Irp (it starts the next power
    // IRP, completes it and gives its hold back later). NULL: the request goes on up.
    NTSTATUS (*SystemDone)(PVOID Context, PIRP Irp);
    // Dispatch thread: STATUS_SUCCESS, or the status a system query for State is refused with before its
    // range is looked at. May be NULL.
    NTSTATUS (*MayQuerySystem)(PVOID Context, SYSTEM_POWER_STATE State);
    // Dispatch thread: the answer to a device query for State. NULL: every device query passes down.
    NTSTATUS (*QueryDevice)(PVOID Context, DEVICE_POWER_STATE State);
    // Dispatch thread: a device set-power arrived. May be NULL.
    VOID (*DeviceSetArrived)(PVOID Context, DEVICE_POWER_STATE State);
    // Dispatch thread: the device leaves D0 for State (D1 to D3): the driver marks it powered down and,
    // while it is present and started, halts its I/O.
    VOID (*LeavingD0)(PVOID Context, DEVICE_POWER_STATE State);
    // Up to DISPATCH_LEVEL: the device object the power-up work item belongs to. NULL: the extension's own.
    PDEVICE_OBJECT (*WorkOwner)(PVOID Context);
    // Power-up work item, PASSIVE_LEVEL: the device is in D0 again, before it is reported. May be NULL.
    VOID (*BackInD0)(PVOID Context);
    // Power-up work item, PASSIVE_LEVEL: resumes the driver's threads and the requests held while the
    // device was down.
    VOID (*ResumeThreads)(PVOID Context);
    // Power-up work item, PASSIVE_LEVEL, threads resumed, before the D0 request completes: the device is
    // busy again (bus activity for the idle timer).
    VOID (*Resumed)(PVOID Context);
} HVUSB_POWER_IRP_POLICY, *PHVUSB_POWER_IRP_POLICY;

// The extension's power state as the path reads and writes it, and the driver's other parts read too; set
// with the extension, before the first power request.
typedef struct _HVUSB_POWER_IRPS {
    ULONG DeviceState;                          // DEVICE_POWER_STATE, 1 = D0; ReadULongAcquire/WriteULongRelease
    ULONG SystemState;                          // SYSTEM_POWER_STATE, 1 = working; as DeviceState
    DEVICE_CAPABILITIES Capabilities;           // the device's capabilities, as the bus reported them, made safe
} HVUSB_POWER_IRPS, *PHVUSB_POWER_IRPS;

// Dispatch thread, PASSIVE_LEVEL, the request's remove-lock hold taken: IRP_MJ_POWER is passed down,
// completed, or left to a completion routine; its hold goes back where it ends.
VOID HVUSB_DispatchPower(struct _HVUSB_USB_CORE* Usb, PIRP Irp);
// Dispatch thread: STATUS_SUCCESS for working to shutdown (the query is passed on), else the driver's
// refusal or STATUS_INVALID_DEVICE_STATE.
NTSTATUS HVUSB_QuerySystemPower(struct _HVUSB_USB_CORE* Usb, ULONG State);
// Dispatch thread: records the new system state; the driver's wait-wake follows it. STATUS_SUCCESS.
NTSTATUS HVUSB_NoteSystemPowerState(struct _HVUSB_USB_CORE* Usb, ULONG State);
// Dispatch thread: prepare a device SET_POWER for State; the caller passes it down. STATUS_SUCCESS.
NTSTATUS HVUSB_SetDevicePower(struct _HVUSB_USB_CORE* Usb, PIRP Irp, DEVICE_POWER_STATE State);
NTSTATUS HVUSB_SetDevicePowerDown(struct _HVUSB_USB_CORE* Usb, PIRP Irp, DEVICE_POWER_STATE State);
// Any IRQL up to DISPATCH_LEVEL, the queue's lock not held: Irp, a power request, goes into the driver's
// dispatch queue behind the power requests at its head and ahead of the rest. STATUS_PENDING when queued, else
// the status the queue refused it with.
NTSTATUS HVUSB_QueuePowerIrpFirst(struct _HVUSB_IRP_QUEUE* DispatchQueue, PIRP Irp);
// Power-up work item, PASSIVE_LEVEL: the driver's threads and held requests resume.
VOID HVUSB_ResumeDeviceThreads(struct _HVUSB_USB_CORE* Usb);
// Any IRQL: the capability copy's system-to-device map made safe (HVUSB_FixCapabilityMap).
VOID HVUSB_FixPowerCapabilities(struct _HVUSB_USB_CORE* Usb);
// Up to DISPATCH_LEVEL: a power request the driver does not serve goes down untouched (next power IRP, its
// hold back): a set-power request must reach the bus driver, even one that meets a stopped queue. The lower
// driver's status.
NTSTATUS HVUSB_PassPowerIrpDown(struct _HVUSB_USB_CORE* Usb, PIRP Irp);
// The same for a power request the driver took no hold for (one that came when the device no longer takes
// requests).
NTSTATUS HVUSB_PassUnheldPowerIrpDown(struct _HVUSB_USB_CORE* Usb, PIRP Irp);
// Any IRQL up to DISPATCH_LEVEL: ends a power request the driver holds: next power IRP, its hold back,
// completion with Status.
VOID HVUSB_FinishPowerIrp(struct _HVUSB_USB_CORE* Usb, PIRP Irp, NTSTATUS Status);
// The state a power request carries, read as a number and bounded to the enumeration.
SYSTEM_POWER_STATE HVUSB_SystemStateOf(PIO_STACK_LOCATION Stack);
DEVICE_POWER_STATE HVUSB_DeviceStateOf(PIO_STACK_LOCATION Stack);

// Completion routines, up to DISPATCH_LEVEL; Context is the USB record.
NTSTATUS HVUSB_SystemPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS HVUSB_DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS HVUSB_DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
