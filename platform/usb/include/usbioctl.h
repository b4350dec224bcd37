// Internal device-control codes of the USB bus (sent by a client driver to its PDO) and the port status bits.
#pragma once

#include "wdm.h"

// CTL_CODE(FILE_DEVICE_USB, function, METHOD_NEITHER, FILE_ANY_ACCESS).
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION 0x00220027

// Output of IOCTL_INTERNAL_USB_GET_PORT_STATUS (a ULONG at Argument1).
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Input of IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION (at Parameters.DeviceIoControl.Type3InputBuffer): the
// bus calls IdleCallback(IdleContext) at PASSIVE_LEVEL, on a thread of its own, when the device may sleep; the
// request then stays pending until it is cancelled or the device wakes.
typedef VOID (*USB_IDLE_CALLBACK)(PVOID Context);
typedef struct _USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;
