// The per-port dispatch thread: runs the queued requests one at a time through the request handler and the
// background actions other threads ask for through the events of the port's thread slot.
#include "hvusb.h"

#define HVUSB_DISPATCH_WAIT_100NS (-10000000LL)     // 1 s
#define HVUSB_IDLE_CANCEL_SLEEP_100NS (-10000LL)    // 1 ms

enum {
    HVUSB_DT_EXIT = 0,
    HVUSB_DT_IRP_QUEUED,
    HVUSB_DT_READ_RECOVERY,
    HVUSB_DT_WRITE_RECOVERY,
    HVUSB_DT_START_DATA_PATH,
    HVUSB_DT_RESUME,
    HVUSB_DT_IDLE_CANCEL,
    HVUSB_DT_POWER_UP,
    HVUSB_DT_WAIT_COUNT
};

static VOID HVUSB_FillDispatchWaitTable(PHVUSB_THREAD_SLOT Slot, PVOID* Table)
{
    Table[HVUSB_DT_EXIT] = &Slot->ExitEvent;
    Table[HVUSB_DT_IRP_QUEUED] = &Slot->IrpQueuedEvent;
    Table[HVUSB_DT_READ_RECOVERY] = &Slot->ReadRecoveryEvent;
    Table[HVUSB_DT_WRITE_RECOVERY] = &Slot->WriteRecoveryEvent;
    Table[HVUSB_DT_START_DATA_PATH] = &Slot->StartDataPathEvent;
    Table[HVUSB_DT_RESUME] = &Slot->ResumeEvent;
    Table[HVUSB_DT_IDLE_CANCEL] = &Slot->IdleCancelEvent;
    Table[HVUSB_DT_POWER_UP] = &Slot->PowerUpEvent;
}

static BOOLEAN HVUSB_PortStarted(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_StateStarted(HVUSB_PortState(Port));
}

// One look of the queue service over the queued requests, in order, under DispatchLock.
typedef struct _HVSER_SERVE_PASS {
    PHVSER_PORT_EXTENSION Port;
    BOOLEAN Held;                               // a request waits for the device to come back to D0
} HVSER_SERVE_PASS;

// DispatchLock held: whether this request is the one to run now. A request whose cancel routine is gone
// belongs to its cancel and is passed over; a removal held while other requests hold the port lets those
// behind it run; a request that waits for power-up holds the queue.
static BOOLEAN HVSER_RunsNow(PIRP Irp, PVOID Context)
{
    HVSER_SERVE_PASS* pass = (HVSER_SERVE_PASS*)Context;
    PHVSER_PORT_EXTENSION port = pass->Port;
    PHVUSB_QUEUE_ENTRY entry = HVSER_DispatchEntryOf(Irp);

    if (pass->Held || ReadPointerAcquire((PVOID const volatile*)&Irp->CancelRoutine) == NULL ||
        !HVSER_CanRemoveDevice(port, Irp)) {
        return FALSE;
    }
    if ((entry->HeldForPowerUp && ReadULongAcquire(&port->Usb.PowerIrps.DeviceState) > PowerDeviceD0) ||
        (!entry->ControlFile && HVUSB_ResumeOnActivity(&port->Usb, Irp, HVUSB_BUSY_DISPATCH, 0))) {
        entry->HeldForPowerUp = 1;
        pass->Held = TRUE;
        return FALSE;
    }
    return TRUE;
}

// One pass over the queue; FALSE when the thread is to wait.
static BOOLEAN HVUSB_ServeOne(PHVSER_PORT_EXTENSION Port, PUCHAR Deleted)
{
    HVSER_SERVE_PASS pass = {Port, FALSE};
    PHVUSB_QUEUE_ENTRY entry;
    PIRP irp;
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    irp = HVUSB_IrpQueueTakeFirstLocked(&Port->DispatchQueue, HVSER_RunsNow, &pass);
    if (irp == NULL) {
        Port->CurrentDispatchEntry = NULL;
        KeReleaseSpinLock(&Port->DispatchLock, irql);
        return FALSE;
    }
    entry = HVSER_DispatchEntryOf(irp);
    Port->CurrentDispatchEntry = entry;
    KeReleaseSpinLock(&Port->DispatchLock, irql);

    HVSER_ProcessIrp(Port->Usb.Self, entry->ArrivalDevice, irp, Deleted, entry->ControlFile);
    entry->Irp = NULL;
    if (*Deleted) {
        // The port is gone with everything it counted; only this entry is left.
        ExFreePoolWithTag(entry, HVUSB_POOL_TAG);
        return FALSE;
    }
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    InsertTailList(&Port->QueueEntryFreeList, &entry->Link);
    Port->CurrentDispatchEntry = NULL;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    HVUSB_NoteActivity(&Port->Usb, HVUSB_BUSY_DISPATCH, 1, 16);
    InterlockedDecrement(&Port->DispatchEntriesQueued);
    return TRUE;
}

