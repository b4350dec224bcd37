// The transport's policy for the USB layer's interrupt thread (usbinterrupt.h): the passive-level completion
// engine of the four completion lists and the reader of the interrupt pipe, whose RESPONSE_AVAILABLE
// notifications raise the device's response counter.
#include "hvusb_net.h"

#define HVNET_INT_ERROR_LIMIT 3
#define HVNET_INT_PAUSE_MS 4
#define HVNET_INT_MIN_BUFFER 16

static_assert((ULONG)HvusbIntOwn == HVUSB_INTERRUPT_TICK && (ULONG)HvusbIntExit == HVUSB_INTERRUPT_EXIT &&
                  (ULONG)HvusbIntTransferDone == HVUSB_INTERRUPT_URB_DONE &&
                  (ULONG)HvusbIntSuspend == HVUSB_INTERRUPT_SUSPEND && (ULONG)HvusbIntResume == HVUSB_INTERRUPT_RESUME &&
                  (ULONG)HvusbIntReadList == HVUSB_INTERRUPT_DRIVER_ENTRIES,
              "the transport's wait table opens with the USB layer's entries");

static PHVNET_DEVICE_EXTENSION HVNET_IntExt(PVOID Context)
{
    return (PHVNET_DEVICE_EXTENSION)Context;
}

static ULONG HVNET_IntErrorLimit(PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    return HVNET_INT_ERROR_LIMIT;
}

static CCHAR HVNET_IntIrpStackSize(PVOID Context)
{
    return (CCHAR)(HVNET_IntExt(Context)->Usb.LowerDevice->StackSize + 1);
}

static BOOLEAN HVNET_IntHasPipe(PVOID Context)
{
    return (BOOLEAN)(HVNET_IntExt(Context)->InterruptPipe != HVUSB_NO_PIPE);
}

// The interrupt buffer holds a whole notification header whatever packet size the device declares.
static NTSTATUS HVNET_IntPrepare(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    ext->IntBufferSize = ext->Usb.Pipes.InterruptMaxPacket > HVNET_INT_MIN_BUFFER ? ext->Usb.Pipes.InterruptMaxPacket
                                                                        : HVNET_INT_MIN_BUFFER;
    ext->IntBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ext->IntBufferSize, HVUSB_TAG_BUFFER);
    if (ext->IntBuffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(ext->IntBuffer, ext->IntBufferSize);
    return STATUS_SUCCESS;
}

static VOID HVNET_IntReleased(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    if (ext->IntBuffer != NULL) {
        ExFreePoolWithTag(ext->IntBuffer, HVUSB_TAG_BUFFER);
        ext->IntBuffer = NULL;
    }
}

// Nothing is posted while the device is powered down; a device without an interrupt pipe has none to post.
static ULONG HVNET_IntTransfer(PVOID Context, USBD_PIPE_HANDLE* Pipe, PUCHAR* Buffer, PULONG Length)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    if (ext->InterruptPipe == HVUSB_NO_PIPE || ReadUCharAcquire(&ext->PoweredDown)) {
        return HVUSB_INTERRUPT_NOT_NOW;
    }
    *Pipe = HVUSB_PipeHandle(ext->Usb.Pipes.InterfaceInfo, ext->InterruptInterface, ext->InterruptPipe);
    *Buffer = ext->IntBuffer;
    *Length = ext->IntBufferSize;
    return *Pipe != NULL ? HVUSB_INTERRUPT_POST : HVUSB_INTERRUPT_STOP_PIPE;
}

static NTSTATUS HVNET_IntResetPipe(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    if (!HVNET_PresentAndStarted(ext)) {
        return STATUS_SUCCESS;
    }
    return HVUSB_ResetInterruptPipe(&ext->Usb, 2);
}

// The idle work reads the last status: a device the pipe found gone is not sent to idle.
static VOID HVNET_IntFinished(PVOID Context, NTSTATUS Status)
{
    WriteRelease(&HVNET_IntExt(Context)->RecentStatus[HvusbRecentInterrupt], Status);
}

static VOID HVNET_IntPipeResumed(PVOID Context)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    WriteRelease(&ext->RecentStatus[HvusbRecentInterrupt], 0);
    HVUSB_NoteActivity(&ext->Usb, 0, FALSE);
}

