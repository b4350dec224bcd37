// The transport's pseudo device: creation, opening, closing and deletion, the call path into its table, the
// completion lists, the direct operations of the miniport, the power hook and the adapter map.
#include "hvusb_net.h"

#include <ntstrsafe.h>
#include <stdarg.h>

#include "hcp_mbb.h"
#include "hvusb_data.h"
#include "mp_adapter.h"
#include "mp_datapath.h"

HVUSB_DRIVER_BLOCK gHvusbDriver;
HVUSB_NET_GLOBALS gHvusbNet;

typedef struct _HVUSB_ADAPTER_MAP_NODE {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Fdo;
    PMP_ADAPTER Adapter;
} HVUSB_ADAPTER_MAP_NODE;

#define HVUSB_DEFAULT_NAME "hvusbnet"

VOID HVUSB_ChangeState(PHVNET_DEVICE_EXTENSION Ext, LONG Clear, LONG Set)
{
    LONG old;
    do {
        old = ReadAcquire(&Ext->StateFlags);
    } while (InterlockedCompareExchange(&Ext->StateFlags, (old & ~Clear) | Set, old) != old);
}

VOID HVUSB_NetTrace(PHVNET_DEVICE_EXTENSION Ext, ULONG Level, PCSTR Format, ...)
{
    char line[256];
    va_list args;

    if (!KeloTraceEnabled(Level)) {
        return;
    }
    va_start(args, Format);
    RtlStringCbVPrintfA(line, sizeof(line), Format, args);
    va_end(args);
    KeloTrace(Level, 0, "%s: %s", Ext != NULL ? Ext->Name : HVUSB_DEFAULT_NAME, line);
}

// The 6-byte multiplexing header and the 7-byte service-message header: the TLVs may carry a PIN or a
// client's data and never reach the trace.
#define HVUSB_FRAME_HEADER_BYTES 13

VOID HVUSB_TraceFrameHeader(PHVNET_DEVICE_EXTENSION Ext, PCSTR Label, const UCHAR* Frame, ULONG Length)
{
    char text[HVUSB_FRAME_HEADER_BYTES * 3 + 1];
    ULONG shown = Length < HVUSB_FRAME_HEADER_BYTES ? Length : HVUSB_FRAME_HEADER_BYTES;

    if (!KeloTraceEnabled(4)) {
        return; // formatting a header costs more than the rest of a control round trip
    }
    text[0] = '\0';
    for (ULONG i = 0; i < shown; i++) {
        RtlStringCbPrintfA(text + i * 3, sizeof(text) - i * 3, "%02X ", Frame[i]);
    }
    HVUSB_NetTrace(Ext, 4, "%s (%u bytes): %s", Label, Length, text);
}