// The stall is cleared too: a reset alone leaves a stalled endpoint failing every transfer until the next open.
static VOID HVUSB_RecoverPipe(PHVSER_PORT_EXTENSION Port, BOOLEAN In)
{
    if (Port->DeviceRemoving || (HVUSB_Flags(Port) & HVUSB_PNP_REMOVED)) {
        return;
    }
    if (In) {
        HVUSB_SuspendBulkInThread(Port);
        HVUSB_ResetInPipe(&Port->Usb, 1);
        HVUSB_ResumeBulkInReader(&Port->Reader);
    } else {
        HVUSB_SuspendWriteThread(Port);
        HVUSB_ResetOutPipe(&Port->Usb, 1);
        HVUSB_ResumeWriter(&Port->Writer);
    }
}

static VOID HVUSB_ResumePort(PHVSER_PORT_EXTENSION Port, PHVUSB_THREAD_SLOT Slot)
{
    if (HVUSB_PortStarted(Port)) {
        if (Port->PortOpen) {
            HVUSB_SetCommFeature(&Port->Usb, Port->Usb.Pipes.DataInterfaceNumber, 0, 5);
        } else {
            HVUSB_SetCommFeature(&Port->Usb, Port->Usb.Pipes.DataInterfaceNumber, 1, 3);
        }
        HVUSB_ResumeInterruptPipe(&Port->Usb, 0);
        HVUSB_ResumeBulkInReader(&Port->Reader);
        HVUSB_ResumeWriter(&Port->Writer);
    }
    KeSetEvent(&Slot->ResumeAckEvent, IO_NO_INCREMENT, FALSE);
}

static VOID HVUSB_RunSlotEvent(PHVSER_PORT_EXTENSION Port, PHVUSB_THREAD_SLOT Slot, ULONG Index)
{
    switch (Index) {
    case HVUSB_DT_READ_RECOVERY:
        HVUSB_RecoverPipe(Port, TRUE);
        break;
    case HVUSB_DT_WRITE_RECOVERY:
        HVUSB_RecoverPipe(Port, FALSE);
        break;
    case HVUSB_DT_START_DATA_PATH:
        if (HVUSB_PortStarted(Port) && Port->PortOpen == 1) {
            HVUSB_StartDataPath(Port);
        }
        break;
    case HVUSB_DT_RESUME:
        HVUSB_ResumePort(Port, Slot);
        break;
    case HVUSB_DT_IDLE_CANCEL:
        if (ReadUCharAcquire(&Port->Suspended)) {
            HVUSB_CancelIdleRequest(&Port->Usb, 2);
        }
        HVUSB_Sleep(Port, HVUSB_IDLE_CANCEL_SLEEP_100NS);
        break;
    case HVUSB_DT_POWER_UP:
        HVUSB_RequestPowerUp(Port);
        break;
    default:
        break;
    }
}

