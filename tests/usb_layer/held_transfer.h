// The parts every scripted lower device of these tests shares: a transfer held until it is cancelled, and a
// lower driver whose one entry is the test's submit routine.
#pragma once

#include <wdm.h>

namespace kelo::usb_layer_test {

// Keeps Irp (already marked pending) until it is cancelled; Cancel completes it, at once if the cancel came
// before the routine was set.
inline NTSTATUS HoldUntilCancelled(PIRP Irp, PDRIVER_CANCEL Cancel)
{
    IoSetCancelRoutine(Irp, Cancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        Cancel(NULL, Irp);
    }
    return STATUS_PENDING;
}

inline VOID UnloadLower(PDRIVER_OBJECT Driver)
{
    while (Driver->DeviceObject != NULL) {
        IoDeleteDevice(Driver->DeviceObject);
    }
}

// The lower driver's entry: Submit takes every internal device-control request (the URBs).
inline VOID SetUpLowerDriver(PDRIVER_OBJECT Driver, PDRIVER_DISPATCH Submit)
{
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Submit;
    Driver->DriverUnload = UnloadLower;
}

} // namespace kelo::usb_layer_test
