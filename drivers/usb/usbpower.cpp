// The power core shared by the serial driver and the network transport: power-request records, the idle
// timer, the idle request with its share count, the idle completion list and the capability map fix.
#include "usblock.h"
#include "usbpower.h"

// Keeps, under one power lock, what a driver has under way to suspend and wake its USB device.
// Arming the idle timer takes a remove-lock hold that ends with a successful cancel or with the
// timer's DPC. The idle IRP is shared by count, so that a canceller can use it while it completes,
// and finished ones can wait in a list of these entries for a thread. Device power requests are
// recorded before they are sent, so that their IRPs can be recognised on arrival.
// HVUSB_InitPowerCore must precede the other calls that take a core.
typedef struct _HVUSB_IDLE_COMPLETION {
    LIST_ENTRY Link;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    PHVUSB_IDLE_REQUEST Block;
} HVUSB_IDLE_COMPLETION, *PHVUSB_IDLE_COMPLETION;

// Only the pointers Lock, RemoveLock and TimerRefs are stored: the driver must have set up what
// they point to and keep it as long as the core is used.
VOID HVUSB_InitPowerCore(PHVUSB_POWER_CORE Core, PKSPIN_LOCK Lock, PIO_REMOVE_LOCK RemoveLock,
                         volatile LONG* TimerRefs, PKDEFERRED_ROUTINE TimerDpc, PVOID DpcContext)
{
    Core->Lock = Lock;
    Core->RemoveLock = RemoveLock;
    Core->TimerRefs = TimerRefs;
    InitializeListHead(&Core->PowerRequestList);
    InitializeListHead(&Core->IdleCompletionList);
    Core->IdleBusyBits = 0;
    Core->IdleFlags = 0;
    Core->IdleTimerRun = 0;
    Core->IdleQuiet = 0;
    Core->IdleDeadline = 0;
    Core->IdleRequest = NULL;
    Core->IdleRequestBlock = NULL;
    KeInitializeTimer(&Core->IdleTimer);
    KeInitializeDpc(&Core->IdleTimerDpc, TimerDpc, DpcContext);
}

VOID HVUSB_FreePowerCore(PHVUSB_POWER_CORE Core)
{
    KIRQL irql;

    // A zeroed core that was never initialised has list heads that point nowhere; walking them
    // would fault.
    if (Core->Lock == NULL) {
        return;
    }
    KeAcquireSpinLock(Core->Lock, &irql);
    while (!IsListEmpty(&Core->PowerRequestList)) {
        PLIST_ENTRY entry = RemoveHeadList(&Core->PowerRequestList);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, HVUSB_POWER_REQUEST_RECORD, Link), HVUSB_POWER_TAG);
    }
    KeReleaseSpinLock(Core->Lock, irql);
}

KIRQL HVUSB_LockPower(PHVUSB_POWER_CORE Core)
{
    return HVUSB_AcquireLockAt(Core->Lock, KeGetCurrentIrql());
}

VOID HVUSB_UnlockPower(PHVUSB_POWER_CORE Core, KIRQL Irql)
{
    HVUSB_ReleaseLockAt(Core->Lock, Irql);
}

//
// Idle timer
//

#define HVUSB_100NS_PER_SECOND (10LL * 1000 * 1000)

// Power lock held: the timer stands for a run, pending.
static BOOLEAN HVUSB_IdleTimerRunsLocked(PHVUSB_POWER_CORE Core)
{
    return (BOOLEAN)(Core->IdleFlags != 0 && Core->IdleTimerRun != 0 && !KeReadStateTimer(&Core->IdleTimer));
}

