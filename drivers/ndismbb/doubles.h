// What the stand-in routines of doubles_hcp.cpp record, for the tests of the frame. Goes away with that file.
#pragma once

#include "mp_adapter.h"

typedef struct _KELO_DOUBLES {
    // doubles_hcp.cpp
    NTSTATUS CurrentSettingsStatus;
} KELO_DOUBLES;

extern KELO_DOUBLES gKeloDoubles;
void KeloDoublesReset(void);
