// The pipe requests of the USB layer, written once over the USB record: resets of the bulk and interrupt
// pipes, aborts, and SET_COMM_FEATURE. What each driver checks before a request goes out, and where its pipes
// are, are the driver's policy (HVUSB_USB_POLICY, pipes block).
#pragma once

#include <wdm.h>
#include <usbdi.h>

#define HVUSB_USB_NO_PIPE 0xFF          // a pipe index that names no pipe

// The pipe requests a driver's guard is asked about.
typedef enum _HVUSB_PIPE_REQUEST {
    HvusbResetBulkIn,
    HvusbResetBulkOut,
    HvusbResetInterrupt,
    HvusbAbortPipe,
} HVUSB_PIPE_REQUEST;

#define HVUSB_USB_INTERFACES 16

// The pipes part of the USB record.
typedef struct _HVUSB_USB_PIPES {
    // The configured interfaces, indexed by interface number (HVUSB_USB_TAG pool); written by the
    // driver's configuration only while no pipe request runs.
    PUSBD_INTERFACE_INFORMATION InterfaceInfo[HVUSB_USB_INTERFACES];
    // The selected configuration's handle (NULL: none); written by the configuration, as the table is.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // The bulk pipes' interface and their indexes in it (HVUSB_USB_NO_PIPE: none found), and the packet sizes
    // the configuration found; written by it, as the table is.
    UCHAR DataInterfaceNumber;
    UCHAR BulkInPipeIndex;
    UCHAR BulkOutPipeIndex;
    USHORT BulkOutMaxPacket;
    USHORT InterruptMaxPacket;
} HVUSB_USB_PIPES, *PHVUSB_USB_PIPES;

struct _HVUSB_USB_CORE;

// PASSIVE_LEVEL, no lock. Resets the bulk-in, bulk-out or interrupt pipe of the record's configuration:
// Mode 0 without clearing a stall (where the driver's policy tells the two apart), any other with.
NTSTATUS HVUSB_ResetInPipe(struct _HVUSB_USB_CORE* Usb, ULONG Mode);
NTSTATUS HVUSB_ResetOutPipe(struct _HVUSB_USB_CORE* Usb, ULONG Mode);
NTSTATUS HVUSB_ResetInterruptPipe(struct _HVUSB_USB_CORE* Usb, ULONG Mode);
// PASSIVE_LEVEL, no lock. Aborts every transfer on pipe PipeIndex of interface Interface; an index of
// HVUSB_USB_NO_PIPE has nothing to abort.
NTSTATUS HVUSB_AbortPipe(struct _HVUSB_USB_CORE* Usb, UCHAR PipeIndex, UCHAR Interface);
// PASSIVE_LEVEL, no lock. SET_COMM_FEATURE(ABSTRACT_STATE) to Interface: Value 1 idle, any other not idle;
// CallerTag is only traced.
NTSTATUS HVUSB_SetCommFeature(struct _HVUSB_USB_CORE* Usb, UCHAR Interface, ULONG Value, ULONG CallerTag);
