// AddDevice: binding a named port device to a new PDO through an unnamed proxy in the PDO's stack, the proxy
// bookkeeping, the device type from the PDO's class, the COMPORT or MODEM interface, the capabilities
// query, and the port's published names (COM link and SERIALCOMM value).
#include "hvusb.h"

// Builds the per-plug half of a serial port: a proxy attached to the new PDO's stack, with the
// port device pointed at it. PnPAddDevice drives the steps in order and records each object it
// obtains in HVSER_ADD_STATE, which HVSER_UndoAddDevice reads to unwind a later failure.
// DispatchLock guards changes to the proxy list and to the port's binding and PnP flags, while
// gAddDeviceEvent is waited for before the work and set on exit. The COM link and SERIALCOMM value
// are handled apart from AddDevice, by a create and remove pair that tracks in port flags what was
// published.
#define HVSER_CLASS_NAME_BYTES 128

//
// Proxy list
//

NTSTATUS HVSER_AddProxyDevice(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy)
{
    PHVSER_PROXY_LIST_NODE node;
    PHVSER_PROXY_LIST_NODE* tail;
    KIRQL irql;

    // Allocated before the lock is taken, and nonpaged because the list is walked at
    // DISPATCH_LEVEL under the spin lock.
    node = (PHVSER_PROXY_LIST_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(*node), HVUSB_POOL_TAG);
    if (node == NULL) {
        return STATUS_NO_MEMORY;
    }
    node->ProxyDeviceObject = Proxy;
    node->Next = NULL;
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    // Walks the links rather than the nodes, so an empty list needs no special case: tail then
    // still points at Port->ProxyList. Duplicates are not looked for.
    for (tail = &Port->ProxyList; *tail != NULL; tail = &(*tail)->Next) {
    }
    *tail = node;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return STATUS_SUCCESS;
}

// Removes the first node that matches and frees the node only; the proxy device object stays with
// the caller. A proxy that is not listed is traced and still reported as success.
NTSTATUS HVSER_UnlinkProxyDevice(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy)
{
    PHVSER_PROXY_LIST_NODE node = NULL;
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    for (PHVSER_PROXY_LIST_NODE* link = &Port->ProxyList; *link != NULL; link = &(*link)->Next) {
        if ((*link)->ProxyDeviceObject == Proxy) {
            node = *link;
            *link = node->Next;
            break;
        }
    }
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    if (node == NULL) {
        HVUSB_Trace(Port, 2, "proxy 0x%p was not listed", (void*)Proxy);
    } else {
        ExFreePoolWithTag(node, HVUSB_POOL_TAG);
    }
    return STATUS_SUCCESS;
}

BOOLEAN HVSER_IsListedProxy(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject)
{
    for (PHVSER_PROXY_LIST_NODE node = Port->ProxyList; node != NULL; node = node->Next) {
        // Only the pointer value is compared; DeviceObject itself is not read.
        if (node->ProxyDeviceObject == DeviceObject) {
            return TRUE;
        }
    }
    return FALSE;
}

//
// Device class and interface
//

// Compares the class name within its returned length: "Ports" or "Modem", exactly, with or without the
// terminator.
static BOOLEAN HVSER_ClassNameIs(const WCHAR* Name, ULONG Bytes, const char16_t* Expected)
{
    // Example: "Ports" returned with its terminator is 12 bytes, so 6 characters, trimmed below to
    // 5; without it, 10 bytes give 5 at once.
    ULONG chars = Bytes / sizeof(WCHAR);
    ULONG expectedChars = 0;

    while (chars > 0 && Name[chars - 1] == u'\0') {
        chars--;
    }
    while (Expected[expectedChars] != u'\0') {
        expectedChars++;
    }
    // The lengths are compared first, so a mere prefix such as "Port" fails and the memory compare
    // stays inside both strings.
    return chars == expectedChars && RtlEqualMemory(Name, Expected, chars * sizeof(WCHAR));
}

// A failed query and an unrecognised class both give FILE_DEVICE_UNKNOWN. That does not stop
// AddDevice: the proxy is created with this type, and only the port interface is left out.
ULONG HVSER_GetDeviceTypeFromClass(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    WCHAR name[HVSER_CLASS_NAME_BYTES / sizeof(WCHAR)];
    ULONG returned = 0;
    NTSTATUS status;

    RtlZeroMemory(name, sizeof(name));
    status = IoGetDeviceProperty(port->Usb.Pdo, DevicePropertyClassName, sizeof(name), name,
                                 &returned);
    if (!NT_SUCCESS(status)) {
        return FILE_DEVICE_UNKNOWN;
    }
    // Keeps the character count within the array, since the compare indexes name from its end.
    if (returned > sizeof(name)) {
        returned = sizeof(name);
    }
    if (HVSER_ClassNameIs(name, returned, u"Ports")) {
        return FILE_DEVICE_SERIAL_PORT;
    }
    if (HVSER_ClassNameIs(name, returned, u"Modem")) {
        return FILE_DEVICE_MODEM;
    }
    return FILE_DEVICE_UNKNOWN;
}

