// USB start and configuration of a port: the device and configuration descriptors (read, checked and walked
// within the bytes the device returned), the interfaces and alternate settings chosen, the select-
// configuration request, the pipes found and the port type decided from them; and the unconfiguring of STOP.
#include "hvusb.h"

#include "usbconfig.h"
#include "usbcore.h"

#include <usbdlib.h>

#define HVUSB_CS_ACM                0x02
#define HVUSB_MAX_SELECTED          15          // entries of the selection list, the 16th ends it
#define HVUSB_FEATURE_USB20         0x1
#define HVUSB_FEATURE_ALTERNATE     0x2
#define HVUSB_FEATURE_512_PACKETS   0x4

// Shortest length a descriptor of each kind must have before any of its fields is read.
typedef struct _HVUSB_MIN_LENGTH {
    UCHAR Type;
    UCHAR Subtype;                              // class-specific interface descriptors only
    UCHAR Length;
} HVUSB_MIN_LENGTH;

static const HVUSB_MIN_LENGTH kMinLengths[] = {
    { USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR) },
    { USB_INTERFACE_DESCRIPTOR_TYPE, 0, sizeof(USB_INTERFACE_DESCRIPTOR) },
    { USB_ENDPOINT_DESCRIPTOR_TYPE, 0, sizeof(USB_ENDPOINT_DESCRIPTOR) },
    { HVUSB_CS_INTERFACE, HVUSB_CS_MDLM, HVUSB_MDLM_BYTES },
    { HVUSB_CS_INTERFACE, HVUSB_CS_MDLM_DETAIL, HVUSB_MDLM_DETAIL_BYTES },
    { HVUSB_CS_INTERFACE, HVUSB_CS_ACM, 4 },
};

// The selection: interface descriptors chosen, NULL-terminated, with the records the request gives them.
typedef struct _HVUSB_SELECTION {
    USBD_INTERFACE_LIST_ENTRY List[HVUSB_MAX_INTERFACES];
    ULONG Count;
} HVUSB_SELECTION;

static VOID HVUSB_ChangePnpFlags(PHVSER_PORT_EXTENSION Port, USHORT Clear, USHORT Set)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    Port->PnpFlags = (USHORT)((Port->PnpFlags & ~Clear) | Set);
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

static VOID HVUSB_FreeBlock(PVOID* Block)
{
    if (*Block != NULL) {
        ExFreePoolWithTag(*Block, HVUSB_POOL_TAG);
        *Block = NULL;
    }
}

static VOID HVUSB_FreeInterfaceInfo(PHVSER_PORT_EXTENSION Port)
{
    for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
        HVUSB_FreeBlock((PVOID*)&Port->Usb.Pipes.InterfaceInfo[i]);
    }
}

static PVOID HVUSB_AllocateZeroed(SIZE_T Size)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, HVUSB_POOL_TAG);

    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

static BOOLEAN HVSER_DeviceDescriptorUsable(PHVSER_PORT_EXTENSION Port, PUSB_DEVICE_DESCRIPTOR Descriptor)
{
    if (!HVUSB_ValidateDeviceDescriptor(Descriptor, sizeof(*Descriptor))) {
        HVUSB_Trace(Port, 1, "device descriptor refused: length %u, type %u, bMaxPacketSize0 %u, %u configurations",
                    Descriptor->bLength, Descriptor->bDescriptorType, Descriptor->bMaxPacketSize0,
                    Descriptor->bNumConfigurations);
        return FALSE;
    }
    return TRUE;
}

static BOOLEAN HVUSB_LongEnough(PUCHAR Descriptor)
{
    const UCHAR subtype = Descriptor[1] == HVUSB_CS_INTERFACE && Descriptor[0] >= 3 ? Descriptor[2] : 0;

    if (Descriptor[1] == HVUSB_CS_INTERFACE && Descriptor[0] < 3) {
        return FALSE;
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(kMinLengths); i++) {
        if (kMinLengths[i].Type == Descriptor[1] &&
            (kMinLengths[i].Type != HVUSB_CS_INTERFACE || kMinLengths[i].Subtype == subtype)) {
            return Descriptor[0] >= kMinLengths[i].Length;
        }
    }
    return TRUE;
}

