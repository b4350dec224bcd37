// The record the network driver sends the filter to register and deregister its control device: eight
// pointer-sized fields, so both drivers must be built for one processor. Shared by both drivers.
#pragma once

#include <wdm.h>

// FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS; accepted from kernel-mode requestors only.
#ifndef IOCTL_HVDEV_REGISTER_CONTROL_DEVICE
#define IOCTL_HVDEV_REGISTER_CONTROL_DEVICE 0x00223448
#define IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE 0x0022344C
#endif

#define HV_CONTROL_DISPATCH_ENTRIES (IRP_MJ_MAXIMUM_FUNCTION + 1)

typedef NTSTATUS (*HV_CONTROL_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);

typedef struct _HV_CONTROL_DEVICE_REQUEST {
    PVOID CallerContext;                  // in: the requester's context
    PUNICODE_STRING DeviceName;           // in: the control device's name
    PUNICODE_STRING LinkName;             // in: its symbolic link
    HV_CONTROL_DISPATCH* DispatchTable;   // in: HV_CONTROL_DISPATCH_ENTRIES routines, copied
    PDEVICE_OBJECT ControlDevice;         // out; in for a deregistration (NULL: the one of this filter)
    PDEVICE_OBJECT FilterDevice;          // out
    PVOID Reserved[2];
} HV_CONTROL_DEVICE_REQUEST, *PHV_CONTROL_DEVICE_REQUEST;