VOID HVUSB_NetSleepMs(ULONG Milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS HVUSB_CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// ---- requests, counts and completion lists

static PKSPIN_LOCK HVUSB_ListLock(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind)
{
    static const SIZE_T offsets[4] = {FIELD_OFFSET(HVNET_DEVICE_EXTENSION, QueueLock),
                                      FIELD_OFFSET(HVNET_DEVICE_EXTENSION, ReadLock),
                                      FIELD_OFFSET(HVNET_DEVICE_EXTENSION, WriteLock),
                                      FIELD_OFFSET(HVNET_DEVICE_EXTENSION, OtherLock)};
    return (PKSPIN_LOCK)((PUCHAR)Ext + offsets[Kind]);
}

static const HVUSB_INT_EVENT kListEvents[4] = {HvusbIntControlList, HvusbIntReadList, HvusbIntWriteList,
                                               HvusbIntOtherList};

// Control and other requests count on the dispatch path.
static LONG volatile* HVUSB_Counter(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind)
{
    return &Ext->Outstanding[Kind == HvusbKindOther ? HvusbKindControl : Kind];
}

// Writes hold the remove lock once a run: the write that finds none outstanding takes one hold (tagged with
// the count), the last one given back gives it back, so a removal still waits for every write. The count and
// the hold change in one step each (the hold first as a run starts, last as it ends), so no write is counted
// without the run's hold.
static NTSTATUS HVUSB_JoinWriteRun(PHVNET_DEVICE_EXTENSION Ext)
{
    volatile LONG* count = &Ext->Outstanding[HvusbKindWrite];

    for (;;) {
        const LONG seen = ReadAcquire(count);
        if (seen > 0) {
            if (InterlockedCompareExchange(count, seen + 1, seen) == seen) {
                return STATUS_SUCCESS;
            }
            continue;
        }
        if (ReadUCharAcquire(&Ext->Removed)) {
            return STATUS_DELETE_PENDING;
        }
        const NTSTATUS status = IoAcquireRemoveLock(Ext->RemoveLock, (PVOID)count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (InterlockedCompareExchange(count, 1, 0) == 0) {
            return STATUS_SUCCESS;
        }
        IoReleaseRemoveLock(Ext->RemoveLock, (PVOID)count);    // another write started the run meanwhile
    }
}

static VOID HVUSB_LeaveWriteRun(PHVNET_DEVICE_EXTENSION Ext)
{
    volatile LONG* count = &Ext->Outstanding[HvusbKindWrite];

    for (;;) {
        const LONG seen = ReadAcquire(count);
        if (seen > 1) {
            if (InterlockedCompareExchange(count, seen - 1, seen) == seen) {
                return;
            }
            continue;
        }
        if (InterlockedCompareExchange(count, 0, 1) == 1) {
            IoReleaseRemoveLock(Ext->RemoveLock, (PVOID)count);
            return;
        }
    }
}

// After a remove the lock has been released and waited for: it is not touched again.
NTSTATUS HVUSB_AcquireRequest(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp)
{
    NTSTATUS status;

    if (ReadUCharAcquire(&Ext->Removed)) {
        return STATUS_DELETE_PENDING;
    }
    if (Kind == HvusbKindWrite) {
        return HVUSB_JoinWriteRun(Ext);
    }
    status = IoAcquireRemoveLock(Ext->RemoveLock, Irp);
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(HVUSB_Counter(Ext, Kind));
    }
    return status;
}

// A remove waiting for the dispatch path to drain is looked at again when only it is left. Inline in the
// give-back of a completed request, once a packet.
static FORCEINLINE VOID HVUSB_GiveBackRequest(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp)
{
    if (Kind == HvusbKindRead) {
        InterlockedDecrement(&Ext->Outstanding[HvusbKindRead]);
    } else if (Kind == HvusbKindWrite) {
        HVUSB_LeaveWriteRun(Ext);
        return;
    } else if (InterlockedDecrement(HVUSB_Counter(Ext, Kind)) == 1) {
        KeSetEvent(&Ext->DispatchEvents[HvusbDispatchIrpQueued], IO_NO_INCREMENT, FALSE);
    }
    IoReleaseRemoveLock(Ext->RemoveLock, Irp);
}

VOID HVUSB_ReleaseRequest(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp)
{
    HVUSB_GiveBackRequest(Ext, Kind, Irp);
}


VOID HVUSB_ListForCompletion(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp)
{
    ExInterlockedInsertTailList(&Ext->CompletionLists[Kind], &Irp->Tail.Overlay.ListEntry, HVUSB_ListLock(Ext, Kind));
    KeSetEvent(&Ext->IntEvents[kListEvents[Kind]], IO_NO_INCREMENT, FALSE);
}

// A run of finished IRPs joins the list at once, so the interrupt thread wakes once for all of them.
VOID HVUSB_ListAllForCompletion(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PLIST_ENTRY Irps)
{
    KIRQL irql;

    if (IsListEmpty(Irps)) {
        return;
    }
    KeAcquireSpinLock(HVUSB_ListLock(Ext, Kind), &irql);
    HVUSB_ListAllForCompletionLocked(Ext, Kind, Irps);
    KeReleaseSpinLock(HVUSB_ListLock(Ext, Kind), irql);
}

VOID HVUSB_ListAllForCompletionLocked(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PLIST_ENTRY Irps)
{
    if (IsListEmpty(Irps)) {
        return;
    }
    AppendTailList(&Ext->CompletionLists[Kind], Irps);
    RemoveEntryList(Irps);
    InitializeListHead(Irps);
    KeSetEvent(&Ext->IntEvents[kListEvents[Kind]], IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL, no lock held: the layer's drain of a completion list (usbdata.h) gives back the
// remove-lock reference and count of one request; no boost.
CCHAR HVNET_GiveBackCompleted(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty)
{
    UNREFERENCED_PARAMETER(ListEmpty);
    HVUSB_GiveBackRequest((PHVNET_DEVICE_EXTENSION)Context, (HVUSB_KIND)Kind, Irp);
    return IO_NO_INCREMENT;
}

// PASSIVE_LEVEL: the interrupt thread and clean-up drain the completion list of Kind.
VOID HVNET_DrainCompletions(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind)
{
    HVUSB_DrainCompletionList(&Ext->Usb, &Ext->CompletionLists[Kind], HVUSB_ListLock(Ext, Kind), Kind);
}

VOID HVUSB_DrainAllCompletionLists(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG kind = HvusbKindControl; kind <= HvusbKindOther; kind++) {
        HVNET_DrainCompletions(Ext, (HVUSB_KIND)kind);
    }
}

// Cancelled sinks of the four queues: the IRP goes to its completion list.
static VOID HVUSB_ControlCancelled(PVOID Owner, PIRP Irp)
{
    HVUSB_ListForCompletion((PHVNET_DEVICE_EXTENSION)Owner, HvusbKindControl, Irp);
}
static VOID HVUSB_ReadCancelled(PVOID Owner, PIRP Irp)
{
    HVUSB_ListForCompletion((PHVNET_DEVICE_EXTENSION)Owner, HvusbKindRead, Irp);
}
static VOID HVUSB_WriteCancelled(PVOID Owner, PIRP Irp)
{
    HVUSB_ListForCompletion((PHVNET_DEVICE_EXTENSION)Owner, HvusbKindWrite, Irp);
}

// Takes every matching IRP it can own off the queue and lists it cancelled; the others belong to their cancel
// routines, which list them the same way. A power request taken goes down untouched instead: the bus driver
// must see every set-power, and a power request is never the driver's to cancel.
VOID HVUSB_CancelIrpQueue(PHVNET_DEVICE_EXTENSION Ext, PHVUSB_IRP_QUEUE Queue, HVUSB_KIND Kind,
                          HVUSB_QUEUE_MATCH Match)
{
    LIST_ENTRY taken;

    InitializeListHead(&taken);
    HVUSB_IrpQueueTakeAll(Queue, Match, NULL, &taken, FALSE);
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            HVUSB_PassPowerIrpDown(&Ext->Usb, irp);
            continue;
        }
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        HVUSB_ListForCompletion(Ext, Kind, irp);
    }
}

