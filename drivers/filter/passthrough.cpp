// Pass-through of every request to the lower device, power, and the PnP state table of a filter device.
// Requests that reach a control device here are not supported.
#include "flt.h"

// Sends requests down the stack under the filter device's remove lock and tracks its PnP state. A
// request takes a hold on the lock, goes to the lower device and gives the hold back, either when
// the call returns or, for a usage notification, on completion. Removal relies on this: it waits
// until the holds are gone before it detaches and deletes the device. PnP requests split by minor
// code into start, removal and usage notification, which have their own routines, and the rest,
// which go through a state table.
static NTSTATUS FLT_Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A request that reached a control device without a route in its table.
static void FLT_TraceUnsupported(PDEVICE_OBJECT device, PIRP irp)
{
    PFLT_CONTROL_DEVICE_EXTENSION control = (PFLT_CONTROL_DEVICE_EXTENSION)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FLT_TRACE(control, FLT_TRACE_WARNING, "control device: major 0x%02X minor 0x%02X not supported",
              stack->MajorFunction, stack->MinorFunction);
}

static PFLT_DEVICE_EXTENSION FLT_FilterOf(PDEVICE_OBJECT device)
{
    // Both extension types begin with Kind, so it can be read before the type is known.
    PFLT_DEVICE_EXTENSION extension = (PFLT_DEVICE_EXTENSION)device->DeviceExtension;
    return extension != NULL && extension->Kind == FLT_KIND_FILTER ? extension : NULL;
}

// The caller holds a remove-lock reference for the request; it is released when the call returns.
NTSTATUS FLT_PassDown(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    // No completion routine is needed, so the lower driver reuses this stack location. After the
    // call the request may already be freed; from then on irp serves as the lock's tag and must
    // not be dereferenced.
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(extension->LowerDevice, irp);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return status;
}

// A filter device with the request's remove-lock hold; otherwise the request is completed (not supported on
// a control device, the remove lock's status on a filter device going away) and NULL is returned.
static PFLT_DEVICE_EXTENSION FLT_Enter(PDEVICE_OBJECT device, PIRP irp, PNTSTATUS status)
{
    PFLT_DEVICE_EXTENSION extension = FLT_FilterOf(device);
    *status = extension == NULL ? STATUS_NOT_SUPPORTED : IoAcquireRemoveLock(&extension->RemoveLock, irp);
    if (extension == NULL) {
        FLT_TraceUnsupported(device, irp);
    }
    if (!NT_SUCCESS(*status)) {
        // Once a removal has begun, the remove lock refuses new holds and its failure status ends
        // the request here.
        FLT_Complete(irp, *status);
        return NULL;
    }
    return extension;
}

NTSTATUS FLT_DispatchPassThrough(PDEVICE_OBJECT device, PIRP irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    NTSTATUS status;
    PFLT_DEVICE_EXTENSION extension = FLT_Enter(device, irp, &status);
    return extension != NULL ? FLT_PassDown(extension, irp) : status;
}

NTSTATUS FLT_DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PFLT_DEVICE_EXTENSION extension = FLT_FilterOf(device);
    if (extension == NULL) {
        FLT_TraceUnsupported(device, irp);
        PoStartNextPowerIrp(irp);
        return FLT_Complete(irp, STATUS_NOT_SUPPORTED);
    }
    // FLT_Enter is not used here because it would complete a refused request before
    // PoStartNextPowerIrp had been called.
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, irp);
    // Due for a refused request too, and before the stack location is skipped: on systems before
    // Windows Vista the next power request is held back until this call.
    PoStartNextPowerIrp(irp);
    if (!NT_SUCCESS(status)) {
        return FLT_Complete(irp, status);
    }
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(extension->LowerDevice, irp);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return status;
}

static void FLT_SetPnpState(PFLT_DEVICE_EXTENSION extension, ULONG state)
{
    FLT_TRACE(extension, FLT_TRACE_INFO, "PnP state %u -> %u", (unsigned)extension->PnpState, (unsigned)state);
    // One step of history is kept, for the cancel requests: started (1), then a remove query gives
    // state 4 with previous 1, and the cancel goes back to 1.
    extension->PreviousPnpState = extension->PnpState;
    extension->PnpState = state;
}

static NTSTATUS FLT_StartCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // FLT_Start waits just when the lower driver returned STATUS_PENDING, so the event matters in
    // that case alone.
    if (irp->PendingReturned) {
        KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    }
    // Stops the completion here, so that FLT_Start gets the request back and completes it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS FLT_Start(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied, not skipped, because the completion routine is stored in the next stack location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FLT_StartCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(extension->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    // After a wait, status still holds STATUS_PENDING; the real result is in the request.
    status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        FLT_TRACE(extension, FLT_TRACE_WARNING, "start refused below (0x%08X)", (unsigned)status);
    } else {
        FLT_SetPnpState(extension, FLT_PNP_STARTED);
        // The lower device may set this characteristic only while starting, after FLT_AddDevice
        // copied the others.
        if (extension->LowerDevice->Characteristics & FILE_REMOVABLE_MEDIA) {
            extension->Self->Characteristics |= FILE_REMOVABLE_MEDIA;
        }
    }
    FLT_Complete(irp, status);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return status;
}

