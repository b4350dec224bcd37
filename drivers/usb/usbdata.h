// The data path's routines of the USB layer: what both drivers do the same way, called down into over the
// USB record, with the driver's data-path policy for the steps that differ. A step only one driver takes
// (its read and write entries, its threads, its queueing) is that driver's own and is called there directly.
#pragma once

#include <wdm.h>

struct _HVUSB_USB_CORE;
struct _HVUSB_BULKOUT_WRITER;

// The data path's part of the USB record: the driver's own fields the layer's routines work on, set before
// the first of them runs.
typedef struct _HVUSB_DATA_CORE {
    struct _HVUSB_BULKOUT_WRITER* Writer;   // the driver's bulk-out writer; NULL until its data path is made
} HVUSB_DATA_CORE, *PHVUSB_DATA_CORE;

// A driver's data-path hooks, the layer's only way back up into the driver's data path; constant, one per
// driver. Every hook gets the USB record's Context (the driver's extension). None is called with a lock of
// the layer held.
typedef struct _HVUSB_DATA_POLICY {
    // PASSIVE_LEVEL, no lock held, before the writer is stopped for Reason; may be NULL.
    VOID (*WriterStopping)(PVOID Context, ULONG Reason);
    // PASSIVE_LEVEL, no lock held, after the writer has ended; may be NULL.
    VOID (*WriterStopped)(PVOID Context);
    // PASSIVE_LEVEL, no lock held. Irp, taken off the completion list of Kind (ListEmpty: it was the last),
    // is about to be completed: gives back its remove-lock hold and count; returns its priority boost.
    CCHAR (*GiveBackCompleted)(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty);
    // PASSIVE_LEVEL, no lock held, after a drain of Kind's list that completed at least one IRP; may be NULL.
    VOID (*ListDrained)(PVOID Context, ULONG Kind);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. TRUE: a speed change of Downlink/Uplink (bits per
    // second) is acted on now.
    BOOLEAN (*SpeedChangeApplies)(PVOID Context, ULONG Downlink, ULONG Uplink);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. The downlink stopped (Pause) or runs: the reads pause or
    // resume.
    VOID (*DownlinkChanged)(PVOID Context, BOOLEAN Pause);
    // Interrupt thread, PASSIVE_LEVEL, no lock held. The uplink stopped: the writer is held where it can be.
    VOID (*HoldWriterForUplink)(PVOID Context);
} HVUSB_DATA_POLICY, *PHVUSB_DATA_POLICY;

// Any IRQL up to DISPATCH_LEVEL. Completes a data request that ends in its driver's entry with Status, with
// no bytes where it failed; returns Status.
NTSTATUS HVUSB_CompleteDataRequest(PIRP Irp, NTSTATUS Status);

// Any IRQL up to DISPATCH_LEVEL. Where a read IRP takes its data: its MDL's buffer or its system buffer, of
// *Capacity bytes (0 without a buffer); NULL when its buffer cannot be mapped or it has none. A read without a
// system buffer has no room, whatever length it asks for. Inline: a read thread asks once a packet.
FORCEINLINE PUCHAR HVUSB_ReadDestination(PIRP Irp, PULONG Capacity)
{
    if (Irp->MdlAddress != NULL) {
        *Capacity = MmGetMdlByteCount(Irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
    }
    *Capacity = Irp->AssociatedIrp.SystemBuffer != NULL ? IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length : 0;
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

// PASSIVE_LEVEL, else STATUS_UNSUCCESSFUL. The writer ends (a second stopper waits until it is gone);
// Reason is the caller's tag.
NTSTATUS HVUSB_TerminateWriteThread(struct _HVUSB_USB_CORE* Usb, ULONG Reason);

// Interrupt thread, PASSIVE_LEVEL. The device's rates changed (bits per second): no downlink pauses the reads,
// no uplink holds the writer, a rate again resumes or releases it.
VOID HVUSB_OnConnectionSpeedChange(struct _HVUSB_USB_CORE* Usb, ULONG Downlink, ULONG Uplink);

// PASSIVE_LEVEL, Lock not held. Completes every IRP of List (guarded by Lock), of completion kind Kind, one
// at a time outside the lock, each after the driver gave back what it held for it.
VOID HVUSB_DrainCompletionList(struct _HVUSB_USB_CORE* Usb, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind);
