// Named port devices: lookup from any device object of the driver, creation with a unique name, reuse of a
// resident device by its port name, deletion, and the release of everything hanging off the extension.
#include "hvusb.h"
#include "usblock.h"

// Negative kernel times are relative and count 100 ns units: 200 * 10,000 gives 2,000,000 units. A
// positive value would mean an absolute system time.
#define HVUSB_CLOSE_GATE_POLL_100NS (-200LL * 10000)   // 200 ms

//
// Lookup
//

// gPortListLock held. A proxy maps to its port only while that port is listed.
static BOOLEAN HVSER_PortServes(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject)
{
    BOOLEAN found = FALSE;

    if (Port->Usb.Self == DeviceObject) {
        return TRUE;
    }
    // The AtDpcLevel form is enough because holding gPortListLock has already raised the IRQL to
    // DISPATCH_LEVEL. ProxyList and CurrentProxy both belong to DispatchLock.
    KeAcquireSpinLockAtDpcLevel(&Port->DispatchLock);
    found = (Port->CurrentProxy == DeviceObject);
    for (PHVSER_PROXY_LIST_NODE node = Port->ProxyList; node != NULL && !found; node = node->Next) {
        if (node->ProxyDeviceObject == DeviceObject) {
            found = TRUE;
            break;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&Port->DispatchLock);
    return found;
}

// Any IRQL up to DISPATCH_LEVEL (cancel routines call it with the cancel spin lock held).
// Lock order: gPortListLock, then a port's DispatchLock.
PDEVICE_OBJECT HVSER_FindPortDevice(PDEVICE_OBJECT DeviceObject, KIRQL CurrentIrql)
{
    PDEVICE_OBJECT found = NULL;

    // Before the first AddDevice the list lock is not initialised and no port exists, so the
    // answer is NULL without touching the lock.
    if (DeviceObject == NULL || !gPortListLockReady) {
        return NULL;
    }
    KIRQL irql = HVUSB_AcquireLockAt(&gPortListLock, CurrentIrql);
    for (PHVSER_PORT_LIST_NODE node = gPortDeviceList; node != NULL; node = node->Next) {
        if (HVSER_PortServes(HVUSB_Port(node->PortDeviceObject), DeviceObject)) {
            // The result carries no reference. It stays valid for a caller whose request holds the
            // port's remove lock, because HVSER_DeletePortDevice waits for that lock before it
            // unlists and frees the port.
            found = node->PortDeviceObject;
            break;
        }
    }
    HVUSB_ReleaseLockAt(&gPortListLock, irql);
    return found;
}

VOID HVSER_TracePortDevices(VOID)
{
    KIRQL irql;

    if (!gPortListLockReady) {
        return;
    }
    KeAcquireSpinLock(&gPortListLock, &irql);
    for (PHVSER_PORT_LIST_NODE node = gPortDeviceList; node != NULL; node = node->Next) {
        PHVSER_PORT_EXTENSION port = HVUSB_Port(node->PortDeviceObject);
        HVUSB_Trace(port, 4, "port device 0x%p", (void*)node->PortDeviceObject);
    }
    KeReleaseSpinLock(&gPortListLock, irql);
}

//
// Port names
//

static BOOLEAN HVSER_IsPortNameChar(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-';
}

// Length counts bytes, so an odd value cannot be whole UTF-16 characters and is refused. "COM12"
// has Length 10 and counts as 5 characters. An empty name is refused as well.
BOOLEAN HVSER_IsValidPortName(PCUNICODE_STRING Name)
{
    USHORT chars;

    if (Name == NULL || Name->Buffer == NULL || (Name->Length % sizeof(WCHAR)) != 0) {
        return FALSE;
    }
    chars = Name->Length / sizeof(WCHAR);
    if (chars < 1 || chars > HVUSB_PORT_NAME_MAX) {
        return FALSE;
    }
    for (USHORT i = 0; i < chars; i++) {
        if (!HVSER_IsPortNameChar(Name->Buffer[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Expects a name that passed HVSER_IsValidPortName. The whole buffer of HVUSB_PORT_NAME_MAX + 1
// bytes is cleared first, so a name of maximum length is still terminated and HVSER_InitializePort
// can copy a fixed number of bytes.
static VOID HVSER_PortNameToText(PCUNICODE_STRING Name, PCHAR Text)
{
    USHORT chars = Name->Length / sizeof(WCHAR);

    RtlZeroMemory(Text, HVUSB_PORT_NAME_MAX + 1);
    for (USHORT i = 0; i < chars && i < HVUSB_PORT_NAME_MAX; i++) {
        Text[i] = (CHAR)Name->Buffer[i];
    }
}

// TRUE when List already holds Number as a whole comma-separated entry ("COM12,3": entries 12 and 3).
static BOOLEAN HVSER_ComListHas(PCSTR List, PCSTR Number)
{
    size_t numberLength = strlen(Number);
    PCSTR entry = List;

    // Only the first entry carries the prefix: "COM12,3" is searched as "12,3".
    if (strncmp(entry, "COM", 3) == 0) {
        entry += 3;
    }
    while (*entry != '\0') {
        PCSTR end = strchr(entry, ',');
        size_t length = end ? (size_t)(end - entry) : strlen(entry);
        // Comparing the lengths first keeps "1" from matching the entry "12".
        if (length == numberLength && strncmp(entry, Number, length) == 0) {
            return TRUE;
        }
        if (end == NULL) {
            break;
        }
        entry = end + 1;
    }
    return FALSE;
}

// The traced COM-number list: characters 4 to 6 of the port name.
static VOID HVSER_AddToComList(PCSTR PortNameText)
{
    // Room for three characters and the terminator, which the initialiser has already set.
    CHAR number[4] = {};
    PCHAR list = gDriverConfig.ComPortList;
    size_t listLength = strlen(list);

    if (strlen(PortNameText) <= 3) {
        return;
    }
    // "COM12" gives "12" and "COM1234" gives "123". The first three characters are skipped
    // whatever they are, and names of three characters or fewer were turned away above.
    for (size_t i = 0; i < 3 && PortNameText[3 + i] != '\0'; i++) {
        number[i] = PortNameText[3 + i];
    }
    if (HVSER_ComListHas(list, number)) {
        return;
    }
    // The first entry brings the prefix, later ones only a comma: "COM3" followed by 12 becomes
    // "COM3,12". Once the list is longer than HVUSB_COM_LIST_APPEND_MAX, further numbers are
    // dropped and the list stays as it is.
    if (listLength == 0) {
        RtlStringCbPrintfA(list, HVUSB_COM_LIST_BYTES, "COM%s", number);
    } else if (listLength <= HVUSB_COM_LIST_APPEND_MAX) {
        RtlStringCbPrintfA(list + listLength, HVUSB_COM_LIST_BYTES - listLength, ",%s", number);
    }
}

// On success PortName holds a buffer that the caller must free or hand on. The key is closed
// before the read status is looked at, so both outcomes leave no open handle.
static NTSTATUS HVSER_ReadPortName(PDEVICE_OBJECT Pdo, PUNICODE_STRING PortName)
{
    HANDLE key = NULL;
    NTSTATUS status;

    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "device key not opened: 0x%08X", (unsigned)status);
        return status;
    }
    status = HVUSB_ReadRegistryString(key, u"PortName", PortName);
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "PortName not read: 0x%08X", (unsigned)status);
    }
    return status;
}

//
// Port list
//

static NTSTATUS HVSER_ListPort(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_LIST_NODE node;
    PHVSER_PORT_LIST_NODE* tail;
    KIRQL irql;

    // The node comes from nonpaged pool because the list is walked at DISPATCH_LEVEL under
    // gPortListLock. It is allocated and filled before the lock is taken, so the only early exit
    // leaves the list untouched.
    node = (PHVSER_PORT_LIST_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(*node), HVUSB_POOL_TAG);
    if (node == NULL) {
        return STATUS_NO_MEMORY;
    }
    node->PortDeviceObject = PortDevice;
    node->Next = NULL;
    KeAcquireSpinLock(&gPortListLock, &irql);
    // tail points at a link, not at a node. In an empty list it stays on gPortDeviceList itself,
    // so the first port needs no special case, and later ports are appended in order of creation.
    for (tail = &gPortDeviceList; *tail != NULL; tail = &(*tail)->Next) {
    }
    *tail = node;
    gPortDeviceCount++;
    KeReleaseSpinLock(&gPortListLock, irql);
    return STATUS_SUCCESS;
}

// Unlinks the port's node; FALSE when it was not listed.
static BOOLEAN HVSER_UnlistPort(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_LIST_NODE node = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&gPortListLock, &irql);
    // Walking the links lets the head node be removed in the same way as the others. The count
    // changes in the same hold of the lock as the list, which HVSER_NoteLastPortDeleted relies on.
    for (PHVSER_PORT_LIST_NODE* link = &gPortDeviceList; *link != NULL; link = &(*link)->Next) {
        if ((*link)->PortDeviceObject == PortDevice) {
            node = *link;
            *link = node->Next;
            gPortDeviceCount--;
            break;
        }
    }
    KeReleaseSpinLock(&gPortListLock, irql);
    // The node can be freed outside the lock, since no other walker can reach it once it is
    // unlinked.
    if (node != NULL) {
        ExFreePoolWithTag(node, HVUSB_POOL_TAG);
    }
    return node != NULL;
}

// A listed port of exactly this name (full UTF-16 width), or null.
static PDEVICE_OBJECT HVSER_FindPortByName(PCUNICODE_STRING PortName)
{
    PDEVICE_OBJECT found = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&gPortListLock, &irql);
    for (PHVSER_PORT_LIST_NODE node = gPortDeviceList; node != NULL; node = node->Next) {
        PHVSER_PORT_EXTENSION port = HVUSB_Port(node->PortDeviceObject);
        // FALSE makes the comparison case-sensitive, so "com5" does not find "COM5". Ports without
        // a name buffer are skipped.
        if (port->ucPortName.Buffer != NULL && RtlEqualUnicodeString(&port->ucPortName, PortName, FALSE)) {
            found = node->PortDeviceObject;
            break;
        }
    }
    KeReleaseSpinLock(&gPortListLock, irql);
    return found;
}

