// The common dispatch routine of a port and its dispatch queue: state checks, the pass to the top of the PnP
// stack, the remove-lock reference of each request, the requests run at once, the queueing (power requests
// first) on the cancel-safe queue, the flush at deletion and the hold of a REMOVE.
#include "hvusb.h"
#include "usblock.h"
#include "hvusb_power.h"

#define HVSER_FORWARD_TAG 0x43495250    // "CIRP"

// Device-control codes run on the caller's thread.
static const ULONG kDirectCodes[] = {
    IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_WAIT_ON_MASK, IOCTL_HVUSB_SYSTEM_POWER, IOCTL_HVUSB_DEVICE_POWER,
};

// PnP minors run on the caller's thread.
static const UCHAR kDirectPnpMinors[] = {
    IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_INTERFACE, IRP_MN_QUERY_RESOURCES,
    IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_QUERY_DEVICE_TEXT, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
    IRP_MN_READ_CONFIG, IRP_MN_WRITE_CONFIG, IRP_MN_EJECT, IRP_MN_SET_LOCK, IRP_MN_QUERY_ID,
    IRP_MN_QUERY_PNP_DEVICE_STATE, IRP_MN_QUERY_BUS_INFORMATION, IRP_MN_DEVICE_USAGE_NOTIFICATION,
    IRP_MN_QUERY_LEGACY_BUS_INFORMATION,
};

