// Class and vendor control transfers from an 8-byte USB setup packet followed by its data stage: the part of
// the synchronous request path that both drivers' USB layers share. Pure functions over the caller's buffer.
#pragma once

#include <wdm.h>
#include <usbdlib.h>

#define HVUSB_SETUP_BYTES 8

// Builds the vendor-or-class URB (Urb must hold a _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) for the setup
// packet at Setup, whose data stage follows it inside Length bytes: direction from bmRequestType bit 7,
// short transfers allowed. STATUS_INVALID_PARAMETER for a type or recipient not sent this way, or a data
// stage that does not lie inside the buffer. *DataLength receives wLength.
NTSTATUS HVUSB_BuildControlUrb(PURB Urb, PUCHAR Setup, ULONG Length, PUSHORT DataLength);

// The data-stage bytes a finished control URB moved, never more than wLength whatever the bus reports.
ULONG HVUSB_ControlTransferred(PURB Urb, USHORT DataLength);
