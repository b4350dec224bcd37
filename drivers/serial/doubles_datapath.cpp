// STAND-INS, NOT THE DRIVER: the write side of the data path and serial port control as the device core
// calls them (write dispatch, open and close of the COM port, the serial control handlers, the writer).
// Each records its call and returns the result a test scripted (hvusb_doubles.h). Open, close and the two
// pended requests make the state changes the device core relies on, in the platform's usual form. The
// interrupt thread is real (intthread.cpp). Remove an entry when its real routine lands.
#include "hvusb_doubles.h"

// Stands in for opening, closing and serial control of a port, so that the device core can run
// against results a test scripts. A routine usually reports through HVUSB_DoubleCall and takes its
// status from there. Open sets the open flags under DispatchLock and starts the data path; close
// cancels the pended requests and clears the flags. The two waiting requests sit in port slots
// under WaitLock and leave through a cancel routine or through WaitCompletionList.
static VOID HVSER_SetOpenFlags(PHVUSB_DEVICE_EXTENSION Port, BOOLEAN Open)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PortOpen = Open ? 1 : 0;
    if (Open) {
        Port->PnpFlags |= HVUSB_PNP_PORT_OPEN | HVUSB_PNP_FRESH_OPEN;
    } else {
        Port->PnpFlags &= (USHORT)~(HVUSB_PNP_PORT_OPEN | HVUSB_PNP_FRESH_OPEN);
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// The call is recorded before the checks, so a refused open counts too. A queried removal or an
// already open port outranks the scripted status.
NTSTATUS HVSER_OpenPort(PHVUSB_IO_REQUEST Request)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    NTSTATUS status = HVUSB_DoubleCall(HVDBL_OpenPort);

    if (HVUSB_Flags(port) & HVUSB_PNP_REMOVE_QUERIED) {
        return STATUS_DELETE_PENDING;
    }
    if (port->PortOpen) {
        return STATUS_DEVICE_BUSY;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The flags go up before the data path starts, and the start's result is dropped: a scripted
    // failure there still leaves the port open.
    HVSER_SetOpenFlags(port, TRUE);
    InterlockedIncrement(&port->CreateCount);
    HVUSB_StartDataPath(port);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_ClosePort(PHVUSB_IO_REQUEST Request)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(Request->PortDeviceObject);
    BOOLEAN valueGoes;

    HVUSB_DoubleCall(HVDBL_ClosePort);
    if (!port->PortOpen) {
        return STATUS_ALREADY_DISCONNECTED;
    }
    // CloseGate works as a try-lock: the caller that raises it from 0 to 1 goes on. One that gets
    // 2 takes its own count back and sleeps 200 ms (2,000,000 units of 100 ns, negative for a
    // relative time).
    while (InterlockedIncrement(&port->CloseGate) != 1) {
        InterlockedDecrement(&port->CloseGate);
        HVUSB_Sleep(port, -200LL * 10000);
    }
    // The gate drops only after the pended waits are cancelled and the flags cleared, so another
    // closer gets past it after both steps.
    HVSER_CancelWaitOnMaskIrp(Request->PortDeviceObject);
    HVSER_CancelNotifyIrp(Request->PortDeviceObject);
    HVSER_SetOpenFlags(port, FALSE);
    InterlockedDecrement(&port->CloseGate);

    USHORT flags = HVUSB_Flags(port);
    // The COM name leaves the device map only with the device: both removal flags together, or
    // DeviceGone. An ordinary close keeps the value.
    valueGoes = ((flags & HVUSB_PNP_REMOVED) && (flags & HVUSB_PNP_SURPRISE_REMOVED)) || port->DeviceGone;
    if (valueGoes && port->DeviceMapWritten && port->ucDeviceMapEntry.Buffer != NULL) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->ucDeviceMapEntry.Buffer);
        port->DeviceMapWritten = 0;
    }
    HVUSB_NoteActivity(port, 0, 0, 0);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_QueryInformation(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    return HVUSB_DoubleCall(HVDBL_QueryInformation);
}

// The call is recorded only after the gate. Handlers made this way share one entry, so a test
// scripts one result for them and cannot tell them apart by the count.
#define HVSER_SERIAL_DOUBLE(name)                                                                            \
    NTSTATUS name(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)                                  \
    {                                                                                                        \
        Irp->IoStatus.Information = 0;                                                                       \
        HVUSB_DoubleGate(HVDBL_SerialHandler);                                                               \
        return HVUSB_DoubleCall(HVDBL_SerialHandler);                                                        \
    }

