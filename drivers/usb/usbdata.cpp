// The data path's routines of the USB layer (usbdata.h).
#include "usbdata.h"

#include "hvusb_reader.h"
#include "hvusb_writer.h"
#include "usbcore.h"

static const HVUSB_DATA_POLICY* HVUSB_DataPolicy(PHVUSB_USB_CORE Usb)
{
    return Usb->Policy->Data;
}

// The driver's data-path policy, first in the extension of every device its data requests arrive on.
static const HVUSB_DATA_POLICY* HVUSB_DeviceDataPolicy(PDEVICE_OBJECT Device)
{
    return (*(const HVUSB_USB_POLICY* const*)Device->DeviceExtension)->Data;
}

static PHVUSB_USB_CORE HVUSB_ServingCore(PDEVICE_OBJECT Device, KIRQL CurrentIrql)
{
    if (Device == NULL) {
        return NULL;
    }
    return HVUSB_DeviceDataPolicy(Device)->ServingCore(Device, CurrentIrql);
}

// A data request no device serves: nothing was moved.
static NTSTATUS HVUSB_RefuseDataRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A read or write is let in, served or kept; one that ends here gives back its hold before it completes,
// with no bytes where it failed.
static NTSTATUS HVUSB_DispatchData(PDEVICE_OBJECT Device, PIRP Irp, BOOLEAN Write)
{
    PHVUSB_USB_CORE usb = HVUSB_ServingCore(Device, KeGetCurrentIrql());
    const HVUSB_DATA_POLICY* data;
    NTSTATUS status;

    if (usb == NULL) {
        return HVUSB_RefuseDataRequest(Irp, STATUS_DELETE_PENDING);
    }
    data = HVUSB_DataPolicy(usb);
    Irp->IoStatus.Information = 0;
    status = data->AdmitData(usb->Context, Irp, Write);
    if (!NT_SUCCESS(status)) {
        return HVUSB_RefuseDataRequest(Irp, status);
    }
    status = Write ? data->ServeWrite(usb->Context, Irp) : data->ServeRead(usb->Context, Irp);
    if (status == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    Irp->IoStatus.Status = status;
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
    }
    data->GiveBackData(usb->Context, Irp, Write);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS HVUSB_DispatchRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    return HVUSB_DispatchData(Device, Irp, FALSE);
}

NTSTATUS HVUSB_DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp)
{
    return HVUSB_DispatchData(Device, Irp, TRUE);
}

// A read without a system buffer has no room, whatever length it asks for.
PUCHAR HVUSB_ReadDestination(PIRP Irp, PULONG Capacity)
{
    if (Irp->MdlAddress != NULL) {
        *Capacity = MmGetMdlByteCount(Irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
    }
    *Capacity = Irp->AssociatedIrp.SystemBuffer != NULL ? IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length : 0;
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

NTSTATUS HVUSB_StartReadThread(PHVUSB_USB_CORE Usb)
{
    return HVUSB_DataPolicy(Usb)->StartReadThread(Usb->Context);
}

NTSTATUS HVUSB_TerminateReadThread(PHVUSB_USB_CORE Usb, ULONG Mode)
{
    const HVUSB_DATA_POLICY* data = HVUSB_DataPolicy(Usb);

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        if (data->TellReadThreadToEnd != NULL) {
            data->TellReadThreadToEnd(Usb->Context);
        }
        return STATUS_UNSUCCESSFUL;
    }
    return data->EndReadThread(Usb->Context, Mode);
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

NTSTATUS HVUSB_StartDispatchThread(PDEVICE_OBJECT Device)
{
    PHVUSB_USB_CORE usb = HVUSB_UsbCore(Device);

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    return HVUSB_DataPolicy(usb)->StartDispatchThread(usb->Context);
}

VOID HVUSB_DispatchThread(PVOID Context)
{
    PHVUSB_USB_CORE usb = (PHVUSB_USB_CORE)Context;

    HVUSB_DataPolicy(usb)->DispatchThread(usb->Context);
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

// The thread is told only after the IRP is in the queue, so that its next look finds it.
NTSTATUS HVUSB_QueueIrp(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, KIRQL CallerIrql)
{
    PHVUSB_USB_CORE usb = HVUSB_UsbCore(Device);
    const HVUSB_DATA_POLICY* data = HVUSB_DataPolicy(usb);
    NTSTATUS status = data->QueueForDispatch(usb->Context, ArrivalDevice, Irp, CallerIrql);

    if (status != STATUS_PENDING) {
        return data->RefuseQueued(usb->Context, Irp, status);
    }
    data->DispatchIrpQueued(usb->Context);
    return STATUS_PENDING;
}

NTSTATUS HVUSB_AllocateL2Buffers(PHVUSB_USB_CORE Usb)
{
    ULONG count = 0;
    ULONG size = 0;
    CCHAR stackSize = 1;
    PHVUSB_BULKIN_READER reader = HVUSB_DataPolicy(Usb)->L2Layout(Usb->Context, &count, &size, &stackSize);

    return HVUSB_AllocateL2Records(reader, count, size, stackSize);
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

NTSTATUS HVUSB_CleanupDeviceExtension(PDEVICE_OBJECT Device)
{
    PHVUSB_USB_CORE usb = HVUSB_UsbCore(Device);

    return HVUSB_DataPolicy(usb)->CleanupExtension(usb->Context);
}

NTSTATUS HVUSB_ProcessIrp(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted,
                          UCHAR ControlFile, PIRP ControlIrp)
{
    return HVUSB_DataPolicy(HVUSB_UsbCore(Device))->ProcessIrp(Device, ArrivalDevice, Irp, Deleted, ControlFile,
                                                               ControlIrp);
}

NTSTATUS HVUSB_QueueWriteRequest(PHVUSB_USB_CORE Usb, PIRP Irp, PVOID Request, ULONG How)
{
    return HVUSB_DataPolicy(Usb)->QueueWrite(Usb->Context, Irp, Request, How);
}