VOID HVUSB_CancelAllIrpQueues(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_CancelIrpQueue(Ext, &Ext->ReadQueue, HvusbKindRead, NULL);
    HVUSB_CancelIrpQueue(Ext, &Ext->WriteQueue, HvusbKindWrite, NULL);
    HVUSB_CancelIrpQueue(Ext, &Ext->DispatchQueue, HvusbKindControl, NULL);
    HVUSB_CancelIrpQueue(Ext, &Ext->ControlReadQueue, HvusbKindControl, NULL);
}

// ---- the call path

// A call that reaches no entry: the IRP completes with `status`. Out of line, so that the call path is a
// tail call to the entry.
static DECLSPEC_NOINLINE NTSTATUS HVUSB_FailCall(PIRP Irp, NTSTATUS Status)
{
    return HVUSB_CompleteIrp(Irp, Status, 0);
}

// The device's entry for the IRP's current stack location, which names the device.
static FORCEINLINE NTSTATUS HVUSB_CallEntry(PDEVICE_OBJECT Device, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const UCHAR major = Stack->MajorFunction;
    PDRIVER_DISPATCH entry = major < HVUSB_MAJOR_FUNCTIONS ? HVUSB_Ext(Device)->Table[major] : NULL;

    if (entry == NULL) {
        return HVUSB_FailCall(Irp, STATUS_NOT_IMPLEMENTED);
    }
    return entry(Device, Irp);
}

