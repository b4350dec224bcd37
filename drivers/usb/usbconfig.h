// Configuration of the USB layer, written once over the USB record: the configuration descriptor read and
// checked, the records of the selected interfaces kept, remote wake-up cleared. Which interfaces a driver
// selects, what it makes of their pipes and how it starts are the driver's (HVUSB_USB_POLICY, configuration
// block); the two names of the start and the selection below lead there.
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>

// PASSIVE_LEVEL, the driver's start (no lock). Starts the USB device behind Device: the driver's StartUsbDevice
// hook; CallerTag is only traced.
NTSTATUS HVUSB_StartUsbDevice(PDEVICE_OBJECT Device, ULONG CallerTag);
// PASSIVE_LEVEL. Reads Length bytes of descriptor Type/Index into a new zeroed buffer (HVUSB_USB_TAG) at *Copy.
// A device that returns fewer bytes than asked for is refused: nothing is parsed that it did not send.
NTSTATUS HVUSB_ReadDescriptorCopy(PDEVICE_OBJECT Device, UCHAR Type, UCHAR Index, USHORT Length, PVOID* Copy);
// PASSIVE_LEVEL, the driver's start. Reads configuration Index whole (the device must return every byte it
// announces, the same total twice), has the driver keep it, selects its interfaces and, where the
// configuration offers remote wake-up, clears it on the device.
NTSTATUS HVUSB_ConfigureDevice(PDEVICE_OBJECT Device, UCHAR Index);
// PASSIVE_LEVEL, the driver's start. Selects the interfaces of Config (a descriptor the driver keeps): the
// driver's SelectInterfaces hook.
NTSTATUS HVUSB_SelectInterfaces(PDEVICE_OBJECT Device, PUSB_CONFIGURATION_DESCRIPTOR Config);
// PASSIVE_LEVEL, the driver's selection, after the select-configuration request succeeded. Copies the record
// of each of the Count entries of List into the interface table at its interface number (never more pipes
// than its descriptor announces), replacing the copy there; the driver's InterfaceKept hook sees each copy.
NTSTATUS HVUSB_KeepInterfaces(PDEVICE_OBJECT Device, PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count);
