// The transport's request entry and its dispatch thread: cleanup on the caller's thread; device-control,
// power and PnP requests one at a time on the thread, which also reads the encapsulated responses that the
// interrupt pipe announces. The HCP control channel: a send-control request becomes one
// SEND_ENCAPSULATED_COMMAND, read-control requests wait for GET_ENCAPSULATED_RESPONSE.
#include "hvusb_data.h"
#include "hvusb_net.h"

#define HVUSB_DISPATCH_PRIORITY 24
#define HVUSB_DISPATCH_TICK_MS 1000
#define HVUSB_STOP_POLL_MS 300
#define HVUSB_MAX_FRAME 0xFFFFu

VOID HVUSB_InitDispatchState(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG i = 0; i < HvusbDispatchEvents; i++) {
        KeInitializeEvent(&Ext->DispatchEvents[i], NotificationEvent, FALSE);
        Ext->DispatchWaits[i] = &Ext->DispatchEvents[i];
    }
    KeInitializeEvent(&Ext->DispatchStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->DispatchExited, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->CancelControlAck, NotificationEvent, FALSE);
}

// The response counter as the identity binding last published it.
static volatile LONG* HVUSB_ResponseCounter(PHVNET_DEVICE_EXTENSION Ext)
{
    return (volatile LONG*)ReadPointerAcquire((PVOID volatile*)&Ext->ResponseCounter);
}

UCHAR HVUSB_EncapsulatedInterface(PHVNET_DEVICE_EXTENSION Ext)
{
    return Ext->EcmMode ? Ext->InterruptInterface : Ext->Usb.Pipes.DataInterfaceNumber;
}

static ULONG HVUSB_ControlCode(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0;
}

static BOOLEAN HVUSB_IsServedCode(ULONG Code)
{
    return (BOOLEAN)(Code == IOCTL_HVDEV_SEND_CONTROL || Code == IOCTL_HVDEV_READ_CONTROL ||
                     Code == IOCTL_HVDEV_LOOPBACK_DATA_PKT || Code == IOCTL_HVDEV_REGISTER_CONTROL_DEVICE ||
                     Code == IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE);
}

static BOOLEAN HVUSB_IsControlRequest(PIRP Irp, PVOID Context)
{
    const ULONG code = HVUSB_ControlCode(Irp);
    UNREFERENCED_PARAMETER(Context);
    return (BOOLEAN)(code == IOCTL_HVDEV_SEND_CONTROL || code == IOCTL_HVDEV_READ_CONTROL);
}

// Device control is served while the device is open or present and started.
static BOOLEAN HVUSB_ServesDeviceControl(PHVNET_DEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(ReadUCharAcquire(&Ext->Open) || HVNET_PresentAndStarted(Ext));
}

static NTSTATUS HVUSB_Refuse(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp, NTSTATUS Status)
{
    HVUSB_ReleaseRequest(Ext, HvusbKindControl, Irp);
    return HVUSB_CompleteIrp(Irp, Status, 0);
}

// ---- the encapsulated control channel

// A class request to the interface with its data stage in the caller's buffer and its URB on this thread's
// stack: the request owns both until the synchronous submission returns, so neither is copied to pool.
static NTSTATUS HVUSB_InterfaceClassRequest(PDEVICE_OBJECT Device, PIRP Irp, BOOLEAN In, UCHAR Request,
                                            UCHAR Interface, PVOID Data, ULONG Length, PULONG Transferred)
{
    URB urb;
    NTSTATUS status;

    *Transferred = 0;
    if (!(HVUSB_State(HVUSB_Ext(Device)) & HVUSB_STATE_PRESENT)) {
        return STATUS_DELETE_PENDING;
    }
    RtlZeroMemory(&urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_SHORT_TRANSFER_OK | (In ? USBD_TRANSFER_DIRECTION_IN : 0), 0, Request, 0, Interface,
                          Data, NULL, Length, NULL);
    status = Irp != NULL ? HVUSB_SubmitUrbSyncOnIrp(HVUSB_UsbCore(Device), Irp, &urb)
                         : HVUSB_SubmitUrbSync(HVUSB_UsbCore(Device), &urb);
    if (NT_SUCCESS(status)) {
        *Transferred = HVUSB_ControlTransferred(&urb, (USHORT)Length);
    }
    return status;
}

