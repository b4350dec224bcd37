// Driver entry, AddDevice, the device's settings and unload of the control-device filter.
#include "flt.h"

// Sets up the driver-wide state in gFlt and builds the filter devices. FltDriverEntry fills the
// dispatch table, the locks and the node list, which have to be ready before FLT_AddDevice runs.
// FLT_AddDevice then creates a device, reads its settings, attaches it and starts its worker
// thread, in that order, so that a failure undoes just the steps already taken. The service name
// kept at entry and a shared counter together give a device its debug name.
FLT_GLOBALS gFlt;

// The last element of the registry path, or "filter_unknown" when it is empty or does not fit.
void FLT_TakeServiceName(PCUNICODE_STRING registryPath)
{
    ULONG characters = registryPath->Length / sizeof(WCHAR);
    ULONG start = 0;
    // Keeps the position after the last backslash: for \A\flt, 6 characters, start ends at 3 and
    // length is 3. A path that ends in a backslash gives length 0.
    for (ULONG i = 0; i < characters; i++) {
        if (registryPath->Buffer[i] == u'\\') {
            start = i + 1;
        }
    }
    ULONG length = characters - start;
    RtlZeroMemory(gFlt.ServiceName, sizeof(gFlt.ServiceName));
    // The longest name that fits has 254 characters, because the 255-byte field also needs a
    // terminator, which the zeroing above supplies.
    if (length == 0 || length >= FLT_SERVICE_NAME_SIZE) {
        RtlStringCbCopyA(gFlt.ServiceName, sizeof(gFlt.ServiceName), "filter_unknown");
        return;
    }
    for (ULONG i = 0; i < length; i++) {
        WCHAR c = registryPath->Buffer[start + i];
        gFlt.ServiceName[i] = c < 0x80 ? (char)c : '?';
    }
}

extern "C" NTSTATUS FltDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    PAGED_CODE();
    if (registryPath == NULL || registryPath->Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    FLT_TakeServiceName(registryPath);
    // The pass-through goes into the whole table first and the exceptions overwrite their slots
    // afterwards; in the reverse order they would be lost. A slot left alone would keep the
    // system's default routine, which fails a request instead of passing it down.
    for (ULONG i = 0; i < FLT_MAJOR_FUNCTIONS; i++) {
        driver->MajorFunction[i] = FLT_DispatchPassThrough;
    }
    driver->MajorFunction[IRP_MJ_PNP] = FLT_DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FLT_DispatchPower;
    static const UCHAR routed[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE,          IRP_MJ_READ,
                                   IRP_MJ_WRITE,  IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP};
    for (UCHAR major : routed) {
        driver->MajorFunction[major] = FLT_DispatchIo;
    }
    driver->DriverExtension->AddDevice = FLT_AddDevice;
    driver->DriverUnload = FLT_Unload;
    gFlt.Driver = driver;
    // Created set, this auto-reset event works as a mutex: the first wait passes and clears it,
    // the next one blocks until it is set again.
    KeInitializeEvent(&gFlt.RegistrationEvent, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&gFlt.NodeLock);
    InitializeListHead(&gFlt.Nodes);
    gFlt.DebugNameCounter = 0;
    return STATUS_SUCCESS;
}

// The debug mask is read only from a REG_DWORD of at least 4 bytes; anything else leaves it 0.
static ULONG FLT_ReadDebugMask(HANDLE key)
{
    PAGED_CODE();
    UNICODE_STRING name;
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG returned = 0;
    ULONG mask = 0;
    RtlInitUnicodeString(&name, u"HVDriverDebugMask");
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    // A value too large for the buffer makes the query return a buffer-overflow warning, which
    // NT_SUCCESS rejects, so the mask stays 0.
    if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &returned)) &&
        info->Type == REG_DWORD && info->DataLength >= sizeof(ULONG)) {
        RtlCopyMemory(&mask, info->Data, sizeof(mask));
    }
    return mask;
}