//
// Reuse of a resident port
//

// Takes CloseGate (a port close holds it while it stops the port's threads), polling every 200 ms.
static VOID HVSER_TakeCloseGate(PHVSER_PORT_EXTENSION Port)
{
    // The gate is owned by whoever raises the count from 0 to 1. If a close holds it at 1, the
    // increment gives 2, is taken back to 1, and the loop sleeps before trying again. The owner
    // releases it with one InterlockedDecrement, as HVSER_ReuseResidentPort does. Sleeping rules
    // out holding a spin lock here.
    while (InterlockedIncrement(&Port->CloseGate) != 1) {
        InterlockedDecrement(&Port->CloseGate);
        HVUSB_Sleep(Port, HVUSB_CLOSE_GATE_POLL_100NS);
    }
}

// These are notification events, so a signal from the last stop stays set until it is cleared.
// Threads started for the new device would otherwise see the old request to end or pause at once.
static VOID HVSER_ClearThreadControlEvents(PHVSER_PORT_EXTENSION Port)
{
    KeClearEvent(&Port->ReadEvents[HVUSB_READ_TERMINATE]);
    KeClearEvent(&Port->IntExitEvent);
    KeClearEvent(&Port->IntSuspendPipeEvent);
    KeClearEvent(&Port->IntPauseEvent);
}

