// Adapter registry settings: the parameter table read through the NDIS configuration, the interface key
// paths built from NetCfgInstanceId, and the service-key switch "HVDriverMBOff".
#include "mp_adapter.h"

// Fills the adapter's settings from the registry, driven by one table that holds name, default,
// bounds and destination offset for each parameter. MPReadParameters stores the defaults first,
// then overwrites them from the NDIS configuration, so the integer fields it covers hold usable
// values even when nothing can be read. The instance identifier is copied, checked and then turned
// into two interface key paths. A row's position in the table is also its index in the read
// functions, so rows and index constants must stay in step. MPReadMbOffSetting stands apart: it
// opens the service key itself and needs no configuration handle.
#define MP_FIELD(f) offsetof(MP_ADAPTER, f)

// Absent: the default; out of range: the nearer bound (compared unsigned).
const MP_PARAMETER gMpParameters[15] = {
    {u"MPMaxDataSends", FALSE, FALSE, 5, 1, 100, MP_FIELD(MPMaxDataSends)},
    {u"MPMaxDataReceives", FALSE, FALSE, 20, 1, 100, MP_FIELD(MPMaxDataReceives)},
    {u"MPMaxCtrlSends", FALSE, FALSE, 20, 1, 100, MP_FIELD(MPMaxCtrlSends)},
    {u"MPCtrlSendSize", FALSE, FALSE, 1024, 1, 65535, MP_FIELD(MPCtrlSendSize)},
    {u"MPMaxCtrlReceives", FALSE, FALSE, 20, 1, 100, MP_FIELD(MPMaxCtrlReceives)},
    {u"MPCtrlReceiveSize", FALSE, FALSE, 4096, 1, 65535, MP_FIELD(MPCtrlReceiveSize)},
    {u"MPLLHeaderBytes", FALSE, FALSE, 0, 0, 1024, MP_FIELD(MPLLHeaderBytes)},
    {u"HvDriverDebugMask", FALSE, FALSE, 0, 0, 0xFFFFFFFF, MP_FIELD(DebugMask)},
    {u"MPNumClients", FALSE, FALSE, 16, 1, 255, MP_FIELD(MPNumClients)},
    {u"MPReconfigDelay", FALSE, FALSE, 500, 200, 5000, MP_FIELD(ReconfigDelayMs)},
    {u"NetCfgInstanceId", TRUE, FALSE, 0, 0, 0, 0},
    {u"VlanId", FALSE, FALSE, 0, 0, 0xFFFFFFFF, MP_FIELD(VlanId)},
    {u"MPQosPendingPackets", FALSE, FALSE, 8, 3, 0x7FFFFFFF, MP_FIELD(MPQosPendingPackets)},
    {u"NetLuidIndex", FALSE, TRUE, 0, 0, 0xFFFFFFFF, MP_FIELD(NetLuidIndex)},
    {u"MPModelId", TRUE, TRUE, 0, 0, 0, 0},
};

// String rows have offset 0, which would address the start of the adapter, so callers must skip
// them before writing through this pointer.
static PULONG MPParameterField(PMP_ADAPTER adapter, ULONG index)
{
    return (PULONG)((PUCHAR)adapter + gMpParameters[index].Offset);
}

