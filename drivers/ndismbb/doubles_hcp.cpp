// DOUBLES of the HCP client routines that the frame calls and that later work builds (the SMS storage
// request); they keep the frame's paths running (doubles.h).
#include "doubles.h"

KELO_DOUBLES gKeloDoubles;

void KeloDoublesReset(void)
{
    RtlZeroMemory(&gKeloDoubles, sizeof(gKeloDoubles));
}

USHORT HCP_WmsStorageMaxSizeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return 0;
}