// Binds a resident port to a new PDO. Undone by HVSER_ReturnToResident.
static VOID HVSER_ReuseResidentPort(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Pdo)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    KeAcquireSpinLock(&port->DispatchLock, &irql);
    port->RoutedOpen = 0;
    // Tells HVSER_DiscardPortAfterAddDevice that a failed AddDevice must return this port to its
    // resident state and not delete it.
    port->ResidentReuse = 1;
    port->PnpFlags &= (USHORT)~HVUSB_PNP_REMOVED;
    port->Usb.Pdo = Pdo;
    KeReleaseSpinLock(&port->DispatchLock, irql);

    // The gate comes after DispatchLock is released, because waiting for it can sleep. It has to
    // be held while the events are cleared: a close still stopping its threads would otherwise
    // lose the terminate signal it has just set.
    HVSER_TakeCloseGate(port);
    HVSER_ClearThreadControlEvents(port);
    InterlockedDecrement(&port->CloseGate);
    HVUSB_Trace(port, 3, "resident port reused");
}

// Brings the flags and the binding back to what HVSER_RemoveOwnPort leaves behind: not present, no
// proxy, REMOVED set. The port stays listed, so a later device with the same name can take it
// again.
VOID HVSER_ReturnToResident(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    KIRQL irql;

    KeAcquireSpinLock(&port->DispatchLock, &irql);
    port->PnpFlags = (USHORT)((port->PnpFlags & ~(HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED)) |
                              HVUSB_PNP_REMOVED);
    port->CurrentProxy = NULL;
    KeReleaseSpinLock(&port->DispatchLock, irql);
    HVUSB_Trace(port, 3, "port returned to the resident state");
}

//
// Creation
//

typedef struct _HVSER_NEW_NAMES {
    UNICODE_STRING Link;
    // The full object name given to IoCreateDevice, for example "\Device\HVUSB_COM5_1". Its buffer
    // moves to ucDeviceMapEntry on success.
    UNICODE_STRING DeviceMap;
    UNICODE_STRING Number;
    // Base followed by Number, without the "\Device\" part.
    UNICODE_STRING DeviceName;
    // The part that stays the same across retries, for example "HVUSB_COM5_".
    UNICODE_STRING Base;
} HVSER_NEW_NAMES;

static VOID HVSER_FreeNames(HVSER_NEW_NAMES* Names)
{
    HVUSB_FreeUnicodeString(&Names->Link);
    HVUSB_FreeUnicodeString(&Names->DeviceMap);
    HVUSB_FreeUnicodeString(&Names->Number);
    HVUSB_FreeUnicodeString(&Names->DeviceName);
    HVUSB_FreeUnicodeString(&Names->Base);
}

// All or nothing: if one allocation fails, the earlier ones are freed here and the caller has
// nothing to clean up. The strings are zeroed first, so HVSER_FreeNames meets only allocated or
// empty ones.
static NTSTATUS HVSER_AllocateNames(HVSER_NEW_NAMES* Names)
{
    PUNICODE_STRING all[] = { &Names->Link, &Names->DeviceMap, &Names->Number, &Names->DeviceName, &Names->Base };
    NTSTATUS status = STATUS_SUCCESS;

    RtlZeroMemory(Names, sizeof(*Names));
    for (PUNICODE_STRING s : all) {
        status = HVUSB_AllocateUnicodeString(s, HVUSB_NAME_BUFFER_BYTES, "PnPAddDevice");
        if (!NT_SUCCESS(status)) {
            HVSER_FreeNames(Names);
            break;
        }
    }
    return status;
}

// Builds a second string, tail, over the unused end of Target's buffer and converts straight into
// it. With "\Device\" already in Target, Length is 16 and tail starts at character 8. FALSE
// forbids a new allocation, so text that does not fit is an error, and Target's Length is then
// left as it was.
static NTSTATUS HVSER_AppendText(PUNICODE_STRING Target, PCSTR Text)
{
    ANSI_STRING ansi;
    UNICODE_STRING tail;
    NTSTATUS status;

    RtlInitAnsiString(&ansi, Text);
    tail.Buffer = Target->Buffer + Target->Length / sizeof(WCHAR);
    tail.Length = 0;
    tail.MaximumLength = (USHORT)(Target->MaximumLength - Target->Length);
    status = RtlAnsiStringToUnicodeString(&tail, &ansi, FALSE);
    if (NT_SUCCESS(status)) {
        Target->Length = (USHORT)(Target->Length + tail.Length);
    }
    return status;
}

