// The transport's bulk data path in its plain form: one bulk-in transfer is posted while data reads wait,
// and what it brings goes to the oldest read; each write is one bulk-out transfer of its own.
#include "hvusb_net.h"

#include <usbdlib.h>
#include <usbioctl.h>

#define HVUSB_ETHERNET_HEADER 14

typedef struct _HVUSB_DATA_PATH {
    KSPIN_LOCK Lock;
    PIRP InIrp;
    PURB InUrb;
    PUCHAR InBuffer;
    ULONG InSize;
    BOOLEAN InFlight;
    BOOLEAN Held;           // a transfer's data waits for a read
    ULONG HeldLength;
    BOOLEAN Stopped;
    BOOLEAN Paused;
    KEVENT InIdle;          // no bulk-in transfer in flight
    volatile LONG WritesInFlight;
    KEVENT WritesIdle;
} HVUSB_DATA_PATH, *PHVUSB_DATA_PATH;

typedef struct _HVUSB_WRITE_CONTEXT {
    PHVUSB_DEVICE_EXTENSION Ext;
    PIRP Irp;               // the miniport's write
    PIRP UsbIrp;
    URB Urb;
} HVUSB_WRITE_CONTEXT, *PHVUSB_WRITE_CONTEXT;

NTSTATUS HVUSB_InitDataPath(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = (PHVUSB_DATA_PATH)ExAllocatePoolWithTag(NonPagedPool, sizeof(*data), HVUSB_TAG_BUFFER);

    if (data == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(data, sizeof(*data));
    KeInitializeSpinLock(&data->Lock);
    KeInitializeEvent(&data->InIdle, NotificationEvent, TRUE);
    KeInitializeEvent(&data->WritesIdle, NotificationEvent, TRUE);
    data->Stopped = TRUE;
    data->InSize = HVUSB_DATA_READ_LENGTH;
    data->InBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, data->InSize, HVUSB_TAG_BUFFER);
    data->InUrb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), HVUSB_TAG_BUFFER);
    Ext->Data = data;
    if (data->InBuffer == NULL || data->InUrb == NULL) {
        HVUSB_FreeDataPath(Ext);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID HVUSB_FreeDataPath(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    if (data == NULL) {
        return;
    }
    if (data->InIrp != NULL) {
        IoFreeIrp(data->InIrp);
    }
    if (data->InUrb != NULL) {
        ExFreePoolWithTag(data->InUrb, HVUSB_TAG_BUFFER);
    }
    if (data->InBuffer != NULL) {
        ExFreePoolWithTag(data->InBuffer, HVUSB_TAG_BUFFER);
    }
    ExFreePoolWithTag(data, HVUSB_TAG_BUFFER);
    Ext->Data = NULL;
}

static BOOLEAN HVUSB_DataPathOpen(PHVUSB_DEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadUCharAcquire(&Ext->Open) && HVUSB_PresentAndStarted(Ext));
}

// Copies a packet into the oldest read that can be taken: behind the prepared Ethernet header in IP-only
// mode, its EtherType by the packet's IP version. FALSE when no read waits.
static BOOLEAN HVUSB_FillOldestRead(PHVUSB_DEVICE_EXTENSION Ext, const UCHAR* Packet, ULONG Length, BOOLEAN Framed)
{
    PIRP irp = HVUSB_IrpQueueTakeFirst(&Ext->ReadQueue, NULL, NULL);
    const ULONG header = Framed ? HVUSB_ETHERNET_HEADER : 0;
    PUCHAR out;
    ULONG capacity;
    ULONG copied;

    if (irp == NULL) {
        return FALSE;
    }
    capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    out = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    if (header > capacity || Length > capacity - header) {
        irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        irp->IoStatus.Information = 0;
    } else {
        if (Framed) {
            RtlCopyMemory(out, Ext->IpOnlyHeader, 12);
            const BOOLEAN ipv6 = (BOOLEAN)(Length != 0 && (Packet[0] >> 4) == 6);
            out[12] = ipv6 ? 0x86 : 0x08;
            out[13] = ipv6 ? 0xDD : 0x00;
        }
        RtlCopyMemory(out + header, Packet, Length);
        copied = header + Length;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = copied;
    }
    HVUSB_ListForCompletion(Ext, HvusbKindRead, irp);
    return TRUE;
}