static BOOLEAN HVUSB_RunsAtOnce(PIO_STACK_LOCATION Stack)
{
    if (Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        for (ULONG code : kDirectCodes) {
            if (code == Stack->Parameters.DeviceIoControl.IoControlCode) {
                return TRUE;
            }
        }
    } else if (Stack->MajorFunction == IRP_MJ_PNP) {
        for (UCHAR minor : kDirectPnpMinors) {
            if (minor == Stack->MinorFunction) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

NTSTATUS HVUSB_CompleteAtOnce(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

static BOOLEAN HVUSB_IsCreateOrClose(PIRP Irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    return major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE;
}

VOID HVUSB_ReleaseRequestReference(PHVSER_PORT_EXTENSION Port, PIRP Irp, volatile LONG* Counter)
{
    if (HVUSB_IsCreateOrClose(Irp)) {
        IoReleaseRemoveLock(&Port->RemoveLock, NULL);
        InterlockedDecrement(&Port->OpenRefCount);
    } else {
        IoReleaseRemoveLock(&Port->RemoveLock, Irp);
        InterlockedDecrement(Counter);
    }
}

// PnP state check under DispatchLock: a removed port takes PnP requests only on its listed proxies (an
// older proxy's REMOVE must still be served). REMOVE and QUERY_REMOVE mark the port at once when they are
// its own. FALSE: refuse.
static BOOLEAN HVUSB_AdmitPnp(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Arrival, UCHAR Minor)
{
    BOOLEAN admit = TRUE;
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    if ((Port->PnpFlags & HVUSB_PNP_REMOVED) && !HVSER_IsListedProxy(Port, Arrival)) {
        admit = FALSE;
    } else if (HVSER_IsOwnPnpRequest(Port, Arrival, TRUE)) {
        if (Minor == IRP_MN_REMOVE_DEVICE) {
            Port->PnpFlags |= HVUSB_PNP_REMOVED;
        } else if (Minor == IRP_MN_QUERY_REMOVE_DEVICE) {
            Port->PnpFlags |= HVUSB_PNP_REMOVE_QUERIED;
        }
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return admit;
}

static BOOLEAN HVUSB_GoesToStackTop(PHVSER_PORT_EXTENSION Port, const HVUSB_PORT_STATE& State,
                                    PDEVICE_OBJECT DeviceObject, UCHAR Major)
{
    return DeviceObject == Port->Usb.Self && HVUSB_StateStarted(State) &&
           State.PortType == HVUSB_PORT_DATA && (State.RoutedOpen == 1 || Major == IRP_MJ_CREATE);
}

// The reference is taken under DispatchLock with the deletion mark checked, so no request takes one once
// the deletion has begun to wait for them.
static NTSTATUS HVUSB_TakeReference(PHVSER_PORT_EXTENSION Port, PIRP Irp, UCHAR Major)
{
    NTSTATUS status;
    KIRQL irql;

    if (Major == IRP_MJ_CLOSE) {
        return STATUS_SUCCESS;                  // a close gives back its create's reference
    }
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    if (Port->Deleting) {
        status = STATUS_DELETE_PENDING;
    } else {
        status = IoAcquireRemoveLock(&Port->RemoveLock, Major == IRP_MJ_CREATE ? NULL : Irp);
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(Major == IRP_MJ_CREATE ? &Port->OpenRefCount : &Port->IrpRefCount);
    }
    return status;
}

// A request the port refuses before it holds a reference is completed with Status; a power request is not
// the port's to fail, so it goes down to the bus driver untouched.
static NTSTATUS HVSER_RefuseUnheld(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status)
{
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        return HVUSB_PassPowerDownUntouched(Irp, Port);
    }
    return HVUSB_CompleteAtOnce(Irp, Status);
}

// A device no listed port serves is a proxy its removal has unlinked, its port perhaps still waiting for the
// requests that hold it. A power request goes down to the bus driver; a close gives back the create reference
// its file holds (the port's deletion waits for it); anything else is refused.
static NTSTATUS HVSER_ServeUnlinkedProxy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PHVSER_PROXY_EXTENSION proxy = (PHVSER_PROXY_EXTENSION)DeviceObject->DeviceExtension;
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;

    if (proxy == NULL || proxy->ProxyDeviceObject != DeviceObject) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
    }
    if (major == IRP_MJ_POWER) {
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(proxy->LowerDeviceObject, Irp);
    }
    if (major == IRP_MJ_CLOSE && proxy->PortDeviceObject != NULL) {
        HVUSB_ReleaseRequestReference(HVUSB_Port(proxy->PortDeviceObject), Irp, NULL);
        return HVUSB_CompleteAtOnce(Irp, STATUS_SUCCESS);
    }
    return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
}

// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS HVUSB_DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_PNP) {
        // PnP comes at PASSIVE_LEVEL only; sent higher it would be queued to the dispatch thread and its
        // handlers' own checks would never see the caller's level.
        PAGED_CODE();
    }
    KIRQL irql = KeGetCurrentIrql();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT portDevice = HVSER_FindPortDevice(DeviceObject, irql);
    PHVSER_PORT_EXTENSION port;
    HVUSB_PORT_STATE state;
    UCHAR deleted = 0;
    NTSTATUS status;

    if (portDevice == NULL) {
        HVUSB_TraceIrp(Irp, stack, DeviceObject, NULL, irql);
        return HVSER_ServeUnlinkedProxy(DeviceObject, Irp);
    }
    port = HVUSB_Port(portDevice);
    HVUSB_TraceIrp(Irp, stack, DeviceObject, portDevice, irql);
    if (HVUSB_ControlFileRefused(Irp)) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    state = HVUSB_PortState(port);
    if (state.Deleting) {
        return HVSER_RefuseUnheld(port, Irp, STATUS_DELETE_PENDING);
    }
    if (stack->MajorFunction == IRP_MJ_PNP && !HVUSB_AdmitPnp(port, DeviceObject, stack->MinorFunction)) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
    }
    if (HVUSB_GoesToStackTop(port, state, DeviceObject, stack->MajorFunction)) {
        return HVSER_ForwardToStackTop(portDevice, Irp, HVSER_FORWARD_TAG);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode) == METHOD_NEITHER) {
        return HVUSB_CompleteAtOnce(Irp, STATUS_UNSUCCESSFUL);
    }
    if (stack->MajorFunction == IRP_MJ_POWER && HVUSB_PowerPreCheck(Irp, port, &status)) {
        return status;
    }
    status = HVUSB_TakeReference(port, Irp, stack->MajorFunction);
    if (!NT_SUCCESS(status)) {
        return HVSER_RefuseUnheld(port, Irp, status);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && !HVUSB_StateStarted(state) && !state.PortOpen &&
        HVUSB_ResidentSetting() == 0) {
        HVUSB_ReleaseRequestReference(port, Irp, &port->IrpRefCount);
        return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_PURGE) {
        InterlockedExchange(&port->PurgeSequence, 1);
    }
    if (HVUSB_RunsAtOnce(stack)) {
        return HVSER_ProcessIrp(portDevice, DeviceObject, Irp, &deleted, 0);
    }
    return HVSER_QueueIrp(port, DeviceObject, Irp, irql);
}

