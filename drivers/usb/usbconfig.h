// Configuration of the USB layer, written once over the USB record: the configuration descriptor read and
// checked, the records of the selected interfaces kept, remote wake-up cleared. Which interfaces a driver
// selects, what it makes of their pipes and how it starts are the driver's (HVUSB_USB_POLICY, configuration
// block); the two names of the start and the selection below lead there.
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>

// The module's class-specific interface descriptors, as both drivers' descriptor walks read them: MDLM names
// the model by GUID, MDLM detail carries two capability bytes; each is read only when at least as long as
// given here.
#define HVUSB_CS_INTERFACE          0x24
#define HVUSB_CS_MDLM               0x12
#define HVUSB_CS_MDLM_DETAIL        0x13
#define HVUSB_MDLM_BYTES            21
#define HVUSB_MDLM_GUID_OFFSET      5
#define HVUSB_MDLM_DETAIL_BYTES     6

// The model GUID the module's MDLM descriptor carries, in the descriptor's byte order.
inline constexpr UCHAR HVUSB_MDLM_MODEL_GUID[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                                    0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

struct _HVUSB_USB_CORE;

// PASSIVE_LEVEL, the driver's start (no lock). Starts the USB device behind the record: the driver's
// StartUsbDevice hook, given the record's own device; CallerTag is only traced.
NTSTATUS HVUSB_StartUsbDevice(struct _HVUSB_USB_CORE* Usb, ULONG CallerTag);
// PASSIVE_LEVEL. Reads Length bytes of descriptor Type/Index into a new zeroed buffer (HVUSB_USB_TAG) at *Copy.
// A device that returns fewer bytes than asked for is refused: nothing is parsed that it did not send.
NTSTATUS HVUSB_ReadDescriptorCopy(struct _HVUSB_USB_CORE* Usb, UCHAR Type, UCHAR Index, USHORT Length,
                                  PVOID* Copy);
// PASSIVE_LEVEL, the driver's start. Reads configuration Index whole (the device must return every byte it
// announces, the same total twice), has the driver keep it, selects its interfaces and, where the
// configuration offers remote wake-up, clears it on the device.
NTSTATUS HVUSB_ConfigureDevice(struct _HVUSB_USB_CORE* Usb, UCHAR Index);
// PASSIVE_LEVEL, the driver's start. Selects the interfaces of Config (a descriptor the driver keeps): the
// driver's SelectInterfaces hook.
NTSTATUS HVUSB_SelectInterfaces(struct _HVUSB_USB_CORE* Usb, PUSB_CONFIGURATION_DESCRIPTOR Config);
// PASSIVE_LEVEL, the driver's selection, after the select-configuration request succeeded. Copies the record
// of each of the Count entries of List into the interface table at its interface number (never more pipes
// than its descriptor announces), replacing the copy there; the driver's InterfaceKept hook sees each copy.
NTSTATUS HVUSB_KeepInterfaces(struct _HVUSB_USB_CORE* Usb, PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count);