HVSER_SERIAL_DOUBLE(HVSER_SetBaudRate)
HVSER_SERIAL_DOUBLE(HVSER_GetBaudRate)
HVSER_SERIAL_DOUBLE(HVSER_SetLineControl)
HVSER_SERIAL_DOUBLE(HVSER_GetHandflow)
HVSER_SERIAL_DOUBLE(HVSER_SetHandflow)
HVSER_SERIAL_DOUBLE(HVSER_GetModemStatus)
HVSER_SERIAL_DOUBLE(HVSER_GetCommStatus)
HVSER_SERIAL_DOUBLE(HVSER_GetProperties)
HVSER_SERIAL_DOUBLE(HVSER_GetStats)

NTSTATUS HVSER_GetServiceKey(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    HVUSB_DoubleGate(HVDBL_GetServiceKey);
    return HVUSB_DoubleCall(HVDBL_GetServiceKey);
}

// These take no request, so there is no Information to clear, and they pass no gate; they count
// under the same entry as the handlers above.
#define HVSER_LINE_DOUBLE(name)                                                                              \
    NTSTATUS name(PDEVICE_OBJECT PortDevice)                                                                 \
    {                                                                                                        \
        return HVUSB_DoubleCall(HVDBL_SerialHandler);                                                        \
    }

HVSER_LINE_DOUBLE(HVSER_SetDtr)
HVSER_LINE_DOUBLE(HVSER_ClrDtr)
HVSER_LINE_DOUBLE(HVSER_SetRts)
HVSER_LINE_DOUBLE(HVSER_ClrRts)


