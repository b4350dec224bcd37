// Shared helpers of the power, selective-suspend and WMI code of a port: the remove-lock holds of
// driver-issued power work and the power bytes that several threads read without a common lock.
#pragma once

#include "hvusb.h"

// A hold of the port's remove lock for driver-issued work (tag: the record, context or port).
inline BOOLEAN HVUSB_HoldPort(PHVSER_PORT_EXTENSION Port, PVOID Tag)
{
    if (!NT_SUCCESS(IoAcquireRemoveLock(&Port->RemoveLock, Tag))) {
        return FALSE;
    }
    InterlockedIncrement(&Port->IrpRefCount);
    return TRUE;
}

inline VOID HVUSB_UnholdPort(PHVSER_PORT_EXTENSION Port, PVOID Tag)
{
    InterlockedDecrement(&Port->IrpRefCount);
    IoReleaseRemoveLock(&Port->RemoveLock, Tag);
}

inline ULONG HVUSB_GetUlong(const ULONG* Field) { return ReadULongAcquire(Field); }
inline VOID HVUSB_PutUlong(ULONG* Field, ULONG Value) { WriteULongRelease(Field, Value); }
inline UCHAR HVUSB_GetByte(const UCHAR* Field) { return ReadUCharAcquire(Field); }
inline VOID HVUSB_PutByte(UCHAR* Field, UCHAR Value) { WriteUCharRelease(Field, Value); }

// SystemSleeping and the driver-wide gSystemSleeping move together.
inline VOID HVUSB_SetSystemSleeping(PHVSER_PORT_EXTENSION Port, UCHAR Value)
{
    HVUSB_PutByte(&Port->SystemSleeping, Value);
    HVUSB_PutByte(&gSystemSleeping, Value);
}

inline BOOLEAN HVSER_PresentAndStarted(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_StateStarted(HVUSB_PortState(Port));
}

// The lower device of the stack the request arrived on (the proxy's, or the port's own).
inline PDEVICE_OBJECT HVUSB_PowerLower(PHVSER_PORT_EXTENSION Port, PIRP Irp)
{
    return HVSER_LowerOf(Port->Usb.Self, IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
}
