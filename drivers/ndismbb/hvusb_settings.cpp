// The transport's settings (read through the adapter's NDIS configuration), its configuration access for the
// miniport, the traffic-log files and the driver-wide notification slots.
#include "hvusb_net.h"

#include <ntstrsafe.h>

#include "mp_adapter.h"

// HVNET_ReadDriverKeySettings tests these masks against the "HVDriverConfig" value. A value of
// 0x80001002, for example, turns on TrafficLogging, NoTimeout and Flag2; an absent value counts as
// 0 and leaves all three off.
#define HVUSB_CONFIG_FLAG2 0x00000002u
#define HVUSB_CONFIG_NO_TIMEOUT 0x00001000u
#define HVUSB_CONFIG_MULTI_READ 0x00004000u
#define HVUSB_CONFIG_MULTI_WRITE 0x00008000u
#define HVUSB_CONFIG_TRAFFIC_LOG 0x80000000u
// A size in bytes: the buffer holds 512 WCHARs, so the longest name is 511 characters and the
// terminator.
#define HVUSB_LOG_NAME_BYTES 1024

// Names of the values, by table index.
typedef enum _HVUSB_SETTING {
    HvusbSettingDriverVersion = 0,
    HvusbSettingConfig,
    HvusbSettingLoggingDirectory,
    HvusbSettingRetriesOnError,
    HvusbSettingMaxPipeTransferSize,
    HvusbSettingL2Buffers,
    HvusbSettingDebugMask,
    HvusbSettingResident,
    HvusbSettingWriteUnit,
    HvusbSettingDeviceControlFile,
    // Must stay last: it sizes kSettingNames and is the upper bound HVUSB_WriteConfigString checks
    // its index against.
    HvusbSettingCount
} HVUSB_SETTING;

// The order must match HVUSB_SETTING exactly, since the enumerator is the index. A name inserted
// in only one of the two shifts every later setting onto the wrong registry value.
static const WCHAR* const kSettingNames[HvusbSettingCount] = {
    u"DriverVersion",          u"HVDriverConfig",   u"HVDriverLoggingDirectory", u"HVDriverRetriesOnError",
    u"HVDriverMaxPipeXferSize", u"HVDriverL2Buffers", u"HVDriverDebugMask",        u"HVDriverResident",
    u"HVDriverWriteUnit",      u"HVDeviceControlFile"};

// A 32-bit setting: its default when absent, and the range a present value is clamped to.
typedef struct _HVUSB_DWORD_SETTING {
    HVUSB_SETTING Index;
    // Byte offset into HVUSB_DRIVER_CONFIG. The field there must be a ULONG, because
    // HVUSB_ReadDwordSettings writes it through a PULONG.
    SIZE_T Field;
    ULONG Default;
    // Both bounds are inclusive. The default passes through the same clamp, so it has to lie
    // within them to take effect.
    ULONG Minimum;
    ULONG Maximum;
    BOOLEAN DefaultWhenOutOfRange;
} HVUSB_DWORD_SETTING;

// The first three defaults are repeated in HVNET_ReadDriverKeySettings, which needs them when no
// configuration is read; change both together. The transfer size is unbounded here because that
// function limits it afterwards.
static const HVUSB_DWORD_SETTING kDwordSettings[] = {
    {HvusbSettingRetriesOnError, FIELD_OFFSET(HVUSB_DRIVER_CONFIG, RetriesOnError), 500, 6, 1000, FALSE},
    {HvusbSettingMaxPipeTransferSize, FIELD_OFFSET(HVUSB_DRIVER_CONFIG, MaxPipeTransferSize), 1600, 0, MAXULONG, FALSE},
    {HvusbSettingL2Buffers, FIELD_OFFSET(HVUSB_DRIVER_CONFIG, L2Buffers), 8, 2, 32, FALSE},
    {HvusbSettingDebugMask, FIELD_OFFSET(HVUSB_DRIVER_CONFIG, DebugMask), 0, 0, MAXULONG, FALSE},
};

// The index is not checked here, so callers pass an enumerator or test it first. Name points at
// the static literal and must not be freed.
static VOID HVUSB_SettingName(ULONG Index, PNDIS_STRING Name)
{
    RtlInitUnicodeString(Name, kSettingNames[Index]);
}