static BOOLEAN MPIsHexDigit(WCHAR c)
{
    return (BOOLEAN)((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": the only form accepted where the identifier becomes part of a
// registry path or an object name.
BOOLEAN MPIsBracedGuid(PCUNICODE_STRING text)
{
    // Each x stands for one hex digit of either case; braces and hyphens must match literally. The
    // text is 38 characters, the array 39 with its terminator.
    static const char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    const ULONG length = sizeof(kPattern) - 1;

    // Length counts bytes, not characters, so only 76 passes. The exact match also keeps the loop
    // inside the buffer, which need not be terminated.
    if (text == NULL || text->Buffer == NULL || text->Length != length * sizeof(WCHAR)) {
        return FALSE;
    }
    for (ULONG i = 0; i < length; i++) {
        WCHAR c = text->Buffer[i];
        BOOLEAN ok = kPattern[i] == 'x' ? MPIsHexDigit(c) : (BOOLEAN)(c == (WCHAR)kPattern[i]);
        if (!ok) {
            return FALSE;
        }
    }
    return TRUE;
}

// On success the caller owns the handle and must close it with NdisCloseConfiguration.
NDIS_STATUS MPOpenConfiguration(NDIS_HANDLE adapterHandle, PNDIS_HANDLE configuration)
{
    PAGED_CODE();
    NDIS_CONFIGURATION_OBJECT object;
    RtlZeroMemory(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = adapterHandle;
    object.Flags = 0;
    return NdisOpenConfigurationEx(&object, configuration);
}

// Writes *value on both paths: a missing or unreadable parameter yields the default together with
// a failure status. MPReadIntegers can therefore ignore the result.
NDIS_STATUS MPReadIntParameter(NDIS_HANDLE configuration, ULONG index, PULONG value, ULONG defaultValue,
                               ULONG minimum, ULONG maximum)
{
    PAGED_CODE();
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STRING name;

    RtlInitUnicodeString(&name, gMpParameters[index].Name);
    NdisReadConfiguration(&status, &parameter, configuration, &name, NdisParameterInteger);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
        *value = defaultValue;
        return NDIS_STATUS_FAILURE;
    }
    // For MPReconfigDelay, 100 becomes 200 and 6000 becomes 5000. A stored -1 reads as 0xFFFFFFFF
    // and so ends at the maximum, not the minimum.
    ULONG read = parameter->ParameterData.IntegerData;
    *value = read < minimum ? minimum : (read > maximum ? maximum : read);
    return NDIS_STATUS_SUCCESS;
}

// Returns a pool copy because the string NDIS hands out lasts only until the configuration is
// closed. The caller owns the buffer, tagged MP_TAG_GENERAL. When the parameter is absent or of
// another type, value is left untouched.
NDIS_STATUS MPReadStringParameter(NDIS_HANDLE configuration, ULONG index, PUNICODE_STRING value)
{
    PAGED_CODE();
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STRING name;

    RtlInitUnicodeString(&name, gMpParameters[index].Name);
    NdisReadConfiguration(&status, &parameter, configuration, &name, NdisParameterString);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterString) {
        return NDIS_STATUS_FAILURE;
    }
    PNDIS_STRING source = &parameter->ParameterData.StringData;
    // Taking the larger of the two lengths keeps room for a terminator when the source had it, and
    // still fits the text if MaximumLength is the smaller.
    USHORT capacity = source->MaximumLength > source->Length ? source->MaximumLength : source->Length;
    if (capacity == 0) {
        return NDIS_STATUS_FAILURE;
    }
    value->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, capacity, MP_TAG_GENERAL);
    if (value->Buffer == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    // The capacity must be set before the copy, since RtlCopyUnicodeString cuts the text to the
    // destination's MaximumLength.
    value->MaximumLength = capacity;
    value->Length = 0;
    RtlCopyUnicodeString(value, source);
    return NDIS_STATUS_SUCCESS;
}

// Zeroing the whole descriptor makes a second call harmless and lets later code take a NULL Buffer
// as "not set".
static void MPFreeCountedString(PUNICODE_STRING text)
{
    if (text->Buffer != NULL) {
        ExFreePoolWithTag(text->Buffer, MP_TAG_GENERAL);
    }
    RtlZeroMemory(text, sizeof(*text));
}

// Builds prefix + NetCfgInstanceId in a 1,024-byte buffer; on any failure the path stays empty.
static void MPBuildInterfacePath(PMP_ADAPTER adapter, PUNICODE_STRING path, PCWSTR prefix)
{
    path->Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, MP_TCPIP_PATH_BYTES, MP_TAG_GENERAL);
    if (path->Buffer == NULL) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "no memory for an interface key path");
        RtlZeroMemory(path, sizeof(*path));
        return;
    }
    // Length 0 makes the first append start at the beginning of the uninitialised buffer.
    path->Length = 0;
    path->MaximumLength = MP_TCPIP_PATH_BYTES;
    // An append that does not fit fails without writing a part, so a path is either complete or
    // freed. The longer prefix has 29 characters; with the 38 of the identifier that makes 134
    // bytes.
    if (!NT_SUCCESS(RtlAppendUnicodeToString(path, prefix)) ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(path, &adapter->NetCfgInstanceId))) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "interface key path not built");
        MPFreeCountedString(path);
    }
}