// The IRP is stepped first in every case, so that the caller's completion routine runs.
NTSTATUS HVUSB_CallDevice(PDEVICE_OBJECT device, PIRP irp)
{
    IoSetNextIrpStackLocation(irp);
    if (device == NULL) {
        return HVUSB_FailCall(irp, STATUS_UNSUCCESSFUL);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = device;
    return HVUSB_CallEntry(device, irp, stack);
}

// ---- creation and deletion

static VOID HVUSB_InitQueues(PHVNET_DEVICE_EXTENSION Ext)
{
    KeInitializeSpinLock(&Ext->QueueLock);
    KeInitializeSpinLock(&Ext->ReadLock);
    KeInitializeSpinLock(&Ext->WriteLock);
    KeInitializeSpinLock(&Ext->OtherLock);
    HVUSB_InitIrpQueue(&Ext->DispatchQueue, &Ext->QueueLock, HVUSB_ControlCancelled, Ext);
    HVUSB_InitIrpQueue(&Ext->ControlReadQueue, &Ext->QueueLock, HVUSB_ControlCancelled, Ext);
    HVUSB_InitIrpQueue(&Ext->ReadQueue, &Ext->ReadLock, HVUSB_ReadCancelled, Ext);
    HVUSB_InitIrpQueue(&Ext->WriteQueue, &Ext->WriteLock, HVUSB_WriteCancelled, Ext);
    for (ULONG kind = 0; kind < RTL_NUMBER_OF(Ext->CompletionLists); kind++) {
        InitializeListHead(&Ext->CompletionLists[kind]);
    }
}

static VOID HVUSB_InitDeviceExtension(PHVNET_DEVICE_EXTENSION Ext, PMP_ADAPTER Adapter, PDEVICE_OBJECT Device,
                                      PDEVICE_OBJECT Pdo, const char* Name)
{
    RtlZeroMemory(Ext, sizeof(*Ext));
    HVUSB_InitNetUsbCore(Ext);
    Ext->Usb.Self = Device;
    Ext->Usb.Pdo = Pdo;
    Ext->Adapter = Adapter;
    RtlCopyMemory(Ext->Name, Name, sizeof(Ext->Name));
    IoInitializeRemoveLock(&Ext->RemoveLockStorage, 0, 0, 0);
    Ext->RemoveLock = &Ext->RemoveLockStorage;
    KeInitializeMutex(&Ext->StateMutex, 0);
    KeInitializeEvent(&Ext->StateEvent, SynchronizationEvent, TRUE);
    HVUSB_InitQueues(Ext);
    KeInitializeSpinLock(&Ext->BacklogLock);
    InitializeListHead(&Ext->ResponseBacklog);
    Ext->Usb.PowerIrps.SystemState = 1;
    Ext->Usb.PowerIrps.DeviceState = 1;
    Ext->Usb.Pipes.DataInterfaceNumber = 0;
    Ext->Usb.Pipes.BulkInPipeIndex = HVUSB_NO_PIPE;
    Ext->Usb.Pipes.BulkOutPipeIndex = HVUSB_NO_PIPE;
    Ext->InterruptPipe = HVUSB_NO_PIPE;
    KeInitializeEvent(&Ext->OwnResponseEvent, NotificationEvent, FALSE);
    Ext->ResponseEvent = &Ext->OwnResponseEvent;
    Ext->ResponseCounter = &Ext->OwnResponseCounter;
    Ext->Config = gHvusbNet.Config;
    HVUSB_InitDispatchState(Ext);
    HVUSB_InitInterruptState(Ext);
    HVUSB_InitPowerState(Ext);
    if (Pdo != NULL) {
        HVUSB_ReadPowerCapabilities(Pdo, &Ext->Usb.PowerIrps.Capabilities, &Ext->Usb.Idle.IdleDeviceState);
    }
}

// PASSIVE_LEVEL, the device's threads ended. Frees what the extension owns; completion lists are drained last.
NTSTATUS HVNET_CleanupExtension(PHVNET_DEVICE_EXTENSION Ext)
{

    HVUSB_CancelAllIrpQueues(Ext);
    HVUSB_FreeResponseBacklog(Ext);
    HVUSB_FreeUsbConfiguration(Ext);
    if (Ext->LoggingDirectory.Buffer != NULL) {
        ExFreePoolWithTag(Ext->LoggingDirectory.Buffer, HVUSB_TAG_BUFFER);
        RtlZeroMemory(&Ext->LoggingDirectory, sizeof(Ext->LoggingDirectory));
    }
    HVUSB_CloseLogFiles(Ext);
    HVUSB_FreeDataPath(Ext);
    HVUSB_DrainAllCompletionLists(Ext);
    HVUSB_FreePowerState(Ext);
    return STATUS_SUCCESS;
}

static VOID HVUSB_FreeDevice(PDEVICE_OBJECT Device)
{
    ExFreePoolWithTag(Device->DeviceExtension, HVUSB_TAG_EXTENSION);
    ExFreePoolWithTag(Device, HVUSB_TAG_DEVICE);
}

// Creation lock held. The device object and its extension, initialised and with the dispatch thread running;
// NULL with nothing left allocated.
static PDEVICE_OBJECT HVUSB_AllocateDevice(PMP_ADAPTER Adapter, PDEVICE_OBJECT Pdo, PDEVICE_OBJECT Fdo,
                                           PDEVICE_OBJECT NextLower, const char* Name)
{
    PDEVICE_OBJECT device = NULL;
    PHVNET_DEVICE_EXTENSION ext = NULL;

    if (!NT_SUCCESS(HVNET_ReadDriverKeySettings(Adapter))) {
        goto Fail;
    }
    device = (PDEVICE_OBJECT)ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_OBJECT), HVUSB_TAG_DEVICE);
    ext = (PHVNET_DEVICE_EXTENSION)ExAllocatePoolWithTag(NonPagedPool, sizeof(*ext), HVUSB_TAG_EXTENSION);
    if (device == NULL || ext == NULL) {
        goto Fail;
    }
    RtlZeroMemory(device, sizeof(*device));
    device->DeviceExtension = ext;
    device->StackSize = Fdo != NULL ? Fdo->StackSize : 1;
    device->Flags = DO_DIRECT_IO | DO_DEVICE_INITIALIZING;
    device->DeviceType = FILE_DEVICE_UNKNOWN;
    HVUSB_InitDeviceExtension(ext, Adapter, device, Pdo, Name);
    if (!NT_SUCCESS(HVUSB_InitDataPath(ext)) || !NT_SUCCESS(HVUSB_ReadLoggingDirectory(Adapter, ext))) {
        HVNET_CleanupExtension(ext);
        goto Fail;
    }
    ext->Usb.LowerDevice = NextLower;
    ext->MiniportFdo = Fdo;
    device->Flags = (device->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    if (!NT_SUCCESS(HVNET_StartDispatchThread(ext))) {
        HVNET_CleanupExtension(ext);
        goto Fail;
    }
    return device;

Fail:
    if (ext != NULL) {
        ExFreePoolWithTag(ext, HVUSB_TAG_EXTENSION);
    }
    if (device != NULL) {
        ExFreePoolWithTag(device, HVUSB_TAG_DEVICE);
    }
    return NULL;
}

