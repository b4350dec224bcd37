// The miniport's view of its USB transport: an internal device object of this driver with its own
// 28-entry dispatch table, reached only through IRPs passed with HVUSB_CallDevice.
//
// Promises the miniport relies on:
//  - every IRP passed with HVUSB_CallDevice has its completion routine called exactly once, possibly
//    before the call returns; a negative result means failure;
//  - control sends, control reads and data reads complete in the order in which they were received;
//  - a control read completes with at most HVUSB_MAX_CONTROL_RESPONSE bytes.
#pragma once

#include <ndis.h>

// Private device-control codes of the transport (METHOD_BUFFERED).
#define IOCTL_HVDEV_SEND_CONTROL 0x0022341C
#define IOCTL_HVDEV_READ_CONTROL 0x00223420
#define IOCTL_HVDEV_LOOPBACK_DATA_PKT 0x00222060
#define IOCTL_HVDEV_REGISTER_CONTROL_DEVICE 0x00223448
#define IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE 0x0022344C

// Largest response the transport reads with GET_ENCAPSULATED_RESPONSE.
#define HVUSB_MAX_CONTROL_RESPONSE 4096u
// Length of every data read the miniport posts; the largest bulk-in packet the transport delivers.
#define HVUSB_DATA_READ_LENGTH 3028u
#define HVUSB_MAX_BULK_IN_PACKET 1514u

// Stack locations of the miniport's own requests for the transport device.
#define HVUSB_IO_STACK_EXTRA 1    // device-control and data requests
#define HVUSB_PNP_STACK_EXTRA 2   // internal PnP requests

#define HVUSB_MAJOR_FUNCTIONS (IRP_MJ_MAXIMUM_FUNCTION + 1)

typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;
// The transport device's extension (hvusb_net.h). Its type has a name of its own: the serial driver's port
// extension has another layout, and where both drivers are hosted in one process an inline routine over the
// one could otherwise be kept for the other.
typedef struct _HVNET_DEVICE_EXTENSION HVNET_DEVICE_EXTENSION, *PHVNET_DEVICE_EXTENSION;

// Steps the IRP to its next stack location, records the device there and calls the transport's entry
// for the major function. Without a device: STATUS_UNSUCCESSFUL; with an empty entry:
// STATUS_NOT_IMPLEMENTED; in both cases the IRP is completed before the call returns.
NTSTATUS HVUSB_CallDevice(PDEVICE_OBJECT device, PIRP irp);

void HVUSB_InitNotificationSlots(void);
void HVUSB_HookPowerDispatch(PDRIVER_OBJECT driverObject);
NTSTATUS HVUSB_PowerDispatchHook(PDEVICE_OBJECT device, PIRP irp);
void HVUSB_UnloadLayer(PDRIVER_OBJECT driverObject);
void HVUSB_AddAdapterMapping(PDEVICE_OBJECT fdo, PMP_ADAPTER adapter);
void HVUSB_RemoveAdapterMapping(PDEVICE_OBJECT fdo);

// Creates the internal device (stack size read by the miniport for its requests), starts the USB side
// and opens the device. Null on failure with nothing left allocated.
PDEVICE_OBJECT HVUSB_CreateDevice(PMP_ADAPTER adapter, PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo,
                                  PDEVICE_OBJECT fdo, PDEVICE_OBJECT nextLower, ULONG reserved,
                                  const char* adapterName);
void HVUSB_DeleteDevice(PDEVICE_OBJECT device);
NTSTATUS HVUSB_CloseDevice(PDEVICE_OBJECT device);
NTSTATUS HVUSB_ClearControlLineState(PDEVICE_OBJECT device);
BOOLEAN HVUSB_IsDeviceGone(PDEVICE_OBJECT device);
UCHAR HVUSB_GetInterfaceNumber(PDEVICE_OBJECT device);
NTSTATUS HVUSB_SetDevicePowerState(PDEVICE_OBJECT device, ULONG state);
void HVUSB_NotifyDevicePower(PHVNET_DEVICE_EXTENSION extension, ULONG state);
void HVUSB_StopForDevicePowerDown(PHVNET_DEVICE_EXTENSION extension, ULONG state);
void HVUSB_SetIpOnlyHeader(PDEVICE_OBJECT device);
void HVUSB_PauseReads(PDEVICE_OBJECT device, BOOLEAN connected);
NTSTATUS HVUSB_PurgeWrites(PDEVICE_OBJECT device);
NTSTATUS HVUSB_ReadConfigBinary(NDIS_HANDLE configuration, PNDIS_STRING name, PVOID buffer, ULONG length);
NTSTATUS HVUSB_WriteConfigBinary(NDIS_HANDLE configuration, PNDIS_STRING name, PVOID buffer, ULONG length);
NTSTATUS HVUSB_WriteConfigString(NDIS_HANDLE configuration, ULONG nameIndex, const char* text, ULONG type);

// Transport's driver-wide block: shared with the serial driver's USB layer.
#include "hvusb_driver_block.h"