// Creates "\Device\HVUSB_<port>_<n>" with the next free instance number.
static NTSTATUS HVSER_CreateNamedDevice(PDRIVER_OBJECT DriverObject, PCSTR PortNameText, HVSER_NEW_NAMES* Names,
                                        PDEVICE_OBJECT* Device)
{
    CHAR text[32];
    NTSTATUS status;

    RtlStringCbPrintfA(text, sizeof(text), "HVUSB_%s_", PortNameText);
    status = HVSER_AppendText(&Names->Base, text);
    for (;;) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        // The counter is shared by all ports of the driver, so the numbers of one port need not be
        // consecutive.
        LONG instance = InterlockedIncrement(&gDeviceInstanceCounter);
        RtlStringCbPrintfA(text, sizeof(text), "%d", (int)instance);
        // Only the lengths are reset. The buffers are used again for each attempt, and Base keeps
        // its text.
        Names->Number.Length = 0;
        Names->DeviceName.Length = 0;
        Names->DeviceMap.Length = 0;
        status = HVSER_AppendText(&Names->Number, text);
        if (NT_SUCCESS(status)) {
            RtlCopyUnicodeString(&Names->DeviceName, &Names->Base);
            status = RtlAppendUnicodeStringToString(&Names->DeviceName, &Names->Number);
        }
        if (NT_SUCCESS(status)) {
            status = HVSER_AppendText(&Names->DeviceMap, "\\Device\\");
        }
        if (NT_SUCCESS(status)) {
            status = RtlAppendUnicodeStringToString(&Names->DeviceMap, &Names->DeviceName);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = IoCreateDevice(DriverObject, sizeof(HVSER_PORT_EXTENSION), &Names->DeviceMap,
                                FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN, FALSE, Device);
        // Only a name collision is worth another number: if "\Device\HVUSB_COM5_1" still exists,
        // the next pass may try "_2". Success or a different error ends the loop.
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "port device not created: 0x%08X", (unsigned)status);
        *Device = NULL;
    }
    return status;
}

// The port works on its own copy of the driver settings, so the adjustments made per port, such as
// the smaller ring or the raised retry count, do not reach gDriverConfig or other ports.
static VOID HVSER_CopyConfiguration(PHVSER_PORT_EXTENSION Port)
{
    const HVUSB_DRIVER_CONFIG* c = &gDriverConfig;

    Port->DebugMask = c->DebugMask;
    Port->DebugLevel = c->DebugLevel;
    Port->KeepReadingWhenFull = c->KeepReadingWhenFull;
    Port->RecoverOnErrors = c->RecoverOnErrors;
    Port->RetryFailedWrite = c->RetryFailedWrite;
    Port->MultiRead = c->MultiRead;
    Port->MultiWrite = c->MultiWrite;
    Port->TrafficLogging = c->TrafficLogging;
    Port->UnlimitedSyncWait = c->UnlimitedSyncWait;
    Port->UnbufferedLog = c->UnbufferedLog;
    Port->ReadUnit = c->ReadUnit;
    Port->ConfigWriteUnit = c->WriteUnit;
    Port->WriteUnit = c->WriteUnit;
    Port->RingSize = c->RingSize;
    Port->MaxPipeTransferSize = c->MaxPipeTransferSize;
    Port->L2BufferCount = c->L2BufferCount;
    Port->RetriesOnError = c->RetriesOnError;
    // With multiple reads or writes enabled, the retry limit is at least L2BufferCount + 8. With 4
    // buffers, a configured 5 becomes 12, while 20 stays 20.
    if ((c->MultiRead || c->MultiWrite) && Port->RetriesOnError < c->L2BufferCount + 8) {
        Port->RetriesOnError = c->L2BufferCount + 8;
    }
}

// Each event starts unsignalled and, being a notification event, stays set until code clears it.
// An event added to the extension must be added to this array too, because zeroed memory is not an
// initialised KEVENT.
static VOID HVSER_InitializePortEvents(PHVSER_PORT_EXTENSION Port)
{
    PKEVENT events[] = {
        &Port->SleepEvent, &Port->IntTickEvent, &Port->IntExitEvent, &Port->IntUrbDoneEvent,
        &Port->IntSuspendPipeEvent, &Port->IntResumePipeEvent, &Port->ReadListEvent, &Port->WriteListEvent,
        &Port->DispatchListEvent, &Port->WaitListEvent, &Port->IdleSubmitEvent, &Port->IntPauseEvent,
        &Port->IdleCallbackEvent, &Port->IdleCompletionEvent, &Port->IdleCallbackDoneEvent,
        &Port->IntPauseAckEvent, &Port->ReadStartedEvent,
        &Port->ReadExitedEvent, &Port->ReadFlushDoneEvent, &Port->ReadDrainedEvent,
        &Port->GpsStartDoneEvent, &Port->GpsStopDoneEvent, &Port->SystemSleepSettleEvent,
    };
    for (PKEVENT e : events) {
        KeInitializeEvent(e, NotificationEvent, FALSE);
    }
    for (ULONG i = 0; i < HVUSB_READ_WAIT_COUNT; i++) {
        KeInitializeEvent(&Port->ReadEvents[i], NotificationEvent, FALSE);
        // The table holds pointers in the same order as ReadEvents, so an index such as
        // HVUSB_READ_TERMINATE means the same event in both.
        Port->ReadWaitTable[i] = &Port->ReadEvents[i];
    }
    HVUSB_FillInterruptWaitTable(Port);
}