// With OnlyIfExpired only a timer that has fired is set anew; one still running, never armed or
// cancelled is left alone.
VOID HVUSB_ArmIdleTimerLocked(PHVUSB_POWER_CORE Core, ULONG Seconds, UCHAR OnlyIfExpired)
{
    BOOLEAN expired;
    BOOLEAN held = FALSE;
    LARGE_INTEGER now;
    LARGE_INTEGER due;

    // Traffic restarts a running timer often: the restart moves the deadline, not the timer.
    if (HVUSB_IdleTimerRunsLocked(Core)) {
        if (!OnlyIfExpired) {
            KeQuerySystemTime(&now);
            // With Seconds 5, a run set at second 0 and restarted at second 3 gets its deadline at
            // 8. The timer still fires at 5, and HVUSB_IdleTimerFiredLocked sets it for the rest.
            Core->IdleDeadline = now.QuadPart + (LONGLONG)Seconds * HVUSB_100NS_PER_SECOND;
            Core->IdleTimerRun = 1;
        }
        return;
    }
    expired = KeReadStateTimer(&Core->IdleTimer);
    // The hold of an expired run belongs to its DPC, which may not have released it yet, so a new
    // run takes its own even while IdleFlags is still set.
    if (Core->IdleFlags == 0 || expired) {
        // Fails once removal has begun; then nothing is armed.
        if (!NT_SUCCESS(IoAcquireRemoveLock(Core->RemoveLock, &Core->IdleTimer))) {
            return;
        }
        Core->IdleFlags = 1;
        InterlockedIncrement(Core->TimerRefs);
        held = TRUE;
    }
    if (!expired && OnlyIfExpired) {
        if (held) {
            Core->IdleFlags = 0;
            IoReleaseRemoveLock(Core->RemoveLock, &Core->IdleTimer);
            InterlockedDecrement(Core->TimerRefs);
        }
        return;
    }
    KeQuerySystemTime(&now);
    Core->IdleDeadline = now.QuadPart + (LONGLONG)Seconds * HVUSB_100NS_PER_SECOND;
    Core->IdleTimerRun = 1;
    // A negative due time is relative, in 100 ns units: 5 seconds gives -50,000,000.
    due.QuadPart = -(LONGLONG)Seconds * HVUSB_100NS_PER_SECOND;
    KeSetTimer(&Core->IdleTimer, due, &Core->IdleTimerDpc);
}

BOOLEAN HVUSB_StopIdleTimerLocked(PHVUSB_POWER_CORE Core)
{
    WriteRelease(&Core->IdleQuiet, 0);
    Core->IdleTimerRun = 0;
    // FALSE means the timer was not queued. If it has fired, the hold is the DPC's to release, and
    // releasing it here too would give it back twice.
    if (!KeCancelTimer(&Core->IdleTimer)) {
        return FALSE;
    }
    IoReleaseRemoveLock(Core->RemoveLock, &Core->IdleTimer);
    InterlockedDecrement(Core->TimerRefs);
    KeInitializeTimer(&Core->IdleTimer);
    Core->IdleFlags = 0;
    return TRUE;
}

BOOLEAN HVUSB_PauseIdleTimerLocked(PHVUSB_POWER_CORE Core)
{
    if (!HVUSB_IdleTimerRunsLocked(Core)) {
        return FALSE;
    }
    // The timer stays queued with its hold. A plain restart turns 2 back into 1; one with
    // OnlyIfExpired leaves it for the DPC to drop.
    Core->IdleTimerRun = 2;
    return TRUE;
}

// On TRUE the hold goes on with the timer and must not be released. On FALSE the DPC owes one
// release, even when the timer was set again, as that run took its own hold.
BOOLEAN HVUSB_IdleTimerFiredLocked(PHVUSB_POWER_CORE Core)
{
    LARGE_INTEGER now;
    LARGE_INTEGER due;

    // Set again or stopped since it fired: whoever did that owns the timer now.
    if (!KeReadStateTimer(&Core->IdleTimer)) {
        return FALSE;
    }
    if (Core->IdleTimerRun == 2) {
        WriteRelease(&Core->IdleQuiet, 0);
        Core->IdleTimerRun = 0;
        Core->IdleFlags = 0;
        // Clears the signaled state, so that a later arm does not take the dropped run for an
        // expired one.
        KeInitializeTimer(&Core->IdleTimer);
        return FALSE;
    }
    if (Core->IdleTimerRun == 1) {
        KeQuerySystemTime(&now);
        if (Core->IdleDeadline > now.QuadPart) {
            // A positive due time is absolute system time, so the saved deadline is used as it
            // stands.
            due.QuadPart = Core->IdleDeadline;
            KeSetTimer(&Core->IdleTimer, due, &Core->IdleTimerDpc);
            return TRUE;
        }
    }
    Core->IdleTimerRun = 0;
    return FALSE;
}

