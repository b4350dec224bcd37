// The device and configuration descriptors as both drivers read them: one request into the caller's buffer,
// and the checks a descriptor passes before any other field of it is believed.
#include "usbcore.h"

#include <usbdlib.h>

// Success can still mean a short read, so the caller checks *Transferred, which is 0 on every
// failure.
NTSTATUS HVUSB_ReadDescriptor(PHVUSB_USB_CORE Usb, UCHAR Type, UCHAR Index, PVOID Buffer, ULONG Length,
                              PULONG Transferred)
{
    const USHORT size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    PURB urb = HVUSB_AllocateUrb(size);
    NTSTATUS status;

    *Transferred = 0;
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    UsbBuildGetDescriptorRequest(urb, size, Type, Index, 0, Buffer, NULL, Length, NULL);
    status = HVUSB_SubmitUrbSync(Usb, urb);
    // The request can succeed while the URB carries a USB error; both must be good before the
    // length is used, and a USB error alone becomes STATUS_UNSUCCESSFUL.
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        // The URB now holds the length moved; capped at the caller's size, so 64 reported for an
        // 18-byte buffer gives 18.
        const ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *Transferred = got <= Length ? got : Length;
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(urb, HVUSB_USB_TAG);
    return status;
}

// Descriptor must be readable up to bMaxPacketSize0 even after a short read, as that field is
// loaded before Transferred is tested.
BOOLEAN HVUSB_ValidateDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* Descriptor, ULONG Transferred)
{
    const UCHAR packet = Descriptor->bMaxPacketSize0;

    return (BOOLEAN)(Transferred >= sizeof(USB_DEVICE_DESCRIPTOR) && Descriptor->bLength != 0 &&
                     Descriptor->bDescriptorType == USB_DEVICE_DESCRIPTOR_TYPE &&
                     (packet == 8 || packet == 16 || packet == 32 || packet == 64) &&
                     Descriptor->bNumConfigurations == 1);
}

BOOLEAN HVUSB_ValidateConfigDescriptor(const USB_CONFIGURATION_DESCRIPTOR* Descriptor)
{
    // No byte count is passed, so the caller makes sure the 9-byte header arrived. A wTotalLength
    // of 9 passes and 8 fails; no upper bound is applied here.
    return (BOOLEAN)(Descriptor->bLength >= 1 && Descriptor->bLength <= 9 &&
                     Descriptor->wTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
                     Descriptor->bNumInterfaces < HVUSB_USB_INTERFACES &&
                     Descriptor->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                     Descriptor->bConfigurationValue == 1);
}