static VOID HVNET_IntServe(PVOID Context, ULONG Index)
{
    PHVNET_DEVICE_EXTENSION ext = HVNET_IntExt(Context);

    switch (Index) {
    case HvusbIntReadList:
        HVNET_DrainCompletions(ext, HvusbKindRead);
        break;
    case HvusbIntWriteList:
        HVNET_DrainWriteCompletions(ext);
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
        HVUSB_OnIdleEvent(ext, Index);
        break;
    default:
        // The tick: the lists are drained even if an event was missed.
        HVUSB_DrainAllCompletionLists(ext);
        break;
    }
}

// Nothing completes the lists after this thread: they are drained on the way out.
static VOID HVNET_IntEnding(PVOID Context)
{
    HVUSB_DrainAllCompletionLists(HVNET_IntExt(Context));
    HVUSB_DrainIdleCompletions(HVNET_IntExt(Context));
}

static VOID HVNET_IntActivity(PVOID Context)
{
    HVUSB_NoteActivity(&HVNET_IntExt(Context)->Usb, 0, FALSE);
}

static BOOLEAN HVNET_IntResumeRefused(PVOID Context)
{
    return (BOOLEAN)((HVUSB_State(HVNET_IntExt(Context)) & (HVUSB_STATE_GOING_AWAY | HVUSB_STATE_REMOVED)) != 0);
}

static VOID HVNET_IntCancelIdle(PVOID Context, BOOLEAN CancelIdle, ULONG CallerTag)
{
    UNREFERENCED_PARAMETER(CallerTag);
    HVUSB_CancelIdleTimer(&HVNET_IntExt(Context)->Usb, 0, CancelIdle);
}

static VOID HVNET_IntSleep(PVOID Context, ULONG Milliseconds)
{
    UNREFERENCED_PARAMETER(Context);
    HVUSB_NetSleepMs(Milliseconds);
}

VOID HVUSB_OnResponseAvailable(PHVNET_DEVICE_EXTENSION Ext, const HVUSB_CDC_NOTIFICATION* Notification)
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

// The interrupt thread's notifications: the answers the device holds raise the response counters.
static VOID HVNET_IntNotified(PVOID Context, PUCHAR Buffer, ULONG Transferred)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;
    HVUSB_CDC_NOTIFICATION notification;

    switch (HVUSB_DecodeNotification(Buffer, Transferred, ext->IntBufferSize, &notification)) {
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
        HVUSB_NetTrace(ext, 4, "notification 0x%02X of %u bytes ignored", Buffer[1], Transferred);
        break;
    }
}

static const HVUSB_INTERRUPT_POLICY kNetInterruptPolicy = {
    HVNET_INT_PAUSE_MS,
    FALSE,                          // synchronisation events: each wait takes its own
    FALSE,                          // a failed submission is only counted
    TRUE,                           // the pipe is reset after every failed transfer, the last one too
    TRUE,                           // a suspend before the thread runs is kept for it
    HVNET_IntErrorLimit,
    HVNET_IntIrpStackSize,
    HVNET_IntHasPipe,
    HVNET_IntPrepare,
    HVNET_IntReleased,
    NULL,
    NULL,                           // the pipe runs from the start, and every resume restarts it
    HVNET_IntTransfer,
    HVNET_IntResetPipe,
    HVNET_IntFinished,
    HVNET_IntNotified,
    NULL,                           // the interrupt pipe index is never changed by a suspend
    HVNET_IntPipeResumed,
    HVNET_IntServe,
    HVNET_IntEnding,
    HVNET_IntActivity,
    HVNET_IntResumeRefused,
    HVNET_IntCancelIdle,
    HVNET_IntSleep,
};

VOID HVUSB_InitInterruptState(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG i = 0; i < HvusbIntEvents; i++) {
        KeInitializeEvent(&Ext->IntEvents[i], SynchronizationEvent, FALSE);
        Ext->IntWaits[i] = &Ext->IntEvents[i];
    }
    HVUSB_InitInterruptCore(&Ext->Usb.Interrupt, &kNetInterruptPolicy, Ext, Ext->IntWaits, HvusbIntEvents);
}
