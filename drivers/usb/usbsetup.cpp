// Class and vendor control URBs from a setup packet (usbsetup.h).
#include "usbsetup.h"

// URB function of a class or vendor request by the type (bits 6..5) and recipient (bits 4..0) of
// bmRequestType.
static const USHORT kControlFunctions[2][3] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT},
    {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT},
};

NTSTATUS HVUSB_BuildControlUrb(PURB Urb, PUCHAR Setup, ULONG Length, PUSHORT DataLength)
{
    ULONG type;
    ULONG recipient;
    USHORT length;
    ULONG flags;

    *DataLength = 0;
    // Every caller builds the setup packet by hand: the packet, then its data stage, must lie inside its buffer.
    if (Length < HVUSB_SETUP_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    type = (Setup[0] >> 5) & 0x3;
    recipient = Setup[0] & 0x1F;
    length = (USHORT)(Setup[6] | (Setup[7] << 8));
    *DataLength = length;
    if (type < 1 || type > 2 || recipient > 2 || Length - HVUSB_SETUP_BYTES < length) {
        return STATUS_INVALID_PARAMETER;
    }
    flags = USBD_SHORT_TRANSFER_OK | ((Setup[0] & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0);
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(Urb, kControlFunctions[type - 1][recipient], sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          flags, 0, Setup[1], (USHORT)(Setup[2] | (Setup[3] << 8)), (USHORT)(Setup[4] | (Setup[5] << 8)),
                          length != 0 ? Setup + HVUSB_SETUP_BYTES : NULL, NULL, length, NULL);
    return STATUS_SUCCESS;
}

ULONG HVUSB_ControlTransferred(PURB Urb, USHORT DataLength)
{
    const ULONG got = Urb->UrbControlVendorClassRequest.TransferBufferLength;
    return got <= DataLength ? got : DataLength;
}