VOID HVUSB_IdleTimerHoldDone(PHVUSB_POWER_CORE Core)
{
    IoReleaseRemoveLock(Core->RemoveLock, &Core->IdleTimer);
    InterlockedDecrement(Core->TimerRefs);
}

//
// Idle request
//

PHVUSB_IDLE_REQUEST HVUSB_BuildIdleRequest(CCHAR StackSize, USB_IDLE_CALLBACK Callback, PVOID Context,
                                           PIO_COMPLETION_ROUTINE Done)
{
    PHVUSB_IDLE_REQUEST block =
        (PHVUSB_IDLE_REQUEST)ExAllocatePoolWithTag(NonPagedPool, sizeof(HVUSB_IDLE_REQUEST), HVUSB_POWER_TAG);
    PIO_STACK_LOCATION next;

    if (block == NULL) {
        return NULL;
    }
    block->Irp = IoAllocateIrp((CCHAR)(StackSize + 1), FALSE);
    if (block->Irp == NULL) {
        ExFreePoolWithTag(block, HVUSB_POWER_TAG);
        return NULL;
    }
    block->Info.IdleCallback = Callback;
    block->Info.IdleContext = Context;
    block->Shares = 1;                          // the completion's
    block->Lowering = 0;
    block->PowerUpOwed = 0;
    next = IoGetNextIrpStackLocation(block->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    // The driver below gets a pointer into the block, not a copy, so the block must live until the
    // IRP completes.
    next->Parameters.DeviceIoControl.Type3InputBuffer = &block->Info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    // Done runs on success, failure and cancel alike; otherwise nobody would give back the
    // completion's share.
    IoSetCompletionRoutine(block->Irp, Done, block, TRUE, TRUE, TRUE);
    return block;
}

// Does not look at Shares: call it directly only while no one else can hold the block.
VOID HVUSB_FreeIdleRequest(PHVUSB_IDLE_REQUEST Block)
{
    IoFreeIrp(Block->Irp);
    ExFreePoolWithTag(Block, HVUSB_POWER_TAG);
}

// Reading the pointer and counting the share under one lock hold keeps the block from being freed
// in between, provided it is unpublished under that lock before the completion's share is dropped.
PHVUSB_IDLE_REQUEST HVUSB_ShareIdleRequestLocked(PHVUSB_POWER_CORE Core)
{
    PHVUSB_IDLE_REQUEST block = Core->IdleRequestBlock;

    if (block != NULL) {
        InterlockedIncrement(&block->Shares);
    }
    return block;
}

VOID HVUSB_DropIdleShare(PHVUSB_IDLE_REQUEST Block)
{
    if (InterlockedDecrement(&Block->Shares) == 0) {
        HVUSB_FreeIdleRequest(Block);
    }
}

BOOLEAN HVUSB_CancelPublishedIdleRequest(PHVUSB_POWER_CORE Core)
{
    PHVUSB_IDLE_REQUEST block;
    KIRQL irql = HVUSB_LockPower(Core);

    block = HVUSB_ShareIdleRequestLocked(Core);
    HVUSB_UnlockPower(Core, irql);
    if (block == NULL) {
        return FALSE;
    }
    // Called without the lock: the cancel can complete the IRP within this call, and a completion
    // that takes the power lock, as HVUSB_QueueIdleCompletion does, would deadlock. The result is
    // ignored, so TRUE means a request was published, not that it was cancelled.
    IoCancelIrp(block->Irp);
    HVUSB_DropIdleShare(block);
    return TRUE;
}

// No share is taken or dropped here. On FALSE the caller still has Irp and Block to deal with.
BOOLEAN HVUSB_QueueIdleCompletion(PHVUSB_POWER_CORE Core, PDEVICE_OBJECT Device, PIRP Irp, PHVUSB_IDLE_REQUEST Block)
{
    PHVUSB_IDLE_COMPLETION record =
        (PHVUSB_IDLE_COMPLETION)ExAllocatePoolWithTag(NonPagedPool, sizeof(HVUSB_IDLE_COMPLETION), HVUSB_POWER_TAG);
    KIRQL irql;

    if (record == NULL) {
        return FALSE;
    }
    record->DeviceObject = Device;
    record->Irp = Irp;
    record->Block = Block;
    irql = HVUSB_LockPower(Core);
    InsertTailList(&Core->IdleCompletionList, &record->Link);
    HVUSB_UnlockPower(Core, irql);
    return TRUE;
}

// Once unlinked under the lock, the entry belongs to this caller alone and is read and freed
// without it. With an empty list the out parameters stay unwritten.
BOOLEAN HVUSB_TakeIdleCompletion(PHVUSB_POWER_CORE Core, PDEVICE_OBJECT* Device, PIRP* Irp,
                                 PHVUSB_IDLE_REQUEST* Block)
{
    PLIST_ENTRY entry = NULL;
    PHVUSB_IDLE_COMPLETION record;
    KIRQL irql = HVUSB_LockPower(Core);

    if (!IsListEmpty(&Core->IdleCompletionList)) {
        entry = RemoveHeadList(&Core->IdleCompletionList);
    }
    HVUSB_UnlockPower(Core, irql);
    if (entry == NULL) {
        return FALSE;
    }
    record = CONTAINING_RECORD(entry, HVUSB_IDLE_COMPLETION, Link);
    *Device = record->DeviceObject;
    *Irp = record->Irp;
    *Block = record->Block;
    ExFreePoolWithTag(record, HVUSB_POWER_TAG);
    return TRUE;
}

//
// Records of driver-issued device requests
//

PHVUSB_POWER_REQUEST_RECORD HVUSB_PowerRecordAdd(PHVUSB_POWER_CORE Core, ULONG Current, DEVICE_POWER_STATE State,
                                                 PVOID Context)
{
    PHVUSB_POWER_REQUEST_RECORD record;
    BOOLEAN needed = TRUE;
    KIRQL irql = HVUSB_LockPower(Core);

    if (IsListEmpty(&Core->PowerRequestList)) {
        needed = Current != (ULONG)State;
    } else {
        // The tail is the newest request and tells where the device is heading. With Current D0
        // and a D2 request in flight, a call for D0 must still be recorded.
        record = CONTAINING_RECORD(Core->PowerRequestList.Blink, HVUSB_POWER_REQUEST_RECORD, Link);
        needed = record->TargetState != State;
    }
    HVUSB_UnlockPower(Core, irql);
    if (!needed) {
        return NULL;
    }
    record = (PHVUSB_POWER_REQUEST_RECORD)ExAllocatePoolWithTag(NonPagedPool, sizeof(*record), HVUSB_POWER_TAG);
    if (record == NULL) {
        return NULL;
    }
    record->Core = Core;
    record->TargetState = State;
    record->Context = Context;
    record->Irp = NULL;
    record->Shares = 2;                         // the request call's and the completion's
    record->Sending = 0;
    record->Claimed = 0;
    irql = HVUSB_LockPower(Core);
    InsertTailList(&Core->PowerRequestList, &record->Link);
    HVUSB_UnlockPower(Core, irql);
    return record;
}

// Power lock held. TRUE when this was the last share: the record is unlinked and the caller frees it.
static BOOLEAN HVUSB_DropPowerRecordShareLocked(PHVUSB_POWER_REQUEST_RECORD Record)
{
    if (--Record->Shares != 0) {
        return FALSE;
    }
    RemoveEntryList(&Record->Link);
    return TRUE;
}

// Uses up the caller's share either way, so Record must not be touched after return. On success
// Shares goes from 2 to 1 here and to 0 in HVUSB_PowerRecordDone, or the other way round.
NTSTATUS HVUSB_PowerRecordRequest(PHVUSB_POWER_REQUEST_RECORD Record, PDEVICE_OBJECT Pdo, UCHAR Minor,
                                  PREQUEST_POWER_COMPLETE Done)
{
    PHVUSB_POWER_CORE core = Record->Core;
    POWER_STATE state;
    PIRP irp = NULL;
    BOOLEAN last;
    NTSTATUS status;
    KIRQL irql = HVUSB_LockPower(core);

    Record->Sending = 1;
    HVUSB_UnlockPower(core, irql);
    state.DeviceState = Record->TargetState;
    // The lock is free here because the IRP may arrive, and even complete, before this returns.
    // Sending lets HVUSB_PowerRecordClaim match it meanwhile, and this call's share keeps Record
    // valid.
    status = PoRequestPowerIrp(Pdo, Minor, state, Done, Record, &irp);
    irql = HVUSB_LockPower(core);
    Record->Sending = 0;
    if (!NT_SUCCESS(status)) {
        Record->Shares = 1;                     // no completion will come
    } else if (Record->Shares == 2 && Record->Irp == NULL) {
        // Not completed yet, so the IRP is still alive; bound already when it overtook this call.
        Record->Irp = irp;
    }
    last = HVUSB_DropPowerRecordShareLocked(Record);
    HVUSB_UnlockPower(core, irql);
    if (last) {
        ExFreePoolWithTag(Record, HVUSB_POWER_TAG);
    }
    return status;
}

// Core and context are copied out first, since the record may be freed below.
PVOID HVUSB_PowerRecordDone(PVOID DoneContext)
{
    PHVUSB_POWER_REQUEST_RECORD record = (PHVUSB_POWER_REQUEST_RECORD)DoneContext;
    PHVUSB_POWER_CORE core = record->Core;
    PVOID context = record->Context;
    BOOLEAN last;
    KIRQL irql = HVUSB_LockPower(core);

    record->Irp = NULL;                         // freed by the power manager once this returns
    last = HVUSB_DropPowerRecordShareLocked(record);
    HVUSB_UnlockPower(core, irql);
    if (last) {
        ExFreePoolWithTag(record, HVUSB_POWER_TAG);
    }
    return context;
}

// An exact match over the whole list comes before a match by state. If an older D0 record is still
// being sent and a newer one is bound to Irp, a single pass would pick the older.
BOOLEAN HVUSB_PowerRecordClaim(PHVUSB_POWER_CORE Core, PIRP Irp, DEVICE_POWER_STATE State)
{
    PHVUSB_POWER_REQUEST_RECORD match = NULL;
    KIRQL irql = HVUSB_LockPower(Core);

    for (PLIST_ENTRY e = Core->PowerRequestList.Flink; e != &Core->PowerRequestList && match == NULL; e = e->Flink) {
        PHVUSB_POWER_REQUEST_RECORD record = CONTAINING_RECORD(e, HVUSB_POWER_REQUEST_RECORD, Link);
        if (record->Irp == Irp) {
            match = record;
        }
    }
    // Only while a request is being made is its IRP unknown; a known one is never matched by state.
    for (PLIST_ENTRY e = Core->PowerRequestList.Flink; e != &Core->PowerRequestList && match == NULL; e = e->Flink) {
        PHVUSB_POWER_REQUEST_RECORD record = CONTAINING_RECORD(e, HVUSB_POWER_REQUEST_RECORD, Link);
        if (record->Sending && record->Irp == NULL && record->TargetState == State) {
            match = record;
            match->Irp = Irp;
        }
    }
    if (match != NULL) {
        match->Claimed = 1;
    }
    HVUSB_UnlockPower(Core, irql);
    return (BOOLEAN)(match != NULL);
}

BOOLEAN HVUSB_PowerRecordsOutstanding(PHVUSB_POWER_CORE Core)
{
    KIRQL irql = HVUSB_LockPower(Core);
    BOOLEAN any = !IsListEmpty(&Core->PowerRequestList);

    HVUSB_UnlockPower(Core, irql);
    return any;
}

VOID HVUSB_FixCapabilityMap(PDEVICE_CAPABILITIES Capabilities)
{
    DEVICE_POWER_STATE* map = Capabilities->DeviceState;
    BOOLEAN flatten = FALSE;

    map[PowerSystemWorking] = PowerDeviceD0;
    for (ULONG s = PowerSystemSleeping1; s <= PowerSystemSleeping3; s++) {
        // PowerDeviceUnspecified is 0 and PowerDeviceD0 is 1, so one test catches both. S1 at D1,
        // S2 unspecified and S3 at D3 ends with D3 for S1 through shutdown.
        if (map[s] <= PowerDeviceD0) {
            flatten = TRUE;
        }
    }
    if (flatten) {
        for (ULONG s = PowerSystemSleeping1; s <= PowerSystemShutdown; s++) {
            map[s] = PowerDeviceD3;
        }
    }
}

static NTSTATUS HVUSB_PowerCapabilitiesDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, EVENT_INCREMENT, FALSE);
    // Stops completion here, so that the IRP stays valid for the sender to read its status and
    // free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Zeroing leaves the whole DeviceState map unspecified. If the query fills in nothing, the idle
