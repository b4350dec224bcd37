// Registry value readers, counted-string allocation, and the power-management values of the service key.
// Stored lengths and types are checked: data longer than the reader's buffer is cut, short data is absent.
#include "hvusb.h"

// PASSIVE_LEVEL. On success *Buffer is a pool block the caller frees with HVUSB_POOL_TAG.
NTSTATUS HVUSB_QueryRegistryValue(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_FULL_INFORMATION* Buffer)
{
    PAGED_CODE();
    NTSTATUS status;
    UNICODE_STRING name;
    ULONG size = 24;
    PKEY_VALUE_FULL_INFORMATION info = NULL;

    *Buffer = NULL;
    RtlInitUnicodeString(&name, ValueName);
    for (;;) {
        ULONG needed = 0;
        info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, size, HVUSB_POOL_TAG);
        if (info == NULL) {
            status = STATUS_NO_MEMORY;
            break;
        }
        status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, info, size, &needed);
        if (NT_SUCCESS(status)) {
            *Buffer = info;
            break;
        }
        ExFreePoolWithTag(info, HVUSB_POOL_TAG);
        info = NULL;
        if ((status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) || needed <= size) {
            break;
        }
        size = needed;
    }
    return status;
}

// The value's data as a counted string in a fresh 2,048-byte buffer owned by the caller. At most 2,046
// bytes of data are kept (room for the terminator); data under one character reads as an empty string.
NTSTATUS HVUSB_ReadRegistryString(HANDLE Key, PCWSTR ValueName, PUNICODE_STRING Value)
{
    PAGED_CODE();
    NTSTATUS status;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    UNICODE_STRING result = {};
    ULONG bytes;
    PUCHAR data;

    status = HVUSB_QueryRegistryValue(Key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
        goto Exit;
    }
    status = HVUSB_AllocateUnicodeString(&result, HVUSB_REG_STRING_BYTES, "registry string");
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    bytes = info->DataLength;
    if (bytes > HVUSB_REG_STRING_BYTES - sizeof(WCHAR)) {
        bytes = HVUSB_REG_STRING_BYTES - sizeof(WCHAR);
    }
    bytes &= ~1u;
    data = (PUCHAR)info + info->DataOffset;
    RtlCopyMemory(result.Buffer, data, bytes);
    // The stored terminator (and any after it) is not part of the string.
    {
        ULONG chars = bytes / sizeof(WCHAR);
        ULONG length = 0;
        while (length < chars && result.Buffer[length] != u'\0') {
            length++;
        }
        result.Buffer[length] = u'\0';
        result.Length = (USHORT)(length * sizeof(WCHAR));
    }
    *Value = result;
    result.Buffer = NULL;

Exit:
    if (info != NULL) {
        ExFreePoolWithTag(info, HVUSB_POOL_TAG);
    }
    HVUSB_FreeUnicodeString(&result);
    return status;
}

// A REG_DWORD value of at least 4 bytes; anything else is absent and *Value is left unchanged.
NTSTATUS HVUSB_ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value)
{
    PAGED_CODE();
    NTSTATUS status;
    PKEY_VALUE_FULL_INFORMATION info = NULL;

    status = HVUSB_QueryRegistryValue(Key, ValueName, &info);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (info->Type != REG_DWORD || info->DataLength < sizeof(ULONG)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
        goto Exit;
    }
    RtlCopyMemory(Value, (PUCHAR)info + info->DataOffset, sizeof(ULONG));

Exit:
    if (info != NULL) {
        ExFreePoolWithTag(info, HVUSB_POOL_TAG);
    }
    return status;
}

NTSTATUS HVUSB_AllocateUnicodeString(PUNICODE_STRING String, USHORT SizeBytes, PCSTR Label)
{
    String->Length = 0;
    String->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, SizeBytes, HVUSB_POOL_TAG);
    if (String->Buffer == NULL) {
        String->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(String->Buffer, SizeBytes);
    String->MaximumLength = SizeBytes;
    return STATUS_SUCCESS;
}

VOID HVUSB_FreeUnicodeString(PUNICODE_STRING String)
{
    if (String->Buffer != NULL) {
        ExFreePoolWithTag(String->Buffer, HVUSB_POOL_TAG);
    }
    String->Buffer = NULL;
    String->Length = 0;
    String->MaximumLength = 0;
}

static NTSTATUS HVUSB_OpenServiceKey(ACCESS_MASK Access, PHANDLE Key)
{
    OBJECT_ATTRIBUTES attributes;

    *Key = NULL;
    if (gServicePath.Buffer == NULL) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    InitializeObjectAttributes(&attributes, &gServicePath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(Key, Access, &attributes);
}

static BOOLEAN HVUSB_IsFastUsbPort(PHVSER_PORT_EXTENSION Port)
{
    return Port->DeviceFeatures == 3 || Port->DeviceFeatures == 5 || Port->DeviceFeatures == 7;
}

// PASSIVE_LEVEL, at every start.
VOID HVUSB_ReadPowerSettings(PHVSER_PORT_EXTENSION Port)
{
    PAGED_CODE();
    HANDLE key = NULL;
    ULONG value;
    NTSTATUS status = HVUSB_OpenServiceKey(KEY_READ, &key);

    value = HVUSB_IsFastUsbPort(Port) ? 1 : 0;
    if (NT_SUCCESS(status)) {
        HVUSB_ReadRegistryDword(key, u"HVDriverPowerManagementEnabled", &value);
    }
    Port->PowerManagementEnabled = (UCHAR)(value != 0 ? 1 : 0);

    value = 1;
    if (NT_SUCCESS(status)) {
        HVUSB_ReadRegistryDword(key, u"HVDriverWaitWakeEnabled", &value);
    }
    if (value == 0) {
        value = 1;
    } else if (value > 5) {
        value = 5;
    }
    Port->WaitWakeSetting = value;
    Port->WaitWakeEnabled = 0;
    Port->SelectiveSuspendIdleTime = 0;
    if (key != NULL) {
        ZwClose(key);
    }
}

NTSTATUS HVUSB_WritePowerManagementEnabled(PHVSER_PORT_EXTENSION Port, ULONG Ignored, UCHAR Value)
{
    HANDLE key = NULL;
    UNICODE_STRING name;
    ULONG data = Value;
    NTSTATUS status = HVUSB_OpenServiceKey(KEY_WRITE, &key);

    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(Port, 1, "service key not opened for writing: 0x%08X", (unsigned)status);
        return status;
    }
    RtlInitUnicodeString(&name, u"HVDriverPowerManagementEnabled");
    ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof(data));
    ZwClose(key);
    return status;
}