static NTSTATUS FLT_Remove(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    // Must come before the wait on the remove lock: queued private requests keep their holds until
    // they are finished, and the wait would not end while one is left.
    FLT_StopWorkerThread(extension);
    FLT_DeleteControlDeviceOf(extension->Self);
    // Gives back this request's own hold and waits for the others. FLT_PassDown cannot be used
    // afterwards, as it would release the hold a second time.
    IoReleaseRemoveLockAndWait(&extension->RemoveLock, irp);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(extension->LowerDevice, irp);
    // Traces from the extension, which goes away with the device, so it has to precede
    // IoDeleteDevice.
    FLT_SetPnpState(extension, FLT_PNP_REMOVED);
    IoDetachDevice(extension->LowerDevice);
    IoDeleteDevice(extension->Self);
    return status;
}

static NTSTATUS FLT_UsageNotificationCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PFLT_DEVICE_EXTENSION extension = (PFLT_DEVICE_EXTENSION)context;
    if (irp->PendingReturned) {
        // The dispatch routine returned the lower driver's status, so a pending mark must be
        // carried up to match it.
        IoMarkIrpPending(irp);
    }
    // The lower drivers have settled their flags by now. A device over one that is not
    // power-pageable must not be pageable either, so the flag set on the way down is taken back.
    if (!(extension->LowerDevice->Flags & DO_POWER_PAGABLE)) {
        extension->Self->Flags &= ~DO_POWER_PAGABLE;
    }
    // Released here and not in FLT_UsageNotification, because this routine uses the extension and
    // may run after that call has returned.
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
    return STATUS_CONTINUE_COMPLETION;
}

static NTSTATUS FLT_UsageNotification(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    PDEVICE_OBJECT above = extension->Self->AttachedDevice;
    // On the way down the device becomes pageable if it is the top of the stack or the one above
    // it is pageable.
    if (above == NULL || (above->Flags & DO_POWER_PAGABLE)) {
        extension->Self->Flags |= DO_POWER_PAGABLE;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FLT_UsageNotificationCompletion, extension, TRUE, TRUE, TRUE);
    return IoCallDriver(extension->LowerDevice, irp);
}

// One row per minor that only records a state: the state it enters, or FLT_PNP_RESTORE to go back from
// `restoreFrom` to the previous state.
#define FLT_PNP_RESTORE 0xFEu
typedef struct _FLT_PNP_ROW {
    UCHAR Minor;
    ULONG Enter;
    ULONG RestoreFrom;
} FLT_PNP_ROW;

// Start, removal and usage notification have no row because FLT_DispatchPnp handles them itself.
// RestoreFrom is read only in the FLT_PNP_RESTORE rows.
static const FLT_PNP_ROW gFltPnpRows[] = {
    {IRP_MN_QUERY_REMOVE_DEVICE, FLT_PNP_REMOVE_PENDING, 0},
    {IRP_MN_CANCEL_REMOVE_DEVICE, FLT_PNP_RESTORE, FLT_PNP_REMOVE_PENDING},
    {IRP_MN_STOP_DEVICE, FLT_PNP_STOPPED, 0},
    {IRP_MN_QUERY_STOP_DEVICE, FLT_PNP_STOP_PENDING, 0},
    {IRP_MN_CANCEL_STOP_DEVICE, FLT_PNP_RESTORE, FLT_PNP_STOP_PENDING},
    {IRP_MN_SURPRISE_REMOVAL, FLT_PNP_SURPRISE_REMOVED, 0},
};

static NTSTATUS FLT_RecordPnp(PFLT_DEVICE_EXTENSION extension, PIRP irp, UCHAR minor)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gFltPnpRows); i++) {
        const FLT_PNP_ROW* row = &gFltPnpRows[i];
        if (row->Minor != minor) {
            continue;
        }
        if (row->Enter != FLT_PNP_RESTORE) {
            FLT_SetPnpState(extension, row->Enter);
        } else if (extension->PnpState == row->RestoreFrom) {
            // Reached only if the matching query was the last state recorded; a cancel in another
            // state changes nothing, though it is still passed down.
            FLT_TRACE(extension, FLT_TRACE_INFO, "PnP state %u -> %u (restored)", (unsigned)extension->PnpState,
                      (unsigned)extension->PreviousPnpState);
            extension->PnpState = extension->PreviousPnpState;
        }
        // A PnP request the driver has handled goes down with success set; a minor without a row
        // keeps the status it came with.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    return FLT_PassDown(extension, irp);
}

NTSTATUS FLT_DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PAGED_CODE();
    NTSTATUS status;
    PFLT_DEVICE_EXTENSION extension = FLT_Enter(device, irp, &status);
    if (extension == NULL) {
        return status;
    }
    // Read before the request is passed on, since it may be gone afterwards. The routine chosen
    // below takes over the remove-lock hold from FLT_Enter and must release it exactly once.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    FLT_TRACE(extension, FLT_TRACE_VERBOSE, "IRP_MJ_PNP/%s", FLT_PnpMinorName(minor));
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return FLT_Start(extension, irp);
    case IRP_MN_REMOVE_DEVICE:
        return FLT_Remove(extension, irp);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return FLT_UsageNotification(extension, irp);
    default:
        return FLT_RecordPnp(extension, irp, minor);
    }
}