static VOID HVUSB_FillTable(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG major = 0; major < HVUSB_MAJOR_FUNCTIONS; major++) {
        Ext->Table[major] = HVUSB_DispatchDirect;
    }
    Ext->Table[IRP_MJ_READ] = HVNET_DispatchRead;
    Ext->Table[IRP_MJ_WRITE] = HVNET_DispatchWrite;
    Ext->Table[IRP_MJ_DEVICE_CONTROL] = HVUSB_DispatchQueued;
    Ext->Table[IRP_MJ_POWER] = HVUSB_DispatchQueued;
    Ext->Table[IRP_MJ_PNP] = HVUSB_DispatchQueued;
}

static VOID HVUSB_DestroyDevice(PDEVICE_OBJECT Device)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);

    HVUSB_StopIo(ext);
    HVUSB_StopDispatchThread(ext);
    HVUSB_StopInterruptThread(&ext->Usb, 0);
    HVNET_CleanupExtension(ext);
    HVUSB_FreeDevice(Device);
}

// PASSIVE_LEVEL. The name is taken as the caller passed it, under the creation lock, so that adapters
// initialised at once keep their own.
PDEVICE_OBJECT HVUSB_CreateDevice(PMP_ADAPTER adapter, PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo,
                                  PDEVICE_OBJECT fdo, PDEVICE_OBJECT nextLower, ULONG reserved,
                                  const char* adapterName)
{
    char name[HVUSB_NAME_CHARS + 1];
    PDEVICE_OBJECT device;
    PHVNET_DEVICE_EXTENSION ext;

    UNREFERENCED_PARAMETER(reserved);
    const char* source = adapterName != NULL ? adapterName : HVUSB_DEFAULT_NAME;
    RtlZeroMemory(name, sizeof(name));
    for (ULONG i = 0; i < HVUSB_NAME_CHARS && source[i] != '\0'; i++) {
        name[i] = source[i];
    }
    KeWaitForSingleObject(&gHvusbDriver.CreateLock, Executive, KernelMode, FALSE, NULL);
    RtlStringCbCopyA(gHvusbDriver.DeviceName, sizeof(gHvusbDriver.DeviceName), name);
    device = HVUSB_AllocateDevice(adapter, pdo, fdo, nextLower, name);
    KeSetEvent(&gHvusbDriver.CreateLock, IO_NO_INCREMENT, FALSE);
    if (device == NULL) {
        return NULL;
    }
    ext = HVUSB_Ext(device);
    ext->DriverObject = driverObject;
    HVUSB_FillTable(ext);
    HVUSB_ChangeState(ext, 0, HVUSB_STATE_PRESENT);
    if (!NT_SUCCESS(HVUSB_StartUsbDevice(&ext->Usb, 0))) {
        HVUSB_ChangeState(ext, HVUSB_STATE_PRESENT, 0);
        HVUSB_DestroyDevice(device);
        return NULL;
    }
    HVUSB_ChangeState(ext, 0, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED);
    WriteUCharRelease(&ext->Removed, 0);
    WriteUCharRelease(&ext->Removing, 0);
    HVUSB_OpenDevice(device);
    return device;
}

void HVUSB_DeleteDevice(PDEVICE_OBJECT device)
{
    if (device != NULL) {
        HVUSB_DestroyDevice(device);
    }
}

// ---- open and close

