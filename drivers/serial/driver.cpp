// Driver object of the serial driver: entry, the major-function table, unload, the driver-wide state and
// the trace helpers (one line per request, port-name prefixed).
#include "hvusb.h"

// Sets the driver up at load, tears it down at unload and turns requests into readable trace
// lines. DriverEntry resets the globals, derives the service name and path from the registry path,
// fills the dispatch table and readies the thread slots. Trace calls pass a mask and level filter,
// taken from the port or, without one, from gDriverConfig, and go out under the port or service
// name. HVUSB_TraceIrp first looks the request up in constant code tables, with the bare number as
// the fallback.
CHAR gServiceName[HVUSB_SERVICE_NAME_BYTES];
UNICODE_STRING gServicePath;
HVUSB_DRIVER_CONFIG gDriverConfig;
PHVSER_PORT_LIST_NODE gPortDeviceList;
KSPIN_LOCK gPortListLock;
UCHAR gPortListLockReady;
USHORT gPortDeviceCount;
volatile LONG gDeviceInstanceCounter;
KEVENT gAddDeviceEvent;
LONG gAddDeviceState;
KSPIN_LOCK gAddDeviceStateLock;
PDRIVER_OBJECT gDriverObject;

static const char kUnknownService[] = "hv_unknown";

// Last element of the registry path as 8-bit text; "hv_unknown" when empty or longer than 254 characters.
static VOID HVUSB_SetServiceName(PCUNICODE_STRING RegistryPath)
{
    // Length counts bytes, so it is halved. For \A\hvser, 8 characters, the scan walks back from 8
    // to 3 and the name is the 5 characters from there. A path ending in a backslash gives length
    // 0; one without any backslash is taken whole.
    USHORT chars = RegistryPath->Length / sizeof(WCHAR);
    USHORT start = chars;
    USHORT length;

    while (start > 0 && RegistryPath->Buffer[start - 1] != u'\\') {
        start--;
    }
    length = (USHORT)(chars - start);
    RtlZeroMemory(gServiceName, sizeof(gServiceName));
    // One byte stays free for the terminator, which the zeroed buffer supplies; the fallback text
    // is copied with its own.
    if (length == 0 || length > HVUSB_SERVICE_NAME_BYTES - 1) {
        RtlCopyMemory(gServiceName, kUnknownService, sizeof(kUnknownService));
        return;
    }
    for (USHORT i = 0; i < length; i++) {
        // Only the low byte of each character survives: ASCII is unchanged, while U+0141 would
        // become 0x41, 'A'.
        gServiceName[i] = (CHAR)RegistryPath->Buffer[start + i];
    }
}

// Keeps a private copy, because the caller's string is only good during DriverEntry. Without
// memory the path stays empty and the load goes on, since the failure is only traced.
static VOID HVUSB_CopyServicePath(PCUNICODE_STRING RegistryPath)
{
    gServicePath.Length = 0;
    gServicePath.MaximumLength = 0;
    gServicePath.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, RegistryPath->Length + sizeof(WCHAR),
                                                      HVUSB_POOL_TAG);
    if (gServicePath.Buffer == NULL) {
        HVUSB_Trace(NULL, 1, "gServicePath: no memory");
        return;
    }
    // RtlCopyUnicodeString copies no more than MaximumLength, so this must be set first; left at
    // 0, nothing would be copied. An 8-character path has Length 16, takes 18 bytes and gets its
    // terminator at index 8.
    gServicePath.MaximumLength = (USHORT)(RegistryPath->Length + sizeof(WCHAR));
    RtlCopyUnicodeString(&gServicePath, RegistryPath);
    gServicePath.Buffer[gServicePath.Length / sizeof(WCHAR)] = u'\0';
}

