// The data path's routines of the USB layer: one body each for both drivers, over the USB record and the
// driver's data-path policy. Where both drivers do the same thing the layer does it; where a step differs
// the driver's hook does that step; where a routine's job is the driver's own, the layer's routine only
// reaches the driver's hook from the device or the record.
#pragma once

#include <wdm.h>

struct _HVUSB_USB_CORE;
struct _HVUSB_BULKOUT_WRITER;
struct _HVUSB_BULKIN_READER;

// The data path's part of the USB record: the driver's own fields the layer's routines work on, set before
// the first of them runs.
typedef struct _HVUSB_DATA_CORE {
    struct _HVUSB_BULKOUT_WRITER* Writer;   // the driver's bulk-out writer; NULL until its data path is made
} HVUSB_DATA_CORE, *PHVUSB_DATA_CORE;

// A driver's data-path hooks; constant, one per driver. Every hook gets the USB record's Context (the
// driver's extension) unless it says otherwise. None is called with a lock of the layer held.
typedef struct _HVUSB_DATA_POLICY {
    // Any IRQL up to DISPATCH_LEVEL (CurrentIrql), no lock held. The USB record of the device that serves a
    // request arriving on Device, one of the driver's devices; NULL: none does.
    struct _HVUSB_USB_CORE* (*ServingCore)(PDEVICE_OBJECT Device, KIRQL CurrentIrql);
    // PASSIVE_LEVEL or APC_LEVEL, no lock held. A read or (Write) a write or flush is let in: STATUS_SUCCESS
    // with the remove-lock hold and count it keeps until GiveBackData, or the status it is refused with.
    NTSTATUS (*AdmitData)(PVOID Context, PIRP Irp, BOOLEAN Write);
    // PASSIVE_LEVEL or APC_LEVEL, no lock held, the request let in. Serves it at once (its Information set)
    // or keeps it (STATUS_PENDING); otherwise the status it ends with.
    NTSTATUS (*ServeRead)(PVOID Context, PIRP Irp);
    NTSTATUS (*ServeWrite)(PVOID Context, PIRP Irp);
    // Any IRQL up to DISPATCH_LEVEL, no lock held: what AdmitData took for a request that ends now.
    VOID (*GiveBackData)(PVOID Context, PIRP Irp, BOOLEAN Write);
    // PASSIVE_LEVEL, no lock held. Starts the driver's read thread unless it runs already.
    NTSTATUS (*StartReadThread)(PVOID Context);
    // Above PASSIVE_LEVEL, no lock held: tells the read thread to end, without waiting; may be NULL.
    VOID (*TellReadThreadToEnd)(PVOID Context);
    // PASSIVE_LEVEL, no lock held. Ends the read thread and waits until it is gone; Mode is the caller's.
    NTSTATUS (*EndReadThread)(PVOID Context, ULONG Mode);
    // PASSIVE_LEVEL, no lock held, before the writer is stopped for Reason; may be NULL.
    VOID (*WriterStopping)(PVOID Context, ULONG Reason);
    // PASSIVE_LEVEL, no lock held, after the writer has ended; may be NULL.
    VOID (*WriterStopped)(PVOID Context);
    // PASSIVE_LEVEL (device creation), no lock held. Starts the device's dispatch thread unless it runs.
    NTSTATUS (*StartDispatchThread)(PVOID Context);
    // The dispatch thread's routine, PASSIVE_LEVEL; ends the thread.
    VOID (*DispatchThread)(PVOID Context);
    // PASSIVE_LEVEL, no lock held. Irp, taken off the completion list of Kind (ListEmpty: it was the last),
    // is about to be completed: gives back its remove-lock hold and count; returns its priority boost.
    CCHAR (*GiveBackCompleted)(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty);
    // PASSIVE_LEVEL, no lock held, after a drain of Kind's list that completed at least one IRP; may be NULL.
    VOID (*ListDrained)(PVOID Context, ULONG Kind);
    // CallerIrql (at most DISPATCH_LEVEL), no lock held. Puts Irp, which arrived on ArrivalDevice, in the
    // dispatch queue: STATUS_PENDING, or the status it is refused with (it is not queued then).
    NTSTATUS (*QueueForDispatch)(PVOID Context, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, KIRQL CallerIrql);
    // Any IRQL up to DISPATCH_LEVEL, no lock held: the dispatch thread is told of a queued IRP.
    VOID (*DispatchIrpQueued)(PVOID Context);
    // Any IRQL up to DISPATCH_LEVEL, no lock held. Completes Irp, which QueueForDispatch refused with Status,
    // and gives back what its dispatch held; returns the status it was completed with.
    NTSTATUS (*RefuseQueued)(PVOID Context, PIRP Irp, NTSTATUS Status);
    // PASSIVE_LEVEL, no lock held, the reader stopped: the reader whose L2 records are made, their count, the
    // bytes of each and the stack size of their IRPs.
    struct _HVUSB_BULKIN_READER* (*L2Layout)(PVOID Context, PULONG Count, PULONG RecordSize, CCHAR* StackSize);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. TRUE: a speed change of Downlink/Uplink (bits per
    // second) is acted on now.
    BOOLEAN (*SpeedChangeApplies)(PVOID Context, ULONG Downlink, ULONG Uplink);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. The downlink stopped (Pause) or runs: the reads pause or
    // resume.
    VOID (*DownlinkChanged)(PVOID Context, BOOLEAN Pause);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. The uplink stopped: the writer is held where it can be.
    VOID (*HoldWriterForUplink)(PVOID Context);
    // PASSIVE_LEVEL, no lock held, no thread of the extension left: frees what hangs off the extension.
    NTSTATUS (*CleanupExtension)(PVOID Context);
    // IRQL <= DISPATCH_LEVEL, no lock held: the driver's write queueing, as HVUSB_QueueWriteRequest.
    NTSTATUS (*QueueWrite)(PVOID Context, PIRP Irp, PVOID Request, ULONG How);
    // PASSIVE_LEVEL, no lock held: the driver's request handler, as HVUSB_ProcessIrp.
    NTSTATUS (*ProcessIrp)(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted,
                           UCHAR ControlFile, PIRP ControlIrp);
} HVUSB_DATA_POLICY, *PHVUSB_DATA_POLICY;

// Every extension of a device that a driver's reads and writes arrive on opens with the
// driver's USB policy: a device's own USB record (its first member) does, and so must any other device of
// the driver (the serial driver's proxies).

// PASSIVE_LEVEL or APC_LEVEL: the IRP_MJ_READ entry of both drivers. Device may be NULL (none: refused).
// Completes the request at once or returns STATUS_PENDING; never both.
NTSTATUS HVUSB_DispatchRead(PDEVICE_OBJECT Device, PIRP Irp);
// PASSIVE_LEVEL or APC_LEVEL: the IRP_MJ_WRITE (and, serial, IRP_MJ_FLUSH_BUFFERS) entry of both drivers;
// as HVUSB_DispatchRead.
NTSTATUS HVUSB_DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp);

