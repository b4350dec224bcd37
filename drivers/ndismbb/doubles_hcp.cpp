// DOUBLES of the HCP client routines that the frame calls and that later work builds; none is left
// (doubles.h).
#include "doubles.h"

KELO_DOUBLES gKeloDoubles;

void KeloDoublesReset(void)
{
    RtlZeroMemory(&gKeloDoubles, sizeof(gKeloDoubles));
}