// The frame goes out of the request's own buffer, which stays ours until the request completes; on
// ControlIrp when one is given.
static NTSTATUS HVUSB_SendEncapsulated(PDEVICE_OBJECT Device, UCHAR Interface, PIRP Irp, PIRP ControlIrp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    const PUCHAR frame = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG transferred;

    // wLength is 16 bits: a longer frame would go out cut short.
    if (length == 0 || length > HVUSB_MAX_FRAME || frame == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HVUSB_TraceFrameHeader(ext, "SendEncap", frame, length);
    return HVUSB_InterfaceClassRequest(Device, ControlIrp, FALSE, 0x00, Interface, frame, length, &transferred);
}

NTSTATUS HVUSB_SendEncapsulatedCommand(PDEVICE_OBJECT Device, UCHAR Interface, PIRP Irp)
{
    return HVUSB_SendEncapsulated(Device, Interface, Irp, NULL);
}

// An answer kept for a read-control request that is not posted yet.
typedef struct _HVUSB_KEPT_RESPONSE {
    LIST_ENTRY Link;
    ULONG Length;
    UCHAR Data[1];
} HVUSB_KEPT_RESPONSE, *PHVUSB_KEPT_RESPONSE;

// Copies an answer into a read-control request and lists it for completion: the whole answer, or its first
// output-length bytes with STATUS_BUFFER_TOO_SMALL.
static VOID HVUSB_CompleteControlRead(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp, const UCHAR* Response, ULONG Length)
{
    const ULONG capacity = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG copied = Length <= capacity ? Length : capacity;

    if (copied != 0) {
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Response, copied);
    }
    Irp->IoStatus.Status = copied == Length ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    Irp->IoStatus.Information = copied;
    HVUSB_ListForCompletion(Ext, HvusbKindControl, Irp);
}

// A kept answer may hold a PIN, a key or a password: it goes back to the pool wiped.
static VOID HVUSB_FreeKeptResponse(PHVUSB_KEPT_RESPONSE Kept)
{
    RtlSecureZeroMemory(Kept->Data, Kept->Length);
    ExFreePoolWithTag(Kept, HVUSB_TAG_BUFFER);
}

// Gives a response to the oldest read-control request that can still be taken; one being cancelled is
// passed over (its cancel routine completes it) so the response is not lost while another read waits. With
// none waiting, or answers kept before it, the response is kept behind them; only a full backlog drops it.
static VOID HVUSB_DeliverResponse(PHVNET_DEVICE_EXTENSION Ext, const UCHAR* Response, ULONG Length)
{
    PHVUSB_KEPT_RESPONSE kept = NULL;
    PIRP irp = NULL;
    BOOLEAN keptIt = FALSE;
    KIRQL irql;

    // A read usually waits: the copy to keep is made only when none does, and the lock is taken again
    // after it, since a read may have come meanwhile.
    for (;;) {
        KeAcquireSpinLock(&Ext->BacklogLock, &irql);
        if (IsListEmpty(&Ext->ResponseBacklog)) {
            irp = HVUSB_IrpQueueTakeFirst(&Ext->ControlReadQueue, NULL, NULL);
        }
        if (irp != NULL || kept != NULL || Ext->BacklogDepth >= HVUSB_RESPONSE_BACKLOG) {
            break;
        }
        KeReleaseSpinLock(&Ext->BacklogLock, irql);
        kept = (PHVUSB_KEPT_RESPONSE)ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(HVUSB_KEPT_RESPONSE, Data) + Length,
                                                           HVUSB_TAG_BUFFER);
        if (kept == NULL) {
            KeAcquireSpinLock(&Ext->BacklogLock, &irql);
            if (IsListEmpty(&Ext->ResponseBacklog)) {
                irp = HVUSB_IrpQueueTakeFirst(&Ext->ControlReadQueue, NULL, NULL);
            }
            break;
        }
        kept->Length = Length;
        RtlCopyMemory(kept->Data, Response, Length);
    }
    if (irp == NULL && kept != NULL && Ext->BacklogDepth < HVUSB_RESPONSE_BACKLOG) {
        InsertTailList(&Ext->ResponseBacklog, &kept->Link);
        Ext->BacklogDepth++;
        keptIt = TRUE;
    }
    KeReleaseSpinLock(&Ext->BacklogLock, irql);
    if (kept != NULL && !keptIt) {
        HVUSB_FreeKeptResponse(kept);
    }
    if (irp != NULL) {
        HVUSB_CompleteControlRead(Ext, irp, Response, Length);
    } else if (!keptIt) {
        InterlockedIncrement(&Ext->ResponsesDropped);
        HVUSB_NetTrace(Ext, 2, "response of %u bytes dropped: no read-control request waits and %u are kept", Length,
                       HVUSB_RESPONSE_BACKLOG);
    }
}

NTSTATUS HVUSB_QueueControlRead(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    PHVUSB_KEPT_RESPONSE kept = NULL;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql;

    KeAcquireSpinLock(&Ext->BacklogLock, &irql);
    if (!IsListEmpty(&Ext->ResponseBacklog)) {
        kept = CONTAINING_RECORD(RemoveHeadList(&Ext->ResponseBacklog), HVUSB_KEPT_RESPONSE, Link);
        Ext->BacklogDepth--;
    } else {
        status = HVUSB_IrpQueueInsert(&Ext->ControlReadQueue, Irp, FALSE);
    }
    KeReleaseSpinLock(&Ext->BacklogLock, irql);
    if (kept != NULL) {
        IoMarkIrpPending(Irp);
        HVUSB_CompleteControlRead(Ext, Irp, kept->Data, kept->Length);
        HVUSB_FreeKeptResponse(kept);
    }
    return status;
}

