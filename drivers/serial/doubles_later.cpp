// STAND-INS, NOT THE DRIVER: the device-core routines that later work brings (USB start and configuration,
// the USB request layer, the private control interface, power, selective suspend and wait-wake, WMI). Each
// records its call and returns the result a test scripted (hvusb_doubles.h); where the device core relies
// on a state change, the stand-in makes only that change. Remove an entry when its real routine lands.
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
