// The configuration steps both drivers take alike: the configuration descriptor read twice (header, then
// whole) and checked each time, the interface records kept, remote wake-up cleared. The rest of a start is
// the driver's, reached through its policy.
#include "usbcore.h"

#include <usbdlib.h>

// Brings a device to its selected configuration and keeps copies of its interface records. The
// descriptor's fixed part is read first to learn the total length, then the whole is read and
// compared with it before the driver's policy takes ownership and selects interfaces. That
// selection is expected to hand its results to the record-keeping step, which fills the interface
// table in the shared USB record. Starting and selecting are plain calls through the policy, which
// must therefore be set before anything here runs.
NTSTATUS HVUSB_StartUsbDevice(PHVUSB_USB_CORE Usb, ULONG CallerTag)
{
    return Usb->Policy->StartUsbDevice(Usb->Self, CallerTag);
}

NTSTATUS HVUSB_SelectInterfaces(PHVUSB_USB_CORE Usb, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    return Usb->Policy->SelectInterfaces(Usb->Self, Config);
}

// On success the caller owns *Copy and frees it with HVUSB_USB_TAG; on failure *Copy is NULL and
// the buffer is already freed. A short answer counts as failure: 9 bytes asked and 8 returned
// gives STATUS_UNSUCCESSFUL.
NTSTATUS HVUSB_ReadDescriptorCopy(PHVUSB_USB_CORE Usb, UCHAR Type, UCHAR Index, USHORT Length, PVOID* Copy)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, Length, HVUSB_USB_TAG);
    ULONG transferred = 0;
    NTSTATUS status;

    *Copy = NULL;
    if (buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(buffer, Length);
    status = HVUSB_ReadDescriptor(Usb, Type, Index, buffer, Length, &transferred);
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 1, status == STATUS_DEVICE_NOT_READY ? "descriptor %u: device not ready"
                                                                  : "descriptor %u: request failed", Type);
    } else if (transferred != Length) {
        HVUSB_CoreTrace(Usb, 1, "descriptor %u: %u of %u bytes returned", Type, (unsigned)transferred, Length);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, HVUSB_USB_TAG);
        return status;
    }
    *Copy = buffer;
    return STATUS_SUCCESS;
}

static BOOLEAN HVUSB_ConfigUsable(PHVUSB_USB_CORE Usb, const USB_CONFIGURATION_DESCRIPTOR* Config)
{
    if (!HVUSB_ValidateConfigDescriptor(Config)) {
        HVUSB_CoreTrace(Usb, 1, "configuration descriptor refused: length %u, type %u, wTotalLength %u, "
                        "%u interfaces, value %u", Config->bLength, Config->bDescriptorType, Config->wTotalLength,
                        Config->bNumInterfaces, Config->bConfigurationValue);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS HVUSB_ConfigureDevice(PHVUSB_USB_CORE Usb, UCHAR Index)
{
    const HVUSB_USB_POLICY* policy = Usb->Policy;
    PUSB_CONFIGURATION_DESCRIPTOR header = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR config = NULL;
    NTSTATUS status;

    // Drops the descriptor of an earlier configuration first, so a failed read below leaves none
    // kept rather than a stale one.
    policy->KeepConfiguration(Usb->Context, NULL);
    status = HVUSB_ReadDescriptorCopy(Usb, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, sizeof(USB_CONFIGURATION_DESCRIPTOR),
                                      (PVOID*)&header);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The checked header sizes the second read: a wTotalLength of 200 makes a 200-byte buffer and
    // request. A refused header sends no second request.
    status = HVUSB_ConfigUsable(Usb, header)
                 ? HVUSB_ReadDescriptorCopy(Usb, USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, header->wTotalLength,
                                            (PVOID*)&config)
                 : STATUS_UNSUCCESSFUL;
    // The device must answer the same descriptor twice; the walk never goes past what it returned.
    if (NT_SUCCESS(status) && (config->wTotalLength != header->wTotalLength || !HVUSB_ConfigUsable(Usb, config))) {
        ExFreePoolWithTag(config, HVUSB_USB_TAG);
        status = STATUS_UNSUCCESSFUL;
    }
    // The header served only for the length and the comparison, so it is freed on success and
    // failure alike.
    ExFreePoolWithTag(header, HVUSB_USB_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // From here the driver owns config, so it is not freed below even when the selection fails. It
    // must stay kept through the selection, since bmAttributes is read afterwards.
    policy->KeepConfiguration(Usb->Context, config);
    status = HVUSB_SelectInterfaces(Usb, config);
    // Reset to FALSE before the attribute is looked at, so a failed selection or a configuration
    // without remote wake-up does not leave an earlier TRUE standing.
    if (policy->NoteRemoteWake != NULL) {
        policy->NoteRemoteWake(Usb->Context, FALSE);
    }
    if (NT_SUCCESS(status) && (config->bmAttributes & USB_CONFIG_REMOTE_WAKEUP)) {
        // The result is not used: a failed clear does not fail the configuration, and the
        // capability is still noted.
        HVUSB_ClearRemoteWakeup(Usb);
        if (policy->NoteRemoteWake != NULL) {
            policy->NoteRemoteWake(Usb->Context, TRUE);
        }
    }
    return status;
}

NTSTATUS HVUSB_KeepInterfaces(PHVUSB_USB_CORE Usb, PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count)
{
    PUSBD_INTERFACE_INFORMATION* table = Usb->Pipes.InterfaceInfo;

    for (ULONG i = 0; i < Count; i++) {
        PUSBD_INTERFACE_INFORMATION info = List[i].Interface;
        const UCHAR number = List[i].InterfaceDescriptor->bInterfaceNumber;
        const UCHAR endpoints = List[i].InterfaceDescriptor->bNumEndpoints;
        PUSBD_INTERFACE_INFORMATION copy;
        // The number comes from the descriptor and indexes the table, so it is checked first.
        // Entries handled before a failure stay in the table.
        if (number >= HVUSB_USB_INTERFACES) {
            return STATUS_UNSUCCESSFUL;
        }
        // Allocated before the old record is freed, so running out of memory leaves the table
        // entry as it was.
        copy = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, info->Length, HVUSB_USB_TAG);
        if (copy == NULL) {
            return STATUS_NO_MEMORY;
        }
        RtlCopyMemory(copy, info, info->Length);
        // The record holds room for the descriptor's endpoints; never more pipes than that are read.
        if (copy->NumberOfPipes > endpoints) {
            copy->NumberOfPipes = endpoints;
        }
        // The table owns its copies, and keeping another record under the same number frees the
        // previous one.
        if (table[number] != NULL) {
            ExFreePoolWithTag(table[number], HVUSB_USB_TAG);
        }
        table[number] = copy;
        if (Usb->Policy->InterfaceKept != NULL) {
            Usb->Policy->InterfaceKept(Usb->Context, copy);
        }
    }
    return STATUS_SUCCESS;
}
