// Registration of the control device with the filter below the adapter: the names, the record with the
// dispatch table, the main client, and the link name written to "HVDeviceControlFile".
#include "mpioc.h"

// Builds two names from the adapter's instance id text, sends them down with the dispatch table in
// one record, and creates the main client from the filter's answer. MPIOCRegisterControlDevice
// runs the steps in order: print the texts, convert them to Unicode, register, create the client,
// store the link name. A failure before that last step frees both names and gives
// STATUS_UNSUCCESSFUL; after success their buffers stay allocated.
#define MPIOC_CONTROL_FILE_VALUE 9   // "HVDeviceControlFile" in the transport's table of value names
#define MPIOC_STRING_PARAMETER 2

// A failed conversion leaves the buffer in `name`, so the caller must run MPIOCFreeName on it even
// then. A text of up to half of MPIOC_NAMES_BUFFER, terminator included, fits, since one byte
// becomes at most one two-byte character.
static NTSTATUS MPIOCAllocateName(PUNICODE_STRING name, const char* text)
{
    ANSI_STRING ansi;
    name->Buffer = (PWCH)ExAllocatePoolZero(NonPagedPool, MPIOC_NAMES_BUFFER, MP_TAG_GENERAL);
    name->Length = 0;
    name->MaximumLength = MPIOC_NAMES_BUFFER;
    if (name->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlInitAnsiString(&ansi, text);
    return RtlAnsiStringToUnicodeString(name, &ansi, FALSE);
}

static void MPIOCFreeName(PUNICODE_STRING name)
{
    if (name->Buffer != NULL) {
        ExFreePoolWithTag(name->Buffer, MP_TAG_GENERAL);
        name->Buffer = NULL;
    }
}

// NDIS 6 mode only; a failure is traced and changes nothing else.
static void MPIOCWriteControlFileValue(PMP_ADAPTER adapter, const char* linkText)
{
    NDIS_HANDLE configuration = NULL;
    if (!gMp.Ndis6) {
        return;
    }
    if (MPOpenConfiguration(adapter->AdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "configuration not opened for the control file name");
        return;
    }
    if (!NT_SUCCESS(HVUSB_WriteConfigString(configuration, MPIOC_CONTROL_FILE_VALUE, linkText,
                                            MPIOC_STRING_PARAMETER))) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "HVDeviceControlFile not written");
    }
    NdisCloseConfiguration(configuration);
}

// Sends the record down; the filter answers with the control device and its own device.
static NTSTATUS MPIOCSendRegistration(PMP_ADAPTER adapter, PHV_CONTROL_DEVICE_REQUEST record)
{
    ULONG returned = 0;
    NTSTATUS status =
        MPUsbIoctlSync(adapter, IOCTL_HVDEV_REGISTER_CONTROL_DEVICE, record, sizeof(*record), &returned);
    // Success alone is not enough: the record was zeroed before the call, so a ControlDevice still
    // NULL means that no device came back.
    if (status != STATUS_SUCCESS || returned == 0 || record->ControlDevice == NULL) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "control device registration: 0x%08X, %u bytes",
                (unsigned)status, returned);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MPIOCRegisterControlDevice(PMP_ADAPTER adapter)
{
    UNICODE_STRING deviceName = {0, 0, NULL};
    UNICODE_STRING linkName = {0, 0, NULL};
    HV_CONTROL_DEVICE_REQUEST record;
    PMPIOC_CLIENT main = NULL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const char* base = adapter->NetCfgInstanceIdText.Buffer;
    int baseLength = (int)adapter->NetCfgInstanceIdText.Length;
    if (base == NULL || baseLength == 0) {
        return STATUS_UNSUCCESSFUL;   // no name to give the control device
    }
    char* texts = (char*)ExAllocatePoolZero(NonPagedPool, MPIOC_NAMES_BUFFER, MP_TAG_GENERAL);
    char* deviceText = texts;
    // One allocation holds both texts, the device name in the first half and the link name in the
    // second, so Exit has a single block to free.
    char* linkText = texts + MPIOC_NAMES_BUFFER / 2;

    // The id is printed by its count and needs no terminator: "{AB}" with length 4 gives
    // "\Device\{AB}_1" and "\DosDevices\Global\{AB}_1". A text too long for its half makes the
    // print fail, so a cut name is never registered.
    if (texts == NULL ||
        !NT_SUCCESS(RtlStringCbPrintfA(deviceText, MPIOC_NAMES_BUFFER / 2, "\\Device\\%.*s_%u", baseLength, base, 1u)) ||
        !NT_SUCCESS(RtlStringCbPrintfA(linkText, MPIOC_NAMES_BUFFER / 2, "\\DosDevices\\Global\\%.*s_%u", baseLength,
                                       base, 1u)) ||
        !NT_SUCCESS(MPIOCAllocateName(&deviceName, deviceText)) || !NT_SUCCESS(MPIOCAllocateName(&linkName, linkText))) {
        goto Exit;
    }
    RtlZeroMemory(&record, sizeof(record));
    record.CallerContext = adapter;
    record.DeviceName = &deviceName;
    record.LinkName = &linkName;
    record.DispatchTable = gMpiocDispatchTable;
    if (!NT_SUCCESS(MPIOCSendRegistration(adapter, &record)) ||
        !NT_SUCCESS(MPIOCCreateClient(&main, MPIOC_KIND_MAIN, adapter, &record, &linkName, &deviceName, linkText))) {
        goto Exit;
    }
    MPIOCDereference(main);
    // Must come before Exit, which frees the block linkText points into. The result is not
    // checked, so registration succeeds even if the value is not stored.
    MPIOCWriteControlFileValue(adapter, linkText);
    status = STATUS_SUCCESS;
Exit:
    if (!NT_SUCCESS(status)) {
        MPIOCFreeName(&deviceName);
        MPIOCFreeName(&linkName);
    }
    if (texts != NULL) {
        ExFreePoolWithTag(texts, MP_TAG_GENERAL);
    }
    return status;
}
