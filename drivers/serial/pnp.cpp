// PnP requests of a port: start, the stop and remove sequences, surprise removal, capabilities, device state. A request is
// the port's own when it came on the current proxy (or the port device); on an older proxy of a re-plugged
// port only that proxy is served, so the live binding is never touched by the old stack's teardown.
#include "hvusb.h"

// A handler passes the IRP down or completes it before returning, so the IRP may not be touched
// after the call. Deleted is written only by HVSER_PnpRemove, and only to 1, so the caller has to
// clear it before dispatching.
typedef NTSTATUS (*HVSER_PNP_HANDLER)(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted);

// Picks the stack a request continues on from the device it arrived on, not from the port's
// current binding. That is why a request on an older proxy still reaches its own lower device, and
// why HVSER_PnpSurpriseRemoval can clear CurrentProxy and still pass its IRP down afterwards.
PDEVICE_OBJECT HVSER_LowerOf(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice)
{
    if (ArrivalDevice == NULL || ArrivalDevice == PortDevice) {
        return HVUSB_Port(PortDevice)->Usb.LowerDevice;
    }
    return ((PHVSER_PROXY_EXTENSION)ArrivalDevice->DeviceExtension)->LowerDeviceObject;
}

// Call with DispatchLock held, as HVSER_IsOwn and HVSER_PnpQueryRemove do, because CurrentProxy
// changes under that lock.
BOOLEAN HVSER_IsOwnPnpRequest(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT ArrivalDevice, BOOLEAN NullCounts)
{
    if (ArrivalDevice == Port->Usb.Self || ArrivalDevice == Port->CurrentProxy) {
        return TRUE;
    }
    // NullCounts decides the case where no proxy is bound. After a surprise removal has set
    // CurrentProxy to NULL, the REMOVE that follows on the same proxy asks with TRUE and is still
    // the port's own, while a STOP asks with FALSE and is not.
    return NullCounts && Port->CurrentProxy == NULL;
}

// The answer is a snapshot: the lock is released before returning, so a caller that must act on
// the same state, as HVSER_PnpQueryRemove must, takes DispatchLock itself and calls
// HVSER_IsOwnPnpRequest.
static BOOLEAN HVSER_IsOwn(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT ArrivalDevice, BOOLEAN NullCounts)
{
    KIRQL irql;
    BOOLEAN own;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    own = HVSER_IsOwnPnpRequest(Port, ArrivalDevice, NullCounts);
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return own;
}

// Clears first and sets second, in one write under DispatchLock, so a bit named in both masks ends
// up set. The other holders of the lock see a change such as STARTED to STOPPED as a single step.
static VOID HVSER_ChangeFlags(PHVSER_PORT_EXTENSION Port, USHORT Clear, USHORT Set)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PnpFlags = (USHORT)((Port->PnpFlags & ~Clear) | Set);
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// Sends the IRP down and waits until the lower drivers have finished with it. The IRP is still
// ours on return, and the handlers here complete it themselves. The event lives on this stack, so
// the function must not return while the IRP is pending. Waiting also requires PASSIVE_LEVEL.
NTSTATUS HVSER_PassDownAndWait(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp)
{
    KEVENT event;
    NTSTATUS status;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HVUSB_SyncIrpCompletion, &event, TRUE, TRUE, TRUE);
    status = IoCallDriver(HVSER_LowerOf(PortDevice, ArrivalDevice), Irp);
    // Only a pended IRP needs the wait, and its final status is then in IoStatus. Otherwise the
    // value returned by IoCallDriver is already the result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

static NTSTATUS HVSER_PassDown(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp)
{
    return HVUSB_PassDownAndRelease(HVUSB_Port(PortDevice), HVSER_LowerOf(PortDevice, Arrival), Irp);
}

// Returns the same status it completes the IRP with, so a handler can end with one return
// statement and the dispatch result cannot differ from IoStatus.
static NTSTATUS HVSER_Complete(PDEVICE_OBJECT PortDevice, PIRP Irp, NTSTATUS Status)
{
    HVUSB_FinishRequest(HVUSB_Port(PortDevice), Irp, Status, FALSE);
    return Status;
}