// The class-specific descriptors of the module: MDLM (its GUID), MDLM detail (the two vendor queries) and ACM
// (the comm-feature requests). The descriptor is long enough for the fields read (HVUSB_LongEnough).
static VOID HVSER_NoteClassDescriptor(PHVSER_PORT_EXTENSION Port, PUCHAR Descriptor)
{
    if (Descriptor[1] != HVUSB_CS_INTERFACE) {
        return;
    }
    switch (Descriptor[2]) {
    case HVUSB_CS_MDLM:
        if (RtlCompareMemory(Descriptor + HVUSB_MDLM_GUID_OFFSET, HVUSB_MDLM_MODEL_GUID, sizeof(HVUSB_MDLM_MODEL_GUID)) ==
            sizeof(HVUSB_MDLM_MODEL_GUID)) {
            Port->MdlmGuidMatched = 1;
        }
        break;
    case HVUSB_CS_MDLM_DETAIL:
        if ((Descriptor[4] & 0x01) && (Descriptor[5] & 0x01)) {
            Port->BtstQueryAllowed = 1;
        } else if ((Descriptor[4] & 0x01) && (Descriptor[5] & 0x10)) {
            Port->TrailerQueryAllowed = 1;
        }
        break;
    case HVUSB_CS_ACM:
        if (Descriptor[3] & 0x01) {
            Port->CommFeatureSupported = 1;
        }
        break;
    default:
        break;
    }
}