static VOID HVSER_InitializePortLists(PHVSER_PORT_EXTENSION Port)
{
    PLIST_ENTRY lists[] = {
        &Port->ReadCompletionList, &Port->WriteCompletionList, &Port->DispatchCompletionList,
        &Port->WaitCompletionList, &Port->ReadRequestFreeList, &Port->WriteRequestFreeList,
        &Port->QueueEntryFreeList,
    };
    for (PLIST_ENTRY l : lists) {
        InitializeListHead(l);
    }
    // Each spin lock is initialised ahead of the queue or writer that is tied to it.
    // HVSER_InitPendedQueues, for one, hands WaitLock to its three queues.
    KeInitializeSpinLock(&Port->DispatchLock);
    HVSER_InitDispatchQueue(Port);
    KeInitializeSpinLock(&Port->ReadLock);
    HVSER_InitReadQueue(Port);
    KeInitializeSpinLock(&Port->WriteLock);
    HVSER_InitWriteIrps(Port);
    KeInitializeSpinLock(&Port->WaitLock);
    HVSER_InitPendedQueues(Port);
    HVUSB_InitializeReader(&Port->Reader, &kSerialReaderPolicy, Port);
    HVUSB_InitializeWriter(&Port->Writer, &kSerialWriterPolicy, Port, &Port->WriteLock);
    Port->Usb.Data.Writer = &Port->Writer;
}

// Staging buffer, ring (halved once on failure), L2 array, interrupt buffer and serial settings.
static NTSTATUS HVSER_AllocatePortBuffers(PDEVICE_OBJECT PortDevice)
{
    // A failure returns at once and leaves the buffers already obtained in the extension.
    // HVSER_CreatePortDevice then frees them through HVSER_CleanupPortExtension.
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    port->TxStagingBufferSize = HVUSB_STAGING_BYTES;
    port->TxStagingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, HVUSB_STAGING_BYTES, HVUSB_POOL_TAG);
    if (port->TxStagingBuffer == NULL) {
        port->TxStagingBufferSize = 0;
        return STATUS_NO_MEMORY;
    }
    RtlFillMemory(port->TxStagingBuffer, HVUSB_STAGING_BYTES, 0xFF);

    port->RingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, port->RingSize + 2, HVUSB_POOL_TAG);
    if (port->RingBuffer == NULL) {
        // RingSize is changed together with the allocation, so it always describes the buffer that
        // is really there. A ring of 65536 bytes that cannot be had is tried again at 32768, and a
        // second failure ends the creation.
        port->RingSize /= 2;
        port->RingBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, port->RingSize + 2, HVUSB_POOL_TAG);
    }
    if (port->RingBuffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    // Computed from the final size, after a possible halving: 32768 gives marks at 26214 and
    // 29491.
    port->RingMark80 = port->RingSize * 4 / 5;
    port->RingMark90 = port->RingSize * 9 / 10;


    port->InterruptBuffer =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, HVUSB_INTERRUPT_BUFFER_BYTES, HVUSB_POOL_TAG);
    // The port is created even without this buffer, so InterruptBuffer can be NULL later on.
    if (port->InterruptBuffer == NULL) {
        HVUSB_Trace(port, 1, "no interrupt buffer");
    } else {
        RtlZeroMemory(port->InterruptBuffer, HVUSB_INTERRUPT_BUFFER_BYTES);
    }
    return HVSER_AllocateSerialSettings(PortDevice);
}

static VOID HVSER_InitializePort(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Pdo, PCSTR PortNameText)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    // Has to come first, since it wipes everything. HVSER_CleanupPortExtension also depends on it:
    // pointers that were never set are zero and get skipped.
    RtlZeroMemory(port, sizeof(*port));
    port->Usb.Pdo = Pdo;
    port->Usb.Self = PortDevice;
    HVSER_InitUsbCore(port);
    RtlCopyMemory(port->PortNameText, PortNameText, HVUSB_PORT_NAME_MAX);
    // The configuration must be in place before HVSER_AllocatePortBuffers runs, which takes the
    // ring size from it.
    HVSER_CopyConfiguration(port);
    HVSER_InitializePortLists(port);
    HVSER_InitializePortEvents(port);
    // Zero would be a real slot number, since only negative values count as having none.
    port->ThreadSlot = -1;
    port->DeviceFunction = HVUSB_FUNCTION_UNSET;
    port->WaitMask = 0xFFFF;
    port->ReadCompletionBatch = 3;
    port->Usb.Pipes.BulkInPipeIndex = 0xFF;
    port->Usb.Pipes.BulkOutPipeIndex = 0xFF;
    port->InterruptPipeIndex = 0xFF;
    port->SavedInterruptPipeIndex = 0xFF;
    port->Usb.PowerIrps.SystemState = PowerSystemWorking;
    port->Usb.PowerIrps.DeviceState = PowerDeviceD0;
    port->RemoveLockPointer = &port->RemoveLock;
    IoInitializeRemoveLock(&port->RemoveLock, HVUSB_POOL_TAG, 0, 0);
    // The power core is given the port's WaitLock and remove lock, so both are initialised before
    // this call: WaitLock in HVSER_InitializePortLists, the remove lock just above.
    HVUSB_InitPowerCore(&port->Usb.Power, &port->WaitLock, &port->RemoveLock, &port->TimerRefCount, HVUSB_IdleTimerDpc,
                        port);
    HVSER_InitIdle(port);
}

