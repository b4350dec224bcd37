// The record of the stand-ins' calls and scripted results (hvusb_doubles.h). Every device-core routine is the
// real one now; the data path's stand-ins (doubles_datapath.cpp) still use this record.
#include "hvusb_doubles.h"

HVUSB_DOUBLES gHvDoubles = { {}, {}, HVUSB_PORT_DATA, {}, {}, 0 };

VOID HVUSB_ResetDoubles(VOID)
{
    for (ULONG i = 0; i < HVDBL_COUNT; i++) {
        InterlockedExchange(&gHvDoubles.Calls[i], 0);
        InterlockedExchange(&gHvDoubles.Result[i], STATUS_SUCCESS);
        InterlockedExchangePointer((PVOID volatile*)&gHvDoubles.Gate[i], NULL);
    }
    for (ULONG i = 0; i < 64; i++) {
        InterlockedExchange(&gHvDoubles.Order[i], 0);
    }
    InterlockedExchange(&gHvDoubles.OrderCount, 0);
    InterlockedExchange(&gHvDoubles.StartPortType, HVUSB_PORT_DATA);
}