//
// Start
//

static VOID HVSER_AfterStart(PHVSER_PORT_EXTENSION Port)
{
    // PRESENT is also what makes HVSER_FindOrCreatePortDevice refuse a second device with this
    // port name.
    HVSER_ChangeFlags(Port, 0, HVUSB_PNP_PRESENT | HVUSB_PNP_STARTED);
    // Undoes what a surprise removal left on a resident port. The two flags are cleared before the
    // data path, reader and writer are set going below, because the pipe threads read them without
    // a lock and would otherwise still see the device as gone.
    WriteUCharRelease(&Port->DeviceGone, 0);
    WriteUCharRelease(&Port->DeviceRemoving, 0);
    Port->ReadErrorCount = 0;
    Port->WriteErrorCount = 0;
    Port->ReadFailureLatch = 0;
    Port->BulkInFailureLatch = 0;
    Port->WriteFailureLatch = 0;
    Port->OpenFailureLatch = 0;
    // PortOpen can already be set here when a handle outlived the previous device or a stop. Its
    // data path is then started again at once, while a closed port only gets its comm feature set.
    if (Port->PortOpen) {
        HVUSB_StartDataPath(Port);
    } else {
        HVUSB_SetCommFeature(&Port->Usb, Port->Usb.Pipes.DataInterfaceNumber, 1, 0);
    }
    HVUSB_ResumeBulkInReader(&Port->Reader);
    HVUSB_ResumeWriter(&Port->Writer);
    // A COM name another device holds stays its own: this port is then a failed device, not a silent one.
    HVSER_ReportStartResult(Port, HVSER_CreatePortLinks(Port->Usb.Self));
    HVUSB_ReadServiceKeySettings(Port);
    HVUSB_NoteActivity(&Port->Usb, 0, 0, 0);
}

static NTSTATUS HVSER_PnpStart(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    // The lower drivers have to start before the device can be used, so the USB setup runs only
    // after START has come back successfully. A failure of either step becomes the status of the
    // IRP.
    NTSTATUS status = HVSER_PassDownAndWait(PortDevice, Arrival, Irp);

    if (NT_SUCCESS(status)) {
        status = HVUSB_StartUsbDevice(&port->Usb, 0);
        HVSER_TracePortDevices();
        if (NT_SUCCESS(status)) {
            HVSER_AfterStart(port);
        }
    }
    return HVSER_Complete(PortDevice, Irp, status);
}

//
// Stop
//

NTSTATUS HVSER_StopPortIo(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    BOOLEAN waitPending;
    USHORT dsr;
    KIRQL irql;

    KeAcquireSpinLock(&port->WaitLock, &irql);
    // The queue depth is read under WaitLock, the lock this queue was initialised with, so the
    // answer and the mask change below belong to the same moment.
    waitPending = (HVUSB_IrpQueueDepth(&port->WaitOnMaskQueue) != 0);
    if (waitPending) {
        // Published as SET_WAIT_MASK does: the read thread, still running, reads the mask without this lock.
        WriteULongRelease(&port->WaitMask, port->WaitMask | HVUSB_EV_DSR);
    }
    // A DSR change: the line drops (or, when it was down, comes up) so the pending wait sees the event.
    dsr = (USHORT)((port->UartState & HVUSB_EV_DSR) ? 0 : HVUSB_EV_DSR);
    KeReleaseSpinLock(&port->WaitLock, irql);
    if ((HVUSB_Flags(port) & HVUSB_PNP_PORT_OPEN) && waitPending) {
        HVSER_ProcessSerialEvents(port, dsr, HVUSB_EV_DSR, 0);
    }
    HVSER_TerminateReadThread(port, 2);
    // Above PASSIVE_LEVEL the function gives up here, with the read thread already told to end and
    // the write thread not yet touched. A caller that needs both stopped has to come in at
    // PASSIVE_LEVEL.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        HVUSB_Trace(port, 1, "port I/O stop above PASSIVE_LEVEL");
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_TerminateWriteThread(&port->Usb, 1);
    return STATUS_SUCCESS;
}

