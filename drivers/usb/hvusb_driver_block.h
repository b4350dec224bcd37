// The USB layer's driver-wide block: the fields that driver entry prepares before the first device.
#pragma once

#include <wdm.h>

#define HVUSB_DEVICE_NAME_LENGTH 255
typedef struct _HVUSB_DRIVER_BLOCK {
    char DeviceName[HVUSB_DEVICE_NAME_LENGTH];  // "hvusbnet" until the first adapter names it
    UCHAR Config[64];                           // zeroed; filled from the registry at device creation
    KEVENT CreateLock;                          // synchronisation event, signalled: serialises creation
    ULONG State0;
    ULONG State1;
} HVUSB_DRIVER_BLOCK;

extern HVUSB_DRIVER_BLOCK gHvusbDriver;
