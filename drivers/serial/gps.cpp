// "$GPS_START" and "$GPS_STOP" on the port that serves the GPS function: written through the port's own
// write path (behind data already queued) and waited for, at most a bounded time; a command still queued
// then is cancelled and its completion awaited, as its IRP and buffer are freed only after it.
#include "hvusb.h"

#define HVSER_GPS_TAG               KELO_POOL_TAG("GPSW")
#define HVSER_GPS_WAIT_100NS        (-5LL * 10000000)   // 5 s

static const CHAR kGpsStart[] = "$GPS_START";
static const CHAR kGpsStop[] = "$GPS_STOP";

// Any IRQL up to DISPATCH_LEVEL: the sender frees the IRP and its buffer once this has run.
static NTSTATUS HVSER_GpsWriteDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static BOOLEAN HVSER_GpsCommandApplies(PHVSER_PORT_EXTENSION Port)
{
    return Port->DeviceFunction == HVUSB_FUNCTION_GPS && Port->Usb.Pipes.BulkOutPipeIndex != 0xFF &&
           HVUSB_WriterRuns(&Port->Writer);
}

// Writes the command and waits for it. PASSIVE_LEVEL.
static VOID HVSER_WriteGpsCommand(PHVSER_PORT_EXTENSION Port, PCSTR Text, ULONG Length, PKEVENT Done)
{
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, Length + 8, HVSER_GPS_TAG);
    LARGE_INTEGER timeout;
    PIO_STACK_LOCATION stack;
    NTSTATUS status;
    PIRP irp;

    if (buffer == NULL) {
        return;
    }
    RtlCopyMemory(buffer, Text, Length);
    irp = IoAllocateIrp(Port->Usb.Self->StackSize, FALSE);
    if (irp == NULL) {
        ExFreePoolWithTag(buffer, HVSER_GPS_TAG);
        return;
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->MdlAddress = NULL;
    IoSetCompletionRoutine(irp, HVSER_GpsWriteDone, Done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_WRITE;
    stack->Parameters.Write.Length = Length;
    stack->DeviceObject = Port->Usb.Self;
    status = HVSER_DispatchData(Port->Usb.Self, irp, TRUE);
    // Completed or pending, the completion routine runs exactly once.
    timeout.QuadPart = HVSER_GPS_WAIT_100NS;
    if (KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        HVUSB_Trace(Port, 1, "GPS command not written in 5 s (0x%x): cancelled", (unsigned)status);
        IoCancelIrp(irp);
        KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, NULL);
    }
    KeClearEvent(Done);
    IoFreeIrp(irp);
    ExFreePoolWithTag(buffer, HVSER_GPS_TAG);
}

// Command 0: start, 1: stop; the caller gets no status (its open or close goes on).
VOID HVSER_SendGpsCommand(PHVSER_PORT_EXTENSION Port, ULONG Command)
{
    PKEVENT done = Command == 0 ? &Port->GpsStartDoneEvent : &Port->GpsStopDoneEvent;

    if (Command > 1 || !NT_SUCCESS(IoAcquireRemoveLock(&Port->RemoveLock, NULL))) {
        return;
    }
    InterlockedIncrement(&Port->InDispatchCount);
    KeClearEvent(done);
    if (HVSER_GpsCommandApplies(Port)) {
        if (Command == 0) {
            HVSER_WriteGpsCommand(Port, kGpsStart, sizeof(kGpsStart) - 1, done);
        } else {
            HVSER_WriteGpsCommand(Port, kGpsStop, sizeof(kGpsStop) - 1, done);
        }
    }
    InterlockedDecrement(&Port->InDispatchCount);
    IoReleaseRemoveLock(&Port->RemoveLock, NULL);
}