//
// Dispatch queue
//

#define HVSER_DISPATCH_ENTRY_SLOT 0  // Tail.Overlay.DriverContext index of a queued request: its entry

PHVUSB_QUEUE_ENTRY HVSER_DispatchEntryOf(PIRP Irp)
{
    return (PHVUSB_QUEUE_ENTRY)Irp->Tail.Overlay.DriverContext[HVSER_DISPATCH_ENTRY_SLOT];
}

VOID HVSER_InitDispatchQueue(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_InitIrpQueue(&Port->DispatchQueue, &Port->DispatchLock, HVUSB_QueuedIrpCancelRoutine, Port);
}

// DispatchLock held. The entry of a request that left the queue goes back for the next one.
static VOID HVSER_GiveBackEntryLocked(PHVSER_PORT_EXTENSION Port, PHVUSB_QUEUE_ENTRY Entry)
{
    Entry->Irp = NULL;
    InsertTailList(&Port->QueueEntryFreeList, &Entry->Link);
}

static VOID HVSER_GiveBackEntry(PHVSER_PORT_EXTENSION Port, PHVUSB_QUEUE_ENTRY Entry)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    HVSER_GiveBackEntryLocked(Port, Entry);
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

static PHVUSB_QUEUE_ENTRY HVUSB_TakeQueueEntry(PHVSER_PORT_EXTENSION Port, KIRQL CallerIrql)
{
    PHVUSB_QUEUE_ENTRY entry = NULL;
    KIRQL irql = HVUSB_AcquireLockAt(&Port->DispatchLock, CallerIrql);

    if (!IsListEmpty(&Port->QueueEntryFreeList)) {
        entry = CONTAINING_RECORD(RemoveHeadList(&Port->QueueEntryFreeList), HVUSB_QUEUE_ENTRY, Link);
    }
    HVUSB_ReleaseLockAt(&Port->DispatchLock, irql);
    if (entry == NULL) {
        entry = (PHVUSB_QUEUE_ENTRY)ExAllocatePoolWithTag(NonPagedPool, sizeof(*entry), HVUSB_POOL_TAG);
        if (entry != NULL) {
            InterlockedIncrement(&Port->DispatchEntriesAllocated);
        }
    }
    return entry;
}

// Whether the port still takes requests, read under DispatchLock. A deletion that begins after this look
// closes the queue before it flushes it, so the insert that follows is refused or flushed, never left.
static NTSTATUS HVSER_MayQueue(PHVSER_PORT_EXTENSION Port, KIRQL CallerIrql)
{
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = HVUSB_AcquireLockAt(&Port->DispatchLock, CallerIrql);

    if (Port->Deleting) {
        status = STATUS_DELETE_PENDING;
    } else if (Port->ThreadSlot < 0) {
        status = STATUS_CANCELLED;
    }
    HVUSB_ReleaseLockAt(&Port->DispatchLock, irql);
    return status;
}

// The request goes into the dispatch queue with its entry, a power request behind the power requests at the
// head, any other at the tail: STATUS_PENDING, or the status it is refused with (it is not queued then).
static NTSTATUS HVSER_QueueForDispatch(PHVSER_PORT_EXTENSION port, PDEVICE_OBJECT ArrivalDevice, PIRP Irp,
                                       KIRQL CallerIrql)
{
    PHVUSB_QUEUE_ENTRY entry = HVUSB_TakeQueueEntry(port, CallerIrql);
    NTSTATUS status;

    if (entry == NULL) {
        HVUSB_Trace(port, 1, "no queue entry");
        return STATUS_NO_MEMORY;
    }
    entry->Irp = Irp;
    entry->ArrivalDevice = ArrivalDevice;
    entry->HeldForPowerUp = 0;
    entry->ControlFile = HVUSB_ControlFileOp(port, Irp) ? 1 : 0;
    Irp->Tail.Overlay.DriverContext[HVSER_DISPATCH_ENTRY_SLOT] = entry;

    status = HVSER_MayQueue(port, CallerIrql);
    if (status == STATUS_PENDING) {
        // Counted before it is linked: the dispatch thread may run it and count it out at once.
        InterlockedIncrement(&port->DispatchEntriesQueued);
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
            status = HVUSB_QueuePowerIrpFirst(&port->DispatchQueue, Irp);
        } else {
            status = HVUSB_IrpQueueInsert(&port->DispatchQueue, Irp, FALSE);
        }
        if (status != STATUS_PENDING) {
            InterlockedDecrement(&port->DispatchEntriesQueued);
        }
    }
    if (status != STATUS_PENDING) {
        HVSER_GiveBackEntry(port, entry);
    }
    return status;
}