static void MPReadInstanceId(NDIS_HANDLE configuration, PMP_ADAPTER adapter)
{
    if (MPReadStringParameter(configuration, MP_PARAM_NETCFG_INSTANCE_ID, &adapter->NetCfgInstanceId) !=
        NDIS_STATUS_SUCCESS) {
        return;
    }
    // The check comes before any use of the identifier, because the paths below embed it
    // unchanged. A rejected value is freed, and neither path is built.
    if (!MPIsBracedGuid(&adapter->NetCfgInstanceId)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "NetCfgInstanceId is not a braced GUID: ignored");
        MPFreeCountedString(&adapter->NetCfgInstanceId);
        return;
    }
    // TRUE lets the runtime allocate the ANSI buffer, so it is released with RtlFreeAnsiString and
    // not with MPFreeCountedString. A failed conversion leaves only this text empty; the paths use
    // the Unicode form and are still built.
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&adapter->NetCfgInstanceIdText, &adapter->NetCfgInstanceId,
                                                  TRUE))) {
        RtlZeroMemory(&adapter->NetCfgInstanceIdText, sizeof(adapter->NetCfgInstanceIdText));
    }
    MPBuildInterfacePath(adapter, &adapter->TcpipInterfacePath, u"Tcpip\\Parameters\\Interfaces\\");
    MPBuildInterfacePath(adapter, &adapter->Tcpip6InterfacePath, u"Tcpip6\\Parameters\\Interfaces\\");
}

// Rows marked Ndis620Only are passed over; their fields are first written, default included, by
// the second MPReadIntegers pass.
static void MPStoreDefaults(PMP_ADAPTER adapter)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gMpParameters); i++) {
        if (!gMpParameters[i].IsString && !gMpParameters[i].Ndis620Only) {
            *MPParameterField(adapter, i) = gMpParameters[i].Default;
        }
    }
}

// Handles one group of rows per call, chosen by ndis620Rows, so the newer parameters are read only
// where MPReadParameters has seen gMp.Ndis620.
static void MPReadIntegers(NDIS_HANDLE configuration, PMP_ADAPTER adapter, BOOLEAN ndis620Rows)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gMpParameters); i++) {
        const MP_PARAMETER* row = &gMpParameters[i];
        if (!row->IsString && row->Ndis620Only == ndis620Rows) {
            MPReadIntParameter(configuration, i, MPParameterField(adapter, i), row->Default, row->Minimum,
                               row->Maximum);
        }
    }
}

NDIS_STATUS MPReadParameters(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter)
{
    PAGED_CODE();
    NDIS_HANDLE configuration = NULL;
    NDIS_STATUS status;

    // Must precede every return below: without NDIS 6 these defaults are the final values, and
    // after a failed open they are what remains.
    MPStoreDefaults(adapter);
    if (!gMp.Ndis6) {
        return NDIS_STATUS_SUCCESS;
    }
    status = MPOpenConfiguration(adapterHandle, &configuration);
    if (status != NDIS_STATUS_SUCCESS) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "configuration not opened: 0x%08X", status);
        // The 3 is the number of ULONG values that follow and must change with them. The last one
        // packs four letters, lowest byte first, so they read HVER in a little-endian memory dump.
        NdisWriteErrorLogEntry(adapterHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 3, (ULONG)status, 160,
                               (ULONG)('H' | ('V' << 8) | ('E' << 16) | ('R' << 24)));
        return NDIS_STATUS_FAILURE;
    }
    MPReadIntegers(configuration, adapter, FALSE);
    MPReadInstanceId(configuration, adapter);
    if (gMp.Ndis620) {
        MPReadIntegers(configuration, adapter, TRUE);
        // The status is dropped because the model identifier is optional; its absence does not
        // fail the read.
        MPReadStringParameter(configuration, MP_PARAM_MODEL_ID, &adapter->ModelId);
    }
    // Closing comes after the string reads, which copy out of memory that belongs to the open
    // configuration.
    NdisCloseConfiguration(configuration);
    return NDIS_STATUS_SUCCESS;
}

// The DWORD is taken only when it is a REG_DWORD of four bytes.
void MPReadMbOffSetting(PMP_ADAPTER adapter)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"HVDriverMBOff");
    // Room for the header and one DWORD. A longer value makes the query return a buffer-overflow
    // status, which NT_SUCCESS rejects.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    ULONG resultLength = 0;

    // Cleared first, so a missing path, key or value all mean 0.
    adapter->MbOff = 0;
    if (gServicePath.Buffer == NULL || gServicePath.Length == 0) {
        return;
    }
    // OBJ_KERNEL_HANDLE keeps the handle out of the current process's handle table, whichever
    // process this runs in.
    InitializeObjectAttributes(&attributes, &gServicePath, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "service key not opened");
        return;
    }
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &resultLength);
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
        ULONG value;
        RtlCopyMemory(&value, info->Data, sizeof(value));
        // Only exactly 1 sets the switch; 2 or 0xFFFFFFFF count as 0.
        adapter->MbOff = (UCHAR)(value == 1);
    }
    ZwClose(key);
}
