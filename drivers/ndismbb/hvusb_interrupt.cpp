// The transport's interrupt thread: the passive-level completion engine of the four completion lists and the
// reader of the interrupt pipe, whose RESPONSE_AVAILABLE notifications raise the device's response counter.
#include "hvusb_net.h"

#include <usbdlib.h>
#include <usbioctl.h>

#define HVUSB_INT_PRIORITY 27
#define HVUSB_INT_ERROR_LIMIT 3
#define HVUSB_INT_PAUSE_MS 4
#define HVUSB_INT_TICK_MS 5000
#define HVUSB_STOP_POLL_MS 300
#define HVUSB_INT_MIN_BUFFER 16

// The thread's own state: at most one transfer is in flight on its IRP and URB.
typedef struct _HVUSB_INT_STATE {
    PHVUSB_DEVICE_EXTENSION Ext;
    PIRP Irp;
    PURB Urb;
    PKWAIT_BLOCK WaitBlocks;
    BOOLEAN InFlight;
    BOOLEAN PipeStopped;
    BOOLEAN ExitRequested;
    BOOLEAN SuspendAckOwed;
    USHORT SubmitErrors;
    USHORT TransferErrors;
} HVUSB_INT_STATE, *PHVUSB_INT_STATE;

VOID HVUSB_InitInterruptState(PHVUSB_DEVICE_EXTENSION Ext)
{
    for (ULONG i = 0; i < HvusbIntEvents; i++) {
        KeInitializeEvent(&Ext->IntEvents[i], SynchronizationEvent, FALSE);
        Ext->IntWaits[i] = &Ext->IntEvents[i];
    }
    KeInitializeEvent(&Ext->IntStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->IntExited, NotificationEvent, FALSE);
    KeInitializeEvent(&Ext->IntSuspendAck, NotificationEvent, FALSE);
}