// The interrupt pipe and the port I/O are stopped before the device is deconfigured, since they
// use its pipes. STOPPED is set only when deconfiguration succeeds, and it tells HVSER_PnpStop
// that the work is done and HVSER_PnpCancelStop that there is something to restart.
static NTSTATUS HVSER_StopOwnPort(PHVSER_PORT_EXTENSION Port)
{
    NTSTATUS status;

    HVUSB_SuspendInterruptPipe(&Port->Usb, 1, 0, 0);
    HVSER_StopPortIo(Port->Usb.Self);
    status = HVUSB_DeconfigureDevice(Port->Usb.Self);
    if (NT_SUCCESS(status)) {
        HVSER_ChangeFlags(Port, HVUSB_PNP_STARTED, HVUSB_PNP_STOPPED);
    }
    return status;
}

// A refused query goes no further: the drivers below would complete it with success.
static NTSTATUS HVSER_PnpQueryStop(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    if (HVSER_IsOwn(port, Arrival, FALSE)) {
        status = HVSER_StopOwnPort(port);
        if (!NT_SUCCESS(status)) {
            HVUSB_Trace(port, 1, "QUERY_STOP refused: deconfiguration 0x%08X", (unsigned)status);
            return HVSER_Complete(PortDevice, Irp, status);
        }
        Irp->IoStatus.Status = status;
    }
    return HVSER_PassDown(PortDevice, Arrival, Irp);
}

