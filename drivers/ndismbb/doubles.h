// What the stand-in routines of doubles_hcp.cpp record, for the tests of the frame. Goes away with that file.
#pragma once

#include "mp_adapter.h"

typedef struct _KELO_DOUBLES {
    // doubles_hcp.cpp: nothing recorded now
    ULONG Unused;
} KELO_DOUBLES;

extern KELO_DOUBLES gKeloDoubles;
void KeloDoublesReset(void);