// Only in NDIS 6 mode is the adapter's configuration read; otherwise the defaults stand (*Configuration NULL).
static NTSTATUS HVUSB_OpenConfiguration(PMP_ADAPTER Adapter, PNDIS_HANDLE Configuration)
{
    NDIS_CONFIGURATION_OBJECT object;
    NDIS_HANDLE configuration = NULL;

    *Configuration = NULL;
    // Success with a NULL handle is a separate outcome: callers test the handle as well as the
    // status before they read from it or close it.
    if (!gMp.Ndis6) {
        return STATUS_SUCCESS;
    }
    if (Adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(&object, sizeof(object));
    // NDIS identifies the structure by its header, so type, revision and size must agree with each
    // other. The zeroing above leaves the flags at 0.
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = Adapter->AdapterHandle;
    if (NdisOpenConfigurationEx(&object, &configuration) != NDIS_STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    *Configuration = configuration;
    return STATUS_SUCCESS;
}

// On failure *Value is left untouched, so the caller has to supply its own default.
static NTSTATUS HVUSB_ReadConfigDword(NDIS_HANDLE Configuration, ULONG Index, PULONG Value)
{
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status;
    NDIS_STRING name;

    HVUSB_SettingName(Index, &name);
    NdisReadConfiguration(&status, &parameter, Configuration, &name, NdisParameterInteger);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Value = parameter->ParameterData.IntegerData;
    return STATUS_SUCCESS;
}

// The value as a new counted string (tag "HVDM"); the caller frees its buffer.
static NTSTATUS HVUSB_ReadConfigString(NDIS_HANDLE Configuration, ULONG Index, PUNICODE_STRING Value)
{
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status;
    NDIS_STRING name;
    USHORT length;

    // Zeroed first so that every failure leaves a NULL buffer and a zero length.
    RtlZeroMemory(Value, sizeof(*Value));
    HVUSB_SettingName(Index, &name);
    NdisReadConfiguration(&status, &parameter, Configuration, &name, NdisParameterString);
    // ParameterData is a union; StringData may be read only once the type says that it is a
    // string.
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterString) {
        return STATUS_UNSUCCESSFUL;
    }
    length = parameter->ParameterData.StringData.Length;
    // One WCHAR more than the value, for the terminator. Two characters give length 4 and 6 bytes
    // allocated, with the terminator at index 2; an empty value still gets a buffer.
    Value->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)length + sizeof(WCHAR), HVUSB_TAG_BUFFER);
    if (Value->Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The parameter belongs to NDIS and goes when the configuration handle is closed, hence the
    // copy.
    RtlCopyMemory(Value->Buffer, parameter->ParameterData.StringData.Buffer, length);
    Value->Buffer[length / sizeof(WCHAR)] = u'\0';
    Value->Length = length;
    Value->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

static VOID HVUSB_ReadDwordSettings(NDIS_HANDLE Configuration, PHVUSB_DRIVER_CONFIG Config)
{
    // For L2Buffers (default 8, range 2 to 32), a registry value of 64 is stored as 32, a value of
    // 0 as 2, and an absent value as 8.
    for (ULONG i = 0; i < RTL_NUMBER_OF(kDwordSettings); i++) {
        const HVUSB_DWORD_SETTING* row = &kDwordSettings[i];
        PULONG field = (PULONG)((PUCHAR)Config + row->Field);
        ULONG value;
        if (!NT_SUCCESS(HVUSB_ReadConfigDword(Configuration, row->Index, &value))) {
            value = row->Default;
        }
        *field = value < row->Minimum ? row->Minimum : (value > row->Maximum ? row->Maximum : value);
    }
}

// "DriverVersion", for traces (the layer's HVUSB_ReadDriverVersion keeps it as 8-bit text).
static VOID HVNET_ReadDriverVersion(NDIS_HANDLE Configuration)
{
    UNICODE_STRING text;
    // Remembers whether text owns a buffer: it is passed on and freed only in that case.
    const BOOLEAN read = NT_SUCCESS(HVUSB_ReadConfigString(Configuration, HvusbSettingDriverVersion, &text));

    HVUSB_ReadDriverVersion(read ? &text : NULL, gHvusbNet.DriverVersion, sizeof(gHvusbNet.DriverVersion));
    if (read) {
        ExFreePoolWithTag(text.Buffer, HVUSB_TAG_BUFFER);
    }
}

// Creation lock held: the settings are driver-wide and rewritten by each creation.
NTSTATUS HVNET_ReadDriverKeySettings(PMP_ADAPTER Adapter)
{
    PHVUSB_DRIVER_CONFIG config = &gHvusbNet.Config;
    NDIS_HANDLE configuration;
    ULONG flags = 0;

    // The defaults go in before the configuration is opened, because without NDIS 6 nothing below
    // reads a value to replace them.
    RtlZeroMemory(config, sizeof(*config));
    config->MultiRead = TRUE;
    config->MultiWrite = TRUE;
    config->RetriesOnError = 500;
    // In bytes, and still subject to the limits at the end of this function: 1600 ends up as 4096,
    // 5000 is rounded down to 4608 and 40000 is cut to 32768.
    config->MaxPipeTransferSize = 1600;
    config->L2Buffers = 8;
    if (!NT_SUCCESS(HVUSB_OpenConfiguration(Adapter, &configuration))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (configuration != NULL) {
        HVNET_ReadDriverVersion(configuration);
        HVUSB_ReadDwordSettings(configuration, config);
        if (!NT_SUCCESS(HVUSB_ReadConfigDword(configuration, HvusbSettingConfig, &flags))) {
            flags = 0;
        }
        NdisCloseConfiguration(configuration);
    }
    // The level is the low four bits of the mask: 0x16 gives level 6, while 0x10 gives level 0
    // although the mask is not zero.
    config->DebugLevel = (UCHAR)(config->DebugMask & 0xF);
    config->Flag2 = (BOOLEAN)((flags & HVUSB_CONFIG_FLAG2) != 0);
    config->NoTimeout = (BOOLEAN)((flags & HVUSB_CONFIG_NO_TIMEOUT) != 0);
    config->TrafficLogging = (BOOLEAN)((flags & HVUSB_CONFIG_TRAFFIC_LOG) != 0);
    // Transfers of whole 512-byte packets: a bulk-in transfer that ends inside a packet risks babble.
    config->MaxPipeTransferSize = config->MaxPipeTransferSize < 4096 ? 4096
                                  : config->MaxPipeTransferSize > 32768 ? 32768
                                                                        : config->MaxPipeTransferSize & ~511u;
    return STATUS_SUCCESS;
}

// Success does not mean that logging is on. A missing directory value, or no NDIS 6, also returns
// STATUS_SUCCESS, with LoggingEnabled FALSE; only a configuration that cannot be opened is a
// failure.
NTSTATUS HVUSB_ReadLoggingDirectory(PMP_ADAPTER Adapter, PHVNET_DEVICE_EXTENSION Ext)
{
    NDIS_HANDLE configuration;

    RtlZeroMemory(&Ext->LoggingDirectory, sizeof(Ext->LoggingDirectory));
    Ext->LoggingEnabled = FALSE;
    if (!NT_SUCCESS(HVUSB_OpenConfiguration(Adapter, &configuration))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (configuration != NULL) {
        // The new string is stored directly in the extension, which owns its buffer from here on;
        // it is a copy, so it outlasts the handle closed below.
        if (NT_SUCCESS(HVUSB_ReadConfigString(configuration, HvusbSettingLoggingDirectory, &Ext->LoggingDirectory))) {
            Ext->LoggingEnabled = TRUE;
        }
        NdisCloseConfiguration(configuration);
    }
    return STATUS_SUCCESS;
}

// ---- configuration access for the miniport

NTSTATUS HVUSB_WriteConfigString(NDIS_HANDLE configuration, ULONG nameIndex, const char* text, ULONG type)
{
    NDIS_CONFIGURATION_PARAMETER parameter;
    ANSI_STRING ansi;
    UNICODE_STRING wide;
    NDIS_STATUS status;
    NDIS_STRING name;

    // The value is written as a string whatever type the caller gives.
    UNREFERENCED_PARAMETER(type);
    // The index test protects the lookup in kSettingNames, which has no check of its own.
    if (configuration == NULL || text == NULL || nameIndex >= HvusbSettingCount) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlInitAnsiString(&ansi, text);
    // TRUE makes the conversion allocate the wide buffer, so each path after this point has to
    // free it.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE))) {
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_SettingName(nameIndex, &name);
    RtlZeroMemory(&parameter, sizeof(parameter));
    parameter.ParameterType = NdisParameterString;
    // Only the descriptor is copied; the parameter shares wide's buffer, which therefore must not
    // be freed until NdisWriteConfiguration has returned.
    parameter.ParameterData.StringData = wide;
    NdisWriteConfiguration(&status, configuration, &name, &parameter);
    RtlFreeUnicodeString(&wide);
    return status == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- traffic logs

// The full name of a log file: the directory, one backslash, "Net", "Tx" or "Rx", the local time and ".log".
// STATUS_BUFFER_OVERFLOW when it does not fit: no file is then made.
NTSTATUS HVUSB_BuildLogFileName(PCUNICODE_STRING Directory, BOOLEAN Tx, const TIME_FIELDS* Time, PWCHAR Name,
                                SIZE_T NameBytes)
{
    // Length counts bytes, and a counted string need not be terminated. The character count
    // becomes the precision of "%.*s", which keeps the print inside the buffer.
    const USHORT chars = Directory->Length / sizeof(WCHAR);
    const BOOLEAN slash = (BOOLEAN)(chars != 0 && Directory->Buffer[chars - 1] == u'\\');

    return RtlStringCbPrintfW(Name, NameBytes, u"%.*s%sNet%s%02u%02u%02u%02u%02u%03u.log", (int)chars,
                              Directory->Buffer, slash ? u"" : u"\\", Tx ? u"Tx" : u"Rx", Time->Month, Time->Day,
                              Time->Hour, Time->Minute, Time->Second, Time->Milliseconds);
}

VOID HVUSB_CreateLogFile(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx)
{
    WCHAR name[HVUSB_LOG_NAME_BYTES / sizeof(WCHAR)];
    PHANDLE handle = Tx ? &Ext->TxLog : &Ext->RxLog;
    LARGE_INTEGER now;
    TIME_FIELDS time;
    UNICODE_STRING path;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK iosb;

    // Each condition must hold before a file is made. The handle test makes a repeated call a
    // no-op instead of overwriting, and so leaking, an open handle.
    if (!Ext->LoggingEnabled || !Ext->Config.TrafficLogging || Ext->PortType != HVUSB_PORT_WITH_INTERRUPT ||
        *handle != NULL) {
        return;
    }
    KeQuerySystemTime(&now);
    ExSystemTimeToLocalTime(&now, &now);
    RtlTimeToTimeFields(&now, &time);
    if (!NT_SUCCESS(HVUSB_BuildLogFileName(&Ext->LoggingDirectory, Tx, &time, name, sizeof(name)))) {
        HVUSB_NetTrace(Ext, 1, "log file name too long: logging stays off");
        return;
    }
    RtlInitUnicodeString(&path, name);
    HVUSB_InitLogFileAttributes(&attributes, &path);
    if (Tx) {
        Ext->TxOffset = 0;
    } else {
        Ext->RxOffset = 0;
    }
    // Needs PASSIVE_LEVEL. FILE_OPEN_IF opens an existing file of that name without emptying it.
    // On failure the handle goes back to NULL, so a later call can try again.
    if (!NT_SUCCESS(ZwCreateFile(handle, GENERIC_WRITE, &attributes, &iosb, NULL, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT, NULL,
                                 0))) {
        *handle = NULL;
        HVUSB_NetTrace(Ext, 1, "log file not created");
    }
}

VOID HVUSB_CloseLogFiles(PHVNET_DEVICE_EXTENSION Ext)
{
    // Pointers to the handles rather than copies, so that the loop clears the extension's own
    // fields and a second call finds nothing to close. No end record is written here, unlike in
    // HVUSB_EndLogFile.
    PHANDLE handles[] = {&Ext->TxLog, &Ext->RxLog};
    for (ULONG i = 0; i < RTL_NUMBER_OF(handles); i++) {
        if (*handles[i] != NULL) {
            ZwClose(*handles[i]);
            *handles[i] = NULL;
        }
    }
}

VOID HVUSB_NetLogRecord(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx, PVOID Data, ULONG Length, UCHAR Type)
{
    if (!Ext->Config.TrafficLogging) {
        return; // the usual case, on every packet
    }
    // TrafficLogging alone does not mean that a file is open: the handle passed on is NULL where
    // HVUSB_CreateLogFile made none.
    HVUSB_AppendLogRecord(Ext->Config.TrafficLogging, Tx ? Ext->TxLog : Ext->RxLog, NULL, Data, Length, Type);
}

VOID HVUSB_EndLogFile(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx)
{
    PHANDLE handle = Tx ? &Ext->TxLog : &Ext->RxLog;

    // The end record needs the open handle, so it has to come before the close.
    HVUSB_NetLogRecord(Ext, Tx, NULL, 0, HVUSB_LOG_END);
    if (*handle != NULL) {
        ZwClose(*handle);
        *handle = NULL;
    }
}

static VOID HVUSB_NetDumpLine(PVOID Context, PCSTR Line)
{
    // The line goes through "%s" because dumped data may contain percent signs, which must not be
    // taken as format directives. Context is the extension HVUSB_NetDataDump passed along.
    HVUSB_NetTrace((PHVNET_DEVICE_EXTENSION)Context, 6, "%s", Line);
}

VOID HVUSB_NetDataDump(PHVNET_DEVICE_EXTENSION Ext, PVOID Data, ULONG Length, PCSTR Label)
{
    // The configured mask and level and the trace itself must all allow level 6. A mask of 0x16
    // passes the first two tests; 0x10 fails the second.
    if (Ext->Config.DebugMask == 0 || Ext->Config.DebugLevel < 6 || !KeloTraceEnabled(6)) {
        return; // the usual case, on every packet
    }
    HVUSB_DumpData(Data, Length, Label, TRUE, HVUSB_NetDumpLine, Ext);
}

// ---- notification slots

void HVUSB_InitNotificationSlots(void)
{
    InitializeListHead(&gHvusbNet.Slots);
    KeInitializeSpinLock(&gHvusbNet.SlotLock);
    KeInitializeSpinLock(&gHvusbNet.ResponseLock);
    // Set last, once list and locks are usable: HVUSB_FreeNotificationSlots relies on it to know
    // whether it may touch them. Running this again would empty the list and lose its slots.
    gHvusbNet.SlotsReady = TRUE;
}

// Raises to DISPATCH_LEVEL until the release, which needs the IRQL returned here. The lock is not
// recursive: a holder must use HVUSB_FindSlotLocked, not the find and create routines below that
// take it themselves.
VOID HVUSB_AcquireSlotLock(PKIRQL Irql) { KeAcquireSpinLock(&gHvusbNet.SlotLock, Irql); }
VOID HVUSB_ReleaseSlotLock(KIRQL Irql) { KeReleaseSpinLock(&gHvusbNet.SlotLock, Irql); }

// Slot lock held.
static PHVUSB_NOTIFICATION_SLOT HVUSB_FindSlotLocked(const UCHAR Identity[HVUSB_IDENTITY_BYTES])
{
    // The list is circular, so the walk ends on returning to the head; an empty list ends it at
    // once.
    for (PLIST_ENTRY e = gHvusbNet.Slots.Flink; e != &gHvusbNet.Slots; e = e->Flink) {
        PHVUSB_NOTIFICATION_SLOT slot = CONTAINING_RECORD(e, HVUSB_NOTIFICATION_SLOT, Link);
        if (RtlEqualMemory(slot->Identity, Identity, HVUSB_IDENTITY_BYTES)) {
            return slot;
        }
    }
    return NULL;
}

// The lock no longer protects the slot after the return: the pointer is good only until
// HVUSB_FreeNotificationSlots removes that slot.
PHVUSB_NOTIFICATION_SLOT HVUSB_FindNotificationSlot(const UCHAR Identity[HVUSB_IDENTITY_BYTES])
{
    PHVUSB_NOTIFICATION_SLOT slot;
    KIRQL irql;

    HVUSB_AcquireSlotLock(&irql);
    slot = HVUSB_FindSlotLocked(Identity);
    HVUSB_ReleaseSlotLock(irql);
    return slot;
}

// Returns the existing slot for a known identity, otherwise a new one, or NULL when memory runs
// out. Search and insertion share one hold of the lock, so two callers with the same identity
// cannot both add a slot.
PHVUSB_NOTIFICATION_SLOT HVUSB_CreateNotificationSlot(const UCHAR Identity[HVUSB_IDENTITY_BYTES])
{
    PHVUSB_NOTIFICATION_SLOT slot;
    KIRQL irql;

    HVUSB_AcquireSlotLock(&irql);
    slot = HVUSB_FindSlotLocked(Identity);
    if (slot == NULL) {
        // Allocated at DISPATCH_LEVEL under the spin lock, which rules out paged pool.
        slot = (PHVUSB_NOTIFICATION_SLOT)ExAllocatePoolWithTag(NonPagedPool, sizeof(*slot), HVUSB_TAG_BUFFER);
        if (slot != NULL) {
            // Also starts every counter at 0.
            RtlZeroMemory(slot, sizeof(*slot));
            RtlCopyMemory(slot->Identity, Identity, HVUSB_IDENTITY_BYTES);
            // The events are initialized before the slot is linked, so no lookup can return a
            // half-built one. As notification events they stay signalled until they are reset.
            for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
                KeInitializeEvent(&slot->Events[i], NotificationEvent, FALSE);
            }
            InsertTailList(&gHvusbNet.Slots, &slot->Link);
        }
    }
    HVUSB_ReleaseSlotLock(irql);
    return slot;
}

// NULL frees every slot, otherwise only the given one. Slot is merely compared by address, so a
// pointer no longer on the list frees nothing.
VOID HVUSB_FreeNotificationSlots(PHVUSB_NOTIFICATION_SLOT Slot)
{
    LIST_ENTRY freed;
    KIRQL irql;

    if (!gHvusbNet.SlotsReady) {
        return;
    }
    InitializeListHead(&freed);
    HVUSB_AcquireSlotLock(&irql);
    for (PLIST_ENTRY e = gHvusbNet.Slots.Flink; e != &gHvusbNet.Slots;) {
        PHVUSB_NOTIFICATION_SLOT slot = CONTAINING_RECORD(e, HVUSB_NOTIFICATION_SLOT, Link);
        // Step on before unlinking: InsertTailList rewrites the entry's links, and the walk would
        // otherwise continue into the private list.
        e = e->Flink;
        if (Slot == NULL || slot == Slot) {
            RemoveEntryList(&slot->Link);
            InsertTailList(&freed, &slot->Link);
        }
    }
    HVUSB_ReleaseSlotLock(irql);
    // Once unlinked, the slots are out of reach of lookups, so they are freed without the lock and
    // its hold stays short.
    while (!IsListEmpty(&freed)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&freed), HVUSB_NOTIFICATION_SLOT, Link), HVUSB_TAG_BUFFER);
    }
}

