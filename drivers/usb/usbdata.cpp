// The data path's routines of the USB layer (usbdata.h).
#include "usbdata.h"

#include "hvusb_writer.h"
#include "usbcore.h"

static const HVUSB_DATA_POLICY* HVUSB_DataPolicy(PHVUSB_USB_CORE Usb)
{
    return Usb->Policy->Data;
}

NTSTATUS HVUSB_CompleteDataRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    if (!NT_SUCCESS(Status)) {
        Irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The writer's own stop serialises its stoppers; what a driver adds runs around it.
NTSTATUS HVUSB_TerminateWriteThread(PHVUSB_USB_CORE Usb, ULONG Reason)
{
    const HVUSB_DATA_POLICY* data = HVUSB_DataPolicy(Usb);
    NTSTATUS status;

    if (data->WriterStopping != NULL) {
        data->WriterStopping(Usb->Context, Reason);
    }
    if (Usb->Data.Writer == NULL) {
        return STATUS_SUCCESS;                  // no data path made: no writer to stop
    }
    status = HVUSB_StopWriter(Usb->Data.Writer);
    if (NT_SUCCESS(status) && data->WriterStopped != NULL) {
        data->WriterStopped(Usb->Context);
    }
    return status;
}

// Lock not held. The first IRP of List, taken off under Lock; *NowEmpty: none is left after it.
static PIRP HVUSB_TakeFirstCompleted(PLIST_ENTRY List, PKSPIN_LOCK Lock, PBOOLEAN NowEmpty)
{
    PIRP irp = NULL;
    KIRQL irql;

    KeAcquireSpinLock(Lock, &irql);
    if (!IsListEmpty(List)) {
        irp = CONTAINING_RECORD(RemoveHeadList(List), IRP, Tail.Overlay.ListEntry);
    }
    *NowEmpty = (BOOLEAN)IsListEmpty(List);
    KeReleaseSpinLock(Lock, irql);
    return irp;
}

// Each IRP is completed with no lock held: its completion may send the next request at once.
VOID HVUSB_DrainCompletionList(PHVUSB_USB_CORE Usb, PLIST_ENTRY List, PKSPIN_LOCK Lock, ULONG Kind)
{
    const HVUSB_DATA_POLICY* data = HVUSB_DataPolicy(Usb);
    BOOLEAN drainedAny = FALSE;
    BOOLEAN empty = FALSE;
    PIRP irp;

    while ((irp = HVUSB_TakeFirstCompleted(List, Lock, &empty)) != NULL) {
        drainedAny = TRUE;
        IoCompleteRequest(irp, data->GiveBackCompleted(Usb->Context, irp, Kind, empty));
    }
    if (drainedAny && data->ListDrained != NULL) {
        data->ListDrained(Usb->Context, Kind);
    }
}

// The reads first: a writer held for a while must not keep the data the device sends meanwhile waiting.
VOID HVUSB_OnConnectionSpeedChange(PHVUSB_USB_CORE Usb, ULONG Downlink, ULONG Uplink)
{
    const HVUSB_DATA_POLICY* data = HVUSB_DataPolicy(Usb);

    if (!data->SpeedChangeApplies(Usb->Context, Downlink, Uplink)) {
        return;
    }
    data->DownlinkChanged(Usb->Context, (BOOLEAN)(Downlink == 0));
    if (Usb->Data.Writer == NULL) {
        return;
    }
    if (Uplink != 0) {
        HVUSB_ReleaseWriter(Usb->Data.Writer);
    } else {
        data->HoldWriterForUplink(Usb->Context);
    }
}