// A power request is never ended here: the bus driver below must see it, so it goes down untouched with its
// reference given back.
static NTSTATUS HVSER_PassPowerDown(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLower(Port, Irp);
    NTSTATUS status;

    PoStartNextPowerIrp(Irp);
    if (lower == NULL) {
        HVUSB_ReleaseRequestReference(Port, Irp, &Port->IrpRefCount);
        return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(lower, Irp);
    // The request may be gone by now: its pointer is only the reference's tag.
    IoReleaseRemoveLock(&Port->RemoveLock, Irp);
    InterlockedDecrement(&Port->IrpRefCount);
    return status;
}

// A request the queue refused (the port being deleted, no entry, the queue closed by a flush) ends with
// Status; a power request goes down instead.
static NTSTATUS HVSER_RefuseQueued(PHVSER_PORT_EXTENSION port, PIRP Irp, NTSTATUS Status)
{
    IoSetCancelRoutine(Irp, NULL);
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        return HVSER_PassPowerDown(port, Irp);
    }
    HVUSB_ReleaseRequestReference(port, Irp, &port->IrpRefCount);
    return HVUSB_CompleteAtOnce(Irp, Status);
}

// The thread is told only after the IRP is in the queue, so that its next look finds it. A refused request
// gives back what its dispatch held and is completed (a power request goes down).
NTSTATUS HVSER_QueueIrp(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, KIRQL CallerIrql)
{
    NTSTATUS status = HVSER_QueueForDispatch(Port, ArrivalDevice, Irp, CallerIrql);

    if (status != STATUS_PENDING) {
        return HVSER_RefuseQueued(Port, Irp, status);
    }
    KeSetEvent(&gSlotTable[Port->ThreadSlot].IrpQueuedEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held: the queue unlinked the request for its cancel (status set). It is
// completed at PASSIVE_LEVEL by the interrupt thread, which also gives back its reference.
VOID HVUSB_QueuedIrpCancelRoutine(PVOID Owner, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Owner;
    KIRQL irql;

    KeAcquireSpinLock(&port->DispatchLock, &irql);
    HVSER_GiveBackEntryLocked(port, HVSER_DispatchEntryOf(Irp));
    InsertTailList(&port->DispatchCompletionList, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&port->DispatchLock, irql);
    InterlockedDecrement(&port->DispatchEntriesQueued);
    KeSetEvent(&port->DispatchListEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS HVSER_ForwardToStackTop(PDEVICE_OBJECT PortDevice, PIRP Irp, ULONG CallerTag)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PDEVICE_OBJECT top = NULL;
    NTSTATUS status;
    KIRQL irql;

    KeAcquireSpinLock(&port->DispatchLock, &irql);
    if (port->CurrentProxy != NULL) {
        top = IoGetAttachedDeviceReference(port->CurrentProxy);
    }
    if (top == NULL) {
        KeReleaseSpinLock(&port->DispatchLock, irql);
        HVUSB_Trace(port, 2, "no stack to forward to");
        return HVUSB_CompleteAtOnce(Irp, STATUS_DELETE_PENDING);
    }
    InterlockedIncrement(&port->ForwardedCount);
    KeReleaseSpinLock(&port->DispatchLock, irql);

    if (Irp->CurrentLocation == Irp->StackCount) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
    } else {
        IoSkipCurrentIrpStackLocation(Irp);
    }
    status = IoCallDriver(top, Irp);
    InterlockedDecrement(&port->ForwardedCount);
    ObDereferenceObject(top);
    return status;
}

static BOOLEAN HVSER_CameThrough(PIRP Irp, PVOID Arrival)
{
    return Arrival == NULL || HVSER_DispatchEntryOf(Irp)->ArrivalDevice == (PDEVICE_OBJECT)Arrival;
}


// Takes the queued requests that arrived on Arrival (all of them when null) and completes them with Status,
// closing the queue when asked. A request whose cancel routine is already running stays for that routine.
static VOID HVUSB_FlushQueued(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Arrival, NTSTATUS Status, BOOLEAN Close)
{
    LIST_ENTRY taken;

    InitializeListHead(&taken);
    HVUSB_IrpQueueTakeAll(&Port->DispatchQueue, HVSER_CameThrough, Arrival, &taken, Close);
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);

        HVSER_GiveBackEntry(Port, HVSER_DispatchEntryOf(irp));
        InterlockedDecrement(&Port->DispatchEntriesQueued);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            HVSER_PassPowerDown(Port, irp);
            continue;
        }
        HVUSB_ReleaseRequestReference(Port, irp, &Port->IrpRefCount);
        HVUSB_CompleteAtOnce(irp, Status);
    }
}