static NTSTATUS HVUSB_InterruptUrbDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(&((PHVUSB_DEVICE_EXTENSION)Context)->IntEvents[HvusbIntTransferDone], IO_NO_INCREMENT, FALSE);
    HVUSB_NoteActivity((PHVUSB_DEVICE_EXTENSION)Context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static BOOLEAN HVUSB_MayPost(PHVUSB_INT_STATE State)
{
    PHVUSB_DEVICE_EXTENSION ext = State->Ext;
    return (BOOLEAN)(!State->InFlight && !State->ExitRequested && !State->PipeStopped &&
                     ext->InterruptPipe != HVUSB_NO_PIPE && !ReadUCharAcquire(&ext->PoweredDown));
}

static VOID HVUSB_PostInterruptTransfer(PHVUSB_INT_STATE State)
{
    PHVUSB_DEVICE_EXTENSION ext = State->Ext;
    USBD_PIPE_HANDLE pipe = HVUSB_PipeHandle(ext->InterfaceInfo, ext->InterruptInterface, ext->InterruptPipe);
    PIO_STACK_LOCATION next;

    if (pipe == NULL) {
        State->PipeStopped = TRUE;
        return;
    }
    RtlZeroMemory(State->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(State->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           ext->IntBuffer, NULL, ext->IntBufferSize,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    IoReuseIrp(State->Irp, STATUS_NOT_SUPPORTED);
    next = IoGetNextIrpStackLocation(State->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = State->Urb;
    IoSetCompletionRoutine(State->Irp, HVUSB_InterruptUrbDone, ext, TRUE, TRUE, TRUE);
    State->InFlight = TRUE;
    const NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, State->Irp);
    if (!NT_SUCCESS(status) && State->SubmitErrors < HVUSB_INT_ERROR_LIMIT &&
        ++State->SubmitErrors == HVUSB_INT_ERROR_LIMIT) {
        State->PipeStopped = TRUE;
    } else if (NT_SUCCESS(status)) {
        State->SubmitErrors = 0;
    }
}

VOID HVUSB_OnResponseAvailable(PHVUSB_DEVICE_EXTENSION Ext, const HVUSB_CDC_NOTIFICATION* Notification)
{
    volatile LONG* counter;
    PKEVENT event;
    KIRQL irql;

    if (Notification->Index >= HVUSB_MAX_INTERFACES) {
        HVUSB_NetTrace(Ext, 2, "RESPONSE_AVAILABLE for interface %u ignored", Notification->Index);
        return;
    }
    HVUSB_AcquireSlotLock(&irql);
    counter = HVUSB_GetNotificationCounter(Ext, Notification->Index);
    event = HVUSB_GetNotificationEvent(Ext, Notification->Index);
    if (counter != NULL && event != NULL) {
        InterlockedIncrement(counter);
    }
    HVUSB_ReleaseSlotLock(irql);
    if (counter != NULL && event != NULL) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

static VOID HVUSB_HandleNotification(PHVUSB_INT_STATE State, ULONG Transferred)
{
    PHVUSB_DEVICE_EXTENSION ext = State->Ext;
    HVUSB_CDC_NOTIFICATION notification;

    switch (HVUSB_DecodeNotification(ext->IntBuffer, Transferred, ext->IntBufferSize, &notification)) {
    case HvusbNotifyResponseAvailable:
        HVUSB_OnResponseAvailable(ext, &notification);
        break;
    case HvusbNotifySpeedChange:
        HVUSB_OnConnectionSpeedChange(&ext->Usb, notification.DownlinkRate, notification.UplinkRate);
        break;
    case HvusbNotifySerialState:
        HVUSB_NetTrace(ext, 4, "SERIAL_STATE 0x%04X", notification.SerialState);
        break;
    default:
        HVUSB_NetTrace(ext, 4, "notification 0x%02X of %u bytes ignored", ext->IntBuffer[1], Transferred);
        break;
    }
}

static VOID HVUSB_OnTransferDone(PHVUSB_INT_STATE State)
{
    PHVUSB_DEVICE_EXTENSION ext = State->Ext;
    const NTSTATUS status = State->Irp->IoStatus.Status;
    const USBD_STATUS usbd = State->Urb->UrbHeader.Status;
    const BOOLEAN gone = (BOOLEAN)(usbd == USBD_STATUS_DEVICE_GONE || usbd == USBD_STATUS_XACT_ERROR ||
                                   status == STATUS_NO_SUCH_DEVICE);

    State->InFlight = FALSE;
    if (State->SuspendAckOwed) {
        State->SuspendAckOwed = FALSE;
        KeSetEvent(&ext->IntSuspendAck, IO_NO_INCREMENT, FALSE);
    }
    WriteRelease(&ext->RecentStatus[HvusbRecentInterrupt], gone ? STATUS_NO_SUCH_DEVICE : status);
    if (State->ExitRequested || State->PipeStopped) {
        return;
    }
    if (NT_SUCCESS(status) && USBD_SUCCESS(usbd)) {
        const ULONG transferred = State->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        State->TransferErrors = 0;
        if (transferred != 0) {
            HVUSB_HandleNotification(State, transferred <= ext->IntBufferSize ? transferred : ext->IntBufferSize);
        }
        return;
    }
    State->TransferErrors++;
    if (HVUSB_PresentAndStarted(ext)) {
        HVUSB_ResetInterruptPipe(ext->Self, 2);
    }
    if (State->TransferErrors >= HVUSB_INT_ERROR_LIMIT || status == STATUS_DEVICE_NOT_CONNECTED || gone) {
        State->TransferErrors = HVUSB_INT_ERROR_LIMIT;
        State->PipeStopped = TRUE;
    }
    HVUSB_NetSleepMs(HVUSB_INT_PAUSE_MS);
}

static VOID HVUSB_OnSuspend(PHVUSB_INT_STATE State)
{
    State->PipeStopped = TRUE;
    if (State->InFlight) {
        State->SuspendAckOwed = TRUE;
        IoCancelIrp(State->Irp);
    } else {
        KeSetEvent(&State->Ext->IntSuspendAck, IO_NO_INCREMENT, FALSE);
    }
}

// A resume restarts the pipe with fresh error counts: a pipe stopped by the limit must not stop again at
// the first failure after it, or the control channel would die without a sound.
static VOID HVUSB_OnResume(PHVUSB_INT_STATE State)
{
    State->PipeStopped = FALSE;
    State->SubmitErrors = 0;
    State->TransferErrors = 0;
    WriteRelease(&State->Ext->RecentStatus[HvusbRecentInterrupt], 0);
    HVUSB_NoteActivity(State->Ext, 0, FALSE);
}

// Returns FALSE when the thread is to end.
static BOOLEAN HVUSB_InterruptStep(PHVUSB_INT_STATE State)
{
    PHVUSB_DEVICE_EXTENSION ext = State->Ext;
    LARGE_INTEGER tick;
    NTSTATUS wait;

    if (HVUSB_MayPost(State)) {
        HVUSB_PostInterruptTransfer(State);
    }
    tick.QuadPart = -(LONGLONG)HVUSB_INT_TICK_MS * 10000;
    wait = KeWaitForMultipleObjects(HvusbIntEvents, ext->IntWaits, WaitAny, Executive, KernelMode, FALSE, &tick,
                                    State->WaitBlocks);
    switch (wait - STATUS_WAIT_0) {
    case HvusbIntExit:
        State->ExitRequested = TRUE;
        if (State->InFlight) {
            IoCancelIrp(State->Irp);
        }
        break;
    case HvusbIntTransferDone:
        HVUSB_OnTransferDone(State);
        break;
    case HvusbIntSuspend:
        HVUSB_OnSuspend(State);
        break;
    case HvusbIntResume:
        HVUSB_OnResume(State);
        break;
    case HvusbIntReadList:
        HVNET_DrainCompletions(ext, HvusbKindRead);
        break;
    case HvusbIntWriteList:
        HVNET_DrainCompletions(ext, HvusbKindWrite);
        break;
    case HvusbIntControlList:
        HVNET_DrainCompletions(ext, HvusbKindControl);
        break;
    case HvusbIntOtherList:
        HVNET_DrainCompletions(ext, HvusbKindOther);
        break;
    case HvusbIntSubmitIdle:
    case HvusbIntHoldIdle:
    case HvusbIntIdleQueued:
    case HvusbIntReleaseIdle:
        HVUSB_OnIdleEvent(ext, (ULONG)(wait - STATUS_WAIT_0));
        break;
    default:
        // The tick: the lists are drained even if an event was missed.
        HVUSB_DrainAllCompletionLists(ext);
        break;
    }
    return (BOOLEAN)!(State->ExitRequested && !State->InFlight);
}

static VOID HVUSB_FreeInterruptState(PHVUSB_INT_STATE State)
{
    if (State->Irp != NULL) {
        IoFreeIrp(State->Irp);
    }
    if (State->Urb != NULL) {
        ExFreePoolWithTag(State->Urb, HVUSB_TAG_BUFFER);
    }
    if (State->WaitBlocks != NULL) {
        ExFreePoolWithTag(State->WaitBlocks, HVUSB_TAG_BUFFER);
    }
}

static VOID HVUSB_InterruptThread(PVOID Context)
{
    PHVUSB_DEVICE_EXTENSION ext = (PHVUSB_DEVICE_EXTENSION)Context;
    HVUSB_INT_STATE state;

    RtlZeroMemory(&state, sizeof(state));
    state.Ext = ext;
    state.Irp = IoAllocateIrp((CCHAR)(ext->LowerDeviceObject->StackSize + 1), FALSE);
    state.Urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                            HVUSB_TAG_BUFFER);
    state.WaitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * HvusbIntEvents,
                                                           HVUSB_TAG_BUFFER);
    ext->IntStartStatus = state.Irp != NULL && state.Urb != NULL && state.WaitBlocks != NULL ? STATUS_SUCCESS
                                                                                            : STATUS_NO_MEMORY;
    if (ext->InterruptPipe != HVUSB_NO_PIPE) {
        KeSetPriorityThread(KeGetCurrentThread(), HVUSB_INT_PRIORITY);
    }
    KeSetEvent(&ext->IntStarted, IO_NO_INCREMENT, FALSE);
    while (NT_SUCCESS(ext->IntStartStatus) && HVUSB_InterruptStep(&state)) {
    }
    // Nothing completes the lists after this thread: they are drained on the way out.
    HVUSB_DrainAllCompletionLists(ext);
    HVUSB_DrainIdleCompletions(ext);
    HVUSB_FreeInterruptState(&state);
    KeSetEvent(&ext->IntExited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL. The interrupt buffer holds a whole notification header whatever packet size the device
// declares; a thread that exists is asked to resume instead. Of concurrent starters only the one that passes
// the start gate creates the thread; the others return at once.
NTSTATUS HVUSB_StartInterruptThread(PDEVICE_OBJECT Device)
{
    PHVUSB_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    NTSTATUS status;

    if (ext->IntThread != NULL) {
        HVUSB_ResumeInterruptPipe(ext);
        return STATUS_SUCCESS;
    }
    if (!HVUSB_BeginThreadStart(&ext->IntStartCallers)) {
        return STATUS_SUCCESS;
    }
    ext->IntBufferSize = ext->InterruptMaxPacket > HVUSB_INT_MIN_BUFFER ? ext->InterruptMaxPacket : HVUSB_INT_MIN_BUFFER;
    ext->IntBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ext->IntBufferSize, HVUSB_TAG_BUFFER);
    if (ext->IntBuffer == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    RtlZeroMemory(ext->IntBuffer, ext->IntBufferSize);
    KeClearEvent(&ext->IntStarted);
    KeClearEvent(&ext->IntExited);
    status = HVUSB_CreateThread(HVUSB_InterruptThread, ext, &ext->IntStarted, &ext->IntExited, &ext->IntThread, NULL);
    if (NT_SUCCESS(status) && !NT_SUCCESS(ext->IntStartStatus)) {
        status = ext->IntStartStatus;
        KeWaitForSingleObject(ext->IntThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(ext->IntThread);
        ext->IntThread = NULL;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(ext->IntBuffer, HVUSB_TAG_BUFFER);
        ext->IntBuffer = NULL;
    }

Exit:
    HVUSB_EndThreadStart(&ext->IntStartCallers);
    return status;
}

// PASSIVE_LEVEL. Ends the thread and waits for it; a second stopper polls until the first is done.
NTSTATUS HVUSB_StopInterruptThread(PHVUSB_DEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&Ext->IntStopCallers) != 1) {
        while (ReadPointerAcquire((PVOID volatile*)&Ext->IntThread) != NULL) {
            HVUSB_NetSleepMs(HVUSB_STOP_POLL_MS);
        }
        InterlockedDecrement(&Ext->IntStopCallers);
        return STATUS_SUCCESS;
    }
    if (Ext->IntThread != NULL) {
        KeSetEvent(&Ext->IntEvents[HvusbIntExit], IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(Ext->IntThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Ext->IntThread);
        WritePointerRelease((PVOID volatile*)&Ext->IntThread, NULL);
        ExFreePoolWithTag(Ext->IntBuffer, HVUSB_TAG_BUFFER);
        Ext->IntBuffer = NULL;
    }
    InterlockedDecrement(&Ext->IntStopCallers);
    return STATUS_SUCCESS;
}

// Asks the thread to stop using the pipe; with Wait, returns once no transfer is in flight. Without a thread
// there is nothing to wait for.
VOID HVUSB_SuspendInterruptPipe(PHVUSB_DEVICE_EXTENSION Ext, BOOLEAN Wait, BOOLEAN CancelIdle)
{
    KeClearEvent(&Ext->IntSuspendAck);
    KeSetEvent(&Ext->IntEvents[HvusbIntSuspend], IO_NO_INCREMENT, FALSE);
    if (Wait && ReadPointerAcquire((PVOID volatile*)&Ext->IntThread) != NULL) {
        KeWaitForSingleObject(&Ext->IntSuspendAck, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&Ext->IntSuspendAck);
    }
    HVUSB_CancelIdleTimer(Ext, 0, CancelIdle);
}

VOID HVUSB_ResumeInterruptPipe(PHVUSB_DEVICE_EXTENSION Ext)
{
    if (HVUSB_State(Ext) & (HVUSB_STATE_GOING_AWAY | HVUSB_STATE_REMOVED)) {
        HVUSB_NetTrace(Ext, 2, "interrupt pipe not resumed: device going away");
        return;
    }
    KeSetEvent(&Ext->IntEvents[HvusbIntResume], IO_NO_INCREMENT, FALSE);
}