// Creates the named port device for PortNameText; on success it takes over PortName's buffer.
PDEVICE_OBJECT HVSER_CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PUNICODE_STRING PortName,
                                      PCSTR PortNameText)
{
    HVSER_NEW_NAMES names;
    PDEVICE_OBJECT device = NULL;
    PHVSER_PORT_EXTENSION port;
    NTSTATUS status;

    status = HVSER_AllocateNames(&names);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "port name strings: no memory");
        return NULL;
    }
    status = HVSER_CreateNamedDevice(DriverObject, PortNameText, &names, &device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    device->Flags |= DO_DIRECT_IO;
    device->Flags &= ~DO_EXCLUSIVE;
    port = HVUSB_Port(device);
    HVSER_InitializePort(device, Pdo, PortNameText);

    status = HVSER_AllocatePortBuffers(device);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "port buffers: 0x%08X", (unsigned)status);
        // The extension is part of the device object, so its resources are released before
        // IoDeleteDevice takes the memory away.
        HVSER_CleanupPortExtension(HVUSB_Port(device));
        IoDeleteDevice(device);
        device = NULL;
        goto Exit;
    }
    HVUSB_ResetRingBuffer(port, 0);
    status = HVSER_AppendText(&names.Link, "\\??\\");
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(&names.Link, PortName);
    }
    if (!NT_SUCCESS(status)) {
        HVSER_CleanupPortExtension(HVUSB_Port(device));
        IoDeleteDevice(device);
        device = NULL;
        goto Exit;
    }
    // Copying a UNICODE_STRING copies only the pointer, so the extension and the local strings
    // share buffers until the sources are zeroed below. Without that, HVSER_FreeNames and the
    // caller's own free would release names the port is using. Every failure exit lies above this
    // point, so PortName then still belongs to the caller.
    port->ucUnprotectedLink = names.Link;
    port->ucDeviceMapEntry = names.DeviceMap;
    port->ucPortName = *PortName;
    RtlZeroMemory(&names.Link, sizeof(names.Link));
    RtlZeroMemory(&names.DeviceMap, sizeof(names.DeviceMap));
    RtlZeroMemory(PortName, sizeof(*PortName));
    port->NamesValid = 1;
    HVUSB_ProbeWdmVersion(port);
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager refuses opens while this flag is set, and it clears the flag itself only for
    // devices created in DriverEntry. It is cleared after the buffers and names are ready, so no
    // open can meet a half-built port.
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // Missing settings do not undo the creation: the failure is traced and the device is still
    // returned.
    status = HVSER_ReadPortSettings(DriverObject, Pdo, device);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "port settings not read: 0x%08X", (unsigned)status);
    }

Exit:
    HVSER_FreeNames(&names);
    return device;
}

// Undoes a fresh creation that has not published anything yet: slot, list node, extension, device.
static VOID HVSER_DiscardNewPort(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    HVUSB_FreeThreadSlot(port->ThreadSlot);
    port->ThreadSlot = -1;
    // The port leaves the list before its extension is released, because list walkers read its
    // name and take its DispatchLock.
    HVSER_UnlistPort(PortDevice);
    HVSER_CleanupPortExtension(HVUSB_Port(PortDevice));
    IoDeleteDevice(PortDevice);
}

VOID HVSER_DiscardPortAfterAddDevice(PDEVICE_OBJECT PortDevice)
{
    // A resident port existed before this AddDevice and may still have an open handle, so only its
    // binding is undone. A port created for this call is freed completely.
    if (HVUSB_Port(PortDevice)->ResidentReuse) {
        HVSER_ReturnToResident(PortDevice);
    } else {
        HVSER_DiscardNewPort(PortDevice);
    }
}

static PDEVICE_OBJECT HVSER_CreateAndListPort(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                                              PUNICODE_STRING PortName, PCSTR PortNameText)
{
    PDEVICE_OBJECT device = HVSER_CreatePortDevice(DriverObject, Pdo, PortName, PortNameText);
    PHVSER_PORT_EXTENSION port;

    if (device == NULL) {
        return NULL;
    }
    port = HVUSB_Port(device);
    // The port is not listed and has no thread slot at this point, so only the extension and the
    // device have to go.
    if (!NT_SUCCESS(HVSER_ListPort(device))) {
        HVUSB_Trace(port, 1, "port list node: no memory");
        HVSER_CleanupPortExtension(HVUSB_Port(device));
        IoDeleteDevice(device);
        return NULL;
    }
    port->ThreadSlot = HVUSB_AllocateThreadSlot();
    // The port is already listed here, so the failure path is HVSER_DiscardNewPort, which also
    // removes its list node.
    if (port->ThreadSlot < 0) {
        HVSER_DiscardNewPort(device);
        return NULL;
    }
    return device;
}

// AddDevice, gAddDeviceEvent held. *Status says why no port was bound.
PDEVICE_OBJECT HVSER_FindOrCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, NTSTATUS* Status)
{
    UNICODE_STRING portName = {};
    CHAR portNameText[HVUSB_PORT_NAME_MAX + 1];
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status;

    // The list lock cannot guard its own initialisation, so the system's cancel spin lock does.
    // The second test, made under that lock, keeps a later caller from initialising a lock already
    // in use, and the ready flag is set only after the initialisation.
    if (!gPortListLockReady) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (!gPortListLockReady) {
            KeInitializeSpinLock(&gPortListLock);
            gPortListLockReady = 1;
        }
        IoReleaseCancelSpinLock(irql);
    }
    status = HVSER_ReadPortName(Pdo, &portName);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!HVSER_IsValidPortName(&portName)) {
        HVUSB_Trace(NULL, 1, "PortName refused: 1 to 15 characters of A-Z, a-z, 0-9, '_' or '-' expected");
        status = STATUS_OBJECT_NAME_INVALID;
        goto Exit;
    }
    HVSER_PortNameToText(&portName, portNameText);
    HVSER_AddToComList(portNameText);

    device = HVSER_FindPortByName(&portName);
    if (device != NULL) {
        // PRESENT means that another device is using the port with this name. The new device is
        // refused and the pointer reset, so the caller does not get hold of the busy port.
        if (HVUSB_Flags(HVUSB_Port(device)) & HVUSB_PNP_PRESENT) {
            HVUSB_Trace(HVUSB_Port(device), 1, "port name still bound to a present device");
            device = NULL;
            status = STATUS_UNSUCCESSFUL;
            goto Exit;
        }
        HVSER_ReuseResidentPort(device, Pdo);
        status = STATUS_SUCCESS;
        goto Exit;
    }
    device = HVSER_CreateAndListPort(DriverObject, Pdo, &portName, portNameText);
    status = (device != NULL) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;