static NTSTATUS HVSER_PnpStop(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    if (!HVSER_IsOwn(port, Arrival, FALSE)) {
        // A STOP may not fail, and an older proxy has no port I/O of its own to stop, so it only
        // reports success and goes down.
        Irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (!(HVUSB_Flags(port) & HVUSB_PNP_STOPPED)) {
        Irp->IoStatus.Status = HVSER_StopOwnPort(port);
    }
    return HVSER_PassDown(PortDevice, Arrival, Irp);
}

// A cancelled stop cannot be refused: the system goes on treating the port as started. A restart that falls
// short is reported as a failed device instead.
static NTSTATUS HVSER_PnpCancelStop(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    // On a cancelled stop the lower drivers must be running again before the port sends them
    // anything, so the IRP goes down first and the restart follows.
    HVSER_PassDownAndWait(PortDevice, Arrival, Irp);
    if (HVSER_IsOwn(port, Arrival, FALSE) && (HVUSB_Flags(port) & HVUSB_PNP_STOPPED)) {
        status = HVUSB_RestartAfterCancelStop(PortDevice, Irp);
        if (!NT_SUCCESS(status)) {
            HVUSB_Trace(port, 1, "restart after CANCEL_STOP: 0x%08X", (unsigned)status);
        }
        HVSER_ReportStartResult(port, NT_SUCCESS(status));
    }
    return HVSER_Complete(PortDevice, Irp, STATUS_SUCCESS);
}

//
// Remove
//

static NTSTATUS HVSER_PnpQueryRemove(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    BOOLEAN refused = FALSE;
    KIRQL irql;

    // The open check, the REMOVE_QUERIED flag and the idle timer are handled in one hold of
    // DispatchLock. Only an open port queried on its current proxy refuses; a query on an older
    // proxy goes on even while the port is open.
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    if (Arrival == port->CurrentProxy && port->PortOpen) {
        refused = TRUE;
    } else if (HVSER_IsOwnPnpRequest(port, Arrival, TRUE)) {
        port->PnpFlags |= HVUSB_PNP_REMOVE_QUERIED;
        HVUSB_CancelIdleTimer(&port->Usb, HVUSB_BUSY_DISPATCH, 1, 0);
    }
    KeReleaseSpinLock(&port->DispatchLock, irql);
    if (refused) {
        return HVSER_Complete(PortDevice, Irp, STATUS_UNSUCCESSFUL);
    }
    HVUSB_CancelWaitWake(port, 0);
    HVSER_SendGpsCommand(port, 1);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return HVSER_PassDown(PortDevice, Arrival, Irp);
}

static NTSTATUS HVSER_PnpCancelRemove(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    // The lower drivers leave their remove-pending state first, because the steps below may make
    // the port use the device again.
    NTSTATUS status = HVSER_PassDownAndWait(PortDevice, Arrival, Irp);

    if (HVSER_IsOwn(port, Arrival, TRUE) && (HVUSB_Flags(port) & HVUSB_PNP_REMOVE_QUERIED)) {
        HVSER_ChangeFlags(port, HVUSB_PNP_REMOVE_QUERIED, 0);
        // What the query took back: the idle count (its busy bit) and, on a device still low, wait-wake.
        HVUSB_NoteActivity(&port->Usb, HVUSB_BUSY_DISPATCH, 0, 18);
        if (port->RemoteWakeCapable == 1 && ReadUCharAcquire(&port->Suspended) == 1) {
            HVUSB_ArmWaitWake(port, 19);
        }
    }
    return HVSER_Complete(PortDevice, Irp, status);
}

static NTSTATUS HVSER_PnpSurpriseRemoval(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp,
                                         PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    // Runs only for the current proxy, and only while it is still bound. The later REMOVE finds
    // CurrentProxy NULL and finishes the port's teardown through the NullCounts rule.
    if (HVSER_IsOwn(port, Arrival, FALSE) && Arrival != PortDevice) {
        HVSER_ChangeFlags(port, HVUSB_PNP_PRESENT | HVUSB_PNP_STARTED, HVUSB_PNP_SURPRISE_REMOVED);
        if (port->InterfaceLinkName.Buffer != NULL) {
            IoSetDeviceInterfaceState(&port->InterfaceLinkName, FALSE);
        }
        // A client waiting on the notify request learns of the loss here, before the threads are
        // stopped, so it can close its handle.
        HVSER_NotifyDeviceGone(port);
        HVUSB_UnregisterControlInterface(port);
        KeAcquireSpinLock(&port->DispatchLock, &irql);
        port->CurrentProxy = NULL;
        KeReleaseSpinLock(&port->DispatchLock, irql);
        HVUSB_SuspendInterruptPipe(&port->Usb, 1, 0, 0);
        // The pipe threads look at these without the dispatch lock while they run.
        WriteUCharRelease(&port->DeviceGone, 1);
        WriteUCharRelease(&port->DeviceRemoving, 1);
        HVSER_StopPortIo(PortDevice);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return HVSER_PassDown(PortDevice, Arrival, Irp);
}

// Sends the REMOVE down the proxy's stack and detaches the proxy; the caller completes the REMOVE and then
// deletes the proxy (HVSER_FinishProxyRemove).
NTSTATUS HVSER_DetachProxyDevice(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Proxy, PIRP RemoveIrp)
{
    PHVSER_PROXY_EXTENSION proxyExt;
    NTSTATUS status;

    // The port device has no proxy extension, so the cast below would read the wrong structure for
    // it.
    if (Proxy == NULL || Proxy == PortDevice) {
        return STATUS_UNSUCCESSFUL;
    }
    proxyExt = (PHVSER_PROXY_EXTENSION)Proxy->DeviceExtension;
    // The detach has to wait until the lower drivers are done with the REMOVE, since the proxy
    // must stay attached while the IRP travels down. The IRP is then marked successful whatever
    // they returned, because a REMOVE may not fail.
    status = HVSER_PassDownAndWait(PortDevice, Proxy, RemoveIrp);
    IoDetachDevice(proxyExt->LowerDeviceObject);
    RemoveIrp->IoStatus.Status = STATUS_SUCCESS;
    return status;
}

// The REMOVE completes only when the port's fate is settled (deleted or resident); the proxy goes last.
static VOID HVSER_FinishProxyRemove(PDEVICE_OBJECT Proxy, PIRP RemoveIrp)
{
    IoCompleteRequest(RemoveIrp, IO_NO_INCREMENT);
    IoDeleteDevice(Proxy);
}

// Port-wide steps of the port's own REMOVE.
static VOID HVSER_RemoveOwnPort(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    HVSER_NotifyDeviceGone(port);
    HVUSB_UnregisterControlInterface(port);
    HVUSB_SuspendInterruptPipe(&port->Usb, 1, 0, 0);
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    // Clearing the binding here is one of the conditions HVSER_MayDeletePort tests. With PRESENT
    // cleared in the same hold, a port that stays resident can be taken by the next device with
    // its name.
    port->CurrentProxy = NULL;
    port->PnpFlags = (USHORT)((port->PnpFlags & ~(HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED)) |
                              HVUSB_PNP_REMOVED);
    KeReleaseSpinLock(&port->DispatchLock, irql);
    HVSER_CleanupPort(PortDevice, Irp);
}

// A port is deleted only when it is closed, has no current proxy, has no older proxies listed, and
// the resident setting is 0. For a re-plugged port, the REMOVE of the old proxy finds CurrentProxy
// set to the new one, so the port stays.
static BOOLEAN HVSER_MayDeletePort(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN mayDelete;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    mayDelete = !Port->PortOpen && Port->CurrentProxy == NULL && Port->ProxyList == NULL &&
                HVUSB_ResidentSetting() == 0;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return mayDelete;
}

static NTSTATUS HVSER_PnpRemove(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    BOOLEAN own = HVSER_IsOwn(port, Arrival, TRUE);

    if (own) {
        HVSER_RemoveOwnPort(PortDevice, Irp);
    } else {
        HVUSB_Trace(port, 3, "REMOVE of an older proxy: only that proxy goes");
    }
    // Keeps AddDevice out while the port's fate is decided, so a new device cannot pick up a port
    // that is being deleted. Both branches below signal the event again: HVSER_DeletePortDevice at
    // its end, the resident branch directly.
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);
    if (own) {
        HVUSB_WmiDeregister(port);
    }
    // The node must leave ProxyList before HVSER_MayDeletePort runs, or the proxy being removed
    // would itself keep the port alive.
    HVSER_UnlinkProxyDevice(port, Arrival);
    if (own) {
        HVUSB_TerminateInterruptThread(port);
    }
    HVSER_DetachProxyDevice(PortDevice, Arrival, Irp);

    // After HVSER_DeletePortDevice the extension no longer exists, so port may not be used below
    // this branch, and Deleted passes the same warning to the caller. The resident branch releases
    // the remove lock and the IRP count itself, which the deletion does on the other path.
    if (HVSER_MayDeletePort(port)) {
        HVSER_RemovePortLinks(PortDevice);
        HVSER_DeletePortDevice(PortDevice, Irp);
        *Deleted = 1;
    } else {
        HVUSB_Trace(port, 3, "port stays resident");
        HVUSB_FlushProxyRequests(port, Arrival);
        IoReleaseRemoveLock(&port->RemoveLock, Irp);
        InterlockedDecrement(&port->IrpRefCount);
        KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    }
    HVSER_FinishProxyRemove(Arrival, Irp);
    return STATUS_SUCCESS;
}

//
// Capabilities
//

static NTSTATUS HVSER_PnpQueryCapabilities(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp,
                                           PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    NTSTATUS status;

    // Without a buffer of a known version there is nothing to edit, so the query just goes down.
    if (caps == NULL || caps->Version == 0) {
        return HVSER_PassDown(PortDevice, Arrival, Irp);
    }
    status = HVSER_PassDownAndWait(PortDevice, Arrival, Irp);
    if (NT_SUCCESS(status)) {
        // The values are set after the lower drivers have filled the structure, or they would be
        // overwritten. The latencies are in units of 100 microseconds: 4000 is 400 ms and 5000 is
        // 500 ms.
        caps->D1Latency = 4000;
        caps->D2Latency = 5000;
        caps->Removable = 0;
        caps->SurpriseRemovalOK = 1;
        // The port keeps its own copy, taken after the edits above.
        RtlCopyMemory(&port->Usb.PowerIrps.Capabilities, caps, sizeof(port->Usb.PowerIrps.Capabilities));
        HVUSB_FixPowerCapabilities(&port->Usb);
    }
    return HVSER_Complete(PortDevice, Irp, status);
}

//
// Device state
//

// A start that left the port unusable makes it a failed device: the PnP manager asks its state again.
VOID HVSER_ReportStartResult(PHVSER_PORT_EXTENSION Port, BOOLEAN Usable)
{
    KIRQL irql;
    BOOLEAN changed;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    // Only the step from usable to unusable asks for a new state query. A second failed start
    // finds StartFailed already 1 and stays quiet, and a good start resets it to 0 without a
    // query.
    changed = Port->StartFailed != (Usable ? 0 : 1);
    Port->StartFailed = Usable ? 0 : 1;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    if (changed && !Usable) {
        IoInvalidateDeviceState(Port->Usb.Pdo);
    }
}

static NTSTATUS HVSER_PnpQueryDeviceState(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp,
                                          PUCHAR Deleted)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;
    BOOLEAN failed;
    KIRQL irql;

    if (!HVSER_IsOwn(port, Arrival, FALSE)) {
        return HVSER_PassDown(PortDevice, Arrival, Irp);
    }
    status = HVSER_PassDownAndWait(PortDevice, Arrival, Irp);
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    failed = port->StartFailed != 0;
    KeReleaseSpinLock(&port->DispatchLock, irql);
    // STATUS_NOT_SUPPORTED means that no lower driver answered, so Information holds no valid
    // flags and starts from 0. After a successful answer the flags from below are kept and
    // PNP_DEVICE_FAILED is added to them.
    if (failed && (NT_SUCCESS(status) || status == STATUS_NOT_SUPPORTED)) {
        if (!NT_SUCCESS(status)) {
            Irp->IoStatus.Information = 0;
        }
        Irp->IoStatus.Information |= PNP_DEVICE_FAILED;
        status = STATUS_SUCCESS;
    }
    return HVSER_Complete(PortDevice, Irp, status);
}