// Slot lock held by the caller where the slot may go: a device without an identity uses its own.
PKEVENT HVUSB_GetNotificationEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface)
{
    PHVUSB_NOTIFICATION_SLOT slot;

    if (Interface >= HVUSB_MAX_INTERFACES) {
        return NULL;
    }
    // The device's own event serves all interface numbers alike.
    if (!Ext->IdentityValid) {
        return &Ext->OwnResponseEvent;
    }
    // This search does not take the lock, since a caller that already holds it would deadlock.
    slot = HVUSB_FindSlotLocked(Ext->Identity);
    return slot != NULL ? &slot->Events[Interface] : NULL;
}

// Follows the same rules as HVUSB_GetNotificationEvent: the result points into the slot, so the
// caller holds the slot lock for as long as the slot could be freed. NULL means a bad interface
// number or no slot.
volatile LONG* HVUSB_GetNotificationCounter(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface)
{
    PHVUSB_NOTIFICATION_SLOT slot;

    if (Interface >= HVUSB_MAX_INTERFACES) {
        return NULL;
    }
    if (!Ext->IdentityValid) {
        return &Ext->OwnResponseCounter;
    }
    slot = HVUSB_FindSlotLocked(Ext->Identity);
    return slot != NULL ? &slot->Counters[Interface] : NULL;
}

// An interface number out of range is not an error here, unlike in the two getters: it clears the
// counters of all interfaces. Number 2 clears only Counters[2].
VOID HVUSB_ClearNotificationCounter(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface)
{
    PHVUSB_NOTIFICATION_SLOT slot;
    KIRQL irql;

    // The own counter lies in the extension, not in a slot, so the slot lock is not needed.
    if (!Ext->IdentityValid) {
        InterlockedExchange(&Ext->OwnResponseCounter, 0);
        return;
    }
    HVUSB_AcquireSlotLock(&irql);
    slot = HVUSB_FindSlotLocked(Ext->Identity);
    // The slot test in the loop condition turns a missing slot into a no-op.
    for (ULONG i = 0; slot != NULL && i < HVUSB_MAX_INTERFACES; i++) {
        if (Interface >= HVUSB_MAX_INTERFACES || Interface == i) {
            // Interlocked although the lock is held, because HVUSB_GetNotificationCounter hands
            // out pointers to these counters.
            InterlockedExchange(&slot->Counters[i], 0);
        }
    }
    HVUSB_ReleaseSlotLock(irql);
}