// WaitLock held. Keeps Irp in *Slot with Routine as its cancel routine; a cancel that came first is honoured
// by handing the request to WaitCompletionList.
static VOID HVSER_KeepPended(PHVUSB_DEVICE_EXTENSION Port, PIRP* Slot, PIRP Irp, PDRIVER_CANCEL Routine)
{
    // Marked pending before the cancel routine is set, because from then on a cancel can take the
    // request. The callers return STATUS_PENDING to match, even when it goes straight to the
    // completion list.
    IoMarkIrpPending(Irp);
    *Slot = Irp;
    IoSetCancelRoutine(Irp, Routine);
    // A cancel that came before the routine was set found none to call. Getting the routine back
    // means no cancel has taken it, so the request is finished here; NULL means the cancel routine
    // has it.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        *Slot = NULL;
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
        InsertTailList(&Port->WaitCompletionList, &Irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS HVSER_WaitOnMask(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = HVUSB_DoubleCall(HVDBL_WaitOnMask);
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The buffer must hold a ULONG, because HVSER_CompleteWaitOnMask later writes there without a
    // check.
    if (out < sizeof(ULONG) || SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&port->WaitLock, &irql);
    // One wait per port, and none while the mask is 0. Test and store share one hold of WaitLock,
    // so two callers cannot both find the slot empty.
    if (port->WaitOnMaskIrp != NULL || port->WaitMask == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        HVSER_KeepPended(port, &port->WaitOnMaskIrp, Irp, HVSER_WaitOnMaskCancelRoutine);
        status = STATUS_PENDING;
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return status;
}

NTSTATUS HVSER_WaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);
    ULONG out = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = HVUSB_DoubleCall(HVDBL_WaitNotify);
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (out < sizeof(ULONG) || SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&port->WaitLock, &irql);
    // Unlike the mask wait, this one does not depend on WaitMask; the request already in the slot
    // stays there.
    if (port->NotifyIrp != NULL) {
        *(PULONG)SystemBuffer = HVSER_NOTIFY_ALREADY_PENDING;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_UNSUCCESSFUL;
    } else {
        HVSER_KeepPended(port, &port->NotifyIrp, Irp, HVSER_NotifyCancelRoutine);
        status = STATUS_PENDING;
    }
    KeReleaseSpinLock(&port->WaitLock, irql);
    return status;
}

// The wait mask changed: a pending wait completes with the mask 0.
VOID HVSER_CompleteWaitOnMask(PHVUSB_DEVICE_EXTENSION Port)
{
    KIRQL irql;
    PIRP irp;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    irp = Port->WaitOnMaskIrp;
    // Taking the cancel routine away decides who finishes the request. If it is already gone, a
    // cancel owns the request, and request and slot are left alone.
    if (irp != NULL && IoSetCancelRoutine(irp, NULL) != NULL) {
        Port->WaitOnMaskIrp = NULL;
        *(PULONG)irp->AssociatedIrp.SystemBuffer = 0;
        irp->IoStatus.Information = sizeof(ULONG);
        irp->IoStatus.Status = STATUS_SUCCESS;
        InsertTailList(&Port->WaitCompletionList, &irp->Tail.Overlay.ListEntry);
        KeSetEvent(&Port->WaitListEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&Port->WaitLock, irql);
}

// Writes 7 bytes at offset 8, so Buffer needs at least 15 bytes; the first 8 are not touched.
NTSTATUS HVSER_GetLineCoding(PDEVICE_OBJECT PortDevice, PUCHAR Buffer)
{
    RtlCopyMemory(Buffer + 8, HVUSB_Port(PortDevice)->LineCoding, 7);
    return STATUS_SUCCESS;
}

typedef struct _HVSER_SETTINGS_BLOCK {
    SIZE_T Offset;
    SIZE_T Size;
} HVSER_SETTINGS_BLOCK;

// Allocation and freeing both walk this table, so a block added here is covered by both. Offset
// must name a pointer field, since both routines write it as one.
static const HVSER_SETTINGS_BLOCK kSettingsBlocks[] = {
    { offsetof(HVUSB_DEVICE_EXTENSION, Statistics), sizeof(SERIALPERF_STATS) },
    { offsetof(HVUSB_DEVICE_EXTENSION, Properties), sizeof(SERIAL_COMMPROP) },
    { offsetof(HVUSB_DEVICE_EXTENSION, CommStatus), sizeof(SERIAL_STATUS) },
    { offsetof(HVUSB_DEVICE_EXTENSION, HandFlow), sizeof(SERIAL_HANDFLOW) },
    { offsetof(HVUSB_DEVICE_EXTENSION, Timeouts), sizeof(SERIAL_TIMEOUTS) },
    { offsetof(HVUSB_DEVICE_EXTENSION, SpecialChars), sizeof(SERIAL_CHARS) },
};

// The six settings blocks, zeroed; a failed allocation frees those already taken.
NTSTATUS HVSER_AllocateSerialSettings(PDEVICE_OBJECT PortDevice)
{
    PHVUSB_DEVICE_EXTENSION port = HVUSB_Port(PortDevice);

    for (const HVSER_SETTINGS_BLOCK& block : kSettingsBlocks) {
        PVOID* field = (PVOID*)((PUCHAR)port + block.Offset);
        *field = ExAllocatePoolWithTag(NonPagedPool, block.Size, HVUSB_POOL_TAG);
        // The free routine walks the whole table, so fields not reached yet must be NULL on entry.
        // If the third allocation fails, the first two are freed and the other four are skipped as
        // NULL.
        if (*field == NULL) {
            HVSER_FreeSerialSettings(port);
            return STATUS_NO_MEMORY;
        }
        RtlZeroMemory(*field, block.Size);
    }
    return STATUS_SUCCESS;
}

VOID HVSER_FreeSerialSettings(PHVUSB_DEVICE_EXTENSION Port)
{
    for (const HVSER_SETTINGS_BLOCK& block : kSettingsBlocks) {
        PVOID* field = (PVOID*)((PUCHAR)Port + block.Offset);
        if (*field != NULL) {
            ExFreePoolWithTag(*field, HVUSB_POOL_TAG);
            *field = NULL;
        }
    }
}


// The interrupt and read threads are real: the data path start brings them up as the real start does.
NTSTATUS HVUSB_StartDataPath(PHVUSB_DEVICE_EXTENSION Port)
{
    // This status is returned only at the end and does not hold back the threads.
    NTSTATUS status = HVUSB_DoubleCall(HVDBL_StartDataPath);

    if (Port->PortType >= HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    // Type 0 gets no threads, nor does a call above PASSIVE_LEVEL. The interrupt thread comes up
    // even for a port that is not started; reader and writer need the started state.
    if (Port->PortType != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        HVUSB_StartInterruptThread(Port->PortDeviceObject);
        if (HVUSB_StateStarted(HVUSB_PortState(Port))) {
            HVUSB_StartReadThread(Port);
            HVUSB_StartWriteThread(Port);
        }
    }
    return status;
}

// Only records the call; the threads the start brought up are not stopped here.
NTSTATUS HVUSB_StopDataPath(PHVUSB_DEVICE_EXTENSION Port)
{
    return HVUSB_DoubleCall(HVDBL_StopDataPath);
}

