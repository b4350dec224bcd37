// Registry configuration: the driver-wide tuning values of the driver key (every AddDevice), the per-port
// values (port creation) and the service-key values (every start). Missing or out-of-range values take
// their default or their bound; nothing is refused.
#include "hvusb.h"

// Loads settings from the registry into the global gDriverConfig and into a port's extension. For
// the driver key, defaults are laid down first, then the single tuning values, then the bits of
// one DWORD, and last an explicit write unit, so a later step overrides an earlier one before the
// sizes are adjusted to each other. The port routine also writes the port name back to the key.
// The service-key routine changes a setting only when its value can be read, so an absent value
// leaves the current one. Each routine that opens a key closes it; the helpers only borrow the
// handle.
static ULONG HVUSB_Clamp(ULONG Value, ULONG Low, ULONG High)
{
    return Value < Low ? Low : (Value > High ? High : Value);
}

// Run afresh for each device because the structure is global: without it, a value since deleted
// from the key would keep its earlier setting. DebugMask, DebugLevel and Resident are not reset
// here.
static VOID HVUSB_SetConfigDefaults(PHVUSB_DRIVER_CONFIG Config)
{
    Config->KeepReadingWhenFull = 0;
    Config->RecoverOnErrors = 0;
    Config->UnlimitedSyncWait = 0;
    Config->RetryFailedWrite = 0;
    Config->MultiRead = 1;
    Config->MultiWrite = 1;
    Config->UnbufferedLog = 0;
    Config->TrafficLogging = 0;
    Config->ReadUnit = 64;
    Config->WriteUnit = 256;
    Config->RingSize = 81920;
    Config->RetriesOnError = 500;
    Config->MaxPipeTransferSize = 4096;
    Config->L2BufferCount = 6;
}

// The highest set bit of a table wins.
typedef struct _HVUSB_UNIT_BIT {
    ULONG Bit;
    ULONG Value;
} HVUSB_UNIT_BIT;

static const HVUSB_UNIT_BIT kReadUnits[] = { { 0x4, 128 }, { 0x8, 256 }, { 0x10, 512 }, { 0x20, 1024 }, { 0x40, 2048 } };
static const HVUSB_UNIT_BIT kWriteUnits[] = { { 0x80, 1024 }, { 0x100, 2048 }, { 0x200, 4096 } };
static const HVUSB_UNIT_BIT kRingSizes[] = { { 0x400, 131072 }, { 0x800, 262144 } };

// Later matches overwrite earlier ones, so a table must list its bits in ascending order. With
// kReadUnits, Bits 0x14 matches 0x4 (128) and then 0x10 (512) and gives 512; with no match Default
// comes back.
static ULONG HVUSB_HighestUnit(ULONG Bits, const HVUSB_UNIT_BIT* Table, size_t Count, ULONG Default)
{
    ULONG value = Default;

    for (size_t i = 0; i < Count; i++) {
        if (Bits & Table[i].Bit) {
            value = Table[i].Value;
        }
    }
    return value;
}

// Once the DWORD exists it decides every flag, so a value of 0 turns MultiRead and MultiWrite off
// although their default is 1. The sizes differ: without a matching bit they keep what Config
// already holds.
static VOID HVUSB_ApplyConfigBits(PHVUSB_DRIVER_CONFIG Config, ULONG Bits)
{
    Config->KeepReadingWhenFull = (Bits & 0x1) ? 1 : 0;
    Config->RecoverOnErrors = (Bits & 0x2) ? 1 : 0;
    Config->UnlimitedSyncWait = (Bits & 0x1000) ? 1 : 0;
    Config->RetryFailedWrite = (Bits & 0x2000) ? 1 : 0;
    Config->MultiRead = (Bits & 0x4000) ? 1 : 0;
    Config->MultiWrite = (Bits & 0x8000) ? 1 : 0;
    Config->UnbufferedLog = (Bits & 0x10000000) ? 1 : 0;
    Config->TrafficLogging = (Bits & 0x80000000) ? 1 : 0;
    Config->ReadUnit = (USHORT)HVUSB_HighestUnit(Bits, kReadUnits, RTL_NUMBER_OF(kReadUnits), Config->ReadUnit);
    Config->WriteUnit = (USHORT)HVUSB_HighestUnit(Bits, kWriteUnits, RTL_NUMBER_OF(kWriteUnits), Config->WriteUnit);
    Config->RingSize = HVUSB_HighestUnit(Bits, kRingSizes, RTL_NUMBER_OF(kRingSizes), Config->RingSize);
}