NTSTATUS HVUSB_OpenDevice(PDEVICE_OBJECT Device)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    const LONG state = HVUSB_State(ext);

    if (ReadUCharAcquire(&ext->Open)) {
        return STATUS_DEVICE_BUSY;
    }
    if ((state & (HVUSB_STATE_GOING_AWAY | HVUSB_STATE_REMOVED)) ==
            (HVUSB_STATE_GOING_AWAY | HVUSB_STATE_REMOVED) ||
        !HVNET_PresentAndStarted(ext)) {
        return STATUS_DELETE_PENDING;
    }
    if (HVUSB_ResetInPipe(&ext->Usb, 2) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_ResetOutPipe(&ext->Usb, 2);
    HVUSB_SetCommFeature(&ext->Usb, ext->Usb.Pipes.DataInterfaceNumber, FALSE, 0);
    WriteUCharRelease(&ext->Open, 1);
    NTSTATUS status = HVNET_StartReadThread(ext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HVUSB_ClearControlLineState(Device);
    HVUSB_SetControlLineState(Device);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_CloseDevice(PDEVICE_OBJECT device)
{
    PHVNET_DEVICE_EXTENSION ext;

    if (device == NULL) {
        return STATUS_SUCCESS;
    }
    ext = HVUSB_Ext(device);
    HVUSB_ClearControlLineState(device);
    HVUSB_StopIo(ext);
    WriteUCharRelease(&ext->Open, 0);
    HVUSB_CancelAllIrpQueues(ext);
    HVUSB_FreeResponseBacklog(ext);
    HVUSB_SetCommFeature(&ext->Usb, ext->Usb.Pipes.DataInterfaceNumber, TRUE, 0);
    return STATUS_SUCCESS;
}

// The writer stops first, so the writes it holds complete with it and none is taken after the queue's.
NTSTATUS HVUSB_PurgeWrites(PDEVICE_OBJECT device)
{
    if (device != NULL && HVUSB_Ext(device)->Data != NULL) {
        HVUSB_TerminateWriteThread(&HVUSB_Ext(device)->Usb, 0);
        HVUSB_CancelIrpQueue(HVUSB_Ext(device), &HVUSB_Ext(device)->WriteQueue, HvusbKindWrite, NULL);
    }
    return STATUS_SUCCESS;
}

// ---- direct operations of the miniport

BOOLEAN HVUSB_IsDeviceGone(PDEVICE_OBJECT device)
{
    PHVNET_DEVICE_EXTENSION ext;

    if (device == NULL) {
        return FALSE;
    }
    ext = HVUSB_Ext(device);
    if (ReadULongAcquire(&ext->Usb.PowerIrps.SystemState) != 1) {
        return FALSE;
    }
    for (ULONG i = 0; i < HVUSB_RECENT_STATUSES; i++) {
        const NTSTATUS status = ReadAcquire(&ext->RecentStatus[i]);
        if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE) {
            return TRUE;
        }
    }
    return FALSE;
}

UCHAR HVUSB_GetInterfaceNumber(PDEVICE_OBJECT device)
{
    return device != NULL ? HVUSB_Ext(device)->Usb.Pipes.DataInterfaceNumber : 0xFF;
}

NTSTATUS HVUSB_SetDevicePowerState(PDEVICE_OBJECT device, ULONG state)
{
    PHVNET_DEVICE_EXTENSION ext;
    LONG previous;
    BOOLEAN resume = FALSE;

    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ext = HVUSB_Ext(device);
    previous = ReadAcquire(&ext->NdisDevicePowerState);
    if (state == 0) {
        WriteRelease(&ext->NdisDevicePowerState, 0);
        WriteUCharRelease(&ext->LowPowerReadHold, 0);
        resume = TRUE;
    } else if (state == 1) {
        WriteUCharRelease(&ext->LowPowerReadHold, 0);
        // The return from selective suspend is the plain resume: the device kept its pipes in its idle state.
        if (previous >= 2 && previous <= 4 && !ReadUCharAcquire(&ext->IdlePowerDown)) {
            WriteUCharRelease(&ext->PoweredDown, 1);
            WriteUCharRelease(&ext->IdlePowerDown, 0);
            InterlockedExchange(&ext->ResumeResetWanted, 1);
        }
        WriteRelease(&ext->NdisDevicePowerState, 1);
        resume = TRUE;
    } else if (state <= 4) {
        // The miniport's own power-down (the system's): no longer the idle one, its D0 resets the pipes.
        WriteUCharRelease(&ext->IdlePowerDown, 0);
        WriteRelease(&ext->NdisDevicePowerState, (LONG)state);
        WriteUCharRelease(&ext->LowPowerReadHold, 1);
        // The dispatch thread counts the device as down once its halt has run: the halt's requests to the
        // module (the control line cleared) are refused in a low device state.
        WriteRelease(&ext->PowerWanted, HVUSB_POWER_WANT_HALT);
        KeSetEvent(&ext->DispatchEvents[HvusbDispatchPower], IO_NO_INCREMENT, FALSE);
    }
    if (state <= 1 || state > 4) {
        WriteULongRelease(&ext->Usb.PowerIrps.DeviceState, (ULONG)ReadAcquire(&ext->NdisDevicePowerState));
    }
    // The resume is signalled only once the device reads as back in D0: the dispatch thread's resume sends
    // requests to the module (the control line raised) that a low device state refuses.
    if (resume) {
        WriteRelease(&ext->PowerWanted, HVUSB_POWER_WANT_RESUME);
        KeSetEvent(&ext->DispatchEvents[HvusbDispatchPower], IO_NO_INCREMENT, FALSE);
    }
    MPPowerStateNotify(ext->Adapter, state);
    return STATUS_SUCCESS;
}

void HVUSB_NotifyDevicePower(PHVNET_DEVICE_EXTENSION extension, ULONG state)
{
    MPNotifyDevicePowerState(extension->Adapter, state);
}

void HVUSB_StopForDevicePowerDown(PHVNET_DEVICE_EXTENSION extension, ULONG state)
{
    const LONG ndisState = state == PowerDeviceD3 ? 4 : 3;

    WriteRelease(&extension->NdisDevicePowerState, ndisState);
    WriteUCharRelease(&extension->LowPowerReadHold, 1);
    // Not waiting for the interrupt thread: a selective-suspend power-down may come from the idle callback
    // that the bus runs inside that thread's own submission of the idle request.
    HVUSB_HaltIo(extension, FALSE);
    WriteULongRelease(&extension->Usb.PowerIrps.DeviceState, (ULONG)ndisState);
    MPPowerStateNotify(extension->Adapter, (ULONG)ndisState);
}

VOID HVUSB_HaltIo(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Wait)
{
    if (ReadUCharAcquire(&Ext->Suspended)) {
        return;
    }
    WriteUCharRelease(&Ext->PoweredDown, 1);
    WriteUCharRelease(&Ext->Suspended, 1);
    HVUSB_SetCommFeature(&Ext->Usb, Ext->Usb.Pipes.DataInterfaceNumber, TRUE, 0);
    if (ReadAcquire(&Ext->NdisDevicePowerState) == 4 &&
        !(ReadULongAcquire(&Ext->Usb.PowerIrps.SystemState) < 2 && !ReadUCharAcquire(&Ext->LowPower))) {
        HVUSB_ClearControlLineState(Ext->Usb.Self);
    }
    HVUSB_SetReadState(Ext, TRUE);
    HVUSB_SetWriteState(Ext, TRUE);
    // A power-down for selective suspend must not take back the idle request it comes from.
    HVUSB_SuspendInterruptPipe(&Ext->Usb, Wait, FALSE, 0);
    HVUSB_ClearNotificationCounter(Ext, HVUSB_EncapsulatedInterface(Ext));
}

void HVUSB_PauseReads(PDEVICE_OBJECT device, BOOLEAN connected)
{
    if (device != NULL) {
        WriteRelease(&HVUSB_Ext(device)->ReadsWanted, connected ? 1 : 0);
        KeSetEvent(&HVUSB_Ext(device)->DispatchEvents[HvusbDispatchReads], IO_NO_INCREMENT, FALSE);
    }
}

void HVUSB_SetIpOnlyHeader(PDEVICE_OBJECT device)
{
    PHVNET_DEVICE_EXTENSION ext;
    PMP_ADAPTER adapter;
    BOOLEAN ipv6;

    if (device == NULL) {
        return;
    }
    ext = HVUSB_Ext(device);
    adapter = ext->Adapter;
    ext->IpOnly = (BOOLEAN)(adapter->RawIp && !(gMp.Ndis620 && adapter->Medium == NdisMediumWirelessWan));
    RtlCopyMemory(ext->IpOnlyHeader, adapter->CurrentAddress, 6);
    RtlCopyMemory(ext->IpOnlyHeader + 6, adapter->PeerAddress, 6);
    ipv6 = (BOOLEAN)(adapter->Ipv4Address == 0 && adapter->Ipv6Reported);
    ext->IpOnlyHeader[12] = ipv6 ? 0x86 : 0x08;
    ext->IpOnlyHeader[13] = ipv6 ? 0xDD : 0x00;
    HVUSB_NetTrace(ext, 4, "IPO: RSP_ETH_HDR type %02X%02X", ext->IpOnlyHeader[12], ext->IpOnlyHeader[13]);
}

// ---- the power hook and the adapter map

static PMP_ADAPTER HVUSB_FindAdapterByDevice(PDEVICE_OBJECT Fdo)
{
    PMP_ADAPTER adapter = NULL;

    if (!ReadUCharAcquire(&gMp.AdapterMapReady)) {   // a transport without the miniport's DriverEntry
        return NULL;
    }
    NdisAcquireSpinLock(&gMp.AdapterLock);
    for (PLIST_ENTRY e = gMp.AdapterMap.Flink; e != &gMp.AdapterMap && adapter == NULL; e = e->Flink) {
        HVUSB_ADAPTER_MAP_NODE* node = CONTAINING_RECORD(e, HVUSB_ADAPTER_MAP_NODE, Link);
        if (node->Fdo == Fdo) {
            adapter = node->Adapter;
        }
    }
    NdisReleaseSpinLock(&gMp.AdapterLock);
    return adapter;
}

void HVUSB_AddAdapterMapping(PDEVICE_OBJECT fdo, PMP_ADAPTER adapter)
{
    HVUSB_ADAPTER_MAP_NODE* node =
        (HVUSB_ADAPTER_MAP_NODE*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*node), HVUSB_TAG_MAP);
    if (node == NULL) {
        return;
    }
    node->Fdo = fdo;
    node->Adapter = adapter;
    NdisAcquireSpinLock(&gMp.AdapterLock);
    InsertTailList(&gMp.AdapterMap, &node->Link);
    NdisReleaseSpinLock(&gMp.AdapterLock);
}