// The answers kept are for the clients of this device only: they go with its halt and its removal.
VOID HVUSB_FreeResponseBacklog(PHVNET_DEVICE_EXTENSION Ext)
{
    LIST_ENTRY taken;
    KIRQL irql;

    InitializeListHead(&taken);
    KeAcquireSpinLock(&Ext->BacklogLock, &irql);
    while (!IsListEmpty(&Ext->ResponseBacklog)) {
        InsertTailList(&taken, RemoveHeadList(&Ext->ResponseBacklog));
    }
    Ext->BacklogDepth = 0;
    KeReleaseSpinLock(&Ext->BacklogLock, irql);
    while (!IsListEmpty(&taken)) {
        HVUSB_FreeKeptResponse(CONTAINING_RECORD(RemoveHeadList(&taken), HVUSB_KEPT_RESPONSE, Link));
    }
}

// Reads one answer into Buffer (HVUSB_MAX_CONTROL_RESPONSE bytes), on Irp when one is given, and delivers
// it; the bytes read are wiped after it, since the buffer outlives the answer.
static NTSTATUS HVUSB_ReadEncapsulatedResponse(PDEVICE_OBJECT Device, UCHAR Interface, PIRP Irp, PUCHAR Buffer,
                                               PULONG Transferred)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    ULONG transferred = 0;
    NTSTATUS status;

    if (Transferred != NULL) {
        *Transferred = 0;
    }
    status = HVUSB_InterfaceClassRequest(Device, Irp, TRUE, 0x01, Interface, Buffer, HVUSB_MAX_CONTROL_RESPONSE,
                                         &transferred);
    if (!NT_SUCCESS(status) || transferred > HVUSB_MAX_CONTROL_RESPONSE) {
        status = STATUS_UNSUCCESSFUL;
    } else if (transferred != 0) {
        // An empty answer carries nothing and takes no request.
        HVUSB_TraceFrameHeader(ext, "GetEncap", Buffer, transferred);
        HVUSB_DeliverResponse(ext, Buffer, transferred);
        RtlZeroMemory(Buffer, transferred);
        if (Transferred != NULL) {
            *Transferred = transferred;
        }
    }
    return status;
}

NTSTATUS HVUSB_GetEncapsulatedResponse(PDEVICE_OBJECT Device, UCHAR Interface, PULONG Transferred)
{
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, HVUSB_MAX_CONTROL_RESPONSE, HVUSB_TAG_BUFFER);
    NTSTATUS status;

    if (Transferred != NULL) {
        *Transferred = 0;
    }
    if (buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    status = HVUSB_ReadEncapsulatedResponse(Device, Interface, NULL, buffer, Transferred);
    ExFreePoolWithTag(buffer, HVUSB_TAG_BUFFER);
    return status;
}

// The dispatch thread's own records: its wait blocks, the IRP and buffer every answer is read with, and its
// count of rounds held for sleep.
typedef struct _HVUSB_DISPATCH_RECORDS {
    KWAIT_BLOCK Blocks[HvusbDispatchEvents];
    PIRP Irp;
    ULONG SleepRounds;  // announcements held back while the system goes to sleep
    UCHAR Response[HVUSB_MAX_CONTROL_RESPONSE];
} HVUSB_DISPATCH_RECORDS, *PHVUSB_DISPATCH_RECORDS;

// Dispatch thread. Whether an answer is to be read now: the counter says there is one, or the device may
// hold one that no counter shows (after a failed read or a resume), and the device may be asked. An answer
// owed by a device going away must not keep the removal waiting.
static BOOLEAN HVUSB_ResponsesToRead(PHVNET_DEVICE_EXTENSION Ext)
{
    return (BOOLEAN)((ReadAcquire(HVUSB_ResponseCounter(Ext)) > 0 || Ext->ReadUntilEmpty) &&
                     !ReadUCharAcquire(&Ext->LowPowerReadHold) && !ReadUCharAcquire(&Ext->SleepResponseHold) &&
                     (HVUSB_State(Ext) & HVUSB_STATE_PRESENT) &&
                     ReadPointerAcquire((PVOID volatile*)&Ext->CleanupIrp) == NULL &&
                     !ReadAcquire(&Ext->DispatchStopping));
}