// "DriverVersion", for traces (the layer's HVUSB_ReadDriverVersion keeps it as 8-bit text).
static VOID HVSER_ReadDriverVersion(HANDLE Key, PHVUSB_DRIVER_CONFIG Config)
{
    UNICODE_STRING text = {};
    const BOOLEAN read = NT_SUCCESS(HVUSB_ReadRegistryString(Key, u"DriverVersion", &text));

    // NULL stands for a version that could not be read; the string is freed below only if the read
    // filled it.
    HVUSB_ReadDriverVersion(read ? &text : NULL, Config->DriverVersion, sizeof(Config->DriverVersion));
    if (read) {
        HVUSB_FreeUnicodeString(&text);
    }
}

// The write unit is handed back rather than stored, because the configuration bits are applied
// afterwards and would replace it.
static VOID HVUSB_ReadTuningValues(HANDLE Key, PHVUSB_DRIVER_CONFIG Config, PULONG WriteUnit, PBOOLEAN HasWriteUnit)
{
    ULONG value;

    if (NT_SUCCESS(HVUSB_ReadRegistryDword(Key, u"HVDriverRetriesOnError", &value))) {
        Config->RetriesOnError = HVUSB_Clamp(value, 6, 1000);
    }
    if (NT_SUCCESS(HVUSB_ReadRegistryDword(Key, u"HVDriverMaxPipeXferSize", &value))) {
        Config->MaxPipeTransferSize = value;
    }
    if (NT_SUCCESS(HVUSB_ReadRegistryDword(Key, u"HVDriverL2Buffers", &value))) {
        Config->L2BufferCount = HVUSB_Clamp(value, 2, HVSER_L2_MAX);
    }
    // The read's status is ignored, so the zero set here is what a missing mask leaves, clearing
    // an earlier one.
    value = 0;
    HVUSB_ReadRegistryDword(Key, u"HVDriverDebugMask", &value);
    // Read by traces on any thread.
    WriteULongNoFence(&Config->DebugMask, value);
    WriteUCharNoFence(&Config->DebugLevel, (UCHAR)(value & 0xF));
    *HasWriteUnit = NT_SUCCESS(HVUSB_ReadRegistryDword(Key, u"HVDriverWriteUnit", WriteUnit));
    // Done whether or not the value was read. Rounding down to a multiple of 64 comes first, and
    // both bounds are such multiples, so the result is one too: 1000 becomes 960 and then 1024,
    // 5000 becomes 4992 and then 4096.
    Config->MaxPipeTransferSize = HVUSB_Clamp(Config->MaxPipeTransferSize & ~63u, 1024, 4096);
}

// First step of every AddDevice; gAddDeviceEvent held.
NTSTATUS HVUSB_ReadDriverKeySettings(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PAGED_CODE();
    PHVUSB_DRIVER_CONFIG config = &gDriverConfig;
    HANDLE key = NULL;
    ULONG writeUnit = 0;
    ULONG bits = 0;
    BOOLEAN hasWriteUnit = FALSE;
    NTSTATUS status;

    HVUSB_SetConfigDefaults(config);
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    // On this failure the defaults set above stay in force, and the debug mask and version text
    // are left as they were.
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(NULL, 1, "driver key not opened: 0x%08X", (unsigned)status);
        return status;
    }
    HVSER_ReadDriverVersion(key, config);
    HVUSB_ReadTuningValues(key, config, &writeUnit, &hasWriteUnit);
    if (NT_SUCCESS(HVUSB_ReadRegistryDword(key, u"HVDriverConfig", &bits))) {
        HVUSB_ApplyConfigBits(config, bits);
    }
    // An explicit unit beats the one chosen by the bits, but 64 or less is ignored and the bits'
    // choice stands.
    if (hasWriteUnit && writeUnit > 64) {
        config->WriteUnit = (USHORT)(writeUnit & 0xFFFF);
    }
    // Keeps the unit a multiple of 64 and at least 64: 1000 becomes 960, while 65536 is cut to 0
    // by the 16-bit mask and raised to 64.
    config->WriteUnit = (USHORT)(config->WriteUnit & ~63u);
    if (config->WriteUnit < 64) {
        config->WriteUnit = 64;
    }
    // One transfer must hold at least a read unit: with bit 0x40 the unit is 2048, so a configured
    // maximum of 1024 is raised to 2048.
    if (config->MaxPipeTransferSize < config->ReadUnit) {
        config->MaxPipeTransferSize = config->ReadUnit;
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}