// Any IRQL up to DISPATCH_LEVEL. Where a read IRP takes its data: its MDL's buffer or its system buffer, of
// *Capacity bytes (0 without a buffer); NULL when its buffer cannot be mapped or it has none.
PUCHAR HVUSB_ReadDestination(PIRP Irp, PULONG Capacity);

// PASSIVE_LEVEL. Starts the read thread of the record's driver unless it runs.
NTSTATUS HVUSB_StartReadThread(struct _HVUSB_USB_CORE* Usb);
// PASSIVE_LEVEL: ends the read thread and waits until it is gone; Mode is the caller's tag. Above it the
// thread is only told, where the driver tells it, and STATUS_UNSUCCESSFUL is returned.
NTSTATUS HVUSB_TerminateReadThread(struct _HVUSB_USB_CORE* Usb, ULONG Mode);
// PASSIVE_LEVEL, else STATUS_UNSUCCESSFUL. The writer ends (a second stopper waits until it is gone);
// Reason is the caller's tag.
NTSTATUS HVUSB_TerminateWriteThread(struct _HVUSB_USB_CORE* Usb, ULONG Reason);
// PASSIVE_LEVEL (device creation). Starts the dispatch thread of the device, whose extension opens with
// the USB record, unless it runs.
NTSTATUS HVUSB_StartDispatchThread(PDEVICE_OBJECT Device);
// The dispatch thread: Context is the extension, which opens with the USB record.
VOID HVUSB_DispatchThread(PVOID Context);

// IRQL <= DISPATCH_LEVEL (CallerIrql). Queues Irp, which arrived on ArrivalDevice, for the dispatch thread of
// Device (whose extension opens with the USB record): STATUS_PENDING, or the request is completed with the
// status it was refused with, which is returned.
NTSTATUS HVUSB_QueueIrp(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, KIRQL CallerIrql);

// How HVUSB_QueueWriteRequest queues a driver's write request
#define HVUSB_WRITE_TIMED       0x1     // the request's total time-out is armed as it is queued
#define HVUSB_WRITE_AT_HEAD     0x2     // ahead of every request no writer has taken yet

// IRQL <= DISPATCH_LEVEL. Queues the write Irp for the driver's writer, starting the writer where the driver
// does: Request is the driver's own record of it where it keeps one (else NULL), How the HVUSB_WRITE_ flags.
// Without Irp (and Request) only the writer is started. STATUS_PENDING, or the status to complete it with.
NTSTATUS HVUSB_QueueWriteRequest(struct _HVUSB_USB_CORE* Usb, PIRP Irp, PVOID Request, ULONG How);

// PASSIVE_LEVEL, the reader stopped. The L2 receive records of the driver's reader, as its layout says.
NTSTATUS HVUSB_AllocateL2Buffers(struct _HVUSB_USB_CORE* Usb);
// Interrupt thread, PASSIVE_LEVEL. The device's rates changed (bits per second): no downlink pauses the reads,
// no uplink holds the writer, a rate again resumes or releases it.
VOID HVUSB_OnConnectionSpeedChange(struct _HVUSB_USB_CORE* Usb, ULONG Downlink, ULONG Uplink);

// PASSIVE_LEVEL, the device's threads ended. Frees everything that hangs off the extension of Device (which
// opens with the USB record); safe on a partly built one.
NTSTATUS HVUSB_CleanupDeviceExtension(PDEVICE_OBJECT Device);

// PASSIVE_LEVEL, on the dispatch thread or, for the requests run at once, the caller's. Serves Irp for Device
// (whose extension opens with the USB record) and completes it unless it stays pending (STATUS_PENDING).
// ArrivalDevice: the device it arrived on (NULL where the driver does not keep it for a queued request);
// ControlFile: it came on a control-interface file; ControlIrp: the dispatch thread's own IRP for the control
// requests it sends, or NULL. *Deleted is set when the request deleted Device.
NTSTATUS HVUSB_ProcessIrp(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted,
                          UCHAR ControlFile, PIRP ControlIrp);

// PASSIVE_LEVEL, Lock not held. Completes every IRP of List (guarded by Lock), of completion kind Kind, one
// at a time outside the lock, each after the driver gave back what it held for it.
VOID HVUSB_DrainCompletionList(struct _HVUSB_USB_CORE* Usb, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind);