NTSTATUS HVSER_RegisterPortInterface(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    const GUID* guid;
    NTSTATUS status;

    if (port->DeviceType == FILE_DEVICE_SERIAL_PORT) {
        guid = &GUID_DEVINTERFACE_COMPORT;
    } else if (port->DeviceType == FILE_DEVICE_MODEM) {
        guid = &GUID_DEVINTERFACE_MODEM;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    // A port that is bound again may still hold the link name of its earlier registration.
    // IoRegisterDeviceInterface allocates a new buffer, so the old one would leak.
    if (port->InterfaceLinkName.Buffer != NULL) {
        RtlFreeUnicodeString(&port->InterfaceLinkName);
        RtlZeroMemory(&port->InterfaceLinkName, sizeof(port->InterfaceLinkName));
    }
    status = IoRegisterDeviceInterface(port->Usb.Pdo, guid, NULL, &port->InterfaceLinkName);
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "port interface not registered: 0x%08X", (unsigned)status);
        // A NULL Buffer is the mark for "no interface", which HVSER_WithdrawPortInterface tests.
        RtlZeroMemory(&port->InterfaceLinkName, sizeof(port->InterfaceLinkName));
        return status;
    }
    status = IoSetDeviceInterfaceState(&port->InterfaceLinkName, TRUE);
    // The link name is kept when enabling fails, so that a later withdrawal or registration still
    // frees it.
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "port interface not enabled: 0x%08X", (unsigned)status);
    }
    return status;
}

static VOID HVSER_WithdrawPortInterface(PHVSER_PORT_EXTENSION Port)
{
    if (Port->InterfaceLinkName.Buffer != NULL) {
        // The interface is disabled while its name still exists. Clearing the string afterwards
        // makes a second call do nothing.
        IoSetDeviceInterfaceState(&Port->InterfaceLinkName, FALSE);
        RtlFreeUnicodeString(&Port->InterfaceLinkName);
        RtlZeroMemory(&Port->InterfaceLinkName, sizeof(Port->InterfaceLinkName));
    }
}

//
// Capabilities
//

NTSTATUS HVUSB_CapabilitiesDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, EVENT_INCREMENT, FALSE);
    // Stops I/O completion here, so the IRP stays with the code that waits on the event and
    // remains its to release.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_SyncIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS HVUSB_QueryCapabilities(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_ReadPowerCapabilities(Port->Usb.Pdo, &Port->Usb.PowerIrps.Capabilities,
                                       &Port->Usb.Idle.IdleDeviceState);
}

//
// COM link and SERIALCOMM value
//

BOOLEAN HVSER_CreatePortLinks(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    if (!port->NamesValid) {
        return FALSE;
    }
    // ucDeviceMapEntry serves twice: as the target of the link here and as the name of the
    // SERIALCOMM value below.
    status = IoCreateUnprotectedSymbolicLink(&port->ucUnprotectedLink, &port->ucDeviceMapEntry);
    if (NT_SUCCESS(status)) {
        port->LinkCreated = 1;
    } else if (status != STATUS_OBJECT_NAME_COLLISION || !port->LinkCreated) {
        // A collision with a link this port did not make means the COM name belongs to another device.
        HVUSB_Trace(port, 1, "COM link not created: 0x%08X", (unsigned)status);
        return FALSE;
    }
    // Length leaves out the terminator, which REG_SZ data should carry: "COM5" has Length 8 and 10
    // bytes are written. Both buffers must therefore be null-terminated.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->ucDeviceMapEntry.Buffer, REG_SZ,
                                   port->ucPortName.Buffer, port->ucPortName.Length + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "SERIALCOMM value not written: 0x%08X", (unsigned)status);
        // The link stays in place with LinkCreated set, so a repeated call accepts the collision
        // and tries the value again.
        return FALSE;
    }
    port->DeviceMapWritten = 1;
    return TRUE;
}