static VOID HVUSB_FillMajorFunctions(PDRIVER_OBJECT DriverObject)
{
    static const UCHAR kCommon[] = {
        IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION, IRP_MJ_DEVICE_CONTROL,
        IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP,
    };
    // Major codes not assigned in this routine keep the handler the I/O manager put in before
    // DriverEntry, which fails the request as invalid.
    for (UCHAR major : kCommon) {
        DriverObject->MajorFunction[major] = HVUSB_DispatchIrp;
    }
    DriverObject->MajorFunction[IRP_MJ_READ] = HVSER_DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = HVSER_DispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = HVSER_DispatchWrite;
    DriverObject->DriverUnload = HVUSB_DriverUnload;
    DriverObject->DriverExtension->AddDevice = PnPAddDevice;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    NTSTATUS status;

    RtlZeroMemory(gServiceName, sizeof(gServiceName));
    gAddDeviceState = HVUSB_ADD_IDLE;
    gPortDeviceList = NULL;
    gPortDeviceCount = 0;
    gPortListLockReady = 0;
    gDeviceInstanceCounter = 0;
    RtlZeroMemory(&gDriverConfig, sizeof(gDriverConfig));
    RtlZeroMemory(&gServicePath, sizeof(gServicePath));
    gDriverObject = DriverObject;
    HVUSB_ResetControlInterface();

    // Nothing has been allocated in this routine yet, so there is nothing to free on this exit.
    if (RegistryPath == NULL || RegistryPath->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Auto-reset and signalled from the start: the first waiter passes at once, and the next one
    // waits until the event is set again.
    KeInitializeEvent(&gAddDeviceEvent, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&gAddDeviceStateLock);
    HVUSB_SetServiceName(RegistryPath);
    // The zeroed config has mask 0, which silences HVUSB_Trace, so mask and level are set before
    // HVUSB_CopyServicePath, which may trace. Level 4 is also the lowest at which HVUSB_TraceIrp
    // prints.
    WriteULongNoFence(&gDriverConfig.DebugMask, 0x70000074u);
    WriteUCharNoFence(&gDriverConfig.DebugLevel, (UCHAR)4);
    HVUSB_CopyServicePath(RegistryPath);
    HVUSB_FillMajorFunctions(DriverObject);

    status = HVUSB_InitializeThreadSlots();
    if (!NT_SUCCESS(status)) {
        // The unload routine is not called after a failed DriverEntry, so the path copy is freed
        // here. The caller sees STATUS_UNSUCCESSFUL whatever the slot set-up returned.
        HVUSB_FreeUnicodeString(&gServicePath);
        return STATUS_UNSUCCESSFUL;
    }
    HVUSB_Trace(NULL, 4, "driver entry done");
    return STATUS_SUCCESS;
}

VOID HVUSB_DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    // The order matters: a dispatch thread works on its port extension and its slot, so resident
    // ports are freed only after the slots have been released.
    HVSER_RetireResidentPorts();
    HVUSB_ReleaseThreadSlots();
    HVSER_FreeResidentPorts();
    HVUSB_FreeUnicodeString(&gServicePath);
    HVUSB_Trace(NULL, 4, "unload: version '%s', service '%s', COM list '%s'", gDriverConfig.DriverVersion,
                gServiceName, gDriverConfig.ComPortList);
}

//
// Tracing
//

void HVUSB_Trace(PHVSER_PORT_EXTENSION Port, ULONG Level, PCSTR Format, ...)
{
    CHAR line[1400];
    va_list args;
    ULONG mask = Port ? Port->DebugMask : ReadULongNoFence(&gDriverConfig.DebugMask);
    ULONG level = Port ? Port->DebugLevel : ReadUCharNoFence(&gDriverConfig.DebugLevel);

    // Filtering comes before formatting, so a dropped line costs little. The mask is only tested
    // for zero; its single bits play no part here. With level 3 in force, a level 4 message is
    // dropped and a level 3 one goes on to KeloTraceEnabled.
    if (mask == 0 || Level > level || !KeloTraceEnabled(Level)) {
        return;
    }
    va_start(args, Format);
    // A message too long for the buffer is cut at 1399 characters and still terminated, so the
    // result is not checked.
    RtlStringCbVPrintfA(line, sizeof(line), Format, args);
    va_end(args);
    HVUSB_TraceLine(Port ? Port->PortNameText : gServiceName, Level, line);
}

VOID HVUSB_TraceLine(PCSTR Label, ULONG Level, PCSTR Text)
{
    // Text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    KeloTrace(Level, 0, "%s: %s", Label, Text);
}

typedef struct _HVUSB_CODE_NAME {
    ULONG Code;
    PCSTR Name;
} HVUSB_CODE_NAME;