NTSTATUS FLT_ReadDeviceSettings(PDEVICE_OBJECT pdo, PFLT_DEVICE_EXTENSION extension)
{
    PAGED_CODE();
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    extension->DebugMask = FLT_ReadDebugMask(key);
    ZwClose(key);
    // InterlockedIncrement returns the new count, so the first device gets 0: a service named flt
    // gives flt0, then flt1. Devices added at the same time still get different numbers.
    LONG number = InterlockedIncrement(&gFlt.DebugNameCounter) - 1;
    RtlStringCbPrintfA(extension->DebugName, sizeof(extension->DebugName), "%s%d", gFlt.ServiceName, (int)number);
    return STATUS_SUCCESS;
}

static void FLT_InitDeviceExtension(PFLT_DEVICE_EXTENSION extension)
{
    KeInitializeSpinLock(&extension->Lock);
    // The queue is handed a pointer to Lock, hence the lock is initialised first.
    FLT_InitRequestQueue(extension);
    KeInitializeEvent(&extension->Started, NotificationEvent, FALSE);
    // Work resets itself on one wake, so the worker drains the whole queue per wake. Stop stays
    // set, for the worker's wait as well as its check between requests.
    KeInitializeEvent(&extension->Work, SynchronizationEvent, FALSE);
    KeInitializeEvent(&extension->Stop, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->Exited, NotificationEvent, FALSE);
    // Starts set because no stop is running; FLT_StopWorkerThread clears it for the length of a
    // stop.
    KeInitializeEvent(&extension->StopDone, NotificationEvent, TRUE);
}

static DEVICE_TYPE FLT_DeviceType(PDEVICE_OBJECT pdo)
{
    // True from Windows XP on. The type chosen here is provisional, as FLT_AddDevice replaces it
    // with the lower device's after attaching.
    if (IoIsWdmVersionAvailable(1, 0x20)) {
        return FILE_DEVICE_UNKNOWN;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    DEVICE_TYPE type = top->DeviceType;
    ObDereferenceObject(top);
    return type;
}

// PASSIVE_LEVEL. Creates, attaches and starts one filter device; every failure after the creation undoes it.
NTSTATUS FLT_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PAGED_CODE();
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FLT_DEVICE_EXTENSION), NULL, FLT_DeviceType(pdo),
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PFLT_DEVICE_EXTENSION extension = (PFLT_DEVICE_EXTENSION)device->DeviceExtension;
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Kind = FLT_KIND_FILTER;
    extension->Self = device;
    // Read before attaching, so a failure has just the device to delete, and later traces have
    // their name and mask.
    if (!NT_SUCCESS(FLT_ReadDeviceSettings(pdo, extension))) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    // The result is the device that was on top of the stack, which may be another filter rather
    // than pdo.
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
    if (extension->LowerDevice == NULL) {
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    // The I/O manager prepares read and write buffers by the flags of the top device, so these
    // must match what the lower driver expects.
    device->Flags |= extension->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->DeviceType = extension->LowerDevice->DeviceType;
    device->Characteristics = extension->LowerDevice->Characteristics;
    IoInitializeRemoveLock(&extension->RemoveLock, FLT_TAG, 1, 100);
    FLT_InitDeviceExtension(extension);
    // Needs the events and the queue initialised. It is the last step that can fail, so the undo
    // has no thread to stop.
    status = FLT_StartWorkerThread(extension);
    if (!NT_SUCCESS(status)) {
        FLT_TRACE(extension, FLT_TRACE_ERROR, "AddDevice: the worker thread did not start (0x%08X)", (unsigned)status);
        IoDetachDevice(extension->LowerDevice);
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    extension->PnpState = FLT_PNP_NOT_STARTED;
    extension->PreviousPnpState = FLT_PNP_NOT_STARTED;
    // The system clears this flag itself just for devices created in the driver's entry; while it
    // is set, no other device can attach above.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    FLT_TRACE(extension, FLT_TRACE_INFO, "AddDevice: attached over %p, debug mask 0x%X", extension->LowerDevice,
              (unsigned)extension->DebugMask);
    return STATUS_SUCCESS;
}

// Control devices orphaned by a removal while handles were open go with the driver.
void FLT_Unload(PDRIVER_OBJECT driver) { FLT_DeleteAllControlDevices(); }