VOID HVSER_RemovePortLinks(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    // The flags limit the deletion to what this port published. Each string is freed only after
    // the call that needs it as a name.
    if (port->LinkCreated && port->ucUnprotectedLink.Buffer != NULL) {
        IoDeleteSymbolicLink(&port->ucUnprotectedLink);
    }
    port->LinkCreated = 0;
    HVUSB_FreeUnicodeString(&port->ucUnprotectedLink);
    if (port->DeviceMapWritten && port->ucDeviceMapEntry.Buffer != NULL) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->ucDeviceMapEntry.Buffer);
    }
    port->DeviceMapWritten = 0;
    HVUSB_FreeUnicodeString(&port->ucDeviceMapEntry);
    HVUSB_FreeUnicodeString(&port->ucPortName);
    // From here HVSER_CreatePortLinks returns FALSE until the names are set up again.
    port->NamesValid = 0;
}

//
// AddDevice
//

typedef struct _HVSER_ADD_STATE {
    PDEVICE_OBJECT PortDevice;
    PDEVICE_OBJECT Proxy;
    // The device the proxy was attached above. Non-NULL means attached, and this pointer, not the
    // proxy, is what IoDetachDevice takes.
    PDEVICE_OBJECT Lower;
    BOOLEAN ProxyListed;
} HVSER_ADD_STATE;

static VOID HVSER_SetAddDeviceState(LONG State)
{
    KIRQL irql;

    KeAcquireSpinLock(&gAddDeviceStateLock, &irql);
    // Test and store share one lock hold, so the state examined is the one being replaced.
    if (State == HVUSB_ADD_RUNNING && gAddDeviceState == HVUSB_ADD_LAST_DELETED) {
        HVUSB_Trace(NULL, 3, "AddDevice after the last port was deleted");
    }
    gAddDeviceState = State;
    KeReleaseSpinLock(&gAddDeviceStateLock, irql);
}