Exit:
    // After a creation, portName is already empty because the port took its buffer. After a reuse
    // the resident port keeps its own name, and this second copy is released here, as it is after
    // an error.
    HVUSB_FreeUnicodeString(&portName);
    if (Status != NULL) {
        *Status = status;
    }
    return device;
}

//
// Deletion
//

// Refuses new requests and finishes every request the port still holds, so the wait for the remove lock
// can end. The interrupt thread keeps serving the completion lists through that wait (requests whose
// cancel routine runs meanwhile reach it); it is started here if the port never had one.
static VOID HVSER_QuiescePort(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;

    // Deleting is set before the dispatch queue is flushed. In the opposite order, a request could
    // enter the queue after the flush and hold the remove lock that the deletion waits for.
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->Deleting = 1;
    Port->PnpFlags |= HVUSB_PNP_REMOVED;
    KeReleaseSpinLock(&Port->DispatchLock, irql);

    HVUSB_StartInterruptThread(&Port->Usb);
    HVUSB_FlushDispatchQueue(Port);
    KeCancelTimer(&Port->Usb.Power.IdleTimer);
}

static VOID HVSER_NoteLastPortDeleted(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    USHORT ports;

    KeAcquireSpinLock(&gPortListLock, &irql);
    ports = gPortDeviceCount;
    KeReleaseSpinLock(&gPortListLock, irql);
    // The port being deleted is still listed, so a count of 1 means it is the last one, and 2 or
    // more means that others remain.
    if (Port->PortOpen || HVUSB_CurrentProxy(Port) != NULL || ports > 1) {
        return;
    }
    KeAcquireSpinLock(&gAddDeviceStateLock, &irql);
    // Only an idle state is replaced, so a different state set by someone else is not overwritten.
    if (gAddDeviceState == HVUSB_ADD_IDLE) {
        gAddDeviceState = HVUSB_ADD_LAST_DELETED;
    }
    KeReleaseSpinLock(&gAddDeviceStateLock, irql);
}