// End of the port device's creation; its failure is only traced by the caller.
NTSTATUS HVSER_ReadPortSettings(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PDEVICE_OBJECT PortDevice)
{
    PAGED_CODE();
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    UNICODE_STRING name;
    HANDLE key = NULL;
    ULONG function = HVUSB_FUNCTION_UNSET;
    NTSTATUS status;

    // Any earlier string is released before the read below can store a new one, and the flag is
    // cleared so that it is set only alongside a string that was read.
    HVUSB_FreeUnicodeString(&port->LoggingDirectory);
    port->LoggingDirectoryPresent = 0;
    // KEY_SET_VALUE is needed for writing the port name below.
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ | KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (NT_SUCCESS(HVUSB_ReadRegistryString(key, u"HVDriverLoggingDirectory", &port->LoggingDirectory))) {
        port->LoggingDirectoryPresent = 1;
    }
    if (port->ucPortName.Buffer != NULL) {
        RtlInitUnicodeString(&name, u"AssignedPortForHVDevice");
        // A UNICODE_STRING length leaves out the terminator while REG_SZ data includes it, hence
        // the extra WCHAR; the name's buffer must therefore be terminated.
        ZwSetValueKey(key, &name, 0, REG_SZ, port->ucPortName.Buffer, port->ucPortName.Length + sizeof(WCHAR));
    }
    // If the value is missing, the preset HVUSB_FUNCTION_UNSET is stored.
    HVUSB_ReadRegistryDword(key, u"HVDeviceFunction", &function);
    port->DeviceFunction = function;
    ZwClose(key);
    return STATUS_SUCCESS;
}

// Exact matches: bit 0 together with bit 1, bit 2 or both, and no higher bit. A value of 1 or 0x0B
// does not qualify.
static BOOLEAN HVUSB_SuspendsWhileOpenByFeatures(UCHAR Features)
{
    return Features == 3 || Features == 5 || Features == 7;
}

// Value packs the idle time in its low 24 bits and the suspend-while-open choice in bit 31, which
// counts only when the device features do not already force it. For example, 0x80000002 asks for
// suspend while open and an idle time of 2, raised to 3.
static VOID HVUSB_ApplyIdleTime(PHVSER_PORT_EXTENSION Port, ULONG Value)
{
    ULONG idle = Value & 0x00FFFFFF;

    Port->SuspendWhileOpen = HVUSB_SuspendsWhileOpenByFeatures(Port->DeviceFeatures) ? 1 : (UCHAR)(Value >> 31);
    // Zero passes through unchanged and turns wait-wake off below; other times end up between 3
    // and 120.
    if (idle == 1 || idle == 2) {
        idle = 3;
    } else if (idle > 120) {
        idle = 120;
    }
    // Wait-wake is set again only when the time really changes, so a restart with the same value
    // leaves it alone; SuspendWhileOpen has been updated either way.
    if (idle != Port->SelectiveSuspendIdleTime) {
        HVUSB_Trace(Port, 3, "selective suspend idle time %u s", (unsigned)idle);
        Port->SelectiveSuspendIdleTime = idle;
        HVUSB_SetWaitWakeEnabled(Port, (UCHAR)((idle >= 3 && Port->PowerManagementEnabled == 1) ? 1 : 0));
        HVUSB_NoteActivity(&Port->Usb, 0, 0, 0);
    }
}

// START, after the USB start succeeded.
VOID HVUSB_ReadServiceKeySettings(PHVSER_PORT_EXTENSION Port)
{
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    ULONG value;
    NTSTATUS status;

    if (gServicePath.Buffer == NULL) {
        return;
    }
    // A kernel handle keeps the key out of the handle table of whichever process this thread
    // happens to run in.
    InitializeObjectAttributes(&attributes, &gServicePath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "service key not opened: 0x%08X", (unsigned)status);
        return;
    }
    // The && order matters: value is compared only after a successful read has filled it.
    if (NT_SUCCESS(HVUSB_ReadRegistryDword(key, u"HVDriverResident", &value)) && value != HVUSB_ResidentSetting()) {
        HVUSB_Trace(Port, 3, "HVDriverResident now %u", (unsigned)value);
        WriteULongNoFence(&gDriverConfig.Resident, value);
    }
    if (NT_SUCCESS(HVUSB_ReadRegistryDword(key, u"HVDriverSelectiveSuspendIdleTime", &value))) {
        HVUSB_ApplyIdleTime(Port, value);
    }
    ZwClose(key);
}
