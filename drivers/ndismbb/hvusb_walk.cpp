// The bounds-checked walk of a configuration descriptor that chooses the transport's interfaces. A pure
// function over the bytes the device returned: the fuzz target of the descriptor parsers runs it too.
#include "hvusb_net.h"
#include "usbconfig.h"

// ---- the walk

typedef struct _HVUSB_WALK {
    const UCHAR* Base;
    ULONG Total;
} HVUSB_WALK;

// Offset of the descriptor after the one at Offset; 0 when the one at Offset is malformed (shorter than 2
// bytes, or reaching past the end). Offset == Total ends the walk.
static ULONG HVUSB_NextDescriptor(const HVUSB_WALK* Walk, ULONG Offset)
{
    ULONG length;

    if (Offset + 2 > Walk->Total) {
        return 0;
    }
    length = Walk->Base[Offset];
    if (length < 2 || length > Walk->Total - Offset) {
        return 0;
    }
    return Offset + length;
}

static VOID HVNET_NoteClassDescriptor(const UCHAR* Descriptor, PHVUSB_CONFIG_CHOICE Choice)
{
    const UCHAR length = Descriptor[0];

    if (Descriptor[1] != HVUSB_CS_INTERFACE || length < 3) {
        return;
    }
    if (Descriptor[2] == HVUSB_CS_MDLM && length >= HVUSB_MDLM_BYTES &&
        RtlCompareMemory(Descriptor + HVUSB_MDLM_GUID_OFFSET, HVUSB_MDLM_MODEL_GUID, sizeof(HVUSB_MDLM_MODEL_GUID)) ==
            sizeof(HVUSB_MDLM_MODEL_GUID)) {
        Choice->MdlmModel = TRUE;
    } else if (Descriptor[2] == HVUSB_CS_MDLM_DETAIL && length >= HVUSB_MDLM_DETAIL_BYTES) {
        Choice->MdlmCaps[0] = Descriptor[4];
        Choice->MdlmCaps[1] = Descriptor[5];
    }
}

// Endpoint descriptors that follow the interface descriptor at Offset, up to the next interface.
static ULONG HVUSB_CountEndpoints(const HVUSB_WALK* Walk, ULONG Offset)
{
    ULONG count = 0;

    for (ULONG at = HVUSB_NextDescriptor(Walk, Offset); at != 0 && at < Walk->Total; at = HVUSB_NextDescriptor(Walk, at)) {
        if (Walk->Base[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (Walk->Base[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && Walk->Base[at] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            count++;
        }
    }
    return count;
}

// Applies the selection rules to one interface descriptor.
static NTSTATUS HVUSB_ConsiderInterface(PUSB_INTERFACE_DESCRIPTOR Interface, PHVUSB_CONFIG_CHOICE Choice)
{
    if (Choice->Count == 0 && Interface->bInterfaceClass == 2 && Interface->bInterfaceSubClass == 6 &&
        Interface->bAlternateSetting == 0 && Interface->bNumEndpoints == 1) {
        Choice->Ecm = TRUE;
    }
    if (Choice->Ecm && Choice->Count != 0) {
        if (Interface->bAlternateSetting == 0 || Interface->bInterfaceClass != 10 ||
            Interface->bInterfaceSubClass != 0 || Interface->bInterfaceProtocol != 0) {
            return STATUS_SUCCESS;
        }
        Choice->SpeedBits |= 2;
    } else {
        Choice->CommFeatureSupported = TRUE;
        if (Interface->bAlternateSetting != 0 && Interface->bNumEndpoints >= 2 && Choice->Count != 0) {
            Choice->Interfaces[Choice->Count - 1] = Interface;
            Choice->SpeedBits |= 2;
            Choice->CommFeatureSupported = FALSE;
            return STATUS_SUCCESS;
        }
        if (Interface->bAlternateSetting != 0 && Interface->bNumEndpoints >= 2) {
            return STATUS_SUCCESS;
        }
    }
    if (Choice->Count == HVUSB_MAX_SELECTED) {
        return STATUS_UNSUCCESSFUL;
    }
    Choice->Interfaces[Choice->Count++] = Interface;
    return STATUS_SUCCESS;
}

// Any IRQL. Walks the Transferred bytes of a configuration descriptor and chooses the interfaces to select.
// Refuses what it cannot walk safely: a total length beyond what was transferred, a descriptor shorter than
// 2 bytes or reaching past the end, an interface number of 16 or more, fewer endpoint descriptors than an
// interface declares.
NTSTATUS HVNET_ChooseInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG Transferred, PHVUSB_CONFIG_CHOICE Choice)
{
    HVUSB_WALK walk;
    NTSTATUS status = STATUS_SUCCESS;

    RtlZeroMemory(Choice, sizeof(*Choice));
    if (Transferred < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Config->wTotalLength > Transferred ||
        Config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Config->bNumInterfaces > HVUSB_MAX_INTERFACES) {
        return STATUS_NO_MEMORY;
    }
    walk.Base = (const UCHAR*)Config;
    walk.Total = Config->wTotalLength;
    for (ULONG at = 0; at < walk.Total && NT_SUCCESS(status);) {
        const ULONG next = HVUSB_NextDescriptor(&walk, at);
        if (next == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        HVNET_NoteClassDescriptor(walk.Base + at, Choice);
        at = next;
    }
    for (ULONG at = 0; at < walk.Total && NT_SUCCESS(status); at = HVUSB_NextDescriptor(&walk, at)) {
        PUSB_INTERFACE_DESCRIPTOR interface = (PUSB_INTERFACE_DESCRIPTOR)(walk.Base + at);
        if (walk.Base[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
            continue;
        }
        if (walk.Base[at] < sizeof(USB_INTERFACE_DESCRIPTOR) || interface->bInterfaceNumber >= HVUSB_MAX_INTERFACES ||
            HVUSB_CountEndpoints(&walk, at) < interface->bNumEndpoints) {
            return STATUS_UNSUCCESSFUL;
        }
        status = HVUSB_ConsiderInterface(interface, Choice);
    }
    if (NT_SUCCESS(status) && Choice->Count == 0) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}