// Consulted only for major codes without a case of their own in HVUSB_FormatIrpName. IRP_MJ_READ
// is not listed and would come out as the number 0x3.
static const HVUSB_CODE_NAME kMajorNames[] = {
    { IRP_MJ_CREATE, "IRP_MJ_CREATE" },
    { IRP_MJ_CLOSE, "IRP_MJ_CLOSE" },
    { IRP_MJ_QUERY_INFORMATION, "IRP_MJ_QUERY_INFORMATION" },
    { IRP_MJ_SET_INFORMATION, "IRP_MJ_SET_INFORMATION" },
    { IRP_MJ_FLUSH_BUFFERS, "IRP_MJ_FLUSH_BUFFERS" },
    { IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP" },
};

// Codes are compared whole, including the transfer method in the low two bits. 0x1B0004 is device
// type 0x1B, function 1, method 0.
static const HVUSB_CODE_NAME kIoctlNames[] = {
    { 0x1B0004, "IOCTL_SERIAL_SET_BAUD_RATE" }, { 0x1B0008, "IOCTL_SERIAL_SET_QUEUE_SIZE" },
    { 0x1B000C, "IOCTL_SERIAL_SET_LINE_CONTROL" }, { 0x1B0010, "IOCTL_SERIAL_SET_BREAK_ON" },
    { 0x1B0014, "IOCTL_SERIAL_SET_BREAK_OFF" }, { 0x1B0018, "IOCTL_SERIAL_IMMEDIATE_CHAR" },
    { 0x1B001C, "IOCTL_SERIAL_SET_TIMEOUTS" }, { 0x1B0020, "IOCTL_SERIAL_GET_TIMEOUTS" },
    { 0x1B0024, "IOCTL_SERIAL_SET_DTR" }, { 0x1B0028, "IOCTL_SERIAL_CLR_DTR" },
    { 0x1B002C, "IOCTL_SERIAL_RESET_DEVICE" }, { 0x1B0030, "IOCTL_SERIAL_SET_RTS" },
    { 0x1B0034, "IOCTL_SERIAL_CLR_RTS" }, { 0x1B0038, "IOCTL_SERIAL_SET_XOFF" },
    { 0x1B003C, "IOCTL_SERIAL_SET_XON" }, { 0x1B0040, "IOCTL_SERIAL_GET_WAIT_MASK" },
    { 0x1B0044, "IOCTL_SERIAL_SET_WAIT_MASK" }, { 0x1B0048, "IOCTL_SERIAL_WAIT_ON_MASK" },
    { 0x1B004C, "IOCTL_SERIAL_PURGE" }, { 0x1B0050, "IOCTL_SERIAL_GET_BAUD_RATE" },
    { 0x1B0054, "IOCTL_SERIAL_GET_LINE_CONTROL" }, { 0x1B0058, "IOCTL_SERIAL_GET_CHARS" },
    { 0x1B005C, "IOCTL_SERIAL_SET_CHARS" }, { 0x1B0060, "IOCTL_SERIAL_GET_HANDFLOW" },
    { 0x1B0064, "IOCTL_SERIAL_SET_HANDFLOW" }, { 0x1B0068, "IOCTL_SERIAL_GET_MODEMSTATUS" },
    { 0x1B006C, "IOCTL_SERIAL_GET_COMMSTATUS" }, { 0x1B0070, "IOCTL_SERIAL_XOFF_COUNTER" },
    { 0x1B0074, "IOCTL_SERIAL_GET_PROPERTIES" }, { 0x1B0078, "IOCTL_SERIAL_GET_DTRRTS" },
    { 0x1B007C, "IOCTL_SERIAL_LSRMST_INSERT" }, { 0x1B0080, "IOCTL_SERIAL_CONFIG_SIZE" },
    { 0x1B0084, "IOCTL_SERIAL_GET_COMMCONFIG" }, { 0x1B0088, "IOCTL_SERIAL_SET_COMMCONFIG" },
    { 0x1B008C, "IOCTL_SERIAL_GET_STATS" }, { 0x1B0090, "IOCTL_SERIAL_CLEAR_STATS" },
    { 0x1B0094, "IOCTL_SERIAL_GET_MODEM_CONTROL" }, { 0x1B0098, "IOCTL_SERIAL_SET_MODEM_CONTROL" },
    { 0x1B009C, "IOCTL_SERIAL_SET_FIFO_CONTROL" }, { 0x1B3E80, "WIN2K_DUN_IOCTL" },
    { 0x222004, "IOCTL_HVRNSER_WAIT_NOTIFY" }, { 0x222050, "IOCTL_HVUSB_SYSTEM_POWER" },
    { 0x222054, "IOCTL_HVUSB_DEVICE_POWER" }, { 0x222058, "IOCTL_HVUSB_HVDEV_NOTIFY" },
    { 0x223414, "IOCTL_HVRNSER_DRIVER_ID" }, { 0x223418, "IOCTL_HVSER_GET_SERVICE_KEY" },
    { 0x370200, "IOCTL_SERENUM_EXPOSE_HARDWARE" }, { 0x370204, "IOCTL_SERENUM_REMOVE_HARDWARE" },
    { 0x370208, "IOCTL_SERENUM_PORT_DESC" }, { 0x37020C, "IOCTL_SERENUM_GET_PORT_NAME" },
};

// Separate from kIoctlNames because the numbers overlap: 0x1B0004 is IOCTL_SERIAL_SET_BAUD_RATE
// there and IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE here. The major code decides which table is used.
static const HVUSB_CODE_NAME kInternalIoctlNames[] = {
    { 0x1B0004, "IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE" }, { 0x1B0008, "IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE" },
    { 0x1B000C, "IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS" }, { 0x1B0010, "IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS" },
};

static const HVUSB_CODE_NAME kPowerNames[] = {
    { IRP_MN_WAIT_WAKE, "IRP_MN_WAIT_WAKE" }, { IRP_MN_POWER_SEQUENCE, "IRP_MN_POWER_SEQUENCE" },
    { IRP_MN_SET_POWER, "IRP_MN_SET_POWER" }, { IRP_MN_QUERY_POWER, "IRP_MN_QUERY_POWER" },
};

static const HVUSB_CODE_NAME kWmiNames[] = {
    { 0, "IRP_MN_QUERY_ALL_DATA" }, { 1, "IRP_MN_QUERY_SINGLE_INSTANCE" },
    { 2, "IRP_MN_CHANGE_SINGLE_INSTANCE" }, { 3, "IRP_MN_CHANGE_SINGLE_ITEM" },
    { 4, "IRP_MN_ENABLE_EVENTS" }, { 5, "IRP_MN_DISABLE_EVENTS" }, { 6, "IRP_MN_ENABLE_COLLECTION" },
    { 7, "IRP_MN_DISABLE_COLLECTION" }, { 8, "IRP_MN_REGINFO" }, { 9, "IRP_MN_EXECUTE_METHOD" },
};

// IRP_MN_QUERY_DEVICE_RELATIONS has no entry; with one, the lookup would succeed and the relation
// type the formatter adds for it would be lost.
static const HVUSB_CODE_NAME kPnpNames[] = {
    { IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE" }, { IRP_MN_QUERY_REMOVE_DEVICE, "IRP_MN_QUERY_REMOVE_DEVICE" },
    { IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE" }, { IRP_MN_CANCEL_REMOVE_DEVICE, "IRP_MN_CANCEL_REMOVE_DEVICE" },
    { IRP_MN_STOP_DEVICE, "IRP_MN_STOP_DEVICE" }, { IRP_MN_QUERY_STOP_DEVICE, "IRP_MN_QUERY_STOP_DEVICE" },
    { IRP_MN_CANCEL_STOP_DEVICE, "IRP_MN_CANCEL_STOP_DEVICE" }, { IRP_MN_QUERY_INTERFACE, "IRP_MN_QUERY_INTERFACE" },
    { IRP_MN_QUERY_CAPABILITIES, "IRP_MN_QUERY_CAPABILITIES" },
    { IRP_MN_QUERY_RESOURCE_REQUIREMENTS, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS" },
    { IRP_MN_QUERY_DEVICE_TEXT, "IRP_MN_QUERY_DEVICE_TEXT" },
    { IRP_MN_FILTER_RESOURCE_REQUIREMENTS, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS" },
    { IRP_MN_QUERY_ID, "IRP_MN_QUERY_ID" }, { IRP_MN_QUERY_PNP_DEVICE_STATE, "IRP_MN_QUERY_PNP_DEVICE_STATE" },
    { IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL" },
    { IRP_MN_QUERY_LEGACY_BUS_INFORMATION, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION" },
};

// A linear search, so table order is free; if a code stood twice, the first entry would win. NULL
// means unknown, and the formatter then prints the number.
static PCSTR HVUSB_FindName(const HVUSB_CODE_NAME* Table, size_t Count, ULONG Code)
{
    for (size_t i = 0; i < Count; i++) {
        if (Table[i].Code == Code) {
            return Table[i].Name;
        }
    }
    return NULL;
}

#define HVUSB_NAME_OF(table, code) HVUSB_FindName(table, RTL_NUMBER_OF(table), code)

static VOID HVUSB_FormatIrpName(PIRP Irp, PIO_STACK_LOCATION Stack, PCHAR Out, size_t OutBytes)
{
    PCSTR name;
    ULONG code;

    // Parameters is a union, so the major code must be known before a control code or relation
    // type is read from it.
    switch (Stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        code = Stack->Parameters.DeviceIoControl.IoControlCode;
        name = HVUSB_NAME_OF(kIoctlNames, code);
        if (name != NULL) {
            // The m field is the transfer method, from 0 for buffered to 3 for neither. 0x1B0004
            // ends in IOCTL_SERIAL_SET_BAUD_RATE m0; an unlisted 0x222003 ends in
            // ControlCode_0x222003 m3.
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_DEVICE_CONTROL/%s m%u", name, (unsigned)(code & 3));
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_DEVICE_CONTROL/ControlCode_0x%llx m%u",
                               (unsigned long long)code, (unsigned)(code & 3));
        }
        return;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        code = Stack->Parameters.DeviceIoControl.IoControlCode;
        name = HVUSB_NAME_OF(kInternalIoctlNames, code);
        if (name != NULL) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_INTERNAL_DEVICE_CONTROL/%s", name);
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_INTERNAL_DEVICE_CONTROL/ControlCode_0x%llx",
                               (unsigned long long)code);
        }
        return;
    case IRP_MJ_POWER:
        name = HVUSB_NAME_OF(kPowerNames, Stack->MinorFunction);
        if (name != NULL) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_POWER/%s", name);
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_POWER/MinorFunc_0x%x", (unsigned)Stack->MinorFunction);
        }
        return;
    case IRP_MJ_SYSTEM_CONTROL:
        name = HVUSB_NAME_OF(kWmiNames, Stack->MinorFunction);
        if (name != NULL) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_SYSTEM_CONTROL/%s", name);
        } else if (Stack->MinorFunction == 11) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_SYSTEM_CONTROL/IRP_MN_REGINFO_EX: 0x%p",
                               Irp->AssociatedIrp.SystemBuffer);
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_SYSTEM_CONTROL/0x%x", (unsigned)Stack->MinorFunction);
        }
        return;
    case IRP_MJ_PNP:
        name = HVUSB_NAME_OF(kPnpNames, Stack->MinorFunction);
        if (name != NULL) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_PNP/%s", name);
        } else if (Stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS) {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_PNP/IRP_MN_QUERY_DEVICE_RELATIONS(0x%x)",
                               (unsigned)Stack->Parameters.QueryDeviceRelations.Type);
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "IRP_MJ_PNP/MINOR_FUNCTION_0x%x", (unsigned)Stack->MinorFunction);
        }
        return;
    default:
        name = HVUSB_NAME_OF(kMajorNames, Stack->MajorFunction);
        if (name != NULL) {
            RtlStringCbPrintfA(Out, OutBytes, "%s", name);
        } else {
            RtlStringCbPrintfA(Out, OutBytes, "MAJOR_FUNCTIN: 0x%x", (unsigned)Stack->MajorFunction);
        }
        return;
    }
}