static NTSTATUS HVUSB_BulkInDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// IRQL <= DISPATCH_LEVEL. Hands held data to a waiting read and posts a transfer while reads wait.
static VOID HVUSB_PumpReads(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    BOOLEAN post = FALSE;
    KIRQL irql;

    KeAcquireSpinLock(&data->Lock, &irql);
    if (data->Held && HVUSB_FillOldestRead(Ext, data->InBuffer, data->HeldLength, Ext->IpOnly)) {
        data->Held = FALSE;
    }
    if (!data->Held && !data->InFlight && !data->Stopped && !data->Paused && data->InIrp != NULL &&
        HVUSB_IrpQueueDepth(&Ext->ReadQueue) > 0) {
        data->InFlight = TRUE;
        KeClearEvent(&data->InIdle);
        post = TRUE;
    }
    KeReleaseSpinLock(&data->Lock, irql);
    if (post) {
        PIO_STACK_LOCATION next;
        RtlZeroMemory(data->InUrb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        UsbBuildInterruptOrBulkTransferRequest(data->InUrb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               HVUSB_PipeHandle(Ext, Ext->DataInterface, Ext->BulkInPipe),
                                               data->InBuffer, NULL, data->InSize,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        IoReuseIrp(data->InIrp, STATUS_NOT_SUPPORTED);
        next = IoGetNextIrpStackLocation(data->InIrp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = data->InUrb;
        IoSetCompletionRoutine(data->InIrp, HVUSB_BulkInDone, Ext, TRUE, TRUE, TRUE);
        IoCallDriver(Ext->LowerDeviceObject, data->InIrp);
    }
}

// A failed transfer is not posted again here: the next read tries again, so a failing pipe cannot spin. The
// idle event is set under the lock as the last step; the stopper takes the lock once after its wait, so the
// data path is not freed before this routine has let go of it.
static NTSTATUS HVUSB_BulkInDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;
    PHVUSB_DATA_PATH data = ext->Data;
    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG length = data->InUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    BOOLEAN again;
    KIRQL irql;

    UNREFERENCED_PARAMETER(DeviceObject);
    WriteRelease(&ext->RecentStatus[HvusbRecentBulkIn],
                 data->InUrb->UrbHeader.Status == USBD_STATUS_DEVICE_GONE ? STATUS_NO_SUCH_DEVICE : status);
    KeAcquireSpinLock(&data->Lock, &irql);
    data->InFlight = FALSE;
    if (NT_SUCCESS(status) && length != 0 && length <= data->InSize) {
        data->Held = TRUE;
        data->HeldLength = length;
    }
    again = (BOOLEAN)((NT_SUCCESS(status) || status == STATUS_CANCELLED) && !data->Stopped);
    KeReleaseSpinLock(&data->Lock, irql);
    if (again) {
        HVUSB_PumpReads(ext);
    }
    KeAcquireSpinLock(&data->Lock, &irql);
    if (!data->InFlight) {
        KeSetEvent(&data->InIdle, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&data->Lock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_DispatchRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    NTSTATUS status;

    if (!HVUSB_DataPathOpen(ext)) {
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    status = HVUSB_AcquireRequest(ext, HvusbKindRead, Irp);
    if (!NT_SUCCESS(status)) {
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    status = HVUSB_IrpQueueInsert(&ext->ReadQueue, Irp, FALSE);
    if (status != STATUS_PENDING) {
        HVUSB_ReleaseRequest(ext, HvusbKindRead, Irp);
        return HVUSB_CompleteIrp(Irp, status, 0);
    }
    HVUSB_PumpReads(ext);
    return STATUS_PENDING;
}

NTSTATUS HVUSB_LoopbackPacket(PDEVICE_OBJECT Device, PVOID Packet, ULONG Length)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);

    if (Packet == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HVUSB_FillOldestRead(ext, (const UCHAR*)Packet, Length, FALSE)) {
        HVUSB_NetTrace(ext, 2, "loopback packet of %u bytes dropped: no read waits", Length);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVUSB_BulkOutDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_WRITE_CONTEXT context = (PHVUSB_WRITE_CONTEXT)Context;
    PHVUSB_DEVICE_EXTENSION ext = context->Ext;
    PIRP write = context->Irp;

    UNREFERENCED_PARAMETER(DeviceObject);
    write->IoStatus.Status = Irp->IoStatus.Status;
    write->IoStatus.Information =
        NT_SUCCESS(Irp->IoStatus.Status) ? context->Urb.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    IoFreeIrp(Irp);
    ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
    HVUSB_ListForCompletion(ext, HvusbKindWrite, write);
    if (InterlockedDecrement(&ext->Data->WritesInFlight) == 0) {
        HVUSB_NoteActivity(ext, HVUSB_BUSY_WRITES, FALSE);
        KeSetEvent(&ext->Data->WritesIdle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    PHVUSB_WRITE_CONTEXT context;
    PIO_STACK_LOCATION next;
    NTSTATUS status;

    if (!HVUSB_DataPathOpen(ext)) {
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    if (length == 0) {
        return HVUSB_CompleteIrp(Irp, STATUS_SUCCESS, 0);
    }
    status = HVUSB_AcquireRequest(ext, HvusbKindWrite, Irp);
    if (!NT_SUCCESS(status)) {
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    // Wakes a selectively suspended device, or keeps one from suspending while writes are in flight.
    HVUSB_ResumeOnActivity(ext, NULL, HVUSB_BUSY_WRITES);
    context = (PHVUSB_WRITE_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*context), HVUSB_TAG_BUFFER);
    if (context != NULL) {
        RtlZeroMemory(context, sizeof(*context));
        context->UsbIrp = IoAllocateIrp((CCHAR)(ext->LowerDeviceObject->StackSize + 1), FALSE);
    }
    if (context == NULL || context->UsbIrp == NULL) {
        if (context != NULL) {
            ExFreePoolWithTag(context, HVUSB_TAG_BUFFER);
        }
        HVUSB_ReleaseRequest(ext, HvusbKindWrite, Irp);
        return HVUSB_CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    context->Ext = ext;
    context->Irp = Irp;
    UsbBuildInterruptOrBulkTransferRequest(&context->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           HVUSB_PipeHandle(ext, ext->DataInterface, ext->BulkOutPipe),
                                           Irp->AssociatedIrp.SystemBuffer, NULL, length, 0, NULL);
    next = IoGetNextIrpStackLocation(context->UsbIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &context->Urb;
    IoSetCompletionRoutine(context->UsbIrp, HVUSB_BulkOutDone, context, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    if (InterlockedIncrement(&ext->Data->WritesInFlight) == 1) {
        KeClearEvent(&ext->Data->WritesIdle);
    }
    IoCallDriver(ext->LowerDeviceObject, context->UsbIrp);
    return STATUS_PENDING;
}

// PASSIVE_LEVEL: the reads may start once the device is open.
NTSTATUS HVUSB_StartReadThread(PDEVICE_OBJECT Device)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PHVUSB_DATA_PATH data = ext->Data;
    KIRQL irql;

    if (data->InIrp == NULL) {
        data->InIrp = IoAllocateIrp((CCHAR)(ext->LowerDeviceObject->StackSize + 1), FALSE);
        if (data->InIrp == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    KeAcquireSpinLock(&data->Lock, &irql);
    data->Stopped = FALSE;
    KeReleaseSpinLock(&data->Lock, irql);
    HVUSB_PumpReads(ext);
    return STATUS_SUCCESS;
}

// Cancels the bulk-in transfer in flight; reads go on with the next one.
VOID HVUSB_AbortDataIo(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    BOOLEAN inFlight;
    KIRQL irql;

    KeAcquireSpinLock(&data->Lock, &irql);
    inFlight = data->InFlight;
    KeReleaseSpinLock(&data->Lock, irql);
    if (inFlight) {
        IoCancelIrp(data->InIrp);
    }
}

// PASSIVE_LEVEL. No transfer is posted after it, and none is in flight when it returns.
VOID HVUSB_StopIo(PHVUSB_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    KIRQL irql;

    if (data == NULL) {
        return;
    }
    KeAcquireSpinLock(&data->Lock, &irql);
    data->Stopped = TRUE;
    data->Held = FALSE;
    KeReleaseSpinLock(&data->Lock, irql);
    HVUSB_AbortDataIo(Ext);
    KeWaitForSingleObject(&data->InIdle, Executive, KernelMode, FALSE, NULL);
    // The completion routine set the event under the lock: once the lock is had, it has let go.
    KeAcquireSpinLock(&data->Lock, &irql);
    KeReleaseSpinLock(&data->Lock, irql);
    if (ReadAcquire(&data->WritesInFlight) != 0 && (HVUSB_State(Ext) & HVUSB_STATE_PRESENT)) {
        HVUSB_AbortPipe(Ext->Self, Ext->BulkOutPipe, Ext->DataInterface);
    }
    KeWaitForSingleObject(&data->WritesIdle, Executive, KernelMode, FALSE, NULL);
}

// Any IRQL <= DISPATCH_LEVEL.
VOID HVUSB_SetReadState(PHVUSB_DEVICE_EXTENSION Ext, BOOLEAN Pause)
{
    PHVUSB_DATA_PATH data = Ext->Data;
    KIRQL irql;

    KeAcquireSpinLock(&data->Lock, &irql);
    data->Paused = Pause;
    KeReleaseSpinLock(&data->Lock, irql);
    if (Pause) {
        HVUSB_AbortDataIo(Ext);
    } else {
        HVUSB_PumpReads(Ext);
    }
}