void HVUSB_RemoveAdapterMapping(PDEVICE_OBJECT fdo)
{
    LIST_ENTRY removed;

    InitializeListHead(&removed);
    if (!ReadUCharAcquire(&gMp.AdapterMapReady)) {   // a transport without the miniport's DriverEntry
        return;
    }
    NdisAcquireSpinLock(&gMp.AdapterLock);
    for (PLIST_ENTRY e = gMp.AdapterMap.Flink; e != &gMp.AdapterMap;) {
        HVUSB_ADAPTER_MAP_NODE* node = CONTAINING_RECORD(e, HVUSB_ADAPTER_MAP_NODE, Link);
        e = e->Flink;
        if (fdo == NULL || node->Fdo == fdo) {
            RemoveEntryList(&node->Link);
            InsertTailList(&removed, &node->Link);
            if (fdo != NULL) {
                break;
            }
        }
    }
    NdisReleaseSpinLock(&gMp.AdapterLock);
    while (!IsListEmpty(&removed)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&removed), HVUSB_ADAPTER_MAP_NODE, Link), HVUSB_TAG_MAP);
    }
}

void HVUSB_HookPowerDispatch(PDRIVER_OBJECT driverObject)
{
    for (ULONG i = 0; i < HVUSB_MAJOR_FUNCTIONS; i++) {
        gHvusbNet.SavedMajor[i] = driverObject->MajorFunction[i];
    }
    if (driverObject->MajorFunction[IRP_MJ_POWER] != NULL) {
        driverObject->MajorFunction[IRP_MJ_POWER] = HVUSB_PowerDispatchHook;
    }
}