// state becomes D2 and S1 through shutdown become D3.
static VOID HVUSB_PresetCapabilities(PDEVICE_CAPABILITIES Caps)
{
    RtlZeroMemory(Caps, sizeof(*Caps));
    Caps->Size = sizeof(DEVICE_CAPABILITIES);
    Caps->Version = 1;
    Caps->Address = 0xFFFFFFFF;
    Caps->UINumber = 0xFFFFFFFF;
    Caps->Removable = 0;
    Caps->SurpriseRemovalOK = 1;
}

// Keeps the last entry at D2 or shallower, in order of system state. Working at D0, S1 at D1, S2
// at D2 and the rest at D3 gives D2.
static ULONG HVUSB_IdleStateOf(const DEVICE_CAPABILITIES* Caps)
{
    ULONG state = PowerDeviceUnspecified;

    for (ULONG s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
        if (Caps->DeviceState[s] <= PowerDeviceD2) {
            state = Caps->DeviceState[s];
        }
    }
    if (state == PowerDeviceUnspecified || state == PowerDeviceD0) {
        state = PowerDeviceD2;
    }
    return state;
}

// A failed query still has its map evaluated and fixed; only a failed IRP allocation leaves
// *IdleDeviceState unwritten.
NTSTATUS HVUSB_ReadPowerCapabilities(PDEVICE_OBJECT Pdo, PDEVICE_CAPABILITIES Caps, PULONG IdleDeviceState)
{
    PIO_STACK_LOCATION next;
    KEVENT event;
    NTSTATUS status;
    PIRP irp;

    HVUSB_PresetCapabilities(Caps);
    irp = IoAllocateIrp(Pdo->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = Caps;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, HVUSB_PowerCapabilitiesDone, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(Pdo, irp);
    if (status == STATUS_PENDING) {
        // The event lives on this stack, so the wait has no timeout, and KernelMode keeps the
        // stack resident.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);

    *IdleDeviceState = HVUSB_IdleStateOf(Caps);
    // In units of 100 microseconds: 4000 is 0.4 s and 5000 is 0.5 s.
    Caps->D1Latency = 4000;
    Caps->D2Latency = 5000;
    // Must follow the choice of idle state. With S1 unspecified, S2 and S3 at D1 and the rest at
    // D3, the choice is D1; from the flattened map it would be D2.
    HVUSB_FixCapabilityMap(Caps);
    return status;
}

NTSTATUS HVUSB_QueuePowerUpWorkItem(PDEVICE_OBJECT Owner, PVOID Extension, PIRP Irp, PIO_WORKITEM_ROUTINE Routine,
                                    ULONG Tag)
{
    PHVUSB_POWER_UP_WORK work = (PHVUSB_POWER_UP_WORK)ExAllocatePoolWithTag(NonPagedPool, sizeof(*work), Tag);

    if (work == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->WorkItem = IoAllocateWorkItem(Owner);
    if (work->WorkItem == NULL) {
        ExFreePoolWithTag(work, Tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->Extension = Extension;
    work->Irp = Irp;
    work->Tag = Tag;
    // Marked before queuing, since the routine may complete Irp before IoQueueWorkItem returns.
    // Both allocations come earlier, so a failure leaves Irp unmarked.
    IoMarkIrpPending(Irp);
    IoQueueWorkItem(work->WorkItem, Routine, DelayedWorkQueue, work);
    return STATUS_PENDING;
}

// The work item goes first, because its pointer is read from the block.
VOID HVUSB_FreePowerUpWork(PHVUSB_POWER_UP_WORK Work)
{
    IoFreeWorkItem(Work->WorkItem);
    ExFreePoolWithTag(Work, Work->Tag);
}
