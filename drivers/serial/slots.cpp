// The driver-wide thread slot table and its reaper: a deleted port marks its dispatch thread's slot, and the
// reaper ends that thread, waits for it and frees the slot (the deletion runs on that very thread).
#include "hvusb.h"

// NULL means that there is no table; allocating, marking and freeing a slot then do nothing or
// return -1.
PHVUSB_THREAD_SLOT gSlotTable;
// Guards InUse and StopRequested. The thread handle and object of a slot are used outside it,
// since waiting on them and closing them is not possible under a spin lock.
KSPIN_LOCK gSlotTableLock;
KEVENT gReaperWorkEvent;
KEVENT gReaperExitEvent;
KEVENT gReaperStartedEvent;
KEVENT gReaperExitAckEvent;
HANDLE gReaperThreadHandle;
PKTHREAD gReaperThread;
// Set to 1 before the reaper is created; the reaper sets it to 0 if it cannot run. A value still
// at 1 after creation therefore means a good start.
volatile UCHAR gReaperStarting;

// Notification events stay signalled until cleared, so whoever reuses a slot depends on the last
// user having reset them; HVUSB_ReapThreadSlot does this for the two exit events.
static VOID HVUSB_InitializeSlot(PHVUSB_THREAD_SLOT Slot)
{
    Slot->InUse = 0;
    Slot->StopRequested = 0;
    KeInitializeEvent(&Slot->IrpQueuedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ReadRecoveryEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->WriteRecoveryEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->StartDataPathEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ResumeEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ResumeAckEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->IdleCancelEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->PowerUpEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Slot->ExitAckEvent, NotificationEvent, FALSE);
    Slot->ThreadHandle = NULL;
    Slot->ThreadObject = NULL;
}

static VOID HVUSB_FreeSlotTable(VOID)
{
    if (gSlotTable != NULL) {
        ExFreePoolWithTag(gSlotTable, HVUSB_POOL_TAG);
        gSlotTable = NULL;
    }
}

// PASSIVE_LEVEL (DriverEntry).
NTSTATUS HVUSB_InitializeThreadSlots(VOID)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;

    if (gSlotTable == NULL) {
        gSlotTable = (PHVUSB_THREAD_SLOT)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(HVUSB_THREAD_SLOT) * HVUSB_SLOT_COUNT, HVUSB_POOL_TAG);
        if (gSlotTable == NULL) {
            HVUSB_Trace(NULL, 1, "thread slot table: no memory");
            status = STATUS_UNSUCCESSFUL;
            goto Exit;
        }
    }
    // With a reaper already there, the lock and events are in use, and initializing them again
    // would corrupt its wait. A repeated call therefore returns success and changes nothing.
    if (gReaperThreadHandle != NULL || gReaperThread != NULL) {
        goto Exit;
    }

    KeInitializeSpinLock(&gSlotTableLock);
    for (ULONG i = 0; i < HVUSB_SLOT_COUNT; i++) {
        HVUSB_InitializeSlot(&gSlotTable[i]);
    }
    KeInitializeEvent(&gReaperWorkEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gReaperExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gReaperStartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&gReaperExitAckEvent, NotificationEvent, FALSE);

    // Must come before the thread is created, or it could overwrite the 0 that a failing reaper
    // has already stored.
    gReaperStarting = 1;
    // Where the object cannot be referenced the handle stays: unload then waits for the acknowledge event.
    status = HVUSB_CreateThread(HVUSB_ReaperThread, NULL, &gReaperStartedEvent, &gReaperExitAckEvent,
                                &gReaperThread, &gReaperThreadHandle);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "reaper thread not created: 0x%08X", (unsigned)status);
        gReaperThreadHandle = NULL;
        gReaperThread = NULL;
        gReaperStarting = 0;
        HVUSB_FreeSlotTable();
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    if (gReaperStarting == 1) {
        if (gReaperThread == NULL) {
            HVUSB_Trace(NULL, 1, "reaper thread not referenced");
        }
        gReaperStarting = 0;
    } else {
        // The reaper failed and ends without acknowledging: wait on its object where there is one.
        HVUSB_Trace(NULL, 1, "reaper thread failed to start");
        HVUSB_JoinThread(&gReaperThread, NULL, NULL);
        if (gReaperThreadHandle != NULL) {
            ZwClose(gReaperThreadHandle);
            gReaperThreadHandle = NULL;
        }
        HVUSB_FreeSlotTable();
        status = STATUS_UNSUCCESSFUL;
    }

