// IOCTL_SERIAL_PURGE: aborting the port's reads and discarding what it has received; TXABORT ends the writes
// no writer has taken (the one on the bus completes as it goes); TXCLEAR has nothing buffered to clear.
#include "hvusb.h"

#define HVSER_PURGE_TXABORT 0x1
#define HVSER_PURGE_RXABORT 0x2
#define HVSER_PURGE_TXCLEAR 0x4
#define HVSER_PURGE_RXCLEAR 0x8
#define HVSER_PURGE_ALL     0xF

// Marks every read with an IRP for abort; TRUE when the current one is among them.
static BOOLEAN HVSER_MarkReadsForAbort(PHVSER_PORT_EXTENSION Port)
{
    BOOLEAN current = FALSE;
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    if (Port->CurrentRead != NULL && Port->CurrentRead->Irp != NULL) {
        Port->CurrentRead->Aborted = 1;
        current = TRUE;
    }
    for (PHVUSB_IO_REQUEST r = Port->ReadQueue; r != NULL; r = r->Chain) {
        if (r->Irp != NULL) {
            r->Aborted = 1;
        }
    }
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return current;
}

// PASSIVE_LEVEL (dispatch thread). Never completes the request itself.
NTSTATUS HVSER_Purge(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG mask = (stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(ULONG) &&
                        Irp->AssociatedIrp.SystemBuffer != NULL)
                           ? *(const ULONG*)Irp->AssociatedIrp.SystemBuffer
                           : 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN restart = FALSE;
    BOOLEAN current = FALSE;

    Irp->IoStatus.Information = 0;
    if (mask == 0 || mask > HVSER_PURGE_ALL ||
        ((mask & (HVSER_PURGE_RXABORT | HVSER_PURGE_RXCLEAR)) && KeGetCurrentIrql() > PASSIVE_LEVEL)) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (mask & HVSER_PURGE_TXABORT) {
        // The writes no writer has taken end now; those on the bus complete as they go.
        HVUSB_CancelQueuedWrites(port);
    }
    if (mask & HVSER_PURGE_TXCLEAR) {
        HVUSB_Trace(port, 3, "purge of the output (0x%X): nothing is buffered to clear", (unsigned)mask);
    }
    if (mask & HVSER_PURGE_RXABORT) {
        // Aborting keeps the input: the read being served ends and its request goes on filling the ring.
        current = HVSER_MarkReadsForAbort(port);
        if (current && !(mask & HVSER_PURGE_RXCLEAR)) {
            HVUSB_AbortCurrentRead(port);
        }
    }
    if (mask & HVSER_PURGE_RXCLEAR) {
        // Nothing received before the purge reaches a read after it: the read thread drops the ring, what the
        // reader's records hold and its transfers on the bus (and ends a read marked above).
        if (HVUSB_FlushReceive(port) == STATUS_TIMEOUT) {
            HVUSB_Trace(port, 1, "read thread did not acknowledge the purge within 2 s");
        }
    }
    if (mask & HVSER_PURGE_RXABORT) {
        restart = HVUSB_FinishMarkedReads(port, HVUSB_MARK_ABORTED, STATUS_CANCELLED);
    }

Exit:
    InterlockedExchange(&port->PurgeSequence, 0);
    if (restart && HVUSB_StateStarted(HVUSB_PortState(port))) {
        HVUSB_QueueReadRequest(port, NULL);
    }
    return status;
}