// Port deletion: closes the queue, completes every queued request with STATUS_CANCELLED and frees the spare
// entries.
VOID HVUSB_FlushDispatchQueue(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    HVUSB_FlushQueued(Port, NULL, STATUS_CANCELLED, TRUE);
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    while (!IsListEmpty(&Port->QueueEntryFreeList)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&Port->QueueEntryFreeList), HVUSB_QUEUE_ENTRY, Link),
                          HVUSB_POOL_TAG);
        InterlockedDecrement(&Port->DispatchEntriesAllocated);
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// A proxy that goes takes the requests that came through it along: they are refused, not left pending.
VOID HVUSB_FlushProxyRequests(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy)
{
    HVUSB_FlushQueued(Port, Proxy, STATUS_DELETE_PENDING, FALSE);
}

// DispatchLock held. FALSE holds a REMOVE (or QUERY_REMOVE) in the queue while other requests hold the lock:
// the dispatch thread passes over it until they have left.
BOOLEAN HVSER_CanRemoveDevice(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN mayRun = TRUE;

    if (stack->MajorFunction != IRP_MJ_PNP ||
        (stack->MinorFunction != IRP_MN_REMOVE_DEVICE && stack->MinorFunction != IRP_MN_QUERY_REMOVE_DEVICE) ||
        ReadAcquire(&Port->IrpRefCount) <= 1) {
        return TRUE;
    }
    // An older proxy's request only takes that proxy away; the live port's requests do not hold it.
    if (!HVSER_IsOwnPnpRequest(Port, stack->DeviceObject, TRUE)) {
        return TRUE;
    }
    HVUSB_Trace(Port, 4, "removal held: %d requests hold the port",
                (int)ReadAcquire(&Port->IrpRefCount));
    if (ReadUCharAcquire(&Port->Suspended)) {
        // The power-up is asked for directly: set at every look, the idle-cancel event would always be served
        // before the power-up it leads to, and the device would stay down with the removal held for ever.
        HVUSB_CancelIdleRequest(&Port->Usb, 6);
    } else {
        HVUSB_CancelIdleTimer(&Port->Usb, HVUSB_BUSY_DISPATCH, 1, 6);
    }
    // Driver-issued requests that only the port can end would hold the removal for ever.
    HVUSB_CancelWaitWake(Port, 6);
    HVUSB_CancelControlNotify(Port->Usb.Self);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        return FALSE;
    }
    KeAcquireSpinLockAtDpcLevel(&Port->WaitLock);
    if (Port->Usb.Power.IdleRequest != NULL || !IsListEmpty(&Port->Usb.Power.PowerRequestList)) {
        mayRun = FALSE;
    } else if (Port->DeviceFunction == HVUSB_FUNCTION_GPS && Port->Usb.PowerIrps.DeviceState != PowerDeviceD0) {
        mayRun = FALSE;
    }
    KeReleaseSpinLockFromDpcLevel(&Port->WaitLock);
    return mayRun;
}