Exit:
    return status;
}

// Any IRQL up to DISPATCH_LEVEL. Returns the lowest free index, or -1.
LONG HVUSB_AllocateThreadSlot(VOID)
{
    LONG index = -1;
    KIRQL irql;

    if (gSlotTable == NULL) {
        HVUSB_Trace(NULL, 1, "no thread slot table");
        return -1;
    }
    // Search and claim share one lock hold, so two callers cannot get the same index. Only InUse
    // is changed; events and thread fields stay as the previous user left them.
    KeAcquireSpinLock(&gSlotTableLock, &irql);
    for (LONG i = 0; i < HVUSB_SLOT_COUNT; i++) {
        if (gSlotTable[i].InUse == 0) {
            gSlotTable[i].InUse = 1;
            index = i;
            break;
        }
    }
    KeReleaseSpinLock(&gSlotTableLock, irql);
    if (index < 0) {
        HVUSB_Trace(NULL, 1, "thread slot table full");
    }
    return index;
}

// Does not wait, so a thread can mark its own slot. An index of -1 from a failed allocation is
// ignored.
VOID HVUSB_MarkThreadSlotForStop(LONG Index)
{
    KIRQL irql;

    if (gSlotTable == NULL || Index < 0 || Index >= HVUSB_SLOT_COUNT) {
        return;
    }
    KeAcquireSpinLock(&gSlotTableLock, &irql);
    // The mark is set before the event, so a reaper woken by it finds the slot. Several marks may
    // share one wake-up, because each scan covers the whole table.
    gSlotTable[Index].StopRequested = 1;
    KeSetEvent(&gReaperWorkEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&gSlotTableLock, irql);
}

// Gives back the index only: no thread is signalled and no handle closed, so the slot must have no
// running thread. A pending stop mark is withdrawn too.
VOID HVUSB_FreeThreadSlot(LONG Index)
{
    KIRQL irql;

    if (gSlotTable == NULL || Index < 0 || Index >= HVUSB_SLOT_COUNT) {
        return;
    }
    KeAcquireSpinLock(&gSlotTableLock, &irql);
    gSlotTable[Index].InUse = 0;
    gSlotTable[Index].StopRequested = 0;
    KeReleaseSpinLock(&gSlotTableLock, irql);
}

// PASSIVE_LEVEL. The reaper is the one owner that closes a slot's thread handle.
NTSTATUS HVUSB_ReapThreadSlot(LONG Index)
{
    NTSTATUS status = STATUS_SUCCESS;
    PHVUSB_THREAD_SLOT slot = &gSlotTable[Index];
    KIRQL irql;

    // The waits below have no timeout and ZwClose needs PASSIVE_LEVEL. On this return the slot
    // keeps its mark and stays in use.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        HVUSB_Trace(NULL, 1, "reap of slot %d above PASSIVE_LEVEL", (int)Index);
        return STATUS_UNSUCCESSFUL;
    }
    if (slot->ThreadHandle != NULL || slot->ThreadObject != NULL) {
        // An old acknowledge is discarded before the exit request; otherwise the wait on
        // ExitAckEvent could end at once. The slot's own thread must not run this, as it would
        // wait for itself.
        KeClearEvent(&slot->ExitAckEvent);
        KeSetEvent(&slot->ExitEvent, IO_NO_INCREMENT, FALSE);
        if (slot->ThreadObject != NULL) {
            // The thread object is signalled only when the thread has ended, whereas the
            // acknowledge is set by a thread that is still running, so the object is preferred.
            status = KeWaitForSingleObject(slot->ThreadObject, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(slot->ThreadObject);
            slot->ThreadObject = NULL;
        } else {
            status = KeWaitForSingleObject(&slot->ExitAckEvent, Executive, KernelMode, FALSE, NULL);
        }
        KeClearEvent(&slot->ExitAckEvent);
        // Left signalled, this event would tell the next thread given the slot to exit at once.
        KeClearEvent(&slot->ExitEvent);
        if (slot->ThreadHandle != NULL && NT_SUCCESS(ZwClose(slot->ThreadHandle))) {
            slot->ThreadHandle = NULL;
        }
    }
    // Freed last: once InUse is 0, another caller may claim the slot immediately, so its thread
    // and events must be finished with.
    KeAcquireSpinLock(&gSlotTableLock, &irql);
    slot->InUse = 0;
    slot->StopRequested = 0;
    KeReleaseSpinLock(&gSlotTableLock, irql);
    return status;
}