// Dispatch thread. Reads one response where there is one and the device may be asked; FALSE when none was
// to be read. A failed read may have cost an answer its notification (or taken it from the device as the
// time limit struck), and a halt or a pipe reset forgets the count: the reads then go on until the device
// answers empty, so no answer is left behind for the next request.
static BOOLEAN HVUSB_ReadOneResponse(PHVNET_DEVICE_EXTENSION Ext, PHVUSB_DISPATCH_RECORDS Records)
{
    NTSTATUS status;
    ULONG transferred;
    KIRQL irql;

    if (!HVUSB_ResponsesToRead(Ext)) {
        return FALSE;
    }
    status = HVUSB_ReadEncapsulatedResponse(Ext->Usb.Self, HVUSB_EncapsulatedInterface(Ext), Records->Irp,
                                            Records->Response, &transferred);
    if (NT_SUCCESS(status) || status == STATUS_CANCELLED) {
        Ext->ResponseErrors = 0;
    } else if (++Ext->ResponseErrors > Ext->Config.RetriesOnError) {
        if (!NT_SUCCESS(HVUSB_ResetInterruptPipe(&Ext->Usb, 2)) || !HVNET_PresentAndStarted(Ext)) {
            HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT, 0);
            Ext->ResponseErrors = (USHORT)Ext->Config.RetriesOnError;
            Ext->ReadUntilEmpty = FALSE;
        } else {
            Ext->ResponseErrors = 0;
            InterlockedExchange(HVUSB_ResponseCounter(Ext), 0);
            Ext->ReadUntilEmpty = TRUE;
        }
        HVUSB_NetSleepMs(5);
        return TRUE;
    }
    if (status == STATUS_SUCCESS) {
        if (transferred == 0) {
            Ext->ReadUntilEmpty = FALSE;
        }
        KeAcquireSpinLock(&gHvusbNet.ResponseLock, &irql);
        if (InterlockedDecrement(HVUSB_ResponseCounter(Ext)) < 0) {
            InterlockedExchange(HVUSB_ResponseCounter(Ext), 0);
        }
        KeReleaseSpinLock(&gHvusbNet.ResponseLock, irql);
    } else {
        Ext->ReadUntilEmpty = TRUE;
        HVUSB_NetSleepMs(10);
    }
    return TRUE;
}

// Dispatch thread. The system goes to sleep and the module has its low-power request: answers are not read,
// and every tenth round the count is cleared, so announcements that keep coming do not keep the thread busy.
#define HVUSB_SLEEP_ROUNDS_PER_CLEAR 10
static VOID HVUSB_HoldResponsesForSleep(PHVNET_DEVICE_EXTENSION Ext, PULONG Rounds)
{
    HVUSB_NetSleepMs(10);
    if (++*Rounds % HVUSB_SLEEP_ROUNDS_PER_CLEAR == 0) {
        HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
    }
}

// ---- cleanup

// Under the queue lock the acknowledgements are or-ed in; the one that completes the set completes the
// cleanup request.
VOID HVUSB_CompleteIrpWhenDone(PHVNET_DEVICE_EXTENSION Ext, USHORT Bits)
{
    PIRP irp = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&Ext->QueueLock, &irql);
    Ext->CleanupAck |= Bits;
    if ((Ext->CleanupAck & HVUSB_ACK_ALL) == HVUSB_ACK_ALL && Ext->CleanupIrp != NULL) {
        irp = Ext->CleanupIrp;
        WritePointerRelease((PVOID volatile*)&Ext->CleanupIrp, NULL); // the dispatch thread reads it unlocked
        Ext->CleanupAck = 0;
    }
    KeReleaseSpinLock(&Ext->QueueLock, irql);
    if (irp != NULL) {
        KeSetEvent(&Ext->DispatchEvents[HvusbDispatchIrpQueued], IO_NO_INCREMENT, FALSE);
        HVUSB_ReleaseRequest(Ext, HvusbKindControl, irp);
        HVUSB_CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
}

static NTSTATUS HVUSB_CleanupAbortPipes(PDEVICE_OBJECT Device, PIRP Irp, BOOLEAN Remember)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    KIRQL irql;

    if (Remember) {
        KeAcquireSpinLock(&ext->QueueLock, &irql);
        if (ext->CleanupIrp != NULL) {
            KeReleaseSpinLock(&ext->QueueLock, irql);
            return STATUS_CANCELLED;
        }
        IoMarkIrpPending(Irp);
        WritePointerRelease((PVOID volatile*)&ext->CleanupIrp, Irp); // the dispatch thread reads it unlocked
        ext->CleanupAck = 0;
        KeReleaseSpinLock(&ext->QueueLock, irql);
    }
    HVUSB_AbortPipe(&ext->Usb, ext->Usb.Pipes.BulkInPipeIndex, ext->Usb.Pipes.DataInterfaceNumber);
    HVUSB_AbortPipe(&ext->Usb, ext->Usb.Pipes.BulkOutPipeIndex, ext->Usb.Pipes.DataInterfaceNumber);
    if (!Remember) {
        return STATUS_SUCCESS;
    }
    Irp->IoStatus.Information = 0;
    // The read and write sides acknowledge; the last acknowledgement completes the cleanup request.
    HVUSB_CleanupDataIo(ext);
    return STATUS_PENDING;
}

// ---- PnP

static NTSTATUS HVUSB_QueryRemove(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED, HVUSB_STATE_GOING_AWAY);
    WriteUCharRelease(&Ext->Removing, 1);
    HVUSB_CancelIdleTimer(&Ext->Usb, HVUSB_BUSY_DISPATCH, TRUE);
    return STATUS_SUCCESS;
}

