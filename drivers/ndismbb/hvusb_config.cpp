// USB configuration of the transport: the select-configuration request and its pipes for the interfaces the
// walk (hvusb_walk.cpp) chose, the identity query and start-up.
#include "hvusb_net.h"

#include <usbdlib.h>

// Brings the USB device from its first descriptor read to a running transport. Start-up configures
// the device, resets the pipes, queries the identity and starts the interrupt thread, each step
// only if the ones before it succeeded. During configuration, the selection hook submits the
// select-configuration request and derives pipe indexes and port type from the interfaces that
// come back. Results and allocations live in the device extension, so a failing step may leave
// memory there for HVUSB_FreeUsbConfiguration to release.
#define HVUSB_START_RESET_ATTEMPTS 10
// The pause comes before every attempt but the first, so ten failing attempts sleep 9 x 400 ms =
// 3.6 s in all.
#define HVUSB_START_RESET_PAUSE_MS 400
#define HVUSB_MAX_PIPES 32

// ---- selection

VOID HVUSB_FreeUsbConfiguration(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
        if (Ext->Usb.Pipes.InterfaceInfo[i] != NULL) {
            ExFreePoolWithTag(Ext->Usb.Pipes.InterfaceInfo[i], HVUSB_TAG_BUFFER);
            Ext->Usb.Pipes.InterfaceInfo[i] = NULL;
        }
    }
    if (Ext->SelectUrb != NULL) {
        // The URB comes from USBD_CreateConfigurationRequestEx, not from a tagged allocation here,
        // hence plain ExFreePool.
        ExFreePool(Ext->SelectUrb);
        Ext->SelectUrb = NULL;
    }
    if (Ext->ConfigDescriptor != NULL) {
        ExFreePoolWithTag(Ext->ConfigDescriptor, HVUSB_TAG_BUFFER);
        Ext->ConfigDescriptor = NULL;
    }
    if (Ext->DeviceDescriptor != NULL) {
        ExFreePoolWithTag(Ext->DeviceDescriptor, HVUSB_TAG_BUFFER);
        Ext->DeviceDescriptor = NULL;
    }
}