// A system power state seen by the hook: the device's low-power request is sent once per trip to S3 or
// deeper, and only on a set-power (a query may still be vetoed).
static VOID HVUSB_NoteSystemPower(PMP_ADAPTER Adapter, PHVNET_DEVICE_EXTENSION Ext, UCHAR Minor, ULONG State)
{
    if (State < PowerSystemSleeping1) {
        WriteUCharRelease(&Ext->SleepResponseHold, 0);
        WriteUCharRelease(&Ext->LowPower, 0);
    } else if (State > PowerSystemSleeping2 && Minor == IRP_MN_SET_POWER) {
        if (!ReadUCharAcquire(&Ext->LowPower)) {
            WriteUCharRelease(&Ext->LowPower, 1);
            // The dispatch thread reads the module's answer to this request: only then does it stop reading.
            HCP_DmsSetLowPowerMode(Adapter);
            WriteUCharRelease(&Ext->SleepResponseHold, 1);
        }
    }
    if (Minor == IRP_MN_SET_POWER) {
        WriteULongRelease(&Ext->Usb.PowerIrps.SystemState, (ULONG)State);
        MPNoteSystemPower(Adapter, State);
    }
}

NTSTATUS HVUSB_PowerDispatchHook(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack;
    PMP_ADAPTER adapter;
    PDRIVER_DISPATCH saved;

    if (device == NULL) {
        return HVUSB_CompleteIrp(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
    stack = IoGetCurrentIrpStackLocation(irp);
    const BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState;
    const ULONG state = (ULONG)stack->Parameters.Power.State.SystemState;
    if (system && stack->MinorFunction == IRP_MN_SET_POWER) {
        WriteRelease(&gHvusbNet.SystemPowerState, (LONG)state);
    }
    adapter = HVUSB_FindAdapterByDevice(device);
    if (adapter != NULL && adapter->TransportDevice != NULL &&
        (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
        if (system) {
            HVUSB_NoteSystemPower(adapter, HVUSB_Ext(adapter->TransportDevice), stack->MinorFunction, state);
        } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
            WriteULongRelease(&adapter->DevicePowerState, (ULONG)stack->Parameters.Power.State.DeviceState);
        }
    }
    // A device power request the transport asked for itself is its own to pass down.
    if (adapter != NULL && HVUSB_ClaimPowerIrp(adapter->TransportDevice, irp)) {
        PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
        current->DeviceObject = adapter->TransportDevice;
        return HVUSB_CallEntry(adapter->TransportDevice, irp, current);
    }
    saved = gHvusbNet.SavedMajor[stack->MajorFunction];
    if (saved == NULL) {
        return HVUSB_CompleteIrp(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
    return saved(device, irp);
}

void HVUSB_UnloadLayer(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    if (gServicePath.Buffer != NULL) {
        ExFreePoolWithTag(gServicePath.Buffer, MP_TAG_GENERAL);
    }
    RtlZeroMemory(&gServicePath, sizeof(gServicePath));
    HVUSB_FreeNotificationSlots(NULL);
}