static NTSTATUS HVUSB_SurpriseRemoval(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED, HVUSB_STATE_GOING_AWAY);
    HVUSB_CancelIrpQueue(Ext, &Ext->ControlReadQueue, HvusbKindControl, NULL);
    HVUSB_SuspendInterruptPipe(&Ext->Usb, TRUE, TRUE, 0);
    KeWaitForSingleObject(&Ext->StateMutex, Executive, KernelMode, FALSE, NULL);
    WriteUCharRelease(&Ext->Removing, 1);
    HVUSB_StopIo(Ext);
    HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
    KeReleaseMutex(&Ext->StateMutex, FALSE);
    return STATUS_SUCCESS;
}

// Gives back the remove IRP's own reference and waits for every other; the creation lock keeps creations
// out meanwhile. Nothing completes the lists once the interrupt thread has ended: they are drained here.
static NTSTATUS HVUSB_Remove(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    KeWaitForSingleObject(&Ext->StateMutex, Executive, KernelMode, FALSE, NULL);
    HVUSB_CleanupAbortPipes(Ext->Usb.Self, Irp, FALSE);
    HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED, HVUSB_STATE_REMOVED);
    WriteUCharRelease(&Ext->Removed, 1);
    WriteUCharRelease(&Ext->Removing, 1);
    KeWaitForSingleObject(&gHvusbDriver.CreateLock, Executive, KernelMode, FALSE, NULL);
    HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
    // The idle timer and an idle request at the bus hold the remove lock: both are taken back first.
    HVUSB_CancelIdleTimer(&Ext->Usb, HVUSB_BUSY_DISPATCH, TRUE);
    HVUSB_StopInterruptThread(&Ext->Usb, 0);
    HVUSB_DrainIdleCompletions(Ext);
    HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
    HVUSB_CancelAllIrpQueues(Ext);
    HVUSB_DrainAllCompletionLists(Ext);
    InterlockedDecrement(&Ext->Outstanding[HvusbKindControl]);
    IoReleaseRemoveLockAndWait(Ext->RemoveLock, Irp);
    KeSetEvent(&gHvusbDriver.CreateLock, IO_NO_INCREMENT, FALSE);
    KeReleaseMutex(&Ext->StateMutex, FALSE);
    return STATUS_SUCCESS;
}