// Only tests the mark; HVUSB_ReapThreadSlot clears it together with InUse when the reap is done.
static BOOLEAN HVUSB_TakeMarkedSlot(LONG Index)
{
    KIRQL irql;
    BOOLEAN marked;

    KeAcquireSpinLock(&gSlotTableLock, &irql);
    marked = (gSlotTable[Index].StopRequested == 1);
    KeReleaseSpinLock(&gSlotTableLock, irql);
    return marked;
}

static VOID HVUSB_ReapMarkedSlots(VOID)
{
    for (LONG i = 0; i < HVUSB_SLOT_COUNT; i++) {
        if (HVUSB_TakeMarkedSlot(i)) {
            // Called with the lock released, because the reap blocks until the slot's thread ends.
            HVUSB_ReapThreadSlot(i);
        }
    }
}

VOID HVUSB_ReaperThread(PVOID Context)
{
    PVOID objects[2] = { &gReaperWorkEvent, &gReaperExitEvent };
    PKWAIT_BLOCK waitBlocks;
    BOOLEAN running = TRUE;

    waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * 2, HVUSB_POOL_TAG);
    if (waitBlocks == NULL) {
        HVUSB_Trace(NULL, 1, "reaper: no wait blocks");
        // Still starting: the creator keeps the handle and closes it.
        gReaperStarting = 0;
        // Set after gReaperStarting is 0, so a creator woken by this event reads the failure and
        // not the starting value.
        KeSetEvent(&gReaperStartedEvent, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    KeSetEvent(&gReaperStartedEvent, IO_NO_INCREMENT, FALSE);

    while (running) {
        // When both events are signalled the lower index wins, so pending work is handled before
        // the exit request. The wait blocks must stay allocated for as long as this loop can wait.
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                                 waitBlocks);
        if (wait == STATUS_WAIT_0) {
            // Cleared before the scan, so a mark made during the scan is seen by the next pass.
            KeClearEvent(&gReaperWorkEvent);
            HVUSB_ReapMarkedSlots();
        } else if (wait == STATUS_WAIT_0 + 1) {
            running = FALSE;
        } else {
            HVUSB_Trace(NULL, 2, "reaper: wait result 0x%08X", (unsigned)wait);
        }
    }

    KeClearEvent(&gReaperExitEvent);
    // Catches slots marked after the last scan, before the exit event ended the loop.
    HVUSB_ReapMarkedSlots();
    ExFreePoolWithTag(waitBlocks, HVUSB_POOL_TAG);
    // A releaser without a thread object frees the table after this event, so the last use of the
    // table must come before it.
    KeSetEvent(&gReaperExitAckEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL (unload): stop the reaper, which reaps what is still marked, then free the table.
VOID HVUSB_ReleaseThreadSlots(VOID)
{
    PAGED_CODE();
    if (gReaperThreadHandle != NULL || gReaperThread != NULL) {
        KeClearEvent(&gReaperExitAckEvent);
        KeSetEvent(&gReaperExitEvent, IO_NO_INCREMENT, FALSE);
        if (gReaperThread != NULL) {
            // Waiting on the object makes sure the thread has left the driver's code before unload
            // goes on.
            KeWaitForSingleObject(gReaperThread, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(gReaperThread);
            gReaperThread = NULL;
        } else {
            KeWaitForSingleObject(&gReaperExitAckEvent, Executive, KernelMode, FALSE, NULL);
        }
        if (gReaperThreadHandle != NULL) {
            ZwClose(gReaperThreadHandle);
            gReaperThreadHandle = NULL;
        }
    }
    // Comes after the reaper has finished, since its final pass still reads the table.
    HVUSB_FreeSlotTable();
}
