// DOUBLES of the frame's routines that later work builds: the control device. Each keeps the adapter's
// life cycle running and records its calls (doubles.h); this file is replaced as those come.
#include "doubles.h"

NTSTATUS MPIOCCreateControlDevice(PMP_ADAPTER adapter)
{
    InterlockedIncrement(&gKeloDoubles.ControlDeviceCreates);
    return STATUS_SUCCESS;
}
void MPIOCCancelClientIo(PMP_ADAPTER adapter, BOOLEAN purge) {}
void MPIOCRemoveControlDevice(PMP_ADAPTER adapter) { InterlockedIncrement(&gKeloDoubles.ControlDeviceRemoves); }
void MPIOCReleaseClosedClients(PMP_ADAPTER adapter) {}
