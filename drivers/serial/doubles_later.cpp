// The record of the stand-ins' calls and scripted results (hvusb_doubles.h). Every device-core routine is the
// real one now; the data path's stand-ins (doubles_datapath.cpp) still use this record.
#include "hvusb_doubles.h"

HVUSB_DOUBLES gHvDoubles = { {}, {}, HVUSB_PORT_DATA, {}, {}, 0 };

VOID HVUSB_ResetDoubles(VOID)
{
    for (ULONG i = 0; i < HVDBL_COUNT; i++) {
        __atomic_store_n(&gHvDoubles.Calls[i], 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&gHvDoubles.Result[i], STATUS_SUCCESS, __ATOMIC_SEQ_CST);
        __atomic_store_n(&gHvDoubles.Gate[i], (PKEVENT)NULL, __ATOMIC_SEQ_CST);
    }
    for (ULONG i = 0; i < 64; i++) {
        __atomic_store_n(&gHvDoubles.Order[i], 0, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&gHvDoubles.OrderCount, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gHvDoubles.StartPortType, HVUSB_PORT_DATA, __ATOMIC_SEQ_CST);
}