// Dispatch thread; the state event serialises the PnP requests.
static NTSTATUS HVUSB_ProcessPnp(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp, PBOOLEAN RemovalDone)
{
    NTSTATUS status = STATUS_SUCCESS;

    KeWaitForSingleObject(&Ext->StateEvent, Executive, KernelMode, FALSE, NULL);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = HVUSB_QueryRemove(Ext);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        status = HVUSB_SurpriseRemoval(Ext);
        break;
    case IRP_MN_REMOVE_DEVICE:
        status = HVUSB_Remove(Ext, Irp);
        *RemovalDone = TRUE;
        break;
    default:
        break;
    }
    KeSetEvent(&Ext->StateEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

static NTSTATUS HVUSB_ProcessDeviceControl(PDEVICE_OBJECT Device, PIRP Irp, PIRP ControlIrp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    if (!HVUSB_ServesDeviceControl(ext)) {
        return STATUS_DELETE_PENDING;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HVDEV_SEND_CONTROL:
        return HVUSB_SendEncapsulated(Device, HVUSB_EncapsulatedInterface(ext), Irp, ControlIrp);
    case IOCTL_HVDEV_LOOPBACK_DATA_PKT:
        return HVUSB_LoopbackPacket(Device, Irp->AssociatedIrp.SystemBuffer,
                                    stack->Parameters.DeviceIoControl.OutputBufferLength);
    case IOCTL_HVDEV_REGISTER_CONTROL_DEVICE:
    case IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE:
        return HVUSB_ForwardIoctlToLower(Device, Irp);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Processes one IRP. An arrival device only when called from the table rather than the thread; ControlIrp
// the thread's own IRP for the control requests it sends (NULL: each builds one).
static NTSTATUS HVNET_ProcessIrp(PDEVICE_OBJECT Device, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR RemovalDone,
                                 PIRP ControlIrp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    const BOOLEAN direct = (BOOLEAN)(ArrivalDevice != NULL);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_SUCCESS;

    *RemovalDone = FALSE;
    Irp->IoStatus.Information = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        status = HVUSB_ProcessDeviceControl(Device, Irp, ControlIrp);
        break;
    case IRP_MJ_CLEANUP:
        status = direct ? HVUSB_CleanupAbortPipes(Device, Irp, TRUE) : STATUS_SUCCESS;
        break;
    case IRP_MJ_POWER:
        // Passed down or completed there, its reference given back where it ends.
        HVUSB_DispatchPower(&ext->Usb, Irp);
        return STATUS_PENDING;
    case IRP_MJ_PNP:
        status = HVUSB_ProcessPnp(ext, Irp, RemovalDone);
        break;
    default:
        break;
    }
    if (status == STATUS_PENDING) {
        return status;
    }
    if (!*RemovalDone && stack->MajorFunction != IRP_MJ_CLOSE) {
        HVUSB_ReleaseRequest(ext, HvusbKindControl, Irp);
    }
    return HVUSB_CompleteIrp(Irp, status, Irp->IoStatus.Information);
}

// ---- entry

NTSTATUS HVUSB_DispatchDirect(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    BOOLEAN removalDone;

    if (ext->Usb.LowerDevice == NULL) {
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE) {
        const NTSTATUS status = HVUSB_AcquireRequest(ext, HvusbKindControl, Irp);
        if (!NT_SUCCESS(status)) {
            return HVUSB_CompleteIrp(Irp, status, 0);
        }
    }
    return HVNET_ProcessIrp(Device, Device, Irp, &removalDone, NULL);
}

// IRQL <= DISPATCH_LEVEL: a power request goes ahead of the others. The thread is told only after the IRP
// is in the queue, so that its next look finds it. A power request the stopped queue refuses still goes
// down: the bus driver must see every set-power.
static NTSTATUS HVNET_QueueIrp(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp)
{
    const BOOLEAN power = (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER);
    const NTSTATUS status = power ? HVUSB_QueuePowerIrpFirst(&Ext->DispatchQueue, Irp)
                                  : HVUSB_IrpQueueInsert(&Ext->DispatchQueue, Irp, FALSE);

    if (status != STATUS_PENDING) {
        if (power) {
            return HVUSB_PassPowerIrpDown(&Ext->Usb, Irp);
        }
        return HVUSB_Refuse(Ext, Irp, status == STATUS_CANCELLED ? STATUS_CANCELLED : STATUS_DELETE_PENDING);
    }
    KeSetEvent(&Ext->DispatchEvents[HvusbDispatchIrpQueued], IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

static VOID HVUSB_PrepareSurpriseRemoval(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_ChangeState(Ext, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED, HVUSB_STATE_GOING_AWAY);
    HVUSB_SuspendInterruptPipe(&Ext->Usb, FALSE, FALSE, 0);
    WriteUCharRelease(&Ext->LowPowerReadHold, 1);
    HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
}

NTSTATUS HVUSB_DispatchQueued(PDEVICE_OBJECT Device, PIRP Irp)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = HVUSB_AcquireRequest(ext, HvusbKindControl, Irp);

    if (!NT_SUCCESS(status)) {
        // The bus driver must see every set-power, even one that comes when the device is removed.
        if (stack->MajorFunction == IRP_MJ_POWER) {
            return HVUSB_PassUnheldPowerIrpDown(&ext->Usb, Irp);
        }
        return HVUSB_CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        if (!HVUSB_ServesDeviceControl(ext)) {
            return HVUSB_Refuse(ext, Irp, STATUS_DELETE_PENDING);
        }
        // A code nothing here serves is refused on entry rather than after a wait in the queue.
        if (!HVUSB_IsServedCode(stack->Parameters.DeviceIoControl.IoControlCode)) {
            return HVUSB_Refuse(ext, Irp, STATUS_INVALID_PARAMETER);
        }
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_HVDEV_READ_CONTROL) {
            status = HVUSB_QueueControlRead(ext, Irp);
            return status == STATUS_PENDING
                       ? STATUS_PENDING
                       : HVUSB_Refuse(ext, Irp, status == STATUS_CANCELLED ? STATUS_CANCELLED : STATUS_DELETE_PENDING);
        }
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        HVUSB_PrepareSurpriseRemoval(ext);
    }
    return HVNET_QueueIrp(ext, Irp);
}

// ---- the dispatch thread

// Queue lock held (the IRP is still queued). A remove waits at the head's turn until it is the only request
// outstanding on the dispatch path.
static BOOLEAN HVUSB_CanProcessQueuedIrp(PIRP Irp, PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    return (BOOLEAN)!(stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE &&
                      ReadAcquire(&ext->Outstanding[HvusbKindControl]) > 1);
}

// A remove held back at the head: a powered-down device is woken, else the idle timer stops.
static VOID HVUSB_HoldBackRemoval(PHVNET_DEVICE_EXTENSION Ext)
{
    if (ReadUCharAcquire(&Ext->PoweredDown)) {
        KeSetEvent(&Ext->DispatchEvents[HvusbDispatchWake], IO_NO_INCREMENT, FALSE);
    } else {
        HVUSB_CancelIdleTimer(&Ext->Usb, HVUSB_BUSY_DISPATCH, TRUE);
    }
}

// Returns TRUE when an IRP was processed (or found cancelled), FALSE when the thread should wait.
static BOOLEAN HVUSB_ServeQueue(PHVNET_DEVICE_EXTENSION Ext, PIRP ControlIrp)
{
    BOOLEAN mayProcess;
    PIRP head = HVUSB_IrpQueuePeek(&Ext->DispatchQueue, HVUSB_CanProcessQueuedIrp, Ext, &mayProcess);
    BOOLEAN waking;
    BOOLEAN removalDone;
    PIRP irp;

    if (head == NULL) {
        return FALSE;
    }
    if (!mayProcess) {
        HVUSB_HoldBackRemoval(Ext);
        HVUSB_IrpQueueRotate(&Ext->DispatchQueue);
        return FALSE;
    }
    // A suspended device is woken first; the request waits at the head until it is back.
    HVUSB_IrpQueuePeek(&Ext->DispatchQueue, HVUSB_IsWakingRequest, NULL, &waking);
    if (waking && HVUSB_ResumeOnActivity(&Ext->Usb, NULL, HVUSB_BUSY_DISPATCH)) {
        return FALSE;
    }
    irp = HVUSB_IrpQueueTakeFirst(&Ext->DispatchQueue, NULL, NULL);
    if (irp == NULL) {
        HVUSB_NoteActivity(&Ext->Usb, HVUSB_BUSY_DISPATCH, TRUE);
        return TRUE;
    }
    Ext->CurrentDispatchIrp = irp;
    HVNET_ProcessIrp(Ext->Usb.Self, NULL, irp, &removalDone, ControlIrp);
    Ext->CurrentDispatchIrp = NULL;
    if (!removalDone) {
        HVUSB_NoteActivity(&Ext->Usb, HVUSB_BUSY_DISPATCH, FALSE);
    }
    return TRUE;
}

static VOID HVUSB_ResumeIo(PHVNET_DEVICE_EXTENSION Ext)
{
    // The halt forgot the count, and a notification may have come while the pipe was stopped.
    Ext->ReadUntilEmpty = TRUE;
    WriteUCharRelease(&Ext->Suspended, 0);
    WriteUCharRelease(&Ext->PoweredDown, 0);
    WriteUCharRelease(&Ext->IdlePowerDown, 0);
    HVUSB_SetReadState(Ext, FALSE);
    HVUSB_SetWriteState(Ext, FALSE);
    HVUSB_ResumeInterruptPipe(&Ext->Usb, 0);
    HVUSB_SetControlLineState(Ext->Usb.Self);
}

// A return to D0; from the miniport's own power-down the pipes are reset first.
static VOID HVUSB_ResumeDevice(PHVNET_DEVICE_EXTENSION Ext)
{
    if (InterlockedExchange(&Ext->ResumeResetWanted, 0) != 0) {
        WriteUCharRelease(&Ext->Suspended, 0);
        if (NT_SUCCESS(HVUSB_ResetInterruptPipe(&Ext->Usb, 2))) {
            HVUSB_ResetInPipe(&Ext->Usb, 2);
            HVUSB_ResetOutPipe(&Ext->Usb, 2);
        }
    }
    HVUSB_ResumeIo(Ext);
}

static VOID HVUSB_OnDispatchEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Index, PHVUSB_DISPATCH_RECORDS Records)
{
    KeClearEvent((PKEVENT)Ext->DispatchWaits[Index]);
    switch (Index) {
    case HvusbDispatchStop:
        WriteRelease(&Ext->DispatchStopping, 1);
        HVUSB_CancelIrpQueue(Ext, &Ext->ControlReadQueue, HvusbKindControl, NULL);
        break;
    case HvusbDispatchResponse:
        // Otherwise the thread's loop reads the answer, one between queued requests.
        if (ReadUCharAcquire(&Ext->SleepResponseHold)) {
            HVUSB_HoldResponsesForSleep(Ext, &Records->SleepRounds);
        }
        break;
    case HvusbDispatchCancelControl:
        HVUSB_CancelIrpQueue(Ext, &Ext->DispatchQueue, HvusbKindControl, HVUSB_IsControlRequest);
        KeSetEvent(&Ext->CancelControlAck, IO_NO_INCREMENT, FALSE);
        break;
    case HvusbDispatchPower:
        if (ReadAcquire(&Ext->PowerWanted) == HVUSB_POWER_WANT_HALT) {
            HVUSB_HaltIo(Ext, FALSE);
            WriteULongRelease(&Ext->Usb.PowerIrps.DeviceState, (ULONG)ReadAcquire(&Ext->NdisDevicePowerState));
        } else if (ReadAcquire(&Ext->PowerWanted) == HVUSB_POWER_WANT_RESUME) {
            HVUSB_ResumeDevice(Ext);
        }
        break;
    case HvusbDispatchWake:
        if (ReadUCharAcquire(&Ext->PoweredDown)) {
            HVUSB_CancelIdleRequest(&Ext->Usb);
        }
        HVUSB_NetSleepMs(10);
        break;
    case HvusbDispatchReads:
        if (!ReadAcquire(&Ext->ReadsWanted)) {
            WriteUCharRelease(&Ext->DataConnectionUp, 0);
            HVUSB_SetReadState(Ext, TRUE);
        } else if (HVUSB_State(Ext) & HVUSB_STATE_PRESENT) {
            WriteUCharRelease(&Ext->DataConnectionUp, 1);
            HVUSB_SetReadState(Ext, FALSE);
            // The purge at the last disconnect stopped the writer; the miniport's sends may not start it.
            HVNET_StartReadThread(Ext);
        }
        break;
    default:
        break;
    }
}

// While stopping, every queued IRP is cancelled and no new one is queued, but for power requests, which go
// down untouched; the thread ends once the queue is empty (IRPs being cancelled leave it through their cancel
// routines).
static BOOLEAN HVUSB_StoppingStep(PHVNET_DEVICE_EXTENSION Ext)
{
    LIST_ENTRY taken;

    InitializeListHead(&taken);
    HVUSB_IrpQueueTakeAll(&Ext->DispatchQueue, NULL, NULL, &taken, TRUE);
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            HVUSB_PassPowerIrpDown(&Ext->Usb, irp);
            continue;
        }
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        HVUSB_ListForCompletion(Ext, HvusbKindControl, irp);
    }
    return (BOOLEAN)(HVUSB_IrpQueueDepth(&Ext->DispatchQueue) == 0);
}