// Fills Add step by step and cleans up nothing on failure; the caller passes Add to
// HVSER_UndoAddDevice.
static NTSTATUS HVSER_CreateProxy(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, HVSER_ADD_STATE* Add)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(Add->PortDevice);
    PHVSER_PROXY_EXTENSION proxyExt;
    PDEVICE_OBJECT top;
    NTSTATUS status;

    status = IoCreateDevice(DriverObject, sizeof(HVSER_PROXY_EXTENSION), NULL, port->DeviceType,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &Add->Proxy);
    if (!NT_SUCCESS(status)) {
        Add->Proxy = NULL;
        return status;
    }
    Add->Proxy->Flags |= DO_DIRECT_IO;
    Add->Proxy->Flags &= ~DO_EXCLUSIVE;
    Add->Lower = IoAttachDeviceToDeviceStack(Add->Proxy, Pdo);
    if (Add->Lower == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The proxy must be listed, or a later REMOVE on it after a re-plug could not be served.
    status = HVSER_AddProxyDevice(port, Add->Proxy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Add->ProxyListed = TRUE;

    top = IoGetAttachedDeviceReference(Add->Proxy);
    // Only the proxy is attached to the stack, so the port device's size is set by hand. If the
    // stack below had size 3, the proxy has 4 and the port gets 6.
    Add->PortDevice->StackSize = (CCHAR)(top->StackSize + 2);
    ObDereferenceObject(top);

    proxyExt = (PHVSER_PROXY_EXTENSION)Add->Proxy->DeviceExtension;
    proxyExt->PhysicalDeviceObject = Pdo;
    proxyExt->LowerDeviceObject = Add->Lower;
    proxyExt->ProxyDeviceObject = Add->Proxy;
    proxyExt->PortDeviceObject = Add->PortDevice;
    return STATUS_SUCCESS;
}

static VOID HVSER_BindPort(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Pdo, HVSER_ADD_STATE* Add)
{
    KIRQL irql;

    // The new PDO, lower device and proxy are switched in one hold, so that another holder of the
    // lock does not see a mix of old and new.
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->Usb.Pdo = Pdo;
    Port->Usb.LowerDevice = Add->Lower;
    Port->DeviceGone = 0;
    Port->DeviceRemoving = 0;
    Port->CurrentProxy = Add->Proxy;
    // The open state bits belong to the open and close of the port and survive a re-plug.
    Port->PnpFlags &= (HVUSB_PNP_FRESH_OPEN | HVUSB_PNP_PORT_OPEN);
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// Undoes exactly what a failed AddDevice did, before gAddDeviceEvent is released.
static VOID HVSER_UndoAddDevice(HVSER_ADD_STATE* Add)
{
    // Each test tells how far AddDevice got. If attaching failed, for example, Lower is NULL and
    // ProxyListed is FALSE, so only the proxy and the port are dealt with.
    PHVSER_PORT_EXTENSION port = Add->PortDevice ? HVUSB_Port(Add->PortDevice) : NULL;

    if (port != NULL) {
        HVSER_WithdrawPortInterface(port);
    }
    if (Add->ProxyListed) {
        HVSER_UnlinkProxyDevice(port, Add->Proxy);
    }
    if (Add->Lower != NULL) {
        // Detaching must come before the proxy is deleted, or the lower device would still refer
        // to it.
        IoDetachDevice(Add->Lower);
    }
    if (Add->Proxy != NULL) {
        IoDeleteDevice(Add->Proxy);
    }
    if (Add->PortDevice != NULL) {
        // Comes last because the steps above still use the port's extension.
        HVSER_DiscardPortAfterAddDevice(Add->PortDevice);
    }
}

static NTSTATUS HVSER_PrepareBoundPort(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Pdo, HVSER_ADD_STATE* Add)
{
    NTSTATUS status;
    POWER_STATE d0;

    HVSER_BindPort(Port, Pdo, Add);
    // Needs the PDO that HVSER_BindPort has just stored. Neither a failure here nor one of the
    // interface registration below fails AddDevice.
    HVUSB_QueryCapabilities(Port);
    // The power manager expects a device's pageable-power flag to match that of the device beneath
    // it.
    if (Pdo->Flags & DO_POWER_PAGABLE) {
        Add->Proxy->Flags |= DO_POWER_PAGABLE;
    }
    // The I/O manager clears this flag only for devices made in DriverEntry. Until it is cleared,
    // nothing can attach above the proxy, so it waits until the extension is filled and the port
    // bound.
    Add->Proxy->Flags &= ~DO_DEVICE_INITIALIZING;
    HVSER_RegisterPortInterface(Port->Usb.Self);

    status = HVSER_AllocateL2Buffers(Port);
    if (NT_SUCCESS(status)) {
        status = HVUSB_AllocateWriteSlots(Port);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Port->Usb.PowerIrps.SystemState = PowerSystemWorking;
    Port->Usb.PowerIrps.DeviceState = PowerDeviceD0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(Add->Proxy, DevicePowerState, d0);
    // Started last, when the binding, the L2 buffers and the write slots are in place.
    return HVSER_StartDispatchThread(Port);
}

NTSTATUS PnPAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    PAGED_CODE();
    HVSER_ADD_STATE add = {};
    PHVSER_PORT_EXTENSION port = NULL;
    NTSTATUS status;

    HVSER_SetAddDeviceState(HVUSB_ADD_RUNNING);
    // The wait has no timeout, so each path after it leaves through Exit, where the event is set.
    KeWaitForSingleObject(&gAddDeviceEvent, Executive, KernelMode, FALSE, NULL);

    status = HVUSB_ReadDriverKeySettings(DriverObject, Pdo);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    add.PortDevice = HVSER_FindOrCreatePortDevice(DriverObject, Pdo, &status);
    if (add.PortDevice == NULL) {
        // No port device must never be reported as success, or the PnP manager would take the
        // device as added.
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    port = HVUSB_Port(add.PortDevice);
    // Must precede HVSER_CreateProxy, which passes the type to IoCreateDevice; the choice of
    // interface GUID depends on it too.
    port->DeviceType = HVSER_GetDeviceTypeFromClass(add.PortDevice);
    status = HVSER_CreateProxy(DriverObject, Pdo, &add);
    if (NT_SUCCESS(status)) {
        status = HVSER_PrepareBoundPort(port, Pdo, &add);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "AddDevice failed: 0x%08X", (unsigned)status);
        HVSER_UndoAddDevice(&add);
        goto Exit;
    }
    {
        KIRQL irql;
        KeAcquireSpinLock(&port->DispatchLock, &irql);
        // HVSER_BindPort cleared this bit, and it returns only once every step that can fail
        // AddDevice has succeeded. The lock protects the read-modify-write of the shared flags.
        port->PnpFlags |= HVUSB_PNP_PRESENT;
        KeReleaseSpinLock(&port->DispatchLock, irql);
    }
    HVUSB_RegisterControlInterface(port);

Exit:
    KeSetEvent(&gAddDeviceEvent, IO_NO_INCREMENT, FALSE);
    HVSER_SetAddDeviceState(HVUSB_ADD_IDLE);
    return status;
}