static NTSTATUS HVSER_PnpOther(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Arrival, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    return HVSER_PassDown(PortDevice, Arrival, Irp);
}

typedef struct _HVSER_PNP_ENTRY {
    UCHAR Minor;
    HVSER_PNP_HANDLER Handler;
} HVSER_PNP_ENTRY;

// Minor codes that are not listed here fall through to HVSER_PnpOther and are passed down
// unchanged, which is what a PnP driver must do with requests it does not handle.
static const HVSER_PNP_ENTRY kPnpTable[] = {
    { IRP_MN_START_DEVICE, HVSER_PnpStart },
    { IRP_MN_QUERY_STOP_DEVICE, HVSER_PnpQueryStop },
    { IRP_MN_STOP_DEVICE, HVSER_PnpStop },
    { IRP_MN_CANCEL_STOP_DEVICE, HVSER_PnpCancelStop },
    { IRP_MN_QUERY_REMOVE_DEVICE, HVSER_PnpQueryRemove },
    { IRP_MN_CANCEL_REMOVE_DEVICE, HVSER_PnpCancelRemove },
    { IRP_MN_SURPRISE_REMOVAL, HVSER_PnpSurpriseRemoval },
    { IRP_MN_REMOVE_DEVICE, HVSER_PnpRemove },
    { IRP_MN_QUERY_CAPABILITIES, HVSER_PnpQueryCapabilities },
    { IRP_MN_QUERY_PNP_DEVICE_STATE, HVSER_PnpQueryDeviceState },
};

NTSTATUS HVSER_DispatchPnp(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted)
{
    PAGED_CODE();
    UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    for (const HVSER_PNP_ENTRY& entry : kPnpTable) {
        if (entry.Minor == minor) {
            return entry.Handler(PortDevice, ArrivalDevice, Irp, Deleted);
        }
    }
    return HVSER_PnpOther(PortDevice, ArrivalDevice, Irp, Deleted);
}