VOID HVUSB_TraceIrp(PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT ArrivalDevice, PDEVICE_OBJECT PortDevice,
                    KIRQL CurrentIrql)
{
    PHVSER_PORT_EXTENSION port = PortDevice ? HVUSB_Port(PortDevice) : NULL;
    CHAR name[160];

    ULONG mask = port ? port->DebugMask : ReadULongNoFence(&gDriverConfig.DebugMask);
    ULONG level = port ? port->DebugLevel : ReadUCharNoFence(&gDriverConfig.DebugLevel);

    // Leaves before the name is built unless the level is 4 or more. The request's stack location
    // and status are read below, so the caller must still own the request.
    if (mask == 0 || level <= 3) {
        return;
    }
    HVUSB_FormatIrpName(Irp, Stack, name, sizeof(name));
    // Passing the level in force as the message's own level means the comparison in HVUSB_Trace
    // does not drop the line; KeloTraceEnabled still can. The label appears twice, as the prefix
    // HVUSB_TraceLine adds and inside the brackets.
    HVUSB_Trace(port, level, "<%s 0X%p::0x%p:IRQL-%d:0x%p(0x%08X)> %s",
                port ? port->PortNameText : gServiceName, (void*)ArrivalDevice, (void*)PortDevice,
                (int)CurrentIrql, (void*)Irp, (unsigned)Irp->IoStatus.Status, name);
}