// Walks every descriptor of the configuration within its wTotalLength: each must have bLength >= 2, end
// inside the buffer and be long enough for its kind; interface numbers must fit the interface table, and
// every interface must be followed by as many endpoint descriptors as it announces. Notes the class-specific
// descriptors on the way. FALSE refuses the configuration.
static BOOLEAN HVUSB_ScanConfiguration(PHVSER_PORT_EXTENSION Port, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PUCHAR base = (PUCHAR)Config;
    const ULONG total = Config->wTotalLength;
    LONG endpointsLeft = 0;

    for (ULONG p = 0; p < total; p += base[p]) {
        if (total - p < 2 || base[p] < 2 || base[p] > total - p || !HVUSB_LongEnough(base + p)) {
            HVUSB_Trace(Port, 1, "configuration: bad descriptor at offset %u (length %u, type 0x%02X)",
                        (unsigned)p, base[p], total - p >= 2 ? base[p + 1] : 0);
            return FALSE;
        }
        if (base[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            PUSB_INTERFACE_DESCRIPTOR d = (PUSB_INTERFACE_DESCRIPTOR)(base + p);
            if (endpointsLeft != 0 || d->bInterfaceNumber >= HVUSB_MAX_INTERFACES) {
                HVUSB_Trace(Port, 1, "configuration: interface %u at offset %u refused (%d endpoints missing)",
                            d->bInterfaceNumber, (unsigned)p, (int)endpointsLeft);
                return FALSE;
            }
            endpointsLeft = d->bNumEndpoints;
        } else if (base[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            endpointsLeft--;
        }
        HVSER_NoteClassDescriptor(Port, base + p);
    }
    if (endpointsLeft != 0) {
        HVUSB_Trace(Port, 1, "configuration: endpoint count of the last interface is wrong");
        return FALSE;
    }
    return TRUE;
}

static BOOLEAN HVUSB_Append(HVUSB_SELECTION* Selection, PUSB_INTERFACE_DESCRIPTOR Descriptor)
{
    if (Selection->Count >= HVUSB_MAX_SELECTED) {
        return FALSE;
    }
    Selection->List[Selection->Count++].InterfaceDescriptor = Descriptor;
    return TRUE;
}

// Chooses the interfaces in descriptor order (the configuration was scanned already). A CDC control interface
// (subclass 0x0B, no endpoints) first switches to control-and-data mode: then only CDC-data alternate settings
// follow it. Otherwise setting 0 (or one without endpoints) is appended, and an alternate setting with
// endpoints replaces the entry chosen just before it; one with no entry before it refuses the configuration.
static NTSTATUS HVSER_ChooseInterfaces(PHVSER_PORT_EXTENSION Port, PUSB_CONFIGURATION_DESCRIPTOR Config,
                                       HVUSB_SELECTION* Selection)
{
    PUCHAR base = (PUCHAR)Config;
    BOOLEAN controlAndData = FALSE;

    for (ULONG p = 0; p < Config->wTotalLength; p += base[p]) {
        PUSB_INTERFACE_DESCRIPTOR d = (PUSB_INTERFACE_DESCRIPTOR)(base + p);
        BOOLEAN chosen = TRUE;
        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
            continue;
        }
        if (Selection->Count == 0 && !controlAndData && d->bInterfaceClass == 0x02 &&
            d->bInterfaceSubClass == 0x0B && d->bAlternateSetting == 0 && d->bNumEndpoints == 0) {
            controlAndData = TRUE;
            chosen = HVUSB_Append(Selection, d);
        } else if (controlAndData) {
            if (d->bInterfaceClass == 0x0A && d->bInterfaceSubClass == 0 && d->bInterfaceProtocol == 0 &&
                d->bAlternateSetting != 0) {
                chosen = HVUSB_Append(Selection, d);
                Port->DeviceFeatures |= HVUSB_FEATURE_ALTERNATE;
            }
        } else if (d->bAlternateSetting == 0 || d->bNumEndpoints == 0) {
            chosen = HVUSB_Append(Selection, d);
        } else if (Selection->Count == 0) {
            HVUSB_Trace(Port, 1, "configuration: alternate setting %u of interface %u comes first",
                        d->bAlternateSetting, d->bInterfaceNumber);
            return STATUS_UNSUCCESSFUL;
        } else {
            Selection->List[Selection->Count - 1].InterfaceDescriptor = d;
            Port->DeviceFeatures |= HVUSB_FEATURE_ALTERNATE;
        }
        if (!chosen) {
            HVUSB_Trace(Port, 1, "configuration: more than %u interfaces chosen", HVUSB_MAX_SELECTED);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Fills the records of the select-configuration request: transfer size, length, number and setting.
static NTSTATUS HVUSB_PrepareRecords(HVUSB_SELECTION* Selection)
{
    ULONG pipes = 0;

    for (ULONG i = 0; i < Selection->Count; i++) {
        PUSB_INTERFACE_DESCRIPTOR d = Selection->List[i].InterfaceDescriptor;
        PUSBD_INTERFACE_INFORMATION info = Selection->List[i].Interface;
        if (info == NULL) {
            return STATUS_NO_MEMORY;
        }
        for (ULONG j = 0; j < d->bNumEndpoints; j++) {
            info->Pipes[j].MaximumTransferSize = HVUSB_PIPE_TRANSFER_SIZE;
        }
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        pipes += d->bNumEndpoints;
    }
    return pipes > HVUSB_MAX_SELECTED_PIPES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// PASSIVE_LEVEL, the port's start. Records the pipes of one configured interface as the layer keeps it: the
// first bulk-out pipe makes its interface the data interface, the first interrupt pipe its interface the
// communication interface.
VOID HVSER_NotePipes(PVOID Context, PUSBD_INTERFACE_INFORMATION Info)
{
    PHVSER_PORT_EXTENSION Port = (PHVSER_PORT_EXTENSION)Context;

    for (ULONG i = 0; i < Info->NumberOfPipes; i++) {
        PUSBD_PIPE_INFORMATION pipe = &Info->Pipes[i];
        const BOOLEAN in = USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress);
        if (pipe->PipeType == UsbdPipeTypeBulk && !in) {
            const USHORT unit = (USHORT)(pipe->MaximumPacketSize <= Port->MaxPipeTransferSize
                                             ? pipe->MaximumPacketSize
                                             : Port->MaxPipeTransferSize);
            Port->WriteUnit = Port->ConfigWriteUnit;
            Port->Usb.Pipes.BulkOutMaxPacket = pipe->MaximumPacketSize;
            if (Port->ReadUnit < unit) {
                Port->ReadUnit = unit;
            }
            if (Port->Usb.Pipes.BulkOutPipeIndex == 0xFF) {
                Port->Usb.Pipes.BulkOutPipeIndex = (UCHAR)i;
                Port->Usb.Pipes.DataInterfaceNumber = Info->InterfaceNumber;
            }
        } else if (pipe->PipeType == UsbdPipeTypeBulk && Port->Usb.Pipes.BulkInPipeIndex == 0xFF) {
            Port->Usb.Pipes.BulkInPipeIndex = (UCHAR)i;
        } else if (pipe->PipeType == UsbdPipeTypeInterrupt && Port->InterruptPipeIndex == 0xFF) {
            Port->InterruptPipeIndex = (UCHAR)i;
            Port->SavedInterruptPipeIndex = (UCHAR)i;
            Port->CommInterfaceNumber = Info->InterfaceNumber;
            Port->Usb.Pipes.InterruptMaxPacket = pipe->MaximumPacketSize;
        }
    }
}

static NTSTATUS HVUSB_DecidePortType(PHVSER_PORT_EXTENSION Port)
{
    const BOOLEAN bulk = Port->Usb.Pipes.BulkInPipeIndex != 0xFF && Port->Usb.Pipes.BulkOutPipeIndex != 0xFF;
    const BOOLEAN interrupt = Port->InterruptPipeIndex != 0xFF;
    const UCHAR features = Port->DeviceFeatures;
    UCHAR type = HVUSB_PORT_UNUSABLE;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;

    if (Port->Usb.Pipes.BulkOutMaxPacket == 512) {
        Port->DeviceFeatures |= HVUSB_FEATURE_512_PACKETS;
    }
    if (bulk) {
        type = interrupt ? HVUSB_PORT_DATA : HVUSB_PORT_DIAG;
        if (!interrupt && Port->WriteUnit == 256) {
            Port->WriteUnit = 2048;
        }
        Port->SuspendWhileOpen = (Port->DeviceFeatures == 3 || Port->DeviceFeatures == 5 ||
                                  Port->DeviceFeatures == 7) ? 1 : 0;
        // A zero packet size would make zero-length transfers, or a zero divisor.
        status = (Port->Usb.Pipes.BulkOutMaxPacket == 0 || (interrupt && Port->Usb.Pipes.InterruptMaxPacket == 0))
                     ? STATUS_UNSUCCESSFUL
                     : STATUS_SUCCESS;
    } else if (!interrupt && Port->Usb.Pipes.BulkInPipeIndex == 0xFF && Port->Usb.Pipes.BulkOutPipeIndex == 0xFF) {
        type = HVUSB_PORT_NO_PIPES;
        status = STATUS_SUCCESS;
    }
    HVUSB_SetPortByte(Port, &Port->PortType, type);
    HVUSB_Trace(Port, 3, "port type %u (features 0x%X, was 0x%X)", type, Port->DeviceFeatures, features);
    return status;
}

static VOID HVUSB_ResetSelectionState(PHVSER_PORT_EXTENSION Port)
{
    Port->Usb.Pipes.BulkInPipeIndex = 0xFF;
    Port->Usb.Pipes.BulkOutPipeIndex = 0xFF;
    Port->InterruptPipeIndex = 0xFF;
    Port->SavedInterruptPipeIndex = 0xFF;
    Port->Usb.Pipes.InterruptMaxPacket = 0;
    Port->TrailerQueryAllowed = 0;
    Port->TrailerRemoval = 0;
    Port->Usb.Pipes.DataInterfaceNumber = 0;
    Port->Usb.Pipes.BulkOutMaxPacket = 0;
    // What the class-specific descriptors announce is this configuration's alone.
    Port->MdlmGuidMatched = 0;
    Port->BtstQueryAllowed = 0;
    Port->CommFeatureSupported = 0;
    HVUSB_FreeInterfaceInfo(Port);
}

// PASSIVE_LEVEL, the port's start: the layer's SelectInterfaces hook.
NTSTATUS HVSER_SelectInterfaces(PDEVICE_OBJECT PortDevice, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    HVUSB_SELECTION selection;
    PURB urb = NULL;
    NTSTATUS status;

    RtlZeroMemory(&selection, sizeof(selection));
    HVUSB_ResetSelectionState(port);
    if (Config->bNumInterfaces > HVUSB_MAX_INTERFACES) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    if (!HVUSB_ScanConfiguration(port, Config)) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    if (!port->MdlmGuidMatched) {
        port->BtstQueryAllowed = 0;
        port->TrailerQueryAllowed = 0;
    }
    status = HVSER_ChooseInterfaces(port, Config, &selection);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    urb = USBD_CreateConfigurationRequestEx(Config, selection.List);
    if (urb == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    status = HVUSB_PrepareRecords(&selection);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = HVUSB_SubmitUrbSync(&port->Usb, urb);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "select configuration: 0x%08X, URB 0x%08X", (unsigned)status,
                    (unsigned)urb->UrbHeader.Status);
        goto Exit;
    }
    port->Usb.Pipes.ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    status = HVUSB_KeepInterfaces(&port->Usb, selection.List, selection.Count);
    if (NT_SUCCESS(status)) {
        status = HVUSB_DecidePortType(port);
    }

Exit:
    if (urb != NULL) {
        ExFreePool(urb);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_FreeInterfaceInfo(port);
    }
    return status;
}

// PASSIVE_LEVEL, the port's start: the configuration descriptor the layer read is the port's until the next.
VOID HVSER_KeepConfiguration(PVOID Context, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    HVUSB_FreeBlock((PVOID*)&port->ConfigurationDescriptor);
    port->ConfigurationDescriptor = Config;
}

VOID HVSER_NoteRemoteWake(PVOID Context, BOOLEAN Capable)
{
    ((PHVSER_PORT_EXTENSION)Context)->RemoteWakeCapable = Capable ? 1 : 0;
}

// After the configuration: the vendor queries (each acts only when allowed), then the bulk-pipe resets.
static NTSTATUS HVUSB_PrepareConfiguredDevice(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    NTSTATUS status;

    HVUSB_ChangePnpFlags(port, 0, HVUSB_PNP_CONFIGURED);
    port->DeviceGone = 0;
    port->DeviceRemoving = 0;
    HVUSB_QueryBtstMode(PortDevice);
    HVUSB_QueryTrailerSupport(PortDevice);
    status = HVUSB_ResetInPipe(&port->Usb, 2);
    if (status == STATUS_SUCCESS) {
        status = HVUSB_ResetOutPipe(&port->Usb, 2);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_Trace(port, 1, "bulk pipe reset at start: 0x%08X", (unsigned)status);
    }
    return status;
}

// PASSIVE_LEVEL, START and the restart after a cancelled stop: the layer's StartUsbDevice hook.
NTSTATUS HVSER_StartUsbDevice(PDEVICE_OBJECT PortDevice, ULONG CallerTag)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PUSB_DEVICE_DESCRIPTOR device = NULL;
    NTSTATUS status;
    KIRQL irql;

    HVUSB_Trace(port, 4, "USB start (%u)", (unsigned)CallerTag);
    // The open state is the port's, not the device's: it survives a restart.
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    port->PnpFlags = (USHORT)((port->PnpFlags & (HVUSB_PNP_FRESH_OPEN | HVUSB_PNP_PORT_OPEN)) | HVUSB_PNP_PRESENT);
    KeReleaseSpinLock(&port->DispatchLock, irql);
    HVUSB_FreeBlock((PVOID*)&port->DeviceDescriptor);
    HVUSB_FreeBlock((PVOID*)&port->ConfigurationDescriptor);
    HVUSB_FreeInterfaceInfo(port);
    port->Usb.Pipes.ConfigurationHandle = NULL;
    port->DeviceFeatures = 0;

    status = HVUSB_ReadDescriptorCopy(&port->Usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, sizeof(USB_DEVICE_DESCRIPTOR),
                                      (PVOID*)&device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    port->DeviceDescriptor = device;
    port->VendorId = device->idVendor;
    port->ProductId = device->idProduct;
    if (device->bcdUSB == 0x0200) {
        port->DeviceFeatures |= HVUSB_FEATURE_USB20;
    }
    if (!HVSER_DeviceDescriptorUsable(port, device)) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    status = STATUS_UNSUCCESSFUL;
    for (UCHAR index = 0; index < device->bNumConfigurations && !NT_SUCCESS(status); index++) {
        status = HVUSB_ConfigureDevice(&port->Usb, index);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = HVUSB_PrepareConfiguredDevice(PortDevice);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    HVUSB_ReadPowerSettings(port);
    // The start stands even when the interrupt thread cannot be created.
    HVUSB_StartInterruptThread(&port->Usb);

Exit:
    if (!NT_SUCCESS(status)) {
        HVUSB_ChangePnpFlags(port, HVUSB_PNP_PRESENT | HVUSB_PNP_CONFIGURED | HVUSB_PNP_STARTED, 0);
        HVUSB_Trace(port, 1, "USB start failed: 0x%08X", (unsigned)status);
    }
    return status;
}

NTSTATUS HVUSB_DeconfigureDevice(PDEVICE_OBJECT PortDevice)
{
    const USHORT size = sizeof(struct _URB_SELECT_CONFIGURATION);
    PURB urb = (PURB)HVUSB_AllocateZeroed(size);
    NTSTATUS status;

    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    UsbBuildSelectConfigurationRequest(urb, size, NULL);
    status = HVUSB_SubmitUrbSync(HVUSB_UsbCore(PortDevice), urb);
    ExFreePoolWithTag(urb, HVUSB_POOL_TAG);
    return status;
}