// The thread routine.
static VOID HVNET_DispatchThread(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;
    PHVUSB_DISPATCH_RECORDS records =
        (PHVUSB_DISPATCH_RECORDS)ExAllocatePoolWithTag(NonPagedPool, sizeof(*records), HVUSB_TAG_BUFFER);
    PKWAIT_BLOCK blocks = NULL;
    LARGE_INTEGER tick;

    if (records != NULL) {
        // Without its own IRP the thread builds one for every read, as other callers do.
        records->Irp = ext->Usb.LowerDevice != NULL ? IoAllocateIrp(ext->Usb.LowerDevice->StackSize, FALSE) : NULL;
        records->SleepRounds = 0;
        blocks = records->Blocks;
    }

    ext->DispatchStartStatus = blocks != NULL ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    KeSetPriorityThread(KeGetCurrentThread(), HVUSB_DISPATCH_PRIORITY);
    WriteUCharRelease(&ext->LowPowerReadHold, 0);
    KeSetEvent(&ext->DispatchStarted, IO_NO_INCREMENT, FALSE);
    tick.QuadPart = -(LONGLONG)HVUSB_DISPATCH_TICK_MS * 10000;
    while (blocks != NULL) {
        NTSTATUS wait;
        // Only this thread writes its wait array: the response event is taken as last published.
        ext->DispatchWaits[HvusbDispatchResponse] = ReadPointerAcquire((PVOID volatile*)&ext->ResponseEvent);
        if (ReadAcquire(&ext->DispatchStopping)) {
            if (HVUSB_StoppingStep(ext)) {
                break;
            }
        } else if (ReadPointerAcquire((PVOID volatile*)&ext->CleanupIrp) == NULL) {
            // One answer, then one queued request: answers that keep coming never keep the queue waiting.
            const BOOLEAN answered = HVUSB_ReadOneResponse(ext, records);
            if (HVUSB_ServeQueue(ext, records->Irp) || answered) {
                continue;
            }
        }
        wait = KeWaitForMultipleObjects(HvusbDispatchEvents, ext->DispatchWaits, WaitAny, Executive, KernelMode, FALSE,
                                        &tick, blocks);
        if (wait >= STATUS_WAIT_0 && wait < STATUS_WAIT_0 + HvusbDispatchEvents) {
            HVUSB_OnDispatchEvent(ext, (ULONG)(wait - STATUS_WAIT_0), records);
        }
    }
    if (records != NULL) {
        if (records->Irp != NULL) {
            IoFreeIrp(records->Irp);
        }
        ExFreePoolWithTag(records, HVUSB_TAG_BUFFER);
    }
    KeSetEvent(&ext->DispatchExited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The thread reports how its start went before the creator goes on.
NTSTATUS HVNET_StartDispatchThread(PHVNET_DEVICE_EXTENSION ext)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_ThreadKept(&ext->DispatchThread, &ext->DispatchThreadHandle)) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&ext->DispatchStarted);
    KeClearEvent(&ext->DispatchExited);
    ext->DispatchStartStatus = STATUS_UNSUCCESSFUL;
    return HVUSB_StartThread(HVNET_DispatchThread, ext, &ext->DispatchStarted, &ext->DispatchExited,
                             &ext->DispatchStartStatus, &ext->DispatchThread, &ext->DispatchThreadHandle);
}

// PASSIVE_LEVEL. A second stopper waits in 300 ms steps until the first has finished.
NTSTATUS HVUSB_StopDispatchThread(PHVNET_DEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&Ext->DispatchStopCallers) != 1) {
        while (HVUSB_ThreadKept(&Ext->DispatchThread, &Ext->DispatchThreadHandle)) {
            HVUSB_NetSleepMs(HVUSB_STOP_POLL_MS);
        }
        InterlockedDecrement(&Ext->DispatchStopCallers);
        return STATUS_SUCCESS;
    }
    HVUSB_StopThread(&Ext->DispatchEvents[HvusbDispatchStop], &Ext->DispatchThread, &Ext->DispatchThreadHandle,
                     &Ext->DispatchExited);
    InterlockedDecrement(&Ext->DispatchStopCallers);
    return STATUS_SUCCESS;
}

// The transport's data-path hooks of the USB layer (usbdata.h).
const HVUSB_DATA_POLICY kNetDataPolicy = {
    NULL,                           // a writer stop is not traced
    HVNET_CancelQueuedWrites,
    HVNET_GiveBackCompleted,
    NULL,
    HVNET_SpeedChangeApplies,
    HVNET_DownlinkChanged,
    HVNET_HoldWriterForUplink,
};