// The pipes of the selected interfaces and the port type they make: the bulk pipes must share one interface,
// which becomes the data interface; the first interrupt pipe names the interrupt interface.
static NTSTATUS HVNET_NotePipes(PHVNET_DEVICE_EXTENSION Ext)
{
    UCHAR bulkInInterface = HVUSB_NO_PIPE;

    for (UCHAR number = 0; number < HVUSB_MAX_INTERFACES; number++) {
        PUSBD_INTERFACE_INFORMATION info = Ext->Usb.Pipes.InterfaceInfo[number];
        for (ULONG p = 0; info != NULL && p < info->NumberOfPipes; p++) {
            const PUSBD_PIPE_INFORMATION pipe = &info->Pipes[p];
            // Bit 7 of an endpoint address is the direction: 0x81 is IN, 0x02 is OUT.
            const BOOLEAN in = (BOOLEAN)((pipe->EndpointAddress & 0x80) != 0);
            if (pipe->PipeType == UsbdPipeTypeBulk && !in) {
                if (Ext->Usb.Pipes.BulkOutPipeIndex == HVUSB_NO_PIPE) {
                    Ext->Usb.Pipes.BulkOutPipeIndex = (UCHAR)p;
                    Ext->Usb.Pipes.DataInterfaceNumber = number;
                }
                Ext->Usb.Pipes.BulkOutMaxPacket = pipe->MaximumPacketSize;
            } else if (pipe->PipeType == UsbdPipeTypeBulk && Ext->Usb.Pipes.BulkInPipeIndex == HVUSB_NO_PIPE) {
                // Only an IN pipe gets here, since the branch above takes every bulk OUT pipe, so
                // no direction test is needed.
                Ext->Usb.Pipes.BulkInPipeIndex = (UCHAR)p;
                bulkInInterface = number;
            } else if (pipe->PipeType == UsbdPipeTypeInterrupt && in && Ext->InterruptPipe == HVUSB_NO_PIPE) {
                Ext->InterruptPipe = (UCHAR)p;
                Ext->InterruptInterface = number;
                Ext->Usb.Pipes.InterruptMaxPacket = pipe->MaximumPacketSize;
            }
        }
    }
    // Bulk OUT first found on interface 1 and bulk IN first found on interface 2 fails here, even
    // though both pipes exist.
    if (Ext->Usb.Pipes.BulkInPipeIndex == HVUSB_NO_PIPE || Ext->Usb.Pipes.BulkOutPipeIndex == HVUSB_NO_PIPE ||
        bulkInInterface != Ext->Usb.Pipes.DataInterfaceNumber) {
        Ext->PortType = HVUSB_PORT_NONE;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An interrupt endpoint that carries nothing is no interrupt pipe.
    if (Ext->InterruptPipe != HVUSB_NO_PIPE && Ext->Usb.Pipes.InterruptMaxPacket == 0) {
        Ext->InterruptPipe = HVUSB_NO_PIPE;
    }
    // 512 bytes is the bulk packet size of a high-speed connection.
    if (Ext->Usb.Pipes.BulkOutMaxPacket == 512) {
        Ext->SpeedBits |= 4;
    }
    Ext->PortType = Ext->InterruptPipe == HVUSB_NO_PIPE ? HVUSB_PORT_WITHOUT_INTERRUPT : HVUSB_PORT_WITH_INTERRUPT;
    return STATUS_SUCCESS;
}

// Drops the interface information kept by a selection that then failed; the select URB stays in
// the extension for HVUSB_FreeUsbConfiguration.
static VOID HVUSB_ForgetInterfaces(PHVNET_DEVICE_EXTENSION Ext)
{
    for (ULONG i = 0; i < HVUSB_MAX_INTERFACES; i++) {
        if (Ext->Usb.Pipes.InterfaceInfo[i] != NULL) {
            ExFreePoolWithTag(Ext->Usb.Pipes.InterfaceInfo[i], HVUSB_TAG_BUFFER);
            Ext->Usb.Pipes.InterfaceInfo[i] = NULL;
        }
    }
}

// PASSIVE_LEVEL, the start: the layer's SelectInterfaces hook, over the configuration the layer read whole.
NTSTATUS HVNET_SelectInterfaces(PDEVICE_OBJECT Device, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    // One entry more than can be selected: USBD_CreateConfigurationRequestEx stops at an entry
    // whose InterfaceDescriptor is NULL, and the zeroing below provides it.
    USBD_INTERFACE_LIST_ENTRY list[HVUSB_MAX_SELECTED + 1];
    HVUSB_CONFIG_CHOICE choice;
    ULONG pipes = 0;
    NTSTATUS status;
    PURB urb;

    ext->EcmMode = FALSE;
    // HVNET_NotePipes records a pipe index only while it is still HVUSB_NO_PIPE, so indexes from
    // an earlier selection must go first.
    ext->Usb.Pipes.BulkInPipeIndex = ext->Usb.Pipes.BulkOutPipeIndex = ext->InterruptPipe = HVUSB_NO_PIPE;
    ext->Usb.Pipes.DataInterfaceNumber = 0;
    status = HVNET_ChooseInterfaces(Config, Config->wTotalLength, &choice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ext->EcmMode = choice.Ecm;
    ext->MdlmModel = choice.MdlmModel;
    ext->MdlmCaps[0] = choice.MdlmCaps[0];
    ext->MdlmCaps[1] = choice.MdlmCaps[1];
    ext->CommFeatureSupported = choice.CommFeatureSupported;
    // Ored in, because reading the device descriptor may already have set bit 0.
    ext->SpeedBits |= choice.SpeedBits;
    RtlZeroMemory(list, sizeof(list));
    for (ULONG i = 0; i < choice.Count; i++) {
        list[i].InterfaceDescriptor = choice.Interfaces[i];
        pipes += choice.Interfaces[i]->bNumEndpoints;
    }
    if (pipes > HVUSB_MAX_PIPES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb = USBD_CreateConfigurationRequestEx(Config, list);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    // Handed to the extension before it is submitted, so no failure path below has to free it.
    ext->SelectUrb = urb;
    for (ULONG i = 0; i < choice.Count; i++) {
        // USBD_CreateConfigurationRequestEx filled in Interface, which points into the URB: writes
        // through info change the request itself.
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        info->Length = GET_USBD_INTERFACE_SIZE(choice.Interfaces[i]->bNumEndpoints);
        info->InterfaceNumber = choice.Interfaces[i]->bInterfaceNumber;
        info->AlternateSetting = choice.Interfaces[i]->bAlternateSetting;
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            info->Pipes[p].MaximumTransferSize = ext->Config.MaxPipeTransferSize;
        }
    }
    status = HVUSB_SubmitUrbSync(&ext->Usb, urb);
    // The submission can succeed while the URB itself reports an error, so both statuses count.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        ext->Usb.Pipes.ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // Must run before HVNET_NotePipes, which reads the kept interface information rather than
        // the URB.
        status = HVUSB_KeepInterfaces(&ext->Usb, list, choice.Count);
    }
    if (NT_SUCCESS(status)) {
        status = HVNET_NotePipes(ext);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_ForgetInterfaces(ext);
    }
    return status;
}

// PASSIVE_LEVEL, the start: the configuration descriptor the layer read is the transport's until the next.
VOID HVNET_KeepConfiguration(PVOID Context, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PHVNET_DEVICE_EXTENSION ext = (PHVNET_DEVICE_EXTENSION)Context;

    if (ext->ConfigDescriptor != NULL) {
        ExFreePoolWithTag(ext->ConfigDescriptor, HVUSB_TAG_BUFFER);
    }
    // The extension owns Config from here and frees it with HVUSB_TAG_BUFFER, so it must be
    // allocated under that tag and the caller must not free it.
    ext->ConfigDescriptor = Config;
    ext->ConfigLength = Config != NULL ? Config->wTotalLength : 0;
}

// ---- identity and start-up

// The device's identity binds its response notifications to the notification slot its module's functions
// share, at the entry of the interface that carries the encapsulated responses.
static NTSTATUS HVUSB_QueryDeviceIdentity(PDEVICE_OBJECT Device, UCHAR Interface)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    // An 8-byte setup packet with room for the answer right behind it. 0xC0 is a vendor request to
    // the device with data coming in, the interface goes into wIndex, and wLength gets
    // HVUSB_IDENTITY_BYTES in its low byte, so that constant must stay below 256.
    UCHAR setup[8 + HVUSB_IDENTITY_BYTES] = {0xC0, 0x01, 0, 0, Interface, 0, HVUSB_IDENTITY_BYTES, 0};
    const UCHAR entry = HVUSB_EncapsulatedInterface(ext);
    PHVUSB_NOTIFICATION_SLOT slot;
    ULONG transferred;
    NTSTATUS status;

    ext->IdentityValid = FALSE;
    // A device without these capabilities is not an error: start-up goes on with IdentityValid
    // FALSE. Capability bytes 0x03 and 0x02 pass; 0x01 and 0x02 return here.
    if (!ext->MdlmModel || (ext->MdlmCaps[0] & 0x3) != 0x3 || !(ext->MdlmCaps[1] & 0x2)) {
        return STATUS_SUCCESS;
    }
    status = HVUSB_SendControlRequest(&ext->Usb, setup, sizeof(setup), &transferred);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (transferred == 0 || transferred > HVUSB_IDENTITY_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    // A shorter answer is padded with zeros, so bytes of an earlier identity do not reach
    // HVUSB_CreateNotificationSlot.
    RtlZeroMemory(ext->Identity, sizeof(ext->Identity));
    RtlCopyMemory(ext->Identity, setup + 8, transferred);
    slot = HVUSB_CreateNotificationSlot(ext->Identity);
    if (slot == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (entry < HVUSB_MAX_INTERFACES) {
        ext->IdentityValid = TRUE;
        // The release writes make the slot's earlier set-up visible to a thread that reads these
        // pointers with acquire semantics. The counter is published before the event, so whoever
        // sees the new event can also see the matching counter.
        WritePointerRelease((PVOID volatile*)&ext->ResponseCounter, (PVOID)&slot->Counters[entry]);
        WritePointerRelease((PVOID volatile*)&ext->ResponseEvent, &slot->Events[entry]);
        // The dispatch thread waits on the slot's event from its next wait on.
        KeSetEvent(&ext->DispatchEvents[HvusbDispatchIrpQueued], IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HVUSB_ReadDeviceDescriptor(PDEVICE_OBJECT Device)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    PUSB_DEVICE_DESCRIPTOR descriptor;
    ULONG transferred;
    NTSTATUS status;

    descriptor = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, sizeof(*descriptor), HVUSB_TAG_BUFFER);
    if (descriptor == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(descriptor, sizeof(*descriptor));
    // Stored before the read, so a failure below leaves the buffer to HVUSB_FreeUsbConfiguration.
    ext->DeviceDescriptor = descriptor;
    status = HVUSB_ReadDescriptor(&ext->Usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor, sizeof(*descriptor),
                                  &transferred);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ext->VendorId = descriptor->idVendor;
    ext->ProductId = descriptor->idProduct;
    if (descriptor->bcdUSB == 0x0200) {
        ext->SpeedBits |= 1;
    }
    return HVUSB_ValidateDeviceDescriptor(descriptor, transferred) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

static NTSTATUS HVUSB_ResetPipesForStart(PDEVICE_OBJECT Device)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    for (ULONG attempt = 0; attempt < HVUSB_START_RESET_ATTEMPTS; attempt++) {
        if (attempt != 0) {
            HVUSB_NetSleepMs(HVUSB_START_RESET_PAUSE_MS);
        }
        // The interrupt pipe's result is ignored, so a port without one can still start; the bulk
        // pipes alone decide whether another attempt follows.
        HVUSB_ResetInterruptPipe(HVUSB_UsbCore(Device), 2);
        status = HVUSB_ResetInPipe(HVUSB_UsbCore(Device), 2);
        if (status == STATUS_SUCCESS) {
            status = HVUSB_ResetOutPipe(HVUSB_UsbCore(Device), 2);
        }
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

// PASSIVE_LEVEL, from creation: the layer's StartUsbDevice hook. A failure leaves no thread of the start
// running; the caller cleans up.
NTSTATUS HVNET_StartUsbDevice(PDEVICE_OBJECT Device, ULONG CallerTag)
{
    PHVNET_DEVICE_EXTENSION ext = HVUSB_Ext(Device);
    NTSTATUS status;

    UNREFERENCED_PARAMETER(CallerTag);
    HVUSB_ChangeState(ext, 0, HVUSB_STATE_PRESENT);
    status = HVUSB_ReadDeviceDescriptor(Device);
    if (NT_SUCCESS(status)) {
        status = HVUSB_ConfigureDevice(&ext->Usb, 0);
    }
    if (NT_SUCCESS(status)) {
        WriteUCharRelease(&ext->Removed, 0);
        WriteUCharRelease(&ext->Removing, 0);
        status = HVUSB_ResetPipesForStart(Device);
    }
    // The resets can take seconds; a device gone in the meantime ends the start before the
    // identity request goes out.
    if (NT_SUCCESS(status) && HVUSB_IsDeviceGone(Device)) {
        status = STATUS_DELETE_PENDING;
    }
    if (NT_SUCCESS(status)) {
        status = HVUSB_QueryDeviceIdentity(Device, ext->Usb.Pipes.DataInterfaceNumber);
    }
    // The interrupt thread completes every request of the transport: the start needs it, pipe or not.
    if (NT_SUCCESS(status)) {
        // Kept as the last step: nothing after it can fail, so no failure path has to stop a
        // running thread.
        status = HVUSB_StartInterruptThread(&ext->Usb);
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_NetTrace(ext, 1, "USB start failed: 0x%08X", (unsigned)status);
        HVUSB_ChangeState(ext, HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED, 0);
    }
    return status;
}