// The thread routine. After the request that deleted the port it
// touches only its slot.
static VOID HVSER_DispatchThread(PVOID Context)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;
    PHVUSB_THREAD_SLOT slot = &gSlotTable[port->ThreadSlot];
    PVOID table[HVUSB_DT_WAIT_COUNT];
    PKWAIT_BLOCK waitBlocks;
    LARGE_INTEGER timeout;
    UCHAR deleted = 0;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * HVUSB_DT_WAIT_COUNT,
                                                     HVUSB_POOL_TAG);
    if (waitBlocks == NULL) {
        HVUSB_Trace(port, 1, "dispatch thread: no wait blocks");
        port->DispatchThreadStarting = 0;
        KeSetEvent(&port->DispatchStartEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    }
    HVUSB_FillDispatchWaitTable(slot, table);
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    port->DispatchThreadFlag = 0;
    KeSetEvent(&port->DispatchStartEvent, IO_NO_INCREMENT, FALSE);

    for (;;) {
        while (!deleted && HVUSB_ServeOne(port, &deleted)) {
        }
        timeout.QuadPart = HVUSB_DISPATCH_WAIT_100NS;
        NTSTATUS wait = KeWaitForMultipleObjects(HVUSB_DT_WAIT_COUNT, table, WaitAny, Executive, KernelMode, FALSE,
                                                 &timeout, waitBlocks);
        ULONG index = (ULONG)(wait - STATUS_WAIT_0);
        if (index >= HVUSB_DT_WAIT_COUNT) {
            continue;                           // time-out: look at a held request again
        }
        KeClearEvent((PKEVENT)table[index]);
        if (index == HVUSB_DT_EXIT) {
            break;
        }
        if (deleted) {
            if (index == HVUSB_DT_RESUME) {
                KeSetEvent(&slot->ResumeAckEvent, IO_NO_INCREMENT, FALSE);
            }
            continue;
        }
        HVUSB_RunSlotEvent(port, slot, index);
    }
    ExFreePoolWithTag(waitBlocks, HVUSB_POOL_TAG);
    KeSetEvent(&slot->ExitAckEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The slot keeps the referenced thread object; the reaper closes what is left.
NTSTATUS HVSER_StartDispatchThread(PHVSER_PORT_EXTENSION port)
{
    PHVUSB_THREAD_SLOT slot;
    NTSTATUS status;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    PAGED_CODE();
    if (port->ThreadSlot < 0) {
        HVUSB_Trace(port, 1, "dispatch thread not startable");
        return STATUS_UNSUCCESSFUL;
    }
    slot = &gSlotTable[port->ThreadSlot];
    if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL) {
        return STATUS_SUCCESS;
    }
    KeInitializeEvent(&port->DispatchStartEvent, NotificationEvent, FALSE);
    port->DispatchThreadStarting = 1;
    // Where the object cannot be referenced the slot keeps the handle, and the reaper waits for the thread's
    // acknowledgement (its ExitAckEvent) instead.
    status = HVUSB_CreateThread(HVSER_DispatchThread, port, &port->DispatchStartEvent, &slot->ExitAckEvent,
                                &slot->ThreadObject, &slot->ThreadHandle);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "dispatch thread not created: 0x%08X", (unsigned)status);
        slot->ThreadHandle = NULL;
        slot->ThreadObject = NULL;
        port->DispatchThreadStarting = 0;
        return status;
    }
    if (port->DispatchThreadStarting == 0) {
        // The thread failed and ends without acknowledging: wait on its object where there is one, then
        // close the handle (its only owner here).
        HVUSB_JoinThread(&slot->ThreadObject, NULL, NULL);
        if (slot->ThreadHandle != NULL) {
            ZwClose(slot->ThreadHandle);
            slot->ThreadHandle = NULL;
        }
        return STATUS_UNSUCCESSFUL;
    }
    port->DispatchThreadStarting = 0;
    if (slot->ThreadObject == NULL) {
        HVUSB_Trace(port, 1, "dispatch thread not referenced");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

//
// Power-up requested by the selective-suspend path
//

VOID HVUSB_PowerUpRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)HVUSB_PowerRecordDone(Context);

    HVUSB_Trace(port, 3, "power-up request done: 0x%08X", (unsigned)IoStatus->Status);
    IoReleaseRemoveLock(&port->RemoveLock, NULL);
    InterlockedDecrement(&port->IrpRefCount);
}

VOID HVUSB_RequestPowerUp(PHVSER_PORT_EXTENSION Port)
{
    PHVUSB_POWER_REQUEST_RECORD record;
    NTSTATUS status;

    if (!NT_SUCCESS(IoAcquireRemoveLock(&Port->RemoveLock, NULL))) {
        HVUSB_Trace(Port, 2, "power-up: port is going");
        return;
    }
    InterlockedIncrement(&Port->IrpRefCount);
    record = HVUSB_RecordPowerRequest(Port, PowerDeviceD0, Port);
    if (record == NULL) {
        HVUSB_CancelIdleIrp(Port);              // safe against the request's completion freeing it
        IoReleaseRemoveLock(&Port->RemoveLock, NULL);
        InterlockedDecrement(&Port->IrpRefCount);
        return;
    }
    status = HVUSB_PowerRecordRequest(record, Port->Usb.Pdo, IRP_MN_SET_POWER, HVUSB_PowerUpRequestDone);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "power-up request failed: 0x%08X", (unsigned)status);
        IoReleaseRemoveLock(&Port->RemoveLock, NULL);
        InterlockedDecrement(&Port->IrpRefCount);
    }
}

// The port's data-path hooks of the USB layer (usbdata.h).
const HVUSB_DATA_POLICY kPortDataPolicy = {
    HVSER_TraceWriterStop,
    NULL,
    HVSER_GiveBackCompleted,
    HVSER_ListDrained,
    HVSER_SpeedChangeApplies,
    HVSER_DownlinkChanged,
    HVSER_HoldWriterForUplink,
};