// Runs on the port's own dispatch thread (REMOVE), gAddDeviceEvent held; releases it at the end. The port
// stays listed (so cancel routines still find it) until no request holds it; new requests are refused.
BOOLEAN HVSER_DeletePortDevice(PDEVICE_OBJECT PortDevice, PIRP RemoveIrp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    // The slot is only marked because this code runs on the very thread the slot stands for, and a
    // thread cannot wait for its own end.
    HVUSB_MarkThreadSlotForStop(port->ThreadSlot);
    HVSER_QuiescePort(port);
    HVSER_NoteLastPortDeleted(port);

    // Gives up the hold taken for the REMOVE and waits until all other holders have let go. From
    // here on, new attempts to acquire the lock fail.
    IoReleaseRemoveLockAndWait(&port->RemoveLock, RemoveIrp);
    InterlockedDecrement(&port->IrpRefCount);
    // The interrupt thread can end only now, because the requests waited for above are completed
    // through the lists it serves.
    HVUSB_StopInterruptThread(&port->Usb, 9);
    if (!HVSER_UnlistPort(PortDevice)) {
        HVUSB_Trace(port, 1, "deleted port was not listed");
    }

    // Frees what the extension points to, not the extension itself. The trace that follows can
    // still read the counters, which vanish with IoDeleteDevice.
    HVSER_CleanupPortExtension(HVUSB_Port(PortDevice));
    HVUSB_Trace(port, 3, "port deleted: entries %d/%d, irps %d, opens %d", (int)port->DispatchEntriesAllocated,
                (int)port->DispatchEntriesQueued, (int)port->IrpRefCount, (int)port->OpenRefCount);
    IoDeleteDevice(PortDevice);
    // Set last, so a waiting AddDevice starts only when the port and its name are completely gone.
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

//
// Release of the extension's resources
//

static VOID HVUSB_FreePool(PVOID* Block)
{
    // The pointer is reset after the free, so a block that was never allocated or was already
    // freed is skipped.
    if (*Block != NULL) {
        ExFreePoolWithTag(*Block, HVUSB_POOL_TAG);
        *Block = NULL;
    }
}

// Lock must be the one that guards List. Allocated goes down by one for each request freed, so it
// keeps matching the requests that still exist.
static VOID HVUSB_FreeRequestList(PHVSER_PORT_EXTENSION Port, PLIST_ENTRY List, PKSPIN_LOCK Lock,
                                  volatile LONG* Allocated)
{
    KIRQL irql;

    KeAcquireSpinLock(Lock, &irql);
    while (!IsListEmpty(List)) {
        PHVUSB_IO_REQUEST request = CONTAINING_RECORD(RemoveHeadList(List), HVUSB_IO_REQUEST, FreeLink);
        ExFreePoolWithTag(request, HVUSB_POOL_TAG);
        InterlockedDecrement(Allocated);
    }
    KeReleaseSpinLock(Lock, irql);
}

static VOID HVUSB_FreeProxyNodes(PHVSER_PORT_EXTENSION Port)
{
    PHVSER_PROXY_LIST_NODE list;
    KIRQL irql;

    // The whole list is detached under the lock and freed outside it, so another holder of
    // DispatchLock sees either the full list or an empty one. Only the nodes are freed here, not
    // the proxy devices they name.
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    list = Port->ProxyList;
    Port->ProxyList = NULL;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    while (list != NULL) {
        PHVSER_PROXY_LIST_NODE next = list->Next;
        ExFreePoolWithTag(list, HVUSB_POOL_TAG);
        list = next;
    }
}

static VOID HVUSB_FreePowerRecords(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_FreePowerCore(&Port->Usb.Power);
}

NTSTATUS HVSER_CleanupPortExtension(PHVSER_PORT_EXTENSION port)
{

    // Queued requests are ended first, before the buffers below are released. The function also
    // serves a port whose creation failed halfway, so each step has to cope with resources that
    // were never allocated, but the locks and lists must already be initialised.
    HVUSB_AbortQueuedRequests(port);
    HVUSB_FreeRequestList(port, &port->ReadRequestFreeList, &port->ReadLock, &port->ReadRequestsAllocated);
    HVUSB_FreeRequestList(port, &port->WriteRequestFreeList, &port->WriteLock, &port->WriteRequestsAllocated);
    HVUSB_FreeProxyNodes(port);
    HVUSB_FreePool((PVOID*)&port->DeviceDescriptor);
    HVUSB_FreePool((PVOID*)&port->ConfigurationDescriptor);
    HVSER_FreeSerialSettings(port);
    HVUSB_FreePool((PVOID*)&port->TxStagingBuffer);
    port->TxStagingBufferSize = 0;
    for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
        HVUSB_FreePool((PVOID*)&port->Usb.Pipes.InterfaceInfo[i]);
    }
    if (port->InterfaceLinkName.Buffer != NULL) {
        RtlFreeUnicodeString(&port->InterfaceLinkName);
    }
    HVUSB_FreeUnicodeString(&port->LoggingDirectory);
    HVUSB_FreeUnicodeString(&port->ControlInterfaceName);
    HVUSB_FreePool((PVOID*)&port->RingBuffer);
    HVUSB_FreeL2Records(&port->Reader);
    HVUSB_FreeWriterSlots(&port->Writer);
    // The list heads lie in the extension, so requests still waiting for completion have to leave
    // them before the device is deleted.
    HVUSB_DrainCompletionList(&port->Usb, &port->ReadCompletionList, &port->ReadLock, HVUSB_DRAIN_READ);
    HVUSB_DrainCompletionList(&port->Usb, &port->WriteCompletionList, &port->WriteLock, HVUSB_DRAIN_WRITE);
    HVUSB_DrainCompletionList(&port->Usb, &port->DispatchCompletionList, &port->DispatchLock, HVUSB_DRAIN_DISPATCH);
    HVUSB_DrainCompletionList(&port->Usb, &port->WaitCompletionList, &port->WaitLock, HVUSB_DRAIN_DISPATCH);
    HVUSB_FreePowerRecords(port);
    HVUSB_FreePool((PVOID*)&port->InterruptBuffer);
    // Names not yet withdrawn by HVSER_RemovePortLinks (a failed AddDevice) go with the extension.
    HVUSB_FreeUnicodeString(&port->ucUnprotectedLink);
    HVUSB_FreeUnicodeString(&port->ucDeviceMapEntry);
    HVUSB_FreeUnicodeString(&port->ucPortName);
    port->NamesValid = 0;
    return STATUS_SUCCESS;
}

//
// Unload: resident ports go with the driver
//

// Withdraws the names of every resident port and marks its dispatch thread's slot for the reaper.
VOID HVSER_RetireResidentPorts(VOID)
{
    KIRQL irql;

    if (!gPortListLockReady) {
        return;
    }
    // The walk only marks thread slots. The links are withdrawn, and the ports freed, in
    // HVSER_FreeResidentPorts, once the dispatch threads have ended.
    KeAcquireSpinLock(&gPortListLock, &irql);
    for (PHVSER_PORT_LIST_NODE node = gPortDeviceList; node != NULL; node = node->Next) {
        HVUSB_MarkThreadSlotForStop(HVUSB_Port(node->PortDeviceObject)->ThreadSlot);
    }
    KeReleaseSpinLock(&gPortListLock, irql);
}

// After the reaper has ended their dispatch threads: frees every port still listed.
VOID HVSER_FreeResidentPorts(VOID)
{
    // Each pass takes the head of the list and unlists it, so the loop ends when the list is
    // empty. The lock is not held across a pass, because stopping a thread has to wait.
    while (gPortListLockReady && gPortDeviceList != NULL) {
        PDEVICE_OBJECT device = gPortDeviceList->PortDeviceObject;
        PHVSER_PORT_EXTENSION port = HVUSB_Port(device);

        HVSER_UnlistPort(device);
        HVSER_RemovePortLinks(device);
        // The interrupt thread is stopped before the extension is cleaned up, since it works with
        // the port's lists and buffers.
        HVUSB_StopInterruptThread(&port->Usb, 9);
        HVUSB_FlushDispatchQueue(port);
        HVSER_CleanupPortExtension(HVUSB_Port(device));
        IoDeleteDevice(device);
    }
}
