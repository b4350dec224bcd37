// Open and close of a COM port and the start and stop of its data path: open resumes the interrupt pipe,
// resets the bulk pipes, starts the interrupt, read and write threads and the GPS reporting; close stops
// them, lowers DTR and RTS, idles the data interface, cancels the pending waits and aborts queued I/O.
#include "hvusb.h"

#define HVUSB_CLOSE_POLL_100NS      (-200LL * 10000)

static VOID HVSER_SetOpenFlags(PHVSER_PORT_EXTENSION Port, BOOLEAN Open, USHORT Bits)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PortOpen = Open ? 1 : 0;
    if (Open) {
        Port->PnpFlags |= Bits;
    } else {
        Port->PnpFlags &= (USHORT)~(HVUSB_PNP_PORT_OPEN | HVUSB_PNP_FRESH_OPEN);
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

static VOID HVSER_ClearStarted(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PnpFlags &= (USHORT)~HVUSB_PNP_STARTED;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// PASSIVE_LEVEL. The interrupt, read and write threads; the read or write thread's start status.
NTSTATUS HVUSB_StartDataPath(PHVSER_PORT_EXTENSION Port)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (Port->PortType >= HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedIncrement(&Port->DataPathStarts);
    if (Port->PortType == 0 || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_SUCCESS;
    }
    HVUSB_StartInterruptThread(&Port->Usb);
    if (HVUSB_StateStarted(HVUSB_PortState(Port))) {
        status = HVSER_StartReadThread(Port);
        if (NT_SUCCESS(status)) {
            status = HVUSB_StartWriteThread(Port);
        }
        KeSetEvent(&Port->ReadEvents[HVUSB_READ_KICK], IO_NO_INCREMENT, FALSE);
        HVUSB_KickWriter(&Port->Writer);
    }
    HVUSB_SetCommFeature(&Port->Usb, Port->Usb.Pipes.DataInterfaceNumber, 0, 1);
    return status;
}

NTSTATUS HVUSB_StopDataPath(PHVSER_PORT_EXTENSION Port)
{
    if (Port->PortType >= HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_SetCommFeature(&Port->Usb, Port->Usb.Pipes.DataInterfaceNumber, 1, 2);
    HVUSB_SuspendBulkInThread(Port);
    HVUSB_SuspendWriteThread(Port);
    HVUSB_SuspendInterruptPipe(&Port->Usb, 1, 0, 1);
    return STATUS_SUCCESS;
}

// The threads a failed open started go again; the port is closed.
static VOID HVSER_UndoOpen(PHVSER_PORT_EXTENSION Port)
{
    HVSER_TerminateReadThread(Port, 3);
    HVUSB_TerminateWriteThread(&Port->Usb, 3);
    HVSER_SetOpenFlags(Port, FALSE, 0);
    InterlockedDecrement(&Port->CreateCount);
}

NTSTATUS HVSER_OpenPort(PHVUSB_IO_REQUEST Request)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    NTSTATUS status;

    if (HVUSB_Flags(port) & HVUSB_PNP_REMOVE_QUERIED) {
        return STATUS_DELETE_PENDING;
    }
    if (port->PortOpen) {
        return STATUS_DEVICE_BUSY;
    }
    if (!port->ResidentReuse) {
        InterlockedExchange(&port->PurgeSequence, 0);
    }
    if (!port->Suspended) {
        HVUSB_ResumeInterruptPipe(&port->Usb, 1);
        // A failed reset leaves the port open without its started flag: the data path refuses its I/O.
        if (!NT_SUCCESS(HVUSB_ResetInPipe(&port->Usb, 1)) ||
            !NT_SUCCESS(HVUSB_ResetOutPipe(&port->Usb, 0))) {
            HVSER_ClearStarted(port);
        }
    }
    HVSER_SetOpenFlags(port, TRUE,
                       port->ResidentReuse ? HVUSB_PNP_PORT_OPEN : (HVUSB_PNP_PORT_OPEN | HVUSB_PNP_FRESH_OPEN));
    InterlockedIncrement(&port->CreateCount);
    if (!port->SuspendWhileOpen) {
        HVUSB_CancelIdleTimer(&port->Usb, HVUSB_BUSY_DISPATCH, 1, 7);
    }
    status = HVUSB_StartDataPath(port);
    // An open port whose threads could not start would never serve its I/O.
    if (!NT_SUCCESS(status) && port->PortType < HVUSB_PORT_NO_PIPES) {
        HVUSB_Trace(port, 1, "open refused: data path start 0x%x", (unsigned)status);
        HVSER_UndoOpen(port);
        return status;
    }
    HVSER_SendGpsCommand(port, 0);
    return STATUS_SUCCESS;
}

static VOID HVSER_DeleteDeviceMapValue(PHVSER_PORT_EXTENSION Port)
{
    const USHORT flags = HVUSB_Flags(Port);
    const BOOLEAN gone = ((flags & HVUSB_PNP_REMOVED) && (flags & HVUSB_PNP_SURPRISE_REMOVED)) || Port->DeviceGone;

    if (gone && Port->DeviceMapWritten && Port->ucDeviceMapEntry.Buffer != NULL) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", Port->ucDeviceMapEntry.Buffer);
        Port->DeviceMapWritten = 0;
    }
}

NTSTATUS HVSER_ClosePort(PHVUSB_IO_REQUEST Request)
{
    PDEVICE_OBJECT portDevice = Request->PortDeviceObject;
    PHVSER_PORT_EXTENSION port = HVUSB_Port(portDevice);

    if (!port->PortOpen) {
        return STATUS_ALREADY_DISCONNECTED;
    }
    while (InterlockedIncrement(&port->CloseGate) != 1) {
        InterlockedDecrement(&port->CloseGate);
        HVUSB_Sleep(port, HVUSB_CLOSE_POLL_100NS);
    }
    HVSER_SendGpsCommand(port, 1);
    HVSER_DropDtrRts(portDevice);
    HVUSB_SetCommFeature(&port->Usb, port->Usb.Pipes.DataInterfaceNumber, 1, 4);
    HVSER_TerminateReadThread(port, 4);
    HVUSB_TerminateWriteThread(&port->Usb, 4);
    WriteUCharRelease(&port->PortClosing, 1);
    HVUSB_SuspendInterruptPipe(&port->Usb, 1, 0, 2);
    HVSER_SetOpenFlags(port, FALSE, 0);
    WriteUCharRelease(&port->PortClosing, 0);
    HVSER_CancelWaitOnMaskIrp(portDevice);
    HVSER_CancelNotifyIrp(portDevice);
    HVUSB_AbortQueuedRequests(port);
    HVSER_DeleteDeviceMapValue(port);
    InterlockedExchange(&port->ReadsPendingCompletion, 0);
    if (HVUSB_StateStarted(HVUSB_PortState(port))) {
        HVUSB_NoteActivity(&port->Usb, 0, 0, 0);
    }
    InterlockedDecrement(&port->CloseGate);
    return STATUS_SUCCESS;
}
